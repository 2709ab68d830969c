// Shared parts of the floating-point tests: format facts, edge values,
// seeded random bit patterns, and the comparison of a soft result with the
// host's, with the library's intended deviations carved out.
#pragma once

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <cpuid.h>

#include <gtest/gtest.h>

#include "fpu/softfloat.h"
#include "host-sse.h"

namespace fputest {

// Left undefined, so using the helpers with a type that has no specialisation fails to compile.
// float32 and float64 are handled as raw integer bit patterns here: == compares encodings, which
// makes +0 and -0 different and a NaN equal to itself.
template <typename T> struct Format;

// The sign, exponent and fraction masks split the word without overlap. quiet_bit is the top
// fraction bit, min_normal is an exponent field of 1 with a zero fraction, and default_nan is
// sign, exponent and quiet bit together: 0x80000000 | 0x7f800000 | 0x00400000 = 0xffc00000.
template <> struct Format<float32> {
    static constexpr int exp_bits = 8;
    static constexpr int frac_bits = 23;
    static constexpr float32 sign_bit = 0x80000000;
    static constexpr float32 exp_mask = 0x7f800000;
    static constexpr float32 frac_mask = 0x007fffff;
    static constexpr float32 quiet_bit = 0x00400000;
    static constexpr float32 min_normal = 0x00800000;
    static constexpr float32 default_nan = 0xffc00000;
    static bool is_signaling(float32 a, const FloatStatus *s)
    {
        return float32_is_signaling_nan(a, s);
    }
    static float32 silence(float32 a, const FloatStatus *s) { return float32_silence_nan(a, s); }
};

// The member names must match those of the float32 version, because the generic code reaches them
// through Format<T>.
template <> struct Format<float64> {
    static constexpr int exp_bits = 11;
    static constexpr int frac_bits = 52;
    static constexpr float64 sign_bit = UINT64_C(0x8000000000000000);
    static constexpr float64 exp_mask = UINT64_C(0x7ff0000000000000);
    static constexpr float64 frac_mask = UINT64_C(0x000fffffffffffff);
    static constexpr float64 quiet_bit = UINT64_C(0x0008000000000000);
    static constexpr float64 min_normal = UINT64_C(0x0010000000000000);
    static constexpr float64 default_nan = UINT64_C(0xfff8000000000000);
    static bool is_signaling(float64 a, const FloatStatus *s)
    {
        return float64_is_signaling_nan(a, s);
    }
    static float64 silence(float64 a, const FloatStatus *s) { return float64_silence_nan(a, s); }
};

// True for quiet and signalling NaNs alike. 0x7f800000 is infinity and gives false; 0x7f800001
// gives true.
template <typename T> bool is_nan(T a)
{
    using F = Format<T>;
    return (a & F::exp_mask) == F::exp_mask && (a & F::frac_mask) != 0;
}

// Zero is excluded by the fraction test. 0x007fffff is the largest binary32 denormal; 0x00800000
// already has exponent 1 and gives false.
template <typename T> bool is_denormal(T a)
{
    using F = Format<T>;
    return (a & F::exp_mask) == 0 && (a & F::frac_mask) != 0;
}

// Every rounding mode the host has, with and without FTZ and DAZ.
inline std::vector<host::Mode> all_host_modes()
{
    std::vector<host::Mode> modes;
    // Four rounding modes times four FTZ/DAZ combinations make 16 modes, so a sweep runs each
    // pattern 16 times.
    for (int r = 0; r < 4; r++) {
        for (int f = 0; f < 4; f++) {
            // Bit 0 of f is FTZ and bit 1 is DAZ; f = 2 therefore means DAZ without FTZ.
            modes.push_back({(FloatRoundingMode)r, (f & 1) != 0, (f & 2) != 0});
        }
    }
    return modes;
}

inline std::string describe(host::Mode m)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "mode %d%s%s", m.rounding, m.ftz ? " ftz" : "", m.daz ? " daz" : "");
    return buf;
}

inline std::string hex(uint64_t v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%" PRIx64, v);
    return buf;
}

// Signed zeros, the smallest and largest denormals and normals, infinities,
// quiet and signalling NaNs with payloads, 1 and its neighbours, ties and
// the integer boundaries.
inline const std::vector<float32> &float32_edges()
{
    // Built once, on the first call, so the returned reference stays valid. Among the entries,
    // 0x33800000 is 2^-24, a tie when added to 1; 0x4effffff is the last value below 2^31;
    // 0xcf000000 is -2^31, which fits int32, and 0xcf000001 does not. PatternSource picks entries
    // by index modulo the size, so adding or reordering values changes the random patterns too.
    static const std::vector<float32> v = {
        0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x00000003, 0x007fffff, 0x807fffff,
        0x00400000, 0x00800000, 0x80800000, 0x00800001, 0x00ffffff, 0x7f7fffff, 0xff7fffff,
        0x7effffff, 0x7f000000, 0x7f800000, 0xff800000, 0x7fc00000, 0xffc00000, 0x7fc12345,
        0xffe54321, 0x7f800001, 0xff812345, 0x7fbfffff, 0x3f800000, 0xbf800000, 0x3f800001,
        0x3f7fffff, 0xbf7fffff, 0x34000000, 0x33800000, 0x33000000, 0x33400000, 0x33800001,
        0x3f000000, 0xbf000000, 0x3fc00000, 0x40000000, 0x40200000, 0xc0200000, 0x40400000,
        0x40600000, 0x4b000000, 0x4b000001, 0x4b800000, 0x4b7fffff, 0x4effffff, 0x4f000000,
        0xcf000000, 0xcf000001, 0x4f800000, 0x5effffff, 0x5f000000, 0xdf000000, 0x5f800000,
        0x477fe000, 0x477ff000, 0x38800000, 0x387fc000, 0x33ffffff, 0x01000000, 0x3e800000,
    };
    return v;
}

inline const std::vector<float64> &float64_edges()
{
    // Several entries are aimed at conversions. 0x41dfffffffe00000 is 2^31 - 0.5, which fits int32
    // when rounded down but not when rounded to nearest. 0x3ff0000010000000 is 1 + 2^-24, a tie
    // between two binary32 values, and 0x36a0000000000000 is 2^-149, the smallest binary32
    // denormal.
    static const std::vector<float64> v = {
        0x0000000000000000, 0x8000000000000000, 0x0000000000000001, 0x8000000000000001,
        0x0000000000000003, 0x000fffffffffffff, 0x800fffffffffffff, 0x0008000000000000,
        0x0010000000000000, 0x8010000000000000, 0x0010000000000001, 0x001fffffffffffff,
        0x7fefffffffffffff, 0xffefffffffffffff, 0x7fdfffffffffffff, 0x7fe0000000000000,
        0x7ff0000000000000, 0xfff0000000000000, 0x7ff8000000000000, 0xfff8000000000000,
        0x7ff8000000012345, 0xfffc000000054321, 0x7ff0000000000001, 0xfff0000000012345,
        0x7ff7ffffffffffff, 0x3ff0000000000000, 0xbff0000000000000, 0x3ff0000000000001,
        0x3fefffffffffffff, 0xbfefffffffffffff, 0x3cb0000000000000, 0x3ca0000000000000,
        0x3ca8000000000000, 0x3ca0000000000001, 0x3fe0000000000000, 0xbfe0000000000000,
        0x3ff8000000000000, 0x4000000000000000, 0x4004000000000000, 0xc004000000000000,
        0x4008000000000000, 0x400c000000000000, 0x4330000000000000, 0x4330000000000001,
        0x4340000000000000, 0x433fffffffffffff, 0x41dfffffffc00000, 0x41dfffffffe00000,
        0x41e0000000000000, 0xc1e0000000000000, 0xc1e0000000200000, 0x41efffffffe00000,
        0x41f0000000000000, 0x43dfffffffffffff, 0x43e0000000000000, 0xc3e0000000000000,
        0x43f0000000000000, 0x3ff0000010000000, 0x3ff0000030000000, 0x36a0000000000000,
        0x3690000000000000, 0x7e37e43c8800759c, 0x0020000000000000, 0x3fd0000000000000,
    };
    return v;
}

template <typename T> const std::vector<T> &edges();
template <> inline const std::vector<float32> &edges<float32>()
{
    return float32_edges();
}
template <> inline const std::vector<float64> &edges<float64>()
{
    return float64_edges();
}

// Where the arithmetic's host-unit shortcut hands over to the software path:
// the smallest normals and their neighbours, the largest finite values,
// operands whose products, quotients and roots land on the smallest normal or
// the largest finite value (exact there, or rounding onto or just past
// them), and for binary64 results near 2^-895, the bottom of the range the
// shortcut's residual check allows.  Swept beside the edge values; kept out
// of them so that the random patterns stay as they are.
inline const std::vector<float32> &float32_boundaries()
{
    // 0x20000000 is 2^-63, whose square is exactly the smallest normal, 2^-126. 0x5f800000 is
    // 2^64: its square overflows, but its product with 0x5f7fffff is exactly the largest finite
    // value. 0x3fb504f3 and 0x3fb504f4 lie on either side of the square root of 2.
    static const std::vector<float32> v = {
        0x00800000, 0x80800000, 0x00800001, 0x00800002, 0x00ffffff, 0x01000000, 0x7f7fffff,
        0xff7fffff, 0x7f7ffffe, 0x7f000000, 0x7effffff, 0x3f7fffff, 0x3f800001, 0x3f000000,
        0x3effffff, 0x40000000, 0x3fffffff, 0x1f800000, 0x1f800001, 0x1f7fffff, 0x20000000,
        0x5f800000, 0x5f7fffff, 0x5f800001, 0x3fb504f3, 0x3fb504f4, 0x00000000, 0x80000000,
        0x3f7ffffe, 0x007fffff, 0x807ffffe,
    };
    return v;
}

inline const std::vector<float64> &float64_boundaries()
{
    // The same idea with binary64 exponents: 0x2000000000000000 is 2^-511 and squares to the
    // smallest normal, 0x5ff0000000000000 is 2^512 and squares to an overflow, and
    // 0x0800000000000000 is 2^-895 itself.
    static const std::vector<float64> v = {
        0x0010000000000000, 0x8010000000000000, 0x0010000000000001, 0x001fffffffffffff,
        0x7fefffffffffffff, 0xffefffffffffffff, 0x7fe0000000000000, 0x7fdfffffffffffff,
        0x3fefffffffffffff, 0x3ff0000000000001, 0x3fe0000000000000, 0x3fdfffffffffffff,
        0x4000000000000000, 0x3fffffffffffffff, 0x0800000000000000, 0x07ffffffffffffff,
        0x0800000000000001, 0x0810000000000000, 0x07f0000000000000, 0x2000000000000000,
        0x1ff0000000000000, 0x1fffffffffffffff, 0x2000000000000001, 0x5ff0000000000000,
        0x5fefffffffffffff, 0x5ff0000000000001, 0x4400000000000000, 0x4400000000000001,
        0x3ff6a09e667f3bcc, 0x3ff6a09e667f3bcd, 0x0000000000000000, 0x8000000000000000,
        0x3feffffffffffffe, 0x000fffffffffffff, 0x800ffffffffffffe,
    };
    return v;
}

template <typename T> const std::vector<T> &boundaries();
template <> inline const std::vector<float32> &boundaries<float32>()
{
    return float32_boundaries();
}
template <> inline const std::vector<float64> &boundaries<float64>()
{
    return float64_boundaries();
}

// The edge values and the boundaries, for the sweeps.
template <typename T> std::vector<T> edges_and_boundaries()
{
    // A copy, so the insertion leaves the shared table alone. Values present in both tables stay
    // in twice. For float32 this gives 63 + 31 = 94 values.
    std::vector<T> v = edges<T>();
    v.insert(v.end(), boundaries<T>().begin(), boundaries<T>().end());
    return v;
}

// Random bit patterns that reach every class often: fully random words,
// special exponents, exponents near the bias (cancellation and ties), sparse
// fractions, and table entries.
template <typename T> class PatternSource {
public:
    // The same seed replays the same patterns, so a failure can be reproduced. One engine serves
    // all the methods, and an added or removed draw shifts every later value.
    explicit PatternSource(uint64_t seed) : rng_(seed) {}

    T next()
    {
        using F = Format<T>;
        // For binary32 max_exp is 255 and bias is 127.
        const int max_exp = (1 << F::exp_bits) - 1;
        const int bias = max_exp / 2;
        T sign = (rng_() & 1) ? F::sign_bit : 0;
        int exp;
        switch (rng_() % 8) {
        case 0:
            return (T)rng_();
        case 1: {
            static constexpr int offsets[] = {0, 1, 2, -2, -1};
            int k = offsets[rng_() % 5];
            // Negative offsets count down from the top: -1 gives 255, infinities and NaNs, and -2
            // gives 254, the largest finite binade. 0 gives zero or denormals, and 1 and 2 the
            // smallest normals.
            exp = k >= 0 ? k : max_exp + k + 1;
            break;
        }
        case 2:
            return edges<T>()[rng_() % edges<T>().size()];
        default:
            // Five of the eight cases come here. The exponent lies within 30 of the bias, 97 to
            // 157 for binary32, so that sums and products of two such values mostly stay finite
            // and exercise rounding.
            exp = bias + (int)(rng_() % 61) - 30;
            break;
        }
        return sign | ((T)exp << F::frac_bits) | fraction();
    }

    // A second operand close to the first in exponent, to exercise
    // alignment, cancellation and carries.
    T near(T a)
    {
        using F = Format<T>;
        const int max_exp = (1 << F::exp_bits) - 1;
        if (rng_() % 4 == 0) {
            return next();
        }
        // Moves the exponent by -3 to +3.
        int exp = (int)((a & F::exp_mask) >> F::frac_bits) + (int)(rng_() % 7) - 3;
        // Stops below the all-ones exponent, so this path yields finite values even when a is
        // infinite or a NaN: for binary32 an a with exponent 255 gives 252 to 254. At the low end
        // an exponent of 1 moved by -3 becomes 0, a denormal or zero.
        exp = std::clamp(exp, 0, max_exp - 1);
        T sign = (rng_() & 1) ? F::sign_bit : 0;
        // Half of the time b keeps a's fraction except for its low eight bits. With equal
        // exponents and opposite signs the sum then cancels down to those few bits.
        T frac = rng_() % 2 ? fraction() : (T)((a & F::frac_mask) ^ (rng_() & 0xff));
        return sign | ((T)exp << F::frac_bits) | (frac & F::frac_mask);
    }

    uint64_t raw() { return rng_(); }

private:
    T fraction()
    {
        using F = Format<T>;
        // Four shapes: uniform bits, a single bit, a run of ones from the top and a run from the
        // bottom. With a shift of 20 in binary32 the runs are 0x700000 and 0x000007. Shifts stay
        // below frac_bits, so the last three shapes are never zero; with the all-ones exponent
        // they make NaNs, and infinities come mainly from the edge table.
        switch (rng_() % 4) {
        case 0:
            return (T)rng_() & F::frac_mask;
        case 1:
            return ((T)1 << (rng_() % F::frac_bits)) & F::frac_mask;
        case 2:
            return (F::frac_mask << (rng_() % F::frac_bits)) & F::frac_mask;
        default:
            return (F::frac_mask >> (rng_() % F::frac_bits)) & F::frac_mask;
        }
    }

    std::mt19937_64 rng_;
};

// Compares a soft arithmetic result with the host's.  Carved out:
//  - both operands NaN: the library chooses by its own rule (tested apart),
//    the host takes the first; here the result must be one of the operands
//    made quiet;
//  - flush to zero: the library raises only float_flag_output_denormal
//    where the host raises UE and PE; the value must be the host's zero.
template <typename T>
::testing::AssertionResult matches_host(std::initializer_list<T> operands, T ours,
                                        uint8_t our_flags, host::Result<T> h, host::Mode m)
{
    using F = Format<T>;
    FloatStatus plain{};
    // Only the flags the host can report are compared. The failure message still prints the full
    // soft flags.
    uint8_t ours5 = our_flags & host::ieee_flags;
    auto fail = [&](const char *why) {
        auto r = ::testing::AssertionFailure() << why << ": operands";
        for (T x : operands) {
            r << " " << hex(x);
        }
        return r << " " << describe(m) << ": soft " << hex(ours) << " flags " << hex(our_flags)
                 << ", host " << hex(h.value) << " flags " << hex(h.flags);
    };

    // A single NaN operand gets no special treatment: its result must match the host bit for bit.
    // A unary operation can never reach the two-NaN branch.
    int nans = 0;
    for (T x : operands) {
        nans += is_nan(x);
    }
    if (nans >= 2) {
        bool one_of = false;
        for (T x : operands) {
            one_of |= is_nan(x) && ours == F::silence(x, &plain);
        }
        // The choice of NaN is free, but the flags must still equal the host's.
        if (!one_of || ours5 != h.flags) {
            return fail("NaN choice");
        }
        return ::testing::AssertionSuccess();
    }
    if (our_flags & float_flag_output_denormal) {
        bool zero = (ours & ~F::sign_bit) == 0 && (ours & F::sign_bit) == (h.value & F::sign_bit);
        bool host_zero = (h.value & ~F::sign_bit) == 0;
        uint8_t uepe = float_flag_underflow | float_flag_inexact;
        // With UE and PE taken out, the host's flags must equal the soft ones, which also means
        // that the soft side may raise neither of the two. The host must have reported inexact and
        // delivered a zero of the same sign, so a flush the host did not perform is still caught.
        if (!zero || !host_zero || (h.flags & ~uepe) != ours5 || !(h.flags & float_flag_inexact)) {
            return fail("flush to zero");
        }
        return ::testing::AssertionSuccess();
    }
    // Compares encodings, so a zero of the wrong sign or a different NaN payload counts as a
    // mismatch.
    if (ours != h.value || ours5 != h.flags) {
        return fail("mismatch");
    }
    return ::testing::AssertionSuccess();
}

} // namespace fputest

namespace fputest {

template <typename T> using SoftUnary = T (*)(T, FloatStatus *);
template <typename T> using SoftBinary = T (*)(T, T, FloatStatus *);
template <typename T> using HostUnary = host::Result<T> (*)(T, host::Mode);
template <typename T> using HostBinary = host::Result<T> (*)(T, T, host::Mode);

template <typename T>
::testing::AssertionResult check_unary(SoftUnary<T> soft, HostUnary<T> hard, T a, host::Mode m)
{
    // A new status for each call, since exception flags accumulate in it and would otherwise carry
    // over from the previous mode.
    FloatStatus s = host::status_for(m);
    T r = soft(a, &s);
    return matches_host<T>({a}, r, s.exception_flags, hard(a, m), m);
}

template <typename T>
::testing::AssertionResult check_binary(SoftBinary<T> soft, HostBinary<T> hard, T a, T b,
                                        host::Mode m)
{
    FloatStatus s = host::status_for(m);
    T r = soft(a, b, &s);
    return matches_host<T>({a, b}, r, s.exception_flags, hard(a, b, m), m);
}

// Every edge and boundary value, then seeded random patterns, under every
// host mode.
template <typename T>
void sweep_unary(SoftUnary<T> soft, HostUnary<T> hard, int randoms, uint64_t seed)
{
    const auto modes = all_host_modes();
    for (T a : edges_and_boundaries<T>()) {
        for (const auto &m : modes) {
            // ASSERT_TRUE returns from the sweep at the first mismatch, so one bad rule yields one
            // report. This is why the sweeps return void.
            ASSERT_TRUE(check_unary(soft, hard, a, m));
        }
    }
    PatternSource<T> src(seed);
    for (int i = 0; i < randoms; i++) {
        T a = src.next();
        for (const auto &m : modes) {
            ASSERT_TRUE(check_unary(soft, hard, a, m));
        }
    }
}

// Every pair of edge and boundary values, then seeded random pairs whose
// exponents are often close, under every host mode.
template <typename T>
void sweep_binary(SoftBinary<T> soft, HostBinary<T> hard, int randoms, uint64_t seed)
{
    const auto modes = all_host_modes();
    const std::vector<T> values = edges_and_boundaries<T>();
    // For float32 this is 94 * 94 pairs under 16 modes, about 141,000 checks, so each value added
    // to a table costs noticeably more here than in the unary sweep.
    for (T a : values) {
        for (T b : values) {
            for (const auto &m : modes) {
                ASSERT_TRUE(check_binary(soft, hard, a, b, m));
            }
        }
    }
    PatternSource<T> src(seed);
    for (int i = 0; i < randoms; i++) {
        T a = src.next();
        T b = src.near(a);
        for (const auto &m : modes) {
            ASSERT_TRUE(check_binary(soft, hard, a, b, m));
        }
    }
}

// CPUID feature checks for the host instructions the oracle uses; the
// tests that need one skip when it is absent.
enum class HostFeature { sse41, avx, fma, f16c, avx512f };

inline bool host_has(HostFeature f)
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return false;
    }
    // xgetbv is an invalid instruction unless the OSXSAVE bit is set, so that bit is checked
    // before the instruction runs.
    bool osxsave = c & (1u << 27);
    bool avx = osxsave && (c & (1u << 28));
    if (avx) {
        unsigned lo, hi;
        asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // Bits 1 and 2 of XCR0 show that the operating system saves the SSE and AVX registers. The
        // CPU's own feature bit is not enough to use AVX.
        avx = (lo & 6) == 6;
    }
    switch (f) {
    case HostFeature::sse41:
        return c & (1u << 19);
    case HostFeature::avx:
        return avx;
    case HostFeature::fma:
        // FMA and F16C instructions use the AVX encoding and state, so they also need the
        // operating system's support.
        return avx && (c & (1u << 12));
    case HostFeature::f16c:
        return avx && (c & (1u << 29));
    case HostFeature::avx512f: {
        unsigned a7, b7, c7, d7;
        if (!avx || !__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7)) {
            return false;
        }
        unsigned lo, hi;
        asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // 0xe6 adds bits 5, 6 and 7 to the SSE and AVX ones: the mask registers and both parts of
        // the ZMM state. All five must be enabled besides the CPU's AVX512F bit.
        return (b7 & (1u << 16)) && (lo & 0xe6) == 0xe6;
    }
    }
    return false;
}

// ---- Conversions to integers ----------------------------------------------

// Expected saturated result of an invalid conversion.
template <typename T, typename I> I saturated(T a, I min, I max)
{
    // NaN goes to the maximum whatever its sign bit, so it has to be tested before the sign. Other
    // negative inputs, including minus infinity, go to min, which is 0 for an unsigned target.
    if (is_nan(a)) {
        return max;
    }
    return (a & Format<T>::sign_bit) ? min : max;
}

template <typename T, typename I, typename H>
::testing::AssertionResult check_to_int(I (*soft)(T, FloatStatus *),
                                        host::Result<H> (*hard)(T, host::Mode), T a, host::Mode m,
                                        I min, I max)
{
    FloatStatus s = host::status_for(m);
    I r = soft(a, &s);
    uint8_t ours = s.exception_flags & host::ieee_flags;
    host::Result<H> h = hard(a, m);
    // H may be wider than I. If 40000.0 is converted to int16 through a 32-bit host instruction,
    // the host reports no error, but 40000 lies above 32767, so a saturated result is expected. H
    // must be able to represent both min and max for these casts to hold.
    bool in_range = !(h.flags & float_flag_invalid) && (H)min <= h.value && h.value <= (H)max;
    // In range, value and flags must equal the host's. Out of range, invalid must be the only IEEE
    // flag, so an additional inexact is a failure.
    if (in_range ? (r == (I)h.value && ours == h.flags)
                 : (r == saturated<T, I>(a, min, max) && ours == float_flag_invalid)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << hex(a) << " " << describe(m) << ": soft " << (int64_t)r << " flags " << hex(ours)
           << ", host " << (int64_t)h.value << " flags " << hex(h.flags);
}

template <typename T, typename I, typename H>
void sweep_to_int(I (*soft)(T, FloatStatus *), host::Result<H> (*hard)(T, host::Mode), I min, I max,
                  int randoms, uint64_t seed)
{
    const auto modes = all_host_modes();
    PatternSource<T> src(seed);
    // Sweeps the edge table only; the boundary values concern arithmetic.
    for (T a : edges<T>()) {
        for (const auto &m : modes) {
            ASSERT_TRUE(check_to_int(soft, hard, a, m, min, max));
        }
    }
    for (int i = 0; i < randoms; i++) {
        T a = src.next();
        for (const auto &m : modes) {
            ASSERT_TRUE(check_to_int(soft, hard, a, m, min, max));
        }
    }
}

// Integers that reach every rounding case: small, near powers of two, the
// extremes, and random words.
inline std::vector<uint64_t> integer_patterns(uint64_t seed)
{
    // 16777217 is 2^24 + 1, the first integer binary32 cannot hold; it ties down to 16777216,
    // while 16777219 ties up to 16777220. As an unsigned value 0xffffff8000000000 is halfway
    // between the last binary32 below 2^64 and 2^64 itself, and 0xffffff7fffffffff lies just under
    // that tie.
    std::vector<uint64_t> v = {0,
                               1,
                               2,
                               3,
                               0x7fff,
                               0x8000,
                               0xffff,
                               0x7fffffff,
                               0x80000000,
                               0xffffffff,
                               16777216,
                               16777217,
                               16777219,
                               33554435,
                               UINT64_C(0x7fffffffffffffff),
                               UINT64_C(0x8000000000000000),
                               UINT64_C(0xffffffffffffffff),
                               UINT64_C(0xffffff8000000000),
                               UINT64_C(0xffffff7fffffffff)};
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 4000; i++) {
        uint64_t r = rng();
        switch (i % 4) {
        case 0:
            v.push_back(r);
            break;
        case 1:
            // The random shift spreads the values over all magnitudes; unshifted words nearly all
            // lie close to the top of the range.
            v.push_back(r >> (rng() % 64));
            break;
        case 2: {
            uint64_t p = UINT64_C(1) << (rng() % 64);
            // A power of two moved by -4 to +4. The arithmetic is unsigned and wraps: 1 - 4
            // becomes 2^64 - 3, which reads as -3 when taken as signed.
            v.push_back(p + (int64_t)(rng() % 9) - 4);
            break;
        }
        default:
            // The negated form of the shifted case, which gives negative numbers of all magnitudes
            // when the word is read as signed.
            v.push_back(0 - (r >> (rng() % 64)));
            break;
        }
    }
    return v;
}

} // namespace fputest
