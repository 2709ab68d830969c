// What the vCPU monitor commands read of the x86 CPU model: the linear
// address of the next instruction (EIP plus the code-segment base).
//
// Stand-in until the x86 CPU model lands: no x86 vCPU exists, so there is
// no register to read and the answer is 0.
#pragma once

#include "util/osdep.h"

struct CPUState;

uint64_t x86_cpu_linear_pc(CPUState *cpu);
