// TCP on the stack fixture: segments the guest sends, built with their
// checksums, and the segments the stack sent, read back with their
// checksums checked; host peers on 127.0.0.1 (the guest reaches them as
// 10.0.2.2).
#pragma once

#include "util/osdep.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "slirp-fixture.h"
#include "tcp-internal.h"

namespace slirp_test {

struct Tcp {
    uint16_t sport = 40000;
    uint16_t dport = 80;
    uint32_t seq = 1000;
    uint32_t ack = 0;
    uint8_t flags = TH_SYN;
    uint16_t win = 65535;
    uint16_t urp = 0;
    Bytes options;
};

// A TCP segment with its checksum field 0.
inline Bytes tcp_unsummed(const Tcp &t, const Bytes &data)
{
    size_t hlen = 20 + t.options.size();
    Bytes s(hlen, 0);
    put16(s, 0, t.sport);
    put16(s, 2, t.dport);
    put16(s, 4, uint16_t(t.seq >> 16));
    put16(s, 6, uint16_t(t.seq));
    put16(s, 8, uint16_t(t.ack >> 16));
    put16(s, 10, uint16_t(t.ack));
    s[12] = uint8_t((hlen / 4) << 4);
    s[13] = t.flags;
    put16(s, 14, t.win);
    put16(s, 18, t.urp);
    std::copy(t.options.begin(), t.options.end(), s.begin() + 20);
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

// A TCP segment from src to dst, with its checksum.
inline Bytes tcp_segment(uint32_t src, uint32_t dst, const Tcp &t, const Bytes &data)
{
    Bytes s = tcp_unsummed(t, data);
    Bytes pseudo(12 + s.size(), 0);
    memcpy(&pseudo[0], &src, 4);
    memcpy(&pseudo[4], &dst, 4);
    pseudo[9] = IPPROTO_TCP_;
    put16(pseudo, 10, uint16_t(s.size()));
    std::copy(s.begin(), s.end(), pseudo.begin() + 12);
    put16(s, 16, cksum(pseudo, 0, pseudo.size()));
    return s;
}

inline Bytes mss_option(uint16_t mss)
{
    return {TCPOPT_MAXSEG, TCPOLEN_MAXSEG, uint8_t(mss >> 8), uint8_t(mss)};
}

// A segment the stack sent, decoded.
struct Seg {
    uint32_t src, dst;
    uint16_t sport, dport;
    uint32_t seq, ack;
    uint8_t flags;
    uint16_t win, urp;
    uint8_t ttl, tos;
    Bytes options, data;
    bool cksum_ok;
    // The MSS option's value, or 0.
    uint16_t mss() const
    {
        for (size_t i = 0; i + 3 < options.size(); i++) {
            if (options[i] == TCPOPT_MAXSEG && options[i + 1] == 4) {
                return uint16_t(options[i + 2] << 8 | options[i + 3]);
            }
        }
        return 0;
    }
    std::string text() const { return std::string(data.begin(), data.end()); }
};

inline Seg decode_tcp(const Bytes &p)
{
    Seg g = {};
    int ihl = (p[0] & 0xF) * 4;
    size_t total = get16(p, 2);
    memcpy(&g.src, &p[12], 4);
    memcpy(&g.dst, &p[16], 4);
    g.ttl = p[8];
    g.tos = p[1];
    size_t off = size_t(ihl);
    g.sport = get16(p, off);
    g.dport = get16(p, off + 2);
    g.seq = get32(p, off + 4);
    g.ack = get32(p, off + 8);
    int doff = (p[off + 12] >> 4) * 4;
    g.flags = p[off + 13];
    g.win = get16(p, off + 14);
    g.urp = get16(p, off + 18);
    g.options.assign(p.begin() + off + 20, p.begin() + off + doff);
    g.data.assign(p.begin() + off + doff, p.begin() + total);
    Bytes pseudo(12, 0);
    memcpy(&pseudo[0], &p[12], 8);
    pseudo[9] = IPPROTO_TCP_;
    put16(pseudo, 10, uint16_t(total - off));
    pseudo.insert(pseudo.end(), p.begin() + off, p.begin() + total);
    g.cksum_ok = cksum(pseudo, 0, pseudo.size()) == 0 && cksum(p, 0, ihl) == 0;
    return g;
}

// A listening socket on 127.0.0.1 with an ephemeral port.
struct HostListener {
    int fd = -1;
    uint16_t port = 0;
    HostListener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(fd, 4);
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~HostListener() { close(fd); }
    // A connection waiting within 5 s, or -1.
    int accept_one()
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            return -1;
        }
        return accept(fd, nullptr, nullptr);
    }
};

// A port on 127.0.0.1 that nothing listens on (bound, never listening).
struct ClosedPort {
    int fd;
    uint16_t port;
    ClosedPort()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~ClosedPort() { close(fd); }
};

// Reads what fd holds within 5 s, up to want bytes.
inline std::string read_some(int fd, size_t want)
{
    std::string out;
    while (out.size() < want) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            break;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        out.append(buf, size_t(n));
    }
    return out;
}

class TcpTest : public StackTest {
protected:
    void SetUp() override
    {
        StackTest::SetUp();
        learn_guest();
    }

    void send_tcp(const Tcp &t, const Bytes &data = {}, uint32_t dst = ip4("10.0.2.2"),
                  uint32_t src = ip4("10.0.2.15"))
    {
        Ip4 h;
        h.src = src;
        h.dst = dst;
        h.proto = IPPROTO_TCP_;
        send_ip(h, tcp_segment(src, dst, t, data));
    }

    // The TCP segments sent since the last call, every checksum checked.
    std::vector<Seg> sent()
    {
        std::vector<Seg> out;
        for (const Bytes &p : ip_packets_sent()) {
            if (p[9] == IPPROTO_TCP_) {
                out.push_back(decode_tcp(p));
                EXPECT_TRUE(out.back().cksum_ok) << "bad checksum";
            }
        }
        frames.clear();
        return out;
    }

    // Passes (waiting on the stack's sockets) until a segment with all of
    // flags arrives; it and those before it are consumed.
    bool wait_for(uint8_t flags, Seg *out = nullptr, int bound = 50)
    {
        return pass_until(
            [&] {
                for (const Seg &g : sent()) {
                    if ((g.flags & flags) == flags) {
                        if (out) {
                            *out = g;
                        }
                        return true;
                    }
                }
                return false;
            },
            bound);
    }

    // The connection of the guest's port sport, or null.
    TcpControlBlock *tcb(uint16_t sport = 40000)
    {
        for (SlirpLink *l = slirp->tcb.next; l != &slirp->tcb; l = l->next) {
            SlirpSocket *so = socket_of(l);
            if (so->lhost.sin.sin_port == htons(sport) && so->so_tcpcb &&
                !(so->so_state & SS_HOSTFWD)) {
                return so->so_tcpcb;
            }
        }
        return nullptr;
    }

    // The guest opens a connection from sport to 10.0.2.2:port (a host
    // listener on 127.0.0.1) and completes the handshake; the host's end
    // is returned, the stack's iss in *iss.
    int open_to_host(HostListener &l, uint32_t *iss, uint16_t sport = 40000, uint16_t mss = 0)
    {
        Tcp syn;
        syn.sport = sport;
        syn.dport = l.port;
        syn.seq = 1000;
        if (mss) {
            syn.options = mss_option(mss);
        }
        send_tcp(syn);
        Seg sa;
        if (!wait_for(TH_SYN | TH_ACK, &sa)) {
            return -1;
        }
        *iss = sa.seq;
        Tcp ack;
        ack.sport = sport;
        ack.dport = l.port;
        ack.seq = 1001;
        ack.ack = sa.seq + 1;
        ack.flags = TH_ACK;
        send_tcp(ack);
        return l.accept_one();
    }
};

} // namespace slirp_test
