// Ordered and quiet comparison predicates of binary32 and binary64 values,
// computed on the raw encodings.  The ordered forms raise invalid for any
// NaN, the quiet forms only for a signalling one; a NaN makes every predicate
// false except the unordered ones.
#include "util/osdep.h"

#include "fpu/softfloat.h"

namespace {

// Compares two floats through their raw words as unsigned integers, without unpacking them. The
// exported functions are generated by one macro and differ only in the Predicate and the quiet
// flag they hand to predicate(), which flushes denormal inputs, settles the NaN cases and then
// orders what is left by sign and magnitude. PredicateFormat supplies the masks and the
// status-dependent functions of a format, so the rules are written once for both widths.
template <typename T> struct PredicateFormat {
    T sign_bit;
    T exp_mask;
    bool (*is_signaling)(T, const FloatStatus *);
    T (*flush)(T, FloatStatus *);
};

constexpr PredicateFormat<float32> single_predicates{
    0x80000000, 0x7f800000, float32_is_signaling_nan, float32_flush_input_denormal};
constexpr PredicateFormat<float64> double_predicates{
    UINT64_C(0x8000000000000000), UINT64_C(0x7ff0000000000000), float64_is_signaling_nan,
    float64_flush_input_denormal};

// Removing sign and exponent leaves the fraction, which tells a NaN from an infinity: 0x7f800000
// leaves 0 and is no NaN, 0x7f800001 leaves 1 and is one.
template <typename T> bool is_any_nan(T a, const PredicateFormat<T> &f)
{
    return (a & f.exp_mask) == f.exp_mask && (a & ~(f.exp_mask | f.sign_bit)) != 0;
}

enum class Predicate { eq, le, lt, unordered };

template <typename T>
bool predicate(T a, T b, Predicate which, bool quiet, const PredicateFormat<T> &f,
               FloatStatus *status)
{
    // Both operands are flushed before any test, so the zero and ordering tests below see the
    // flushed values.
    a = f.flush(a, status);
    b = f.flush(b, status);
    if (is_any_nan(a, f) || is_any_nan(b, f)) {
        // Which NaNs signal depends on snan_bit_is_one in the status, so this goes through the
        // format's own function, while is_any_nan needs no status.
        if (!quiet || f.is_signaling(a, status) || f.is_signaling(b, status)) {
            float_raise(float_flag_invalid, status);
        }
        return which == Predicate::unordered;
    }
    // The shift drops the sign bit, so zeros of either sign qualify: 0x80000000 | 0 shifted left
    // by one is 0 in 32 bits. Without this, +0 and -0 would compare as different.
    bool both_zero = (T)((a | b) << 1) == 0;
    bool a_sign = (a & f.sign_bit) != 0;
    bool b_sign = (b & f.sign_bit) != 0;
    switch (which) {
    case Predicate::eq:
        return a == b || both_zero;
    case Predicate::le:
        if (a_sign != b_sign) {
            // With different signs the negative operand is the smaller, except that -0 and +0 are
            // equal.
            return a_sign || both_zero;
        }
        // Raw words of negative values grow as the value falls, so the sign inverts the integer
        // comparison. For -2.0 (0xc0000000) and -1.0 (0xbf800000), a < b is false and the XOR
        // makes it true.
        return a == b || (a_sign ^ (a < b));
    case Predicate::lt:
        if (a_sign != b_sign) {
            return a_sign && !both_zero;
        }
        // The inequality test is needed for equal negative values, where a < b is false and the
        // XOR alone would yield true.
        return a != b && (a_sign ^ (a < b));
    case Predicate::unordered:
        return false;
    }
    g_assert_not_reached();
}

} // namespace

// FMT must be the PredicateFormat whose type is F, since F is also the prefix of the generated
// names.
#define SOFTFLOAT_PREDICATES(F, FMT)                                                               \
    bool F##_eq(F a, F b, FloatStatus *s)                                                          \
    {                                                                                              \
        return predicate(a, b, Predicate::eq, false, FMT, s);                                      \
    }                                                                                              \
    bool F##_le(F a, F b, FloatStatus *s)                                                          \
    {                                                                                              \
        return predicate(a, b, Predicate::le, false, FMT, s);                                      \
    }                                                                                              \
    bool F##_lt(F a, F b, FloatStatus *s)                                                          \
    {                                                                                              \
        return predicate(a, b, Predicate::lt, false, FMT, s);                                      \
    }                                                                                              \
    bool F##_unordered(F a, F b, FloatStatus *s)                                                   \
    {                                                                                              \
        return predicate(a, b, Predicate::unordered, false, FMT, s);                               \
    }                                                                                              \
    bool F##_eq_quiet(F a, F b, FloatStatus *s)                                                    \
    {                                                                                              \
        return predicate(a, b, Predicate::eq, true, FMT, s);                                       \
    }                                                                                              \
    bool F##_le_quiet(F a, F b, FloatStatus *s)                                                    \
    {                                                                                              \
        return predicate(a, b, Predicate::le, true, FMT, s);                                       \
    }                                                                                              \
    bool F##_lt_quiet(F a, F b, FloatStatus *s)                                                    \
    {                                                                                              \
        return predicate(a, b, Predicate::lt, true, FMT, s);                                       \
    }                                                                                              \
    bool F##_unordered_quiet(F a, F b, FloatStatus *s)                                             \
    {                                                                                              \
        return predicate(a, b, Predicate::unordered, true, FMT, s);                                \
    }

SOFTFLOAT_PREDICATES(float32, single_predicates)
SOFTFLOAT_PREDICATES(float64, double_predicates)
