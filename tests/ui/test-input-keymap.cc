// Key codes against the zcode list's numbers, the scancode sequences, the
// legacy adapters, the key-name lookup, the monitor's input rows and the
// keyboard-layout parser with a test table and files.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "capture-monitor.h"
#include "hw/core/zdev-test.h"
#include "hw/timer/timer-clock.h"
#include "input-recorder.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "zobject/zdict.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

namespace {

// Follows keys and pointer events along their way: from key codes to scancodes, through the input
// queue to legacy handlers, from monitor commands into that queue, and from layout files to
// keycodes. The table tests use the conversion functions directly, while the fixtures register
// handlers that record what they receive. Handlers live in global lists, so a test activates its
// own before sending events. Events that wait on the virtual clock arrive only once drain_queue
// has moved it forward.
KeyValue zkey(ZKeyCode z)
{
    KeyValue k = {};
    k.type = KEY_VALUE_KIND_ZCODE;
    k.u.zcode.data = z;
    return k;
}

// Returns only the n codes that were written. The buffer of 3 fits the longest sequence tested
// here, that of Pause.
std::vector<int> scancodes(ZKeyCode z, bool down)
{
    KeyValue k = zkey(z);
    int codes[3];
    const int n = input_key_value_to_scancode(&k, down, codes);
    return std::vector<int>(codes, codes + n);
}

TEST(KeyCodes, ScancodeSequences)
{
    struct Case {
        ZKeyCode z;
        bool down;
        std::vector<int> bytes;
    };
    // A release repeats the press with bit 7 set in each byte after the prefix: 0x1d becomes 0x9d
    // and 0x45 becomes 0xc5, while 0xe0 and 0xe1 stay as they are.
    const Case cases[] = {
        {Z_KEY_CODE_PAUSE, true, {0xe1, 0x1d, 0x45}},
        {Z_KEY_CODE_PAUSE, false, {0xe1, 0x9d, 0xc5}},
        {Z_KEY_CODE_CTRL_R, true, {0xe0, 0x1d}},
        {Z_KEY_CODE_CTRL_R, false, {0xe0, 0x9d}},
        {Z_KEY_CODE_A, true, {0x1e}},
        {Z_KEY_CODE_A, false, {0x9e}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(scancodes(c.z, c.down), c.bytes) << int(c.z) << " " << c.down;
    }
}

TEST(KeyCodes, SetOneIsTheNumberListWithThePrefixForBitSeven)
{
    for (int z = 0; z < Z_KEY_CODE__MAX; z++) {
        const uint16_t n = zcode_to_number[size_t(z)];
        // Bit 7 of a number marks an extended key: 0xb8 becomes 0xe000 | 0x38 = 0xe038, while 0x1e
        // stays 0x1e.
        const uint16_t want = (n & 0x80) ? uint16_t(0xe000 | (n & 0x7f)) : n;
        EXPECT_EQ(zcode_to_atset1[size_t(z)], want) << z;
    }
    EXPECT_EQ(zcode_to_number[Z_KEY_CODE_AC_BOOKMARKS], 0xe6);
    EXPECT_EQ(zcode_to_number[Z_KEY_CODE_ALT_R], 0xb8);
}

TEST(KeyCodes, NumbersMapBackToTheirKeys)
{
    int mapped = 0;
    for (int n = 0; n < ZCODE_NUMBER_TABLE_LEN; n++) {
        const ZKeyCode z = input_key_number_to_zcode(n);
        if (z == Z_KEY_CODE_UNMAPPED) {
            continue;
        }
        mapped++;
        // 0x54 and 0xb7 both lead to SYSRQ, but the forward table holds one number per key, 0x54,
        // so 0xb7 cannot map back to itself.
        if (n != 0xb7) {
            EXPECT_EQ(zcode_to_number[z], n) << n;
        }
    }
    // The fixed count catches entries that are added or lost, which the loop alone would let pass.
    // The USB and Linux counts below do the same.
    EXPECT_EQ(mapped, 146);
    EXPECT_EQ(input_key_number_to_zcode(0x37), Z_KEY_CODE_KP_MULTIPLY);
    EXPECT_EQ(input_key_number_to_zcode(0x54), Z_KEY_CODE_SYSRQ);
    EXPECT_EQ(input_key_number_to_zcode(0xb7), Z_KEY_CODE_SYSRQ);
}

TEST(KeyCodes, NumbersOutsideTheTableAreUnmappedWhateverTheirWidth)
{
    // Two of these have 0x1e, the number of A, in their low 32 bits. A lookup that narrowed its
    // argument to int before the range check would return A for them.
    const int64_t numbers[] = {-1, -0x100000000 + 0x1e, 254, 0x7fffffff,
                               (int64_t(1) << 32) + 0x1e, INT64_MAX, INT64_MIN};
    for (int64_t n : numbers) {
        EXPECT_EQ(input_key_number_to_zcode(n), Z_KEY_CODE_UNMAPPED) << n;
    }
    KeyValue k = {};
    k.type = KEY_VALUE_KIND_NUMBER;
    // The same wide number inside a KeyValue: the range check has to hold on this path too.
    k.u.number.data = (int64_t(1) << 32) + 0x1e;
    EXPECT_EQ(input_key_value_to_zcode(&k), Z_KEY_CODE_UNMAPPED);
}

TEST(KeyCodes, UsbAndLinuxCodes)
{
    // Two USB codes share one key, so this table cannot be inverted without a choice.
    EXPECT_EQ(usb_to_zcode[0x31], Z_KEY_CODE_BACKSLASH);
    EXPECT_EQ(usb_to_zcode[0x32], Z_KEY_CODE_BACKSLASH);
    EXPECT_EQ(usb_to_zcode[0x68], Z_KEY_CODE_UNMAPPED);
    EXPECT_EQ(usb_to_zcode[0x04], Z_KEY_CODE_A);
    EXPECT_EQ(usb_to_zcode[0xe0], Z_KEY_CODE_CTRL);
    int usb_mapped = 0;
    for (uint8_t z : usb_to_zcode) {
        usb_mapped += z != 0;
    }
    EXPECT_EQ(usb_mapped, 143);
    EXPECT_EQ(input_linux_to_zcode(1), Z_KEY_CODE_ESC);
    EXPECT_EQ(input_linux_to_zcode(30), Z_KEY_CODE_A);
    EXPECT_EQ(input_linux_to_zcode(226), Z_KEY_CODE_MEDIASELECT);
    EXPECT_EQ(input_linux_to_zcode(525), Z_KEY_CODE_UNMAPPED);
    int linux_mapped = 0;
    for (unsigned i = 0; i < LINUX_ZCODE_TABLE_LEN; i++) {
        linux_mapped += input_linux_to_zcode(i) != Z_KEY_CODE_UNMAPPED;
    }
    EXPECT_EQ(linux_mapped, 145);
}

TEST(KeyCodes, KeyNamesMatchWholeNamesOnly)
{
    // The length bounds the name, so "ctrl" is found inside a longer string without a terminator.
    // "ct" is only a prefix of a name and gives Z_KEY_CODE__MAX, the value for no match.
    EXPECT_EQ(input_key_index_from_name("ctrl-alt", 4), Z_KEY_CODE_CTRL);
    EXPECT_EQ(input_key_index_from_name("ct", 2), Z_KEY_CODE__MAX);
    EXPECT_EQ(input_key_index_from_name("ac_bookmarks", 12), Z_KEY_CODE_AC_BOOKMARKS);
}

class LegacyInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        timer_clock_init();
    }
    struct Calls {
        std::vector<std::vector<int>> calls;
    };
    // Static so that it can be passed as a plain function pointer; the Calls object travels as
    // opaque. Each call is stored as a row of x, y, dz and buttons.
    static void put_mouse(void *opaque, int x, int y, int dz, int buttons)
    {
        static_cast<Calls *>(opaque)->calls.push_back({x, y, dz, buttons});
    }
};

TEST_F(LegacyInputTest, ARelativeMouseSumsMotionBetweenSyncs)
{
    Calls c;
    LegacyMouseEntry *e = input_legacy_add_mouse_handler(put_mouse, &c, false, "rel");
    input_legacy_activate_mouse_handler(e);
    input_queue_rel(nullptr, INPUT_AXIS_X, 5);
    input_queue_rel(nullptr, INPUT_AXIS_X, 3);
    input_event_sync();
    input_queue_btn(nullptr, INPUT_BUTTON_RIGHT, true);
    input_event_sync();
    // 5 + 3 arrive as one call with 8 at the first sync. The sum then starts again from 0, so the
    // button call carries no motion.
    EXPECT_EQ(c.calls, (std::vector<std::vector<int>>{{8, 0, 0, 0}, {0, 0, 0, MOUSE_EVENT_RBUTTON}}));
    // The handler holds a pointer to c, so it must go before c leaves scope.
    input_legacy_remove_mouse_handler(e);
}

TEST_F(LegacyInputTest, AnAbsoluteMouseReportsTheWheelAtOnceAndKeepsItsPosition)
{
    Calls c;
    LegacyMouseEntry *e = input_legacy_add_mouse_handler(put_mouse, &c, true, "abs");
    input_legacy_activate_mouse_handler(e);
    input_queue_abs(nullptr, INPUT_AXIS_X, 100, 0, INPUT_EVENT_ABS_MAX);
    input_queue_btn(nullptr, INPUT_BUTTON_WHEEL_UP, true);
    input_queue_btn(nullptr, INPUT_BUTTON_WHEEL_UP, false);
    input_event_sync();
    input_queue_btn(nullptr, INPUT_BUTTON_WHEEL_DOWN, true);
    input_event_sync();
    // A wheel press makes a call at once, with dz -1 for up and 1 for down, and its release makes
    // none. Each sync adds a call with dz 0. The x of 100 stays in all four rows because a
    // position, unlike motion, is not reset.
    EXPECT_EQ(c.calls, (std::vector<std::vector<int>>{
                           {100, 0, -1, 0}, {100, 0, 0, 0}, {100, 0, 1, 0}, {100, 0, 0, 0}}));
    input_legacy_remove_mouse_handler(e);
}

TEST_F(LegacyInputTest, TheKeyboardAdapterSendsScancodeBytes)
{
    std::vector<int> bytes;
    LegacyKbdEntry *e = input_legacy_add_kbd_handler(
        [](void *o, int code) { static_cast<std::vector<int> *>(o)->push_back(code); }, &bytes);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_RIGHT, true);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_PAUSE, false);
    // The handler gets one call per byte: two for the extended Right key, then three for the
    // release of Pause.
    EXPECT_EQ(bytes, (std::vector<int>{0xe0, 0x4d, 0xe1, 0x9d, 0xc5}));
    // The entry stays registered: its handler is the first keyboard one.
    (void)e;
}

TEST_F(LegacyInputTest, LedHandlersHearTheStateInRegistrationOrder)
{
    std::vector<std::pair<int, int>> heard;
    // Both handlers write to the same list, and the first number of a pair tells which one was
    // called.
    auto rec1 = [](void *o, int s) { static_cast<decltype(heard) *>(o)->push_back({1, s}); };
    auto rec2 = [](void *o, int s) { static_cast<decltype(heard) *>(o)->push_back({2, s}); };
    LegacyLedEntry *a = input_legacy_add_led_handler(rec1, &heard);
    LegacyLedEntry *b = input_legacy_add_led_handler(rec2, &heard);
    input_keyboard_leds_notify(ZYVA_CAPS_LOCK_LED);
    input_legacy_remove_led_handler(a);
    input_keyboard_leds_notify(0);
    input_legacy_remove_led_handler(b);
    input_legacy_remove_led_handler(nullptr);
    // Both hear the caps-lock state 4, a before b. After a is removed only b hears the 0.
    EXPECT_EQ(heard, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}, {2, 0}}));
}

// ---- The monitor's rows, reached by name ----

class HmpInputTest : public LegacyInputTest {
protected:
    // Runs the row's handler directly, past the monitor's own argument parsing, and returns what
    // it printed. It drops the reference to args, so each call needs a new dictionary.
    std::string run(const char *name, ZDict *args, bool info = false)
    {
        const HmpCommand *row = info ? hmp_find_info_command(name) : hmp_find_command(name);
        EXPECT_NE(row, nullptr) << name;
        CaptureMonitor mon;
        // The capturing monitor is current while the command runs, so that output sent to the
        // current monitor is caught as well. The old one is put back before mon is destroyed.
        Monitor *old = monitor_set_cur(mon.get());
        row->cmd(mon.get(), args);
        monitor_set_cur(old);
        zobject_unref(args);
        return mon.lines();
    }
    void drain_queue()
    {
        // Each round moves the virtual clock to the next timer, and a negative deadline means that
        // none is left. The limit of 100 ends the loop even if timers keep arming themselves
        // again.
        for (int i = 0; i < 100; i++) {
            const int64_t deadline = zyva_clock_deadline_ns_all(ZYVA_CLOCK_VIRTUAL);
            if (deadline < 0) {
                return;
            }
            warp_to(vclock() + deadline);
        }
    }
};

TEST_F(HmpInputTest, SendkeyParsesNamesNumbersAndLess)
{
    InputRecorder kbd("kbd", INPUT_EVENT_MASK_KEY);
    input_handler_activate(kbd.state);
    ZDict *args = zdict_new();
    // One string with the three forms a key can take: a name, a number (0x38 is alt) and the <
    // sign, which stands for less.
    zdict_put_str(args, "keys", "ctrl-0x38-<");
    EXPECT_EQ(run("sendkey", args), "");
    // The rest of the sequence waits on virtual-clock timers, so the recorder is read only after
    // they have run.
    drain_queue();
    std::vector<std::string> got;
    for (const std::string &e : kbd.take()) {
        if (e != "sync") {
            got.push_back(e);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"key ctrl down", "key alt down", "key less down",
                                             "key less up", "key alt up", "key ctrl up"}));
    args = zdict_new();
    zdict_put_str(args, "keys", "ctrl-bogus");
    EXPECT_EQ(run("sendkey", args), "invalid parameter: bogus\n");
    // The valid ctrl comes before the bad name, yet no press of it was recorded.
    EXPECT_TRUE(kbd.take().empty());
}

TEST_F(HmpInputTest, MouseRowsAndInfoMice)
{
    EXPECT_NE(hmp_find_info_command("mice"), nullptr);
    InputRecorder mouse("Test Mouse", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL);
    input_handler_activate(mouse.state);
    ZDict *args = zdict_new();
    // Movements are passed as strings and may be hex: "0x10" arrives as 16. A dz of 1 becomes a
    // press and a release of wheel-up, each with its own sync.
    zdict_put_str(args, "dx_str", "0x10");
    zdict_put_str(args, "dy_str", "-3");
    zdict_put_str(args, "dz_str", "1");
    run("mouse_move", args);
    args = zdict_new();
    zdict_put_int(args, "button_state", 2);
    run("mouse_button", args);
    EXPECT_EQ(mouse.take(), (std::vector<std::string>{"rel x 16", "rel y -3", "btn wheel-up down",
                                                      "sync", "btn wheel-up up", "sync",
                                                      "btn right down", "sync"}));
    args = zdict_new();
    // State 0 releases the right button pressed above, so it does not stay held for later
    // commands. The take() then discards that release.
    zdict_put_int(args, "button_state", 0);
    run("mouse_button", args);
    mouse.take();

    const std::string info = run("mice", zdict_new(), true);
    // The id depends on the handlers registered before, so the expected line is built from it. The
    // star marks the current mouse.
    EXPECT_NE(info.find("* Mouse #" + std::to_string(mouse.state->id) + ": Test Mouse\n"),
              std::string::npos)
        << info;

    InputRecorder kbd("Some Keyboard", INPUT_EVENT_MASK_KEY);
    args = zdict_new();
    zdict_put_int(args, "index", kbd.state->id);
    // A handler that exists but takes only keys gets a different message from an index that nobody
    // has.
    EXPECT_EQ(run("mouse_set", args), "Input device 'Some Keyboard' is not a mouse\n");
    args = zdict_new();
    zdict_put_int(args, "index", 100000);
    EXPECT_EQ(run("mouse_set", args), "Mouse at index '100000' not found\n");
}

// ---- Keyboard layouts with a test table ----

const KeysymName test_keysyms[] = {
    {"a", 0x61}, {"A", 0x41}, {"b", 0x62}, {"KP_1", 0xffb1}, {nullptr, 0},
};

// A layout file on disk for as long as the object lives. keymap_init gets only the path, so the
// object must still exist when it is called.
struct LayoutFile {
    std::string path;
    explicit LayoutFile(const std::string &text)
    {
        // mkstemp writes the final name over the Xs, so this has to be a writable array, and path
        // is copied from it afterwards.
        char tmpl[] = "/tmp/zyva-keymap-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        path = tmpl;
    }
    ~LayoutFile() { unlink(path.c_str()); }
};

TEST(KeyboardLayout, LinesAddKeysymsWithModifiersAndUpperCase)
{
    // Made first, because the text of main contains its path.
    LayoutFile inc("b 0x30 altgr\n");
    // The name "unknown" is not in the test table; its line is passed over and the lines after it
    // still count.
    LayoutFile main("# comment\nmap 0x409\na 0x1e addupper\nunknown 0x11\nb 0x30\ninclude " +
                    inc.path + "\nU0031 2\n");
    KeymapLayout *k = keymap_init(test_keysyms, main.path.c_str());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(keymap_keysym_to_scancode(k, 0x61, false, false, false), 0x1e);
    // addupper also enters A, as keycode 0x1e with the shift bit: 0x1e | 0x100 = 0x11e.
    EXPECT_EQ(keymap_keysym_to_scancode(k, 0x41, false, false, false), 0x11e);
    // Two keycodes: the one whose modifiers match exactly, else the first.
    EXPECT_EQ(keymap_keysym_to_scancode(k, 0x62, false, true, false), 0x830);
    EXPECT_EQ(keymap_keysym_to_scancode(k, 0x62, false, false, false), 0x30);
    EXPECT_EQ(keymap_keysym_to_scancode(k, 0x62, true, false, false), 0x30);
    EXPECT_EQ(keymap_keysym_to_scancode(k, 0x31, false, false, false), 2);
    // 0 is the answer for a keysym the layout does not have.
    EXPECT_EQ(keymap_keysym_to_scancode(k, 0x7777, false, false, false), 0);
    keymap_free(k);
}

TEST(KeyboardLayout, NamesAreCutAndUnicodeNamesParsed)
{
    EXPECT_EQ(keymap_get_keysym(test_keysyms, "KP_1"), 0xffb1);
    EXPECT_EQ(keymap_get_keysym(test_keysyms, "U20ac"), 0x20ac);
    // 0 also means no keysym, so U0000 looks the same as a failed parse. The next two fail on a
    // character too many and on a digit that is not hex.
    EXPECT_EQ(keymap_get_keysym(test_keysyms, "U0000"), 0);
    EXPECT_EQ(keymap_get_keysym(test_keysyms, "U20acx"), 0);
    EXPECT_EQ(keymap_get_keysym(test_keysyms, "U12g4"), 0);
    // A 70-character name is looked up by its first 63 characters.
    const std::string long_name = "U0041" + std::string(65, 'x');
    LayoutFile f(long_name + " 0x10\n");
    KeymapLayout *k = keymap_init(test_keysyms, f.path.c_str());
    ASSERT_NE(k, nullptr);
    // The cut name is U0041 with 58 x's after it, still no valid Unicode name, so 0x41 is not
    // entered. The layout loads all the same.
    EXPECT_EQ(keymap_keysym_to_scancode(k, 0x41, false, false, false), 0);
    keymap_free(k);
    // These checks work with a null layout. 0x47 and 0xffb5 count as keypad codes, 0x54 and 0xffad
    // do not.
    EXPECT_TRUE(keymap_keycode_is_keypad(nullptr, 0x47));
    EXPECT_FALSE(keymap_keycode_is_keypad(nullptr, 0x54));
    EXPECT_TRUE(keymap_keysym_is_numlock(nullptr, 0xffb5));
    EXPECT_FALSE(keymap_keysym_is_numlock(nullptr, 0xffad));
}

TEST(KeyboardLayout, AFileThatIncludesItselfEnds)
{
    char tmpl[] = "/tmp/zyva-keymap-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // The file's own name is known only after mkstemp, so the text is put together here.
    const std::string text = "a 0x1e\ninclude " + std::string(tmpl) + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    KeymapLayout *k = keymap_init(test_keysyms, tmpl);
    // Removed before the assertion so that a failure leaves no file behind; the layout has been
    // read by then.
    unlink(tmpl);
    ASSERT_NE(k, nullptr);
    // The line before the include still counts, so hitting the include limit does not discard the
    // layout.
    EXPECT_EQ(keymap_keysym_to_scancode(k, 0x61, false, false, false), 0x1e);
    keymap_free(k);
}

TEST(KeyboardLayout, AnUnreadableFileIsNoLayout)
{
    EXPECT_EQ(keymap_init(test_keysyms, "/nonexistent/layout"), nullptr);
}

} // namespace
