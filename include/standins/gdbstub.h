// The debugger stub's start and its stop vCPU.
//
// Stand-in until the debugger stub exists: a stub cannot be started, and
// the stop vCPU is remembered and can be read back (called with the big
// lock held).
#pragma once

#include "util/osdep.h"

struct CPUState;

// Starts the stub on the -gdb device text ("none": no stub); -1 after
// reporting an error.
int gdbserver_start(const char *device);

// Makes cpu the one the debugger reports as stopped.
void gdb_set_stop_cpu(CPUState *cpu);
CPUState *gdb_get_stop_cpu();
