// The virtio input devices: events in Linux input codes to the driver on
// one queue, LED status from it on another, and a configuration space
// read entry by entry after a select/subselect write.  The HID kinds
// (keyboard, mouse, tablet) take their events from the host input layer.
#pragma once

#include "hw/virtio/virtio.h"

#include <vector>

#define TYPE_VIRTIO_INPUT "virtio-input-device"
#define TYPE_VIRTIO_INPUT_HID "virtio-input-hid-device"
#define TYPE_VIRTIO_KEYBOARD "virtio-keyboard-device"
#define TYPE_VIRTIO_MOUSE "virtio-mouse-device"
#define TYPE_VIRTIO_TABLET "virtio-tablet-device"

#define VIRTIO_INPUT(obj) OBJECT_CHECK(VirtioInput, (obj), TYPE_VIRTIO_INPUT)
#define VIRTIO_INPUT_HID(obj) OBJECT_CHECK(VirtioInputHid, (obj), TYPE_VIRTIO_INPUT_HID)
#define VIRTIO_INPUT_CLASS(klass) OBJECT_CLASS_CHECK(VirtioInputClass, (klass), TYPE_VIRTIO_INPUT)
#define VIRTIO_INPUT_GET_CLASS(obj) OBJECT_GET_CLASS(VirtioInputClass, (obj), TYPE_VIRTIO_INPUT)

// Event types and codes of the Linux input layer (prefixed: the kernel's
// header defines the plain names as macros).
inline constexpr uint16_t VI_EV_SYN = 0x00;
inline constexpr uint16_t VI_EV_KEY = 0x01;
inline constexpr uint16_t VI_EV_REL = 0x02;
inline constexpr uint16_t VI_EV_ABS = 0x03;
inline constexpr uint16_t VI_EV_LED = 0x11;
inline constexpr uint16_t VI_EV_REP = 0x14;
inline constexpr uint16_t VI_SYN_REPORT = 0;
inline constexpr uint16_t VI_REL_X = 0;
inline constexpr uint16_t VI_REL_Y = 1;
inline constexpr uint16_t VI_REL_WHEEL = 8;
inline constexpr uint16_t VI_ABS_X = 0;
inline constexpr uint16_t VI_ABS_Y = 1;
inline constexpr uint16_t VI_LED_NUML = 0;
inline constexpr uint16_t VI_LED_CAPSL = 1;
inline constexpr uint16_t VI_LED_SCROLLL = 2;
inline constexpr uint16_t VI_BTN_LEFT = 0x110;
inline constexpr uint16_t VI_BTN_RIGHT = 0x111;
inline constexpr uint16_t VI_BTN_MIDDLE = 0x112;
inline constexpr uint16_t VI_BTN_SIDE = 0x113;
inline constexpr uint16_t VI_BTN_EXTRA = 0x114;
inline constexpr uint16_t VI_BTN_GEAR_DOWN = 0x150;
inline constexpr uint16_t VI_BTN_GEAR_UP = 0x151;

// Configuration selects.
inline constexpr uint8_t VIRTIO_INPUT_CFG_UNSET = 0x00;
inline constexpr uint8_t VIRTIO_INPUT_CFG_ID_NAME = 0x01;
inline constexpr uint8_t VIRTIO_INPUT_CFG_ID_SERIAL = 0x02;
inline constexpr uint8_t VIRTIO_INPUT_CFG_ID_DEVIDS = 0x03;
inline constexpr uint8_t VIRTIO_INPUT_CFG_PROP_BITS = 0x10;
inline constexpr uint8_t VIRTIO_INPUT_CFG_EV_BITS = 0x11;
inline constexpr uint8_t VIRTIO_INPUT_CFG_ABS_INFO = 0x12;

// Wire records, little-endian.
struct virtio_input_event {
    uint16_t type;
    uint16_t code;
    uint32_t value;
};
static_assert(sizeof(virtio_input_event) == 8);

struct virtio_input_absinfo {
    uint32_t min;
    uint32_t max;
    uint32_t fuzz;
    uint32_t flat;
    uint32_t res;
};

struct virtio_input_devids {
    uint16_t bustype;
    uint16_t vendor;
    uint16_t product;
    uint16_t version;
};

struct virtio_input_config {
    uint8_t select;
    uint8_t subsel;
    uint8_t size;
    uint8_t reserved[5];
    union {
        char string[128];
        uint8_t bitmap[128];
        virtio_input_absinfo abs;
        virtio_input_devids ids;
    } u;
};
static_assert(sizeof(virtio_input_config) == 136);

// Longest identity string; longer ones are cut.
inline constexpr size_t VIRTIO_INPUT_MAX_IDSTR = 127;

struct VirtioInputPending {
    virtio_input_event event;
    VirtQueueElement *elem;
};

struct InputHandler;
struct InputHandlerState;

struct VirtioInput {
    VirtioDevice parent_obj;
    uint8_t cfg_select;
    uint8_t cfg_subsel;
    uint32_t cfg_size;
    std::vector<virtio_input_config> *cfg_list;
    VirtQueue *evt;
    VirtQueue *sts;
    char *serial;
    // Events of the batch not yet released by a sync.
    std::vector<VirtioInputPending> *queue;
    uint32_t qindex;
    bool active;
};

struct VirtioInputClass {
    VirtioDeviceClass parent;
    DeviceRealize *realize;
    DeviceUnrealize *unrealize;
    void (*change_active)(VirtioInput *vinput);
    void (*handle_status)(VirtioInput *vinput, const virtio_input_event *event);
};

struct VirtioInputHid {
    VirtioInput parent_obj;
    char *display;
    uint32_t head;
    const InputHandler *handler;
    InputHandlerState *hs;
    int ledstate;
    bool wheel_axis;
    // VIRTIO_INPUT_DROP_* kinds already logged.
    unsigned logged_drops;
};

enum : unsigned {
    VIRTIO_INPUT_DROP_STATUS = 1,
    VIRTIO_INPUT_DROP_KEY = 2,
    VIRTIO_INPUT_DROP_BUTTON = 4,
};

void virtio_input_send(VirtioInput *vinput, const virtio_input_event *event);
// Duplicate (select, subsel) pairs are a fault of the device definition.
void virtio_input_add_config(VirtioInput *vinput, const virtio_input_config *config);
// Up to the first entry with select 0.
void virtio_input_init_config(VirtioInput *vinput, const virtio_input_config *config);
void virtio_input_idstr_config(VirtioInput *vinput, uint8_t select, const char *string);
