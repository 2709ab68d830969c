// Guest memory dumps against outside tools: each row is one scenario of
// tests/monitor/dump-session.py, which dumps the program's memory through
// the machine protocol and reads the file back with readelf, gdb -c,
// makedumpfile -R and the machine's own pmemsave.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "program-run.h"

#include <algorithm>
#include <string>

namespace {

using zyva_test::run_command;
using zyva_test::TempDir;

class DumpSession : public testing::TestWithParam<const char *> {};

TEST_P(DumpSession, Holds)
{
    TempDir dir("dump");
    const std::string cmd = std::string(PYTHON3 " " DUMP_SESSION " " ZYVA_BINARY " ") + XBOX_GDB +
                            " " + dir.dir() + " " + GetParam();
    const auto r = run_command(dir.dir(), cmd, 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DumpSession,
                         testing::Values("elf-xbox", "elf-none", "filter", "errors", "detached",
                                         "kdump", "kdump-none"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
