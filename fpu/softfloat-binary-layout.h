// Field layout of the raw binary16, binary32 and binary64 encodings, for the
// bit-level routines of the library that are written once for the three
// widths (NaN tests, input flushing, round-and-pack).  Private to fpu/.
//
// Each format's raw word type is distinct (uint16_t, uint32_t, uint64_t), so
// the layout follows from the word type alone: BinaryLayoutOf<float32>.
#pragma once

#include <bit>
#include <limits>

#include "fpu/softfloat.h"

template <typename W, int ExpSize, int FracSize> struct BinaryLayout {
    using Word = W;
    static constexpr int exp_size = ExpSize;
    static constexpr int frac_size = FracSize;
    static constexpr int exp_max = (1 << ExpSize) - 1;
    static constexpr W sign_bit = W(W(1) << (ExpSize + FracSize));
    static constexpr W exp_mask = W(W(exp_max) << FracSize);
    static constexpr W frac_mask = W((W(1) << FracSize) - 1);
    // The top fraction bit: it tells quiet from signalling NaNs.
    static constexpr W quiet_bit = W(W(1) << (FracSize - 1));
};

template <typename W> struct BinaryLayoutFor;
template <> struct BinaryLayoutFor<float16> {
    using type = BinaryLayout<float16, 5, 10>;
};
template <> struct BinaryLayoutFor<float32> {
    using type = BinaryLayout<float32, 8, 23>;
};
template <> struct BinaryLayoutFor<float64> {
    using type = BinaryLayout<float64, 11, 52>;
};
template <typename W> using BinaryLayoutOf = typename BinaryLayoutFor<W>::type;

static_assert(BinaryLayoutOf<float16>::exp_mask == 0x7c00 &&
              BinaryLayoutOf<float16>::quiet_bit == 0x0200);
static_assert(BinaryLayoutOf<float32>::sign_bit == 0x80000000 &&
              BinaryLayoutOf<float32>::frac_mask == 0x007fffff);
static_assert(BinaryLayoutOf<float64>::exp_mask == UINT64_C(0x7ff0000000000000) &&
              BinaryLayoutOf<float64>::quiet_bit == UINT64_C(0x0008000000000000));

// The value, or a zero of its sign (with float_flag_input_denormal) when it
// is a denormal and flush_inputs_to_zero is set.
template <typename W> W flush_binary_input_denormal(W a, FloatStatus *status)
{
    using L = BinaryLayoutOf<W>;
    if (status->flush_inputs_to_zero && (a & L::exp_mask) == 0 && (a & L::frac_mask) != 0) {
        float_raise(float_flag_input_denormal, status);
        return W(a & L::sign_bit);
    }
    return a;
}

// Nonzero subnormal fraction of the format of W, held in a Sig word: the
// leading one moved to the integer-bit position (bit frac_size) and the
// matching exponent 1 - shift.
template <typename W, typename Sig> void normalize_binary_subnormal(Sig frac, int *exp, Sig *sig)
{
    constexpr int lead = std::numeric_limits<Sig>::digits - 1 - BinaryLayoutOf<W>::frac_size;
    int shift = std::countl_zero(frac) - lead;
    *sig = Sig(frac << shift);
    *exp = 1 - shift;
}
