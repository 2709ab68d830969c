// The watchdog action: selection by name, the event and the effect of each
// action when the watchdog fires, and the -watchdog model lookup.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "machine-run-state.h"
#include "sysemu/runstate.h"
#include "sysemu/watchdog.h"
#include "util/config-file.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-run-state.h"
#include "zapi-gen/zapi-events.h"
#include "zapi/util.h"
#include "zapi/zmp-event.h"
#include "zobject/zdict.h"

namespace {

// Every test of the fixture shares this list; SetUp empties it, and the entries keep the order in
// which the events were sent.
std::vector<std::string> events;

// Turns an event into the text the tests compare: its protocol name, and for a watchdog event also
// the action found under "data", so a reset action gives "WATCHDOG reset" while the reset itself
// gives just "RESET".
void record_event(int event, ZDict *dict, Error **errp)
{
    std::string text = zapi_enum_lookup(&ZapiEvent_lookup, event);
    if (event == ZAPI_EVENT_WATCHDOG) {
        text += std::string(" ") + zdict_get_str(zdict_get_zdict(dict, "data"), "action");
    }
    events.push_back(text);
}

// Holds the big lock for the length of each test, and starts each one from a running machine with
// the reset action and an empty event list.
class WatchdogTest : public testing::Test {
protected:
    void SetUp() override
    {
        static std::once_flag once;
        // The NMI interface is looked up in the object tree.
        std::call_once(once, [] { module_call_init(MODULE_INIT_ZOM); });
        zyva_mutex_lock_iothread();
        // Uses up exit requests left by an earlier test. The emitter is installed after this, so
        // what the draining sends is not recorded.
        while (main_loop_should_exit()) {
        }
        test_machine_set_running();
        // The action is global and outlives a test, so it is put back to a known value here.
        watchdog_set_action(WATCHDOG_ACTION_RESET);
        zmp_event_set_emitter(record_event);
        events.clear();
    }
    void TearDown() override
    {
        // The emitter goes while the lock is still held, so no event reaches the list between
        // tests.
        zmp_event_set_emitter(nullptr);
        zyva_mutex_unlock_iothread();
    }
};

// The cases run in order and build on each other: the two refused names expect poweroff because
// the third case selected it, which shows that a failed parse leaves the action alone.
TEST_F(WatchdogTest, ActionNamesAreMatchedAfterLowercasing)
{
    struct Case {
        const char *name;
        int result;
        WatchdogAction action;
    } cases[] = {
        {"PAUSE", 0, WATCHDOG_ACTION_PAUSE},
        {"Inject-NMI", 0, WATCHDOG_ACTION_INJECT_NMI},
        {"poweroff", 0, WATCHDOG_ACTION_POWEROFF},
        // Unknown: the action stays.
        {"explode", -1, WATCHDOG_ACTION_POWEROFF},
        {"", -1, WATCHDOG_ACTION_POWEROFF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(watchdog_action_parse(c.name), c.result) << c.name;
        EXPECT_EQ(watchdog_get_action(), c.action) << c.name;
    }
}

TEST_F(WatchdogTest, ProtocolCommandSetsTheAction)
{
    zmp_watchdog_set_action(WATCHDOG_ACTION_NONE, nullptr);
    EXPECT_EQ(watchdog_get_action(), WATCHDOG_ACTION_NONE);
}

TEST_F(WatchdogTest, EachActionSendsTheEventThenTakesEffect)
{
    struct Case {
        WatchdogAction action;
        // Events after the main loop's pass.
        std::vector<std::string> events;
        bool running_after;
        RunState state_after;
    } cases[] = {
        {WATCHDOG_ACTION_RESET, {"WATCHDOG reset", "RESET"}, true, RUN_STATE_RUNNING},
        {WATCHDOG_ACTION_SHUTDOWN, {"WATCHDOG shutdown", "POWERDOWN"}, true, RUN_STATE_RUNNING},
        {WATCHDOG_ACTION_PAUSE, {"WATCHDOG pause", "STOP"}, false, RUN_STATE_WATCHDOG},
        {WATCHDOG_ACTION_NONE, {"WATCHDOG none"}, true, RUN_STATE_RUNNING},
        // No NMI interface in this test: the error is ignored.
        {WATCHDOG_ACTION_INJECT_NMI, {"WATCHDOG inject-nmi"}, true, RUN_STATE_RUNNING},
    };
    for (const Case &c : cases) {
        // The pause case leaves the machine stopped in the watchdog state, so each case starts it
        // again. The list is cleared after that, and holds just what the action causes.
        test_machine_set_running();
        events.clear();
        watchdog_set_action(c.action);
        watchdog_perform_action();
        // This call is the main loop's pass that the expected lists count on. It must return
        // false: no action in the table ends the loop, not even shutdown, which shows up as
        // "POWERDOWN" with the machine still running.
        EXPECT_FALSE(main_loop_should_exit());
        EXPECT_EQ(events, c.events) << c.action;
        EXPECT_EQ(runstate_is_running(), c.running_after) << c.action;
        EXPECT_TRUE(runstate_check(c.state_after)) << c.action;
    }
}

TEST_F(WatchdogTest, DebugPrintsOnStandardError)
{
    watchdog_set_action(WATCHDOG_ACTION_DEBUG);
    // No main loop pass is needed here: the message and the event are both there as soon as the
    // action returns.
    testing::internal::CaptureStderr();
    watchdog_perform_action();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "watchdog: timer fired\n");
    EXPECT_EQ(events, std::vector<std::string>{"WATCHDOG debug"});
    EXPECT_TRUE(runstate_is_running());
}

// Poweroff leaves the main loop for the orderly clean-up with status 0,
// even under -no-shutdown; it does not exit from inside the timer.
TEST(WatchdogDeathTest, PoweroffEndsTheMainLoopWithStatusZero)
{
    // The statement runs in a child process, so the lock, no_shutdown and the action do not reach
    // other tests. Exit code 10 means the loop was left with status 0 (10 + 0); 1 means it was not
    // left, and an exit with 0 inside the action would fail too.
    EXPECT_EXIT(
        {
            zyva_mutex_lock_iothread();
            test_machine_set_running();
            no_shutdown = 1;
            watchdog_set_action(WATCHDOG_ACTION_POWEROFF);
            watchdog_perform_action();
            // Still here: the program has not exited inside the action.
            bool leave = main_loop_should_exit();
            exit(leave ? 10 + zyva_shutdown_request_status() : 1);
        },
        testing::ExitedWithCode(10), "");
}

ZyvaOptsList test_device_opts = {
    .name = "device",
    .implied_opt_name = "driver",
    .merge_lists = false,
    .head = {},
    .desc = {{}},
};

// Return values are 2 for help and 1 for an unknown name. The empty listing holds only while no
// model is registered, so this test has to run before the next one, which adds a model and leaves
// it there.
TEST(WatchdogSelect, HelpListsTheModelsAndUnknownNamesFail)
{
    // No model in this system: help prints nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(watchdog_select("help"), 2);
    EXPECT_EQ(watchdog_select("?"), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    EXPECT_EQ(watchdog_select("i6300esb"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unknown -watchdog device. Supported devices are:\n");
}

TEST(WatchdogSelect, AKnownModelIgnoringCaseBecomesADeviceSet)
{
    zyva_add_opts(&test_device_opts);
    // Static, because the model is registered by address and must outlive this test.
    static WatchdogTimerModel model{"wdt-test", "a test watchdog", nullptr};
    watchdog_add_model(&model);

    testing::internal::CaptureStderr();
    EXPECT_EQ(watchdog_select("help"), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\twdt-test\ta test watchdog\n");

    EXPECT_EQ(watchdog_select("WDT-Test"), 0);
    ZyvaOpts *opts = zyva_opts_find(zyva_find_opts("device"), nullptr);
    ASSERT_NE(opts, nullptr);
    // The driver keeps the spelling given by the user, not the registered "wdt-test".
    EXPECT_STREQ(zyva_opt_get(opts, "driver"), "WDT-Test");
}

} // namespace
