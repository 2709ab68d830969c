// Literal value trees: comparison with value objects and conversion.
#include "util/osdep.h"

#include "zobject/zlit.h"
#include "zobject/zjson.h"
#include "zobject/znum.h"

#include <gtest/gtest.h>

namespace {

// Compares constant literal trees with value objects that come from parsed JSON or from the number
// constructors, then converts the same literals to value objects and checks the results. Each
// array of elements or entries ends in an empty {}, which is not counted as a member: one_two has
// two elements and equals [1, 2]. Smaller arrays are reused inside larger ones, so a change to
// a_one_entries or one_two_elts also changes tree and the JSON texts that must match it.
constexpr ZLitObject one_two_elts[] = {zlit_znum(1), zlit_znum(2), {}};
constexpr ZLitObject one_two = zlit_zlist(one_two_elts);

constexpr ZLitDictEntry a_one_entries[] = {{"a", zlit_znum(1)}, {}};
constexpr ZLitObject a_one = zlit_zdict(a_one_entries);

constexpr ZLitObject mixed_elts[] = {
    zlit_znull(), zlit_zbool(true), zlit_zstring("s\xc3\xa9"), zlit_zdict(a_one_entries),
    zlit_zlist(one_two_elts), zlit_znum(-9223372036854775807 - 1), {},
};
// The terminator alone makes an empty dictionary.
constexpr ZLitDictEntry no_entries[] = {{}};
constexpr ZLitDictEntry tree_entries[] = {
    {"list", zlit_zlist(mixed_elts)},
    {"empty", zlit_zdict(no_entries)},
    {"n", zlit_znum(0)},
    {},
};
constexpr ZLitObject tree = zlit_zdict(tree_entries);

constexpr ZLitDictEntry repeated_entries[] = {{"k", zlit_znum(1)}, {"k", zlit_znum(2)}, {}};
constexpr ZLitObject repeated = zlit_zdict(repeated_entries);

constexpr ZLitObject lit_one = zlit_znum(1);
constexpr ZLitObject lit_str = zlit_zstring("abc");
constexpr ZLitObject lit_true = zlit_zbool(true);
constexpr ZLitObject lit_null = zlit_znull();

TEST(ZLitTest, EqualZObject)
{
    // Each row pairs a literal with JSON text and the expected answer. The texts use single
    // quotes, which the parser accepts, so they need no escaping inside C++ strings.
    const struct {
        const ZLitObject *lit;
        const char *json;
        bool equal;
    } cases[] = {
        {&a_one, "{'a': 1}", true},
        {&a_one, "{'a': 1, 'b': 2}", false},
        {&a_one, "{'b': 1}", false},
        {&a_one, "{}", false},
        {&one_two, "[1, 2]", true},
        {&one_two, "[1]", false},
        {&one_two, "[1, 2, 3]", false},
        {&one_two, "[2, 1]", false},
        {&lit_str, "'abc'", true},
        {&lit_str, "'abd'", false},
        {&lit_one, "true", false},
        {&lit_true, "true", true},
        {&lit_true, "false", false},
        {&lit_null, "null", true},
        {&lit_null, "0", false},
        {&lit_one, "1", true},
        {&lit_one, "2", false},
        // Not signed 64-bit integers: unequal, never an assertion.
        {&lit_one, "1.0", false},
        {&lit_one, "18446744073709551615", false},
        {&lit_one, "9223372036854775808", false},
        {&tree, "{'n': 0, 'empty': {}, 'list': [null, true, 's\\u00e9', {'a': 1}, [1, 2], "
                "-9223372036854775808]}", true},
        {&tree, "{'n': 0, 'empty': {}, 'list': [null, true, 's\\u00e9', {'a': 1}, [1, 2]]}", false},
    };
    for (const auto &c : cases) {
        ZObject *obj = zobject_from_json(c.json, &error_abort);
        EXPECT_EQ(zlit_equal_zobject(c.lit, obj), c.equal) << c.json;
        zobject_unref(obj);
    }
    // A missing object differs from the null value: lit_null matches a parsed null but not a null
    // pointer.
    EXPECT_FALSE(zlit_equal_zobject(&lit_null, nullptr));
}

TEST(ZLitTest, UnsignedAndDoubleValuesNeverMatch)
{
    ZNum *u = znum_from_uint(1);
    ZNum *big = znum_from_uint(UINT64_MAX);
    ZNum *d = znum_from_double(1.0);
    // An unsigned 1 fits a signed 64-bit integer and so matches. UINT64_MAX does not fit, and 1.0
    // is a double, which does not match even though the value is equal.
    EXPECT_TRUE(zlit_equal_zobject(&lit_one, u));
    EXPECT_FALSE(zlit_equal_zobject(&lit_one, big));
    EXPECT_FALSE(zlit_equal_zobject(&lit_one, d));
    zobject_unref(u);
    zobject_unref(big);
    zobject_unref(d);
}

TEST(ZLitTest, ConversionRoundTrips)
{
    for (const ZLitObject *lit : {&tree, &a_one, &one_two, &lit_str, &lit_true, &lit_null, &lit_one}) {
        ZObject *obj = zobject_from_zlit(lit);
        // The null value is a shared singleton, so its count depends on who else holds it and need
        // not be 1.
        if (lit != &lit_null) {
            EXPECT_EQ(obj->refcnt, 1u);
        }
        EXPECT_TRUE(zlit_equal_zobject(lit, obj));
        zobject_unref(obj);
    }

    ZObject *obj = zobject_from_zlit(&tree);
    ZString *text = zobject_to_json(obj);
    // The second opinion comes from the JSON parser and zobject_is_equal, so a mistake shared by
    // the conversion and zlit_equal_zobject would still show. The keys stand in another order than
    // in tree_entries, which must not matter.
    ZObject *expect = zobject_from_json(
        "{'n': 0, 'empty': {}, 'list': [null, true, 's\\u00e9', {'a': 1}, [1, 2], "
        "-9223372036854775808]}", &error_abort);
    EXPECT_TRUE(zobject_is_equal(obj, expect)) << zstring_get_str(text);
    zobject_unref(expect);
    zobject_unref(text);
    zobject_unref(obj);
}

TEST(ZLitTest, RepeatedKeyKeepsTheLaterValue)
{
    // Converting k: 1 and then k: 2 leaves a single member with value 2.
    ZObject *obj = zobject_from_zlit(&repeated);
    ZObject *expect = zobject_from_json("{'k': 2}", &error_abort);
    EXPECT_TRUE(zobject_is_equal(obj, expect));
    // Two literal entries against one member.
    EXPECT_FALSE(zlit_equal_zobject(&repeated, obj));
    zobject_unref(expect);
    zobject_unref(obj);
}

} // namespace
