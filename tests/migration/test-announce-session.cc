// The self-announce between two instances of the program on the Xbox
// board, with two network cards and with none; run by the python3 session
// of announce-session.py, with tcpdump reading the captures.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "program-run.h"

namespace {

class AnnounceSession : public ::testing::TestWithParam<const char *> {};

TEST_P(AnnounceSession, Scenario)
{
    zyva_test::TempDir tmp("announce-session");
    const std::string cmd =
        std::string(PYTHON3 " " ANNOUNCE_SESSION " " ZYVA_BINARY " " XBOX_IDLE " '") + tmp.dir() +
        "' " + GetParam();
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 240);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AnnounceSession, ::testing::Values("two_nics", "no_nic"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
