// The USB core: the default control pipe, speed picking, endpoint sizes,
// queueing and asynchronous completion; buses and ports: port claiming
// with the automatic hub, named ports, speed checks, hub chains, device
// paths, -usbdevice and "info usb".
#include "util/osdep.h"

#include "usb-fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "capture-monitor.h"
#include "hw/zdev-core.h"
#include "zom/object.h"

namespace {

// What standard error receives while it lives.
class StderrCapture {
public:
    // Googletest allows one stderr capture at a time, so the lifetimes of two of these objects
    // must not overlap.
    StderrCapture() { testing::internal::CaptureStderr(); }
    ~StderrCapture()
    {
        // Ends the capture if text() has not done so. Fetching twice would fail, since the first
        // fetch closes the capture.
        if (!taken_) {
            testing::internal::GetCapturedStderr();
        }
    }
    // The first call ends the capture and keeps the text; later calls return the same string.
    // Anything printed after the first call is therefore missing, so run the code under test
    // before calling this.
    std::string text()
    {
        if (!taken_) {
            text_ = testing::internal::GetCapturedStderr();
            taken_ = true;
        }
        return text_;
    }

private:
    bool taken_ = false;
    std::string text_;
};

// Adds one scripted device, resets it and leaves it ready for packets. Tests steer its answers
// through script and read back what it saw from the same object.
class UsbCoreTest : public UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        // Set before the device is added, so that the device never runs without this test's
        // script.
        usb_test_script = &script;
        dev = add(TYPE_USB_TEST_DEV);
        ASSERT_NE(dev, nullptr) << last_error;
        usb_device_reset(dev);
    }

    UsbTestDevScript script;
    USBDevice *dev = nullptr;
};

// Builds the eight bytes of a setup packet, with the 16-bit fields low byte first. A length of
// 4097 (0x1001), for example, ends the packet with 0x01, 0x10.
std::vector<uint8_t> setup_bytes(int reqtype, int req, int value, int index, int length)
{
    return {uint8_t(reqtype), uint8_t(req),        uint8_t(value),  uint8_t(value >> 8),
            uint8_t(index),   uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
}

// One token of a control transfer and what the pipe does with it.
struct Step {
    int pid;
    // Length handed to packet(). For a SETUP token it may differ from the number of setup bytes,
    // as in the 7-byte case.
    size_t len;
    int status;
    // The expected actual_length, which is below len when the transfer runs out of data.
    int actual;
    // The state the control pipe must be in after this token.
    int setup_state;
};

struct PipeCase {
    const char *name;
    // Empty in the case that sends no SETUP token.
    std::vector<uint8_t> setup;
    // The device's answer to an IN request.
    size_t answer;
    // Run in order on one device, each step starting from the state the previous one left.
    std::vector<Step> steps;
};

TEST_F(UsbCoreTest, ControlPipeRunsTheThreeStagesAsTheTableSays)
{
    const PipeCase cases[] = {
        {"descriptor of 18 bytes, 8-byte packets",
         setup_bytes(0x80, 6, 0x0100, 0, 18),
         18,
         {{USB_TOKEN_SETUP, 8, USB_RET_SUCCESS, 8, SETUP_STATE_DATA},
          {USB_TOKEN_IN, 8, USB_RET_SUCCESS, 8, SETUP_STATE_DATA},
          {USB_TOKEN_IN, 8, USB_RET_SUCCESS, 8, SETUP_STATE_DATA},
          {USB_TOKEN_IN, 8, USB_RET_SUCCESS, 2, SETUP_STATE_ACK},
          {USB_TOKEN_OUT, 0, USB_RET_SUCCESS, 0, SETUP_STATE_IDLE}}},
        {"the device answers only 9 bytes",
         setup_bytes(0x80, 6, 0x0100, 0, 18),
         9,
         {{USB_TOKEN_SETUP, 8, USB_RET_SUCCESS, 8, SETUP_STATE_DATA},
          {USB_TOKEN_IN, 8, USB_RET_SUCCESS, 8, SETUP_STATE_DATA},
          {USB_TOKEN_IN, 8, USB_RET_SUCCESS, 1, SETUP_STATE_ACK},
          {USB_TOKEN_OUT, 0, USB_RET_SUCCESS, 0, SETUP_STATE_IDLE}}},
        {"SET_ADDRESS runs at the status stage",
         setup_bytes(0x00, 5, 7, 0, 0),
         0,
         {{USB_TOKEN_SETUP, 8, USB_RET_SUCCESS, 8, SETUP_STATE_ACK},
          {USB_TOKEN_IN, 0, USB_RET_SUCCESS, 0, SETUP_STATE_IDLE}}},
        {"host-to-device data of 10 bytes",
         setup_bytes(0x21, 9, 0, 0, 10),
         0,
         {{USB_TOKEN_SETUP, 8, USB_RET_SUCCESS, 8, SETUP_STATE_DATA},
          {USB_TOKEN_OUT, 8, USB_RET_SUCCESS, 8, SETUP_STATE_DATA},
          {USB_TOKEN_OUT, 8, USB_RET_SUCCESS, 2, SETUP_STATE_ACK},
          {USB_TOKEN_IN, 0, USB_RET_SUCCESS, 0, SETUP_STATE_IDLE}}},
        {"an IN token with no transfer stalls",
         {},
         0,
         {{USB_TOKEN_IN, 8, USB_RET_STALL, 0, SETUP_STATE_IDLE}}},
        {"an IN token in the data stage of an OUT request stalls",
         setup_bytes(0x21, 9, 0, 0, 4),
         0,
         {{USB_TOKEN_SETUP, 8, USB_RET_SUCCESS, 8, SETUP_STATE_DATA},
          {USB_TOKEN_IN, 8, USB_RET_STALL, 0, SETUP_STATE_IDLE}}},
        {"a setup packet of 7 bytes stalls",
         setup_bytes(0x80, 6, 0x0100, 0, 18),
         18,
         {{USB_TOKEN_SETUP, 7, USB_RET_STALL, 0, SETUP_STATE_IDLE}}},
        {"wLength 4096 is taken",
         setup_bytes(0x80, 6, 0x0100, 0, 4096),
         18,
         {{USB_TOKEN_SETUP, 8, USB_RET_SUCCESS, 8, SETUP_STATE_DATA}}},
        {"wLength 4097 stalls",
         setup_bytes(0x80, 6, 0x0100, 0, 4097),
         18,
         {{USB_TOKEN_SETUP, 8, USB_RET_STALL, 0, SETUP_STATE_IDLE}}},
    };
    for (const PipeCase &c : cases) {
        // The cases share one device and some stop in the middle of a transfer, such as the one
        // with wLength 4096, so the pipe is put back to idle by hand.
        dev->setup_state = SETUP_STATE_IDLE;
        script.ctl_answer.resize(c.answer);
        for (size_t i = 0; i < c.answer; i++) {
            // Byte i holds i + 1, so a skipped, repeated or reordered chunk shows up in the
            // comparison below.
            script.ctl_answer[i] = uint8_t(i + 1);
        }
        // Runs on across the IN steps of a case. For the 18-byte descriptor the three packets must
        // carry 1 to 8, 9 to 16, and 17 and 18.
        size_t in_pos = 0;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            // An OUT step sends 0x5a filler; for an IN step the vector is replaced by what the
            // device returned.
            std::vector<uint8_t> data =
                s.pid == USB_TOKEN_SETUP ? c.setup : std::vector<uint8_t>(s.len, 0x5a);
            int st = packet(dev, s.pid, 0, data, s.len);
            EXPECT_EQ(st, s.status) << c.name << " step " << i;
            EXPECT_EQ(pkt.actual_length, s.actual) << c.name << " step " << i;
            EXPECT_EQ(dev->setup_state, s.setup_state) << c.name << " step " << i;
            if (s.pid == USB_TOKEN_IN && st == USB_RET_SUCCESS) {
                // Relies on packet() leaving just the received bytes in data: two for the last
                // packet of 18, none for a status stage.
                for (uint8_t b : data) {
                    EXPECT_EQ(b, uint8_t(++in_pos)) << c.name << " step " << i;
                }
            }
        }
    }
}

TEST_F(UsbCoreTest, SetAddressCountsFromTheStatusStage)
{
    std::vector<uint8_t> setup = setup_bytes(0x00, 5, 9, 0, 0);
    ASSERT_EQ(packet(dev, USB_TOKEN_SETUP, 0, setup, 8), USB_RET_SUCCESS);
    // The setup stage has already succeeded here, but the address must not move yet: the host
    // still has to reach the device at the old one to finish the transfer.
    EXPECT_EQ(dev->addr, 0);
    std::vector<uint8_t> none;
    // The empty IN packet is the status stage of a request without data, and it is what makes the
    // new address take effect.
    ASSERT_EQ(packet(dev, USB_TOKEN_IN, 0, none, 0), USB_RET_SUCCESS);
    EXPECT_EQ(dev->addr, 9);
}

TEST_F(UsbCoreTest, OutDataReachesTheDeviceWhole)
{
    std::vector<uint8_t> out(20);
    for (size_t i = 0; i < out.size(); i++) {
        out[i] = uint8_t(0x40 + i);
    }
    // 20 bytes are more than one 8-byte packet would hold, and the script must still see them as
    // one block.
    ASSERT_EQ(control(dev, 0x21, 9, 0x0200, 0, 20, nullptr, out), USB_RET_SUCCESS);
    EXPECT_EQ(script.last_out, out);
    ASSERT_EQ(script.requests.size(), 1u);
    // The script logs request type and request joined in one number, 0x21 and 9 giving 0x2109,
    // followed by value, index and length.
    EXPECT_EQ(script.requests[0], (std::vector<int>{0x2109, 0x0200, 0, 20}));
}

TEST_F(UsbCoreTest, CtrlBufferTooSmallIsReported)
{
    StderrCapture cap;
    // 4097 is one more than the largest length the control buffer takes, which is 4096.
    std::vector<uint8_t> setup = setup_bytes(0x80, 6, 0x0100, 0, 4097);
    // Must come before cap.text(), which ends the capture.
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, setup, 8), USB_RET_STALL);
    EXPECT_NE(cap.text().find("usb_generic_handle_packet: ctrl buffer too small (4097 > 4096)"),
              std::string::npos)
        << cap.text();
}

TEST_F(UsbCoreTest, OneControlPacketCarriesSetupAndData)
{
    script.ctl_answer = {1, 2, 3, 4, 5};
    usb_packet_setup(&pkt, USB_TOKEN_IN, &dev->ep_ctl, 0, 1, false, false);
    usb_packet_addbuf(&pkt, buf, 5);
    std::vector<uint8_t> s = setup_bytes(0x80, 6, 0x0100, 0, 5);
    for (int i = 0; i < 8; i++) {
        // Packs setup byte i into bits 8 * i and up, so the request type lands in the lowest byte.
        // For this request the result is 0x0005000001000680. The bytes are ORed in, so parameter
        // has to be zero after usb_packet_setup.
        pkt.parameter |= uint64_t(s[i]) << (8 * i);
    }
    // This one call runs setup and data together; no separate SETUP token is sent.
    usb_handle_packet(dev, &pkt);
    EXPECT_EQ(pkt.status, USB_RET_SUCCESS);
    EXPECT_EQ(pkt.actual_length, 5);
    EXPECT_EQ(memcmp(buf, script.ctl_answer.data(), 5), 0);
    // The state stays at PARAM after a synchronous completion and does not return to IDLE.
    EXPECT_EQ(dev->setup_state, SETUP_STATE_PARAM);
}

TEST_F(UsbCoreTest, SpeedIsTheFastestCommonOneOrStaysWithoutOne)
{
    EXPECT_EQ(dev->speed, USB_SPEED_FULL);
    USBPort *port = dev->port;
    usb_device_detach(dev);
    // A port that runs only at high speed has nothing in common with it.
    port->speedmask = USB_SPEED_MASK_HIGH;
    // A value the device did not have before, so that the check after usb_attach can tell an
    // untouched speed from one that was picked again.
    dev->speed = USB_SPEED_LOW;
    // The test goes through the port-level calls directly, so it marks the device attached itself.
    dev->attached = true;
    usb_attach(port);
    EXPECT_EQ(dev->speed, USB_SPEED_LOW);
    usb_detach(port);
    // Low and full are both on offer now. The stored low speed must give way to full, the faster
    // of the two.
    port->speedmask = USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL;
    usb_attach(port);
    EXPECT_EQ(dev->speed, USB_SPEED_FULL);
}

TEST_F(UsbCoreTest, SpeedMismatchNamesBothSidesAndLeavesTheDeviceDetached)
{
    UsbTestHost *high = make_host(1, USB_SPEED_MASK_HIGH);
    EXPECT_EQ(add(TYPE_USB_TEST_DEV, {}, high), nullptr);
    EXPECT_NE(last_error.find("speed mismatch trying to attach usb device \"test device\" (full "
                              "speed) to bus"),
              std::string::npos)
        << last_error;
    EXPECT_NE(last_error.find("port \"1\" (high speed)"), std::string::npos) << last_error;
    // The refused device has given its port back, so the single port of this bus is free again.
    EXPECT_EQ(high->bus.nfree, 1);
    EXPECT_EQ(add(TYPE_USB_TEST_DEV, {"speedmask=1"}, high), nullptr);
    EXPECT_NE(last_error.find("( speed)"), std::string::npos) << last_error;
}

TEST_F(UsbCoreTest, MaxPacketSizeCountsTransactionsPerMicroframe)
{
    const struct {
        uint16_t raw;
        int size;
    } cases[] = {
        // Bits 11-12 count additional transactions: 1 gives two, 2 three
        // (USB 2.0 9.6.6), 3 is reserved and counts as one.
        {0x0c00, 2048}, {0x1400, 3072}, {0x0840, 128}, {0x1840, 64}, {0x0008, 8}, {0x0bff, 2046},
    };
    for (const auto &c : cases) {
        // The low eleven bits are the size of one transaction and bits 11-12 the multiplier.
        // 0x1400 is 1024 bytes with a 2, so 3 * 1024 = 3072; 0x0bff is 1023 bytes with a 1, so 2 *
        // 1023 = 2046; 0x1840 has the reserved 3 and stays at 64.
        usb_ep_set_max_packet_size(dev, USB_TOKEN_IN, 3, c.raw);
        EXPECT_EQ(usb_ep_get(dev, USB_TOKEN_IN, 3)->max_packet_size, c.size) << c.raw;
    }
    // The argument is an exponent: 4 gives 1 << 4 = 16 streams.
    usb_ep_set_max_streams(dev, USB_TOKEN_OUT, 2, 4);
    EXPECT_EQ(usb_ep_get(dev, USB_TOKEN_OUT, 2)->max_streams, 16);
    // 0x20 lies above the five bits that hold the exponent. What remains is 0, and that means no
    // streams, not 1 << 0.
    usb_ep_set_max_streams(dev, USB_TOKEN_OUT, 2, 0x20);
    EXPECT_EQ(usb_ep_get(dev, USB_TOKEN_OUT, 2)->max_streams, 0);
}

TEST_F(UsbCoreTest, EndpointZeroAnswersEveryPid)
{
    // The control endpoint is shared by the three token types, so the pid must not matter for
    // number 0.
    for (int pid : {USB_TOKEN_SETUP, USB_TOKEN_IN, USB_TOKEN_OUT}) {
        EXPECT_EQ(usb_ep_get(dev, pid, 0), &dev->ep_ctl);
    }
    // Endpoint n sits at index n - 1, because endpoint 0 has its own member. 15 is the highest
    // number and takes the last entry, 14.
    EXPECT_EQ(usb_ep_get(dev, USB_TOKEN_IN, 15), &dev->ep_in[14]);
    // A missing device yields a null endpoint, so callers need not test for it first.
    EXPECT_EQ(usb_ep_get(nullptr, USB_TOKEN_IN, 1), nullptr);
    EXPECT_EQ(dev->ep_in[0].ifnum, 255);
    EXPECT_EQ(dev->ep_ctl.max_packet_size, 64);
}

TEST_F(UsbCoreTest, AMissingDeviceGivesNodev)
{
    usb_packet_setup(&pkt, USB_TOKEN_IN, &dev->ep_ctl, 0, 1, false, false);
    // The packet still names an endpoint of a live device; the null device argument alone decides
    // the result.
    usb_handle_packet(nullptr, &pkt);
    EXPECT_EQ(pkt.status, USB_RET_NODEV);
}

// Two packets on one endpoint: the second waits behind the first.
class UsbQueueTest : public UsbCoreTest {
protected:
    void SetUp() override
    {
        UsbCoreTest::SetUp();
        usb_packet_init(&second);
        // With this answer the first packet stays with the device, which keeps the endpoint busy
        // while the second one arrives.
        script.data_status = USB_RET_ASYNC;
        ep = usb_ep_get(dev, USB_TOKEN_IN, 1);
        usb_packet_setup(&pkt, USB_TOKEN_IN, ep, 0, 1, false, false);
        usb_packet_addbuf(&pkt, buf, 16);
        usb_handle_packet(dev, &pkt);
        usb_packet_setup(&second, USB_TOKEN_IN, ep, 0, 2, false, false);
        usb_packet_addbuf(&second, buf2, 16);
        // Accepted but held back in the endpoint's queue; the device does not get it while pkt is
        // outstanding.
        usb_handle_packet(dev, &second);
    }
    void TearDown() override
    {
        // Cleanup is meant for a packet that is no longer in flight, and a test that stops early
        // can leave this one queued.
        if (!usb_packet_is_inflight(&second)) {
            usb_packet_cleanup(&second);
        }
        UsbCoreTest::TearDown();
    }

    USBPacket second{};
    uint8_t buf2[16];
    USBEndpoint *ep = nullptr;
};

TEST_F(UsbQueueTest, TheSecondPacketIsQueuedAndRunsWhenTheFirstCompletes)
{
    EXPECT_EQ(pkt.state, USB_PACKET_ASYNC);
    EXPECT_EQ(second.state, USB_PACKET_QUEUED);
    EXPECT_EQ(second.status, USB_RET_ASYNC);
    // The arguments are pid, endpoint number and packet id; 2 is the id given to second in SetUp.
    EXPECT_EQ(usb_ep_find_packet_by_id(dev, USB_TOKEN_IN, 1, 2), &second);

    // Changed before the completion, because completing pkt runs second through the device at once
    // and it must finish there, not go asynchronous too.
    script.data_status = USB_RET_SUCCESS;
    pkt.status = USB_RET_SUCCESS;
    // The test plays the device here. A full 16 bytes keeps the packet from counting as short.
    pkt.actual_length = 16;
    usb_packet_complete(dev, &pkt);
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0], &pkt);
    EXPECT_EQ(completed[1], &second);
    EXPECT_EQ(second.state, USB_PACKET_COMPLETE);
    EXPECT_EQ(second.actual_length, 16);
    EXPECT_TRUE(itailq_empty(&ep->queue));
    EXPECT_FALSE(ep->halted);
}

TEST_F(UsbQueueTest, AnErrorHaltsTheEndpointAndHandsBackTheQueue)
{
    pkt.status = USB_RET_STALL;
    // The failed packet is reported first, then the waiting one comes back as REMOVE_FROM_QUEUE
    // without having reached the device, so the host controller can queue it again later.
    usb_packet_complete(dev, &pkt);
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[1], &second);
    EXPECT_EQ(second.status, USB_RET_REMOVE_FROM_QUEUE);
    EXPECT_EQ(second.state, USB_PACKET_CANCELED);
    EXPECT_TRUE(ep->halted);
    // The next packet clears the halt.
    script.data_status = USB_RET_SUCCESS;
    std::vector<uint8_t> d;
    // packet() works on the fixture's pkt, which is free for reuse now that its completion has
    // been delivered.
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 1, d, 4), USB_RET_SUCCESS);
    EXPECT_FALSE(ep->halted);
}

TEST_F(UsbQueueTest, AShortPacketWithShortNotOkHalts)
{
    // Set after the packet was submitted, which is early enough because the flag is looked at on
    // completion. 3 of 16 bytes then count as an error for the queue although the status is
    // SUCCESS.
    pkt.short_not_ok = true;
    pkt.status = USB_RET_SUCCESS;
    pkt.actual_length = 3;
    usb_packet_complete(dev, &pkt);
    EXPECT_TRUE(ep->halted);
    EXPECT_EQ(second.status, USB_RET_REMOVE_FROM_QUEUE);
}

TEST_F(UsbQueueTest, CancellingTellsTheDeviceOnlyOfAPacketItHolds)
{
    // second waits in the core's queue and the device has never seen it, so there is nothing to
    // tell the device.
    usb_cancel_packet(&second);
    EXPECT_EQ(script.cancels, 0);
    // This one the device holds, so its cancel handler must run, once.
    usb_cancel_packet(&pkt);
    EXPECT_EQ(script.cancels, 1);
    EXPECT_EQ(pkt.state, USB_PACKET_CANCELED);
    EXPECT_TRUE(itailq_empty(&ep->queue));
}

// ---- Buses and ports ----

class UsbBusTest : public UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        // No device is added here, since the tests look at which port a device ends up on.
        usb_test_script = &script;
    }
    UsbTestDevScript script;
};

TEST_F(UsbBusTest, TheLastFreePortGetsAHubAndDevicesLandBehindIt)
{
    UsbTestHost *h = make_host(2);
    USBDevice *a = add(TYPE_USB_TEST_DEV, {}, h);
    // One port is left at this point. Giving it to b would fill the bus, so a hub goes into port 2
    // and b lands on the hub's first port, 2.1.
    USBDevice *b = add(TYPE_USB_TEST_DEV, {}, h);
    USBDevice *c = add(TYPE_USB_TEST_DEV, {}, h);
    ASSERT_TRUE(a && b && c) << last_error;
    EXPECT_STREQ(a->port->path, "1");
    EXPECT_STREQ(b->port->path, "2.1");
    EXPECT_STREQ(c->port->path, "2.2");
    // The array counts from 0 and the paths from 1, so ports[1] is port "2".
    USBDevice *hub = h->ports[1].port.dev;
    ASSERT_NE(hub, nullptr);
    EXPECT_STREQ(object_get_type_name(OBJECT(hub)), TYPE_USB_HUB);
    // The number of hubs between the port and the root: one for 2.1.
    EXPECT_EQ(b->port->hubcount, 1);
}

TEST_F(UsbBusTest, AHubOnTheLastPortTakesItItself)
{
    UsbTestHost *h = make_host(1);
    USBDevice *hub = add(TYPE_USB_HUB, {}, h);
    ASSERT_NE(hub, nullptr) << last_error;
    EXPECT_STREQ(hub->port->path, "1");
    // The hub uses up the single root port and brings eight of its own: 1 - 1 + 8 = 8. An extra
    // hub put in automatically would change this number.
    EXPECT_EQ(h->bus.nfree, 8);
}

TEST_F(UsbBusTest, NamedPortsAreClaimedOrReported)
{
    UsbTestHost *h = make_host(2);
    ASSERT_NE(add(TYPE_USB_HUB, {"port=1"}, h), nullptr) << last_error;
    // Dots separate the levels: port 3 of the hub that sits in root port 1.
    USBDevice *d = add(TYPE_USB_TEST_DEV, {"port=1.3"}, h);
    ASSERT_NE(d, nullptr) << last_error;
    EXPECT_STREQ(d->port->path, "1.3");
    // An occupied port and one that does not exist, port 9 below, are reported alike, because the
    // lookup goes through the free ports.
    EXPECT_EQ(add(TYPE_USB_TEST_DEV, {"port=1.3"}, h), nullptr);
    EXPECT_NE(last_error.find("usb port 1.3 (bus "), std::string::npos) << last_error;
    EXPECT_EQ(add(TYPE_USB_TEST_DEV, {"port=9"}, h), nullptr);
    EXPECT_NE(last_error.find("usb port 9 (bus "), std::string::npos);
    EXPECT_NE(last_error.find(") not found (in use?)"), std::string::npos);
}

TEST_F(UsbBusTest, FiveHubsChainAndTheSixthIsRefused)
{
    UsbTestHost *h = make_host(1);
    std::string port = "1";
    for (int i = 0; i < 5; i++) {
        // Hub i goes on a path with i dots, from "1" to "1.1.1.1.1", so its own port has i hubs
        // above it.
        USBDevice *hub = add(TYPE_USB_HUB, {"port=" + port}, h);
        ASSERT_NE(hub, nullptr) << i << last_error;
        EXPECT_EQ(hub->port->hubcount, i);
        port += ".1";
    }
    // port is "1.1.1.1.1.1" here, behind five hubs, and a sixth hub is refused there.
    EXPECT_EQ(add(TYPE_USB_HUB, {"port=" + port}, h), nullptr);
    EXPECT_NE(last_error.find("usb hub chain too deep"), std::string::npos) << last_error;
    // A device still fits on that port.
    USBDevice *d = add(TYPE_USB_TEST_DEV, {"port=" + port}, h);
    ASSERT_NE(d, nullptr) << last_error;
    EXPECT_EQ(d->port->hubcount, 5);
}

TEST_F(UsbBusTest, NoFreePortIsReported)
{
    UsbTestHost *h = make_host(1);
    // Naming the port keeps the automatic hub away. Without the name a hub would take the last
    // port and offer free ones, and the next add would succeed.
    ASSERT_NE(add(TYPE_USB_TEST_DEV, {"port=1"}, h), nullptr);
    EXPECT_EQ(add(TYPE_USB_TEST_DEV, {}, h), nullptr);
    EXPECT_NE(last_error.find("tried to attach usb device test device to a bus with no free "
                              "ports"),
              std::string::npos)
        << last_error;
}

TEST_F(UsbBusTest, FirmwarePathsNameHubsAndThePortInHex)
{
    UsbTestHost *h = make_host(10);
    // Port 10 is the first whose hexadecimal form differs from the decimal one: the path must end
    // in a, not 10.
    USBDevice *d = add(TYPE_USB_TEST_DEV, {"port=10"}, h);
    ASSERT_NE(d, nullptr) << last_error;
    BusClass *bc = BUS_GET_CLASS(&h->bus.parent_obj);
    // The returned string belongs to the caller and is released with g_free.
    char *fw = bc->get_fw_dev_path(DEVICE(d));
    EXPECT_NE(std::string(fw).find("@a"), std::string::npos) << fw;
    g_free(fw);
    ASSERT_NE(add(TYPE_USB_HUB, {"port=2"}, h), nullptr);
    USBDevice *kbd = add("usb-kbd", {"port=2.5"}, h);
    ASSERT_NE(kbd, nullptr) << last_error;
    fw = bc->get_fw_dev_path(DEVICE(kbd));
    // The hub's own place comes first, then the device with its port number on that hub, not the
    // full "2.5".
    EXPECT_STREQ(fw, "hub@2/usb-kbd@5");
    g_free(fw);
}

TEST_F(UsbBusTest, InfoUsbListsHubsAndDevicesBehindThem)
{
    {
        // Has to run before make_host, as the message depends on there being no bus at all.
        CaptureMonitor none;
        hmp_info_usb(none.get(), nullptr);
        EXPECT_EQ(none.lines(), "USB support not enabled\n");
    }
    UsbTestHost *h = make_host(2);
    ASSERT_NE(add(TYPE_USB_HUB, {"port=2"}, h), nullptr);
    ASSERT_NE(add("usb-mouse", {"port=2.1"}, h), nullptr);
    CaptureMonitor mon;
    hmp_info_usb(mon.get(), nullptr);
    // Read from the bus and not written as 0, so the test does not depend on how buses are
    // numbered.
    int bus = h->bus.busnr;
    // Both devices show address 0 because nothing has enumerated them yet.
    std::string expect = "  Device " + std::to_string(bus) +
                         ".0, Port 2, Speed 12 Mb/s, Product ZYVA USB Hub\n"
                         "  Device " +
                         std::to_string(bus) +
                         ".0, Port 2.1, Speed 12 Mb/s, Product ZYVA USB Mouse\n";
    EXPECT_EQ(mon.lines(), expect);
    CaptureMonitor host;
    hmp_info_usbhost(host.get(), nullptr);
    EXPECT_EQ(host.lines(), "USB host devices not supported\n");
}

TEST_F(UsbBusTest, UsbdeviceMakesTheLegacyNames)
{
    {
        // The enclosing block ends this capture before the second one below starts. It also has to
        // come before make_host, since the message is about the missing bus.
        StderrCapture cap;
        EXPECT_EQ(usbdevice_create("mouse"), nullptr);
        EXPECT_NE(cap.text().find("Error: no usb bus to attach usbdevice mouse, please try "
                                  "-machine usb=on and check that the machine model supports USB"),
                  std::string::npos)
            << cap.text();
    }
    // Four ports take the three devices made below without filling the bus.
    make_host(4);
    const struct {
        const char *arg;
        const char *type;
    } made[] = {{"mouse", "usb-mouse"}, {"tablet", "usb-tablet"}, {"keyboard", "usb-kbd"}};
    for (const auto &m : made) {
        USBDevice *d = usbdevice_create(m.arg);
        ASSERT_NE(d, nullptr) << m.arg;
        EXPECT_STREQ(object_get_type_name(OBJECT(d)), m.type);
    }
    StderrCapture cap;
    EXPECT_EQ(usbdevice_create("mouse:x"), nullptr);
    // An unknown name gives null without a message that repeats it. Both calls come before the
    // first cap.text(), so their output is in the captured text.
    EXPECT_EQ(usbdevice_create("nosuch"), nullptr);
    EXPECT_NE(cap.text().find("usbdevice mouse accepts no params"), std::string::npos);
    EXPECT_EQ(cap.text().find("nosuch"), std::string::npos);
}

} // namespace
