// Moving the floating-point and extended state between the CPU and guest
// memory: the x87 environment and full state (FNSTENV, FLDENV, FNSAVE,
// FRSTOR) in their 16- and 32-bit layouts, the 512-byte FXSAVE image, the
// XSAVE area with XCR0 (XSAVE, XSAVEOPT, XRSTOR, XGETBV, XSETBV), MXCSR,
// and the tag switches around MMX code.
//
// Each image field is one guest access, in the order of the image; a fault
// part-way leaves the fields already moved in place, in memory or in the
// state.  The last-instruction and last-operand pointers are not kept: they
// are written as 0 and ignored on load.
#include "util/osdep.h"

#include <cstring>

#include "exec/cputlb.h"
#include "excp-helper.h"
#include "fpu-helper.h"
#include "target/i386/fpu-control.h"
#include "target/i386/helper.h"

namespace {

// Offsets in the FXSAVE image and the XSAVE area.
constexpr uint32_t FXSAVE_FCW = 0;
constexpr uint32_t FXSAVE_FSW = 2;
constexpr uint32_t FXSAVE_FTW = 4;
constexpr uint32_t FXSAVE_FIP = 8;
constexpr uint32_t FXSAVE_FDP = 16;
constexpr uint32_t FXSAVE_MXCSR = 24;
constexpr uint32_t FXSAVE_MXCSR_MASK = 28;
constexpr uint32_t FXSAVE_ST = 32;
constexpr uint32_t FXSAVE_XMM = 160;
constexpr uint32_t XSAVE_XSTATE_BV = 512;
constexpr uint32_t XSAVE_XCOMP_BV = 520;
constexpr uint32_t XSAVE_RESERVED = 528;
constexpr uint32_t XSAVE_BNDREGS = 960;
constexpr uint32_t XSAVE_BNDCSR = 1024;
constexpr uint32_t XSAVE_PKRU = 2688;

// Every MXCSR bit is writable here; the image says so.
constexpr uint32_t MXCSR_MASK = 0x0000ffff;

// ---- The legacy environment ----

// Two bits per physical register: 3 empty, 1 zero, 2 special (denormal,
// unnormal, infinity, NaN), 0 valid.
uint32_t full_tag_word(const CPUX86State *env)
{
    uint32_t tags = 0;
    for (int i = 7; i >= 0; i--) {
        uint32_t t;
        if (env->fptags[i]) {
            t = 3;
        } else {
            const Float80 &v = env->fpregs[i].d;
            const uint16_t e = v.sign_exponent & F80_EXP_MASK;
            if (e == 0 && v.significand == 0) {
                t = 1;
            } else if (e == 0 || e == F80_EXP_MASK || !(v.significand & F80_INTEGER_BIT)) {
                t = 2;
            } else {
                t = 0;
            }
        }
        tags = (tags << 2) | t;
    }
    return tags;
}

// Control, status with TOP, tag word and four zero pointer fields; the
// 32-bit layout writes each field as 32 bits.  The control word is not
// changed: no exception becomes masked.
void x87_store_env(CPUX86State *env, uint32_t addr, int32_t layout32, uintptr_t ra)
{
    const uint32_t fields[7] = {env->fpuc, fpu_status_word(env), full_tag_word(env), 0, 0, 0, 0};
    for (uint32_t i = 0; i < 7; i++) {
        if (layout32) {
            fpu_stl(env, addr + 4 * i, fields[i], ra);
        } else {
            fpu_stw(env, addr + 2 * i, fields[i], ra);
        }
    }
}

void x87_load_env(CPUX86State *env, uint32_t addr, int32_t layout32, uintptr_t ra)
{
    const uint32_t step = layout32 ? 4 : 2;
    x87_store_control_word(env, fpu_lduw(env, addr, ra));
    fpu_load_status_word(env, fpu_lduw(env, addr + step, ra));
    const uint32_t tags = fpu_lduw(env, addr + 2 * step, ra);
    for (int i = 0; i < 8; i++) {
        env->fptags[i] = ((tags >> (2 * i)) & 3) == 3 ? 1 : 0;
    }
}

uint32_t env_size(int32_t layout32)
{
    return layout32 ? 28 : 14;
}

// ---- FXSAVE components ----

void x86_xsave_x87(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    uint32_t abridged = 0;
    for (int i = 0; i < 8; i++) {
        abridged |= uint32_t(env->fptags[i] == 0) << i;
    }
    fpu_stw(env, addr + FXSAVE_FCW, env->fpuc, ra);
    fpu_stw(env, addr + FXSAVE_FSW, fpu_status_word(env), ra);
    fpu_stw(env, addr + FXSAVE_FTW, abridged, ra);
    fpu_stq(env, addr + FXSAVE_FIP, 0, ra);
    fpu_stq(env, addr + FXSAVE_FDP, 0, ra);
    for (int i = 0; i < 8; i++) {
        fpu_store_f80(env, addr + FXSAVE_ST + 16 * uint32_t(i), fpu_st(env, i), ra);
    }
}

void x86_xsave_mxcsr(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    fpu_stl(env, addr + FXSAVE_MXCSR, env->mxcsr, ra);
    fpu_stl(env, addr + FXSAVE_MXCSR_MASK, MXCSR_MASK, ra);
}

void x86_xsave_sse(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    for (uint32_t i = 0; i < 8; i++) {
        fpu_stq(env, addr + FXSAVE_XMM + 16 * i, env->xmm_regs[i].q[0], ra);
        fpu_stq(env, addr + FXSAVE_XMM + 16 * i + 8, env->xmm_regs[i].q[1], ra);
    }
}

void x86_xsave_bndregs(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    for (uint32_t i = 0; i < 4; i++) {
        fpu_stq(env, addr + XSAVE_BNDREGS + 16 * i, env->bnd_regs[i].lb, ra);
        fpu_stq(env, addr + XSAVE_BNDREGS + 16 * i + 8, env->bnd_regs[i].ub, ra);
    }
}

void x86_xsave_bndcsr(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    fpu_stq(env, addr + XSAVE_BNDCSR, env->bndcs_regs.cfgu, ra);
    fpu_stq(env, addr + XSAVE_BNDCSR + 8, env->bndcs_regs.sts, ra);
}

void x86_xsave_pkru(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    fpu_stq(env, addr + XSAVE_PKRU, env->pkru, ra);
}

void x86_xrstor_x87(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    x87_store_control_word(env, fpu_lduw(env, addr + FXSAVE_FCW, ra));
    fpu_load_status_word(env, fpu_lduw(env, addr + FXSAVE_FSW, ra));
    const uint32_t abridged = fpu_lduw(env, addr + FXSAVE_FTW, ra);
    for (int i = 0; i < 8; i++) {
        env->fptags[i] = ((abridged >> i) & 1) ? 0 : 1;
    }
    for (int i = 0; i < 8; i++) {
        Float80 v = fpu_load_f80(env, addr + FXSAVE_ST + 16 * uint32_t(i), ra);
        fpu_st(env, i) = v;
    }
}

void x86_xrstor_mxcsr(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    helper_ldmxcsr(env, fpu_ldl(env, addr + FXSAVE_MXCSR, ra));
}

void x86_xrstor_sse(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    for (uint32_t i = 0; i < 8; i++) {
        env->xmm_regs[i].q[0] = fpu_ldq(env, addr + FXSAVE_XMM + 16 * i, ra);
        env->xmm_regs[i].q[1] = fpu_ldq(env, addr + FXSAVE_XMM + 16 * i + 8, ra);
    }
}

void x86_xrstor_bndregs(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    for (uint32_t i = 0; i < 4; i++) {
        env->bnd_regs[i].lb = fpu_ldq(env, addr + XSAVE_BNDREGS + 16 * i, ra);
        env->bnd_regs[i].ub = fpu_ldq(env, addr + XSAVE_BNDREGS + 16 * i + 8, ra);
    }
}

void x86_xrstor_bndcsr(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    env->bndcs_regs.cfgu = fpu_ldq(env, addr + XSAVE_BNDCSR, ra);
    env->bndcs_regs.sts = fpu_ldq(env, addr + XSAVE_BNDCSR + 8, ra);
}

void x86_xrstor_pkru(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    env->pkru = uint32_t(fpu_ldq(env, addr + XSAVE_PKRU, ra));
}

// Fast FXSAVE/FXRSTOR leave the XMM registers out.
bool fast_fxsave(const CPUX86State *env)
{
    return (env->efer & X86_EFER_FFXSR) && (env->hflags & X86_HFLAG_CPL) == 0 &&
           (env->hflags & X86_HFLAG_LONG_MODE);
}

// The components in use: all, except the bound registers while MPX is not
// in use.
uint64_t x86_xsave_inuse(const CPUX86State *env)
{
    uint64_t inuse = ~uint64_t(0);
    if (!(env->hflags & X86_HFLAG_MPX_IN_USE)) {
        inuse &= ~XSTATE_BNDREGS_MASK;
    }
    return inuse;
}

void x86_xsave_common(CPUX86State *env, uint32_t addr, uint64_t rfbm, uint64_t inuse,
                      uint64_t opt, uintptr_t ra)
{
    if (!(env->cr[4] & X86_CR4_OSXSAVE)) {
        x86_raise_exception_noerr_ra(env, X86_EXCP_UD, ra);
    }
    if (addr & 63) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, ra);
    }
    rfbm &= env->xcr0;
    opt &= rfbm;
    if (opt & XSTATE_FP_MASK) {
        x86_xsave_x87(env, addr, ra);
    }
    // The optimised form never leaves MXCSR out.
    if (rfbm & XSTATE_SSE_MASK) {
        x86_xsave_mxcsr(env, addr, ra);
    }
    if (opt & XSTATE_SSE_MASK) {
        x86_xsave_sse(env, addr, ra);
    }
    if (opt & XSTATE_BNDREGS_MASK) {
        x86_xsave_bndregs(env, addr, ra);
    }
    if (opt & XSTATE_BNDCSR_MASK) {
        x86_xsave_bndcsr(env, addr, ra);
    }
    if (opt & XSTATE_PKRU_MASK) {
        x86_xsave_pkru(env, addr, ra);
    }
    uint64_t bv = fpu_ldq(env, addr + XSAVE_XSTATE_BV, ra);
    bv = (bv & ~rfbm) | (inuse & rfbm);
    fpu_stq(env, addr + XSAVE_XSTATE_BV, bv, ra);
}

} // namespace

// ---- Environment and full x87 state ----

void helper_fstenv(CPUX86State *env, uint32_t addr, int32_t layout32)
{
    x87_store_env(env, addr, layout32, GETPC());
}

void helper_fldenv(CPUX86State *env, uint32_t addr, int32_t layout32)
{
    x87_load_env(env, addr, layout32, GETPC());
}

void helper_fsave(CPUX86State *env, uint32_t addr, int32_t layout32)
{
    const uintptr_t ra = GETPC();
    x87_store_env(env, addr, layout32, ra);
    const uint32_t regs = addr + env_size(layout32);
    for (int i = 0; i < 8; i++) {
        fpu_store_f80(env, regs + 10 * uint32_t(i), fpu_st(env, i), ra);
    }
    x87_reset_state(env);
}

void helper_frstor(CPUX86State *env, uint32_t addr, int32_t layout32)
{
    const uintptr_t ra = GETPC();
    x87_load_env(env, addr, layout32, ra);
    const uint32_t regs = addr + env_size(layout32);
    for (int i = 0; i < 8; i++) {
        Float80 v = fpu_load_f80(env, regs + 10 * uint32_t(i), ra);
        fpu_st(env, i) = v;
    }
}

// ---- FXSAVE, FXRSTOR ----

void helper_fxsave(CPUX86State *env, uint32_t addr)
{
    const uintptr_t ra = GETPC();
    if (addr & 15) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, ra);
    }
    x86_xsave_x87(env, addr, ra);
    if (env->cr[4] & X86_CR4_OSFXSR) {
        x86_xsave_mxcsr(env, addr, ra);
        if (!fast_fxsave(env)) {
            x86_xsave_sse(env, addr, ra);
        }
    }
}

void helper_fxrstor(CPUX86State *env, uint32_t addr)
{
    const uintptr_t ra = GETPC();
    if (addr & 15) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, ra);
    }
    x86_xrstor_x87(env, addr, ra);
    if (env->cr[4] & X86_CR4_OSFXSR) {
        x86_xrstor_mxcsr(env, addr, ra);
        if (!fast_fxsave(env)) {
            x86_xrstor_sse(env, addr, ra);
        }
    }
}

// ---- XSAVE, XSAVEOPT, XRSTOR ----

void helper_xsave(CPUX86State *env, uint32_t addr, uint64_t rfbm)
{
    x86_xsave_common(env, addr, rfbm, x86_xsave_inuse(env), ~uint64_t(0), GETPC());
}

void helper_xsaveopt(CPUX86State *env, uint32_t addr, uint64_t rfbm)
{
    const uint64_t inuse = x86_xsave_inuse(env);
    x86_xsave_common(env, addr, rfbm, inuse, inuse, GETPC());
}

// The header is checked before any state changes: the compacted form, a
// component outside XCR0 or a non-zero word after XSTATE_BV is #GP(0).
void helper_xrstor(CPUX86State *env, uint32_t addr, uint64_t rfbm)
{
    const uintptr_t ra = GETPC();
    rfbm &= env->xcr0;
    if (!(env->cr[4] & X86_CR4_OSXSAVE)) {
        x86_raise_exception_noerr_ra(env, X86_EXCP_UD, ra);
    }
    if (addr & 63) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, ra);
    }
    const uint64_t bv = fpu_ldq(env, addr + XSAVE_XSTATE_BV, ra);
    if ((bv >> 63) || (bv & ~env->xcr0)) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, ra);
    }
    if (fpu_ldq(env, addr + XSAVE_XCOMP_BV, ra) != 0 ||
        fpu_ldq(env, addr + XSAVE_RESERVED, ra) != 0) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, ra);
    }

    if (rfbm & XSTATE_FP_MASK) {
        if (bv & XSTATE_FP_MASK) {
            x86_xrstor_x87(env, addr, ra);
        } else {
            x87_reset_state(env);
            memset(static_cast<void *>(env->fpregs), 0, sizeof(env->fpregs));
        }
    }
    if (rfbm & XSTATE_SSE_MASK) {
        x86_xrstor_mxcsr(env, addr, ra);
        if (bv & XSTATE_SSE_MASK) {
            x86_xrstor_sse(env, addr, ra);
        } else {
            memset(static_cast<void *>(env->xmm_regs), 0, sizeof(env->xmm_regs));
        }
    }
    if (rfbm & XSTATE_BNDREGS_MASK) {
        if (bv & XSTATE_BNDREGS_MASK) {
            x86_xrstor_bndregs(env, addr, ra);
            env->hflags |= X86_HFLAG_MPX_IN_USE;
        } else {
            memset(static_cast<void *>(env->bnd_regs), 0, sizeof(env->bnd_regs));
            env->hflags &= ~X86_HFLAG_MPX_IN_USE;
        }
    }
    if (rfbm & XSTATE_BNDCSR_MASK) {
        if (bv & XSTATE_BNDCSR_MASK) {
            x86_xrstor_bndcsr(env, addr, ra);
        } else {
            env->bndcs_regs.cfgu = 0;
            env->bndcs_regs.sts = 0;
        }
        cpu_sync_bndcs_hflags(env);
    }
    if (rfbm & XSTATE_PKRU_MASK) {
        const uint32_t old = env->pkru;
        if (bv & XSTATE_PKRU_MASK) {
            x86_xrstor_pkru(env, addr, ra);
        } else {
            env->pkru = 0;
        }
        if (env->pkru != old) {
            tlb_flush(x86_env_cpu(env));
        }
    }
}

// ---- XCR0 ----

uint64_t helper_xgetbv(CPUX86State *env, uint32_t ecx)
{
    const uintptr_t ra = GETPC();
    if (!(env->cr[4] & X86_CR4_OSXSAVE)) {
        x86_raise_exception_noerr_ra(env, X86_EXCP_UD, ra);
    }
    if (ecx == 0) {
        return env->xcr0;
    }
    if (ecx == 1 && (env->features[FEAT_D_1_EAX] & CPUID_XSAVE_XGETBV1)) {
        return env->xcr0 & x86_xsave_inuse(env);
    }
    x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, ra);
}

void helper_xsetbv(CPUX86State *env, uint32_t ecx, uint64_t value)
{
    const uintptr_t ra = GETPC();
    if (!(env->cr[4] & X86_CR4_OSXSAVE)) {
        x86_raise_exception_noerr_ra(env, X86_EXCP_UD, ra);
    }
    uint32_t eax, ebx, ecx_out, edx;
    cpu_x86_cpuid(env, 0xd, 0, &eax, &ebx, &ecx_out, &edx);
    const uint64_t offered = (uint64_t(edx) << 32) | eax;
    const bool bnd_pair_split =
        ((value & XSTATE_BNDREGS_MASK) != 0) != ((value & XSTATE_BNDCSR_MASK) != 0);
    if (ecx != 0 || !(value & XSTATE_FP_MASK) || (value & ~offered) || bnd_pair_split) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, ra);
    }
    env->xcr0 = value;
    cpu_sync_bndcs_hflags(env);
}

// ---- MXCSR ----

void cpu_x86_apply_mxcsr(CPUX86State *env)
{
    static constexpr FloatRoundingMode kRounding[4] = {
        float_round_nearest_even, float_round_down, float_round_up, float_round_to_zero};
    FloatStatus *st = &env->sse_float_status;
    st->rounding_mode = kRounding[(env->mxcsr >> 13) & 3];
    st->flush_inputs_to_zero = (env->mxcsr & 0x0040) != 0;
    st->flush_to_zero = (env->mxcsr & 0x8000) != 0;
}

// All 32 bits are taken: there is no reserved-bit check.
void helper_ldmxcsr(CPUX86State *env, uint32_t value)
{
    env->mxcsr = value;
    cpu_x86_apply_mxcsr(env);
}

// ---- MMX ----

// MMX code sees TOP 0 and every register valid.
void helper_enter_mmx(CPUX86State *env)
{
    env->fptop = 0;
    memset(env->fptags, 0, sizeof(env->fptags));
}

void helper_emms(CPUX86State *env)
{
    memset(env->fptags, 1, sizeof(env->fptags));
}

void helper_movq(CPUX86State *, void *d, void *s)
{
    memcpy(d, s, 8);
}
