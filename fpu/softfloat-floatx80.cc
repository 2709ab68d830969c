// 80-bit extended precision arithmetic: rounding and packing, the four
// operations, remainder, square root, integral rounding, scaling and compares.
//
// A value in flight is a sign, a 32-bit exponent that may lie outside the
// format's range before rounding, and a 128-bit significand (sig0, sig1):
// sig0 holds the 64 bits that will be kept, sig1 the bits below them.
#include "util/osdep.h"

#include <algorithm>

#include "fpu/softfloat.h"
#include "softfloat-host.h"
#include "softfloat-wide-compare.h"

namespace {

// The operations sort out invalid encodings, NaNs, infinities and zeros first, then compute a
// significand whose lost bits survive as a sticky bit, and end in pack_rounded_float80, directly
// or after normalising. The rounding mode and the overflow and underflow rules are applied there;
// integral rounding is the exception and rounds the packed significand in place. The four
// operations and the square root try a host shortcut before the software path. The FloatStatus
// brings the modes in and collects the flags. Exponent field 0 has the scale of exponent 1, which
// is why denormals are adjusted before their exponents are used.
constexpr uint64_t integer_bit = UINT64_C(0x8000000000000000);
constexpr int32_t max_exp = 0x7fff;

Float80 float80_infinity(bool sign)
{
    return pack_float80(sign, max_exp, integer_bit);
}

// The 63 bits below the explicit integer bit.
bool fraction_nonzero(uint64_t sig)
{
    return (sig << 1) != 0;
}

Float80 invalid_result(FloatStatus *status)
{
    float_raise(float_flag_invalid, status);
    return float80_default_nan(status);
}

// Largest finite value at a precision whose rounded-away bits are `mask`, or
// the infinity, depending on which way the mode rounds an overflow.
Float80 overflow_result(bool sign, uint64_t mask, FloatStatus *status)
{
    // ~mask trims the largest finite value to the precision in use: mask 0x7ff gives
    // 0xfffffffffffff800, mask 0 gives all ones.
    float_raise(float_flag_overflow | float_flag_inexact, status);
    FloatRoundingMode mode = status->rounding_mode;
    if (mode == float_round_to_zero || (sign && mode == float_round_up) ||
        (!sign && mode == float_round_down)) {
        return pack_float80(sign, 0x7ffe, ~mask);
    }
    return float80_infinity(sign);
}

Float80 pack_rounded_reduced(int8_t precision, bool sign, int32_t exp, uint64_t sig0, uint64_t sig1,
                             FloatStatus *status)
{
    // Rounds inside sig0, to 53 significant bits for precision 64 and to 24 otherwise, while the
    // exponent keeps its full range. mask covers the 11 or 40 bits to drop, and increment starts
    // as one half of the last kept place.
    FloatRoundingMode mode = status->rounding_mode;
    bool nearest_even = mode == float_round_nearest_even;
    uint64_t increment, mask;
    if (precision == 64) {
        increment = UINT64_C(0x400);
        mask = UINT64_C(0x7ff);
    } else {
        increment = UINT64_C(0x8000000000);
        mask = UINT64_C(0xffffffffff);
    }
    // sig1 lies wholly below the dropped bits, so it matters only whether it is nonzero. Without
    // this sticky bit a value just above a tie would pass for the tie, and the directed modes
    // could miss an inexact result.
    sig0 |= sig1 != 0;
    switch (mode) {
    case float_round_nearest_even:
    case float_round_ties_away:
        break;
    case float_round_to_zero:
        increment = 0;
        break;
    case float_round_up:
        increment = sign ? 0 : mask;
        break;
    case float_round_down:
        increment = sign ? mask : 0;
        break;
    default:
        g_assert_not_reached();
    }
    uint64_t round_bits = sig0 & mask;
    // One unsigned compare finds both ends of the range: an exponent of 0 or less wraps to a huge
    // number, and 0x7ffe or more gives at least 0x7ffd. Exponents from 1 to 0x7ffd stay in range
    // even if rounding carries.
    if ((uint32_t)exp - 1 >= 0x7ffd) {
        if (exp > 0x7ffe || (exp == 0x7ffe && sig0 + increment < sig0)) {
            return overflow_result(sign, mask, status);
        }
        if (exp <= 0) {
            // Flush to zero takes only a result that is tiny by the
            // tininess mode: after rounding, one carried to the smallest
            // normal stands.
            bool tiny = status->tininess_mode == tininess_before_rounding || exp < 0 ||
                        sig0 + increment >= sig0;
            if (tiny && status->flush_to_zero) {
                float_raise(float_flag_output_denormal, status);
                return pack_float80(sign, 0, 0);
            }
            // The denormal scale is that of exponent 1, so exp 0 shifts by one place and exp -3 by
            // four. The round bits must be taken again afterwards, because the shift moved other
            // bits under the mask.
            sig0 = shift64_right_jamming(sig0, 1 - exp);
            exp = 0;
            round_bits = sig0 & mask;
            if (tiny && round_bits) {
                float_raise(float_flag_underflow, status);
            }
            if (round_bits) {
                float_raise(float_flag_inexact, status);
            }
            sig0 += increment;
            // The shift left the integer bit clear, so if it is set now, rounding has carried up
            // to the smallest normal, whose exponent is 1.
            if ((int64_t)sig0 < 0) {
                exp = 1;
            }
            // Dropped bits of exactly one half are a tie, such as 0x400 under mask 0x7ff. The
            // increment has already gone into the last kept bit; clearing that bit leaves the even
            // neighbour.
            if (nearest_even && (round_bits << 1) == mask + 1) {
                sig0 &= ~(mask + 1);
            }
            sig0 &= ~mask;
            return pack_float80(sign, exp, sig0);
        }
    }
    if (round_bits) {
        float_raise(float_flag_inexact, status);
    }
    sig0 += increment;
    // A wrapped sum means the significand rounded up to 2^64, which is the integer bit at the next
    // exponent. With an increment of 0 the test cannot hold.
    if (sig0 < increment) {
        ++exp;
        sig0 = integer_bit;
    }
    if (nearest_even && (round_bits << 1) == mask + 1) {
        sig0 &= ~(mask + 1);
    }
    sig0 &= ~mask;
    // A zero has to be packed with exponent 0, since a nonzero exponent without the integer bit is
    // not the encoding of zero.
    if (sig0 == 0) {
        exp = 0;
    }
    return pack_float80(sign, exp, sig0);
}

bool full_increment(FloatRoundingMode mode, bool sign, uint64_t sig1)
{
    // The top bit of sig1 is worth one half of the last kept place. A tie answers true under
    // nearest even as well; the caller then clears bit 0 of the incremented sig0.
    switch (mode) {
    case float_round_nearest_even:
    case float_round_ties_away:
        return (int64_t)sig1 < 0;
    case float_round_to_zero:
        return false;
    case float_round_up:
        return !sign && sig1;
    case float_round_down:
        return sign && sig1;
    default:
        g_assert_not_reached();
    }
}

Float80 pack_rounded_full(bool sign, int32_t exp, uint64_t sig0, uint64_t sig1, FloatStatus *status)
{
    FloatRoundingMode mode = status->rounding_mode;
    bool nearest_even = mode == float_round_nearest_even;
    bool increment = full_increment(mode, sign, sig1);
    if ((uint32_t)exp - 1 >= 0x7ffd) {
        // An increment of an all-ones significand would carry into exponent 0x7fff, which is not
        // finite, so it counts as overflow already.
        if (exp > 0x7ffe || (exp == 0x7ffe && sig0 == ~UINT64_C(0) && increment)) {
            return overflow_result(sign, 0, status);
        }
        if (exp <= 0) {
            // At exp 0 only an all-ones sig0 that rounds up reaches the smallest normal, so with
            // tininess judged after rounding that one case raises no underflow. The test needs the
            // unshifted words and must stay ahead of the shift.
            bool tiny = status->tininess_mode == tininess_before_rounding || exp < 0 ||
                        !increment || sig0 < ~UINT64_C(0);
            shift64_extra_right_jamming(sig0, sig1, 1 - exp, &sig0, &sig1);
            exp = 0;
            if (tiny && sig1) {
                float_raise(float_flag_underflow, status);
            }
            if (sig1) {
                float_raise(float_flag_inexact, status);
            }
            // Decided afresh, because the shift has put other bits into sig1 than the first
            // decision saw.
            if (full_increment(mode, sign, sig1)) {
                ++sig0;
                if (nearest_even && sig1 == integer_bit) {
                    sig0 &= ~UINT64_C(1);
                }
                if ((int64_t)sig0 < 0) {
                    exp = 1;
                }
            }
            return pack_float80(sign, exp, sig0);
        }
    }
    if (sig1) {
        float_raise(float_flag_inexact, status);
    }
    if (increment) {
        ++sig0;
        // The wrap to zero stands for 2^64. It needs no tie handling, as the replacement
        // significand is already even.
        if (sig0 == 0) {
            ++exp;
            sig0 = integer_bit;
        } else if (nearest_even && sig1 == integer_bit) {
            sig0 &= ~UINT64_C(1);
        }
    } else if (sig0 == 0) {
        exp = 0;
    }
    return pack_float80(sign, exp, sig0);
}

} // namespace

// ---- Rounding and packing --------------------------------------------------

Float80 pack_rounded_float80(int8_t precision, bool sign, int32_t exp, uint64_t sig0, uint64_t sig1,
                             FloatStatus *status)
{
    // Any other precision value, 80 among them, rounds at the full 64-bit significand.
    if (precision == 64 || precision == 32) {
        return pack_rounded_reduced(precision, sign, exp, sig0, sig1, status);
    }
    return pack_rounded_full(sign, exp, sig0, sig1, status);
}

Float80 normalize_pack_rounded_float80(int8_t precision, bool sign, int32_t exp, uint64_t sig0,
                                       uint64_t sig1, FloatStatus *status)
{
    // Cancellation can leave all the bits in the low word; moving them up a word costs 64 in the
    // exponent. With sig0 = 0 and sig1 = 1, the further shift of 63 brings the bit to the top and
    // the exponent down by 127 in all.
    if (sig0 == 0) {
        sig0 = sig1;
        sig1 = 0;
        exp -= 64;
    }
    int shift = count_leading_zeros64(sig0);
    // A zero significand stays zero; only the exponent moves, as for any other.
    if (sig0 != 0) {
        short_shift128_left(sig0, sig1, shift, &sig0, &sig1);
    }
    exp -= shift;
    return pack_rounded_float80(precision, sign, exp, sig0, sig1, status);
}

void normalize_float80_subnormal(uint64_t sig, int32_t *exp, uint64_t *zsig)
{
    // The exponent starts from 1, the scale of field 0. A significand of 1 gives shift 63 and
    // exponent -62; a pseudo-denormal, with bit 63 set, keeps its significand and gets exponent 1.
    // Zero counts 64 leading zeros, too many for a 64-bit shift, hence the test.
    int shift = count_leading_zeros64(sig);
    *zsig = shift < 64 ? sig << shift : 0;
    *exp = 1 - shift;
}

// ---- Addition and subtraction ------------------------------------------------

Float80 add_float80_magnitudes(Float80 a, Float80 b, bool sign, FloatStatus *status)
{
    // Computes |a| + |b| under the given sign. The operand with the smaller exponent is shifted to
    // the scale of the other, and what falls off its end goes to z_sig1 for the rounding.
    int8_t precision = status->extended_rounding_precision;
    uint64_t a_sig = float80_frac(a), b_sig = float80_frac(b);
    int32_t a_exp = float80_exp(a), b_exp = float80_exp(b);
    int32_t exp_diff = a_exp - b_exp;
    int32_t z_exp;
    uint64_t z_sig0, z_sig1;

    if (exp_diff > 0) {
        if (a_exp == max_exp) {
            if (fraction_nonzero(a_sig)) {
                return float80_propagate_nan(a, b, status);
            }
            return a;
        }
        // Field 0 stands for exponent 1, so the true distance is one less: exponents 3 and 0 are
        // two places apart.
        if (b_exp == 0) {
            --exp_diff;
        }
        shift64_extra_right_jamming(b_sig, 0, exp_diff, &b_sig, &z_sig1);
        z_exp = a_exp;
    } else if (exp_diff < 0) {
        if (b_exp == max_exp) {
            if (fraction_nonzero(b_sig)) {
                return float80_propagate_nan(a, b, status);
            }
            return float80_infinity(sign);
        }
        if (a_exp == 0) {
            ++exp_diff;
        }
        shift64_extra_right_jamming(a_sig, 0, -exp_diff, &a_sig, &z_sig1);
        z_exp = b_exp;
    } else {
        if (a_exp == max_exp) {
            if (fraction_nonzero(a_sig | b_sig)) {
                return float80_propagate_nan(a, b, status);
            }
            return a;
        }
        z_sig1 = 0;
        z_sig0 = a_sig + b_sig;
        if (a_exp == 0) {
            // Two pseudo-denormals (or one and a large denormal) can carry out
            // of 64 bits: the carry is the integer bit of a value with
            // exponent 2, not something to drop.
            if (z_sig0 < a_sig) {
                z_exp = 1;
                goto shift_right_one;
            }
            // The sum may have leading zeros, and normalising can take the exponent to 0 or below;
            // the rounding step then shifts it back. Nothing is lost on the way, because only
            // zeros were shifted in.
            normalize_float80_subnormal(z_sig0, &z_exp, &z_sig0);
            goto round;
        }
        // Both integer bits are set, so the sum must carry. For 1.0 + 1.0 it wraps to 0, the shift
        // leaves 0, and the tail below puts the carry back as the integer bit with exponent
        // 0x4000, giving 2.0.
        z_exp = a_exp;
        goto shift_right_one;
    }
    z_sig0 = a_sig + b_sig;
    // Without a carry a set top bit means the sum is already normal.  With a
    // pseudo-denormal beside an operand of exponent 1 both integer bits are
    // set and the sum always carries, whatever its wrapped top bit says.
    if ((int64_t)z_sig0 < 0 && z_sig0 >= a_sig) {
        goto round;
    }
shift_right_one:
    shift64_extra_right_jamming(z_sig0, z_sig1, 1, &z_sig0, &z_sig1);
    z_sig0 |= integer_bit;
    ++z_exp;
round:
    return pack_rounded_float80(precision, sign, z_exp, z_sig0, z_sig1, status);
}

Float80 subtract_float80_magnitudes(Float80 a, Float80 b, bool sign, FloatStatus *status)
{
    // sign is the sign of the result when |a| is larger; when |b| is larger the result takes the
    // opposite one. The exponents, and the significands at equal scale, settle the order first, so
    // sub128 takes the smaller from the larger and does not go negative.
    int8_t precision = status->extended_rounding_precision;
    uint64_t a_sig = float80_frac(a), b_sig = float80_frac(b);
    int32_t a_exp = float80_exp(a), b_exp = float80_exp(b);
    int32_t exp_diff = a_exp - b_exp;
    int32_t z_exp;
    uint64_t z_sig0, z_sig1;
    uint64_t a_sig1 = 0, b_sig1 = 0;

    if (exp_diff > 0) {
        if (a_exp == max_exp) {
            if (fraction_nonzero(a_sig)) {
                return float80_propagate_nan(a, b, status);
            }
            return a;
        }
        if (b_exp == 0) {
            --exp_diff;
        }
        // A pseudo-denormal b beside an a of exponent 1 is not shifted and
        // may be the larger or equal one: the significands decide then.
        if (exp_diff == 0) {
            goto same_exponent;
        }
        // The jammed low word keeps a trace of b however far it is shifted, so a tiny b still
        // makes the difference inexact.
        shift128_right_jamming(b_sig, 0, exp_diff, &b_sig, &b_sig1);
        goto a_bigger;
    }
    if (exp_diff < 0) {
        if (b_exp == max_exp) {
            if (fraction_nonzero(b_sig)) {
                return float80_propagate_nan(a, b, status);
            }
            return float80_infinity(!sign);
        }
        if (a_exp == 0) {
            ++exp_diff;
        }
        if (exp_diff == 0) {
            goto same_exponent;
        }
        shift128_right_jamming(a_sig, 0, -exp_diff, &a_sig, &a_sig1);
        goto b_bigger;
    }
    // Equal infinities cancel to no defined value, so they are invalid; NaNs have to be ruled out
    // before that.
    if (a_exp == max_exp) {
        if (fraction_nonzero(a_sig | b_sig)) {
            return float80_propagate_nan(a, b, status);
        }
        return invalid_result(status);
    }
same_exponent:
    // Exponent 0 reads as 1 (denormals and pseudo-denormals).
    if (a_exp == 0) {
        a_exp = 1;
    }
    if (b_exp == 0) {
        b_exp = 1;
    }
    if (b_sig < a_sig) {
        goto a_bigger;
    }
    if (a_sig < b_sig) {
        goto b_bigger;
    }
    // Exact cancellation gives +0, or -0 when rounding down, whatever the signs of the operands.
    return pack_float80(status->rounding_mode == float_round_down, 0, 0);

a_bigger:
    sub128(a_sig, a_sig1, b_sig, b_sig1, &z_sig0, &z_sig1);
    z_exp = a_exp;
    return normalize_pack_rounded_float80(precision, sign, z_exp, z_sig0, z_sig1, status);
b_bigger:
    sub128(b_sig, b_sig1, a_sig, a_sig1, &z_sig0, &z_sig1);
    z_exp = b_exp;
    return normalize_pack_rounded_float80(precision, !sign, z_exp, z_sig0, z_sig1, status);
}

// Each operation's software path stays out of line so that the entry point,
// which tries the host-unit shortcut first, keeps a small frame.
[[gnu::noinline]] static Float80 float80_add_software(Float80 a, Float80 b, FloatStatus *status)
{
    if (float80_invalid_encoding(a) || float80_invalid_encoding(b)) {
        return invalid_result(status);
    }
    bool a_sign = float80_sign(a);
    if (a_sign == float80_sign(b)) {
        return add_float80_magnitudes(a, b, a_sign, status);
    }
    return subtract_float80_magnitudes(a, b, a_sign, status);
}

Float80 float80_add(Float80 a, Float80 b, FloatStatus *status)
{
    // r holds a result only when the call returns true; otherwise the software path computes it
    // from a and b.
    if (Float80 r; float80_host_op(softfloat_host::HostOp::add, a, b, status, &r)) {
        return r;
    }
    return float80_add_software(a, b, status);
}

[[gnu::noinline]] static Float80 float80_sub_software(Float80 a, Float80 b, FloatStatus *status)
{
    if (float80_invalid_encoding(a) || float80_invalid_encoding(b)) {
        return invalid_result(status);
    }
    // The reverse of the addition's choice: 5 - (-3) adds magnitudes, 5 - 3 subtracts them. b is
    // passed on without flipping its sign, so a NaN in b reaches the propagation as it came in.
    bool a_sign = float80_sign(a);
    if (a_sign == float80_sign(b)) {
        return subtract_float80_magnitudes(a, b, a_sign, status);
    }
    return add_float80_magnitudes(a, b, a_sign, status);
}

Float80 float80_sub(Float80 a, Float80 b, FloatStatus *status)
{
    if (Float80 r; float80_host_op(softfloat_host::HostOp::sub, a, b, status, &r)) {
        return r;
    }
    return float80_sub_software(a, b, status);
}

// ---- Multiplication and division ---------------------------------------------

[[gnu::noinline]] static Float80 float80_mul_software(Float80 a, Float80 b, FloatStatus *status)
{
    if (float80_invalid_encoding(a) || float80_invalid_encoding(b)) {
        return invalid_result(status);
    }
    uint64_t a_sig = float80_frac(a), b_sig = float80_frac(b);
    int32_t a_exp = float80_exp(a), b_exp = float80_exp(b);
    bool z_sign = float80_sign(a) ^ float80_sign(b);

    if (a_exp == max_exp) {
        if (fraction_nonzero(a_sig) || float80_is_any_nan(b)) {
            return float80_propagate_nan(a, b, status);
        }
        // Infinity times zero is invalid. Both fields must be tested, since denormals share
        // exponent 0 with zero and give an infinity.
        if (b_exp == 0 && b_sig == 0) {
            return invalid_result(status);
        }
        return float80_infinity(z_sign);
    }
    if (b_exp == max_exp) {
        if (fraction_nonzero(b_sig)) {
            return float80_propagate_nan(a, b, status);
        }
        if (a_exp == 0 && a_sig == 0) {
            return invalid_result(status);
        }
        return float80_infinity(z_sign);
    }
    if (a_exp == 0) {
        if (a_sig == 0) {
            return pack_float80(z_sign, 0, 0);
        }
        normalize_float80_subnormal(a_sig, &a_exp, &a_sig);
    }
    if (b_exp == 0) {
        if (b_sig == 0) {
            return pack_float80(z_sign, 0, 0);
        }
        normalize_float80_subnormal(b_sig, &b_exp, &b_sig);
    }
    // The product of two normalised significands is at least 2^126, so at most one left shift
    // normalises it. For 1.0 * 1.0 the exponent starts at 0x3fff + 0x3fff - 0x3ffe = 0x4000 and
    // the high word is 2^62; the shift makes it 2^63 and the exponent 0x3fff.
    int32_t z_exp = a_exp + b_exp - 0x3ffe;
    uint64_t z_sig0, z_sig1;
    mul64_to_128(a_sig, b_sig, &z_sig0, &z_sig1);
    if ((int64_t)z_sig0 > 0) {
        short_shift128_left(z_sig0, z_sig1, 1, &z_sig0, &z_sig1);
        --z_exp;
    }
    return pack_rounded_float80(status->extended_rounding_precision, z_sign, z_exp, z_sig0, z_sig1,
                                status);
}

Float80 float80_mul(Float80 a, Float80 b, FloatStatus *status)
{
    if (Float80 r; float80_host_op(softfloat_host::HostOp::mul, a, b, status, &r)) {
        return r;
    }
    return float80_mul_software(a, b, status);
}

[[gnu::noinline]] static Float80 float80_div_software(Float80 a, Float80 b, FloatStatus *status)
{
    if (float80_invalid_encoding(a) || float80_invalid_encoding(b)) {
        return invalid_result(status);
    }
    uint64_t a_sig = float80_frac(a), b_sig = float80_frac(b);
    int32_t a_exp = float80_exp(a), b_exp = float80_exp(b);
    bool z_sign = float80_sign(a) ^ float80_sign(b);

    if (a_exp == max_exp) {
        if (fraction_nonzero(a_sig)) {
            return float80_propagate_nan(a, b, status);
        }
        if (b_exp == max_exp) {
            if (fraction_nonzero(b_sig)) {
                return float80_propagate_nan(a, b, status);
            }
            return invalid_result(status);
        }
        return float80_infinity(z_sign);
    }
    if (b_exp == max_exp) {
        if (fraction_nonzero(b_sig)) {
            return float80_propagate_nan(a, b, status);
        }
        return pack_float80(z_sign, 0, 0);
    }
    if (b_exp == 0) {
        // Zero over zero is invalid, while a nonzero finite value over zero raises divbyzero.
        // Infinity over zero has already returned above as an infinity without a flag.
        if (b_sig == 0) {
            if (a_exp == 0 && a_sig == 0) {
                return invalid_result(status);
            }
            float_raise(float_flag_divbyzero, status);
            return float80_infinity(z_sign);
        }
        normalize_float80_subnormal(b_sig, &b_exp, &b_sig);
    }
    if (a_exp == 0) {
        if (a_sig == 0) {
            return pack_float80(z_sign, 0, 0);
        }
        normalize_float80_subnormal(a_sig, &a_exp, &a_sig);
    }
    int32_t z_exp = a_exp - b_exp + 0x3ffe;
    uint64_t rem0, rem1 = 0, rem2, term0, term1, term2;
    // The quotient fits 64 bits only if the dividend's high word is below the divisor. Halving a
    // ensures that, and the quotient then has its top bit set in either case. For 1.0 / 1.0, z_exp
    // becomes 0x3ffe + 1 = 0x3fff and z_sig0 is 2^63.
    if (b_sig <= a_sig) {
        shift128_right(a_sig, 0, 1, &a_sig, &rem1);
        ++z_exp;
    }
    uint64_t z_sig0 = estimate_div128_to_64(a_sig, rem1, b_sig);
    mul64_to_128(b_sig, z_sig0, &term0, &term1);
    sub128(a_sig, rem1, term0, term1, &rem0, &rem1);
    // The estimate may be slightly too large but not too small. A negative remainder shows the
    // excess, and each step back returns one divisor to it.
    while ((int64_t)rem0 < 0) {
        --z_sig0;
        add128(rem0, rem1, 0, b_sig, &rem0, &rem1);
    }
    uint64_t z_sig1 = estimate_div128_to_64(rem1, 0, b_sig);
    // The estimate can be off near a rounding boundary: settle it exactly.
    if ((uint64_t)(z_sig1 << 1) <= 8) {
        mul64_to_128(b_sig, z_sig1, &term1, &term2);
        sub128(rem1, 0, term1, term2, &rem1, &rem2);
        while ((int64_t)rem1 < 0) {
            --z_sig1;
            add128(rem1, rem2, 0, b_sig, &rem1, &rem2);
        }
        z_sig1 |= (rem1 | rem2) != 0;
    }
    return pack_rounded_float80(status->extended_rounding_precision, z_sign, z_exp, z_sig0, z_sig1,
                                status);
}

Float80 float80_div(Float80 a, Float80 b, FloatStatus *status)
{
    if (Float80 r; float80_host_op(softfloat_host::HostOp::div, a, b, status, &r)) {
        return r;
    }
    return float80_div_software(a, b, status);
}

// ---- Remainder and square root -------------------------------------------------

Float80 float80_rem(Float80 a, Float80 b, FloatStatus *status)
{
    if (float80_invalid_encoding(a) || float80_invalid_encoding(b)) {
        return invalid_result(status);
    }
    // The result is a - n * b, where n is the integer nearest to a / b and a tie goes to the even
    // n. It can therefore have the opposite sign to a: 3 rem 2 takes n = 2 and gives -1.
    uint64_t a_sig0 = float80_frac(a), b_sig = float80_frac(b);
    int32_t a_exp = float80_exp(a), b_exp = float80_exp(b);
    bool z_sign = float80_sign(a);

    if (a_exp == max_exp) {
        if (fraction_nonzero(a_sig0) || float80_is_any_nan(b)) {
            return float80_propagate_nan(a, b, status);
        }
        return invalid_result(status);
    }
    if (b_exp == max_exp) {
        if (fraction_nonzero(b_sig)) {
            return float80_propagate_nan(a, b, status);
        }
        return a;
    }
    if (b_exp == 0) {
        if (b_sig == 0) {
            return invalid_result(status);
        }
        normalize_float80_subnormal(b_sig, &b_exp, &b_sig);
    }
    if (a_exp == 0) {
        // Only a true zero is its own remainder: a pseudo-denormal with no
        // fraction bits still has the value of its integer bit.
        if (a_sig0 == 0) {
            return a;
        }
        normalize_float80_subnormal(a_sig0, &a_exp, &a_sig0);
    }
    b_sig |= integer_bit;
    int32_t exp_diff = a_exp - b_exp;
    uint64_t a_sig1 = 0, q, term0, term1, alt_sig0, alt_sig1;
    if (exp_diff < 0) {
        // Two or more exponents below b, |a| is less than half of |b|, so n is 0 and a is the
        // answer. One exponent below, it may still exceed half of |b|, so it is put on b's scale
        // and goes on to the final choice.
        if (exp_diff < -1) {
            return a;
        }
        shift128_right(a_sig0, 0, 1, &a_sig0, &a_sig1);
        exp_diff = 0;
    }
    // From here on q holds only the latest quotient digits. That is enough, because the last step
    // needs just the parity of n.
    q = b_sig <= a_sig0;
    if (q) {
        a_sig0 -= b_sig;
    }
    exp_diff -= 64;
    // Long division, 62 quotient bits a pass. Lowering the estimate by 2 keeps the remainder from
    // going negative, and the shortfall stays in the remainder for the next pass. The loop stops
    // while places are still left, so the closing step below follows it.
    while (exp_diff > 0) {
        q = estimate_div128_to_64(a_sig0, a_sig1, b_sig);
        q = q > 2 ? q - 2 : 0;
        mul64_to_128(b_sig, q, &term0, &term1);
        sub128(a_sig0, a_sig1, term0, term1, &a_sig0, &a_sig1);
        short_shift128_left(a_sig0, a_sig1, 62, &a_sig0, &a_sig1);
        exp_diff -= 62;
    }
    exp_diff += 64;
    if (exp_diff > 0) {
        q = estimate_div128_to_64(a_sig0, a_sig1, b_sig);
        q = q > 2 ? q - 2 : 0;
        // Only exp_diff quotient places remain, so q keeps that many top bits and b is scaled to
        // match one unit of q. The loop that follows makes up for the lowered estimate and brings
        // the remainder below one such unit.
        q >>= 64 - exp_diff;
        mul64_to_128(b_sig, q << (64 - exp_diff), &term0, &term1);
        sub128(a_sig0, a_sig1, term0, term1, &a_sig0, &a_sig1);
        short_shift128_left(0, b_sig, 64 - exp_diff, &term0, &term1);
        while (le128(term0, term1, a_sig0, a_sig1)) {
            ++q;
            sub128(a_sig0, a_sig1, term0, term1, &a_sig0, &a_sig1);
        }
    } else {
        term0 = b_sig;
        term1 = 0;
    }
    // The term words hold b at the remainder's scale, so alt is the distance to the next multiple
    // of b. The smaller distance wins, and on a tie an odd q moves on to the even multiple. For 3
    // rem 2, q is 1 and both distances are 0x4000000000000000, so the sign flips and the result is
    // -1.
    sub128(term0, term1, a_sig0, a_sig1, &alt_sig0, &alt_sig1);
    if (lt128(alt_sig0, alt_sig1, a_sig0, a_sig1) ||
        (eq128(alt_sig0, alt_sig1, a_sig0, a_sig1) && (q & 1))) {
        a_sig0 = alt_sig0;
        a_sig1 = alt_sig1;
        z_sign = !z_sign;
    }
    // The remainder fits the full significand exactly, so the precision is fixed at 80 and the one
    // in the status is not applied.
    return normalize_pack_rounded_float80(80, z_sign, b_exp + exp_diff, a_sig0, a_sig1, status);
}

[[gnu::noinline]] static Float80 float80_sqrt_software(Float80 a, FloatStatus *status)
{
    if (float80_invalid_encoding(a)) {
        return invalid_result(status);
    }
    uint64_t a_sig0 = float80_frac(a);
    int32_t a_exp = float80_exp(a);
    bool a_sign = float80_sign(a);

    if (a_exp == max_exp) {
        if (fraction_nonzero(a_sig0)) {
            return float80_propagate_nan(a, a, status);
        }
        if (!a_sign) {
            return a;
        }
        return invalid_result(status);
    }
    if (a_sign) {
        // Negative zero is its own root; every other negative operand that gets here is invalid.
        if (a_exp == 0 && a_sig0 == 0) {
            return a;
        }
        return invalid_result(status);
    }
    if (a_exp == 0) {
        if (a_sig0 == 0) {
            return pack_float80(0, 0, 0);
        }
        normalize_float80_subnormal(a_sig0, &a_exp, &a_sig0);
    }
    // Halves the unbiased exponent, rounding down: 4.0 has 0x4001 and gives 0x4000, while 0.5 has
    // 0x3ffe, where -1 >> 1 stays -1 and gives 0x3ffe.
    int32_t z_exp = ((a_exp - 0x3fff) >> 1) + 0x3fff;
    uint32_t root = estimate_sqrt32(a_exp, (uint32_t)(a_sig0 >> 32));
    uint64_t a_sig1, rem0, rem1, rem2, rem3, term0, term1, term2, term3;
    // An odd biased exponent means an even true one and is shifted by 3. Otherwise the shift is 2,
    // which doubles the radicand to make up for the half lost when z_exp was rounded down.
    shift128_right(a_sig0, 0, 2 + (a_exp & 1), &a_sig0, &a_sig1);
    // One Newton step: the sum is the average of the 32-bit estimate and the radicand divided by
    // it, scaled so that the root's leading one lies at bit 62.
    uint64_t z_sig0 =
        estimate_div128_to_64(a_sig0, a_sig1, (uint64_t)root << 32) + ((uint64_t)root << 30);
    uint64_t double_z_sig0 = z_sig0 << 1;
    mul64_to_128(z_sig0, z_sig0, &term0, &term1);
    sub128(a_sig0, a_sig1, term0, term1, &rem0, &rem1);
    // A negative remainder means the root is too large. Going from z to z - 1 raises the remainder
    // by 2z - 1, which is twice the new z_sig0 plus one; z_sig0 >> 63 supplies the bit that
    // doubling pushes out of the word.
    while ((int64_t)rem0 < 0) {
        --z_sig0;
        double_z_sig0 -= 2;
        add128(rem0, rem1, z_sig0 >> 63, double_z_sig0 | 1, &rem0, &rem1);
    }
    uint64_t z_sig1 = estimate_div128_to_64(rem1, 0, double_z_sig0);
    // Near a rounding boundary the estimate is settled over three words.
    if ((z_sig1 & UINT64_C(0x3fffffffffffffff)) <= 5) {
        // Starting from 1 lets the loop prove an exact root: the remainder turns negative, z_sig1
        // goes back to 0 and no sticky bit is set.
        if (z_sig1 == 0) {
            z_sig1 = 1;
        }
        mul64_to_128(double_z_sig0, z_sig1, &term1, &term2);
        sub128(rem1, 0, term1, term2, &rem1, &rem2);
        mul64_to_128(z_sig1, z_sig1, &term2, &term3);
        sub192(rem1, rem2, 0, 0, term2, term3, &rem1, &rem2, &rem3);
        while ((int64_t)rem1 < 0) {
            --z_sig1;
            short_shift128_left(0, z_sig1, 1, &term2, &term3);
            term3 |= 1;
            term2 |= double_z_sig0;
            add192(rem1, rem2, rem3, 0, term2, term3, &rem1, &rem2, &rem3);
        }
        z_sig1 |= (rem1 | rem2 | rem3) != 0;
    }
    // double_z_sig0 is even, so the top bit of z_sig1 drops into its empty lowest place and the
    // significand has its leading one at bit 63.
    short_shift128_left(0, z_sig1, 1, &z_sig0, &z_sig1);
    z_sig0 |= double_z_sig0;
    return pack_rounded_float80(status->extended_rounding_precision, 0, z_exp, z_sig0, z_sig1,
                                status);
}

Float80 float80_sqrt(Float80 a, FloatStatus *status)
{
    if (Float80 r; float80_host_op(softfloat_host::HostOp::sqrt, a, a, status, &r)) {
        return r;
    }
    return float80_sqrt_software(a, status);
}

// ---- Integral rounding, precision rounding, scaling ----------------------------

Float80 float80_round_to_int(Float80 a, FloatStatus *status)
{
    if (float80_invalid_encoding(a)) {
        return invalid_result(status);
    }
    int32_t a_exp = float80_exp(a);
    bool a_sign = float80_sign(a);
    // From this exponent on the lowest significand bit weighs at least 1, so the value is already
    // integral. Infinities also return unchanged, and only NaNs need handling.
    if (a_exp >= 0x403e) {
        if (a_exp == max_exp && fraction_nonzero(float80_frac(a))) {
            return float80_propagate_nan(a, a, status);
        }
        return a;
    }
    if (a_exp < 0x3fff) {
        // Only a true zero is exact: a pseudo-denormal without fraction bits
        // is still the nonzero value of its integer bit.
        if (a_exp == 0 && float80_frac(a) == 0) {
            return a;
        }
        float_raise(float_flag_inexact, status);
        switch (status->rounding_mode) {
        case float_round_nearest_even:
            // Exponent 0x3ffe covers 0.5 up to 1. Exactly 0.5 is a tie between 0 and 1 and goes to
            // the even 0, so a fraction bit is needed to reach 1; ties away takes 1 in both cases.
            if (a_exp == 0x3ffe && fraction_nonzero(float80_frac(a))) {
                return pack_float80(a_sign, 0x3fff, integer_bit);
            }
            break;
        case float_round_ties_away:
            if (a_exp == 0x3ffe) {
                return pack_float80(a_sign, 0x3fff, integer_bit);
            }
            break;
        case float_round_down:
            return a_sign ? pack_float80(1, 0x3fff, integer_bit) : pack_float80(0, 0, 0);
        case float_round_up:
            return a_sign ? pack_float80(1, 0, 0) : pack_float80(0, 0x3fff, integer_bit);
        default:
            break;
        }
        return pack_float80(a_sign, 0, 0);
    }
    // last_bit is the significand bit of weight 1, and round_mask covers the fraction below it.
    // For 2.5, with exponent 0x4000, it is bit 62.
    uint64_t last_bit = UINT64_C(1) << (0x403e - a_exp);
    uint64_t round_mask = last_bit - 1;
    Float80 z = a;
    switch (status->rounding_mode) {
    case float_round_nearest_even:
        z.significand += last_bit >> 1;
        // No fraction left after adding one half means a tie. 2.5 is 0xa000000000000000; adding
        // 0x2000000000000000 gives 0xc000000000000000, that is 3, and clearing last_bit makes it
        // 2.
        if ((z.significand & round_mask) == 0) {
            z.significand &= ~last_bit;
        }
        break;
    case float_round_ties_away:
        z.significand += last_bit >> 1;
        break;
    case float_round_to_zero:
        break;
    case float_round_up:
        if (!a_sign) {
            z.significand += round_mask;
        }
        break;
    case float_round_down:
        if (a_sign) {
            z.significand += round_mask;
        }
        break;
    default:
        g_assert_not_reached();
    }
    z.significand &= ~round_mask;
    // Rounding carried out of 64 bits, as 1.5 does under nearest even: the result is the next
    // power of two. The exponent is below 0x403e here, so the increment does not reach the sign
    // bit.
    if (z.significand == 0) {
        ++z.sign_exponent;
        z.significand = integer_bit;
    }
    if (z.significand != a.significand) {
        float_raise(float_flag_inexact, status);
    }
    return z;
}

Float80 float80_round(Float80 a, FloatStatus *status)
{
    int8_t precision = status->extended_rounding_precision;
    if (float80_exp(a) == 0) {
        // Denormals and pseudo-denormals sit at the scale of exponent 1; the
        // rounding expects a normalised significand (taking exponent 0 as it
        // stands would halve the value).
        return normalize_pack_rounded_float80(precision, float80_sign(a), 1, float80_frac(a), 0,
                                              status);
    }
    return pack_rounded_float80(precision, float80_sign(a), float80_exp(a), float80_frac(a), 0,
                                status);
}

Float80 float80_scalbn(Float80 a, int32_t n, FloatStatus *status)
{
    if (float80_invalid_encoding(a)) {
        return invalid_result(status);
    }
    uint64_t a_sig = float80_frac(a);
    int32_t a_exp = float80_exp(a);
    if (a_exp == max_exp) {
        if (fraction_nonzero(a_sig)) {
            return float80_propagate_nan(a, a, status);
        }
        return a;
    }
    if (a_exp == 0) {
        if (a_sig == 0) {
            return a;
        }
        a_exp = 1;
    }
    // Beyond these bounds every result overflows or underflows anyway, and the
    // exponent arithmetic stays far from the int32 limits.
    n = std::clamp(n, -0x10000, 0x10000);
    // Scaling changes only the exponent, but the result still has to be rounded, since it may
    // leave the normal range or exceed the chosen precision. Denormals arrive with leading zeros,
    // hence the normalising variant. For 1.0 and n = 3 the exponent becomes 0x4002, that is 8.0.
    return normalize_pack_rounded_float80(status->extended_rounding_precision, float80_sign(a),
                                          a_exp + n, a_sig, 0, status);
}

// ---- Compares ------------------------------------------------------------------

// Unordered for an invalid encoding or a NaN; invalid is raised for those
// unless the compare is quiet and the NaNs are quiet.
bool WideCompare<Float80>::unordered(Float80 a, Float80 b, bool quiet, FloatStatus *status)
{
    // Tested ahead of the NaNs and without regard to quiet, so an invalid encoding raises invalid
    // in a quiet compare too.
    if (float80_invalid_encoding(a) || float80_invalid_encoding(b)) {
        float_raise(float_flag_invalid, status);
        return true;
    }
    if (float80_is_any_nan(a) || float80_is_any_nan(b)) {
        // Both operands are checked, so a quiet NaN on one side does not hide a signaling one on
        // the other.
        if (!quiet || float80_is_signaling_nan(a, status) || float80_is_signaling_nan(b, status)) {
            float_raise(float_flag_invalid, status);
        }
        return true;
    }
    return false;
}

WIDE_COMPARE_ENTRY_POINTS(float80, Float80)
