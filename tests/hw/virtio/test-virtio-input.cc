// The virtio keyboard, mouse and tablet on the test transport, with the
// kernel's input-event-codes header as the oracle for the codes: the
// configuration entries, batches released by a sync and dropped whole,
// events before the driver is ready, wheel translation and LED status.
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "hw/virtio/virtio-input.h"
#include "input-recorder.h"
#include "log-capture.h"
#include "machine-run-state.h"
#include "migration/vmstate-test-util.h"
#include "ui/console.h"
#include "ui/input.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zom/object.h"

#include <linux/input.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t EVT_RING = 0x1000;
constexpr uint64_t STS_RING = 0x10000;
constexpr uint64_t EVT_BUFS = 0x20000;
constexpr uint64_t STS_BUFS = 0x30000;
constexpr unsigned RING_NUM = 16;
constexpr uint32_t CFG_UNION = 8;

struct Event {
    uint16_t type;
    uint16_t code;
    int32_t value;
    bool operator==(const Event &) const = default;
};

void PrintTo(const Event &e, std::ostream *os)
{
    *os << "{" << e.type << ", " << e.code << ", " << e.value << "}";
}

std::vector<int> leds_seen;

void record_leds(void *, int ledstate)
{
    leds_seen.push_back(ledstate);
}

class VirtioInputTest : public VirtioTest {
public:
    void SetUp() override
    {
        VirtioTest::SetUp();
        test_machine_set_running();
    }

    bool make_input(const char *type, std::vector<std::pair<const char *, const char *>> props = {},
                    bool driver_ok = true)
    {
        Device *d = make_unrealized(type);
        for (auto &[name, value] : props) {
            object_property_parse(OBJECT(d), value, name, &error_abort);
        }
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        if (err) {
            realize_error = error_get_message(err);
            error_free(err);
            return false;
        }
        m.vdev = VIRTIO_DEVICE(d);
        vinput = VIRTIO_INPUT(d);
        negotiate(uint64_t(1) << VIRTIO_F_VERSION_1);
        evt = ring_at(EVT_RING, RING_NUM);
        sts = ring_at(STS_RING, RING_NUM);
        set_rings(0, evt);
        set_rings(1, sts);
        if (driver_ok) {
            set_driver_ok();
        }
        return true;
    }

    void set_driver_ok()
    {
        virtio_set_status(m.vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                      VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK);
    }

    // Posts n writable 8-byte buffers on the event queue.
    void post_events(unsigned n)
    {
        for (unsigned i = 0; i < n; i++) {
            unsigned d = avail_idx % evt.num;
            put_desc(evt, d, EVT_BUFS + 8 * d, 8, VRING_DESC_F_WRITE);
            publish(evt, uint16_t(d));
        }
    }

    // What the device returned on the event queue so far.
    std::vector<Event> used_events()
    {
        std::vector<Event> out;
        uint16_t n = ram_r16(evt.used + 2);
        for (unsigned k = 0; k < n; k++) {
            uint32_t id = ram_r32(evt.used + 4 + 8 * (k % evt.num));
            uint32_t len = ram_r32(evt.used + 8 + 8 * (k % evt.num));
            EXPECT_EQ(len, 8u);
            uint64_t a = EVT_BUFS + 8 * id;
            out.push_back({ram_r16(a), ram_r16(a + 2), int32_t(ram_r32(a + 4))});
        }
        return out;
    }

    // Posts one status event and kicks the status queue; the used length.
    uint32_t send_status(uint16_t type, uint16_t code, int32_t value)
    {
        unsigned d = sts_idx % sts.num;
        uint64_t a = STS_BUFS + 8 * d;
        ram_w16(a, type);
        ram_w16(a + 2, code);
        ram_w32(a + 4, uint32_t(value));
        put_desc(sts, d, a, 8, 0);
        ram_w16(sts.avail + 4 + 2 * d, uint16_t(d));
        sts_idx++;
        ram_w16(sts.avail + 2, sts_idx);
        virtio_queue_notify(m.vdev, 1);
        EXPECT_EQ(ram_r16(sts.used + 2), sts_idx);
        return ram_r32(sts.used + 8 + 8 * d);
    }

    // Selects an entry and reads its configuration bytes.
    std::vector<uint8_t> read_config(uint8_t select, uint8_t subsel)
    {
        virtio_config_modern_writeb(m.vdev, 0, select);
        virtio_config_modern_writeb(m.vdev, 1, subsel);
        std::vector<uint8_t> out(vinput->cfg_size);
        for (uint32_t i = 0; i < vinput->cfg_size; i++) {
            out[i] = uint8_t(virtio_config_modern_readb(m.vdev, i));
        }
        return out;
    }

    VirtioInput *vinput = nullptr;
    Ring evt{};
    Ring sts{};
    uint16_t sts_idx = 0;
};

struct ConfigRow {
    const char *what;
    const char *type;
    const char *wheel_axis;
    uint8_t select;
    uint8_t subsel;
    uint8_t size;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> text(const char *s)
{
    return std::vector<uint8_t>(s, s + strlen(s) + 1);
}

std::vector<uint8_t> le16s(std::initializer_list<uint16_t> v)
{
    std::vector<uint8_t> out;
    for (uint16_t x : v) {
        out.push_back(uint8_t(x));
        out.push_back(uint8_t(x >> 8));
    }
    return out;
}

TEST_F(VirtioInputTest, ConfigurationEntries)
{
    std::vector<uint8_t> absinfo = {0, 0, 0, 0, 0xff, 0x7f, 0, 0};
    absinfo.resize(20, 0);
    const ConfigRow rows[] = {
        {"keyboard name", TYPE_VIRTIO_KEYBOARD, nullptr, 0x01, 0, 21, text("ZYVA Virtio Keyboard")},
        {"keyboard ids", TYPE_VIRTIO_KEYBOARD, nullptr, 0x03, 0, 8,
         le16s({BUS_VIRTUAL, 0x0627, 0x0001, 0x0001})},
        {"keyboard repeat", TYPE_VIRTIO_KEYBOARD, nullptr, 0x11, EV_REP, 1, {0x00}},
        {"keyboard leds", TYPE_VIRTIO_KEYBOARD, nullptr, 0x11, EV_LED, 1, {0x07}},
        {"unknown select", TYPE_VIRTIO_KEYBOARD, nullptr, 0x7f, 0, 0, {}},
        {"no relative axes on a keyboard", TYPE_VIRTIO_KEYBOARD, nullptr, 0x11, EV_REL, 0, {}},
        {"mouse name", TYPE_VIRTIO_MOUSE, nullptr, 0x01, 0, 18, text("ZYVA Virtio Mouse")},
        {"mouse ids", TYPE_VIRTIO_MOUSE, nullptr, 0x03, 0, 8,
         le16s({BUS_VIRTUAL, 0x0627, 0x0002, 0x0002})},
        {"mouse axes", TYPE_VIRTIO_MOUSE, nullptr, 0x11, EV_REL, 2,
         {(1 << REL_X) | (1 << REL_Y), 1 << (REL_WHEEL - 8)}},
        // The entries follow the default chosen at creation.
        {"mouse axes, wheel-axis set off later", TYPE_VIRTIO_MOUSE, "off", 0x11, EV_REL, 2,
         {0x03, 0x01}},
        {"tablet name", TYPE_VIRTIO_TABLET, nullptr, 0x01, 0, 19, text("ZYVA Virtio Tablet")},
        {"tablet ids", TYPE_VIRTIO_TABLET, nullptr, 0x03, 0, 8,
         le16s({BUS_VIRTUAL, 0x0627, 0x0003, 0x0002})},
        {"tablet absolute axes", TYPE_VIRTIO_TABLET, nullptr, 0x11, EV_ABS, 1,
         {(1 << ABS_X) | (1 << ABS_Y)}},
        {"tablet wheel", TYPE_VIRTIO_TABLET, nullptr, 0x11, EV_REL, 2, {0x00, 0x01}},
        {"tablet x range", TYPE_VIRTIO_TABLET, nullptr, 0x12, ABS_X, 20, absinfo},
        {"tablet y range", TYPE_VIRTIO_TABLET, nullptr, 0x12, ABS_Y, 20, absinfo},
        {"tablet has no third axis", TYPE_VIRTIO_TABLET, nullptr, 0x12, ABS_Z, 0, {}},
    };
    for (const ConfigRow &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::pair<const char *, const char *>> props;
        if (row.wheel_axis) {
            props.push_back({"wheel-axis", row.wheel_axis});
        }
        ASSERT_TRUE(make_input(row.type, props)) << realize_error;
        std::vector<uint8_t> cfg = read_config(row.select, row.subsel);
        ASSERT_GE(cfg.size(), CFG_UNION + row.data.size());
        if (row.size == 0) {
            EXPECT_EQ(cfg, std::vector<uint8_t>(cfg.size(), 0));
        } else {
            EXPECT_EQ(cfg[0], row.select);
            EXPECT_EQ(cfg[1], row.subsel);
            EXPECT_EQ(cfg[2], row.size);
            EXPECT_EQ(std::vector<uint8_t>(cfg.begin() + CFG_UNION,
                                           cfg.begin() + CFG_UNION + row.data.size()),
                      row.data);
        }
        object_unparent(OBJECT(m.transport));
        m.transport = nullptr;
    }
}

bool bit_set(const std::vector<uint8_t> &cfg, unsigned code)
{
    return (cfg[CFG_UNION + code / 8] >> (code % 8)) & 1;
}

TEST_F(VirtioInputTest, KeyBitmapAndConfigSize)
{
    ASSERT_TRUE(make_input(TYPE_VIRTIO_KEYBOARD));
    std::vector<uint8_t> cfg = read_config(0x11, EV_KEY);
    uint8_t size = cfg[2];
    EXPECT_EQ(vinput->cfg_size, std::max<uint32_t>(size, 21) + CFG_UNION);
    for (unsigned code : {KEY_ESC, KEY_A, KEY_CAPSLOCK, KEY_LEFTCTRL, KEY_RIGHTALT, KEY_F12}) {
        EXPECT_TRUE(bit_set(cfg, code)) << code;
    }
    EXPECT_FALSE(bit_set(cfg, KEY_RESERVED));
    // The highest byte holds a key.
    EXPECT_NE(cfg[CFG_UNION + size - 1], 0);
}

TEST_F(VirtioInputTest, ButtonBitmap)
{
    for (const char *type : {TYPE_VIRTIO_MOUSE, TYPE_VIRTIO_TABLET}) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(make_input(type));
        std::vector<uint8_t> cfg = read_config(0x11, EV_KEY);
        EXPECT_EQ(cfg[2], 43);
        for (unsigned code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, BTN_GEAR_DOWN,
                              BTN_GEAR_UP}) {
            EXPECT_TRUE(bit_set(cfg, code)) << code;
        }
        EXPECT_EQ(cfg[CFG_UNION + 34], 0x1f);
        EXPECT_EQ(cfg[CFG_UNION + 42], 0x03);
        object_unparent(OBJECT(m.transport));
        m.transport = nullptr;
    }
}

TEST_F(VirtioInputTest, SerialIsCutTo127Bytes)
{
    const std::string shortname = "kbd-7";
    const std::string longname(200, 's');
    for (const std::string &serial : {shortname, longname}) {
        ASSERT_TRUE(make_input(TYPE_VIRTIO_KEYBOARD, {{"serial", serial.c_str()}})) << realize_error;
        size_t kept = std::min<size_t>(serial.size(), 127);
        std::vector<uint8_t> cfg = read_config(0x02, 0);
        EXPECT_EQ(cfg[2], kept);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&cfg[CFG_UNION]), kept),
                  serial.substr(0, kept));
        if (kept < cfg.size() - CFG_UNION) {
            EXPECT_EQ(cfg[CFG_UNION + kept], 0);
        }
        EXPECT_LE(vinput->cfg_size, 136u);
        object_unparent(OBJECT(m.transport));
        m.transport = nullptr;
    }
}

TEST_F(VirtioInputTest, KeysBeforeDriverOkAreLostThenTwoBatches)
{
    ASSERT_TRUE(make_input(TYPE_VIRTIO_KEYBOARD, {}, false));
    post_events(8);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, false);
    EXPECT_TRUE(used_events().empty());

    set_driver_ok();
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, false);
    const std::vector<Event> want = {
        {EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_A, 0}, {EV_SYN, SYN_REPORT, 0}};
    EXPECT_EQ(used_events(), want);

    // A reset makes the device inactive again: host keys are dropped.
    virtio_reset(m.vdev);
    EXPECT_FALSE(vinput->active);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    EXPECT_EQ(vinput->qindex, 0u);
    EXPECT_EQ(used_events(), want);
}

struct KeyRow {
    ZKeyCode zcode;
    uint16_t linux_code;
};

// Every zcode in order, with the kernel's code for the same key; 0 where
// the key has none (the main block's '*' and Print, which the keypad's '*'
// and SysRq stand for).
constexpr KeyRow key_rows[] = {
    {Z_KEY_CODE_UNMAPPED, 0}, {Z_KEY_CODE_SHIFT, KEY_LEFTSHIFT},
    {Z_KEY_CODE_SHIFT_R, KEY_RIGHTSHIFT}, {Z_KEY_CODE_ALT, KEY_LEFTALT},
    {Z_KEY_CODE_ALT_R, KEY_RIGHTALT}, {Z_KEY_CODE_CTRL, KEY_LEFTCTRL},
    {Z_KEY_CODE_CTRL_R, KEY_RIGHTCTRL}, {Z_KEY_CODE_MENU, KEY_MENU},
    {Z_KEY_CODE_ESC, KEY_ESC}, {Z_KEY_CODE_1, KEY_1},
    {Z_KEY_CODE_2, KEY_2}, {Z_KEY_CODE_3, KEY_3},
    {Z_KEY_CODE_4, KEY_4}, {Z_KEY_CODE_5, KEY_5},
    {Z_KEY_CODE_6, KEY_6}, {Z_KEY_CODE_7, KEY_7},
    {Z_KEY_CODE_8, KEY_8}, {Z_KEY_CODE_9, KEY_9},
    {Z_KEY_CODE_0, KEY_0}, {Z_KEY_CODE_MINUS, KEY_MINUS},
    {Z_KEY_CODE_EQUAL, KEY_EQUAL}, {Z_KEY_CODE_BACKSPACE, KEY_BACKSPACE},
    {Z_KEY_CODE_TAB, KEY_TAB}, {Z_KEY_CODE_Q, KEY_Q},
    {Z_KEY_CODE_W, KEY_W}, {Z_KEY_CODE_E, KEY_E},
    {Z_KEY_CODE_R, KEY_R}, {Z_KEY_CODE_T, KEY_T},
    {Z_KEY_CODE_Y, KEY_Y}, {Z_KEY_CODE_U, KEY_U},
    {Z_KEY_CODE_I, KEY_I}, {Z_KEY_CODE_O, KEY_O},
    {Z_KEY_CODE_P, KEY_P}, {Z_KEY_CODE_BRACKET_LEFT, KEY_LEFTBRACE},
    {Z_KEY_CODE_BRACKET_RIGHT, KEY_RIGHTBRACE}, {Z_KEY_CODE_RET, KEY_ENTER},
    {Z_KEY_CODE_A, KEY_A}, {Z_KEY_CODE_S, KEY_S},
    {Z_KEY_CODE_D, KEY_D}, {Z_KEY_CODE_F, KEY_F},
    {Z_KEY_CODE_G, KEY_G}, {Z_KEY_CODE_H, KEY_H},
    {Z_KEY_CODE_J, KEY_J}, {Z_KEY_CODE_K, KEY_K},
    {Z_KEY_CODE_L, KEY_L}, {Z_KEY_CODE_SEMICOLON, KEY_SEMICOLON},
    {Z_KEY_CODE_APOSTROPHE, KEY_APOSTROPHE}, {Z_KEY_CODE_GRAVE_ACCENT, KEY_GRAVE},
    {Z_KEY_CODE_BACKSLASH, KEY_BACKSLASH}, {Z_KEY_CODE_Z, KEY_Z},
    {Z_KEY_CODE_X, KEY_X}, {Z_KEY_CODE_C, KEY_C},
    {Z_KEY_CODE_V, KEY_V}, {Z_KEY_CODE_B, KEY_B},
    {Z_KEY_CODE_N, KEY_N}, {Z_KEY_CODE_M, KEY_M},
    {Z_KEY_CODE_COMMA, KEY_COMMA}, {Z_KEY_CODE_DOT, KEY_DOT},
    {Z_KEY_CODE_SLASH, KEY_SLASH}, {Z_KEY_CODE_ASTERISK, 0},
    {Z_KEY_CODE_SPC, KEY_SPACE}, {Z_KEY_CODE_CAPS_LOCK, KEY_CAPSLOCK},
    {Z_KEY_CODE_F1, KEY_F1}, {Z_KEY_CODE_F2, KEY_F2},
    {Z_KEY_CODE_F3, KEY_F3}, {Z_KEY_CODE_F4, KEY_F4},
    {Z_KEY_CODE_F5, KEY_F5}, {Z_KEY_CODE_F6, KEY_F6},
    {Z_KEY_CODE_F7, KEY_F7}, {Z_KEY_CODE_F8, KEY_F8},
    {Z_KEY_CODE_F9, KEY_F9}, {Z_KEY_CODE_F10, KEY_F10},
    {Z_KEY_CODE_NUM_LOCK, KEY_NUMLOCK}, {Z_KEY_CODE_SCROLL_LOCK, KEY_SCROLLLOCK},
    {Z_KEY_CODE_KP_DIVIDE, KEY_KPSLASH}, {Z_KEY_CODE_KP_MULTIPLY, KEY_KPASTERISK},
    {Z_KEY_CODE_KP_SUBTRACT, KEY_KPMINUS}, {Z_KEY_CODE_KP_ADD, KEY_KPPLUS},
    {Z_KEY_CODE_KP_ENTER, KEY_KPENTER}, {Z_KEY_CODE_KP_DECIMAL, KEY_KPDOT},
    {Z_KEY_CODE_SYSRQ, KEY_SYSRQ}, {Z_KEY_CODE_KP_0, KEY_KP0},
    {Z_KEY_CODE_KP_1, KEY_KP1}, {Z_KEY_CODE_KP_2, KEY_KP2},
    {Z_KEY_CODE_KP_3, KEY_KP3}, {Z_KEY_CODE_KP_4, KEY_KP4},
    {Z_KEY_CODE_KP_5, KEY_KP5}, {Z_KEY_CODE_KP_6, KEY_KP6},
    {Z_KEY_CODE_KP_7, KEY_KP7}, {Z_KEY_CODE_KP_8, KEY_KP8},
    {Z_KEY_CODE_KP_9, KEY_KP9}, {Z_KEY_CODE_LESS, KEY_102ND},
    {Z_KEY_CODE_F11, KEY_F11}, {Z_KEY_CODE_F12, KEY_F12},
    {Z_KEY_CODE_PRINT, 0}, {Z_KEY_CODE_HOME, KEY_HOME},
    {Z_KEY_CODE_PGUP, KEY_PAGEUP}, {Z_KEY_CODE_PGDN, KEY_PAGEDOWN},
    {Z_KEY_CODE_END, KEY_END}, {Z_KEY_CODE_LEFT, KEY_LEFT},
    {Z_KEY_CODE_UP, KEY_UP}, {Z_KEY_CODE_DOWN, KEY_DOWN},
    {Z_KEY_CODE_RIGHT, KEY_RIGHT}, {Z_KEY_CODE_INSERT, KEY_INSERT},
    {Z_KEY_CODE_DELETE, KEY_DELETE}, {Z_KEY_CODE_STOP, KEY_STOP},
    {Z_KEY_CODE_AGAIN, KEY_AGAIN}, {Z_KEY_CODE_PROPS, KEY_PROPS},
    {Z_KEY_CODE_UNDO, KEY_UNDO}, {Z_KEY_CODE_FRONT, KEY_FRONT},
    {Z_KEY_CODE_COPY, KEY_COPY}, {Z_KEY_CODE_OPEN, KEY_OPEN},
    {Z_KEY_CODE_PASTE, KEY_PASTE}, {Z_KEY_CODE_FIND, KEY_FIND},
    {Z_KEY_CODE_CUT, KEY_CUT}, {Z_KEY_CODE_LF, KEY_LINEFEED},
    {Z_KEY_CODE_HELP, KEY_HELP}, {Z_KEY_CODE_META_L, KEY_LEFTMETA},
    {Z_KEY_CODE_META_R, KEY_RIGHTMETA}, {Z_KEY_CODE_COMPOSE, KEY_COMPOSE},
    {Z_KEY_CODE_PAUSE, KEY_PAUSE}, {Z_KEY_CODE_RO, KEY_RO},
    {Z_KEY_CODE_HIRAGANA, KEY_HIRAGANA}, {Z_KEY_CODE_HENKAN, KEY_HENKAN},
    {Z_KEY_CODE_YEN, KEY_YEN}, {Z_KEY_CODE_MUHENKAN, KEY_MUHENKAN},
    {Z_KEY_CODE_KATAKANAHIRAGANA, KEY_KATAKANAHIRAGANA}, {Z_KEY_CODE_KP_COMMA, KEY_KPCOMMA},
    {Z_KEY_CODE_KP_EQUALS, KEY_KPEQUAL}, {Z_KEY_CODE_POWER, KEY_POWER},
    {Z_KEY_CODE_SLEEP, KEY_SLEEP}, {Z_KEY_CODE_WAKE, KEY_WAKEUP},
    {Z_KEY_CODE_AUDIONEXT, KEY_NEXTSONG}, {Z_KEY_CODE_AUDIOPREV, KEY_PREVIOUSSONG},
    {Z_KEY_CODE_AUDIOSTOP, KEY_STOPCD}, {Z_KEY_CODE_AUDIOPLAY, KEY_PLAYPAUSE},
    {Z_KEY_CODE_AUDIOMUTE, KEY_MUTE}, {Z_KEY_CODE_VOLUMEUP, KEY_VOLUMEUP},
    {Z_KEY_CODE_VOLUMEDOWN, KEY_VOLUMEDOWN}, {Z_KEY_CODE_MEDIASELECT, KEY_MEDIA},
    {Z_KEY_CODE_MAIL, KEY_MAIL}, {Z_KEY_CODE_CALCULATOR, KEY_CALC},
    {Z_KEY_CODE_COMPUTER, KEY_COMPUTER}, {Z_KEY_CODE_AC_HOME, KEY_HOMEPAGE},
    {Z_KEY_CODE_AC_BACK, KEY_BACK}, {Z_KEY_CODE_AC_FORWARD, KEY_FORWARD},
    {Z_KEY_CODE_AC_REFRESH, KEY_REFRESH}, {Z_KEY_CODE_AC_BOOKMARKS, KEY_BOOKMARKS},
};
static_assert(std::size(key_rows) == Z_KEY_CODE__MAX);

TEST_F(VirtioInputTest, KeysTravelAsLinuxKeyCodes)
{
    ASSERT_TRUE(make_input(TYPE_VIRTIO_KEYBOARD));
    // The bitmap holds the table's codes and nothing else; the highest,
    // KEY_MEDIA (226), ends it.
    std::vector<uint8_t> bitmap = read_config(0x11, EV_KEY);
    std::vector<uint8_t> want_bitmap(bitmap.size(), 0);
    std::copy_n(bitmap.begin(), CFG_UNION, want_bitmap.begin());
    for (const KeyRow &row : key_rows) {
        if (row.linux_code != 0) {
            want_bitmap[CFG_UNION + row.linux_code / 8] |= uint8_t(1u << (row.linux_code % 8));
        }
    }
    EXPECT_EQ(bitmap[2], KEY_MEDIA / 8 + 1);
    EXPECT_EQ(bitmap, want_bitmap);
    for (size_t i = 0; i < std::size(key_rows); i++) {
        const KeyRow &row = key_rows[i];
        SCOPED_TRACE(zapi_enum_lookup(&ZKeyCode_lookup, row.zcode));
        ASSERT_EQ(size_t(row.zcode), i);
        size_t before = used_events().size();
        post_events(4);
        input_event_send_key_zcode(nullptr, row.zcode, true);
        input_event_send_key_zcode(nullptr, row.zcode, false);
        std::vector<Event> got = used_events();
        got.erase(got.begin(), got.begin() + std::ptrdiff_t(before));
        // The input layer turns SysRq into Print before any device sees it.
        if (row.linux_code == 0 || row.zcode == Z_KEY_CODE_SYSRQ) {
            // Unmapped: each of the two batches is its sync alone.
            const std::vector<Event> want = {{EV_SYN, SYN_REPORT, 0}, {EV_SYN, SYN_REPORT, 0}};
            EXPECT_EQ(got, want);
            continue;
        }
        const std::vector<Event> want = {{EV_KEY, row.linux_code, 1},
                                         {EV_SYN, SYN_REPORT, 0},
                                         {EV_KEY, row.linux_code, 0},
                                         {EV_SYN, SYN_REPORT, 0}};
        EXPECT_EQ(got, want);
    }
}

TEST_F(VirtioInputTest, ALoadedActiveKeyboardTakesKeysFirstAgain)
{
    ASSERT_TRUE(make_input(TYPE_VIRTIO_KEYBOARD));
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(m.vdev)->vmsd;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, m.vdev, &bytes), 0);

    // A reset puts the keyboard behind another handler.
    InputRecorder other("other", INPUT_EVENT_MASK_KEY);
    virtio_reset(m.vdev);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    EXPECT_EQ(other.take(), (std::vector<std::string>{"key a down", "sync"}));

    // The loaded state has DRIVER_OK: the keyboard is active and first.
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, m.vdev, bytes), 0);
    EXPECT_TRUE(vinput->active);
    post_events(2);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, false);
    EXPECT_TRUE(other.take().empty());
    const std::vector<Event> want = {{EV_KEY, KEY_A, 0}, {EV_SYN, SYN_REPORT, 0}};
    EXPECT_EQ(used_events(), want);
}

// A display device with one console, alive for the whole run: consoles
// are never freed.
ZyvaConsole *display_console()
{
    static ZyvaConsole *con = [] {
        Device *d = zdev_create(nullptr, "virtio-test-transport");
        d->id = g_strdup("vdisp");
        zdev_realize_or_exit(d);
        static const GraphicHwOps ops = {};
        return graphic_console_init(d, 0, &ops, nullptr);
    }();
    return con;
}

TEST_F(VirtioInputTest, ABoundKeyboardTakesOnlyItsConsolesKeys)
{
    ZyvaConsole *con = display_console();
    ASSERT_TRUE(make_input(TYPE_VIRTIO_KEYBOARD, {{"display", "vdisp"}, {"head", "0"}}))
        << realize_error;
    InputRecorder other("other", INPUT_EVENT_MASK_KEY);
    post_events(4);
    // Keys of no console never reach a bound handler.
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_B, true);
    EXPECT_EQ(other.take(), (std::vector<std::string>{"key b down", "sync"}));
    EXPECT_TRUE(used_events().empty());
    input_event_send_key_zcode(con, Z_KEY_CODE_B, true);
    EXPECT_TRUE(other.take().empty());
    const std::vector<Event> want = {{EV_KEY, KEY_B, 1}, {EV_SYN, SYN_REPORT, 0}};
    EXPECT_EQ(used_events(), want);
}

struct BindRefusal {
    const char *what;
    const char *display;
    const char *head;
    const char *error;
};

TEST_F(VirtioInputTest, AKeyboardRefusedForItsDisplayLeavesNoHandler)
{
    display_console();
    const BindRefusal rows[] = {
        {"unknown device", "nosuch", "0", "Device 'nosuch' not found"},
        {"no console at the head", "vdisp", "1",
         "Device vdisp (head 1) is not bound to a ZyvaConsole"},
    };
    for (const BindRefusal &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(make_input(TYPE_VIRTIO_KEYBOARD, {{"display", row.display}, {"head", row.head}}));
        EXPECT_EQ(realize_error, row.error);
        // Registered after it, this handler would be behind a left-over one.
        InputRecorder after("after", INPUT_EVENT_MASK_KEY);
        input_event_send_key_zcode(nullptr, Z_KEY_CODE_C, true);
        EXPECT_EQ(after.take(), (std::vector<std::string>{"key c down", "sync"}));
        object_unparent(OBJECT(m.transport));
        m.transport = nullptr;
    }
}

TEST_F(VirtioInputTest, UnmappedKeySendsOnlyItsSync)
{
    ASSERT_TRUE(make_input(TYPE_VIRTIO_KEYBOARD));
    post_events(4);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_UNMAPPED, true);
    const std::vector<Event> want = {{EV_SYN, SYN_REPORT, 0}};
    EXPECT_EQ(used_events(), want);
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// A guest posting status it has no business sending, in a loop, reaches
// the guest-error log once per kind and never the standard error stream.
TEST_F(VirtioInputTest, DroppedInputIsAGuestErrorToldOncePerKind)
{
    ASSERT_TRUE(make_input(TYPE_VIRTIO_KEYBOARD));
    post_events(8);
    auto flood = [&] {
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(send_status(EV_KEY, KEY_A, 1), 8u);
            EXPECT_EQ(send_status(EV_REL, REL_X, 1), 8u);
            input_event_send_key_zcode(nullptr, Z_KEY_CODE_UNMAPPED, true);
        }
    };
    EXPECT_EQ(log_under(0, flood), "");
    // What went untold then is told once the log is asked for.
    std::string text = log_under(LOG_GUEST_ERROR, flood);
    EXPECT_EQ(count_of(text, "virtio-input: status of unknown type 1 "), 1u) << text;
    EXPECT_EQ(count_of(text, "virtio-input: unmapped key: "), 1u) << text;
    EXPECT_EQ(count_of(text, "\n"), 2u) << text;
}

TEST_F(VirtioInputTest, BatchLargerThanTheFreeBuffersIsDroppedWhole)
{
    ASSERT_TRUE(make_input(TYPE_VIRTIO_MOUSE));
    post_events(3);
    input_queue_rel(nullptr, INPUT_AXIS_X, 5);
    input_queue_rel(nullptr, INPUT_AXIS_Y, -3);
    input_queue_btn(nullptr, INPUT_BUTTON_LEFT, true);
    input_event_sync();
    EXPECT_TRUE(used_events().empty());
    EXPECT_EQ(vinput->qindex, 0u);

    // The three buffers are still there for the next batch.
    input_queue_rel(nullptr, INPUT_AXIS_X, 7);
    input_queue_btn(nullptr, INPUT_BUTTON_RIGHT, true);
    input_event_sync();
    const std::vector<Event> want = {
        {EV_REL, REL_X, 7}, {EV_KEY, BTN_RIGHT, 1}, {EV_SYN, SYN_REPORT, 0}};
    EXPECT_EQ(used_events(), want);
}

struct WheelRow {
    const char *what;
    const char *wheel_axis;
    InputButton button;
    bool down;
    Event want;
};

TEST_F(VirtioInputTest, WheelButtons)
{
    const WheelRow rows[] = {
        {"up press", "on", INPUT_BUTTON_WHEEL_UP, true, {EV_REL, REL_WHEEL, 1}},
        {"up release", "on", INPUT_BUTTON_WHEEL_UP, false, {EV_KEY, BTN_GEAR_UP, 0}},
        {"down press", "on", INPUT_BUTTON_WHEEL_DOWN, true, {EV_REL, REL_WHEEL, -1}},
        {"down press without the axis", "off", INPUT_BUTTON_WHEEL_DOWN, true,
         {EV_KEY, BTN_GEAR_DOWN, 1}},
        {"middle press", "on", INPUT_BUTTON_MIDDLE, true, {EV_KEY, BTN_MIDDLE, 1}},
    };
    for (const WheelRow &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(make_input(TYPE_VIRTIO_MOUSE, {{"wheel-axis", row.wheel_axis}}));
        post_events(2);
        input_queue_btn(nullptr, row.button, row.down);
        input_event_sync();
        const std::vector<Event> want = {row.want, {EV_SYN, SYN_REPORT, 0}};
        EXPECT_EQ(used_events(), want);
        object_unparent(OBJECT(m.transport));
        m.transport = nullptr;
        avail_idx = 0;
        memset(test_ram(0), 0, TEST_RAM_SIZE);
    }
}

TEST_F(VirtioInputTest, TabletSendsAbsoluteAxes)
{
    ASSERT_TRUE(make_input(TYPE_VIRTIO_TABLET));
    post_events(3);
    input_queue_abs(nullptr, INPUT_AXIS_X, 100, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
    input_queue_abs(nullptr, INPUT_AXIS_Y, INPUT_EVENT_ABS_MAX, INPUT_EVENT_ABS_MIN,
                    INPUT_EVENT_ABS_MAX);
    input_event_sync();
    const std::vector<Event> want = {
        {EV_ABS, ABS_X, 100}, {EV_ABS, ABS_Y, 0x7fff}, {EV_SYN, SYN_REPORT, 0}};
    EXPECT_EQ(used_events(), want);
}

struct LedRow {
    const char *what;
    uint16_t type;
    uint16_t code;
    int32_t value;
    int ledstate;
};

TEST_F(VirtioInputTest, LedStatus)
{
    ASSERT_TRUE(make_input(TYPE_VIRTIO_KEYBOARD));
    leds_seen.clear();
    LegacyLedEntry *leds = input_legacy_add_led_handler(record_leds, nullptr);
    const LedRow rows[] = {
        {"caps lock on", EV_LED, LED_CAPSL, 1, 4},
        {"num lock on", EV_LED, LED_NUML, 1, 6},
        {"scroll lock on", EV_LED, LED_SCROLLL, 5, 7},
        {"caps lock off", EV_LED, LED_CAPSL, 0, 3},
        {"other led", EV_LED, LED_KANA, 1, 3},
    };
    for (const LedRow &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(send_status(row.type, row.code, row.value), 8u);
        ASSERT_FALSE(leds_seen.empty());
        EXPECT_EQ(leds_seen.back(), row.ledstate);
    }
    // Another type is refused without a notification.
    size_t seen = leds_seen.size();
    EXPECT_EQ(send_status(EV_KEY, KEY_A, 1), 8u);
    EXPECT_EQ(leds_seen.size(), seen);
    input_legacy_remove_led_handler(leds);
}

} // namespace
