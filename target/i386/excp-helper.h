// Guest exceptions and software interrupts raised from run-time helpers and
// from the soft-TLB fill.
//
// Every raise records the event in the CPU state (exception_index of the
// vCPU, error_code, exception_is_int, exception_next_eip), gives an SVM
// hypervisor of the guest the chance to intercept it, applies the nesting
// rule that turns a second fault into #DF and a fault during #DF into a
// triple fault, and unwinds to the execution loop, which delivers it.  None
// of them returns.
//
// retaddr is the host return address, inside translated code, of the helper
// that raises: the guest state (EIP, lazy-flags kind) of the instruction
// that contains it is restored before unwinding.  0 means the caller has
// already brought EIP and the lazy-flags kind up to date (translated code
// does so before it calls raise_exception or raise_interrupt; interrupt
// delivery runs from the execution loop, outside translated code).
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

// The core.  is_int: 1 for a software interrupt (INT n, INT3, INTO), which
// the nesting rule ignores; 0 for a processor exception.
// next_eip_addend: the raising instruction's length; exception_next_eip
// becomes eip + next_eip_addend modulo 2^32.
ZYVA_NORETURN void x86_raise_event_ra(CPUX86State *env, int intno, int is_int, int error_code,
                                      int next_eip_addend, uintptr_t retaddr);
ZYVA_NORETURN void x86_raise_event(CPUX86State *env, int intno, int is_int, int error_code,
                                   int next_eip_addend);

// A processor exception with an error code.
ZYVA_NORETURN void x86_raise_exception_err(CPUX86State *env, int intno, int error_code);
ZYVA_NORETURN void x86_raise_exception_err_ra(CPUX86State *env, int intno, int error_code,
                                              uintptr_t retaddr);
// A processor exception with error code 0.
ZYVA_NORETURN void x86_raise_exception_noerr(CPUX86State *env, int intno);
ZYVA_NORETURN void x86_raise_exception_noerr_ra(CPUX86State *env, int intno, uintptr_t retaddr);

// The nesting rule, applied to a processor exception about to be recorded:
// returns the vector to record (intno, 8 for a double fault with
// *error_code cleared, or EXCP_HLT after a triple fault has requested a
// machine reset) and updates old_exception.  Inside an SVM guest a triple
// fault becomes a shutdown #VMEXIT and does not return.
int x86_check_exception(CPUX86State *env, int intno, int *error_code, uintptr_t retaddr);
