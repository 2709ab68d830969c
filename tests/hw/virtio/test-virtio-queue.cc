// Split virtqueues on test RAM: popping chains, every guest error of the
// ring, indirect tables, notification suppression with and without event
// index, rewind, discard and available-byte counting.  Layouts, flags and
// the event-index rule come from the kernel's own headers.
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "kernel-ring.h"

#include "exec/address-spaces.h"
#include "exec/memory.h"

#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "util/main-loop.h"
#include "util/rcu.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Rings, buffers and indirect tables get areas of guest memory far enough apart that they don't
// overlap. With four entries the descriptors fill 64 bytes from here.
constexpr uint64_t RING = 0x1000;
constexpr uint64_t BUF = 0x40000;
// This area comes last because tables can be long: the biggest below has 100000 entries of 16
// bytes and runs 1,600,000 bytes up from here.
constexpr uint64_t TABLE = 0x80000;
// Nothing answers here.
constexpr uint64_t HOLE = 0x10000000;

// The shift is done in 64 bits because feature bits reach past 31: VIRTIO_F_VERSION_1 is bit 32,
// and shifting a plain int that far is undefined.
uint64_t bit(unsigned b)
{
    return uint64_t(1) << b;
}

// The other tests build their descriptors and read the rings with these constants. If one differed
// from the kernel's, those tests could still pass while a real driver failed.
TEST(VirtqueueLayout, FlagsAndFeatureBitsMatchTheKernel)
{
    EXPECT_EQ(VRING_DESC_F_NEXT, kernel_ring_value(KERNEL_DESC_F_NEXT));
    EXPECT_EQ(VRING_DESC_F_WRITE, kernel_ring_value(KERNEL_DESC_F_WRITE));
    EXPECT_EQ(VRING_DESC_F_INDIRECT, kernel_ring_value(KERNEL_DESC_F_INDIRECT));
    EXPECT_EQ(VRING_AVAIL_F_NO_INTERRUPT, kernel_ring_value(KERNEL_AVAIL_F_NO_INTERRUPT));
    EXPECT_EQ(VRING_USED_F_NO_NOTIFY, kernel_ring_value(KERNEL_USED_F_NO_NOTIFY));
    EXPECT_EQ(VIRTIO_RING_F_INDIRECT_DESC, kernel_ring_value(KERNEL_F_INDIRECT_DESC));
    EXPECT_EQ(VIRTIO_RING_F_EVENT_IDX, kernel_ring_value(KERNEL_F_EVENT_IDX));
    EXPECT_EQ(VRING_DESC_SIZE, kernel_ring_value(KERNEL_DESC_SIZE));
    EXPECT_EQ(VRING_USED_ELEM_SIZE, kernel_ring_value(KERNEL_USED_ELEM_SIZE));
}

// Fixture for one device whose queue 0 has its ring in test RAM. A test writes descriptors and
// publishes heads through r as the driver would, then calls the queue functions as a device would
// and reads the used ring back from guest memory.
class VirtqueueTest : public VirtioTest {
public:
    // Guest addresses and size of the current ring. They mean nothing until start() or a direct
    // assignment from ring_at() has filled them in.
    Ring r;

    // Features are negotiated before the rings are set because the mapped lengths depend on them:
    // the event index adds two bytes to both the available and the used ring.
    void start(uint64_t features, unsigned num = 4)
    {
        ASSERT_TRUE(make());
        negotiate(features);
        r = ring_at(RING, num);
        set_rings(0, r);
    }

    // Null means that there was nothing to pop or that the chain was refused. Otherwise the caller
    // owns the element and releases it with g_free, which does not give the chain back to the
    // ring; that takes a push, a detach or an unpop first.
    VirtQueueElement *pop()
    {
        return static_cast<VirtQueueElement *>(virtqueue_pop(vq(), sizeof(VirtQueueElement)));
    }

    // The used ring starts with 16-bit flags and a 16-bit index. Its 8-byte entries follow from
    // offset 4, so entry i has its id at 4 + 8 * i and its length at 8 + 8 * i.
    uint16_t used_idx() { return ram_r16(r.used + 2); }
};

TEST_F(VirtqueueTest, LegacyLayoutFollowsTheKernelRing)
{
    ASSERT_TRUE(make());
    for (unsigned num : {1u, 4u, 16u}) {
        SCOPED_TRACE(num);
        virtqueue_set_num(m.vdev, 0, int(num));
        // A legacy driver gives one address only, and the other two are derived from it and the
        // queue size, so the size has to be set first.
        virtqueue_set_desc_addr(m.vdev, 0, RING);
        EXPECT_EQ(virtqueue_get_avail_addr(m.vdev, 0), RING + 16 * num);
        // The used ring starts at the next 4096-byte boundary. With 4 entries, descriptors and
        // available ring end at 64 + 14 = 78, which rounds up to 4096.
        EXPECT_EQ(virtqueue_get_used_addr(m.vdev, 0) - RING, kernel_vring_used_offset(num, 4096));
        // For 4 entries the used part is 4 + 8 * 4 = 36 bytes, so the end is 4096 + 36 = 4132. The
        // kernel counts 4134, as it includes the 2-byte event field.
        EXPECT_EQ(virtqueue_get_used_addr(m.vdev, 0) - RING + virtqueue_get_used_size(m.vdev, 0),
                  kernel_vring_size(num, 4096) - 2)
            << "the size without the event field";
    }
}

TEST_F(VirtqueueTest, PopGivesReadableThenWritableBuffersAndPushWritesTheUsedEntry)
{
    start(0);
    // The chain starts at 2 rather than 0, so that a head index left at zero can't pass for the
    // right one.
    put_desc(r, 2, BUF, 16, VRING_DESC_F_NEXT, 3);
    put_desc(r, 3, BUF + 0x100, 32, VRING_DESC_F_WRITE);
    publish(r, 2);
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, 2u);
    ASSERT_EQ(e->out_num, 1u);
    ASSERT_EQ(e->in_num, 1u);
    EXPECT_EQ(e->out_addr[0], BUF);
    EXPECT_EQ(e->out_sg[0].iov_base, test_ram(BUF));
    EXPECT_EQ(e->out_sg[0].iov_len, 16u);
    EXPECT_EQ(e->in_addr[0], BUF + 0x100);
    EXPECT_EQ(e->in_sg[0].iov_len, 32u);
    // inuse counts chains popped and not yet given back; the push below brings it to 0 again.
    EXPECT_EQ(vq()->inuse, 1u);
    EXPECT_EQ(pop(), nullptr) << "one chain was published";

    virtqueue_push(vq(), e, 20);
    g_free(e);
    EXPECT_EQ(used_idx(), 1);
    // The used entry names the head of the chain, 2, and not its last descriptor, 3. The length
    // after it is the one given to the push.
    EXPECT_EQ(ram_r32(r.used + 4), 2u);
    EXPECT_EQ(ram_r32(r.used + 8), 20u);
    EXPECT_EQ(vq()->inuse, 0u);
    EXPECT_FALSE(m.vdev->broken);
}

TEST_F(VirtqueueTest, BufferAcrossTwoRamRegionsGivesTwoEntries)
{
    start(0);
    // The buffer starts 24 bytes below the second region, so 24 bytes lie in the first and 40 in
    // the second. The regions adjoin in guest addresses but not necessarily in host memory, which
    // is why one descriptor can give more than one entry.
    put_desc(r, 0, TEST_RAM2_BASE - 24, 64, 0);
    publish(r, 0);
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->out_num, 2u);
    EXPECT_EQ(e->out_addr[0], TEST_RAM2_BASE - 24);
    EXPECT_EQ(e->out_sg[0].iov_len, 24u);
    EXPECT_EQ(e->out_addr[1], TEST_RAM2_BASE);
    EXPECT_EQ(e->out_sg[1].iov_len, 40u);
    EXPECT_EQ(e->out_sg[1].iov_base, test_ram(TEST_RAM2_BASE));
    virtqueue_push(vq(), e, 0);
    g_free(e);
}

TEST_F(VirtqueueTest, IndirectTableEntriesBecomeTheElement)
{
    start(bit(VIRTIO_RING_F_INDIRECT_DESC));
    // Next fields inside a table index the table, not the ring: entries 0, 1 and 2 chain here
    // although the ring itself uses only descriptor 1.
    put_desc_at(TABLE, 0, BUF, 8, VRING_DESC_F_NEXT, 1);
    put_desc_at(TABLE, 1, BUF + 0x10, 512, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT, 2);
    put_desc_at(TABLE, 2, BUF + 0x400, 1, VRING_DESC_F_WRITE);
    put_desc(r, 1, TABLE, 3 * 16, VRING_DESC_F_INDIRECT);
    publish(r, 1);
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    // The element carries the ring's head, since that is what the driver expects back; table
    // positions don't show up in it.
    EXPECT_EQ(e->index, 1u);
    EXPECT_EQ(e->out_num, 1u);
    ASSERT_EQ(e->in_num, 2u);
    EXPECT_EQ(e->in_addr[0], BUF + 0x10);
    EXPECT_EQ(e->in_sg[1].iov_len, 1u);
    // 513 is all that the chain can take: the writable buffers of 512 and 1 bytes.
    virtqueue_push(vq(), e, 513);
    g_free(e);
    EXPECT_EQ(ram_r32(r.used + 8), 513u);
}

// Each row publishes one bad chain (or a bad ring); pop must refuse it,
// print the message, break the device and, for a version-1 driver only,
// ask for a reset with a configuration interrupt.
struct GuestErrorRow {
    const char *what;
    // Only a part of the printed text; it is searched for in the captured output.
    const char *message;
    // Runs on a freshly reset device with zeroed RAM and an empty ring, just before the pop that
    // must fail.
    std::function<void(VirtqueueTest *, VirtioTest::Ring &)> setup;
};

TEST_F(VirtqueueTest, EveryRingGuestErrorBreaksTheDevice)
{
    const GuestErrorRow rows[] = {
        {"zero-length buffer", "virtio: zero sized buffers are not allowed",
         [](VirtqueueTest *t, Ring &r) {
             t->put_desc(r, 0, BUF, 0, 0);
             t->publish(r, 0);
         }},
        {"readable after writable", "Incorrect order for descriptors",
         [](VirtqueueTest *t, Ring &r) {
             // Within a chain all readable buffers must come before the writable ones, so the
             // readable descriptor 1 is out of place after descriptor 0.
             t->put_desc(r, 0, BUF, 16, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT, 1);
             t->put_desc(r, 1, BUF + 16, 16, 0);
             t->publish(r, 0);
         }},
        {"next fields loop", "Looped descriptor",
         [](VirtqueueTest *t, Ring &r) {
             t->put_desc(r, 0, BUF, 16, VRING_DESC_F_NEXT, 1);
             t->put_desc(r, 1, BUF + 16, 16, VRING_DESC_F_NEXT, 0);
             t->publish(r, 0);
         }},
        {"indirect table of 24 bytes", "Invalid size for indirect buffer table",
         [](VirtqueueTest *t, Ring &r) {
             // A table must hold whole 16-byte descriptors, and 24 bytes are one and a half.
             t->put_desc(r, 0, TABLE, 24, VRING_DESC_F_INDIRECT);
             t->publish(r, 0);
         }},
        {"indirect table of 0 bytes", "Invalid size for indirect buffer table",
         [](VirtqueueTest *t, Ring &r) {
             // Zero is a multiple of 16, so a check of the remainder alone would let this table
             // through.
             t->put_desc(r, 0, TABLE, 0, VRING_DESC_F_INDIRECT);
             t->publish(r, 0);
         }},
        {"avail idx moved by num + 1", "Guest moved used index from 0 to 5",
         [](VirtqueueTest *, Ring &r) { ram_w16(r.avail + 2, uint16_t(r.num + 1)); }},
        {"head beyond the ring", "Guest says index 4 is available",
         [](VirtqueueTest *t, Ring &r) { t->publish(r, 4); }},
        {"next beyond the ring", "Desc next is 9",
         [](VirtqueueTest *t, Ring &r) {
             t->put_desc(r, 0, BUF, 16, VRING_DESC_F_NEXT, 9);
             t->publish(r, 0);
         }},
        // Tables are read in place like the rings.
        {"indirect table outside RAM", "Cannot map indirect buffer",
         [](VirtqueueTest *t, Ring &r) {
             t->put_desc(r, 0, HOLE, 3 * 16, VRING_DESC_F_INDIRECT);
             t->publish(r, 0);
         }},
        // The top page is a hole; going on at page 0 would hand the device
        // RAM the driver never named.
        {"a buffer wrapping past 2^64", "virtio: bogus descriptor or out of resources",
         [](VirtqueueTest *t, Ring &r) {
             // 0x2000 bytes from here cover the top page and then, after the address wraps to 0,
             // the first page of RAM.
             t->put_desc(r, 0, 0xFFFFFFFFFFFFF000, 0x2000, VRING_DESC_F_WRITE);
             t->publish(r, 0);
         }},
        {"1025 buffers in an indirect table",
         "virtio: too many write descriptors in indirect table",
         [](VirtqueueTest *t, Ring &r) {
             // An element holds at most 1024 buffers, so this chain is one too long although its
             // table has a valid size.
             for (unsigned i = 0; i < 1025; i++) {
                 t->put_desc_at(TABLE, i, BUF + i, 1, VRING_DESC_F_NEXT, uint16_t(i + 1));
             }
             t->put_desc(r, 0, TABLE, 1025 * 16, VRING_DESC_F_INDIRECT);
             t->publish(r, 0);
         }},
        {"more chains in use than the ring holds", "Virtqueue size exceeded",
         [](VirtqueueTest *t, Ring &r) {
             t->put_desc(r, 0, BUF, 16, 0);
             // Each popped element is freed without being pushed, so its chain stays in use. After
             // four rounds inuse equals the ring size, and the fifth chain, which the test itself
             // pops, has to be refused even though the available index moved by only one.
             for (unsigned i = 0; i < r.num; i++) {
                 t->publish(r, 0);
                 g_free(t->pop());
             }
             t->publish(r, 0);
         }},
    };
    ASSERT_TRUE(make());
    for (bool version_1 : {false, true}) {
        for (const GuestErrorRow &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (version_1 ? " (version 1)" : " (legacy)"));
            // Only a reset takes the device out of the broken state the previous row left it in.
            virtio_reset(m.vdev);
            // Descriptors, indexes and tables from the row before would otherwise still be in RAM
            // and could change which error is found first.
            memset(test_ram(0), 0, 2 * TEST_RAM_SIZE);
            // The fixture's count of published chains has to restart with the zeroed ring.
            // Otherwise the next index would jump ahead and raise the error for a moved index
            // instead of the row's own.
            avail_idx = 0;
            negotiate(version_1 ? bit(VIRTIO_F_VERSION_1) : 0);
            // The rings are set before DRIVER_OK, as a driver does.
            r = ring_at(RING, 4);
            set_rings(0, r);
            // FEATURES_OK belongs to the version 1 handshake, so a legacy driver doesn't set it.
            // The same value serves below to show which bits the error added.
            uint8_t status =
                VIRTIO_CONFIG_S_DRIVER_OK | (version_1 ? VIRTIO_CONFIG_S_FEATURES_OK : 0);
            ASSERT_EQ(virtio_set_status(m.vdev, status), 0);
            // Setup may have notified already; from here on the log holds only what the bad chain
            // causes.
            m.log.notified.clear();

            testing::internal::CaptureStderr();
            row.setup(this, r);
            VirtQueueElement *e = pop();
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(e, nullptr);
            g_free(e);
            EXPECT_NE(err.find(row.message), std::string::npos) << err;
            EXPECT_TRUE(m.vdev->broken);
            if (version_1) {
                EXPECT_EQ(m.vdev->status, status | VIRTIO_CONFIG_S_NEEDS_RESET);
                // Bit 0 is the queue interrupt and bit 1 the configuration change; both are set
                // here.
                EXPECT_EQ(m.vdev->isr.load(), 0x03);
                EXPECT_EQ(m.log.notified, std::vector<uint16_t>{VIRTIO_VECTOR_NONE});
            } else {
                // The reset request is a version 1 status bit that a legacy driver doesn't know,
                // so its status and interrupt state must stay untouched.
                EXPECT_EQ(m.vdev->status, status);
                EXPECT_EQ(m.vdev->isr.load(), 0);
                EXPECT_TRUE(m.log.notified.empty());
            }
        }
    }
}

// Buffers that reach no memory fail their one request: the element comes
// out marked unbacked, the device goes on, and pushing it releases what the
// pop took, so the next such element maps as well.
TEST_F(VirtqueueTest, BuffersOutsideRamGiveAnUnbackedElementAndTheDeviceGoesOn)
{
    struct Row {
        const char *what;
        std::vector<std::pair<uint64_t, uint32_t>> buffers;
    };
    // One piece without memory marks the whole element, even when another buffer is in RAM, as in
    // the last row.
    const Row rows[] = {
        {"one buffer in a hole", {{HOLE, 16}}},
        {"two buffers in holes", {{HOLE, 16}, {HOLE + 0x1000, 16}}},
        {"a buffer longer than the bounce buffer", {{HOLE, 0x3000}}},
        {"RAM, then a hole", {{BUF, 16}, {HOLE, 0x2000}}},
    };
    start(0);
    uint16_t done = 0;
    // The second round repeats every row after all of them have been pushed, so anything a pop
    // took and a push failed to release would show up here.
    for (int round = 0; round < 2; round++) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (round ? ", again" : ""));
            for (size_t i = 0; i < row.buffers.size(); i++) {
                bool more = i + 1 < row.buffers.size();
                put_desc(r, unsigned(i), row.buffers[i].first, row.buffers[i].second,
                         more ? VRING_DESC_F_NEXT : 0, uint16_t(more ? i + 1 : 0));
            }
            publish(r, 0);
            VirtQueueElement *e = pop();
            ASSERT_NE(e, nullptr);
            EXPECT_TRUE(e->unbacked);
            size_t total = 0;
            // Lengths are summed instead of counting entries because a long buffer may be split.
            // RAM followed by a hole, for instance, must add up to 16 + 0x2000 = 8208 bytes.
            for (unsigned i = 0; i < e->out_num; i++) {
                total += e->out_sg[i].iov_len;
            }
            uint32_t want = 0;
            for (const auto &b : row.buffers) {
                want += b.second;
            }
            EXPECT_EQ(total, want) << "every byte of the chain has an entry";
            virtqueue_push(vq(), e, 0);
            g_free(e);
            // The count runs on across rows and rounds, so it reaches 8: an unbacked request still
            // gets its used entry.
            EXPECT_EQ(used_idx(), ++done);
            EXPECT_FALSE(m.vdev->broken);
        }
    }
    // A chain in RAM after them is served in place.
    put_desc(r, 0, BUF, 16, 0);
    publish(r, 0);
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->unbacked);
    EXPECT_EQ(e->out_sg[0].iov_base, test_ram(BUF));
    virtqueue_push(vq(), e, 0);
    g_free(e);
}

// Writable buffers that reach no memory are mapped onto a sink of their
// element's own: requests popped on a thread without the big lock (where
// every such piece goes to a sink) and served at once write different
// bytes, and what they leave is never read back through a readable piece,
// which reads zeros.
TEST_F(VirtqueueTest, EachElementWritesItsOwnSink)
{
    start(0);
    put_desc(r, 0, HOLE, 16, VRING_DESC_F_NEXT, 1);
    put_desc(r, 1, HOLE + 0x1000, 0x3000, VRING_DESC_F_WRITE);
    put_desc(r, 2, HOLE + 0x10000, 16, VRING_DESC_F_NEXT, 3);
    put_desc(r, 3, HOLE + 0x20000, 0x3000, VRING_DESC_F_WRITE);
    publish(r, 0);
    publish(r, 2);
    VirtQueueElement *e[2] = {};
    // A new thread doesn't hold the big lock, which the first check confirms. Joining at once
    // makes both elements visible here before they are looked at.
    std::thread([&] {
        ASSERT_FALSE(zyva_mutex_iothread_locked());
        e[0] = pop();
        e[1] = pop();
    }).join();
    ASSERT_NE(e[0], nullptr);
    ASSERT_NE(e[1], nullptr);
    for (VirtQueueElement *el : e) {
        EXPECT_TRUE(el->unbacked);
        ASSERT_EQ(el->out_num, 1u);
        ASSERT_EQ(el->in_num, 1u);
        EXPECT_EQ(el->in_sg[0].iov_len, 0x3000u);
    }
    EXPECT_NE(e[0]->in_sg[0].iov_base, e[1]->in_sg[0].iov_base);
    // Both requests fill their buffers at once.
    std::thread writers[2];
    for (int i = 0; i < 2; i++) {
        writers[i] = std::thread(
            [el = e[i], i] { memset(el->in_sg[0].iov_base, 0xa0 + i, el->in_sg[0].iov_len); });
    }
    for (std::thread &t : writers) {
        t.join();
    }
    for (int i = 0; i < 2; i++) {
        const auto *in = static_cast<const uint8_t *>(e[i]->in_sg[0].iov_base);
        // One sink must hold 0x3000 bytes of 0xa0 and the other as many of 0xa1. With shared
        // memory, one writer would have overwritten some of the other's bytes.
        EXPECT_EQ(std::count(in, in + 0x3000, uint8_t(0xa0 + i)), 0x3000) << i;
        const auto *out = static_cast<const uint8_t *>(e[i]->out_sg[0].iov_base);
        // The readable pieces must still be zero after both writers have finished, so nothing
        // written to a sink leaks into them.
        EXPECT_EQ(std::count(out, out + 16, 0), 16) << i;
    }
    for (VirtQueueElement *el : e) {
        virtqueue_push(vq(), el, 0);
        g_free(el);
    }
    EXPECT_EQ(used_idx(), 2);
    EXPECT_FALSE(m.vdev->broken);
}

// A ring that stops being RAM (a window put over it) loses its caches when
// the memory map changes: caches keep no translation, so kept ones would go
// on reaching whatever now lies there.
TEST_F(VirtqueueTest, ARingThatStopsBeingRamIsDroppedWhenTheMapChanges)
{
    start(bit(VIRTIO_F_VERSION_1));
    ASSERT_NE(vq()->vring.caches.load(), nullptr);
    // Unnamed: the region keeps its creation reference for the process.
    static MemoryRegion window;
    memory_region_init_io(&window, nullptr, nullptr, nullptr, nullptr, 0x1000);
    testing::internal::CaptureStderr();
    // Priority 1 puts the window above the RAM at the same address. The rings are mapped again
    // within this call, so the capture has to begin before it.
    memory_region_add_subregion_overlap(get_system_memory(), RING, &window, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot map desc"), std::string::npos) << err;
    EXPECT_TRUE(m.vdev->broken);
    EXPECT_EQ(vq()->vring.caches.load(), nullptr);
    EXPECT_TRUE(virtqueue_is_empty(vq()));
    // System memory is shared by the whole process, so the window must go before another test puts
    // its ring at this address.
    memory_region_del_subregion(get_system_memory(), &window);
    virtio_reset(m.vdev);
}

// Rings are used in place, from I/O threads too: one outside RAM is refused
// when the queue is set up and the queue is never read there.
TEST_F(VirtqueueTest, RingsOutsideRamAreRefusedWhenTheQueueIsSetUp)
{
    struct Row {
        const char *what;
        uint64_t desc, avail, used;
        const char *message;
    };
    // Valid addresses for all three parts. Each row replaces just one, so the message must name
    // that part.
    const Ring ram = ring_at(RING, 4);
    const Row rows[] = {
        {"descriptor table", HOLE, ram.avail, ram.used, "Cannot map desc"},
        {"available ring", ram.desc, HOLE, ram.used, "Cannot map avail"},
        {"used ring", ram.desc, ram.avail, HOLE, "Cannot map used"},
        {"used ring running off RAM", ram.desc, ram.avail, TEST_RAM2_BASE * 2 - 8,
         "Cannot map used"},
    };
    ASSERT_TRUE(make());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Clears the broken state from the row before, which would otherwise satisfy the checks on
        // its own.
        virtio_reset(m.vdev);
        negotiate(bit(VIRTIO_F_VERSION_1));
        testing::internal::CaptureStderr();
        // The refusal comes from this call and not from a later pop, so only this call is
        // captured.
        virtqueue_set_rings(m.vdev, 0, row.desc, row.avail, row.used);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(row.message), std::string::npos) << err;
        EXPECT_TRUE(m.vdev->broken);
        EXPECT_NE(m.vdev->status & VIRTIO_CONFIG_S_NEEDS_RESET, 0);
        EXPECT_TRUE(virtqueue_is_empty(vq()));
        EXPECT_EQ(pop(), nullptr);
    }
}

TEST_F(VirtqueueTest, BrokenDevicePopsNothingAndFillWritesNothing)
{
    start(0);
    put_desc(r, 0, BUF, 16, VRING_DESC_F_WRITE);
    publish(r, 0);
    // The same head is published twice: one chain is popped and one stays waiting, which lets the
    // test tell a truly empty queue from one that merely reads as empty.
    publish(r, 0);
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    testing::internal::CaptureStderr();
    virtio_device_error(m.vdev, "test fault");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pop(), nullptr);
    EXPECT_TRUE(virtqueue_is_empty(vq())) << "a chain is published, but none will pop";
    // The element was popped before the error, so it still has to be given back. Fill and flush
    // lower inuse to 0 for it but leave the used index at 0.
    virtqueue_fill(vq(), e, 16, 0);
    virtqueue_flush(vq(), 1);
    g_free(e);
    EXPECT_EQ(ram_r32(r.used + 4), 0u);
    EXPECT_EQ(used_idx(), 0);
    EXPECT_EQ(vq()->inuse, 0u);
    EXPECT_TRUE(m.log.notified.empty());

    // Reset makes it work again.
    virtio_reset(m.vdev);
    EXPECT_FALSE(m.vdev->broken);
}

struct BackingRow {
    const char *what;
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    // What the popped element must say about the descriptor built from the fields above.
    bool unbacked;
};

TEST_F(VirtqueueTest, ABufferOutsideMemoryPopsMarkedUnbacked)
{
    // Crossing from one RAM region to the next is still backed: 16 bytes from 8 below the border
    // give 8 on each side. The last row ends exactly at 2^64 without wrapping, so it pops as
    // unbacked, whereas a buffer reaching further is a guest error.
    const BackingRow rows[] = {
        {"readable RAM", BUF, 16, 0, false},
        {"writable RAM across both regions", TEST_RAM2_BASE - 8, 16, VRING_DESC_F_WRITE, false},
        {"readable hole", 0x10000000, 16, 0, true},
        {"writable hole", 0x10000000, 512, VRING_DESC_F_WRITE, true},
        {"the last page of the address space", 0xFFFFFFFFFFFFF000, 0x1000, VRING_DESC_F_WRITE,
         true},
    };
    start(0);
    for (const BackingRow &row : rows) {
        SCOPED_TRACE(row.what);
        put_desc(r, 0, row.addr, row.len, row.flags);
        publish(r, 0);
        VirtQueueElement *e = pop();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->unbacked, row.unbacked);
        // Giving it back frees the bounce buffer for the next row.
        virtqueue_push(vq(), e, 0);
        g_free(e);
    }
    EXPECT_FALSE(m.vdev->broken);
}

// (used_event, used idx at the last interrupt, used idx now).
struct EventRow {
    uint16_t event;
    uint16_t old_idx;
    uint16_t new_idx;
};

TEST_F(VirtqueueTest, EventIndexDecidesInterruptsLikeTheKernelRule)
{
    // An interrupt is due if new - event - 1 is less than new - old, both in 16 bits. {5, 5, 7}
    // gives 1 < 2, so yes; {5, 6, 7} gives 1 < 1, so no; {0xFFFF, 0xFFFE, 1} gives 1 < 3 across
    // the wrap, so yes; {10, 2, 5} gives 65530 < 3, so no.
    const EventRow rows[] = {
        {5, 5, 7}, {5, 6, 7}, {0, 0, 1}, {0, 1, 2}, {0xFFFF, 0xFFFE, 1}, {3, 0, 3}, {10, 2, 5},
    };
    start(bit(VIRTIO_RING_F_EVENT_IDX));
    for (const EventRow &row : rows) {
        SCOPED_TRACE(testing::Message() << row.event << " " << row.old_idx << " " << row.new_idx);
        // The driver's used_event follows the available entries: 4 bytes of flags and index plus 4
        // entries of 2 bytes put it at offset 12.
        ram_w16(r.avail + 4 + 2 * r.num, row.event);
        // The state is planted directly, so any pair of indexes can be tried without pushing that
        // many chains.
        vq()->signalled_used_valid = true;
        vq()->signalled_used = row.old_idx;
        vq()->used_idx = row.new_idx;
        m.log.notified.clear();
        virtio_notify(m.vdev, vq());
        bool expect = kernel_vring_need_event(row.event, row.new_idx, row.old_idx);
        EXPECT_EQ(!m.log.notified.empty(), expect);
    }
    // The first decision after a reset interrupts whatever the event says.
    ram_w16(r.avail + 4 + 2 * r.num, 100);
    // With old and new index both 7 no entry was added, and the rule alone would stay silent. The
    // interrupt comes only from the saved index being marked invalid.
    vq()->signalled_used_valid = false;
    vq()->signalled_used = 7;
    vq()->used_idx = 7;
    m.log.notified.clear();
    virtio_notify(m.vdev, vq());
    EXPECT_EQ(m.log.notified.size(), 1u);
}

TEST_F(VirtqueueTest, NoInterruptFlagSuppressesUnlessNotifyOnEmptyApplies)
{
    start(0);
    // The flags are the first word of the available ring, and the driver writes them.
    ram_w16(r.avail, VRING_AVAIL_F_NO_INTERRUPT);
    virtio_notify(m.vdev, vq());
    EXPECT_TRUE(m.log.notified.empty());

    // With this feature the interrupt is sent despite the flag, but only while no chain is waiting
    // and none is in use.
    virtio_set_features(m.vdev, bit(VIRTIO_F_NOTIFY_ON_EMPTY));
    virtio_notify(m.vdev, vq());
    EXPECT_EQ(m.log.notified.size(), 1u) << "empty queue, nothing in use";
    EXPECT_EQ(m.vdev->isr.load(), VIRTIO_ISR_QUEUE);

    put_desc(r, 0, BUF, 16, 0);
    publish(r, 0);
    m.log.notified.clear();
    virtio_notify(m.vdev, vq());
    EXPECT_TRUE(m.log.notified.empty()) << "a chain is waiting";
}

TEST_F(VirtqueueTest, KickSuppressionUsesTheUsedFlagsOrTheAvailEvent)
{
    start(0);
    // Without the event index the device asks for no kicks through a flag in the used ring.
    virtqueue_set_notification(vq(), false);
    EXPECT_EQ(ram_r16(r.used), VRING_USED_F_NO_NOTIFY);
    virtqueue_set_notification(vq(), true);
    EXPECT_EQ(ram_r16(r.used), 0);

    virtio_reset(m.vdev);
    negotiate(bit(VIRTIO_RING_F_EVENT_IDX));
    set_rings(0, r);
    // With the event index, enabling kicks copies the available index, 3, to the field behind the
    // used entries, at 4 + 8 * 4 = 36. The driver then kicks for the next chain it adds, and the
    // flag word stays 0.
    ram_w16(r.avail + 2, 3);
    virtqueue_set_notification(vq(), true);
    EXPECT_EQ(ram_r16(r.used + 4 + 8 * r.num), 3);
    EXPECT_EQ(ram_r16(r.used), 0);
}

TEST_F(VirtqueueTest, RewindRefusesMoreThanInUse)
{
    start(0);
    put_desc(r, 0, BUF, 16, 0);
    publish(r, 0);
    publish(r, 0);
    VirtQueueElement *a = pop();
    VirtQueueElement *b = pop();
    ASSERT_TRUE(a && b);
    // Detaching releases the mappings and lowers inuse but leaves last_avail_idx at 2. The count
    // is then put back by hand, so that the rewind has two chains to take back.
    virtqueue_detach(vq(), a, 0);
    virtqueue_detach(vq(), b, 0);
    vq()->inuse = 2;
    // A refused rewind must change nothing; the read position stays at 2.
    EXPECT_FALSE(virtqueue_rewind(vq(), 3));
    EXPECT_EQ(vq()->last_avail_idx, 2);
    EXPECT_TRUE(virtqueue_rewind(vq(), 2));
    EXPECT_EQ(vq()->last_avail_idx, 0);
    EXPECT_EQ(vq()->inuse, 0u);
    g_free(a);
    g_free(b);
    VirtQueueElement *again = pop();
    ASSERT_NE(again, nullptr) << "a rewound chain pops again";
    g_free(again);
}

TEST_F(VirtqueueTest, UnpopReturnsTheSameChainNext)
{
    start(0);
    put_desc(r, 3, BUF, 16, 0);
    publish(r, 3);
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    // Moves the read position back by one and drops the mappings. The element itself remains the
    // caller's to free.
    virtqueue_unpop(vq(), e, 0);
    g_free(e);
    e = pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, 3u);
    g_free(e);
}

TEST_F(VirtqueueTest, DiscardAllCompletesEveryChainWithLengthZero)
{
    start(0);
    for (uint16_t h : {0, 1, 2}) {
        put_desc(r, h, BUF, 16, VRING_DESC_F_WRITE);
        publish(r, h);
    }
    for (unsigned i = 0; i < 3; i++) {
        // The length fields are filled with a marker first, because in fresh memory a zero would
        // not prove that the discard wrote it.
        ram_w32(r.used + 8 + 8 * i, 0xDEAD);
    }
    EXPECT_EQ(virtqueue_discard_all(vq()), 3u);
    EXPECT_EQ(used_idx(), 3);
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(ram_r32(r.used + 4 + 8 * i), i);
        EXPECT_EQ(ram_r32(r.used + 8 + 8 * i), 0u);
    }
    EXPECT_TRUE(virtqueue_is_empty(vq()));
    EXPECT_EQ(vq()->inuse, 0u);
}

TEST_F(VirtqueueTest, CountAvailBytesWithZeroLimitsStopsAtTheFirstDescriptor)
{
    start(0);
    put_desc(r, 0, BUF, 100, VRING_DESC_F_NEXT, 1);
    put_desc(r, 1, BUF + 0x100, 200, VRING_DESC_F_WRITE);
    publish(r, 0);
    // Both start at 1 to show that the call sets them even where the result is 0.
    unsigned in = 1;
    unsigned out = 1;
    // Limits of zero are met as soon as one descriptor has been added: the readable 100 bytes are
    // counted, and the writable 200 behind them are not reached.
    virtqueue_count_avail_bytes(vq(), &in, &out, 0, 0);
    EXPECT_EQ(out, 100u);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(vq()->last_avail_idx, 0) << "counting consumes nothing";
}

TEST_F(VirtqueueTest, CountAvailBytesCountsAnIndirectAndADirectChainInFull)
{
    start(bit(VIRTIO_RING_F_INDIRECT_DESC));
    put_desc_at(TABLE, 0, BUF, 10, VRING_DESC_F_NEXT, 1);
    put_desc_at(TABLE, 1, BUF + 0x100, 20, VRING_DESC_F_WRITE);
    put_desc(r, 0, TABLE, 32, VRING_DESC_F_INDIRECT);
    put_desc(r, 1, BUF + 0x200, 30, VRING_DESC_F_NEXT, 2);
    put_desc(r, 2, BUF + 0x300, 40, VRING_DESC_F_WRITE);
    publish(r, 0);
    publish(r, 1);
    unsigned in = 0;
    unsigned out = 0;
    // Limits this high never end the walk early, so both chains count: 10 + 30 = 40 readable and
    // 20 + 40 = 60 writable bytes.
    virtqueue_count_avail_bytes(vq(), &in, &out, UINT_MAX, UINT_MAX);
    EXPECT_EQ(out, 40u);
    EXPECT_EQ(in, 60u);
    EXPECT_TRUE(virtqueue_has_avail_bytes(vq(), 60, 40));
    // One byte more than the 60 writable ones is too much, even though no readable bytes are asked
    // for.
    EXPECT_FALSE(virtqueue_has_avail_bytes(vq(), 61, 0));
    EXPECT_FALSE(m.vdev->broken);
}

TEST_F(VirtqueueTest, CountAvailBytesIsBoundedOverAHugeIndirectChain)
{
    // 100,000 one-byte buffers: no request may hold more than 1024, so the
    // walk stops there instead of reading the whole table.
    constexpr unsigned ENTRIES = 100000;
    start(bit(VIRTIO_RING_F_INDIRECT_DESC));
    // Next fields have 16 bits, so the chain runs through the first 65536
    // entries and around again.
    for (unsigned i = 0; i < ENTRIES; i++) {
        put_desc_at(TABLE, i, BUF, 1, VRING_DESC_F_NEXT, uint16_t(i + 1));
    }
    put_desc(r, 0, TABLE, ENTRIES * 16, VRING_DESC_F_INDIRECT);
    publish(r, 0);
    unsigned in = 0;
    unsigned out = 0;
    virtqueue_count_avail_bytes(vq(), &in, &out, UINT_MAX, UINT_MAX);
    // At one byte per buffer the sum equals the number of entries visited. Stopping here is not an
    // error: the device stays usable, while popping a chain this long would break it.
    EXPECT_EQ(out, VIRTQUEUE_MAX_ENTRIES);
    EXPECT_EQ(in, 0u);
    EXPECT_FALSE(m.vdev->broken);
}

TEST_F(VirtqueueTest, CountAvailBytesSumsBeyondThirtyTwoBits)
{
    start(0);
    put_desc(r, 0, BUF, 0x80000000u, VRING_DESC_F_NEXT, 1);
    put_desc(r, 1, BUF, 0x80000000u, 0);
    publish(r, 0);
    // The two lengths add up to 2^32. A 32-bit sum would wrap to 0 and the request would seem not
    // to fit.
    EXPECT_TRUE(virtqueue_has_avail_bytes(vq(), 0, UINT_MAX));
}

TEST_F(VirtqueueTest, FeatureChangeRemapsTheRingsWithTheEventFields)
{
    start(0);
    VringCaches *before = vq()->vring.caches.load();
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->used.len, 4 + 8 * r.num);
    // The rings are already mapped, so the change has to replace the caches. The old pointer is
    // only compared afterwards and not followed, as what it pointed to may be gone.
    negotiate(bit(VIRTIO_RING_F_EVENT_IDX));
    VringCaches *after = vq()->vring.caches.load();
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    // With 4 entries the used ring grows from 36 to 38 bytes, and the available ring below comes
    // to 4 + 8 + 2 = 14.
    EXPECT_EQ(after->used.len, 4 + 8 * r.num + 2);
    EXPECT_EQ(after->avail.len, 4 + 2 * r.num + 2);
}

TEST_F(VirtqueueTest, QueueWithoutCachesReadsAsEmpty)
{
    // As after a mapping that failed: addresses set, no caches.
    start(0);
    virtio_reset(m.vdev);
    // The fields are written directly, because the setter functions would map the rings and create
    // caches.
    vq()->vring.desc = RING;
    vq()->vring.avail = RING + 64;
    EXPECT_EQ(vq()->vring.caches.load(), nullptr);
    EXPECT_TRUE(virtqueue_is_empty(vq()));
    // Suppressing kicks, notifying and popping must each cope with missing caches, since an
    // address being set doesn't mean the ring can be reached.
    virtqueue_set_notification(vq(), false);
    virtio_notify(m.vdev, vq());
    EXPECT_EQ(pop(), nullptr);
}

TEST_F(VirtqueueTest, ElementSurvivesSaveAndLoad)
{
    start(0);
    put_desc(r, 0, BUF, 16, VRING_DESC_F_NEXT, 1);
    put_desc(r, 1, BUF + 0x100, 32, VRING_DESC_F_WRITE);
    publish(r, 0);
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    GByteArray *out = g_byte_array_new();
    {
        ZYVAFile *f = zyva_file_new_output_buffer(out);
        virtqueue_element_save(f, e);
        // Closing writes out what the file still buffers, so the array is complete only after
        // this.
        zyva_file_close(f);
    }
    std::vector<uint8_t> bytes(out->data, out->data + out->len);
    g_byte_array_free(out, TRUE);
    ASSERT_EQ(bytes.size(), sizeof(VirtQueueElementRecord));
    ZYVAFile *f = zyva_file_new_input_buffer(bytes);
    // Loading allocates a new element of the given size and maps its buffers again from the saved
    // guest addresses, which is why the host pointers can be checked against test RAM.
    auto *l = static_cast<VirtQueueElement *>(virtqueue_element_load(m.vdev, f, sizeof(*e)));
    zyva_file_close(f);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->index, 0u);
    ASSERT_EQ(l->out_num, 1u);
    ASSERT_EQ(l->in_num, 1u);
    EXPECT_EQ(l->in_sg[0].iov_base, test_ram(BUF + 0x100));
    EXPECT_EQ(l->in_sg[0].iov_len, 32u);
    virtqueue_push(vq(), e, 0);
    g_free(e);
    // Both elements stand for the same chain, so only the original goes into the used ring; the
    // loaded one just drops its mappings.
    virtqueue_detach(vq(), l, 0);
    g_free(l);

    // Counts above the element limit are refused.
    VirtQueueElementRecord rec{};
    // One above the limit of 1024. The counts come from the stream and must be checked before they
    // are used to fill the element's arrays.
    rec.in_num = 1025;
    std::vector<uint8_t> bad(reinterpret_cast<uint8_t *>(&rec),
                             reinterpret_cast<uint8_t *>(&rec) + sizeof(rec));
    f = zyva_file_new_input_buffer(bad);
    testing::internal::CaptureStderr();
    EXPECT_EQ(virtqueue_element_load(m.vdev, f, sizeof(VirtQueueElement)), nullptr);
    testing::internal::GetCapturedStderr();
    zyva_file_close(f);
}

} // namespace
