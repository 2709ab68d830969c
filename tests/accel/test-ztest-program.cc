// The program under the test accelerator, as an outside harness runs it.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

// Nothing but the harness moves the clock under this accelerator, so a
// harness that goes away must not leave the program behind.
TEST(ZtestProgram, EndsAsAtAQuitWhenItsConnectionCloses)
{
    zyva_test::TempDir dir("ztest-hangup");
    zyva_test::ZtestMachine m;
    ASSERT_TRUE(m.start(dir.dir(), "-machine none"));
    EXPECT_EQ(m.cmd("clock_step 1000").rfind("OK ", 0), 0u);
    EXPECT_EQ(m.hang_up_and_wait(), 0) << zyva_test::read_file(dir.dir() + "/stderr.txt");
}

} // namespace
