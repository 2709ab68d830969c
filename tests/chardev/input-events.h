// Sending host input events to the handlers of the input layer, as the
// user interface does: events of one batch, then a sync.
#pragma once

#include "util/osdep.h"

#include "ui/input.h"

inline void send_key_value(KeyValue *kv, bool down)
{
    InputKeyEvent key = {kv, down};
    InputEvent evt{};
    evt.type = INPUT_EVENT_KIND_KEY;
    evt.u.key.data = &key;
    input_event_send_impl(nullptr, &evt);
}

inline void send_zcode(ZKeyCode zcode, bool down)
{
    KeyValue kv{};
    kv.type = KEY_VALUE_KIND_ZCODE;
    kv.u.zcode.data = zcode;
    send_key_value(&kv, down);
}

inline void send_move(InputEventKind kind, InputAxis axis, int64_t value)
{
    InputMoveEvent move = {axis, value};
    InputEvent evt{};
    evt.type = kind;
    if (kind == INPUT_EVENT_KIND_REL) {
        evt.u.rel.data = &move;
    } else {
        evt.u.abs.data = &move;
    }
    input_event_send_impl(nullptr, &evt);
}

inline void send_button(InputButton button, bool down)
{
    InputBtnEvent btn = {button, down};
    InputEvent evt{};
    evt.type = INPUT_EVENT_KIND_BTN;
    evt.u.btn.data = &btn;
    input_event_send_impl(nullptr, &evt);
}

inline void input_sync()
{
    input_event_sync_impl();
}
