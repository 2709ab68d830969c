// INIT, startup IPI and system-management-mode entry of the x86 CPU until
// the CPU-object subsystem lands.
//
// Stand-in: INIT resets the CPU keeping what INIT keeps; a startup IPI
// goes to the local APIC, which no CPU has yet; an SMI is logged as
// unimplemented and dropped (the CPU never enters SMM, so RSM raises #UD).
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

void do_cpu_init(X86CPU *cpu);
void do_cpu_sipi(X86CPU *cpu);
void x86_smm_enter(X86CPU *cpu);
