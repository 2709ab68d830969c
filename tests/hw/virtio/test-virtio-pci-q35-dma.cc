// virtio-blk-pci and virtio-scsi-pci on the Q35 PC, run as a user runs the
// program and driven over the ztest protocol as a hostile guest drives
// them: request headers and data buffers where nothing answers or where the
// IOMMU refuses them, and rings outside RAM with and without an I/O thread.
// A bad buffer fails its one request; a bad ring breaks the device; neither
// aborts or hangs the program.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

using zyva_test::read_file;
using zyva_test::TempDir;
using zyva_test::ZtestMachine;

constexpr int SLOT = 5;
constexpr int DEVFN = SLOT << 3;

// Where the test puts the function's windows.
constexpr uint64_t MODERN_BAR = 0xfe000000;
constexpr uint16_t LEGACY_BAR = 0xc000;
constexpr uint64_t COMMON = MODERN_BAR, DEVICE_CFG = MODERN_BAR + 0x2000,
                   NOTIFY = MODERN_BAR + 0x3000;
constexpr unsigned NOTIFY_MULT = 4;

// Modern common configuration.
constexpr uint64_t DEV_FEAT_SEL = 0x00, DRV_FEAT_SEL = 0x08, DRV_FEAT = 0x0c, STATUS = 0x14,
                   Q_SELECT = 0x16, Q_SIZE = 0x18, Q_ENABLE = 0x1c, Q_DESC = 0x20, Q_AVAIL = 0x28,
                   Q_USED = 0x30;
// Legacy registers in the I/O window.
constexpr uint16_t L_PFN = 0x08, L_SELECT = 0x0e, L_NOTIFY = 0x10, L_STATUS = 0x12;

constexpr uint8_t ACK = 1, DRIVER = 2, DRIVER_OK = 4, FEATURES_OK = 8, NEEDS_RESET = 0x40;
// Feature bits 32 and 33, in the second feature word.
constexpr uint32_t VERSION_1 = 1, ACCESS_PLATFORM = 2;

constexpr uint16_t F_NEXT = 1, F_WRITE = 2;
constexpr unsigned QUEUE_SIZE = 8;

// Guest-physical layout, below 2 MiB so that one table of each level maps
// it under the IOMMU.
constexpr uint64_t DESC = 0x100000, AVAIL = 0x101000, USED = 0x102000, HDR = 0x103000,
                   STATUS_BYTE = 0x103800, DATA = 0x104000, DATA2 = 0x105000;
constexpr uint64_t HOLE = 0xf0000000;
constexpr uint64_t LAPIC = 0xfee00000;

// The IOMMU's registers and the tables that map the function.
constexpr uint64_t VTD = 0xfed90000;
constexpr uint64_t GCMD = 0x18, GSTS = 0x1c, RTADDR = 0x20, IOTLB = 0xf8;
// IVT with global granularity: every cached translation is dropped.
constexpr uint64_t IOTLB_GLOBAL_INVALIDATE = 1ull << 63 | 1ull << 60;
constexpr uint32_t TE = 1u << 31, SRTP = 1u << 30;
constexpr uint64_t ROOT = 0x300000, CTX = 0x301000, L3 = 0x302000, L2 = 0x303000,
                   L1 = 0x304000;
constexpr uint64_t RW = 3;

constexpr uint8_t BLK_S_OK = 0, BLK_S_IOERR = 1;

struct Desc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
};

void put(std::vector<uint8_t> &v, size_t at, uint64_t x, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; i++) {
        v[at + i] = uint8_t(x >> (8 * i));
    }
}

// One machine with its directory; sector n of its disk holds the letter
// 'A' + n % 26.
class Rig {
public:
    Rig()
    {
        std::string disk(1 << 20, '\0');
        for (size_t i = 0; i < disk.size(); i++) {
            disk[i] = char('A' + (i / 512) % 26);
        }
        EXPECT_TRUE(zyva_test::write_file(dir_.path("disk.img"), disk));
        EXPECT_TRUE(zyva_test::write_file(dir_.path("bios.bin"), std::string(65536, '\xf4')));
    }

    bool start(const std::string &args)
    {
        return m_.start(dir_.dir(), "-machine q35 -m 64M -bios bios.bin "
                                    "-drive file=disk.img,format=raw,if=none,id=d0 " +
                                        args);
    }

    uint64_t value(const std::string &r)
    {
        EXPECT_EQ(r.rfind("OK 0x", 0), 0u) << r;
        return r.size() > 5 ? strtoull(r.c_str() + 5, nullptr, 16) : 0xdeadbeef;
    }
    uint8_t readb(uint64_t a) { return uint8_t(value(m_.cmd("readb " + std::to_string(a)))); }
    uint16_t readw(uint64_t a) { return uint16_t(value(m_.cmd("readw " + std::to_string(a)))); }
    uint32_t readl(uint64_t a) { return uint32_t(value(m_.cmd("readl " + std::to_string(a)))); }
    void write(const char *op, uint64_t a, uint64_t v)
    {
        EXPECT_EQ(m_.cmd(std::string(op) + " " + std::to_string(a) + " " + std::to_string(v)),
                  "OK");
    }
    void writeb(uint64_t a, uint8_t v) { write("writeb", a, v); }
    void writew(uint64_t a, uint16_t v) { write("writew", a, v); }
    void writel(uint64_t a, uint32_t v) { write("writel", a, v); }
    void writeq(uint64_t a, uint64_t v) { write("writeq", a, v); }

    // ---- Modern interface ----

    // Resets the function and negotiates VERSION_1 (and ACCESS_PLATFORM
    // when asked); whether FEATURES_OK stuck.
    bool modern_begin(bool access_platform = false)
    {
        m_.pci_write(DEVFN, 0x20, 4, uint32_t(MODERN_BAR) | 0x4);
        m_.pci_write(DEVFN, 0x24, 4, 0);
        m_.pci_write(DEVFN, 0x04, 2, 0x06);
        writeb(COMMON + STATUS, 0);
        writeb(COMMON + STATUS, ACK | DRIVER);
        writel(COMMON + DRV_FEAT_SEL, 0);
        writel(COMMON + DRV_FEAT, 0);
        writel(COMMON + DRV_FEAT_SEL, 1);
        writel(COMMON + DRV_FEAT, VERSION_1 | (access_platform ? ACCESS_PLATFORM : 0));
        writeb(COMMON + STATUS, ACK | DRIVER | FEATURES_OK);
        return readb(COMMON + STATUS) & FEATURES_OK;
    }
    void modern_queue(unsigned q, uint64_t desc, uint64_t avail, uint64_t used)
    {
        writew(COMMON + Q_SELECT, uint16_t(q));
        writew(COMMON + Q_SIZE, QUEUE_SIZE);
        for (auto [reg, addr] : {std::pair{Q_DESC, desc}, {Q_AVAIL, avail}, {Q_USED, used}}) {
            writel(COMMON + reg, uint32_t(addr));
            writel(COMMON + reg + 4, uint32_t(addr >> 32));
        }
        writew(COMMON + Q_ENABLE, 1);
    }
    void modern_driver_ok() { writeb(COMMON + STATUS, ACK | DRIVER | FEATURES_OK | DRIVER_OK); }
    uint8_t modern_status() { return readb(COMMON + STATUS); }
    void modern_notify(unsigned q) { writew(NOTIFY + NOTIFY_MULT * q, uint16_t(q)); }

    // A fresh modern queue 0 in RAM, the function working.
    bool modern_ready(bool access_platform = false)
    {
        if (!modern_begin(access_platform)) {
            return false;
        }
        m_.write_mem(AVAIL, std::vector<uint8_t>(0x100, 0));
        m_.write_mem(USED, std::vector<uint8_t>(0x100, 0));
        modern_queue(0, DESC, AVAIL, USED);
        modern_driver_ok();
        return modern_status() & DRIVER_OK;
    }

    // ---- Legacy interface ----

    void legacy_begin()
    {
        m_.pci_write(DEVFN, 0x10, 4, LEGACY_BAR);
        m_.pci_write(DEVFN, 0x04, 2, 0x05);
        m_.outb(LEGACY_BAR + L_STATUS, 0);
        m_.outb(LEGACY_BAR + L_STATUS, ACK | DRIVER);
    }

    // ---- Requests ----

    // Publishes the chain as entry number `n` of queue 0's available
    // ring (descriptors from index 0 on) and kicks.
    void publish(const std::vector<Desc> &chain, uint16_t n)
    {
        std::vector<uint8_t> table(chain.size() * 16, 0);
        for (size_t i = 0; i < chain.size(); i++) {
            bool more = i + 1 < chain.size();
            put(table, i * 16, chain[i].addr, 8);
            put(table, i * 16 + 8, chain[i].len, 4);
            put(table, i * 16 + 12, chain[i].flags | (more ? F_NEXT : 0), 2);
            put(table, i * 16 + 14, more ? i + 1 : 0, 2);
        }
        m_.write_mem(DESC, table);
        writew(AVAIL + 4 + 2 * (n % QUEUE_SIZE), 0);
        writew(AVAIL + 2, uint16_t(n + 1));
        modern_notify(0);
    }
    // publish, then waits at most 30 s for the used index to reach n + 1.
    bool submit(const std::vector<Desc> &chain, uint16_t n)
    {
        publish(chain, n);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && !::testing::Test::HasFailure()) {
            if (readw(USED + 2) == uint16_t(n + 1)) {
                return true;
            }
        }
        return false;
    }
    // A virtio-blk request header of type and sector at addr.
    void header(uint64_t addr, uint32_t type, uint64_t sector)
    {
        std::vector<uint8_t> h(16, 0);
        put(h, 0, type, 4);
        put(h, 8, sector, 8);
        m_.write_mem(addr, h);
    }
    // A read of sector into DATA through RAM only; the status it ends with.
    uint8_t good_read(uint64_t sector, uint16_t n)
    {
        header(HDR, 0, sector);
        writeb(STATUS_BYTE, 0xff);
        m_.write_mem(DATA, std::vector<uint8_t>(512, 0));
        if (!submit({{HDR, 16, 0}, {DATA, 512, F_WRITE}, {STATUS_BYTE, 1, F_WRITE}}, n)) {
            ADD_FAILURE() << "the read did not complete";
            return 0xff;
        }
        return readb(STATUS_BYTE);
    }

    // ---- The IOMMU ----

    // Root and context entries of the function, 3-level tables mapping
    // each page of pages onto itself, translation on.
    void iommu_map(const std::vector<uint64_t> &pages)
    {
        writeq(ROOT, CTX | 1);
        writeq(ROOT + 8, 0);
        writeq(CTX + DEVFN * 16, L3 | 1);
        writeq(CTX + DEVFN * 16 + 8, uint64_t(1) << 8 | 1);
        writeq(L3, L2 | RW);
        writeq(L2, L1 | RW);
        for (uint64_t a : pages) {
            writeq(L1 + (a >> 12) * 8, a | RW);
        }
        writeq(VTD + RTADDR, ROOT);
        writel(VTD + GCMD, SRTP);
        writel(VTD + GCMD, TE);
        EXPECT_EQ(readl(VTD + GSTS), TE | SRTP);
    }
    // Rewrites one entry of the tables and drops the IOMMU's cached
    // translations, as a driver does.
    void iommu_rewrite(uint64_t entry, uint64_t value)
    {
        writeq(entry, value);
        writeq(VTD + IOTLB, IOTLB_GLOBAL_INVALIDATE);
    }

    std::string err() const { return read_file(dir_.path("stderr.txt")); }

    TempDir dir_{"virtio-q35-dma"};
    ZtestMachine m_;
};

struct Threading {
    const char *what;
    const char *options;
    const char *device_options;
};

constexpr Threading threadings[] = {
    {"main loop", "", ""},
    {"I/O thread", "-object iothread,id=io0 ", ",iothread=io0"},
};

std::string blk(const Threading &t, const std::string &options)
{
    return std::string(t.options) + "-device virtio-blk-pci,drive=d0,addr=0x" +
           std::to_string(SLOT) + options + t.device_options;
}

TEST(VirtioQ35Dma, AHeaderInAHoleEndsItsOneRequestWithAnIoError)
{
    for (const Threading &t : threadings) {
        SCOPED_TRACE(t.what);
        Rig rig;
        ASSERT_TRUE(rig.start(blk(t, ",disable-legacy=on")));
        ASSERT_TRUE(rig.modern_ready());
        // The first buffer is longer than the header: the header is cut
        // from the middle of a piece that reaches no memory.
        rig.writeb(DATA + 0x1ff, 0xff);
        ASSERT_TRUE(rig.submit({{HOLE, 0x28, 0},
                                {HDR, 0x18, 0},
                                {DATA2, 0x18, F_WRITE},
                                {DATA, 0x200, F_WRITE}},
                               0))
            << rig.err();
        EXPECT_EQ(rig.readb(DATA + 0x1ff), BLK_S_IOERR);
        EXPECT_EQ(rig.readl(USED + 4), 0u) << "head";
        EXPECT_EQ(rig.modern_status() & NEEDS_RESET, 0) << rig.err();
        // The device goes on.
        EXPECT_EQ(rig.good_read(3, 1), BLK_S_OK);
        EXPECT_EQ(rig.m_.read_mem(DATA, 4), std::vector<uint8_t>(4, 'D'));
        EXPECT_EQ(rig.m_.hang_up_and_wait(), 0) << rig.err();
    }
}

// The same buffer that a hole takes from one request, refused by the
// IOMMU: the request fails, the device does not.
TEST(VirtioQ35Dma, ADataBufferTheIommuRefusesEndsItsOneRequestWithAnIoError)
{
    struct Row {
        const char *what;
        bool iommu;
        uint64_t buffer;
        uint32_t sectors;
    };
    const Row rows[] = {
        {"a hole, no IOMMU", false, HOLE, 1},
        {"a hole longer than the bounce buffer", false, HOLE, 24},
        {"an I/O address the IOMMU does not map", true, DATA2, 1},
        {"I/O addresses the IOMMU does not map, a long buffer", true, DATA2, 24},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig;
        std::string args = blk(threadings[0], ",disable-legacy=on,iommu_platform=on");
        ASSERT_TRUE(rig.start(row.iommu ? "-device intel-iommu " + args : args));
        if (row.iommu) {
            rig.iommu_map({DESC, AVAIL, USED, HDR, DATA});
        }
        ASSERT_TRUE(rig.modern_ready(true));
        rig.header(HDR, 0, 5);
        rig.writeb(STATUS_BYTE, 0xff);
        ASSERT_TRUE(rig.submit(
            {{HDR, 16, 0}, {row.buffer, 512 * row.sectors, F_WRITE}, {STATUS_BYTE, 1, F_WRITE}}, 0))
            << rig.err();
        EXPECT_EQ(rig.readb(STATUS_BYTE), BLK_S_IOERR);
        EXPECT_EQ(rig.modern_status() & NEEDS_RESET, 0) << rig.err();
        EXPECT_EQ(rig.err().find("bogus descriptor"), std::string::npos) << rig.err();
        EXPECT_EQ(rig.good_read(3, 1), BLK_S_OK);
        EXPECT_EQ(rig.m_.read_mem(DATA, 4), std::vector<uint8_t>(4, 'D'));
        EXPECT_EQ(rig.m_.hang_up_and_wait(), 0) << rig.err();
    }
}

// An I/O thread never dispatches a buffer to device memory, which would
// have it wait for the big lock: such a buffer fails its request.
TEST(VirtioQ35Dma, OnAnIoThreadADataBufferInDeviceMemoryEndsItsRequestWithAnIoError)
{
    for (uint64_t buffer : {LAPIC, DEVICE_CFG}) {
        SCOPED_TRACE(buffer);
        Rig rig;
        ASSERT_TRUE(rig.start(blk(threadings[1], ",disable-legacy=on")));
        ASSERT_TRUE(rig.modern_ready());
        rig.header(HDR, 0, 5);
        rig.writeb(STATUS_BYTE, 0xff);
        ASSERT_TRUE(
            rig.submit({{HDR, 16, 0}, {buffer, 512, F_WRITE}, {STATUS_BYTE, 1, F_WRITE}}, 0))
            << rig.err();
        EXPECT_EQ(rig.readb(STATUS_BYTE), BLK_S_IOERR);
        EXPECT_EQ(rig.modern_status() & NEEDS_RESET, 0) << rig.err();
        EXPECT_EQ(rig.good_read(3, 1), BLK_S_OK);
        EXPECT_EQ(rig.m_.hang_up_and_wait(), 0) << rig.err();
    }
}

// A descriptor that wraps past the top of the address space is a bad
// descriptor, not a bad buffer: it still breaks the device.
TEST(VirtioQ35Dma, ADescriptorThatWrapsStillBreaksTheDevice)
{
    Rig rig;
    ASSERT_TRUE(rig.start("-device intel-iommu " +
                          blk(threadings[0], ",disable-legacy=on,iommu_platform=on")));
    rig.iommu_map({DESC, AVAIL, USED, HDR, DATA});
    ASSERT_TRUE(rig.modern_ready(true));
    rig.header(HDR, 0, 5);
    rig.publish({{HDR, 16, 0}, {~uint64_t(0) - 0xff, 512, F_WRITE}, {STATUS_BYTE, 1, F_WRITE}}, 0);
    // The kick is served before the next request is read.
    EXPECT_NE(rig.modern_status() & NEEDS_RESET, 0);
    EXPECT_EQ(rig.readw(USED + 2), 0) << "nothing is completed";
    EXPECT_NE(rig.err().find("virtio: bogus descriptor or out of resources"), std::string::npos)
        << rig.err();
    EXPECT_EQ(rig.m_.hang_up_and_wait(), 0) << rig.err();
}

// Kicks and register writes on a device whose ring is refused, a bounded
// number of rounds, each answered; then the program still answers and ends
// when the harness hangs up.
void poke_rounds(Rig &rig, const std::function<void()> &round)
{
    for (int i = 0; i < 200 && !::testing::Test::HasFailure(); i++) {
        round();
    }
    EXPECT_EQ(rig.m_.pci_read(DEVFN, 0x00, 2), 0x1AF4u);
    EXPECT_EQ(rig.m_.hang_up_and_wait(), 0) << rig.err();
}

TEST(VirtioQ35Dma, ALegacyRingOutsideRamIsRefusedAndNothingHangs)
{
    struct Row {
        const char *what;
        const char *device;
        unsigned queue;
    };
    const Row rows[] = {
        {"virtio-blk", "virtio-blk-pci,drive=d0", 0},
        {"virtio-scsi", "virtio-scsi-pci", 2},
    };
    for (const Row &row : rows) {
        for (const Threading &t : threadings) {
            SCOPED_TRACE(std::string(row.what) + ", " + t.what);
            Rig rig;
            ASSERT_TRUE(rig.start(std::string(t.options) + "-device " + row.device + ",addr=0x" +
                                  std::to_string(SLOT) + ",disable-modern=on" + t.device_options));
            rig.legacy_begin();
            rig.m_.outw(LEGACY_BAR + L_SELECT, uint16_t(row.queue));
            rig.m_.outl(LEGACY_BAR + L_PFN, uint32_t(HOLE >> 12));
            rig.m_.outb(LEGACY_BAR + L_STATUS, ACK | DRIVER | DRIVER_OK);
            poke_rounds(rig, [&] {
                rig.m_.outw(LEGACY_BAR + L_NOTIFY, uint16_t(row.queue));
                rig.m_.outb(LEGACY_BAR + L_STATUS, ACK | DRIVER | DRIVER_OK);
            });
            EXPECT_NE(rig.err().find("Cannot map desc"), std::string::npos) << rig.err();
        }
    }
}

TEST(VirtioQ35Dma, AModernAvailableRingOutsideRamIsRefusedAndNothingHangs)
{
    struct Row {
        const char *what;
        uint64_t avail;
    };
    const Row rows[] = {
        {"on the local APIC", LAPIC},
        {"in the device's own window", DEVICE_CFG},
    };
    for (const Row &row : rows) {
        for (const Threading &t : threadings) {
            SCOPED_TRACE(std::string(row.what) + ", " + t.what);
            Rig rig;
            ASSERT_TRUE(rig.start(blk(t, ",disable-legacy=on")));
            ASSERT_TRUE(rig.modern_begin());
            rig.m_.write_mem(USED, std::vector<uint8_t>(0x100, 0));
            rig.modern_queue(0, DESC, row.avail, USED);
            EXPECT_NE(rig.modern_status() & NEEDS_RESET, 0);
            rig.modern_driver_ok();
            poke_rounds(rig, [&] {
                rig.modern_notify(0);
                rig.writeb(DEVICE_CFG + 32, 1);
            });
            EXPECT_NE(rig.err().find("Cannot map avail"), std::string::npos) << rig.err();
        }
    }
}

uint64_t leaf(uint64_t iova)
{
    return L1 + (iova >> 12) * 8;
}

// The rings are RAM when the queue is set up and at DRIVER_OK; the guest
// then rewrites the IOMMU's tables so that one of them translates onto
// device memory or nothing, or so that the walk itself reads a table from
// device memory.  The I/O thread must not dispatch such an access (it
// would wait for the big lock while holding its context, which the main
// thread waits for on the next device-config write): the device breaks
// instead, the request is not served and the program goes on.
TEST(VirtioQ35Dma, OnAnIoThreadARingTheIommuMovesOutOfRamBreaksTheDevice)
{
    struct Row {
        const char *what;
        uint64_t entry;
        uint64_t value;
    };
    const Row rows[] = {
        {"the available ring onto the local APIC", leaf(AVAIL), LAPIC | RW},
        {"the available ring onto the device's own window", leaf(AVAIL), DEVICE_CFG | RW},
        {"the used ring onto the device's own window", leaf(USED), DEVICE_CFG | RW},
        {"the used ring onto the local APIC", leaf(USED), LAPIC | RW},
        {"the available ring into a hole", leaf(AVAIL), HOLE | RW},
        {"the used ring unmapped", leaf(USED), 0},
        {"the last-level table in the device's own window", L2, DEVICE_CFG | RW},
        {"the last-level table on the local APIC", L2, LAPIC | RW},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig;
        ASSERT_TRUE(rig.start("-device intel-iommu " +
                              blk(threadings[1], ",disable-legacy=on,iommu_platform=on")));
        rig.iommu_map({DESC, AVAIL, USED, HDR, DATA});
        ASSERT_TRUE(rig.modern_ready(true));
        ASSERT_EQ(rig.good_read(3, 0), BLK_S_OK) << rig.err();

        rig.iommu_rewrite(row.entry, row.value);
        rig.header(HDR, 0, 5);
        rig.writeb(STATUS_BYTE, 0xff);
        rig.publish({{HDR, 16, 0}, {DATA, 512, F_WRITE}, {STATUS_BYTE, 1, F_WRITE}}, 1);
        // Each device-config write waits for the I/O thread's context.
        for (int i = 0; i < 20 && !::testing::Test::HasFailure(); i++) {
            rig.modern_notify(0);
            rig.writeb(DEVICE_CFG + 32, 1);
        }
        ASSERT_FALSE(::testing::Test::HasFailure()) << rig.err();
        // The error is reported from the main loop: wait for it, bounded.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(rig.modern_status() & NEEDS_RESET) &&
               std::chrono::steady_clock::now() < deadline) {
        }
        EXPECT_NE(rig.modern_status() & NEEDS_RESET, 0) << rig.err();
        EXPECT_NE(rig.err().find("virtio: cannot reach the "), std::string::npos) << rig.err();
        EXPECT_EQ(rig.readb(STATUS_BYTE), 0xff) << "the request was not served";
        EXPECT_EQ(rig.readw(USED + 2), 1);
        // A reset stops the I/O thread's queue handling, from the main loop.
        rig.writeb(COMMON + STATUS, 0);
        EXPECT_EQ(rig.modern_status(), 0);
        EXPECT_EQ(rig.m_.pci_read(DEVFN, 0x00, 2), 0x1AF4u);
        EXPECT_EQ(rig.m_.hang_up_and_wait(), 0) << rig.err();
    }
}

} // namespace
