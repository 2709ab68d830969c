// Threads, mutexes, conditions, semaphores, events, spin locks and lock
// counters.
#include "util/osdep.h"

#include "util/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trace/control.h"
#include "util/coroutine.h"
#include "util/lockcnt.h"
#include "util/log.h"
#include "util/module.h"
#include "util/notify.h"

namespace {

// Yields until pred holds or the budget of yields runs out; returns pred.
// Used where a test needs another thread to reach a state before it goes
// on; a correct implementation gets there long before the budget ends.
bool yield_until(const std::function<bool()> &pred, int budget = 10000000)
{
    // With a budget of zero or less the loop body is skipped and pred is still asked once by the
    // final return, so the result reflects a real check.
    for (int i = 0; i < budget; i++) {
        if (pred()) {
            return true;
        }
        std::this_thread::yield();
    }
    // Asks once more after the last yield, which may be the one that let the other thread reach
    // the state.
    return pred();
}

// Reads the state word atomically, because tests poll it while another thread may be changing it.
// The tests below expect 0 for a set event, 1 for a reset one and -1 once a thread is waiting on
// it.
int32_t event_state(ZyvaEvent *ev)
{
    return std::atomic_ref<int32_t>(ev->value).load();
}

// ---- Mutexes ----

TEST(MutexTest, TrylockOnHeldMutexIsBusyForEveryone)
{
    ZyvaMutex m;
    zyva_mutex_init(&m);
    EXPECT_EQ(zyva_mutex_trylock(&m), 0);
    EXPECT_EQ(zyva_mutex_trylock(&m), -EBUSY);
    int other = 0;
    // The temporary thread is joined in the same statement, so its write to other has finished
    // before the check and a plain int is enough.
    std::thread([&] { other = zyva_mutex_trylock(&m); }).join();
    EXPECT_EQ(other, -EBUSY);
    zyva_mutex_unlock(&m);
    std::thread([&] {
        // The thread that took the mutex releases it again, so the mutex is free when the main
        // thread destroys it.
        other = zyva_mutex_trylock(&m);
        zyva_mutex_unlock(&m);
    }).join();
    EXPECT_EQ(other, 0);
    zyva_mutex_destroy(&m);
}

// Reads the log file written while the three mutex events were enabled.
class MutexTraceTest : public testing::Test {
protected:
    // Runs once for the suite, ahead of the first SetUp, so the trace modules are initialised
    // before an event pattern is applied.
    static void SetUpTestSuite() { module_call_init(MODULE_INIT_TRACE); }

    void SetUp() override
    {
        // The log gets its file name before the events are switched on, so their output goes to
        // this file, where finish() looks for it.
        path_ = testing::TempDir() + "test-thread-trace.log";
        zyva_set_log_filename(path_.c_str(), nullptr);
        zyva_set_log(0);
        trace_apply_event_spec("zyva_mutex_*");
    }

    // The trace lines about mutex m, without their "pid@time:" prefix.
    std::vector<std::string> finish(const ZyvaMutex *m)
    {
        // Order matters here: events go off first, then the log is closed, and only then is the
        // file opened for reading. Both the event switches and the log file outlast the fixture
        // object, so a test that skips finish() leaves them on for later tests.
        trace_apply_event_spec("-zyva_mutex_*");
        zyva_log_close();
        char ptr[32];
        snprintf(ptr, sizeof(ptr), "%p", static_cast<const void *>(m));
        std::vector<std::string> lines;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) {
            // Other mutexes in the process may be traced too, so only lines holding this address
            // are kept. The cut is made after the first colon: "12@34:zyva_mutex_lock ..." becomes
            // "zyva_mutex_lock ...". A line without a colon is kept whole, since npos + 1 wraps to
            // 0.
            if (line.find(ptr) != std::string::npos) {
                lines.push_back(line.substr(line.find(':') + 1));
            }
        }
        unlink(path_.c_str());
        return lines;
    }

    std::string path_;
};

TEST_F(MutexTraceTest, EventsNameTheCallersPositionAndFailedTrylockIsSilent)
{
    ZyvaMutex m;
    zyva_mutex_init(&m);
    char ptr[32];
    snprintf(ptr, sizeof(ptr), "%p", static_cast<void *>(&m));

    // The traced call must stay on the line directly below this one. Anything put between them,
    // even a comment, shifts the call and makes the expected position wrong. The same holds for
    // unlock_line and trylock_line.
    int lock_line = __LINE__ + 1;
    zyva_mutex_lock(&m);
    int busy = zyva_mutex_trylock(&m);
    int unlock_line = __LINE__ + 1;
    zyva_mutex_unlock(&m);
    int trylock_line = __LINE__ + 1;
    int taken = zyva_mutex_trylock(&m);
    // Passes a position explicitly instead of letting the call site supply it, so the last
    // expected line ends in "(elsewhere.cc:7)".
    zyva_mutex_unlock(&m, "elsewhere.cc", 7);

    std::vector<std::string> lines = finish(&m);
    EXPECT_EQ(busy, -EBUSY);
    EXPECT_EQ(taken, 0);
    // Builds the expected text of one event. For example, at("zyva_mutex_lock", "waiting on",
    // "t.cc:9") gives "zyva_mutex_lock waiting on mutex <ptr> (t.cc:9)", with ptr printed by the
    // same %p format that finish() searches for.
    auto at = [&](const char *event, const char *what, const std::string &where) {
        return std::string(event) + " " + what + " mutex " + ptr + " (" + where + ")";
    };
    std::string here = std::string(__FILE__) + ":";
    // Five lines for five calls: the blocking lock accounts for two, waiting and then taken, while
    // the busy trylock accounts for none. A successful trylock shows only as taken. Comparing
    // whole vectors also checks the order and that nothing extra was logged.
    std::vector<std::string> want = {
        at("zyva_mutex_lock", "waiting on", here + std::to_string(lock_line)),
        at("zyva_mutex_locked", "taken", here + std::to_string(lock_line)),
        at("zyva_mutex_unlock", "released", here + std::to_string(unlock_line)),
        at("zyva_mutex_locked", "taken", here + std::to_string(trylock_line)),
        at("zyva_mutex_unlock", "released", "elsewhere.cc:7"),
    };
    EXPECT_EQ(lines, want);
    zyva_mutex_destroy(&m);
}

#ifdef ZYVA_DEBUG
TEST(MutexDeathTest, RelockingAHeldMutexAbortsInDebugBuilds)
{
    // In the threadsafe style googletest runs the test binary again for the death test instead of
    // only forking, so the child does not inherit a process with other threads in unknown states.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ZyvaMutex m;
            zyva_mutex_init(&m);
            zyva_mutex_lock(&m);
            zyva_mutex_lock(&m);
        },
        "^zyva: zyva_mutex_lock: Resource deadlock avoided\n");
}

// The mutex is initialised but not locked, so this reaches the owner check of unlock and not the
// assertion on the initialized flag that UninitDeathTest covers.
TEST(MutexDeathTest, UnlockingAnUnheldMutexAbortsInDebugBuilds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ZyvaMutex m;
            zyva_mutex_init(&m);
            zyva_mutex_unlock(&m);
        },
        "^zyva: zyva_mutex_unlock: Operation not permitted\n");
}
#endif

// One misuse of an object outside its init/destroy span. The name becomes part of the test name,
// so it must be unique and made of letters, digits or underscores. The lambdas must not capture,
// or they would not convert to the plain function pointer. The assertion text is used as a regular
// expression on the child's stderr.
struct UninitCase {
    const char *name;
    void (*use)();
    const char *assertion;
};

const UninitCase uninit_cases[] = {
    {"MutexNeverInitialised",
     [] {
         // The empty braces value-initialise the object, so the case does not depend on what the
         // stack held before.
         ZyvaMutex m{};
         zyva_mutex_lock(&m);
     },
     "mutex->initialized"},
    {"MutexDestroyed",
     [] {
         ZyvaMutex m;
         zyva_mutex_init(&m);
         zyva_mutex_destroy(&m);
         zyva_mutex_trylock(&m);
     },
     "mutex->initialized"},
    {"RecMutexDestroyed",
     [] {
         ZyvaRecMutex m;
         zyva_rec_mutex_init(&m);
         zyva_rec_mutex_destroy(&m);
         zyva_rec_mutex_lock(&m);
     },
     "mutex->initialized"},
    {"CondDestroyed",
     [] {
         ZyvaCond c;
         zyva_cond_init(&c);
         zyva_cond_destroy(&c);
         zyva_cond_broadcast(&c);
     },
     "cond->initialized"},
    {"SemaphoreNeverInitialised",
     [] {
         ZyvaSemaphore s{};
         zyva_sem_post(&s);
     },
     "sem->initialized"},
    {"EventDestroyed",
     [] {
         ZyvaEvent e;
         // Created set rather than reset: waiting on a reset event could block the child instead
         // of letting the test report a failure.
         zyva_event_init(&e, true);
         zyva_event_destroy(&e);
         zyva_event_wait(&e);
     },
     "ev->initialized"},
};

class UninitDeathTest : public testing::TestWithParam<UninitCase> {};

TEST_P(UninitDeathTest, UseAssertsTheInitialisedFlag)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetParam().use(), GetParam().assertion);
}

// Names the instances after the table, for example
// Objects/UninitDeathTest.UseAssertsTheInitialisedFlag/CondDestroyed. A new row in uninit_cases
// becomes a test without further changes.
INSTANTIATE_TEST_SUITE_P(Objects, UninitDeathTest, testing::ValuesIn(uninit_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Probes whether the mutex is free. This has to be done from a second thread, because a trylock by
// the owner succeeds and only nests deeper. A successful probe is undone at once, so the mutex is
// left as it was found; callers rely only on zero or non-zero.
int trylock_from_another_thread(ZyvaRecMutex *m)
{
    int rc = 0;
    std::thread([&] {
        rc = zyva_rec_mutex_trylock(m);
        if (rc == 0) {
            zyva_rec_mutex_unlock(m);
        }
    }).join();
    return rc;
}

TEST(RecMutexTest, OwnerRelocksAndOthersWaitForTheLastUnlock)
{
    ZyvaRecMutex m;
    zyva_rec_mutex_init(&m);
    zyva_rec_mutex_lock(&m);
    zyva_rec_mutex_lock(&m);
    EXPECT_EQ(zyva_rec_mutex_trylock(&m), 0);

    // The owner now holds the mutex three times, twice by lock and once by trylock. Two unlocks
    // leave one hold, so the second probe still fails; the third unlock frees the mutex and the
    // last probe succeeds.
    EXPECT_NE(trylock_from_another_thread(&m), 0);
    zyva_rec_mutex_unlock(&m);
    zyva_rec_mutex_unlock(&m);
    EXPECT_NE(trylock_from_another_thread(&m), 0);
    zyva_rec_mutex_unlock(&m);
    EXPECT_EQ(trylock_from_another_thread(&m), 0);
    zyva_rec_mutex_destroy(&m);
}

// A coroutine runs on a stack of its own on the thread that holds the
// mutex (as an event-loop context's lock is held around entering one): its
// relocks there nest in the thread's hold, even across a yield, and the
// mutex is free once the thread's own last unlock is done.  The thread
// sanitizer, with one lock set per stack, checks that no relock shows as a
// second owner.
TEST(RecMutexTest, RelocksOnACoroutineOfTheHoldingThreadNestInItsHold)
{
    ZyvaRecMutex m;
    zyva_rec_mutex_init(&m);
    zyva_rec_mutex_lock(&m);
    Coroutine *co = zyva_coroutine_create(
        [](void *opaque) {
            auto *mutex = static_cast<ZyvaRecMutex *>(opaque);
            zyva_rec_mutex_lock(mutex);
            EXPECT_EQ(zyva_rec_mutex_trylock(mutex), 0);
            zyva_rec_mutex_unlock(mutex);
            zyva_coroutine_yield();
            zyva_rec_mutex_unlock(mutex);
        },
        &m);
    // The holds are 1 from the thread, then 2 and 3 on the coroutine, and back to 2 at the yield.
    // The second entry resumes after the yield and drops to 1, so the probe still fails until the
    // thread's own unlock brings it to 0.
    zyva_coroutine_enter(co);
    EXPECT_NE(trylock_from_another_thread(&m), 0);
    zyva_coroutine_enter(co);
    EXPECT_NE(trylock_from_another_thread(&m), 0);
    zyva_rec_mutex_unlock(&m);
    EXPECT_EQ(trylock_from_another_thread(&m), 0);

    // Taken first on the coroutine, then by the thread under it.
    co = zyva_coroutine_create(
        [](void *opaque) {
            auto *mutex = static_cast<ZyvaRecMutex *>(opaque);
            zyva_rec_mutex_lock(mutex);
            zyva_coroutine_yield();
            zyva_rec_mutex_unlock(mutex);
        },
        &m);
    // Here the coroutine makes the first hold and yields with it. The thread's lock and unlock go
    // to 2 and back to 1, so the thread's unlock must not free the mutex; only the coroutine's
    // unlock after the second entry does.
    zyva_coroutine_enter(co);
    zyva_rec_mutex_lock(&m);
    zyva_rec_mutex_unlock(&m);
    EXPECT_NE(trylock_from_another_thread(&m), 0);
    zyva_coroutine_enter(co);
    EXPECT_EQ(trylock_from_another_thread(&m), 0);
    zyva_rec_mutex_destroy(&m);
}

// ---- Conditions ----

TEST(CondTest, BroadcastWakesEveryWaiterAndSignalOne)
{
    ZyvaMutex m;
    ZyvaCond c;
    zyva_mutex_init(&m);
    zyva_cond_init(&c);
    int tickets = 0; // guarded by m
    int waiting = 0; // guarded by m
    std::atomic<int> served{0};
    constexpr int kWaiters = 4;

    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; i++) {
        threads.emplace_back([&] {
            zyva_mutex_lock(&m);
            // Counted under the mutex, which the thread then gives up only inside zyva_cond_wait
            // while there are no tickets. Once the main thread reads four, all four are therefore
            // waiting and a signal cannot come too early for one of them.
            waiting++;
            // A loop and not an if: a wakeup grants nothing by itself. A thread goes on only when
            // it finds a ticket under the mutex, which also covers spurious wakeups.
            while (tickets == 0) {
                zyva_cond_wait(&c, &m);
            }
            tickets--;
            zyva_mutex_unlock(&m);
            served++;
        });
    }
    auto count_waiting = [&] {
        zyva_mutex_lock(&m);
        int w = waiting;
        zyva_mutex_unlock(&m);
        return w;
    };
    ASSERT_TRUE(yield_until([&] { return count_waiting() == kWaiters; }));

    zyva_mutex_lock(&m);
    // One ticket and one signal let a single waiter through. Waiting for served to reach 1 also
    // proves the ticket was taken, because served rises after tickets drops.
    tickets = 1;
    zyva_cond_signal(&c);
    zyva_mutex_unlock(&m);
    ASSERT_TRUE(yield_until([&] { return served == 1; }));

    zyva_mutex_lock(&m);
    // Plain assignment is right because tickets is back to 0 here. Three tickets match the three
    // threads left, so a broadcast that missed one would leave its join hanging.
    tickets = kWaiters - 1;
    zyva_cond_broadcast(&c);
    zyva_mutex_unlock(&m);
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(served, kWaiters);
    EXPECT_EQ(tickets, 0);
    zyva_cond_destroy(&c);
    zyva_mutex_destroy(&m);
}

// ---- Semaphores ----

TEST(SemaphoreTest, TimedWaitOfZeroOnlyTries)
{
    ZyvaSemaphore s;
    // Two units satisfy two tries and the third fails. A negative limit behaves like zero: -5
    // fails on the empty semaphore but takes the unit posted afterwards. The last wait, with a
    // limit of 1, has to run out.
    zyva_sem_init(&s, 2);
    EXPECT_EQ(zyva_sem_timedwait(&s, 0), 0);
    EXPECT_EQ(zyva_sem_timedwait(&s, 0), 0);
    EXPECT_EQ(zyva_sem_timedwait(&s, 0), -1);
    EXPECT_EQ(zyva_sem_timedwait(&s, -5), -1);
    zyva_sem_post(&s);
    EXPECT_EQ(zyva_sem_timedwait(&s, -5), 0);
    EXPECT_EQ(zyva_sem_timedwait(&s, 1), -1);
    zyva_sem_destroy(&s);
}

TEST(SemaphoreTest, TimedWaitTakesAUnitPostedByAnotherThread)
{
    ZyvaSemaphore s;
    zyva_sem_init(&s, 0);
    std::thread poster([&] {
        zyva_sem_post(&s);
        zyva_sem_post(&s);
    });
    // Generous limits: they only matter when the post is lost.
    EXPECT_EQ(zyva_sem_timedwait(&s, 60000), 0);
    // Takes the second of the two posted units. With both consumed and the poster joined, the try
    // further down must find the count at 0.
    zyva_sem_wait(&s);
    poster.join();
    EXPECT_EQ(zyva_sem_timedwait(&s, 0), -1);
    zyva_sem_destroy(&s);
}

TEST(SemaphoreDeathTest, InitialCountAboveTheMaximumIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The count is unsigned to the host: -1 is 0xffffffff, above SEM_VALUE_MAX.
    EXPECT_DEATH(
        {
            ZyvaSemaphore s;
            zyva_sem_init(&s, -1);
        },
        "^zyva: zyva_sem_init: Invalid argument\n");
}

// ---- Events ----

TEST(EventTest, StateMachine)
{
    // Runs ops in order on a fresh event and compares the resulting state word, 0 for set and 1
    // for reset.
    struct Step {
        bool initially_set;
        std::vector<void (*)(ZyvaEvent *)> ops;
        int32_t state;
    };
    // Waits appear only where the event is set at that point, since a single thread would
    // otherwise block for good. The longest row goes from 1 to 0 by set, to 1 by reset, stays 1 on
    // the repeated reset, and ends at 0.
    const Step steps[] = {
        {true, {}, 0},
        {false, {}, 1},
        {true, {zyva_event_set}, 0},
        {true, {zyva_event_reset}, 1},
        {false, {zyva_event_reset}, 1},
        {false, {zyva_event_set}, 0},
        {false, {zyva_event_set, zyva_event_reset, zyva_event_reset, zyva_event_set}, 0},
        {true, {zyva_event_wait}, 0},
        {true, {zyva_event_reset, zyva_event_set, zyva_event_wait}, 0},
    };
    for (size_t i = 0; i < ARRAY_SIZE(steps); i++) {
        ZyvaEvent ev;
        zyva_event_init(&ev, steps[i].initially_set);
        for (auto op : steps[i].ops) {
            op(&ev);
        }
        EXPECT_EQ(event_state(&ev), steps[i].state) << "case " << i;
        zyva_event_destroy(&ev);
    }
}

TEST(EventTest, WaitAfterResetBlocksUntilSet)
{
    ZyvaEvent ev;
    zyva_event_init(&ev, true);
    // Returns at once because the event starts set, and does not consume that state: only the
    // reset below makes the next wait block.
    zyva_event_wait(&ev);
    zyva_event_reset(&ev);

    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        zyva_event_wait(&ev);
        woken = true;
    });
    // The waiter announces itself by making the event busy; reset leaves a
    // busy event busy.
    ASSERT_TRUE(yield_until([&] { return event_state(&ev) == -1; }));
    // If this reset turned -1 into 1, the state would no longer show that a thread is waiting. It
    // must neither lose the waiter nor wake it.
    zyva_event_reset(&ev);
    EXPECT_EQ(event_state(&ev), -1);
    EXPECT_FALSE(woken);
    zyva_event_set(&ev);
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(event_state(&ev), 0);
    zyva_event_destroy(&ev);
}

TEST(EventTest, OneSetWakesEveryWaiter)
{
    ZyvaEvent ev;
    zyva_event_init(&ev, false);
    constexpr int kWaiters = 8;
    std::atomic<int> started{0};
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; i++) {
        threads.emplace_back([&] {
            started++;
            zyva_event_wait(&ev);
            woken++;
        });
    }
    // A started thread may not have reached its wait yet, and -1 does not tell how many are
    // waiting. The result is the same either way: a thread that arrives after the set finds the
    // event set and returns at once.
    ASSERT_TRUE(yield_until([&] { return started == kWaiters && event_state(&ev) == -1; }));
    EXPECT_EQ(woken, 0);
    zyva_event_set(&ev);
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(woken, kWaiters);
    zyva_event_destroy(&ev);
}

// ---- Threads ----

void *return_arg(void *arg)
{
    return arg;
}

void *exit_early(void *arg)
{
    // Ends the thread from inside the body. The result is arg plus one, so the joiner can tell it
    // from what return_arg hands back.
    zyva_thread_exit(static_cast<char *>(arg) + 1);
}

TEST(ThreadTest, JoinReturnsTheResult)
{
    // Only the addresses matter and the contents are not read. Two elements make &buf[0] + 1 a
    // valid, distinct result for the second thread.
    char buf[2];
    ZyvaThread a, b;
    zyva_thread_create(&a, "worker", return_arg, &buf[0], ZYVA_THREAD_JOINABLE);
    zyva_thread_create(&b, "worker", exit_early, &buf[0], ZYVA_THREAD_JOINABLE);
    EXPECT_EQ(zyva_thread_join(&a), &buf[0]);
    EXPECT_EQ(zyva_thread_join(&b), &buf[1]);
}

TEST(ThreadTest, JoiningADetachedThreadReturnsNullAtOnce)
{
    ZyvaSemaphore done, release;
    zyva_sem_init(&done, 0);
    zyva_sem_init(&release, 0);
    struct Ctx {
        ZyvaSemaphore *done, *release;
    } ctx = {&done, &release};
    // Without captures the lambda converts to the thread function type, which is why the
    // semaphores travel through ctx.
    auto body = [](void *opaque) -> void * {
        auto *c = static_cast<Ctx *>(opaque);
        zyva_sem_wait(c->release);
        zyva_sem_post(c->done);
        // Returns a non-null pointer, so a null from join cannot be mistaken for this thread's own
        // result.
        return opaque;
    };

    ZyvaThread t;
    zyva_thread_create(&t, "worker", body, &ctx, ZYVA_THREAD_DETACHED);
    // Still running: join does not wait for it.
    EXPECT_EQ(zyva_thread_join(&t), nullptr);
    // The worker stays blocked until this post, so the join above was made while it was still
    // running. A join that waited would hang, since nothing else posts release.
    zyva_sem_post(&release);
    zyva_sem_wait(&done);
    // Its record may be gone by now: join must not look at it.
    EXPECT_EQ(zyva_thread_join(&t), nullptr);
    zyva_sem_destroy(&done);
    zyva_sem_destroy(&release);
}

TEST(ThreadTest, SelfIdentity)
{
    ZyvaThread main_self;
    zyva_thread_get_self(&main_self);
    // The main thread was not started by zyva_thread_create and is recognised by its null data.
    EXPECT_EQ(main_self.data, nullptr);
    EXPECT_TRUE(zyva_thread_is_self(&main_self));

    // The flags start at the opposite of what is expected, so the test fails if the body does not
    // fill them in.
    struct Seen {
        ZyvaThread *main_self;
        ZyvaThread self;
        bool self_is_self, main_is_self;
    } seen = {&main_self, {}, false, true};
    ZyvaThread t;
    zyva_thread_create(
        &t, "worker",
        [](void *opaque) -> void * {
            auto *s = static_cast<Seen *>(opaque);
            zyva_thread_get_self(&s->self);
            s->self_is_self = zyva_thread_is_self(&s->self);
            s->main_is_self = zyva_thread_is_self(s->main_self);
            return nullptr;
        },
        &seen, ZYVA_THREAD_JOINABLE);
    EXPECT_FALSE(zyva_thread_is_self(&t));
    // The fields of seen are plain variables written by the worker, so they are read only after
    // the join.
    zyva_thread_join(&t);
    EXPECT_EQ(seen.self.data, t.data);
    EXPECT_TRUE(pthread_equal(seen.self.thread, t.thread));
    EXPECT_TRUE(seen.self_is_self);
    EXPECT_FALSE(seen.main_is_self);
}

// Ties a notifier to its log and label. The callback is handed just the Notifier, and
// exit_probe_notify steps back from it to the enclosing probe.
struct ExitProbe {
    Notifier n;
    std::vector<std::string> *log;
    const char *name;
};

void exit_probe_notify(Notifier *n, void *data)
{
    auto *p = container_of(n, ExitProbe, n);
    // A non-null data pointer changes the entry, so the expected plain "kept" also checks that
    // thread exit passes null.
    p->log->push_back(std::string(p->name) + (data ? " with data" : ""));
}

TEST(ThreadTest, ExitNotifiersRunWhenTheThreadEnds)
{
    std::vector<std::string> log;
    ExitProbe kept = {{exit_probe_notify}, &log, "kept"};
    ExitProbe removed = {{exit_probe_notify}, &log, "removed"};
    ExitProbe *probes[] = {&kept, &removed};

    ZyvaThread t;
    zyva_thread_create(
        &t, "worker",
        [](void *opaque) -> void * {
            auto **p = static_cast<ExitProbe **>(opaque);
            // Both probes are registered by the worker itself, and one is withdrawn before the
            // thread ends. The log needs no lock, as the main thread reads it only after the join.
            // "body" comes first because notifiers run once the function has returned.
            zyva_thread_atexit_add(&p[0]->n);
            zyva_thread_atexit_add(&p[1]->n);
            zyva_thread_atexit_remove(&p[1]->n);
            p[0]->log->push_back("body");
            return nullptr;
        },
        probes, ZYVA_THREAD_JOINABLE);
    zyva_thread_join(&t);
    EXPECT_EQ(log, (std::vector<std::string>{"body", "kept"}));
}

TEST(ThreadDeathTest, MainThreadExitNotifiersRunAtProcessExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The notifiers are static so they remain valid while exit() runs them. The pattern is
    // anchored at both ends, so output from the removed notifier would fail the match, as would a
    // non-null data pointer.
    EXPECT_EXIT(
        {
            static Notifier bye = {[](Notifier *, void *data) {
                fprintf(stderr, "bye %s\n", data ? "data" : "null");
            }};
            static Notifier gone = {[](Notifier *, void *) { fprintf(stderr, "gone\n"); }};
            zyva_thread_atexit_add(&gone);
            zyva_thread_atexit_add(&bye);
            zyva_thread_atexit_remove(&gone);
            exit(3);
        },
        testing::ExitedWithCode(3), "^bye null\n$");
}

// Named only once asked, cut to the host's 15 characters.
TEST(ThreadTest, ThreadsCarryTheirNamesWhenAsked)
{
    auto name_of = [](const char *name) {
        ZyvaThread t;
        zyva_thread_create(
            &t, name,
            [](void *) -> void * {
                // Sixteen bytes hold the 15 characters and the terminator. The buffer is on the
                // heap because it outlives the thread; the caller copies it into a string and
                // frees it.
                char *buf = static_cast<char *>(g_malloc0(16));
                pthread_getname_np(pthread_self(), buf, 16);
                return buf;
            },
            nullptr, ZYVA_THREAD_JOINABLE);
        char *got = static_cast<char *>(zyva_thread_join(&t));
        std::string s = got;
        g_free(got);
        return s;
    };
    testing::internal::CaptureStderr();
    zyva_thread_naming(false);
    EXPECT_NE(name_of("worker"), "worker");
    zyva_thread_naming(true);
    EXPECT_EQ(name_of("worker"), "worker");
    EXPECT_EQ(name_of("a-name-longer-than-fifteen"), "a-name-longer-t");
    // The switch is not tied to one thread and outlasts the test, so it is put back to off. The
    // capture started above then checks that naming printed nothing to stderr.
    zyva_thread_naming(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- Spin locks ----

TEST(SpinTest, ExcludesOtherThreads)
{
    ZyvaSpin spin;
    zyva_spin_init(&spin);
    // Read and written non-atomically in two steps: lost updates show a
    // lock that lets two threads in.
    volatile uint64_t counter = 0;
    constexpr int kThreads = 4, kRounds = 200000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                zyva_spin_lock(&spin);
                // Without exclusion two threads could both read 7 and both store 8, losing one
                // round. The total would then fall short of 4 * 200000 = 800000.
                uint64_t v = counter;
                counter = v + 1;
                zyva_spin_unlock(&spin);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
    // The lock word must be back at 0, its unlocked value, after the last unlock.
    EXPECT_EQ(spin.value.load(), 0u);
}

// ---- Lock counters ----

class LockCntTest : public testing::Test {
protected:
    void SetUp() override { zyva_lockcnt_init(&lc_); }
    void TearDown() override { zyva_lockcnt_destroy(&lc_); }

    void enter(int walkers)
    {
        for (int i = 0; i < walkers; i++) {
            zyva_lockcnt_inc(&lc_);
        }
    }

    // Whether some thread holds the counter's mutex, asked from a thread
    // that does not.
    bool mutex_held()
    {
        int rc = 0;
        std::thread([&] {
            rc = zyva_mutex_trylock(&lc_.mutex);
            if (rc == 0) {
                zyva_mutex_unlock(&lc_.mutex);
            }
        }).join();
        // Only -EBUSY counts as held. If the probe got the mutex it has already released it, so
        // asking does not change the state.
        return rc == -EBUSY;
    }

    ZyvaLockCnt lc_;
};

TEST_F(LockCntTest, LeavingAWalk)
{
    struct Case {
        const char *op;
        int walkers;
        int result;
        bool locked;
        int32_t count_after;
    };
    // dec_and_lock lowers the count in these rows and takes the mutex only on reaching zero: 3
    // becomes 2 unlocked, 1 becomes 0 locked. dec_if_lock does nothing unless the caller is the
    // last walker, so 2 stays 2.
    const Case cases[] = {
        {"dec_and_lock", 3, 0, false, 2}, {"dec_and_lock", 2, 0, false, 1},
        {"dec_and_lock", 1, 1, true, 0},  {"dec_if_lock", 2, 0, false, 2},
        {"dec_if_lock", 1, 1, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op) + " with " + std::to_string(c.walkers) + " walkers");
        enter(c.walkers);
        // strcmp gives zero on a match, so "dec_if_lock" picks the second call and any other name
        // falls to dec_and_lock.
        int rc = strcmp(c.op, "dec_if_lock") ? zyva_lockcnt_dec_and_lock(&lc_)
                                             : zyva_lockcnt_dec_if_lock(&lc_);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(mutex_held(), c.locked);
        EXPECT_EQ(zyva_lockcnt_count(&lc_), c.count_after);
        if (rc) {
            zyva_lockcnt_unlock(&lc_);
        }
        // The cases share one counter, so the walkers left over are drained here. The first case,
        // for example, leaves 2, which would be added to the next case's walkers.
        while (zyva_lockcnt_count(&lc_) > 0) {
            zyva_lockcnt_dec(&lc_);
        }
    }
}

TEST_F(LockCntTest, HoldingTheMutexWithNoWalkerKeepsNewWalkersOut)
{
    zyva_lockcnt_lock(&lc_);
    std::atomic<bool> entered{false};
    std::thread walker([&] {
        zyva_lockcnt_inc(&lc_);
        entered = true;
    });
    // A walker that got in would show within these yields.
    for (int i = 0; i < 1000; i++) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(entered);
    EXPECT_EQ(zyva_lockcnt_count(&lc_), 0);
    zyva_lockcnt_unlock(&lc_);
    walker.join();
    // The walker's increment completes once the mutex is released, and the decrement below returns
    // the count to zero for the teardown.
    EXPECT_EQ(zyva_lockcnt_count(&lc_), 1);
    zyva_lockcnt_dec(&lc_);
}

TEST_F(LockCntTest, WalkersJoinAWalkInProgressWithoutTheMutex)
{
    zyva_lockcnt_inc(&lc_);
    // The writer holds the mutex, but the walk is already going on.
    zyva_lockcnt_lock(&lc_);
    // Must finish while this thread holds the mutex: the count is already 1, so joining the walk
    // needs no lock. An increment that waited for the mutex would hang the join.
    std::thread([&] { zyva_lockcnt_inc(&lc_); }).join();
    EXPECT_EQ(zyva_lockcnt_count(&lc_), 2);
    // Turns the writer into a walker in one call, taking the count from 2 to 3 and releasing the
    // mutex.
    zyva_lockcnt_inc_and_unlock(&lc_);
    EXPECT_EQ(zyva_lockcnt_count(&lc_), 3);
    EXPECT_FALSE(mutex_held());
}

// Walkers read a list while a remover, itself a walker, marks nodes
// deleted.  Whoever leaves the walk last unlinks and frees the marked
// nodes.  A node freed under a walker shows up as a use after free under
// the sanitizer, or as a bad magic value.
TEST_F(LockCntTest, TheLastWalkerFreesRemovedNodes)
{
    // next and deleted are atomic because walkers follow links while the remover sets marks. index
    // and magic stay plain: after creation only free_marked() writes magic, at a time when nobody
    // walks.
    struct Node {
        std::atomic<Node *> next;
        std::atomic<bool> deleted;
        int index;
        uint32_t magic;
    };
    constexpr uint32_t kAlive = 0x600dcafe;
    constexpr int kNodes = 2000, kWalkers = 4;
    std::atomic<Node *> list_head{nullptr};
    for (int i = 0; i < kNodes; i++) {
        // Each node goes in front of the previous head, so the list runs from index 1999 down to
        // 0.
        list_head = new Node{list_head.load(), false, i, kAlive};
    }
    std::atomic<int> freed{0};
    std::atomic<bool> bad{false};
    std::atomic<bool> stop{false};

    // The caller holds the mutex and nobody walks.
    auto free_marked = [&] {
        // link points at the pointer that leads to n, so the head and inner nodes are unlinked the
        // same way. After a removal link stays put, because it already leads to the successor; it
        // advances only past a node that is kept.
        for (std::atomic<Node *> *link = &list_head; Node *n = *link;) {
            if (n->deleted) {
                *link = n->next.load();
                n->magic = 0;
                delete n;
                freed++;
            } else {
                link = &n->next;
            }
        }
    };
    auto leave = [&] {
        // Non-zero means this thread brought the count to zero and now holds the mutex. New
        // walkers are kept out until the unlock, which is what allows nodes to be freed in
        // between.
        if (zyva_lockcnt_dec_and_lock(&lc_)) {
            free_marked();
            zyva_lockcnt_unlock(&lc_);
        }
    };

    std::vector<std::thread> walkers;
    for (int w = 0; w < kWalkers; w++) {
        walkers.emplace_back([&] {
            while (!stop) {
                // The increment must come before list_head is read, and node pointers must not be
                // used after leave(), since nodes may be freed as soon as the count drops to zero.
                zyva_lockcnt_inc(&lc_);
                for (Node *n = list_head; n; n = n->next) {
                    if (n->magic != kAlive) {
                        bad = true;
                    }
                }
                leave();
            }
        });
    }
    // Marks the even indices 0, 2, ... 1998, which makes 1000 nodes. The remover only marks; if
    // walkers are still inside when it leaves, the node waits for whichever thread later empties
    // the walk.
    for (int target = 0; target < kNodes; target += 2) {
        zyva_lockcnt_inc(&lc_);
        for (Node *n = list_head; n; n = n->next) {
            if (n->index == target) {
                n->deleted = true;
            }
        }
        leave();
    }
    // Walkers finish their current round and leave. The last one out brings the count to zero and
    // frees what is still marked, so freed is complete once the threads are joined.
    stop = true;
    for (auto &t : walkers) {
        t.join();
    }

    EXPECT_EQ(zyva_lockcnt_count(&lc_), 0);
    EXPECT_FALSE(bad);
    EXPECT_EQ(freed, kNodes / 2);
    int left = 0;
    // next is saved before the node is deleted, since the loop step would otherwise read freed
    // memory. Only the 1000 odd, unmarked nodes should remain.
    for (Node *n = list_head, *next; n; n = next, left++) {
        EXPECT_FALSE(n->deleted);
        EXPECT_EQ(n->index % 2, 1);
        next = n->next;
        delete n;
    }
    EXPECT_EQ(left, kNodes / 2);
}

} // namespace
