// The machine's vCPU limit.
//
// Stand-in: program start-up will own this value (from -smp); until then it
// is 1 unless a test sets it before the code generator starts.
#pragma once

#include "util/osdep.h"

// Maximum number of vCPUs, fixed before the code generator starts: sizes the
// array of per-thread contexts and the number of code regions.
extern int max_cpus;
