// Unpacking, rounding and packing of unpacked values, and their NaN results.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "fpu/softfloat-parts.h"

namespace {

UnpackedFloat normal(bool sign, int exp, uint64_t frac)
{
    return UnpackedFloat{frac, exp, float_class_normal, sign};
}

TEST(SoftfloatParts, UnpackingClassifiesAndNormalises)
{
    FloatStatus s{};
    UnpackedFloat p = float32_unpack(0x00000001, &s);
    EXPECT_EQ(p.cls, float_class_normal);
    EXPECT_EQ(p.frac, UNPACKED_IMPLICIT_BIT);
    EXPECT_EQ(p.exp, -149);
    p = float64_unpack(UINT64_C(0x000fffffffffffff), &s);
    EXPECT_EQ(p.exp, -1023);
    EXPECT_EQ(p.frac, UINT64_C(0x7ffffffffffff800));
    p = float16_unpack(0x3c00, &s);
    EXPECT_EQ(p.exp, 0);
    EXPECT_EQ(p.frac, UNPACKED_IMPLICIT_BIT);
    p = float32_unpack(0xff800000, &s);
    EXPECT_EQ(p.cls, float_class_inf);
    EXPECT_TRUE(p.sign);
    p = float32_unpack(0x7fc00003, &s);
    EXPECT_EQ(p.cls, float_class_qnan);
    EXPECT_EQ(p.frac, 0x400003u); // raw fraction, not shifted
    p = float32_unpack(0x7f800003, &s);
    EXPECT_EQ(p.cls, float_class_snan);
    EXPECT_EQ(float32_unpack(0x80000000, &s).cls, float_class_zero);
    EXPECT_EQ(s.exception_flags, 0);

    s.flush_inputs_to_zero = true;
    p = float32_unpack(0x80000001, &s);
    EXPECT_EQ(p.cls, float_class_zero);
    EXPECT_TRUE(p.sign);
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);

    s = FloatStatus{};
    s.snan_bit_is_one = true;
    EXPECT_EQ(float32_unpack(0x7fc00003, &s).cls, float_class_snan);
    EXPECT_EQ(float32_unpack(0x7f800003, &s).cls, float_class_qnan);
}

struct RoundCase {
    UnpackedFloat p;
    FloatRoundingMode mode;
    float32 want;
    uint8_t flags;
};

TEST(SoftfloatParts, RoundingToBinary32)
{
    const uint64_t one = UNPACKED_IMPLICIT_BIT;
    const RoundCase cases[] = {
        // 2^-149 is exact; 2^-150 is a tie that goes to +0, or up to 2^-149.
        {normal(0, -149, one), float_round_nearest_even, 0x00000001, 0},
        {normal(0, -150, one), float_round_nearest_even, 0x00000000,
         float_flag_underflow | float_flag_inexact},
        {normal(0, -150, one), float_round_up, 0x00000001,
         float_flag_underflow | float_flag_inexact},
        {normal(0, -150, one), float_round_ties_away, 0x00000001,
         float_flag_underflow | float_flag_inexact},
        // 2^128: infinity or the largest finite value by mode.
        {normal(0, 128, one), float_round_nearest_even, 0x7f800000,
         float_flag_overflow | float_flag_inexact},
        {normal(0, 128, one), float_round_to_zero, 0x7f7fffff,
         float_flag_overflow | float_flag_inexact},
        {normal(1, 128, one), float_round_up, 0xff7fffff, float_flag_overflow | float_flag_inexact},
        {normal(1, 128, one), float_round_down, 0xff800000,
         float_flag_overflow | float_flag_inexact},
        // Just below 2^128, rounding down to the largest finite value.
        {normal(0, 127, ~UINT64_C(0) >> 1), float_round_to_zero, 0x7f7fffff, float_flag_inexact},
        // Rounds up to the smallest normal from below: not tiny after
        // rounding, inexact only.
        {normal(0, -127, ~UINT64_C(0) >> 1), float_round_nearest_even, 0x00800000,
         float_flag_inexact},
        // A tie at the binary32 precision, to even, in the normal range.
        {normal(0, 0, one | (UINT64_C(1) << 38)), float_round_nearest_even, 0x3f800000,
         float_flag_inexact},
        {normal(0, 0, one | (UINT64_C(3) << 38)), float_round_nearest_even, 0x3f800002,
         float_flag_inexact},
    };
    for (const auto &c : cases) {
        FloatStatus s{};
        s.rounding_mode = c.mode;
        EXPECT_EQ(float32_round_pack(c.p, &s), c.want) << c.p.exp << " mode " << c.mode;
        EXPECT_EQ(s.exception_flags, c.flags) << c.p.exp << " mode " << c.mode;
    }
}

TEST(SoftfloatParts, TininessBeforeRoundingCountsTheCarriedCase)
{
    FloatStatus s{};
    s.tininess_mode = tininess_before_rounding;
    EXPECT_EQ(float32_round_pack(normal(0, -127, ~UINT64_C(0) >> 1), &s), 0x00800000u);
    EXPECT_EQ(s.exception_flags, float_flag_underflow | float_flag_inexact);
}

TEST(SoftfloatParts, FlushToZeroFollowsTheTininessMode)
{
    // The value that rounding carries to the smallest normal is not tiny
    // after rounding and stands; judged before rounding it is flushed.
    FloatStatus s{};
    s.flush_to_zero = true;
    EXPECT_EQ(float32_round_pack(normal(1, -127, ~UINT64_C(0) >> 1), &s), 0x80800000u);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
    s = FloatStatus{};
    s.flush_to_zero = true;
    s.tininess_mode = tininess_before_rounding;
    EXPECT_EQ(float32_round_pack(normal(1, -127, ~UINT64_C(0) >> 1), &s), 0x80000000u);
    EXPECT_EQ(s.exception_flags, float_flag_output_denormal);
    s = FloatStatus{};
    s.flush_to_zero = true;
    EXPECT_EQ(float64_round_pack(normal(0, -1030, UNPACKED_IMPLICIT_BIT), &s), 0u);
    EXPECT_EQ(s.exception_flags, float_flag_output_denormal);
    // The smallest normal itself stays.
    s = FloatStatus{};
    s.flush_to_zero = true;
    EXPECT_EQ(float32_round_pack(normal(0, -126, UNPACKED_IMPLICIT_BIT), &s), 0x00800000u);
    EXPECT_EQ(s.exception_flags, 0);
}

TEST(SoftfloatPartsDeathTest, UnknownRoundingModeAborts)
{
    FloatStatus s{};
    s.rounding_mode = float_round_to_odd;
    // The mode switch aborts without a message; a failed assertion would
    // print one, a fault would end with another signal.
    EXPECT_EXIT(float32_round_pack(normal(0, 0, UNPACKED_IMPLICIT_BIT), &s),
                testing::KilledBySignal(SIGABRT), testing::IsEmpty());
    EXPECT_EXIT(float32_add(0x3f800000, 0x3f800000, &s), testing::KilledBySignal(SIGABRT),
                testing::IsEmpty());
}

TEST(SoftfloatParts, NaNResults)
{
    UnpackedFloat q = float32_unpack_fields(0x7fc00001);
    q.cls = float_class_qnan;
    UnpackedFloat sn = float32_unpack_fields(0xff800002);
    sn.cls = float_class_snan;

    FloatStatus s{};
    UnpackedFloat r = return_nan(q, &s);
    EXPECT_EQ(r.cls, float_class_qnan);
    EXPECT_EQ(float32_round_pack(r, &s), 0x7fc00001u);
    EXPECT_EQ(s.exception_flags, 0);
    r = return_nan(sn, &s);
    EXPECT_EQ(r.cls, float_class_propagated_nan);
    EXPECT_EQ(float32_round_pack(r, &s), 0xffc00002u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);

    s = FloatStatus{};
    s.default_nan_mode = true;
    EXPECT_EQ(float32_round_pack(return_nan(q, &s), &s), 0xffc00000u);
    EXPECT_EQ(s.exception_flags, 0);
    EXPECT_EQ(float32_round_pack(return_nan(sn, &s), &s), 0xffc00000u);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);

    // Equal fractions, opposite signs: the positive NaN.
    s = FloatStatus{};
    UnpackedFloat qn = q;
    qn.sign = true;
    EXPECT_FALSE(pick_nan_pair(qn, q, &s).sign);
    EXPECT_FALSE(pick_nan_pair(q, qn, &s).sign);
    EXPECT_EQ(s.exception_flags, 0);

    // Multiply-add: the first NaN of a, b, c whatever their kinds.
    UnpackedFloat one = float32_unpack(0x3f800000, &s);
    UnpackedFloat c = q;
    c.frac = 0x400007;
    EXPECT_EQ(pick_nan_muladd(one, sn, c, false, &s).frac, sn.frac);
    EXPECT_EQ(s.exception_flags, float_flag_invalid);
    s = FloatStatus{};
    EXPECT_EQ(pick_nan_muladd(one, one, c, true, &s).frac, c.frac);
    EXPECT_EQ(s.exception_flags, 0);
}

} // namespace
