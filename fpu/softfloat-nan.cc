// NaN conventions of every format: default NaNs, quiet/signalling tests,
// silencing, transfer between formats and the choice of the NaN an
// operation returns.
#include "util/osdep.h"

#include "fpu/softfloat.h"

namespace {

// Field masks of one binary format for the NaN tests.
template <typename T> struct BinaryNaNLayout {
    T exp_mask;
    T quiet_bit;
};

constexpr BinaryNaNLayout<float16> half_layout{0x7c00, 0x0200};
constexpr BinaryNaNLayout<float32> single_layout{0x7f800000, 0x00400000};
constexpr BinaryNaNLayout<float64> double_layout{UINT64_C(0x7ff0000000000000),
                                                 UINT64_C(0x0008000000000000)};

template <typename T> bool binary_is_quiet(T a, BinaryNaNLayout<T> l, bool snan_bit_is_one)
{
    if ((a & l.exp_mask) != l.exp_mask) {
        return false;
    }
    if (!snan_bit_is_one) {
        return (a & l.quiet_bit) != 0;
    }
    return (a & l.quiet_bit) == 0 && (a & (T)(l.quiet_bit - 1)) != 0;
}

template <typename T> bool binary_is_signaling(T a, BinaryNaNLayout<T> l, bool snan_bit_is_one)
{
    if ((a & l.exp_mask) != l.exp_mask) {
        return false;
    }
    if (snan_bit_is_one) {
        return (a & l.quiet_bit) != 0;
    }
    return (a & l.quiet_bit) == 0 && (a & (T)(l.quiet_bit - 1)) != 0;
}

} // namespace

// ---- Default NaNs -------------------------------------------------------------

float16 float16_default_nan(const FloatStatus *status)
{
    return status->snan_bit_is_one ? 0x7dff : 0xfe00;
}

float32 float32_default_nan(const FloatStatus *status)
{
    return status->snan_bit_is_one ? 0x7fbfffff : 0xffc00000;
}

float64 float64_default_nan(const FloatStatus *status)
{
    return status->snan_bit_is_one ? UINT64_C(0x7ff7ffffffffffff) : UINT64_C(0xfff8000000000000);
}

Float80 float80_default_nan(const FloatStatus *status)
{
    if (status->snan_bit_is_one) {
        return pack_float80(0, 0x7fff, UINT64_C(0xbfffffffffffffff));
    }
    return pack_float80(1, 0x7fff, UINT64_C(0xc000000000000000));
}

Float128 float128_default_nan(const FloatStatus *status)
{
    if (status->snan_bit_is_one) {
        return Float128{UINT64_C(0xffffffffffffffff), UINT64_C(0x7fff7fffffffffff)};
    }
    return Float128{0, UINT64_C(0xffff800000000000)};
}

// ---- Classification -------------------------------------------------------------

bool float16_is_quiet_nan(float16 a, const FloatStatus *status)
{
    return binary_is_quiet(a, half_layout, status->snan_bit_is_one);
}

bool float32_is_quiet_nan(float32 a, const FloatStatus *status)
{
    return binary_is_quiet(a, single_layout, status->snan_bit_is_one);
}

bool float64_is_quiet_nan(float64 a, const FloatStatus *status)
{
    return binary_is_quiet(a, double_layout, status->snan_bit_is_one);
}

bool float16_is_signaling_nan(float16 a, const FloatStatus *status)
{
    return binary_is_signaling(a, half_layout, status->snan_bit_is_one);
}

bool float32_is_signaling_nan(float32 a, const FloatStatus *status)
{
    return binary_is_signaling(a, single_layout, status->snan_bit_is_one);
}

bool float64_is_signaling_nan(float64 a, const FloatStatus *status)
{
    return binary_is_signaling(a, double_layout, status->snan_bit_is_one);
}

// The explicit integer bit (63) takes no part: the quiet bit is bit 62.
bool float80_is_quiet_nan(Float80 a, const FloatStatus *status)
{
    if (float80_exp(a) != 0x7fff) {
        return false;
    }
    const uint64_t quiet = UINT64_C(0x4000000000000000);
    if (!status->snan_bit_is_one) {
        return (a.significand & quiet) != 0;
    }
    return (a.significand & quiet) == 0 && (a.significand & (quiet - 1)) != 0;
}

bool float80_is_signaling_nan(Float80 a, const FloatStatus *status)
{
    if (float80_exp(a) != 0x7fff) {
        return false;
    }
    const uint64_t quiet = UINT64_C(0x4000000000000000);
    if (status->snan_bit_is_one) {
        return (a.significand & quiet) != 0;
    }
    return (a.significand & quiet) == 0 && (a.significand & (quiet - 1)) != 0;
}

bool float128_is_quiet_nan(Float128 a, const FloatStatus *status)
{
    if (((a.high_word >> 48) & 0x7fff) != 0x7fff) {
        return false;
    }
    const uint64_t quiet = UINT64_C(0x0000800000000000);
    if (!status->snan_bit_is_one) {
        return (a.high_word & quiet) != 0;
    }
    return (a.high_word & quiet) == 0 && ((a.high_word & (quiet - 1)) | a.low_word) != 0;
}

bool float128_is_signaling_nan(Float128 a, const FloatStatus *status)
{
    if (((a.high_word >> 48) & 0x7fff) != 0x7fff) {
        return false;
    }
    const uint64_t quiet = UINT64_C(0x0000800000000000);
    if (status->snan_bit_is_one) {
        return (a.high_word & quiet) != 0;
    }
    return (a.high_word & quiet) == 0 && ((a.high_word & (quiet - 1)) | a.low_word) != 0;
}

// ---- Silencing ------------------------------------------------------------------------

float16 float16_silence_nan(float16 a, const FloatStatus *status)
{
    if (!float16_is_signaling_nan(a, status)) {
        return a;
    }
    return status->snan_bit_is_one ? float16_default_nan(status)
                                   : (float16)(a | half_layout.quiet_bit);
}

float32 float32_silence_nan(float32 a, const FloatStatus *status)
{
    if (!float32_is_signaling_nan(a, status)) {
        return a;
    }
    return status->snan_bit_is_one ? float32_default_nan(status) : a | single_layout.quiet_bit;
}

float64 float64_silence_nan(float64 a, const FloatStatus *status)
{
    if (!float64_is_signaling_nan(a, status)) {
        return a;
    }
    return status->snan_bit_is_one ? float64_default_nan(status) : a | double_layout.quiet_bit;
}

// Sets the integer bit as well as the quiet bit.
Float80 float80_silence_nan(Float80 a, const FloatStatus *status)
{
    if (!float80_is_signaling_nan(a, status)) {
        return a;
    }
    if (status->snan_bit_is_one) {
        return float80_default_nan(status);
    }
    a.significand |= UINT64_C(0xc000000000000000);
    return a;
}

Float128 float128_silence_nan(Float128 a, const FloatStatus *status)
{
    if (!float128_is_signaling_nan(a, status)) {
        return a;
    }
    if (status->snan_bit_is_one) {
        return float128_default_nan(status);
    }
    a.high_word |= UINT64_C(0x0000800000000000);
    return a;
}

// ---- Transfer between formats ------------------------------------------------------

CommonNaN float16_to_common_nan(float16 a, FloatStatus *status)
{
    if (float16_is_signaling_nan(a, status)) {
        float_raise(float_flag_invalid, status);
    }
    return CommonNaN{(uint8_t)(a >> 15), (uint64_t)a << 54, 0};
}

CommonNaN float32_to_common_nan(float32 a, FloatStatus *status)
{
    if (float32_is_signaling_nan(a, status)) {
        float_raise(float_flag_invalid, status);
    }
    return CommonNaN{(uint8_t)(a >> 31), (uint64_t)a << 41, 0};
}

CommonNaN float64_to_common_nan(float64 a, FloatStatus *status)
{
    if (float64_is_signaling_nan(a, status)) {
        float_raise(float_flag_invalid, status);
    }
    return CommonNaN{(uint8_t)(a >> 63), a << 12, 0};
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
    uint64_t mantissa = a.high >> 54;
    if (status->default_nan_mode || mantissa == 0) {
        return float16_default_nan(status);
    }
    return (float16)(((unsigned)a.sign << 15) | 0x7c00 | mantissa);
}

float32 common_nan_to_float32(CommonNaN a, const FloatStatus *status)
{
    uint64_t mantissa = a.high >> 41;
    if (status->default_nan_mode || mantissa == 0) {
        return float32_default_nan(status);
    }
    return ((uint32_t)a.sign << 31) | 0x7f800000 | (uint32_t)mantissa;
}

float64 common_nan_to_float64(CommonNaN a, const FloatStatus *status)
{
    uint64_t mantissa = a.high >> 12;
    if (status->default_nan_mode || mantissa == 0) {
        return float64_default_nan(status);
    }
    return ((uint64_t)a.sign << 63) | UINT64_C(0x7ff0000000000000) | mantissa;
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
    bool a_quiet = float32_is_quiet_nan(a, status);
    bool a_signaling = float32_is_signaling_nan(a, status);
    bool b_quiet = float32_is_quiet_nan(b, status);
    bool b_signaling = float32_is_signaling_nan(b, status);

    if (a_signaling || b_signaling) {
        float_raise(float_flag_invalid, status);
    }
    if (status->default_nan_mode) {
        return float32_default_nan(status);
    }
    uint32_t a2 = a << 1, b2 = b << 1;
    bool a_larger = a2 > b2 || (a2 == b2 && a < b);
    int which = choose_nan_operand(a_quiet, a_signaling, b_quiet, b_signaling, a_larger);
    return float32_silence_nan(which ? b : a, status);
}

float64 float64_propagate_nan(float64 a, float64 b, FloatStatus *status)
{
    bool a_quiet = float64_is_quiet_nan(a, status);
    bool a_signaling = float64_is_signaling_nan(a, status);
    bool b_quiet = float64_is_quiet_nan(b, status);
    bool b_signaling = float64_is_signaling_nan(b, status);

    if (a_signaling || b_signaling) {
        float_raise(float_flag_invalid, status);
    }
    if (status->default_nan_mode) {
        return float64_default_nan(status);
    }
    uint64_t a2 = a << 1, b2 = b << 1;
    bool a_larger = a2 > b2 || (a2 == b2 && a < b);
    int which = choose_nan_operand(a_quiet, a_signaling, b_quiet, b_signaling, a_larger);
    return float64_silence_nan(which ? b : a, status);
}

Float80 float80_propagate_nan(Float80 a, Float80 b, FloatStatus *status)
{
    bool a_quiet = float80_is_quiet_nan(a, status);
    bool a_signaling = float80_is_signaling_nan(a, status);
    bool b_quiet = float80_is_quiet_nan(b, status);
    bool b_signaling = float80_is_signaling_nan(b, status);

    if (a_signaling || b_signaling) {
        float_raise(float_flag_invalid, status);
    }
    if (status->default_nan_mode) {
        return float80_default_nan(status);
    }
    bool a_larger = a.significand > b.significand ||
                    (a.significand == b.significand && a.sign_exponent < b.sign_exponent);
    int which = choose_nan_operand(a_quiet, a_signaling, b_quiet, b_signaling, a_larger);
    return float80_silence_nan(which ? b : a, status);
}

Float128 float128_propagate_nan(Float128 a, Float128 b, FloatStatus *status)
{
    bool a_quiet = float128_is_quiet_nan(a, status);
    bool a_signaling = float128_is_signaling_nan(a, status);
    bool b_quiet = float128_is_quiet_nan(b, status);
    bool b_signaling = float128_is_signaling_nan(b, status);

    if (a_signaling || b_signaling) {
        float_raise(float_flag_invalid, status);
    }
    if (status->default_nan_mode) {
        return float128_default_nan(status);
    }
    uint64_t ah = a.high_word << 1, bh = b.high_word << 1;
    bool a_larger = lt128(bh, b.low_word, ah, a.low_word) ||
                    (eq128(ah, a.low_word, bh, b.low_word) && a.high_word < b.high_word);
    int which = choose_nan_operand(a_quiet, a_signaling, b_quiet, b_signaling, a_larger);
    return float128_silence_nan(which ? b : a, status);
}
