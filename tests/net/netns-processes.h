// What still runs in a network namespace once a session is over: a session
// ends every process it starts, whatever its outcome, so the namespace of a
// finished session holds nothing.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace zyva_test {

// "<pid> <command line>" of every process in the namespace ns, one a line;
// "" when there is none.
inline std::string netns_processes(const std::string &ns)
{
    const std::string cmd = "timeout 10 ip netns pids " + ns + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return "<ip netns pids did not run>";
    }
    std::string out;
    char pid[32];
    while (fscanf(p, "%31s", pid) == 1) {
        std::ifstream f(std::string("/proc/") + pid + "/cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        for (char &c : line) {
            c = c ? c : ' ';
        }
        out += std::string(pid) + " " + line + "\n";
    }
    pclose(p);
    return out;
}

// A failure naming what a session left running in ns.
#define ZYVA_EXPECT_NETNS_EMPTY(ns)                                                                \
    EXPECT_EQ(zyva_test::netns_processes((ns).name()), "")                                         \
        << "left running in " << (ns).name()

} // namespace zyva_test
