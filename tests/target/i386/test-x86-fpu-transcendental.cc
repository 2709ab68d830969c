// The x87 transcendental helpers against the host's maths library: the
// operands are doubles (so narrowing them is exact), the expected result is
// the library function of them in double precision, widened exactly, as
// these helpers define their results.  Also the condition codes and stack
// effects of their domain and range rules, and of the partial remainders
// (which test-x86-fpu-arith compares with the host's x87).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "target/i386/cpu.h"
#include "target/i386/helper.h"
#include "target/i386/x86-fixture.h"

namespace {

Float80 f80(long double v)
{
    Float80 r{};
    memcpy(&r, &v, 10);
    return r;
}

Float80 f80_bits(uint16_t se, uint64_t sig)
{
    Float80 r{};
    r.significand = sig;
    r.sign_exponent = se;
    return r;
}

bool same(Float80 a, Float80 b)
{
    return a.significand == b.significand && a.sign_exponent == b.sign_exponent;
}

class FpuTranscendental : public ::testing::Test {
  protected:
    X86Machine m;
    CPUX86State *env() { return m.env(); }
    void SetUp() override
    {
        m.enter_protected(0x20000);
        helper_fninit(env());
    }
    // Pushes y then x: ST0 = x, ST1 = y.
    void stack(Float80 x, Float80 y)
    {
        helper_fninit(env());
        helper_fpush(env());
        st(0) = y;
        helper_fpush(env());
        st(0) = x;
    }
    void stack(double x, double y) { stack(f80(x), f80(y)); }
    Float80 &st(int i) { return env()->fpregs[(env()->fptop + i) & 7].d; }
    uint16_t codes() { return env()->fpus & 0x4700; }
    uint16_t invalid() { return env()->fpus & IE; }
    static constexpr uint16_t IE = 0x1;
};

constexpr uint16_t C0 = 0x100, C1 = 0x200, C2 = 0x400, C3 = 0x4000;

TEST_F(FpuTranscendental, FunctionsFollowTheHostMathsLibrary)
{
    for (double x : {0.5, -0.75, 1e-10, 0.0, 0.999}) {
        stack(x, 1.0);
        helper_f2xm1(env());
        EXPECT_TRUE(same(st(0), f80(std::pow(2.0, x) - 1.0))) << "f2xm1 " << x;
    }
    const double ln2 = 0.6931471805599453;
    for (double x : {8.0, 0.3, 1e300, 5e-324}) {
        stack(x, -3.25);
        helper_fyl2x(env());
        EXPECT_EQ(env()->fptop, 7u) << "popped";
        EXPECT_TRUE(same(st(0), f80((std::log(x) / ln2) * -3.25))) << "fyl2x " << x;
    }
    for (double x : {0.25, -0.5, 3.0}) {
        stack(x, 2.0);
        helper_fyl2xp1(env());
        EXPECT_TRUE(same(st(0), f80((std::log(x + 1.0) / ln2) * 2.0))) << "fyl2xp1 " << x;
    }
    // 1e-20 + 1 is 1 in double: the result is 0 times ST1.
    stack(1e-20, 5.0);
    helper_fyl2xp1(env());
    EXPECT_TRUE(same(st(0), f80(0.0)));

    for (double x : {0.5, -1.25, 100.0, 1e18}) {
        stack(x, 7.0);
        helper_fptan(env());
        EXPECT_TRUE(same(st(0), f80_bits(0x3fff, 0x8000000000000000))) << "fptan " << x;
        EXPECT_TRUE(same(st(1), f80(std::tan(x)))) << "fptan " << x;
        EXPECT_EQ(env()->fptop, 5u);
        EXPECT_EQ(codes() & C2, 0);

        stack(x, 7.0);
        helper_fsin(env());
        EXPECT_TRUE(same(st(0), f80(std::sin(x)))) << "fsin " << x;
        stack(x, 7.0);
        helper_fcos(env());
        EXPECT_TRUE(same(st(0), f80(std::cos(x)))) << "fcos " << x;
        stack(x, 7.0);
        helper_fsincos(env());
        EXPECT_TRUE(same(st(0), f80(std::cos(x)))) << "fsincos " << x;
        EXPECT_TRUE(same(st(1), f80(std::sin(x)))) << "fsincos " << x;
        EXPECT_EQ(env()->fptop, 5u);
    }
    for (double y : {1.0, -2.0, 0.0}) {
        for (double x : {-2.0, 3.0, 0.0}) {
            stack(x, y);
            helper_fpatan(env());
            EXPECT_EQ(env()->fptop, 7u);
            EXPECT_TRUE(same(st(0), f80(std::atan2(y, x)))) << "fpatan " << y << " " << x;
        }
    }
}

// The operand is rounded to double by the x87 rounding control first.
TEST_F(FpuTranscendental, OperandsNarrowUnderTheRoundingControl)
{
    const Float80 x = f80_bits(0x3ffe, 0x8000000000000001); // just above 0.5
    for (uint16_t cw : {0x037f, 0x0b7f}) {
        stack(x, f80(1.0));
        helper_fldcw(env(), cw);
        helper_fsin(env());
        const double narrowed = cw == 0x037f ? 0.5 : std::nextafter(0.5, 1.0);
        EXPECT_TRUE(same(st(0), f80(std::sin(narrowed)))) << cw;
    }
}

TEST_F(FpuTranscendental, TrigonometryOutOfRangeSetsC2AndChangesNothing)
{
    void (*const fns[])(CPUX86State *) = {helper_fptan, helper_fsin, helper_fcos,
                                          helper_fsincos};
    for (auto fn : fns) {
        for (double x : {1e19, -1e19}) {
            stack(x, 2.0);
            env()->fpus = C3 | C0;
            fn(env());
            EXPECT_EQ(codes(), C3 | C2 | C0);
            EXPECT_EQ(env()->fptop, 6u);
            EXPECT_TRUE(same(st(0), f80(x)));
        }
    }
    // A NaN is in range: the NaN result, and FPTAN still pushes 1.
    stack(f80_bits(0x7fff, 0xc000000000000000), f80(2.0));
    helper_fptan(env());
    EXPECT_EQ(env()->fptop, 5u);
    EXPECT_TRUE(same(st(0), f80(1.0)));
}

TEST_F(FpuTranscendental, LogarithmsOfBadOperandsOnlySetC2)
{
    const Float80 bad[] = {f80(0.0), f80(-0.0), f80(-4.0),
                           f80_bits(0x7fff, 0xc000000000000000)};
    for (Float80 x : bad) {
        stack(x, f80(3.0));
        env()->fpus = C3 | C1 | C0;
        helper_fyl2x(env());
        EXPECT_EQ(codes(), C2);
        EXPECT_EQ(env()->fptop, 6u);
        EXPECT_TRUE(same(st(0), x));
    }
    stack(-1.0, 3.0);
    helper_fyl2xp1(env());
    EXPECT_EQ(codes(), C2);
    EXPECT_EQ(env()->fptop, 6u);
}

TEST_F(FpuTranscendental, PartialRemainders)
{
    // 7 / 2: FPREM truncates the quotient to 3, FPREM1 rounds it to 4.
    stack(7.0, 2.0);
    helper_fprem(env());
    EXPECT_TRUE(same(st(0), f80(1.0)));
    EXPECT_EQ(codes(), C3 | C1);
    stack(7.0, 2.0);
    helper_fprem1(env());
    EXPECT_TRUE(same(st(0), f80(-1.0)));
    EXPECT_EQ(codes(), C0);
    // Quotient 6 = 0b110: C0 (bit 2) and C3 (bit 1).
    stack(-13.0, 2.0);
    helper_fprem(env());
    EXPECT_TRUE(same(st(0), f80(std::fmod(-13.0, 2.0))));
    EXPECT_EQ(codes(), C0 | C3);
    // Far apart: a partial step, C2 set, the other codes cleared.
    stack(std::ldexp(1.0, 100), 3.0);
    env()->fpus = C1;
    helper_fprem(env());
    EXPECT_EQ(codes(), C2);
    // The result stays congruent to the operand modulo 3.
    EXPECT_LT(std::fabs(double(*reinterpret_cast<long double *>(&st(0)))),
              std::ldexp(1.0, 100));
    // ST1 = 0: invalid, the indefinite; C0 and C3 kept, C1 and C2 cleared.
    stack(5.0, 0.0);
    env()->fpus = C3 | C2 | C1 | C0;
    helper_fprem(env());
    EXPECT_TRUE(same(st(0), f80_bits(0xffff, 0xc000000000000000)));
    EXPECT_EQ(codes(), C3 | C0);
    EXPECT_EQ(invalid(), IE);
    // The dividend smaller than the divisor's exponent: unchanged, codes clear.
    stack(0.125, 8.0);
    env()->fpus = C3;
    helper_fprem1(env());
    EXPECT_TRUE(same(st(0), f80(0.125)));
    EXPECT_EQ(codes(), 0);
}

// Each partial step takes 32 + D mod 32 bits of the quotient: the gap left
// is at most 32 * (D / 32) - 32, and a loop ends within D / 32 steps.
TEST_F(FpuTranscendental, PartialRemainderStepsTakeBetween32And63Bits)
{
    const Float80 divisor = f80_bits(0x3fff, 0xadf85458a2bb4a9b);
    for (void (*fn)(CPUX86State *) : {helper_fprem, helper_fprem1}) {
        for (int d : {64, 70, 95, 96, 127, 1075, 16000, 16383}) {
            int gap = d;
            int steps = 0;
            stack(f80_bits(uint16_t(0x3fff + d), 0xc90fdaa22168c235), divisor);
            do {
                const int before = gap;
                env()->fpus = C3 | C1 | C0;
                fn(env());
                steps++;
                gap = (st(0).sign_exponent & 0x7fff) - 0x3fff;
                if (before >= 64) {
                    EXPECT_EQ(st(0).sign_exponent & 0x8000, 0) << d << " truncates";
                    EXPECT_EQ(codes(), C2) << d << " at a gap of " << before;
                    EXPECT_LE(gap, 32 * (before / 32) - 32) << d << " at a gap of " << before;
                } else {
                    EXPECT_EQ(codes() & C2, 0) << d;
                }
                ASSERT_LE(steps, d / 32) << d;
            } while (codes() & C2);
            EXPECT_LT(gap, 1) << d;
            EXPECT_EQ(invalid(), 0) << d;
        }
    }
}

TEST_F(FpuTranscendental, SquareRootOfNegativesSetsC2AndStillComputes)
{
    stack(-0.0, 1.0);
    helper_fsqrt(env());
    EXPECT_EQ(codes(), C2);
    EXPECT_TRUE(same(st(0), f80(-0.0)));
    EXPECT_EQ(invalid(), 0);
    for (double x : {-4.0, -1.0, -5e-324, -HUGE_VAL}) {
        stack(x, 1.0);
        helper_fsqrt(env());
        EXPECT_EQ(codes(), C2) << x;
        EXPECT_TRUE(same(st(0), f80_bits(0xffff, 0xc000000000000000))) << x;
        EXPECT_EQ(invalid(), IE) << x;
    }
    stack(2.25, 1.0);
    env()->fpus = C3;
    helper_fsqrt(env());
    EXPECT_EQ(codes(), C3);
    EXPECT_TRUE(same(st(0), f80(1.5)));
    EXPECT_EQ(invalid(), 0);
}

TEST_F(FpuTranscendental, ExtractAndScale)
{
    stack(8.0, 1.0);
    helper_fxtract(env());
    EXPECT_TRUE(same(st(0), f80(1.0)));
    EXPECT_TRUE(same(st(1), f80(3.0)));
    // -0: -infinity and the zero; the library's divide-by-zero, not ZE.
    stack(-0.0, 1.0);
    env()->fpu_float_status.exception_flags = 0;
    helper_fxtract(env());
    EXPECT_TRUE(same(st(0), f80(-0.0)));
    EXPECT_TRUE(same(st(1), f80_bits(0xffff, 0x8000000000000000)));
    EXPECT_EQ(env()->fpus & 0x3f, 0);
    EXPECT_TRUE(env()->fpu_float_status.exception_flags & float_flag_divbyzero);

    stack(3.0, 2.7);
    helper_fscale(env());
    EXPECT_TRUE(same(st(0), f80(12.0)));
    // A signalling NaN scale becomes ST0 as it is.
    const Float80 snan = f80_bits(0x7fff, 0x8000000000000005);
    stack(f80(3.0), snan);
    helper_fscale(env());
    EXPECT_TRUE(same(st(0), snan));
    // An unnormal scale (no integer bit) is invalid: the indefinite.
    stack(f80(3.0), f80_bits(0x4000, 0x4000000000000000));
    helper_fscale(env());
    EXPECT_TRUE(same(st(0), f80_bits(0xffff, 0xc000000000000000)));
    EXPECT_EQ(invalid(), IE);
}

} // namespace
