// x87 transcendental instructions, computed in host double precision: the
// operands are narrowed to binary64 under the x87 rounding control, the host
// maths library computes, and the result is widened back (so its last bits
// follow that library).  The partial remainders, FSQRT, FRNDINT, FSCALE and
// FXTRACT stay in extended precision.
//
// Only the partial remainders, FSQRT and FSCALE report in the status word's
// exception bits, and only invalid operations (IE).  For the others domain
// errors show as C2 and NaN results, and the conversions' flags accumulate
// in fpu_float_status.
#include "util/osdep.h"

#include <bit>
#include <cmath>

#include "fpu-helper.h"
#include "softfloat-host.h"
#include "target/i386/helper.h"

namespace {

constexpr double kLn2 = 0.6931471805599453;
// The bound of the trigonometric arguments: 2^63.
constexpr double kTrigBound = 9223372036854775808.0;

double x87_to_host_double(CPUX86State *env, Float80 v)
{
    return std::bit_cast<double>(float80_to_float64(v, &env->fpu_float_status));
}

// Exact; a signalling NaN comes back quiet.
Float80 x87_from_host_double(CPUX86State *env, double d)
{
    FloatStatus *st = &env->fpu_float_status;
    return float80_silence_nan(float64_to_float80(std::bit_cast<uint64_t>(d), st), st);
}

double st_double(CPUX86State *env, int i)
{
    return x87_to_host_double(env, fpu_st(env, i));
}

void set_st(CPUX86State *env, int i, double d)
{
    fpu_st(env, i) = x87_from_host_double(env, d);
}

void clear_codes_set_c2(CPUX86State *env)
{
    env->fpus = uint16_t((env->fpus & ~FPUS_CC) | FPUS_C2);
}

// Out of range sets C2 and leaves everything else; a NaN is in range.
bool trig_out_of_range(CPUX86State *env, double x)
{
    if (x > kTrigBound || x < -kTrigBound) {
        env->fpus |= FPUS_C2;
        return true;
    }
    return false;
}

int exponent_field(Float80 v)
{
    return v.sign_exponent & F80_EXP_MASK;
}

enum class RemRounding { Nearest, TowardZero };

// A finite nonzero value of a supported encoding as sig * 2^(exp - 16383 -
// 63), sig normalised (denormals and pseudo-denormals get an exponent below
// 1).
struct Unpacked {
    bool sign;
    int32_t exp;
    uint64_t sig;
};

Unpacked unpack_finite(Float80 v)
{
    Unpacked u{(v.sign_exponent & F80_SIGN) != 0, exponent_field(v), v.significand};
    if (u.exp == 0) {
        normalize_float80_subnormal(u.sig, &u.exp, &u.sig);
    }
    return u;
}

bool is_zero(Float80 v)
{
    return exponent_field(v) == 0 && v.significand == 0;
}

bool is_finite_nonzero(Float80 v)
{
    return !float80_invalid_encoding(v) && exponent_field(v) != F80_EXP_MASK && !is_zero(v);
}

// From this exponent gap on a partial remainder takes one step.
constexpr int kPartialRemainderGap = 64;

using Uint128 = unsigned __int128;

// Clears C2 and puts the quotient's three low bits Q2 Q1 Q0 in C0 C3 C1.
void set_quotient_codes(CPUX86State *env, uint64_t q)
{
    uint16_t codes = 0;
    codes |= (q & 4) ? FPUS_C0 : 0;
    codes |= (q & 2) ? FPUS_C3 : 0;
    codes |= (q & 1) ? FPUS_C1 : 0;
    env->fpus = uint16_t((env->fpus & ~FPUS_CC) | codes);
}

// sign * sig * 2^(exp - 16383 - 63 - 64), exactly representable; a zero
// keeps the given sign.
Float80 pack_exact(bool sign, int32_t exp, Uint128 sig, FloatStatus *st)
{
    if (sig == 0) {
        return make_f80(sign ? F80_SIGN : 0, 0);
    }
    return normalize_pack_rounded_float80(80, sign, exp, uint64_t(sig >> 64), uint64_t(sig), st);
}

// FPREM and FPREM1 on exact integers: the significands and a 128-bit
// quotient, the scale by exponent arithmetic, so every operand pair of the
// format works and the result is exact.
//
// An exponent gap D below 64 gives the whole remainder: C2 clear, the
// quotient's low bits in C0 C3 C1, the quotient truncated (FPREM) or
// rounded to nearest even (FPREM1).  A larger gap takes one partial step
// that truncates in both forms and takes N = 32 + D mod 32 bits of the
// quotient (each processor picks its own N between 32 and 63; this is the
// one of the x87 these helpers were checked against): the gap left is at
// most D - N, C2 is set, the other codes are cleared.  A loop until C2
// clears so ends on the exact remainder whatever N was.  A zero remainder
// has the dividend's sign.
//
// Zeros, infinities, NaNs and unsupported encodings take the library's
// remainder rules (invalid for an infinite dividend or a zero divisor,
// reported as IE); a NaN result keeps C0 and C3 and clears C1 and C2, a
// dividend returned as it is (zero, or over an infinity) clears them all.
void partial_remainder(CPUX86State *env, RemRounding rounding)
{
    const Float80 a = fpu_st(env, 0);
    const Float80 b = fpu_st(env, 1);
    if (!is_finite_nonzero(a) || !is_finite_nonzero(b)) {
        const Float80 r =
            x87_reported(env, [&](FloatStatus *st) { return float80_rem(a, b, st); });
        const bool nan = exponent_field(r) == F80_EXP_MASK;
        env->fpus &= uint16_t(nan ? ~(FPUS_C1 | FPUS_C2) : ~FPUS_CC);
        fpu_st(env, 0) = r;
        return;
    }
    const Unpacked ua = unpack_finite(a);
    const Unpacked ub = unpack_finite(b);
    const int32_t d = ua.exp - ub.exp;
    FloatStatus *st = &env->fpu_float_status;

    if (d >= kPartialRemainderGap) {
        // ST0 - ST1 * QQ * 2^(D - N): the remainder of sig_a * 2^N over
        // sig_b, in units of ST1 * 2^(D - N).
        const int n = 32 + d % 32;
        const Uint128 r = (Uint128(ua.sig) << n) % ub.sig;
        clear_codes_set_c2(env);
        fpu_st(env, 0) = pack_exact(ua.sign, ub.exp + d - n + 64, r, st);
        return;
    }
    if (d < -1) {
        set_quotient_codes(env, 0);
        fpu_st(env, 0) = pack_exact(ua.sign, ua.exp + 64, ua.sig, st);
        return;
    }
    // In units of half the divisor's least significant bit, so that a gap of
    // -1 (an FPREM1 quotient of 1) fits the same arithmetic.
    const Uint128 num = Uint128(ua.sig) << (d + 1);
    const Uint128 den = Uint128(ub.sig) << 1;
    uint64_t q = uint64_t(num / den);
    Uint128 r = num % den;
    bool sign = ua.sign;
    if (rounding == RemRounding::Nearest && (2 * r > den || (2 * r == den && (q & 1)))) {
        q++;
        r = den - r;
        sign = !sign;
    }
    set_quotient_codes(env, q);
    fpu_st(env, 0) = pack_exact(sign, ub.exp - 1 + 64, r, st);
}

} // namespace

void helper_f2xm1(CPUX86State *env)
{
    set_st(env, 0, std::pow(2.0, st_double(env, 0)) - 1.0);
}

void helper_fyl2x(CPUX86State *env)
{
    const double x = st_double(env, 0);
    if (x > 0) {
        const double y = st_double(env, 1);
        set_st(env, 1, (std::log(x) / kLn2) * y);
        fpu_pop(env);
    } else {
        clear_codes_set_c2(env);
    }
}

void helper_fyl2xp1(CPUX86State *env)
{
    const double x = st_double(env, 0);
    if (x + 1.0 > 0) {
        const double y = st_double(env, 1);
        set_st(env, 1, (std::log(x + 1.0) / kLn2) * y);
        fpu_pop(env);
    } else {
        clear_codes_set_c2(env);
    }
}

void helper_fptan(CPUX86State *env)
{
    const double x = st_double(env, 0);
    if (trig_out_of_range(env, x)) {
        return;
    }
    set_st(env, 0, std::tan(x));
    fpu_push(env);
    fpu_st(env, 0) = make_f80(0x3fff, F80_INTEGER_BIT);
    env->fpus &= ~FPUS_C2;
}

void helper_fpatan(CPUX86State *env)
{
    const double x = st_double(env, 0);
    const double y = st_double(env, 1);
    set_st(env, 1, std::atan2(y, x));
    fpu_pop(env);
}

void helper_fsin(CPUX86State *env)
{
    const double x = st_double(env, 0);
    if (trig_out_of_range(env, x)) {
        return;
    }
    set_st(env, 0, std::sin(x));
    env->fpus &= ~FPUS_C2;
}

void helper_fcos(CPUX86State *env)
{
    const double x = st_double(env, 0);
    if (trig_out_of_range(env, x)) {
        return;
    }
    set_st(env, 0, std::cos(x));
    env->fpus &= ~FPUS_C2;
}

void helper_fsincos(CPUX86State *env)
{
    const double x = st_double(env, 0);
    if (trig_out_of_range(env, x)) {
        return;
    }
    set_st(env, 0, std::sin(x));
    fpu_push(env);
    set_st(env, 0, std::cos(x));
    env->fpus &= ~FPUS_C2;
}

void helper_fprem(CPUX86State *env)
{
    partial_remainder(env, RemRounding::TowardZero);
}

void helper_fprem1(CPUX86State *env)
{
    partial_remainder(env, RemRounding::Nearest);
}

// A negative sign (-0 and negative NaNs too) sets C2; the root is taken
// in every case.  A negative nonzero operand, a signalling NaN or an
// unsupported encoding is invalid (IE, the indefinite); -0 is its own root.
void helper_fsqrt(CPUX86State *env)
{
    Float80 &d = fpu_st(env, 0);
    const Float80 v = d;
    if (v.sign_exponent & F80_SIGN) {
        clear_codes_set_c2(env);
    }
    // The shortcut raises neither invalid nor division by zero, so nothing
    // is reported and the library's flags need no saving around it.
    FloatStatus *st = &env->fpu_float_status;
    if (Float80 r; float80_host_op(softfloat_host::HostOp::sqrt, v, v, st, &r)) {
        d = r;
        return;
    }
    d = x87_reported(env, [&](FloatStatus *status) { return float80_sqrt(v, status); });
}

void helper_frndint(CPUX86State *env)
{
    Float80 &v = fpu_st(env, 0);
    v = float80_round_to_int(v, &env->fpu_float_status);
}

// An unsupported encoding (an unnormal, pseudo-infinity or pseudo-NaN) in
// either register is invalid: IE and the indefinite.  Otherwise a NaN in
// ST1 (either kind) is copied into ST0 as it is, and ST0 is scaled by ST1
// truncated to an integer.
void helper_fscale(CPUX86State *env)
{
    const Float80 n = fpu_st(env, 1);
    FloatStatus *st = &env->fpu_float_status;
    if (float80_invalid_encoding(n) || float80_invalid_encoding(fpu_st(env, 0))) {
        float_raise(float_flag_invalid, st);
        x87_set_exception(env, FPUS_IE);
        fpu_st(env, 0) = float80_default_nan(st);
        return;
    }
    if ((n.sign_exponent & F80_EXP_MASK) == F80_EXP_MASK && (n.significand << 1) != 0) {
        fpu_st(env, 0) = n;
        return;
    }
    const int32_t k = float80_to_int32_round_to_zero(n, st);
    // Scaling keeps the operand's 64 bits whatever the precision control
    // says (only overflow and underflow round).
    const int8_t precision = st->extended_rounding_precision;
    st->extended_rounding_precision = 80;
    Float80 &v = fpu_st(env, 0);
    v = x87_reported(env, [&](FloatStatus *s) { return float80_scalbn(v, k, s); });
    st->extended_rounding_precision = precision;
}

// The exponent field is used as it stands: denormals, infinities and NaNs
// get no treatment of their own.  A zero gives -infinity with the library's
// divide-by-zero flag (not ZE in the status word).
void helper_fxtract(CPUX86State *env)
{
    const Float80 v = fpu_st(env, 0);
    const int e = exponent_field(v);
    if (e == 0 && v.significand == 0) {
        fpu_st(env, 0) = float80_div(make_f80(0xbfff, F80_INTEGER_BIT), make_f80(0, 0),
                                     &env->fpu_float_status);
        fpu_push(env);
        fpu_st(env, 0) = v;
        return;
    }
    fpu_st(env, 0) = int32_to_float80(e - 0x3fff);
    fpu_push(env);
    fpu_st(env, 0) = make_f80(uint16_t((v.sign_exponent & F80_SIGN) | 0x3fff), v.significand);
}
