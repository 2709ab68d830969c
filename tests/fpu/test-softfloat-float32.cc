// binary32 operations against the host's SSE instructions, bit for bit and
// with the five IEEE flags, under every rounding mode with FTZ and DAZ.
#include "util/osdep.h"

#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "softfloat-test-util.h"

using namespace fputest;

namespace {

// Checks soft binary32 arithmetic, conversions and comparisons against the host CPU, and against
// fixed bit patterns for behaviour the host does not offer. A host comparison builds a FloatStatus
// from a host::Mode, runs the soft function, runs the matching instruction under the same mode,
// then compares the result and the IEEE flags. Values are handled as raw bit patterns, so an
// equality check tells -0 from +0 and one NaN from another. Ties-away rounding is checked through
// exact binary64 arithmetic, std::round and std::lround instead. Exception flags accumulate in a
// status, so it is rebuilt wherever one operation's flags must be judged alone.
constexpr int kRandoms = 4000;

TEST(Float32HostOracle, AddMatchesAddss)
{
    sweep_binary<float32>(float32_add, host::addss, kRandoms, 1);
}

TEST(Float32HostOracle, SubMatchesSubss)
{
    sweep_binary<float32>(float32_sub, host::subss, kRandoms, 2);
}

TEST(Float32HostOracle, MulMatchesMulss)
{
    sweep_binary<float32>(float32_mul, host::mulss, kRandoms, 3);
}

TEST(Float32HostOracle, DivMatchesDivss)
{
    sweep_binary<float32>(float32_div, host::divss, kRandoms, 4);
}

TEST(Float32HostOracle, SqrtMatchesSqrtss)
{
    sweep_unary<float32>(float32_sqrt, host::sqrtss, 4 * kRandoms, 5);
}

TEST(Float32HostOracle, RoundToIntMatchesRoundss)
{
    // GTEST_SKIP returns from the test body, so this guard has to come before the first roundss,
    // which is an undefined instruction on a CPU without SSE4.1.
    if (!host_has(HostFeature::sse41)) {
        GTEST_SKIP() << "no SSE4.1";
    }
    sweep_unary<float32>(float32_round_to_int, host::roundss, 4 * kRandoms, 6);
}

TEST(Float32HostOracle, MulAddMatchesVfmadd)
{
    if (!host_has(HostFeature::fma)) {
        GTEST_SKIP() << "no FMA";
    }
    // Starts from a fresh status on each call, so the flags passed to matches_host belong to this
    // one muladd.
    auto check = [](float32 a, float32 b, float32 c, host::Mode m) {
        FloatStatus s = host::status_for(m);
        float32 r = float32_muladd(a, b, c, 0, &s);
        return matches_host<float32>({a, b, c}, r, s.exception_flags, host::fmadd_ss(a, b, c, m),
                                     m);
    };
    const auto modes = all_host_modes();
    const auto &e = float32_edges();
    // The counter runs on through the whole cube of edge triples, giving each triple one mode in
    // turn. The random loop below costs less per mode and runs each triple under all of them.
    size_t k = 0;
    for (float32 a : e) {
        for (float32 b : e) {
            for (float32 c : e) {
                ASSERT_TRUE(check(a, b, c, modes[k++ % modes.size()]));
            }
        }
    }
    PatternSource<float32> src(7);
    for (int i = 0; i < kRandoms; i++) {
        float32 a = src.next();
        float32 b = src.near(a);
        // An addend near the product exercises cancellation.
        FloatStatus scratch{};
        // About half the addends are the rounded product, or a neighbour of it, with the sign bit
        // flipped. The fused sum then loses its leading bits and exposes the low product bits that
        // a separately rounded multiply would have dropped. The helper multiply writes its flags
        // to scratch, where they cannot reach the status under test.
        float32 c =
            src.raw() % 2 ? src.next() : (src.near(float32_mul(a, b, &scratch)) ^ 0x80000000);
        for (const auto &m : modes) {
            ASSERT_TRUE(check(a, b, c, m));
        }
    }
}

TEST(Float32HostOracle, MulAddNegationsMatchNegatedOperands)
{
    if (!host_has(HostFeature::fma)) {
        GTEST_SKIP() << "no FMA";
    }
    // -(a*b) + c, a*b - c and -(a*b + c) against the host with negated
    // operands or result.
    PatternSource<float32> src(8);
    // The mode must stay nearest-even for the negated-result case. In a directed mode, negating
    // after rounding differs from rounding the negated sum: 1 + 2^-24 rounded up and then negated
    // is -(1 + 2^-23), while -(1 + 2^-24) rounded up is -1.
    const host::Mode m{float_round_nearest_even, false, false};
    for (int i = 0; i < kRandoms; i++) {
        float32 a = src.next(), b = src.near(a), c = src.next();
        // NaN operands are left out because a sign flip on the host side would change the NaN,
        // while muladd_negate_result returns a NaN unchanged, as MulAddZeroProductSigns checks.
        if (is_nan(a) || is_nan(b) || is_nan(c)) {
            continue;
        }
        for (int flags : {muladd_negate_product, muladd_negate_addend, muladd_negate_result}) {
            FloatStatus s = host::status_for(m);
            float32 r = float32_muladd(a, b, c, flags, &s);
            host::Result<float32> h;
            if (flags == muladd_negate_product) {
                // Flipping the sign of one factor negates the exact product, so the host still
                // rounds only once.
                h = host::fmadd_ss(a ^ 0x80000000, b, c, m);
            } else if (flags == muladd_negate_addend) {
                h = host::fmadd_ss(a, b, c ^ 0x80000000, m);
            } else {
                // Nearest-even rounding is symmetric: -(a*b + c) rounds to
                // the negation of a*b + c, signed zeros included.
                h = host::fmadd_ss(a, b, c, m);
                h.value ^= 0x80000000;
            }
            ASSERT_TRUE(matches_host<float32>({a, b, c}, r, s.exception_flags, h, m))
                << "flags " << flags;
        }
    }
}

// ---- Conversions ------------------------------------------------------------

TEST(Float32HostOracle, ToSignedIntegersMatchCvtss2si)
{
    sweep_to_int<float32, int32_t>(float32_to_int32, host::cvtss2si32, INT32_MIN, INT32_MAX,
                                   4 * kRandoms, 11);
    // The round_to_zero functions are paired with the cvtt instructions, which truncate whatever
    // rounding mode is set. The mode passed to both sides must therefore leave the integer result
    // unchanged.
    sweep_to_int<float32, int32_t>(float32_to_int32_round_to_zero, host::cvttss2si32, INT32_MIN,
                                   INT32_MAX, 4 * kRandoms, 12);
    sweep_to_int<float32, int64_t>(float32_to_int64, host::cvtss2si64, INT64_MIN, INT64_MAX,
                                   4 * kRandoms, 13);
    sweep_to_int<float32, int64_t>(float32_to_int64_round_to_zero, host::cvttss2si64, INT64_MIN,
                                   INT64_MAX, 4 * kRandoms, 14);
    // 16-bit targets: the host's 32-bit result, range-checked.
    sweep_to_int<float32, int16_t>(float32_to_int16, host::cvtss2si32, INT16_MIN, INT16_MAX,
                                   4 * kRandoms, 15);
    sweep_to_int<float32, int16_t>(float32_to_int16_round_to_zero, host::cvttss2si32, INT16_MIN,
                                   INT16_MAX, 4 * kRandoms, 16);
}

TEST(Float32HostOracle, ToUnsignedIntegersMatchHost)
{
    // 16- and 32-bit targets: the host's signed 64-bit result, range-checked.
    sweep_to_int<float32, uint16_t>(float32_to_uint16, host::cvtss2si64, 0, UINT16_MAX,
                                    4 * kRandoms, 21);
    sweep_to_int<float32, uint16_t>(float32_to_uint16_round_to_zero, host::cvttss2si64, 0,
                                    UINT16_MAX, 4 * kRandoms, 22);
    // Values from 2^31 to UINT32_MAX do not fit a signed 32-bit result but do fit a signed 64-bit
    // one. For example 0x4f000000 is 2^31: cvtss2si64 returns 2147483648, which lies within the
    // bounds given here.
    sweep_to_int<float32, uint32_t>(float32_to_uint32, host::cvtss2si64, 0, UINT32_MAX,
                                    4 * kRandoms, 23);
    sweep_to_int<float32, uint32_t>(float32_to_uint32_round_to_zero, host::cvttss2si64, 0,
                                    UINT32_MAX, 4 * kRandoms, 24);
    // Placed after the narrower targets so that those still run on a host without AVX-512F. Only
    // the uint64_t sweeps need the unsigned conversion instructions.
    if (!host_has(HostFeature::avx512f)) {
        GTEST_SKIP() << "no AVX-512F for the unsigned 64-bit forms";
    }
    sweep_to_int<float32, uint64_t>(float32_to_uint64, host::cvtss2usi64, 0, UINT64_MAX,
                                    4 * kRandoms, 25);
    sweep_to_int<float32, uint64_t>(float32_to_uint64_round_to_zero, host::cvttss2usi64, 0,
                                    UINT64_MAX, 4 * kRandoms, 26);
}

TEST(Float32HostOracle, FromIntegersMatchCvtsi2ss)
{
    // Each 64-bit pattern is reused for the narrower types by truncation, so one x feeds all the
    // integer widths.
    for (uint64_t x : integer_patterns(31)) {
        for (int r = 0; r < 4; r++) {
            // The cast relies on enumerator values 0 to 3 being the four modes the host can be set
            // to, which leaves ties-away out. Flushing stays off, as an integer converts to zero
            // or to a magnitude of at least 1 and so never involves a denormal.
            host::Mode m{(FloatRoundingMode)r, false, false};
            // An ASSERT failing in here returns from the lambda only, so the remaining conversions
            // of the same x still run and report.
            auto expect = [&](float32 ours, uint8_t flags, host::Result<float32> h,
                              const char *what) {
                ASSERT_EQ(ours, h.value) << what << " " << hex(x) << " " << describe(m);
                // exception_flags also has room for denormal flags outside the IEEE five, so the
                // soft side is masked before the comparison.
                ASSERT_EQ(flags & host::ieee_flags, h.flags)
                    << what << " " << hex(x) << " " << describe(m);
            };
            FloatStatus s = host::status_for(m);
            float32 z = int64_to_float32((int64_t)x, &s);
            expect(z, s.exception_flags, host::cvtsi2ss64((int64_t)x, m), "int64");
            // The status is rebuilt before each conversion. Otherwise an inexact raised by the
            // int64 case would still be set when a narrower, exact case is checked.
            s = host::status_for(m);
            z = int32_to_float32((int32_t)x, &s);
            expect(z, s.exception_flags, host::cvtsi2ss32((int32_t)x, m), "int32");
            s = host::status_for(m);
            z = int16_to_float32((int16_t)x, &s);
            expect(z, s.exception_flags, host::cvtsi2ss32((int16_t)x, m), "int16");
            s = host::status_for(m);
            z = uint32_to_float32((uint32_t)x, &s);
            // The cast to uint32_t zero-extends, so the signed 64-bit host conversion sees the
            // unsigned value. With x = 0x80000000 the host converts +2147483648, where the 32-bit
            // instruction would have read -2147483648.
            expect(z, s.exception_flags, host::cvtsi2ss64((uint32_t)x, m), "uint32");
            s = host::status_for(m);
            z = uint16_to_float32((uint16_t)x, &s);
            expect(z, s.exception_flags, host::cvtsi2ss64((uint16_t)x, m), "uint16");
            // Tested inside the loop rather than by skipping, so the other widths are checked even
            // without AVX-512F.
            if (host_has(HostFeature::avx512f)) {
                s = host::status_for(m);
                z = uint64_to_float32(x, &s);
                expect(z, s.exception_flags, host::cvtusi2ss64(x, m), "uint64");
            }
        }
    }
}

// ---- Comparisons --------------------------------------------------------------

TEST(Float32HostOracle, CompareMatchesComissAndUcomiss)
{
    const auto modes = all_host_modes();
    PatternSource<float32> src(41);
    // Runs one pair through both comparison forms. comiss raises invalid for a quiet NaN, while
    // ucomiss raises it only for a signaling one, so the two halves may differ in flags though not
    // in relation.
    auto check = [](float32 a, float32 b, host::Mode m) {
        FloatStatus s = host::status_for(m);
        FloatRelation r = float32_compare(a, b, &s);
        auto h = host::comiss(a, b, m);
        EXPECT_EQ(r, h.value) << hex(a) << " " << hex(b) << " " << describe(m);
        EXPECT_EQ(s.exception_flags & host::ieee_flags, h.flags) << hex(a) << " " << hex(b);
        s = host::status_for(m);
        r = float32_compare_quiet(a, b, &s);
        h = host::ucomiss(a, b, m);
        EXPECT_EQ(r, h.value) << "quiet " << hex(a) << " " << hex(b) << " " << describe(m);
        EXPECT_EQ(s.exception_flags & host::ieee_flags, h.flags)
            << "quiet " << hex(a) << " " << hex(b);
        // The EXPECT macros let both halves report before the caller stops. HasFailure covers the
        // whole test so far, and the ASSERT_TRUE around each call turns the first mismatch into an
        // early exit.
        return !::testing::Test::HasFailure();
    };
    for (float32 a : float32_edges()) {
        for (float32 b : float32_edges()) {
            // The mode is picked from the operand bits, which makes it repeatable for a given
            // pair. Identical patterns xor to 0 and so get modes[0].
            ASSERT_TRUE(check(a, b, modes[(a ^ b) % modes.size()]));
        }
    }
    for (int i = 0; i < 4 * kRandoms; i++) {
        float32 a = src.next();
        // Roughly one pair in four repeats a exactly, so equality, and a NaN compared with itself,
        // come up regularly.
        float32 b = src.raw() % 4 ? src.near(a) : a;
        ASSERT_TRUE(check(a, b, modes[i % modes.size()]));
    }
}

using Predicate32 = bool (*)(float32, float32, FloatStatus *);
using HostPredicate32 = host::Result<bool> (*)(float32, float32, host::Mode);

// Pairs a soft predicate with the host predicate that must agree with it in both truth value and
// flags. A row is right only if the two also treat quiet NaNs alike.
struct PredicateCase32 {
    const char *name;
    Predicate32 soft;
    HostPredicate32 hard;
};

TEST(Float32HostOracle, PredicatesMatchVcmpss)
{
    if (!host_has(HostFeature::avx)) {
        GTEST_SKIP() << "no AVX";
    }
    // The host suffixes carry the NaN behaviour: os and s raise invalid for a quiet NaN, oq and q
    // only for a signaling one. The soft names without _quiet therefore go with the signaling
    // forms. Ordered predicates are false when an operand is a NaN, and the unordered ones are
    // true.
    const PredicateCase32 cases[] = {
        {"eq_quiet", float32_eq_quiet, host::cmpss<host::cmp_eq_oq>},
        {"lt", float32_lt, host::cmpss<host::cmp_lt_os>},
        {"le", float32_le, host::cmpss<host::cmp_le_os>},
        {"unordered_quiet", float32_unordered_quiet, host::cmpss<host::cmp_unord_q>},
        {"eq", float32_eq, host::cmpss<host::cmp_eq_os>},
        {"lt_quiet", float32_lt_quiet, host::cmpss<host::cmp_lt_oq>},
        {"le_quiet", float32_le_quiet, host::cmpss<host::cmp_le_oq>},
        {"unordered", float32_unordered, host::cmpss<host::cmp_unord_s>},
    };
    const auto modes = all_host_modes();
    PatternSource<float32> src(42);
    // Built once and shared, so the predicates are all checked on the same operand pairs.
    std::vector<std::pair<float32, float32>> pairs;
    for (float32 a : float32_edges()) {
        for (float32 b : float32_edges()) {
            pairs.emplace_back(a, b);
        }
    }
    for (int i = 0; i < 4 * kRandoms; i++) {
        float32 a = src.next();
        pairs.emplace_back(a, src.raw() % 4 ? src.near(a) : a);
    }
    size_t k = 0;
    for (const auto &c : cases) {
        for (auto [a, b] : pairs) {
            // The counter is not reset between predicates, so a pair can meet a different mode
            // under the next one.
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

// ---- Ties away from zero ------------------------------------------------------
//
// The host has no such mode.  For sums and products that binary64 holds
// exactly, the host's binary64-to-binary32 conversion rounds toward zero and
// away from zero; the exact value lying midway between the two is the tie,
// which goes away from zero, and every other value rounds as to nearest.

bool exact_in_double(float32 a, float32 b, bool multiply, double *out)
{
    // Widening to binary64 is exact. Both operands must be finite, as an infinity would turn the
    // error term of the sum into a NaN.
    double x = std::bit_cast<float>(a), y = std::bit_cast<float>(b);
    if (multiply) {
        *out = x * y;
        // Two 24-bit significands multiply to at most 48 bits, which fit binary64's 53. The
        // exponents fit too: the smallest nonzero product is 2^-298 and the largest is below
        // 2^256.
        return true;
    }
    // This is the error-free two-sum: bb is the part of y that s absorbed, and err is exactly what
    // rounding s lost. With x = 1 and y = 2^-60, s is 1, bb is 0 and err is 2^-60, so the pair is
    // rejected. It depends on the order of operations as written; algebraic simplification would
    // fold err to zero.
    double s = x + y;
    double bb = s - x;
    double err = (x - (s - bb)) + (y - bb);
    *out = s;
    return err == 0;
}

// Expects a nonzero e that equals the exact result, since a value already rounded to binary64
// could look like a tie when it is not. For e = 16777217, truncation gives 16777216 and rounding
// away gives 16777218; e is their midpoint, so 16777218 is returned where nearest-even would give
// 16777216.
host::Result<float32> ties_away_of(double e)
{
    uint64_t bits = std::bit_cast<uint64_t>(e);
    auto rz = host::cvtsd2ss(bits, {float_round_to_zero, false, false});
    // Away from zero is up for positive values and down for negative ones, so the directed mode
    // follows the sign.
    auto ra = host::cvtsd2ss(bits, {e > 0 ? float_round_up : float_round_down, false, false});
    // The two directions agree only when binary32 holds e exactly, so no rounding choice is left.
    if (rz.value == ra.value) {
        return rz;
    }
    // The midpoint of two neighbouring binary32 values is exact in binary64. Past the largest
    // finite value the away result is infinite, and so is mid; e never equals it and falls through
    // to nearest-even. That is still right for the tie at the overflow threshold, which
    // nearest-even also sends to infinity.
    double mid =
        ((double)std::bit_cast<float>(rz.value) + (double)std::bit_cast<float>(ra.value)) / 2;
    if (e == mid) {
        return ra;
    }
    return host::cvtsd2ss(bits, {float_round_nearest_even, false, false});
}

TEST(Float32TiesAway, AddAndMulRoundTiesAwayFromZero)
{
    PatternSource<float32> src(51);
    int ties = 0;
    for (int i = 0; i < 16 * kRandoms; i++) {
        float32 a = src.next(), b = src.near(a);
        // An exponent field of all ones means infinity or NaN, neither of which exact_in_double
        // can take.
        if (is_nan(a) || is_nan(b) || (a & 0x7f800000) == 0x7f800000 ||
            (b & 0x7f800000) == 0x7f800000) {
            continue;
        }
        for (bool multiply : {false, true}) {
            double e;
            // Zero has no direction away from itself, and the sign of a zero sum is covered by
            // SignedZeroSums.
            if (!exact_in_double(a, b, multiply, &e) || e == 0) {
                continue;
            }
            FloatStatus s{};
            s.rounding_mode = float_round_ties_away;
            float32 r = multiply ? float32_mul(a, b, &s) : float32_add(a, b, &s);
            auto h = ties_away_of(e);
            FloatStatus t{};
            t.rounding_mode = float_round_nearest_even;
            // Counts the results that differ from nearest-even, which happens only at ties whose
            // even neighbour is the one closer to zero. Ties on which both modes agree are not
            // counted, so the total is a lower bound.
            ties += r != (multiply ? float32_mul(a, b, &t) : float32_add(a, b, &t));
            ASSERT_EQ(r, h.value) << (multiply ? "mul " : "add ") << hex(a) << " " << hex(b);
            ASSERT_EQ(s.exception_flags & host::ieee_flags, h.flags) << hex(a) << " " << hex(b);
        }
    }
    // The patterns must actually reach ties, including denormal ones.
    EXPECT_GT(ties, 10);
}

TEST(Float32TiesAway, RoundToIntMatchesRoundf)
{
    PatternSource<float32> src(52);
    for (int i = 0; i < 16 * kRandoms; i++) {
        float32 a = src.next();
        if (is_nan(a)) {
            continue;
        }
        FloatStatus s{};
        s.rounding_mode = float_round_ties_away;
        float32 r = float32_round_to_int(a, &s);
        // std::round takes halves away from zero whatever the host rounding mode, so 2.5 gives 3.
        // It also keeps the sign of a zero result: -0.25 gives -0, and the bit comparison requires
        // that sign.
        float32 want = std::bit_cast<float32>(std::round(std::bit_cast<float>(a)));
        ASSERT_EQ(r, want) << hex(a);
        // For inputs other than NaN the bits change exactly when a fraction was dropped, so r != a
        // is the expected inexact condition.
        ASSERT_EQ(s.exception_flags, r != a ? float_flag_inexact : 0) << hex(a);
    }
}

TEST(Float32TiesAway, ToInt32MatchesLroundf)
{
    PatternSource<float32> src(53);
    for (int i = 0; i < 16 * kRandoms; i++) {
        float32 a = src.next();
        float x = std::bit_cast<float>(a);
        // The limit is 2^31 - 128, the largest binary32 below 2^31. Staying under it drops
        // infinities and keeps lround's result within int32_t.
        if (is_nan(a) || !(std::fabs(x) < 2147483520.0f)) {
            continue;
        }
        FloatStatus s{};
        s.rounding_mode = float_round_ties_away;
        ASSERT_EQ(float32_to_int32(a, &s), (int32_t)std::lround(x)) << hex(a);
        ASSERT_EQ(s.exception_flags, std::round(x) != x ? float_flag_inexact : 0) << hex(a);
    }
}

// ---- Cases the host cannot check ----------------------------------------------

struct Case32 {
    float32 a, b;
    FloatRoundingMode mode;
    // Compared as bits, so +0 and -0 are different expectations.
    float32 want;
    uint8_t flags;
};

TEST(Float32Arithmetic, SignedZeroSums)
{
    // Operands of opposite sign that cancel, here 1.5 and -1.5, give +0 in each mode except
    // rounding down, which gives -0. Zeros of equal sign keep that sign.
    const Case32 cases[] = {
        {0x3fc00000, 0xbfc00000, float_round_nearest_even, 0x00000000, 0},
        {0x3fc00000, 0xbfc00000, float_round_up, 0x00000000, 0},
        {0x3fc00000, 0xbfc00000, float_round_to_zero, 0x00000000, 0},
        {0x3fc00000, 0xbfc00000, float_round_ties_away, 0x00000000, 0},
        {0x3fc00000, 0xbfc00000, float_round_down, 0x80000000, 0},
        {0x80000000, 0x80000000, float_round_nearest_even, 0x80000000, 0},
        {0x00000000, 0x80000000, float_round_ties_away, 0x00000000, 0},
        {0x00000000, 0x80000000, float_round_down, 0x80000000, 0},
    };
    for (const auto &c : cases) {
        FloatStatus s{};
        s.rounding_mode = c.mode;
        EXPECT_EQ(float32_add(c.a, c.b, &s), c.want) << hex(c.a) << " mode " << c.mode;
        EXPECT_EQ(s.exception_flags, c.flags);
    }
    FloatStatus s{};
    EXPECT_EQ(float32_sub(0, 0, &s), 0u);
}

TEST(Float32Arithmetic, FlushInputsReadsDenormalAsSignedZero)
{
    FloatStatus s{};
    s.flush_inputs_to_zero = true;
    // The denormal becomes -0 rather than +0, and -0 + -0 is -0. Had the sign been lost, the sum
    // would be +0.
    EXPECT_EQ(float32_add(0x80000005, 0x80000000, &s), 0x80000000u);
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);
}

TEST(Float32Arithmetic, DenormalFlagsStayClearWithoutFlushing)
{
    PatternSource<float32> src(61);
    // One status serves the whole loop on purpose: flags are sticky, so the single check at the
    // end covers all the operations. Both flush settings are off in it.
    FloatStatus s{};
    for (int i = 0; i < 4 * kRandoms; i++) {
        float32 a = src.next(), b = src.near(a);
        // The values 0 to 4 take in ties-away as well as the four host modes.
        for (int mode = 0; mode < 5; mode++) {
            s.rounding_mode = (FloatRoundingMode)mode;
            float32_add(a, b, &s);
            float32_mul(a, b, &s);
            float32_div(a, b, &s);
            float32_sqrt(a, &s);
            float32_muladd(a, b, a, 0, &s);
            float32_to_int32(a, &s);
            float32_compare(a, b, &s);
        }
    }
    EXPECT_EQ(s.exception_flags & (float_flag_input_denormal | float_flag_output_denormal), 0);
}

TEST(Float32Arithmetic, MulAddZeroProductSigns)
{
    FloatStatus s{};
    // (+0 * 1) + -0 is +0, or -0 rounding down.
    EXPECT_EQ(float32_muladd(0, 0x3f800000, 0x80000000, 0, &s), 0u);
    s.rounding_mode = float_round_down;
    EXPECT_EQ(float32_muladd(0, 0x3f800000, 0x80000000, 0, &s), 0x80000000u);
    EXPECT_EQ(s.exception_flags, 0);
    // 0 * inf + quiet NaN returns the NaN without invalid.
    s = FloatStatus{};
    EXPECT_EQ(float32_muladd(0, 0x7f800000, 0x7fc01234, 0, &s), 0x7fc01234u);
    EXPECT_EQ(s.exception_flags, 0);
    // Negating the result also negates zeros and infinities.
    s = FloatStatus{};
    EXPECT_EQ(float32_muladd(0, 0x3f800000, 0, muladd_negate_result, &s), 0x80000000u);
    EXPECT_EQ(float32_muladd(0x7f800000, 0x3f800000, 0, muladd_negate_result, &s), 0xff800000u);
    EXPECT_EQ(float32_muladd(0x7fc00001, 0x3f800000, 0, muladd_negate_result, &s), 0x7fc00001u);
}

TEST(Float32Arithmetic, MulAddHalvesTheExactResult)
{
    FloatStatus s{};
    // 3 * 5 + 1 = 16, halved 8.
    EXPECT_EQ(float32_muladd(0x40400000, 0x40a00000, 0x3f800000, muladd_halve_result, &s),
              0x41000000u);
    // The smallest normal times one plus nothing, halved: a denormal, exact.
    EXPECT_EQ(float32_muladd(0x00800000, 0x3f800000, 0, muladd_halve_result, &s), 0x00400000u);
    // A zero product with halving halves the addend.
    EXPECT_EQ(float32_muladd(0, 0x3f800000, 0x40000000, muladd_halve_result, &s), 0x3f800000u);
    // The three calls share a status, so none may raise a flag. The denormal result 2^-127 is
    // exact, and a tiny but exact result does not signal underflow.
    EXPECT_EQ(s.exception_flags, 0);
}

TEST(Float32Arithmetic, ScalbnClampsAndRounds)
{
    FloatStatus s{};
    EXPECT_EQ(float32_scalbn(0x3f800000, 3, &s), 0x41000000u);
    // 2^-149 is the smallest denormal, reached exactly and so without underflow.
    EXPECT_EQ(float32_scalbn(0x3f800000, -149, &s), 0x00000001u);
    EXPECT_EQ(s.exception_flags, 0);
    // An extreme exponent must not wrap when added to the operand's own; the result has to
    // overflow to infinity.
    EXPECT_EQ(float32_scalbn(0x3f800000, INT32_MAX, &s), 0x7f800000u);
    EXPECT_EQ(s.exception_flags, float_flag_overflow | float_flag_inexact);
    s = FloatStatus{};
    EXPECT_EQ(float32_scalbn(0xbfc00000, INT32_MIN, &s), 0x80000000u);
    EXPECT_EQ(s.exception_flags, float_flag_underflow | float_flag_inexact);
    s = FloatStatus{};
    // 1.5 * 2^-150 is 0.75 of the smallest denormal, so nearest rounding takes it up to 0x00000001
    // rather than down to zero.
    EXPECT_EQ(float32_scalbn(0x3fc00000, -150, &s), 0x00000001u);
    EXPECT_EQ(s.exception_flags, float_flag_underflow | float_flag_inexact);
    s = FloatStatus{};
    // A signaling NaN ignores the scale, has its quiet bit 0x00400000 set and raises invalid.
    EXPECT_EQ(float32_scalbn(0x7f800001, 5, &s), 0x7fc00001u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
}

TEST(Float32Arithmetic, QuietNaNPassesThroughWithPayload)
{
    // The two differ in the quiet bit 0x00400000. The set sign and nonzero payload of qnan would
    // show up any operation that returned a fixed NaN instead.
    const float32 qnan = 0xffc0beef, snan = 0x7f80beef;
    float32 (*binary[])(float32, float32, FloatStatus *) = {float32_add, float32_sub, float32_mul,
                                                            float32_div};
    for (auto op : binary) {
        FloatStatus s{};
        EXPECT_EQ(op(qnan, 0x3f800000, &s), qnan);
        // With float32_sub this also checks that subtraction does not flip the sign of a NaN
        // second operand.
        EXPECT_EQ(op(0x3f800000, qnan, &s), qnan);
        EXPECT_EQ(s.exception_flags, 0);
        // The signaling case comes last because its invalid flag would stay set and spoil the zero
        // check above.
        EXPECT_EQ(op(snan, 0x3f800000, &s), snan | 0x00400000);
        EXPECT_EQ(s.exception_flags, float_flag_invalid);
    }
    FloatStatus s{};
    EXPECT_EQ(float32_sqrt(qnan, &s), qnan);
    EXPECT_EQ(float32_round_to_int(qnan, &s), qnan);
    EXPECT_EQ(s.exception_flags, 0);
    EXPECT_EQ(float32_round_to_int(snan, &s), snan | 0x00400000);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
}

TEST(Float32Arithmetic, DefaultNaNModeReplacesEveryNaNResult)
{
    FloatStatus s{};
    s.default_nan_mode = true;
    // The replacement is the x86 default NaN, quiet with the sign set. A quiet operand loses its
    // payload without raising invalid, while the signaling operand below still raises it.
    EXPECT_EQ(float32_add(0x7fc01234, 0x3f800000, &s), 0xffc00000u);
    EXPECT_EQ(s.exception_flags, 0);
    EXPECT_EQ(float32_mul(0x7f801234, 0x3f800000, &s), 0xffc00000u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
}

TEST(Float32Conversions, InvalidConversionsSaturate)
{
    struct {
        float32 a;
        int32_t i32;
        uint32_t u32;
        int16_t i16;
        uint16_t u16;
    } const cases[] = {
        {0x7fc00000, INT32_MAX, UINT32_MAX, INT16_MAX, UINT16_MAX},
        {0xffc00000, INT32_MAX, UINT32_MAX, INT16_MAX, UINT16_MAX},
        {0x7f800001, INT32_MAX, UINT32_MAX, INT16_MAX, UINT16_MAX},
        {0xff800000, INT32_MIN, 0, INT16_MIN, 0},
        {0x7f800000, INT32_MAX, UINT32_MAX, INT16_MAX, UINT16_MAX},
        {0x4f000000, INT32_MAX, 0x80000000, INT16_MAX, UINT16_MAX},
        {0xcf000001, INT32_MIN, 0, INT16_MIN, 0},
        {0x5f800000, INT32_MAX, UINT32_MAX, INT16_MAX, UINT16_MAX},
    };
    for (const auto &c : cases) {
        FloatStatus s{};
        EXPECT_EQ(float32_to_int32(c.a, &s), c.i32) << hex(c.a);
        EXPECT_EQ(float32_to_uint32(c.a, &s), c.u32) << hex(c.a);
        EXPECT_EQ(float32_to_int16(c.a, &s), c.i16) << hex(c.a);
        EXPECT_EQ(float32_to_uint16(c.a, &s), c.u16) << hex(c.a);
        // Checks the union of flags from the four conversions, not each one. For 0x4f000000, which
        // is 2^31, the uint32_t result is exact and the other three targets supply the invalid.
        EXPECT_EQ(s.exception_flags, float_flag_invalid) << hex(c.a);
    }
    FloatStatus s{};
    // -2^31 is the lowest int32_t and converts exactly, whereas the next binary32 below it,
    // 0xcf000001 in the table, is out of range.
    EXPECT_EQ(float32_to_int32(0xcf000000, &s), INT32_MIN);
    EXPECT_EQ(float32_to_int64(0x7fc00000, &s), INT64_MAX);
    EXPECT_EQ(float32_to_uint64(0xff800000, &s), 0u);
    EXPECT_EQ(float32_to_uint64(0x7fc00000, &s), UINT64_MAX);
}

TEST(Float32Conversions, InvalidWithdrawsInexact)
{
    FloatStatus s{};
    // Raised in advance to show that dropping inexact for an invalid conversion leaves earlier
    // flags alone.
    s.exception_flags = float_flag_overflow;
    // 32767.5 rounds to 32768 in nearest-even: out of range, invalid only,
    // and the flags raised before stay.
    EXPECT_EQ(float32_to_int16(0x46ffff00, &s), INT16_MAX);
    EXPECT_EQ(s.exception_flags, float_flag_overflow | float_flag_invalid);
    s = FloatStatus{};
    EXPECT_EQ(float32_to_uint32(0xbf19999a, &s), 0u); // -0.6 rounds to -1
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    EXPECT_EQ(float32_to_uint32(0xbecccccd, &s), 0u); // -0.4 rounds to -0
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
}

TEST(Float32Conversions, FlushedDenormalConvertsToZero)
{
    FloatStatus s{};
    s.flush_inputs_to_zero = true;
    s.rounding_mode = float_round_up;
    // Rounding up would turn this smallest denormal into 1. The expected 0 without inexact shows
    // that flushing happens before rounding.
    EXPECT_EQ(float32_to_int32(0x00000001, &s), 0);
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);
}

} // namespace
