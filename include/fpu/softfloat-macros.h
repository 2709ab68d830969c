// Multi-word integer primitives of the floating-point library and the field
// accessors of its formats.
//
// A multi-word value is passed as separate 64-bit words, most significant
// first: (w0, w1) is w0 * 2^64 + w1.  Arithmetic wraps modulo 2^128 or 2^192.
// A right shift "with jamming" ORs 1 into bit 0 of the result when any 1 bit
// was shifted out, so rounding still sees an inexact value.  Every shift
// primitive returns its input unchanged for a count of 0, and no C++ shift
// here is ever by the word's width or more: each count range has its own
// branch.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>

#include "fpu/softfloat-types.h"
#include "util/bitops.h"

// ---- Shifts ----------------------------------------------------------------

inline uint32_t shift32_right_jamming(uint32_t a, int count)
{
    if (count == 0) {
        return a;
    }
    if (count < 32) {
        return (a >> count) | ((a << ((-count) & 31)) != 0);
    }
    return a != 0;
}

inline uint64_t shift64_right_jamming(uint64_t a, int count)
{
    if (count == 0) {
        return a;
    }
    if (count < 64) {
        return (a >> count) | ((a << ((-count) & 63)) != 0);
    }
    return a != 0;
}

// Shifts (a0, a1) right: z0 gets what stays of a0, z1 the next 64 bits shifted
// out of a0, with every bit shifted past z1 (and all of a1) jammed into it.
inline void shift64_extra_right_jamming(uint64_t a0, uint64_t a1, int count, uint64_t *z0,
                                        uint64_t *z1)
{
    if (count == 0) {
        *z0 = a0;
        *z1 = a1;
    } else if (count < 64) {
        *z1 = (a0 << ((-count) & 63)) | (a1 != 0);
        *z0 = a0 >> count;
    } else if (count == 64) {
        *z1 = a0 | (a1 != 0);
        *z0 = 0;
    } else {
        *z1 = (a0 | a1) != 0;
        *z0 = 0;
    }
}

inline void shift128_right(uint64_t a0, uint64_t a1, int count, uint64_t *z0, uint64_t *z1)
{
    if (count == 0) {
        *z0 = a0;
        *z1 = a1;
    } else if (count < 64) {
        *z1 = (a0 << ((-count) & 63)) | (a1 >> count);
        *z0 = a0 >> count;
    } else if (count < 128) {
        *z1 = a0 >> (count - 64);
        *z0 = 0;
    } else {
        *z1 = 0;
        *z0 = 0;
    }
}

inline void shift128_right_jamming(uint64_t a0, uint64_t a1, int count, uint64_t *z0, uint64_t *z1)
{
    if (count == 0) {
        *z0 = a0;
        *z1 = a1;
    } else if (count < 64) {
        int neg = (-count) & 63;
        *z1 = (a0 << neg) | (a1 >> count) | ((a1 << neg) != 0);
        *z0 = a0 >> count;
    } else if (count == 64) {
        *z1 = a0 | (a1 != 0);
        *z0 = 0;
    } else if (count < 128) {
        int neg = (-count) & 63;
        *z1 = (a0 >> (count & 63)) | (((a0 << neg) | a1) != 0);
        *z0 = 0;
    } else {
        *z1 = (a0 | a1) != 0;
        *z0 = 0;
    }
}

// Shifts (a0, a1) right into (z0, z1); the next 64 bits shifted out land in
// z2, whose bit 0 is set when a2 or anything shifted past z2 was nonzero.
inline void shift128_extra_right_jamming(uint64_t a0, uint64_t a1, uint64_t a2, int count,
                                         uint64_t *z0, uint64_t *z1, uint64_t *z2)
{
    if (count == 0) {
        *z0 = a0;
        *z1 = a1;
        *z2 = a2;
    } else if (count < 64) {
        int neg = (-count) & 63;
        *z2 = (a1 << neg) | (a2 != 0);
        *z1 = (a0 << neg) | (a1 >> count);
        *z0 = a0 >> count;
    } else if (count == 64) {
        *z2 = a1 | (a2 != 0);
        *z1 = a0;
        *z0 = 0;
    } else if (count < 128) {
        int neg = (-count) & 63;
        *z2 = (a0 << neg) | ((a1 | a2) != 0);
        *z1 = a0 >> (count & 63);
        *z0 = 0;
    } else if (count == 128) {
        *z2 = a0 | ((a1 | a2) != 0);
        *z1 = 0;
        *z0 = 0;
    } else {
        *z2 = (a0 | a1 | a2) != 0;
        *z1 = 0;
        *z0 = 0;
    }
}

// count 0..63.
inline void short_shift128_left(uint64_t a0, uint64_t a1, int count, uint64_t *z0, uint64_t *z1)
{
    assert(count >= 0 && count < 64);
    if (count == 0) {
        *z0 = a0;
        *z1 = a1;
        return;
    }
    *z1 = a1 << count;
    *z0 = (a0 << count) | (a1 >> (64 - count));
}

// count 0..63.
inline void short_shift192_left(uint64_t a0, uint64_t a1, uint64_t a2, int count, uint64_t *z0,
                                uint64_t *z1, uint64_t *z2)
{
    assert(count >= 0 && count < 64);
    if (count == 0) {
        *z0 = a0;
        *z1 = a1;
        *z2 = a2;
        return;
    }
    *z2 = a2 << count;
    *z1 = (a1 << count) | (a2 >> (64 - count));
    *z0 = (a0 << count) | (a1 >> (64 - count));
}

// ---- Addition, subtraction, products -------------------------------------

inline void add128(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1, uint64_t *z0, uint64_t *z1)
{
    uint64_t lo = a1 + b1;
    *z1 = lo;
    *z0 = a0 + b0 + (lo < a1);
}

inline void add192(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t b0, uint64_t b1, uint64_t b2,
                   uint64_t *z0, uint64_t *z1, uint64_t *z2)
{
    uint64_t r2 = a2 + b2;
    uint64_t c2 = r2 < a2;
    uint64_t r1 = a1 + b1;
    uint64_t c1 = r1 < a1;
    uint64_t r0 = a0 + b0;
    r1 += c2;
    r0 += c1 + (r1 < c2);
    *z0 = r0;
    *z1 = r1;
    *z2 = r2;
}

inline void sub128(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1, uint64_t *z0, uint64_t *z1)
{
    *z1 = a1 - b1;
    *z0 = a0 - b0 - (a1 < b1);
}

inline void sub192(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t b0, uint64_t b1, uint64_t b2,
                   uint64_t *z0, uint64_t *z1, uint64_t *z2)
{
    uint64_t r2 = a2 - b2;
    uint64_t borrow2 = a2 < b2;
    uint64_t r1 = a1 - b1;
    uint64_t borrow1 = a1 < b1;
    uint64_t r0 = a0 - b0;
    borrow1 += r1 < borrow2;
    r1 -= borrow2;
    r0 -= borrow1;
    *z0 = r0;
    *z1 = r1;
    *z2 = r2;
}

// The full 128-bit product.
inline void mul64_to_128(uint64_t a, uint64_t b, uint64_t *z0, uint64_t *z1)
{
    unsigned __int128 p = (unsigned __int128)a * b;
    *z0 = (uint64_t)(p >> 64);
    *z1 = (uint64_t)p;
}

inline void mul128_by_64_to_192(uint64_t a0, uint64_t a1, uint64_t b, uint64_t *z0, uint64_t *z1,
                                uint64_t *z2)
{
    uint64_t hi0, lo0, hi1, lo1;
    mul64_to_128(a1, b, &hi1, &lo1);
    mul64_to_128(a0, b, &hi0, &lo0);
    *z2 = lo1;
    add128(hi0, lo0, 0, hi1, z0, z1);
}

inline void mul128_to_256(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1, uint64_t *z0,
                          uint64_t *z1, uint64_t *z2, uint64_t *z3)
{
    uint64_t r0, r1, r2, r3, t0, t1, t2;
    // (a0, a1) * b1 and (a0, a1) * b0 shifted one word up.
    mul128_by_64_to_192(a0, a1, b1, &r1, &r2, &r3);
    mul128_by_64_to_192(a0, a1, b0, &t0, &t1, &t2);
    r0 = 0;
    add192(0, r1, r2, t0, t1, t2, &r0, &r1, &r2);
    *z0 = r0;
    *z1 = r1;
    *z2 = r2;
    *z3 = r3;
}

// ---- Quotients and roots ---------------------------------------------------

// The exact quotient floor((a1 * 2^64 + a0) / b) for a1 < b, with bit 0 set
// when the remainder is nonzero.  Note the low word comes first.
inline uint64_t div128_to_64(uint64_t a0, uint64_t a1, uint64_t b)
{
    assert(a1 < b);
    unsigned __int128 n = ((unsigned __int128)a1 << 64) | a0;
    uint64_t q = (uint64_t)(n / b);
    uint64_t r = (uint64_t)(n - (unsigned __int128)q * b);
    return q | (r != 0);
}

// An estimate of floor((a0 * 2^64 + a1) / b), never below the true value and
// at most 2 above it when b has its top bit set; all ones when b <= a0.  The
// callers correct it, so its exact value matters.
inline uint64_t estimate_div128_to_64(uint64_t a0, uint64_t a1, uint64_t b)
{
    if (b <= a0) {
        return UINT64_C(0xffffffffffffffff);
    }
    uint64_t b0 = b >> 32;
    uint64_t z = (b0 << 32) <= a0 ? UINT64_C(0xffffffff00000000) : (a0 / b0) << 32;
    uint64_t term0, term1, rem0, rem1;
    mul64_to_128(b, z, &term0, &term1);
    sub128(a0, a1, term0, term1, &rem0, &rem1);
    while ((int64_t)rem0 < 0) {
        z -= UINT64_C(0x100000000);
        add128(rem0, rem1, b0, b << 32, &rem0, &rem1);
    }
    rem0 = (rem0 << 32) | (rem1 >> 32);
    z |= (b0 << 32) <= rem0 ? UINT64_C(0xffffffff) : rem0 / b0;
    return z;
}

// A 32-bit estimate of the square root of the 32-bit significand a; the
// exponent's parity picks the correction table.
inline uint32_t estimate_sqrt32(int a_exp, uint32_t a)
{
    static constexpr uint16_t odd_adjust[16] = {
        0x0004, 0x0022, 0x005d, 0x00b1, 0x011d, 0x019f, 0x0236, 0x02e0,
        0x039c, 0x0468, 0x0545, 0x0631, 0x072b, 0x0832, 0x0946, 0x0a67,
    };
    static constexpr uint16_t even_adjust[16] = {
        0x0a2d, 0x08af, 0x075a, 0x0629, 0x051a, 0x0429, 0x0356, 0x029e,
        0x0200, 0x0179, 0x0109, 0x00af, 0x0068, 0x0034, 0x0012, 0x0002,
    };
    unsigned index = (a >> 27) & 15;
    uint32_t z;
    if (a_exp & 1) {
        z = 0x4000 + (a >> 17) - odd_adjust[index];
        z = ((a / z) << 14) + (z << 15);
        a >>= 1;
    } else {
        z = 0x8000 + (a >> 17) - even_adjust[index];
        z = a / z + z;
        z = z >= 0x20000 ? 0xffff8000 : z << 15;
        if (z <= a) {
            return (uint32_t)((int32_t)a >> 1);
        }
    }
    return (uint32_t)(((uint64_t)a << 31) / z + (z >> 1));
}

// ---- Counts and comparisons ------------------------------------------------

// 32 for a = 0.
inline int count_leading_zeros32(uint32_t a)
{
    return std::countl_zero(a);
}
// 64 for a = 0.
inline int count_leading_zeros64(uint64_t a)
{
    return std::countl_zero(a);
}

inline bool eq128(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1)
{
    return a0 == b0 && a1 == b1;
}

inline bool le128(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1)
{
    return a0 < b0 || (a0 == b0 && a1 <= b1);
}

inline bool lt128(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1)
{
    return a0 < b0 || (a0 == b0 && a1 < b1);
}

// ---- Format fields ---------------------------------------------------------

inline uint32_t float16_frac(float16 a)
{
    return a & 0x3ff;
}
inline int float16_exp(float16 a)
{
    return (a >> 10) & 0x1f;
}
inline bool float16_sign(float16 a)
{
    return a >> 15;
}

inline uint32_t float32_frac(float32 a)
{
    return a & 0x007fffff;
}
inline int float32_exp(float32 a)
{
    return (a >> 23) & 0xff;
}
inline bool float32_sign(float32 a)
{
    return a >> 31;
}

inline uint64_t float64_frac(float64 a)
{
    return a & UINT64_C(0x000fffffffffffff);
}
inline int float64_exp(float64 a)
{
    return (a >> 52) & 0x7ff;
}
inline bool float64_sign(float64 a)
{
    return a >> 63;
}

// The fields are added, not ORed: a significand that carries its leading 1
// into the exponent field's lowest bit adds one to the exponent.  The
// rounding routines rely on it (they hand in an exponent one below the biased
// exponent of a normal result).
inline float16 pack_float16(bool sign, int exp, uint32_t sig)
{
    return (float16)(((uint32_t)sign << 15) + ((uint32_t)exp << 10) + sig);
}

inline float32 pack_float32(bool sign, int exp, uint32_t sig)
{
    return ((uint32_t)sign << 31) + ((uint32_t)exp << 23) + sig;
}

inline float64 pack_float64(bool sign, int exp, uint64_t sig)
{
    return ((uint64_t)sign << 63) + ((uint64_t)(int64_t)exp << 52) + sig;
}

inline uint64_t float80_frac(Float80 a)
{
    return a.significand;
}
inline int32_t float80_exp(Float80 a)
{
    return a.sign_exponent & 0x7fff;
}
inline bool float80_sign(Float80 a)
{
    return a.sign_exponent >> 15;
}

inline Float80 pack_float80(bool sign, int32_t exp, uint64_t sig)
{
    Float80 z{};
    z.significand = sig;
    z.sign_exponent = (uint16_t)(((uint32_t)sign << 15) + (uint32_t)exp);
    return z;
}

// Exponent all ones and fraction nonzero; the integer bit is ignored.
inline bool float80_is_any_nan(Float80 a)
{
    return (a.sign_exponent & 0x7fff) == 0x7fff && (a.significand << 1) != 0;
}

// Unnormals, pseudo-infinities and pseudo-NaNs: integer bit clear with a
// nonzero exponent.
inline bool float80_invalid_encoding(Float80 a)
{
    return (a.significand >> 63) == 0 && (a.sign_exponent & 0x7fff) != 0;
}

inline bool float128_is_any_nan(Float128 a)
{
    return ((a.high_word >> 48) & 0x7fff) == 0x7fff &&
           ((a.high_word & UINT64_C(0x0000ffffffffffff)) | a.low_word) != 0;
}
