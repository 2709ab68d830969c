// 80-bit extended precision: rounding, arithmetic, compares and the
// conversions to and from the integer, binary32 and binary64 formats.
//
// Results are rounded to the status's extended_rounding_precision (32 and 64
// give 24- and 53-bit significands, anything else the full 64 bits) while
// keeping the full 15-bit exponent range.  Every operation but float80_round
// first rejects unnormals, pseudo-infinities and pseudo-NaNs with
// float_flag_invalid and the default NaN (unordered, or false, for compares).
#pragma once

#include "fpu/softfloat-helpers.h"
#include "fpu/softfloat-macros.h"
#include "fpu/softfloat-types.h"

// ---- Rounding and packing --------------------------------------------------

// Rounds the working value sign * (sig0, sig1) * 2^(exp - 16383 - 63), where
// sig0 holds the 64 bits kept (integer bit at bit 63 when normal) and sig1 the
// bits below them, to the given precision (32, 64, anything else 80).  The
// exponent may lie outside 1..0x7ffe.  A rounding mode above 4 aborts.
Float80 pack_rounded_float80(int8_t precision, bool sign, int32_t exp, uint64_t sig0, uint64_t sig1,
                             FloatStatus *status);
// As pack_rounded_float80 after moving the leading one of (sig0, sig1) to bit
// 63 of sig0.
Float80 normalize_pack_rounded_float80(int8_t precision, bool sign, int32_t exp, uint64_t sig0,
                                       uint64_t sig1, FloatStatus *status);
// The leading one of sig moved to bit 63 and the matching exponent 1 - shift
// (a zero sig gives exponent -63 and stays zero).
void normalize_float80_subnormal(uint64_t sig, int32_t *exp, uint64_t *zsig);

// ---- Arithmetic ------------------------------------------------------------

Float80 float80_add(Float80 a, Float80 b, FloatStatus *status);
Float80 float80_sub(Float80 a, Float80 b, FloatStatus *status);
// |a| + |b| and |a| - |b| with the given result sign.
Float80 add_float80_magnitudes(Float80 a, Float80 b, bool sign, FloatStatus *status);
Float80 subtract_float80_magnitudes(Float80 a, Float80 b, bool sign, FloatStatus *status);
Float80 float80_mul(Float80 a, Float80 b, FloatStatus *status);
Float80 float80_div(Float80 a, Float80 b, FloatStatus *status);
// IEEE remainder, quotient rounded to nearest even; always rounded to the
// full 64 bits whatever the status precision.
Float80 float80_rem(Float80 a, Float80 b, FloatStatus *status);
Float80 float80_sqrt(Float80 a, FloatStatus *status);
// Rounds to an integral value under the status rounding mode.
Float80 float80_round_to_int(Float80 a, FloatStatus *status);
// Rounds a finite value to the status precision; no encoding, infinity or NaN
// test is made.
Float80 float80_round(Float80 a, FloatStatus *status);
// a * 2^n, n clamped to -0x10000..0x10000.
Float80 float80_scalbn(Float80 a, int32_t n, FloatStatus *status);

// ---- Compares --------------------------------------------------------------
//
// On encodings: a pseudo-denormal and the normal number of the same value
// compare unequal; +0 and -0 are equal.

FloatRelation float80_compare_common(Float80 a, Float80 b, bool quiet, FloatStatus *status);
// Invalid for any NaN.
FloatRelation float80_compare(Float80 a, Float80 b, FloatStatus *status);
// Invalid only for a signalling NaN or an invalid encoding.
FloatRelation float80_compare_quiet(Float80 a, Float80 b, FloatStatus *status);

bool float80_eq(Float80 a, Float80 b, FloatStatus *status);
bool float80_le(Float80 a, Float80 b, FloatStatus *status);
bool float80_lt(Float80 a, Float80 b, FloatStatus *status);
bool float80_unordered(Float80 a, Float80 b, FloatStatus *status);
bool float80_eq_quiet(Float80 a, Float80 b, FloatStatus *status);
bool float80_le_quiet(Float80 a, Float80 b, FloatStatus *status);
bool float80_lt_quiet(Float80 a, Float80 b, FloatStatus *status);
bool float80_unordered_quiet(Float80 a, Float80 b, FloatStatus *status);

// ---- Conversions -----------------------------------------------------------

// Exact; no status is needed.
Float80 int32_to_float80(int32_t a);
Float80 int64_to_float80(int64_t a);
// Exact; NaNs cross through CommonNaN and are not silenced.
Float80 float32_to_float80(float32 a, FloatStatus *status);
Float80 float64_to_float80(float64 a, FloatStatus *status);

// Out-of-range values, infinities and NaNs saturate with float_flag_invalid
// (NaNs to the positive limit); invalid encodings give the negative limit.
int32_t float80_to_int32(Float80 a, FloatStatus *status);
int32_t float80_to_int32_round_to_zero(Float80 a, FloatStatus *status);
int64_t float80_to_int64(Float80 a, FloatStatus *status);
int64_t float80_to_int64_round_to_zero(Float80 a, FloatStatus *status);

// Rounded under the status rounding mode; the extended precision plays no part.
float32 float80_to_float32(Float80 a, FloatStatus *status);
float64 float80_to_float64(Float80 a, FloatStatus *status);

// Rounds a magnitude with 7 fraction bits (bits 0-6) to a signed 32-bit
// integer; an overflow raises invalid and saturates by the sign.
int32_t pack_rounded_int32(bool sign, uint64_t abs, FloatStatus *status);
// Rounds a magnitude with a separate fraction word (bit 63 the one-half bit)
// to a signed 64-bit integer; overflow saturates by the sign with invalid.
int64_t pack_rounded_int64(bool sign, uint64_t abs, uint64_t frac, FloatStatus *status);
