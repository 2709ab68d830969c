// The local APIC under guest code: a BIOS image on the ISA-only PC, run
// with a CPU model that has an APIC, reads its registers, takes its timer
// and self IPIs under the task priority, sends the shorthand IPIs after
// changing its ID, still takes the 8259's interrupts through LINT0, and
// keeps running under a timer of a 2 ns period (see guests/apic-bios.asm).
#include "program-run.h"

#include <string>

namespace {

TEST(ApicGuest, TheBiosUsesItsLocalApic)
{
    zyva_test::TempDir dir("apic");
    const zyva_test::BiosRun r =
        zyva_test::run_bios(dir.dir(), APIC_BIOS, "-cpu zyva32 -device isa-debug-exit");
    ASSERT_NE(r.status, -1) << r.err;
    // The guest writes 0x10: (0x10 << 1) | 1.
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "IETXRSNPF\n");
}

} // namespace
