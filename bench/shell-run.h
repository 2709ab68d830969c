// Shell commands for the benches that set up namespaces and outside
// programs: each is bounded by timeout(1), so a stuck tool cannot hang the
// bench.  Include in one file of a bench program.
#pragma once

#include "util/osdep.h"

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace bench_shell {

// Runs cmd under sh -c; its exit status, -1 when it did not exit.
inline int sh(const std::string &cmd, int timeout_s = 60)
{
    std::string bounded = "timeout -k 5 " + std::to_string(timeout_s) + " sh -c '" + cmd + "'";
    int st = system(bounded.c_str());
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// What cmd writes to its standard output ("" when it cannot start).
inline std::string capture(const std::string &cmd, int timeout_s = 120)
{
    std::string bounded = "timeout -k 5 " + std::to_string(timeout_s) + " sh -c '" + cmd + "'";
    FILE *p = popen(bounded.c_str(), "r");
    if (!p) {
        return "";
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

} // namespace bench_shell
