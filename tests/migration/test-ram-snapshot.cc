// Guest RAM in internal snapshots, end to end: the dirty-RAM guest goes on
// from a snapshot with every page as the snapshot left it.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "program-run.h"

namespace {

TEST(RamSnapshot, GuestRamSurvivesSavevmLoadvmAndLoadvmOption)
{
    zyva_test::TempDir tmp("ram-snapshot");
    const std::string cmd = std::string(PYTHON3 " " SNAPSHOT_SESSION " " ZYVA_BINARY " " TOOLS_DIR
                                        " " XBOX_DIRTY " '") +
                            tmp.dir() + "' xbox_ram";
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 240);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

} // namespace
