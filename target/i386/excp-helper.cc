// Raising guest exceptions and software interrupts: the pending event goes
// into the CPU state, the SVM exception intercept and the nesting rule
// (#DF, triple fault) apply, and the vCPU unwinds to its execution loop,
// which delivers the event.
#include "util/osdep.h"

#include "excp-helper.h"
#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "sysemu/runstate.h"
#include "target/i386/svm.h"
#include "target/i386/helper.h"
#include "util/log.h"

namespace {

// #DE, #TS, #NP, #SS, #GP: a second one while one of them is being
// delivered is a double fault.
constexpr bool is_contributory(int vector)
{
    return vector == X86_EXCP_DE || (vector >= X86_EXCP_TS && vector <= X86_EXCP_GP);
}

} // namespace

int x86_check_exception(CPUX86State *env, int intno, int *error_code, uintptr_t retaddr)
{
    int old = env->old_exception;
    bool first_contributory = is_contributory(old);
    bool second_contributory = is_contributory(intno);

    if (zyva_log_mask_has(CPU_LOG_INT)) {
        zyva_log("check_exception old: 0x%x new 0x%x\n", old, intno);
    }

    if (old == X86_EXCP_DF) {
        if (env->hflags & X86_HFLAG_SVM_GUEST) {
            cpu_svm_vmexit(env, SVM_EXIT_SHUTDOWN, 0, retaddr);
        }
        if (zyva_log_mask_has(CPU_LOG_RESET)) {
            zyva_log("Triple fault\n");
        }
        // The vCPU leaves for its execution loop now.  A fetch fault during
        // translation gets here holding the block lock, which comes after
        // the big lock that the request takes.
        tb_lock_reset();
        zyva_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        return EXCP_HLT;
    }

    if ((first_contributory && second_contributory) ||
        (old == X86_EXCP_PF && (second_contributory || intno == X86_EXCP_PF))) {
        intno = X86_EXCP_DF;
        *error_code = 0;
    }

    if (second_contributory || intno == X86_EXCP_PF || intno == X86_EXCP_DF) {
        env->old_exception = intno;
    }
    return intno;
}

void x86_raise_event_ra(CPUX86State *env, int intno, int is_int, int error_code, int next_eip_addend,
                        uintptr_t retaddr)
{
    CPUState *cs = x86_env_cpu(env);

    // The intercept check comes first: an intercepted exception leaves with
    // its own vector and error code, never as #DF.
    if (!is_int) {
        cpu_svm_check_intercept(env, SVM_EXIT_EXCP_BASE + intno, uint64_t(int64_t(error_code)), retaddr);
        intno = x86_check_exception(env, intno, &error_code, retaddr);
    } else {
        cpu_svm_check_intercept(env, SVM_EXIT_SWINT, 0, retaddr);
    }

    cs->exception_index = intno;
    env->error_code = error_code;
    env->exception_is_int = is_int;
    env->exception_next_eip = env->eip + uint32_t(next_eip_addend);
    if (retaddr) {
        cpu_restore_state(cs, retaddr, true);
    }
    cpu_loop_exit(cs);
}

void x86_raise_event(CPUX86State *env, int intno, int is_int, int error_code, int next_eip_addend)
{
    x86_raise_event_ra(env, intno, is_int, error_code, next_eip_addend, 0);
}

void x86_raise_exception_err(CPUX86State *env, int intno, int error_code)
{
    x86_raise_event_ra(env, intno, 0, error_code, 0, 0);
}

void x86_raise_exception_err_ra(CPUX86State *env, int intno, int error_code, uintptr_t retaddr)
{
    x86_raise_event_ra(env, intno, 0, error_code, 0, retaddr);
}

void x86_raise_exception_noerr(CPUX86State *env, int intno)
{
    x86_raise_event_ra(env, intno, 0, 0, 0, 0);
}

void x86_raise_exception_noerr_ra(CPUX86State *env, int intno, uintptr_t retaddr)
{
    x86_raise_event_ra(env, intno, 0, 0, 0, retaddr);
}

void helper_raise_interrupt(CPUX86State *env, int intno, int next_eip_addend)
{
    x86_raise_event(env, intno, 1, 0, next_eip_addend);
}

void helper_raise_exception(CPUX86State *env, int exception_index)
{
    x86_raise_exception_noerr(env, exception_index);
}
