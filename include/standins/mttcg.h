// The translator's thread mode.
//
// Stand-in: the vCPU thread machinery will own this flag (from the
// translator's "thread" option); until then it is false unless a test sets
// it before the code generator starts.
#pragma once

#include "util/osdep.h"

#include <atomic>

// One host thread per vCPU (true) or one round-robin thread for all
// (false).  Fixed before the first vCPU thread starts.
extern bool mttcg_enabled;

// vCPUs may run guest code at the same time, so translated code needs real
// barriers and atomics (CF_PARALLEL).  Changed only while no vCPU runs.
extern std::atomic<bool> parallel_cpus;
