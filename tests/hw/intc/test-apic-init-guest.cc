// INIT under guest code: a BIOS image on the ISA-only PC sends INIT to its
// own bootstrap processor through the interrupt command register and as an
// MSI write, and starts again at the reset vector each time, with what
// INIT keeps kept and what it resets reset (see guests/apic-init-bios.asm).
#include "program-run.h"

namespace {

TEST(ApicInitGuest, InitRestartsTheBootstrapProcessorAtTheResetVector)
{
    zyva_test::TempDir dir("apic-init");
    const zyva_test::BiosRun r =
        zyva_test::run_bios(dir.dir(), APIC_INIT_BIOS, "-cpu zyva32 -device isa-debug-exit");
    ASSERT_NE(r.status, -1) << r.err;
    // The guest writes 0x10: (0x10 << 1) | 1.
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "IDCXTBLM\n");
}

} // namespace
