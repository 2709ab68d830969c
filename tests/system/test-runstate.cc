// The run-state machine, the system requests as the main loop carries them
// out, the notifier lists and the guest-panic handling.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "exec/translator.h"
#include "hw/reset.h"
#include "machine-run-state.h"
#include "sysemu/cpus.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "zapi-gen/zapi-commands-run-state.h"
#include "zapi-gen/zapi-events.h"
#include "zapi/util.h"
#include "zapi/zmp-event.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

namespace {

// Events as "NAME" or "NAME {data}".
std::vector<std::string> events;

void record_event(int event, ZDict *dict, Error **errp)
{
    std::string text = zapi_enum_lookup(&ZapiEvent_lookup, event);
    if (ZObject *data = zdict_get(dict, "data")) {
        ZString *json = zobject_to_json(data);
        text += std::string(" ") + zstring_get_str(json);
        zobject_unref(json);
    }
    events.push_back(text);
}

std::vector<std::string> take_events()
{
    std::vector<std::string> r;
    r.swap(events);
    return r;
}

int resets;

void count_reset(void *)
{
    resets++;
}

RunState state_by_name(const char *name)
{
    int s = zapi_enum_parse(&RunState_lookup, name, -1, nullptr);
    EXPECT_GE(s, 0) << name;
    return static_cast<RunState>(s);
}

class RunStateTest : public testing::Test {
protected:
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        no_shutdown = 0;
        no_reboot = 0;
        // Whatever an earlier test left pending is carried out now.
        while (main_loop_should_exit()) {
        }
        test_machine_set_running();
        reset_handler_register(count_reset, nullptr);
        resets = 0;
        zmp_event_set_emitter(record_event);
        events.clear();
    }

    void TearDown() override
    {
        zmp_event_set_emitter(nullptr);
        reset_handler_unregister(count_reset, nullptr);
        no_shutdown = 0;
        no_reboot = 0;
        zyva_mutex_unlock_iothread();
    }
};

// ---- The transition table ----

TEST(RunStateTable, MatrixHoldsExactlyTheAllowedPairs)
{
    const std::map<std::string, std::vector<const char *>> allowed = {
        {"debug", {"running", "finish-migrate", "prelaunch", "suspended"}},
        {"inmigrate",
         {"internal-error", "io-error", "paused", "running", "shutdown", "suspended", "watchdog",
          "guest-panicked", "finish-migrate", "prelaunch", "postmigrate", "colo"}},
        {"internal-error", {"paused", "finish-migrate", "prelaunch"}},
        {"io-error", {"running", "finish-migrate", "prelaunch"}},
        {"paused", {"running", "finish-migrate", "postmigrate", "prelaunch", "colo"}},
        {"postmigrate", {"running", "finish-migrate", "prelaunch"}},
        {"prelaunch", {"running", "finish-migrate", "inmigrate"}},
        {"finish-migrate", {"running", "paused", "postmigrate", "prelaunch", "colo"}},
        {"restore-vm", {"running", "prelaunch"}},
        {"colo", {"running"}},
        {"running",
         {"debug", "internal-error", "io-error", "paused", "finish-migrate", "restore-vm",
          "save-vm", "shutdown", "watchdog", "guest-panicked", "colo", "suspended"}},
        {"save-vm", {"running"}},
        {"shutdown", {"paused", "finish-migrate", "prelaunch"}},
        {"suspended", {"running", "finish-migrate", "prelaunch", "colo"}},
        {"watchdog", {"running", "finish-migrate", "prelaunch", "colo"}},
        {"guest-panicked", {"running", "finish-migrate", "prelaunch"}},
    };
    ASSERT_EQ(allowed.size(), size_t(RUN_STATE__MAX));
    bool expect[RUN_STATE__MAX][RUN_STATE__MAX] = {};
    size_t pairs = 0;
    for (const auto &[from, tos] : allowed) {
        for (const char *to : tos) {
            expect[state_by_name(from.c_str())][state_by_name(to)] = true;
            pairs++;
        }
    }
    EXPECT_EQ(pairs, 68u);
    for (int from = 0; from < RUN_STATE__MAX; from++) {
        for (int to = 0; to < RUN_STATE__MAX; to++) {
            EXPECT_EQ(runstate_transition_allowed(RunState(from), RunState(to)), expect[from][to])
                << zapi_enum_lookup(&RunState_lookup, from) << " -> "
                << zapi_enum_lookup(&RunState_lookup, to);
        }
    }
}

TEST_F(RunStateTest, SettingTheCurrentStateIsNoMoveEvenWhereTheTableHasNoPair)
{
    ASSERT_FALSE(runstate_transition_allowed(RUN_STATE_RUNNING, RUN_STATE_RUNNING));
    runstate_set(RUN_STATE_RUNNING);
    EXPECT_TRUE(runstate_is_running());
    EXPECT_FALSE(runstate_needs_reset());
}

TEST(RunStateDeathTest, AMoveTheTableRefusesAborts)
{
    EXPECT_DEATH(
        {
            runstate_set(RUN_STATE_SHUTDOWN);
            runstate_set(RUN_STATE_PRELAUNCH);
            runstate_set(RUN_STATE_PAUSED);
        },
        "invalid runstate transition: 'prelaunch' -> 'paused'");
}

TEST_F(RunStateTest, StoreNeedsRoomForTheTerminatingZero)
{
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    EXPECT_FALSE(runstate_store(buf, strlen("running")));
    EXPECT_EQ(buf[0], 'x');
    EXPECT_TRUE(runstate_store(buf, strlen("running") + 1));
    EXPECT_STREQ(buf, "running");
}

TEST_F(RunStateTest, QueryStatusReportsStateAndSingleStep)
{
    singlestep.store(true);
    StatusInfo *info = zmp_query_status(&error_abort);
    EXPECT_TRUE(info->running);
    EXPECT_TRUE(info->singlestep);
    EXPECT_EQ(info->status, RUN_STATE_RUNNING);
    zapi_free_StatusInfo(info);
    singlestep.store(false);
    vm_stop(RUN_STATE_PAUSED);
    info = zmp_query_status(&error_abort);
    EXPECT_FALSE(info->running);
    EXPECT_FALSE(info->singlestep);
    EXPECT_EQ(info->status, RUN_STATE_PAUSED);
    zapi_free_StatusInfo(info);
}

// ---- Change-state handlers ----

struct HandlerLog {
    std::vector<std::string> calls;
    VMChangeStateEntry *self_deleting = nullptr;
};
HandlerLog handler_log;

void handler_a(void *, int running, RunState state)
{
    handler_log.calls.push_back("a" + std::to_string(running));
}

void handler_b(void *, int running, RunState state)
{
    handler_log.calls.push_back("b" + std::to_string(running));
    zyva_del_vm_change_state_handler(handler_log.self_deleting);
}

TEST_F(RunStateTest, NewestHandlerFirstAndOneMayDeleteItself)
{
    handler_log = {};
    VMChangeStateEntry *a = zyva_add_vm_change_state_handler(handler_a, nullptr);
    handler_log.self_deleting = zyva_add_vm_change_state_handler(handler_b, nullptr);
    vm_state_notify(0, RUN_STATE_PAUSED);
    vm_state_notify(1, RUN_STATE_RUNNING);
    EXPECT_EQ(handler_log.calls, (std::vector<std::string>{"b0", "a0", "a1"}));
    zyva_del_vm_change_state_handler(a);
}

// ---- main_loop_should_exit, request by request ----

TEST_F(RunStateTest, NoRequestKeepsTheLoopGoing)
{
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_TRUE(take_events().empty());
}

TEST_F(RunStateTest, ShutdownLeavesTheLoopWithTheCauseInTheEvent)
{
    struct Case {
        ShutdownCause cause;
        const char *event;
    } cases[] = {
        {SHUTDOWN_CAUSE_HOST_SIGNAL, "SHUTDOWN {\"guest\": false}"},
        {SHUTDOWN_CAUSE_HOST_UI, "SHUTDOWN {\"guest\": false}"},
        {SHUTDOWN_CAUSE_GUEST_SHUTDOWN, "SHUTDOWN {\"guest\": true}"},
    };
    for (const Case &c : cases) {
        zyva_system_shutdown_request(c.cause);
        EXPECT_TRUE(main_loop_should_exit()) << c.cause;
        EXPECT_EQ(take_events(), std::vector<std::string>{c.event});
        // Taken: the next pass goes on.
        EXPECT_FALSE(main_loop_should_exit());
    }
}

// What the SIGINT, SIGTERM and SIGHUP handlers call: a host-signal
// shutdown that leaves the interrupted code's errno alone.
TEST_F(RunStateTest, AKilledProgramShutsDownWithTheHostSignalCause)
{
    errno = EINTR;
    zyva_system_killed(SIGTERM);
    EXPECT_EQ(errno, EINTR);
    EXPECT_TRUE(main_loop_should_exit());
    EXPECT_EQ(take_events(), std::vector<std::string>{"SHUTDOWN {\"guest\": false}"});
}

TEST_F(RunStateTest, ResetUnderNoRebootEndsLikeAShutdownWithTheResetsCause)
{
    no_reboot = 1;
    zyva_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    EXPECT_TRUE(main_loop_should_exit());
    EXPECT_EQ(take_events(), std::vector<std::string>{"SHUTDOWN {\"guest\": true}"});
    EXPECT_EQ(resets, 0);
}

TEST_F(RunStateTest, ShutdownUnderNoShutdownStopsThenAResetReturnsToPrelaunch)
{
    no_shutdown = 1;
    zyva_system_shutdown_request(SHUTDOWN_CAUSE_HOST_ZMP);
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_TRUE(runstate_check(RUN_STATE_SHUTDOWN));
    EXPECT_TRUE(runstate_needs_reset());
    EXPECT_EQ(take_events(), (std::vector<std::string>{"SHUTDOWN {\"guest\": false}", "STOP"}));

    zyva_system_reset_request(SHUTDOWN_CAUSE_HOST_ZMP);
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_EQ(resets, 1);
    EXPECT_TRUE(runstate_check(RUN_STATE_PRELAUNCH));
    EXPECT_EQ(take_events(), std::vector<std::string>{"RESET {\"guest\": false}"});
}

TEST_F(RunStateTest, ResetWhileRunningKeepsRunning)
{
    zyva_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_EQ(resets, 1);
    EXPECT_TRUE(runstate_is_running());
    EXPECT_EQ(take_events(), std::vector<std::string>{"RESET {\"guest\": true}"});
}

TEST_F(RunStateTest, ResetWithoutCauseSendsNoEvent)
{
    zyva_system_reset(SHUTDOWN_CAUSE_NONE);
    EXPECT_EQ(resets, 1);
    EXPECT_TRUE(take_events().empty());
}

int notified;
int wakeup_seen;

void count_notify(Notifier *, void *)
{
    notified++;
}

void record_wakeup(Notifier *, void *data)
{
    wakeup_seen = *static_cast<WakeupReason *>(data);
}

TEST_F(RunStateTest, SuspendThenWakeUpResetsAndRunsAgain)
{
    static Notifier suspend_n{count_notify};
    static Notifier wakeup_n{record_wakeup};
    static bool registered;
    if (!registered) {
        zyva_register_suspend_notifier(&suspend_n);
        zyva_register_wakeup_notifier(&wakeup_n);
        registered = true;
    }
    notified = 0;
    wakeup_seen = -1;

    zyva_system_suspend_request();
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_TRUE(runstate_check(RUN_STATE_SUSPENDED));
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(take_events(), std::vector<std::string>{"SUSPEND"});
    // Already suspended: ignored.
    zyva_system_suspend_request();
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_EQ(notified, 1);

    // A disabled reason is ignored.
    zyva_system_wakeup_enable(WAKEUP_REASON_RTC, false);
    zyva_system_wakeup_request(WAKEUP_REASON_RTC);
    EXPECT_TRUE(runstate_check(RUN_STATE_SUSPENDED));
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_EQ(wakeup_seen, -1);
    zyva_system_wakeup_enable(WAKEUP_REASON_RTC, true);

    // Running from the request on; the main loop resets and tells.
    zyva_system_wakeup_request(WAKEUP_REASON_RTC);
    EXPECT_TRUE(runstate_is_running());
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(wakeup_seen, WAKEUP_REASON_RTC);
    EXPECT_EQ(take_events(), std::vector<std::string>{"WAKEUP"});
}

TEST_F(RunStateTest, WakeUpWhileRunningIsIgnored)
{
    zyva_system_wakeup_request(WAKEUP_REASON_OTHER);
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_EQ(resets, 0);
    EXPECT_TRUE(take_events().empty());
}

TEST_F(RunStateTest, PowerDownSendsTheEventAndTellsTheList)
{
    static Notifier n{count_notify};
    static bool registered;
    if (!registered) {
        zyva_register_powerdown_notifier(&n);
        registered = true;
    }
    notified = 0;
    zyva_system_powerdown_request();
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(take_events(), std::vector<std::string>{"POWERDOWN"});
    EXPECT_TRUE(runstate_is_running());
}

TEST_F(RunStateTest, DebugAndStopRequestsStopInTheirStates)
{
    zyva_system_debug_request();
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_TRUE(runstate_check(RUN_STATE_DEBUG));
    EXPECT_EQ(take_events(), std::vector<std::string>{"STOP"});

    vm_start();
    take_events();
    zyva_system_vmstop_request_prepare();
    zyva_system_vmstop_request(RUN_STATE_IO_ERROR);
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_TRUE(runstate_check(RUN_STATE_IO_ERROR));
    RunState none;
    EXPECT_FALSE(zyva_vmstop_requested(&none));
    EXPECT_EQ(none, RUN_STATE__MAX);
}

TEST_F(RunStateTest, AShutdownLeavesBeforeLaterRequestsAreCarriedOut)
{
    zyva_system_powerdown_request();
    zyva_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    zyva_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    EXPECT_TRUE(main_loop_should_exit());
    EXPECT_EQ(take_events(), std::vector<std::string>{"SHUTDOWN {\"guest\": true}"});
    EXPECT_EQ(resets, 0);
    // Still pending for the next pass.
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{"RESET {\"guest\": true}", "POWERDOWN"}));
}

TEST(RunStateExitDeathTest, AnExitStatusEndsTheLoopEvenUnderNoShutdown)
{
    EXPECT_EXIT(
        {
            zyva_mutex_lock_iothread();
            test_machine_set_running();
            no_shutdown = 1;
            zyva_system_shutdown_request_status(SHUTDOWN_CAUSE_HOST_ERROR, 3);
            // A later status does not replace the first.
            zyva_system_shutdown_request_status(SHUTDOWN_CAUSE_HOST_ERROR, 5);
            bool leave = main_loop_should_exit();
            exit(leave ? 10 + zyva_shutdown_request_status() : 1);
        },
        testing::ExitedWithCode(13), "");
}

// ---- Notifier lists ----

TEST_F(RunStateTest, MachineInitDoneNotifierAddedLateRunsAtOnce)
{
    static Notifier early{count_notify};
    static Notifier late{count_notify};
    notified = 0;
    if (!machine_init_done) {
        zyva_add_machine_init_done_notifier(&early);
        EXPECT_EQ(notified, 0);
        zyva_run_machine_init_done_notifiers();
        EXPECT_EQ(notified, 1);
        zyva_remove_machine_init_done_notifier(&early);
    }
    notified = 0;
    zyva_add_machine_init_done_notifier(&late);
    EXPECT_EQ(notified, 1);
    zyva_remove_machine_init_done_notifier(&late);
}

TEST_F(RunStateTest, ExitNotifiersRunUntilRemoved)
{
    static Notifier n{count_notify};
    notified = 0;
    zyva_add_exit_notifier(&n);
    zyva_run_exit_notifiers();
    zyva_remove_exit_notifier(&n);
    zyva_run_exit_notifiers();
    EXPECT_EQ(notified, 1);
}

// ---- Guest panic ----

TEST_F(RunStateTest, GuestPanicPausesThenAsksForAShutdown)
{
    auto *info = g_new0(GuestPanicInformation, 1);
    info->type = GUEST_PANIC_INFORMATION_TYPE_HYPER_V;
    info->u.hyper_v = {1, 2, 3, 4, 5};
    zyva_system_guest_panicked(info);
    EXPECT_TRUE(runstate_check(RUN_STATE_GUEST_PANICKED));
    std::vector<std::string> got = take_events();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].rfind("GUEST_PANICKED {\"action\": \"pause\"", 0), 0u) << got[0];
    EXPECT_NE(got[0].find("\"arg5\": 5"), std::string::npos) << got[0];
    EXPECT_EQ(got[1], "STOP");
    EXPECT_EQ(got[2].rfind("GUEST_PANICKED {\"action\": \"poweroff\"", 0), 0u) << got[2];
    EXPECT_TRUE(main_loop_should_exit());
    EXPECT_EQ(take_events(), std::vector<std::string>{"SHUTDOWN {\"guest\": true}"});
}

TEST_F(RunStateTest, GuestPanicUnderNoShutdownOnlyPauses)
{
    no_shutdown = 1;
    zyva_system_guest_panicked(nullptr);
    EXPECT_TRUE(runstate_check(RUN_STATE_GUEST_PANICKED));
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{"GUEST_PANICKED {\"action\": \"pause\"}", "STOP"}));
    EXPECT_FALSE(main_loop_should_exit());
}

} // namespace
