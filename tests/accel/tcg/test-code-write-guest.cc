// Code that a guest rewrites after running it, as the guest sees it: the
// ISA-only PC boots a BIOS image whose routines on two adjacent RAM pages
// are called, rewritten and called again (see guests/code-write-bios.asm).
#include "program-run.h"

namespace {

TEST(CodeWriteGuest, RewrittenRoutinesOnBothPagesRunTheirNewCode)
{
    zyva_test::TempDir dir("code-write");
    zyva_test::BiosRun r =
        zyva_test::run_bios(dir.dir(), CODE_WRITE_BIOS, "-device isa-debug-exit");
    // "d": the second page's routines were still cached when the first
    // page lost its last one, and their rewrite must reach them.
    EXPECT_EQ(r.debugcon, "abcd\n") << r.err;
    EXPECT_EQ(r.status, 0x21) << r.err;
}

} // namespace
