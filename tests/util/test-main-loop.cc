// The main loop: its wait, wake-ups from other threads, the big lock around
// the wait, polling callbacks, wait descriptors and the I/O-handler context.
#include "util/osdep.h"

#include "util/main-loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "trace-capture.h"
#include "block/aio.h"
#include "block/thread-pool.h"
#include "util/error.h"
#include "util/event-notifier.h"
#include "util/thread.h"
#include "util/timer.h"

namespace {

struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void put() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    void take()
    {
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
    }
    int fds[2] = {-1, -1};
};

// Every test runs as the main thread of a main loop, holding the big lock.
class MainLoopTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // Once per process, also when the tests are repeated.
        static int ret = zyva_init_main_loop(&error_abort);
        ASSERT_EQ(ret, 0);
    }
    void SetUp() override { zyva_mutex_lock_iothread(); }
    void TearDown() override
    {
        // Leave nothing pending for the next test.
        main_loop_wait(true);
        zyva_mutex_unlock_iothread();
    }

    // Runs passes until pred holds; each pass may block.
    template <typename Pred> void wait_until(Pred pred)
    {
        for (int i = 0; i < 1000 && !pred(); i++) {
            main_loop_wait(false);
        }
        ASSERT_TRUE(pred());
    }
};

TEST(MainLoopBeforeInitTest, NotifyBeforeInitDoesNothing)
{
    // A fresh process, where the main loop does not exist yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (zyva_get_aio_context() != nullptr) {
                exit(2);
            }
            zyva_notify_event();
            exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::IsEmpty());
}

TEST_F(MainLoopTest, NonblockingPassNeverSleeps)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; i++) {
        main_loop_wait(true);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(MainLoopTest, BlockingPassSleepsUntilTheNearestMainLoopTimer)
{
    int fired = 0;
    Timer *t = timer_new_ns(
        ZYVA_CLOCK_REALTIME, [](void *opaque) { (*static_cast<int *>(opaque))++; }, &fired);
    int64_t start = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME);
    timer_mod_ns(t, start + 3000000);
    wait_until([&] { return fired == 1; });
    EXPECT_GE(zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) - start, 3000000);
    timer_free(t);
}

TEST_F(MainLoopTest, OtherThreadsTakeTheBigLockWhileTheLoopWaitsAndWakeIt)
{
    std::atomic<int> ran{0};
    std::atomic<bool> locked_by_other{false};
    BottomHalf *bh = main_bh_new(
        [](void *opaque) {
            // Dispatch runs with the big lock held again.
            EXPECT_TRUE(zyva_mutex_iothread_locked());
            static_cast<std::atomic<int> *>(opaque)->fetch_add(1);
        },
        &ran);
    std::thread other([&] {
        zyva_mutex_lock_iothread();
        locked_by_other = true;
        zyva_mutex_unlock_iothread();
        bh_schedule(bh);
    });
    wait_until([&] { return ran.load() == 1; });
    other.join();
    EXPECT_TRUE(locked_by_other);
    bh_delete(bh);
}

TEST_F(MainLoopTest, NotifyEventFromAnotherThreadEndsABlockingPass)
{
    // Nothing else is due, so only the wake-up ends the pass; a timer far
    // beyond it bounds the pass should the wake-up be lost.
    bool timed_out = false;
    Timer *guard = timer_new_ms(
        ZYVA_CLOCK_REALTIME, [](void *opaque) { *static_cast<bool *>(opaque) = true; }, &timed_out);
    timer_mod(guard, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + 5000);
    // Arming it woke the loop; that wake-up is spent here.
    main_loop_wait(true);
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
        // Late enough that the pass is most likely asleep when woken.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (!stop) {
            sent++;
            zyva_notify_event();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    main_loop_wait(false);
    int sent_at_return = sent.load();
    stop = true;
    other.join();
    EXPECT_GT(sent_at_return, 0);
    EXPECT_FALSE(timed_out);
    timer_del(guard);
    timer_free(guard);
}

struct PollState {
    int calls = 0;
    int result = 1;
};

int polling_cb(void *opaque)
{
    auto *p = static_cast<PollState *>(opaque);
    p->calls++;
    return p->result;
}

TEST_F(MainLoopTest, PollingCallbackResultEndsThePassWithoutDispatchButTimersRun)
{
    PollState ps;
    int bh_runs = 0;
    int timer_runs = 0;
    BottomHalf *bh = main_bh_new([](void *opaque) { (*static_cast<int *>(opaque))++; }, &bh_runs);
    Timer *t = timer_new_ns(
        ZYVA_CLOCK_REALTIME, [](void *opaque) { (*static_cast<int *>(opaque))++; }, &timer_runs);
    ASSERT_EQ(zyva_add_polling_cb(polling_cb, &ps), 0);
    bh_schedule(bh);
    timer_mod_ns(t, 0);
    main_loop_wait(false);
    EXPECT_EQ(ps.calls, 1);
    EXPECT_EQ(bh_runs, 0);
    EXPECT_EQ(timer_runs, 1);

    ps.result = 0;
    main_loop_wait(false);
    EXPECT_EQ(ps.calls, 2);
    EXPECT_EQ(bh_runs, 1);
    zyva_del_polling_cb(polling_cb, &ps);
    main_loop_wait(true);
    EXPECT_EQ(ps.calls, 2);
    bh_delete(bh);
    timer_free(t);
}

// A polling callback that logs its name; the first may change the list.
struct PollLog {
    std::vector<char> *order;
    char name;
    std::function<void()> action; // run once, on the first call
};

int poll_log_cb(void *opaque)
{
    auto *p = static_cast<PollLog *>(opaque);
    p->order->push_back(p->name);
    if (p->action) {
        std::function<void()> action = std::move(p->action);
        p->action = nullptr;
        action();
    }
    return 0;
}

TEST_F(MainLoopTest, PollingCallbackMayRemoveItselfAndOthersDuringThePass)
{
    std::vector<char> order;
    PollLog a{&order, 'A', {}}, b{&order, 'B', {}}, c{&order, 'C', {}}, d{&order, 'D', {}},
        f{&order, 'F', {}};
    // A leaves and registers F in its place (whose record may take the
    // freed one's memory), and removes C before C's turn.
    a.action = [&] {
        zyva_del_polling_cb(poll_log_cb, &a);
        zyva_add_polling_cb(poll_log_cb, &f);
        zyva_del_polling_cb(poll_log_cb, &c);
    };
    for (PollLog *p : {&a, &b, &c, &d}) {
        ASSERT_EQ(zyva_add_polling_cb(poll_log_cb, p), 0);
    }
    main_loop_wait(true);
    // An entry added by a callback joins the tail and runs in the same pass.
    EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'D', 'F'}));
    order.clear();
    main_loop_wait(true);
    EXPECT_EQ(order, (std::vector<char>{'B', 'D', 'F'}));
    for (PollLog *p : {&b, &d, &f}) {
        zyva_del_polling_cb(poll_log_cb, p);
    }
    order.clear();
    main_loop_wait(true);
    EXPECT_TRUE(order.empty());
}

struct WaitLog {
    std::vector<int> *order;
    int id;
    Pipe *pipe;
};

void wait_object_cb(void *opaque)
{
    auto *w = static_cast<WaitLog *>(opaque);
    w->order->push_back(w->id);
    w->pipe->take();
}

TEST_F(MainLoopTest, WaitDescriptorsRunInSlotOrderAndRemovalKeepsTheOrder)
{
    std::vector<int> order;
    Pipe p[3];
    WaitLog w[3] = {{&order, 0, &p[0]}, {&order, 1, &p[1]}, {&order, 2, &p[2]}};
    for (auto &wl : w) {
        ASSERT_EQ(zyva_add_wait_object(wl.pipe->fds[0], wait_object_cb, &wl), 0);
    }
    zyva_del_wait_object(p[1].fds[0], nullptr, nullptr);
    for (auto &pp : p) {
        pp.put();
    }
    main_loop_wait(false);
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
    p[1].take();
    zyva_del_wait_object(p[0].fds[0], nullptr, nullptr);
    zyva_del_wait_object(p[2].fds[0], nullptr, nullptr);
}

TEST_F(MainLoopTest, WaitDescriptorCallbackMayRemoveSlotsDuringThePass)
{
    std::vector<int> order;
    Pipe p[4];
    WaitLog w[4] = {{&order, 0, &p[0]}, {&order, 1, &p[1]}, {&order, 2, &p[2]}, {&order, 3, &p[3]}};
    struct Remover {
        WaitLog *log;
        Pipe *pipes;
    } remover{&w[0], p};
    // Slot 0 removes itself and slot 2; every slot is ready.
    ASSERT_EQ(zyva_add_wait_object(
                  p[0].fds[0],
                  [](void *opaque) {
                      auto *r = static_cast<Remover *>(opaque);
                      wait_object_cb(r->log);
                      zyva_del_wait_object(r->pipes[0].fds[0], nullptr, nullptr);
                      zyva_del_wait_object(r->pipes[2].fds[0], nullptr, nullptr);
                  },
                  &remover),
              0);
    for (int i = 1; i < 4; i++) {
        ASSERT_EQ(zyva_add_wait_object(p[i].fds[0], wait_object_cb, &w[i]), 0);
    }
    for (auto &pp : p) {
        pp.put();
    }
    main_loop_wait(false);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));

    // The removed slots are gone; the others still work, in order.
    order.clear();
    p[2].take();
    for (int i : {0, 1, 3}) {
        p[i].put();
    }
    main_loop_wait(false);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    p[0].take();
    zyva_del_wait_object(p[1].fds[0], nullptr, nullptr);
    zyva_del_wait_object(p[3].fds[0], nullptr, nullptr);
}

TEST_F(MainLoopTest, EveryWaitDescriptorIsPolledBeyondSixtyFour)
{
    std::vector<int> order;
    constexpr int n = 70;
    std::vector<Pipe> pipes(n);
    std::vector<WaitLog> w;
    w.reserve(n);
    for (int i = 0; i < n; i++) {
        w.push_back({&order, i, &pipes[i]});
        ASSERT_EQ(zyva_add_wait_object(pipes[i].fds[0], wait_object_cb, &w[i]), 0);
    }
    pipes[n - 1].put();
    main_loop_wait(false);
    EXPECT_EQ(order, (std::vector<int>{n - 1}));
    for (int i = 0; i < n; i++) {
        zyva_del_wait_object(pipes[i].fds[0], nullptr, nullptr);
    }
}

TEST_F(MainLoopTest, IoHandlerDescriptorsAndNotifiersAreDispatchedByTheLoop)
{
    Pipe p;
    static int reads;
    reads = 0;
    zyva_set_fd_handler(
        p.fds[0],
        [](void *opaque) {
            static_cast<Pipe *>(opaque)->take();
            reads++;
        },
        nullptr, &p);
    std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p.put();
    }).join();
    wait_until([&] { return reads == 1; });
    zyva_set_fd_handler(p.fds[0], nullptr, nullptr, nullptr);

    static EventNotifier e;
    static int notified;
    notified = 0;
    ASSERT_EQ(event_notifier_init(&e, 0), 0);
    event_notifier_set_handler(&e, [](EventNotifier *en) {
        event_notifier_test_and_clear(en);
        notified++;
    });
    event_notifier_set(&e);
    wait_until([&] { return notified == 1; });
    event_notifier_set_handler(&e, nullptr);
    event_notifier_cleanup(&e);
    EXPECT_NE(iohandler_get_aio_context(), zyva_get_aio_context());
}

// Pool requests of the main context while the loop waits.  The spin's time
// and bound are set long, so a completion comes within it on any host,
// and put back afterwards.
class MainLoopPoolTest : public MainLoopTest {
public:
    static constexpr int64_t SPIN_NS = 10'000'000'000;

    void SetUp() override
    {
        MainLoopTest::SetUp();
        ctx = zyva_get_aio_context();
        pool = aio_get_thread_pool(ctx);
        saved_max_ns = ctx->pool_poll_max_ns.load();
        saved_poll_ns = ctx->poll_ns;
        ctx->pool_poll_max_ns.store(SPIN_NS);
        // A worker first, so that no request below waits for one to start.
        Request warm;
        submit(warm);
        wait_until([&] { return warm.completions == 1; });
        ctx->poll_ns = SPIN_NS;
    }
    void TearDown() override
    {
        ctx->pool_poll_max_ns.store(saved_max_ns);
        ctx->poll_ns = saved_poll_ns;
        MainLoopTest::TearDown();
    }

    struct Request {
        ZyvaEvent *gate = nullptr;
        std::atomic<bool> started{false};
        int completions = 0;
        bool locked_in_callback = false;
    };
    void submit(Request &r)
    {
        thread_pool_submit_aio(
            pool,
            [](void *opaque) {
                auto *r = static_cast<Request *>(opaque);
                r->started.store(true);
                if (r->gate) {
                    zyva_event_wait(r->gate);
                }
                return 0;
            },
            &r,
            [](void *opaque, int) {
                auto *r = static_cast<Request *>(opaque);
                r->completions++;
                r->locked_in_callback = zyva_mutex_iothread_locked();
            },
            &r);
    }

    AioContext *ctx = nullptr;
    ZyvaThreadPool *pool = nullptr;
    int64_t saved_max_ns = 0;
    int64_t saved_poll_ns = 0;
};

TEST_F(MainLoopPoolTest, ACompletionThatComesWhileTheLoopSpinsIsDispatchedOnce)
{
    TraceCapture trace({"aio_poll_pool_spin"});
    ZyvaEvent gate;
    zyva_event_init(&gate, false);
    Request r;
    r.gate = &gate;
    submit(r);
    // Let go once the work runs and a pass has given up the big lock: that
    // pass saw the request in flight and nothing else due, so it spins.
    std::thread release([&] {
        for (int i = 0; i < 10000 && !r.started.load(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        zyva_mutex_lock_iothread();
        zyva_mutex_unlock_iothread();
        zyva_event_set(&gate);
    });
    wait_until([&] { return r.completions == 1; });
    release.join();
    std::vector<std::string> spins = trace_lines(trace.stop(), "aio_poll_pool_spin");
    ASSERT_FALSE(spins.empty());
    EXPECT_NE(spins.back().find(" came 1"), std::string::npos) << spins.back();
    EXPECT_TRUE(r.locked_in_callback);
    EXPECT_EQ(ctx->pool_requests.load(), 0);
    zyva_event_destroy(&gate);

    // With nothing in flight the next pass sleeps until woken.
    TraceCapture idle({"aio_poll_pool_spin"});
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        zyva_notify_event();
    });
    main_loop_wait(false);
    waker.join();
    EXPECT_TRUE(trace_lines(idle.stop(), "aio_poll_pool_spin").empty());
    EXPECT_EQ(r.completions, 1);
}

TEST_F(MainLoopPoolTest, TheSpinEndsByTheNearestMainLoopTimer)
{
    constexpr int64_t TIMER_NS = 20'000'000;
    ZyvaEvent gate;
    zyva_event_init(&gate, false);
    Request r;
    r.gate = &gate;
    submit(r);
    int fired = 0;
    Timer *t = timer_new_ns(
        ZYVA_CLOCK_REALTIME, [](void *opaque) { (*static_cast<int *>(opaque))++; }, &fired);
    // A pass that starts after the timer is due does not spin; a host slow
    // enough for that gets more tries.
    std::vector<std::string> spins;
    for (int attempt = 0; attempt < 20 && spins.empty(); attempt++) {
        TraceCapture trace({"aio_poll_pool_spin"});
        fired = 0;
        timer_mod_ns(t, zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) + TIMER_NS);
        wait_until([&] { return fired == 1; });
        spins = trace_lines(trace.stop(), "aio_poll_pool_spin");
    }
    // Each spin was cut to the time left before the timer.
    EXPECT_FALSE(spins.empty());
    for (const std::string &line : spins) {
        size_t at = line.find("spin_ns ");
        EXPECT_NE(at, std::string::npos) << line;
        if (at != std::string::npos) {
            EXPECT_LE(std::stoll(line.substr(at + 8)), TIMER_NS) << line;
        }
    }
    EXPECT_EQ(r.completions, 0);
    zyva_event_set(&gate);
    wait_until([&] { return r.completions == 1; });
    timer_free(t);
    zyva_event_destroy(&gate);
}

} // namespace
