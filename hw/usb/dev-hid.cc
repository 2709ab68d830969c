// The USB HID devices "usb-tablet", "usb-mouse" and "usb-kbd": descriptor
// tables, report descriptors, the HID class requests on endpoint 0 and
// the interrupt IN endpoint 1.  Reports come from the HID core
// (include/hw/input/hid.h).
#include "util/osdep.h"

#include <algorithm>

#include "hw/input/hid.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

#define TYPE_USB_HID "usb-hid"
#define TYPE_USB_TABLET "usb-tablet"
#define TYPE_USB_MOUSE "usb-mouse"
#define TYPE_USB_KBD "usb-kbd"

namespace {

// One instance of any of the three kinds. dev is the parent object, and the same pointer is used
// as a USBDevice or, through usb_hid(), as this struct. hid must stay embedded by value, because
// usb_hid_changed() finds the struct from its offset.
struct USBHIDState {
    USBDevice dev;
    // Looked up once at realize, after the descriptors are set up, so that usb_hid_changed() can
    // signal endpoint 1 directly.
    USBEndpoint *intr;
    HIDState hid;
    // Selects the descriptor set at realize: 1 offers full speed only, 2 offers full and high
    // speed, and any other value makes realize fail.
    uint32_t usb_version;
    // Settable on the tablet and the keyboard only; when it is null the input handler is not bound
    // to a display.
    char *display;
    uint32_t head;
};

USBHIDState *usb_hid(void *obj)
{
    return OBJECT_CHECK(USBHIDState, obj, TYPE_USB_HID);
}

// HID class requests.
constexpr int HID_GET_REPORT = 0xa101;
constexpr int HID_GET_IDLE = 0xa102;
constexpr int HID_GET_PROTOCOL = 0xa103;
// The request type is in the high byte and the request code in the low byte: 0x2109 is type 0x21
// (host to device, class, interface) with request 0x09. The 0xa1 requests go the other way.
constexpr int HID_SET_REPORT = 0x2109;
constexpr int HID_SET_IDLE = 0x210a;
constexpr int HID_SET_PROTOCOL = 0x210b;

constexpr uint8_t USB_DT_HID = 0x21;
constexpr uint8_t USB_DT_REPORT = 0x22;

// Numbering starts at 1 because a string index of 0 in a USB descriptor means that there is no
// string.
enum {
    STR_MANUFACTURER = 1,
    STR_PRODUCT_MOUSE,
    STR_PRODUCT_TABLET,
    STR_PRODUCT_KEYBOARD,
    STR_SERIAL_COMPAT,
    STR_CONFIG_MOUSE,
    STR_CONFIG_TABLET,
    STR_CONFIG_KEYBOARD,
};

constexpr USBDescStrings desc_strings = usb_desc_strings({
    {STR_MANUFACTURER, "ZYVA"},
    {STR_PRODUCT_MOUSE, "ZYVA USB Mouse"},
    {STR_PRODUCT_TABLET, "ZYVA USB Tablet"},
    {STR_PRODUCT_KEYBOARD, "ZYVA USB Keyboard"},
    {STR_SERIAL_COMPAT, "42"},
    {STR_CONFIG_MOUSE, "HID Mouse"},
    {STR_CONFIG_TABLET, "HID Tablet"},
    {STR_CONFIG_KEYBOARD, "HID Keyboard"},
});

// Three buttons, five pad bits, then X, Y and wheel as signed bytes.
const uint8_t mouse_report[] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19,
    0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09,
    0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xc0, 0xc0,
};
// The size is repeated by hand as the report length in mouse_hid_desc (0x34 = 52), so change the
// two together; the tablet (0x4a = 74) and keyboard (0x3f = 63) work the same way.
static_assert(sizeof(mouse_report) == 52);

// Three buttons, five pad bits, absolute X and Y 0..32767, wheel.
const uint8_t tablet_report[] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xff, 0x7f, 0x35, 0x00,
    0x46, 0xff, 0x7f, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x05, 0x01, 0x09, 0x38, 0x15, 0x81,
    0x25, 0x7f, 0x35, 0x00, 0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xc0, 0xc0,
};
static_assert(sizeof(tablet_report) == 74);

// Modifier byte, reserved byte, five LED bits and three pad bits out,
// six key codes.
const uint8_t keyboard_report[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
    0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};
static_assert(sizeof(keyboard_report) == 63);

// The last two bytes are the report descriptor's length, low byte first. The host reads this
// descriptor to learn how much to ask for with GET_DESCRIPTOR.
const uint8_t mouse_hid_desc[] = {9, USB_DT_HID, 0x01, 0x00, 0x00, 0x01, USB_DT_REPORT, 0x34, 0x00};
const uint8_t tablet_hid_desc[] = {9,    USB_DT_HID,    0x01, 0x00, 0x00,
                                   0x01, USB_DT_REPORT, 0x4a, 0x00};
const uint8_t keyboard_hid_desc[] = {9,    USB_DT_HID,    0x11, 0x01, 0x00,
                                     0x01, USB_DT_REPORT, 0x3f, 0x00};

const USBDescOther mouse_other = {.data = mouse_hid_desc};
const USBDescOther tablet_other = {.data = tablet_hid_desc};
const USBDescOther keyboard_other = {.data = keyboard_hid_desc};

// One kind's tables for both speeds.
struct HidKindTables {
    // The members are linked by pointers from device to configuration to interface to endpoint, so
    // a copied instance would still point into the original.
    USBDescEndpoint ep_full[1];
    USBDescEndpoint ep_high[1];
    USBDescIface iface_full;
    USBDescIface iface_high;
    USBDescConfig conf_full[1];
    USBDescConfig conf_high[1];
    USBDescDevice full;
    USBDescDevice high;
    // desc1 has no high-speed device, while desc2 carries both speeds; usb_version picks between
    // them.
    USBDesc desc1;
    USBDesc desc2;
};

const USBDescMSOS hid_msos = {.SelectiveSuspendEnabled = true};

// The address is IN endpoint 1, which must agree with the check in usb_hid_handle_data() and the
// lookup in usb_hid_initfn().
constexpr USBDescEndpoint int_ep(uint16_t mps, uint8_t interval)
{
    return {.bEndpointAddress = USB_DIR_IN | 0x01,
            .bmAttributes = USB_ENDPOINT_XFER_INT,
            .wMaxPacketSize = mps,
            .bInterval = interval};
}

// Tables of the kinds never move, so they can point into themselves.
void make_tables(HidKindTables *t, uint8_t product, uint8_t config, uint8_t subclass,
                 uint8_t protocol, const USBDescOther *hid, uint16_t mps, uint8_t interval_high)
{
    t->ep_full[0] = int_ep(mps, 10);
    // The interval's unit depends on the speed. At full speed 10 means 10 ms; at high speed n
    // means 2^(n-1) microframes of 125 us, so 7 gives 64 microframes or 8 ms, and 4 gives 8
    // microframes or 1 ms.
    t->ep_high[0] = int_ep(mps, interval_high);
    for (int speed = 0; speed < 2; speed++) {
        // This has to be a reference into *t: its address is stored in the configuration below and
        // is used long after the loop ends.
        USBDescIface &i = speed ? t->iface_high : t->iface_full;
        i = {.bInterfaceNumber = 0,
             .bNumEndpoints = 1,
             .bInterfaceClass = USB_CLASS_HID,
             .bInterfaceSubClass = subclass,
             .bInterfaceProtocol = protocol,
             .ndesc = 1,
             .descs = hid,
             .eps = speed ? t->ep_high : t->ep_full};
        USBDescConfig &c = speed ? t->conf_high[0] : t->conf_full[0];
        // The wakeup attribute tells the host that it may enable remote wakeup, the flag
        // usb_ptr_post_load() looks at. bMaxPower counts in 2 mA steps, so 50 is 100 mA.
        c = {.bNumInterfaces = 1,
             .bConfigurationValue = 1,
             .iConfiguration = config,
             .bmAttributes = USB_CFG_ATT_ONE | USB_CFG_ATT_WAKEUP,
             .bMaxPower = 50,
             .nif = 1,
             .ifs = &i};
    }
    // Control endpoint packet sizes follow the speed: 8 is allowed at full speed, but high speed
    // requires 64.
    t->full = {
        .bcdUSB = 0x0100, .bMaxPacketSize0 = 8, .bNumConfigurations = 1, .confs = t->conf_full};
    t->high = {
        .bcdUSB = 0x0200, .bMaxPacketSize0 = 64, .bNumConfigurations = 1, .confs = t->conf_high};
    USBDescID id = {.idVendor = 0x0627,
                    .idProduct = 0x0001,
                    .bcdDevice = 0,
                    .iManufacturer = STR_MANUFACTURER,
                    .iProduct = product,
                    .iSerialNumber = STR_SERIAL_COMPAT};
    t->desc1 = {.id = id, .full = &t->full, .str = desc_strings.data(), .msos = &hid_msos};
    t->desc2 = {.id = id,
                .full = &t->full,
                .high = &t->high,
                .str = desc_strings.data(),
                .msos = &hid_msos};
}

// These stay above tables_made, since variables in one source file are initialised in order of
// definition and the tables must exist before they are filled.
HidKindTables mouse_tables, tablet_tables, keyboard_tables;

// Fills the tables during static initialisation; the comma expression exists only for its calls.
// The packet sizes hold a whole report: 4 bytes for the mouse (buttons, X, Y, wheel), 6 of 8 for
// the tablet with its 16-bit axes, and 8 for the keyboard. Mouse and keyboard declare boot
// subclass 1 with protocol 2 or 1, the tablet neither.
[[maybe_unused]] const bool tables_made =
    (make_tables(&mouse_tables, STR_PRODUCT_MOUSE, STR_CONFIG_MOUSE, 1, 2, &mouse_other, 4, 7),
     make_tables(&tablet_tables, STR_PRODUCT_TABLET, STR_CONFIG_TABLET, 0, 0, &tablet_other, 8, 4),
     make_tables(&keyboard_tables, STR_PRODUCT_KEYBOARD, STR_CONFIG_KEYBOARD, 1, 1, &keyboard_other,
                 8, 7),
     true);

// Callback given to hid_init(), which the HID core uses to report new input. It steps back from
// the embedded HIDState to the device, so it is valid only for a HIDState inside a USBHIDState.
void usb_hid_changed(HIDState *hs)
{
    USBHIDState *us =
        reinterpret_cast<USBHIDState *>(reinterpret_cast<char *>(hs) - offsetof(USBHIDState, hid));
    usb_wakeup(us->intr, 0);
}

void usb_hid_handle_reset(USBDevice *dev)
{
    hid_reset(&usb_hid(dev)->hid);
}

// The generic descriptor code gets each request first, and a result of zero or more means it has
// dealt with it. In the switch, a handled request returns, while a break leads to the STALL at the
// end.
void usb_hid_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index,
                            int length, uint8_t *data)
{
    USBHIDState *us = usb_hid(dev);
    HIDState *hs = &us->hid;

    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }

    switch (request) {
    case InterfaceRequest | USB_REQ_GET_DESCRIPTOR: {
        // The high byte of value is the descriptor type and the low byte its index, so 0x2200 asks
        // for report descriptor 0. Other types stall.
        if ((value >> 8) != USB_DT_REPORT) {
            p->status = USB_RET_STALL;
            return;
        }
        const uint8_t *report = keyboard_report;
        size_t len = sizeof(keyboard_report);
        if (hs->kind == HID_MOUSE) {
            report = mouse_report;
            len = sizeof(mouse_report);
        } else if (hs->kind == HID_TABLET) {
            report = tablet_report;
            len = sizeof(tablet_report);
        }
        memcpy(data, report, len);
        p->actual_length = int(len);
        return;
    }
    // Unlike the interrupt endpoint, this polls the core without checking for pending events, so
    // the host gets a report here and not a NAK.
    case HID_GET_REPORT:
        if (hs->kind == HID_MOUSE || hs->kind == HID_TABLET) {
            p->actual_length = hid_pointer_poll(hs, data, length);
        } else {
            p->actual_length = hid_keyboard_poll(hs, data, length);
        }
        return;
    case HID_SET_REPORT:
        // Only the keyboard has an output report, the LED bits; the pointer kinds stall.
        if (hs->kind == HID_KEYBOARD) {
            p->actual_length = hid_keyboard_write(hs, data, length);
            return;
        }
        break;
    case HID_GET_PROTOCOL:
        // The tablet has no boot interface and so no protocol to choose; it stalls here and in
        // SET_PROTOCOL.
        if (hs->kind == HID_KEYBOARD || hs->kind == HID_MOUSE) {
            data[0] = uint8_t(hs->protocol);
            p->actual_length = 1;
            return;
        }
        break;
    case HID_SET_PROTOCOL:
        if (hs->kind == HID_KEYBOARD || hs->kind == HID_MOUSE) {
            hs->protocol = value;
            return;
        }
        break;
    case HID_GET_IDLE:
        data[0] = hs->idle;
        p->actual_length = 1;
        return;
    case HID_SET_IDLE:
        // The idle rate is the high byte of value, in units of 4 ms: 0x7d00 stores 125, or 500 ms.
        // The low byte, a report ID, is ignored because the rate is kept per device.
        hs->idle = uint8_t(value >> 8);
        // Must follow the store above, so that the next idle deadline is worked out from the new
        // rate.
        hid_set_next_idle(hs);
        if (hs->kind == HID_MOUSE || hs->kind == HID_TABLET) {
            hid_pointer_activate(hs);
        }
        return;
    default:
        break;
    }
    p->status = USB_RET_STALL;
}

// Answers a host poll of endpoint 1 with one report, or with NAK when there is nothing to send;
// other endpoints and directions stall.
void usb_hid_handle_data(USBDevice *dev, USBPacket *p)
{
    USBHIDState *us = usb_hid(dev);
    HIDState *hs = &us->hid;
    if (p->pid != USB_TOKEN_IN || p->ep->nr != 1) {
        p->status = USB_RET_STALL;
        return;
    }
    if (hs->kind == HID_MOUSE || hs->kind == HID_TABLET) {
        // Done before the event check, so a pointer is activated even by a poll that ends in NAK.
        hid_pointer_activate(hs);
    }
    if (!hid_has_events(hs)) {
        // NAK makes the host try again later, and usb_hid_changed() signals the endpoint once
        // input arrives.
        p->status = USB_RET_NAK;
        return;
    }
    hid_set_next_idle(hs);
    uint8_t buf[8];
    // Bounds the poll by both the packet and the buffer: a 64-byte packet gives 8, a 4-byte one
    // gives 4. Eight bytes fit the largest report, the keyboard's.
    int len = std::min<int>(int(usb_packet_size(p)), int(sizeof(buf)));
    if (hs->kind == HID_MOUSE || hs->kind == HID_TABLET) {
        len = hid_pointer_poll(hs, buf, len);
    } else {
        len = hid_keyboard_poll(hs, buf, len);
    }
    usb_packet_copy(p, buf, size_t(len));
}

void usb_hid_unrealize(USBDevice *dev, Error **errp)
{
    hid_free(&usb_hid(dev)->hid);
}

// Shared realize step for the three kinds. A bad usb_version is rejected before anything is set
// up, so on that path neither the endpoint lookup nor hid_init() has run.
void usb_hid_initfn(USBDevice *dev, int kind, const USBDesc *usb1, const USBDesc *usb2,
                    Error **errp)
{
    USBHIDState *us = usb_hid(dev);
    switch (us->usb_version) {
    case 1:
        dev->usb_desc = usb1;
        break;
    case 2:
        dev->usb_desc = usb2;
        break;
    default:
        dev->usb_desc = nullptr;
    }
    if (!dev->usb_desc) {
        error_set_generic(errp, "Invalid usb version %d for usb hid device", us->usb_version);
        return;
    }
    // A serial set by the user replaces the default string for this device only; the shared
    // desc_strings table is constant.
    if (dev->serial) {
        usb_desc_set_string(dev, STR_SERIAL_COMPAT, dev->serial);
    }
    usb_desc_init(dev);
    // Comes before hid_init() because the callback registered there uses intr.
    us->intr = usb_ep_get(dev, USB_TOKEN_IN, 1);
    hid_init(&us->hid, kind, usb_hid_changed);
    // Binding needs both a configured display and a handler created by hid_init(), hence its place
    // after that call.
    if (us->display && us->hid.handler) {
        input_handler_bind(us->hid.handler, us->display, int(us->head), nullptr);
    }
}

void usb_tablet_realize(USBDevice *dev, Error **errp)
{
    usb_hid_initfn(dev, HID_TABLET, &tablet_tables.desc1, &tablet_tables.desc2, errp);
}

void usb_mouse_realize(USBDevice *dev, Error **errp)
{
    usb_hid_initfn(dev, HID_MOUSE, &mouse_tables.desc1, &mouse_tables.desc2, errp);
}

void usb_keyboard_realize(USBDevice *dev, Error **errp)
{
    usb_hid_initfn(dev, HID_KEYBOARD, &keyboard_tables.desc1, &keyboard_tables.desc2, errp);
}

// Runs after a mouse or tablet has been loaded from a migration stream. Remote wakeup being on
// shows that the guest had already set the device up, so the pointer is activated at once instead
// of waiting for the next poll.
int usb_ptr_post_load(void *opaque, int version_id)
{
    USBHIDState *s = static_cast<USBHIDState *>(opaque);
    if (s->dev.remote_wakeup) {
        hid_pointer_activate(&s->hid);
    }
    return 0;
}

// Shared by mouse and tablet. usb_version, display and head are not in the stream, so the
// destination must be configured with the same values as the source.
const VMStateField vmstate_usb_ptr_fields[] = {
    VMSTATE_USB_DEVICE(dev, USBHIDState),
    VMSTATE_HID_POINTER_DEVICE(hid, USBHIDState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_usb_ptr = {
    .name = "usb-ptr",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = usb_ptr_post_load,
    .fields = vmstate_usb_ptr_fields,
};

const VMStateField vmstate_usb_kbd_fields[] = {
    VMSTATE_USB_DEVICE(dev, USBHIDState),
    VMSTATE_HID_KEYBOARD_DEVICE(hid, USBHIDState),
    VMSTATE_END_OF_LIST(),
};

// Has no post_load hook, as activation concerns pointer kinds only.
const VMStateDescription vmstate_usb_kbd = {
    .name = "usb-kbd",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_usb_kbd_fields,
};

// Installs the handlers common to the three kinds; realize differs per kind and is set by
// hid_kind_class_init().
void usb_hid_class_initfn(ObjectClass *klass, void *data)
{
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->handle_reset = usb_hid_handle_reset;
    uc->handle_control = usb_hid_handle_control;
    uc->handle_data = usb_hid_handle_data;
    uc->unrealize = usb_hid_unrealize;
    uc->handle_attach = usb_desc_attach;
}

const DeviceProperty usb_tablet_properties[] = {
    DEFINE_PROP_UINT32("usb_version", USBHIDState, usb_version, 2),
    DEFINE_PROP_STRING("display", USBHIDState, display),
    DEFINE_PROP_UINT32("head", USBHIDState, head, 0),
    DEFINE_PROP_END_OF_LIST(),
};

const DeviceProperty usb_mouse_properties[] = {
    DEFINE_PROP_UINT32("usb_version", USBHIDState, usb_version, 2),
    DEFINE_PROP_END_OF_LIST(),
};

// Offers display but no head, unlike the tablet.
const DeviceProperty usb_keyboard_properties[] = {
    DEFINE_PROP_UINT32("usb_version", USBHIDState, usb_version, 2),
    DEFINE_PROP_STRING("display", USBHIDState, display),
    DEFINE_PROP_END_OF_LIST(),
};

// Sets what differs between kinds. The class keeps the vmsd and props pointers, so callers pass
// tables with static lifetime.
void hid_kind_class_init(ObjectClass *klass, void (*realize)(USBDevice *, Error **),
                         const char *product, const VMStateDescription *vmsd,
                         const DeviceProperty *props)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = realize;
    uc->product_desc = product;
    dc->vmsd = vmsd;
    device_class_set_props(dc, props);
    dc->categories |= 1ul << DEVICE_CATEGORY_INPUT;
}

void usb_tablet_class_initfn(ObjectClass *klass, void *data)
{
    hid_kind_class_init(klass, usb_tablet_realize, "ZYVA USB Tablet", &vmstate_usb_ptr,
                        usb_tablet_properties);
}

void usb_mouse_class_initfn(ObjectClass *klass, void *data)
{
    hid_kind_class_init(klass, usb_mouse_realize, "ZYVA USB Mouse", &vmstate_usb_ptr,
                        usb_mouse_properties);
}

void usb_keyboard_class_initfn(ObjectClass *klass, void *data)
{
    hid_kind_class_init(klass, usb_keyboard_realize, "ZYVA USB Keyboard", &vmstate_usb_kbd,
                        usb_keyboard_properties);
}

// The base type is abstract and cannot be created itself; it carries the instance size and common
// handlers that the three concrete types build on.
const TypeRegistration usb_hid_types[] = {
    {
        .name = TYPE_USB_HID,
        .parent = TYPE_USB_DEVICE,
        .instance_size = sizeof(USBHIDState),
        .abstract = true,
        .class_init = usb_hid_class_initfn,
    },
    {.name = TYPE_USB_TABLET, .parent = TYPE_USB_HID, .class_init = usb_tablet_class_initfn},
    {.name = TYPE_USB_MOUSE, .parent = TYPE_USB_HID, .class_init = usb_mouse_class_initfn},
    {.name = TYPE_USB_KBD, .parent = TYPE_USB_HID, .class_init = usb_keyboard_class_initfn},
};

// Besides the types, registers the short legacy names, such as "tablet" for "usb-tablet".
void usb_hid_register_types()
{
    type_register_static_array(usb_hid_types, ARRAY_SIZE(usb_hid_types));
    usb_legacy_register(TYPE_USB_TABLET, "tablet", nullptr);
    usb_legacy_register(TYPE_USB_MOUSE, "mouse", nullptr);
    usb_legacy_register(TYPE_USB_KBD, "keyboard", nullptr);
}

} // namespace

type_init(usb_hid_register_types)
