// Conversions between binary16, binary32, binary64 and 16-, 32- and 64-bit
// integers.  Float-to-integer conversions saturate on NaNs and overflow.
#include "util/osdep.h"

#include "fpu/softfloat-parts.h"
#include "softfloat-host.h"

// Magnitude of a rounded (integral) normal value; all ones past 2^64.
static uint64_t integral_magnitude(UnpackedFloat a)
{
    // The value must already be integral and nonzero, so the exponent is not negative and the bits
    // shifted out are zero. For 5 the fraction is 5 << 60 and the exponent 2; a right shift by 60
    // gives back 5.
    if (a.exp <= UNPACKED_BINARY_POINT - 1) {
        return a.frac >> (UNPACKED_BINARY_POINT - a.exp);
    }
    // Exponents up to 63 still fit in the word; at 63 the leading one ends in bit 63.
    if (a.exp <= 63) {
        return a.frac << (a.exp - UNPACKED_BINARY_POINT);
    }
    // The signed caller sees this as above both of its limits and saturates. The unsigned caller
    // has to test the exponent itself, because all ones is a valid uint64_t result.
    return UINT64_MAX;
}

// An invalid conversion withdraws the inexact flag that rounding raised and
// reports invalid alone.
int64_t round_to_int_and_pack(UnpackedFloat in, FloatRoundingMode mode, int64_t min, int64_t max,
                              FloatStatus *status)
{
    // The flags are saved after the operand was unpacked but before rounding, so flags raised by
    // unpacking survive an invalid result while those from rounding are dropped.
    uint8_t saved = get_exception_flags(status);
    UnpackedFloat p = round_to_int(in, mode, status);

    switch (p.cls) {
    case float_class_snan:
    case float_class_qnan:
    case float_class_default_nan:
    case float_class_propagated_nan:
        // The sign of a NaN is ignored: it converts to max even when negative.
        set_exception_flags(saved | float_flag_invalid, status);
        return max;
    case float_class_inf:
        set_exception_flags(saved | float_flag_invalid, status);
        return p.sign ? min : max;
    // Fractions that rounded away arrive here too, and keep the flags that rounding raised.
    case float_class_zero:
        return 0;
    case float_class_normal: {
        uint64_t r = integral_magnitude(p);
        if (p.sign) {
            // Negating min as an unsigned word gives its magnitude without signed overflow, 32768
            // for INT16_MIN. So -32768 fits, while -32769 saturates to min.
            if (r <= -(uint64_t)min) {
                // The subtraction is done unsigned because a magnitude of 2^63, valid for
                // INT64_MIN, has no positive int64_t counterpart.
                return (int64_t)(0 - r);
            }
            set_exception_flags(saved | float_flag_invalid, status);
            return min;
        }
        // The range is checked after rounding, so the mode matters at the edge: for int16, 32767.5
        // truncates to 32767 and is valid, but rounds to even as 32768 and saturates.
        if (r <= (uint64_t)max) {
            return (int64_t)r;
        }
        set_exception_flags(saved | float_flag_invalid, status);
        return max;
    }
    default:
        g_assert_not_reached();
    }
}

// Follows the signed conversion, with 0 as the lower limit: negative values that do not round to
// zero give 0 and invalid.
uint64_t round_to_uint_and_pack(UnpackedFloat in, FloatRoundingMode mode, uint64_t max,
                                FloatStatus *status)
{
    uint8_t saved = get_exception_flags(status);
    UnpackedFloat p = round_to_int(in, mode, status);

    switch (p.cls) {
    case float_class_snan:
    case float_class_qnan:
    case float_class_default_nan:
    case float_class_propagated_nan:
        set_exception_flags(saved | float_flag_invalid, status);
        return max;
    case float_class_inf:
        set_exception_flags(saved | float_flag_invalid, status);
        return p.sign ? 0 : max;
    // Zero is handled before the sign is looked at, so -0.4 truncated gives 0 without raising
    // invalid.
    case float_class_zero:
        return 0;
    case float_class_normal: {
        // Values of 2^64 and up must be caught here: integral_magnitude would return UINT64_MAX
        // for them, which passes the r > max test when max is UINT64_MAX.
        if (p.sign || p.exp > 63) {
            set_exception_flags(saved | float_flag_invalid, status);
            return p.sign ? 0 : max;
        }
        uint64_t r = integral_magnitude(p);
        // This test matters for the narrower targets: 65536 to uint16 gives 65535 and invalid.
        if (r > max) {
            set_exception_flags(saved | float_flag_invalid, status);
            return max;
        }
        return r;
    }
    default:
        g_assert_not_reached();
    }
}

// The conversion is exact: the leading one goes to bit 62 and the exponent is its original bit
// position. Rounding to the target format is left to the round_pack step.
UnpackedFloat int64_to_unpacked(int64_t a)
{
    UnpackedFloat r{};
    // Zero has no leading one to normalize, so it needs its own class; the sign stays positive
    // from the initializer.
    if (a == 0) {
        r.cls = float_class_zero;
        return r;
    }
    r.cls = float_class_normal;
    // The magnitude 2^63 has no leading zeros, so the general path below would shift by -1. The
    // result is built directly instead.
    if (a == INT64_MIN) {
        r.sign = true;
        r.frac = UNPACKED_IMPLICIT_BIT;
        r.exp = 63;
        return r;
    }
    r.sign = a < 0;
    uint64_t m = a < 0 ? 0 - (uint64_t)a : (uint64_t)a;
    int z = count_leading_zeros64(m);
    // m lies between 1 and 2^63 - 1, so z is at least 1 and the shift is valid. For 5, z is 61:
    // the fraction becomes 5 << 60 and the exponent 2.
    r.frac = m << (z - 1);
    r.exp = 63 - z;
    return r;
}

UnpackedFloat uint64_to_unpacked(uint64_t a)
{
    UnpackedFloat r{};
    if (a == 0) {
        r.cls = float_class_zero;
        return r;
    }
    r.cls = float_class_normal;
    int z = count_leading_zeros64(a);
    r.exp = 63 - z;
    // With bit 63 set the value must move right by one, and jamming keeps the lost bit as a sticky
    // one. 2^63 + 1 thus still rounds as slightly more than 2^63.
    r.frac = z == 0 ? shift64_right_jamming(a, 1) : a << (z - 1);
    return r;
}

// ---- Float to integer ---------------------------------------------------------------

// binary16 and the 16-bit integers have no host shortcut.
template <typename I, typename F>
inline bool host_to_int(F a, bool truncate, FloatStatus *status, I *out)
{
    // A false result sends the caller to the software path. As the condition is constant, the host
    // call is not instantiated for the 16-bit types.
    if constexpr (sizeof(F) == 2 || sizeof(I) == 2) {
        return false;
    } else {
        return float_host_to_int(a, truncate, status, out);
    }
}

// The host attempt comes first, and r is used only when it reports success. The round_to_zero form
// ignores the rounding mode in status. Results are already clamped to MIN and MAX, so the final
// cast loses nothing.
#define SOFTFLOAT_TO_INT(F, I, MIN, MAX)                                                           \
    I##_t F##_to_##I(F a, FloatStatus *status)                                                     \
    {                                                                                              \
        if (I##_t r; host_to_int(a, false, status, &r)) {                                          \
            return r;                                                                              \
        }                                                                                          \
        return (I##_t)round_to_int_and_pack(F##_unpack(a, status), status->rounding_mode, MIN,     \
                                            MAX, status);                                          \
    }                                                                                              \
    I##_t F##_to_##I##_round_to_zero(F a, FloatStatus *status)                                     \
    {                                                                                              \
        if (I##_t r; host_to_int(a, true, status, &r)) {                                           \
            return r;                                                                              \
        }                                                                                          \
        return (I##_t)round_to_int_and_pack(F##_unpack(a, status), float_round_to_zero, MIN, MAX,  \
                                            status);                                               \
    }

// The unsigned conversions have no host attempt and go straight to the software path.
#define SOFTFLOAT_TO_UINT(F, U, MAX)                                                               \
    U##_t F##_to_##U(F a, FloatStatus *status)                                                     \
    {                                                                                              \
        return (U##_t)round_to_uint_and_pack(F##_unpack(a, status), status->rounding_mode, MAX,    \
                                             status);                                              \
    }                                                                                              \
    U##_t F##_to_##U##_round_to_zero(F a, FloatStatus *status)                                     \
    {                                                                                              \
        return (U##_t)round_to_uint_and_pack(F##_unpack(a, status), float_round_to_zero, MAX,      \
                                             status);                                              \
    }

#define SOFTFLOAT_TO_INTEGERS(F)                                                                   \
    SOFTFLOAT_TO_INT(F, int16, INT16_MIN, INT16_MAX)                                               \
    SOFTFLOAT_TO_INT(F, int32, INT32_MIN, INT32_MAX)                                               \
    SOFTFLOAT_TO_INT(F, int64, INT64_MIN, INT64_MAX)                                               \
    SOFTFLOAT_TO_UINT(F, uint16, UINT16_MAX)                                                       \
    SOFTFLOAT_TO_UINT(F, uint32, UINT32_MAX)                                                       \
    SOFTFLOAT_TO_UINT(F, uint64, UINT64_MAX)

SOFTFLOAT_TO_INTEGERS(float16)
SOFTFLOAT_TO_INTEGERS(float32)
SOFTFLOAT_TO_INTEGERS(float64)

// ---- Integer to float ------------------------------------------------------------------

template <typename F> inline bool host_from_int(int64_t a, FloatStatus *status, F *out)
{
    // binary16 results come from the software path in all cases.
    if constexpr (sizeof(F) == 2) {
        return false;
    } else {
        return float_host_from_int(a, status, out);
    }
}

// Narrow integers widen exactly to 64 bits, so rounding happens once. uint64 cannot share the
// signed path, where values above INT64_MAX would turn negative. Rounding to nearest even,
// 16777217 becomes 16777216 in float32, which holds 24 significant bits.
#define SOFTFLOAT_FROM_INTEGERS(F)                                                                 \
    F int64_to_##F(int64_t a, FloatStatus *status)                                                 \
    {                                                                                              \
        if (F r; host_from_int(a, status, &r)) {                                                   \
            return r;                                                                              \
        }                                                                                          \
        return F##_round_pack(int64_to_unpacked(a), status);                                       \
    }                                                                                              \
    F int32_to_##F(int32_t a, FloatStatus *status)                                                 \
    {                                                                                              \
        return int64_to_##F(a, status);                                                            \
    }                                                                                              \
    F int16_to_##F(int16_t a, FloatStatus *status)                                                 \
    {                                                                                              \
        return int64_to_##F(a, status);                                                            \
    }                                                                                              \
    F uint64_to_##F(uint64_t a, FloatStatus *status)                                               \
    {                                                                                              \
        return F##_round_pack(uint64_to_unpacked(a), status);                                      \
    }                                                                                              \
    F uint32_to_##F(uint32_t a, FloatStatus *status)                                               \
    {                                                                                              \
        return uint64_to_##F(a, status);                                                           \
    }                                                                                              \
    F uint16_to_##F(uint16_t a, FloatStatus *status)                                               \
    {                                                                                              \
        return uint64_to_##F(a, status);                                                           \
    }

SOFTFLOAT_FROM_INTEGERS(float16)
SOFTFLOAT_FROM_INTEGERS(float32)
SOFTFLOAT_FROM_INTEGERS(float64)
