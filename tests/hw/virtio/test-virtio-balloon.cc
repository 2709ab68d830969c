// The virtio memory balloon on the test transport: the target and the
// guest's actual count, inflating pages of a RAM region whose host pages
// the test can inspect, frames that address no RAM, statistics and their
// polling interval.  Layouts come from the kernel's header.
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/virtio/virtio-balloon.h"
#include "sysemu/balloon.h"
#include "sysemu/sysemu.h"
#include "util/error.h"
#include "util/rcu.h"
#include "util/timer.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-events-misc.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zapi/zmp-event.h"
#include "zobject/zdict.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

namespace ours {
// Checks the device's constants against the kernel's at compile time, then drives the balloon
// through its queues and configuration space. make_balloon() realizes the device, negotiates
// features, places the rings and sets DRIVER_OK; send() then queues one buffer, notifies the
// device and reads the used length. Tests look for the effects in device state, in the host memory
// behind the odd region and in the events keep_event() gathers. These values are captured before
// the kernel header is included, because both headers use the same names.
constexpr unsigned values[] = {VIRTIO_BALLOON_F_MUST_TELL_HOST, VIRTIO_BALLOON_F_STATS_VQ,
                               VIRTIO_BALLOON_F_DEFLATE_ON_OOM, VIRTIO_BALLOON_PFN_SHIFT,
                               VIRTIO_BALLOON_S_MEMFREE,        VIRTIO_BALLOON_S_MEMTOT,
                               VIRTIO_BALLOON_S_CACHES};
// The kernel's header counts tags this device does not know.
constexpr unsigned stat_count = VIRTIO_BALLOON_S_NR;
} // namespace ours

#include <linux/virtio_balloon.h>

namespace {

// The same names as in ours::values, now read after the kernel's header. Both lists need the same
// entries in the same order.
constexpr unsigned kernel_values[] = {VIRTIO_BALLOON_F_MUST_TELL_HOST, VIRTIO_BALLOON_F_STATS_VQ,
                                      VIRTIO_BALLOON_F_DEFLATE_ON_OOM, VIRTIO_BALLOON_PFN_SHIFT,
                                      VIRTIO_BALLOON_S_MEMFREE,        VIRTIO_BALLOON_S_MEMTOT,
                                      VIRTIO_BALLOON_S_CACHES};
static_assert(std::equal(std::begin(kernel_values), std::end(kernel_values), ours::values));
// An entry is a 2-byte tag and an 8-byte value with no padding, 10 bytes in all.
static_assert(sizeof(struct virtio_balloon_stat) == VIRTIO_BALLOON_STAT_SIZE);
// The tests write the guest's actual count at configuration offset 4 and read the requested page
// count at offset 0.
static_assert(offsetof(struct virtio_balloon_config, actual) == 4);

// Rings are 0x4000 apart, so the third starts at 0x18000, well below the buffers at 0x40000.
constexpr uint64_t RINGS = 0x10000;
constexpr uint64_t BUFS = 0x40000;
constexpr int INFLATE = 0;
constexpr int STATS = 2;

// A RAM region of 64 KiB + 2 KiB on host pages of its own, mapped above
// the test RAM, with a patterned host page after its end.
constexpr uint64_t ODD_BASE = 0x1000000;
// 67584 bytes: sixteen whole 4 KiB frames and half of a seventeenth.
constexpr size_t ODD_SIZE = 64 * 1024 + 2 * 1024;

std::vector<int64_t> &balloon_changes()
{
    // Outlives each test, so SetUp() has to clear it.
    static std::vector<int64_t> changes;
    return changes;
}

void keep_event(int event, ZDict *dict, Error **)
{
    if (event == ZAPI_EVENT_BALLOON_CHANGE) {
        balloon_changes().push_back(zdict_get_int(zdict_get_zdict(dict, "data"), "actual"));
    }
}

class VirtioBalloonTest : public VirtioTest {
public:
    void SetUp() override
    {
        VirtioTest::SetUp();
        saved_ram_size = ram_size;
        // The expected page counts and byte figures in the tests are worked out from these 128
        // MiB.
        ram_size = 128 * 1024 * 1024;
        balloon_changes().clear();
        zmp_event_set_emitter(keep_event);
    }
    void TearDown() override
    {
        // The base class goes first, while the event emitter and ram_size are still the ones the
        // device ran with.
        VirtioTest::TearDown();
        zmp_event_set_emitter(nullptr);
        ram_size = saved_ram_size;
        if (odd_mapped) {
            memory_region_del_subregion(get_system_memory(), &odd);
            // The region has no owner to keep it: the views that show it
            // must be gone before it and its memory are.
            drain_call_rcu();
            object_unparent(OBJECT(&odd));
            munmap(odd_host, odd_len);
        }
    }

    bool make_balloon()
    {
        Device *d = make_unrealized(TYPE_VIRTIO_BALLOON);
        if (!realize(d)) {
            return false;
        }
        s = VIRTIO_BALLOON(d);
        negotiate(uint64_t(1) << VIRTIO_F_VERSION_1 | uint64_t(1) << VIRTIO_BALLOON_F_STATS_VQ);
        // Queue 1, for deflating, gets a ring as well, although no test sends on it. The rings are
        // in place before DRIVER_OK is set.
        for (int n = 0; n < 3; n++) {
            rings[n] = ring_at(RINGS + 0x4000 * uint64_t(n), 128);
            set_rings(n, rings[n]);
        }
        virtio_set_status(m.vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                      VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK);
        return true;
    }

    void map_odd_region()
    {
        size_t page = size_t(getpagesize());
        // With 4 KiB pages, 67584 rounds up to 69632 and one more page makes 73728. The 6144 bytes
        // past the region show whether the device reached too far.
        odd_len = (ODD_SIZE + page - 1) / page * page + page;
        odd_host = static_cast<uint8_t *>(
            mmap(nullptr, odd_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(odd_host, MAP_FAILED);
        // Writing the pattern also touches each page, which makes it resident before a test
        // inflates it.
        memset(odd_host, 0xA5, odd_len);
        memory_region_init_ram_ptr(&odd, nullptr, "balloon-odd-ram", ODD_SIZE, odd_host);
        memory_region_add_subregion(get_system_memory(), ODD_BASE, &odd);
        // Set last, so TearDown() undoes nothing when the mapping failed.
        odd_mapped = true;
    }

    // One readable element on queue n; returns its used length once served.
    uint32_t send(int n, uint64_t addr, uint32_t len)
    {
        Ring &r = rings[n];
        uint16_t &idx = avail[n];
        // The index runs freely and wraps at 16 bits; its remainder by the ring size picks the
        // descriptor, the available slot and the used slot alike. That works because each element
        // is served before the ring comes round again.
        unsigned d = idx % r.num;
        put_desc(r, d, addr, len, 0);
        // The slot is filled before the index that publishes it moves on.
        ram_w16(r.avail + 4 + 2 * d, uint16_t(d));
        idx++;
        ram_w16(r.avail + 2, idx);
        virtio_queue_notify(m.vdev, n);
        // Used entries start at offset 4 and take 8 bytes, with the length in the second half. If
        // the device holds the buffer, as with statistics, this value means nothing and used_idx()
        // tells instead.
        return ram_r32(r.used + 4 + 8 * d + 4);
    }

    uint16_t used_idx(int n) { return ram_r16(rings[n].used + 2); }

    bool resident(const void *p)
    {
        unsigned char vec = 0;
        size_t page = size_t(getpagesize());
        // mincore() accepts only page-aligned addresses, so the pointer is rounded down to its
        // page.
        auto a = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
        // EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(mincore(reinterpret_cast<void *>(a), page, &vec), 0);
        return vec & 1;
    }

    VirtioBalloon *s = nullptr;
    Ring rings[3]{};
    uint16_t avail[3]{};
    uint64_t saved_ram_size = 0;
    MemoryRegion odd{};
    uint8_t *odd_host = nullptr;
    size_t odd_len = 0;
    bool odd_mapped = false;
};

TEST_F(VirtioBalloonTest, TargetBecomesPagesAndActualBecomesAnEvent)
{
    ASSERT_TRUE(make_balloon()) << realize_error;
    // Drops the notifications from setup, so the check below sees only those caused by the new
    // target.
    m.log.notified.clear();
    zmp_balloon(int64_t(ram_size) * 2, &error_abort);
    EXPECT_EQ(virtio_config_modern_readl(m.vdev, 0), 0u) << "a target above RAM asks nothing";
    EXPECT_FALSE(m.log.notified.empty()) << "a configuration interrupt";
    zmp_balloon(int64_t(ram_size) - 48 * 1024 * 1024, &error_abort);
    // 48 MiB below RAM size is 50331648 / 4096 = 12288 pages.
    EXPECT_EQ(virtio_config_modern_readl(m.vdev, 0), 12288u);

    virtio_config_modern_writel(m.vdev, 4, 256);
    virtio_config_modern_writel(m.vdev, 4, 256);
    // 134217728 - 256 × 4096 = 133169152. The second write repeats the same count and adds no
    // event.
    EXPECT_EQ(balloon_changes(), (std::vector<int64_t>{133169152}));
    BalloonInfo *info = zmp_query_balloon(&error_abort);
    EXPECT_EQ(info->actual, 133169152);
    g_free(info);
}

TEST_F(VirtioBalloonTest, OnlyOneBalloon)
{
    ASSERT_TRUE(make_balloon()) << realize_error;
    // Keeps the working machine aside while the second attempt uses m; it is put back at the end
    // so that TearDown() cleans up the first balloon.
    VirtioTestMachine first = m;
    m.transport = nullptr;
    EXPECT_FALSE(make_balloon());
    EXPECT_EQ(realize_error, "Only one balloon device is supported");
    object_unparent(OBJECT(m.transport));
    m = first;
}

TEST_F(VirtioBalloonTest, InflateDropsWholePagesOnlyAndReturnsTheElementWhole)
{
    ASSERT_TRUE(make_balloon()) << realize_error;
    map_odd_region();
    size_t page = size_t(getpagesize());
    // Host pages larger than a 4 KiB balloon page would make the single-frame check below
    // meaningless.
    ASSERT_EQ(VIRTIO_BALLOON_PAGE_SIZE % page, 0u);
    const uint32_t first = uint32_t(ODD_BASE >> 12);
    // 0x10107FF >> 12 = 0x1010, sixteen frames after first, which is 0x1000.
    const uint32_t last = uint32_t((ODD_BASE + ODD_SIZE - 1) >> 12);
    const uint32_t frames[] = {
        first,             // released
        last,              // runs past the region's end: skipped
        0x00F00000u >> 12, // nothing mapped there
        0x80000000u,       // negative frame number
    };
    for (size_t i = 0; i < std::size(frames); i++) {
        ram_w32(BUFS + 4 * i, frames[i]);
    }
    ASSERT_TRUE(resident(odd_host));
    uint32_t used = send(INFLATE, BUFS, 4 * std::size(frames));
    // The length counts all four entries, 16 bytes, including the three that release nothing.
    EXPECT_EQ(used, 4 * std::size(frames));
    // Checked before the byte is read, because reading would bring the page back in.
    EXPECT_FALSE(resident(odd_host)) << "the inflated page was given back";
    EXPECT_EQ(odd_host[0], 0) << "and reads as zeros";
    EXPECT_EQ(odd_host[(last - first) * 4096], 0xA5) << "the partial last frame is kept";
    for (size_t i = ODD_SIZE; i < odd_len; i++) {
        ASSERT_EQ(odd_host[i], 0xA5) << "host byte " << i << " after the region";
    }

    // A trailing partial entry is ignored.
    ram_w32(BUFS, first + 1);
    ram_w32(BUFS + 4, first + 2);
    // Ten bytes hold two whole 4-byte entries; the other two bytes are not counted.
    EXPECT_EQ(send(INFLATE, BUFS, 10), 8u);
}

TEST_F(VirtioBalloonTest, InhibitedBalloonKeepsItsPages)
{
    ASSERT_TRUE(make_balloon()) << realize_error;
    map_odd_region();
    ram_w32(BUFS, uint32_t(ODD_BASE >> 12));
    balloon_inhibit(true);
    // The element still comes back with its full length; only the release of the page is
    // suppressed.
    EXPECT_EQ(send(INFLATE, BUFS, 4), 4u);
    // Inhibiting is not tied to this device, so it is lifted again before the test ends.
    balloon_inhibit(false);
    EXPECT_EQ(odd_host[0], 0xA5);
}

TEST_F(VirtioBalloonTest, StatisticsAndThePollingInterval)
{
    ASSERT_TRUE(make_balloon()) << realize_error;
    // The check below expects values only for tags 4 and 5; tag 9 must leave no trace in the
    // table.
    const std::pair<uint16_t, uint64_t> entries[] = {{4, 1000}, {5, 2000}, {9, 3000}};
    for (size_t i = 0; i < std::size(entries); i++) {
        uint64_t a = BUFS + VIRTIO_BALLOON_STAT_SIZE * i;
        ram_w16(a, entries[i].first);
        // The value follows its tag directly, so entries lie at 0, 10 and 20 and the 64-bit values
        // are unaligned.
        ram_w64(a + 2, entries[i].second);
    }
    send(STATS, BUFS, 3 * VIRTIO_BALLOON_STAT_SIZE);
    EXPECT_EQ(used_idx(STATS), 0) << "the buffer is held";
    for (unsigned tag = 0; tag < ours::stat_count; tag++) {
        // All ones marks a statistic that the guest did not report.
        uint64_t want = tag == 4 ? 1000 : tag == 5 ? 2000 : ~uint64_t(0);
        EXPECT_EQ(s->stats[tag], want) << tag;
    }
    EXPECT_GT(s->stats_last_update, 0);

    struct Row {
        const char *value;
        const char *error;
    };
    // The largest interval accepted is 2^32 - 1. The row with 0 comes last because the checks
    // after the loop expect polling to be off.
    const Row rows[] = {
        {"-1", "timer value must be greater than zero"},
        {"4294967296", "timer value is too big"},
        {"4294967295", nullptr},
        {"0", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        Error *err = nullptr;
        object_property_parse(OBJECT(s), row.value, "guest-stats-polling-interval", &err);
        EXPECT_EQ(err ? std::string(error_get_message(err)) : "", row.error ? row.error : "");
        error_free(err);
    }
    EXPECT_EQ(s->stats_poll_interval, 0);
    EXPECT_EQ(s->stats_timer, nullptr);

    // A poll returns the held buffer with the bytes of entries read.
    object_property_parse(OBJECT(s), "2", "guest-stats-polling-interval", &error_abort);
    ASSERT_NE(s->stats_timer, nullptr);
    // Calls the timer's callback directly, so the test need not wait two seconds.
    s->stats_timer->cb(s->stats_timer->opaque);
    ASSERT_EQ(used_idx(STATS), 1);
    // Offset 8 is the length field of the first used entry, here 30 bytes.
    EXPECT_EQ(ram_r32(rings[STATS].used + 8), 3 * VIRTIO_BALLOON_STAT_SIZE);
    // With no buffer the poll only re-arms, two seconds on.
    int64_t now = zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL);
    s->stats_timer->cb(s->stats_timer->opaque);
    EXPECT_EQ(used_idx(STATS), 1);
    // now was read before the callback, so the new deadline cannot be earlier than now plus the
    // interval.
    EXPECT_GE(timer_expire_time_ns(s->stats_timer) / 1000000, now + 2000);
}

TEST_F(VirtioBalloonTest, ResetPutsTheHeldElementBack)
{
    ASSERT_TRUE(make_balloon()) << realize_error;
    send(STATS, BUFS, VIRTIO_BALLOON_STAT_SIZE);
    // Makes sure the device really holds the buffer; otherwise the check after the reset would
    // prove nothing.
    ASSERT_NE(s->stats_vq_elem, nullptr);
    virtio_reset(m.vdev);
    EXPECT_EQ(s->stats_vq_elem, nullptr);
    EXPECT_EQ(used_idx(STATS), 0) << "given back to the queue, not to the guest";
}

} // namespace
