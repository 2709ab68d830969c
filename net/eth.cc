// Ethernet, VLAN, IPv4 and IPv6 header parsing over I/O vectors.
#include "util/osdep.h"

#include <algorithm>
#include <cassert>

#include "net/eth.h"
#include "util/iov.h"

namespace {

// Reads and rewrites packet headers in frames that may be scattered over several buffers. Headers
// are copied out through copy_at, whose short count is how a truncated frame is noticed.
// eth_get_protocols chains the parsing steps: link header length, EtherType, IP header, then TCP
// or UDP, with each offset built on the one before. Further functions strip or insert VLAN tags,
// set up IPv4 fragments and compute checksums. Nothing is kept between calls, and 16-bit fields
// are big-endian in the frame but in host order as arguments and results.
constexpr size_t ETH_TYPE_OFF = 12;
constexpr size_t IP_TOS = 1;
constexpr size_t IP_TOTAL_LEN = 2;
constexpr size_t IP_FRAG = 6;
constexpr size_t IP_PROTO = 9;
constexpr size_t IP_CSUM = 10;
constexpr size_t IP_SRC = 12;
constexpr uint16_t IP_FRAG_FLAGS = 0xc000;
constexpr uint16_t IP_MF = 0x2000;
constexpr uint16_t IP_OFFMASK = 0x1fff;
constexpr size_t IP_FRAG_UNIT_SIZE = 8;
constexpr size_t IP6_PLEN = 4;
constexpr size_t IP6_NXT = 6;
constexpr size_t IP6_SRC = 8;
constexpr size_t IP6_EXT_UNIT = 8;
constexpr uint8_t IP6_OPT_PAD1 = 0;
constexpr uint8_t IP6_OPT_HOME_ADDRESS = 201;
constexpr uint8_t IP6_RT_TYPE2 = 2;
constexpr uint8_t ECN_CE = 3;

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// iov_to_buf, but an offset past the end copies nothing.
size_t copy_at(const struct iovec *iov, unsigned int iov_cnt, size_t off, void *buf, size_t len)
{
    if (off > iov_size(iov, iov_cnt)) {
        return 0;
    }
    return iov_to_buf(iov, iov_cnt, off, buf, len);
}

// A length byte of 2 means (2 + 1) * 8 = 24 bytes: 8 fixed ones and a 16-byte address, hence the
// copy from ext_off + 8. rss_ex_dst is meaningful only after a true result.
bool rss_ex_dst_addr(const struct iovec *iov, unsigned int iov_cnt, size_t ext_off,
                     EthIp6HdrInfo *info)
{
    uint8_t rt[4];
    if (copy_at(iov, iov_cnt, ext_off, rt, sizeof(rt)) != sizeof(rt)) {
        return false;
    }
    // A type 2 routing header carries exactly one address, the home address.
    if (rt[2] != IP6_RT_TYPE2 || rt[1] != 2 || rt[3] != 1) {
        return false;
    }
    return copy_at(iov, iov_cnt, ext_off + 8, info->rss_ex_dst, IP6_ADDR_LEN) == IP6_ADDR_LEN;
}

bool rss_ex_src_addr(const struct iovec *iov, unsigned int iov_cnt, size_t ext_off, uint8_t ext_len,
                     EthIp6HdrInfo *info)
{
    // The option area is the whole header less its two leading bytes: ext_len 2 gives 24 - 2 = 22.
    size_t left = (size_t(ext_len) + 1) * IP6_EXT_UNIT - 2;
    size_t off = ext_off + 2;
    while (left > 2) {
        uint8_t opt[2];
        if (copy_at(iov, iov_cnt, off, opt, sizeof(opt)) != sizeof(opt)) {
            return false;
        }
        // Pad1 is a single byte without a length; other options count just their data, so 2 is
        // added. As optlen is at least 1 and may not exceed left, the loop ends and left cannot
        // wrap.
        const size_t optlen = opt[0] == IP6_OPT_PAD1 ? 1 : size_t(opt[1]) + 2;
        if (optlen > left) {
            return false;
        }
        if (opt[0] == IP6_OPT_HOME_ADDRESS) {
            return copy_at(iov, iov_cnt, off + 2, info->rss_ex_src, IP6_ADDR_LEN) == IP6_ADDR_LEN;
        }
        off += optlen;
        left -= optlen;
    }
    return false;
}

// Works from the IP lengths, not the frame size, so the padding of short Ethernet frames is not
// taken for data. With a total length of 40 and two 20-byte headers, 20 > 20 is false; 41 makes it
// true. Signed arithmetic turns an undersized length field into a negative number, and so into
// false.
bool tcp_has_data(const EthProtocols &p)
{
    long l4len;
    if (p.isip4) {
        l4len = long(be16(p.ip4.ip4_hdr + IP_TOTAL_LEN)) - long(p.ip4.ip4_hdr[0] & 0xf) * 4;
    } else {
        l4len = long(be16(p.ip6.ip6_hdr + IP6_PLEN)) - long(p.ip6.full_hdr_len - IP6_HDR_LEN);
    }
    return l4len > long(p.l4.hdr[12] >> 4) * 4;
}

} // namespace

uint32_t net_checksum_add_iov(const struct iovec *iov, unsigned int iov_cnt, size_t iov_off,
                              size_t size, int parity)
{
    uint32_t sum = 0;
    for (unsigned int i = 0; i < iov_cnt && size; i++) {
        const size_t len = iov[i].iov_len;
        if (iov_off >= len) {
            iov_off -= len;
            continue;
        }
        const size_t n = std::min(len - iov_off, size);
        sum += net_checksum_add_cont(n, static_cast<const uint8_t *>(iov[i].iov_base) + iov_off,
                                     parity);
        // Keeps odd and even bytes in their lanes across buffers: after a 3-byte piece the next
        // one starts at an odd position.
        parity += int(n);
        size -= n;
        iov_off = 0;
    }
    return sum;
}

size_t eth_get_l2_hdr_length_iov(const struct iovec *iov, unsigned int iov_cnt)
{
    uint8_t hdr[ETH_HLEN + VLAN_HLEN];
    const size_t got = copy_at(iov, iov_cnt, 0, hdr, sizeof(hdr));
    if (got < sizeof(hdr)) {
        return got;
    }
    return eth_get_l2_hdr_length(hdr);
}

// The EtherType is the last two bytes of the link header, tagged or not: offset 12 for a length of
// 14, 16 for 18. A length below 2 would wrap the subtraction.
uint16_t eth_get_l3_proto(const struct iovec *iov, unsigned int iov_cnt, size_t l2hdr_len)
{
    uint8_t type[2];
    if (l2hdr_len < 2 || copy_at(iov, iov_cnt, l2hdr_len - 2, type, sizeof(type)) != sizeof(type)) {
        return ETH_P_UNKNOWN;
    }
    return be16(type);
}

bool eth_is_ip6_extension_header(uint8_t hdr_type)
{
    switch (hdr_type) {
    case IP6_HOP_BY_HOP:
    case IP6_ROUTING:
    case IP6_FRAGMENT:
    case IP6_ESP:
    case IP6_AUTH:
    case IP6_DST_OPTS:
    case IP6_MOBILITY:
        return true;
    default:
        return false;
    }
}

// Walks the extension chain to the upper protocol and leaves the length of all headers passed in
// full_hdr_len. On false the frame ended too early and l4proto has not been set.
bool eth_parse_ipv6_hdr(const struct iovec *iov, unsigned int iov_cnt, size_t ip6hdr_off,
                        EthIp6HdrInfo *info)
{
    info->rss_ex_dst_valid = false;
    info->rss_ex_src_valid = false;
    info->fragment = false;
    if (copy_at(iov, iov_cnt, ip6hdr_off, info->ip6_hdr, IP6_HDR_LEN) < IP6_HDR_LEN) {
        return false;
    }
    info->full_hdr_len = IP6_HDR_LEN;
    uint8_t next = info->ip6_hdr[IP6_NXT];
    if (!eth_is_ip6_extension_header(next)) {
        info->l4proto = next;
        info->has_ext_hdrs = false;
        return true;
    }
    info->has_ext_hdrs = true;
    const size_t size = iov_size(iov, iov_cnt);
    do {
        const size_t ext_off = ip6hdr_off + info->full_hdr_len;
        if (size < ext_off) {
            return false;
        }
        uint8_t ext[2];
        if (copy_at(iov, iov_cnt, ext_off, ext, sizeof(ext)) != sizeof(ext)) {
            return false;
        }
        switch (next) {
        case IP6_ROUTING:
            info->rss_ex_dst_valid = rss_ex_dst_addr(iov, iov_cnt, ext_off, info);
            break;
        case IP6_DST_OPTS:
            info->rss_ex_src_valid = rss_ex_src_addr(iov, iov_cnt, ext_off, ext[1], info);
            break;
        case IP6_FRAGMENT:
            info->fragment = true;
            break;
        default:
            break;
        }
        // The length byte is taken as 8-byte units beyond the first: 0 gives 8, 1 gives 16.
        // Growing by at least 8 a round, the walk ends at a non-extension type or past the frame's
        // end, where the copy fails.
        info->full_hdr_len += (size_t(ext[1]) + 1) * IP6_EXT_UNIT;
        next = ext[0];
    } while (eth_is_ip6_extension_header(next));
    info->l4proto = next;
    return true;
}

// Starts from an all-zero result and returns at the first layer it cannot read, keeping what was
// found so far. istcp or isudp without a fragment flag guarantees that l4.hdr holds the minimum
// header.
EthProtocols eth_get_protocols(const struct iovec *iov, unsigned int iov_cnt)
{
    EthProtocols p = {};
    const size_t l2 = eth_get_l2_hdr_length_iov(iov, iov_cnt);
    p.l3hdr_off = l2;
    const uint16_t l3proto = eth_get_l3_proto(iov, iov_cnt, l2);
    const size_t size = iov_size(iov, iov_cnt);
    bool fragment = false;
    if (l3proto == ETH_P_IP) {
        if (size < p.l3hdr_off) {
            return p;
        }
        const size_t got = copy_at(iov, iov_cnt, p.l3hdr_off, p.ip4.ip4_hdr, IP_HDR_MIN_LEN);
        p.isip4 = true;
        if (got < IP_HDR_MIN_LEN) {
            return p;
        }
        const uint8_t *ip = p.ip4.ip4_hdr;
        if ((ip[0] >> 4) == 4) {
            p.istcp = ip[IP_PROTO] == IP_PROTO_TCP;
            p.isudp = ip[IP_PROTO] == IP_PROTO_UDP;
        }
        // The first fragment has more-fragments with offset 0 and the last an offset without the
        // flag, so both are tested; don't-fragment alone, 0x4000, does not count.
        p.ip4.fragment = (be16(ip + IP_FRAG) & (IP_MF | IP_OFFMASK)) != 0;
        fragment = p.ip4.fragment;
        p.l4hdr_off = p.l3hdr_off + size_t(ip[0] & 0xf) * 4;
    } else if (l3proto == ETH_P_IPV6) {
        p.isip6 = true;
        if (!eth_parse_ipv6_hdr(iov, iov_cnt, p.l3hdr_off, &p.ip6)) {
            return p;
        }
        p.istcp = p.ip6.l4proto == IP_PROTO_TCP;
        p.isudp = p.ip6.l4proto == IP_PROTO_UDP;
        p.l4hdr_off = p.l3hdr_off + p.ip6.full_hdr_len;
        fragment = p.ip6.fragment;
    } else {
        return p;
    }
    // Later fragments carry no transport header, so for fragments l4.hdr and l5hdr_off stay zero,
    // while istcp or isudp still names the protocol.
    if (fragment) {
        return p;
    }
    if (p.istcp) {
        if (copy_at(iov, iov_cnt, p.l4hdr_off, p.l4.hdr, TCP_HDR_MIN_LEN) < TCP_HDR_MIN_LEN) {
            p.istcp = false;
            return p;
        }
        p.l5hdr_off = p.l4hdr_off + size_t(p.l4.hdr[12] >> 4) * 4;
        p.l4.has_tcp_data = tcp_has_data(p);
    } else if (p.isudp) {
        if (copy_at(iov, iov_cnt, p.l4hdr_off, p.l4.hdr, UDP_HDR_LEN) < UDP_HDR_LEN) {
            p.isudp = false;
            return p;
        }
        p.l5hdr_off = p.l4hdr_off + UDP_HDR_LEN;
    }
    return p;
}

// Removes the outer tag and returns the length of the rebuilt header, or 0 without setting tci and
// payload_offset. From offset 0 a single tag gives 14 and payload offset 18. If the inner type is
// ETH_P_VLAN, that second tag is kept in the header, giving 18 and 22. new_ehdr_buf therefore
// needs 18 bytes, and may be changed even when 0 is returned.
size_t eth_strip_vlan(const struct iovec *iov, unsigned int iov_cnt, size_t iov_off,
                      uint8_t *new_ehdr_buf, uint16_t *payload_offset, uint16_t *tci)
{
    uint8_t ehdr[ETH_HLEN];
    if (copy_at(iov, iov_cnt, iov_off, ehdr, ETH_HLEN) < ETH_HLEN) {
        return 0;
    }
    const uint16_t type = be16(ehdr + ETH_TYPE_OFF);
    if (type != ETH_P_VLAN && type != ETH_P_DVLAN) {
        return 0;
    }
    uint8_t tag[VLAN_HLEN];
    if (copy_at(iov, iov_cnt, iov_off + ETH_HLEN, tag, VLAN_HLEN) < VLAN_HLEN) {
        return 0;
    }
    memcpy(new_ehdr_buf, ehdr, ETH_HLEN);
    memcpy(new_ehdr_buf + ETH_TYPE_OFF, tag + 2, 2);
    const uint16_t inner = be16(tag + 2);
    if (inner == ETH_P_VLAN) {
        if (copy_at(iov, iov_cnt, iov_off + ETH_HLEN + VLAN_HLEN, new_ehdr_buf + ETH_HLEN,
                    VLAN_HLEN) < VLAN_HLEN) {
            return 0;
        }
        *tci = be16(tag);
        *payload_offset = uint16_t(iov_off + ETH_HLEN + 2 * VLAN_HLEN);
        return ETH_HLEN + VLAN_HLEN;
    }
    *tci = be16(tag);
    *payload_offset = uint16_t(iov_off + ETH_HLEN + VLAN_HLEN);
    return ETH_HLEN;
}

// Strips one tag, and just when the outer type equals vet. A second tag is not pulled into the
// header but stays at the start of the payload, so the result is 14 or 0.
size_t eth_strip_vlan_ex(const struct iovec *iov, unsigned int iov_cnt, size_t iov_off,
                         uint16_t vet, uint8_t *new_ehdr_buf, uint16_t *payload_offset,
                         uint16_t *tci)
{
    uint8_t ehdr[ETH_HLEN];
    if (copy_at(iov, iov_cnt, iov_off, ehdr, ETH_HLEN) < ETH_HLEN ||
        be16(ehdr + ETH_TYPE_OFF) != vet) {
        return 0;
    }
    uint8_t tag[VLAN_HLEN];
    if (copy_at(iov, iov_cnt, iov_off + ETH_HLEN, tag, VLAN_HLEN) < VLAN_HLEN) {
        return 0;
    }
    memcpy(new_ehdr_buf, ehdr, ETH_HLEN);
    memcpy(new_ehdr_buf + ETH_TYPE_OFF, tag + 2, 2);
    *tci = be16(tag);
    *payload_offset = uint16_t(iov_off + ETH_HLEN + VLAN_HLEN);
    return ETH_HLEN;
}

// ehdr needs 18 writable bytes. An existing tag keeps its type and gets the new tci, with
// vlan_ethtype ignored; otherwise the old type moves to offset 16 and is_new tells the caller that
// the header grew by 4.
void eth_setup_vlan_header(uint8_t *ehdr, uint16_t vlan_tag, uint16_t vlan_ethtype, bool *is_new)
{
    const uint16_t type = be16(ehdr + ETH_TYPE_OFF);
    if (type == ETH_P_VLAN || type == ETH_P_DVLAN) {
        *is_new = false;
    } else {
        put_be16(ehdr + ETH_HLEN + 2, type);
        put_be16(ehdr + ETH_TYPE_OFF, vlan_ethtype);
        *is_new = true;
    }
    put_be16(ehdr + ETH_HLEN, vlan_tag);
}

void eth_setup_ip4_fragmentation(const uint8_t *l2hdr, size_t l2hdr_len, uint8_t *l3hdr,
                                 size_t l3hdr_len, size_t l3payload_len, size_t frag_offset,
                                 bool more_frags)
{
    if (be16(l2hdr + l2hdr_len - 2) != ETH_P_IP) {
        return;
    }
    // The field counts 8-byte units in 13 bits: offset 1480 is stored as 185, and 65528 is the
    // largest that fits.
    assert(frag_offset % IP_FRAG_UNIT_SIZE == 0);
    const size_t frag_off_units = frag_offset / IP_FRAG_UNIT_SIZE;
    assert((frag_off_units & ~size_t(IP_OFFMASK)) == 0);
    uint16_t frag = uint16_t(frag_off_units) | (be16(l3hdr + IP_FRAG) & IP_FRAG_FLAGS);
    if (more_frags) {
        frag |= IP_MF;
    }
    put_be16(l3hdr + IP_FRAG, frag);
    // Both edits outdate the header checksum, so eth_fix_ip4_checksum has to run afterwards.
    put_be16(l3hdr + IP_TOTAL_LEN, uint16_t(l3payload_len + l3hdr_len));
}

void eth_fix_ip4_checksum(uint8_t *l3hdr, size_t l3hdr_len)
{
    // The field lies inside the summed range, so it has to be zero while the sum is taken.
    put_be16(l3hdr + IP_CSUM, 0);
    put_be16(l3hdr + IP_CSUM, net_raw_checksum(l3hdr, l3hdr_len));
}

// The sum is partial, for the transport segment to be added to; cso receives the 12 bytes already
// covered, and csl is the segment length.
uint32_t eth_calc_ip4_pseudo_hdr_csum(const uint8_t *iphdr, uint16_t csl, uint32_t *cso)
{
    uint8_t ph[12];
    memcpy(ph, iphdr + IP_SRC, 8);
    ph[8] = 0;
    ph[9] = iphdr[IP_PROTO];
    put_be16(ph + 10, csl);
    *cso = sizeof(ph);
    return net_checksum_add(sizeof(ph), ph);
}

// Takes l4proto as an argument because the header's own next field may name an extension header.
// csl fills the low half of the 32-bit length at offset 32; the upper half stays zero.
uint32_t eth_calc_ip6_pseudo_hdr_csum(const uint8_t *ip6hdr, uint16_t csl, uint8_t l4proto,
                                      uint32_t *cso)
{
    uint8_t ph[40] = {};
    memcpy(ph, ip6hdr + IP6_SRC, 2 * IP6_ADDR_LEN);
    put_be16(ph + 34, csl);
    ph[39] = l4proto;
    *cso = sizeof(ph);
    return net_checksum_add(sizeof(ph), ph);
}

// Accepts TCP or UDP over IPv4 and TCP over IPv6; other combinations, UDP over IPv6 among them,
// end in the assertion, so callers must rule them out first.
uint8_t eth_get_gso_type(uint16_t l3_proto, const uint8_t *l3_hdr, uint8_t l4proto)
{
    if (l3_proto == ETH_P_IP && (l3_hdr[0] >> 4) == 4) {
        const uint8_t ecn = (l3_hdr[IP_TOS] & ECN_CE) == ECN_CE ? VIRTIO_NET_HDR_GSO_ECN : 0;
        if (l4proto == IP_PROTO_TCP) {
            return VIRTIO_NET_HDR_GSO_TCPV4 | ecn;
        }
        if (l4proto == IP_PROTO_UDP) {
            return VIRTIO_NET_HDR_GSO_UDP | ecn;
        }
    } else if (l3_proto == ETH_P_IPV6 && l4proto == IP_PROTO_TCP) {
        // The IPv6 traffic class straddles bytes 0 and 1, which puts the ECN field in bits 4 and 5
        // of byte 1: 0x30 gives 3.
        const uint8_t ecn = ((l3_hdr[1] >> 4) & ECN_CE) == ECN_CE ? VIRTIO_NET_HDR_GSO_ECN : 0;
        return VIRTIO_NET_HDR_GSO_TCPV6 | ecn;
    }
    g_assert_not_reached();
}
