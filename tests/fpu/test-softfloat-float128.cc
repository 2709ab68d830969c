// Quad precision against the compiler's __float128 (whose operations follow
// the host's rounding mode and raise its exception flags) and the C
// library's binary128 functions, plus the modes and conversions the host does
// not share.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fpu/softfloat.h"
#include "mismatches.h"

namespace {

// The flags that both sides can raise. The library's own denormal flags lie outside this mask and
// are dropped before a host comparison.
constexpr uint8_t ieee = float_flag_invalid | float_flag_divbyzero | float_flag_overflow |
                         float_flag_underflow | float_flag_inexact;
// With equal bit values, the result of fetestexcept can be compared directly with exception_flags.
// A host that numbers its flags differently fails to compile here.
static_assert(FE_INVALID == float_flag_invalid && FE_DIVBYZERO == float_flag_divbyzero &&
              FE_OVERFLOW == float_flag_overflow && FE_UNDERFLOW == float_flag_underflow &&
              FE_INEXACT == float_flag_inexact);

// The high word holds the sign, 15 exponent bits and the top 48 fraction bits. The low word holds
// the other 64, for 112 in all.
constexpr uint64_t frac_mask = UINT64_C(0x0000ffffffffffff);

// Builds a value from its sign, biased exponent and fraction, where exponent 0x3fff means 2^0.
// Excess bits of high_frac are masked off, so callers may pass raw random words without disturbing
// sign or exponent.
Float128 q128(bool sign, int32_t exp, uint64_t high_frac, uint64_t low)
{
    return pack_float128(sign, exp, high_frac & frac_mask, low);
}

// Compares bit patterns, not values: -0 differs from +0, and a NaN matches only a NaN with the
// same sign and payload.
bool same(Float128 a, Float128 b)
{
    return a.high_word == b.high_word && a.low_word == b.low_word;
}

std::string hex(Float128 a)
{
    char buf[40];
    // Two groups of 16 digits, the colon and the terminator need 34 bytes.
    snprintf(buf, sizeof buf, "%016" PRIx64 ":%016" PRIx64, a.high_word, a.low_word);
    return buf;
}

__float128 to_host(Float128 a)
{
    __float128 q;
    // Copies the representation unchanged, which needs Float128 to have the host's layout, low
    // word first on a little-endian machine.
    memcpy(&q, &a, sizeof q);
    return q;
}

Float128 from_host(__float128 q)
{
    Float128 a;
    memcpy(&a, &q, sizeof a);
    return a;
}

const Float128 one = q128(0, 0x3fff, 0, 0);
// The low word comes first in the initialiser. The value is a quiet NaN with the sign set and an
// otherwise empty fraction.
const Float128 default_nan = {0, UINT64_C(0xffff800000000000)};

// Indexed by the FloatRoundingMode values 0 to 3, so the order must follow that enumeration.
// Ties-away and round-to-odd have no entry here and are tested against fixed results instead.
const int host_modes[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};

FloatStatus status(FloatRoundingMode mode)
{
    FloatStatus s{};
    s.rounding_mode = mode;
    return s;
}

// Runs op under the host rounding mode of FloatRoundingMode r and returns its
// result with the IEEE flags it raised.  The empty asm statements pin the
// operation between the mode switch and the flag read: the compiler may not
// move its library call across them.
template <typename T, typename Op> std::pair<T, uint8_t> on_host(int r, Op op)
{
    // r must be 0 to 3. Flags are cleared after the mode switch so that only those raised by op
    // are read back.
    fesetround(host_modes[r]);
    feclearexcept(FE_ALL_EXCEPT);
    asm volatile("" ::: "memory");
    // op should pass its operands through opaque, or the compiler could fold the operation and
    // raise no flags at run time.
    T z = op();
    asm volatile("" : "+m"(z)::"memory");
    // The flags are read before the mode is restored and the exceptions cleared, since clearing
    // would lose them.
    uint8_t flags = fetestexcept(FE_ALL_EXCEPT) & ieee;
    // Back to the default mode, so that the code between host calls does not inherit a directed
    // rounding.
    fesetround(FE_TONEAREST);
    feclearexcept(FE_ALL_EXCEPT);
    return {z, flags};
}

// Hides a value from the optimiser so that nothing is folded at compile time.
template <typename T> T opaque(T v)
{
    // The empty asm claims to read and rewrite v in memory, so the compiler can assume nothing
    // about its value afterwards.
    asm volatile("" : "+m"(v));
    return v;
}

std::vector<Float128> edge_values()
{
    std::vector<Float128> v;
    // High and low fraction words: empty, lowest bit only, all ones, and single bits or patterns
    // on both sides of the word boundary, where a carry between the words could go astray.
    const std::pair<uint64_t, uint64_t> fracs[] = {
        {0, 0},
        {0, 1},
        {frac_mask, ~UINT64_C(0)},
        {0, UINT64_C(1) << 63},
        {UINT64_C(0x800000000000), 0},
        {1, 0},
        {0x5555, UINT64_C(0xaaaaaaaaaaaaaaaa)},
    };
    // Biased exponents: denormals and the smallest normals, values around 1, 2^111 and 2^112 where
    // the units bit reaches the end of the fraction, and the two largest finite exponents.
    const int32_t exps[] = {0, 1, 2, 0x3ffe, 0x3fff, 0x4000, 0x406e, 0x406f, 0x7ffd, 0x7ffe};
    // Each sign adds 10 * 7 finite values and three specials, 146 in all, so a test that pairs
    // them runs 21316 combinations.
    for (bool s : {false, true}) {
        for (int32_t e : exps) {
            for (auto [hi, lo] : fracs) {
                v.push_back(q128(s, e, hi, lo));
            }
        }
        v.push_back(q128(s, 0x7fff, 0, 0));                        // infinity
        v.push_back(q128(s, 0x7fff, UINT64_C(0x800000000000), 3)); // quiet NaN
        v.push_back(q128(s, 0x7fff, 0, 5));                        // signalling NaN
    }
    return v;
}

struct Gen {
    // The seed is fixed, so each new Gen repeats the same sequence and a failure can be
    // reproduced.
    std::mt19937_64 rng{0x5eed128};

    // Draws an exponent, then a fraction, each from a mix weighted towards hard cases. The result
    // may be a denormal, an infinity or a NaN.
    Float128 value()
    {
        bool sign = rng() & 1;
        int32_t exp;
        switch (rng() % 8) {
        case 0:
            // Exponents 0 to 119: denormals and the smallest normals, where results underflow.
            exp = (int32_t)(rng() % 120);
            break;
        case 1:
            // Exponents 0x7f87 to 0x7ffe, where results overflow.
            exp = 0x7ffe - (int32_t)(rng() % 120);
            break;
        case 2:
            exp = (int32_t)(rng() % 0x7fff);
            break;
        default:
            // Five draws in eight stay within 150 binades of 1, so that two operands often overlap
            // or nearly do.
            exp = 0x3fff + (int32_t)(rng() % 300) - 150;
        }
        uint64_t hi = rng(), lo = rng();
        // Two of the five outcomes have no case and keep the fully random fraction.
        switch (rng() % 5) {
        case 0:
            // Only low bits remain. A shift of zero clears lo altogether and leaves an exact power
            // of two.
            lo &= (UINT64_C(1) << (rng() % 64)) - 1;
            hi = 0;
            break;
        case 1:
            // A run of ones from the top down, so that rounding can carry all the way into the
            // exponent.
            lo = ~UINT64_C(0) << (rng() % 64);
            hi = ~UINT64_C(0);
            break;
        case 2:
            hi >>= rng() % 64;
            break;
        }
        // One draw in 64 gets the all-ones exponent. Half of those are made infinities; the others
        // keep their fraction and are NaNs unless it is zero.
        if (rng() % 64 == 0) {
            exp = 0x7fff;
            if (rng() % 2) {
                hi = lo = 0;
            }
        }
        return q128(sign, exp, hi, lo);
    }

    // Returns a second operand for a. Half the time it is unrelated; otherwise it has almost the
    // same fraction and an exponent at most two away, which provokes cancellation in sums and
    // small quotients in remainders.
    Float128 near(Float128 a)
    {
        if (rng() % 2) {
            return value();
        }
        // The clamp keeps the related operand finite even when a is an infinity or a NaN.
        int32_t exp = std::clamp(float128_exp(a) + (int32_t)(rng() % 5) - 2, 0, 0x7ffe);
        Float128 b = q128(rng() & 1, exp, float128_frac_high(a), float128_frac_low(a));
        // The random shift decides how far up the low word the change may reach, from the lowest
        // bit alone to all 64.
        b.low_word ^= rng() >> (rng() % 64);
        return b;
    }
};

using fputest::Mismatches;

// Records a mismatch in bad if the bits or the shared flags differ. args and r go into the message
// so that a failing case can be rebuilt.
void check(Mismatches &bad, const std::string &args, int r, Float128 z, uint8_t flags,
           std::pair<__float128, uint8_t> h)
{
    Float128 hz = from_host(h.first);
    if (!same(z, hz) || (flags & ieee) != h.second) {
        bad.add(args + " mode " + std::to_string(r) + ": soft " + hex(z) + " flags " +
                std::to_string(flags & ieee) + ", host " + hex(hz) + " flags " +
                std::to_string(h.second));
    }
}

// Two NaNs with the same payload and opposite signs: the library returns the
// positive one, the host the first operand.  Returns the library's expected
// result for such a pair, or nothing for any other pair.
std::optional<Float128> nan_tie(Float128 a, Float128 b)
{
    // A default status, needed only to tell signalling from quiet NaNs.
    FloatStatus plain{};
    // A tie needs two NaNs of opposite sign, the same kind and the same fraction; failing any one
    // of these, the host's result stands.
    if (!float128_is_any_nan(a) || !float128_is_any_nan(b) ||
        float128_sign(a) == float128_sign(b) ||
        float128_is_signaling_nan(a, &plain) != float128_is_signaling_nan(b, &plain) ||
        float128_frac_high(a) != float128_frac_high(b) || a.low_word != b.low_word) {
        return std::nullopt;
    }
    // The positive operand is chosen, then silenced, because arithmetic delivers a quiet NaN even
    // from signalling operands.
    return float128_silence_nan(float128_sign(a) ? b : a, &plain);
}

// Like check, but for two operands. In a NaN tie only the expected value is replaced; the flags
// must still match the host's.
void check_binary(Mismatches &bad, const std::string &args, int r, Float128 a, Float128 b,
                  Float128 z, uint8_t flags, std::pair<__float128, uint8_t> h)
{
    if (std::optional<Float128> tie = nan_tie(a, b)) {
        h.first = to_host(*tie);
    }
    check(bad, args, r, z, flags, h);
}

// ---- Against the host ---------------------------------------------------------

TEST(Float128HostTest, ArithmeticMatchesHostInEveryMode)
{
    using Soft = Float128 (*)(Float128, Float128, FloatStatus *);
    using Host = __float128 (*)(__float128, __float128);
    const struct {
        const char *name;
        Soft soft;
        Host host;
    } ops[] = {
        {"add", float128_add, [](__float128 x, __float128 y) { return x + y; }},
        {"sub", float128_sub, [](__float128 x, __float128 y) { return x - y; }},
        {"mul", float128_mul, [](__float128 x, __float128 y) { return x * y; }},
        {"div", float128_div, [](__float128 x, __float128 y) { return x / y; }},
    };
    std::vector<Float128> edges = edge_values();
    for (const auto &op : ops) {
        Mismatches bad{op.name};
        // Made anew for each operation, so all four see the same random operands.
        Gen gen;
        auto run = [&](Float128 a, Float128 b, int r) {
            FloatStatus s = status((FloatRoundingMode)r);
            Float128 z = op.soft(a, b, &s);
            // The operands are made opaque inside the lambda, so that the operation itself runs
            // after on_host has switched the mode.
            auto h = on_host<__float128>(
                r, [&] { return op.host(opaque(to_host(a)), opaque(to_host(b))); });
            check_binary(bad, hex(a) + " , " + hex(b), r, a, b, z, s.exception_flags, h);
        };
        for (int r = 0; r < 4; r++) {
            for (Float128 a : edges) {
                for (Float128 b : edges) {
                    run(a, b, r);
                }
            }
            for (int i = 0; i < 3000; i++) {
                // a is drawn first because near builds its partner from it.
                Float128 a = gen.value();
                run(a, gen.near(a), r);
            }
        }
    }
}

TEST(Float128HostTest, SqrtRemainderRintAndScalbnMatchTheCLibrary)
{
    Gen gen;
    std::vector<Float128> values = edge_values();
    for (int i = 0; i < 3000; i++) {
        values.push_back(gen.value());
    }
    Mismatches bad_sqrt{"sqrt"}, bad_rint{"round_to_int"}, bad_scalbn{"scalbn"};
    for (int r = 0; r < 4; r++) {
        for (Float128 a : values) {
            // A fresh status per operation keeps earlier flags out of the comparison.
            FloatStatus s = status((FloatRoundingMode)r);
            Float128 z = float128_sqrt(a, &s);
            check(bad_sqrt, hex(a), r, z, s.exception_flags,
                  on_host<__float128>(r, [&] { return sqrtf128(opaque(to_host(a))); }));

            // Exponents where the units bit lies inside the significand.
            for (Float128 x : {a, q128(float128_sign(a), 0x3ffe + (int32_t)(gen.rng() % 0x72),
                                       float128_frac_high(a), float128_frac_low(a))}) {
                // Each value is tried as it stands and again with its exponent moved to between
                // 0x3ffe and 0x406f, that is from 0.5 to just below 2^113.
                s = status((FloatRoundingMode)r);
                z = float128_round_to_int(x, &s);
                check(bad_rint, hex(x), r, z, s.exception_flags,
                      on_host<__float128>(r, [&] { return rintf128(opaque(to_host(x))); }));
            }

            // 113 is the precision in bits, 2^-16494 the smallest denormal and 2^16383 the largest
            // power of two. Shifts of 40000 exceed the whole exponent range, so they push any
            // finite nonzero value into overflow or underflow.
            for (int32_t n : {0, 1, -1, 113, -113, 16383, -16494, 40000, -40000}) {
                s = status((FloatRoundingMode)r);
                z = float128_scalbn(a, n, &s);
                check(bad_scalbn, hex(a) + " n " + std::to_string(n), r, z, s.exception_flags,
                      on_host<__float128>(r, [&] { return scalbnf128(opaque(to_host(a)), n); }));
            }
        }
    }

    // Exact squares and their neighbours, where the root sits on or next to
    // a rounding boundary.
    for (int r = 0; r < 4; r++) {
        for (int i = 0; i < 300; i++) {
            // The root has exactly 56 bits because bit 55 is forced on, which bounds its square to
            // 111 or 112 bits.
            unsigned __int128 root = (gen.rng() >> 8) | (UINT64_C(1) << 55);
            unsigned __int128 sq = root * root; // 111 or 112 bits
            // Leading one to bit 112, and an exponent that keeps the value
            // sq * 4^m, a perfect square.
            int shift = std::countl_zero((uint64_t)(sq >> 64)) - 15;
            // The shift is 2 for a 111-bit square and 1 for a 112-bit one, so the leading one
            // lands on bit 112, the implicit bit.
            sq <<= shift;
            // Subtracting the shift undoes its effect on the value, and the rest is an even power
            // of two, 2m with m from -10 to 10. An odd one would stop the value being a square.
            int32_t exp = 0x3fff + 112 - shift + 2 * ((int32_t)(gen.rng() % 21) - 10);
            for (int delta : {-1, 0, 1}) {
                unsigned __int128 sig = sq + delta;
                // q128 masks off bit 112, the leading one, which the format leaves implicit.
                Float128 a = q128(0, exp, (uint64_t)(sig >> 64), (uint64_t)sig);
                FloatStatus s = status((FloatRoundingMode)r);
                Float128 z = float128_sqrt(a, &s);
                check(bad_sqrt, hex(a), r, z, s.exception_flags,
                      on_host<__float128>(r, [&] { return sqrtf128(opaque(to_host(a))); }));
            }
        }
    }

    Mismatches bad_rem{"rem"};
    std::vector<Float128> edges = edge_values();
    auto rem = [&](Float128 a, Float128 b) {
        // One mode is enough, since a remainder is exact and has nothing to round.
        FloatStatus s = status(float_round_nearest_even);
        Float128 z = float128_rem(a, b, &s);
        check_binary(bad_rem, hex(a) + " rem " + hex(b), 0, a, b, z, s.exception_flags,
                     on_host<__float128>(
                         0, [&] { return remainderf128(opaque(to_host(a)), opaque(to_host(b))); }));
    };
    for (Float128 a : edges) {
        for (Float128 b : edges) {
            rem(a, b);
        }
    }
    for (int i = 0; i < 8000; i++) {
        Float128 a = gen.value();
        // Unrelated operands give wide exponent gaps and long reductions; the related pair on the
        // next line gives small quotients.
        rem(a, gen.value());
        rem(a, gen.near(a));
    }
}

TEST(Float128HostTest, ComparesAndPredicatesMatchHost)
{
    Mismatches bad{"compare"};
    Gen gen;
    std::vector<Float128> values = edge_values();
    for (int i = 0; i < 100; i++) {
        values.push_back(gen.value());
    }
    for (Float128 a : values) {
        for (Float128 b : values) {
            __float128 x = to_host(a), y = to_host(b);
            // Unordered has to be tested first below, because == and < are both false when either
            // operand is a NaN.
            bool unordered = __builtin_isunordered(x, y), equal = x == y, less = x < y;
            FloatRelation expected = unordered ? relation_unordered
                                     : equal   ? relation_equal
                                     : less    ? relation_less
                                               : relation_greater;
            // <= signals for any NaN, == only for a signalling one.
            uint8_t loud = on_host<bool>(0, [&] { return opaque(x) <= opaque(y); }).second;
            // Quiet predicates are expected to raise what == raises, and the signalling ones what
            // <= raises.
            uint8_t quiet = on_host<bool>(0, [&] { return opaque(x) == opaque(y); }).second;
            struct Row {
                const char *name;
                int got;
                int expected;
                uint8_t flags, expected_flags;
            };
            std::vector<Row> rows;
            // f is generic because some functions return a FloatRelation and others a truth value;
            // both are kept as int for one common comparison.
            auto relation = [&](const char *name, auto f, int want, uint8_t want_flags) {
                FloatStatus s{};
                int got = f(a, b, &s);
                rows.push_back({name, got, want, s.exception_flags, want_flags});
            };
            relation("compare", float128_compare, expected, loud);
            relation("compare_quiet", float128_compare_quiet, expected, quiet);
            relation("eq", float128_eq, equal, loud);
            // For unordered operands equal and less are both false, so the expected answer is
            // false as well.
            relation("le", float128_le, equal || less, loud);
            relation("lt", float128_lt, less, loud);
            relation("unordered", float128_unordered, unordered, loud);
            relation("eq_quiet", float128_eq_quiet, equal, quiet);
            relation("le_quiet", float128_le_quiet, equal || less, quiet);
            relation("lt_quiet", float128_lt_quiet, less, quiet);
            relation("unordered_quiet", float128_unordered_quiet, unordered, quiet);
            for (const Row &row : rows) {
                // The flags are compared unmasked here, so a flag that only the library has would
                // also count as a mismatch.
                if (row.got != row.expected || row.flags != row.expected_flags) {
                    bad.add(std::string(row.name) + " " + hex(a) + " , " + hex(b));
                }
            }
        }
    }
}

TEST(Float128HostTest, ConversionsMatchHost)
{
    Gen gen;
    Mismatches bad{"conversions"};
    std::vector<Float128> values = edge_values();
    for (int i = 0; i < 4000; i++) {
        values.push_back(gen.value());
        // Around the ranges of the narrower formats.
        for (int32_t centre : {0x3fff + 20, 0x3fff + 50, 0x3f80, 0x3c00, 0x3fff - 16382}) {
            // Centres 0x3f80 and 0x3c00 stand for 2^-127 and 2^-1023, just below the smallest
            // normals of binary32 and binary64, so narrowing meets denormal results. The centres
            // 20 and 50 binades above 1 cover the limits of the integer types.
            values.push_back(q128(gen.rng() & 1, centre + (int32_t)(gen.rng() % 160) - 80,
                                  gen.rng(), gen.rng() >> (gen.rng() % 64)));
        }
    }
    FloatStatus plain{};
    for (int r = 0; r < 4; r++) {
        for (Float128 a : values) {
            __float128 x = to_host(a);
            bool nan = float128_is_any_nan(a);
            FloatStatus s = status((FloatRoundingMode)r);
            // NaN narrowing quiets on the host; the library keeps the kind.
            if (!float128_is_signaling_nan(a, &plain)) {
                // Checked only for operands that are not signalling NaNs. Results are compared as
                // bit patterns, so the sign of zero and a NaN's payload count.
                float32 z32 = float128_to_float32(a, &s);
                auto h32 = on_host<float>(r, [&] { return (float)opaque(x); });
                if (z32 != std::bit_cast<float32>(h32.first) ||
                    (s.exception_flags & ieee) != h32.second) {
                    bad.add("float32 of " + hex(a) + " mode " + std::to_string(r));
                }
                s = status((FloatRoundingMode)r);
                float64 z64 = float128_to_float64(a, &s);
                auto h64 = on_host<double>(r, [&] { return (double)opaque(x); });
                if (z64 != std::bit_cast<float64>(h64.first) ||
                    (s.exception_flags & ieee) != h64.second) {
                    bad.add("float64 of " + hex(a) + " mode " + std::to_string(r));
                }
                s = status((FloatRoundingMode)r);
                s.extended_rounding_precision = 32; // not consulted
                Float80 z80 = float128_to_float80(a, &s);
                auto h80 = on_host<long double>(r, [&] { return (long double)opaque(x); });
                Float80 hz80{};
                // Only ten bytes of a long double carry the value; the rest is padding that must
                // not be compared.
                memcpy(&hz80, &h80.first, 10);
                if (z80.significand != hz80.significand ||
                    z80.sign_exponent != hz80.sign_exponent ||
                    (s.exception_flags & ieee) != h80.second) {
                    bad.add("float80 of " + hex(a) + " mode " + std::to_string(r));
                }
            }
            // Integer conversions are compared where the host result is valid;
            // the library saturates where the host returns its own values.
            auto hi32 = on_host<int32_t>(r, [&] { return (int32_t)rintf128(opaque(x)); });
            s = status((FloatRoundingMode)r);
            // On the host rintf128 rounds in mode r and reports inexact, after which the cast is
            // exact or, when out of range, invalid. The library does both in one step and should
            // report the same flags.
            int32_t zi32 = float128_to_int32(a, &s);
            // NaNs and results the host calls invalid are skipped, because saturation is checked
            // against fixed values in IntegerConversionEdges.
            if (!nan && !(hi32.second & float_flag_invalid) &&
                (zi32 != hi32.first || (s.exception_flags & ieee) != hi32.second)) {
                bad.add("int32 of " + hex(a) + " mode " + std::to_string(r));
            }
            auto hi64 = on_host<int64_t>(r, [&] { return (int64_t)rintf128(opaque(x)); });
            s = status((FloatRoundingMode)r);
            int64_t zi64 = float128_to_int64(a, &s);
            if (!nan && !(hi64.second & float_flag_invalid) &&
                (zi64 != hi64.first || (s.exception_flags & ieee) != hi64.second)) {
                bad.add("int64 of " + hex(a) + " mode " + std::to_string(r));
            }
            auto hu64 = on_host<uint64_t>(r, [&] { return (uint64_t)rintf128(opaque(x)); });
            s = status((FloatRoundingMode)r);
            uint64_t zu64 = float128_to_uint64(a, &s);
            if (!nan && !(hu64.second & float_flag_invalid) &&
                (zu64 != hu64.first || (s.exception_flags & ieee) != hu64.second)) {
                bad.add("uint64 of " + hex(a) + " mode " + std::to_string(r));
            }
            // The C casts truncate.
            auto ht32 = on_host<int32_t>(r, [&] { return (int32_t)opaque(x); });
            // The status still carries mode r, although the result must be truncated whatever that
            // mode is.
            s = status((FloatRoundingMode)r);
            int32_t zt32 = float128_to_int32_round_to_zero(a, &s);
            if (!nan && !(ht32.second & float_flag_invalid) &&
                (zt32 != ht32.first || (s.exception_flags & ieee) != ht32.second)) {
                bad.add("int32 truncated of " + hex(a));
            }
            auto ht64 = on_host<int64_t>(r, [&] { return (int64_t)opaque(x); });
            s = status((FloatRoundingMode)r);
            int64_t zt64 = float128_to_int64_round_to_zero(a, &s);
            if (!nan && !(ht64.second & float_flag_invalid) &&
                (zt64 != ht64.first || (s.exception_flags & ieee) != ht64.second)) {
                bad.add("int64 truncated of " + hex(a));
            }
            auto htu64 = on_host<uint64_t>(r, [&] { return (uint64_t)opaque(x); });
            s = status((FloatRoundingMode)r);
            uint64_t ztu64 = float128_to_uint64_round_to_zero(a, &s);
            if (!nan && !(htu64.second & float_flag_invalid) &&
                (ztu64 != htu64.first || (s.exception_flags & ieee) != htu64.second)) {
                bad.add("uint64 truncated of " + hex(a));
            }
            EXPECT_EQ(s.rounding_mode, r) << "the truncating conversion restores the mode";
            auto htu32 = on_host<uint32_t>(r, [&] { return (uint32_t)opaque(x); });
            s = status((FloatRoundingMode)r);
            uint32_t ztu32 = float128_to_uint32_round_to_zero(a, &s);
            if (!nan && !(htu32.second & float_flag_invalid) &&
                (ztu32 != htu32.first || (s.exception_flags & ieee) != htu32.second)) {
                bad.add("uint32 truncated of " + hex(a));
            }
        }
    }

    // Widening conversions are exact.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 5000; i++) {
        // The random shift spreads v over all magnitudes. The same bits then serve as integers and
        // as raw binary32 and binary64 patterns.
        uint64_t v = rng() >> (rng() % 64);
        // Shared by all conversions of this round. As none may raise a flag, a stray one would
        // show up at the next check.
        FloatStatus s{};
        auto expect = [&](const char *what, Float128 z, __float128 host) {
            if (!same(z, from_host(host)) || s.exception_flags != 0) {
                bad.add(std::string(what) + " of " + std::to_string(v) + ": " + hex(z));
            }
        };
        expect("from int32", int32_to_float128((int32_t)v, &s), (__float128)(int32_t)v);
        expect("from int64", int64_to_float128((int64_t)v, &s), (__float128)(int64_t)v);
        expect("from uint64", uint64_to_float128(v, &s), (__float128)v);
        // NaNs are left out since widening a signalling one raises invalid, while expect demands
        // clear flags.
        if (!float32_is_signaling_nan((float32)v, &plain) &&
            !float32_is_quiet_nan((float32)v, &plain)) {
            expect("from float32", float32_to_float128((float32)v, &s),
                   (__float128)std::bit_cast<float>((float32)v));
        }
        if (!float64_is_signaling_nan(v, &plain) && !float64_is_quiet_nan(v, &plain)) {
            expect("from float64", float64_to_float128(v, &s),
                   (__float128)std::bit_cast<double>(v));
        }
        // Bit 63 is the format's explicit integer bit. It is set here for a normal number, and the
        // exponent stays below the all-ones value.
        Float80 e =
            pack_float80(v & 1, (int32_t)(rng() % 0x7fff), (rng() >> 1) | (UINT64_C(1) << 63));
        if (rng() % 8 == 0) {
            e = pack_float80(v & 1, 0, rng() >> 1); // denormal
        }
        long double ld = 0;
        // As above, ten bytes hold the whole extended value.
        memcpy(&ld, &e, 10);
        expect("from float80", float80_to_float128(e, &s), (__float128)ld);
    }
}

// ---- Behaviour the host does not share ----------------------------------------

TEST(Float128Test, IntegerConversionEdges)
{
    FloatStatus s{};
    EXPECT_TRUE(same(uint64_to_float128(1, &s), one));
    // 2^64 - 1 is 64 ones. The first is implicit, 48 fill the high fraction and the last 15 sit at
    // the top of the low word, hence 0xfffe.
    EXPECT_TRUE(same(uint64_to_float128(~UINT64_C(0), &s),
                     q128(0, 0x403e, frac_mask, UINT64_C(0xfffe000000000000))));
    // The most negative integers have no positive counterpart in their own type, so the conversion
    // must form the magnitude without overflowing.
    EXPECT_TRUE(same(int32_to_float128(INT32_MIN, &s), q128(1, 0x401e, 0, 0)));
    EXPECT_TRUE(same(int64_to_float128(INT64_MIN, &s), q128(1, 0x403e, 0, 0)));
    EXPECT_EQ(s.exception_flags, 0);

    // One more than the largest uint32_t, so it must saturate.
    const Float128 two32 = q128(0, 0x401f, 0, 0);
    // 3.75 is 1.875 * 2, and 0.875 is binary 0.111, which gives the leading hex digit e.
    const Float128 three_75 = q128(0, 0x4000, UINT64_C(0xe00000000000), 0);
    const Float128 minus_quarter = q128(1, 0x3ffd, 0, 0);
    const Float128 minus_one = q128(1, 0x3fff, 0, 0);
    // -2^63 - 0.5: truncates to -2^63.
    const Float128 below_int64 = q128(1, 0x403e, 0, UINT64_C(0x0001000000000000));
    const Float128 qnan = q128(1, 0x7fff, UINT64_C(0x800000000000), 0);

    s = {};
    // Conversions add to the flags and must not clear those already set.
    s.exception_flags = float_flag_underflow; // kept
    EXPECT_EQ(float128_to_uint32_round_to_zero(two32, &s), 0xffffffffu);
    EXPECT_EQ(s.exception_flags, float_flag_underflow | float_flag_invalid);
    s = {};
    EXPECT_EQ(float128_to_uint32_round_to_zero(three_75, &s), 3u);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
    s = {};
    // -0.25 rounds to zero, which uint64_t can hold, so this is merely inexact. The -1 below stays
    // negative after rounding and is invalid.
    EXPECT_EQ(float128_to_uint64(minus_quarter, &s), 0u);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
    s = {};
    EXPECT_EQ(float128_to_uint64(minus_one, &s), 0u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = {};
    // A NaN converts to the largest value even though this one has its sign bit set.
    EXPECT_EQ(float128_to_uint64(qnan, &s), ~UINT64_C(0));
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = {};
    // Only the result after rounding has to fit. The operand lies below the range, but it
    // truncates to INT64_MIN and so raises inexact, not invalid.
    EXPECT_EQ(float128_to_int64_round_to_zero(below_int64, &s), INT64_MIN);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
    s = {};
    EXPECT_EQ(float128_to_int64(below_int64, &s), INT64_MIN);
    EXPECT_EQ(s.exception_flags, float_flag_inexact); // the tie goes to even
    s = {};
    // Six saturating conversions share one status. The final check shows that they raise invalid
    // without inexact.
    EXPECT_EQ(float128_to_int32(qnan, &s), INT32_MAX);
    EXPECT_EQ(float128_to_int32_round_to_zero(qnan, &s), INT32_MAX);
    EXPECT_EQ(float128_to_int64(qnan, &s), INT64_MAX);
    EXPECT_EQ(float128_to_int64_round_to_zero(qnan, &s), INT64_MAX);
    EXPECT_EQ(float128_to_int32(q128(1, 0x7fff, 0, 0), &s), INT32_MIN);
    EXPECT_EQ(float128_to_int64(q128(0, 0x7fff, 0, 0), &s), INT64_MAX);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);

    s = status(float_round_ties_away);
    // Both operands are exact ties. Nearest-even would give -2 and 0 instead.
    EXPECT_EQ(float128_to_int32(q128(1, 0x4000, UINT64_C(0x400000000000), 0), &s), -3); // -2.5
    EXPECT_EQ(float128_to_uint64(q128(0, 0x3ffe, 0, 0), &s), 1u);                       // 0.5
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
}

TEST(Float128Test, TiesAwayAndRoundToOdd)
{
    // One unit in the last place of 1 is 2^-112, so adding 2^-113 is an exact tie and 2^-114 falls
    // short of halfway.
    const Float128 half_ulp = q128(0, 0x3fff - 113, 0, 0);    // 2^-113
    const Float128 quarter_ulp = q128(0, 0x3fff - 114, 0, 0); // 2^-114
    const Float128 one_plus_ulp = q128(0, 0x3fff, 0, 1);
    // Nearest-even keeps 1 because its last bit is 0. Round to odd forces the last bit to 1
    // whenever the sum is inexact, leaves an already odd result alone, and does not touch the
    // exact 1 + 1.
    const struct {
        FloatRoundingMode mode;
        Float128 a, b, sum;
        uint8_t flags;
    } cases[] = {
        {float_round_ties_away, one, half_ulp, one_plus_ulp, float_flag_inexact},
        {float_round_nearest_even, one, half_ulp, one, float_flag_inexact},
        {float_round_to_odd, one, quarter_ulp, one_plus_ulp, float_flag_inexact},
        {float_round_to_odd, one_plus_ulp, quarter_ulp, one_plus_ulp, float_flag_inexact},
        {float_round_to_odd, one, one, q128(0, 0x4000, 0, 0), 0},
    };
    for (const auto &c : cases) {
        FloatStatus s = status(c.mode);
        Float128 z = float128_add(c.a, c.b, &s);
        EXPECT_TRUE(same(z, c.sum)) << "mode " << (int)c.mode << ": " << hex(z);
        EXPECT_EQ(s.exception_flags, c.flags) << "mode " << (int)c.mode;
    }
    // Round to odd never overflows to infinity.
    const Float128 max = q128(1, 0x7ffe, frac_mask, ~UINT64_C(0));
    FloatStatus s = status(float_round_to_odd);
    // Doubling the largest negative number would give minus infinity under nearest rounding.
    Float128 z = float128_mul(max, q128(0, 0x4000, 0, 0), &s);
    EXPECT_TRUE(same(z, max)) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_overflow | float_flag_inexact);
    // Nor does a tiny inexact result vanish: it keeps an odd last bit.
    s = status(float_round_to_odd);
    // The product is 2^-16496, a quarter of the smallest denormal, so nearest rounding would give
    // zero.
    z = float128_mul(q128(0, 1, 0, 0), quarter_ulp, &s);
    EXPECT_TRUE(same(z, q128(0, 0, 0, 1))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_underflow | float_flag_inexact);

    s = status(float_round_ties_away);
    z = float128_round_to_int(q128(1, 0x4000, UINT64_C(0x400000000000), 0), &s); // -2.5
    EXPECT_TRUE(same(z, q128(1, 0x4000, UINT64_C(0x800000000000), 0))) << hex(z);
}

// Gaps of more than 64 binades go through the long reduction loop.
TEST(Float128Test, RemainderAcrossALargeExponentGap)
{
    const Float128 three = q128(0, 0x4000, UINT64_C(0x800000000000), 0);
    const struct {
        int32_t power; // a = 2^power
        Float128 rem;
    } cases[] = {
        {200, one},                   // 2^200 = 3k + 1
        {201, q128(1, 0x3fff, 0, 0)}, // 2^201 = 3k + 2 = 3(k + 1) - 1
        {1000, one},
        {16000, one},
    };
    // An even power of two leaves 1 modulo 3 and an odd one leaves 2. The IEEE remainder takes the
    // nearest multiple, so 2 turns into -1. Each result is exact, which is why no flag may be set.
    for (const auto &c : cases) {
        FloatStatus s{};
        Float128 z = float128_rem(q128(0, 0x3fff + c.power, 0, 0), three, &s);
        EXPECT_TRUE(same(z, c.rem)) << "2^" << c.power << " rem 3 = " << hex(z);
        EXPECT_EQ(s.exception_flags, 0);
    }
}

TEST(Float128Test, RoundToIntAtTheTopOfTheSignificand)
{
    // 2^111 + 0.5: exponent 0x406e with only the lowest fraction bit set.
    const Float128 a = q128(0, 0x406e, 0, 1);
    // The units bit is bit 1 of the low word here. Nearest-even drops the half because 2^111 is
    // even; rounding up adds one unit, which sets that bit.
    FloatStatus s = status(float_round_nearest_even);
    Float128 z = float128_round_to_int(a, &s);
    EXPECT_TRUE(same(z, q128(0, 0x406e, 0, 0))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
    s = status(float_round_up);
    z = float128_round_to_int(a, &s);
    EXPECT_TRUE(same(z, q128(0, 0x406e, 0, 2))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
}

TEST(Float128Test, TininessBeforeRoundingAndFlushToZero)
{
    // 2^-16382 * (1 + 2^-112) * (1 - 2^-112) = 2^-16382 * (1 - 2^-224): below
    // the smallest normal, but not once rounded to 113 bits.
    const Float128 min_normal = q128(0, 1, 0, 0);
    // b is 1 - 2^-112: exponent 0x3ffe stands for one half, and its significand is two units in
    // the last place short of 2.
    const Float128 a = q128(0, 1, 0, 1), b = q128(0, 0x3ffe, frac_mask, ~UINT64_C(1));
    const std::pair<FloatTininess, uint8_t> cases[] = {
        {tininess_after_rounding, float_flag_inexact},
        {tininess_before_rounding, float_flag_underflow | float_flag_inexact},
    };
    // The rounded product is the same in both modes; only the underflow flag depends on when
    // tininess is judged.
    for (auto [mode, flags] : cases) {
        FloatStatus s = status(float_round_nearest_even);
        s.tininess_mode = mode;
        Float128 z = float128_mul(a, b, &s);
        EXPECT_TRUE(same(z, min_normal)) << hex(z);
        EXPECT_EQ(s.exception_flags, flags) << "tininess mode " << (int)mode;
    }
    // Flush to zero takes that product only when it is tiny.
    const std::tuple<FloatTininess, Float128, uint8_t> flushed[] = {
        {tininess_after_rounding, min_normal, float_flag_inexact},
        {tininess_before_rounding, q128(0, 0, 0, 0), float_flag_output_denormal},
    };
    // When tininess is judged before rounding, the flushed result raises output_denormal alone,
    // without underflow or inexact.
    for (auto [mode, want, flags] : flushed) {
        FloatStatus s = status(float_round_nearest_even);
        s.tininess_mode = mode;
        s.flush_to_zero = true;
        Float128 z = float128_mul(a, b, &s);
        EXPECT_TRUE(same(z, want)) << hex(z) << " tininess mode " << (int)mode;
        EXPECT_EQ(s.exception_flags, flags) << "tininess mode " << (int)mode;
    }

    // Two denormals whose exact sum is the smallest normal are not flushed.
    FloatStatus s = status(float_round_nearest_even);
    s.flush_to_zero = true;
    const Float128 half_min = q128(0, 0, UINT64_C(0x0000800000000000), 0);
    // The carry out of the fraction moves the exponent field from 0 to 1, so the exact sum is
    // normal and no flag is raised.
    Float128 z = float128_add(half_min, half_min, &s);
    EXPECT_TRUE(same(z, min_normal)) << hex(z);
    EXPECT_EQ(s.exception_flags, 0);

    s = status(float_round_nearest_even);
    s.flush_to_zero = true;
    // The sum is exact but still denormal, so it is flushed. The zero keeps the negative sign.
    z = float128_add(q128(1, 0, 1, 0), q128(1, 0, 0, 1), &s);
    EXPECT_TRUE(same(z, q128(1, 0, 0, 0))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_output_denormal);
    s = status(float_round_nearest_even);
    s.flush_to_zero = true;
    // Half of the smallest normal is an exact denormal, and it is flushed just the same.
    z = float128_mul(min_normal, q128(0, 0x3ffe, 0, 0), &s);
    EXPECT_TRUE(same(z, q128(0, 0, 0, 0))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_output_denormal);
}

TEST(Float128Test, ConversionsWithTheExtendedFormat)
{
    FloatStatus s{};
    Float128 z = float80_to_float128(pack_float80(0, 0x3fff, UINT64_C(0x8000000000000000)), &s);
    EXPECT_TRUE(same(z, one)) << hex(z);
    EXPECT_EQ(s.exception_flags, 0);
    // The integer bit is clear although the exponent is not zero. That is no valid extended value,
    // so it becomes the default NaN with invalid.
    z = float80_to_float128(pack_float80(0, 0x3fff, UINT64_C(0x4000000000000000)), &s);
    EXPECT_TRUE(same(z, default_nan)) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    // A pseudo-denormal keeps its integer bit: 2^-16382 exactly.
    s = {};
    z = float80_to_float128(pack_float80(1, 0, UINT64_C(0x8000000000000000)), &s);
    EXPECT_TRUE(same(z, q128(1, 1, 0, 0))) << hex(z);
    // The 63 bits below the integer bit move up 49 places to fill a 112-bit fraction: bit 0
    // becomes bit 49 of the low word, and bit 62 becomes the top fraction bit.
    z = float80_to_float128(pack_float80(0, 0, UINT64_C(0xc000000000000001)), &s);
    EXPECT_TRUE(same(z, q128(0, 1, UINT64_C(0x800000000000), UINT64_C(0x2000000000000)))) << hex(z);
    EXPECT_EQ(s.exception_flags, 0);

    // Signalling NaNs stay signalling, with invalid.
    s = {};
    z = float80_to_float128(pack_float80(0, 0x7fff, UINT64_C(0x8000000000000001)), &s);
    EXPECT_TRUE(same(z, q128(0, 0x7fff, 0, UINT64_C(0x2000000000000)))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = {};
    // Going the other way, the payload moves down 49 places, so bit 50 of the low word arrives as
    // bit 1. The explicit integer bit is set as well.
    Float80 e = float128_to_float80(q128(1, 0x7fff, 0, UINT64_C(0x4000000000000)), &s);
    EXPECT_EQ(e.sign_exponent, 0xffff);
    EXPECT_EQ(e.significand, UINT64_C(0x8000000000000002));
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = {};
    // The only payload bit is lost in narrowing. An empty fraction would mean infinity, so the
    // default NaN is returned, with its sign set.
    EXPECT_EQ(float128_to_float32(q128(0, 0x7fff, 0, 1), &s), 0xffc00000u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = {};
    // The 23-bit fraction moves up 89 places, so its lowest bit lands on bit 25 of the high word.
    z = float32_to_float128(0x7f800001, &s);
    EXPECT_TRUE(same(z, q128(0, 0x7fff, 0x2000000, 0))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = {};
    s.flush_inputs_to_zero = true;
    // The denormal is flushed before widening. Its sign survives, and input_denormal is the only
    // flag.
    z = float64_to_float128(UINT64_C(0x8000000000000001), &s);
    EXPECT_TRUE(same(z, q128(1, 0, 0, 0))) << hex(z);
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);
}

TEST(Float128Test, DefaultNaNModeAndInvalidOperations)
{
    const Float128 inf = q128(0, 0x7fff, 0, 0), zero = q128(0, 0, 0, 0);
    // Each lambda is called on the spot with a status of its own, so the table holds finished
    // results. None of the operands is a NaN, so the operation itself has to supply one.
    const struct {
        const char *what;
        Float128 z;
    } invalid[] = {
        {"inf - inf",
         [&] {
             FloatStatus s{};
             return float128_sub(inf, inf, &s);
         }()},
        {"0 * inf",
         [&] {
             FloatStatus s{};
             return float128_mul(zero, inf, &s);
         }()},
        {"0 / 0",
         [&] {
             FloatStatus s{};
             return float128_div(zero, zero, &s);
         }()},
        {"inf rem 1",
         [&] {
             FloatStatus s{};
             return float128_rem(inf, one, &s);
         }()},
        {"sqrt -1",
         [&] {
             FloatStatus s{};
             return float128_sqrt(q128(1, 0x3fff, 0, 0), &s);
         }()},
    };
    for (const auto &c : invalid) {
        EXPECT_TRUE(same(c.z, default_nan)) << c.what << " = " << hex(c.z);
    }
    FloatStatus s{};
    // In this mode a NaN operand's payload, here 7, is dropped in favour of the default NaN. The
    // operand is quiet, so no flag is raised.
    s.default_nan_mode = true;
    Float128 z = float128_add(q128(0, 0x7fff, UINT64_C(0x800000000000), 7), one, &s);
    EXPECT_TRUE(same(z, default_nan)) << hex(z);
    EXPECT_EQ(s.exception_flags, 0);
    s = {};
    // With the meaning of the top fraction bit reversed, a quiet NaN has it clear. The default is
    // then positive, with all the other fraction bits set.
    s.snan_bit_is_one = true;
    z = float128_sub(inf, inf, &s);
    EXPECT_TRUE(same(z, (Float128{~UINT64_C(0), UINT64_C(0x7fff7fffffffffff)}))) << hex(z);
}

TEST(Float128DeathTest, UnknownRoundingModeIsFatal)
{
    // Other libraries linked in start threads of their own: re-execute.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A mode value that the quad rounding code has no case for.
    FloatStatus s = status((FloatRoundingMode)6);
    EXPECT_DEATH(pack_rounded_float128(0, 0x3fff, 0, 0, 1, &s), "code should not be reached");
    // EXPECT_DEATH runs its statement in a child process, so the test goes on and can try a second
    // fatal case.
    s = status(float_round_to_odd); // known to quad rounding only
    EXPECT_DEATH(float128_to_uint64(one, &s), "code should not be reached");
}

} // namespace
