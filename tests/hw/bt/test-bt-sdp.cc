// The SDP server of the Bluetooth keyboard, reached over L2CAP from a test
// host; its answers are decoded by a small data-element decoder written
// from the Bluetooth core standard (sdp-decode.py), the outside
// check of the element encoding and the PDU fields.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "l2cap-peer.h"

namespace {

// Sends hand-built SDP requests to a Bluetooth keyboard and compares the decoded answers with
// expected text. The fixture makes a keyboard and a peer on a new scatternet number for each test
// and opens the L2CAP channel that request() uses. attribute_list() repeats one request with the
// continuation it got back until the list is complete. Answers go to the decoder script as hex
// lines tagged "pdu" or "attrs", so the expected strings must stand in the same order as the
// answers.
const std::string decoder = ZYVA_BT_TEST_DIR "/sdp-decode.py";

Bytes be16(unsigned v)
{
    return {uint8_t(v >> 8), uint8_t(v)};
}

// SDP fields are big-endian, unlike the L2CAP ones built with le16. The length counts only the
// parameters, not the 5 header bytes, so {0x19, 0x11, 0x24, 0, 1, 0} gets the length 6.
Bytes sdp_pdu(uint8_t id, unsigned tid, const Bytes &params)
{
    return cat({{id}, be16(tid), be16(unsigned(params.size())), params});
}

// The last 12 bytes of the Bluetooth base UUID. A 4-byte short UUID in front of them makes the 16
// bytes that an element of type 0x1c needs.
const Bytes base_tail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
const Bytes no_continuation = {0x00};
// A sequence (0x35) of 5 bytes holding one 32-bit element (0x0a), which is read as the attribute
// range 0x0000-0xffff.
const Bytes all_attributes = {0x35, 0x05, 0x0a, 0x00, 0x00, 0xff, 0xff};

class SdpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static, so that each test of the run gets another scatternet number and meets no device
        // of an earlier test.
        static int next_net = 400;
        BtScatternet *net = bt_scatternet_find(next_net++);
        kb = bt_keyboard_create(net);
        ASSERT_NE(kb, nullptr);
        peer.connect(net, kb);
        // Connection request for PSM 0x0001, which is SDP, with 0x0041 as the host's own channel.
        // Both frames that come back are taken here, or request() would find them in front of its
        // first answer.
        peer.send(l2cap_cmd(0x02, 1, cat({le16(0x0001), le16(0x0041)})));
        ASSERT_EQ(peer.take().size(), 2u);
    }

    void TearDown() override
    {
        peer.disconnect();
        // TearDown also runs when an assertion in SetUp failed, and kb may then still be null.
        if (kb) {
            kb->handle_destroy(kb);
            kb = nullptr;
        }
    }

    // Sends one PDU on the SDP channel; the answer, or nothing.
    Bytes request(const Bytes &pdu)
    {
        peer.send(l2cap_frame(0x40, pdu));
        std::vector<Bytes> f = peer.take();
        if (f.empty()) {
            return {};
        }
        // An answer must be one frame on the host's channel 0x41. The 4 bytes dropped below are
        // the L2CAP length and channel, both little-endian. EXPECT is used because ASSERT cannot
        // return from a function that has a result.
        EXPECT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0][2] | f[0][3] << 8, 0x41);
        return Bytes(f[0].begin() + 4, f[0].end());
    }

    // Follows the continuations of an attribute request (pdu_id 0x04 or
    // 0x06) whose parameters end before the continuation field; returns
    // the joined attribute list bytes.
    Bytes attribute_list(uint8_t pdu_id, const Bytes &params_head, size_t *responses)
    {
        Bytes joined, cont = no_continuation;
        *responses = 0;
        // Bounds the loop, so that a server that keeps handing out continuations fails the test
        // instead of hanging it. The round also serves as the transaction id.
        for (int round = 0; round < 40; round++) {
            Bytes rsp = request(sdp_pdu(pdu_id, unsigned(round), cat({params_head, cont})));
            EXPECT_EQ(rsp.size() >= 8 ? rsp[0] : 0, pdu_id + 1);
            // 8 bytes are the least a good answer can have: 5 of header, 2 of count and 1 of
            // continuation. An error response is shorter and ends the loop with what was joined so
            // far.
            if (rsp.size() < 8) {
                return joined;
            }
            (*responses)++;
            const size_t count = size_t(rsp[5] << 8 | rsp[6]);
            EXPECT_LE(count, 86u);
            joined.insert(joined.end(), rsp.begin() + 7, rsp.begin() + 7 + long(count));
            // Whatever follows the list bytes is the continuation, its length byte included. It is
            // sent back unchanged, so the helper does not depend on its layout.
            cont.assign(rsp.begin() + 7 + long(count), rsp.end());
            if (cont == no_continuation) {
                return joined;
            }
        }
        ADD_FAILURE() << "the continuations do not end";
        return joined;
    }

    BtDevice *kb = nullptr;
    TestPeer peer;
};

// The first three patterns give UUID 0x1124 in its 16-bit, 32-bit and 128-bit forms, and all must
// find record 1. In the last case the total stays 3 although only one handle is returned.
TEST_F(SdpTest, ServiceSearchFindsTheRecordsHoldingTheUuid)
{
    const struct {
        Bytes pattern;
        unsigned max;
        std::string want;
    } cases[] = {
        {{0x19, 0x11, 0x24}, 16, "total=1 handles=[1] cont=00"},
        {{0x1a, 0x00, 0x00, 0x11, 0x24}, 16, "total=1 handles=[1] cont=00"},
        {cat({{0x1c, 0x00, 0x00, 0x11, 0x24}, base_tail}), 16, "total=1 handles=[1] cont=00"},
        {{0x35, 0x03, 0x19, 0x01, 0x00}, 16, "total=3 handles=[0, 1, 2] cont=00"},
        {{0x35, 0x06, 0x19, 0x12, 0x00, 0x19, 0x10, 0x00}, 16, "total=2 handles=[0, 2] cont=00"},
        {{0x19, 0x99, 0x99}, 16, "total=0 handles=[] cont=00"},
        // Not on the base UUID: matches nothing.
        {{0x1a, 0x00, 0x01, 0x11, 0x24}, 16, "total=0 handles=[] cont=00"},
        {cat({{0x1c, 0x00, 0x00, 0x11, 0x24}, Bytes(12, 0)}), 16, "total=0 handles=[] cont=00"},
        // The maximum record count ends the list without a continuation.
        {{0x19, 0x01, 0x00}, 1, "total=3 handles=[0] cont=00"},
    };
    std::vector<std::string> lines, want;
    unsigned tid = 1;
    for (const auto &c : cases) {
        Bytes rsp = request(sdp_pdu(0x02, tid, cat({c.pattern, be16(c.max), no_continuation})));
        lines.push_back("pdu " + hex(rsp));
        want.push_back("pdu=0x03 tid=" + std::to_string(tid) + " " + c.want);
        tid++;
    }
    EXPECT_EQ(bt_decode(decoder.c_str(), lines), want);
}

TEST_F(SdpTest, TheHidRecordInFullAcrossContinuations)
{
    size_t responses;
    const Bytes list =
        attribute_list(0x04, cat({{0, 0, 0, 1}, be16(0xffff), all_attributes}), &responses);
    // Three or more responses show that at least two continuations were followed, even though the
    // request allowed 0xffff bytes.
    EXPECT_GT(responses, 2u);
    const std::vector<std::string> want = {
        "0x0000 u32:0x1",
        "0x0001 seq(uuid:0x1124)",
        "0x0002 u32:0x1",
        "0x0004 seq(seq(uuid:0x100 u16:0x11) seq(uuid:0x11))",
        "0x0005 seq(uuid:0x1002)",
        "0x0006 seq(u16:0x656e u16:0x6a u16:0x100)",
        "0x0009 seq(seq(uuid:0x1124 u16:0x100))",
        "0x000a url:\"http://zyva.example/docs/bluetooth\"",
        "0x0100 text:\"ZYVA Bluetooth HID\"",
        "0x0101 text:\"ZYVA Keyboard/Mouse\"",
        "0x0102 text:\"ZYVA\"",
        "0x0200 u16:0x91",
        "0x0201 u16:0x111",
        "0x0202 u8:0x40",
        "0x0203 u8:0x15",
        "0x0204 bool:1",
        "0x0205 bool:0",
        "0x0206 seq(seq(u8:0x22 text:05010906a101750195080507"
        "19e029e71500250181029501750881019505750105081901290591029501750391019506750815002"
        "5ff0507190029ff8100c0))",
        "0x0207 seq(seq(u16:0x409 u16:0x100))",
        "0x0208 bool:0",
        "0x0209 bool:1",
        "0x020a bool:1",
        "0x020b u16:0x100",
        "0x020c u16:0xc80",
        "0x020d bool:1",
        "0x020e bool:1",
    };
    EXPECT_EQ(bt_decode(decoder.c_str(), {"attrs " + hex(list)}), want);
}

// A record leaves out chosen attributes it does not have: records 0 and 2 show no 0x0100 or
// 0x0101. The "record" lines mark where each record's own list begins.
TEST_F(SdpTest, SearchAttributeListsTheChosenAttributesOfEachMatchingRecord)
{
    size_t responses;
    // Attribute 0x0001 and the range 0x0100-0x0102 of every record that
    // holds the L2CAP UUID, in windows of at most 40 bytes.
    const Bytes list =
        attribute_list(0x06,
                       cat({{0x35, 0x03, 0x19, 0x01, 0x00},
                            be16(40),
                            {0x35, 0x08, 0x09, 0x00, 0x01, 0x0a, 0x01, 0x00, 0x01, 0x02}}),
                       &responses);
    EXPECT_GT(responses, 3u);
    const std::vector<std::string> want = {
        "record",
        "0x0001 seq(uuid:0x1000)",
        "0x0102 text:\"ZYVA\"",
        "record",
        "0x0001 seq(uuid:0x1124)",
        "0x0100 text:\"ZYVA Bluetooth HID\"",
        "0x0101 text:\"ZYVA Keyboard/Mouse\"",
        "0x0102 text:\"ZYVA\"",
        "record",
        "0x0001 seq(uuid:0x1200)",
        "0x0102 text:\"ZYVA\"",
    };
    EXPECT_EQ(bt_decode(decoder.c_str(), {"attrs " + hex(list)}), want);

    // A pattern that matches nothing gives an empty list.
    Bytes rsp = request(
        sdp_pdu(0x06, 7, cat({{0x19, 0x77, 0x77}, be16(100), all_attributes, no_continuation})));
    EXPECT_EQ(bt_decode(decoder.c_str(), {"pdu " + hex(rsp)}),
              std::vector<std::string>{"pdu=0x07 tid=7 count=0 cont=00"});
}

// The expected codes are those of the SDP error response: 2 for an invalid record handle, 3 for
// invalid syntax and 4 for a wrong PDU size. In the size case the header announces 9 bytes but 6
// follow. The length 0x7ffffffe plus its 5-byte element header would exceed a signed 32-bit
// integer.
TEST_F(SdpTest, MalformedRequestsGetErrorResponses)
{
    const struct {
        const char *name;
        Bytes pdu;
        int error; // 0: no answer at all
        const char *message;
    } cases[] = {
        {"record handle 3",
         sdp_pdu(0x04, 1, cat({{0, 0, 0, 3}, be16(100), all_attributes, no_continuation})), 2,
         nullptr},
        {"parameter length disagrees", cat({{0x02, 0, 1, 0, 9}, {0x19, 0x11, 0x24, 0, 1, 0}}), 4,
         "bt_l2cap_sdp_sdu_in: wrong SDP PDU length (9B != 6B)."},
        {"unknown PDU", sdp_pdu(0x08, 1, {0}), 3, "bt_l2cap_sdp_sdu_in: unexpected SDP PDU ID 08."},
        {"short PDU", {0x02, 0, 1, 0}, 0, "bt_l2cap_sdp_sdu_in: short SDP PDU (4B)."},
        {"pattern of a non-UUID", sdp_pdu(0x02, 1, {0x09, 0x11, 0x24, 0, 1, 0}), 3, nullptr},
        {"UUID of 8 bytes", sdp_pdu(0x02, 1, cat({{0x1b}, Bytes(8, 0), {0, 1, 0}})), 3, nullptr},
        {"pattern sequence shorter than a UUID",
         sdp_pdu(0x02, 1, {0x35, 0x02, 0x19, 0x11, 0, 1, 0}), 3, nullptr},
        {"pattern sequence past the end", sdp_pdu(0x02, 1, {0x35, 0x09, 0x19, 0x11, 0x24, 0, 1}), 3,
         nullptr},
        {"no continuation", sdp_pdu(0x02, 1, {0x19, 0x11, 0x24, 0, 1}), 3, nullptr},
        {"continuation of 2", sdp_pdu(0x02, 1, {0x19, 0x11, 0x24, 0, 1, 2, 0, 0}), 3, nullptr},
        {"bytes after the continuation", sdp_pdu(0x02, 1, {0x19, 0x11, 0x24, 0, 1, 0, 0}), 3,
         nullptr},
        {"attribute maximum below 7",
         sdp_pdu(0x04, 1, cat({{0, 0, 0, 1}, be16(6), all_attributes, no_continuation})), 3,
         nullptr},
        {"attribute id of the wrong type",
         sdp_pdu(0x04, 1, cat({{0, 0, 0, 1}, be16(100), {0x08, 0x01}, no_continuation})), 3,
         nullptr},
        {"attribute request of 6 bytes", sdp_pdu(0x04, 1, {0, 0, 0, 1, 0, 100}), 3, nullptr},
        // Element lengths near 2^31 must not wrap the bounds checks.
        {"pattern sequence of length 2^31 - 2",
         sdp_pdu(0x02, 1, {0x37, 0x7f, 0xff, 0xff, 0xfe, 0x19, 0x11, 0x24, 0, 1, 0}), 3, nullptr},
        {"attribute list of length 2^31 - 1",
         sdp_pdu(0x04, 1,
                 cat({{0, 0, 0, 1},
                      be16(100),
                      {0x37, 0x7f, 0xff, 0xff, 0xff, 0x09, 0x00, 0x01},
                      no_continuation})),
         3, nullptr},
        {"search attribute list of length 2^31 - 4",
         sdp_pdu(0x06, 1,
                 cat({{0x19, 0x11, 0x24},
                      be16(100),
                      {0x37, 0x7f, 0xff, 0xff, 0xfc, 0x09, 0x00},
                      no_continuation})),
         3, nullptr},
        {"search attribute maximum below 7",
         sdp_pdu(0x06, 1, cat({{0x19, 0x11, 0x24}, be16(6), all_attributes, no_continuation})), 3,
         nullptr},
    };
    std::vector<std::string> lines, want;
    for (const auto &c : cases) {
        ::testing::internal::CaptureStderr();
        Bytes rsp = request(c.pdu);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        }
        // A PDU of 4 bytes does not even hold the 5-byte header and gets no answer. Skipping it in
        // both vectors keeps the answers and the expected lines paired.
        if (!c.error) {
            EXPECT_TRUE(rsp.empty()) << c.name;
            continue;
        }
        lines.push_back("pdu " + hex(rsp));
        // The error response must repeat the transaction id of the request, read here from its
        // bytes 1 and 2.
        want.push_back("pdu=0x01 tid=" + std::to_string(c.pdu[1] << 8 | c.pdu[2]) +
                       " error=" + std::to_string(c.error));
    }
    EXPECT_EQ(bt_decode(decoder.c_str(), lines), want);
}

TEST_F(SdpTest, ContinuationOffsetsNeverSplitAPairAndAForgedOneAnswersEmpty)
{
    // Record 0 with a window of 7 bytes: the 3-byte header alone, then a
    // continuation that can make no progress past the 8-byte first pair.
    Bytes rsp =
        request(sdp_pdu(0x04, 1, cat({{0, 0, 0, 0}, be16(7), all_attributes, no_continuation})));
    // 5 bytes of header, 2 of count, 3 of list and 5 of continuation.
    ASSERT_EQ(rsp.size(), 15u);
    // The count 3 and the first list byte: 0x36 opens a sequence whose length takes the next two
    // bytes.
    EXPECT_EQ(Bytes(rsp.begin() + 5, rsp.begin() + 8), (Bytes{0x00, 0x03, 0x36}));
    const Bytes cont_after_header(rsp.begin() + 10, rsp.end());
    EXPECT_EQ(cont_after_header[0], 4);
    rsp =
        request(sdp_pdu(0x04, 2, cat({{0, 0, 0, 0}, be16(7), all_attributes, cont_after_header})));
    // The 8-byte pair does not fit in 7, so the count is 0 and the continuation comes back with
    // the same offset. Cutting the pair to fill the window would change both.
    EXPECT_EQ(Bytes(rsp.begin() + 5, rsp.end()), cat({{0, 0}, cont_after_header}));

    // An offset far past the stream copies nothing and ends.
    const uint32_t far = 100000;
    Bytes cont = {4, 0, 0, 0, 0};
    memcpy(cont.data() + 1, &far, 4);
    rsp = request(sdp_pdu(0x04, 3, cat({{0, 0, 0, 0}, be16(100), all_attributes, cont})));
    EXPECT_EQ(bt_decode(decoder.c_str(), {"pdu " + hex(rsp)}),
              std::vector<std::string>{"pdu=0x05 tid=3 count=0 cont=00"});
}

TEST_F(SdpTest, AnAnswerLongerThanTheRemoteMtuIsDroppedAndTheServerCarriesOn)
{
    // The host takes SDUs of at most 96 bytes, the least the server allows.
    peer.send(l2cap_cmd(0x04, 9, cat({le16(0x40), le16(0), {0x01, 0x02, 0x60, 0x00}})));
    peer.take();

    // Attributes 0x0003-0x0009 of record 0 in a window of 86 bytes: the
    // header and three pairs fill 85, and with the continuation the
    // answer would be 97 bytes long.
    const Bytes ids = {0x35, 0x05, 0x0a, 0x00, 0x03, 0x00, 0x09};
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(
        request(sdp_pdu(0x04, 1, cat({{0, 0, 0, 0}, be16(86), ids, no_continuation}))).empty());
    // The sum is 5 of header, 2 of count, 85 of list and 5 of continuation: 97, one over the
    // limit. The message shows that the answer was built and then dropped on its way out.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "l2cap_bframe_out: B-Frame for CID 0041 longer than 96 octets.\n");

    // A smaller window is answered.
    Bytes rsp = request(sdp_pdu(0x04, 2, cat({{0, 0, 0, 0}, be16(84), ids, no_continuation})));
    // The third pair would bring the list from 71 to 85 bytes, over the window of 84, so it waits
    // for a continuation. 5 + 2 + 71 + 5 gives 83, which fits the MTU.
    ASSERT_EQ(rsp.size(), 83u);
    // 29 characters reach just past "cont=", which leaves the continuation's own bytes out of the
    // comparison.
    EXPECT_EQ(bt_decode(decoder.c_str(), {"pdu " + hex(rsp)}).at(0).substr(0, 29),
              "pdu=0x05 tid=2 count=71 cont=");
}

} // namespace
