// A shell command's standard output, for tests that ask outside tools.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

// Runs cmd through the shell; status, when given, receives its exit
// status (-1 when it did not exit).
inline std::string command_output(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) {
            *status = -1;
        }
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    const int st = pclose(p);
    if (status) {
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return out;
}
