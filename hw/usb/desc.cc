// Descriptors built from a device model's tables and the standard
// requests answered from them (include/hw/usb/desc.h).
#include "util/osdep.h"

#include "hw/usb/desc.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "trace/trace-hw_usb.h"

namespace {

// Turns a device model's descriptor tables into the bytes a host reads and answers the standard
// control requests. usb_desc_handle_control passes descriptor reads to usb_desc_get_descriptor,
// which builds the descriptor in a local buffer of this size and then cuts it to the requested
// length. The configuration builders nest from configuration down to endpoint; each appends at the
// position it is given and returns its size, or -1 if the room runs out. USBDevice holds the
// current speed table, configuration and alternate settings, and selecting an interface setting
// rebuilds the endpoint table from them. usb_desc_init has to come first, as it picks the table
// behind dev->device.
constexpr size_t DESC_BUF = 256;

// USB fields are little endian whatever the host's byte order is: 0x0200 is stored as 00 02. The
// destination may be unaligned, since bytes are written one by one.
void put16(uint8_t *d, uint16_t v)
{
    d[0] = uint8_t(v);
    d[1] = uint8_t(v >> 8);
}

void put32(uint8_t *d, uint32_t v)
{
    put16(d, uint16_t(v));
    put16(d + 2, uint16_t(v >> 16));
}

int desc_config_block(const USBDescConfig *conf, int flags, uint8_t type, uint8_t *dest, size_t len)
{
    int n = usb_desc_config(conf, flags, dest, len);
    if (n > 0) {
        // A configuration and an other-speed configuration share one layout, so only the type byte
        // is changed after building.
        dest[1] = type;
    }
    return n;
}

// The device's descriptor for the other speed, or null.
const USBDescDevice *other_speed(USBDevice *dev, const USBDesc *desc)
{
    // A high-speed device reports its full-speed table. At other speeds, SuperSpeed included, the
    // high-speed table is the answer.
    return dev->speed == USB_SPEED_HIGH ? desc->full : desc->high;
}

bool msos_in_use(USBDevice *dev)
{
    return (dev->flags & (1u << USB_DEV_FLAG_MSOS_DESC_IN_USE)) != 0;
}

// Appends one extended-property section; returns its size.
size_t msos_prop(uint8_t *dest, size_t room, uint32_t type, const char16_t *name,
                 const uint8_t *data, size_t data_len)
{
    size_t name_chars = 0;
    while (name[name_chars]) {
        name_chars++;
    }
    // The name is stored as UTF-16 with its terminator, so "Label" takes 12 bytes.
    size_t name_len = 2 * (name_chars + 1);
    // The fixed part is 14 bytes: total size 4, type 4, name length 2 and data length 4. "Label"
    // with 4 data bytes thus makes 30.
    size_t size = 14 + name_len + data_len;
    // Nothing is written if the section does not fit, and a result of 0 leaves the caller's
    // position where it was.
    if (size > room) {
        return 0;
    }
    put32(dest, uint32_t(size));
    put32(dest + 4, type);
    put16(dest + 8, uint16_t(name_len));
    // The loop includes the terminating zero, which name_len counts too.
    for (size_t i = 0; i <= name_chars; i++) {
        put16(dest + 10 + 2 * i, name[i]);
    }
    put32(dest + 10 + name_len, uint32_t(data_len));
    memcpy(dest + 14 + name_len, data, data_len);
    return size;
}

} // namespace

// ---- Builders ----

int usb_desc_device(const USBDescID *id, const USBDescDevice *dev, bool msos, uint8_t *dest,
                    size_t len)
{
    const uint8_t bLength = 18;
    // The size is checked before the first write, so on -1 the destination is untouched. The other
    // fixed-size builders follow the same rule.
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_DEVICE;
    uint16_t bcd = dev->bcdUSB;
    if (msos && bcd < 0x0200) {
        // Hosts ask for Microsoft OS descriptors only from USB 2.0 devices.
        bcd = 0x0200;
    }
    put16(dest + 2, bcd);
    dest[4] = dev->bDeviceClass;
    dest[5] = dev->bDeviceSubClass;
    dest[6] = dev->bDeviceProtocol;
    dest[7] = dev->bMaxPacketSize0;
    // Vendor, product, release and string indexes come from the shared ID, while the other fields
    // depend on the speed table passed in.
    put16(dest + 8, id->idVendor);
    put16(dest + 10, id->idProduct);
    put16(dest + 12, id->bcdDevice);
    dest[14] = id->iManufacturer;
    dest[15] = id->iProduct;
    dest[16] = id->iSerialNumber;
    dest[17] = dev->bNumConfigurations;
    return bLength;
}

// Tells the host how the device would look at its other speed, so callers pass that speed's table
// and not the current one.
int usb_desc_device_qualifier(const USBDescDevice *dev, uint8_t *dest, size_t len)
{
    const uint8_t bLength = 10;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_DEVICE_QUALIFIER;
    put16(dest + 2, dev->bcdUSB);
    dest[4] = dev->bDeviceClass;
    dest[5] = dev->bDeviceSubClass;
    dest[6] = dev->bDeviceProtocol;
    dest[7] = dev->bMaxPacketSize0;
    dest[8] = dev->bNumConfigurations;
    dest[9] = 0;
    return bLength;
}

// Writes the configuration header and, right behind it, everything the configuration contains,
// because a host reads them as one block.
int usb_desc_config(const USBDescConfig *conf, int flags, uint8_t *dest, size_t len)
{
    const uint8_t bLength = 9;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_CONFIG;
    dest[4] = conf->bNumInterfaces;
    dest[5] = conf->bConfigurationValue;
    dest[6] = conf->iConfiguration;
    dest[7] = conf->bmAttributes;
    dest[8] = conf->bMaxPower;
    // Doubles as the write offset and the running total. One interface with one ordinary endpoint
    // ends at 9 + 9 + 7 = 25.
    size_t wTotalLength = bLength;

    for (int i = 0; i < conf->nif_groups; i++) {
        int rc = usb_desc_iface_group(&conf->if_groups[i], flags, dest + wTotalLength,
                                      len - wTotalLength);
        // A nested builder that runs out of room fails the whole configuration, so a partial block
        // is never reported as good.
        if (rc < 0) {
            return rc;
        }
        wTotalLength += size_t(rc);
    }
    // Interfaces outside an association group follow the grouped ones.
    for (int i = 0; i < conf->nif; i++) {
        int rc = usb_desc_iface(&conf->ifs[i], flags, dest + wTotalLength, len - wTotalLength);
        if (rc < 0) {
            return rc;
        }
        wTotalLength += size_t(rc);
    }
    // The total is known only now, so bytes 2 and 3 are filled in last.
    put16(dest + 2, uint16_t(wTotalLength));
    return int(wTotalLength);
}

// Writes an interface association and then its member interfaces. The result covers both, so the
// caller can advance by it directly.
int usb_desc_iface_group(const USBDescIfaceAssoc *iad, int flags, uint8_t *dest, size_t len)
{
    const uint8_t bLength = 8;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_INTERFACE_ASSOC;
    dest[2] = iad->bFirstInterface;
    dest[3] = iad->bInterfaceCount;
    dest[4] = iad->bFunctionClass;
    dest[5] = iad->bFunctionSubClass;
    dest[6] = iad->bFunctionProtocol;
    dest[7] = iad->iFunction;
    size_t pos = bLength;
    for (int i = 0; i < iad->nif; i++) {
        int rc = usb_desc_iface(&iad->ifs[i], flags, dest + pos, len - pos);
        if (rc < 0) {
            return rc;
        }
        pos += size_t(rc);
    }
    return int(pos);
}

int usb_desc_iface(const USBDescIface *iface, int flags, uint8_t *dest, size_t len)
{
    const uint8_t bLength = 9;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_INTERFACE;
    dest[2] = iface->bInterfaceNumber;
    dest[3] = iface->bAlternateSetting;
    dest[4] = iface->bNumEndpoints;
    dest[5] = iface->bInterfaceClass;
    dest[6] = iface->bInterfaceSubClass;
    dest[7] = iface->bInterfaceProtocol;
    dest[8] = iface->iInterface;
    size_t pos = bLength;
    // Extra descriptors, such as class-specific ones, go between the interface and its endpoints.
    for (int i = 0; i < iface->ndesc; i++) {
        int rc = usb_desc_other(&iface->descs[i], dest + pos, len - pos);
        if (rc < 0) {
            return rc;
        }
        pos += size_t(rc);
    }
    // The count the host sees in byte 4 also drives this loop, so eps must hold at least
    // bNumEndpoints entries.
    for (int i = 0; i < iface->bNumEndpoints; i++) {
        int rc = usb_desc_endpoint(&iface->eps[i], flags, dest + pos, len - pos);
        if (rc < 0) {
            return rc;
        }
        pos += size_t(rc);
    }
    return int(pos);
}

// Writes the endpoint, then the SuperSpeed companion if asked for, then any extra descriptor. A
// plain endpoint takes 7 bytes, an audio endpoint with companion 9 + 6 = 15.
int usb_desc_endpoint(const USBDescEndpoint *ep, int flags, uint8_t *dest, size_t len)
{
    uint8_t bLength = ep->is_audio ? 9 : 7;
    // The first byte of the extra descriptor is its own length, as in standard USB descriptors.
    uint8_t extralen = ep->extra ? ep->extra[0] : 0;
    uint8_t superlen = (flags & USB_DESC_FLAG_SUPER) ? 6 : 0;
    // The check covers all three parts at once, so none of the writes below needs its own.
    if (len < size_t(bLength + extralen + superlen)) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_ENDPOINT;
    dest[2] = ep->bEndpointAddress;
    dest[3] = ep->bmAttributes;
    put16(dest + 4, ep->wMaxPacketSize);
    dest[6] = ep->bInterval;
    if (ep->is_audio) {
        dest[7] = ep->bRefresh;
        dest[8] = ep->bSynchAddress;
    }
    // The companion has to follow its endpoint directly, which is why the extra bytes are placed
    // after it.
    if (superlen) {
        uint8_t *d = dest + bLength;
        d[0] = 6;
        d[1] = USB_DT_ENDPOINT_COMPANION;
        d[2] = ep->bMaxBurst;
        d[3] = ep->bmAttributes_super;
        put16(d + 4, ep->wBytesPerInterval);
    }
    if (ep->extra) {
        memcpy(dest + bLength + superlen, ep->extra, extralen);
    }
    return bLength + extralen + superlen;
}

int usb_desc_other(const USBDescOther *desc, uint8_t *dest, size_t len)
{
    // With no explicit length, the descriptor's first byte supplies it. An explicit length allows
    // several descriptors in one blob.
    int bLength = desc->length ? desc->length : desc->data[0];
    if (len < size_t(bLength)) {
        return -1;
    }
    memcpy(dest, desc->data, size_t(bLength));
    return bLength;
}

// The contents are fixed and do not depend on desc; usb_desc_bos decides whether the capability is
// included.
int usb_desc_cap_usb2_ext(const USBDesc *desc, uint8_t *dest, size_t len)
{
    const uint8_t bLength = 7;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_DEVICE_CAPABILITY;
    dest[2] = 2;        // USB 2.0 extension
    put32(dest + 3, 2); // link power management
    return bLength;
}

int usb_desc_cap_super(const USBDesc *desc, uint8_t *dest, size_t len)
{
    const uint8_t bLength = 10;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_DEVICE_CAPABILITY;
    dest[2] = 3; // SuperSpeed
    dest[3] = 0;
    uint16_t speeds = 0;
    uint8_t lowest = 0;
    // The tests go from fastest to slowest, so lowest ends up as the slowest speed present. With
    // super and high tables only, speeds is 0x0c and lowest is 2.
    if (desc->super) {
        speeds |= 1 << 3;
        lowest = 3;
    }
    if (desc->high) {
        speeds |= 1 << 2;
        lowest = 2;
    }
    if (desc->full) {
        speeds |= 1 << 1;
        lowest = 1;
    }
    put16(dest + 4, speeds);
    dest[6] = lowest;
    dest[7] = 10;
    put16(dest + 8, 0x20);
    return bLength;
}

// Writes the BOS header and the capabilities that fit the model's speed tables. With high and
// super tables the total is 5 + 7 + 10 = 22 bytes and the count is 2.
int usb_desc_bos(const USBDesc *desc, uint8_t *dest, size_t len)
{
    const uint8_t bLength = 5;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_BOS;
    size_t wTotalLength = bLength;
    uint8_t caps = 0;
    if (desc->high) {
        int rc = usb_desc_cap_usb2_ext(desc, dest + wTotalLength, len - wTotalLength);
        if (rc < 0) {
            return rc;
        }
        wTotalLength += size_t(rc);
        caps++;
    }
    if (desc->super) {
        int rc = usb_desc_cap_super(desc, dest + wTotalLength, len - wTotalLength);
        if (rc < 0) {
            return rc;
        }
        wTotalLength += size_t(rc);
        caps++;
    }
    // Total length and capability count depend on what was appended, so they are written last.
    put16(dest + 2, uint16_t(wTotalLength));
    dest[4] = caps;
    return int(wTotalLength);
}

// Index 0 asks for the language list. Other indexes are looked up among the device's own strings
// first and then in the model's table, so a string set at run time wins.
int usb_desc_string(USBDevice *dev, int index, uint8_t *dest, size_t len)
{
    if (index == 0) {
        // US English only.
        static const uint8_t langs[] = {4, USB_DT_STRING, 0x09, 0x04};
        size_t n = std::min(len, sizeof(langs));
        memcpy(dest, langs, n);
        return int(n);
    }
    const char *str = usb_desc_get_string(dev, uint8_t(index));
    if (str == nullptr) {
        const USBDesc *desc = usb_device_get_usb_desc(dev);
        str = desc->str ? desc->str[index] : nullptr;
        if (str == nullptr) {
            // An unknown string gives 0, which leaves usb_desc_get_descriptor nothing to copy.
            return 0;
        }
    }
    // Two header bytes plus two per character: "MSFT100Z" gives 18.
    uint8_t bLength = uint8_t(strlen(str) * 2 + 2);
    dest[0] = bLength;
    dest[1] = USB_DT_STRING;
    size_t i = 0;
    size_t pos = 2;
    // Each byte becomes one 16-bit unit with a zero high byte. The test on pos + 1 keeps units
    // whole, and if len is the smaller limit, byte 0 still gives the full length.
    while (pos + 1 < bLength && pos + 1 < len) {
        dest[pos++] = uint8_t(str[i++]);
        dest[pos++] = 0;
    }
    return int(pos);
}

// Builds the reply in a zeroed scratch buffer, so fields not set here read as 0, then copies at
// most len bytes. The length goes to p->actual_length and the return value is 0, even for an
// unknown index, which gives an empty reply.
int usb_desc_msos(const USBDesc *desc, USBPacket *p, int index, uint8_t *dest, size_t len)
{
    uint8_t *buf = static_cast<uint8_t *>(g_malloc0(USB_CTRL_BUF_SIZE));
    size_t length = 0;
    const USBDescMSOS *msos = desc->msos;
    switch (index) {
    case 4: {
        // Extended compatible ID, one function section.
        length = 40;
        put32(buf, 40);
        put16(buf + 4, 0x0100);
        put16(buf + 6, 4);
        buf[8] = 1;
        buf[16] = 0;
        buf[17] = 1;
        // An ID is copied only if it is shorter than 8 characters; otherwise the field stays zero.
        if (msos->CompatibleID && strlen(msos->CompatibleID) < 8) {
            memcpy(buf + 18, msos->CompatibleID, strlen(msos->CompatibleID));
        }
        break;
    }
    case 5: {
        // Extended properties.
        size_t pos = 10;
        uint16_t count = 0;
        if (msos->Label) {
            size_t chars = 0;
            while (msos->Label[chars]) {
                chars++;
            }
            uint8_t data[256];
            size_t data_len = 2 * (chars + 1);
            // The local buffer holds 127 characters plus the terminator; a longer label is left
            // out and not truncated.
            if (data_len <= sizeof(data)) {
                for (size_t i = 0; i <= chars; i++) {
                    put16(data + 2 * i, msos->Label[i]);
                }
                pos += msos_prop(buf + pos, USB_CTRL_BUF_SIZE - pos, 1, u"Label", data, data_len);
                count++;
            }
        }
        if (msos->SelectiveSuspendEnabled) {
            uint8_t data[4];
            put32(data, 1);
            pos += msos_prop(buf + pos, USB_CTRL_BUF_SIZE - pos, 4, u"SelectiveSuspendEnabled",
                             data, sizeof(data));
            count++;
        }
        // The header goes in last, at the start of the 10 bytes reserved above, because it holds
        // the final size and section count.
        put32(buf, uint32_t(pos));
        put16(buf + 4, 0x0100);
        put16(buf + 6, 5);
        put16(buf + 8, count);
        length = pos;
        break;
    }
    default:
        break;
    }
    // A host often reads just the header first to learn the full size, so the reply may be cut
    // although the size field gives the whole length.
    length = std::min(length, len);
    memcpy(dest, buf, length);
    g_free(buf);
    p->actual_length = int(length);
    return 0;
}

// ---- Per-device state ----

void usb_desc_set_string(USBDevice *dev, uint8_t index, const char *str)
{
    // Replaces the string for an index already in the list. The old text is freed before the new
    // one is copied, so str must not point into the stored string.
    for (USBDescString *s = dev->strings; s; s = s->next) {
        if (s->index == index) {
            g_free(s->str);
            s->str = g_strdup(str);
            return;
        }
    }
    // A new index goes to the front of the list. The list holds its own copy of the text, so the
    // caller keeps ownership of str.
    auto *s = g_new0(USBDescString, 1);
    s->index = index;
    s->str = g_strdup(str);
    s->next = dev->strings;
    dev->strings = s;
}

// The returned pointer belongs to the device and stays valid only until that index is set again.
const char *usb_desc_get_string(USBDevice *dev, uint8_t index)
{
    for (USBDescString *s = dev->strings; s; s = s->next) {
        if (s->index == index) {
            return s->str;
        }
    }
    return nullptr;
}

// Gives the device a serial number that depends on where it is plugged in, so two identical
// devices on different ports do not look the same to the guest.
void usb_desc_create_serial(USBDevice *dev)
{
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    int index = desc->id.iSerialNumber;
    if (dev->serial) {
        // The user's serial number wins.
        usb_desc_set_string(dev, uint8_t(index), dev->serial);
        return;
    }
    // Without a user serial the model must supply a base string, since it becomes the prefix.
    assert(index != 0 && desc->str[index] != nullptr);
    Device *hcd = zdev_get_parent_bus(DEVICE(dev))->parent;
    char *path = hcd ? zdev_get_dev_path(hcd) : nullptr;
    char *serial;
    if (path) {
        // A base of "1", a controller path of "0000:00:01.2" and port "2" give "1-0000:00:01.2-2".
        // The port must already be assigned.
        serial = g_strdup_printf("%s-%s-%s", desc->str[index], path, dev->port->path);
    } else {
        serial = g_strdup_printf("%s-%s", desc->str[index], dev->port->path);
    }
    usb_desc_set_string(dev, uint8_t(index), serial);
    // Both strings can be freed because usb_desc_set_string made a copy; g_free accepts a null
    // path.
    g_free(path);
    g_free(serial);
}

namespace {

// Rebuilds the endpoint table from the interface settings now selected. usb_ep_init wipes it
// first, so endpoints of a previous setting do not linger.
void usb_desc_ep_init(USBDevice *dev)
{
    usb_ep_init(dev);
    for (int i = 0; i < dev->ninterfaces; i++) {
        const USBDescIface *iface = dev->ifaces[i];
        if (iface == nullptr) {
            continue;
        }
        for (int e = 0; e < iface->bNumEndpoints; e++) {
            const USBDescEndpoint &ep = iface->eps[e];
            // Bit 7 of the address is the direction and the low four bits are the number: 0x81 is
            // IN endpoint 1.
            int pid = (ep.bEndpointAddress & USB_DIR_IN) ? USB_TOKEN_IN : USB_TOKEN_OUT;
            int nr = ep.bEndpointAddress & 0x0f;
            // Number 0 would reach the control endpoint through usb_ep_get and overwrite what
            // usb_ep_reset set up for it.
            if (nr == 0) {
                continue;
            }
            usb_ep_set_type(dev, pid, nr, ep.bmAttributes & 0x03);
            usb_ep_set_ifnum(dev, pid, nr, iface->bInterfaceNumber);
            usb_ep_set_max_packet_size(dev, pid, nr, ep.wMaxPacketSize);
            usb_ep_set_max_streams(dev, pid, nr, ep.bmAttributes_super);
        }
    }
}

// Finds an interface by its number and alternate setting, not by its place in the tables, since
// each alternate setting has its own entry. Groups are searched first; an unconfigured device has
// a null conf and finds nothing.
const USBDescIface *find_iface(const USBDescConfig *conf, int nif, int alt)
{
    if (!conf) {
        return nullptr;
    }
    for (int g = 0; g < conf->nif_groups; g++) {
        const USBDescIfaceAssoc &iad = conf->if_groups[g];
        for (int i = 0; i < iad.nif; i++) {
            if (iad.ifs[i].bInterfaceNumber == nif && iad.ifs[i].bAlternateSetting == alt) {
                return &iad.ifs[i];
            }
        }
    }
    for (int i = 0; i < conf->nif; i++) {
        if (conf->ifs[i].bInterfaceNumber == nif && conf->ifs[i].bAlternateSetting == alt) {
            return &conf->ifs[i];
        }
    }
    return nullptr;
}

} // namespace

int usb_desc_set_interface(USBDevice *dev, int index, int value)
{
    const USBDescIface *iface = find_iface(dev->config, index, value);
    // The range is checked before index is used on the altsetting and ifaces arrays, so a bad
    // request changes nothing.
    if (iface == nullptr || index < 0 || index >= USB_MAX_INTERFACES) {
        return -1;
    }
    int old = dev->altsetting[index];
    dev->altsetting[index] = value;
    dev->ifaces[index] = iface;
    // Must follow the update of ifaces, because the endpoint table is built from it.
    usb_desc_ep_init(dev);
    // The class hook is called only on a real change, and it already sees the new setting and
    // endpoints.
    if (old != value) {
        usb_device_set_interface(dev, index, old, value);
    }
    return 0;
}

int usb_desc_set_config(USBDevice *dev, int value)
{
    // Configuration 0 means unconfigured. With ninterfaces at 0 the first loop below does nothing
    // and the second one clears all interface slots.
    if (value == 0) {
        dev->configuration = 0;
        dev->ninterfaces = 0;
        dev->config = nullptr;
    } else {
        const USBDescConfig *found = nullptr;
        for (int i = 0; i < dev->device->bNumConfigurations; i++) {
            // The host selects by bConfigurationValue, which need not equal the table index.
            if (dev->device->confs[i].bConfigurationValue == value) {
                found = &dev->device->confs[i];
                break;
            }
        }
        if (found == nullptr) {
            // An unknown value returns before a field is written, so the old configuration stays
            // active.
            return -1;
        }
        dev->configuration = value;
        dev->ninterfaces = found->bNumInterfaces;
        dev->config = found;
        assert(dev->ninterfaces <= USB_MAX_INTERFACES);
    }
    for (int i = 0; i < dev->ninterfaces; i++) {
        // Interfaces start at alternate setting 0. The loop passes i as the interface number, so a
        // model's interfaces are expected to be numbered from 0 without gaps.
        usb_desc_set_interface(dev, i, 0);
    }
    for (int i = dev->ninterfaces; i < USB_MAX_INTERFACES; i++) {
        dev->altsetting[i] = 0;
        dev->ifaces[i] = nullptr;
    }
    return 0;
}

void usb_desc_setdefaults(USBDevice *dev)
{
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    assert(desc != nullptr);
    // Low and full speed share one table. dev->speed must be set before this call, or the
    // descriptors will belong to another speed.
    switch (dev->speed) {
    case USB_SPEED_LOW:
    case USB_SPEED_FULL:
        dev->device = desc->full;
        break;
    case USB_SPEED_HIGH:
        dev->device = desc->high;
        break;
    case USB_SPEED_SUPER:
        dev->device = desc->super;
        break;
    }
    // The device starts unconfigured until the host sends SET_CONFIGURATION.
    usb_desc_set_config(dev, 0);
}

void usb_desc_init(USBDevice *dev)
{
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    assert(desc != nullptr);
    // A starting value only: usb_attach picks the real speed from the speedmask built below and
    // the port's mask.
    dev->speed = USB_SPEED_FULL;
    dev->speedmask = 0;
    if (desc->full) {
        dev->speedmask |= USB_SPEED_MASK_FULL;
    }
    if (desc->high) {
        dev->speedmask |= USB_SPEED_MASK_HIGH;
    }
    if (desc->super) {
        dev->speedmask |= USB_SPEED_MASK_SUPER;
    }
    if (desc->msos && (dev->flags & (1u << USB_DEV_FLAG_MSOS_DESC_ENABLE))) {
        dev->flags |= 1u << USB_DEV_FLAG_MSOS_DESC_IN_USE;
        // The last character of this string is the vendor code, which usb_desc_handle_control
        // reads back to recognise the host's Microsoft requests.
        usb_desc_set_string(dev, 0xee, "MSFT100Z");
    }
    usb_desc_setdefaults(dev);
}

void usb_desc_attach(USBDevice *dev)
{
    // usb_attach may have changed dev->speed since usb_desc_init, so the table is chosen again.
    usb_desc_setdefaults(dev);
}

// Answers GET_DESCRIPTOR. The result is 0 with the length in p->actual_length, or -1 if the
// descriptor does not exist.
int usb_desc_get_descriptor(USBDevice *dev, USBPacket *p, int value, uint8_t *dest, size_t len)
{
    bool msos = msos_in_use(dev);
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    const USBDescDevice *other = other_speed(dev, desc);
    uint8_t buf[DESC_BUF];
    // The high byte of value is the type and the low byte the index: 0x0301 asks for string 1.
    uint8_t type = uint8_t(value >> 8);
    uint8_t index = uint8_t(value & 0xff);
    int flags = 0;
    int ret = -1;

    // From USB 3.0 on, endpoints in a configuration are followed by their companion descriptors.
    if (dev->device->bcdUSB >= 0x0300) {
        flags |= USB_DESC_FLAG_SUPER;
    }

    switch (type) {
    case USB_DT_DEVICE:
        ret = usb_desc_device(&desc->id, dev->device, msos, buf, sizeof(buf));
        trace_usb_desc_device(dev->addr, int(len), ret);
        break;
    case USB_DT_CONFIG:
        if (index < dev->device->bNumConfigurations) {
            ret = desc_config_block(&dev->device->confs[index], flags, USB_DT_CONFIG, buf,
                                    sizeof(buf));
        }
        trace_usb_desc_config(dev->addr, index, int(len), ret);
        break;
    case USB_DT_STRING:
        ret = usb_desc_string(dev, index, buf, sizeof(buf));
        trace_usb_desc_string(dev->addr, index, int(len), ret);
        break;
    case USB_DT_DEVICE_QUALIFIER:
        // A model without a table for the other speed leaves ret at -1, so the request is refused.
        if (other) {
            ret = usb_desc_device_qualifier(other, buf, sizeof(buf));
        }
        trace_usb_desc_device_qualifier(dev->addr, int(len), ret);
        break;
    case USB_DT_OTHER_SPEED_CONFIG:
        if (other && index < other->bNumConfigurations) {
            ret = desc_config_block(&other->confs[index], flags, USB_DT_OTHER_SPEED_CONFIG, buf,
                                    sizeof(buf));
        }
        trace_usb_desc_other_speed_config(dev->addr, index, int(len), ret);
        break;
    case USB_DT_BOS:
        ret = usb_desc_bos(desc, buf, sizeof(buf));
        trace_usb_desc_bos(dev->addr, int(len), ret);
        break;
    case USB_DT_DEBUG:
        // No debug port.
        break;
    default:
        fprintf(stderr, "%s: %d unknown type %d (len %zd)\n", "usb_desc_get_descriptor", dev->addr,
                type, len);
        break;
    }

    if (ret > 0) {
        // The host may ask for less than the full descriptor: 8 bytes of an 18-byte device
        // descriptor return 8. Asking for more returns just what there is.
        if (size_t(ret) > len) {
            ret = int(len);
        }
        memcpy(dest, buf, size_t(ret));
        p->actual_length = ret;
        ret = 0;
    }
    return ret;
}

// Handles the requests common to USB devices. It returns 0 when done and -1 when a request is
// unknown or refused; reply data goes to data and its length to p->actual_length.
int usb_desc_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index,
                            int length, uint8_t *data)
{
    bool msos = msos_in_use(dev);
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    int ret = -1;
    assert(desc != nullptr);

    switch (request) {
    case DeviceOutRequest | USB_REQ_SET_ADDRESS:
        // usb_find_device matches this address from the next lookup on. On the token path the
        // handler runs in the status stage, so the earlier stages still used the old address.
        dev->addr = uint8_t(value);
        trace_usb_set_addr(dev->addr);
        ret = 0;
        break;
    case DeviceRequest | USB_REQ_GET_DESCRIPTOR:
        ret = usb_desc_get_descriptor(dev, p, value, data, size_t(length));
        break;
    case DeviceRequest | USB_REQ_GET_CONFIGURATION:
        // 9.4.2: 0 while unconfigured.
        data[0] = dev->config ? dev->config->bConfigurationValue : 0;
        p->actual_length = 1;
        ret = 0;
        break;
    case DeviceOutRequest | USB_REQ_SET_CONFIGURATION:
        ret = usb_desc_set_config(dev, value);
        trace_usb_set_config(dev->addr, value, ret);
        break;
    case DeviceRequest | USB_REQ_GET_STATUS: {
        // An unconfigured device has no active configuration to ask, so the first one supplies the
        // power attributes.
        const USBDescConfig *config = dev->config ? dev->config : &dev->device->confs[0];
        data[0] = 0;
        // Bit 0 reports self power and bit 1 remote wakeup, so a self-powered device with wakeup
        // enabled answers 0x03.
        if (config->bmAttributes & USB_CFG_ATT_SELFPOWER) {
            data[0] |= 1 << 0;
        }
        if (dev->remote_wakeup) {
            data[0] |= 1 << 1;
        }
        data[1] = 0;
        p->actual_length = 2;
        ret = 0;
        break;
    }
    case DeviceOutRequest | USB_REQ_CLEAR_FEATURE:
        // Remote wakeup is the only device feature supported here; another value leaves ret at -1.
        if (value == USB_DEVICE_REMOTE_WAKEUP) {
            dev->remote_wakeup = 0;
            ret = 0;
        }
        trace_usb_clear_device_feature(dev->addr, value, ret);
        break;
    case DeviceOutRequest | USB_REQ_SET_FEATURE:
        if (value == USB_DEVICE_REMOTE_WAKEUP) {
            // This flag is what lets usb_wakeup call the port's wakeup callback.
            dev->remote_wakeup = 1;
            ret = 0;
        }
        trace_usb_set_device_feature(dev->addr, value, ret);
        break;
    case DeviceOutRequest | USB_REQ_SET_SEL:
    case DeviceOutRequest | USB_REQ_SET_ISOCH_DELAY:
        // These two requests are accepted without further action at SuperSpeed and refused at
        // lower speeds.
        if (dev->speed == USB_SPEED_SUPER) {
            ret = 0;
        }
        break;
    case InterfaceRequest | USB_REQ_GET_INTERFACE:
        // Only interfaces of the active configuration can be queried, so an unconfigured device
        // refuses every index.
        if (index < 0 || index >= dev->ninterfaces) {
            break;
        }
        data[0] = uint8_t(dev->altsetting[index]);
        p->actual_length = 1;
        ret = 0;
        break;
    case InterfaceOutRequest | USB_REQ_SET_INTERFACE:
        ret = usb_desc_set_interface(dev, index, value);
        trace_usb_set_interface(dev->addr, index, value, ret);
        break;
    default:
        break;
    }
    // Microsoft requests are tried only when the standard handling gave no answer and the
    // descriptors were enabled in usb_desc_init.
    if (ret != -1 || !msos) {
        return ret;
    }
    // Microsoft OS descriptors: bRequest is the signature's vendor code.
    const char *sig = usb_desc_get_string(dev, 0xee);
    // A missing or short signature gives -1. Combined with a request type that is still -1, which
    // no request built from two bytes can equal, so nothing matches.
    int code = sig && strlen(sig) >= 8 ? uint8_t(sig[7]) : -1;
    // With "MSFT100Z" the code is 'Z', 0x5a, and it is accepted for both device and interface
    // vendor requests. Here index selects the descriptor, not an interface.
    if (request == (VendorDeviceRequest | code) || request == (VendorInterfaceRequest | code)) {
        ret = usb_desc_msos(desc, p, index, data, size_t(length));
        trace_usb_desc_msos(dev->addr, index, length, ret);
    }
    return ret;
}
