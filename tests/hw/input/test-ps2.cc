// The PS/2 keyboard and mouse on their own, fed through the input layer's
// handler list: the queue and its interrupt callback, scancode sets 1-3
// with and without translation, the long Pause and Print Screen
// sequences, the keyboard's and the mouse's command sets, movement packets
// in stream and remote mode, the wheel-mouse detection, reset, and the
// saved state, whose read position is checked on load.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <ios>
#include <string>
#include <vector>

#include "chardev/input-events.h"
#include "hw/input/ps2.h"
#include "log-capture.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "led-recorder.h"
#include "ui/input.h"
#include "util/main-loop.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What a device's owner sees: every level of the callback.
struct Owner {
    // Levels are kept in call order and repeats are not merged, so a test can tell a line that was
    // lowered and raised again from one that was left alone.
    std::vector<int> levels;
};

// Both init calls in SetUp pass this callback along with the address of the device's own Owner,
// which keeps keyboard and mouse levels apart.
void record_level(void *opaque, int level)
{
    static_cast<Owner *>(opaque)->levels.push_back(level);
}

// The loop tests the count before each read, because a read of an empty queue still returns a
// byte. Every read also calls the owner's callback, so tests that check levels clear the record
// first.
Bytes drain(PS2State *s)
{
    Bytes out;
    while (s->queue.count > 0) {
        out.push_back(uint8_t(ps2_read_data(s)));
    }
    return out;
}

class Ps2Test : public ::testing::Test {
protected:
    // The I/O thread lock is held from here until TearDown, so the whole test body calls the
    // device code under it.
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        // Devices live for the program; every test makes its own and puts
        // it at the head of the input list.
        kbd_ = ps2_kbd_init(record_level, &kbd_owner_);
        mouse_ = ps2_mouse_init(record_level, &mouse_owner_);
        input_handler_activate(kbd_->common.input);
        input_handler_activate(mouse_->common.input);
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // All bytes are written before the queue is drained, so a command and its argument reach the
    // device back to back and their replies come out as one sequence. Anything left in the queue
    // earlier would come out in front of them.
    Bytes kbd_write(std::initializer_list<int> bytes)
    {
        for (int b : bytes) {
            ps2_write_keyboard(kbd_, b);
        }
        return drain(&kbd_->common);
    }
    Bytes mouse_write(std::initializer_list<int> bytes)
    {
        for (int b : bytes) {
            ps2_write_mouse(mouse_, b);
        }
        return drain(&mouse_->common);
    }
    // One call sends one edge, chosen by down. The result is that edge's bytes alone as long as
    // the queue was empty before.
    Bytes press_release(ZKeyCode zcode, bool down)
    {
        send_zcode(zcode, down);
        return drain(&kbd_->common);
    }

    Owner kbd_owner_;
    Owner mouse_owner_;
    PS2KbdState *kbd_ = nullptr;
    PS2MouseState *mouse_ = nullptr;
};

// ---- The queue ----

TEST_F(Ps2Test, ReadsRaiseAndLowerTheCallbackAndAnEmptyQueueRepeatsItsLastByte)
{
    // Queueing calls the callback with 1 for each byte, even when the line is already high, hence
    // two entries for two bytes.
    ps2_queue(&kbd_->common, 0x12);
    ps2_queue(&kbd_->common, 0x34);
    EXPECT_EQ(kbd_owner_.levels, (std::vector<int>{1, 1}));
    kbd_owner_.levels.clear();

    // A read first lowers the line and then sets it to whether bytes remain. The first read gives
    // 0, 1 and the second, which empties the queue, gives 0, 0.
    EXPECT_EQ(ps2_read_data(&kbd_->common), 0x12u);
    EXPECT_EQ(kbd_owner_.levels, (std::vector<int>{0, 1}));
    EXPECT_EQ(ps2_read_data(&kbd_->common), 0x34u);
    EXPECT_EQ(kbd_owner_.levels, (std::vector<int>{0, 1, 0, 0}));

    // Nothing queued: the last byte again, and no callback.
    kbd_owner_.levels.clear();
    EXPECT_EQ(ps2_read_data(&kbd_->common), 0x34u);
    EXPECT_EQ(ps2_read_data(&kbd_->common), 0x34u);
    EXPECT_TRUE(kbd_owner_.levels.empty());
}

TEST_F(Ps2Test, TheRingHoldsFifteenBytesAndWrapsAfterSixteen)
{
    // The values run from 0x40 to 0x53. A full ring drops the new byte rather than the oldest one,
    // so 0x40 to 0x4e survive and the last five are lost.
    for (int i = 0; i < 20; i++) {
        ps2_queue(&kbd_->common, 0x40 + i);
    }
    Bytes first = drain(&kbd_->common);
    ASSERT_EQ(first.size(), 15u);
    EXPECT_EQ(first.front(), 0x40);
    EXPECT_EQ(first.back(), 0x4e);

    // Read position 15: the next byte lands in the last slot, the one
    // after it at 0.
    ps2_queue(&kbd_->common, 0x71);
    ps2_queue(&kbd_->common, 0x72);
    EXPECT_EQ(drain(&kbd_->common), (Bytes{0x71, 0x72}));
    // The read position was 15, and two reads move it to 17, which wraps at 16 to 1.
    EXPECT_EQ(kbd_->common.queue.rptr, 1);

    // An empty read at position 0 answers the 16th slot.
    ps2_queue(&kbd_->common, 0x73);
    // 0x73 went into slot 1 and these fourteen zeros fill slots 2 to 15. That is exactly the
    // fifteen bytes the ring takes, and draining them brings the read position round to 0.
    for (int i = 0; i < 14; i++) {
        ps2_queue(&kbd_->common, 0x00);
    }
    drain(&kbd_->common);
    ASSERT_EQ(kbd_->common.queue.rptr, 0);
    EXPECT_EQ(ps2_read_data(&kbd_->common), 0x00u);
    // The slot before position 0 must be found by wrapping at the ring's 16 slots, not at the end
    // of the larger buffer. Changing slot 15 by hand shows that the repeated byte is read from
    // there and not from a separate copy.
    kbd_->common.queue.data[PS2_QUEUE_SIZE - 1] = 0x99;
    EXPECT_EQ(ps2_read_data(&kbd_->common), 0x99u);
}

TEST_F(Ps2Test, AKeyThatDoesNotFitLosesItsTail)
{
    // Fourteen bytes leave one free place out of fifteen.
    for (int i = 0; i < 14; i++) {
        ps2_queue(&kbd_->common, 0x01);
    }
    // Set 2 release of Up: E0 F0 75, of which only E0 fits.
    send_zcode(Z_KEY_CODE_UP, false);
    Bytes got = drain(&kbd_->common);
    ASSERT_EQ(got.size(), 15u);
    EXPECT_EQ(got.back(), 0xe0);

    // With the ring full, the key press is lost whole and the bytes already queued stay as they
    // were.
    for (int i = 0; i < 15; i++) {
        ps2_queue(&kbd_->common, 0x01);
    }
    send_zcode(Z_KEY_CODE_A, true);
    EXPECT_EQ(drain(&kbd_->common), Bytes(15, 0x01));
}

// ---- Scancode sets ----

TEST_F(Ps2Test, KeysInEachSetAndWithTranslation)
{
    // One key in one scancode set: the bytes expected for the press and for the release, each
    // drained separately.
    struct Case {
        int set;
        bool translate;
        ZKeyCode zcode;
        Bytes press, release;
    } cases[] = {
        {1, false, Z_KEY_CODE_A, {0x1e}, {0x9e}},
        {1, false, Z_KEY_CODE_UP, {0xe0, 0x48}, {0xe0, 0xc8}},
        {1, false, Z_KEY_CODE_CTRL_R, {0xe0, 0x1d}, {0xe0, 0x9d}},
        {2, false, Z_KEY_CODE_A, {0x1c}, {0xf0, 0x1c}},
        {2, false, Z_KEY_CODE_UP, {0xe0, 0x75}, {0xe0, 0xf0, 0x75}},
        {2, false, Z_KEY_CODE_F7, {0x83}, {0xf0, 0x83}},
        {2, false, Z_KEY_CODE_KP_DIVIDE, {0xe0, 0x4a}, {0xe0, 0xf0, 0x4a}},
        {2, false, Z_KEY_CODE_META_L, {0xe0, 0x1f}, {0xe0, 0xf0, 0x1f}},
        {3, false, Z_KEY_CODE_A, {0x1c}, {0xf0, 0x1c}},
        {3, false, Z_KEY_CODE_ESC, {0x08}, {0xf0, 0x08}},
        {3, false, Z_KEY_CODE_F1, {0x07}, {0xf0, 0x07}},
        {3, false, Z_KEY_CODE_UP, {0x63}, {0xf0, 0x63}},
        {3, false, Z_KEY_CODE_CTRL, {0x11}, {0xf0, 0x11}},
        // Pause and Print Screen go through the set-3 table.
        {3, false, Z_KEY_CODE_PAUSE, {0x62}, {0xf0, 0x62}},
        {3, false, Z_KEY_CODE_PRINT, {0x57}, {0xf0, 0x57}},
        // Translated set 2: the break prefix becomes bit 7 of one byte.
        {2, true, Z_KEY_CODE_A, {0x1e}, {0x9e}},
        {2, true, Z_KEY_CODE_UP, {0xe0, 0x48}, {0xe0, 0xc8}},
        {2, true, Z_KEY_CODE_F7, {0x41}, {0xc1}},
        // Translation applies to set 1 and 3 bytes as well.
        {1, true, Z_KEY_CODE_A, {0x03}, {0x9e}},
    };
    for (const Case &c : cases) {
        // The set is stored directly instead of being sent as command 0xf0, whose acknowledgements
        // would land in the queue.
        kbd_->scancode_set = c.set;
        ps2_keyboard_set_translation(kbd_, c.translate);
        EXPECT_EQ(press_release(c.zcode, true), c.press) << c.set << " " << int(c.zcode);
        EXPECT_EQ(press_release(c.zcode, false), c.release) << c.set << " " << int(c.zcode);
        // Under translation the 0xf0 prefix is swallowed and remembered in need_high_bit until the
        // next byte: F0 1C becomes 0x1e with bit 7 set, 0x9e. A flag still set here would put bit
        // 7 on the next case's first byte.
        EXPECT_FALSE(kbd_->need_high_bit);
    }
}

// Each event is sent once in plain set 1 and once in translated set 2, and the two byte strings
// must match. Pause, for example, is E1 14 77 E1 F0 14 F0 77 in set 2, which translates to set 1's
// E1 1D 45 E1 9D C5.
TEST_F(Ps2Test, TranslatedSetTwoIsSetOneForEveryKey)
{
    for (int z = 1; z < Z_KEY_CODE__MAX; z++) {
        // Keys without an entry in the set 1 table have nothing to compare against.
        if (!zcode_to_atset1[z]) {
            continue;
        }
        ZKeyCode zcode = ZKeyCode(z);
        // The press comes before the release, and both sets see the same edge before the next one
        // is sent. The modifier state is therefore the same for both, which matters because held
        // modifiers change the Pause and Print Screen sequences.
        for (bool down : {true, false}) {
            kbd_->scancode_set = 1;
            ps2_keyboard_set_translation(kbd_, 0);
            Bytes set1 = press_release(zcode, down);
            kbd_->scancode_set = 2;
            ps2_keyboard_set_translation(kbd_, 1);
            EXPECT_EQ(press_release(zcode, down), set1) << z << " down " << down;
        }
        // Release the modifiers again for the next key.
        kbd_->modifiers = 0;
    }
}

TEST_F(Ps2Test, AKeyValueInNumberFormIsMappedToItsKey)
{
    KeyValue kv{};
    kv.type = KEY_VALUE_KIND_NUMBER;
    // Bit 7 of the number stands for the E0 prefix: 0xc8 is E0 48, which is Up in set 1. The
    // keyboard is in set 2 after its init, so it sends E0 75.
    kv.u.number.data = 0xc8; // Up
    send_key_value(&kv, true);
    EXPECT_EQ(drain(&kbd_->common), (Bytes{0xe0, 0x75}));
    kv.u.number.data = 0x37; // the keypad's '*'
    send_key_value(&kv, true);
    EXPECT_EQ(drain(&kbd_->common), (Bytes{0x7c}));
}

// Pause sends its make and break codes together on the press and nothing on the release. Print
// Screen depends on the held modifier: Alt is released and pressed again around a separate code
// (B8 38 54 in set 1), Shift or Ctrl gives the bare E0 37, and with no modifier a fake shift E0 2A
// goes in front.
TEST_F(Ps2Test, PauseAndPrintScreenSequences)
{
    struct Case {
        int set;
        ZKeyCode held; // Z_KEY_CODE_UNMAPPED: none
        ZKeyCode zcode;
        Bytes press, release;
    } cases[] = {
        {1, Z_KEY_CODE_CTRL, Z_KEY_CODE_PAUSE, {0xe0, 0x46, 0xe0, 0xc6}, {}},
        {1, Z_KEY_CODE_UNMAPPED, Z_KEY_CODE_PAUSE, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}, {}},
        {2, Z_KEY_CODE_CTRL_R, Z_KEY_CODE_PAUSE, {0xe0, 0x7e, 0xe0, 0xf0, 0x7e}, {}},
        {2, Z_KEY_CODE_UNMAPPED, Z_KEY_CODE_PAUSE,
         {0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77}, {}},
        {1, Z_KEY_CODE_ALT, Z_KEY_CODE_PRINT, {0xb8, 0x38, 0x54}, {0xd4, 0xb8, 0x38}},
        {1, Z_KEY_CODE_ALT_R, Z_KEY_CODE_PRINT, {0xe0, 0xb8, 0xe0, 0x38, 0x54},
         {0xd4, 0xe0, 0xb8, 0xe0, 0x38}},
        {1, Z_KEY_CODE_SHIFT, Z_KEY_CODE_PRINT, {0xe0, 0x37}, {0xe0, 0xb7}},
        {1, Z_KEY_CODE_UNMAPPED, Z_KEY_CODE_PRINT, {0xe0, 0x2a, 0xe0, 0x37},
         {0xe0, 0xb7, 0xe0, 0xaa}},
        {2, Z_KEY_CODE_ALT, Z_KEY_CODE_PRINT, {0xf0, 0x11, 0x11, 0x84},
         {0xf0, 0x84, 0xf0, 0x11, 0x11}},
        {2, Z_KEY_CODE_ALT_R, Z_KEY_CODE_PRINT, {0xe0, 0xf0, 0x11, 0xe0, 0x11, 0x84},
         {0xf0, 0x84, 0xe0, 0xf0, 0x11, 0xe0, 0x11}},
        {2, Z_KEY_CODE_CTRL, Z_KEY_CODE_PRINT, {0xe0, 0x7c}, {0xe0, 0xf0, 0x7c}},
        {2, Z_KEY_CODE_UNMAPPED, Z_KEY_CODE_PRINT, {0xe0, 0x12, 0xe0, 0x7c},
         {0xe0, 0xf0, 0x7c, 0xe0, 0xf0, 0x12}},
    };
    for (const Case &c : cases) {
        kbd_->scancode_set = c.set;
        // The modifier's own bytes are drained and discarded here, so the comparison below sees
        // the tested key alone.
        if (c.held != Z_KEY_CODE_UNMAPPED) {
            press_release(c.held, true);
        }
        EXPECT_EQ(press_release(c.zcode, true), c.press) << c.set << " " << int(c.held);
        EXPECT_EQ(press_release(c.zcode, false), c.release) << c.set << " " << int(c.held);
        if (c.held != Z_KEY_CODE_UNMAPPED) {
            press_release(c.held, false);
        }
        // A modifier left behind would make the next case select a different sequence.
        EXPECT_EQ(kbd_->modifiers, 0u);
    }
}

TEST_F(Ps2Test, AKeyWithoutACodeIsLoggedAndQueuesNothing)
{
    // The capture has to exist before the key is sent, and its mask must include LOG_UNIMP for the
    // message to be recorded.
    LogCapture log(LOG_UNIMP);
    kbd_->scancode_set = 3;
    send_zcode(Z_KEY_CODE_AUDIOMUTE, true);
    EXPECT_EQ(kbd_->common.queue.count, 0);
    EXPECT_EQ(log.text(), "ps2: ignoring key with zcode " +
                              std::to_string(int(Z_KEY_CODE_AUDIOMUTE)) + "\n");
}

// ---- Keyboard commands ----

TEST_F(Ps2Test, KeyboardCommandsAndTheirReplies)
{
    // The bytes in written go out in order without draining in between, and replies holds
    // everything the keyboard queued for them. A two-byte command such as F3 20 is acknowledged
    // once for the command and once for its argument.
    struct Case {
        bool translate;
        std::vector<int> written;
        Bytes replies;
    } cases[] = {
        {false, {0x00}, {0xfa}},
        {false, {0xee}, {0xee}},
        {false, {0xf2}, {0xfa, 0xab, 0x83}},
        {true, {0xf2}, {0xfa, 0xab, 0x41}},
        {false, {0xf0, 0x00}, {0xfa, 0xfa, 0x02}},
        // The set number goes out translated: 0x02 reads as 0x41.
        {true, {0xf0, 0x00}, {0xfa, 0xfa, 0x41}},
        {false, {0xf0, 0x03, 0xf0, 0x00}, {0xfa, 0xfa, 0xfa, 0xfa, 0x03}},
        {false, {0xf0, 0x04}, {0xfa, 0xfe}},
        {false, {0xf3, 0x20}, {0xfa, 0xfa}},
        {false, {0xf4}, {0xfa}},
        {false, {0xf5}, {0xfa}},
        {false, {0xf6}, {0xfa}},
        {false, {0xff}, {0xfa, 0xaa}},
        {false, {0xab}, {0xfe}},
        {false, {0xe8}, {0xfe}},
    };
    for (const Case &c : cases) {
        // The reset must come before the translation setting because it turns translation off. It
        // also returns the keyboard to set 2, which is the set the F0 00 query reports in the
        // cases that have not changed it.
        ps2_kbd_reset(kbd_);
        ps2_keyboard_set_translation(kbd_, c.translate);
        for (int b : c.written) {
            ps2_write_keyboard(kbd_, b);
        }
        EXPECT_EQ(drain(&kbd_->common), c.replies) << std::hex << c.written[0];
        // A value of -1 means that no command is waiting for its argument. This holds after a
        // refused argument too: F0 04 is answered with FA FE and the next byte is a new command.
        EXPECT_EQ(kbd_->common.write_cmd, -1) << std::hex << c.written[0];
    }
}

// The LED state is checked in the device and in recorded_leds, which shows that each change is
// also passed on to the input layer.
TEST_F(Ps2Test, SetLedsPassesTheStateOnAndResetClearsIt)
{
    EXPECT_EQ(kbd_write({0xed, 0x05}), (Bytes{0xfa, 0xfa}));
    EXPECT_EQ(kbd_->ledstate, 5);
    EXPECT_EQ(recorded_leds, 5);

    // Set 3 is chosen so that the return to set 2 by command 0xf5 is visible. That command also
    // stops scanning and clears the LEDs, and 0xf4 starts scanning again.
    kbd_->scancode_set = 3;
    EXPECT_EQ(kbd_write({0xf5}), (Bytes{0xfa}));
    EXPECT_EQ(kbd_->scan_enabled, 0);
    EXPECT_EQ(kbd_->scancode_set, 2);
    EXPECT_EQ(kbd_->ledstate, 0);
    EXPECT_EQ(recorded_leds, 0);
    EXPECT_EQ(kbd_write({0xf4}), (Bytes{0xfa}));
    EXPECT_EQ(kbd_->scan_enabled, 1);
}

// Every field is first moved away from its reset value, so each check below shows either a real
// change or a value that was really kept. Unlike command 0xf5, the machine reset leaves ledstate
// alone.
TEST_F(Ps2Test, MachineResetKeepsTheLedsAndTheSwallowedBreakPrefix)
{
    kbd_write({0xed, 0x02});
    ps2_keyboard_set_translation(kbd_, 1);
    kbd_->scancode_set = 1;
    kbd_->need_high_bit = true;
    ps2_queue(&kbd_->common, 0x11);
    // Command 0xf0 takes an argument, so stopping here leaves write_cmd pending for the reset to
    // clear.
    ps2_write_keyboard(kbd_, 0xf0);
    kbd_owner_.levels.clear();

    ps2_kbd_reset(kbd_);
    // The reset reports the emptied queue with a single low level.
    EXPECT_EQ(kbd_owner_.levels, (std::vector<int>{0}));
    EXPECT_EQ(kbd_->common.queue.count, 0);
    EXPECT_EQ(kbd_->common.write_cmd, -1);
    EXPECT_EQ(kbd_->translate, 0);
    EXPECT_EQ(kbd_->scancode_set, 2);
    EXPECT_EQ(kbd_->scan_enabled, 0);
    EXPECT_EQ(kbd_->ledstate, 2);
    EXPECT_TRUE(kbd_->need_high_bit);
}

// ---- The mouse ----

TEST_F(Ps2Test, StreamModeSendsAPacketPerSync)
{
    EXPECT_EQ(mouse_write({0xf4}), (Bytes{0xfa}));
    // Moves and buttons are only collected here; the packet is built at input_sync().
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 10);
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_Y, 5); // the host counts downwards
    send_button(INPUT_BUTTON_LEFT, true);
    input_sync();
    // The first byte is the fixed bit 0x08, the negative-Y sign 0x20 and the left button 0x01. Y
    // is negated on the way in, so 5 downwards is sent as -5, which is 0xfb.
    EXPECT_EQ(drain(&mouse_->common), (Bytes{0x08 | 0x20 | 0x01, 0x0a, 0xfb}));

    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, -3);
    send_button(INPUT_BUTTON_LEFT, false);
    send_button(INPUT_BUTTON_RIGHT, true);
    send_button(INPUT_BUTTON_MIDDLE, true);
    input_sync();
    // X is now negative, which sets sign bit 0x10, and right (2) plus middle (4) give 0x06. Y is
    // zero because the previous packet used up its motion.
    EXPECT_EQ(drain(&mouse_->common), (Bytes{0x08 | 0x10 | 0x06, 0xfd, 0x00}));
    EXPECT_EQ(mouse_->mouse_dx, 0);
}

TEST_F(Ps2Test, LargeMotionIsSplitIntoPacketsWhileTheQueueHasRoom)
{
    mouse_write({0xf4});
    // One packet carries at most 127 per axis, so 300 goes out as 127, 127 and 46.
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 300);
    input_sync();
    EXPECT_EQ(drain(&mouse_->common),
              (Bytes{0x08, 127, 0x00, 0x08, 127, 0x00, 0x08, 46, 0x00}));

    // From 12 queued bytes on, no more packets: the rest waits.
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, -1000);
    input_sync();
    EXPECT_EQ(mouse_->common.queue.count, 12);
    // Four packets of three bytes reach the limit of 12, each taking 127, so -1000 + 508 = -492
    // stays for later.
    EXPECT_EQ(mouse_->mouse_dx, -1000 + 4 * 127);
    drain(&mouse_->common);

    // A polled packet that does not fit loses its tail.
    for (int i = 0; i < 12; i++) {
        ps2_queue(&mouse_->common, 0);
    }
    // The acknowledgement takes the 13th place, which leaves two for the packet. The header 0x18
    // (negative X) and 0x81 (-127, from the motion left above) fit, and the Y byte is dropped.
    ps2_write_mouse(mouse_, 0xeb);
    Bytes got = drain(&mouse_->common);
    ASSERT_EQ(got.size(), 15u);
    EXPECT_EQ(Bytes(got.begin() + 12, got.end()), (Bytes{0xfa, 0x18, 0x81}));
}

// The left button is pressed while reporting is on and released while it is off. The release is
// ignored, so the last packet still shows the button down: 0x08 | 0x01 = 0x09.
TEST_F(Ps2Test, DisabledReportingIgnoresInputButSyncStillSendsAPacket)
{
    mouse_write({0xf4});
    send_button(INPUT_BUTTON_LEFT, true);
    input_sync();
    drain(&mouse_->common);
    mouse_write({0xf5});
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 50);
    send_button(INPUT_BUTTON_LEFT, false);
    input_sync();
    // Zero motion and the last buttons.
    EXPECT_EQ(drain(&mouse_->common), (Bytes{0x09, 0x00, 0x00}));
    EXPECT_EQ(mouse_->mouse_dx, 0);
}

// The rates 200, 100, 80 select id 3 and 200, 200, 80 select id 4. Detection advances step by step
// and is no sliding window: in 200, 200, 200, 80 the third 200 breaks the sequence, so the final
// 80 finds nothing started. A leading 100 is harmless because no sequence has begun.
TEST_F(Ps2Test, SampleRateSequencesSelectTheWheelMice)
{
    struct Case {
        std::vector<int> rates;
        int id;
    } cases[] = {
        {{200, 100, 80}, 3},
        {{200, 200, 80}, 4},
        {{200, 200, 200, 80}, 0},
        {{100, 200, 100, 80}, 3},
        {{200, 100, 60}, 0},
    };
    for (const Case &c : cases) {
        // The reset takes the id back to 0, so a wheel type found by one case cannot pass for a
        // result of the next.
        ps2_mouse_reset(mouse_);
        for (int rate : c.rates) {
            EXPECT_EQ(mouse_write({0xf3, rate}), (Bytes{0xfa, 0xfa}));
        }
        EXPECT_EQ(mouse_write({0xf2}), (Bytes{0xfa, uint8_t(c.id)})) << c.rates.size();
        // The rate is stored as an ordinary setting whether or not it was part of a detection
        // sequence.
        EXPECT_EQ(mouse_->mouse_sample_rate, c.rates.back());
    }
}

TEST_F(Ps2Test, FourthPacketByteByMouseType)
{
    // Positive wheel_down_steps turn the wheel down and negative ones turn it up. The packet is
    // the one that follows the filler bytes.
    struct Case {
        int type;
        int wheel_down_steps;
        Bytes packet;
    } cases[] = {
        // No wheel: the motion is dropped.
        {0, 3, {0x08, 0x00, 0x00}},
        {3, 3, {0x08, 0x00, 0x00, 0x03}},
        {3, -200, {0x08, 0x00, 0x00, 0x81}},
        // Four bits of wheel, clamped to -7..7, and the side and extra
        // buttons in bits 4 and 5.
        {4, -9, {0x08, 0x00, 0x00, 0x39}},
        {4, 9, {0x08, 0x00, 0x00, 0x37}},
    };
    for (const Case &c : cases) {
        ps2_mouse_reset(mouse_);
        mouse_write({0xf4});
        // The type is set directly, which avoids the sample rate sequence and its replies.
        mouse_->mouse_type = uint8_t(c.type);
        InputButton wheel = c.wheel_down_steps > 0 ? INPUT_BUTTON_WHEEL_DOWN : INPUT_BUTTON_WHEEL_UP;
        for (int i = 0; i < abs(c.wheel_down_steps); i++) {
            // The press counts as one wheel step and the release adds nothing, so the loop count
            // equals the motion collected in mouse_dz.
            send_button(wheel, true);
            send_button(wheel, false);
        }
        if (c.type == 4) {
            send_button(INPUT_BUTTON_SIDE, true);
            send_button(INPUT_BUTTON_EXTRA, true);
        }
        // Eight bytes waiting leave room for one packet only.
        for (int i = 0; i < 8; i++) {
            ps2_queue(&mouse_->common, 0);
        }
        input_sync();
        Bytes got = drain(&mouse_->common);
        ASSERT_GE(got.size(), 8u);
        EXPECT_EQ(Bytes(got.begin() + 8, got.end()), c.packet) << c.type << " " << c.wheel_down_steps;
        // What a packet cannot carry stays in mouse_dz. Type 3 sends -200 as -127 (0x81) and keeps
        // -73; type 4 sends -9 as -7, whose low four bits are 9, and keeps -2. Type 0 has no wheel
        // byte and clears the whole amount.
        int reported = c.type == 3 ? std::clamp(c.wheel_down_steps, -127, 127)
                       : c.type == 4 ? std::clamp(c.wheel_down_steps, -7, 7)
                                     : c.wheel_down_steps;
        EXPECT_EQ(mouse_->mouse_dz, c.wheel_down_steps - reported);
    }
}

TEST_F(Ps2Test, RemoteModeKeepsMotionUntilReadData)
{
    mouse_write({0xf4});
    EXPECT_EQ(mouse_write({0xf0}), (Bytes{0xfa}));
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 200);
    input_sync();
    EXPECT_EQ(mouse_->common.queue.count, 0);
    // Command 0xeb sends one packet and not a series, so 127 of the 200 go out and 73 remain.
    EXPECT_EQ(mouse_write({0xeb}), (Bytes{0xfa, 0x08, 127, 0x00}));
    EXPECT_EQ(mouse_->mouse_dx, 73);
    EXPECT_EQ(mouse_write({0xea}), (Bytes{0xfa}));
    // This move adds no motion; the 73 in the packet below is what remote mode had kept.
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 0);
    input_sync();
    EXPECT_EQ(drain(&mouse_->common), (Bytes{0x08, 73, 0x00}));
}

// The counters must stop at the 32-bit limits instead of wrapping. The first round already reaches
// them and the later rounds add to a full counter. Y is negated, so the most negative host value
// has to end as the largest positive count.
TEST_F(Ps2Test, MotionThatTheGuestNeverReadsSaturates)
{
    // Remote mode keeps input_sync() from sending packets, which would reduce the counters before
    // they are checked.
    mouse_write({0xf4, 0xf0});
    for (int i = 0; i < 3; i++) {
        send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, INT32_MAX);
        send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_Y, INT64_MIN);
    }
    input_sync();
    EXPECT_EQ(mouse_->mouse_dx, INT32_MAX);
    EXPECT_EQ(mouse_->mouse_dy, INT32_MAX);
    // The fake event adds one unit of X, which must not overflow a counter already at its maximum.
    ps2_mouse_fake_event(mouse_);
    EXPECT_EQ(mouse_->mouse_dx, INT32_MAX);
    EXPECT_EQ(mouse_write({0xeb}), (Bytes{0xfa, 0x08, 127, 127}));
}

TEST_F(Ps2Test, WrapModeEchoesUntilResetWrap)
{
    EXPECT_EQ(mouse_write({0xee}), (Bytes{0xfa}));
    EXPECT_EQ(mouse_write({0x55, 0xf4}), (Bytes{0x55, 0xf4}));
    // In wrap mode 0xf4 was echoed like any other data byte and not carried out, so reporting is
    // still off.
    EXPECT_EQ(mouse_->mouse_status & MOUSE_STATUS_ENABLED, 0);
    // Reset is obeyed, and wrap mode stays on.
    EXPECT_EQ(mouse_write({0xff}), (Bytes{0xfa, 0xaa, 0x00}));
    EXPECT_EQ(mouse_->mouse_wrap, 1);
    EXPECT_EQ(mouse_write({0xec}), (Bytes{0xfa}));
    // Out of wrap mode, unknown bytes (0xEC too) get no answer.
    EXPECT_EQ(mouse_write({0x55, 0xec}), Bytes{});
}

TEST_F(Ps2Test, MouseSettingsAndStatusRequest)
{
    // Seven bytes are written and each is acknowledged, the arguments 0x03 and 40 included.
    EXPECT_EQ(mouse_write({0xe8, 0x03, 0xf3, 40, 0xe7, 0xf4, 0xf0}),
              (Bytes{0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0xfa}));
    // The status byte 0x70 combines remote mode 0x40, reporting on 0x20 and the scaling set by
    // 0xe7, 0x10. The resolution and the sample rate follow it.
    EXPECT_EQ(mouse_write({0xe9}), (Bytes{0xfa, 0x70, 0x03, 40}));
    // Command 0xe6 takes back the scaling bit alone, so 0x70 becomes 0x60.
    EXPECT_EQ(mouse_write({0xe6, 0xe9}), (Bytes{0xfa, 0xfa, 0x60, 0x03, 40}));
    // Command 0xf6 restores the defaults: stream mode with reporting off, resolution 2 and 100
    // samples.
    EXPECT_EQ(mouse_write({0xf6, 0xe9}), (Bytes{0xfa, 0xfa, 0x00, 0x02, 100}));
    mouse_->mouse_type = 3;
    EXPECT_EQ(mouse_write({0xff}), (Bytes{0xfa, 0xaa, 0x00}));
    EXPECT_EQ(mouse_->mouse_type, 0);
}

TEST_F(Ps2Test, FakeEventReportsOneUnit)
{
    mouse_write({0xf4});
    ps2_mouse_fake_event(mouse_);
    EXPECT_EQ(drain(&mouse_->common), (Bytes{0x08, 0x01, 0x00}));
}

TEST_F(Ps2Test, MouseResetClearsEverything)
{
    mouse_write({0xf4, 0xee});
    mouse_->mouse_type = 4;
    mouse_->mouse_dx = 9;
    mouse_->mouse_buttons = 1;
    ps2_mouse_reset(mouse_);
    EXPECT_EQ(mouse_->mouse_status, 0);
    EXPECT_EQ(mouse_->mouse_wrap, 0);
    EXPECT_EQ(mouse_->mouse_type, 0);
    // The device reset leaves the rate at 0, whereas command 0xf6 sets it to 100.
    EXPECT_EQ(mouse_->mouse_sample_rate, 0);
    EXPECT_EQ(mouse_->mouse_dx, 0);
    EXPECT_EQ(mouse_->mouse_buttons, 0);
    EXPECT_EQ(mouse_->common.queue.count, 0);
}

// ---- Saved state ----

TEST_F(Ps2Test, SavingMovesTheQueuedBytesToTheStartOfTheBuffer)
{
    // The two acknowledgements are drained, so the read position is 2 afterwards. Ten more bytes
    // take it to 12, and the ten queued next occupy slots 12 to 15 and 0 to 5.
    kbd_write({0xed, 0x04});
    for (int i = 0; i < 10; i++) {
        ps2_queue(&kbd_->common, i);
    }
    drain(&kbd_->common);
    for (int i = 0; i < 10; i++) {
        ps2_queue(&kbd_->common, 0x20 + i); // wraps past slot 15
    }
    kbd_->scancode_set = 3;
    kbd_->need_high_bit = true;

    PS2KbdState copy{};
    copy.common.update_irq = record_level;
    copy.common.update_arg = &kbd_owner_;
    // The recorder is set to 0 so that the 4 checked below can only have come from the load.
    input_keyboard_leds_notify(0);
    kbd_owner_.levels.clear();
    ASSERT_EQ(vmstate_save_then_load(&vmstate_ps2_keyboard, kbd_, &copy), 0);
    EXPECT_EQ(copy.common.queue.rptr, 0);
    EXPECT_EQ(copy.common.queue.wptr, 10);
    EXPECT_EQ(copy.scancode_set, 3);
    EXPECT_TRUE(copy.need_high_bit);
    EXPECT_EQ(copy.ledstate, 4);
    EXPECT_EQ(recorded_leds, 4);
    // Loading a queue that holds bytes raises the line again through the new owner's callback.
    EXPECT_EQ(kbd_owner_.levels.back(), 1);
    EXPECT_EQ(drain(&copy.common),
              (Bytes{0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29}));
}

// The common part leads both records: write_cmd, then the read position
// (big-endian).
void patch_rptr(std::vector<uint8_t> *bytes, int32_t rptr)
{
    // The most significant byte goes first, into offset 4: 256 is written as 00 00 01 00. The cast
    // to unsigned turns -1 into four 0xff bytes.
    for (int i = 0; i < 4; i++) {
        (*bytes)[4 + i] = uint8_t(uint32_t(rptr) >> (24 - 8 * i));
    }
}

TEST_F(Ps2Test, ALoadedReadPositionOutsideTheBufferIsRefused)
{
    // The first two values lie just outside the valid range of 0 to 255, on either side.
    for (int32_t rptr : {-1, 256, 100000}) {
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ps2_mouse, mouse_, &bytes), 0);
        patch_rptr(&bytes, rptr);
        PS2MouseState mouse{};
        mouse.common.update_irq = record_level;
        mouse.common.update_arg = &mouse_owner_;
        EXPECT_EQ(vmstate_load_from_bytes(&vmstate_ps2_mouse, &mouse, bytes), -EINVAL) << rptr;

        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ps2_keyboard, kbd_, &bytes), 0);
        patch_rptr(&bytes, rptr);
        PS2KbdState kbd{};
        kbd.common.update_irq = record_level;
        kbd.common.update_arg = &kbd_owner_;
        EXPECT_EQ(vmstate_load_from_bytes(&vmstate_ps2_keyboard, &kbd, bytes), -EINVAL) << rptr;
    }
    // The last position of the buffer is still one.
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ps2_mouse, mouse_, &bytes), 0);
    // Position 255 is beyond the 16-slot ring but inside the buffer, and the load accepts it
    // because it moves the queue to the start of the buffer anyway.
    patch_rptr(&bytes, 255);
    PS2MouseState mouse{};
    mouse.common.update_irq = record_level;
    mouse.common.update_arg = &mouse_owner_;
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_ps2_mouse, &mouse, bytes), 0);
}

TEST_F(Ps2Test, LoadedQueuesAreWalkedWithinTheBuffer)
{
    // size is the number of bytes expected after the load. Counts from 0 to 16 fit the ring and
    // are kept; 17 and -1 cannot be valid, and the load succeeds with an empty queue.
    struct Case {
        int32_t rptr, count;
        int size;
    } cases[] = {
        {250, 10, 10}, // walks past the end of the buffer to its start
        {3, 16, 16},
        {0, 17, 0},
        {0, -1, 0},
    };
    for (const Case &c : cases) {
        PS2MouseState src{};
        for (int i = 0; i < PS2_BUFFER_SIZE; i++) {
            // Each slot holds its own index, so a byte read later tells which position it was
            // loaded from.
            src.common.queue.data[i] = uint8_t(i);
        }
        src.common.queue.rptr = c.rptr;
        src.common.queue.count = c.count;
        src.common.update_irq = record_level;
        src.common.update_arg = &mouse_owner_;
        std::vector<uint8_t> bytes;
        // Save the raw record: skip the normalising pre-save.
        VMStateDescription raw = vmstate_ps2_mouse;
        raw.pre_save = nullptr;
        ASSERT_EQ(vmstate_save_to_bytes(&raw, &src, &bytes), 0);
        PS2MouseState copy{};
        copy.common.update_irq = record_level;
        copy.common.update_arg = &mouse_owner_;
        ASSERT_EQ(vmstate_load_from_bytes(&vmstate_ps2_mouse, &copy, bytes), 0) << c.rptr;
        ASSERT_EQ(copy.common.queue.count, c.size);
        // The loaded bytes start at slot 0, so the write position equals their number, and a full
        // 16 wraps to 0.
        EXPECT_EQ(copy.common.queue.wptr, c.size % PS2_QUEUE_SIZE);
        Bytes expect;
        for (int i = 0; i < c.size; i++) {
            // With a read position of 250 and ten bytes, the expected values are 250 to 255 and
            // then 0 to 3.
            expect.push_back(uint8_t((c.rptr + i) % PS2_BUFFER_SIZE));
        }
        // A full ring of 16 takes a byte again after two reads; it goes
        // into the first slot, behind the loaded ones.
        if (c.size == 16) {
            // ps2_queue() accepts a byte only while fewer than 15 are held. One read takes the
            // count from 16 to 15, which is still full, and the second makes room.
            ps2_read_data(&copy.common);
            ps2_read_data(&copy.common);
            ps2_queue(&copy.common, 0xaa);
            expect.erase(expect.begin(), expect.begin() + 2);
            expect.push_back(0xaa);
        }
        EXPECT_EQ(drain(&copy.common), expect) << c.rptr;
    }
}

TEST_F(Ps2Test, AVersionTwoStreamMeansSetTwo)
{
    // The saved set is 3 and the target is preset to 1 below, so a final value of 2 can come from
    // neither of them.
    kbd_->scancode_set = 3;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ps2_keyboard, kbd_, &bytes), 0);
    // Without subsections the version-3 field is the last four bytes.
    bytes.resize(bytes.size() - 4);
    PS2KbdState copy{};
    copy.scancode_set = 1;
    copy.common.update_irq = record_level;
    copy.common.update_arg = &kbd_owner_;
    // The last argument presents the shortened record as version 2, so the load does not look for
    // the field that was cut off.
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_ps2_keyboard, &copy, bytes, 2), 0);
    EXPECT_EQ(copy.scancode_set, 2);
}

} // namespace
