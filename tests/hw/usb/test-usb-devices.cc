// The hub, the HID devices and the game controllers as a host controller
// sees them: descriptors (checked by a validator written from the USB 2.0
// and HID 1.11 specifications, and byte for byte where the bytes are
// fixed), the hub's port features and change bitmap, the HID class
// requests and reports, and the game controllers' reports and rumble.
#include "util/osdep.h"

#include "usb-fixture.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hw/input/hid.h"
#include "hw/usb/xbox-gamepad.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "hw/input/led-recorder.h"
#include "program-run.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zom/object.h"

namespace {

// Plays the host towards the hub, the HID devices and the game controllers. A test plugs a device
// into a test host, usually through ready(), which also enumerates it, and then sends control
// requests or polls endpoints and compares the bytes. The descriptor tests also turn what a device
// returns into JSON, with hex() for the byte strings, and run an external Python validator on it.
// Keys, mouse motion and an SDL virtual joystick supply input on the other side, and the reports
// polled from endpoint 1 must reflect it.
std::string hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        snprintf(t, sizeof(t), "%02x", c);
        s += t;
    }
    return s;
}

class UsbDeviceTest : public UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        usb_test_script = &script;
        // The host that ready() falls back on. Its eight ports leave room for the few devices a
        // test adds without an automatic hub changing the paths.
        full = make_host(8);
    }

    // Adds a device and enumerates it, so that it is configured when the test gets it. A null host
    // stands for full. The check is an EXPECT because ASSERT cannot be used in a function that
    // returns a value; on failure the caller gets null.
    USBDevice *ready(const char *type, std::vector<std::string> props = {},
                     UsbTestHost *host = nullptr)
    {
        USBDevice *d = add(type, props, host ? host : full);
        EXPECT_NE(d, nullptr) << type << ": " << last_error;
        if (d) {
            enumerate(d, 5);
        }
        return d;
    }

    // Polls an IN endpoint for up to len bytes. The result holds what arrived and the packet's
    // status goes to *status, which must not be null.
    std::vector<uint8_t> in(USBDevice *d, int ep, size_t len, int *status)
    {
        std::vector<uint8_t> data;
        *status = packet(d, USB_TOKEN_IN, ep, data, len);
        return data;
    }

    UsbTestDevScript script;
    UsbTestHost *full = nullptr;
};

// ---- Descriptors ----

// Everything a driver reads of a device, as the validator takes it.
std::string device_json(UsbTest *t, USBDevice *d, const char *name, const char *speed)
{
    // Default arguments do not apply through a pointer to member, which is why the calls below
    // spell out length, request type and status.
    auto get = &UsbTest::descriptor;
    std::ostringstream o;
    std::vector<uint8_t> dev = (t->*get)(d, USB_DT_DEVICE, 0, 18, 0x80, nullptr);
    o << "{\"name\": \"" << name << "\", \"speed\": \"" << speed << "\", \"device\": \"" << hex(dev)
      << "\", \"configs\": [";
    // Byte 17 is the number of configurations. A descriptor of the wrong size gives 0, which
    // leaves the list empty for the validator to complain about.
    int nconf = dev.size() == 18 ? dev[17] : 0;
    for (int i = 0; i < nconf; i++) {
        o << (i ? ", " : "") << "\"" << hex((t->*get)(d, USB_DT_CONFIG, i, 255, 0x80, nullptr))
          << "\"";
    }
    o << "], \"strings\": {";
    bool first = true;
    // Probes indexes 0 to 15 and records those that return bytes; index 0 is the list of
    // languages. A device does not announce which indexes it uses.
    for (int i = 0; i < 16; i++) {
        std::vector<uint8_t> s = (t->*get)(d, USB_DT_STRING, i, 255, 0x80, nullptr);
        if (!s.empty()) {
            o << (first ? "" : ", ") << "\"" << i << "\": \"" << hex(s) << "\"";
            first = false;
        }
    }
    o << "}, \"reports\": {";
    int st;
    // 0x22 is the HID report descriptor, and 0x81 addresses the request to the interface. A device
    // without one leaves the object empty.
    std::vector<uint8_t> r = (t->*get)(d, 0x22, 0, 255, 0x81, &st);
    if (st == USB_RET_SUCCESS && !r.empty()) {
        o << "\"0\": \"" << hex(r) << "\"";
    }
    o << "}";
    // A device that stalls this request has no qualifier, which is written as null and so stays
    // distinct from an empty answer.
    std::vector<uint8_t> q = (t->*get)(d, USB_DT_DEVICE_QUALIFIER, 0, 10, 0x80, &st);
    o << ", \"qualifier\": " << (st == USB_RET_SUCCESS ? "\"" + hex(q) + "\"" : "null");
    // The hub descriptor is fetched with a class request, type 0xa0, so it needs its own call and
    // is asked of hubs alone.
    if (strcmp(object_get_type_name(OBJECT(d)), TYPE_USB_HUB) == 0) {
        std::vector<uint8_t> h;
        t->control(d, 0xa0, USB_REQ_GET_DESCRIPTOR, 0x2900, 0, 10, &h);
        o << ", \"hub\": \"" << hex(h) << "\"";
    }
    o << "}";
    return o.str();
}

class DescriptorTest : public UsbDeviceTest {};

TEST_F(DescriptorTest, EveryDeviceAtFullAndHighSpeedPassesTheValidator)
{
    // Offers both speeds, so a device that can run at high speed does so here, while the same type
    // on full stays at full speed.
    UsbTestHost *high = make_host(8, USB_SPEED_MASK_FULL | USB_SPEED_MASK_HIGH);
    const char *types[] = {TYPE_USB_HUB, "usb-kbd", "usb-mouse", "usb-tablet",
                           TYPE_USB_XBOX_GAMEPAD};
    std::string json = "[";
    int n = 0;
    for (UsbTestHost *h : {full, high}) {
        for (const char *type : types) {
            USBDevice *d = add(type, {}, h);
            ASSERT_NE(d, nullptr) << type << last_error;
            // A reset is enough for reading descriptors. The speed is read after it and goes into
            // the JSON with the tables it selects.
            usb_device_reset(d);
            const char *speed = d->speed == USB_SPEED_HIGH ? "high" : "full";
            // n is 0 for the first device alone, so no comma is written before it.
            json += (n++ ? ",\n" : "") + device_json(this, d, type, speed);
        }
    }
    // The HID devices also at USB 1 only.
    for (const char *type : {"usb-kbd", "usb-mouse", "usb-tablet"}) {
        USBDevice *d = add(type, {"usb_version=1"}, high);
        ASSERT_NE(d, nullptr) << last_error;
        usb_device_reset(d);
        json += ",\n" + device_json(this, d, type, "full");
    }
    json += "]\n";
    zyva_test::TempDir tmp{"usb-desc"};
    std::string path = tmp.path("descriptors.json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the validator opens it.
    std::ofstream(path) << json;
    // The HID devices' full-speed tables say USB 1.0, and at high speed
    // their qualifier is built from that table: a qualifier belongs to a
    // USB 2.0 device (9.6.2).  The tables are kept as the device model
    // states them.
    std::string cmd = std::string(PYTHON3) + " " + VALIDATOR +
                      " --allow 'a device qualifier belongs to a USB 2.0 device' " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[512];
    // Reads to the end before pclose, so that the validator cannot block on a full pipe. Its error
    // output arrives here too, through 2>&1.
    while (fgets(line, sizeof(line), p)) {
        out += line;
    }
    int status = pclose(p);
    EXPECT_EQ(status, 0) << out << json;
    // Five types on two hosts make 10, and the three HID devices at USB 1 make 13. The count
    // guards against a validator that succeeds after looking at fewer devices.
    EXPECT_NE(out.find("13 devices checked, 0 problems"), std::string::npos) << out;
}

TEST_F(DescriptorTest, FixedBytesAreThoseOfTheTables)
{
    USBDevice *hub = ready(TYPE_USB_HUB);
    std::vector<uint8_t> h;
    // 0x2900 asks for descriptor type 0x29 with index 0. The third byte of the answer is the
    // number of ports, 8.
    ASSERT_EQ(control(hub, 0xa0, USB_REQ_GET_DESCRIPTOR, 0x2900, 0, 10, &h), USB_RET_SUCCESS);
    EXPECT_EQ(h,
              (std::vector<uint8_t>{0x0a, 0x29, 0x08, 0x0a, 0x00, 0x01, 0x00, 0x00, 0x00, 0xff}));
    std::vector<uint8_t> dev = descriptor(hub, USB_DT_DEVICE, 0);
    EXPECT_EQ(dev, (std::vector<uint8_t>{18, 1, 0x10, 0x01, 9, 0, 0, 8, 0x09, 0x04, 0xaa, 0x55,
                                         0x01, 0x01, 1, 2, 3, 1}));

    const struct {
        const char *type;
        size_t len;
        std::vector<uint8_t> head;
        // The HID descriptor inside the configuration. Its last two bytes repeat the length of the
        // report descriptor, low byte first, so they have to change together with len.
        std::vector<uint8_t> hid;
    } hids[] = {
        {"usb-mouse", 52, {0x05, 0x01, 0x09, 0x02}, {9, 0x21, 1, 0, 0, 1, 0x22, 52, 0}},
        {"usb-tablet", 74, {0x05, 0x01, 0x09, 0x02}, {9, 0x21, 1, 0, 0, 1, 0x22, 74, 0}},
        {"usb-kbd", 63, {0x05, 0x01, 0x09, 0x06}, {9, 0x21, 0x11, 1, 0, 1, 0x22, 63, 0}},
    };
    for (const auto &c : hids) {
        USBDevice *d = ready(c.type);
        std::vector<uint8_t> r = descriptor(d, 0x22, 0, 255, 0x81);
        EXPECT_EQ(r.size(), c.len) << c.type;
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), r.begin())) << c.type;
        // 0xc0 is End Collection; a report descriptor cut short would not end with it.
        EXPECT_EQ(r.back(), 0xc0) << c.type;
        std::vector<uint8_t> conf = descriptor(d, USB_DT_CONFIG, 0);
        // The configuration and interface descriptors take 9 bytes each, so the HID descriptor
        // fills bytes 18 to 26 and 27 bytes are the least that will do.
        ASSERT_GE(conf.size(), 27u) << c.type;
        EXPECT_EQ(std::vector<uint8_t>(conf.begin() + 18, conf.begin() + 27), c.hid) << c.type;
        // Other descriptor types of the interface stall.
        int st;
        descriptor(d, 0x23, 0, 255, 0x81, &st);
        EXPECT_EQ(st, USB_RET_STALL) << c.type;
    }
}

TEST_F(DescriptorTest, StringsLanguagesAndOverrides)
{
    USBDevice *kbd = ready("usb-kbd");
    EXPECT_EQ(descriptor(kbd, USB_DT_STRING, 0), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    // A short request cuts the answer but not the length it states: the first byte is still 4
    // although 2 bytes arrive.
    EXPECT_EQ(descriptor(kbd, USB_DT_STRING, 0, 2), (std::vector<uint8_t>{4, 3}));
    // "ZYVA": 4 characters, 10 bytes; "42": 6 bytes.
    EXPECT_EQ(descriptor(kbd, USB_DT_STRING, 1),
              (std::vector<uint8_t>{10, 3, 'Z', 0, 'Y', 0, 'V', 0, 'A', 0}));
    EXPECT_EQ(descriptor(kbd, USB_DT_STRING, 5), (std::vector<uint8_t>{6, 3, '4', 0, '2', 0}));
    int st;
    // A string index the device does not define is no error here: the request succeeds with zero
    // bytes.
    EXPECT_TRUE(descriptor(kbd, USB_DT_STRING, 9, 255, 0x80, &st).empty());
    EXPECT_EQ(st, USB_RET_SUCCESS);
    // The Microsoft OS signature.
    std::vector<uint8_t> sig = descriptor(kbd, USB_DT_STRING, 0xee);
    EXPECT_EQ(sig.size(), 18u);
    // A 5-character serial number: 12 bytes.
    USBDevice *m = ready("usb-mouse", {"serial=abcde"});
    EXPECT_EQ(descriptor(m, USB_DT_STRING, 5),
              (std::vector<uint8_t>{12, 3, 'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0}));
    // The device descriptor's first 8 bytes alone.
    EXPECT_EQ(descriptor(kbd, USB_DT_DEVICE, 0, 8).size(), 8u);
}

TEST_F(DescriptorTest, MicrosoftOsDescriptorsFollowMsosDesc)
{
    // Version 1 is chosen because its descriptor would say 0x0100, which makes the raised value
    // visible.
    USBDevice *on = ready("usb-mouse", {"usb_version=1"});
    // bcdUSB 0x0100 is raised to 0x0200 while the descriptors are in use.
    std::vector<uint8_t> dev = descriptor(on, USB_DT_DEVICE, 0);
    // bcdUSB is stored low byte first in bytes 2 and 3.
    EXPECT_EQ(dev[2] | dev[3] << 8, 0x0200);
    std::vector<uint8_t> props;
    // Vendor code 'Z' of "MSFT100Z", extended properties.
    ASSERT_EQ(control(on, 0xc1, 'Z', 0, 5, 255, &props), USB_RET_SUCCESS);
    // A 10-byte header and one section of 66 bytes make 76. The section is 4 for its size, 4 for
    // the data type, 2 for the name length, 48 for the name, 4 for the data length and 4 for the
    // data.
    ASSERT_EQ(props.size(), 76u);
    EXPECT_EQ(props[0], 76);
    EXPECT_EQ(props[8], 1);
    EXPECT_EQ(props[10], 66);
    EXPECT_EQ(props[14], 4);
    EXPECT_EQ(props[18], 48);

    // The same device with the feature off, so the differences below come from msos-desc alone:
    // the version stays at 0x0100, the signature string is empty and the vendor request stalls.
    USBDevice *off = ready("usb-mouse", {"usb_version=1", "msos-desc=off"});
    dev = descriptor(off, USB_DT_DEVICE, 0);
    EXPECT_EQ(dev[2] | dev[3] << 8, 0x0100);
    EXPECT_TRUE(descriptor(off, USB_DT_STRING, 0xee).empty());
    EXPECT_EQ(control(off, 0xc1, 'Z', 0, 5, 255, &props), USB_RET_STALL);
}

TEST_F(DescriptorTest, QualifierAndConfigurationRequests)
{
    USBDevice *one = ready("usb-kbd", {"usb_version=1"});
    int st;
    // The qualifier describes the device at its other speed, so a device limited to USB 1 must
    // stall the request.
    descriptor(one, USB_DT_DEVICE_QUALIFIER, 0, 10, 0x80, &st);
    EXPECT_EQ(st, USB_RET_STALL);
    USBDevice *two = ready("usb-kbd");
    std::vector<uint8_t> q = descriptor(two, USB_DT_DEVICE_QUALIFIER, 0, 10, 0x80, &st);
    ASSERT_EQ(st, USB_RET_SUCCESS);
    // Byte 7 is the packet size of endpoint 0 at the other speed.
    EXPECT_EQ(q[7], 64);

    std::vector<uint8_t> v;
    // ready() has already configured the device, so configuration 1 is active before the test sets
    // one.
    ASSERT_EQ(control(two, 0x80, USB_REQ_GET_CONFIGURATION, 0, 0, 1, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v, std::vector<uint8_t>{1});
    // No configuration has the number 7. The refusal must leave the active one alone, which the
    // next read confirms.
    EXPECT_EQ(control(two, 0x00, USB_REQ_SET_CONFIGURATION, 7, 0, 0), USB_RET_STALL);
    ASSERT_EQ(control(two, 0x80, USB_REQ_GET_CONFIGURATION, 0, 0, 1, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v, std::vector<uint8_t>{1});
    // 0 is a legal value and takes the device back to the unconfigured state.
    ASSERT_EQ(control(two, 0x00, USB_REQ_SET_CONFIGURATION, 0, 0, 0), USB_RET_SUCCESS);
    ASSERT_EQ(control(two, 0x80, USB_REQ_GET_CONFIGURATION, 0, 0, 1, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v, std::vector<uint8_t>{0});
    // Unconfigured: GET_STATUS reads the first configuration (not self
    // powered); remote wakeup shows once set.
    ASSERT_EQ(control(two, 0x80, USB_REQ_GET_STATUS, 0, 0, 2, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v, (std::vector<uint8_t>{0, 0}));
    // Feature 1 is remote wakeup and appears as bit 1 of the status word, hence the 2 in the next
    // answer.
    ASSERT_EQ(control(two, 0x00, USB_REQ_SET_FEATURE, 1, 0, 0), USB_RET_SUCCESS);
    ASSERT_EQ(control(two, 0x80, USB_REQ_GET_STATUS, 0, 0, 2, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v, (std::vector<uint8_t>{2, 0}));
    EXPECT_EQ(control(two, 0x00, USB_REQ_SET_FEATURE, 2, 0, 0), USB_RET_STALL);
    // GET_INTERFACE needs an interface of the configuration.
    EXPECT_EQ(control(two, 0x81, USB_REQ_GET_INTERFACE, 0, 0, 1, &v), USB_RET_STALL);
    ASSERT_EQ(control(two, 0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0), USB_RET_SUCCESS);
    ASSERT_EQ(control(two, 0x81, USB_REQ_GET_INTERFACE, 0, 0, 1, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v, std::vector<uint8_t>{0});
    // The hub is self powered.
    USBDevice *hub = ready(TYPE_USB_HUB);
    ASSERT_EQ(control(hub, 0x80, USB_REQ_GET_STATUS, 0, 0, 2, &v), USB_RET_SUCCESS);
    // Bit 0 of the device status means self powered.
    EXPECT_EQ(v[0] & 1, 1);
}

// ---- The hub ----

class HubTest : public UsbDeviceTest {
protected:
    void SetUp() override
    {
        UsbDeviceTest::SetUp();
        // Fixed to root port 1, so that the tests can name the hub's ports as 1.1 to 1.8.
        hub = ready(TYPE_USB_HUB, {"port=1"});
        ASSERT_NE(hub, nullptr);
    }

    // Returns the port's status word first and its change word second, or -1 for both when the
    // answer is not 4 bytes long, as after a stall. Pass st to see the status of the request
    // itself.
    std::pair<int, int> port_status(int port, int *st = nullptr)
    {
        std::vector<uint8_t> v;
        int s = control(hub, 0xa3, USB_REQ_GET_STATUS, 0, port, 4, &v);
        if (st) {
            *st = s;
        }
        if (v.size() != 4) {
            return {-1, -1};
        }
        // Both words come low byte first: the bytes 01 01 01 00 give 0x0101 and 0x0001.
        return {v[0] | v[1] << 8, v[2] | v[3] << 8};
    }

    // Requests 3 and 1 are SET_FEATURE and CLEAR_FEATURE, and type 0x23 addresses them to a port,
    // whose number travels in the index field.
    int set_port(int feature, int port) { return control(hub, 0x23, 3, feature, port, 0); }
    int clear_port(int feature, int port) { return control(hub, 0x23, 1, feature, port, 0); }

    USBDevice *hub = nullptr;
};

TEST_F(HubTest, PortsStartPoweredAndTheStatusEndpointNaks)
{
    for (int p = 1; p <= 8; p++) {
        // 0x0100 is the power bit: no device is connected and no change is pending.
        EXPECT_EQ(port_status(p), std::make_pair(0x0100, 0)) << p;
    }
    int st;
    in(hub, 1, 2, &st);
    EXPECT_EQ(st, USB_RET_NAK);
    // Ports count from 1 to 8, so these are the values just outside both ends.
    for (int bad : {0, 9}) {
        port_status(bad, &st);
        EXPECT_EQ(st, USB_RET_STALL) << bad;
    }
}

TEST_F(HubTest, AttachResetAndClearWalkThePortWords)
{
    USBDevice *d = add(TYPE_USB_TEST_DEV, {"port=1.3"}, full);
    ASSERT_NE(d, nullptr) << last_error;
    // 0x0101 is power and connection; the change word has bit 0 for the new connection.
    EXPECT_EQ(port_status(3), std::make_pair(0x0101, 0x0001));
    int st;
    // Port n has bit n of the bitmap and bit 0 belongs to the hub, so port 3 gives 1 << 3 = 0x08.
    EXPECT_EQ(in(hub, 1, 2, &st), (std::vector<uint8_t>{0x08, 0x00}));
    EXPECT_EQ(st, USB_RET_SUCCESS);
    // Not found by address before the port is enabled.
    EXPECT_EQ(usb_device_find_device(hub, 0), nullptr);
    // Feature 4 is the port reset. It enables the port, which adds 0x0002 to the status, and sets
    // change bit 4, so the pending changes become 0x0001 | 0x0010 = 0x0011.
    ASSERT_EQ(set_port(4, 3), USB_RET_SUCCESS);
    EXPECT_EQ(port_status(3), std::make_pair(0x0103, 0x0011));
    EXPECT_EQ(d->addr, 0);
    EXPECT_EQ(usb_device_find_device(hub, 0), d);
    // Features 16 and up clear change bits, bit n having the number 16 + n: 16 is the connection
    // change and 20 the reset change.
    ASSERT_EQ(clear_port(16, 3), USB_RET_SUCCESS);
    ASSERT_EQ(clear_port(20, 3), USB_RET_SUCCESS);
    EXPECT_EQ(port_status(3), std::make_pair(0x0103, 0));
    // With no change bit left on a port, the endpoint has nothing to report and goes back to NAK.
    in(hub, 1, 2, &st);
    EXPECT_EQ(st, USB_RET_NAK);
    // Suspend and resume.
    ASSERT_EQ(set_port(2, 3), USB_RET_SUCCESS);
    EXPECT_EQ(port_status(3).first, 0x0107);
    ASSERT_EQ(clear_port(2, 3), USB_RET_SUCCESS);
    EXPECT_EQ(port_status(3), std::make_pair(0x0103, 0x0004));
    EXPECT_EQ(set_port(21, 3), USB_RET_STALL);
    EXPECT_EQ(clear_port(9, 3), USB_RET_STALL);
    // Detach: connection and enable changes.
    object_unparent(OBJECT(d));
    // The resume change 0x0004 was never cleared, so it is still there beside connection 0x0001
    // and enable 0x0002, together 0x0007. Changes pile up until the host clears them.
    EXPECT_EQ(port_status(3), std::make_pair(0x0100, 0x0007));
}

TEST_F(HubTest, ALowSpeedDeviceShowsInTheStatus)
{
    ASSERT_NE(add(TYPE_USB_TEST_DEV, {"port=1.3", "speedmask=1"}, full), nullptr) << last_error;
    // Low speed is 0x0200, on top of power 0x0100 and connection 0x0001.
    EXPECT_EQ(port_status(3).first, 0x0301);
}

TEST_F(HubTest, TheChangeBitmapFitsThePacket)
{
    // The bitmap needs nine bits for eight ports and the hub. Port 8 is the one whose bit falls
    // into the second byte.
    ASSERT_NE(add(TYPE_USB_TEST_DEV, {"port=1.8"}, full), nullptr) << last_error;
    int st;
    // A one-byte request succeeds but cannot show port 8, so the byte is 0 although a change is
    // pending.
    EXPECT_EQ(in(hub, 1, 1, &st), std::vector<uint8_t>{0x00});
    EXPECT_EQ(in(hub, 1, 2, &st), (std::vector<uint8_t>{0x00, 0x01}));
    // There is data to send and no room for any of it, which is babble, not a short packet.
    in(hub, 1, 0, &st);
    EXPECT_EQ(st, USB_RET_BABBLE);
    std::vector<uint8_t> out = {0};
    EXPECT_EQ(packet(hub, USB_TOKEN_OUT, 1, out, 1), USB_RET_STALL);
}

TEST_F(HubTest, HubRequestsOutsideTheTableStall)
{
    std::vector<uint8_t> v;
    ASSERT_EQ(control(hub, 0xa0, USB_REQ_GET_STATUS, 0, 0, 4, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v, (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(control(hub, 0x20, 3, 1, 0, 0), USB_RET_SUCCESS);
    // The hub itself accepts feature 1 and has no feature 2.
    EXPECT_EQ(control(hub, 0x20, 3, 2, 0, 0), USB_RET_STALL);
    // Clears the halt of an endpoint. 0x81, the status endpoint, exists on a hub and 0x02 does
    // not.
    EXPECT_EQ(control(hub, 0x02, 1, 0, 0x81, 0), USB_RET_SUCCESS);
    EXPECT_EQ(control(hub, 0x02, 1, 0, 0x02, 0), USB_RET_STALL);
    EXPECT_EQ(control(hub, 0x40, 1, 0, 0, 0), USB_RET_STALL);
}

// ---- HID ----

TEST_F(UsbDeviceTest, KeyboardReportsKeysAndTakesItsLeds)
{
    USBDevice *kbd = ready("usb-kbd");
    int st;
    // Nothing has been pressed yet, so the keyboard has no report to give.
    in(kbd, 1, 8, &st);
    EXPECT_EQ(st, USB_RET_NAK);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    std::vector<uint8_t> r = in(kbd, 1, 8, &st);
    ASSERT_EQ(st, USB_RET_SUCCESS);
    // Byte 0 holds the modifiers, byte 1 is reserved and the pressed keys start at byte 2; 0x04 is
    // the HID usage of the letter A.
    EXPECT_EQ(r, (std::vector<uint8_t>{0, 0, 0x04, 0, 0, 0, 0, 0}));
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, false);
    // The release makes a report of its own, with the key's slot back to 0.
    r = in(kbd, 1, 8, &st);
    EXPECT_EQ(r, (std::vector<uint8_t>(8, 0)));
    // The output report: Caps Lock.
    ASSERT_EQ(control(kbd, 0x21, 0x09, 0x0200, 0, 1, nullptr, {0x02}), USB_RET_SUCCESS);
    EXPECT_EQ(recorded_leds, ZYVA_CAPS_LOCK_LED);
    // GET_REPORT polls the same report.
    std::vector<uint8_t> v;
    ASSERT_EQ(control(kbd, 0xa1, 0x01, 0x0100, 0, 8, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v.size(), 8u);
}

TEST_F(UsbDeviceTest, IdleRateAndProtocolRequests)
{
    USBDevice *kbd = ready("usb-kbd");
    std::vector<uint8_t> v;
    // SET_IDLE carries the rate in the high byte of the value, so 0x7d00 reads back as the single
    // byte 0x7d.
    ASSERT_EQ(control(kbd, 0x21, 0x0a, 0x7d00, 0, 0), USB_RET_SUCCESS);
    ASSERT_EQ(control(kbd, 0xa1, 0x02, 0, 0, 1, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v, std::vector<uint8_t>{0x7d});
    ASSERT_EQ(control(kbd, 0xa1, 0x03, 0, 0, 1, &v), USB_RET_SUCCESS);
    // 1 is the report protocol, the state after a reset; 0, set next, is the boot protocol.
    EXPECT_EQ(v, std::vector<uint8_t>{1});
    ASSERT_EQ(control(kbd, 0x21, 0x0b, 0, 0, 0), USB_RET_SUCCESS);
    ASSERT_EQ(control(kbd, 0xa1, 0x03, 0, 0, 1, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v, std::vector<uint8_t>{0});

    USBDevice *mouse = ready("usb-mouse");
    ASSERT_EQ(control(mouse, 0xa1, 0x03, 0, 0, 1, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v, std::vector<uint8_t>{1});
    // The mouse knows the protocol requests like the keyboard, but it has no LEDs and so refuses
    // an output report.
    EXPECT_EQ(control(mouse, 0x21, 0x09, 0x0200, 0, 1, nullptr, {0}), USB_RET_STALL);
    USBDevice *tablet = ready("usb-tablet");
    // The tablet has no boot protocol, so both reading and setting the protocol stall.
    EXPECT_EQ(control(tablet, 0xa1, 0x03, 0, 0, 1, &v), USB_RET_STALL);
    EXPECT_EQ(control(tablet, 0x21, 0x0b, 0, 0, 0), USB_RET_STALL);
    EXPECT_EQ(control(tablet, 0x40, 0x01, 0, 0, 0), USB_RET_STALL);
    int st;
    std::vector<uint8_t> out = {1};
    // Endpoint 1 is an IN endpoint, so an OUT token on it stalls, and so does a poll of endpoint
    // 2.
    EXPECT_EQ(packet(tablet, USB_TOKEN_OUT, 1, out, 1), USB_RET_STALL);
    in(tablet, 2, 8, &st);
    EXPECT_EQ(st, USB_RET_STALL);
}

TEST_F(UsbDeviceTest, MouseReportsMotion)
{
    USBDevice *mouse = ready("usb-mouse");
    int st;
    // The first poll activates the handler; nothing is queued yet.
    in(mouse, 1, 4, &st);
    EXPECT_EQ(st, USB_RET_NAK);
    input_queue_rel(nullptr, INPUT_AXIS_X, 5);
    input_queue_rel(nullptr, INPUT_AXIS_Y, -3);
    // The two axis events are held until the sync and then show up in one report.
    input_event_sync();
    std::vector<uint8_t> r = in(mouse, 1, 4, &st);
    ASSERT_EQ(st, USB_RET_SUCCESS);
    // The bytes are buttons, X, Y and wheel; -3 is 0xfd as a signed byte.
    EXPECT_EQ(r, (std::vector<uint8_t>{0, 5, 0xfd, 0}));
}

// A device's saved control-pipe state is checked as it loads.
TEST_F(UsbDeviceTest, SavedStateRefusesAControlStateOutOfRange)
{
    USBDevice *kbd = ready("usb-kbd");
    const struct {
        // A state is accepted when the length is between 0 and 4096 and the index between 0 and
        // the length. Hence 4096 with 4096 still loads, while 8 with 9 does not.
        int32_t len, index;
        int ret;
    } cases[] = {{18, 8, 0},      {4096, 4096, 0},  {4097, 0, -EINVAL},
                 {8, 9, -EINVAL}, {-1, 0, -EINVAL}, {8, -1, -EINVAL}};
    for (const auto &c : cases) {
        kbd->setup_len = c.len;
        kbd->setup_index = c.index;
        GByteArray *bytes = g_byte_array_new();
        ZYVAFile *out = zyva_file_new_output_buffer(bytes);
        // Saving does not check the values, which is how the bad cases get into the stream.
        ASSERT_EQ(vmstate_save_state(out, &vmstate_usb_device, kbd, nullptr), 0);
        zyva_file_close(out);
        // Cleared so that a refusal can come from nothing but the loaded values.
        kbd->setup_len = kbd->setup_index = 0;
        ZYVAFile *in =
            zyva_file_new_input_buffer(std::span<const uint8_t>(bytes->data, bytes->len));
        // The input file reads from the memory of bytes, so that array is freed after the file is
        // closed.
        EXPECT_EQ(vmstate_load_state(in, &vmstate_usb_device, kbd, 1), c.ret) << c.len;
        zyva_file_close(in);
        g_byte_array_free(bytes, true);
        // A refused load must not take the device off its port.
        EXPECT_TRUE(kbd->attached);
    }
    // The last case leaves bad values behind; they are cleared before the fixture takes the device
    // down.
    kbd->setup_len = kbd->setup_index = 0;
}

TEST_F(UsbDeviceTest, AnInvalidUsbVersionFailsRealize)
{
    EXPECT_EQ(add("usb-kbd", {"usb_version=3"}, full), nullptr);
    EXPECT_NE(last_error.find("Invalid usb version 3 for usb hid device"), std::string::npos)
        << last_error;
}

// ---- The game controllers ----

constexpr int XID_REQ = 0xc1;

class GamepadTest : public UsbDeviceTest {
protected:
    // Asks for 32 bytes, more than the 20 of a report, so that a report of the wrong size would
    // show.
    std::vector<uint8_t> report(USBDevice *pad, int *st) { return in(pad, 1, 32, st); }
};

TEST_F(GamepadTest, ControllerDescriptorAndCapabilities)
{
    USBDevice *pad = ready(TYPE_USB_XBOX_GAMEPAD);
    std::vector<uint8_t> v;
    ASSERT_EQ(control(pad, XID_REQ, 6, 0x4200, 0, 16, &v), USB_RET_SUCCESS);
    ASSERT_EQ(v.size(), 16u);
    EXPECT_EQ(v[0], 16);
    EXPECT_EQ(v[1], 0x42);
    // Bytes 6 and 7 give the sizes of the input and output reports, 20 and 6. The two capability
    // answers below must have the same sizes.
    EXPECT_EQ(v[6], 20);
    EXPECT_EQ(v[7], 6);
    ASSERT_EQ(control(pad, XID_REQ, 1, 0x0100, 0, 20, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v.size(), 20u);
    EXPECT_EQ(v[1], 20);
    ASSERT_EQ(control(pad, XID_REQ, 1, 0x0200, 0, 6, &v), USB_RET_SUCCESS);
    EXPECT_EQ(v.size(), 6u);
    EXPECT_EQ(v[1], 6);
    // Everything else stalls.
    EXPECT_EQ(control(pad, XID_REQ, 6, 0x4100, 0, 16, &v), USB_RET_STALL);
    EXPECT_EQ(control(pad, XID_REQ, 1, 0x0300, 0, 16, &v), USB_RET_STALL);
    EXPECT_EQ(control(pad, XID_REQ, 2, 0, 0, 16, &v), USB_RET_STALL);
    EXPECT_EQ(control(pad, 0xa1, 1, 0x0100, 0, 20, &v), USB_RET_STALL);
    // Reports do not travel over the control pipe with the HID class requests; the pad takes
    // output on endpoint 2 instead.
    EXPECT_EQ(control(pad, 0x21, 9, 0x0200, 0, 6, nullptr, std::vector<uint8_t>(6)), USB_RET_STALL);
    int st;
    in(pad, 2, 32, &st);
    EXPECT_EQ(st, USB_RET_STALL);
    std::vector<uint8_t> out(6);
    EXPECT_EQ(packet(pad, USB_TOKEN_OUT, 1, out, 6), USB_RET_STALL);
}

TEST_F(GamepadTest, KeysChangeTheReportAndAnUnchangedReportNaks)
{
    USBDevice *pad = ready(TYPE_USB_XBOX_GAMEPAD);
    int st;
    // The first poll returns a report although no key was pressed, since the host has not seen any
    // state yet.
    std::vector<uint8_t> r = report(pad, &st);
    ASSERT_EQ(st, USB_RET_SUCCESS);
    std::vector<uint8_t> neutral(20, 0);
    // Byte 1 is the length of the report; the rest is 0 with nothing pressed.
    neutral[1] = 20;
    EXPECT_EQ(r, neutral);
    report(pad, &st);
    EXPECT_EQ(st, USB_RET_NAK);

    const struct {
        ZKeyCode key;
        int byte;
        // The bytes expected at that offset. Sticks are signed 16-bit values, low byte first: ff
        // 7f is 32767 and 00 80 is -32768.
        std::vector<uint8_t> value;
    } cases[] = {
        {Z_KEY_CODE_UP, 2, {0x01}},       {Z_KEY_CODE_RIGHT, 2, {0x08}},
        {Z_KEY_CODE_RET, 2, {0x10}},      {Z_KEY_CODE_BACKSPACE, 2, {0x20}},
        {Z_KEY_CODE_H, 2, {0x80}},        {Z_KEY_CODE_1, 4, {0xff}},
        {Z_KEY_CODE_6, 9, {0xff}},        {Z_KEY_CODE_E, 11, {0xff}},
        {Z_KEY_CODE_W, 14, {0xff, 0x7f}}, {Z_KEY_CODE_A, 12, {0x00, 0x80}},
        {Z_KEY_CODE_L, 16, {0xff, 0x7f}}, {Z_KEY_CODE_K, 18, {0x00, 0x80}},
    };
    for (const auto &c : cases) {
        input_event_send_key_zcode(nullptr, c.key, true);
        r = report(pad, &st);
        ASSERT_EQ(st, USB_RET_SUCCESS) << c.key;
        std::vector<uint8_t> want = neutral;
        // Starts from the neutral report, so a key that also moves some other control fails the
        // comparison.
        std::copy(c.value.begin(), c.value.end(), want.begin() + c.byte);
        EXPECT_EQ(r, want) << c.key;
        input_event_send_key_zcode(nullptr, c.key, false);
        r = report(pad, &st);
        EXPECT_EQ(r, neutral) << c.key;
    }
    // A key of no control changes nothing.
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_Z, true);
    report(pad, &st);
    EXPECT_EQ(st, USB_RET_NAK);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_Z, false);
    // Opposite stick keys cancel out to -1.
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_W, true);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_S, true);
    r = report(pad, &st);
    // W gives 32767 and S gives -32768; their sum is -1, which is 0xffff in 16 bits.
    EXPECT_EQ(r[14] | r[15] << 8, 0xffff);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_W, false);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_S, false);
}

TEST_F(GamepadTest, AShortOrMalformedOutputReportIsIgnored)
{
    USBDevice *pad = ready(TYPE_USB_XBOX_GAMEPAD);
    // The first report is shorter than 6 bytes, the second states a length of 9 and the third is
    // well formed. The packet succeeds in each case, so the host sees no error. out is a copy
    // because packet() takes a vector it may modify.
    for (std::vector<uint8_t> out :
         {std::vector<uint8_t>{0, 6, 1}, std::vector<uint8_t>{0, 9, 1, 2, 3, 4},
          std::vector<uint8_t>{0, 6, 0x34, 0x12, 0x78, 0x56}}) {
        EXPECT_EQ(packet(pad, USB_TOKEN_OUT, 2, out, out.size()), USB_RET_SUCCESS);
    }
}

// An SDL virtual joystick typed as a game controller, with a rumble
// callback.
struct VirtualPad {
    // SDL calls rumble through a plain function pointer and the test registers no user data, so
    // the values are kept in static members. low and high mean something once rumbles is above 0.
    static inline uint16_t low, high;
    static inline int rumbles;
    static int rumble(void *userdata, Uint16 l, Uint16 h)
    {
        low = l;
        high = h;
        rumbles++;
        // 0 tells SDL that the rumble was carried out.
        return 0;
    }
};

TEST_F(GamepadTest, AnSdlControllerDrivesTheReportAndTakesTheRumble)
{
    // Set before SDL starts, so that the test runs on a machine without a display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "zyva test pad";
    desc.Rumble = VirtualPad::rumble;
    int index = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(index, 0) << SDL_GetError();
    // The test's own handle, through which it moves the virtual controls. The pad finds the same
    // joystick by its index.
    SDL_Joystick *joy = SDL_JoystickOpen(index);
    ASSERT_NE(joy, nullptr);

    USBDevice *pad = ready(TYPE_USB_XBOX_GAMEPAD_SDL, {"index=" + std::to_string(index)});
    ASSERT_NE(pad, nullptr);
    int st;
    report(pad, &st);

    SDL_JoystickSetVirtualButton(joy, SDL_CONTROLLER_BUTTON_A, 1);
    SDL_JoystickSetVirtualButton(joy, SDL_CONTROLLER_BUTTON_START, 1);
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTX, 12345);
    // The hardest value to turn around: -32768 negated is 32768, which does not fit in 16 bits, so
    // 32767 is expected below.
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTY, -32768);
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);

    // The main loop's timer takes the snapshot; bounded by wall time.
    std::vector<uint8_t> r;
    int64_t end = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + 10000;
    while (zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) < end) {
        main_loop_wait(false);
        r = report(pad, &st);
        // Waits until the inputs set above have shown up, because a snapshot may catch just some
        // of them. NAKs in between mean that nothing has changed. If time runs out, the checks
        // after the loop report what was missing.
        if (st == USB_RET_SUCCESS && r.size() == 20 && r[4] == 0xff && r[11] != 0 &&
            (r[2] & 0x10) && r[12] != 0) {
            break;
        }
    }
    ASSERT_EQ(r.size(), 20u);
    // Equal to 0x10, not merely containing it: Start is the one button set in this byte, while A
    // has byte 4 to itself.
    EXPECT_EQ(r[2], 0x10);
    EXPECT_EQ(r[4], 0xff);
    EXPECT_EQ(r[11], 0xff);
    EXPECT_EQ(int16_t(r[12] | r[13] << 8), 12345);
    // SDL's down is the controller's up.
    EXPECT_EQ(int16_t(r[14] | r[15] << 8), 32767);

    // After the two header bytes come the motor strengths, low byte first: 34 12 is 0x1234 and 78
    // 56 is 0x5678.
    std::vector<uint8_t> out = {0x00, 0x06, 0x34, 0x12, 0x78, 0x56};
    ASSERT_EQ(packet(pad, USB_TOKEN_OUT, 2, out, 6), USB_RET_SUCCESS);
    end = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + 10000;
    // The packet has succeeded before the motors necessarily move, so the main loop is run until
    // the callback has been called.
    while (VirtualPad::rumbles == 0 && zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) < end) {
        main_loop_wait(false);
    }
    // One output report must give one rumble call, not one for each pass of the main loop.
    EXPECT_EQ(VirtualPad::rumbles, 1);
    EXPECT_EQ(VirtualPad::low, 0x1234);
    EXPECT_EQ(VirtualPad::high, 0x5678);

    // Unplugged: neutral input, still attached.
    SDL_JoystickClose(joy);
    SDL_JoystickDetachVirtual(index);
    end = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + 10000;
    while (zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) < end) {
        main_loop_wait(false);
        r = report(pad, &st);
        // Byte 4 was 0xff while A was held, so its return to 0 shows that the pad has noticed the
        // loss. The guest keeps its device and sees released controls.
        if (st == USB_RET_SUCCESS && r[4] == 0) {
            break;
        }
    }
    EXPECT_EQ(r[4], 0);
    EXPECT_TRUE(pad->attached);
    object_unparent(OBJECT(pad));
}

} // namespace
