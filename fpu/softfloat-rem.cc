// IEEE remainder of binary32 and binary64 values: a - n * b with n the
// quotient rounded to nearest, ties to even.  The result is always exact.
//
// The long division runs on partial quotients that the estimate gives
// slightly low (lowered by 2), so each step leaves a nonnegative remainder;
// the final loop then steps past zero and picks the nearer of the last two
// remainders.
#include "util/osdep.h"

#include "fpu/softfloat.h"

// Computes the remainder by reducing a's significand modulo b's, one quotient chunk at a time,
// after NaNs, infinities, zeros and subnormals have been dealt with. Only the low bits of the
// quotient are kept, because its parity is all the final tie rule needs. Exponent gaps below 32
// take a single 64-bit division and larger ones loop over 62-bit steps. Both paths end with the
// significands at the same quarter scale, which leaves the top bit free to act as a sign in the
// shared rounding step.
float32 float32_rem(float32 a, float32 b, FloatStatus *status)
{
    a = float32_flush_input_denormal(a, status);
    b = float32_flush_input_denormal(b, status);
    bool a_sign = float32_sign(a);
    int a_exp = float32_exp(a), b_exp = float32_exp(b);
    uint32_t a_sig = float32_frac(a), b_sig = float32_frac(b);

    if (a_exp == 0xff) {
        if (a_sig || (b_exp == 0xff && b_sig)) {
            return float32_propagate_nan(a, b, status);
        }
        float_raise(float_flag_invalid, status);
        return float32_default_nan(status);
    }
    if (b_exp == 0xff) {
        if (b_sig) {
            return float32_propagate_nan(a, b, status);
        }
        return a;
    }
    if (b_exp == 0) {
        if (b_sig == 0) {
            float_raise(float_flag_invalid, status);
            return float32_default_nan(status);
        }
        normalize_float32_subnormal(b_sig, &b_exp, &b_sig);
    }
    if (a_exp == 0) {
        if (a_sig == 0) {
            return a;
        }
        normalize_float32_subnormal(a_sig, &a_exp, &a_sig);
    }

    int exp_diff = a_exp - b_exp;
    a_sig |= 0x00800000;
    b_sig |= 0x00800000;
    uint32_t q;
    if (exp_diff < 32) {
        a_sig <<= 8;
        b_sig <<= 8;
        // Here a is smaller in magnitude than half of b, so the quotient rounds to 0 and a is
        // itself the remainder.
        if (exp_diff < -1) {
            return a;
        }
        if (exp_diff == -1) {
            a_sig >>= 1;
        }
        // This is the leading quotient bit. Subtracting b once brings a_sig below b_sig, so the
        // division that follows cannot overflow 32 bits.
        q = b_sig <= a_sig;
        if (q) {
            a_sig -= b_sig;
        }
        if (exp_diff > 0) {
            q = (uint32_t)((((uint64_t)a_sig) << 32) / b_sig);
            q >>= 32 - exp_diff;
            b_sig >>= 2;
            a_sig = (uint32_t)(((uint64_t)(a_sig >> 1) << (exp_diff - 1)) - (uint64_t)b_sig * q);
        } else {
            a_sig >>= 2;
            b_sig >>= 2;
        }
    } else {
        if (b_sig <= a_sig) {
            a_sig -= b_sig;
        }
        uint64_t a_sig64 = (uint64_t)a_sig << 40;
        uint64_t b_sig64 = (uint64_t)b_sig << 40;
        uint64_t q64;
        exp_diff -= 64;
        while (exp_diff > 0) {
            q64 = estimate_div128_to_64(a_sig64, 0, b_sig64);
            q64 = q64 > 2 ? q64 - 2 : 0;
            // The exact remainder is a_sig64 * 2^62 minus a quarter of b_sig64 times q64. The
            // first term is a multiple of 2^64, since the low bits of a_sig64 are clear, so it
            // vanishes and only the negated product remains.
            a_sig64 = 0 - ((b_sig * q64) << 38);
            exp_diff -= 62;
        }
        exp_diff += 64;
        q64 = estimate_div128_to_64(a_sig64, 0, b_sig64);
        q64 = q64 > 2 ? q64 - 2 : 0;
        q = (uint32_t)(q64 >> (64 - exp_diff));
        b_sig <<= 6;
        a_sig = (uint32_t)(((a_sig64 >> 33) << (exp_diff - 1)) - (uint64_t)b_sig * q);
    }

    uint32_t alternate;
    // The body must run at least once, so that a_sig ends negative and alternate holds the last
    // nonnegative remainder; q then belongs to a_sig and q - 1 to alternate.
    do {
        alternate = a_sig;
        ++q;
        a_sig -= b_sig;
    } while ((int32_t)a_sig >= 0);
    uint32_t sum = a_sig + alternate;
    // A negative sum means alternate is nearer to zero; a zero sum is a tie, won by the even
    // quotient. For 7 rem 2, alternate stands for 1, a_sig for -1 and q is 2, so -1 stays (7 - 4 *
    // 2). For 5 rem 2, q is 1 and alternate wins, giving 1.
    if ((int32_t)sum < 0 || (sum == 0 && (q & 1))) {
        a_sig = alternate;
    }
    bool negative = (int32_t)a_sig < 0;
    if (negative) {
        a_sig = 0 - a_sig;
    }
    return normalize_pack_rounded_float32(a_sign ^ negative, b_exp, a_sig, status);
}

// Works like float32_rem, but the significands already fill 64 bits, so one path serves every
// exponent gap.
float64 float64_rem(float64 a, float64 b, FloatStatus *status)
{
    a = float64_flush_input_denormal(a, status);
    b = float64_flush_input_denormal(b, status);
    bool a_sign = float64_sign(a);
    int a_exp = float64_exp(a), b_exp = float64_exp(b);
    uint64_t a_sig = float64_frac(a), b_sig = float64_frac(b);

    if (a_exp == 0x7ff) {
        if (a_sig || (b_exp == 0x7ff && b_sig)) {
            return float64_propagate_nan(a, b, status);
        }
        float_raise(float_flag_invalid, status);
        return float64_default_nan(status);
    }
    if (b_exp == 0x7ff) {
        if (b_sig) {
            return float64_propagate_nan(a, b, status);
        }
        return a;
    }
    if (b_exp == 0) {
        if (b_sig == 0) {
            float_raise(float_flag_invalid, status);
            return float64_default_nan(status);
        }
        normalize_float64_subnormal(b_sig, &b_exp, &b_sig);
    }
    if (a_exp == 0) {
        if (a_sig == 0) {
            return a;
        }
        normalize_float64_subnormal(a_sig, &a_exp, &a_sig);
    }

    int exp_diff = a_exp - b_exp;
    a_sig = (a_sig | UINT64_C(0x0010000000000000)) << 11;
    b_sig = (b_sig | UINT64_C(0x0010000000000000)) << 11;
    if (exp_diff < -1) {
        return a;
    }
    if (exp_diff == -1) {
        a_sig >>= 1;
    }
    uint64_t q = b_sig <= a_sig;
    if (q) {
        a_sig -= b_sig;
    }
    exp_diff -= 64;
    // Each pass uses up 62 bits of the exponent gap. A gap of 100 enters as 36, makes one pass
    // down to -26, and leaves 38 bits for the last division.
    while (exp_diff > 0) {
        q = estimate_div128_to_64(a_sig, 0, b_sig);
        q = q > 2 ? q - 2 : 0;
        a_sig = 0 - ((b_sig >> 2) * q);
        exp_diff -= 62;
    }
    exp_diff += 64;
    if (exp_diff > 0) {
        q = estimate_div128_to_64(a_sig, 0, b_sig);
        q = q > 2 ? q - 2 : 0;
        q >>= 64 - exp_diff;
        b_sig >>= 2;
        // Shifting right by 1 and then left gives the quarter scale of b_sig, and keeps the left
        // shift at 63 or less even when exp_diff is 64.
        a_sig = ((a_sig >> 1) << (exp_diff - 1)) - b_sig * q;
    } else {
        a_sig >>= 2;
        b_sig >>= 2;
    }

    uint64_t alternate;
    do {
        alternate = a_sig;
        ++q;
        a_sig -= b_sig;
    } while ((int64_t)a_sig >= 0);
    uint64_t sum = a_sig + alternate;
    if ((int64_t)sum < 0 || (sum == 0 && (q & 1))) {
        a_sig = alternate;
    }
    bool negative = (int64_t)a_sig < 0;
    if (negative) {
        a_sig = 0 - a_sig;
    }
    // The sign flips only if the quotient was rounded up past a; an exact division passes on a
    // zero with a's sign.
    return normalize_pack_rounded_float64(a_sign ^ negative, b_exp, a_sig, status);
}
