// Dictionary values: the bucket hash, iteration order, replacement,
// deletion and the typed getters.
#include "util/osdep.h"

#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> keys(const ZDict *d)
{
    std::vector<std::string> r;
    for (const ZDictEntry *e = zdict_first(d); e; e = zdict_next(d, e)) {
        r.push_back(zdict_entry_key(e));
    }
    return r;
}

ZDict *dict(const char *json)
{
    ZDict *d = zobject_to<ZDict>(zobject_from_json(json, &error_abort));
    EXPECT_NE(d, nullptr) << json;
    return d;
}

TEST(ZDictTest, BucketIndicesOfKnownKeys)
{
    const struct {
        const char *key;
        unsigned bucket;
    } cases[] = {
        {"seconds", 5}, {"timestamp", 26}, {"class", 211}, {"a", 233}, {"execute", 299},
        {"b", 340}, {"event", 361}, {"microseconds", 374}, {"desc", 377}, {"return", 401},
        {"arguments", 447}, {"c", 447}, {"id", 486}, {"error", 489}, {"data", 505},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zdict_bucket(c.key), c.bucket) << c.key;
    }
}

TEST(ZDictTest, IterationFollowsBuckets)
{
    const struct {
        std::vector<const char *> insert;
        std::vector<std::string> order;
    } cases[] = {
        {{"b", "a"}, {"a", "b"}},
        {{"data", "event", "timestamp"}, {"timestamp", "event", "data"}},
        // Same bucket: the key inserted last comes first.
        {{"arguments", "c"}, {"c", "arguments"}},
        {{"c", "arguments"}, {"arguments", "c"}},
        {{"error", "return", "id", "execute"}, {"execute", "return", "id", "error"}},
    };
    for (const auto &c : cases) {
        ZDict *d = zdict_new();
        for (const char *k : c.insert) {
            zdict_put_int(d, k, 1);
        }
        EXPECT_EQ(keys(d), c.order);

        std::vector<std::string> seen;
        zdict_iter(d, [](const char *key, ZObject *, void *opaque) {
            static_cast<std::vector<std::string> *>(opaque)->push_back(key);
        }, &seen);
        EXPECT_EQ(seen, c.order);
        zobject_unref(d);
    }
}

TEST(ZDictTest, ShallowCloneReversesKeysThatShareABucket)
{
    ZDict *d = zdict_new();
    zdict_put_int(d, "arguments", 1);
    zdict_put_obj(d, "c", zlist_new());
    ZDict *clone = zdict_clone_shallow(d);
    EXPECT_EQ(keys(d), (std::vector<std::string>{"c", "arguments"}));
    EXPECT_EQ(keys(clone), (std::vector<std::string>{"arguments", "c"}));
    EXPECT_EQ(zdict_get(clone, "c"), zdict_get(d, "c"));
    EXPECT_EQ(zdict_get(d, "c")->refcnt, 2u);
    EXPECT_TRUE(zobject_is_equal(d, clone));
    zobject_unref(d);
    zobject_unref(clone);
}

TEST(ZDictTest, PutReplacesInPlaceAndReleasesTheOldValue)
{
    ZDict *d = zdict_new();
    zdict_put_int(d, "arguments", 1);
    zdict_put_int(d, "c", 2);
    ZString *old = zstring_from_str("old");
    zobject_ref(old);
    zdict_put_obj(d, "arguments", old);
    EXPECT_EQ(old->refcnt, 2u);
    zdict_put_int(d, "arguments", 3);
    EXPECT_EQ(old->refcnt, 1u);
    zobject_unref(old);

    EXPECT_EQ(zdict_size(d), 2u);
    // Still behind c, which was inserted after it.
    EXPECT_EQ(keys(d), (std::vector<std::string>{"c", "arguments"}));
    EXPECT_EQ(zdict_get_int(d, "arguments"), 3);
    zobject_unref(d);
}

TEST(ZDictTest, DeleteAndLookup)
{
    ZDict *d = dict("{'arguments': 1, 'c': 2, 'a': 3}");
    EXPECT_TRUE(zdict_haskey(d, "c"));
    EXPECT_FALSE(zdict_haskey(d, "C"));
    EXPECT_EQ(zdict_get(d, "missing"), nullptr);
    zdict_del(d, "missing");
    EXPECT_EQ(zdict_size(d), 3u);
    zdict_del(d, "c");
    EXPECT_EQ(zdict_size(d), 2u);
    EXPECT_FALSE(zdict_haskey(d, "c"));
    EXPECT_EQ(keys(d), (std::vector<std::string>{"a", "arguments"}));
    zdict_del(d, "arguments");
    zdict_del(d, "a");
    EXPECT_EQ(zdict_size(d), 0u);
    EXPECT_EQ(zdict_first(d), nullptr);
    zobject_unref(d);
}

TEST(ZDictTest, DeletingWhileWalkingWithTheSuccessorTakenFirst)
{
    ZDict *d = zdict_new();
    for (int i = 0; i < 2000; i++) {
        zdict_put_int(d, std::to_string(i).c_str(), i);
    }
    const ZDictEntry *e = zdict_first(d);
    while (e) {
        const ZDictEntry *next = zdict_next(d, e);
        if (zdict_get_int(d, e->key) % 3) {
            zdict_del(d, e->key);
        }
        e = next;
    }
    EXPECT_EQ(zdict_size(d), 667u);
    EXPECT_EQ(keys(d).size(), 667u);
    zobject_unref(d);
}

TEST(ZDictTest, TypedGetters)
{
    ZDict *d = dict("{'i': -5, 'big': 18446744073709551615, 'f': 0.5, 't': true, "
                    "'s': 'text', 'd': {}, 'l': []}");
    EXPECT_EQ(zdict_get_int(d, "i"), -5);
    EXPECT_EQ(zdict_get_double(d, "i"), -5.0);
    EXPECT_EQ(zdict_get_double(d, "f"), 0.5);
    EXPECT_EQ(zdict_get_double(d, "big"), 18446744073709551615.0);
    EXPECT_TRUE(zdict_get_bool(d, "t"));
    EXPECT_STREQ(zdict_get_str(d, "s"), "text");

    EXPECT_NE(zdict_get_zdict(d, "d"), nullptr);
    EXPECT_EQ(zdict_get_zdict(d, "l"), nullptr);
    EXPECT_EQ(zdict_get_zdict(d, "missing"), nullptr);
    EXPECT_NE(zdict_get_zlist(d, "l"), nullptr);
    EXPECT_EQ(zdict_get_zlist(d, "d"), nullptr);

    const struct {
        const char *key;
        int64_t expect;
    } try_int[] = {{"i", -5}, {"big", 99}, {"f", 99}, {"s", 99}, {"missing", 99}};
    for (const auto &c : try_int) {
        EXPECT_EQ(zdict_get_try_int(d, c.key, 99), c.expect) << c.key;
    }
    EXPECT_TRUE(zdict_get_try_bool(d, "t", false));
    EXPECT_TRUE(zdict_get_try_bool(d, "i", true));
    EXPECT_FALSE(zdict_get_try_bool(d, "missing", false));
    EXPECT_STREQ(zdict_get_try_str(d, "s"), "text");
    EXPECT_EQ(zdict_get_try_str(d, "i"), nullptr);
    EXPECT_EQ(zdict_get_try_str(d, "missing"), nullptr);
    zobject_unref(d);
}

TEST(ZDictDeathTest, RequiringGettersAssertOnMisuse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZDict *d = dict("{'big': 18446744073709551615, 's': 'x'}");
    EXPECT_DEATH(zdict_get_int(d, "big"), "success");
    EXPECT_DEATH(zdict_get_int(d, "missing"), "num");
    EXPECT_DEATH(zdict_get_str(d, "big"), "zstring");
    EXPECT_DEATH(zdict_get_bool(d, "s"), "zbool");
    zobject_unref(d);
}

TEST(ZDictTest, Defaults)
{
    ZDict *src = dict("{'a': [1], 'b': 2}");
    ZDict *dst = dict("{'b': 3}");
    zdict_copy_default(dst, src, "a");
    zdict_copy_default(dst, src, "b");
    zdict_copy_default(dst, src, "missing");
    EXPECT_EQ(zdict_get(dst, "a"), zdict_get(src, "a"));
    EXPECT_EQ(zdict_get_int(dst, "b"), 3);
    EXPECT_FALSE(zdict_haskey(dst, "missing"));

    zdict_set_default_str(dst, "b", "no");
    zdict_set_default_str(dst, "c", "yes");
    EXPECT_EQ(zdict_get_int(dst, "b"), 3);
    EXPECT_STREQ(zdict_get_str(dst, "c"), "yes");
    zobject_unref(src);
    zobject_unref(dst);
}

TEST(ZDictTest, KeysAreCopiedAndComparedExactly)
{
    ZDict *d = zdict_new();
    char key[] = "key";
    zdict_put_bool(d, key, true);
    key[0] = 'K';
    EXPECT_TRUE(zdict_haskey(d, "key"));
    EXPECT_FALSE(zdict_haskey(d, "Key"));
    zdict_put_null(d, "");
    zdict_put_str(d, "\xc3\xa9", "v");
    EXPECT_EQ(zdict_size(d), 3u);
    EXPECT_TRUE(zdict_haskey(d, ""));
    EXPECT_STREQ(zdict_get_str(d, "\xc3\xa9"), "v");
    zobject_unref(d);
}

} // namespace
