// The CSR BlueCore UART: control lines, the CSR negotiation and keep-alive
// packets, the firmware's address download, H4 framing and padding, the
// character time, and what it does with input it cannot frame.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../timer/timer-clock.h"
#include "chardev/char-fe.h"
#include "chardev/char-serial-ioctl.h"
#include "hci-front.h"

namespace {

class BtCsrTest : public HciFront {
  protected:
    // The raw bytes that come back for h4, padding included.
    Bytes raw(const char *h4)
    {
        rx.clear();
        EXPECT_EQ(write(hex_bytes(h4)), int(hex_bytes(h4).size())) << h4;
        drain();
        Bytes out = rx;
        rx.clear();
        return out;
    }
    std::string raw_with_stderr(const char *h4, std::string *err)
    {
        ::testing::internal::CaptureStderr();
        Bytes out = raw(h4);
        *err = ::testing::internal::GetCapturedStderr();
        return bytes_hex(out);
    }
};

TEST_F(BtCsrTest, CsrPacketsAndFraming)
{
    Bytes firmware = hex_bytes("01 00 fc 1a");
    for (int i = 0; i < 26; i++) {
        firmware.push_back(uint8_t(0x40 + i));
    }
    firmware[4 + 12] = 0x01;
    firmware[4 + 13] = 0x00;
    std::string firmware_hex = bytes_hex(firmware);
    struct Case {
        const char *name;
        std::string in;
        const char *out;
        const char *message;
    } cases[] = {
        {"negotiation", "06 0a 00 a0 01 00 00 4c 00 96 00 00", "060a20a00100004c0096ffff", ""},
        {"bad negotiation", "06 0a 00 a0 01 00 00 4c 00 96 00 01", "",
         "csrhci_in_packet: got a bad NEG packet"},
        {"keep-alive", "07 00 55 00", "0702cc00", ""},
        {"bad keep-alive", "07 00 56 00", "", "csrhci_in_packet: got a bad ALIVE packet"},
        {"event from the host", "04 0e 01 00", "", "csrhci_in_packet: got a bad packet"},
        {"vendor command, other OCF", "01 01 fc 00", "", "got a bad CMD packet"},
        {"vendor command without address", "01 00 fc 02 00 00", "04ff0b0000000000000000000000",
         ""},
        // The vendor command's length is rounded up to even: 3 means 4.
        {"vendor command of odd length", "01 00 fc 03 01 02 03 04", "04ff0b0000000000000000000000",
         ""},
        {"address download", firmware_hex, "04ff0b0000000000000000000000",
         "csrhci_in_packet_vendor: bd_address loaded from firmware: 59:58:56:52:55:54"},
        // Reset: Command Status of 4 parameters, one byte of padding.
        {"event padding", "01 03 0c 00", "040f04" "0001030c" "00", ""},
        // Read Scan Enable: 5 parameters, no padding.
        {"no padding", "01 19 0c 00", "040e05" "01190c0000", ""},
    };
    for (const Case &c : cases) {
        std::string err;
        std::string out = raw_with_stderr(c.in.c_str(), &err);
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(err.empty(), !*c.message) << c.name << ": " << err;
    }
    // The controller took the downloaded address.
    EXPECT_EQ(bytes_hex(raw("01 09 10 00")), "040e0a01091000" "595856525554" "00");
}

TEST_F(BtCsrTest, InputItCannotFrameIsDroppedAndAssemblyStartsOver)
{
    struct Case {
        const char *name;
        const char *in;
        const char *message;
    } cases[] = {
        {"unknown type byte", "05 00", "csrhci_chr_write: unknown packet type 05"},
        {"type byte 0", "00 01", "csrhci_chr_write: unknown packet type 00"},
        {"ACL longer than the input buffer", "02 21 20 fc 0f",
         "csrhci_chr_write: packet of 4097 bytes is too long"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(raw_with_stderr(c.in, &err), "") << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        // The next packet is framed from its first byte.
        EXPECT_EQ(bytes_hex(raw("07 00 55 00")), "0702cc00") << c.name;
    }
    // The largest ACL packet that fits is taken whole (and dropped by the
    // controller: no such link).
    Bytes big = hex_bytes("02 21 20 fb 0f");
    big.resize(4096);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(write(big), 4096);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("bt_submit_acl: invalid ACL handle 021"), std::string::npos) << err;
    EXPECT_EQ(bytes_hex(raw("07 00 55 00")), "0702cc00");
}

TEST_F(BtCsrTest, ControlLinesGateTheChip)
{
    // Reset falls: nothing is taken.
    set_pin(0, 0);
    EXPECT_EQ(write(hex_bytes("07 00 55 00")), 0);
    // Wakeup is still high: raising reset enables it again, with the
    // character time of reset (a second).
    set_pin(0, 1);
    rx.clear();
    EXPECT_EQ(write(hex_bytes("07 00 55 00")), 4);
    drain();
    EXPECT_EQ(bytes_hex(rx), "07");
    warp_to(vclock() + 3000000000LL);
    EXPECT_EQ(bytes_hex(rx), "0702cc00");

    // Dropping reset while output is queued empties the FIFO.
    ZyvaSerialSetParams slow = {115200, 'N', 8, 1};
    ASSERT_EQ(zyva_chr_fe_ioctl(&fe, CHR_IOCTL_SERIAL_SET_PARAMS, &slow), 0);
    rx.clear();
    EXPECT_EQ(write(hex_bytes("01 02 10 00")), 4);
    EXPECT_EQ(rx.size(), 2u);
    set_pin(0, 0);
    warp_to(vclock() + 1000000);
    EXPECT_EQ(rx.size(), 2u);
    // Low wakeup with high reset is not enough.
    set_pin(1, 0);
    set_pin(0, 1);
    EXPECT_EQ(write(hex_bytes("07 00 55 00")), 0);
    set_pin(1, 1);
    EXPECT_EQ(write(hex_bytes("07 00 55 00")), 4);
}

TEST_F(BtCsrTest, BytesLeaveOnePerCharacterTime)
{
    ZyvaSerialSetParams params = {115200, 'N', 8, 1};
    ASSERT_EQ(zyva_chr_fe_ioctl(&fe, CHR_IOCTL_SERIAL_SET_PARAMS, &params), 0);
    rx.clear();
    int64_t start = vclock();
    // The event's queueing and the packet's end each send a byte at once.
    ASSERT_EQ(write(hex_bytes("01 03 0c 00")), 4);
    EXPECT_EQ(rx.size(), 2u);
    warp_to(start + 8679);
    EXPECT_EQ(rx.size(), 2u);
    warp_to(start + 8680);
    EXPECT_EQ(rx.size(), 3u);
    warp_to(start + 2 * 8680);
    EXPECT_EQ(rx.size(), 4u);
    warp_to(start + 7 * 8680);
    EXPECT_EQ(bytes_hex(rx), "040f04" "0001030c" "00");
}

TEST_F(BtCsrTest, ModemLines)
{
    int lines = 0;
    ASSERT_EQ(zyva_chr_fe_ioctl(&fe, CHR_IOCTL_SERIAL_GET_TIOCM, &lines), 0);
    EXPECT_EQ(lines, CHR_TIOCM_CTS);
    int set = CHR_TIOCM_RTS | CHR_TIOCM_DTR | CHR_TIOCM_CTS;
    ASSERT_EQ(zyva_chr_fe_ioctl(&fe, CHR_IOCTL_SERIAL_SET_TIOCM, &set), 0);
    // RTS falling takes CTS away.
    set = CHR_TIOCM_DTR | CHR_TIOCM_CTS;
    ASSERT_EQ(zyva_chr_fe_ioctl(&fe, CHR_IOCTL_SERIAL_SET_TIOCM, &set), 0);
    ASSERT_EQ(zyva_chr_fe_ioctl(&fe, CHR_IOCTL_SERIAL_GET_TIOCM, &lines), 0);
    EXPECT_EQ(lines, CHR_TIOCM_DTR);
    // Setting the line speed gives it back.
    ZyvaSerialSetParams params = {9600, 'N', 8, 1};
    ASSERT_EQ(zyva_chr_fe_ioctl(&fe, CHR_IOCTL_SERIAL_SET_PARAMS, &params), 0);
    ASSERT_EQ(zyva_chr_fe_ioctl(&fe, CHR_IOCTL_SERIAL_GET_TIOCM, &lines), 0);
    EXPECT_EQ(lines, CHR_TIOCM_DTR | CHR_TIOCM_CTS);
    int brk = 1;
    EXPECT_EQ(zyva_chr_fe_ioctl(&fe, CHR_IOCTL_SERIAL_SET_BREAK, &brk), -ENOTSUP);
    params.speed = 0;
    EXPECT_EQ(zyva_chr_fe_ioctl(&fe, CHR_IOCTL_SERIAL_SET_PARAMS, &params), -EINVAL);
}

TEST_F(BtCsrTest, FullOutputFifoDropsPacketsAndCarriesOn)
{
    // The front end takes nothing: answers pile up.  Each Read Local
    // Supported Commands answer is 72 bytes with its padding.
    accepting = false;
    ::testing::internal::CaptureStderr();
    int sent = 0;
    for (; sent < 200; sent++) {
        ASSERT_EQ(write(hex_bytes("01 02 10 00")), 4);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("csrhci_out_packet: can't alloc 72 bytes"), std::string::npos) << err;
    accepting = true;
    warp_to(vclock() + 20000);
    std::vector<Bytes> pkts = packets();
    // 4096 / 72 answers fit before the wrap point, one more runs past it.
    EXPECT_EQ(pkts.size(), 4096u / 72 + 1);
    for (const Bytes &p : pkts) {
        EXPECT_EQ(p.size(), 71u);
    }
    EXPECT_TRUE(rx.empty());
    EXPECT_EQ(bytes_hex(raw("07 00 55 00")), "0702cc00");
}

} // namespace
