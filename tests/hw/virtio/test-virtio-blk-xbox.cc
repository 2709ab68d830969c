// The Xbox board with a virtio block function, run as a user runs the
// program: the test image (guests/xbox-virtio-blk.asm) drives it through
// the legacy registers and then the modern ones, in the main loop and with
// an I/O thread, and recorded and replayed.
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

constexpr DriveRow MAIN_LOOP_DRIVE = {
    "drive of the virtio interface",
    "-drive file=disk.img,format=raw,if=virtio,serial=zyva-disk0,addr=0x0c"};
constexpr DriveRow IOTHREAD_DEVICE = {
    "device with an I/O thread",
    "-object iothread,id=io0 -drive file=disk.img,format=raw,if=none,id=d0 "
    "-device virtio-blk-pci,drive=d0,iothread=io0,serial=zyva-disk0,addr=0c"};

// What the image prints: sectors 0-7 hold their own numbers, 512 × (0 +
// ... + 7).
constexpr const char *GUEST_REPORT = "virtio ok\nid zyva-disk0\nread sum 00003800\nwrite 0\n"
                                     "flush 0\npast 1\ntype11 2\nmodern read sum 00003800\n"
                                     "modern write 0\n";

// The image and a fresh disk in dir.
void prepare(TempDir &dir)
{
    std::string img = read_file(VIRTIO_BLK_GUEST);
    ASSERT_EQ(img.size(), 65536u);
    ASSERT_TRUE(write_file(dir.path("xbox-virtio-blk.bin"), img));
    ASSERT_TRUE(write_file(dir.path("disk.img"), disk_bytes()));
}

// One run of the image with row's disk; extra adds options.  Its debug
// console goes to out.txt.
ProgramRun run_guest(TempDir &dir, const DriveRow &row, const std::string &extra = "")
{
    return run_program(dir.dir(), std::string("-machine xbox -bios xbox-virtio-blk.bin "
                                              "-nodefaults -display none "
                                              "-debugcon file:out.txt "
                                              "-device isa-debug-exit ") +
                                      row.options + extra);
}

TEST(XboxVirtioBlk, TheTestImageDrivesTheDisk)
{
    // The board's graphics processor needs OpenGL.
    ZYVA_SKIP_WITHOUT_GL();
    for (const DriveRow &row : {MAIN_LOOP_DRIVE, IOTHREAD_DEVICE}) {
        SCOPED_TRACE(row.what);
        TempDir dir("virtio-blk-xbox");
        prepare(dir);
        ProgramRun r = run_guest(dir, row);
        std::string out = take_file(dir.path("out.txt"));
        EXPECT_EQ(r.status, 67) << r.err << out;
        EXPECT_EQ(out, GUEST_REPORT);
        std::string want = disk_bytes();
        for (size_t i = 0; i < SECTOR; i++) {
            want[16 * SECTOR + i] = char(i ^ 0x5a);
            want[17 * SECTOR + i] = char(i ^ 0xa5);
        }
        EXPECT_TRUE(read_file(dir.path("disk.img")) == want)
            << "only sectors 16 and 17 were written";
    }
}

// Recorded, the run replays from its log (each on the disk as it was
// before the recording); a device served by an I/O thread cannot take part
// in the log and is refused.
TEST(XboxVirtioBlk, ARecordingReplaysAndAnIothreadIsRefused)
{
    ZYVA_SKIP_WITHOUT_GL();
    TempDir dir("virtio-blk-xbox-rr");
    prepare(dir);
    ProgramRun rec = run_guest(dir, MAIN_LOOP_DRIVE, " -icount shift=7,rr=record,rrfile=r.log");
    std::string recorded = take_file(dir.path("out.txt"));
    ASSERT_EQ(rec.status, 67) << rec.err << recorded;
    EXPECT_EQ(recorded, GUEST_REPORT);
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(write_file(dir.path("disk.img"), disk_bytes()));
        ProgramRun rep =
            run_guest(dir, MAIN_LOOP_DRIVE, " -icount shift=7,rr=replay,rrfile=r.log");
        std::string replayed = take_file(dir.path("out.txt"));
        EXPECT_EQ(rep.status, 67) << "replay " << round << ": " << rep.err << replayed;
        EXPECT_EQ(replayed, recorded) << "replay " << round;
    }

    ProgramRun refused = run_guest(dir, IOTHREAD_DEVICE, " -icount shift=7,rr=record,rrfile=t.log");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("virtio-blk with an iothread cannot be recorded or replayed"),
              std::string::npos)
        << refused.err;
}

} // namespace
