// The records of the stack's TCP: the working header laid over the IP
// header of every segment, the control block of a connection, their
// constants, and the entry points the TCP files offer each other.
//
// Sequence numbers compare by the sign of their 32-bit difference.  Times
// count slow-timer ticks, two a second.
#pragma once

#include "util/osdep.h"

#include "slirp-internal.h"

// ---- Sequence arithmetic ----

inline bool seq_lt(uint32_t a, uint32_t b)
{
    return int32_t(a - b) < 0;
}
inline bool seq_leq(uint32_t a, uint32_t b)
{
    return int32_t(a - b) <= 0;
}
inline bool seq_gt(uint32_t a, uint32_t b)
{
    return int32_t(a - b) > 0;
}
inline bool seq_geq(uint32_t a, uint32_t b)
{
    return int32_t(a - b) >= 0;
}

// ---- Wire and working headers ----

inline constexpr uint8_t TH_FIN = 0x01;
inline constexpr uint8_t TH_SYN = 0x02;
inline constexpr uint8_t TH_RST = 0x04;
inline constexpr uint8_t TH_PUSH = 0x08;
inline constexpr uint8_t TH_ACK = 0x10;
inline constexpr uint8_t TH_URG = 0x20;

inline constexpr int TCPOPT_EOL = 0;
inline constexpr int TCPOPT_NOP = 1;
inline constexpr int TCPOPT_MAXSEG = 2;
inline constexpr int TCPOLEN_MAXSEG = 4;

struct __attribute__((packed)) TcpHeader {
    uint16_t th_sport;
    uint16_t th_dport;
    uint32_t th_seq;
    uint32_t th_ack;
    // Data offset in the upper four bits.
    uint8_t th_off;
    uint8_t th_flags;
    uint16_t th_win;
    uint16_t th_sum;
    uint16_t th_urp;
};
static_assert(sizeof(TcpHeader) == 20);

struct __attribute__((packed)) TcpAddr4 {
    struct in_addr src;
    struct in_addr dst;
    uint8_t x1;
    uint8_t pr;
    uint8_t pad[26];
};
struct __attribute__((packed)) TcpAddr6 {
    struct in6_addr src;
    struct in6_addr dst;
    uint8_t x1;
    uint8_t nxt;
    uint8_t pad[2];
};
static_assert(sizeof(TcpAddr4) == 36 && sizeof(TcpAddr6) == 36);

// From the address area to the end of the TCP header this is the byte
// image of the checksum (the pseudo-header's zero bytes add nothing).
struct __attribute__((packed)) TcpSegmentHeader {
    // Always 0: queued segments are linked by side records.
    uint64_t link;
    union {
        TcpAddr4 v4;
        TcpAddr6 v6;
    } addr;
    uint16_t x0;
    // Header plus data while the checksum is made; the data length in the
    // input path afterwards.
    uint16_t ti_len;
    TcpHeader th;
};
static_assert(sizeof(TcpSegmentHeader) == 68);
inline constexpr int TCP_HDR = int(sizeof(TcpSegmentHeader));
// Bytes of the working header in front of the IP header of each family.
inline constexpr int TCP_IP4_BACK = TCP_HDR - 20 - 20;
inline constexpr int TCP_IP6_BACK = TCP_HDR - 40 - 20;
// The checksummed part: from the start of the working header, 48 bytes
// plus the TCP length.
inline constexpr int TCP_CKSUM_BASE = 48;

// ---- States ----

enum TcpState : int16_t {
    TCPS_CLOSED = 0,
    TCPS_LISTEN = 1,
    TCPS_SYN_SENT = 2,
    TCPS_SYN_RECEIVED = 3,
    TCPS_ESTABLISHED = 4,
    TCPS_CLOSE_WAIT = 5,
    TCPS_FIN_WAIT_1 = 6,
    TCPS_CLOSING = 7,
    TCPS_LAST_ACK = 8,
    TCPS_FIN_WAIT_2 = 9,
    TCPS_TIME_WAIT = 10,
};
inline constexpr int TCP_NSTATES = 11;

inline bool tcps_have_rcvd_syn(int s)
{
    return s >= TCPS_SYN_RECEIVED;
}
inline bool tcps_have_established(int s)
{
    return s >= TCPS_ESTABLISHED;
}
inline bool tcps_have_rcvd_fin(int s)
{
    return s >= TCPS_TIME_WAIT;
}

// ---- Timers and constants ----

inline constexpr int TCPT_REXMT = 0;
inline constexpr int TCPT_PERSIST = 1;
inline constexpr int TCPT_KEEP = 2;
inline constexpr int TCPT_2MSL = 3;
inline constexpr int TCPT_NTIMERS = 4;

inline constexpr int TCP_MAXRXTSHIFT = 12;
inline constexpr int TCPTV_MIN = 2;
inline constexpr int TCPTV_REXMTMAX = 24;
inline constexpr int TCPTV_PERSMIN = 10;
inline constexpr int TCPTV_PERSMAX = 120;
inline constexpr int TCPTV_KEEP_IDLE = 14400;
inline constexpr int TCPTV_KEEP_INIT = 150;
inline constexpr int TCPTV_MSL_WAIT = 20;
inline constexpr int TCPTV_FIN_WAIT_2_IDLE = 1200;
inline constexpr int TCPTV_FIN_WAIT_2_CHECK = 150;
inline constexpr int TCPTV_SRTTDFLT = 12;
inline constexpr int TCP_RTTVAR_INIT = 24;
inline constexpr uint32_t TCP_ISSINCR = 64000;
inline constexpr uint32_t TCP_RESTART_ISS_GAP = 128000;
inline constexpr uint32_t TCP_MAXWIN = 65535;
inline constexpr int TCP_MSS_IP4 = 1460;
inline constexpr int TCP_MSS_IP6 = 1440;
inline constexpr int TCP_MSS_MIN = 32;
inline constexpr int TCP_SNDSPACE = 8192;
inline constexpr int TCP_RCVSPACE = 8192;
// Out-of-order segments a connection holds; later ones are dropped and
// the guest sends them again.
inline constexpr int TCP_REASS_MAX = 256;

extern const int tcp_backoff[TCP_MAXRXTSHIFT + 1];

inline int tcp_range_set(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

inline constexpr uint16_t TF_ACKNOW = 0x01;
inline constexpr uint16_t TF_DELACK = 0x02;
inline constexpr uint16_t TF_NOOPT = 0x08;
inline constexpr uint16_t TF_SENTFIN = 0x10;

// ---- Application emulation kinds (so_emu) ----

inline constexpr uint8_t EMU_NONE = 0x0;
inline constexpr uint8_t EMU_FTP = 0x2;
inline constexpr uint8_t EMU_KSH = 0x3;
inline constexpr uint8_t EMU_IRC = 0x4;
inline constexpr uint8_t EMU_REALAUDIO = 0x5;
inline constexpr uint8_t EMU_RLOGIN = 0x6;
inline constexpr uint8_t EMU_IDENT = 0x7;
inline constexpr uint8_t EMU_RSH = 0x8;
inline constexpr uint8_t EMU_NOCONNECT = 0x10;

// ---- The control block ----

// One out-of-order segment waiting in a reassembly queue.
struct TcpQueuedSegment {
    SlirpLink link;
    mbuf *m;
    uint32_t seq;
    int len;
    uint8_t flags;
};

struct TcpControlBlock {
    // Queued segments by sequence, and how many.
    SlirpLink seg_queue;
    int seg_count;
    int16_t t_state;
    int16_t t_timer[TCPT_NTIMERS];
    int16_t t_rxtshift;
    int16_t t_rxtcur;
    int16_t t_dupacks;
    uint16_t t_maxseg;
    uint8_t t_force;
    uint16_t t_flags;
    TcpSegmentHeader t_template;
    SlirpSocket *t_socket;

    uint32_t snd_una;
    uint32_t snd_nxt;
    uint32_t snd_up;
    uint32_t snd_wl1;
    uint32_t snd_wl2;
    uint32_t iss;
    uint32_t snd_wnd;

    uint32_t rcv_wnd;
    uint32_t rcv_nxt;
    uint32_t rcv_up;
    uint32_t irs;
    uint32_t rcv_adv;

    uint32_t snd_max;
    uint32_t snd_cwnd;
    uint32_t snd_ssthresh;

    int16_t t_idle;
    int16_t t_rtt;
    uint32_t t_rtseq;
    int16_t t_srtt;
    int16_t t_rttvar;
    uint16_t t_rttmin;
    uint32_t max_sndwnd;

    uint8_t t_oobflags;
    uint8_t t_iobc;
    int16_t t_softerror;

    uint8_t snd_scale;
    uint8_t rcv_scale;
    uint8_t request_r_scale;
    uint8_t requested_s_scale;
    uint32_t ts_recent;
    uint32_t ts_recent_age;
    uint32_t last_ack_sent;
};

inline TcpControlBlock *sototcpcb(SlirpSocket *so)
{
    return so->so_tcpcb;
}

inline uint32_t sbuf_space(const sbuf *sb)
{
    return sb->sb_datalen > sb->sb_cc ? sb->sb_datalen - sb->sb_cc : 0;
}

// ---- Entry points between the TCP files ----

// Input.  tcp_reassemble gives the FIN flag of the last segment
// delivered, or -1 when the emulation wants the connection reset.
int tcp_reassemble(TcpControlBlock *tp, TcpSegmentHeader *ti, mbuf *m);
void tcp_parse_options(TcpControlBlock *tp, const uint8_t *cp, int cnt, TcpSegmentHeader *ti);
void tcp_update_rtt(TcpControlBlock *tp, int rtt);
int tcp_mss(TcpControlBlock *tp, unsigned offer);

// Output and timers.  tcp_ip6_header turns a segment with its working
// header into an IPv6 packet (the IPv6 output completes the header).
void tcp_ip6_header(mbuf *m);
void tcp_start_persist(TcpControlBlock *tp);
void tcp_cancel_timers(TcpControlBlock *tp);
TcpControlBlock *tcp_timer_expired(TcpControlBlock *tp, int timer);

// Connections.
TcpControlBlock *tcp_new_control_block(SlirpSocket *so);
void tcp_template(TcpControlBlock *tp);
void tcp_respond(TcpControlBlock *tp, TcpSegmentHeader *ti, mbuf *m, uint32_t ack, uint32_t seq,
                 int flags, unsigned short af);
TcpControlBlock *tcp_close(TcpControlBlock *tp);
int tcp_connect_host(SlirpSocket *so, unsigned short af);
// TCP connections alive in the stack (host forwards and one-shot
// listeners included).
int tcp_socket_count(Slirp *slirp);

// The stack's saved-state section: 0 or a negative errno.
struct ZYVAFile;
void slirp_save_state(ZYVAFile *f, Slirp *slirp);
int slirp_load_state(ZYVAFile *f, Slirp *slirp, int version_id);

// Services and application emulation.
int tcp_tos_lookup(SlirpSocket *so);
// 1: append the (rewritten) buffer; 0: consumed; -1: consumed, and the
// connection is to be reset.
int tcp_emulate(SlirpSocket *so, mbuf *m);
int tcp_control(SlirpSocket *so);
