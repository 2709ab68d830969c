// The debugger stub against its outside truth, the real gdb, and a raw
// protocol client for what gdb never sends, and the input log of the same
// image against objdump: each row is one scenario of
// tests/monitor/gdb-session.py against the program on the Xbox board with
// this directory's debugger image.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "program-run.h"

#include <algorithm>
#include <string>

namespace {

using zyva_test::run_command;
using zyva_test::TempDir;

class GdbSession : public testing::TestWithParam<const char *> {};

TEST_P(GdbSession, Holds)
{
    TempDir dir("gdbstub");
    const std::string cmd = std::string(PYTHON3 " " GDB_SESSION " " ZYVA_BINARY " ") + XBOX_GDB +
                            " " + dir.dir() + " " + GetParam();
    const auto r = run_command(dir.dir(), cmd, 90);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, GdbSession,
                         testing::Values("session", "set-register", "hbreak", "rwatch", "awatch",
                                         "detach", "raw", "reconnect", "in-asm", "tcp"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A device that has its front end already is refused before anything
// else happens: the program exits 1.
TEST(GdbStart, ADeviceInUseIsRefused)
{
    TempDir dir("gdbstub-busy");
    const auto r = zyva_test::run_program(
        dir.dir(), std::string("-machine xbox -bios ") + XBOX_GDB +
                       " -nodefaults -display none -S -chardev null,id=c0 -serial chardev:c0 "
                       "-gdb chardev:c0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zyva: -gdb chardev:c0: Device 'c0' is in use\n"), std::string::npos)
        << r.err;
}

} // namespace
