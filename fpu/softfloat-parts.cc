// NaN results of the operations on unpacked values.
#include "util/osdep.h"

#include "fpu/softfloat-parts.h"

// Settles which NaN an operation on unpacked values returns, raising invalid first if an operand
// is signalling. The outcome is recorded in the class: default_nan_mode marks the result as the
// default NaN, and otherwise the chosen operand keeps its sign and fraction.
UnpackedFloat return_nan(UnpackedFloat a, FloatStatus *status)
{
    switch (a.cls) {
    case float_class_snan:
        float_raise(float_flag_invalid, status);
        a.cls = float_class_propagated_nan;
        break;
    case float_class_qnan:
        break;
    default:
        g_assert_not_reached();
    }
    if (status->default_nan_mode) {
        a.cls = float_class_default_nan;
    }
    return a;
}

// With one quiet and one signalling NaN the quiet one is returned, whichever side it is on; the
// fractions matter only between two of the same kind.
UnpackedFloat pick_nan_pair(UnpackedFloat a, UnpackedFloat b, FloatStatus *status)
{
    if (class_is_snan(a.cls) || class_is_snan(b.cls)) {
        float_raise(float_flag_invalid, status);
    }
    if (status->default_nan_mode) {
        a.cls = float_class_default_nan;
        return a;
    }
    // The raw fractions decide; on a tie the positive NaN is the larger.
    bool a_larger = a.frac > b.frac || (a.frac == b.frac && !a.sign && b.sign);
    if (choose_nan_operand(class_is_qnan(a.cls), class_is_snan(a.cls), class_is_qnan(b.cls),
                           class_is_snan(b.cls), a_larger)) {
        a = b;
    }
    a.cls = float_class_propagated_nan;
    return a;
}

// The first NaN in the order a, b, c wins, quiet or signalling alike. c is taken without a test,
// so the caller must pass at least one NaN.
UnpackedFloat pick_nan_muladd(UnpackedFloat a, UnpackedFloat b, UnpackedFloat c, bool infzero,
                              FloatStatus *status)
{
    (void)infzero;
    if (class_is_snan(a.cls) || class_is_snan(b.cls) || class_is_snan(c.cls)) {
        float_raise(float_flag_invalid, status);
    }
    if (status->default_nan_mode) {
        a.cls = float_class_default_nan;
        return a;
    }
    switch (choose_nan_operand3(class_is_qnan(a.cls), class_is_snan(a.cls), class_is_qnan(b.cls),
                                class_is_snan(b.cls))) {
    case 0:
        break;
    case 1:
        a = b;
        break;
    default:
        a = c;
        break;
    }
    a.cls = float_class_propagated_nan;
    return a;
}
