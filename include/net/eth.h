// Header parsers over Ethernet frames held in scatter-gather vectors, for
// network devices and packet filters: Ethernet and VLAN header lengths,
// the network and transport protocols of a frame with their offsets (IPv6
// extension headers included), VLAN tag removal and insertion, IPv4
// fragment fields and pseudo-header sums.  Fields are big-endian and read
// bytewise; a frame too short for what is asked yields "absent", never a
// read past the vector.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "net/checksum.h"

inline constexpr uint16_t ETH_P_UNKNOWN = 0xffff;
inline constexpr size_t IP6_HDR_LEN = 40;
inline constexpr size_t IP6_ADDR_LEN = 16;

// IPv6 next-header values the header walk steps over.
inline constexpr uint8_t IP6_HOP_BY_HOP = 0;
inline constexpr uint8_t IP6_ROUTING = 43;
inline constexpr uint8_t IP6_FRAGMENT = 44;
inline constexpr uint8_t IP6_ESP = 50;
inline constexpr uint8_t IP6_AUTH = 51;
inline constexpr uint8_t IP6_DST_OPTS = 60;
inline constexpr uint8_t IP6_MOBILITY = 135;

// Segmentation-offload types, as in the virtio network header.
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_UDP = 3;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

// What a walk of an IPv6 header chain found.
struct EthIp6HdrInfo {
    uint8_t ip6_hdr[IP6_HDR_LEN];
    // 40 plus every extension header.
    size_t full_hdr_len;
    // The next header after the last extension header.
    uint8_t l4proto;
    bool has_ext_hdrs;
    // The home address of a type 2 routing header (the real destination).
    bool rss_ex_dst_valid;
    uint8_t rss_ex_dst[IP6_ADDR_LEN];
    // The home address option of a destination-options header (the real
    // source).
    bool rss_ex_src_valid;
    uint8_t rss_ex_src[IP6_ADDR_LEN];
    bool fragment;
};

struct EthIp4HdrInfo {
    uint8_t ip4_hdr[IP_HDR_MIN_LEN];
    bool fragment;
};

struct EthL4HdrInfo {
    // The TCP header, or the UDP header in its first 8 bytes.
    uint8_t hdr[TCP_HDR_MIN_LEN];
    bool has_tcp_data;
};

// The classification of one frame by eth_get_protocols.
struct EthProtocols {
    bool isip4;
    bool isip6;
    bool isudp;
    bool istcp;
    size_t l3hdr_off;
    size_t l4hdr_off;
    size_t l5hdr_off;
    EthIp6HdrInfo ip6;
    EthIp4HdrInfo ip4;
    EthL4HdrInfo l4;
};

// Partial sum of size bytes of the vector from byte iov_off; parity as for
// net_checksum_add_cont.
uint32_t net_checksum_add_iov(const struct iovec *iov, unsigned int iov_cnt, size_t iov_off,
                              size_t size, int parity);

// As eth_get_l2_hdr_length, or the bytes present when fewer than 18.
size_t eth_get_l2_hdr_length_iov(const struct iovec *iov, unsigned int iov_cnt);
// The EtherType in front of the network header, ETH_P_UNKNOWN when the
// vector ends before it.
uint16_t eth_get_l3_proto(const struct iovec *iov, unsigned int iov_cnt, size_t l2hdr_len);

EthProtocols eth_get_protocols(const struct iovec *iov, unsigned int iov_cnt);
// False when the chain could not be read within the vector.
bool eth_parse_ipv6_hdr(const struct iovec *iov, unsigned int iov_cnt, size_t ip6hdr_off,
                        EthIp6HdrInfo *info);
bool eth_is_ip6_extension_header(uint8_t hdr_type);

// Copies the Ethernet header at iov_off into new_ehdr_buf (18 bytes) without
// its outer tag: 14, or 18 when an inner 802.1Q tag stays; 0 when the frame
// is untagged or short (the out values are then untouched).
size_t eth_strip_vlan(const struct iovec *iov, unsigned int iov_cnt, size_t iov_off,
                      uint8_t *new_ehdr_buf, uint16_t *payload_offset, uint16_t *tci);
// The same for one tag of EtherType vet: 14, or 0.
size_t eth_strip_vlan_ex(const struct iovec *iov, unsigned int iov_cnt, size_t iov_off,
                         uint16_t vet, uint8_t *new_ehdr_buf, uint16_t *payload_offset,
                         uint16_t *tci);
// ehdr has room for one tag behind its addresses.  A tagged frame only gets
// the new tag control information.
void eth_setup_vlan_header(uint8_t *ehdr, uint16_t vlan_tag, uint16_t vlan_ethtype, bool *is_new);

// frag_offset is in bytes, a multiple of 8 that fits the 13-bit field.
void eth_setup_ip4_fragmentation(const uint8_t *l2hdr, size_t l2hdr_len, uint8_t *l3hdr,
                                 size_t l3hdr_len, size_t l3payload_len, size_t frag_offset,
                                 bool more_frags);
void eth_fix_ip4_checksum(uint8_t *l3hdr, size_t l3hdr_len);
uint32_t eth_calc_ip4_pseudo_hdr_csum(const uint8_t *iphdr, uint16_t csl, uint32_t *cso);
uint32_t eth_calc_ip6_pseudo_hdr_csum(const uint8_t *ip6hdr, uint16_t csl, uint8_t l4proto,
                                      uint32_t *cso);

// Only for TCP or UDP over IPv4 and TCP over IPv6; anything else is a
// programming error.
uint8_t eth_get_gso_type(uint16_t l3_proto, const uint8_t *l3_hdr, uint8_t l4proto);
