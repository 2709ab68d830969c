// Bit-level rounding and packing of binary32 and binary64 results against
// the host's x87 unit: the exact value sig * 2^k is loaded and scaled in the
// 64-bit-precision registers (exact) and stored to the narrower format under
// the rounding control, which rounds it once, with the x87 flags.
#include "util/osdep.h"

#include <ios>
#include <random>

#include <gtest/gtest.h>

#include "fpu/softfloat.h"

namespace {

// The flags compared with the x87. The same mask is applied to the x87 status word, so these
// constants must have the bit positions that the status word uses.
constexpr uint8_t kIeeeFlags = float_flag_invalid | float_flag_divbyzero | float_flag_overflow |
                               float_flag_underflow | float_flag_inexact;

// value holds the bit pattern of the stored number; T is the unsigned integer of the same width.
template <typename T> struct X87Result {
    T value;
    uint8_t flags;
};

// sig * 2^k (negated for sign), rounded to binary64 or binary32 by an x87
// store under rounding control mode (0-3, the FloatRoundingMode numbering).
template <typename T> X87Result<T> x87_store(bool sign, uint64_t sig, int32_t k, int mode)
{
    // 0x037f masks all x87 exceptions and selects 64-bit precision; the rounding control is bits
    // 10 and 11, so mode 3 gives 0x0f7f.
    uint16_t cw = (uint16_t)(0x037f | (mode << 10)), saved, sw;
    // fildll reads a signed integer, so sig must be below 2^63. The callers keep their leading one
    // at bit 62 or bit 30.
    int64_t isig = (int64_t)sig;
    T out;
    if constexpr (sizeof(T) == 8) {
        // fnclex drops old sticky flags so that the status word describes this store alone. k is
        // loaded first because fscale takes its exponent from st(1). The sign is applied before
        // the store, since rounding up or down depends on it. The status is read after the store,
        // and then the caller's control word is put back.
        asm volatile("fnstcw %[saved]\n\t"
                     "fldcw %[cw]\n\t"
                     "fnclex\n\t"
                     "fildl %[k]\n\t"
                     "fildll %[sig]\n\t"
                     "fscale\n\t"
                     "fstp %%st(1)\n\t"
                     "test %[neg], %[neg]\n\t"
                     "jz 1f\n\t"
                     "fchs\n"
                     "1:\n\t"
                     "fstpl %[out]\n\t"
                     "fnstsw %[sw]\n\t"
                     "fldcw %[saved]"
                     : [out] "=m"(out), [sw] "=m"(sw), [saved] "=m"(saved)
                     : [cw] "m"(cw), [k] "m"(k), [sig] "m"(isig), [neg] "r"((int)sign)
                     : "cc", "st", "st(1)");
    } else {
        // The same steps, but fstps rounds straight to binary32. Going through binary64 first
        // would round twice.
        asm volatile("fnstcw %[saved]\n\t"
                     "fldcw %[cw]\n\t"
                     "fnclex\n\t"
                     "fildl %[k]\n\t"
                     "fildll %[sig]\n\t"
                     "fscale\n\t"
                     "fstp %%st(1)\n\t"
                     "test %[neg], %[neg]\n\t"
                     "jz 1f\n\t"
                     "fchs\n"
                     "1:\n\t"
                     "fstps %[out]\n\t"
                     "fnstsw %[sw]\n\t"
                     "fldcw %[saved]"
                     : [out] "=m"(out), [sw] "=m"(sw), [saved] "=m"(saved)
                     : [cw] "m"(cw), [k] "m"(k), [sig] "m"(isig), [neg] "r"((int)sign)
                     : "cc", "st", "st(1)");
    }
    return {out, (uint8_t)(sw & kIeeeFlags)};
}

// sig has its leading one at bit 62 and stands for sig * 2^(exp - 1084). The packed exponent field
// is exp + 1 in the normal range: exp 0x3fe with sig 2^62 is 1.0, whose field is 0x3ff.
TEST(PackRoundedFloat64, MatchesX87Store)
{
    std::mt19937_64 rng(401);
    for (int i = 0; i < 40000; i++) {
        bool sign = rng() & 1;
        uint64_t sig = (UINT64_C(1) << 62) | (rng() >> 2);
        if (i % 3 == 0) {
            // A normal result keeps 53 of the 63 bits and drops ten, so bit 9 is half a unit in
            // the last place. Clearing the low bits and then perhaps setting bit 9 yields exact
            // values and ties, which plain random bits would hardly ever hit.
            sig &= ~UINT64_C(0x3ff) << (rng() % 8); // exact, or ties
            sig |= (rng() % 2) << 9;
        }
        // A quarter of the cases have exp from -70 to 9, covering denormals and values far below
        // the smallest one. Another quarter have 0x7fb to 0x7fe, around overflow: 0x7fe always
        // overflows, 0x7fd only when rounding carries. The rest spread over 0 to 0x7fc.
        int exp = i % 4 == 0   ? (int)(rng() % 80) - 70
                  : i % 4 == 1 ? 0x7fd - (int)(rng() % 4) + 1
                               : (int)(rng() % 0x7fd);
        for (int mode = 0; mode < 4; mode++) {
            // The status is fresh for each mode because flags accumulate. Its default judges
            // tininess after rounding, as the x87 does, so the underflow flags can be compared.
            FloatStatus s{};
            s.rounding_mode = (FloatRoundingMode)mode;
            float64 z = pack_rounded_float64(sign, exp, sig, &s);
            auto want = x87_store<uint64_t>(sign, sig, exp - 1084, mode);
            ASSERT_EQ(z, want.value)
                << std::hex << sig << std::dec << " exp " << exp << " mode " << mode;
            ASSERT_EQ(s.exception_flags & kIeeeFlags, want.flags)
                << std::hex << sig << std::dec << " exp " << exp << " mode " << mode;
        }
    }
}

// As for binary64, with the leading one at bit 30 and the value sig * 2^(exp - 156): exp 0x7e with
// sig 2^30 is 1.0.
TEST(PackRoundedFloat32, MatchesX87Store)
{
    std::mt19937_64 rng(402);
    for (int i = 0; i < 40000; i++) {
        bool sign = rng() & 1;
        uint32_t sig = 0x40000000u | (uint32_t)(rng() >> 34);
        if (i % 3 == 0) {
            // Here 24 of 31 bits are kept and seven dropped, so bit 6 is the half.
            sig &= ~0x7fu << (rng() % 8);
            sig |= (uint32_t)(rng() % 2) << 6;
        }
        // The ranges are -30 to 9 for denormals, 0xfb to 0xfe around overflow, and 0 to 0xfc for
        // the rest.
        int exp = i % 4 == 0   ? (int)(rng() % 40) - 30
                  : i % 4 == 1 ? 0xfd - (int)(rng() % 4) + 1
                               : (int)(rng() % 0xfd);
        for (int mode = 0; mode < 4; mode++) {
            FloatStatus s{};
            s.rounding_mode = (FloatRoundingMode)mode;
            float32 z = pack_rounded_float32(sign, exp, sig, &s);
            auto want = x87_store<uint32_t>(sign, sig, exp - 156, mode);
            ASSERT_EQ(z, want.value)
                << std::hex << sig << std::dec << " exp " << exp << " mode " << mode;
            ASSERT_EQ(s.exception_flags & kIeeeFlags, want.flags)
                << std::hex << sig << std::dec << " exp " << exp << " mode " << mode;
        }
    }
}

// Rounding to odd is truncation with the last bit set whenever anything was
// dropped; on overflow it stops at the largest finite value.
TEST(PackRoundedFloat64, RoundToOddIsTruncationMarkedOdd)
{
    std::mt19937_64 rng(403);
    for (int i = 0; i < 40000; i++) {
        bool sign = rng() & 1;
        uint64_t sig = (UINT64_C(1) << 62) | (rng() >> 2);
        if (i % 3 == 0) {
            // Clears the ten bits a normal result drops, so that exact values, whose last bit must
            // not be forced, are covered too.
            sig &= ~UINT64_C(0x3ff);
        }
        int exp = i % 4 == 0   ? (int)(rng() % 80) - 70
                  : i % 4 == 1 ? 0x7fd - (int)(rng() % 4) + 1
                               : (int)(rng() % 0x7fd);
        FloatStatus s{};
        s.rounding_mode = float_round_to_odd;
        float64 z = pack_rounded_float64(sign, exp, sig, &s);
        // The x87 has no rounding to odd, so the expected value is built from its truncation.
        auto rz = x87_store<uint64_t>(sign, sig, exp - 1084, float_round_to_zero);
        float64 want = rz.value;
        uint8_t flags = rz.flags;
        if (rz.flags & float_flag_inexact) {
            // A nonzero value truncated to zero becomes the smallest denormal here. On overflow
            // nothing changes, as the largest finite value already ends in a one.
            want |= 1;
        }
        ASSERT_EQ(z, want) << std::hex << sig << std::dec << " exp " << exp;
        // Rounding to odd never reaches the smallest normal from below, so
        // every inexact denormal result is tiny.
        if ((want & UINT64_C(0x7ff0000000000000)) == 0 && (flags & float_flag_inexact)) {
            flags |= float_flag_underflow;
        }
        ASSERT_EQ(s.exception_flags & kIeeeFlags, flags)
            << std::hex << sig << std::dec << " exp " << exp;
    }
}

TEST(PackRoundedFloat64, RoundToOddEdges)
{
    FloatStatus s{};
    s.rounding_mode = float_round_to_odd;
    // 1 + 2^-62 truncates to 1, and the dropped bit sets the last one.
    EXPECT_EQ(pack_rounded_float64(0, 0x3fe, UINT64_C(0x4000000000000001), &s),
              UINT64_C(0x3ff0000000000001));
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
    s.exception_flags = 0;
    // 0x400 is the lowest kept bit, so 1 + 2^-52 is exact and raises nothing.
    EXPECT_EQ(pack_rounded_float64(0, 0x3fe, UINT64_C(0x4000000000000400), &s),
              UINT64_C(0x3ff0000000000001));
    EXPECT_EQ(s.exception_flags, 0);
    // This is -2^1024, just out of range.
    EXPECT_EQ(pack_rounded_float64(1, 0x7fe, UINT64_C(0x4000000000000000), &s),
              UINT64_C(0xffefffffffffffff));
    EXPECT_EQ(s.exception_flags, float_flag_overflow | float_flag_inexact);
}

TEST(PackRounded, TiesAwayFromZero)
{
    FloatStatus s{};
    s.rounding_mode = float_round_ties_away;
    // 1 + half an ulp: away to 1 + ulp (to even would give 1).
    EXPECT_EQ(pack_rounded_float64(0, 0x3fe, UINT64_C(0x4000000000000200), &s),
              UINT64_C(0x3ff0000000000001));
    // The binary32 tie, with a negative sign: away from zero means a larger magnitude, not a
    // larger value.
    EXPECT_EQ(pack_rounded_float32(1, 0x7e, 0x40000040, &s), 0xbf800001u);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
    // Half the smallest denormal goes to it.
    s.exception_flags = 0;
    // 2^30 * 2^(-24 - 156) = 2^-150, half of 2^-149.
    EXPECT_EQ(pack_rounded_float32(0, -24, 0x40000000, &s), 0x00000001u);
    EXPECT_EQ(s.exception_flags, float_flag_underflow | float_flag_inexact);
}

// Just below the smallest normal, carried to it by rounding: tiny only when
// judged before rounding, and flush to zero takes it only then.
TEST(PackRounded, FlushToZeroFollowsTheTininessMode)
{
    // f32 is the result for a negative input and f64 for a positive one; both must raise the same
    // flags.
    struct Case {
        FloatTininess tininess;
        bool flush;
        uint32_t f32;
        uint64_t f64;
        uint8_t flags;
    };
    constexpr uint8_t ui = float_flag_underflow | float_flag_inexact;
    // Without flushing, the tininess mode changes the flags but not the value. A flushed result
    // raises output_denormal alone, without underflow or inexact.
    const Case cases[] = {
        {tininess_after_rounding, true, 0x80800000, UINT64_C(0x0010000000000000),
         float_flag_inexact},
        {tininess_after_rounding, false, 0x80800000, UINT64_C(0x0010000000000000),
         float_flag_inexact},
        {tininess_before_rounding, true, 0x80000000, 0, float_flag_output_denormal},
        {tininess_before_rounding, false, 0x80800000, UINT64_C(0x0010000000000000), ui},
    };
    for (const Case &c : cases) {
        FloatStatus s{};
        s.tininess_mode = c.tininess;
        s.flush_to_zero = c.flush;
        // 0x7fffffc0 is 2^31 - 2^6. Rounded to 24 bits it is a tie with an odd last bit, so it
        // carries to 2^31, which at this exponent is 2^-126, the smallest normal.
        EXPECT_EQ(pack_rounded_float32(1, -1, 0x7fffffc0, &s), c.f32)
            << "tininess " << c.tininess << " flush " << c.flush;
        EXPECT_EQ(s.exception_flags, c.flags);
        s.exception_flags = 0;
        EXPECT_EQ(pack_rounded_float64(0, -1, UINT64_C(0x7fffffffffffffff), &s), c.f64)
            << "tininess " << c.tininess << " flush " << c.flush;
        EXPECT_EQ(s.exception_flags, c.flags);
    }
    // One that stays below the normal range is flushed in either mode.
    for (FloatTininess t : {tininess_after_rounding, tininess_before_rounding}) {
        FloatStatus s{};
        s.tininess_mode = t;
        s.flush_to_zero = true;
        // 0x7fffff00 is exactly the largest denormal, 0x007fffff, so a result that needs no
        // rounding is flushed and flagged as well.
        EXPECT_EQ(pack_rounded_float32(0, -1, 0x7fffff00, &s), 0u);
        EXPECT_EQ(s.exception_flags, float_flag_output_denormal);
    }
}

TEST(PackRounded, NormalisingFormsMoveTheLeadingOne)
{
    FloatStatus s{};
    // The leading one moves up 30 places to bit 30 and the exponent drops by 30 to 0x7e, which
    // gives 1.0.
    EXPECT_EQ(normalize_pack_rounded_float32(0, 0x7e + 30, 1, &s), 0x3f800000u);
    EXPECT_EQ(normalize_pack_rounded_float64(1, 0x3fe + 62, 1, &s), UINT64_C(0xbff0000000000000));
    // Already in place, so nothing is shifted.
    EXPECT_EQ(normalize_pack_rounded_float64(0, 0x3fe, UINT64_C(0x4000000000000000), &s),
              UINT64_C(0x3ff0000000000000));
    // Zero has no leading one to move; the result is zero whatever the exponent.
    EXPECT_EQ(normalize_pack_rounded_float32(0, 0x85, 0, &s), 0u);
    EXPECT_EQ(s.exception_flags, 0);

    int exp;
    uint32_t sig32;
    // These helpers move the leading one to the format's implicit bit instead, 23 for binary32 and
    // 52 for binary64. Denormals count from exponent 1, so a shift of 23 gives 1 - 23 = -22, and
    // the one-place shift below gives 0.
    normalize_float32_subnormal(1, &exp, &sig32);
    EXPECT_EQ(sig32, 0x00800000u);
    EXPECT_EQ(exp, -22);
    uint64_t sig64;
    normalize_float64_subnormal(UINT64_C(0x0008000000000000), &exp, &sig64);
    EXPECT_EQ(sig64, UINT64_C(0x0010000000000000));
    EXPECT_EQ(exp, 0);
}

// Rounding to odd is fatal for binary32 although binary64 supports it. Both inputs are exactly
// 1.0, so the mode is rejected even when there is nothing to round.
TEST(PackRoundedDeathTest, UnknownModesAreFatal)
{
    FloatStatus s{};
    s.rounding_mode = float_round_to_odd;
    EXPECT_DEATH(pack_rounded_float32(0, 0x7e, 0x40000000, &s), "code should not be reached");
    s.rounding_mode = (FloatRoundingMode)6;
    EXPECT_DEATH(pack_rounded_float64(0, 0x3fe, UINT64_C(0x4000000000000000), &s),
                 "code should not be reached");
}

TEST(FlushInputDenormal, KeepsOnlyTheSign)
{
    FloatStatus s{};
    // Without flush_inputs_to_zero a denormal passes through unflagged.
    EXPECT_EQ(float32_flush_input_denormal(0x80000001, &s), 0x80000001u);
    EXPECT_EQ(s.exception_flags, 0);
    s.flush_inputs_to_zero = true;
    EXPECT_EQ(float32_flush_input_denormal(0x80000001, &s), 0x80000000u);
    EXPECT_EQ(float64_flush_input_denormal(1, &s), 0u);
    EXPECT_EQ(s.exception_flags, float_flag_input_denormal);
    s.exception_flags = 0;
    // The smallest normal and a zero are not denormal inputs: both come back unchanged and raise
    // no flag even with flushing on.
    EXPECT_EQ(float32_flush_input_denormal(0x00800000, &s), 0x00800000u);
    EXPECT_EQ(float32_flush_input_denormal(0x80000000, &s), 0x80000000u);
    EXPECT_EQ(s.exception_flags, 0);
}

} // namespace
