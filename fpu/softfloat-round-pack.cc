// Bit-level rounding and packing of binary32 and binary64 results, input
// flushing, and the conversions between the two formats.
#include "util/osdep.h"

#include "fpu/softfloat.h"

float32 float32_flush_input_denormal(float32 a, FloatStatus *status)
{
    if (status->flush_inputs_to_zero && float32_exp(a) == 0 && float32_frac(a) != 0) {
        float_raise(float_flag_input_denormal, status);
        return a & 0x80000000;
    }
    return a;
}

float64 float64_flush_input_denormal(float64 a, FloatStatus *status)
{
    if (status->flush_inputs_to_zero && float64_exp(a) == 0 && float64_frac(a) != 0) {
        float_raise(float_flag_input_denormal, status);
        return a & UINT64_C(0x8000000000000000);
    }
    return a;
}

void normalize_float32_subnormal(uint32_t frac, int *exp, uint32_t *sig)
{
    int shift = count_leading_zeros32(frac) - 8;
    *sig = frac << shift;
    *exp = 1 - shift;
}

void normalize_float64_subnormal(uint64_t frac, int *exp, uint64_t *sig)
{
    int shift = count_leading_zeros64(frac) - 11;
    *sig = frac << shift;
    *exp = 1 - shift;
}

float32 pack_rounded_float32(bool sign, int exp, uint32_t sig, FloatStatus *status)
{
    const FloatRoundingMode mode = status->rounding_mode;
    uint32_t inc;
    switch (mode) {
    case float_round_nearest_even:
    case float_round_ties_away:
        inc = 0x40;
        break;
    case float_round_to_zero:
        inc = 0;
        break;
    case float_round_up:
        inc = sign ? 0 : 0x7f;
        break;
    case float_round_down:
        inc = sign ? 0x7f : 0;
        break;
    default:
        g_assert_not_reached();
    }

    uint32_t round_bits = sig & 0x7f;
    if ((uint32_t)exp >= 0xfd) {
        if (exp > 0xfd || (exp == 0xfd && ((sig + inc) & 0x80000000))) {
            float_raise(float_flag_overflow | float_flag_inexact, status);
            // With a zero increment the wrapped sum is the largest finite value.
            return pack_float32(sign, 0xff, 0) - (inc == 0);
        }
        if (exp < 0) {
            if (status->flush_to_zero) {
                float_raise(float_flag_output_denormal, status);
                return pack_float32(sign, 0, 0);
            }
            bool tiny = status->tininess_mode == tininess_before_rounding || exp < -1 ||
                        sig + inc < 0x80000000;
            sig = shift32_right_jamming(sig, -exp);
            exp = 0;
            round_bits = sig & 0x7f;
            if (tiny && round_bits) {
                float_raise(float_flag_underflow, status);
            }
        }
    }
    if (round_bits) {
        float_raise(float_flag_inexact, status);
    }
    sig = (sig + inc) >> 7;
    if (mode == float_round_nearest_even && round_bits == 0x40) {
        sig &= ~UINT32_C(1);
    }
    if (sig == 0) {
        exp = 0;
    }
    return pack_float32(sign, exp, sig);
}

float32 normalize_pack_rounded_float32(bool sign, int exp, uint32_t sig, FloatStatus *status)
{
    int shift = count_leading_zeros32(sig) - 1;
    return pack_rounded_float32(sign, exp - shift, sig << shift, status);
}

// Round to odd: an inexact result keeps an odd last bit, so that a later
// rounding to fewer bits sees it as inexact.
static uint64_t round_to_odd_increment(uint64_t sig)
{
    return (sig & 0x400) ? 0 : 0x3ff;
}

float64 pack_rounded_float64(bool sign, int exp, uint64_t sig, FloatStatus *status)
{
    const FloatRoundingMode mode = status->rounding_mode;
    uint64_t inc;
    switch (mode) {
    case float_round_nearest_even:
    case float_round_ties_away:
        inc = 0x200;
        break;
    case float_round_to_zero:
        inc = 0;
        break;
    case float_round_up:
        inc = sign ? 0 : 0x3ff;
        break;
    case float_round_down:
        inc = sign ? 0x3ff : 0;
        break;
    case float_round_to_odd:
        inc = round_to_odd_increment(sig);
        break;
    default:
        g_assert_not_reached();
    }

    uint64_t round_bits = sig & 0x3ff;
    if ((uint32_t)exp >= 0x7fd) {
        if (exp > 0x7fd || (exp == 0x7fd && ((sig + inc) & UINT64_C(0x8000000000000000)))) {
            float_raise(float_flag_overflow | float_flag_inexact, status);
            bool to_max = inc == 0 || mode == float_round_to_odd;
            return pack_float64(sign, 0x7ff, 0) - to_max;
        }
        if (exp < 0) {
            if (status->flush_to_zero) {
                float_raise(float_flag_output_denormal, status);
                return pack_float64(sign, 0, 0);
            }
            bool tiny = status->tininess_mode == tininess_before_rounding || exp < -1 ||
                        sig + inc < UINT64_C(0x8000000000000000);
            sig = shift64_right_jamming(sig, -exp);
            exp = 0;
            round_bits = sig & 0x3ff;
            if (tiny && round_bits) {
                float_raise(float_flag_underflow, status);
            }
            if (mode == float_round_to_odd) {
                inc = round_to_odd_increment(sig);
            }
        }
    }
    if (round_bits) {
        float_raise(float_flag_inexact, status);
    }
    sig = (sig + inc) >> 10;
    if (mode == float_round_nearest_even && round_bits == 0x200) {
        sig &= ~UINT64_C(1);
    }
    if (sig == 0) {
        exp = 0;
    }
    return pack_float64(sign, exp, sig);
}

float64 normalize_pack_rounded_float64(bool sign, int exp, uint64_t sig, FloatStatus *status)
{
    int shift = count_leading_zeros64(sig) - 1;
    return pack_rounded_float64(sign, exp - shift, sig << shift, status);
}

float64 float32_to_float64(float32 a, FloatStatus *status)
{
    a = float32_flush_input_denormal(a, status);
    bool sign = float32_sign(a);
    int exp = float32_exp(a);
    uint32_t frac = float32_frac(a);

    if (exp == 0xff) {
        if (frac) {
            return common_nan_to_float64(float32_to_common_nan(a, status), status);
        }
        return pack_float64(sign, 0x7ff, 0);
    }
    if (exp == 0) {
        if (frac == 0) {
            return pack_float64(sign, 0, 0);
        }
        normalize_float32_subnormal(frac, &exp, &frac);
        exp--;
    }
    return pack_float64(sign, exp + 0x380, (uint64_t)frac << 29);
}

float32 float64_to_float32(float64 a, FloatStatus *status)
{
    a = float64_flush_input_denormal(a, status);
    bool sign = float64_sign(a);
    int exp = float64_exp(a);
    uint64_t frac = float64_frac(a);

    if (exp == 0x7ff) {
        if (frac) {
            return common_nan_to_float32(float64_to_common_nan(a, status), status);
        }
        return pack_float32(sign, 0xff, 0);
    }
    uint32_t sig = (uint32_t)shift64_right_jamming(frac, 22);
    if (exp || sig) {
        sig |= 0x40000000;
        exp -= 0x381;
    }
    return pack_rounded_float32(sign, exp, sig, status);
}
