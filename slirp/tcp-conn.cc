// TCP connections and their host sockets: control blocks, the header
// template, bare replies, the host connect for a guest SYN, connections
// accepted on host-forward listeners, and the end of a connection.
#include "util/osdep.h"

#include "tcp-internal.h"
#include "util/oslib.h"

namespace {

constexpr const char *tcp_state_names[TCP_NSTATES] = {
    "CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RCVD",   "ESTABLISHED", "CLOSE_WAIT",
    "FIN_WAIT_1", "CLOSING", "LAST_ACK", "FIN_WAIT_2", "TIME_WAIT",
};

void tcp_free_queue(TcpControlBlock *tp)
{
    SlirpLink *head = &tp->seg_queue;
    while (!slirp_list_empty(head)) {
        auto *q = reinterpret_cast<TcpQueuedSegment *>(head->next);
        list_unlink(&q->link);
        mbuf_free(q->m);
        g_free(q);
    }
    tp->seg_count = 0;
}

void set_stream_options(int s)
{
    zyva_set_nonblock(s);
    socket_set_fast_reuse(s);
    int opt = 1;
    setsockopt_errno(s, SOL_SOCKET, SO_OOBINLINE, &opt, sizeof(opt));
}

} // namespace

void tcp_init(Slirp *slirp)
{
    slirp_list_init(&slirp->tcb);
    slirp->tcp_last_so = socket_of(&slirp->tcb);
    slirp->tcp_iss = 1;
}

void tcp_cleanup(Slirp *slirp)
{
    while (!slirp_list_empty(&slirp->tcb)) {
        SlirpSocket *so = socket_of(slirp->tcb.next);
        if (so->so_tcpcb) {
            tcp_close(so->so_tcpcb);
            continue;
        }
        if (so->s >= 0) {
            closesocket_errno(so->s);
        }
        socket_free(so);
    }
}

TcpControlBlock *tcp_new_control_block(SlirpSocket *so)
{
    auto *tp = static_cast<TcpControlBlock *>(g_try_malloc0(sizeof(TcpControlBlock)));
    if (!tp) {
        return nullptr;
    }
    slirp_list_init(&tp->seg_queue);
    tp->t_maxseg = so->fhost.ss.ss_family == AF_INET ? TCP_MSS_IP4 : TCP_MSS_IP6;
    tp->t_socket = so;
    tp->t_srtt = 0;
    tp->t_rttvar = TCP_RTTVAR_INIT;
    tp->t_rttmin = TCPTV_MIN;
    tp->t_rxtcur = int16_t(tcp_range_set(TCPTV_SRTTDFLT, TCPTV_MIN, TCPTV_REXMTMAX));
    tp->snd_cwnd = TCP_MAXWIN << 14;
    tp->snd_ssthresh = TCP_MAXWIN << 14;
    tp->t_state = TCPS_CLOSED;
    so->so_tcpcb = tp;
    return tp;
}

// The socket is linked into the TCP list by the caller.
TcpControlBlock *tcp_attach(SlirpSocket *so)
{
    return tcp_new_control_block(so);
}

void tcp_discard_cb(TcpControlBlock *tp)
{
    tcp_free_queue(tp);
    tp->t_socket->so_tcpcb = nullptr;
    g_free(tp);
}

void tcp_template(TcpControlBlock *tp)
{
    SlirpSocket *so = tp->t_socket;
    TcpSegmentHeader *n = &tp->t_template;
    memset(n, 0, sizeof(*n));
    switch (so->fhost.ss.ss_family) {
    case AF_INET:
        n->addr.v4.pr = IPPROTO_TCP_;
        n->addr.v4.src = so->fhost.sin.sin_addr;
        n->addr.v4.dst = so->lhost.sin.sin_addr;
        n->th.th_sport = so->fhost.sin.sin_port;
        n->th.th_dport = so->lhost.sin.sin_port;
        break;
    case AF_INET6:
        n->addr.v6.nxt = IPPROTO_TCP_;
        n->addr.v6.src = so->fhost.sin6.sin6_addr;
        n->addr.v6.dst = so->lhost.sin6.sin6_addr;
        n->th.th_sport = so->fhost.sin6.sin6_port;
        n->th.th_dport = so->lhost.sin6.sin6_port;
        break;
    default:
        g_assert_not_reached();
    }
    n->ti_len = htons(sizeof(TcpHeader));
    n->th.th_off = 5 << 4;
}

void tcp_respond(TcpControlBlock *tp, TcpSegmentHeader *ti, mbuf *m, uint32_t ack, uint32_t seq,
                 int flags, unsigned short af)
{
    uint32_t win = tp ? sbuf_space(&tp->t_socket->so_rcv) : 0;
    if (win > TCP_MAXWIN) {
        win = TCP_MAXWIN;
    }
    m->data = reinterpret_cast<uint8_t *>(ti);
    m->len = TCP_HDR;
    if (af == AF_INET) {
        struct in_addr src = ti->addr.v4.src;
        ti->addr.v4.src = ti->addr.v4.dst;
        ti->addr.v4.dst = src;
    } else {
        struct in6_addr src = ti->addr.v6.src;
        ti->addr.v6.src = ti->addr.v6.dst;
        ti->addr.v6.dst = src;
    }
    uint16_t sport = ti->th.th_sport;
    ti->th.th_sport = ti->th.th_dport;
    ti->th.th_dport = sport;
    ti->link = 0;
    ti->x0 = 0;
    ti->ti_len = htons(sizeof(TcpHeader));
    ti->th.th_seq = htonl(seq);
    ti->th.th_ack = htonl(ack);
    ti->th.th_off = 5 << 4;
    ti->th.th_flags = uint8_t(flags);
    ti->th.th_win = htons(uint16_t(win));
    ti->th.th_urp = 0;
    ti->th.th_sum = 0;
    ti->th.th_sum = inet_cksum(m, TCP_HDR);

    if (af != AF_INET) {
        tcp_ip6_header(m);
        ip6_output(nullptr, m, 0);
        return;
    }
    TcpAddr4 a = ti->addr.v4;
    m->data += TCP_IP4_BACK;
    m->len -= TCP_IP4_BACK;
    auto *ip = reinterpret_cast<IpHeader *>(m->data);
    ip->ip_len = uint16_t(m->len);
    ip->ip_off = 0;
    ip->ip_tos = 0;
    ip->ip_dst = a.dst;
    ip->ip_src = a.src;
    ip->ip_p = a.pr;
    ip->ip_ttl = (flags & TH_RST) ? MAXTTL : IPDEFTTL;
    ip_output(nullptr, m);
}

TcpControlBlock *tcp_drop(TcpControlBlock *tp, int err)
{
    if (!tp) {
        return nullptr;
    }
    if (tcps_have_rcvd_syn(tp->t_state)) {
        tp->t_state = TCPS_CLOSED;
        tcp_output(tp);
    }
    return tcp_close(tp);
}

TcpControlBlock *tcp_close(TcpControlBlock *tp)
{
    SlirpSocket *so = tp->t_socket;
    Slirp *slirp = so->slirp;
    tcp_free_queue(tp);
    g_free(tp);
    so->so_tcpcb = nullptr;
    if (slirp->tcp_last_so == so) {
        slirp->tcp_last_so = socket_of(&slirp->tcb);
    }
    if (so->s >= 0) {
        closesocket_errno(so->s);
        so->s = -1;
    }
    sbuf_free(&so->so_rcv);
    sbuf_free(&so->so_snd);
    socket_free(so);
    return nullptr;
}

void tcp_socket_closed(TcpControlBlock *tp)
{
    if (!tp) {
        return;
    }
    switch (tp->t_state) {
    case TCPS_CLOSED:
    case TCPS_LISTEN:
    case TCPS_SYN_SENT:
        tcp_close(tp);
        return;
    case TCPS_SYN_RECEIVED:
    case TCPS_ESTABLISHED:
        tp->t_state = TCPS_FIN_WAIT_1;
        break;
    case TCPS_CLOSE_WAIT:
        tp->t_state = TCPS_LAST_ACK;
        break;
    default:
        break;
    }
    tcp_output(tp);
}

int tcp_connect_host(SlirpSocket *so, unsigned short af)
{
    int s = zyva_socket(af, SOCK_STREAM, 0);
    so->s = s;
    if (s < 0) {
        return s;
    }
    set_stream_options(s);
    SlirpSockAddr addr = so->fhost;
    socket_translate_out(so, &addr);
    int ret = connect_errno(s, reinterpret_cast<sockaddr *>(&addr.ss), sockaddr_size(&addr));
    int err = errno;
    socket_set_connecting(so);
    errno = err;
    return ret;
}

void tcp_accept_forwarded(SlirpSocket *inso)
{
    Slirp *slirp = inso->slirp;
    SlirpSocket *so;
    if (inso->so_state & SS_ACCEPT_ONCE) {
        so = inso;
    } else {
        so = socket_new(slirp);
        if (!so) {
            int fd = accept_errno(inso->s, nullptr, nullptr);
            if (fd >= 0) {
                closesocket_errno(fd);
            }
            return;
        }
        so->lhost = inso->lhost;
        so->fhost.ss.ss_family = inso->fhost.ss.ss_family;
        if (!tcp_attach(so)) {
            socket_free(so);
            return;
        }
        list_insert_after(&so->link, &slirp->tcb);
    }
    TcpControlBlock *tp = sototcpcb(so);
    tcp_mss(tp, 0);

    SlirpSockAddr addr = {};
    socklen_t addrlen = sizeof(addr.ss);
    int s = accept_errno(inso->s, reinterpret_cast<sockaddr *>(&addr.ss), &addrlen);
    if (s < 0) {
        int err = errno;
        // A one-shot listener waits for a real connection.
        if (so == inso && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
            return;
        }
        tcp_close(tp);
        return;
    }
    set_stream_options(s);
    socket_set_nodelay(s);

    so->fhost = addr;
    socket_translate_accept(so);
    if (so->so_state & SS_ACCEPT_ONCE) {
        // Not polled again until the guest has finished the handshake.
        closesocket_errno(so->s);
        so->so_state = SS_DETACHED;
    }
    so->s = s;
    so->so_state |= SS_INCOMING;
    so->so_iptos = uint8_t(tcp_tos_lookup(so));

    tcp_template(tp);
    tp->t_state = TCPS_SYN_SENT;
    tp->t_timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
    tp->iss = slirp->tcp_iss;
    slirp->tcp_iss += TCP_ISSINCR;
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
    tcp_output(tp);
}

int tcp_socket_count(Slirp *slirp)
{
    int n = 0;
    for (SlirpLink *l = slirp->tcb.next; l != &slirp->tcb; l = l->next) {
        n++;
    }
    return n;
}

bool tcp_delayed_ack_pending(TcpControlBlock *tp)
{
    return tp->t_flags & TF_DELACK;
}

int tcp_maxseg(TcpControlBlock *tp)
{
    return tp->t_maxseg;
}

void tcp_set_urgent(TcpControlBlock *tp, uint32_t snd_cc)
{
    if (!tp) {
        return;
    }
    tp->snd_up = tp->snd_una + snd_cc;
    tp->t_force = 1;
    tcp_output(tp);
    tp->t_force = 0;
}

const char *tcp_state_name(TcpControlBlock *tp)
{
    if (tp->t_state < 0 || tp->t_state >= TCP_NSTATES) {
        return "NONE";
    }
    return tcp_state_names[tp->t_state];
}
