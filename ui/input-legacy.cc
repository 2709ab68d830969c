// Legacy input adapters: devices that take raw scancode bytes, pointer
// callbacks or LED notifications get ordinary input handlers registered on
// their behalf.  Also the machine-protocol send-key and the key-name
// lookup of the monitor's sendkey.
#include "util/osdep.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ui/input.h"
#include "util/intrusive-list.h"
#include "zapi-gen/zapi-commands-ui.h"

struct LegacyKbdEntry {
    ZyvaPutKBDEvent *put_kbd;
    void *opaque;
    InputHandlerState *s;
};

struct LegacyMouseEntry {
    ZyvaPutMouseEvent *put_mouse;
    void *opaque;
    bool absolute;
    InputHandler h;
    InputHandlerState *s;
    int axis[INPUT_AXIS__MAX];
    int buttons;
};

struct LegacyLedEntry {
    ZyvaPutLEDEvent *put_led;
    void *opaque;
    IListLink<LegacyLedEntry> next;
};

namespace {

IListHead<LegacyLedEntry> led_handlers;

void legacy_kbd_event(Object *dev, ZyvaConsole *src, InputEvent *evt)
{
    auto *entry = reinterpret_cast<LegacyKbdEntry *>(dev);
    if (!entry || !entry->put_kbd) {
        return;
    }
    InputKeyEvent *key = evt->u.key.data;
    int scancodes[3];
    const int count = input_key_value_to_scancode(key->key, key->down, scancodes);
    for (int i = 0; i < count; i++) {
        entry->put_kbd(entry->opaque, scancodes[i]);
    }
}

const InputHandler legacy_kbd_handler = {
    .name = "legacy-kbd",
    .mask = INPUT_EVENT_MASK_KEY,
    .event = legacy_kbd_event,
    .sync = nullptr,
};

int legacy_button_bit(InputButton button)
{
    switch (button) {
    case INPUT_BUTTON_LEFT:
        return MOUSE_EVENT_LBUTTON;
    case INPUT_BUTTON_RIGHT:
        return MOUSE_EVENT_RBUTTON;
    case INPUT_BUTTON_MIDDLE:
        return MOUSE_EVENT_MBUTTON;
    default:
        return 0;
    }
}

void legacy_mouse_event(Object *dev, ZyvaConsole *src, InputEvent *evt)
{
    auto *s = reinterpret_cast<LegacyMouseEntry *>(dev);
    switch (evt->type) {
    case INPUT_EVENT_KIND_BTN: {
        InputBtnEvent *btn = evt->u.btn.data;
        const int bit = legacy_button_bit(btn->button);
        if (btn->down) {
            s->buttons |= bit;
        } else {
            s->buttons &= ~bit;
        }
        // Wheel notches go out at once; their releases are nothing.
        if (btn->down && btn->button == INPUT_BUTTON_WHEEL_UP) {
            s->put_mouse(s->opaque, s->axis[INPUT_AXIS_X], s->axis[INPUT_AXIS_Y], -1, s->buttons);
        }
        if (btn->down && btn->button == INPUT_BUTTON_WHEEL_DOWN) {
            s->put_mouse(s->opaque, s->axis[INPUT_AXIS_X], s->axis[INPUT_AXIS_Y], 1, s->buttons);
        }
        break;
    }
    case INPUT_EVENT_KIND_ABS: {
        InputMoveEvent *move = evt->u.abs.data;
        s->axis[move->axis] = int(move->value);
        break;
    }
    case INPUT_EVENT_KIND_REL: {
        InputMoveEvent *move = evt->u.rel.data;
        s->axis[move->axis] += int(move->value);
        break;
    }
    default:
        break;
    }
}

void legacy_mouse_sync(Object *dev)
{
    auto *s = reinterpret_cast<LegacyMouseEntry *>(dev);
    s->put_mouse(s->opaque, s->axis[INPUT_AXIS_X], s->axis[INPUT_AXIS_Y], 0, s->buttons);
    // A relative mouse reports the motion since the last sync.
    if (!s->absolute) {
        s->axis[INPUT_AXIS_X] = 0;
        s->axis[INPUT_AXIS_Y] = 0;
    }
}

KeyValue *zcode_copy(const KeyValue *src)
{
    auto *key = g_new0(KeyValue, 1);
    key->type = KEY_VALUE_KIND_ZCODE;
    key->u.zcode.data = input_key_value_to_zcode(src);
    return key;
}

} // namespace

LegacyKbdEntry *input_legacy_add_kbd_handler(ZyvaPutKBDEvent *func, void *opaque)
{
    auto *entry = g_new0(LegacyKbdEntry, 1);
    entry->put_kbd = func;
    entry->opaque = opaque;
    entry->s = input_handler_register(reinterpret_cast<Object *>(entry), &legacy_kbd_handler);
    input_handler_activate(entry->s);
    return entry;
}

LegacyMouseEntry *input_legacy_add_mouse_handler(ZyvaPutMouseEvent *func, void *opaque,
                                                 bool absolute, const char *name)
{
    auto *s = g_new0(LegacyMouseEntry, 1);
    s->put_mouse = func;
    s->opaque = opaque;
    s->absolute = absolute;
    s->h.name = name;
    s->h.mask = INPUT_EVENT_MASK_BTN | (absolute ? INPUT_EVENT_MASK_ABS : INPUT_EVENT_MASK_REL);
    s->h.event = legacy_mouse_event;
    s->h.sync = legacy_mouse_sync;
    s->s = input_handler_register(reinterpret_cast<Object *>(s), &s->h);
    return s;
}

void input_legacy_activate_mouse_handler(LegacyMouseEntry *entry)
{
    input_handler_activate(entry->s);
}

void input_legacy_remove_mouse_handler(LegacyMouseEntry *entry)
{
    input_handler_unregister(entry->s);
    g_free(entry);
}

LegacyLedEntry *input_legacy_add_led_handler(ZyvaPutLEDEvent *func, void *opaque)
{
    auto *s = g_new0(LegacyLedEntry, 1);
    s->put_led = func;
    s->opaque = opaque;
    ilist_insert_tail<&LegacyLedEntry::next>(&led_handlers, s);
    return s;
}

void input_legacy_remove_led_handler(LegacyLedEntry *entry)
{
    if (!entry) {
        return;
    }
    ilist_remove<&LegacyLedEntry::next>(entry);
    g_free(entry);
}

void input_keyboard_leds_notify(int ledstate)
{
    for (LegacyLedEntry *s = led_handlers.first; s; s = s->next.next) {
        s->put_led(s->opaque, ledstate);
    }
}

int input_key_index_from_name(const char *name, size_t len)
{
    for (int i = 0; i < Z_KEY_CODE__MAX; i++) {
        const char *zname = zapi_enum_lookup(&ZKeyCode_lookup, i);
        if (strlen(zname) == len && strncmp(name, zname, len) == 0) {
            return i;
        }
    }
    return Z_KEY_CODE__MAX;
}

void zmp_send_key(KeyValueList *keys, bool has_hold_time, int64_t hold_time, Error **errp)
{
    // The hold time is a delay of 32-bit milliseconds (0 by default): a
    // negative one is refused, a longer one held as long as 32 bits allow.
    if (has_hold_time && hold_time < 0) {
        error_set_generic(errp, "Parameter '%s' expects %s", "hold-time", "a non-negative number");
        return;
    }
    const uint32_t delay =
        has_hold_time ? uint32_t(std::min<int64_t>(hold_time, UINT32_MAX)) : 0;
    std::vector<KeyValue *> up;
    for (KeyValueList *p = keys; p; p = p->next) {
        input_event_send_key(nullptr, zcode_copy(p->value), true);
        input_event_send_key_delay(delay);
        up.push_back(zcode_copy(p->value));
    }
    for (auto it = up.rbegin(); it != up.rend(); ++it) {
        input_event_send_key(nullptr, *it, false);
        input_event_send_key_delay(delay);
    }
}
