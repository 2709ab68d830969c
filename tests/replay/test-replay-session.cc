// Record and replay through the program: a recorded run of the PC image
// fed with COM1 bytes and monitor key presses, replayed without clients,
// prints the same and ends the same, also across a stop and with a byte
// sent while stopped; cut, mutated and refused logs; logs that do not
// belong to the run; the start snapshot; network packets through the
// replay filter.  A python3 client drives each scenario.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "gl-probe.h"
#include "program-run.h"

namespace {

struct Scenario {
    const char *name;
    const char *arg;
};

// The mutated logs are shared out over several rows that run side by side.
const Scenario scenarios[] = {
    {"auto_both", "auto_both"},   {"shift7_both", "shift7_both"}, {"keys", "keys"},
    {"serial", "serial"},         {"stop_cont", "stop_cont"},     {"audio_none", "audio_none"},
    {"audio_wav", "audio_wav"},   {"cut_half", "cut_half"},       {"snapshot", "snapshot"},
    {"refusals", "refusals"},     {"mutated_1", "mutated:25"},    {"mutated_2", "mutated:25"},
    {"mutated_3", "mutated:25"},  {"mutated_4", "mutated:25"},    {"mutated_5", "mutated:25"},
    {"mutated_6", "mutated:25"},  {"mutated_7", "mutated:25"},    {"mutated_8", "mutated:25"},
    {"net_filter", "net_filter"}, {"net_plain", "net_plain"},
    {"stopped_input", "stopped_input"}, {"mismatch", "mismatch"},
    {"idle_stops", "idle_stops"}, {"signal_end", "signal_end"},
};

void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.name;
}

class ReplaySession : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReplaySession, Scenario)
{
    zyva_test::TempDir tmp("replay-session");
    std::string cmd =
        std::string(PYTHON3 " " REPLAY_SESSION " " ZYVA_BINARY " " TOOLS_DIR " " PC_REPLAY " '") +
        tmp.dir() + "' " + GetParam().arg;
    // The Xbox, for the log of its own that the PC is given, needs OpenGL.
    if (std::string(GetParam().name) == "mismatch" && zyva_test::have_gl()) {
        cmd += " " XBOX_DISKS;
    }
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 280);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ReplaySession, ::testing::ValuesIn(scenarios),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
