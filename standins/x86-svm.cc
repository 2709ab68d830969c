// Stand-in for the secure virtual machine of the x86 CPU: VMRUN and the
// other SVM instructions raise #UD, so no CPU ever runs as an SVM guest,
// X86_HFLAG_SVM_GUEST stays clear and every intercept check returns at
// once.  Replaced by the SVM helpers.
#include "util/osdep.h"

#include "standins/x86-svm.h"

#include "exec/cpu-exec.h"
#include "exec/exec-all.h"
#include "target/i386/helper.h"
#include "util/log.h"

namespace {

ZYVA_NORETURN void svm_raise_ud(CPUX86State *env, uintptr_t retaddr)
{
    CPUState *cs = x86_env_cpu(env);
    if (zyva_log_mask_has(LOG_UNIMP)) {
        zyva_log("x86: SVM instructions are not implemented\n");
    }
    cs->exception_index = X86_EXCP_UD;
    env->error_code = 0;
    env->exception_is_int = 0;
    env->exception_next_eip = 0;
    cpu_loop_exit_restore(cs, retaddr);
}

} // namespace

void cpu_svm_check_intercept(CPUX86State *env, uint32_t type, uint64_t param, uintptr_t retaddr)
{
    if (!(env->hflags & X86_HFLAG_SVM_GUEST)) {
        return;
    }
    // Unreachable while nothing enters a guest; should the flag be set all
    // the same, nothing is intercepted.
}

void cpu_svm_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1, uintptr_t retaddr)
{
    CPUState *cs = x86_env_cpu(env);
    cpu_restore_state(cs, retaddr, true);
    cs->exception_index = int32_t(X86_EXCP_VMEXIT + exit_code);
    env->error_code = int32_t(exit_info_1);
    env->old_exception = -1;
    cpu_loop_exit(cs);
}

void x86_svm_do_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1)
{
    // There is no host state to return to: log and go on with the guest.
    if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log("x86: #VMEXIT %#x outside an SVM guest ignored\n", exit_code);
    }
}

void helper_svm_check_intercept_param(CPUX86State *env, uint32_t type, uint64_t param)
{
    cpu_svm_check_intercept(env, type, param, GETPC());
}

void helper_svm_check_io(CPUX86State *env, uint32_t port, uint32_t param, uint32_t next_eip_addend)
{
}

void helper_vmrun(CPUX86State *env, int32_t aflag, int32_t next_eip_addend)
{
    svm_raise_ud(env, GETPC());
}

void helper_vmload(CPUX86State *env, int32_t aflag)
{
    svm_raise_ud(env, GETPC());
}

void helper_vmsave(CPUX86State *env, int32_t aflag)
{
    svm_raise_ud(env, GETPC());
}

void helper_invlpga(CPUX86State *env, int32_t aflag)
{
    svm_raise_ud(env, GETPC());
}

void helper_vmmcall(CPUX86State *env)
{
    svm_raise_ud(env, GETPC());
}

void helper_stgi(CPUX86State *env)
{
    svm_raise_ud(env, GETPC());
}

void helper_clgi(CPUX86State *env)
{
    svm_raise_ud(env, GETPC());
}

void helper_skinit(CPUX86State *env)
{
    svm_raise_ud(env, GETPC());
}
