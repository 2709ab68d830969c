// 80-bit extended precision against the host x87 unit, plus the behaviour on
// encodings and modes the x87 does not share.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fpu/softfloat.h"
#include "host-x87.h"
#include "mismatches.h"

namespace {

constexpr uint64_t J = UINT64_C(0x8000000000000000); // the explicit integer bit
// Flags outside the host's set, such as input_denormal, are masked out of the library's status
// before the two are compared.
constexpr uint8_t ieee = x87::ieee_flags;

// Puts the fields together as they are given. Nothing is normalised, so it can also build
// encodings that are not valid numbers, which several tests below need.
Float80 f80(bool sign, int32_t exp, uint64_t sig)
{
    return pack_float80(sign, exp, sig);
}

// Compares encodings and not values. This tells +0 from -0 and checks NaN payloads, and it
// separates a pseudo-denormal from the normal number of equal value.
bool same(Float80 a, Float80 b)
{
    return a.significand == b.significand && a.sign_exponent == b.sign_exponent;
}

std::string hex(Float80 a)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%04x:%016" PRIx64, a.sign_exponent, a.significand);
    return buf;
}

// The exponent bias is 0x3fff, so this encodes 1.0. The default NaN next to it is negative and
// quiet: bit 63 is the integer bit and bit 62 the quiet bit.
const Float80 one = f80(0, 0x3fff, J);
const Float80 default_nan = f80(1, 0x7fff, UINT64_C(0xc000000000000000));

// Operands that sit on the edges of the format and of rounding.
std::vector<Float80> edge_values()
{
    std::vector<Float80> v;
    // Low bits are placed around the reduced precisions. With 53 bits the last kept bit is bit 11,
    // so J | 1 << 10 is exactly halfway and J | 1 << 11 is the odd neighbour of J. With 24 bits
    // the same roles fall to bits 39 and 40.
    const uint64_t sigs[] = {J,
                             J | 1,
                             ~UINT64_C(0),
                             J | (UINT64_C(1) << 10),
                             J | (UINT64_C(1) << 11),
                             J | UINT64_C(0x400),
                             J | (UINT64_C(1) << 39),
                             J | (UINT64_C(1) << 40),
                             UINT64_C(0xc000000000000000),
                             UINT64_C(0xaaaaaaaaaaaaaaaa)};
    // Exponent 1 is the smallest normal one and 0x7ffe the largest finite one. At 0x403e, which is
    // 0x3fff + 63, the lowest significand bit is worth 1, so each value there is an integer.
    const int32_t exps[] = {1, 2, 0x3ffe, 0x3fff, 0x4000, 0x403e, 0x7ffd, 0x7ffe};
    for (bool s : {false, true}) {
        v.push_back(f80(s, 0, 0));                                 // zero
        v.push_back(f80(s, 0, 1));                                 // smallest denormal
        v.push_back(f80(s, 0, ~J));                                // largest denormal
        v.push_back(f80(s, 0x7fff, J));                            // infinity
        v.push_back(f80(s, 0x7fff, UINT64_C(0xc000000000000001))); // quiet NaN
        v.push_back(f80(s, 0x7fff, J | 5));                        // signalling NaN
        for (int32_t e : exps) {
            for (uint64_t sig : sigs) {
                v.push_back(f80(s, e, sig));
            }
        }
        // binary32 and binary64 values at the ends of their exponent ranges
        // and just outside, with the shortest and longest significands.
        for (int32_t e : {0x3f80, 0x3f81, 0x407e, 0x407f, 0x3c00, 0x3c01, 0x43fe, 0x43ff}) {
            // Shifting all ones left by 40 leaves the longest 24-bit significand, and by 11 the
            // longest 53-bit one. Exponents 0x3f81 and 0x407e are the ends of the normal binary32
            // range, 2^-126 and 2^127; 0x3c01 and 0x43fe are 2^-1022 and 2^1023 for binary64.
            for (uint64_t sig : {J, ~UINT64_C(0) << 40, ~UINT64_C(0) << 11}) {
                v.push_back(f80(s, e, sig));
            }
        }
    }
    // Each sign contributes 6 special values, 8 * 10 combinations and 8 * 3 more, 220 values in
    // all. Pairing the list with itself gives 48,400 operand pairs, so an added value makes the
    // tests that use pairs grow noticeably.
    return v;
}

// Random operands weighted toward the interesting parts of the format.
struct Gen {
    // The seed is fixed, so each new Gen starts the same sequence again and a mismatch can be met
    // on the next run.
    std::mt19937_64 rng{0x5eed80};

    // Each branch leaves bit 63 set, so the result suits a normal number. Three of the six cases
    // fall to the default, which keeps all random bits.
    uint64_t significand()
    {
        uint64_t r = rng();
        switch (rng() % 6) {
        case 0:
            // The shift count is at most 63, which keeps the shift defined. A count of 4 gives the
            // mask 15, so just the four lowest bits can be set beside J.
            return J | (r & ((UINT64_C(1) << (rng() % 64)) - 1)); // few low bits
        case 1:
            return ~UINT64_C(0) << (rng() % 64); // a run of ones from the top
        case 2:
            return J | (r << (rng() % 64)); // few high bits
        default:
            return J | r;
        }
    }

    // Returns a biased exponent from 0 to 0x7ffe. 0x7fff is left out, because infinities and NaNs
    // are made in value(). Five of the eight cases stay within about 100 of the exponent of 1.0,
    // where operands interact.
    int32_t exponent()
    {
        switch (rng() % 8) {
        case 0:
            return (int32_t)(rng() % 70); // around the denormal range
        case 1:
            return 0x7ffe - (int32_t)(rng() % 70); // around overflow
        case 2:
            return (int32_t)(rng() % 0x7fff);
        default:
            return 0x3fff + (int32_t)(rng() % 200) - 100;
        }
    }

    Float80 value()
    {
        // Sign, exponent and significand are drawn in separate statements, which fixes their
        // order. As arguments of a single call the order would be up to the compiler.
        bool sign = rng() & 1;
        int32_t exp = exponent();
        uint64_t sig = significand();
        if (exp == 0) {
            sig &= ~J; // keep pseudo-denormals for their own tests
        }
        // About one value in 64 replaces the drawn one with infinity or a NaN. For NaNs bit 62 is
        // random, so both quiet and signalling ones turn up.
        if (rng() % 64 == 0) {
            return f80(sign, 0x7fff, rng() % 2 ? J : J | (rng() >> 1)); // inf / NaN
        }
        return f80(sign, exp, sig);
    }

    // A second operand near the first, for cancellation and carries.
    Float80 near(Float80 a)
    {
        if (rng() % 2) {
            return value();
        }
        // Stays within two binades of a. The clamp keeps the exponent in the normal range even
        // when a is a denormal or an infinity, which goes with setting the integer bit below.
        int32_t exp = float80_exp(a) + (int32_t)(rng() % 5) - 2;
        exp = std::clamp(exp, 1, 0x7ffe);
        // Shifting the random word right by up to 63 limits the flipped bits to the low end: a
        // shift of 60 touches at most the four lowest. Subtracting such neighbours cancels the
        // leading bits.
        uint64_t sig = rng() % 2 ? a.significand ^ (rng() >> (rng() % 64)) : significand();
        // The integer bit is forced because the XOR above may have cleared it, and a normal
        // exponent without it is not a valid number. The sign is drawn freshly, so both sums and
        // differences occur.
        return f80(rng() & 1, exp, sig | J);
    }
};

// Crosses the host's four rounding modes with its three precisions. The precisions are named after
// the format widths: 80 keeps 64 significand bits, 64 keeps 53 and 32 keeps 24. Ties away from
// zero is absent because the x87 cannot be set to it.
const x87::Mode all_modes[] = {
    {float_round_nearest_even, 80}, {float_round_down, 80},         {float_round_up, 80},
    {float_round_to_zero, 80},      {float_round_nearest_even, 64}, {float_round_down, 64},
    {float_round_up, 64},           {float_round_to_zero, 64},      {float_round_nearest_even, 32},
    {float_round_down, 32},         {float_round_up, 32},           {float_round_to_zero, 32},
};

using fputest::Mismatches;

std::string mode_text(x87::Mode m)
{
    return "mode " + std::to_string(m.rounding) + " precision " + std::to_string(m.precision);
}

using SoftBinary = Float80 (*)(Float80, Float80, FloatStatus *);
using HostBinary = x87::Result<Float80> (*)(Float80, Float80, x87::Mode);

// Runs one operand pair on both sides and records any difference in value bits or IEEE flags. It
// does not stop the test, so one run can collect several mismatches. The tests never read the
// collector back, so reporting is up to Mismatches itself.
void check_binary(Mismatches &bad, SoftBinary soft, HostBinary host, Float80 a, Float80 b,
                  x87::Mode m)
{
    // A new status for each operation, because flags add up in it and would otherwise mix with
    // those of earlier pairs.
    FloatStatus s = x87::status_for(m);
    Float80 z = soft(a, b, &s);
    x87::Result<Float80> h = host(a, b, m);
    if (!same(z, h.value) || (s.exception_flags & ieee) != h.flags) {
        bad.add(hex(a) + " , " + hex(b) + " " + mode_text(m) + ": soft " + hex(z) + " flags " +
                std::to_string(s.exception_flags & ieee) + ", host " + hex(h.value) + " flags " +
                std::to_string(h.flags));
    }
}

struct BinaryCase {
    const char *name;
    SoftBinary soft;
    HostBinary host;
};

// Shared by the sweep over ordinary operands and the one over non-canonical encodings, so a row
// added here is covered by both.
const BinaryCase binary_cases[] = {
    {"add", float80_add, x87::fadd},
    {"sub", float80_sub, x87::fsub},
    {"mul", float80_mul, x87::fmul},
    {"div", float80_div, x87::fdiv},
};

// ---- Against the host x87 ----------------------------------------------------

TEST(Float80HostTest, ArithmeticMatchesX87InEveryModeAndPrecision)
{
    std::vector<Float80> edges = edge_values();
    for (const BinaryCase &c : binary_cases) {
        Mismatches bad{c.name};
        // Created once per operation, so add, sub, mul and div see the same random operands.
        // Across the modes the sequence runs on, which gives each mode different ones: 12 * 3000 =
        // 36,000 pairs per operation.
        Gen gen;
        for (x87::Mode m : all_modes) {
            for (Float80 a : edges) {
                for (Float80 b : edges) {
                    check_binary(bad, c.soft, c.host, a, b, m);
                }
            }
            for (int i = 0; i < 3000; i++) {
                Float80 a = gen.value();
                check_binary(bad, c.soft, c.host, a, gen.near(a), m);
            }
        }
    }
}

TEST(Float80HostTest, SqrtMatchesX87)
{
    Mismatches bad{"sqrt"};
    Gen gen;
    std::vector<Float80> values = edge_values();
    for (int i = 0; i < 4000; i++) {
        values.push_back(gen.value());
    }
    // The values are drawn before this loop, so each of them is tried in all twelve modes.
    for (x87::Mode m : all_modes) {
        for (Float80 a : values) {
            FloatStatus s = x87::status_for(m);
            Float80 z = float80_sqrt(a, &s);
            x87::Result<Float80> h = x87::fsqrt(a, m);
            if (!same(z, h.value) || (s.exception_flags & ieee) != h.flags) {
                bad.add(hex(a) + " " + mode_text(m) + ": soft " + hex(z) + " host " + hex(h.value));
            }
        }
    }
}

// Exact squares and near-squares, where the root sits on or next to a
// rounding boundary.
TEST(Float80HostTest, SqrtOfNearSquaresMatchesX87)
{
    Mismatches bad{"sqrt near squares"};
    std::mt19937_64 rng(7);
    for (x87::Mode m : all_modes) {
        for (int i = 0; i < 500; i++) {
            // Forces r into the range 2^31 to 2^32 - 1. Its square is then at least 2^62 and stays
            // below 2^64, so the multiplication cannot wrap.
            uint64_t r = (rng() >> 32) | (UINT64_C(1) << 31);
            uint64_t sq = r * r; // 63 or 64 bits
            // Leading one to bit 63, and an exponent that keeps the value
            // sq * 4^m, a perfect square.
            int shift = count_leading_zeros64(sq);
            uint64_t sig = sq << shift;
            // With k from -10 to 10 the value is sq * 4^k, and the subtracted shift makes up for
            // moving the leading bit. For r = 2^31 the square 2^62 is shifted by 1 to J, and k = 0
            // gives exponent 0x3fff + 62, whose root is exactly 2^31. An odd power of two would no
            // longer be a square.
            int32_t exp = 0x3fff + 63 - shift + 2 * ((int32_t)(rng() % 21) - 10);
            // The root of the exact square needs no rounding, while the neighbours on either side
            // have roots just below and just above it, where a wrong rounding or a missing inexact
            // flag would show.
            for (int64_t delta : {-1, 0, 1}) {
                Float80 a = f80(0, exp, sig + delta);
                // When sig is exactly J, subtracting 1 clears the integer bit and would leave an
                // encoding that is not a valid number. Such operands have their own test.
                if (!(a.significand & J)) {
                    continue;
                }
                FloatStatus s = x87::status_for(m);
                Float80 z = float80_sqrt(a, &s);
                x87::Result<Float80> h = x87::fsqrt(a, m);
                if (!same(z, h.value) || (s.exception_flags & ieee) != h.flags) {
                    bad.add(hex(a) + " " + mode_text(m) + ": soft " + hex(z) + " host " +
                            hex(h.value));
                }
            }
        }
    }
}

TEST(Float80HostTest, RemainderMatchesFprem1)
{
    Mismatches bad{"rem"};
    Gen gen;
    std::vector<Float80> edges = edge_values();
    // An IEEE remainder is always exact, so rounding mode and precision have no influence on it
    // and a single mode is enough.
    auto check = [&](Float80 a, Float80 b) {
        FloatStatus s = x87::status_for({float_round_nearest_even, 80});
        Float80 z = float80_rem(a, b, &s);
        x87::Result<Float80> h = x87::fprem1(a, b, {float_round_nearest_even, 80});
        if (!same(z, h.value) || (s.exception_flags & ieee) != h.flags) {
            bad.add(hex(a) + " rem " + hex(b) + ": soft " + hex(z) + " flags " +
                    std::to_string(s.exception_flags & ieee) + ", host " + hex(h.value) +
                    " flags " + std::to_string(h.flags));
        }
    };
    for (Float80 a : edges) {
        for (Float80 b : edges) {
            check(a, b);
        }
    }
    for (int i = 0; i < 20000; i++) {
        Float80 a = gen.value();
        Float80 b = gen.value();
        // Keep the exponent gap moderate so that the host loop stays short.
        int32_t gap = float80_exp(a) - float80_exp(b);
        // A dividend with exponent 0x7fff is infinity or a NaN and needs no reduction, whatever
        // the gap.
        if (gap > 600 && float80_exp(a) != 0x7fff) {
            // The replacement divisor lies 0 to 599 exponents below a. A gap above 600 means that
            // a has an exponent of at least 601, so the result is at least 2 and stays normal. The
            // integer bit is set because b may have been a zero or a denormal before.
            b = f80(float80_sign(b), float80_exp(a) - (int32_t)(gen.rng() % 600),
                    b.significand | J);
        }
        check(a, b);
        check(a, gen.near(a));
    }
}

TEST(Float80HostTest, RoundToIntMatchesFrndint)
{
    Mismatches bad{"round_to_int"};
    Gen gen;
    std::vector<Float80> values = edge_values();
    for (int i = 0; i < 4000; i++) {
        // Each draw is used twice, once as it is and once with its exponent moved into the range
        // 0x3ffe to 0x403f. That runs from values around 0.5, which are all fraction, to values
        // around 2^64, which have none.
        Float80 a = gen.value();
        values.push_back(a);
        // Exponents where the units bit lies inside the significand.
        values.push_back(
            f80(float80_sign(a), 0x3ffe + (int32_t)(gen.rng() % 66), a.significand | J));
    }
    for (x87::Mode m : all_modes) {
        for (Float80 a : values) {
            FloatStatus s = x87::status_for(m);
            Float80 z = float80_round_to_int(a, &s);
            x87::Result<Float80> h = x87::frndint(a, m);
            if (!same(z, h.value) || (s.exception_flags & ieee) != h.flags) {
                bad.add(hex(a) + " " + mode_text(m) + ": soft " + hex(z) + " host " + hex(h.value));
            }
        }
    }
}

// fscale ignores precision control, so the host is the oracle at full
// precision only.
TEST(Float80HostTest, ScalbnMatchesFscaleAtFullPrecision)
{
    Mismatches bad{"scalbn"};
    Gen gen;
    std::vector<Float80> values = edge_values();
    for (int i = 0; i < 3000; i++) {
        values.push_back(gen.value());
    }
    // From 1.0, a scale of 16383 reaches the largest finite exponent and -16445 the smallest
    // denormal. The whole range from smallest denormal to largest finite value spans less than
    // 32,830 binades, so 0x10000 in either direction takes any finite nonzero operand out of it.
    const int32_t ns[] = {0,      1,     -1,     63,    -64,    1000,    -1000,   16383,
                          -16383, 16444, -16445, 32766, -32766, 0x10000, -0x10000};
    for (int r = 0; r < 4; r++) {
        x87::Mode m{(FloatRoundingMode)r, 80};
        for (Float80 a : values) {
            for (int32_t n : ns) {
                FloatStatus s = x87::status_for(m);
                Float80 z = float80_scalbn(a, n, &s);
                x87::Result<Float80> h = x87::fscale(a, n, m);
                if (!same(z, h.value) || (s.exception_flags & ieee) != h.flags) {
                    bad.add(hex(a) + " n " + std::to_string(n) + " " + mode_text(m) + ": soft " +
                            hex(z) + " host " + hex(h.value));
                }
            }
        }
    }
}

TEST(Float80HostTest, CompareMatchesFcomiAndFucomi)
{
    Mismatches bad{"compare"};
    Gen gen;
    std::vector<Float80> values = edge_values();
    for (int i = 0; i < 300; i++) {
        values.push_back(gen.value());
    }
    // The full product of the list with itself covers each pair in both orders, 520 * 520 =
    // 270,400 pairs. The comparison depends on neither rounding nor precision, so a zeroed status
    // will do.
    for (Float80 a : values) {
        for (Float80 b : values) {
            FloatStatus s{};
            FloatRelation r = float80_compare(a, b, &s);
            x87::Result<FloatRelation> h = x87::fcomi(a, b);
            if (r != h.value || (s.exception_flags & ieee) != h.flags) {
                bad.add("compare " + hex(a) + " , " + hex(b));
            }
            // Reset between the two calls: fcomi raises invalid for a quiet NaN and fucomi does
            // not, and a flag left over from the first call would hide that.
            s = {};
            r = float80_compare_quiet(a, b, &s);
            h = x87::fucomi(a, b);
            if (r != h.value || (s.exception_flags & ieee) != h.flags) {
                bad.add("compare_quiet " + hex(a) + " , " + hex(b));
            }
        }
    }
}

TEST(Float80HostTest, IntegerAndBinaryLoadsMatchX87)
{
    Mismatches bad{"loads"};
    std::mt19937_64 rng(11);
    // Takes the flags as a separate argument because the integer loads have no status at all. The
    // input is printed as the raw 64-bit pattern, also when just its low half was used.
    auto check = [&](const char *what, Float80 z, uint8_t flags, x87::Result<Float80> h,
                     uint64_t input) {
        if (!same(z, h.value) || (flags & ieee) != h.flags) {
            char buf[32];
            snprintf(buf, sizeof buf, "%" PRIx64, input);
            bad.add(std::string(what) + " of " + buf + ": soft " + hex(z) + " host " +
                    hex(h.value));
        }
    };
    std::vector<uint64_t> bits = {0,
                                  1,
                                  0x7fffffff,
                                  0x80000000,
                                  0xffffffff,
                                  UINT64_C(0x7fffffffffffffff),
                                  UINT64_C(0x8000000000000000),
                                  ~UINT64_C(0),
                                  0x7f800000,
                                  0xff800000,
                                  0x007fffff,
                                  UINT64_C(0x7ff0000000000000),
                                  UINT64_C(0x000fffffffffffff),
                                  UINT64_C(0x7ff8000000000001)};
    for (int i = 0; i < 5000; i++) {
        // The random shift spreads the patterns over all lengths from 1 to 64 bits. Unshifted
        // words would nearly all be large numbers.
        bits.push_back(rng() >> (rng() % 64));
    }
    for (uint64_t v : bits) {
        // Each 32-bit or 64-bit integer fits the 64-bit significand exactly. The flags are
        // therefore given as 0, which also demands that the host raised none.
        check("int32", int32_to_float80((int32_t)v), 0, x87::fild32((int32_t)v), v);
        check("int64", int64_to_float80((int64_t)v), 0, x87::fild64((int64_t)v), v);
        // The host quiets a signalling NaN as it loads it; the library keeps
        // the NaN's kind (checked in its own test).
        float32 f = (float32)v;
        // A status of its own for asking about the NaN's kind, so that the flags compared below
        // come from the load alone.
        FloatStatus plain{};
        if (!float32_is_signaling_nan(f, &plain)) {
            FloatStatus s{};
            check("float32", float32_to_float80(f, &s), s.exception_flags, x87::fld32(f), v);
        }
        if (!float64_is_signaling_nan(v, &plain)) {
            FloatStatus s{};
            check("float64", float64_to_float80(v, &s), s.exception_flags, x87::fld64(v), v);
        }
    }
}

TEST(Float80HostTest, StoresToBinaryAndIntegersMatchX87)
{
    Mismatches bad{"stores"};
    Gen gen;
    std::vector<Float80> values = edge_values();
    // Each round adds one general value and three aimed ones. The first aimed range starts at
    // 0x3f80 - 40, which is 2^-167 and lies below the smallest binary32 denormal 2^-149; the
    // second starts at 2^-1093, below 2^-1074 for binary64. The third runs from 0.5 up to 2^64,
    // across the limits of the integer types.
    for (int i = 0; i < 4000; i++) {
        values.push_back(gen.value());
        // Around the binary32/binary64 and integer ranges.
        values.push_back(
            f80(gen.rng() & 1, 0x3f80 + (int32_t)(gen.rng() % 0x100) - 40, gen.significand() | J));
        values.push_back(
            f80(gen.rng() & 1, 0x3c00 + (int32_t)(gen.rng() % 0x800) - 70, gen.significand() | J));
        values.push_back(
            f80(gen.rng() & 1, 0x3ffe + (int32_t)(gen.rng() % 66), gen.significand() | J));
    }
    for (int r = 0; r < 4; r++) {
        x87::Mode m{(FloatRoundingMode)r, 80};
        for (Float80 a : values) {
            if (float80_is_any_nan(a)) {
                continue; // NaN stores quiet on the host; checked on their own
            }
            FloatStatus s = x87::status_for(m);
            float32 z32 = float80_to_float32(a, &s);
            x87::Result<float32> h32 = x87::fstp32(a, m);
            if (z32 != h32.value || (s.exception_flags & ieee) != h32.flags) {
                bad.add("float32 of " + hex(a) + " " + mode_text(m));
            }
            // The flags of the binary32 store must be gone before the next conversion, so the
            // status is rebuilt ahead of each one in this loop.
            s = x87::status_for(m);
            float64 z64 = float80_to_float64(a, &s);
            x87::Result<float64> h64 = x87::fstp64(a, m);
            if (z64 != h64.value || (s.exception_flags & ieee) != h64.flags) {
                bad.add("float64 of " + hex(a) + " " + mode_text(m));
            }
            // Invalid integer conversions saturate here, while the host stores
            // its integer indefinite: compared only when the host is valid.
            x87::Result<int32_t> hi32 = x87::fistp32(a, m);
            s = x87::status_for(m);
            int32_t zi32 = float80_to_int32(a, &s);
            // For 2^31 the library gives INT32_MAX while the host stores 0x80000000, so neither
            // the value nor the flags are looked at when the host reports invalid.
            // IntegerConversionsSaturate covers those inputs with fixed results.
            if (!(hi32.flags & float_flag_invalid) &&
                (zi32 != hi32.value || (s.exception_flags & ieee) != hi32.flags)) {
                bad.add("int32 of " + hex(a) + " " + mode_text(m));
            }
            x87::Result<int64_t> hi64 = x87::fistp64(a, m);
            s = x87::status_for(m);
            int64_t zi64 = float80_to_int64(a, &s);
            if (!(hi64.flags & float_flag_invalid) &&
                (zi64 != hi64.value || (s.exception_flags & ieee) != hi64.flags)) {
                bad.add("int64 of " + hex(a) + " " + mode_text(m));
            }
            // The truncating stores ignore the rounding mode, so running them under all four also
            // checks that the round_to_zero functions do not take their direction from the status.
            x87::Result<int32_t> ht32 = x87::fisttp32(a, m);
            s = x87::status_for(m);
            int32_t zt32 = float80_to_int32_round_to_zero(a, &s);
            if (!(ht32.flags & float_flag_invalid) &&
                (zt32 != ht32.value || (s.exception_flags & ieee) != ht32.flags)) {
                bad.add("int32 truncated of " + hex(a) + " " + mode_text(m));
            }
            x87::Result<int64_t> ht64 = x87::fisttp64(a, m);
            s = x87::status_for(m);
            int64_t zt64 = float80_to_int64_round_to_zero(a, &s);
            if (!(ht64.flags & float_flag_invalid) &&
                (zt64 != ht64.value || (s.exception_flags & ieee) != ht64.flags)) {
                bad.add("int64 truncated of " + hex(a) + " " + mode_text(m));
            }
        }
    }
}

// Pseudo-denormals (exponent 0 with the integer bit set) are accepted as
// operands at the smallest normal scale, and unnormals, pseudo-infinities and
// pseudo-NaNs are refused as invalid; the host does the same.
std::vector<Float80> noncanonical_values()
{
    std::vector<Float80> v;
    for (bool s : {false, true}) {
        // All of these share the scale of exponent 1, so the first one equals the smallest normal
        // number 2^-16382 and ~0 is almost twice that.
        for (uint64_t sig : {J, J | 1, ~UINT64_C(0), UINT64_C(0xc000000000000000)}) {
            v.push_back(f80(s, 0, sig)); // pseudo-denormal
        }
        // A nonzero exponent promises an integer bit, which is missing here. This is what
        // float80_invalid_encoding and the arithmetic have to notice, while exponent 0 allows the
        // bit to be either way.
        v.push_back(f80(s, 0x3fff, UINT64_C(0x4000000000000000))); // unnormal
        v.push_back(f80(s, 1, 0));                                 // unnormal zero
        v.push_back(f80(s, 0x7fff, 0));                            // pseudo-infinity
        v.push_back(f80(s, 0x7fff, UINT64_C(0x4000000000000001))); // pseudo-NaN
    }
    return v;
}

TEST(Float80HostTest, NonCanonicalOperandsMatchX87)
{
    std::vector<Float80> odd = noncanonical_values();
    std::vector<Float80> others = edge_values();
    // The odd encodings join the ordinary ones, so they also meet each other as second operands.
    others.insert(others.end(), odd.begin(), odd.end());
    for (const BinaryCase &c : binary_cases) {
        Mismatches bad{c.name};
        for (x87::Mode m : all_modes) {
            for (Float80 a : odd) {
                for (Float80 b : others) {
                    check_binary(bad, c.soft, c.host, a, b, m);
                    // The swapped order matters for sub and div, and for any operation where the
                    // side of the odd operand could influence the result.
                    check_binary(bad, c.soft, c.host, b, a, m);
                }
            }
        }
    }
    Mismatches bad{"unary and remainder"};
    for (x87::Mode m : all_modes) {
        for (Float80 a : odd) {
            FloatStatus s = x87::status_for(m);
            Float80 z = float80_sqrt(a, &s);
            x87::Result<Float80> h = x87::fsqrt(a, m);
            if (!same(z, h.value) || (s.exception_flags & ieee) != h.flags) {
                bad.add("sqrt " + hex(a) + " " + mode_text(m));
            }
            s = x87::status_for(m);
            z = float80_round_to_int(a, &s);
            h = x87::frndint(a, m);
            if (!same(z, h.value) || (s.exception_flags & ieee) != h.flags) {
                bad.add("round_to_int " + hex(a) + " " + mode_text(m));
            }
            for (Float80 b : others) {
                // The remainder is compared in one of the twelve modes, for the same reason as in
                // RemainderMatchesFprem1. The square root and rounding above run in all of them.
                if (m.precision != 80 || m.rounding != float_round_nearest_even) {
                    continue;
                }
                for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
                    s = x87::status_for(m);
                    z = float80_rem(x, y, &s);
                    h = x87::fprem1(x, y, m);
                    // A dividend that is its own remainder comes back as it
                    // was; the host hands back its canonical form instead.
                    bool kept_pseudo_denormal =
                        same(z, x) && float80_exp(x) == 0 && (x.significand & J) &&
                        same(h.value, f80(float80_sign(x), 1, x.significand)) &&
                        (s.exception_flags & ieee) == h.flags;
                    // Exponents 0 and 1 share one scale, so 0000:8000000000000000 and
                    // 0001:8000000000000000 are the same value 2^-16382. The exemption asks for
                    // exactly this pair of encodings and equal flags; any other difference goes on
                    // to the check below.
                    if (kept_pseudo_denormal) {
                        continue;
                    }
                    if (!same(z, h.value) || (s.exception_flags & ieee) != h.flags) {
                        bad.add("rem " + hex(x) + " , " + hex(y) + ": soft " + hex(z) + " host " +
                                hex(h.value));
                    }
                }
            }
        }
    }
}

// Rounding a finite nonzero value to the precision is what the host does
// when it adds +0 under precision control.
TEST(Float80HostTest, RoundToPrecisionMatchesAddingZero)
{
    Mismatches bad{"round"};
    Gen gen;
    std::vector<Float80> values = edge_values();
    std::vector<Float80> odd = noncanonical_values();
    values.insert(values.end(), odd.begin(), odd.end());
    for (int i = 0; i < 3000; i++) {
        values.push_back(gen.value());
    }
    for (x87::Mode m : all_modes) {
        for (Float80 a : values) {
            // Outside these exclusions adding +0 changes nothing but the precision. -0 would come
            // back as +0 in most modes, and the addition turns an invalid encoding into a NaN
            // while float80_round returns it as it is. Pseudo-denormals stay in, since they are
            // finite and nonzero.
            if (float80_exp(a) == 0x7fff || float80_invalid_encoding(a) || a.significand == 0) {
                continue;
            }
            FloatStatus s = x87::status_for(m);
            Float80 z = float80_round(a, &s);
            x87::Result<Float80> h = x87::fadd(a, f80(0, 0, 0), m);
            if (!same(z, h.value) || (s.exception_flags & ieee) != h.flags) {
                bad.add(hex(a) + " " + mode_text(m) + ": soft " + hex(z) + " host " + hex(h.value));
            }
        }
    }
}

// The predicates agree with the three-way compare of the host: the
// signalling ones with fcomi, the quiet ones with fucomi.
TEST(Float80HostTest, PredicatesMatchFcomiAndFucomi)
{
    Mismatches bad{"predicates"};
    std::vector<Float80> values = edge_values();
    for (Float80 a : values) {
        for (Float80 b : values) {
            // The expected answers of all eight predicates are derived from two host comparisons.
            // An unordered pair makes eq, lt and le false and unordered true without any special
            // case.
            x87::Result<FloatRelation> h = x87::fcomi(a, b);
            x87::Result<FloatRelation> hq = x87::fucomi(a, b);
            // The first group of rows takes its flags from fcomi and the quiet group from fucomi,
            // so a predicate that signals on the wrong kind of NaN fails even when its answer is
            // right.
            struct Row {
                const char *name;
                bool (*soft)(Float80, Float80, FloatStatus *);
                bool expected;
                uint8_t flags;
            };
            const Row rows[] = {
                {"eq", float80_eq, h.value == relation_equal, h.flags},
                {"le", float80_le, h.value == relation_less || h.value == relation_equal, h.flags},
                {"lt", float80_lt, h.value == relation_less, h.flags},
                {"unordered", float80_unordered, h.value == relation_unordered, h.flags},
                {"eq_quiet", float80_eq_quiet, hq.value == relation_equal, hq.flags},
                {"le_quiet", float80_le_quiet,
                 hq.value == relation_less || hq.value == relation_equal, hq.flags},
                {"lt_quiet", float80_lt_quiet, hq.value == relation_less, hq.flags},
                {"unordered_quiet", float80_unordered_quiet, hq.value == relation_unordered,
                 hq.flags},
            };
            for (const Row &r : rows) {
                FloatStatus s{};
                bool got = r.soft(a, b, &s);
                if (got != r.expected || (s.exception_flags & ieee) != r.flags) {
                    bad.add(std::string(r.name) + " " + hex(a) + " , " + hex(b));
                }
            }
        }
    }
}

// ---- Behaviour the host does not share ----------------------------------------

FloatStatus status(FloatRoundingMode mode, int8_t precision)
{
    // Starts from a zeroed status with no flags raised and the flush and default NaN modes off. A
    // test that needs one of these switches it on itself.
    FloatStatus s{};
    s.rounding_mode = mode;
    s.extended_rounding_precision = precision;
    return s;
}

// Pseudo-denormal sums that carry out of 64 bits keep the carry as the
// integer bit of the next binade (the host agrees, see above).
TEST(Float80Test, PseudoDenormalSumsKeepTheirCarry)
{
    // In the first row J + J is 2^64, which shifted right by one is J at exponent 2. In the second
    // the sum is 2^64 + 0x4000000000000001; the shift drops a 1 worth exactly half, and the tie
    // goes to the even 0xa000000000000000. In the third the shift gives 0xbfffffffffffffff and a
    // half, and the odd value rounds up.
    struct Case {
        Float80 a, b, sum;
        uint8_t flags;
    } cases[] = {
        // 2^-16382 + 2^-16382 = 2^-16381.
        {f80(0, 0, J), f80(0, 0, J), f80(0, 2, J), 0},
        // A pseudo-denormal beside exponent 1, wrapped top bit set.
        {f80(0, 1, J | 1), f80(0, 0, UINT64_C(0xc000000000000000)),
         f80(0, 2, UINT64_C(0xa000000000000000)), float_flag_inexact},
        // Negative operands, the carried sum rounds up to the next even.
        {f80(1, 0, ~UINT64_C(0)), f80(1, 0, J), f80(1, 2, UINT64_C(0xc000000000000000)),
         float_flag_inexact},
    };
    for (const Case &c : cases) {
        FloatStatus s = status(float_round_nearest_even, 80);
        Float80 z = float80_add(c.a, c.b, &s);
        EXPECT_TRUE(same(z, c.sum)) << hex(c.a) << " + " << hex(c.b) << " = " << hex(z);
        EXPECT_EQ(s.exception_flags, c.flags) << hex(c.a) << " + " << hex(c.b);
    }
}

// A pseudo-denormal beside an operand of exponent 1 may be the larger
// magnitude: the difference takes its sign and size from the values.
TEST(Float80Test, PseudoDenormalDifferencesHaveTheRightSign)
{
    // Going by the exponent fields, the first operand would look larger, 1 against 0, and the
    // difference would come out positive. Both operands share one scale, so the significands
    // decide: J minus all ones is -(2^63 - 1), which is exactly representable as a denormal.
    FloatStatus s = status(float_round_nearest_even, 80);
    // 2^-16382 - 2^-16382 * (2 - 2^-63) = -2^-16382 * (1 - 2^-63).
    Float80 z = float80_sub(f80(0, 1, J), f80(0, 0, ~UINT64_C(0)), &s);
    EXPECT_TRUE(same(z, f80(1, 0, ~J))) << hex(z);
    EXPECT_EQ(s.exception_flags, 0);
    // Equal values of two encodings: +0, or -0 when rounding down.
    s = status(float_round_down, 80);
    // Both operands have magnitude 2^-16382 and opposite signs, so they cancel exactly, and
    // rounding down gives an exact zero sum the minus sign.
    z = float80_add(f80(0, 0, J), f80(1, 1, J), &s);
    EXPECT_TRUE(same(z, f80(1, 0, 0))) << hex(z);
}

// An exponent-0 operand is only exact when it is a true zero.
TEST(Float80Test, PseudoDenormalWithoutFractionIsNotZero)
{
    // The fraction bits below J are all zero here, so a zero test on exponent and fraction alone
    // would return 0. The value is 2^-16382, which rounds up to 1 and is inexact.
    FloatStatus s = status(float_round_up, 80);
    Float80 z = float80_round_to_int(f80(0, 0, J), &s);
    EXPECT_TRUE(same(z, one)) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
    s = status(float_round_nearest_even, 80);
    z = float80_rem(f80(0, 0, J), f80(0, 0, 1), &s); // 2^63 denormal units
    EXPECT_TRUE(same(z, f80(0, 0, 0))) << hex(z);
    EXPECT_EQ(s.exception_flags, 0);
}

TEST(Float80Test, RoundToPrecisionKeepsDenormals)
{
    // With 64 bits a denormal already fits its encoding. It is tiny but exact, so underflow is not
    // raised.
    FloatStatus s = status(float_round_nearest_even, 80);
    Float80 z = float80_round(f80(1, 0, UINT64_C(0x4000000000000001)), &s);
    EXPECT_TRUE(same(z, f80(1, 0, UINT64_C(0x4000000000000001)))) << hex(z);
    EXPECT_EQ(s.exception_flags, 0);
    // At 53 bits the low bit of a denormal is rounded away.
    s = status(float_round_nearest_even, 64);
    // The low 11 bits fall below the 53-bit precision, and the single 1 there is far less than
    // half. The result is both tiny and inexact, which raises underflow as well.
    z = float80_round(f80(0, 0, UINT64_C(0x4000000000000001)), &s);
    EXPECT_TRUE(same(z, f80(0, 0, UINT64_C(0x4000000000000000)))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_underflow | float_flag_inexact);
}

TEST(Float80Test, TiesAwayRoundsHalfwayCasesUp)
{
    // Each second operand is half a unit in the last place of 1 at that precision: 2^-64 for 64
    // bits, 2^-53 for 53 and 2^-24 for 24. The expected sum is 1 plus one whole unit, which is bit
    // 0, bit 11 or bit 40 of the significand.
    struct Case {
        int8_t precision;
        Float80 a, b, sum;
    } cases[] = {
        {80, one, f80(0, 0x3fff - 64, J), f80(0, 0x3fff, J | 1)},
        {64, one, f80(0, 0x3fff - 53, J), f80(0, 0x3fff, J | 0x800)},
        {32, one, f80(0, 0x3fff - 24, J), f80(0, 0x3fff, J | (UINT64_C(1) << 40))},
        {80, f80(1, 0x3fff, J), f80(1, 0x3fff - 64, J), f80(1, 0x3fff, J | 1)},
    };
    for (const Case &c : cases) {
        FloatStatus s = status(float_round_ties_away, c.precision);
        Float80 z = float80_add(c.a, c.b, &s);
        EXPECT_TRUE(same(z, c.sum)) << "precision " << (int)c.precision << ": " << hex(z);
        EXPECT_EQ(s.exception_flags, float_flag_inexact);
        // Nearest even goes back to the even neighbour, 1.
        s = status(float_round_nearest_even, c.precision);
        z = float80_add(c.a, c.b, &s);
        // Looking at the significand alone lets the negative row share this check, since both 1
        // and -1 have J here.
        EXPECT_EQ(z.significand, J);
    }

    // The same halfway cases go through rounding in the format and through both integer
    // conversions, which must agree. -0.25 is below one half: it becomes -0 in the format and
    // plain 0 as an integer.
    const struct {
        Float80 a;
        Float80 rounded;
        int32_t as_int;
    } ints[] = {
        {f80(0, 0x3ffe, J), one, 1}, // 0.5
        {f80(0, 0x4000, UINT64_C(0xa000000000000000)), f80(0, 0x4000, UINT64_C(0xc000000000000000)),
         3}, // 2.5
        {f80(1, 0x4000, UINT64_C(0xa000000000000000)), f80(1, 0x4000, UINT64_C(0xc000000000000000)),
         -3},
        {f80(1, 0x3ffd, J), f80(1, 0, 0), 0}, // -0.25
    };
    for (const auto &c : ints) {
        FloatStatus s = status(float_round_ties_away, 80);
        Float80 z = float80_round_to_int(c.a, &s);
        EXPECT_TRUE(same(z, c.rounded)) << hex(c.a) << " -> " << hex(z);
        EXPECT_EQ(s.exception_flags, float_flag_inexact);
        s = status(float_round_ties_away, 80);
        EXPECT_EQ(float80_to_int32(c.a, &s), c.as_int) << hex(c.a);
        s = status(float_round_ties_away, 80);
        EXPECT_EQ(float80_to_int64(c.a, &s), c.as_int) << hex(c.a);
    }
}

// A result that rounds up to the smallest normal is tiny only when tininess
// is judged before rounding.
TEST(Float80Test, TininessModeDecidesUnderflowAtTheNormalBoundary)
{
    const std::pair<FloatTininess, uint8_t> cases[] = {
        {tininess_after_rounding, float_flag_inexact},
        {tininess_before_rounding, float_flag_underflow | float_flag_inexact},
    };
    for (auto [mode, flags] : cases) {
        FloatStatus s = status(float_round_nearest_even, 80);
        s.tininess_mode = mode;
        // The value lies just under the smallest normal 2^-16382 and rounding carries it up to
        // that. In this call exponent 0 stands one binade below exponent 1, unlike in an encoding,
        // where the two share a scale. The result is the same in both modes, and just the
        // underflow flag tells them apart.
        Float80 z = pack_rounded_float80(80, 0, 0, ~UINT64_C(0), J, &s);
        EXPECT_TRUE(same(z, f80(0, 1, J))) << hex(z);
        EXPECT_EQ(s.exception_flags, flags) << "tininess mode " << (int)mode;
    }
}

// At reduced precision, flush to zero takes a result just below the
// smallest normal only when it is tiny: after rounding, the one carried to
// the smallest normal stands.
TEST(Float80Test, FlushToZeroFollowsTheTininessMode)
{
    // The all-ones significand needs more than 53 bits, so rounding carries it to the smallest
    // normal. Judged after rounding it is not tiny and stays. Judged before, it is replaced by
    // zero, and output_denormal is raised alone, without underflow or inexact.
    const std::tuple<FloatTininess, Float80, uint8_t> cases[] = {
        {tininess_after_rounding, f80(0, 1, J), float_flag_inexact},
        {tininess_before_rounding, f80(0, 0, 0), float_flag_output_denormal},
    };
    for (auto [mode, want, flags] : cases) {
        FloatStatus s = status(float_round_nearest_even, 64);
        s.tininess_mode = mode;
        s.flush_to_zero = true;
        Float80 z = pack_rounded_float80(64, 0, 0, ~UINT64_C(0), 0, &s);
        EXPECT_TRUE(same(z, want)) << hex(z) << " tininess mode " << (int)mode;
        EXPECT_EQ(s.exception_flags, flags) << "tininess mode " << (int)mode;
    }
}

TEST(Float80Test, FlushToZeroAppliesOnlyAtReducedPrecision)
{
    Float80 min_normal = f80(0, 1, J);
    Float80 half_plus = f80(1, 0x3ffe, J | 1); // -(0.5 + 2^-64)
    FloatStatus s = status(float_round_nearest_even, 64);
    s.flush_to_zero = true;
    // The product is slightly more than half the smallest normal in magnitude, so it is tiny in
    // either tininess mode. Flushing keeps the sign and gives -0.
    Float80 z = float80_mul(min_normal, half_plus, &s);
    EXPECT_TRUE(same(z, f80(1, 0, 0))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_output_denormal);

    s = status(float_round_nearest_even, 80);
    s.flush_to_zero = true;
    // At full precision the flush setting has no effect. In units of the smallest denormal the
    // product is 2^62 + 1/2, a tie that goes to the even 2^62, significand 0x4000000000000000,
    // with underflow and inexact as usual.
    z = float80_mul(min_normal, half_plus, &s);
    EXPECT_TRUE(same(z, f80(1, 0, UINT64_C(0x4000000000000000)))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_underflow | float_flag_inexact);
}

TEST(Float80Test, InvalidEncodingsGiveTheDefaultNaN)
{
    const Float80 bad_values[] = {
        f80(0, 0x3fff, UINT64_C(0x4000000000000000)), // unnormal
        f80(1, 0x7fff, 0),                            // pseudo-infinity
        f80(0, 0x7fff, UINT64_C(0x4000000000000000)), // pseudo-NaN
    };
    using Op = std::function<Float80(Float80, FloatStatus *)>;
    // Wraps each operation so that it takes a single bad operand, with a valid one supplied where
    // a second is needed. The bad value stands first in some rows and second in others, so the
    // checks on both operands are exercised.
    const std::pair<const char *, Op> ops[] = {
        {"add", [](Float80 a, FloatStatus *s) { return float80_add(one, a, s); }},
        {"sub", [](Float80 a, FloatStatus *s) { return float80_sub(a, one, s); }},
        {"mul", [](Float80 a, FloatStatus *s) { return float80_mul(a, one, s); }},
        {"div", [](Float80 a, FloatStatus *s) { return float80_div(one, a, s); }},
        {"rem", [](Float80 a, FloatStatus *s) { return float80_rem(a, one, s); }},
        {"sqrt", [](Float80 a, FloatStatus *s) { return float80_sqrt(a, s); }},
        {"round_to_int", [](Float80 a, FloatStatus *s) { return float80_round_to_int(a, s); }},
        {"scalbn", [](Float80 a, FloatStatus *s) { return float80_scalbn(a, 3, s); }},
    };
    for (Float80 a : bad_values) {
        for (const auto &[name, op] : ops) {
            FloatStatus s = status(float_round_nearest_even, 80);
            Float80 z = op(a, &s);
            EXPECT_TRUE(same(z, default_nan)) << name << " of " << hex(a) << " = " << hex(z);
            EXPECT_EQ(s.exception_flags, float_flag_invalid) << name << " of " << hex(a);
        }
        // One status serves this whole group. The flags add up, so the check at the end shows that
        // nothing besides invalid was raised by any of the calls.
        FloatStatus s{};
        EXPECT_EQ(float80_compare_quiet(a, a, &s), relation_unordered);
        EXPECT_FALSE(float80_eq_quiet(a, one, &s));
        EXPECT_TRUE(float80_unordered_quiet(one, a, &s));
        // Invalid encodings convert to the minimum integer whatever their sign. Real NaNs and
        // out-of-range values behave differently and saturate, as the table in
        // IntegerConversionsSaturate shows.
        EXPECT_EQ(float80_to_int32(a, &s), INT32_MIN);
        EXPECT_EQ(float80_to_int32_round_to_zero(a, &s), INT32_MIN);
        EXPECT_EQ(float80_to_int64(a, &s), INT64_MIN);
        EXPECT_EQ(float80_to_int64_round_to_zero(a, &s), INT64_MIN);
        EXPECT_EQ(float80_to_float32(a, &s), 0xffc00000u);
        EXPECT_EQ(float80_to_float64(a, &s), UINT64_C(0xfff8000000000000));
        EXPECT_EQ(s.exception_flags, float_flag_invalid);
    }
    // Rounding to the precision looks at nothing but the fields.
    FloatStatus s = status(float_round_nearest_even, 80);
    // An unnormal comes back unchanged and raises nothing, so callers of float80_round have to
    // sort out invalid encodings themselves. RoundToPrecisionMatchesAddingZero skips them for this
    // reason.
    Float80 z = float80_round(bad_values[0], &s);
    EXPECT_TRUE(same(z, bad_values[0])) << hex(z);
    EXPECT_EQ(s.exception_flags, 0);
}

// Compares look at encodings: the same value in two encodings is unequal.
TEST(Float80Test, ComparesAreOnEncodings)
{
    // Both stand for 2^-16382, and arithmetic treats them as equal: their difference is zero. The
    // comparison sees exponent 0 below exponent 1 and answers less, and for negative operands the
    // order turns round.
    Float80 pseudo = f80(0, 0, J), normal = f80(0, 1, J);
    FloatStatus s{};
    EXPECT_EQ(float80_compare(pseudo, normal, &s), relation_less);
    EXPECT_FALSE(float80_eq(pseudo, normal, &s));
    EXPECT_TRUE(float80_lt(pseudo, normal, &s));
    EXPECT_EQ(float80_compare(f80(1, 0, J), f80(1, 1, J), &s), relation_greater);
    EXPECT_EQ(s.exception_flags, 0);
}

TEST(Float80Test, IntegerConversionsSaturate)
{
    const Float80 two31 = f80(0, 0x401e, J), minus_two31 = f80(1, 0x401e, J);
    // A NaN goes to the maximum integer even with its sign bit set, while minus infinity goes to
    // the minimum.
    const Float80 qnan = f80(1, 0x7fff, UINT64_C(0xc000000000000000));
    const Float80 minus_inf = f80(1, 0x7fff, J);
    // Each finite row is an integer, so rounding and truncating have to agree and one flag column
    // is enough. At exponent 0x401e, which is 31 above the bias, bit 32 of the significand is
    // worth 1, so J | 1 << 32 is 2^31 + 1.
    const struct {
        const char *what;
        Float80 a;
        int32_t rounded, truncated;
        uint8_t flags; // for both
    } cases32[] = {
        {"2^31", two31, INT32_MAX, INT32_MAX, float_flag_invalid},
        {"-2^31", minus_two31, INT32_MIN, INT32_MIN, 0},
        {"-(2^31 + 1)", f80(1, 0x401e, J | (UINT64_C(1) << 32)), INT32_MIN, INT32_MIN,
         float_flag_invalid},
        {"-inf", minus_inf, INT32_MIN, INT32_MIN, float_flag_invalid},
        {"negative NaN", qnan, INT32_MAX, INT32_MAX, float_flag_invalid},
        {"-0", f80(1, 0, 0), 0, 0, 0},
    };
    for (const auto &c : cases32) {
        FloatStatus s{};
        EXPECT_EQ(float80_to_int32(c.a, &s), c.rounded) << c.what;
        EXPECT_EQ(s.exception_flags, c.flags) << c.what;
        s = {};
        EXPECT_EQ(float80_to_int32_round_to_zero(c.a, &s), c.truncated) << c.what;
        EXPECT_EQ(s.exception_flags, c.flags) << c.what;
    }
    // The same limits for 64 bits. At exponent 0x403e bit 0 is worth 1, so J | 1 is 2^63 + 1, the
    // first integer past the range on the negative side. -2^63 itself fits and raises nothing.
    const struct {
        const char *what;
        Float80 a;
        int64_t rounded, truncated;
        uint8_t flags;
    } cases64[] = {
        {"2^63", f80(0, 0x403e, J), INT64_MAX, INT64_MAX, float_flag_invalid},
        {"-2^63", f80(1, 0x403e, J), INT64_MIN, INT64_MIN, 0},
        {"-(2^63 + 1)", f80(1, 0x403e, J | 1), INT64_MIN, INT64_MIN, float_flag_invalid},
        {"-inf", minus_inf, INT64_MIN, INT64_MIN, float_flag_invalid},
        {"negative NaN", qnan, INT64_MAX, INT64_MAX, float_flag_invalid},
        {"2^70", f80(0, 0x4045, J), INT64_MAX, INT64_MAX, float_flag_invalid},
    };
    for (const auto &c : cases64) {
        FloatStatus s{};
        EXPECT_EQ(float80_to_int64(c.a, &s), c.rounded) << c.what;
        EXPECT_EQ(s.exception_flags, c.flags) << c.what;
        s = {};
        EXPECT_EQ(float80_to_int64_round_to_zero(c.a, &s), c.truncated) << c.what;
        EXPECT_EQ(s.exception_flags, c.flags) << c.what;
    }
}

// NaNs keep their kind across formats: a signalling NaN stays signalling
// (raising invalid), and one whose payload does not fit becomes the default.
TEST(Float80Test, NaNConversionsCarryThePayload)
{
    // The 23 fraction bits of binary32 move up by 40, so payload 1 becomes bit 40. Bit 62 stays
    // clear, which keeps the NaN signalling.
    FloatStatus s{};
    Float80 z = float32_to_float80(0x7f800001, &s);
    EXPECT_TRUE(same(z, f80(0, 0x7fff, UINT64_C(0x8000010000000000)))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = {};
    // Binary64 fractions move up by 11 bits, so payload 3 becomes 0x1800 and the quiet bit lands
    // on bit 62. A quiet NaN passes without raising invalid.
    z = float64_to_float80(UINT64_C(0xfff8000000000003), &s);
    EXPECT_TRUE(same(z, f80(1, 0x7fff, UINT64_C(0xc000000000001800)))) << hex(z);
    EXPECT_EQ(s.exception_flags, 0);

    s = {};
    // Bit 0 is among the 40 bits that binary32 drops. An empty fraction would mean infinity, so
    // the negative default NaN takes its place.
    EXPECT_EQ(float80_to_float32(f80(0, 0x7fff, J | 1), &s), 0xffc00000u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = {};
    // Bit 61 moves to bit 21 and survives, so this NaN stays signalling and keeps its positive
    // sign.
    EXPECT_EQ(float80_to_float32(f80(0, 0x7fff, UINT64_C(0xa000000000000000)), &s), 0x7fa00000u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = {};
    // Of the payload 0x801, bit 11 becomes bit 0 and the old bit 0 is lost. The quiet bit alone
    // keeps the fraction nonzero, so no default is needed.
    EXPECT_EQ(float80_to_float64(f80(1, 0x7fff, UINT64_C(0xc000000000000801)), &s),
              UINT64_C(0xfff8000000000001));
    EXPECT_EQ(s.exception_flags, 0);
}

TEST(Float80Test, FlushedInputDenormalsLoadAsZero)
{
    FloatStatus s{};
    // The smallest binary32 denormal, 2^-149, is well inside the range of the wider format. It
    // loads as a normalised number with no flag, unlike the flushed loads that follow.
    Float80 z = float32_to_float80(0x80000001, &s);
    EXPECT_TRUE(same(z, f80(1, 0x3fff - 149, J))) << hex(z);
    EXPECT_EQ(s.exception_flags, 0);
    s = {};
    s.flush_inputs_to_zero = true;
    z = float32_to_float80(0x80000001, &s);
    EXPECT_TRUE(same(z, f80(1, 0, 0))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);
    s = {};
    s.flush_inputs_to_zero = true;
    z = float64_to_float80(UINT64_C(0x000fffffffffffff), &s);
    EXPECT_TRUE(same(z, f80(0, 0, 0))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);
}

TEST(Float80Test, DefaultNaNModeReplacesEveryNaNResult)
{
    FloatStatus s{};
    s.default_nan_mode = true;
    // The operand is a quiet NaN with a payload. The payload is dropped for the default NaN, and
    // since the operand is quiet no flag is raised.
    Float80 z = float80_add(f80(0, 0x7fff, UINT64_C(0xc000000000000123)), one, &s);
    EXPECT_TRUE(same(z, default_nan)) << hex(z);
    EXPECT_EQ(s.exception_flags, 0);
    // The flags are still 0 from the addition, so the invalid seen here comes from the signalling
    // operand alone.
    z = float80_mul(one, f80(0, 0x7fff, J | 1), &s);
    EXPECT_TRUE(same(z, default_nan)) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
}

TEST(Float80Test, ScalbnClampsTheScale)
{
    FloatStatus s = status(float_round_nearest_even, 80);
    // Adding INT32_MAX to the exponent 0x3fff would overflow int32_t, so an extreme scale has to
    // be limited first. The limit must still be large enough to push 1.0 past the largest finite
    // value and give infinity.
    Float80 z = float80_scalbn(one, INT32_MAX, &s);
    EXPECT_TRUE(same(z, f80(0, 0x7fff, J))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_overflow | float_flag_inexact);
    s = status(float_round_up, 80);
    // The opposite extreme ends far below the smallest denormal. Rounding up keeps a positive
    // result from vanishing, so it stops at the smallest denormal and not at zero.
    z = float80_scalbn(one, INT32_MIN, &s);
    EXPECT_TRUE(same(z, f80(0, 0, 1))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_underflow | float_flag_inexact);
    // The scaled result is rounded to the status precision.
    s = status(float_round_nearest_even, 32);
    // The operand is just under 2, and doubled just under 4. With 24 bits its all-ones significand
    // rounds up and carries into the next binade, which gives exactly 4, exponent 0x4001.
    z = float80_scalbn(f80(0, 0x3fff, ~UINT64_C(0)), 1, &s);
    EXPECT_TRUE(same(z, f80(0, 0x4001, J))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
}

TEST(Float80DeathTest, UnknownRoundingModeIsFatal)
{
    // Other libraries linked in start threads of their own: re-execute.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cast makes a mode that the rounding code has no case for.
    FloatStatus s = status((FloatRoundingMode)5, 80);
    // The death test runs the statement in a child process, so flags set there do not reach the s
    // of this process. The last significand argument is nonzero, which makes the value inexact and
    // in need of rounding.
    EXPECT_DEATH(pack_rounded_float80(80, 0, 0x3fff, J, 1, &s), "code should not be reached");
    EXPECT_DEATH(float80_round_to_int(f80(0, 0x4000, J | 1), &s), "code should not be reached");
    // Magnitudes below one never reach the mode switch that aborts.
    Float80 z = float80_round_to_int(f80(1, 0x3ffe, J), &s);
    // -0.5 comes back as -0 without aborting, so an unknown mode goes unnoticed for such small
    // operands.
    EXPECT_TRUE(same(z, f80(1, 0, 0))) << hex(z);
}

} // namespace
