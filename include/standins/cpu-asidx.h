// Which of a vCPU's address spaces a transaction's attributes select.
//
// Stand-in until the CPU classes land: there is no class hook, so always
// the first.
#pragma once

#include "util/osdep.h"

#include "exec/memattrs.h"

struct CPUState;

int cpu_asidx_from_attrs(CPUState *cpu, MemTxAttrs attrs);
