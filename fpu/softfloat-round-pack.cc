// Bit-level rounding and packing of binary32 and binary64 results, input
// flushing, and the conversions between the two formats.
#include "util/osdep.h"

#include <bit>
#include <limits>

#include "fpu/softfloat.h"
#include "softfloat-binary-layout.h"
#include "softfloat-host.h"

namespace {

// Width-selected primitives for the rounding below.
uint32_t shift_right_jamming(uint32_t a, int count)
{
    return shift32_right_jamming(a, count);
}
uint64_t shift_right_jamming(uint64_t a, int count)
{
    return shift64_right_jamming(a, count);
}
float32 pack_binary(bool sign, int exp, uint32_t sig)
{
    return pack_float32(sign, exp, sig);
}
float64 pack_binary(bool sign, int exp, uint64_t sig)
{
    return pack_float64(sign, exp, sig);
}

// Round-and-pack of binary32 (W = float32) and binary64 (W = float64).  sig
// has its integer bit at the top bit but one, and below the format's last
// fraction bit the round bits that the rounding consumes: 7 for binary32, 10
// for binary64.  Only the formats that accept round to odd name it in
// with_round_to_odd; for the others that mode is an unknown one.
template <typename W, bool with_round_to_odd>
W pack_rounded_binary(bool sign, int exp, W sig, FloatStatus *status)
{
    using L = BinaryLayoutOf<W>;
    constexpr int word_bits = std::numeric_limits<W>::digits;
    constexpr int round_bits = word_bits - 2 - L::frac_size;
    constexpr W round_mask = (W(1) << round_bits) - 1;
    constexpr W round_half = W(1) << (round_bits - 1);
    constexpr W top_bit = W(1) << (word_bits - 1);
    // At and above it the result may overflow (or, for a negative exponent
    // seen as unsigned, be tiny).
    constexpr uint32_t exp_limit = L::exp_max - 2;

    // Round to odd: an inexact result keeps an odd last bit, so that a later
    // rounding to fewer bits sees it as inexact.
    auto round_to_odd_increment = [](W v) -> W { return (v & (round_mask + 1)) ? 0 : round_mask; };
    const FloatRoundingMode mode = status->rounding_mode;
    const bool to_odd = with_round_to_odd && mode == float_round_to_odd;
    W inc;
    switch (mode) {
    case float_round_nearest_even:
    case float_round_ties_away:
        inc = round_half;
        break;
    case float_round_to_zero:
        inc = 0;
        break;
    case float_round_up:
        inc = sign ? 0 : round_mask;
        break;
    case float_round_down:
        inc = sign ? round_mask : 0;
        break;
    default:
        if (!to_odd) {
            g_assert_not_reached();
        }
        inc = round_to_odd_increment(sig);
        break;
    }

    W round = sig & round_mask;
    if ((uint32_t)exp >= exp_limit) {
        if (exp > (int)exp_limit || (exp == (int)exp_limit && ((sig + inc) & top_bit))) {
            float_raise(float_flag_overflow | float_flag_inexact, status);
            // With a zero increment (or rounding to odd) the wrapped
            // difference is the largest finite value.
            bool to_max = inc == 0 || to_odd;
            return pack_binary(sign, L::exp_max, W(0)) - to_max;
        }
        if (exp < 0) {
            // Tiny after rounding means still below the normal range once
            // rounded as if the exponent were unbounded; flush to zero takes
            // only such a result (x86 lets one that rounds up to the
            // smallest normal stand).
            bool tiny = status->tininess_mode == tininess_before_rounding || exp < -1 ||
                        sig + inc < top_bit;
            if (tiny && status->flush_to_zero) {
                float_raise(float_flag_output_denormal, status);
                return pack_binary(sign, 0, W(0));
            }
            sig = shift_right_jamming(sig, -exp);
            exp = 0;
            round = sig & round_mask;
            if (tiny && round) {
                float_raise(float_flag_underflow, status);
            }
            if (to_odd) {
                inc = round_to_odd_increment(sig);
            }
        }
    }
    if (round) {
        float_raise(float_flag_inexact, status);
    }
    sig = (sig + inc) >> round_bits;
    if (mode == float_round_nearest_even && round == round_half) {
        sig &= ~W(1);
    }
    if (sig == 0) {
        exp = 0;
    }
    return pack_binary(sign, exp, sig);
}

template <typename W, bool with_round_to_odd>
W normalize_pack_rounded_binary(bool sign, int exp, W sig, FloatStatus *status)
{
    int shift = std::countl_zero(sig) - 1;
    return pack_rounded_binary<W, with_round_to_odd>(sign, exp - shift, W(sig << shift), status);
}

} // namespace

float32 float32_flush_input_denormal(float32 a, FloatStatus *status)
{
    return flush_binary_input_denormal(a, status);
}

float64 float64_flush_input_denormal(float64 a, FloatStatus *status)
{
    return flush_binary_input_denormal(a, status);
}

void normalize_float32_subnormal(uint32_t frac, int *exp, uint32_t *sig)
{
    normalize_binary_subnormal<float32>(frac, exp, sig);
}

void normalize_float64_subnormal(uint64_t frac, int *exp, uint64_t *sig)
{
    normalize_binary_subnormal<float64>(frac, exp, sig);
}

float32 pack_rounded_float32(bool sign, int exp, uint32_t sig, FloatStatus *status)
{
    return pack_rounded_binary<float32, false>(sign, exp, sig, status);
}

float32 normalize_pack_rounded_float32(bool sign, int exp, uint32_t sig, FloatStatus *status)
{
    return normalize_pack_rounded_binary<float32, false>(sign, exp, sig, status);
}

float64 pack_rounded_float64(bool sign, int exp, uint64_t sig, FloatStatus *status)
{
    return pack_rounded_binary<float64, true>(sign, exp, sig, status);
}

float64 normalize_pack_rounded_float64(bool sign, int exp, uint64_t sig, FloatStatus *status)
{
    return normalize_pack_rounded_binary<float64, true>(sign, exp, sig, status);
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
    if (float32 r; float_host_narrow(a, status, &r)) {
        return r;
    }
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
