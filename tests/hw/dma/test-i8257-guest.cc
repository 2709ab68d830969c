// The DMA controller pair as a guest sees it on the ISA-only PC: a BIOS
// image programs both controllers and checks what their registers read
// back (see guests/dma-bios.asm).
#include "program-run.h"

#include <string>

namespace {

TEST(I8257Guest, TheBiosProgramsBothControllers)
{
    zyva_test::TempDir dir("dma-guest");
    const zyva_test::BiosRun r = zyva_test::run_bios(dir.dir(), DMA_BIOS, "-device isa-debug-exit");
    ASSERT_NE(r.status, -1) << r.err;
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "MACPSW\n") << r.err;
}

} // namespace
