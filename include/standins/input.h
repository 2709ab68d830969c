// What the serial mouse and tablet and the HID core use of the input layer:
// registering an event sink for some event kinds, moving it to the head of
// the list, the two delivery steps that feed it, key events as PC scancodes
// and the keyboard LED state.
//
// Stand-in: handlers sit on one list in registration order; an event goes
// to the first handler whose mask takes its kind, and a sync runs the sync
// callback of every handler that got events since the last one.  No
// console binding, no run-state gate and no replay: events are delivered
// as they are sent.  Key values in number form are PC scancodes already
// (bit 7 for the 0xE0 prefix); of the symbolic codes only "pause" is known
// here, the others give no scancode until the user interface's key tables
// exist.  The LED state is kept for whoever asks, there are no listeners.
// The user interface replaces this file.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-ui.h"

struct Object;
struct ZyvaConsole;

// 1 << kind selects the kinds a handler takes.
inline constexpr uint32_t INPUT_EVENT_MASK_KEY = 1u << INPUT_EVENT_KIND_KEY;
inline constexpr uint32_t INPUT_EVENT_MASK_BTN = 1u << INPUT_EVENT_KIND_BTN;
inline constexpr uint32_t INPUT_EVENT_MASK_REL = 1u << INPUT_EVENT_KIND_REL;
inline constexpr uint32_t INPUT_EVENT_MASK_ABS = 1u << INPUT_EVENT_KIND_ABS;

// Absolute positions run from 0 to this value on both axes.
inline constexpr int32_t INPUT_EVENT_ABS_MAX = 0x7fff;

typedef void InputHandlerEvent(Object *dev, ZyvaConsole *src, InputEvent *evt);
typedef void InputHandlerSync(Object *dev);

// A sink's static description.
struct InputHandler {
    const char *name;
    uint32_t mask;
    InputHandlerEvent *event;
    // Null when the sink applies events as they come.
    InputHandlerSync *sync;
};

struct InputHandlerState;

// Adds dev's sink at the tail of the list; the registration lives until
// input_handler_unregister().
InputHandlerState *input_handler_register(Object *dev, const InputHandler *handler);
// Removes and frees the registration; null is ignored.
void input_handler_unregister(InputHandlerState *s);
// Moves the sink to the head of the list: it gets events of its kinds first.
void input_handler_activate(InputHandlerState *s);

// The scancode bytes (set 1) of a key event into codes; their count (0 to 3).
int input_key_value_to_scancode(const KeyValue *value, bool down, int codes[3]);

// Keyboard LED state bits of input_keyboard_leds_notify().
inline constexpr int ZYVA_SCROLL_LOCK_LED = 1 << 0;
inline constexpr int ZYVA_NUM_LOCK_LED = 1 << 1;
inline constexpr int ZYVA_CAPS_LOCK_LED = 1 << 2;
void input_keyboard_leds_notify(int ledstate);
// The last state notified, 0 before any.
int input_standin_keyboard_leds();

// Hands evt to the first sink that takes its kind; the caller keeps evt.
void zyva_input_event_send_impl(ZyvaConsole *src, InputEvent *evt);
// Ends a batch: every sink that got events since the last sync applies them.
void zyva_input_event_sync_impl();
