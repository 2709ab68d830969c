// IPv6 of the user-mode stack: input and output, ICMPv6 echo and errors,
// and neighbour discovery (router advertisements on a virtual-clock timer,
// neighbour solicitations and advertisements, a 16-entry neighbour table).
// Only TCP, UDP and ICMPv6 directly behind the fixed header are taken.
#include "util/osdep.h"

#include <algorithm>

#include "slirp-internal.h"
#include "util/log.h"
#include "util/timer.h"

namespace {

constexpr int IF_MTU6 = 1500;
// What an error quotes at most: the MTU less its IPv6 and ICMPv6 headers.
constexpr int ICMP6_ERROR_QUOTE_MAX = IF_MTU6 - IP6_HLEN - 8;
constexpr uint8_t HOP_LIMIT_OUT = 255;
// Receivers drop neighbour discovery that arrives with any other value. A router on the way would
// have lowered it, so 255 shows that the sender is on the same link.
constexpr uint8_t NDP_HOP_LIMIT = 255;

constexpr uint8_t ICMP6_ECHO_REQUEST = 128;
constexpr uint8_t ICMP6_ECHO_REPLY = 129;
constexpr uint8_t ICMP6_NDP_RS = 133;
constexpr uint8_t ICMP6_NDP_RA = 134;
constexpr uint8_t ICMP6_NDP_NS = 135;
constexpr uint8_t ICMP6_NDP_NA = 136;
constexpr uint8_t ICMP6_NDP_REDIRECT = 137;

constexpr uint8_t NDPOPT_SRCLINK_ADDR = 1;
constexpr uint8_t NDPOPT_TRGLINK_ADDR = 2;
constexpr uint8_t NDPOPT_PREFIX_INFO = 3;
constexpr uint8_t NDPOPT_RDNSS = 25;

constexpr uint8_t NDP_ADV_CUR_HOP_LIMIT = 64;
// In seconds: three times the longest gap of 600 s between advertisements, so the guest keeps its
// default route when one is lost.
constexpr uint16_t NDP_ADV_ROUTER_LIFETIME = 1800;
constexpr uint32_t NDP_ADV_VALID_LIFETIME = 86400;
constexpr uint32_t NDP_ADV_PREF_LIFETIME = 14400;
constexpr uint8_t NDP_PREFIX_ON_LINK_AUTONOMOUS = 0xC0;
constexpr uint8_t NDP_NA_ROUTER = 0x80;
constexpr uint8_t NDP_NA_SOLICITED = 0x40;
constexpr uint8_t NDP_NA_OVERRIDE = 0x20;

// Milliseconds of virtual time between unsolicited advertisements.
constexpr int32_t NDP_MAX_RTR_ADV_INTERVAL = 600000;
constexpr int32_t NDP_MIN_RTR_ADV_INTERVAL = NDP_MAX_RTR_ADV_INTERVAL / 3;

constexpr int RA_LEN = 16;
// The option lengths here are in bytes, but an option's own length field counts units of eight
// bytes. The 8, 32 and 24 are therefore written below as 1, 4 and 3.
constexpr int NDPOPT_LINKLAYER_LEN = 8;
constexpr int NDPOPT_PREFIXINFO_LEN = 32;
constexpr int NDPOPT_RDNSS_LEN = 24;
constexpr int NS_NA_LEN = 24 + NDPOPT_LINKLAYER_LEN;

constexpr struct in6_addr router_link_local = {
    {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}}};
constexpr struct in6_addr all_nodes_multicast = {
    {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}}};
// The first 104 bits are fixed; ndp_send_ns fills the last three bytes from the address it looks
// for.
constexpr struct in6_addr solicited_node_prefix = {
    {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, 0, 0, 0}}};
// The bytes not listed are zero, so the 64-bit comparison in in6_is_stack_addr takes only
// fe80:0:0:0 and not all of fe80::/10.
constexpr struct in6_addr link_local_prefix = {{{0xfe, 0x80}}};

// Stores single bytes, so p needs no alignment and the host's byte order does not matter.
void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put_be32(uint8_t *p, uint32_t v)
{
    put_be16(p, uint16_t(v >> 16));
    put_be16(p + 2, uint16_t(v));
}

bool in6_multicast(struct in6_addr a)
{
    return a.s6_addr[0] == 0xff;
}

bool in6_unspecified(struct in6_addr a)
{
    static constexpr struct in6_addr zero = {};
    return ip6_addr_equal(a, zero);
}

// Decides which solicitations and echo requests the stack answers itself: those for the router or
// the name server, in either address form.
bool in6_equal_mine(const Slirp *slirp, struct in6_addr a)
{
    return ip6_is_router_addr(slirp, a) || ip6_is_dns_addr(slirp, a);
}

// The stack's address a, inside the prefix or as a link-local address with
// the same interface identifier.
bool in6_is_stack_addr(const Slirp *slirp, struct in6_addr a, struct in6_addr mine)
{
    // With a prefix of fd00::/64 and mine as fd00::2, both fd00::2 and fe80::2 match. The
    // link-local form compares 64 bits whatever the length of the configured prefix.
    return (ip6_addr_equal_net(a, slirp->vprefix_addr6, slirp->vprefix_len) &&
            ip6_addr_equal_host(a, mine, slirp->vprefix_len)) ||
           (ip6_addr_equal_net(a, link_local_prefix, 64) && ip6_addr_equal_host(a, mine, 64));
}

// A buffer for a packet of payload bytes behind a zeroed IPv6 header, or
// null.
mbuf *ip6_new_packet(Slirp *slirp, int payload)
{
    mbuf *m = mbuf_get(slirp);
    if (!m) {
        return nullptr;
    }
    // Room in front for the Ethernet header.
    m->data += 16;
    m->len = IP6_HLEN + payload;
    // Callers set only the fields that are not zero. Codes, reserved bytes and unused flags rely
    // on this clearing.
    memset(m->data, 0, m->len);
    return m;
}

Ip6Header *ip6_hdr(mbuf *m)
{
    return reinterpret_cast<Ip6Header *>(m->data);
}

// Call this last, once addresses, next header, payload length and payload are in place, because
// the sum covers them all. The field itself has to be zero while summing. The result already has
// its bytes in network order, so it is copied as it stands and not passed through put_be16.
void ip6_set_icmp_checksum(mbuf *m)
{
    uint8_t *icmp = m->data + IP6_HLEN;
    put_be16(icmp + 2, 0);
    const uint16_t sum = ip6_cksum(m);
    memcpy(icmp + 2, &sum, 2);
}

// Picks from 200000 ms up to, but not including, 600000 ms.
int32_t ra_interval(Slirp *slirp)
{
    return g_rand_int_range(slirp->grand, NDP_MIN_RTR_ADV_INTERVAL, NDP_MAX_RTR_ADV_INTERVAL);
}

// Sends one advertisement to all nodes, both from the timer and in answer to a solicitation. The
// payload is 16 + 8 + 32 = 56 bytes, or 80 with the name server option. Without a buffer nothing
// is sent, and the next timer run or solicitation tries again.
void ndp_send_ra(Slirp *slirp)
{
    struct in6_addr dns6;
    uint32_t scope;
    // Only the success of the lookup counts. The host's own server address is not passed on; the
    // guest is given the virtual name server's address instead.
    const bool with_dns = host_dns6_addr(&dns6, &scope) == 0;
    const int len =
        RA_LEN + NDPOPT_LINKLAYER_LEN + NDPOPT_PREFIXINFO_LEN + (with_dns ? NDPOPT_RDNSS_LEN : 0);
    mbuf *m = ip6_new_packet(slirp, len);
    if (!m) {
        return;
    }
    Ip6Header *ip = ip6_hdr(m);
    ip->ip_src = router_link_local;
    ip->ip_dst = all_nodes_multicast;
    ip->ip_nh = IPPROTO_ICMPV6_;
    ip->ip_pl = htons(uint16_t(len));

    uint8_t *p = m->data + IP6_HLEN;
    p[0] = ICMP6_NDP_RA;
    p[4] = NDP_ADV_CUR_HOP_LIMIT;
    put_be16(p + 6, NDP_ADV_ROUTER_LIFETIME);
    p += RA_LEN;

    p[0] = NDPOPT_SRCLINK_ADDR;
    p[1] = 1;
    ip6_mac_from_addr(ip->ip_src, p + 2);
    p += NDPOPT_LINKLAYER_LEN;

    p[0] = NDPOPT_PREFIX_INFO;
    p[1] = 4;
    p[2] = slirp->vprefix_len;
    p[3] = NDP_PREFIX_ON_LINK_AUTONOMOUS;
    put_be32(p + 4, NDP_ADV_VALID_LIFETIME);
    put_be32(p + 8, NDP_ADV_PREF_LIFETIME);
    memcpy(p + 16, &slirp->vprefix_addr6, 16);
    p += NDPOPT_PREFIXINFO_LEN;

    if (with_dns) {
        p[0] = NDPOPT_RDNSS;
        p[1] = 3;
        // Twice the longest interval, in milliseconds, in the seconds field.
        put_be32(p + 4, 2 * NDP_MAX_RTR_ADV_INTERVAL);
        memcpy(p + 8, &slirp->vnameserver_addr6, 16);
    }
    ip6_set_icmp_checksum(m);
    ip6_output(nullptr, m, 0);
}

// Each run arms the timer for the next one, with a new random interval. That happens before
// sending, so an advertisement that finds no buffer does not end the series.
void ndp_ra_timer_fired(void *opaque)
{
    auto *slirp = static_cast<Slirp *>(opaque);
    timer_mod(slirp->ra_timer, zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL) + ra_interval(slirp));
    ndp_send_ra(slirp);
}

void ndp_send_na(Slirp *slirp, const Ip6Header *ip, const struct in6_addr *target)
{
    mbuf *m = ip6_new_packet(slirp, NS_NA_LEN);
    if (!m) {
        return;
    }
    Ip6Header *rip = ip6_hdr(m);
    // The answer comes from the very address asked for, so the router and the name server, in
    // either form, each answer as themselves.
    rip->ip_src = *target;
    // A sender without an address yet, probing for duplicates, cannot be answered directly, so the
    // answer goes to all nodes.
    rip->ip_dst = in6_unspecified(ip->ip_src) ? all_nodes_multicast : ip->ip_src;
    rip->ip_nh = IPPROTO_ICMPV6_;
    rip->ip_pl = htons(NS_NA_LEN);

    uint8_t *p = m->data + IP6_HLEN;
    p[0] = ICMP6_NDP_NA;
    p[4] = NDP_NA_ROUTER | NDP_NA_OVERRIDE;
    // An answer to a multicast address must not claim to be solicited; ndp_input rejects that same
    // combination when the guest sends it.
    if (!in6_multicast(rip->ip_dst)) {
        p[4] |= NDP_NA_SOLICITED;
    }
    memcpy(p + 8, target, 16);
    p[24] = NDPOPT_TRGLINK_ADDR;
    p[25] = 1;
    ip6_mac_from_addr(*target, p + 26);
    ip6_set_icmp_checksum(m);
    ip6_output(nullptr, m, 0);
}

// Expects a verified checksum and at least four bytes of ICMPv6, as icmp6_input ensures. Each case
// checks for itself any further length it needs. m stays with the caller, which frees it
// afterwards.
void ndp_input(mbuf *m, Slirp *slirp, const Ip6Header *ip, const uint8_t *icmp, int plen)
{
    // The frame's Ethernet source, still in front of the IPv6 header.
    const uint8_t *eth_src = m->data - ETH_HLEN + ETH_ALEN;
    const uint8_t type = icmp[0];
    const uint8_t code = icmp[1];
    switch (type) {
    case ICMP6_NDP_RS:
        if (ip->ip_hl == NDP_HOP_LIMIT && code == 0 && plen >= 8) {
            // The neighbour's address is learned from the frame, as the options are not parsed. A
            // solicitation from the unspecified address adds no entry but still gets its
            // advertisement.
            ndp_table_add(slirp, ip->ip_src, eth_src);
            ndp_send_ra(slirp);
        }
        return;
    case ICMP6_NDP_RA:
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("Warning: guest sent NDP RA, but shouldn't\n");
        }
        return;
    case ICMP6_NDP_REDIRECT:
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("Warning: guest sent NDP REDIRECT, but shouldn't\n");
        }
        return;
    case ICMP6_NDP_NS: {
        // 24 bytes are the 8-byte fixed part and the 16-byte target copied below.
        if (ip->ip_hl != NDP_HOP_LIMIT || code != 0 || plen < 24) {
            return;
        }
        struct in6_addr target;
        memcpy(&target, icmp + 8, 16);
        if (in6_multicast(target)) {
            return;
        }
        // An unspecified source means duplicate address detection, which has to be sent to a
        // solicited-node group.
        if (in6_unspecified(ip->ip_src) &&
            !ip6_addr_equal_net(ip->ip_dst, solicited_node_prefix, 104)) {
            return;
        }
        // Solicitations for other targets get no answer. When the guest probes an address it wants
        // for itself, that silence tells it the address is free.
        if (in6_equal_mine(slirp, target)) {
            ndp_table_add(slirp, ip->ip_src, eth_src);
            ndp_send_na(slirp, ip, &target);
        }
        return;
    }
    case ICMP6_NDP_NA: {
        if (ip->ip_hl != NDP_HOP_LIMIT || code != 0 || plen < 24) {
            return;
        }
        struct in6_addr target;
        memcpy(&target, icmp + 8, 16);
        const bool solicited = icmp[4] & NDP_NA_SOLICITED;
        if (in6_multicast(target) || (in6_multicast(ip->ip_dst) && solicited)) {
            return;
        }
        ndp_table_add(slirp, ip->ip_src, eth_src);
        return;
    }
    default:
        return;
    }
}

// Copies the whole request, so identifier, sequence number and data return unchanged. Then it
// swaps the addresses, changes the type and computes a new checksum. ip6_output replaces the
// copied hop limit.
void icmp6_send_echo_reply(mbuf *m, Slirp *slirp, const Ip6Header *ip, int plen)
{
    mbuf *r = ip6_new_packet(slirp, plen);
    if (!r) {
        return;
    }
    memcpy(r->data, m->data, IP6_HLEN + plen);
    Ip6Header *rip = ip6_hdr(r);
    rip->ip_src = ip->ip_dst;
    rip->ip_dst = ip->ip_src;
    r->data[IP6_HLEN] = ICMP6_ECHO_REPLY;
    ip6_set_icmp_checksum(r);
    ip6_output(nullptr, r, 0);
}

// Owns m and frees it on every path; the handlers it calls only read from it or copy it.
void icmp6_input(mbuf *m)
{
    Slirp *slirp = m->slirp;
    const Ip6Header *ip = ip6_hdr(m);
    const int plen = ntohs(ip->ip_pl);
    // Four bytes hold type, code and checksum. Summing an intact packet with its checksum included
    // gives 0.
    if (plen < 4 || ip6_cksum(m) != 0) {
        mbuf_free(m);
        return;
    }
    const uint8_t *icmp = m->data + IP6_HLEN;
    switch (icmp[0]) {
    case ICMP6_ECHO_REQUEST:
        if (in6_equal_mine(slirp, ip->ip_dst)) {
            icmp6_send_echo_reply(m, slirp, ip, plen);
        } else if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("external icmpv6 not supported yet\n");
        }
        break;
    case ICMP6_NDP_RS:
    case ICMP6_NDP_RA:
    case ICMP6_NDP_NS:
    case ICMP6_NDP_NA:
    case ICMP6_NDP_REDIRECT:
        ndp_input(m, slirp, ip, icmp, plen);
        break;
    default:
        break;
    }
    mbuf_free(m);
}

} // namespace

// ---- Addresses ----

bool ip6_addr_equal(struct in6_addr a, struct in6_addr b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Compares the first n bits, n from 0 to 128: whole bytes first, then the high bits of the next
// one. For n = 60 that is 7 bytes and mask 0xf0 on byte 7. The early return for whole bytes also
// keeps n = 128 from reading byte 16.
bool ip6_addr_equal_net(struct in6_addr a, struct in6_addr b, int n)
{
    if (memcmp(&a, &b, size_t(n / 8)) != 0) {
        return false;
    }
    if (n % 8 == 0) {
        return true;
    }
    const uint8_t mask = uint8_t(0xff << (8 - n % 8));
    return (a.s6_addr[n / 8] & mask) == (b.s6_addr[n / 8] & mask);
}

// Compares the bits after the first n, the complement of ip6_addr_equal_net. For n = 60, whole is
// 8, so bytes 8 to 15 are compared, then byte 7 under mask 0x0f. For n = 128 nothing is left and
// the result is true.
bool ip6_addr_equal_host(struct in6_addr a, struct in6_addr b, int n)
{
    const int whole = (n + 7) / 8;
    if (memcmp(a.s6_addr + whole, b.s6_addr + whole, size_t(16 - whole)) != 0) {
        return false;
    }
    if (n % 8 == 0) {
        return true;
    }
    const uint8_t mask = uint8_t(0xff >> (n % 8));
    return (a.s6_addr[n / 8] & mask) == (b.s6_addr[n / 8] & mask);
}

bool ip6_is_router_addr(const Slirp *slirp, struct in6_addr a)
{
    return in6_is_stack_addr(slirp, a, slirp->vhost_addr6);
}

bool ip6_is_dns_addr(const Slirp *slirp, struct in6_addr a)
{
    return in6_is_stack_addr(slirp, a, slirp->vnameserver_addr6);
}

// fe80::2 gives 52:56:00:00:00:02. Only the last four bytes count, so an address inside the prefix
// and its link-local form share one Ethernet address.
void ip6_mac_from_addr(struct in6_addr addr, uint8_t out[ETH_ALEN])
{
    out[0] = 0x52;
    out[1] = 0x56;
    memcpy(out + 2, addr.s6_addr + 12, 4);
}

// Overwrites the 40-byte header in place with the pseudo-header, which is just as long: two
// addresses of 16 bytes, a 4-byte length, three zeros and the next header. One pass then sums it
// together with the payload behind it, and the header is put back. The payload length must be in
// network order when this is called.
uint16_t ip6_cksum(mbuf *m)
{
    Ip6Header save;
    memcpy(&save, m->data, IP6_HLEN);
    const uint32_t plen = ntohs(save.ip_pl);
    uint8_t *p = m->data;
    memcpy(p, &save.ip_src, 16);
    memcpy(p + 16, &save.ip_dst, 16);
    put_be32(p + 32, plen);
    p[36] = p[37] = p[38] = 0;
    p[39] = save.ip_nh;
    const uint16_t sum = inet_cksum(m, int(plen) + IP6_HLEN);
    memcpy(m->data, &save, IP6_HLEN);
    return sum;
}

// ---- Neighbour table ----

void ndp_table_add(Slirp *slirp, struct in6_addr ip_addr, const uint8_t ethaddr[ETH_ALEN])
{
    // Empty entries hold the unspecified address, so storing it would match one of those instead
    // of a neighbour.
    if (in6_multicast(ip_addr) || in6_unspecified(ip_addr)) {
        return;
    }
    NdpTable &t = slirp->ndp_table;
    for (NdpEntry &e : t.table) {
        if (ip6_addr_equal(e.ip_addr, ip_addr)) {
            memcpy(e.eth_addr, ethaddr, ETH_ALEN);
            return;
        }
    }
    // Slots are replaced in turn, starting again at 0 after the last. Refreshing an entry above
    // does not move it back in that order.
    NdpEntry &victim = t.table[t.next_victim];
    victim.ip_addr = ip_addr;
    memcpy(victim.eth_addr, ethaddr, ETH_ALEN);
    t.next_victim = (t.next_victim + 1) % NDP_TABLE_SIZE;
}

// Multicast addresses need no entry, as their Ethernet address is computed: ff02::1 becomes
// 33:33:00:00:00:01. When the result is false, out_ethaddr is left untouched.
bool ndp_table_lookup(Slirp *slirp, struct in6_addr ip_addr, uint8_t out_ethaddr[ETH_ALEN])
{
    if (in6_multicast(ip_addr)) {
        out_ethaddr[0] = 0x33;
        out_ethaddr[1] = 0x33;
        memcpy(out_ethaddr + 2, ip_addr.s6_addr + 12, 4);
        return true;
    }
    // Empty entries hold the unspecified address, which is no neighbour.
    if (in6_unspecified(ip_addr)) {
        return false;
    }
    for (const NdpEntry &e : slirp->ndp_table.table) {
        if (ip6_addr_equal(e.ip_addr, ip_addr)) {
            memcpy(out_ethaddr, e.eth_addr, ETH_ALEN);
            return true;
        }
    }
    return false;
}

void ndp_send_ns(Slirp *slirp, struct in6_addr addr)
{
    mbuf *m = ip6_new_packet(slirp, NS_NA_LEN);
    if (!m) {
        return;
    }
    Ip6Header *ip = ip6_hdr(m);
    ip->ip_src = slirp->vhost_addr6;
    ip->ip_dst = solicited_node_prefix;
    // An address ending in 12:3456 is asked for at ff02::1:ff12:3456. Being multicast, that
    // destination resolves without a table entry, so the question never waits for a neighbour
    // itself.
    memcpy(ip->ip_dst.s6_addr + 13, addr.s6_addr + 13, 3);
    ip->ip_nh = IPPROTO_ICMPV6_;
    ip->ip_pl = htons(NS_NA_LEN);
    uint8_t *p = m->data + IP6_HLEN;
    p[0] = ICMP6_NDP_NS;
    memcpy(p + 8, &addr, 16);
    p[24] = NDPOPT_SRCLINK_ADDR;
    p[25] = 1;
    ip6_mac_from_addr(slirp->vhost_addr6, p + 26);
    ip6_set_icmp_checksum(m);
    // Sent at once, not queued behind the packet that waits for the answer.
    ip6_output(nullptr, m, 1);
}

// ---- Input and output ----

void ip6_init(Slirp *slirp)
{
    if (!slirp->in6_enabled) {
        return;
    }
    slirp->ra_timer = timer_new_ms(ZYVA_CLOCK_VIRTUAL, ndp_ra_timer_fired, slirp);
    // The first unsolicited advertisement is at least 200 s away; a guest that starts up sooner
    // gets one by sending a router solicitation.
    timer_mod(slirp->ra_timer, zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL) + ra_interval(slirp));
}

void ip6_cleanup(Slirp *slirp)
{
    // The timer exists only if IPv6 was enabled in ip6_init. Clearing the pointer makes a second
    // call do nothing.
    if (slirp->ra_timer) {
        timer_del(slirp->ra_timer);
        timer_free(slirp->ra_timer);
        slirp->ra_timer = nullptr;
    }
}

// Takes over m: each path frees it or hands it to a protocol input. The errors are sent before the
// free because they quote the packet.
void ip6_input(mbuf *m)
{
    Slirp *slirp = m->slirp;
    if (!slirp->in6_enabled || m->len < IP6_HLEN || (m->data[0] >> 4) != 6) {
        mbuf_free(m);
        return;
    }
    Ip6Header *ip = ip6_hdr(m);
    const int plen = ntohs(ip->ip_pl);
    // Everything behind the header reads the payload length, so it must
    // have arrived; what follows it is Ethernet padding.
    if (plen > m->len - IP6_HLEN) {
        mbuf_free(m);
        return;
    }
    if (plen < m->len - IP6_HLEN) {
        // A negative count cuts from the end: 46 bytes received with a payload length of 2 gives
        // 42 - 46 = -4, which drops four bytes of padding.
        mbuf_trim(m, IP6_HLEN + plen - m->len);
    }
    if (plen > IF_MTU6) {
        icmp6_send_error(m, ICMP6_TOOBIG, 0);
        mbuf_free(m);
        return;
    }
    if (ip->ip_hl == 0) {
        icmp6_send_error(m, ICMP6_TIMXCEED, ICMP6_TIMXCEED_INTRANS);
        mbuf_free(m);
        return;
    }
    switch (ip->ip_nh) {
    case IPPROTO_TCP_:
        // Only TCP gets the length in host order. The UDP and ICMPv6 inputs receive the header
        // with its length still in network order.
        ip->ip_pl = uint16_t(plen);
        tcp_input(m, IP6_HLEN, nullptr, AF_INET6);
        return;
    case IPPROTO_UDP_:
        udp6_input(m);
        return;
    case IPPROTO_ICMPV6_:
        icmp6_input(m);
        return;
    default:
        mbuf_free(m);
        return;
    }
}

// Fills in the version and hop limit, with traffic class and flow label zero; the caller has set
// the rest, including the checksum, which covers neither. The fast path sends at once and frees m
// here, while the other hands m to if_output. The result is 0 either way.
int ip6_output(SlirpSocket *so, mbuf *m, int fast)
{
    Ip6Header *ip = ip6_hdr(m);
    ip->ip_vtcfl = htonl(6u << 28);
    ip->ip_hl = HOP_LIMIT_OUT;
    if (fast) {
        if_encap(m->slirp, m);
        mbuf_free(m);
        return 0;
    }
    if_output(so, m);
    return 0;
}

// Quotes the start of m in a new packet and leaves m to the caller, which still has to free it.
void icmp6_send_error(mbuf *m, uint8_t type, uint8_t code)
{
    if (!m) {
        return;
    }
    Slirp *slirp = m->slirp;
    const Ip6Header *ip = ip6_hdr(m);
    // Neither kind of source names a single node that could receive the error.
    if (in6_multicast(ip->ip_src) || in6_unspecified(ip->ip_src)) {
        return;
    }
    // At most 1500 - 40 - 8 = 1452 bytes, so the error itself fits the MTU.
    const int quoted = std::min(m->len, ICMP6_ERROR_QUOTE_MAX);
    mbuf *t = ip6_new_packet(slirp, 8 + quoted);
    if (!t) {
        return;
    }
    Ip6Header *rip = ip6_hdr(t);
    rip->ip_src = router_link_local;
    rip->ip_dst = ip->ip_src;
    rip->ip_nh = IPPROTO_ICMPV6_;
    rip->ip_pl = htons(uint16_t(8 + quoted));
    uint8_t *p = t->data + IP6_HLEN;
    p[0] = type;
    p[1] = code;
    // These four bytes carry the MTU in a too-big error; for other types they stay zero.
    if (type == ICMP6_TOOBIG) {
        put_be32(p + 4, IF_MTU6);
    }
    memcpy(p + 8, m->data, size_t(quoted));
    ip6_set_icmp_checksum(t);
    ip6_output(nullptr, t, 0);
}
