// Number values: conversions between the kinds and their text.
#include "util/osdep.h"

#include "zobject/znum.h"

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

// Checks numbers of three kinds, signed, unsigned and double, for what each getter accepts and for
// the text they produce. Integer getters cross between signed and unsigned when the value fits but
// refuse doubles, even integral ones. Text is first compared with fixed examples, then for many
// generated doubles with the C library, where shortest_g finds the fewest digits that read back
// exactly and significant_digits counts those in the text under test.
TEST(ZNumTest, TryIntAndTryUint)
{
    // The i and u columns matter only where the flag before them is true; the zeros in the other
    // rows are fillers.
    const struct {
        ZNum *num;
        bool int_ok;
        int64_t i;
        bool uint_ok;
        uint64_t u;
    } cases[] = {
        {znum_from_int(-1), true, -1, false, 0},
        {znum_from_int(0), true, 0, true, 0},
        {znum_from_int(INT64_MIN), true, INT64_MIN, false, 0},
        {znum_from_int(INT64_MAX), true, INT64_MAX, true, INT64_MAX},
        {znum_from_uint(INT64_MAX), true, INT64_MAX, true, INT64_MAX},
        {znum_from_uint(static_cast<uint64_t>(INT64_MAX) + 1), false, 0, true,
         static_cast<uint64_t>(INT64_MAX) + 1},
        {znum_from_uint(UINT64_MAX), false, 0, true, UINT64_MAX},
        {znum_from_double(1.0), false, 0, false, 0},
        {znum_from_double(-0.0), false, 0, false, 0},
    };
    for (const auto &c : cases) {
        // No row expects 42, so a getter that reports success without storing a result is caught.
        int64_t i = 42;
        uint64_t u = 42;
        EXPECT_EQ(znum_get_try_int(c.num, &i), c.int_ok);
        EXPECT_EQ(znum_get_try_uint(c.num, &u), c.uint_ok);
        if (c.int_ok) {
            EXPECT_EQ(i, c.i);
            // The getters without "try" assert on failure, so they are called only for rows where
            // the conversion succeeds.
            EXPECT_EQ(znum_get_int(c.num), c.i);
        }
        if (c.uint_ok) {
            EXPECT_EQ(u, c.u);
            EXPECT_EQ(znum_get_uint(c.num), c.u);
        }
        zobject_unref(c.num);
    }
}

TEST(ZNumTest, GetDoubleConvertsEachKind)
{
    ZNum *s = znum_from_int(-3);
    ZNum *u = znum_from_uint(UINT64_MAX);
    ZNum *d = znum_from_double(0.25);
    EXPECT_EQ(znum_get_double(s), -3.0);
    // UINT64_MAX has no exact double. Both the conversion and this literal round to 2 to the power
    // of 64, so the exact comparison holds.
    EXPECT_EQ(znum_get_double(u), 18446744073709551615.0);
    EXPECT_EQ(znum_get_double(d), 0.25);
    zobject_unref(s);
    zobject_unref(u);
    zobject_unref(d);
}

TEST(ZNumDeathTest, GetIntOfUnrepresentableAsserts)
{
    // The threadsafe style runs the test binary afresh for each death check instead of carrying on
    // in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(znum_get_int(znum_from_uint(UINT64_MAX)), "assertion failed: \\(success\\)");
    EXPECT_DEATH(znum_get_uint(znum_from_int(-1)), "assertion failed: \\(success\\)");
}

// Uses up the caller's reference, so a new number can be passed inline. The C string from
// znum_to_string is a separate allocation and is released with g_free once copied.
std::string to_string(ZNum *num)
{
    char *s = znum_to_string(num);
    std::string r = s;
    g_free(s);
    zobject_unref(num);
    return r;
}

TEST(ZNumTest, ToString)
{
    EXPECT_EQ(to_string(znum_from_int(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(to_string(znum_from_uint(UINT64_MAX)), "18446744073709551615");
    // Integral doubles lose their point (2.0 gives "2"), exponents have at least two digits (1e-7
    // gives "1e-07"), and negative zero keeps its sign.
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {1.5, "1.5"}, {2.0, "2"}, {100.0, "100"}, {0.25, "0.25"}, {-0.5, "-0.5"},
        {0.1, "0.1"}, {1e-7, "1e-07"}, {1e-9, "1e-09"}, {1e20, "1e+20"},
        {-0.0, "-0"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(to_string(znum_from_double(c.value)), c.text) << c.value;
    }
}

// The C library is the oracle: the "%.*g" text with the fewest significant
// digits that reads back as the same double.
std::string shortest_g(double d, int *digits)
{
    char buf[64];
    // Precision rises until the text reads back unchanged. For 0.25, one digit gives "0.2", which
    // is another value, and two give "0.25", so digits becomes 2. Seventeen significant digits are
    // enough for any finite double.
    for (int p = 1; p <= 17; p++) {
        snprintf(buf, sizeof(buf), "%.*g", p, d);
        if (strtod(buf, nullptr) == d) {
            *digits = p;
            return buf;
        }
    }
    *digits = 17;
    return buf;
}

int significant_digits(const std::string &text)
{
    // Cutting at 'e' keeps exponent digits out of the count; without an 'e' the whole text
    // remains. "0.00123" yields 000123, then 123, so 3. "1200" has no point, so its trailing zeros
    // go as well and the result is 2.
    std::string mantissa = text.substr(0, text.find('e'));
    std::string digits;
    for (char c : mantissa) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    // Leading zeros of 0.00123, trailing ones of 1200 are not significant.
    size_t first = digits.find_first_not_of('0');
    // A text made only of zeros, such as "0" or "-0", counts as one digit.
    if (first == std::string::npos) {
        return 1;
    }
    digits = digits.substr(first);
    if (mantissa.find('.') == std::string::npos) {
        digits = digits.substr(0, digits.find_last_not_of('0') + 1);
    }
    return static_cast<int>(digits.size());
}

TEST(ZNumTest, DoubleTextIsShortestRoundTrip)
{
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; i++) {
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof(d));
        // NaN never compares equal to itself, so the read-back checks below could not hold for it.
        if (!std::isfinite(d)) {
            continue;
        }
        // Raw bit patterns mostly give extreme exponents. Here the top 53 bits form an integer
        // that a double holds exactly, scaled by a power of two from 0 down to -63.
        if (i % 2) {
            // Also values of everyday magnitude.
            d = std::ldexp(static_cast<double>(bits >> 11), -static_cast<int>(bits % 64));
        }
        std::string text = to_string(znum_from_double(d));
        int digits;
        std::string oracle = shortest_g(d, &digits);
        EXPECT_EQ(strtod(text.c_str(), nullptr), d) << text;
        EXPECT_LE(text.size(), oracle.size()) << text << " vs " << oracle;
        // An integral value in plain notation spells out all its digits.
        if (text.find_first_of(".e") != std::string::npos) {
            EXPECT_EQ(significant_digits(text), digits) << text << " vs " << oracle;
        }
    }
}

} // namespace
