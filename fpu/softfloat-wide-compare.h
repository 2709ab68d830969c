// The compares of the 80-bit extended and the quad format, written once.
// Private to fpu/.
//
// Both formats are sign-magnitude over a 128-bit key: a high word with the
// sign above the magnitude bits, then a low word.  Two ordered values
// compare as their keys do, magnitudes reversed for negative ones, with the
// zeros of both signs equal.  What is unordered (and which of those raise
// invalid) is the format's own: WideCompare<F>::unordered.
#pragma once

#include "fpu/softfloat.h"

// High is the format's own word (16 bits in the extended format), so that
// the compiler sees how wide it is.
template <typename High> struct WideKey {
    High high;
    uint64_t low;
};

template <typename F> struct WideCompare;

// Key (sign_exponent, significand); the sign is bit 15 of the high word.
template <> struct WideCompare<Float80> {
    static constexpr uint64_t magnitude_mask = 0x7fff;
    using Key = WideKey<uint16_t>;
    static Key key(Float80 a) { return Key{a.sign_exponent, a.significand}; }
    static bool unordered(Float80 a, Float80 b, bool quiet, FloatStatus *status);
};

// Key (high_word, low_word); the sign is bit 63 of the high word.
template <> struct WideCompare<Float128> {
    static constexpr uint64_t magnitude_mask = UINT64_C(0x7fffffffffffffff);
    using Key = WideKey<uint64_t>;
    static Key key(Float128 a) { return Key{a.high_word, a.low_word}; }
    static bool unordered(Float128 a, Float128 b, bool quiet, FloatStatus *status);
};

namespace wide_compare {

template <typename F> using KeyOf = typename WideCompare<F>::Key;

template <typename F> bool sign(KeyOf<F> k)
{
    return (k.high & ~WideCompare<F>::magnitude_mask) != 0;
}

template <typename F> bool signs_differ(KeyOf<F> a, KeyOf<F> b)
{
    return ((a.high ^ b.high) & ~WideCompare<F>::magnitude_mask) != 0;
}

// Both operands zeros, of either sign.
template <typename F> bool both_zero(KeyOf<F> a, KeyOf<F> b)
{
    return ((a.high | b.high) & WideCompare<F>::magnitude_mask) == 0 && (a.low | b.low) == 0;
}

template <typename F> bool ordered_eq(KeyOf<F> a, KeyOf<F> b)
{
    // Equal low words of zero: only the magnitude bits of the high words
    // are left to tell two zeros apart.
    return a.low == b.low &&
           (a.high == b.high ||
            (a.low == 0 && ((a.high | b.high) & WideCompare<F>::magnitude_mask) == 0));
}

template <typename F> bool ordered_le(KeyOf<F> a, KeyOf<F> b)
{
    bool a_sign = sign<F>(a);
    if (signs_differ<F>(a, b)) {
        return a_sign || both_zero<F>(a, b);
    }
    if (a_sign) {
        return le128(b.high, b.low, a.high, a.low);
    }
    return le128(a.high, a.low, b.high, b.low);
}

template <typename F> bool ordered_lt(KeyOf<F> a, KeyOf<F> b)
{
    bool a_sign = sign<F>(a);
    if (signs_differ<F>(a, b)) {
        return a_sign && !both_zero<F>(a, b);
    }
    if (a_sign) {
        return lt128(b.high, b.low, a.high, a.low);
    }
    return lt128(a.high, a.low, b.high, b.low);
}

template <typename F> FloatRelation compare(F fa, F fb, bool quiet, FloatStatus *status)
{
    if (WideCompare<F>::unordered(fa, fb, quiet, status)) {
        return relation_unordered;
    }
    auto a = WideCompare<F>::key(fa), b = WideCompare<F>::key(fb);
    bool a_sign = sign<F>(a);
    if (signs_differ<F>(a, b)) {
        if (both_zero<F>(a, b)) {
            return relation_equal;
        }
        return a_sign ? relation_less : relation_greater;
    }
    if (a.low == b.low && a.high == b.high) {
        return relation_equal;
    }
    bool lt = lt128(a.high, a.low, b.high, b.low);
    return (a_sign ^ lt) ? relation_less : relation_greater;
}

// A boolean compare: false for unordered operands, else the relation of
// the two ordered keys.
template <typename F, bool (*relation)(KeyOf<F>, KeyOf<F>)>
bool holds(F a, F b, bool quiet, FloatStatus *status)
{
    return !WideCompare<F>::unordered(a, b, quiet, status) &&
           relation(WideCompare<F>::key(a), WideCompare<F>::key(b));
}

} // namespace wide_compare

// The entry points of one format: PREFIX_compare_common, PREFIX_compare,
// PREFIX_compare_quiet, and PREFIX_eq, _le, _lt, _unordered with their
// _quiet forms.
#define WIDE_COMPARE_ENTRY_POINTS(PREFIX, F)                                                       \
    FloatRelation PREFIX##_compare_common(F a, F b, bool quiet, FloatStatus *status)               \
    {                                                                                              \
        return wide_compare::compare(a, b, quiet, status);                                         \
    }                                                                                              \
    WIDE_COMPARE_ENTRY_POINTS_OF_KIND(PREFIX, F, , false)                                          \
    WIDE_COMPARE_ENTRY_POINTS_OF_KIND(PREFIX, F, _quiet, true)

#define WIDE_COMPARE_ENTRY_POINTS_OF_KIND(PREFIX, F, SUFFIX, QUIET)                                \
    FloatRelation PREFIX##_compare##SUFFIX(F a, F b, FloatStatus *status)                          \
    {                                                                                              \
        return wide_compare::compare(a, b, QUIET, status);                                         \
    }                                                                                              \
    WIDE_COMPARE_PREDICATE(PREFIX##_eq##SUFFIX, F, QUIET, wide_compare::ordered_eq<F>)             \
    WIDE_COMPARE_PREDICATE(PREFIX##_le##SUFFIX, F, QUIET, wide_compare::ordered_le<F>)             \
    WIDE_COMPARE_PREDICATE(PREFIX##_lt##SUFFIX, F, QUIET, wide_compare::ordered_lt<F>)             \
    bool PREFIX##_unordered##SUFFIX(F a, F b, FloatStatus *status)                                 \
    {                                                                                              \
        return WideCompare<F>::unordered(a, b, QUIET, status);                                     \
    }

#define WIDE_COMPARE_PREDICATE(NAME, F, QUIET, RELATION)                                           \
    bool NAME(F a, F b, FloatStatus *status)                                                       \
    {                                                                                              \
        return wide_compare::holds<F, RELATION>(a, b, QUIET, status);                              \
    }
