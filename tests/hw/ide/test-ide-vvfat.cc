// A host directory as the Xbox machine's IDE disk ("-drive file=fat:rw:DIR"):
// the guest driver, played through the ztest protocol, reads the partition,
// the boot sector and a host file's bytes by PIO, and a rewritten long name
// renames the file on the host.
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gl-probe.h"
#include "hw/ide/ide-regs.h"
#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

using namespace zyva_test;

constexpr size_t SECTOR = 512;
// Default hard disk: boot sector at 63, two FATs of 252 sectors.
constexpr uint32_t BOOT_SECTOR = 63;
constexpr uint32_t ROOT_DIR = 568;

class IdeVvfatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZYVA_SKIP_WITHOUT_GL();
        ASSERT_TRUE(write_file(dir_.path("flash.bin"), std::string(65536, '\0')));
        mkdir(dir_.path("tree").c_str(), 0700);
        ASSERT_TRUE(write_file(dir_.path("tree/readme.txt"), "hello from the host\n"));
    }

    std::vector<uint8_t> read_sector(uint32_t lba)
    {
        ch0_.lba28(lba, 1);
        ch0_.set(ATA_COMMAND, 0x20);
        EXPECT_TRUE(ch0_.wait_drq());
        std::vector<uint8_t> d = ch0_.read_data(SECTOR);
        EXPECT_TRUE(ch0_.wait_not_busy());
        return d;
    }

    void write_sector(uint32_t lba, const std::vector<uint8_t> &data)
    {
        ch0_.lba28(lba, 1);
        ch0_.set(ATA_COMMAND, 0x30);
        ASSERT_TRUE(ch0_.wait_drq());
        ch0_.write_data(data);
        ASSERT_TRUE(ch0_.wait_not_busy());
    }

    TempDir dir_{"ide-vvfat"};
    ZtestMachine m_;
    IdeChannel ch0_{&m_, 0x1f0, 0x3f6, BM_BASE};
};

TEST_F(IdeVvfatTest, TheGuestReadsTheDirectoryAndRenamesAFile)
{
    ASSERT_TRUE(m_.start(dir_.dir(), "-machine xbox -bios flash.bin "
                                     "-drive file=fat:rw:tree,format=raw,index=0,media=disk"));
    ch0_.select(0);

    std::vector<uint8_t> mbr = read_sector(0);
    EXPECT_EQ(mbr[450], 0x06);
    EXPECT_EQ(mbr[510] | mbr[511] << 8, 0xAA55);
    std::vector<uint8_t> boot = read_sector(BOOT_SECTOR);
    EXPECT_EQ(std::string(boot.begin() + 54, boot.begin() + 62), "FAT16   ");

    // Entry 0 is the label; the long name of readme.txt and its short
    // entry follow.
    std::vector<uint8_t> root = read_sector(ROOT_DIR);
    ASSERT_EQ(root[32 + 11], 0x0F);
    EXPECT_EQ(std::string(root.begin() + 64, root.begin() + 75), "README  TXT");
    uint16_t cluster = uint16_t(root[64 + 26] | root[64 + 27] << 8);
    std::vector<uint8_t> data = read_sector(ROOT_DIR + cluster * 16u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 20), "hello from the host\n");

    // "readme.txt" becomes "renamed.txt" (one entry either way); the
    // checksum still matches the short entry, so the long name counts.
    const std::u16string name = u"renamed.txt";
    static constexpr int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t i = 0; i < 13; i++) {
        uint16_t c = i < name.size() ? name[i] : i == name.size() ? 0 : 0xFFFF;
        root[32 + pos[i]] = uint8_t(c);
        root[32 + pos[i] + 1] = uint8_t(c >> 8);
    }
    write_sector(ROOT_DIR, root);
    struct stat st;
    EXPECT_EQ(stat(dir_.path("tree/readme.txt").c_str(), &st), -1);
    EXPECT_EQ(read_file(dir_.path("tree/renamed.txt")), "hello from the host\n");
    // The renamed file reads as before.
    data = read_sector(ROOT_DIR + cluster * 16u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 20), "hello from the host\n");

    // A write to the boot sector is refused: the drive reports an error.
    ch0_.lba28(BOOT_SECTOR, 1);
    ch0_.set(ATA_COMMAND, 0x30);
    ASSERT_TRUE(ch0_.wait_drq());
    ch0_.write_data(boot);
    ASSERT_TRUE(ch0_.wait_not_busy());
    EXPECT_NE(ch0_.reg(ATA_STATUS) & ST_ERR, 0);
}

} // namespace
