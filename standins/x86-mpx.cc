// Stand-in for the MPX helpers of the x86 CPU: the bound check and the
// legacy-branch reset of the bound registers are the real ones; the bound
// table loads and stores (BNDLDX, BNDSTX) raise #UD.  Replaced by the MPX
// helpers.
#include "util/osdep.h"

#include "exec/cpu-exec.h"
#include "target/i386/helper.h"
#include "util/log.h"

namespace {

ZYVA_NORETURN void mpx_raise(CPUX86State *env, int vector, uintptr_t retaddr)
{
    CPUState *cs = x86_env_cpu(env);
    cs->exception_index = vector;
    env->error_code = 0;
    env->exception_is_int = 0;
    env->exception_next_eip = 0;
    cpu_loop_exit_restore(cs, retaddr);
}

ZYVA_NORETURN void mpx_unimplemented(CPUX86State *env, uintptr_t retaddr)
{
    if (zyva_log_mask_has(LOG_UNIMP)) {
        zyva_log("x86: MPX bound tables are not implemented\n");
    }
    mpx_raise(env, X86_EXCP_UD, retaddr);
}

} // namespace

void helper_bndck(CPUX86State *env, uint32_t fail)
{
    if (fail) {
        // Bound status: a bound-range violation (1).
        env->bndcs_regs.sts = 1;
        mpx_raise(env, X86_EXCP_BR, GETPC());
    }
}

uint64_t helper_bndldx32(CPUX86State *env, uint32_t base, uint32_t ptr)
{
    mpx_unimplemented(env, GETPC());
}

uint64_t helper_bndldx64(CPUX86State *env, uint32_t base, uint32_t ptr)
{
    mpx_unimplemented(env, GETPC());
}

void helper_bndstx32(CPUX86State *env, uint32_t base, uint32_t ptr, uint64_t lb, uint64_t ub)
{
    mpx_unimplemented(env, GETPC());
}

void helper_bndstx64(CPUX86State *env, uint32_t base, uint32_t ptr, uint64_t lb, uint64_t ub)
{
    mpx_unimplemented(env, GETPC());
}

void helper_bnd_jmp(CPUX86State *env)
{
    // A legacy branch initialises the bound registers unless BNDPRESERVE.
    if (!(env->hflags2 & X86_HFLAG2_MPX_PRESERVE)) {
        memset(env->bnd_regs, 0, sizeof(env->bnd_regs));
        env->hflags &= ~X86_HFLAG_MPX_IN_USE;
    }
}
