// Instruction counting and the guest clocks: the "icount" options, the
// per-run budget, the frozen clock of a stopped machine, the warp over idle
// time, throttling and the drift lines.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "block/aio.h"
#include "hw/core/cpu.h"
#include "migration/vmstate.h"
#include "sysemu/cpu-timers.h"
#include "machine-run-state.h"
#include "sysemu/replay.h"
#include "sysemu/runstate.h"
#include "take-error.h"
#include "temp-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "util/thread.h"
#include "util/timer.h"

namespace {

class IcountTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int ret = [] {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            module_call_init(MODULE_INIT_ZOM);
            int r = zyva_init_main_loop(&error_abort);
            cpu_ticks_init();
            return r;
        }();
        ASSERT_EQ(ret, 0);
    }
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        // As the machine's start does.
        zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
        // What an earlier "shift=auto" armed must not shorten the budget.
        for (Timer *t : {guest_clock_state.icount_rt_timer, guest_clock_state.icount_vm_timer}) {
            if (t) {
                timer_del(t);
            }
        }
    }
    void TearDown() override
    {
        test_machine_change(false, RUN_STATE_PAUSED);
        zyva_mutex_unlock_iothread();
    }

    // Applies "key=value,..." and returns the error text, "" on success.
    static std::string configure(const char *params)
    {
        ZyvaOpts *opts = zyva_opts_create(&zyva_icount_opts, nullptr, false, &error_abort);
        g_auto(GStrv) items = g_strsplit(params, ",", -1);
        for (int i = 0; items[i] && *items[i]; i++) {
            g_auto(GStrv) kv = g_strsplit(items[i], "=", 2);
            EXPECT_TRUE(zyva_opt_set(opts, kv[0], kv[1] ? kv[1] : "", &error_abort));
        }
        Error *err = nullptr;
        configure_icount(opts, &err);
        zyva_opts_del(opts);
        return take_error(err);
    }
};

TEST_F(IcountTest, ShiftParsing)
{
    struct Case {
        const char *params;
        const char *error;
        int use_icount;
        int shift;
    };
    const Case cases[] = {
        {"shift=0", "", 1, 0},
        {"shift=7", "", 1, 7},
        {"shift=62", "", 1, 62},
        {"shift=0x10", "", 1, 16},
        {"shift=010", "", 1, 8},
        {"shift=63", "icount: Invalid shift value"},
        {"shift=-1", "icount: Invalid shift value"},
        {"shift=", "icount: Invalid shift value"},
        {"shift=3x", "icount: Invalid shift value"},
        // Beyond the 32-bit range.
        {"shift=4294967299", "icount: Invalid shift value"},
        {"shift=2147483648", "icount: Invalid shift value"},
        {"align=on", "Please specify shift option when using align"},
        {"shift=3,align=on,sleep=off", "align=on and sleep=off are incompatible"},
        {"shift=auto,align=on", "shift=auto and align=on are incompatible"},
        {"shift=auto,sleep=off", "shift=auto and sleep=off are incompatible"},
        {"shift=auto", "", 2, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        use_icount.store(0);
        icount_shift.store(-1);
        EXPECT_EQ(configure(c.params), c.error);
        if (!*c.error) {
            EXPECT_EQ(use_icount.load(), c.use_icount);
            EXPECT_EQ(icount_shift.load(), c.shift);
        } else {
            EXPECT_EQ(use_icount.load(), 0);
        }
    }
}

TEST_F(IcountTest, SleepAndAlignOptions)
{
    EXPECT_EQ(configure("shift=2,sleep=off"), "");
    EXPECT_FALSE(icount_sleep);
    EXPECT_FALSE(icount_align);
    EXPECT_EQ(configure("shift=2,align=on"), "");
    EXPECT_TRUE(icount_sleep);
    EXPECT_TRUE(icount_align);
    EXPECT_NE(guest_clock_state.icount_warp_timer, nullptr);
}

TEST_F(IcountTest, TheBudgetEndsAtTheNextVirtualTimerAndIsAccounted)
{
    ASSERT_EQ(configure("shift=3"), "");
    auto cpu = std::make_unique<CPUState>();

    // No timer armed: 0x7fffffff ns worth of instructions, rounded up.
    prepare_icount_for_run(cpu.get());
    EXPECT_EQ(cpu->icount_budget, 268435456);
    EXPECT_EQ(cpu->icount_decr.u16.low, 0xffff);
    EXPECT_EQ(cpu->icount_extra, 268435456 - 0xffff);

    // The vCPU ran 100 instructions of its first 16-bit slice.
    int64_t before_raw = icount_get_raw();
    int64_t before_ns = icount_get();
    cpu->icount_decr.u16.low = 0xffff - 100;
    process_icount_data(cpu.get());
    EXPECT_EQ(icount_get_raw() - before_raw, 100);
    EXPECT_EQ(icount_get() - before_ns, 800);
    EXPECT_EQ(cpu->icount_decr.u16.low, 0);
    EXPECT_EQ(cpu->icount_extra, 0);
    EXPECT_EQ(cpu->icount_budget, 0);

    // A timer 20 ns ahead: three instructions of 8 ns cover it.
    Timer *t = timer_new_ns(ZYVA_CLOCK_VIRTUAL, [](void *) {}, nullptr);
    timer_mod_ns(t, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + 20);
    prepare_icount_for_run(cpu.get());
    EXPECT_EQ(cpu->icount_budget, 3);
    EXPECT_EQ(cpu->icount_decr.u16.low, 3);
    EXPECT_EQ(cpu->icount_extra, 0);
    process_icount_data(cpu.get());
    timer_del(t);
    timer_free(t);
}

TEST_F(IcountTest, ReadingTheCounterFromGeneratedCodeNeedsIo)
{
    ASSERT_EQ(configure("shift=0"), "");
    auto cpu = std::make_unique<CPUState>();
    cpu->running.store(true);
    current_cpu = cpu.get();
    // Allowed to do I/O: the instructions run so far are accounted first.
    cpu->icount_budget = 10;
    cpu->icount_decr.u16.low = 4;
    int64_t before = guest_clock_state.zyva_icount.load();
    EXPECT_EQ(icount_get_raw(), before + 6);
    cpu->can_do_io = 0;
    EXPECT_EXIT(icount_get_raw(), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr("Bad icount read"));
    current_cpu = nullptr;
}

TEST_F(IcountTest, AStoppedMachineHasAFrozenClock)
{
    cpu_disable_ticks();
    int64_t a = cpu_get_clock();
    g_usleep(2000);
    EXPECT_EQ(cpu_get_clock(), a);
    cpu_enable_ticks();
    g_usleep(2000);
    int64_t b = cpu_get_clock();
    EXPECT_GE(b - a, 2000000);
    cpu_disable_ticks();
    // Frozen at the time of the stop, which is at least b.
    EXPECT_GE(cpu_get_clock(), b);
    EXPECT_EQ(cpu_get_clock(), cpu_get_clock());
}

// Timers of other threads (an I/O thread's event loop) read the clock
// while the machine starts and stops: each reading is a whole one, and the
// clock never runs back.
TEST_F(IcountTest, ReadersOnOtherThreadsSeeTheClockStartAndStop)
{
    std::atomic<bool> done{false};
    bool monotonic = true;
    std::thread reader([&] {
        int64_t last = cpu_get_clock();
        while (!done.load()) {
            int64_t now = cpu_get_clock();
            monotonic &= now >= last;
            last = now;
        }
    });
    for (int i = 0; i < 2000; i++) {
        cpu_enable_ticks();
        cpu_disable_ticks();
    }
    done.store(true);
    reader.join();
    EXPECT_TRUE(monotonic);
}

TEST_F(IcountTest, WithoutSleepIdleTimeJumpsToTheNextDeadline)
{
    ASSERT_EQ(configure("shift=0,sleep=off"), "");
    test_machine_change(true, RUN_STATE_RUNNING);
    int64_t start = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    int fired = 0;
    Timer *t = timer_new_ns(
        ZYVA_CLOCK_VIRTUAL, [](void *opaque) { (*static_cast<int *>(opaque))++; }, &fired);
    // Arming the timer starts the warp: no vCPU runs, so the clock jumps.
    timer_mod_ns(t, start + 1000000);
    EXPECT_EQ(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL), start + 1000000);
    // Under instruction counting the vCPU thread runs the virtual timers.
    EXPECT_TRUE(zyva_clock_expired(ZYVA_CLOCK_VIRTUAL));
    zyva_clock_run_timers(ZYVA_CLOCK_VIRTUAL);
    EXPECT_EQ(fired, 1);
    timer_del(t);
    timer_free(t);
}

TEST_F(IcountTest, WithoutSleepOrTimersTheWarningIsPrintedOnce)
{
    ASSERT_EQ(configure("shift=0,sleep=off"), "");
    test_machine_change(true, RUN_STATE_RUNNING);
    ::testing::internal::CaptureStderr();
    start_warp_timer();
    start_warp_timer();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("icount sleep disabled and no active timers"));
    EXPECT_EQ(err.find("icount sleep disabled"), err.rfind("icount sleep disabled"));
}

// Guest time may be anywhere relative to the host clock (a replayed log
// gives any reading): the adjustment steers by the sign of the distance
// however far, where doubling it in 64 bits wrapped and turned it around.
TEST_F(IcountTest, TheShiftFollowsAGuestClockFarAheadOrFarBehind)
{
    struct Case {
        const char *name;
        int64_t bias;
        int start_shift;
        int want_shift;
    };
    const Case cases[] = {
        {"far ahead", INT64_MAX / 2 + (int64_t(1) << 60), 3, 2},
        {"far behind", INT64_MIN + 1000, 3, 4},
    };
    ASSERT_EQ(configure("shift=auto"), "");
    Timer *rt = guest_clock_state.icount_rt_timer;
    ASSERT_NE(rt, nullptr);
    test_machine_change(true, RUN_STATE_RUNNING);
    const int64_t saved_bias = guest_clock_state.zyva_icount_bias;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        icount_shift.store(c.start_shift);
        guest_clock_state.zyva_icount_bias = c.bias;
        timer_mod(rt, 0);
        EXPECT_TRUE(zyva_clock_run_timers(ZYVA_CLOCK_VIRTUAL_RT));
        EXPECT_EQ(icount_shift.load(), c.want_shift);
    }
    guest_clock_state.zyva_icount_bias = saved_bias;
}

TEST_F(IcountTest, ThrottleIsClampedToOneToNinetyNinePercent)
{
    EXPECT_FALSE(cpu_throttle_active());
    cpu_throttle_set(0);
    EXPECT_EQ(cpu_throttle_get_percentage(), 1);
    cpu_throttle_set(150);
    EXPECT_EQ(cpu_throttle_get_percentage(), 99);
    EXPECT_TRUE(cpu_throttle_active());
    cpu_throttle_stop();
    EXPECT_FALSE(cpu_throttle_active());
}

TEST_F(IcountTest, TheTimerSectionIsRegistered)
{
    EXPECT_EQ(vmstate_registration_count(&vmstate_timers, &guest_clock_state), 1);
    EXPECT_STREQ(vmstate_timers.name, "timer");
    EXPECT_EQ(vmstate_timers.version_id, 2);
    EXPECT_EQ(vmstate_timers.minimum_version_id, 1);
    EXPECT_EQ(vmstate_registration_instance_id(&vmstate_timers, &guest_clock_state), 0);
}

int collect(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *s = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    *static_cast<std::string *>(opaque) += s;
    return int(strlen(s));
}

TEST_F(IcountTest, DriftLines)
{
    std::string out;
    use_icount.store(0);
    dump_drift_info(&out, collect);
    EXPECT_EQ(out, "");
    ASSERT_EQ(configure("shift=0"), "");
    dump_drift_info(&out, collect);
    EXPECT_THAT(out, ::testing::MatchesRegex("Host - Guest clock  -?[0-9]+ ms\n"
                                             "Max guest delay     NA\n"
                                             "Max guest advance   NA\n"));
}

// A virtual clock's event loop other than the main loop's, with a timer of
// its own (not armed), whose wake-ups are counted.
struct OtherLoop {
    static void count(void *opaque, ClockType) { static_cast<OtherLoop *>(opaque)->wakeups++; }
    OtherLoop() : list(timerlist_new(ZYVA_CLOCK_VIRTUAL, count, this))
    {
        timer_init(&timer, list, SCALE_NS, [](void *) {}, nullptr);
    }
    ~OtherLoop()
    {
        timer_del(&timer);
        timerlist_free(list);
    }
    int wakeups = 0;
    TimerList *list;
    Timer timer{};
};

// A main-loop timer of the virtual clock that counts its runs.
struct CountingTimer {
    CountingTimer()
        : timer(timer_new_ns(
              ZYVA_CLOCK_VIRTUAL, [](void *opaque) { ++*static_cast<int *>(opaque); }, &runs))
    {
    }
    ~CountingTimer()
    {
        timer_del(timer);
        timer_free(timer);
    }
    CountingTimer(const CountingTimer &) = delete;
    CountingTimer &operator=(const CountingTimer &) = delete;
    int runs = 0;
    Timer *timer;
};

// The vCPU thread's view for handle_icount_deadline: this thread runs cpu.
struct VcpuThreadHere {
    VcpuThreadHere()
    {
        zyva_thread_get_self(&self);
        cpu->thread = &self;
        current_cpu = cpu.get();
    }
    ~VcpuThreadHere() { current_cpu = nullptr; }
    ZyvaThread self;
    std::unique_ptr<CPUState> cpu = std::make_unique<CPUState>();
};

TEST_F(IcountTest, ADueTimerWakesOnlyTheLoopsThatHaveATimerDue)
{
    ASSERT_EQ(configure("shift=3"), "");
    VcpuThreadHere vcpu;
    OtherLoop other;
    const int64_t now = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    timer_mod_ns(&other.timer, now + 1000000);
    CountingTimer mine;

    // Only the main loop's timer is due: it runs here, the other loop sleeps on.
    timer_mod_ns(mine.timer, now);
    other.wakeups = 0;
    handle_icount_deadline();
    EXPECT_EQ(mine.runs, 1);
    EXPECT_EQ(other.wakeups, 0);

    // The other loop's timer is due too: that loop is woken.
    timer_mod_ns(mine.timer, now);
    timer_mod_ns(&other.timer, now);
    other.wakeups = 0;
    handle_icount_deadline();
    EXPECT_EQ(mine.runs, 2);
    EXPECT_EQ(other.wakeups, 1);
}

// Under replay the virtual timers run where the log has their checkpoint.
// Until then a due timer runs nothing and wakes no loop (a wake-up of its
// own vCPU would send it round again at once instead of waiting for the
// main loop to take the log's event before it).
TEST_F(IcountTest, UnderReplayADueTimerWaitsForItsCheckpointAndWakesNoLoopMeanwhile)
{
    // The log's kinds: its first checkpoint event and its end.
    constexpr uint8_t checkpoint = 20;
    constexpr uint8_t end = 29;
    const uint8_t log[] = {0x00, 0xe0, 0x20, 0x07, 0, 0, 0, 0, 0, 0, 0, 0,
                           // The main loop's host-clock checkpoint, then the
                           // virtual clock's.
                           checkpoint + CHECKPOINT_CLOCK_HOST,
                           checkpoint + CHECKPOINT_CLOCK_VIRTUAL, end};
    zyva_test::TempFile file("icount-replay",
                             std::string_view(reinterpret_cast<const char *>(log), sizeof(log)));
    ASSERT_EQ(configure("shift=3"), "");
    {
        ZyvaOpts *opts = zyva_opts_create(&zyva_icount_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(zyva_opt_set(opts, "rr", "replay", &error_abort));
        EXPECT_TRUE(zyva_opt_set(opts, "rrfile", file.path().c_str(), &error_abort));
        replay_configure(opts);
        zyva_opts_del(opts);
    }
    VcpuThreadHere vcpu;
    OtherLoop other;
    const int64_t now = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    timer_mod_ns(&other.timer, now);
    CountingTimer mine;
    timer_mod_ns(mine.timer, now);
    other.wakeups = 0;

    handle_icount_deadline();
    EXPECT_EQ(mine.runs, 0);
    EXPECT_EQ(other.wakeups, 0);

    // The main loop takes its event; the log is at the timers' checkpoint.
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    handle_icount_deadline();
    EXPECT_EQ(mine.runs, 1);
    EXPECT_EQ(other.wakeups, 1);

    replay_finish();
    replay_mutex_unlock();
    replay_mode = REPLAY_MODE_NONE;
}

// The log's kinds, as replay/replay-internal.h numbers them: the first clock
// reading event, the first checkpoint event and the end.
constexpr uint8_t LOG_CLOCK = 18;
constexpr uint8_t LOG_CHECKPOINT = 20;
constexpr uint8_t LOG_END = 29;
constexpr uint8_t LOG_HEADER[] = {0x00, 0xe0, 0x20, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};

std::string log_bytes(std::initializer_list<uint8_t> events)
{
    std::string out(reinterpret_cast<const char *>(LOG_HEADER), sizeof(LOG_HEADER));
    for (uint8_t e : events) {
        out.push_back(char(e));
    }
    return out;
}

// Record or replay on path, as -icount "rr=MODE,rrfile=PATH" starts it;
// ended (its lock given up, the mode back to none) when it goes.
struct ReplayOn {
    ReplayOn(const char *mode, const std::string &path)
    {
        ZyvaOpts *opts = zyva_opts_create(&zyva_icount_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(zyva_opt_set(opts, "rr", mode, &error_abort));
        EXPECT_TRUE(zyva_opt_set(opts, "rrfile", path.c_str(), &error_abort));
        replay_configure(opts);
        zyva_opts_del(opts);
    }
    ~ReplayOn()
    {
        replay_finish();
        replay_mutex_unlock();
        replay_mode = REPLAY_MODE_NONE;
    }
    ReplayOn(const ReplayOn &) = delete;
    ReplayOn &operator=(const ReplayOn &) = delete;
};

// A halted vCPU in the machine's list with a wake-up that the main loop
// queued for its thread and that thread has not taken yet: it does not
// count as idle until it takes it.
struct HaltedVcpuWithQueuedWakeUp {
    HaltedVcpuWithQueuedWakeUp()
    {
        cpu->halted = 1;
        cpu->queued_work_first.store(&wakeup);
        cpu_list_add(cpu.get());
    }
    ~HaltedVcpuWithQueuedWakeUp()
    {
        cpu->queued_work_first.store(nullptr);
        cpu_list_remove(cpu.get());
    }
    RunOnCpuWork wakeup{};
    std::unique_ptr<CPUState> cpu = std::make_unique<CPUState>();
};

// No warp pending, as before the first idle stretch.
void no_warp()
{
    timer_del(guest_clock_state.icount_warp_timer);
    guest_clock_state.vm_clock_warp_start = -1;
}

std::string read_log(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where the events of a recording begin: past the header and the
// instructions that earlier tests counted (kind 0 and 4 bytes).
size_t first_event(const std::string &logged)
{
    size_t at = sizeof(LOG_HEADER);
    return logged.size() > at && logged[at] == 0 ? at + 5 : at;
}

// Whether the vCPUs are idle, where a warp could start, also hangs on the
// other threads: a wake-up queued by the main loop may or may not have been
// taken by then.  The replay warps exactly where the log has the warp's
// start, whatever is queued in its own run at that instruction: one that
// judged for itself left the recording's clock reading and warp timer out,
// and then waited for ever at the log's timer checkpoint of the virtual
// real-time clock.
TEST_F(IcountTest, UnderReplayTheWarpStartsWhereTheLogHasItWhateverIsQueuedForTheVcpu)
{
    constexpr int64_t logged_clock = 5000000;
    std::string log = log_bytes(
        {LOG_CHECKPOINT + CHECKPOINT_CLOCK_WARP_START, LOG_CLOCK + REPLAY_CLOCK_VIRTUAL_RT});
    for (int shift = 56; shift >= 0; shift -= 8) {
        log.push_back(char(uint64_t(logged_clock) >> shift));
    }
    log.push_back(char(LOG_END));
    zyva_test::TempFile file("icount-warp-replay", log);
    ASSERT_EQ(configure("shift=3"), "");
    ASSERT_NE(guest_clock_state.icount_warp_timer, nullptr);
    // Armed while the machine is stopped, which starts no warp.
    test_machine_change(false, RUN_STATE_PAUSED);
    no_warp();
    CountingTimer next;
    timer_mod_ns(next.timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + 1000000);
    ReplayOn replay("replay", file.path());
    HaltedVcpuWithQueuedWakeUp vcpu;
    test_machine_change(true, RUN_STATE_RUNNING);

    start_warp_timer();
    EXPECT_EQ(guest_clock_state.vm_clock_warp_start, logged_clock);
    ASSERT_TRUE(timer_pending(guest_clock_state.icount_warp_timer));
    EXPECT_EQ(timer_expire_time_ns(guest_clock_state.icount_warp_timer), logged_clock + 1000000);
    no_warp();
}

// The recording logs a warp's start only where the vCPUs are idle, with
// nothing queued for their thread, so that its replay can warp exactly
// there.
TEST_F(IcountTest, TheRecordingLogsAWarpStartOnlyWhereTheVcpusAreIdle)
{
    zyva_test::TempFile file("icount-warp-record", "");
    ASSERT_EQ(configure("shift=3"), "");
    test_machine_change(false, RUN_STATE_PAUSED);
    no_warp();
    CountingTimer next;
    timer_mod_ns(next.timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + 1000000);
    {
        ReplayOn record("record", file.path());
        {
            HaltedVcpuWithQueuedWakeUp vcpu;
            test_machine_change(true, RUN_STATE_RUNNING);
            start_warp_timer();
            EXPECT_FALSE(timer_pending(guest_clock_state.icount_warp_timer));
        }
        // No vCPU left that could be busy: the warp starts, logged.
        start_warp_timer();
        EXPECT_TRUE(timer_pending(guest_clock_state.icount_warp_timer));
        no_warp();
    }
    std::string logged = read_log(file.path());
    // One warp start, its clock reading (8 bytes) and the end.
    size_t at = first_event(logged);
    ASSERT_EQ(logged.size(), at + 11) << logged.size();
    EXPECT_EQ(uint8_t(logged[at]), LOG_CHECKPOINT + CHECKPOINT_CLOCK_WARP_START);
    EXPECT_EQ(uint8_t(logged[at + 1]), LOG_CLOCK + REPLAY_CLOCK_VIRTUAL_RT);
    EXPECT_EQ(uint8_t(logged.back()), LOG_END);
}


// A device's bottom half runs inside the checkpoint that logs it, and may
// arm a virtual timer there.  A warp started from inside would not be in
// the log, and whether it started would hang on what the other threads
// have queued: the main loop's next round starts it, logged after the
// checkpoint's events.
TEST_F(IcountTest, ATimerArmedByAnEventOfACheckpointLeavesTheWarpToTheMainLoop)
{
    zyva_test::TempFile file("icount-warp-nested", "");
    ASSERT_EQ(configure("shift=3"), "");
    no_warp();
    struct Arming {
        CountingTimer next;
        BottomHalf *bh = nullptr;
    } arming;
    arming.bh = main_bh_new(
        [](void *opaque) {
            auto *a = static_cast<Arming *>(opaque);
            timer_mod_ns(a->next.timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + 1000000);
        },
        &arming);
    {
        ReplayOn record("record", file.path());
        test_machine_change(true, RUN_STATE_RUNNING);
        replay_enable_events();
        replay_bh_schedule_event(arming.bh);
        EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
        EXPECT_TRUE(timer_pending(arming.next.timer));
        EXPECT_FALSE(timer_pending(guest_clock_state.icount_warp_timer));
        start_warp_timer();
        EXPECT_TRUE(timer_pending(guest_clock_state.icount_warp_timer));
        no_warp();
    }
    bh_delete(arming.bh);
    std::string logged = read_log(file.path());
    // The checkpoint, its bottom half (kind 3, the checkpoint, event 0, an
    // 8-byte id), then the warp start with its clock reading and the end.
    size_t at = first_event(logged);
    ASSERT_EQ(logged.size(), at + 1 + 11 + 11) << logged.size();
    EXPECT_EQ(uint8_t(logged[at]), LOG_CHECKPOINT + CHECKPOINT_CLOCK_HOST);
    EXPECT_EQ(uint8_t(logged[at + 1]), 3);
    EXPECT_EQ(uint8_t(logged[at + 12]), LOG_CHECKPOINT + CHECKPOINT_CLOCK_WARP_START);
    EXPECT_EQ(uint8_t(logged[at + 13]), LOG_CLOCK + REPLAY_CLOCK_VIRTUAL_RT);
}

} // namespace
