// List values: appending, popping, copying and walking.
#include "util/osdep.h"

#include "zobject/zbool.h"
#include "zobject/zjson.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Exercises a reference-counted list through its public calls: values are appended, then read back
// by peeking, popping, a callback or an entry walk, and whole lists are compared as JSON text.
// Every test gives back the references it holds, and releasing a list also releases the members
// still in it. The to_json helper copies the text into a std::string before it drops the ZString,
// because the character buffer belongs to that ZString.
std::string to_json(const ZObject *obj)
{
    ZString *s = zobject_to_json(obj);
    std::string r = zstring_get_str(s);
    zobject_unref(s);
    return r;
}

TEST(ZListTest, AppendKeepsOrderAndConveniencesMakeValues)
{
    ZList *list = zlist_new();
    EXPECT_TRUE(zlist_empty(list));
    zlist_append_int(list, -7);
    zlist_append_bool(list, true);
    zlist_append_str(list, "s");
    zlist_append_null(list);
    // The list takes over the reference of the value it is given, so the new inner list needs no
    // unref here.
    zlist_append_obj(list, zlist_new());
    EXPECT_FALSE(zlist_empty(list));
    EXPECT_EQ(zlist_size(list), 5u);
    EXPECT_EQ(to_json(list), "[-7, true, \"s\", null, []]");

    int count = 0;
    zlist_iter(list, [](ZObject *, void *opaque) { ++*static_cast<int *>(opaque); }, &count);
    EXPECT_EQ(count, 5);
    zobject_unref(list);
}

TEST(ZListTest, PopHandsOverTheReferenceAndResetsTheTail)
{
    ZList *list = zlist_new();
    EXPECT_EQ(zlist_pop(list), nullptr);
    EXPECT_EQ(zlist_pop(nullptr), nullptr);
    EXPECT_EQ(zlist_peek(nullptr), nullptr);
    EXPECT_TRUE(zlist_empty(list));

    zlist_append_int(list, 1);
    zlist_append_int(list, 2);
    EXPECT_EQ(znum_get_int(zobject_to<ZNum>(zlist_peek(list))), 1);
    // Popping moves the list's reference to the caller: the count stays at 1 and the test has to
    // drop it. Peeking, as above, moves nothing.
    ZObject *one = zlist_pop(list);
    EXPECT_EQ(one->refcnt, 1u);
    EXPECT_EQ(znum_get_int(zobject_to<ZNum>(one)), 1);
    zobject_unref(one);
    zobject_unref(zlist_pop(list));
    EXPECT_TRUE(zlist_empty(list));
    EXPECT_EQ(zlist_pop(list), nullptr);

    // The tail link points at the head again after the last pop.
    zlist_append_int(list, 3);
    zlist_append_int(list, 4);
    EXPECT_EQ(to_json(list), "[3, 4]");
    zobject_unref(list);
}

TEST(ZListTest, CopyIsShallow)
{
    ZList *list = zlist_new();
    ZList *inner = zlist_new();
    zlist_append_obj(list, inner);
    zlist_append_int(list, 2);
    ZList *copy = zlist_copy(list);
    EXPECT_EQ(zlist_peek(copy), inner);
    // One reference belongs to the list and one to the copy. The test kept none of its own, so
    // inner stays alive only as a member, and its count falls to 1 when the list goes.
    EXPECT_EQ(inner->refcnt, 2u);
    EXPECT_TRUE(zobject_is_equal(list, copy));
    zobject_unref(list);
    EXPECT_EQ(inner->refcnt, 1u);
    EXPECT_EQ(to_json(copy), "[[], 2]");
    zobject_unref(copy);
}

TEST(ZListTest, EntryWalk)
{
    ZList *list = zlist_new();
    for (int i = 0; i < 4; i++) {
        zlist_append_int(list, i * 10);
    }
    int64_t expect = 0;
    for (const ZListEntry *e = zlist_first(list); e; e = zlist_next(e)) {
        EXPECT_EQ(znum_get_int(zobject_to<ZNum>(zlist_entry_obj(e))), expect);
        expect += 10;
    }
    // Four entries (0, 10, 20, 30) each advance the expectation by 10, so a walk that stops early
    // ends below 40.
    EXPECT_EQ(expect, 40);
    zobject_unref(list);
}

} // namespace
