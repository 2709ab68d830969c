// DMA translation of "intel-iommu" on the Q35 PC, driven over the ztest
// protocol: the board's AHCI function (00:1f.2, source id 0x00fa) reads
// and writes its disk through I/O addresses that hand-built root, context
// and page tables in guest RAM map.  Translations, IOTLB and context-cache
// use show in the program's trace lines.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

using zyva_test::read_file;
using zyva_test::TempDir;
using zyva_test::ZtestMachine;

constexpr uint64_t VTD = 0xfed90000;
constexpr uint64_t GCMD = 0x18, GSTS = 0x1c, RTADDR = 0x20, CCMD = 0x28, FSTS = 0x34,
                   FECTL = 0x38, FEDATA = 0x3c, FEADDR = 0x40, IVA = 0xf0, IOTLB = 0xf8,
                   FRCD = 0x220;
constexpr uint32_t TE = 1u << 31, SRTP = 1u << 30;
constexpr uint32_t PFO = 1, PPF = 2;

constexpr int AHCI_DEVFN = 0xfa;
constexpr uint16_t AHCI_SID = 0x00fa;
constexpr uint32_t ABAR = 0xfebf0000;

// Guest-physical layout: the unit's tables, and the AHCI command
// structures at I/O addresses mapped onto themselves.
constexpr uint64_t ROOT = 0x300000, CTX = 0x301000, L3 = 0x302000, L2 = 0x303000,
                   L1 = 0x304000;
constexpr uint64_t CLB = 0x10000, FB = 0x11000, CT = 0x12000;
// The data buffer's I/O address and where it lands.
constexpr uint64_t IOVA = 0x40000, PAGE = 0x200000, PAGE2 = 0x201000;

constexpr uint64_t R = 1, W = 2, RW = 3;

struct Layout {
    bool fpd = false;
    unsigned type = 0;      // translation type
    uint16_t domain = 1;
    bool root_present = true;
};

// One machine with its directory; sector n of its disk holds the letter
// 'A' + n % 26.
struct VtdRig {
    VtdRig()
    {
        std::string disk(1 << 20, '\0');
        for (size_t i = 0; i < disk.size(); i++) {
            disk[i] = char('A' + (i / 512) % 26);
        }
        EXPECT_TRUE(zyva_test::write_file(dir_.path("hdd.img"), disk));
        EXPECT_TRUE(zyva_test::write_file(dir_.path("bios.bin"), std::string(65536, '\xf4')));
    }
    bool start(const std::string &device = "intel-iommu")
    {
        return m_.start(dir_.dir(), "-machine q35 -m 64M -bios bios.bin "
                                    "-drive file=hdd.img,format=raw,if=ide "
                                    "-trace vtd_irq_generate -trace vtd_iotlb_page_update "
                                    "-trace vtd_iotlb_page_hit -trace vtd_iotlb_cc_update "
                                    "-trace vtd_iotlb_reset -trace vtd_dmar_translate "
                                    "-device " +
                                        device);
    }
    uint64_t value(const std::string &r)
    {
        EXPECT_EQ(r.rfind("OK 0x", 0), 0u) << r;
        return r.size() > 5 ? strtoull(r.c_str() + 5, nullptr, 16) : 0xdeadbeef;
    }
    uint32_t readl(uint64_t a) { return uint32_t(value(m_.cmd("readl " + std::to_string(a)))); }
    uint64_t readq(uint64_t a) { return value(m_.cmd("readq " + std::to_string(a))); }
    void writel(uint64_t a, uint32_t v)
    {
        EXPECT_EQ(m_.cmd("writel " + std::to_string(a) + " " + std::to_string(v)), "OK");
    }
    void writeq(uint64_t a, uint64_t v)
    {
        EXPECT_EQ(m_.cmd("writeq " + std::to_string(a) + " " + std::to_string(v)), "OK");
    }
    void context_entry(const Layout &l)
    {
        writeq(ROOT, l.root_present ? CTX | 1 : 0);
        writeq(ROOT + 8, 0);
        writeq(CTX + AHCI_DEVFN * 16, L3 | uint64_t(l.type) << 2 | (l.fpd ? 2 : 0) | 1);
        writeq(CTX + AHCI_DEVFN * 16 + 8, uint64_t(l.domain) << 8 | 1); // 3 levels
    }
    // Root and context entries of the AHCI function, 3-level tables with
    // the command structures mapped onto themselves.
    void build_tables(const Layout &l = {})
    {
        context_entry(l);
        writeq(L3, L2 | RW);
        writeq(L2, L1 | RW);
        for (uint64_t a : {CLB, FB, CT}) {
            map(a, a, RW);
        }
    }
    void map(uint64_t iova, uint64_t pa, uint64_t bits) { writeq(L1 + (iova >> 12) * 8, pa | bits); }
    void enable_translation()
    {
        writeq(VTD + RTADDR, ROOT);
        writel(VTD + GCMD, SRTP);
        writel(VTD + GCMD, TE);
        ASSERT_EQ(readl(VTD + GSTS), TE | SRTP);
    }
    void ahci_setup()
    {
        m_.pci_write(AHCI_DEVFN, 0x24, 4, ABAR);
        m_.pci_write(AHCI_DEVFN, 0x04, 2, 0x06);
        writel(ABAR + 0x04, 0x80000000);
        writel(ABAR + 0x100, uint32_t(CLB));
        writel(ABAR + 0x108, uint32_t(FB));
        writel(ABAR + 0x110, 0xffffffff);
        writel(ABAR + 0x118, 0x11);
    }
    // One sector between LBA lba and buffer (a 64-bit I/O address) by
    // READ or WRITE DMA EXT; whether the command slot cleared.
    bool ahci_rw(uint64_t buffer, uint32_t lba, bool write, unsigned sectors = 1)
    {
        std::vector<uint8_t> hdr(32, 0);
        put32(hdr, 0, 5 | (write ? 1u << 6 : 0) | 1u << 16);
        put32(hdr, 8, uint32_t(CT));
        m_.write_mem(CLB, hdr);
        std::vector<uint8_t> tbl(0x90, 0);
        tbl[0] = 0x27;
        tbl[1] = 0x80;
        tbl[2] = write ? 0x35 : 0x25;
        tbl[4] = uint8_t(lba);
        tbl[7] = 0x40;
        tbl[12] = uint8_t(sectors);
        put32(tbl, 0x80, uint32_t(buffer));
        put32(tbl, 0x84, uint32_t(buffer >> 32));
        put32(tbl, 0x8c, sectors * 512 - 1);
        m_.write_mem(CT, tbl);
        writel(ABAR + 0x110, 0xffffffff);
        writel(ABAR + 0x138, 1);
        for (int i = 0; i < 3000; i++) {
            if (!(readl(ABAR + 0x138) & 1)) {
                return true;
            }
        }
        return false;
    }
    // READ DMA EXT of sectors sectors from LBA 0 through the table entries,
    // each (I/O address, byte count); the table's page at CT + 0x1000 and
    // on lies where table_tail maps it.  Whether the command slot cleared.
    bool ahci_read_prdt(const std::vector<std::pair<uint64_t, uint32_t>> &prdt, unsigned sectors,
                        uint64_t table_tail)
    {
        std::vector<uint8_t> hdr(32, 0);
        put32(hdr, 0, 5 | uint32_t(prdt.size()) << 16);
        put32(hdr, 8, uint32_t(CT));
        m_.write_mem(CLB, hdr);
        std::vector<uint8_t> tbl(0x80 + prdt.size() * 16, 0);
        tbl[0] = 0x27;
        tbl[1] = 0x80;
        tbl[2] = 0x25;
        tbl[7] = 0x40;
        tbl[12] = uint8_t(sectors);
        for (size_t i = 0; i < prdt.size(); i++) {
            put32(tbl, 0x80 + i * 16, uint32_t(prdt[i].first));
            put32(tbl, 0x84 + i * 16, uint32_t(prdt[i].first >> 32));
            put32(tbl, 0x8c + i * 16, prdt[i].second - 1);
        }
        const size_t head = std::min<size_t>(tbl.size(), 0x1000);
        m_.write_mem(CT, std::vector<uint8_t>(tbl.begin(), tbl.begin() + head));
        if (tbl.size() > head) {
            m_.write_mem(table_tail, std::vector<uint8_t>(tbl.begin() + head, tbl.end()));
        }
        writel(ABAR + 0x110, 0xffffffff);
        writel(ABAR + 0x138, 1);
        for (int i = 0; i < 3000; i++) {
            if (!(readl(ABAR + 0x138) & 1)) {
                return true;
            }
        }
        return false;
    }
    static void put32(std::vector<uint8_t> &v, size_t at, uint32_t x)
    {
        memcpy(&v[at], &x, 4);
    }
    std::string sector_head(uint64_t pa) const
    {
        auto &m = const_cast<ZtestMachine &>(m_);
        std::vector<uint8_t> v = m.read_mem(pa, 4);
        return std::string(v.begin(), v.end());
    }
    // Lines of the trace so far that contain text.
    int trace_count(const std::string &text)
    {
        m_.cmd("readl " + std::to_string(VTD)); // what came before is out
        const std::string err = read_file(dir_.path("stderr.txt"));
        int n = 0;
        for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) {
            n++;
        }
        return n;
    }
    uint64_t frcd_high() { return readq(VTD + FRCD + 8); }

    TempDir dir_{"vtd-dma"};
    ZtestMachine m_;
};

class VtdDmaTest : public ::testing::Test, public VtdRig {};

TEST_F(VtdDmaTest, TranslationOffPassesThroughWithoutIotlbEntries)
{
    ASSERT_TRUE(start());
    ahci_setup();
    ASSERT_TRUE(ahci_rw(PAGE, 2, false));
    EXPECT_EQ(sector_head(PAGE), "CCCC");
    EXPECT_EQ(trace_count("vtd_iotlb_page_update"), 0);
}

TEST_F(VtdDmaTest, AReadLandsWhereTheTablesMapItsBuffer)
{
    ASSERT_TRUE(start());
    build_tables();
    map(IOVA, PAGE, RW);
    enable_translation();
    ahci_setup();
    ASSERT_TRUE(ahci_rw(IOVA, 1, false));
    EXPECT_EQ(sector_head(PAGE), "BBBB");
    EXPECT_EQ(sector_head(IOVA), std::string(4, '\0'));
    EXPECT_EQ(readl(VTD + FSTS), 0u);
    // The second read of the same page hits the IOTLB.
    const int hits = trace_count("IOTLB page hit sid 0xfa iova 0x40000");
    ASSERT_TRUE(ahci_rw(IOVA, 3, false));
    EXPECT_EQ(sector_head(PAGE), "DDDD");
    EXPECT_GT(trace_count("IOTLB page hit sid 0xfa iova 0x40000"), hits);
}

TEST_F(VtdDmaTest, PassThroughTakesTheFastPath)
{
    ASSERT_TRUE(start());
    build_tables({.type = 2});
    enable_translation();
    ahci_setup();
    ASSERT_TRUE(ahci_rw(PAGE, 4, false));
    EXPECT_EQ(sector_head(PAGE), "EEEE");
    EXPECT_EQ(trace_count("vtd_iotlb_page_update"), 0);
    EXPECT_EQ(trace_count("vtd_dmar_translate"), 0) << "the system alias serves the function";
}

TEST_F(VtdDmaTest, ALargeLeafAnswersForItsWholeSize)
{
    ASSERT_TRUE(start());
    build_tables();
    // I/O addresses from 2 MiB map onto a 2 MiB page at 4 MiB.
    writeq(L2 + 8, 0x400000 | 1u << 7 | RW);
    enable_translation();
    ahci_setup();
    ASSERT_TRUE(ahci_rw(0x200000 + 0x3000, 5, false));
    EXPECT_EQ(sector_head(0x403000), "FFFF");
    EXPECT_GT(trace_count("iova 0x200000 -> gpa 0x400000 mask 0x1fffff"), 0);
    const int hits = trace_count("vtd_iotlb_page_hit");
    ASSERT_TRUE(ahci_rw(0x200000 + 0x15000, 6, false));
    EXPECT_EQ(sector_head(0x415000), "GGGG");
    EXPECT_GT(trace_count("vtd_iotlb_page_hit"), hits);
}

// A PRD table of 257 entries (4112 bytes from CT + 0x80) runs into the
// next page of the I/O space, which maps elsewhere: the table is read in
// pieces and the data lands where every entry points.
TEST_F(VtdDmaTest, APrdTableAcrossTranslatedPagesMovesItsData)
{
    constexpr uint64_t TABLE_TAIL = 0x20000;
    ASSERT_TRUE(start());
    build_tables();
    map(CT + 0x1000, TABLE_TAIL, RW);
    map(IOVA, PAGE, RW);
    enable_translation();
    ahci_setup();
    // Sector 0 in 256 pieces of 2 bytes, sector 1 through the last entry.
    std::vector<std::pair<uint64_t, uint32_t>> prdt;
    for (unsigned i = 0; i < 256; i++) {
        prdt.emplace_back(IOVA + 2 * i, 2);
    }
    prdt.emplace_back(IOVA + 512, 512);
    ASSERT_TRUE(ahci_read_prdt(prdt, 2, TABLE_TAIL));
    EXPECT_EQ(sector_head(PAGE), "AAAA");
    EXPECT_EQ(sector_head(PAGE + 508), "AAAA");
    EXPECT_EQ(sector_head(PAGE + 512), "BBBB");
    EXPECT_EQ(readl(VTD + FSTS), 0u);
    EXPECT_EQ(readl(ABAR + 0x100 + 0x20) & 0xff, 0x50u) << "no error in the task file";
}

// Each fault is recorded with its reason unless the context entry's FPD
// holds back a qualified one.  A fault on the data buffer comes from the
// device's memory write when it reads the disk, and from a memory read
// (T set) when it writes the disk.
TEST(VtdDmaFaultTest, FaultsRecordTheirReasonAndRaiseTheFaultEvent)
{
    struct Case {
        const char *what;
        Layout layout;
        uint64_t buffer;
        bool disk_write;
        uint64_t leaf;       // L1 entry of IOVA, or 0 for none
        unsigned reason;     // 0: not recorded
        uint64_t fault_addr; // 0: the buffer's page
        bool mem_read;
    };
    const Case cases[] = {
        {"unmapped page", {}, IOVA, false, 0, 5, 0, false},
        {"read-only page", {}, IOVA, false, PAGE | R, 5, 0, false},
        {"write-only page", {}, IOVA, true, PAGE | W, 6, 0, true},
        {"read-only page, FPD", {.fpd = true}, IOVA, false, PAGE | R, 0, 0, false},
        {"write-only page, FPD", {.fpd = true}, IOVA, true, PAGE | W, 0, 0, true},
        {"bit 11 in a leaf", {}, IOVA, true, PAGE | RW | 1u << 11, 12, 0, true},
        // The first DMA that fails is the command header, which the
        // device maps for writing.
        {"absent root entry, FPD", {.fpd = true, .root_present = false}, IOVA, false, 0, 1, CLB,
         false},
        {"address at 2^39", {}, 1ull << 39, false, 0, 4, 0, false},
    };
    for (const Case &c : cases) {
        VtdRig r;
        ASSERT_TRUE(r.start()) << c.what;
        r.writel(VTD + FEADDR, 0xfee00000);
        r.writel(VTD + FEDATA, 0x50);
        r.writel(VTD + FECTL, 0);
        r.build_tables(c.layout);
        if (c.leaf) {
            r.map(IOVA, c.leaf & ~0xfffull, c.leaf & 0xfff);
        }
        r.enable_translation();
        r.ahci_setup();
        r.ahci_rw(c.buffer, 0, c.disk_write);
        if (!c.reason) {
            EXPECT_EQ(r.readl(VTD + FSTS), 0u) << c.what;
            EXPECT_EQ(r.frcd_high() >> 63, 0u) << c.what;
            continue;
        }
        EXPECT_EQ(r.readl(VTD + FSTS), PPF) << c.what;
        const uint64_t high = r.frcd_high();
        EXPECT_EQ(high >> 63, 1u) << c.what;
        EXPECT_EQ((high >> 32) & 0xff, c.reason) << c.what;
        EXPECT_EQ(high & 0xffff, AHCI_SID) << c.what;
        EXPECT_EQ((high >> 62) & 1, c.mem_read ? 1u : 0u) << c.what;
        const uint64_t addr = c.fault_addr ? c.fault_addr : c.buffer & ~0xfffull;
        EXPECT_EQ(r.readq(VTD + FRCD), addr) << c.what;
        EXPECT_EQ(r.trace_count("vtd_irq_generate addr 0xfee00000 data 0x50"), 1) << c.what;
    }
}

// A command whose data the unit refuses ends with the drive's error in the
// task file (TFES, ERR with ABRT), and nothing reaches the memory or the
// disk the refused page stands for.  The unit does not decode DMA to its
// own registers: neither through a mapping onto their page nor untranslated
// (translation off, or a pass-through context).
TEST(VtdDmaFaultTest, RefusedDataEndsTheCommandWithTheTaskFileError)
{
    constexpr uint32_t TFES = 1u << 30;
    constexpr uint64_t PXIS = ABAR + 0x110, PXTFD = ABAR + 0x120;
    enum class Setup { Translated, PassThrough, Off };
    struct Case {
        const char *what;
        Setup setup;
        Layout layout;
        uint64_t leaf; // L1 entry of IOVA, or 0 for none
        uint64_t buffer;
        bool disk_write;
    };
    const Case cases[] = {
        {"unmapped page", Setup::Translated, {}, 0, IOVA, false},
        {"read-only page", Setup::Translated, {}, PAGE | R, IOVA, false},
        {"write-only page", Setup::Translated, {}, PAGE | W, IOVA, true},
        {"read-only page, FPD", Setup::Translated, {.fpd = true}, PAGE | R, IOVA, false},
        {"a page onto the registers", Setup::Translated, {}, VTD | RW, IOVA, false},
        {"a page onto the registers, disk write", Setup::Translated, {}, VTD | RW, IOVA, true},
        {"the registers, pass-through", Setup::PassThrough, {.type = 2}, 0, VTD, false},
        {"the registers, translation off", Setup::Off, {}, 0, VTD, false},
    };
    for (const Case &c : cases) {
        VtdRig r;
        ASSERT_TRUE(r.start()) << c.what;
        r.writel(VTD + FEDATA, 0x1234);
        if (c.setup != Setup::Off) {
            r.build_tables(c.layout);
            if (c.leaf) {
                r.map(IOVA, c.leaf & ~0xfffull, c.leaf & 0xfff);
            }
            r.enable_translation();
        }
        const uint32_t gsts = r.readl(VTD + GSTS);
        r.ahci_setup();
        EXPECT_TRUE(r.ahci_rw(c.buffer, 3, c.disk_write)) << c.what;
        EXPECT_EQ(r.readl(PXIS) & TFES, TFES) << c.what;
        EXPECT_EQ(r.readl(PXTFD) & 0xffff, 0x0441u) << c.what;
        EXPECT_EQ(r.sector_head(PAGE), std::string(4, '\0')) << c.what;
        EXPECT_EQ(r.readl(VTD + GSTS), gsts) << c.what;
        EXPECT_EQ(r.readl(VTD + FEDATA), 0x1234u) << c.what;
        const std::string disk = read_file(r.dir_.path("hdd.img"));
        EXPECT_EQ(disk.substr(3 * 512, 4), "DDDD") << c.what;
    }
}

// With 48-bit addresses a 4-level context entry starts at L4, whose
// entries have bit 7 reserved: a walk through one gives reason 12 on the
// first DMA, the command list.
TEST(VtdDmaFaultTest, BitSevenAtLevelFourIsReserved)
{
    constexpr uint64_t L4 = 0x305000;
    for (bool bit7 : {false, true}) {
        VtdRig r;
        ASSERT_TRUE(r.start("intel-iommu,x-aw-bits=48"));
        r.build_tables();
        r.writeq(CTX + AHCI_DEVFN * 16, L4 | 1);
        r.writeq(CTX + AHCI_DEVFN * 16 + 8, 1u << 8 | 2); // 4 levels
        r.writeq(L4, L3 | RW | (bit7 ? 1u << 7 : 0));
        r.map(IOVA, PAGE, RW);
        r.enable_translation();
        r.ahci_setup();
        const bool done = r.ahci_rw(IOVA, 7, false);
        if (!bit7) {
            EXPECT_TRUE(done);
            EXPECT_EQ(r.sector_head(PAGE), "HHHH");
            EXPECT_EQ(r.readl(VTD + FSTS), 0u);
            continue;
        }
        EXPECT_EQ(r.readl(VTD + FSTS), PPF);
        EXPECT_EQ((r.frcd_high() >> 32) & 0xff, 12u);
        EXPECT_EQ(r.readq(VTD + FRCD), CLB);
    }
}

// One fault recording register: the first fault is kept and signalled;
// one from another source then sets PFO; one from the same source again is
// dropped without it.  A second AHCI function at 00:05.0 (source 0x0028)
// is the other source.
TEST(VtdDmaFaultTest, OneRecordingRegisterKeepsTheFirstFault)
{
    VtdRig r;
    ASSERT_TRUE(r.start("intel-iommu -device ich9-ahci,addr=05.0"));
    r.writel(VTD + FEADDR, 0xfee00000);
    r.writel(VTD + FEDATA, 0x51);
    r.writel(VTD + FECTL, 0);
    r.build_tables();
    // The second function has no context entry: reason 2.
    r.enable_translation();
    r.ahci_setup();
    r.ahci_rw(IOVA, 0, false);
    ASSERT_EQ(r.readl(VTD + FSTS), PPF);
    EXPECT_EQ(r.trace_count("data 0x51"), 1);

    // The same source again: dropped, no PFO.
    r.ahci_rw(IOVA + 0x1000, 0, false);
    EXPECT_EQ(r.readl(VTD + FSTS), PPF);
    EXPECT_EQ(r.readq(VTD + FRCD), IOVA);

    // Another source: PFO, the record stays the first one's.
    constexpr int second = 0x28;
    r.m_.pci_write(second, 0x24, 4, ABAR - 0x10000);
    r.m_.pci_write(second, 0x04, 2, 0x06);
    r.writel(ABAR - 0x10000 + 0x04, 0x80000000);
    r.writel(ABAR - 0x10000 + 0x100, uint32_t(CLB));
    r.writel(ABAR - 0x10000 + 0x108, uint32_t(FB));
    r.writel(ABAR - 0x10000 + 0x118, 0x11);
    EXPECT_EQ(r.readl(VTD + FSTS), PPF | PFO);
    EXPECT_EQ(r.frcd_high() & 0xffff, AHCI_SID);
    EXPECT_EQ(r.trace_count("data 0x51"), 1);

    // Clearing F and PFO lets the next fault be recorded and signalled.
    r.writel(VTD + FRCD + 12, 1u << 31);
    r.writel(VTD + FSTS, PFO);
    EXPECT_EQ(r.readl(VTD + FSTS), 0u);
    r.ahci_rw(IOVA, 0, false);
    EXPECT_EQ(r.readl(VTD + FSTS), PPF);
    EXPECT_EQ(r.trace_count("data 0x51"), 2);
}

// With FECTL.IM set the fault event stays pending (IP) until a FECTL write
// clears IM.
TEST(VtdDmaFaultTest, AMaskedFaultEventWaitsForTheMaskToClear)
{
    VtdRig r;
    ASSERT_TRUE(r.start());
    r.writel(VTD + FEADDR, 0xfee00000);
    r.writel(VTD + FEDATA, 0x52);
    r.build_tables();
    r.enable_translation();
    r.ahci_setup();
    r.ahci_rw(IOVA, 0, false);
    EXPECT_EQ(r.readl(VTD + FSTS), PPF);
    EXPECT_EQ(r.readl(VTD + FECTL), (1u << 31) | (1u << 30));
    EXPECT_EQ(r.trace_count("data 0x52"), 0);
    r.writel(VTD + FECTL, 0);
    EXPECT_EQ(r.readl(VTD + FECTL), 0u);
    EXPECT_EQ(r.trace_count("data 0x52"), 1);
}

// A changed mapping is seen only after its page is invalidated; a changed
// context entry only after the context cache is.
TEST_F(VtdDmaTest, InvalidationsMakeChangedTablesSeen)
{
    ASSERT_TRUE(start());
    build_tables();
    map(IOVA, PAGE, RW);
    enable_translation();
    ahci_setup();
    ASSERT_TRUE(ahci_rw(IOVA, 1, false));
    EXPECT_EQ(sector_head(PAGE), "BBBB");

    map(IOVA, PAGE2, RW);
    ASSERT_TRUE(ahci_rw(IOVA, 2, false));
    EXPECT_EQ(sector_head(PAGE), "CCCC") << "the IOTLB still holds the old page";
    // Page-selective invalidation of domain 1 at IOVA.
    writeq(VTD + IVA, IOVA);
    writeq(VTD + IOTLB, 1ull << 63 | 3ull << 60 | 1ull << 32);
    EXPECT_EQ((readq(VTD + IOTLB) >> 57) & 3, 3u);
    ASSERT_TRUE(ahci_rw(IOVA, 3, false));
    EXPECT_EQ(sector_head(PAGE2), "DDDD");

    // Another domain's invalidation leaves the entry.
    map(IOVA, PAGE, RW);
    writeq(VTD + IOTLB, 1ull << 63 | 3ull << 60 | 2ull << 32);
    ASSERT_TRUE(ahci_rw(IOVA, 4, false));
    EXPECT_EQ(sector_head(PAGE2), "EEEE");

    // The context entry is cached: a new domain id is read only after a
    // context-cache invalidation.
    const int updates = trace_count("IOTLB context update");
    Layout l;
    l.domain = 7;
    context_entry(l);
    writeq(VTD + IOTLB, 1ull << 63 | 1ull << 60); // global: the IOTLB walks again
    ASSERT_TRUE(ahci_rw(IOVA, 5, false));
    EXPECT_EQ(trace_count("IOTLB context update"), updates);
    writeq(VTD + CCMD, 1ull << 63 | 1ull << 61);
    writeq(VTD + IOTLB, 1ull << 63 | 1ull << 60);
    ASSERT_TRUE(ahci_rw(IOVA, 6, false));
    EXPECT_EQ(trace_count("IOTLB context update"), updates + 1);
    EXPECT_GT(trace_count("iova 0x40000 slpte 0x200003 domain 0x7"), 0);
    EXPECT_EQ(sector_head(PAGE), "GGGG");
}

// ---- Interrupt remapping ----

constexpr uint64_t IRTA = 0xb8;
constexpr uint32_t IRE = 1u << 25, SIRTP = 1u << 24;
constexpr uint64_t IRT = 0x310000;

// One remapping entry: present, vector, destination field, source check.
uint64_t irte_lo(uint8_t vector, uint32_t dest)
{
    return 1 | uint64_t(vector) << 16 | uint64_t(dest) << 32;
}
uint64_t irte_hi(uint16_t sid, unsigned sq, unsigned svt)
{
    return sid | uint64_t(sq) << 16 | uint64_t(svt) << 18;
}

// The AHCI function's completion MSIs (several a command) go through its
// space's interrupt window with its requester id; the remapping shows in
// the trace.
struct IrRig : VtdRig {
    bool start_ir()
    {
        return m_.start(dir_.dir(), "-machine q35 -m 64M -bios bios.bin "
                                    "-drive file=hdd.img,format=raw,if=ide "
                                    "-trace vtd_ir_remap_msi -trace vtd_err_irte "
                                    "-trace vtd_err_irte_sid -trace vtd_err_irte_sid_bus "
                                    "-trace vtd_err_ir_msi_invalid -trace vtd_err "
                                    "-device intel-iommu,intremap=on");
    }
    void irte(unsigned index, uint64_t lo, uint64_t hi)
    {
        writeq(IRT + index * 16, lo);
        writeq(IRT + index * 16 + 8, hi);
    }
    // 16 entries; eime sets extended interrupt mode.
    void enable_ir(bool eime = false)
    {
        writeq(VTD + IRTA, IRT | 3 | (eime ? 1u << 11 : 0));
        writel(VTD + GCMD, SIRTP);
        writel(VTD + GCMD, IRE);
        ASSERT_EQ(readl(VTD + GSTS) & IRE, IRE);
    }
    // One completion MSI with this address and data.
    void msi(uint64_t addr, uint32_t data)
    {
        m_.pci_write(AHCI_DEVFN, 0x84, 4, uint32_t(addr));
        m_.pci_write(AHCI_DEVFN, 0x88, 4, uint32_t(addr >> 32));
        m_.pci_write(AHCI_DEVFN, 0x8c, 2, data & 0xffff);
        m_.pci_write(AHCI_DEVFN, 0x82, 2, 0x81); // 64-bit, enabled
        writel(ABAR + 0x04, 0x80000002);         // interrupts on
        writel(ABAR + 0x114, 1);                 // on the D2H register FIS
        writel(ABAR + 0x08, 0xffffffff);
        EXPECT_TRUE(ahci_rw(PAGE, 0, false));
        writel(ABAR + 0x110, 0xffffffff);
        writel(ABAR + 0x08, 0xffffffff);
    }
};

std::string remapped(uint64_t a, uint32_t d, uint64_t a2, uint32_t d2)
{
    char b[160];
    snprintf(b, sizeof b, "(addr 0x%llx, data 0x%x) -> (addr 0x%llx, data 0x%x)",
             static_cast<unsigned long long>(a), d, static_cast<unsigned long long>(a2), d2);
    return b;
}

TEST(VtdIrTest, RemappingOffPassesMessagesUnchanged)
{
    IrRig r;
    ASSERT_TRUE(r.start_ir());
    r.ahci_setup();
    r.msi(0xfee01000, 0x45);
    EXPECT_GT(r.trace_count(remapped(0xfee01000, 0x45, 0xfee01000, 0x45)), 0);
}

TEST(VtdIrTest, EntriesGiveTheInterruptAndCheckTheSource)
{
    struct Case {
        const char *what;
        uint64_t addr;
        uint32_t data;
        unsigned index;
        uint64_t lo, hi;
        const char *result; // null: dropped
        const char *error;  // the trace line of a drop
    };
    const uint64_t h0 = 0xfee00010, shv = 0xfee00018;
    const std::string to3 = remapped(h0, 0, 0xfee03000, 0x4040);
    const std::string idx5 = remapped(shv, 5, 0xfee03000, 0x4045);
    const Case cases[] = {
        {"handle 0 without SHV", h0, 0, 0, irte_lo(0x40, 0x300), 0, to3.c_str(), nullptr},
        {"SHV with data 5", shv, 5, 5, irte_lo(0x45, 0x300), 0, idx5.c_str(), nullptr},
        {"not present", h0, 0, 0, 0, 0, nullptr, "vtd_err_irte index 0 low 0x0"},
        {"reserved bit 12", h0, 0, 0, irte_lo(0x40, 0x300) | 1u << 12, 0, nullptr,
         "vtd_err_irte index 0"},
        {"SVT 1, SQ 3, same device", h0, 0, 0, irte_lo(0x40, 0x300), irte_hi(0xf8, 3, 1),
         to3.c_str(), nullptr},
        {"SVT 1, SQ 0, other function", h0, 0, 0, irte_lo(0x40, 0x300), irte_hi(0xf8, 0, 1),
         nullptr, "vtd_err_irte_sid index 0 SVT_ALL sid 0xfa (should be: 0xf8)"},
        {"SVT 2, buses 2 to 5", h0, 0, 0, irte_lo(0x40, 0x300), irte_hi(0x0502, 0, 2), nullptr,
         "vtd_err_irte_sid_bus index 0 SVT_BUS bus 0x0 (should be: 0x2-0x5)"},
        {"SVT 2, buses 0 to 5", h0, 0, 0, irte_lo(0x40, 0x300), irte_hi(0x0500, 0, 2),
         to3.c_str(), nullptr},
        {"index beyond the table", shv, 16, 0, irte_lo(0x40, 0x300), 0, nullptr,
         "Interrupt remapping index beyond the table."},
    };
    for (const Case &c : cases) {
        IrRig r;
        ASSERT_TRUE(r.start_ir()) << c.what;
        r.irte(c.index, c.lo, c.hi);
        r.enable_ir();
        r.ahci_setup();
        r.msi(c.addr, c.data);
        if (c.result) {
            EXPECT_GT(r.trace_count(c.result), 0) << c.what;
        } else {
            EXPECT_EQ(r.trace_count("vtd_ir_remap_msi"), 0) << c.what;
            EXPECT_GT(r.trace_count(c.error), 0) << c.what;
        }
    }
}

// Without extended interrupt mode the destination is bits 15:8 of the
// field; with it the whole 32 bits, the low byte in address bits 19:12 and
// the rest in bits 63:40.
TEST(VtdIrTest, ExtendedInterruptModeTakesTheWholeDestination)
{
    for (bool eime : {false, true}) {
        IrRig r;
        ASSERT_TRUE(r.start_ir());
        r.irte(0, irte_lo(0x40, 0x12345678), 0);
        r.enable_ir(eime);
        r.ahci_setup();
        r.msi(0xfee00010, 0);
        const uint64_t want = eime ? 0x1234560000000000ull | 0xfee78000 : 0xfee56000;
        EXPECT_GT(r.trace_count(remapped(0xfee00010, 0, want, 0x4040)), 0) << eime;
    }
}

} // namespace
