// The 3DNow! helpers on a bare CPU state.  The host has no 3DNow!, so the
// instruction table is the reference: where an operation is plain IEEE
// single precision rounded to nearest (sums, products, the correctly
// rounded reciprocals, conversions from integers, ordered compares), the
// host's own float arithmetic gives the expected bits; the rest (the
// saturating conversions, the NaN and signed-zero rules of minimum and
// maximum, the integer forms, the refinement steps) is checked against the
// table's values.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "target/i386/cpu.h"
#include "target/i386/helper.h"

namespace {

CPUX86State env;

using Helper = void (*)(CPUX86State *, MmxRegister *, MmxRegister *);

uint32_t bits(float f)
{
    return std::bit_cast<uint32_t>(f);
}

float value(uint32_t b)
{
    return std::bit_cast<float>(b);
}

MmxRegister pair(float lo, float hi)
{
    MmxRegister r;
    r.l[0] = bits(lo);
    r.l[1] = bits(hi);
    return r;
}

MmxRegister ints(int32_t lo, int32_t hi)
{
    MmxRegister r;
    r.l[0] = uint32_t(lo);
    r.l[1] = uint32_t(hi);
    return r;
}

MmxRegister run(Helper h, MmxRegister d, MmxRegister s)
{
    h(&env, &d, &s);
    return d;
}

const float kInf = std::numeric_limits<float>::infinity();
const float kQuietNaN = std::numeric_limits<float>::quiet_NaN();

// Finite values and infinities: nothing whose sum or product is a NaN on
// the host is compared bit for bit (the NaN rules are the library's).
const float kValues[] = {0.0f,    -0.0f,  1.0f,  -1.5f,       3.0f,     1.0f / 3.0f, 1e30f,
                         -1e30f,  1e-40f, -3e-39f, 1.17549435e-38f, 3.4028235e38f, 16777217.0f,
                         kInf,    -kInf,  0.1f,  -7.25f};

struct ArithRow {
    const char *name;
    Helper helper;
    float (*lo)(float d0, float d1, float s0, float s1);
    float (*hi)(float d0, float d1, float s0, float s1);
};

const ArithRow kArith[] = {
    {"pfadd", helper_pfadd, [](float d0, float, float s0, float) { return d0 + s0; },
     [](float, float d1, float, float s1) { return d1 + s1; }},
    {"pfsub", helper_pfsub, [](float d0, float, float s0, float) { return d0 - s0; },
     [](float, float d1, float, float s1) { return d1 - s1; }},
    {"pfsubr", helper_pfsubr, [](float d0, float, float s0, float) { return s0 - d0; },
     [](float, float d1, float, float s1) { return s1 - d1; }},
    {"pfmul", helper_pfmul, [](float d0, float, float s0, float) { return d0 * s0; },
     [](float, float d1, float, float s1) { return d1 * s1; }},
    {"pfacc", helper_pfacc, [](float d0, float d1, float, float) { return d0 + d1; },
     [](float, float, float s0, float s1) { return s0 + s1; }},
    {"pfnacc", helper_pfnacc, [](float d0, float d1, float, float) { return d0 - d1; },
     [](float, float, float s0, float s1) { return s0 - s1; }},
    {"pfpnacc", helper_pfpnacc, [](float d0, float d1, float, float) { return d0 - d1; },
     [](float, float, float s0, float s1) { return s0 + s1; }},
};

TEST(ThreeDNow, ArithmeticIsSinglePrecisionRoundedToNearest)
{
    for (const ArithRow &row : kArith) {
        for (float a : kValues) {
            for (float b : kValues) {
                // Each element position sees every pair of values.
                const float d0 = a, d1 = b, s0 = b, s1 = a;
                const MmxRegister r = run(row.helper, pair(d0, d1), pair(s0, s1));
                const float want_lo = row.lo(d0, d1, s0, s1), want_hi = row.hi(d0, d1, s0, s1);
                if (std::isnan(want_lo)) {
                    EXPECT_TRUE(std::isnan(value(r.l[0]))) << row.name << " " << a << " " << b;
                } else {
                    EXPECT_EQ(r.l[0], bits(want_lo)) << row.name << " " << a << " " << b;
                }
                if (std::isnan(want_hi)) {
                    EXPECT_TRUE(std::isnan(value(r.l[1]))) << row.name << " " << a << " " << b;
                } else {
                    EXPECT_EQ(r.l[1], bits(want_hi)) << row.name << " " << a << " " << b;
                }
            }
        }
    }
}

TEST(ThreeDNow, AccumulateWithOneRegisterAsBothOperands)
{
    MmxRegister r = pair(1.5f, 2.25f);
    helper_pfacc(&env, &r, &r);
    EXPECT_EQ(r.l[0], bits(3.75f));
    EXPECT_EQ(r.l[1], bits(3.75f));
}

TEST(ThreeDNow, ComparesAreOrdered)
{
    const float vals[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, kInf, -kInf, kQuietNaN};
    for (float a : vals) {
        for (float b : vals) {
            const MmxRegister d = pair(a, b), s = pair(b, a);
            const uint32_t ones = 0xffffffff;
            MmxRegister r = run(helper_pfcmpeq, d, s);
            EXPECT_EQ(r.l[0], a == b ? ones : 0u) << a << " " << b;
            r = run(helper_pfcmpge, d, s);
            EXPECT_EQ(r.l[0], a >= b ? ones : 0u) << a << " " << b;
            EXPECT_EQ(r.l[1], b >= a ? ones : 0u) << a << " " << b;
            r = run(helper_pfcmpgt, d, s);
            EXPECT_EQ(r.l[0], a > b ? ones : 0u) << a << " " << b;
        }
    }
}

// The destination element stays unless the comparison is true: a NaN on
// either side and equal values (also +0 against -0) keep it.
TEST(ThreeDNow, MinimumAndMaximumKeepTheDestinationUnlessStrictlyOrdered)
{
    struct Case {
        float d, s, min, max;
    } cases[] = {
        {1.0f, 2.0f, 1.0f, 2.0f},   {2.0f, 1.0f, 1.0f, 2.0f},         {0.0f, -0.0f, 0.0f, 0.0f},
        {-0.0f, 0.0f, -0.0f, -0.0f}, {kQuietNaN, 1.0f, kQuietNaN, kQuietNaN},
        {1.0f, kQuietNaN, 1.0f, 1.0f}, {-kInf, kInf, -kInf, kInf},
    };
    for (const Case &c : cases) {
        MmxRegister r = run(helper_pfmin, pair(c.d, c.d), pair(c.s, c.s));
        EXPECT_EQ(r.l[0], bits(c.min)) << c.d << " " << c.s;
        EXPECT_EQ(r.l[1], bits(c.min)) << c.d << " " << c.s;
        r = run(helper_pfmax, pair(c.d, c.d), pair(c.s, c.s));
        EXPECT_EQ(r.l[0], bits(c.max)) << c.d << " " << c.s;
    }
}

TEST(ThreeDNow, ConversionsFromIntegers)
{
    const int32_t vals[] = {0, 1, -1, 16777217, -16777219, INT32_MAX, INT32_MIN, 123456789};
    for (int32_t a : vals) {
        for (int32_t b : vals) {
            MmxRegister r = run(helper_pi2fd, MmxRegister{}, ints(a, b));
            EXPECT_EQ(r.l[0], bits(float(a))) << a;
            EXPECT_EQ(r.l[1], bits(float(b))) << b;
        }
    }
    // Signed words 0 and 2.
    MmxRegister s;
    s.w[0] = 0x8000;
    s.w[1] = 0x1234;
    s.w[2] = 0x7fff;
    s.w[3] = 0xffff;
    MmxRegister r = run(helper_pi2fw, MmxRegister{}, s);
    EXPECT_EQ(r.l[0], bits(-32768.0f));
    EXPECT_EQ(r.l[1], bits(32767.0f));
}

TEST(ThreeDNow, ConversionsToIntegersTruncateAndSaturate)
{
    struct Case {
        float v;
        uint32_t id, iw;
    } cases[] = {
        {3.0e9f, 0x7fffffff, 0x00007fff},   {-3.0e9f, 0x80000000, 0xffff8000},
        {-1.9f, 0xffffffff, 0xffffffff},    {1.9f, 1, 1},
        {1.0e5f, 100000, 0x00007fff},       {-1.0e5f, uint32_t(-100000), 0xffff8000},
        {-32768.9f, uint32_t(-32768), 0xffff8000}, {32767.5f, 32767, 32767},
        {kInf, 0x7fffffff, 0x7fff},         {-kInf, 0x80000000, 0xffff8000},
        {kQuietNaN, 0x7fffffff, 0x7fff},    {-0.0f, 0, 0},
        {2147483520.0f, 2147483520u, 0x7fff}, {-2147483648.0f, 0x80000000, 0xffff8000},
    };
    for (const Case &c : cases) {
        MmxRegister r = run(helper_pf2id, MmxRegister{}, pair(c.v, -c.v));
        EXPECT_EQ(r.l[0], c.id) << c.v;
        r = run(helper_pf2iw, MmxRegister{}, pair(c.v, c.v));
        EXPECT_EQ(r.l[0], c.iw) << c.v;
        EXPECT_EQ(r.l[1], c.iw) << c.v;
    }
}

TEST(ThreeDNow, ReciprocalsAreCorrectlyRoundedIntoBothElements)
{
    for (float v : {1.0f, 3.0f, -7.0f, 0.1f, 1e-38f, 1e38f, 2.0f, 1.0f / 3.0f, 12345.678f}) {
        MmxRegister r = run(helper_pfrcp, MmxRegister{}, pair(v, 99.0f));
        EXPECT_EQ(r.l[0], bits(1.0f / v)) << v;
        EXPECT_EQ(r.l[1], bits(1.0f / v)) << v;
        // Two rounded steps, the sign of the operand.
        r = run(helper_pfrsqrt, MmxRegister{}, pair(v, 99.0f));
        const float want = std::copysign(1.0f / std::sqrt(std::fabs(v)), v);
        EXPECT_EQ(r.l[0], bits(want)) << v;
        EXPECT_EQ(r.l[1], bits(want)) << v;
    }
    MmxRegister r = run(helper_pfrsqrt, MmxRegister{}, pair(-4.0f, 1.0f));
    EXPECT_EQ(r.l[0], bits(-0.5f));
    EXPECT_EQ(r.l[1], bits(-0.5f));
    r = run(helper_pfrcp, MmxRegister{}, pair(0.0f, 1.0f));
    EXPECT_EQ(r.l[0], bits(kInf));
}

// PFRCP mm1, mm0; PFRCPIT1 mm0, mm1; PFRCPIT2 mm0, mm1: the refinement
// steps copy their source, so the reciprocal comes out unchanged.
TEST(ThreeDNow, RefinementStepsLeaveTheReciprocal)
{
    MmxRegister mm0 = pair(3.0f, 5.0f), mm1{};
    helper_pfrcp(&env, &mm1, &mm0);
    helper_movq(&env, &mm0, &mm1);
    helper_movq(&env, &mm0, &mm1);
    EXPECT_EQ(mm0.l[0], bits(1.0f / 3.0f));
    EXPECT_EQ(mm0.l[1], bits(1.0f / 3.0f));
}

TEST(ThreeDNow, IntegerForms)
{
    // PMULHRW: (a * b + 0x8000) >> 16 on signed words.
    MmxRegister d, s;
    const int16_t a[4] = {int16_t(0x8000), 0x7fff, -3, 0x4000};
    const int16_t b[4] = {int16_t(0x8000), 0x7fff, 0x5555, 2};
    for (int i = 0; i < 4; i++) {
        d.w[i] = uint16_t(a[i]);
        s.w[i] = uint16_t(b[i]);
    }
    helper_pmulhrw_mmx(&env, &d, &s);
    EXPECT_EQ(d.w[0], 0x4000); // 0x40000000 + 0x8000
    EXPECT_EQ(d.w[1], 0x3fff); // 0x3fff0001 + 0x8000
    EXPECT_EQ(d.w[2], 0xffff); // -0xffff + 0x8000 = -0x7fff, floor
    EXPECT_EQ(d.w[3], 0x0001); // 0x8000 + 0x8000

    MmxRegister x = ints(0x11111111, 0x22222222);
    helper_pswapd(&env, &x, &x);
    EXPECT_EQ(x.l[0], 0x22222222u);
    EXPECT_EQ(x.l[1], 0x11111111u);
}

} // namespace
