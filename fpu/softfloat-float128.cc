// IEEE 754 binary128: rounding and packing, conversions, arithmetic,
// remainder, square root, scaling and compares.
#include "util/osdep.h"

#include <algorithm>

#include "fpu/softfloat.h"
#include "softfloat-wide-compare.h"

namespace {

// The leading significand bit, which the format leaves implicit: 48 of the 112 fraction bits sit
// in the upper word, so it falls on bit 48 there.
constexpr uint64_t hidden_bit = UINT64_C(0x0001000000000000);
constexpr uint64_t all_ones = ~UINT64_C(0);
constexpr int32_t max_exp = 0x7fff;

Float128 float128_infinity(bool sign)
{
    return pack_float128(sign, max_exp, 0, 0);
}

Float128 float128_zero(bool sign)
{
    return pack_float128(sign, 0, 0, 0);
}

Float128 invalid_result(FloatStatus *status)
{
    float_raise(float_flag_invalid, status);
    return float128_default_nan(status);
}

// sig2 holds what lies below the last kept bit as a 64-bit fraction, its top bit worth one half.
// The nearest modes report an increment on an exact tie too; for ties-to-even the caller clears
// the last bit afterwards.
bool round_increment(FloatRoundingMode mode, bool sign, uint64_t sig1, uint64_t sig2)
{
    switch (mode) {
    case float_round_nearest_even:
    case float_round_ties_away:
        return (int64_t)sig2 < 0;
    case float_round_to_zero:
        return false;
    case float_round_up:
        return !sign && sig2;
    case float_round_down:
        return sign && sig2;
    // Adding one to an even sig1 just sets its last bit, so an inexact result ends odd and no
    // carry arises.
    case float_round_to_odd:
        return !(sig1 & 1) && sig2;
    default:
        g_assert_not_reached();
    }
}

} // namespace

// ---- Packing and rounding --------------------------------------------------------

void normalize_float128_subnormal(uint64_t sig0, uint64_t sig1, int32_t *exp, uint64_t *zsig0,
                                  uint64_t *zsig1)
{
    // Moves the leading one to bit 48 of the upper word and lowers the exponent to match;
    // denormals have the scale of exponent 1. The smallest one, sig1 = 1, has 63 leading zeros:
    // shift is 48, zsig0 becomes 2^48 and exp -48 - 63 = -111. At least one input word must be
    // nonzero.
    int shift;
    if (sig0 == 0) {
        shift = count_leading_zeros64(sig1) - 15;
        if (shift < 0) {
            *zsig0 = sig1 >> -shift;
            *zsig1 = sig1 << (shift & 63);
        } else {
            *zsig0 = sig1 << shift;
            *zsig1 = 0;
        }
        *exp = -shift - 63;
    } else {
        shift = count_leading_zeros64(sig0) - 15;
        short_shift128_left(sig0, sig1, shift, zsig0, zsig1);
        *exp = 1 - shift;
    }
}

// exp is one less than the biased exponent of the result, since the hidden bit still in sig0
// carries one into the exponent field when packed. For 1.0 it is 0x3ffe with sig0 = 2^48. The
// leading one is expected at bit 48, and sig2 is the fraction below sig1.
Float128 pack_rounded_float128(bool sign, int32_t exp, uint64_t sig0, uint64_t sig1, uint64_t sig2,
                               FloatStatus *status)
{
    FloatRoundingMode mode = status->rounding_mode;
    bool increment = round_increment(mode, sign, sig1, sig2);
    // Read as unsigned, a negative exp is huge, so one test catches both ends of the range.
    if ((uint32_t)exp >= 0x7ffd) {
        // 0x7ffd plus the hidden bit gives 0x7ffe, the largest finite exponent. There overflow
        // happens just when a significand of all ones is rounded up.
        if (exp > 0x7ffd ||
            (exp == 0x7ffd && eq128(UINT64_C(0x0001ffffffffffff), all_ones, sig0, sig1) &&
             increment)) {
            float_raise(float_flag_overflow | float_flag_inexact, status);
            if (mode == float_round_to_zero || (sign && mode == float_round_up) ||
                (!sign && mode == float_round_down) || mode == float_round_to_odd) {
                return pack_float128(sign, 0x7ffe, UINT64_C(0x0000ffffffffffff), all_ones);
            }
            return float128_infinity(sign);
        }
        if (exp < 0) {
            // Flush to zero takes only a result that is tiny by the
            // tininess mode: after rounding, one carried to the smallest
            // normal stands.
            bool tiny = status->tininess_mode == tininess_before_rounding || exp < -1 ||
                        !increment || lt128(sig0, sig1, UINT64_C(0x0001ffffffffffff), all_ones);
            if (tiny && status->flush_to_zero) {
                float_raise(float_flag_output_denormal, status);
                return float128_zero(sign);
            }
            // exp = -1 stands for exponent field 0, whose scale equals that of field 1, so the
            // shift is one place there and one more for each step down.
            shift128_extra_right_jamming(sig0, sig1, sig2, -exp, &sig0, &sig1, &sig2);
            exp = 0;
            if (tiny && sig2) {
                float_raise(float_flag_underflow, status);
            }
            // The shift has moved new bits into sig2, so the earlier decision no longer holds.
            increment = round_increment(mode, sign, sig1, sig2);
        }
    }
    if (sig2) {
        float_raise(float_flag_inexact, status);
    }
    if (increment) {
        // A carry out of an all-ones significand makes sig0 2^49, which packs as the next exponent
        // with a zero fraction.
        add128(sig0, sig1, 0, 1, &sig0, &sig1);
        // On a tie, one is added and the last bit cleared: an even sig1 returns to itself, an odd
        // one has already moved up to the even neighbour.
        if (mode == float_round_nearest_even && sig2 == UINT64_C(0x8000000000000000)) {
            sig1 &= ~UINT64_C(1);
        }
    } else if ((sig0 | sig1) == 0) {
        // A zero significand must not keep the exponent it came with, or it would pack as a
        // nonzero number.
        exp = 0;
    }
    return pack_float128(sign, exp, sig0, sig1);
}

// Takes a two-word significand with its leading one anywhere, and an exp that would suit
// pack_rounded_float128 if that one were at bit 48. It moves the leading one there and corrects
// exp by the same count.
Float128 normalize_pack_rounded_float128(bool sign, int32_t exp, uint64_t sig0, uint64_t sig1,
                                         FloatStatus *status)
{
    uint64_t sig2;
    if (sig0 == 0) {
        sig0 = sig1;
        sig1 = 0;
        exp -= 64;
    }
    int shift = count_leading_zeros64(sig0) - 15;
    if (shift >= 0) {
        sig2 = 0;
        short_shift128_left(sig0, sig1, shift, &sig0, &sig1);
    } else {
        // Bits above 48 mean a right shift, at most 15 places, and what falls off goes to sig2 for
        // rounding.
        shift128_extra_right_jamming(sig0, sig1, 0, -shift, &sig0, &sig1, &sig2);
    }
    exp -= shift;
    return pack_rounded_float128(sign, exp, sig0, sig1, sig2, status);
}

// The value is abs plus frac / 2^64, negated when sign is set. It is rounded to an integer first
// and its range judged afterwards.
uint64_t pack_rounded_uint64(bool sign, uint64_t abs, uint64_t frac, FloatStatus *status)
{
    FloatRoundingMode mode = status->rounding_mode;
    bool increment;
    switch (mode) {
    case float_round_nearest_even:
    case float_round_ties_away:
        increment = (int64_t)frac < 0;
        break;
    case float_round_to_zero:
        increment = false;
        break;
    case float_round_up:
        increment = !sign && frac;
        break;
    case float_round_down:
        increment = sign && frac;
        break;
    default:
        g_assert_not_reached();
    }
    if (increment) {
        ++abs;
        if (abs == 0) {
            float_raise(float_flag_invalid, status);
            return all_ones;
        }
        if (mode == float_round_nearest_even && frac == UINT64_C(0x8000000000000000)) {
            abs &= ~UINT64_C(1);
        }
    }
    // -0.25 rounds to 0 under nearest and passes as inexact; -0.75 rounds to -1 and gives 0 with
    // invalid alone.
    if (sign && abs) {
        float_raise(float_flag_invalid, status);
        return 0;
    }
    if (frac) {
        float_raise(float_flag_inexact, status);
    }
    return abs;
}

// ---- Conversions to quad ---------------------------------------------------------

Float128 int32_to_float128(int32_t a, FloatStatus *status)
{
    if (a == 0) {
        return float128_zero(0);
    }
    bool sign = a < 0;
    // Negating as unsigned also covers INT32_MIN, whose magnitude 2^31 has no int32_t.
    uint32_t abs = sign ? -(uint32_t)a : (uint32_t)a;
    // Puts the leading one at bit 48, where it adds one to the exponent field. For a = 1 the shift
    // is 31 + 17 = 48 and the exponent 0x402e - 48 = 0x3ffe, which packs as 0x3fff.
    int shift = count_leading_zeros32(abs) + 17;
    return pack_float128(sign, 0x402e - shift, (uint64_t)abs << shift, 0);
}

Float128 int64_to_float128(int64_t a, FloatStatus *status)
{
    if (a == 0) {
        return float128_zero(0);
    }
    bool sign = a < 0;
    uint64_t abs = sign ? -(uint64_t)a : (uint64_t)a;
    int shift = count_leading_zeros64(abs) + 49;
    uint64_t sig0, sig1;
    if (shift >= 64) {
        sig0 = abs << (shift - 64);
        sig1 = 0;
    } else {
        short_shift128_left(0, abs, shift, &sig0, &sig1);
    }
    return pack_float128(sign, 0x406e - shift, sig0, sig1);
}

Float128 uint64_to_float128(uint64_t a, FloatStatus *status)
{
    if (a == 0) {
        return float128_zero(0);
    }
    // 0x406e gives bit 0 of the lower word the weight 1: 112 fraction bits and a bias of 0x3fff
    // make 0x406f, less one for the hidden bit. 64 bits fit in 113, so nothing is rounded off.
    return normalize_pack_rounded_float128(0, 0x406e, 0, a, status);
}

Float128 float32_to_float128(float32 a, FloatStatus *status)
{
    a = float32_flush_input_denormal(a, status);
    uint32_t sig = float32_frac(a);
    int exp = float32_exp(a);
    bool sign = float32_sign(a);
    if (exp == 0xff) {
        if (sig) {
            return common_nan_to_float128(float32_to_common_nan(a, status), status);
        }
        return float128_infinity(sign);
    }
    if (exp == 0) {
        if (sig == 0) {
            return float128_zero(sign);
        }
        normalize_float32_subnormal(sig, &exp, &sig);
        // The normalized significand has its hidden bit in place, which packing adds to the
        // exponent, so one is taken off here.
        --exp;
    }
    // 0x3f80 is the difference of the biases, 0x3fff - 0x7f, and 25 aligns 23 fraction bits with
    // the 48 of the upper word.
    return pack_float128(sign, exp + 0x3f80, (uint64_t)sig << 25, 0);
}

Float128 float64_to_float128(float64 a, FloatStatus *status)
{
    a = float64_flush_input_denormal(a, status);
    uint64_t sig = float64_frac(a);
    int exp = float64_exp(a);
    bool sign = float64_sign(a);
    if (exp == 0x7ff) {
        if (sig) {
            return common_nan_to_float128(float64_to_common_nan(a, status), status);
        }
        return float128_infinity(sign);
    }
    if (exp == 0) {
        if (sig == 0) {
            return float128_zero(sign);
        }
        normalize_float64_subnormal(sig, &exp, &sig);
        --exp;
    }
    uint64_t sig0, sig1;
    shift128_right(sig, 0, 4, &sig0, &sig1);
    return pack_float128(sign, exp + 0x3c00, sig0, sig1);
}

Float128 float80_to_float128(Float80 a, FloatStatus *status)
{
    if (float80_invalid_encoding(a)) {
        return invalid_result(status);
    }
    uint64_t sig = float80_frac(a);
    int32_t exp = float80_exp(a);
    bool sign = float80_sign(a);
    if (float80_is_any_nan(a)) {
        return common_nan_to_float128(float80_to_common_nan(a, status), status);
    }
    uint64_t sig0, sig1;
    if (exp == 0) {
        // Exponent 0 holds denormals and pseudo-denormals alike at the
        // smallest normal scale: keeping the integer bit in place lets a
        // pseudo-denormal's integer bit carry into exponent 1 when packed
        // instead of being dropped.
        shift128_right(sig, 0, 15, &sig0, &sig1);
    } else {
        // Shifting left by one discards the explicit integer bit, which quad leaves implicit. Both
        // formats have the same bias, so the exponent passes unchanged, infinity included.
        shift128_right(sig << 1, 0, 16, &sig0, &sig1);
    }
    return pack_float128(sign, exp, sig0, sig1);
}

// ---- Conversions from quad -------------------------------------------------------

int32_t float128_to_int32(Float128 a, FloatStatus *status)
{
    uint64_t sig0 = float128_frac_high(a), sig1 = float128_frac_low(a);
    int32_t exp = float128_exp(a);
    bool sign = float128_sign(a);
    // A NaN is treated as positive, so its sign bit cannot choose the negative limit.
    if (exp == max_exp && (sig0 | sig1)) {
        sign = false;
    }
    if (exp) {
        sig0 |= hidden_bit;
    }
    sig0 |= sig1 != 0;
    // Leaves seven fraction bits for pack_rounded_int32: 1.0 has exponent 0x3fff, is shifted by
    // 41, and its hidden bit lands on bit 7. Without a shift the value is already 2^41 or more,
    // far out of range.
    int32_t shift = 0x4028 - exp;
    if (shift > 0) {
        sig0 = shift64_right_jamming(sig0, shift);
    }
    return pack_rounded_int32(sign, sig0, status);
}

int32_t float128_to_int32_round_to_zero(Float128 a, FloatStatus *status)
{
    uint64_t sig0 = float128_frac_high(a), sig1 = float128_frac_low(a);
    int32_t exp = float128_exp(a);
    bool sign = float128_sign(a);
    sig0 |= sig1 != 0;
    // Exponents above 0x401e mean 2^32 or more. The rest have an integer part that fits 32
    // unsigned bits, which the sign test further down relies on.
    if (exp > 0x401e) {
        if (exp == max_exp && sig0) {
            sign = false;
        }
        float_raise(float_flag_invalid, status);
        return sign ? INT32_MIN : INT32_MAX;
    }
    // Magnitudes below 1 have to leave here: -0.5 would give z = 0, which the sign test would take
    // for an overflow.
    if (exp < 0x3fff) {
        if (exp || sig0) {
            float_raise(float_flag_inexact, status);
        }
        return 0;
    }
    sig0 |= hidden_bit;
    int shift = 0x402f - exp;
    uint64_t saved = sig0;
    sig0 >>= shift;
    uint32_t z = (uint32_t)sig0;
    if (sign) {
        z = -z;
    }
    // A magnitude past the limit shows as a wrong sign: +2^31 reads as negative, while -2^31 keeps
    // its sign and is accepted.
    if (((int32_t)z < 0) != sign) {
        float_raise(float_flag_invalid, status);
        return sign ? INT32_MIN : INT32_MAX;
    }
    if ((sig0 << shift) != saved) {
        float_raise(float_flag_inexact, status);
    }
    return (int32_t)z;
}

int64_t float128_to_int64(Float128 a, FloatStatus *status)
{
    uint64_t sig0 = float128_frac_high(a), sig1 = float128_frac_low(a);
    int32_t exp = float128_exp(a);
    bool sign = float128_sign(a);
    if (exp) {
        sig0 |= hidden_bit;
    }
    // Lines up the units bit with bit 0 of sig0, leaving the fraction in sig1. Above 2^49 the
    // shift is to the left and pulls integer bits out of the lower word.
    int32_t shift = 0x402f - exp;
    if (shift <= 0) {
        if (exp > 0x403e) {
            float_raise(float_flag_invalid, status);
            if (!sign || float128_is_any_nan(a)) {
                return INT64_MAX;
            }
            return INT64_MIN;
        }
        short_shift128_left(sig0, sig1, -shift, &sig0, &sig1);
    } else {
        shift64_extra_right_jamming(sig0, sig1, shift, &sig0, &sig1);
    }
    return pack_rounded_int64(sign, sig0, sig1, status);
}

int64_t float128_to_int64_round_to_zero(Float128 a, FloatStatus *status)
{
    uint64_t sig0 = float128_frac_high(a), sig1 = float128_frac_low(a);
    int32_t exp = float128_exp(a);
    bool sign = float128_sign(a);
    if (exp) {
        sig0 |= hidden_bit;
    }
    int32_t shift = exp - 0x402f;
    uint64_t z;
    if (shift > 0) {
        // 0x403e means 2^63. At that size 49 fraction bits remain in the lower word, hence the
        // bound 2^49 on sig1 below.
        if (exp >= 0x403e) {
            // -2^63 plus a fraction that truncates away is the one value of
            // this size that fits.
            if (a.high_word == UINT64_C(0xc03e000000000000) &&
                sig1 < UINT64_C(0x0002000000000000)) {
                if (sig1) {
                    float_raise(float_flag_inexact, status);
                }
                return INT64_MIN;
            }
            float_raise(float_flag_invalid, status);
            if (!sign || float128_is_any_nan(a)) {
                return INT64_MAX;
            }
            return INT64_MIN;
        }
        z = (sig0 << shift) | (sig1 >> (64 - shift));
        if ((sig1 << shift) != 0) {
            float_raise(float_flag_inexact, status);
        }
    } else {
        if (exp < 0x3fff) {
            if (exp || sig0 || sig1) {
                float_raise(float_flag_inexact, status);
            }
            return 0;
        }
        z = sig0 >> -shift;
        // At shift 0 sig0 is all integer, and shift & 63 would keep the whole of it and report a
        // false inexact; hence the separate test. Otherwise the left shift isolates the bits below
        // the units place.
        if (sig1 || (shift != 0 && (sig0 << (shift & 63)) != 0)) {
            float_raise(float_flag_inexact, status);
        }
    }
    if (sign) {
        z = -z;
    }
    return (int64_t)z;
}

uint64_t float128_to_uint64(Float128 a, FloatStatus *status)
{
    uint64_t sig0 = float128_frac_high(a), sig1 = float128_frac_low(a);
    int32_t exp = float128_exp(a);
    bool sign = float128_sign(a);
    // Catches values of -1 and below, and NaNs with the sign bit set. Those between -1 and 0 go
    // on, since rounding may still bring them to 0.
    if (sign && exp > 0x3ffe) {
        float_raise(float_flag_invalid, status);
        return float128_is_any_nan(a) ? all_ones : 0;
    }
    if (exp) {
        sig0 |= hidden_bit;
    }
    int32_t shift = 0x402f - exp;
    if (shift <= 0) {
        if (exp > 0x403e) {
            float_raise(float_flag_invalid, status);
            return all_ones;
        }
        short_shift128_left(sig0, sig1, -shift, &sig0, &sig1);
    } else {
        shift64_extra_right_jamming(sig0, sig1, shift, &sig0, &sig1);
    }
    return pack_rounded_uint64(sign, sig0, sig1, status);
}

uint64_t float128_to_uint64_round_to_zero(Float128 a, FloatStatus *status)
{
    // Borrows the caller's status to reuse float128_to_uint64, so the mode has to be put back
    // before returning.
    FloatRoundingMode saved = status->rounding_mode;
    set_rounding_mode(float_round_to_zero, status);
    uint64_t z = float128_to_uint64(a, status);
    set_rounding_mode(saved, status);
    return z;
}

uint32_t float128_to_uint32_round_to_zero(Float128 a, FloatStatus *status)
{
    // Saved before the 64-bit conversion, because that step may raise inexact for a value that
    // proves too large for 32 bits.
    uint8_t saved = get_exception_flags(status);
    uint64_t z = float128_to_uint64_round_to_zero(a, status);
    if (z > 0xffffffff) {
        // Only invalid is new: any inexact of the 64-bit step is withdrawn.
        set_exception_flags(saved, status);
        float_raise(float_flag_invalid, status);
        return 0xffffffff;
    }
    return (uint32_t)z;
}

float32 float128_to_float32(Float128 a, FloatStatus *status)
{
    uint64_t sig0 = float128_frac_high(a), sig1 = float128_frac_low(a);
    int32_t exp = float128_exp(a);
    bool sign = float128_sign(a);
    if (exp == max_exp) {
        if (sig0 | sig1) {
            return common_nan_to_float32(float128_to_common_nan(a, status), status);
        }
        return pack_float32(sign, 0xff, 0);
    }
    sig0 |= sig1 != 0;
    // Moves bit 48 to bit 30, leaving seven bits below the 23 fraction bits for rounding; the last
    // is sticky and includes the lower word.
    uint32_t sig = (uint32_t)shift64_right_jamming(sig0, 18);
    // A true zero has to skip this, or the hidden bit would turn it into a number. 0x3f81 is the
    // bias difference 0x3f80 plus one for the hidden bit: 1.0 goes from 0x3fff to 0x7e.
    if (exp || sig) {
        sig |= 0x40000000;
        exp -= 0x3f81;
    }
    return pack_rounded_float32(sign, exp, sig, status);
}

float64 float128_to_float64(Float128 a, FloatStatus *status)
{
    uint64_t sig0 = float128_frac_high(a), sig1 = float128_frac_low(a);
    int32_t exp = float128_exp(a);
    bool sign = float128_sign(a);
    if (exp == max_exp) {
        if (sig0 | sig1) {
            return common_nan_to_float64(float128_to_common_nan(a, status), status);
        }
        return pack_float64(sign, 0x7ff, 0);
    }
    // 14 places take bit 48 to bit 62, leaving ten rounding bits under the 52 of the fraction.
    short_shift128_left(sig0, sig1, 14, &sig0, &sig1);
    sig0 |= sig1 != 0;
    if (exp || sig0) {
        sig0 |= UINT64_C(0x4000000000000000);
        exp -= 0x3c01;
    }
    return pack_rounded_float64(sign, exp, sig0, status);
}

Float80 float128_to_float80(Float128 a, FloatStatus *status)
{
    uint64_t sig0 = float128_frac_high(a), sig1 = float128_frac_low(a);
    int32_t exp = float128_exp(a);
    bool sign = float128_sign(a);
    if (exp == max_exp) {
        if (sig0 | sig1) {
            return common_nan_to_float80(float128_to_common_nan(a, status), status);
        }
        return pack_float80(sign, 0x7fff, UINT64_C(0x8000000000000000));
    }
    if (exp == 0) {
        if ((sig0 | sig1) == 0) {
            return pack_float80(sign, 0, 0);
        }
        normalize_float128_subnormal(sig0, sig1, &exp, &sig0, &sig1);
    } else {
        sig0 |= hidden_bit;
    }
    // Takes bit 48 to bit 63, the explicit integer bit; sig1 then holds the bits to round off.
    short_shift128_left(sig0, sig1, 15, &sig0, &sig1);
    return pack_rounded_float80(80, sign, exp, sig0, sig1, status);
}

// ---- Integral rounding -------------------------------------------------------------

Float128 float128_round_to_int(Float128 a, FloatStatus *status)
{
    int32_t exp = float128_exp(a);
    bool sign = float128_sign(a);
    FloatRoundingMode mode = status->rounding_mode;
    Float128 z;
    // From 2^48 up the upper word has no fraction bits, and from 2^112 (0x406f) the lower has none
    // either.
    if (exp >= 0x402f) {
        if (exp >= 0x406f) {
            if (float128_is_any_nan(a)) {
                return float128_propagate_nan(a, a, status);
            }
            return a;
        }
        // The units bit lies in the lower word, or is bit 0 of the upper one
        // (last_bit is 0 then).
        uint64_t last_bit = UINT64_C(2) << (0x406e - exp);
        uint64_t round_mask = last_bit - 1;
        // The rounding works on the packed words, so a carry out of the fraction runs into the
        // exponent and yields the next power of two.
        z = a;
        switch (mode) {
        case float_round_nearest_even:
            if (last_bit) {
                // Adds half a unit. If the bits below the units place are then all zero, it was a
                // tie, and clearing the units bit makes the result even.
                add128(z.high_word, z.low_word, 0, last_bit >> 1, &z.high_word, &z.low_word);
                if ((z.low_word & round_mask) == 0) {
                    z.low_word &= ~last_bit;
                }
            } else if ((int64_t)z.low_word < 0) {
                ++z.high_word;
                if ((z.low_word << 1) == 0) {
                    z.high_word &= ~UINT64_C(1);
                }
            }
            break;
        case float_round_ties_away:
            if (last_bit) {
                add128(z.high_word, z.low_word, 0, last_bit >> 1, &z.high_word, &z.low_word);
            } else if ((int64_t)z.low_word < 0) {
                ++z.high_word;
            }
            break;
        case float_round_to_zero:
            break;
        case float_round_up:
            if (!sign) {
                // Adding the mask carries into the units place when some fraction bit is set and
                // leaves an integer alone.
                add128(z.high_word, z.low_word, 0, round_mask, &z.high_word, &z.low_word);
            }
            break;
        case float_round_down:
            if (sign) {
                add128(z.high_word, z.low_word, 0, round_mask, &z.high_word, &z.low_word);
            }
            break;
        default:
            g_assert_not_reached();
        }
        z.low_word &= ~round_mask;
    } else {
        if (exp < 0x3fff) {
            if (((a.high_word << 1) | a.low_word) == 0) {
                return a;
            }
            float_raise(float_flag_inexact, status);
            // Separates exactly 0.5, a tie that goes to the even 0, from anything larger, which
            // goes to 1.
            bool fraction = float128_frac_high(a) | float128_frac_low(a);
            switch (mode) {
            case float_round_nearest_even:
                if (exp == 0x3ffe && fraction) {
                    return pack_float128(sign, 0x3fff, 0, 0);
                }
                break;
            case float_round_ties_away:
                if (exp == 0x3ffe) {
                    return pack_float128(sign, 0x3fff, 0, 0);
                }
                break;
            case float_round_down:
                return sign ? pack_float128(1, 0x3fff, 0, 0) : float128_zero(0);
            case float_round_up:
                return sign ? float128_zero(1) : pack_float128(0, 0x3fff, 0, 0);
            default:
                break;
            }
            return float128_zero(sign);
        }
        // Here the units bit is in the upper word. For 2.5, exponent 0x4000, it is bit 47: adding
        // 2^46 gives 3.0 with no bits below, a tie, and clearing bit 47 yields 2.0.
        uint64_t last_bit = UINT64_C(1) << (0x402f - exp);
        uint64_t round_mask = last_bit - 1;
        z.low_word = 0;
        z.high_word = a.high_word;
        switch (mode) {
        case float_round_nearest_even:
            z.high_word += last_bit >> 1;
            if (((z.high_word & round_mask) | a.low_word) == 0) {
                z.high_word &= ~last_bit;
            }
            break;
        case float_round_ties_away:
            z.high_word += last_bit >> 1;
            break;
        case float_round_to_zero:
            break;
        case float_round_up:
            if (!sign) {
                // Bit 0 lies below the units place here, so it can stand for the lower word; the
                // mask then rounds up even if that word holds the sole fraction bits. The final
                // masking clears it.
                z.high_word |= a.low_word != 0;
                z.high_word += round_mask;
            }
            break;
        case float_round_down:
            if (sign) {
                z.high_word |= a.low_word != 0;
                z.high_word += round_mask;
            }
            break;
        default:
            g_assert_not_reached();
        }
        z.high_word &= ~round_mask;
    }
    if (z.low_word != a.low_word || z.high_word != a.high_word) {
        float_raise(float_flag_inexact, status);
    }
    return z;
}

// ---- Addition and subtraction --------------------------------------------------------

Float128 add_float128_magnitudes(Float128 a, Float128 b, bool sign, FloatStatus *status)
{
    // Adds the magnitudes and gives the result the sign passed in. The sign of b is not used for
    // it, which lets float128_sub hand over b unchanged.
    uint64_t a_sig0 = float128_frac_high(a), a_sig1 = float128_frac_low(a);
    uint64_t b_sig0 = float128_frac_high(b), b_sig1 = float128_frac_low(b);
    int32_t a_exp = float128_exp(a), b_exp = float128_exp(b);
    int32_t exp_diff = a_exp - b_exp;
    int32_t z_exp;
    uint64_t z_sig0, z_sig1, z_sig2;

    if (exp_diff > 0) {
        if (a_exp == max_exp) {
            if (a_sig0 | a_sig1) {
                return float128_propagate_nan(a, b, status);
            }
            return a;
        }
        // A denormal has the scale of exponent 1 and no hidden bit, so the distance to a is one
        // less than the fields suggest.
        if (b_exp == 0) {
            --exp_diff;
        } else {
            b_sig0 |= hidden_bit;
        }
        shift128_extra_right_jamming(b_sig0, b_sig1, 0, exp_diff, &b_sig0, &b_sig1, &z_sig2);
        z_exp = a_exp;
    } else if (exp_diff < 0) {
        if (b_exp == max_exp) {
            if (b_sig0 | b_sig1) {
                return float128_propagate_nan(a, b, status);
            }
            // The sign comes from the parameter, since for a subtraction b's own sign is the wrong
            // one.
            return float128_infinity(sign);
        }
        if (a_exp == 0) {
            ++exp_diff;
        } else {
            a_sig0 |= hidden_bit;
        }
        shift128_extra_right_jamming(a_sig0, a_sig1, 0, -exp_diff, &a_sig0, &a_sig1, &z_sig2);
        z_exp = b_exp;
    } else {
        if (a_exp == max_exp) {
            if (a_sig0 | a_sig1 | b_sig0 | b_sig1) {
                return float128_propagate_nan(a, b, status);
            }
            return a;
        }
        add128(a_sig0, a_sig1, b_sig0, b_sig1, &z_sig0, &z_sig1);
        if (a_exp == 0) {
            // Exact; a sum reaching bit 48 packs as the smallest normal,
            // which flush to zero leaves alone.
            if (status->flush_to_zero && z_sig0 < UINT64_C(0x0001000000000000)) {
                if (z_sig0 | z_sig1) {
                    float_raise(float_flag_output_denormal, status);
                }
                return float128_zero(sign);
            }
            return pack_float128(sign, 0, z_sig0, z_sig1);
        }
        z_sig2 = 0;
        // Both hidden bits at once, so the sum is at least 2^49 and takes the one-place shift. In
        // 1.5 + 1.5 the fractions add to 2^48, the total is 3 * 2^48, and the shift gives 1.5 with
        // the exponent raised by one, which is 3.0.
        z_sig0 += UINT64_C(0x0002000000000000);
        z_exp = a_exp;
        goto shift_right_one;
    }
    // The hidden bit of the larger operand.
    add128(a_sig0, a_sig1, b_sig0, b_sig1, &z_sig0, &z_sig1);
    z_sig0 += hidden_bit;
    // Without a carry the leading one is at bit 48 and z_exp is the true exponent, hence the -1.
    // After a carry the true exponent is z_exp + 1, so z_exp goes in as it is.
    if (z_sig0 < UINT64_C(0x0002000000000000)) {
        return pack_rounded_float128(sign, z_exp - 1, z_sig0, z_sig1, z_sig2, status);
    }
shift_right_one:
    shift128_extra_right_jamming(z_sig0, z_sig1, z_sig2, 1, &z_sig0, &z_sig1, &z_sig2);
    return pack_rounded_float128(sign, z_exp, z_sig0, z_sig1, z_sig2, status);
}

Float128 subtract_float128_magnitudes(Float128 a, Float128 b, bool sign, FloatStatus *status)
{
    // For a subtraction the hidden bit sits at bit 62, leaving 14 guard bits. Alignment by up to
    // 14 places is exact, and beyond that the difference loses at most one leading bit, so the
    // sticky bit stays below the rounding position.
    constexpr uint64_t shifted_hidden = UINT64_C(0x4000000000000000);
    uint64_t a_sig0 = float128_frac_high(a), a_sig1 = float128_frac_low(a);
    uint64_t b_sig0 = float128_frac_high(b), b_sig1 = float128_frac_low(b);
    int32_t a_exp = float128_exp(a), b_exp = float128_exp(b);
    int32_t exp_diff = a_exp - b_exp;
    int32_t z_exp;
    uint64_t z_sig0, z_sig1;

    short_shift128_left(a_sig0, a_sig1, 14, &a_sig0, &a_sig1);
    short_shift128_left(b_sig0, b_sig1, 14, &b_sig0, &b_sig1);
    if (exp_diff > 0) {
        if (a_exp == max_exp) {
            if (a_sig0 | a_sig1) {
                return float128_propagate_nan(a, b, status);
            }
            return a;
        }
        if (b_exp == 0) {
            --exp_diff;
        } else {
            b_sig0 |= shifted_hidden;
        }
        shift128_right_jamming(b_sig0, b_sig1, exp_diff, &b_sig0, &b_sig1);
        a_sig0 |= shifted_hidden;
        goto a_bigger;
    }
    if (exp_diff < 0) {
        if (b_exp == max_exp) {
            if (b_sig0 | b_sig1) {
                return float128_propagate_nan(a, b, status);
            }
            return float128_infinity(!sign);
        }
        if (a_exp == 0) {
            ++exp_diff;
        } else {
            a_sig0 |= shifted_hidden;
        }
        shift128_right_jamming(a_sig0, a_sig1, -exp_diff, &a_sig0, &a_sig1);
        b_sig0 |= shifted_hidden;
        goto b_bigger;
    }
    if (a_exp == max_exp) {
        if (a_sig0 | a_sig1 | b_sig0 | b_sig1) {
            return float128_propagate_nan(a, b, status);
        }
        return invalid_result(status);
    }
    if (a_exp == 0) {
        // Two denormals have no hidden bits but share the scale of exponent 1.
        a_exp = 1;
        b_exp = 1;
    }
    if (lt128(b_sig0, b_sig1, a_sig0, a_sig1)) {
        goto a_bigger;
    }
    if (lt128(a_sig0, a_sig1, b_sig0, b_sig1)) {
        goto b_bigger;
    }
    // An exact zero difference is +0, except that rounding down makes it -0.
    return float128_zero(status->rounding_mode == float_round_down);

a_bigger:
    sub128(a_sig0, a_sig1, b_sig0, b_sig1, &z_sig0, &z_sig1);
    z_exp = a_exp;
    // Bit 62 is 14 places above bit 48, and one more is due for the hidden bit: 15 in all.
    return normalize_pack_rounded_float128(sign, z_exp - 15, z_sig0, z_sig1, status);
b_bigger:
    sub128(b_sig0, b_sig1, a_sig0, a_sig1, &z_sig0, &z_sig1);
    z_exp = b_exp;
    return normalize_pack_rounded_float128(!sign, z_exp - 15, z_sig0, z_sig1, status);
}

Float128 float128_add(Float128 a, Float128 b, FloatStatus *status)
{
    bool a_sign = float128_sign(a);
    if (a_sign == float128_sign(b)) {
        return add_float128_magnitudes(a, b, a_sign, status);
    }
    return subtract_float128_magnitudes(a, b, a_sign, status);
}

Float128 float128_sub(Float128 a, Float128 b, FloatStatus *status)
{
    bool a_sign = float128_sign(a);
    if (a_sign == float128_sign(b)) {
        return subtract_float128_magnitudes(a, b, a_sign, status);
    }
    return add_float128_magnitudes(a, b, a_sign, status);
}

// ---- Multiplication and division -----------------------------------------------------

Float128 float128_mul(Float128 a, Float128 b, FloatStatus *status)
{
    uint64_t a_sig0 = float128_frac_high(a), a_sig1 = float128_frac_low(a);
    uint64_t b_sig0 = float128_frac_high(b), b_sig1 = float128_frac_low(b);
    int32_t a_exp = float128_exp(a), b_exp = float128_exp(b);
    bool z_sign = float128_sign(a) ^ float128_sign(b);

    if (a_exp == max_exp) {
        if ((a_sig0 | a_sig1) || float128_is_any_nan(b)) {
            return float128_propagate_nan(a, b, status);
        }
        if ((b_exp | b_sig0 | b_sig1) == 0) {
            return invalid_result(status);
        }
        return float128_infinity(z_sign);
    }
    if (b_exp == max_exp) {
        if (b_sig0 | b_sig1) {
            return float128_propagate_nan(a, b, status);
        }
        if ((a_exp | a_sig0 | a_sig1) == 0) {
            return invalid_result(status);
        }
        return float128_infinity(z_sign);
    }
    if (a_exp == 0) {
        if ((a_sig0 | a_sig1) == 0) {
            return float128_zero(z_sign);
        }
        normalize_float128_subnormal(a_sig0, a_sig1, &a_exp, &a_sig0, &a_sig1);
    }
    if (b_exp == 0) {
        if ((b_sig0 | b_sig1) == 0) {
            return float128_zero(z_sign);
        }
        normalize_float128_subnormal(b_sig0, b_sig1, &b_exp, &b_sig0, &b_sig1);
    }
    // Both biases are in the sum, so one is removed, and one more for the hidden bit: 0x3fff + 1.
    int32_t z_exp = a_exp + b_exp - 0x4000;
    uint64_t z_sig0, z_sig1, z_sig2, z_sig3;
    a_sig0 |= hidden_bit;
    // Moves b's fraction up to fill 128 bits so that the upper half of the product lines up with
    // a. For 1.5 * 1.5 that half is 0.75, adding a gives 2.25, and the test below halves it to
    // 1.125 and raises the exponent.
    short_shift128_left(b_sig0, b_sig1, 16, &b_sig0, &b_sig1);
    mul128_to_256(a_sig0, a_sig1, b_sig0, b_sig1, &z_sig0, &z_sig1, &z_sig2, &z_sig3);
    // b's hidden bit, which the shift by 16 moved out of the multiplier.
    add128(z_sig0, z_sig1, a_sig0, a_sig1, &z_sig0, &z_sig1);
    z_sig2 |= z_sig3 != 0;
    if (z_sig0 >= UINT64_C(0x0002000000000000)) {
        shift128_extra_right_jamming(z_sig0, z_sig1, z_sig2, 1, &z_sig0, &z_sig1, &z_sig2);
        ++z_exp;
    }
    return pack_rounded_float128(z_sign, z_exp, z_sig0, z_sig1, z_sig2, status);
}

// Produces the quotient in two 64-bit digits. Both are estimated from the upper word of b, which
// can come out too high, and are stepped down while the remainder is negative, the second just
// where its error could matter.
Float128 float128_div(Float128 a, Float128 b, FloatStatus *status)
{
    uint64_t a_sig0 = float128_frac_high(a), a_sig1 = float128_frac_low(a);
    uint64_t b_sig0 = float128_frac_high(b), b_sig1 = float128_frac_low(b);
    int32_t a_exp = float128_exp(a), b_exp = float128_exp(b);
    bool z_sign = float128_sign(a) ^ float128_sign(b);

    if (a_exp == max_exp) {
        if (a_sig0 | a_sig1) {
            return float128_propagate_nan(a, b, status);
        }
        if (b_exp == max_exp) {
            if (b_sig0 | b_sig1) {
                return float128_propagate_nan(a, b, status);
            }
            return invalid_result(status);
        }
        return float128_infinity(z_sign);
    }
    if (b_exp == max_exp) {
        if (b_sig0 | b_sig1) {
            return float128_propagate_nan(a, b, status);
        }
        return float128_zero(z_sign);
    }
    if (b_exp == 0) {
        if ((b_sig0 | b_sig1) == 0) {
            if ((a_exp | a_sig0 | a_sig1) == 0) {
                return invalid_result(status);
            }
            float_raise(float_flag_divbyzero, status);
            return float128_infinity(z_sign);
        }
        normalize_float128_subnormal(b_sig0, b_sig1, &b_exp, &b_sig0, &b_sig1);
    }
    if (a_exp == 0) {
        if ((a_sig0 | a_sig1) == 0) {
            return float128_zero(z_sign);
        }
        normalize_float128_subnormal(a_sig0, a_sig1, &a_exp, &a_sig0, &a_sig1);
    }
    int32_t z_exp = a_exp - b_exp + 0x3ffd;
    uint64_t rem0, rem1, rem2, rem3, term0, term1, term2, term3;
    short_shift128_left(a_sig0 | hidden_bit, a_sig1, 15, &a_sig0, &a_sig1);
    short_shift128_left(b_sig0 | hidden_bit, b_sig1, 15, &b_sig0, &b_sig1);
    // The dividend must be below the divisor for a quotient digit to fit 64 bits. For 1.0 / 1.0 a
    // is halved and z_exp goes from 0x3ffd to 0x3ffe; the quotient 0.5 has its top bit at 63 and
    // packs as 0x3fff.
    if (le128(b_sig0, b_sig1, a_sig0, a_sig1)) {
        shift128_right(a_sig0, a_sig1, 1, &a_sig0, &a_sig1);
        ++z_exp;
    }
    uint64_t z_sig0 = estimate_div128_to_64(a_sig0, a_sig1, b_sig0);
    mul128_by_64_to_192(b_sig0, b_sig1, z_sig0, &term0, &term1, &term2);
    sub192(a_sig0, a_sig1, 0, term0, term1, term2, &rem0, &rem1, &rem2);
    while ((int64_t)rem0 < 0) {
        --z_sig0;
        add192(rem0, rem1, rem2, 0, b_sig0, b_sig1, &rem0, &rem1, &rem2);
    }
    uint64_t z_sig1 = estimate_div128_to_64(rem1, rem2, b_sig0);
    // Near a rounding boundary the estimate is settled exactly.
    if ((z_sig1 & 0x3fff) <= 4) {
        mul128_by_64_to_192(b_sig0, b_sig1, z_sig1, &term1, &term2, &term3);
        sub192(rem1, rem2, 0, term1, term2, term3, &rem1, &rem2, &rem3);
        while ((int64_t)rem1 < 0) {
            --z_sig1;
            add192(rem1, rem2, rem3, 0, b_sig0, b_sig1, &rem1, &rem2, &rem3);
        }
        z_sig1 |= (rem1 | rem2 | rem3) != 0;
    }
    uint64_t z_sig2;
    shift128_extra_right_jamming(z_sig0, z_sig1, 0, 15, &z_sig0, &z_sig1, &z_sig2);
    return pack_rounded_float128(z_sign, z_exp, z_sig0, z_sig1, z_sig2, status);
}

// ---- Remainder and square root ---------------------------------------------------------

Float128 float128_rem(Float128 a, Float128 b, FloatStatus *status)
{
    // Computes a - b * n with n the integer nearest to a / b, even on a tie, so the result lies
    // within half of b and may have the opposite sign to a. q keeps the low quotient bits, enough
    // to tell whether n is odd.
    uint64_t a_sig0 = float128_frac_high(a), a_sig1 = float128_frac_low(a);
    uint64_t b_sig0 = float128_frac_high(b), b_sig1 = float128_frac_low(b);
    int32_t a_exp = float128_exp(a), b_exp = float128_exp(b);
    bool a_sign = float128_sign(a);

    if (a_exp == max_exp) {
        if ((a_sig0 | a_sig1) || float128_is_any_nan(b)) {
            return float128_propagate_nan(a, b, status);
        }
        return invalid_result(status);
    }
    if (b_exp == max_exp) {
        if (b_sig0 | b_sig1) {
            return float128_propagate_nan(a, b, status);
        }
        return a;
    }
    if (b_exp == 0) {
        if ((b_sig0 | b_sig1) == 0) {
            return invalid_result(status);
        }
        normalize_float128_subnormal(b_sig0, b_sig1, &b_exp, &b_sig0, &b_sig1);
    }
    if (a_exp == 0) {
        if ((a_sig0 | a_sig1) == 0) {
            return a;
        }
        normalize_float128_subnormal(a_sig0, a_sig1, &a_exp, &a_sig0, &a_sig1);
    }
    int32_t exp_diff = a_exp - b_exp;
    // a is then less than half of b, so n is 0. At -1 it can exceed the half, as with 1.75 and 2,
    // and goes on.
    if (exp_diff < -1) {
        return a;
    }
    uint64_t q, term0, term1, term2, all_zero, alt_sig0, alt_sig1, sum0, sum1;
    // With exp_diff of -1, a is shifted one place less, which puts both significands on b's scale.
    short_shift128_left(a_sig0 | hidden_bit, a_sig1, 15 - (exp_diff < 0), &a_sig0, &a_sig1);
    short_shift128_left(b_sig0 | hidden_bit, b_sig1, 15, &b_sig0, &b_sig1);
    q = le128(b_sig0, b_sig1, a_sig0, a_sig1);
    if (q) {
        sub128(a_sig0, a_sig1, b_sig0, b_sig1, &a_sig0, &a_sig1);
    }
    exp_diff -= 64;
    while (exp_diff > 0) {
        // q underestimates (a, 0) / b by at most 4, so the partial remainder
        // r = (a, 0) - b * q lies in [0, 5b) and fits in 131 bits.  The next
        // dividend is r scaled down by 8, the upper two words of r shifted
        // left by 61: exact, since b * q keeps the 15 zero low bits of b.
        // Both words of a take part; the lower one is not noise.
        q = estimate_div128_to_64(a_sig0, a_sig1, b_sig0);
        q = q > 4 ? q - 4 : 0;
        uint64_t rem0, rem1, rem2;
        mul128_by_64_to_192(b_sig0, b_sig1, q, &term0, &term1, &term2);
        sub192(a_sig0, a_sig1, 0, term0, term1, term2, &rem0, &rem1, &rem2);
        short_shift192_left(rem0, rem1, rem2, 61, &a_sig0, &a_sig1, &all_zero);
        exp_diff -= 61;
    }
    // Between 1 and 64 quotient bits remain. The estimate yields 64, so q drops the -exp_diff
    // surplus ones.
    if (exp_diff > -64) {
        q = estimate_div128_to_64(a_sig0, a_sig1, b_sig0);
        q = q > 4 ? q - 4 : 0;
        q >>= -exp_diff;
        // The 12 places bring the leading one of b to bit 51 and free the top bits for a sign;
        // they are exact, as b's low 15 bits are zero.
        shift128_right(b_sig0, b_sig1, 12, &b_sig0, &b_sig1);
        exp_diff += 52;
        if (exp_diff < 0) {
            shift128_right(a_sig0, a_sig1, -exp_diff, &a_sig0, &a_sig1);
        } else {
            short_shift128_left(a_sig0, a_sig1, exp_diff, &a_sig0, &a_sig1);
        }
        mul128_by_64_to_192(b_sig0, b_sig1, q, &term0, &term1, &term2);
        // The product's top word is left out: the true remainder is small, so arithmetic modulo
        // 2^128 is enough.
        sub128(a_sig0, a_sig1, term1, term2, &a_sig0, &a_sig1);
    } else {
        shift128_right(a_sig0, a_sig1, 12, &a_sig0, &a_sig1);
        shift128_right(b_sig0, b_sig1, 12, &b_sig0, &b_sig1);
    }
    // Subtracts b until the remainder goes negative, so that alt is the last one not below zero
    // and a the first below, with q belonging to a.
    do {
        alt_sig0 = a_sig0;
        alt_sig1 = a_sig1;
        ++q;
        sub128(a_sig0, a_sig1, b_sig0, b_sig1, &a_sig0, &a_sig1);
    } while ((int64_t)a_sig0 >= 0);
    // The sign of a + alt shows which is nearer to zero. For 5 rem 2, alt is 1 and a is -1 with q
    // = 3: a tie, q is odd, so alt with quotient 2 is taken.
    add128(a_sig0, a_sig1, alt_sig0, alt_sig1, &sum0, &sum1);
    if ((int64_t)sum0 < 0 || ((sum0 | sum1) == 0 && (q & 1))) {
        a_sig0 = alt_sig0;
        a_sig1 = alt_sig1;
    }
    bool flip = (int64_t)a_sig0 < 0;
    if (flip) {
        sub128(0, 0, a_sig0, a_sig1, &a_sig0, &a_sig1);
    }
    // Bit 51 is three places above bit 48, plus one for the hidden bit: 4. A negative remainder
    // flips a's sign.
    return normalize_pack_rounded_float128(a_sign ^ flip, b_exp - 4, a_sig0, a_sig1, status);
}

// A 32-bit estimate of the root is refined by a Newton step to 64 bits, corrected downwards
// against the exact remainder, and extended by a second word from remainder / (2 * root).
Float128 float128_sqrt(Float128 a, FloatStatus *status)
{
    uint64_t a_sig0 = float128_frac_high(a), a_sig1 = float128_frac_low(a);
    int32_t a_exp = float128_exp(a);
    bool a_sign = float128_sign(a);

    if (a_exp == max_exp) {
        if (a_sig0 | a_sig1) {
            return float128_propagate_nan(a, a, status);
        }
        if (!a_sign) {
            return a;
        }
        return invalid_result(status);
    }
    if (a_sign) {
        if ((a_exp | a_sig0 | a_sig1) == 0) {
            return a;
        }
        return invalid_result(status);
    }
    if (a_exp == 0) {
        if ((a_sig0 | a_sig1) == 0) {
            return float128_zero(0);
        }
        normalize_float128_subnormal(a_sig0, a_sig1, &a_exp, &a_sig0, &a_sig1);
    }
    // Halves the unbiased exponent, rounding down; 0x3ffe is the bias less one for the hidden bit.
    int32_t z_exp = ((a_exp - 0x3fff) >> 1) + 0x3ffe;
    a_sig0 |= hidden_bit;
    uint32_t root = estimate_sqrt32(a_exp, (uint32_t)(a_sig0 >> 17));
    uint64_t rem0, rem1, rem2, rem3, term0, term1, term2, term3;
    // The bias is odd, so an odd a_exp means an even power of two. Its significand starts at bit
    // 60, the other kind's at bit 61 to absorb the spare factor of 2, and the root's leading one
    // is at bit 62 either way.
    short_shift128_left(a_sig0, a_sig1, 13 - (a_exp & 1), &a_sig0, &a_sig1);
    // This is (a / root + root) / 2, with the halving built into the two shift counts.
    uint64_t z_sig0 =
        estimate_div128_to_64(a_sig0, a_sig1, (uint64_t)root << 32) + ((uint64_t)root << 30);
    uint64_t double_z_sig0 = z_sig0 << 1;
    mul64_to_128(z_sig0, z_sig0, &term0, &term1);
    sub128(a_sig0, a_sig1, term0, term1, &rem0, &rem1);
    while ((int64_t)rem0 < 0) {
        --z_sig0;
        double_z_sig0 -= 2;
        // Going from z to z - 1 raises the remainder by 2(z - 1) + 1. double_z_sig0 has already
        // been lowered, so setting its free bit 0 forms that term.
        add128(rem0, rem1, z_sig0 >> 63, double_z_sig0 | 1, &rem0, &rem1);
    }
    uint64_t z_sig1 = estimate_div128_to_64(rem1, 0, double_z_sig0);
    // Near a rounding boundary the estimate is settled over three words.
    if ((z_sig1 & 0x1fff) <= 5) {
        if (z_sig1 == 0) {
            z_sig1 = 1;
        }
        // Subtracts 2 * z_sig0 * z_sig1 and then z_sig1 squared, the parts of the full square that
        // the first remainder lacks.
        mul64_to_128(double_z_sig0, z_sig1, &term1, &term2);
        sub128(rem1, 0, term1, term2, &rem1, &rem2);
        mul64_to_128(z_sig1, z_sig1, &term2, &term3);
        sub192(rem1, rem2, 0, 0, term2, term3, &rem1, &rem2, &rem3);
        while ((int64_t)rem1 < 0) {
            --z_sig1;
            // The same correction over two words: the bit doubled out of z_sig1 fits into bit 0 of
            // double_z_sig0, which is even.
            short_shift128_left(0, z_sig1, 1, &term2, &term3);
            term3 |= 1;
            term2 |= double_z_sig0;
            add192(rem1, rem2, rem3, 0, term2, term3, &rem1, &rem2, &rem3);
        }
        z_sig1 |= (rem1 | rem2 | rem3) != 0;
    }
    uint64_t z_sig2;
    shift128_extra_right_jamming(z_sig0, z_sig1, 0, 14, &z_sig0, &z_sig1, &z_sig2);
    return pack_rounded_float128(0, z_exp, z_sig0, z_sig1, z_sig2, status);
}

// ---- Scaling ----------------------------------------------------------------------------

Float128 float128_scalbn(Float128 a, int32_t n, FloatStatus *status)
{
    uint64_t a_sig0 = float128_frac_high(a), a_sig1 = float128_frac_low(a);
    int32_t a_exp = float128_exp(a);
    if (a_exp == max_exp) {
        if (a_sig0 | a_sig1) {
            return float128_propagate_nan(a, a, status);
        }
        return a;
    }
    if (a_exp != 0) {
        a_sig0 |= hidden_bit;
    } else if ((a_sig0 | a_sig1) == 0) {
        return a;
    } else {
        // Without a hidden bit, a denormal's significand stands at the scale of exponent 1;
        // normalize_pack_rounded_float128 moves its leading one up.
        a_exp = 1;
    }
    // Beyond these bounds every result overflows or underflows anyway.
    n = std::clamp(n, -0x10000, 0x10000);
    // The clamp also keeps a_exp + n inside int32_t. The -1 allows for the hidden bit that packing
    // adds to the exponent.
    return normalize_pack_rounded_float128(float128_sign(a), a_exp + n - 1, a_sig0, a_sig1, status);
}

// ---- Compares ---------------------------------------------------------------------------

// True for a NaN operand; invalid is raised for it unless the compare is
// quiet and no operand is signalling.
bool WideCompare<Float128>::unordered(Float128 a, Float128 b, bool quiet, FloatStatus *status)
{
    if (!float128_is_any_nan(a) && !float128_is_any_nan(b)) {
        return false;
    }
    if (!quiet || float128_is_signaling_nan(a, status) || float128_is_signaling_nan(b, status)) {
        float_raise(float_flag_invalid, status);
    }
    return true;
}

WIDE_COMPARE_ENTRY_POINTS(float128, Float128)
