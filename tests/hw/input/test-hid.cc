// The HID core fed through the input layer's handler list: keyboard reports
// one scancode byte per poll, the held-key list and roll-over, the queue's
// limits, the LED output report; mouse and tablet reports with their
// merging and full-queue rules; idle reports on the virtual clock; reset;
// and the saved state, whose ring positions are checked on load.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <vector>

#include "hw/boards.h"
#include "chardev/input-events.h"
#include "hw/input/hid.h"
#include "migration/vmstate-test-util.h"
#include "led-recorder.h"
#include "ui/input.h"
#include "sysemu/accel.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/ztest.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A transport: one HIDState and a count of its event callbacks.
struct Rig {
    // Must stay the first member: count_event() and HidTest::events() cast a HIDState pointer
    // straight back to its Rig, which works only while both share one address.
    HIDState hs;
    int events;
};

// Passed to hid_init() as the event callback. It counts calls only, so a test can tell an input
// that announced itself from one that was merged or dropped.
void count_event(HIDState *hs)
{
    reinterpret_cast<Rig *>(hs)->events++;
}

// A key by its number: the set 1 scancode, bit 7 for an 0xE0 prefix.
void key(int number, bool down)
{
    // For example SC_RCTRL, 0x9d, is scancode 0x1d with bit 7 set, which the core queues as two
    // bytes.
    KeyValue kv{};
    kv.type = KEY_VALUE_KIND_NUMBER;
    kv.u.number.data = number;
    send_key_value(&kv, down);
}

// Pause goes by key code, because its three-byte sequence cannot be written as one scancode plus a
// prefix bit.
void pause_key(bool down)
{
    send_zcode(Z_KEY_CODE_PAUSE, down);
}

// Scancodes and the usages they give.
constexpr int SC_A = 0x1e, SC_B = 0x30, SC_C = 0x2e, SC_D = 0x20, SC_E = 0x12, SC_F = 0x21,
              SC_G = 0x22, SC_LSHIFT = 0x2a, SC_RCTRL = 0x9d, SC_RIGHT = 0xcd;
// Keyboard usages as they appear in report bytes 2 to 7; the letters run on from A = 0x04 in
// alphabetical order.
constexpr uint8_t U_A = 0x04, U_B = 0x05, U_C = 0x06, U_D = 0x07, U_E = 0x08, U_F = 0x09,
                  U_G = 0x0a, U_RIGHT = 0x4f;
// Bits of report byte 0, where modifiers show instead of taking a key slot.
constexpr uint8_t MOD_LSHIFT = 0x02, MOD_RCTRL = 0x10;

// Owns the devices of one test. They are made through make(), fed through the input layer and read
// back with the poll helpers, each of which returns only the bytes the core says it wrote.
class HidTest : public ::testing::Test {
protected:
    // Each test's devices leave the handler list when it ends.
    void TearDown() override
    {
        // hid_free() comes before delete, since the core's handler registration must be gone
        // before the memory it refers to.
        for (Rig *r : rigs_) {
            hid_free(&r->hs);
            delete r;
        }
    }

    // Returns a device that is initialised, reset and registered for input. The fixture keeps
    // ownership, so the pointer is good until TearDown(). The order of calls matters when a test
    // makes several devices, as it decides which of them gets the input.
    HIDState *make(int kind)
    {
        // The braces zero the whole Rig, so the event count starts at 0.
        auto *r = new Rig{};
        rigs_.push_back(r);
        hid_init(&r->hs, kind, count_event);
        hid_reset(&r->hs);
        return &r->hs;
    }

    // Only for a HIDState that came from make(); any other is not inside a Rig.
    static int events(HIDState *hs) { return reinterpret_cast<Rig *>(hs)->events; }

    // len may be at most 8, the size of the local buffer. A smaller len plays a host that asks for
    // a short report.
    static Bytes kbd_poll(HIDState *hs, int len = 8)
    {
        uint8_t buf[8] = {};
        int n = hid_keyboard_poll(hs, buf, len);
        return Bytes(buf, buf + n);
    }
    // The default of 6 is the length of a tablet report; a mouse fills only 4 of them: buttons, x,
    // y and wheel.
    static Bytes ptr_poll(HIDState *hs, int len = 6)
    {
        uint8_t buf[6] = {};
        int n = hid_pointer_poll(hs, buf, len);
        return Bytes(buf, buf + n);
    }
    // The report after every queued byte was taken.
    static Bytes kbd_drain(HIDState *hs)
    {
        // Polls once even when nothing is queued, so the result is always a real report. The loop
        // ends because a poll with room for 8 bytes takes one queued byte.
        Bytes r = kbd_poll(hs);
        while (hs->n) {
            r = kbd_poll(hs);
        }
        return r;
    }

    std::vector<Rig *> rigs_;
};

// ---- Keyboard ----

TEST_F(HidTest, KeysAndModifiersShowInTheBootReport)
{
    HIDState *hs = make(HID_KEYBOARD);
    key(SC_LSHIFT, true);
    key(SC_A, true);
    EXPECT_EQ(events(hs), 2);
    // One poll applies one queued byte, so the shift shows alone first and A only joins it in the
    // next report.
    EXPECT_EQ(kbd_poll(hs), (Bytes{MOD_LSHIFT, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(kbd_poll(hs), (Bytes{MOD_LSHIFT, 0, U_A, 0, 0, 0, 0, 0}));
    key(SC_A, false);
    key(SC_LSHIFT, false);
    EXPECT_EQ(kbd_poll(hs), (Bytes{MOD_LSHIFT, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(kbd_poll(hs), (Bytes(8, 0)));
    // Nothing queued: the same report again.
    EXPECT_EQ(kbd_poll(hs), (Bytes(8, 0)));
}

TEST_F(HidTest, APrefixedKeyTakesTwoPollsAndThePrefixDoesNotLinger)
{
    HIDState *hs = make(HID_KEYBOARD);
    key(SC_RCTRL, true);
    EXPECT_EQ(hs->n, 2u);
    // The first poll takes just the prefix byte, which changes nothing the host can see; the
    // second takes the key itself.
    EXPECT_EQ(kbd_poll(hs), (Bytes(8, 0)));
    EXPECT_EQ(kbd_poll(hs), (Bytes{MOD_RCTRL, 0, 0, 0, 0, 0, 0, 0}));
    // A follows a prefixed key here: were the prefix still in force, 0x1e would be looked up as a
    // prefixed key and U_A would be missing.
    key(SC_RIGHT, true);
    key(SC_A, true);
    EXPECT_EQ(kbd_drain(hs), (Bytes{MOD_RCTRL, 0, U_RIGHT, U_A, 0, 0, 0, 0}));
}

TEST_F(HidTest, PauseIsThreeBytesEndingInOneUsage)
{
    HIDState *hs = make(HID_KEYBOARD);
    pause_key(true);
    EXPECT_EQ(hs->n, 3u);
    kbd_poll(hs);
    // Bits 8 and 9 of modifiers lie above the eight that go into the report and hold the progress
    // through a multi-byte key: bit 9 after the first byte of Pause, bit 8 after the second, none
    // after the third.
    EXPECT_EQ(hs->kbd.modifiers, 1u << 9);
    kbd_poll(hs);
    EXPECT_EQ(hs->kbd.modifiers, 1u << 8);
    EXPECT_EQ(kbd_poll(hs), (Bytes{0, 0, 0x48, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hs->kbd.modifiers, 0u);
    pause_key(false);
    EXPECT_EQ(kbd_drain(hs), (Bytes(8, 0)));
    EXPECT_EQ(hs->kbd.modifiers, 0u);
}

TEST_F(HidTest, AShortBufferGetsWhatFitsAndBelowTwoBytesNothingIsTaken)
{
    HIDState *hs = make(HID_KEYBOARD);
    key(SC_A, true);
    key(SC_B, true);
    // A length of 1 has no room for the two leading bytes, so the poll returns nothing and both
    // keys stay queued.
    EXPECT_EQ(kbd_poll(hs, 1), Bytes{});
    EXPECT_EQ(hs->n, 2u);
    // Four bytes are the modifier byte, the reserved byte and two key slots. This poll takes A,
    // the next takes B, and both then fit.
    kbd_poll(hs, 4);
    EXPECT_EQ(kbd_poll(hs, 4), (Bytes{0, 0, U_A, U_B}));
}

TEST_F(HidTest, PressingAHeldKeyOrReleasingAnUnheldOneChangesNothing)
{
    HIDState *hs = make(HID_KEYBOARD);
    key(SC_A, true);
    // Repeats are sorted out when the bytes are polled, not when they are queued, so the check has
    // to drain the queue first.
    key(SC_A, true);
    key(SC_B, false);
    EXPECT_EQ(kbd_drain(hs), (Bytes{0, 0, U_A, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hs->kbd.keys, 1);
}

TEST_F(HidTest, SevenHeldKeysReportRollOverUntilOneIsReleased)
{
    HIDState *hs = make(HID_KEYBOARD);
    for (int sc : {SC_A, SC_B, SC_C, SC_D, SC_E, SC_F, SC_G}) {
        key(sc, true);
    }
    // The report has six key slots; with a seventh key held, each slot carries the roll-over code
    // 1 instead of a usage.
    EXPECT_EQ(kbd_drain(hs), (Bytes{0, 0, 1, 1, 1, 1, 1, 1}));
    // The last held key takes the released one's place.
    key(SC_C, false);
    EXPECT_EQ(kbd_drain(hs), (Bytes{0, 0, U_A, U_B, U_G, U_D, U_E, U_F}));
}

TEST_F(HidTest, ASeventeenthHeldKeyIsIgnored)
{
    HIDState *hs = make(HID_KEYBOARD);
    // Scancodes 0x02-0x12 are seventeen distinct non-modifier keys.
    for (int sc = 0x02; sc <= 0x11; sc++) {
        key(sc, true);
        // Polling after each press keeps the queue nearly empty, so the limit reached here is the
        // 16-entry held-key list and not the 16-byte queue.
        kbd_poll(hs);
    }
    EXPECT_EQ(hs->kbd.keys, 16);
    key(0x12, true);
    kbd_poll(hs);
    EXPECT_EQ(hs->kbd.keys, 16);
    // The ignored key never entered the list, so its release must not take another key out.
    key(0x12, false);
    kbd_poll(hs);
    EXPECT_EQ(hs->kbd.keys, 16);
    // Releasing a listed key makes room: the count goes 16, 15, 16, and the new key lands in the
    // last entry, index 15.
    key(0x02, false);
    key(0x12, true);
    kbd_drain(hs);
    EXPECT_EQ(hs->kbd.keys, 16);
    EXPECT_EQ(hs->kbd.key[15], U_E);
}

TEST_F(HidTest, AKeyEventThatDoesNotFitIsDroppedWhole)
{
    HIDState *hs = make(HID_KEYBOARD);
    // Fifteen one-byte events, alternating press and release. The last, i = 14, is a press, so A
    // ends up held.
    for (int i = 0; i < 15; i++) {
        key(SC_A, i % 2 == 0);
    }
    EXPECT_EQ(hs->n, 15u);
    EXPECT_EQ(events(hs), 15);
    // Needs two bytes where one is free. Queueing the prefix alone would change the meaning of the
    // next key, so neither byte goes in and no event is signalled.
    key(SC_RCTRL, true);
    EXPECT_EQ(hs->n, 15u);
    EXPECT_EQ(events(hs), 15);
    // A one-byte key still fits in the sixteenth place; the next one, C, finds the queue full.
    key(SC_B, true);
    EXPECT_EQ(hs->n, 16u);
    key(SC_C, true);
    EXPECT_EQ(hs->n, 16u);
    EXPECT_EQ(events(hs), 16);
    // The ring wraps: after draining, B (the sixteenth byte) is held.
    EXPECT_EQ(kbd_drain(hs), (Bytes{0, 0, U_A, U_B, 0, 0, 0, 0}));
}

TEST_F(HidTest, TheOutputReportSetsTheLeds)
{
    HIDState *hs = make(HID_KEYBOARD);
    struct Case {
        uint8_t report;
        int ledstate;
    };
    // The report's bits are Num Lock 0, Caps Lock 1 and Scroll Lock 2. The device keeps the raw
    // byte, while the LED listeners get it translated to the input layer's own flags.
    const Case cases[] = {
        {0x04, ZYVA_SCROLL_LOCK_LED},
        {0x01, ZYVA_NUM_LOCK_LED},
        {0x02, ZYVA_CAPS_LOCK_LED},
        {0x07, ZYVA_SCROLL_LOCK_LED | ZYVA_NUM_LOCK_LED | ZYVA_CAPS_LOCK_LED},
        {0x00, 0},
    };
    for (const Case &c : cases) {
        uint8_t buf[1] = {c.report};
        EXPECT_EQ(hid_keyboard_write(hs, buf, 1), 0);
        EXPECT_EQ(hs->kbd.leds, c.report);
        EXPECT_EQ(recorded_leds, c.ledstate) << int(c.report);
    }
    // With length 0 the 0x07 in the buffer must not be read: the LEDs go to 0.
    uint8_t buf[1] = {0x07};
    hid_keyboard_write(hs, buf, 0);
    EXPECT_EQ(hs->kbd.leds, 0);
}

TEST_F(HidTest, TheNewestKeyboardTakesKeyEvents)
{
    // Making the second keyboard is enough to divert the keys; no poll is needed, unlike with
    // pointers.
    HIDState *first = make(HID_KEYBOARD);
    HIDState *second = make(HID_KEYBOARD);
    key(SC_A, true);
    EXPECT_EQ(first->n, 0u);
    EXPECT_EQ(second->n, 1u);
}

// ---- Mouse and tablet ----

TEST_F(HidTest, LargeMotionIsReportedOverSeveralPolls)
{
    HIDState *hs = make(HID_MOUSE);
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 300);
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_Y, -130);
    input_sync();
    EXPECT_EQ(events(hs), 1);
    // Each axis moves at most 127 per report: 300 goes out as 127 + 127 + 46 and -130 as -127 - 3.
    // The event stays queued, n = 1, until both remainders are used up.
    EXPECT_EQ(ptr_poll(hs), (Bytes{0, 127, uint8_t(-127), 0}));
    EXPECT_EQ(hs->n, 1u);
    EXPECT_EQ(ptr_poll(hs), (Bytes{0, 127, uint8_t(-3), 0}));
    EXPECT_EQ(hs->n, 1u);
    EXPECT_EQ(ptr_poll(hs), (Bytes{0, 46, 0, 0}));
    EXPECT_EQ(hs->n, 0u);
}

TEST_F(HidTest, AnEmptyMouseQueueRepeatsTheButtonsWithoutMotion)
{
    HIDState *hs = make(HID_MOUSE);
    send_button(INPUT_BUTTON_LEFT, true);
    send_button(INPUT_BUTTON_MIDDLE, true);
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 5);
    input_sync();
    // Left is bit 0 and middle bit 2, giving 0x05. The motion is used up by this poll, while the
    // buttons stay as they are.
    EXPECT_EQ(ptr_poll(hs), (Bytes{0x05, 5, 0, 0}));
    EXPECT_EQ(ptr_poll(hs), (Bytes{0x05, 0, 0, 0}));
    // Buttons beyond the three have no bit.
    send_button(INPUT_BUTTON_SIDE, true);
    send_button(INPUT_BUTTON_RIGHT, true);
    input_sync();
    // Right adds bit 1, so 0x05 becomes 0x07, and the side button adds nothing. Two bytes are
    // enough to see the buttons.
    EXPECT_EQ(ptr_poll(hs, 2), (Bytes{0x07, 0}));
}

TEST_F(HidTest, TheWheelReportsUpAsPositive)
{
    HIDState *hs = make(HID_MOUSE);
    send_button(INPUT_BUTTON_WHEEL_UP, true);
    send_button(INPUT_BUTTON_WHEEL_UP, false);
    input_sync();
    EXPECT_EQ(ptr_poll(hs), (Bytes{0, 0, 0, 1}));
    // The wheel has no button bit: only its steps are reported.
    send_button(INPUT_BUTTON_WHEEL_DOWN, true);
    // Only presses count as steps: the release between the two presses adds none, so the sum is
    // -2.
    send_button(INPUT_BUTTON_WHEEL_DOWN, false);
    send_button(INPUT_BUTTON_WHEEL_DOWN, true);
    input_sync();
    EXPECT_EQ(ptr_poll(hs), (Bytes{0, 0, 0, uint8_t(-2)}));
}

TEST_F(HidTest, SyncsWithoutAButtonChangeMergeIntoOneEvent)
{
    HIDState *hs = make(HID_MOUSE);
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 10);
    input_sync();
    // The buttons match those of the event still waiting, so the motion is added to it, 10 + 5 =
    // 15, with no second callback.
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 5);
    input_sync();
    EXPECT_EQ(hs->n, 1u);
    EXPECT_EQ(events(hs), 1);
    // A button change starts a new event, so the host sees the motion and the click in the order
    // they happened.
    send_button(INPUT_BUTTON_LEFT, true);
    input_sync();
    EXPECT_EQ(hs->n, 2u);
    EXPECT_EQ(events(hs), 2);
    EXPECT_EQ(ptr_poll(hs), (Bytes{0, 15, 0, 0}));
    EXPECT_EQ(ptr_poll(hs), (Bytes{1, 0, 0, 0}));
}

TEST_F(HidTest, AFullPointerQueueKeepsCollectingTheNewestState)
{
    HIDState *hs = make(HID_MOUSE);
    // Toggling the button on each sync prevents merging and fills 15 entries. The sixteenth slot
    // of the ring is where new input is collected, so it cannot be queued as well.
    for (int i = 0; i < 15; i++) {
        send_button(INPUT_BUTTON_LEFT, i % 2 == 0);
        input_sync();
    }
    EXPECT_EQ(hs->n, 15u);
    // From here on input gathers in the collecting slot: motion adds up to 7 + 2 = 9, and the
    // buttons end as left up, right down.
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 7);
    send_button(INPUT_BUTTON_LEFT, false);
    input_sync();
    send_button(INPUT_BUTTON_RIGHT, true);
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 2);
    input_sync();
    EXPECT_EQ(hs->n, 15u);
    EXPECT_EQ(events(hs), 15);
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(ptr_poll(hs), (Bytes{uint8_t(i % 2 == 0), 0, 0, 0})) << i;
    }
    // The next input's sync publishes what was collected meanwhile.
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
    input_sync();
    // The 9 collected while full plus this 1 make 10, under the right button's bit 0x02.
    EXPECT_EQ(ptr_poll(hs), (Bytes{0x02, 10, 0, 0}));
}

TEST_F(HidTest, APointerTakesEventsFromItsFirstPollOn)
{
    HIDState *first = make(HID_MOUSE);
    HIDState *second = make(HID_MOUSE);
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
    input_sync();
    // The first mouse still gets the input although a newer one exists; a pointer that has not
    // been polled does not take over.
    EXPECT_EQ(first->n, 1u);
    ptr_poll(second);
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
    input_sync();
    EXPECT_EQ(first->n, 1u);
    EXPECT_EQ(second->n, 1u);
}

TEST_F(HidTest, TheTabletReportsItsPositionLittleEndian)
{
    HIDState *hs = make(HID_TABLET);
    // This position is replaced, not added to, by the next one: tablet axes are absolute.
    send_move(INPUT_EVENT_KIND_ABS, INPUT_AXIS_X, 100);
    input_sync();
    send_move(INPUT_EVENT_KIND_ABS, INPUT_AXIS_X, 0x1234);
    send_move(INPUT_EVENT_KIND_ABS, INPUT_AXIS_Y, INPUT_EVENT_ABS_MAX);
    send_button(INPUT_BUTTON_WHEEL_UP, true);
    input_sync();
    // The second sync moved the same event.
    EXPECT_EQ(hs->n, 1u);
    EXPECT_EQ(ptr_poll(hs), (Bytes{0, 0x34, 0x12, 0xff, 0x7f, 1}));
    EXPECT_EQ(hs->n, 0u);
    // With the queue empty the position and buttons repeat, but the wheel step is reported once
    // only.
    EXPECT_EQ(ptr_poll(hs), (Bytes{0, 0x34, 0x12, 0xff, 0x7f, 0}));
    EXPECT_EQ(ptr_poll(hs, 3), (Bytes{0, 0x34, 0x12}));
}

// ---- Idle reports, reset ----

class HidClockTest : public HidTest {
protected:
    // Idle reports hang on a virtual clock timer, which these tests move by hand with
    // ztest_clock_warp(), so no real time passes.
    static void SetUpTestSuite()
    {
        // The static initialiser does this set-up once per process and keeps its result, so
        // running the suite again does not repeat it.
        static bool once = [] {
            module_call_init(MODULE_INIT_ZOM);
            zyva_init_main_loop(&error_abort);
            // Kept for the whole run: the accelerator hangs off it.
            static Machine *m = g_new0(Machine, 1);
            AccelClass *ac = accel_find("ztest");
            return ac && accel_init_machine(ac, m) == 0;
        }();
        ASSERT_TRUE(once);
        ASSERT_TRUE(ztest_enabled());
        zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
    }
};

TEST_F(HidClockTest, AnIdleRateMakesAReportDueAfterItsPeriod)
{
    HIDState *hs = make(HID_KEYBOARD);
    // The idle rate counts in units of 4 ms: 2 makes a period of 8 ms, or 8000000 ns. The two
    // warps below stop one nanosecond short of it and exactly on it.
    hs->idle = 2;
    int64_t start = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    hid_set_next_idle(hs);
    ztest_clock_warp(start + 8000000 - 1);
    EXPECT_FALSE(hid_has_events(hs));
    ztest_clock_warp(start + 8000000);
    EXPECT_TRUE(hs->idle_pending);
    EXPECT_TRUE(hid_has_events(hs));
    EXPECT_EQ(events(hs), 1);
    // A poll answers the pending idle report even though no input is queued.
    kbd_poll(hs);
    EXPECT_FALSE(hid_has_events(hs));

    // Idle 0 stops the reports and drops the timer.
    hid_set_next_idle(hs);
    hs->idle = 0;
    hid_set_next_idle(hs);
    EXPECT_EQ(hs->idle_timer, nullptr);
    // A timer left armed at 8 ms would have fired at 16 ms; at 20 ms the event count is still 1.
    ztest_clock_warp(start + 20000000);
    EXPECT_EQ(events(hs), 1);
}

TEST_F(HidClockTest, ResetEmptiesEverythingButTheLeds)
{
    HIDState *hs = make(HID_KEYBOARD);
    key(SC_LSHIFT, true);
    key(SC_A, true);
    // Takes one of the bytes, so that head, the queue count, the modifiers and the held keys all
    // have something for the reset to clear.
    kbd_poll(hs);
    key(SC_B, true);
    uint8_t leds[1] = {0x02};
    hid_keyboard_write(hs, leds, 1);
    // Protocol 0 is the boot protocol; the reset must bring back 1, the report protocol.
    hs->protocol = 0;
    hs->idle = 5;
    hid_set_next_idle(hs);

    hid_reset(hs);
    EXPECT_EQ(hs->n, 0u);
    EXPECT_EQ(hs->head, 0u);
    EXPECT_EQ(hs->kbd.keys, 0);
    EXPECT_EQ(hs->kbd.modifiers, 0u);
    EXPECT_EQ(hs->kbd.leds, 0x02);
    EXPECT_EQ(hs->protocol, 1);
    EXPECT_EQ(hs->idle, 0);
    EXPECT_EQ(hs->idle_timer, nullptr);
    EXPECT_EQ(kbd_poll(hs), (Bytes(8, 0)));
}

// ---- Saved state ----

TEST_F(HidTest, KeyboardStateSurvivesASaveAndLoad)
{
    HIDState *src = make(HID_KEYBOARD);
    key(SC_LSHIFT, true);
    key(SC_A, true);
    key(SC_RCTRL, true);
    // Four bytes are queued: shift, A, the prefix and right control. Three polls stop between the
    // prefix and its key, so the save has to carry the half-read sequence.
    kbd_poll(src);
    kbd_poll(src);
    kbd_poll(src);
    uint8_t leds[1] = {0x05};
    hid_keyboard_write(src, leds, 1);

    HIDState *dst = make(HID_KEYBOARD);
    ASSERT_EQ(vmstate_save_then_load(&vmstate_hid_keyboard_device, src, dst), 0);
    EXPECT_EQ(dst->head, src->head);
    EXPECT_EQ(dst->n, 1u);
    EXPECT_EQ(dst->kbd.leds, 0x05);
    EXPECT_EQ(dst->kbd.modifiers, src->kbd.modifiers);
    // The last byte is read as right control only if the loaded modifiers still hold the prefix:
    // 0x02 | 0x10 in byte 0.
    EXPECT_EQ(kbd_poll(dst), (Bytes{MOD_LSHIFT | MOD_RCTRL, 0, U_A, 0, 0, 0, 0, 0}));
}

TEST_F(HidTest, ALoadThatPutsTheRingOutOfRangeIsRefused)
{
    struct Case {
        const char *what;
        int kind;
        uint32_t head, n;
        int32_t keys;
    };
    // Each row breaks one limit: head must be 0 to 15, the queue count 0 to 16 and the held keys 0
    // to 16.
    const Case cases[] = {
        {"keyboard head", HID_KEYBOARD, 16, 0, 0},
        {"keyboard count", HID_KEYBOARD, 0, 17, 0},
        {"held keys", HID_KEYBOARD, 0, 0, 17},
        {"negative held keys", HID_KEYBOARD, 0, 0, -1},
        {"mouse head", HID_MOUSE, 16, 0, 0},
        {"mouse count", HID_MOUSE, 3, 17, 0},
        {"tablet head", HID_TABLET, 0xffffffff, 1, 0},
    };
    for (const Case &c : cases) {
        const VMStateDescription *vmsd =
            c.kind == HID_KEYBOARD ? &vmstate_hid_keyboard_device : &vmstate_hid_ptr_device;
        HIDState *src = make(c.kind);
        // The fields are set directly, as no input could bring the device to these values. Saving
        // accepts them; the check is on load.
        src->head = c.head;
        src->n = c.n;
        if (c.kind == HID_KEYBOARD) {
            src->kbd.keys = c.keys;
        }
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vmstate_save_to_bytes(vmsd, src, &bytes), 0);
        HIDState *dst = make(c.kind);
        EXPECT_EQ(vmstate_load_from_bytes(vmsd, dst, bytes), -EINVAL) << c.what;

        // The edge values themselves load.
        src->head = 15;
        src->n = 16;
        if (c.kind == HID_KEYBOARD) {
            src->kbd.keys = 16;
        }
        ASSERT_EQ(vmstate_save_to_bytes(vmsd, src, &bytes), 0);
        EXPECT_EQ(vmstate_load_from_bytes(vmsd, dst, bytes), 0) << c.what;
    }
}

TEST_F(HidTest, AFullPointerRingLoadsAsItsNewestEventAlone)
{
    for (int kind : {HID_MOUSE, HID_TABLET}) {
        HIDState *src = make(kind);
        // With all 16 entries counted, the collecting slot is (5 + 16) % 16 = 5, the head itself,
        // so entry 5 holds the newest state. Entry 6 differs in every field to show up a wrong
        // pick.
        src->head = 5;
        src->n = 16;
        src->ptr.queue[5] = {.xdx = 9, .ydy = -4, .dz = 2, .buttons_state = 3};
        src->ptr.queue[6] = {.xdx = 1, .ydy = 1, .dz = 1, .buttons_state = 1};
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_hid_ptr_device, src, &bytes), 0);
        HIDState *dst = make(kind);
        ASSERT_EQ(vmstate_load_from_bytes(&vmstate_hid_ptr_device, dst, bytes), 0);
        EXPECT_EQ(dst->head, 0u);
        EXPECT_EQ(dst->n, 1u);
        if (kind == HID_MOUSE) {
            // A mouse keeps the buttons and wheel but not the motion. The stored wheel value
            // counts down as positive, so 2 is reported as -2.
            EXPECT_EQ(ptr_poll(dst), (Bytes{3, 0, 0, uint8_t(-2)}));
        } else {
            // A tablet's position is absolute and is kept: 9 is 09 00, and -4 is 0xfffc, low byte
            // first.
            EXPECT_EQ(ptr_poll(dst), (Bytes{3, 9, 0, 0xfc, 0xff, uint8_t(-2)}));
        }
    }
}

} // namespace
