// Event-loop contexts: bottom halves, wake-ups, handlers, timers, the glib
// event source and waiting for work in another context.
#include "util/osdep.h"

#include "block/aio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>

#include "aio-thread.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

// Gives each test a context of its own, which runs only when the test, or a thread the test
// starts, polls it. What one test leaves scheduled can therefore not show up in the next.
class AioTest : public ::testing::Test {
public:
    void SetUp() override
    {
        ctx = aio_context_new(&error_abort);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { aio_context_unref(ctx); }

    // Runs non-blocking polls until nothing more happens.
    void drain()
    {
        // aio_poll returns whether it made progress, which ends the loop. The limit of 100 keeps a
        // bottom half that reschedules itself from looping for ever.
        for (int i = 0; i < 100 && aio_poll(ctx, false); i++) {
        }
    }

    // Compares addresses and never looks into wanted, so it may be asked about a bottom half that
    // has already been freed.
    bool bh_listed(BottomHalf *wanted)
    {
        for (BottomHalf *bh = ctx->first_bh.load(); bh; bh = bh->next) {
            if (bh == wanted) {
                return true;
            }
        }
        return false;
    }

    // Counts what is linked, scheduled or not. Callers compare it with an earlier count and do not
    // assume that the list starts empty.
    size_t bh_count()
    {
        size_t n = 0;
        for (BottomHalf *bh = ctx->first_bh.load(); bh; bh = bh->next) {
            n++;
        }
        return n;
    }

    AioContext *ctx = nullptr;
};

// Both ends are non-blocking, so a read from an empty pipe fails at once and cannot hang a test.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe()
    {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void put() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    void take()
    {
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
    }
    void close_writer()
    {
        close(fds[1]);
        // The -1 tells the destructor that this end is gone. Closing the number again could hit an
        // unrelated descriptor that has since been given the same value.
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

// ---- Bottom halves ----

struct Recorder {
    // Borrowed from the test: several recorders append to the same log, which shows the order of
    // their calls.
    std::vector<std::string> *log;
    std::string name;
};

void record_cb(void *opaque)
{
    auto *r = static_cast<Recorder *>(opaque);
    r->log->push_back(r->name);
}

TEST_F(AioTest, ScheduledBottomHalvesRunNewestFirstInOnePass)
{
    std::vector<std::string> log;
    Recorder a{&log, "A"}, b{&log, "B"}, c{&log, "C"};
    // The list is walked from the newest entry, so creating A, B, C fixes the order C, B, A
    // whatever the order of the bh_schedule calls.
    BottomHalf *bha = aio_bh_new(ctx, record_cb, &a);
    BottomHalf *bhb = aio_bh_new(ctx, record_cb, &b);
    BottomHalf *bhc = aio_bh_new(ctx, record_cb, &c);
    // The scheduling order does not matter, only the creation order.
    bh_schedule(bha);
    bh_schedule(bhc);
    bh_schedule(bhb);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(log, (std::vector<std::string>{"C", "B", "A"}));
    log.clear();
    // Running a bottom half uses up its scheduling. It stays allocated and can be scheduled again,
    // but a second poll finds nothing to do.
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_TRUE(log.empty());
    bh_delete(bha);
    bh_delete(bhb);
    bh_delete(bhc);
}

// Being scheduled is a state, not a count, so the second call before the run adds nothing.
TEST_F(AioTest, SchedulingTwiceBeforeTheRunRunsOnce)
{
    std::vector<std::string> log;
    Recorder a{&log, "A"};
    BottomHalf *bh = aio_bh_new(ctx, record_cb, &a);
    bh_schedule(bh);
    bh_schedule(bh);
    drain();
    EXPECT_EQ(log.size(), 1u);
    bh_delete(bh);
}

struct Rescheduler {
    BottomHalf *bh;
    int runs = 0;
};

void reschedule_cb(void *opaque)
{
    auto *r = static_cast<Rescheduler *>(opaque);
    r->runs++;
    bh_schedule(r->bh);
}

// Scheduling from inside the callback takes effect in the next pass. If the current pass picked it
// up again, aio_poll would not return.
TEST_F(AioTest, SelfReschedulingBottomHalfRunsOncePerPass)
{
    Rescheduler r;
    r.bh = aio_bh_new(ctx, reschedule_cb, &r);
    bh_schedule(r.bh);
    for (int pass = 1; pass <= 3; pass++) {
        EXPECT_TRUE(aio_poll(ctx, false));
        EXPECT_EQ(r.runs, pass);
    }
    // The third run has scheduled it once more, so this deletes a bottom half that is still
    // pending. The deletion wins: the next poll neither runs it nor reports progress.
    bh_delete(r.bh);
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(r.runs, 3);
}

TEST_F(AioTest, CancelledBottomHalfDoesNotRun)
{
    std::vector<std::string> log;
    Recorder a{&log, "A"};
    BottomHalf *bh = aio_bh_new(ctx, record_cb, &a);
    bh_schedule(bh);
    bh_cancel(bh);
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_TRUE(log.empty());
    // Cancelling only withdraws the scheduling; the object still has to be deleted.
    bh_delete(bh);
}

struct SelfDeleter {
    AioTest *test;
    BottomHalf *bh;
    bool listed_during_call = false;
};

TEST_F(AioTest, BottomHalfDeletedInItsCallbackIsFreedAtTheEndOfThePass)
{
    static SelfDeleter d;
    d = SelfDeleter{this, nullptr};
    d.bh = aio_bh_new(
        ctx,
        [](void *opaque) {
            auto *s = static_cast<SelfDeleter *>(opaque);
            bh_delete(s->bh);
            // Still linked while it runs.
            s->listed_during_call = s->test->bh_listed(s->bh);
        },
        &d);
    // Counted after the creation, so that a count one lower at the end means this bottom half has
    // been unlinked.
    size_t before = bh_count();
    bh_schedule(d.bh);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_TRUE(d.listed_during_call);
    EXPECT_FALSE(bh_listed(d.bh));
    EXPECT_EQ(bh_count(), before - 1);
}

// bh_delete marks the entry, and a pass unlinks and frees it, but only when no other walker is on
// the list.
TEST_F(AioTest, DeletedBottomHalfWaitsWhileAnotherWalkerHoldsTheList)
{
    std::vector<std::string> log;
    Recorder a{&log, "A"};
    BottomHalf *bh = aio_bh_new(ctx, record_cb, &a);
    bh_delete(bh);
    // A second walker: this pass may not free.
    zyva_lockcnt_inc(&ctx->list_lock);
    zyva_lockcnt_inc(&ctx->list_lock);
    // With the count at 2 the pass must leave the entry linked, because the other walker could be
    // standing on it. After one decrement the count is 1, this walker alone, and the same call
    // frees it.
    aio_bh_poll(ctx);
    EXPECT_TRUE(bh_listed(bh));
    zyva_lockcnt_dec(&ctx->list_lock);
    aio_bh_poll(ctx);
    zyva_lockcnt_dec(&ctx->list_lock);
    EXPECT_FALSE(bh_listed(bh));
    EXPECT_TRUE(log.empty());
}

// There is no handle and no bh_delete here: the pass that runs a oneshot also takes it off the
// list and frees it.
TEST_F(AioTest, OneshotBottomHalfRunsOnceAndIsFreed)
{
    std::vector<std::string> log;
    Recorder a{&log, "A"};
    size_t before = bh_count();
    aio_bh_schedule_oneshot(ctx, record_cb, &a);
    EXPECT_EQ(bh_count(), before + 1);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(bh_count(), before);
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(AioTest, IdleBottomHalfRunsWithoutCountingAsProgress)
{
    std::vector<std::string> log;
    Recorder a{&log, "A"};
    BottomHalf *bh = aio_bh_new(ctx, record_cb, &a);
    bh_schedule_idle(bh);
    // The callback does run, as the log shows, yet the poll returns false. A loop that polls until
    // there is no progress is thus not kept going by idle work.
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(log.size(), 1u);
    bh_delete(bh);
}

// ---- Time-outs ----

void nop_cb(void *) {}

// The result is in nanoseconds: -1 waits without limit, 0 does not wait. A scheduled bottom half
// forces 0, an idle one caps the wait at 10 ms, and a timer lowers it to the time left.
TEST_F(AioTest, ComputeTimeout)
{
    BottomHalf *bh = aio_bh_new(ctx, nop_cb, nullptr);
    Timer timer;
    aio_timer_init(ctx, &timer, ZYVA_CLOCK_REALTIME, SCALE_NS, nop_cb, nullptr);

    struct Case {
        const char *what;
        int bh;              // 0 none, 1 scheduled, 2 idle
        int64_t timer_in_ns; // -1 none
        int64_t low, high;
    };
    // With an idle bottom half and a timer the smaller wait counts: 10 ms against 3 ms gives 3 ms,
    // against 30 ms gives 10 ms. The timer rows allow 0.5 ms to pass between arming and computing,
    // hence 2500000 as the lower bound.
    const Case cases[] = {
        {"nothing", 0, -1, -1, -1},
        {"scheduled bottom half", 1, -1, 0, 0},
        {"scheduled bottom half and a timer", 1, 3000000, 0, 0},
        {"idle bottom half", 2, -1, 10000000, 10000000},
        {"timer in 3 ms", 0, 3000000, 2500000, 3000000},
        {"idle bottom half, timer in 3 ms", 2, 3000000, 2500000, 3000000},
        {"idle bottom half, timer in 30 ms", 2, 30000000, 10000000, 10000000},
        {"timer due", 0, -1000000, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The bottom half and the timer are shared by the rows, so the state of the previous row
        // is cleared first.
        bh_cancel(bh);
        if (c.bh == 1) {
            bh_schedule(bh);
        } else if (c.bh == 2) {
            bh_schedule_idle(bh);
        }
        timer_del(&timer);
        // Only exactly -1 means no timer. The row for a timer that is due uses -1000000, one
        // millisecond in the past.
        if (c.timer_in_ns != -1) {
            timer_mod_ns(&timer, zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) + c.timer_in_ns);
        }
        int64_t t = aio_compute_timeout(ctx);
        EXPECT_GE(t, c.low);
        EXPECT_LE(t, c.high);
    }
    timer_del(&timer);
    timer_deinit(&timer);
    bh_delete(bh);
}

// ---- Wake-ups ----

TEST_F(AioTest, NotifyWithoutWaiterDoesNotTouchTheEvent)
{
    // notify_me is zero as nobody is in a blocking poll, so the notifier write is skipped and the
    // notified flag stays clear.
    aio_notify(ctx);
    EXPECT_FALSE(event_notifier_test_and_clear(&ctx->notifier));
    EXPECT_FALSE(ctx->notified.load());
}

TEST_F(AioTest, NotifyWithWaiterSignalsAndAcceptClears)
{
    // Raising notify_me plays the part of a thread about to block, without needing one. It is
    // lowered again before the checks; accepting then clears both the flag and the event.
    ctx->notify_me.fetch_add(2);
    aio_notify(ctx);
    ctx->notify_me.fetch_sub(2);
    EXPECT_TRUE(ctx->notified.load());
    aio_notify_accept(ctx);
    EXPECT_FALSE(ctx->notified.load());
    EXPECT_FALSE(event_notifier_test_and_clear(&ctx->notifier));
}

TEST_F(AioTest, BottomHalfScheduledFromAnotherThreadWakesBlockedPoll)
{
    std::atomic<int> ran{0};
    BottomHalf *bh = aio_bh_new(
        ctx, [](void *opaque) { static_cast<std::atomic<int> *>(opaque)->fetch_add(1); }, &ran);
    std::atomic<bool> polling{false};
    std::atomic<bool> progress{false};
    std::thread poller([&] {
        polling = true;
        // Nothing is scheduled and there is no timer: only the wake-up can
        // end this wait.
        progress = aio_poll(ctx, true);
    });
    while (!polling) {
        std::this_thread::yield();
    }
    // Gives the poller time to get from the flag into the actual wait. The result does not depend
    // on it: if the bottom half is scheduled earlier, the poll finds it without sleeping.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread([&] { bh_schedule(bh); }).join();
    poller.join();
    EXPECT_TRUE(progress);
    EXPECT_EQ(ran, 1);
    bh_delete(bh);
}

TEST_F(AioTest, BareNotifyEndsBlockedPollWithoutProgress)
{
    std::atomic<bool> done{false};
    // Starts true so that the false expected below must have come from aio_poll. A plain bool is
    // enough because it is read after the join.
    bool progress = true;
    std::thread poller([&] {
        progress = aio_poll(ctx, true);
        done = true;
    });
    // Keep notifying until the poll has returned: a notify that comes
    // before the poll raised notify_me is legitimately ignored.
    while (!done) {
        aio_notify(ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    poller.join();
    EXPECT_FALSE(progress);
}

TEST_F(AioTest, ManyCrossThreadWakeupsAreNeverLost)
{
    // Each round the poller blocks until the other thread's bottom half
    // ran; a lost wake-up hangs the test.
    std::atomic<int> ran{0};
    BottomHalf *bh = aio_bh_new(
        ctx, [](void *opaque) { static_cast<std::atomic<int> *>(opaque)->fetch_add(1); }, &ran);
    constexpr int rounds = 2000;
    std::thread scheduler([&] {
        // The two loops run in lock step. The scheduler waits until ran equals i before scheduling
        // round i, and the poller leaves round i only when ran has moved on, so at most one
        // scheduling is outstanding and none can hide a lost one.
        for (int i = 0; i < rounds; i++) {
            while (ran.load() != i) {
                std::this_thread::yield();
            }
            bh_schedule(bh);
        }
    });
    for (int i = 0; i < rounds; i++) {
        while (ran.load() == i) {
            // A blocking poll may also return without having run the callback, so the counter
            // decides and not the return value.
            aio_poll(ctx, true);
        }
    }
    scheduler.join();
    EXPECT_EQ(ran, rounds);
    bh_delete(bh);
}

// ---- Handlers ----

struct FdCounter {
    Pipe *pipe;
    int reads = 0;
    int writes = 0;
};

// Takes the waiting bytes, up to 16, so that the descriptor stops being readable; otherwise the
// next poll would call the handler again.
void counting_read(void *opaque)
{
    auto *c = static_cast<FdCounter *>(opaque);
    c->reads++;
    char buf[16];
    (void)!read(c->pipe->fds[0], buf, sizeof(buf));
}

// Writes nothing, so the descriptor stays writable and each later poll would report it again.
void counting_write(void *opaque)
{
    static_cast<FdCounter *>(opaque)->writes++;
}

TEST_F(AioTest, ReadableDescriptorCallsReadHandlerOnceWithoutSleeping)
{
    Pipe p;
    FdCounter c{&p};
    aio_set_fd_handler(ctx, p.fds[0], false, counting_read, nullptr, nullptr, &c);
    p.put();
    // Would hang if the readable descriptor were not polled.
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(c.reads, 1);
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(c.reads, 1);
    // Passing null for the callbacks removes the handler. The byte written afterwards makes the
    // descriptor readable, but nobody is registered for it.
    aio_set_fd_handler(ctx, p.fds[0], false, nullptr, nullptr, nullptr, nullptr);
    p.put();
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(c.reads, 1);
}

// Closing the writer leaves no data, only a hang-up. It must still reach the read handler, since
// that is how a reader learns of the end of the stream.
TEST_F(AioTest, HungUpDescriptorReachesReadHandler)
{
    Pipe p;
    FdCounter c{&p};
    aio_set_fd_handler(ctx, p.fds[0], false, counting_read, nullptr, nullptr, &c);
    p.close_writer();
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(c.reads, 1);
    aio_set_fd_handler(ctx, p.fds[0], false, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(AioTest, ChangingHandlersInPlaceChangesWhatIsPolled)
{
    Pipe p;
    FdCounter c{&p};
    // The write end of an empty pipe is writable; the read end is not
    // readable.
    aio_set_fd_handler(ctx, p.fds[1], false, counting_read, nullptr, nullptr, &c);
    EXPECT_FALSE(aio_poll(ctx, false));
    // Registering the same descriptor again replaces its callbacks. The poll must now ask for
    // writability, which an empty pipe offers at once, and no longer for readability.
    aio_set_fd_handler(ctx, p.fds[1], false, nullptr, counting_write, nullptr, &c);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(c.writes, 1);
    EXPECT_EQ(c.reads, 0);
    aio_set_fd_handler(ctx, p.fds[1], false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(aio_poll(ctx, false));
}

// Carries what the removing handler needs: the pipe whose handler it takes out, and its own
// counter for the normal read.
struct Remover {
    AioContext *ctx;
    Pipe *victim;
    FdCounter *self;
};

TEST_F(AioTest, HandlerRemovedDuringDispatchIsNotCalled)
{
    Pipe pa, pb;
    FdCounter a{&pa};
    static Remover r;
    r = Remover{ctx, &pa, nullptr};
    FdCounter b{&pb};
    r.self = &b;
    aio_set_fd_handler(ctx, pa.fds[0], false, counting_read, nullptr, nullptr, &a);
    // Newer handlers are dispatched first: b runs before a and removes it.
    aio_set_fd_handler(
        ctx, pb.fds[0], false,
        [](void *opaque) {
            auto *rm = static_cast<Remover *>(opaque);
            counting_read(rm->self);
            aio_set_fd_handler(rm->ctx, rm->victim->fds[0], false, nullptr, nullptr, nullptr,
                               nullptr);
        },
        nullptr, nullptr, &r);
    // Both pipes are written before the poll, so both handlers are ready in the same pass when the
    // first removes the second.
    pa.put();
    pb.put();
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(b.reads, 1);
    EXPECT_EQ(a.reads, 0);
    aio_set_fd_handler(ctx, pb.fds[0], false, nullptr, nullptr, nullptr, nullptr);
    // The first pipe still holds its unread byte, so false here also shows that its handler is
    // really gone.
    EXPECT_FALSE(aio_poll(ctx, false));
}

struct NotifierCounter {
    EventNotifier e;
    int calls = 0;
};

void notifier_cb(EventNotifier *e)
{
    // The callback receives only the notifier, so the counter around it is found from the member's
    // address. This works only for notifiers embedded in a NotifierCounter.
    auto *n = container_of(e, NotifierCounter, e);
    n->calls++;
    // Clearing is left to the callback. A notifier left set would be ready again in the next poll.
    event_notifier_test_and_clear(e);
}

// The leak check of the sanitizer build is the oracle: a node marked
// deleted and never swept stays allocated.
TEST_F(AioTest, AHandlerRemovedUnderAWalkerIsFreedByAQuietPollOrTheContextsEnd)
{
    for (bool poll_first : {true, false}) {
        SCOPED_TRACE(poll_first);
        // Uses a context of its own because the round without a poll relies on the context's end
        // to free the node, which must happen inside the test.
        AioContext *own = aio_context_new(&error_abort);
        Pipe p;
        aio_set_fd_handler(own, p.fds[0], false, [](void *) {}, nullptr, nullptr, nullptr);
        // Removed while another thread walks the list: only marked.
        zyva_lockcnt_inc(&own->list_lock);
        aio_set_fd_handler(own, p.fds[0], false, nullptr, nullptr, nullptr, nullptr);
        zyva_lockcnt_dec(&own->list_lock);
        if (poll_first) {
            // Nothing is ready, so nothing is dispatched.
            EXPECT_FALSE(aio_poll(own, false));
        }
        aio_context_unref(own);
    }
}

TEST_F(AioTest, EventNotifierHandlerRunsWhenSet)
{
    NotifierCounter n;
    ASSERT_EQ(event_notifier_init(&n.e, 0), 0);
    aio_set_event_notifier(ctx, &n.e, false, notifier_cb, nullptr);
    EXPECT_FALSE(aio_poll(ctx, false));
    event_notifier_set(&n.e);
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(n.calls, 1);
    aio_set_event_notifier(ctx, &n.e, false, nullptr, nullptr);
    // Set again after the removal: the event is pending, but with no handler registered the poll
    // sees nothing.
    event_notifier_set(&n.e);
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(n.calls, 1);
    event_notifier_cleanup(&n.e);
}

TEST_F(AioTest, ExternalHandlersWaitWhileDisabledAndTheContextWakesOnEnable)
{
    NotifierCounter n;
    ASSERT_EQ(event_notifier_init(&n.e, 0), 0);
    aio_set_event_notifier(ctx, &n.e, true, notifier_cb, nullptr);
    aio_disable_external(ctx);
    // Disabling nests. After two calls, one aio_enable_external is not enough, and the check
    // between the two calls below depends on that.
    aio_disable_external(ctx);
    event_notifier_set(&n.e);
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(n.calls, 0);

    std::atomic<bool> done{false};
    std::thread poller([&] {
        // Returns once the external notifier is waited on again.
        while (n.calls == 0) {
            // This thread blocks without the external notifier in its wait set, although the
            // notifier is already signalled. The last enable must therefore wake it so that it
            // waits anew with the notifier included.
            aio_poll(ctx, true);
        }
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    aio_enable_external(ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    aio_enable_external(ctx);
    poller.join();
    // The callback ran in the poller thread and the counter is a plain int, so it is read here
    // only after the join.
    EXPECT_EQ(n.calls, 1);
    aio_set_event_notifier(ctx, &n.e, true, nullptr, nullptr);
    event_notifier_cleanup(&n.e);
}

// ---- Timers ----

TEST_F(AioTest, BlockingPollSleepsUntilTheTimerIsDue)
{
    int fired = 0;
    Timer *t = aio_timer_new(
        ctx, ZYVA_CLOCK_REALTIME, SCALE_MS, [](void *opaque) { (*static_cast<int *>(opaque))++; },
        &fired);
    int64_t start = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME);
    timer_mod(t, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + 5);
    while (!fired) {
        aio_poll(ctx, true);
    }
    // The bound is 4 ms and not 5 because the deadline is built from whole milliseconds: armed at
    // 10.9 ms it is due at 10 + 5 = 15 ms, only 4.1 ms later.
    EXPECT_GE(zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) - start, 4000000);
    EXPECT_FALSE(timer_pending(t));
    timer_free(t);
}

TEST_F(AioTest, ArmingAContextTimerFromAnotherThreadShortensTheWait)
{
    std::atomic<int> fired{0};
    Timer t;
    aio_timer_init(
        ctx, &t, ZYVA_CLOCK_REALTIME, SCALE_NS,
        [](void *opaque) { static_cast<std::atomic<int> *>(opaque)->fetch_add(1); }, &fired);
    std::thread poller([&] {
        while (!fired) {
            aio_poll(ctx, true);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The poller is normally asleep by now with no timer to limit its wait. Arming one has to wake
    // it so that it computes a new time-out; otherwise it would sleep on past the deadline.
    timer_mod_ns(&t, zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) + 1000000);
    poller.join();
    EXPECT_EQ(fired, 1);
    timer_deinit(&t);
}

// ---- The glib event source ----

TEST_F(AioTest, EventSourceRunsBottomHalvesAndHandlers)
{
    // A private glib context keeps sources attached to the default one out of these iterations.
    GMainContext *mctx = g_main_context_new();
    GSource *src = aio_get_g_source(ctx);
    g_source_attach(src, mctx);
    // Attaching gave the glib context its own reference, so only the reference returned by
    // aio_get_g_source is dropped here.
    g_source_unref(src);

    std::vector<std::string> log;
    Recorder a{&log, "A"};
    aio_bh_schedule_oneshot(ctx, record_cb, &a);
    EXPECT_TRUE(g_main_context_iteration(mctx, FALSE));
    EXPECT_EQ(log.size(), 1u);

    // A descriptor handler is a poll record of the source: a blocking
    // iteration wakes for it.
    Pipe p;
    FdCounter c{&p};
    aio_set_fd_handler(ctx, p.fds[0], false, counting_read, nullptr, nullptr, &c);
    std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p.put();
    }).join();
    while (c.reads == 0) {
        // An iteration may dispatch something other than the read handler, so the counter ends the
        // loop. If the source did not hand the descriptor to glib, this would hang.
        g_main_context_iteration(mctx, TRUE);
    }
    EXPECT_EQ(c.reads, 1);
    aio_set_fd_handler(ctx, p.fds[0], false, nullptr, nullptr, nullptr, nullptr);

    // Takes the source out of the glib context, which is about to go away. The source is a member
    // of ctx, which itself lives until TearDown drops it.
    g_source_destroy(&ctx->source);
    g_main_context_unref(mctx);
}

// The toolkit loop calls no check for a source whose prepare found it
// ready (here: a bottom half already scheduled), so dispatch itself must
// say that nobody waits: work scheduled while dispatching then costs no
// notifier write, and the next prepare still sees it.
TEST_F(AioTest, EventSourceDispatchOfAReadySourceWritesNoNotifier)
{
    GMainContext *mctx = g_main_context_new();
    GSource *src = aio_get_g_source(ctx);
    g_source_attach(src, mctx);
    g_source_unref(src);

    struct Chain {
        AioContext *ctx;
        BottomHalf *second;
        // Starts true, so a false at the end proves that the first callback ran and took its
        // reading.
        bool notified_while_dispatching;
        int second_ran;
    } chain{ctx, nullptr, true, 0};
    // Created first, so the pass (newest first) has walked past the second
    // when the first schedules it.
    BottomHalf *first = aio_bh_new(
        ctx,
        [](void *opaque) {
            auto *c = static_cast<Chain *>(opaque);
            bh_schedule(c->second);
            c->notified_while_dispatching = c->ctx->notified.load();
        },
        &chain);
    // The newest entry stands before the first in the walk. When the first callback schedules it,
    // the pass has already gone by, which leaves it for the next iteration.
    chain.second = aio_bh_new(
        ctx, [](void *opaque) { static_cast<Chain *>(opaque)->second_ran++; }, &chain);
    bh_schedule(first);
    EXPECT_TRUE(g_main_context_iteration(mctx, FALSE));
    EXPECT_FALSE(chain.notified_while_dispatching);
    EXPECT_FALSE(event_notifier_test_and_clear(&ctx->notifier));
    // Scheduled during the dispatch, it runs in the next iteration without
    // a wake-up.
    EXPECT_EQ(chain.second_ran, 0);
    EXPECT_TRUE(g_main_context_iteration(mctx, FALSE));
    EXPECT_EQ(chain.second_ran, 1);

    bh_delete(first);
    bh_delete(chain.second);
    g_source_destroy(&ctx->source);
    g_main_context_unref(mctx);
}

// Here the glib loop does the sleeping and not aio_poll, so scheduling from another thread must
// signal the notifier that the source has among its descriptors.
TEST_F(AioTest, EventSourceBlockingIterationWakesForCrossThreadBottomHalf)
{
    GMainContext *mctx = g_main_context_new();
    GSource *src = aio_get_g_source(ctx);
    g_source_attach(src, mctx);
    g_source_unref(src);

    std::atomic<int> ran{0};
    BottomHalf *bh = aio_bh_new(
        ctx, [](void *opaque) { static_cast<std::atomic<int> *>(opaque)->fetch_add(1); }, &ran);
    std::thread scheduler([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bh_schedule(bh);
    });
    while (!ran) {
        g_main_context_iteration(mctx, TRUE);
    }
    scheduler.join();
    EXPECT_EQ(ran, 1);
    bh_delete(bh);
    g_source_destroy(&ctx->source);
    g_main_context_unref(mctx);
}

// ---- Waiting for another context ----

TEST(AioWaitTest, BottomHalfOneshotRunsInTheOtherContextsThread)
{
    // The main loop may be initialised once per process, and the flag keeps a repeated run of this
    // test from doing it again.
    static bool main_loop_ready = false;
    if (!main_loop_ready) {
        ASSERT_EQ(zyva_init_main_loop(&error_abort), 0);
        main_loop_ready = true;
    }
    AioThread iothread;
    AioContext *other = iothread.ctx;

    // Lives on this stack and is written by the other thread. That holds up because
    // aio_wait_bh_oneshot returns only after the callback has run.
    struct Data {
        pthread_t ran_on{};
        int runs = 0;
    } data;
    aio_context_acquire(other);
    aio_wait_bh_oneshot(
        other,
        [](void *opaque) {
            auto *d = static_cast<Data *>(opaque);
            d->ran_on = pthread_self();
            d->runs++;
        },
        &data);
    aio_context_release(other);
    EXPECT_EQ(data.runs, 1);
    // Comparing thread ids shows that the callback was not simply called in the waiting thread.
    EXPECT_TRUE(pthread_equal(data.ran_on, iothread.thread.thread));
}

// ---- Polling parameters, request blocks, notifiers ----

// A notifier whose work shows in a flag, as a queue's shows in its ring: the
// poll function finds it without the notifier being signalled.
struct PolledWork {
    EventNotifier notifier;
    std::atomic<bool> pending{false};
    int read_calls = 0;
    int poll_calls = 0;
    int served_by_poll = 0;
    // Whether kicks are asked for: begin turns them off, end on.
    bool kicks = true;
    std::vector<char> trace;

    static PolledWork *of(EventNotifier *e) { return container_of(e, PolledWork, notifier); }
    // The slow path, taken when the notifier was signalled. It clears the event and the work
    // together, so that neither is found a second time.
    static void read(EventNotifier *e)
    {
        PolledWork *w = of(e);
        w->read_calls++;
        event_notifier_test_and_clear(e);
        w->pending.store(false);
    }
    static bool poll(void *opaque)
    {
        PolledWork *w = of(static_cast<EventNotifier *>(opaque));
        w->poll_calls++;
        // The exchange takes the work in one step, so one setting of pending is served once.
        // Returning true is what tells the context that progress was made.
        if (!w->pending.exchange(false)) {
            return false;
        }
        w->served_by_poll++;
        // Records whether the work was found with kicks on (K) or off (w). Together with b and e
        // from begin and end, the trace gives the order of events as a short string.
        w->trace.push_back(w->kicks ? 'K' : 'w');
        return true;
    }
    static void begin(EventNotifier *e)
    {
        of(e)->kicks = false;
        of(e)->trace.push_back('b');
    }
    static void end(EventNotifier *e)
    {
        of(e)->kicks = true;
        of(e)->trace.push_back('e');
    }
};

// Signals the notifier after `ms` unless the test ended first: a blocking
// poll that polling does not serve ends anyway.  Tests that expect the
// wait give a short time, tests that expect none a long one.
class Rescue {
public:
    // Sleeps in steps of 1 ms and looks at stop after each, so a Rescue of 5000 ms is torn down
    // almost at once when it was not needed.
    Rescue(EventNotifier *e, int ms)
        : thread([this, e, ms] {
              for (int i = 0; i < ms && !stop.load(); i++) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              if (!stop.load()) {
                  event_notifier_set(e);
              }
          })
    {
    }
    ~Rescue()
    {
        // The join guarantees that no signal is sent after the destructor. As a local of the test
        // body it is gone before TearDown cleans up the notifier.
        stop.store(true);
        thread.join();
    }

private:
    // Must be declared before the thread: members are initialised in this order, and the thread
    // reads stop as soon as it starts.
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Long enough that a poll which wrongly waits for it is served by the read handler, which the
// read_calls checks then show.
constexpr int NOT_NEEDED_MS = 5000;
constexpr int WAIT_MS = 20;

class AioPollingTest : public AioTest {
public:
    void SetUp() override
    {
        AioTest::SetUp();
        ASSERT_EQ(event_notifier_init(&work.notifier, 0), 0);
        aio_set_event_notifier(ctx, &work.notifier, false, PolledWork::read, PolledWork::poll);
        aio_set_event_notifier_poll(ctx, &work.notifier, PolledWork::begin, PolledWork::end);
        // Registering the handlers may leave work or polling behind. It is run off here, and the
        // trace and the count are then reset so that tests see only their own polls.
        drain();
        work.trace.clear();
        work.poll_calls = 0;
    }
    void TearDown() override
    {
        // The handler has to go before its notifier is closed, and the base class drops the
        // context last.
        aio_set_event_notifier(ctx, &work.notifier, false, nullptr, nullptr);
        drain();
        event_notifier_cleanup(&work.notifier);
        AioTest::TearDown();
    }

    PolledWork work;
};

TEST_F(AioPollingTest, WorkFoundByPollingIsServedWithoutTheNotifier)
{
    // The maximum is 10 s, in nanoseconds, longer than the 5 s of the rescue, so polling is not
    // given up early.
    aio_context_set_poll_params(ctx, 10'000'000'000, 0, 0, &error_abort);
    work.pending.store(true);
    Rescue rescue(&work.notifier, NOT_NEEDED_MS);
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(work.served_by_poll, 1);
    EXPECT_EQ(work.read_calls, 0);
    // Found while kicks were off; the end asks for them again and looks once
    // more.
    EXPECT_EQ(std::string(work.trace.begin(), work.trace.end()), "bwe");
    EXPECT_TRUE(work.kicks);
}

TEST_F(AioPollingTest, WithoutAPollingTimeTheNotifierServes)
{
    // The work is there from the start, but without a polling time nobody looks at the flag. The
    // poll sleeps until the rescue signals after about 20 ms, and then the read handler serves it.
    work.pending.store(true);
    Rescue rescue(&work.notifier, WAIT_MS);
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(work.poll_calls, 0);
    EXPECT_EQ(work.read_calls, 1);
    EXPECT_TRUE(work.trace.empty());
}

TEST_F(AioPollingTest, AHandlerWithoutAPollFunctionTurnsPollingOff)
{
    aio_context_set_poll_params(ctx, 10'000'000'000, 0, 0, &error_abort);
    Pipe p;
    // This handler can only become ready through its descriptor, which busy polling does not
    // watch. One such handler is enough to make the whole context sleep, so the notifier serves
    // the work although a polling time is set.
    aio_set_fd_handler(ctx, p.fds[0], false, [](void *) {}, nullptr, nullptr, nullptr);
    drain();
    // drain may have called the poll function, so the count restarts here and covers the blocking
    // poll alone.
    work.poll_calls = 0;
    work.pending.store(true);
    Rescue rescue(&work.notifier, WAIT_MS);
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(work.poll_calls, 0);
    EXPECT_EQ(work.read_calls, 1);
    aio_set_fd_handler(ctx, p.fds[0], false, nullptr, nullptr, nullptr, nullptr);
    drain();
}

TEST_F(AioPollingTest, WorkThatComesAsKicksReturnIsServedByTheEnd)
{
    aio_context_set_poll_params(ctx, 1, 0, 0, &error_abort);
    // The end's own look finds what came while kicks were off.
    aio_set_event_notifier_poll(ctx, &work.notifier, PolledWork::begin, [](EventNotifier *e) {
        // The order matters: kicks are on again before the work appears, so no earlier polling can
        // have found it. Only a look taken after the end callback serves it, and without one the
        // poll would sleep until the rescue.
        PolledWork::end(e);
        PolledWork::of(e)->pending.store(true);
    });
    Rescue rescue(&work.notifier, NOT_NEEDED_MS);
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(work.served_by_poll, 1);
    EXPECT_EQ(work.read_calls, 0);
    EXPECT_TRUE(work.kicks);
}

TEST_F(AioPollingTest, ThePollingTimeGrowsWhileWorkComesAndShrinksAfterALongWait)
{
    aio_context_set_poll_params(ctx, 10'000'000'000, 3, 0, &error_abort);
    EXPECT_EQ(ctx->poll_ns, 0);
    work.pending.store(true);
    {
        // The inner scopes join the rescue thread before the next step, so a late signal cannot
        // reach the following poll.
        Rescue rescue(&work.notifier, NOT_NEEDED_MS);
        EXPECT_TRUE(aio_poll(ctx, true));
    }
    // The first wait within the maximum starts polling at 4 us.
    EXPECT_EQ(ctx->poll_ns, 4000);
    // A wait longer than the current time grows it by poll-grow; one within
    // it keeps it.
    work.pending.store(false);
    {
        Rescue rescue(&work.notifier, WAIT_MS);
        EXPECT_TRUE(aio_poll(ctx, true));
    }
    // The wait of about 20 ms is longer than 4000 ns but within the maximum of 10 s, so the time
    // is multiplied by the growth factor: 4000 * 3 = 12000.
    EXPECT_EQ(ctx->poll_ns, 12000);
    // A wait beyond the maximum ends polling (poll-shrink 0).
    aio_context_set_poll_params(ctx, 1000, 3, 0, &error_abort);
    drain();
    {
        Rescue rescue(&work.notifier, WAIT_MS);
        aio_poll(ctx, true);
    }
    EXPECT_EQ(ctx->poll_ns, 0);
}

// The first round starts the polling time and the second grows it. Multiplying by INT64_MAX would
// overflow a 64-bit value, so the result has to be limited to the maximum of 10 s.
TEST_F(AioPollingTest, AHugeGrowthFactorStopsAtTheMaximum)
{
    aio_context_set_poll_params(ctx, 10'000'000'000, INT64_MAX, 2, &error_abort);
    for (int round = 0; round < 2; round++) {
        work.pending.store(round == 0);
        Rescue rescue(&work.notifier, round == 0 ? NOT_NEEDED_MS : WAIT_MS);
        aio_poll(ctx, true);
    }
    EXPECT_EQ(ctx->poll_ns, 10'000'000'000);
}

// The common part comes first, so one pointer serves as both BlockAcb and TestAcb. The size in
// test_acb_info covers the payload as well.
struct TestAcb {
    BlockAcb common;
    int payload;
};

const BlockAcbInfo test_acb_info = {nullptr, nullptr, sizeof(TestAcb)};

TEST(AioAcbTest, RequestBlockLivesUntilTheLastReference)
{
    int opaque;
    auto *acb = static_cast<TestAcb *>(aio_get(&test_acb_info, nullptr, nullptr, &opaque));
    EXPECT_EQ(acb->common.aiocb_info, &test_acb_info);
    EXPECT_EQ(acb->common.opaque, &opaque);
    EXPECT_EQ(acb->common.refcnt, 1);
    // The test never sets the payload, so this checks that the memory behind the common part comes
    // zeroed.
    EXPECT_EQ(acb->payload, 0);
    aio_ref(acb);
    EXPECT_EQ(acb->common.refcnt, 2);
    aio_unref(acb);
    EXPECT_EQ(acb->common.refcnt, 1);
    // Freed here; the sanitizer build catches a leak or a double free.
    aio_unref(acb);
}

TEST(EventNotifierTest, SetTestAndClear)
{
    EventNotifier e;
    ASSERT_EQ(event_notifier_init(&e, 0), 0);
    pollfd pfd{event_notifier_get_handle(&e), POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    EXPECT_FALSE(event_notifier_test_and_clear(&e));
    EXPECT_EQ(event_notifier_set(&e), 0);
    // Setting a notifier that is already set succeeds as well, so a signaller need not know
    // whether the last signal was consumed.
    EXPECT_EQ(event_notifier_set(&e), 0);
    EXPECT_EQ(poll(&pfd, 1, 0), 1);
    EXPECT_TRUE(event_notifier_test_and_clear(&e));
    // Two sets, one clear: the notifier is a flag, not a counter.
    EXPECT_FALSE(event_notifier_test_and_clear(&e));
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    int flags = fcntl(event_notifier_get_handle(&e), F_GETFD);
    // Close-on-exec keeps the descriptor from leaking into programs that the process starts.
    EXPECT_TRUE(flags & FD_CLOEXEC);
    event_notifier_cleanup(&e);
    EXPECT_EQ(event_notifier_get_handle(&e), -1);
}

TEST(EventNotifierTest, ActiveNotifierStartsSignalled)
{
    EventNotifier e;
    // The second argument chooses the initial state: with 1 the first test finds a signal that
    // nobody sent.
    ASSERT_EQ(event_notifier_init(&e, 1), 0);
    EXPECT_TRUE(event_notifier_test_and_clear(&e));
    event_notifier_cleanup(&e);
}

} // namespace
