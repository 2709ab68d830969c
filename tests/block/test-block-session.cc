// Block management, queries and the mirror road through the program's
// machine protocol, checked by a python3 client that parses the replies
// with its json.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "program-run.h"
#include "temp-file.h"

namespace {

class BlockSession : public ::testing::TestWithParam<const char *> {};

TEST_P(BlockSession, Scenario)
{
    zyva_test::TempDir tmp("block-session");
    const std::string cmd =
        std::string(PYTHON3 " " BLOCK_SESSION " " ZYVA_BINARY " '") + tmp.dir() + "' " + GetParam();
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, BlockSession,
                         ::testing::Values("management", "mirror", "backup", "transaction",
                                           "snapshot"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
