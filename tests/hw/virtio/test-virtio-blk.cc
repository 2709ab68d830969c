// The virtio block device on the test transport over a recording block
// node: the request table, GET_ID, range checks, batching and merging of
// reads and writes, flush ordering, configuration space and realize
// errors.  Request layouts and values come from the kernel's header.
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/event-log.h"
#include "block/recording-driver.h"
#include "hw/block/dataplane/virtio-blk.h"
#include "hw/virtio/virtio-blk.h"
#include "sysemu/iothread.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "machine-run-state.h"
#include "migration/vmstate-test-util.h"
#include "sysemu/runstate.h"
#include "util/main-loop.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// Our values, taken before the kernel's macros of the same names hide them.
namespace ours {
// The order has to match kernel_values entry by entry. Below the kernel include the macros would
// replace these names, and the check would compare the kernel's numbers with themselves.
constexpr uint32_t values[] = {
    VIRTIO_BLK_T_IN,       VIRTIO_BLK_T_OUT,        VIRTIO_BLK_T_SCSI_CMD, VIRTIO_BLK_T_FLUSH,
    VIRTIO_BLK_T_GET_ID,   VIRTIO_BLK_T_BARRIER,    VIRTIO_BLK_S_OK,       VIRTIO_BLK_S_IOERR,
    VIRTIO_BLK_S_UNSUPP,   VIRTIO_BLK_F_SIZE_MAX,   VIRTIO_BLK_F_SEG_MAX,  VIRTIO_BLK_F_GEOMETRY,
    VIRTIO_BLK_F_RO,       VIRTIO_BLK_F_BLK_SIZE,   VIRTIO_BLK_F_SCSI,     VIRTIO_BLK_F_FLUSH,
    VIRTIO_BLK_F_TOPOLOGY, VIRTIO_BLK_F_CONFIG_WCE, VIRTIO_BLK_F_MQ,       VIRTIO_BLK_ID_BYTES};
} // namespace ours

#include <linux/virtio_blk.h>

namespace {

constexpr uint32_t kernel_values[] = {
    VIRTIO_BLK_T_IN,       VIRTIO_BLK_T_OUT,        VIRTIO_BLK_T_SCSI_CMD, VIRTIO_BLK_T_FLUSH,
    VIRTIO_BLK_T_GET_ID,   VIRTIO_BLK_T_BARRIER,    VIRTIO_BLK_S_OK,       VIRTIO_BLK_S_IOERR,
    VIRTIO_BLK_S_UNSUPP,   VIRTIO_BLK_F_SIZE_MAX,   VIRTIO_BLK_F_SEG_MAX,  VIRTIO_BLK_F_GEOMETRY,
    VIRTIO_BLK_F_RO,       VIRTIO_BLK_F_BLK_SIZE,   VIRTIO_BLK_F_SCSI,     VIRTIO_BLK_F_FLUSH,
    VIRTIO_BLK_F_TOPOLOGY, VIRTIO_BLK_F_CONFIG_WCE, VIRTIO_BLK_F_MQ,       VIRTIO_BLK_ID_BYTES};

// Entries are compared by index up to the length of kernel_values. Reading past the end of a
// shorter array is not allowed in a constant expression, so a missing entry stops the build as a
// wrong one does.
constexpr bool same_values()
{
    for (size_t i = 0; i < std::size(kernel_values); i++) {
        if (ours::values[i] != kernel_values[i]) {
            return false;
        }
    }
    return true;
}
static_assert(same_values());
// Configuration offsets read by the tests below.
static_assert(offsetof(struct virtio_blk_config, capacity) == 0);
static_assert(offsetof(struct virtio_blk_config, seg_max) == 12);
static_assert(offsetof(struct virtio_blk_config, geometry) == 16);
static_assert(offsetof(struct virtio_blk_config, geometry.heads) == 18);
static_assert(offsetof(struct virtio_blk_config, geometry.sectors) == 19);
static_assert(offsetof(struct virtio_blk_config, blk_size) == 20);
static_assert(offsetof(struct virtio_blk_config, num_queues) == 34);

// 1 MiB is 2048 sectors of 512 bytes, so sector 2048 is the first one past the end.
constexpr uint64_t DISK_BYTES = 1 << 20;
constexpr uint64_t RING = 0x1000;
// Headers take 32 bytes a request, so 128 of them end at 0x11000, below DATA. The largest use of
// DATA, forty 4096-byte buffers, ends at 0x128000.
constexpr uint64_t HDRS = 0x10000;
constexpr uint64_t DATA = 0x100000;
constexpr unsigned NUM = 128;

// Fixture for a device over a recording node. SetUp makes the backend, make_blk realizes a device
// on it, request queues a chain without a kick, and run kicks once and waits. Tests then look at
// the status byte, the used ring and the node's log.
class VirtioBlkTest : public VirtioTest {
public:
    void SetUp() override
    {
        VirtioTest::SetUp();
        static bool once = (bdrv_init(), recording_driver_register(), true);
        (void)once;
        recording_reset_config();
        recording_next().length = DISK_BYTES;
        recording_next().stored = DISK_BYTES;
        recording_next().has_flush_to_os = true;
        node = recording_open();
        blk = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(blk, node, &error_abort);
        rec = recording_state(node);
        // Each sector is filled with its own number modulo 256, so data read back tells where it
        // came from: sector 3 gives 3 and sector 312 gives 56.
        for (size_t i = 0; i < DISK_BYTES; i++) {
            rec->data[i] = uint8_t(i / 512);
        }
    }

    void TearDown() override
    {
        VirtioTest::TearDown();
        blk_unref(blk);
        bdrv_unref(node);
    }

    // A realized block device with the properties, or false with the error.
    bool make_blk(std::vector<std::pair<const char *, const char *>> props = {},
                  const char *bus_type = TYPE_VIRTIO_TEST_BUS, IOThread *iothread = nullptr)
    {
        Device *d = make_unrealized(TYPE_VIRTIO_BLK, bus_type);
        zdev_prop_set_drive(d, "drive", blk, &error_abort);
        if (iothread) {
            // As the link property stores it: with a reference of its own.
            object_ref(OBJECT(iothread));
            VIRTIO_BLK(d)->conf.iothread = OBJECT(iothread);
        }
        for (auto &[name, value] : props) {
            Error *err = nullptr;
            object_property_parse(OBJECT(d), value, name, &err);
            // Values have to parse here; whether they are acceptable is left to realize. A
            // queue-size of 96 passes this point and is refused there.
            EXPECT_EQ(err, nullptr);
        }
        if (!realize(d)) {
            return false;
        }
        s = VIRTIO_BLK(d);
        negotiate(uint64_t(1) << VIRTIO_F_VERSION_1);
        r = ring_at(RING, NUM);
        set_rings(0, r);
        // Realize read the partition table for the geometry.
        rec->log.clear();
        return true;
    }

    // Request i: header, optional data buffer and a status byte.  Returns
    // the status address.
    uint64_t request(unsigned i, uint32_t type, uint64_t sector, uint64_t data, uint32_t len,
                     bool data_writable)
    {
        // A request owns 32 bytes: request 2 has its header at 0x10040 and its status at 0x10050.
        uint64_t hdr = HDRS + 32 * i;
        uint64_t status = hdr + 16;
        ram_w32(hdr, type);
        ram_w32(hdr + 4, 0);
        ram_w64(hdr + 8, sector);
        // 0xEE is none of the status values, so a byte still holding it shows that the device has
        // not answered.
        ram_w32(status, 0xEE);
        // Three descriptors are set aside per request, even without data, so that chains do not
        // overlap. Request 1 starts at 3, and request 39, the highest used, takes 117 to 119.
        unsigned d = 3 * i % NUM;
        if (len) {
            put_desc(r, d, hdr, 16, VRING_DESC_F_NEXT, uint16_t(d + 1));
            put_desc(r, d + 1, data, len,
                     uint16_t(VRING_DESC_F_NEXT | (data_writable ? VRING_DESC_F_WRITE : 0)),
                     uint16_t(d + 2));
            // Its length of 1 lets the device write just the first byte of the status word.
            put_desc(r, d + 2, status, 1, VRING_DESC_F_WRITE);
        } else {
            put_desc(r, d, hdr, 16, VRING_DESC_F_NEXT, uint16_t(d + 1));
            put_desc(r, d + 1, status, 1, VRING_DESC_F_WRITE);
        }
        // Publishing does not kick the device. Requests gather in the ring until run notifies it,
        // which lets the batching tests hand over several in one pass.
        publish(r, uint16_t(d));
        return status;
    }

    // Kicks queue 0 and runs the main loop until count requests are used.
    bool run(uint16_t count)
    {
        // The count is the total since the ring was set up, not the number of new requests,
        // because it is compared with the used index at offset 2 of the used ring. The poll does
        // not block and the turns are limited, so a request that never completes gives false, not
        // a hang.
        virtio_queue_notify(m.vdev, 0);
        for (int i = 0; i < 100000 && ram_r16(r.used + 2) < count; i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        return ram_r16(r.used + 2) >= count;
    }

    // The used ring has a 4-byte head and then 8-byte entries of id and length, so the first
    // length is at offset 8 and the second at 16. The index counts completions, which need not
    // follow the order of the requests.
    uint32_t used_len(unsigned i) { return ram_r32(r.used + 8 + 8 * i); }

    BlockNode *node = nullptr;
    BlockBackend *blk = nullptr;
    RecordingState *rec = nullptr;
    // Set by make_blk once realize succeeds. It belongs to the current transport and is stale
    // after that is unparented, until the next successful make_blk.
    VirtioBlock *s = nullptr;
    Ring r{};
};

struct TypeRow {
    const char *what;
    uint32_t type;
    uint8_t status;
};

// Each row sends the same 512 readable bytes for sector 2 under another type word. 5 is the flush
// type 4 with the write bit 1, and 3 is the SCSI type 2 with that bit.
TEST_F(VirtioBlkTest, RequestTypesAndTheirStatuses)
{
    // With a write cache, so that the flush reaches the node.
    const TypeRow rows[] = {
        {"write with the barrier bit", VIRTIO_BLK_T_OUT | VIRTIO_BLK_T_BARRIER, VIRTIO_BLK_S_OK},
        {"flush with the direction bit", 5, VIRTIO_BLK_S_OK},
        {"SCSI command without its buffers", 3, VIRTIO_BLK_S_IOERR},
        {"type 11", 11, VIRTIO_BLK_S_UNSUPP},
    };
    ASSERT_TRUE(make_blk({{"write-cache", "on"}})) << realize_error;
    uint16_t done = 0;
    for (const TypeRow &row : rows) {
        SCOPED_TRACE(row.what);
        memset(test_ram(DATA), 0x5C, 512);
        uint64_t status = request(done, row.type, 2, DATA, 512, false);
        ASSERT_TRUE(run(++done));
        EXPECT_EQ(test_ram(status)[0], row.status);
        EXPECT_EQ(used_len(done - 1u), 1u) << "only the status byte is writable";
    }
    EXPECT_EQ(rec->data[2 * 512], 0x5C) << "the write reached sector 2";
    EXPECT_GT(recording_count(node, REC_FLUSH_OS) + recording_count(node, REC_FLUSH_DISK), 0);
    EXPECT_FALSE(m.vdev->broken);
}

// Two sectors are read from sector 3, so the second half of the buffer holds the fill of sector 4.
// The used length is 1024 bytes of data plus the status byte.
TEST_F(VirtioBlkTest, ReadReportsTheWritableLengthAsUsed)
{
    ASSERT_TRUE(make_blk()) << realize_error;
    uint64_t status = request(0, VIRTIO_BLK_T_IN, 3, DATA, 1024, true);
    ASSERT_TRUE(run(1));
    EXPECT_EQ(test_ram(status)[0], VIRTIO_BLK_S_OK);
    EXPECT_EQ(test_ram(DATA)[0], 3);
    EXPECT_EQ(test_ram(DATA)[512], 4);
    EXPECT_EQ(used_len(0), 1025u);
}

// The serial fills the 20 bytes of an ID exactly, which leaves no place for a terminator. The
// buffer is first set to 0x11, so a byte written beyond the copy would show.
TEST_F(VirtioBlkTest, GetIdCopiesAtMostTwentyBytesWithoutRoomForNul)
{
    ASSERT_TRUE(make_blk({{"serial", "ABCDEFGHIJKLMNOPQRST"}})) << realize_error;
    memset(test_ram(DATA), 0x11, 32);
    uint64_t st0 = request(0, VIRTIO_BLK_T_GET_ID, 0, DATA, 32, true);
    ASSERT_TRUE(run(1));
    EXPECT_EQ(test_ram(st0)[0], VIRTIO_BLK_S_OK);
    EXPECT_EQ(memcmp(test_ram(DATA), "ABCDEFGHIJKLMNOPQRST", 20), 0);
    EXPECT_EQ(test_ram(DATA)[20], 0x11) << "no NUL after 20 bytes";

    // Only the status byte: no serial is written, still OK.
    uint64_t st1 = request(1, VIRTIO_BLK_T_GET_ID, 0, 0, 0, true);
    ASSERT_TRUE(run(2));
    EXPECT_EQ(test_ram(st1)[0], VIRTIO_BLK_S_OK);

    // A 1-byte buffer takes the first byte of the serial and nothing more.
    memset(test_ram(DATA), 0x11, 32);
    uint64_t st2 = request(2, VIRTIO_BLK_T_GET_ID, 0, DATA, 1, true);
    ASSERT_TRUE(run(3));
    EXPECT_EQ(test_ram(st2)[0], VIRTIO_BLK_S_OK);
    EXPECT_EQ(test_ram(DATA)[0], 'A');
    EXPECT_EQ(test_ram(DATA)[1], 0x11);
    EXPECT_EQ(used_len(2), 2u);
}

TEST_F(VirtioBlkTest, OutOfRangeAndMisalignedRequestsFailWithIoErr)
{
    ASSERT_TRUE(make_blk({{"logical_block_size", "4096"}, {"physical_block_size", "4096"}}))
        << realize_error;
    const uint64_t sectors = DISK_BYTES / 512;
    // Blocks have 4096 bytes here. The first read starts at the end of the disk; the second runs
    // from sector 2040 to 2056; the third starts at byte 512, off a block boundary; the write is
    // aligned at byte 4096 but shorter than a block.
    uint64_t past = request(0, VIRTIO_BLK_T_IN, sectors, DATA, 4096, true);
    uint64_t straddle = request(1, VIRTIO_BLK_T_IN, sectors - 8, DATA, 8192, true);
    uint64_t unaligned = request(2, VIRTIO_BLK_T_IN, 1, DATA, 4096, true);
    uint64_t short_len = request(3, VIRTIO_BLK_T_OUT, 8, DATA, 512, false);
    ASSERT_TRUE(run(4));
    for (uint64_t st : {past, straddle, unaligned, short_len}) {
        EXPECT_EQ(test_ram(st)[0], VIRTIO_BLK_S_IOERR);
    }
    // A refused request does not get to the node, but it is counted as an invalid operation: three
    // reads and one write.
    EXPECT_TRUE(rec->log.empty());
    BlockAcctStats *stats = blk_get_stats(s->blk);
    EXPECT_EQ(stats->invalid_ops[BLOCK_ACCT_READ], 3u);
    EXPECT_EQ(stats->invalid_ops[BLOCK_ACCT_WRITE], 1u);
}

struct HoleRow {
    const char *what;
    uint32_t type;
    uint64_t data;
    uint32_t len;
    bool writable;
};

// A hole in the address space reads as no guest data and keeps nothing:
// the request fails rather than report the transfer done.
TEST_F(VirtioBlkTest, DataOutsideMemoryFailsTheRequest)
{
    // The last row ends exactly at the top of the address space: 0x1000 bytes from
    // 0xFFFFFFFFFFFFF000 do not wrap, so just the request fails. One page more breaks the device,
    // as the next test shows.
    const HoleRow rows[] = {
        {"read into a hole", VIRTIO_BLK_T_IN, 0x10000000, 512, true},
        {"write from a hole", VIRTIO_BLK_T_OUT, 0x10000000, 512, false},
        {"read into the last page of the address space", VIRTIO_BLK_T_IN, 0xFFFFFFFFFFFFF000,
         0x1000, true},
    };
    ASSERT_TRUE(make_blk()) << realize_error;
    uint16_t done = 0;
    for (const HoleRow &row : rows) {
        SCOPED_TRACE(row.what);
        uint64_t status = request(done, row.type, 4, row.data, row.len, row.writable);
        ASSERT_TRUE(run(++done));
        EXPECT_EQ(test_ram(status)[0], VIRTIO_BLK_S_IOERR);
    }
    EXPECT_TRUE(rec->log.empty()) << "nothing reached the disk";
    // Sector 4 still has its fill value, so the write from the hole stored nothing.
    EXPECT_EQ(rec->data[4 * 512], 4);
    EXPECT_FALSE(m.vdev->broken);
}

TEST_F(VirtioBlkTest, AReadWrappingPastTheAddressSpaceBreaksTheDeviceAndLeavesPageZero)
{
    ASSERT_TRUE(make_blk()) << realize_error;
    // The second page of the buffer below would wrap to address 0. Page zero is marked beforehand,
    // and its first and last bytes are checked at the end to show that nothing was written there.
    memset(test_ram(0), 0x5A, 0x1000);
    testing::internal::CaptureStderr();
    uint64_t status = request(0, VIRTIO_BLK_T_IN, 0, 0xFFFFFFFFFFFFF000, 0x2000, true);
    EXPECT_FALSE(run(1));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("virtio: bogus descriptor or out of resources"), std::string::npos) << err;
    EXPECT_TRUE(m.vdev->broken);
    EXPECT_EQ(test_ram(status)[0], 0xEE);
    EXPECT_EQ(test_ram(0)[0], 0x5A);
    EXPECT_EQ(test_ram(0)[0xFFF], 0x5A);
    EXPECT_TRUE(rec->log.empty());
}

// Each read covers 8 sectors and starts where the one before ended, on the disk and in guest
// memory alike. All 40 are in the ring before the single kick, so they are taken in one pass and
// cut only at 32 requests.
TEST_F(VirtioBlkTest, FortySequentialReadsMergeIntoTwoBackendReads)
{
    ASSERT_TRUE(make_blk()) << realize_error;
    for (unsigned i = 0; i < 40; i++) {
        request(i, VIRTIO_BLK_T_IN, 8 * i, DATA + 4096 * i, 4096, true);
    }
    ASSERT_TRUE(run(40));
    std::vector<RecordingEntry> reads;
    for (const RecordingEntry &e : rec->log) {
        if (e.op == REC_READ) {
            reads.push_back(e);
        }
    }
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].offset, 0);
    EXPECT_EQ(reads[0].bytes, 32 * 4096) << "32 submitted when the 33rd came";
    EXPECT_EQ(reads[1].offset, 32 * 4096);
    EXPECT_EQ(reads[1].bytes, 8 * 4096);
    EXPECT_EQ(test_ram(DATA + 4096 * 39)[0], uint8_t(8 * 39));
    // A backend read made from n requests counts n - 1 merges.
    EXPECT_EQ(blk_get_stats(s->blk)->merged[BLOCK_ACCT_READ], 31u + 7u);
}

// The three reads adjoin just as in the test above, so it is the property that keeps them apart.
TEST_F(VirtioBlkTest, RequestMergingOffSubmitsEachRead)
{
    ASSERT_TRUE(make_blk({{"request-merging", "off"}})) << realize_error;
    for (unsigned i = 0; i < 3; i++) {
        request(i, VIRTIO_BLK_T_IN, 8 * i, DATA + 4096 * i, 4096, true);
    }
    ASSERT_TRUE(run(3));
    EXPECT_EQ(recording_count(node, REC_READ), 3);
}

// Both requests of a pair are published before the kick, so they meet in one pass. The read is
// queued first yet logged last, while a write queued before a flush has to be logged ahead of it,
// or the flush would not cover its data.
TEST_F(VirtioBlkTest, FlushSubmitsBatchedWritesButNotBatchedReads)
{
    ASSERT_TRUE(make_blk()) << realize_error;
    request(0, VIRTIO_BLK_T_IN, 0, DATA, 512, true);
    request(1, VIRTIO_BLK_T_FLUSH, 0, 0, 0, true);
    ASSERT_TRUE(run(2));
    ASSERT_GE(rec->log.size(), 2u);
    EXPECT_NE(rec->log.front().op, REC_READ) << "the read batch waits for the end of the pass";
    EXPECT_EQ(rec->log.back().op, REC_READ);

    // With an empty log, the front entry below is the first operation of the second pair.
    rec->log.clear();
    request(2, VIRTIO_BLK_T_OUT, 0, DATA, 512, false);
    request(3, VIRTIO_BLK_T_FLUSH, 0, 0, 0, true);
    ASSERT_TRUE(run(4));
    ASSERT_GE(rec->log.size(), 2u);
    EXPECT_EQ(rec->log.front().op, REC_WRITE);
}

// A 4096-byte block is 8 sectors, so the mask is 7 and 63 loses its low three bits, which gives
// 56.
TEST_F(VirtioBlkTest, SectorsFieldDropsTheBlockMaskWhenTheGeometryDoesNotDivide)
{
    ASSERT_TRUE(make_blk({{"logical_block_size", "4096"},
                          {"physical_block_size", "4096"},
                          {"cyls", "2"},
                          {"heads", "16"},
                          {"secs", "63"}}))
        << realize_error;
    EXPECT_EQ(virtio_config_readb(m.vdev, 18), 16u);
    EXPECT_EQ(virtio_config_readb(m.vdev, 19), 56u);
    EXPECT_EQ(virtio_config_readl(m.vdev, 20), 4096u);
    EXPECT_EQ(virtio_config_readl(m.vdev, 0), DISK_BYTES / 512);
    EXPECT_EQ(virtio_config_readl(m.vdev, 12), 126u);
    EXPECT_EQ(virtio_config_readw(m.vdev, 34), 1u);
}

struct RealizeRow {
    const char *prop;
    const char *value;
    const char *message;
};

// 96 is not a power of two; 2048 is one, but it is above the limit of 1024.
TEST_F(VirtioBlkTest, RealizeRefusesBadQueueSettings)
{
    const RealizeRow rows[] = {
        {"queue-size", "96", "invalid queue-size property (96), must be a power of 2 (max 1024)"},
        {"queue-size", "2048",
         "invalid queue-size property (2048), must be a power of 2 (max 1024)"},
        {"num-queues", "0", "num-queues property must be larger than 0"},
        {"logical_block_size", "4096", "logical_block_size > physical_block_size not supported"},
    };
    for (const RealizeRow &row : rows) {
        SCOPED_TRACE(row.prop);
        std::vector<std::pair<const char *, const char *>> props = {{row.prop, row.value}};
        if (strcmp(row.prop, "logical_block_size") == 0) {
            props.push_back({"physical_block_size", "512"});
        }
        realize_error.clear();
        EXPECT_FALSE(make_blk(props));
        EXPECT_EQ(realize_error, row.message);
        // Each row needs a transport of its own, so the one left by the failed realize is removed
        // before the next make_blk.
        object_unparent(OBJECT(m.transport));
        m.transport = nullptr;
    }
}

TEST_F(VirtioBlkTest, FeaturesFollowTheBackend)
{
    ASSERT_TRUE(make_blk({{"num-queues", "2"}})) << realize_error;
    for (unsigned b : {VIRTIO_BLK_F_SEG_MAX, VIRTIO_BLK_F_GEOMETRY, VIRTIO_BLK_F_TOPOLOGY,
                       VIRTIO_BLK_F_BLK_SIZE, VIRTIO_BLK_F_CONFIG_WCE, VIRTIO_BLK_F_MQ}) {
        EXPECT_TRUE(virtio_host_feature_test(m.vdev, b)) << b;
    }
    EXPECT_FALSE(virtio_host_feature_test(m.vdev, VIRTIO_BLK_F_RO));
    EXPECT_TRUE(virtio_host_feature_test(m.vdev, VIRTIO_BLK_F_SCSI))
        << "the test transport is legacy";
}

struct PolicyRow {
    const char *rerror;
    uint8_t status;
};

TEST_F(VirtioBlkTest, ReadErrorsFollowTheErrorPolicy)
{
    const PolicyRow rows[] = {
        {"report", VIRTIO_BLK_S_IOERR},
        {"ignore", VIRTIO_BLK_S_OK},
    };
    for (const PolicyRow &row : rows) {
        SCOPED_TRACE(row.rerror);
        // The ring addresses are the same in each round. Without clearing, the used index of the
        // round before would still be 1 and run(1) would return at once; avail_idx goes back to 0
        // to match a new device.
        memset(test_ram(0), 0, 2 * TEST_RAM_SIZE);
        avail_idx = 0;
        ASSERT_TRUE(make_blk({{"rerror", row.rerror}})) << realize_error;
        rec->inject[REC_READ] = -EIO;
        uint64_t st = request(0, VIRTIO_BLK_T_IN, 0, DATA, 512, true);
        bool done = run(1);
        rec->inject[REC_READ] = 0;
        ASSERT_TRUE(done);
        EXPECT_EQ(test_ram(st)[0], row.status);
        EXPECT_EQ(s->rq, nullptr) << "nothing kept pending";
        object_unparent(OBJECT(m.transport));
        m.transport = nullptr;
    }
}

// Under "werror"=stop: a failing write is kept, the machine is asked to
// stop and the event is sent.
class VirtioBlkStopTest : public VirtioBlkTest {
public:
    void SetUp() override
    {
        VirtioBlkTest::SetUp();
        test_machine_set_running();
        event_log_start();
    }

    void TearDown() override
    {
        event_log_stop();
        RunState st;
        zyva_vmstop_requested(&st);
        test_machine_set_running();
        // This has to come before the base TearDown, which drops the node that rec belongs to.
        rec->inject[REC_WRITE] = 0;
        VirtioBlkTest::TearDown();
    }

    // A write of 0x3C bytes to sector 4 that fails and is kept pending.
    uint64_t stopped_write(unsigned i)
    {
        // The loop below waits for s->rq, the list of kept requests, because a kept write does not
        // move the used index. The error is withdrawn afterwards so that a second try can succeed.
        // If the turns run out, s->rq stays null, so callers check it.
        memset(test_ram(DATA), 0x3C, 512);
        rec->inject[REC_WRITE] = -EIO;
        uint64_t st = request(i, VIRTIO_BLK_T_OUT, 4, DATA, 512, false);
        virtio_queue_notify(m.vdev, 0);
        for (int n = 0; n < 100000 && !s->rq; n++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        rec->inject[REC_WRITE] = 0;
        return st;
    }

    // Stops and starts the machine as "stop" and "cont" do, then runs the
    // main loop until count requests are used.
    bool cont(uint16_t count)
    {
        // Kept requests are issued again on the change to running, so the machine is first taken
        // out of that state.
        test_machine_change(false, RUN_STATE_IO_ERROR);
        test_machine_change(true, RUN_STATE_RUNNING);
        for (int i = 0; i < 100000 && ram_r16(r.used + 2) < count; i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        return ram_r16(r.used + 2) >= count;
    }
};

TEST_F(VirtioBlkStopTest, AFailedWriteStopsTheMachineAndContReissuesIt)
{
    ASSERT_TRUE(make_blk({{"werror", "stop"}})) << realize_error;
    uint64_t st = stopped_write(0);
    ASSERT_NE(s->rq, nullptr);
    EXPECT_EQ(s->rq->next, nullptr);
    RunState state;
    ASSERT_TRUE(zyva_vmstop_requested(&state));
    EXPECT_EQ(state, RUN_STATE_IO_ERROR);
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_NE(event_log()[0].find("BLOCK_IO_ERROR action=\"stop\""), std::string::npos)
        << event_log()[0];
    EXPECT_NE(event_log()[0].find("operation=\"write\""), std::string::npos) << event_log()[0];
    EXPECT_EQ(ram_r16(r.used + 2), 0) << "nothing completed for the guest";
    EXPECT_EQ(test_ram(st)[0], 0xEE);
    EXPECT_NE(rec->data[4 * 512], 0x3C);

    ASSERT_TRUE(cont(1));
    EXPECT_EQ(test_ram(st)[0], VIRTIO_BLK_S_OK);
    EXPECT_EQ(s->rq, nullptr);
    EXPECT_EQ(rec->data[4 * 512], 0x3C) << "the write was issued again";
    EXPECT_EQ(rec->data[5 * 512 - 1], 0x3C);
    EXPECT_EQ(event_log().size(), 1u);
}

// The header shares the guest's first buffer with the data and the status
// byte ends a longer buffer: the kept request is parsed again after "cont"
// as the guest laid it out, not as the first parse left it.
TEST_F(VirtioBlkStopTest, AKeptRequestWithHeaderAndStatusInsideItsBuffersIsParsedAgainWhole)
{
    ASSERT_TRUE(make_blk({{"werror", "stop"}})) << realize_error;
    // The first buffer holds 16 bytes of header and 512 of data in one descriptor. The second is 4
    // bytes long with the status in its last byte, so 3 bytes lie before it.
    constexpr uint64_t out = DATA, in = DATA + 0x1000;
    ram_w32(out, VIRTIO_BLK_T_OUT);
    ram_w32(out + 4, 0);
    ram_w64(out + 8, 4);
    memset(test_ram(out + 16), 0x3C, 512);
    memset(test_ram(in), 0xEE, 4);
    put_desc(r, 0, out, 16 + 512, VRING_DESC_F_NEXT, 1);
    put_desc(r, 1, in, 4, VRING_DESC_F_WRITE);
    rec->inject[REC_WRITE] = -EIO;
    publish(r, 0);
    virtio_queue_notify(m.vdev, 0);
    for (int n = 0; n < 100000 && !s->rq; n++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    rec->inject[REC_WRITE] = 0;
    ASSERT_NE(s->rq, nullptr);
    // Lengths trimmed by the first parse, 512 and 3, would make the second one take data for a
    // header and miss the status byte.
    EXPECT_EQ(s->rq->elem.out_sg[0].iov_len, 16u + 512) << "kept as mapped";
    EXPECT_EQ(s->rq->elem.in_sg[0].iov_len, 4u);

    ASSERT_TRUE(cont(1));
    EXPECT_EQ(test_ram(in)[3], VIRTIO_BLK_S_OK);
    EXPECT_EQ(test_ram(in)[2], 0xEE);
    EXPECT_EQ(used_len(0), 4u);
    EXPECT_EQ(rec->data[4 * 512], 0x3C);
    EXPECT_EQ(rec->data[5 * 512 - 1], 0x3C);
}

// The saved bytes carry the device's state, not the guest's memory: the request's buffers stay in
// the test RAM between save and load.
TEST_F(VirtioBlkStopTest, AKeptRequestSurvivesASaveAndLoad)
{
    ASSERT_TRUE(make_blk({{"werror", "stop"}})) << realize_error;
    uint64_t st = stopped_write(0);
    ASSERT_NE(s->rq, nullptr);
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(m.vdev)->vmsd;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, m.vdev, &bytes), 0);

    // A device fresh from reset takes the state, the kept write with it.
    virtio_reset(m.vdev);
    ASSERT_EQ(s->rq, nullptr);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, m.vdev, bytes), 0);
    ASSERT_NE(s->rq, nullptr);
    EXPECT_EQ(s->rq->next, nullptr);
    // The loaded request has to point at the queue of this device, or its completion would not
    // reach the ring.
    EXPECT_EQ(s->rq->vq, vq(0));

    ASSERT_TRUE(cont(1));
    EXPECT_EQ(test_ram(st)[0], VIRTIO_BLK_S_OK);
    EXPECT_EQ(used_len(0), 1u);
    EXPECT_EQ(rec->data[4 * 512], 0x3C);
    EXPECT_EQ(s->rq, nullptr);
}

// Two writes are outstanding at the reset: request 0 has failed and is kept, request 1 is still
// held in the node. The reset completes the second and discards the first.
TEST_F(VirtioBlkStopTest, ResetDrainsInFlightRequestsAndDropsTheKeptOnes)
{
    ASSERT_TRUE(make_blk({{"werror", "stop"}})) << realize_error;
    uint64_t kept = stopped_write(0);
    ASSERT_NE(s->rq, nullptr);

    // Held in the node until the reset's drain runs the main loop, which
    // lets it go.
    memset(test_ram(DATA + 4096), 0x5A, 512);
    rec->hold_writes = true;
    uint64_t flying = request(1, VIRTIO_BLK_T_OUT, 9, DATA + 4096, 512, false);
    virtio_queue_notify(m.vdev, 0);
    ASSERT_EQ(rec->held.size(), 1u);
    EXPECT_EQ(test_ram(flying)[0], 0xEE);
    // This is scheduled before the reset, which does not return until the held write is done; a
    // release placed after it would come too late.
    aio_bh_schedule_oneshot(
        zyva_get_aio_context(), [](void *n) { recording_release(static_cast<BlockNode *>(n)); },
        node);
    virtio_reset(m.vdev);
    EXPECT_TRUE(rec->held.empty());
    EXPECT_EQ(s->rq, nullptr);
    EXPECT_EQ(test_ram(flying)[0], VIRTIO_BLK_S_OK);
    EXPECT_EQ(rec->data[9 * 512], 0x5A);
    EXPECT_EQ(test_ram(kept)[0], 0xEE) << "the kept write is dropped unanswered";
    EXPECT_NE(rec->data[4 * 512], 0x3C);

    // Nothing is issued again when the machine goes on.
    rec->log.clear();
    test_machine_change(false, RUN_STATE_IO_ERROR);
    test_machine_change(true, RUN_STATE_RUNNING);
    // There is no completion to wait for, so a fixed number of turns gives an unwanted reissue the
    // chance to show.
    for (int i = 0; i < 100; i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    EXPECT_TRUE(rec->log.empty());
    EXPECT_NE(rec->data[4 * 512], 0x3C);
}

// The kick itself starts the data plane. The guest notifier cannot be set, which gives -38
// (ENOSYS), and the request is still served.
TEST_F(VirtioBlkTest, FailedDataPlaneStartServesDirectlyAndStopClearsIt)
{
    // The test transport binds host notifiers but has no guest notifiers.
    ASSERT_TRUE(make_blk()) << realize_error;
    ASSERT_NE(s->dataplane, nullptr);
    testing::internal::CaptureStderr();
    uint64_t st = request(0, VIRTIO_BLK_T_GET_ID, 0, 0, 0, true);
    // The result is kept until the capture ends, because a failing ASSERT would return with stderr
    // still captured.
    bool done = run(1);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    EXPECT_EQ(test_ram(st)[0], VIRTIO_BLK_S_OK);
    EXPECT_NE(err.find("virtio-blk failed to set guest notifier (-38)"), std::string::npos) << err;
    EXPECT_TRUE(s->dataplane_started);
    EXPECT_TRUE(s->dataplane_disabled);
    virtio_blk_data_plane_stop(m.vdev);
    EXPECT_FALSE(s->dataplane_started);
    EXPECT_FALSE(s->dataplane_disabled);
}

TEST_F(VirtioBlkTest, IothreadNeedsATransportWithNotifiers)
{
    IOThread *io = iothread_create("virtio-blk-test-io", &error_abort);
    EXPECT_FALSE(make_blk({}, TYPE_VIRTIO_TEST_BUS_PLAIN, io));
    EXPECT_EQ(realize_error,
              "device is incompatible with iothread (transport does not support notifiers)");
    // The device holds a reference of its own to the iothread, so it goes first and the iothread
    // last.
    object_unparent(OBJECT(m.transport));
    m.transport = nullptr;
    iothread_destroy(io);
}

// Without an iothread the missing notifiers are no error: realize succeeds, makes no data plane,
// and the read is served all the same.
TEST_F(VirtioBlkTest, NoDataPlaneWithoutHostNotifiers)
{
    ASSERT_TRUE(make_blk({}, TYPE_VIRTIO_TEST_BUS_PLAIN)) << realize_error;
    EXPECT_EQ(s->dataplane, nullptr);
    uint64_t st = request(0, VIRTIO_BLK_T_IN, 0, DATA, 512, true);
    ASSERT_TRUE(run(1));
    EXPECT_EQ(test_ram(st)[0], VIRTIO_BLK_S_OK);
}

} // namespace
