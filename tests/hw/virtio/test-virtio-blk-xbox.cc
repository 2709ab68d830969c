// The Xbox board with a virtio block function, run as a user runs the
// program: the test image (guests/xbox-virtio-blk.asm) drives it through
// the legacy registers and then the modern ones, in the main loop and with
// an I/O thread.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "gl-probe.h"
#include "program-run.h"

namespace {

using namespace zyva_test;

constexpr size_t SECTOR = 512;
constexpr size_t DISK_BYTES = 1 << 20;

std::string disk_bytes()
{
    std::string d(DISK_BYTES, '\0');
    for (size_t i = 0; i < d.size(); i++) {
        d[i] = char(i / SECTOR);
    }
    return d;
}

struct DriveRow {
    const char *what;
    const char *options;
};

TEST(XboxVirtioBlk, TheTestImageDrivesTheDisk)
{
    // The board's graphics processor needs OpenGL.
    ZYVA_SKIP_WITHOUT_GL();
    const DriveRow rows[] = {
        {"drive of the virtio interface",
         "-drive file=disk.img,format=raw,if=virtio,serial=zyva-disk0,addr=0x0c"},
        {"device with an I/O thread",
         "-object iothread,id=io0 -drive file=disk.img,format=raw,if=none,id=d0 "
         "-device virtio-blk-pci,drive=d0,iothread=io0,serial=zyva-disk0,addr=0c"},
    };
    std::string img = read_file(VIRTIO_BLK_GUEST);
    ASSERT_EQ(img.size(), 65536u);
    for (const DriveRow &row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir("virtio-blk-xbox");
        ASSERT_TRUE(write_file(dir.path("xbox-virtio-blk.bin"), img));
        std::string disk = disk_bytes();
        ASSERT_TRUE(write_file(dir.path("disk.img"), disk));
        ProgramRun r = run_program(dir.dir(), std::string("-machine xbox -bios xbox-virtio-blk.bin "
                                                          "-nodefaults -display none "
                                                          "-debugcon file:out.txt "
                                                          "-device isa-debug-exit ") +
                                                  row.options);
        std::string out = take_file(dir.path("out.txt"));
        EXPECT_EQ(r.status, 67) << r.err << out;
        // Sectors 0-7 hold their own numbers: 512 × (0 + ... + 7).
        EXPECT_EQ(out, "virtio ok\nid zyva-disk0\nread sum 00003800\nwrite 0\nflush 0\n"
                       "past 1\ntype11 2\nmodern read sum 00003800\nmodern write 0\n");
        std::string want = disk;
        for (size_t i = 0; i < SECTOR; i++) {
            want[16 * SECTOR + i] = char(i ^ 0x5a);
            want[17 * SECTOR + i] = char(i ^ 0xa5);
        }
        EXPECT_TRUE(read_file(dir.path("disk.img")) == want)
            << "only sectors 16 and 17 were written";
    }
}

} // namespace
