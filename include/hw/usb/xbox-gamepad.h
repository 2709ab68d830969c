// The console's game controller as a USB device: "usb-xbox-gamepad",
// driven by host keys through its own input handler, and
// "usb-xbox-gamepad-sdl", driven by an SDL game controller (property
// "index") and passing the guest's rumble back to it.
//
// Guest interface (one full-speed function): interface class 0x58
// subclass 0x42, interrupt IN endpoint 0x81 and interrupt OUT endpoint
// 0x02 of 32 bytes.  Vendor request 0xC1/6 with wValue 0x4200 returns the
// 16-byte controller descriptor, 0xC1/1 the input (wValue 0x0100) or output
// (0x0200) capabilities.  Input report, 20 bytes: 0x00, 0x14, the button
// word, eight analogue button bytes, four signed 16-bit stick axes.  Output
// report, 6 bytes: 0x00, 0x06, two 16-bit motor speeds.
#pragma once

#include "util/osdep.h"

#define TYPE_USB_XBOX_GAMEPAD "usb-xbox-gamepad"
#define TYPE_USB_XBOX_GAMEPAD_SDL "usb-xbox-gamepad-sdl"

inline constexpr int XBOX_GAMEPAD_IN_REPORT = 20;
inline constexpr int XBOX_GAMEPAD_OUT_REPORT = 6;

// Bits of the button word.
inline constexpr uint16_t XBOX_BUTTON_DPAD_UP = 1 << 0;
inline constexpr uint16_t XBOX_BUTTON_DPAD_DOWN = 1 << 1;
inline constexpr uint16_t XBOX_BUTTON_DPAD_LEFT = 1 << 2;
inline constexpr uint16_t XBOX_BUTTON_DPAD_RIGHT = 1 << 3;
inline constexpr uint16_t XBOX_BUTTON_START = 1 << 4;
inline constexpr uint16_t XBOX_BUTTON_BACK = 1 << 5;
inline constexpr uint16_t XBOX_BUTTON_LSTICK = 1 << 6;
inline constexpr uint16_t XBOX_BUTTON_RSTICK = 1 << 7;

// The analogue buttons, in report order from byte 4 on.
enum XboxAnalogButton {
    XBOX_ANALOG_A,
    XBOX_ANALOG_B,
    XBOX_ANALOG_X,
    XBOX_ANALOG_Y,
    XBOX_ANALOG_BLACK,
    XBOX_ANALOG_WHITE,
    XBOX_ANALOG_LTRIGGER,
    XBOX_ANALOG_RTRIGGER,
    XBOX_ANALOG_COUNT,
};

// The sticks, in report order from byte 12 on; up and right are positive.
enum XboxAxis {
    XBOX_AXIS_LX,
    XBOX_AXIS_LY,
    XBOX_AXIS_RX,
    XBOX_AXIS_RY,
    XBOX_AXIS_COUNT,
};

// What the controller reports.
struct XboxGamepadInput {
    uint16_t buttons;
    uint8_t analog[XBOX_ANALOG_COUNT];
    int16_t axis[XBOX_AXIS_COUNT];
};
