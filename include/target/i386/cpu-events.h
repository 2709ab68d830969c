// Events delivered to an x86 CPU from outside its instruction stream:
// INIT and the startup IPI, machine-check injection, and the local APIC's
// task-priority access reports.
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

struct Monitor;

// INIT: the architectural reset, keeping the x87, vector and
// model-specific registers (fptop up to spec_ctrl), the MTRRs and a pending
// startup IPI; then the local APIC's INIT reset.  On the CPU's own thread.
void do_cpu_init(X86CPU *cpu);
// Hands a pending startup IPI to the local APIC.
void do_cpu_sipi(X86CPU *cpu);

// Flags of x86_inject_mce.
inline constexpr int MCE_INJECT_BROADCAST = 1;
// Inject even while a machine check is in progress.
inline constexpr int MCE_INJECT_UNCOND_AO = 2;

// The monitor's machine-check injection: checks the request against the
// CPU's banks (printing its refusals on mon), then delivers it on the CPU's
// thread and waits; with MCE_INJECT_BROADCAST every other CPU also gets an
// uncorrected error in bank 1.  The caller holds the big lock.
void x86_inject_mce(Monitor *mon, X86CPU *cpu, int bank, uint64_t status, uint64_t mcg_status,
                    uint64_t addr, uint64_t misc, int flags);

// Kinds of task-priority access.
inline constexpr int TPR_ACCESS_READ = 0;
inline constexpr int TPR_ACCESS_WRITE = 1;
// A guest access to the task priority, reported to the local APIC with the
// EIP of the accessing instruction.
void report_tpr_access(CPUX86State *env, int access);
