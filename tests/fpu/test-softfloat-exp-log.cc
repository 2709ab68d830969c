// 2^x and log2.  2^x sums a fixed series in binary64, so the host's own
// binary64 arithmetic running the same series under the same rounding mode
// is an exact oracle; log2 is a fixed-point value truncated after as many
// fraction bits as the format has, so it is held to within a few of those
// bits of the C library's.
#include "util/osdep.h"

#include <array>
#include <bit>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "softfloat-test-util.h"

using namespace fputest;

namespace {

// 1/k! for k = 1..15 as the nearest binary64, computed here independently.
std::array<float64, 15> reciprocal_factorials()
{
    std::array<float64, 15> c{};
    // The factorial stays exact: 15! is 1307674368000, well within the significand, so only the
    // division and the narrowing round.
    long double f = 1;
    for (int k = 1; k <= 15; k++) {
        f *= k;
        c[k - 1] = std::bit_cast<float64>((double)(1.0L / f));
    }
    return c;
}

// Expected result of float32_exp2 for a finite, nonzero argument. It evaluates e^(a ln 2) as 1 + x
// + x^2/2! + ... + x^15/15!, with each operation rounded in mode m and its flags gathered.
host::Result<float32> host_exp2(float32 a, host::Mode m)
{
    static const auto coefficients = reciprocal_factorials();
    const float64 ln2 = std::bit_cast<float64>(0x1.62e42fefa39efp-1);
    // Inexact is set from the start, so it is expected whether or not a step reports it.
    uint8_t flags = float_flag_inexact;
    // Collects the flags of one operation and passes its value on, so that calls can be nested
    // like the formula.
    auto step = [&](host::Result<float64> r) {
        flags |= r.flags;
        return r.value;
    };
    float64 x = step(host::mulsd(step(host::cvtss2sd(a, m)), ln2, m));
    float64 r = std::bit_cast<float64>(1.0), xn = x;
    // xn holds x^k while the k-th coefficient is used. The order of operations matters, since
    // another order would round differently. The last pass still forms x^16, whose flags count
    // too.
    for (float64 c : coefficients) {
        r = step(host::addsd(r, step(host::mulsd(xn, c, m)), m));
        xn = step(host::mulsd(xn, x, m));
    }
    // Narrowing is one more rounding, and its flags join those of the series.
    auto out = host::cvtsd2ss(r, m);
    return {out.value, (uint8_t)(flags | out.flags)};
}

TEST(SoftfloatExp2, CoefficientsAreTheNearestReciprocalFactorials)
{
    auto c = reciprocal_factorials();
    // The entries checked are 1/1!, 1/3! and 1/15!, since index k - 1 holds 1/k!.
    EXPECT_EQ(c[0], UINT64_C(0x3ff0000000000000));
    EXPECT_EQ(c[2], UINT64_C(0x3fc5555555555555));
    EXPECT_EQ(c[14], UINT64_C(0x3d6ae7f3e733b81f));
}

TEST(SoftfloatExp2, MatchesTheSameSeriesOnTheHost)
{
    PatternSource<float32> src(601);
    std::mt19937_64 rng(602);
    for (int i = 0; i < 8000; i++) {
        float32 a = src.next();
        if (i % 2) {
            // Mostly moderate arguments, where the series means something.
            a = std::bit_cast<float32>(
                std::ldexp((float)(int32_t)rng() / 2147483648.0f, (int)(rng() % 8)));
        }
        // host_exp2 reports inexact for any argument, which would be wrong for zeros and
        // infinities. The Edges test covers those.
        if (is_nan(a) || (a & 0x7fffffff) == 0x7f800000 || (a & 0x7fffffff) == 0) {
            continue;
        }
        for (int r = 0; r < 4; r++) {
            host::Mode m{(FloatRoundingMode)r, false, false};
            FloatStatus s = host::status_for(m);
            float32 z = float32_exp2(a, &s);
            auto want = host_exp2(a, m);
            ASSERT_EQ(z, want.value) << hex(a) << " mode " << r;
            ASSERT_EQ(s.exception_flags & host::ieee_flags, want.flags) << hex(a) << " mode " << r;
        }
    }
}

TEST(SoftfloatExp2, Edges)
{
    FloatStatus s{};
    EXPECT_EQ(float32_exp2(0x00000000, &s), 0x3f800000u);
    EXPECT_EQ(float32_exp2(0x80000000, &s), 0x3f800000u);
    EXPECT_EQ(float32_exp2(0xff800000, &s), 0x00000000u);
    EXPECT_EQ(float32_exp2(0x7f800000, &s), 0x7f800000u);
    EXPECT_EQ(s.exception_flags, 0);
    // Although 2^1 is exactly 2, the series still reports inexact.
    EXPECT_EQ(float32_exp2(0x3f800000, &s), 0x40000000u);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
    // Fifteen terms are far too few for 2^10.
    EXPECT_EQ(float32_exp2(0x41200000, &s), std::bit_cast<float32>(1021.759033203125f));
    s = FloatStatus{};
    EXPECT_EQ(float32_exp2(0x7f800001, &s), 0x7fc00001u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
}

TEST(SoftfloatLog2, CloseToTheCLibrary)
{
    PatternSource<float32> src(611);
    PatternSource<float64> src64(612);
    for (int i = 0; i < 20000; i++) {
        // Clearing the sign keeps the logarithm defined; negative operands have their own test.
        float32 a = src.next() & 0x7fffffff;
        if (!is_nan(a) && a != 0 && a != 0x7f800000) {
            FloatStatus s{};
            float z = std::bit_cast<float>(float32_log2(a, &s));
            double want = std::log2((double)std::bit_cast<float>(a));
            // ilogb of zero returns an extreme integer that must not enter the subtraction, so
            // -1000 makes the relative term negligible. For a result near 3.2 the scale is 1 and
            // the limit is 3 * 2^-23 + 2^-22.
            int scale = want == 0 ? -1000 : std::ilogb(want);
            // A fixed-point result with 23 fraction bits, each squaring
            // truncated, then rounded.
            ASSERT_LE(std::fabs(z - want), std::ldexp(3.0, -23) + std::ldexp(1.0, scale - 23))
                << hex(a);
            ASSERT_EQ(s.exception_flags & ~float_flag_inexact, 0) << hex(a);
        }
        float64 b = src64.next() & ~Format<float64>::sign_bit;
        if (!is_nan(b) && b != 0 && b != Format<float64>::exp_mask) {
            FloatStatus s{};
            double z = std::bit_cast<double>(float64_log2(b, &s));
            long double want = std::log2l((long double)std::bit_cast<double>(b));
            int scale = want == 0 ? -1000 : std::ilogb(want);
            ASSERT_LE(std::fabs(z - want), std::ldexp(3.0L, -52) + std::ldexp(1.0L, scale - 52))
                << hex(b);
        }
    }
}

TEST(SoftfloatLog2, ExactPowersAndSpecialOperands)
{
    FloatStatus s{};
    // From 2^-149, the smallest denormal, to 2^127, the largest power of two; each logarithm is a
    // whole number and must come out exact.
    for (int k = -149; k < 128; k++) {
        float32 a = std::bit_cast<float32>(std::ldexp(1.0f, k));
        ASSERT_EQ(float32_log2(a, &s), std::bit_cast<float32>((float)k)) << k;
    }
    for (int k = -1074; k < 1024; k += 7) {
        float64 a = std::bit_cast<float64>(std::ldexp(1.0, k));
        ASSERT_EQ(float64_log2(a, &s), std::bit_cast<float64>((double)k)) << k;
    }
    EXPECT_EQ(s.exception_flags, 0);
    EXPECT_EQ(float32_log2(0x3f000000, &s), 0xbf800000u);
    // The logarithm of either zero is minus infinity, and no divide-by-zero flag is expected.
    EXPECT_EQ(float32_log2(0x80000000, &s), 0xff800000u);
    EXPECT_EQ(float64_log2(0, &s), UINT64_C(0xfff0000000000000));
    EXPECT_EQ(float32_log2(0x7f800000, &s), 0x7f800000u);
    EXPECT_EQ(s.exception_flags, 0);
    // A negative operand gives the default NaN with invalid, whereas a quiet NaN operand keeps its
    // payload and raises nothing.
    EXPECT_EQ(float32_log2(0xbf800000, &s), 0xffc00000u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    EXPECT_EQ(float64_log2(UINT64_C(0xfff0000000000000), &s), UINT64_C(0xfff8000000000000));
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    EXPECT_EQ(float32_log2(0x7fc00007, &s), 0x7fc00007u);
    EXPECT_EQ(s.exception_flags, 0);
}

} // namespace
