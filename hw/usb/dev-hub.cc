// "usb-hub": a full-speed USB 1.1 hub with eight downstream ports on the
// bus of its upstream port.  Ports are powered from reset on and become
// enabled only through a port reset while a device is attached; only
// enabled ports are searched for addresses.
#include "util/osdep.h"

#include <algorithm>

#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "trace/trace-hw_usb.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// The count reaches beyond the port array: it also sizes the interrupt report, fills the port byte
// of the hub descriptor and sizes the saved port list. usb_hub_handle_data builds its report in
// two bytes, so bit NUM_PORTS has to stay below 16.
constexpr int NUM_PORTS = 8;

// One downstream port: the bus-side port plus the two words that GetPortStatus hands to the guest.
// Status bits tell the present condition; change bits latch an event and stay set until the guest
// clears them with ClearPortFeature or the hub is reset.
struct USBHubPort {
    USBPort port;
    uint16_t wPortStatus;
    uint16_t wPortChange;
};

struct USBHubState {
    USBDevice dev;
    // The hub's own interrupt IN endpoint 1, looked up in realize. The port callbacks wake it so
    // that the guest's next poll finds the new change bits.
    USBEndpoint *intr;
    USBHubPort ports[NUM_PORTS];
};

USBHubState *usb_hub(void *obj)
{
    return OBJECT_CHECK(USBHubState, obj, TYPE_USB_HUB);
}

// Hub class requests.
constexpr int ClearHubFeature = 0x2000 | USB_REQ_CLEAR_FEATURE;
// The high byte is the USB request type and the low byte the request code: 0x23 is a class request
// to a port, and clear feature is 1, which gives 0x2301. The 0xa0 and 0xa3 forms carry data back
// to the host.
constexpr int ClearPortFeature = 0x2300 | USB_REQ_CLEAR_FEATURE;
constexpr int GetHubDescriptor = 0xa000 | USB_REQ_GET_DESCRIPTOR;
constexpr int GetHubStatus = 0xa000 | USB_REQ_GET_STATUS;
constexpr int GetPortStatus = 0xa300 | USB_REQ_GET_STATUS;
constexpr int SetHubFeature = 0x2000 | USB_REQ_SET_FEATURE;
constexpr int SetPortFeature = 0x2300 | USB_REQ_SET_FEATURE;

constexpr uint16_t PORT_STAT_CONNECTION = 0x0001;
constexpr uint16_t PORT_STAT_ENABLE = 0x0002;
constexpr uint16_t PORT_STAT_SUSPEND = 0x0004;
constexpr uint16_t PORT_STAT_POWER = 0x0100;
constexpr uint16_t PORT_STAT_LOW_SPEED = 0x0200;

// Connection, enable and suspend use the same bit positions here as in the status word; the two
// words are separate fields, so a mask must be applied to the right one.
constexpr uint16_t PORT_STAT_C_CONNECTION = 0x0001;
constexpr uint16_t PORT_STAT_C_ENABLE = 0x0002;
constexpr uint16_t PORT_STAT_C_SUSPEND = 0x0004;
constexpr uint16_t PORT_STAT_C_OVERCURRENT = 0x0008;
constexpr uint16_t PORT_STAT_C_RESET = 0x0010;

// Feature selectors are bit numbers, not masks, and changes count from 16: PORT_POWER 8 names
// status bit 1 << 8 = 0x0100, and PORT_C_RESET 20 names change bit 1 << (20 - 16) = 0x0010.
constexpr int PORT_ENABLE = 1;
constexpr int PORT_SUSPEND = 2;
constexpr int PORT_RESET = 4;
constexpr int PORT_POWER = 8;
constexpr int PORT_C_CONNECTION = 16;
constexpr int PORT_C_ENABLE = 17;
constexpr int PORT_C_SUSPEND = 18;
constexpr int PORT_C_OVERCURRENT = 19;
constexpr int PORT_C_RESET = 20;

// Numbering starts at 1 because string index 0 in a USB descriptor means that there is no string.
enum { STR_MANUFACTURER = 1, STR_PRODUCT, STR_SERIALNUMBER };

constexpr USBDescStrings desc_strings = usb_desc_strings({
    {STR_MANUFACTURER, "ZYVA"},
    {STR_PRODUCT, "ZYVA USB Hub"},
    {STR_SERIALNUMBER, "314159"},
});

// One bit per port plus bit 0 for the hub itself makes 9 bits for eight ports, hence 1 + 8 / 8 = 2
// bytes. At full speed the interval counts milliseconds, so 0xff asks for a poll every 255 ms.
const USBDescEndpoint hub_eps[] = {
    {.bEndpointAddress = USB_DIR_IN | 0x01,
     .bmAttributes = USB_ENDPOINT_XFER_INT,
     .wMaxPacketSize = 1 + NUM_PORTS / 8,
     .bInterval = 0xff},
};

const USBDescIface hub_iface = {
    .bInterfaceNumber = 0,
    .bNumEndpoints = 1,
    .bInterfaceClass = USB_CLASS_HUB,
    .eps = hub_eps,
};

const USBDescConfig hub_configs[] = {
    {
        .bNumInterfaces = 1,
        .bConfigurationValue = 1,
        .bmAttributes = USB_CFG_ATT_ONE | USB_CFG_ATT_SELFPOWER | USB_CFG_ATT_WAKEUP,
        .nif = 1,
        .ifs = &hub_iface,
    },
};

const USBDescDevice hub_device = {
    .bcdUSB = 0x0110,
    .bDeviceClass = USB_CLASS_HUB,
    .bMaxPacketSize0 = 8,
    .bNumConfigurations = 1,
    .confs = hub_configs,
};

const USBDesc hub_desc = {
    .id = {.idVendor = 0x0409,
           .idProduct = 0x55aa,
           .bcdDevice = 0x0101,
           .iManufacturer = STR_MANUFACTURER,
           .iProduct = STR_PRODUCT,
           .iSerialNumber = STR_SERIALNUMBER},
    .full = &hub_device,
    .str = desc_strings.data(),
};

// No power switching, individual over-current protection, 2 ms to power
// good, no removable bits, the port power control mask.
const uint8_t hub_descriptor[] = {0x0a, 0x29, NUM_PORTS, 0x0a, 0x00, 0x01, 0x00, 0x00, 0x00, 0xff};
// GetHubDescriptor copies the whole table and reports its size, and the first byte repeats that
// length, so all of them have to agree on 10.
static_assert(sizeof(hub_descriptor) == 10);

const char *feature_name(int feature)
{
    // Indexed by feature selector. The null entries keep the later names in place, so that "change
    // connection" lands on 16, the value of PORT_C_CONNECTION.
    static const char *const names[] = {
        "connection",
        "enable",
        "suspend",
        "overcurrent",
        "reset",
        nullptr,
        nullptr,
        nullptr,
        "power",
        "lowspeed",
        "highspeed",
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        "change connection",
        "change enable",
        "change suspend",
        "change overcurrent",
        "change reset",
        "test",
        "indicator",
    };
    // The number comes straight from the guest's request, so negative, too large and unnamed
    // values all have to end up as "?".
    if (feature >= 0 && feature < int(ARRAY_SIZE(names)) && names[feature]) {
        return names[feature];
    }
    return "?";
}

// The port the hub itself is plugged into. For a hub behind another hub this is one of that hub's
// ports, so calls through its ops climb one level at a time towards the root.
USBPort *upstream(USBHubState *s)
{
    return s->dev.port;
}

// Latches the connection and wakes the interrupt endpoint so that the guest learns of it. The port
// is not enabled here: until the guest sends SetPortFeature with PORT_RESET, usb_hub_find_device
// passes it over.
void usb_hub_attach(USBPort *port1)
{
    // Realize registered the port with the hub as opaque and a zero-based index; the guest and the
    // traces count ports from 1.
    USBHubState *s = static_cast<USBHubState *>(port1->opaque);
    USBHubPort *port = &s->ports[port1->index];
    trace_usb_hub_attach(s->dev.addr, port1->index + 1);
    port->wPortStatus |= PORT_STAT_CONNECTION;
    port->wPortChange |= PORT_STAT_C_CONNECTION;
    if (port->port.dev->speed == USB_SPEED_LOW) {
        port->wPortStatus |= PORT_STAT_LOW_SPEED;
    } else {
        // Detach leaves the low-speed bit alone, so a full-speed device that follows a low-speed
        // one has to clear it here.
        port->wPortStatus &= ~PORT_STAT_LOW_SPEED;
    }
    usb_wakeup(s->intr, 0);
}

void usb_hub_detach(USBPort *port1)
{
    USBHubState *s = static_cast<USBHubState *>(port1->opaque);
    USBHubPort *port = &s->ports[port1->index];
    trace_usb_hub_detach(s->dev.addr, port1->index + 1);
    usb_wakeup(s->intr, 0);

    // The controller drops what it queued for the leaving device.
    if (upstream(s) && upstream(s)->ops->child_detach) {
        // Called while port1->dev still names the leaving device, because that pointer is what
        // tells the controller whose packets to drop.
        upstream(s)->ops->child_detach(upstream(s), port1->dev);
    }
    port->wPortStatus &= ~PORT_STAT_CONNECTION;
    port->wPortChange |= PORT_STAT_C_CONNECTION;
    // Only a port that was enabled reports an enable change; a device that leaves before its port
    // reset raises the connection change alone.
    if (port->wPortStatus & PORT_STAT_ENABLE) {
        port->wPortStatus &= ~PORT_STAT_ENABLE;
        port->wPortChange |= PORT_STAT_C_ENABLE;
    }
    usb_wakeup(s->intr, 0);
}

// Passes on the departure of a device further down the chain. This hub's own port words stay as
// they are, since its direct child is still plugged in.
void usb_hub_child_detach(USBPort *port1, USBDevice *child)
{
    USBHubState *s = static_cast<USBHubState *>(port1->opaque);
    if (upstream(s) && upstream(s)->ops->child_detach) {
        upstream(s)->ops->child_detach(upstream(s), child);
    }
}

// Remote wakeup from a downstream device: a suspended port resumes and latches the suspend change
// for the guest to read. On a port that is not suspended the call has no effect.
void usb_hub_wakeup(USBPort *port1)
{
    USBHubState *s = static_cast<USBHubState *>(port1->opaque);
    USBHubPort *port = &s->ports[port1->index];
    if (port->wPortStatus & PORT_STAT_SUSPEND) {
        port->wPortStatus &= ~PORT_STAT_SUSPEND;
        port->wPortChange |= PORT_STAT_C_SUSPEND;
        usb_wakeup(s->intr, 0);
    }
}

void usb_hub_complete(USBPort *port, USBPacket *packet)
{
    USBHubState *s = static_cast<USBHubState *>(port->opaque);
    // Packets of devices behind the hub are the root controller's.
    upstream(s)->ops->complete(upstream(s), packet);
}

const USBPortOps hub_port_ops = {
    .attach = usb_hub_attach,
    .detach = usb_hub_detach,
    .child_detach = usb_hub_child_detach,
    .wakeup = usb_hub_wakeup,
    .complete = usb_hub_complete,
};

// Asks each enabled port in turn and returns the first match, or null. Skipping disabled ports
// matters during enumeration: several freshly attached devices may share the default address 0,
// and only the one whose port was reset may answer.
USBDevice *usb_hub_find_device(USBDevice *dev, uint8_t addr)
{
    USBHubState *s = usb_hub(dev);
    for (USBHubPort &port : s->ports) {
        if (!(port.wPortStatus & PORT_STAT_ENABLE)) {
            continue;
        }
        USBDevice *found = usb_find_device(&port.port, addr);
        if (found) {
            return found;
        }
    }
    return nullptr;
}

// Puts every port back to powered only, which drops enable and suspend. A device that is still
// attached is then announced as a new connection, so the guest has to reset its port again before
// the device can be reached.
void usb_hub_handle_reset(USBDevice *dev)
{
    USBHubState *s = usb_hub(dev);
    trace_usb_hub_reset(s->dev.addr);
    for (USBHubPort &port : s->ports) {
        port.wPortStatus = PORT_STAT_POWER;
        port.wPortChange = 0;
        if (port.port.dev && port.port.dev->attached) {
            port.wPortStatus |= PORT_STAT_CONNECTION;
            port.wPortChange |= PORT_STAT_C_CONNECTION;
            if (port.port.dev->speed == USB_SPEED_LOW) {
                port.wPortStatus |= PORT_STAT_LOW_SPEED;
            }
        }
    }
}

// The port of a 1-based wIndex, or null (a stall).
USBHubPort *hub_port(USBHubState *s, int index)
{
    // Indexes 1 to 8 give 0 to 7; index 0 gives -1 and index 9 gives 8, and both are refused.
    int n = index - 1;
    if (n < 0 || n >= NUM_PORTS) {
        return nullptr;
    }
    return &s->ports[n];
}

// The descriptor code gets each request first, and a result of 0 or more means it is done, so the
// switch handles what is left. Setting p->status to a stall refuses a request; leaving it
// untouched accepts it, with actual_length giving the bytes placed in data.
void usb_hub_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index,
                            int length, uint8_t *data)
{
    USBHubState *s = usb_hub(dev);
    trace_usb_hub_control(s->dev.addr, request, value, index, length);

    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }

    switch (request) {
    case EndpointOutRequest | USB_REQ_CLEAR_FEATURE:
        if (value == 0 && index != 0x81) {
            p->status = USB_RET_STALL;
        }
        return;
    case GetHubStatus:
        // Zero bits mean that local power is good, that there is no over-current, and that neither
        // has changed.
        data[0] = data[1] = data[2] = data[3] = 0;
        p->actual_length = 4;
        return;
    case GetPortStatus: {
        USBHubPort *port = hub_port(s, index);
        if (!port) {
            p->status = USB_RET_STALL;
            return;
        }
        trace_usb_hub_get_port_status(s->dev.addr, index, port->wPortStatus, port->wPortChange);
        // Both words go out low byte first. A powered port with a full-speed device just attached
        // has status 0x0101 and change 0x0001, which gives the bytes 01 01 01 00.
        data[0] = uint8_t(port->wPortStatus);
        data[1] = uint8_t(port->wPortStatus >> 8);
        data[2] = uint8_t(port->wPortChange);
        data[3] = uint8_t(port->wPortChange >> 8);
        p->actual_length = 4;
        return;
    }
    case SetHubFeature:
    case ClearHubFeature:
        // Selectors 0 and 1 are the hub's own power and over-current changes. They are accepted
        // without effect, as GetHubStatus reports zeros at all times.
        if (value != 0 && value != 1) {
            p->status = USB_RET_STALL;
        }
        return;
    case SetPortFeature: {
        trace_usb_hub_set_port_feature(s->dev.addr, index, feature_name(value));
        USBHubPort *port = hub_port(s, index);
        if (!port) {
            p->status = USB_RET_STALL;
            return;
        }
        USBDevice *child = port->port.dev;
        switch (value) {
        case PORT_SUSPEND:
            port->wPortStatus |= PORT_STAT_SUSPEND;
            break;
        case PORT_RESET:
            // A reset of an empty port succeeds but leaves it disabled and latches nothing.
            if (child && child->attached) {
                // The device is reset before its port is enabled, so it is back in its default
                // state by the time address searches can reach it. This case is the one place that
                // sets PORT_STAT_ENABLE; asking for PORT_ENABLE directly stalls.
                usb_device_reset(child);
                port->wPortChange |= PORT_STAT_C_RESET;
                port->wPortStatus |= PORT_STAT_ENABLE;
                usb_wakeup(s->intr, 0);
            }
            break;
        // Ports have power from the hub reset on, so switching it on is accepted as already done.
        case PORT_POWER:
            break;
        default:
            p->status = USB_RET_STALL;
        }
        return;
    }
    case ClearPortFeature: {
        trace_usb_hub_clear_port_feature(s->dev.addr, index, feature_name(value));
        USBHubPort *port = hub_port(s, index);
        if (!port) {
            p->status = USB_RET_STALL;
            return;
        }
        switch (value) {
        case PORT_ENABLE:
            // A disable requested by the guest latches no enable change, unlike the one caused by
            // a detach.
            port->wPortStatus &= ~PORT_STAT_ENABLE;
            break;
        case PORT_SUSPEND:
            if (port->wPortStatus & PORT_STAT_SUSPEND) {
                port->wPortStatus &= ~PORT_STAT_SUSPEND;
                port->wPortChange |= PORT_STAT_C_SUSPEND;
            }
            break;
        // The C_ selectors are the guest's acknowledgements. Until they arrive, the interrupt
        // endpoint goes on reporting the port.
        case PORT_C_CONNECTION:
            port->wPortChange &= ~PORT_STAT_C_CONNECTION;
            break;
        case PORT_C_ENABLE:
            port->wPortChange &= ~PORT_STAT_C_ENABLE;
            break;
        case PORT_C_SUSPEND:
            port->wPortChange &= ~PORT_STAT_C_SUSPEND;
            break;
        case PORT_C_OVERCURRENT:
            port->wPortChange &= ~PORT_STAT_C_OVERCURRENT;
            break;
        case PORT_C_RESET:
            port->wPortChange &= ~PORT_STAT_C_RESET;
            break;
        default:
            p->status = USB_RET_STALL;
        }
        return;
    }
    case GetHubDescriptor:
        memcpy(data, hub_descriptor, sizeof(hub_descriptor));
        p->actual_length = int(sizeof(hub_descriptor));
        return;
    default:
        p->status = USB_RET_STALL;
    }
}

void usb_hub_handle_data(USBDevice *dev, USBPacket *p)
{
    USBHubState *s = usb_hub(dev);
    if (p->pid != USB_TOKEN_IN || p->ep->nr != 1) {
        p->status = USB_RET_STALL;
        return;
    }
    unsigned status = 0;
    for (int i = 0; i < NUM_PORTS; i++) {
        if (s->ports[i].wPortChange) {
            // Bit 0 belongs to the hub itself, so port number n uses bit n. Changes on ports 1 and
            // 8 give 0x002 | 0x100 = 0x102, sent as the bytes 02 01.
            status |= 1u << (i + 1);
        }
    }
    if (status == 0) {
        // Without a pending change the poll is NAKed; usb_wakeup from a port callback later
        // signals that there is something to fetch.
        p->status = USB_RET_NAK;
        return;
    }
    trace_usb_hub_status_report(s->dev.addr, int(status));
    size_t n = usb_packet_size(p);
    if (n == 0) {
        p->status = USB_RET_BABBLE;
        return;
    }
    uint8_t buf[2] = {uint8_t(status), uint8_t(status >> 8)};
    // Reading the report clears nothing in wPortChange. A packet with room for one byte carries
    // ports 1 to 7 only.
    usb_packet_copy(p, buf, std::min<size_t>(n, 2));
}

void usb_hub_unrealize(USBDevice *dev, Error **errp)
{
    USBHubState *s = usb_hub(dev);
    for (USBHubPort &port : s->ports) {
        usb_unregister_port(usb_bus_from_device(dev), &port.port);
    }
}

void usb_hub_realize(USBDevice *dev, Error **errp)
{
    USBHubState *s = usb_hub(dev);
    // Checked before anything is registered, so a refused hub leaves no ports behind on the bus.
    if (dev->port->hubcount == 5) {
        error_set_generic(errp, "usb hub chain too deep");
        return;
    }
    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    // Has to be set before the ports are registered, since attach and detach wake this endpoint.
    s->intr = usb_ep_get(dev, USB_TOKEN_IN, 1);
    for (int i = 0; i < NUM_PORTS; i++) {
        USBHubPort *port = &s->ports[i];
        usb_register_port(usb_bus_from_device(dev), &port->port, s, i, &hub_port_ops,
                          USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
        usb_port_location(&port->port, dev->port, i + 1);
    }
    // No device is attached yet, so this gives each port its power bit and an empty change word.
    usb_hub_handle_reset(dev);
}

// Only the guest-visible words are saved; the port links and the endpoint pointer are set up by
// realize on the receiving side.
const VMStateField vmstate_usb_hub_port_fields[] = {
    VMSTATE_UINT16(wPortStatus, USBHubPort),
    VMSTATE_UINT16(wPortChange, USBHubPort),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_usb_hub_port = {
    .name = "usb-hub-port",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_usb_hub_port_fields,
};

const VMStateField vmstate_usb_hub_fields[] = {
    VMSTATE_USB_DEVICE(dev, USBHubState),
    VMSTATE_STRUCT_ARRAY(ports, USBHubState, NUM_PORTS, 0, vmstate_usb_hub_port, USBHubPort),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_usb_hub = {
    .name = "usb-hub",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_usb_hub_fields,
};

void usb_hub_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_hub_realize;
    uc->unrealize = usb_hub_unrealize;
    uc->product_desc = "ZYVA USB Hub";
    uc->usb_desc = &hub_desc;
    // Lets an address search on the bus descend through this hub into its enabled ports.
    uc->find_device = usb_hub_find_device;
    uc->handle_reset = usb_hub_handle_reset;
    uc->handle_control = usb_hub_handle_control;
    uc->handle_data = usb_hub_handle_data;
    dc->categories |= 1ul << DEVICE_CATEGORY_BRIDGE;
    dc->fw_name = "hub";
    dc->vmsd = &vmstate_usb_hub;
}

const TypeRegistration usb_hub_type = {
    .name = TYPE_USB_HUB,
    .parent = TYPE_USB_DEVICE,
    .instance_size = sizeof(USBHubState),
    .class_init = usb_hub_class_init,
};

void usb_hub_register_types()
{
    type_register_static(&usb_hub_type);
}

} // namespace

type_init(usb_hub_register_types)
