// The human monitor's migration commands as a user types them on the
// monitor's Unix socket, with a second instance as the destination; run
// by the python3 session of hmp-migrate-session.py.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "program-run.h"

namespace {

class HmpMigrateSession : public ::testing::TestWithParam<const char *> {};

TEST_P(HmpMigrateSession, Scenario)
{
    zyva_test::TempDir tmp("hmp-migrate");
    const std::string cmd = std::string(PYTHON3 " " HMP_MIGRATE_SESSION " " ZYVA_BINARY " '") +
                            tmp.dir() + "' " + GetParam();
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 240);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HmpMigrateSession,
                         ::testing::Values("completed", "failed", "detached", "commands"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
