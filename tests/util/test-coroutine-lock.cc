// Coroutine queues, mutexes and read/write locks, in one context and across
// threads.
#include "util/osdep.h"

#include "util/coroutine-lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "aio-thread.h"
#include "block/aio.h"
#include "main-context.h"
#include "util/coroutine-int.h"
#include "util/coroutine.h"
#include "util/error.h"

namespace {

// Fixture for the tests that run their coroutines directly on the test thread. Those tests drive
// each coroutine by hand with enter calls, so every step happens at a known point and a shared log
// string can be compared exactly.
class CoLockTest : public ::testing::Test {
public:
    // The test's thread runs no I/O thread: its coroutines live in the
    // main loop's context.
    void SetUp() override { ctx = test_main_aio_context(); }
    void TearDown() override
    {
        // The non-blocking poll returns true while it made progress, so the loop ends once nothing
        // is pending and no work is carried into a later test.
        while (aio_poll(ctx, false)) {
        }
    }

    AioContext *ctx = nullptr;
};

// A coroutine that runs one scripted body and notes what it did.
struct Actor {
    std::string *log = nullptr;
    const char *name = "";
    // Gets the Actor itself, so a captureless lambda or plain function can reach the log and the
    // locks.
    void (*body)(Actor *a) = nullptr;
    // The tests initialize Actor by position: the fourth value is the mutex and the fifth the
    // queue. Reordering these fields would break those initializers. A body touches only the
    // pointers it needs, and the others stay null.
    CoMutex *mutex = nullptr;
    CoQueue *queue = nullptr;
    CoRwlock *rwlock = nullptr;
    // Set by start(), so that the test can enter a body again after it yielded. It must not be
    // entered once the body has returned.
    Coroutine *co = nullptr;

    void note(const char *what)
    {
        *log += name;
        *log += what;
        *log += ' ';
    }
    // Returns when the body first suspends or ends. The coroutine keeps a pointer to this Actor,
    // so the Actor must neither move nor be destroyed while the body is unfinished.
    void start()
    {
        co = zyva_coroutine_create([](void *opaque) {
            auto *a = static_cast<Actor *>(opaque);
            a->body(a);
        }, this);
        zyva_coroutine_enter(co);
    }
};

// Takes the mutex, yields while holding it, releases it when entered again.
void hold_across_a_yield(Actor *a)
{
    zyva_co_mutex_lock(a->mutex);
    a->note("+");
    // The mutex stays locked here until the test enters the coroutine again, which gives the test
    // time to queue waiters.
    zyva_coroutine_yield();
    a->note("-");
    zyva_co_mutex_unlock(a->mutex);
}

// Notes "+" only after the lock call returns, so the order of the notes in the log is the order in
// which the mutex was granted.
void lock_and_unlock(Actor *a)
{
    zyva_co_mutex_lock(a->mutex);
    a->note("+");
    EXPECT_EQ(a->mutex->holder.load(), zyva_coroutine_self());
    zyva_co_mutex_unlock(a->mutex);
}

TEST_F(CoLockTest, UncontendedLockAndUnlockLeaveTheMutexFree)
{
    std::string log;
    CoMutex m;
    zyva_co_mutex_init(&m);
    Actor a{&log, "A", lock_and_unlock, &m};
    a.start();
    EXPECT_EQ(log, "A+ ");
    // The lock count, the holder and the context must all be back to their unlocked values, not
    // just the count.
    EXPECT_EQ(m.locked.load(), 0u);
    EXPECT_EQ(m.holder.load(), nullptr);
    EXPECT_EQ(m.ctx.load(), nullptr);
}

TEST_F(CoLockTest, SameContextWaitersGetTheMutexInQueueOrder)
{
    std::string log;
    CoMutex m;
    zyva_co_mutex_init(&m);
    Actor a{&log, "A", hold_across_a_yield, &m};
    Actor b{&log, "B", lock_and_unlock, &m};
    Actor c{&log, "C", lock_and_unlock, &m};
    Actor d{&log, "D", lock_and_unlock, &m};
    a.start();
    // The holder runs in this context: the others suspend at once.
    b.start();
    // D queues before C on purpose: an order by name or by declaration would give a different log
    // from the order of arrival.
    d.start();
    c.start();
    EXPECT_EQ(log, "A+ ");
    // The count covers the holder and its waiters: A plus B, D and C makes 4.
    EXPECT_EQ(m.locked.load(), 4u);

    // A's unlock starts a chain in which each waiter takes the mutex, releases it and so lets in
    // the next. All of it runs before this enter returns, so no poll is needed.
    zyva_coroutine_enter(a.co);
    EXPECT_EQ(log, "A+ A- B+ D+ C+ ");
    EXPECT_EQ(m.locked.load(), 0u);
}

// Across threads: waiters queued alternately from two threads are served
// in the order they queued, so neither thread can starve the other.
struct Turn {
    CoMutex *mutex;
    std::vector<int> *order;
    int id;
    Coroutine *co = nullptr;
};

void take_turn(void *opaque)
{
    auto *t = static_cast<Turn *>(opaque);
    zyva_co_mutex_lock(t->mutex);
    // The vector has no lock of its own. Coroutines of two threads append to it, and only the
    // mutex under test keeps them apart.
    t->order->push_back(t->id);
    zyva_co_mutex_unlock(t->mutex);
}

TEST_F(CoLockTest, WaitersFromTwoThreadsAreServedInArrivalOrder)
{
    AioThread threads[2];
    std::string log;
    CoMutex m;
    zyva_co_mutex_init(&m);
    Actor holder{&log, "H", hold_across_a_yield, &m};
    holder.start();

    std::vector<int> order;
    std::vector<Turn> turns;
    // All the turns are built before any coroutine starts, because each coroutine keeps a pointer
    // to its element and a later push_back could move the elements.
    for (int i = 0; i < 6; i++) {
        turns.push_back(Turn{&m, &order, i});
    }
    // Even ids go to thread 0 and odd ids to thread 1. Each run_sync finishes before the next
    // begins, so the arrival order is fixed as 0 to 5.
    for (Turn &t : turns) {
        // The enter returns once the coroutine has queued and yielded.
        threads[t.id % 2].run_sync([&t] {
            t.co = zyva_coroutine_create(take_turn, &t);
            zyva_coroutine_enter(t.co);
        });
        // The holder and the waiters 0 to id are counted: id 0 gives 2 and id 5 gives 7.
        EXPECT_EQ(m.locked.load(), uint32_t(t.id + 2));
    }
    EXPECT_TRUE(order.empty());

    // The waiters run in their own threads, so unlike in the single-context test they may still be
    // busy when this enter returns.
    zyva_coroutine_enter(holder.co);
    // At least 5000 sleeps of 1 ms bound the wait, so that a lost wakeup shows as a wrong order
    // instead of a hang.
    for (int spin = 0; m.locked.load() != 0 && spin < 5000; spin++) {
        g_usleep(1000);
    }
    // The count reaches 0 inside the last unlock, while that coroutine may still be running. An
    // empty job on each thread waits until it is done, before the locals go away.
    for (AioThread &t : threads) {
        t.run_sync([] {});
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Mutual exclusion under contention from coroutines of two threads that
// hand the mutex back and forth.
struct Contender {
    CoMutex *mutex;
    std::atomic<bool> *inside;
    // Deliberately not atomic: a failure of mutual exclusion can then show up as a lost increment.
    int64_t *counter;
    int iterations;
    std::atomic<int> *finished;
};

// Lets other work of the same context run. Scheduling before the yield is fine because this
// context's loop runs on the current thread and can't enter the coroutine until it has yielded.
void yield_to_the_loop()
{
    aio_co_schedule(zyva_get_current_aio_context(), zyva_coroutine_self());
    zyva_coroutine_yield();
}

void contend(void *opaque)
{
    auto *c = static_cast<Contender *>(opaque);
    for (int i = 0; i < c->iterations; i++) {
        zyva_co_mutex_lock(c->mutex);
        // The exchange returns the previous value, so true would mean that another coroutine is
        // between its lock and unlock.
        EXPECT_FALSE(c->inside->exchange(true));
        int64_t v = *c->counter;
        // Every fourth round suspends between reading and writing the counter. If another
        // coroutine got the mutex meanwhile, its increment would be overwritten by the stale v +
        // 1.
        if (i % 4 == 0) {
            yield_to_the_loop();
        }
        *c->counter = v + 1;
        c->inside->store(false);
        zyva_co_mutex_unlock(c->mutex);
        // This yield happens without the mutex, so the rounds mix contended and uncontended
        // locking.
        if (i % 3 == 0) {
            yield_to_the_loop();
        }
    }
    c->finished->fetch_add(1);
}

TEST(CoMutexThreadsTest, CoroutinesOfTwoThreadsNeverHoldTheMutexTogether)
{
    constexpr int PER_THREAD = 4;
    constexpr int ITERATIONS = 2000;
    AioThread threads[2];
    CoMutex m;
    zyva_co_mutex_init(&m);
    std::atomic<bool> inside{false};
    int64_t counter = 0;
    std::atomic<int> finished{0};
    Contender c{&m, &inside, &counter, ITERATIONS, &finished};

    for (AioThread &t : threads) {
        t.run_sync([&c] {
            // Each enter returns at the coroutine's first suspension, so the four coroutines of a
            // thread are interleaved by its loop.
            for (int i = 0; i < PER_THREAD; i++) {
                zyva_coroutine_enter(zyva_coroutine_create(contend, &c));
            }
        });
    }
    for (int spin = 0; finished.load() < 2 * PER_THREAD && spin < 60000; spin++) {
        g_usleep(1000);
    }
    ASSERT_EQ(finished.load(), 2 * PER_THREAD);
    // A coroutine raises finished just before it returns. The empty jobs make sure that the last
    // ones have really ended before the shared locals are destroyed.
    for (AioThread &t : threads) {
        t.run_sync([] {});
    }
    // Two threads with 4 coroutines of 2000 rounds each give 16000 increments.
    EXPECT_EQ(counter, int64_t{2} * PER_THREAD * ITERATIONS);
    EXPECT_EQ(m.locked.load(), 0u);
}

// Queues.
void wait_on_queue(Actor *a)
{
    // With no lock passed, the wait has nothing to release or to take again.
    zyva_co_queue_wait(a->queue, nullptr);
    a->note("woke");
}

void restart_all(Actor *a)
{
    a->note(zyva_co_queue_restart_all(a->queue) ? "restarted" : "none");
}

TEST_F(CoLockTest, QueueWakesWaitersInArrivalOrder)
{
    std::string log;
    CoQueue q;
    zyva_co_queue_init(&q);
    // Sized once and never grown, because start() hands out the address of the element.
    std::vector<Actor> waiters(3);
    const char *names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; i++) {
        waiters[i] = Actor{&log, names[i], wait_on_queue};
        waiters[i].queue = &q;
        waiters[i].start();
    }
    EXPECT_FALSE(zyva_co_queue_empty(&q));

    Actor r{&log, "R", restart_all};
    r.queue = &q;
    r.start();
    // "Rrestarted" comes first: the restart only makes the waiters ready, and they run after R has
    // given up control.
    EXPECT_EQ(log, "Rrestarted Awoke Bwoke Cwoke ");
    EXPECT_TRUE(zyva_co_queue_empty(&q));

    Actor again{&log, "R", restart_all};
    again.queue = &q;
    again.start();
    EXPECT_EQ(log, "Rrestarted Awoke Bwoke Cwoke Rnone ");
}

// A lock whose operations note themselves.
struct NotingLock {
    std::string *log;
    // The result points to this object, which must outlive it.
    ZyvaLockable lockable()
    {
        return ZyvaLockable{this,
                            [](void *o) { *static_cast<NotingLock *>(o)->log += "lock "; },
                            [](void *o) { *static_cast<NotingLock *>(o)->log += "unlock "; }};
    }
};

TEST_F(CoLockTest, EnterNextReleasesTheLockWhileTheWaiterRuns)
{
    std::string log;
    CoQueue q;
    zyva_co_queue_init(&q);
    NotingLock nl{&log};
    ZyvaLockable lock = nl.lockable();

    // With no waiter the call returns false and leaves the lock alone, hence the empty log.
    EXPECT_FALSE(zyva_co_enter_next(&q, &lock));
    EXPECT_EQ(log, "");

    Actor a{&log, "A", wait_on_queue};
    a.queue = &q;
    a.start();
    EXPECT_TRUE(zyva_co_enter_next(&q, &lock));
    // The lock is dropped before the waiter is entered and taken again before the call returns, so
    // a waiter may take the same lock itself.
    EXPECT_EQ(log, "unlock Awoke lock ");
    EXPECT_TRUE(zyva_co_queue_empty(&q));
}

void next_on_empty(Actor *a)
{
    a->note(zyva_co_queue_next(a->queue) ? "woke" : "none");
}

// Waits on the queue with the mutex held: the mutex is free meanwhile.
void wait_holding_mutex(Actor *a)
{
    ZyvaLockable lock = zyva_make_lockable(a->mutex);
    zyva_co_mutex_lock(a->mutex);
    a->note("+");
    // The wait releases the mutex while suspended and holds it again on return, which the next
    // line checks.
    zyva_co_queue_wait(a->queue, &lock);
    EXPECT_EQ(a->mutex->holder.load(), zyva_coroutine_self());
    a->note("back");
    zyva_co_mutex_unlock(a->mutex);
}

void lock_and_signal(Actor *a)
{
    zyva_co_mutex_lock(a->mutex);
    a->note("+");
    // The woken coroutine needs the mutex that is still held here. The signaller therefore gets to
    // note "signalled" and unlock first.
    zyva_co_queue_next(a->queue);
    a->note("signalled");
    zyva_co_mutex_unlock(a->mutex);
}

TEST_F(CoLockTest, QueueWaitReleasesTheMutexAndRetakesIt)
{
    std::string log;
    CoMutex m;
    zyva_co_mutex_init(&m);
    CoQueue q;
    zyva_co_queue_init(&q);

    Actor empty{&log, "E", next_on_empty};
    empty.queue = &q;
    empty.start();
    EXPECT_EQ(log, "Enone ");
    log.clear();

    Actor a{&log, "A", wait_holding_mutex, &m, &q};
    Actor b{&log, "B", lock_and_signal, &m, &q};
    a.start();
    b.start();
    // "B+" before "Aback" shows that A's wait freed the mutex, as B could not have locked it
    // otherwise.
    EXPECT_EQ(log, "A+ B+ Bsignalled Aback ");
    EXPECT_EQ(m.locked.load(), 0u);
}

// Read/write lock.
void read_and_hold(Actor *a)
{
    // Like the mutex version, it keeps the lock over one yield, so the test's next enter releases
    // it.
    zyva_co_rwlock_rdlock(a->rwlock);
    a->note("r+");
    zyva_coroutine_yield();
    a->note("r-");
    zyva_co_rwlock_unlock(a->rwlock);
}

void write_and_hold(Actor *a)
{
    zyva_co_rwlock_wrlock(a->rwlock);
    a->note("w+");
    zyva_coroutine_yield();
    a->note("w-");
    zyva_co_rwlock_unlock(a->rwlock);
}

TEST_F(CoLockTest, ReaderArrivingWhileAWriterWaitsQueuesBehindIt)
{
    std::string log;
    CoRwlock rw;
    zyva_co_rwlock_init(&rw);
    Actor r1{&log, "R1", read_and_hold};
    Actor w{&log, "W", write_and_hold};
    Actor r2{&log, "R2", read_and_hold};
    // The array order is the arrival order: R1 reads, W waits for it, and R2 waits although only a
    // reader is inside. Letting R2 in could starve the writer.
    for (Actor *a : {&r1, &w, &r2}) {
        a->rwlock = &rw;
        a->start();
    }
    EXPECT_EQ(log, "R1r+ ");
    // The last reader lets exactly one waiter in: the writer.
    zyva_coroutine_enter(r1.co);
    EXPECT_EQ(log, "R1r+ R1r- Ww+ ");
    // The writer leaving lets every waiter in.
    zyva_coroutine_enter(w.co);
    EXPECT_EQ(log, "R1r+ R1r- Ww+ Ww- R2r+ ");
    zyva_coroutine_enter(r2.co);
    EXPECT_EQ(rw.reader.load(), 0);
    EXPECT_EQ(rw.mutex.locked.load(), 0u);
}

TEST_F(CoLockTest, ReadersShareAndAWriterLeavingLetsThemAllIn)
{
    std::string log;
    CoRwlock rw;
    zyva_co_rwlock_init(&rw);
    Actor w{&log, "W", write_and_hold};
    Actor r1{&log, "R1", read_and_hold};
    Actor r2{&log, "R2", read_and_hold};
    Actor r3{&log, "R3", read_and_hold};
    for (Actor *a : {&w, &r1, &r2, &r3}) {
        a->rwlock = &rw;
        a->start();
    }
    EXPECT_EQ(log, "Ww+ ");
    zyva_coroutine_enter(w.co);
    EXPECT_EQ(log, "Ww+ Ww- R1r+ R2r+ R3r+ ");
    // All three readers are inside at once, so the count is 3.
    EXPECT_EQ(rw.reader.load(), 3);
    for (Actor *a : {&r1, &r2, &r3}) {
        zyva_coroutine_enter(a->co);
    }
    EXPECT_EQ(rw.reader.load(), 0);
}

void upgrade_then_downgrade(Actor *a)
{
    zyva_co_rwlock_rdlock(a->rwlock);
    a->note("r+");
    zyva_co_rwlock_upgrade(a->rwlock);
    a->note("w+");
    // An upgrade or downgrade changes the mode of one held lock, so the count stays 1. A wrong
    // count would upset the check made when the coroutine ends.
    EXPECT_EQ(zyva_coroutine_self()->locks_held, 1u);
    zyva_coroutine_yield();
    zyva_co_rwlock_downgrade(a->rwlock);
    a->note("r");
    EXPECT_EQ(zyva_coroutine_self()->locks_held, 1u);
    zyva_coroutine_yield();
    zyva_co_rwlock_unlock(a->rwlock);
    a->note("-");
}

TEST_F(CoLockTest, UpgradeWaitsForOtherReadersAndDowngradeLetsReadersBack)
{
    std::string log;
    CoRwlock rw;
    zyva_co_rwlock_init(&rw);
    Actor other{&log, "O", read_and_hold};
    Actor u{&log, "U", upgrade_then_downgrade};
    Actor late{&log, "L", read_and_hold};
    other.rwlock = u.rwlock = late.rwlock = &rw;
    other.start();
    // U joins O as a reader, then suspends inside the upgrade, so "Uw+" is still missing from the
    // log.
    u.start();
    EXPECT_EQ(log, "Or+ Ur+ ");
    // The upgrade waits for the other reader ...
    zyva_coroutine_enter(other.co);
    EXPECT_EQ(log, "Or+ Ur+ Or- Uw+ ");
    // ... holds the write side (a new reader waits) ...
    late.start();
    EXPECT_EQ(log, "Or+ Ur+ Or- Uw+ ");
    // ... and after the downgrade readers get in again.
    zyva_coroutine_enter(u.co);
    // U notes "r" and yields as a reader, then L enters beside it: both hold the read side.
    EXPECT_EQ(log, "Or+ Ur+ Or- Uw+ Ur Lr+ ");
    zyva_coroutine_enter(u.co);
    zyva_coroutine_enter(late.co);
    EXPECT_EQ(rw.reader.load(), 0);
    EXPECT_EQ(rw.mutex.locked.load(), 0u);
}

TEST(CoLockDeathTest, EndingWhileHoldingALockAborts)
{
    // The process has other threads, which makes a plain fork unsafe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        CoroutineEntry *entry;
    };
    static const Case cases[] = {
        {"mutex", [](void *) {
             // The body returns without unlocking, so the coroutine ends with a held lock and the
             // check aborts.
             static CoMutex m;
             zyva_co_mutex_init(&m);
             zyva_co_mutex_lock(&m);
         }},
        {"read side", [](void *) {
             static CoRwlock rw;
             zyva_co_rwlock_init(&rw);
             zyva_co_rwlock_rdlock(&rw);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, and the text is matched against what the child
        // wrote to stderr.
        EXPECT_DEATH(zyva_coroutine_enter(zyva_coroutine_create(c.entry, nullptr)),
                     "!to->locks_held");
    }
}

} // namespace
