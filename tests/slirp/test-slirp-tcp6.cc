// The stack's TCP over IPv6 in process: segments built by the test from
// the guest's fec0::15 to the router address fec0::2, which leads to the
// host's ::1; every segment the stack sends has its IPv6 pseudo-header
// checksum checked.
//
// Only ::1 is used on the host: fec0::/64 exists only inside the stack.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <vector>

#include "tcp-fixture.h"

namespace slirp_test {
namespace {

inline Bytes tcp6_segment(const Ip6 &h, const Tcp &t, const Bytes &data)
{
    Bytes s = tcp_unsummed(t, data);
    put16(s, 16, cksum6(h.src, h.dst, IPPROTO_TCP_, uint32_t(s.size()), s));
    return s;
}

struct Seg6 {
    Bytes src, dst;
    uint8_t hop;
    // The TCP fields; its IPv4 addresses and TTL are unused.
    Seg tcp;
};

// A TCP segment in an IPv6 packet (no extension headers), decoded.
Seg6 decode_tcp6(const Bytes &p)
{
    Seg6 s;
    s.src.assign(p.begin() + 8, p.begin() + 24);
    s.dst.assign(p.begin() + 24, p.begin() + 40);
    s.hop = p[7];
    const size_t plen = get16(p, 4);
    const Bytes t(p.begin() + 40, p.end());
    Seg &g = s.tcp;
    g = {};
    if (t.size() < 20 || size_t((t[12] >> 4) * 4) > t.size()) {
        return s;
    }
    g.sport = get16(t, 0);
    g.dport = get16(t, 2);
    g.seq = get32(t, 4);
    g.ack = get32(t, 8);
    const int doff = (t[12] >> 4) * 4;
    g.flags = t[13];
    g.win = get16(t, 14);
    g.urp = get16(t, 18);
    g.options.assign(t.begin() + 20, t.begin() + doff);
    g.data.assign(t.begin() + doff, t.end());
    g.cksum_ok = plen == t.size() && cksum6(s.src, s.dst, IPPROTO_TCP_, uint32_t(plen), t) == 0;
    return s;
}

// A stream socket on ::1 with an ephemeral port, listening or (a closed
// port) only bound.
struct Loopback6Stream {
    int fd = -1;
    uint16_t port = 0;
    bool bound = false;
    explicit Loopback6Stream(bool listening)
    {
        fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
                (!listening || listen(fd, 4) == 0);
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin6_port);
    }
    ~Loopback6Stream() { close(fd); }
    // A connection waiting within 5 s, or -1; peer gets its address.
    int accept_one(sockaddr_in6 *peer)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            return -1;
        }
        socklen_t len = sizeof(*peer);
        return accept(fd, reinterpret_cast<sockaddr *>(peer), &len);
    }
};

class Tcp6Test : public StackTest {
protected:
    void SetUp() override
    {
        StackTest::SetUp();
        learn_guest6();
    }

    void send_tcp6(const Tcp &t, const Bytes &data = {})
    {
        Ip6 h;
        h.nh = IPPROTO_TCP_;
        send_ip6(h, tcp6_segment(h, t, data));
    }

    // The TCP segments sent since the last call, every checksum checked.
    std::vector<Seg6> sent6()
    {
        std::vector<Seg6> out;
        for (const Bytes &p : ip6_packets_sent()) {
            if (p[6] == IPPROTO_TCP_) {
                out.push_back(decode_tcp6(p));
                EXPECT_TRUE(out.back().tcp.cksum_ok) << "bad checksum or payload length";
            }
        }
        frames.clear();
        return out;
    }

    // Passes until a segment with all of flags arrives; it and those
    // before it are consumed.
    bool wait_for6(uint8_t flags, Seg6 *out)
    {
        return pass_until(
            [&] {
                for (const Seg6 &g : sent6()) {
                    if ((g.tcp.flags & flags) == flags) {
                        *out = g;
                        return true;
                    }
                }
                return false;
            },
            50);
    }
};

TEST_F(Tcp6Test, AGuestConnectionThroughTheRouterReachesHostLoopback)
{
    Loopback6Stream l(true);
    if (!l.bound) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    Tcp syn;
    syn.dport = l.port;
    syn.options = mss_option(1460);
    send_tcp6(syn);
    Seg6 sa;
    ASSERT_TRUE(wait_for6(TH_SYN | TH_ACK, &sa));
    EXPECT_EQ(sa.src, ip6("fec0::2"));
    EXPECT_EQ(sa.dst, ip6("fec0::15"));
    EXPECT_EQ(sa.hop, 255);
    EXPECT_EQ(sa.tcp.sport, l.port);
    EXPECT_EQ(sa.tcp.dport, 40000);
    EXPECT_EQ(sa.tcp.ack, 1001u);
    // The guest's larger offer is cut to what fits a 1500-byte IPv6 packet.
    EXPECT_EQ(sa.tcp.mss(), 1440);

    Tcp ack;
    ack.dport = l.port;
    ack.seq = 1001;
    ack.ack = sa.tcp.seq + 1;
    ack.flags = TH_ACK;
    send_tcp6(ack);
    sockaddr_in6 peer = {};
    int host = l.accept_one(&peer);
    ASSERT_GE(host, 0);
    EXPECT_EQ(memcmp(&peer.sin6_addr, &in6addr_loopback, sizeof(in6_addr)), 0);

    ack.flags = TH_ACK | TH_PUSH;
    send_tcp6(ack, {'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(read_some(host, 5), "hello");

    // More than one segment's worth: each carries at most the MSS.
    const Bytes data = pattern(4000);
    ASSERT_EQ(write(host, data.data(), data.size()), ssize_t(data.size()));
    Bytes got;
    uint32_t next = sa.tcp.seq + 1;
    bool all = pass_until([&] {
        for (const Seg6 &g : sent6()) {
            EXPECT_LE(g.tcp.data.size(), 1440u);
            EXPECT_EQ(g.tcp.seq, next);
            EXPECT_EQ(g.tcp.ack, 1006u);
            next += uint32_t(g.tcp.data.size());
            got.insert(got.end(), g.tcp.data.begin(), g.tcp.data.end());
            // The guest acknowledges what came, so the window stays open.
            Tcp a = ack;
            a.seq = 1006;
            a.ack = next;
            a.flags = TH_ACK;
            send_tcp6(a);
        }
        return got.size() >= data.size();
    });
    ASSERT_TRUE(all);
    EXPECT_EQ(got, data);
    close(host);
}

TEST_F(Tcp6Test, ASynToAClosedPortIsAnsweredWithRstAck)
{
    Loopback6Stream port(false);
    if (!port.bound) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    Tcp syn;
    syn.dport = port.port;
    syn.seq = 5000;
    send_tcp6(syn);
    Seg6 rst;
    ASSERT_TRUE(wait_for6(TH_RST, &rst));
    EXPECT_EQ(rst.tcp.flags, TH_RST | TH_ACK);
    EXPECT_EQ(rst.tcp.ack, 5001u);
    EXPECT_EQ(rst.tcp.seq, 0u);
    EXPECT_EQ(rst.src, ip6("fec0::2"));
    EXPECT_EQ(rst.dst, ip6("fec0::15"));
    EXPECT_EQ(rst.tcp.sport, port.port);
    EXPECT_EQ(rst.tcp.dport, 40000);
}

TEST_F(Tcp6Test, ASegmentOfNoConnectionIsReset)
{
    Tcp stray;
    stray.dport = 9;
    stray.seq = 7000;
    stray.ack = 123456;
    stray.flags = TH_ACK;
    send_tcp6(stray);
    std::vector<Seg6> s = sent6();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].tcp.flags, TH_RST);
    EXPECT_EQ(s[0].tcp.seq, 123456u);
    EXPECT_EQ(s[0].src, ip6("fec0::2"));
    EXPECT_EQ(s[0].tcp.sport, 9);
}

} // namespace
} // namespace slirp_test
