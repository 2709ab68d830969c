// Coroutines: nesting, yield and enter, termination, the order of woken
// coroutines, the record pools, many coroutines, moving between threads,
// scheduling into contexts and sleeping.
#include "util/osdep.h"

#include "util/coroutine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "aio-thread.h"
#include "block/aio.h"
#include "host/fiber.h"
#include "main-context.h"
#include "util/coroutine-int.h"
#include "util/error.h"
#include "util/thread.h"

namespace {

// Fixture for the tests that enter coroutines on the test thread. They step coroutines by hand and
// call drain() when work was scheduled into the context instead of being entered directly.
class CoroutineTest : public ::testing::Test {
public:
    // The test's thread runs no I/O thread: its coroutines live in the
    // main loop's context.
    void SetUp() override { ctx = test_main_aio_context(); }
    void TearDown() override { drain(); }
    void drain()
    {
        // A non-blocking poll returns false once it makes no progress, which ends the loop. It
        // doesn't wait for timers that are not yet due.
        while (aio_poll(ctx, false)) {
        }
    }

    AioContext *ctx = nullptr;
};

// Needs two enters: the first runs up to the yield, the second ends it. Tests use it to keep a
// coroutine alive for as long as they need.
void yield_once(void *opaque)
{
    zyva_coroutine_yield();
}

// Appends "<name>:<step>" to a shared log.
struct Step {
    std::string *log;
    const char *name;
    // Must be set before the coroutine is entered, because the bodies compare it with the running
    // coroutine.
    Coroutine *co = nullptr;
};

void note(Step *s, const char *what)
{
    *s->log += s->name;
    *s->log += what;
    *s->log += ' ';
}

void nested_inner(void *opaque)
{
    auto *s = static_cast<Step *>(opaque);
    note(s, ":in");
    EXPECT_TRUE(zyva_in_coroutine());
    EXPECT_EQ(zyva_coroutine_self(), s->co);
    zyva_coroutine_yield();
    note(s, ":end");
}

void nested_outer(void *opaque)
{
    auto *s = static_cast<Step *>(opaque);
    // Lives on the outer coroutine's stack. That works because the inner coroutine ends before the
    // outer one returns.
    Step inner{s->log, "inner"};
    inner.co = zyva_coroutine_create(nested_inner, &inner);
    note(s, ":in");
    zyva_coroutine_enter(inner.co);
    // The inner coroutine yielded back here, not to the thread.
    note(s, ":back");
    EXPECT_EQ(zyva_coroutine_self(), s->co);
    // The running coroutine counts as entered. The inner one has yielded, so it doesn't, although
    // it has not ended.
    EXPECT_TRUE(zyva_coroutine_entered(s->co));
    EXPECT_FALSE(zyva_coroutine_entered(inner.co));
    zyva_coroutine_enter(inner.co);
    note(s, ":end");
}

TEST_F(CoroutineTest, NestedEnterYieldsToTheEnteringCoroutine)
{
    std::string log;
    Step outer{&log, "outer"};
    outer.co = zyva_coroutine_create(nested_outer, &outer);
    EXPECT_FALSE(zyva_coroutine_entered(outer.co));
    zyva_coroutine_enter(outer.co);
    // The outer coroutine gets control back after the inner one's yield and again after its end,
    // which is why "inner:end" precedes "outer:end".
    EXPECT_EQ(log, "outer:in inner:in outer:back inner:end outer:end ");
    EXPECT_FALSE(zyva_in_coroutine());
}

struct Counter {
    int steps = 0;
    bool done = false;
};

void count_and_yield(void *opaque)
{
    auto *c = static_cast<Counter *>(opaque);
    // Five yields mean six entries: five that each add a step, and a sixth that leaves the loop
    // and sets done.
    for (int i = 0; i < 5; i++) {
        c->steps++;
        zyva_coroutine_yield();
    }
    c->done = true;
}

TEST_F(CoroutineTest, EachEnterRunsUntilTheNextYieldAndTheLastEnds)
{
    Counter c;
    Coroutine *co = zyva_coroutine_create(count_and_yield, &c);
    for (int i = 1; i <= 5; i++) {
        zyva_coroutine_enter(co);
        EXPECT_EQ(c.steps, i);
        EXPECT_FALSE(c.done);
        EXPECT_FALSE(zyva_coroutine_entered(co));
    }
    // The sixth entry ends the coroutine, so co must not be entered after this.
    zyva_coroutine_enter(co);
    EXPECT_TRUE(c.done);
}

void enter_self_if_inactive(void *opaque)
{
    auto *c = static_cast<Counter *>(opaque);
    // Running: this must not enter it again.
    zyva_coroutine_enter_if_inactive(zyva_coroutine_self());
    c->steps++;
    zyva_coroutine_yield();
    c->steps++;
}

TEST_F(CoroutineTest, EnterIfInactiveSkipsARunningCoroutine)
{
    Counter c;
    Coroutine *co = zyva_coroutine_create(enter_self_if_inactive, &c);
    // The coroutine is suspended at this point, so the call acts as a plain enter. Inside, the
    // same call on the running coroutine does nothing.
    zyva_coroutine_enter_if_inactive(co);
    EXPECT_EQ(c.steps, 1);
    zyva_coroutine_enter_if_inactive(co);
    EXPECT_EQ(c.steps, 2);
}

TEST(CoroutineThreadTest, InCoroutineIsFalseInAFreshThread)
{
    ZyvaThread t;
    zyva_thread_create(&t, "fresh", [](void *) -> void * {
        // The bool travels through the thread's result pointer: false becomes null, which the join
        // is compared with.
        return reinterpret_cast<void *>(zyva_in_coroutine());
    }, nullptr, ZYVA_THREAD_JOINABLE);
    EXPECT_EQ(zyva_thread_join(&t), nullptr);
}

// Coroutines that wake others from inside a coroutine, in one context.
struct Waker {
    std::string *log;
    const char *name;
    // Filled in by the test after the first entry, once the coroutines to wake exist and are
    // parked.
    std::vector<Coroutine *> wakes;
    Coroutine *co = nullptr;
};

void wake_and_yield(void *opaque)
{
    auto *w = static_cast<Waker *>(opaque);
    // First entry only parks it, so it has a context to be woken in.
    zyva_coroutine_yield();
    *w->log += w->name;
    for (Coroutine *co : w->wakes) {
        // A wake from inside a coroutine doesn't switch at once. The woken coroutine runs after
        // this one yields, so A can wake both B and C before either runs.
        aio_co_wake(co);
    }
    zyva_coroutine_yield();
    *w->log += w->name;
    *w->log += '\'';
}

TEST_F(CoroutineTest, WokenCoroutinesRunInWakeOrderDepthFirst)
{
    // A wakes B then C; B wakes D.  All run before the enter of A returns:
    // B, then what B woke (D), then C.
    std::string log;
    Waker a{&log, "A"}, b{&log, "B"}, c{&log, "C"}, d{&log, "D"};
    for (Waker *w : {&a, &b, &c, &d}) {
        w->co = zyva_coroutine_create(wake_and_yield, w);
        zyva_coroutine_enter(w->co);
    }
    // A queues B and C and yields. B then runs and queues D, which goes ahead of the C still
    // waiting from A, giving "ABDC" rather than "ABCD".
    a.wakes = {b.co, c.co};
    b.wakes = {d.co};

    zyva_coroutine_enter(a.co);
    EXPECT_EQ(log, "ABDC");

    // Each coroutine is parked at its second yield. This entry adds the quote mark and ends it.
    for (Waker *w : {&a, &b, &c, &d}) {
        zyva_coroutine_enter(w->co);
    }
    EXPECT_EQ(log, "ABDCA'B'C'D'");
}

TEST_F(CoroutineTest, ScheduledCoroutinesEnterInScheduleOrder)
{
    std::string log;
    Waker a{&log, "A"}, b{&log, "B"}, c{&log, "C"};
    for (Waker *w : {&a, &b, &c}) {
        w->co = zyva_coroutine_create(wake_and_yield, w);
        zyva_coroutine_enter(w->co);
    }
    // The order B, A, C differs from the order of creation, so the log can only match if the
    // schedule order is kept.
    aio_co_schedule(ctx, b.co);
    aio_co_schedule(ctx, a.co);
    aio_co_schedule(ctx, c.co);
    EXPECT_EQ(log, "");
    // Scheduling alone runs nothing, as the empty log shows. One poll then enters all three.
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(log, "BAC");
    for (Waker *w : {&a, &b, &c}) {
        zyva_coroutine_enter(w->co);
    }
}

// The pool scenario runs in a process of its own, so the process-wide
// release pool starts empty whatever ran before.
int pool_scenario()
{
    int failures = 0;
    // Reports on stderr and counts failures, because this runs in a child process whose parent
    // sees only the exit status and stderr.
    auto check = [&failures](bool ok, const char *what) {
        if (!ok) {
            fprintf(stderr, "pool scenario: %s\n", what);
            failures++;
        }
    };
    check(coroutine_release_pool_size() == 0 && coroutine_alloc_pool_size() == 0,
          "pools start empty");

    std::vector<Coroutine *> cos;
    // All 200 are suspended before any ends. Ending them one by one would reuse the same record
    // and never fill the pools.
    for (int i = 0; i < 200; i++) {
        cos.push_back(zyva_coroutine_create(yield_once, nullptr));
        zyva_coroutine_enter(cos.back());
    }
    for (Coroutine *co : cos) {
        zyva_coroutine_enter(co);
    }
    // 128 to the release pool, then 64 to this thread's, 8 deleted.
    check(coroutine_release_pool_size() == 128, "release pool holds 128");
    check(coroutine_alloc_pool_size() == 64, "allocation pool holds 64");

    // The allocation pool is a stack: the last record it took comes first.
    Coroutine *again = zyva_coroutine_create(yield_once, nullptr);
    // The coroutines end in index order: 0 to 127 go to the release pool, 128 to 191 to the
    // allocation pool, and 192 to 199 are deleted. The last one pooled by this thread is therefore
    // 191.
    check(again == cos[191], "next creation reuses the allocation pool's top");
    check(coroutine_alloc_pool_size() == 63, "allocation pool gave one");
    check(coroutine_release_pool_size() == 128, "release pool untouched");
    // Two entries run it to its end. The release pool is still full, so the record goes back to
    // this thread's pool and the release pool keeps its 128 for the next step.
    zyva_coroutine_enter(again);
    zyva_coroutine_enter(again);

    // A thread with an empty allocation pool takes the whole release pool.
    ZyvaThread t;
    zyva_thread_create(&t, "taker", [](void *) -> void * {
        Coroutine *co = zyva_coroutine_create(yield_once, nullptr);
        // Measured while co is still alive: 128 taken minus the one in use leaves 127. The pair is
        // on the heap because it is read after the thread has ended.
        auto sizes = new std::pair<uint32_t, uint32_t>(coroutine_alloc_pool_size(),
                                                       coroutine_release_pool_size());
        zyva_coroutine_enter(co);
        zyva_coroutine_enter(co);
        return sizes;
    }, nullptr, ZYVA_THREAD_JOINABLE);
    auto *sizes = static_cast<std::pair<uint32_t, uint32_t> *>(zyva_thread_join(&t));
    check(sizes->first == 127, "taker's allocation pool holds the rest of 128");
    check(sizes->second == 0, "release pool emptied by the taker");
    delete sizes;
    return failures;
}

TEST(CoroutinePoolDeathTest, TwoHundredEndingCoroutinesFillBothPools)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child passes only if it exits with 0 and prints nothing, so a failed check shows up
    // through both its status and its message.
    EXPECT_EXIT(exit(pool_scenario() ? 1 : 0), ::testing::ExitedWithCode(0), ::testing::IsEmpty());
}

// Whether the host maps the byte at `addr` (the oracle is the kernel's
// list of mappings).
bool host_maps(const void *addr)
{
    FILE *maps = fopen("/proc/self/maps", "r");
    uintptr_t start, end;
    bool found = false;
    char line[512];
    while (!found && fgets(line, sizeof(line), maps)) {
        // Each line starts with a hexadecimal range. The end address is exclusive, so an address
        // equal to it belongs to the next mapping, if there is one.
        if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &start, &end) == 2) {
            found = start <= uintptr_t(addr) && uintptr_t(addr) < end;
        }
    }
    fclose(maps);
    return found;
}

// A thread whose coroutines end while the release pool is full.
struct Releaser {
    // The two events fix the order: the thread sets parked once its coroutines are suspended, and
    // the main thread sets go once the release pool is full.
    ZyvaEvent parked;
    ZyvaEvent go;
    std::vector<Coroutine *> cos;
    // Noted while the coroutines are alive, since their records can't be read after the thread has
    // freed them.
    std::vector<void *> stacks;
    // Taken by the releaser itself, as the allocation pool belongs to the thread that asks.
    uint32_t alloc_pool_after = 0;
};

void *releaser_thread(void *opaque)
{
    auto *r = static_cast<Releaser *>(opaque);
    // Created before the release pool is filled. The thread creates nothing later, so its
    // allocation pool gets records only from coroutines that end.
    for (int i = 0; i < 8; i++) {
        Coroutine *co = zyva_coroutine_create(yield_once, nullptr);
        zyva_coroutine_enter(co);
        r->cos.push_back(co);
        r->stacks.push_back(zyva_fiber_stack_base(co->fiber));
    }
    zyva_event_set(&r->parked);
    zyva_event_wait(&r->go);
    for (Coroutine *co : r->cos) {
        zyva_coroutine_enter(co);
    }
    // Must be read before the thread returns, because the thread's exit empties the pool.
    r->alloc_pool_after = coroutine_alloc_pool_size();
    return nullptr;
}

int thread_exit_scenario()
{
    int failures = 0;
    auto check = [&failures](bool ok, const char *what) {
        if (!ok) {
            fprintf(stderr, "thread exit scenario: %s\n", what);
            failures++;
        }
    };

    Releaser r;
    zyva_event_init(&r.parked, false);
    zyva_event_init(&r.go, false);
    ZyvaThread t;
    zyva_thread_create(&t, "releaser", releaser_thread, &r, ZYVA_THREAD_JOINABLE);
    zyva_event_wait(&r.parked);

    std::vector<Coroutine *> fill;
    // 128 coroutines alive at once, then ended, fill the release pool exactly. The releaser's
    // eight then have nowhere to go but its own pool.
    for (int i = 0; i < 128; i++) {
        fill.push_back(zyva_coroutine_create(yield_once, nullptr));
        zyva_coroutine_enter(fill.back());
    }
    for (Coroutine *co : fill) {
        zyva_coroutine_enter(co);
    }
    check(coroutine_release_pool_size() == 128, "release pool full");

    // Set only after the release pool is full. Otherwise some of the eight would land there and
    // outlive the thread.
    zyva_event_set(&r.go);
    zyva_thread_join(&t);
    check(r.alloc_pool_after == 8, "the releaser's own pool took its coroutines");
    // Checked after the join, when the thread's exit has freed its pool. A stack base that is
    // still mapped means a leak, and the message names that failure.
    for (void *stack : r.stacks) {
        check(!host_maps(stack), "a pooled coroutine's stack outlived its thread");
    }
    zyva_event_destroy(&r.parked);
    zyva_event_destroy(&r.go);
    return failures;
}

TEST(CoroutinePoolDeathTest, AllocationPoolFilledOnlyByEndingCoroutinesIsFreedWithItsThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(thread_exit_scenario() ? 1 : 0), ::testing::ExitedWithCode(0),
                ::testing::IsEmpty());
}

struct RoundRobin {
    // Shared by all the coroutines of the test. A plain int is enough because they all run on one
    // thread.
    int *turns;
    int rounds;
};

void take_turns(void *opaque)
{
    auto *r = static_cast<RoundRobin *>(opaque);
    for (int i = 0; i < r->rounds; i++) {
        (*r->turns)++;
        zyva_coroutine_yield();
    }
}

TEST_F(CoroutineTest, ManyCoroutinesSuspendedAtOnce)
{
    constexpr int N = 2000;
    constexpr int ROUNDS = 3;
    int turns = 0;
    RoundRobin rr{&turns, ROUNDS};
    std::vector<Coroutine *> cos;
    for (int i = 0; i < N; i++) {
        cos.push_back(zyva_coroutine_create(take_turns, &rr));
    }
    // One pass more than there are rounds: the first three passes each add a turn per coroutine,
    // and the fourth lets the loops finish.
    for (int round = 0; round <= ROUNDS; round++) {
        for (Coroutine *co : cos) {
            zyva_coroutine_enter(co);
        }
        // The expected totals are 2000, 4000, 6000 and again 6000, since the ending pass adds no
        // turn.
        EXPECT_EQ(turns, N * std::min(round + 1, ROUNDS));
    }
}

void *create_and_end_many(void *opaque)
{
    auto *count = static_cast<std::atomic<int> *>(opaque);
    Counter c;
    for (int i = 0; i < 20000; i++) {
        Coroutine *co = zyva_coroutine_create(count_and_yield, &c);
        // count_and_yield yields five times, so the sixth enter ends it and its record can be
        // reused by the next creation.
        for (int j = 0; j < 6; j++) {
            zyva_coroutine_enter(co);
        }
    }
    // The steps are gathered in a local counter and added once, so the threads share no state of
    // the test while they create and end coroutines.
    count->fetch_add(c.steps);
    return nullptr;
}

TEST(CoroutineThreadTest, ThreadsCreateAndEndCoroutinesConcurrently)
{
    std::atomic<int> steps{0};
    ZyvaThread threads[4];
    for (ZyvaThread &t : threads) {
        zyva_thread_create(&t, "creator", create_and_end_many, &steps, ZYVA_THREAD_JOINABLE);
    }
    for (ZyvaThread &t : threads) {
        zyva_thread_join(&t);
    }
    // Each thread makes 20000 coroutines of 5 steps, or 100000, and four threads make 400000.
    EXPECT_EQ(steps.load(), 4 * 20000 * 5);
}

// A coroutine that reports where it runs at each step.
struct Mover {
    pthread_t where[3]{};
    // Atomic because the test thread polls it while the coroutine runs elsewhere.
    std::atomic<int> steps{0};
    uint64_t canary = 0x0123456789abcdefULL;
    Coroutine *co = nullptr;
};

// pthread_self() is declared const, so the compiler may keep its value
// across a switch; this call is always made again.
[[gnu::noipa]] pthread_t running_thread()
{
    return pthread_self();
}

void move_between_threads(void *opaque)
{
    auto *m = static_cast<Mover *>(opaque);
    // A copy on the coroutine's own stack. Comparing it at the end shows that the stack kept its
    // contents across the moves.
    uint64_t local = m->canary;
    for (int i = 0; i < 3; i++) {
        // Stored before the step count goes up, so a test thread that sees the new count also sees
        // this entry.
        m->where[i] = running_thread();
        m->steps++;
        EXPECT_TRUE(zyva_in_coroutine());
        EXPECT_EQ(zyva_coroutine_self(), m->co);
        zyva_coroutine_yield();
    }
    EXPECT_EQ(local, m->canary);
}

TEST_F(CoroutineTest, SuspendedCoroutineMovesToAnotherThreadsContext)
{
    AioThread other;
    Mover m;
    m.co = zyva_coroutine_create(move_between_threads, &m);
    // The first step runs right here, which makes where[0] the test's thread.
    zyva_coroutine_enter(m.co);

    // Scheduled into the other thread's context, it runs there ...
    aio_co_schedule(other.ctx, m.co);
    other.run_sync([] {});
    // ... the run_sync bottom half may run before the scheduled one.
    while (m.steps.load() < 2) {
        other.run_sync([] {});
    }
    // ... and a wake from here goes back to the other thread, where it
    // last ran.
    aio_co_wake(m.co);
    while (m.steps.load() < 3) {
        other.run_sync([] {});
    }
    EXPECT_TRUE(pthread_equal(m.where[0], pthread_self()));
    EXPECT_TRUE(pthread_equal(m.where[1], other.thread.thread));
    EXPECT_TRUE(pthread_equal(m.where[2], other.thread.thread));

    // The last entry ends it, back on this thread.
    aio_co_schedule(ctx, m.co);
    drain();
    EXPECT_FALSE(zyva_coroutine_entered(m.co));
}

struct Sleeper {
    // Stays at -1 until the sleep has returned, so a sleep that never finished can't pass for a
    // short one.
    int64_t slept_ns = -1;
    bool done = false;
};

void sleep_10ms(void *opaque)
{
    auto *s = static_cast<Sleeper *>(opaque);
    int64_t start = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME);
    zyva_co_sleep_ns(ZYVA_CLOCK_REALTIME, 10 * 1000 * 1000);
    s->slept_ns = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) - start;
    s->done = true;
}

TEST_F(CoroutineTest, SleepResumesAfterTheClockAdvanced)
{
    Sleeper s;
    zyva_coroutine_enter(zyva_coroutine_create(sleep_10ms, &s));
    EXPECT_FALSE(s.done);
    // The blocking poll waits for the timer instead of spinning. The flag can be a plain bool
    // because the coroutine resumes on this thread.
    while (!s.done) {
        aio_poll(ctx, true);
    }
    // Only a lower bound is checked: a busy host may resume the coroutine later than 10 ms, but
    // never earlier.
    EXPECT_GE(s.slept_ns, 10 * 1000 * 1000);
}

void sleep_long(void *opaque)
{
    // 1000 seconds, so the timer can't expire before the test wakes the sleeper by hand.
    zyva_co_sleep_ns(ZYVA_CLOCK_REALTIME, int64_t{1000} * 1000 * 1000 * 1000);
}

TEST(CoroutineDeathTest, Misuse)
{
    // The process has other threads, which makes a plain fork unsafe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas in the table can capture nothing and each case
        // builds all it needs.
        void (*run)();
        // Matched as a regular expression anywhere in the child's stderr, so it need not be the
        // whole message.
        const char *message;
    };
    static const Case cases[] = {
        {"yield outside a coroutine", [] { zyva_coroutine_yield(); },
         "Co-routine is yielding to no one"},
        {"enter itself", [] {
             // The coroutine enters itself while it is running, which differs from the
             // enter_if_inactive test, where the same attempt is skipped.
             Coroutine *co = zyva_coroutine_create(
                 [](void *) { zyva_coroutine_enter(zyva_coroutine_self()); }, nullptr);
             zyva_coroutine_enter(co);
         }, "Co-routine re-entered recursively"},
        {"schedule twice", [] {
             // Nothing polls this new context, so the first schedule is still pending when the
             // second one arrives.
             AioContext *ctx = aio_context_new(&error_abort);
             Coroutine *co = zyva_coroutine_create(yield_once, nullptr);
             aio_co_schedule(ctx, co);
             aio_co_schedule(ctx, co);
         }, "aio_co_schedule: Co-routine was already scheduled in 'aio_co_schedule'"},
        {"wake a sleeper", [] {
             // Called for its effect, as this test has no fixture to set up the main loop's
             // context for the sleep.
             test_main_aio_context();
             Coroutine *co = zyva_coroutine_create(sleep_long, nullptr);
             zyva_coroutine_enter(co);
             // The sleep has already marked the coroutine as scheduled, so a wake from elsewhere
             // is caught and the message names the sleep function.
             aio_co_wake(co);
         }, "zyva_aio_coroutine_enter: Co-routine was already scheduled in 'zyva_co_sleep_ns'"},
        {"end holding a lock", [] {
             // Raises the count directly, so the check at the coroutine's end is tested without
             // any real lock.
             Coroutine *co = zyva_coroutine_create(
                 [](void *) { zyva_coroutine_self()->locks_held++; }, nullptr);
             zyva_coroutine_enter(co);
         }, "!to->locks_held"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.run(), c.message);
    }
}

} // namespace
