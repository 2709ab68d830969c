// NaN conventions of every format: default NaNs, quiet/signalling tests,
// silencing, transfer between formats and the choice of the NaN an
// operation returns.
#include "util/osdep.h"

#include <type_traits>

#include "fpu/softfloat.h"
#include "softfloat-binary-layout.h"

namespace {

// ---- What differs between the formats ----------------------------------------------
//
// Every format's NaN rules are stated once below in terms of these few
// facts; the binary formats take theirs from the layout of their raw word,
// the extended and quad formats have their own.

// A value with the exponent all ones, the quiet-bit position, and whether any
// fraction bit below it is set.  The extended format's integer bit (63)
// takes no part: its quiet bit is bit 62.
struct NaNFields {
    bool max_exp;
    bool quiet_bit;
    bool low_fraction;
};

template <std::unsigned_integral W> NaNFields nan_fields(W a)
{
    using L = BinaryLayoutOf<W>;
    return NaNFields{(a & L::exp_mask) == L::exp_mask, (a & L::quiet_bit) != 0,
                     (a & (W)(L::quiet_bit - 1)) != 0};
}

NaNFields nan_fields(Float80 a)
{
    const uint64_t quiet = UINT64_C(0x4000000000000000);
    return NaNFields{float80_exp(a) == 0x7fff, (a.significand & quiet) != 0,
                     (a.significand & (quiet - 1)) != 0};
}

NaNFields nan_fields(Float128 a)
{
    const uint64_t quiet = UINT64_C(0x0000800000000000);
    return NaNFields{((a.high_word >> 48) & 0x7fff) == 0x7fff, (a.high_word & quiet) != 0,
                     ((a.high_word & (quiet - 1)) | a.low_word) != 0};
}

// With snan_bit_is_one clear the default NaN is negative with only the quiet
// bit of the fraction set; with it set, positive with every fraction bit but
// the quiet bit.
template <typename T> T default_nan(const FloatStatus *status)
{
    if constexpr (std::is_same_v<T, Float80>) {
        if (status->snan_bit_is_one) {
            return pack_float80(0, 0x7fff, UINT64_C(0xbfffffffffffffff));
        }
        return pack_float80(1, 0x7fff, UINT64_C(0xc000000000000000));
    } else if constexpr (std::is_same_v<T, Float128>) {
        if (status->snan_bit_is_one) {
            return Float128{UINT64_C(0xffffffffffffffff), UINT64_C(0x7fff7fffffffffff)};
        }
        return Float128{0, UINT64_C(0xffff800000000000)};
    } else {
        using L = BinaryLayoutOf<T>;
        if (status->snan_bit_is_one) {
            return T(L::exp_mask | (L::quiet_bit - 1));
        }
        return T(L::sign_bit | L::exp_mask | L::quiet_bit);
    }
}

// The quiet form of a signalling NaN when the quiet bit marks quiet NaNs:
// the quiet bit set (in the extended format the integer bit too).
template <std::unsigned_integral W> W with_quiet_bit(W a)
{
    return W(a | BinaryLayoutOf<W>::quiet_bit);
}

Float80 with_quiet_bit(Float80 a)
{
    a.significand |= UINT64_C(0xc000000000000000);
    return a;
}

Float128 with_quiet_bit(Float128 a)
{
    a.high_word |= UINT64_C(0x0000800000000000);
    return a;
}

// Whether a's significand is the larger; of two with the same one, the
// positive operand counts as larger.
template <std::unsigned_integral W> bool larger_significand(W a, W b)
{
    W a2 = W(a << 1), b2 = W(b << 1);
    return a2 > b2 || (a2 == b2 && a < b);
}

bool larger_significand(Float80 a, Float80 b)
{
    return a.significand > b.significand ||
           (a.significand == b.significand && a.sign_exponent < b.sign_exponent);
}

bool larger_significand(Float128 a, Float128 b)
{
    uint64_t ah = a.high_word << 1, bh = b.high_word << 1;
    return lt128(bh, b.low_word, ah, a.low_word) ||
           (eq128(ah, a.low_word, bh, b.low_word) && a.high_word < b.high_word);
}

// ---- The rules, once for every format ----------------------------------------------

template <typename T> bool is_quiet_nan(T a, const FloatStatus *status)
{
    NaNFields f = nan_fields(a);
    if (!f.max_exp) {
        return false;
    }
    if (!status->snan_bit_is_one) {
        return f.quiet_bit;
    }
    return !f.quiet_bit && f.low_fraction;
}

template <typename T> bool is_signaling_nan(T a, const FloatStatus *status)
{
    NaNFields f = nan_fields(a);
    if (!f.max_exp) {
        return false;
    }
    if (status->snan_bit_is_one) {
        return f.quiet_bit;
    }
    return !f.quiet_bit && f.low_fraction;
}

template <typename T> T silence_nan(T a, const FloatStatus *status)
{
    if (!is_signaling_nan(a, status)) {
        return a;
    }
    if (status->snan_bit_is_one) {
        return default_nan<T>(status);
    }
    return with_quiet_bit(a);
}

template <typename T> T propagate_nan(T a, T b, FloatStatus *status)
{
    bool a_quiet = is_quiet_nan(a, status);
    bool a_signaling = is_signaling_nan(a, status);
    bool b_quiet = is_quiet_nan(b, status);
    bool b_signaling = is_signaling_nan(b, status);

    if (a_signaling || b_signaling) {
        float_raise(float_flag_invalid, status);
    }
    if (status->default_nan_mode) {
        return default_nan<T>(status);
    }
    int which =
        choose_nan_operand(a_quiet, a_signaling, b_quiet, b_signaling, larger_significand(a, b));
    return silence_nan(which ? b : a, status);
}

// A binary NaN detached from its format: the fraction moves up to bit 63.
template <typename W> CommonNaN binary_to_common_nan(W a, FloatStatus *status)
{
    using L = BinaryLayoutOf<W>;
    if (is_signaling_nan(a, status)) {
        float_raise(float_flag_invalid, status);
    }
    return CommonNaN{(uint8_t)(a >> (L::exp_size + L::frac_size)),
                     (uint64_t)a << (64 - L::frac_size), 0};
}

// A CommonNaN whose fraction does not reach the format's fraction becomes the
// default NaN.
template <typename W> W common_nan_to_binary(CommonNaN a, const FloatStatus *status)
{
    using L = BinaryLayoutOf<W>;
    uint64_t mantissa = a.high >> (64 - L::frac_size);
    if (status->default_nan_mode || mantissa == 0) {
        return default_nan<W>(status);
    }
    return W(((W)a.sign << (L::exp_size + L::frac_size)) | L::exp_mask | (W)mantissa);
}

} // namespace

// ---- Default NaNs -------------------------------------------------------------

float16 float16_default_nan(const FloatStatus *status)
{
    return default_nan<float16>(status);
}

float32 float32_default_nan(const FloatStatus *status)
{
    return default_nan<float32>(status);
}

float64 float64_default_nan(const FloatStatus *status)
{
    return default_nan<float64>(status);
}

Float80 float80_default_nan(const FloatStatus *status)
{
    return default_nan<Float80>(status);
}

Float128 float128_default_nan(const FloatStatus *status)
{
    return default_nan<Float128>(status);
}

// ---- Classification -------------------------------------------------------------

bool float16_is_quiet_nan(float16 a, const FloatStatus *status)
{
    return is_quiet_nan(a, status);
}

bool float32_is_quiet_nan(float32 a, const FloatStatus *status)
{
    return is_quiet_nan(a, status);
}

bool float64_is_quiet_nan(float64 a, const FloatStatus *status)
{
    return is_quiet_nan(a, status);
}

bool float80_is_quiet_nan(Float80 a, const FloatStatus *status)
{
    return is_quiet_nan(a, status);
}

bool float128_is_quiet_nan(Float128 a, const FloatStatus *status)
{
    return is_quiet_nan(a, status);
}

bool float16_is_signaling_nan(float16 a, const FloatStatus *status)
{
    return is_signaling_nan(a, status);
}

bool float32_is_signaling_nan(float32 a, const FloatStatus *status)
{
    return is_signaling_nan(a, status);
}

bool float64_is_signaling_nan(float64 a, const FloatStatus *status)
{
    return is_signaling_nan(a, status);
}

bool float80_is_signaling_nan(Float80 a, const FloatStatus *status)
{
    return is_signaling_nan(a, status);
}

bool float128_is_signaling_nan(Float128 a, const FloatStatus *status)
{
    return is_signaling_nan(a, status);
}

// ---- Silencing ------------------------------------------------------------------------

float16 float16_silence_nan(float16 a, const FloatStatus *status)
{
    return silence_nan(a, status);
}

float32 float32_silence_nan(float32 a, const FloatStatus *status)
{
    return silence_nan(a, status);
}

float64 float64_silence_nan(float64 a, const FloatStatus *status)
{
    return silence_nan(a, status);
}

Float80 float80_silence_nan(Float80 a, const FloatStatus *status)
{
    return silence_nan(a, status);
}

Float128 float128_silence_nan(Float128 a, const FloatStatus *status)
{
    return silence_nan(a, status);
}

// ---- Transfer between formats ------------------------------------------------------

CommonNaN float16_to_common_nan(float16 a, FloatStatus *status)
{
    return binary_to_common_nan(a, status);
}

CommonNaN float32_to_common_nan(float32 a, FloatStatus *status)
{
    return binary_to_common_nan(a, status);
}

CommonNaN float64_to_common_nan(float64 a, FloatStatus *status)
{
    return binary_to_common_nan(a, status);
}

// A NaN without its integer bit carries nothing usable: it becomes the
// default NaN's sign and fraction.
CommonNaN float80_to_common_nan(Float80 a, FloatStatus *status)
{
    if (float80_is_signaling_nan(a, status)) {
        float_raise(float_flag_invalid, status);
    }
    if (!(a.significand >> 63)) {
        Float80 d = float80_default_nan(status);
        return CommonNaN{(uint8_t)float80_sign(d), d.significand << 1, 0};
    }
    return CommonNaN{(uint8_t)float80_sign(a), a.significand << 1, 0};
}

CommonNaN float128_to_common_nan(Float128 a, FloatStatus *status)
{
    if (float128_is_signaling_nan(a, status)) {
        float_raise(float_flag_invalid, status);
    }
    return CommonNaN{(uint8_t)(a.high_word >> 63), (a.high_word << 16) | (a.low_word >> 48),
                     a.low_word << 16};
}

float16 common_nan_to_float16(CommonNaN a, const FloatStatus *status)
{
    return common_nan_to_binary<float16>(a, status);
}

float32 common_nan_to_float32(CommonNaN a, const FloatStatus *status)
{
    return common_nan_to_binary<float32>(a, status);
}

float64 common_nan_to_float64(CommonNaN a, const FloatStatus *status)
{
    return common_nan_to_binary<float64>(a, status);
}

Float80 common_nan_to_float80(CommonNaN a, const FloatStatus *status)
{
    if (status->default_nan_mode || (a.high >> 1) == 0) {
        return float80_default_nan(status);
    }
    Float80 z{};
    z.significand = UINT64_C(0x8000000000000000) | (a.high >> 1);
    z.sign_exponent = (uint16_t)(((unsigned)a.sign << 15) | 0x7fff);
    return z;
}

// A CommonNaN made from a NaN always has a nonzero fraction: no zero test.
Float128 common_nan_to_float128(CommonNaN a, const FloatStatus *status)
{
    if (status->default_nan_mode) {
        return float128_default_nan(status);
    }
    Float128 z;
    z.low_word = (a.high << 48) | (a.low >> 16);
    z.high_word = (a.high >> 16) | ((uint64_t)a.sign << 63) | UINT64_C(0x7fff000000000000);
    return z;
}

// ---- Choosing the NaN result -----------------------------------------------------

int choose_nan_operand(bool a_quiet, bool a_signaling, bool b_quiet, bool b_signaling,
                       bool a_larger_significand)
{
    if (a_signaling) {
        if (b_signaling) {
            return a_larger_significand ? 0 : 1;
        }
        return b_quiet ? 1 : 0;
    }
    if (a_quiet) {
        if (b_signaling || !b_quiet) {
            return 0;
        }
        return a_larger_significand ? 0 : 1;
    }
    return 1;
}

int choose_nan_operand3(bool a_quiet, bool a_signaling, bool b_quiet, bool b_signaling)
{
    if (a_quiet || a_signaling) {
        return 0;
    }
    if (b_quiet || b_signaling) {
        return 1;
    }
    return 2;
}

float32 float32_propagate_nan(float32 a, float32 b, FloatStatus *status)
{
    return propagate_nan(a, b, status);
}

float64 float64_propagate_nan(float64 a, float64 b, FloatStatus *status)
{
    return propagate_nan(a, b, status);
}

Float80 float80_propagate_nan(Float80 a, Float80 b, FloatStatus *status)
{
    return propagate_nan(a, b, status);
}

Float128 float128_propagate_nan(Float128 a, Float128 b, FloatStatus *status)
{
    return propagate_nan(a, b, status);
}
