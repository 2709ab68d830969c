// "chardev-wctablet": a serial Wacom pen tablet.  It announces itself with
// the tablet's identification string, answers the text commands the guest
// writes and, once started, sends the host pointer's absolute position and
// left button as 7-byte position packets.  It speaks only at 9600 bits per
// second: until the serial port sets that speed it ignores the guest.
#include "util/osdep.h"

#include <algorithm>
#include <array>

#include "chardev/char-serial-ioctl.h"
#include "chardev/char.h"
#include "ui/input.h"
#include "util/log.h"
#include "trace/trace-chardev.h"

namespace {

constexpr int WC_OUTPUT_BUF_MAX_LEN = 512;
constexpr int WC_QUERY_SIZE = 100;
// The only speed the tablet talks at.
constexpr int WC_LINE_SPEED = 9600;

// Queued at open: what the guest reads when it probes the port.
constexpr std::array<uint8_t, 61> WC_FULL_CONFIG_STRING = {
    0x5c, 0x39, 0x36, 0x2c, 0x4e, 0x2c, 0x38, 0x2c, 0x31, 0x28, 0x01, 0x24, 0x57, 0x41, 0x43, 0x30,
    0x30, 0x34, 0x35, 0x5c, 0x5c, 0x50, 0x45, 0x4e, 0x5c, 0x57, 0x41, 0x43, 0x30, 0x30, 0x30, 0x30,
    0x5c, 0x54, 0x61, 0x62, 0x6c, 0x65, 0x74, 0x0d, 0x0a, 0x43, 0x54, 0x2d, 0x30, 0x30, 0x34, 0x35,
    0x52, 0x2c, 0x56, 0x31, 0x2e, 0x33, 0x2d, 0x35, 0x0d, 0x0a, 0x45, 0x37, 0x29,
};
static_assert(WC_FULL_CONFIG_STRING.size() <= WC_OUTPUT_BUF_MAX_LEN);

// The answer to "~#".
constexpr char WC_MODEL_STRING[] = "~#CT-0045R,V1.3-5,";
static_assert(sizeof(WC_MODEL_STRING) - 1 == 18);
// The answer to "RE".
constexpr char WC_CONFIG_STRING[] = "96,N,8,0";
static_assert(sizeof(WC_CONFIG_STRING) - 1 == 8);

struct TabletChardev {
    Chardev parent;

    InputHandlerState *hs;
    // Command text written by the guest, kept terminated by a zero byte.
    uint8_t query[WC_QUERY_SIZE];
    int query_index;
    // Output the front end has not taken yet.
    uint8_t outbuf[WC_OUTPUT_BUF_MAX_LEN];
    int outlen;
    // Set by the serial port; 0 until then.
    int line_speed;
    // A position packet goes out on every input batch.
    bool send_events;
    // The last absolute position.
    int axis[INPUT_AXIS__MAX];
    bool btns[INPUT_BUTTON__MAX];
};

#define WCTABLET_CHARDEV(obj) OBJECT_CHECK(TabletChardev, (obj), TYPE_CHARDEV_WCTABLET)

// Hands the front end as much of the queue as it takes now; the queue is
// updated before the delivery, so a re-entered call sees the rest only.
void wctablet_chr_accept_input(Chardev *chr)
{
    TabletChardev *tablet = WCTABLET_CHARDEV(chr);
    const int len = std::min(zyva_chr_be_can_write(chr), tablet->outlen);
    if (len <= 0) {
        return;
    }
    uint8_t out[WC_OUTPUT_BUF_MAX_LEN];
    memcpy(out, tablet->outbuf, static_cast<size_t>(len));
    tablet->outlen -= len;
    memmove(tablet->outbuf, tablet->outbuf + len, static_cast<size_t>(tablet->outlen));
    zyva_chr_be_write(chr, out, len);
}

// Bytes that do not fit the queue are dropped whole.
void wctablet_queue_output(TabletChardev *tablet, const uint8_t *buf, int count)
{
    if (tablet->outlen + count > WC_OUTPUT_BUF_MAX_LEN) {
        return;
    }
    memcpy(tablet->outbuf + tablet->outlen, buf, static_cast<size_t>(count));
    tablet->outlen += count;
    wctablet_chr_accept_input(CHARDEV(tablet));
}

void wctablet_queue_text(TabletChardev *tablet, const char *text, size_t len)
{
    wctablet_queue_output(tablet, reinterpret_cast<const uint8_t *>(text), static_cast<int>(len));
}

void wctablet_reset(TabletChardev *tablet)
{
    tablet->query_index = 0;
    tablet->query[0] = 0;
    tablet->outlen = 0;
    tablet->send_events = false;
}

// One position packet: the input range 0..0x7fff scaled to the tablet's
// resolution, 7 bits per byte.  The left button replaces the first byte.
void wctablet_queue_event(TabletChardev *tablet)
{
    if (tablet->line_speed != WC_LINE_SPEED) {
        return;
    }
    // axis is 32-bit, so both products fit in an int.
    const int new_x = static_cast<int>(tablet->axis[INPUT_AXIS_X] * 0.1537);
    const int new_y = static_cast<int>(tablet->axis[INPUT_AXIS_Y] * 0.1152);

    uint8_t codes[7] = {
        static_cast<uint8_t>(0xe0 | (new_x >> 14)),
        static_cast<uint8_t>((new_x >> 7) & 0x7f),
        static_cast<uint8_t>(new_x & 0x7f),
        static_cast<uint8_t>(new_y >> 14),
        static_cast<uint8_t>((new_y >> 7) & 0x7f),
        static_cast<uint8_t>(new_y & 0x7f),
        0x00,
    };
    if (tablet->btns[INPUT_BUTTON_LEFT]) {
        codes[0] = 0xa0;
    }
    wctablet_queue_output(tablet, codes, static_cast<int>(sizeof(codes)));
}

// Drops the first count bytes of the query and re-terminates it.
void wctablet_shift_input(TabletChardev *tablet, int count)
{
    tablet->query_index -= count;
    memmove(tablet->query, tablet->query + count, static_cast<size_t>(tablet->query_index));
    tablet->query[tablet->query_index] = 0;
}

bool query_starts(const TabletChardev *tablet, const char *prefix)
{
    const size_t n = strlen(prefix);
    return static_cast<size_t>(tablet->query_index) >= n && memcmp(tablet->query, prefix, n) == 0;
}

// Takes the guest's command text and acts on at most one command per
// write; always takes every byte.
int wctablet_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    TabletChardev *tablet = WCTABLET_CHARDEV(chr);
    if (tablet->line_speed != WC_LINE_SPEED) {
        return len;
    }

    for (int i = 0; i < len && tablet->query_index < WC_QUERY_SIZE - 1; i++) {
        tablet->query[tablet->query_index++] = buf[i];
    }
    tablet->query[tablet->query_index] = 0;

    while (tablet->query_index > 0 &&
           (tablet->query[0] == '@' || tablet->query[0] == '\r' || tablet->query[0] == '\n')) {
        wctablet_shift_input(tablet, 1);
    }
    if (!tablet->query_index) {
        return len;
    }

    if (query_starts(tablet, "~#")) {
        trace_wct_init();
        wctablet_shift_input(tablet, 2);
        wctablet_queue_text(tablet, WC_MODEL_STRING, sizeof(WC_MODEL_STRING) - 1);
        return len;
    }

    // A command ends at its first CR, else at its first LF; the guest's
    // bytes may hold zeros, so search the filled part, not a string.
    const size_t filled = static_cast<size_t>(tablet->query_index);
    const void *end = memchr(tablet->query, '\r', filled);
    if (!end) {
        end = memchr(tablet->query, '\n', filled);
    }
    if (!end) {
        // A full buffer without a line end can never complete a command:
        // drop it, or the tablet would ignore the guest from now on.
        if (tablet->query_index == WC_QUERY_SIZE - 1) {
            if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
                zyva_log("wctablet: no line end within %d bytes, dropping them\n",
                         WC_QUERY_SIZE - 1);
            }
            tablet->query_index = 0;
            tablet->query[0] = 0;
        }
        return len;
    }
    const int n = static_cast<int>(static_cast<const uint8_t *>(end) - tablet->query);

    if (n == 2 && query_starts(tablet, "RE")) {
        trace_wct_cmd_re();
        wctablet_shift_input(tablet, 3);
        wctablet_queue_text(tablet, WC_CONFIG_STRING, sizeof(WC_CONFIG_STRING) - 1);
    } else if (n == 2 && query_starts(tablet, "ST")) {
        trace_wct_cmd_st();
        wctablet_shift_input(tablet, 3);
        tablet->send_events = true;
        wctablet_queue_event(tablet);
    } else if (n == 2 && query_starts(tablet, "SP")) {
        trace_wct_cmd_sp();
        wctablet_shift_input(tablet, 3);
        tablet->send_events = false;
    } else if (n == 3 && query_starts(tablet, "TS")) {
        const unsigned c = tablet->query[2];
        trace_wct_cmd_ts(c);
        wctablet_shift_input(tablet, 4);
        const uint8_t codes[7] = {
            0xa3,
            static_cast<uint8_t>((c & 0x80) ? 0x7f : 0x7e),
            static_cast<uint8_t>(((c & 0x70) ^ 0x50) | ((c & 0x0f) ^ 0x07)),
            0x03,
            0x7f,
            0x7f,
            0x00,
        };
        wctablet_queue_output(tablet, codes, static_cast<int>(sizeof(codes)));
    } else {
        tablet->query[n] = 0;
        trace_wct_cmd_other(reinterpret_cast<const char *>(tablet->query));
        wctablet_shift_input(tablet, n + 1);
    }
    return len;
}

// Request 1 sets the line; a new speed resets the tablet, which drops an
// identification string the front end has not taken yet.
int wctablet_chr_ioctl(Chardev *chr, int cmd, void *arg)
{
    TabletChardev *tablet = WCTABLET_CHARDEV(chr);
    if (cmd != CHR_IOCTL_SERIAL_SET_PARAMS) {
        return -ENOTSUP;
    }
    if (!arg) {
        return -EINVAL;
    }
    const auto *ssp = static_cast<const ZyvaSerialSetParams *>(arg);
    if (tablet->line_speed != ssp->speed) {
        trace_wct_speed(ssp->speed);
        wctablet_reset(tablet);
        tablet->line_speed = ssp->speed;
    }
    return 0;
}

void wctablet_input_event(Object *dev, ZyvaConsole *src, InputEvent *evt)
{
    TabletChardev *tablet = WCTABLET_CHARDEV(dev);
    switch (evt->type) {
    case INPUT_EVENT_KIND_ABS: {
        const InputMoveEvent *move = evt->u.abs.data;
        if (move->axis < 0 || move->axis >= INPUT_AXIS__MAX) {
            return;
        }
        tablet->axis[move->axis] = static_cast<int>(move->value);
        break;
    }
    case INPUT_EVENT_KIND_BTN: {
        const InputBtnEvent *btn = evt->u.btn.data;
        if (btn->button < 0 || btn->button >= INPUT_BUTTON__MAX) {
            return;
        }
        tablet->btns[btn->button] = btn->down;
        break;
    }
    default:
        break;
    }
}

void wctablet_input_sync(Object *dev)
{
    TabletChardev *tablet = WCTABLET_CHARDEV(dev);
    if (tablet->send_events) {
        wctablet_queue_event(tablet);
    }
}

const InputHandler wctablet_handler = {
    .name = "ZYVA Wacome Pen Tablet",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
    .event = wctablet_input_event,
    .sync = wctablet_input_sync,
};

// Opened at creation, with the identification string queued.
void wctablet_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    TabletChardev *tablet = WCTABLET_CHARDEV(chr);
    memcpy(tablet->outbuf, WC_FULL_CONFIG_STRING.data(), WC_FULL_CONFIG_STRING.size());
    tablet->outlen = static_cast<int>(WC_FULL_CONFIG_STRING.size());
    tablet->query_index = 0;
    tablet->hs = input_handler_register(OBJECT(tablet), &wctablet_handler);
}

void wctablet_chr_finalize(Object *obj)
{
    TabletChardev *tablet = WCTABLET_CHARDEV(obj);
    input_handler_unregister(tablet->hs);
    tablet->hs = nullptr;
}

void wctablet_chr_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->open = wctablet_chr_open;
    cc->chr_write = wctablet_chr_write;
    cc->chr_ioctl = wctablet_chr_ioctl;
    cc->chr_accept_input = wctablet_chr_accept_input;
}

const TypeRegistration wctablet_type_info = {
    .name = TYPE_CHARDEV_WCTABLET,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(TabletChardev),
    .instance_finalize = wctablet_chr_finalize,
    .class_init = wctablet_chr_class_init,
};

void register_types()
{
    type_register_static(&wctablet_type_info);
}

} // namespace

type_init(register_types)
