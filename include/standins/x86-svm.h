// The secure-virtual-machine operations of the x86 CPU until SVM lands.
//
// Stand-in: nothing enters an SVM guest (VMRUN raises #UD), so
// X86_HFLAG_SVM_GUEST is never set and the intercept checks return at once.
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

// Leaves to the SVM host when the intercept of exit code type is enabled.
void cpu_svm_check_intercept(CPUX86State *env, uint32_t type, uint64_t param, uintptr_t retaddr);
// Requests a #VMEXIT (exception_index 0x100 + code) and leaves translated
// code; does not return.
ZYVA_NORETURN void cpu_svm_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1,
                                  uintptr_t retaddr);
// Performs the #VMEXIT requested by cpu_svm_vmexit.
void x86_svm_do_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1);
