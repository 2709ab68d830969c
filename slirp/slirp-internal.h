// The records shared by the files of the user-mode stack: the instance,
// packet buffers, ring buffers, sockets, the IPv4, UDP, ICMP and BOOTP
// headers, and the entry points each file offers the others.
#pragma once

#include "util/osdep.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <glib.h>

#include "slirp/slirp.h"

struct SlirpSocket;
struct TcpControlBlock;
struct Timer;

// ---- Lists ----

// The first member of every record on a stack list: circular, with a head.
struct SlirpLink {
    SlirpLink *next;
    SlirpLink *prev;
};

inline void slirp_list_init(SlirpLink *head)
{
    head->next = head->prev = head;
}
inline bool slirp_list_empty(const SlirpLink *head)
{
    return head->next == head;
}
void list_insert_after(SlirpLink *element, SlirpLink *after);
void list_unlink(SlirpLink *element);

// ---- Packet buffers ----

inline constexpr int MBUF_EXT = 0x1;
inline constexpr int MBUF_FREELIST = 0x2;
inline constexpr int MBUF_USEDLIST = 0x4;
inline constexpr int MBUF_DOFREE = 0x8;

// Inline storage: room for an Ethernet frame plus the spare bytes in front
// of the IP header.
inline constexpr int MBUF_INLINE_SIZE = 1544;
// Only this many buffers of a stack are recycled.
inline constexpr int MBUF_RECYCLED = 30;
inline constexpr uint64_t MBUF_NO_DEADLINE = ~uint64_t(0);

struct IpHeader;

struct mbuf {
    SlirpLink link;
    mbuf *next_pkt;
    mbuf *prev_pkt;
    int flags;
    int size;
    SlirpSocket *so;
    uint8_t *data;
    int len;
    Slirp *slirp;
    bool resolution_requested;
    uint64_t expiration_date;
    // The fixed IP header of a queued fragment (its data moves when it is
    // trimmed).
    IpHeader *frag_hdr;
    uint8_t *ext;
    uint8_t dat[MBUF_INLINE_SIZE];
};

inline mbuf *mbuf_of(SlirpLink *l)
{
    return reinterpret_cast<mbuf *>(l);
}
inline uint8_t *mbuf_start(mbuf *m)
{
    return (m->flags & MBUF_EXT) ? m->ext : m->dat;
}
inline int mbuf_room(mbuf *m)
{
    return int(mbuf_start(m) + m->size - (m->data + m->len));
}

void mbuf_init(Slirp *slirp);
void mbuf_cleanup(Slirp *slirp);
mbuf *mbuf_get(Slirp *slirp);
void mbuf_free(mbuf *m);
void mbuf_cat(mbuf *m, mbuf *n);
void mbuf_grow(mbuf *m, int size);
void mbuf_trim(mbuf *m, int len);
int mbuf_copy_in(mbuf *dst, mbuf *src, int offset, int len);
mbuf *mbuf_from_data(Slirp *slirp, const void *addr);

// ---- Ring buffers ----

struct sbuf {
    uint32_t sb_cc;
    uint32_t sb_datalen;
    uint8_t *sb_wptr;
    uint8_t *sb_rptr;
    uint8_t *sb_data;
};

void sbuf_reserve(sbuf *sb, int size);
void sbuf_free(sbuf *sb);
void sbuf_drop(sbuf *sb, int num);
void sbuf_put(sbuf *sb, mbuf *m);
void sbuf_copy(sbuf *sb, int off, int len, uint8_t *to);
void sbuf_append(SlirpSocket *so, mbuf *m);

// ---- Output queues ----

void if_queues_init(Slirp *slirp);
void if_output(SlirpSocket *so, mbuf *m);
void if_start(Slirp *slirp);

// ---- Sockets ----

inline constexpr int SS_DETACHED = 0x0001;
inline constexpr int SS_CONNECTING = 0x0002;
inline constexpr int SS_CONNECTED = 0x0004;
inline constexpr int SS_CANT_RECV = 0x0008;
inline constexpr int SS_CANT_SEND = 0x0010;
inline constexpr int SS_DRAIN = 0x0040;
inline constexpr int SS_GUESTFWD = 0x0080;
inline constexpr int SS_LISTENING = 0x0100;
inline constexpr int SS_ACCEPT_ONCE = 0x0200;
inline constexpr int SS_PERSISTENT_MASK = 0xF000;
inline constexpr int SS_HOSTFWD = 0x1000;
inline constexpr int SS_INCOMING = 0x2000;

// Idle lives of a UDP or ICMP flow.
inline constexpr uint32_t SO_EXPIRE = 240000;
inline constexpr uint32_t SO_EXPIREFAST = 10000;

union SlirpSockAddr {
    sockaddr_storage ss;
    sockaddr_in sin;
    sockaddr_in6 sin6;
};

struct SlirpSocket {
    SlirpLink link;
    int s;
    int pollfds_idx;
    Slirp *slirp;
    mbuf *so_m;
    void *so_ti;
    uint32_t so_urgc;
    SlirpSockAddr fhost;
    SlirpSockAddr lhost;
    uint8_t so_iptos;
    uint8_t so_emu;
    uint8_t so_type;
    int so_state;
    TcpControlBlock *so_tcpcb;
    uint32_t so_expire;
    int so_queued;
    int so_nqueued;
    sbuf so_rcv;
    sbuf so_snd;
    CharFrontEnd *chardev;
    // Counted in the stack's datagram records.
    bool so_counted;
};

inline SlirpSocket *socket_of(SlirpLink *l)
{
    return reinterpret_cast<SlirpSocket *>(l);
}

socklen_t sockaddr_size(const SlirpSockAddr *a);
bool sockaddr_equal(const SlirpSockAddr *a, const SlirpSockAddr *b);

SlirpSocket *socket_new(Slirp *slirp);
void socket_free(SlirpSocket *so);
SlirpSocket *socket_lookup(SlirpSocket **last, SlirpLink *head, const SlirpSockAddr *lhost,
                           const SlirpSockAddr *fhost);
ssize_t socket_send(SlirpSocket *so, const void *buf, size_t len, int flags);
int socket_prep_read_iov(SlirpSocket *so, struct iovec *iov, int *np);
int socket_read(SlirpSocket *so);
int socket_recv_urgent(SlirpSocket *so);
int soreadbuf(SlirpSocket *so, const uint8_t *buf, int size);
int socket_send_urgent(SlirpSocket *so);
int socket_write(SlirpSocket *so);
void sorecvfrom(SlirpSocket *so);
int socket_sendto(SlirpSocket *so, mbuf *m);
SlirpSocket *socket_listen_tcp(Slirp *slirp, uint32_t haddr, unsigned hport, uint32_t laddr,
                               unsigned lport, int flags);
void socket_set_connecting(SlirpSocket *so);
void socket_set_connected(SlirpSocket *so);
void socket_cant_recv_more(SlirpSocket *so);
void socket_cant_send_more(SlirpSocket *so);
void socket_drain_then_close(SlirpSocket *so);
void socket_translate_out(SlirpSocket *so, SlirpSockAddr *addr);
void socket_translate_in(SlirpSocket *so, SlirpSockAddr *addr);
void socket_translate_accept(SlirpSocket *so);

struct GuestFwdRule {
    GuestFwdKind kind;
    struct in_addr addr;
    int port;
    char *cmd;
    const void *chardev;
    GuestFwdRule *next;
};

int guestfwd_list_add(GuestFwdRule **list, GuestFwdKind kind, const void *target,
                      struct in_addr addr, int port);
int guestfwd_spawn(SlirpSocket *so, const char *cmd, GuestFwdKind kind);

// The bound on a stack's UDP and ICMP records: a quarter of the soft limit
// on open descriptors.  Past it the oldest record that is not a host
// forward is closed before a new one opens.
int slirp_datagram_socket_limit();
void slirp_make_datagram_room(Slirp *slirp);

// ---- Wire headers ----

inline constexpr int ETH_ALEN = 6;
inline constexpr int ETH_HLEN = 14;
inline constexpr int ETH_P_IP = 0x0800;
inline constexpr int ETH_P_ARP = 0x0806;
inline constexpr int ETH_P_IPV6 = 0x86DD;
inline constexpr int ETH_P_NCSI = 0x88F8;
// Frame input leaves this many bytes before the Ethernet header.
inline constexpr int IF_MAXLINKHDR = 30;
inline constexpr int IF_MTU = 1500;
// The largest frame handed to the guest.
inline constexpr int IF_MAX_FRAME = 1600;

struct __attribute__((packed)) EthHeader {
    uint8_t h_dest[ETH_ALEN];
    uint8_t h_source[ETH_ALEN];
    uint16_t h_proto;
};
static_assert(sizeof(EthHeader) == ETH_HLEN);

struct __attribute__((packed)) ArpHeader {
    uint16_t ar_hrd;
    uint16_t ar_pro;
    uint8_t ar_hln;
    uint8_t ar_pln;
    uint16_t ar_op;
    uint8_t ar_sha[ETH_ALEN];
    uint32_t ar_sip;
    uint8_t ar_tha[ETH_ALEN];
    uint32_t ar_tip;
};
static_assert(sizeof(ArpHeader) == 28);

inline constexpr int ARPOP_REQUEST = 1;
inline constexpr int ARPOP_REPLY = 2;
inline constexpr int ARP_TABLE_SIZE = 16;

struct __attribute__((packed)) IpHeader {
    uint8_t ip_vhl;
    uint8_t ip_tos;
    uint16_t ip_len;
    uint16_t ip_id;
    uint16_t ip_off;
    uint8_t ip_ttl;
    uint8_t ip_p;
    uint16_t ip_sum;
    struct in_addr ip_src;
    struct in_addr ip_dst;
};
static_assert(sizeof(IpHeader) == 20);

inline int ip_hl_bytes(const IpHeader *ip)
{
    return (ip->ip_vhl & 0x0F) << 2;
}

inline constexpr int IP_RF = 0x8000;
inline constexpr int IP_DF = 0x4000;
inline constexpr int IP_MF = 0x2000;
inline constexpr int IP_OFFMASK = 0x1FFF;
inline constexpr int IPTOS_LOWDELAY = 0x10;
inline constexpr int IPDEFTTL = 64;
inline constexpr int MAXTTL = 255;
inline constexpr int IPPROTO_ICMP_ = 1;
inline constexpr int IPPROTO_TCP_ = 6;
inline constexpr int IPPROTO_UDP_ = 17;
inline constexpr int IP_MAXPACKET = 65535;

// The UDP header with the pseudo-header laid over the IP header in front.
struct __attribute__((packed)) UdpHeader {
    uint16_t uh_sport;
    uint16_t uh_dport;
    uint16_t uh_ulen;
    uint16_t uh_sum;
};
static_assert(sizeof(UdpHeader) == 8);

struct __attribute__((packed)) IcmpHeader {
    uint8_t icmp_type;
    uint8_t icmp_code;
    uint16_t icmp_cksum;
    uint16_t icmp_id;
    uint16_t icmp_seq;
};
static_assert(sizeof(IcmpHeader) == 8);

inline constexpr int ICMP_ECHOREPLY = 0;
inline constexpr int ICMP_UNREACH = 3;
inline constexpr int ICMP_ECHO = 8;
inline constexpr int ICMP_TIMXCEED = 11;
inline constexpr int ICMP_MAXTYPE = 18;
inline constexpr int ICMP_UNREACH_NET = 0;
inline constexpr int ICMP_UNREACH_HOST = 1;
inline constexpr int ICMP_UNREACH_PORT = 3;
inline constexpr int ICMP_TIMXCEED_INTRANS = 0;

// The fixed IPv6 header; the payload length is in network order except
// where a user says otherwise.
struct __attribute__((packed)) Ip6Header {
    // Version, traffic class and flow label.
    uint32_t ip_vtcfl;
    uint16_t ip_pl;
    uint8_t ip_nh;
    uint8_t ip_hl;
    struct in6_addr ip_src;
    struct in6_addr ip_dst;
};
static_assert(sizeof(Ip6Header) == 40);

inline constexpr int IP6_HLEN = 40;
inline constexpr int IPPROTO_ICMPV6_ = 58;
inline constexpr int ICMP6_UNREACH = 1;
inline constexpr int ICMP6_UNREACH_NO_ROUTE = 0;
inline constexpr int ICMP6_UNREACH_ADDRESS = 3;
inline constexpr int ICMP6_UNREACH_PORT = 4;
inline constexpr int ICMP6_TOOBIG = 2;
inline constexpr int ICMP6_TIMXCEED = 3;
inline constexpr int ICMP6_TIMXCEED_INTRANS = 0;

// ---- IPv4 fragment reassembly ----

inline constexpr int IPFRAG_TTL = 60;
// Bounds on what a guest can make the stack hold.
inline constexpr int IPFRAG_MAX_QUEUES = 64;
inline constexpr int IPFRAG_MAX_FRAGS = 256;

struct IpFragQueue {
    // The stack's list, newest first; must stay first.
    SlirpLink link;
    // Fragments by offset, through their next_pkt (null-ended) and
    // prev_pkt.
    mbuf *first;
    int count;
    uint8_t ttl;
    uint8_t p;
    uint16_t id;
    struct in_addr src;
    struct in_addr dst;
    mbuf *self;
};

// ---- DHCP ----

struct BootpClient {
    uint16_t allocated;
    uint8_t macaddr[ETH_ALEN];
};

struct ArpEntry {
    uint32_t ar_sip;
    uint8_t ar_sha[ETH_ALEN];
};

inline constexpr int NDP_TABLE_SIZE = 16;

struct NdpEntry {
    uint8_t eth_addr[ETH_ALEN];
    struct in6_addr ip_addr;
};

struct NdpTable {
    NdpEntry table[NDP_TABLE_SIZE];
    int next_victim;
};

// ---- TFTP ----

inline constexpr int TFTP_SESSIONS_MAX = 20;

struct TftpSession {
    // The slot is in use while this is set.
    Slirp *slirp;
    char *filename;
    int fd;
    uint16_t block_size;
    SlirpSockAddr client_addr;
    uint16_t client_port;
    // Blocks sent so far: the next DATA block carries block_nr + 1.
    uint32_t block_nr;
    // The block numbered block_nr was the file's last, short one: the
    // session waits for its acknowledgement to end, and sends it again
    // while the client repeats the one before.
    bool last_sent;
    // Copies sent of the block numbered block_nr (block 0: the OACK). The
    // client acknowledges each copy it gets, so all but the first
    // acknowledgement of a resent block are echoes of the resend.
    uint32_t copies;
    // Repeated acknowledgements of block block_nr - 1 still to come as
    // echoes of its extra copies: they are not a client's timeout and
    // send nothing.
    uint32_t echoes;
    uint32_t timestamp;
};

// ---- The instance ----

struct Slirp {
    SlirpLink instance_link;
    uint32_t time_fasttimo;
    uint32_t last_slowtimo;
    bool do_slowtimo;
    bool in_enabled;
    bool in6_enabled;
    struct in_addr vnetwork_addr;
    struct in_addr vnetwork_mask;
    struct in_addr vhost_addr;
    struct in6_addr vprefix_addr6;
    uint8_t vprefix_len;
    struct in6_addr vhost_addr6;
    struct in_addr vdhcp_startaddr;
    struct in_addr vnameserver_addr;
    struct in6_addr vnameserver_addr6;
    struct in_addr client_ipaddr;
    char client_hostname[33];
    int restricted;
    GuestFwdRule *guestfwd_list;

    SlirpLink m_freelist;
    SlirpLink m_usedlist;
    int mbuf_alloced;

    SlirpLink if_fastq;
    SlirpLink if_batchq;
    bool if_start_busy;

    SlirpLink ipq;
    int ipq_count;
    uint16_t ip_id;

    BootpClient bootp_clients[NB_BOOTP_CLIENTS];
    char *bootp_filename;
    uint8_t *vdnssearch;
    size_t vdnssearch_len;
    // The oversized search list has been reported for this stack.
    bool vdnssearch_warned;

    SlirpLink tcb;
    SlirpSocket *tcp_last_so;
    uint32_t tcp_iss;
    SlirpLink udb;
    SlirpSocket *udp_last_so;
    SlirpLink icmp;
    SlirpSocket *icmp_last_so;
    // UDP and ICMP records alive.
    int datagram_sockets;

    char *tftp_prefix;

    ArpEntry arp_table[ARP_TABLE_SIZE];
    int arp_next_victim;
    NdpTable ndp_table;
    // Router advertisements, on the virtual clock; only with IPv6.
    Timer *ra_timer;
    TftpSession tftp_sessions[TFTP_SESSIONS_MAX];

    GRand *grand;
    void *opaque;
};

// The stack's time, refreshed at every poll pass.
extern uint32_t curtime;
extern struct in_addr loopback_addr;
extern uint32_t loopback_mask;

inline bool in_vnetwork(const Slirp *slirp, struct in_addr a)
{
    return (a.s_addr & slirp->vnetwork_mask.s_addr) == slirp->vnetwork_addr.s_addr;
}
inline uint32_t vnetwork_broadcast(const Slirp *slirp)
{
    return slirp->vnetwork_addr.s_addr | ~slirp->vnetwork_mask.s_addr;
}

int host_dns_addr(struct in_addr *addr);
int host_dns6_addr(struct in6_addr *addr, uint32_t *scope_id);

int if_encap(Slirp *slirp, mbuf *ifm);
void arp_input(Slirp *slirp, const uint8_t *pkt, int pkt_len);
void ncsi_input(Slirp *slirp, const uint8_t *pkt, int pkt_len);

// ---- IPv4 ----

void ip_init(Slirp *slirp);
void ip_cleanup(Slirp *slirp);
void ip_input(mbuf *m);
int ip_output(SlirpSocket *so, mbuf *m);
void ip_strip_options(mbuf *m);
void ip_frag_timer(Slirp *slirp);
void arp_table_add(Slirp *slirp, uint32_t ip_addr, const uint8_t ethaddr[ETH_ALEN]);
bool arp_table_search(Slirp *slirp, uint32_t ip_addr, uint8_t out_ethaddr[ETH_ALEN]);
uint16_t inet_cksum(mbuf *m, int len);
uint16_t inet_cksum_bytes(const uint8_t *p, int len);

// ---- UDP and ICMP ----

void udp_init(Slirp *slirp);
void udp_cleanup(Slirp *slirp);
void udp_input(mbuf *m, int iphlen);
int udp_output(SlirpSocket *so, mbuf *m, const sockaddr_in *saddr, const sockaddr_in *daddr,
               int iptos);
int udp_attach(SlirpSocket *so, unsigned short af);
// The socket for datagrams from the guest's lhost, made and attached on
// first use (then *made, where asked, is set); nullptr when none can be had.
SlirpSocket *udp_guest_socket(Slirp *slirp, const SlirpSockAddr &lhost, unsigned short af,
                              bool *made = nullptr);
void udp_detach(SlirpSocket *so);
SlirpSocket *udp_listen(Slirp *slirp, uint32_t haddr, unsigned hport, uint32_t laddr,
                        unsigned lport, int flags);
void icmp_init(Slirp *slirp);
void icmp_cleanup(Slirp *slirp);
void icmp_input(mbuf *m, int hlen);
// msrc is not consumed; its header fields are in host order.
void icmp_send_error(mbuf *msrc, uint8_t type, uint8_t code);
void icmp_reflect(mbuf *m);
void icmp_receive(SlirpSocket *so);
void icmp_detach(SlirpSocket *so);

// ---- DHCP ----

void bootp_input(mbuf *m);
int dnssearch_encode(Slirp *s, const char **names);

// ---- What TCP and IPv6 provide (stand-ins until they are built) ----

void tcp_init(Slirp *slirp);
void tcp_cleanup(Slirp *slirp);
void tcp_input(mbuf *m, int iphlen, SlirpSocket *inso, unsigned short af);
int tcp_output(TcpControlBlock *tp);
TcpControlBlock *tcp_attach(SlirpSocket *so);
void tcp_fast_timer(Slirp *slirp);
void tcp_slow_timer(Slirp *slirp);
void tcp_accept_forwarded(SlirpSocket *so);
TcpControlBlock *tcp_drop(TcpControlBlock *tp, int err);
void tcp_socket_closed(TcpControlBlock *tp);
void tcp_discard_cb(TcpControlBlock *tp);
bool tcp_delayed_ack_pending(TcpControlBlock *tp);
int tcp_maxseg(TcpControlBlock *tp);
void tcp_set_urgent(TcpControlBlock *tp, uint32_t snd_cc);
const char *tcp_state_name(TcpControlBlock *tp);
void slirp_state_register(Slirp *slirp);
void slirp_state_unregister(Slirp *slirp);

// ---- IPv6 ----

void ip6_init(Slirp *slirp);
void ip6_cleanup(Slirp *slirp);
// Consumes the buffer.
void ip6_input(mbuf *m);
// Completes version and hop limit; with fast the packet goes to the guest
// at once instead of behind the output queues.  Returns 0.
int ip6_output(SlirpSocket *so, mbuf *m, int fast);
// The upper-layer checksum with the pseudo-header; 0 for a correct packet.
// The payload length is in network order.
uint16_t ip6_cksum(mbuf *m);
// m, whose IPv6 header is in network order, is not consumed.
void icmp6_send_error(mbuf *m, uint8_t type, uint8_t code);
void ndp_send_ns(Slirp *slirp, struct in6_addr addr);
void ndp_table_add(Slirp *slirp, struct in6_addr ip_addr, const uint8_t ethaddr[ETH_ALEN]);
bool ndp_table_lookup(Slirp *slirp, struct in6_addr ip_addr, uint8_t out_ethaddr[ETH_ALEN]);
// 52:56 and the last four bytes of the address.
void ip6_mac_from_addr(struct in6_addr addr, uint8_t out[ETH_ALEN]);

bool ip6_addr_equal(struct in6_addr a, struct in6_addr b);
// The first n bits are equal.
bool ip6_addr_equal_net(struct in6_addr a, struct in6_addr b, int n);
// The bits after the first n are equal.
bool ip6_addr_equal_host(struct in6_addr a, struct in6_addr b, int n);
bool ip6_is_router_addr(const Slirp *slirp, struct in6_addr a);
bool ip6_is_dns_addr(const Slirp *slirp, struct in6_addr a);

// ---- UDP over IPv6, DHCPv6 ----

void udp6_input(mbuf *m);
int udp6_output(SlirpSocket *so, mbuf *m, const sockaddr_in6 *saddr, const sockaddr_in6 *daddr);
// The buffer starts at the UDP header; the caller frees it.
void dhcpv6_input(const sockaddr_in6 *srcsas, mbuf *m);

// ---- TFTP ----

// The buffer starts at the UDP header; the caller frees it.
void tftp_input(const SlirpSockAddr *srcsas, mbuf *m);
void tftp_cleanup(Slirp *slirp);
