// The virtio MMIO transport at a fixed base of the test machine, with and
// without a virtio block device over a recording node on its bus: the
// register table, the page shift, queue placement, status and reset, the
// interrupt line, the device path, the transport's saved registers, and a
// READ driven through the legacy layout.  Register offsets and magic
// values come from the kernel's virtio MMIO header.
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/recording-driver.h"
#include "exec/address-spaces.h"
#include "hw/irq.h"
#include "hw/virtio/virtio-blk.h"
#include "hw/virtio/virtio-mmio.h"
#include "hw/zdev-properties-system.h"
#include "migration/vmstate-test-util.h"
#include "util/error.h"
#include "util/main-loop.h"

#include <cstring>
#include <ios>
#include <iterator>
#include <vector>

// Our values, taken before the kernel's macros of the same names hide them.
namespace ours {
// Entries pair by position with kernel_regs below, so a register added here needs its kernel
// counterpart at the same index. The array keeps the values these names have before the include,
// and the names themselves mean the kernel's macros afterwards.
constexpr uint32_t regs[] = {
    VIRTIO_MMIO_MAGIC_VALUE,      VIRTIO_MMIO_VERSION,         VIRTIO_MMIO_DEVICE_ID,
    VIRTIO_MMIO_VENDOR_ID,        VIRTIO_MMIO_HOST_FEATURES,   VIRTIO_MMIO_HOST_FEATURES_SEL,
    VIRTIO_MMIO_GUEST_FEATURES,   VIRTIO_MMIO_GUEST_FEATURES_SEL, VIRTIO_MMIO_GUEST_PAGE_SIZE,
    VIRTIO_MMIO_QUEUE_SEL,        VIRTIO_MMIO_QUEUE_NUM_MAX,   VIRTIO_MMIO_QUEUE_NUM,
    VIRTIO_MMIO_QUEUE_ALIGN,      VIRTIO_MMIO_QUEUE_PFN,       VIRTIO_MMIO_QUEUE_NOTIFY,
    VIRTIO_MMIO_INTERRUPT_STATUS, VIRTIO_MMIO_INTERRUPT_ACK,   VIRTIO_MMIO_STATUS,
    VIRTIO_MMIO_CONFIG};
} // namespace ours

#include <linux/virtio_mmio.h>

namespace {

// Entries 4 to 7 pair different names for the same registers: the kernel says DEVICE and DRIVER
// where our constants say HOST and GUEST.
constexpr uint32_t kernel_regs[] = {
    VIRTIO_MMIO_MAGIC_VALUE,      VIRTIO_MMIO_VERSION,         VIRTIO_MMIO_DEVICE_ID,
    VIRTIO_MMIO_VENDOR_ID,        VIRTIO_MMIO_DEVICE_FEATURES, VIRTIO_MMIO_DEVICE_FEATURES_SEL,
    VIRTIO_MMIO_DRIVER_FEATURES,  VIRTIO_MMIO_DRIVER_FEATURES_SEL, VIRTIO_MMIO_GUEST_PAGE_SIZE,
    VIRTIO_MMIO_QUEUE_SEL,        VIRTIO_MMIO_QUEUE_NUM_MAX,   VIRTIO_MMIO_QUEUE_NUM,
    VIRTIO_MMIO_QUEUE_ALIGN,      VIRTIO_MMIO_QUEUE_PFN,       VIRTIO_MMIO_QUEUE_NOTIFY,
    VIRTIO_MMIO_INTERRUPT_STATUS, VIRTIO_MMIO_INTERRUPT_ACK,   VIRTIO_MMIO_STATUS,
    VIRTIO_MMIO_CONFIG};

// Runs at compile time. The loop is bounded by the kernel's array: a shorter regs would be indexed
// past its end, which a constant expression rejects, while extra entries at its end would go
// uncompared.
constexpr bool same_regs()
{
    for (size_t i = 0; i < std::size(kernel_regs); i++) {
        if (ours::regs[i] != kernel_regs[i]) {
            return false;
        }
    }
    return true;
}
static_assert(same_regs());
// The four letters with 'v' in the lowest byte give 0x74726976, the number the register tests
// below expect from offset 0 of the window.
static_assert(VIRTIO_MMIO_MAGIC == ('v' | 'i' << 8 | 'r' << 16 | uint32_t('t') << 24));

// Guest addresses used by the READ test. RING_PAGE is a page number, so with 4096-byte pages the
// ring starts at 0x12000, well below the request header, status byte and data at 0x40000 to
// 0x413ff.
constexpr hwaddr BASE = 0x10000000;
constexpr uint64_t DISK_BYTES = 1 << 20;
constexpr uint64_t RING_PAGE = 0x12;
constexpr uint64_t HDR = 0x40000;
constexpr uint64_t DATA = 0x41000;
constexpr uint64_t STATUS = 0x40100;

// Interrupt handler that stores the last level driven; opaque must point at an int that outlives
// the line, here the fixture's level.
void record_level(void *opaque, int, int level)
{
    *static_cast<int *>(opaque) = level;
}

// Builds a recording disk behind a block back end, then the transport mapped at BASE with its
// interrupt line wired to level. The bus starts empty, and a test that needs a device calls
// plug_blk() first. Register accesses go through rd() and wr(), so they take the same address
// space path as a guest's.
class VirtioMmioTest : public VirtioTest {
public:
    void SetUp() override
    {
        VirtioTest::SetUp();
        // SetUp runs once per test, but the block layer and the driver must be registered once per
        // process; the static initialiser with its comma expression does that.
        static bool once = (bdrv_init(), recording_driver_register(), true);
        (void)once;
        // The configuration applies to the next open, so the lengths have to be set between the
        // reset and recording_open().
        recording_reset_config();
        recording_next().length = DISK_BYTES;
        recording_next().stored = DISK_BYTES;
        node = recording_open();
        blk = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(blk, node, &error_abort);
        rec = recording_state(node);
        for (size_t i = 0; i < DISK_BYTES; i++) {
            // i * 7 alone repeats in every sector, because 512 * 7 is a multiple of 256. Adding i
            // / 512 shifts the pattern by one per sector, so a read from the wrong neighbouring
            // sector is noticed: sector 9 starts with byte 9, sector 10 with byte 10.
            rec->data[i] = uint8_t(i * 7 + i / 512);
        }
        Device *d = zdev_create(nullptr, TYPE_VIRTIO_MMIO);
        zdev_realize_or_exit(d);
        proxy = VIRTIO_MMIO(d);
        sysbus_mmio_map(&proxy->parent_obj, 0, BASE);
        // The line gets the address of level, so the fixture member shows what the transport last
        // drove.
        line = zyva_allocate_irq(record_level, &level, 0);
        sysbus_connect_irq(&proxy->parent_obj, 0, line);
    }

    void TearDown() override
    {
        // Teardown goes from the inside out: the block device before the transport whose bus holds
        // it, the transport before the line it drives, and the fixture's own references to the
        // back end and node last.
        if (blk_dev) {
            object_unparent(OBJECT(blk_dev));
        }
        object_unparent(OBJECT(proxy));
        irq_free(line);
        VirtioTest::TearDown();
        blk_unref(blk);
        bdrv_unref(node);
    }

    // Puts a virtio block device on the transport's bus. The drive must be set before realize, and
    // m.vdev is pointed at the new device so that the base fixture's helpers and the tests act on
    // it.
    void plug_blk()
    {
        blk_dev = zdev_create(&proxy->bus.parent_obj, TYPE_VIRTIO_BLK);
        zdev_prop_set_drive(blk_dev, "drive", blk, &error_abort);
        zdev_realize_or_exit(blk_dev);
        m.vdev = VIRTIO_DEVICE(blk_dev);
    }

    // Reads size bytes, at most 4, at an offset in the window. They land in the low bytes of a
    // zeroed word on a little-endian host, so a one-byte or two-byte read comes back
    // zero-extended.
    uint32_t rd(uint32_t off, unsigned size = 4)
    {
        uint32_t v = 0xDEADBEEF;
        uint8_t buf[4];
        address_space_read_full(&address_space_memory, BASE + off, MEMTXATTRS_UNSPECIFIED, buf,
                                int32_t(size));
        v = 0;
        memcpy(&v, buf, size);
        return v;
    }

    // Writes the first size bytes of v as they lie in host memory, which on a little-endian host
    // are its low bytes.
    void wr(uint32_t off, uint32_t v, unsigned size = 4)
    {
        address_space_write(&address_space_memory, BASE + off, MEMTXATTRS_UNSPECIFIED,
                            reinterpret_cast<const uint8_t *>(&v), int32_t(size));
    }

    BlockNode *node = nullptr;
    BlockBackend *blk = nullptr;
    RecordingState *rec = nullptr;
    VirtioMmioProxy *proxy = nullptr;
    // Stays null until plug_blk() runs, which is how TearDown knows whether there is a device to
    // remove.
    Device *blk_dev = nullptr;
    IrqLine *line = nullptr;
    // Starts at -1, which is neither line level, so a line that was not driven yet differs from
    // one driven low.
    int level = -1;
};

// With an empty bus the magic, version and vendor still answer, and the device id of 0 tells a
// guest that nothing is there.
TEST_F(VirtioMmioTest, WithoutADeviceOnlyTheIdentificationAnswers)
{
    struct Row {
        uint32_t off;
        uint32_t value;
    };
    constexpr Row rows[] = {
        {VIRTIO_MMIO_MAGIC_VALUE, 0x74726976}, {VIRTIO_MMIO_VERSION, 1},
        {VIRTIO_MMIO_DEVICE_ID, 0},            {VIRTIO_MMIO_VENDOR_ID, 0x4156595A},
        {VIRTIO_MMIO_STATUS, 0},               {VIRTIO_MMIO_CONFIG, 0},
    };
    // Writes are dropped, so the table reads the same afterwards.
    for (int pass = 0; pass < 2; pass++) {
        for (const Row &row : rows) {
            EXPECT_EQ(rd(row.off), row.value) << std::hex << row.off << " pass " << pass;
            wr(row.off, 0xFFFFFFFF);
        }
    }
    // With a device this write would set the shift to 12; with an empty bus even the transport's
    // own register stays untouched.
    wr(VIRTIO_MMIO_GUEST_PAGE_SIZE, 4096);
    EXPECT_EQ(proxy->guest_page_shift, 0u);
}

TEST_F(VirtioMmioTest, RegisterTableWithABlockDevice)
{
    plug_blk();
    EXPECT_EQ(rd(VIRTIO_MMIO_MAGIC_VALUE), 0x74726976u);
    EXPECT_EQ(rd(VIRTIO_MMIO_VERSION), 1u);
    EXPECT_EQ(rd(VIRTIO_MMIO_DEVICE_ID), VIRTIO_ID_BLOCK);
    EXPECT_EQ(rd(VIRTIO_MMIO_VENDOR_ID), 0x4156595Au);
    // The upper half, with VERSION_1, is never offered.
    virtio_feature_add(&m.vdev->host_features, VIRTIO_F_VERSION_1);
    // The cast keeps bits 0 to 31, so the VERSION_1 bit just added, bit 32, must not show up in
    // this half.
    EXPECT_EQ(rd(VIRTIO_MMIO_HOST_FEATURES), uint32_t(m.vdev->host_features));
    wr(VIRTIO_MMIO_HOST_FEATURES_SEL, 1);
    EXPECT_EQ(rd(VIRTIO_MMIO_HOST_FEATURES), 0u);
    // Only whole registers count below the configuration area.
    EXPECT_EQ(rd(VIRTIO_MMIO_MAGIC_VALUE, 2), 0u);
    // The configuration area: capacity in sectors, little-endian.
    EXPECT_EQ(rd(VIRTIO_MMIO_CONFIG), uint32_t(DISK_BYTES / 512));
    // 2048 sectors are 0x800, so a one-byte read of the first byte gives 0. Unlike the registers
    // below it, this area takes narrow accesses.
    EXPECT_EQ(rd(VIRTIO_MMIO_CONFIG, 1), uint32_t(DISK_BYTES / 512) & 0xFF);
}

TEST_F(VirtioMmioTest, GuestPageSizeSetsTheShift)
{
    plug_blk();
    struct Row {
        uint32_t size;
        uint32_t shift;
    };
    // The shift is the number of trailing zero bits: 0x3000 has bits 12 and 13 set and gives 12,
    // not 13. A size of 0 has no set bit and gives 0.
    constexpr Row rows[] = {{4096, 12}, {0, 0}, {0x80000000, 31}, {0x3000, 12}, {1, 0}};
    for (const Row &row : rows) {
        wr(VIRTIO_MMIO_GUEST_PAGE_SIZE, row.size);
        EXPECT_EQ(proxy->guest_page_shift, row.shift) << std::hex << row.size;
        // Write-only: reads 0.
        EXPECT_EQ(rd(VIRTIO_MMIO_GUEST_PAGE_SIZE), 0u);
    }
}

TEST_F(VirtioMmioTest, QueueSelectionAndPlacement)
{
    plug_blk();
    wr(VIRTIO_MMIO_GUEST_PAGE_SIZE, 4096);
    wr(VIRTIO_MMIO_QUEUE_SEL, 0);
    EXPECT_EQ(rd(VIRTIO_MMIO_QUEUE_NUM_MAX), 1024u);
    // Out of range: the selection stays on queue 0.
    wr(VIRTIO_MMIO_QUEUE_SEL, 1024);
    EXPECT_EQ(m.vdev->queue_sel, 0);
    wr(VIRTIO_MMIO_QUEUE_PFN, RING_PAGE);
    // Page 0x12 shifted by 12 puts the descriptor table at 0x12000; reading the register back
    // undoes the shift.
    EXPECT_EQ(virtqueue_get_desc_addr(m.vdev, 0), RING_PAGE << 12);
    EXPECT_EQ(rd(VIRTIO_MMIO_QUEUE_PFN), RING_PAGE);
    // The widest page puts the table past 4 GiB, not back at 0.
    wr(VIRTIO_MMIO_GUEST_PAGE_SIZE, 0x80000000);
    wr(VIRTIO_MMIO_QUEUE_PFN, 2);
    // 2 << 31 is 0x100000000, which needs the page number widened to 64 bits before it is shifted.
    EXPECT_EQ(virtqueue_get_desc_addr(m.vdev, 0), uint64_t(1) << 32);
    EXPECT_EQ(rd(VIRTIO_MMIO_QUEUE_PFN), 2u);
    wr(VIRTIO_MMIO_GUEST_PAGE_SIZE, 4096);

    // Queue 1 does not exist: nothing is placed.
    wr(VIRTIO_MMIO_QUEUE_SEL, 1);
    // Index 1 is accepted because it lies within the table of 1024 queues, although this device
    // has not set that queue up; its maximum size of 0 is what tells the guest.
    EXPECT_EQ(m.vdev->queue_sel, 1);
    EXPECT_EQ(rd(VIRTIO_MMIO_QUEUE_NUM_MAX), 0u);
    wr(VIRTIO_MMIO_QUEUE_PFN, RING_PAGE);
    EXPECT_EQ(rd(VIRTIO_MMIO_QUEUE_PFN), 0u);
    EXPECT_EQ(virtqueue_get_desc_addr(m.vdev, 1), 0u);
    // Kicks of queues past the table are dropped.
    wr(VIRTIO_MMIO_QUEUE_NOTIFY, 0xFFFFFFFF);
}

TEST_F(VirtioMmioTest, StatusDriverOkThenZeroResets)
{
    plug_blk();
    wr(VIRTIO_MMIO_GUEST_PAGE_SIZE, 4096);
    wr(VIRTIO_MMIO_QUEUE_PFN, RING_PAGE);
    wr(VIRTIO_MMIO_STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                               VIRTIO_CONFIG_S_DRIVER_OK);
    // ACKNOWLEDGE, DRIVER and DRIVER_OK are 1, 2 and 4, so the register holds 7. The narrower
    // reads that follow still return 0, since the status register lies below the configuration
    // area.
    EXPECT_EQ(rd(VIRTIO_MMIO_STATUS), 0x07u);
    EXPECT_EQ(rd(VIRTIO_MMIO_STATUS, 2), 0u);
    EXPECT_EQ(rd(VIRTIO_MMIO_STATUS, 1), 0u);
    // Writing 0 is the reset: the status clears and the queue placed above loses its address.
    wr(VIRTIO_MMIO_STATUS, 0);
    EXPECT_EQ(rd(VIRTIO_MMIO_STATUS), 0u);
    EXPECT_EQ(rd(VIRTIO_MMIO_QUEUE_PFN), 0u);
    // QueuePFN 0 resets too.
    wr(VIRTIO_MMIO_STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE);
    wr(VIRTIO_MMIO_QUEUE_PFN, 0);
    EXPECT_EQ(rd(VIRTIO_MMIO_STATUS), 0u);
}

TEST_F(VirtioMmioTest, TheLineFollowsIsrAndAckDropsIt)
{
    plug_blk();
    // Setting the cause bit and signalling are two steps; the notify call is what brings the line
    // in step with the bits.
    virtio_isr_set(m.vdev, VIRTIO_ISR_CONFIG);
    virtio_notify_vector(m.vdev, VIRTIO_VECTOR_NONE);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(rd(VIRTIO_MMIO_INTERRUPT_STATUS), VIRTIO_ISR_CONFIG);
    // Acknowledging another bit keeps the line up.
    wr(VIRTIO_MMIO_INTERRUPT_ACK, VIRTIO_ISR_QUEUE);
    EXPECT_EQ(level, 1);
    // This clears the last pending cause, so the line drops; with another bit still set it would
    // stay high as above.
    wr(VIRTIO_MMIO_INTERRUPT_ACK, VIRTIO_ISR_CONFIG);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(rd(VIRTIO_MMIO_INTERRUPT_STATUS), 0u);
}

TEST_F(VirtioMmioTest, DevicePathCarriesTheWindowBase)
{
    plug_blk();
    char *path = zdev_get_dev_path(blk_dev);
    char *proxy_path = zdev_get_dev_path(DEVICE(proxy));
    // The transport's part of the path is the window base as 16 hex digits. If the transport has a
    // parent path of its own, that comes first with a slash between them.
    std::string want = "virtio-mmio@0000000010000000";
    if (proxy_path) {
        want = std::string(proxy_path) + "/" + want;
    }
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path, want);
    g_free(path);
    g_free(proxy_path);
}

TEST_F(VirtioMmioTest, SavedStateCarriesTheRegistersAndRefusesAWideShift)
{
    plug_blk();
    wr(VIRTIO_MMIO_HOST_FEATURES_SEL, 5);
    wr(VIRTIO_MMIO_GUEST_FEATURES_SEL, 3);
    wr(VIRTIO_MMIO_GUEST_PAGE_SIZE, 4096);
    // This description covers the whole device including its transport, so the transport's three
    // registers are at the front of the stream.
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(m.vdev)->vmsd;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, m.vdev, &bytes), 0);
    // The transport's registers lead the device's state, as three be32.
    ASSERT_GE(bytes.size(), 12u);
    // Feature selectors 5 and 3, then the shift 12 for 4096-byte pages, high byte first. Byte 11
    // is therefore the low byte of the shift, the one edited further down.
    const uint8_t head[12] = {0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 12};
    EXPECT_EQ(memcmp(bytes.data(), head, 12), 0);

    // Resetting clears the registers, so the values checked after the load can only have come from
    // the saved bytes.
    device_reset(DEVICE(proxy));
    EXPECT_EQ(proxy->guest_page_shift, 0u);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, m.vdev, bytes), 0);
    EXPECT_EQ(proxy->host_features_sel, 5u);
    EXPECT_EQ(proxy->guest_features_sel, 3u);
    EXPECT_EQ(proxy->guest_page_shift, 12u);

    // A shift no page size gives would place rings anywhere.
    struct Row {
        uint8_t shift;
        bool ok;
    };
    // 31 is the largest shift a 32-bit page size can give, from 0x80000000, so 32 is the first
    // value refused.
    constexpr Row rows[] = {{31, true}, {32, false}, {40, false}, {255, false}};
    for (const Row &row : rows) {
        std::vector<uint8_t> edited = bytes;
        edited[11] = row.shift;
        // Put back before each load, so that a refused stream can be seen to leave the register at
        // 12.
        proxy->guest_page_shift = 12;
        int r = vmstate_load_from_bytes(vmsd, m.vdev, edited);
        EXPECT_EQ(r == 0, row.ok) << int(row.shift) << " gave " << r;
        EXPECT_EQ(proxy->guest_page_shift, row.ok ? row.shift : 12u) << int(row.shift);
    }
}

// Goes through a legacy driver's start-up in order: status, features, page size, queue size and
// alignment, and then the page number, which places the rings from those values. One READ is then
// followed from kick to interrupt acknowledgement.
TEST_F(VirtioMmioTest, ReadThroughTheLegacyLayoutEqualsTheImage)
{
    plug_blk();
    constexpr unsigned NUM = 16;
    wr(VIRTIO_MMIO_STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
    wr(VIRTIO_MMIO_HOST_FEATURES_SEL, 0);
    wr(VIRTIO_MMIO_GUEST_FEATURES_SEL, 0);
    wr(VIRTIO_MMIO_GUEST_FEATURES, 0);
    wr(VIRTIO_MMIO_GUEST_PAGE_SIZE, 4096);
    wr(VIRTIO_MMIO_QUEUE_SEL, 0);
    ASSERT_GE(rd(VIRTIO_MMIO_QUEUE_NUM_MAX), NUM);
    wr(VIRTIO_MMIO_QUEUE_NUM, NUM);
    wr(VIRTIO_MMIO_QUEUE_ALIGN, 4096);
    wr(VIRTIO_MMIO_QUEUE_PFN, RING_PAGE);
    wr(VIRTIO_MMIO_STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                               VIRTIO_CONFIG_S_DRIVER_OK);
    // The guest side works out the ring addresses on its own and compares them with the device's.
    // With 16 descriptors the available ring follows 256 bytes of table at 0x12100, and the used
    // ring starts at the next 4096 boundary, 0x13000.
    Ring r = ring_at(RING_PAGE << 12, NUM);
    EXPECT_EQ(virtqueue_get_avail_addr(m.vdev, 0), r.avail);
    EXPECT_EQ(virtqueue_get_used_addr(m.vdev, 0), r.used);

    constexpr uint64_t SECTOR = 9;
    ram_w32(HDR, VIRTIO_BLK_T_IN);
    ram_w32(HDR + 4, 0);
    ram_w64(HDR + 8, SECTOR);
    // VIRTIO_BLK_S_OK is 0, so the byte is set to something else first; a device that wrote no
    // status would be noticed.
    test_ram(STATUS)[0] = 0xEE;
    // Three chained descriptors: the 16-byte header the device reads, then the data and the status
    // byte it writes, which carry the WRITE flag.
    put_desc(r, 0, HDR, 16, VRING_DESC_F_NEXT, 1);
    put_desc(r, 1, DATA, 1024, VRING_DESC_F_NEXT | VRING_DESC_F_WRITE, 2);
    put_desc(r, 2, STATUS, 1, VRING_DESC_F_WRITE);
    publish(r, 0);
    wr(VIRTIO_MMIO_QUEUE_NOTIFY, 0);
    // The request completes through the event loop, so the loop is polled without blocking until
    // the used index moves. The bound turns a lost completion into a failed assertion instead of a
    // hang.
    for (int i = 0; i < 100000 && ram_r16(r.used + 2) < 1; i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    ASSERT_EQ(ram_r16(r.used + 2), 1);
    EXPECT_EQ(test_ram(STATUS)[0], VIRTIO_BLK_S_OK);
    // 1024 bytes from sector 9 are bytes 4608 to 5631 of the image, two sectors whose patterns
    // differ.
    EXPECT_EQ(memcmp(test_ram(DATA), rec->data.data() + SECTOR * 512, 1024), 0);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(rd(VIRTIO_MMIO_INTERRUPT_STATUS), VIRTIO_ISR_QUEUE);
    wr(VIRTIO_MMIO_INTERRUPT_ACK, VIRTIO_ISR_QUEUE);
    EXPECT_EQ(level, 0);
}

} // namespace
