// The emulated host controller driven by a host stack through
// "chardev-hci": commands and their events, inquiry, outgoing and incoming
// links, ACL data, hold mode.  The packets' framing and fields are decoded
// by scapy's HCI layers as the outside check.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "../timer/timer-clock.h"
#include "hci-front.h"
#include "hw/bt/bt.h"

namespace {

using Lines = std::vector<std::string>;

// A device on the scatternet standing for a peer: it accepts links at once
// (or keeps the request when told to wait) and echoes ACL data.
struct TestPeer {
    // Embedded by value so that peer_of can step back from the BtDevice pointer a callback
    // receives to the TestPeer around it.
    BtDevice dev;
    // When set, a connection request is left unanswered and the test has to complete the link
    // itself.
    bool wait;
    // The link this peer accepted last. The peer side allocates it, and peer_disconnect_slave
    // frees it and clears this pointer.
    BtLink *link;
    // The start of the latest ACL payload, at most 64 bytes; each new packet overwrites the one
    // before.
    uint8_t got[64];
    int got_len;
    // 1 when the latest payload began an L2CAP frame (boundary flags 2), 0 when it continued one
    // (flags 1).
    int got_start;
    int disconnects;
    uint8_t disconnect_reason;
};

// Valid just for devices made by new_peer. A controller's BtDevice is not inside a TestPeer, so
// the pointer arithmetic would land in foreign memory.
TestPeer *peer_of(BtDevice *dev)
{
    return container_of(dev, TestPeer, dev);
}

// Answers from inside the request call, so a test sees the connection's outcome in the same
// exchange as its Create Connection. The answer is a fresh heap link, separate from req, which
// carries just the two ends.
void peer_connection_request(BtLink *req)
{
    TestPeer *p = peer_of(req->slave);
    if (p->wait) {
        return;
    }
    auto *link = g_new0(BtLink, 1);
    link->slave = req->slave;
    link->host = req->host;
    // Stored before the completion call, since that call may drop the link at once, as happens
    // when no handle is free. peer_disconnect_slave then frees the link and clears this field; a
    // store afterwards would leave a dangling pointer.
    p->link = link;
    req->host->reject_reason = 0;
    req->host->lmp_connection_complete(link);
}

// Records the payload for the test and sends it back with the same start flag, so a packet sent
// with boundary flags 2 returns with 2, and one sent with 1 returns with 1.
void peer_acl_data(BtLink *link, const uint8_t *data, int start, int len)
{
    TestPeer *p = peer_of(link->slave);
    // The copy is cut to the buffer's 64 bytes, while the echo below still carries the full len.
    p->got_len = std::min(len, int(sizeof(p->got)));
    memcpy(p->got, data, p->got_len);
    p->got_start = start;
    link->host->lmp_acl_resp(link, data, start, len);
}

// Ends the life of the link: the peer allocated it, so the peer frees it here. The reason is read
// from the peer's own device, where the side that disconnects has left it;
// ConnectionAclAndDisconnection finds 0x13 there.
void peer_disconnect_slave(BtLink *link)
{
    TestPeer *p = peer_of(link->slave);
    p->disconnects++;
    p->disconnect_reason = p->dev.reject_reason;
    p->link = nullptr;
    g_free(link);
}

// Creates a peer and puts it on the scatternet. The fields and callbacks are filled in after
// bt_device_init so that the initialisation cannot overwrite them.
TestPeer *new_peer(BtScatternet *net, const char *name)
{
    auto *p = g_new0(TestPeer, 1);
    bt_device_init(&p->dev, net);
    p->dev.lmp_name = name;
    p->dev.dev_class[0] = 0x40;
    p->dev.dev_class[1] = 0x05;
    p->dev.dev_class[2] = 0x00;
    // This value and lmp_caps have bytes that all differ, so a wrong byte order would show: 0x1234
    // appears in events as 3412, and the capabilities as 0807060504030201.
    p->dev.clock_offset = 0x1234;
    p->dev.lmp_caps = 0x0102030405060708ULL;
    p->dev.lmp_connection_request = peer_connection_request;
    p->dev.lmp_acl_data = peer_acl_data;
    p->dev.lmp_disconnect_slave = peer_disconnect_slave;
    return p;
}

// The address as bare hex in stored byte order, the order HCI packets use, so the same string
// serves for building a command and for checking an event.
std::string addr_hex(const BtDevice &d)
{
    return bytes_hex(Bytes(d.bd_addr.b, d.bd_addr.b + 6));
}

// A second controller whose host is the test itself.
struct DirectHost {
    BtHciInterface *hci;
    // Packets as the controller hands them over, without the leading H4 type byte: an event starts
    // with its code, ACL data with its handle.
    std::vector<Bytes> events;
    std::vector<Bytes> acl;

    // A plain static function, as the C interface needs; the object comes back through opaque. The
    // bytes are copied into a new vector, so nothing here depends on the controller's buffer after
    // the call.
    static void evt(void *opaque, const uint8_t *d, int n)
    {
        static_cast<DirectHost *>(opaque)->events.emplace_back(d, d + n);
    }
    static void acl_in(void *opaque, const uint8_t *d, int n)
    {
        static_cast<DirectHost *>(opaque)->acl.emplace_back(d, d + n);
    }
    // Its address: 52:54:00:12:34:57, next to the front end's controller.
    explicit DirectHost(BtScatternet *net) : hci(bt_new_hci(net))
    {
        static const uint8_t addr[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
        hci->bdaddr_set(hci, addr);
        // The controller keeps this raw pointer, so the object must stay at its address for as
        // long as the controller can deliver packets.
        hci->opaque = this;
        hci->evt_recv = evt;
        hci->acl_recv = acl_in;
    }
    // Takes the command without its H4 type, opcode first. The tests read events right after this
    // call with no drain, because the controller answers straight into the callbacks.
    void cmd(const char *hex)
    {
        Bytes b = hex_bytes(hex);
        hci->cmd_send(hci, b.data(), int(b.size()));
    }
    // The events as H4 packets.
    std::vector<Bytes> h4_events() const
    {
        std::vector<Bytes> out;
        for (const Bytes &e : events) {
            // Type 4 marks an H4 event, which lets decode treat these packets like those from the
            // serial port.
            out.push_back(Bytes{4});
            out.back().insert(out.back().end(), e.begin(), e.end());
        }
        return out;
    }
    void send_acl(const char *hex)
    {
        Bytes b = hex_bytes(hex);
        hci->acl_send(hci, b.data(), int(b.size()));
    }
};

class BtHciTest : public HciFront {
  protected:
    Lines run(const char *hex) { return decode(exchange(hex_bytes(hex))); }
    // Create Connection to dev; the handle of its Connection Complete.
    uint16_t connect(const BtDevice &dev)
    {
        // After the address come packet types 0xcc18, page scan repetition mode 2, a reserved
        // byte, clock offset 0 and permission for a role switch.
        std::string cmd = "01 05 04 0d " + addr_hex(dev) + " 18 cc 02 00 00 00 01";
        std::vector<Bytes> pkts = exchange(hex_bytes(cmd.c_str()));
        // Expects Command Status and then Connection Complete. The latter is 14 bytes: type, code
        // and length, then 11 of parameters, with the status at index 3 and the handle, low byte
        // first, at 4 and 5.
        if (pkts.size() != 2 || pkts[1].size() != 14 || pkts[1][1] != 0x03 || pkts[1][3] != 0) {
            ADD_FAILURE() << "connection to " << addr_hex(dev) << " failed";
            // 0 can stand for failure because the controller hands out handles from 0x20 to 0x2f.
            return 0;
        }
        return uint16_t(pkts[1][4] | pkts[1][5] << 8);
    }
};

// Reset is answered here with event 0x0f, Command Status, and not with Command Complete, 0x0e.
TEST_F(BtHciTest, ResetIsAnsweredWithCommandStatus)
{
    EXPECT_EQ(run("01 03 0c 00"), (Lines{"event 0x0f len 4 status 0 opcode 0x0c03"}));
}

// The decoder prints the address last byte first: 56:34:12:00:54:52 is what travels as 52 54 00 12
// 34 56.
TEST_F(BtHciTest, ReadBdAddrGivesTheOptionsAddress)
{
    EXPECT_EQ(run("01 09 10 00"),
              (Lines{"event 0x0e len 10 complete opcode 0x1009 status 0 addr 56:34:12:00:54:52"}));
}

// No link exists in this test, so commands naming handle 0x21 come back with status 2, unknown
// connection. Statuses are printed in decimal: 18 is 0x12, invalid parameters, and 1 is an unknown
// command.
TEST_F(BtHciTest, InformationalCommands)
{
    struct Case {
        const char *cmd;
        const char *answer;
    } cases[] = {
        {"01 01 10 00", "event 0x0e len 12 complete opcode 0x1001 status 0 rest 0307a60300a007a6"},
        {"01 03 10 00", "event 0x0e len 12 complete opcode 0x1003 status 0 rest 5f35857e9b190080"},
        {"01 04 10 01 00",
         "event 0x0e len 14 complete opcode 0x1004 status 0 rest 00005f35857e9b190080"},
        {"01 04 10 01 01",
         "event 0x0e len 14 complete opcode 0x1004 status 0 rest 01000000000000000000"},
        {"01 05 10 00", "event 0x0e len 11 complete opcode 0x1005 status 0 rest 00020001000000"},
        {"01 07 10 00", "event 0x0e len 5 complete opcode 0x1007 status 0 rest 00"},
        {"01 15 0c 00", "event 0x0e len 6 complete opcode 0x0c15 status 0 rest 401f"},
        {"01 16 0c 02 00 00", "event 0x0e len 4 complete opcode 0x0c16 status 18"},
        {"01 19 0c 00", "event 0x0e len 5 complete opcode 0x0c19 status 0 rest 00"},
        {"01 45 0c 01 02", "event 0x0e len 4 complete opcode 0x0c45 status 18"},
        {"01 03 14 02 21 00", "event 0x0e len 7 complete opcode 0x1403 status 2 rest 2100ff"},
        {"01 09 08 02 21 00", "event 0x0e len 7 complete opcode 0x0809 status 2 rest 2100 01"},
        {"01 1a 04 06 01 02 03 04 05 06",
         "event 0x0e len 10 complete opcode 0x041a status 18 rest 010203040506"},
        {"01 06 04 03 21 00 13", "event 0x0f len 4 status 2 opcode 0x0406"},
        {"01 ff 0f 00", "event 0x0f len 4 status 1 opcode 0x0fff"},
    };
    // Each row expects exactly one event in reply.
    for (const Case &c : cases) {
        Lines got = run(c.cmd);
        std::string want = c.answer;
        // Spaces inside "rest" only help the reader.
        for (size_t at = want.find("rest "); at != std::string::npos && at + 5 < want.size();) {
            // Each pass removes one space after the "rest " label, so "rest 2100 01" becomes "rest
            // 210001". The loop needs no step of its own, since it stops once no space is left;
            // answers without the label skip it.
            size_t sp = want.find(' ', at + 5);
            if (sp == std::string::npos) {
                break;
            }
            want.erase(sp, 1);
        }
        EXPECT_EQ(got, Lines{want}) << c.cmd;
    }
}

// The event length 0x44 is 68: packet count, two opcode bytes, status and the 64-byte table.
TEST_F(BtHciTest, SupportedCommandsAreSixtyFourBytes)
{
    std::vector<Bytes> pkts = exchange(hex_bytes("01 02 10 00"));
    ASSERT_EQ(pkts.size(), 1u);
    Bytes want = hex_bytes("04 0e 44 01 02 10 00 bf 80 f9 03 b2 c0 03 c3 00 0f 80 00 c0 00 e8 13");
    // Pads the expectation with zeros to 71 bytes, so the last 48 bytes of the table must be zero.
    want.resize(3 + 68);
    EXPECT_EQ(pkts[0], want);
}

// The rows share one controller and their order matters: the truncated header in the second row is
// answered with opcode 0x1001, left over from the first row even though that command got no reply.
TEST_F(BtHciTest, MalformedCommands)
{
    struct Case {
        const char *cmd;
        Lines answer;
        const char *message;
    } cases[] = {
        // Declared length beyond the bytes present: ignored.
        {"01 01 10 05 00 00 00", {}, ""},
        // No full header: the previous opcode is echoed.
        {"01 03 0c", {"event 0x0f len 4 status 18 opcode 0x1001"},
         "bt_submit_hci: HCI packet too short (2B)"},
        // Enough declared, too few for the command.
        {"01 01 04 04 33 8b 9e 08", {"event 0x0f len 4 status 18 opcode 0x0401"},
         "bt_submit_hci: HCI packet too short (4B)"},
        // OCF 0 and OGF 0 are ignored.
        {"01 00 04 00", {}, ""},
        {"01 01 00 00", {}, ""},
        // Inquiry of length 0.
        {"01 01 04 05 33 8b 9e 00 00", {"event 0x0e len 4 complete opcode 0x0401 status 18"}, ""},
        // Cancelling no inquiry.
        {"01 02 04 00", {"event 0x0e len 4 complete opcode 0x0402 status 12"},
         "Inquiry Cancel should only be issued after"},
        {"01 04 04 00", {"event 0x0e len 4 complete opcode 0x0404 status 12"},
         "Inquiry Cancel should only be issued after"},
        // Host Number Of Completed Packets: one answer per bad handle.
        {"01 35 0c 05 02 21 00 22 00",
         {"event 0x0e len 4 complete opcode 0x0c35 status 18",
          "event 0x0e len 4 complete opcode 0x0c35 status 18"},
         ""},
        {"01 35 0c 03 02 21 00", {"event 0x0f len 4 status 18 opcode 0x0c35"},
         "HCI packet too short (3B)"},
    };
    // Straight to a controller: the UART's framing would wait for the bytes
    // a header promises.
    DirectHost host(net);
    for (const Case &c : cases) {
        host.events.clear();
        ::testing::internal::CaptureStderr();
        // Skips the "01 " at the front of the row, because DirectHost takes commands without the
        // H4 type.
        host.cmd(c.cmd + 3);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(decode(host.h4_events()), c.answer) << c.cmd;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.cmd << ": " << err;
    }
}

TEST_F(BtHciTest, InquiryFindsScanningPeersAndCompletesAfterItsLength)
{
    TestPeer *a = new_peer(net, "a");
    TestPeer *quiet = new_peer(net, "quiet");
    // Not scanning, so it must stay out of the results; the exact count of two events below proves
    // it.
    quiet->dev.inquiry_scan = 0;
    // Taken before the command starts the inquiry timer, so the deadline can be checked to the
    // nanosecond.
    int64_t start = vclock();
    Lines got = run("01 01 04 05 33 8b 9e 02 00");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "event 0x0f len 4 status 0 opcode 0x0401");
    // 15 bytes of parameters: response count, address, three page scan bytes, device class and
    // clock offset.
    EXPECT_EQ(got[1], "event 0x02 len 15 params 01" + addr_hex(a->dev) + "000000" + "400500" + "3412");
    // Length 2: 2.56 s.
    warp_to(start + 2560000000 - 1);
    EXPECT_TRUE(packets().empty());
    warp_to(start + 2560000000);
    drain();
    EXPECT_EQ(decode(packets()), (Lines{"event 0x01 len 1 params 00"}));
    // The inquiry is over: nothing to cancel.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run("01 02 04 00"), (Lines{"event 0x0e len 4 complete opcode 0x0402 status 12"}));
    ::testing::internal::GetCapturedStderr();

    // With RSSI, and a response budget of 1 that ends the inquiry at once.
    run("01 45 0c 01 01");
    // Length 0x30 would last 61.44 s, yet Inquiry Complete arrives in the same exchange because
    // the first response uses up the budget.
    got = run("01 01 04 05 33 8b 9e 30 01");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "event 0x22 len 15 params 01" + addr_hex(a->dev) + "0000" + "400500" + "3412" + "14");
    EXPECT_EQ(got[2], "event 0x01 len 1 params 00");
}

// A scanning peer is present, but with a response count of 0 each round yields just Inquiry
// Complete and no result.
TEST_F(BtHciTest, PeriodicInquiryWithNoBudgetCompletesEveryPeriod)
{
    new_peer(net, "a");
    int64_t start = vclock();
    // max 4, min 3, length 2, count 0.
    Lines got = run("01 03 04 09 04 00 03 00 33 8b 9e 02 00");
    EXPECT_EQ(got, (Lines{"event 0x0e len 4 complete opcode 0x0403 status 0",
                          "event 0x01 len 1 params 00"}));
    // The period is the maximum, 4 units of 1.28 s, so the next round completes at 5.12 s.
    warp_to(start + 4 * 1280000000LL);
    drain();
    EXPECT_EQ(decode(packets()), (Lines{"event 0x01 len 1 params 00"}));
    EXPECT_EQ(run("01 04 04 00"), (Lines{"event 0x0e len 4 complete opcode 0x0404 status 0"}));
    // A round still armed would have completed by 10.24 s; silence shows that leaving periodic
    // mode stopped the timer.
    warp_to(start + 8 * 1280000000LL);
    EXPECT_TRUE(packets().empty());
    // length < min < max is required.
    EXPECT_EQ(run("01 03 04 09 04 00 03 00 33 8b 9e 03 00"),
              (Lines{"event 0x0e len 4 complete opcode 0x0403 status 18"}));
}

TEST_F(BtHciTest, ConnectionAclAndDisconnection)
{
    TestPeer *peer = new_peer(net, "peer");
    std::string addr = addr_hex(peer->dev);
    Lines got = run(("01 05 04 0d " + addr + " 18 cc 02 00 00 00 01").c_str());
    EXPECT_EQ(got, (Lines{"event 0x0f len 4 status 0 opcode 0x0405",
                          "event 0x03 len 11 params 002100" + addr + "0100"}));

    // ACL out: the buffer is free at once, the peer gets the data and
    // echoes it.
    got = run("02 21 20 04 00 de ad be ef");
    EXPECT_EQ(got, (Lines{"event 0x13 len 5 completed 0121000100",
                          "acl handle 0x021 pb 2 bc 0 len 4 data deadbeef"}));
    EXPECT_EQ(Bytes(peer->got, peer->got + peer->got_len), hex_bytes("de ad be ef"));
    EXPECT_EQ(peer->got_start, 1);
    got = run("02 21 10 01 00 42");
    EXPECT_EQ(got[1], "acl handle 0x021 pb 1 bc 0 len 1 data 42");
    EXPECT_EQ(peer->got_start, 0);

    // Questions about the link.
    EXPECT_EQ(run("01 09 08 02 21 00"),
              (Lines{"event 0x0e len 7 complete opcode 0x0809 status 0 rest 210000"}));
    EXPECT_EQ(run("01 1b 04 02 21 00"),
              (Lines{"event 0x0f len 4 status 0 opcode 0x041b",
                     "event 0x0b len 11 params 0021000807060504030201"}));
    EXPECT_EQ(run("01 1f 04 02 21 00"), (Lines{"event 0x0f len 4 status 0 opcode 0x041f",
                                               "event 0x1c len 5 params 0021003412"}));
    // Cancelling a connection that is already up gives status 11, connection already exists, and
    // leaves the link in place.
    EXPECT_EQ(run(("01 08 04 06 " + addr).c_str()),
              (Lines{"event 0x0e len 10 complete opcode 0x0408 status 11 rest " + addr}));

    // The two ends learn different reasons: the local host is told 0x16, closed by itself, while
    // the peer gets the 0x13 given in the command.
    got = run("01 06 04 03 21 00 13");
    EXPECT_EQ(got, (Lines{"event 0x0f len 4 status 0 opcode 0x0406",
                          "event 0x05 len 4 disconnected handle 0x021 reason 0x16"}));
    EXPECT_EQ(peer->disconnects, 1);
    EXPECT_EQ(peer->disconnect_reason, 0x13);
    // The handle is gone.
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(run("02 21 20 01 00 00").empty());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("bt_submit_acl: invalid ACL handle 021"),
              std::string::npos);
}

// The command itself is accepted; the failed page shows up in Connection Complete, with status 2
// and handle 0.
TEST_F(BtHciTest, ConnectionToNoDeviceCompletesWithNoConnection)
{
    EXPECT_EQ(run("01 05 04 0d 01 02 03 04 05 06 18 cc 02 00 00 00 01"),
              (Lines{"event 0x0f len 4 status 0 opcode 0x0405",
                     "event 0x03 len 11 params 020000010203040506" "0100"}));
}

// Sent directly to a controller, since the serial framing would wait for the missing bytes. An ACL
// header takes 4 bytes and a SCO header 3, so "21 20 01" and "21 00" are cut inside the header.
TEST_F(BtHciTest, MalformedAclAndScoAreDroppedWithAMessage)
{
    TestPeer *peer = new_peer(net, "peer");
    DirectHost host(net);
    host.cmd(("05 04 0d " + addr_hex(peer->dev) + " 18 cc 02 00 00 00 01").c_str());
    ASSERT_EQ(host.events.size(), 2u);
    // Event 03, length 0b, status 00, handle 0x0021: the rows below rely on this handle.
    ASSERT_EQ(bytes_hex(host.events[1]).substr(0, 10), "030b002100");
    struct Case {
        char kind;
        const char *packet;
        bool delivered;
        const char *message;
    } cases[] = {
        {'a', "21 20 01", false, "bt_submit_acl: ACL packet too short (3B)"},
        {'a', "21 20 05 00 01 02", false, "bt_submit_acl: ACL packet too short (2B < 5B)"},
        {'a', "2f 20 01 00 01", false, "bt_submit_acl: invalid ACL handle 02f"},
        // The first active broadcast names its handle; another is refused.
        {'a', "21 60 01 00 01", true, ""},
        {'a', "21 60 01 00 02", true, ""},
        {'s', "21 00", false, ""},
        {'s', "2f 00 00", false, "bt_submit_sco: invalid SCO handle 02f"},
        {'s', "21 00 02 00", false, "bt_submit_sco: SCO packet too short (1B < 2B)"},
        {'s', "21 00 01 00", false, ""},
    };
    for (const Case &c : cases) {
        host.events.clear();
        host.acl.clear();
        Bytes b = hex_bytes(c.packet);
        ::testing::internal::CaptureStderr();
        if (c.kind == 'a') {
            host.hci->acl_send(host.hci, b.data(), int(b.size()));
        } else {
            host.hci->sco_send(host.hci, b.data(), int(b.size()));
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.packet << ": " << err;
        // A row without a message also requires that nothing was printed.
        EXPECT_EQ(!*c.message, err.empty()) << c.packet << ": " << err;
        // The peer echoes, so a delivered packet brings one ACL packet back along with one event
        // that frees its buffer. A dropped packet brings neither.
        EXPECT_EQ(host.acl.size(), c.delivered ? 1u : 0u) << c.packet;
        EXPECT_EQ(host.events.size(), c.delivered ? 1u : 0u) << c.packet;
    }
}

TEST_F(BtHciTest, EventMaskSuppressesConnectionCompleteButNotCommandEvents)
{
    TestPeer *peer = new_peer(net, "peer");
    // Event code n is governed by mask bit n - 1. Connection Complete is code 3, bit 2, and 0xfb
    // has just that bit clear in the first byte.
    EXPECT_EQ(run("01 01 0c 08 fb ff ff ff ff 1f 00 00"),
              (Lines{"event 0x0e len 4 complete opcode 0x0c01 status 0"}));
    EXPECT_EQ(run(("01 05 04 0d " + addr_hex(peer->dev) + " 18 cc 02 00 00 00 01").c_str()),
              (Lines{"event 0x0f len 4 status 0 opcode 0x0405"}));
    // The link exists all the same.
    EXPECT_EQ(run("01 09 08 02 21 00"),
              (Lines{"event 0x0e len 7 complete opcode 0x0809 status 0 rest 210000"}));
    // Command Complete and Status are never masked.
    EXPECT_EQ(run("01 01 0c 08 00 00 00 00 00 00 00 00"),
              (Lines{"event 0x0e len 4 complete opcode 0x0c01 status 0"}));
    EXPECT_EQ(run("01 03 0c 00"), (Lines{"event 0x0f len 4 status 0 opcode 0x0c03"}));
}

TEST_F(BtHciTest, HandlesWrapAfterFifteenLinks)
{
    std::vector<uint16_t> handles;
    for (int i = 0; i < 16; i++) {
        handles.push_back(connect(new_peer(net, "p")->dev));
    }
    // The first handle is 0x21, not 0x20: allocation starts after 0x20 and comes back to it last,
    // as the sixteenth.
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(handles[i], 0x21 + i);
    }
    EXPECT_EQ(handles[15], 0x20);
    // A seventeenth link finds no free handle: the peer's link is dropped.
    TestPeer *extra = new_peer(net, "p");
    std::vector<Bytes> pkts =
        exchange(hex_bytes(("01 05 04 0d " + addr_hex(extra->dev) + " 18 cc 02 00 00 00 01").c_str()));
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[1][3], 0x02);
    // The peer had already accepted, so the controller has to disconnect it as well as report the
    // failure to its host.
    EXPECT_EQ(extra->disconnects, 1);
}

TEST_F(BtHciTest, TheBroadcastHandleIsNotGivenToANewLink)
{
    std::vector<TestPeer *> peers;
    for (int i = 0; i < 16; i++) {
        peers.push_back(new_peer(net, "p"));
        ASSERT_NE(connect(peers.back()->dev), 0);
    }
    // An active-slave broadcast on 0x22 makes it the broadcast handle.
    EXPECT_EQ(run("02 22 60 01 00 5a").size(), 2u);
    // Both handles are freed so that the choice is visible: without the reservation 0x22 would be
    // taken first.
    run("01 06 04 03 22 00 13");
    run("01 06 04 03 23 00 13");
    // The allocator goes on from 0x20: 0x21 is taken, 0x22 is the
    // broadcast handle, 0x23 is free.
    EXPECT_EQ(connect(new_peer(net, "q")->dev), 0x23);
}

TEST_F(BtHciTest, SeventeenthPendingConnectionIsRefused)
{
    TestPeer *first = nullptr;
    for (int i = 0; i < 16; i++) {
        TestPeer *p = new_peer(net, "slow");
        // Set before the command is sent, since the peer would otherwise accept during it. The
        // request then stays pending, and Command Status is the sole reply.
        p->wait = true;
        first = first ? first : p;
        EXPECT_EQ(run(("01 05 04 0d " + addr_hex(p->dev) + " 18 cc 02 00 00 00 01").c_str()),
                  (Lines{"event 0x0f len 4 status 0 opcode 0x0405"}));
    }
    TestPeer *p = new_peer(net, "slow");
    // Status 13 is 0x0d, limited resources: 16 pending requests fill the controller's table.
    EXPECT_EQ(run(("01 05 04 0d " + addr_hex(p->dev) + " 18 cc 02 00 00 00 01").c_str()),
              (Lines{"event 0x0f len 4 status 13 opcode 0x0405"}));
    // Cancelling an awaited one, then one that is not.
    std::string addr = addr_hex(first->dev);
    EXPECT_EQ(run(("01 08 04 06 " + addr).c_str()),
              (Lines{"event 0x0e len 10 complete opcode 0x0408 status 0 rest " + addr}));
    // The first cancel removed the entry, so the second finds nothing and gets status 2.
    EXPECT_EQ(run(("01 08 04 06 " + addr).c_str()),
              (Lines{"event 0x0e len 10 complete opcode 0x0408 status 2 rest " + addr}));
    // Its late answer is then refused and the link dropped.
    BtDevice *controller = net->devices;
    while (controller->next) {
        controller = controller->next;
    }
    // Does by hand what peer_connection_request would have done without wait, now that the request
    // is cancelled.
    auto *link = g_new0(BtLink, 1);
    link->slave = &first->dev;
    link->host = controller;
    first->link = link;
    controller->reject_reason = 0;
    controller->lmp_connection_complete(link);
    drain();
    EXPECT_EQ(decode(packets()), (Lines{"event 0x03 len 11 params 020000" + addr + "0100"}));
    EXPECT_EQ(first->disconnects, 1);
}

TEST_F(BtHciTest, NamesLocalAndRemote)
{
    TestPeer *peer = new_peer(net, "zyva-peer");
    Bytes name = hex_bytes("01 13 0c f8");
    const char local[] = "host name";
    // sizeof counts the terminating NUL; resize then fills the field to the 248 bytes (0xf8)
    // declared in the header.
    name.insert(name.end(), local, local + sizeof(local));
    name.resize(4 + 248);
    EXPECT_EQ(decode(exchange(name)), (Lines{"event 0x0e len 4 complete opcode 0x0c13 status 0"}));
    std::vector<Bytes> pkts = exchange(hex_bytes("01 14 0c 00"));
    ASSERT_EQ(pkts.size(), 1u);
    ASSERT_EQ(pkts[0].size(), 3u + 4 + 248);
    // The name starts at index 7, after the 3 header bytes, the packet count, the opcode and the
    // status.
    EXPECT_STREQ(reinterpret_cast<const char *>(&pkts[0][7]), "host name");

    pkts = exchange(hex_bytes(("01 19 04 0a " + addr_hex(peer->dev) + " 01 00 00 00").c_str()));
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(decode({pkts[0]}), (Lines{"event 0x0f len 4 status 0 opcode 0x0419"}));
    ASSERT_EQ(pkts[1].size(), 3u + 1 + 6 + 248);
    EXPECT_EQ(pkts[1][1], 0x07);
    // Here the name starts at index 10: 3 header bytes, the status and the 6 address bytes come
    // first.
    EXPECT_STREQ(reinterpret_cast<const char *>(&pkts[1][10]), "zyva-peer");
    // Not pageable: no name.
    peer->dev.page_scan = 0;
    EXPECT_EQ(run(("01 19 04 0a " + addr_hex(peer->dev) + " 01 00 00 00").c_str()),
              (Lines{"event 0x0f len 4 status 2 opcode 0x0419"}));
}

// The peer's link is the same object the controller works on, so its acl_mode shows the change
// from the peer's side: 1 while on hold, 0 after.
TEST_F(BtHciTest, HoldModeEndsByTimer)
{
    TestPeer *peer = new_peer(net, "peer");
    ASSERT_EQ(connect(peer->dev), 0x21);
    // max 0x20 slots, min 0x10.
    int64_t start = vclock();
    EXPECT_EQ(run("01 01 08 06 21 00 20 00 10 00"),
              (Lines{"event 0x0f len 4 status 0 opcode 0x0801",
                     "event 0x14 len 6 params 00210001" "2000"}));
    EXPECT_EQ(peer->link->acl_mode, 1);
    // A second change while on hold is refused.
    EXPECT_EQ(run("01 01 08 06 21 00 20 00 10 00"),
              (Lines{"event 0x0f len 4 status 12 opcode 0x0801"}));
    // The hold lasts the maximum asked for: 0x20 slots of 625000 ns, 20 ms in all.
    warp_to(start + 0x20 * 625000);
    drain();
    EXPECT_EQ(decode(packets()), (Lines{"event 0x14 len 6 params 0021000000" "00"}));
    EXPECT_EQ(peer->link->acl_mode, 0);
    // Odd intervals are invalid.
    EXPECT_EQ(run("01 01 08 06 21 00 21 00 10 00"),
              (Lines{"event 0x0f len 4 status 18 opcode 0x0801"}));
}

TEST_F(BtHciTest, TwoControllersLinkOnlyAfterTheirHostsEnableScanning)
{
    DirectHost other(net);
    // Reset turned the other's scanning off: no inquiry result.
    Lines got = run("01 01 04 05 33 8b 9e 01 01");
    EXPECT_EQ(got.size(), 1u);
    // Lets the first inquiry, one unit of 1.28 s, run out, and the packets call below discards its
    // completion, so the second inquiry starts from idle.
    warp_to(vclock() + 1280000000);
    drain();
    packets();
    // Write Scan Enable with 3 turns on both inquiry scan and page scan; the link below needs the
    // latter.
    other.cmd("1a 0c 01 03");
    got = run("01 01 04 05 33 8b 9e 01 01");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "event 0x02 len 15 params 01" "525400123457" "000000" "000000" "0000");

    // Our host pages the other controller, whose host accepts.
    other.events.clear();
    got = run("01 05 04 0d 52 54 00 12 34 57 18 cc 02 00 00 00 01");
    // There is no Connection Complete yet: unlike a TestPeer, the other controller waits for its
    // host to accept.
    ASSERT_EQ(got, (Lines{"event 0x0f len 4 status 0 opcode 0x0405"}));
    ASSERT_EQ(other.events.size(), 1u);
    EXPECT_EQ(bytes_hex(other.events[0]), "040a525400123456" "000000" "01");
    other.events.clear();
    // Accept Connection Request with role 1, which keeps the accepting side the slave; the role
    // query further down confirms it.
    other.cmd("09 04 07 52 54 00 12 34 56 01");
    ASSERT_EQ(other.events.size(), 2u);
    EXPECT_EQ(bytes_hex(other.events[1]), "030b" "00" "2100" "525400123456" "0100");
    drain();
    EXPECT_EQ(decode(packets()), (Lines{"event 0x03 len 11 params 002100" "525400123457" "0100"}));

    // Data both ways, each side with its own handle.
    exchange(hex_bytes("02 21 20 02 00 ab cd"));
    ASSERT_EQ(other.acl.size(), 1u);
    // The two handles are both 0x21 by coincidence of allocation: each controller numbers its own
    // links, starting from 0x21.
    EXPECT_EQ(bytes_hex(other.acl[0]), "21200200abcd");
    other.send_acl("21 20 01 00 ef");
    drain();
    EXPECT_EQ(decode(packets()), (Lines{"acl handle 0x021 pb 2 bc 0 len 1 data ef"}));
    // The other side is slave.
    other.events.clear();
    other.cmd("09 08 02 21 00");
    EXPECT_EQ(bytes_hex(other.events[0]), "0e07" "010908" "00" "2100" "01");

    // The slave ends the link.
    other.events.clear();
    other.cmd("06 04 03 21 00 13");
    ASSERT_EQ(other.events.size(), 2u);
    EXPECT_EQ(bytes_hex(other.events[1]), "0504" "00" "2100" "16");
    drain();
    // Our side did not ask for the end of the link, so it gets the slave's reason 0x13, while the
    // slave's own host got 0x16.
    EXPECT_EQ(decode(packets()), (Lines{"event 0x05 len 4 disconnected handle 0x021 reason 0x13"}));
}

TEST_F(BtHciTest, RejectedIncomingConnection)
{
    DirectHost other(net);
    other.cmd("03 0c 00");
    // Has to come before the other side pages, or the page would find no device listening.
    run("01 1a 0c 01 02"); // page scan on for us
    other.events.clear();
    other.cmd("05 04 0d 52 54 00 12 34 56 18 cc 02 00 00 00 01");
    drain();
    std::vector<Bytes> pkts = packets();
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0][1], 0x04);
    // A request from another address is not pending.
    EXPECT_EQ(run("01 0a 04 07 01 02 03 04 05 06 0f"),
              (Lines{"event 0x0f len 4 status 18 opcode 0x040a"}));
    // The rejecting host also gets a Connection Complete for the request it turned down, here with
    // status 2 and handle 0.
    EXPECT_EQ(run("01 0a 04 07 52 54 00 12 34 57 0f"),
              (Lines{"event 0x0f len 4 status 0 opcode 0x040a",
                     "event 0x03 len 11 params 020000525400123457" "0100"}));
    // Its own Command Status came first; the completion then carries the reason 0x0f chosen by the
    // rejecting host as its status.
    ASSERT_EQ(other.events.size(), 2u);
    EXPECT_EQ(bytes_hex(other.events[1]), "030b" "0f" "0000" "525400123456" "0100");
}

} // namespace
