// Packet buffers, ring buffers and the output queues: recycling, the
// half-full wake-up, the order of fast and batch sessions, and packets
// waiting for address resolution.
#include "util/osdep.h"

#include <vector>

#include "slirp-fixture.h"

using namespace slirp_test;

namespace {

// Shared by the whole test program and never reset by the stub below, so a test that counts
// wake-ups sets it to zero first.
int wakeups;

} // namespace

// The main loop's wake-up, counted.
void zyva_notify_event()
{
    wakeups++;
}

namespace {

using BufferTest = StackTest;

// A buffer's flags tell at allocation how it will end: the first MBUF_RECYCLED come without
// MBUF_DOFREE and go back to the free list, while the next one carries it and leaves the count as
// soon as it is freed.
TEST_F(BufferTest, OnlyTheFirstThirtyBuffersAreRecycled)
{
    std::vector<mbuf *> live;
    for (int i = 0; i < MBUF_RECYCLED; i++) {
        live.push_back(mbuf_get(slirp));
        EXPECT_FALSE(live.back()->flags & MBUF_DOFREE);
    }
    mbuf *extra = mbuf_get(slirp);
    EXPECT_TRUE(extra->flags & MBUF_DOFREE);
    EXPECT_EQ(slirp->mbuf_alloced, MBUF_RECYCLED + 1);
    mbuf_free(extra);
    EXPECT_EQ(slirp->mbuf_alloced, MBUF_RECYCLED);
    for (mbuf *m : live) {
        mbuf_free(m);
    }
    // A recycled buffer comes back with a fresh state.
    mbuf *again = mbuf_get(slirp);
    EXPECT_EQ(again->flags, MBUF_USEDLIST);
    EXPECT_EQ(again->len, 0);
    EXPECT_EQ(again->size, MBUF_INLINE_SIZE);
    // The count is unchanged although every buffer was freed and one taken again. It follows the
    // buffers that exist, including those on the free list, not the ones in use.
    EXPECT_EQ(slirp->mbuf_alloced, MBUF_RECYCLED);
    mbuf_free(again);
}

TEST_F(BufferTest, FreeingTwiceLeavesTheBufferOnTheFreeListOnce)
{
    mbuf *m = mbuf_get(slirp);
    mbuf_free(m);
    mbuf_free(m);
    int on_list = 0;
    // The list is circular and its head sits in the stack instance, so the walk ends on coming
    // back to the head, not on a null link.
    for (SlirpLink *l = slirp->m_freelist.next; l != &slirp->m_freelist; l = l->next) {
        on_list += mbuf_of(l) == m;
    }
    EXPECT_EQ(on_list, 1);
    EXPECT_EQ(m->flags, MBUF_FREELIST);
    // Freeing null has to be harmless too.
    mbuf_free(nullptr);
}

TEST_F(BufferTest, TrimGrowCatAndCopyIn)
{
    mbuf *m = mbuf_get(slirp);
    m->len = 100;
    // A negative count trims from the tail and a positive one, as further down, from the front.
    // Here all 100 bytes go and the length stops at zero.
    mbuf_trim(m, -100);
    EXPECT_EQ(m->len, 0);

    Bytes data = pattern(1500);
    memcpy(m->data, data.data(), 1000);
    m->len = 1000;
    mbuf *n = mbuf_get(slirp);
    memcpy(n->data, data.data() + 1000, 500);
    n->len = 500;
    mbuf_trim(m, 10);
    // 990 + 500 fit inline; growth starts past the inline area.
    mbuf_cat(m, n);
    // 1000 bytes less the 10 trimmed, plus 500. The content check starts at data.begin() + 10,
    // which shows that the trim took the front bytes and that the second buffer follows without a
    // gap.
    EXPECT_EQ(m->len, 1490);
    EXPECT_EQ(Bytes(m->data, m->data + m->len), Bytes(data.begin() + 10, data.end()));

    mbuf *big = mbuf_get(slirp);
    memcpy(big->data, data.data(), 1500);
    big->len = 1500;
    mbuf_grow(big, 5000);
    EXPECT_TRUE(big->flags & MBUF_EXT);
    EXPECT_EQ(big->size, 5000);
    EXPECT_EQ(Bytes(big->data, big->data + 1500), data);
    // The lookup covers the buffer's size, not its length: offset 4000 is past the 1500 bytes held
    // but within the 5000 reserved. The end is exclusive, so offset 5000 belongs to no buffer.
    EXPECT_EQ(mbuf_from_data(slirp, big->data + 4000), big);
    EXPECT_EQ(mbuf_from_data(slirp, big->data + 5000), nullptr);

    mbuf *dst = mbuf_get(slirp);
    // Moving the data pointer leaves exactly 10 bytes of room. A copy of 11 must fail and leave
    // the length at zero, while a copy of 10 just fits.
    dst->data += MBUF_INLINE_SIZE - 10;
    EXPECT_EQ(mbuf_copy_in(dst, big, 0, 11), -1);
    EXPECT_EQ(dst->len, 0);
    EXPECT_EQ(mbuf_copy_in(dst, big, 5, 10), 0);
    EXPECT_EQ(Bytes(dst->data, dst->data + 10), Bytes(data.begin() + 5, data.begin() + 15));
    mbuf_free(m);
    mbuf_free(big);
    mbuf_free(dst);
}

TEST(RingBuffer, DroppingBelowHalfWakesTheMainLoopOnce)
{
    sbuf sb = {};
    sbuf_reserve(&sb, 8192);
    // The count and the write pointer are set by hand to a consistent state, 4096 bytes held from
    // the start of the storage. The bytes themselves don't matter, as nothing reads them.
    sb.sb_cc = 4096;
    sb.sb_wptr = sb.sb_data + 4096;
    wakeups = 0;
    // Half of 8192 is 4096, so going from 4096 to 4095 crosses the mark and wakes the loop. The
    // next drop starts below it already and must stay silent.
    sbuf_drop(&sb, 1);
    EXPECT_EQ(wakeups, 1);
    EXPECT_EQ(sb.sb_cc, 4095u);
    sbuf_drop(&sb, 1);
    EXPECT_EQ(wakeups, 1);
    // More than is held drops what is held.
    sbuf_drop(&sb, 100000);
    EXPECT_EQ(sb.sb_cc, 0u);
    sbuf_free(&sb);
}

TEST_F(BufferTest, RingBufferWrapsOnPutAndCopy)
{
    sbuf sb = {};
    sbuf_reserve(&sb, 16);
    // With both pointers at 12 of 16, the put has to store 4 bytes at the end and 12 at the start.
    sb.sb_rptr = sb.sb_wptr = sb.sb_data + 12;
    mbuf *m = mbuf_get(slirp);
    Bytes data = pattern(20);
    memcpy(m->data, data.data(), 20);
    m->len = 20;
    // Only the free space is taken.
    sbuf_put(&sb, m);
    EXPECT_EQ(sb.sb_cc, 16u);
    // The write pointer is back where it began, just as in an empty buffer. Only sb_cc tells full
    // from empty.
    EXPECT_EQ(sb.sb_wptr, sb.sb_data + 12);
    uint8_t out[16];
    // Offset 2 from the read pointer is position 14, so the copy takes 2 bytes from the end of the
    // storage and 8 from its start.
    sbuf_copy(&sb, 2, 10, out);
    EXPECT_EQ(Bytes(out, out + 10), Bytes(data.begin() + 2, data.begin() + 12));
    mbuf_free(m);
    sbuf_free(&sb);
}

// Queues two sockets' packets while the runner is busy, then runs it once.
class QueueTest : public StackTest {
protected:
    void SetUp() override
    {
        StackTest::SetUp();
        // The guest's hardware address must be known beforehand, or the queued packets would wait
        // for address resolution instead of going out in the order under test.
        learn_guest();
        a = socket_new(slirp);
        b = socket_new(slirp);
        fast = socket_new(slirp);
        // The low-delay service type is what puts this socket's packets ahead of the batch
        // sessions.
        fast->so_iptos = IPTOS_LOWDELAY;
    }
    void TearDown() override
    {
        // A test that frees one of these sockets itself must put a new one in its place, or it
        // would be freed a second time here.
        for (SlirpSocket *so : {a, b, fast}) {
            socket_free(so);
        }
        StackTest::TearDown();
    }
    // A packet to the guest whose identification tells it apart.
    void queue(SlirpSocket *so, uint16_t tag)
    {
        // The tag travels in the identification field, bytes 4 and 5 of the IP header, where
        // sent_tags() reads it back. A null socket is allowed and stands for a packet without a
        // session.
        Ip4 h;
        h.src = ip4("10.0.2.2");
        h.dst = ip4("10.0.2.15");
        h.id = tag;
        Bytes p = ip_packet(h, udp(1, 2, {}));
        mbuf *m = mbuf_get(slirp);
        memcpy(m->data, p.data(), p.size());
        m->len = int(p.size());
        if_output(so, m);
    }
    std::vector<uint16_t> sent_tags()
    {
        std::vector<uint16_t> tags;
        for (const Bytes &p : ip_packets_sent()) {
            tags.push_back(get16(p, 4));
        }
        // Clearing the frames makes each call report only what was sent since the one before.
        frames.clear();
        return tags;
    }
    SlirpSocket *a, *b, *fast;
};

TEST_F(QueueTest, BatchSessionsShareTheLinkAndFastOnesGoFirst)
{
    // While this is set, if_output() only queues. Without it the packets would leave one by one
    // and there would be no order to observe.
    slirp->if_start_busy = true;
    queue(a, 1);
    queue(a, 2);
    queue(b, 11);
    queue(a, 3);
    queue(b, 12);
    queue(fast, 21);
    queue(fast, 22);
    queue(nullptr, 31);
    EXPECT_TRUE(frames.empty());
    slirp->if_start_busy = false;

    // Session a holds 1, 2 and 3, session b 11 and 12, and the packet without a socket is a
    // session of its own. Each run takes one packet from each, so b is done after the second run
    // and a after the third.
    if_start(slirp);
    // The whole fast session, then one packet of each batch session.
    EXPECT_EQ(sent_tags(), (std::vector<uint16_t>{21, 22, 1, 11, 31}));
    EXPECT_EQ(a->so_queued, 2);
    if_start(slirp);
    EXPECT_EQ(sent_tags(), (std::vector<uint16_t>{2, 12}));
    if_start(slirp);
    EXPECT_EQ(sent_tags(), (std::vector<uint16_t>{3}));
    EXPECT_EQ(a->so_queued, 0);
    EXPECT_EQ(a->so_nqueued, 0);
}

TEST_F(QueueTest, AFreedSocketsQueuedPacketsAreStillSent)
{
    slirp->if_start_busy = true;
    queue(b, 1);
    queue(b, 2);
    // The queued packets outlive their socket, so they must not lead back to it when sent. The new
    // socket gives TearDown() something valid to free.
    socket_free(b);
    b = socket_new(slirp);
    slirp->if_start_busy = false;
    if_start(slirp);
    if_start(slirp);
    EXPECT_EQ(sent_tags(), (std::vector<uint16_t>{1, 2}));
}

TEST_F(BufferTest, AnUnresolvedPacketAsksOnceAndIsDroppedAfterASecond)
{
    Ip4 h;
    h.src = ip4("10.0.2.2");
    h.dst = ip4("10.0.2.20");
    for (uint16_t id : {1, 2}) {
        h.id = id;
        Bytes p = ip_packet(h, udp(1, 2, {}));
        mbuf *m = mbuf_get(slirp);
        memcpy(m->data, p.data(), p.size());
        m->len = int(p.size());
        if_output(nullptr, m);
    }
    // One ARP request per packet, not one per run.
    if_start(slirp);
    ASSERT_EQ(frames.size(), 2u);
    for (const Bytes &f : frames) {
        // 14 bytes of Ethernet header and 28 of ARP. The type is at 12, the operation at 20 and
        // the address asked for at 38.
        EXPECT_EQ(f.size(), 42u);
        EXPECT_EQ(get16(f, 12), ETH_P_ARP);
        EXPECT_EQ(get16(f, 20), ARPOP_REQUEST);
        EXPECT_EQ(get32(f, 38), ntohl(ip4("10.0.2.20")));
    }
    frames.clear();
    // The limit is exclusive: after exactly 1000 ms both packets are still queued, and one
    // millisecond later the run drops them without sending anything.
    clock_ms += 1000;
    if_start(slirp);
    EXPECT_TRUE(frames.empty());
    EXPECT_FALSE(slirp_list_empty(&slirp->if_batchq));
    clock_ms += 1;
    if_start(slirp);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(slirp_list_empty(&slirp->if_batchq));
}

} // namespace
