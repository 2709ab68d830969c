// IPv6 of the user-mode stack: router solicitations and advertisements,
// neighbour solicitations and the neighbour table, echo and ICMPv6 errors,
// packets whose lengths disagree with what arrived, UDP through the host's
// ::1 and the stateless DHCPv6 server.
//
// Only ::1 is used on the host: fec0::/64 exists only inside the stack.
#include "util/osdep.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "command-output.h"
#include "slirp-fixture.h"
#include "util/log.h"

using namespace slirp_test;

namespace {

// The group address ff02::1 as an Ethernet destination: 33:33 followed by the low four bytes of
// the IPv6 address, here 0, 0, 0, 1.
constexpr uint8_t ALL_NODES_MAC[6] = {0x33, 0x33, 0, 0, 0, 1};

// One captured ICMPv6 message. The ip field keeps the whole IPv6 packet without its Ethernet
// header, so byte n of the ICMPv6 message is ip[40 + n]. The type and code are copies of ip[40]
// and ip[41].
struct Icmp6Msg {
    Bytes ip;
    uint8_t type;
    uint8_t code;
};

// The helpers build one guest packet each and hand it to the stack; what the stack sends back is
// read from frames. Nothing here empties frames, so a test that sends in several steps clears it
// between them, or older answers are counted again.
class Ip6Test : public StackTest {
protected:
    // ICMPv6 messages the stack sent, checked for a correct checksum.
    std::vector<Icmp6Msg> icmp6_sent()
    {
        std::vector<Icmp6Msg> out;
        for (const Bytes &p : ip6_packets_sent()) {
            // Byte 6 of the IPv6 header is the next header, and 58 is ICMPv6. Other packets, such
            // as UDP answers, are passed over, so a test that must see no output at all checks
            // frames instead.
            if (p[6] != 58) {
                continue;
            }
            const Bytes body(p.begin() + 40, p.end());
            // The payload length leaves out the 40-byte header, so it has to equal the bytes that
            // follow it.
            EXPECT_EQ(get16(p, 4), body.size());
            // The sum runs over the pseudo-header (source, destination, length and 58) and the
            // message with its checksum field still in place. A correct checksum makes the result
            // 0, so the field need not be cleared first.
            EXPECT_EQ(cksum6(Bytes(p.begin() + 8, p.begin() + 24),
                             Bytes(p.begin() + 24, p.begin() + 40), 58, uint32_t(body.size()),
                             body),
                      0);
            out.push_back({p, p[40], p[41]});
        }
        return out;
    }

    // The four zero bytes are the reserved field; with type, code and checksum in front they make
    // the 8-byte message. The hop limit defaults to 255, the value neighbour discovery requires,
    // and is a parameter so that a test can break that rule.
    void solicit_router(uint8_t hop = 255, const char *src = "fe80::15")
    {
        Ip6 h;
        h.src = ip6(src);
        h.dst = ip6("ff02::2");
        h.hop = hop;
        send_ip6(h, icmp6(h, 133, 0, Bytes(4, 0)));
    }

    // Four reserved bytes and the 16-byte target follow the ICMPv6 header. No source link-layer
    // address option is added after them.
    void solicit_neighbour(const char *src, const char *dst, const char *target)
    {
        Ip6 h;
        h.src = ip6(src);
        h.dst = ip6(dst);
        h.hop = 255;
        Bytes body(4, 0);
        const Bytes t = ip6(target);
        body.insert(body.end(), t.begin(), t.end());
        send_ip6(h, icmp6(h, 135, 0, body));
    }

    // The body starts with identifier 0x1234 and sequence number 1, so the IPv6 payload is 8 bytes
    // longer than data: 4 for the ICMPv6 header and 4 for these. The source address stays at the
    // default of Ip6.
    void echo(const char *dst, const Bytes &data, uint8_t hop = 64)
    {
        Ip6 h;
        h.dst = ip6(dst);
        h.hop = hop;
        Bytes body = {0x12, 0x34, 0, 1};
        body.insert(body.end(), data.begin(), data.end());
        send_ip6(h, icmp6(h, 128, 0, body));
    }
};

TEST_F(Ip6Test, RouterSolicitationIsAnsweredAtOnce)
{
    struct in6_addr dns;
    uint32_t scope;
    // The advertisement carries a DNS server option only if the host has an IPv6 name server. The
    // test asks the host here so that it knows which of the two packet sizes to expect below.
    const bool host_has_dns6 = host_dns6_addr(&dns, &scope) == 0;
    solicit_router();
    // There is no pass() before this line: the answer must already be in frames when the
    // solicitation returns.
    auto msgs = icmp6_sent();
    ASSERT_EQ(msgs.size(), 1u);
    const Bytes &ra = msgs[0].ip;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 6),
              Bytes(ALL_NODES_MAC, ALL_NODES_MAC + 6));
    EXPECT_EQ(Bytes(frames[0].begin() + 6, frames[0].begin() + 12),
              Bytes({0x52, 0x56, 0, 0, 0, 2}));
    EXPECT_EQ(Bytes(ra.begin() + 8, ra.begin() + 24), ip6("fe80::2"));
    EXPECT_EQ(Bytes(ra.begin() + 24, ra.begin() + 40), ip6("ff02::1"));
    EXPECT_EQ(ra[7], 255);
    EXPECT_EQ(msgs[0].type, 134);
    // The advertisement starts at byte 40 with 4 bytes of ICMPv6 header, so its own fields run
    // from 44 to 55 and the options start at 56.
    EXPECT_EQ(ra[44], 64);          // current hop limit
    EXPECT_EQ(ra[45], 0);           // managed, other
    EXPECT_EQ(get16(ra, 46), 1800); // router lifetime
    EXPECT_EQ(get32(ra, 48), 0u);   // reachable
    EXPECT_EQ(get32(ra, 52), 0u);   // retransmit
    // Source link-layer address.
    EXPECT_EQ(Bytes(ra.begin() + 56, ra.begin() + 64), Bytes({1, 1, 0x52, 0x56, 0, 0, 0, 2}));
    // Prefix information.
    EXPECT_EQ(ra[64], 3);
    // Option lengths count units of 8 bytes: 4 means 32 bytes, so this option covers bytes 64 to
    // 95 and the next one, if present, starts at 96.
    EXPECT_EQ(ra[65], 4);
    EXPECT_EQ(ra[66], 64);
    // Both flag bits are set: 0x80 says the prefix is on-link, 0x40 lets the guest form its own
    // address from it.
    EXPECT_EQ(ra[67], 0xC0);
    EXPECT_EQ(get32(ra, 68), 86400u);
    EXPECT_EQ(get32(ra, 72), 14400u);
    EXPECT_EQ(Bytes(ra.begin() + 80, ra.begin() + 96), ip6("fec0::"));
    if (host_has_dns6) {
        // 80 bytes are 16 of message, 8 of link-layer address, 32 of prefix and 24 of DNS server
        // option. This is an ASSERT because the lines below read up to byte 119, which a shorter
        // packet does not have.
        ASSERT_EQ(ra.size(), 40u + 80);
        EXPECT_EQ(ra[96], 25);
        EXPECT_EQ(ra[97], 3);
        EXPECT_EQ(get32(ra, 100), 1200000u);
        EXPECT_EQ(Bytes(ra.begin() + 104, ra.begin() + 120), ip6("fec0::3"));
    } else {
        EXPECT_EQ(ra.size(), 40u + 56);
    }
}

TEST_F(Ip6Test, SolicitationsThatAreNotOnLinkAreIgnored)
{
    // A router lowers the hop limit when it forwards, so only 255 shows that the sender is on the
    // same link. With 64 the solicitation might have come from elsewhere.
    solicit_router(64);
    // Shorter than the 8-byte message.
    Ip6 h;
    h.src = ip6("fe80::15");
    h.dst = ip6("ff02::2");
    h.hop = 255;
    // Built by hand because solicit_router() puts in the reserved bytes itself. With an empty body
    // the message is the 4-byte ICMPv6 header alone.
    send_ip6(h, icmp6(h, 133, 0, {}));
    // A bad checksum.
    Bytes bad = icmp6(h, 133, 0, Bytes(4, 0));
    // Bytes 2 and 3 hold the checksum. Flipping one bit there leaves a message that is correct in
    // all other respects, so the checksum is the one reason to drop it.
    bad[2] ^= 1;
    send_ip6(h, bad);
    EXPECT_TRUE(frames.empty());
}

TEST_F(Ip6Test, AdvertisementTimerRunsOnTheVirtualClock)
{
    ASSERT_NE(slirp->ra_timer, nullptr);
    ASSERT_TRUE(timer_pending(slirp->ra_timer));
    const int64_t now = zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL);
    for (int i = 0; i < 20; i++) {
        // The timer keeps its expiry in finer units than the millisecond clock it is compared
        // with, hence the division by SCALE_MS.
        const int64_t due = slirp->ra_timer->expire_time.load() / SCALE_MS;
        EXPECT_GE(due - now, 200000);
        // The + 1 lets a delay of exactly 600000 ms pass.
        EXPECT_LT(due - zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL), 600000 + 1);
        // Firing sends an advertisement and arms the next one.
        frames.clear();
        // The callback is called directly, so the test need not wait the 200 to 600 seconds until
        // the timer is due.
        slirp->ra_timer->cb(slirp->ra_timer->opaque);
        ASSERT_EQ(icmp6_sent().size(), 1u);
        EXPECT_EQ(icmp6_sent()[0].type, 134);
        EXPECT_TRUE(timer_pending(slirp->ra_timer));
    }
}

TEST_F(Ip6Test, NeighbourSolicitationsForTheStacksAddresses)
{
    struct Case {
        const char *src;
        const char *dst;
        const char *target;
        // An asker that still uses :: has no address to reply to, so its answer goes to all nodes,
        // ff02::1, with the solicited flag clear. Other askers get the answer at their own address
        // with the flag set.
        const char *answer_to;
        bool solicited;
        // The stack's link-layer addresses differ in the last byte, which follows the last byte of
        // the IPv6 address: fec0::3 is at 52:56:00:00:00:03, while fec0::2 and fe80::2 share
        // 52:56:00:00:00:02.
        uint8_t target_mac_last;
    } cases[] = {
        // Duplicate address detection: from ::, to the solicited-node group.
        {"::", "ff02::1:ff00:2", "fec0::2", "ff02::1", false, 2},
        {"::", "ff02::1:ff00:2", "fe80::2", "ff02::1", false, 2},
        {"fec0::15", "ff02::1:ff00:3", "fec0::3", "fec0::15", true, 3},
        {"fe80::15", "fe80::2", "fe80::2", "fe80::15", true, 2},
    };
    for (const Case &c : cases) {
        frames.clear();
        solicit_neighbour(c.src, c.dst, c.target);
        auto msgs = icmp6_sent();
        ASSERT_EQ(msgs.size(), 1u) << c.target;
        const Bytes &na = msgs[0].ip;
        EXPECT_EQ(msgs[0].type, 136);
        // The answer is sent from the address asked about, even when the question went to a
        // multicast group.
        EXPECT_EQ(Bytes(na.begin() + 8, na.begin() + 24), ip6(c.target));
        EXPECT_EQ(Bytes(na.begin() + 24, na.begin() + 40), ip6(c.answer_to));
        // 0xE0 is router, solicited and override; 0xA0 is the same without solicited.
        EXPECT_EQ(na[44], c.solicited ? 0xE0 : 0xA0) << c.target;
        EXPECT_EQ(Bytes(na.begin() + 48, na.begin() + 64), ip6(c.target));
        // Type 2 is the target link-layer address, and length 1 means 8 bytes in all: these two
        // and the six of the address.
        EXPECT_EQ(Bytes(na.begin() + 64, na.end()),
                  Bytes({2, 1, 0x52, 0x56, 0, 0, 0, c.target_mac_last}));
    }
    // Not the stack's, from :: to a unicast address, or a multicast target.
    frames.clear();
    solicit_neighbour("fec0::15", "ff02::1:ff00:9", "fec0::9");
    solicit_neighbour("::", "fec0::2", "fec0::2");
    solicit_neighbour("fec0::15", "ff02::1:ff00:1", "ff02::1");
    EXPECT_TRUE(frames.empty());
}

TEST_F(Ip6Test, SeventeenthNeighbourReplacesTheFirst)
{
    uint8_t mac[6];
    for (int i = 0; i < 17; i++) {
        // The decimal counter is read as hexadecimal by the address parser, so 10 becomes 0x10.
        // That does no harm, since the 17 addresses still differ and both loops build them the
        // same way.
        const std::string addr = "fec0::1:" + std::to_string(i + 1);
        solicit_neighbour(addr.c_str(), "ff02::1:ff00:2", "fec0::2");
    }
    for (int i = 0; i < 17; i++) {
        const std::string addr = "fec0::1:" + std::to_string(i + 1);
        struct in6_addr a;
        inet_pton(AF_INET6, addr.c_str(), &a);
        // The table holds 16 entries. The 17th sender takes the place of the first, so just the
        // lookup for i == 0 fails and the other 16 still succeed.
        EXPECT_EQ(ndp_table_lookup(slirp, a, mac), i != 0) << addr;
    }
    // Multicast maps to 33:33; the unspecified address is nobody.
    struct in6_addr a;
    inet_pton(AF_INET6, "ff02::1:ff12:3456", &a);
    ASSERT_TRUE(ndp_table_lookup(slirp, a, mac));
    EXPECT_EQ(Bytes(mac, mac + 6), Bytes({0x33, 0x33, 0xff, 0x12, 0x34, 0x56}));
    inet_pton(AF_INET6, "::", &a);
    EXPECT_FALSE(ndp_table_lookup(slirp, a, mac));
}

TEST_F(Ip6Test, EchoRequestsToTheStackAreAnswered)
{
    // The stack has to know the guest's link-layer address before it can send a reply. Without
    // this step the reply waits behind a neighbour solicitation, as UnknownGuestIsSolicitedFirst
    // shows.
    learn_guest6();
    for (const char *dst : {"fec0::2", "fec0::3", "fe80::2"}) {
        frames.clear();
        echo(dst, pattern(100));
        pass();
        auto msgs = icmp6_sent();
        ASSERT_EQ(msgs.size(), 1u) << dst;
        const Bytes &r = msgs[0].ip;
        EXPECT_EQ(msgs[0].type, 129);
        EXPECT_EQ(r[7], 255);
        // The reply must come from the address that was asked, not from one fixed address of the
        // stack.
        EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 24), ip6(dst));
        EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 40), ip6("fec0::15"));
        EXPECT_EQ(Bytes(r.begin() + 48, r.end()), pattern(100));
    }
}

TEST_F(Ip6Test, EchoRequestsToOtherHostsAreAGuestErrorOnly)
{
    learn_guest6();
    // The log mask is shared by the whole process, so its value is kept here and put back below.
    // The checks in between are EXPECTs, which lets the test reach the restoring call even when
    // one of them fails.
    const uint32_t saved = zyva_loglevel.load();
    // With an empty mask the same packet must be dropped silently; the second round then turns on
    // guest errors and expects the message.
    zyva_set_log(0);
    testing::internal::CaptureStderr();
    echo("2001:db8::1", pattern(8));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    zyva_set_log(LOG_GUEST_ERROR);
    testing::internal::CaptureStderr();
    echo("2001:db8::1", pattern(8));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "external icmpv6 not supported yet\n");
    zyva_set_log(saved);
    pass();
    EXPECT_TRUE(frames.empty());
}

TEST_F(Ip6Test, ErrorsForTooLongAndExpiredPackets)
{
    learn_guest6();
    // echo() adds 8 bytes, so the IPv6 payload is 1501 bytes, the number found again below in the
    // quoted header.
    echo("fec0::2", pattern(1501 - 8));
    pass();
    auto msgs = icmp6_sent();
    ASSERT_EQ(msgs.size(), 1u);
    const Bytes &e = msgs[0].ip;
    EXPECT_EQ(msgs[0].type, 2);
    EXPECT_EQ(msgs[0].code, 0);
    EXPECT_EQ(get32(e, 44), 1500u);
    // The quote is cut so that the whole error fits the MTU: 40 + 8 + 1452 = 1500 bytes.
    EXPECT_EQ(e.size(), 40u + 8 + 1452);
    EXPECT_EQ(Bytes(e.begin() + 8, e.begin() + 24), ip6("fe80::2"));
    // The quote is the start of the offending packet.
    EXPECT_EQ(e[48], 0x60);
    // The quoted packet starts at byte 48, after the error's own 40 + 8 bytes, and its payload
    // length is 4 bytes into it.
    EXPECT_EQ(get16(e, 52), 1501);

    frames.clear();
    echo("fec0::2", pattern(10), 0);
    pass();
    msgs = icmp6_sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, 3);
    EXPECT_EQ(msgs[0].code, 0);
    EXPECT_EQ(get32(msgs[0].ip, 44), 0u);
    // This packet is short enough to be quoted whole: 40 bytes of header, 8 of echo header and 10
    // of data make 58.
    EXPECT_EQ(msgs[0].ip.size(), 40u + 8 + 58);
}

TEST_F(Ip6Test, ExtensionHeadersAreNotTaken)
{
    learn_guest6();
    // Hop-by-hop options (padding only), then a TCP SYN.
    Ip6 h;
    h.nh = 0;
    // The first byte names the header that follows, 6 for TCP. The second is the length in 8-byte
    // units beyond the first 8 bytes, so 0. The padding option of type 1 with 4 bytes of data
    // fills the rest.
    Bytes p = {6, 0, 1, 4, 0, 0, 0, 0};
    Bytes tcp(20, 0);
    put16(tcp, 0, 40000);
    put16(tcp, 2, 80);
    // The high four bits give the TCP header length in 32-bit words: 5 words are the 20 bytes of
    // this header, with no options.
    tcp[12] = 0x50;
    tcp[13] = 0x02;
    p.insert(p.end(), tcp.begin(), tcp.end());
    send_ip6(h, p);
    pass();
    EXPECT_TRUE(frames.empty());
}

// A payload length beyond the bytes that arrived is dropped before any
// reader trusts it; Ethernet padding behind a short payload is cut.
TEST_F(Ip6Test, PayloadLengthMustMatchWhatArrived)
{
    learn_guest6();
    // An echo request whose checksum covers a claimed 1000-byte payload of
    // which 20 bytes came: answering it would copy 980 bytes of whatever
    // lies behind the frame.
    Ip6 h;
    h.plen = 1000;
    Bytes body = {0x12, 0x34, 0, 1};
    Bytes data = pattern(16);
    body.insert(body.end(), data.begin(), data.end());
    send_ip6(h, icmp6(h, 128, 0, body));
    // The same for UDP to the host, with a UDP length that would make the
    // data length negative.
    h.nh = 17;
    h.plen = 1000;
    send_ip6(h, udp6(h, 40000, 9, pattern(12), 8));
    pass();
    EXPECT_TRUE(frames.empty());

    // Padding behind a real payload does not count.
    Ip6 ok;
    Bytes echo_body = {0x12, 0x34, 0, 2, 1, 2, 3, 4};
    // ip6_packet() builds the packet without sending it, so the padding can be added after the
    // payload length is fixed. The 10 bytes then lie in the frame but outside the IPv6 packet.
    Bytes pkt = ip6_packet(ok, icmp6(ok, 128, 0, echo_body));
    pkt.insert(pkt.end(), 10, 0xEE);
    static constexpr uint8_t router_mac[6] = {0x52, 0x56, 0, 0, 0, 2};
    input(eth(ETH_P_IPV6, pkt, router_mac));
    pass();
    auto msgs = icmp6_sent();
    ASSERT_EQ(msgs.size(), 1u);
    // The reply holds 40 + 4 + 8 = 52 bytes. Had the padding been counted, it would be 62.
    EXPECT_EQ(msgs[0].ip.size(), 40u + 4 + echo_body.size());
}

TEST_F(Ip6Test, UdpLengthsBelowTheHeaderAreDropped)
{
    learn_guest6();
    // The UDP length includes the 8-byte UDP header, so 0 to 7 are exactly the values that cannot
    // be right.
    for (int ulen = 0; ulen < 8; ulen++) {
        Ip6 h;
        h.nh = 17;
        // To the DHCPv6 server, whose reply would be sent from the data.
        Bytes info_request = {11, 0, 0, 1, 0, 6, 0, 2, 0, 23};
        send_ip6(h, udp6(h, 546, 547, info_request, ulen));
        // To the host, where the data length would reach the send.
        send_ip6(h, udp6(h, 40000, 9, pattern(10), ulen));
        // And a payload too short for the UDP header.
        Ip6 tiny;
        tiny.nh = 17;
        Bytes cut = udp6(tiny, 546, 547, {}, 8);
        // Here the UDP length field says 8, but the packet ends after ulen bytes, so part or all
        // of the UDP header is absent.
        cut.resize(size_t(ulen));
        send_ip6(tiny, cut);
    }
    pass();
    EXPECT_TRUE(frames.empty());
}

// Without a neighbour entry, a packet for the guest waits for the answer
// to a solicitation that goes out at once.
TEST_F(Ip6Test, UnknownGuestIsSolicitedFirst)
{
    Ip6 h;
    h.src = ip6("fec0::15");
    echo("fec0::2", pattern(4));
    pass();
    auto msgs = icmp6_sent();
    // The solicitation is the only message so far; the echo reply is held until the guest's
    // address is known.
    ASSERT_EQ(msgs.size(), 1u);
    const Bytes &ns = msgs[0].ip;
    EXPECT_EQ(msgs[0].type, 135);
    EXPECT_EQ(Bytes(ns.begin() + 8, ns.begin() + 24), ip6("fec0::2"));
    // The solicited-node group is ff02::1:ff followed by the low three bytes of the target, here
    // 00:00:15. The Ethernet destination checked below is derived from that group in turn.
    EXPECT_EQ(Bytes(ns.begin() + 24, ns.begin() + 40), ip6("ff02::1:ff00:15"));
    EXPECT_EQ(Bytes(ns.begin() + 48, ns.begin() + 64), ip6("fec0::15"));
    EXPECT_EQ(Bytes(ns.begin() + 64, ns.end()), Bytes({1, 1, 0x52, 0x56, 0, 0, 0, 2}));
    EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 6),
              Bytes({0x33, 0x33, 0xff, 0, 0, 0x15}));
    // The guest's advertisement releases the reply.
    frames.clear();
    Ip6 na;
    na.src = ip6("fec0::15");
    na.dst = ip6("fec0::2");
    na.hop = 255;
    // The flags solicited (0x40) and override (0x20), then three reserved bytes. The target
    // address follows, with no link-layer address option after it.
    Bytes body = {0x60, 0, 0, 0};
    const Bytes t = ip6("fec0::15");
    body.insert(body.end(), t.begin(), t.end());
    send_ip6(na, icmp6(na, 136, 0, body));
    pass();
    msgs = icmp6_sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, 129);
    EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 6), Bytes(kGuestMac, kGuestMac + 6));
}

// What scapy makes of the frames the stack sent, one line each.
std::vector<std::string> dissect(const std::vector<Bytes> &sent)
{
    // Tests of this program run in parallel processes.
    const std::string in = ::testing::TempDir() + "ip6-frames-" + std::to_string(getpid()) + ".txt";
    FILE *f = fopen(in.c_str(), "w");
    for (const Bytes &b : sent) {
        for (uint8_t c : b) {
            fprintf(f, "%02x", c);
        }
        fputc('\n', f);
    }
    fclose(f);
    // PYTHON3 and IP6_DISSECT are string macros joined to the literals at compile time. The single
    // quotes keep paths with spaces in one piece for the shell.
    std::istringstream out(command_output(PYTHON3 " '" IP6_DISSECT "' < '" + in + "'"));
    unlink(in.c_str());
    std::vector<std::string> lines;
    for (std::string l; std::getline(out, l);) {
        lines.push_back(l);
    }
    return lines;
}

TEST_F(Ip6Test, ScapyReadsTheStacksMessages)
{
    learn_guest6();
    solicit_router();
    solicit_neighbour("::", "ff02::1:ff00:2", "fec0::2");
    solicit_neighbour("fec0::15", "fec0::3", "fec0::3");
    echo("fec0::2", pattern(33));
    // With its 8-byte echo header this payload is 1608 bytes, over the 1500 limit, so it yields
    // the Packet Too Big line that ends the list.
    echo("fec0::2", pattern(1600));
    pass();
    struct in6_addr dns;
    uint32_t scope;
    const std::string rdnss = host_dns6_addr(&dns, &scope) == 0 ? "fec0::3" : "-";
    const std::vector<std::string> want = {
        "ICMPv6ND_RA cksum-ok hlim=255 routerlifetime=1800 chlim=64 prefix=fec0::/64 L=1 A=1 "
        "valid=86400 preferred=14400 lladdr=52:56:00:00:00:02 rdnss=" +
            rdnss,
        "ICMPv6ND_NA cksum-ok R=1 S=0 O=1 tgt=fec0::2 lladdr=52:56:00:00:00:02",
        "ICMPv6ND_NA cksum-ok R=1 S=1 O=1 tgt=fec0::3 lladdr=52:56:00:00:00:03",
        "ICMPv6EchoReply cksum-ok",
        "ICMPv6PacketTooBig cksum-ok",
    };
    // The comparison covers number and order as well as content, so a surplus frame fails the test
    // too.
    EXPECT_EQ(dissect(frames), want);
}

// ---- UDP through the host ----

class Loopback6Socket : public HostUdpSocket<sockaddr_in6> {
public:
    Loopback6Socket() : HostUdpSocket(bind_address()) {}

private:
    // Static because it supplies the argument of the base class constructor, when this object does
    // not exist yet. The port stays 0, which lets the system choose a free one; tests ask port()
    // for it.
    static sockaddr_in6 bind_address()
    {
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        return a;
    }
};

TEST_F(Ip6Test, UdpThroughTheRouterAddressReachesHostLoopback)
{
    Loopback6Socket host;
    if (!host.bound()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    learn_guest6();
    Ip6 h;
    h.nh = 17;
    send_ip6(h, udp6(h, 40001, host.port(), pattern(300)));
    Bytes got;
    sockaddr_in6 from;
    // The sender address in from belongs to the stack's own host socket, not to the guest. The
    // answer below has to be sent there for the stack to carry it back.
    ASSERT_TRUE(pass_until([&] { return host.take(&got, &from); }));
    EXPECT_EQ(got, pattern(300));
    // The answer comes back from fec0::2 to the guest's port.
    host.send_to(from, pattern(77));
    ASSERT_TRUE(pass_until([&] { return !ip6_packets_sent().empty(); }));
    const Bytes p = ip6_packets_sent()[0];
    EXPECT_EQ(p[6], 17);
    EXPECT_EQ(p[7], 255);
    EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 24), ip6("fec0::2"));
    EXPECT_EQ(Bytes(p.begin() + 24, p.begin() + 40), ip6("fec0::15"));
    EXPECT_EQ(get16(p, 40), host.port());
    EXPECT_EQ(get16(p, 42), 40001);
    EXPECT_EQ(get16(p, 44), 8 + 77);
    const Bytes u(p.begin() + 40, p.end());
    // As in icmp6_sent(), summing the datagram with its checksum field included gives 0 when it is
    // correct; 17 is UDP in the pseudo-header.
    EXPECT_EQ(cksum6(ip6("fec0::2"), ip6("fec0::15"), 17, uint32_t(u.size()), u), 0);
    EXPECT_EQ(Bytes(p.begin() + 48, p.end()), pattern(77));
}

// ---- DHCPv6 ----

struct Dhcp6Reply {
    uint8_t type;
    uint32_t xid;
    uint16_t dport;
    uint16_t sport;
    // (code, value) in order.
    std::vector<std::pair<uint16_t, Bytes>> options;
};

class Dhcp6Test : public Ip6Test {
protected:
    void SetUp() override
    {
        Ip6Test::SetUp();
        // Replaces the stack made by the base class with one that has a boot file name. The
        // neighbour entry must be learnt after this, because the new stack does not have the old
        // one's table.
        make_stack(0, nullptr, nullptr, "pxelinux.0");
        learn_guest6("fe80::15");
    }

    // Code and length take two bytes each, then the value: option(6, {0, 23}) gives 0, 6, 0, 2, 0,
    // 23.
    static Bytes option(uint16_t code, const Bytes &value)
    {
        Bytes o(4, 0);
        put16(o, 0, code);
        put16(o, 2, uint16_t(value.size()));
        o.insert(o.end(), value.begin(), value.end());
        return o;
    }

    void request(uint8_t type, const std::vector<Bytes> &options, const char *dst = "ff02::1:2")
    {
        Bytes msg = {type, 0xab, 0xcd, 0xef};
        for (const Bytes &o : options) {
            msg.insert(msg.end(), o.begin(), o.end());
        }
        Ip6 h;
        h.src = ip6("fe80::15");
        h.dst = ip6(dst);
        h.nh = 17;
        // The source port is 5460 rather than the standard client port 546, so a reply sent to a
        // fixed port would show up in dport.
        send_ip6(h, udp6(h, 5460, 547, msg));
        pass();
    }

    std::vector<Dhcp6Reply> replies()
    {
        std::vector<Dhcp6Reply> out;
        for (const Bytes &p : ip6_packets_sent()) {
            if (p[6] != 17) {
                continue;
            }
            Dhcp6Reply r;
            r.sport = get16(p, 40);
            r.dport = get16(p, 42);
            r.type = p[48];
            // The word at byte 48 holds the message type and the 24-bit transaction id; the mask
            // removes the type, so 0x07abcdef becomes 0xabcdef.
            r.xid = get32(p, 48) & 0xFFFFFF;
            // Options start after 40 bytes of IPv6 header, 8 of UDP header and 4 of DHCPv6 header.
            // The loop goes on while a whole 4-byte option header is left.
            for (size_t o = 52; o + 4 <= p.size();) {
                const uint16_t len = get16(p, o + 2);
                r.options.emplace_back(
                    get16(p, o), Bytes(p.begin() + long(o + 4), p.begin() + long(o + 4 + len)));
                o += 4 + len;
            }
            out.push_back(r);
        }
        return out;
    }
};

TEST_F(Dhcp6Test, InformationRequestGetsDnsAndBootUrl)
{
    const Bytes duid = {0, 3, 0, 1, 0x52, 0x54, 0, 0x12, 0x34, 0x56};
    // Option 6 lists the wanted options: 23 for DNS servers, 59 for the boot file URL, and 99,
    // which the server does not offer. The reply has three options, so 99 is left out without
    // spoiling the rest.
    request(11, {option(8, {0, 0}), option(6, {0, 23, 0, 59, 0, 99}), option(1, duid)});
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 7);
    EXPECT_EQ(r[0].xid, 0xabcdefu);
    EXPECT_EQ(r[0].sport, 547);
    EXPECT_EQ(r[0].dport, 5460);
    ASSERT_EQ(r[0].options.size(), 3u);
    EXPECT_EQ(r[0].options[0].first, 1);
    EXPECT_EQ(r[0].options[0].second, duid);
    EXPECT_EQ(r[0].options[1].first, 23);
    EXPECT_EQ(r[0].options[1].second, ip6("fec0::3"));
    EXPECT_EQ(r[0].options[2].first, 59);
    const std::string url(r[0].options[2].second.begin(), r[0].options[2].second.end());
    EXPECT_EQ(url, "tftp://[fec0:0000:0000:0000:0000:0000:0000:0002]/pxelinux.0");
    // The reply comes from the router address, to the unicast address asked
    // at the stack's own address as well.
    const Bytes p = ip6_packets_sent()[0];
    EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 24), ip6("fec0::2"));
    EXPECT_EQ(dissect(frames), std::vector<std::string>{"UDP cksum-ok"});
    frames.clear();
    // Without a client identifier in the request none is sent back, which leaves option 23 alone.
    request(11, {option(6, {0, 23})}, "fec0::2");
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].options.size(), 1u);
    EXPECT_EQ(r[0].options[0].first, 23);
}

TEST_F(Dhcp6Test, NoBootFileNoUrl)
{
    make_stack(0);
    learn_guest6("fe80::15");
    // The URL is asked for first but there is no boot file, so option 59 is left out and the DNS
    // server is still given.
    request(11, {option(6, {0, 59, 0, 23})});
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].options.size(), 1u);
    EXPECT_EQ(r[0].options[0].first, 23);
}

TEST_F(Dhcp6Test, UnanswerableRequests)
{
    // Each request also asks for option 23, which is otherwise answered, so the named defect or
    // the message type is what stops the reply.
    struct Case {
        const char *what;
        uint8_t type;
        std::vector<Bytes> options;
    } cases[] = {
        {"IA address", 11, {option(6, {0, 23}), option(5, Bytes(24, 0))}},
        {"odd option request", 11, {option(6, {0, 23, 0})}},
        {"257-byte client identifier", 11, {option(6, {0, 23}), option(1, Bytes(257, 7))}},
        {"truncated option", 11, {option(6, {0, 23}), Bytes({0, 1, 0, 40, 1, 2})}},
        {"solicit", 1, {option(6, {0, 23})}},
        {"request", 3, {option(6, {0, 23})}},
    };
    for (const Case &c : cases) {
        frames.clear();
        request(c.type, c.options);
        EXPECT_TRUE(replies().empty()) << c.what;
    }
    // A 256-byte identifier is still fine.
    request(11, {option(6, {0, 23}), option(1, Bytes(256, 7))});
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(Dhcp6Test, RestrictedStackAnswersNothing)
{
    // The first argument restricts the stack. The request asks for options that the unrestricted
    // stack with the same boot file does supply.
    make_stack(1, nullptr, nullptr, "pxelinux.0");
    learn_guest6("fe80::15");
    request(11, {option(6, {0, 23, 0, 59})});
    EXPECT_TRUE(frames.empty());
}

} // namespace
