// COLO connection tracking: which captured packets parse, the connection
// keys they give, the key hash against an independent lookup3 in python3,
// and the connection table's limit.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command-output.h"
#include "net/colo.h"
#include "util/timer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kIcmp = 1;

void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// Ethernet header with the given type words (one for an untagged frame,
// more behind tags).
Bytes ether(std::initializer_list<uint16_t> types)
{
    Bytes b = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
    bool first = true;
    for (uint16_t t : types) {
        if (!first) {
            put16(b, 0x0005); // tag control information
        }
        put16(b, t);
        first = false;
    }
    return b;
}

// hlen bytes of an IPv4 header from src to dst whose length nibble says
// nibble (hlen / 4 unless given); a header below 20 bytes is cut short.
Bytes ipv4(uint8_t proto, uint32_t src, uint32_t dst, size_t hlen = 20, int nibble = -1)
{
    Bytes h(std::max<size_t>(hlen, 20));
    h[0] = uint8_t(0x40 | (nibble < 0 ? hlen / 4 : size_t(nibble)));
    h[8] = 64;
    h[9] = proto;
    for (int i = 0; i < 4; i++) {
        h[12 + i] = uint8_t(src >> (24 - 8 * i));
        h[16 + i] = uint8_t(dst >> (24 - 8 * i));
    }
    h.resize(hlen);
    return h;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes ports(uint16_t sport, uint16_t dport, size_t len = 20)
{
    Bytes b;
    put16(b, sport);
    put16(b, dport);
    b.resize(len);
    return b;
}

struct PacketDeleter {
    void operator()(ColoPacket *p) const { colo_packet_free(p); }
};
using PacketPtr = std::unique_ptr<ColoPacket, PacketDeleter>;

PacketPtr packet(const Bytes &frame, uint32_t vnet = 0)
{
    Bytes all(vnet, 0xee);
    all.insert(all.end(), frame.begin(), frame.end());
    return PacketPtr(colo_packet_new(all.data(), int(all.size()), vnet));
}

constexpr uint32_t kHostA = 0x0a000201; // 10.0.2.1
constexpr uint32_t kHostB = 0x0a00020f; // 10.0.2.15

struct ParseCase {
    const char *what;
    Bytes frame;
    uint32_t vnet;
    int result;
    // Offsets into the captured bytes when accepted.
    size_t network;
    size_t transport;
};

TEST(ColoParse, AcceptsOnlyWhatItCanReadWithinThePacket)
{
    const Bytes tcp = cat({ether({0x0800}), ipv4(6, kHostA, kHostB), ports(1000, 80)});
    const ParseCase cases[] = {
        {"a 13-byte frame", Bytes(13, 0), 0, 1, 0, 0},
        {"a 23-byte packet behind a 10-byte vnet header", Bytes(13, 0), 10, 1, 0, 0},
        {"a packet shorter than its vnet header", {}, 10, 1, 0, 0},
        {"TCP", tcp, 0, 0, 14, 34},
        {"TCP behind a 12-byte vnet header", tcp, 12, 0, 26, 46},
        {"an 802.1Q tag", cat({ether({0x8100, 0x0800}), ipv4(6, kHostA, kHostB), ports(1, 2)}), 0,
         1, 0, 0},
        {"an 802.1ad tag", cat({ether({0x88a8, 0x0800}), ipv4(17, kHostA, kHostB), ports(1, 2, 8)}),
         0, 0, 18, 38},
        {"an 802.1ad and an 802.1Q tag",
         cat({ether({0x88a8, 0x8100, 0x0800}), ipv4(17, kHostA, kHostB), ports(1, 2, 8)}), 0, 0, 22,
         42},
        {"an 802.1ad tag cut inside the tag", cat({ether({0x88a8}), {0x00, 0x05}}), 0, 1, 0, 0},
        {"IPv6", cat({ether({0x86dd}), Bytes(60, 0)}), 0, 1, 0, 0},
        {"ARP", cat({ether({0x0806}), Bytes(28, 0)}), 0, 1, 0, 0},
        {"Ethernet header only", ether({0x0800}), 0, 1, 0, 0},
        {"a header length of 60 with 40 bytes",
         cat({ether({0x0800}), ipv4(6, kHostA, kHostB, 40, 15)}), 0, 1, 0, 0},
        {"a header length of 60 with 60 bytes and ports",
         cat({ether({0x0800}), ipv4(6, kHostA, kHostB, 60), ports(1, 2)}), 0, 0, 14, 74},
        // Nibbles below 5 claim fewer bytes than the fixed header: with 4
        // the addresses run into the ports, with less past the packet.
        {"a header length nibble of 4",
         cat({ether({0x0800}), ipv4(6, kHostA, kHostB, 16), ports(1, 2, 4)}), 0, 1, 0, 0},
        {"a header length nibble of 3",
         cat({ether({0x0800}), ipv4(6, kHostA, kHostB, 12), ports(1, 2, 4)}), 0, 1, 0, 0},
        {"a header length nibble of 4 on ICMP",
         cat({ether({0x0800}), ipv4(kIcmp, kHostA, kHostB, 16)}), 0, 1, 0, 0},
        {"a header length nibble of 0", cat({ether({0x0800}), ipv4(kIcmp, kHostA, kHostB, 20, 0)}),
         0, 1, 0, 0},
        {"TCP ending inside its ports",
         cat({ether({0x0800}), ipv4(6, kHostA, kHostB), ports(1, 2, 3)}), 0, 1, 0, 0},
        {"UDP with just its ports",
         cat({ether({0x0800}), ipv4(17, kHostA, kHostB), ports(1, 2, 4)}), 0, 0, 14, 34},
        {"AH ending inside its SPI", cat({ether({0x0800}), ipv4(51, kHostA, kHostB), Bytes(7, 0)}),
         0, 1, 0, 0},
        {"AH with its SPI", cat({ether({0x0800}), ipv4(51, kHostA, kHostB), Bytes(8, 0)}), 0, 0, 14,
         34},
        {"ICMP with no payload", cat({ether({0x0800}), ipv4(kIcmp, kHostA, kHostB)}), 0, 0, 14, 34},
    };
    for (const ParseCase &c : cases) {
        PacketPtr p = packet(c.frame, c.vnet);
        ASSERT_EQ(colo_parse_packet(p.get()), c.result) << c.what;
        if (c.result) {
            EXPECT_EQ(p->network_header, nullptr) << c.what;
            EXPECT_EQ(p->transport_header, nullptr) << c.what;
            continue;
        }
        EXPECT_EQ(p->network_header - p->data, ptrdiff_t(c.network)) << c.what;
        EXPECT_EQ(p->transport_header - p->data, ptrdiff_t(c.transport)) << c.what;
    }
}

TEST(ColoParse, NewPacketCopiesTheBytesWithTheHostTimeAndNoTcpFields)
{
    Bytes frame = cat({ether({0x0800}), ipv4(6, kHostA, kHostB), ports(1, 2)});
    const int64_t before = zyva_clock_get_ms(ZYVA_CLOCK_HOST);
    PacketPtr p(colo_packet_new(frame.data(), int(frame.size()), 0));
    const int64_t after = zyva_clock_get_ms(ZYVA_CLOCK_HOST);
    frame[0] = 0;
    EXPECT_EQ(p->size, int(frame.size()));
    EXPECT_EQ(p->data[0], 0x52);
    EXPECT_GE(p->creation_ms, before);
    EXPECT_LE(p->creation_ms, after);
    EXPECT_EQ(p->tcp_seq | p->tcp_ack | p->seq_end, 0u);
    EXPECT_EQ(p->header_size | p->payload_size | p->offset | p->tcp_flags, 0);
}

ColoConnKey key_of(const Bytes &frame, uint32_t vnet = 0)
{
    PacketPtr p = packet(frame, vnet);
    EXPECT_EQ(colo_parse_packet(p.get()), 0);
    ColoConnKey key;
    memset(&key, 0xcc, sizeof(key));
    colo_fill_conn_key(p.get(), &key);
    return key;
}

Bytes key_bytes(const ColoConnKey &key)
{
    const auto *b = reinterpret_cast<const uint8_t *>(&key);
    return Bytes(b, b + sizeof(key));
}

TEST(ColoConnKey, HoldsAddressesInPacketOrderAndPortsSwappedInHostOrder)
{
    const ColoConnKey key =
        key_of(cat({ether({0x0800}), ipv4(6, kHostA, kHostB), ports(0x1234, 0x0050)}), 10);
    const Bytes want = {0x0a, 0x00, 0x02, 0x01, 0x0a, 0x00, 0x02, 0x0f, 0x50, 0x00, 0x34, 0x12, 6};
    EXPECT_EQ(key_bytes(key), want);
    // AH's words are its security parameter index.
    Bytes ah = {0x33, 0x04, 0x00, 0x00, 0xaa, 0xbb, 0xcc, 0xdd};
    const Bytes want_ah = {0x0a, 0x00, 0x02, 0x01, 0x0a, 0x00, 0x02,
                           0x0f, 0xdd, 0xcc, 0xbb, 0xaa, 51};
    EXPECT_EQ(key_bytes(key_of(cat({ether({0x0800}), ipv4(51, kHostA, kHostB), ah}))), want_ah);
}

TEST(ColoConnKey, BothDirectionsOfAFlowMeetAfterReversingOne)
{
    for (uint8_t proto : {COLO_IPPROTO_TCP, COLO_IPPROTO_UDP, COLO_IPPROTO_SCTP}) {
        ColoConnKey ab =
            key_of(cat({ether({0x0800}), ipv4(proto, kHostA, kHostB), ports(4000, 80)}));
        const ColoConnKey ba =
            key_of(cat({ether({0x0800}), ipv4(proto, kHostB, kHostA), ports(80, 4000)}));
        EXPECT_FALSE(colo_conn_key_equal(&ab, &ba)) << int(proto);
        colo_reverse_conn_key(&ab);
        EXPECT_TRUE(colo_conn_key_equal(&ab, &ba)) << int(proto);
        EXPECT_EQ(colo_conn_key_hash(&ab), colo_conn_key_hash(&ba)) << int(proto);
    }
}

TEST(ColoConnKey, IcmpBetweenAnyHostsSharesOneKeyAndConnection)
{
    Bytes echo = {8, 0, 0, 0, 0, 1, 0, 1};
    const ColoConnKey k1 = key_of(cat({ether({0x0800}), ipv4(kIcmp, kHostA, kHostB), echo}));
    const ColoConnKey k2 =
        key_of(cat({ether({0x0800}), ipv4(kIcmp, 0xc0a80001, 0x08080808), echo}));
    EXPECT_EQ(key_bytes(k1), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kIcmp}));
    EXPECT_TRUE(colo_conn_key_equal(&k1, &k2));
    GHashTable *table = colo_conn_table_new();
    ColoConnection *c1 = colo_conn_lookup(table, &k1, nullptr);
    EXPECT_EQ(colo_conn_lookup(table, &k2, nullptr), c1);
    EXPECT_EQ(g_hash_table_size(table), 1u);
    EXPECT_EQ(c1->ip_proto, kIcmp);
    g_hash_table_destroy(table);
}

TEST(ColoConnKey, HashEqualsAnIndependentLookup3)
{
    const std::string out = command_output(PYTHON3 " '" COLO_KEY_HASH "'");
    std::istringstream lines(out);
    std::string hex;
    unsigned long want;
    int keys = 0;
    while (lines >> hex >> want) {
        ASSERT_EQ(hex.size(), 2 * sizeof(ColoConnKey));
        ColoConnKey key;
        auto *b = reinterpret_cast<uint8_t *>(&key);
        for (size_t i = 0; i < sizeof(key); i++) {
            b[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        }
        ASSERT_EQ(colo_conn_key_hash(&key), unsigned(want)) << hex;
        keys++;
    }
    EXPECT_EQ(keys, 1000) << out;
}

TEST(ColoConnTable, NewConnectionStartsEmptyAndDestroyFreesItsPackets)
{
    const ColoConnKey key =
        key_of(cat({ether({0x0800}), ipv4(6, kHostA, kHostB), ports(4000, 80)}));
    GHashTable *table = colo_conn_table_new();
    ColoConnection *conn = colo_conn_lookup(table, &key, nullptr);
    EXPECT_TRUE(g_queue_is_empty(&conn->primary_list));
    EXPECT_TRUE(g_queue_is_empty(&conn->secondary_list));
    EXPECT_FALSE(conn->processing);
    EXPECT_EQ(conn->ip_proto, COLO_IPPROTO_TCP);
    EXPECT_EQ(
        conn->compare_seq | conn->primary_ack_max | conn->secondary_ack_max | conn->seq_offset, 0u);
    EXPECT_EQ(conn->syn_flag, 0);
    // The lookup kept its own copy of the key.
    ColoConnKey probe = key;
    EXPECT_EQ(colo_conn_lookup(table, &probe, nullptr), conn);
    const uint8_t byte = 0;
    g_queue_push_tail(&conn->primary_list, colo_packet_new(&byte, 1, 0));
    g_queue_push_tail(&conn->secondary_list, colo_packet_new(&byte, 1, 0));
    // Leak checks see the packets go with the connection.
    colo_conn_table_clear(table);
    EXPECT_EQ(g_hash_table_size(table), 0u);
    g_hash_table_destroy(table);
}

TEST(ColoConnTable, ConnectionPastTheLimitEmptiesTableAndList)
{
    GHashTable *table = colo_conn_table_new();
    GQueue list = G_QUEUE_INIT;
    ColoConnKey key = {};
    key.ip_proto = COLO_IPPROTO_UDP;
    for (uint32_t n = 0; n < COLO_CONN_TABLE_MAX; n++) {
        key.src = n;
        ColoConnection *conn = colo_conn_lookup(table, &key, &list);
        conn->processing = true;
        g_queue_push_tail(&list, conn);
    }
    ASSERT_EQ(g_hash_table_size(table), COLO_CONN_TABLE_MAX);
    ASSERT_EQ(g_queue_get_length(&list), COLO_CONN_TABLE_MAX);
    // An existing key is no new connection.
    key.src = 7;
    colo_conn_lookup(table, &key, &list);
    ASSERT_EQ(g_hash_table_size(table), COLO_CONN_TABLE_MAX);

    key.src = COLO_CONN_TABLE_MAX;
    ColoConnection *last = colo_conn_lookup(table, &key, &list);
    EXPECT_EQ(g_hash_table_size(table), 1u);
    EXPECT_TRUE(g_queue_is_empty(&list));
    EXPECT_FALSE(last->processing);
    EXPECT_EQ(colo_conn_lookup(table, &key, &list), last);
    // Without a list the table alone is emptied.
    for (uint32_t n = 1; n <= COLO_CONN_TABLE_MAX; n++) {
        key.src = COLO_CONN_TABLE_MAX + n;
        colo_conn_lookup(table, &key, nullptr);
    }
    EXPECT_EQ(g_hash_table_size(table), 1u);
    g_hash_table_destroy(table);
}

} // namespace
