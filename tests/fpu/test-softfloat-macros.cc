// Multi-word integer primitives against a plain 32-bit-limb reference
// arithmetic, and the format field accessors.
#include "util/osdep.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "fpu/softfloat.h"

namespace {

// Unsigned integer of 8 limbs of 32 bits (256 bits), little-endian, wrapping.
struct Wide {
    // Limb 0 is the least significant. The zero default matters: the operators and shifts start
    // from a fresh Wide, and product and shift results are accumulated into it.
    uint32_t limb[8] = {};

    // From 64-bit words, most significant first, placed at the bottom.
    static Wide of(std::initializer_list<uint64_t> words)
    {
        Wide w;
        int i = 0;
        // Walks the list backwards so that the last word lands in limbs 0 and 1: of({a0, a1}) puts
        // a1 there and a0 in limbs 2 and 3. The list may hold at most four words, which fill the
        // eight limbs.
        for (auto it = std::rbegin(words); it != std::rend(words); ++it, i += 2) {
            w.limb[i] = (uint32_t)*it;
            w.limb[i + 1] = (uint32_t)(*it >> 32);
        }
        return w;
    }

    // Counts from the least significant word, opposite to the order of of(): after of({a0, a1}),
    // word(1) is a0 and word(0) is a1. Valid i is 0 to 3.
    uint64_t word(int i) const { return limb[2 * i] | (uint64_t)limb[2 * i + 1] << 32; }

    // Compares all 256 bits, so a test against a narrower result also demands that the unused
    // upper limbs are zero.
    bool operator==(const Wide &o) const { return std::equal(limb, limb + 8, o.limb); }

    bool is_zero() const { return *this == Wide{}; }

    Wide operator+(const Wide &o) const
    {
        Wide r;
        uint64_t carry = 0;
        for (int i = 0; i < 8; i++) {
            // Two limbs and a carry stay below 2^33, so the 64-bit sum cannot overflow and the
            // carry is 0 or 1. The carry out of limb 7 is dropped, which gives the wrap at 2^256.
            uint64_t s = (uint64_t)limb[i] + o.limb[i] + carry;
            r.limb[i] = (uint32_t)s;
            carry = s >> 32;
        }
        return r;
    }

    Wide operator-(const Wide &o) const
    {
        Wide r;
        int64_t borrow = 0;
        for (int i = 0; i < 8; i++) {
            // Signed, so that a borrow shows as a negative value. For 0 - 1, d is -1: the cast
            // stores 0xffffffff and the next limb pays a borrow of 1.
            int64_t d = (int64_t)limb[i] - o.limb[i] - borrow;
            borrow = d < 0;
            r.limb[i] = (uint32_t)d;
        }
        return r;
    }

    Wide operator*(const Wide &o) const
    {
        Wide r;
        for (int i = 0; i < 8; i++) {
            uint64_t carry = 0;
            // Partial products at limb 8 or above are multiples of 2^256 and are left out, so the
            // product wraps like the sum.
            for (int j = 0; i + j < 8; j++) {
                // The largest case, (2^32 - 1)^2 + 2 * (2^32 - 1), is exactly 2^64 - 1, so
                // product, stored limb and carry fit together without overflow.
                uint64_t t = (uint64_t)limb[i] * o.limb[j] + r.limb[i + j] + carry;
                r.limb[i + j] = (uint32_t)t;
                carry = t >> 32;
            }
        }
        return r;
    }

    // Positions outside 0 to 255 read as 0. shr relies on this when i + n runs past the top;
    // without the range test it would index beyond the limbs.
    bool bit(int n) const { return n >= 0 && n < 256 && (limb[n / 32] >> (n % 32)) & 1; }

    // Logical right shift, one bit at a time; also says whether a 1 was lost.
    Wide shr(int n, bool *lost = nullptr) const
    {
        Wide r;
        bool any = false;
        for (int i = 0; i < 256; i++) {
            // Positions below n are the ones shifted out. Once n reaches 256 this covers the whole
            // value, so the result is zero and any set bit counts as lost.
            if (i < n && bit(i)) {
                any = true;
            }
            if (bit(i + n)) {
                r.limb[i / 32] |= 1u << (i % 32);
            }
        }
        if (lost) {
            *lost = any;
        }
        return r;
    }

    Wide shl(int n) const
    {
        Wide r;
        // Starting at n leaves the low n bits zero, and bits moved past 255 vanish. n = 256 is
        // allowed and gives zero, which low_bits(0) depends on.
        for (int i = n; i < 256; i++) {
            if (bit(i - n)) {
                r.limb[i / 32] |= 1u << (i % 32);
            }
        }
        return r;
    }

    // Shifting up pushes everything from bit n upwards off the top, and shifting back down leaves
    // the low n bits in place. For n = 128 both shifts are by 128.
    Wide low_bits(int n) const { return n >= 256 ? *this : shl(256 - n).shr(256 - n); }
};

// Words that reach carries and borrows often.
uint64_t word(std::mt19937_64 &rng)
{
    // Draws 4 and 5 both fall to the default, so a third of the words are plain random. The rest
    // are zero, all ones, a single bit, or a run of 1 to 64 low ones.
    switch (rng() % 6) {
    case 0:
        return 0;
    case 1:
        return ~UINT64_C(0);
    case 2:
        return UINT64_C(1) << (rng() % 64);
    case 3:
        return ~UINT64_C(0) >> (rng() % 64);
    default:
        return rng();
    }
}

TEST(SoftfloatMacros, JammingShiftsOfOneWord)
{
    // The single 1 is shifted out entirely and must come back as the sticky bit in position 0,
    // whereas a zero input has nothing to leave behind at any count.
    EXPECT_EQ(shift64_right_jamming(1, 64), 1u);
    EXPECT_EQ(shift64_right_jamming(0, 200), 0u);
    // The plain shift gives 0x4000000000000000; the 1 that fell off the bottom is then ORed into
    // bit 0.
    EXPECT_EQ(shift64_right_jamming(UINT64_C(0x8000000000000001), 1), UINT64_C(0x4000000000000001));
    EXPECT_EQ(shift32_right_jamming(0x80000000, 32), 1u);
    EXPECT_EQ(shift32_right_jamming(0x80000001, 0), 0x80000001u);

    // A fixed seed makes the operand sequence the same on each run, so a failing iteration can be
    // reproduced.
    std::mt19937_64 rng(1);
    for (int i = 0; i < 20000; i++) {
        uint64_t a = word(rng);
        // Counts from 0 to 139 cover no shift, shifts inside the word, the exact widths 32 and 64,
        // and counts far beyond both.
        int count = (int)(rng() % 140);
        bool lost;
        Wide want = Wide::of({a}).shr(count, &lost);
        // This is the definition of jamming: the exact shift with bit 0 forced to 1 if any nonzero
        // bit was lost.
        ASSERT_EQ(shift64_right_jamming(a, count), want.word(0) | lost) << a << " >> " << count;
        uint32_t a32 = (uint32_t)a;
        want = Wide::of({a32}).shr(count, &lost);
        ASSERT_EQ(shift32_right_jamming(a32, count), (uint32_t)want.word(0) | lost)
            << a32 << " >> " << count;
    }
}

TEST(SoftfloatMacros, TwoWordShifts)
{
    uint64_t z0, z1;
    // The operand is 2^64. Shifted by 64 it is exactly 1 with nothing lost; shifted by 65 the
    // result is again 1, but this time purely from the sticky bit.
    shift128_right_jamming(1, 0, 64, &z0, &z1);
    EXPECT_EQ(z0, 0u);
    EXPECT_EQ(z1, 1u);
    shift128_right_jamming(1, 0, 65, &z0, &z1);
    EXPECT_EQ(z1, 1u);
    shift128_right_jamming(0, 0, 300, &z0, &z1);
    EXPECT_EQ(z0 | z1, 0u);

    std::mt19937_64 rng(2);
    for (int i = 0; i < 20000; i++) {
        uint64_t a0 = word(rng), a1 = word(rng);
        int count = (int)(rng() % 200);
        bool lost;
        // One reference serves both functions: the plain shift must match it as it is, and the
        // jamming one differs at most in bit 0 of the low word.
        Wide want = Wide::of({a0, a1}).shr(count, &lost);
        shift128_right(a0, a1, count, &z0, &z1);
        ASSERT_EQ(z0, want.word(1));
        ASSERT_EQ(z1, want.word(0));
        shift128_right_jamming(a0, a1, count, &z0, &z1);
        ASSERT_EQ(z0, want.word(1)) << count;
        ASSERT_EQ(z1, want.word(0) | lost) << count;

        // The short shifts are exercised for 0 to 63 places, less than a full word, and 0 must
        // leave the operand unchanged.
        int left = (int)(rng() % 64);
        // The reference still holds the bits pushed above the operand's width, but only the words
        // the function returns are compared, so those bits count as discarded.
        Wide shifted = Wide::of({a0, a1}).shl(left);
        short_shift128_left(a0, a1, left, &z0, &z1);
        ASSERT_EQ(z0, shifted.word(1));
        ASSERT_EQ(z1, shifted.word(0));
        uint64_t a2 = word(rng), z2;
        shifted = Wide::of({a0, a1, a2}).shl(left);
        short_shift192_left(a0, a1, a2, left, &z0, &z1, &z2);
        ASSERT_EQ(z0, shifted.word(2));
        ASSERT_EQ(z1, shifted.word(1));
        ASSERT_EQ(z2, shifted.word(0));
    }
}

// What the rounding sees of a fraction word: zero, below half, half, above.
int fraction_class(uint64_t extra)
{
    const uint64_t half = UINT64_C(1) << 63;
    // The numbering is two bits: the upper one says the fraction is at least half, the lower one
    // that something nonzero lies beneath that bit.
    return extra == 0 ? 0 : extra < half ? 1 : extra == half ? 2 : 3;
}

// The extra-word shifts keep the kept words exact and the extra word good
// for rounding: the same round bit, and the same class of what lies below.
TEST(SoftfloatMacros, ExtraWordShiftsKeepWhatRoundingNeeds)
{
    uint64_t z0, z1, z2;
    // At a shift of 64 the integer word moves whole into the extra word, and the old extra word
    // survives only as a sticky bit, here merging with the 1 already there. At 65 everything is
    // below the extra word and only stickiness remains.
    shift64_extra_right_jamming(1, 1, 64, &z0, &z1);
    EXPECT_EQ(z0, 0u);
    EXPECT_EQ(z1, 1u);
    shift64_extra_right_jamming(1, 1, 65, &z0, &z1);
    EXPECT_EQ(z0, 0u);
    EXPECT_EQ(z1, 1u);

    std::mt19937_64 rng(3);
    for (int i = 0; i < 20000; i++) {
        uint64_t a0 = word(rng), a1 = word(rng), a2 = word(rng);
        int count = (int)(rng() % 200);

        // (a0 . a1): the value a0 with fraction a1; shifted right by count.
        Wide v = Wide::of({a0, a1});
        // The fraction word occupies the low 64 bits of v, so the integer part after the shift
        // sits 64 + count bits up.
        Wide kept = v.shr(64 + count);
        shift64_extra_right_jamming(a0, a1, count, &z0, &z1);
        ASSERT_EQ(z0, kept.word(0)) << count;
        // Round bit: bit 63 + count of v; the rest sticky.
        bool round = v.bit(63 + count);
        bool sticky = !v.low_bits(63 + count).is_zero();
        // Builds the same 0 to 3 code as fraction_class. With a0 = 3, a1 = 0 and count = 1, the
        // kept word is 1, the round bit is set and nothing lies below, so want is 2, exactly half.
        int want = !round ? (sticky ? 1 : 0) : (sticky ? 3 : 2);
        // Only the class is compared, since jamming folds the lost low bits into one and the exact
        // extra word need not match the reference.
        ASSERT_EQ(fraction_class(z1), want) << count << " " << a0 << " " << a1;

        // (a0, a1 . a2): two kept words and an extra word.
        v = Wide::of({a0, a1, a2});
        kept = v.shr(64 + count);
        shift128_extra_right_jamming(a0, a1, a2, count, &z0, &z1, &z2);
        ASSERT_EQ(z0, kept.word(1)) << count;
        ASSERT_EQ(z1, kept.word(0)) << count;
        round = v.bit(63 + count);
        sticky = !v.low_bits(63 + count).is_zero();
        want = !round ? (sticky ? 1 : 0) : (sticky ? 3 : 2);
        // The same mapping applies because the extra word again starts 64 bits below the kept
        // words; the second kept word does not move the round bit's position.
        ASSERT_EQ(fraction_class(z2), want) << count;
    }
}

TEST(SoftfloatMacros, AdditionSubtractionAndProducts)
{
    uint64_t z0, z1, z2, z3;
    // The low words sum to 2^64, so the low result is 0 and the carry must reach the high word.
    // The subtraction that follows is the mirror case, borrowing from the high word.
    add128(0, ~UINT64_C(0), 0, 1, &z0, &z1);
    EXPECT_EQ(z0, 1u);
    EXPECT_EQ(z1, 0u);
    sub128(1, 0, 0, 1, &z0, &z1);
    EXPECT_EQ(z0, 0u);
    EXPECT_EQ(z1, ~UINT64_C(0));
    mul64_to_128(~UINT64_C(0), ~UINT64_C(0), &z0, &z1);
    // (2^64 - 1)^2 is 2^128 - 2^65 + 1, that is a high word of 2^64 - 2 and a low word of 1.
    EXPECT_EQ(z0, ~UINT64_C(0) - 1);
    EXPECT_EQ(z1, 1u);

    std::mt19937_64 rng(4);
    // Cuts a reference result to the width of the tested function. Without it, a carry out of the
    // top word, or the ones that a negative difference spreads over the upper limbs, would make
    // the comparison fail.
    auto low = [](const Wide &w, int words) { return w.low_bits(64 * words); };
    for (int i = 0; i < 20000; i++) {
        uint64_t a0 = word(rng), a1 = word(rng), a2 = word(rng);
        uint64_t b0 = word(rng), b1 = word(rng), b2 = word(rng);
        // The digit in these names counts words: a2w holds (a0, a1) and has nothing to do with the
        // variable a2, which enters only a3w.
        Wide a2w = Wide::of({a0, a1}), b2w = Wide::of({b0, b1});
        Wide a3w = Wide::of({a0, a1, a2}), b3w = Wide::of({b0, b1, b2});

        Wide want = low(a2w + b2w, 2);
        add128(a0, a1, b0, b1, &z0, &z1);
        ASSERT_EQ(Wide::of({z0, z1}), want);
        want = low(a2w - b2w, 2);
        sub128(a0, a1, b0, b1, &z0, &z1);
        ASSERT_EQ(Wide::of({z0, z1}), want);
        want = low(a3w + b3w, 3);
        add192(a0, a1, a2, b0, b1, b2, &z0, &z1, &z2);
        ASSERT_EQ(Wide::of({z0, z1, z2}), want);
        want = low(a3w - b3w, 3);
        sub192(a0, a1, a2, b0, b1, b2, &z0, &z1, &z2);
        ASSERT_EQ(Wide::of({z0, z1, z2}), want);

        mul64_to_128(a0, b0, &z0, &z1);
        // Products are compared uncut, because even 128 by 128 bits fits in the 256 bits of Wide.
        ASSERT_EQ(Wide::of({z0, z1}), Wide::of({a0}) * Wide::of({b0}));
        mul128_by_64_to_192(a0, a1, b0, &z0, &z1, &z2);
        ASSERT_EQ(Wide::of({z0, z1, z2}), a2w * Wide::of({b0}));
        mul128_to_256(a0, a1, b0, b1, &z0, &z1, &z2, &z3);
        ASSERT_EQ(Wide::of({z0, z1, z2, z3}), a2w * b2w);

        ASSERT_EQ(eq128(a0, a1, b0, b1), a2w == b2w);
        // Independent draws rarely agree in both words, so equal operands are passed explicitly to
        // check the true answer in each round.
        ASSERT_EQ(eq128(a0, a1, a0, a1), true);
        // Wide has no ordering, so the compiler's own 128-bit type supplies the reference for the
        // comparisons.
        unsigned __int128 a128 = ((unsigned __int128)a0 << 64) | a1;
        unsigned __int128 b128 = ((unsigned __int128)b0 << 64) | b1;
        bool lt = a128 < b128;
        ASSERT_EQ(lt128(a0, a1, b0, b1), lt);
        ASSERT_EQ(le128(a0, a1, b0, b1), lt || a2w == b2w);
    }
}

TEST(SoftfloatMacros, ExactDivisionWithStickyBit)
{
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; i++) {
        // Divisors with bit 62 as their top bit, as the division passes them.
        uint64_t b = (UINT64_C(1) << 62) | (word(rng) >> 2);
        // Keeping hi below b bounds the quotient below 2^64, so the cast to q loses nothing.
        uint64_t hi = word(rng) % b, lo = word(rng);
        unsigned __int128 n = ((unsigned __int128)hi << 64) | lo;
        uint64_t q = (uint64_t)(n / b);
        bool rem = n % b != 0;
        // The low word goes first here, unlike estimate_div128_to_64, which takes the high word
        // first. A nonzero remainder must set bit 0 of the quotient.
        ASSERT_EQ(div128_to_64(lo, hi, b), q | rem);
    }
}

TEST(SoftfloatMacros, QuotientEstimateIsAtMostTwoHigh)
{
    // With the high word equal to the divisor the true quotient is 2^64, which does not fit; the
    // expected answer is then all ones.
    EXPECT_EQ(estimate_div128_to_64(5, 0, 5), ~UINT64_C(0));
    std::mt19937_64 rng(6);
    for (int i = 0; i < 20000; i++) {
        // The estimate is tested with the divisor's top bit set and, through the remainder below,
        // a high word smaller than the divisor, so that the true quotient fits in 64 bits.
        uint64_t b = (UINT64_C(1) << 63) | word(rng);
        uint64_t a0 = word(rng) % b, a1 = word(rng);
        unsigned __int128 n = ((unsigned __int128)a0 << 64) | a1;
        uint64_t q = (uint64_t)(n / b);
        uint64_t est = estimate_div128_to_64(a0, a1, b);
        // Must come before the next check: once est >= q holds, the unsigned difference there
        // cannot wrap.
        ASSERT_GE(est, q) << a0 << " " << a1 << " " << b;
        ASSERT_LE(est - q, 2u) << a0 << " " << a1 << " " << b;
    }
}

TEST(SoftfloatMacros, SquareRootEstimateIsClose)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; i++) {
        // The forced top bit puts a in 2^31 to 2^32 - 1, so both radicands lie from 2^62 up to
        // 2^64 and the root lies between 2^31 and 2^32, filling a 32-bit result.
        uint32_t a = 0x80000000u | (uint32_t)rng();
        int exp = (int)(rng() % 100);
        // Odd exponents: sqrt(a * 2^31); even: sqrt(a * 2^32).
        long double want = std::sqrt((long double)a * (exp & 1 ? 2147483648.0L : 4294967296.0L));
        long double got = estimate_sqrt32(exp, a);
        // The tolerance is absolute, 4 units in the last place of the 32-bit estimate.
        ASSERT_LE(std::fabs(got - want), 4.0L) << a << " exp " << exp;
    }
}

TEST(SoftfloatMacros, LeadingZeroCounts)
{
    // Zero must give the full width; compiler builtins for this count leave a zero argument
    // undefined, so it needs its own handling.
    EXPECT_EQ(count_leading_zeros64(0), 64);
    EXPECT_EQ(count_leading_zeros64(1), 63);
    EXPECT_EQ(count_leading_zeros32(0), 32);
    EXPECT_EQ(count_leading_zeros32(1), 31);
    EXPECT_EQ(count_leading_zeros32(0x80000000), 0);
}

TEST(SoftfloatMacros, BitFields)
{
    // Drops the low digit 0 and keeps the next eight bits: from ...3210 the field is 0x21.
    EXPECT_EQ(extract64(UINT64_C(0xfedcba9876543210), 4, 8), 0x21u);
    // A length of 64 is a boundary case: a mask built by shifting a 64-bit value by 64 would be
    // undefined.
    EXPECT_EQ(extract64(UINT64_C(0xfedcba9876543210), 0, 64), UINT64_C(0xfedcba9876543210));
    EXPECT_EQ(extract64(UINT64_C(0x8000000000000000), 63, 1), 1u);
    // 0xfff has 12 bits but the field has 11; the surplus bit must be dropped rather than spill
    // into bit 63.
    EXPECT_EQ(deposit64(0, 52, 11, 0xfff), UINT64_C(0x7ff0000000000000));
    EXPECT_EQ(deposit64(~UINT64_C(0), 4, 8, 0), UINT64_C(0xfffffffffffff00f));
    EXPECT_EQ(deposit64(0, 0, 64, 5), 5u);
}

TEST(SoftfloatMacrosDeathTest, BitFieldOutsideTheWordStops)
{
#ifdef NDEBUG
    // The skip returns from the test body, so the death checks below are not run when assert
    // expands to nothing.
    GTEST_SKIP() << "assertions compiled out";
#endif
    // 60 + 5 passes the end of the word. The expected text is the asserted condition itself, so
    // rewording that assertion in either function breaks this test.
    EXPECT_DEATH(extract64(0, 60, 5), "start >= 0 && length > 0 && length <= 64 - start");
    EXPECT_DEATH(deposit64(0, 0, 0, 0), "start >= 0 && length > 0 && length <= 64 - start");
}

TEST(SoftfloatMacros, FieldAccessors)
{
    // The significand is passed with its leading bit, which is added into the exponent field. The
    // exponent is therefore given one too low: 126 becomes 127 and the result is 1.0. The binary64
    // and binary16 cases work alike.
    EXPECT_EQ(pack_float32(0, 126, 0x800000), 0x3f800000u);
    EXPECT_EQ(pack_float64(1, 0x3fe, UINT64_C(0x10000000000000)), UINT64_C(0xbff0000000000000));
    EXPECT_EQ(pack_float16(0, 14, 0x400), 0x3c00);
    EXPECT_EQ(float16_frac(0xfbff), 0x3ffu);
    EXPECT_EQ(float16_exp(0xfbff), 0x1e);
    EXPECT_TRUE(float16_sign(0xfbff));
    EXPECT_EQ(float32_frac(0xbf812345), 0x012345u);
    EXPECT_EQ(float32_exp(0xbf812345), 0x7f);
    EXPECT_TRUE(float32_sign(0xbf812345));
    EXPECT_EQ(float64_exp(UINT64_C(0x7ff0000000000001)), 0x7ff);
    EXPECT_EQ(float64_frac(UINT64_C(0x7ff0000000000001)), 1u);

    // Float80 stores its integer bit, so nothing carries into the exponent: 0x3fff goes in as it
    // is, and float80_frac returns the whole 64-bit significand.
    Float80 x = pack_float80(1, 0x3fff, UINT64_C(0x8000000000000000));
    EXPECT_EQ(x.sign_exponent, 0xbfff);
    EXPECT_EQ(float80_exp(x), 0x3fff);
    EXPECT_TRUE(float80_sign(x));
    EXPECT_EQ(float80_frac(x), UINT64_C(0x8000000000000000));
    EXPECT_FALSE(float80_invalid_encoding(x));
    // A clear integer bit is invalid with a nonzero exponent, but with exponent 0 it is an
    // ordinary denormal.
    EXPECT_TRUE(float80_invalid_encoding(pack_float80(0, 0x3fff, UINT64_C(0x4000000000000000))));
    EXPECT_FALSE(float80_invalid_encoding(pack_float80(0, 0, UINT64_C(0x4000000000000000))));
    // The integer bit is ignored when looking for a fraction, so this infinity is not a NaN while
    // a lone low bit is.
    EXPECT_FALSE(float80_is_any_nan(pack_float80(0, 0x7fff, UINT64_C(0x8000000000000000))));
    EXPECT_TRUE(float80_is_any_nan(pack_float80(0, 0x7fff, UINT64_C(0x0000000000000001))));
    // The initialiser takes the low word first. A 1 there is enough to turn the infinity pattern
    // into a NaN.
    EXPECT_TRUE(float128_is_any_nan(Float128{1, UINT64_C(0x7fff000000000000)}));
    EXPECT_TRUE(float128_is_any_nan(Float128{0, UINT64_C(0xffff000000000001)}));
    EXPECT_FALSE(float128_is_any_nan(Float128{0, UINT64_C(0x7fff000000000000)}));
}

} // namespace
