// The serial tablet: its identification string, the line speed that wakes
// it, the text commands and the position packets.
#include "util/osdep.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chardev/char-serial-ioctl.h"
#include "input-chardev-test.h"

namespace {

using Bytes = InputChardevTest::Bytes;

// Talks to the tablet as a guest would, setting the line speed by ioctl and writing text commands,
// and compares its answers and position packets byte for byte. The tablet listens only at 9600, so
// most tests start with wake(), which sets that speed and throws away anything queued. Pointer
// events make packets only between the ST and SP commands. take() hands over what arrived since
// the last call, and fe_.room = 0 holds output in the device's queue.
Bytes bytes_of(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

// The identification string, as the tablet's documentation spells it.
const std::string kIdentification =
    std::string("\\96,N,8,1(\x01$WAC0045\\\\PEN\\WAC0000\\Tablet\r\n") + "CT-0045R,V1.3-5\r\nE7)";

class WctabletTest : public InputChardevTest {
protected:
    WctabletTest() : InputChardevTest("tablet", TYPE_CHARDEV_WCTABLET) {}

    int set_speed(int speed)
    {
        ZyvaSerialSetParams params = {speed, 'N', 8, 1};
        return zyva_chr_fe_ioctl(&fe_.fe, CHR_IOCTL_SERIAL_SET_PARAMS, &params);
    }

    // The tablet at 9600 with nothing queued.
    void wake()
    {
        // A repeated 9600 does not reset the tablet, so on later calls it is the open_up and take
        // below that clear what is left.
        ASSERT_EQ(set_speed(9600), 0);
        fe_.open_up();
        take();
    }

    void pointer(int64_t x, int64_t y) { send_motion(INPUT_EVENT_KIND_ABS, x, y); }
};

TEST_F(WctabletTest, AnnouncesItselfWhenTheFrontEndAsks)
{
    EXPECT_EQ(chr_->be_open, 1);
    EXPECT_EQ(fe_.count(CHR_EVENT_OPENED), 1);
    ASSERT_EQ(kIdentification.size(), 61u);
    fe_.open_up();
    EXPECT_EQ(fe_.in, kIdentification);
}

TEST_F(WctabletTest, DeafUntilTheLineRunsAt9600)
{
    EXPECT_EQ(fe_.write("~#"), 2);
    EXPECT_EQ(set_speed(4800), 0);
    // The write reports all 5 bytes as taken even though the tablet ignores them, so a guest
    // cannot tell from the count.
    EXPECT_EQ(fe_.write("~#RE\r"), 5);
    fe_.open_up();
    // The speed change dropped the identification string, and the tablet
    // ignored the commands.
    EXPECT_EQ(fe_.in, "");
}

TEST_F(WctabletTest, TheSameSpeedTwiceDoesNotReset)
{
    EXPECT_EQ(set_speed(9600), 0);
    fe_.room = 0;
    fe_.write("~#");
    EXPECT_EQ(set_speed(9600), 0);
    fe_.open_up();
    EXPECT_EQ(fe_.in, "~#CT-0045R,V1.3-5,");

    fe_.room = 0;
    fe_.write("RE\r");
    // Leaving 9600 and coming back is a real change: the queued answer to RE is lost, and fe_.in
    // still holds just the first answer.
    EXPECT_EQ(set_speed(19200), 0);
    EXPECT_EQ(set_speed(9600), 0);
    fe_.open_up();
    EXPECT_EQ(fe_.in, "~#CT-0045R,V1.3-5,");
}

TEST_F(WctabletTest, OtherControlRequestsAreNotSupported)
{
    int arg = 0;
    EXPECT_EQ(zyva_chr_fe_ioctl(&fe_.fe, 13, &arg), -ENOTSUP);
    EXPECT_EQ(zyva_chr_fe_ioctl(&fe_.fe, 0, &arg), -ENOTSUP);
}

TEST_F(WctabletTest, Commands)
{
    struct Case {
        const char *name;
        std::string input;
        Bytes answer;
    };
    // An empty answer means that the command was consumed silently. "REX" shows that a command
    // must match up to its line end and not just by its first letters.
    const Case cases[] = {
        {"model", "~#", bytes_of("~#CT-0045R,V1.3-5,")},
        {"configuration", "RE\r", bytes_of("96,N,8,0")},
        {"configuration after at signs and line ends", "@@\r\n@RE\n", bytes_of("96,N,8,0")},
        {"test", std::string("TS\x41\r"), {0xa3, 0x7e, 0x16, 0x03, 0x7f, 0x7f, 0x00}},
        {"test, top bit", std::string("TS\xff\r"), {0xa3, 0x7f, 0x28, 0x03, 0x7f, 0x7f, 0x00}},
        {"stop", "SP\r", {}},
        {"unknown", "XYZ\r", {}},
        {"RE with more letters", "REX\r", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wake();
        EXPECT_EQ(fe_.write(c.input), static_cast<int>(c.input.size()));
        EXPECT_EQ(take(), c.answer);
    }
}

TEST_F(WctabletTest, ACommandMayArriveInPieces)
{
    wake();
    fe_.write("R");
    fe_.write("E");
    // Without a line end the command stays buffered across writes and is not answered.
    EXPECT_TRUE(take().empty());
    fe_.write("\r");
    EXPECT_EQ(take(), bytes_of("96,N,8,0"));
}

TEST_F(WctabletTest, OneCommandPerWrite)
{
    wake();
    fe_.write("RE\rRE\r");
    EXPECT_EQ(take(), bytes_of("96,N,8,0"));
    // The second waits for the next write.
    fe_.write("\n");
    EXPECT_EQ(take(), bytes_of("96,N,8,0"));
}

TEST_F(WctabletTest, AFullLineWithoutAnEndIsDropped)
{
    wake();
    EXPECT_EQ(fe_.write(std::string(120, 'A')), 120);
    // Its first 99 bytes filled the command buffer, which could never see
    // a line end; the tablet listens again.
    EXPECT_EQ(fe_.write("RE\r"), 3);
    EXPECT_EQ(take(), bytes_of("96,N,8,0"));
}

TEST_F(WctabletTest, PositionPackets)
{
    wake();
    // The position is remembered although no packet is sent, and ST below reports it at once.
    pointer(0x7fff, 0);
    // Not started: no packets.
    EXPECT_TRUE(take().empty());

    fe_.write("ST\r");
    EXPECT_EQ(take(), (Bytes{0xe0, 0x27, 0x2c, 0x00, 0x00, 0x00, 0x00}));

    struct Case {
        int64_t x, y;
        bool left;
        Bytes packet;
    };
    // Each coordinate is scaled and split into two 7-bit bytes, high one first: 3774 = 0x1d * 128
    // + 0x3e. A held left button turns the first byte from 0xe0 into 0xa0.
    const Case cases[] = {
        {0, 0, false, {0xe0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // Y: 0x7fff * 0.1152 = 3774.8 -> 3774.
        {0, 0x7fff, false, {0xe0, 0x00, 0x00, 0x00, 0x1d, 0x3e, 0x00}},
        {1000, 2000, false, {0xe0, 0x01, 0x19, 0x00, 0x01, 0x66, 0x00}},
        {0x7fff, 0, true, {0xa0, 0x27, 0x2c, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        // The button change makes no packet by itself; it travels with the position sent next, so
        // take() finds a single packet.
        send_button(INPUT_BUTTON_LEFT, c.left);
        pointer(c.x, c.y);
        EXPECT_EQ(take(), c.packet);
    }

    fe_.write("SP\r");
    pointer(1, 1);
    EXPECT_TRUE(take().empty());
}

TEST_F(WctabletTest, QueueHoldsAtMost512Bytes)
{
    wake();
    fe_.write("ST\r");
    take();
    fe_.room = 0;
    // 80 packets would need 560 bytes. 73 take 511, and a 74th would reach 518, past the limit of
    // 512.
    for (int i = 0; i < 80; i++) {
        pointer(i, i);
    }
    fe_.open_up();
    // 73 packets of 7 bytes fit; the rest were dropped whole.
    EXPECT_EQ(fe_.in.size(), 73u * 7);
}

} // namespace
