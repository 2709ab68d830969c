// The name the kernel holds for one thread of this process.
#pragma once

#include "util/osdep.h"

#include <fstream>
#include <string>

// Empty when the thread is gone.
inline std::string thread_name(int tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}
