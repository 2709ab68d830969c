// The virtio network device on the test transport with a recording peer:
// configuration space and realize checks, the control queue and the
// receive filter, the receive and transmit paths with their length checks,
// queue pairs and saved state.  Layouts come from the kernel's header.
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "command-output.h"
#include "hw/virtio/virtio-net.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "machine-run-state.h"
#include "migration/vmstate-test-util.h"
#include "net/checksum.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zapi-gen/zapi-commands-net.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

// The kernel's header names a member "class"; its macros with our
// constants' names expand to the same values.
#define class class_
#include <linux/virtio_net.h>
#undef class
#include <map>

namespace {

// The device's offsets are compared with the kernel's structure at compile time, so a wrong field
// offset stops the build rather than showing up as a misread configuration.
static_assert(offsetof(struct virtio_net_config, status) == VIRTIO_NET_CFG_STATUS);
static_assert(offsetof(struct virtio_net_config, max_virtqueue_pairs) == VIRTIO_NET_CFG_MAX_PAIRS);
static_assert(offsetof(struct virtio_net_config, mtu) == VIRTIO_NET_CFG_MTU);
static_assert(offsetof(struct virtio_net_config, speed) == VIRTIO_NET_CFG_SPEED);
static_assert(offsetof(struct virtio_net_config, duplex) == VIRTIO_NET_CFG_DUPLEX);
static_assert(sizeof(struct virtio_net_hdr) == VIRTIO_NET_HDR_LEN);
// The mergeable header is the 10-byte one with a 16-bit buffer count added, 12 bytes in all. Which
// of the two the guest uses decides where a frame starts in its buffers.
static_assert(sizeof(struct virtio_net_hdr_mrg_rxbuf) == VIRTIO_NET_HDR_MRG_LEN);

// Queue i has its rings at RINGS + 0x4000 * i. The largest set started here, 9 queues, ends at
// 0x25000, below the packet buffers at BUFS.
constexpr uint64_t RINGS = 0x1000;
constexpr uint64_t BUFS = 0x80000;
constexpr uint64_t F_V1 = 1ull << VIRTIO_F_VERSION_1;

// Feature numbers go beyond 31, so the shift has to be done in 64 bits.
uint64_t bit(unsigned b)
{
    return 1ull << b;
}

// A back-end that records what it receives; it can claim header support
// and hold the next packet back.
struct Peer {
    // Must stay the first member: peer_of() turns a pointer to it back into the whole Peer with a
    // cast.
    NetClientState nc;
    // net_client_new() hands out plain memory, so no constructor runs for this vector; make_net()
    // constructs it in place and TearDown destroys it by hand.
    std::vector<std::string> got;
    bool vnet_hdr = false;
    bool hold = false;
};

Peer *peer_of(NetClientState *nc)
{
    return reinterpret_cast<Peer *>(nc);
}

// Returning 0 tells the net layer that the packet was not taken, so the packet waits until the
// queue is flushed. Otherwise the bytes are copied, because the buffer belongs to the sender.
ssize_t peer_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    Peer *p = peer_of(nc);
    if (p->hold) {
        return 0;
    }
    p->got.emplace_back(reinterpret_cast<const char *>(buf), size);
    return ssize_t(size);
}

bool peer_has_vnet_hdr(NetClientState *nc)
{
    return peer_of(nc)->vnet_hdr;
}

// Accepts the 10-byte header and no other, so a guest with a 12-byte header forces the device to
// convert between the two.
bool peer_has_vnet_hdr_len(NetClientState *, int len)
{
    return len == int(VIRTIO_NET_HDR_LEN);
}

// The size makes net_client_new() allocate room for the whole Peer and not just the client state
// at its start.
const NetClientInfo peer_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Peer),
    .receive = peer_receive,
    .has_vnet_hdr = peer_has_vnet_hdr,
    .has_vnet_hdr_len = peer_has_vnet_hdr_len,
};

// The guest's side of one queue. avail counts published chains and runs freely over 16 bits, as
// the ring's index does, while next_desc wraps at the ring size. Used descriptors are not tracked,
// so a test must not have more outstanding than the ring holds.
struct GuestQueue {
    int index = 0;
    VirtioTest::Ring r{};
    uint16_t avail = 0;
    uint16_t next_desc = 0;
};

// One descriptor's worth of guest memory; writable is meant from the device's side, so receive
// buffers and acknowledgement bytes set it.
struct Buf {
    uint64_t addr;
    uint32_t len;
    bool writable;
};

// Builds an Ethernet frame of exactly size bytes, cut short if that is less than the 14-byte
// header. The type 0x88b5 is neither IPv4 nor a VLAN tag, so the checksum and VLAN handling leave
// the frame alone, and seed makes the payloads of several frames differ.
std::string frame_to(const uint8_t dst[6], size_t size, uint8_t seed = 1)
{
    std::string f(size, '\0');
    memcpy(f.data(), dst, std::min<size_t>(6, size));
    const uint8_t src[6] = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
    for (size_t i = 6; i < 12 && i < size; i++) {
        f[i] = char(src[i - 6]);
    }
    if (size > 13) {
        f[12] = char(0x88);
        f[13] = char(0xb5);
    }
    for (size_t i = 14; i < size; i++) {
        f[i] = char(i * 7 + seed);
    }
    return f;
}

// Must match the "mac" property make_net() sets, since the filter tests count on frames to this
// address being the device's own.
const uint8_t OWN_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// Drives the device from both ends: add() and ctrl() play the guest through the rings, while
// send() and the recorded got lists play the network. A test calls make_net(), then start() with
// the features it wants, and after that uses the queues in gq.
class VirtioNetTest : public VirtioTest {
public:
    void SetUp() override
    {
        VirtioTest::SetUp();
        test_machine_set_running();
    }

    // The base fixture's teardown runs before the peers are deleted. The list keeps its stale
    // pointers afterwards, so a test that calls this itself must also clear peers and m, or the
    // automatic call at its end would free the peers a second time.
    void TearDown() override
    {
        VirtioTest::TearDown();
        for (Peer *p : peers) {
            p->got.~vector();
        }
        // One call takes every queue of the name.
        if (!peers.empty()) {
            net_client_delete(&peers[0]->nc);
        }
    }

    // A device on peers (count back-ends of one name) with props; false
    // with realize_error set when realize refuses.
    bool make_net(std::vector<std::pair<const char *, const char *>> props = {}, int count = 1,
                  bool vnet_hdr = false)
    {
        for (int i = 0; i < count; i++) {
            Peer *p = reinterpret_cast<Peer *>(net_client_new(&peer_info, nullptr, "test", "peer0"));
            p->vnet_hdr = vnet_hdr;
            // Construct the vector before anything can be received, as the memory around it came
            // from C code.
            new (&p->got) std::vector<std::string>();
            peers.push_back(p);
        }
        // Properties can be set until realize, so the device is created unrealized and completed
        // at the end.
        Device *d = make_unrealized(TYPE_VIRTIO_NET);
        zdev_prop_set_netdev(d, "netdev", &peers[0]->nc);
        zdev_prop_set_string(d, "mac", "52:54:00:12:34:56");
        // The caller's properties come after the defaults, as text, and pass through the same
        // parser as a user's options. A value that the parser refuses fails the test here; range
        // errors come later, from realize.
        for (auto &[name, value] : props) {
            Error *err = nullptr;
            object_property_parse(OBJECT(d), value, name, &err);
            EXPECT_EQ(err, nullptr) << name;
        }
        if (!realize(d)) {
            return false;
        }
        // n is set after a successful realize and is not touched on failure, so it must not be
        // used when this returns false.
        n = VIRTIO_NET(d);
        return true;
    }

    // Negotiates features (plus what the device insists on) and sets up
    // rx, tx and control rings, then DRIVER_OK.
    void start(uint64_t features)
    {
        negotiate(features);
        // Count the queues after negotiating, because the multiqueue feature changes how many
        // there are and so where the control queue sits.
        const int queues = virtio_count_queues(m.vdev);
        gq.assign(queues, {});
        for (int i = 0; i < queues; i++) {
            gq[i].index = i;
            const unsigned num = unsigned(virtqueue_get_max_num(m.vdev, i));
            // Capped at 256 entries to fit the 0x4000 spacing: 256 descriptors take 4096 bytes,
            // whereas 1024 of them would fill the whole 16384 before either ring.
            gq[i].r = ring_at(RINGS + 0x4000 * uint64_t(i), std::min(num, 256u));
            set_rings(i, gq[i].r);
        }
        // DRIVER_OK goes last, once the rings are in place, because it lets the device start using
        // them.
        virtio_set_status(m.vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                      VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK);
    }

    // Publishes one descriptor chain, with each piece linked to the next and the last one left
    // without the NEXT flag. Returns the head index. It does not kick the device; the caller does
    // that, so several chains can share one notification.
    uint16_t add(GuestQueue &q, const std::vector<Buf> &bufs)
    {
        const uint16_t head = q.next_desc;
        for (size_t i = 0; i < bufs.size(); i++) {
            const uint16_t d = uint16_t((q.next_desc + i) % q.r.num);
            const bool last = i + 1 == bufs.size();
            uint16_t flags = bufs[i].writable ? VRING_DESC_F_WRITE : 0;
            if (!last) {
                flags |= VRING_DESC_F_NEXT;
            }
            put_desc(q.r, d, bufs[i].addr, bufs[i].len, flags, uint16_t((d + 1) % q.r.num));
        }
        q.next_desc = uint16_t((q.next_desc + bufs.size()) % q.r.num);
        // The slot is filled before the index moves, since the index is what makes the entry
        // visible to the device. With 256 entries, chain 256 reuses slot 0 while the index goes on
        // to 257.
        ram_w16(q.r.avail + 4 + 2 * (q.avail % q.r.num), head);
        q.avail++;
        ram_w16(q.r.avail + 2, q.avail);
        return head;
    }

    uint16_t used_idx(const GuestQueue &q) { return ram_r16(q.r.used + 2); }
    // A used entry is a 32-bit id followed by a 32-bit length, after 4 bytes of flags and index:
    // entry 1 has its id at offset 12 and its length at 16.
    uint32_t used_len(const GuestQueue &q, unsigned i)
    {
        return ram_r32(q.r.used + 4 + 8 * (i % q.r.num) + 4);
    }
    uint32_t used_id(const GuestQueue &q, unsigned i)
    {
        return ram_r32(q.r.used + 4 + 8 * (i % q.r.num));
    }

    // A control request; the acknowledgement byte, or -1 without an answer.
    int ctrl(uint8_t cls, uint8_t cmd, const std::string &data)
    {
        // The control queue is the last one, after the receive and transmit pairs, however many of
        // those there are.
        GuestQueue &q = gq.back();
        std::string req = std::string{char(cls), char(cmd)} + data;
        const uint64_t at = BUFS + 0x10000;
        memcpy(test_ram(at), req.data(), req.size());
        *test_ram(at + 0x1000) = 0xee;
        // The used index is compared across the notify call because the device is expected to
        // answer within it; no event loop runs here.
        const uint16_t before = used_idx(q);
        // The class, command and data share one readable descriptor and the answer is a single
        // writable byte. That byte lies 0x1000 further on, so a request must stay within 4096
        // bytes; the largest table used here takes 412.
        add(q, {{at, uint32_t(req.size()), false}, {at + 0x1000, 1, true}});
        virtio_queue_notify(m.vdev, q.index);
        if (used_idx(q) == before) {
            return -1;
        }
        return *test_ram(at + 0x1000);
    }

    // A receive buffer chain of writable pieces at addr.
    void rx_buffers(int pair, uint64_t addr, const std::vector<uint32_t> &lens)
    {
        std::vector<Buf> bufs;
        for (uint32_t len : lens) {
            bufs.push_back({addr, len, true});
            addr += len;
        }
        // Pair p receives on queue 2p and transmits on 2p + 1, which is why transmit tests use
        // gq[1].
        add(gq[2 * pair], bufs);
    }

    // Sends from the peer towards the guest. The result is the packet's size if the device
    // consumed it, even by dropping it, and 0 if it has to wait for a buffer.
    ssize_t send(const std::string &pkt, int queue = 0)
    {
        return net_send_packet(&peers[queue]->nc, reinterpret_cast<const uint8_t *>(pkt.data()),
                               int(pkt.size()));
    }

    std::string ram(uint64_t addr, size_t len)
    {
        return std::string(reinterpret_cast<char *>(test_ram(addr)), len);
    }

    std::vector<Peer *> peers;
    std::vector<GuestQueue> gq;
    VirtioNetState *n = nullptr;
};

std::string le32s(uint32_t v)
{
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

std::string le16s(uint16_t v)
{
    return std::string{char(v), char(v >> 8)};
}

// Makes count addresses that differ in their last two bytes. The first byte decides the kind: 0x52
// has the group bit clear and gives unicast addresses, 0x01 has it set and gives multicast ones.
std::string macs(int count, uint8_t first_byte)
{
    std::string s;
    for (int i = 0; i < count; i++) {
        s += std::string{char(first_byte), 0x54, 0, 0x77, char(i >> 8), char(i)};
    }
    return s;
}

// The payload of a table command: a count and its unicast addresses, then a count and its
// multicast addresses. table(2, 1) is 4 + 12 + 4 + 6 = 26 bytes.
std::string table(int uni, int multi)
{
    return le32s(uni) + macs(uni, 0x52) + le32s(multi) + macs(multi, 0x01);
}

// ---- Device ----

TEST_F(VirtioNetTest, ConfigurationSizeFollowsTheOfferedFeatures)
{
    struct Case {
        std::vector<std::pair<const char *, const char *>> props;
        size_t size;
    };
    // The size is where the last field of an offered feature ends: 6 bytes of address, 2 of
    // status, 2 of queue pairs, 2 of MTU, then 4 of speed and 1 of duplex. Speed thus brings in
    // all the fields before it, for 17.
    const Case cases[] = {
        {{{"mq", "on"}}, 10},
        {{}, 8},
        {{{"status", "off"}}, 6},
        {{{"speed", "100"}}, 17},
        {{{"host_mtu", "1500"}}, 12},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(make_net(c.props)) << realize_error;
        EXPECT_EQ(m.vdev->config_len, c.size);
        EXPECT_EQ(n->config_size, c.size);
        if (c.size == 17) {
            // With a speed set but no duplex, the duplex byte reads 0xff, which is neither half
            // (0) nor full (1).
            EXPECT_EQ(virtio_config_readb(m.vdev, VIRTIO_NET_CFG_DUPLEX), 0xffu);
            EXPECT_EQ(virtio_config_readl(m.vdev, VIRTIO_NET_CFG_SPEED), 100u);
        }
        EXPECT_EQ(virtio_config_readb(m.vdev, 0), 0x52u);
        EXPECT_EQ(virtio_config_readb(m.vdev, 5), 0x56u);
        if (c.size >= 8) {
            EXPECT_EQ(virtio_config_readw(m.vdev, VIRTIO_NET_CFG_STATUS), VIRTIO_NET_S_LINK_UP);
        }
        // Each case needs a fresh device, so the fixture is torn down by hand and its handles
        // cleared before the next round.
        TearDown();
        m = {};
        peers.clear();
    }
}

TEST_F(VirtioNetTest, RealizeChecksPropertiesAndQueueCounts)
{
    struct Case {
        std::vector<std::pair<const char *, const char *>> props;
        int peers;
        const char *error;
    };
    // Each pair takes two queues and the control queue one more: 511 pairs make 1023 queues, 512
    // would make 1025. A speed of -1 is accepted and means that no speed is offered.
    const Case cases[] = {
        {{{"duplex", "HALF"}}, 1, "'duplex' must be 'half' or 'full'"},
        {{{"speed", "-2"}}, 1, "'speed' must be between 0 and INT_MAX"},
        {{{"speed", "-1"}}, 1, nullptr},
        {{{"rx_queue_size", "512"}}, 1, nullptr},
        {{{"rx_queue_size", "300"}},
         1,
         "Invalid rx_queue_size (= 300), must be a power of 2 between 256 and 1024."},
        {{{"rx_queue_size", "2048"}},
         1,
         "Invalid rx_queue_size (= 2048), must be a power of 2 between 256 and 1024."},
        {{}, 512, "Invalid number of queues (= 512), must be a positive integer less than 511."},
        {{}, 511, nullptr},
    };
    for (const Case &c : cases) {
        // The message stays from the previous case, so it is cleared to keep a later success from
        // printing an old error.
        realize_error.clear();
        const bool ok = make_net(c.props, c.peers);
        EXPECT_EQ(ok, c.error == nullptr) << realize_error;
        if (c.error) {
            EXPECT_EQ(realize_error, c.error);
        } else {
            EXPECT_FALSE(virtio_host_feature_test(m.vdev, VIRTIO_NET_F_SPEED_DUPLEX));
        }
        TearDown();
        m = {};
        peers.clear();
    }
}

TEST_F(VirtioNetTest, TxQueueSizeIsCappedForNonVhostPeers)
{
    // Queue 0 receives, queue 1 transmits and queue 2 is the control queue. The receive size is
    // taken as asked, while 1024 for transmit becomes 256 with this socket-type peer.
    ASSERT_TRUE(make_net({{"tx_queue_size", "1024"}, {"rx_queue_size", "512"}}));
    EXPECT_EQ(virtqueue_get_max_num(m.vdev, 0), 512);
    EXPECT_EQ(virtqueue_get_max_num(m.vdev, 1), 256);
    EXPECT_EQ(virtqueue_get_max_num(m.vdev, 2), 64);
}

TEST_F(VirtioNetTest, LegacyGuestMacWriteIsTakenOthersIgnored)
{
    struct Case {
        uint64_t features;
        uint8_t want;
    };
    // The write is taken when the guest negotiated neither VERSION_1 nor the control command for
    // the address; otherwise the last byte stays 0x56.
    const Case cases[] = {
        {0, 0x99},
        {F_V1, 0x56},
        {bit(VIRTIO_NET_F_CTRL_MAC_ADDR), 0x56},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(make_net());
        // VERSION_1 is added to the offer so that the second case can negotiate it.
        m.vdev->host_features |= F_V1;
        negotiate(c.features);
        virtio_config_writeb(m.vdev, 5, 0x99);
        EXPECT_EQ(n->mac[5], c.want) << c.features;
        TearDown();
        m = {};
        peers.clear();
    }
}

TEST_F(VirtioNetTest, FeaturesWithoutHeaderPeerLoseOffloads)
{
    ASSERT_TRUE(make_net());
    // Calls the class method directly with no features set, so the result holds what the device
    // itself adds after looking at its peer.
    const uint64_t plain = VIRTIO_DEVICE_GET_CLASS(m.vdev)->get_features(m.vdev, 0, nullptr);
    for (unsigned b : {VIRTIO_NET_F_CSUM, VIRTIO_NET_F_GUEST_CSUM, VIRTIO_NET_F_HOST_TSO4,
                       VIRTIO_NET_F_GUEST_UFO, VIRTIO_NET_F_HOST_UFO}) {
        EXPECT_FALSE(plain & bit(b)) << b;
    }
    EXPECT_TRUE(plain & bit(VIRTIO_NET_F_MAC));
    EXPECT_TRUE(plain & bit(VIRTIO_NET_F_MRG_RXBUF));
    TearDown();
    m = {};
    peers.clear();
    ASSERT_TRUE(make_net({}, 1, true));
    const uint64_t hdr = VIRTIO_DEVICE_GET_CLASS(m.vdev)->get_features(m.vdev, 0, nullptr);
    EXPECT_TRUE(hdr & bit(VIRTIO_NET_F_CSUM));
    EXPECT_TRUE(hdr & bit(VIRTIO_NET_F_GUEST_TSO4));
    // The peer has no UFO.
    EXPECT_FALSE(hdr & bit(VIRTIO_NET_F_GUEST_UFO));
}

TEST_F(VirtioNetTest, LinkDownClearsTheStatusBitWithAConfigInterrupt)
{
    ASSERT_TRUE(make_net());
    start(bit(VIRTIO_NET_F_STATUS));
    // Cleared first, so that the configuration bit checked below comes from the link change and
    // not from start-up.
    m.vdev->isr = 0;
    Error *err = nullptr;
    // The command names the peer, yet the change has to show in the status field of the device
    // connected to it.
    zmp_set_link("peer0", false, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(virtio_config_readw(m.vdev, VIRTIO_NET_CFG_STATUS), 0u);
    EXPECT_TRUE(m.vdev->isr & VIRTIO_ISR_CONFIG);
    zmp_set_link("peer0", true, &err);
    EXPECT_EQ(virtio_config_readw(m.vdev, VIRTIO_NET_CFG_STATUS), VIRTIO_NET_S_LINK_UP);
}

// ---- Control queue and filter ----

TEST_F(VirtioNetTest, MacTableSetsAndOverflows)
{
    ASSERT_TRUE(make_net());
    start(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX));
    struct Case {
        const char *what;
        std::string data;
        int ack;
        uint32_t in_use;
        uint32_t first_multi;
        uint8_t uni_overflow;
        uint8_t multi_overflow;
    };
    // The table holds 64 addresses in all, unicast first. A kind that does not fit is flagged as
    // overflowed and none of it is stored: with 65 and 2, the two multicast addresses start at
    // index 0. The rows depend on their order, because the failing ones expect the state left by
    // "65 and 2" to be unchanged.
    const Case cases[] = {
        {"2 and 1", table(2, 1), VIRTIO_NET_OK, 3, 2, 0, 0},
        {"64 and 0", table(64, 0), VIRTIO_NET_OK, 64, 64, 0, 0},
        {"64 and 1", table(64, 1), VIRTIO_NET_OK, 64, 64, 0, 1},
        {"65 and 2", table(65, 2), VIRTIO_NET_OK, 2, 0, 1, 0},
        {"trailing bytes", table(1, 1) + "x", VIRTIO_NET_ERR, 2, 0, 1, 0},
        {"short multicast count", le32s(0) + "ab", VIRTIO_NET_ERR, 2, 0, 1, 0},
        // 0x2AAAAAAB * 6 is 2 in 32 bits.
        {"count wrapping in 32 bits", le32s(0x2aaaaaab) + "ab" + le32s(0), VIRTIO_NET_ERR, 2, 0,
         1, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ctrl(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, c.data), c.ack)
            << c.what;
        EXPECT_EQ(n->mac_table.in_use, c.in_use) << c.what;
        EXPECT_EQ(n->mac_table.first_multi, c.first_multi) << c.what;
        EXPECT_EQ(n->mac_table.uni_overflow, c.uni_overflow) << c.what;
        EXPECT_EQ(n->mac_table.multi_overflow, c.multi_overflow) << c.what;
    }
}

TEST_F(VirtioNetTest, ControlAnswersErrorsInOrderAndBreaksWithoutHeaders)
{
    ASSERT_TRUE(make_net({{"mq", "on"}}, 2));
    start(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_MQ));
    struct Case {
        uint8_t cls, cmd;
        std::string data;
        int ack;
    };
    // Two peers allow 1 or 2 pairs, so 0 and 3 are refused. VLAN ids have 12 bits, so 4096 is the
    // first one out of range.
    const Case cases[] = {
        {9, 0, "", VIRTIO_NET_ERR},
        {VIRTIO_NET_CTRL_RX, 6, "\x01", VIRTIO_NET_ERR},
        {VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, "", VIRTIO_NET_ERR},
        {VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET, le16s(0), VIRTIO_NET_ERR},
        {VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET, le16s(3), VIRTIO_NET_ERR},
        {VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET, le16s(2), VIRTIO_NET_OK},
        {VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16s(4096), VIRTIO_NET_ERR},
        {VIRTIO_NET_CTRL_ANNOUNCE, VIRTIO_NET_CTRL_ANNOUNCE_ACK, "", VIRTIO_NET_ERR},
        // Without CTRL_GUEST_OFFLOADS negotiated.
        {VIRTIO_NET_CTRL_GUEST_OFFLOADS, 0, std::string(8, '\0'), VIRTIO_NET_ERR},
        {VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_ADDR_SET, "\x52\x54\x00\x01\x02", VIRTIO_NET_ERR},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ctrl(c.cls, c.cmd, c.data), c.ack) << int(c.cls) << "/" << int(c.cmd);
    }
    // The accepted request for 2 pairs still holds after the refused requests that followed it.
    EXPECT_EQ(n->curr_queues, 2);

    // Two requests in one kick, each answered.
    GuestQueue &q = gq.back();
    const uint64_t at = BUFS + 0x20000;
    // Class 0, command 0 with the value 2 switches promiscuous mode on; the second request has a
    // class the device does not know. The first succeeding and the second failing shows that the
    // answers are not mixed up.
    memcpy(test_ram(at), "\x00\x00\x02", 3);
    memcpy(test_ram(at + 0x100), "\x07\x00", 2);
    const uint16_t before = used_idx(q);
    add(q, {{at, 3, false}, {at + 0x800, 1, true}});
    add(q, {{at + 0x100, 2, false}, {at + 0x900, 1, true}});
    virtio_queue_notify(m.vdev, q.index);
    ASSERT_EQ(used_idx(q), uint16_t(before + 2));
    EXPECT_EQ(*test_ram(at + 0x800), VIRTIO_NET_OK);
    EXPECT_EQ(*test_ram(at + 0x900), VIRTIO_NET_ERR);
    // The byte is stored as the guest sent it and not reduced to 0 or 1.
    EXPECT_EQ(n->promisc, 2);

    // No writable byte.
    memcpy(test_ram(at), "\x00\x00\x01", 3);
    // Without a writable byte the device has nowhere to put an acknowledgement, so it treats the
    // request as a driver error and marks itself broken instead of answering.
    add(q, {{at, 3, false}});
    virtio_queue_notify(m.vdev, q.index);
    EXPECT_TRUE(m.vdev->broken);
}

TEST_F(VirtioNetTest, ReceiveFilterDecidesEachFrame)
{
    ASSERT_TRUE(make_net());
    start(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX) | bit(VIRTIO_NET_F_CTRL_VLAN));
    // The device comes out of reset promiscuous, and in that mode the table would not matter, so
    // it is switched off first.
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, std::string(1, '\0')),
              VIRTIO_NET_OK);
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, table(2, 1)),
              VIRTIO_NET_OK);
    const uint8_t table_uni[6] = {0x52, 0x54, 0, 0x77, 0, 1};
    const uint8_t table_multi[6] = {0x01, 0x54, 0, 0x77, 0, 0};
    const uint8_t other_uni[6] = {0x52, 0x54, 0, 0x77, 0, 9};
    const uint8_t other_multi[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Turns an ordinary frame into a tagged one: type 0x8100 at byte 12, then the VLAN id high
    // byte first at bytes 14 and 15.
    auto tagged = [](uint16_t vid) {
        std::string f = frame_to(OWN_MAC, 64);
        f[12] = char(0x81);
        f[13] = 0;
        f[14] = char(vid >> 8);
        f[15] = char(vid);
        return f;
    };
    // Asks the filter directly, so no receive buffers are needed and a refusal cannot be confused
    // with a full queue.
    auto passes = [&](const std::string &f) {
        return virtio_net_filter_frame(n, reinterpret_cast<const uint8_t *>(f.data()), f.size());
    };
    EXPECT_EQ(passes(frame_to(OWN_MAC, 60)), 1);
    EXPECT_EQ(passes(frame_to(table_uni, 60)), 1);
    EXPECT_EQ(passes(frame_to(other_uni, 60)), 0);
    EXPECT_EQ(passes(frame_to(table_multi, 60)), 1);
    EXPECT_EQ(passes(frame_to(other_multi, 60)), 0);
    EXPECT_EQ(passes(frame_to(bcast, 60)), 1);
    // The frame carries the device's own address, so the missing VLAN id is what stops it; with
    // the VLAN feature negotiated no id is allowed until the guest adds it.
    EXPECT_EQ(passes(tagged(5)), 0);
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16s(5)), VIRTIO_NET_OK);
    EXPECT_EQ(passes(tagged(5)), 1);
    EXPECT_EQ(passes(tagged(6)), 0);
    // The broadcast address has the group bit set too, but it has a switch of its own, so refusing
    // multicast must not stop it.
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_NOMULTI, "\x01"), VIRTIO_NET_OK);
    EXPECT_EQ(passes(frame_to(table_multi, 60)), 0);
    EXPECT_EQ(passes(frame_to(bcast, 60)), 1);
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_NOBCAST, "\x01"), VIRTIO_NET_OK);
    EXPECT_EQ(passes(frame_to(bcast, 60)), 0);
    // Any nonzero value counts as on. The address refused earlier now passes without being in the
    // table.
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, "\x02"), VIRTIO_NET_OK);
    EXPECT_EQ(n->promisc, 2);
    EXPECT_EQ(passes(frame_to(other_uni, 60)), 1);
}

TEST_F(VirtioNetTest, VlansPassWithoutCtrlVlan)
{
    ASSERT_TRUE(make_net());
    start(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX));
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, std::string(1, '\0')),
              VIRTIO_NET_OK);
    std::string f = frame_to(OWN_MAC, 64);
    f[12] = char(0x81);
    f[13] = 0;
    // Byte 14 keeps the pattern value 14 * 7 + 1 = 0x63, so the id is 0x305. Nothing added it, so
    // the frame passing shows that every id is open without the feature.
    f[15] = 5;
    EXPECT_EQ(virtio_net_filter_frame(n, reinterpret_cast<const uint8_t *>(f.data()), f.size()), 1);
    // A tag with no room for its id is dropped, not read past, although
    // every id would pass.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[14]);
    // The allocation is exactly 14 bytes long, so a memory checker would report a read of the id
    // beyond it.
    memcpy(exact.get(), f.data(), 14);
    EXPECT_EQ(virtio_net_filter_frame(n, exact.get(), 14), 0);
}

// The checksum fix needs the whole UDP header of an untagged IPv4 frame;
// the bytes after the frame hold what a short frame's ports would be.
TEST(VirtioNetDhcp, ChecksumFixActsOnlyOnFramesHoldingTheUdpHeader)
{
    // 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP make 42. The sizes end inside the IPv4 header,
    // just before the UDP header, one byte short of its end, and exactly at its end.
    for (size_t size : {size_t(28), size_t(34), size_t(41), size_t(42)}) {
        uint8_t buf[64] = {};
        buf[12] = 0x08;
        buf[14] = 0x45;
        buf[16] = 0;
        // The IPv4 length of 28 covers a 20-byte header and an empty UDP datagram, whose own
        // length of 8 is at bytes 38 and 39. Bytes 34 and 35 are the source port, 67.
        buf[17] = 28;
        buf[23] = IP_PROTO_UDP;
        buf[35] = 67;
        buf[38] = 0;
        buf[39] = 8;
        uint8_t hdr[VIRTIO_NET_HDR_LEN] = {VIRTIO_NET_HDR_F_NEEDS_CSUM};
        virtio_net_fix_dhcp_csum(hdr, buf, size);
        // A cleared flag means that the checksum was filled in, so it must be clear for 42 bytes
        // and still set for the shorter sizes.
        EXPECT_EQ(hdr[0] == 0, size >= 42) << size;
    }
}

TEST_F(VirtioNetTest, QueryReportsTablesAndRearmsTheEvent)
{
    ASSERT_TRUE(make_net());
    start(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX) | bit(VIRTIO_NET_F_CTRL_VLAN));
    NetClientState *nc = net_nic_get_client(n->nic);
    EXPECT_EQ(nc->rx_filter_notify, 1u);
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, table(2, 1)),
              VIRTIO_NET_OK);
    // The event went out and waits for a query.
    EXPECT_EQ(nc->rx_filter_notify, 0u);
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16s(5)), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16s(7)), VIRTIO_NET_OK);
    Error *err = nullptr;
    RxFilterInfoList *list = zmp_query_rx_filter(true, nc->name, &err);
    ASSERT_EQ(err, nullptr);
    ASSERT_NE(list, nullptr);
    RxFilterInfo *info = list->value;
    EXPECT_STREQ(info->main_mac, "52:54:00:12:34:56");
    ASSERT_NE(info->unicast_table, nullptr);
    // The lists come back in reverse, the address stored last being first; the VLAN ids below
    // follow the same pattern, 7 before 5.
    EXPECT_STREQ(info->unicast_table->value, "52:54:00:77:00:01");
    EXPECT_STREQ(info->unicast_table->next->value, "52:54:00:77:00:00");
    ASSERT_NE(info->multicast_table, nullptr);
    EXPECT_STREQ(info->multicast_table->value, "01:54:00:77:00:00");
    ASSERT_NE(info->vlan_table, nullptr);
    EXPECT_EQ(info->vlan_table->value, 7);
    EXPECT_EQ(info->vlan_table->next->value, 5);
    EXPECT_EQ(info->vlan, RX_FILTER_MODE_NORMAL);
    // Nothing switched promiscuous mode off in this test, so it is still on from the reset.
    EXPECT_TRUE(info->promiscuous);
    zapi_free_RxFilterInfoList(list);
    // Answering the query arms the event again, so the next filter change can be announced.
    EXPECT_EQ(nc->rx_filter_notify, 1u);
}

TEST_F(VirtioNetTest, QueryAllowsBroadcastsUntilTheGuestRefusesThem)
{
    ASSERT_TRUE(make_net());
    start(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX));
    NetClientState *nc = net_nic_get_client(n->nic);
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const std::string frame = frame_to(bcast, 60);
    // Out of promiscuous mode, where every frame would pass.
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, std::string(1, '\0')),
              VIRTIO_NET_OK);
    for (const char *nobcast : {"\x00", "\x01"}) {
        SCOPED_TRACE(int(nobcast[0]));
        // The length is given explicitly because "\x00" would otherwise make an empty string, and
        // the command needs its one data byte.
        ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_NOBCAST, std::string(nobcast, 1)),
                  VIRTIO_NET_OK);
        Error *err = nullptr;
        RxFilterInfoList *list = zmp_query_rx_filter(true, nc->name, &err);
        ASSERT_EQ(err, nullptr);
        ASSERT_NE(list, nullptr);
        // The answer says what the filter does with a broadcast frame.
        const bool passes =
            virtio_net_filter_frame(n, reinterpret_cast<const uint8_t *>(frame.data()),
                                    frame.size()) == 1;
        EXPECT_EQ(list->value->broadcast_allowed, passes);
        EXPECT_EQ(passes, nobcast[0] == 0);
        zapi_free_RxFilterInfoList(list);
    }
}

// ---- Receive ----

TEST_F(VirtioNetTest, ShortFramesAreConsumedBeforeTheFilter)
{
    ASSERT_TRUE(make_net({}, 1, true));
    start(bit(VIRTIO_NET_F_MRG_RXBUF));
    // Promiscuous, as after reset: a frame the filter looked at would pass.
    ASSERT_TRUE(n->promisc);
    // A buffer is ready, so the unchanged used index means the frames were dropped and not that
    // there was no room.
    rx_buffers(0, BUFS, {2048});
    // Header bytes only, or a header and 3 frame bytes: nothing to filter.
    for (size_t size : {size_t(1), size_t(13)}) {
        std::string pkt(size, '\x01');
        // The full size is returned, so the sender counts the packet as delivered and the net
        // layer does not queue it.
        EXPECT_EQ(send(pkt), ssize_t(size));
    }
    EXPECT_EQ(used_idx(gq[0]), 0);
}

TEST_F(VirtioNetTest, ChecksumFlagFramesBelowDhcpSizePassUntouched)
{
    ASSERT_TRUE(make_net({}, 1, true));
    start(bit(VIRTIO_NET_F_MRG_RXBUF));
    for (size_t frame_len : {size_t(30), size_t(41)}) {
        std::string hdr(VIRTIO_NET_HDR_LEN, '\0');
        hdr[0] = char(VIRTIO_NET_HDR_F_NEEDS_CSUM);
        std::string f = frame_to(OWN_MAC, frame_len);
        f[12] = 0x08;
        f[13] = 0x00;
        f[14] = 0x45;
        f[23] = IP_PROTO_UDP;
        // Each length gets its own page, 0x9e000 for 30 and 0xa9000 for 41, so the second check
        // cannot read what the first one left.
        const uint64_t at = BUFS + 0x1000 * frame_len;
        rx_buffers(0, at, {2048});
        const uint16_t before = used_idx(gq[0]);
        EXPECT_EQ(send(hdr + f), ssize_t(hdr.size() + f.size()));
        ASSERT_EQ(used_idx(gq[0]), uint16_t(before + 1));
        EXPECT_EQ(*test_ram(at), VIRTIO_NET_HDR_F_NEEDS_CSUM) << frame_len;
        // The peer sends a 10-byte header, but the guest negotiated the 12-byte one, so the frame
        // begins 12 bytes into its buffer.
        EXPECT_EQ(ram(at + VIRTIO_NET_HDR_MRG_LEN, f.size()), f) << frame_len;
    }
}

TEST_F(VirtioNetTest, DhcpReplyGetsItsChecksumAndTaggedCopyIsLeftAlone)
{
    ASSERT_TRUE(make_net({}, 1, true));
    start(bit(VIRTIO_NET_F_MRG_RXBUF));
    // The script prints one frame per line: a name, the frame with its checksum missing and the
    // same frame with it filled in, both in hex.
    std::istringstream lines(command_output(PYTHON3 " '" CHECKSUM_FRAMES "'"));
    std::string name, bad, good;
    std::map<std::string, std::pair<std::string, std::string>> frames;
    auto unhex = [](const std::string &s) {
        std::string out;
        for (size_t i = 0; i + 1 < s.size(); i += 2) {
            out += char(std::stoi(s.substr(i, 2), nullptr, 16));
        }
        return out;
    };
    while (lines >> name >> bad >> good) {
        frames[name] = {unhex(bad), unhex(good)};
    }
    // Without these checks a missing name would give two empty strings from the map, and empty
    // frames would be compared.
    ASSERT_TRUE(frames.count("udp-odd"));
    ASSERT_TRUE(frames.count("udp-vlan"));
    std::string hdr(VIRTIO_NET_HDR_LEN, '\0');
    hdr[0] = char(VIRTIO_NET_HDR_F_NEEDS_CSUM);
    // Untagged reply from port 67: the checksum is filled, the flag cleared.
    rx_buffers(0, BUFS, {2048});
    const std::string &reply = frames["udp-odd"].first;
    ASSERT_EQ(send(hdr + reply), ssize_t(hdr.size() + reply.size()));
    EXPECT_EQ(*test_ram(BUFS), 0);
    EXPECT_EQ(ram(BUFS + VIRTIO_NET_HDR_MRG_LEN, reply.size()), frames["udp-odd"].second);
    // The sender's copy is not rewritten.
    EXPECT_NE(reply, frames["udp-odd"].second);
    // A tagged copy is not recognised.
    rx_buffers(0, BUFS + 0x1000, {2048});
    const std::string &tagged = frames["udp-vlan"].first;
    ASSERT_EQ(send(hdr + tagged), ssize_t(hdr.size() + tagged.size()));
    EXPECT_EQ(*test_ram(BUFS + 0x1000), VIRTIO_NET_HDR_F_NEEDS_CSUM);
    EXPECT_EQ(ram(BUFS + 0x1000 + VIRTIO_NET_HDR_MRG_LEN, tagged.size()), tagged);
}

TEST_F(VirtioNetTest, MergeableFrameSpansBuffersWithItsCount)
{
    ASSERT_TRUE(make_net());
    start(bit(VIRTIO_NET_F_MRG_RXBUF));
    for (int i = 0; i < 3; i++) {
        rx_buffers(0, BUFS + 0x1000 * uint64_t(i), {1500});
    }
    const std::string f = frame_to(OWN_MAC, 3000);
    ASSERT_EQ(send(f), 3000);
    ASSERT_EQ(used_idx(gq[0]), 3);
    EXPECT_EQ(used_len(gq[0], 0), 1500u);
    EXPECT_EQ(used_len(gq[0], 1), 1500u);
    EXPECT_EQ(used_len(gq[0], 2), 12u);
    EXPECT_EQ(ram_r16(BUFS + VIRTIO_NET_HDR_NUM_BUFFERS), 3);
    // 12 header bytes and 3000 of frame make 3012, spread as 1500, 1500 and 12. The header leaves
    // 1488 bytes for the frame in the first buffer, and its count says how many buffers belong
    // together.
    EXPECT_EQ(ram(BUFS + 12, 1488) + ram(BUFS + 0x1000, 1500) + ram(BUFS + 0x2000, 12), f);
}

TEST_F(VirtioNetTest, MergeableCountStaysInsideASmallFirstBuffer)
{
    ASSERT_TRUE(make_net());
    start(bit(VIRTIO_NET_F_MRG_RXBUF));
    // An 11-byte first element: the count's second byte does not exist.
    memset(test_ram(BUFS), 0xcc, 64);
    rx_buffers(0, BUFS, {11});
    rx_buffers(0, BUFS + 0x1000, {2048});
    const std::string f = frame_to(OWN_MAC, 60);
    ASSERT_EQ(send(f), 60);
    ASSERT_EQ(used_idx(gq[0]), 2);
    EXPECT_EQ(used_len(gq[0], 0), 11u);
    // The count is at offset 10 and 11, low byte first. The low byte, 2, fits into the 11-byte
    // buffer, and the high byte must not be written past it, which the 0xcc filling shows. The
    // frame then starts in the second buffer.
    EXPECT_EQ(*test_ram(BUFS + 10), 2);
    EXPECT_EQ(*test_ram(BUFS + 11), 0xcc);
    EXPECT_EQ(*test_ram(BUFS + 12), 0xcc);
    EXPECT_EQ(ram(BUFS + 0x1000, 60), f);
}

TEST_F(VirtioNetTest, WithoutMergeableLongFrameIsDroppedAndBufferKept)
{
    ASSERT_TRUE(make_net());
    start(0);
    rx_buffers(0, BUFS, {100});
    // 200 bytes and the 10-byte header do not fit into 100, and without mergeable buffers a frame
    // cannot go on in another one. The frame is consumed as dropped, and the buffer goes back to
    // the queue for the next one.
    EXPECT_EQ(send(frame_to(OWN_MAC, 200)), 200);
    EXPECT_EQ(used_idx(gq[0]), 0);
    const std::string f = frame_to(OWN_MAC, 80);
    EXPECT_EQ(send(f), 80);
    ASSERT_EQ(used_idx(gq[0]), 1);
    // 10 bytes of header and 80 of frame, written to the buffer that the long frame left unused.
    EXPECT_EQ(used_len(gq[0], 0), 90u);
    EXPECT_EQ(ram(BUFS + VIRTIO_NET_HDR_LEN, 80), f);
}

TEST_F(VirtioNetTest, EmptyRxQueueHoldsTheFrameUntilTheKick)
{
    ASSERT_TRUE(make_net());
    start(bit(VIRTIO_NET_F_MRG_RXBUF));
    const std::string f = frame_to(OWN_MAC, 60);
    // 0 means that the net layer keeps the frame; the guest's kick of the receive queue is what
    // makes it try again.
    EXPECT_EQ(send(f), 0);
    rx_buffers(0, BUFS, {2048});
    virtio_queue_notify(m.vdev, 0);
    ASSERT_EQ(used_idx(gq[0]), 1);
    EXPECT_EQ(ram(BUFS + 12, 60), f);
}

// ---- Transmit ----

TEST_F(VirtioNetTest, TwelveByteGuestHeaderReachesATenBytePeer)
{
    ASSERT_TRUE(make_net({}, 1, true));
    start(bit(VIRTIO_NET_F_MRG_RXBUF));
    EXPECT_EQ(n->guest_hdr_len, 12u);
    EXPECT_EQ(n->host_hdr_len, 10u);
    std::string hdr(12, '\0');
    for (int i = 0; i < 12; i++) {
        // Twelve distinct bytes, 0x40 to 0x4b, show which ones are cut: the peer must get 0x40 to
        // 0x49 and not the two bytes of the buffer count.
        hdr[i] = char(0x40 + i);
    }
    const std::string f = frame_to(OWN_MAC, 60);
    memcpy(test_ram(BUFS), hdr.data(), 12);
    memcpy(test_ram(BUFS + 0x100), f.data(), f.size());
    add(gq[1], {{BUFS, 12, false}, {BUFS + 0x100, 60, false}});
    virtio_queue_notify(m.vdev, 1);
    // The kick schedules the transmission and one non-blocking pass of the main loop carries it
    // out.
    main_loop_wait(true);
    ASSERT_EQ(peers[0]->got.size(), 1u);
    EXPECT_EQ(peers[0]->got[0], hdr.substr(0, 10) + f);
    EXPECT_EQ(used_idx(gq[1]), 1);
}

TEST_F(VirtioNetTest, ShortTransmitHeaderBreaksTheDevice)
{
    ASSERT_TRUE(make_net({}, 1, true));
    start(bit(VIRTIO_NET_F_MRG_RXBUF));
    // 8 bytes cannot hold the 12-byte header, which the device treats as a driver error: it stops
    // working instead of sending a partial packet.
    add(gq[1], {{BUFS, 8, false}});
    virtio_queue_notify(m.vdev, 1);
    main_loop_wait(true);
    EXPECT_TRUE(m.vdev->broken);
    EXPECT_TRUE(peers[0]->got.empty());
}

// Without a header peer the guest's header is cut off: a request of the
// header alone is an empty frame.  It completes as sent, the queue goes on,
// and a reset finds nothing held.  In a child: before, the reset aborted.
TEST_F(VirtioNetTest, AHeaderOnlyFrameCompletesAndTransmissionGoesOn)
{
    ASSERT_TRUE(make_net());
    start(bit(VIRTIO_NET_F_MRG_RXBUF));
    ASSERT_EQ(n->guest_hdr_len, 12u);
    const std::string f = frame_to(OWN_MAC, 60);
    memset(test_ram(BUFS), 0, 12);
    memcpy(test_ram(BUFS + 0x100), f.data(), f.size());
    add(gq[1], {{BUFS, 12, false}});
    add(gq[1], {{BUFS, 12, false}, {BUFS + 0x100, 60, false}});
    auto transmit = [&] {
        // Kills the child if it hangs, so that the test fails instead of blocking the run.
        alarm(60);
        virtio_queue_notify(m.vdev, 1);
        for (int i = 0; i < 20 && used_idx(gq[1]) < 2; i++) {
            main_loop_wait(true);
        }
        // Both requests have completed with nothing written to the guest, the peer has seen just
        // the real frame, and no element is still waiting for the peer.
        bool ok = used_idx(gq[1]) == 2 && used_len(gq[1], 0) == 0 &&
                  peers[0]->got == std::vector<std::string>{f} && !n->vqs[0].async_tx.elem;
        virtio_reset(m.vdev);
        // Leaves at once, without the cleanup that belongs to the parent. The result is worked out
        // before the reset, so an abort in the reset also shows, as a missing exit code.
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(transmit(), testing::ExitedWithCode(0), "");
}

TEST_F(VirtioNetTest, HeldPacketCompletesAndFlushesAgain)
{
    ASSERT_TRUE(make_net({{"tx", "timer"}}));
    start(0);
    peers[0]->hold = true;
    for (int i = 0; i < 2; i++) {
        const std::string f = frame_to(OWN_MAC, 60, uint8_t(i));
        memcpy(test_ram(BUFS + 0x100 * uint64_t(i)), f.data(), f.size());
        add(gq[1], {{BUFS + 0x100 * uint64_t(i), 60, false}});
    }
    // Two kicks in timer mode: the second flushes.
    virtio_queue_notify(m.vdev, 1);
    EXPECT_EQ(n->vqs[0].tx_waiting, 1u);
    virtio_queue_notify(m.vdev, 1);
    EXPECT_EQ(n->vqs[0].tx_waiting, 0u);
    // The peer returned 0 for the first packet, so its element is held and must not be given back
    // to the guest yet. The second packet stays in the ring behind it.
    ASSERT_NE(n->vqs[0].async_tx.elem, nullptr);
    EXPECT_EQ(used_idx(gq[1]), 0);
    peers[0]->hold = false;
    // The flush delivers the held packet, and its completion releases the element and carries on
    // with the ring, so both are done without another kick.
    net_flush_queued_packets(&peers[0]->nc);
    EXPECT_EQ(n->vqs[0].async_tx.elem, nullptr);
    EXPECT_EQ(peers[0]->got.size(), 2u);
    EXPECT_EQ(used_idx(gq[1]), 2);
}

TEST_F(VirtioNetTest, TimerModeFlushesWhenTheTimerFires)
{
    ASSERT_TRUE(make_net({{"tx", "timer"}}));
    start(0);
    // The guest's 10-byte header goes no further than the device.
    const std::string f = frame_to(OWN_MAC, 60);
    memcpy(test_ram(BUFS + VIRTIO_NET_HDR_LEN), f.data(), f.size());
    add(gq[1], {{BUFS, VIRTIO_NET_HDR_LEN + 60, false}});
    virtio_queue_notify(m.vdev, 1);
    ASSERT_TRUE(timer_pending(n->vqs[0].tx_timer));
    // The difference is exact, so the virtual clock must not move between the kick and this line.
    EXPECT_EQ(timer_expire_time_ns(n->vqs[0].tx_timer) - zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL),
              int64_t(VIRTIO_NET_TX_TIMER_DEFAULT_NS));
    EXPECT_TRUE(peers[0]->got.empty());
    timer_del(n->vqs[0].tx_timer);
    // The timer is removed and its callback called directly, so the test need not wait for the
    // clock.
    n->vqs[0].tx_timer->cb(n->vqs[0].tx_timer->opaque);
    EXPECT_EQ(n->vqs[0].tx_waiting, 0u);
    EXPECT_EQ(peers[0]->got, std::vector<std::string>{f});
}

TEST_F(VirtioNetTest, BottomHalfSendsABurstAndReschedules)
{
    // With a burst of 4, six packets take two runs of the bottom half: four, then a new run for
    // the other two.
    ASSERT_TRUE(make_net({{"x-txburst", "4"}}));
    start(0);
    for (int i = 0; i < 6; i++) {
        const std::string f = frame_to(OWN_MAC, 60, uint8_t(i));
        memcpy(test_ram(BUFS + 0x100 * uint64_t(i)), f.data(), f.size());
        add(gq[1], {{BUFS + 0x100 * uint64_t(i), 60, false}});
    }
    virtio_queue_notify(m.vdev, 1);
    // Deferred to the bottom half.
    EXPECT_EQ(n->vqs[0].tx_waiting, 1u);
    EXPECT_EQ(used_idx(gq[1]), 0);
    // The number of main loop passes is not fixed, so the loop runs until all six are used, with a
    // limit in case rescheduling fails.
    for (int i = 0; i < 20 && used_idx(gq[1]) < 6; i++) {
        main_loop_wait(true);
    }
    EXPECT_EQ(used_idx(gq[1]), 6);
    EXPECT_EQ(peers[0]->got.size(), 6u);
    EXPECT_EQ(n->vqs[0].tx_waiting, 0u);
}

TEST_F(VirtioNetTest, ResetRestoresFilterDefaults)
{
    ASSERT_TRUE(make_net());
    start(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX) | bit(VIRTIO_NET_F_CTRL_VLAN));
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, std::string(1, '\0')),
              VIRTIO_NET_OK);
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_NOBCAST, "\x01"), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, table(2, 1)),
              VIRTIO_NET_OK);
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16s(5)), VIRTIO_NET_OK);
    // The address contains zero bytes, so its length is passed explicitly to keep all six.
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_ADDR_SET,
                   std::string("\x02\x00\x00\x00\x00\x07", 6)),
              VIRTIO_NET_OK);
    EXPECT_EQ(n->mac[5], 7);
    virtio_reset(m.vdev);
    EXPECT_EQ(n->promisc, 1);
    EXPECT_EQ(n->nobcast, 0);
    EXPECT_EQ(n->mac_table.in_use, 0u);
    // Each word of the VLAN table covers 32 ids, so id 5 was bit 5 of the first word.
    EXPECT_EQ(n->vlans[0], 0u);
    // The address goes back to the one given as a property, not to zero and not to the one the
    // guest set.
    EXPECT_EQ(n->mac[5], 0x56);
    EXPECT_EQ(n->curr_queues, 1);
}

// ---- Queue pairs ----

TEST_F(VirtioNetTest, QueuePairsFollowMultiqueueNegotiation)
{
    // Four pairs and the control queue make 9. A guest without multiqueue sees one pair, so its
    // control queue moves from index 8 to index 2, and back again once the feature is negotiated.
    ASSERT_TRUE(make_net({{"mq", "on"}}, 4));
    EXPECT_EQ(virtio_count_queues(m.vdev), 9);
    EXPECT_EQ(virtqueue_get_max_num(m.vdev, 8), 64);
    negotiate(0);
    EXPECT_EQ(virtio_count_queues(m.vdev), 3);
    EXPECT_EQ(virtqueue_get_max_num(m.vdev, 2), 64);
    negotiate(bit(VIRTIO_NET_F_MQ) | bit(VIRTIO_NET_F_CTRL_VQ));
    EXPECT_EQ(virtio_count_queues(m.vdev), 9);
    EXPECT_EQ(virtqueue_get_max_num(m.vdev, 8), 64);
    start(bit(VIRTIO_NET_F_MQ) | bit(VIRTIO_NET_F_CTRL_VQ));
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET, le16s(4)), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET, le16s(1)), VIRTIO_NET_OK);
    // The command changes how many pairs are in use, not how many queues exist, so the control
    // queue keeps its place.
    EXPECT_EQ(virtio_count_queues(m.vdev), 9);
    EXPECT_EQ(n->curr_queues, 1);
}

// ---- Saved state ----

TEST_F(VirtioNetTest, SavedStateRoundTripsAndChecksQueueCounts)
{
    ASSERT_TRUE(make_net({{"mq", "on"}}, 2));
    start(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX) | bit(VIRTIO_NET_F_CTRL_VLAN) |
          bit(VIRTIO_NET_F_MQ));
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, table(2, 1)),
              VIRTIO_NET_OK);
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16s(5)), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET, le16s(2)), VIRTIO_NET_OK);
    const VMStateDescription *vmsd = VIRTIO_DEVICE_GET_CLASS(m.vdev)->vmsd;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, n, &bytes), 0);
    const std::vector<uint8_t> saved_macs(n->mac_table.macs, n->mac_table.macs + 18);
    // The live fields are wiped, so that what is checked after the load must come from the stream.
    // 18 bytes are the three 6-byte addresses.
    memset(n->mac_table.macs, 0, 18);
    n->mac_table.in_use = 0;
    n->vlans[0] = 0;
    n->curr_queues = 1;
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, n, bytes), 0);
    EXPECT_EQ(n->mac_table.in_use, 3u);
    EXPECT_EQ(n->mac_table.first_multi, 2u);
    EXPECT_EQ(std::vector<uint8_t>(n->mac_table.macs, n->mac_table.macs + 18), saved_macs);
    EXPECT_EQ(n->vlans[0], 1u << 5);
    EXPECT_EQ(n->curr_queues, 2);
    // curr_queues above max_queues is refused.
    // The save reads one pair per queue pair counted: give it a third.
    std::vector<uint8_t> bad = bytes;
    VirtioNetQueuePair *pairs = n->vqs;
    // The array is swapped for one with a copy of the second pair as its third, and the device's
    // own array is put back before the load.
    std::vector<VirtioNetQueuePair> three(pairs, pairs + 2);
    three.resize(3, pairs[1]);
    n->vqs = three.data();
    n->curr_queues = 3;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, n, &bad), 0);
    n->vqs = pairs;
    n->curr_queues = 2;
    EXPECT_NE(vmstate_load_from_bytes(vmsd, n, bad), 0);
    n->curr_queues = 2;
    // A stream from a device with other pair counts fails: the comparison,
    // or the fields a one-pair device does not read.
    for (uint16_t max : {uint16_t(1), uint16_t(3)}) {
        // The device pretends to have another number of pairs while the stream still says 2. The
        // real count is restored afterwards, because teardown works on the real pairs.
        n->max_queues = max;
        EXPECT_NE(vmstate_load_from_bytes(vmsd, n, bytes), 0) << max;
    }
    n->max_queues = 2;
    n->curr_queues = 2;
}

TEST_F(VirtioNetTest, SavedOffloadsRoundTripAndHeadersNeedAHeaderPeer)
{
    ASSERT_TRUE(make_net({}, 1, true));
    start(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_GUEST_OFFLOADS) |
          bit(VIRTIO_NET_F_GUEST_CSUM) | bit(VIRTIO_NET_F_GUEST_TSO4));
    ASSERT_EQ(n->curr_guest_offloads, bit(VIRTIO_NET_F_GUEST_CSUM) | bit(VIRTIO_NET_F_GUEST_TSO4));
    // The value is a 64-bit mask, low byte first: 0x02 is bit 1, GUEST_CSUM. The next request sets
    // bit 8, which was not negotiated, and must leave the mask as it is.
    ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_GUEST_OFFLOADS, VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET,
                   std::string("\x02\0\0\0\0\0\0\0", 8)),
              VIRTIO_NET_OK);
    // Outside the negotiated offloads.
    EXPECT_EQ(ctrl(VIRTIO_NET_CTRL_GUEST_OFFLOADS, VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET,
                   std::string("\x00\x01\0\0\0\0\0\0", 8)),
              VIRTIO_NET_ERR);
    const VMStateDescription *vmsd = VIRTIO_DEVICE_GET_CLASS(m.vdev)->vmsd;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, n, &bytes), 0);
    n->curr_guest_offloads = 0;
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, n, bytes), 0);
    EXPECT_EQ(n->curr_guest_offloads, bit(VIRTIO_NET_F_GUEST_CSUM));
    // The saved state was made with a peer that handles headers, and loading it with one that does
    // not must fail, because the guest would go on using offloads the peer cannot carry.
    peers[0]->vnet_hdr = false;
    EXPECT_NE(vmstate_load_from_bytes(vmsd, n, bytes), 0);
}

TEST_F(VirtioNetTest, AnnounceRoundsFollowTheAcknowledgements)
{
    ASSERT_TRUE(make_net());
    start(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_GUEST_ANNOUNCE) | bit(VIRTIO_NET_F_STATUS));
    const VMStateDescription *vmsd = VIRTIO_DEVICE_GET_CLASS(m.vdev)->vmsd;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, n, &bytes), 0);
    // Loading starts the announcements: the round counter is full and the timer is due at the
    // current time, so the first round comes without delay.
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, n, bytes), 0);
    EXPECT_EQ(n->announce_counter, SELF_ANNOUNCE_ROUNDS);
    EXPECT_TRUE(timer_pending(n->announce_timer));
    EXPECT_EQ(timer_expire_time_ns(n->announce_timer) / SCALE_MS,
              zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL));
    // The waits between five rounds, each 100 ms longer than the last; after the fifth
    // acknowledgement no timer is set.
    const int64_t delays[] = {50, 150, 250, 350};
    for (int round = 0; round < 5; round++) {
        timer_del(n->announce_timer);
        // The callback is called directly in place of waiting. It raises the announce bit, and the
        // guest's acknowledgement clears it and arms the next round.
        n->announce_timer->cb(n->announce_timer->opaque);
        EXPECT_TRUE(virtio_config_readw(m.vdev, VIRTIO_NET_CFG_STATUS) & VIRTIO_NET_S_ANNOUNCE);
        // Read before the acknowledgement, since the next expiry is counted from the moment it is
        // handled.
        const int64_t now = zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL);
        ASSERT_EQ(ctrl(VIRTIO_NET_CTRL_ANNOUNCE, VIRTIO_NET_CTRL_ANNOUNCE_ACK, ""), VIRTIO_NET_OK);
        EXPECT_FALSE(n->status & VIRTIO_NET_S_ANNOUNCE);
        if (round < 4) {
            ASSERT_TRUE(timer_pending(n->announce_timer));
            EXPECT_EQ(timer_expire_time_ns(n->announce_timer) / SCALE_MS - now, delays[round]);
        } else {
            EXPECT_FALSE(timer_pending(n->announce_timer));
        }
    }
    // No round pending: the acknowledgement is an error.
    EXPECT_EQ(ctrl(VIRTIO_NET_CTRL_ANNOUNCE, VIRTIO_NET_CTRL_ANNOUNCE_ACK, ""), VIRTIO_NET_ERR);
}

} // namespace
