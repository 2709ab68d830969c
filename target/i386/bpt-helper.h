// The debug registers DR0-DR7 mapped onto the vCPU's breakpoint and
// watchpoint records (marked CPU-owned, apart from a debugger's).
//
// DR0-DR3 hold linear addresses (instruction and data breakpoints) or port
// numbers (I/O breakpoints).  Instruction breakpoints are armed at the
// linear address in DRi, which is where the translator stops (CS base +
// EIP), and their hits are matched against that same linear address.
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

// The DR7 fields of breakpoint i (0-3).
inline bool x86_dr7_bp_enabled(uint32_t dr7, int i)
{
    return (dr7 >> (i * 2)) & 3;
}

inline int x86_dr7_bp_type(uint32_t dr7, int i)
{
    return (dr7 >> (X86_DR7_TYPE_SHIFT + i * 4)) & 3;
}

// 1, 2, 4 or 8 bytes (the field's encoding 2 means 8).
inline int x86_dr7_bp_length(uint32_t dr7, int i)
{
    static constexpr int lengths[4] = {1, 2, 8, 4};
    return lengths[(dr7 >> (X86_DR7_LEN_SHIFT + i * 4)) & 3];
}

// Arms breakpoint i from DRi and the stored DR7: X86_HFLAG_IO_BREAKPOINT
// for an enabled I/O breakpoint, else 0.  A watchpoint that cannot be
// armed (its range wraps) leaves the slot empty.
uint32_t x86_hw_breakpoint_insert(CPUX86State *env, int i);
// Disarms breakpoint i by the type in the stored DR7.
void x86_hw_breakpoint_remove(CPUX86State *env, int i);
// cpu_x86_install_dr7 (cpu.h) stores DR7 with bit 10 forced, re-arms what
// the change requires and keeps X86_HFLAG_IO_BREAKPOINT up to date.
// Collects the breakpoints that hit at the current instruction into DR6
// bits 0-3 (disabled ones included); DR6 is written only when an enabled
// one hit or force_dr6_update.  Whether an enabled one hit.
bool x86_check_hw_breakpoints(CPUX86State *env, bool force_dr6_update);
// The CPU class's debug-exception hook: a stop at a CPU-owned breakpoint
// or watchpoint becomes #DB; a debugger's stop is left to the debugger.
void breakpoint_handler(CPUState *cs);
