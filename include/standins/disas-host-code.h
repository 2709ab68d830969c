// Printing generated host code to the log, and guest code for the monitor.
//
// Stand-in: the monitor and debugging layer will own this service.  No CPU
// has an instruction printer yet, so the monitor's guest code is the one
// line a CPU without a printer gets.
#pragma once

#include "util/osdep.h"

// Writes size bytes of host code at code to out as hex bytes: the system
// has no host-code decoder.
void disas_host_code(FILE *out, const void *code, size_t size);

struct CPUState;
struct Monitor;

// nb_insn instructions at pc (a physical address with is_physical, else
// virtual through cpu) on mon: here "0x%08x: Asm output not supported on
// this arch".
void monitor_disas(Monitor *mon, CPUState *cpu, uint64_t pc, int nb_insn, bool is_physical);
