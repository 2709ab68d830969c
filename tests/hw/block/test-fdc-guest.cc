// The floppy controller as a guest sees it on the ISA-only PC: a BIOS
// image reads the CMOS floppy bytes, resets the controller, recalibrates
// and loads the boot sector of drive A by DMA; the boot sector (ours, with
// mformat's parameter block) reads HELLO.TXT through the FIFO, prints it
// and writes it back upper-cased by DMA.  mtools and fsck.fat then read
// the image (see guests/fdc-bios.asm and guests/fd-boot.asm).
#include "program-run.h"

#include <string>

namespace {

using zyva_test::ProgramRun;
using zyva_test::read_file;
using zyva_test::run_command;

TEST(FdcGuest, BootsFromDriveAAndWritesTheFileBack)
{
    struct Case {
        int kb;
        const char *cmos; // floppy types, equipment, checksum
    };
    const Case cases[] = {
        {720, "F40E01K"},
        {1200, "F20E01K"},
        {1440, "F40E01K"},
        {2880, "F50E01K"},
    };
    zyva_test::TempDir dir("fdc-guest");
    const std::string d = dir.dir();
    ASSERT_EQ(run_command(d, "sh -c 'printf \"hello, floppy!\\n\" > hello.txt'", 30).status, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kb);
        const std::string kb = std::to_string(c.kb);
        ProgramRun mk = run_command(d,
                                    "sh -c 'rm -f fd.img && mformat -C -f " + kb +
                                        " -B " FD_BOOT " -i fd.img :: && mcopy -i fd.img "
                                        "hello.txt ::HELLO.TXT && cp fd.img before.img'",
                                    30);
        ASSERT_EQ(mk.status, 0) << mk.err;
        ProgramRun r = zyva_test::run_program(
            d, "-bios " FDC_BIOS " -nodefaults -display none -debugcon file:out.txt -device "
               "isa-debug-exit -drive if=floppy,format=raw,file=fd.img");
        EXPECT_EQ(r.status, 0x25) << r.err;
        EXPECT_EQ(read_file(d + "/out.txt"), std::string(c.cmos) + "IRDS\nhello, floppy!\n");

        ProgramRun type = run_command(d, "mtype -i fd.img ::HELLO.TXT", 30);
        EXPECT_EQ(type.out, "HELLO, FLOPPY!\n");
        ProgramRun fsck = run_command(d, "fsck.fat -n fd.img", 30);
        EXPECT_EQ(fsck.status, 0) << fsck.out;
        // Only the file's eleven lower-case letters changed.
        ProgramRun cmp = run_command(d, "sh -c 'cmp -l before.img fd.img | wc -l'", 30);
        EXPECT_EQ(cmp.out, "11\n");
    }
}

// Without a floppy drive the board has no controller: its ports float.
TEST(FdcGuest, NoDriveNoController)
{
    zyva_test::TempDir dir("fdc-none");
    const zyva_test::BiosRun r = zyva_test::run_bios(dir.dir(), FDC_BIOS, "-device isa-debug-exit");
    EXPECT_EQ(r.status, 0x23) << r.err;
    EXPECT_EQ(r.debugcon, "F00E00K");
}

} // namespace
