// The NC-SI responder: answers by command type, unknown commands, and
// frames too short to hold a command.
#include "util/osdep.h"

#include "slirp-fixture.h"

using namespace slirp_test;

namespace {

// A 16-byte command header followed by 4 zero bytes. The version in byte 1, the iid in byte 3 and
// the channel in byte 5 must come back unchanged in the answer.
Bytes ncsi_command(uint8_t type, uint8_t channel = 0x1F, uint8_t iid = 5)
{
    Bytes c(16 + 4, 0);
    c[1] = 1;
    c[3] = iid;
    c[4] = type;
    c[5] = channel;
    return eth(ETH_P_NCSI, c);
}

using NcsiTest = StackTest;

TEST_F(NcsiTest, CommandsAreAnsweredByType)
{
    struct Case {
        uint8_t type;
        // Size of the whole frame. The least is 34 bytes: 14 of Ethernet, 16 of header and 4 for
        // the two result codes. The length field counts what lies beyond, so the 50-byte answer to
        // 0x0A has 16 there.
        size_t size;
        uint16_t code;
        uint16_t reason;
    } cases[] = {
        {0x00, 38, 0, 0},      // clear initial state
        {0x0A, 50, 0, 0},      // get link status
        {0x15, 70, 0, 0},      // get version id
        {0x16, 66, 0, 0},      // get capabilities
        {0x50, 34, 0, 0},      // OEM: an empty answer
        {0x60, 34, 2, 0x7FFF}, // unknown
        // Get parameters has no fixed answer: unknown too.
        {0x17, 34, 2, 0x7FFF},
        {0x0F, 34, 2, 0x7FFF},
        {0x52, 54, 0, 0},
    };
    for (const Case &c : cases) {
        frames.clear();
        input(ncsi_command(c.type));
        ASSERT_EQ(frames.size(), 1u) << int(c.type);
        const Bytes &f = frames[0];
        EXPECT_EQ(f.size(), c.size) << int(c.type);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), Bytes(12, 0xff));
        EXPECT_EQ(get16(f, 12), ETH_P_NCSI);
        EXPECT_EQ(f[14 + 1], 1);
        EXPECT_EQ(f[14 + 3], 5);
        // An answer carries the command type plus 0x80, so 0x0A is answered by 0x8A.
        EXPECT_EQ(f[14 + 4], uint8_t(c.type + 0x80));
        EXPECT_EQ(f[14 + 5], 0x1F);
        EXPECT_EQ(get16(f, 14 + 6), c.size - 34) << int(c.type);
        EXPECT_EQ(get16(f, 14 + 16), c.code) << int(c.type);
        EXPECT_EQ(get16(f, 14 + 18), c.reason) << int(c.type);
    }
}

TEST_F(NcsiTest, LinkIsUpAndEveryCapabilityOffered)
{
    input(ncsi_command(0x0A));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(get32(frames[0], 34), 1u);
    frames.clear();
    input(ncsi_command(0x16));
    ASSERT_EQ(frames.size(), 1u);
    const Bytes &f = frames[0];
    for (int i = 0; i < 5; i++) {
        // The answer's data starts at byte 34, after the result codes; these five words take bytes
        // 34 to 53.
        EXPECT_EQ(get32(f, 34 + 4 * i), 0xFFFFFFFFu) << i;
    }
    EXPECT_EQ(f[34 + 23], 2);
    EXPECT_EQ(f[34 + 26], 0xFF);
}

TEST_F(NcsiTest, FramesShorterThanACommandHeaderAreIgnored)
{
    Bytes whole = ncsi_command(0x0A);
    for (int len : {14, 20, 29}) {
        frames.clear();
        slirp_input(slirp, whole.data(), len);
        EXPECT_TRUE(frames.empty()) << len;
    }
    // 14 bytes of Ethernet and 16 of header are enough: the command is answered without the 4
    // bytes behind them.
    slirp_input(slirp, whole.data(), 30);
    EXPECT_EQ(frames.size(), 1u);
}

} // namespace
