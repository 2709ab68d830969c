// TEMPORARY: declarations of services that other parts of the x86 target
// are still writing (lazy EFLAGS loads, SVM, SMM, the local APIC and the
// board).  pending-E.cc holds weak fallbacks so that the library links
// meanwhile; both go once the real declarations land.
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

void cpu_x86_update_cr3(CPUX86State *env, uint32_t new_cr3);

void cpu_svm_check_intercept(CPUX86State *env, uint32_t type, uint64_t param, uintptr_t retaddr);
void x86_svm_do_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1);
uint32_t x86_ldl_phys(CPUState *cs, uint64_t addr);
void x86_stl_phys(CPUState *cs, uint64_t addr, uint32_t val);

void x86_smm_enter(X86CPU *cpu);
void do_cpu_sipi(X86CPU *cpu);
void apic_poll_irq(DeviceState *dev);
int pc_cpu_get_pic_interrupt(CPUX86State *env);
