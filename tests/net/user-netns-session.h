// A session script of the "user" back-end against a Linux guest, run in two
// namespaces of its own: zh, where zyva runs holding the tap zt, and zg,
// where the script moves zt.  Needs PYTHON3 and ZYVA_BINARY defined.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "net/netns-processes.h"
#include "net/netns.h"
#include "program-run.h"

namespace zyva_test {

// The first of tools this machine has no command for, or "".
inline std::string missing_tool(std::initializer_list<const char *> tools)
{
    for (const char *tool : tools) {
        if (netns_sh(std::string("command -v ") + tool + " >/dev/null", 10) != 0) {
            return tool;
        }
    }
    return "";
}

// Runs "script ZYVA DIR ZH ZG args" for at most seconds in namespaces
// named ns_prefix + "h" and + "g" and a temporary directory named after
// what; it must print PASS alone.
inline void expect_user_session_passes(const char *script, const std::string &ns_prefix,
                                       const char *what, const std::string &args, int seconds)
{
    Netns zh(ns_prefix + "h");
    Netns zg(ns_prefix + "g");
    ASSERT_TRUE(zh.ok() && zg.ok());
    ASSERT_TRUE(zh.add_tap("zt"));
    TempDir dir(what);
    ProgramRun r = run_command(dir.dir(),
                               std::string(PYTHON3 " ") + script + " " ZYVA_BINARY " " +
                                   dir.dir() + " " + zh.name() + " " + zg.name() + args,
                               seconds);
    EXPECT_EQ(r.out, "PASS\n") << r.err << read_file(dir.dir() + "/err.txt");
    EXPECT_EQ(r.status, 0);
    ZYVA_EXPECT_NETNS_EMPTY(zh);
    ZYVA_EXPECT_NETNS_EMPTY(zg);
}

} // namespace zyva_test
