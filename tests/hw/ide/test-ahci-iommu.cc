// The Q35 board's AHCI function behind "intel-iommu" with translation on,
// driven over the ztest protocol: a command list or command table at an
// I/O address the unit refuses is a host bus fatal error (HBFS, the port's
// interrupt, the command left issued), and the port runs the command once
// the address is mapped and software has cleared and set PxCMD.ST; a PIO
// command whose PRDT the unit refuses ends with the drive's error (TFES).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

using zyva_test::TempDir;
using zyva_test::ZtestMachine;

constexpr uint64_t VTD = 0xfed90000;
constexpr uint64_t GCMD = 0x18, GSTS = 0x1c, RTADDR = 0x20, FSTS = 0x34;
constexpr uint32_t TE = 1u << 31, SRTP = 1u << 30;
constexpr uint32_t PPF = 2;

constexpr int AHCI_DEVFN = 0xfa;
constexpr uint64_t ABAR = 0xfebf0000;
constexpr uint64_t GHC = ABAR + 0x04, IS = ABAR + 0x08;
constexpr uint64_t PXCLB = ABAR + 0x100, PXFB = ABAR + 0x108, PXIS = ABAR + 0x110,
                   PXIE = ABAR + 0x114, PXCMD = ABAR + 0x118, PXTFD = ABAR + 0x120,
                   PXCI = ABAR + 0x138;
constexpr uint32_t ST = 1u << 0, FRE = 1u << 4, CR = 1u << 15;
constexpr uint32_t HBFS = 1u << 29;

// The unit's tables, and the command structures at I/O addresses that the
// tables map onto themselves when a case lets them.
constexpr uint64_t ROOT = 0x300000, CTX = 0x301000, L3 = 0x302000, L2 = 0x303000, L1 = 0x304000;
constexpr uint64_t CLB = 0x10000, FB = 0x11000, CT = 0x12000, BUF = 0x13000;
// A command table whose header ends a mapped page: its PRDT lies on the
// page after, which the unit never maps.
constexpr uint64_t EDGE = 0x14000, EDGE_CT = EDGE + 0x1000 - 0x80;
constexpr uint64_t RW = 3;
// Port 1 (the disc) keeps its list and FIS area on port 0's pages.
constexpr uint64_t PORT1 = 0x80, CLB1 = CLB + 0x400, FB1 = FB + 0x100;
constexpr uint32_t TFES = 1u << 30;

// One machine in its directory; sector n of its disk holds the letter
// 'A' + n % 26.
struct AhciIommuRig {
    // With a disc on port 1 too, whose 2048-byte sector n holds the
    // letter 'a' + n % 26.
    bool start(bool with_disc = false)
    {
        std::string disk(1 << 20, '\0');
        for (size_t i = 0; i < disk.size(); i++) {
            disk[i] = char('A' + (i / 512) % 26);
        }
        std::string disc(64 * 2048, '\0');
        for (size_t i = 0; i < disc.size(); i++) {
            disc[i] = char('a' + (i / 2048) % 26);
        }
        std::string args = "-machine q35 -m 64M -bios bios.bin "
                           "-drive file=hdd.img,format=raw,if=ide "
                           "-device intel-iommu -d guest_errors";
        if (with_disc) {
            args += " -drive file=cd.iso,format=raw,if=ide,index=1,media=cdrom";
        }
        return zyva_test::write_file(dir_.path("hdd.img"), disk) &&
               zyva_test::write_file(dir_.path("cd.iso"), disc) &&
               zyva_test::write_file(dir_.path("bios.bin"), std::string(65536, '\xf4')) &&
               m_.start(dir_.dir(), args);
    }

    uint64_t value(const std::string &r)
    {
        EXPECT_EQ(r.rfind("OK 0x", 0), 0u) << r;
        return r.size() > 5 ? strtoull(r.c_str() + 5, nullptr, 16) : 0xdeadbeef;
    }
    uint32_t readl(uint64_t a) { return uint32_t(value(m_.cmd("readl " + std::to_string(a)))); }
    void writel(uint64_t a, uint32_t v)
    {
        EXPECT_EQ(m_.cmd("writel " + std::to_string(a) + " " + std::to_string(v)), "OK");
    }
    void writeq(uint64_t a, uint64_t v)
    {
        EXPECT_EQ(m_.cmd("writeq " + std::to_string(a) + " " + std::to_string(v)), "OK");
    }
    static void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) { memcpy(&v[at], &x, 4); }

    void map(uint64_t iova) { writeq(L1 + (iova >> 12) * 8, iova | RW); }
    // A context entry for the AHCI function with 3-level tables that map
    // every page of the command structures but skip.
    void translate_all_but(uint64_t skip)
    {
        writeq(ROOT, CTX | 1);
        writeq(ROOT + 8, 0);
        writeq(CTX + AHCI_DEVFN * 16, L3 | 1);
        writeq(CTX + AHCI_DEVFN * 16 + 8, uint64_t(1) << 8 | 1);
        writeq(L3, L2 | RW);
        writeq(L2, L1 | RW);
        for (uint64_t a : {CLB, FB, CT, BUF, EDGE}) {
            if (a != skip) {
                map(a);
            }
        }
        writeq(VTD + RTADDR, ROOT);
        writel(VTD + GCMD, SRTP);
        writel(VTD + GCMD, TE);
        ASSERT_EQ(readl(VTD + GSTS), TE | SRTP);
    }
    // READ DMA EXT of one sector from LBA 3 into BUF, in slot 0.
    void write_command()
    {
        std::vector<uint8_t> hdr(32, 0);
        put32(hdr, 0, 5 | 1u << 16);
        put32(hdr, 8, uint32_t(CT));
        m_.write_mem(CLB, hdr);
        std::vector<uint8_t> tbl(0x90, 0);
        tbl[0] = 0x27;
        tbl[1] = 0x80;
        tbl[2] = 0x25;
        tbl[4] = 3;
        tbl[7] = 0x40;
        tbl[12] = 1;
        put32(tbl, 0x80, uint32_t(BUF));
        put32(tbl, 0x8c, 511);
        m_.write_mem(CT, tbl);
    }
    void start_port()
    {
        m_.pci_write(AHCI_DEVFN, 0x24, 4, uint32_t(ABAR));
        m_.pci_write(AHCI_DEVFN, 0x04, 2, 0x06);
        writel(GHC, 0x80000002);
        writel(PXCLB, uint32_t(CLB));
        writel(PXFB, uint32_t(FB));
        writel(PXCMD, FRE | ST);
        writel(PXIS, 0xffffffff);
        writel(PXIE, HBFS);
    }
    void start_port1()
    {
        writel(PXCLB + PORT1, uint32_t(CLB1));
        writel(PXFB + PORT1, uint32_t(FB1));
        writel(PXCMD + PORT1, FRE | ST);
        writel(PXIS + PORT1, 0xffffffff);
    }
    bool wait_ci_clear(uint64_t port = 0)
    {
        for (int i = 0; i < 3000; i++) {
            if (!(readl(PXCI + port) & 1)) {
                return true;
            }
        }
        return false;
    }

    // Slot 0 of the port's list: a register FIS with the command, LBA and
    // count, and one PRDT entry of the given length at BUF, in the table
    // at the given address.
    void write_pio(uint64_t list, uint64_t table, uint8_t cmd, uint8_t lba, uint32_t bytes,
                   uint16_t opts, const std::vector<uint8_t> &packet = {})
    {
        std::vector<uint8_t> hdr(32, 0);
        put32(hdr, 0, 5u | opts | 1u << 16);
        put32(hdr, 8, uint32_t(table));
        m_.write_mem(list, hdr);
        std::vector<uint8_t> tbl(0x90, 0);
        tbl[0] = 0x27;
        tbl[1] = 0x80;
        tbl[2] = cmd;
        tbl[4] = lba;
        tbl[7] = 0x40;
        tbl[12] = 1;
        if (!packet.empty()) {
            // Byte count limit 2048 in the cylinder registers.
            tbl[4] = 0;
            tbl[5] = 0x00;
            tbl[6] = 0x08;
            tbl[12] = 0;
            std::copy(packet.begin(), packet.end(), tbl.begin() + 0x40);
        }
        put32(tbl, 0x80, uint32_t(BUF));
        put32(tbl, 0x8c, bytes - 1);
        m_.write_mem(table, tbl);
    }

    // The command whose list or table lies at the refused address.
    void run(uint64_t refused)
    {
        write_command();
        translate_all_but(refused);
        start_port();
        EXPECT_EQ(readl(PXCMD) & (ST | CR), ST | CR);
        const uint32_t tfd = readl(PXTFD);
        writel(PXCI, 1);
        EXPECT_EQ(readl(PXIS), HBFS);
        EXPECT_EQ(readl(IS), 1u);
        EXPECT_EQ(readl(PXCI), 1u);
        EXPECT_EQ(readl(PXTFD), tfd);
        EXPECT_TRUE(readl(VTD + FSTS) & PPF) << "the unit recorded its refusal";

        // Mapped now, the command still waits for the port's restart.
        map(refused);
        writel(PXIS, 0xffffffff);
        writel(PXCI, 1);
        EXPECT_EQ(readl(PXCI), 1u);
        writel(PXCMD, FRE);
        EXPECT_EQ(readl(PXCMD) & CR, 0u);
        writel(PXCMD, FRE | ST);
        ASSERT_TRUE(wait_ci_clear());
        EXPECT_EQ(readl(PXTFD) & 0x89, 0u);
        EXPECT_EQ(readl(PXIS) & HBFS, 0u);
        std::vector<uint8_t> got = m_.read_mem(BUF, 4);
        EXPECT_EQ(std::string(got.begin(), got.end()), "DDDD");
    }

    TempDir dir_{"ahci-iommu"};
    ZtestMachine m_;
};

// READ SECTORS, WRITE SECTORS, IDENTIFY and a PACKET READ(10) by PIO,
// each with its PRDT on a page the unit refuses: the command ends with the
// drive's error and TFES, PxCI cleared, the disk and the buffer untouched;
// the same command with its table on a mapped page then succeeds.  Before,
// each completed as if its data had moved.
TEST(AhciIommu, APioCommandWhosePrdtTheUnitRefusesEndsWithTheTaskFileError)
{
    constexpr uint16_t ATAPI = 0x20, WRITE = 0x40;
    const std::vector<uint8_t> read10 = {0x28, 0, 0, 0, 0, 7, 0, 0, 1};
    struct Command {
        const char *name;
        uint64_t port;
        uint8_t cmd;
        uint16_t opts;
        std::vector<uint8_t> packet;
        uint32_t bytes;
        uint32_t error;
        std::string good; // the buffer's first bytes after the good command
    };
    const Command commands[] = {
        {"READ SECTORS", 0, 0x20, 0, {}, 512, 0x04, "FFFF"},
        {"WRITE SECTORS", 0, 0x30, WRITE, {}, 512, 0x04, ""},
        {"IDENTIFY", 0, 0xec, 0, {}, 512, 0x04, ""},
        {"PACKET READ(10) by PIO", PORT1, 0xa0, ATAPI, read10, 2048, 0xb0, "hhhh"},
    };
    AhciIommuRig r;
    ASSERT_TRUE(r.start(true));
    r.translate_all_but(0);
    r.start_port();
    r.start_port1();
    // A fresh disc reports its medium change first.
    for (int i = 0; i < 2; i++) {
        r.write_pio(CLB1, CT, 0xa0, 0, 2048, ATAPI, {0x00});
        r.writel(PXCI + PORT1, 1);
        ASSERT_TRUE(r.wait_ci_clear(PORT1));
    }
    for (const Command &c : commands) {
        SCOPED_TRACE(c.name);
        const uint64_t list = c.port ? CLB1 : CLB;
        const std::vector<uint8_t> fill(c.bytes, 0xee);
        r.m_.write_mem(BUF, fill);
        // Sector 5 of the disk, which the write would overwrite.
        r.write_pio(list, EDGE_CT, c.cmd, 5, c.bytes, c.opts, c.packet);
        r.writel(PXIS + c.port, 0xffffffff);
        r.writel(PXCI + c.port, 1);
        ASSERT_TRUE(r.wait_ci_clear(c.port));
        const uint32_t tfd = r.readl(PXTFD + c.port);
        EXPECT_EQ(tfd & 0x89, 0x01u);
        EXPECT_EQ(tfd >> 8 & 0xff, c.error);
        EXPECT_TRUE(r.readl(PXIS + c.port) & TFES);
        EXPECT_EQ(r.m_.read_mem(BUF, c.bytes), fill);
        EXPECT_TRUE(r.readl(VTD + FSTS) & PPF) << "the unit recorded its refusal";

        // The disk still holds its sector 5 (read back with a good table).
        if (c.opts & WRITE) {
            r.write_pio(CLB, CT, 0x20, 5, 512, 0);
            r.writel(PXCI, 1);
            ASSERT_TRUE(r.wait_ci_clear());
            std::vector<uint8_t> got = r.m_.read_mem(BUF, 4);
            EXPECT_EQ(std::string(got.begin(), got.end()), "FFFF");
            r.m_.write_mem(BUF, fill);
        }
        r.write_pio(list, CT, c.cmd, 5, c.bytes, c.opts, c.packet);
        r.writel(PXCI + c.port, 1);
        ASSERT_TRUE(r.wait_ci_clear(c.port));
        EXPECT_EQ(r.readl(PXTFD + c.port) & 0x89, 0u);
        if (!c.good.empty()) {
            std::vector<uint8_t> got = r.m_.read_mem(BUF, 4);
            EXPECT_EQ(std::string(got.begin(), got.end()), c.good);
        }
    }
}

TEST(AhciIommu, AListOrTableTheUnitRefusesStopsThePortWithHbfs)
{
    struct Case {
        const char *name;
        uint64_t refused;
    };
    for (const Case &c : {Case{"command list", CLB}, Case{"command table", CT}}) {
        SCOPED_TRACE(c.name);
        AhciIommuRig r;
        ASSERT_TRUE(r.start());
        r.run(c.refused);
    }
}

} // namespace
