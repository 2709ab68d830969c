// The x87 register stack and its arithmetic: pushes, pops and moves, the
// four basic operations on ST0 and FT0, ST(i) and ST0 or ST0 and a binary32
// or binary64 memory operand, compares into the status word or EFLAGS, the
// constants, the control and status words, FXAM and the reporting of pending
// exceptions at FWAIT.
//
// Nothing checks the stack: a push overwrites whatever the new ST0 holds and
// an empty register is read with its stale contents.  The exceptions the
// library accumulates in fpu_float_status stay there; of them only the
// divisions' invalid operation (IE) and division by zero (ZE) reach the
// status word, and only FWAIT reports a pending unmasked exception.
#include "util/osdep.h"

#include "excp-helper.h"
#include "fpu-helper.h"
#include "softfloat-host.h"
#include "hw/i386/pc.h"
#include "target/i386/fpu-control.h"
#include "target/i386/helper.h"

// ---- Control, status, exceptions ----

void cpu_x86_apply_fpu_control(CPUX86State *env)
{
    static constexpr FloatRoundingMode kRounding[4] = {
        float_round_nearest_even, float_round_down, float_round_up, float_round_to_zero};
    // Precision control 00 single, 01 reserved (taken as extended),
    // 10 double, 11 extended.
    static constexpr int8_t kPrecision[4] = {32, 80, 64, 80};
    env->fpu_float_status.rounding_mode = kRounding[(env->fpuc >> 10) & 3];
    env->fpu_float_status.extended_rounding_precision = kPrecision[(env->fpuc >> 8) & 3];
}

void x87_store_control_word(CPUX86State *env, uint32_t value)
{
    env->fpuc = uint16_t(value);
    cpu_x86_apply_fpu_control(env);
}

void x87_set_exception(CPUX86State *env, uint16_t bits)
{
    env->fpus |= bits;
    if (env->fpus & ~env->fpuc & 0x3f) {
        env->fpus |= FPUS_SE | FPUS_B;
    }
}

void x87_reset_state(CPUX86State *env)
{
    env->fpus = 0;
    env->fptop = 0;
    x87_store_control_word(env, FPUC_INIT);
    for (uint8_t &tag : env->fptags) {
        tag = 1;
    }
}

namespace {

// With CR0.NE the error is #MF at the FWAIT; without, the board's FERR
// line is raised and execution goes on.
void x87_report_error(CPUX86State *env, uintptr_t retaddr)
{
    if (env->cr[0] & X86_CR0_NE) {
        x86_raise_exception_noerr_ra(env, X86_EXCP_MF, retaddr);
    }
    cpu_set_ferr(env);
}

// ZE only for a finite nonzero dividend over a zero divisor; 0/0, infinity
// over infinity, unsupported encodings and signalling NaNs are invalid (IE).
// An infinity or a quiet NaN over zero reports nothing.
Float80 x87_divide(CPUX86State *env, Float80 a, Float80 b)
{
    return x87_reported(env, [&](FloatStatus *st) { return float80_div(a, b, st); });
}

void set_compare_codes(CPUX86State *env, FloatRelation r)
{
    uint16_t codes = 0;
    switch (r) {
    case relation_less:
        codes = FPUS_C0;
        break;
    case relation_equal:
        codes = FPUS_C3;
        break;
    case relation_greater:
        break;
    case relation_unordered:
        codes = FPUS_C0 | FPUS_C2 | FPUS_C3;
        break;
    }
    env->fpus = uint16_t((env->fpus & ~(FPUS_C0 | FPUS_C2 | FPUS_C3)) | codes);
}

// ZF PF CF from the relation; OF, SF and AF keep their values.
void set_compare_eflags(CPUX86State *env, FloatRelation r)
{
    uint32_t flags = cpu_x86_compute_arith_flags(env, env->cc_op);
    uint32_t result = 0;
    switch (r) {
    case relation_less:
        result = X86_EFLAGS_CF;
        break;
    case relation_equal:
        result = X86_EFLAGS_ZF;
        break;
    case relation_greater:
        break;
    case relation_unordered:
        result = X86_EFLAGS_ZF | X86_EFLAGS_PF | X86_EFLAGS_CF;
        break;
    }
    env->cc_src = (flags & ~(X86_EFLAGS_ZF | X86_EFLAGS_PF | X86_EFLAGS_CF)) | result;
}

} // namespace

uint32_t helper_fnstsw(CPUX86State *env)
{
    return fpu_status_word(env);
}

uint32_t helper_fnstcw(CPUX86State *env)
{
    return env->fpuc;
}

void helper_fldcw(CPUX86State *env, uint32_t value)
{
    x87_store_control_word(env, value);
}

void helper_fclex(CPUX86State *env)
{
    env->fpus &= 0x7f00;
}

void helper_fwait(CPUX86State *env)
{
    if (env->fpus & FPUS_SE) {
        x87_report_error(env, GETPC());
    }
}

void helper_fninit(CPUX86State *env)
{
    x87_reset_state(env);
}

// ---- Stack and moves ----

void helper_fpush(CPUX86State *env)
{
    fpu_push(env);
}

void helper_fpop(CPUX86State *env)
{
    fpu_pop(env);
}

void helper_fdecstp(CPUX86State *env)
{
    env->fptop = (env->fptop - 1) & 7;
    env->fpus &= ~FPUS_CC;
}

void helper_fincstp(CPUX86State *env)
{
    env->fptop = (env->fptop + 1) & 7;
    env->fpus &= ~FPUS_CC;
}

void helper_ffree_STN(CPUX86State *env, int32_t i)
{
    env->fptags[fpu_phys(env, i)] = 1;
}

// Moves copy whole register slots; only FST ST(i) touches a tag.
void helper_fmov_ST0_FT0(CPUX86State *env)
{
    fpu_st(env, 0) = env->ft0;
}

void helper_fmov_FT0_STN(CPUX86State *env, int32_t i)
{
    env->ft0 = fpu_st(env, i);
}

void helper_fmov_ST0_STN(CPUX86State *env, int32_t i)
{
    env->fpregs[fpu_phys(env, 0)] = env->fpregs[fpu_phys(env, i)];
}

// FST ST(i) makes its destination valid, as the unit does: an empty
// register that receives a value holds it.
void helper_fmov_STN_ST0(CPUX86State *env, int32_t i)
{
    env->fpregs[fpu_phys(env, i)] = env->fpregs[fpu_phys(env, 0)];
    env->fptags[fpu_phys(env, i)] = 0;
}

void helper_fxchg_ST0_STN(CPUX86State *env, int32_t i)
{
    FpuRegister t = env->fpregs[fpu_phys(env, i)];
    env->fpregs[fpu_phys(env, i)] = env->fpregs[fpu_phys(env, 0)];
    env->fpregs[fpu_phys(env, 0)] = t;
}

// ---- Arithmetic ----

void helper_fadd_ST0_FT0(CPUX86State *env)
{
    fpu_st(env, 0) = float80_add(fpu_st(env, 0), env->ft0, &env->fpu_float_status);
}

void helper_fmul_ST0_FT0(CPUX86State *env)
{
    fpu_st(env, 0) = float80_mul(fpu_st(env, 0), env->ft0, &env->fpu_float_status);
}

void helper_fsub_ST0_FT0(CPUX86State *env)
{
    fpu_st(env, 0) = float80_sub(fpu_st(env, 0), env->ft0, &env->fpu_float_status);
}

void helper_fsubr_ST0_FT0(CPUX86State *env)
{
    fpu_st(env, 0) = float80_sub(env->ft0, fpu_st(env, 0), &env->fpu_float_status);
}

void helper_fdiv_ST0_FT0(CPUX86State *env)
{
    fpu_st(env, 0) = x87_divide(env, fpu_st(env, 0), env->ft0);
}

void helper_fdivr_ST0_FT0(CPUX86State *env)
{
    fpu_st(env, 0) = x87_divide(env, env->ft0, fpu_st(env, 0));
}

void helper_fadd_STN_ST0(CPUX86State *env, int32_t i)
{
    Float80 &d = fpu_st(env, i);
    d = float80_add(d, fpu_st(env, 0), &env->fpu_float_status);
}

void helper_fmul_STN_ST0(CPUX86State *env, int32_t i)
{
    Float80 &d = fpu_st(env, i);
    d = float80_mul(d, fpu_st(env, 0), &env->fpu_float_status);
}

void helper_fsub_STN_ST0(CPUX86State *env, int32_t i)
{
    Float80 &d = fpu_st(env, i);
    d = float80_sub(d, fpu_st(env, 0), &env->fpu_float_status);
}

void helper_fsubr_STN_ST0(CPUX86State *env, int32_t i)
{
    Float80 &d = fpu_st(env, i);
    d = float80_sub(fpu_st(env, 0), d, &env->fpu_float_status);
}

void helper_fdiv_STN_ST0(CPUX86State *env, int32_t i)
{
    Float80 &d = fpu_st(env, i);
    d = x87_divide(env, d, fpu_st(env, 0));
}

void helper_fdivr_STN_ST0(CPUX86State *env, int32_t i)
{
    Float80 &d = fpu_st(env, i);
    d = x87_divide(env, fpu_st(env, 0), d);
}

// ---- Arithmetic with a memory operand ----
//
// The load and the operation in one call: the operand goes to the host
// unit's shortcut in its memory encoding, and only where that declines is it
// widened as FLD would (then the library's flags of the load come first, as
// they did through FT0).  The shortcut raises only inexact, so the
// divisions report nothing there.  FT0 is not written.

namespace {

enum class X87MemOp { add, mul, sub, subr, div, divr };

Float80 widen_operand(float32 bits, FloatStatus *st)
{
    return float32_to_float80(bits, st);
}
Float80 widen_operand(float64 bits, FloatStatus *st)
{
    return float64_to_float80(bits, st);
}

template <X87MemOp op, typename Bits> void x87_arith_memory(CPUX86State *env, Bits bits)
{
    using softfloat_host::HostOp;
    constexpr HostOp kHost = op == X87MemOp::add   ? HostOp::add
                             : op == X87MemOp::mul ? HostOp::mul
                             : op == X87MemOp::sub || op == X87MemOp::subr ? HostOp::sub
                                                                           : HostOp::div;
    constexpr bool kReversed = op == X87MemOp::subr || op == X87MemOp::divr;
    FloatStatus *st = &env->fpu_float_status;
    Float80 &d = fpu_st(env, 0);
    if (Float80 r; float80_host_op(kHost, d, bits, st, &r, kReversed)) {
        d = r;
        return;
    }
    const Float80 b = widen_operand(bits, st);
    switch (op) {
    case X87MemOp::add:
        d = float80_add(d, b, st);
        break;
    case X87MemOp::mul:
        d = float80_mul(d, b, st);
        break;
    case X87MemOp::sub:
        d = float80_sub(d, b, st);
        break;
    case X87MemOp::subr:
        d = float80_sub(b, d, st);
        break;
    case X87MemOp::div:
        d = x87_divide(env, d, b);
        break;
    case X87MemOp::divr:
        d = x87_divide(env, b, d);
        break;
    }
}

} // namespace

void helper_fadd_ST0_m32(CPUX86State *env, uint32_t bits)
{
    x87_arith_memory<X87MemOp::add>(env, float32(bits));
}
void helper_fmul_ST0_m32(CPUX86State *env, uint32_t bits)
{
    x87_arith_memory<X87MemOp::mul>(env, float32(bits));
}
void helper_fsub_ST0_m32(CPUX86State *env, uint32_t bits)
{
    x87_arith_memory<X87MemOp::sub>(env, float32(bits));
}
void helper_fsubr_ST0_m32(CPUX86State *env, uint32_t bits)
{
    x87_arith_memory<X87MemOp::subr>(env, float32(bits));
}
void helper_fdiv_ST0_m32(CPUX86State *env, uint32_t bits)
{
    x87_arith_memory<X87MemOp::div>(env, float32(bits));
}
void helper_fdivr_ST0_m32(CPUX86State *env, uint32_t bits)
{
    x87_arith_memory<X87MemOp::divr>(env, float32(bits));
}
void helper_fadd_ST0_m64(CPUX86State *env, uint64_t bits)
{
    x87_arith_memory<X87MemOp::add>(env, float64(bits));
}
void helper_fmul_ST0_m64(CPUX86State *env, uint64_t bits)
{
    x87_arith_memory<X87MemOp::mul>(env, float64(bits));
}
void helper_fsub_ST0_m64(CPUX86State *env, uint64_t bits)
{
    x87_arith_memory<X87MemOp::sub>(env, float64(bits));
}
void helper_fsubr_ST0_m64(CPUX86State *env, uint64_t bits)
{
    x87_arith_memory<X87MemOp::subr>(env, float64(bits));
}
void helper_fdiv_ST0_m64(CPUX86State *env, uint64_t bits)
{
    x87_arith_memory<X87MemOp::div>(env, float64(bits));
}
void helper_fdivr_ST0_m64(CPUX86State *env, uint64_t bits)
{
    x87_arith_memory<X87MemOp::divr>(env, float64(bits));
}

void helper_fchs_ST0(CPUX86State *env)
{
    fpu_st(env, 0).sign_exponent ^= F80_SIGN;
}

void helper_fabs_ST0(CPUX86State *env)
{
    fpu_st(env, 0).sign_exponent &= uint16_t(~F80_SIGN);
}

// ---- Compares ----

void helper_fcom_ST0_FT0(CPUX86State *env)
{
    set_compare_codes(env, float80_compare(fpu_st(env, 0), env->ft0, &env->fpu_float_status));
}

void helper_fucom_ST0_FT0(CPUX86State *env)
{
    set_compare_codes(env,
                      float80_compare_quiet(fpu_st(env, 0), env->ft0, &env->fpu_float_status));
}

void helper_fcomi_ST0_FT0(CPUX86State *env)
{
    set_compare_eflags(env, float80_compare(fpu_st(env, 0), env->ft0, &env->fpu_float_status));
}

void helper_fucomi_ST0_FT0(CPUX86State *env)
{
    set_compare_eflags(env,
                       float80_compare_quiet(fpu_st(env, 0), env->ft0, &env->fpu_float_status));
}

// ---- Classification ----

namespace {

// C3 C2 C0 of a value.  A nonzero exponent without the integer bit
// (unnormals, pseudo-infinities, pseudo-NaNs) is unsupported, 000;
// pseudo-denormals count as denormals.
uint16_t fxam_class(Float80 v)
{
    const uint16_t e = v.sign_exponent & F80_EXP_MASK;
    if (e == 0) {
        return v.significand == 0 ? FPUS_C3 : (FPUS_C3 | FPUS_C2);
    }
    if (!(v.significand & F80_INTEGER_BIT)) {
        return 0;
    }
    if (e == F80_EXP_MASK) {
        return (v.significand << 1) == 0 ? (FPUS_C2 | FPUS_C0) : FPUS_C0;
    }
    return FPUS_C2;
}

} // namespace

// The tag is not consulted: an empty ST0 is classified by what it holds.
void helper_fxam_ST0(CPUX86State *env)
{
    const Float80 v = fpu_st(env, 0);
    const uint16_t sign = (v.sign_exponent & F80_SIGN) ? FPUS_C1 : 0;
    env->fpus = uint16_t((env->fpus & ~FPUS_CC) | sign | fxam_class(v));
}

// ---- Constants (whatever the rounding control) ----

void helper_fld1_ST0(CPUX86State *env)
{
    fpu_st(env, 0) = make_f80(0x3fff, 0x8000000000000000ull);
}

void helper_fldl2t_ST0(CPUX86State *env)
{
    fpu_st(env, 0) = make_f80(0x4000, 0xd49a784bcd1b8afeull);
}

void helper_fldl2e_ST0(CPUX86State *env)
{
    fpu_st(env, 0) = make_f80(0x3fff, 0xb8aa3b295c17f0bcull);
}

void helper_fldpi_ST0(CPUX86State *env)
{
    fpu_st(env, 0) = make_f80(0x4000, 0xc90fdaa22168c235ull);
}

void helper_fldlg2_ST0(CPUX86State *env)
{
    fpu_st(env, 0) = make_f80(0x3ffd, 0x9a209a84fbcff799ull);
}

void helper_fldln2_ST0(CPUX86State *env)
{
    fpu_st(env, 0) = make_f80(0x3ffe, 0xb17217f7d1cf79acull);
}

void helper_fldz_ST0(CPUX86State *env)
{
    fpu_st(env, 0) = make_f80(0, 0);
}

void helper_fldz_FT0(CPUX86State *env)
{
    env->ft0 = make_f80(0, 0);
}
