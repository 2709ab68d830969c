// 2^x for binary32 and log2 for binary32 and binary64.  Neither is correctly
// rounded: 2^x sums a fixed 15-term series in binary64 whatever the size of
// x, and log2 truncates after as many bits as the format's fraction has.
#include "util/osdep.h"

#include "fpu/softfloat.h"

namespace {

// 1/k! for k = 1..15, each the nearest binary64.
constexpr float64 FLOAT32_EXP2_COEFFICIENTS[15] = {
    UINT64_C(0x3ff0000000000000), UINT64_C(0x3fe0000000000000), UINT64_C(0x3fc5555555555555),
    UINT64_C(0x3fa5555555555555), UINT64_C(0x3f81111111111111), UINT64_C(0x3f56c16c16c16c17),
    UINT64_C(0x3f2a01a01a01a01a), UINT64_C(0x3efa01a01a01a01a), UINT64_C(0x3ec71de3a556c734),
    UINT64_C(0x3e927e4fb7789f5c), UINT64_C(0x3e5ae64567f544e4), UINT64_C(0x3e21eed8eff8d898),
    UINT64_C(0x3de6124613a86d09), UINT64_C(0x3da93974a8c07c9d), UINT64_C(0x3d6ae7f3e733b81f),
};

constexpr float64 float64_ln2 = UINT64_C(0x3fe62e42fefa39ef);
constexpr float64 float64_one = UINT64_C(0x3ff0000000000000);
constexpr float32 float32_one = 0x3f800000;

} // namespace

// Uses 2^x = e^(x ln 2): the argument is scaled by ln 2 in binary64, the exponential series is
// summed there, and the rounding to binary32 comes last.
float32 float32_exp2(float32 a, FloatStatus *status)
{
    a = float32_flush_input_denormal(a, status);
    bool sign = float32_sign(a);
    int exp = float32_exp(a);
    uint32_t frac = float32_frac(a);

    if (exp == 0xff) {
        if (frac) {
            return float32_propagate_nan(a, 0, status);
        }
        // 2^-inf is +0, and 2^+inf is +inf, which is a itself.
        return sign ? 0 : a;
    }
    if (exp == 0 && frac == 0) {
        return float32_one;
    }

    // Set for whatever nonzero finite x gets here, so even 2^1 reports inexact.
    float_raise(float_flag_inexact, status);
    float64 x = float64_mul(float32_to_float64(a, status), float64_ln2, status);
    // r begins as the k = 0 term; at the top of pass k, xn holds x^k to pair with 1/k!.
    float64 r = float64_one;
    float64 xn = x;
    for (float64 coefficient : FLOAT32_EXP2_COEFFICIENTS) {
        r = float64_add(r, float64_mul(xn, coefficient, status), status);
        xn = float64_mul(xn, x, status);
    }
    return float64_to_float32(r, status);
}

float32 float32_log2(float32 a, FloatStatus *status)
{
    a = float32_flush_input_denormal(a, status);
    bool sign = float32_sign(a);
    int exp = float32_exp(a);
    uint32_t sig = float32_frac(a);

    // Tested ahead of the sign, so -0 gives -inf like +0.
    if (exp == 0) {
        if (sig == 0) {
            return pack_float32(1, 0xff, 0);
        }
        normalize_float32_subnormal(sig, &exp, &sig);
    }
    if (sign) {
        float_raise(float_flag_invalid, status);
        return float32_default_nan(status);
    }
    if (exp == 0xff) {
        if (sig) {
            return float32_propagate_nan(a, 0, status);
        }
        return a;
    }

    // Fixed point with 23 fraction bits: the integer part is the exponent,
    // each squaring of the significand yields one more fraction bit.
    exp -= 0x7f;
    // For a = 3.0, exp is 1 and the significand 1.5; its square 2.25 is halved to 1.125 and bit 22
    // is set, making z 1.5 on the way to 1.585.
    sig |= 0x00800000;
    bool negative = exp < 0;
    // A negative exponent goes in as two's complement and the fraction bits still add upwards:
    // log2(0.75) is -1 plus log2(1.5). The negation after the loop recovers the magnitude.
    uint32_t z = (uint32_t)exp << 23;
    for (uint32_t bit = UINT32_C(1) << 22; bit != 0; bit >>= 1) {
        sig = (uint32_t)(((uint64_t)sig * sig) >> 23);
        if (sig & 0x01000000) {
            sig >>= 1;
            z |= bit;
        }
    }
    if (negative) {
        z = 0 - z;
    }
    // 0x85 fits 23 fraction bits when the packer has its unit at bit 30 and takes an exponent one
    // below the biased one: 0x85 + 1 - 0x7f = 7 = 30 - 23.
    return normalize_pack_rounded_float32(negative, 0x85, z, status);
}

float64 float64_log2(float64 a, FloatStatus *status)
{
    a = float64_flush_input_denormal(a, status);
    bool sign = float64_sign(a);
    int exp = float64_exp(a);
    uint64_t sig = float64_frac(a);

    if (exp == 0) {
        if (sig == 0) {
            return pack_float64(1, 0x7ff, 0);
        }
        normalize_float64_subnormal(sig, &exp, &sig);
    }
    if (sign) {
        float_raise(float_flag_invalid, status);
        return float64_default_nan(status);
    }
    if (exp == 0x7ff) {
        if (sig) {
            return float64_propagate_nan(a, 0, status);
        }
        return a;
    }

    exp -= 0x3ff;
    sig |= UINT64_C(0x0010000000000000);
    bool negative = exp < 0;
    uint64_t z = (uint64_t)(int64_t)exp << 52;
    for (uint64_t bit = UINT64_C(1) << 51; bit != 0; bit >>= 1) {
        uint64_t hi, lo;
        mul64_to_128(sig, sig, &hi, &lo);
        // The square has 104 fraction bits; this drops the low 52 across both words. Bit 53 then
        // marks a square of 2 or more.
        sig = (hi << 12) | (lo >> 52);
        if (sig & (UINT64_C(1) << 53)) {
            sig >>= 1;
            z |= bit;
        }
    }
    if (negative) {
        z = 0 - z;
    }
    return normalize_pack_rounded_float64(negative, 0x408, z, status);
}
