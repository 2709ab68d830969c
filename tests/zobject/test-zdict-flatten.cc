// Flattening nested dictionaries into dotted keys, crumpling them back,
// and the operations that pick flat dictionaries apart.
#include "util/osdep.h"

#include "zobject/zdict-flatten.h"
#include "zobject/zjson.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Test texts have to be valid JSON, since error_abort ends the program on a parse error. The
// caller owns the returned reference.
ZObject *json(const char *text)
{
    ZObject *obj = zobject_from_json(text, &error_abort);
    EXPECT_NE(obj, nullptr) << text;
    return obj;
}

// Passes on the reference obtained from json, so each test has to unref the dictionary itself.
ZDict *dict(const char *text)
{
    return zobject_to<ZDict>(json(text));
}

// The text is copied out before the temporary ZString is released; obj itself is only borrowed.
std::string to_json(const ZObject *obj)
{
    ZString *s = zobject_to_json(obj);
    std::string r = zstring_get_str(s);
    zobject_unref(s);
    return r;
}

::testing::AssertionResult equals_json(const ZObject *obj, const char *expect)
{
    // Only the parsed expectation is released here, so callers keep their reference to obj and can
    // go on using it after the check.
    ZObject *e = json(expect);
    bool eq = zobject_is_equal(obj, e);
    zobject_unref(e);
    if (eq) {
        return ::testing::AssertionSuccess();
    }
    // A null obj is printed as NULL instead of being passed to to_json.
    return ::testing::AssertionFailure() << "got " << (obj ? to_json(obj) : "NULL")
                                         << ", expected " << expect;
}

TEST(ZDictFlattenTest, Flatten)
{
    // List positions become key components just like names, so the null inside the second element
    // of 'c' ends up at 'a.c.1.d'. Empty containers have no leaf to carry a key and vanish: {'a':
    // {}} becomes {}, and 'b': [[]] leaves nothing either.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"{'a': {'b': 1, 'c': [true, {'d': null}]}, 'e': 'x'}",
         "{'a.b': 1, 'a.c.0': true, 'a.c.1.d': null, 'e': 'x'}"},
        {"{'a': {}}", "{}"},
        {"{'a': [], 'b': [[]], 'c': 1}", "{'c': 1}"},
        {"{'a': [[1, 2], [3]]}", "{'a.0.0': 1, 'a.0.1': 2, 'a.1.0': 3}"},
        {"{'x': {'y': {'z': {'w': 0.5}}}}", "{'x.y.z.w': 0.5}"},
        {"{}", "{}"},
    };
    for (const auto &c : cases) {
        ZDict *d = dict(c.in);
        zdict_flatten(d);
        EXPECT_TRUE(equals_json(d, c.out)) << c.in;
        zobject_unref(d);
    }
}

TEST(ZDictFlattenTest, FlattenedLeavesAreTheSameValues)
{
    ZDict *d = dict("{'a': {'b': 'leaf'}}");
    ZObject *leaf = zdict_get(zdict_get_zdict(d, "a"), "b");
    // zdict_get lends the leaf without a new reference. Taking one here keeps the pointer valid
    // after the dictionary is gone and makes the counts below predictable.
    zobject_ref(leaf);
    zdict_flatten(d);
    EXPECT_EQ(zdict_get(d, "a.b"), leaf);
    // One reference is the test's and the other belongs to the entry 'a.b'. A higher count would
    // mean the old nested dictionary still held the leaf, and a different pointer above would mean
    // it had been copied.
    EXPECT_EQ(leaf->refcnt, 2u);
    zobject_unref(d);
    EXPECT_EQ(leaf->refcnt, 1u);
    zobject_unref(leaf);
}

TEST(ZDictFlattenTest, CrumpleBuildsTrees)
{
    // A single dot separates levels and a doubled dot stands for a literal one, so 'a..b.c' splits
    // into 'a.b' and 'c', while 'a....b' stays one key, 'a..b'. A trailing dot gives an empty last
    // key. Levels whose keys are all indices become lists, even the top one, which is why the
    // result is a ZObject and not a ZDict.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"{'a.b': 1, 'a.c': 2}", "{'a': {'b': 1, 'c': 2}}"},
        {"{'x.0': 'p', 'x.1': 'q'}", "{'x': ['p', 'q']}"},
        {"{'a..b.c': 1}", "{'a.b': {'c': 1}}"},
        {"{'0': 'a', '1': 'b'}", "['a', 'b']"},
        {"{'0.x': 1, '1.y': 2}", "[{'x': 1}, {'y': 2}]"},
        {"{'a.0.b': 1, 'a.1.0': true, 'a.1.1': null, 'c': 'x'}",
         "{'a': [{'b': 1}, [true, null]], 'c': 'x'}"},
        {"{'a.': 1}", "{'a': {'': 1}}"},
        {"{'a....b': 2}", "{'a..b': 2}"},
        {"{}", "{}"},
    };
    for (const auto &c : cases) {
        ZDict *src = dict(c.in);
        // A snapshot as text, because the source has to be compared with its own earlier state
        // after the call.
        std::string before = to_json(src);
        ZObject *out = zdict_crumple(src, &error_abort);
        EXPECT_TRUE(equals_json(out, c.out)) << c.in;
        EXPECT_EQ(to_json(src), before) << "the source is unchanged";
        zobject_unref(out);
        zobject_unref(src);
    }
}

TEST(ZDictFlattenTest, CrumpleUndoesFlatten)
{
    // The tree has no empty dictionary or list, since flattening drops those and the round trip
    // could not bring them back.
    const char *tree = "{'a': {'b': [1, {'c': 'x', 'd': [true]}], 'e': {'f': null}}, 'g': 2.5}";
    ZDict *d = dict(tree);
    zdict_flatten(d);
    ZObject *back = zdict_crumple(d, &error_abort);
    EXPECT_TRUE(equals_json(back, tree));
    zobject_unref(back);
    zobject_unref(d);
}

TEST(ZDictFlattenTest, CrumpleErrors)
{
    // A list needs its largest index to be one less than its element count: '0' and '2' are two
    // elements with largest index 2. '00' is taken as an index but does not stand in for the key
    // '0', so index 0 is reported missing. Nested containers are refused because the input has to
    // be flat already. The last case uses the largest signed 64-bit value as an index.
    const struct {
        const char *in, *msg;
    } cases[] = {
        {"{'0': 1, '2': 3}", "List indices are not contiguous, saw 2 elements but 2 largest index"},
        {"{'00': 1}", "Missing list index 0"},
        {"{'a': 1, '0': 2}", "Cannot mix list and non-list keys"},
        {"{'a': {'b': 1}}", "Value a is not a scalar"},
        {"{'a': [1]}", "Value a is not a scalar"},
        {"{'x.a': 1, 'x.0': 2}", "Cannot mix list and non-list keys"},
        {"{'9223372036854775807': 1}",
         "List indices are not contiguous, saw 1 elements but 9223372036854775807 largest index"},
    };
    for (const auto &c : cases) {
        ZDict *src = dict(c.in);
        Error *err = nullptr;
        // On failure the result is null and err is set, while src still belongs to the test and is
        // released below.
        EXPECT_EQ(zdict_crumple(src, &err), nullptr) << c.in;
        ASSERT_NE(err, nullptr) << c.in;
        EXPECT_STREQ(error_get_message(err), c.msg) << c.in;
        EXPECT_EQ(error_get_class(err), ERROR_CLASS_GENERIC_ERROR);
        error_free(err);
        zobject_unref(src);
    }
}

TEST(ZDictFlattenTest, CrumpleConflictIsNamedInIterationOrder)
{
    // Buckets: "d" 42 before "d.a" 436, but "a.b" 115 before "a" 233.
    const struct {
        const char *in, *msg;
    } cases[] = {
        {"{'d': 1, 'd.a': 2}", "Key d prefix is already set as a scalar"},
        {"{'a': 1, 'a.b': 2}", "Key a prefix is already set as a dict"},
    };
    // Both dictionaries use one name as a leaf and as a prefix, and whichever key is visited first
    // decides the message. 'd' is stored as a scalar before 'd.a' needs it as a dictionary; 'a.b'
    // creates the dictionary before 'a' arrives as a scalar. A change to the hash or the bucket
    // layout can therefore change these expectations.
    for (const auto &c : cases) {
        ZDict *src = dict(c.in);
        Error *err = nullptr;
        EXPECT_EQ(zdict_crumple(src, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_message(err), c.msg);
        error_free(err);
        zobject_unref(src);
    }
}

TEST(ZDictFlattenTest, IsList)
{
    // The result has three values: 1 for indices that run from 0 without a gap in any order, 0 for
    // plain names or an empty dictionary, and -1 with err set for anything mixed or incomplete,
    // such as '1' without '0'.
    const struct {
        const char *in;
        int result;
    } cases[] = {
        {"{}", 0}, {"{'a': 1}", 0}, {"{'0': 1}", 1}, {"{'1': 1, '0': 2}", 1},
        {"{'1': 1}", -1}, {"{'0': 1, 'x': 2}", -1}, {"{'-1': 1}", -1},
    };
    for (const auto &c : cases) {
        ZDict *d = dict(c.in);
        Error *err = nullptr;
        EXPECT_EQ(zdict_is_list(d, &err), c.result) << c.in;
        EXPECT_EQ(err != nullptr, c.result < 0) << c.in;
        error_free(err);
        zobject_unref(d);
    }
}

TEST(ZDictFlattenTest, ExtractSubzdict)
{
    ZDict *src = dict("{'p.a': 1, 'p.b.c': 2, 'pq': 3, 'q': 4}");
    ZDict *sub;
    // Matching entries move out of src into a new dictionary that the caller has to unref, and
    // their keys lose the prefix. 'p.b.c' becomes 'b.c' and stays flat; 'pq' remains because the
    // prefix includes the dot.
    zdict_extract_subzdict(src, &sub, "p.");
    EXPECT_TRUE(equals_json(sub, "{'a': 1, 'b.c': 2}"));
    EXPECT_TRUE(equals_json(src, "{'pq': 3, 'q': 4}"));
    zobject_unref(sub);
    zobject_unref(src);
}

TEST(ZDictFlattenTest, CountPrefixedEntries)
{
    ZDict *d = dict("{'p.a': 1, 'p.b': 2, 'pq': 3, 'q': 4}");
    // The prefix is compared as plain text, not as a path component: "p" also counts 'pq', and the
    // empty prefix matches all four keys.
    EXPECT_EQ(zdict_count_prefixed_entries(d, "p."), 2);
    EXPECT_EQ(zdict_count_prefixed_entries(d, "p"), 3);
    EXPECT_EQ(zdict_count_prefixed_entries(d, ""), 4);
    EXPECT_EQ(zdict_count_prefixed_entries(d, "z"), 0);
    zobject_unref(d);
}

TEST(ZDictFlattenTest, ArraySplit)
{
    // Indices are taken from 0 upwards until one is missing. A bare key such as '0' gives its
    // value, while keys such as '1.x' and '1.y' are gathered into one flat dictionary without
    // their prefix. In the first case index 2 is absent, so '3' stays in the source.
    const struct {
        const char *in, *list, *rest;
    } cases[] = {
        {"{'0': 'a', '1.x': 1, '1.y': 2, '3': 'z'}", "['a', {'x': 1, 'y': 2}]", "{'3': 'z'}"},
        {"{'1': 'a'}", "[]", "{'1': 'a'}"},
        // Both forms of index 0: the split stops at once.
        {"{'0': 'a', '0.x': 1}", "[]", "{'0': 'a', '0.x': 1}"},
        {"{'0': 'a', '1': 'b', '1.x': 2}", "['a']", "{'1': 'b', '1.x': 2}"},
    };
    for (const auto &c : cases) {
        ZDict *src = dict(c.in);
        ZList *list;
        zdict_array_split(src, &list);
        EXPECT_TRUE(equals_json(list, c.list)) << c.in;
        EXPECT_TRUE(equals_json(src, c.rest)) << c.in;
        zobject_unref(list);
        zobject_unref(src);
    }
}

TEST(ZDictFlattenTest, ArrayEntries)
{
    // The result counts elements, not keys: '2.a' and '2.b' together are one. Every key with the
    // prefix has to belong to the unbroken run from 0, so 'p.5' after two elements gives -EINVAL,
    // as does an index present both bare and dotted. Keys without the prefix are ignored, but an
    // empty prefix covers them all, which makes 'x' an error.
    const struct {
        const char *in, *prefix;
        int result;
    } cases[] = {
        {"{'p.0': 1, 'p.1.a': 2, 'q': 3}", "p.", 2},
        {"{'p.0': 1, 'p.1.a': 2, 'q': 3, 'p.5': 4}", "p.", -EINVAL},
        {"{'p.0': 1, 'p.0.a': 2}", "p.", -EINVAL},
        {"{'q': 1}", "p.", 0},
        {"{'0': 1, '1': 2, '2.a': 3, '2.b': 4}", "", 3},
        {"{'0': 1, 'x': 2}", "", -EINVAL},
    };
    for (const auto &c : cases) {
        ZDict *d = dict(c.in);
        EXPECT_EQ(zdict_array_entries(d, c.prefix), c.result) << c.in;
        zobject_unref(d);
    }
}

TEST(ZDictFlattenTest, Join)
{
    // Entries move rather than being copied: 'c' leaves src in both cases. A key present on both
    // sides stays in src with dest unchanged, unless overwrite is set.
    const struct {
        bool overwrite;
        const char *dest, *src;
    } cases[] = {
        {false, "{'a': 1, 'b': 'old', 'c': 3}", "{'b': 'new'}"},
        {true, "{'a': 1, 'b': 'new', 'c': 3}", "{}"},
    };
    for (const auto &c : cases) {
        // Both dictionaries are built afresh for each case because the join modifies the two of
        // them.
        ZDict *dest = dict("{'a': 1, 'b': 'old'}");
        ZDict *src = dict("{'b': 'new', 'c': 3}");
        zdict_join(dest, src, c.overwrite);
        EXPECT_TRUE(equals_json(dest, c.dest));
        EXPECT_TRUE(equals_json(src, c.src));
        zobject_unref(dest);
        zobject_unref(src);
    }
}

TEST(ZDictFlattenTest, RenameKeys)
{
    // The table is passed without a length, so the empty last entry marks its end and has to stay
    // last. A pair whose old name is not in the dictionary, like 'absent', is skipped without an
    // error.
    static const ZDictRenames renames[] = {{"x", "y"}, {"old", "new"}, {"absent", "z"}, {}};

    ZDict *d = dict("{'x': 1, 'old': 2}");
    EXPECT_TRUE(zdict_rename_keys(d, renames, &error_abort));
    EXPECT_TRUE(equals_json(d, "{'y': 1, 'new': 2}"));
    zobject_unref(d);

    d = dict("{'x': 1, 'old': 1, 'new': 2}");
    Error *err = nullptr;
    // Pairs are handled in table order and a conflict stops the run without undoing earlier
    // renames, so a caller that gets false may hold a partly renamed dictionary.
    EXPECT_FALSE(zdict_rename_keys(d, renames, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "'new' and its alias 'old' can't be used at the same time");
    // The pair before the conflict keeps its new name.
    EXPECT_TRUE(equals_json(d, "{'y': 1, 'old': 1, 'new': 2}"));
    error_free(err);
    zobject_unref(d);
}

} // namespace
