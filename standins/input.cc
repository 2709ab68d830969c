// Stand-in for the input layer's handler list (see standins/input.h).
#include "util/osdep.h"

#include <vector>

#include "standins/input.h"

struct InputHandlerState {
    Object *dev;
    const InputHandler *handler;
    // Got events since the last sync.
    bool events;
};

namespace {

// Used on the main thread only, as the input layer is.
std::vector<InputHandlerState *> &handlers()
{
    static auto *list = new std::vector<InputHandlerState *>;
    return *list;
}

} // namespace

InputHandlerState *input_handler_register(Object *dev, const InputHandler *handler)
{
    auto *s = g_new0(InputHandlerState, 1);
    s->dev = dev;
    s->handler = handler;
    handlers().push_back(s);
    return s;
}

void input_handler_unregister(InputHandlerState *s)
{
    if (!s) {
        return;
    }
    std::erase(handlers(), s);
    g_free(s);
}

void input_handler_activate(InputHandlerState *s)
{
    auto &list = handlers();
    std::erase(list, s);
    list.insert(list.begin(), s);
}

namespace {

int keyboard_leds;

} // namespace

int input_key_value_to_scancode(const KeyValue *value, bool down, int codes[3])
{
    int count = 0;
    if (value->type == KEY_VALUE_KIND_ZCODE) {
        if (value->u.zcode.data != Z_KEY_CODE_PAUSE) {
            return 0;
        }
        codes[count++] = 0xe1;
        codes[count++] = down ? 0x1d : 0x9d;
        codes[count++] = down ? 0x45 : 0xc5;
        return count;
    }
    int keycode = int(value->u.number.data) & 0xff;
    if (keycode & 0x80) {
        codes[count++] = 0xe0;
    }
    codes[count++] = (keycode & 0x7f) | (down ? 0 : 0x80);
    return count;
}

void input_keyboard_leds_notify(int ledstate)
{
    keyboard_leds = ledstate;
}

int input_standin_keyboard_leds()
{
    return keyboard_leds;
}

void zyva_input_event_send_impl(ZyvaConsole *src, InputEvent *evt)
{
    for (InputHandlerState *s : handlers()) {
        if (s->handler->mask & (1u << evt->type)) {
            s->handler->event(s->dev, src, evt);
            s->events = true;
            return;
        }
    }
}

void zyva_input_event_sync_impl()
{
    // Sync callbacks apply state; none of them changes the list.
    for (InputHandlerState *s : handlers()) {
        if (!s->events) {
            continue;
        }
        s->events = false;
        if (s->handler->sync) {
            s->handler->sync(s->dev);
        }
    }
}
