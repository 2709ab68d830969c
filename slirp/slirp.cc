// The stack instance: creation and tear-down, the main loop's poll hooks
// with the stack's two timers, frames from the guest, ARP, the Ethernet
// encapsulation of packets to the guest, the host's DNS server, and the
// stack's side of host and guest forwarding.
//
// Frames the stack sends carry 52:55 and the four bytes of the address
// they speak for; the guest's destination address is never checked.
#include "util/osdep.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/resource.h>

#include <cstring>
#include <initializer_list>

#include "slirp-internal.h"
#include "util/error-report.h"
#include "util/oslib.h"

uint32_t curtime;
struct in_addr loopback_addr;
uint32_t loopback_mask;

namespace {

SlirpLink instances = {&instances, &instances};

constexpr uint8_t kSpecialEthaddr[ETH_ALEN] = {0x52, 0x55, 0, 0, 0, 0};
constexpr uint8_t kBroadcastEthaddr[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Poll bits of GPollFD.
constexpr int SLIRP_POLL_IN = G_IO_IN;
constexpr int SLIRP_POLL_PRI = G_IO_PRI;
constexpr int SLIRP_POLL_OUT = G_IO_OUT;
constexpr int SLIRP_POLL_ERR = G_IO_ERR;
constexpr int SLIRP_POLL_HUP = G_IO_HUP;

constexpr uint32_t TIMEOUT_FAST = 2;
constexpr uint32_t TIMEOUT_SLOW = 499;
constexpr uint32_t TIMEOUT_DEFAULT = 1000;
constexpr uint64_t ARP_RESOLUTION_NS = 1000000000u;
constexpr int ARP_REPLY_FRAME = 64;
constexpr int ARP_FRAME = ETH_HLEN + int(sizeof(ArpHeader));

Slirp *slirp_of(SlirpLink *l)
{
    return reinterpret_cast<Slirp *>(l);
}

void slirp_once_init()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    socket_init();
    loopback_addr.s_addr = htonl(INADDR_LOOPBACK);
    loopback_mask = htonl(IN_CLASSA_NET);
}

void special_ethaddr(uint8_t out[ETH_ALEN], uint32_t addr)
{
    memcpy(out, kSpecialEthaddr, 2);
    memcpy(out + 2, &addr, 4);
}

// ---- Host DNS ----

const char *resolv_conf_path = "/etc/resolv.conf";
struct in_addr dns_addr;
uint32_t dns_addr_time;
bool dns_addr_cached;

bool read_first_nameserver(int family, void *addr, uint32_t *scope_id)
{
    FILE *f = fopen(resolv_conf_path, "r");
    if (!f) {
        return false;
    }
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f)) {
        char word[16], value[256];
        if (sscanf(line, "%15s %255s", word, value) != 2 || strcmp(word, "nameserver") != 0) {
            continue;
        }
        char *scope = strchr(value, '%');
        if (scope) {
            *scope++ = '\0';
        }
        if (inet_pton(family, value, addr) != 1) {
            continue;
        }
        if (scope_id) {
            *scope_id = scope ? if_nametoindex(scope) : 0;
            if (scope && !*scope_id) {
                *scope_id = uint32_t(strtoul(scope, nullptr, 10));
            }
        }
        found = true;
    }
    fclose(f);
    return found;
}

} // namespace

void slirp_set_resolv_conf(const char *path)
{
    resolv_conf_path = path ? path : "/etc/resolv.conf";
    dns_addr_cached = false;
}

int host_dns_addr(struct in_addr *addr)
{
    if (dns_addr_cached && uint32_t(curtime - dns_addr_time) < TIMEOUT_DEFAULT) {
        *addr = dns_addr;
        return 0;
    }
    struct in_addr found {};
    if (!read_first_nameserver(AF_INET, &found, nullptr) || found.s_addr == 0) {
        dns_addr_cached = false;
        return -1;
    }
    dns_addr = found;
    dns_addr_time = curtime;
    dns_addr_cached = true;
    *addr = found;
    return 0;
}

int host_dns6_addr(struct in6_addr *addr, uint32_t *scope_id)
{
    return read_first_nameserver(AF_INET6, addr, scope_id) ? 0 : -1;
}

// ---- Creation and tear-down ----

Slirp *slirp_new(int restricted, bool in_enabled, struct in_addr vnetwork, struct in_addr vnetmask,
                 struct in_addr vhost, bool in6_enabled, struct in6_addr vprefix_addr6,
                 uint8_t vprefix_len, struct in6_addr vhost6, const char *vhostname,
                 const char *tftp_path, const char *bootfile, struct in_addr vdhcp_start,
                 struct in_addr vnameserver, struct in6_addr vnameserver6, const char **vdnssearch,
                 void *owner)
{
    Slirp *slirp = g_new0(Slirp, 1);
    slirp_once_init();

    slirp->grand = g_rand_new();
    slirp->restricted = restricted;
    slirp->in_enabled = in_enabled;
    slirp->in6_enabled = in6_enabled;

    if_queues_init(slirp);
    ip_init(slirp);
    ip6_init(slirp);
    mbuf_init(slirp);

    slirp->vnetwork_addr = vnetwork;
    slirp->vnetwork_mask = vnetmask;
    slirp->vhost_addr = vhost;
    slirp->vprefix_addr6 = vprefix_addr6;
    slirp->vprefix_len = vprefix_len;
    slirp->vhost_addr6 = vhost6;
    if (vhostname) {
        g_strlcpy(slirp->client_hostname, vhostname, sizeof(slirp->client_hostname));
        if (strlen(vhostname) >= sizeof(slirp->client_hostname)) {
            warn_report("hostname '%s' is longer than %zu characters: DHCP sends '%s'", vhostname,
                        sizeof(slirp->client_hostname) - 1, slirp->client_hostname);
        }
    }
    slirp->tftp_prefix = g_strdup(tftp_path);
    slirp->bootp_filename = g_strdup(bootfile);
    slirp->vdhcp_startaddr = vdhcp_start;
    slirp->vnameserver_addr = vnameserver;
    slirp->vnameserver_addr6 = vnameserver6;
    if (vdnssearch) {
        dnssearch_encode(slirp, vdnssearch);
    }
    slirp->opaque = owner;
    slirp_state_register(slirp);
    list_insert_after(&slirp->instance_link, instances.prev);
    return slirp;
}

void slirp_free(Slirp *slirp)
{
    list_unlink(&slirp->instance_link);
    slirp_state_unregister(slirp);
    ip_cleanup(slirp);
    ip6_cleanup(slirp);
    tftp_cleanup(slirp);
    // Packets still queued for the guest are on neither buffer list.
    for (SlirpLink *q : {&slirp->if_fastq, &slirp->if_batchq}) {
        while (!slirp_list_empty(q)) {
            mbuf *head = mbuf_of(q->next);
            list_unlink(&head->link);
            mbuf *m = head;
            do {
                mbuf *n = m->next_pkt;
                if (m->flags & MBUF_EXT) {
                    g_free(m->ext);
                }
                g_free(m);
                m = n;
            } while (m != head);
        }
    }
    mbuf_cleanup(slirp);
    while (slirp->guestfwd_list) {
        GuestFwdRule *r = slirp->guestfwd_list;
        slirp->guestfwd_list = r->next;
        g_free(r->cmd);
        g_free(r);
    }
    g_rand_free(slirp->grand);
    g_free(slirp->vdnssearch);
    g_free(slirp->tftp_prefix);
    g_free(slirp->bootp_filename);
    g_free(slirp);
}

// ---- Poll ----

namespace {

void add_pollfd(GArray *pollfds, SlirpSocket *so, int events)
{
    GPollFD pfd = {.fd = so->s, .events = gushort(events), .revents = 0};
    so->pollfds_idx = int(pollfds->len);
    g_array_append_val(pollfds, pfd);
}

int socket_revents(GArray *pollfds, SlirpSocket *so)
{
    if (so->pollfds_idx < 0 || guint(so->pollfds_idx) >= pollfds->len) {
        return 0;
    }
    return g_array_index(pollfds, GPollFD, so->pollfds_idx).revents;
}

bool can_send_to_host(const SlirpSocket *so)
{
    return (so->so_state & SS_CONNECTED) && !(so->so_state & SS_CANT_SEND);
}

bool can_recv_from_host(const SlirpSocket *so)
{
    return (so->so_state & SS_CONNECTED) && !(so->so_state & SS_CANT_RECV);
}

void slirp_clamp_timeout(uint32_t *timeout)
{
    if (*timeout <= TIMEOUT_FAST) {
        return;
    }
    uint32_t t = *timeout < TIMEOUT_DEFAULT ? *timeout : TIMEOUT_DEFAULT;
    for (SlirpLink *l = instances.next; l != &instances; l = l->next) {
        Slirp *slirp = slirp_of(l);
        if (slirp->time_fasttimo) {
            t = TIMEOUT_FAST;
            break;
        }
        if (slirp->do_slowtimo && t > TIMEOUT_SLOW) {
            t = TIMEOUT_SLOW;
        }
    }
    *timeout = t;
}

void fill_tcp(Slirp *slirp, GArray *pollfds)
{
    for (SlirpLink *l = slirp->tcb.next; l != &slirp->tcb; l = l->next) {
        SlirpSocket *so = socket_of(l);
        so->pollfds_idx = -1;
        if (!slirp->time_fasttimo && so->so_tcpcb && tcp_delayed_ack_pending(so->so_tcpcb)) {
            slirp->time_fasttimo = curtime;
        }
        if ((so->so_state & SS_DETACHED) || so->s == -1) {
            continue;
        }
        int events = 0;
        if (so->so_state & SS_LISTENING) {
            events = SLIRP_POLL_IN | SLIRP_POLL_HUP | SLIRP_POLL_ERR;
        } else if (so->so_state & SS_CONNECTING) {
            events = SLIRP_POLL_OUT | SLIRP_POLL_ERR;
        } else {
            if (can_send_to_host(so) && so->so_rcv.sb_cc) {
                events |= SLIRP_POLL_OUT | SLIRP_POLL_ERR;
            }
            if (can_recv_from_host(so) && so->so_snd.sb_cc < so->so_snd.sb_datalen / 2) {
                events |= SLIRP_POLL_IN | SLIRP_POLL_PRI | SLIRP_POLL_HUP | SLIRP_POLL_ERR;
            }
        }
        if (events) {
            add_pollfd(pollfds, so, events);
        }
    }
}

// UDP (is_udp) or ICMP records: expired ones close here.
void fill_datagram(Slirp *slirp, GArray *pollfds, bool is_udp)
{
    SlirpLink *head = is_udp ? &slirp->udb : &slirp->icmp;
    for (SlirpLink *l = head->next; l != head;) {
        SlirpSocket *so = socket_of(l);
        l = l->next;
        so->pollfds_idx = -1;
        if (so->so_expire) {
            if (int32_t(curtime - so->so_expire) >= 0) {
                if (is_udp) {
                    udp_detach(so);
                } else {
                    icmp_detach(so);
                }
                continue;
            }
            slirp->do_slowtimo = true;
        }
        // A UDP flow is not read while its earlier datagrams wait for the
        // guest, so a fast host peer cannot flood the queues.
        if ((so->so_state & SS_CONNECTED) && (!is_udp || so->so_queued <= 4)) {
            add_pollfd(pollfds, so, SLIRP_POLL_IN | SLIRP_POLL_HUP | SLIRP_POLL_ERR);
        }
    }
}

void process_tcp(Slirp *slirp, GArray *pollfds)
{
    for (SlirpLink *l = slirp->tcb.next; l != &slirp->tcb;) {
        SlirpSocket *so = socket_of(l);
        l = l->next;
        int revents = socket_revents(pollfds, so);
        if ((so->so_state & SS_DETACHED) || so->s == -1 || !revents) {
            continue;
        }
        if (revents & SLIRP_POLL_PRI) {
            if (socket_recv_urgent(so) < 0) {
                continue;
            }
        } else if ((revents & (SLIRP_POLL_IN | SLIRP_POLL_HUP | SLIRP_POLL_ERR)) &&
                   !(so->so_state & SS_CANT_RECV)) {
            // Hang-up and error come whatever was asked for: once the host
            // side has ended, they go to the write below, whose failure ends
            // the socket, rather than to a read that finds the end again on
            // every pass while so_rcv waits (a busy main loop).
            if (so->so_state & SS_LISTENING) {
                tcp_accept_forwarded(so);
                continue;
            }
            int ret = socket_read(so);
            if (ret > 0) {
                tcp_output(so->so_tcpcb);
            }
            if (ret < 0) {
                continue;
            }
        }
        if ((so->so_state & SS_DETACHED) || !(revents & (SLIRP_POLL_OUT | SLIRP_POLL_ERR))) {
            continue;
        }
        if (!(so->so_state & SS_CONNECTING)) {
            socket_write(so);
            continue;
        }
        so->so_state &= ~SS_CONNECTING;
        // A finished connect is judged by the socket's pending error.
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt_errno(so->s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
            err = errno;
        }
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == ENOTCONN) {
            so->so_state |= SS_CONNECTING;
            continue;
        }
        if (err) {
            so->so_state = (so->so_state & SS_PERSISTENT_MASK) | SS_DETACHED;
        }
        tcp_input(nullptr, sizeof(IpHeader), so, so->fhost.ss.ss_family);
    }
}

} // namespace

void slirp_fill_pollfds(GArray *pollfds, uint32_t *timeout)
{
    if (slirp_list_empty(&instances)) {
        return;
    }
    for (SlirpLink *l = instances.next; l != &instances; l = l->next) {
        Slirp *slirp = slirp_of(l);
        slirp->do_slowtimo = !slirp_list_empty(&slirp->tcb) || !slirp_list_empty(&slirp->ipq);
        fill_tcp(slirp, pollfds);
        fill_datagram(slirp, pollfds, true);
        fill_datagram(slirp, pollfds, false);
    }
    slirp_clamp_timeout(timeout);
}

void slirp_process_pollfds(GArray *pollfds, int select_error)
{
    if (slirp_list_empty(&instances)) {
        return;
    }
    curtime = slirp_clock_ms();
    for (SlirpLink *l = instances.next; l != &instances; l = l->next) {
        Slirp *slirp = slirp_of(l);
        if (slirp->time_fasttimo && uint32_t(curtime - slirp->time_fasttimo) >= TIMEOUT_FAST) {
            tcp_fast_timer(slirp);
            slirp->time_fasttimo = 0;
        }
        if (slirp->do_slowtimo && uint32_t(curtime - slirp->last_slowtimo) >= TIMEOUT_SLOW) {
            ip_frag_timer(slirp);
            tcp_slow_timer(slirp);
            slirp->last_slowtimo = curtime;
        }
        if (!select_error) {
            process_tcp(slirp, pollfds);
            for (SlirpLink *head : {&slirp->udb, &slirp->icmp}) {
                for (SlirpLink *s = head->next; s != head;) {
                    SlirpSocket *so = socket_of(s);
                    s = s->next;
                    int revents = socket_revents(pollfds, so);
                    if (so->s == -1 ||
                        !(revents & (SLIRP_POLL_IN | SLIRP_POLL_HUP | SLIRP_POLL_ERR))) {
                        continue;
                    }
                    if (head == &slirp->udb) {
                        sorecvfrom(so);
                    } else {
                        icmp_receive(so);
                    }
                }
            }
        }
        if_start(slirp);
    }
}

// ---- Frames ----

void arp_input(Slirp *slirp, const uint8_t *pkt, int pkt_len)
{
    if (!slirp->in_enabled) {
        return;
    }
    // Only a whole Ethernet/IPv4 ARP message is read.
    if (pkt_len < ARP_FRAME) {
        return;
    }
    ArpHeader ah;
    memcpy(&ah, pkt + ETH_HLEN, sizeof(ah));
    if (ntohs(ah.ar_hrd) != 1 || ntohs(ah.ar_pro) != ETH_P_IP || ah.ar_hln != ETH_ALEN ||
        ah.ar_pln != 4) {
        return;
    }
    int op = ntohs(ah.ar_op);
    if (op == ARPOP_REQUEST) {
        if (ah.ar_tip == ah.ar_sip) {
            // An announcement.
            arp_table_add(slirp, ah.ar_sip, ah.ar_sha);
            return;
        }
        struct in_addr tip = {ah.ar_tip};
        if (!in_vnetwork(slirp, tip)) {
            return;
        }
        bool ours =
            ah.ar_tip == slirp->vnameserver_addr.s_addr || ah.ar_tip == slirp->vhost_addr.s_addr;
        for (GuestFwdRule *r = slirp->guestfwd_list; r && !ours; r = r->next) {
            ours = r->addr.s_addr == ah.ar_tip;
        }
        if (!ours) {
            return;
        }
        arp_table_add(slirp, ah.ar_sip, ah.ar_sha);

        uint8_t frame[ARP_REPLY_FRAME] = {};
        EthHeader eh;
        memcpy(eh.h_dest, pkt + ETH_ALEN, ETH_ALEN);
        special_ethaddr(eh.h_source, ah.ar_tip);
        eh.h_proto = htons(ETH_P_ARP);
        ArpHeader rah;
        rah.ar_hrd = htons(1);
        rah.ar_pro = htons(ETH_P_IP);
        rah.ar_hln = ETH_ALEN;
        rah.ar_pln = 4;
        rah.ar_op = htons(ARPOP_REPLY);
        memcpy(rah.ar_sha, eh.h_source, ETH_ALEN);
        rah.ar_sip = ah.ar_tip;
        memcpy(rah.ar_tha, ah.ar_sha, ETH_ALEN);
        rah.ar_tip = ah.ar_sip;
        memcpy(frame, &eh, sizeof(eh));
        memcpy(frame + ETH_HLEN, &rah, sizeof(rah));
        usernet_output(slirp->opaque, frame, sizeof(frame));
        return;
    }
    if (op == ARPOP_REPLY) {
        arp_table_add(slirp, ah.ar_sip, ah.ar_sha);
    }
}

void slirp_input(Slirp *slirp, const uint8_t *pkt, int pkt_len)
{
    if (pkt_len < ETH_HLEN) {
        return;
    }
    int proto = (pkt[12] << 8) | pkt[13];
    switch (proto) {
    case ETH_P_ARP:
        arp_input(slirp, pkt, pkt_len);
        return;
    case ETH_P_NCSI:
        ncsi_input(slirp, pkt, pkt_len);
        return;
    case ETH_P_IP:
    case ETH_P_IPV6: {
        mbuf *m = mbuf_get(slirp);
        if (!m) {
            return;
        }
        if (mbuf_room(m) < pkt_len + IF_MAXLINKHDR) {
            mbuf_grow(m, pkt_len + IF_MAXLINKHDR);
        }
        memcpy(m->data + IF_MAXLINKHDR, pkt, pkt_len);
        m->len = pkt_len + IF_MAXLINKHDR;
        // The IP packet, with spare room in front for the TCP input's
        // working header.
        mbuf_trim(m, IF_MAXLINKHDR + ETH_HLEN);
        if (proto == ETH_P_IP) {
            ip_input(m);
        } else {
            ip6_input(m);
        }
        return;
    }
    default:
        return;
    }
}

namespace {

// 1 when the packet is done with (sent or dropped), 0 when it waits for
// the destination's Ethernet address.
int if_encap_ipv4(Slirp *slirp, mbuf *ifm, EthHeader *eh)
{
    IpHeader iph;
    memcpy(&iph, ifm->data, sizeof(iph));
    if (iph.ip_dst.s_addr == 0) {
        return 1;
    }
    if (arp_table_search(slirp, iph.ip_dst.s_addr, eh->h_dest)) {
        special_ethaddr(eh->h_source, slirp->vhost_addr.s_addr);
        eh->h_proto = htons(ETH_P_IP);
        return 2;
    }
    if (ifm->resolution_requested) {
        return 0;
    }
    uint8_t frame[ARP_FRAME] = {};
    EthHeader req;
    memcpy(req.h_dest, kBroadcastEthaddr, ETH_ALEN);
    special_ethaddr(req.h_source, slirp->vhost_addr.s_addr);
    req.h_proto = htons(ETH_P_ARP);
    ArpHeader rah = {};
    rah.ar_hrd = htons(1);
    rah.ar_pro = htons(ETH_P_IP);
    rah.ar_hln = ETH_ALEN;
    rah.ar_pln = 4;
    rah.ar_op = htons(ARPOP_REQUEST);
    memcpy(rah.ar_sha, req.h_source, ETH_ALEN);
    rah.ar_sip = slirp->vhost_addr.s_addr;
    rah.ar_tip = iph.ip_dst.s_addr;
    memcpy(frame, &req, sizeof(req));
    memcpy(frame + ETH_HLEN, &rah, sizeof(rah));
    slirp->client_ipaddr = iph.ip_dst;
    // Marked before sending: the reply may come back synchronously.
    ifm->resolution_requested = true;
    ifm->expiration_date = uint64_t(slirp_clock_ms()) * 1000000u + ARP_RESOLUTION_NS;
    usernet_output(slirp->opaque, frame, sizeof(frame));
    return 0;
}

int if_encap_ipv6(Slirp *slirp, mbuf *ifm, EthHeader *eh)
{
    Ip6Header ip;
    memcpy(&ip, ifm->data, sizeof(ip));
    if (ndp_table_lookup(slirp, ip.ip_dst, eh->h_dest)) {
        eh->h_proto = htons(ETH_P_IPV6);
        ip6_mac_from_addr(ip.ip_src, eh->h_source);
        return 2;
    }
    if (ifm->resolution_requested) {
        return 0;
    }
    ifm->resolution_requested = true;
    ifm->expiration_date = uint64_t(slirp_clock_ms()) * 1000000u + ARP_RESOLUTION_NS;
    ndp_send_ns(slirp, ip.ip_dst);
    return 0;
}

} // namespace

int if_encap(Slirp *slirp, mbuf *ifm)
{
    if (ifm->len + ETH_HLEN > IF_MAX_FRAME) {
        return 1;
    }
    int version = ifm->len > 0 ? ifm->data[0] >> 4 : 0;
    EthHeader eh;
    int ret;
    switch (version) {
    case 4:
        ret = if_encap_ipv4(slirp, ifm, &eh);
        break;
    case 6:
        ret = if_encap_ipv6(slirp, ifm, &eh);
        break;
    default:
        g_assert_not_reached();
    }
    if (ret < 2) {
        return ret;
    }
    uint8_t buf[IF_MAX_FRAME];
    memcpy(buf, &eh, sizeof(eh));
    memcpy(buf + ETH_HLEN, ifm->data, ifm->len);
    usernet_output(slirp->opaque, buf, ifm->len + ETH_HLEN);
    return 1;
}

// ---- Forwarding ----

bool slirp_in_network(const Slirp *slirp, struct in_addr addr)
{
    return in_vnetwork(slirp, addr);
}

bool slirp_is_host_address(const Slirp *slirp, struct in_addr addr)
{
    return in_vnetwork(slirp, addr) && addr.s_addr != slirp->vnetwork_addr.s_addr &&
           addr.s_addr != vnetwork_broadcast(slirp);
}

int slirp_hostfwd_add(Slirp *slirp, int is_udp, struct in_addr host_addr, int host_port,
                      struct in_addr guest_addr, int guest_port)
{
    if (!guest_addr.s_addr) {
        guest_addr = slirp->vdhcp_startaddr;
    }
    SlirpSocket *so;
    if (is_udp) {
        so = udp_listen(slirp, host_addr.s_addr, htons(host_port), guest_addr.s_addr,
                        htons(guest_port), SS_HOSTFWD);
    } else {
        so = socket_listen_tcp(slirp, host_addr.s_addr, htons(host_port), guest_addr.s_addr,
                               htons(guest_port), SS_HOSTFWD);
    }
    return so ? 0 : -1;
}

int slirp_hostfwd_remove(Slirp *slirp, int is_udp, struct in_addr host_addr, int host_port)
{
    SlirpLink *head = is_udp ? &slirp->udb : &slirp->tcb;
    for (SlirpLink *l = head->next; l != head; l = l->next) {
        SlirpSocket *so = socket_of(l);
        if (!(so->so_state & SS_HOSTFWD) || so->s < 0) {
            continue;
        }
        sockaddr_in addr = {};
        socklen_t len = sizeof(addr);
        if (getsockname_errno(so->s, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
            addr.sin_addr.s_addr == host_addr.s_addr && addr.sin_port == htons(host_port)) {
            closesocket_errno(so->s);
            socket_free(so);
            return 0;
        }
    }
    return -1;
}

int slirp_guestfwd_add(Slirp *slirp, GuestFwdKind kind, const void *target,
                       struct in_addr *guest_addr, int guest_port)
{
    if (!guest_addr->s_addr) {
        guest_addr->s_addr =
            slirp->vnetwork_addr.s_addr | (htonl(0x0204) & ~slirp->vnetwork_mask.s_addr);
    }
    if (!in_vnetwork(slirp, *guest_addr) || guest_addr->s_addr == slirp->vhost_addr.s_addr ||
        guest_addr->s_addr == slirp->vnameserver_addr.s_addr) {
        return -1;
    }
    return guestfwd_list_add(&slirp->guestfwd_list, kind, target, *guest_addr, htons(guest_port));
}

namespace {

SlirpSocket *slirp_guestfwd_socket(Slirp *slirp, struct in_addr guest_addr, int guest_port)
{
    for (SlirpLink *l = slirp->tcb.next; l != &slirp->tcb; l = l->next) {
        SlirpSocket *so = socket_of(l);
        if (so->fhost.sin.sin_addr.s_addr == guest_addr.s_addr &&
            so->fhost.sin.sin_port == guest_port) {
            return so;
        }
    }
    return nullptr;
}

} // namespace

int slirp_guestfwd_can_recv(Slirp *slirp, struct in_addr guest_addr, int guest_port)
{
    SlirpSocket *so = slirp_guestfwd_socket(slirp, guest_addr, guest_port);
    if (!so || (so->so_state & SS_DETACHED) || !can_recv_from_host(so) ||
        so->so_snd.sb_cc >= so->so_snd.sb_datalen / 2) {
        return 0;
    }
    struct iovec iov[2];
    return socket_prep_read_iov(so, iov, nullptr);
}

void slirp_guestfwd_recv(Slirp *slirp, struct in_addr guest_addr, int guest_port,
                         const uint8_t *buf, int size)
{
    SlirpSocket *so = slirp_guestfwd_socket(slirp, guest_addr, guest_port);
    if (!so) {
        return;
    }
    if (soreadbuf(so, buf, size) > 0) {
        tcp_output(so->so_tcpcb);
    }
}

// ---- The bound on datagram records ----

int slirp_datagram_socket_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > rlim_t(4) * 65536) {
        return 65536;
    }
    int limit = int(rl.rlim_cur / 4);
    return limit > 0 ? limit : 1;
}

void slirp_make_datagram_room(Slirp *slirp)
{
    int limit = slirp_datagram_socket_limit();
    while (slirp->datagram_sockets >= limit) {
        // The record idle longest: its expiry is the nearest.
        SlirpSocket *victim = nullptr;
        SlirpLink *victim_head = nullptr;
        for (SlirpLink *head : {&slirp->udb, &slirp->icmp}) {
            for (SlirpLink *l = head->next; l != head; l = l->next) {
                SlirpSocket *so = socket_of(l);
                if (so->so_state & SS_HOSTFWD) {
                    continue;
                }
                if (!victim ||
                    int32_t(so->so_expire - curtime) < int32_t(victim->so_expire - curtime)) {
                    victim = so;
                    victim_head = head;
                }
            }
        }
        if (!victim) {
            return;
        }
        if (victim_head == &slirp->udb) {
            udp_detach(victim);
        } else {
            icmp_detach(victim);
        }
    }
}
