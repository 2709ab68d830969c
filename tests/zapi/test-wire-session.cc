// Machine-protocol requests against the running program: each row plays one
// module's table of tests/zapi/wire/ (requests with the replies they must
// get) through tests/zapi/wire-session.py, and "sweep" sends every listed
// command with its mandatory members.  The script checks every reply and
// prints PASS; here only its verdict and its output are looked at.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "program-run.h"
#include "gl-probe.h"

namespace {

class WireSession : public ::testing::TestWithParam<const char *> {};

TEST_P(WireSession, TablePasses)
{
    // Most runs are on the Xbox, which has the GPU.
    ZYVA_SKIP_WITHOUT_GL();
    zyva_test::TempDir tmp("wire-session");
    const std::string cmd = std::string(PYTHON3 " " WIRE_SESSION " " ZYVA_BINARY " '") +
                            tmp.dir() + "' " + GetParam();
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 240);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Modules, WireSession,
                         ::testing::Values("input", "char", "net", "block", "migration", "general", "misc", "sweep"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
