// The Bluetooth HID keyboard driven by a test host over its control and
// interrupt channels, with host keystrokes through the input layer.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "l2cap-peer.h"
#include "ui/input.h"

namespace {

// Local channel ids of the keyboard and the test host's ones.
constexpr uint16_t KB_CONTROL = 0x40, KB_INTERRUPT = 0x41;
constexpr uint16_t HOST_CONTROL = 0x51, HOST_INTERRUPT = 0x52;

Bytes conn_req(unsigned psm, unsigned scid)
{
    return cat({le16(psm), le16(scid)});
}

class BtHidTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int next_net = 500;
        net = bt_scatternet_find(next_net++);
        kb = bt_keyboard_create(net);
        ASSERT_NE(kb, nullptr);
        // A hard reset takes the keyboard's destroy operation away; the one
        // it was made with frees it.
        destroy = kb->handle_destroy;
        peer.connect(net, kb);
    }

    void TearDown() override
    {
        peer.disconnect();
        if (kb) {
            destroy(kb);
            kb = nullptr;
        }
    }

    // Opens the control and interrupt channels and drops the answers.
    void open_both()
    {
        peer.send(l2cap_cmd(0x02, 1, conn_req(0x11, HOST_CONTROL)));
        peer.send(l2cap_cmd(0x02, 3, conn_req(0x13, HOST_INTERRUPT)));
        peer.take();
    }

    // One control-channel transaction and the packets answering it.
    std::vector<Bytes> control(const Bytes &t)
    {
        peer.send(l2cap_frame(KB_CONTROL, t));
        std::vector<Bytes> out;
        for (Bytes &f : peer.take()) {
            EXPECT_EQ(f[2] | f[3] << 8, HOST_CONTROL);
            out.emplace_back(f.begin() + 4, f.end());
        }
        return out;
    }

    void interrupt(const Bytes &t) { peer.send(l2cap_frame(KB_INTERRUPT, t)); }

    BtScatternet *net;
    BtDevice *kb = nullptr;
    void (*destroy)(BtDevice *) = nullptr;
    TestPeer peer;
};

TEST_F(BtHidTest, TheKeyboardIsNamedAndClassed)
{
    EXPECT_STREQ(kb->lmp_name, "BT Keyboard");
    EXPECT_EQ(Bytes(kb->dev_class, kb->dev_class + 3), (Bytes{0x40, 0x25, 0x08}));
    EXPECT_EQ(kb->net, net);
}

TEST_F(BtHidTest, BothChannelsOpenStopScanningAndASecondControlChannelIsRefused)
{
    peer.send(l2cap_cmd(0x02, 1, conn_req(0x11, HOST_CONTROL)));
    EXPECT_EQ(kb->inquiry_scan, 1);
    peer.send(l2cap_cmd(0x02, 3, conn_req(0x13, HOST_INTERRUPT)));
    EXPECT_EQ(kb->inquiry_scan, 0);
    EXPECT_EQ(kb->page_scan, 0);
    peer.take();

    // Connection Response result 4 for a second control channel.
    peer.send(l2cap_cmd(0x02, 5, conn_req(0x11, 0x60)));
    EXPECT_EQ(peer.take_one(1), cat({{0x03, 5, 8, 0}, le16(0x42), le16(0x60), le16(4), le16(0)}));

    peer.send(l2cap_cmd(0x06, 6, cat({le16(KB_INTERRUPT), le16(HOST_INTERRUPT)})));
    EXPECT_EQ(kb->inquiry_scan, 1);
    EXPECT_EQ(kb->page_scan, 1);
}

TEST_F(BtHidTest, AKeyPressArrivesAsAnInputReport)
{
    // Without an interrupt channel the report stays in the keyboard.
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_B, true);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_B, false);
    EXPECT_TRUE(peer.take().empty());

    open_both();
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    EXPECT_EQ(peer.take_one(HOST_INTERRUPT), (Bytes{0xa1, 0, 0, 0x04, 0, 0, 0, 0, 0}));
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_SHIFT, true);
    EXPECT_EQ(peer.take_one(HOST_INTERRUPT), (Bytes{0xa1, 0x02, 0, 0x04, 0, 0, 0, 0, 0}));

    // GET_REPORT of the input report with a buffer size of 4.
    EXPECT_EQ(control({0x49, 0x04, 0x00}), (std::vector<Bytes>{{0xa1, 0x02, 0, 0x04, 0}}));
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_SHIFT, false);
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, false);
    EXPECT_EQ(peer.take().size(), 2u);
}

TEST_F(BtHidTest, AKeystrokeEndsASuspension)
{
    open_both();
    EXPECT_TRUE(control({0x13}).empty());                     // suspend
    EXPECT_EQ(control({0x13}), (std::vector<Bytes>{{0x04}})); // already suspended
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_C, true);
    EXPECT_EQ(peer.take_one(HOST_INTERRUPT), (Bytes{0xa1, 0, 0, 0x06, 0, 0, 0, 0, 0}));
    EXPECT_EQ(control({0x14}), (std::vector<Bytes>{{0x04}})); // ready again
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_C, false);
    peer.take();
}

Bytes filled(uint8_t header, size_t n, uint8_t value)
{
    Bytes b(n, value);
    b[0] = header;
    return b;
}

struct Step {
    Bytes transaction;
    std::vector<Bytes> answers;
};

TEST_F(BtHidTest, ControlTransactions)
{
    using A = std::vector<Bytes>;
    const Bytes set_output_48 = filled(0x52, 48, 0x11);
    std::vector<Step> overflow = {{set_output_48, {}}};
    // 47 bytes each: the 22nd packet would take the report past 1024.
    for (int i = 0; i < 20; i++) {
        overflow.push_back({filled(0xb2, 48, 0x22), {}});
    }
    overflow.push_back({filled(0xb2, 48, 0x33), A{{0x04}}});
    overflow.push_back({{0x60}, A{{0x01}}}); // ready again
    overflow.push_back({{0x42}, A{{0xa2}}}); // the report was discarded

    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"protocol",
         {{{0x70}, A{{0x00}}},
          {{0x60}, A{{0x00}}},
          {{0x71}, A{{0x00}}},
          {{0x60}, A{{0x01}}},
          {{0x72}, A{{0x04}}},
          {{0x70, 0x00}, A{{0x04}}}}},
        {"idle", {{{0x90, 0x20}, {}}, {{0x80}, A{{0x20}}}, {{0x90}, A{{0x04}}}}},
        {"requests a keyboard does not take",
         {{{0x00}, A{{0x04}}},
          {{0xa2, 0x01}, A{{0x04}}},
          {{0x30}, A{{0x03}}},
          {{0x20}, A{{0x03}}},
          {{0xc0}, A{{0x03}}},
          {{0xf1}, A{{0x03}}}}},
        {"HID_CONTROL",
         {{{0x10}, {}},
          {{0x16}, A{{0x04}}},
          {{0x10, 0x00}, A{{0x04}}},
          {{0x14}, A{{0x04}}},
          {{0x15}, {}}}},
        {"SET_REPORT of 48 bytes continued by a DATC of 10",
         {{set_output_48, {}},
          {filled(0xb2, 10, 0x44), {}},
          {{0x42}, A{cat({{0xa2}, Bytes(47, 0x11), Bytes(9, 0x44)})}}}},
        {"a feature report",
         {{{0x53, 0x01, 0x02}, {}},
          {{0x43}, A{{0xa3, 0x01, 0x02}}},
          {{0x4b, 0x01, 0x00}, A{{0xa3, 0x01}}}}},
        {"bad reports",
         {{{0x51, 0x01}, A{{0x04}}},
          {{0x52}, A{{0x04}}},
          {filled(0x52, 49, 0), A{{0x04}}},
          {{0x40}, A{{0x04}}},
          {{0x49}, A{{0x04}}},
          {{0xb2, 0x01}, A{{0x04}}}}},
        {"inside a transaction",
         {{set_output_48, {}},
          {{0x60}, A{{0x04}}},
          {{0x11}, A{{0x04}}},
          {{0x42}, A{{0x04}}},
          {{0x15}, {}},
          {{0xb2, 0x01}, {}},
          {{0x60}, A{{0x01}}}}},
        {"a report growing past its buffer", overflow},
    };
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        open_both();
        int n = 0;
        for (const Step &s : c.steps) {
            EXPECT_EQ(control(s.transaction), s.answers) << c.name << ", step " << n;
            n++;
        }
    }
}

TEST_F(BtHidTest, LongReportsAreSplitAtTheRemoteMtu)
{
    open_both();
    // The host takes 48-byte SDUs on the control channel.
    peer.send(l2cap_cmd(0x04, 9, cat({le16(KB_CONTROL), le16(0), {0x01, 0x02, 0x30, 0x00}})));
    peer.take();

    control(filled(0x52, 48, 0x11));
    control(filled(0xb2, 10, 0x44));
    EXPECT_EQ(control({0x42}),
              (std::vector<Bytes>{cat({{0xa2}, Bytes(47, 0x11)}), cat({{0xb2}, Bytes(9, 0x44)})}));

    // A report that fills its last packet exactly is followed by an empty DATC.
    control(filled(0x52, 48, 0x55));
    control({0xb2});
    EXPECT_EQ(control({0x42}), (std::vector<Bytes>{cat({{0xa2}, Bytes(47, 0x55)}), {0xb2}}));
}

TEST_F(BtHidTest, InterruptChannelOutputReports)
{
    open_both();
    auto refused = [&](const Bytes &t) {
        ::testing::internal::CaptureStderr();
        interrupt(t);
        return ::testing::internal::GetCapturedStderr() ==
               "bt_hid_interrupt_sdu: bad transaction on Interrupt channel.\n";
    };
    EXPECT_FALSE(refused({0xa2, 0x07}));
    EXPECT_EQ(control({0x42}), (std::vector<Bytes>{{0xa2, 0x07}}));
    EXPECT_TRUE(refused({0xb2, 0x01}));        // no report being assembled
    EXPECT_TRUE(refused({0xa1, 0x01}));        // not an output report
    EXPECT_TRUE(refused(filled(0xa2, 49, 1))); // longer than the profile MTU

    EXPECT_FALSE(refused(filled(0xa2, 48, 0x11)));
    EXPECT_TRUE(refused({0xa2, 0x01})); // one is being assembled
    EXPECT_FALSE(refused(filled(0xb2, 3, 0x22)));
    EXPECT_EQ(control({0x42}), (std::vector<Bytes>{cat({{0xa2}, Bytes(47, 0x11), {0x22, 0x22}})}));

    // Past 1024 bytes the report is refused and discarded.
    EXPECT_FALSE(refused(filled(0xa2, 48, 0x11)));
    for (int i = 0; i < 20; i++) {
        ASSERT_FALSE(refused(filled(0xb2, 48, 0x22)));
    }
    EXPECT_TRUE(refused(filled(0xb2, 48, 0x33)));
    EXPECT_TRUE(refused(filled(0xb2, 2, 0x33))); // nothing is being assembled now
    EXPECT_EQ(control({0x42}), (std::vector<Bytes>{cat({{0xa2}, Bytes(47, 0x11), {0x22, 0x22}})}));
}

TEST_F(BtHidTest, AResetGivesTheDeviceANewAddressAndKeepsItsChannels)
{
    open_both();
    const bdaddr_t before = kb->bd_addr;
    EXPECT_TRUE(control({0x70}).size() == 1); // boot protocol
    EXPECT_TRUE(control({0x11}).empty());     // hard reset
    EXPECT_NE(memcmp(&before, &kb->bd_addr, 6), 0);
    EXPECT_EQ(kb->lmp_name, nullptr);
    EXPECT_EQ(net->devices, kb);
    EXPECT_EQ(control({0x60}), (std::vector<Bytes>{{0x01}})); // report protocol
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    EXPECT_EQ(peer.take_one(HOST_INTERRUPT), (Bytes{0xa1, 0, 0, 0x04, 0, 0, 0, 0, 0}));
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, false);
    peer.take();
}

} // namespace
