// Stack sockets: one record per TCP connection, UDP flow and emulated
// echo, holding the host socket that does the work; the moves of bytes
// between host sockets and the ring buffers; the datagram paths; TCP
// listeners of host forwarding; the translation between the addresses the
// guest sees and those used on the host; the guest-forward list.
#include "util/osdep.h"

#include <sys/ioctl.h>
#include <sys/uio.h>

#include "chardev/char-fe.h"
#include "tcp-internal.h"
#include "util/oslib.h"

namespace {

constexpr int URGENT_MAX = 2048;
// A one-shot listener nobody connects to goes after 150 s.
constexpr int ACCEPT_ONCE_KEEP = 300;
constexpr uint16_t DNS_PORT = 53;

} // namespace

socklen_t sockaddr_size(const SlirpSockAddr *a)
{
    switch (a->ss.ss_family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        g_assert_not_reached();
    }
}

bool sockaddr_equal(const SlirpSockAddr *a, const SlirpSockAddr *b)
{
    if (a->ss.ss_family != b->ss.ss_family) {
        return false;
    }
    switch (a->ss.ss_family) {
    case AF_INET:
        return a->sin.sin_addr.s_addr == b->sin.sin_addr.s_addr &&
               a->sin.sin_port == b->sin.sin_port;
    case AF_INET6:
        return memcmp(&a->sin6.sin6_addr, &b->sin6.sin6_addr, sizeof(in6_addr)) == 0 &&
               a->sin6.sin6_port == b->sin6.sin6_port;
    default:
        g_assert_not_reached();
    }
}

SlirpSocket *socket_new(Slirp *slirp)
{
    auto *so = static_cast<SlirpSocket *>(g_try_malloc0(sizeof(SlirpSocket)));
    if (!so) {
        return nullptr;
    }
    so->so_state = SS_DETACHED;
    so->s = -1;
    so->slirp = slirp;
    so->pollfds_idx = -1;
    return so;
}

namespace {

// Queued packets of so stay queued without an owner.
void socket_unqueue(SlirpSocket *so, SlirpLink *q)
{
    for (SlirpLink *l = q->next; l != q; l = l->next) {
        mbuf *head = mbuf_of(l);
        if (head->so != so) {
            continue;
        }
        mbuf *m = head;
        do {
            m->so = nullptr;
            m = m->next_pkt;
        } while (m != head);
    }
}

} // namespace

void socket_free(SlirpSocket *so)
{
    Slirp *slirp = so->slirp;
    socket_unqueue(so, &slirp->if_fastq);
    socket_unqueue(so, &slirp->if_batchq);
    if (slirp->tcp_last_so == so) {
        slirp->tcp_last_so = socket_of(&slirp->tcb);
    }
    if (slirp->udp_last_so == so) {
        slirp->udp_last_so = socket_of(&slirp->udb);
    }
    if (slirp->icmp_last_so == so) {
        slirp->icmp_last_so = socket_of(&slirp->icmp);
    }
    mbuf_free(so->so_m);
    if (so->link.next) {
        list_unlink(&so->link);
    }
    if (so->so_counted) {
        slirp->datagram_sockets--;
    }
    if (so->so_tcpcb) {
        tcp_discard_cb(so->so_tcpcb);
    }
    sbuf_free(&so->so_rcv);
    sbuf_free(&so->so_snd);
    g_free(so);
}

SlirpSocket *socket_lookup(SlirpSocket **last, SlirpLink *head, const SlirpSockAddr *lhost,
                           const SlirpSockAddr *fhost)
{
    SlirpSocket *so = *last;
    if (so && &so->link != head && sockaddr_equal(&so->lhost, lhost) &&
        (!fhost || sockaddr_equal(&so->fhost, fhost))) {
        return so;
    }
    for (SlirpLink *l = head->next; l != head; l = l->next) {
        so = socket_of(l);
        if (sockaddr_equal(&so->lhost, lhost) && (!fhost || sockaddr_equal(&so->fhost, fhost))) {
            *last = so;
            return so;
        }
    }
    return nullptr;
}

ssize_t socket_send(SlirpSocket *so, const void *buf, size_t len, int flags)
{
    if (so->s == -1 && so->chardev) {
        zyva_chr_fe_write_all(so->chardev, static_cast<const uint8_t *>(buf), int(len));
        return ssize_t(len);
    }
    return send_errno(so->s, buf, len, flags | MSG_NOSIGNAL);
}

int socket_prep_read_iov(SlirpSocket *so, struct iovec *iov, int *np)
{
    sbuf *sb = &so->so_snd;
    int len = int(sb->sb_datalen - sb->sb_cc);
    int mss = so->so_tcpcb ? tcp_maxseg(so->so_tcpcb) : 1;
    if (mss <= 0) {
        mss = 1;
    }
    int n;
    iov[0].iov_base = sb->sb_wptr;
    iov[1].iov_base = nullptr;
    iov[1].iov_len = 0;
    if (len <= 0) {
        if (np) {
            *np = 0;
        }
        return 0;
    }
    if (sb->sb_wptr < sb->sb_rptr) {
        int gap = int(sb->sb_rptr - sb->sb_wptr);
        iov[0].iov_len = size_t(gap < len ? gap : len);
        if (int(iov[0].iov_len) > mss) {
            iov[0].iov_len -= iov[0].iov_len % mss;
        }
        n = 1;
    } else {
        int first = int(sb->sb_data + sb->sb_datalen - sb->sb_wptr);
        iov[0].iov_len = size_t(first < len ? first : len);
        len -= int(iov[0].iov_len);
        if (len) {
            iov[1].iov_base = sb->sb_data;
            int second = int(sb->sb_rptr - sb->sb_data);
            iov[1].iov_len = size_t(second < len ? second : len);
            int total = int(iov[0].iov_len + iov[1].iov_len);
            if (total > mss) {
                int lss = total % mss;
                if (int(iov[1].iov_len) > lss) {
                    iov[1].iov_len -= lss;
                    n = 2;
                } else {
                    lss -= int(iov[1].iov_len);
                    iov[0].iov_len -= lss;
                    n = 1;
                }
            } else {
                n = 2;
            }
        } else {
            if (int(iov[0].iov_len) > mss) {
                iov[0].iov_len -= iov[0].iov_len % mss;
            }
            n = 1;
        }
    }
    if (np) {
        *np = n;
    }
    return int(iov[0].iov_len + (n - 1) * iov[1].iov_len);
}

int socket_read(SlirpSocket *so)
{
    sbuf *sb = &so->so_snd;
    struct iovec iov[2];
    int n;
    socket_prep_read_iov(so, iov, &n);
    if (n == 0) {
        return 0;
    }
    ssize_t nn = recv_errno(so->s, iov[0].iov_base, iov[0].iov_len, 0);
    if (nn <= 0) {
        if (nn < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        int err = errno;
        if (nn == 0) {
            socklen_t elen = sizeof(err);
            err = 0;
            getsockopt_errno(so->s, SOL_SOCKET, SO_ERROR, &err, &elen);
        }
        socket_cant_recv_more(so);
        if (err == ECONNRESET || err == ECONNREFUSED || err == ENOTCONN || err == EPIPE) {
            tcp_drop(so->so_tcpcb, err);
        } else {
            tcp_socket_closed(so->so_tcpcb);
        }
        return -1;
    }
    if (n == 2 && size_t(nn) == iov[0].iov_len) {
        ssize_t ret = recv_errno(so->s, iov[1].iov_base, iov[1].iov_len, 0);
        if (ret > 0) {
            nn += ret;
        }
    }
    sb->sb_cc += uint32_t(nn);
    sb->sb_wptr += nn;
    if (sb->sb_wptr >= sb->sb_data + sb->sb_datalen) {
        sb->sb_wptr -= sb->sb_datalen;
    }
    return int(nn);
}

int socket_recv_urgent(SlirpSocket *so)
{
    int ret = socket_read(so);
    if (ret > 0) {
        tcp_set_urgent(so->so_tcpcb, so->so_snd.sb_cc);
    }
    return ret;
}

int soreadbuf(SlirpSocket *so, const uint8_t *buf, int size)
{
    sbuf *sb = &so->so_snd;
    // Left untouched by a full buffer: a zero-byte copy must not read it.
    struct iovec iov[2] = {};
    int n;
    int space = socket_prep_read_iov(so, iov, &n);
    if (space < size) {
        socket_cant_recv_more(so);
        tcp_socket_closed(so->so_tcpcb);
        fprintf(stderr, "soreadbuf buffer to small");
        return -1;
    }
    int copy = int(iov[0].iov_len) < size ? int(iov[0].iov_len) : size;
    memcpy(iov[0].iov_base, buf, copy);
    if (size > copy) {
        memcpy(iov[1].iov_base, buf + copy, size - copy);
    }
    sb->sb_cc += size;
    sb->sb_wptr += size;
    if (sb->sb_wptr >= sb->sb_data + sb->sb_datalen) {
        sb->sb_wptr -= sb->sb_datalen;
    }
    return size;
}

int socket_send_urgent(SlirpSocket *so)
{
    sbuf *sb = &so->so_rcv;
    // Urgent bytes are among those held, whatever the guest pointed at.
    if (so->so_urgc > sb->sb_cc) {
        so->so_urgc = sb->sb_cc;
    }
    if (so->so_urgc > URGENT_MAX) {
        so->so_urgc = URGENT_MAX;
    }
    ssize_t n;
    if (sb->sb_rptr < sb->sb_wptr) {
        n = socket_send(so, sb->sb_rptr, so->so_urgc, MSG_OOB);
    } else {
        uint8_t buff[URGENT_MAX];
        uint32_t len = so->so_urgc;
        uint32_t first = uint32_t(sb->sb_data + sb->sb_datalen - sb->sb_rptr);
        if (first > len) {
            first = len;
        }
        memcpy(buff, sb->sb_rptr, first);
        if (len > first) {
            uint32_t rest = len - first;
            uint32_t avail = uint32_t(sb->sb_wptr - sb->sb_data);
            if (rest > avail) {
                rest = avail;
            }
            memcpy(buff + first, sb->sb_data, rest);
            len = first + rest;
        }
        n = socket_send(so, buff, len, MSG_OOB);
    }
    if (n < 0) {
        return int(n);
    }
    so->so_urgc -= uint32_t(n);
    sb->sb_cc -= uint32_t(n);
    sb->sb_rptr += n;
    if (sb->sb_rptr >= sb->sb_data + sb->sb_datalen) {
        sb->sb_rptr -= sb->sb_datalen;
    }
    return int(n);
}

int socket_write(SlirpSocket *so)
{
    sbuf *sb = &so->so_rcv;
    if (so->so_urgc > sb->sb_cc) {
        so->so_urgc = sb->sb_cc;
    }
    if (so->so_urgc) {
        uint32_t expected = so->so_urgc;
        if (socket_send_urgent(so) < int(expected)) {
            socket_cant_send_more(so);
            tcp_socket_closed(so->so_tcpcb);
            return -1;
        }
        if (sb->sb_cc == 0) {
            return 0;
        }
    }
    uint32_t len = sb->sb_cc;
    struct iovec iov[2] = {};
    int n;
    iov[0].iov_base = sb->sb_rptr;
    if (sb->sb_rptr < sb->sb_wptr) {
        iov[0].iov_len = size_t(sb->sb_wptr - sb->sb_rptr);
        n = 1;
    } else {
        size_t first = size_t(sb->sb_data + sb->sb_datalen - sb->sb_rptr);
        iov[0].iov_len = first < len ? first : len;
        n = 1;
        if (len > iov[0].iov_len) {
            iov[1].iov_base = sb->sb_data;
            iov[1].iov_len = len - iov[0].iov_len;
            n = 2;
        }
    }
    ssize_t nn = socket_send(so, iov[0].iov_base, iov[0].iov_len, 0);
    if (nn < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return 0;
    }
    if (nn <= 0) {
        socket_cant_send_more(so);
        tcp_socket_closed(so->so_tcpcb);
        return -1;
    }
    if (n == 2 && size_t(nn) == iov[0].iov_len) {
        ssize_t ret = socket_send(so, iov[1].iov_base, iov[1].iov_len, 0);
        if (ret > 0) {
            nn += ret;
        }
    }
    sb->sb_cc -= uint32_t(nn);
    sb->sb_rptr += nn;
    if (sb->sb_rptr >= sb->sb_data + sb->sb_datalen) {
        sb->sb_rptr -= sb->sb_datalen;
    }
    if ((so->so_state & SS_DRAIN) && sb->sb_cc == 0) {
        socket_cant_send_more(so);
    }
    return int(nn);
}

namespace {

uint8_t unreach_code(int err)
{
    if (err == EHOSTUNREACH) {
        return ICMP_UNREACH_HOST;
    }
    if (err == ENETUNREACH) {
        return ICMP_UNREACH_NET;
    }
    return ICMP_UNREACH_PORT;
}

} // namespace

void sorecvfrom(SlirpSocket *so)
{
    SlirpSockAddr addr = {};
    socklen_t addrlen = sizeof(addr.ss);

    if (so->so_type == IPPROTO_ICMP_) {
        // The echo emulation: one answer (or error) and the record goes.
        uint8_t buff[256];
        ssize_t len = recvfrom_errno(so->s, buff, sizeof(buff), 0,
                                     reinterpret_cast<sockaddr *>(&addr.ss), &addrlen);
        if (len <= 0) {
            icmp_send_error(so->so_m, ICMP_UNREACH, unreach_code(len < 0 ? errno : 0));
        } else {
            icmp_reflect(so->so_m);
            so->so_m = nullptr;
        }
        udp_detach(so);
        return;
    }

    mbuf *m = mbuf_get(so->slirp);
    if (!m) {
        return;
    }
    switch (so->fhost.ss.ss_family) {
    case AF_INET:
        m->data += 16 + sizeof(IpHeader) + sizeof(UdpHeader);
        break;
    case AF_INET6:
        m->data += 16 + 40 + sizeof(UdpHeader);
        break;
    default:
        g_assert_not_reached();
    }
    int n = 0;
    if (ioctlsocket_errno(so->s, FIONREAD, &n) == 0 && n > mbuf_room(m)) {
        int need = int(m->data - mbuf_start(m)) + n + 1;
        mbuf_grow(m, need);
    }
    ssize_t got = recvfrom_errno(so->s, m->data, mbuf_room(m), 0,
                                 reinterpret_cast<sockaddr *>(&addr.ss), &addrlen);
    if (got < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            mbuf_free(m);
            return;
        }
        if (so->lhost.ss.ss_family == AF_INET) {
            icmp_send_error(so->so_m, ICMP_UNREACH, unreach_code(err));
        } else {
            uint8_t code = err == EHOSTUNREACH ? 3 : err == ENETUNREACH ? 0 : 4;
            icmp6_send_error(so->so_m, 1, code);
        }
        mbuf_free(m);
        return;
    }
    m->len = int(got);
    if (so->so_expire) {
        uint16_t fport = ntohs(so->fhost.sin.sin_port);
        so->so_expire = curtime + (fport == DNS_PORT ? SO_EXPIREFAST : SO_EXPIRE);
    }
    socket_translate_in(so, &addr);
    if (addr.ss.ss_family != so->lhost.ss.ss_family) {
        mbuf_free(m);
        return;
    }
    if (addr.ss.ss_family == AF_INET6) {
        udp6_output(so, m, &addr.sin6, &so->lhost.sin6);
        return;
    }
    udp_output(so, m, &addr.sin, &so->lhost.sin, so->so_iptos);
}

int socket_sendto(SlirpSocket *so, mbuf *m)
{
    SlirpSockAddr addr = so->fhost;
    socket_translate_out(so, &addr);
    ssize_t ret = sendto_errno(so->s, m->data, m->len, 0, reinterpret_cast<sockaddr *>(&addr.ss),
                               sockaddr_size(&addr));
    if (ret < 0) {
        return -1;
    }
    if (so->so_expire) {
        so->so_expire = curtime + SO_EXPIRE;
    }
    so->so_state = (so->so_state & SS_PERSISTENT_MASK) | SS_CONNECTED;
    return 0;
}

SlirpSocket *socket_listen_tcp(Slirp *slirp, uint32_t haddr, unsigned hport, uint32_t laddr,
                               unsigned lport, int flags)
{
    SlirpSocket *so = socket_new(slirp);
    if (!so) {
        return nullptr;
    }
    so->so_tcpcb = tcp_attach(so);
    if (!so->so_tcpcb) {
        g_free(so);
        return nullptr;
    }
    list_insert_after(&so->link, &slirp->tcb);
    if (flags & SS_ACCEPT_ONCE) {
        so->so_tcpcb->t_timer[TCPT_KEEP] = ACCEPT_ONCE_KEEP;
    }
    so->so_state = (so->so_state & SS_PERSISTENT_MASK) | SS_LISTENING | flags;
    so->lhost.sin.sin_family = AF_INET;
    so->lhost.sin.sin_addr.s_addr = laddr;
    so->lhost.sin.sin_port = uint16_t(lport);

    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = haddr;
    addr.sin_port = uint16_t(hport);
    int s = zyva_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || socket_set_fast_reuse(s) < 0 ||
        bind_errno(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
        listen_errno(s, 1) < 0) {
        int err = errno;
        if (s >= 0) {
            closesocket_errno(s);
        }
        socket_free(so);
        errno = err;
        return nullptr;
    }
    zyva_set_nonblock(s);
    int opt = 1;
    setsockopt_errno(s, SOL_SOCKET, SO_OOBINLINE, &opt, sizeof(opt));
    socklen_t addrlen = sizeof(addr);
    getsockname_errno(s, reinterpret_cast<sockaddr *>(&addr), &addrlen);
    so->fhost.sin.sin_family = AF_INET;
    so->fhost.sin.sin_port = addr.sin_port;
    if (addr.sin_addr.s_addr == 0 || addr.sin_addr.s_addr == loopback_addr.s_addr) {
        so->fhost.sin.sin_addr = slirp->vhost_addr;
    } else {
        so->fhost.sin.sin_addr = addr.sin_addr;
    }
    so->s = s;
    return so;
}

void socket_set_connecting(SlirpSocket *so)
{
    so->so_state &= ~(SS_DETACHED | SS_CONNECTED | SS_CANT_RECV | SS_CANT_SEND | SS_DRAIN);
    so->so_state |= SS_CONNECTING;
}

void socket_set_connected(SlirpSocket *so)
{
    so->so_state &= ~(SS_CONNECTING | SS_DRAIN | SS_DETACHED);
    so->so_state |= SS_CONNECTED;
}

void socket_cant_recv_more(SlirpSocket *so)
{
    if (!(so->so_state & SS_DETACHED) && so->s >= 0) {
        shutdown_errno(so->s, SHUT_RD);
    }
    so->so_state &= ~SS_CONNECTING;
    if (so->so_state & SS_CANT_SEND) {
        so->so_state = (so->so_state & SS_PERSISTENT_MASK) | SS_DETACHED;
    } else {
        so->so_state |= SS_CANT_RECV;
    }
}

void socket_cant_send_more(SlirpSocket *so)
{
    if (!(so->so_state & SS_DETACHED) && so->s >= 0) {
        shutdown_errno(so->s, SHUT_WR);
    }
    so->so_state &= ~SS_CONNECTING;
    if (so->so_state & SS_CANT_RECV) {
        so->so_state = (so->so_state & SS_PERSISTENT_MASK) | SS_DETACHED;
    } else {
        so->so_state |= SS_CANT_SEND;
    }
}

void socket_drain_then_close(SlirpSocket *so)
{
    if (so->so_rcv.sb_cc) {
        so->so_state |= SS_DRAIN;
    } else {
        socket_cant_send_more(so);
    }
}

namespace {

bool in6_prefix(const in6_addr *a, const in6_addr *prefix, int bits)
{
    int whole = bits / 8;
    if (memcmp(a->s6_addr, prefix->s6_addr, whole) != 0) {
        return false;
    }
    int rest = bits % 8;
    if (!rest) {
        return true;
    }
    uint8_t mask = uint8_t(0xFF << (8 - rest));
    return (a->s6_addr[whole] & mask) == (prefix->s6_addr[whole] & mask);
}

} // namespace

void socket_translate_out(SlirpSocket *so, SlirpSockAddr *addr)
{
    Slirp *slirp = so->slirp;
    if (addr->ss.ss_family == AF_INET) {
        if (!in_vnetwork(slirp, addr->sin.sin_addr)) {
            return;
        }
        if (addr->sin.sin_addr.s_addr == slirp->vnameserver_addr.s_addr &&
            host_dns_addr(&addr->sin.sin_addr) == 0) {
            return;
        }
        addr->sin.sin_addr = loopback_addr;
        return;
    }
    if (addr->ss.ss_family == AF_INET6) {
        if (!in6_prefix(&addr->sin6.sin6_addr, &slirp->vprefix_addr6, slirp->vprefix_len)) {
            return;
        }
        uint32_t scope = 0;
        if (memcmp(&addr->sin6.sin6_addr, &slirp->vnameserver_addr6, sizeof(in6_addr)) == 0 &&
            host_dns6_addr(&addr->sin6.sin6_addr, &scope) == 0) {
            addr->sin6.sin6_scope_id = scope;
            return;
        }
        addr->sin6.sin6_addr = in6addr_loopback;
    }
}

void socket_translate_in(SlirpSocket *so, SlirpSockAddr *addr)
{
    Slirp *slirp = so->slirp;
    if (so->fhost.ss.ss_family == AF_INET && addr->ss.ss_family == AF_INET) {
        if (!in_vnetwork(slirp, so->fhost.sin.sin_addr)) {
            return;
        }
        if (so->fhost.sin.sin_addr.s_addr == vnetwork_broadcast(slirp)) {
            addr->sin.sin_addr = slirp->vhost_addr;
        } else if (addr->sin.sin_addr.s_addr == loopback_addr.s_addr ||
                   so->fhost.sin.sin_addr.s_addr != slirp->vhost_addr.s_addr) {
            addr->sin.sin_addr = so->fhost.sin.sin_addr;
        }
        return;
    }
    if (so->fhost.ss.ss_family == AF_INET6 && addr->ss.ss_family == AF_INET6) {
        if (in6_prefix(&so->fhost.sin6.sin6_addr, &slirp->vprefix_addr6, slirp->vprefix_len) &&
            (memcmp(&addr->sin6.sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0 ||
             memcmp(&so->fhost.sin6.sin6_addr, &slirp->vhost_addr6, sizeof(in6_addr)) != 0)) {
            addr->sin6.sin6_addr = so->fhost.sin6.sin6_addr;
        }
    }
}

void socket_translate_accept(SlirpSocket *so)
{
    Slirp *slirp = so->slirp;
    if (so->fhost.ss.ss_family == AF_INET) {
        uint32_t a = so->fhost.sin.sin_addr.s_addr;
        if (a == 0 || (a & loopback_mask) == (loopback_addr.s_addr & loopback_mask)) {
            so->fhost.sin.sin_addr = slirp->vhost_addr;
        }
        return;
    }
    if (so->fhost.ss.ss_family == AF_INET6) {
        const in6_addr &a = so->fhost.sin6.sin6_addr;
        if (memcmp(&a, &in6addr_any, sizeof(a)) == 0 ||
            memcmp(&a, &in6addr_loopback, sizeof(a)) == 0) {
            so->fhost.sin6.sin6_addr = slirp->vhost_addr6;
        }
    }
}

int guestfwd_list_add(GuestFwdRule **list, GuestFwdKind kind, const void *target,
                      struct in_addr addr, int port)
{
    for (GuestFwdRule *r = *list; r; r = r->next) {
        if (r->addr.s_addr == addr.s_addr && r->port == port) {
            return -1;
        }
    }
    GuestFwdRule *r = g_new0(GuestFwdRule, 1);
    r->kind = kind;
    r->addr = addr;
    r->port = port;
    if (kind == GUESTFWD_KIND_COMMAND) {
        r->cmd = g_strdup(static_cast<const char *>(target));
    } else {
        r->chardev = target;
    }
    r->next = *list;
    *list = r;
    return 0;
}

int guestfwd_spawn(SlirpSocket *so, const char *cmd, GuestFwdKind kind)
{
    if (kind != GUESTFWD_KIND_COMMAND || !cmd) {
        return 0;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        return 0;
    }
    // The command's standard input and output are one end; glib closes
    // every other descriptor in the child and reaps it.
    const char *argv[] = {"/bin/sh", "-c", cmd, nullptr};
    GError *err = nullptr;
    gboolean ok =
        g_spawn_async_with_fds(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT,
                               nullptr, nullptr, nullptr, sv[1], sv[1], -1, &err);
    closesocket_errno(sv[1]);
    if (!ok) {
        g_error_free(err);
        closesocket_errno(sv[0]);
        return 0;
    }
    so->s = sv[0];
    zyva_set_nonblock(so->s);
    return 1;
}
