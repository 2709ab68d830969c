// Combined bulk-in packets on a pipelined endpoint: queued packets of one
// transfer go to the device as one request and its answer is spread back.
#include "util/osdep.h"

#include "usb-fixture.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

// Drives the combining of queued bulk-in packets on IN endpoint 1 of a scripted test device.
// queue() parks packets in the endpoint's queue; a test then switches the script to USB_RET_ASYNC
// and calls usb_ep_combine_input_packets, which hands packets to the device. From there the test
// plays the device's part, filling in and completing the first packet or cancelling members.
// Script, endpoint, packets and buffers are shared through the fixture, and TearDown takes back
// whatever is still in flight.
class CombinedTest : public UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        usb_test_script = &script;
        dev = add(TYPE_USB_TEST_DEV);
        ASSERT_NE(dev, nullptr) << last_error;
        usb_device_reset(dev);
        ep = usb_ep_get(dev, USB_TOKEN_IN, 1);
        ep->pipeline = true;
        ep->max_packet_size = 512;
        for (USBPacket &p : pk) {
            usb_packet_init(&p);
        }
    }
    void TearDown() override
    {
        for (USBPacket &p : pk) {
            if (usb_packet_is_inflight(&p)) {
                // A member leaves its group before it is cancelled and cleaned up, so that the
                // group does not go on pointing at it.
                if (p.combined) {
                    usb_combined_packet_remove(p.combined, &p);
                }
                usb_cancel_packet(&p);
            }
            usb_packet_cleanup(&p);
        }
        // Runs last, because the packets refer to an endpoint inside a device that the base class
        // added.
        UsbTest::TearDown();
    }

    // Queues packet i of len bytes as the device's pipelined queue does.
    void queue(int i, size_t len, bool short_not_ok)
    {
        usb_packet_setup(&pk[i], USB_TOKEN_IN, ep, 0, uint64_t(i + 1), short_not_ok, false);
        usb_packet_addbuf(&pk[i], bufs[i].data(), len);
        // The answer must be in the script before the packet is handled. It leaves the packet
        // QUEUED with status ASYNC, waiting for the combine call.
        script.data_status = USB_RET_ADD_TO_QUEUE;
        usb_handle_packet(dev, &pk[i]);
        // A failed ASSERT returns from queue() alone; the calling test goes on.
        ASSERT_EQ(pk[i].status, USB_RET_ASYNC);
        ASSERT_EQ(pk[i].state, USB_PACKET_QUEUED);
    }

    UsbTestDevScript script;
    USBDevice *dev = nullptr;
    USBEndpoint *ep = nullptr;
    std::array<USBPacket, 3> pk{};
    std::array<std::array<uint8_t, 512>, 3> bufs{};
};

TEST_F(CombinedTest, ThreeFullPacketsFormOneRequestAndAShortAnswerHaltsTheRest)
{
    for (int i = 0; i < 3; i++) {
        queue(i, 512, true);
    }
    script.data_status = USB_RET_ASYNC;
    usb_ep_combine_input_packets(ep);
    ASSERT_NE(pk[0].combined, nullptr);
    EXPECT_EQ(pk[1].combined, pk[0].combined);
    EXPECT_EQ(pk[2].combined, pk[0].combined);
    // The first packet stands for the whole group: 3 * 512 = 1536 bytes.
    EXPECT_EQ(usb_packet_size(&pk[0]), 1536u);
    for (USBPacket &p : pk) {
        EXPECT_EQ(p.state, USB_PACKET_ASYNC);
    }

    // The device answers 700 bytes into the combined vector.
    std::vector<uint8_t> answer(700);
    for (size_t i = 0; i < answer.size(); i++) {
        answer[i] = uint8_t(i * 7);
    }
    usb_packet_copy(&pk[0], answer.data(), answer.size());
    pk[0].status = USB_RET_SUCCESS;
    // The 700 bytes are dealt out in queue order: 512 fill packet 0, the remaining 188 go to
    // packet 1 and nothing is left for packet 2. Packet 1 is short and was queued with
    // short_not_ok, so the endpoint halts and packet 2 is handed back unrun.
    usb_combined_input_packet_complete(dev, &pk[0]);

    ASSERT_EQ(completed.size(), 3u);
    EXPECT_EQ(completed[0], &pk[0]);
    EXPECT_EQ(pk[0].status, USB_RET_SUCCESS);
    EXPECT_EQ(pk[0].actual_length, 512);
    EXPECT_EQ(completed[1], &pk[1]);
    EXPECT_EQ(pk[1].status, USB_RET_SUCCESS);
    EXPECT_EQ(pk[1].actual_length, 188);
    EXPECT_EQ(completed[2], &pk[2]);
    EXPECT_EQ(pk[2].status, USB_RET_REMOVE_FROM_QUEUE);
    EXPECT_EQ(pk[2].state, USB_PACKET_CANCELED);
    EXPECT_TRUE(ep->halted);
    EXPECT_TRUE(std::equal(bufs[0].begin(), bufs[0].end(), answer.begin()));
    EXPECT_TRUE(std::equal(bufs[1].begin(), bufs[1].begin() + 188, answer.begin() + 512));
    for (USBPacket &p : pk) {
        EXPECT_EQ(p.combined, nullptr);
    }
    EXPECT_TRUE(itailq_empty(&ep->queue));
}

TEST_F(CombinedTest, APacketNotAMultipleOfTheMaximumGoesAloneAndNothingPassesIt)
{
    queue(0, 100, true);
    queue(1, 512, true);
    script.data_status = USB_RET_ASYNC;
    usb_ep_combine_input_packets(ep);
    EXPECT_EQ(pk[0].combined, nullptr);
    EXPECT_EQ(pk[0].state, USB_PACKET_ASYNC);
    // It may end short, so the next transfer waits.
    EXPECT_EQ(pk[1].state, USB_PACKET_QUEUED);

    pk[0].status = USB_RET_SUCCESS;
    // Counts 100 bytes as transferred without supplying data, which makes the packet complete and
    // not short.
    usb_packet_skip(&pk[0], 100);
    usb_combined_input_packet_complete(dev, &pk[0]);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(pk[0].actual_length, 100);
    // Combined again: the last packet of the queue is submitted.
    EXPECT_EQ(pk[1].state, USB_PACKET_ASYNC);
    EXPECT_EQ(pk[1].combined, nullptr);
}

TEST_F(CombinedTest, CancellingTheFirstMemberCallsTheDevice)
{
    queue(0, 512, true);
    // Packet 1 allows a short answer and packet 0 does not, yet the two still form one group.
    queue(1, 512, false);
    script.data_status = USB_RET_ASYNC;
    usb_ep_combine_input_packets(ep);
    ASSERT_NE(pk[0].combined, nullptr);
    USBCombinedPacket *c = pk[0].combined;
    // Cancelling the second member leaves the device's request running and the group in place; the
    // device hears of a cancel when the first member goes.
    usb_combined_packet_cancel(dev, &pk[1]);
    EXPECT_EQ(script.cancels, 0);
    EXPECT_EQ(pk[0].combined, c);
    usb_combined_packet_cancel(dev, &pk[0]);
    EXPECT_EQ(script.cancels, 1);
    EXPECT_EQ(pk[0].combined, nullptr);
}

} // namespace
