// The colo-compare object in the program, driven by colo-compare-session.py
// over three loopback socket devices: per-protocol comparison with and
// without vnet headers, an oversized frame, finalisation, the program's
// end, the release of packets the secondary never matched and the refused
// completions.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "program-run.h"

namespace {

class ColoCompareSession : public ::testing::TestWithParam<const char *> {};

TEST_P(ColoCompareSession, Scenario)
{
    zyva_test::TempDir dir("colo-compare");
    const std::string cmd = std::string(PYTHON3 " " COLO_COMPARE_SESSION " " ZYVA_BINARY " ") +
                            dir.dir() + " " + GetParam();
    zyva_test::ProgramRun r = zyva_test::run_command(dir.dir(), cmd, 240);
    EXPECT_EQ(r.out, "PASS\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ColoCompareSession,
                         ::testing::Values("compare", "vnet", "oversized", "finalize", "exit", "old",
                                           "refusals"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
