// The USB device tests' machine: "usb-test-host", a system-bus device that
// owns a USB bus with root ports and records what the core hands back to
// it, and "usb-test-dev", a device whose answers a test sets.
//
// UsbTest drives devices the way a host controller does: packets straight
// into usb_handle_packet, control transfers as SETUP, data and status
// stages on endpoint 0.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/sysbus.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"

#define TYPE_USB_TEST_HOST "usb-test-host"
#define TYPE_USB_TEST_DEV "usb-test-dev"
#define TYPE_USB_TEST_HOST_BUS "usb-test-host-bus"

struct UsbTestHost;

struct UsbTestPort {
    USBPort port;
    UsbTestHost *host;
    int attaches;
    int detaches;
    int wakeups;
};

struct UsbTestHost {
    Device parent_obj;
    // Numbers the hosts of the process, for distinct device paths.
    int serial;
    USBBus bus;
    uint32_t nports;
    uint32_t speedmask;
    UsbTestPort ports[16];
    // Packets handed back by the complete operation, oldest first; those
    // with USB_RET_REMOVE_FROM_QUEUE are cancelled as a controller does.
    std::vector<USBPacket *> *completed;
};

// What "usb-test-dev" answers.  ctl_status: the control status it sets
// (success, stall, async); ctl_answer: the bytes it reports for an IN
// request (at most the request's length); data_status: the status of
// packets on endpoints 1-15 (USB_RET_ASYNC holds them).
struct UsbTestDevScript {
    int ctl_status = USB_RET_SUCCESS;
    std::vector<uint8_t> ctl_answer;
    int data_status = USB_RET_SUCCESS;
    // The requests seen: (request, value, index, length).
    std::vector<std::vector<int>> requests;
    std::vector<uint8_t> last_out;
    int cancels = 0;
};

struct UsbTestDev {
    USBDevice dev;
    uint32_t speedmask;
    UsbTestDevScript *script;
};

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    // A host with nports root ports of that speed mask.
    UsbTestHost *make_host(int nports = 4,
                           int speedmask = USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
    // A realized device of the type on host's bus (the first host when
    // null), with "key=value" properties; null with the message in
    // last_error when realize fails.
    USBDevice *add(const char *type, std::vector<std::string> props = {},
                   UsbTestHost *host = nullptr);

    // One packet of len bytes (OUT and SETUP: data's bytes) to the
    // endpoint; the status, the bytes moved in actual, IN data in data.
    int packet(USBDevice *dev, int pid, int ep, std::vector<uint8_t> &data, size_t len);

    // A whole control transfer; IN data comes back in in.  The status of
    // the stage that failed, or USB_RET_SUCCESS.
    int control(USBDevice *dev, int reqtype, int req, int value, int index, int length,
                std::vector<uint8_t> *in = nullptr, const std::vector<uint8_t> &out = {});
    // GET_DESCRIPTOR (device to host, standard or interface).
    std::vector<uint8_t> descriptor(USBDevice *dev, int type, int index, int length = 255,
                                    int reqtype = 0x80, int *status = nullptr);
    // Port reset, SET_ADDRESS and SET_CONFIGURATION 1.
    void enumerate(USBDevice *dev, int addr);

    std::vector<UsbTestHost *> hosts;
    std::vector<USBPacket *> completed;
    std::string last_error;
    USBPacket pkt{};
    uint8_t buf[4096];
};

extern UsbTestDevScript *usb_test_script;
