// Minimum, maximum and three-way comparison of binary16, binary32 and
// binary64 values.
#include "util/osdep.h"

#include "fpu/softfloat-parts.h"

// Orders magnitudes across classes: zeros below every normal, infinities
// above.
static int32_t magnitude_key_exponent(UnpackedFloat a)
{
    // NaNs must be filtered out by the caller, since they end in the assertion. The extreme keys
    // lie outside the exponents of normal values, so equal keys mean equal classes.
    switch (a.cls) {
    case float_class_normal:
        return a.exp;
    case float_class_inf:
        return INT32_MAX;
    case float_class_zero:
        return INT32_MIN;
    default:
        g_assert_not_reached();
    }
}

// The result is one of the operands unchanged unless pick_nan_pair supplies it. ismag compares
// absolute values first: of -3 and 2, min gives -3 but minnummag gives 2.
UnpackedFloat minmax_floats(UnpackedFloat a, UnpackedFloat b, bool ismin, bool ieee, bool ismag,
                            FloatStatus *status)
{
    if (class_is_nan(a.cls) || class_is_nan(b.cls)) {
        if (ieee) {
            // minNum/maxNum: a single quiet NaN loses to the number.
            if (class_is_snan(a.cls) || class_is_snan(b.cls)) {
                return pick_nan_pair(a, b, status);
            }
            // At least one operand is a NaN here, so a number in b means a is the quiet NaN. Two
            // quiet NaNs pass both tests and reach pick_nan_pair below.
            if (!class_is_nan(b.cls)) {
                return b;
            }
            if (!class_is_nan(a.cls)) {
                return a;
            }
        }
        return pick_nan_pair(a, b, status);
    }

    int32_t a_key = magnitude_key_exponent(a);
    int32_t b_key = magnitude_key_exponent(b);
    bool a_less = a_key < b_key || (a_key == b_key && a.frac < b.frac);
    bool same_magnitude = a_key == b_key && a.frac == b.frac;

    // Equal magnitudes drop through to the sign rules, so minnummag of -2 and 2 gives -2 in either
    // operand order.
    if (ismag && !same_magnitude) {
        return a_less == ismin ? a : b;
    }
    if (a.sign == b.sign) {
        // With equal signs, sign ^ a_less tells whether a is numerically below b, as a negative
        // sign reverses the order of magnitudes. For min of -3 and -2, a_less is false and the
        // sign true, so a is chosen.
        return (a.sign ^ a_less) == ismin ? a : b;
    }
    // The negative operand is the smaller one, zeros included: min of +0 and -0 gives -0, max
    // gives +0.
    return a.sign == ismin ? a : b;
}

FloatRelation compare_unpacked(UnpackedFloat a, UnpackedFloat b, bool is_quiet, FloatStatus *status)
{
    if (class_is_nan(a.cls) || class_is_nan(b.cls)) {
        // A signalling compare raises invalid for any NaN, a quiet one for signalling NaNs alone.
        // Both return unordered.
        if (!is_quiet || class_is_snan(a.cls) || class_is_snan(b.cls)) {
            float_raise(float_flag_invalid, status);
        }
        return relation_unordered;
    }
    // Zeros are settled before the sign test further down, which would rank -0 below +0 instead of
    // equal.
    if (a.cls == float_class_zero) {
        if (b.cls == float_class_zero) {
            return relation_equal;
        }
        return b.sign ? relation_greater : relation_less;
    }
    if (b.cls == float_class_zero) {
        return a.sign ? relation_less : relation_greater;
    }
    if (a.cls == float_class_inf) {
        if (b.cls == float_class_inf && a.sign == b.sign) {
            return relation_equal;
        }
        return a.sign ? relation_less : relation_greater;
    }
    if (b.cls == float_class_inf) {
        return b.sign ? relation_greater : relation_less;
    }
    if (a.sign != b.sign) {
        return a.sign ? relation_less : relation_greater;
    }
    if (a.exp == b.exp && a.frac == b.frac) {
        return relation_equal;
    }
    // Both values are normal with the same sign here. A larger magnitude means a larger value only
    // for positives: with -3 and -2, a_larger and the sign are both true, so the answer is less.
    bool a_larger = a.exp == b.exp ? a.frac > b.frac : a.exp > b.exp;
    return a_larger != a.sign ? relation_greater : relation_less;
}

// ---- Entry points ------------------------------------------------------------------------

#define SOFTFLOAT_MINMAX(F, NAME, ISMIN, IEEE, ISMAG)                                              \
    F F##_##NAME(F a, F b, FloatStatus *status)                                                    \
    {                                                                                              \
        UnpackedFloat pa = F##_unpack(a, status);                                                  \
        UnpackedFloat pb = F##_unpack(b, status);                                                  \
        return F##_round_pack(minmax_floats(pa, pb, ISMIN, IEEE, ISMAG, status), status);          \
    }

// Both operands are unpacked, and their flags raised, before any comparison. The plain min and max
// pass ieee as false, so a single quiet NaN goes to pick_nan_pair rather than losing to the
// number.
#define SOFTFLOAT_COMPARE(F)                                                                       \
    SOFTFLOAT_MINMAX(F, min, true, false, false)                                                   \
    SOFTFLOAT_MINMAX(F, minnum, true, true, false)                                                 \
    SOFTFLOAT_MINMAX(F, minnummag, true, true, true)                                               \
    SOFTFLOAT_MINMAX(F, max, false, false, false)                                                  \
    SOFTFLOAT_MINMAX(F, maxnum, false, true, false)                                                \
    SOFTFLOAT_MINMAX(F, maxnummag, false, true, true)                                              \
    FloatRelation F##_compare(F a, F b, FloatStatus *status)                                       \
    {                                                                                              \
        UnpackedFloat pa = F##_unpack(a, status);                                                  \
        UnpackedFloat pb = F##_unpack(b, status);                                                  \
        return compare_unpacked(pa, pb, false, status);                                            \
    }                                                                                              \
    FloatRelation F##_compare_quiet(F a, F b, FloatStatus *status)                                 \
    {                                                                                              \
        UnpackedFloat pa = F##_unpack(a, status);                                                  \
        UnpackedFloat pb = F##_unpack(b, status);                                                  \
        return compare_unpacked(pa, pb, true, status);                                             \
    }

SOFTFLOAT_COMPARE(float16)
SOFTFLOAT_COMPARE(float32)
SOFTFLOAT_COMPARE(float64)
