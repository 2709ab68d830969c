// "pvpanic" as a guest sees it: the ISA-only PC boots a BIOS image that
// finds the port through the firmware configuration file, reads its events
// and reports a panic (see guests/pvpanic-bios.asm).
#include "program-run.h"

#include <string>

namespace {

using zyva_test::BiosRun;

// Runs the BIOS with the extra arguments in a new directory.
BiosRun run_zyva(const std::string &args)
{
    zyva_test::TempDir dir("pvpanic");
    return zyva_test::run_bios(dir.dir(), PVPANIC_BIOS, "-device isa-debug-exit " + args);
}

TEST(PvPanicGuest, APanicReportedThroughThePortShutsTheMachineDown)
{
    struct Case {
        const char *args;
        const char *seen;
    } cases[] = {
        {"-device pvpanic", "P0505=1\n"},
        {"-device pvpanic,ioport=0x600", "P0600=1\n"},
    };
    for (const Case &c : cases) {
        BiosRun r = run_zyva(c.args);
        // The guest stops at the write and the machine shuts down in
        // order: it never reaches the debug-exit port.
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(r.debugcon, c.seen) << c.args << ": " << r.err;
    }
}

TEST(PvPanicGuest, WithoutTheDeviceTheFirmwareFindsNoPort)
{
    BiosRun r = run_zyva("");
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "missing\n") << r.err;
}

} // namespace
