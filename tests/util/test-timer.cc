// Clocks, timer lists, timers and the time-out arithmetic.
#include "util/osdep.h"

#include "util/timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "sysemu/cpu-timers.h"
#include "util/notify.h"

namespace {

// A list of its own for each test, with a counting notify callback.
class TimerListTest : public ::testing::Test {
public:
    void SetUp() override { tl = timerlist_new(ZYVA_CLOCK_REALTIME, count_notify, this); }
    void TearDown() override { timerlist_free(tl); }

    static void count_notify(void *opaque, ClockType type)
    {
        static_cast<TimerListTest *>(opaque)->notifies++;
    }

    TimerList *tl = nullptr;
    int notifies = 0;
};

struct Logged {
    std::vector<std::string> *log;
    std::string name;
    Timer timer;
};

void log_cb(void *opaque)
{
    auto *l = static_cast<Logged *>(opaque);
    l->log->push_back(l->name);
}

int64_t now_ns()
{
    return zyva_clock_get_ns(ZYVA_CLOCK_REALTIME);
}

TEST(TimeoutTest, NanosecondsToPollMilliseconds)
{
    const struct {
        int64_t ns;
        int ms;
    } cases[] = {
        {-5, -1},
        {INT64_MIN, -1},
        {0, 0},
        {1, 1},
        {999999, 1},
        {1000000, 1},
        {1000001, 2},
        {int64_t(1) << 62, INT_MAX},
        {int64_t(INT_MAX) * 1000000, INT_MAX},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zyva_timeout_ns_to_ms(c.ns), c.ms) << c.ns;
    }
}

TEST(TimeoutTest, PollNsWaitsAtLeastTheTimeoutAndReturnsAtOnceWhenReady)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    GPollFD pfd = {.fd = fds[0], .events = G_IO_IN, .revents = 0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zyva_poll_ns(&pfd, 1, 2500000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(2500));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(zyva_poll_ns(&pfd, 1, -1), 1);
    EXPECT_EQ(pfd.revents, G_IO_IN);
    close(fds[0]);
    close(fds[1]);
}

TEST(ClockTest, ClocksFollowTheHostClocks)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t mono = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    int64_t rt = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME);
    EXPECT_GE(rt, mono);
    EXPECT_LT(rt - mono, 100000000);

    int64_t wall = g_get_real_time() * 1000;
    int64_t host = zyva_clock_get_ns(ZYVA_CLOCK_HOST);
    EXPECT_GE(host, wall);
    EXPECT_LT(host - wall, 100000000);

    EXPECT_EQ(zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) / 1000, rt / 1000000000);
}

struct ResetCount {
    Notifier n;
    int calls = 0;
    int64_t seen = 0;
};

TEST(ClockTest, HostClockJumpsNotifyTheResetNotifiers)
{
    ResetCount r;
    r.n.notify = [](Notifier *n, void *data) {
        auto *rc = container_of(n, ResetCount, n);
        rc->calls++;
        rc->seen = *static_cast<int64_t *>(data);
    };
    zyva_clock_register_reset_notifier(ZYVA_CLOCK_HOST, &r.n);
    const struct {
        const char *what;
        int64_t last_offset; // previous reading relative to now
        int calls;
    } cases[] = {
        {"first reading", INT64_MIN, 1},
        {"steady", -1000000, 0},
        {"step back", 1000000000, 1},
        {"forward by 61 s", -61000000000LL, 1},
        {"forward by 59.9 s", -59900000000LL, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zyva_clock_get_ns(ZYVA_CLOCK_HOST);
        r.calls = 0;
        int64_t before = g_get_real_time() * 1000;
        zyva_clock_set_last(ZYVA_CLOCK_HOST,
                            c.last_offset == INT64_MIN ? INT64_MIN : before + c.last_offset);
        int64_t reading = zyva_clock_get_ns(ZYVA_CLOCK_HOST);
        EXPECT_EQ(r.calls, c.calls);
        if (c.calls) {
            EXPECT_EQ(r.seen, reading);
        }
        EXPECT_EQ(zyva_clock_get_last(ZYVA_CLOCK_HOST), reading);
    }
    zyva_clock_unregister_reset_notifier(ZYVA_CLOCK_HOST, &r.n);
}

// ---- Arming and running ----

TEST_F(TimerListTest, NegativeExpiryIsStoredAsZeroAtTheHead)
{
    std::vector<std::string> log;
    Logged a{&log, "A"}, b{&log, "B"};
    timer_init(&a.timer, tl, SCALE_NS, log_cb, &a);
    timer_init(&b.timer, tl, SCALE_NS, log_cb, &b);
    timer_mod_ns(&a.timer, 5);
    timer_mod_ns(&b.timer, -7);
    EXPECT_EQ(timer_expire_time_ns(&b.timer), 0);
    EXPECT_TRUE(timer_pending(&b.timer));
    EXPECT_TRUE(timerlist_run_timers(tl));
    EXPECT_EQ(log, (std::vector<std::string>{"B", "A"}));
    EXPECT_FALSE(timer_pending(&a.timer));
    EXPECT_EQ(timer_expire_time_ns(&a.timer), -1);
}

TEST_F(TimerListTest, TimersRunByExpiryAndTiesInArmingOrder)
{
    std::vector<std::string> log;
    Logged t[4] = {{&log, "late"}, {&log, "tie1"}, {&log, "early"}, {&log, "tie2"}};
    int64_t base = now_ns() - 1000000;
    const int64_t expiry[4] = {base + 300, base + 200, base + 100, base + 200};
    for (int i = 0; i < 4; i++) {
        timer_init(&t[i].timer, tl, SCALE_NS, log_cb, &t[i]);
        timer_mod_ns(&t[i].timer, expiry[i]);
    }
    EXPECT_TRUE(timerlist_run_timers(tl));
    EXPECT_EQ(log, (std::vector<std::string>{"early", "tie1", "tie2", "late"}));
}

TEST_F(TimerListTest, OnlyANewHeadNotifies)
{
    Timer a, b, c;
    timer_init(&a, tl, SCALE_NS, log_cb, nullptr);
    timer_init(&b, tl, SCALE_NS, log_cb, nullptr);
    timer_init(&c, tl, SCALE_NS, log_cb, nullptr);
    int64_t base = now_ns() + 1000000000;
    timer_mod_ns(&a, base);
    EXPECT_EQ(notifies, 1);
    timer_mod_ns(&b, base + 10);
    EXPECT_EQ(notifies, 1);
    timer_mod_ns(&c, base - 10);
    EXPECT_EQ(notifies, 2);
    timer_del(&a);
    timer_del(&b);
    timer_del(&c);
    EXPECT_FALSE(timerlist_has_timers(tl));
}

TEST_F(TimerListTest, AnticipateOnlyMovesTheExpiryEarlier)
{
    Timer t;
    timer_init(&t, tl, SCALE_MS, log_cb, nullptr);
    const struct {
        const char *what;
        int64_t arm_ms; // -1: leave unarmed
        int64_t anticipate_ms;
        int64_t expect_ns;
    } cases[] = {
        {"unarmed", -1, 50, 50000000},
        {"later", 50, 60, 50000000},
        {"equal", 50, 50, 50000000},
        {"earlier", 50, 40, 40000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        timer_del(&t);
        if (c.arm_ms >= 0) {
            timer_mod(&t, c.arm_ms);
        }
        timer_mod_anticipate(&t, c.anticipate_ms);
        EXPECT_EQ(timer_expire_time_ns(&t), c.expect_ns);
    }
    timer_del(&t);
    timer_deinit(&t);
}

TEST_F(TimerListTest, PendingAndExpiredInTheTimersUnits)
{
    Timer ns;
    timer_init(&ns, tl, SCALE_NS, log_cb, nullptr);
    EXPECT_FALSE(timer_pending(&ns));
    // Unarmed (-1) counts as expired for any time from -1 ns on.
    EXPECT_TRUE(timer_expired(&ns, -1));
    EXPECT_FALSE(timer_expired(&ns, -2));
    timer_deinit(&ns);

    Timer t;
    timer_init(&t, tl, SCALE_MS, log_cb, nullptr);
    EXPECT_TRUE(timer_expired(&t, 0));
    timer_mod(&t, 7);
    EXPECT_EQ(timer_expire_time_ns(&t), 7000000);
    EXPECT_FALSE(timer_expired(&t, 6));
    EXPECT_TRUE(timer_expired(&t, 7));
    timer_del(&t);
    timer_del(&t);
    EXPECT_FALSE(timer_pending(&t));
    timer_deinit(&t);
    // Detached: deleting does nothing.
    timer_del(&t);
}

struct Rearmer {
    Timer timer;
    int runs = 0;
};

TEST_F(TimerListTest, CallbackRearmingForThePastRunsAgainInTheSameCall)
{
    Rearmer r;
    timer_init(
        &r.timer, tl, SCALE_NS,
        [](void *opaque) {
            auto *rr = static_cast<Rearmer *>(opaque);
            if (++rr->runs < 3) {
                timer_mod_ns(&rr->timer, 0);
            }
        },
        &r);
    timer_mod_ns(&r.timer, 0);
    EXPECT_TRUE(timerlist_run_timers(tl));
    EXPECT_EQ(r.runs, 3);
    EXPECT_FALSE(timerlist_run_timers(tl));
}

TEST_F(TimerListTest, CallbackMayDeleteAndFreeItsOwnTimer)
{
    static Timer *t;
    t = timer_new_tl(
        tl, SCALE_NS,
        [](void *) {
            timer_del(t);
            timer_free(t);
        },
        nullptr);
    timer_mod_ns(t, 0);
    EXPECT_TRUE(timerlist_run_timers(tl));
    EXPECT_FALSE(timerlist_has_timers(tl));
}

TEST_F(TimerListTest, DeadlineAndExpiry)
{
    Timer t;
    timer_init(&t, tl, SCALE_NS, log_cb, nullptr);
    EXPECT_EQ(timerlist_deadline_ns(tl), -1);
    EXPECT_FALSE(timerlist_expired(tl));
    timer_mod_ns(&t, now_ns() + 5000000);
    int64_t d = timerlist_deadline_ns(tl);
    EXPECT_GT(d, 4000000);
    EXPECT_LE(d, 5000000);
    EXPECT_FALSE(timerlist_expired(tl));
    timer_mod_ns(&t, now_ns() - 1);
    EXPECT_EQ(timerlist_deadline_ns(tl), 0);
    EXPECT_TRUE(timerlist_expired(tl));
    timer_del(&t);
    timer_deinit(&t);
}

TEST(TimerGroupTest, GroupDeadlineIsTheNearestOfItsLists)
{
    TimerListGroup tlg;
    timerlistgroup_init(&tlg, nullptr, nullptr);
    EXPECT_EQ(timerlistgroup_deadline_ns(&tlg), -1);
    Timer rt, host;
    timer_init(&rt, tlg.tl[ZYVA_CLOCK_REALTIME], SCALE_MS, log_cb, nullptr);
    timer_init(&host, tlg.tl[ZYVA_CLOCK_HOST], SCALE_MS, log_cb, nullptr);
    timer_mod(&rt, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + 500);
    timer_mod(&host, zyva_clock_get_ms(ZYVA_CLOCK_HOST) + 20);
    int64_t d = timerlistgroup_deadline_ns(&tlg);
    EXPECT_GT(d, 10000000);
    EXPECT_LE(d, 20000000);
    EXPECT_EQ(zyva_clock_deadline_ns_all(ZYVA_CLOCK_HOST) <= 20000000, true);
    timer_del(&rt);
    timer_del(&host);
    timerlistgroup_deinit(&tlg);
}

// ---- The virtual clock ----

// The virtual clock starts disabled; each test leaves it so.
class VirtualClockTest : public TimerListTest {
public:
    void SetUp() override
    {
        tl = timerlist_new(ZYVA_CLOCK_VIRTUAL, count_notify, this);
        static bool clocks_ready = false;
        if (!clocks_ready) {
            init_clocks(nullptr);
            clocks_ready = true;
        }
    }
    void TearDown() override
    {
        zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, false);
        use_icount = 0;
        TimerListTest::TearDown();
    }
};

TEST_F(VirtualClockTest, DisabledClockHasNoDeadlineAndRunsNothingUntilEnabled)
{
    std::vector<std::string> log;
    Logged a{&log, "A"};
    timer_init(&a.timer, tl, SCALE_NS, log_cb, &a);
    timer_mod_ns(&a.timer, 0);
    EXPECT_EQ(timerlist_deadline_ns(tl), -1);
    EXPECT_FALSE(timerlist_run_timers(tl));
    EXPECT_TRUE(log.empty());
    notifies = 0;
    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
    EXPECT_EQ(notifies, 1);
    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
    EXPECT_EQ(notifies, 1);
    EXPECT_EQ(timerlist_deadline_ns(tl), 0);
    EXPECT_TRUE(timerlist_run_timers(tl));
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(VirtualClockTest, DisablingWaitsForCallbacksRunningInOtherThreads)
{
    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
    struct State {
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        Timer timer;
    } s;
    timer_init(
        &s.timer, tl, SCALE_NS,
        [](void *opaque) {
            auto *st = static_cast<State *>(opaque);
            st->started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            st->finished = true;
        },
        &s);
    timer_mod_ns(&s.timer, 0);
    std::thread runner([&] { timerlist_run_timers(tl); });
    while (!s.started) {
        std::this_thread::yield();
    }
    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, false);
    EXPECT_TRUE(s.finished);
    runner.join();
}

TEST_F(VirtualClockTest, NotifyingTheExpiredListsLeavesTheOthersAlone)
{
    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
    int later_notifies = 0;
    TimerList *later = timerlist_new(
        ZYVA_CLOCK_VIRTUAL, [](void *opaque, ClockType) { ++*static_cast<int *>(opaque); },
        &later_notifies);
    TimerList *empty = timerlist_new(
        ZYVA_CLOCK_VIRTUAL, [](void *opaque, ClockType) { ++*static_cast<int *>(opaque); },
        &later_notifies);
    std::vector<std::string> log;
    Logged due{&log, "due"};
    Logged not_yet{&log, "not yet"};
    timer_init(&due.timer, tl, SCALE_NS, log_cb, &due);
    timer_init(&not_yet.timer, later, SCALE_NS, log_cb, &not_yet);
    const int64_t now = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    timer_mod_ns(&due.timer, now);
    timer_mod_ns(&not_yet.timer, now + 1000000000);
    notifies = 0;
    later_notifies = 0;
    zyva_clock_notify_expired(ZYVA_CLOCK_VIRTUAL);
    EXPECT_EQ(notifies, 1);
    EXPECT_EQ(later_notifies, 0);
    EXPECT_TRUE(log.empty());
    timer_del(&due.timer);
    timer_del(&not_yet.timer);
    timerlist_free(empty);
    timerlist_free(later);
}

using VirtualClockDeathTest = VirtualClockTest;

// Disabling waits for a running callback without holding what the callback
// needs to make, free or notify timer lists.  A deadlock would hang, so the
// case runs in a child process that an alarm ends.
TEST_F(VirtualClockDeathTest, CallbackMayMakeFreeAndNotifyListsWhileTheClockIsDisabled)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(5);
            zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
            struct State {
                std::atomic<bool> started{false};
                std::atomic<bool> disabling{false};
                std::atomic<bool> finished{false};
                Timer timer;
            } s;
            timer_init(
                &s.timer, tl, SCALE_NS,
                [](void *opaque) {
                    auto *st = static_cast<State *>(opaque);
                    st->started = true;
                    while (!st->disabling) {
                        std::this_thread::yield();
                    }
                    // Long enough for the disabling thread to be waiting.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    TimerList *made = timerlist_new(ZYVA_CLOCK_VIRTUAL, nullptr, nullptr);
                    timerlist_free(made);
                    zyva_clock_notify(ZYVA_CLOCK_VIRTUAL);
                    st->finished = true;
                },
                &s);
            timer_mod_ns(&s.timer, 0);
            std::thread runner([&] { timerlist_run_timers(tl); });
            while (!s.started) {
                std::this_thread::yield();
            }
            s.disabling = true;
            zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, false);
            bool finished = s.finished;
            runner.join();
            exit(finished ? 0 : 3);
        },
        testing::ExitedWithCode(0), ::testing::IsEmpty());
}

TEST_F(VirtualClockTest, UnderInstructionCountingTheVirtualClockLimitsNoWaitAndIsNotRun)
{
    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
    std::vector<std::string> log;
    Logged a{&log, "A"};
    timer_init(&a.timer, main_loop_tlg.tl[ZYVA_CLOCK_VIRTUAL], SCALE_NS, log_cb, &a);
    timer_mod_ns(&a.timer, 0);
    use_icount = 1;
    EXPECT_FALSE(zyva_clock_use_for_deadline(ZYVA_CLOCK_VIRTUAL));
    EXPECT_TRUE(zyva_clock_use_for_deadline(ZYVA_CLOCK_REALTIME));
    EXPECT_EQ(timerlistgroup_deadline_ns(&main_loop_tlg), -1);
    EXPECT_FALSE(zyva_clock_run_all_timers());
    EXPECT_TRUE(log.empty());
    use_icount = 0;
    EXPECT_EQ(timerlistgroup_deadline_ns(&main_loop_tlg), 0);
    EXPECT_TRUE(zyva_clock_run_all_timers());
    EXPECT_EQ(log.size(), 1u);
}

} // namespace
