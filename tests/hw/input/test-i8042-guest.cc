// The keyboard controller driven by a guest: the ISA-only PC boots a BIOS
// image (guests/i8042-bios.asm) that runs the controller's self test,
// gates A20 through the output port and its commands (checked by the
// address wrap at 1 MiB), resets the keyboard, asks the mouse for its id,
// takes IRQ 1 through the 8259 and resets the machine through the
// controller; the second boot ends through the debug-exit port.
#include "program-run.h"

#include <string>

namespace {

TEST(I8042Guest, TheBiosDrivesTheControllerAndResetsThroughIt)
{
    zyva_test::TempDir dir("i8042");
    const zyva_test::BiosRun r =
        zyva_test::run_bios(dir.dir(), I8042_BIOS, "-device isa-debug-exit");
    // The guest writes 0x10: (0x10 << 1) | 1.
    ASSERT_NE(r.status, -1) << r.err;
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "KBC S A K M I R\n");
}

} // namespace
