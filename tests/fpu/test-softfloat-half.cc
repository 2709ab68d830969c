// Half precision: conversions (IEEE binary16 and the alternative format)
// against the host's F16C instructions, and binary16 arithmetic against the
// host computing in a wider format and narrowing with F16C.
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

// Unit for the random loops: the narrowing tests draw 8 times this many operands and the
// arithmetic and multiply-add tests 16 times, while the latter also demands more than 4 times this
// many comparisons.
constexpr int kRandoms = 4000;

// The exponent field must be all ones and the fraction nonzero; the second test keeps infinity
// out, so 0x7c00 is not a NaN but 0x7c01 is.
bool half_is_nan(float16 h)
{
    return (h & 0x7c00) == 0x7c00 && (h & 0x03ff) != 0;
}
// The top fraction bit, 0x0200, is the quiet bit. 0x7d00 has it clear and signals; 0x7e00 has it
// set and does not.
bool half_is_signaling(float16 h)
{
    return half_is_nan(h) && !(h & 0x0200);
}

// Fixture for every test that executes F16C instructions. Tests that compare only against
// constants or the library itself use plain TEST, so they still run on a host without F16C.
class HalfHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from starting, so no F16C instruction is reached
        // on a processor that lacks it.
        if (!host_has(HostFeature::f16c)) {
            GTEST_SKIP() << "no F16C";
        }
    }
};

// Host modes for the half tests: F16C ignores FTZ, so only rounding and DAZ
// vary.
std::vector<host::Mode> half_modes()
{
    std::vector<host::Mode> v;
    for (int r = 0; r < 4; r++) {
        // The fields are rounding, FTZ and DAZ in that order. Each rounding mode adds a pair
        // differing only in DAZ, which makes eight modes.
        v.push_back({(FloatRoundingMode)r, false, false});
        v.push_back({(FloatRoundingMode)r, false, true});
    }
    return v;
}

// Runs all 65536 encodings under each rounding mode. Every half value is exact in binary32, so the
// mode must not change the result, and the two widening functions must raise the same flags as the
// host.
TEST_F(HalfHost, WideningMatchesVcvtph2psForEveryValue)
{
    for (int r = 0; r < 4; r++) {
        host::Mode m{(FloatRoundingMode)r, false, false};
        for (uint32_t i = 0; i < 0x10000; i++) {
            float16 h = (float16)i;
            FloatStatus s = host::status_for(m);
            float32 z = float16_to_float32(h, true, &s);
            auto want = host::cvtph2ps(h, m);
            // The instruction sets the quiet bit of a signaling NaN while the library keeps the
            // payload as it was. For 0x7c01 the host gives 0x7fc02000 and the expected value
            // becomes 0x7f802000. The invalid flag is expected from both, so want.flags stays
            // untouched.
            if (half_is_signaling(h)) {
                // Carried across without being made quiet.
                want.value &= ~Format<float32>::quiet_bit;
            }
            ASSERT_EQ(z, want.value) << hex(h);
            ASSERT_EQ(s.exception_flags & host::ieee_flags, want.flags) << hex(h);

            // Exception flags accumulate in the status, so the binary64 conversion needs a fresh
            // one or it would inherit the flags of the binary32 conversion above.
            s = host::status_for(m);
            float64 d = float16_to_float64(h, true, &s);
            // The expected binary64 value is the binary32 expectation widened by the library. The
            // scratch status t takes any flags of that step, so they cannot mix with the ones
            // under test in s.
            FloatStatus t{};
            float64 want64 = float32_to_float64(want.value, &t);
            ASSERT_EQ(d, want64) << hex(h);
            ASSERT_EQ(s.exception_flags & host::ieee_flags, want.flags) << hex(h);
        }
    }
}

::testing::AssertionResult narrow_matches(float32 a, host::Mode m)
{
    // Shared check for narrowing one binary32 value to binary16 in one host mode. It returns a
    // result instead of asserting, so the caller's ASSERT_TRUE prints the operand, the mode and
    // both answers.
    FloatStatus s = host::status_for(m);
    float16 z = float32_to_float16(a, true, &s);
    auto want = host::cvtps2ph(a, m);
    // The host quiets a signaling NaN and the library does not, so the quiet bit is removed from
    // the expectation. Narrowing keeps only the top ten fraction bits, so the payload may vanish:
    // 0x7f800001 gives 0x7e00 on the host, then 0x7c00, which would be infinity. The library's
    // answer there is 0xfe00. With a surviving payload, 0x7fa00000 is expected as 0x7d00.
    if (is_nan(a) && !(a & Format<float32>::quiet_bit)) {
        want.value &= ~0x0200;
        if ((want.value & 0x3ff) == 0) {
            want.value = 0xfe00;
        }
    }
    if (z == want.value && (s.exception_flags & host::ieee_flags) == want.flags) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << hex(a) << " " << describe(m) << ": soft " << hex(z)
                                         << " flags " << hex(s.exception_flags) << ", host "
                                         << hex(want.value) << " flags " << hex(want.flags);
}

// Binary32 values whose exponents straddle the half range.
std::vector<float32> half_range_patterns(uint64_t seed)
{
    std::vector<float32> v(float32_edges());
    PatternSource<float32> src(seed);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 8 * kRandoms; i++) {
        float32 a = src.next();
        // Three of four patterns get a biased exponent from 97 to 146, that is 2^-30 to 2^19. This
        // reaches below the smallest half denormal, 2^-24, and above the overflow point near 2^16.
        // Sign and fraction are kept, and every fourth pattern stays as drawn.
        if (i % 4) {
            uint32_t exp = 127 - 30 + rng() % 50;
            a = (a & ~Format<float32>::exp_mask) | (exp << 23);
        }
        v.push_back(a);
    }
    return v;
}

TEST_F(HalfHost, NarrowingFromFloat32MatchesVcvtps2ph)
{
    const auto modes = half_modes();
    for (float32 a : half_range_patterns(201)) {
        for (const auto &m : modes) {
            ASSERT_TRUE(narrow_matches(a, m));
        }
    }
}

// The host's correctly rounded binary64 to binary16 conversion: through
// binary32 rounded to odd (truncated, last bit set when inexact), which keeps
// enough of the value, and of its inexactness, for F16C's rounding in any
// mode to give the direct result with the direct flags.
host::Result<float16> host_narrow_double(float64 e, host::Mode m)
{
    // DAZ applies in this step because it is the one that sees the original binary64 operand.
    auto rz = host::cvtsd2ss(e, {float_round_to_zero, false, m.daz});
    float32 odd = rz.value;
    // Setting the last bit marks that something nonzero was cut off. Take 1 + 2^-11 + 2^-40:
    // rounding to nearest binary32 gives 0x3f801000, a tie that F16C would send to 0x3c00. The odd
    // value 0x3f801001 lies above the tie and gives the correct 0x3c01.
    if ((rz.flags & float_flag_inexact) && !is_nan(odd)) {
        odd |= 1;
    }
    // DAZ must be off here. A normal binary64 value such as 2^-140 is a denormal in binary32, and
    // flushing it would lose the underflow and inexact flags, and the 0x0001 that rounding up has
    // to give.
    auto out = host::cvtps2ph(odd, {m.rounding, false, false});
    // From the first step only invalid counts, since its overflow and underflow refer to the
    // binary32 range. Its inexactness is not lost: the odd last bit lies below the bits a half
    // keeps, so the second step raises inexact itself.
    return {out.value, (uint8_t)((rz.flags & float_flag_invalid) | out.flags)};
}

TEST_F(HalfHost, NarrowingFromFloat64MatchesHost)
{
    const auto modes = half_modes();
    PatternSource<float64> src(202);
    std::mt19937_64 rng(203);
    for (int i = 0; i < 8 * kRandoms; i++) {
        float64 a = src.next();
        // Same scheme as for binary32, with biased exponents 993 to 1042, again 2^-30 to 2^19, in
        // three of four operands.
        if (i % 4) {
            uint64_t exp = 1023 - 30 + rng() % 50;
            a = (a & ~Format<float64>::exp_mask) | (exp << 52);
        }
        for (const auto &m : modes) {
            FloatStatus s = host::status_for(m);
            float16 z = float64_to_float16(a, true, &s);
            auto want = host_narrow_double(a, m);
            // The first host step already quiets a signaling NaN, so the quiet bit is taken out of
            // the final half. 0x7ff0000000000001 would be left as 0x7c00, the encoding of
            // infinity, and is expected as 0xfe00.
            if (is_nan(a) && !(a & Format<float64>::quiet_bit)) {
                want.value &= ~0x0200;
                if ((want.value & 0x3ff) == 0) {
                    want.value = 0xfe00;
                }
            }
            ASSERT_EQ(z, want.value) << hex(a) << " " << describe(m);
            ASSERT_EQ(s.exception_flags & host::ieee_flags, want.flags)
                << hex(a) << " " << describe(m);
        }
    }
}

// The alternative format agrees with binary16 wherever binary16 does not
// overflow; above, its exponent 31 is the binary16 encoding of half the
// value with the exponent raised by one.
TEST_F(HalfHost, AlternativeFormatNarrowingExtendsTheRange)
{
    for (float32 a : half_range_patterns(204)) {
        // The alternative format encodes neither NaN nor infinity, so the host result says nothing
        // about them. NarrowingEdges checks these inputs against constants.
        if (is_nan(a) || (a & 0x7fffffff) == 0x7f800000) {
            continue;
        }
        for (int r = 0; r < 4; r++) {
            host::Mode m{(FloatRoundingMode)r, false, false};
            FloatStatus s = host::status_for(m);
            float16 z = float32_to_float16(a, false, &s);
            auto want = host::cvtps2ph(a, m);
            if (want.flags & float_flag_overflow) {
                // Lowering the exponent field by one halves the value without rounding. Only
                // operands large enough to overflow binary16 get here, so the field cannot run
                // out.
                float32 half_a = a - (1u << 23);
                auto h2 = host::cvtps2ph(half_a, m);
                // The alternative range ends below 2^17, which is 0x48000000. A smaller operand
                // can still round past it, which shows as half of it overflowing binary16: 131040
                // halves to 65520, a tie that rounds up to 65536.
                bool beyond = (a & 0x7fffffff) >= 0x48000000 || (h2.flags & float_flag_overflow);
                if (beyond) {
                    // Out of range, the result is the largest magnitude with the operand's sign in
                    // every rounding mode, and invalid is the only flag, with neither overflow nor
                    // inexact.
                    want.value = (float16)((a >> 16 & 0x8000) | 0x7fff);
                    want.flags = float_flag_invalid;
                } else {
                    // Adding 0x400 raises the exponent field by one and so undoes the halving.
                    // 65536 halves to 32768, which is 0x7800, and the expected result is 0x7c00.
                    want.value = (float16)(h2.value + 0x400);
                    want.flags = h2.flags;
                }
            }
            ASSERT_EQ(z, want.value) << hex(a) << " mode " << r;
            ASSERT_EQ(s.exception_flags & host::ieee_flags, want.flags)
                << hex(a) << " mode " << r << " host " << hex(host::cvtps2ph(a, m).flags);
        }
    }
}

TEST(HalfConversions, AlternativeFormatWideningOfEveryValue)
{
    for (uint32_t i = 0; i < 0x10000; i++) {
        float16 h = (float16)i;
        FloatStatus s{};
        float32 z = float16_to_float32(h, false, &s);
        EXPECT_EQ(s.exception_flags, 0);
        // Below exponent 31 both formats encode the same values, so the IEEE path of the same
        // function serves as reference.
        if ((h & 0x7c00) != 0x7c00) {
            FloatStatus t{};
            ASSERT_EQ(z, float16_to_float32(h, true, &t)) << hex(h);
            continue;
        }
        // Exponent 31 is an ordinary power-of-two range here: 0x7c00 is 65536 and 0x7fff is
        // 1.9990234375 * 65536 = 131008. The sign is applied to the finished magnitude and the
        // comparison is on bits.
        float want = std::ldexp(1.0f + (h & 0x3ff) / 1024.0f, 16);
        ASSERT_EQ(z, std::bit_cast<float32>((h & 0x8000) ? -want : want)) << hex(h);
        FloatStatus t{};
        ASSERT_EQ(float16_to_float64(h, false, &t), float32_to_float64(z, &t)) << hex(h);
    }
}

// One narrowing with its expected bits and its complete flag set; ieee selects binary16 when true
// and the alternative format when false.
struct NarrowCase {
    float32 a;
    bool ieee;
    FloatRoundingMode mode;
    float16 want;
    uint8_t flags;
};

TEST(HalfConversions, NarrowingEdges)
{
    // Constants replace the host because F16C has no alternative format, no round to odd and no
    // mode 9. Among the rows, 0x33800000 is 2^-24, exactly the smallest denormal, and 0x33000000
    // is 2^-25, a tie with zero that goes to even. In the alternative format NaNs become zeros
    // that keep their sign.
    const NarrowCase cases[] = {
        // 65520 is a tie that rounds up to 65536.
        {0x477ff000, true, float_round_nearest_even, 0x7c00,
         float_flag_overflow | float_flag_inexact},
        {0x477ff000, false, float_round_nearest_even, 0x7c00, float_flag_inexact},
        {0x7f800000, false, float_round_nearest_even, 0x7fff, float_flag_invalid},
        {0xff800000, false, float_round_nearest_even, 0xffff, float_flag_invalid},
        {0x7fc00000, false, float_round_nearest_even, 0x0000, float_flag_invalid},
        {0xffc00000, false, float_round_nearest_even, 0x8000, float_flag_invalid},
        {0x33800000, true, float_round_nearest_even, 0x0001, 0},
        {0x33000000, true, float_round_nearest_even, 0x0000,
         float_flag_underflow | float_flag_inexact},
        // The largest alternative value, and beyond it.
        {0x47ffe000, false, float_round_nearest_even, 0x7fff, 0},
        {0x47fff000, false, float_round_nearest_even, 0x7fff, float_flag_invalid},
        {0x47fff000, false, float_round_to_zero, 0x7fff, float_flag_inexact},
        // Overflow toward zero stops at the largest finite value; away from
        // zero it gives infinity.
        {0x47800000, true, float_round_to_zero, 0x7bff, float_flag_overflow | float_flag_inexact},
        {0xc7800000, true, float_round_up, 0xfbff, float_flag_overflow | float_flag_inexact},
        {0xc7800000, true, float_round_down, 0xfc00, float_flag_overflow | float_flag_inexact},
        {0x47800000, true, float_round_to_odd, 0x7bff, float_flag_overflow | float_flag_inexact},
        // Round to odd and unknown modes truncate.
        {0x3f801000, true, float_round_to_odd, 0x3c00, float_flag_inexact},
        {0x3f803000, true, (FloatRoundingMode)9, 0x3c01, float_flag_inexact},
        // Far below the range, a directed rounding away from zero still
        // gives the smallest denormal.
        {0x2f800000, true, float_round_up, 0x0001, float_flag_underflow | float_flag_inexact},
        {0x8f800000, true, float_round_down, 0x8001, float_flag_underflow | float_flag_inexact},
        {0x00000001, true, float_round_up, 0x0001, float_flag_underflow | float_flag_inexact},
        {0x00000001, true, float_round_nearest_even, 0x0000,
         float_flag_underflow | float_flag_inexact},
    };
    for (const auto &c : cases) {
        FloatStatus s{};
        s.rounding_mode = c.mode;
        EXPECT_EQ(float32_to_float16(c.a, c.ieee, &s), c.want) << hex(c.a) << " ieee " << c.ieee;
        // No mask is applied here, so a flag outside the IEEE set would fail the row too.
        EXPECT_EQ(s.exception_flags, c.flags) << hex(c.a) << " ieee " << c.ieee;
    }
}

TEST(HalfConversions, FlushesInputsButNeverResults)
{
    FloatStatus s{};
    s.flush_inputs_to_zero = true;
    // The flags tell flushing from rounding: without DAZ this tiny operand would also give 0x8000,
    // but with underflow and inexact. Flushing keeps the sign and raises input-denormal alone.
    EXPECT_EQ(float32_to_float16(0x80000001, true, &s), 0x8000);
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);
    EXPECT_EQ(float16_flush_input_denormal(0x8001, &s), 0x8000);
    // Widening reads half denormals as they are.
    s = FloatStatus{};
    s.flush_inputs_to_zero = true;
    EXPECT_EQ(float16_to_float32(0x0001, true, &s), 0x33800000u);
    EXPECT_EQ(s.exception_flags, 0);
    s = FloatStatus{};
    s.flush_to_zero = true;
    // 2^-24 is exactly the smallest half denormal. If the conversion obeyed FTZ the result would
    // be zero, so 0x0001 without flags shows that it does not.
    EXPECT_EQ(float32_to_float16(0x33800000, true, &s), 0x0001);
    EXPECT_EQ(s.exception_flags, 0);
}

TEST(HalfConversions, WideningEdges)
{
    // One status serves the whole test. The zero check therefore covers the four conversions
    // before it, and the signaling NaN has to come last because it raises invalid.
    FloatStatus s{};
    EXPECT_EQ(float16_to_float32(0x7c00, false, &s), 0x47800000u);
    EXPECT_EQ(float16_to_float32(0x7c00, true, &s), 0x7f800000u);
    EXPECT_EQ(float16_to_float32(0x0001, true, &s), 0x33800000u);
    EXPECT_EQ(float16_to_float64(0xfc00, true, &s), 0xfff0000000000000u);
    EXPECT_EQ(s.exception_flags, 0);
    EXPECT_EQ(float16_to_float32(0x7c01, true, &s), 0x7f802000u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
}

// ---- binary16 arithmetic -----------------------------------------------------

float32 widen(float16 h)
{
    // The widening is exact, so the rounding mode is irrelevant, but the flags are dropped.
    // host_half_op makes its own conversion because it needs the invalid flag of a signaling NaN.
    return host::cvtph2ps(h, {float_round_nearest_even, false, false}).value;
}

// The host's result of a binary16 operation computed in binary64 (exact for
// +, -, *) and narrowed through binary32 with F16C, all flags gathered.
host::Result<float16> host_half_op(char op, float16 a, float16 b, host::Mode m)
{
    const host::Mode exact{float_round_nearest_even, false, false};
    uint8_t flags = 0;
    // Square root has one operand. Replacing b by zero stops a signaling NaN in the unused operand
    // from adding an invalid flag that the library would not raise.
    auto wa = host::cvtph2ps(a, exact), wb = host::cvtph2ps(op == 'r' ? 0 : b, exact);
    flags |= wa.flags | wb.flags;
    float32 narrow;
    if (op == '/' || op == 'r') {
        // Correctly rounded binary32 quotient and root: 24 >= 2 * 11 + 2.
        auto q = op == '/' ? host::divss(wa.value, wb.value, m) : host::sqrtss(wa.value, m);
        flags |= q.flags;
        narrow = q.value;
    } else {
        // Binary64 holds these results exactly: a product needs at most 22 bits, and a sum of
        // finite halves spans from 2^-24 to below 2^17, which is 41 bits.
        float64 da = host::cvtss2sd(wa.value, exact).value,
                db = host::cvtss2sd(wb.value, exact).value;
        auto r = op == '+'   ? host::addsd(da, db, m)
                 : op == '-' ? host::subsd(da, db, m)
                             : host::mulsd(da, db, m);
        // Each step rounds in the same mode m, so two directed roundings go the same way and end
        // where a single one would.
        auto n = host::cvtsd2ss(r.value, m);
        flags |= r.flags | n.flags;
        narrow = n.value;
    }
    auto out = host::cvtps2ph(narrow, m);
    // Flags of all steps are joined because an early step may round to a value that the later one
    // narrows exactly, and its inexact flag would otherwise be missing.
    return {out.value, (uint8_t)(flags | out.flags)};
}

// Pairs the library function with the character by which host_half_op picks the matching host
// operation; 'r' stands for square root.
struct HalfOp {
    char op;
    float16 (*soft)(float16, float16, FloatStatus *);
};

// Gives square root the two-operand signature of HalfOp; the second operand is ignored.
float16 half_sqrt(float16 a, float16, FloatStatus *s)
{
    return float16_sqrt(a, s);
}

TEST_F(HalfHost, ArithmeticMatchesHostNarrowing)
{
    const HalfOp ops[] = {{'+', float16_add},
                          {'-', float16_sub},
                          {'*', float16_mul},
                          {'/', float16_div},
                          {'r', half_sqrt}};
    std::mt19937_64 rng(211);
    std::vector<std::pair<float16, float16>> pairs;
    const float16 edges16[] = {0x0000, 0x8000, 0x0001, 0x03ff, 0x0400, 0x3c00, 0xbc00,
                               0x3c01, 0x3bff, 0x7bff, 0xfbff, 0x7c00, 0xfc00, 0x7e00,
                               0xfe01, 0x7d00, 0x1000, 0x0200, 0x4000, 0x5640};
    for (float16 a : edges16) {
        for (float16 b : edges16) {
            pairs.emplace_back(a, b);
        }
    }
    for (int i = 0; i < 16 * kRandoms; i++) {
        float16 a = (float16)rng();
        // Even rounds give b the exponent of a with a random sign and fraction, so sums cancel
        // heavily and quotients lie near one. The two masks do not overlap, so the addition cannot
        // carry. Odd rounds draw b independently.
        float16 b = i % 2 ? (float16)rng() : (float16)((a & 0x7c00) + (rng() & 0x83ff));
        pairs.emplace_back(a, b);
    }
    for (const auto &o : ops) {
        for (auto [a, b] : pairs) {
            for (int r = 0; r < 4; r++) {
                host::Mode m{(FloatRoundingMode)r, false, false};
                FloatStatus s = host::status_for(m);
                float16 z = o.soft(a, b, &s);
                auto want = host_half_op(o.op, a, b, m);
                // Host and library may pick different operands when both are NaNs, so either
                // payload is accepted once quieted. The flags must still match. Square root is
                // left out because its b takes no part.
                if (o.op != 'r' && half_is_nan(a) && half_is_nan(b)) {
                    // Two NaNs: the library's own choice, made quiet.
                    FloatStatus t{};
                    ASSERT_TRUE(z == float16_silence_nan(a, &t) || z == float16_silence_nan(b, &t));
                    ASSERT_EQ(s.exception_flags & host::ieee_flags, want.flags);
                    continue;
                }
                ASSERT_EQ(z, want.value) << o.op << " " << hex(a) << " " << hex(b) << " mode " << r;
                ASSERT_EQ(s.exception_flags & host::ieee_flags, want.flags)
                    << o.op << " " << hex(a) << " " << hex(b) << " mode " << r;
            }
        }
    }
}

TEST_F(HalfHost, MulAddMatchesExactSumNarrowed)
{
    // Only triples whose a * b + c binary64 holds exactly (checked with an
    // error-free sum), then narrowed by the host.
    std::mt19937_64 rng(212);
    // Counts comparisons, one per mode, so that the exactness filter cannot quietly empty the
    // test. The check at the end wants more than 16000 of at most 256000.
    int tested = 0;
    for (int i = 0; i < 16 * kRandoms; i++) {
        float16 a = (float16)rng(), b = (float16)rng();
        // Even rounds put c near the size of the product by adding the exponent fields and
        // removing one bias: 0x4000 + 0x4000 - 0x3c00 = 0x4400, as 2 * 2 = 4. The random low
        // twelve bits fill the fraction and raise the exponent by up to three.
        float16 c =
            i % 2 ? (float16)rng()
                  : (float16)(((a & 0x7c00) + (b & 0x7c00) - 0x3c00 + (rng() & 0x0fff)) ^ 0x8000);
        if (half_is_nan(a) || half_is_nan(b) || half_is_nan(c)) {
            continue;
        }
        double x = std::bit_cast<float>(widen(a)), y = std::bit_cast<float>(widen(b)),
               w = std::bit_cast<float>(widen(c));
        double p = x * y;
        double sum = p + w;
        double bb = sum - p;
        // The parenthesized sum is the rounding error of p + w, zero when binary64 held the result
        // exactly. Infinity times zero makes p a NaN, whose error term compares unequal to zero,
        // so that triple is skipped as well.
        if (std::isinf(p) || std::isinf(w) || (p - (sum - bb)) + (w - bb) != 0) {
            continue;
        }
        for (int r = 0; r < 4; r++) {
            host::Mode m{(FloatRoundingMode)r, false, false};
            FloatStatus s = host::status_for(m);
            float16 z = float16_muladd(a, b, c, 0, &s);
            uint64_t bits = std::bit_cast<uint64_t>(sum);
            if (sum == 0) {
                // An exact zero sum of opposite-signed terms is -0 only
                // rounding down; the host's + gives the same sign rule.
                bits = host::addsd(std::bit_cast<uint64_t>(p), std::bit_cast<uint64_t>(w), m).value;
            }
            // The sum is exact, so this narrowing is the only rounding, just as a fused
            // multiply-add rounds once.
            auto want = host_narrow_double(bits, m);
            ASSERT_EQ(z, want.value) << hex(a) << " " << hex(b) << " " << hex(c) << " mode " << r;
            ASSERT_EQ(s.exception_flags & host::ieee_flags, want.flags)
                << hex(a) << " " << hex(b) << " " << hex(c) << " mode " << r;
            tested++;
        }
    }
    EXPECT_GT(tested, 4 * kRandoms);
}

TEST_F(HalfHost, RoundToIntAndIntegerConversionsMatchHost)
{
    for (uint32_t i = 0; i < 0x10000; i++) {
        float16 h = (float16)i;
        float32 w = widen(h);
        for (int r = 0; r < 4; r++) {
            host::Mode m{(FloatRoundingMode)r, false, false};
            FloatStatus s = host::status_for(m);
            float16 z = float16_round_to_int(h, &s);
            auto rr = host::roundss(w, m);
            // Narrowing back is exact: halves from 1024 up are already integers, and smaller ones
            // round to at most 1024. Only the flags of roundss are therefore compared.
            auto back = host::cvtps2ph(rr.value, m);
            // widen has already quieted a signaling NaN and dropped its invalid flag, so the host
            // side cannot supply the expected flags for it.
            if (!half_is_signaling(h)) {
                ASSERT_EQ(z, back.value) << hex(h) << " mode " << r;
                ASSERT_EQ(s.exception_flags & host::ieee_flags, rr.flags)
                    << hex(h) << " mode " << r;
            }

            s = host::status_for(m);
            int32_t k = float16_to_int32(h, &s);
            auto hk = host::cvtss2si32(w, m);
            // The library turns a NaN into INT32_MAX, while the host instruction returns
            // 0x80000000, so NaNs are checked against the constant.
            if (half_is_nan(h)) {
                ASSERT_EQ(k, INT32_MAX) << hex(h);
            } else if (!(hk.flags & float_flag_invalid)) {
                ASSERT_EQ(k, hk.value) << hex(h) << " mode " << r;
                ASSERT_EQ(s.exception_flags & host::ieee_flags, hk.flags)
                    << hex(h) << " mode " << r;
            }

            s = host::status_for(m);
            int16_t k16 = float16_to_int16_round_to_zero(h, &s);
            auto hk16 = host::cvttss2si32(w, m);
            // The host truncates to 32 bits, so the int16 range is tested here. 40000 converts
            // without a flag on the host but does not fit, and the library must then raise invalid
            // and nothing else. -32768 still fits.
            if (!half_is_nan(h) && !(hk16.flags & float_flag_invalid) && hk16.value >= INT16_MIN &&
                hk16.value <= INT16_MAX) {
                ASSERT_EQ(k16, hk16.value) << hex(h);
                ASSERT_EQ(s.exception_flags & host::ieee_flags, hk16.flags) << hex(h);
            } else {
                ASSERT_EQ(s.exception_flags & host::ieee_flags, float_flag_invalid) << hex(h);
            }
        }
    }
}

TEST_F(HalfHost, FromIntegersMatchHostNarrowing)
{
    for (uint64_t x : integer_patterns(213)) {
        for (int r = 0; r < 4; r++) {
            host::Mode m{(FloatRoundingMode)r, false, false};
            FloatStatus s = host::status_for(m);
            float16 z = int64_to_float16((int64_t)x, &s);
            // Integers in the half range are exact in binary32; larger ones
            // overflow whatever the first rounding did.
            auto f = host::cvtsi2ss64((int64_t)x, m);
            auto want = host::cvtps2ph(f.value, m);
            ASSERT_EQ(z, want.value) << hex(x) << " mode " << r;
            ASSERT_EQ(s.exception_flags & host::ieee_flags,
                      (f.flags | want.flags) & host::ieee_flags)
                << hex(x);

            s = host::status_for(m);
            // Reuses the low 16 bits of the pattern, zero-extended for the host so the operand is
            // never negative. Values close to 65535 can still overflow binary16, depending on the
            // rounding mode.
            z = uint16_to_float16((uint16_t)x, &s);
            f = host::cvtsi2ss64((uint16_t)x, m);
            want = host::cvtps2ph(f.value, m);
            ASSERT_EQ(z, want.value) << hex(x) << " mode " << r;
            ASSERT_EQ(s.exception_flags & host::ieee_flags,
                      (f.flags | want.flags) & host::ieee_flags)
                << hex(x);
        }
    }
}

TEST(HalfArithmetic, Edges)
{
    FloatStatus s{};
    // 65504 + 16 overflows to infinity.
    EXPECT_EQ(float16_add(0x7bff, 0x4c00, &s), 0x7c00);
    EXPECT_EQ(s.exception_flags, float_flag_overflow | float_flag_inexact);
    s = FloatStatus{};
    // 65535 lies above 65520, the midpoint between the largest half and 65536, so rounding to
    // nearest gives infinity. -32768 below is a power of two and converts exactly to 0xf800.
    EXPECT_EQ(uint16_to_float16(65535, &s), 0x7c00);
    EXPECT_EQ(s.exception_flags, float_flag_overflow | float_flag_inexact);
    s = FloatStatus{};
    EXPECT_EQ(int16_to_float16(-32768, &s), 0xf800);
    EXPECT_EQ(s.exception_flags, 0);
    // Binary16 arithmetic flushes its results, unlike the conversions.
    s = FloatStatus{};
    s.flush_to_zero = true;
    // 2^-14 * 0.5 is 2^-15, exactly representable as the denormal 0x0200. The zero therefore comes
    // from FTZ alone, and output-denormal is raised without underflow or inexact.
    EXPECT_EQ(float16_mul(0x0400, 0x3800, &s), 0x0000);
    EXPECT_EQ(s.exception_flags, float_flag_output_denormal);
}

} // namespace
