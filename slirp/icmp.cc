// ICMP over IPv4: echo requests to the stack's own addresses are answered
// here; others go out through a host ICMP datagram socket where the host
// allows one, else as a short text to the destination's UDP echo port
// whose answer becomes the reply.  Also the ICMP errors the whole stack
// sends to the guest.
#include "util/osdep.h"

#include "slirp-internal.h"
#include "util/oslib.h"

namespace {

constexpr uint16_t ECHO_PORT = 7;
constexpr uint16_t ECHO_LOCAL_PORT = 9;
// What an error quotes at most: 576 bytes less the new headers.
constexpr int ICMP_QUOTE_MAX = 576 - 28;
constexpr int ICMP_MINLEN = 8;

constexpr char kPingText[] =
    "This is a pseudo-PING packet used by Slirp to emulate ICMP ECHO-REQUEST packets.\n";
static_assert(sizeof(kPingText) - 1 == 81);

// By the type of a packet that an error would be about: 1 = no error.
constexpr uint8_t icmp_error_suppress[ICMP_MAXTYPE + 1] = {
    0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0,
};

IpHeader *ip_of(mbuf *m)
{
    return reinterpret_cast<IpHeader *>(m->data);
}

// Over the ICMP message of a packet whose header length field counts the
// whole packet.
uint16_t icmp_message_cksum(mbuf *m, int hlen, int len)
{
    m->data += hlen;
    m->len -= hlen;
    uint16_t sum = inet_cksum(m, len);
    m->data -= hlen;
    m->len += hlen;
    return sum;
}

// Sends on s connected to addr: only a connected datagram socket hears the
// host's refusal (an ICMP error) as the error of its next receive.
ssize_t send_connected(int s, const SlirpSockAddr &addr, const void *buf, size_t len)
{
    if (connect_errno(s, reinterpret_cast<const sockaddr *>(&addr.sin), sizeof(addr.sin)) < 0) {
        return -1;
    }
    return send_errno(s, buf, len, 0);
}

// 0 when the request went to a host ICMP socket (or failed, reported),
// -1 when none could be made.
int icmp_send_host(SlirpSocket *so, mbuf *m, int hlen)
{
    Slirp *slirp = m->slirp;
    IpHeader *ip = ip_of(m);
    slirp_make_datagram_room(slirp);
    so->s = zyva_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (so->s == -1) {
        return -1;
    }
    zyva_set_nonblock(so->s);
    so->so_m = m;
    so->fhost.sin.sin_family = AF_INET;
    so->fhost.sin.sin_addr = ip->ip_dst;
    so->lhost.sin.sin_family = AF_INET;
    so->lhost.sin.sin_addr = ip->ip_src;
    so->so_iptos = ip->ip_tos;
    so->so_type = IPPROTO_ICMP_;
    so->so_state = SS_CONNECTED;
    so->so_expire = curtime + SO_EXPIRE;
    list_insert_after(&so->link, &slirp->icmp);
    so->so_counted = true;
    slirp->datagram_sockets++;

    // The guest's view of the destination, as on the UDP road.
    SlirpSockAddr addr = so->fhost;
    socket_translate_out(so, &addr);
    if (send_connected(so->s, addr, m->data + hlen, size_t(m->len - hlen)) == -1) {
        icmp_send_error(m, ICMP_UNREACH, ICMP_UNREACH_NET);
        icmp_detach(so);
    }
    return 0;
}

} // namespace

void icmp_init(Slirp *slirp)
{
    slirp_list_init(&slirp->icmp);
    slirp->icmp_last_so = socket_of(&slirp->icmp);
}

void icmp_cleanup(Slirp *slirp)
{
    while (!slirp_list_empty(&slirp->icmp)) {
        icmp_detach(socket_of(slirp->icmp.next));
    }
}

void icmp_detach(SlirpSocket *so)
{
    if (so->s >= 0) {
        closesocket_errno(so->s);
    }
    socket_free(so);
}

void icmp_input(mbuf *m, int hlen)
{
    Slirp *slirp = m->slirp;
    IpHeader *ip = ip_of(m);
    int icmplen = ip->ip_len;
    if (icmplen < ICMP_MINLEN || icmp_message_cksum(m, hlen, icmplen) != 0) {
        mbuf_free(m);
        return;
    }
    IcmpHeader icp;
    memcpy(&icp, m->data + hlen, sizeof(icp));
    if (icp.icmp_type != ICMP_ECHO) {
        mbuf_free(m);
        return;
    }
    ip->ip_len = uint16_t(ip->ip_len + hlen);
    if (ip->ip_dst.s_addr == slirp->vhost_addr.s_addr ||
        ip->ip_dst.s_addr == slirp->vnameserver_addr.s_addr) {
        icmp_reflect(m);
        return;
    }
    if (slirp->restricted) {
        mbuf_free(m);
        return;
    }
    SlirpSocket *so = socket_new(slirp);
    if (!so) {
        mbuf_free(m);
        return;
    }
    if (icmp_send_host(so, m, hlen) == 0) {
        return;
    }
    // The echo emulation through the destination's UDP echo port.
    if (udp_attach(so, AF_INET) == -1) {
        socket_free(so);
        mbuf_free(m);
        return;
    }
    so->so_m = m;
    so->fhost.sin.sin_family = AF_INET;
    so->fhost.sin.sin_addr = ip->ip_dst;
    so->fhost.sin.sin_port = htons(ECHO_PORT);
    so->lhost.sin.sin_family = AF_INET;
    so->lhost.sin.sin_addr = ip->ip_src;
    so->lhost.sin.sin_port = htons(ECHO_LOCAL_PORT);
    so->so_iptos = ip->ip_tos;
    so->so_type = IPPROTO_ICMP_;
    so->so_state = SS_CONNECTED;

    SlirpSockAddr addr = so->fhost;
    socket_translate_out(so, &addr);
    if (send_connected(so->s, addr, kPingText, sizeof(kPingText) - 1) == -1) {
        icmp_send_error(m, ICMP_UNREACH, ICMP_UNREACH_NET);
        udp_detach(so);
    }
}

void icmp_receive(SlirpSocket *so)
{
    mbuf *m = so->so_m;
    IpHeader *ip = ip_of(m);
    int hlen = ip_hl_bytes(ip);
    uint8_t *icmp = m->data + hlen;
    int len = m->len - hlen;
    uint16_t id;
    memcpy(&id, icmp + 4, 2);
    ssize_t got = recv_errno(so->s, icmp, len, 0);
    int err = errno;
    memcpy(icmp + 4, &id, 2);
    if (got > 0) {
        icmp_reflect(m);
        so->so_m = nullptr;
    } else {
        if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
            return;
        }
        icmp_send_error(m, ICMP_UNREACH,
                        got < 0 && err == ENETUNREACH ? ICMP_UNREACH_NET : ICMP_UNREACH_HOST);
    }
    icmp_detach(so);
}

void icmp_reflect(mbuf *m)
{
    IpHeader *ip = ip_of(m);
    int hlen = ip_hl_bytes(ip);
    int icmplen = ip->ip_len - hlen;
    uint8_t *icmp = m->data + hlen;
    icmp[0] = ICMP_ECHOREPLY;
    icmp[2] = icmp[3] = 0;
    uint16_t sum = icmp_message_cksum(m, hlen, icmplen);
    memcpy(icmp + 2, &sum, 2);

    int optlen = hlen - int(sizeof(IpHeader));
    if (optlen > 0) {
        memmove(m->data + sizeof(IpHeader), m->data + hlen, m->len - hlen);
        ip->ip_vhl = (4 << 4) | (sizeof(IpHeader) >> 2);
        ip->ip_len = uint16_t(ip->ip_len - optlen);
        m->len -= optlen;
    }
    ip->ip_ttl = MAXTTL;
    struct in_addr dst = ip->ip_dst;
    ip->ip_dst = ip->ip_src;
    ip->ip_src = dst;
    ip_output(nullptr, m);
}

void icmp_send_error(mbuf *msrc, uint8_t type, uint8_t code)
{
    if ((type != ICMP_UNREACH && type != ICMP_TIMXCEED) || !msrc) {
        return;
    }
    Slirp *slirp = msrc->slirp;
    IpHeader *oip = ip_of(msrc);
    if (oip->ip_off & IP_OFFMASK) {
        return;
    }
    if ((ntohl(oip->ip_src.s_addr) & 0x0FFFFFFF) == 0) {
        return;
    }
    int ohlen = ip_hl_bytes(oip);
    if (oip->ip_p == IPPROTO_ICMP_) {
        if (msrc->len < ohlen + 1) {
            return;
        }
        uint8_t otype = msrc->data[ohlen];
        if (otype > ICMP_MAXTYPE || icmp_error_suppress[otype]) {
            return;
        }
    }

    mbuf *m = mbuf_get(slirp);
    if (!m) {
        return;
    }
    int need = msrc->len + 576;
    if (m->size < need) {
        mbuf_grow(m, need);
    }
    int quote = oip->ip_len;
    if (quote > ICMP_QUOTE_MAX) {
        quote = ICMP_QUOTE_MAX;
    }
    if (quote > msrc->len) {
        quote = msrc->len;
    }
    constexpr int hdrs = sizeof(IpHeader) + sizeof(IcmpHeader);
    m->len = hdrs + quote;
    uint8_t *quoted = m->data + hdrs;
    memcpy(quoted, msrc->data, quote);
    if (quote >= int(sizeof(IpHeader))) {
        auto *qip = reinterpret_cast<IpHeader *>(quoted);
        qip->ip_len = htons(qip->ip_len);
        qip->ip_id = htons(qip->ip_id);
        qip->ip_off = htons(qip->ip_off);
    }
    IcmpHeader icp = {};
    icp.icmp_type = type;
    icp.icmp_code = code;
    memcpy(m->data + sizeof(IpHeader), &icp, sizeof(icp));
    uint16_t sum = inet_cksum_bytes(m->data + sizeof(IpHeader), int(sizeof(IcmpHeader)) + quote);
    memcpy(m->data + sizeof(IpHeader) + 2, &sum, 2);

    IpHeader *ip = ip_of(m);
    memset(ip, 0, sizeof(*ip));
    ip->ip_vhl = (4 << 4) | (sizeof(IpHeader) >> 2);
    ip->ip_len = uint16_t(m->len);
    ip->ip_tos = uint8_t((oip->ip_tos & 0x1E) | 0xC0);
    ip->ip_ttl = MAXTTL;
    ip->ip_p = IPPROTO_ICMP_;
    ip->ip_dst = oip->ip_src;
    ip->ip_src = slirp->vhost_addr;
    ip_output(nullptr, m);
}
