// TCP segments from the guest: checks, the lookup or creation of the
// connection, the state machine, header prediction, reassembly, options,
// the segment size and the round-trip estimator.
//
// A guest SYN opens the host connection before it is answered: the SYN
// waits in the socket (so_m, its working header in so_ti) until the poll
// sees the connect finish and calls back without a buffer.
#include "util/osdep.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "tcp-internal.h"

namespace {

TcpQueuedSegment *queued_of(SlirpLink *l)
{
    return reinterpret_cast<TcpQueuedSegment *>(l);
}

// The segment's payload goes to the socket, through the emulation when
// the connection has one.  False when the emulation wants the connection
// reset (the buffer is consumed in every case).
bool tcp_deliver(SlirpSocket *so, mbuf *m)
{
    if (so->so_emu != EMU_NONE) {
        int ret = tcp_emulate(so, m);
        if (ret <= 0) {
            return ret == 0;
        }
    }
    sbuf_append(so, m);
    return true;
}

// The working header must fit in front of the IP header; a packet that
// came without that room (reassembled fragments) is moved up.
bool tcp_make_headroom(mbuf *m, int need)
{
    int have = int(m->data - mbuf_start(m));
    if (have >= need) {
        return true;
    }
    int want = int(m->data - mbuf_start(m)) + m->len + need;
    if (m->size < want) {
        mbuf_grow(m, want);
    }
    memmove(m->data + need, m->data, m->len);
    m->data += need;
    return true;
}

bool guestfwd_rule_exists(Slirp *slirp, struct in_addr addr, uint16_t port)
{
    for (GuestFwdRule *r = slirp->guestfwd_list; r; r = r->next) {
        if (r->addr.s_addr == addr.s_addr && r->port == port) {
            return true;
        }
    }
    return false;
}

} // namespace

int tcp_mss(TcpControlBlock *tp, unsigned offer)
{
    SlirpSocket *so = tp->t_socket;
    int mss = so->fhost.ss.ss_family == AF_INET6 ? TCP_MSS_IP6 : TCP_MSS_IP4;
    if (offer && int(offer) < mss) {
        mss = int(offer);
    }
    if (mss < TCP_MSS_MIN) {
        mss = TCP_MSS_MIN;
    }
    if (mss < tp->t_maxseg || offer) {
        tp->t_maxseg = uint16_t(mss);
    }
    tp->snd_cwnd = uint32_t(mss);
    int snd = (TCP_SNDSPACE + mss - 1) / mss * mss;
    int rcv = (TCP_RCVSPACE + mss - 1) / mss * mss;
    sbuf_reserve(&so->so_snd, snd);
    sbuf_reserve(&so->so_rcv, rcv);
    return mss;
}

void tcp_parse_options(TcpControlBlock *tp, const uint8_t *cp, int cnt, TcpSegmentHeader *ti)
{
    int optlen;
    for (; cnt > 0; cnt -= optlen, cp += optlen) {
        int opt = cp[0];
        if (opt == TCPOPT_EOL) {
            break;
        }
        if (opt == TCPOPT_NOP) {
            optlen = 1;
            continue;
        }
        // A kind without its length byte, or a length that cannot be
        // right, ends the scan.
        if (cnt < 2) {
            break;
        }
        optlen = cp[1];
        if (optlen < 2 || optlen > cnt) {
            break;
        }
        if (opt == TCPOPT_MAXSEG && optlen == TCPOLEN_MAXSEG && (ti->th.th_flags & TH_SYN)) {
            tcp_mss(tp, unsigned(cp[2]) << 8 | cp[3]);
        }
    }
}

void tcp_update_rtt(TcpControlBlock *tp, int rtt)
{
    if (tp->t_srtt != 0) {
        int16_t delta = int16_t(rtt - 1 - (tp->t_srtt >> 3));
        tp->t_srtt = int16_t(tp->t_srtt + delta);
        if (tp->t_srtt <= 0) {
            tp->t_srtt = 1;
        }
        if (delta < 0) {
            delta = int16_t(-delta);
        }
        delta = int16_t(delta - (tp->t_rttvar >> 2));
        tp->t_rttvar = int16_t(tp->t_rttvar + delta);
        if (tp->t_rttvar <= 0) {
            tp->t_rttvar = 1;
        }
    } else {
        tp->t_srtt = int16_t(rtt << 3);
        tp->t_rttvar = int16_t(rtt << 1);
    }
    tp->t_rtt = 0;
    tp->t_rxtshift = 0;
    tp->t_rxtcur =
        int16_t(tcp_range_set((tp->t_srtt >> 3) + tp->t_rttvar, tp->t_rttmin, TCPTV_REXMTMAX));
    tp->t_softerror = 0;
}

int tcp_reassemble(TcpControlBlock *tp, TcpSegmentHeader *ti, mbuf *m)
{
    SlirpSocket *so = tp->t_socket;
    SlirpLink *head = &tp->seg_queue;
    if (ti) {
        uint32_t seq = ti->th.th_seq;
        int len = ti->ti_len;
        SlirpLink *l = head->next;
        while (l != head && !seq_gt(queued_of(l)->seq, seq)) {
            l = l->next;
        }
        if (tp->seg_count >= TCP_REASS_MAX && seq != tp->rcv_nxt) {
            // Full: the guest sends it again; the segment that fills the
            // gap is always taken, so the queue drains.
            mbuf_free(m);
            goto present;
        }
        if (l->prev != head) {
            TcpQueuedSegment *p = queued_of(l->prev);
            int overlap = int(p->seq + uint32_t(p->len) - seq);
            if (overlap > 0) {
                if (overlap >= len) {
                    mbuf_free(m);
                    goto present;
                }
                mbuf_trim(m, overlap);
                len -= overlap;
                seq += uint32_t(overlap);
            }
        }
        while (l != head) {
            TcpQueuedSegment *q = queued_of(l);
            int overlap = int(seq + uint32_t(len) - q->seq);
            if (overlap <= 0) {
                break;
            }
            if (overlap < q->len) {
                q->seq += uint32_t(overlap);
                q->len -= overlap;
                mbuf_trim(q->m, overlap);
                break;
            }
            l = l->next;
            list_unlink(&q->link);
            mbuf_free(q->m);
            g_free(q);
            tp->seg_count--;
        }
        auto *e = g_new(TcpQueuedSegment, 1);
        e->m = m;
        e->seq = seq;
        e->len = len;
        e->flags = ti->th.th_flags;
        list_insert_after(&e->link, l->prev);
        tp->seg_count++;
    }
present:
    if (!tcps_have_established(tp->t_state)) {
        return 0;
    }
    if (slirp_list_empty(head) || queued_of(head->next)->seq != tp->rcv_nxt) {
        return 0;
    }
    int fin = 0;
    do {
        TcpQueuedSegment *q = queued_of(head->next);
        tp->rcv_nxt += uint32_t(q->len);
        fin = q->flags & TH_FIN;
        list_unlink(&q->link);
        tp->seg_count--;
        mbuf *qm = q->m;
        g_free(q);
        if (so->so_state & SS_CANT_SEND) {
            mbuf_free(qm);
        } else if (!tcp_deliver(so, qm)) {
            return -1;
        }
    } while (!slirp_list_empty(head) && queued_of(head->next)->seq == tp->rcv_nxt);
    return fin;
}

void tcp_input(mbuf *m, int iphlen, SlirpSocket *inso, unsigned short af)
{
    Slirp *slirp = m ? m->slirp : inso->slirp;
    TcpSegmentHeader *ti;
    SlirpSocket *so = nullptr;
    TcpControlBlock *tp = nullptr;
    uint8_t *optp = nullptr;
    int optlen = 0;
    int off = 0;
    int len;
    int tiflags;
    uint32_t seq, ack, tiwin, urp;
    bool needoutput = false;
    bool have_restart = false;
    uint32_t restart_iss = 0;
    IpHeader save_ip = {};
    uint8_t save_ip6[40] = {};
    SlirpSockAddr lhost = {}, fhost = {};

    if (!m) {
        // The host connect for a pending guest SYN has finished.
        so = inso;
        m = so->so_m;
        ti = static_cast<TcpSegmentHeader *>(so->so_ti);
        so->so_m = nullptr;
        so->so_ti = nullptr;
        tp = so->so_tcpcb;
        af = so->fhost.ss.ss_family;
        if (!m || !ti || !tp) {
            mbuf_free(m);
            if (tp && (so->so_state & SS_DETACHED)) {
                tcp_close(tp);
            }
            return;
        }
        tiwin = ti->th.th_win;
        tiflags = ti->th.th_flags;
        seq = ti->th.th_seq;
        ack = ti->th.th_ack;
        urp = ti->th.th_urp;
        len = ti->ti_len;
        if (so->so_state & SS_DETACHED) {
            tcp_close(tp);
            tp = nullptr;
            goto dropwithreset;
        }
        goto cont_input;
    }

    switch (af) {
    case AF_INET: {
        if (iphlen > int(sizeof(IpHeader))) {
            ip_strip_options(m);
            iphlen = sizeof(IpHeader);
        }
        tcp_make_headroom(m, TCP_IP4_BACK);
        memcpy(&save_ip, m->data, sizeof(save_ip));
        int payload = save_ip.ip_len;
        save_ip.ip_len = uint16_t(save_ip.ip_len + iphlen);
        m->data -= TCP_IP4_BACK;
        m->len += TCP_IP4_BACK;
        ti = reinterpret_cast<TcpSegmentHeader *>(m->data);
        memset(ti, 0, TCP_CKSUM_BASE);
        ti->addr.v4.src = save_ip.ip_src;
        ti->addr.v4.dst = save_ip.ip_dst;
        ti->addr.v4.pr = save_ip.ip_p;
        ti->ti_len = htons(uint16_t(payload));
        break;
    }
    case AF_INET6: {
        tcp_make_headroom(m, TCP_IP6_BACK);
        memcpy(save_ip6, m->data, sizeof(save_ip6));
        uint16_t payload;
        memcpy(&payload, save_ip6 + 4, 2);
        m->data -= TCP_IP6_BACK;
        m->len += TCP_IP6_BACK;
        ti = reinterpret_cast<TcpSegmentHeader *>(m->data);
        memset(ti, 0, TCP_CKSUM_BASE);
        memcpy(&ti->addr.v6.src, save_ip6 + 8, 16);
        memcpy(&ti->addr.v6.dst, save_ip6 + 24, 16);
        ti->addr.v6.nxt = save_ip6[6];
        ti->ti_len = htons(payload);
        break;
    }
    default:
        g_assert_not_reached();
    }

    {
        int tlen = ntohs(ti->ti_len);
        if (tlen < int(sizeof(TcpHeader)) || m->len < TCP_CKSUM_BASE + tlen ||
            inet_cksum(m, TCP_CKSUM_BASE + tlen) != 0) {
            goto drop;
        }
        off = (ti->th.th_off >> 4) << 2;
        if (off < int(sizeof(TcpHeader)) || off > tlen) {
            goto drop;
        }
        len = tlen - off;
        ti->ti_len = uint16_t(len);
        if (off > int(sizeof(TcpHeader))) {
            optlen = off - int(sizeof(TcpHeader));
            optp = m->data + TCP_HDR;
        }
        tiflags = ti->th.th_flags;
        ti->th.th_seq = ntohl(ti->th.th_seq);
        ti->th.th_ack = ntohl(ti->th.th_ack);
        ti->th.th_win = ntohs(ti->th.th_win);
        ti->th.th_urp = ntohs(ti->th.th_urp);
        seq = ti->th.th_seq;
        ack = ti->th.th_ack;
        tiwin = ti->th.th_win;
        urp = ti->th.th_urp;
        m->data += TCP_HDR + optlen;
        m->len -= TCP_HDR + optlen;
    }

findso:
    if (af == AF_INET) {
        lhost.sin.sin_family = AF_INET;
        lhost.sin.sin_addr = ti->addr.v4.src;
        lhost.sin.sin_port = ti->th.th_sport;
        fhost.sin.sin_family = AF_INET;
        fhost.sin.sin_addr = ti->addr.v4.dst;
        fhost.sin.sin_port = ti->th.th_dport;
    } else {
        lhost.sin6.sin6_family = AF_INET6;
        lhost.sin6.sin6_addr = ti->addr.v6.src;
        lhost.sin6.sin6_port = ti->th.th_sport;
        fhost.sin6.sin6_family = AF_INET6;
        fhost.sin6.sin6_addr = ti->addr.v6.dst;
        fhost.sin6.sin6_port = ti->th.th_dport;
    }
    so = socket_lookup(&slirp->tcp_last_so, &slirp->tcb, &lhost, &fhost);

    if (!so) {
        if (slirp->restricted &&
            (af != AF_INET || !guestfwd_rule_exists(slirp, ti->addr.v4.dst, ti->th.th_dport))) {
            goto dropwithreset;
        }
        if ((tiflags & (TH_SYN | TH_FIN | TH_RST | TH_URG | TH_ACK)) != TH_SYN) {
            goto dropwithreset;
        }
        // Each connection may cost a host descriptor: the stack's bound on
        // them counts connections too.
        if (tcp_socket_count(slirp) >= slirp_datagram_socket_limit()) {
            goto dropwithreset;
        }
        so = socket_new(slirp);
        if (!so) {
            goto dropwithreset;
        }
        so->lhost = lhost;
        so->fhost = fhost;
        if (!tcp_attach(so)) {
            socket_free(so);
            so = nullptr;
            goto dropwithreset;
        }
        list_insert_after(&so->link, &slirp->tcb);
        sbuf_reserve(&so->so_snd, TCP_SNDSPACE);
        sbuf_reserve(&so->so_rcv, TCP_RCVSPACE);
        so->so_iptos = uint8_t(tcp_tos_lookup(so));
        if (!so->so_iptos && af == AF_INET) {
            so->so_iptos = save_ip.ip_tos;
        }
        tp = sototcpcb(so);
        tp->t_state = TCPS_LISTEN;
    }

    // Most likely a retransmitted SYN while the host connect runs.
    if (so->so_state & SS_CONNECTING) {
        goto drop;
    }
    tp = sototcpcb(so);
    if (!tp) {
        goto dropwithreset;
    }
    if (tp->t_state == TCPS_CLOSED) {
        goto drop;
    }

    tp->t_idle = 0;
    tp->t_timer[TCPT_KEEP] = TCPTV_KEEP_IDLE;

    if (optp && tp->t_state != TCPS_LISTEN) {
        tcp_parse_options(tp, optp, optlen, ti);
    }

    if (tp->t_state == TCPS_ESTABLISHED &&
        (tiflags & (TH_SYN | TH_FIN | TH_RST | TH_URG | TH_ACK)) == TH_ACK && seq == tp->rcv_nxt &&
        tiwin && tiwin == tp->snd_wnd && tp->snd_nxt == tp->snd_max) {
        if (len == 0) {
            if (seq_gt(ack, tp->snd_una) && seq_leq(ack, tp->snd_max) &&
                tp->snd_cwnd >= tp->snd_wnd) {
                if (tp->t_rtt && seq_gt(ack, tp->t_rtseq)) {
                    tcp_update_rtt(tp, tp->t_rtt);
                }
                sbuf_drop(&so->so_snd, int(ack - tp->snd_una));
                tp->snd_una = ack;
                mbuf_free(m);
                if (tp->snd_una == tp->snd_max) {
                    tp->t_timer[TCPT_REXMT] = 0;
                } else if (tp->t_timer[TCPT_PERSIST] == 0) {
                    tp->t_timer[TCPT_REXMT] = tp->t_rxtcur;
                }
                if (so->so_snd.sb_cc) {
                    tcp_output(tp);
                }
                return;
            }
        } else if (ack == tp->snd_una && slirp_list_empty(&tp->seg_queue) &&
                   uint32_t(len) <= sbuf_space(&so->so_rcv)) {
            tp->rcv_nxt += uint32_t(len);
            if (!tcp_deliver(so, m)) {
                tcp_drop(tp, 0);
                return;
            }
            tp->t_flags |= TF_ACKNOW;
            tcp_output(tp);
            return;
        }
    }

    {
        int32_t win = int32_t(sbuf_space(&so->so_rcv));
        int32_t adv = int32_t(tp->rcv_adv - tp->rcv_nxt);
        tp->rcv_wnd = uint32_t(win > adv ? win : adv);
    }

    switch (tp->t_state) {
    case TCPS_LISTEN: {
        if (tiflags & TH_RST) {
            goto drop;
        }
        if (tiflags & TH_ACK) {
            goto dropwithreset;
        }
        if (!(tiflags & TH_SYN)) {
            goto drop;
        }
        if (af == AF_INET && in_vnetwork(slirp, so->fhost.sin.sin_addr) &&
            so->fhost.sin.sin_addr.s_addr != slirp->vhost_addr.s_addr &&
            so->fhost.sin.sin_addr.s_addr != slirp->vnameserver_addr.s_addr &&
            guestfwd_rule_exists(slirp, so->fhost.sin.sin_addr, so->fhost.sin.sin_port)) {
            so->so_state |= SS_GUESTFWD;
            goto cont_input;
        }
        if (so->so_emu & EMU_NOCONNECT) {
            so->so_emu &= uint8_t(~EMU_NOCONNECT);
            goto cont_input;
        }
        int ret = tcp_connect_host(so, af);
        int err = errno;
        if (ret < 0 && err != EAGAIN && err != EINPROGRESS && err != EWOULDBLOCK) {
            if (err == ECONNREFUSED) {
                tcp_respond(tp, ti, m, seq + 1, 0, TH_RST | TH_ACK, af);
            } else {
                // The packet goes back to how the guest sent it, to be
                // quoted.
                ti->th.th_seq = htonl(ti->th.th_seq);
                ti->th.th_ack = htonl(ti->th.th_ack);
                ti->th.th_win = htons(ti->th.th_win);
                ti->th.th_urp = htons(ti->th.th_urp);
                if (af == AF_INET) {
                    m->data = reinterpret_cast<uint8_t *>(ti) + TCP_IP4_BACK;
                    m->len = int(sizeof(IpHeader)) + off + len;
                    memcpy(m->data, &save_ip, sizeof(save_ip));
                    icmp_send_error(m, ICMP_UNREACH,
                                    err == EHOSTUNREACH ? ICMP_UNREACH_HOST : ICMP_UNREACH_NET);
                } else {
                    m->data = reinterpret_cast<uint8_t *>(ti) + TCP_IP6_BACK;
                    m->len = int(sizeof(save_ip6)) + off + len;
                    memcpy(m->data, save_ip6, sizeof(save_ip6));
                    // The input left the payload length in host order.
                    uint16_t plen;
                    memcpy(&plen, m->data + 4, 2);
                    plen = htons(plen);
                    memcpy(m->data + 4, &plen, 2);
                    icmp6_send_error(m, 1, err == EHOSTUNREACH ? 3 : 0);
                }
                mbuf_free(m);
            }
            tcp_close(tp);
            return;
        }
        so->so_m = m;
        so->so_ti = ti;
        tp->t_timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
        tp->t_state = TCPS_SYN_RECEIVED;
        tp->irs = seq;
        tp->rcv_nxt = tp->rcv_adv = seq + 1;
        tcp_template(tp);
        return;
    }
    case TCPS_SYN_SENT:
        if ((tiflags & TH_ACK) && (seq_leq(ack, tp->iss) || seq_gt(ack, tp->snd_max))) {
            goto dropwithreset;
        }
        if (tiflags & TH_RST) {
            if (tiflags & TH_ACK) {
                tp = tcp_drop(tp, 0);
            }
            goto drop;
        }
        if (!(tiflags & TH_SYN)) {
            goto drop;
        }
        if (tiflags & TH_ACK) {
            tp->snd_una = ack;
            if (seq_lt(tp->snd_nxt, tp->snd_una)) {
                tp->snd_nxt = tp->snd_una;
            }
        }
        tp->t_timer[TCPT_REXMT] = 0;
        tp->irs = seq;
        tp->rcv_nxt = tp->rcv_adv = seq + 1;
        tp->t_flags |= TF_ACKNOW;
        if ((tiflags & TH_ACK) && seq_gt(tp->snd_una, tp->iss)) {
            socket_set_connected(so);
            tp->t_state = TCPS_ESTABLISHED;
            if (tcp_reassemble(tp, nullptr, nullptr) < 0) {
                tp = tcp_drop(tp, 0);
                goto drop;
            }
            if (tp->t_rtt) {
                tcp_update_rtt(tp, tp->t_rtt);
            }
        } else {
            tp->t_state = TCPS_SYN_RECEIVED;
        }
        goto trimthenstep6;
    default:
        break;
    }

    // Trim the segment to the window.
    {
        int todrop = int(tp->rcv_nxt - seq);
        if (todrop > 0) {
            if (tiflags & TH_SYN) {
                tiflags &= ~TH_SYN;
                seq++;
                if (urp > 1) {
                    urp--;
                } else {
                    tiflags &= ~TH_URG;
                }
                todrop--;
            }
            if (todrop > len || (todrop == len && !(tiflags & TH_FIN))) {
                tiflags &= ~TH_FIN;
                tp->t_flags |= TF_ACKNOW;
                todrop = len;
            }
            mbuf_trim(m, todrop);
            seq += uint32_t(todrop);
            len -= todrop;
            if (urp > uint32_t(todrop)) {
                urp -= uint32_t(todrop);
            } else {
                tiflags &= ~TH_URG;
                urp = 0;
            }
        }
    }

    if ((so->so_state & SS_DETACHED) && tp->t_state > TCPS_CLOSE_WAIT && len) {
        tp = tcp_close(tp);
        goto dropwithreset;
    }

    {
        int todrop = int((seq + uint32_t(len)) - (tp->rcv_nxt + tp->rcv_wnd));
        if (todrop > 0) {
            if (todrop >= len) {
                if ((tiflags & TH_SYN) && tp->t_state == TCPS_TIME_WAIT &&
                    seq_gt(seq, tp->rcv_nxt)) {
                    restart_iss = tp->rcv_nxt + TCP_RESTART_ISS_GAP;
                    have_restart = true;
                    tp = tcp_close(tp);
                    so = nullptr;
                    goto findso;
                }
                if (tp->rcv_wnd == 0 && seq == tp->rcv_nxt) {
                    tp->t_flags |= TF_ACKNOW;
                } else {
                    goto dropafterack;
                }
            }
            mbuf_trim(m, -todrop);
            len -= todrop;
            tiflags &= ~(TH_PUSH | TH_FIN);
        }
    }

    if (tiflags & TH_RST) {
        switch (tp->t_state) {
        case TCPS_SYN_RECEIVED:
        case TCPS_ESTABLISHED:
        case TCPS_FIN_WAIT_1:
        case TCPS_FIN_WAIT_2:
        case TCPS_CLOSE_WAIT:
            tp->t_state = TCPS_CLOSED;
            tp = tcp_close(tp);
            break;
        case TCPS_CLOSING:
        case TCPS_LAST_ACK:
        case TCPS_TIME_WAIT:
            tp = tcp_close(tp);
            break;
        default:
            break;
        }
        goto drop;
    }

    if (tiflags & TH_SYN) {
        tp = tcp_drop(tp, 0);
        goto dropwithreset;
    }

    if (!(tiflags & TH_ACK)) {
        goto drop;
    }

    switch (tp->t_state) {
    case TCPS_SYN_RECEIVED:
        if (seq_gt(tp->snd_una, ack) || seq_gt(ack, tp->snd_max)) {
            goto dropwithreset;
        }
        tp->t_state = TCPS_ESTABLISHED;
        tp->snd_una = ack;
        if (so->so_state & SS_GUESTFWD) {
            if (tcp_control(so) == 1) {
                socket_set_connected(so);
                so->so_state &= ~SS_GUESTFWD;
            } else {
                // The channel cannot be served: what tcp_control queued
                // goes out ahead of our FIN.
                needoutput = true;
                tp->t_state = TCPS_FIN_WAIT_1;
            }
        } else {
            socket_set_connected(so);
        }
        if (tcp_reassemble(tp, nullptr, nullptr) < 0) {
            tp = tcp_drop(tp, 0);
            goto drop;
        }
        tp->snd_wl1 = seq - 1;
        goto synrx_to_est;

    case TCPS_ESTABLISHED:
    case TCPS_FIN_WAIT_1:
    case TCPS_FIN_WAIT_2:
    case TCPS_CLOSE_WAIT:
    case TCPS_CLOSING:
    case TCPS_LAST_ACK:
    case TCPS_TIME_WAIT: {
        if (seq_leq(ack, tp->snd_una)) {
            if (len == 0 && tiwin == tp->snd_wnd) {
                if (tp->t_timer[TCPT_REXMT] == 0 || ack != tp->snd_una) {
                    tp->t_dupacks = 0;
                } else if (++tp->t_dupacks == 3) {
                    uint32_t onxt = tp->snd_nxt;
                    uint32_t win = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 /
                                   tp->t_maxseg;
                    if (win < 2) {
                        win = 2;
                    }
                    tp->snd_ssthresh = win * tp->t_maxseg;
                    tp->t_timer[TCPT_REXMT] = 0;
                    tp->t_rtt = 0;
                    tp->snd_nxt = ack;
                    tp->snd_cwnd = tp->t_maxseg;
                    tcp_output(tp);
                    tp->snd_cwnd = tp->snd_ssthresh + uint32_t(tp->t_maxseg) * tp->t_dupacks;
                    if (seq_gt(onxt, tp->snd_nxt)) {
                        tp->snd_nxt = onxt;
                    }
                    goto drop;
                } else if (tp->t_dupacks > 3) {
                    tp->snd_cwnd += tp->t_maxseg;
                    tcp_output(tp);
                    goto drop;
                }
            } else {
                tp->t_dupacks = 0;
            }
            break;
        }
    synrx_to_est:
        if (tp->t_dupacks > 3 && tp->snd_cwnd > tp->snd_ssthresh) {
            tp->snd_cwnd = tp->snd_ssthresh;
        }
        tp->t_dupacks = 0;
        if (seq_gt(ack, tp->snd_max)) {
            goto dropafterack;
        }
        uint32_t acked = ack - tp->snd_una;
        if (tp->t_rtt && seq_gt(ack, tp->t_rtseq)) {
            tcp_update_rtt(tp, tp->t_rtt);
        }
        if (ack == tp->snd_max) {
            tp->t_timer[TCPT_REXMT] = 0;
            needoutput = true;
        } else if (tp->t_timer[TCPT_PERSIST] == 0) {
            tp->t_timer[TCPT_REXMT] = tp->t_rxtcur;
        }
        {
            uint32_t cw = tp->snd_cwnd;
            uint32_t incr = tp->t_maxseg;
            if (cw > tp->snd_ssthresh) {
                incr = incr * incr / cw;
            }
            tp->snd_cwnd = cw + incr < TCP_MAXWIN ? cw + incr : TCP_MAXWIN;
        }
        bool ourfinisacked;
        if (acked > so->so_snd.sb_cc) {
            tp->snd_wnd -= so->so_snd.sb_cc;
            sbuf_drop(&so->so_snd, int(so->so_snd.sb_cc));
            ourfinisacked = true;
        } else {
            sbuf_drop(&so->so_snd, int(acked));
            tp->snd_wnd -= acked;
            ourfinisacked = false;
        }
        tp->snd_una = ack;
        if (seq_lt(tp->snd_nxt, tp->snd_una)) {
            tp->snd_nxt = tp->snd_una;
        }
        switch (tp->t_state) {
        case TCPS_FIN_WAIT_1:
            if (ourfinisacked) {
                // Without a FIN from the guest the wait is bounded.
                if (so->so_state & SS_CANT_RECV) {
                    tp->t_timer[TCPT_2MSL] = TCPTV_FIN_WAIT_2_IDLE;
                }
                tp->t_state = TCPS_FIN_WAIT_2;
            }
            break;
        case TCPS_CLOSING:
            if (ourfinisacked) {
                tp->t_state = TCPS_TIME_WAIT;
                tcp_cancel_timers(tp);
                tp->t_timer[TCPT_2MSL] = TCPTV_MSL_WAIT;
            }
            break;
        case TCPS_LAST_ACK:
            if (ourfinisacked) {
                tp = tcp_close(tp);
                goto drop;
            }
            break;
        case TCPS_TIME_WAIT:
            tp->t_timer[TCPT_2MSL] = TCPTV_MSL_WAIT;
            goto dropafterack;
        default:
            break;
        }
        break;
    }
    default:
        break;
    }
    goto step6;

trimthenstep6:
    seq++;
    if (uint32_t(len) > tp->rcv_wnd) {
        int todrop = len - int(tp->rcv_wnd);
        mbuf_trim(m, -todrop);
        len = int(tp->rcv_wnd);
        tiflags &= ~TH_FIN;
    }
    tp->snd_wl1 = seq - 1;
    tp->rcv_up = seq;

step6:
    if ((tiflags & TH_ACK) &&
        (seq_lt(tp->snd_wl1, seq) ||
         (tp->snd_wl1 == seq &&
          (seq_lt(tp->snd_wl2, ack) || (tp->snd_wl2 == ack && tiwin > tp->snd_wnd))))) {
        tp->snd_wnd = tiwin;
        tp->snd_wl1 = seq;
        tp->snd_wl2 = ack;
        if (tp->snd_wnd > tp->max_sndwnd) {
            tp->max_sndwnd = tp->snd_wnd;
        }
        needoutput = true;
    }

    if ((tiflags & TH_URG) && urp && tp->t_state < TCPS_TIME_WAIT) {
        if (urp + so->so_rcv.sb_cc > so->so_rcv.sb_datalen) {
            urp = 0;
            tiflags &= ~TH_URG;
        } else if (seq_gt(seq + urp, tp->rcv_up)) {
            tp->rcv_up = seq + urp;
            // Urgent bytes are counted only among those the socket will
            // hold: an out-of-order segment's pointer names none yet.
            uint32_t urgc = so->so_rcv.sb_cc + (tp->rcv_up - tp->rcv_nxt);
            uint32_t held = so->so_rcv.sb_cc + (seq == tp->rcv_nxt ? uint32_t(len) : 0);
            so->so_urgc = urgc < held ? urgc : held;
        }
    } else if (seq_gt(tp->rcv_nxt, tp->rcv_up)) {
        tp->rcv_up = tp->rcv_nxt;
    }

    if (len > 0 && len <= 5 && m->data[0] == 27) {
        tp->t_flags |= TF_ACKNOW;
    }

    if ((len || (tiflags & TH_FIN)) && tp->t_state < TCPS_TIME_WAIT) {
        if (seq == tp->rcv_nxt && slirp_list_empty(&tp->seg_queue) &&
            tp->t_state == TCPS_ESTABLISHED) {
            tp->t_flags |= TF_DELACK;
            tp->rcv_nxt += uint32_t(len);
            tiflags &= TH_FIN;
            if (!tcp_deliver(so, m)) {
                tcp_drop(tp, 0);
                return;
            }
        } else {
            ti->th.th_seq = seq;
            ti->ti_len = uint16_t(len);
            ti->th.th_flags = uint8_t(tiflags);
            tiflags = tcp_reassemble(tp, ti, m);
            if (tiflags < 0) {
                tcp_drop(tp, 0);
                return;
            }
            tp->t_flags |= TF_ACKNOW;
        }
    } else {
        mbuf_free(m);
        tiflags &= ~TH_FIN;
    }

    if (tiflags & TH_FIN) {
        if (tp->t_state < TCPS_TIME_WAIT) {
            socket_drain_then_close(so);
            tp->t_flags |= TF_ACKNOW;
            tp->rcv_nxt++;
        }
        switch (tp->t_state) {
        case TCPS_SYN_RECEIVED:
        case TCPS_ESTABLISHED:
            tp->t_state = TCPS_CLOSE_WAIT;
            break;
        case TCPS_FIN_WAIT_1:
            tp->t_state = TCPS_CLOSING;
            break;
        case TCPS_FIN_WAIT_2:
            tp->t_state = TCPS_TIME_WAIT;
            tcp_cancel_timers(tp);
            tp->t_timer[TCPT_2MSL] = TCPTV_MSL_WAIT;
            break;
        case TCPS_TIME_WAIT:
            tp->t_timer[TCPT_2MSL] = TCPTV_MSL_WAIT;
            break;
        default:
            break;
        }
    }

    if (needoutput || (tp->t_flags & TF_ACKNOW)) {
        tcp_output(tp);
    }
    return;

cont_input:
    // Local acceptance (or the host connect went through): answer the SYN.
    tcp_template(tp);
    if (optp) {
        tcp_parse_options(tp, optp, optlen, ti);
    }
    tp->iss = have_restart ? restart_iss : slirp->tcp_iss;
    slirp->tcp_iss += TCP_ISSINCR;
    tp->irs = seq;
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
    tp->rcv_nxt = tp->rcv_adv = tp->irs + 1;
    tp->t_flags |= TF_ACKNOW;
    tp->t_state = TCPS_SYN_RECEIVED;
    tp->t_timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
    goto trimthenstep6;

dropafterack:
    if (tiflags & TH_RST) {
        goto drop;
    }
    mbuf_free(m);
    tp->t_flags |= TF_ACKNOW;
    tcp_output(tp);
    return;

dropwithreset:
    // A reset is never answered with one.
    if (tiflags & TH_RST) {
        goto drop;
    }
    if (tiflags & TH_ACK) {
        tcp_respond(tp, ti, m, 0, ack, TH_RST, af);
    } else {
        if (tiflags & TH_SYN) {
            len++;
        }
        tcp_respond(tp, ti, m, seq + uint32_t(len), 0, TH_RST | TH_ACK, af);
    }
    return;

drop:
    mbuf_free(m);
}
