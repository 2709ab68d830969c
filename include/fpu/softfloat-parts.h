// Unpacked floating-point values: the one representation on which the
// binary16, binary32 and binary64 operations are written once.
//
// An entry point unpacks each operand (in argument order), runs a
// format-independent core and rounds and packs the result; everything that
// differs between the formats is in a constant FloatFormat.  The hot routines
// are inline so that each entry point folds its format's constants.
#pragma once

#include <cstdlib>

#include "fpu/softfloat.h"

enum FloatClass : uint8_t {
    // Fields split but not yet classified.
    float_class_unclassified = 0,
    float_class_zero = 1,
    // Nonzero finite; denormal inputs are normalised too.
    float_class_normal = 2,
    float_class_inf = 3,
    float_class_qnan = 4,
    float_class_snan = 5,
    // The result is the format's default NaN.
    float_class_default_nan = 6,
    // The result is a NaN operand, packed with its own fields and silenced.
    float_class_propagated_nan = 7,
};

inline bool class_is_nan(FloatClass c)
{
    return c >= float_class_qnan;
}
inline bool class_is_snan(FloatClass c)
{
    return c == float_class_snan;
}
inline bool class_is_qnan(FloatClass c)
{
    return c == float_class_qnan;
}

// A normal value is frac / 2^62 * 2^exp with the leading 1 at bit 62 and bit
// 63 clear.  For infinities and NaNs frac and exp hold the raw fields.
struct UnpackedFloat {
    uint64_t frac;
    int32_t exp;
    FloatClass cls;
    bool sign;
};
static_assert(sizeof(UnpackedFloat) == 16);

inline constexpr int UNPACKED_BINARY_POINT = 62;
inline constexpr uint64_t UNPACKED_IMPLICIT_BIT = UINT64_C(1) << UNPACKED_BINARY_POINT;
inline constexpr uint64_t UNPACKED_OVERFLOW_BIT = UINT64_C(1) << 63;

// frac_shift = 62 - frac_size: the unpacked bits below the format's last
// fraction bit, which the rounding consumes.
struct FloatFormat {
    int32_t exp_size;
    int32_t exp_bias;
    int32_t exp_max;
    int32_t frac_size;
    int32_t frac_shift;
    uint64_t frac_lsb;
    uint64_t frac_half_lsb;
    uint64_t round_mask;
    uint64_t round_even_mask;
};

constexpr FloatFormat make_float_format(int exp_size, int frac_size)
{
    int frac_shift = UNPACKED_BINARY_POINT - frac_size;
    return FloatFormat{
        exp_size,
        (1 << (exp_size - 1)) - 1,
        (1 << exp_size) - 1,
        frac_size,
        frac_shift,
        UINT64_C(1) << frac_shift,
        UINT64_C(1) << (frac_shift - 1),
        (UINT64_C(1) << frac_shift) - 1,
        (UINT64_C(1) << (frac_shift + 1)) - 1,
    };
}

inline constexpr FloatFormat float16_format = make_float_format(5, 10);
inline constexpr FloatFormat float32_format = make_float_format(8, 23);
inline constexpr FloatFormat float64_format = make_float_format(11, 52);

static_assert(float16_format.exp_bias == 15 && float16_format.exp_max == 31);
static_assert(float16_format.frac_shift == 52 &&
              float16_format.round_even_mask == (UINT64_C(1) << 53) - 1);
static_assert(float32_format.exp_bias == 127 && float32_format.frac_lsb == UINT64_C(1) << 39);
static_assert(float64_format.frac_lsb == 0x400 && float64_format.frac_half_lsb == 0x200);
static_assert(float64_format.round_mask == 0x3ff && float64_format.round_even_mask == 0x7ff);

// ---- Splitting and joining the fields -----------------------------------------

inline UnpackedFloat unpack_fields(const FloatFormat &fmt, uint64_t raw)
{
    const int sign_pos = fmt.frac_size + fmt.exp_size;
    UnpackedFloat p;
    p.cls = float_class_unclassified;
    p.sign = extract64(raw, sign_pos, 1);
    p.exp = (int32_t)extract64(raw, fmt.frac_size, fmt.exp_size);
    p.frac = extract64(raw, 0, fmt.frac_size);
    return p;
}

// Starts from frac and writes the exponent and sign fields over it; bits
// above the format's width are dropped by the caller's result type.
inline uint64_t pack_fields(const FloatFormat &fmt, UnpackedFloat p)
{
    const int sign_pos = fmt.frac_size + fmt.exp_size;
    uint64_t raw = p.frac;
    raw = deposit64(raw, fmt.frac_size, fmt.exp_size, (uint64_t)(uint32_t)p.exp);
    raw = deposit64(raw, sign_pos, 1, p.sign);
    return raw;
}

inline UnpackedFloat float16_unpack_fields(float16 a)
{
    return unpack_fields(float16_format, a);
}
inline UnpackedFloat float32_unpack_fields(float32 a)
{
    return unpack_fields(float32_format, a);
}
inline UnpackedFloat float64_unpack_fields(float64 a)
{
    return unpack_fields(float64_format, a);
}
inline float16 float16_pack_fields(UnpackedFloat p)
{
    return (float16)pack_fields(float16_format, p);
}
inline float32 float32_pack_fields(UnpackedFloat p)
{
    return (float32)pack_fields(float32_format, p);
}
inline float64 float64_pack_fields(UnpackedFloat p)
{
    return pack_fields(float64_format, p);
}

// ---- Classification and normalisation ----------------------------------------

inline UnpackedFloat canonicalize_unpacked(UnpackedFloat p, const FloatFormat &fmt,
                                           FloatStatus *status)
{
    if (p.exp != 0 && p.exp != fmt.exp_max) [[likely]] {
        p.cls = float_class_normal;
        p.exp -= fmt.exp_bias;
        p.frac = UNPACKED_IMPLICIT_BIT + (p.frac << fmt.frac_shift);
    } else if (p.exp == fmt.exp_max) {
        if (p.frac == 0) {
            p.cls = float_class_inf;
        } else {
            bool top = (p.frac >> (fmt.frac_size - 1)) & 1;
            p.cls = top == status->snan_bit_is_one ? float_class_snan : float_class_qnan;
        }
    } else if (p.frac == 0) {
        p.cls = float_class_zero;
    } else if (status->flush_inputs_to_zero) {
        float_raise(float_flag_input_denormal, status);
        p.cls = float_class_zero;
        p.frac = 0;
    } else {
        int z = count_leading_zeros64(p.frac);
        p.cls = float_class_normal;
        p.exp = fmt.frac_shift - fmt.exp_bias - z + 2;
        p.frac <<= z - 1;
    }
    return p;
}

inline UnpackedFloat float16_unpack(float16 a, FloatStatus *status)
{
    return canonicalize_unpacked(float16_unpack_fields(a), float16_format, status);
}

inline UnpackedFloat float32_unpack(float32 a, FloatStatus *status)
{
    return canonicalize_unpacked(float32_unpack_fields(a), float32_format, status);
}

inline UnpackedFloat float64_unpack(float64 a, FloatStatus *status)
{
    return canonicalize_unpacked(float64_unpack_fields(a), float64_format, status);
}

// ---- Rounding -------------------------------------------------------------------

// Rounds a value to the format, leaving frac and exp as the raw fields that
// pack_fields writes.  Tininess follows tininess_mode, for the underflow
// flag and for flush-to-zero alike: after rounding, a result that rounding
// carries to the smallest normal is not tiny and is not flushed.
inline UnpackedFloat round_canonical(UnpackedFloat p, FloatStatus *status, const FloatFormat &fmt)
{
    const uint64_t half = fmt.frac_half_lsb;
    const uint64_t round_mask = fmt.round_mask;
    const uint64_t even_mask = fmt.round_even_mask;
    uint64_t frac = p.frac;
    int exp = p.exp;
    uint8_t flags = 0;

    if (p.cls == float_class_normal) [[likely]] {
        uint64_t inc;
        bool overflow_to_max;
        // Nearest-even, by far the most common mode, is tested first.
        if (status->rounding_mode == float_round_nearest_even) [[likely]] {
            overflow_to_max = false;
            inc = (frac & even_mask) != half ? half : 0;
        } else {
            switch (status->rounding_mode) {
            case float_round_ties_away:
                overflow_to_max = false;
                inc = half;
                break;
            case float_round_to_zero:
                overflow_to_max = true;
                inc = 0;
                break;
            case float_round_up:
                inc = p.sign ? 0 : round_mask;
                overflow_to_max = p.sign;
                break;
            case float_round_down:
                inc = p.sign ? round_mask : 0;
                overflow_to_max = !p.sign;
                break;
            default:
                abort();
            }
        }

        exp += fmt.exp_bias;
        if (exp > 0) {
            if (frac & round_mask) {
                flags |= float_flag_inexact;
                frac += inc;
                if (frac & UNPACKED_OVERFLOW_BIT) {
                    frac >>= 1;
                    exp++;
                }
            }
            frac >>= fmt.frac_shift;
            if (exp >= fmt.exp_max) {
                flags |= float_flag_overflow | float_flag_inexact;
                if (overflow_to_max) {
                    exp = fmt.exp_max - 1;
                    frac = ~UINT64_C(0);
                } else {
                    p.cls = float_class_inf;
                    exp = fmt.exp_max;
                    frac = 0;
                }
            }
        } else if (bool tiny = status->tininess_mode == tininess_before_rounding || exp < 0 ||
                               !((frac + inc) & UNPACKED_OVERFLOW_BIT);
                   tiny && status->flush_to_zero) {
            flags |= float_flag_output_denormal;
            p.cls = float_class_zero;
            exp = 0;
            frac = 0;
        } else {
            frac = shift64_right_jamming(frac, 1 - exp);
            if (frac & round_mask) {
                if (status->rounding_mode == float_round_nearest_even) {
                    inc = (frac & even_mask) != half ? half : 0;
                }
                flags |= float_flag_inexact;
                frac += inc;
            }
            exp = (frac & UNPACKED_IMPLICIT_BIT) ? 1 : 0;
            frac >>= fmt.frac_shift;
            if (tiny && (flags & float_flag_inexact)) {
                flags |= float_flag_underflow;
            }
            if (exp == 0 && frac == 0) {
                p.cls = float_class_zero;
            }
        }
    } else {
        switch (p.cls) {
        case float_class_zero:
            exp = 0;
            frac = 0;
            break;
        case float_class_inf:
            exp = fmt.exp_max;
            frac = 0;
            break;
        case float_class_qnan:
        case float_class_snan:
            exp = fmt.exp_max;
            break;
        default:
            abort();
        }
    }
    if (flags) {
        float_raise(flags, status);
    }
    p.exp = exp;
    p.frac = frac;
    return p;
}

inline float16 float16_round_pack(UnpackedFloat p, FloatStatus *status)
{
    if (p.cls == float_class_default_nan) [[unlikely]] {
        return float16_default_nan(status);
    }
    if (p.cls == float_class_propagated_nan) [[unlikely]] {
        return float16_silence_nan(float16_pack_fields(p), status);
    }
    return float16_pack_fields(round_canonical(p, status, float16_format));
}

inline float32 float32_round_pack(UnpackedFloat p, FloatStatus *status)
{
    if (p.cls == float_class_default_nan) [[unlikely]] {
        return float32_default_nan(status);
    }
    if (p.cls == float_class_propagated_nan) [[unlikely]] {
        return float32_silence_nan(float32_pack_fields(p), status);
    }
    return float32_pack_fields(round_canonical(p, status, float32_format));
}

inline float64 float64_round_pack(UnpackedFloat p, FloatStatus *status)
{
    if (p.cls == float_class_default_nan) [[unlikely]] {
        return float64_default_nan(status);
    }
    if (p.cls == float_class_propagated_nan) [[unlikely]] {
        return float64_silence_nan(float64_pack_fields(p), status);
    }
    return float64_pack_fields(round_canonical(p, status, float64_format));
}

// ---- NaN results -------------------------------------------------------------------

// One NaN operand: a signalling one raises invalid and is silenced.
UnpackedFloat return_nan(UnpackedFloat a, FloatStatus *status);
// At least one of a, b is a NaN.
UnpackedFloat pick_nan_pair(UnpackedFloat a, UnpackedFloat b, FloatStatus *status);
// At least one of a, b, c is a NaN; infzero tells that a * b is inf * 0,
// which does not change the choice.
UnpackedFloat pick_nan_muladd(UnpackedFloat a, UnpackedFloat b, UnpackedFloat c, bool infzero,
                              FloatStatus *status);

// ---- Format-independent cores ----------------------------------------------------

UnpackedFloat addsub_floats(UnpackedFloat a, UnpackedFloat b, bool subtract, FloatStatus *status);
UnpackedFloat mul_floats(UnpackedFloat a, UnpackedFloat b, FloatStatus *status);
UnpackedFloat fma_floats(UnpackedFloat a, UnpackedFloat b, UnpackedFloat c, int flags,
                         FloatStatus *status);
UnpackedFloat div_floats(UnpackedFloat a, UnpackedFloat b, FloatStatus *status);
UnpackedFloat sqrt_unpacked(UnpackedFloat a, FloatStatus *status, const FloatFormat &fmt);
UnpackedFloat round_to_int(UnpackedFloat a, FloatRoundingMode mode, FloatStatus *status);
UnpackedFloat scalbn_unpacked(UnpackedFloat a, int n, FloatStatus *status);

UnpackedFloat int64_to_unpacked(int64_t a);
UnpackedFloat uint64_to_unpacked(uint64_t a);
int64_t round_to_int_and_pack(UnpackedFloat a, FloatRoundingMode mode, int64_t min, int64_t max,
                              FloatStatus *status);
uint64_t round_to_uint_and_pack(UnpackedFloat a, FloatRoundingMode mode, uint64_t max,
                                FloatStatus *status);

UnpackedFloat minmax_floats(UnpackedFloat a, UnpackedFloat b, bool ismin, bool ieee, bool ismag,
                            FloatStatus *status);
FloatRelation compare_unpacked(UnpackedFloat a, UnpackedFloat b, bool is_quiet,
                               FloatStatus *status);
