// COLO connection tracking: packet parsing, connection keys and the
// connection table.
#include "util/osdep.h"

#include <algorithm>

#include "net/checksum.h"
#include "net/colo.h"
#include "net/eth.h"
#include "trace/trace-net.h"
#include "util/timer.h"

namespace {

constexpr size_t kIpv4ProtoOffset = 9;
constexpr size_t kIpv4SrcOffset = 12;
constexpr size_t kIpv4DstOffset = 16;
constexpr uint8_t kIpv4HdrLenMask = 0x0f;
// AH carries its security parameter index behind two words of its own.
constexpr size_t kAhSpiOffset = 4;
constexpr size_t kKeyWordsLen = 4;

uint16_t be16_at(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// Layer-2 header length from the frame's type fields; a frame too short for
// an inner tag type counts as singly tagged.
size_t colo_l2_header_len(const uint8_t *frame, size_t len)
{
    const uint16_t type = be16_at(frame + 12);
    if (type == ETH_P_VLAN) {
        return ETH_HLEN + VLAN_HLEN;
    }
    if (type == ETH_P_DVLAN) {
        if (len >= ETH_HLEN + VLAN_HLEN && be16_at(frame + 16) == ETH_P_VLAN) {
            return ETH_HLEN + 2 * VLAN_HLEN;
        }
        return ETH_HLEN + VLAN_HLEN;
    }
    return ETH_HLEN;
}

// Where the key's two transport words start, or 0 for a protocol whose key
// holds only its number.
size_t key_words_offset(uint8_t proto)
{
    switch (proto) {
    case COLO_IPPROTO_TCP:
    case COLO_IPPROTO_UDP:
    case COLO_IPPROTO_DCCP:
    case COLO_IPPROTO_ESP:
    case COLO_IPPROTO_SCTP:
    case COLO_IPPROTO_UDPLITE:
        return kKeyWordsLen;
    case COLO_IPPROTO_AH:
        return kAhSpiOffset + kKeyWordsLen;
    default:
        return 0;
    }
}

uint32_t rot(uint32_t x, int k)
{
    return x << k | x >> (32 - k);
}

uint32_t le32_at(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

ColoPacket *colo_packet_new(const void *data, int size, uint32_t vnet_hdr_len)
{
    auto *pkt = g_new0(ColoPacket, 1);
    pkt->data = static_cast<uint8_t *>(g_memdup2(data, size_t(size)));
    pkt->size = size;
    pkt->creation_ms = zyva_clock_get_ms(ZYVA_CLOCK_HOST);
    pkt->vnet_hdr_len = vnet_hdr_len;
    return pkt;
}

void colo_packet_free(ColoPacket *pkt)
{
    if (!pkt) {
        return;
    }
    g_free(pkt->data);
    g_free(pkt);
}

int colo_parse_packet(ColoPacket *pkt)
{
    const size_t size = size_t(std::max(pkt->size, 0));
    const size_t vnet = pkt->vnet_hdr_len;
    if (size < vnet || size - vnet < ETH_HLEN) {
        trace_colo_proxy_main("pkt->size < ETH_HLEN");
        return 1;
    }
    uint8_t *frame = pkt->data + vnet;
    const size_t frame_len = size - vnet;
    if (be16_at(frame + 12) == ETH_P_VLAN) {
        trace_colo_proxy_main("COLO-proxy don't support vlan");
        return 1;
    }
    const size_t l2_len = colo_l2_header_len(frame, frame_len);
    const struct iovec iov = {frame, frame_len};
    if (eth_get_l3_proto(&iov, 1, l2_len) != ETH_P_IP) {
        return 1;
    }
    // A header length below the fixed header would put the addresses, or
    // even the protocol byte, outside the header the check below admits.
    const size_t ip_hlen = frame_len > l2_len ? size_t(frame[l2_len] & kIpv4HdrLenMask) * 4 : 0;
    if (ip_hlen < IP_HDR_MIN_LEN || frame_len < l2_len + ip_hlen) {
        trace_colo_proxy_main("pkt->size < network_header + network_length");
        return 1;
    }
    uint8_t *ip = frame + l2_len;
    // The key reads the first transport words; a packet ending before them
    // is not handled rather than read past.
    if (frame_len - l2_len - ip_hlen < key_words_offset(ip[kIpv4ProtoOffset])) {
        trace_colo_proxy_main("pkt->size < transport_header + key length");
        return 1;
    }
    pkt->network_header = ip;
    pkt->transport_header = ip + ip_hlen;
    return 0;
}

void colo_fill_conn_key(const ColoPacket *pkt, ColoConnKey *key)
{
    const uint8_t *ip = pkt->network_header;
    *key = {};
    key->ip_proto = ip[kIpv4ProtoOffset];
    const size_t words_end = key_words_offset(key->ip_proto);
    if (!words_end) {
        return;
    }
    const uint8_t *words = pkt->transport_header + words_end - kKeyWordsLen;
    memcpy(&key->src, ip + kIpv4SrcOffset, sizeof(key->src));
    memcpy(&key->dst, ip + kIpv4DstOffset, sizeof(key->dst));
    key->src_port = be16_at(words);
    key->dst_port = be16_at(words + 2);
}

void colo_reverse_conn_key(ColoConnKey *key)
{
    // Packed fields bind to no reference, so no std::swap.
    const uint32_t addr = key->src;
    key->src = key->dst;
    key->dst = addr;
    const uint16_t port = key->src_port;
    key->src_port = key->dst_port;
    key->dst_port = port;
}

// lookup3 (Bob Jenkins' hash) of 13 bytes: three little-endian words mixed,
// the last byte added, then the final avalanche.  Each mix step is
// x -= z; x ^= z <<< r; z += y over (a, b, c) turned one place per step;
// each final step x ^= y; x -= y <<< r, x running c, a, b.
unsigned colo_conn_key_hash(const void *key)
{
    static constexpr int kMixRot[] = {4, 6, 8, 16, 19, 4};
    static constexpr int kFinalRot[] = {14, 11, 25, 16, 4, 14, 24};
    const auto *k = static_cast<const uint8_t *>(key);
    const uint32_t init = 0xdeadbeef + uint32_t(sizeof(ColoConnKey));
    uint32_t v[3] = {init + le32_at(k), init + le32_at(k + 4), init + le32_at(k + 8)};
    for (int i = 0; i < 6; i++) {
        uint32_t &x = v[i % 3], &y = v[(i + 1) % 3], &z = v[(i + 2) % 3];
        x -= z;
        x ^= rot(z, kMixRot[i]);
        z += y;
    }
    v[0] += k[12];
    for (int i = 0; i < 7; i++) {
        uint32_t &x = v[(i + 2) % 3], &y = v[(i + 1) % 3];
        x ^= y;
        x -= rot(y, kFinalRot[i]);
    }
    return v[2];
}

int colo_conn_key_equal(const void *a, const void *b)
{
    return memcmp(a, b, sizeof(ColoConnKey)) == 0;
}

ColoConnection *colo_conn_new(const ColoConnKey *key)
{
    auto *conn = g_new0(ColoConnection, 1);
    g_queue_init(&conn->primary_list);
    g_queue_init(&conn->secondary_list);
    conn->ip_proto = key->ip_proto;
    return conn;
}

void colo_conn_destroy(void *opaque)
{
    auto *conn = static_cast<ColoConnection *>(opaque);
    for (GQueue *list : {&conn->primary_list, &conn->secondary_list}) {
        while (auto *pkt = static_cast<ColoPacket *>(g_queue_pop_head(list))) {
            colo_packet_free(pkt);
        }
    }
    g_free(conn);
}

GHashTable *colo_conn_table_new()
{
    return g_hash_table_new_full(colo_conn_key_hash, colo_conn_key_equal, g_free,
                                 colo_conn_destroy);
}

ColoConnection *colo_conn_lookup(GHashTable *table, const ColoConnKey *key, GQueue *conn_list)
{
    if (auto *conn = static_cast<ColoConnection *>(g_hash_table_lookup(table, key))) {
        return conn;
    }
    auto *new_key = static_cast<ColoConnKey *>(g_memdup2(key, sizeof(*key)));
    ColoConnection *conn = colo_conn_new(key);
    // Counted with the new connection.
    if (g_hash_table_size(table) + 1 > COLO_CONN_TABLE_MAX) {
        trace_colo_proxy_main("colo proxy connection hashtable full, clear it");
        g_hash_table_remove_all(table);
        // Its entries were the connections just destroyed.
        if (conn_list) {
            g_queue_clear(conn_list);
        }
    }
    g_hash_table_insert(table, new_key, conn);
    return conn;
}

void colo_conn_table_clear(GHashTable *table)
{
    g_hash_table_remove_all(table);
}
