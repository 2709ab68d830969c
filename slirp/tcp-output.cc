// TCP segments to the guest and the connection timers: retransmission,
// persist probes, delayed ACKs, the establishment limit and the end of
// closed connections.
//
// The stack never delays a short final segment (no Nagle rule): its
// peer is a host socket that already coalesced the bytes.
#include "util/osdep.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "tcp-internal.h"

const int tcp_backoff[TCP_MAXRXTSHIFT + 1] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};

namespace {

constexpr uint8_t tcp_outflags[TCP_NSTATES] = {
    TH_RST | TH_ACK, // CLOSED
    0,               // LISTEN
    TH_SYN,          // SYN_SENT
    TH_SYN | TH_ACK, // SYN_RCVD
    TH_ACK,          // ESTABLISHED
    TH_ACK,          // CLOSE_WAIT
    TH_FIN | TH_ACK, // FIN_WAIT_1
    TH_FIN | TH_ACK, // CLOSING
    TH_FIN | TH_ACK, // LAST_ACK
    TH_ACK,          // FIN_WAIT_2
    TH_ACK,          // TIME_WAIT
};

// Room kept in front of a segment for the link header.
constexpr int TCP_LINK_ROOM = 16;

} // namespace

int tcp_output(TcpControlBlock *tp)
{
    SlirpSocket *so = tp->t_socket;
    Slirp *slirp = so->slirp;

    bool idle = tp->snd_max == tp->snd_una;
    if (idle && tp->t_idle >= tp->t_rxtcur) {
        // Slow start again after an idle period.
        tp->snd_cwnd = tp->t_maxseg;
    }

again:
    bool sendalot = false;
    int off = int(tp->snd_nxt - tp->snd_una);
    int32_t win = int32_t(tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd);
    uint8_t flags = tcp_outflags[tp->t_state];

    if (tp->t_force) {
        if (win == 0) {
            if (off < int(so->so_snd.sb_cc)) {
                flags &= uint8_t(~TH_FIN);
            }
            win = 1;
        } else {
            tp->t_timer[TCPT_PERSIST] = 0;
            tp->t_rxtshift = 0;
        }
    }

    int len = int(so->so_snd.sb_cc < uint32_t(win) ? so->so_snd.sb_cc : uint32_t(win)) - off;
    if (len < 0) {
        // The window closed after data went into it: persist from here.
        len = 0;
        if (win == 0) {
            tp->t_timer[TCPT_REXMT] = 0;
            tp->snd_nxt = tp->snd_una;
        }
    }
    if (len > tp->t_maxseg) {
        len = tp->t_maxseg;
        sendalot = true;
    }
    if (seq_lt(tp->snd_nxt + uint32_t(len), tp->snd_una + so->so_snd.sb_cc)) {
        flags &= uint8_t(~TH_FIN);
    }

    win = int32_t(sbuf_space(&so->so_rcv));

    bool send = false;
    if (len) {
        send = len == tp->t_maxseg || uint32_t(off + len) >= so->so_snd.sb_cc || tp->t_force ||
               (tp->max_sndwnd > 0 && uint32_t(len) >= tp->max_sndwnd / 2) ||
               seq_lt(tp->snd_nxt, tp->snd_max);
    }
    if (!send && win > 0) {
        int32_t adv = (win < int32_t(TCP_MAXWIN) ? win : int32_t(TCP_MAXWIN)) -
                      int32_t(tp->rcv_adv - tp->rcv_nxt);
        send = adv >= 2 * int32_t(tp->t_maxseg) || 2 * adv >= int32_t(so->so_rcv.sb_datalen);
    }
    if (!send) {
        send = (tp->t_flags & TF_ACKNOW) || (flags & (TH_SYN | TH_RST)) ||
               seq_gt(tp->snd_up, tp->snd_una) ||
               ((flags & TH_FIN) && (!(tp->t_flags & TF_SENTFIN) || tp->snd_nxt == tp->snd_una));
    }
    if (!send) {
        if (so->so_snd.sb_cc && !tp->t_timer[TCPT_REXMT] && !tp->t_timer[TCPT_PERSIST]) {
            tp->t_rxtshift = 0;
            tcp_start_persist(tp);
        }
        return 0;
    }

    uint8_t opt[TCPOLEN_MAXSEG];
    int optlen = 0;
    if (flags & TH_SYN) {
        tp->snd_nxt = tp->iss;
        if (!(tp->t_flags & TF_NOOPT)) {
            int mss = tcp_mss(tp, 0);
            opt[0] = TCPOPT_MAXSEG;
            opt[1] = TCPOLEN_MAXSEG;
            opt[2] = uint8_t(mss >> 8);
            opt[3] = uint8_t(mss);
            optlen = TCPOLEN_MAXSEG;
        }
    }
    if (len > tp->t_maxseg - optlen) {
        len = tp->t_maxseg - optlen;
        sendalot = true;
    }

    mbuf *m = mbuf_get(slirp);
    if (!m) {
        return 1;
    }
    int need = TCP_LINK_ROOM + TCP_HDR + optlen + len;
    if (m->size < need) {
        mbuf_grow(m, need);
    }
    m->data += TCP_LINK_ROOM;
    m->len = TCP_HDR + optlen;
    if (len) {
        sbuf_copy(&so->so_snd, off, len, m->data + TCP_HDR + optlen);
        m->len += len;
        if (uint32_t(off + len) == so->so_snd.sb_cc) {
            flags |= TH_PUSH;
        }
    }

    auto *ti = reinterpret_cast<TcpSegmentHeader *>(m->data);
    memcpy(ti, &tp->t_template, TCP_HDR);

    // A FIN sent again keeps its sequence number.
    if ((flags & TH_FIN) && (tp->t_flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max) {
        tp->snd_nxt--;
    }
    uint32_t seq = (len || (flags & (TH_SYN | TH_FIN)) || tp->t_timer[TCPT_PERSIST]) ? tp->snd_nxt
                                                                                     : tp->snd_max;
    ti->th.th_seq = htonl(seq);
    ti->th.th_ack = htonl(tp->rcv_nxt);
    if (optlen) {
        memcpy(m->data + TCP_HDR, opt, optlen);
        ti->th.th_off = uint8_t(((sizeof(TcpHeader) + optlen) >> 2) << 4);
    }
    ti->th.th_flags = flags;

    // Receiver silly-window avoidance; the advertised edge never moves
    // back.
    if (win < int32_t(so->so_rcv.sb_datalen / 4) && win < int32_t(tp->t_maxseg)) {
        win = 0;
    }
    if (win > int32_t(TCP_MAXWIN)) {
        win = int32_t(TCP_MAXWIN);
    }
    if (win < int32_t(tp->rcv_adv - tp->rcv_nxt)) {
        win = int32_t(tp->rcv_adv - tp->rcv_nxt);
    }
    ti->th.th_win = htons(uint16_t(win));

    if (seq_gt(tp->snd_up, tp->snd_una)) {
        ti->th.th_urp = htons(uint16_t(tp->snd_up - seq));
        ti->th.th_flags |= TH_URG;
    } else {
        tp->snd_up = tp->snd_una;
    }

    if (len + optlen) {
        ti->ti_len = htons(uint16_t(sizeof(TcpHeader) + optlen + len));
    }
    ti->th.th_sum = 0;
    ti->th.th_sum = inet_cksum(m, TCP_HDR + optlen + len);

    if (!tp->t_force || !tp->t_timer[TCPT_PERSIST]) {
        uint32_t startseq = tp->snd_nxt;
        if (flags & TH_SYN) {
            tp->snd_nxt++;
        }
        if (flags & TH_FIN) {
            tp->snd_nxt++;
            tp->t_flags |= TF_SENTFIN;
        }
        tp->snd_nxt += uint32_t(len);
        if (seq_gt(tp->snd_nxt, tp->snd_max)) {
            tp->snd_max = tp->snd_nxt;
            if (tp->t_rtt == 0) {
                tp->t_rtt = 1;
                tp->t_rtseq = startseq;
            }
        }
        if (tp->t_timer[TCPT_REXMT] == 0 && tp->snd_nxt != tp->snd_una) {
            tp->t_timer[TCPT_REXMT] = tp->t_rxtcur;
            if (tp->t_timer[TCPT_PERSIST]) {
                tp->t_timer[TCPT_PERSIST] = 0;
                tp->t_rxtshift = 0;
            }
        }
    } else if (seq_gt(tp->snd_nxt + uint32_t(len), tp->snd_max)) {
        tp->snd_max = tp->snd_nxt + uint32_t(len);
    }

    switch (so->fhost.ss.ss_family) {
    case AF_INET: {
        TcpAddr4 a = ti->addr.v4;
        m->data += TCP_IP4_BACK;
        m->len -= TCP_IP4_BACK;
        auto *ip = reinterpret_cast<IpHeader *>(m->data);
        ip->ip_len = uint16_t(m->len);
        ip->ip_off = 0;
        ip->ip_dst = a.dst;
        ip->ip_src = a.src;
        ip->ip_p = a.pr;
        ip->ip_ttl = IPDEFTTL;
        ip->ip_tos = so->so_iptos;
        int error = ip_output(so, m);
        if (error) {
            return error;
        }
        break;
    }
    default: {
        tcp_ip6_header(m);
        int error = ip6_output(so, m, 0);
        if (error) {
            return error;
        }
        break;
    }
    }

    if (win > 0 && seq_gt(tp->rcv_nxt + uint32_t(win), tp->rcv_adv)) {
        tp->rcv_adv = tp->rcv_nxt + uint32_t(win);
    }
    tp->last_ack_sent = tp->rcv_nxt;
    tp->t_flags &= uint16_t(~(TF_ACKNOW | TF_DELACK));
    if (sendalot) {
        goto again;
    }
    return 0;
}

void tcp_ip6_header(mbuf *m)
{
    auto *ti = reinterpret_cast<TcpSegmentHeader *>(m->data);
    TcpAddr6 a = ti->addr.v6;
    uint16_t plen = ti->ti_len;
    m->data += TCP_IP6_BACK;
    m->len -= TCP_IP6_BACK;
    // Version, class and flow, payload length, next header, hop limit,
    // source, destination; the IPv6 output fills version and hop limit.
    memset(m->data, 0, 8);
    memcpy(m->data + 4, &plen, 2);
    m->data[6] = a.nxt;
    memcpy(m->data + 8, &a.src, 16);
    memcpy(m->data + 24, &a.dst, 16);
}

void tcp_start_persist(TcpControlBlock *tp)
{
    int t = ((tp->t_srtt >> 2) + tp->t_rttvar) >> 1;
    tp->t_timer[TCPT_PERSIST] =
        int16_t(tcp_range_set(t * tcp_backoff[tp->t_rxtshift], TCPTV_PERSMIN, TCPTV_PERSMAX));
    if (tp->t_rxtshift < TCP_MAXRXTSHIFT) {
        tp->t_rxtshift++;
    }
}

void tcp_cancel_timers(TcpControlBlock *tp)
{
    for (int16_t &t : tp->t_timer) {
        t = 0;
    }
}

void tcp_fast_timer(Slirp *slirp)
{
    for (SlirpLink *l = slirp->tcb.next; l != &slirp->tcb;) {
        SlirpSocket *so = socket_of(l);
        l = l->next;
        TcpControlBlock *tp = so->so_tcpcb;
        if (tp && (tp->t_flags & TF_DELACK)) {
            tp->t_flags &= uint16_t(~TF_DELACK);
            tp->t_flags |= TF_ACKNOW;
            tcp_output(tp);
        }
    }
}

void tcp_slow_timer(Slirp *slirp)
{
    for (SlirpLink *l = slirp->tcb.next; l != &slirp->tcb;) {
        SlirpSocket *so = socket_of(l);
        l = l->next;
        TcpControlBlock *tp = so->so_tcpcb;
        if (!tp) {
            continue;
        }
        bool gone = false;
        for (int i = 0; i < TCPT_NTIMERS && !gone; i++) {
            if (tp->t_timer[i] && --tp->t_timer[i] == 0) {
                gone = !tcp_timer_expired(tp, i);
            }
        }
        if (gone) {
            continue;
        }
        tp->t_idle++;
        if (tp->t_rtt) {
            tp->t_rtt++;
        }
    }
    slirp->tcp_iss += TCP_ISSINCR;
}

TcpControlBlock *tcp_timer_expired(TcpControlBlock *tp, int timer)
{
    switch (timer) {
    case TCPT_REXMT: {
        if (++tp->t_rxtshift > TCP_MAXRXTSHIFT) {
            // Perhaps a smaller segment gets through; below the least
            // size the connection ends.
            tp->t_maxseg >>= 1;
            if (tp->t_maxseg < TCP_MSS_MIN) {
                tp->t_rxtshift = TCP_MAXRXTSHIFT;
                return tcp_drop(tp, 0);
            }
            tp->t_rxtshift = 6;
        }
        int rexmt = ((tp->t_srtt >> 3) + tp->t_rttvar) * tcp_backoff[tp->t_rxtshift];
        tp->t_rxtcur = int16_t(tcp_range_set(rexmt, tp->t_rttmin, TCPTV_REXMTMAX));
        tp->t_timer[TCPT_REXMT] = tp->t_rxtcur;
        if (tp->t_rxtshift > 3) {
            tp->t_rttvar = int16_t(tp->t_rttvar + (tp->t_srtt >> 3));
            tp->t_srtt = 0;
        }
        tp->snd_nxt = tp->snd_una;
        tp->t_rtt = 0;
        uint32_t win = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->t_maxseg;
        if (win < 2) {
            win = 2;
        }
        tp->snd_cwnd = tp->t_maxseg;
        tp->snd_ssthresh = win * tp->t_maxseg;
        tp->t_dupacks = 0;
        tcp_output(tp);
        return tp;
    }
    case TCPT_PERSIST:
        tcp_start_persist(tp);
        tp->t_force = 1;
        tcp_output(tp);
        tp->t_force = 0;
        return tp;
    case TCPT_KEEP:
        if (tp->t_state < TCPS_ESTABLISHED) {
            return tcp_drop(tp, 0);
        }
        // No probes are sent.
        tp->t_timer[TCPT_KEEP] = TCPTV_KEEP_IDLE;
        return tp;
    case TCPT_2MSL:
        if (tp->t_state != TCPS_TIME_WAIT && tp->t_idle <= TCPTV_FIN_WAIT_2_IDLE) {
            tp->t_timer[TCPT_2MSL] = TCPTV_FIN_WAIT_2_CHECK;
            return tp;
        }
        return tcp_close(tp);
    default:
        return tp;
    }
}
