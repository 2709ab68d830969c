// UDP and ICMP over IPv4: pings of the stack's addresses, datagrams to
// the host's loopback through the address translation and back, short and
// long UDP lengths, flow expiry on the test's clock, the bound on a
// stack's datagram sockets, restricted mode and ICMP error quoting.
//
// Only 127.0.0.1 is used on the host: 10.0.2.2 and every other address of
// the virtual network mean the host's loopback.
#include "util/osdep.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "slirp-fixture.h"

using namespace slirp_test;

namespace {

// A UDP socket of the test on 127.0.0.1.
class LoopbackSocket : public HostUdpSocket<sockaddr_in> {
public:
    explicit LoopbackSocket(const char *addr = "127.0.0.1", uint16_t port = 0)
        : HostUdpSocket(bind_address(addr, port))
    {
    }

private:
    static sockaddr_in bind_address(const char *addr, uint16_t port)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ip4(addr);
        a.sin_port = htons(port);
        return a;
    }
};

class UdpIcmpTest : public StackTest {
protected:
    void SetUp() override
    {
        StackTest::SetUp();
        learn_guest();
        pass();
    }

    // UDP datagrams the stack sent to the guest: (source, sport, data).
    struct Datagram {
        uint32_t src;
        uint16_t sport;
        uint16_t dport;
        Bytes data;
    };
    std::vector<Datagram> datagrams()
    {
        std::vector<Datagram> out;
        for (const Bytes &p : ip_packets_sent()) {
            if (p[9] != IPPROTO_UDP_) {
                continue;
            }
            EXPECT_EQ(cksum(p, 0, 20), 0);
            out.push_back(
                {get32(p, 12), get16(p, 20), get16(p, 22), Bytes(p.begin() + 28, p.end())});
        }
        return out;
    }

    int udp_sockets()
    {
        int n = 0;
        for (SlirpLink *l = slirp->udb.next; l != &slirp->udb; l = l->next) {
            n++;
        }
        return n;
    }
};

TEST_F(UdpIcmpTest, PingsOfTheStacksAddressesAreAnsweredByTheStack)
{
    for (const char *addr : {"10.0.2.2", "10.0.2.3"}) {
        frames.clear();
        Ip4 h;
        h.proto = IPPROTO_ICMP_;
        h.dst = ip4(addr);
        h.options = {1, 1, 1, 0};
        Bytes data = pattern(56);
        send_ip(h, icmp_echo(0xBEEF, 9, data));
        std::vector<Bytes> sent = ip_packets_sent();
        ASSERT_EQ(sent.size(), 1u) << addr;
        const Bytes &p = sent[0];
        // Without the request's options.
        EXPECT_EQ(p[0], 0x45);
        EXPECT_EQ(p.size(), 20u + 64u);
        EXPECT_EQ(p[8], 255);
        EXPECT_EQ(get32(p, 12), ntohl(ip4(addr)));
        EXPECT_EQ(get32(p, 16), ntohl(ip4("10.0.2.15")));
        EXPECT_EQ(p[20], ICMP_ECHOREPLY);
        EXPECT_EQ(get16(p, 24), 0xBEEF);
        EXPECT_EQ(get16(p, 26), 9);
        EXPECT_EQ(Bytes(p.begin() + 28, p.end()), data);
        EXPECT_EQ(cksum(p, 20, 64), 0);
        EXPECT_EQ(cksum(p, 0, 20), 0);
    }
}

TEST_F(UdpIcmpTest, DatagramsReachTheHostsLoopbackAndRepliesComeBackTranslated)
{
    LoopbackSocket server;
    struct Case {
        const char *dst;
        const char *reply_src;
    } cases[] = {
        {"10.0.2.2", "10.0.2.2"},
        {"10.0.2.77", "10.0.2.77"},
        {"10.0.2.255", "10.0.2.2"},
    };
    uint16_t sport = 1234;
    for (const Case &c : cases) {
        frames.clear();
        Ip4 h;
        h.dst = ip4(c.dst);
        Bytes data = pattern(64);
        send_ip(h, udp(sport, server.port(), data));
        Bytes got;
        sockaddr_in from = {};
        ASSERT_TRUE(pass_until([&] { return server.take(&got, &from); })) << c.dst;
        EXPECT_EQ(got, data);
        server.send_to(from, Bytes{'o', 'k'});
        ASSERT_TRUE(pass_until([&] { return !datagrams().empty(); })) << c.dst;
        std::vector<Datagram> d = datagrams();
        EXPECT_EQ(d[0].src, ntohl(ip4(c.reply_src))) << c.dst;
        EXPECT_EQ(d[0].sport, server.port());
        EXPECT_EQ(d[0].dport, sport);
        EXPECT_EQ(d[0].data, (Bytes{'o', 'k'}));
        sport++;
    }
}

TEST_F(UdpIcmpTest, DnsGoesToTheFirstIpv4NameserverAndItsFlowLivesTenSeconds)
{
    // Any 127/8 address is the host's loopback; 127.0.0.2 keeps clear of
    // a resolver the host may run on 127.0.0.1.
    LoopbackSocket dns("127.0.0.2", 53);
    if (!dns.bound()) {
        GTEST_SKIP() << "cannot bind 127.0.0.2:53";
    }
    char path[] = "/tmp/slirp-resolv-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string conf = "search example.com\nnameserver fe80::1%lo\nnameserver 127.0.0.2\n"
                       "nameserver 127.0.0.3\n";
    ASSERT_EQ(write(fd, conf.data(), conf.size()), ssize_t(conf.size()));
    close(fd);
    slirp_set_resolv_conf(path);

    Ip4 h;
    h.dst = ip4("10.0.2.3");
    send_ip(h, udp(3333, 53, pattern(20)));
    Bytes got;
    sockaddr_in from = {};
    ASSERT_TRUE(pass_until([&] { return dns.take(&got, &from); }));
    EXPECT_EQ(got, pattern(20));
    dns.send_to(from, Bytes{'a', 'n'});
    ASSERT_TRUE(pass_until([&] { return !datagrams().empty(); }));
    std::vector<Datagram> d = datagrams();
    EXPECT_EQ(d[0].src, ntohl(ip4("10.0.2.3")));
    EXPECT_EQ(d[0].sport, 53);
    EXPECT_EQ(d[0].dport, 3333);

    // A DNS flow lives 10 s after its last answer; a pass closes what the
    // clock of the pass before makes expired.
    clock_ms += SO_EXPIREFAST - 1;
    pass();
    pass();
    EXPECT_EQ(udp_sockets(), 1);
    clock_ms += 1;
    pass();
    pass();
    EXPECT_EQ(udp_sockets(), 0);

    // Without an IPv4 nameserver the DNS address means the loopback.
    conf = "nameserver fe80::1%lo\n";
    FILE *f = fopen(path, "w");
    fputs(conf.c_str(), f);
    fclose(f);
    slirp_set_resolv_conf(path);
    struct in_addr a;
    EXPECT_EQ(host_dns_addr(&a), -1);
    struct in6_addr a6;
    uint32_t scope = 0;
    EXPECT_EQ(host_dns6_addr(&a6, &scope), 0);
    EXPECT_EQ(scope, if_nametoindex("lo"));
    slirp_set_resolv_conf(nullptr);
    unlink(path);
}

TEST_F(UdpIcmpTest, UdpLengthsOutsideThePayloadAreRefused)
{
    LoopbackSocket server;
    struct Case {
        const char *what;
        uint16_t ulen;
        size_t data;
    } cases[] = {
        {"below the header", 4, 0},
        {"zero", 0, 4},
        {"beyond the payload", 20, 4},
    };
    for (const Case &c : cases) {
        Ip4 h;
        Bytes u = udp(1000, server.port(), pattern(c.data));
        put16(u, 4, c.ulen);
        send_ip(h, u);
        EXPECT_EQ(udp_sockets(), 0) << c.what;
        EXPECT_TRUE(frames.empty()) << c.what;
    }
    // A payload shorter than a UDP header, whatever its length field says.
    Ip4 h;
    Bytes u = udp(1000, server.port(), {});
    u.resize(6);
    send_ip(h, u);
    EXPECT_EQ(udp_sockets(), 0);
    EXPECT_TRUE(frames.empty());

    // A UDP length below the payload cuts the datagram there.
    Bytes cut = udp(1000, server.port(), pattern(10));
    put16(cut, 4, 8 + 5);
    send_ip(h, cut);
    Bytes got;
    sockaddr_in from = {};
    ASSERT_TRUE(pass_until([&] { return server.take(&got, &from); }));
    EXPECT_EQ(got, pattern(5));
}

TEST_F(UdpIcmpTest, AFlowIsClosedAfterFourMinutesWithoutTraffic)
{
    LoopbackSocket server;
    Ip4 h;
    send_ip(h, udp(1000, server.port(), pattern(4)));
    ASSERT_EQ(udp_sockets(), 1);
    clock_ms += SO_EXPIRE - 1;
    pass();
    pass();
    EXPECT_EQ(udp_sockets(), 1);
    // A new datagram pushes the expiry.
    send_ip(h, udp(1000, server.port(), pattern(4)));
    clock_ms += SO_EXPIRE - 1;
    pass();
    pass();
    EXPECT_EQ(udp_sockets(), 1);
    clock_ms += 1;
    pass();
    pass();
    EXPECT_EQ(udp_sockets(), 0);
}

TEST_F(UdpIcmpTest, GuestSourcePortsCannotUseUpTheDescriptors)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 400;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int limit = slirp_datagram_socket_limit();
    EXPECT_EQ(limit, 100);

    // A host-forward socket is never the one that goes.
    ASSERT_EQ(slirp_hostfwd_add(slirp, 1, {htonl(INADDR_LOOPBACK)}, 0, {0}, 7), 0);
    LoopbackSocket server;
    Ip4 h;
    for (int port = 1; port <= 3 * limit; port++) {
        clock_ms++;
        pass();
        send_ip(h, udp(uint16_t(port), server.port(), {}));
    }
    EXPECT_LE(slirp->datagram_sockets, limit);
    EXPECT_EQ(udp_sockets(), slirp->datagram_sockets);
    int forwards = 0;
    bool newest = false;
    for (SlirpLink *l = slirp->udb.next; l != &slirp->udb; l = l->next) {
        SlirpSocket *so = socket_of(l);
        forwards += (so->so_state & SS_HOSTFWD) != 0;
        newest |= ntohs(so->lhost.sin.sin_port) == 3 * limit;
    }
    EXPECT_EQ(forwards, 1);
    EXPECT_TRUE(newest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST_F(UdpIcmpTest, RestrictedModeKeepsTheGuestInside)
{
    make_stack(1);
    learn_guest();
    LoopbackSocket server;
    Ip4 h;
    send_ip(h, udp(1000, server.port(), pattern(4)));
    EXPECT_EQ(udp_sockets(), 0);
    h.proto = IPPROTO_ICMP_;
    h.dst = ip4("10.0.2.77");
    send_ip(h, icmp_echo(1, 1, {}));
    EXPECT_TRUE(slirp_list_empty(&slirp->icmp));
    EXPECT_EQ(udp_sockets(), 0);
    // The stack's own addresses still answer.
    h.dst = ip4("10.0.2.2");
    send_ip(h, icmp_echo(1, 1, {}));
    EXPECT_EQ(ip_packets_sent().size(), 1u);
}

// Where the host gives no ping socket, a ping goes to the destination's UDP
// echo port; a host that refuses that port answers the guest "port
// unreachable", quoting the request, and the record goes at once.
TEST_F(UdpIcmpTest, APingThatTheHostRefusesIsAnsweredPortUnreachable)
{
    int probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "the host's ping sockets answer pings of the loopback";
    }
    Ip4 h;
    h.proto = IPPROTO_ICMP_;
    h.dst = ip4("10.0.2.77");
    send_ip(h, icmp_echo(0xBEEF, 3, pattern(56)));
    std::vector<Bytes> errors;
    ASSERT_TRUE(pass_until([&] {
        for (const Bytes &p : ip_packets_sent()) {
            if (p[9] == IPPROTO_ICMP_ && p[20] == ICMP_UNREACH) {
                errors.push_back(p);
            }
        }
        return !errors.empty();
    }));
    const Bytes &p = errors[0];
    EXPECT_EQ(p[21], ICMP_UNREACH_PORT);
    EXPECT_EQ(get32(p, 16), ntohl(ip4("10.0.2.15")));
    // The quote: the request's IP header, then its echo header.
    ASSERT_GE(p.size(), 28u + 20u + 8u);
    EXPECT_EQ(get32(p, 28 + 16), ntohl(ip4("10.0.2.77")));
    EXPECT_EQ(p[28 + 20], ICMP_ECHO);
    EXPECT_EQ(get16(p, 28 + 24), 0xBEEF);
    EXPECT_EQ(udp_sockets(), 0);
}

TEST_F(UdpIcmpTest, ErrorsQuoteAtMost548BytesAndNeverAnswerErrors)
{
    Ip4 h;
    h.ttl = 0;
    send_ip(h, udp(1, 2, pattern(1000)));
    std::vector<Bytes> sent = ip_packets_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 20u + 8u + 548u);
    EXPECT_EQ(get16(sent[0], 2), 20 + 8 + 548);
    frames.clear();

    Bytes unreach(8 + 28, 0);
    unreach[0] = ICMP_UNREACH;
    h.proto = IPPROTO_ICMP_;
    send_ip(h, unreach);
    // A fragment other than the first gets no error either.
    h.proto = IPPROTO_UDP_;
    h.off = 10;
    h.id = 99;
    send_ip(h, Bytes(16, 0));
    EXPECT_TRUE(ip_packets_sent().empty());
}

} // namespace
