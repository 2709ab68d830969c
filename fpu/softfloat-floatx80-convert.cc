// Conversions between the 80-bit extended format and the signed integers,
// binary32 and binary64, and the two routines that round a magnitude to a
// signed integer (shared with the quad conversions).
#include "util/osdep.h"

#include "fpu/softfloat.h"

namespace {

// The conversions work on sign, biased exponent and significand: they shift the significand to
// where the target keeps its top bit, correct the exponent for the change of bias and pack the
// result. Widening loses no bits, so it has no rounding step. Narrowing folds the bits it shifts
// out into a sticky lowest bit, then leaves the result to a rounding routine that reads the mode
// from the FloatStatus and raises flags in it. The truncating conversions do their own shift and
// ignore the mode. Invalid encodings are turned away before the fields are used.
constexpr uint64_t integer_bit = UINT64_C(0x8000000000000000);

// Saturates by sign and raises invalid alone: callers return at once, before their inexact test.
// The float80 conversions pass false as the sign of a NaN, which therefore gives INT32_MAX.
int32_t int32_overflow(bool sign, FloatStatus *status)
{
    float_raise(float_flag_invalid, status);
    return sign ? INT32_MIN : INT32_MAX;
}

int64_t int64_overflow(bool sign, FloatStatus *status)
{
    float_raise(float_flag_invalid, status);
    return sign ? INT64_MIN : INT64_MAX;
}

} // namespace

// ---- Rounding a magnitude to an integer ----------------------------------------

int32_t pack_rounded_int32(bool sign, uint64_t abs, FloatStatus *status)
{
    // abs is fixed point with 7 fraction bits: 0x80 is 1 and 0x40 is one half. The increment is
    // added before the shift, so 0x7f carries for any fraction at all, 0x40 from one half upwards
    // and 0 not at all.
    FloatRoundingMode mode = status->rounding_mode;
    uint64_t increment;
    switch (mode) {
    case float_round_nearest_even:
    case float_round_ties_away:
        increment = 0x40;
        break;
    case float_round_to_zero:
        increment = 0;
        break;
    case float_round_up:
        increment = sign ? 0 : 0x7f;
        break;
    case float_round_down:
        increment = sign ? 0x7f : 0;
        break;
    default:
        g_assert_not_reached();
    }
    uint64_t round_bits = abs & 0x7f;
    // Callers hand in at most 63 significant bits, so this cannot wrap.
    uint64_t value = (abs + increment) >> 7;
    // The increment sends a tie upwards, so an odd result is pulled back to the even value below.
    // 2.5 is 0x140, gives 0x180 >> 7 = 3 and then 2; 3.5 is 0x1c0 and gives 4, already even.
    if (mode == float_round_nearest_even && round_bits == 0x40) {
        value &= ~UINT64_C(1);
    }
    uint32_t z = (uint32_t)value;
    if (sign) {
        z = -z;
    }
    // The upper half shows what the cast to 32 bits dropped; the sign test finds the rest.
    // Magnitude 0x80000000 passes when negative, as INT32_MIN, and fails when positive. Zero is
    // excepted because a small negative input may round to it.
    if ((value >> 32) != 0 || (z != 0 && ((int32_t)z < 0) != sign)) {
        return int32_overflow(sign, status);
    }
    if (round_bits) {
        float_raise(float_flag_inexact, status);
    }
    return (int32_t)z;
}

int64_t pack_rounded_int64(bool sign, uint64_t abs, uint64_t frac, FloatStatus *status)
{
    // The magnitude is abs + frac / 2^64, so the top bit of frac is one half and the bits below it
    // tell a tie from more than a tie. Whoever produces frac must keep a sticky bit for what was
    // shifted out.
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
        // Only all ones wraps, and 2^64 fits neither sign. This has to be caught here, since the
        // sign test further down lets zero pass.
        if (abs == 0) {
            return int64_overflow(sign, status);
        }
        if (mode == float_round_nearest_even && frac == integer_bit) {
            abs &= ~UINT64_C(1);
        }
    }
    uint64_t z = sign ? -abs : abs;
    if (z != 0 && ((int64_t)z < 0) != sign) {
        return int64_overflow(sign, status);
    }
    if (frac) {
        float_raise(float_flag_inexact, status);
    }
    return (int64_t)z;
}

// ---- Integers to extended ------------------------------------------------------

Float80 int32_to_float80(int32_t a)
{
    if (a == 0) {
        return pack_float80(0, 0, 0);
    }
    bool sign = a < 0;
    // Negating as unsigned also gives the magnitude of INT32_MIN, 0x80000000, which int32_t cannot
    // hold.
    uint32_t abs = sign ? -(uint32_t)a : (uint32_t)a;
    // The 32 makes up for counting in a 32-bit word. For a = 5 the shift is 29 + 32 = 61, the
    // significand 0xa000000000000000 and the exponent 0x403e - 61 = 0x4001, that is 1.25 * 2^2.
    int shift = count_leading_zeros32(abs) + 32;
    return pack_float80(sign, 0x403e - shift, (uint64_t)abs << shift);
}

Float80 int64_to_float80(int64_t a)
{
    if (a == 0) {
        return pack_float80(0, 0, 0);
    }
    bool sign = a < 0;
    uint64_t abs = sign ? -(uint64_t)a : (uint64_t)a;
    int shift = count_leading_zeros64(abs);
    return pack_float80(sign, 0x403e - shift, abs << shift);
}

// ---- binary32 and binary64 to extended -------------------------------------------

Float80 float32_to_float80(float32 a, FloatStatus *status)
{
    a = float32_flush_input_denormal(a, status);
    uint32_t sig = float32_frac(a);
    int exp = float32_exp(a);
    bool sign = float32_sign(a);
    if (exp == 0xff) {
        if (sig) {
            return common_nan_to_float80(float32_to_common_nan(a, status), status);
        }
        return pack_float80(sign, 0x7fff, integer_bit);
    }
    if (exp == 0) {
        if (sig == 0) {
            return pack_float80(sign, 0, 0);
        }
        normalize_float32_subnormal(sig, &exp, &sig);
    }
    sig |= 0x00800000;
    // 0x3f80 is the difference of the biases, 16383 - 127, and the shift by 40 takes the leading
    // one from bit 23 to bit 63.
    return pack_float80(sign, exp + 0x3f80, (uint64_t)sig << 40);
}

Float80 float64_to_float80(float64 a, FloatStatus *status)
{
    a = float64_flush_input_denormal(a, status);
    uint64_t sig = float64_frac(a);
    int exp = float64_exp(a);
    bool sign = float64_sign(a);
    if (exp == 0x7ff) {
        if (sig) {
            return common_nan_to_float80(float64_to_common_nan(a, status), status);
        }
        return pack_float80(sign, 0x7fff, integer_bit);
    }
    if (exp == 0) {
        if (sig == 0) {
            return pack_float80(sign, 0, 0);
        }
        normalize_float64_subnormal(sig, &exp, &sig);
    }
    // The leading one of a normal input is implicit, so it is set here. 0x3c00 is 16383 - 1023.
    return pack_float80(sign, exp + 0x3c00, (sig << 11) | integer_bit);
}

// ---- Extended to integers --------------------------------------------------------

int32_t float80_to_int32(Float80 a, FloatStatus *status)
{
    if (float80_invalid_encoding(a)) {
        float_raise(float_flag_invalid, status);
        return INT32_MIN;
    }
    uint64_t sig = float80_frac(a);
    int32_t exp = float80_exp(a);
    bool sign = float80_sign(a);
    if (float80_is_any_nan(a)) {
        sign = false;
    }
    // Leaves the 7 fraction bits pack_rounded_int32 expects: for 1.0 the shift is 0x4037 - 0x3fff
    // = 56 and the significand becomes 0x80. The minimum shift of 1 keeps the top bit free for the
    // increment; values that large still overflow there.
    int32_t shift = 0x4037 - exp;
    if (shift <= 0) {
        shift = 1;
    }
    sig = shift64_right_jamming(sig, shift);
    return pack_rounded_int32(sign, sig, status);
}

int32_t float80_to_int32_round_to_zero(Float80 a, FloatStatus *status)
{
    if (float80_invalid_encoding(a)) {
        float_raise(float_flag_invalid, status);
        return INT32_MIN;
    }
    uint64_t sig = float80_frac(a);
    int32_t exp = float80_exp(a);
    bool sign = float80_sign(a);
    if (exp > 0x401e) {
        return int32_overflow(sign && !float80_is_any_nan(a), status);
    }
    if (exp < 0x3fff) {
        if (exp != 0 || sig != 0) {
            float_raise(float_flag_inexact, status);
        }
        return 0;
    }
    int shift = 0x403e - exp;
    uint64_t saved = sig;
    sig >>= shift;
    uint32_t z = (uint32_t)sig;
    if (sign) {
        z = -z;
    }
    // The exponent limits above leave sig between 1 and 2^32 - 1, so z is not zero and its sign
    // alone shows whether the value fits.
    if (((int32_t)z < 0) != sign) {
        return int32_overflow(sign, status);
    }
    if ((sig << shift) != saved) {
        float_raise(float_flag_inexact, status);
    }
    return (int32_t)z;
}

int64_t float80_to_int64(Float80 a, FloatStatus *status)
{
    if (float80_invalid_encoding(a)) {
        float_raise(float_flag_invalid, status);
        return INT64_MIN;
    }
    uint64_t sig = float80_frac(a), frac;
    int32_t exp = float80_exp(a);
    bool sign = float80_sign(a);
    // At exponent 0x403e the significand is itself the integer. That case still goes to the
    // packing routine, because -2^63 fits.
    int32_t shift = 0x403e - exp;
    if (shift < 0) {
        return int64_overflow(sign && !float80_is_any_nan(a), status);
    }
    if (shift == 0) {
        frac = 0;
    } else {
        shift64_extra_right_jamming(sig, 0, shift, &sig, &frac);
    }
    return pack_rounded_int64(sign, sig, frac, status);
}

int64_t float80_to_int64_round_to_zero(Float80 a, FloatStatus *status)
{
    if (float80_invalid_encoding(a)) {
        float_raise(float_flag_invalid, status);
        return INT64_MIN;
    }
    uint64_t sig = float80_frac(a);
    int32_t exp = float80_exp(a);
    bool sign = float80_sign(a);
    int32_t shift = exp - 0x403e;
    if (shift >= 0) {
        // -2^63 is the one value of this size that fits.
        if (a.sign_exponent == 0xc03e && (sig << 1) == 0) {
            return INT64_MIN;
        }
        return int64_overflow(sign && !float80_is_any_nan(a), status);
    }
    if (exp < 0x3fff) {
        if (exp != 0 || sig != 0) {
            float_raise(float_flag_inexact, status);
        }
        return 0;
    }
    uint64_t z = sig >> -shift;
    // Isolates the bits the right shift dropped. shift lies between -63 and -1 here, so both shift
    // counts are in range.
    if ((sig << (64 + shift)) != 0) {
        float_raise(float_flag_inexact, status);
    }
    if (sign) {
        z = -z;
    }
    return (int64_t)z;
}

// ---- Extended to binary32 and binary64 ---------------------------------------------

float32 float80_to_float32(Float80 a, FloatStatus *status)
{
    if (float80_invalid_encoding(a)) {
        float_raise(float_flag_invalid, status);
        return float32_default_nan(status);
    }
    uint64_t sig = float80_frac(a);
    int32_t exp = float80_exp(a);
    bool sign = float80_sign(a);
    if (exp == 0x7fff) {
        if ((sig << 1) != 0) {
            return common_nan_to_float32(float80_to_common_nan(a, status), status);
        }
        return pack_float32(sign, 0xff, 0);
    }
    sig = shift64_right_jamming(sig, 33);
    // The extra one over the bias difference 0x3f80 follows the packing routine's convention of an
    // exponent one below the true one. A zero keeps exponent 0 instead of being handed on as a
    // value far below the range.
    if (exp != 0 || sig != 0) {
        exp -= 0x3f81;
    }
    return pack_rounded_float32(sign, exp, (uint32_t)sig, status);
}

float64 float80_to_float64(Float80 a, FloatStatus *status)
{
    if (float80_invalid_encoding(a)) {
        float_raise(float_flag_invalid, status);
        return float64_default_nan(status);
    }
    uint64_t sig = float80_frac(a);
    int32_t exp = float80_exp(a);
    bool sign = float80_sign(a);
    if (exp == 0x7fff) {
        if ((sig << 1) != 0) {
            return common_nan_to_float64(float80_to_common_nan(a, status), status);
        }
        return pack_float64(sign, 0x7ff, 0);
    }
    // One place is enough here: the leading one goes to bit 62, and the low bits remain for
    // rounding to 53.
    sig = shift64_right_jamming(sig, 1);
    if (exp != 0 || sig != 0) {
        exp -= 0x3c01;
    }
    return pack_rounded_float64(sign, exp, sig, status);
}
