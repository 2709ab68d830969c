// IEEE remainder of binary32 and binary64 values against the C library's
// remainder, which is exact.
#include "util/osdep.h"

#include <bit>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "softfloat-test-util.h"

using namespace fputest;

namespace {

// Runs 40000 operand pairs through soft and the host function and compares the results as bit
// patterns, so a zero of the wrong sign fails too. Pairs with no defined remainder are checked
// against the default NaN instead.
template <typename T, typename F>
void sweep_rem(T (*soft)(T, T, FloatStatus *), F (*libm)(F, F), uint64_t seed)
{
    PatternSource<T> src(seed);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 40000; i++) {
        T a = src.next();
        T b = src.next();
        if (i % 2) {
            // Exponents far apart exercise the long division loops.
            b = src.near(b);
        }
        // NaN operands are left out here; SpecialOperands checks which payload comes back.
        if (is_nan(a) || is_nan(b)) {
            continue;
        }
        F x = std::bit_cast<F>(a), y = std::bit_cast<F>(b);
        FloatStatus s{};
        T z = soft(a, b, &s);
        // y == 0 holds for zeros of both signs.
        if (std::isinf(x) || y == 0) {
            ASSERT_EQ(z, Format<T>::default_nan) << hex(a) << " " << hex(b);
            ASSERT_EQ(s.exception_flags, float_flag_invalid);
            continue;
        }
        ASSERT_EQ(z, std::bit_cast<T>(libm(x, y))) << hex(a) << " rem " << hex(b);
        // The remainder is exact even when it is denormal, so not even inexact may be raised.
        ASSERT_EQ(s.exception_flags, 0) << hex(a) << " rem " << hex(b);
    }
}

TEST(SoftfloatRem, Float32MatchesRemainderf)
{
    // std::remainder is overloaded; the explicit float picks the version whose address is passed.
    sweep_rem<float32, float>(float32_rem, std::remainder, 501);
}

TEST(SoftfloatRem, Float64MatchesRemainder)
{
    sweep_rem<float64, double>(float64_rem, std::remainder, 502);
}

// The quotient is rounded to the nearest integer, ties to even: 5/2 = 2.5 goes to 2 and leaves 5 -
// 4 = 1, while 7/2 = 3.5 goes to 4 and leaves 7 - 8 = -1.
TEST(SoftfloatRem, QuotientTiesGoToEven)
{
    auto f = [](float v) { return std::bit_cast<float32>(v); };
    const struct {
        float a, b, want;
    } cases[] = {{5, 2, 1}, {7, 2, -1}, {3, 2, -1}, {-5, 2, -1}, {1, 2, 1}, {6, 4, -2}};
    for (const auto &c : cases) {
        FloatStatus s{};
        EXPECT_EQ(float32_rem(f(c.a), f(c.b), &s), f(c.want)) << c.a << " rem " << c.b;
        EXPECT_EQ(s.exception_flags, 0);
    }
}

TEST(SoftfloatRem, SpecialOperands)
{
    const float64 inf = Format<float64>::exp_mask, three = std::bit_cast<float64>(3.0);
    FloatStatus s{};
    // An infinite divisor returns the dividend unchanged, and a zero dividend keeps its sign.
    EXPECT_EQ(float64_rem(three, inf, &s), three);
    EXPECT_EQ(float64_rem(0x8000000000000000, three, &s), 0x8000000000000000u);
    EXPECT_EQ(s.exception_flags, 0);
    EXPECT_EQ(float64_rem(inf, std::bit_cast<float64>(1.0), &s), Format<float64>::default_nan);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    EXPECT_EQ(float32_rem(0x40400000, 0x80000000, &s), Format<float32>::default_nan);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    EXPECT_EQ(float32_rem(0x7fc00001, 0x40400000, &s), 0x7fc00001u);
    // The signalling NaN comes back with its quiet bit set, 0x7f800001 as 0x7fc00001, and raises
    // invalid.
    EXPECT_EQ(float32_rem(0x40400000, 0x7f800001, &s), 0x7fc00001u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    // Flushed inputs: a denormal divisor reads as zero.
    s = FloatStatus{};
    s.flush_inputs_to_zero = true;
    EXPECT_EQ(float32_rem(0x40400000, 0x00000001, &s), Format<float32>::default_nan);
    EXPECT_EQ(s.exception_flags, float_flag_invalid | float_flag_input_denormal);
}

} // namespace
