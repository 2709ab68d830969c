// The host-unit shortcut of the arithmetic entry points against the software
// path: every operation runs once as it is and once with the shortcut
// switched off, on the edge values, the shortcut's own boundaries and seeded
// random operands, under every rounding mode with and without flushing (and
// every x87 precision); result and flags must agree bit for bit.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "softfloat-test-util.h"

using namespace fputest;

namespace {

// Runs op with the shortcut off.
template <typename R, typename Op> R soft_only(Op op)
{
    softfloat_host_unit_disabled = true;
    R r = op();
    softfloat_host_unit_disabled = false;
    return r;
}

// Where the shortcut hands over to the software path: the smallest normals
// and their neighbours, the largest finite values, operands whose products,
// quotients and roots land on the smallest normal or the largest finite
// value (exact there, or rounding onto or just past them), and for binary64
// the bottom of the range the residual check allows.
const std::vector<float32> kBoundary32 = {
    0x00800000, 0x80800000, 0x00800001, 0x00800002, 0x00ffffff, 0x01000000, 0x7f7fffff,
    0xff7fffff, 0x7f7ffffe, 0x7f000000, 0x7effffff, 0x3f7fffff, 0x3f800001, 0x3f000000,
    0x3effffff, 0x40000000, 0x3fffffff, 0x1f800000, 0x1f800001, 0x1f7fffff, 0x20000000,
    0x5f800000, 0x5f7fffff, 0x5f800001, 0x3fb504f3, 0x3fb504f4, 0x00000000, 0x80000000,
};

const std::vector<float64> kBoundary64 = {
    0x0010000000000000, 0x8010000000000000, 0x0010000000000001, 0x001fffffffffffff,
    0x7fefffffffffffff, 0xffefffffffffffff, 0x7fe0000000000000, 0x7fdfffffffffffff,
    0x3fefffffffffffff, 0x3ff0000000000001, 0x3fe0000000000000, 0x3fdfffffffffffff,
    0x4000000000000000, 0x3fffffffffffffff, 0x0800000000000000, 0x07ffffffffffffff,
    0x0800000000000001, 0x0810000000000000, 0x07f0000000000000, 0x2000000000000000,
    0x1ff0000000000000, 0x1fffffffffffffff, 0x2000000000000001, 0x5ff0000000000000,
    0x5fefffffffffffff, 0x5ff0000000000001, 0x4400000000000000, 0x4400000000000001,
    0x3ff6a09e667f3bcc, 0x3ff6a09e667f3bcd, 0x0000000000000000, 0x8000000000000000,
};

template <typename T> const std::vector<T> &boundary();
template <> const std::vector<float32> &boundary<float32>()
{
    return kBoundary32;
}
template <> const std::vector<float64> &boundary<float64>()
{
    return kBoundary64;
}

template <typename T> using Binary = T (*)(T, T, FloatStatus *);

template <typename T> struct OpCase {
    const char *name;
    Binary<T> op;
};

const OpCase<float32> kOps32[] = {
    {"add", float32_add},
    {"sub", float32_sub},
    {"mul", float32_mul},
    {"div", float32_div},
    {"sqrt", [](float32 a, float32, FloatStatus *s) { return float32_sqrt(a, s); }},
};

const OpCase<float64> kOps64[] = {
    {"add", float64_add},
    {"sub", float64_sub},
    {"mul", float64_mul},
    {"div", float64_div},
    {"sqrt", [](float64 a, float64, FloatStatus *s) { return float64_sqrt(a, s); }},
};

// Every rounding mode, with and without FTZ and DAZ.
std::vector<FloatStatus> statuses()
{
    std::vector<FloatStatus> out;
    for (int r = 0; r < 4; r++) {
        for (int f = 0; f < 4; f++) {
            FloatStatus s{};
            s.rounding_mode = FloatRoundingMode(r);
            s.flush_to_zero = f & 1;
            s.flush_inputs_to_zero = f & 2;
            out.push_back(s);
        }
    }
    return out;
}

template <typename T>
::testing::AssertionResult same_both_ways(const OpCase<T> &c, T a, T b, FloatStatus mode)
{
    FloatStatus fast = mode, soft = mode;
    const T r_fast = c.op(a, b, &fast);
    const T r_soft = soft_only<T>([&] { return c.op(a, b, &soft); });
    if (r_fast == r_soft && fast.exception_flags == soft.exception_flags) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << c.name << " " << hex(a) << " " << hex(b) << " rounding " << int(mode.rounding_mode)
           << " ftz " << mode.flush_to_zero << " daz " << mode.flush_inputs_to_zero << ": shortcut "
           << hex(r_fast) << " flags " << hex(fast.exception_flags) << ", software " << hex(r_soft)
           << " flags " << hex(soft.exception_flags);
}

template <typename T> void sweep(const OpCase<T> (&ops)[5], uint64_t seed)
{
    std::vector<T> values = edges<T>();
    values.insert(values.end(), boundary<T>().begin(), boundary<T>().end());
    const auto modes = statuses();
    for (const OpCase<T> &c : ops) {
        for (T a : values) {
            for (T b : values) {
                for (FloatStatus m : modes) {
                    ASSERT_TRUE(same_both_ways(c, a, b, m));
                }
            }
        }
        PatternSource<T> src(seed);
        for (int i = 0; i < 20000; i++) {
            const T a = src.next();
            const T b = src.near(a);
            for (FloatStatus m : modes) {
                ASSERT_TRUE(same_both_ways(c, a, b, m));
            }
        }
    }
}

TEST(HostUnitShortcut, Float32MatchesSoftwarePath)
{
    sweep(kOps32, 811);
}

TEST(HostUnitShortcut, Float64MatchesSoftwarePath)
{
    sweep(kOps64, 812);
}

// The 80-bit operations take the shortcut under precision control 24 and 53
// (and 64 where exact) on operands that are binary32 or binary64 values, so
// the operands here are those values widened, with the boundary rows.
const OpCase<Float80> kOps80[] = {
    {"add", float80_add},
    {"sub", float80_sub},
    {"mul", float80_mul},
    {"div", float80_div},
    {"sqrt", [](Float80 a, Float80, FloatStatus *s) { return float80_sqrt(a, s); }},
};

std::string hex80(Float80 a)
{
    return hex(a.sign_exponent) + ":" + hex(a.significand);
}

::testing::AssertionResult same80(const OpCase<Float80> &c, Float80 a, Float80 b,
                                  FloatRoundingMode r, int8_t precision)
{
    FloatStatus fast{}, soft{};
    fast.rounding_mode = soft.rounding_mode = r;
    fast.extended_rounding_precision = soft.extended_rounding_precision = precision;
    const Float80 r_fast = c.op(a, b, &fast);
    const Float80 r_soft = soft_only<Float80>([&] { return c.op(a, b, &soft); });
    if (r_fast.significand == r_soft.significand &&
        r_fast.sign_exponent == r_soft.sign_exponent &&
        fast.exception_flags == soft.exception_flags) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << c.name << " " << hex80(a) << " " << hex80(b) << " rounding " << int(r)
           << " precision " << int(precision) << ": shortcut " << hex80(r_fast) << " flags "
           << hex(fast.exception_flags) << ", software " << hex80(r_soft) << " flags "
           << hex(soft.exception_flags);
}

TEST(HostUnitShortcut, Float80UnderPrecisionControlMatchesSoftwarePath)
{
    FloatStatus exact{};
    std::vector<Float80> values;
    for (float32 v : edges<float32>()) {
        values.push_back(float32_to_float80(v, &exact));
    }
    for (float32 v : kBoundary32) {
        values.push_back(float32_to_float80(v, &exact));
    }
    for (float64 v : edges<float64>()) {
        values.push_back(float64_to_float80(v, &exact));
    }
    for (float64 v : kBoundary64) {
        values.push_back(float64_to_float80(v, &exact));
    }
    // A significand one bit too long for binary64, and an unnormal.
    values.push_back(Float80{UINT64_C(0x8000000000000400), 0x3fff});
    values.push_back(Float80{UINT64_C(0x4000000000000000), 0x3fff});

    PatternSource<float32> src32(813);
    PatternSource<float64> src64(814);
    std::vector<std::pair<Float80, Float80>> randoms;
    for (int i = 0; i < 6000; i++) {
        const float32 a = src32.next();
        randoms.push_back(
            {float32_to_float80(a, &exact), float32_to_float80(src32.near(a), &exact)});
        const float64 b = src64.next();
        randoms.push_back(
            {float64_to_float80(b, &exact), float64_to_float80(src64.near(b), &exact)});
    }

    for (const OpCase<Float80> &c : kOps80) {
        for (int r = 0; r < 4; r++) {
            for (int8_t precision : {32, 64, 80}) {
                for (Float80 a : values) {
                    for (Float80 b : values) {
                        ASSERT_TRUE(same80(c, a, b, FloatRoundingMode(r), precision));
                    }
                }
                for (auto [a, b] : randoms) {
                    ASSERT_TRUE(same80(c, a, b, FloatRoundingMode(r), precision));
                }
            }
        }
    }
}

} // namespace
