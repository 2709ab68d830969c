// The input layer with recording handlers: which handler an event reaches,
// the sync, rotation, scaling, the delayed key queue on the virtual clock,
// the pointer mode and the machine-protocol input commands.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hw/core/zdev-test.h"
#include "hw/timer/timer-clock.h"
#include "input-recorder.h"
#include "machine-run-state.h"
#include "recording-listener.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "util/notify.h"
#include "zapi-gen/zapi-commands-ui.h"

namespace {

// These masks choose which kinds of events a recorder is offered. REL and ABS both contain the
// button bit, so a recorder made with either one sees clicks as well as its own kind of motion.
constexpr uint32_t KEY = INPUT_EVENT_MASK_KEY;
constexpr uint32_t REL = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL;
constexpr uint32_t ABS = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS;

class InputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        timer_clock_init();
    }
    // Lets the key queue run until it is empty.
    void drain_queue()
    {
        // The deadline is relative to the current virtual time and negative when no timer is
        // armed, so each round jumps straight to the next expiry. The bound keeps a timer that
        // re-arms itself from hanging the test.
        for (int i = 0; i < 4096; i++) {
            const int64_t deadline = zyva_clock_deadline_ns_all(ZYVA_CLOCK_VIRTUAL);
            if (deadline < 0) {
                return;
            }
            warp_to(vclock() + deadline);
        }
    }
    ZyvaConsole *console(int w = 16)
    {
        // Static, so the table's address stays valid after this function returns, while the
        // console is still in use.
        static const GraphicHwOps ops = {};
        ZyvaConsole *con = graphic_console_init(nullptr, 0, &ops, this);
        zyva_console_resize(con, w, 16);
        return con;
    }
};

TEST_F(InputTest, TheFirstTakerGetsTheEventAndActivationMovesAHandlerFirst)
{
    // Both recorders accept keys, so the order of registration alone decides who gets the event. A
    // sent key leaves two entries, the key and its sync, and take() empties the record, so each
    // check sees just what came since the last one.
    InputRecorder first("first", KEY);
    InputRecorder second("second", KEY);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    EXPECT_EQ(first.take(), (std::vector<std::string>{"key a down", "sync"}));
    EXPECT_TRUE(second.take().empty());

    // Routing is decided afresh for each event: the release of A goes to the second handler
    // although the first one got the press.
    input_handler_activate(second.state);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, false);
    EXPECT_TRUE(first.take().empty());
    EXPECT_EQ(second.take(), (std::vector<std::string>{"key a up", "sync"}));

    // Deactivating puts the second handler behind the first again without unregistering it.
    input_handler_deactivate(second.state);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_B, true);
    EXPECT_EQ(first.take(), (std::vector<std::string>{"key b down", "sync"}));
}

TEST_F(InputTest, BoundHandlersTakeTheirConsolesEventsOnly)
{
    ZyvaConsole *con0 = console();
    ZyvaConsole *con1 = console();
    InputRecorder unbound("unbound", KEY);
    InputRecorder bound("bound", KEY);
    // The console is set directly because these consoles are created with a null device, while
    // input_handler_bind looks for a device by name.
    bound.state->con = con1;

    input_event_send_key_zcode(con0, Z_KEY_CODE_A, true);
    EXPECT_EQ(unbound.take().size(), 2u);
    EXPECT_TRUE(bound.take().empty());
    // Though registered later, the bound one wins for its console.
    input_event_send_key_zcode(con1, Z_KEY_CODE_A, true);
    EXPECT_TRUE(unbound.take().empty());
    EXPECT_EQ(bound.take(), (std::vector<std::string>{"key a down", "sync"}));
    // No console: never a bound handler.
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    EXPECT_EQ(unbound.take().size(), 2u);
    EXPECT_TRUE(bound.take().empty());
}

TEST_F(InputTest, BindingToAnUnknownDeviceFailsAndKeepsTheBinding)
{
    InputRecorder r("r", KEY);
    Error *err = nullptr;
    input_handler_bind(r.state, "nowhere", 0, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "Device 'nowhere' not found");
    error_free(err);
    EXPECT_EQ(r.state->con, nullptr);
}

TEST_F(InputTest, SysrqReachesTheDeviceAsPrint)
{
    InputRecorder r("r", KEY);
    // The press comes as a zcode and the release as a key number. Both must turn into print, or
    // the guest would see a press of one key and a release of another.
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_SYSRQ, true);
    input_event_send_key_number(nullptr, 0xb7, false);
    EXPECT_EQ(r.take(), (std::vector<std::string>{"key print down", "sync", "key print up", "sync"}));
}

TEST_F(InputTest, RotationTurnsAbsolutePositions)
{
    InputRecorder r("tablet", ABS);
    // x100 is the expected record for an X position of 100, y100 the one for a Y position of 100.
    // A quarter turn swaps the axes and mirrors one of them: at 90 degrees Y 100 becomes X 32767 -
    // 100 = 32667. A half turn mirrors both and swaps neither.
    struct Case {
        int rotation;
        const char *x100;
        const char *y100;
    };
    const Case cases[] = {
        {0, "abs x 100", "abs y 100"},
        {90, "abs y 100", "abs x 32667"},
        {180, "abs x 32667", "abs y 32667"},
        {270, "abs y 32667", "abs x 100"},
    };
    for (const Case &c : cases) {
        graphic_rotation = c.rotation;
        // The input range equals the output range, so scaling leaves 100 as it is and only the
        // rotation shows. Queueing sends no sync, hence two entries per round.
        input_queue_abs(nullptr, INPUT_AXIS_X, 100, 0, INPUT_EVENT_ABS_MAX);
        input_queue_abs(nullptr, INPUT_AXIS_Y, 100, 0, INPUT_EVENT_ABS_MAX);
        EXPECT_EQ(r.take(), (std::vector<std::string>{c.x100, c.y100})) << c.rotation;
    }
    // The rotation is a global, so it is put back for the tests that follow.
    graphic_rotation = 0;
}

TEST_F(InputTest, ScaleAxisMapsRangesIn64Bits)
{
    struct Case {
        int64_t value, min_in, max_in, min_out, max_out;
        int want;
    };
    // Fractions are cut off: 320 * 32767 / 640 is 16383.5 and gives 16383. An input range of zero
    // width cannot be divided by, so the answer is the middle of the output range, 32767 / 2 =
    // 16383.
    const Case cases[] = {
        {0, 0, 640, 0, 0x7fff, 0},
        {640, 0, 640, 0, 0x7fff, 0x7fff},
        {320, 0, 640, 0, 0x7fff, 16383},
        {5, 10, 10, 0, 0x7fff, 16383}, // degenerate input range
        {1, 0, 2, 0, 0x7fffffff, 0x3fffffff},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(input_scale_axis(c.value, c.min_in, c.max_in, c.min_out, c.max_out), c.want)
            << c.value << " of " << c.min_in << ".." << c.max_in;
    }
}

TEST_F(InputTest, ButtonsFollowTheMapBitByBit)
{
    InputRecorder r("mouse", REL);
    // Indexed by button, each entry is that button's bit in the state words: left 1, middle 4,
    // right 2. Going from 3 to 6 clears bit 1 (left up), sets bit 4 (middle down) and keeps bit 2,
    // so right is not reported again.
    static const uint32_t map[INPUT_BUTTON__MAX] = {1, 4, 2};
    input_update_buttons(nullptr, map, 0, 1 | 2);
    input_update_buttons(nullptr, map, 1 | 2, 4 | 2);
    EXPECT_EQ(r.take(), (std::vector<std::string>{"btn left down", "btn right down",
                                                  "btn left up", "btn middle down"}));
}

TEST_F(InputTest, KeysWaitBehindDelaysInGuestTime)
{
    InputRecorder r("r", KEY);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    // A delay of 0 selects the default, 10 ms. Delays add up along the queue: B is due at 10 ms
    // and C at 10 + 25 = 35 ms. The checks look 1 ms before each due time and exactly at it.
    input_event_send_key_delay(0);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_B, true);
    input_event_send_key_delay(25);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_C, true);
    // The first key goes out at once; the others wait.
    EXPECT_EQ(r.take(), (std::vector<std::string>{"key a down", "sync"}));
    // Read after the sends, yet still the base of the delays, because the virtual clock stands
    // still until warp_to moves it.
    const int64_t start = vclock();
    warp_to(start + 9 * 1000000);
    EXPECT_TRUE(r.take().empty());
    warp_to(start + 10 * 1000000);
    EXPECT_EQ(r.take(), (std::vector<std::string>{"key b down", "sync"}));
    warp_to(start + 34 * 1000000);
    EXPECT_TRUE(r.take().empty());
    warp_to(start + 35 * 1000000);
    EXPECT_EQ(r.take(), (std::vector<std::string>{"key c down", "sync"}));
    drain_queue();
}

TEST_F(InputTest, AStoppedMachineTakesNoInput)
{
    InputRecorder r("r", KEY);
    // The destructor sets the machine running again even when an ASSERT leaves the test early;
    // otherwise later tests would find it paused.
    struct Paused {
        Paused() { runstate_set(RUN_STATE_PAUSED); }
        ~Paused() { test_machine_set_running(); }
    } paused;
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    EXPECT_TRUE(r.take().empty());
    InputEventList events = {};
    InputEvent evt = {};
    InputKeyEvent key = {};
    KeyValue kv = {};
    kv.type = KEY_VALUE_KIND_ZCODE;
    kv.u.zcode.data = Z_KEY_CODE_A;
    key.key = &kv;
    evt.type = INPUT_EVENT_KIND_KEY;
    evt.u.key.data = &key;
    events.value = &evt;
    Error *err = nullptr;
    // The direct call above drops the key silently, whereas the command has to report the refusal
    // to its caller.
    zmp_input_send_event(false, nullptr, false, 0, &events, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "VM not running");
    error_free(err);
}

TEST_F(InputTest, SendKeyPressesInOrderAndReleasesInReverse)
{
    InputRecorder r("r", KEY);
    KeyValue keys[3] = {};
    const ZKeyCode codes[3] = {Z_KEY_CODE_CTRL, Z_KEY_CODE_ALT, Z_KEY_CODE_DELETE};
    KeyValueList nodes[3] = {};
    for (int i = 0; i < 3; i++) {
        keys[i].type = KEY_VALUE_KIND_ZCODE;
        keys[i].u.zcode.data = codes[i];
        nodes[i].value = &keys[i];
        nodes[i].next = i < 2 ? &nodes[i + 1] : nullptr;
    }
    // A number key counts as its zcode.
    keys[1].type = KEY_VALUE_KIND_NUMBER;
    // Replaces the ALT zcode stored by the loop; the key must still be reported as alt.
    keys[1].u.number.data = 0x38;
    const int64_t start = vclock();
    // No hold time is given, so the default of 10 ms separates the steps: three presses at 0, 10
    // and 20 ms, then three releases at 30, 40 and 50 ms.
    zmp_send_key(&nodes[0], false, 0, &error_abort);
    std::vector<std::pair<int64_t, std::string>> seen;
    for (int i = 0; i < 20; i++) {
        // The record is read before the clock moves on, so each key is stamped with the time at
        // which it arrived, in milliseconds since the command.
        for (const std::string &e : r.take()) {
            if (e != "sync") {
                seen.emplace_back((vclock() - start) / 1000000, e);
            }
        }
        const int64_t deadline = zyva_clock_deadline_ns_all(ZYVA_CLOCK_VIRTUAL);
        if (deadline < 0) {
            break;
        }
        warp_to(vclock() + deadline);
    }
    const std::vector<std::pair<int64_t, std::string>> want = {
        {0, "key ctrl down"},   {10, "key alt down"}, {20, "key delete down"},
        {30, "key delete up"}, {40, "key alt up"},    {50, "key ctrl up"},
    };
    EXPECT_EQ(seen, want);
}

TEST_F(InputTest, SendKeyRefusesANegativeHoldTimeAndHoldsALongOneAsLongAs32BitsAllow)
{
    InputRecorder r("r", KEY);
    KeyValue key = {};
    key.type = KEY_VALUE_KIND_ZCODE;
    key.u.zcode.data = Z_KEY_CODE_CTRL;
    KeyValueList node = {};
    node.value = &key;

    Error *err = nullptr;
    zmp_send_key(&node, true, -1, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "Parameter 'hold-time' expects a non-negative number");
    error_free(err);
    EXPECT_TRUE(r.take().empty());
    // A negative deadline means no timer is armed: the refused command left nothing in the queue
    // either.
    EXPECT_LT(zyva_clock_deadline_ns_all(ZYVA_CLOCK_VIRTUAL), 0);

    // 2^32 + 10 ms is not cut to 10 ms.
    zmp_send_key(&node, true, (int64_t(1) << 32) + 10, &error_abort);
    bool down = false;
    for (const std::string &e : r.take()) {
        down |= e == "key ctrl down";
    }
    EXPECT_TRUE(down);
    EXPECT_EQ(zyva_clock_deadline_ns_all(ZYVA_CLOCK_VIRTUAL), int64_t(UINT32_MAX) * 1000000);
    // Let the queue drain so later tests start empty.
    for (int i = 0; i < 4; i++) {
        const int64_t deadline = zyva_clock_deadline_ns_all(ZYVA_CLOCK_VIRTUAL);
        if (deadline < 0) {
            break;
        }
        warp_to(vclock() + deadline);
    }
    r.take();
}

TEST_F(InputTest, QueryMiceListsPointerHandlersNewestFirst)
{
    // The keyboard takes no pointer events and must be absent from the reply.
    InputRecorder keyboard("kbd", KEY);
    InputRecorder tablet("tablet", ABS);
    InputRecorder mouse("mouse", REL);
    // [tablet, mouse] in list order: the reply is [mouse, tablet].
    MouseInfoList *mice = zmp_query_mice(&error_abort);
    ASSERT_NE(mice, nullptr);
    ASSERT_NE(mice->next, nullptr);
    EXPECT_STREQ(mice->value->name, "mouse");
    EXPECT_FALSE(mice->value->current);
    EXPECT_FALSE(mice->value->absolute);
    EXPECT_EQ(mice->value->index, mouse.state->id);
    EXPECT_STREQ(mice->next->value->name, "tablet");
    // The tablet registered before the mouse, so it is the current pointer although the reply
    // lists it second.
    EXPECT_TRUE(mice->next->value->current);
    EXPECT_TRUE(mice->next->value->absolute);
    EXPECT_EQ(mice->next->next, nullptr);
    // The reply belongs to the caller; this frees the whole list, nodes and values.
    zapi_free_MouseInfoList(mice);
    EXPECT_TRUE(input_is_absolute());
}

TEST_F(InputTest, ModeChangesAreNotified)
{
    struct Count {
        // Must stay the first member: the callback gets a pointer to n and casts it back to the
        // enclosing Count.
        Notifier n;
        int calls = 0;
    } count;
    count.n.notify = [](Notifier *n, void *) { reinterpret_cast<Count *>(n)->calls++; };
    input_add_mouse_mode_notifier(&count.n);
    {
        // The inner scope ends while the notifier is still registered, so the removal of the
        // handlers is counted too. The tablet joins behind the mouse, which leaves the mode
        // relative and the count at 0.
        InputRecorder mouse("mouse", REL);
        EXPECT_FALSE(input_is_absolute());
        InputRecorder tablet("tablet", ABS);
        EXPECT_EQ(count.calls, 0);
        input_handler_activate(tablet.state);
        EXPECT_EQ(count.calls, 1);
        EXPECT_TRUE(input_is_absolute());
    }
    // Locals are destroyed in reverse order: the tablet goes first and the mode falls back to
    // relative, which is the second call. The mouse going away afterwards changes no mode.
    EXPECT_EQ(count.calls, 2);
    // The notifier lives on this test's stack, so it has to be removed before the function
    // returns.
    input_remove_mouse_mode_notifier(&count.n);
}

TEST_F(InputTest, InputSendEventChecksEveryEventBeforeSendingAny)
{
    InputRecorder kbd("kbd", KEY);
    KeyValue kv = {};
    kv.type = KEY_VALUE_KIND_ZCODE;
    kv.u.zcode.data = Z_KEY_CODE_A;
    InputKeyEvent key = {&kv, true};
    InputBtnEvent btn = {INPUT_BUTTON_LEFT, true};
    InputEvent evts[2] = {};
    evts[0].type = INPUT_EVENT_KIND_KEY;
    evts[0].u.key.data = &key;
    evts[1].type = INPUT_EVENT_KIND_BTN;
    evts[1].u.btn.data = &btn;
    // Each element is {next, value}. The key comes first and has a taker, the button has none, so
    // the key would reach the recorder if events were sent while still being checked.
    InputEventList list[2] = {{&list[1], &evts[0]}, {nullptr, &evts[1]}};
    Error *err = nullptr;
    zmp_input_send_event(false, nullptr, false, 0, &list[0], &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "Input handler not found for event type btn");
    error_free(err);
    EXPECT_TRUE(kbd.take().empty());

    // error_free leaves err pointing at freed memory. Without the reset, the next ASSERT would
    // pass even if the command reported nothing.
    err = nullptr;
    zmp_input_send_event(true, "no-such-display", false, 0, &list[0], &err);
    ASSERT_NE(err, nullptr);
    // The same list would also fail for want of a button handler; this error class shows that the
    // display name is looked up first.
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    error_free(err);
}

TEST_F(InputTest, InputSendEventConvertsKeyNumbersWithTheirOwnSync)
{
    InputRecorder kbd("kbd", KEY);
    InputRecorder mouse("mouse", REL);
    KeyValue numbers[3] = {};
    // The low 32 bits of the last value are 0x1e, so cutting it to 32 bits would wrongly press A a
    // second time.
    const int64_t values[3] = {0x1e, -1, (int64_t(1) << 32) + 0x1e};
    InputKeyEvent keys[3] = {};
    InputEvent evts[4] = {};
    InputEventList list[4] = {};
    for (int i = 0; i < 3; i++) {
        numbers[i].type = KEY_VALUE_KIND_NUMBER;
        numbers[i].u.number.data = values[i];
        keys[i] = {&numbers[i], true};
        evts[i].type = INPUT_EVENT_KIND_KEY;
        evts[i].u.key.data = &keys[i];
    }
    InputMoveEvent move = {INPUT_AXIS_X, 7};
    evts[3].type = INPUT_EVENT_KIND_REL;
    evts[3].u.rel.data = &move;
    for (int i = 0; i < 4; i++) {
        list[i] = {i < 3 ? &list[i + 1] : nullptr, &evts[i]};
    }
    zmp_input_send_event(false, nullptr, false, 0, &list[0], &error_abort);
    // Only 0x1E names a key; -1 and 2^32 + 0x1E are no numbers of the table.
    EXPECT_EQ(kbd.take(), (std::vector<std::string>{"key a down", "sync", "key unmapped down",
                                                    "sync", "key unmapped down", "sync"}));
    // The mouse gets one sync after its move, while the keyboard, whose number keys each brought
    // their own, gets no extra one at the end.
    EXPECT_EQ(mouse.take(), (std::vector<std::string>{"rel x 7", "sync"}));
}

} // namespace
