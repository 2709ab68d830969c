// The program's monitors as management clients see them: each row runs one
// scripted session of tests/monitor/zmp-client.py against the program on
// the Xbox board (the flash image counts in RAM at 0x1000), over Unix and
// TCP sockets, with and without out-of-band requests, and through a human
// monitor on the standard streams.  The script checks every answer and
// prints PASS; here only its verdict and its output are looked at.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "program-run.h"
#include "gl-probe.h"

namespace {

class ZmpSession : public ::testing::TestWithParam<const char *> {};

TEST_P(ZmpSession, ScriptedClientPasses)
{
    ZYVA_SKIP_WITHOUT_GL();
    zyva_test::TempDir tmp("zmp-session");
    const std::string cmd = std::string(PYTHON3 " " ZMP_CLIENT " " ZYVA_BINARY " ") + XBOX_SPIN +
                            " '" + tmp.dir() + "' " + GetParam();
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ZmpSession,
                         ::testing::Values("session", "negotiation", "requests", "out-of-band",
                                           "reconnect", "events", "pretty", "tcp", "descriptors",
                                           "add-fd", "monitor-stdio", "serial-mon-stdio",
                                           "human-session", "human-dumps", "network"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name) {
                                 if (c == '-') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// -device help lists the user's types by category, each heading after a
// blank line but the first; DRIVER,help lists the driver's properties.
TEST(DeviceOption, HelpListsTypesByCategoryAndADriversProperties)
{
    ZYVA_SKIP_WITHOUT_GL();
    zyva_test::TempDir tmp("device-help");
    const std::string board =
        std::string("-machine xbox -bios ") + XBOX_SPIN + " -nodefaults -display none ";
    zyva_test::ProgramRun r = zyva_test::run_program(tmp.dir(), board + "-device help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("Controller/Bridge/Hub devices:\n"
                          "name \"pci-bridge\", bus PCI, desc \"Standard PCI Bridge\"\n",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("\n\nMisc devices:\n"), std::string::npos);
    EXPECT_NE(r.err.find("\nname \"isa-debug-exit\", bus ISA\n"), std::string::npos);
    // Board parts are not for the user.
    EXPECT_EQ(r.err.find("\"xbox-lpc\""), std::string::npos);

    r = zyva_test::run_program(tmp.dir(), board + "-device pci-bridge,help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("pci-bridge.chassis_nr=uint8\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pci-bridge.shpc=bool (on/off)\n"), std::string::npos) << r.err;
}

// A global default that names nothing to set ends start-up with status 1
// at the option, from the command line and from a configuration file.
TEST(GlobalOption, ADriverAloneEndsStartUpWithStatusOne)
{
    ZYVA_SKIP_WITHOUT_GL();
    zyva_test::TempDir tmp("global-xbox");
    const std::string board =
        std::string("-machine xbox -bios ") + XBOX_SPIN + " -nodefaults -display none ";
    zyva_test::ProgramRun r = zyva_test::run_program(tmp.dir(), board + "-global driver=xbox-lpc");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "zyva: -global driver=xbox-lpc: Parameter 'property' is missing\n");
    ASSERT_TRUE(zyva_test::write_file(tmp.path("g.cfg"), "[global]\n  driver = \"xbox-lpc\"\n"));
    r = zyva_test::run_program(tmp.dir(), board + "-readconfig g.cfg");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "zyva: g.cfg:1: Parameter 'property' is missing\n");
}

// memsave on a machine without a CPU says so and writes no file.
TEST(HumanMonitor, MemsaveWithoutACpuLeavesNoFile)
{
    zyva_test::TempDir tmp("hmp-none");
    ASSERT_TRUE(zyva_test::write_file(tmp.path("lines.txt"), "memsave 0 16 m.bin\nquit\n"));
    zyva_test::ProgramRun r = zyva_test::run_command(
        tmp.dir(),
        std::string("sh -c '") + ZYVA_BINARY +
            " -machine none -nodefaults -display none -monitor stdio < lines.txt'",
        60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\r\nNo CPU available\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(zyva_test::read_file(tmp.path("m.bin")), "<missing>");
}

// Every refusal of -add-fd names the option and ends start-up.
TEST(AddFdOption, RefusalsNameTheOptionAndExitOne)
{
    zyva_test::TempDir tmp("add-fd");
    struct Case {
        const char *args;
        const char *message;
    };
    const Case cases[] = {
        {"fd=1,set=0", "-add-fd fd=1,set=0: fd cannot be a standard I/O stream"},
        {"set=0", "-add-fd set=0: fd option is required and must be non-negative"},
        {"fd=-1,set=0", "-add-fd fd=-1,set=0: fd option is required and must be non-negative"},
        // Nothing is open there.
        {"fd=200,set=0", "-add-fd fd=200,set=0: fd is not valid or already in use"},
        {"fd=7 7</dev/null", "-add-fd fd=7: set option is required and must be non-negative"},
        {"fd=7,set=-1 7</dev/null",
         "-add-fd fd=7,set=-1: set option is required and must be non-negative"},
    };
    for (const Case &c : cases) {
        zyva_test::ProgramRun r = zyva_test::run_program(
            tmp.dir(), std::string("-machine none -nodefaults -display none -add-fd ") + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, std::string("zyva: ") + c.message + "\n") << c.args;
    }
}

} // namespace
