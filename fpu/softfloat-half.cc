// Conversions between half precision and binary32/binary64, in IEEE binary16
// or in the alternative half format, whose exponent 31 holds ordinary numbers
// (no infinities, no NaNs; largest magnitude 131008).  Half results are never
// flushed to zero.
#include "util/osdep.h"

#include "fpu/softfloat.h"
#include "softfloat-binary-layout.h"

float16 float16_flush_input_denormal(float16 a, FloatStatus *status)
{
    return flush_binary_input_denormal(a, status);
}

void normalize_float16_subnormal(uint32_t frac, int *exp, uint32_t *sig)
{
    normalize_binary_subnormal<float16>(frac, exp, sig);
}

// What to add to sig so that truncating the mask bits rounds it.
static uint32_t half_rounding_increment(uint32_t sig, uint32_t mask, bool sign,
                                        FloatRoundingMode mode)
{
    uint32_t half = (mask + 1) >> 1;
    switch (mode) {
    case float_round_nearest_even:
        // A tie rounds up only from an odd kept bit.
        return (sig & mask) == half ? sig & (half << 1) : half;
    case float_round_ties_away:
        return half;
    case float_round_up:
        return sign ? 0 : mask;
    case float_round_down:
        return sign ? mask : 0;
    default:
        // Toward zero, and every other mode value, truncates.
        return 0;
    }
}

float16 pack_rounded_float16(bool sign, int exp, uint32_t sig, bool ieee, FloatStatus *status)
{
    const int max_exp = ieee ? 29 : 30;

    // Below the smallest denormal's half every bit is rounded away; such a
    // value is first reduced, with its lost bits jammed, to the exponent at
    // which that is still so, so that a directed rounding away from zero
    // still gives the smallest denormal.
    if (exp < -11) {
        sig = shift32_right_jamming(sig, -11 - exp);
        exp = -11;
    }

    uint32_t mask;
    if (exp >= 1) {
        mask = 0x00001fff;
    } else {
        mask = 0x00ffffff >> (11 + exp);
    }
    uint32_t inc = half_rounding_increment(sig, mask, sign, status->rounding_mode);

    bool carry = sig + inc >= 0x01000000;
    if (exp > max_exp || (exp == max_exp && carry)) {
        if (ieee) {
            // As in every IEEE format, a rounding that never goes away from
            // zero (toward zero, or directed toward the other side) stops at
            // the largest finite value instead of infinity.
            float_raise(float_flag_overflow | float_flag_inexact, status);
            bool to_max = status->rounding_mode == float_round_to_zero ||
                          status->rounding_mode > float_round_ties_away ||
                          (status->rounding_mode == float_round_up && sign) ||
                          (status->rounding_mode == float_round_down && !sign);
            return to_max ? pack_float16(sign, 0x1e, 0x3ff) : pack_float16(sign, 0x1f, 0);
        }
        float_raise(float_flag_invalid, status);
        return pack_float16(sign, 0x1f, 0x3ff);
    }

    // Tininess after rounding is judged at the normal precision (as if the
    // exponent were unbounded), not at the denormal one: a value that only
    // the coarser denormal rounding carries to the smallest normal is tiny.
    bool tiny =
        exp < 0 &&
        (status->tininess_mode == tininess_before_rounding || exp < -1 ||
         sig + half_rounding_increment(sig, 0x00001fff, sign, status->rounding_mode) < 0x01000000);
    if (sig & mask) {
        float_raise(float_flag_inexact, status);
        if (tiny) {
            float_raise(float_flag_underflow, status);
        }
    }
    sig += inc;
    if (carry) {
        sig >>= 1;
        exp++;
    }
    if (exp < -10) {
        return pack_float16(sign, 0, 0);
    }
    if (exp < 0) {
        sig >>= -exp;
        exp = 0;
    }
    return pack_float16(sign, exp, sig >> 13);
}

float32 float16_to_float32(float16 a, bool ieee, FloatStatus *status)
{
    bool sign = float16_sign(a);
    int exp = float16_exp(a);
    uint32_t frac = float16_frac(a);

    if (exp == 0x1f && ieee) {
        if (frac) {
            return common_nan_to_float32(float16_to_common_nan(a, status), status);
        }
        return pack_float32(sign, 0xff, 0);
    }
    if (exp == 0) {
        if (frac == 0) {
            return pack_float32(sign, 0, 0);
        }
        normalize_float16_subnormal(frac, &exp, &frac);
        exp--;
    }
    return pack_float32(sign, exp + 0x70, frac << 13);
}

float64 float16_to_float64(float16 a, bool ieee, FloatStatus *status)
{
    bool sign = float16_sign(a);
    int exp = float16_exp(a);
    uint32_t frac = float16_frac(a);

    if (exp == 0x1f && ieee) {
        if (frac) {
            return common_nan_to_float64(float16_to_common_nan(a, status), status);
        }
        return pack_float64(sign, 0x7ff, 0);
    }
    if (exp == 0) {
        if (frac == 0) {
            return pack_float64(sign, 0, 0);
        }
        normalize_float16_subnormal(frac, &exp, &frac);
        exp--;
    }
    return pack_float64(sign, exp + 0x3f0, (uint64_t)frac << 42);
}

// An infinity or NaN of a wider format.  IEEE half keeps it (the NaN is
// converted only then, so its flags are raised once); the alternative half
// format has neither, so both are invalid: a NaN gives zero and an infinity
// the largest magnitude.
template <typename ToCommonNaN>
static float16 special_to_float16(bool sign, bool is_nan, bool ieee, FloatStatus *status,
                                  ToCommonNaN to_common_nan)
{
    if (is_nan) {
        if (ieee) {
            return common_nan_to_float16(to_common_nan(), status);
        }
        float_raise(float_flag_invalid, status);
        return pack_float16(sign, 0, 0);
    }
    if (ieee) {
        return pack_float16(sign, 0x1f, 0);
    }
    float_raise(float_flag_invalid, status);
    return pack_float16(sign, 0x1f, 0x3ff);
}

// Shared tail of the narrowing conversions: frac holds 23 fraction bits.
static float16 narrow_to_float16(bool sign, int exp, uint32_t frac, int bias_adjust, bool ieee,
                                 FloatStatus *status)
{
    if (exp == 0 && frac == 0) {
        return pack_float16(sign, 0, 0);
    }
    // Denormal inputs get the integer bit too: they lie so far below the
    // half range that they end as a zero (or the smallest denormal under a
    // directed rounding) either way.
    return pack_rounded_float16(sign, exp - bias_adjust, frac | 0x00800000, ieee, status);
}

float16 float32_to_float16(float32 a, bool ieee, FloatStatus *status)
{
    a = float32_flush_input_denormal(a, status);
    bool sign = float32_sign(a);
    int exp = float32_exp(a);
    uint32_t frac = float32_frac(a);

    if (exp == 0xff) {
        return special_to_float16(sign, frac != 0, ieee, status,
                                  [&] { return float32_to_common_nan(a, status); });
    }
    return narrow_to_float16(sign, exp, frac, 0x71, ieee, status);
}

float16 float64_to_float16(float64 a, bool ieee, FloatStatus *status)
{
    a = float64_flush_input_denormal(a, status);
    bool sign = float64_sign(a);
    int exp = float64_exp(a);
    uint64_t frac = float64_frac(a);

    if (exp == 0x7ff) {
        return special_to_float16(sign, frac != 0, ieee, status,
                                  [&] { return float64_to_common_nan(a, status); });
    }
    uint32_t frac32 = (uint32_t)shift64_right_jamming(frac, 29);
    return narrow_to_float16(sign, exp, frac32, 0x3f1, ieee, status);
}
