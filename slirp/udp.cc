// UDP over IPv4: guest datagrams leave through one host socket per guest
// source address and port (except those for the stack's DHCP and TFTP
// servers); datagrams to the guest get their headers here.
#include "util/osdep.h"

#include "slirp-internal.h"
#include "util/oslib.h"

namespace {

constexpr uint16_t BOOTP_SERVER = 67;
constexpr uint16_t TFTP_SERVER = 69;

struct UdpServiceRow {
    uint16_t fport;
    uint8_t tos;
    uint8_t emu;
};

// Ended by a row of type of service 0.
constexpr UdpServiceRow udp_service_table[] = {
    {53, IPTOS_LOWDELAY, 0},
    {0, 0, 0},
};

uint8_t udp_tos_lookup(SlirpSocket *so)
{
    for (const UdpServiceRow *row = udp_service_table; row->tos; row++) {
        if (row->fport && ntohs(so->fhost.sin.sin_port) == row->fport) {
            so->so_emu = row->emu;
            return row->tos;
        }
    }
    return 0;
}

void link_datagram_socket(SlirpSocket *so, SlirpLink *head)
{
    list_insert_after(&so->link, head);
    so->so_counted = true;
    so->slirp->datagram_sockets++;
}

} // namespace

void udp_init(Slirp *slirp)
{
    slirp_list_init(&slirp->udb);
    slirp->udp_last_so = socket_of(&slirp->udb);
}

void udp_cleanup(Slirp *slirp)
{
    while (!slirp_list_empty(&slirp->udb)) {
        udp_detach(socket_of(slirp->udb.next));
    }
}

void udp_input(mbuf *m, int iphlen)
{
    Slirp *slirp = m->slirp;
    if (iphlen > int(sizeof(IpHeader))) {
        ip_strip_options(m);
        iphlen = sizeof(IpHeader);
    }
    auto *ip = reinterpret_cast<IpHeader *>(m->data);
    // A payload or UDP length below the header's own size carries no
    // datagram.
    if (ip->ip_len < sizeof(UdpHeader)) {
        mbuf_free(m);
        return;
    }
    auto *uh = reinterpret_cast<UdpHeader *>(m->data + iphlen);
    int len = ntohs(uh->uh_ulen);
    if (len < int(sizeof(UdpHeader)) || len > ip->ip_len) {
        mbuf_free(m);
        return;
    }
    if (len < ip->ip_len) {
        mbuf_trim(m, len - ip->ip_len);
        ip->ip_len = uint16_t(len);
    }

    IpHeader save_ip = *ip;
    save_ip.ip_len = uint16_t(save_ip.ip_len + iphlen);

    if (uh->uh_sum) {
        // The pseudo-header laid over the IP header.
        memset(m->data, 0, 9);
        uint16_t ulen = htons(uint16_t(len));
        memcpy(m->data + 10, &ulen, 2);
        if (inet_cksum(m, len + int(sizeof(IpHeader))) != 0) {
            mbuf_free(m);
            return;
        }
    }

    uint16_t dport = ntohs(uh->uh_dport);
    if (dport == BOOTP_SERVER && (save_ip.ip_dst.s_addr == slirp->vhost_addr.s_addr ||
                                  save_ip.ip_dst.s_addr == 0xFFFFFFFF)) {
        *ip = save_ip;
        bootp_input(m);
        mbuf_free(m);
        return;
    }
    if (dport == TFTP_SERVER && save_ip.ip_dst.s_addr == slirp->vhost_addr.s_addr) {
        SlirpSockAddr src = {};
        src.sin.sin_family = AF_INET;
        src.sin.sin_addr = save_ip.ip_src;
        src.sin.sin_port = uh->uh_sport;
        m->data += iphlen;
        m->len -= iphlen;
        tftp_input(&src, m);
        mbuf_free(m);
        return;
    }
    if (slirp->restricted) {
        mbuf_free(m);
        return;
    }

    SlirpSockAddr lhost = {};
    lhost.sin.sin_family = AF_INET;
    lhost.sin.sin_addr = save_ip.ip_src;
    lhost.sin.sin_port = uh->uh_sport;
    bool made = false;
    SlirpSocket *so = udp_guest_socket(slirp, lhost, AF_INET, &made);
    if (!so) {
        mbuf_free(m);
        return;
    }
    if (made) {
        so->so_iptos = udp_tos_lookup(so);
        if (!so->so_iptos) {
            so->so_iptos = save_ip.ip_tos;
        }
    }
    // One guest port talks to any number of destinations.
    so->fhost.sin.sin_family = AF_INET;
    so->fhost.sin.sin_addr = save_ip.ip_dst;
    so->fhost.sin.sin_port = uh->uh_dport;

    int hdrs = iphlen + int(sizeof(UdpHeader));
    m->data += hdrs;
    m->len -= hdrs;
    int ret = socket_sendto(so, m);
    m->data -= hdrs;
    m->len += hdrs;
    *ip = save_ip;
    if (ret == -1) {
        icmp_send_error(m, ICMP_UNREACH, ICMP_UNREACH_NET);
        mbuf_free(m);
        return;
    }
    // Kept to quote in a later ICMP error.
    mbuf_free(so->so_m);
    so->so_m = m;
}

int udp_output(SlirpSocket *so, mbuf *m, const sockaddr_in *saddr, const sockaddr_in *daddr,
               int iptos)
{
    constexpr int hdrs = sizeof(IpHeader) + sizeof(UdpHeader);
    m->data -= hdrs;
    m->len += hdrs;
    auto *ip = reinterpret_cast<IpHeader *>(m->data);
    memset(m->data, 0, 9);
    ip->ip_p = IPPROTO_UDP_;
    ip->ip_sum = htons(uint16_t(m->len - sizeof(IpHeader)));
    ip->ip_src = saddr->sin_addr;
    ip->ip_dst = daddr->sin_addr;
    auto *uh = reinterpret_cast<UdpHeader *>(m->data + sizeof(IpHeader));
    uh->uh_sport = saddr->sin_port;
    uh->uh_dport = daddr->sin_port;
    uh->uh_ulen = ip->ip_sum;
    uh->uh_sum = 0;
    uh->uh_sum = inet_cksum(m, m->len);
    if (uh->uh_sum == 0) {
        uh->uh_sum = 0xFFFF;
    }
    ip->ip_sum = 0;
    ip->ip_len = uint16_t(m->len);
    ip->ip_ttl = IPDEFTTL;
    ip->ip_tos = uint8_t(iptos);
    return ip_output(so, m);
}

SlirpSocket *udp_guest_socket(Slirp *slirp, const SlirpSockAddr &lhost, unsigned short af,
                              bool *made)
{
    SlirpSocket *so = socket_lookup(&slirp->udp_last_so, &slirp->udb, &lhost, nullptr);
    if (made) {
        *made = !so;
    }
    if (so) {
        return so;
    }
    so = socket_new(slirp);
    if (!so) {
        return nullptr;
    }
    if (udp_attach(so, af) == -1) {
        socket_free(so);
        return nullptr;
    }
    so->lhost = lhost;
    return so;
}

int udp_attach(SlirpSocket *so, unsigned short af)
{
    slirp_make_datagram_room(so->slirp);
    so->s = zyva_socket(af, SOCK_DGRAM, 0);
    if (so->s != -1) {
        zyva_set_nonblock(so->s);
        so->so_expire = curtime + SO_EXPIRE;
        so->so_type = IPPROTO_UDP_;
        link_datagram_socket(so, &so->slirp->udb);
    }
    return so->s;
}

void udp_detach(SlirpSocket *so)
{
    if (so->s >= 0) {
        closesocket_errno(so->s);
    }
    socket_free(so);
}

SlirpSocket *udp_listen(Slirp *slirp, uint32_t haddr, unsigned hport, uint32_t laddr,
                        unsigned lport, int flags)
{
    SlirpSocket *so = socket_new(slirp);
    if (!so) {
        return nullptr;
    }
    so->s = zyva_socket(AF_INET, SOCK_DGRAM, 0);
    if (so->s < 0) {
        socket_free(so);
        return nullptr;
    }
    zyva_set_nonblock(so->s);
    so->so_expire = curtime + SO_EXPIRE;
    so->so_type = IPPROTO_UDP_;
    link_datagram_socket(so, &slirp->udb);

    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = haddr;
    addr.sin_port = uint16_t(hport);
    if (bind_errno(so->s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        udp_detach(so);
        return nullptr;
    }
    socket_set_fast_reuse(so->s);
    socklen_t addrlen = sizeof(so->fhost.sin);
    getsockname_errno(so->s, reinterpret_cast<sockaddr *>(&so->fhost.sin), &addrlen);
    so->fhost.sin.sin_family = AF_INET;
    socket_translate_accept(so);

    so->lhost.sin.sin_family = AF_INET;
    so->lhost.sin.sin_port = uint16_t(lport);
    so->lhost.sin.sin_addr.s_addr = laddr;
    if (flags != SS_ACCEPT_ONCE) {
        so->so_expire = 0;
    }
    so->so_state = (so->so_state & SS_PERSISTENT_MASK) | flags | SS_CONNECTED;
    return so;
}
