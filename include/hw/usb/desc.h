// Descriptor tables of USB device models and the standard requests
// answered from them.
//
// A device model describes itself with static, read-only USBDesc tables,
// calls usb_desc_init() at realize, uses usb_desc_attach() as its
// handle_attach and calls usb_desc_handle_control() first in its
// handle_control, answering only what that leaves (-1).  Descriptors are
// built byte by byte into a 256-byte buffer; a configuration block larger
// than that stalls.
#pragma once

#include "util/osdep.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "hw/usb/usb.h"

struct USBDescID {
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
};

struct USBDescOther {
    // 0: the first data byte gives the length.
    uint8_t length;
    const uint8_t *data;
};

struct USBDescEndpoint {
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
    uint8_t bRefresh;
    uint8_t bSynchAddress;
    bool is_audio;
    // Further descriptors, extra[0] bytes of them, or null.
    const uint8_t *extra;
    uint8_t bMaxBurst;
    uint8_t bmAttributes_super;
    uint16_t wBytesPerInterval;
};

struct USBDescIface {
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
    uint8_t ndesc;
    const USBDescOther *descs;
    const USBDescEndpoint *eps;
};

struct USBDescIfaceAssoc {
    uint8_t bFirstInterface;
    uint8_t bInterfaceCount;
    uint8_t bFunctionClass;
    uint8_t bFunctionSubClass;
    uint8_t bFunctionProtocol;
    uint8_t iFunction;
    uint8_t nif;
    const USBDescIface *ifs;
};

struct USBDescConfig {
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t bMaxPower;
    uint8_t nif_groups;
    const USBDescIfaceAssoc *if_groups;
    uint8_t nif;
    const USBDescIface *ifs;
};

struct USBDescDevice {
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint8_t bNumConfigurations;
    const USBDescConfig *confs;
};

struct USBDescMSOS {
    const char *CompatibleID;
    const char16_t *Label;
    bool SelectiveSuspendEnabled;
};

// A string table of 256 entries indexed by string index; index 0 is the
// language list and has no entry.
using USBDescStrings = std::array<const char *, 256>;

constexpr USBDescStrings
usb_desc_strings(std::initializer_list<std::pair<int, const char *>> entries)
{
    USBDescStrings t{};
    for (const auto &[index, text] : entries) {
        t[size_t(index)] = text;
    }
    return t;
}

struct USBDesc {
    USBDescID id;
    const USBDescDevice *full;
    const USBDescDevice *high;
    const USBDescDevice *super;
    const char *const *str;
    const USBDescMSOS *msos;
};

inline constexpr uint8_t USB_CFG_ATT_ONE = 1 << 7;
inline constexpr uint8_t USB_CFG_ATT_SELFPOWER = 1 << 6;
inline constexpr uint8_t USB_CFG_ATT_WAKEUP = 1 << 5;

// Builders: the bytes written, or -1 when len is smaller than the fixed part.
int usb_desc_device(const USBDescID *id, const USBDescDevice *dev, bool msos, uint8_t *dest,
                    size_t len);
int usb_desc_device_qualifier(const USBDescDevice *dev, uint8_t *dest, size_t len);
int usb_desc_config(const USBDescConfig *conf, int flags, uint8_t *dest, size_t len);
int usb_desc_iface_group(const USBDescIfaceAssoc *iad, int flags, uint8_t *dest, size_t len);
int usb_desc_iface(const USBDescIface *iface, int flags, uint8_t *dest, size_t len);
int usb_desc_endpoint(const USBDescEndpoint *ep, int flags, uint8_t *dest, size_t len);
int usb_desc_other(const USBDescOther *desc, uint8_t *dest, size_t len);
int usb_desc_bos(const USBDesc *desc, uint8_t *dest, size_t len);
int usb_desc_string(USBDevice *dev, int index, uint8_t *dest, size_t len);
int usb_desc_msos(const USBDesc *desc, USBPacket *p, int index, uint8_t *dest, size_t len);

// Flag of the configuration builders: SuperSpeed companions follow endpoints.
inline constexpr int USB_DESC_FLAG_SUPER = 1 << 1;

void usb_desc_init(USBDevice *dev);
void usb_desc_attach(USBDevice *dev);
void usb_desc_setdefaults(USBDevice *dev);
void usb_desc_create_serial(USBDevice *dev);
void usb_desc_set_string(USBDevice *dev, uint8_t index, const char *str);
const char *usb_desc_get_string(USBDevice *dev, uint8_t index);
int usb_desc_set_config(USBDevice *dev, int value);
int usb_desc_set_interface(USBDevice *dev, int index, int value);
int usb_desc_get_descriptor(USBDevice *dev, USBPacket *p, int value, uint8_t *dest, size_t len);
// 0 when the request was answered, -1 when it is left to the device.
int usb_desc_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index,
                            int length, uint8_t *data);
