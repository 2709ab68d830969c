// Internet checksums over bytes and over the TCP or UDP part of a frame.
#include "net/checksum.h"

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
    uint32_t even = 0;
    uint32_t odd = 0;
    for (size_t i = 0; i < len; i++) {
        if (i & 1) {
            odd += buf[i];
        } else {
            even += buf[i];
        }
    }
    if (seq & 1) {
        return even + (odd << 8);
    }
    return (even << 8) + odd;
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
    const size_t l2 = type == ETH_P_VLAN || type == ETH_P_DVLAN ? eth_get_l2_hdr_length(data)
                                                                 : ETH_HLEN;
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
