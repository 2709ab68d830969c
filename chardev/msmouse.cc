// "chardev-msmouse": a Microsoft-protocol serial mouse.  It turns the
// host's relative motion and button events into the mouse's 3-byte packets
// (4 bytes while the middle button is involved) for the guest to read from
// the serial port it backs; what the guest writes is dropped.
#include "util/osdep.h"

#include <algorithm>

#include "chardev/char.h"
#include "ui/input.h"

namespace {

constexpr int MSMOUSE_BUF_SIZE = 32;

struct MouseChardev {
    Chardev parent;

    InputHandlerState *hs;
    // Motion since the last packet.
    int axis[INPUT_AXIS__MAX];
    bool btns[INPUT_BUTTON__MAX];
    // The button changed since it was last reported.
    bool btnc[INPUT_BUTTON__MAX];
    // Packets the front end has not taken yet.
    uint8_t outbuf[MSMOUSE_BUF_SIZE];
    int outlen;
};

#define MOUSE_CHARDEV(obj) OBJECT_CHECK(MouseChardev, (obj), TYPE_CHARDEV_MSMOUSE)

// Hands the front end as much of the queue as it takes now.  The queue is
// updated before the delivery, so a front end that asks for more input
// from its read callback sees the rest only.
void msmouse_chr_accept_input(Chardev *chr)
{
    MouseChardev *mouse = MOUSE_CHARDEV(chr);
    const int len = std::min(zyva_chr_be_can_write(chr), mouse->outlen);
    if (len <= 0) {
        return;
    }
    uint8_t out[MSMOUSE_BUF_SIZE];
    memcpy(out, mouse->outbuf, static_cast<size_t>(len));
    mouse->outlen -= len;
    memmove(mouse->outbuf, mouse->outbuf + len, static_cast<size_t>(mouse->outlen));
    zyva_chr_be_write(chr, out, len);
}

// Packs the motion since the last packet and the buttons; only the low 8
// bits of each delta go out, so large motions wrap.  A packet that does not
// fit the queue is dropped whole.
void msmouse_queue_event(MouseChardev *mouse)
{
    const uint32_t dx = static_cast<uint32_t>(mouse->axis[INPUT_AXIS_X]);
    const uint32_t dy = static_cast<uint32_t>(mouse->axis[INPUT_AXIS_Y]);
    mouse->axis[INPUT_AXIS_X] = 0;
    mouse->axis[INPUT_AXIS_Y] = 0;

    uint8_t bytes[4];
    int count = 3;
    bytes[0] = static_cast<uint8_t>(0x40 | (mouse->btns[INPUT_BUTTON_LEFT] ? 0x20 : 0) |
                                    (mouse->btns[INPUT_BUTTON_RIGHT] ? 0x10 : 0) |
                                    ((dy & 0xc0) >> 4) | ((dx & 0xc0) >> 6));
    bytes[1] = static_cast<uint8_t>(dx & 0x3f);
    bytes[2] = static_cast<uint8_t>(dy & 0x3f);
    // The middle button is an extension byte: sent while it is down and
    // once more for its release.
    if (mouse->btns[INPUT_BUTTON_MIDDLE] || mouse->btnc[INPUT_BUTTON_MIDDLE]) {
        bytes[3] = mouse->btns[INPUT_BUTTON_MIDDLE] ? 0x20 : 0x00;
        mouse->btnc[INPUT_BUTTON_MIDDLE] = false;
        count = 4;
    }

    if (mouse->outlen > MSMOUSE_BUF_SIZE - count) {
        return;
    }
    memcpy(mouse->outbuf + mouse->outlen, bytes, static_cast<size_t>(count));
    mouse->outlen += count;
}

void msmouse_input_event(Object *dev, ZyvaConsole *src, InputEvent *evt)
{
    MouseChardev *mouse = MOUSE_CHARDEV(dev);
    switch (evt->type) {
    case INPUT_EVENT_KIND_REL: {
        const InputMoveEvent *move = evt->u.rel.data;
        if (move->axis < 0 || move->axis >= INPUT_AXIS__MAX) {
            return;
        }
        // Wraps instead of overflowing: only the low bits are ever sent.
        int &axis = mouse->axis[move->axis];
        axis = static_cast<int>(static_cast<uint32_t>(axis) + static_cast<uint32_t>(move->value));
        break;
    }
    case INPUT_EVENT_KIND_BTN: {
        const InputBtnEvent *btn = evt->u.btn.data;
        if (btn->button < 0 || btn->button >= INPUT_BUTTON__MAX) {
            return;
        }
        mouse->btns[btn->button] = btn->down;
        mouse->btnc[btn->button] = true;
        break;
    }
    default:
        break;
    }
}

// The end of a batch of events: one packet.
void msmouse_input_sync(Object *dev)
{
    MouseChardev *mouse = MOUSE_CHARDEV(dev);
    msmouse_queue_event(mouse);
    msmouse_chr_accept_input(CHARDEV(dev));
}

// Guest writes have no effect.
int msmouse_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    return len;
}

const InputHandler msmouse_handler = {
    .name = "ZYVA Microsoft Mouse",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = msmouse_input_event,
    .sync = msmouse_input_sync,
};

// No opened event at creation.
void msmouse_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    MouseChardev *mouse = MOUSE_CHARDEV(chr);
    *be_opened = false;
    mouse->hs = input_handler_register(OBJECT(mouse), &msmouse_handler);
}

void char_msmouse_finalize(Object *obj)
{
    MouseChardev *mouse = MOUSE_CHARDEV(obj);
    input_handler_unregister(mouse->hs);
    mouse->hs = nullptr;
}

void char_msmouse_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->open = msmouse_chr_open;
    cc->chr_write = msmouse_chr_write;
    cc->chr_accept_input = msmouse_chr_accept_input;
}

const TypeRegistration char_msmouse_type_info = {
    .name = TYPE_CHARDEV_MSMOUSE,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(MouseChardev),
    .instance_finalize = char_msmouse_finalize,
    .class_init = char_msmouse_class_init,
};

void register_types()
{
    type_register_static(&char_msmouse_type_info);
}

} // namespace

type_init(register_types)
