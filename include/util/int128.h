// 128-bit arithmetic for region sizes and addresses, so that a region, a
// clip range or an address space may span all 2^64 bytes.
//
// The value is a signed __int128: orderings compare the high halves as
// signed 64-bit values and the low halves as unsigned, which is exactly the
// native signed comparison.  Sizes and addresses never go negative; the
// sign only matters for intermediate differences.
#pragma once

#include "util/osdep.h"

typedef __int128 Int128;

static inline constexpr Int128 int128_make64(uint64_t a)
{
    return (Int128)a;
}

static inline constexpr Int128 int128_make128(uint64_t lo, uint64_t hi)
{
    return (Int128)(((unsigned __int128)hi << 64) | lo);
}

static inline constexpr Int128 int128_zero()
{
    return 0;
}

static inline constexpr Int128 int128_one()
{
    return 1;
}

static inline constexpr Int128 int128_2_64()
{
    return (Int128)1 << 64;
}

static inline constexpr Int128 int128_exts64(int64_t a)
{
    return (Int128)a;
}

// Asserts that the value fits 64 bits unsigned (high half zero).
static inline uint64_t int128_get64(Int128 a)
{
    uint64_t r = (uint64_t)a;
    g_assert(r == a);
    return r;
}

static inline constexpr uint64_t int128_getlo(Int128 a)
{
    return (uint64_t)a;
}

static inline constexpr int64_t int128_gethi(Int128 a)
{
    return (int64_t)(a >> 64);
}

static inline constexpr Int128 int128_add(Int128 a, Int128 b)
{
    return a + b;
}

static inline constexpr Int128 int128_sub(Int128 a, Int128 b)
{
    return a - b;
}

static inline constexpr Int128 int128_neg(Int128 a)
{
    return -a;
}

static inline constexpr Int128 int128_and(Int128 a, Int128 b)
{
    return a & b;
}

static inline constexpr Int128 int128_or(Int128 a, Int128 b)
{
    return a | b;
}

// Arithmetic shifts; n is 0 to 127.
static inline constexpr Int128 int128_rshift(Int128 a, int n)
{
    return a >> n;
}

static inline constexpr Int128 int128_lshift(Int128 a, int n)
{
    return (Int128)((unsigned __int128)a << n);
}

static inline void int128_addto(Int128 *a, Int128 b)
{
    *a += b;
}

static inline void int128_subfrom(Int128 *a, Int128 b)
{
    *a -= b;
}

static inline constexpr bool int128_eq(Int128 a, Int128 b)
{
    return a == b;
}

static inline constexpr bool int128_ne(Int128 a, Int128 b)
{
    return a != b;
}

static inline constexpr bool int128_lt(Int128 a, Int128 b)
{
    return a < b;
}

static inline constexpr bool int128_le(Int128 a, Int128 b)
{
    return a <= b;
}

static inline constexpr bool int128_gt(Int128 a, Int128 b)
{
    return a > b;
}

static inline constexpr bool int128_ge(Int128 a, Int128 b)
{
    return a >= b;
}

static inline constexpr bool int128_nz(Int128 a)
{
    return a != 0;
}

static inline constexpr Int128 int128_min(Int128 a, Int128 b)
{
    return a < b ? a : b;
}

static inline constexpr Int128 int128_max(Int128 a, Int128 b)
{
    return a > b ? a : b;
}

// The last byte of a range of `size` bytes from `start`; the start itself
// for an empty range.
static inline uint64_t int128_range_last(uint64_t start, Int128 size)
{
    if (!int128_nz(size)) {
        return start;
    }
    return start + int128_get64(int128_sub(size, int128_one()));
}
