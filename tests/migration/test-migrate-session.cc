// Live migration between two instances of the program (device state
// only, and the Xbox with its RAM), checked by a python3 client over the machine protocol and by the
// stream reader.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "../host/uffd-probe.h"
#include "program-run.h"

namespace {

void run_scenario(const char *scenario)
{
    zyva_test::TempDir tmp("migrate-session");
    const std::string cmd =
        std::string(PYTHON3 " " MIGRATE_TEST " " ZYVA_BINARY " " ZYVM_READER " '") + tmp.dir() +
        "' " + scenario + " " XBOX_DIRTY;
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 240);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

class MigrateSession : public ::testing::TestWithParam<const char *> {};

TEST_P(MigrateSession, Scenario)
{
    run_scenario(GetParam());
}

// The destination's page service catches first touches with userfaultfd.
class PostcopySession : public ::testing::TestWithParam<const char *> {};

TEST_P(PostcopySession, Scenario)
{
    SKIP_WITHOUT_USERFAULTFD();
    run_scenario(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, MigrateSession,
                         ::testing::Values("exec", "gzip", "tcp", "unix", "fd", "fd_numbers",
                                           "shared_image", "defer", "paused", "refusals", "bad_stream",
                                           "reader_false_footer", "cancel_switchover",
                                           "cancel_race", "tls", "event_count",
                                           "busy_connect"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// The Xbox on the dirty-RAM image: its 48 MiB of stamped pages move with it.
INSTANTIATE_TEST_SUITE_P(Xbox, MigrateSession,
                         ::testing::Values("xbox_tcp", "xbox_unix", "xbox_exec", "xbox_gzip",
                                           "xbox_fd", "xbox_defer", "xbox_xbzrle",
                                           "xbox_compress", "xbox_multifd",
                                           "xbox_auto_converge", "xbox_quit",
                                           "xbox_cancel_silent"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// Postcopy on the Xbox over tcp and over socat, with the destination
// paused (-S) and running; advised but never started; the destination
// when the source dies; and the source's events counted over five runs.
INSTANTIATE_TEST_SUITE_P(Xbox, PostcopySession,
                         ::testing::Values("xbox_postcopy_tcp", "xbox_postcopy_exec",
                                           "xbox_postcopy_unused", "xbox_postcopy_source_dies",
                                           "xbox_postcopy_events"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
