// The USB core: devices, endpoints and packets, ports and buses.
//
// A host controller owns a USBBus and registers its root ports; each USB
// device model embeds a USBDevice first and fills in USBDeviceClass.  The
// controller builds a USBPacket from its guest descriptors and submits it
// with usb_handle_packet(); the device moves data with usb_packet_copy()
// and answers data, NAK or STALL at once, or USB_RET_ASYNC and later
// usb_packet_complete(), which hands the packet back through the port's
// complete operation.  Endpoint 0 runs the three stages of a control
// transfer for every device and passes the request to handle_control.
//
// Misuse of the core by a controller or device model (a packet submitted
// twice, a state out of order, copying beyond the data) stops the program;
// controllers keep guest-built pids and endpoint numbers in range
// themselves.  Everything runs under the big lock.
#pragma once

#include "util/osdep.h"

#include <cassert>

#include "hw/zdev-core.h"
#include "migration/vmstate.h"
#include "util/intrusive-tailq.h"
#include "util/iov.h"

struct Monitor;
struct ZDict;
struct USBBus;
struct USBDesc;
struct USBDescConfig;
struct USBDescDevice;
struct USBDescIface;
struct USBDevice;
struct USBEndpoint;
struct USBPacket;
struct USBPort;

inline constexpr int USB_TOKEN_SETUP = 0x2d;
inline constexpr int USB_TOKEN_IN = 0x69;
inline constexpr int USB_TOKEN_OUT = 0xe1;

inline constexpr int USB_MAX_ENDPOINTS = 15;
inline constexpr int USB_MAX_INTERFACES = 16;

inline constexpr int USB_STATE_NOTATTACHED = 0;
inline constexpr int USB_STATE_ATTACHED = 1;
inline constexpr int USB_STATE_DEFAULT = 3;

inline constexpr uint8_t USB_ENDPOINT_XFER_CONTROL = 0;
inline constexpr uint8_t USB_ENDPOINT_XFER_ISOC = 1;
inline constexpr uint8_t USB_ENDPOINT_XFER_BULK = 2;
inline constexpr uint8_t USB_ENDPOINT_XFER_INT = 3;
inline constexpr uint8_t USB_ENDPOINT_XFER_INVALID = 255;

inline constexpr int USB_SPEED_LOW = 0;
inline constexpr int USB_SPEED_FULL = 1;
inline constexpr int USB_SPEED_HIGH = 2;
inline constexpr int USB_SPEED_SUPER = 3;
inline constexpr int USB_SPEED_MASK_LOW = 1 << USB_SPEED_LOW;
inline constexpr int USB_SPEED_MASK_FULL = 1 << USB_SPEED_FULL;
inline constexpr int USB_SPEED_MASK_HIGH = 1 << USB_SPEED_HIGH;
inline constexpr int USB_SPEED_MASK_SUPER = 1 << USB_SPEED_SUPER;

inline constexpr int USB_RET_SUCCESS = 0;
inline constexpr int USB_RET_NODEV = -1;
inline constexpr int USB_RET_NAK = -2;
inline constexpr int USB_RET_STALL = -3;
inline constexpr int USB_RET_BABBLE = -4;
inline constexpr int USB_RET_IOERROR = -5;
inline constexpr int USB_RET_ASYNC = -6;
inline constexpr int USB_RET_ADD_TO_QUEUE = -7;
inline constexpr int USB_RET_REMOVE_FROM_QUEUE = -8;

inline constexpr int USB_DEV_FLAG_FULL_PATH = 0;
inline constexpr int USB_DEV_FLAG_IS_HOST = 1;
inline constexpr int USB_DEV_FLAG_MSOS_DESC_ENABLE = 2;
inline constexpr int USB_DEV_FLAG_MSOS_DESC_IN_USE = 3;

// Control pipe states (setup_state).
inline constexpr int SETUP_STATE_IDLE = 0;
inline constexpr int SETUP_STATE_SETUP = 1;
inline constexpr int SETUP_STATE_DATA = 2;
inline constexpr int SETUP_STATE_ACK = 3;
inline constexpr int SETUP_STATE_PARAM = 4;

inline constexpr int USB_CTRL_BUF_SIZE = 4096;

// Standard request types and requests, as (bmRequestType << 8) | bRequest.
inline constexpr int USB_DIR_OUT = 0;
inline constexpr int USB_DIR_IN = 0x80;
inline constexpr int USB_TYPE_STANDARD = 0x00 << 5;
inline constexpr int USB_TYPE_CLASS = 0x01 << 5;
inline constexpr int USB_TYPE_VENDOR = 0x02 << 5;
inline constexpr int USB_RECIP_DEVICE = 0x00;
inline constexpr int USB_RECIP_INTERFACE = 0x01;
inline constexpr int USB_RECIP_ENDPOINT = 0x02;
inline constexpr int USB_RECIP_OTHER = 0x03;

inline constexpr int DeviceRequest = (USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8;
inline constexpr int DeviceOutRequest = (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8;
inline constexpr int InterfaceRequest = (USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_INTERFACE) << 8;
inline constexpr int InterfaceOutRequest = (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_INTERFACE)
                                           << 8;
inline constexpr int EndpointOutRequest = (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_ENDPOINT)
                                          << 8;
inline constexpr int ClassInterfaceRequest = (USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE)
                                             << 8;
inline constexpr int ClassInterfaceOutRequest = (USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE)
                                                << 8;
inline constexpr int VendorDeviceRequest = (USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_DEVICE) << 8;
inline constexpr int VendorInterfaceRequest = (USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_INTERFACE)
                                              << 8;
inline constexpr int VendorInterfaceOutRequest =
    (USB_DIR_OUT | USB_TYPE_VENDOR | USB_RECIP_INTERFACE) << 8;

inline constexpr int USB_REQ_GET_STATUS = 0x00;
inline constexpr int USB_REQ_CLEAR_FEATURE = 0x01;
inline constexpr int USB_REQ_SET_FEATURE = 0x03;
inline constexpr int USB_REQ_SET_ADDRESS = 0x05;
inline constexpr int USB_REQ_GET_DESCRIPTOR = 0x06;
inline constexpr int USB_REQ_SET_DESCRIPTOR = 0x07;
inline constexpr int USB_REQ_GET_CONFIGURATION = 0x08;
inline constexpr int USB_REQ_SET_CONFIGURATION = 0x09;
inline constexpr int USB_REQ_GET_INTERFACE = 0x0a;
inline constexpr int USB_REQ_SET_INTERFACE = 0x0b;
inline constexpr int USB_REQ_SET_SEL = 0x30;
inline constexpr int USB_REQ_SET_ISOCH_DELAY = 0x31;

inline constexpr int USB_DEVICE_REMOTE_WAKEUP = 1;

inline constexpr uint8_t USB_DT_DEVICE = 0x01;
inline constexpr uint8_t USB_DT_CONFIG = 0x02;
inline constexpr uint8_t USB_DT_STRING = 0x03;
inline constexpr uint8_t USB_DT_INTERFACE = 0x04;
inline constexpr uint8_t USB_DT_ENDPOINT = 0x05;
inline constexpr uint8_t USB_DT_DEVICE_QUALIFIER = 0x06;
inline constexpr uint8_t USB_DT_OTHER_SPEED_CONFIG = 0x07;
inline constexpr uint8_t USB_DT_DEBUG = 0x0a;
inline constexpr uint8_t USB_DT_INTERFACE_ASSOC = 0x0b;
inline constexpr uint8_t USB_DT_BOS = 0x0f;
inline constexpr uint8_t USB_DT_DEVICE_CAPABILITY = 0x10;
inline constexpr uint8_t USB_DT_ENDPOINT_COMPANION = 0x30;

inline constexpr uint8_t USB_CLASS_HUB = 9;
inline constexpr uint8_t USB_CLASS_HID = 3;

#define TYPE_USB_DEVICE "usb-device"
#define TYPE_USB_BUS "usb-bus"
#define TYPE_USB_HUB "usb-hub"

// ---- Endpoints and packets ----

enum USBPacketState {
    USB_PACKET_UNDEFINED = 0,
    USB_PACKET_SETUP,
    USB_PACKET_QUEUED,
    USB_PACKET_ASYNC,
    USB_PACKET_COMPLETE,
    USB_PACKET_CANCELED,
};

// Queued IN packets of one transfer on a pipelined endpoint, handed to the
// device as one request through first; iov concatenates the members' data.
struct USBCombinedPacket {
    USBPacket *first;
    ITailHead<USBPacket> packets;
    IOVector iov;
};

struct USBPacket {
    int pid;
    uint64_t id;
    USBEndpoint *ep;
    uint32_t stream;
    IOVector iov;
    uint64_t parameter;
    bool short_not_ok;
    bool int_req;
    int status;
    int actual_length;
    USBPacketState state;
    USBCombinedPacket *combined;
    ITailLink<USBPacket> queue;
    ITailLink<USBPacket> combined_entry;
};

struct USBEndpoint {
    uint8_t nr;
    uint8_t pid;
    uint8_t type;
    uint8_t ifnum;
    int max_packet_size;
    int max_streams;
    bool pipeline;
    bool halted;
    USBDevice *dev;
    ITailHead<USBPacket> queue;
};

struct USBDescString {
    uint8_t index;
    char *str;
    USBDescString *next;
};

// ---- Devices ----

struct USBDevice {
    Device parent_obj;
    USBPort *port;
    char *port_path;
    char *serial;
    uint32_t flags;
    int speed;
    int speedmask;
    uint8_t addr;
    char product_desc[32];
    int auto_attach;
    bool attached;

    int32_t state;
    uint8_t setup_buf[8];
    uint8_t data_buf[USB_CTRL_BUF_SIZE];
    int32_t remote_wakeup;
    int32_t setup_state;
    int32_t setup_len;
    int32_t setup_index;

    USBEndpoint ep_ctl;
    USBEndpoint ep_in[USB_MAX_ENDPOINTS];
    USBEndpoint ep_out[USB_MAX_ENDPOINTS];

    // Newest first.
    USBDescString *strings;
    const USBDesc *usb_desc;
    const USBDescDevice *device;

    int configuration;
    int ninterfaces;
    int altsetting[USB_MAX_INTERFACES];
    const USBDescConfig *config;
    const USBDescIface *ifaces[USB_MAX_INTERFACES];
};

struct USBDeviceClass {
    DeviceClass parent_class;

    void (*realize)(USBDevice *dev, Error **errp);
    void (*unrealize)(USBDevice *dev, Error **errp);
    USBDevice *(*find_device)(USBDevice *dev, uint8_t addr);
    void (*cancel_packet)(USBDevice *dev, USBPacket *p);
    void (*handle_attach)(USBDevice *dev);
    void (*handle_reset)(USBDevice *dev);
    void (*handle_control)(USBDevice *dev, USBPacket *p, int request, int value, int index,
                           int length, uint8_t *data);
    void (*handle_data)(USBDevice *dev, USBPacket *p);
    void (*set_interface)(USBDevice *dev, int iface, int alt_old, int alt_new);
    void (*flush_ep_queue)(USBDevice *dev, USBEndpoint *ep);
    void (*ep_stopped)(USBDevice *dev, USBEndpoint *ep);
    int (*alloc_streams)(USBDevice *dev, USBEndpoint **eps, int nr_eps, int streams);
    void (*free_streams)(USBDevice *dev, USBEndpoint **eps, int nr_eps);

    const char *product_desc;
    const USBDesc *usb_desc;
    bool attached_settable;
};

#define USB_DEVICE(obj) OBJECT_CHECK(USBDevice, (obj), TYPE_USB_DEVICE)
#define USB_DEVICE_CLASS(klass) OBJECT_CLASS_CHECK(USBDeviceClass, (klass), TYPE_USB_DEVICE)
#define USB_DEVICE_GET_CLASS(obj) OBJECT_GET_CLASS(USBDeviceClass, (obj), TYPE_USB_DEVICE)

// ---- Ports and buses ----

struct USBPortOps {
    void (*attach)(USBPort *port);
    void (*detach)(USBPort *port);
    // A device further down behind this port went away.
    void (*child_detach)(USBPort *port, USBDevice *child);
    void (*wakeup)(USBPort *port);
    void (*complete)(USBPort *port, USBPacket *p);
};

struct USBPort {
    USBDevice *dev;
    int speedmask;
    int hubcount;
    char path[16];
    const USBPortOps *ops;
    void *opaque;
    int index;
    ITailLink<USBPort> next;
};

struct USBBusOps {
    void (*register_companion)(USBBus *bus, USBPort *ports[], uint32_t portcount,
                               uint32_t firstport, Error **errp);
    void (*wakeup_endpoint)(USBBus *bus, USBEndpoint *ep, unsigned int stream);
};

struct USBBus {
    Bus parent_obj;
    const USBBusOps *ops;
    int busnr;
    int nfree;
    int nused;
    ITailHead<USBPort> free;
    ITailHead<USBPort> used;
    ITailLink<USBBus> next;
};

#define USB_BUS(obj) OBJECT_CHECK(USBBus, (obj), TYPE_USB_BUS)

// ---- Device and port operations ----

void usb_attach(USBPort *port);
void usb_detach(USBPort *port);
void usb_port_reset(USBPort *port);
void usb_device_reset(USBDevice *dev);
void usb_wakeup(USBEndpoint *ep, unsigned int stream);
USBDevice *usb_find_device(USBPort *port, uint8_t addr);

// ---- Packets ----

void usb_packet_init(USBPacket *p);
void usb_packet_set_state(USBPacket *p, USBPacketState state);
bool usb_packet_check_state(USBPacket *p, USBPacketState expected);
void usb_packet_setup(USBPacket *p, int pid, USBEndpoint *ep, unsigned int stream, uint64_t id,
                      bool short_not_ok, bool int_req);
void usb_packet_addbuf(USBPacket *p, void *ptr, size_t len);
void usb_handle_packet(USBDevice *dev, USBPacket *p);
void usb_packet_complete(USBDevice *dev, USBPacket *p);
void usb_packet_complete_one(USBDevice *dev, USBPacket *p);
void usb_cancel_packet(USBPacket *p);
void usb_packet_copy(USBPacket *p, void *ptr, size_t bytes);
void usb_packet_skip(USBPacket *p, size_t bytes);
size_t usb_packet_size(USBPacket *p);
void usb_packet_cleanup(USBPacket *p);
const char *usb_packet_state_name(USBPacketState state);

inline bool usb_packet_is_inflight(const USBPacket *p)
{
    return p->state == USB_PACKET_QUEUED || p->state == USB_PACKET_ASYNC;
}

// ---- Combined packets and guest-memory mapping ----

struct DmaSgList;

// Maps the list's pieces into the packet's data vector; -1 (with nothing
// left mapped) when a piece cannot be mapped.
int usb_packet_map(USBPacket *p, DmaSgList *sgl);
void usb_packet_unmap(USBPacket *p, DmaSgList *sgl);

void usb_combined_packet_add(USBCombinedPacket *combined, USBPacket *p);
void usb_combined_packet_remove(USBCombinedPacket *combined, USBPacket *p);
void usb_ep_combine_input_packets(USBEndpoint *ep);
void usb_combined_input_packet_complete(USBDevice *dev, USBPacket *p);
void usb_combined_packet_cancel(USBDevice *dev, USBPacket *p);

// For devices that answered handle_control with USB_RET_ASYNC.
void usb_generic_async_ctrl_complete(USBDevice *s, USBPacket *p);

// ---- Endpoints ----

USBEndpoint *usb_ep_get(USBDevice *dev, int pid, int ep);
uint8_t usb_ep_get_type(USBDevice *dev, int pid, int ep);
void usb_ep_set_type(USBDevice *dev, int pid, int ep, uint8_t type);
void usb_ep_set_ifnum(USBDevice *dev, int pid, int ep, uint8_t ifnum);
void usb_ep_set_max_packet_size(USBDevice *dev, int pid, int ep, uint16_t raw);
void usb_ep_set_max_streams(USBDevice *dev, int pid, int ep, uint8_t raw);
void usb_ep_set_halted(USBDevice *dev, int pid, int ep, bool halted);
USBPacket *usb_ep_find_packet_by_id(USBDevice *dev, int pid, int ep, uint64_t id);
void usb_ep_reset(USBDevice *dev);
void usb_ep_init(USBDevice *dev);
void usb_ep_dump(USBDevice *dev);

// ---- Class dispatch ----

void usb_device_realize(USBDevice *dev, Error **errp);
void usb_device_unrealize(USBDevice *dev, Error **errp);
USBDevice *usb_device_find_device(USBDevice *dev, uint8_t addr);
void usb_device_cancel_packet(USBDevice *dev, USBPacket *p);
void usb_device_handle_attach(USBDevice *dev);
void usb_device_handle_reset(USBDevice *dev);
void usb_device_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index,
                               int length, uint8_t *data);
void usb_device_handle_data(USBDevice *dev, USBPacket *p);
void usb_device_set_interface(USBDevice *dev, int iface, int alt_old, int alt_new);
void usb_device_flush_ep_queue(USBDevice *dev, USBEndpoint *ep);
void usb_device_ep_stopped(USBDevice *dev, USBEndpoint *ep);
int usb_device_alloc_streams(USBDevice *dev, USBEndpoint **eps, int nr_eps, int streams);
void usb_device_free_streams(USBDevice *dev, USBEndpoint **eps, int nr_eps);
const char *usb_device_get_product_desc(USBDevice *dev);
const USBDesc *usb_device_get_usb_desc(USBDevice *dev);

// ---- Buses, ports and device creation ----

void usb_bus_new(USBBus *bus, size_t bus_size, const USBBusOps *ops, Device *host);
void usb_bus_release(USBBus *bus);
// -1 names the first bus; null when there is none.
USBBus *usb_bus_find(int busnr);
// The buses in creation order.
USBBus *usb_bus_first();

void usb_port_init(USBPort *port, void *opaque, int index, const USBPortOps *ops, int speedmask);
void usb_register_port(USBBus *bus, USBPort *port, void *opaque, int index, const USBPortOps *ops,
                       int speedmask);
void usb_register_companion(const char *masterbus, USBPort *ports[], uint32_t portcount,
                            uint32_t firstport, void *opaque, const USBPortOps *ops, int speedmask,
                            Error **errp);
void usb_port_location(USBPort *downstream, USBPort *upstream, int portnr);
void usb_unregister_port(USBBus *bus, USBPort *port);
void usb_claim_port(USBDevice *dev, Error **errp);
void usb_release_port(USBDevice *dev);
void usb_check_attach(USBDevice *dev, Error **errp);
void usb_device_attach(USBDevice *dev, Error **errp);
void usb_device_detach(USBDevice *dev);

USBBus *usb_bus_from_device(USBDevice *dev);
// "1.5", "12", "480", "5000" or "?".
const char *usb_speed_name(int speed);

USBDevice *usb_create(USBBus *bus, const char *name);
USBDevice *usb_try_create_simple(USBBus *bus, const char *name, Error **errp);
USBDevice *usb_create_simple(USBBus *bus, const char *name);

typedef USBDevice *USBLegacyInit(USBBus *bus, const char *params);
void usb_legacy_register(const char *type_name, const char *usbdevice_name,
                         USBLegacyInit *usbdevice_init);
// A -usbdevice argument; null after a message (or none for an unknown name).
USBDevice *usbdevice_create(const char *cmdline);

// The monitor's "info usb" and "info usbhost".
void hmp_info_usb(Monitor *mon, const ZDict *args);
void hmp_info_usbhost(Monitor *mon, const ZDict *args);

extern const VMStateDescription vmstate_usb_device;

#define VMSTATE_USB_DEVICE(_field, _state)                                                         \
    VMSTATE_STRUCT(_field, _state, 1, vmstate_usb_device, USBDevice)
