// IEEE 754 binary128 (quad precision): packing and rounding, conversions to
// and from the integer, binary32, binary64 and 80-bit formats, arithmetic,
// remainder, square root, scaling and compares.
//
// Working significands are 128-bit pairs (sig0, sig1) with the hidden bit at
// bit 48 of sig0, plus an extra word for rounding whose bit 63 is the
// one-half bit.  The rounding routines take an exponent one below the biased
// exponent of a normal result: the hidden bit adds itself into the exponent
// field when the fields are packed.
#pragma once

#include "fpu/softfloat-helpers.h"
#include "fpu/softfloat-macros.h"
#include "fpu/softfloat-types.h"

// ---- Fields ----------------------------------------------------------------

inline uint64_t float128_frac_low(Float128 a)
{
    return a.low_word;
}
inline uint64_t float128_frac_high(Float128 a)
{
    return a.high_word & UINT64_C(0x0000ffffffffffff);
}
inline int32_t float128_exp(Float128 a)
{
    return (a.high_word >> 48) & 0x7fff;
}
inline bool float128_sign(Float128 a)
{
    return a.high_word >> 63;
}

// The fields are added, not ORed, so that a significand carrying its hidden
// bit at bit 48 of sig0 adds one to the exponent.
inline Float128 pack_float128(bool sign, int32_t exp, uint64_t sig0, uint64_t sig1)
{
    Float128 z;
    z.low_word = sig1;
    z.high_word = sig0 + ((uint64_t)(uint32_t)exp << 48) + ((uint64_t)sign << 63);
    return z;
}

// ---- Packing and rounding ----------------------------------------------------

// Nonzero subnormal fraction (sig0, sig1): the leading one moved to bit 48 of
// sig0 and the matching exponent.
void normalize_float128_subnormal(uint64_t sig0, uint64_t sig1, int32_t *exp, uint64_t *zsig0,
                                  uint64_t *zsig1);
// Rounds sign * (sig0, sig1, sig2) under the status rounding mode (round to
// odd included; a mode above 5 aborts).
Float128 pack_rounded_float128(bool sign, int32_t exp, uint64_t sig0, uint64_t sig1, uint64_t sig2,
                               FloatStatus *status);
// As pack_rounded_float128 after moving the leading one of (sig0, sig1) to bit
// 48 of sig0.
Float128 normalize_pack_rounded_float128(bool sign, int32_t exp, uint64_t sig0, uint64_t sig1,
                                         FloatStatus *status);
// Rounds a magnitude with a separate fraction word to an unsigned 64-bit
// integer: a wrap gives all ones, a negative nonzero result 0, both with
// float_flag_invalid.
uint64_t pack_rounded_uint64(bool sign, uint64_t abs, uint64_t frac, FloatStatus *status);

// ---- Conversions to quad (all exact) -------------------------------------------

Float128 int32_to_float128(int32_t a, FloatStatus *status);
Float128 int64_to_float128(int64_t a, FloatStatus *status);
Float128 uint64_to_float128(uint64_t a, FloatStatus *status);
Float128 float32_to_float128(float32 a, FloatStatus *status);
Float128 float64_to_float128(float64 a, FloatStatus *status);
Float128 float80_to_float128(Float80 a, FloatStatus *status);

// ---- Conversions from quad -------------------------------------------------------
//
// Integer results saturate with float_flag_invalid; a NaN counts as positive
// except where a negative unsigned source is refused first.

int32_t float128_to_int32(Float128 a, FloatStatus *status);
int32_t float128_to_int32_round_to_zero(Float128 a, FloatStatus *status);
int64_t float128_to_int64(Float128 a, FloatStatus *status);
int64_t float128_to_int64_round_to_zero(Float128 a, FloatStatus *status);
uint64_t float128_to_uint64(Float128 a, FloatStatus *status);
uint64_t float128_to_uint64_round_to_zero(Float128 a, FloatStatus *status);
uint32_t float128_to_uint32_round_to_zero(Float128 a, FloatStatus *status);
float32 float128_to_float32(Float128 a, FloatStatus *status);
float64 float128_to_float64(Float128 a, FloatStatus *status);
// Rounded to the full 64-bit significand whatever the status precision says.
Float80 float128_to_float80(Float128 a, FloatStatus *status);

// ---- Arithmetic ----------------------------------------------------------------

Float128 float128_round_to_int(Float128 a, FloatStatus *status);
Float128 float128_add(Float128 a, Float128 b, FloatStatus *status);
Float128 float128_sub(Float128 a, Float128 b, FloatStatus *status);
// |a| + |b| and |a| - |b| with the given result sign.
Float128 add_float128_magnitudes(Float128 a, Float128 b, bool sign, FloatStatus *status);
Float128 subtract_float128_magnitudes(Float128 a, Float128 b, bool sign, FloatStatus *status);
Float128 float128_mul(Float128 a, Float128 b, FloatStatus *status);
Float128 float128_div(Float128 a, Float128 b, FloatStatus *status);
// IEEE remainder, quotient rounded to nearest even; exact.
Float128 float128_rem(Float128 a, Float128 b, FloatStatus *status);
Float128 float128_sqrt(Float128 a, FloatStatus *status);
// a * 2^n, n clamped to -0x10000..0x10000.
Float128 float128_scalbn(Float128 a, int32_t n, FloatStatus *status);

// ---- Compares --------------------------------------------------------------------

FloatRelation float128_compare_common(Float128 a, Float128 b, bool quiet, FloatStatus *status);
FloatRelation float128_compare(Float128 a, Float128 b, FloatStatus *status);
FloatRelation float128_compare_quiet(Float128 a, Float128 b, FloatStatus *status);

bool float128_eq(Float128 a, Float128 b, FloatStatus *status);
bool float128_le(Float128 a, Float128 b, FloatStatus *status);
bool float128_lt(Float128 a, Float128 b, FloatStatus *status);
bool float128_unordered(Float128 a, Float128 b, FloatStatus *status);
bool float128_eq_quiet(Float128 a, Float128 b, FloatStatus *status);
bool float128_le_quiet(Float128 a, Float128 b, FloatStatus *status);
bool float128_lt_quiet(Float128 a, Float128 b, FloatStatus *status);
bool float128_unordered_quiet(Float128 a, Float128 b, FloatStatus *status);
