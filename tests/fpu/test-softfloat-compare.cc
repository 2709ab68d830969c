// Minimum, maximum and three-way comparison of binary16, binary32 and
// binary64 values.
#include "util/osdep.h"

#include <bit>
#include <cmath>
#include <ios>
#include <random>

#include <gtest/gtest.h>

#include "fpu/softfloat.h"

namespace {

// The host's ordering of two non-NaN values, with -0 below +0.
bool less_with_signed_zero(double a, double b)
{
    // Zeros of either sign compare equal, so the sign bits must decide: (-0, +0) gives true and
    // (+0, -0) false. Equal nonzero values share a sign and give false.
    if (a == b) {
        return std::signbit(a) && !std::signbit(b);
    }
    return a < b;
}

// Returns a binary32 pattern that is not a NaN. About one draw in four comes from the table of
// zeros, infinities, smallest denormals and plus or minus one, which plain random bits would
// hardly ever hit.
float32 random_number(std::mt19937_64 &rng)
{
    static const float32 specials[] = {0x00000000, 0x80000000, 0x7f800000, 0xff800000,
                                       0x00000001, 0x80000001, 0x3f800000, 0xbf800000};
    if (rng() % 4 == 0) {
        return specials[rng() % 8];
    }
    float32 a = (float32)rng();
    // With every exponent bit set the pattern would be a NaN or infinity. Flipping bit 23 lowers
    // the exponent from 0xff to 0xfe: 0x7fc00001 becomes 0x7f800001, then 0x7f000001.
    if ((a & 0x7f800000) == 0x7f800000) {
        a &= ~0x00400000u; // keep it a number: an infinity or flip to finite
        a ^= 0x00800000;
    }
    return a;
}

TEST(SoftfloatMinMax, NumbersOrderAsTheHostDoes)
{
    std::mt19937_64 rng(301);
    for (int i = 0; i < 20000; i++) {
        float32 a = random_number(rng);
        // Often the same magnitude with the other sign, or one ulp apart.
        float32 b = i % 3 ? random_number(rng) : a ^ 0x80000000;
        // Infinities are left out because setting their lowest bit would make a NaN, which the
        // host ordering below does not handle.
        if (i % 3 == 0 && (a & 0x7f800000) != 0x7f800000 && rng() % 2) {
            b ^= 1;
        }
        // Widening to double is exact and keeps the sign of zero, so x and y order just as a and b
        // do.
        double x = std::bit_cast<float>(a), y = std::bit_cast<float>(b);
        float32 lo = less_with_signed_zero(y, x) ? b : a;
        float32 hi = lo == a ? b : a;
        double mx = std::fabs(x), my = std::fabs(y);
        // Equal magnitudes fall back to the signed answer: for -3 and 3, lo_mag is -3 and hi_mag
        // is 3.
        float32 lo_mag = mx < my ? a : my < mx ? b : lo;
        float32 hi_mag = mx > my ? a : my > mx ? b : hi;
        // One status serves all six calls. Flags accumulate, so the single check after them covers
        // each call.
        FloatStatus s{};
        ASSERT_EQ(float32_min(a, b, &s), lo) << std::hex << a << " " << b;
        ASSERT_EQ(float32_minnum(a, b, &s), lo) << std::hex << a << " " << b;
        ASSERT_EQ(float32_max(a, b, &s), hi) << std::hex << a << " " << b;
        ASSERT_EQ(float32_maxnum(a, b, &s), hi) << std::hex << a << " " << b;
        ASSERT_EQ(float32_minnummag(a, b, &s), lo_mag) << std::hex << a << " " << b;
        ASSERT_EQ(float32_maxnummag(a, b, &s), hi_mag) << std::hex << a << " " << b;
        ASSERT_EQ(s.exception_flags, 0);

        FloatStatus t{};
        float64 da = float32_to_float64(a, &t), db = float32_to_float64(b, &t);
        ASSERT_EQ(float64_min(da, db, &t), float32_to_float64(lo, &t));
        ASSERT_EQ(float64_maxnummag(da, db, &t), float32_to_float64(hi_mag, &t));
        // Unlike min and max, comparison treats -0 and +0 as equal, so the host's plain < and >
        // give the expected relation.
        ASSERT_EQ(float32_compare(a, b, &t), x < y   ? relation_less
                                             : x > y ? relation_greater
                                                     : relation_equal);
        ASSERT_EQ(float64_compare_quiet(da, db, &t), x < y   ? relation_less
                                                     : x > y ? relation_greater
                                                             : relation_equal);
    }
}

struct MinMaxCase {
    float32 (*op)(float32, float32, FloatStatus *);
    float32 a, b, want;
    uint8_t flags;
};

TEST(SoftfloatMinMax, NaNsAndSignedZeros)
{
    // Bit 22 marks a quiet NaN. Setting it in snan gives 0x7fc00005, the silenced result expected
    // below, which keeps the payload 5.
    const float32 qnan = 0x7fc00005, snan = 0x7f800005, one = 0x3f800000;
    // The num forms prefer a number to a quiet NaN, while plain min returns the NaN. A signalling
    // NaN wins even in the num forms and raises invalid.
    const MinMaxCase cases[] = {
        {float32_minnum, qnan, one, one, 0},
        {float32_minnum, one, qnan, one, 0},
        {float32_maxnum, qnan, one, one, 0},
        {float32_min, qnan, one, qnan, 0},
        {float32_min, one, qnan, qnan, 0},
        {float32_minnum, snan, one, 0x7fc00005, float_flag_invalid},
        {float32_maxnummag, snan, one, 0x7fc00005, float_flag_invalid},
        {float32_minnum, qnan, 0xffc00005, qnan, 0},
        {float32_maxnummag, 0xc0400000, 0x40000000, 0xc0400000, 0},
        {float32_maxnummag, 0xc0400000, 0x40400000, 0x40400000, 0},
        {float32_minnummag, 0xc0400000, 0x40400000, 0xc0400000, 0},
        {float32_max, 0xff800000, 0x7f800000, 0x7f800000, 0},
        {float32_min, 0xff800000, 0xff800000, 0xff800000, 0},
        {float32_min, 0x00000000, 0x80000000, 0x80000000, 0},
        {float32_min, 0x80000000, 0x00000000, 0x80000000, 0},
        {float32_max, 0x80000000, 0x00000000, 0x00000000, 0},
    };
    for (const auto &c : cases) {
        FloatStatus s{};
        EXPECT_EQ(c.op(c.a, c.b, &s), c.want) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(s.exception_flags, c.flags) << std::hex << c.a << " " << c.b;
    }
    FloatStatus s{};
    EXPECT_EQ(float64_min(0, UINT64_C(0x8000000000000000), &s), UINT64_C(0x8000000000000000));
    EXPECT_EQ(float64_max(UINT64_C(0x8000000000000000), 0, &s), 0u);
    EXPECT_EQ(float16_min(0x0000, 0x8000, &s), 0x8000);
    EXPECT_EQ(float16_maxnum(0x7e00, 0x3c00, &s), 0x3c00);
}

TEST(SoftfloatMinMax, FlushedDenormalComesBackAsZero)
{
    FloatStatus s{};
    // The denormal 5 is read as +0, which ranks above -0, so max must return +0 and not the
    // original pattern.
    s.flush_inputs_to_zero = true;
    EXPECT_EQ(float32_max(0x00000005, 0x80000000, &s), 0x00000000u);
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);
}

TEST(SoftfloatCompare, ThreeWayEdges)
{
    FloatStatus s{};
    EXPECT_EQ(float32_compare(0x00000000, 0x80000000, &s), relation_equal);
    EXPECT_EQ(s.exception_flags, 0);
    EXPECT_EQ(float32_compare(0x3f800000, 0x7fc00000, &s), relation_unordered);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    // Flags are sticky, so the status is cleared before a call that must raise nothing.
    s = FloatStatus{};
    EXPECT_EQ(float32_compare_quiet(0x3f800000, 0x7fc00000, &s), relation_unordered);
    EXPECT_EQ(s.exception_flags, 0);
    // Even the quiet comparison raises invalid for a signalling NaN.
    EXPECT_EQ(float32_compare_quiet(0x3f800000, 0x7f800001, &s), relation_unordered);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    // Minus infinity lies below the smallest negative denormal.
    EXPECT_EQ(float16_compare(0xfc00, 0x8001, &s), relation_less);
    EXPECT_EQ(float16_compare(0x3c01, 0x3c00, &s), relation_greater);
    EXPECT_EQ(float16_compare_quiet(0x7e00, 0x3c00, &s), relation_unordered);
    EXPECT_EQ(s.exception_flags, 0);
    s.flush_inputs_to_zero = true;
    // Once flushed, the denormal is +0 and equals -0.
    EXPECT_EQ(float32_compare(0x00000001, 0x80000000, &s), relation_equal);
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);
}

TEST(SoftfloatCompare, PredicateEdges)
{
    FloatStatus s{};
    EXPECT_TRUE(float32_le(0x80000000, 0x00000000, &s));
    EXPECT_FALSE(float32_lt(0x80000000, 0x00000000, &s));
    EXPECT_TRUE(float32_eq(0x00000000, 0x80000000, &s));
    EXPECT_EQ(s.exception_flags, 0);
    EXPECT_FALSE(float32_lt(0x7fc00000, 0x3f800000, &s));
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    // A NaN is unequal even to its own bit pattern.
    EXPECT_FALSE(float32_eq_quiet(0x7fc00000, 0x7fc00000, &s));
    EXPECT_EQ(s.exception_flags, 0);
    EXPECT_TRUE(float32_unordered_quiet(0x7f800001, 0x3f800000, &s));
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    s.flush_inputs_to_zero = true;
    EXPECT_TRUE(float64_eq(1, UINT64_C(0x8000000000000000), &s));
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);
}

} // namespace
