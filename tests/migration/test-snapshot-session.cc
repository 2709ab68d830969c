// Snapshots, device-state files and the description dump through the
// program, checked by a python3 client over the machine protocol and by
// readers of the stream and of the image.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "program-run.h"
#include "temp-file.h"

namespace {

class SnapshotSession : public ::testing::TestWithParam<const char *> {};

TEST_P(SnapshotSession, Scenario)
{
    zyva_test::TempDir tmp("snapshot-session");
    const std::string cmd =
        std::string(PYTHON3 " " SNAPSHOT_SESSION " " ZYVA_BINARY " " TOOLS_DIR " " XBOX_REGS " '") +
        tmp.dir() + "' " + GetParam();
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 240);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SnapshotSession,
                         ::testing::Values("hmp", "refusals", "loadvm_option", "vmstate",
                                           "devstate", "dump"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
