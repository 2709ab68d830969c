// "pc-testdev" and "isa-debug-exit" as a guest sees them: the ISA-only PC
// boots a BIOS image that checks the test device's ports, its IRQ window
// and its memory buffer, reports over the debug console and ends through
// the debug-exit port.
#include "program-run.h"

#include <string>

namespace {

struct ProgramRun {
    int status; // exit status, -1 when killed
    std::string err;
    std::string debugcon;
};

// Runs the program in a new directory with the debug console in a file
// there.
ProgramRun run_zyva(const std::string &devices)
{
    zyva_test::TempDir dir("testdev");
    const zyva_test::ProgramRun r = zyva_test::run_program(
        dir.dir(), "-nodefaults -display none -bios " TESTDEV_BIOS " -debugcon file:debugcon.txt " +
                       devices);
    return {r.status, r.err, zyva_test::read_file(dir.path("debugcon.txt"))};
}

TEST(PcTestdevGuest, EveryCheckOfTheGuestHoldsAndTheExitStatusCarriesItsValue)
{
    ProgramRun r = run_zyva("-device pc-testdev -device isa-debug-exit");
    // The guest writes 0x10: (0x10 << 1) | 1.
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "PBIM\n") << r.err;
}

TEST(PcTestdevGuest, WithoutTheDeviceNoCheckHolds)
{
    ProgramRun r = run_zyva("-device isa-debug-exit");
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "\n") << r.err;
}

} // namespace
