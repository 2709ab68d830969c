// COLO between two instances of the program, and a secondary against a
// scripted primary, checked by a python3 client over the machine protocol;
// a guest's network through the pair.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "program-run.h"

namespace {

class ColoSession : public ::testing::TestWithParam<const char *> {};

TEST_P(ColoSession, Scenario)
{
    zyva_test::TempDir tmp("colo-session");
    const std::string cmd =
        std::string(PYTHON3 " " COLO_TEST " " ZYVA_BINARY " " ZYVM_READER " '") + tmp.dir() +
        "' " + GetParam() + " " XBOX_DIRTY;
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 300);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ColoSession,
                         ::testing::Values("sections", "not_enabled", "unknown_message",
                                           "short_blob"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// The Xbox on the dirty-RAM image as primary and secondary.
INSTANTIATE_TEST_SUITE_P(Xbox, ColoSession,
                         ::testing::Values("xbox_checkpoints", "xbox_delay",
                                           "xbox_failover_secondary", "xbox_failover_primary",
                                           "xbox_failover_primary_long_delay",
                                           "xbox_shared_disk", "xbox_checkpoint_releases",
                                           "xbox_quit_primary", "xbox_quit_primary_long_delay"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// The NE2000 image on the ISA PC, its network through the COLO filters and
// the compare: the pair answers pings.
TEST(ColoNetwork, PairAnswersPings)
{
    zyva_test::TempDir tmp("colo-ping");
    const std::string cmd =
        std::string(PYTHON3 " " COLO_TEST " " ZYVA_BINARY " " ZYVM_READER " '") + tmp.dir() +
        "' ping " ISA_NE2K;
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 300);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

} // namespace
