// The host-unit shortcut of the arithmetic and conversion entry points
// against the software path: every operation runs once as it is and once with the shortcut
// switched off, on the edge values, the shortcut's own boundaries and seeded
// random operands, under every rounding mode with and without flushing (and
// every x87 precision); result and flags must agree bit for bit.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "softfloat-test-util.h"

using namespace fputest;

namespace {

// Runs op with the shortcut off.
template <typename R, typename Op> R soft_only(Op op)
{
    // The switch is shared state that the library reads, so it is on only while op runs. The
    // result is held in r until the switch is off again. It is cleared, not restored, so op must
    // not call soft_only itself, and the shortcut run has to happen outside this function.
    softfloat_host_unit_disabled = true;
    R r = op();
    softfloat_host_unit_disabled = false;
    return r;
}

// The common shape of all table entries. Square root is wrapped in a lambda without captures,
// which converts to this pointer type and ignores the second operand.
template <typename T> using Binary = T (*)(T, T, FloatStatus *);

template <typename T> struct OpCase {
    const char *name;
    Binary<T> op;
};

// sweep takes an array of exactly five entries, so adding an operation here means changing its
// parameter too.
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
            // Bit 0 of f selects FTZ and bit 1 DAZ, so f = 1 flushes results only, f = 2 inputs
            // only and f = 3 both. With four roundings that makes 16 statuses.
            s.flush_to_zero = f & 1;
            s.flush_inputs_to_zero = f & 2;
            out.push_back(s);
        }
    }
    return out;
}

// Runs one operation with and without the shortcut from two copies of the same status, so neither
// run sees the other's flags. The operands are raw encodings: a zero of the wrong sign or another
// NaN payload counts as a mismatch, and all exception flags are compared without a mask.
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

// Tries every ordered pair of the special values under all 16 statuses, then 20000 random pairs,
// for each operation. An ASSERT leaves only this function, so the first mismatch ends the sweep
// for this format.
template <typename T> void sweep(const OpCase<T> (&ops)[5], uint64_t seed)
{
    const std::vector<T> values = edges_and_boundaries<T>();
    const auto modes = statuses();
    for (const OpCase<T> &c : ops) {
        for (T a : values) {
            for (T b : values) {
                for (FloatStatus m : modes) {
                    ASSERT_TRUE(same_both_ways(c, a, b, m));
                }
            }
        }
        // Created anew for each operation, so all five see the same operand sequence and a failure
        // can be repeated from the seed.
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

// The conversions: binary32 and binary64 to 32/64-bit integers (rounded and
// truncated), integers to both, binary64 to binary32.
struct ConvCase {
    const char *name;
    // Operands and results of every width travel as uint64_t, so one signature fits all
    // conversions. A 32-bit signed result is sign-extended in the same way in both runs, so the
    // comparison loses nothing.
    uint64_t (*op)(uint64_t, FloatStatus *);
};

const ConvCase kFloat32Conversions[] = {
    {"to_int32", [](uint64_t a, FloatStatus *s) { return uint64_t(float32_to_int32(a, s)); }},
    {"to_int32_rz",
     [](uint64_t a, FloatStatus *s) { return uint64_t(float32_to_int32_round_to_zero(a, s)); }},
    {"to_int64", [](uint64_t a, FloatStatus *s) { return uint64_t(float32_to_int64(a, s)); }},
    {"to_int64_rz",
     [](uint64_t a, FloatStatus *s) { return uint64_t(float32_to_int64_round_to_zero(a, s)); }},
};

const ConvCase kFloat64Conversions[] = {
    {"to_int32", [](uint64_t a, FloatStatus *s) { return uint64_t(float64_to_int32(a, s)); }},
    {"to_int32_rz",
     [](uint64_t a, FloatStatus *s) { return uint64_t(float64_to_int32_round_to_zero(a, s)); }},
    {"to_int64", [](uint64_t a, FloatStatus *s) { return uint64_t(float64_to_int64(a, s)); }},
    {"to_int64_rz",
     [](uint64_t a, FloatStatus *s) { return uint64_t(float64_to_int64_round_to_zero(a, s)); }},
    {"to_float32", [](uint64_t a, FloatStatus *s) { return uint64_t(float64_to_float32(a, s)); }},
};

// The int32 entries use only the low 32 bits of the operand, which lets one list of 64-bit
// integers serve all four conversions.
const ConvCase kIntegerConversions[] = {
    {"int64_to_float32",
     [](uint64_t a, FloatStatus *s) { return uint64_t(int64_to_float32(int64_t(a), s)); }},
    {"int64_to_float64", [](uint64_t a, FloatStatus *s) { return int64_to_float64(int64_t(a), s); }},
    {"int32_to_float32",
     [](uint64_t a, FloatStatus *s) { return uint64_t(int32_to_float32(int32_t(a), s)); }},
    {"int32_to_float64", [](uint64_t a, FloatStatus *s) { return int32_to_float64(int32_t(a), s); }},
};

::testing::AssertionResult same_conversion(const ConvCase &c, uint64_t a, FloatStatus mode)
{
    FloatStatus fast = mode, soft = mode;
    const uint64_t r_fast = c.op(a, &fast);
    const uint64_t r_soft = soft_only<uint64_t>([&] { return c.op(a, &soft); });
    if (r_fast == r_soft && fast.exception_flags == soft.exception_flags) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << c.name << " " << hex(a) << " rounding " << int(mode.rounding_mode) << " ftz "
           << mode.flush_to_zero << " daz " << mode.flush_inputs_to_zero << ": shortcut "
           << hex(r_fast) << " flags " << hex(fast.exception_flags) << ", software " << hex(r_soft)
           << " flags " << hex(soft.exception_flags);
}

// The table length is deduced because the tables differ in size: the binary64 one has an extra
// entry for narrowing to binary32.
template <size_t N>
void sweep_conversions(const ConvCase (&cases)[N], const std::vector<uint64_t> &values)
{
    for (const ConvCase &c : cases) {
        for (uint64_t a : values) {
            for (FloatStatus m : statuses()) {
                ASSERT_TRUE(same_conversion(c, a, m));
            }
        }
    }
}

// Values around the integer bounds, where the conversions hand over.
template <typename T> std::vector<uint64_t> conversion_operands(uint64_t seed)
{
    std::vector<uint64_t> v;
    for (T a : edges_and_boundaries<T>()) {
        v.push_back(a);
    }
    using F = Format<T>;
    // Gives 127 for the 8 exponent bits of binary32 and 1023 for the 11 of binary64.
    const int bias = (1 << (F::exp_bits - 1)) - 1;
    // These are exponents of two. Around 23 and 52 the last fraction bit of binary32 and binary64
    // reaches the units place, and 31 and 63 are the limits of the signed integers. Each gets the
    // power itself, the values just above it, about midway, and just below the next power.
    for (int e : {22, 23, 24, 30, 31, 32, 51, 52, 53, 62, 63, 64}) {
        const T base = T(bias + e) << F::frac_bits;
        for (T frac : {T(0), T(1), T(2), F::frac_mask, T(F::frac_mask - 1), T(F::frac_mask >> 1)}) {
            v.push_back(base | frac);
            // The negative twin is a different case at the limits: -2^31 fits in an int32, while
            // 2^31 does not.
            v.push_back(base | frac | F::sign_bit);
        }
    }
    PatternSource<T> src(seed);
    for (int i = 0; i < 20000; i++) {
        v.push_back(src.next());
    }
    return v;
}

TEST(HostUnitShortcut, ConversionsMatchSoftwarePath)
{
    sweep_conversions(kFloat32Conversions, conversion_operands<float32>(815));
    sweep_conversions(kFloat64Conversions, conversion_operands<float64>(816));

    std::vector<uint64_t> ints;
    for (int w = 0; w < 64; w++) {
        const uint64_t p = UINT64_C(1) << w;
        // p | (p >> 24) is a tie for the 24-bit significand of binary32, and p >> 25 lies a
        // quarter step above p; 53 and 54 do the same for binary64. With w = 24 the tie is 2^24 +
        // 1. For small w the shifted term is zero and merely repeats p.
        for (uint64_t x : {p, p - 1, p + 1, p | (p >> 1), p | (p >> 24), p | (p >> 25),
                           p | (p >> 53), p | (p >> 54)}) {
            ints.push_back(x);
            // Unsigned subtraction negates without signed overflow, and 2^63, the pattern of
            // INT64_MIN, maps to itself.
            ints.push_back(0 - x);
        }
    }
    std::mt19937_64 rng(817);
    for (int i = 0; i < 20000; i++) {
        // The random shift spreads the operands over all bit lengths; unshifted draws would nearly
        // all be close to 2^64.
        ints.push_back(rng() >> (rng() % 64));
        ints.push_back(0 - ints.back());
    }
    ints.push_back(0);
    sweep_conversions(kIntegerConversions, ints);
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
    // Both statuses get the same rounding and precision and start without flags. Flushing stays
    // off here, unlike in the sweeps above.
    FloatStatus fast{}, soft{};
    fast.rounding_mode = soft.rounding_mode = r;
    fast.extended_rounding_precision = soft.extended_rounding_precision = precision;
    const Float80 r_fast = c.op(a, b, &fast);
    const Float80 r_soft = soft_only<Float80>([&] { return c.op(a, b, &soft); });
    // Compares the two fields separately, so different encodings count as a mismatch even where
    // they stand for the same number.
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
    // Collects whatever flags the widening raises; it is never read. Finite binary32 and binary64
    // values widen to 80 bits without change.
    FloatStatus exact{};
    std::vector<Float80> values;
    for (float32 v : edges<float32>()) {
        values.push_back(float32_to_float80(v, &exact));
    }
    for (float32 v : float32_boundaries()) {
        values.push_back(float32_to_float80(v, &exact));
    }
    for (float64 v : edges<float64>()) {
        values.push_back(float64_to_float80(v, &exact));
    }
    for (float64 v : float64_boundaries()) {
        values.push_back(float64_to_float80(v, &exact));
    }
    // A significand one bit too long for binary64, and an unnormal.
    values.push_back(Float80{UINT64_C(0x8000000000000400), 0x3fff});
    values.push_back(Float80{UINT64_C(0x4000000000000000), 0x3fff});

    PatternSource<float32> src32(813);
    PatternSource<float64> src64(814);
    // Drawn once before the loops, so every operation, rounding mode and precision gets the same
    // 12000 pairs, half from each source format. Both members of a pair come from the same format.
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
            // The precisions are given as format widths: 32, 64 and 80 stand for significands of
            // 24, 53 and 64 bits.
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
