// The console's game controllers (include/hw/usb/xbox-gamepad.h).
//
// Both devices answer at once: the IN endpoint sends the 20-byte input
// report when it changed since the last one sent and NAKs otherwise; the
// OUT endpoint takes the 6-byte rumble report.  Requests the controller
// does not know stall.
//
// "usb-xbox-gamepad" follows host keys through its own input handler:
//
//   key                    control
//   arrow keys             d-pad
//   Return                 start
//   Backspace              back
//   W A S D                left stick (full deflection)
//   I J K L                right stick (full deflection)
//   F                      left stick press
//   H                      right stick press
//   1 2 3 4                A, B, X, Y (fully pressed)
//   5 6                    black, white
//   Q E                    left and right trigger
//
// "usb-xbox-gamepad-sdl" reads the SDL game controller "index" on the main
// thread: a main-loop timer runs SDL_GameControllerUpdate and keeps a
// snapshot that the device answers from; rumble goes out from a bottom
// half on the main thread.  A controller that is unplugged (or never was)
// gives neutral input and the USB device stays attached.
#include "util/osdep.h"

#include "hw/usb/xbox-gamepad.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

#include "block/aio.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"
#include "zom/object.h"

#define TYPE_USB_XBOX_GAMEPAD_BASE "usb-xbox-gamepad-base"

namespace {

// State shared by the key-driven and the SDL-driven device. Both feed input through set_input and
// are read through the same endpoint handlers; the fields of the source that is not in use stay
// zero or null.
struct XboxGamepadState {
    USBDevice dev;
    USBEndpoint *intr;
    XboxGamepadInput input;
    // The input differs from the last report sent.
    bool changed;
    // The last output report's motors (left, right).
    uint16_t rumble[2];

    // Key-driven: held keys of each stick direction.
    InputHandlerState *handler;
    // Indexed by axis, then by 0 for the negative and 1 for the positive key. The axis value alone
    // could not tell what to fall back to when one of two held keys is released.
    uint8_t stick_keys[XBOX_AXIS_COUNT][2];

    // SDL-driven.
    int32_t index;
    // Null while no controller is open. The poll opens it and closes it when it is unplugged;
    // unrealize closes whatever is left.
    SDL_GameController *controller;
    Timer *poll_timer;
    BottomHalf *rumble_bh;
};

XboxGamepadState *gamepad(void *obj)
{
    return OBJECT_CHECK(XboxGamepadState, obj, TYPE_USB_XBOX_GAMEPAD_BASE);
}

// Vendor requests of the controller.
constexpr int XID_GET_CAPABILITIES = VendorInterfaceRequest | 0x01;
constexpr int XID_GET_DESCRIPTOR = VendorInterfaceRequest | 0x06;
// The high byte is the descriptor type 0x42, the same value as the second byte of xid_descriptor,
// and the low byte is index 0.
constexpr int XID_DESCRIPTOR_VALUE = 0x4200;
// The two capability requests share one request code and differ only in the high byte of the
// value: 1 for the input report, 2 for the output report.
constexpr int XID_CAPS_INPUT = 0x0100;
constexpr int XID_CAPS_OUTPUT = 0x0200;

// The controller descriptor: length, type 0x42, version 1.00, gamepad
// type and subtype, report sizes, no alternate product IDs.
const uint8_t xid_descriptor[16] = {
    0x10, 0x42, 0x00, 0x01, 0x01, 0x01, XBOX_GAMEPAD_IN_REPORT, XBOX_GAMEPAD_OUT_REPORT, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Which report bits the controller drives: all of them.
const uint8_t xid_caps_input[XBOX_GAMEPAD_IN_REPORT] = {0x00, XBOX_GAMEPAD_IN_REPORT,
                                                        0xff, 0x00,
                                                        0xff, 0xff,
                                                        0xff, 0xff,
                                                        0xff, 0xff,
                                                        0xff, 0xff,
                                                        0xff, 0xff,
                                                        0xff, 0xff,
                                                        0xff, 0xff,
                                                        0xff, 0xff};
const uint8_t xid_caps_output[XBOX_GAMEPAD_OUT_REPORT] = {
    0x00, XBOX_GAMEPAD_OUT_REPORT, 0xff, 0xff, 0xff, 0xff};

// With 32-byte packets both the 20-byte input report and the 6-byte rumble report fit in one
// transfer. The interval of 4 means a poll every 4 ms at full speed.
const USBDescEndpoint gamepad_eps[] = {
    {.bEndpointAddress = USB_DIR_IN | 0x01,
     .bmAttributes = USB_ENDPOINT_XFER_INT,
     .wMaxPacketSize = 32,
     .bInterval = 4},
    {.bEndpointAddress = USB_DIR_OUT | 0x02,
     .bmAttributes = USB_ENDPOINT_XFER_INT,
     .wMaxPacketSize = 32,
     .bInterval = 4},
};

const USBDescIface gamepad_iface = {
    .bInterfaceNumber = 0,
    .bNumEndpoints = 2,
    .bInterfaceClass = 0x58,
    .bInterfaceSubClass = 0x42,
    .eps = gamepad_eps,
};

// bMaxPower counts in steps of 2 mA, so 50 declares 100 mA drawn from the bus.
const USBDescConfig gamepad_configs[] = {
    {
        .bNumInterfaces = 1,
        .bConfigurationValue = 1,
        .bmAttributes = USB_CFG_ATT_ONE,
        .bMaxPower = 50,
        .nif = 1,
        .ifs = &gamepad_iface,
    },
};

const USBDescDevice gamepad_device = {
    .bcdUSB = 0x0110,
    .bMaxPacketSize0 = 8,
    .bNumConfigurations = 1,
    .confs = gamepad_configs,
};

// gamepad_desc names no string indexes, so the table has no entries to provide.
constexpr USBDescStrings gamepad_strings{};

const USBDesc gamepad_desc = {
    // The controller's vendor and product IDs are not known here; 0 until
    // the board's documented values are added.
    .id = {.idVendor = 0, .idProduct = 0, .bcdDevice = 0x0100},
    .full = &gamepad_device,
    .str = gamepad_strings.data(),
};

// Stores the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Writes the full 20 bytes, which r must have room for: two header bytes, the buttons at 2, eight
// analog bytes from 4 and four axes from 12. The analog and axis enums double as wire order, so
// reordering them changes what the guest sees.
void build_report(const XboxGamepadInput &in, uint8_t *r)
{
    r[0] = 0x00;
    r[1] = XBOX_GAMEPAD_IN_REPORT;
    put16(r + 2, in.buttons);
    memcpy(r + 4, in.analog, XBOX_ANALOG_COUNT);
    for (int i = 0; i < XBOX_AXIS_COUNT; i++) {
        // The cast keeps the two's complement bits, so -32768 is sent as 00 80.
        put16(r + 12 + 2 * i, uint16_t(in.axis[i]));
    }
}

// Both input sources end here. Several changes between two polls merge into one report of the
// latest state. Dropping equal input keeps key repeat and the 4 ms SDL poll from producing reports
// when nothing moved.
void set_input(XboxGamepadState *s, const XboxGamepadInput &in)
{
    // This compares raw bytes, so XboxGamepadInput must not gain padding; padding bytes could
    // differ between inputs whose fields are equal.
    if (memcmp(&in, &s->input, sizeof(in)) == 0) {
        return;
    }
    s->input = in;
    s->changed = true;
    // Signals the endpoint, whose earlier polls may have been NAKed, that a report is now waiting.
    usb_wakeup(s->intr, 0);
}

void gamepad_handle_reset(USBDevice *dev)
{
    XboxGamepadState *s = gamepad(dev);
    // The next poll reports the state as it is.
    s->changed = true;
}

// Standard requests go to the descriptor code first. For the vendor requests the switch only picks
// a table; a null answer afterwards covers both an unknown request and a known one with an unknown
// value.
void gamepad_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index,
                            int length, uint8_t *data)
{
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    const uint8_t *answer = nullptr;
    int len = 0;
    switch (request) {
    case XID_GET_DESCRIPTOR:
        if (value == XID_DESCRIPTOR_VALUE) {
            answer = xid_descriptor;
            len = int(sizeof(xid_descriptor));
        }
        break;
    case XID_GET_CAPABILITIES:
        if (value == XID_CAPS_INPUT) {
            answer = xid_caps_input;
            len = int(sizeof(xid_caps_input));
        } else if (value == XID_CAPS_OUTPUT) {
            answer = xid_caps_output;
            len = int(sizeof(xid_caps_output));
        }
        break;
    default:
        break;
    }
    if (!answer) {
        p->status = USB_RET_STALL;
        return;
    }
    // The guest gets no more than it asked for: a request for 8 bytes of the 16-byte descriptor
    // returns the first 8, and a request for 64 returns 16.
    len = std::min(len, length);
    memcpy(data, answer, size_t(len));
    p->actual_length = len;
}

// Declared early because gamepad_handle_data is shared code, while the body belongs to the SDL
// part further down.
void gamepad_send_rumble(XboxGamepadState *s);

void gamepad_handle_data(USBDevice *dev, USBPacket *p)
{
    XboxGamepadState *s = gamepad(dev);
    if (p->pid == USB_TOKEN_IN && p->ep->nr == 1) {
        // Nothing new since the last report, so the guest is told to try again later.
        if (!s->changed) {
            p->status = USB_RET_NAK;
            return;
        }
        uint8_t report[XBOX_GAMEPAD_IN_REPORT];
        build_report(s->input, report);
        usb_packet_copy(p, report, std::min(sizeof(report), usb_packet_size(p)));
        // Cleared even if the packet was too short for the whole report; the next one follows only
        // after another change or a reset.
        s->changed = false;
        return;
    }
    if (p->pid == USB_TOKEN_OUT && p->ep->nr == 2) {
        // The buffer matches the endpoint's packet size. Zero filling gives defined values to the
        // bytes that a short packet does not supply.
        uint8_t report[32] = {};
        size_t n = std::min(sizeof(report), usb_packet_size(p));
        usb_packet_copy(p, report, n);
        // Both the received size and the length byte inside the report have to fit. A bad report
        // is dropped and may be logged, but the transfer itself still succeeds and the motors keep
        // their last values.
        if (n < XBOX_GAMEPAD_OUT_REPORT || report[1] != XBOX_GAMEPAD_OUT_REPORT) {
            if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
                zyva_log("%s: output report of %zu bytes, length byte %u ignored\n",
                         dev->product_desc, n, n > 1 ? report[1] : 0);
            }
            return;
        }
        // Each motor is a 16-bit value with the low byte first: 00 80 in bytes 2 and 3 gives
        // 0x8000 for the left one.
        s->rumble[0] = uint16_t(report[2] | report[3] << 8);
        s->rumble[1] = uint16_t(report[4] | report[5] << 8);
        gamepad_send_rumble(s);
        return;
    }
    p->status = USB_RET_STALL;
}

// Must run before a key handler or timer is set up, because their callbacks reach set_input, which
// uses s->intr. Setting changed lets the first poll return a neutral report instead of a NAK.
void gamepad_realize_common(USBDevice *dev)
{
    XboxGamepadState *s = gamepad(dev);
    usb_desc_init(dev);
    s->intr = usb_ep_get(dev, USB_TOKEN_IN, 1);
    s->input = {};
    s->changed = true;
}

// ---- Key-driven ----

struct KeyControl {
    ZKeyCode key;
    uint16_t button;
    int analog;
    int axis;
    // 1: the positive end of the axis.
    int positive;
};

// Zero cannot mark an empty column, because it can be a valid analog or axis index.
constexpr int NONE = -1;

// The fixed key table documented at the top of this file.
const KeyControl key_table[] = {
    {Z_KEY_CODE_UP, XBOX_BUTTON_DPAD_UP, NONE, NONE, 0},
    {Z_KEY_CODE_DOWN, XBOX_BUTTON_DPAD_DOWN, NONE, NONE, 0},
    {Z_KEY_CODE_LEFT, XBOX_BUTTON_DPAD_LEFT, NONE, NONE, 0},
    {Z_KEY_CODE_RIGHT, XBOX_BUTTON_DPAD_RIGHT, NONE, NONE, 0},
    {Z_KEY_CODE_RET, XBOX_BUTTON_START, NONE, NONE, 0},
    {Z_KEY_CODE_BACKSPACE, XBOX_BUTTON_BACK, NONE, NONE, 0},
    {Z_KEY_CODE_F, XBOX_BUTTON_LSTICK, NONE, NONE, 0},
    {Z_KEY_CODE_H, XBOX_BUTTON_RSTICK, NONE, NONE, 0},
    {Z_KEY_CODE_1, 0, XBOX_ANALOG_A, NONE, 0},
    {Z_KEY_CODE_2, 0, XBOX_ANALOG_B, NONE, 0},
    {Z_KEY_CODE_3, 0, XBOX_ANALOG_X, NONE, 0},
    {Z_KEY_CODE_4, 0, XBOX_ANALOG_Y, NONE, 0},
    {Z_KEY_CODE_5, 0, XBOX_ANALOG_BLACK, NONE, 0},
    {Z_KEY_CODE_6, 0, XBOX_ANALOG_WHITE, NONE, 0},
    {Z_KEY_CODE_Q, 0, XBOX_ANALOG_LTRIGGER, NONE, 0},
    {Z_KEY_CODE_E, 0, XBOX_ANALOG_RTRIGGER, NONE, 0},
    {Z_KEY_CODE_W, 0, NONE, XBOX_AXIS_LY, 1},
    {Z_KEY_CODE_S, 0, NONE, XBOX_AXIS_LY, 0},
    {Z_KEY_CODE_D, 0, NONE, XBOX_AXIS_LX, 1},
    {Z_KEY_CODE_A, 0, NONE, XBOX_AXIS_LX, 0},
    {Z_KEY_CODE_I, 0, NONE, XBOX_AXIS_RY, 1},
    {Z_KEY_CODE_K, 0, NONE, XBOX_AXIS_RY, 0},
    {Z_KEY_CODE_L, 0, NONE, XBOX_AXIS_RX, 1},
    {Z_KEY_CODE_J, 0, NONE, XBOX_AXIS_RX, 0},
};

void gamepad_key_event(Object *obj, ZyvaConsole *src, InputEvent *evt)
{
    XboxGamepadState *s = gamepad(obj);
    const InputKeyEvent *key = evt->u.key.data;
    ZKeyCode code = input_key_value_to_zcode(key->key);
    // Works on a copy so that set_input can still compare the new input with the old one.
    XboxGamepadInput in = s->input;
    for (const KeyControl &k : key_table) {
        if (k.key != code) {
            continue;
        }
        if (k.button) {
            // A button key touches only its own bit, so other held buttons stay pressed.
            in.buttons = key->down ? (in.buttons | k.button) : (in.buttons & ~k.button);
        } else if (k.analog != NONE) {
            in.analog[k.analog] = key->down ? 0xff : 0x00;
        } else {
            s->stick_keys[k.axis][k.positive] = key->down;
            // W alone gives 32767 and S alone gives -32768. With both held the sum is -1,
            // practically centred, and releasing one of them restores the full deflection of the
            // other.
            int v = (s->stick_keys[k.axis][1] ? 32767 : 0) - (s->stick_keys[k.axis][0] ? 32768 : 0);
            in.axis[k.axis] = int16_t(std::max(-32768, std::min(32767, v)));
        }
        set_input(s, in);
        // Each key appears once in the table, so the search can end at the first match.
        return;
    }
}

const InputHandler gamepad_key_handler = {
    .name = "ZYVA Xbox Gamepad",
    .mask = INPUT_EVENT_MASK_KEY,
    .event = gamepad_key_event,
    .sync = nullptr,
};

void gamepad_key_realize(USBDevice *dev, Error **errp)
{
    XboxGamepadState *s = gamepad(dev);
    gamepad_realize_common(dev);
    // The device object is passed along as the one that gamepad_key_event receives and casts back.
    s->handler = input_handler_register(OBJECT(dev), &gamepad_key_handler);
    input_handler_activate(s->handler);
}

void gamepad_key_unrealize(USBDevice *dev, Error **errp)
{
    XboxGamepadState *s = gamepad(dev);
    if (s->handler) {
        input_handler_unregister(s->handler);
        s->handler = nullptr;
    }
}

// ---- SDL-driven ----

constexpr int64_t SDL_POLL_MS = 4;

// Returns the SDL axis in the controller's range, with the vertical axes turned over by invert.
int16_t sdl_axis(SDL_GameController *c, SDL_GameControllerAxis axis, bool invert)
{
    int v = SDL_GameControllerGetAxis(c, axis);
    if (invert) {
        // SDL counts down as positive; the controller counts up.
        v = -v - 1;
    }
    return int16_t(std::max(-32768, std::min(32767, v)));
}

uint8_t sdl_trigger(SDL_GameController *c, SDL_GameControllerAxis axis)
{
    int v = SDL_GameControllerGetAxis(c, axis);
    // SDL triggers run from 0 to 32767, and dropping 7 bits scales them to a byte: 16384 gives 128
    // and 32767 gives 255.
    return uint8_t(std::max(0, std::min(255, v >> 7)));
}

// Reads the whole controller into a fresh, zeroed input, so nothing carries over from an earlier
// snapshot. The controller must be open, and SDL's state must have been updated just before.
XboxGamepadInput sdl_snapshot(SDL_GameController *c)
{
    XboxGamepadInput in{};
    struct {
        SDL_GameControllerButton b;
        uint16_t bit;
    } const buttons[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, XBOX_BUTTON_DPAD_UP},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, XBOX_BUTTON_DPAD_DOWN},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, XBOX_BUTTON_DPAD_LEFT},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, XBOX_BUTTON_DPAD_RIGHT},
        {SDL_CONTROLLER_BUTTON_START, XBOX_BUTTON_START},
        {SDL_CONTROLLER_BUTTON_BACK, XBOX_BUTTON_BACK},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, XBOX_BUTTON_LSTICK},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, XBOX_BUTTON_RSTICK},
    };
    for (const auto &b : buttons) {
        if (SDL_GameControllerGetButton(c, b.b)) {
            in.buttons |= b.bit;
        }
    }
    struct {
        SDL_GameControllerButton b;
        XboxAnalogButton a;
    } const analog[] = {
        {SDL_CONTROLLER_BUTTON_A, XBOX_ANALOG_A},
        {SDL_CONTROLLER_BUTTON_B, XBOX_ANALOG_B},
        {SDL_CONTROLLER_BUTTON_X, XBOX_ANALOG_X},
        {SDL_CONTROLLER_BUTTON_Y, XBOX_ANALOG_Y},
        // The shoulder buttons stand for black and white.
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, XBOX_ANALOG_BLACK},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, XBOX_ANALOG_WHITE},
    };
    for (const auto &a : analog) {
        // SDL reports these buttons only as up or down, so the pressure value is either none or
        // full.
        in.analog[a.a] = SDL_GameControllerGetButton(c, a.b) ? 0xff : 0x00;
    }
    in.analog[XBOX_ANALOG_LTRIGGER] = sdl_trigger(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    in.analog[XBOX_ANALOG_RTRIGGER] = sdl_trigger(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    in.axis[XBOX_AXIS_LX] = sdl_axis(c, SDL_CONTROLLER_AXIS_LEFTX, false);
    // Only the two vertical axes are inverted; the horizontal ones run the same way on both sides.
    in.axis[XBOX_AXIS_LY] = sdl_axis(c, SDL_CONTROLLER_AXIS_LEFTY, true);
    in.axis[XBOX_AXIS_RX] = sdl_axis(c, SDL_CONTROLLER_AXIS_RIGHTX, false);
    in.axis[XBOX_AXIS_RY] = sdl_axis(c, SDL_CONTROLLER_AXIS_RIGHTY, true);
    return in;
}

// Main thread: refreshes the snapshot, opening the controller when it
// appears and dropping it when it goes.
void gamepad_sdl_poll(void *opaque)
{
    XboxGamepadState *s = static_cast<XboxGamepadState *>(opaque);
    // Has to come first: the attached check and the readings below use the state that this call
    // refreshes.
    SDL_GameControllerUpdate();
    // Closing comes before the open attempt, so a controller that has taken over the same index
    // can be picked up in this very poll.
    if (s->controller && !SDL_GameControllerGetAttached(s->controller)) {
        SDL_GameControllerClose(s->controller);
        s->controller = nullptr;
    }
    // The count may be 0, or negative on an SDL error; either way the index fails the test and
    // nothing is opened. Joysticks that SDL cannot treat as game controllers are passed over.
    if (!s->controller && s->index < SDL_NumJoysticks() && SDL_IsGameController(s->index)) {
        // If opening fails the pointer stays null, neutral input is used and the next poll tries
        // again.
        s->controller = SDL_GameControllerOpen(s->index);
    }
    set_input(s, s->controller ? sdl_snapshot(s->controller) : XboxGamepadInput{});
    // The timer fires once for each arming, so every poll has to schedule the next one.
    timer_mod(s->poll_timer, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + SDL_POLL_MS);
}

// Main thread: the last output report's motors.
void gamepad_sdl_rumble(void *opaque)
{
    XboxGamepadState *s = static_cast<XboxGamepadState *>(opaque);
    // With no controller open the request is dropped; plugging one in later does not replay it.
    if (s->controller) {
        // The motors are read when the bottom half runs, so several reports in quick succession
        // end in the latest values. SDL takes the low-frequency motor first, which is the left one
        // here.
        SDL_GameControllerRumble(s->controller, s->rumble[0], s->rumble[1], 0);
    }
}

void gamepad_send_rumble(XboxGamepadState *s)
{
    // The key-driven device never creates the bottom half, so there the rumble values are stored
    // without further effect.
    if (s->rumble_bh) {
        bh_schedule(s->rumble_bh);
    }
}

void gamepad_sdl_realize(USBDevice *dev, Error **errp)
{
    XboxGamepadState *s = gamepad(dev);
    // Refused here because the poll compares the index only against the upper limit.
    if (s->index < 0) {
        error_set_generic(errp, "index must not be negative");
        return;
    }
    // Shared by all devices of this type, so the SDL subsystem is started once. It is set only on
    // success, which lets a later device try again after a failure.
    static bool sdl_ready;
    if (!sdl_ready) {
        if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
            error_set_generic(errp, "SDL game controllers are not available: %s", SDL_GetError());
            return;
        }
        sdl_ready = true;
    }
    // All checks that can fail lie above this line, so an error return leaves no timer or bottom
    // half to free.
    gamepad_realize_common(dev);
    s->rumble_bh = main_bh_new(gamepad_sdl_rumble, s);
    s->poll_timer = timer_new_ms(ZYVA_CLOCK_REALTIME, gamepad_sdl_poll, s);
    // Due at once, so a controller that is already plugged in is opened on the first main-loop
    // pass rather than after a full interval.
    timer_mod(s->poll_timer, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME));
}

// Stops the timer and the bottom half before closing the controller, since both callbacks use it
// and the poll could open it again. The null checks also cover a device that never got as far as
// creating them.
void gamepad_sdl_unrealize(USBDevice *dev, Error **errp)
{
    XboxGamepadState *s = gamepad(dev);
    if (s->poll_timer) {
        timer_del(s->poll_timer);
        timer_free(s->poll_timer);
        s->poll_timer = nullptr;
    }
    if (s->rumble_bh) {
        bh_delete(s->rumble_bh);
        s->rumble_bh = nullptr;
    }
    if (s->controller) {
        SDL_GameControllerClose(s->controller);
        s->controller = nullptr;
    }
}

// ---- Types ----

const VMStateField vmstate_gamepad_fields[] = {
    VMSTATE_USB_DEVICE(dev, XboxGamepadState),
    VMSTATE_UINT16(input.buttons, XboxGamepadState),
    VMSTATE_UINT8_ARRAY(input.analog, XboxGamepadState, XBOX_ANALOG_COUNT),
    VMSTATE_INT16_ARRAY(input.axis, XboxGamepadState, XBOX_AXIS_COUNT),
    VMSTATE_BOOL(changed, XboxGamepadState),
    VMSTATE_UINT16_ARRAY(rumble, XboxGamepadState, 2),
    VMSTATE_END_OF_LIST(),
};

// Used by both device types through the base class. Host-side objects such as the timer, the key
// handler and the SDL controller are left out, as each side creates its own.
const VMStateDescription vmstate_gamepad = {
    .name = "usb-xbox-gamepad",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_gamepad_fields,
};

// Sets up everything the guest can see. The derived classes add only where the input comes from,
// through their own realize and unrealize.
void gamepad_base_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->usb_desc = &gamepad_desc;
    uc->handle_reset = gamepad_handle_reset;
    uc->handle_control = gamepad_handle_control;
    uc->handle_data = gamepad_handle_data;
    uc->handle_attach = usb_desc_attach;
    dc->categories |= 1ul << DEVICE_CATEGORY_INPUT;
    dc->vmsd = &vmstate_gamepad;
}

void gamepad_key_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->product_desc = "Xbox Gamepad";
    uc->realize = gamepad_key_realize;
    uc->unrealize = gamepad_key_unrealize;
    dc->desc = "Xbox game controller driven by host keys";
}

// Defaults to 0, the first device SDL lists. The value is read in realize and again at each poll.
const DeviceProperty gamepad_sdl_properties[] = {
    DEFINE_PROP_INT32("index", XboxGamepadState, index, 0),
    DEFINE_PROP_END_OF_LIST(),
};

void gamepad_sdl_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->product_desc = "Xbox Gamepad (SDL)";
    uc->realize = gamepad_sdl_realize;
    uc->unrealize = gamepad_sdl_unrealize;
    dc->desc = "Xbox game controller driven by an SDL game controller";
    device_class_set_props(dc, gamepad_sdl_properties);
}

// The base type is abstract and cannot be created itself. The two concrete types give no instance
// size and so take over that of XboxGamepadState.
const TypeRegistration gamepad_types[] = {
    {
        .name = TYPE_USB_XBOX_GAMEPAD_BASE,
        .parent = TYPE_USB_DEVICE,
        .instance_size = sizeof(XboxGamepadState),
        .abstract = true,
        .class_init = gamepad_base_class_init,
    },
    {.name = TYPE_USB_XBOX_GAMEPAD,
     .parent = TYPE_USB_XBOX_GAMEPAD_BASE,
     .class_init = gamepad_key_class_init},
    {.name = TYPE_USB_XBOX_GAMEPAD_SDL,
     .parent = TYPE_USB_XBOX_GAMEPAD_BASE,
     .class_init = gamepad_sdl_class_init},
};

void gamepad_register_types()
{
    type_register_static_array(gamepad_types, ARRAY_SIZE(gamepad_types));
}

} // namespace

type_init(gamepad_register_types)
