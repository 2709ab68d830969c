// Arithmetic of binary16, binary32 and binary64 on unpacked values: add,
// subtract, multiply, fused multiply-add, divide, square root, round to
// integral and scaling, all correctly rounded under the status rounding mode.
#include "util/osdep.h"

#include <algorithm>
#include <cassert>

#include "softfloat-host.h"
#include "fpu/softfloat-parts.h"

// The entry points pull the cores and the inline unpack/round routines into
// one body so that each folds its format's constants.
#define SOFTFLOAT_FLATTEN __attribute__((flatten))

// Computes on operands unpacked into a class, a sign, an exponent and a 64-bit significand, then
// rounds once when packing the result. A normal significand has its leading one at bit 62, so bit
// 63 is free to catch the carry of an addition. Bits shifted out are jammed into the lowest bit,
// which keeps the later rounding and the inexact flag right. For each operation, a special-case
// routine settles NaNs, infinities and zeros, so the arithmetic sees normal numbers alone. The
// generated entry points try the host's floating point first for some operations and otherwise
// unpack, compute and pack.
static UnpackedFloat default_nan_result(UnpackedFloat a, FloatStatus *status)
{
    float_raise(float_flag_invalid, status);
    a.cls = float_class_default_nan;
    return a;
}

// Operands that are not both normal: NaNs, infinities and zeros.
static UnpackedFloat addsub_special(UnpackedFloat a, UnpackedFloat b, bool subtract,
                                    FloatStatus *status)
{
    bool a_sign = a.sign;
    // Subtraction is addition with b's sign flipped, so from here on only the two effective signs
    // matter.
    bool b_sign = b.sign ^ subtract;

    // NaNs go first and with their original signs, since the subtract flag must not alter a
    // propagated NaN.
    if (class_is_nan(a.cls) || class_is_nan(b.cls)) {
        return pick_nan_pair(a, b, status);
    }
    if (a_sign != b_sign) {
        // A true subtraction.
        if (a.cls == float_class_inf) {
            if (b.cls == float_class_inf) {
                // Infinity minus infinity has no value: it raises invalid and gives the default
                // NaN.
                return default_nan_result(a, status);
            }
            return a;
        }
        if (a.cls == float_class_zero && b.cls == float_class_zero) {
            // Zeros of opposite effective sign sum to +0, except that rounding down gives -0.
            a.sign = status->rounding_mode == float_round_down;
            return a;
        }
        if (a.cls == float_class_zero || b.cls == float_class_inf) {
            // The effective signs differ here, so !a_sign is b's sign after the subtract flag is
            // applied. For 0 - 5, a_sign is false and the result is -5.
            b.sign = !a_sign;
            return b;
        }
        if (b.cls == float_class_zero) {
            return a;
        }
    } else {
        // A true addition.
        if (a.cls == float_class_inf || b.cls == float_class_zero) {
            // Also covers two zeros of the same sign, so -0 + -0 stays -0.
            return a;
        }
        if (b.cls == float_class_inf || a.cls == float_class_zero) {
            b.sign = b_sign;
            return b;
        }
    }
    g_assert_not_reached();
}

// Both operands normal.
static inline UnpackedFloat addsub_normals(UnpackedFloat a, UnpackedFloat b, bool subtract,
                                           FloatStatus *status)
{
    bool a_sign = a.sign;
    bool b_sign = b.sign ^ subtract;
    if (a_sign != b_sign) {
        // A true subtraction.
        if (a.exp > b.exp || (a.exp == b.exp && a.frac >= b.frac)) {
            b.frac = shift64_right_jamming(b.frac, a.exp - b.exp);
            a.frac -= b.frac;
        } else {
            a.frac = shift64_right_jamming(a.frac, b.exp - a.exp);
            a.frac = b.frac - a.frac;
            a.exp = b.exp;
            // b was the larger operand, so the result takes b's effective sign, which is the
            // opposite of a's.
            a_sign = !a_sign;
        }
        if (a.frac == 0) {
            a.cls = float_class_zero;
            // Exact cancellation gives +0, or -0 when rounding down, whatever the operand signs
            // were.
            a.sign = status->rounding_mode == float_round_down;
        } else {
            // Brings the leading one back to bit 62. For 1.5 - 1.0 the difference is 2^61, which
            // has two leading zeros, so the shift is 1 and the exponent goes from 0 to -1: 0.5.
            int shift = count_leading_zeros64(a.frac) - 1;
            a.frac <<= shift;
            a.exp -= shift;
            a.sign = a_sign;
        }
        return a;
    }

    // A true addition.
    if (a.exp > b.exp) {
        // Aligns the operand with the smaller exponent. Jamming keeps a trace of the lost bits, so
        // a tiny addend still makes the result inexact.
        b.frac = shift64_right_jamming(b.frac, a.exp - b.exp);
    } else if (a.exp < b.exp) {
        a.frac = shift64_right_jamming(a.frac, b.exp - a.exp);
        a.exp = b.exp;
    }
    a.frac += b.frac;
    // The sum of two significands below 2 is below 4 and still fits in 64 bits. For 1.5 + 1.5 it
    // is 3 * 2^62, which sets bit 63; halving it gives 1.5 with exponent 1, that is 3.0.
    if (a.frac & UNPACKED_OVERFLOW_BIT) {
        a.frac = shift64_right_jamming(a.frac, 1);
        a.exp++;
    }
    return a;
}

UnpackedFloat addsub_floats(UnpackedFloat a, UnpackedFloat b, bool subtract, FloatStatus *status)
{
    if (a.cls == float_class_normal && b.cls == float_class_normal) {
        return addsub_normals(a, b, subtract, status);
    }
    return addsub_special(a, b, subtract, status);
}

static UnpackedFloat mul_special(UnpackedFloat a, UnpackedFloat b, FloatStatus *status)
{
    bool sign = a.sign ^ b.sign;
    if (class_is_nan(a.cls) || class_is_nan(b.cls)) {
        return pick_nan_pair(a, b, status);
    }
    // Infinity times zero is invalid in either order. It must be caught before the next test,
    // which would return a as it stands.
    if ((a.cls == float_class_inf && b.cls == float_class_zero) ||
        (a.cls == float_class_zero && b.cls == float_class_inf)) {
        return default_nan_result(a, status);
    }
    if (a.cls == float_class_inf || a.cls == float_class_zero) {
        a.sign = sign;
        return a;
    }
    // a is normal at this point, so b is the infinity or zero that decides the result.
    b.sign = sign;
    return b;
}

static inline UnpackedFloat mul_normals(UnpackedFloat a, UnpackedFloat b)
{
    uint64_t hi, lo;
    mul64_to_128(a.frac, b.frac, &hi, &lo);
    // The factors have their binary points at bit 62, so the product has it at bit 124. Shifting
    // right by 62 restores the unpacked position, and the product, being below 4, then fits in lo.
    shift128_right_jamming(hi, lo, UNPACKED_BINARY_POINT, &hi, &lo);
    a.frac = lo;
    a.exp += b.exp;
    // A product of 2 or more needs one more step. For 1.5 * 1.5 = 2.25, bit 63 is set, so the
    // significand becomes 1.125 and the exponent rises by one.
    if (a.frac & UNPACKED_OVERFLOW_BIT) {
        a.frac = shift64_right_jamming(a.frac, 1);
        a.exp++;
    }
    a.sign ^= b.sign;
    return a;
}

UnpackedFloat mul_floats(UnpackedFloat a, UnpackedFloat b, FloatStatus *status)
{
    if (a.cls == float_class_normal && b.cls == float_class_normal) {
        return mul_normals(a, b);
    }
    return mul_special(a, b, status);
}

// Computes a * b + c with a single rounding by keeping the whole 128-bit product until c has been
// added. The flags can negate the product, the addend or the result, and halve the result. NaNs
// are settled before a flag is applied, so negation does not touch them.
UnpackedFloat fma_floats(UnpackedFloat a, UnpackedFloat b, UnpackedFloat c, int flags,
                         FloatStatus *status)
{
    // Worked out before the NaN test because the NaN choice takes it as an input: the product may
    // be infinity times zero while c is a NaN.
    bool infzero = (a.cls == float_class_inf && b.cls == float_class_zero) ||
                   (a.cls == float_class_zero && b.cls == float_class_inf);

    if (class_is_nan(a.cls) || class_is_nan(b.cls) || class_is_nan(c.cls)) {
        return pick_nan_muladd(a, b, c, infzero, status);
    }
    if (infzero) {
        return default_nan_result(a, status);
    }

    if (flags & muladd_negate_addend) {
        c.sign = !c.sign;
    }
    bool p_sign = a.sign ^ b.sign;
    if (flags & muladd_negate_product) {
        p_sign = !p_sign;
    }
    // Classifies the product without computing it. Infinity times zero has already been handled,
    // so testing for infinity first is unambiguous.
    FloatClass p_class;
    if (a.cls == float_class_inf || b.cls == float_class_inf) {
        p_class = float_class_inf;
    } else if (a.cls == float_class_zero || b.cls == float_class_zero) {
        p_class = float_class_zero;
    } else {
        p_class = float_class_normal;
    }
    bool flip = flags & muladd_negate_result;

    if (c.cls == float_class_inf) {
        // An infinite product and an infinite addend of opposite sign cancel to nothing
        // meaningful, so this is invalid. Otherwise the infinite addend wins.
        if (p_class == float_class_inf && p_sign != c.sign) {
            return default_nan_result(a, status);
        }
        c.sign ^= flip;
        return c;
    }
    if (p_class == float_class_inf) {
        a.cls = float_class_inf;
        a.sign = p_sign ^ flip;
        return a;
    }
    // With a zero product the result is c, unrounded. Halving only lowers its exponent, and only
    // when c is normal, since a zero has no exponent to adjust.
    if (p_class == float_class_zero) {
        if (c.cls == float_class_zero) {
            if (p_sign != c.sign) {
                // Opposite zeros follow the rule for addition: -0 when rounding down, +0
                // otherwise. The flip comes afterwards, so negating the result also turns this
                // sign around.
                p_sign = status->rounding_mode == float_round_down;
            }
            c.sign = p_sign;
        } else if (flags & muladd_halve_result) {
            c.exp -= 1;
        }
        c.sign ^= flip;
        return c;
    }

    assert(a.cls == float_class_normal && b.cls == float_class_normal);

    // The product has its binary point at bit 124 of hi:lo.
    int p_exp = a.exp + b.exp;
    uint64_t hi, lo;
    mul64_to_128(a.frac, b.frac, &hi, &lo);
    // Bit 61 of hi is bit 125 of the product, set when the product is 2 or more. Halving it puts
    // the leading one at bit 124, which the alignment below depends on.
    if (hi & (UINT64_C(1) << 61)) {
        shift128_right_jamming(hi, lo, 1, &hi, &lo);
        p_exp++;
    }

    uint64_t frac;
    if (c.cls == float_class_zero) {
        // No addend to align: moving the binary point from bit 124 to bit 62 is all that is left,
        // with the lost bits jammed.
        shift128_right_jamming(hi, lo, UNPACKED_BINARY_POINT, &hi, &lo);
        frac = lo;
    } else {
        int exp_diff = p_exp - c.exp;
        if (p_sign == c.sign) {
            if (exp_diff <= 0) {
                // The addend's exponent is at least the product's, so c stays in place. The shift
                // both moves the binary point from bit 124 to 62 and aligns: with exp_diff = -3 it
                // is 65 places.
                shift128_right_jamming(hi, lo, UNPACKED_BINARY_POINT - exp_diff, &hi, &lo);
                lo += c.frac;
                p_exp = c.exp;
            } else {
                // Used as the high word, c.frac has its binary point at bit 126, so two places
                // right bring it to bit 124 like the product. No bits are lost for these formats:
                // binary64 has 53 significant bits, which leaves the low ten clear.
                uint64_t c_hi = c.frac >> 2, c_lo = 0;
                shift128_right_jamming(c_hi, c_lo, exp_diff, &c_hi, &c_lo);
                add128(hi, lo, c_hi, c_lo, &hi, &lo);
                shift128_right_jamming(hi, lo, UNPACKED_BINARY_POINT, &hi, &lo);
            }
            // Carry out of the addition, handled as in addsub_normals.
            if (lo & UNPACKED_OVERFLOW_BIT) {
                lo = shift64_right_jamming(lo, 1);
                p_exp++;
            }
            frac = lo;
        } else {
            uint64_t c_hi = c.frac >> 2, c_lo = 0;
            if (exp_diff <= 0) {
                shift128_right_jamming(hi, lo, -exp_diff, &hi, &lo);
                // With equal exponents, either side may be larger and the 128-bit comparison
                // decides. With a smaller product exponent, the shifted product is below 1 while c
                // is at least 1, so c is larger and no comparison is needed.
                if (exp_diff == 0 && le128(c_hi, c_lo, hi, lo)) {
                    sub128(hi, lo, c_hi, c_lo, &hi, &lo);
                } else {
                    sub128(c_hi, c_lo, hi, lo, &hi, &lo);
                    // The addend outweighed the product, so the result takes the addend's sign and
                    // exponent.
                    p_sign = !p_sign;
                    p_exp = c.exp;
                }
            } else {
                shift128_right_jamming(c_hi, c_lo, exp_diff, &c_hi, &c_lo);
                sub128(hi, lo, c_hi, c_lo, &hi, &lo);
            }
            // Complete cancellation. The sign follows the rounding mode and is then flipped if the
            // result is to be negated; halving has no effect on zero.
            if (hi == 0 && lo == 0) {
                a.cls = float_class_zero;
                a.sign = (status->rounding_mode == float_round_down) ^ flip;
                return a;
            }
            // The distance that brings the leading one to bit 126 of the pair, which is bit 62 of
            // hi. When hi is zero, its 64 zero bits count as well.
            int shift = (hi != 0 ? count_leading_zeros64(hi) : 64 + count_leading_zeros64(lo)) - 1;
            // Kept apart from the next case because lo >> 64 would be undefined. Bits of lo that
            // do not fit in the result collapse into the lowest bit.
            if (shift == 0) {
                frac = hi | (lo != 0);
            } else if (shift < 64) {
                frac = (hi << shift) | (lo >> (64 - shift)) | ((lo << shift) != 0);
            } else {
                // hi is zero and the remaining bits all fit in one word, so there is nothing to
                // jam.
                frac = lo << (shift - 64);
            }
            // A leading one still at bit 124 needs a shift of 2 and leaves the exponent unchanged,
            // hence the correction. If cancellation moved it down to bit 121, the shift is 5 and
            // the exponent drops by 3.
            p_exp -= shift - 2;
        }
    }

    // Halving before the final rounding is exact here and avoids rounding twice when the halved
    // result is subnormal.
    if (flags & muladd_halve_result) {
        p_exp--;
    }
    a.cls = float_class_normal;
    a.sign = p_sign ^ flip;
    a.exp = p_exp;
    a.frac = frac;
    return a;
}

static UnpackedFloat div_special(UnpackedFloat a, UnpackedFloat b, FloatStatus *status)
{
    bool sign = a.sign ^ b.sign;
    if (class_is_nan(a.cls) || class_is_nan(b.cls)) {
        return pick_nan_pair(a, b, status);
    }
    // Infinity over infinity and zero over zero are invalid. Comparing the classes covers both.
    if (a.cls == b.cls && (a.cls == float_class_inf || a.cls == float_class_zero)) {
        return default_nan_result(a, status);
    }
    // Must come before the zero-divisor test: infinity over zero is an exact infinity and does not
    // raise the divide-by-zero flag.
    if (a.cls == float_class_inf || a.cls == float_class_zero) {
        a.sign = sign;
        return a;
    }
    // The dividend is normal here, so this is a finite nonzero value over zero: a signed infinity
    // with its own flag.
    if (b.cls == float_class_zero) {
        float_raise(float_flag_divbyzero, status);
        a.cls = float_class_inf;
        a.sign = sign;
        return a;
    }
    if (b.cls == float_class_inf) {
        a.cls = float_class_zero;
        a.sign = sign;
        return a;
    }
    g_assert_not_reached();
}

static inline UnpackedFloat div_normals(UnpackedFloat a, UnpackedFloat b)
{
    // Dividend a.frac * 2^63 or * 2^62, so that the quotient lies in
    // [2^62, 2^63).
    uint64_t n_hi, n_lo;
    int exp = a.exp - b.exp;
    // When a's significand is the smaller, the ratio is below 1, so the dividend gets one more
    // doubling and the exponent drops by one. For 1.0 / 1.5 the quotient significand is 1.333 with
    // exponent -1, that is 0.667.
    if (a.frac < b.frac) {
        exp--;
        n_hi = a.frac >> 1;
        n_lo = a.frac << 63;
    } else {
        n_hi = a.frac >> 2;
        n_lo = a.frac << 62;
    }
    // The low word of the dividend is passed first. The quotient fits in 64 bits because n_hi is
    // below the divisor in both cases above.
    a.frac = div128_to_64(n_lo, n_hi, b.frac);
    a.exp = exp;
    a.sign ^= b.sign;
    return a;
}

UnpackedFloat div_floats(UnpackedFloat a, UnpackedFloat b, FloatStatus *status)
{
    if (a.cls == float_class_normal && b.cls == float_class_normal) {
        return div_normals(a, b);
    }
    return div_special(a, b, status);
}

// Takes the format so that the digit loop can stop once there are enough bits for rounding. The
// order of the tests matters: zeros return before the sign is examined, so the root of -0 is -0,
// while other negative values, -infinity included, are invalid.
UnpackedFloat sqrt_unpacked(UnpackedFloat a, FloatStatus *status, const FloatFormat &fmt)
{
    if (class_is_nan(a.cls)) {
        return return_nan(a, status);
    }
    if (a.cls == float_class_zero) {
        return a;
    }
    if (a.sign) {
        return default_nan_result(a, status);
    }
    if (a.cls == float_class_inf) {
        return a;
    }
    assert(a.cls == float_class_normal);

    // Digit by digit, down to a few bits below the format's last one; the
    // rest of the remainder becomes the sticky bit.
    uint64_t f = a.frac;
    // Makes the exponent even so that it can be halved. f then holds a value in [1, 4) with its
    // binary point at bit 61: an even exponent shifts the significand down, an odd one leaves it
    // as twice its value. The shift of the exponent rounds down, so -1 becomes -1.
    if (!(a.exp & 1)) {
        f >>= 1;
    }
    a.exp >>= 1;
    uint64_t r = 0, s = 0;
    // The lower bound of zero keeps the shift count in the loop from going negative.
    const int last_bit = std::max(fmt.frac_shift - 4, 0);
    for (int bit = 61; bit >= last_bit; bit--) {
        uint64_t q = UINT64_C(1) << bit;
        // s is twice the root found so far, so t is 2r + q. Accepting the digit q raises r * r by
        // q * (2r + q), and this tests whether the remainder can pay for it.
        uint64_t t = s + q;
        if (t <= f) {
            // Adding q a second time keeps s at twice the new root.
            s = t + q;
            f -= t;
            r += q;
        }
        // The remainder is doubled at each step instead of scaling the trial value down.
        f <<= 1;
    }
    // The root has its leading one at bit 61; doubling moves it to bit 62 and frees bit 0 for the
    // sticky bit. For 4.0, f starts as 2^61, the first digit uses it up, and the result is 2^62
    // with exponent 1, that is 2.0.
    a.frac = (r << 1) | (f != 0);
    return a;
}

// Rounds to an integral value in the given mode, which may differ from the one in status. The
// result stays unpacked, and inexact is raised only if a fraction was dropped.
UnpackedFloat round_to_int(UnpackedFloat a, FloatRoundingMode mode, FloatStatus *status)
{
    switch (a.cls) {
    case float_class_qnan:
    case float_class_snan:
        return return_nan(a, status);
    case float_class_zero:
    case float_class_inf:
        return a;
    case float_class_normal:
        break;
    default:
        g_assert_not_reached();
    }

    // From this exponent on, the lowest significand bit weighs at least 1, so there is no fraction
    // to remove.
    if (a.exp >= UNPACKED_BINARY_POINT) {
        return a;
    }

    // The magnitude is between 0 and 1, both excluded, so the result is inexact and is either 0 or
    // 1 in size.
    if (a.exp < 0) {
        float_raise(float_flag_inexact, status);
        bool one;
        switch (mode) {
        case float_round_nearest_even:
            // Exponent -1 covers [0.5, 1). Exactly 0.5 has only the implicit bit set and goes to
            // the even neighbour 0, so the comparison must be strict.
            one = a.exp == -1 && a.frac > UNPACKED_IMPLICIT_BIT;
            break;
        case float_round_ties_away:
            one = a.exp == -1;
            break;
        case float_round_to_zero:
            one = false;
            break;
        case float_round_up:
            one = !a.sign;
            break;
        case float_round_down:
            one = a.sign;
            break;
        default:
            g_assert_not_reached();
        }
        if (one) {
            a.frac = UNPACKED_IMPLICIT_BIT;
            a.exp = 0;
        } else {
            // The sign is kept, so -0.3 rounded toward zero becomes -0.
            a.cls = float_class_zero;
        }
        return a;
    }

    // lsb is the bit worth 1 at this exponent and half the one worth 0.5. frac_mask covers the
    // fraction bits, and even_mask adds the units bit, which tells odd from even.
    uint64_t lsb = UNPACKED_IMPLICIT_BIT >> a.exp;
    uint64_t half = lsb >> 1;
    uint64_t even_mask = lsb | (lsb - 1);
    uint64_t frac_mask = even_mask >> 1;
    uint64_t inc;
    switch (mode) {
    case float_round_nearest_even:
        // Only an even integer plus exactly one half gives this pattern, and it must not be
        // rounded up. For 2.5 the masked bits equal half, so nothing is added and the result is 2;
        // for 3.5 the units bit is set too, half is added and the result is 4.
        inc = (a.frac & even_mask) != half ? half : 0;
        break;
    case float_round_ties_away:
        inc = half;
        break;
    case float_round_to_zero:
        inc = 0;
        break;
    case float_round_up:
        // Adding the full fraction mask carries into the units bit whenever the fraction is
        // nonzero. Rounding up does this for positive values, rounding down for negative ones.
        inc = a.sign ? 0 : frac_mask;
        break;
    case float_round_down:
        inc = a.sign ? frac_mask : 0;
        break;
    default:
        g_assert_not_reached();
    }
    // A value that is already integral skips this block and raises no flag.
    if (a.frac & frac_mask) {
        float_raise(float_flag_inexact, status);
        a.frac += inc;
        a.frac &= ~frac_mask;
        // Rounding can carry past the top: 3.5 becomes 2^63 with exponent 1, renormalized to 2^62
        // with exponent 2, that is 4.0.
        if (a.frac & UNPACKED_OVERFLOW_BIT) {
            a.frac >>= 1;
            a.exp++;
        }
    }
    return a;
}

UnpackedFloat scalbn_unpacked(UnpackedFloat a, int n, FloatStatus *status)
{
    if (class_is_nan(a.cls)) {
        return return_nan(a, status);
    }
    if (a.cls == float_class_normal) {
        // Clamping to 65536 either way keeps the exponent sum from overflowing an int. That limit
        // is far beyond the range of binary64, so a larger n still ends in overflow or underflow
        // when the result is packed.
        a.exp += std::clamp(n, -0x10000, 0x10000);
    }
    return a;
}

// ---- Entry points -------------------------------------------------------------------

// The common case, two normal operands, runs inline; every other operand
// pair takes the general path out of line, which unpacks again (raising
// nothing new: the flags are sticky) so that the inline path keeps its
// values in registers.
template <typename F, UnpackedFloat (*Unpack)(F, FloatStatus *),
          F (*Pack)(UnpackedFloat, FloatStatus *)>
[[gnu::noinline, gnu::cold]] F addsub_general(F a, F b, bool subtract, FloatStatus *status)
{
    return Pack(addsub_floats(Unpack(a, status), Unpack(b, status), subtract, status), status);
}

template <typename F, UnpackedFloat (*Unpack)(F, FloatStatus *),
          F (*Pack)(UnpackedFloat, FloatStatus *)>
[[gnu::noinline, gnu::cold]] F mul_general(F a, F b, FloatStatus *status)
{
    return Pack(mul_floats(Unpack(a, status), Unpack(b, status), status), status);
}

template <typename F, UnpackedFloat (*Unpack)(F, FloatStatus *),
          F (*Pack)(UnpackedFloat, FloatStatus *)>
[[gnu::noinline, gnu::cold]] F div_general(F a, F b, FloatStatus *status)
{
    return Pack(div_floats(Unpack(a, status), Unpack(b, status), status), status);
}

// Decides whether an entry point can call the inline core directly; a single NaN, infinity or zero
// sends the pair to the general path.
static inline bool both_normal(UnpackedFloat a, UnpackedFloat b)
{
    return a.cls == float_class_normal && b.cls == float_class_normal;
}

// binary16 has no host shortcut.
template <typename F>
inline bool host_op(softfloat_host::HostOp op, F a, F b, FloatStatus *status, F *out)
{
    // The size test is made at compile time, so float_host_op is never instantiated for a two-byte
    // type. False tells the caller to compute in software.
    if constexpr (sizeof(F) == 2) {
        return false;
    } else {
        return float_host_op(op, a, b, status, out);
    }
}

// Generates the eight public operations of one format, relying on F##_unpack, F##_round_pack and
// F##_format. Add, subtract, multiply, divide and square root return the host's result if host_op
// accepts the operands; square root passes its operand twice to fit the two-operand call. Fused
// multiply-add, rounding to integral and scaling have no host attempt here.
#define SOFTFLOAT_ARITH_ENTRY_POINTS(F)                                                            \
    F SOFTFLOAT_FLATTEN F##_add(F a, F b, FloatStatus *status)                                     \
    {                                                                                              \
        if (F r; host_op<F>(softfloat_host::HostOp::add, a, b, status, &r)) {                      \
            return r;                                                                              \
        }                                                                                          \
        UnpackedFloat pa = F##_unpack(a, status);                                                  \
        UnpackedFloat pb = F##_unpack(b, status);                                                  \
        if (likely(both_normal(pa, pb))) {                                                         \
            return F##_round_pack(addsub_normals(pa, pb, false, status), status);                  \
        }                                                                                          \
        return addsub_general<F, F##_unpack, F##_round_pack>(a, b, false, status);                 \
    }                                                                                              \
    F SOFTFLOAT_FLATTEN F##_sub(F a, F b, FloatStatus *status)                                     \
    {                                                                                              \
        if (F r; host_op<F>(softfloat_host::HostOp::sub, a, b, status, &r)) {                      \
            return r;                                                                              \
        }                                                                                          \
        UnpackedFloat pa = F##_unpack(a, status);                                                  \
        UnpackedFloat pb = F##_unpack(b, status);                                                  \
        if (likely(both_normal(pa, pb))) {                                                         \
            return F##_round_pack(addsub_normals(pa, pb, true, status), status);                   \
        }                                                                                          \
        return addsub_general<F, F##_unpack, F##_round_pack>(a, b, true, status);                  \
    }                                                                                              \
    F SOFTFLOAT_FLATTEN F##_mul(F a, F b, FloatStatus *status)                                     \
    {                                                                                              \
        if (F r; host_op<F>(softfloat_host::HostOp::mul, a, b, status, &r)) {                      \
            return r;                                                                              \
        }                                                                                          \
        UnpackedFloat pa = F##_unpack(a, status);                                                  \
        UnpackedFloat pb = F##_unpack(b, status);                                                  \
        if (likely(both_normal(pa, pb))) {                                                         \
            return F##_round_pack(mul_normals(pa, pb), status);                                    \
        }                                                                                          \
        return mul_general<F, F##_unpack, F##_round_pack>(a, b, status);                           \
    }                                                                                              \
    F SOFTFLOAT_FLATTEN F##_muladd(F a, F b, F c, int flags, FloatStatus *status)                  \
    {                                                                                              \
        UnpackedFloat pa = F##_unpack(a, status);                                                  \
        UnpackedFloat pb = F##_unpack(b, status);                                                  \
        UnpackedFloat pc = F##_unpack(c, status);                                                  \
        return F##_round_pack(fma_floats(pa, pb, pc, flags, status), status);                      \
    }                                                                                              \
    F SOFTFLOAT_FLATTEN F##_div(F a, F b, FloatStatus *status)                                     \
    {                                                                                              \
        if (F r; host_op<F>(softfloat_host::HostOp::div, a, b, status, &r)) {                      \
            return r;                                                                              \
        }                                                                                          \
        UnpackedFloat pa = F##_unpack(a, status);                                                  \
        UnpackedFloat pb = F##_unpack(b, status);                                                  \
        if (likely(both_normal(pa, pb))) {                                                         \
            return F##_round_pack(div_normals(pa, pb), status);                                    \
        }                                                                                          \
        return div_general<F, F##_unpack, F##_round_pack>(a, b, status);                           \
    }                                                                                              \
    F SOFTFLOAT_FLATTEN F##_sqrt(F a, FloatStatus *status)                                         \
    {                                                                                              \
        if (F r; host_op<F>(softfloat_host::HostOp::sqrt, a, a, status, &r)) {                     \
            return r;                                                                              \
        }                                                                                          \
        UnpackedFloat pa = F##_unpack(a, status);                                                  \
        return F##_round_pack(sqrt_unpacked(pa, status, F##_format), status);                      \
    }                                                                                              \
    F F##_round_to_int(F a, FloatStatus *status)                                                   \
    {                                                                                              \
        UnpackedFloat pa = F##_unpack(a, status);                                                  \
        return F##_round_pack(round_to_int(pa, status->rounding_mode, status), status);            \
    }                                                                                              \
    F F##_scalbn(F a, int n, FloatStatus *status)                                                  \
    {                                                                                              \
        UnpackedFloat pa = F##_unpack(a, status);                                                  \
        return F##_round_pack(scalbn_unpacked(pa, n, status), status);                             \
    }

// Each use defines the whole set for one format, so an operation added to the macro appears in all
// three.
SOFTFLOAT_ARITH_ENTRY_POINTS(float16)
SOFTFLOAT_ARITH_ENTRY_POINTS(float32)
SOFTFLOAT_ARITH_ENTRY_POINTS(float64)

float64 float64_trunc_to_int(float64 a, FloatStatus *status)
{
    // Passes round-to-zero explicitly, so status->rounding_mode does not decide the integer: -2.7
    // becomes -2 in any mode. Flags are still collected in status.
    UnpackedFloat pa = float64_unpack(a, status);
    return float64_round_pack(round_to_int(pa, float_round_to_zero, status), status);
}
