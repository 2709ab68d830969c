// The USB device tests' machine of usb-fixture.h.
#include "util/osdep.h"

#include "usb-fixture.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "hw/sysbus.h"
#include "hw/zdev-properties.h"
#include "hw/core/zdev-test.h"
#include "hw/timer/timer-clock.h"
#include "take-error.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object.h"

// Registers a USB host that counts port callbacks and a full-speed device that answers from a
// script, and implements the UsbTest methods that drive devices on such a host. control() builds
// its stages from packet(), which sends the one reused pkt through usb_handle_packet() and returns
// its status. A device copies this global pointer once, at realize, and its handlers dereference
// the copy, so a test must set the pointer before it adds the device. SetUp() takes the iothread
// mutex and TearDown() drops it, so test bodies run with it held.
UsbTestDevScript *usb_test_script;

namespace {

UsbTestHost *test_host(void *obj)
{
    return OBJECT_CHECK(UsbTestHost, obj, TYPE_USB_TEST_HOST);
}

UsbTestDev *test_dev(void *obj)
{
    return OBJECT_CHECK(UsbTestDev, obj, TYPE_USB_TEST_DEV);
}

UsbTestPort *port_of(USBPort *p)
{
    // Valid because port is the first member of UsbTestPort and host_realize() registers only
    // ports that sit inside one.
    return reinterpret_cast<UsbTestPort *>(p);
}

void host_attach(USBPort *p)
{
    port_of(p)->attaches++;
}

void host_detach(USBPort *p)
{
    port_of(p)->detaches++;
}

void host_child_detach(USBPort *p, USBDevice *child) {}

void host_wakeup(USBPort *p)
{
    port_of(p)->wakeups++;
}

void host_complete(USBPort *p, USBPacket *packet)
{
    UsbTestHost *h = port_of(p)->host;
    // Stores the pointer, not a copy, and does so before the cancel below, so the list also holds
    // packets that are cancelled here.
    h->completed->push_back(packet);
    if (packet->status == USB_RET_REMOVE_FROM_QUEUE) {
        usb_cancel_packet(packet);
    }
}

const USBPortOps host_port_ops = {
    .attach = host_attach,
    .detach = host_detach,
    .child_detach = host_child_detach,
    .wakeup = host_wakeup,
    .complete = host_complete,
};

// Each host's path differs, so the saved-state names of the devices on
// different hosts do.
char *host_bus_dev_path(Device *dev)
{
    // The string is allocated with g_strdup_printf, so whoever receives it has to free it.
    return g_strdup_printf("usbhost%d", test_host(dev)->serial);
}

void host_bus_class_init(ObjectClass *klass, void *data)
{
    BUS_CLASS(klass)->get_dev_path = host_bus_dev_path;
}

Bus *host_bus()
{
    // Created on the first call and then shared by the hosts of later tests in the process;
    // TearDown() removes the hosts but leaves this bus.
    static Bus *bus = zbus_create(TYPE_USB_TEST_HOST_BUS, nullptr, "usb-test-hosts");
    return bus;
}

void host_realize(Device *dev, Error **errp)
{
    // Counts on across tests and is never reset, so a host made after another was destroyed still
    // gets a new path.
    static int serial;
    UsbTestHost *h = test_host(dev);
    h->serial = serial++;
    usb_bus_new(&h->bus, sizeof(h->bus), nullptr, dev);
    // The ports array has 16 entries, so a larger "ports" value is cut to 16 without an error.
    for (uint32_t i = 0; i < h->nports && i < 16; i++) {
        // The port callbacks find their host through this pointer, so it is set before the port is
        // registered.
        h->ports[i].host = h;
        usb_register_port(&h->bus, &h->ports[i].port, h, int(i), &host_port_ops, int(h->speedmask));
    }
}

const DeviceProperty host_props[] = {
    DEFINE_PROP_UINT32("ports", UsbTestHost, nports, 4),
    DEFINE_PROP_UINT32("speedmask", UsbTestHost, speedmask, 3),
    DEFINE_PROP_END_OF_LIST(),
};

void host_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = host_realize;
    dc->bus_type = TYPE_USB_TEST_HOST_BUS;
    device_class_set_props(dc, host_props);
}

void dev_realize(USBDevice *dev, Error **errp)
{
    UsbTestDev *d = test_dev(dev);
    // Changing usb_test_script later does not affect a device that is already realized; changing
    // the script it points to does.
    d->script = usb_test_script;
    // The speed stays full whatever the "speedmask" property says; the property changes only the
    // mask on the next line.
    dev->speed = USB_SPEED_FULL;
    dev->speedmask = int(d->speedmask);
    // Endpoint 1 both ways, bulk.
    usb_ep_set_type(dev, USB_TOKEN_IN, 1, USB_ENDPOINT_XFER_BULK);
    usb_ep_set_type(dev, USB_TOKEN_OUT, 1, USB_ENDPOINT_XFER_BULK);
}

void dev_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                        uint8_t *data)
{
    UsbTestDevScript *s = test_dev(dev)->script;
    // Logged before any answer is chosen, so requests that stall or go asynchronous appear in the
    // list too.
    s->requests.push_back({request, value, index, length});
    // The request type is in the high byte, so 0x8000 is its device-to-host bit: a standard
    // GET_DESCRIPTOR arrives as 0x8006. An OUT request without data empties last_out.
    if (!(request & 0x8000)) {
        s->last_out.assign(data, data + length);
    }
    // Handled ahead of ctl_status, so a device scripted to stall can still be given an address.
    if (request == (DeviceOutRequest | USB_REQ_SET_ADDRESS)) {
        dev->addr = uint8_t(value);
        return;
    }
    if (s->ctl_status != USB_RET_SUCCESS) {
        p->status = s->ctl_status;
        return;
    }
    if (request & 0x8000) {
        // An 18-byte answer to a request for 8 bytes is cut to 8; a shorter answer is reported at
        // its own size through actual_length.
        size_t n = std::min(s->ctl_answer.size(), size_t(length));
        memcpy(data, s->ctl_answer.data(), n);
        p->actual_length = int(n);
    }
}

void dev_handle_data(USBDevice *dev, USBPacket *p)
{
    UsbTestDevScript *s = test_dev(dev)->script;
    p->status = s->data_status;
    if (s->data_status == USB_RET_SUCCESS && p->pid == USB_TOKEN_IN) {
        uint8_t b[64];
        // An IN packet gets at most 64 bytes of filler, so a larger one comes back short.
        size_t n = std::min(sizeof(b), usb_packet_size(p));
        memset(b, 0xa5, n);
        usb_packet_copy(p, b, n);
    }
}

void dev_cancel(USBDevice *dev, USBPacket *p)
{
    // A member of a combined packet leaves it; the first one comes back
    // here alone.
    if (p->combined) {
        usb_combined_packet_cancel(dev, p);
        return;
    }
    test_dev(dev)->script->cancels++;
}

const DeviceProperty dev_props[] = {
    DEFINE_PROP_UINT32("speedmask", UsbTestDev, speedmask, USB_SPEED_MASK_FULL),
    DEFINE_PROP_END_OF_LIST(),
};

void dev_class_init(ObjectClass *klass, void *data)
{
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = dev_realize;
    uc->product_desc = "test device";
    uc->handle_control = dev_handle_control;
    uc->handle_data = dev_handle_data;
    uc->cancel_packet = dev_cancel;
    device_class_set_props(DEVICE_CLASS(klass), dev_props);
}

const TypeRegistration fixture_types[] = {
    {
        .name = TYPE_USB_TEST_HOST_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(Bus),
        .class_init = host_bus_class_init,
    },
    {
        .name = TYPE_USB_TEST_HOST,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(UsbTestHost),
        .class_init = host_class_init,
    },
    {
        .name = TYPE_USB_TEST_DEV,
        .parent = TYPE_USB_DEVICE,
        .instance_size = sizeof(UsbTestDev),
        .class_init = dev_class_init,
    },
};

void fixture_register_types()
{
    type_register_static_array(fixture_types, ARRAY_SIZE(fixture_types));
}

} // namespace

type_init(fixture_register_types)

    void UsbTest::SetUp()
{
    zdev_test_init();
    // The HID idle timer and the frame timers run on the test's virtual
    // clock.
    timer_clock_init();
    zyva_mutex_lock_iothread();
    // Machine creation finishes once per process, while SetUp() runs for each test.
    if (!zdev_machine_creation_is_done()) {
        zdev_machine_creation_done();
    }
    usb_packet_init(&pkt);
}

void UsbTest::TearDown()
{
    for (UsbTestHost *h : hosts) {
        // The bus is embedded in the host, so it is released before the host that contains it is
        // let go.
        usb_bus_release(&h->bus);
        object_unparent(OBJECT(h));
    }
    hosts.clear();
    // A test may end while a device still holds pkt as asynchronous; such a packet is left alone.
    if (!usb_packet_is_inflight(&pkt)) {
        usb_packet_cleanup(&pkt);
    }
    zyva_mutex_unlock_iothread();
}

UsbTestHost *UsbTest::make_host(int nports, int speedmask)
{
    Device *d = zdev_create(host_bus(), TYPE_USB_TEST_HOST);
    // host_realize() reads both properties to register its ports, so they are set before realize.
    zdev_prop_set_uint32(d, "ports", uint32_t(nports));
    zdev_prop_set_uint32(d, "speedmask", uint32_t(speedmask));
    zdev_realize_or_exit(d);
    UsbTestHost *h = test_host(d);
    // Set only after realize, so no packet may complete before this point. Hosts of one test share
    // the list, which keeps completions in order across them.
    h->completed = &completed;
    hosts.push_back(h);
    return h;
}

USBDevice *UsbTest::add(const char *type, std::vector<std::string> props, UsbTestHost *host)
{
    if (!host) {
        host = hosts.empty() ? make_host() : hosts.front();
    }
    Device *d = zdev_try_create(&host->bus.parent_obj, type);
    if (!d) {
        last_error = "no such type";
        return nullptr;
    }
    for (const std::string &p : props) {
        // Splits at the first '=', so "a=b=c" sets a to "b=c". Each entry needs an '='.
        size_t eq = p.find('=');
        Error *err = nullptr;
        object_property_parse(OBJECT(d), p.substr(eq + 1).c_str(), p.substr(0, eq).c_str(), &err);
        if (err) {
            last_error = take_error(err);
            object_unparent(OBJECT(d));
            return nullptr;
        }
    }
    Error *err = nullptr;
    // Realizing through the property hands the error back to the test, where make_host() would end
    // the process.
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    if (err) {
        // The failed realize already gave back the device it had adopted.
        last_error = take_error(err);
        return nullptr;
    }
    return USB_DEVICE(d);
}

int UsbTest::packet(USBDevice *dev, int pid, int ep, std::vector<uint8_t> &data, size_t len)
{
    assert(len <= sizeof(buf));
    // When data is shorter than len, the rest of buf keeps what an earlier packet left there.
    if (pid != USB_TOKEN_IN && !data.empty()) {
        memcpy(buf, data.data(), std::min(len, data.size()));
    }
    // The same pkt serves each call, so one left asynchronous must be completed or cancelled
    // before the next call.
    usb_packet_setup(&pkt, pid, usb_ep_get(dev, pid, ep), 0, 1, false, false);
    usb_packet_addbuf(&pkt, buf, len);
    usb_handle_packet(dev, &pkt);
    if (pid == USB_TOKEN_IN && pkt.status == USB_RET_SUCCESS) {
        // Only a successful IN packet replaces data; after a failure the caller's bytes are
        // unchanged.
        data.assign(buf, buf + pkt.actual_length);
    }
    return pkt.status;
}

int UsbTest::control(USBDevice *dev, int reqtype, int req, int value, int index, int length,
                     std::vector<uint8_t> *in, const std::vector<uint8_t> &out)
{
    // The 16-bit fields go low byte first: value 0x0302 becomes 02 03.
    std::vector<uint8_t> setup = {uint8_t(reqtype),    uint8_t(req),        uint8_t(value),
                                  uint8_t(value >> 8), uint8_t(index),      uint8_t(index >> 8),
                                  uint8_t(length),     uint8_t(length >> 8)};
    int st = packet(dev, USB_TOKEN_SETUP, 0, setup, 8);
    if (st != USB_RET_SUCCESS) {
        return st;
    }
    if (reqtype & USB_DIR_IN) {
        std::vector<uint8_t> all;
        // Data stage in packets of the default pipe's size.
        while (int(all.size()) < length) {
            std::vector<uint8_t> d;
            st = packet(dev, USB_TOKEN_IN, 0, d, 8);
            if (st != USB_RET_SUCCESS) {
                return st;
            }
            all.insert(all.end(), d.begin(), d.end());
            if (d.size() < 8) {
                break;
            }
        }
        if (in) {
            *in = all;
        }
        std::vector<uint8_t> none;
        // The status stage runs against the data direction, here a zero-length OUT. *in is already
        // filled, even if this stage fails.
        return packet(dev, USB_TOKEN_OUT, 0, none, 0);
    }
    // The size of out, not length, decides how many packets are sent, so callers keep the two
    // equal.
    for (size_t off = 0; off < out.size(); off += 8) {
        std::vector<uint8_t> d(out.begin() + long(off),
                               out.begin() + long(std::min(out.size(), off + 8)));
        st = packet(dev, USB_TOKEN_OUT, 0, d, d.size());
        if (st != USB_RET_SUCCESS) {
            return st;
        }
    }
    std::vector<uint8_t> none;
    return packet(dev, USB_TOKEN_IN, 0, none, 0);
}

std::vector<uint8_t> UsbTest::descriptor(USBDevice *dev, int type, int index, int length,
                                         int reqtype, int *status)
{
    std::vector<uint8_t> in;
    // Type 3 with index 2 gives the value 0x0302. The vector stays empty if SETUP or the data
    // stage fails.
    int st = control(dev, reqtype, USB_REQ_GET_DESCRIPTOR, type << 8 | index, 0, length, &in);
    if (status) {
        *status = st;
    }
    return in;
}

void UsbTest::enumerate(USBDevice *dev, int addr)
{
    usb_device_reset(dev);
    // A failed ASSERT leaves only this function, so the calling test goes on unless it checks for
    // the failure.
    ASSERT_EQ(control(dev, 0x00, USB_REQ_SET_ADDRESS, addr, 0, 0), USB_RET_SUCCESS);
    // packet() is handed the device itself, so later transfers reach it whatever its address is.
    ASSERT_EQ(dev->addr, addr);
    ASSERT_EQ(control(dev, 0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0), USB_RET_SUCCESS);
}
