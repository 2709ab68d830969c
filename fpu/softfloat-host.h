// The host's floating-point unit as a shortcut for the common case: binary32
// and binary64 add, subtract, multiply, divide and square root of normal (or
// zero) operands under round-to-nearest-even, the same for the 80-bit format
// under x87 precision control, and the conversions between binary32,
// binary64 and integers, where the host's correctly rounded result is the
// library's bit for bit.  The host thread runs in round-to-nearest-even with
// every exception masked and no flushing, as the compiler assumes
// throughout.
//
// Only the inexact flag can arise on this path, and it comes from an exact
// residual rather than from the host's status register (loading and storing
// MXCSR around each operation costs about as much as the software path):
// the rounding error of a sum is exact by the two-sum sequence, that of a
// binary64 product, quotient or root by a fused multiply-add, and binary32
// products, quotients and roots are checked exactly in binary64.
//
// Anything else declines and the caller takes the software path: NaNs,
// infinities and denormal operands, zero divisors, negative roots, other
// rounding modes, results that overflow or come out in or next to the
// denormal range (underflow, flushing and tininess are the software path's
// business), and binary64 results too close to the bottom of the range for
// the residual to show.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <utility>

#include "fpu/softfloat.h"

namespace softfloat_host {

enum class HostOp : uint8_t { add, sub, mul, div, sqrt };

// Whether the host has the fused multiply-add the binary64 residuals need.
extern const bool kHostFma;

// a * b + c rounded once.  Inline assembly: the library is built for the
// baseline instruction set, where the compiler emits no FMA; callers check
// kHostFma first.
inline double fused_multiply_add(double a, double b, double c)
{
    asm("vfmadd231sd %[b], %[a], %[c]" : [c] "+x"(c) : [a] "x"(a), [b] "x"(b));
    return c;
}

// Whether the rounding error of s = x + y is nonzero (the two-sum sequence:
// the error is exactly representable whenever s is finite).
template <typename T> inline bool sum_inexact(T x, T y, T s)
{
    const T y_part = s - x;
    const T x_part = s - y_part;
    return ((x - x_part) + (y - y_part)) != 0;
}

inline float host_sqrt(float x)
{
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x)));
}
inline double host_sqrt(double x)
{
    const __m128d v = _mm_set_sd(x);
    return _mm_cvtsd_f64(_mm_sqrt_sd(v, v));
}

// One format's encoding.
template <typename Bits> struct Format;
template <> struct Format<uint32_t> {
    using Host = float;
    static constexpr int kFracBits = 23;
    static constexpr uint32_t kExpMax = 0xff;
};
template <> struct Format<uint64_t> {
    using Host = double;
    static constexpr int kFracBits = 52;
    static constexpr uint64_t kExpMax = 0x7ff;
};

template <typename Bits> constexpr uint32_t biased_exp(Bits a)
{
    return uint32_t(a >> Format<Bits>::kFracBits) & uint32_t(Format<Bits>::kExpMax);
}
template <typename Bits> constexpr bool is_zero(Bits a)
{
    return Bits(a << 1) == 0;
}
// Normal or zero: the operands this path takes.
template <typename Bits> constexpr bool plain_operand(Bits a)
{
    const uint32_t e = biased_exp(a);
    return (e != 0 && e != Format<Bits>::kExpMax) || is_zero(a);
}

// Below this biased exponent a binary64 residual of a product, quotient or
// root may be lost to the bottom of the range (it sits about 2^-106 below
// the result), so those results and dividends go to the software path.
constexpr uint32_t kResidualFloor64 = 128;

// The lowest biased exponent of a nonzero result the shortcut keeps.  A
// result that rounded onto the smallest normal may have been tiny before
// rounding (the underflow flag's business), and for the 80-bit format a
// value there may be exact in the wider exponent range; the binary64
// product's residual needs more room still (quotients and roots are checked
// on their operands instead).  The translator's inline form of the
// shortcut reads the same bound.
template <typename Bits> constexpr uint32_t result_floor(HostOp op)
{
    return op == HostOp::mul && sizeof(Bits) == 8 ? kResidualFloor64 : 2;
}
// Sums of representable values never underflow to zero; a zero product of
// nonzero operands has.
constexpr bool zero_result_needs_zero_operand(HostOp op)
{
    return op == HostOp::mul;
}

// The host's result of op on a and b (b unused by sqrt) when it is the
// library's; *inexact tells whether it was rounded.  Zero operands are the
// caller's to have checked as plain_operand.
template <typename Bits> inline bool compute(HostOp op, Bits a, Bits b, Bits *out, bool *inexact)
{
    using H = typename Format<Bits>::Host;
    constexpr bool single = sizeof(Bits) == 4;
    const H x = std::bit_cast<H>(a);
    const H y = std::bit_cast<H>(b);
    H r = 0;
    // Zero results are exact only where the operands make them so.  A
    // nonzero result must lie at or above result_floor.
    bool zero_ok = false;
    const uint32_t floor = result_floor<Bits>(op);
    switch (op) {
    case HostOp::add:
    case HostOp::sub: {
        const H y_signed = op == HostOp::sub ? -y : y;
        r = x + y_signed;
        *inexact = sum_inexact(x, y_signed, r);
        zero_ok = !zero_result_needs_zero_operand(op);
        break;
    }
    case HostOp::mul:
        r = x * y;
        if constexpr (single) {
            const double p = double(x) * double(y);
            *inexact = double(r) != p;
        } else {
            if (!kHostFma) {
                return false;
            }
            *inexact = fused_multiply_add(x, y, -r) != 0;
        }
        zero_ok = is_zero(a) || is_zero(b);
        break;
    case HostOp::div:
        if (is_zero(b)) {
            return false;
        }
        r = x / y;
        if constexpr (single) {
            *inexact = double(r) * double(y) != double(x);
        } else {
            if (!kHostFma || (!is_zero(a) && biased_exp(a) < kResidualFloor64)) {
                return false;
            }
            *inexact = fused_multiply_add(-r, y, x) != 0;
        }
        zero_ok = is_zero(a);
        break;
    case HostOp::sqrt:
        if (is_zero(a)) {
            *out = a;
            *inexact = false;
            return true;
        }
        if (Bits(a >> (sizeof(Bits) * 8 - 1))) {
            return false;
        }
        r = host_sqrt(x);
        if constexpr (single) {
            *inexact = double(r) * double(r) != double(x);
        } else {
            if (!kHostFma || biased_exp(a) < kResidualFloor64) {
                return false;
            }
            *inexact = fused_multiply_add(-r, r, x) != 0;
        }
        break;
    }
    const Bits bits = std::bit_cast<Bits>(r);
    const uint32_t e = biased_exp(bits);
    if (e == Format<Bits>::kExpMax || (e < floor && !(zero_ok && is_zero(bits)))) {
        return false;
    }
    *out = bits;
    return true;
}

} // namespace softfloat_host

// The shortcut for a binary32 or binary64 operation, in one place for every
// caller: true with *out set and the flags raised when the host's result
// stands, false to take the software path.
template <typename Bits>
inline bool float_host_op(softfloat_host::HostOp op, Bits a, Bits b, FloatStatus *status, Bits *out)
{
    using namespace softfloat_host;
    if (softfloat_host_unit_disabled || status->rounding_mode != float_round_nearest_even ||
        !plain_operand(a) || (op != HostOp::sqrt && !plain_operand(b))) {
        return false;
    }
    bool inexact;
    if (!compute(op, a, b, out, &inexact)) {
        return false;
    }
    if (inexact) {
        status->exception_flags |= float_flag_inexact;
    }
    return true;
}

namespace softfloat_host {

// An 80-bit value as the narrower format's encoding, where it is one of
// that format's normal values or a zero.
template <typename Bits> inline bool narrow_float80(Float80 a, Bits *out)
{
    constexpr int kDrop = 63 - Format<Bits>::kFracBits;
    constexpr int kBias = int(Format<Bits>::kExpMax >> 1);
    constexpr uint64_t kIntegerBit = UINT64_C(1) << 63;
    const Bits sign = Bits(a.sign_exponent >> 15) << (sizeof(Bits) * 8 - 1);
    const int exp = a.sign_exponent & 0x7fff;
    if (exp == 0) {
        *out = sign;
        return a.significand == 0;
    }
    if (!(a.significand & kIntegerBit) || (a.significand & ((UINT64_C(1) << kDrop) - 1))) {
        return false;
    }
    const int e = exp - 0x3fff + kBias;
    if (e < 1 || e >= int(Format<Bits>::kExpMax)) {
        return false;
    }
    // The rebiased sign-and-exponent word shifted up leaves exactly the
    // exponent field (its sign bit and the rest go past the top), one step
    // shorter than masking first; the integer bit goes the same way.
    const Bits exp_field =
        Bits(uint64_t(a.sign_exponent - (0x3fff - kBias)) << Format<Bits>::kFracBits);
    *out = (sign | Bits((a.significand << 1) >> (kDrop + 1))) | exp_field;
    return true;
}

template <typename Bits> inline Float80 widen_float80(Bits r)
{
    constexpr int kDrop = 63 - Format<Bits>::kFracBits;
    constexpr int kBias = int(Format<Bits>::kExpMax >> 1);
    constexpr int kSignAt = sizeof(Bits) * 8 - 1;
    const uint16_t sign = uint16_t(r >> kSignAt) << 15;
    if (is_zero(r)) {
        return Float80{0, sign};
    }
    // The sign and exponent shifted down keep the sign just above the
    // exponent; moving it to bit 15 is an addition of a mask made from the
    // sign in parallel.  The integer bit covers the exponent's lowest bit,
    // the rest goes past the top.
    const uint32_t sign_and_exp = uint32_t(r >> Format<Bits>::kFracBits);
    constexpr uint32_t kSignMove = 0x8000u - (1u << (kSignAt - Format<Bits>::kFracBits));
    const uint32_t sign_move = uint32_t(int32_t(uint32_t(r >> (kSignAt - 31))) >> 31) & kSignMove;
    return Float80{UINT64_C(1) << 63 | uint64_t(r) << kDrop,
                   uint16_t(sign_and_exp + sign_move + uint32_t(0x3fff - kBias))};
}

// A second operand as the narrower format's encoding: an 80-bit value as
// narrow_float80 takes it, a 32-bit integer, or a binary32 or binary64 one
// (x87 memory operands) where it is normal or zero and, narrowing, exact.
template <typename Bits> inline bool narrow_operand(Float80 b, Bits *out)
{
    return narrow_float80(b, out);
}
// A 32-bit integer (the x87 integer operands): always exact in binary64; in
// binary32 where it converts back to itself.
template <typename Bits> inline bool narrow_operand(int32_t b, Bits *out)
{
    if constexpr (sizeof(Bits) == 8) {
        *out = std::bit_cast<Bits>(double(b));
        return true;
    } else {
        const float f = float(b);
        *out = std::bit_cast<Bits>(f);
        return int64_t(f) == b;
    }
}
template <typename Bits, typename Operand> inline bool narrow_operand(Operand b, Bits *out)
{
    if (!plain_operand(b)) {
        return false;
    }
    if constexpr (sizeof(Operand) == sizeof(Bits)) {
        *out = b;
        return true;
    } else if constexpr (sizeof(Operand) < sizeof(Bits)) {
        *out = std::bit_cast<Bits>(double(std::bit_cast<float>(b)));
        return true;
    } else {
        return narrow_float80(widen_float80(b), out);
    }
}

// Inlined whole into the entry points so that the result stays in registers
// (through memory its two parts would be stored apart and loaded together).
// reversed computes b op a.
template <typename Bits, typename Operand>
[[gnu::always_inline]] inline bool float80_through(HostOp op, Float80 a, Operand b, bool reversed,
                                                   bool exact_only, Float80 *out, bool *inexact)
{
    Bits x, y = 0, r;
    if (!narrow_float80(a, &x) || (op != HostOp::sqrt && !narrow_operand(b, &y))) {
        return false;
    }
    if (reversed) {
        std::swap(x, y);
    }
    if (!compute(op, x, y, &r, inexact) || (exact_only && *inexact)) {
        return false;
    }
    *out = widen_float80(r);
    return true;
}

} // namespace softfloat_host

// The same for the 80-bit format under x87 precision control: with 24 or 53
// bits and operands of the narrower format, the narrower format's rounding
// is the unit's (its exponent range holds every result the shortcut keeps);
// with 64 bits only results that came out exact.  b is an 80-bit value or,
// for the x87 memory forms, a binary32 or binary64 encoding taken as if
// loaded first; reversed computes b op a.
template <typename Operand = Float80>
[[gnu::always_inline]] inline bool float80_host_op(softfloat_host::HostOp op, Float80 a, Operand b,
                                                   FloatStatus *status, Float80 *out,
                                                   bool reversed = false)
{
    using namespace softfloat_host;
    if (softfloat_host_unit_disabled || status->rounding_mode != float_round_nearest_even) {
        return false;
    }
    bool inexact;
    const bool done =
        status->extended_rounding_precision == 32
            ? float80_through<uint32_t>(op, a, b, reversed, false, out, &inexact)
            : float80_through<uint64_t>(op, a, b, reversed,
                                        status->extended_rounding_precision != 64, out, &inexact);
    if (!done) {
        return false;
    }
    if (inexact) {
        status->exception_flags |= float_flag_inexact;
    }
    return true;
}

// ---- Conversions ----------------------------------------------------------------------
//
// The same shortcut for the conversions between binary32, binary64 and
// 32/64-bit integers: normal or zero operands in range, the host's rounding
// only in round-to-nearest-even (truncation in any mode), inexact from
// converting the result back exactly.

namespace softfloat_host {

template <typename I> inline I host_to_int(float x, bool truncate)
{
    const __m128 v = _mm_set_ss(x);
    if constexpr (sizeof(I) == 4) {
        return truncate ? _mm_cvttss_si32(v) : _mm_cvtss_si32(v);
    } else {
        return truncate ? _mm_cvttss_si64(v) : _mm_cvtss_si64(v);
    }
}
template <typename I> inline I host_to_int(double x, bool truncate)
{
    const __m128d v = _mm_set_sd(x);
    if constexpr (sizeof(I) == 4) {
        return truncate ? _mm_cvttsd_si32(v) : _mm_cvtsd_si32(v);
    } else {
        return truncate ? _mm_cvttsd_si64(v) : _mm_cvtsd_si64(v);
    }
}

} // namespace softfloat_host

// a to a signed 32- or 64-bit integer, truncated or in the status mode.
template <typename I, typename Bits>
inline bool float_host_to_int(Bits a, bool truncate, FloatStatus *status, I *out)
{
    using namespace softfloat_host;
    using H = typename Format<Bits>::Host;
    constexpr uint32_t kBias = uint32_t(Format<Bits>::kExpMax >> 1);
    // Magnitudes from 2^(n-1) up may not fit, nor, rounded, those just below.
    const uint32_t limit = kBias + sizeof(I) * 8 - (truncate ? 1 : 2);
    if (softfloat_host_unit_disabled ||
        (!truncate && status->rounding_mode != float_round_nearest_even) || !plain_operand(a) ||
        biased_exp(a) >= limit) {
        return false;
    }
    const H x = std::bit_cast<H>(a);
    const I i = host_to_int<I>(x, truncate);
    // Exact: below 2^(p-1) a whole number is representable, and from there
    // up x is itself whole.
    if (H(i) != x) {
        status->exception_flags |= float_flag_inexact;
    }
    *out = i;
    return true;
}

// A signed 64-bit integer to binary32 or binary64.
template <typename Bits> inline bool float_host_from_int(int64_t a, FloatStatus *status, Bits *out)
{
    using namespace softfloat_host;
    using H = typename Format<Bits>::Host;
    constexpr int kPrecision = Format<Bits>::kFracBits + 1;
    if (softfloat_host_unit_disabled || status->rounding_mode != float_round_nearest_even) {
        return false;
    }
    const uint64_t m = a < 0 ? 0 - uint64_t(a) : uint64_t(a);
    const int width = 64 - std::countl_zero(m);
    if (width > kPrecision && (m & ((UINT64_C(1) << (width - kPrecision)) - 1)) != 0) {
        status->exception_flags |= float_flag_inexact;
    }
    *out = std::bit_cast<Bits>(H(a));
    return true;
}

// binary64 to binary32.
inline bool float_host_narrow(float64 a, FloatStatus *status, float32 *out)
{
    using namespace softfloat_host;
    if (softfloat_host_unit_disabled || status->rounding_mode != float_round_nearest_even ||
        !plain_operand(a)) {
        return false;
    }
    const double x = std::bit_cast<double>(a);
    const float r = float(x);
    const float32 bits = std::bit_cast<float32>(r);
    const uint32_t e = biased_exp(bits);
    if (e == Format<float32>::kExpMax || (e < 2 && !is_zero(a))) {
        return false;
    }
    if (double(r) != x) {
        status->exception_flags |= float_flag_inexact;
    }
    *out = bits;
    return true;
}
