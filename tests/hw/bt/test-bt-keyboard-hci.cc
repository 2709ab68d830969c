// The Bluetooth keyboard end to end: a host stack on "chardev-hci" finds
// it by inquiry, connects, speaks L2CAP and SDP to it over ACL data and
// receives a key press as an input report.  HCI packets are decoded by
// decode-hci.py and the L2CAP frames inside them by l2cap-decode.py, both
// with scapy's layers; SDP answers by sdp-decode.py.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hci-front.h"
#include "l2cap-peer.h"
#include "sysemu/device-lists.h"
#include "ui/input.h"

namespace {

using Lines = std::vector<std::string>;

const std::string l2cap_decoder = ZYVA_BT_TEST_DIR "/l2cap-decode.py";
const std::string sdp_decoder = ZYVA_BT_TEST_DIR "/sdp-decode.py";

class KeyboardHciTest : public HciFront {
protected:
    void SetUp() override
    {
        HciFront::SetUp();
        if (!bt_have_scapy()) {
            GTEST_SKIP() << "python3-scapy is missing";
        }
        const std::string opt = "device:keyboard,vlan=" + std::to_string(vlan);
        ASSERT_EQ(bt_parse(opt.c_str()), 0);
        kb = net->devices;
        ASSERT_STREQ(kb->lmp_name, "BT Keyboard");
    }

    Lines run(const char *hex_text) { return decode(exchange(hex_bytes(hex_text))); }

    std::string kb_addr() const { return bytes_hex(Bytes(kb->bd_addr.b, kb->bd_addr.b + 6)); }

    // Sends an L2CAP frame as one ACL packet on the link; the L2CAP frames
    // of the ACL packets that come back.
    std::vector<Bytes> acl(const Bytes &frame)
    {
        Bytes h4 = {0x02, uint8_t(handle), uint8_t(handle >> 8 | 0x20), uint8_t(frame.size()),
                    uint8_t(frame.size() >> 8)};
        h4.insert(h4.end(), frame.begin(), frame.end());
        std::vector<Bytes> out;
        for (const Bytes &p : exchange(h4)) {
            if (p[0] == 0x02) {
                EXPECT_EQ((p[1] | p[2] << 8) & 0xfff, handle);
                out.emplace_back(p.begin() + 5, p.end());
            }
        }
        return out;
    }

    BtDevice *kb = nullptr;
    uint16_t handle = 0;
};

TEST_F(KeyboardHciTest, AHostStackFindsConnectsQueriesAndReceivesAKeyPress)
{
    Lines got = run("01 03 0c 00"); // Reset
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.back().find("opcode 0x0c03"), std::string::npos) << got.back();
    got = run("01 09 10 00"); // Read BD_ADDR
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("complete opcode 0x1009 status 0 addr 56:34:12:00:54:52"),
              std::string::npos)
        << got[0];

    // Inquiry finds the keyboard with its class of device 08 25 40.
    got = run("01 01 04 05 33 8b 9e 02 00");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "event 0x02 len 15 params 01" + kb_addr() + "000000" + "402508" + "0000");
    run("01 02 04 00"); // Inquiry Cancel

    std::vector<Bytes> pkts =
        exchange(hex_bytes(("01 05 04 0d " + kb_addr() + " 18 cc 02 00 00 00 01").c_str()));
    ASSERT_EQ(pkts.size(), 2u);
    ASSERT_EQ(pkts[1][1], 0x03);
    ASSERT_EQ(pkts[1][3], 0); // Connection Complete, success
    handle = uint16_t(pkts[1][4] | pkts[1][5] << 8);

    std::vector<std::string> frames;
    auto step = [&](const Bytes &frame) {
        for (const Bytes &f : acl(frame)) {
            frames.push_back(hex(f));
        }
        frames.push_back("--");
    };
    const Bytes echo44(44, 0xe4), echo45(45, 0xe5);
    // The control channel: connect, configure both ways, echo.
    step(l2cap_cmd(0x02, 1, cat({le16(0x11), le16(0x51)})));
    step(l2cap_cmd(0x04, 3, cat({le16(0x40), le16(0)})));
    step(l2cap_cmd(0x05, 2, cat({le16(0x40), le16(0), le16(0)})));
    step(l2cap_cmd(0x08, 4, echo44));
    step(l2cap_cmd(0x08, 5, echo45));
    step(l2cap_cmd(0x08, 6, {0x77}));
    const Lines want = {
        "L2CAP_Hdr(len=12,cid=1) L2CAP_CmdHdr(code=3,id=1,len=8) "
        "L2CAP_ConnResp(dcid=64,scid=81,result=0,status=0)",
        "L2CAP_Hdr(len=8,cid=1) L2CAP_CmdHdr(code=4,id=2,len=4) L2CAP_ConfReq(dcid=81,flags=0)",
        "--",
        "L2CAP_Hdr(len=10,cid=1) L2CAP_CmdHdr(code=5,id=3,len=6) "
        "L2CAP_ConfResp(scid=81,flags=0,result=0)",
        "--",
        "--",
        "L2CAP_Hdr(len=48,cid=1) L2CAP_CmdHdr(code=9,id=4,len=44) raw=" + hex(echo44),
        "--",
        "L2CAP_Hdr(len=8,cid=1) L2CAP_CmdHdr(code=1,id=5,len=4) L2CAP_CmdRej(reason=1) raw=3000",
        "--",
        "L2CAP_Hdr(len=5,cid=1) L2CAP_CmdHdr(code=9,id=6,len=1) raw=77",
        "--",
    };
    EXPECT_EQ(bt_decode(l2cap_decoder.c_str(), frames), want);

    // SDP: a service search for the HID service lists its record.
    EXPECT_EQ(acl(l2cap_cmd(0x02, 7, cat({le16(0x01), le16(0x53)}))).size(), 2u);
    std::vector<Bytes> rsp =
        acl(l2cap_frame(0x41, {0x02, 0x00, 0x01, 0x00, 0x06, 0x19, 0x11, 0x24, 0x00, 0x10, 0x00}));
    ASSERT_EQ(rsp.size(), 1u);
    ASSERT_EQ(rsp[0][2] | rsp[0][3] << 8, 0x53);
    EXPECT_EQ(
        bt_decode(sdp_decoder.c_str(), {"pdu " + hex(Bytes(rsp[0].begin() + 4, rsp[0].end()))}),
        (Lines{"pdu=0x03 tid=1 total=1 handles=[1] cont=00"}));

    // With the interrupt channel open too, inquiries no longer find it.
    EXPECT_EQ(acl(l2cap_cmd(0x02, 9, cat({le16(0x13), le16(0x52)}))).size(), 2u);
    EXPECT_EQ(kb->inquiry_scan, 0);
    got = run("01 01 04 05 33 8b 9e 02 00");
    EXPECT_EQ(got.size(), 1u);
    run("01 02 04 00");

    // A key press: DATA input, the boot report with usage 0x04.
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, true);
    drain();
    pkts = packets();
    ASSERT_EQ(pkts.size(), 1u);
    char want_acl[96];
    snprintf(want_acl, sizeof(want_acl), "acl handle 0x%03x pb 2 bc 0 len 13 data 09005200",
             handle);
    EXPECT_EQ(decode(pkts), (Lines{std::string(want_acl) + "a10000040000000000"}));
    input_event_send_key_zcode(nullptr, Z_KEY_CODE_A, false);
    drain();
    packets();
}

} // namespace
