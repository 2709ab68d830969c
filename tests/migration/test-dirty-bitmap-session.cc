// Dirty bitmaps of block nodes between instances of the program, checked
// by a python3 client over the machine protocol: a cancelled migration
// leaves the source's persistent bitmap in its image, and the IDE guest's
// writes arrive on the destination.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "program-run.h"

namespace {

class DirtyBitmapSession : public ::testing::TestWithParam<const char *> {};

TEST_P(DirtyBitmapSession, Scenario)
{
    zyva_test::TempDir tmp("dirty-bitmap-session");
    const std::string cmd =
        std::string(PYTHON3 " " BITMAP_SESSION " " ZYVA_BINARY " " BLK_TOOL " '") + tmp.dir() +
        "' " + GetParam() + " " IDE_GUEST;
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 240);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DirtyBitmapSession,
                         ::testing::Values("cancelled", "arrives", "arrives_postcopy"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
