// The Xbox machine's PIIX3 IDE function under the test accelerator, driven
// through the ztest protocol as a guest driver would: PCI identity and
// reset values, the task-file registers, IDENTIFY of the locked disk (read
// back by hdparm), SECURITY UNLOCK, PIO and bus-master DMA transfers
// against the image files, the DMA engine's drive across an SRST, and
// ATAPI on a genisoimage disc (replies decoded by sg3-utils).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ios>
#include <string>
#include <vector>

#include "block/zcow2-fixture.h"
#include "command-output.h"
#include "hw/ide/ide-regs.h"
#include "hw/ide/ztest-machine.h"
#include "program-run.h"
#include "gl-probe.h"

namespace {

using namespace zyva_test;

// Boots a machine over image files whose bytes come from formulas, issues ATA and ATAPI commands
// through two IdeChannel objects, and compares what arrives with a copy held in memory or with the
// image file read back from the host. A fixture builds the images before each test, and the test
// then picks its own drives and starts the machine. Most register tests use that shared machine,
// while the tests near the end also run whole programs and check their exit status and output.
// Within a test the order matters: clear the interrupt record, load the task file, write the
// command, wait, then read the status.
constexpr size_t SECTOR = 512;
// 16384 sectors of 512 bytes make 8 MiB, so the last LBA is 16383, or 0x3fff. The limit cases
// further down are worked out from this number and have to change with it.
constexpr size_t HDD_SECTORS = 16384;

// The result wraps modulo 256. As 31 * 256 is a multiple of 256, the first two terms alone would
// give sectors 256 apart the same bytes; the shifted term separates them. Byte 0 of sector 0 is 0,
// of sector 1 is 31 and of sector 256 is 1, so a transfer from a wrong LBA shows up in the
// comparison.
uint8_t pattern(size_t sector, size_t byte)
{
    return uint8_t(sector * 31 + byte * 7 + (sector >> 8));
}

// The content depends on the sector number only, so an image of 64 sectors equals the first 64
// sectors of a longer one.
std::string hdd_bytes(size_t sectors)
{
    std::string s(sectors * SECTOR, '\0');
    for (size_t i = 0; i < sectors; i++) {
        for (size_t j = 0; j < SECTOR; j++) {
            s[i * SECTOR + j] = char(pattern(i, j));
        }
    }
    return s;
}

// Copies the half-open range from offset to offset + len and turns char into uint8_t, so that it
// compares directly with data read from a port or from guest memory. The range must lie inside the
// string; nothing here checks it.
std::vector<uint8_t> bytes_of(const std::string &s, size_t offset, size_t len)
{
    return {s.begin() + long(offset), s.begin() + long(offset + len)};
}

// Gives each test a fresh directory of images and a machine that is not started yet. A test calls
// boot() or boot_standard() when it needs bus-master DMA, or m_.start() when it wants the function
// as reset leaves it.
class XboxIdeTest : public ::testing::Test {
protected:
    // Runs before each test, so a test may write to hdd.img without affecting the next one. A
    // failed assertion here keeps the test body from running.
    void SetUp() override
    {
        // The board's graphics processor needs OpenGL.
        ZYVA_SKIP_WITHOUT_GL();
        // An all-zero 64 KiB image serves as firmware, because the register tests make the
        // accesses themselves and need no guest program.
        ASSERT_TRUE(write_file(dir_.path("flash.bin"), std::string(65536, '\0')));
        // The string stays in memory as the expected content. Tests that write to the image
        // compare the sectors around their writes with it.
        hdd_ = hdd_bytes(HDD_SECTORS);
        ASSERT_TRUE(write_file(dir_.path("hdd.img"), hdd_));
        // A disc of one file with a known pattern.
        std::string d = dir_.path("iso");
        mkdir(d.c_str(), 0700);
        std::string file(300000, '\0');
        for (size_t i = 0; i < file.size(); i++) {
            // The shifted term grows by one every 2048 bytes, the size of a disc sector. 13 * 2048
            // is a multiple of 256, so without it all sectors of the file would be equal and a
            // read from the wrong one would pass.
            file[i] = char(i * 13 + (i >> 11));
        }
        ASSERT_TRUE(write_file(d + "/data.bin", file));
        command_output("genisoimage -quiet -o '" + dir_.path("disc.iso") + "' '" + d + "'");
        // The source file is needed only until genisoimage has copied it. rmdir removes empty
        // directories only, so the file has to go first.
        unlink((d + "/data.bin").c_str());
        rmdir(d.c_str());
        // The finished disc is read back whole because genisoimage decides the layout. Expected
        // data is then taken from iso_ by disc sector, without knowing where data.bin begins.
        iso_ = read_file(dir_.path("disc.iso"));
        // The disc holds the 300000-byte file plus its own structures, so it must be larger than
        // the file. A missing or failing genisoimage is caught here and not in some later
        // comparison.
        ASSERT_GT(iso_.size(), 300000u) << "genisoimage made no disc";
    }

    // Starts the Xbox machine with the given drives and then does the PCI setup that firmware
    // would do. Until that is done the bus-master registers have no port address, so the DMA tests
    // depend on it. Returns false when the machine does not start.
    bool boot(const std::string &drives)
    {
        if (!m_.start(dir_.dir(), "-machine xbox -bios flash.bin " + drives)) {
            return false;
        }
        // BAR4 and the function's I/O and bus-master bits.
        m_.pci_write(PIIX_DEVFN, 0x20, 4, BM_BASE);
        // 0x05 sets bit 0, I/O space decoding, and bit 2, bus mastering. The base address is
        // written first, so that the ports are decoded at BM_BASE from the moment they are
        // enabled.
        m_.pci_write(PIIX_DEVFN, 0x04, 2, 0x05);
        return true;
    }
    // Index counts two units to a channel: index 0 is the master of the first channel and index 1
    // its slave. Both drives therefore sit on ch0_ and select() chooses between them.
    bool boot_standard()
    {
        return boot("-drive file=hdd.img,format=raw,index=0,media=disk,locked=on "
                    "-drive file=disc.iso,format=raw,index=1,media=cdrom");
    }

    // Members are destroyed in reverse order, so the machine goes before the directory that holds
    // its images. The channels below keep a pointer to m_ and must stay declared after it.
    TempDir dir_{"ide-xbox"};
    ZtestMachine m_;
    IdeChannel ch0_{&m_, 0x1f0, 0x3f6, BM_BASE};
    // The second channel's bus-master registers follow those of the first after 8 bytes, within
    // the same 16-port range.
    IdeChannel ch1_{&m_, 0x170, 0x376, BM_BASE + 8};
    std::string hdd_;
    std::string iso_;
};

TEST_F(XboxIdeTest, ThePiix3FunctionSitsAt9WithItsResetValues)
{
    // Started without boot(), which would already have changed the command register and BAR4.
    ASSERT_TRUE(m_.start(dir_.dir(), "-machine xbox -bios flash.bin"));
    // The low half is the vendor ID 0x8086 and the high half the device ID 0x7010.
    EXPECT_EQ(m_.pci_read(PIIX_DEVFN, 0x00, 4), 0x70108086u);
    // Subclass 0x01 and base class 0x01 together mean an IDE controller in the mass-storage class.
    // The programming interface 0x80 read next marks bus-master support with both channels at
    // their legacy ports.
    EXPECT_EQ(m_.pci_read(PIIX_DEVFN, 0x0a, 2), 0x0101u);
    EXPECT_EQ(m_.pci_read(PIIX_DEVFN, 0x09, 1), 0x80u);
    // The 32-bit read covers two registers: command in the low half, 0 at reset, and status in the
    // high half, 0x0280.
    EXPECT_EQ(m_.pci_read(PIIX_DEVFN, 0x04, 4), 0x02800000u);
    EXPECT_EQ(m_.pci_read(PIIX_DEVFN, 0x20, 1), 0x01u);
    // BAR4 decodes 16 ports.
    m_.pci_write(PIIX_DEVFN, 0x20, 4, 0xffffffff);
    // This is the usual way to size a BAR: write all ones and see which bits stick. Bits 31 to 4
    // do, which means 16 ports, and the fixed bit 0 marks I/O space.
    EXPECT_EQ(m_.pci_read(PIIX_DEVFN, 0x20, 4), 0xfffffff1u);
}

// The boards' function always decodes: its decode bits read as set out of
// reset and after the firmware's 32-bit write of 0 over both timing
// registers.
TEST_F(XboxIdeTest, BothBoardsDecodeBothChannelsWhateverIsWritten)
{
    for (const char *machine : {"xbox", "chihiro"}) {
        // A machine of its own for each board, since the fixture's m_ is a single one and both
        // boards have to be seen fresh out of reset.
        ZtestMachine m;
        ASSERT_TRUE(m.start(dir_.dir(), std::string("-machine ") + machine + " -bios flash.bin"));
        // IDETIM of the primary and of the secondary channel.
        EXPECT_EQ(m.pci_read(PIIX_DEVFN, 0x40, 2), 0x8000u) << machine;
        EXPECT_EQ(m.pci_read(PIIX_DEVFN, 0x42, 2), 0x8000u) << machine;
        m.pci_write(PIIX_DEVFN, 0x40, 4, 0);
        EXPECT_EQ(m.pci_read(PIIX_DEVFN, 0x40, 2), 0x8000u) << machine;
        EXPECT_EQ(m.pci_read(PIIX_DEVFN, 0x42, 2), 0x8000u) << machine;
        m.pci_write(PIIX_DEVFN, 0x40, 4, 0x00a30077);
        // Bit 15 is forced on in each half while the other bits are stored: 0x0077 reads back as
        // 0x8077 and 0x00a3 as 0x80a3.
        EXPECT_EQ(m.pci_read(PIIX_DEVFN, 0x40, 4), 0x80a38077u) << machine;
    }
}

// Probes as a driver that trusts the timing registers does: a channel
// whose decode bit is clear is skipped; on the others a software reset,
// then per unit the signature and IDENTIFY (PACKET) DEVICE.
TEST_F(XboxIdeTest, AProbeThatHonoursTheDecodeBitsFindsTheDiskAndTheDvdDrive)
{
    ASSERT_TRUE(boot("-drive file=hdd.img,format=raw,index=0,media=disk "
                     "-drive file=disc.iso,format=raw,index=2,media=cdrom"));
    // The board's firmware may clear both timing registers at once.
    m_.pci_write(PIIX_DEVFN, 0x40, 4, 0);
    std::vector<std::string> found;
    for (int c = 0; c < 2; c++) {
        IdeChannel &ch = c == 0 ? ch0_ : ch1_;
        // Each channel has a 16-bit timing register, at 0x40 and at 0x42, with the decode bit on
        // top. If the write of 0 above had cleared it, both channels would be skipped and the list
        // of found drives would be empty.
        if (!(m_.pci_read(PIIX_DEVFN, 0x40 + 2 * c, 2) & 0x8000)) {
            continue;
        }
        // Setting and then clearing bit 2 of Device Control is the software reset. It reaches both
        // units of the channel, so it is done once, before the loop over the units.
        ch.control(0x04);
        ch.control(0x00);
        ASSERT_TRUE(ch.wait_not_busy());
        for (int unit = 0; unit < 2; unit++) {
            ch.select(unit);
            // A packet device reports status 0 after the reset; an absent
            // one has no signature.
            if (ch.alt_status() == 0xff || ch.reg(ATA_NSECTOR) != 1 || ch.reg(ATA_SECTOR) != 1) {
                continue;
            }
            // The cylinder registers tell the two kinds of drive apart after a reset: 0x14 and
            // 0xeb, here 0xeb14, mean a packet device that takes IDENTIFY PACKET DEVICE (0xa1),
            // and 0 means a disk that takes IDENTIFY DEVICE (0xec). With another value no command
            // is sent.
            uint16_t sig = uint16_t(ch.reg(ATA_LCYL) | ch.reg(ATA_HCYL) << 8);
            uint8_t cmd = sig == 0xeb14 ? 0xa1 : sig == 0 ? 0xec : 0;
            if (!cmd) {
                continue;
            }
            std::vector<uint8_t> id = ch.identify(cmd);
            if (id.size() != 512) {
                continue;
            }
            // Words 27-46, the model, high byte first.
            std::string model;
            for (size_t i = 54; i < 94; i += 2) {
                model += char(id[i + 1]);
                model += char(id[i]);
            }
            // The model field is padded with spaces. For a field of spaces only, find_last_not_of
            // returns npos, npos + 1 wraps to 0 and the whole string is erased.
            model.erase(model.find_last_not_of(' ') + 1);
            found.push_back("ide." + std::to_string(c) + " unit " + std::to_string(unit) +
                            (cmd == 0xa1 ? " atapi " : " ata ") + model);
        }
    }
    // The comparison is exact, so it also proves that neither channel reports a slave.
    EXPECT_EQ(found, (std::vector<std::string>{"ide.0 unit 0 ata ZYVA HARDDISK",
                                                "ide.1 unit 0 atapi ZYVA DVD-ROM"}));
}

TEST_F(XboxIdeTest, EmptyBusesAndAbsentSlavesReadZero)
{
    ASSERT_TRUE(boot("-drive file=hdd.img,format=raw,index=0,media=disk"));
    // ide.1 has no drive at all.
    for (AtaReg r :
         {ATA_ERROR, ATA_NSECTOR, ATA_SECTOR, ATA_LCYL, ATA_HCYL, ATA_SELECT, ATA_STATUS}) {
        EXPECT_EQ(ch1_.reg(r), 0u) << "register " << int(r);
    }
    // The data port is the exception on an empty channel: it reads as ones where the other
    // registers read 0.
    EXPECT_EQ(ch1_.reg(ATA_DATA), 0xffu);
    EXPECT_EQ(ch1_.alt_status(), 0u);

    // The slave of ide.0 is absent: Error and Status read 0, the others
    // its copies of what was written.
    ch0_.set(ATA_NSECTOR, 0x12);
    ch0_.set(ATA_LCYL, 0x34);
    ch0_.select(1);
    EXPECT_EQ(ch0_.reg(ATA_STATUS), 0u);
    EXPECT_EQ(ch0_.reg(ATA_ERROR), 0u);
    EXPECT_EQ(ch0_.reg(ATA_NSECTOR), 0x12u);
    EXPECT_EQ(ch0_.reg(ATA_LCYL), 0x34u);
    // 0xf0 is the master's 0xe0 with bit 4, the unit bit, set.
    EXPECT_EQ(ch0_.reg(ATA_SELECT), 0xf0u);
    // Commands to it are dropped.
    ch0_.set(ATA_COMMAND, 0xec);
    // Status still 0 means that IDENTIFY neither set BSY or DRQ nor reported an error on the
    // absent slave.
    EXPECT_EQ(ch0_.alt_status(), 0u);
    ch0_.select(0);
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);
    EXPECT_EQ(ch0_.reg(ATA_SELECT), 0xe0u);
}

TEST_F(XboxIdeTest, HighOrderCopiesFeedLba48AndReadBackWithHob)
{
    ASSERT_TRUE(boot_standard());
    ch0_.select(0);
    // Each write keeps the register's last value as its high-order copy.
    const AtaReg regs[] = {ATA_FEATURE, ATA_NSECTOR, ATA_SECTOR, ATA_LCYL, ATA_HCYL};
    for (AtaReg r : regs) {
        // The two writes differ so that the current value and the copy can be told apart. For
        // Cylinder Low, register 4, the copy is 0x14 and the current value 0x24.
        ch0_.set(r, uint8_t(0x10 + r));
        ch0_.set(r, uint8_t(0x20 + r));
    }
    // With HOB set the disk shows the copies, Error included, and Device/Head
    // as ever; clear, the registers again.
    uint8_t select = ch0_.reg(ATA_SELECT);
    ch0_.control(0x80);
    for (AtaReg r : regs) {
        EXPECT_EQ(ch0_.reg(r), 0x10u + r) << "register " << int(r);
    }
    EXPECT_EQ(ch0_.reg(ATA_SELECT), select);
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);
    ch0_.control(0x00);
    // Error and Features share one port. With HOB clear a read gives the Error register, 0, and
    // not the 0x21 last written to Features.
    EXPECT_EQ(ch0_.reg(ATA_ERROR), 0u);
    for (AtaReg r : {ATA_NSECTOR, ATA_SECTOR, ATA_LCYL, ATA_HCYL}) {
        EXPECT_EQ(ch0_.reg(r), 0x20u + r) << "register " << int(r);
    }

    // A register write ends the high-order view.
    ch0_.control(0x80);
    ch0_.set(ATA_SECTOR, 0x33);
    EXPECT_EQ(ch0_.reg(ATA_SECTOR), 0x33u);
    // HOB is not cleared by hand before this read, so 0x24 instead of the copy 0x14 shows that the
    // write to Sector Number ended the high-order view for the other registers as well.
    EXPECT_EQ(ch0_.reg(ATA_LCYL), 0x24u);
    ch0_.control(0x00);

    // The DVD drive has no 48-bit addressing: HOB changes nothing it shows.
    ch0_.select(1);
    ch0_.control(0x80);
    EXPECT_EQ(ch0_.reg(ATA_SECTOR), 0x33u);
    EXPECT_EQ(ch0_.reg(ATA_LCYL), 0x24u);
    ch0_.control(0x00);
    ch0_.select(0);

    // READ SECTORS EXT with the copy of Sector Number 1: LBA 0x01000007,
    // past the disk's end.
    ch0_.set(ATA_NSECTOR, 0);
    ch0_.set(ATA_NSECTOR, 1);
    for (AtaReg r : {ATA_LCYL, ATA_HCYL}) {
        ch0_.set(r, 0);
        ch0_.set(r, 0);
    }
    // The first value written becomes the high-order copy, which supplies bits 24 to 31 of the
    // address. A copy of 1 adds 0x01000000 to LBA 7, far beyond the 16384 sectors; a drive that
    // ignored the copies would read sector 7 without an error.
    ch0_.set(ATA_SECTOR, 1);
    ch0_.set(ATA_SECTOR, 7);
    ch0_.set(ATA_COMMAND, 0x24);
    ASSERT_TRUE(ch0_.wait_not_busy());
    EXPECT_EQ(ch0_.reg(ATA_STATUS) & ST_ERR, ST_ERR);
    // With the copy 0: LBA 7.
    ch0_.lba48(7, 1);
    ch0_.set(ATA_COMMAND, 0x24);
    ASSERT_TRUE(ch0_.wait_drq());
    EXPECT_EQ(ch0_.read_data(SECTOR), bytes_of(hdd_, 7 * SECTOR, SECTOR));
}

TEST_F(XboxIdeTest, ReadNativeMaxAddressExtReadsBackAllSixBytes)
{
    // A sparse disk of 0x1234568 sectors, more than LBA28's 24 low bits.
    std::string big = dir_.path("big.img");
    ASSERT_TRUE(write_file(big, ""));
    // The cast matters: 0x1234568 * 512 is about 9.8 * 10^9 and would overflow a 32-bit int. The
    // file is extended without writing data, so it takes hardly any space.
    ASSERT_EQ(truncate(big.c_str(), off_t(0x1234568) * 512), 0);
    ASSERT_TRUE(boot("-drive file=big.img,format=raw,index=0,media=disk"));
    ch0_.select(0);
    ch0_.set(ATA_COMMAND, 0x27);
    ASSERT_TRUE(ch0_.wait_not_busy());
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);

    // The last sector, 0x1234567: bytes 0-2 as usual, 3-5 with HOB set.
    struct Want {
        AtaReg reg;
        uint8_t low, high;
    };
    // 0x1234567 split into bytes from the lowest is 67, 45, 23, 01, 00, 00. Each register holds
    // one byte of the low three and, as its copy, one of the high three, so Sector Number has 0x67
    // and 0x01.
    const Want wants[] = {{ATA_SECTOR, 0x67, 0x01}, {ATA_LCYL, 0x45, 0x00}, {ATA_HCYL, 0x23, 0x00}};
    for (const Want &w : wants) {
        EXPECT_EQ(ch0_.reg(w.reg), w.low) << "register " << int(w.reg);
    }
    ch0_.control(0x80);
    for (const Want &w : wants) {
        EXPECT_EQ(ch0_.reg(w.reg), w.high) << "register " << int(w.reg);
    }
    ch0_.control(0x00);
    EXPECT_EQ(ch0_.reg(ATA_SECTOR), 0x67u);
}

TEST_F(XboxIdeTest, SeekPastTheMediumAborts)
{
    // 16384 sectors; CHS sector numbers count from 1 on 8 heads x 20.
    ASSERT_TRUE(boot("-drive file=hdd.img,format=raw,index=0,media=disk,cyls=100,heads=8,"
                     "secs=20"));
    struct Case {
        const char *what;
        uint8_t select, sector, lcyl, hcyl;
        bool after_lba48; // the command before is READ NATIVE MAX ADDRESS EXT
        bool ok;
    };
    // In the select byte 0xe0 asks for LBA and 0xa0 for CHS, with the low four bits as the top LBA
    // bits or the head. CHS 102/3/4 is (102 * 8 + 3) * 20 + 4 - 1 = 16383, the last sector, and
    // sector 5 is one too far. CHS 1/0/0 would work out as 159, a valid address, but is refused
    // because sector numbers start at 1.
    const Case cases[] = {
        {"LBA 0", 0xe0, 0x00, 0x00, 0x00, false, true},
        {"LBA last", 0xe0, 0xff, 0x3f, 0x00, false, true},
        {"LBA end", 0xe0, 0x00, 0x40, 0x00, false, false},
        {"LBA 0xfffffff", 0xef, 0xff, 0xff, 0xff, false, false},
        {"LBA last after a 48-bit command", 0xe0, 0xff, 0x3f, 0x00, true, true},
        {"CHS 0/0/1", 0xa0, 1, 0, 0, false, true},
        // Cylinder 102 (past the 100 of the geometry) head 3: 16380 on.
        {"CHS last", 0xa3, 4, 102, 0, false, true},
        {"CHS end", 0xa3, 5, 102, 0, false, false},
        {"CHS 0/0/0", 0xa0, 0, 0, 0, false, false},
        {"CHS 1/0/0", 0xa0, 0, 1, 0, false, false},
    };
    for (const Case &c : cases) {
        // READ NATIVE MAX ADDRESS EXT goes first to show that 48-bit addressing does not carry
        // over: the 28-bit seek after it must still take its address from the 28-bit registers.
        if (c.after_lba48) {
            ch0_.select(0);
            ch0_.set(ATA_COMMAND, 0x27);
            ASSERT_TRUE(ch0_.wait_not_busy());
        }
        ch0_.set(ATA_SELECT, c.select);
        ch0_.set(ATA_SECTOR, c.sector);
        ch0_.set(ATA_LCYL, c.lcyl);
        ch0_.set(ATA_HCYL, c.hcyl);
        // Clears what earlier commands left behind, so that the interrupt seen below belongs to
        // this SEEK. A refused seek has to raise one too.
        ch0_.irq_clear();
        ch0_.set(ATA_COMMAND, 0x70);
        ASSERT_TRUE(ch0_.wait_not_busy());
        EXPECT_TRUE(ch0_.irq_seen()) << c.what;
        // Alternate Status is read because, unlike Status, it does not acknowledge the interrupt.
        EXPECT_EQ(ch0_.alt_status(), c.ok ? ST_DRDY | ST_DSC : ST_DRDY | ST_ERR) << c.what;
        EXPECT_EQ(ch0_.reg(ATA_ERROR), c.ok ? 0u : 0x04u) << c.what;
    }
}

TEST_F(XboxIdeTest, ReadVerifyPastTheMediumAborts)
{
    // 16384 sectors.
    ASSERT_TRUE(boot("-drive file=hdd.img,format=raw,index=0,media=disk,cyls=100,heads=8,"
                     "secs=20"));
    struct Case {
        const char *what;
        uint8_t command, count, sector, lcyl;
        bool ok;
    };
    // The limit is start + count <= 16384. Start 0x3ff0 is 16368, so 16 sectors just fit and 17 do
    // not. Count 0 stands for 256: from 0x3f00, or 16128, it ends exactly at 16384, and from
    // 0x3f01 it runs one past.
    const Case cases[] = {
        {"the first sector", 0x40, 1, 0x00, 0x00, true},
        {"up to the last sector", 0x40, 16, 0xf0, 0x3f, true},
        {"one past the last", 0x40, 17, 0xf0, 0x3f, false},
        {"a count of 0 is 256", 0x41, 0, 0x00, 0x3f, true},
        {"256 from the end", 0x41, 0, 0x01, 0x3f, false},
        {"48-bit, up to the last", 0x42, 16, 0xf0, 0x3f, true},
        {"48-bit, past the end", 0x42, 17, 0xf0, 0x3f, false},
    };
    for (const Case &c : cases) {
        ch0_.set(ATA_SELECT, 0xe0);
        // These zeros are pushed into the high-order copies by the second round of writes. Without
        // them a 48-bit row would inherit the values of the row before as the upper half of its
        // address and count.
        ch0_.set(ATA_NSECTOR, 0);
        ch0_.set(ATA_SECTOR, 0);
        ch0_.set(ATA_LCYL, 0);
        ch0_.set(ATA_HCYL, 0);
        // The high-order copies: 0 for the 48-bit rows.
        ch0_.set(ATA_NSECTOR, c.count);
        ch0_.set(ATA_SECTOR, c.sector);
        ch0_.set(ATA_LCYL, c.lcyl);
        ch0_.set(ATA_HCYL, 0);
        ch0_.irq_clear();
        ch0_.set(ATA_COMMAND, c.command);
        ASSERT_TRUE(ch0_.wait_not_busy());
        EXPECT_TRUE(ch0_.irq_seen()) << c.what;
        EXPECT_EQ(ch0_.alt_status(), c.ok ? ST_DRDY | ST_DSC : ST_DRDY | ST_ERR) << c.what;
        EXPECT_EQ(ch0_.reg(ATA_ERROR), c.ok ? 0u : 0x04u) << c.what;
    }
}

TEST_F(XboxIdeTest, SoftwareResetLeavesEachDriveItsSignature)
{
    ASSERT_TRUE(boot_standard());
    ch0_.control(0x04);
    // While the reset bit is held the drive reports busy, and the Error register already holds the
    // diagnostic code 0x01. The signatures are looked at only after the bit is cleared.
    EXPECT_EQ(ch0_.alt_status(), ST_BSY | ST_DSC);
    EXPECT_EQ(ch0_.reg(ATA_ERROR), 0x01u);
    ch0_.control(0x00);
    struct Want {
        int unit;
        uint8_t status, lcyl, hcyl;
    };
    // The disk comes back ready, with 0x50, and cylinder registers of 0. The packet device shows
    // status 0 and 0x14, 0xeb. Sector Count and Sector Number are 1 on both.
    for (const Want &w : {Want{0, 0x50, 0x00, 0x00}, Want{1, 0x00, 0x14, 0xeb}}) {
        ch0_.select(w.unit);
        EXPECT_EQ(ch0_.alt_status(), w.status) << w.unit;
        EXPECT_EQ(ch0_.reg(ATA_NSECTOR), 1u) << w.unit;
        EXPECT_EQ(ch0_.reg(ATA_SECTOR), 1u) << w.unit;
        EXPECT_EQ(ch0_.reg(ATA_LCYL), w.lcyl) << w.unit;
        EXPECT_EQ(ch0_.reg(ATA_HCYL), w.hcyl) << w.unit;
    }
}

TEST_F(XboxIdeTest, LockedIdentifyReadsBackThroughHdparmUntilTheUnlock)
{
    ASSERT_TRUE(boot_standard());
    ch0_.select(0);
    // Ultra DMA mode 5.
    ch0_.set(ATA_FEATURE, 0x03);
    // Features 0x03 selects the transfer mode from Sector Count: 0x40 is the Ultra DMA group and
    // the low bits are the mode, so 0x45 is mode 5. hdparm later shows it as the active mode,
    // marked with a star.
    ch0_.set(ATA_NSECTOR, 0x45);
    ch0_.set(ATA_COMMAND, 0xef);
    ASSERT_TRUE(ch0_.wait_not_busy());
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);

    std::vector<uint8_t> id = ch0_.identify();
    ASSERT_EQ(id.size(), 512u);
    // Word 128 is the security status: bit 0 supported, bit 1 enabled, bit 2 locked. Locked gives
    // 7, and the same word reads 3 after the unlock.
    EXPECT_EQ(id[256] | id[257] << 8, 0x0007);
    std::string hex;
    char w[8];
    for (size_t i = 0; i < 512; i += 2) {
        // hdparm takes the sector as words in hexadecimal. The low byte comes first in the buffer,
        // so each pair is swapped into a number, and i % 16 == 14 ends the line after eight words.
        snprintf(w, sizeof(w), "%04x%c", id[i] | id[i + 1] << 8, i % 16 == 14 ? '\n' : ' ');
        hex += w;
    }
    ASSERT_TRUE(write_file(dir_.path("id.txt"), hex));
    std::string out = command_output("hdparm --Istdin < '" + dir_.path("id.txt") + "'");
    EXPECT_NE(out.find("Model Number:       ZYVA HARDDISK"), std::string::npos) << out;
    // The first drive slot of the process.
    EXPECT_NE(out.find("Serial Number:      ZM00001 "), std::string::npos) << out;
    EXPECT_NE(out.find("LBA48  user addressable sectors:       16384"), std::string::npos) << out;
    EXPECT_NE(out.find("*udma5"), std::string::npos) << out;

    // SECURITY UNLOCK: no interrupt until the last of 256 words.
    ch0_.irq_clear();
    ch0_.set(ATA_COMMAND, 0xf2);
    ASSERT_TRUE(ch0_.wait_drq());
    EXPECT_FALSE(ch0_.irq_seen());
    // A read of the data port during the host-to-drive phase gives 0 and takes no place in the
    // transfer: 256 written words are still needed afterwards.
    EXPECT_EQ(m_.inw(0x1f0), 0u);
    for (int i = 0; i < 255; i++) {
        // The words are only a counter. What is watched here is their number: after 255 the drive
        // still asks for data and has raised no interrupt.
        m_.outw(0x1f0, uint16_t(i));
    }
    EXPECT_FALSE(ch0_.irq_seen());
    EXPECT_EQ(ch0_.alt_status() & ST_DRQ, ST_DRQ);
    m_.outw(0x1f0, 0);
    // No wait is needed before this check: the last word completes the command at once.
    EXPECT_TRUE(ch0_.irq_seen());
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);
    id = ch0_.identify();
    EXPECT_EQ(id[256] | id[257] << 8, 0x0003);
}

TEST_F(XboxIdeTest, ADiskWithoutLockedReportsSecurityUnlocked)
{
    ASSERT_TRUE(boot("-drive file=hdd.img,format=raw,index=0,media=disk"));
    ch0_.select(0);
    std::vector<uint8_t> id = ch0_.identify();
    ASSERT_EQ(id.size(), 512u);
    // Only the supported bit is set. The enabled and locked bits come from locked=on, which this
    // drive line leaves out.
    EXPECT_EQ(id[256] | id[257] << 8, 0x0001);
}

TEST_F(XboxIdeTest, PioReadsInterruptPerBlockAndMultipleReadsTakeWholeBlocks)
{
    ASSERT_TRUE(boot_standard());
    ch0_.lba28(100, 3);
    ch0_.irq_clear();
    ch0_.set(ATA_COMMAND, 0x20);
    std::vector<uint8_t> got;
    int irqs = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(ch0_.wait_drq());
        irqs += ch0_.irq_seen();
        // Cleared before the data is taken, because reading the last word of a block lets the
        // drive fetch the next one and raise its interrupt. Clearing afterwards could lose that
        // one and the count would fall short of 3.
        ch0_.irq_clear();
        std::vector<uint8_t> d = ch0_.read_data(SECTOR);
        got.insert(got.end(), d.begin(), d.end());
    }
    ASSERT_TRUE(ch0_.wait_not_busy());
    // None at the end of a read.
    irqs += ch0_.irq_seen();
    EXPECT_EQ(irqs, 3);
    EXPECT_EQ(got, bytes_of(hdd_, 100 * SECTOR, 3 * SECTOR));
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);

    // Blocks of 16, then the 4 left.
    ch0_.lba28(0, 16);
    // SET MULTIPLE MODE takes its block size from Sector Count, so lba28() is used here just to
    // put 16 there. The setting then governs the READ MULTIPLE below, whose 20 sectors come as one
    // block of 16 and one of 4.
    ch0_.set(ATA_COMMAND, 0xc6);
    ASSERT_TRUE(ch0_.wait_not_busy());
    ch0_.lba28(2000, 20);
    ch0_.set(ATA_COMMAND, 0xc4);
    got.clear();
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(ch0_.wait_drq());
        // The block's size shows in the sector count left afterwards.
        std::vector<uint8_t> d = ch0_.read_data((i == 0 ? 16 : 4) * SECTOR);
        got.insert(got.end(), d.begin(), d.end());
    }
    ASSERT_TRUE(ch0_.wait_not_busy());
    // DRQ must be off after the second block. If it were still on, the drive would have more to
    // hand over than the 20 sectors asked for.
    EXPECT_EQ(ch0_.alt_status() & ST_DRQ, 0);
    EXPECT_EQ(got, bytes_of(hdd_, 2000 * SECTOR, 20 * SECTOR));
}

TEST_F(XboxIdeTest, PioWritesReachTheImageWithAnInterruptPerBlock)
{
    ASSERT_TRUE(boot_standard());
    std::vector<uint8_t> data(3 * SECTOR);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(0xa5 ^ i);
    }
    ch0_.lba28(50, 3);
    ch0_.irq_clear();
    ch0_.set(ATA_COMMAND, 0x30);
    int irqs = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(ch0_.wait_drq());
        // Nothing is counted in the first round, as the drive just asks for data. Rounds two and
        // three each see the interrupt of the block written before, and the one after the loop
        // belongs to the last block: 0 + 1 + 1 + 1 = 3.
        irqs += ch0_.irq_seen();
        ch0_.irq_clear();
        ch0_.write_data({data.begin() + long(i * SECTOR), data.begin() + long((i + 1) * SECTOR)});
    }
    ASSERT_TRUE(ch0_.wait_not_busy());
    irqs += ch0_.irq_seen();
    // The first block gets no interrupt; each written block does.
    EXPECT_EQ(irqs, 3);
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);

    // WRITE MULTIPLE of 5 with the default 16 sectors a block.
    std::vector<uint8_t> multi(5 * SECTOR, 0x3c);
    ch0_.lba28(60, 5);
    ch0_.set(ATA_COMMAND, 0xc5);
    // One wait is enough: 5 sectors are fewer than a block of 16, so the drive takes them all in a
    // single data phase.
    ASSERT_TRUE(ch0_.wait_drq());
    ch0_.write_data(multi);
    ASSERT_TRUE(ch0_.wait_not_busy());
    // FLUSH CACHE, then the file.
    ch0_.set(ATA_COMMAND, 0xe7);
    ASSERT_TRUE(ch0_.wait_not_busy());
    // Read from the host only after FLUSH CACHE has completed, since written data need not be in
    // the file before that. Sector 65 is compared as well, to show that the write stopped after
    // five sectors.
    std::string img = read_file(dir_.path("hdd.img"));
    EXPECT_EQ(bytes_of(img, 50 * SECTOR, 3 * SECTOR), data);
    EXPECT_EQ(bytes_of(img, 60 * SECTOR, 5 * SECTOR), multi);
    EXPECT_EQ(bytes_of(img, 65 * SECTOR, SECTOR), bytes_of(hdd_, 65 * SECTOR, SECTOR));
}

TEST_F(XboxIdeTest, DmaReadsFollowThePrdTable)
{
    ASSERT_TRUE(boot_standard());
    // A 0-count entry describes 64 KiB: 128 sectors in one entry.
    ch0_.prd_table(0x1000, {{0x100000, 0}});
    ch0_.lba28(300, 128);
    ch0_.irq_clear();
    ch0_.set(ATA_COMMAND, 0xc8);
    // The drive already asks for data, but nothing moves until the bus master is started.
    EXPECT_EQ(ch0_.alt_status(), ST_DRDY | ST_DSC | ST_DRQ);
    ch0_.bm_start(true);
    // Bus-master status has bit 0 for active, bit 1 for error and bit 2 for interrupt. This waits
    // for bit 2; the active bit is clear here because table and request both end at 64 KiB.
    ASSERT_TRUE(m_.wait_port(BM_BASE + 2, 0x04, 0x04));
    EXPECT_EQ(ch0_.bm_status() & 0x01, 0);
    ch0_.bm_stop();
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);
    EXPECT_EQ(m_.read_mem(0x100000, 128 * SECTOR), bytes_of(hdd_, 300 * SECTOR, 128 * SECTOR));

    // A table longer than the request leaves the engine active.
    ch0_.prd_table(0x1000, {{0x200000, 4096}});
    ch0_.lba28(10, 2);
    ch0_.irq_clear();
    ch0_.set(ATA_COMMAND, 0xc8);
    ch0_.bm_start(true);
    ASSERT_TRUE(m_.wait_port(BM_BASE + 2, 0x04, 0x04));
    EXPECT_EQ(ch0_.bm_status() & 0x01, 0x01);
    ch0_.bm_stop();
    EXPECT_EQ(m_.read_mem(0x200000, 2 * SECTOR), bytes_of(hdd_, 10 * SECTOR, 2 * SECTOR));

    // A shorter one ends without an interrupt, the engine inactive.
    ch0_.prd_table(0x1000, {{0x300000, 256}});
    ch0_.lba28(20, 2);
    ch0_.irq_clear();
    ch0_.set(ATA_COMMAND, 0xc8);
    ch0_.bm_start(true);
    ASSERT_TRUE(ch0_.wait_not_busy());
    // Bit 2 would never come here, so the wait is for the active bit to drop. The 256 bytes
    // described are less than the 1024 requested, and the drive goes ready without reporting an
    // error.
    ASSERT_TRUE(m_.wait_port(BM_BASE + 2, 0x01, 0x00));
    EXPECT_FALSE(ch0_.irq_seen());
    EXPECT_EQ(ch0_.alt_status(), ST_DRDY | ST_DSC);
    ch0_.bm_stop();

    // A total that is no whole number of sectors aborts the command.
    ch0_.prd_table(0x1000, {{0x300000, 512}, {0x310000, 488}});
    ch0_.lba28(30, 2);
    ch0_.irq_clear();
    ch0_.set(ATA_COMMAND, 0xc8);
    ch0_.bm_start(true);
    ASSERT_TRUE(m_.wait_port(BM_BASE + 2, 0x04, 0x04));
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_ERR);
    EXPECT_EQ(ch0_.reg(ATA_ERROR), 0x04u);
    ch0_.bm_stop();
}

TEST_F(XboxIdeTest, DmaWritesReachTheImage)
{
    ASSERT_TRUE(boot_standard());
    std::vector<uint8_t> data(8 * SECTOR);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 3 + 1);
    }
    m_.write_mem(0x400000, {data.begin(), data.begin() + 3 * SECTOR});
    m_.write_mem(0x410000, {data.begin() + 3 * SECTOR, data.end()});
    // The table splits the request unevenly, three sectors from one address and five from another,
    // so a wrong step between entries would show in the image.
    ch0_.prd_table(0x1000, {{0x400000, 3 * SECTOR}, {0x410000, 5 * SECTOR}});
    ch0_.lba28(700, 8);
    ch0_.irq_clear();
    ch0_.set(ATA_COMMAND, 0xca);
    // The argument gives the direction: false moves data from memory to the drive, true from the
    // drive to memory.
    ch0_.bm_start(false);
    ASSERT_TRUE(m_.wait_port(BM_BASE + 2, 0x04, 0x04));
    ch0_.bm_stop();
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);
    ch0_.set(ATA_COMMAND, 0xe7);
    ASSERT_TRUE(ch0_.wait_not_busy());
    std::string img = read_file(dir_.path("hdd.img"));
    EXPECT_EQ(bytes_of(img, 700 * SECTOR, 8 * SECTOR), data);
}

// Nothing answers at HOLE: a bus-master transfer that reaches it, for its
// data or for its table, ends with the engine's error bit and the drive's
// ABRT, and a disk write from it leaves the disk as it was.
TEST_F(XboxIdeTest, DmaThatReachesNoMemoryEndsWithTheBusMasterError)
{
    // 1 GiB, an address with no memory behind it on this machine. It serves both as a data address
    // and as a table address.
    constexpr uint32_t HOLE = 0x40000000;
    struct Case {
        const char *what;
        uint32_t table;
        uint32_t data;
        uint8_t command;
    };
    const Case cases[] = {
        {"read into the hole", 0x1000, HOLE, 0xc8},
        {"write from the hole", 0x1000, HOLE, 0xca},
        {"read after RAM into the hole", 0x1000, 0x500000, 0xc8},
        {"a table in the hole", HOLE, 0x500000, 0xc8},
    };
    ASSERT_TRUE(boot_standard());
    for (const Case &c : cases) {
        // Refilled in each round, so that the check at the end of the loop compares with known
        // bytes and not with what an earlier round left.
        m_.write_mem(0x500000, std::vector<uint8_t>(SECTOR, 0x77));
        if (c.table == HOLE) {
            // The table pointer is written straight to its register. A table cannot be stored in
            // the hole, and the engine is meant to fail while fetching it.
            m_.outl(BM_BASE + 4, HOLE);
        } else if (c.data == HOLE) {
            ch0_.prd_table(c.table, {{HOLE, 2 * SECTOR}});
        } else {
            ch0_.prd_table(c.table, {{c.data, SECTOR}, {HOLE, SECTOR}});
        }
        ch0_.lba28(800, 2);
        ch0_.irq_clear();
        ch0_.set(ATA_COMMAND, c.command);
        ch0_.bm_start(c.command == 0xc8);
        ASSERT_TRUE(m_.wait_port(BM_BASE + 2, 0x04, 0x04)) << c.what;
        // Error set and active clear: the engine has stopped by itself before bm_stop() is called.
        EXPECT_EQ(ch0_.bm_status() & 0x03, 0x02) << c.what;
        ch0_.bm_stop();
        EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_ERR) << c.what;
        EXPECT_EQ(ch0_.reg(ATA_ERROR), 0x04u) << c.what;
        // The error bit is the guest's to clear.
        m_.outb(BM_BASE + 2, 0x06);
        EXPECT_EQ(ch0_.bm_status() & 0x06, 0) << c.what;
        // Only the row with one sector in RAM and one in the hole gets here. Its first entry is
        // valid, yet the buffer must keep its 0x77 bytes.
        if (c.table != HOLE && c.data != HOLE) {
            EXPECT_EQ(m_.read_mem(0x500000, SECTOR), std::vector<uint8_t>(SECTOR, 0x77))
                << "the round with the hole moves nothing";
        }
    }
    ch0_.set(ATA_COMMAND, 0xe7);
    ASSERT_TRUE(ch0_.wait_not_busy());
    std::string img = read_file(dir_.path("hdd.img"));
    EXPECT_EQ(bytes_of(img, 800 * SECTOR, 2 * SECTOR), bytes_of(hdd_, 800 * SECTOR, 2 * SECTOR));
}

TEST_F(XboxIdeTest, SectorCountsOfZeroMean256And65536)
{
    // A sparse 40 MiB disk.
    std::string big = dir_.path("big.img");
    ASSERT_TRUE(write_file(big, ""));
    // 40 MiB is 81920 sectors, enough for the 65536-sector read below to stay within the disk.
    ASSERT_EQ(truncate(big.c_str(), 40 << 20), 0);
    ASSERT_TRUE(boot("-drive file=big.img,format=raw,index=0,media=disk"));

    // LBA28: 256 sectors, 128 KiB in two entries of 64 KiB.
    ch0_.prd_table(0x1000, {{0x800000, 0}, {0x810000, 0}});
    // A count of 0 is the largest request, not an empty one: 256 sectors with 28-bit commands and
    // 65536 with 48-bit ones.
    ch0_.lba28(0, 0);
    ch0_.irq_clear();
    ch0_.set(ATA_COMMAND, 0xc8);
    ch0_.bm_start(true);
    ASSERT_TRUE(m_.wait_port(BM_BASE + 2, 0x04, 0x04));
    ch0_.bm_stop();
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);
    // The task file ends at LBA 256.
    EXPECT_EQ(ch0_.reg(ATA_SECTOR), 0u);
    // The registers advance to the sector after the last one read. 256 is 0x100, so Sector Number
    // is 0 and Cylinder Low 1.
    EXPECT_EQ(ch0_.reg(ATA_LCYL), 1u);

    // LBA48 with both halves 0: 65536 sectors, 32 MiB in 512 entries.
    std::vector<std::array<uint32_t, 2>> entries;
    for (uint32_t i = 0; i < 512; i++) {
        entries.push_back({0x1000000 + i * 0x10000, 0});
    }
    // 512 entries of 8 bytes fill the 4 KiB from 0x2000 to 0x3000. Their buffers begin at 16 MiB
    // and run without a gap up to 48 MiB.
    ch0_.prd_table(0x2000, entries);
    ch0_.lba48(0, 0);
    ch0_.irq_clear();
    ch0_.set(ATA_COMMAND, 0x25);
    ch0_.bm_start(true);
    ASSERT_TRUE(m_.wait_port(BM_BASE + 2, 0x04, 0x04));
    ch0_.bm_stop();
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);
    // LBA 65536.
    EXPECT_EQ(ch0_.reg(ATA_LCYL), 0u);
    // 65536 is 0x10000, so the carry has gone through Cylinder Low into Cylinder High.
    EXPECT_EQ(ch0_.reg(ATA_HCYL), 1u);
}

TEST_F(XboxIdeTest, TheDmaEngineRunsForItsOwnDriveAfterAnSrst)
{
    ASSERT_TRUE(boot_standard());
    ch0_.prd_table(0x1000, {{0x500000, 2 * SECTOR}});
    ch0_.lba28(900, 2, 0);
    ch0_.set(ATA_COMMAND, 0xc8);
    EXPECT_EQ(ch0_.alt_status() & ST_DRQ, ST_DRQ);
    // A software reset cancels nothing; the guest then talks to the CD.
    ch0_.control(0x04);
    // The read is still pending with no engine started, and the reset has replaced its address and
    // count. Selecting the CD and running a command on it must not turn the pending transfer over
    // to that drive.
    ch0_.control(0x00);
    ch0_.select(1);
    std::vector<uint8_t> id = ch0_.identify(0xa1);
    ASSERT_EQ(id.size(), 512u);
    ch0_.irq_clear();
    ch0_.bm_start(true);
    ASSERT_TRUE(m_.wait_port(BM_BASE + 2, 0x04, 0x04));
    ch0_.bm_stop();
    // The disk's registers hold its signature since the reset (LBA 1, one
    // sector): the transfer reads that from the disk, not the disc.
    EXPECT_EQ(m_.read_mem(0x500000, SECTOR), bytes_of(hdd_, 1 * SECTOR, SECTOR));
    ch0_.select(0);
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);
    // One sector was moved from LBA 1, so the address now stands at 2. With the original request
    // it would have ended at 902.
    EXPECT_EQ(ch0_.reg(ATA_SECTOR), 2u);
}

// ---- ATAPI ----

std::string hex_text(const std::vector<uint8_t> &v)
{
    std::string t;
    char b[4];
    for (size_t i = 0; i < v.size(); i++) {
        snprintf(b, sizeof(b), "%02x%c", v[i], i % 16 == 15 ? '\n' : ' ');
        t += b;
    }
    return t + "\n";
}

// Adds two more discs and boots at once, so the tests below start with a running machine: the disk
// and disc.iso on the first channel, short.img and dvd.img on the second. Unit 1 of ch0_ is left
// selected; a test that uses ch1_ selects the unit itself.
class XboxAtapiTest : public XboxIdeTest {
protected:
    void SetUp() override
    {
        XboxIdeTest::SetUp();
        // 100 sectors of 2048 bytes; a sparse DVD of 2 GiB.
        ASSERT_TRUE(write_file(dir_.path("short.img"), std::string(100 * 2048, 'c')));
        ASSERT_TRUE(write_file(dir_.path("dvd.img"), ""));
        // The size decides how the drive presents the medium: this disc is expected to show up as
        // a DVD, the two small ones as CDs. The 64-bit cast is needed because 2 << 30 does not fit
        // in an int.
        ASSERT_EQ(truncate(dir_.path("dvd.img").c_str(), int64_t(2) << 30), 0);
        ASSERT_TRUE(boot("-drive file=hdd.img,format=raw,index=0,media=disk "
                         "-drive file=disc.iso,format=raw,index=1,media=cdrom "
                         "-drive file=short.img,format=raw,index=2,media=cdrom "
                         "-drive file=dvd.img,format=raw,index=3,media=cdrom"));
        // A fresh disc reports the medium change first: take it.
        for (IdeChannel *ch : {&ch0_, &ch1_}) {
            for (int unit : {1, 0}) {
                if (ch == &ch0_ && unit == 0) {
                    continue;
                }
                ch->select(unit);
                for (int i = 0; i < 2; i++) {
                    // TEST UNIT READY, sent twice to each packet drive with the outcome ignored.
                    // It uses up the pending report, which would otherwise fail the first real
                    // command of a test. The disk is skipped because it takes no packets.
                    ch->packet({0x00});
                    ch->wait_not_busy();
                }
            }
        }
        ch0_.select(1);
    }

    // The sense of the last error of the selected drive.
    std::vector<uint8_t> sense(IdeChannel &ch)
    {
        ch.packet({0x03, 0, 0, 0, 18});
        return ch.packet_reply();
    }
    // READ(10) with address and count in big-endian order. limit is the most bytes the drive may
    // offer in one data phase, and pieces, when given, receives the size of each phase.
    std::vector<uint8_t> read10(IdeChannel &ch, uint32_t lba, uint16_t count, uint16_t limit,
                                std::vector<int> *pieces = nullptr)
    {
        ch.packet({0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                   0, uint8_t(count >> 8), uint8_t(count)},
                  limit);
        return ch.packet_reply(pieces);
    }
    std::vector<uint8_t> iso(size_t offset, size_t len) { return bytes_of(iso_, offset, len); }
};

TEST_F(XboxAtapiTest, PioReadsComeInPiecesOfTheByteCountLimit)
{
    std::vector<int> pieces;
    std::vector<uint8_t> got = read10(ch0_, 16, 40, 0xffff, &pieces);
    // 40 sectors are 81920 bytes: a first piece of 65534 and a second of 16386. The limit has to
    // be even because the port moves 16-bit words.
    EXPECT_EQ(got, iso(16 * 2048, 40 * 2048));
    // 0xFFFF counts as 0xFFFE.
    EXPECT_EQ(pieces, (std::vector<int>{0xfffe, 40 * 2048 - 0xfffe}));
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);
    // The interrupt reason: I/O and command, the command done.
    EXPECT_EQ(ch0_.reg(ATA_NSECTOR) & 7, 3);

    // Pieces smaller than a sector, some of them across sector ends.
    pieces.clear();
    got = read10(ch0_, 20, 3, 0x301, &pieces);
    EXPECT_EQ(got, iso(20 * 2048, 3 * 2048));
    // The odd limit 0x301 is rounded down to 0x300, or 768 bytes. 6144 bytes then take exactly 8
    // pieces, and the third one spans the sector end at 2048.
    EXPECT_EQ(pieces.front(), 0x300);
    EXPECT_EQ(pieces.size(), size_t((3 * 2048 + 0x2ff) / 0x300));
}

TEST_F(XboxAtapiTest, AnOddByteCountLimitOfOneStillMovesTwoBytesAPiece)
{
    // Bounded by the pieces there can be: a piece of no bytes is a stall.
    auto take = [&](std::vector<int> &pieces) {
        std::vector<uint8_t> all;
        for (int i = 0; i < 2048; i++) {
            if (!ch0_.wait_not_busy() || !(ch0_.alt_status() & ST_DRQ)) {
                break;
            }
            int n = ch0_.reg(ATA_LCYL) | ch0_.reg(ATA_HCYL) << 8;
            pieces.push_back(n);
            if (n == 0) {
                break;
            }
            std::vector<uint8_t> d = ch0_.read_words(size_t(n));
            all.insert(all.end(), d.begin(), d.end());
        }
        return all;
    };
    ch0_.packet({0x12, 0, 0, 0, 36});
    std::vector<uint8_t> inquiry = ch0_.packet_reply();
    ASSERT_EQ(inquiry.size(), 36u);
    // Rounding 1 down to an even number would give 0 and no progress, so 2 is the least. 3 becomes
    // 2 as well, and 36 bytes take 18 pieces for either limit.
    for (uint16_t limit : {1, 3}) {
        std::vector<int> pieces;
        ch0_.packet({0x12, 0, 0, 0, 36}, limit);
        EXPECT_EQ(take(pieces), inquiry) << limit;
        EXPECT_EQ(pieces, std::vector<int>(18, 2)) << limit;
        EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC) << limit;
    }
    std::vector<int> pieces;
    ch0_.packet({0x28, 0, 0, 0, 0, 16, 0, 0, 1}, 1);
    EXPECT_EQ(take(pieces), iso(16 * 2048, 2048));
    // 2048 bytes at 2 per piece are 1024 pieces, within the 2048 rounds that the helper allows.
    EXPECT_EQ(pieces, std::vector<int>(1024, 2));
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);
}

TEST_F(XboxAtapiTest, DmaReadsAreByteExact)
{
    ch0_.prd_table(0x1000, {{0x600000, 5 * 2048}, {0x700000, 0}});
    ch0_.irq_clear();
    // Nine sectors from LBA 17 with the DMA flag set; the byte count limit plays no part and is 0.
    // The first table entry takes five sectors, so the second must start with disc sector 22. It
    // describes 64 KiB, more than the four sectors left.
    ch0_.packet({0x28, 0, 0, 0, 0, 17, 0, 0, 9}, 0, true);
    ch0_.bm_start(true);
    ASSERT_TRUE(m_.wait_port(BM_BASE + 2, 0x04, 0x04));
    ASSERT_TRUE(ch0_.wait_not_busy());
    ch0_.bm_stop();
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);
    EXPECT_EQ(m_.read_mem(0x600000, 5 * 2048), iso(17 * 2048, 5 * 2048));
    EXPECT_EQ(m_.read_mem(0x700000, 4 * 2048), iso(22 * 2048, 4 * 2048));
}

// A packet command's DMA data that reaches no memory ends it with ABORTED
// COMMAND and the engine's error bit.
TEST_F(XboxAtapiTest, DmaThatReachesNoMemoryAbortsThePacket)
{
    ch0_.prd_table(0x1000, {{0x40000000, 2048}});
    ch0_.irq_clear();
    ch0_.packet({0x28, 0, 0, 0, 0, 17, 0, 0, 1}, 0, true);
    ch0_.bm_start(true);
    ASSERT_TRUE(m_.wait_port(BM_BASE + 2, 0x04, 0x04));
    ASSERT_TRUE(ch0_.wait_not_busy());
    EXPECT_EQ(ch0_.bm_status() & 0x03, 0x02);
    ch0_.bm_stop();
    EXPECT_EQ(ch0_.reg(ATA_STATUS) & ST_ERR, ST_ERR);
    // A packet device puts the sense key in the upper four bits of Error. 0x0b is ABORTED COMMAND,
    // and the sense data read next has to give the same key, with code 0x4b for a data phase
    // error.
    EXPECT_EQ(ch0_.reg(ATA_ERROR) >> 4, 0x0bu);
    std::vector<uint8_t> sn = sense(ch0_);
    ASSERT_EQ(sn.size(), 18u);
    EXPECT_EQ(sn[2] & 0x0f, 0x0b);
    EXPECT_EQ(sn[12], 0x4b);
}

TEST_F(XboxAtapiTest, ReadCdOfAllDataHasTheSyncHeader)
{
    // READ CD for two sectors; 0xf8 asks for sync, header, user data and error correction. That
    // makes the full 2352 bytes a sector: 16 of sync and header, 2048 of data and 288 after it.
    ch0_.packet({0xbe, 0, 0, 0, 0, 18, 0, 0, 2, 0xf8}, 0xfffe);
    std::vector<uint8_t> got = ch0_.packet_reply();
    ASSERT_EQ(got.size(), 2u * 2352);
    for (int n = 0; n < 2; n++) {
        const uint8_t *raw = got.data() + n * 2352;
        std::vector<uint8_t> head(raw, raw + 16);
        // LBA 18 + 150 frames: 00:02:18.
        std::vector<uint8_t> want = {0x00, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0x00, 0x00, 0x02, uint8_t(18 + n),
                                     0x01};
        EXPECT_EQ(head, want) << n;
        EXPECT_EQ(std::vector<uint8_t>(raw + 16, raw + 16 + 2048), iso((18 + n) * 2048, 2048));
    }
}

TEST_F(XboxAtapiTest, InquiryVpdAndSenseDecodeWithSg3Utils)
{
    ch0_.packet({0x12, 0, 0, 0, 36});
    std::vector<uint8_t> inq = ch0_.packet_reply();
    ASSERT_EQ(inq.size(), 36u);
    ASSERT_TRUE(write_file(dir_.path("inq.hex"), hex_text(inq)));
    std::string out = command_output("sg_inq --inhex='" + dir_.path("inq.hex") + "' 2>&1");
    EXPECT_NE(out.find("Vendor identification: ZYVA"), std::string::npos) << out;
    EXPECT_NE(out.find("Product identification: ZYVA DVD-ROM"), std::string::npos) << out;
    EXPECT_NE(out.find("Product revision level: 2.5+"), std::string::npos) << out;
    // The raw bytes are compared too, since they show the padding: 8 characters of vendor and 16
    // of product, filled up with spaces.
    EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 32), "ZYVA    ZYVA DVD-ROM    ");

    // Bit 0 of byte 1 asks for a vital product data page, here 0x83, the device identification.
    // The serial ZM00002 in it belongs to the second drive of the machine, after the disk.
    ch0_.packet({0x12, 1, 0x83, 0, 100});
    std::vector<uint8_t> vpd = ch0_.packet_reply();
    ASSERT_EQ(vpd.size(), 100u);
    ASSERT_TRUE(write_file(dir_.path("vpd.hex"), hex_text(vpd)));
    out = command_output("sg_vpd --inhex='" + dir_.path("vpd.hex") + "' 2>&1");
    EXPECT_NE(out.find("Device Identification VPD page"), std::string::npos) << out;
    EXPECT_NE(out.find("ZM00002"), std::string::npos) << out;
    EXPECT_NE(out.find("vendor id: ATA"), std::string::npos) << out;
    // Too short for the first descriptor.
    ch0_.packet({0x12, 1, 0x83, 0, 20});
    ASSERT_TRUE(ch0_.wait_not_busy());
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_ERR);
    std::vector<uint8_t> sn = sense(ch0_);
    ASSERT_EQ(sn.size(), 18u);
    EXPECT_EQ(sn[2], 0x05);
    EXPECT_EQ(sn[12], 0x4b);

    // LBA 0xFFFFFFFF is read from the backend, which refuses it.
    std::vector<uint8_t> data = read10(ch0_, 0xffffffff, 1, 0xfffe);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_ERR);
    // 0x50 is sense key 5, ILLEGAL REQUEST, in the upper four bits. sg_decode_sense then confirms
    // the key and the additional code in words.
    EXPECT_EQ(ch0_.reg(ATA_ERROR), 0x50u);
    sn = sense(ch0_);
    ASSERT_TRUE(write_file(dir_.path("sense.hex"), hex_text(sn)));
    out = command_output("sg_decode_sense --file='" + dir_.path("sense.hex") + "' 2>&1");
    EXPECT_NE(out.find("Illegal Request"), std::string::npos) << out;
    EXPECT_NE(out.find("Logical block address out of range"), std::string::npos) << out;
}

TEST_F(XboxAtapiTest, AHugeReadDeliversTheDiscAndFailsPastItsEnd)
{
    // 2^20 blocks: 2 GiB, past 32 bits of bytes, from the 100-sector disc.
    ch1_.select(0);
    // READ(12) has a 32-bit count in bytes 6 to 9, here 0x00100000. Times 2048 that is 2^31 bytes,
    // one more than a signed 32-bit integer can hold.
    ch1_.packet({0xa8, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}, 0xfffe);
    std::vector<uint8_t> got = ch1_.packet_reply();
    // Every sector of the disc, then the piece ends at the failing read.
    ASSERT_GE(got.size(), 100u * 2048);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 100 * 2048), std::string(100 * 2048, 'c'));
    EXPECT_EQ(ch1_.reg(ATA_STATUS), ST_DRDY | ST_ERR);
    std::vector<uint8_t> sn = sense(ch1_);
    ASSERT_EQ(sn.size(), 18u);
    EXPECT_EQ(sn[2], 0x05);
    EXPECT_EQ(sn[12], 0x21);
}

TEST_F(XboxAtapiTest, TocProfilesAndCapacity)
{
    // The 100-sector disc: lead-out at 00:03:25 in MSF.
    ch1_.select(0);
    ch1_.packet({0x43, 0x02, 0, 0, 0, 0, 0, 0, 20, 0});
    std::vector<uint8_t> toc = ch1_.packet_reply();
    ASSERT_EQ(toc.size(), 20u);
    // The length 0x0012 counts the 18 bytes after itself, and first and last track are both 1. The
    // lead-out entry, track 0xaa, starts at byte 12: 100 sectors + 150 frames = 250 = 3 * 75 + 25,
    // and 25 is 0x19.
    EXPECT_EQ(std::vector<uint8_t>(toc.begin(), toc.begin() + 4),
              (std::vector<uint8_t>{0x00, 0x12, 0x01, 0x01}));
    EXPECT_EQ(std::vector<uint8_t>(toc.begin() + 12, toc.end()),
              (std::vector<uint8_t>{0x00, 0x16, 0xaa, 0x00, 0x00, 0x00, 0x03, 0x19}));
    ch1_.packet({0x25});
    std::vector<uint8_t> cap = ch1_.packet_reply();
    // The first number is the last address, 99, and not the count of 100. The second is the block
    // size, 0x0800 or 2048.
    EXPECT_EQ(cap, (std::vector<uint8_t>{0, 0, 0, 99, 0, 0, 8, 0}));

    struct Disc {
        IdeChannel *ch;
        int unit;
        uint16_t profile;
    };
    for (const Disc &d : {Disc{&ch0_, 1, 0x0008}, Disc{&ch1_, 0, 0x0008}, Disc{&ch1_, 1, 0x0010}}) {
        d.ch->select(d.unit);
        d.ch->packet({0x46, 0, 0, 0, 0, 0, 0, 0, 20});
        std::vector<uint8_t> conf = d.ch->packet_reply();
        ASSERT_EQ(conf.size(), 20u);
        // Bytes 6 and 7 of the reply hold the current profile: 0x0008 for CD-ROM and 0x0010 for
        // DVD-ROM. Only the 2 GiB image gets the latter.
        EXPECT_EQ(conf[6] << 8 | conf[7], d.profile) << d.unit;
    }
    // READ DVD STRUCTURE is for DVDs.
    ch1_.select(0);
    ch1_.packet({0xad, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x04});
    ASSERT_TRUE(ch1_.wait_not_busy());
    std::vector<uint8_t> sn = sense(ch1_);
    // 0x30 says that the medium is of the wrong kind. The drive itself knows the command but
    // refuses it for a CD.
    EXPECT_EQ(sn[12], 0x30);
}

// ---- Boards ----

uint8_t cmos(ZtestMachine &m, uint8_t index)
{
    m.outb(0x70, index);
    return m.inb(0x71);
}

TEST_F(XboxIdeTest, TheBoardsWriteTheDiskGeometryIntoCmos)
{
    ASSERT_TRUE(boot("-drive file=hdd.img,format=raw,index=0,media=disk,cyls=100,heads=8,"
                     "secs=20,trans=lba "
                     "-drive file=disc.iso,format=raw,index=1,media=cdrom"));
    // The upper four bits are for the first disk: 0xf sends the reader to the extended type at
    // 0x19, where 47 means user-defined values. The lower four stay 0, as the second unit is a CD
    // and not a disk.
    EXPECT_EQ(cmos(m_, 0x12), 0xf0);
    EXPECT_EQ(cmos(m_, 0x19), 47);
    // Cylinders are stored low byte first, at 0x1b and 0x1c. These values are those of the command
    // line and not a guess from the image size.
    EXPECT_EQ(cmos(m_, 0x1b), 100);
    EXPECT_EQ(cmos(m_, 0x1c), 0);
    EXPECT_EQ(cmos(m_, 0x1d), 8);
    EXPECT_EQ(cmos(m_, 0x20), 0xc0);
    EXPECT_EQ(cmos(m_, 0x23), 20);
    // LBA translation of drive 0, none for the CD.
    EXPECT_EQ(cmos(m_, 0x39), 0x01);
}

TEST_F(XboxIdeTest, TheIsaOnlyPcReadsItsDisksByPio)
{
    ASSERT_TRUE(write_file(dir_.path("hdd2.img"), hdd_bytes(64)));
    ASSERT_TRUE(m_.start(dir_.dir(), "-machine isapc -bios flash.bin "
                                     "-drive file=hdd.img,format=raw,if=ide,index=0 "
                                     "-drive file=hdd2.img,format=raw,if=ide,index=3"));
    // This machine has no PCI function, so the bus-master base is 0 and only the task-file ports
    // are used. The machine is started directly for the same reason, as boot() writes PCI
    // registers.
    IdeChannel pri{&m_, 0x1f0, 0x3f6, 0};
    IdeChannel sec{&m_, 0x170, 0x376, 0};
    pri.lba28(5, 2);
    pri.set(ATA_COMMAND, 0x20);
    std::vector<uint8_t> got;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(pri.wait_drq());
        std::vector<uint8_t> d = pri.read_data(SECTOR);
        got.insert(got.end(), d.begin(), d.end());
    }
    EXPECT_EQ(got, bytes_of(hdd_, 5 * SECTOR, 2 * SECTOR));
    // Index 3: the slave of the second controller.
    sec.lba28(7, 1, 1);
    sec.set(ATA_COMMAND, 0x20);
    ASSERT_TRUE(sec.wait_drq());
    EXPECT_EQ(sec.read_data(SECTOR), bytes_of(hdd_bytes(64), 7 * SECTOR, SECTOR));
    // The guessed geometry of an 8 MiB disk: 16 heads of 63 sectors.
    EXPECT_EQ(cmos(m_, 0x12), 0xf0);
    // 16 * 63 is 1008 sectors a cylinder, so the 16384 sectors give 16 whole cylinders. No
    // geometry is named on the command line here.
    EXPECT_EQ(cmos(m_, 0x1d), 16);
    EXPECT_EQ(cmos(m_, 0x23), 63);
}

TEST_F(XboxIdeTest, ShortcutsAndOrphansOnTheCommandLine)
{
    // -hda and -cdrom (index 2) take the Xbox's default interface.
    ASSERT_TRUE(m_.start(dir_.dir(), "-machine xbox -bios flash.bin -hda hdd.img "
                                     "-cdrom disc.iso"));
    // Index 2 is the master of the second channel. The reset makes the drive there show its
    // signature, and 0x14, 0xeb proves that it is the CD.
    ch1_.select(0);
    ch1_.control(0x04);
    ch1_.control(0x00);
    EXPECT_EQ(ch1_.reg(ATA_LCYL), 0x14u);
    EXPECT_EQ(ch1_.reg(ATA_HCYL), 0xebu);
    ch0_.select(0);
    ch0_.lba28(3, 1);
    ch0_.set(ATA_COMMAND, 0x20);
    ASSERT_TRUE(ch0_.wait_drq());
    EXPECT_EQ(ch0_.read_data(SECTOR), bytes_of(hdd_, 3 * SECTOR, SECTOR));

    struct Case {
        const char *args;
        const char *err;
    };
    // Each row pairs a command line with the one message it must end with. Index 4 becomes bus 2,
    // unit 0, as there are two units to a bus and the machine has buses 0 and 1 only.
    const Case cases[] = {
        // The Xbox has no floppy controller with registers yet.
        {"-fda spare.img", "zyva: -fda spare.img: machine type does not support "
                           "if=floppy,bus=0,unit=0\n"},
        {"-drive file=spare.img,format=raw,index=4",
         "zyva: -drive file=spare.img,format=raw,index=4: machine type does not support "
         "if=ide,bus=2,unit=0\n"},
        {"-drive if=ide,unit=2", "zyva: -drive if=ide,unit=2: unit 2 too big (max is 1)\n"},
        {"-drive file=spare.img,format=raw,media=cdrom,cyls=1,heads=1,secs=1",
         "zyva: -drive file=spare.img,format=raw,media=cdrom,cyls=1,heads=1,secs=1: CHS can't "
         "be set with media=cdrom\n"},
    };
    // The running machine holds the other images.
    ASSERT_TRUE(write_file(dir_.path("spare.img"), std::string(65536, '\0')));
    for (const Case &c : cases) {
        ProgramRun r = run_program(dir_.dir(), std::string("-machine xbox -bios flash.bin "
                                                           "-accel ztest -nodefaults "
                                                           "-display none ") +
                                                   c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        // The last line; the warnings of probing and deprecation come before.
        std::string err = r.err;
        // The search starts before the final newline, so it finds the one that ends the line
        // before. For "w\nx\n", of size 4, it starts at index 2 and finds index 1, which leaves
        // "x\n". With a single line nothing is found and the whole text is compared.
        size_t last = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
        EXPECT_EQ(last == std::string::npos ? err : err.substr(last + 1), c.err) << c.args;
    }
}

TEST_F(XboxIdeTest, CommandsAreRefusedByKind)
{
    ASSERT_TRUE(boot_standard());
    struct Case {
        int unit;
        uint8_t cmd;
        uint8_t status;
    };
    // READ SECTORS to the CD aborts with its signature; PACKET and IDENTIFY
    // PACKET to the disk abort; CFA commands to either abort; a disk takes
    // CHECK POWER MODE and the CD DEVICE RESET.
    const Case cases[] = {
        {1, 0x20, 0x41}, {0, 0xa0, 0x41}, {0, 0xa1, 0x41}, {0, 0x87, 0x41},
        {1, 0x03, 0x41}, {0, 0xe5, 0x50}, {1, 0x08, 0x00}, {0, 0x08, 0x41},
    };
    for (const Case &c : cases) {
        ch0_.select(c.unit);
        ch0_.irq_clear();
        ch0_.set(ATA_COMMAND, c.cmd);
        ASSERT_TRUE(ch0_.wait_not_busy());
        EXPECT_EQ(ch0_.alt_status(), c.status) << std::hex << int(c.cmd) << " unit " << c.unit;
        if (c.status & ST_ERR) {
            EXPECT_EQ(ch0_.reg(ATA_ERROR), 0x04u) << std::hex << int(c.cmd);
        }
        // DEVICE RESET raises no interrupt.
        if (c.cmd == 0x08 && c.unit == 1) {
            EXPECT_FALSE(ch0_.irq_seen());
            EXPECT_EQ(ch0_.reg(ATA_LCYL), 0x14u);
        }
    }
    ch0_.select(1);
    ch0_.set(ATA_COMMAND, 0x20);
    ASSERT_TRUE(ch0_.wait_not_busy());
    // Being refused, READ SECTORS leaves the packet signature in the cylinder registers, from
    // which a driver can tell that this is no disk.
    EXPECT_EQ(ch0_.reg(ATA_HCYL), 0xebu);
}

// ---- The guest image ----

std::string sum_text(const std::string &bytes, size_t offset, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i++) {
        sum += uint8_t(bytes[offset + i]);
    }
    char t[16];
    snprintf(t, sizeof(t), "%08x", sum);
    return t;
}

TEST_F(XboxIdeTest, TheTestImageDrivesTheDiskAndTheDvdDrive)
{
    std::string img = read_file(IDE_GUEST);
    ASSERT_EQ(img.size(), 65536u);
    ASSERT_TRUE(write_file(dir_.path("xbox-ide.bin"), img));
    // Here a guest program runs from the flash image and drives the hardware itself, so the
    // emulator is started as a separate process and not through m_. The guest reports through the
    // debug console into out.txt.
    ProgramRun r =
        run_program(dir_.dir(), "-machine xbox -bios xbox-ide.bin -nodefaults -display none "
                                "-debugcon file:out.txt -device isa-debug-exit "
                                "-drive file=hdd.img,format=raw,index=0,media=disk,locked=on "
                                "-drive file=disc.iso,format=raw,index=1,media=cdrom");
    std::string out = take_file(dir_.path("out.txt"));
    // The isa-debug-exit device turns a written value v into the exit status (v << 1) | 1, so 67
    // means that the guest wrote 33. A status of 0 would not come from that device.
    EXPECT_EQ(r.status, 67) << r.err << out;
    std::string want = "piix ok\nlocked\nunlocked\n"
                       "pio sum " +
                       sum_text(hdd_, 0, 8 * SECTOR) + "\n" + "dma sum " +
                       sum_text(hdd_, 0, 8 * SECTOR) + "\n" + "written\n" + "atapi pio sum " +
                       sum_text(iso_, 16 * 2048, 4 * 2048) + "\n" + "atapi dma sum " +
                       sum_text(iso_, 16 * 2048, 4 * 2048) + "\n";
    EXPECT_EQ(out, want);
    std::string disk = read_file(dir_.path("hdd.img"));
    // This local vector hides the function pattern() from here on. It holds what the guest writes:
    // the first 512 bytes go to sector 100 and the other 1024 to sectors 200 and 201.
    std::vector<uint8_t> pattern(3 * SECTOR);
    for (size_t i = 0; i < pattern.size(); i++) {
        pattern[i] = uint8_t(i ^ 0x5a);
    }
    EXPECT_EQ(bytes_of(disk, 100 * SECTOR, SECTOR),
              std::vector<uint8_t>(pattern.begin(), pattern.begin() + SECTOR));
    EXPECT_EQ(bytes_of(disk, 200 * SECTOR, 2 * SECTOR),
              std::vector<uint8_t>(pattern.begin() + SECTOR, pattern.end()));
}

TEST_F(XboxIdeTest, TheTestImageRunsOverAZcow2Overlay)
{
    std::string img = read_file(IDE_GUEST);
    ASSERT_TRUE(write_file(dir_.path("xbox-ide.bin"), img));
    Zcow2Fixture f;
    // The overlay is given the size of its backing file, 8 MiB. It is written without guest data,
    // so the sums the guest reports must come from hdd.img.
    f.size = HDD_SECTORS * SECTOR;
    f.backing_file = "hdd.img";
    f.backing_fmt = "raw";
    ASSERT_EQ(zcow2_fixture_write(dir_.path("hdd.zcow2"), f), "");
    ProgramRun r =
        run_program(dir_.dir(), "-machine xbox -bios xbox-ide.bin -nodefaults -display none "
                                "-debugcon file:out.txt -device isa-debug-exit "
                                "-drive file=hdd.zcow2,format=zcow2,index=0,media=disk,locked=on "
                                "-drive file=disc.iso,format=raw,index=1,media=cdrom");
    std::string out = take_file(dir_.path("out.txt"));
    EXPECT_EQ(r.status, 67) << r.err << out;
    // Compares only the part up to the first write; the check below makes sure that the guest got
    // that far.
    EXPECT_EQ(out.substr(0, out.find("written\n")),
              "piix ok\nlocked\nunlocked\npio sum " + sum_text(hdd_, 0, 8 * SECTOR) +
                  "\ndma sum " + sum_text(hdd_, 0, 8 * SECTOR) + "\n");
    EXPECT_NE(out.find("written\n"), std::string::npos);
    // The writes went into the overlay.
    EXPECT_EQ(read_file(dir_.path("hdd.img")), hdd_);
    std::string sector(SECTOR, '\0');
    for (size_t i = 0; i < SECTOR; i++) {
        sector[i] = char(i ^ 0x5a);
    }
    // Looks for one written sector anywhere in the overlay, so the check does not depend on where
    // the format places its clusters.
    EXPECT_NE(read_file(dir_.path("hdd.zcow2")).find(sector), std::string::npos);
}

TEST_F(XboxIdeTest, AZcow2OverlayReadsItsBackingFileAndKeepsTheWrites)
{
    Zcow2Fixture f;
    f.size = HDD_SECTORS * SECTOR;
    f.backing_file = "hdd.img";
    f.backing_fmt = "raw";
    ASSERT_EQ(zcow2_fixture_write(dir_.path("hdd.zcow2"), f), "");
    ASSERT_TRUE(boot("-drive file=hdd.zcow2,format=zcow2,index=0,media=disk"));

    // Sectors 50-52 are written into the overlay; 48-55 read back as the
    // backing file around them.
    std::vector<uint8_t> data(3 * SECTOR);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(0x5a ^ (i * 3));
    }
    ch0_.lba28(50, 3);
    ch0_.set(ATA_COMMAND, 0x30);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(ch0_.wait_drq());
        ch0_.write_data({data.begin() + long(i * SECTOR), data.begin() + long((i + 1) * SECTOR)});
    }
    ASSERT_TRUE(ch0_.wait_not_busy());
    EXPECT_EQ(ch0_.reg(ATA_STATUS), ST_DRDY | ST_DSC);

    ch0_.lba28(48, 8);
    ch0_.set(ATA_COMMAND, 0x20);
    std::vector<uint8_t> got;
    for (int i = 0; i < 8; i++) {
        ASSERT_TRUE(ch0_.wait_drq());
        std::vector<uint8_t> d = ch0_.read_data(SECTOR);
        got.insert(got.end(), d.begin(), d.end());
    }
    ASSERT_TRUE(ch0_.wait_not_busy());
    std::vector<uint8_t> want = bytes_of(hdd_, 48 * SECTOR, 8 * SECTOR);
    // Sector 50 is the third of the range that starts at 48, so the new data begins two sectors
    // in. Sectors 48, 49 and 53 to 55 keep the bytes of the backing file, even where they share a
    // cluster with the written ones.
    std::copy(data.begin(), data.end(), want.begin() + 2 * SECTOR);
    EXPECT_EQ(got, want);
    // The backing file is left as it was.
    EXPECT_EQ(read_file(dir_.path("hdd.img")), hdd_);
}

} // namespace
