// Internet checksums (RFC 1071) over raw bytes and Ethernet frames: partial
// sums that can be continued across chunks, the TCP/UDP pseudo-header sum,
// and the filling-in of a frame's TCP or UDP checksum. Header fields are
// big-endian and read bytewise, so frames need no alignment.
#pragma once

#include <stddef.h>
#include <stdint.h>

// EtherTypes and header sizes the helpers look at.
inline constexpr uint16_t ETH_P_IP = 0x0800;
inline constexpr uint16_t ETH_P_IPV6 = 0x86dd;
inline constexpr uint16_t ETH_P_VLAN = 0x8100;
inline constexpr uint16_t ETH_P_DVLAN = 0x88a8;
inline constexpr size_t ETH_HLEN = 14;
inline constexpr size_t ETH_ALEN = 6;
inline constexpr size_t VLAN_HLEN = 4;
inline constexpr size_t IP_HDR_MIN_LEN = 20;
inline constexpr size_t TCP_HDR_MIN_LEN = 20;
inline constexpr size_t UDP_HDR_LEN = 8;
inline constexpr uint8_t IP_PROTO_TCP = 6;
inline constexpr uint8_t IP_PROTO_UDP = 17;

// Partial sum of len bytes; odd parity means buf starts at an odd offset of
// a longer stream, so its bytes fall in the other halves of the 16-bit words.
uint32_t net_checksum_add_cont(size_t len, const uint8_t *buf, int seq);

inline uint32_t net_checksum_add(size_t len, const uint8_t *buf)
{
    return net_checksum_add_cont(len, buf, 0);
}

// Folds a partial sum to 16 bits and complements it.
uint16_t net_checksum_finish(uint32_t sum);

inline uint16_t net_raw_checksum(const uint8_t *data, size_t length)
{
    return net_checksum_finish(net_checksum_add(length, data));
}

// TCP/UDP checksum of length transport bytes; addrs holds the IPv4 source
// then destination address.
uint16_t net_checksum_tcpudp(uint16_t length, uint16_t proto, const uint8_t *addrs,
                             const uint8_t *buf);

// Fills in the TCP or UDP checksum of an IPv4 frame (untagged, one 802.1Q
// tag, or an 802.1ad tag with or without an inner 802.1Q tag). Frames it
// cannot parse within length bytes are left alone.
void net_checksum_calculate(uint8_t *data, size_t length);

// Ethernet header length of a frame: 14, 18 behind one tag, 22 behind two.
// The caller has at least 18 bytes.
size_t eth_get_l2_hdr_length(const uint8_t *frame);
