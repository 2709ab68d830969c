// NaN conventions: default NaNs, classification under both NaN-bit
// conventions, silencing, transfer between formats and the choice rules.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ios>

#include "fpu/softfloat.h"

namespace {

// A value-initialised status, under which a set top fraction bit marks a NaN as quiet.
FloatStatus x86()
{
    return FloatStatus{};
}

// The opposite convention: a set top fraction bit marks a NaN as signalling.
FloatStatus snan_bit_one()
{
    FloatStatus s{};
    s.snan_bit_is_one = true;
    return s;
}

TEST(SoftfloatNaN, DefaultNaNs)
{
    FloatStatus a = x86(), b = snan_bit_one();
    // Sign set and the quiet bit alone in the fraction. Under the other convention the sign is
    // clear, the top fraction bit is 0 and all lower ones are 1, hence 0x7dff; the wider formats
    // follow the same two shapes.
    EXPECT_EQ(float16_default_nan(&a), 0xfe00);
    EXPECT_EQ(float16_default_nan(&b), 0x7dff);
    EXPECT_EQ(float32_default_nan(&a), 0xffc00000u);
    EXPECT_EQ(float32_default_nan(&b), 0x7fbfffffu);
    EXPECT_EQ(float64_default_nan(&a), UINT64_C(0xfff8000000000000));
    EXPECT_EQ(float64_default_nan(&b), UINT64_C(0x7ff7ffffffffffff));
    Float80 x = float80_default_nan(&a);
    EXPECT_EQ(x.sign_exponent, 0xffff);
    // Bit 63 is the stored integer bit and bit 62 the quiet bit. The other default, 0xbfff...,
    // keeps the integer bit, clears bit 62 and sets the rest.
    EXPECT_EQ(x.significand, UINT64_C(0xc000000000000000));
    x = float80_default_nan(&b);
    EXPECT_EQ(x.sign_exponent, 0x7fff);
    EXPECT_EQ(x.significand, UINT64_C(0xbfffffffffffffff));
    Float128 q = float128_default_nan(&a);
    EXPECT_EQ(q.high_word, UINT64_C(0xffff800000000000));
    EXPECT_EQ(q.low_word, 0u);
    q = float128_default_nan(&b);
    EXPECT_EQ(q.high_word, UINT64_C(0x7fff7fffffffffff));
    // The run of ones below the quiet bit continues through the low word, so both words have to be
    // filled.
    EXPECT_EQ(q.low_word, ~UINT64_C(0));
}

// One pattern with its four expected answers. For a NaN the last two columns are the first two
// swapped; for an infinity or a number all four are false. A new row must keep to that.
struct Classified {
    uint64_t bits;
    bool quiet_x86, signaling_x86, quiet_one, signaling_one;
};

TEST(SoftfloatNaN, ClassificationUnderBothConventions)
{
    FloatStatus a = x86(), b = snan_bit_one();
    const Classified half[] = {
        {0x7c80, false, true, true, false},   // quiet bit clear, fraction 0x80
        {0x7e00, true, false, false, true},   // quiet bit alone
        {0x7c00, false, false, false, false}, // infinity
        {0x3c00, false, false, false, false}, {0xfe01, true, false, false, true},
    };
    for (const auto &c : half) {
        // The rows store 64 bits for all formats, so the narrower ones are cast down to their own
        // type before the call.
        EXPECT_EQ(float16_is_quiet_nan((float16)c.bits, &a), c.quiet_x86) << std::hex << c.bits;
        EXPECT_EQ(float16_is_signaling_nan((float16)c.bits, &a), c.signaling_x86)
            << std::hex << c.bits;
        EXPECT_EQ(float16_is_quiet_nan((float16)c.bits, &b), c.quiet_one) << std::hex << c.bits;
        EXPECT_EQ(float16_is_signaling_nan((float16)c.bits, &b), c.signaling_one)
            << std::hex << c.bits;
    }
    const Classified single[] = {
        {0x7f800001, false, true, true, false},
        {0xffc00000, true, false, false, true},
        {0x7f800000, false, false, false, false},
        {0x7f7fffff, false, false, false, false},
    };
    for (const auto &c : single) {
        EXPECT_EQ(float32_is_quiet_nan((float32)c.bits, &a), c.quiet_x86) << std::hex << c.bits;
        EXPECT_EQ(float32_is_signaling_nan((float32)c.bits, &a), c.signaling_x86)
            << std::hex << c.bits;
        EXPECT_EQ(float32_is_quiet_nan((float32)c.bits, &b), c.quiet_one) << std::hex << c.bits;
        EXPECT_EQ(float32_is_signaling_nan((float32)c.bits, &b), c.signaling_one)
            << std::hex << c.bits;
    }
    const Classified dbl[] = {
        {UINT64_C(0x7ff0000000000001), false, true, true, false},
        {UINT64_C(0x7ff8000000000000), true, false, false, true},
        {UINT64_C(0xfff0000000000000), false, false, false, false},
    };
    for (const auto &c : dbl) {
        EXPECT_EQ(float64_is_quiet_nan(c.bits, &a), c.quiet_x86) << std::hex << c.bits;
        EXPECT_EQ(float64_is_signaling_nan(c.bits, &a), c.signaling_x86) << std::hex << c.bits;
        EXPECT_EQ(float64_is_quiet_nan(c.bits, &b), c.quiet_one) << std::hex << c.bits;
        EXPECT_EQ(float64_is_signaling_nan(c.bits, &b), c.signaling_one) << std::hex << c.bits;
    }
    // Float80: the integer bit takes no part; exponent 0x7fff with a zero
    // fraction is neither.
    const Classified ext[] = {
        {UINT64_C(0xc000000000000000), true, false, false, true},
        {UINT64_C(0x4000000000000000), true, false, false, true},
        {UINT64_C(0x8000000000000001), false, true, true, false},
        {UINT64_C(0x8000000000000000), false, false, false, false},
        {UINT64_C(0x0000000000000000), false, false, false, false},
    };
    for (const auto &c : ext) {
        // The Float80 rows hold just the significand; the all-ones exponent that makes a NaN
        // possible is added here.
        Float80 v = pack_float80(0, 0x7fff, c.bits);
        EXPECT_EQ(float80_is_quiet_nan(v, &a), c.quiet_x86) << std::hex << c.bits;
        EXPECT_EQ(float80_is_signaling_nan(v, &a), c.signaling_x86) << std::hex << c.bits;
        EXPECT_EQ(float80_is_quiet_nan(v, &b), c.quiet_one) << std::hex << c.bits;
        EXPECT_EQ(float80_is_signaling_nan(v, &b), c.signaling_one) << std::hex << c.bits;
    }
    // One below the all-ones exponent this is a finite number, even though its fraction has the
    // quiet bit set.
    EXPECT_FALSE(float80_is_quiet_nan(pack_float80(0, 0x7ffe, UINT64_C(0xc000000000000000)), &a));
    // Quad: quiet bit 47 of the high word; the low word counts as fraction.
    EXPECT_TRUE(float128_is_signaling_nan(Float128{1, UINT64_C(0x7fff000000000000)}, &a));
    // The signalling pattern with low word 1 turns quiet under the other convention two lines on,
    // while the same high word with a zero low word is an infinity and stays neither.
    EXPECT_TRUE(float128_is_quiet_nan(Float128{0, UINT64_C(0x7fff800000000000)}, &a));
    EXPECT_TRUE(float128_is_quiet_nan(Float128{1, UINT64_C(0x7fff000000000000)}, &b));
    EXPECT_FALSE(float128_is_quiet_nan(Float128{0, UINT64_C(0x7fff000000000000)}, &a));
}

TEST(SoftfloatNaN, SilencingKeepsSignAndPayload)
{
    FloatStatus a = x86(), b = snan_bit_one();
    // Silencing ORs in the quiet bit: 0xfc80 | 0x0200 is 0xfe80, with sign and the 0x80 payload
    // untouched.
    EXPECT_EQ(float16_silence_nan(0xfc80, &a), 0xfe80);
    EXPECT_EQ(float32_silence_nan(0x7f812345, &a), 0x7fc12345u);
    EXPECT_EQ(float64_silence_nan(UINT64_C(0xfff0000000000005), &a), UINT64_C(0xfff8000000000005));
    // This input lacks the integer bit as well, so two bits are added: 7 becomes
    // 0xc000000000000007.
    Float80 x = float80_silence_nan(pack_float80(1, 0x7fff, UINT64_C(0x0000000000000007)), &a);
    EXPECT_EQ(x.significand, UINT64_C(0xc000000000000007));
    EXPECT_EQ(x.sign_exponent, 0xffff);
    Float128 q = float128_silence_nan(Float128{9, UINT64_C(0x7fff000000000001)}, &a);
    EXPECT_EQ(q.high_word, UINT64_C(0x7fff800000000001));
    EXPECT_EQ(q.low_word, 9u);
    // Anything not signalling is returned as it is.
    EXPECT_EQ(float32_silence_nan(0x7fc00001, &a), 0x7fc00001u);
    EXPECT_EQ(float32_silence_nan(0x3f800000, &a), 0x3f800000u);
    // With the other convention a signalling NaN becomes the default NaN.
    EXPECT_EQ(float32_silence_nan(0x7fc00001, &b), 0x7fbfffffu);
    // Clearing the marker bit would not do here: 0x7e00 without it is 0x7c00, an infinity.
    // Returning the default NaN avoids an empty fraction.
    EXPECT_EQ(float16_silence_nan(0x7e00, &b), 0x7dff);
}

TEST(SoftfloatNaN, TransferThroughCommonNaN)
{
    FloatStatus s{};
    CommonNaN n = float32_to_common_nan(0xffc12345, &s);
    EXPECT_EQ(n.sign, 1);
    // The fraction is left-aligned in the common form. Shifting by 41 moves the 23 fraction bits
    // to the top and pushes sign and exponent out, giving 0x82468a0000000000.
    EXPECT_EQ(n.high, UINT64_C(0xffc12345) << 41);
    EXPECT_EQ(n.low, 0u);
    EXPECT_EQ(s.exception_flags, 0);
    // Each target takes as many top bits of the aligned fraction as it has room for: shifted right
    // by 12 it is 0x82468a0000000, placed under the sign and the all-ones exponent.
    EXPECT_EQ(common_nan_to_float64(n, &s), UINT64_C(0xfff82468a0000000));
    // Ten fraction bits survive, 0x209, and with 0xfc00 they give 0xfe09; the lower payload is cut
    // off.
    EXPECT_EQ(common_nan_to_float16(n, &s), 0xfe09);
    Float80 x = common_nan_to_float80(n, &s);
    EXPECT_EQ(x.sign_exponent, 0xffff);
    // One place lower than in the common form, because bit 63 belongs to the integer bit, which
    // has to be set.
    EXPECT_EQ(x.significand, UINT64_C(0x8000000000000000) | (n.high >> 1));
    Float128 q = common_nan_to_float128(n, &s);
    EXPECT_EQ(q.high_word, UINT64_C(0xffff82468a000000));
    EXPECT_EQ(q.low_word, 0u);

    // A signalling operand raises invalid on the way in and stays signalling.
    n = float64_to_common_nan(UINT64_C(0x7ff0000000000001), &s);
    // The flag is raised by the conversion to the common form; the status was still clear before
    // it.
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    EXPECT_EQ(common_nan_to_float64(n, &s), UINT64_C(0x7ff0000000000001));
    // Payload that the narrower format cannot hold gives its default NaN.
    EXPECT_EQ(common_nan_to_float32(n, &s), 0xffc00000u);
    EXPECT_EQ(common_nan_to_float16(n, &s), 0xfe00);

    // Quad keeps 112 fraction bits across.
    s = FloatStatus{};
    // Nonzero digits in both words show that the 112 bits are carried through the high and low
    // parts of the common form without a gap or a swap.
    Float128 big{UINT64_C(0x0123456789abcdef), UINT64_C(0x7fff812345678901)};
    n = float128_to_common_nan(big, &s);
    Float128 back = common_nan_to_float128(n, &s);
    EXPECT_EQ(back.high_word, big.high_word);
    EXPECT_EQ(back.low_word, big.low_word);
    EXPECT_EQ(s.exception_flags, 0);

    // A Float80 NaN without its integer bit carries the default NaN's sign
    // and fraction.
    n = float80_to_common_nan(pack_float80(0, 0x7fff, UINT64_C(0x4000000000001234)), &s);
    // The input was positive, so a sign of 1 shows that the default NaN was taken; its payload
    // 0x1234 is gone from the fraction too.
    EXPECT_EQ(n.sign, 1);
    EXPECT_EQ(n.high, UINT64_C(0x8000000000000000));
    // A Float80 whose fraction does not reach the target is the default NaN.
    CommonNaN empty{0, 1, 0};
    x = common_nan_to_float80(empty, &s);
    EXPECT_EQ(x.sign_exponent, 0xffff);

    // default_nan_mode makes every transferred NaN the default one.
    s.default_nan_mode = true;
    // Positive and with a payload, so a result that is negative and carries the quiet bit alone
    // cannot be a copy of the operand.
    n = float32_to_common_nan(0x7fc12345, &s);
    EXPECT_EQ(common_nan_to_float64(n, &s), UINT64_C(0xfff8000000000000));
    EXPECT_EQ(common_nan_to_float128(n, &s).high_word, UINT64_C(0xffff800000000000));
}

TEST(SoftfloatNaN, TwoOperandChoiceTable)
{
    // (a quiet, a signalling, b quiet, b signalling, a larger) -> operand.
    struct {
        // The flags describe the kinds of the two operands; larger decides in the rows where both
        // are NaNs of the same kind.
        bool aq, as, bq, bs, larger;
        int want;
    } const cases[] = {
        {false, true, false, true, true, 0},  {false, true, false, true, false, 1},
        {false, true, true, false, true, 1},  {false, true, false, false, true, 0},
        {true, false, false, true, false, 0}, {true, false, false, false, false, 0},
        {true, false, true, false, true, 0},  {true, false, true, false, false, 1},
        {false, false, true, false, true, 1}, {false, false, false, true, true, 1},
    };
    // With a signalling and b quiet the answer is 1 although larger is true, and with the kinds
    // exchanged it is 0 although larger is false: a quiet NaN is preferred whatever the
    // significands.
    for (const auto &c : cases) {
        EXPECT_EQ(choose_nan_operand(c.aq, c.as, c.bq, c.bs, c.larger), c.want)
            << c.aq << c.as << c.bq << c.bs << c.larger;
    }
    // With three operands position decides instead of kind: a mark in the first pair gives 0 even
    // if the second pair is marked too, a mark in the second pair alone gives 1, and none at all
    // gives 2.
    EXPECT_EQ(choose_nan_operand3(true, false, false, true), 0);
    EXPECT_EQ(choose_nan_operand3(false, true, true, false), 0);
    EXPECT_EQ(choose_nan_operand3(false, false, false, true), 1);
    EXPECT_EQ(choose_nan_operand3(false, false, false, false), 2);
}

// Holds the operands, the expected result and the complete expected flag set, so an extra flag
// fails the row as well.
struct Pair32 {
    float32 a, b, want;
    uint8_t flags;
};

TEST(SoftfloatNaN, PropagationPicksByKindThenSignificand)
{
    const Pair32 cases[] = {
        // Equal quiet fractions, opposite signs: the positive one.
        {0x7fc00001, 0xffc00001, 0x7fc00001, 0},
        {0xffc00001, 0x7fc00001, 0x7fc00001, 0},
        // Same sign: the larger fraction, either order.
        {0x7fc00002, 0x7fc00005, 0x7fc00005, 0},
        {0x7fc00005, 0x7fc00002, 0x7fc00005, 0},
        // Signalling against quiet: the quiet one, unchanged.
        {0x7f800009, 0xffc00001, 0xffc00001, float_flag_invalid},
        {0xffc00001, 0x7f800009, 0xffc00001, float_flag_invalid},
        // A lone NaN wins over a number.
        {0x3f800000, 0x7f800009, 0x7fc00009, float_flag_invalid},
    };
    // Invalid is expected whenever either operand signals, even if the other one is returned. In
    // the last row the signalling NaN itself comes back quiet: 0x7f800009 | 0x00400000 is
    // 0x7fc00009.
    for (const auto &c : cases) {
        // Flags accumulate in the status, so each row, and each of the two calls in it, starts
        // from a fresh one; otherwise an earlier invalid would hide a missing one.
        FloatStatus s{};
        EXPECT_EQ(float32_propagate_nan(c.a, c.b, &s), c.want) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(s.exception_flags, c.flags) << std::hex << c.a << " " << c.b;
        // The arithmetic on unpacked values chooses the same way.
        s = FloatStatus{};
        EXPECT_EQ(float32_add(c.a, c.b, &s), c.want) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(s.exception_flags, c.flags);
    }
    // Two signalling binary64 NaNs: the larger significand, made quiet,
    // invalid raised once.
    FloatStatus s{};
    // Fraction 4 beats 3, so b is chosen with its negative sign, and setting the quiet bit turns
    // 0xfff0...04 into 0xfff8...04.
    EXPECT_EQ(float64_propagate_nan(UINT64_C(0x7ff0000000000003), UINT64_C(0xfff0000000000004), &s),
              UINT64_C(0xfff8000000000004));
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    // Multiplication must return the operand chosen by the rule and not combine the two signs.
    EXPECT_EQ(float64_mul(UINT64_C(0x7ff0000000000003), UINT64_C(0xfff0000000000004), &s),
              UINT64_C(0xfff8000000000004));
    // Equal significands and signs: b.
    s = FloatStatus{};
    EXPECT_EQ(float64_propagate_nan(UINT64_C(0x7ff8000000000000), UINT64_C(0x7ff8000000000000), &s),
              UINT64_C(0x7ff8000000000000));
}

TEST(SoftfloatNaN, WiderFormatsCompareTheirSignificands)
{
    FloatStatus s{};
    Float80 a = pack_float80(1, 0x7fff, UINT64_C(0xc000000000000010));
    Float80 b = pack_float80(0, 0x7fff, UINT64_C(0xc000000000000001));
    // The fractions differ by 0x10 against 1, so a wins in both orders although it is the negative
    // one: the sign counts only after a tie.
    EXPECT_EQ(float80_propagate_nan(a, b, &s).significand, a.significand);
    EXPECT_EQ(float80_propagate_nan(b, a, &s).significand, a.significand);
    // Equal significands: the smaller sign/exponent word, the positive one.
    Float80 c = pack_float80(0, 0x7fff, a.significand);
    // With equal significands the words 0xffff and 0x7fff are compared and the smaller is
    // returned, whichever argument it came in as.
    EXPECT_EQ(float80_propagate_nan(a, c, &s).sign_exponent, 0x7fff);
    EXPECT_EQ(float80_propagate_nan(c, a, &s).sign_exponent, 0x7fff);
    // Quiet operands raise nothing. This also shows that the status is still clear, so the invalid
    // expected after the next call can only come from that call.
    EXPECT_EQ(s.exception_flags, 0);
    // A signalling Float80 comes back with quiet and integer bits set.
    Float80 sn = pack_float80(0, 0x7fff, UINT64_C(0x0000000000000003));
    Float80 r = float80_propagate_nan(sn, sn, &s);
    // The payload 3 is kept while bits 63 and 62 are added, which gives 0xc000000000000003.
    EXPECT_EQ(r.significand, UINT64_C(0xc000000000000003));
    EXPECT_EQ(s.exception_flags, float_flag_invalid);

    s = FloatStatus{};
    Float128 qa{5, UINT64_C(0x7fff800000000000)}, qb{6, UINT64_C(0xffff800000000000)};
    // The high words differ just in the sign, so the low words decide: 6 beats 5 even though qb is
    // negative.
    EXPECT_EQ(float128_propagate_nan(qa, qb, &s).low_word, 6u);
    EXPECT_EQ(float128_propagate_nan(qb, qa, &s).low_word, 6u);
    Float128 qc{5, UINT64_C(0xffff800000000000)};
    // Now both words of the significand agree, and the positive operand is expected in either
    // order, as for Float80.
    EXPECT_EQ(float128_propagate_nan(qa, qc, &s).high_word, qa.high_word);
    EXPECT_EQ(float128_propagate_nan(qc, qa, &s).high_word, qa.high_word);
}

TEST(SoftfloatNaN, DefaultNaNModeStillRaisesInvalid)
{
    FloatStatus s{};
    s.default_nan_mode = true;
    // The lone quiet NaN is replaced by the default one, losing sign and payload, but a quiet
    // operand is no reason to raise invalid.
    EXPECT_EQ(float32_propagate_nan(0x7fc00001, 0x3f800000, &s), 0xffc00000u);
    EXPECT_EQ(s.exception_flags, 0);
    // The result no longer shows that the operand was signalling, so the flag is the one trace of
    // it and must be raised before the default NaN is returned.
    EXPECT_EQ(float64_propagate_nan(UINT64_C(0x7ff0000000000001), 0, &s),
              UINT64_C(0xfff8000000000000));
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    // Resetting the status to clear the flags also resets the mode, so it has to be set again
    // before the Float80 check.
    s.default_nan_mode = true;
    EXPECT_EQ(
        float80_propagate_nan(pack_float80(0, 0x7fff, 1), pack_float80(0, 0, 0), &s).significand,
        UINT64_C(0xc000000000000000));
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
}

TEST(SoftfloatNaN, StatusRecordAccess)
{
    FloatStatus s{};
    float_raise(float_flag_inexact, &s);
    float_raise(float_flag_invalid, &s);
    // Raising adds to the flags already there, so both bits are present after two calls.
    EXPECT_EQ(get_exception_flags(&s), float_flag_inexact | float_flag_invalid);
    set_exception_flags(float_flag_overflow, &s);
    // Setting replaces the whole set: the inexact and invalid flags raised before are gone.
    EXPECT_EQ(get_exception_flags(&s), float_flag_overflow);
    set_rounding_mode(float_round_up, &s);
    EXPECT_EQ(s.rounding_mode, float_round_up);
}

} // namespace
