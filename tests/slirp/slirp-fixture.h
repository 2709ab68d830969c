// A user-mode stack on the default network 10.0.2.0/24 whose output frames
// the test collects, with a clock the test sets, and builders of the guest
// frames that drive it.  The test program defines usernet_output and
// slirp_clock_ms (see slirp-fixture.cc), so every stack of the program
// talks to the fixture.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "slirp-internal.h"
#include "util/timer.h"

namespace slirp_test {

using Bytes = std::vector<uint8_t>;

// The frames the stacks sent, in order, and the test's clock.
extern std::vector<Bytes> frames;
extern uint32_t clock_ms;

inline constexpr uint8_t kGuestMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

inline uint32_t ip4(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

inline void put16(Bytes &b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v >> 8);
    b[off + 1] = uint8_t(v);
}

inline uint16_t get16(const Bytes &b, size_t off)
{
    return uint16_t((b[off] << 8) | b[off + 1]);
}

inline uint32_t get32(const Bytes &b, size_t off)
{
    return (uint32_t(get16(b, off)) << 16) | get16(b, off + 2);
}

// RFC 1071 over [off, off + len), as stored in a header.
inline uint16_t cksum(const Bytes &b, size_t off, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i += 2) {
        sum += uint32_t(b[off + i]) << 8 | (i + 1 < len ? b[off + i + 1] : 0);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return uint16_t(~sum);
}

inline Bytes eth(uint16_t type, const Bytes &payload, const uint8_t *dst = nullptr)
{
    Bytes f(14 + payload.size(), 0xff);
    if (dst) {
        memcpy(f.data(), dst, 6);
    }
    memcpy(f.data() + 6, kGuestMac, 6);
    put16(f, 12, type);
    for (size_t i = 0; i < payload.size(); i++) {
        f[14 + i] = payload[i];
    }
    return f;
}

struct Ip4 {
    uint32_t src = ip4("10.0.2.15");
    uint32_t dst = ip4("10.0.2.2");
    uint8_t proto = IPPROTO_UDP_;
    uint8_t ttl = 64;
    uint8_t tos = 0;
    uint16_t id = 1;
    // The whole 16-bit field: flags and offset in 8-byte units.
    uint16_t off = 0;
    Bytes options;
};

// An IPv4 packet with a correct header checksum.
inline Bytes ip_packet(const Ip4 &h, const Bytes &payload)
{
    size_t hlen = 20 + h.options.size();
    Bytes p(hlen, 0);
    p[0] = uint8_t(0x40 | (hlen / 4));
    p[1] = h.tos;
    put16(p, 2, uint16_t(hlen + payload.size()));
    put16(p, 4, h.id);
    put16(p, 6, h.off);
    p[8] = h.ttl;
    p[9] = h.proto;
    memcpy(&p[12], &h.src, 4);
    memcpy(&p[16], &h.dst, 4);
    std::copy(h.options.begin(), h.options.end(), p.begin() + 20);
    put16(p, 10, cksum(p, 0, hlen));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A UDP datagram (checksum 0: not checked).
inline Bytes udp(uint16_t sport, uint16_t dport, const Bytes &data)
{
    Bytes u(8, 0);
    put16(u, 0, sport);
    put16(u, 2, dport);
    put16(u, 4, uint16_t(8 + data.size()));
    u.insert(u.end(), data.begin(), data.end());
    return u;
}

inline Bytes icmp_echo(uint16_t id, uint16_t seq, const Bytes &data)
{
    Bytes m(8, 0);
    m[0] = ICMP_ECHO;
    put16(m, 4, id);
    put16(m, 6, seq);
    m.insert(m.end(), data.begin(), data.end());
    put16(m, 2, cksum(m, 0, m.size()));
    return m;
}

inline Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(i * 7 + 3);
    }
    return b;
}

// Frames' IP packets (EtherType 0x0800) in order.
inline std::vector<Bytes> ip_packets_sent()
{
    std::vector<Bytes> out;
    for (const Bytes &f : frames) {
        if (f.size() >= 34 && get16(f, 12) == ETH_P_IP) {
            out.emplace_back(f.begin() + 14, f.end());
        }
    }
    return out;
}

// ---- IPv6 ----

inline Bytes ip6(const char *text)
{
    struct in6_addr a;
    inet_pton(AF_INET6, text, &a);
    return Bytes(a.s6_addr, a.s6_addr + 16);
}

// The upper-layer checksum over payload with the pseudo-header of plen.
inline uint16_t cksum6(const Bytes &src, const Bytes &dst, uint8_t nh, uint32_t plen,
                       const Bytes &payload)
{
    Bytes b = src;
    b.insert(b.end(), dst.begin(), dst.end());
    b.push_back(uint8_t(plen >> 24));
    b.push_back(uint8_t(plen >> 16));
    b.push_back(uint8_t(plen >> 8));
    b.push_back(uint8_t(plen));
    b.insert(b.end(), {0, 0, 0, nh});
    b.insert(b.end(), payload.begin(), payload.end());
    return cksum(b, 0, b.size());
}

struct Ip6 {
    Bytes src = ip6("fec0::15");
    Bytes dst = ip6("fec0::2");
    uint8_t nh = 58;
    uint8_t hop = 64;
    // The payload length field when not the payload's size.
    int plen = -1;
};

inline Bytes ip6_packet(const Ip6 &h, const Bytes &payload)
{
    Bytes p(40, 0);
    p[0] = 0x60;
    put16(p, 4, uint16_t(h.plen >= 0 ? h.plen : int(payload.size())));
    p[6] = h.nh;
    p[7] = h.hop;
    std::copy(h.src.begin(), h.src.end(), p.begin() + 8);
    std::copy(h.dst.begin(), h.dst.end(), p.begin() + 24);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// An ICMPv6 message with its checksum for h (and h's payload length).
inline Bytes icmp6(const Ip6 &h, uint8_t type, uint8_t code, const Bytes &body)
{
    Bytes m = {type, code, 0, 0};
    m.insert(m.end(), body.begin(), body.end());
    const uint32_t plen = h.plen >= 0 ? uint32_t(h.plen) : uint32_t(m.size());
    put16(m, 2, cksum6(h.src, h.dst, 58, plen, m));
    return m;
}

// A UDP datagram with its checksum for h; ulen when not the datagram's size.
inline Bytes udp6(const Ip6 &h, uint16_t sport, uint16_t dport, const Bytes &data, int ulen = -1)
{
    Bytes u = udp(sport, dport, data);
    if (ulen >= 0) {
        put16(u, 4, uint16_t(ulen));
    }
    const uint32_t plen = h.plen >= 0 ? uint32_t(h.plen) : uint32_t(u.size());
    put16(u, 6, cksum6(h.src, h.dst, 17, plen, u));
    return u;
}

// Frames' IPv6 packets (EtherType 0x86DD) in order.
inline std::vector<Bytes> ip6_packets_sent()
{
    std::vector<Bytes> out;
    for (const Bytes &f : frames) {
        if (f.size() >= 54 && get16(f, 12) == ETH_P_IPV6) {
            out.emplace_back(f.begin() + 14, f.end());
        }
    }
    return out;
}

// A nonblocking UDP socket of the test bound at a (sockaddr_in or
// sockaddr_in6), its port read back where a asked for any.
template <typename SockAddr>
class HostUdpSocket {
public:
    explicit HostUdpSocket(SockAddr a)
    {
        fd_ = socket(reinterpret_cast<const sockaddr &>(a).sa_family, SOCK_DGRAM | SOCK_NONBLOCK,
                     0);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        if constexpr (std::is_same_v<SockAddr, sockaddr_in6>) {
            port_ = ntohs(a.sin6_port);
        } else {
            port_ = ntohs(a.sin_port);
        }
    }
    ~HostUdpSocket() { close(fd_); }
    HostUdpSocket(const HostUdpSocket &) = delete;
    HostUdpSocket &operator=(const HostUdpSocket &) = delete;
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    // One datagram and where it came from, if one is waiting.
    bool take(Bytes *data, SockAddr *from)
    {
        uint8_t buf[2048];
        socklen_t len = sizeof(*from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(from), &len);
        if (n < 0) {
            return false;
        }
        data->assign(buf, buf + n);
        return true;
    }
    void send_to(const SockAddr &to, const Bytes &data)
    {
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof(to));
    }

private:
    int fd_;
    uint16_t port_;
    bool bound_;
};

class StackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The router-advertisement timer lives on the main loop's lists.
        static const bool clocks = (init_clocks(nullptr), true);
        (void)clocks;
        make_stack(0);
    }
    void TearDown() override
    {
        if (slirp) {
            slirp_free(slirp);
        }
        frames.clear();
    }

    void make_stack(int restricted, const char *hostname = nullptr,
                    const char **dnssearch = nullptr, const char *bootfile = nullptr,
                    const char *tftp_dir = nullptr)
    {
        if (slirp) {
            slirp_free(slirp);
        }
        struct in6_addr prefix = {}, host6 = {}, dns6 = {};
        prefix.s6_addr[0] = 0xfe;
        prefix.s6_addr[1] = 0xc0;
        host6 = prefix;
        host6.s6_addr[15] = 2;
        dns6 = prefix;
        dns6.s6_addr[15] = 3;
        slirp = slirp_new(restricted, true, {ip4("10.0.2.0")}, {ip4(netmask)},
                          {ip4("10.0.2.2")}, true, prefix, 64, host6, hostname, tftp_dir, bootfile,
                          {ip4(dhcp_start)}, {ip4("10.0.2.3")}, dns6, dnssearch, this);
        frames.clear();
    }

    // The first address of the DHCP pool and the mask of the network
    // 10.0.2.0 of the next make_stack.
    const char *dhcp_start = "10.0.2.15";
    const char *netmask = "255.255.255.0";

    void input(const Bytes &frame) { slirp_input(slirp, frame.data(), int(frame.size())); }

    // A frame carrying an IPv4 packet to the stack.
    void send_ip(const Ip4 &h, const Bytes &payload)
    {
        static constexpr uint8_t host_mac[6] = {0x52, 0x55, 10, 0, 2, 2};
        input(eth(ETH_P_IP, ip_packet(h, payload), host_mac));
    }

    void send_ip6(const Ip6 &h, const Bytes &payload)
    {
        static constexpr uint8_t router_mac[6] = {0x52, 0x56, 0, 0, 0, 2};
        input(eth(ETH_P_IPV6, ip6_packet(h, payload), router_mac));
    }

    // The guest's neighbour entry, so nothing waits for a solicitation.
    void learn_guest6(const char *addr = "fec0::15")
    {
        struct in6_addr a;
        inet_pton(AF_INET6, addr, &a);
        ndp_table_add(slirp, a, kGuestMac);
    }

    // The guest answers ARP for its own address, so nothing waits.
    void learn_guest(const char *addr = "10.0.2.15") { arp_table_add(slirp, ip4(addr), kGuestMac); }

    // One main-loop pass at the fixture's clock (without waiting).
    uint32_t pass(bool wait_failed = false)
    {
        GArray *fds = g_array_new(FALSE, FALSE, sizeof(GPollFD));
        uint32_t timeout = UINT32_MAX;
        slirp_fill_pollfds(fds, &timeout);
        if (fds->len) {
            g_poll(reinterpret_cast<GPollFD *>(fds->data), fds->len, 0);
        }
        slirp_process_pollfds(fds, wait_failed);
        g_array_free(fds, TRUE);
        return timeout;
    }

    // Passes until pred holds, waiting on the stack's sockets up to 100 ms
    // each, at most bound passes.  pred is asked once per pass and may
    // consume what it sees.
    template <typename Pred> bool pass_until(Pred pred, int bound = 200)
    {
        for (int i = 0; i < bound; i++) {
            if (pred()) {
                return true;
            }
            GArray *fds = g_array_new(FALSE, FALSE, sizeof(GPollFD));
            uint32_t timeout = UINT32_MAX;
            slirp_fill_pollfds(fds, &timeout);
            if (fds->len) {
                g_poll(reinterpret_cast<GPollFD *>(fds->data), fds->len, 100);
            }
            slirp_process_pollfds(fds, 0);
            g_array_free(fds, TRUE);
        }
        return pred();
    }

    Slirp *slirp = nullptr;
};

} // namespace slirp_test
