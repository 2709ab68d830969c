// binary64 operations and the binary32/binary64 conversions against the
// host's SSE instructions, bit for bit and with the five IEEE flags, under
// every rounding mode with FTZ and DAZ.
#include "util/osdep.h"

#include <bit>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "softfloat-test-util.h"

using namespace fputest;

namespace {

// Base number of random draws. The unary, integer and comparison tests multiply it by 4, giving
// 16,000 draws, and narrowing to binary32 multiplies it by 16, giving 64,000 draws that each run
// under every host mode.
constexpr int kRandoms = 4000;

TEST(Float64HostOracle, AddMatchesAddsd)
{
    // The library function and the host wrapper travel as a pair of function pointers. The
    // arithmetic operations share one signature, so pairing the wrong two still compiles and shows
    // up as mismatches at run time.
    sweep_binary<float64>(float64_add, host::addsd, kRandoms, 101);
}

TEST(Float64HostOracle, SubMatchesSubsd)
{
    sweep_binary<float64>(float64_sub, host::subsd, kRandoms, 102);
}

TEST(Float64HostOracle, MulMatchesMulsd)
{
    sweep_binary<float64>(float64_mul, host::mulsd, kRandoms, 103);
}

TEST(Float64HostOracle, DivMatchesDivsd)
{
    sweep_binary<float64>(float64_div, host::divsd, kRandoms, 104);
}

TEST(Float64HostOracle, SqrtMatchesSqrtsd)
{
    sweep_unary<float64>(float64_sqrt, host::sqrtsd, 4 * kRandoms, 105);
}

TEST(Float64HostOracle, RoundToIntMatchesRoundsd)
{
    // roundsd belongs to SSE4.1, and a processor without it faults on the instruction. GTEST_SKIP
    // returns from the test body, so the sweep below is not reached there.
    if (!host_has(HostFeature::sse41)) {
        GTEST_SKIP() << "no SSE4.1";
    }
    sweep_unary<float64>(float64_round_to_int, host::roundsd, 4 * kRandoms, 106);
}

// The library runs under each rounding mode in turn, while the host is told to round toward zero
// each time. A match for all four values of r therefore shows that float64_trunc_to_int does not
// let the status rounding mode change its result: 2.7 has to give 2.0 under rounding up as well.
TEST(Float64HostOracle, TruncToIntMatchesRoundsdTowardZero)
{
    if (!host_has(HostFeature::sse41)) {
        GTEST_SKIP() << "no SSE4.1";
    }
    PatternSource<float64> src(107);
    for (int i = 0; i < 4 * kRandoms; i++) {
        float64 a = src.next();
        // The cast relies on enum values 0 to 3 being modes that the host can be set to. Rounding
        // ties away from zero has no SSE counterpart and is checked against fixed values further
        // down.
        for (int r = 0; r < 4; r++) {
            // DAZ follows the parity of the draw, so odd draws treat denormal inputs as zero and
            // even draws do not.
            host::Mode m{(FloatRoundingMode)r, false, (i & 1) != 0};
            // The status is built anew for each operation. Exception flags accumulate in a
            // FloatStatus, so reusing one would carry flags of an earlier operand into this
            // comparison.
            FloatStatus s = host::status_for(m);
            float64 z = float64_trunc_to_int(a, &s);
            // The DAZ setting is copied from m, because both sides must agree on whether a
            // denormal operand counts as zero. Just the rounding mode differs from what the
            // library was given.
            host::Mode toward_zero{float_round_to_zero, false, m.daz};
            ASSERT_TRUE(
                matches_host<float64>({a}, z, s.exception_flags, host::roundsd(a, toward_zero), m));
        }
    }
}

TEST(Float64HostOracle, MulAddMatchesVfmadd)
{
    if (!host_has(HostFeature::fma)) {
        GTEST_SKIP() << "no FMA";
    }
    // Runs one triple on both sides and hands back an assertion result instead of asserting here,
    // so that the ASSERT_TRUE in the loops ends the whole test at the first mismatch.
    auto check = [](float64 a, float64 b, float64 c, host::Mode m) {
        FloatStatus s = host::status_for(m);
        float64 r = float64_muladd(a, b, c, 0, &s);
        return matches_host<float64>({a, b, c}, r, s.exception_flags, host::fmadd_sd(a, b, c, m),
                                     m);
    };
    const auto modes = all_host_modes();
    const auto &e = float64_edges();
    // The edge triples grow with the cube of the edge list, so each triple gets one mode instead
    // of all of them. The counter runs on across the three loops: triple number k uses mode k
    // modulo the number of modes.
    size_t k = 0;
    for (float64 a : e) {
        for (float64 b : e) {
            for (float64 c : e) {
                ASSERT_TRUE(check(a, b, c, modes[k++ % modes.size()]));
            }
        }
    }
    PatternSource<float64> src(108);
    for (int i = 0; i < kRandoms; i++) {
        float64 a = src.next();
        float64 b = src.near(a);
        // The product computed with this status just picks an operand. Its flags are dropped, and
        // keeping them apart from the status in check stops them from leaking into the comparison.
        FloatStatus scratch{};
        // On even draws c is near -(a * b), so the sum almost cancels and exposes the low product
        // bits that a separate multiply would round away. With a = b = 1 + 2^-52 the exact product
        // is 1 + 2^-51 + 2^-104 and the rounded one 1 + 2^-51; adding c = -(1 + 2^-51) must leave
        // 2^-104, not zero. The XOR flips the sign because float64 holds the bit pattern as an
        // integer.
        float64 c = src.raw() % 2
                        ? src.next()
                        : (src.near(float64_mul(a, b, &scratch)) ^ Format<float64>::sign_bit);
        for (const auto &m : modes) {
            ASSERT_TRUE(check(a, b, c, m));
        }
    }
}

// ---- Conversions to and from integers ---------------------------------------

TEST(Float64HostOracle, ToSignedIntegersMatchCvtsd2si)
{
    // The same count serves all six sweeps. Each passes the range of the target type, which the
    // host's own result type may exceed.
    const int n = 4 * kRandoms;
    sweep_to_int<float64, int32_t>(float64_to_int32, host::cvtsd2si32, INT32_MIN, INT32_MAX, n,
                                   111);
    // The round_to_zero functions are paired with the cvtt instructions, which truncate whatever
    // rounding mode is set, so the modes of the sweep must not affect either side.
    sweep_to_int<float64, int32_t>(float64_to_int32_round_to_zero, host::cvttsd2si32, INT32_MIN,
                                   INT32_MAX, n, 112);
    sweep_to_int<float64, int64_t>(float64_to_int64, host::cvtsd2si64, INT64_MIN, INT64_MAX, n,
                                   113);
    sweep_to_int<float64, int64_t>(float64_to_int64_round_to_zero, host::cvttsd2si64, INT64_MIN,
                                   INT64_MAX, n, 114);
    // The host side is the 32-bit conversion, with the range narrowed to int16_t. 32768.0 fits the
    // 32-bit result without complaint, yet the library has to answer INT16_MAX with the invalid
    // flag, as ToIntegerEdges below also pins down.
    sweep_to_int<float64, int16_t>(float64_to_int16, host::cvtsd2si32, INT16_MIN, INT16_MAX, n,
                                   115);
    sweep_to_int<float64, int16_t>(float64_to_int16_round_to_zero, host::cvttsd2si32, INT16_MIN,
                                   INT16_MAX, n, 116);
}

TEST(Float64HostOracle, ToUnsignedIntegersMatchHost)
{
    const int n = 4 * kRandoms;
    // The signed 64-bit conversion holds each uint16_t and uint32_t value as well as the negative
    // inputs, so out-of-range operands can be told from valid ones. A signed 32-bit result would
    // already fail for 4294967295.0.
    sweep_to_int<float64, uint16_t>(float64_to_uint16, host::cvtsd2si64, 0, UINT16_MAX, n, 121);
    sweep_to_int<float64, uint16_t>(float64_to_uint16_round_to_zero, host::cvttsd2si64, 0,
                                    UINT16_MAX, n, 122);
    sweep_to_int<float64, uint32_t>(float64_to_uint32, host::cvtsd2si64, 0, UINT32_MAX, n, 123);
    sweep_to_int<float64, uint32_t>(float64_to_uint32_round_to_zero, host::cvttsd2si64, 0,
                                    UINT32_MAX, n, 124);
    // The 16-bit and 32-bit sweeps have run by this point, and a mismatch found in them still
    // fails the test. What needs AVX-512F is the unsigned 64-bit conversion: results from 2^63 to
    // 2^64 - 1 do not fit the signed form used above.
    if (!host_has(HostFeature::avx512f)) {
        GTEST_SKIP() << "no AVX-512F for the unsigned 64-bit forms";
    }
    sweep_to_int<float64, uint64_t>(float64_to_uint64, host::cvtsd2usi64, 0, UINT64_MAX, n, 125);
    sweep_to_int<float64, uint64_t>(float64_to_uint64_round_to_zero, host::cvttsd2usi64, 0,
                                    UINT64_MAX, n, 126);
}

TEST(Float64HostOracle, FromIntegersMatchCvtsi2sd)
{
    // Each 64-bit pattern is also cut down to the narrower types, so one list serves all six
    // conversions. Cutting 0xffffffff to int32_t gives -1, and to uint32_t 4294967295.
    for (uint64_t x : integer_patterns(131)) {
        // Rounding can matter for the 64-bit sources alone. A binary64 significand has 53 bits, so
        // integers of 16 or 32 bits convert exactly and must give the same value with no flags in
        // each mode.
        for (int r = 0; r < 4; r++) {
            host::Mode m{(FloatRoundingMode)r, false, false};
            // A failing ASSERT_EQ in here returns from the lambda and not from the test, so the
            // remaining conversions of the same pattern still run and report their own mismatches.
            auto expect = [&](float64 ours, uint8_t flags, host::Result<float64> h,
                              const char *what) {
                ASSERT_EQ(ours, h.value) << what << " " << hex(x) << " " << describe(m);
                ASSERT_EQ(flags & host::ieee_flags, h.flags)
                    << what << " " << hex(x) << " " << describe(m);
            };
            FloatStatus s = host::status_for(m);
            float64 z = int64_to_float64((int64_t)x, &s);
            expect(z, s.exception_flags, host::cvtsi2sd64((int64_t)x, m), "int64");
            s = host::status_for(m);
            z = int32_to_float64((int32_t)x, &s);
            expect(z, s.exception_flags, host::cvtsi2sd32((int32_t)x, m), "int32");
            s = host::status_for(m);
            z = int16_to_float64((int16_t)x, &s);
            // The host has no 16-bit source form. The argument widens from int16_t to the 32-bit
            // parameter with its sign, so the value stays the same.
            expect(z, s.exception_flags, host::cvtsi2sd32((int16_t)x, m), "int16");
            s = host::status_for(m);
            z = uint32_to_float64((uint32_t)x, &s);
            // The unsigned value goes through the signed 64-bit instruction. Zero extension keeps
            // 0xffffffff as 4294967295, where the 32-bit form would read it as -1.
            expect(z, s.exception_flags, host::cvtsi2sd64((uint32_t)x, m), "uint32");
            s = host::status_for(m);
            z = uint16_to_float64((uint16_t)x, &s);
            expect(z, s.exception_flags, host::cvtsi2sd64((uint16_t)x, m), "uint16");
            if (host_has(HostFeature::avx512f)) {
                s = host::status_for(m);
                z = uint64_to_float64(x, &s);
                expect(z, s.exception_flags, host::cvtusi2sd64(x, m), "uint64");
            }
        }
    }
}

// ---- binary32 <-> binary64 ------------------------------------------------------
//
// Carved out: a signalling NaN crosses without being made quiet (the host
// quiets it).

template <typename TI, typename TO>
::testing::AssertionResult check_conversion(TO (*soft)(TI, FloatStatus *),
                                            host::Result<TO> (*hard)(TI, host::Mode), TI a,
                                            host::Mode m)
{
    FloatStatus s = host::status_for(m);
    TO r = soft(a, &s);
    host::Result<TO> h = hard(a, m);
    // Whether a NaN is signalling is asked with a separate zeroed status, so the question cannot
    // disturb the flags that the conversion left in s.
    FloatStatus plain{};
    if (Format<TI>::is_signaling(a, &plain)) {
        // The transferred payload, quiet bit clear; nothing left of it gives
        // the default NaN.
        TO want = h.value & ~Format<TO>::quiet_bit;
        // An all-ones exponent with an empty fraction would be infinity, not a NaN. For
        // 0x7ff0000000000001 the host returns 0x7fc00000, since the one payload bit is shifted
        // out; clearing the quiet bit leaves 0x7f800000, so the expected result becomes the
        // default NaN 0xffc00000.
        if ((want & Format<TO>::frac_mask) == 0) {
            want = Format<TO>::default_nan;
        }
        // Just the quieting is exempt here. The remaining bits and the IEEE flags still have to
        // agree with the host, so a missing invalid flag is a failure.
        if (r == want && (s.exception_flags & host::ieee_flags) == h.flags) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "signalling " << hex(a) << ": soft " << hex(r) << ", host " << hex(h.value);
    }
    // The operand list stays empty because the input is of type TI while matches_host is
    // instantiated for TO. The input is appended to the message below instead.
    auto result = matches_host<TO>({}, r, s.exception_flags, h, m);
    if (!result) {
        result << " from " << hex(a);
    }
    return result;
}

::testing::AssertionResult widen(float32 a, host::Mode m)
{
    return check_conversion<float32, float64>(float32_to_float64, host::cvtss2sd, a, m);
}

::testing::AssertionResult narrow(float64 a, host::Mode m)
{
    return check_conversion<float64, float32>(float64_to_float32, host::cvtsd2ss, a, m);
}

TEST(Float64HostOracle, Float32ToFloat64MatchesCvtss2sd)
{
    const auto modes = all_host_modes();
    for (float32 a : float32_edges()) {
        for (const auto &m : modes) {
            ASSERT_TRUE(widen(a, m));
        }
    }
    PatternSource<float32> src(141);
    for (int i = 0; i < 4 * kRandoms; i++) {
        float32 a = src.next();
        // Random inputs take one mode each in turn, while the edge values above go through all of
        // them.
        ASSERT_TRUE(widen(a, modes[i % modes.size()]));
    }
}

TEST(Float64HostOracle, Float64ToFloat32MatchesCvtsd2ss)
{
    const auto modes = all_host_modes();
    for (float64 a : float64_edges()) {
        for (const auto &m : modes) {
            ASSERT_TRUE(narrow(a, m));
        }
    }
    // Values around the binary32 range: the exponent is drawn near it, so
    // overflow, denormal and tie cases come up often.
    PatternSource<float64> src(142);
    std::mt19937_64 rng(143);
    for (int i = 0; i < 16 * kRandoms; i++) {
        float64 a = src.next();
        if (i % 2) {
            // Gives biased exponents from 863 to 1162, that is 2^-160 to 2^139. Binary32 ends at
            // 2^-149 for denormals and just under 2^128, so both ends are overshot. The all-ones
            // exponent 2047 is out of reach, so these draws are finite.
            uint64_t exp = 1023 - 160 + rng() % 300;
            // Sign and fraction stay as drawn and just the exponent field is replaced. The kept
            // fraction has 29 more bits than binary32 can hold, which is what makes rounding
            // happen.
            a = (a & ~Format<float64>::exp_mask) | (exp << 52);
        }
        for (const auto &m : modes) {
            ASSERT_TRUE(narrow(a, m));
        }
    }
}

// ---- Comparisons ------------------------------------------------------------------

TEST(Float64HostOracle, CompareMatchesComisdAndUcomisd)
{
    const auto modes = all_host_modes();
    PatternSource<float64> src(151);
    // Checks the signalling and the quiet comparison for one pair. comisd raises invalid for quiet
    // NaNs too, ucomisd for signalling ones alone, so the values agree on NaNs but the flags may
    // not. EXPECT is used so that both halves get reported before the test stops.
    auto check = [](float64 a, float64 b, host::Mode m) {
        FloatStatus s = host::status_for(m);
        FloatRelation r = float64_compare(a, b, &s);
        auto h = host::comisd(a, b, m);
        EXPECT_EQ(r, h.value) << hex(a) << " " << hex(b) << " " << describe(m);
        EXPECT_EQ(s.exception_flags & host::ieee_flags, h.flags) << hex(a) << " " << hex(b);
        // The second comparison needs a clean set of flags, or an invalid raised by the first
        // would hide the difference between the two.
        s = host::status_for(m);
        r = float64_compare_quiet(a, b, &s);
        h = host::ucomisd(a, b, m);
        EXPECT_EQ(r, h.value) << "quiet " << hex(a) << " " << hex(b) << " " << describe(m);
        EXPECT_EQ(s.exception_flags & host::ieee_flags, h.flags)
            << "quiet " << hex(a) << " " << hex(b);
        // Turns failures recorded by the EXPECT lines into a false result, which makes the
        // caller's ASSERT_TRUE end the test.
        return !::testing::Test::HasFailure();
    };
    for (float64 a : float64_edges()) {
        for (float64 b : float64_edges()) {
            // The mode comes from the operand bits, so a pair gets the same mode in either order,
            // and equal operands get modes[0]. The loop below meets equal operands under other
            // modes.
            ASSERT_TRUE(check(a, b, modes[(a ^ b) % modes.size()]));
        }
    }
    for (int i = 0; i < 4 * kRandoms; i++) {
        float64 a = src.next();
        // When the remainder is 0, a is compared with itself, since random draws would hardly ever
        // produce the equal case.
        float64 b = src.raw() % 4 ? src.near(a) : a;
        ASSERT_TRUE(check(a, b, modes[i % modes.size()]));
    }
}

// One row pairs a library predicate with the host comparison of the same relation and the same
// behaviour on quiet NaNs.
struct PredicateCase64 {
    const char *name;
    bool (*soft)(float64, float64, FloatStatus *);
    host::Result<bool> (*hard)(float64, float64, host::Mode);
};

TEST(Float64HostOracle, PredicatesMatchVcmpsd)
{
    // The older SSE encoding offers eight predicates, and the last four rows of the table are not
    // among them. They need the wider predicate field of the AVX form.
    if (!host_has(HostFeature::avx)) {
        GTEST_SKIP() << "no AVX";
    }
    // The predicate is an immediate operand of the instruction, so it has to be a template
    // argument fixed at compile time. In the constants, a trailing s raises invalid on a quiet NaN
    // and a trailing q does not; the library marks the second kind with _quiet.
    const PredicateCase64 cases[] = {
        {"eq_quiet", float64_eq_quiet, host::cmpsd<host::cmp_eq_oq>},
        {"lt", float64_lt, host::cmpsd<host::cmp_lt_os>},
        {"le", float64_le, host::cmpsd<host::cmp_le_os>},
        {"unordered_quiet", float64_unordered_quiet, host::cmpsd<host::cmp_unord_q>},
        {"eq", float64_eq, host::cmpsd<host::cmp_eq_os>},
        {"lt_quiet", float64_lt_quiet, host::cmpsd<host::cmp_lt_oq>},
        {"le_quiet", float64_le_quiet, host::cmpsd<host::cmp_le_oq>},
        {"unordered", float64_unordered, host::cmpsd<host::cmp_unord_s>},
    };
    const auto modes = all_host_modes();
    PatternSource<float64> src(152);
    // The pairs are collected once, so each predicate is tried on the same operands.
    std::vector<std::pair<float64, float64>> pairs;
    for (float64 a : float64_edges()) {
        for (float64 b : float64_edges()) {
            pairs.emplace_back(a, b);
        }
    }
    for (int i = 0; i < 4 * kRandoms; i++) {
        float64 a = src.next();
        pairs.emplace_back(a, src.raw() % 4 ? src.near(a) : a);
    }
    size_t k = 0;
    for (const auto &c : cases) {
        for (auto [a, b] : pairs) {
            // The counter runs on from one predicate to the next, so mode selection is spread over
            // the whole set of pairs and predicates.
            host::Mode m = modes[k++ % modes.size()];
            FloatStatus s = host::status_for(m);
            bool r = c.soft(a, b, &s);
            auto h = c.hard(a, b, m);
            ASSERT_EQ(r, h.value) << c.name << " " << hex(a) << " " << hex(b) << " " << describe(m);
            ASSERT_EQ(s.exception_flags & host::ieee_flags, h.flags)
                << c.name << " " << hex(a) << " " << hex(b);
        }
    }
}

// ---- Cases the host cannot check ------------------------------------------------

TEST(Float64Arithmetic, CarryRenormalisationKeepsLostBitsForRounding)
{
    // 1.99951171875 + (2^-11 + 2^-52 + 2^-63): the sum carries into 2, and
    // the bit shifted out still decides the rounding up to 2 + 2^-51.
    FloatStatus s{};
    // This is 2 - 2^-11, so the sum is exactly 2 + 2^-52 + 2^-63. Above 2 neighbouring values are
    // 2^-51 apart, which makes 2^-52 exactly half a step. If the 2^-63 were lost in the carry, the
    // sum would look like a tie and go to the even 2.0.
    float64 a = std::bit_cast<float64>(1.99951171875);
    // The three powers span 53 bits, from 2^-11 to 2^-63, so b is exact and the host's additions
    // do not round.
    float64 b =
        std::bit_cast<float64>(std::ldexp(1.0, -11) + std::ldexp(1.0, -52) + std::ldexp(1.0, -63));
    EXPECT_EQ(float64_add(a, b, &s), std::bit_cast<float64>(2.0 + std::ldexp(1.0, -51)));
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
}

TEST(Float64Arithmetic, SpecialQuotientsAndRoots)
{
    // Operands are raw encodings: 0x3ff0000000000000 is 1.0 and 0x7ff0000000000000 infinity. A
    // finite nonzero value over zero raises divide-by-zero, while infinity over zero is an exact
    // infinity with no flag. Invalid operations give the default NaN, which has its sign bit set.
    struct {
        float64 (*op)(float64, float64, FloatStatus *);
        float64 a, b, want;
        uint8_t flags;
    } const cases[] = {
        {float64_div, 0x3ff0000000000000, 0, 0x7ff0000000000000, float_flag_divbyzero},
        {float64_div, 0x7ff0000000000000, 0, 0x7ff0000000000000, 0},
        {float64_div, 0, 0x7ff0000000000000, 0, 0},
        {float64_div, 0, 0, 0xfff8000000000000, float_flag_invalid},
        {float64_div, 0x7ff0000000000000, 0xfff0000000000000, 0xfff8000000000000,
         float_flag_invalid},
        {float64_mul, 0x7ff0000000000000, 0x8000000000000000, 0xfff8000000000000,
         float_flag_invalid},
        {float64_sub, 0x7ff0000000000000, 0x7ff0000000000000, 0xfff8000000000000,
         float_flag_invalid},
    };
    for (const auto &c : cases) {
        FloatStatus s{};
        EXPECT_EQ(c.op(c.a, c.b, &s), c.want) << hex(c.a) << " " << hex(c.b);
        EXPECT_EQ(s.exception_flags, c.flags) << hex(c.a) << " " << hex(c.b);
    }
    FloatStatus s{};
    // The root of -0 is -0 and raises nothing, which is why the same status can serve the next
    // call.
    EXPECT_EQ(float64_sqrt(0x8000000000000000, &s), 0x8000000000000000u);
    EXPECT_EQ(s.exception_flags, 0);
    EXPECT_EQ(float64_sqrt(0xbff0000000000000, &s), 0xfff8000000000000u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    // The invalid flag from the root of -1 would otherwise remain and spoil the check for inexact
    // alone.
    s = FloatStatus{};
    EXPECT_EQ(float64_sqrt(0x4000000000000000, &s), std::bit_cast<float64>(std::sqrt(2.0)));
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
}

TEST(Float64Arithmetic, RoundToIntegralInEveryMode)
{
    // Each input has a fraction, so one expected flag fits all rows. The two large rows are 2^52 -
    // 0.5, in the last binade where binary64 still has a fraction bit; the tie goes up to 2^52
    // both for even and for away.
    struct {
        double a;
        FloatRoundingMode mode;
        double want;
    } const cases[] = {
        {2.5, float_round_nearest_even, 2.0},
        {3.5, float_round_nearest_even, 4.0},
        {-0.5, float_round_nearest_even, -0.0},
        {0.5, float_round_ties_away, 1.0},
        {-2.5, float_round_ties_away, -3.0},
        {-0.2, float_round_up, -0.0},
        {0.2, float_round_up, 1.0},
        {-0.2, float_round_down, -1.0},
        {0.7, float_round_to_zero, 0.0},
        {-1.5, float_round_to_zero, -1.0},
        {4503599627370495.5, float_round_nearest_even, 4503599627370496.0},
        {4503599627370495.5, float_round_ties_away, 4503599627370496.0},
    };
    for (const auto &c : cases) {
        FloatStatus s{};
        s.rounding_mode = c.mode;
        // Comparing bit patterns tells -0.0 from 0.0, which a comparison of doubles would accept
        // as equal. The rows for -0.5 and -0.2 rounded up depend on it.
        EXPECT_EQ(float64_round_to_int(std::bit_cast<float64>(c.a), &s),
                  std::bit_cast<float64>(c.want))
            << c.a << " mode " << c.mode;
        EXPECT_EQ(s.exception_flags, float_flag_inexact) << c.a;
    }
}

TEST(Float64Conversions, ToIntegerEdges)
{
    // The range is judged after rounding. 2147483647.5 rounds to 2^31, which no longer fits, so it
    // saturates with invalid and without inexact. -2147483648.5 truncates to INT32_MIN, which
    // fits, so it is just inexact. The unsigned form likewise accepts -0.4 as 0 but refuses -1.0.
    struct {
        double a;
        FloatRoundingMode mode;
        int64_t want;
        uint8_t flags;
        int width; // 16 or 32, or -32 for the unsigned 32-bit form
    } const cases[] = {
        {2147483647.0, float_round_nearest_even, INT32_MAX, 0, 32},
        {2147483646.6, float_round_nearest_even, INT32_MAX, float_flag_inexact, 32},
        {2147483647.5, float_round_nearest_even, INT32_MAX, float_flag_invalid, 32},
        {-2147483648.0, float_round_nearest_even, INT32_MIN, 0, 32},
        {-2147483648.5, float_round_to_zero, INT32_MIN, float_flag_inexact, 32},
        {32768.0, float_round_nearest_even, INT16_MAX, float_flag_invalid, 16},
        {-32768.0, float_round_nearest_even, INT16_MIN, 0, 16},
        {-0.4, float_round_nearest_even, 0, float_flag_inexact, -32},
        {-1.0, float_round_nearest_even, 0, float_flag_invalid, -32},
        {4294967295.0, float_round_nearest_even, 0xffffffff, 0, -32},
        {4294967296.0, float_round_nearest_even, 0xffffffff, float_flag_invalid, -32},
    };
    for (const auto &c : cases) {
        FloatStatus s{};
        s.rounding_mode = c.mode;
        float64 a = std::bit_cast<float64>(c.a);
        // All results are widened to int64_t, so the unsigned maximum compares as 4294967295 and
        // not as -1.
        int64_t got = c.width == 32   ? float64_to_int32(a, &s)
                      : c.width == 16 ? float64_to_int16(a, &s)
                                      : (int64_t)float64_to_uint32(a, &s);
        EXPECT_EQ(got, c.want) << c.a;
        EXPECT_EQ(s.exception_flags, c.flags) << c.a;
    }
    // A positive quiet NaN and 2^64 saturate to the unsigned maximum, and minus infinity to the
    // signed minimum. The flags add up over the three calls, so the last check shows that none of
    // them raised anything but invalid.
    FloatStatus s{};
    EXPECT_EQ(float64_to_uint64(0x7ff8000000000000, &s), UINT64_MAX);
    EXPECT_EQ(float64_to_int64(0xfff0000000000000, &s), INT64_MIN);
    EXPECT_EQ(float64_to_uint64(0x43f0000000000000, &s), UINT64_MAX);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
}

TEST(Float64Conversions, LargeIntegersRoundByTheMode)
{
    FloatStatus s{};
    // 2^64 - 1 needs 64 significant bits. The nearest binary64 value is 2^64 itself; rounding
    // toward zero below gives 2^64 - 2^11, the largest value with 53 bits under it.
    EXPECT_EQ(uint64_to_float64(UINT64_MAX, &s), 0x43f0000000000000u);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
    s = FloatStatus{};
    s.rounding_mode = float_round_to_zero;
    EXPECT_EQ(uint64_to_float64(UINT64_MAX, &s), 0x43efffffffffffffu);
    s = FloatStatus{};
    // Minimum integers are powers of two, -2^63 and -2^31, so they fit even the 24 bits of
    // binary32 and no flag is raised.
    EXPECT_EQ(int64_to_float32(INT64_MIN, &s), 0xdf000000u);
    EXPECT_EQ(int32_to_float64(INT32_MIN, &s), 0xc1e0000000000000u);
    EXPECT_EQ(s.exception_flags, 0);
    // 16777217 is 2^24 + 1 and lies midway between the binary32 neighbours 16777216 and 16777218.
    s.rounding_mode = float_round_ties_away;
    EXPECT_EQ(int32_to_float32(16777217, &s), 0x4b800001u); // the tie goes away from zero
    s.rounding_mode = float_round_nearest_even;
    EXPECT_EQ(int32_to_float32(16777217, &s), 0x4b800000u); // to even
}

TEST(Float64Conversions, FloatToFloatEdges)
{
    FloatStatus s{};
    // 1 + 2^-24 is a tie: to even, 1.0; 1 + 3 * 2^-24 rounds up to 1 + 2^-22.
    EXPECT_EQ(float64_to_float32(0x3ff0000010000000, &s), 0x3f800000u);
    EXPECT_EQ(float64_to_float32(0x3ff0000030000000, &s), 0x3f800002u);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
    s = FloatStatus{};
    EXPECT_EQ(float64_to_float32(std::bit_cast<float64>(1e300), &s), 0x7f800000u);
    EXPECT_EQ(s.exception_flags, float_flag_overflow | float_flag_inexact);
    // Beyond the binary32 range, rounding toward zero stops at the largest finite value instead of
    // going to infinity.
    s.rounding_mode = float_round_to_zero;
    EXPECT_EQ(float64_to_float32(std::bit_cast<float64>(1e300), &s), 0x7f7fffffu);
    s = FloatStatus{};
    s.rounding_mode = float_round_ties_away;
    EXPECT_EQ(float64_to_float32(0x3ff0000010000000, &s), 0x3f800001u);
    // A denormal binary32 widens exactly to a normal binary64.
    s = FloatStatus{};
    EXPECT_EQ(float32_to_float64(0x00000001, &s), 0x36a0000000000000u);
    EXPECT_EQ(s.exception_flags, 0);
    // With input flushing the denormal counts as zero before the conversion. The sign survives,
    // and input_denormal is raised in place of an exact widened value.
    s.flush_inputs_to_zero = true;
    EXPECT_EQ(float32_to_float64(0x80000001, &s), 0x8000000000000000u);
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);
}

TEST(Float64Conversions, SignallingNaNsCrossWithoutQuieting)
{
    FloatStatus s{};
    // The fraction moves up by 29 bits, so payload 1 becomes 0x20000000 and the quiet bit stays
    // clear. The narrowing below is the exact reverse.
    EXPECT_EQ(float32_to_float64(0x7f800001, &s), 0x7ff0000020000000u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    EXPECT_EQ(float64_to_float32(0xfff0000020000000, &s), 0xff800001u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    // Payload bits the narrower format cannot hold are lost; nothing left
    // gives the default NaN.
    s = FloatStatus{};
    EXPECT_EQ(float64_to_float32(0x7ff0000000000001, &s), 0xffc00000u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    // In this mode even a quiet NaN loses its sign and payload to the default NaN. Its being quiet
    // is why no invalid flag appears.
    s.default_nan_mode = true;
    EXPECT_EQ(float32_to_float64(0x7fc12345, &s), 0xfff8000000000000u);
    EXPECT_EQ(s.exception_flags, 0);
}

TEST(Float64Compare, SignedZerosAndInfinities)
{
    FloatStatus s{};
    EXPECT_EQ(float64_compare(0xfff0000000000000, 0xfff0000000000000, &s), relation_equal);
    EXPECT_EQ(float64_compare(std::bit_cast<float64>(-1.0), std::bit_cast<float64>(-2.0), &s),
              relation_greater);
    // The two zeros differ in their sign bit yet compare equal, so comparing bit patterns would
    // not be enough.
    EXPECT_EQ(float64_compare(0, 0x8000000000000000, &s), relation_equal);
    EXPECT_EQ(s.exception_flags, 0);
    s.flush_inputs_to_zero = true;
    // The encoding 1 is the smallest denormal. It is flushed to zero first and so equals 0, with
    // input_denormal recorded.
    EXPECT_EQ(float64_compare(1, 0, &s), relation_equal);
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);
}

} // namespace
