// The virtio device core on a test transport: configuration-space edges,
// feature negotiation rules, reset, and the common saved state with the
// checks its loader makes on a stream.
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "block/aio.h"
#include "migration/vmstate-test-util.h"
#include "sysemu/iothread.h"
#include "util/error.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// Our values, taken before the kernel's macros of the same names hide them.
namespace ours {
// Entry i here is compared with entry i of kernel_status, so a new status bit must be added to
// both lists at the same position.
constexpr unsigned status[] = {VIRTIO_CONFIG_S_ACKNOWLEDGE, VIRTIO_CONFIG_S_DRIVER,
                               VIRTIO_CONFIG_S_DRIVER_OK,   VIRTIO_CONFIG_S_FEATURES_OK,
                               VIRTIO_CONFIG_S_NEEDS_RESET, VIRTIO_CONFIG_S_FAILED};
// The last entry is spelled differently in the kernel's header, where the matching name is
// VIRTIO_F_ACCESS_PLATFORM; the pairing is by position, not by name.
constexpr unsigned features[] = {VIRTIO_F_NOTIFY_ON_EMPTY, VIRTIO_F_ANY_LAYOUT, VIRTIO_F_VERSION_1,
                                 VIRTIO_F_IOMMU_PLATFORM};
} // namespace ours

#include <linux/virtio_config.h>

namespace {

// The text matches ours::status, but after the include above the names expand to the kernel's
// macros, so these values come from the other source. Moving that include above namespace ours
// would make the comparison compare the kernel with itself.
constexpr unsigned kernel_status[] = {VIRTIO_CONFIG_S_ACKNOWLEDGE, VIRTIO_CONFIG_S_DRIVER,
                                      VIRTIO_CONFIG_S_DRIVER_OK,   VIRTIO_CONFIG_S_FEATURES_OK,
                                      VIRTIO_CONFIG_S_NEEDS_RESET, VIRTIO_CONFIG_S_FAILED};
constexpr unsigned kernel_features[] = {VIRTIO_F_NOTIFY_ON_EMPTY, VIRTIO_F_ANY_LAYOUT,
                                        VIRTIO_F_VERSION_1, VIRTIO_F_ACCESS_PLATFORM};

// It is constexpr so that a mismatch stops the build. The callers take n from the kernel's array:
// an entry added just to that list makes the constant evaluation read past the end of ours, which
// does not compile, while one added just to ours would go uncompared.
constexpr bool same(const unsigned *a, const unsigned *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}
static_assert(same(ours::status, kernel_status, std::size(kernel_status)));
static_assert(same(ours::features, kernel_features, std::size(kernel_features)));

// The one is widened to 64 bits before the shift because feature numbers go past 31; bit(60) below
// would be undefined on a 32-bit int.
uint64_t bit(unsigned b)
{
    return uint64_t(1) << b;
}

// The common virtio state is the one field, with nothing from the test device itself, which is why
// fixed offsets into the stream can be used below.
const VMStateField test_device_fields[] = {
    VMSTATE_VIRTIO_DEVICE,
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription test_device_vmsd = {
    .name = "virtio-test",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = test_device_fields,
};

// Offsets in a saved stream of the test device (8 configuration bytes, no
// transport state).
constexpr size_t CONFIG_LEN_AT = 8;
// The configuration follows its four-byte length: 8 + 4 = 12.
constexpr size_t CONFIG_AT = 12;
// 12 plus the 8 configuration bytes. This and the offsets after it hold just for a device with
// that configuration size; the test that changes the saved length does not use them afterwards.
constexpr size_t NQUEUES_AT = 20;
// The queue count takes four bytes, so queue 0's record starts at 24 with its size.
constexpr size_t QUEUE0_SIZE_AT = 24;
constexpr size_t QUEUE0_DESC_AT = 28;
// The descriptor address is eight bytes long, 28 to 35, and the 16-bit index follows it directly.
constexpr size_t QUEUE0_LAST_AVAIL_AT = 36;

// Overwrites four bytes in place, most significant first, as the stream stores them: 0x401 becomes
// 00 00 04 01. The vector is not grown, so at + 3 must already be inside it.
void put_be32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[at + i] = uint8_t(v >> (24 - 8 * i));
    }
}

// The inverse of put_be32, with the same precondition that four bytes exist from at onwards.
uint32_t get_be32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

class VirtioCoreTest : public VirtioTest {
public:
    // A failed save is recorded with EXPECT because the ASSERT macros return without a value and
    // cannot be used in a function that returns one. The caller then goes on with whatever bytes
    // were written.
    std::vector<uint8_t> save()
    {
        std::vector<uint8_t> bytes;
        EXPECT_EQ(vmstate_save_to_bytes(&test_device_vmsd, m.vdev, &bytes), 0);
        return bytes;
    }

    // The load's result and what it printed.
    std::pair<int, std::string> load(const std::vector<uint8_t> &bytes)
    {
        // The loader reports its reason on stderr, so the capture has to start before the load and
        // end after it. The load goes into the same device that was saved, and nothing is reset
        // here; a test that wants to see values come from the stream must change them first.
        testing::internal::CaptureStderr();
        int r = vmstate_load_from_bytes(&test_device_vmsd, m.vdev, bytes);
        return {r, testing::internal::GetCapturedStderr()};
    }
};

// One access to an 8-byte configuration filled with 1 to 8. in_range also decides whether the
// device's own hooks are expected to run.
struct ConfigRow {
    const char *what;
    unsigned width;
    bool write;
    uint32_t offset;
    uint32_t value; // read: expected; write: stored
    bool in_range;
};

// The legacy and modern reads must agree, least significant byte first: four bytes at offset 4 are
// 05 06 07 08, read as 0x08070605. A refused read gives 0xFFFFFFFF at any width. The wrapping rows
// matter because 0xFFFFFFFC + 4 is 0 in 32 bits, which a plain comparison of offset plus size with
// the length would let through.
TEST_F(VirtioCoreTest, ConfigurationAccessAtTheRangeEdges)
{
    const ConfigRow rows[] = {
        {"last four bytes", 4, false, 4, 0x08070605, true},
        {"four bytes across the end", 4, false, 6, 0xFFFFFFFF, false},
        {"last two bytes", 2, false, 6, 0x0807, true},
        {"byte just past the end", 1, false, 8, 0xFFFFFFFF, false},
        {"offset wrapping 32 bits", 4, false, 0xFFFFFFFC, 0xFFFFFFFF, false},
        {"write across the end", 4, true, 6, 0xAABBCCDD, false},
        {"write of the last two bytes", 2, true, 6, 0xAABBCCDD, true},
        {"write wrapping 32 bits", 2, true, 0xFFFFFFFF, 0x1234, false},
    };
    ASSERT_TRUE(make());
    for (const ConfigRow &row : rows) {
        SCOPED_TRACE(row.what);
        // Refilled for each row, since an accepted write changes bytes that later rows would
        // otherwise see.
        for (int i = 0; i < 8; i++) {
            m.vdev->config[i] = uint8_t(i + 1);
        }
        m.dev->get_config_calls = 0;
        m.dev->set_config_calls = 0;
        if (row.write) {
            switch (row.width) {
            case 1:
                virtio_config_writeb(m.vdev, row.offset, row.value);
                break;
            case 2:
                virtio_config_modern_writew(m.vdev, row.offset, row.value);
                break;
            default:
                virtio_config_writel(m.vdev, row.offset, row.value);
                break;
            }
            EXPECT_EQ(m.dev->set_config_calls, row.in_range ? 1 : 0);
            if (row.in_range) {
                // The two-byte write keeps the low half of 0xAABBCCDD, 0xCCDD, and stores DD
                // first. These two checks are written for the one accepted write in the table;
                // another such row needs its own expectations.
                EXPECT_EQ(m.vdev->config[6], 0xDD);
                EXPECT_EQ(m.vdev->config[7], 0xCC);
            } else {
                // Byte 7 still holds its fill value, so a write that runs over the end is dropped
                // whole instead of being stored up to the edge.
                EXPECT_EQ(m.vdev->config[7], 8);
            }
            continue;
        }
        uint32_t legacy;
        uint32_t modern;
        switch (row.width) {
        case 1:
            legacy = virtio_config_readb(m.vdev, row.offset);
            modern = virtio_config_modern_readb(m.vdev, row.offset);
            break;
        case 2:
            legacy = virtio_config_readw(m.vdev, row.offset);
            modern = virtio_config_modern_readw(m.vdev, row.offset);
            break;
        default:
            legacy = virtio_config_readl(m.vdev, row.offset);
            modern = virtio_config_modern_readl(m.vdev, row.offset);
            break;
        }
        EXPECT_EQ(legacy, row.value);
        EXPECT_EQ(modern, row.value);
        // Two calls, one for the legacy read and one for the modern read. An out-of-range read
        // must be turned away before the device is asked.
        EXPECT_EQ(m.dev->get_config_calls, row.in_range ? 2 : 0);
    }
}

// With a configuration length of zero even one byte at offset 0 is out of range, so the smallest
// possible access already takes the refusing path.
TEST_F(VirtioCoreTest, EmptyConfigurationNeverCallsGetConfig)
{
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS, 1, 0));
    EXPECT_EQ(virtio_config_readb(m.vdev, 0), 0xFFFFFFFFu);
    EXPECT_EQ(virtio_config_modern_readl(m.vdev, 0), 0xFFFFFFFFu);
    virtio_config_writeb(m.vdev, 0, 1);
    EXPECT_EQ(m.dev->get_config_calls, 0);
    EXPECT_EQ(m.dev->set_config_calls, 0);
}

// An unknown bit makes the call return -1, yet the offered part of the set is still stored, here
// VERSION_1 without bit 60. Once FEATURES_OK is set the call returns -EINVAL instead and stores
// nothing.
TEST_F(VirtioCoreTest, FeaturesAreMaskedAndRefusedAfterFeaturesOk)
{
    ASSERT_TRUE(make());
    EXPECT_EQ(virtio_set_features(m.vdev, bit(VIRTIO_F_VERSION_1) | bit(60)), -1)
        << "a bit the device does not offer";
    EXPECT_EQ(m.vdev->guest_features, bit(VIRTIO_F_VERSION_1));
    ASSERT_EQ(virtio_set_status(m.vdev, VIRTIO_CONFIG_S_FEATURES_OK), 0);
    EXPECT_EQ(virtio_set_features(m.vdev, 0), -EINVAL);
    EXPECT_EQ(m.vdev->guest_features, bit(VIRTIO_F_VERSION_1));
}

TEST_F(VirtioCoreTest, FeaturesOkIsValidatedForVersionOneDrivers)
{
    ASSERT_TRUE(make());
    // The platform bit is offered here but left out by the driver in the next call, which is the
    // combination that must be refused with -EFAULT.
    m.vdev->host_features |= bit(VIRTIO_F_IOMMU_PLATFORM);
    virtio_set_features(m.vdev, bit(VIRTIO_F_VERSION_1));
    EXPECT_EQ(virtio_set_status(m.vdev, VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK),
              -EFAULT);
    // The refusal drops the whole status write: the DRIVER bit that came along with FEATURES_OK is
    // not kept either.
    EXPECT_EQ(m.vdev->status, 0);

    virtio_set_features(m.vdev, bit(VIRTIO_F_VERSION_1) | bit(VIRTIO_F_IOMMU_PLATFORM));
    // With the platform bit now accepted, the core's own check passes and the device's validation
    // hook decides; its result is handed back unchanged.
    m.dev->validate_result = -7;
    EXPECT_EQ(virtio_set_status(m.vdev, VIRTIO_CONFIG_S_FEATURES_OK), -7) << "the device's rule";
    m.dev->validate_result = 0;
    EXPECT_EQ(virtio_set_status(m.vdev, VIRTIO_CONFIG_S_FEATURES_OK), 0);
    EXPECT_EQ(m.vdev->status, VIRTIO_CONFIG_S_FEATURES_OK);

    // Legacy drivers are not validated.
    virtio_reset(m.vdev);
    // The reset dropped the accepted features, VERSION_1 among them, so the hook's -7 must have no
    // effect on the same status write that failed above.
    m.dev->validate_result = -7;
    EXPECT_EQ(virtio_set_status(m.vdev, VIRTIO_CONFIG_S_FEATURES_OK), 0);
}

TEST_F(VirtioCoreTest, ResetClearsBrokenAndRestoresDefaultSizes)
{
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS, 2));
    // Sizes 4 and 8 differ from the default of 16, so the checks after the reset can tell a
    // restored size from an untouched one.
    virtqueue_set_num(m.vdev, 0, 4);
    virtqueue_set_num(m.vdev, 1, 8);
    virtqueue_set_rings(m.vdev, 0, 0x1000, 0x1100, 0x2000);
    m.vdev->isr.store(3);
    // Captured just to keep the expected message out of the test's output.
    testing::internal::CaptureStderr();
    virtio_device_error(m.vdev, "broken on purpose");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m.vdev->broken);
    virtio_reset(m.vdev);
    EXPECT_FALSE(m.vdev->broken);
    EXPECT_EQ(m.vdev->isr.load(), 0);
    EXPECT_EQ(virtqueue_get_num(m.vdev, 0), 16);
    EXPECT_EQ(virtqueue_get_num(m.vdev, 1), 16);
    EXPECT_EQ(virtqueue_get_desc_addr(m.vdev, 0), 0u);
    EXPECT_EQ(vq(0)->vring.caches.load(), nullptr);
    // The reset itself notifies with no vector. The last entry is checked, not the whole log,
    // because the error raised before it may have logged something too.
    EXPECT_EQ(m.log.notified.back(), VIRTIO_VECTOR_NONE) << "the transport lowers its line";
}

// The first call comes before DRIVER_OK and must leave no trace: after two calls the generation is
// 1, not 2, and the log holds the one vector set in between.
TEST_F(VirtioCoreTest, ConfigChangeInterruptsOnlyADriverThatIsUp)
{
    ASSERT_TRUE(make());
    virtio_notify_config_change(m.vdev);
    EXPECT_TRUE(m.log.notified.empty());
    virtio_set_status(m.vdev, VIRTIO_CONFIG_S_DRIVER_OK);
    m.vdev->config_vector = 2;
    virtio_notify_config_change(m.vdev);
    EXPECT_EQ(m.log.notified, std::vector<uint16_t>{2});
    EXPECT_EQ(m.vdev->isr.load(), 3);
    EXPECT_EQ(m.vdev->generation, 1u);
}

// Runs on the I/O thread. The stderr capture belongs to the whole process and googletest allows
// one at a time, so the main thread must not capture while this runs.
void break_on_purpose(void *opaque)
{
    testing::internal::CaptureStderr();
    virtio_device_error(static_cast<VirtioDevice *>(opaque), "broken on purpose");
    testing::internal::GetCapturedStderr();
}

// A request served on an I/O thread can break the device; the interrupt
// that tells the driver is raised by the main loop, under the big lock
// the transport's interrupt state belongs to, never on the I/O thread.
TEST_F(VirtioCoreTest, AnErrorOnAnIoThreadInterruptsFromTheMainLoop)
{
    ASSERT_TRUE(make());
    negotiate(1ull << VIRTIO_F_VERSION_1);
    ASSERT_EQ(virtio_set_status(m.vdev, VIRTIO_CONFIG_S_DRIVER_OK | VIRTIO_CONFIG_S_FEATURES_OK),
              0);
    m.vdev->config_vector = 1;
    IOThread *io = iothread_create("virtio-core-test-io", &error_abort);
    AioContext *ctx = iothread_get_aio_context(io);
    // The context's lock is held around the wait, which runs the callback on the I/O thread and
    // returns when it is done.
    aio_context_acquire(ctx);
    aio_wait_bh_oneshot(ctx, break_on_purpose, m.vdev);
    aio_context_release(ctx);
    // The interrupt is delivered by the main loop's context, so it has to be polled here. The
    // polls do not block and are limited to 1000, so a lost interrupt fails the checks below
    // instead of hanging the test.
    for (int i = 0; i < 1000 && m.log.notified.empty(); i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    iothread_destroy(io);
    EXPECT_TRUE(m.vdev->broken);
    EXPECT_EQ(m.vdev->status & VIRTIO_CONFIG_S_NEEDS_RESET, VIRTIO_CONFIG_S_NEEDS_RESET);
    EXPECT_EQ(m.log.notified, std::vector<uint16_t>{1});
    EXPECT_EQ(m.log.notified_on_io_thread, 0);
}

// Deleting queue 3 of five leaves queues 0, 1, 2 and 4. The count stops at the gap, so 3 is saved
// and queue 4 is left out.
TEST_F(VirtioCoreTest, SaveCountsQueuesUpToTheFirstEmptySlot)
{
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS, 5));
    virtio_queue_del(m.vdev, 3);
    std::vector<uint8_t> bytes = save();
    ASSERT_GT(bytes.size(), NQUEUES_AT + 4);
    EXPECT_EQ(get_be32(bytes, CONFIG_LEN_AT), 8u);
    EXPECT_EQ(get_be32(bytes, NQUEUES_AT), 3u);
    EXPECT_EQ(get_be32(bytes, QUEUE0_SIZE_AT), 16u);
}

TEST_F(VirtioCoreTest, SaveAndLoadRoundTrip)
{
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS, 2));
    virtio_set_features(m.vdev, bit(VIRTIO_F_VERSION_1) | bit(VIRTIO_RING_F_EVENT_IDX));
    virtqueue_set_num(m.vdev, 1, 8);
    virtqueue_set_rings(m.vdev, 1, 0x1000, 0x1200, 0x2000);
    virtio_set_status(m.vdev, VIRTIO_CONFIG_S_DRIVER_OK | VIRTIO_CONFIG_S_FEATURES_OK);
    // Two chains published, one popped and returned.
    ram_w16(0x1200 + 2, 2);
    ram_w16(0x2000 + 2, 1);
    virtqueue_set_last_avail_idx(m.vdev, 1, 1);
    m.vdev->config[3] = 0x5A;
    m.vdev->queue_sel = 1;
    std::vector<uint8_t> bytes = save();

    // The reset and the cleared byte make sure that the values checked below come from the stream
    // and not from the device's earlier state.
    virtio_reset(m.vdev);
    m.vdev->config[3] = 0;
    auto [r, err] = load(bytes);
    ASSERT_EQ(r, 0) << err;
    EXPECT_EQ(m.vdev->status, VIRTIO_CONFIG_S_DRIVER_OK | VIRTIO_CONFIG_S_FEATURES_OK);
    EXPECT_EQ(m.vdev->guest_features, bit(VIRTIO_F_VERSION_1) | bit(VIRTIO_RING_F_EVENT_IDX));
    EXPECT_EQ(m.vdev->queue_sel, 1);
    EXPECT_EQ(m.vdev->config[3], 0x5A);
    EXPECT_EQ(virtqueue_get_num(m.vdev, 1), 8);
    EXPECT_EQ(virtqueue_get_avail_addr(m.vdev, 1), 0x1200u);
    EXPECT_EQ(virtqueue_get_used_addr(m.vdev, 1), 0x2000u);
    EXPECT_EQ(vq(1)->last_avail_idx, 1);
    EXPECT_EQ(vq(1)->shadow_avail_idx, 2);
    EXPECT_EQ(vq(1)->used_idx, 1);
    EXPECT_EQ(vq(1)->inuse, 0u);
    EXPECT_NE(vq(1)->vring.caches.load(), nullptr);
    EXPECT_FALSE(vq(1)->signalled_used_valid);
}

TEST_F(VirtioCoreTest, LoadReadsALongerConfigurationAndKeepsTheRestOfAShorterOne)
{
    ASSERT_TRUE(make());
    for (int i = 0; i < 8; i++) {
        m.vdev->config[i] = uint8_t(0x10 + i);
    }
    std::vector<uint8_t> saved = save();

    std::vector<uint8_t> longer = saved;
    put_be32(longer, CONFIG_LEN_AT, 10);
    // The two extra bytes go right behind the eight real ones. The loader must read past them, or
    // it would take the queue count from the wrong place.
    longer.insert(longer.begin() + CONFIG_AT + 8, {0xEE, 0xEE});
    memset(m.vdev->config, 0, 8);
    auto [r, err] = load(longer);
    ASSERT_EQ(r, 0) << err;
    EXPECT_EQ(m.vdev->config[7], 0x17);

    std::vector<uint8_t> shorter = saved;
    put_be32(shorter, CONFIG_LEN_AT, 4);
    shorter.erase(shorter.begin() + CONFIG_AT + 4, shorter.begin() + CONFIG_AT + 8);
    // A marker that is not in the stream: bytes 0 to 3 are replaced by the saved ones, 0x13 for
    // the last, and bytes 4 to 7 must still show 0xAB.
    memset(m.vdev->config, 0xAB, 8);
    auto [r2, err2] = load(shorter);
    ASSERT_EQ(r2, 0) << err2;
    EXPECT_EQ(m.vdev->config[3], 0x13);
    EXPECT_EQ(m.vdev->config[4], 0xAB);

    std::vector<uint8_t> negative = saved;
    // As a signed 32-bit number this length is negative, although its low bits still say 8.
    put_be32(negative, CONFIG_LEN_AT, 0x80000008);
    EXPECT_EQ(load(negative).first, -EINVAL);
}

struct BadStreamRow {
    const char *what;
    size_t at;
    uint32_t be32; // written at `at`
    int result;
    const char *message;
};

TEST_F(VirtioCoreTest, LoadRefusesInconsistentStreams)
{
    // Each row damages one spot of a good stream. The limit is 1024, so 1025 (0x401) is the first
    // refused value for count and size. The index row starts two bytes early because put_be32
    // writes four: the first two rewrite the end of the descriptor address with zeros, and 5 lands
    // in the 16-bit index.
    const BadStreamRow rows[] = {
        {"1025 queues", NQUEUES_AT, 0x401, -1, "Invalid number of virtqueues: 0x401"},
        {"queue size 1025", QUEUE0_SIZE_AT, 1025, -EINVAL, "VQ 0 size 0x401 exceeds"},
        {"queue size 2^28", QUEUE0_SIZE_AT, 0x10000000, -EINVAL, "VQ 0 size 0x10000000 exceeds"},
        {"no ring yet a host index", QUEUE0_LAST_AVAIL_AT - 2, 0x00000005, -1,
         "VQ 0 address 0x0 inconsistent with Host index 0x5"},
    };
    ASSERT_TRUE(make());
    std::vector<uint8_t> saved = save();
    // Makes sure that the low half of the address was zero anyway, so the index row changes
    // nothing but the index.
    ASSERT_EQ(get_be32(saved, QUEUE0_DESC_AT + 4), 0u);
    for (const BadStreamRow &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> bytes = saved;
        put_be32(bytes, row.at, row.be32);
        auto [r, err] = load(bytes);
        EXPECT_EQ(r, row.result);
        EXPECT_NE(err.find(row.message), std::string::npos) << err;
        // A refused load may already have stored part of the stream in the device; the reset keeps
        // that from reaching the next row.
        virtio_reset(m.vdev);
    }
}

TEST_F(VirtioCoreTest, LoadRefusesAGuestIndexTooFarFromTheHostIndex)
{
    ASSERT_TRUE(make());
    virtio_set_features(m.vdev, bit(VIRTIO_F_VERSION_1));
    virtqueue_set_rings(m.vdev, 0, 0x1000, 0x1200, 0x2000);
    std::vector<uint8_t> bytes = save();
    // The stream stays good and guest RAM changes after the save. The guest claims 100 chains
    // while the saved host index is 0, and a ring of 16 entries cannot hold that many.
    ram_w16(0x1200 + 2, 100);
    auto [r, err] = load(bytes);
    EXPECT_EQ(r, -1);
    EXPECT_NE(err.find("VQ 0 size 0x10 Guest index 0x64 inconsistent with Host index 0x0: "
                       "delta 0x64"),
              std::string::npos)
        << err;

    // The available index goes back to 0 first, or the previous check would fire again. Then 0 -
    // 0xFFEF is 17 in 16-bit arithmetic, one more than the queue's 16 entries could have in
    // flight.
    ram_w16(0x1200 + 2, 0);
    ram_w16(0x2000 + 2, 0xFFEF);
    auto [r2, err2] = load(bytes);
    EXPECT_EQ(r2, -1);
    EXPECT_NE(err2.find("VQ 0 size 0x10 < last_avail_idx 0x0 - used_idx 0xffef"), std::string::npos)
        << err2;
}

TEST_F(VirtioCoreTest, LoadRefusesADefaultSizeAboveTheLimit)
{
    ASSERT_TRUE(make());
    virtqueue_set_num(m.vdev, 0, 4); // sends the ring sizes
    std::vector<uint8_t> bytes = save();
    const std::string name = "virtio/ringsize";
    // The subsection comes after the common state, so it is found by its name instead of by a
    // fixed offset.
    auto it = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(it, bytes.end());
    // The name, the subsection's version, then queue 0's default size.
    size_t at = size_t(it - bytes.begin()) + name.size() + 4;
    // Confirms that the computed position really is the default size before it is overwritten.
    ASSERT_EQ(get_be32(bytes, at), 16u);
    put_be32(bytes, at, 1025);
    auto [r, err] = load(bytes);
    EXPECT_EQ(r, -EINVAL);
    EXPECT_NE(err.find("default size 0x401"), std::string::npos) << err;

    // A smaller default that still covers the current size of 4 is accepted, and it becomes the
    // queue's new maximum.
    put_be32(bytes, at, 8);
    EXPECT_EQ(load(bytes).first, 0);
    EXPECT_EQ(virtqueue_get_max_num(m.vdev, 0), 8);
}

} // namespace
