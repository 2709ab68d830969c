// What the x87 helpers share: the register stack as ST(i), pushes and pops,
// the status-word bits, the exception rule of the status word, and guest
// data accesses at the current data MMU index with the helper's return
// address (a fault raises at the x87 instruction).
#pragma once

#include "util/osdep.h"

#include "exec/cpu-exec.h"
#include "exec/cpu_ldst.h"
#include "fpu/softfloat.h"
#include "target/i386/cpu.h"

// Status-word bits.
inline constexpr uint16_t FPUS_IE = 0x0001;
inline constexpr uint16_t FPUS_ZE = 0x0004;
inline constexpr uint16_t FPUS_SE = 0x0080; // error summary
inline constexpr uint16_t FPUS_C0 = 0x0100;
inline constexpr uint16_t FPUS_C1 = 0x0200;
inline constexpr uint16_t FPUS_C2 = 0x0400;
inline constexpr uint16_t FPUS_TOP = 0x3800;
inline constexpr uint16_t FPUS_C3 = 0x4000;
inline constexpr uint16_t FPUS_B = 0x8000;
inline constexpr uint16_t FPUS_CC = FPUS_C0 | FPUS_C1 | FPUS_C2 | FPUS_C3;

inline constexpr uint16_t FPUC_INIT = 0x037f;

// Sign-and-exponent words and significands of the values the helpers make.
inline constexpr uint16_t F80_EXP_MASK = 0x7fff;
inline constexpr uint16_t F80_SIGN = 0x8000;
inline constexpr uint64_t F80_INTEGER_BIT = 0x8000000000000000ull;

inline Float80 make_f80(uint16_t sign_exponent, uint64_t significand)
{
    Float80 v{};
    v.significand = significand;
    v.sign_exponent = sign_exponent;
    return v;
}

inline int fpu_phys(const CPUX86State *env, int i)
{
    return int((env->fptop + uint32_t(i)) & 7);
}

// ST(i), i taken modulo 8.
inline Float80 &fpu_st(CPUX86State *env, int i)
{
    return env->fpregs[fpu_phys(env, i)].d;
}

inline void fpu_push(CPUX86State *env)
{
    env->fptop = (env->fptop - 1) & 7;
    env->fptags[env->fptop] = 0;
}

inline void fpu_pop(CPUX86State *env)
{
    env->fptags[env->fptop] = 1;
    env->fptop = (env->fptop + 1) & 7;
}

// Writes v into the register that becomes ST0, then makes it ST0 and valid.
inline void fpu_push_value(CPUX86State *env, Float80 v)
{
    uint32_t top = (env->fptop - 1) & 7;
    env->fpregs[top].d = v;
    env->fptop = top;
    env->fptags[top] = 0;
}

// The status word with TOP in bits 11-13.
inline uint16_t fpu_status_word(const CPUX86State *env)
{
    return uint16_t((env->fpus & ~FPUS_TOP) | ((env->fptop << 11) & FPUS_TOP));
}

// The status word as a guest stores it: TOP goes to fptop.
inline void fpu_load_status_word(CPUX86State *env, uint32_t word)
{
    env->fptop = (word >> 11) & 7;
    env->fpus = uint16_t(word & ~uint32_t(FPUS_TOP));
}

// ORs exception bits into the status word; an unmasked pending exception
// sets ES and B.  Nothing is raised here: only FWAIT reports.
void x87_set_exception(CPUX86State *env, uint16_t bits);
// Runs one library operation, op(FloatStatus *) -> Float80, and reports the
// invalid operation and division by zero it raised as IE and ZE; the
// library's flags go on accumulating all the same.  The result is returned
// whatever the exception masks say.
template <typename Op> Float80 x87_reported(CPUX86State *env, Op op)
{
    FloatStatus *st = &env->fpu_float_status;
    const uint8_t before = st->exception_flags;
    st->exception_flags = 0;
    const Float80 r = op(st);
    const uint8_t raised = st->exception_flags;
    st->exception_flags = uint8_t(before | raised);
    uint16_t bits = 0;
    if (raised & float_flag_invalid) {
        bits |= FPUS_IE;
    }
    if (raised & float_flag_divbyzero) {
        bits |= FPUS_ZE;
    }
    if (bits != 0) {
        x87_set_exception(env, bits);
    }
    return r;
}
// fpuc = low 16 bits of value, then its settings are applied.
void x87_store_control_word(CPUX86State *env, uint32_t value);
// The state FNINIT leaves: status 0, TOP 0, control 0x037f, all empty.
void x87_reset_state(CPUX86State *env);

// ---- Guest data accesses ----

inline MemOpIdx fpu_oi(const CPUX86State *env, MemOp size)
{
    return make_memop_idx(MemOp(size | MO_LE), unsigned(x86_cpu_mmu_index(env)));
}

inline uint32_t fpu_ldub(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    return uint32_t(helper_ldub_mmu(env, addr, fpu_oi(env, MO_8), ra));
}
inline uint32_t fpu_lduw(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    return uint32_t(helper_le_lduw_mmu(env, addr, fpu_oi(env, MO_16), ra));
}
inline uint32_t fpu_ldl(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    return uint32_t(helper_le_ldul_mmu(env, addr, fpu_oi(env, MO_32), ra));
}
inline uint64_t fpu_ldq(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    return helper_le_ldq_mmu(env, addr, fpu_oi(env, MO_64), ra);
}
inline void fpu_stb(CPUX86State *env, uint32_t addr, uint32_t v, uintptr_t ra)
{
    helper_stb_mmu(env, addr, uint8_t(v), fpu_oi(env, MO_8), ra);
}
inline void fpu_stw(CPUX86State *env, uint32_t addr, uint32_t v, uintptr_t ra)
{
    helper_le_stw_mmu(env, addr, uint16_t(v), fpu_oi(env, MO_16), ra);
}
inline void fpu_stl(CPUX86State *env, uint32_t addr, uint32_t v, uintptr_t ra)
{
    helper_le_stl_mmu(env, addr, v, fpu_oi(env, MO_32), ra);
}
inline void fpu_stq(CPUX86State *env, uint32_t addr, uint64_t v, uintptr_t ra)
{
    helper_le_stq_mmu(env, addr, v, fpu_oi(env, MO_64), ra);
}

// The 10-byte memory image of an 80-bit value: significand, then sign and
// exponent.
inline Float80 fpu_load_f80(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    uint64_t sig = fpu_ldq(env, addr, ra);
    uint16_t se = uint16_t(fpu_lduw(env, addr + 8, ra));
    return make_f80(se, sig);
}
inline void fpu_store_f80(CPUX86State *env, uint32_t addr, Float80 v, uintptr_t ra)
{
    fpu_stq(env, addr, v.significand, ra);
    fpu_stw(env, addr + 8, v.sign_exponent, ra);
}
