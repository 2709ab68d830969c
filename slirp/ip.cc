// IPv4 between the guest and the stack: checks and reassembly of what the
// guest sends, headers and fragmentation of what it receives, the ARP
// table and the Internet checksum.
//
// After ip_input's checks a header's length, identification and offset
// fields are in host order and the length counts the payload only; the
// protocol inputs rely on that.
#include "util/osdep.h"

#include "slirp-internal.h"

// ---- Checksums ----

namespace {

// One's-complement addition: the carry out of the top goes back in at
// the bottom.
inline uint64_t add_carry(uint64_t sum, uint64_t w)
{
    sum += w;
    return sum + (sum < w);
}

} // namespace

// Summed in host order eight bytes at a time: the one's-complement sum
// does not depend on the byte order it is taken in, and its complement
// read back in host order is the checksum's bytes in network order.
uint16_t inet_cksum_bytes(const uint8_t *p, int len)
{
    uint64_t sum = 0;
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, sizeof(w));
        sum = add_carry(sum, w);
    }
    for (; i + 2 <= len; i += 2) {
        uint16_t w;
        memcpy(&w, p + i, sizeof(w));
        sum = add_carry(sum, w);
    }
    if (i < len) {
        // An odd last byte is the high-order byte of a word padded with 0.
        const uint8_t last[2] = {p[i], 0};
        uint16_t w;
        memcpy(&w, last, sizeof(w));
        sum = add_carry(sum, w);
    }
    sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum & 0xFFFF);
}

uint16_t inet_cksum(mbuf *m, int len)
{
    if (len > m->len) {
        len = m->len;
    }
    if (len <= 0) {
        return 0xFFFF;
    }
    return inet_cksum_bytes(m->data, len);
}

// ---- ARP table ----

void arp_table_add(Slirp *slirp, uint32_t ip_addr, const uint8_t ethaddr[ETH_ALEN])
{
    if (ip_addr == 0 || ip_addr == 0xFFFFFFFF || ip_addr == vnetwork_broadcast(slirp)) {
        return;
    }
    for (ArpEntry &e : slirp->arp_table) {
        if (e.ar_sip == ip_addr) {
            memcpy(e.ar_sha, ethaddr, ETH_ALEN);
            return;
        }
    }
    ArpEntry &victim = slirp->arp_table[slirp->arp_next_victim];
    victim.ar_sip = ip_addr;
    memcpy(victim.ar_sha, ethaddr, ETH_ALEN);
    slirp->arp_next_victim = (slirp->arp_next_victim + 1) % ARP_TABLE_SIZE;
}

bool arp_table_search(Slirp *slirp, uint32_t ip_addr, uint8_t out_ethaddr[ETH_ALEN])
{
    if (ip_addr == 0xFFFFFFFF || ip_addr == vnetwork_broadcast(slirp)) {
        memset(out_ethaddr, 0xFF, ETH_ALEN);
        return true;
    }
    for (const ArpEntry &e : slirp->arp_table) {
        if (e.ar_sip == ip_addr) {
            memcpy(out_ethaddr, e.ar_sha, ETH_ALEN);
            return true;
        }
    }
    return false;
}

// ---- Life ----

void ip_init(Slirp *slirp)
{
    slirp_list_init(&slirp->ipq);
    udp_init(slirp);
    tcp_init(slirp);
    icmp_init(slirp);
}

namespace {

IpFragQueue *ipq_of(SlirpLink *l)
{
    return reinterpret_cast<IpFragQueue *>(l);
}

void ip_freef(Slirp *slirp, IpFragQueue *q)
{
    for (mbuf *f = q->first; f;) {
        mbuf *n = f->next_pkt;
        f->next_pkt = f->prev_pkt = nullptr;
        mbuf_free(f);
        f = n;
    }
    list_unlink(&q->link);
    slirp->ipq_count--;
    mbuf_free(q->self);
}

IpFragQueue *ip_new_queue(Slirp *slirp, const IpHeader *ip)
{
    // A guest cannot make the stack hold more than this many datagrams:
    // the oldest (the list's tail) gives way.
    if (slirp->ipq_count >= IPFRAG_MAX_QUEUES) {
        ip_freef(slirp, ipq_of(slirp->ipq.prev));
    }
    mbuf *qm = mbuf_get(slirp);
    if (!qm) {
        return nullptr;
    }
    auto *q = reinterpret_cast<IpFragQueue *>(qm->data);
    static_assert(sizeof(IpFragQueue) <= MBUF_INLINE_SIZE);
    memset(q, 0, sizeof(*q));
    q->self = qm;
    q->ttl = IPFRAG_TTL;
    q->p = ip->ip_p;
    q->id = ip->ip_id;
    q->src = ip->ip_src;
    q->dst = ip->ip_dst;
    list_insert_after(&q->link, &slirp->ipq);
    slirp->ipq_count++;
    return q;
}

bool frag_mf(const mbuf *f)
{
    return f->frag_hdr->ip_tos & 1;
}

int frag_off(const mbuf *f)
{
    return f->frag_hdr->ip_off;
}

// The whole datagram's buffer, with its header at data; null while pieces
// are missing.  m's header fields are already converted: offset in bytes,
// length of the payload, more-fragments in the type of service's low bit.
mbuf *ip_reassemble(Slirp *slirp, mbuf *m, IpFragQueue *q)
{
    auto *ip = reinterpret_cast<IpHeader *>(m->data);
    int hlen = ip_hl_bytes(ip);
    m->frag_hdr = ip;
    mbuf_trim(m, hlen);
    m->len = ip->ip_len;

    // An empty piece that is not the last holds nothing; one that would end
    // past the largest datagram cannot belong to a valid one.
    if (ip->ip_len == 0 && (ip->ip_tos & 1)) {
        mbuf_free(m);
        return nullptr;
    }
    if (ip->ip_off + ip->ip_len > IP_MAXPACKET - hlen) {
        mbuf_free(m);
        if (q) {
            ip_freef(slirp, q);
        }
        return nullptr;
    }

    if (!q) {
        q = ip_new_queue(slirp, ip);
        if (!q) {
            mbuf_free(m);
            return nullptr;
        }
        m->next_pkt = m->prev_pkt = nullptr;
        q->first = m;
        q->count = 1;
    } else {
        if (q->count >= IPFRAG_MAX_FRAGS) {
            mbuf_free(m);
            ip_freef(slirp, q);
            return nullptr;
        }
        // The first queued piece that starts after m, and the one before.
        mbuf *after = q->first;
        mbuf *before = nullptr;
        while (after && frag_off(after) <= ip->ip_off) {
            before = after;
            after = after->next_pkt;
        }
        if (before) {
            int i = frag_off(before) + before->len - ip->ip_off;
            if (i > 0) {
                if (i >= ip->ip_len) {
                    mbuf_free(m);
                    return nullptr;
                }
                mbuf_trim(m, i);
                ip->ip_off += i;
                ip->ip_len -= i;
            }
        }
        // Later pieces the new one overlaps lose their front, or go.
        while (after && frag_off(after) < ip->ip_off + ip->ip_len) {
            int i = ip->ip_off + ip->ip_len - frag_off(after);
            if (i < after->len) {
                after->frag_hdr->ip_off += i;
                after->frag_hdr->ip_len -= i;
                mbuf_trim(after, i);
                break;
            }
            mbuf *gone = after;
            after = after->next_pkt;
            if (gone->prev_pkt) {
                gone->prev_pkt->next_pkt = after;
            } else {
                q->first = after;
            }
            if (after) {
                after->prev_pkt = gone->prev_pkt;
            }
            gone->next_pkt = gone->prev_pkt = nullptr;
            q->count--;
            mbuf_free(gone);
        }
        // Insert m between before and after.
        m->prev_pkt = before;
        m->next_pkt = after;
        if (before) {
            before->next_pkt = m;
        } else {
            q->first = m;
        }
        if (after) {
            after->prev_pkt = m;
        }
        q->count++;
    }

    int next = 0;
    mbuf *last = nullptr;
    for (mbuf *f = q->first; f; f = f->next_pkt) {
        if (frag_off(f) != next) {
            return nullptr;
        }
        next += f->len;
        last = f;
    }
    if (frag_mf(last)) {
        return nullptr;
    }

    // Join every piece to the first; its header follows a move of the
    // storage.
    mbuf *first = q->first;
    ptrdiff_t hdr_off = reinterpret_cast<uint8_t *>(first->frag_hdr) - mbuf_start(first);
    for (mbuf *f = first->next_pkt; f;) {
        mbuf *n = f->next_pkt;
        f->next_pkt = f->prev_pkt = nullptr;
        mbuf_cat(first, f);
        f = n;
    }
    first->next_pkt = first->prev_pkt = nullptr;
    q->first = nullptr;
    auto *hdr = reinterpret_cast<IpHeader *>(mbuf_start(first) + hdr_off);
    hdr->ip_len = uint16_t(next);
    hdr->ip_tos &= ~1;
    hdr->ip_src = q->src;
    hdr->ip_dst = q->dst;
    ip_freef(slirp, q);
    first->frag_hdr = nullptr;
    int hl = ip_hl_bytes(hdr);
    first->data = reinterpret_cast<uint8_t *>(hdr);
    first->len += hl;
    return first;
}

IpFragQueue *ip_find_queue(Slirp *slirp, const IpHeader *ip)
{
    for (SlirpLink *l = slirp->ipq.next; l != &slirp->ipq; l = l->next) {
        IpFragQueue *q = ipq_of(l);
        if (q->id == ip->ip_id && q->src.s_addr == ip->ip_src.s_addr &&
            q->dst.s_addr == ip->ip_dst.s_addr && q->p == ip->ip_p) {
            return q;
        }
    }
    return nullptr;
}

} // namespace

void ip_cleanup(Slirp *slirp)
{
    while (!slirp_list_empty(&slirp->ipq)) {
        ip_freef(slirp, ipq_of(slirp->ipq.next));
    }
    udp_cleanup(slirp);
    tcp_cleanup(slirp);
    icmp_cleanup(slirp);
}

void ip_frag_timer(Slirp *slirp)
{
    for (SlirpLink *l = slirp->ipq.next; l != &slirp->ipq;) {
        IpFragQueue *q = ipq_of(l);
        l = l->next;
        if (--q->ttl == 0) {
            ip_freef(slirp, q);
        }
    }
}

void ip_input(mbuf *m)
{
    Slirp *slirp = m->slirp;
    if (!slirp->in_enabled || m->len < int(sizeof(IpHeader))) {
        mbuf_free(m);
        return;
    }
    auto *ip = reinterpret_cast<IpHeader *>(m->data);
    int hlen = ip_hl_bytes(ip);
    if ((ip->ip_vhl >> 4) != 4 || hlen < int(sizeof(IpHeader)) || hlen > m->len ||
        inet_cksum(m, hlen) != 0) {
        mbuf_free(m);
        return;
    }
    ip->ip_len = ntohs(ip->ip_len);
    if (ip->ip_len < hlen) {
        mbuf_free(m);
        return;
    }
    ip->ip_id = ntohs(ip->ip_id);
    ip->ip_off = ntohs(ip->ip_off);
    if (m->len < ip->ip_len) {
        mbuf_free(m);
        return;
    }
    if (m->len > ip->ip_len) {
        // Ethernet padding.
        mbuf_trim(m, ip->ip_len - m->len);
    }
    if (ip->ip_ttl == 0) {
        icmp_send_error(m, ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS);
        mbuf_free(m);
        return;
    }

    if (ip->ip_off & ~IP_DF) {
        IpFragQueue *q = ip_find_queue(slirp, ip);
        ip->ip_len -= hlen;
        if (ip->ip_off & IP_MF) {
            ip->ip_tos |= 1;
        } else {
            ip->ip_tos &= ~1;
        }
        ip->ip_off = uint16_t((ip->ip_off & IP_OFFMASK) << 3);
        if ((ip->ip_tos & 1) || ip->ip_off) {
            m = ip_reassemble(slirp, m, q);
            if (!m) {
                return;
            }
            ip = reinterpret_cast<IpHeader *>(m->data);
            hlen = ip_hl_bytes(ip);
        } else if (q) {
            ip_freef(slirp, q);
        }
    } else {
        ip->ip_len -= hlen;
    }

    switch (ip->ip_p) {
    case IPPROTO_TCP_:
        tcp_input(m, hlen, nullptr, AF_INET);
        return;
    case IPPROTO_UDP_:
        udp_input(m, hlen);
        return;
    case IPPROTO_ICMP_:
        icmp_input(m, hlen);
        return;
    default:
        mbuf_free(m);
        return;
    }
}

void ip_strip_options(mbuf *m)
{
    auto *ip = reinterpret_cast<IpHeader *>(m->data);
    int olen = ip_hl_bytes(ip) - int(sizeof(IpHeader));
    if (olen <= 0) {
        return;
    }
    uint8_t *opts = m->data + sizeof(IpHeader);
    memmove(opts, opts + olen, m->len - sizeof(IpHeader) - olen);
    m->len -= olen;
    ip->ip_vhl = (4 << 4) | (sizeof(IpHeader) >> 2);
}

int ip_output(SlirpSocket *so, mbuf *m0)
{
    Slirp *slirp = m0->slirp;
    auto *ip = reinterpret_cast<IpHeader *>(m0->data);
    ip->ip_vhl = (4 << 4) | (sizeof(IpHeader) >> 2);
    ip->ip_off &= IP_DF;
    ip->ip_id = htons(slirp->ip_id++);

    if (ip->ip_len <= IF_MTU) {
        ip->ip_len = htons(ip->ip_len);
        ip->ip_off = htons(ip->ip_off);
        ip->ip_sum = 0;
        ip->ip_sum = inet_cksum(m0, sizeof(IpHeader));
        if_output(so, m0);
        return 0;
    }
    if (ip->ip_off & IP_DF) {
        mbuf_free(m0);
        return -1;
    }

    constexpr int hlen = sizeof(IpHeader);
    constexpr int piece = (IF_MTU - hlen) & ~7;
    int total = ip->ip_len;
    bool error = false;
    mbuf *chain = nullptr;
    mbuf **tail = &chain;
    for (int off = piece; off < total - hlen; off += piece) {
        mbuf *m = mbuf_get(slirp);
        if (!m) {
            error = true;
            break;
        }
        m->data += 16;
        memcpy(m->data, ip, hlen);
        m->len = hlen;
        auto *mhip = reinterpret_cast<IpHeader *>(m->data);
        int len = piece;
        int off_field = (off >> 3) + (ip->ip_off & ~IP_MF);
        if (off + len >= total - hlen) {
            len = total - hlen - off;
        } else {
            off_field |= IP_MF;
        }
        mhip->ip_len = htons(uint16_t(len + hlen));
        if (mbuf_copy_in(m, m0, hlen + off, len) < 0) {
            mbuf_free(m);
            error = true;
            break;
        }
        mhip->ip_off = htons(uint16_t(off_field));
        mhip->ip_sum = 0;
        mhip->ip_sum = inet_cksum(m, hlen);
        *tail = m;
        m->next_pkt = nullptr;
        tail = &m->next_pkt;
    }
    m0->len = hlen + piece;
    ip->ip_len = htons(uint16_t(m0->len));
    ip->ip_off = htons(uint16_t(ip->ip_off | IP_MF));
    ip->ip_sum = 0;
    ip->ip_sum = inet_cksum(m0, hlen);

    m0->next_pkt = chain;
    for (mbuf *m = m0; m;) {
        mbuf *n = m->next_pkt;
        m->next_pkt = nullptr;
        if (error) {
            mbuf_free(m);
        } else {
            if_output(so, m);
        }
        m = n;
    }
    return error ? -1 : 0;
}
