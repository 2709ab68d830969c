// The ISA-only PC booting from CFI flash: a 64 KiB image that counts its
// boots in its own first block, run twice on one file; and the start-up
// checks of the pflash drives.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gl-probe.h"
#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

using zyva_test::ProgramRun;
using zyva_test::read_file;
using zyva_test::run_program;
using zyva_test::take_file;
using zyva_test::TempDir;
using zyva_test::write_file;

constexpr size_t DATA_BLOCK = 4096;
// The image's debug-exit values 0x10 (done) and 0x11 (a step failed).
constexpr int EXIT_DONE = 0x21;
constexpr int EXIT_FAILED = 0x23;

const std::string machine =
    "-nodefaults -display none -debugcon file:debugcon.txt -device isa-debug-exit ";

struct GuestRun {
    ProgramRun run;
    std::string debugcon;
};

GuestRun boot(const TempDir &dir, const std::string &drives)
{
    GuestRun r{run_program(dir.dir(), machine + drives), ""};
    r.debugcon = take_file(dir.path("debugcon.txt"));
    return r;
}

std::string image()
{
    std::string s = read_file(PFLASH_IMAGE);
    EXPECT_EQ(s.size(), 64u * 1024);
    return s;
}

TEST(PflashGuest, BootCounterIsKeptInTheFlashFile)
{
    TempDir dir("pflash-boot");
    const std::string original = image();
    ASSERT_TRUE(write_file(dir.path("flash.img"), original));
    const std::string drive = "-drive if=pflash,format=raw,file=flash.img";
    for (const char *count : {"0001", "0002"}) {
        SCOPED_TRACE(count);
        GuestRun r = boot(dir, drive);
        EXPECT_EQ(r.run.status, EXIT_DONE) << r.run.err;
        EXPECT_EQ(r.debugcon, std::string("QRY\nboot ") + count + "\n");
    }
    const std::string file = read_file(dir.path("flash.img"));
    ASSERT_EQ(file.size(), original.size());
    EXPECT_EQ(file.substr(DATA_BLOCK), original.substr(DATA_BLOCK));
    // The erased block holds the word and the text, 0xff elsewhere.
    std::string block(DATA_BLOCK, '\xff');
    block.replace(0, 2, std::string("\x02\x00", 2));
    block.replace(0x10, 4, "0002");
    EXPECT_EQ(file.substr(0, DATA_BLOCK), block);
}

TEST(PflashGuest, ReadOnlyFlashReportsTheEraseError)
{
    TempDir dir("pflash-ro");
    const std::string original = image();
    ASSERT_TRUE(write_file(dir.path("flash.img"), original));
    GuestRun r = boot(dir, "-drive if=pflash,format=raw,file=flash.img,readonly=on");
    EXPECT_EQ(r.run.status, EXIT_FAILED) << r.run.err;
    EXPECT_EQ(r.debugcon, "QRY\nerase failed\n");
    EXPECT_EQ(read_file(dir.path("flash.img")), original);
}

// Read through the machine protocol, no guest code running.
TEST(PflashGuest, UnitsMapDownFromFourGiB)
{
    TempDir dir("pflash-map");
    // Unit 0: each 4 KiB block holds its number; unit 1: 0x5a.
    std::string unit0(256 * 1024, '\0');
    for (size_t i = 0; i < unit0.size(); i++) {
        unit0[i] = char(i >> 12);
    }
    ASSERT_TRUE(write_file(dir.path("unit0.img"), unit0));
    ASSERT_TRUE(write_file(dir.path("unit1.img"), std::string(8192, '\x5a')));
    zyva_test::ZtestMachine m;
    ASSERT_TRUE(m.start(dir.dir(), "-drive if=pflash,format=raw,file=unit0.img "
                                   "-drive if=pflash,format=raw,file=unit1.img"));
    using Bytes = std::vector<uint8_t>;
    EXPECT_EQ(m.read_mem(0xfffc0000, 1), Bytes{0x00});
    EXPECT_EQ(m.read_mem(0xfffff000, 1), Bytes{0x3f});
    // The last 128 KiB of unit 0 below 1 MiB.
    EXPECT_EQ(m.read_mem(0xe0000, 1), Bytes{0x20});
    EXPECT_EQ(m.read_mem(0xfffff, 1), Bytes{0x3f});
    EXPECT_EQ(m.read_mem(0xfffbe000, 2), (Bytes{0x5a, 0x5a}));
    // Unit 1 is a flash of its own.
    m.write_mem(0xfffbe000, {0x98});
    EXPECT_EQ(m.read_mem(0xfffbe010, 1), Bytes{'Q'});
    EXPECT_EQ(m.read_mem(0xfffbe011, 1), Bytes{'R'});
    EXPECT_EQ(m.read_mem(0xfffc0010, 1), Bytes{0x00});
    m.write_mem(0xfffbe000, {0xff});
    EXPECT_EQ(m.read_mem(0xfffbe010, 1), Bytes{0x5a});
    // The window below 1 MiB is the same chip: its commands reach unit 0.
    m.write_mem(0xe0000, {0x98});
    EXPECT_EQ(m.read_mem(0xfffc0010, 1), Bytes{'Q'});
    EXPECT_EQ(m.read_mem(0xe0010, 1), Bytes{'Q'});
    m.write_mem(0xe0000, {0xff});
    EXPECT_EQ(m.read_mem(0xe0010, 1), Bytes{0x20});
}

TEST(PflashGuest, StartUpRefusesBadUnits)
{
    struct Case {
        const char *name;
        std::string args;
        const char *err;
    };
    TempDir dir("pflash-bad");
    ASSERT_TRUE(write_file(dir.path("flash.img"), image()));
    ASSERT_TRUE(write_file(dir.path("odd.img"), std::string(64 * 1024 + 512, '\0')));
    for (const char *name : {"big.img", "twelve.img", "eight.img"}) {
        ASSERT_TRUE(write_file(dir.path(name), ""));
    }
    ASSERT_EQ(truncate(dir.path("big.img").c_str(), 17 << 20), 0);
    ASSERT_EQ(truncate(dir.path("twelve.img").c_str(), 12 << 20), 0);
    ASSERT_EQ(truncate(dir.path("eight.img").c_str(), 8 << 20), 0);
    const Case cases[] = {
        {"size not a multiple of 4096", "-drive if=pflash,format=raw,file=odd.img",
         "zyva: pflash unit 0: its size 66048 is not a non-zero multiple of 4096 bytes\n"},
        {"one unit above 16 MiB", "-drive if=pflash,format=raw,file=big.img",
         "zyva: pflash unit 0: the flash units take more than 16 MiB together\n"},
        {"two units above 16 MiB",
         "-drive if=pflash,format=raw,file=twelve.img -drive if=pflash,format=raw,file=eight.img",
         "zyva: pflash unit 1: the flash units take more than 16 MiB together\n"},
        {"with -bios", "-bios flash.img -drive if=pflash,format=raw,file=flash.img",
         "zyva: -bios 'flash.img' cannot be combined with pflash drives\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun r = run_program(dir.dir(), machine + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(read_file(dir.path("flash.img")), image());
}

// The Xbox has no pflash: its drives are left to the orphan check.
TEST(PflashGuest, XboxRefusesPflashDrives)
{
    ZYVA_SKIP_WITHOUT_GL();
    TempDir dir("pflash-xbox");
    ASSERT_TRUE(write_file(dir.path("xbox.bin"), std::string(1024 * 1024, '\0')));
    ASSERT_TRUE(write_file(dir.path("flash.img"), image()));
    ProgramRun r = run_program(dir.dir(), "-machine xbox -bios xbox.bin -nodefaults -display "
                                          "none -S -drive if=pflash,format=raw,file=flash.img");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zyva: -drive if=pflash,format=raw,file=flash.img: machine type does "
                         "not support if=pflash,bus=0,unit=0\n"),
              std::string::npos)
        << r.err;
}

} // namespace
