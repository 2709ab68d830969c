// Persistent dirty bitmaps of a zcow2 image across runs of the program,
// added and removed through its machine protocol by a python3 client, the
// image checked by blk-tool between the runs.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "program-run.h"
#include "temp-file.h"

namespace {

TEST(Zcow2BitmapSession, ABitmapAddedByTheProtocolOutlivesTheProgramUntilRemoved)
{
    zyva_test::TempDir tmp("zcow2-bitmap-session");
    const std::string cmd = std::string(PYTHON3 " " BITMAP_SESSION " " ZYVA_BINARY " " BLK_TOOL
                                        " '") +
                            tmp.dir() + "'";
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

} // namespace
