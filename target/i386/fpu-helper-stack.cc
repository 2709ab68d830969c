// The x87 register stack and its arithmetic: pushes, pops and moves, the
// four basic operations on ST0 and FT0, ST0 and ST(i) either way (popping or
// not) or ST0 and a binary32, binary64 or integer memory operand, compares
// into the status word or EFLAGS, the constants, the control and status
// words, FXAM and the reporting of pending exceptions at FWAIT.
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

// ---- Arithmetic in one call ----
//
// The register forms, the popping forms and the forms with a real or
// integer memory operand (loaded by the translator) in one helper each.  The
// host unit's shortcut is tried first on the operand as it comes (a memory
// operand in its encoding or as an integer); only where that declines is
// the operand widened as FLD or FILD would (the library's flags of the load
// first, as they came through FT0) and the library's operation run.  The
// shortcut raises only inexact, so the divisions report nothing there.  FT0
// is not written.

namespace {

// d = d op b; the reversed pair computes d = b op d.
enum class X87Arith { add, mul, sub, subr, div, divr };

Float80 widen_operand(float32 bits, FloatStatus *st)
{
    return float32_to_float80(bits, st);
}
Float80 widen_operand(float64 bits, FloatStatus *st)
{
    return float64_to_float80(bits, st);
}
Float80 widen_operand(Float80 v, FloatStatus *)
{
    return v;
}

// Out of line, so that the shortcut's path needs no frame.
template <X87Arith op, typename Operand>
[[gnu::noinline]] void x87_arith_software(CPUX86State *env, Float80 &d, Operand operand)
{
    FloatStatus *st = &env->fpu_float_status;
    const Float80 b = widen_operand(operand, st);
    switch (op) {
    case X87Arith::add:
        d = float80_add(d, b, st);
        break;
    case X87Arith::mul:
        d = float80_mul(d, b, st);
        break;
    case X87Arith::sub:
        d = float80_sub(d, b, st);
        break;
    case X87Arith::subr:
        d = float80_sub(b, d, st);
        break;
    case X87Arith::div:
        d = x87_divide(env, d, b);
        break;
    case X87Arith::divr:
        d = x87_divide(env, b, d);
        break;
    }
}

template <X87Arith op, typename Operand>
[[gnu::always_inline]] inline bool x87_arith_host(CPUX86State *env, Float80 &d, Operand b)
{
    using softfloat_host::HostOp;
    constexpr HostOp kHost = op == X87Arith::add   ? HostOp::add
                             : op == X87Arith::mul ? HostOp::mul
                             : op == X87Arith::sub || op == X87Arith::subr ? HostOp::sub
                                                                           : HostOp::div;
    constexpr bool kReversed = op == X87Arith::subr || op == X87Arith::divr;
    if (Float80 r; float80_host_op(kHost, d, b, &env->fpu_float_status, &r, kReversed)) {
        d = r;
        return true;
    }
    return false;
}

template <X87Arith op, typename Operand>
[[gnu::always_inline]] inline void x87_arith(CPUX86State *env, Float80 &d, Operand b)
{
    if (x87_arith_host<op>(env, d, b)) {
        return;
    }
    x87_arith_software<op>(env, d, b);
}

// An integer operand goes to the shortcut as it is, and as FILD loads it,
// without flags, to the software path.
template <X87Arith op> void x87_arith_integer(CPUX86State *env, int32_t v)
{
    Float80 &d = fpu_st(env, 0);
    if (x87_arith_host<op>(env, d, v)) {
        return;
    }
    x87_arith_software<op>(env, d, int32_to_float80(v));
}

} // namespace

// ST0 = ST0 op ST(i).
void helper_fadd_ST0_STN(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::add>(env, fpu_st(env, 0), fpu_st(env, i));
}
void helper_fmul_ST0_STN(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::mul>(env, fpu_st(env, 0), fpu_st(env, i));
}
void helper_fsub_ST0_STN(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::sub>(env, fpu_st(env, 0), fpu_st(env, i));
}
void helper_fsubr_ST0_STN(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::subr>(env, fpu_st(env, 0), fpu_st(env, i));
}
void helper_fdiv_ST0_STN(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::div>(env, fpu_st(env, 0), fpu_st(env, i));
}
void helper_fdivr_ST0_STN(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::divr>(env, fpu_st(env, 0), fpu_st(env, i));
}

// ST(i) = ST(i) op ST0.
void helper_fadd_STN_ST0(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::add>(env, fpu_st(env, i), fpu_st(env, 0));
}
void helper_fmul_STN_ST0(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::mul>(env, fpu_st(env, i), fpu_st(env, 0));
}
void helper_fsub_STN_ST0(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::sub>(env, fpu_st(env, i), fpu_st(env, 0));
}
void helper_fsubr_STN_ST0(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::subr>(env, fpu_st(env, i), fpu_st(env, 0));
}
void helper_fdiv_STN_ST0(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::div>(env, fpu_st(env, i), fpu_st(env, 0));
}
void helper_fdivr_STN_ST0(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::divr>(env, fpu_st(env, i), fpu_st(env, 0));
}

// The same, then pop.
void helper_faddp_STN_ST0(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::add>(env, fpu_st(env, i), fpu_st(env, 0));
    fpu_pop(env);
}
void helper_fmulp_STN_ST0(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::mul>(env, fpu_st(env, i), fpu_st(env, 0));
    fpu_pop(env);
}
void helper_fsubp_STN_ST0(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::sub>(env, fpu_st(env, i), fpu_st(env, 0));
    fpu_pop(env);
}
void helper_fsubrp_STN_ST0(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::subr>(env, fpu_st(env, i), fpu_st(env, 0));
    fpu_pop(env);
}
void helper_fdivp_STN_ST0(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::div>(env, fpu_st(env, i), fpu_st(env, 0));
    fpu_pop(env);
}
void helper_fdivrp_STN_ST0(CPUX86State *env, int32_t i)
{
    x87_arith<X87Arith::divr>(env, fpu_st(env, i), fpu_st(env, 0));
    fpu_pop(env);
}

// ST0 = ST0 op a binary32 or binary64 memory operand.
void helper_fadd_ST0_m32(CPUX86State *env, uint32_t bits)
{
    x87_arith<X87Arith::add>(env, fpu_st(env, 0), float32(bits));
}
void helper_fmul_ST0_m32(CPUX86State *env, uint32_t bits)
{
    x87_arith<X87Arith::mul>(env, fpu_st(env, 0), float32(bits));
}
void helper_fsub_ST0_m32(CPUX86State *env, uint32_t bits)
{
    x87_arith<X87Arith::sub>(env, fpu_st(env, 0), float32(bits));
}
void helper_fsubr_ST0_m32(CPUX86State *env, uint32_t bits)
{
    x87_arith<X87Arith::subr>(env, fpu_st(env, 0), float32(bits));
}
void helper_fdiv_ST0_m32(CPUX86State *env, uint32_t bits)
{
    x87_arith<X87Arith::div>(env, fpu_st(env, 0), float32(bits));
}
void helper_fdivr_ST0_m32(CPUX86State *env, uint32_t bits)
{
    x87_arith<X87Arith::divr>(env, fpu_st(env, 0), float32(bits));
}
void helper_fadd_ST0_m64(CPUX86State *env, uint64_t bits)
{
    x87_arith<X87Arith::add>(env, fpu_st(env, 0), float64(bits));
}
void helper_fmul_ST0_m64(CPUX86State *env, uint64_t bits)
{
    x87_arith<X87Arith::mul>(env, fpu_st(env, 0), float64(bits));
}
void helper_fsub_ST0_m64(CPUX86State *env, uint64_t bits)
{
    x87_arith<X87Arith::sub>(env, fpu_st(env, 0), float64(bits));
}
void helper_fsubr_ST0_m64(CPUX86State *env, uint64_t bits)
{
    x87_arith<X87Arith::subr>(env, fpu_st(env, 0), float64(bits));
}
void helper_fdiv_ST0_m64(CPUX86State *env, uint64_t bits)
{
    x87_arith<X87Arith::div>(env, fpu_st(env, 0), float64(bits));
}
void helper_fdivr_ST0_m64(CPUX86State *env, uint64_t bits)
{
    x87_arith<X87Arith::divr>(env, fpu_st(env, 0), float64(bits));
}

// ST0 = ST0 op a 16- or 32-bit integer (the translator sign-extends the
// 16-bit one).
void helper_fadd_ST0_i32(CPUX86State *env, int32_t v)
{
    x87_arith_integer<X87Arith::add>(env, v);
}
void helper_fmul_ST0_i32(CPUX86State *env, int32_t v)
{
    x87_arith_integer<X87Arith::mul>(env, v);
}
void helper_fsub_ST0_i32(CPUX86State *env, int32_t v)
{
    x87_arith_integer<X87Arith::sub>(env, v);
}
void helper_fsubr_ST0_i32(CPUX86State *env, int32_t v)
{
    x87_arith_integer<X87Arith::subr>(env, v);
}
void helper_fdiv_ST0_i32(CPUX86State *env, int32_t v)
{
    x87_arith_integer<X87Arith::div>(env, v);
}
void helper_fdivr_ST0_i32(CPUX86State *env, int32_t v)
{
    x87_arith_integer<X87Arith::divr>(env, v);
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
