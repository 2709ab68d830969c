// The L2CAP layer driven directly on a scatternet: a test host links to a
// probe device that offers one test service, and the signalling answers
// are decoded with python3-scapy's Bluetooth layers as the outside check
// of their framing and fields.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hw/bt/l2cap.h"
#include "l2cap-peer.h"

namespace {

constexpr int PSM_TEST = 0x1001;
constexpr int PSM_REFUSING = 0x1003;

// An L2CAP device with a service that records its SDUs.
struct Probe {
    BtL2capDevice btdev;
    BtL2capConnParams *ch;
    std::vector<Bytes> sdus;
    int closes;

    static Probe *of(BtL2capDevice *d) { return reinterpret_cast<Probe *>(d); }
    static void sdu_in(void *opaque, const uint8_t *data, int len)
    {
        static_cast<Probe *>(opaque)->sdus.emplace_back(data, data + len);
    }
    static void close(void *opaque)
    {
        auto *p = static_cast<Probe *>(opaque);
        p->closes++;
        p->ch = nullptr;
    }
    static int open(BtL2capDevice *dev, BtL2capConnParams *params)
    {
        Probe *p = of(dev);
        p->ch = params;
        params->opaque = p;
        params->sdu_in = sdu_in;
        params->close = close;
        return 0;
    }
    static int refuse(BtL2capDevice *, BtL2capConnParams *) { return 1; }
};

// Signalling command bodies.
Bytes conn_req(unsigned psm, unsigned scid)
{
    return cat({le16(psm), le16(scid)});
}
Bytes conf_req(unsigned dcid, unsigned flags, const Bytes &options = {})
{
    return cat({le16(dcid), le16(flags), options});
}
Bytes conf_rsp(unsigned scid, unsigned flags, unsigned result)
{
    return cat({le16(scid), le16(flags), le16(result)});
}
Bytes cid_pair(unsigned a, unsigned b)
{
    return cat({le16(a), le16(b)});
}

const std::string decoder = ZYVA_BT_TEST_DIR "/l2cap-decode.py";

class L2capTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int next_net = 300;
        net = bt_scatternet_find(next_net++);
        probe = new Probe{};
        bt_l2cap_device_init(&probe->btdev, net);
        probe->btdev.device.lmp_name = "probe";
        bt_l2cap_psm_register(&probe->btdev, PSM_TEST, 48, Probe::open);
        bt_l2cap_psm_register(&probe->btdev, PSM_REFUSING, 48, Probe::refuse);
    }

    void TearDown() override
    {
        for (auto &p : peers) {
            p->disconnect();
        }
        peers.clear();
        // An L2CAP device's own destroy leaves its record to its owner.
        probe->btdev.device.handle_destroy(&probe->btdev.device);
        delete probe;
    }

    // A new link from a new test host.
    TestPeer *link()
    {
        peers.emplace_back(new TestPeer);
        peers.back()->connect(net, &probe->btdev.device);
        return peers.back().get();
    }

    // A link with the test service's channel open: local CID 0x40, remote
    // CID 0x41, our Configuration Request (identifier 2) outstanding.
    TestPeer *open_link()
    {
        TestPeer *p = link();
        p->send(l2cap_cmd(0x02, 1, conn_req(PSM_TEST, 0x41)));
        EXPECT_EQ(p->take().size(), 2u);
        EXPECT_NE(probe->ch, nullptr);
        return p;
    }

    BtScatternet *net;
    Probe *probe;
    std::vector<std::unique_ptr<TestPeer>> peers;
};

std::vector<std::string> hex_lines(const std::vector<Bytes> &frames)
{
    std::vector<std::string> out;
    for (const Bytes &f : frames) {
        out.push_back(hex(f));
    }
    return out;
}

TEST_F(L2capTest, ConnectConfigureEchoAndDisconnectDecodedByScapy)
{
    if (!bt_have_scapy()) {
        GTEST_SKIP() << "python3-scapy is missing";
    }
    TestPeer *p = link();
    std::vector<std::string> got;
    auto step = [&](const Bytes &frame) {
        p->send(frame);
        for (const std::string &l : hex_lines(p->take())) {
            got.push_back(l);
        }
        got.push_back("--");
    };
    const Bytes echo44(44, 0x5a);
    const Bytes echo45(45, 0x5a);

    step(l2cap_cmd(0x02, 1, conn_req(PSM_TEST, 0x41)));
    step(l2cap_cmd(0x04, 3, conf_req(0x40, 0, {0x01, 0x02, 0x64, 0x00})));
    step(l2cap_cmd(0x05, 2, conf_rsp(0x40, 0, 0)));
    step(l2cap_cmd(0x08, 4, echo44));
    ::testing::internal::CaptureStderr();
    step(l2cap_cmd(0x08, 5, echo45));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    step(l2cap_cmd(0x08, 6, {0x01, 0x02}));
    step(l2cap_cmd(0x06, 7, cid_pair(0x40, 0x41)));

    const std::vector<std::string> want = {
        "L2CAP_Hdr(len=12,cid=1) L2CAP_CmdHdr(code=3,id=1,len=8) "
        "L2CAP_ConnResp(dcid=64,scid=65,result=0,status=0)",
        "L2CAP_Hdr(len=8,cid=1) L2CAP_CmdHdr(code=4,id=2,len=4) L2CAP_ConfReq(dcid=65,flags=0)",
        "--",
        "L2CAP_Hdr(len=10,cid=1) L2CAP_CmdHdr(code=5,id=3,len=6) "
        "L2CAP_ConfResp(scid=65,flags=0,result=0)",
        "--",
        "--",
        "L2CAP_Hdr(len=48,cid=1) L2CAP_CmdHdr(code=9,id=4,len=44) raw=" + hex(echo44),
        "--",
        // The 49-byte command exceeds the signalling MTU of 48.
        "L2CAP_Hdr(len=8,cid=1) L2CAP_CmdHdr(code=1,id=5,len=4) L2CAP_CmdRej(reason=1) raw=3000",
        "--",
        "L2CAP_Hdr(len=6,cid=1) L2CAP_CmdHdr(code=9,id=6,len=2) raw=0102",
        "--",
        "L2CAP_Hdr(len=8,cid=1) L2CAP_CmdHdr(code=7,id=7,len=4) L2CAP_DisconnResp(dcid=64,scid=65)",
        "--",
    };
    EXPECT_EQ(bt_decode(decoder.c_str(), got), want);
    EXPECT_EQ(probe->closes, 1);
    EXPECT_EQ(probe->ch, nullptr);
}

struct SignallingCase {
    const char *name;
    bool open; // starts with the test service's channel open
    std::vector<Bytes> frames;
    std::vector<std::string> want; // decoded answers
    const char *message;           // expected on standard error, or null
};

TEST_F(L2capTest, SignallingAnswersDecodedByScapy)
{
    if (!bt_have_scapy()) {
        GTEST_SKIP() << "python3-scapy is missing";
    }
    const std::string cmd_rej = "L2CAP_Hdr(len=6,cid=1) L2CAP_CmdHdr(code=1,id=9,len=2) ";
    const SignallingCase cases[] = {
        {"unregistered PSM leaves the first CID free",
         false,
         {l2cap_cmd(0x02, 1, conn_req(0x0005, 0x41)), l2cap_cmd(0x02, 2, conn_req(PSM_TEST, 0x42))},
         {"L2CAP_Hdr(len=12,cid=1) L2CAP_CmdHdr(code=3,id=1,len=8) "
          "L2CAP_ConnResp(dcid=64,scid=65,result=2,status=0)",
          "L2CAP_Hdr(len=12,cid=1) L2CAP_CmdHdr(code=3,id=2,len=8) "
          "L2CAP_ConnResp(dcid=64,scid=66,result=0,status=0)",
          "L2CAP_Hdr(len=8,cid=1) L2CAP_CmdHdr(code=4,id=3,len=4) L2CAP_ConfReq(dcid=66,flags=0)"},
         nullptr},
        {"a refusing service answers no resources",
         false,
         {l2cap_cmd(0x02, 1, conn_req(PSM_REFUSING, 0x41))},
         {"L2CAP_Hdr(len=12,cid=1) L2CAP_CmdHdr(code=3,id=1,len=8) "
          "L2CAP_ConnResp(dcid=64,scid=65,result=4,status=0)"},
         nullptr},
        {"identifier 255 wraps to 1 for our request",
         false,
         {l2cap_cmd(0x02, 255, conn_req(PSM_TEST, 0x41))},
         {"L2CAP_Hdr(len=12,cid=1) L2CAP_CmdHdr(code=3,id=255,len=8) "
          "L2CAP_ConnResp(dcid=64,scid=65,result=0,status=0)",
          "L2CAP_Hdr(len=8,cid=1) L2CAP_CmdHdr(code=4,id=1,len=4) L2CAP_ConfReq(dcid=65,flags=0)"},
         nullptr},
        {"MTU below the minimum is unacceptable and answered with the minimum",
         true,
         {l2cap_cmd(0x04, 9, conf_req(0x40, 0, {0x01, 0x02, 0x28, 0x00}))},
         {"L2CAP_Hdr(len=14,cid=1) L2CAP_CmdHdr(code=5,id=9,len=10) "
          "L2CAP_ConfResp(scid=65,flags=0,result=1) raw=01023000"},
         nullptr},
        {"an unknown hint option is accepted",
         true,
         {l2cap_cmd(0x04, 9, conf_req(0x40, 0, {0x85, 0x01, 0x00}))},
         {"L2CAP_Hdr(len=10,cid=1) L2CAP_CmdHdr(code=5,id=9,len=6) "
          "L2CAP_ConfResp(scid=65,flags=0,result=0)"},
         nullptr},
        {"an unknown option is returned with result 3",
         true,
         {l2cap_cmd(0x04, 9, conf_req(0x40, 0, {0x05, 0x01, 0x00}))},
         {"L2CAP_Hdr(len=13,cid=1) L2CAP_CmdHdr(code=5,id=9,len=9) "
          "L2CAP_ConfResp(scid=65,flags=0,result=3) raw=050100"},
         nullptr},
        {"an option running past the end is rejected",
         true,
         {l2cap_cmd(0x04, 9, conf_req(0x40, 0, {0x01, 0x04, 0x30, 0x00}))},
         {"L2CAP_Hdr(len=10,cid=1) L2CAP_CmdHdr(code=5,id=9,len=6) "
          "L2CAP_ConfResp(scid=65,flags=0,result=2)"},
         nullptr},
        {"QoS flags and an unknown service type are corrected",
         true,
         {l2cap_cmd(
             0x04, 9,
             conf_req(0x40, 0, cat({{0x03, 22, 0x01, 0x07}, Bytes(8, 0xff), Bytes(12, 0x00)})))},
         {"L2CAP_Hdr(len=34,cid=1) L2CAP_CmdHdr(code=5,id=9,len=30) "
          "L2CAP_ConfResp(scid=65,flags=0,result=1) raw=0316000100001000dcff0000" +
          std::string(24, '0')},
         nullptr},
        {"retransmission mode with TxWindow 0 is answered with 32",
         true,
         {l2cap_cmd(0x04, 9,
                    conf_req(0x40, 0,
                             {0x04, 0x09, 0x01, 0x00, 0x03, 0xd0, 0x07, 0xe0, 0x2e, 0x64, 0x00}))},
         {"L2CAP_Hdr(len=21,cid=1) L2CAP_CmdHdr(code=5,id=9,len=17) "
          "L2CAP_ConfResp(scid=65,flags=0,result=1) raw=0409012003d007e02e6400"},
         nullptr},
        {"a flush timeout of 0 is answered with 0xffff",
         true,
         {l2cap_cmd(0x04, 9, conf_req(0x40, 0, {0x02, 0x02, 0x00, 0x00}))},
         {"L2CAP_Hdr(len=14,cid=1) L2CAP_CmdHdr(code=5,id=9,len=10) "
          "L2CAP_ConfResp(scid=65,flags=0,result=1) raw=0202ffff"},
         nullptr},
        {"an MTU option of the wrong length is rejected",
         true,
         {l2cap_cmd(0x04, 9, conf_req(0x40, 0, {0x01, 0x03, 0x30, 0x00, 0x00}))},
         {"L2CAP_Hdr(len=10,cid=1) L2CAP_CmdHdr(code=5,id=9,len=6) "
          "L2CAP_ConfResp(scid=65,flags=0,result=2)"},
         nullptr},
        {"retransmission mode with MaxTransmit 0 is answered with 1",
         true,
         {l2cap_cmd(0x04, 9,
                    conf_req(0x40, 0,
                             {0x04, 0x09, 0x01, 0x08, 0x00, 0xd0, 0x07, 0xe0, 0x2e, 0x64, 0x00}))},
         {"L2CAP_Hdr(len=21,cid=1) L2CAP_CmdHdr(code=5,id=9,len=17) "
          "L2CAP_ConfResp(scid=65,flags=0,result=1) raw=0409010801d007e02e6400"},
         nullptr},
        {"a monitor timeout below 30 ms is answered with 100",
         true,
         {l2cap_cmd(0x04, 9,
                    conf_req(0x40, 0,
                             {0x04, 0x09, 0x01, 0x08, 0x03, 0xd0, 0x07, 0x14, 0x00, 0x64, 0x00}))},
         {"L2CAP_Hdr(len=21,cid=1) L2CAP_CmdHdr(code=5,id=9,len=17) "
          "L2CAP_ConfResp(scid=65,flags=0,result=1) raw=0409010803d00764006400"},
         nullptr},
        {"an MPS below the minimum MTU is answered with it",
         true,
         {l2cap_cmd(0x04, 9,
                    conf_req(0x40, 0,
                             {0x04, 0x09, 0x01, 0x08, 0x03, 0xd0, 0x07, 0xe0, 0x2e, 0x28, 0x00}))},
         {"L2CAP_Hdr(len=21,cid=1) L2CAP_CmdHdr(code=5,id=9,len=17) "
          "L2CAP_ConfResp(scid=65,flags=0,result=1) raw=0409010803d007e02e3000"},
         nullptr},
        {"an unknown mode is unacceptable",
         true,
         {l2cap_cmd(0x04, 9,
                    conf_req(0x40, 0,
                             {0x04, 0x09, 0x03, 0x08, 0x03, 0xd0, 0x07, 0xe0, 0x2e, 0x64, 0x00}))},
         {"L2CAP_Hdr(len=21,cid=1) L2CAP_CmdHdr(code=5,id=9,len=17) "
          "L2CAP_ConfResp(scid=65,flags=0,result=1) raw=0409030803d007e02e6400"},
         nullptr},
        {"a continued request is answered with the continuation flag",
         true,
         {l2cap_cmd(0x04, 9, conf_req(0x40, 1))},
         {"L2CAP_Hdr(len=10,cid=1) L2CAP_CmdHdr(code=5,id=9,len=6) "
          "L2CAP_ConfResp(scid=65,flags=1,result=0)"},
         nullptr},
        {"configuring an unused CID",
         false,
         {l2cap_cmd(0x04, 9, conf_req(0x77, 0))},
         {"L2CAP_Hdr(len=10,cid=1) L2CAP_CmdHdr(code=1,id=9,len=6) L2CAP_CmdRej(reason=2) "
          "raw=77000000"},
         nullptr},
        {"a failed answer to our request makes us ask again",
         true,
         {l2cap_cmd(0x05, 2, conf_rsp(0x40, 0, 1))},
         {"L2CAP_Hdr(len=8,cid=1) L2CAP_CmdHdr(code=4,id=3,len=4) L2CAP_ConfReq(dcid=65,flags=0)"},
         nullptr},
        {"an answer with another identifier is unexpected",
         true,
         {l2cap_cmd(0x05, 7, conf_rsp(0x40, 0, 0))},
         {},
         "l2cap_command: unexpected Configure Response (07) packet, ignoring."},
        {"disconnecting a reserved CID",
         false,
         {l2cap_cmd(0x06, 9, cid_pair(0x30, 0x41))},
         {"L2CAP_Hdr(len=10,cid=1) L2CAP_CmdHdr(code=1,id=9,len=6) L2CAP_CmdRej(reason=2) "
          "raw=30004100"},
         nullptr},
        {"disconnecting an unused CID is still answered",
         false,
         {l2cap_cmd(0x06, 9, cid_pair(0x50, 0x41))},
         {"L2CAP_Hdr(len=8,cid=1) L2CAP_CmdHdr(code=7,id=9,len=4) "
          "L2CAP_DisconnResp(dcid=80,scid=65)"},
         nullptr},
        {"disconnecting with the wrong source CID is ignored",
         true,
         {l2cap_cmd(0x06, 9, cid_pair(0x40, 0x99))},
         {},
         "l2cap_channel_close: Ignoring a Disconnection Request with the invalid SCID 0099."},
        {"a frame for a channel that does not exist",
         false,
         {l2cap_frame(0x0003, {0x01, 0x02})},
         {},
         "l2cap_frame_in: frame addressed to a non-existent L2CAP channel 0003 received."},
        {"information requests",
         false,
         {l2cap_cmd(0x0a, 9, le16(2)), l2cap_cmd(0x0a, 10, le16(1)), l2cap_cmd(0x0a, 11, le16(7))},
         {"L2CAP_Hdr(len=12,cid=1) L2CAP_CmdHdr(code=11,id=9,len=8) "
          "L2CAP_InfoResp(type=2,result=0,data=03000000)",
          "L2CAP_Hdr(len=10,cid=1) L2CAP_CmdHdr(code=11,id=10,len=6) "
          "L2CAP_InfoResp(type=1,result=0,data=fdff)",
          "L2CAP_Hdr(len=8,cid=1) L2CAP_CmdHdr(code=11,id=11,len=4) "
          "L2CAP_InfoResp(type=7,result=1,data=)"},
         nullptr},
        {"unknown codes and broken length rules are not understood",
         false,
         {l2cap_cmd(0x00, 9, {}), l2cap_cmd(0x0c, 9, {}), l2cap_cmd(0x02, 9, {1, 0, 0x41}),
          l2cap_cmd(0x0a, 9, {})},
         {cmd_rej + "L2CAP_CmdRej(reason=0)", cmd_rej + "L2CAP_CmdRej(reason=0)",
          cmd_rej + "L2CAP_CmdRej(reason=0)", cmd_rej + "L2CAP_CmdRej(reason=0)"},
         nullptr},
        {"a command longer than its frame ends the walk",
         false,
         {l2cap_frame(1, {0x08, 9, 0x10, 0x00, 0x01, 0x02, 0x0a, 10, 0x02, 0x00, 0x02, 0x00})},
         {cmd_rej + "L2CAP_CmdRej(reason=0)"},
         nullptr},
        {"two commands in one frame",
         false,
         {l2cap_frame(1, {0x08, 9, 0x01, 0x00, 0xee, 0x0a, 10, 0x02, 0x00, 0x02, 0x00})},
         {"L2CAP_Hdr(len=5,cid=1) L2CAP_CmdHdr(code=9,id=9,len=1) raw=ee",
          "L2CAP_Hdr(len=12,cid=1) L2CAP_CmdHdr(code=11,id=10,len=8) "
          "L2CAP_InfoResp(type=2,result=0,data=03000000)"},
         nullptr},
        {"unexpected responses are reported and ignored",
         false,
         {l2cap_cmd(0x03, 9, Bytes(8, 0)), l2cap_cmd(0x07, 9, Bytes(4, 0)), l2cap_cmd(0x09, 9, {}),
          l2cap_cmd(0x0b, 9, Bytes(4, 0)), l2cap_cmd(0x01, 9, le16(0))},
         {},
         "l2cap_command: stray Command Reject (09, 0000) packet, ignoring."},
    };

    std::vector<std::string> got, want;
    for (const SignallingCase &c : cases) {
        TestPeer *p = c.open ? open_link() : link();
        ::testing::internal::CaptureStderr();
        for (const Bytes &f : c.frames) {
            p->send(f);
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        }
        got.push_back(std::string("-- ") + c.name);
        want.push_back(std::string("-- ") + c.name);
        for (const std::string &l : hex_lines(p->take())) {
            got.push_back(l);
        }
        want.insert(want.end(), c.want.begin(), c.want.end());
        p->disconnect();
    }
    // The decoder copies separator lines only when they are bare "--".
    std::vector<std::string> names;
    for (std::string &l : got) {
        if (l.rfind("--", 0) == 0) {
            names.push_back(l);
            l = "--";
        }
    }
    std::vector<std::string> decoded = bt_decode(decoder.c_str(), got);
    size_t n = 0;
    for (std::string &l : decoded) {
        if (l == "--" && n < names.size()) {
            l = names[n++];
        }
    }
    ASSERT_EQ(decoded.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(decoded[i], want[i]);
    }
}

TEST_F(L2capTest, TheMtuOptionSetsTheRemoteMtuAndLongerSdusAreDropped)
{
    TestPeer *p = open_link();
    EXPECT_EQ(probe->ch->remote_mtu, 672);
    p->send(l2cap_cmd(0x04, 9, conf_req(0x40, 0, {0x01, 0x02, 0x28, 0x00})));
    EXPECT_EQ(probe->ch->remote_mtu, 672);
    p->send(l2cap_cmd(0x04, 10, conf_req(0x40, 0, {0x01, 0x02, 0x64, 0x00})));
    EXPECT_EQ(probe->ch->remote_mtu, 100);
    p->take();

    BtL2capConnParams *ch = probe->ch;
    uint8_t *out = ch->sdu_out(ch, 100);
    ASSERT_NE(out, nullptr);
    memset(out, 0x33, 100);
    ch->sdu_submit(ch);
    EXPECT_EQ(p->take_one(0x41), Bytes(100, 0x33));

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ch->sdu_out(ch, 101), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "l2cap_bframe_out: B-Frame for CID 0041 longer than 100 octets.\n");
    EXPECT_TRUE(p->take().empty());
}

TEST_F(L2capTest, FramesAreReassembledFromAclFragments)
{
    TestPeer *p = open_link();
    const Bytes frame = l2cap_frame(0x40, {'s', 'p', 'l', 'i', 't'});
    probe->btdev.device.lmp_acl_data(p->link, frame.data(), 1, 3);
    probe->btdev.device.lmp_acl_data(p->link, frame.data() + 3, 0, 4);
    EXPECT_TRUE(probe->sdus.empty());
    probe->btdev.device.lmp_acl_data(p->link, frame.data() + 7, 0, int(frame.size()) - 7);
    ASSERT_EQ(probe->sdus.size(), 1u);
    EXPECT_EQ(probe->sdus[0], (Bytes{'s', 'p', 'l', 'i', 't'}));

    // A frame that would overflow the reassembly buffer is cut at its
    // largest size and delivered once; what follows is dropped.
    probe->sdus.clear();
    const Bytes head = l2cap_frame(0x40, {});
    Bytes big = {0xff, 0xff, 0x40, 0x00};
    probe->btdev.device.lmp_acl_data(p->link, big.data(), 1, 4);
    const Bytes chunk(40000, 0x77);
    probe->btdev.device.lmp_acl_data(p->link, chunk.data(), 0, int(chunk.size()));
    EXPECT_TRUE(probe->sdus.empty());
    probe->btdev.device.lmp_acl_data(p->link, chunk.data(), 0, int(chunk.size()));
    ASSERT_EQ(probe->sdus.size(), 1u);
    EXPECT_EQ(probe->sdus[0].size(), 0xffffu);
    probe->btdev.device.lmp_acl_data(p->link, chunk.data(), 0, 10);
    EXPECT_EQ(probe->sdus.size(), 1u);
}

TEST(L2capCrc, MatchesThePublishedCheckValue)
{
    // CRC-16/ARC, the frame check sequence's parameters, over "123456789".
    const char *check = "123456789";
    EXPECT_EQ(l2cap_crc16(0, reinterpret_cast<const uint8_t *>(check), 9), 0xbb3d);
}

// An I-frame of a channel in retransmission mode: control, data, FCS.
Bytes iframe(uint16_t cid, uint16_t control, const Bytes &data, bool good_fcs = true)
{
    Bytes f = l2cap_frame(cid, cat({le16(control), data, {0, 0}}));
    uint16_t fcs = l2cap_crc16(0, f.data(), f.size() - 2);
    if (!good_fcs) {
        fcs ^= 1;
    }
    f[f.size() - 2] = uint8_t(fcs);
    f[f.size() - 1] = uint8_t(fcs >> 8);
    return f;
}

TEST_F(L2capTest, RetransmissionModeChannelsTakeIFrames)
{
    TestPeer *p = open_link();
    // Mode 1, TxWindow 8, MaxTransmit 3, timeouts 2000 and 12000 ms, MPS 100.
    p->send(l2cap_cmd(
        0x04, 9,
        conf_req(0x40, 0, {0x04, 0x09, 0x01, 0x08, 0x03, 0xd0, 0x07, 0xe0, 0x2e, 0x64, 0x00})));
    EXPECT_EQ(p->take_one(1), (cat({{0x05, 9, 6, 0}, conf_rsp(0x41, 0, 0)})));

    struct {
        const char *name;
        Bytes frame;
        std::vector<Bytes> sdus;
    } cases[] = {
        {"unsegmented", iframe(0x40, 0x0000, {'a', 'b', 'c'}), {{'a', 'b', 'c'}}},
        {"bad FCS", iframe(0x40, 0x0000, {'a'}, false), {}},
        {"S-frame", iframe(0x40, 0x0001, {}), {}},
        {"end without start", iframe(0x40, 0x8000, {'x'}), {}},
        {"start", iframe(0x40, 0x4000, {6, 0, 'a', 'b', 'c'}), {}},
        {"continuation", iframe(0x40, 0xc000, {'d'}), {}},
        {"end", iframe(0x40, 0x8000, {'e', 'f'}), {{'a', 'b', 'c', 'd', 'e', 'f'}}},
        {"start holding the whole SDU", iframe(0x40, 0x4000, {2, 0, 'a', 'b'}), {}},
        {"after it, unsegmented again", iframe(0x40, 0x0000, {'z'}), {{'z'}}},
        {"longer than the MPS", iframe(0x40, 0x0000, Bytes(101, 1)), {}},
    };
    for (auto &c : cases) {
        probe->sdus.clear();
        p->send(c.frame);
        EXPECT_EQ(probe->sdus, c.sdus) << c.name;
    }
}

TEST_F(L2capTest, TearingDownTheLinkClosesItsChannels)
{
    TestPeer *p = open_link();
    p->disconnect();
    EXPECT_EQ(probe->closes, 1);
    EXPECT_EQ(probe->ch, nullptr);
}

TEST_F(L2capTest, ADeviceTakenOutOfServiceReleasesItsServices)
{
    TestPeer *p = open_link();
    bt_l2cap_device_done(&probe->btdev);
    EXPECT_EQ(probe->btdev.first_psm, nullptr);
    EXPECT_EQ(net->devices, &p->dev);

    // The link still open keeps its channel but gets no new one.
    p->send(l2cap_frame(0x40, {'k'}));
    EXPECT_EQ(probe->sdus, std::vector<Bytes>{{'k'}});
    p->send(l2cap_cmd(0x02, 5, conn_req(PSM_TEST, 0x45)));
    EXPECT_EQ(p->take_one(1), cat({{0x03, 5, 8, 0}, le16(0x41), le16(0x45), le16(2), le16(0)}));

    // Back in the scatternet for the fixture's own teardown.
    bt_l2cap_device_init(&probe->btdev, net);
}

// A plain slave device that accepts with a link record of the test's and
// records what its host sends.
std::vector<Bytes> slave_received;
BtLink slave_link;
void slave_acl_data(BtLink *, const uint8_t *data, int, int len)
{
    slave_received.emplace_back(data, data + len);
}
void slave_accept(BtLink *req)
{
    slave_link = BtLink{req->slave, req->host, 0, 0, BT_ACL_MODE_HOLD};
    req->host->reject_reason = 0;
    req->host->lmp_connection_complete(&slave_link);
}

TEST_F(L2capTest, AsTheLinksHostTheLayerAnswersItsSlave)
{
    BtDevice slave;
    bt_device_init(&slave, net);
    slave.lmp_acl_data = slave_acl_data;
    slave.lmp_connection_request = slave_accept;
    BtLink req{&slave, &probe->btdev.device, 0, 0, 0};
    slave.lmp_connection_request(&req);
    BtLink *l = &slave_link;
    ASSERT_NE(probe->btdev.host_instances, nullptr);
    EXPECT_EQ(l->acl_mode, BT_ACL_MODE_ACTIVE);

    slave_received.clear();
    const Bytes echo = l2cap_cmd(0x08, 4, {0xab});
    probe->btdev.device.lmp_acl_resp(l, echo.data(), 1, int(echo.size()));
    ASSERT_EQ(slave_received.size(), 1u);
    EXPECT_EQ(slave_received[0], l2cap_cmd(0x09, 4, {0xab}));

    probe->btdev.device.lmp_disconnect_master(l);
    EXPECT_EQ(probe->btdev.host_instances, nullptr);
    ::testing::internal::CaptureStderr();
    probe->btdev.device.lmp_acl_resp(l, echo.data(), 1, int(echo.size()));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("l2cap_acl_resp"), std::string::npos);
    EXPECT_EQ(slave_received.size(), 1u);

    // A refused link leaves no instance behind.
    probe->btdev.device.reject_reason = 0x0d;
    probe->btdev.device.lmp_connection_complete(&req);
    EXPECT_EQ(probe->btdev.host_instances, nullptr);
    bt_device_done(&slave);
}

TEST_F(L2capTest, ReinitialisingKeepsServicesAndLinks)
{
    TestPeer *p = open_link();
    const bdaddr_t before = probe->btdev.device.bd_addr;
    bt_l2cap_device_reinit(&probe->btdev);
    EXPECT_NE(memcmp(&before, &probe->btdev.device.bd_addr, 6), 0);
    EXPECT_EQ(probe->btdev.device.lmp_name, nullptr);
    EXPECT_EQ(net->devices, &probe->btdev.device);
    p->send(l2cap_frame(0x40, {'k'}));
    EXPECT_EQ(probe->sdus, std::vector<Bytes>{{'k'}});
    p->send(l2cap_cmd(0x02, 5, conn_req(PSM_TEST, 0x45)));
    EXPECT_EQ(p->take().size(), 2u); // answered and configured: the PSM stayed
}

TEST(L2capDeathTest, RegisteringAPsmTwiceEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BtL2capDevice dev;
    bt_l2cap_device_init(&dev, bt_scatternet_find(399));
    dev.device.lmp_name = "twice";
    bt_l2cap_psm_register(&dev, 0x1001, 48, Probe::refuse);
    EXPECT_EXIT(bt_l2cap_psm_register(&dev, 0x1001, 48, Probe::refuse),
                ::testing::ExitedWithCode(255),
                "bt_l2cap_psm_register: PSM 1001 already registered for device `twice'.");
    bt_l2cap_device_done(&dev);
}

} // namespace
