// Generic value operations: reference counting, the null singleton, kind
// checks and equality across kinds.
#include "util/osdep.h"

#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Covers the operations shared by values of every kind: counting references, checking the kind,
// and comparing. New values start with one reference, containers release what they hold, and the
// null value is a single shared object whose count must survive use from several threads. The json
// helper returns a value whose reference belongs to the caller, and the equality table uses it to
// build both sides. The last part builds invalid objects by hand to show that misuse stops at an
// assertion.
ZObject *json(const char *text)
{
    ZObject *obj = zobject_from_json(text, &error_abort);
    EXPECT_NE(obj, nullptr) << text;
    return obj;
}

TEST(ZObjectTest, NewValuesCarryOneReference)
{
    ZObject *values[] = {
        znum_from_int(1), zstring_from_str("x"), zdict_new(), zlist_new(), zbool_from_bool(true),
    };
    for (ZObject *v : values) {
        EXPECT_EQ(v->refcnt, 1u);
        zobject_ref(v);
        EXPECT_EQ(v->refcnt, 2u);
        zobject_unref(v);
        EXPECT_EQ(v->refcnt, 1u);
        zobject_unref(v);
    }
    // Both calls accept a null pointer and do nothing.
    zobject_ref(nullptr);
    zobject_unref(nullptr);
}

TEST(ZObjectTest, ContainerReleasesItsTreeButNotSharedMembers)
{
    ZString *shared = zstring_from_str("kept");
    ZList *inner = zlist_new();
    // The list takes over one reference on append. This extra one keeps the string alive for the
    // checks made after the containers are gone.
    zobject_ref(shared);
    zlist_append_obj(inner, shared);
    ZDict *outer = zdict_new();
    zdict_put_obj(outer, "l", inner);
    EXPECT_EQ(shared->refcnt, 2u);

    // Releasing the outer dictionary frees it, which releases the inner list, which in turn drops
    // its reference to the string: 2 becomes 1.
    zobject_unref(outer);
    EXPECT_EQ(shared->refcnt, 1u);
    EXPECT_STREQ(zstring_get_str(shared), "kept");
    zobject_unref(shared);
}

TEST(ZObjectTest, NullIsOneSingleton)
{
    // Other holders may exist, so the count is compared with its starting value rather than with a
    // fixed number.
    size_t before = znull_singleton.refcnt;
    ZNull *a = znull_get();
    ZNull *b = znull_get();
    EXPECT_EQ(a, &znull_singleton);
    EXPECT_EQ(b, &znull_singleton);
    EXPECT_EQ(znull_singleton.refcnt, before + 2);
    EXPECT_EQ(zobject_type(a), ZTYPE_ZNULL);
    zobject_unref(a);
    zobject_unref(b);
    EXPECT_EQ(znull_singleton.refcnt, before);
}

TEST(ZObjectTest, NullSingletonCountIsSafeAcrossThreads)
{
    size_t before = znull_singleton.refcnt;
    std::vector<std::thread> threads;
    // Four threads each take and drop 100000 references. If the count were changed without atomic
    // operations, some updates would be lost and the final value would drift from the start. It is
    // read only after all the threads have joined.
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 100000; i++) {
                zobject_unref(znull_get());
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(znull_singleton.refcnt, before);
}

TEST(ZObjectTest, ZobjectToChecksTheKind)
{
    ZObject *num = znum_from_int(3);
    EXPECT_EQ(zobject_to<ZNum>(num), num);
    // A wrong kind gives a null pointer rather than an assertion, so zobject_to also works as a
    // kind test.
    EXPECT_EQ(zobject_to<ZString>(num), nullptr);
    EXPECT_EQ(zobject_to<ZDict>(static_cast<ZObject *>(nullptr)), nullptr);
    EXPECT_EQ(zobject_get_try_str(num), nullptr);
    zobject_unref(num);

    ZString *str = zstring_from_str("s");
    EXPECT_STREQ(zobject_get_try_str(str), "s");
    EXPECT_EQ(zstring_get_try_str(nullptr), nullptr);
    zobject_unref(str);
}

TEST(ZObjectTest, Equality)
{
    // The pair -1 and 18446744073709551615 has the same 64 bits in signed and unsigned form, so
    // comparing raw bits would wrongly call them equal.
    const struct {
        const char *x, *y;
        bool equal;
    } cases[] = {
        {"5", "5", true},
        {"5", "18446744073709551615", false},
        {"18446744073709551615", "18446744073709551615", true},
        {"5", "5.0", false},
        {"1.5", "1.5", true},
        {"-1", "18446744073709551615", false},
        {"'a'", "\"a\"", true},
        {"'a'", "'b'", false},
        {"true", "true", true},
        {"true", "false", false},
        {"null", "null", true},
        {"null", "false", false},
        {"[1, [2]]", "[1, [2]]", true},
        {"[1, 2]", "[1]", false},
        {"[1]", "[1, 2]", false},
        {"[1, 2]", "[2, 1]", false},
        {"{'a': 1, 'b': {'c': null}}", "{'b': {'c': null}, 'a': 1}", true},
        {"{'a': 1}", "{'a': 1, 'b': 2}", false},
        {"{'a': 1, 'b': 2}", "{'a': 1}", false},
        {"{'a': 1}", "{'b': 1}", false},
        {"{}", "[]", false},
    };
    for (const auto &c : cases) {
        ZObject *x = json(c.x);
        ZObject *y = json(c.y);
        // Both orders are checked because a one-sided comparison could miss extra members: every
        // key of {'a': 1} is found in {'a': 1, 'b': 2}, but not the other way round.
        EXPECT_EQ(zobject_is_equal(x, y), c.equal) << c.x << " vs " << c.y;
        EXPECT_EQ(zobject_is_equal(y, x), c.equal) << c.y << " vs " << c.x;
        zobject_unref(x);
        zobject_unref(y);
    }
}

TEST(ZObjectTest, EqualityOfSignedAndUnsignedFive)
{
    ZNum *s = znum_from_int(5);
    ZNum *u = znum_from_uint(5);
    ZNum *d = znum_from_double(5.0);
    ZNum *nan = znum_from_double(NAN);
    EXPECT_TRUE(zobject_is_equal(s, u));
    EXPECT_TRUE(zobject_is_equal(u, s));
    EXPECT_FALSE(zobject_is_equal(s, d));
    // NaN is unequal even to the same object, so equality cannot take a shortcut when both
    // pointers match.
    EXPECT_FALSE(zobject_is_equal(nan, nan));
    // Two null pointers are equal; a null pointer and a value are not, on either side.
    EXPECT_TRUE(zobject_is_equal(nullptr, nullptr));
    EXPECT_FALSE(zobject_is_equal(s, nullptr));
    EXPECT_FALSE(zobject_is_equal(nullptr, s));
    for (ZNum *n : {s, u, d, nan}) {
        zobject_unref(n);
    }
}

TEST(ZObjectTest, Booleans)
{
    ZBool *t = zbool_from_bool(true);
    ZBool *f = zbool_from_bool(false);
    EXPECT_TRUE(zbool_get_bool(t));
    EXPECT_FALSE(zbool_get_bool(f));
    zobject_unref(t);
    zobject_unref(f);
}

// A count of zero stands for an object already released. The assertion must fire before the count
// is lowered, as an unsigned zero would wrap to a huge number.
void unref_released()
{
    ZObject released = {.type = ZTYPE_ZNUM, .block = 0, .refcnt = 0};
    zobject_unref(&released);
}

// ZTYPE_NONE lies just outside the valid range, whose lower bound is exclusive.
void type_of_none()
{
    ZObject bad = {.type = ZTYPE_NONE, .block = 0, .refcnt = 1};
    zobject_type(&bad);
}

TEST(ZObjectDeathTest, MisuseAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(unref_released(), "assertion failed: \\(obj->refcnt\\)");
    // The singleton's last reference must never be dropped. With a count of 1, the check 1 > 1
    // fails.
    EXPECT_DEATH(zobject_unref(&znull_singleton), "old > 1");
    EXPECT_DEATH(type_of_none(), "ZTYPE_NONE < obj->type");
}

} // namespace
