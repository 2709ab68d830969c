// Keyboard, mouse and tablet reports of a HID device, whatever transport
// carries them.  A transport embeds one HIDState, picks its kind with
// hid_init, answers the guest with the poll and write functions and is
// told through its event callback that new data is queued.
//
// Host input arrives through an input handler that hid_init registers and
// waits in a ring of 16 entries: PC scancode bytes for the keyboard (one
// consumed per poll), pointer events for mouse and tablet.  Reports:
// keyboard 8 bytes (boot protocol: modifiers, 0, six usages), mouse 4
// (buttons, dx, dy, wheel), tablet 6 (buttons, x and y little-endian,
// wheel).  Everything runs under the big lock.
#pragma once

#include "util/osdep.h"

#include "migration/vmstate.h"

struct InputHandlerState;
struct Timer;

inline constexpr int HID_MOUSE = 1;
inline constexpr int HID_TABLET = 2;
inline constexpr int HID_KEYBOARD = 3;

// Entries in each ring.
inline constexpr uint32_t QUEUE_LENGTH = 16;
inline constexpr uint32_t QUEUE_MASK = QUEUE_LENGTH - 1;

struct HIDPointerEvent {
    // Motion (mouse) or position (tablet).
    int32_t xdx, ydy;
    // Wheel steps, positive downwards as the input layer counts them.
    int32_t dz;
    int32_t buttons_state;
};

struct HIDMouseState {
    // At most 15 published events from head on; the slot after them
    // collects input until the next sync publishes it.
    HIDPointerEvent queue[QUEUE_LENGTH];
    // The handler was moved to the head of the input layer's list.
    int grabbed;
};

struct HIDKeyboardState {
    // PC scancode set 1 bytes, prefixes as entries of their own.
    uint32_t keycodes[QUEUE_LENGTH];
    // Bits 0-7 the report's modifier byte; bit 8 set after an 0xE0
    // prefix, bit 9 after an 0xE1 prefix.
    uint16_t modifiers;
    // The last output report (bit 0 Num, 1 Caps, 2 Scroll Lock).
    uint8_t leds;
    // Usages of the held keys in press order; keys of them are valid.
    uint8_t key[16];
    int32_t keys;
};

struct HIDState;
typedef void (*HIDEventFunc)(HIDState *s);

struct HIDState {
    union {
        HIDMouseState ptr;
        HIDKeyboardState kbd;
    };
    // Oldest queued entry and how many are queued.
    uint32_t head;
    uint32_t n;
    int kind;
    // 0 boot, 1 report protocol; the transport's to read and write.
    int32_t protocol;
    // In units of 4 ms; 0 = no idle reports.  Written by the transport.
    uint8_t idle;
    bool idle_pending;
    // Exists only while idle reports run.
    Timer *idle_timer;
    HIDEventFunc event;
    InputHandlerState *handler;
};

// Registers the input handler of kind (HID_*); the keyboard's takes key
// events first from now on, a pointer's from its first poll.
void hid_init(HIDState *hs, int kind, HIDEventFunc event);
// Empties the queue and held keys (the LEDs stay), report protocol, no idle.
void hid_reset(HIDState *hs);
void hid_free(HIDState *hs);
// A report is due: events are queued or the idle period ran out.
bool hid_has_events(HIDState *hs);
// Arms the idle timer for idle * 4 ms from now, or stops it with idle 0.
// The transport calls it after changing idle and before each report.
void hid_set_next_idle(HIDState *hs);
// Moves a pointer's handler to the head of the list, once.
void hid_pointer_activate(HIDState *hs);
// Each returns the bytes of the report written into buf, at most len.
int hid_pointer_poll(HIDState *hs, uint8_t *buf, int len);
int hid_keyboard_poll(HIDState *hs, uint8_t *buf, int len);
// The keyboard's output report (LEDs); returns 0.
int hid_keyboard_write(HIDState *hs, uint8_t *buf, int len);

extern const VMStateDescription vmstate_hid_keyboard_device;
extern const VMStateDescription vmstate_hid_ptr_device;

#define VMSTATE_HID_KEYBOARD_DEVICE(_field, _state)                                                \
    VMSTATE_STRUCT(_field, _state, 1, vmstate_hid_keyboard_device, HIDState)
#define VMSTATE_HID_POINTER_DEVICE(_field, _state)                                                 \
    VMSTATE_STRUCT(_field, _state, 1, vmstate_hid_ptr_device, HIDState)
