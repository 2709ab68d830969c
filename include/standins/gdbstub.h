// The debugger stub's stop vCPU.
//
// Stand-in until the debugger stub exists: the vCPU is remembered and can
// be read back.  Called with the big lock held.
#pragma once

#include "util/osdep.h"

struct CPUState;

// Makes cpu the one the debugger reports as stopped.
void gdb_set_stop_cpu(CPUState *cpu);
CPUState *gdb_get_stop_cpu();
