// Internet checksums over bytes and over the TCP or UDP part of a frame.
#include "util/osdep.h"

#include "net/checksum.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

constexpr size_t IP_TOTAL_LEN = 2;
constexpr size_t IP_PROTO = 9;
constexpr size_t IP_ADDRS = 12;
constexpr size_t IP_ADDRS_LEN = 8;
constexpr size_t TCP_CSUM = 16;
constexpr size_t UDP_CSUM = 6;

} // namespace

uint32_t net_checksum_add_cont(size_t len, const uint8_t *buf, int seq)
{
    // Eight bytes at a time: on a little-endian host the even-indexed bytes
    // are the low byte of each 16-bit lane, the odd ones the high byte.
    static_assert(std::endian::native == std::endian::little);
    constexpr uint64_t LOW_BYTES = 0x00ff00ff00ff00ffull;
    // A lane takes at most 257 bytes before it could carry out.
    constexpr size_t WORDS_PER_FOLD = 256;
    auto lane_sum = [](uint64_t v) {
        return (v & 0xffff) + ((v >> 16) & 0xffff) + ((v >> 32) & 0xffff) + (v >> 48);
    };
    uint64_t even = 0;
    uint64_t odd = 0;
    size_t i = 0;
    while (len - i >= 8) {
        const size_t words = std::min((len - i) / 8, WORDS_PER_FOLD);
        uint64_t ve = 0;
        uint64_t vo = 0;
        for (size_t k = 0; k < words; k++, i += 8) {
            uint64_t x;
            memcpy(&x, buf + i, 8);
            ve += x & LOW_BYTES;
            vo += (x >> 8) & LOW_BYTES;
        }
        even += lane_sum(ve);
        odd += lane_sum(vo);
    }
    for (; i < len; i++) {
        if (i & 1) {
            odd += buf[i];
        } else {
            even += buf[i];
        }
    }
    if (seq & 1) {
        return uint32_t(even + (odd << 8));
    }
    return uint32_t((even << 8) + odd);
}

uint16_t net_checksum_finish(uint32_t sum)
{
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return uint16_t(~sum);
}

uint16_t net_checksum_tcpudp(uint16_t length, uint16_t proto, const uint8_t *addrs,
                             const uint8_t *buf)
{
    uint32_t sum = net_checksum_add(length, buf);
    sum += net_checksum_add(IP_ADDRS_LEN, addrs);
    sum += proto + length;
    return net_checksum_finish(sum);
}

size_t eth_get_l2_hdr_length(const uint8_t *frame)
{
    const uint16_t type = be16(frame + 12);
    if (type == ETH_P_VLAN) {
        return ETH_HLEN + VLAN_HLEN;
    }
    if (type == ETH_P_DVLAN) {
        if (be16(frame + 16) == ETH_P_VLAN) {
            return ETH_HLEN + 2 * VLAN_HLEN;
        }
        return ETH_HLEN + VLAN_HLEN;
    }
    return ETH_HLEN;
}

void net_checksum_calculate(uint8_t *data, size_t length)
{
    if (length < ETH_HLEN) {
        return;
    }
    // A tag type with too few bytes for its tag is not an IPv4 frame.
    const uint16_t type = be16(data + 12);
    if ((type == ETH_P_VLAN || type == ETH_P_DVLAN) && length < ETH_HLEN + VLAN_HLEN) {
        return;
    }
    const size_t l2 =
        type == ETH_P_VLAN || type == ETH_P_DVLAN ? eth_get_l2_hdr_length(data) : ETH_HLEN;
    if (length < l2 || length - l2 < IP_HDR_MIN_LEN) {
        return;
    }
    uint8_t *ip = data + l2;
    const size_t ip_room = length - l2;
    if ((ip[0] >> 4) != 4) {
        return;
    }
    const size_t ip_len = be16(ip + IP_TOTAL_LEN);
    const size_t ip_hlen = size_t(ip[0] & 0xf) * 4;
    // A header length below the fixed header would put the transport header
    // inside it and make the transport length run past the packet.
    if (ip_len > ip_room || ip_hlen < IP_HDR_MIN_LEN || ip_hlen > ip_len) {
        return;
    }
    const size_t plen = ip_len - ip_hlen;
    uint8_t *l4 = ip + ip_hlen;
    size_t csum_at;
    switch (ip[IP_PROTO]) {
    case IP_PROTO_TCP:
        if (plen < TCP_HDR_MIN_LEN) {
            return;
        }
        csum_at = TCP_CSUM;
        break;
    case IP_PROTO_UDP:
        if (plen < UDP_HDR_LEN) {
            return;
        }
        csum_at = UDP_CSUM;
        break;
    default:
        return;
    }
    put_be16(l4 + csum_at, 0);
    put_be16(l4 + csum_at, net_checksum_tcpudp(uint16_t(plen), ip[IP_PROTO], ip + IP_ADDRS, l4));
}
