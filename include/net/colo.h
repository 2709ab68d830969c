// Connection tracking shared by the COLO packet comparator and the TCP
// rewriter: a captured packet with its parsed header positions, the 13-byte
// connection key and its hash, the connection with its primary and
// secondary packet lists, and a connection table that clears itself when
// full.  Everything runs in the thread that owns the table; nothing locks.
#pragma once

#include "util/osdep.h"

#include <type_traits>

// IP protocol numbers whose first transport bytes enter the connection key.
inline constexpr uint8_t COLO_IPPROTO_TCP = 6;
inline constexpr uint8_t COLO_IPPROTO_UDP = 17;
inline constexpr uint8_t COLO_IPPROTO_DCCP = 33;
inline constexpr uint8_t COLO_IPPROTO_ESP = 50;
inline constexpr uint8_t COLO_IPPROTO_AH = 51;
inline constexpr uint8_t COLO_IPPROTO_SCTP = 132;
inline constexpr uint8_t COLO_IPPROTO_UDPLITE = 136;

// The table is emptied rather than grown past this many connections.
inline constexpr unsigned COLO_CONN_TABLE_MAX = 16384;

struct ColoPacket {
    // Owned copy of the captured bytes: vnet header (if any), then the frame.
    uint8_t *data;
    // Both null until colo_parse_packet accepted the packet.
    uint8_t *network_header;
    uint8_t *transport_header;
    int size;
    // Host clock, milliseconds.
    int64_t creation_ms;
    uint32_t vnet_hdr_len;
    // Filled by the comparator only; 0 in a new packet.
    uint32_t tcp_seq;
    uint32_t tcp_ack;
    // Sequence number plus payload size.
    uint32_t seq_end;
    uint8_t header_size;
    uint16_t payload_size;
    // Payload bytes already matched.
    uint16_t offset;
    uint8_t tcp_flags;
};

// Compared and hashed as its 13 bytes.  Addresses are in network order as in
// the packet; the two transport words in host order.
struct __attribute__((packed)) ColoConnKey {
    uint32_t src;
    uint32_t dst;
    // The transport header's second word (destination port of TCP and UDP).
    uint16_t dst_port;
    // The first word (source port).
    uint16_t src_port;
    uint8_t ip_proto;
};

static_assert(sizeof(ColoConnKey) == 13);
static_assert(std::is_trivially_copyable_v<ColoConnKey>);

struct ColoConnection {
    // Of ColoPacket *, owned.
    GQueue primary_list;
    GQueue secondary_list;
    // On the comparator's list of connections.
    bool processing;
    uint8_t ip_proto;
    // 0 while nothing is compared.
    uint32_t compare_seq;
    // Highest acknowledgement seen in each list.
    uint32_t primary_ack_max;
    uint32_t secondary_ack_max;
    // The rewriter's secondary minus primary sequence numbers, and its SYN seen.
    uint32_t seq_offset;
    int syn_flag;
};

// Copies size bytes.
ColoPacket *colo_packet_new(const void *data, int size, uint32_t vnet_hdr_len);
void colo_packet_free(ColoPacket *pkt);
// 0 with the network and transport headers set; 1 when the packet is not
// handled: short, VLAN-tagged, not IPv4, or ending before the transport
// bytes that its key reads.
int colo_parse_packet(ColoPacket *pkt);
// The packet was accepted by colo_parse_packet.
void colo_fill_conn_key(const ColoPacket *pkt, ColoConnKey *key);
// Swaps addresses and ports, so both directions of a flow meet in one key.
void colo_reverse_conn_key(ColoConnKey *key);
// GHashFunc and GEqualFunc over ColoConnKey.
unsigned colo_conn_key_hash(const void *key);
int colo_conn_key_equal(const void *a, const void *b);

ColoConnection *colo_conn_new(const ColoConnKey *key);
// Frees every packet of both lists, then the connection.
void colo_conn_destroy(void *conn);

// A table from owned key copies to owned connections.
GHashTable *colo_conn_table_new();
// The key's connection, created when absent.  A table that would pass
// COLO_CONN_TABLE_MAX is emptied first, and with it conn_list (when given),
// whose entries it does not free again.
ColoConnection *colo_conn_lookup(GHashTable *table, const ColoConnKey *key, GQueue *conn_list);
void colo_conn_table_clear(GHashTable *table);
