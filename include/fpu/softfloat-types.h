// Types of the software floating-point library: raw encodings of the
// formats, the status record every operation reads its modes from and ORs its
// exceptions into, and the named constants of both.
//
// binary16, binary32 and binary64 values cross the library's interfaces as
// their raw bit patterns in unsigned words; the 80-bit extended and 128-bit
// quad values are small records.  Nothing here traps: exceptions only
// accumulate in the status record.
#pragma once

#include <cstddef>
#include <cstdint>

// Raw IEEE 754 encodings.
using float16 = uint16_t;
using float32 = uint32_t;
using float64 = uint64_t;

// 80-bit extended value: explicit integer bit at bit 63 of the significand;
// sign at bit 15 and biased exponent (bias 0x3fff) in bits 0-14 of
// sign_exponent.  It lives in a 16-byte slot, significand first; the bytes
// after sign_exponent carry nothing and readers look only at sign_exponent.
struct Float80 {
    uint64_t significand;
    uint16_t sign_exponent;
};
static_assert(sizeof(Float80) == 16);
static_assert(offsetof(Float80, significand) == 0);
static_assert(offsetof(Float80, sign_exponent) == 8);

// IEEE 754 binary128: sign at bit 63 of high_word, biased exponent (bias
// 0x3fff) in bits 48-62, fraction in bits 0-47 of high_word and all of
// low_word.  low_word comes first in the 16-byte slot.
struct Float128 {
    uint64_t low_word;
    uint64_t high_word;
};
static_assert(sizeof(Float128) == 16);
static_assert(offsetof(Float128, low_word) == 0);
static_assert(offsetof(Float128, high_word) == 8);

using floatx80 = Float80;
using float128 = Float128;

// When a result is judged tiny for the underflow flag.
enum FloatTininess : int8_t {
    tininess_after_rounding = 0,
    tininess_before_rounding = 1,
};

enum FloatRoundingMode : int8_t {
    float_round_nearest_even = 0,
    float_round_down = 1,
    float_round_up = 2,
    float_round_to_zero = 3,
    float_round_ties_away = 4,
    // Only the binary64 and quad round-and-pack routines accept this one.
    float_round_to_odd = 5,
};

// Exception bits of FloatStatus::exception_flags.  The five IEEE bits sit at
// the positions of the x87 status word and MXCSR bits IE, ZE, OE, UE, PE;
// 0x02 (the denormal-operand position) is never raised.
enum FloatFlag : uint8_t {
    float_flag_invalid = 0x01,
    float_flag_divbyzero = 0x04,
    float_flag_overflow = 0x08,
    float_flag_underflow = 0x10,
    float_flag_inexact = 0x20,
    float_flag_input_denormal = 0x40,
    float_flag_output_denormal = 0x80,
};

// Result of a three-way comparison.
enum FloatRelation : int {
    relation_less = -1,
    relation_equal = 0,
    relation_greater = 1,
    relation_unordered = 2,
};

// Bits of the flags argument of the fused multiply-adds.
enum FloatMulAddFlag : int {
    muladd_negate_addend = 1,
    muladd_negate_product = 2,
    // Also flips zero and infinite results, never NaNs.
    muladd_negate_result = 4,
    // The exact result is halved before rounding.
    muladd_halve_result = 8,
};

// Modes and accumulated exceptions of one user of the library (one per
// vCPU and unit; never shared between threads).  A zeroed record is the x86
// setting: tininess after rounding, nearest-even, NaNs propagate, a set top
// fraction bit marks a quiet NaN.  The layout is fixed: eight bytes in this
// order.
struct FloatStatus {
    FloatTininess tininess_mode;
    FloatRoundingMode rounding_mode;
    // Sticky FloatFlag bits: operations only OR bits in.
    uint8_t exception_flags;
    // 80, 64 or 32: precision of Float80 results (any other value means 80).
    int8_t extended_rounding_precision;
    // A result whose biased exponent would be 0 or below becomes a zero.
    bool flush_to_zero;
    // A denormal operand is read as a zero of its sign.
    bool flush_inputs_to_zero;
    // Every NaN result is the format's default NaN.
    bool default_nan_mode;
    // A set top fraction bit marks a signalling NaN (not the x86 convention).
    bool snan_bit_is_one;
};
static_assert(sizeof(FloatStatus) == 8);
static_assert(offsetof(FloatStatus, tininess_mode) == 0);
static_assert(offsetof(FloatStatus, rounding_mode) == 1);
static_assert(offsetof(FloatStatus, exception_flags) == 2);
static_assert(offsetof(FloatStatus, extended_rounding_precision) == 3);
static_assert(offsetof(FloatStatus, flush_to_zero) == 4);
static_assert(offsetof(FloatStatus, flush_inputs_to_zero) == 5);
static_assert(offsetof(FloatStatus, default_nan_mode) == 6);
static_assert(offsetof(FloatStatus, snan_bit_is_one) == 7);

using float_status = FloatStatus;

// A NaN detached from its format, for conversions between formats: the
// fraction is left-aligned so that the quiet-bit position is bit 63 of high;
// low holds what lies beyond 64 fraction bits (quad only, else zero).
struct CommonNaN {
    uint8_t sign;
    uint64_t high;
    uint64_t low;
};
