// filter-rewriter: in the program between two udp= socket back-ends with
// scapy at both ends (rewriter-session.py: the handshake's offset, the
// numbers it rewrites with checksums scapy recomputes, what passes
// untouched, a new handshake), and in process on a back-end with a vnet
// header and with TCP headers cut short.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/checksum.h"
#include "net/filter-fixture.h"
#include "program-run.h"

namespace {

using zyva_test::FilterLink;
using Frames = std::vector<std::string>;

TEST(RewriterSession, HandshakeSetsTheOffsetAndOnlyTcpOfKnownConnectionsIsRewritten)
{
    zyva_test::TempDir dir("rewriter");
    zyva_test::ProgramRun r = zyva_test::run_command(dir.dir(),
                                                     PYTHON3 " " REWRITER_SESSION " " ZYVA_BINARY
                                                             " " ZMP_CLIENT " " SOCKET_SESSION " " +
                                                         dir.dir(),
                                                     120);
    EXPECT_EQ(r.out, "PASS\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

struct Segment {
    uint32_t seq;
    uint32_t ack;
    uint8_t flags;
    std::string payload;
    // Bytes of TCP header claimed (data offset x 4), and captured when fewer
    // (the frame then ends there).
    size_t tcp_hlen = 20;
    size_t tcp_captured = 20;
};

constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kPsh = 0x08;

void put(std::string &f, size_t at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        f[at + i] = char(v >> (8 * (bytes - 1 - i)));
    }
}

// vnet header bytes, then an IPv4 TCP frame between 10.0.0.1:40000 (the
// client) and 10.0.0.2:80 (the guest) with a filled-in checksum.
std::string frame(bool to_guest, const Segment &s, size_t vnet = 0)
{
    const size_t ip_len = 20 + s.tcp_hlen + s.payload.size();
    std::string f(vnet + 14 + 20 + s.tcp_hlen, '\0');
    f.replace(0, vnet, vnet, '\x5a');
    put(f, vnet + 12, 0x0800, 2);
    const size_t ip = vnet + 14;
    put(f, ip, 0x45, 1);
    put(f, ip + 2, uint32_t(ip_len), 2);
    put(f, ip + 8, 64, 1);
    put(f, ip + 9, 6, 1);
    put(f, ip + (to_guest ? 12 : 16), 0x0a000001, 4);
    put(f, ip + (to_guest ? 16 : 12), 0x0a000002, 4);
    const size_t tcp = ip + 20;
    put(f, tcp, to_guest ? 40000 : 80, 2);
    put(f, tcp + 2, to_guest ? 80 : 40000, 2);
    put(f, tcp + 4, s.seq, 4);
    put(f, tcp + 8, s.ack, 4);
    put(f, tcp + 12, uint32_t(s.tcp_hlen / 4) << 4, 1);
    put(f, tcp + 13, s.flags, 1);
    put(f, tcp + 14, 0xffff, 2);
    f += s.payload;
    auto *bytes = reinterpret_cast<uint8_t *>(f.data());
    net_checksum_calculate(bytes + vnet, f.size() - vnet);
    if (s.tcp_captured < s.tcp_hlen) {
        f.resize(tcp + s.tcp_captured);
    }
    return f;
}

class Rewriter : public FilterLink {
protected:
    // The client's SYN, the guest's SYN-ACK with S and the client's ACK of
    // P + 1, as in a handshake through the primary: offset S - P.
    void handshake(uint32_t p, uint32_t s, size_t vnet = 0)
    {
        ASSERT_GT(send(backend(), frame(true, {1000, 0, kSyn, ""}, vnet)), 0);
        ASSERT_GT(send(nic(), frame(false, {s, 1001, kSyn | kAck, ""}, vnet)), 0);
        ASSERT_GT(send(backend(), frame(true, {1001, p + 1, kAck, ""}, vnet)), 0);
        ASSERT_EQ(nic_end.got.size(), 2u);
        EXPECT_EQ(nic_end.got[1], frame(true, {1001, s + 1, kAck, ""}, vnet));
    }
};

TEST_F(Rewriter, VnetHeaderOfTheNetdevIsSkipped)
{
    constexpr size_t kVnet = 12;
    backend()->vnet_hdr_len = kVnet;
    ASSERT_EQ(add("filter-rewriter", "r", "'netdev': 'b0', 'vnet_hdr_support': true"), "");
    EXPECT_EQ(zyva_test::zmp_get("/objects/r", "vnet_hdr_support"), "true");
    handshake(0x30000000, 0x20000000, kVnet);
    send(nic(), frame(false, {0x20000001 + 5, 1001, kPsh | kAck, "hello"}, kVnet));
    ASSERT_EQ(backend_end.got.size(), 2u);
    EXPECT_EQ(backend_end.got[1],
              frame(false, {0x30000001 + 5, 1001, kPsh | kAck, "hello"}, kVnet));
}

TEST_F(Rewriter, VnetHeaderNotExpectedReadsItAsTheFrame)
{
    // Without the property the first bytes are taken for the Ethernet
    // header: no IPv4, so nothing is rewritten.
    constexpr size_t kVnet = 12;
    backend()->vnet_hdr_len = kVnet;
    ASSERT_EQ(add("filter-rewriter", "r", "'netdev': 'b0'"), "");
    ASSERT_GT(send(backend(), frame(true, {1000, 0, kSyn, ""}, kVnet)), 0);
    ASSERT_GT(send(nic(), frame(false, {5, 1001, kSyn | kAck, ""}, kVnet)), 0);
    const std::string ack = frame(true, {1001, 10, kAck, ""}, kVnet);
    ASSERT_GT(send(backend(), ack), 0);
    ASSERT_EQ(nic_end.got.size(), 2u);
    EXPECT_EQ(nic_end.got[1], ack);
}

TEST_F(Rewriter, TcpHeadersCutShortPassUnchanged)
{
    ASSERT_EQ(add("filter-rewriter", "r", "'netdev': 'b0'"), "");
    handshake(0x30000000, 0x20000000);
    const Segment whole = {0x20000001, 1001, kAck, ""};
    struct Case {
        const char *what;
        Segment seg;
        // The filter took the packet (1) or let it pass (0, the receiver's
        // size).
        bool taken;
    };
    const Case cases[] = {
        {"a whole header", whole, true},
        {"19 header bytes", {0x20000001, 1001, kAck, "", 20, 19}, false},
        {"a data offset past the captured bytes", {0x20000001, 1001, kAck, "", 24, 23}, false},
        {"options within the captured bytes", {0x20000001, 1001, kAck, "", 24, 24}, true},
    };
    for (const Case &c : cases) {
        backend_end.got.clear();
        const std::string sent = frame(false, c.seg);
        const ssize_t ret = send(nic(), sent);
        EXPECT_EQ(ret, c.taken ? 1 : ssize_t(sent.size())) << c.what;
        ASSERT_EQ(backend_end.got.size(), 1u) << c.what;
        if (c.taken) {
            Segment want = c.seg;
            want.seq = 0x30000001;
            EXPECT_EQ(backend_end.got[0], frame(false, want)) << c.what;
        } else {
            EXPECT_EQ(backend_end.got[0], sent) << c.what;
        }
    }
}

TEST_F(Rewriter, ReceiverThatRefusesGetsThePacketOnItsFlush)
{
    ASSERT_EQ(add("filter-rewriter", "r", "'netdev': 'b0'"), "");
    handshake(100, 50);
    backend_end.got.clear();
    backend_end.refusing = true;
    send(nic(), frame(false, {51, 1001, kAck, "x"}));
    EXPECT_TRUE(backend_end.got.empty());
    backend_end.refusing = false;
    net_flush_queued_packets(backend());
    ASSERT_EQ(backend_end.got.size(), 1u);
    EXPECT_EQ(backend_end.got[0], frame(false, {101, 1001, kAck, "x"}));
    EXPECT_EQ(del("r"), "");
    EXPECT_FALSE(exists("r"));
}

} // namespace
