// UDP over IPv6: guest datagrams leave through one host IPv6 socket per
// guest source address and port, except those for the stack's DHCPv6 and
// TFTP servers; datagrams to the guest get their headers here.
#include "util/osdep.h"

#include "slirp-internal.h"

namespace {

constexpr uint16_t DHCPV6_SERVER = 547;
constexpr uint16_t TFTP_SERVER = 69;
constexpr int UDP6_HDRS = IP6_HLEN + int(sizeof(UdpHeader));

// All DHCP relay agents and servers.
constexpr struct in6_addr dhcp_multicast = {
    {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0x02}}};

} // namespace

void udp6_input(mbuf *m)
{
    Slirp *slirp = m->slirp;
    auto *ip = reinterpret_cast<Ip6Header *>(m->data);
    const int plen = ntohs(ip->ip_pl);
    // No datagram fits in less than its header: the data length would go
    // negative in every user below.
    if (slirp->restricted || plen < int(sizeof(UdpHeader))) {
        mbuf_free(m);
        return;
    }
    if (ip6_cksum(m) != 0) {
        mbuf_free(m);
        return;
    }
    auto *uh = reinterpret_cast<UdpHeader *>(m->data + IP6_HLEN);
    const int ulen = ntohs(uh->uh_ulen);
    if (ulen < int(sizeof(UdpHeader)) || ulen > plen) {
        mbuf_free(m);
        return;
    }
    if (ulen < plen) {
        mbuf_trim(m, ulen - plen);
        ip->ip_pl = htons(uint16_t(ulen));
    }
    const Ip6Header save_ip = *ip;

    sockaddr_in6 src = {};
    src.sin6_family = AF_INET6;
    src.sin6_addr = save_ip.ip_src;
    src.sin6_port = uh->uh_sport;
    const uint16_t dport = ntohs(uh->uh_dport);
    if (dport == DHCPV6_SERVER && (ip6_addr_equal(save_ip.ip_dst, slirp->vhost_addr6) ||
                                   ip6_addr_equal(save_ip.ip_dst, dhcp_multicast))) {
        m->data += IP6_HLEN;
        m->len -= IP6_HLEN;
        dhcpv6_input(&src, m);
        mbuf_free(m);
        return;
    }
    if (dport == TFTP_SERVER && ip6_addr_equal(save_ip.ip_dst, slirp->vhost_addr6)) {
        SlirpSockAddr sa = {};
        sa.sin6 = src;
        m->data += IP6_HLEN;
        m->len -= IP6_HLEN;
        tftp_input(&sa, m);
        mbuf_free(m);
        return;
    }

    SlirpSockAddr lhost = {};
    lhost.sin6 = src;
    SlirpSocket *so = udp_guest_socket(slirp, lhost, AF_INET6);
    if (!so) {
        mbuf_free(m);
        return;
    }
    so->fhost = {};
    so->fhost.sin6.sin6_family = AF_INET6;
    so->fhost.sin6.sin6_addr = save_ip.ip_dst;
    so->fhost.sin6.sin6_port = uh->uh_dport;

    m->data += UDP6_HDRS;
    m->len -= UDP6_HDRS;
    const int ret = socket_sendto(so, m);
    m->data -= UDP6_HDRS;
    m->len += UDP6_HDRS;
    *reinterpret_cast<Ip6Header *>(m->data) = save_ip;
    if (ret == -1) {
        icmp6_send_error(m, ICMP6_UNREACH, ICMP6_UNREACH_NO_ROUTE);
        mbuf_free(m);
        return;
    }
    // Kept to quote in a later ICMPv6 error.
    mbuf_free(so->so_m);
    so->so_m = m;
}

int udp6_output(SlirpSocket *so, mbuf *m, const sockaddr_in6 *saddr, const sockaddr_in6 *daddr)
{
    m->data -= UDP6_HDRS;
    m->len += UDP6_HDRS;
    auto *ip = reinterpret_cast<Ip6Header *>(m->data);
    memset(ip, 0, IP6_HLEN);
    const uint16_t ulen = htons(uint16_t(m->len - IP6_HLEN));
    ip->ip_pl = ulen;
    ip->ip_nh = IPPROTO_UDP_;
    ip->ip_src = saddr->sin6_addr;
    ip->ip_dst = daddr->sin6_addr;
    auto *uh = reinterpret_cast<UdpHeader *>(m->data + IP6_HLEN);
    uh->uh_sport = saddr->sin6_port;
    uh->uh_dport = daddr->sin6_port;
    uh->uh_ulen = ulen;
    uh->uh_sum = 0;
    uh->uh_sum = ip6_cksum(m);
    if (uh->uh_sum == 0) {
        uh->uh_sum = 0xFFFF;
    }
    return ip6_output(so, m, 0);
}
