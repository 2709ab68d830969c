// The clone visitor: deep copies that share nothing with their source.
#include "util/osdep.h"

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"
#include "zapi-test-types.h"
#include "zapi/clone-visitor.h"
#include "zapi/dealloc-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zjson.h"
#include "zobject/znull.h"
#include "zobject/zstring.h"

namespace {

std::string record_json(TestRecord *rec)
{
    ZObject *tree = nullptr;
    Visitor *v = zobject_output_visitor_new(&tree);
    visit_type_TestRecord(v, nullptr, &rec, &error_abort);
    visit_complete(v, &tree);
    visit_free(v);
    ZString *str = zobject_to_json(tree);
    std::string text = zstring_get_str(str);
    zobject_unref(str);
    zobject_unref(tree);
    return text;
}

strList *str_list(std::initializer_list<const char *> items)
{
    strList *head = nullptr;
    strList **tail = &head;
    for (const char *s : items) {
        *tail = g_new0(strList, 1);
        (*tail)->value = g_strdup(s);
        tail = &(*tail)->next;
    }
    return head;
}

TEST(CloneVisitorTest, NullClonesToNull)
{
    EXPECT_EQ(zapi_clone<TestRecord>(nullptr, visit_type_TestRecord), nullptr);
}

TEST(CloneVisitorTest, DeepCopySharesNothing)
{
    auto *src = g_new0(TestRecord, 1);
    src->i = -3;
    src->has_u64 = src->has_num = src->has_b = src->has_e = true;
    src->u64 = UINT64_MAX;
    src->num = 0.5;
    src->b = true;
    src->e = TEST_ENUM_GAMMA;
    src->has_s = true; // a null text
    src->has_ints = true;
    for (int64_t value : {3, 2, 1}) {
        auto *node = g_new0(intList, 1);
        node->value = value;
        node->next = src->ints;
        src->ints = node;
    }
    src->has_sub = true;
    src->sub = g_new0(TestSub, 1);
    src->sub->x = 8;
    src->sub->tags = str_list({"a", "b", "c"});
    src->has_alt = true;
    src->alt = g_new0(TestAlt, 1);
    src->alt->type = ZTYPE_ZSTRING;
    src->alt->u.s = g_strdup("alt");
    src->has_nul = true;
    src->nul = znull_get();

    std::string src_json = record_json(src);
    intList *src_ints = src->ints;
    TestRecord *dst = zapi_clone(src, visit_type_TestRecord);
    ASSERT_NE(dst, nullptr);

    // The source is untouched, and the copy reads the same except that its
    // null text became the empty text (which the output shows alike).
    EXPECT_EQ(src->ints, src_ints);
    EXPECT_EQ(src->s, nullptr);
    ASSERT_NE(dst->s, nullptr);
    EXPECT_STREQ(dst->s, "");
    EXPECT_EQ(record_json(dst), src_json);

    // Nothing is shared.
    EXPECT_NE(dst, src);
    EXPECT_NE(dst->sub, src->sub);
    EXPECT_NE(dst->alt, src->alt);
    EXPECT_NE(dst->alt->u.s, src->alt->u.s);
    std::vector<int64_t> values;
    for (intList *d = dst->ints, *s = src->ints; d || s; d = d->next, s = s->next) {
        ASSERT_TRUE(d && s);
        EXPECT_NE(d, s);
        values.push_back(d->value);
    }
    EXPECT_EQ(values, (std::vector<int64_t>{1, 2, 3}));
    for (strList *d = dst->sub->tags, *s = src->sub->tags; d || s; d = d->next, s = s->next) {
        ASSERT_TRUE(d && s);
        EXPECT_NE(d, s);
        EXPECT_NE(d->value, s->value);
        EXPECT_STREQ(d->value, s->value);
    }

    // Freeing the source leaves the copy whole.
    zapi_free_TestRecord(src);
    ZObject *want = zobject_from_json(
        "{'i': -3, 'u64': 18446744073709551615, 'num': 0.5, 'b': true, 's': '', 'e': 'gamma', "
        "'ints': [1, 2, 3], 'sub': {'x': 8, 'tags': ['a', 'b', 'c']}, 'alt': 'alt', 'nul': null}",
        &error_abort);
    ZString *want_json = zobject_to_json(want);
    EXPECT_EQ(record_json(dst), zstring_get_str(want_json));
    zobject_unref(want_json);
    zobject_unref(want);
    zapi_free_TestRecord(dst);
}

TEST(CloneVisitorTest, MembersIntoCallersStorage)
{
    auto *src = g_new0(TestSub, 1);
    src->x = 11;
    src->tags = str_list({"p", "q"});

    TestSub dst;
    zapi_clone_members(&dst, src, sizeof(dst), visit_type_TestSub_members);
    EXPECT_NE(dst.tags, src->tags);
    zapi_free_TestSub(src);

    EXPECT_EQ(dst.x, 11);
    std::vector<std::string> tags;
    for (strList *l = dst.tags; l; l = l->next) {
        tags.push_back(l->value);
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"p", "q"}));

    // The members are the caller's to free; the storage is not.
    Visitor *v = zapi_dealloc_visitor_new();
    visit_type_TestSub_members(v, &dst, &error_abort);
    visit_free(v);
}

TEST(CloneVisitorDeathTest, ScalarOutsideACopiedRecordIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Visitor *v = zapi_clone_visitor_new();
            int64_t i = 0;
            visit_type_int(v, "i", &i, nullptr);
        },
        "to_zcv\\(v\\)->depth");
}

} // namespace
