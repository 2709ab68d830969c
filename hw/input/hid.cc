// The HID core: host input events to keyboard, mouse and tablet reports.
//
// Keyboard: key events become PC scancode bytes (set 1) in a ring of 16;
// each poll takes one byte, so the held-key list and the modifier byte move
// one byte at a time, prefixes included.  A key event that does not fit as
// a whole is dropped.
//
// Pointer: events are collected into the slot after the published ones
// (head + n) until a sync publishes it.  At most 15 are published, so the
// collecting slot never overwrites the oldest one; with 15 queued, input
// keeps collecting and only intermediate button states are lost.  A sync
// that did not change the buttons folds the new input into the newest
// published event instead of publishing another.
#include "util/osdep.h"

#include <algorithm>

#include "hw/input/hid.h"
#include "ui/input.h"
#include "trace/trace-hw_input.h"
#include "util/timer.h"

namespace {

// Modifier bits past the report's byte: the next byte follows a prefix.
constexpr uint16_t MOD_PREFIX_E0 = 1 << 8;
constexpr uint16_t MOD_PREFIX_E1 = 1 << 9;

constexpr int64_t IDLE_UNIT_NS = 4000000;

// Usage (page 0x07) by scancode & 0x7f, plus 0x80 after an 0xE0 prefix.
// 0xE8 and 0xE9 are no usages: they mark the 0xE0 and 0xE1 prefix bytes.
constexpr uint8_t hid_usage_keys[0x100] = {
    0x00, 0x29, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2d, 0x2e, 0x2a, 0x2b,
    0x14, 0x1a, 0x08, 0x15, 0x17, 0x1c, 0x18, 0x0c, 0x12, 0x13, 0x2f, 0x30, 0x28, 0xe0, 0x04, 0x16,
    0x07, 0x09, 0x0a, 0x0b, 0x0d, 0x0e, 0x0f, 0x33, 0x34, 0x35, 0xe1, 0x31, 0x1d, 0x1b, 0x06, 0x19,
    0x05, 0x11, 0x10, 0x36, 0x37, 0x38, 0xe5, 0x55, 0xe2, 0x2c, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e,
    0x3f, 0x40, 0x41, 0x42, 0x43, 0x53, 0x47, 0x5f, 0x60, 0x61, 0x56, 0x5c, 0x5d, 0x5e, 0x57, 0x59,
    0x5a, 0x5b, 0x62, 0x63, 0x46, 0x00, 0x64, 0x44, 0x45, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e,
    0xe8, 0xe9, 0x71, 0x72, 0x73, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x85, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe3, 0xe7, 0x65,

    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x58, 0xe4, 0x00, 0x00,
    0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 0x00,
    0x80, 0x00, 0x00, 0x00, 0x00, 0x54, 0x00, 0x46, 0xe6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x48, 0x4a, 0x52, 0x4b, 0x00, 0x50, 0x00, 0x4f, 0x00, 0x4d,
    0x51, 0x4e, 0x49, 0x4c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe3, 0xe7, 0x65, 0x66, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Report bits of the buttons; the wheel and the others have none.
constexpr int32_t button_bit(InputButton button)
{
    switch (button) {
    case INPUT_BUTTON_LEFT:
        return 0x01;
    case INPUT_BUTTON_RIGHT:
        return 0x02;
    case INPUT_BUTTON_MIDDLE:
        return 0x04;
    default:
        return 0;
    }
}

HIDState *hid_of(Object *dev)
{
    return reinterpret_cast<HIDState *>(dev);
}

// Host motion accumulates until the guest polls; it saturates rather than
// wrap when the guest never does.
int32_t add_sat(int32_t a, int64_t b)
{
    return int32_t(std::clamp<int64_t>(int64_t(a) + b, INT32_MIN, INT32_MAX));
}

int32_t clamp127(int32_t v)
{
    return std::clamp<int32_t>(v, -127, 127);
}

HIDPointerEvent *pointer_slot(HIDState *hs, uint32_t index)
{
    return &hs->ptr.queue[index & QUEUE_MASK];
}

void hid_pointer_event(Object *dev, ZyvaConsole *src, InputEvent *evt)
{
    HIDState *hs = hid_of(dev);
    g_assert(hs->n < QUEUE_LENGTH);
    HIDPointerEvent *e = pointer_slot(hs, hs->head + hs->n);

    switch (evt->type) {
    case INPUT_EVENT_KIND_REL: {
        const InputMoveEvent *move = evt->u.rel.data;
        if (move->axis == INPUT_AXIS_X) {
            e->xdx = add_sat(e->xdx, move->value);
        } else if (move->axis == INPUT_AXIS_Y) {
            e->ydy = add_sat(e->ydy, move->value);
        }
        break;
    }
    case INPUT_EVENT_KIND_ABS: {
        const InputMoveEvent *move = evt->u.abs.data;
        int32_t pos = int32_t(std::clamp<int64_t>(move->value, INT32_MIN, INT32_MAX));
        if (move->axis == INPUT_AXIS_X) {
            e->xdx = pos;
        } else if (move->axis == INPUT_AXIS_Y) {
            e->ydy = pos;
        }
        break;
    }
    case INPUT_EVENT_KIND_BTN: {
        const InputBtnEvent *btn = evt->u.btn.data;
        if (btn->down) {
            e->buttons_state |= button_bit(btn->button);
            if (btn->button == INPUT_BUTTON_WHEEL_UP) {
                e->dz = add_sat(e->dz, -1);
            } else if (btn->button == INPUT_BUTTON_WHEEL_DOWN) {
                e->dz = add_sat(e->dz, 1);
            }
        } else {
            e->buttons_state &= ~button_bit(btn->button);
        }
        break;
    }
    default:
        break;
    }
}

void hid_pointer_sync(Object *dev)
{
    HIDState *hs = hid_of(dev);
    if (hs->n == QUEUE_LENGTH - 1) {
        return;
    }
    HIDPointerEvent *prev = pointer_slot(hs, hs->head + hs->n - 1);
    HIDPointerEvent *curr = pointer_slot(hs, hs->head + hs->n);
    HIDPointerEvent *next = pointer_slot(hs, hs->head + hs->n + 1);

    if (hs->n > 0 && curr->buttons_state == prev->buttons_state) {
        if (hs->kind == HID_MOUSE) {
            prev->xdx = add_sat(prev->xdx, curr->xdx);
            prev->ydy = add_sat(prev->ydy, curr->ydy);
            curr->xdx = 0;
            curr->ydy = 0;
        } else {
            prev->xdx = curr->xdx;
            prev->ydy = curr->ydy;
        }
        prev->dz = add_sat(prev->dz, curr->dz);
        curr->dz = 0;
        return;
    }

    if (hs->kind == HID_MOUSE) {
        next->xdx = 0;
        next->ydy = 0;
    } else {
        next->xdx = curr->xdx;
        next->ydy = curr->ydy;
    }
    next->dz = 0;
    next->buttons_state = curr->buttons_state;
    hs->n++;
    hs->event(hs);
}

void hid_keyboard_event(Object *dev, ZyvaConsole *src, InputEvent *evt)
{
    HIDState *hs = hid_of(dev);
    const InputKeyEvent *key = evt->u.key.data;
    int scancodes[3];
    int count = input_key_value_to_scancode(key->key, key->down, scancodes);

    if (hs->n + count > QUEUE_LENGTH) {
        trace_hid_kbd_queue_full();
        return;
    }
    for (int i = 0; i < count; i++) {
        hs->kbd.keycodes[(hs->head + hs->n) & QUEUE_MASK] = uint32_t(scancodes[i]);
        hs->n++;
    }
    hs->event(hs);
}

const InputHandler hid_keyboard_handler = {
    .name = "ZYVA HID Keyboard",
    .mask = INPUT_EVENT_MASK_KEY,
    .event = hid_keyboard_event,
    .sync = nullptr,
};

const InputHandler hid_mouse_handler = {
    .name = "ZYVA HID Mouse",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = hid_pointer_event,
    .sync = hid_pointer_sync,
};

const InputHandler hid_tablet_handler = {
    .name = "ZYVA HID Tablet",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
    .event = hid_pointer_event,
    .sync = hid_pointer_sync,
};

// Takes one queued scancode byte into the modifier byte and held-key list.
void hid_keyboard_process_keycode(HIDState *hs)
{
    HIDKeyboardState *kbd = &hs->kbd;
    if (hs->n == 0) {
        return;
    }
    uint32_t keycode = kbd->keycodes[hs->head & QUEUE_MASK];
    hs->head = (hs->head + 1) & QUEUE_MASK;
    if (--hs->n == 0) {
        trace_hid_kbd_queue_empty();
    }

    bool release = keycode & 0x80;
    unsigned index = (keycode & 0x7f) | (kbd->modifiers & MOD_PREFIX_E0 ? 0x80 : 0);
    uint8_t usage = hid_usage_keys[index];
    kbd->modifiers &= ~MOD_PREFIX_E0;

    switch (usage) {
    case 0x00:
        return;
    case 0xe0:
        // The 0x1D of a Pause sequence (0xE1 0x1D 0x45) looks its next byte
        // up as if it followed 0xE0.
        if (kbd->modifiers & MOD_PREFIX_E1) {
            kbd->modifiers = (kbd->modifiers & ~MOD_PREFIX_E1) | MOD_PREFIX_E0;
            return;
        }
        [[fallthrough]];
    case 0xe1:
    case 0xe2:
    case 0xe3:
    case 0xe4:
    case 0xe5:
    case 0xe6:
    case 0xe7:
        if (release) {
            kbd->modifiers &= ~(1u << (usage & 0x0f));
        } else {
            kbd->modifiers |= 1u << (usage & 0x0f);
        }
        return;
    case 0xe8:
    case 0xe9:
        kbd->modifiers |= 1u << (usage & 0x0f);
        return;
    default:
        break;
    }

    if (release) {
        for (int i = kbd->keys - 1; i >= 0; i--) {
            if (kbd->key[i] == usage) {
                kbd->key[i] = kbd->key[kbd->keys - 1];
                kbd->key[kbd->keys - 1] = 0;
                kbd->keys--;
                return;
            }
        }
        return;
    }
    for (int i = kbd->keys - 1; i >= 0; i--) {
        if (kbd->key[i] == usage) {
            return;
        }
    }
    if (kbd->keys < int32_t(sizeof(kbd->key))) {
        kbd->key[kbd->keys++] = usage;
    }
}

void hid_idle_timer(void *opaque)
{
    auto *hs = static_cast<HIDState *>(opaque);
    hs->idle_pending = true;
    hs->event(hs);
}

void hid_del_idle_timer(HIDState *hs)
{
    if (hs->idle_timer) {
        timer_del(hs->idle_timer);
        timer_free(hs->idle_timer);
        hs->idle_timer = nullptr;
    }
}

// The ring positions are indexes: a stream that puts them outside the ring
// (or holds more keys than the list) is refused before anything uses them.
int hid_post_load(void *opaque, int version_id)
{
    auto *hs = static_cast<HIDState *>(opaque);
    if (hs->head >= QUEUE_LENGTH || hs->n > QUEUE_LENGTH) {
        return -EINVAL;
    }
    if (hs->kind == HID_KEYBOARD &&
        (hs->kbd.keys < 0 || hs->kbd.keys > int32_t(sizeof(hs->kbd.key)))) {
        return -EINVAL;
    }

    hid_set_next_idle(hs);

    // A full pointer ring leaves no slot to collect into: keep only the
    // newest event, without the motion it carried.
    if (hs->n == QUEUE_LENGTH && (hs->kind == HID_MOUSE || hs->kind == HID_TABLET)) {
        HIDPointerEvent evt = *pointer_slot(hs, hs->head + QUEUE_LENGTH);
        if (hs->kind == HID_MOUSE) {
            evt.xdx = 0;
            evt.ydy = 0;
        }
        hs->ptr.queue[0] = evt;
        hs->head = 0;
        hs->n = 1;
    }
    return 0;
}

const VMStateField vmstate_hid_ptr_queue_fields[] = {
    VMSTATE_INT32(xdx, HIDPointerEvent),
    VMSTATE_INT32(ydy, HIDPointerEvent),
    VMSTATE_INT32(dz, HIDPointerEvent),
    VMSTATE_INT32(buttons_state, HIDPointerEvent),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_hid_ptr_queue = {
    .name = "HIDPointerEventQueue",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_hid_ptr_queue_fields,
};

const VMStateField vmstate_hid_ptr_fields[] = {
    VMSTATE_STRUCT_ARRAY(ptr.queue, HIDState, QUEUE_LENGTH, 0, vmstate_hid_ptr_queue,
                         HIDPointerEvent),
    VMSTATE_UINT32(head, HIDState),
    VMSTATE_UINT32(n, HIDState),
    VMSTATE_INT32(protocol, HIDState),
    VMSTATE_UINT8(idle, HIDState),
    VMSTATE_END_OF_LIST(),
};

const VMStateField vmstate_hid_keyboard_fields[] = {
    VMSTATE_UINT32_ARRAY(kbd.keycodes, HIDState, QUEUE_LENGTH),
    VMSTATE_UINT32(head, HIDState),
    VMSTATE_UINT32(n, HIDState),
    VMSTATE_UINT16(kbd.modifiers, HIDState),
    VMSTATE_UINT8(kbd.leds, HIDState),
    VMSTATE_UINT8_ARRAY(kbd.key, HIDState, 16),
    VMSTATE_INT32(kbd.keys, HIDState),
    VMSTATE_INT32(protocol, HIDState),
    VMSTATE_UINT8(idle, HIDState),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_hid_ptr_device = {
    .name = "HIDPointerDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hid_post_load,
    .fields = vmstate_hid_ptr_fields,
};

const VMStateDescription vmstate_hid_keyboard_device = {
    .name = "HIDKeyboardDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hid_post_load,
    .fields = vmstate_hid_keyboard_fields,
};

void hid_init(HIDState *hs, int kind, HIDEventFunc event)
{
    hs->kind = kind;
    hs->event = event;
    Object *dev = reinterpret_cast<Object *>(hs);

    switch (kind) {
    case HID_KEYBOARD:
        hs->handler = input_handler_register(dev, &hid_keyboard_handler);
        input_handler_activate(hs->handler);
        break;
    case HID_MOUSE:
        hs->handler = input_handler_register(dev, &hid_mouse_handler);
        break;
    case HID_TABLET:
        hs->handler = input_handler_register(dev, &hid_tablet_handler);
        break;
    default:
        g_assert_not_reached();
    }
}

void hid_reset(HIDState *hs)
{
    switch (hs->kind) {
    case HID_KEYBOARD:
        memset(hs->kbd.keycodes, 0, sizeof(hs->kbd.keycodes));
        memset(hs->kbd.key, 0, sizeof(hs->kbd.key));
        hs->kbd.keys = 0;
        hs->kbd.modifiers = 0;
        break;
    case HID_MOUSE:
    case HID_TABLET:
        memset(hs->ptr.queue, 0, sizeof(hs->ptr.queue));
        break;
    }
    hs->head = 0;
    hs->n = 0;
    hs->protocol = 1;
    hs->idle = 0;
    hs->idle_pending = false;
    hid_del_idle_timer(hs);
}

void hid_free(HIDState *hs)
{
    input_handler_unregister(hs->handler);
    hs->handler = nullptr;
    hid_del_idle_timer(hs);
}

bool hid_has_events(HIDState *hs)
{
    return hs->n > 0 || hs->idle_pending;
}

void hid_set_next_idle(HIDState *hs)
{
    if (!hs->idle) {
        hid_del_idle_timer(hs);
        return;
    }
    int64_t expire = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + hs->idle * IDLE_UNIT_NS;
    if (!hs->idle_timer) {
        hs->idle_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, hid_idle_timer, hs);
    }
    timer_mod_ns(hs->idle_timer, expire);
}

void hid_pointer_activate(HIDState *hs)
{
    if (!hs->ptr.grabbed) {
        input_handler_activate(hs->handler);
        hs->ptr.grabbed = 1;
    }
}

int hid_pointer_poll(HIDState *hs, uint8_t *buf, int len)
{
    hs->idle_pending = false;
    hid_pointer_activate(hs);

    // With nothing queued, the last event again: its buttons, and for the
    // tablet its position.
    HIDPointerEvent *e = pointer_slot(hs, hs->n ? hs->head : hs->head - 1);
    int32_t dx, dy;
    if (hs->kind == HID_MOUSE) {
        dx = clamp127(e->xdx);
        dy = clamp127(e->ydy);
        e->xdx -= dx;
        e->ydy -= dy;
    } else {
        dx = e->xdx;
        dy = e->ydy;
    }
    int32_t dz = clamp127(e->dz);
    e->dz -= dz;
    int32_t buttons = e->buttons_state;

    if (hs->n && !e->dz && (hs->kind == HID_TABLET || (!e->xdx && !e->ydy))) {
        hs->head = (hs->head + 1) & QUEUE_MASK;
        hs->n--;
    }
    dz = -dz;

    uint8_t report[6];
    int size;
    if (hs->kind == HID_MOUSE) {
        report[0] = uint8_t(buttons);
        report[1] = uint8_t(dx);
        report[2] = uint8_t(dy);
        report[3] = uint8_t(dz);
        size = 4;
    } else {
        report[0] = uint8_t(buttons);
        report[1] = uint8_t(dx);
        report[2] = uint8_t(dx >> 8);
        report[3] = uint8_t(dy);
        report[4] = uint8_t(dy >> 8);
        report[5] = uint8_t(dz);
        size = 6;
    }
    int l = std::clamp(len, 0, size);
    memcpy(buf, report, size_t(l));
    return l;
}

int hid_keyboard_poll(HIDState *hs, uint8_t *buf, int len)
{
    hs->idle_pending = false;
    if (len < 2) {
        return 0;
    }
    hid_keyboard_process_keycode(hs);

    const HIDKeyboardState *kbd = &hs->kbd;
    uint8_t report[8];
    report[0] = uint8_t(kbd->modifiers & 0xff);
    report[1] = 0;
    for (int i = 0; i < 6; i++) {
        // More than six keys held: roll-over error in every slot.
        report[2 + i] = kbd->keys > 6 ? 0x01 : i < kbd->keys ? kbd->key[i] : 0;
    }
    int l = std::min(len, 8);
    memcpy(buf, report, size_t(l));
    return l;
}

int hid_keyboard_write(HIDState *hs, uint8_t *buf, int len)
{
    if (len > 0) {
        hs->kbd.leds = buf[0];
        int ledstate = 0;
        if (buf[0] & 0x01) {
            ledstate |= ZYVA_NUM_LOCK_LED;
        }
        if (buf[0] & 0x02) {
            ledstate |= ZYVA_CAPS_LOCK_LED;
        }
        if (buf[0] & 0x04) {
            ledstate |= ZYVA_SCROLL_LOCK_LED;
        }
        input_keyboard_leds_notify(ledstate);
    }
    return 0;
}
