// x87 transcendental and partial-remainder instructions, computed in host
// double precision: the operands are narrowed to binary64 under the x87
// rounding control, the host maths library computes, and the result is
// widened back (so its last bits follow that library).  FSQRT, FRNDINT,
// FSCALE and FXTRACT stay in extended precision.
//
// None of these reports in the status word's exception bits: domain errors
// show as C2 and NaN results, and the conversions' flags accumulate in
// fpu_float_status.
#include "util/osdep.h"

#include <bit>
#include <cmath>

#include "fpu-helper.h"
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

void partial_remainder(CPUX86State *env, RemRounding rounding)
{
    double a = st_double(env, 0);
    const double b = st_double(env, 1);
    const int d = exponent_field(fpu_st(env, 0)) - exponent_field(fpu_st(env, 1));

    if (std::isinf(a) || std::isnan(a) || std::isnan(b) || b == 0.0) {
        fpu_st(env, 0) = x87_from_host_double(env, std::bit_cast<double>(0xfff8000000000000ull));
        env->fpus &= ~FPUS_CC;
        return;
    }
    if (d < 0) {
        env->fpus &= ~FPUS_CC;
        return;
    }
    if (d < 53) {
        double q = a / b;
        if (rounding == RemRounding::Nearest) {
            q = std::rint(q);
        } else {
            q = q >= 0 ? std::floor(q) : std::ceil(q);
        }
        a = a - b * q;
        // |q| stays below 2^54 here; the guard only keeps the conversion
        // defined for operands that narrowing pushed apart.
        const double aq = std::fabs(q);
        const int64_t k = aq < 9223372036854775808.0 ? int64_t(aq) : 0;
        uint16_t codes = 0;
        if (k & 4) {
            codes |= FPUS_C0;
        }
        if (k & 2) {
            codes |= FPUS_C3;
        }
        if (k & 1) {
            codes |= FPUS_C1;
        }
        env->fpus = uint16_t((env->fpus & ~FPUS_CC) | codes);
    } else {
        env->fpus |= FPUS_C2;
        const double s = rounding == RemRounding::Nearest ? std::pow(2.0, d - 50)
                                                          : std::pow(2.0, d - (32 + d % 32));
        const double t = std::trunc((a / b) / s);
        a = a - b * t * s;
    }
    fpu_st(env, 0) = x87_from_host_double(env, a);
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
// in every case.
void helper_fsqrt(CPUX86State *env)
{
    Float80 &v = fpu_st(env, 0);
    if (v.sign_exponent & F80_SIGN) {
        clear_codes_set_c2(env);
    }
    v = float80_sqrt(v, &env->fpu_float_status);
}

void helper_frndint(CPUX86State *env)
{
    Float80 &v = fpu_st(env, 0);
    v = float80_round_to_int(v, &env->fpu_float_status);
}

// A NaN in ST1 (either kind) is copied into ST0 as it is.  Otherwise ST0
// is scaled by ST1 truncated to an integer.
void helper_fscale(CPUX86State *env)
{
    const Float80 n = fpu_st(env, 1);
    if ((n.sign_exponent & F80_EXP_MASK) == F80_EXP_MASK && (n.significand << 1) != 0) {
        fpu_st(env, 0) = n;
        return;
    }
    FloatStatus *st = &env->fpu_float_status;
    const int32_t k = float80_to_int32_round_to_zero(n, st);
    // Scaling keeps the operand's 64 bits whatever the precision control
    // says (only overflow and underflow round).
    const int8_t precision = st->extended_rounding_precision;
    st->extended_rounding_precision = 80;
    Float80 &v = fpu_st(env, 0);
    v = float80_scalbn(v, k, st);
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
