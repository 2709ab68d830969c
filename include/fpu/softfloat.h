// Software floating-point library: IEEE 754 binary16, binary32, binary64,
// the 80-bit extended format and binary128, bit-exact and independent of the
// host's floating-point unit.
//
// Every operation takes a FloatStatus last: it reads the rounding mode, the
// flush and NaN settings there and ORs the exceptions it detects into
// exception_flags.  Nothing fails and nothing traps; invalid operations give
// a NaN or a bounded result and raise float_flag_invalid.
#pragma once

#include "fpu/softfloat-helpers.h"
#include "fpu/softfloat-macros.h"
#include "fpu/softfloat-types.h"

// Test switch: while set, every binary32, binary64 and 80-bit add,
// subtract, multiply, divide and square root takes the software path even
// where the host's unit would give the same result.
extern bool softfloat_host_unit_disabled;

// ---- NaNs --------------------------------------------------------------------
//
// With snan_bit_is_one clear (x86) a set top fraction bit marks a quiet NaN
// and the default NaN is the negative quiet NaN with only that bit set.

float16 float16_default_nan(const FloatStatus *status);
float32 float32_default_nan(const FloatStatus *status);
float64 float64_default_nan(const FloatStatus *status);
Float80 float80_default_nan(const FloatStatus *status);
Float128 float128_default_nan(const FloatStatus *status);

bool float16_is_quiet_nan(float16 a, const FloatStatus *status);
bool float32_is_quiet_nan(float32 a, const FloatStatus *status);
bool float64_is_quiet_nan(float64 a, const FloatStatus *status);
bool float80_is_quiet_nan(Float80 a, const FloatStatus *status);
bool float128_is_quiet_nan(Float128 a, const FloatStatus *status);

bool float16_is_signaling_nan(float16 a, const FloatStatus *status);
bool float32_is_signaling_nan(float32 a, const FloatStatus *status);
bool float64_is_signaling_nan(float64 a, const FloatStatus *status);
bool float80_is_signaling_nan(Float80 a, const FloatStatus *status);
bool float128_is_signaling_nan(Float128 a, const FloatStatus *status);

// A signalling NaN made quiet (the default NaN when snan_bit_is_one is set);
// any other value is returned unchanged.
float16 float16_silence_nan(float16 a, const FloatStatus *status);
float32 float32_silence_nan(float32 a, const FloatStatus *status);
float64 float64_silence_nan(float64 a, const FloatStatus *status);
Float80 float80_silence_nan(Float80 a, const FloatStatus *status);
Float128 float128_silence_nan(Float128 a, const FloatStatus *status);

// Going to CommonNaN raises invalid for a signalling NaN; coming back does not
// silence (the caller does where it wants a quiet NaN).
CommonNaN float16_to_common_nan(float16 a, FloatStatus *status);
CommonNaN float32_to_common_nan(float32 a, FloatStatus *status);
CommonNaN float64_to_common_nan(float64 a, FloatStatus *status);
CommonNaN float80_to_common_nan(Float80 a, FloatStatus *status);
CommonNaN float128_to_common_nan(Float128 a, FloatStatus *status);

float16 common_nan_to_float16(CommonNaN a, const FloatStatus *status);
float32 common_nan_to_float32(CommonNaN a, const FloatStatus *status);
float64 common_nan_to_float64(CommonNaN a, const FloatStatus *status);
Float80 common_nan_to_float80(CommonNaN a, const FloatStatus *status);
Float128 common_nan_to_float128(CommonNaN a, const FloatStatus *status);

// 0 to take a, 1 to take b: a quiet NaN beats a signalling one, a lone NaN
// wins, and between two of the same kind the larger significand wins.
int choose_nan_operand(bool a_quiet, bool a_signaling, bool b_quiet, bool b_signaling,
                       bool a_larger_significand);
// 0, 1 or 2 for the fused multiply-add a * b + c: the first NaN of a, b, c.
int choose_nan_operand3(bool a_quiet, bool a_signaling, bool b_quiet, bool b_signaling);

// The NaN result of a two-operand operation where a or b is a NaN.
float32 float32_propagate_nan(float32 a, float32 b, FloatStatus *status);
float64 float64_propagate_nan(float64 a, float64 b, FloatStatus *status);
Float80 float80_propagate_nan(Float80 a, Float80 b, FloatStatus *status);
Float128 float128_propagate_nan(Float128 a, Float128 b, FloatStatus *status);

// ---- Arithmetic (correctly rounded) -----------------------------------------

float16 float16_add(float16 a, float16 b, FloatStatus *status);
float16 float16_sub(float16 a, float16 b, FloatStatus *status);
float16 float16_mul(float16 a, float16 b, FloatStatus *status);
float16 float16_muladd(float16 a, float16 b, float16 c, int flags, FloatStatus *status);
float16 float16_div(float16 a, float16 b, FloatStatus *status);
float16 float16_sqrt(float16 a, FloatStatus *status);
float16 float16_round_to_int(float16 a, FloatStatus *status);
float16 float16_scalbn(float16 a, int n, FloatStatus *status);

float32 float32_add(float32 a, float32 b, FloatStatus *status);
float32 float32_sub(float32 a, float32 b, FloatStatus *status);
float32 float32_mul(float32 a, float32 b, FloatStatus *status);
float32 float32_muladd(float32 a, float32 b, float32 c, int flags, FloatStatus *status);
float32 float32_div(float32 a, float32 b, FloatStatus *status);
float32 float32_sqrt(float32 a, FloatStatus *status);
float32 float32_round_to_int(float32 a, FloatStatus *status);
float32 float32_scalbn(float32 a, int n, FloatStatus *status);

float64 float64_add(float64 a, float64 b, FloatStatus *status);
float64 float64_sub(float64 a, float64 b, FloatStatus *status);
float64 float64_mul(float64 a, float64 b, FloatStatus *status);
float64 float64_muladd(float64 a, float64 b, float64 c, int flags, FloatStatus *status);
float64 float64_div(float64 a, float64 b, FloatStatus *status);
float64 float64_sqrt(float64 a, FloatStatus *status);
float64 float64_round_to_int(float64 a, FloatStatus *status);
float64 float64_trunc_to_int(float64 a, FloatStatus *status);
float64 float64_scalbn(float64 a, int n, FloatStatus *status);

// ---- Conversions to and from integers ----------------------------------------
//
// Invalid conversions saturate: a NaN gives the target's maximum, +inf and
// positive overflow the maximum, -inf and negative overflow the minimum (0
// for unsigned targets), with float_flag_invalid alone (the inexact flag of
// the rounding step is withdrawn).

int16_t float16_to_int16(float16 a, FloatStatus *status);
int16_t float16_to_int16_round_to_zero(float16 a, FloatStatus *status);
int32_t float16_to_int32(float16 a, FloatStatus *status);
int32_t float16_to_int32_round_to_zero(float16 a, FloatStatus *status);
int64_t float16_to_int64(float16 a, FloatStatus *status);
int64_t float16_to_int64_round_to_zero(float16 a, FloatStatus *status);
int16_t float32_to_int16(float32 a, FloatStatus *status);
int16_t float32_to_int16_round_to_zero(float32 a, FloatStatus *status);
int32_t float32_to_int32(float32 a, FloatStatus *status);
int32_t float32_to_int32_round_to_zero(float32 a, FloatStatus *status);
int64_t float32_to_int64(float32 a, FloatStatus *status);
int64_t float32_to_int64_round_to_zero(float32 a, FloatStatus *status);
int16_t float64_to_int16(float64 a, FloatStatus *status);
int16_t float64_to_int16_round_to_zero(float64 a, FloatStatus *status);
int32_t float64_to_int32(float64 a, FloatStatus *status);
int32_t float64_to_int32_round_to_zero(float64 a, FloatStatus *status);
int64_t float64_to_int64(float64 a, FloatStatus *status);
int64_t float64_to_int64_round_to_zero(float64 a, FloatStatus *status);

uint16_t float16_to_uint16(float16 a, FloatStatus *status);
uint16_t float16_to_uint16_round_to_zero(float16 a, FloatStatus *status);
uint32_t float16_to_uint32(float16 a, FloatStatus *status);
uint32_t float16_to_uint32_round_to_zero(float16 a, FloatStatus *status);
uint64_t float16_to_uint64(float16 a, FloatStatus *status);
uint64_t float16_to_uint64_round_to_zero(float16 a, FloatStatus *status);
uint16_t float32_to_uint16(float32 a, FloatStatus *status);
uint16_t float32_to_uint16_round_to_zero(float32 a, FloatStatus *status);
uint32_t float32_to_uint32(float32 a, FloatStatus *status);
uint32_t float32_to_uint32_round_to_zero(float32 a, FloatStatus *status);
uint64_t float32_to_uint64(float32 a, FloatStatus *status);
uint64_t float32_to_uint64_round_to_zero(float32 a, FloatStatus *status);
uint16_t float64_to_uint16(float64 a, FloatStatus *status);
uint16_t float64_to_uint16_round_to_zero(float64 a, FloatStatus *status);
uint32_t float64_to_uint32(float64 a, FloatStatus *status);
uint32_t float64_to_uint32_round_to_zero(float64 a, FloatStatus *status);
uint64_t float64_to_uint64(float64 a, FloatStatus *status);
uint64_t float64_to_uint64_round_to_zero(float64 a, FloatStatus *status);

float16 int64_to_float16(int64_t a, FloatStatus *status);
float16 int32_to_float16(int32_t a, FloatStatus *status);
float16 int16_to_float16(int16_t a, FloatStatus *status);
float32 int64_to_float32(int64_t a, FloatStatus *status);
float32 int32_to_float32(int32_t a, FloatStatus *status);
float32 int16_to_float32(int16_t a, FloatStatus *status);
float64 int64_to_float64(int64_t a, FloatStatus *status);
float64 int32_to_float64(int32_t a, FloatStatus *status);
float64 int16_to_float64(int16_t a, FloatStatus *status);
float16 uint64_to_float16(uint64_t a, FloatStatus *status);
float16 uint32_to_float16(uint32_t a, FloatStatus *status);
float16 uint16_to_float16(uint16_t a, FloatStatus *status);
float32 uint64_to_float32(uint64_t a, FloatStatus *status);
float32 uint32_to_float32(uint32_t a, FloatStatus *status);
float32 uint16_to_float32(uint16_t a, FloatStatus *status);
float64 uint64_to_float64(uint64_t a, FloatStatus *status);
float64 uint32_to_float64(uint32_t a, FloatStatus *status);
float64 uint16_to_float64(uint16_t a, FloatStatus *status);

// ---- Minimum, maximum, three-way comparison ---------------------------------
//
// min/max propagate NaNs; minnum/maxnum prefer the number over one quiet NaN;
// the mag forms compare magnitudes first.  A minimum of zeros of both signs
// is -0, a maximum +0.

float16 float16_min(float16 a, float16 b, FloatStatus *status);
float16 float16_minnum(float16 a, float16 b, FloatStatus *status);
float16 float16_minnummag(float16 a, float16 b, FloatStatus *status);
float16 float16_max(float16 a, float16 b, FloatStatus *status);
float16 float16_maxnum(float16 a, float16 b, FloatStatus *status);
float16 float16_maxnummag(float16 a, float16 b, FloatStatus *status);
float32 float32_min(float32 a, float32 b, FloatStatus *status);
float32 float32_minnum(float32 a, float32 b, FloatStatus *status);
float32 float32_minnummag(float32 a, float32 b, FloatStatus *status);
float32 float32_max(float32 a, float32 b, FloatStatus *status);
float32 float32_maxnum(float32 a, float32 b, FloatStatus *status);
float32 float32_maxnummag(float32 a, float32 b, FloatStatus *status);
float64 float64_min(float64 a, float64 b, FloatStatus *status);
float64 float64_minnum(float64 a, float64 b, FloatStatus *status);
float64 float64_minnummag(float64 a, float64 b, FloatStatus *status);
float64 float64_max(float64 a, float64 b, FloatStatus *status);
float64 float64_maxnum(float64 a, float64 b, FloatStatus *status);
float64 float64_maxnummag(float64 a, float64 b, FloatStatus *status);

// Signalling forms raise invalid for any NaN, quiet forms only for a
// signalling one.
FloatRelation float16_compare(float16 a, float16 b, FloatStatus *status);
FloatRelation float16_compare_quiet(float16 a, float16 b, FloatStatus *status);
FloatRelation float32_compare(float32 a, float32 b, FloatStatus *status);
FloatRelation float32_compare_quiet(float32 a, float32 b, FloatStatus *status);
FloatRelation float64_compare(float64 a, float64 b, FloatStatus *status);
FloatRelation float64_compare_quiet(float64 a, float64 b, FloatStatus *status);

// ---- binary32 and binary64 bit-level routines --------------------------------

// The value, or a zero of its sign (with float_flag_input_denormal) when it
// is a denormal and flush_inputs_to_zero is set.
float32 float32_flush_input_denormal(float32 a, FloatStatus *status);
float64 float64_flush_input_denormal(float64 a, FloatStatus *status);

// Nonzero subnormal fraction: the leading one moved to the integer-bit
// position (bit 23 or 52) and the matching exponent 1 - shift.
void normalize_float32_subnormal(uint32_t frac, int *exp, uint32_t *sig);
void normalize_float64_subnormal(uint64_t frac, int *exp, uint64_t *sig);

// Round and pack.  binary32: integer bit at bit 30 of sig, 7 round bits;
// binary64: integer bit at bit 62, 10 round bits.  exp is one below the
// biased exponent of a normal result.  binary64 also accepts
// float_round_to_odd; any other unknown mode aborts.
float32 pack_rounded_float32(bool sign, int exp, uint32_t sig, FloatStatus *status);
float32 normalize_pack_rounded_float32(bool sign, int exp, uint32_t sig, FloatStatus *status);
float64 pack_rounded_float64(bool sign, int exp, uint64_t sig, FloatStatus *status);
float64 normalize_pack_rounded_float64(bool sign, int exp, uint64_t sig, FloatStatus *status);

// NaNs cross through CommonNaN and are not silenced.
float64 float32_to_float64(float32 a, FloatStatus *status);
float32 float64_to_float32(float64 a, FloatStatus *status);

// IEEE remainder (quotient rounded to nearest, ties to even); exact.
float32 float32_rem(float32 a, float32 b, FloatStatus *status);
float64 float64_rem(float64 a, float64 b, FloatStatus *status);

// 2^a by a fixed 15-term series in binary64: not correctly rounded.
float32 float32_exp2(float32 a, FloatStatus *status);
// log2 by repeated squaring, truncated; log2 of a zero is -inf without flags.
float32 float32_log2(float32 a, FloatStatus *status);
float64 float64_log2(float64 a, FloatStatus *status);

bool float32_eq(float32 a, float32 b, FloatStatus *status);
bool float32_le(float32 a, float32 b, FloatStatus *status);
bool float32_lt(float32 a, float32 b, FloatStatus *status);
bool float32_unordered(float32 a, float32 b, FloatStatus *status);
bool float32_eq_quiet(float32 a, float32 b, FloatStatus *status);
bool float32_le_quiet(float32 a, float32 b, FloatStatus *status);
bool float32_lt_quiet(float32 a, float32 b, FloatStatus *status);
bool float32_unordered_quiet(float32 a, float32 b, FloatStatus *status);
bool float64_eq(float64 a, float64 b, FloatStatus *status);
bool float64_le(float64 a, float64 b, FloatStatus *status);
bool float64_lt(float64 a, float64 b, FloatStatus *status);
bool float64_unordered(float64 a, float64 b, FloatStatus *status);
bool float64_eq_quiet(float64 a, float64 b, FloatStatus *status);
bool float64_le_quiet(float64 a, float64 b, FloatStatus *status);
bool float64_lt_quiet(float64 a, float64 b, FloatStatus *status);
bool float64_unordered_quiet(float64 a, float64 b, FloatStatus *status);

// ---- Half precision conversions ------------------------------------------------
//
// ieee selects IEEE binary16; without it the alternative format has no
// infinities or NaNs and exponent 31 holds ordinary numbers (largest 131008).

float16 float16_flush_input_denormal(float16 a, FloatStatus *status);
// Nonzero fraction: shift = leading zeros of the 32-bit fraction - 21.
void normalize_float16_subnormal(uint32_t frac, int *exp, uint32_t *sig);
// sig has its integer bit at bit 23; exp is one below the biased exponent.
float16 pack_rounded_float16(bool sign, int exp, uint32_t sig, bool ieee, FloatStatus *status);
float32 float16_to_float32(float16 a, bool ieee, FloatStatus *status);
float64 float16_to_float64(float16 a, bool ieee, FloatStatus *status);
float16 float32_to_float16(float32 a, bool ieee, FloatStatus *status);
float16 float64_to_float16(float64 a, bool ieee, FloatStatus *status);

// ---- 80-bit extended precision -------------------------------------------------

#include "fpu/softfloat-floatx80.h"

// ---- 128-bit quad precision ------------------------------------------------------

#include "fpu/softfloat-float128.h"
