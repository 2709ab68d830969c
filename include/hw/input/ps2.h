// The PS/2 keyboard and mouse behind the keyboard controller.
//
// Each is a byte queue towards the controller and an interpreter of the
// command bytes the controller passes on.  The keyboard turns host key
// events into scancode set 1, 2 or 3 bytes (set 2 optionally translated to
// set 1, as the controller translates); the mouse collects host motion,
// buttons and wheel and reports them in 3- or 4-byte packets, in stream
// mode after each batch of input or in remote mode on request.
//
// They are plain records, created once by the controller and never freed;
// each registers its input handler (not activated), its machine reset and
// its saved state itself.
#pragma once

#include "util/osdep.h"

struct InputHandlerState;
struct VMStateDescription;

// The owner's interrupt callback: level 1 after a byte is queued; after a
// read 0, then 1 again while bytes remain.
typedef void PS2UpdateIrq(void *opaque, int level);

// The live ring is the first PS2_QUEUE_SIZE bytes of data and holds at most
// PS2_QUEUE_SIZE - 1 bytes; the saved buffer is the whole of data.
inline constexpr int PS2_BUFFER_SIZE = 256;
inline constexpr int PS2_QUEUE_SIZE = 16;

struct PS2Queue {
    uint8_t data[PS2_BUFFER_SIZE];
    int32_t rptr;
    int32_t wptr;
    int32_t count;
};

struct PS2State {
    PS2Queue queue;
    // The command whose argument byte comes next, -1 for none.
    int32_t write_cmd;
    PS2UpdateIrq *update_irq;
    void *update_arg;
    InputHandlerState *input;
};

// Bits of PS2KbdState::modifiers.
inline constexpr unsigned PS2_MOD_CTRL_L = 0x01;
inline constexpr unsigned PS2_MOD_SHIFT_L = 0x02;
inline constexpr unsigned PS2_MOD_ALT_L = 0x04;
inline constexpr unsigned PS2_MOD_CTRL_R = 0x08;
inline constexpr unsigned PS2_MOD_SHIFT_R = 0x10;
inline constexpr unsigned PS2_MOD_ALT_R = 0x20;

struct PS2KbdState {
    PS2State common;
    // Set by enable and reset, cleared by disable; it gates nothing.
    int32_t scan_enabled;
    // Set-2 bytes go out as set-1 bytes.
    int32_t translate;
    // 1, 2 or 3.
    int32_t scancode_set;
    // Bit 0 Scroll Lock, bit 1 Num Lock, bit 2 Caps Lock.
    int32_t ledstate;
    // The translation swallowed a 0xF0 break prefix: the next byte gets
    // bit 7.
    bool need_high_bit;
    unsigned modifiers;
};

// Bits of PS2MouseState::mouse_status.
inline constexpr uint8_t MOUSE_STATUS_SCALE21 = 0x10;
inline constexpr uint8_t MOUSE_STATUS_ENABLED = 0x20;
inline constexpr uint8_t MOUSE_STATUS_REMOTE = 0x40;

struct PS2MouseState {
    PS2State common;
    uint8_t mouse_status;
    uint8_t mouse_resolution;
    uint8_t mouse_sample_rate;
    uint8_t mouse_wrap;
    // Device id: 0 standard, 3 wheel mouse, 4 five-button wheel mouse.
    uint8_t mouse_type;
    // Progress through the sample-rate sequences that change the id.
    uint8_t mouse_detect_state;
    // Motion not yet reported; y counts upwards, a wheel step down +1.
    int32_t mouse_dx;
    int32_t mouse_dy;
    int32_t mouse_dz;
    // Left 0x01, right 0x02, middle 0x04, side 0x08, extra 0x10.
    uint8_t mouse_buttons;
};

PS2KbdState *ps2_kbd_init(PS2UpdateIrq *update_irq, void *update_arg);
PS2MouseState *ps2_mouse_init(PS2UpdateIrq *update_irq, void *update_arg);

// The next queued byte; with none queued the last byte read comes back.
uint32_t ps2_read_data(PS2State *s);
// Queues a byte as if the device had sent it; dropped when the queue is
// full.
void ps2_queue(PS2State *s, int b);
void ps2_write_keyboard(PS2KbdState *s, int val);
void ps2_write_mouse(PS2MouseState *s, int val);
void ps2_keyboard_set_translation(PS2KbdState *s, int mode);
// One unit of x motion and a sync, so that a guest driver polls the mouse.
void ps2_mouse_fake_event(PS2MouseState *s);

// The machine-reset handlers that the init functions register.
void ps2_kbd_reset(void *opaque);
void ps2_mouse_reset(void *opaque);

// Set 2 to set 1, as the keyboard controller translates.
extern const uint8_t ps2_translate_table[256];

extern const VMStateDescription vmstate_ps2_keyboard;
extern const VMStateDescription vmstate_ps2_mouse;
