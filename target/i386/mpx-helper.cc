// The MPX helpers that translated code cannot expand inline: the failure
// path of the bound checks, BNDLDX and BNDSTX with their walk of the bound
// directory and bound table in guest memory, and the reset of the bound
// registers on a branch without a BND prefix.
//
// The tables of the 32-bit form: the directory base is bits 12-31 of the
// configuration register (BNDCFGU at CPL 3, BNDCFGS below); its 32-bit
// entries are indexed by linear address bits 12-31 and hold the base of a
// bound table (bit 0: valid); the table's 16-byte entries are indexed by
// address bits 2-11 and hold the lower bound, the upper bound and the
// pointer value the bounds belong to.
#include "util/osdep.h"

#include "excp-helper.h"
#include "exec/cpu-exec.h"
#include "exec/cpu_ldst.h"
#include "target/i386/helper.h"

namespace {

// BNDSTATUS after a failed bound check; after an invalid directory entry
// it holds the entry's address with this bit set.
constexpr uint64_t BNDSTATUS_BOUND_FAILED = 1;
constexpr uint32_t BNDSTATUS_INVALID_ENTRY = 2;
constexpr uint32_t BND_DIRECTORY_VALID = 1;

// Guest data accesses at the current privilege, faults restoring the
// state of the instruction.
MemOpIdx data_oi(const CPUX86State *env, MemOp size)
{
    return make_memop_idx(MemOp(size | MO_LE), unsigned(x86_cpu_mmu_index(env)));
}

uint32_t data_ldl(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    return uint32_t(helper_le_ldul_mmu(env, addr, data_oi(env, MO_32), ra));
}

void data_stl(CPUX86State *env, uint32_t addr, uint32_t val, uintptr_t ra)
{
    helper_le_stl_mmu(env, addr, val, data_oi(env, MO_32), ra);
}

// The address of the bound-table entry of linear address addr; an invalid
// directory entry raises #BR.
uint32_t mpx_bound_entry32(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    const uint64_t config = x86_cpl(env) == 3 ? env->bndcs_regs.cfgu : env->msr_bndcfgs;
    const uint32_t directory = uint32_t(config) & 0xfffff000;
    const uint32_t entry_addr = directory + 4 * (addr >> 12);
    const uint32_t entry = data_ldl(env, entry_addr, ra);
    if (!(entry & BND_DIRECTORY_VALID)) {
        env->bndcs_regs.sts = entry_addr | BNDSTATUS_INVALID_ENTRY;
        x86_raise_exception_noerr_ra(env, X86_EXCP_BR, ra);
    }
    return (entry & ~3u) + 16 * ((addr >> 2) & 0x3ff);
}

ZYVA_NORETURN void no_64bit_form(CPUX86State *env, uintptr_t ra)
{
    // The 64-bit forms exist for 64-bit code, which this CPU never runs;
    // should a translator call one all the same, the guest sees #UD.
    x86_raise_exception_noerr_ra(env, X86_EXCP_UD, ra);
}

} // namespace

void helper_bndck(CPUX86State *env, uint32_t fail)
{
    if (fail) {
        env->bndcs_regs.sts = BNDSTATUS_BOUND_FAILED;
        x86_raise_exception_noerr_ra(env, X86_EXCP_BR, GETPC());
    }
}

uint64_t helper_bndldx32(CPUX86State *env, uint32_t base, uint32_t ptr)
{
    const uintptr_t ra = GETPC();
    const uint32_t entry = mpx_bound_entry32(env, base, ra);
    const uint32_t lower = data_ldl(env, entry, ra);
    const uint32_t upper = data_ldl(env, entry + 4, ra);
    const uint32_t stored = data_ldl(env, entry + 8, ra);
    // Bounds stored for another pointer value do not belong to this one.
    if (stored != ptr) {
        return 0;
    }
    return (uint64_t(upper) << 32) | lower;
}

void helper_bndstx32(CPUX86State *env, uint32_t base, uint32_t ptr, uint64_t lb, uint64_t ub)
{
    const uintptr_t ra = GETPC();
    const uint32_t entry = mpx_bound_entry32(env, base, ra);
    data_stl(env, entry, uint32_t(lb), ra);
    data_stl(env, entry + 4, uint32_t(ub), ra);
    data_stl(env, entry + 8, ptr, ra);
}

uint64_t helper_bndldx64(CPUX86State *env, uint32_t base, uint32_t ptr)
{
    no_64bit_form(env, GETPC());
}

void helper_bndstx64(CPUX86State *env, uint32_t base, uint32_t ptr, uint64_t lb, uint64_t ub)
{
    no_64bit_form(env, GETPC());
}

void helper_bnd_jmp(CPUX86State *env)
{
    if (!(env->hflags2 & X86_HFLAG2_MPX_PRESERVE)) {
        memset(env->bnd_regs, 0, sizeof(env->bnd_regs));
        env->hflags &= ~X86_HFLAG_MPX_IN_USE;
    }
}
