// The xvfb-run command for tests that need an X server.  "xvfb-run -a"
// looks for a free display number from 99 up by its lock files, which two
// tests starting at once can both pick; each test process starts its
// search at a number of its own instead.
#pragma once

#include <unistd.h>

#include <string>

inline std::string xvfb_run_command()
{
    return "xvfb-run -a -n " + std::to_string(100 + getpid() % 20000 * 3);
}
