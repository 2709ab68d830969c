// TEMPORARY weak fallbacks for services other parts of the x86 target are
// still writing; deleted at integration (see pending-E.h).
#include "util/osdep.h"

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "excp-helper.h"
#include "pending-E.h"

// Gives each service a reduced form: some only store a register or forward to the CPU's address
// space, some do nothing, and those with no usable answer end in g_error, which aborts.
// x86_load_eflags splits EFLAGS into explicit arithmetic bits in cc_src, a direction step of -1 or
// 1 in df, and the remaining bits in eflags. Its update_mask limits only that last part.
// cpu_x86_compute_arith_flags can read back just this explicit form.
__attribute__((weak)) void x86_load_eflags(CPUX86State *env, uint32_t eflags, uint32_t update_mask)
{
    env->cc_src = eflags & X86_EFLAGS_ARITH;
    env->cc_op = CC_OP_EFLAGS;
    env->df = (eflags & X86_EFLAGS_DF) ? -1 : 1;
    env->eflags = ((env->eflags & ~update_mask) | (eflags & update_mask) | X86_EFLAGS_FIXED) &
                  ~X86_EFLAGS_LAZY;
}

__attribute__((weak)) void cpu_x86_update_cr3(CPUX86State *env, uint32_t new_cr3)
{
    env->cr[3] = new_cr3;
}

__attribute__((weak)) void cpu_x86_install_dr7(CPUX86State *env, uint32_t new_dr7)
{
    env->dr[7] = new_dr7;
}

__attribute__((weak)) void cpu_svm_check_intercept(CPUX86State *, uint32_t, uint64_t, uintptr_t)
{
}

__attribute__((weak)) void x86_svm_do_vmexit(CPUX86State *, uint32_t, uint64_t)
{
    g_error("pending");
}

__attribute__((weak)) uint32_t x86_ldl_phys(CPUState *cs, uint64_t addr)
{
    return address_space_ldl(cs->as, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
}

__attribute__((weak)) void x86_stl_phys(CPUState *cs, uint64_t addr, uint32_t val)
{
    address_space_stl(cs->as, addr, val, MEMTXATTRS_UNSPECIFIED, nullptr);
}

__attribute__((weak)) void x86_smm_enter(X86CPU *)
{
    g_error("pending");
}

__attribute__((weak)) void do_cpu_sipi(X86CPU *)
{
}

__attribute__((weak)) void apic_poll_irq(DeviceState *)
{
}

__attribute__((weak)) int pc_cpu_get_pic_interrupt(CPUX86State *)
{
    return -1;
}

__attribute__((weak)) uint32_t cpu_x86_compute_arith_flags(CPUX86State *env, int op)
{
    // With CC_OP_EFLAGS, cc_src holds the flags themselves, so masking is enough; every other
    // cc_op aborts below.
    if (op == CC_OP_EFLAGS) {
        return env->cc_src & X86_EFLAGS_ARITH;
    }
    g_error("pending");
}
