// A line too long for the human monitor's line editor, pasted into the
// program's monitor on standard input as a user would: it runs nothing,
// the monitor says so, and the next line runs.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "program-run.h"

namespace {

// An 8,000-character forwarding command to guest port 2222, its words
// apart by blanks, laid out so that the editor's cut (after 4,095
// characters) falls after the guest port's first digit: what was left
// forwarded to guest port 2 before.
std::string long_hostfwd_add()
{
    const std::string head = "hostfwd_add u";
    const std::string rule = "tcp:127.0.0.1:0-:2222";
    const size_t port_at = rule.find(":2222") + 1;
    std::string line = head + std::string(4094 - head.size() - port_at, ' ') + rule;
    line.resize(8000, ' ');
    return line;
}

TEST(HmpLongLine, ALineCutByTheEditorRunsNothingAndTheNextLineRuns)
{
    zyva_test::TempDir dir("hmp-long-line");
    const std::string cmds = long_hostfwd_add() + "\n" + "info usernet\n" +
                             "hostfwd_add u tcp:127.0.0.1:0-:2223\n" + "info usernet\n" + "quit\n";
    ASSERT_TRUE(zyva_test::write_file(dir.path("cmds"), cmds));
    const zyva_test::ProgramRun r = zyva_test::run_command(
        dir.dir(),
        "sh -c '" ZYVA_BINARY " -machine none -display none -nodefaults -netdev user,id=u "
        "-monitor stdio <cmds'",
        60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("10.0.2.15     2 "), std::string::npos) << "the cut rule ran";
    const std::string refused = "line too long (over 4095 characters): not run\r\n";
    const size_t at = r.out.find(refused);
    ASSERT_NE(at, std::string::npos) << "no refusal";
    EXPECT_EQ(r.out.find(refused, at + 1), std::string::npos) << "refused once";
    // The first listing has no rule; the second has only the short line's.
    const size_t first = r.out.find("VLAN -1 (u):", at);
    const size_t second = r.out.find("VLAN -1 (u):", first + 1);
    ASSERT_NE(second, std::string::npos) << r.out;
    const std::string before = r.out.substr(first, second - first);
    const std::string after = r.out.substr(second);
    EXPECT_EQ(before.find("HOST_FORWARD"), std::string::npos) << before;
    EXPECT_NE(after.find("10.0.2.15  2223"), std::string::npos) << after;
    EXPECT_EQ(after.find("HOST_FORWARD", after.find("HOST_FORWARD") + 1), std::string::npos)
        << after;
}

} // namespace
