// Dictionary values: the bucket hash, iteration order, replacement,
// deletion and the typed getters.
#include "util/osdep.h"

#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Lists the keys in walking order, so a test can compare an order as a plain vector. An empty
// dictionary gives an empty vector, because zdict_first then returns null.
std::vector<std::string> keys(const ZDict *d)
{
    std::vector<std::string> r;
    for (const ZDictEntry *e = zdict_first(d); e; e = zdict_next(d, e)) {
        r.push_back(zdict_entry_key(e));
    }
    return r;
}

// Parses a dictionary for a test, which owns the result and must unref it. A value of another type
// comes out null and is reported here, but EXPECT_NE does not stop the caller.
ZDict *dict(const char *json)
{
    ZDict *d = zobject_to<ZDict>(zobject_from_json(json, &error_abort));
    EXPECT_NE(d, nullptr) << json;
    return d;
}

TEST(ZDictTest, BucketIndicesOfKnownKeys)
{
    // "a" can be checked by hand modulo 512: the length factor leaves 431, plus 97 for the letter
    // gives 528, or 16. Then 16 * 107 + 57 = 1769, which leaves 233. "arguments" and "c" share
    // bucket 447, and the tests below rely on that collision.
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
    // Expected orders follow the bucket numbers in the test above. "timestamp" (26), "event" (361)
    // and "data" (505) come out in that order, although they go in the other way round.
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
        // The lambda captures nothing and reaches the vector through the opaque pointer. Both ways
        // of walking, zdict_iter and first/next, must give the same order.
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
    // The clone is filled by walking d, which yields "c" before "arguments". "arguments" therefore
    // goes in last and lands at the front of the shared bucket.
    ZDict *clone = zdict_clone_shallow(d);
    EXPECT_EQ(keys(d), (std::vector<std::string>{"c", "arguments"}));
    EXPECT_EQ(keys(clone), (std::vector<std::string>{"arguments", "c"}));
    // Shallow means that both dictionaries hold the same list object, each with its own reference,
    // hence a count of 2.
    EXPECT_EQ(zdict_get(clone, "c"), zdict_get(d, "c"));
    EXPECT_EQ(zdict_get(d, "c")->refcnt, 2u);
    // Equality must not depend on walking order, which differs between the two here.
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
    // The extra reference keeps the string alive after the dictionary lets go, so that its count
    // can still be read. zdict_put_obj takes over the caller's other reference without adding one,
    // so the count stays 2 until the next put replaces the value and drops it to 1.
    zobject_ref(old);
    zdict_put_obj(d, "arguments", old);
    EXPECT_EQ(old->refcnt, 2u);
    zdict_put_int(d, "arguments", 3);
    EXPECT_EQ(old->refcnt, 1u);
    zobject_unref(old);

    // Replacing a value twice must not add entries.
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
    // Deleting an absent key is a no-op and leaves the size alone.
    zdict_del(d, "missing");
    EXPECT_EQ(zdict_size(d), 3u);
    zdict_del(d, "c");
    EXPECT_EQ(zdict_size(d), 2u);
    EXPECT_FALSE(zdict_haskey(d, "c"));
    // "a" is in bucket 233 and "arguments" in 447, so removing "c" from the latter must leave its
    // neighbour linked.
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
        // The successor has to be fetched before the deletion, because e is no longer valid to
        // step from once its entry is gone.
        const ZDictEntry *next = zdict_next(d, e);
        if (zdict_get_int(d, e->key) % 3) {
            zdict_del(d, e->key);
        }
        e = next;
    }
    // The multiples of 3 from 0 to 1998 survive: 1998 / 3 + 1 = 667. The walk must reach each
    // remaining entry, or more keys would be left.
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
    // The value 2^64 - 1 does not fit a signed 64-bit integer but can still be read as a double,
    // rounded just like the literal.
    EXPECT_EQ(zdict_get_double(d, "big"), 18446744073709551615.0);
    EXPECT_TRUE(zdict_get_bool(d, "t"));
    EXPECT_STREQ(zdict_get_str(d, "s"), "text");

    EXPECT_NE(zdict_get_zdict(d, "d"), nullptr);
    // A value of the wrong type gives null, the same as a missing key.
    EXPECT_EQ(zdict_get_zdict(d, "l"), nullptr);
    EXPECT_EQ(zdict_get_zdict(d, "missing"), nullptr);
    EXPECT_NE(zdict_get_zlist(d, "l"), nullptr);
    EXPECT_EQ(zdict_get_zlist(d, "d"), nullptr);

    const struct {
        const char *key;
        int64_t expect;
    } try_int[] = {{"i", -5}, {"big", 99}, {"f", 99}, {"s", 99}, {"missing", 99}};
    // The default is returned for a missing key, a wrong type and a number with no exact int64_t
    // value. "big" is too large, and 0.5 is not truncated to 0.
    for (const auto &c : try_int) {
        EXPECT_EQ(zdict_get_try_int(d, c.key, 99), c.expect) << c.key;
    }
    EXPECT_TRUE(zdict_get_try_bool(d, "t", false));
    // "i" holds a number, so the default comes back; the number is not read as a truth value.
    EXPECT_TRUE(zdict_get_try_bool(d, "i", true));
    EXPECT_FALSE(zdict_get_try_bool(d, "missing", false));
    EXPECT_STREQ(zdict_get_try_str(d, "s"), "text");
    EXPECT_EQ(zdict_get_try_str(d, "i"), nullptr);
    EXPECT_EQ(zdict_get_try_str(d, "missing"), nullptr);
    zobject_unref(d);
}

TEST(ZDictDeathTest, RequiringGettersAssertOnMisuse)
{
    // This style runs each death test in a freshly started copy of the test program instead of
    // carrying on in a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZDict *d = dict("{'big': 18446744073709551615, 's': 'x'}");
    // The patterns tell apart where each getter gives up. "big" is found as a number and fails on
    // conversion, while "missing" already fails at the check for a number. The parentheses are
    // escaped because the text is a regular expression.
    EXPECT_DEATH(zdict_get_int(d, "big"), "assertion failed: \\(success\\)");
    EXPECT_DEATH(zdict_get_int(d, "missing"), "assertion failed: \\(num\\)");
    EXPECT_DEATH(zdict_get_str(d, "big"), "assertion failed: \\(zstring\\)");
    EXPECT_DEATH(zdict_get_bool(d, "s"), "assertion failed: \\(zbool\\)");
    zobject_unref(d);
}

TEST(ZDictTest, Defaults)
{
    ZDict *src = dict("{'a': [1], 'b': 2}");
    ZDict *dst = dict("{'b': 3}");
    // Only a key that the target lacks and the source has is copied. "a" qualifies, "b" keeps its
    // 3, and "missing" creates no entry.
    zdict_copy_default(dst, src, "a");
    zdict_copy_default(dst, src, "b");
    zdict_copy_default(dst, src, "missing");
    // The list is shared, not duplicated, so dst needs a reference of its own to outlive src.
    EXPECT_EQ(zdict_get(dst, "a"), zdict_get(src, "a"));
    EXPECT_EQ(zdict_get_int(dst, "b"), 3);
    EXPECT_FALSE(zdict_haskey(dst, "missing"));

    // The existing "b" is a number, yet it still blocks the string default: presence counts, not
    // type.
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
    // A writable array, so that the caller's buffer can be changed after the put. The stored key
    // must stay "key".
    char key[] = "key";
    zdict_put_bool(d, key, true);
    key[0] = 'K';
    EXPECT_TRUE(zdict_haskey(d, "key"));
    EXPECT_FALSE(zdict_haskey(d, "Key"));
    // The empty string is a valid key of its own, and keys outside ASCII are matched byte by byte.
    zdict_put_null(d, "");
    zdict_put_str(d, "\xc3\xa9", "v");
    EXPECT_EQ(zdict_size(d), 3u);
    EXPECT_TRUE(zdict_haskey(d, ""));
    EXPECT_STREQ(zdict_get_str(d, "\xc3\xa9"), "v");
    zobject_unref(d);
}

} // namespace

// The order of a dictionary against a model that is a literal table of 512
// buckets, each a list with the newest key first.  The model computes the
// bucket from the hash formula itself.
class BucketModel {
public:
    // Starts from the length, adds each byte at a rotating shift, and scrambles the sum. All
    // arithmetic wraps at 32 bits. An empty key gives h = 0 and so bucket 12345 % 512 = 57.
    static unsigned bucket(const std::string &key)
    {
        uint32_t h = static_cast<uint32_t>(key.size()) * 596579247u;
        for (size_t i = 0; i < key.size(); i++) {
            // The shifts run 0, 5, 10, 15, 20, then 1 (25 % 24). Going through unsigned char stops
            // bytes from 0x80 up from being sign-extended, which would change the sum.
            h += static_cast<uint32_t>(static_cast<unsigned char>(key[i])) << ((i * 5) % 24);
        }
        return (h * 1103515243u + 12345u) % 512;
    }

    // A known key keeps its place and only its value changes. A new key goes to the front of its
    // bucket, and only then does the size grow.
    void put(const std::string &key, int64_t value)
    {
        auto &b = table_[bucket(key)];
        for (auto &kv : b) {
            if (kv.first == key) {
                kv.second = value;
                return;
            }
        }
        b.insert(b.begin(), {key, value});
        size_++;
    }

    void del(const std::string &key)
    {
        auto &b = table_[bucket(key)];
        for (auto it = b.begin(); it != b.end(); ++it) {
            if (it->first == key) {
                b.erase(it);
                size_--;
                // Must return at once, since erase has invalidated the loop iterator.
                return;
            }
        }
    }

    // Returns null for an absent key. The pointer refers into the bucket, so it holds only until
    // the next put or del there.
    const int64_t *get(const std::string &key) const
    {
        for (const auto &kv : table_[bucket(key)]) {
            if (kv.first == key) {
                return &kv.second;
            }
        }
        return nullptr;
    }

    std::vector<std::string> keys() const
    {
        std::vector<std::string> r;
        for (const auto &b : table_) {
            for (const auto &kv : b) {
                r.push_back(kv.first);
            }
        }
        return r;
    }

    size_t size() const { return size_; }

private:
    std::array<std::vector<std::pair<std::string, int64_t>>, 512> table_;
    size_t size_ = 0;
};

TEST(ZDictTest, ModelBucketsMatchTheDictionary)
{
    // Includes the empty key and bytes above 0x7f, where signed and unsigned char would hash
    // differently.
    for (const char *key : {"", "a", "arguments", "c", "microseconds", "\xc3\xa9\xff"}) {
        EXPECT_EQ(BucketModel::bucket(key), zdict_bucket(key)) << key;
    }
}

// Random puts, deletions (some while walking), lookups and walks, on
// dictionaries that stay small, that grow past the point where they get
// their bucket table and shrink again, and that hold many keys per bucket.
TEST(ZDictTest, RandomOperationsKeepTheOrderOfTheBucketModel)
{
    const struct {
        size_t pool;  // distinct keys in play
        int ops;
        unsigned del_percent;
    } cases[] = {
        {8, 400, 30}, {40, 3000, 40}, {120, 6000, 45}, {3000, 20000, 20}, {3000, 20000, 60},
    };
    std::mt19937 rng(7);
    for (const auto &c : cases) {
        // Keys of varied length and bytes; with 3000 of them every bucket
        // holds several.
        std::vector<std::string> pool;
        for (size_t i = 0; i < c.pool; i++) {
            // The number makes each key distinct, since what follows it is never a digit. Equal
            // keys would make the pool smaller than intended.
            std::string k = "k" + std::to_string(i);
            k.append(rng() % 4, static_cast<char>('a' + rng() % 26));
            if (rng() % 8 == 0) {
                k += "\xc3\xa9";
            }
            pool.push_back(k);
        }
        BucketModel model;
        ZDict *d = zdict_new();
        // A failed ASSERT leaves only this lambda, not the surrounding test.
        auto check = [&](int op) {
            ASSERT_EQ(zdict_size(d), model.size()) << "op " << op;
            ASSERT_EQ(keys(d), model.keys()) << "op " << op;
        };
        for (int op = 0; op < c.ops; op++) {
            const std::string &key = pool[rng() % pool.size()];
            // One draw picks the operation: below del_percent deletes, up to 94 puts, 95 and 96
            // delete during a walk, and 97 to 99 compare the full order. With 40 percent
            // deletions, that leaves 55 percent puts.
            unsigned r = rng() % 100;
            if (r < c.del_percent) {
                zdict_del(d, key.c_str());
                model.del(key);
            } else if (r < 95) {
                int64_t v = static_cast<int64_t>(rng());
                zdict_put_int(d, key.c_str(), v);
                model.put(key, v);
            } else if (r < 97) {
                // Delete every third key while walking, successor first.
                int n = 0;
                const ZDictEntry *e = zdict_first(d);
                while (e) {
                    const ZDictEntry *next = zdict_next(d, e);
                    if (n++ % 3 == 0) {
                        // The key is copied because the model still needs it after zdict_del has
                        // removed the entry that holds it.
                        std::string k = zdict_entry_key(e);
                        zdict_del(d, k.c_str());
                        model.del(k);
                    }
                    e = next;
                }
            } else {
                check(op);
            }
            // Looks up the key just drawn, so the effect of a put or delete is verified at once,
            // without waiting for a full check.
            const int64_t *expect = model.get(key);
            ZNum *got = zobject_to<ZNum>(zdict_get(d, key.c_str()));
            ASSERT_EQ(got != nullptr, expect != nullptr) << key;
            if (expect) {
                ASSERT_EQ(znum_get_int(got), *expect) << key;
            }
        }
        check(c.ops);

        // The clone re-inserts in walking order, which reverses each bucket.
        BucketModel clone_model;
        for (const std::string &k : model.keys()) {
            clone_model.put(k, *model.get(k));
        }
        ZDict *clone = zdict_clone_shallow(d);
        EXPECT_EQ(keys(clone), clone_model.keys());
        EXPECT_TRUE(zobject_is_equal(d, clone));

        // The writer lists members in the same order.
        std::string expect_json = "{";
        for (const std::string &k : model.keys()) {
            // A length above 1 means that a member already follows the opening brace, so a
            // separator is due.
            if (expect_json.size() > 1) {
                expect_json += ", ";
            }
            // Keys go through the writer itself, because some contain a non-ASCII letter that is
            // escaped in the output.
            ZString *ks = zstring_from_str(k.c_str());
            ZString *kj = zobject_to_json(ks);
            expect_json += zstring_get_str(kj);
            expect_json += ": " + std::to_string(*model.get(k));
            zobject_unref(kj);
            zobject_unref(ks);
        }
        expect_json += "}";
        ZString *json = zobject_to_json(d);
        EXPECT_EQ(zstring_get_str(json), expect_json);
        zobject_unref(json);
        zobject_unref(clone);
        zobject_unref(d);
    }
}
