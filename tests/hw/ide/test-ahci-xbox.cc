// "ich9-ahci" on the Xbox's PCI bus from the command line, with a drive
// put on its first port by "bus", driven over the ztest protocol: the test
// finds 8086:2922, maps ABAR, and reads the image through a command list
// with READ FPDMA QUEUED.  The "bus" errors of -device come along.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program-run.h"
#include "ztest-machine.h"

namespace {

using zyva_test::read_file;
using zyva_test::TempDir;
using zyva_test::write_file;
using zyva_test::ZtestMachine;

// Plays the guest's driver against a separately started emulator process. SetUp leaves a blank
// flash image and a patterned disk in a temporary directory that both tests use. The first test
// builds a command in guest RAM, starts it through port registers with readl and writel, and
// compares the memory it fills with hdd_. The second never starts m_; start_error runs the binary
// through a shell and returns its exit status and messages as one string.
constexpr uint32_t ABAR = 0xe0000000;
constexpr uint64_t CLB = 0x100000;
constexpr uint64_t FB = 0x101000;
constexpr uint64_t CT = 0x102000;
constexpr uint64_t DATA = 0x110000;

void put32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; i++) {
        v[at + size_t(i)] = uint8_t(x >> (8 * i));
    }
}

class AhciXboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(write_file(dir_.path("flash.bin"), std::string(65536, '\0')));
        hdd_.resize(1 << 20);
        // i * 3 repeats every 256 bytes, so the sector number is added to tell neighbouring
        // sectors apart: sector 40 starts with byte 40, sector 41 with 41.
        for (size_t i = 0; i < hdd_.size(); i++) {
            hdd_[i] = char(i * 3 + (i >> 9));
        }
        ASSERT_TRUE(write_file(dir_.path("hdd.img"), hdd_));
    }
    uint32_t readl(uint64_t a)
    {
        std::string r = m_.cmd("readl " + std::to_string(a));
        // The digits start after five characters; a shorter reply becomes 0xdeadbeef, so a failed
        // read is not taken for a register that holds 0.
        return r.size() > 5 ? uint32_t(strtoul(r.c_str() + 5, nullptr, 16)) : 0xdeadbeef;
    }
    void writel(uint64_t a, uint32_t v)
    {
        EXPECT_EQ(m_.cmd("writel " + std::to_string(a) + " " + std::to_string(v)), "OK");
    }
    // The program's exit status and its error output for a command line
    // that must fail at start-up.
    std::string start_error(const std::string &args)
    {
        // Only echo writes to the pipe, so the result starts with the status line; a start-up that
        // hangs gives timeout's 124 instead of 1.
        std::string cmd = "cd '" + dir_.dir() +
                          "' && timeout 60 " ZYVA_BINARY
                          " -machine xbox -bios flash.bin -nodefaults -display none -S "
                          "" +
                          args + " </dev/null >/dev/null 2>err.txt; echo $?";
        FILE *p = popen(cmd.c_str(), "r");
        char buf[64] = {};
        size_t n = fread(buf, 1, sizeof(buf) - 1, p);
        pclose(p);
        return std::string(buf, n) + read_file(dir_.path("err.txt"));
    }

    TempDir dir_{"ahci-xbox"};
    ZtestMachine m_;
    std::string hdd_;
};

TEST_F(AhciXboxTest, QueuedReadThroughACommandListFromTheCommandLine)
{
    ASSERT_TRUE(m_.start(dir_.dir(), "-machine xbox -bios flash.bin -device ich9-ahci,id=ahci "
                                     "-drive if=none,id=d0,file=hdd.img,format=raw "
                                     "-device ide-hd,drive=d0,bus=ahci.0"));
    int devfn = -1;
    // A devfn holds the slot above three function bits, so steps of 8 visit function 0 of each
    // slot.
    for (int d = 0; d < 256 && devfn < 0; d += 8) {
        if (m_.pci_read(d, 0, 4) == 0x29228086u) {
            devfn = d;
        }
    }
    ASSERT_GE(devfn, 0) << "no 8086:2922 on the bus";
    EXPECT_EQ(m_.pci_read(devfn, 0x08, 4) >> 8, 0x010601u);
    m_.pci_write(devfn, 0x24, 4, ABAR);
    // Memory decoding and bus mastering: ABAR does not answer without the first, and the
    // controller cannot do DMA without the second.
    m_.pci_write(devfn, 0x04, 2, 0x06);
    ASSERT_EQ(readl(ABAR + 0x00), 0xc0141f05u);
    ASSERT_EQ(readl(ABAR + 0x0c), 0x3fu);
    EXPECT_EQ(readl(ABAR + 0x100 + 0x28), 0x113u);

    // Command header 3: one PRDT entry of 16 sectors at DATA.
    std::vector<uint8_t> hdr(32, 0);
    // The FIS length is in dwords, 5 for 20 bytes; the upper half counts PRDT entries.
    put32(hdr, 0, 5 | 1u << 16);
    put32(hdr, 8, uint32_t(CT));
    m_.write_mem(CLB + 3 * 32, hdr);
    std::vector<uint8_t> tbl(0x90, 0);
    uint32_t lba = 40;
    tbl[0] = 0x27;
    tbl[1] = 0x80;
    tbl[2] = 0x60;
    // Queued commands carry the sector count in the feature bytes, as the count byte holds the tag
    // from bit 3 up.
    tbl[3] = 16;
    tbl[4] = uint8_t(lba);
    tbl[7] = 0x40;
    tbl[12] = 3 << 3;
    put32(tbl, 0x80, uint32_t(DATA));
    // The byte count is stored less one: 8191 for 8192 bytes.
    put32(tbl, 0x8c, 16 * 512 - 1);
    m_.write_mem(CT, tbl);

    uint64_t p0 = ABAR + 0x100;
    writel(p0 + 0x00, uint32_t(CLB));
    writel(p0 + 0x08, uint32_t(FB));
    writel(p0 + 0x10, 0xffffffff);
    writel(p0 + 0x18, 0x11);
    EXPECT_EQ(readl(p0 + 0x24), 0x101u);
    // The tag must be in SActive before the slot is issued; its clearing is what the loop below
    // waits for.
    writel(p0 + 0x34, 1u << 3);
    writel(p0 + 0x38, 1u << 3);
    bool done = false;
    for (int i = 0; i < 3000 && !done; i++) {
        done = readl(p0 + 0x34) == 0;
    }
    ASSERT_TRUE(done) << "SActive stays " << readl(p0 + 0x34);
    EXPECT_EQ(readl(p0 + 0x30), 0u);
    // Bit 3 here is the Set Device Bits interrupt, not the tag, which is also 3.
    EXPECT_TRUE(readl(p0 + 0x10) & (1u << 3));
    std::vector<uint8_t> got = m_.read_mem(DATA, 16 * 512);
    EXPECT_EQ(std::string(got.begin(), got.end()), hdd_.substr(lba * 512, 16 * 512));
    std::vector<uint8_t> sdb = m_.read_mem(FB + 0x58, 8);
    EXPECT_EQ(sdb[0], 0xa1);
    EXPECT_EQ(sdb[4], 1u << 3);
}

TEST_F(AhciXboxTest, BusErrorsOfDevice)
{
    std::string out = start_error("-device ich9-ahci,id=ahci -drive if=none,id=d0,file=hdd.img,"
                                  "format=raw -device ide-hd,drive=d0,bus=ahci.9");
    EXPECT_EQ(out.substr(0, 2), "1\n") << out;
    EXPECT_NE(out.find("Bus 'ahci.9' not found"), std::string::npos) << out;
    out = start_error("-device ich9-ahci,id=ahci -device ich9-ahci,bus=ahci.0");
    EXPECT_EQ(out.substr(0, 2), "1\n") << out;
    EXPECT_NE(out.find("can't go on IDE bus"), std::string::npos) << out;
    ASSERT_TRUE(write_file(dir_.path("hdd2.img"), std::string(65536, '\0')));
    out = start_error("-device ich9-ahci,id=ahci -drive if=none,id=d0,file=hdd.img,format=raw "
                      "-drive if=none,id=d1,file=hdd2.img,format=raw "
                      "-device ide-hd,drive=d0,bus=ahci.0 -device ide-hd,drive=d1,bus=ahci.0");
    EXPECT_EQ(out.substr(0, 2), "1\n") << out;
    // A port's bus holds one unit; the IDE core refuses the second drive.
    EXPECT_NE(out.find("Can't create IDE unit 1, bus supports only 1 units"), std::string::npos)
        << out;
}

} // namespace
