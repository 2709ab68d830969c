// "pc-testdev" and "isa-debug-exit" as a guest sees them: the ISA-only PC
// boots a BIOS image that checks the test device's ports, its IRQ window
// and its memory buffer, reports over the debug console and ends through
// the debug-exit port.
#include "program-run.h"

#include <string>

namespace {

using zyva_test::BiosRun;

// Runs the BIOS with the devices in a new directory.
BiosRun run_zyva(const std::string &devices)
{
    zyva_test::TempDir dir("testdev");
    return zyva_test::run_bios(dir.dir(), TESTDEV_BIOS, devices);
}

TEST(PcTestdevGuest, EveryCheckOfTheGuestHoldsAndTheExitStatusCarriesItsValue)
{
    BiosRun r = run_zyva("-device pc-testdev -device isa-debug-exit");
    // The guest writes 0x10: (0x10 << 1) | 1.
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "PBIM\n") << r.err;
}

TEST(PcTestdevGuest, WithoutTheDeviceNoCheckHolds)
{
    BiosRun r = run_zyva("-device isa-debug-exit");
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "\n") << r.err;
}

} // namespace
