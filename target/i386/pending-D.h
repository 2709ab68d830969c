// TEMPORARY: declarations of services that other parts of the x86 target
// are still writing (CPU state services, SVM, board and APIC stand-ins,
// CPUID).  Deleted once their own headers land; pending-D.cc holds weak
// fallbacks so that the library links meanwhile.
#pragma once

#include "util/osdep.h"

#include "exec/hwaddr.h"
#include "target/i386/cpu.h"

void cpu_svm_check_intercept(CPUX86State *env, uint32_t type, uint64_t param, uintptr_t retaddr);
ZYVA_NORETURN void cpu_svm_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1,
                                  uintptr_t retaddr);


uint64_t cpu_get_apic_base(DeviceState *dev);
void cpu_set_apic_base(DeviceState *dev, uint64_t val);
uint8_t cpu_get_apic_tpr(DeviceState *dev);
void cpu_set_apic_tpr(DeviceState *dev, uint8_t val);
uint64_t pc_cpu_get_tsc(CPUX86State *env);
