// The deallocation visitor: what a record walk frees, and in which order.
#include "util/osdep.h"

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"
#include "zapi-test-types.h"
#include "zapi/dealloc-visitor.h"
#include "zapi/visitor-impl.h"
#include "zobject/zjson.h"
#include "zobject/znull.h"

namespace {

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

// Wraps the freeing slots of a deallocation visitor to log what they free.
std::vector<std::string> free_log;
Visitor original;

Visitor *logging_dealloc_visitor()
{
    Visitor *v = zapi_dealloc_visitor_new();
    original = *v;
    v->type_str = [](Visitor *v, const char *name, char **obj, Error **errp) {
        free_log.push_back(std::string("text ") + *obj);
        original.type_str(v, name, obj, errp);
    };
    v->next_list = [](Visitor *v, GenericList *tail, size_t size) {
        free_log.push_back("node");
        return original.next_list(v, tail, size);
    };
    v->end_struct = [](Visitor *v, void **obj) {
        free_log.push_back("record");
        original.end_struct(v, obj);
    };
    return v;
}

TEST(DeallocVisitorTest, FreesElementsThenNodesInOrder)
{
    auto *sub = g_new0(TestSub, 1);
    sub->tags = str_list({"a", "b", "c"});

    free_log.clear();
    Visitor *v = logging_dealloc_visitor();
    EXPECT_TRUE(visit_type_TestSub(v, nullptr, &sub, &error_abort));
    visit_free(v);
    EXPECT_EQ(free_log, (std::vector<std::string>{"text a", "node", "text b", "node", "text c",
                                                  "node", "record"}));
}

TEST(DeallocVisitorTest, AbsentOptionalMembersAreNotTouched)
{
    auto *rec = g_new0(TestRecord, 1);
    // Not heap pointers: freeing either would crash.
    static char sentinel[] = "not owned";
    rec->s = sentinel;
    rec->any = reinterpret_cast<ZObject *>(sentinel);
    rec->has_s = false;
    rec->has_any = false;
    zapi_free_TestRecord(rec);
}

TEST(DeallocVisitorTest, ReleasesValuesAndFreesAlternates)
{
    auto *rec = g_new0(TestRecord, 1);
    ZObject *any = zobject_from_json("{'k': 'v'}", &error_abort);
    zobject_ref(any);
    rec->has_any = true;
    rec->any = any;
    rec->has_nul = true;
    rec->nul = znull_get();
    rec->has_alt = true;
    rec->alt = g_new0(TestAlt, 1);
    rec->alt->type = ZTYPE_ZSTRING;
    rec->alt->u.s = g_strdup("variant");
    rec->has_s = true;
    rec->s = g_strdup("text");
    rec->has_e = true;
    rec->e = TEST_ENUM_GAMMA;

    zapi_free_TestRecord(rec);
    // The record's reference went; ours is left.
    EXPECT_EQ(any->refcnt, 1u);
    zobject_unref(any);
}

TEST(DeallocVisitorTest, NullRecordsAndEmptyListsAreFine)
{
    zapi_free_TestRecord(nullptr);
    auto *sub = g_new0(TestSub, 1);
    zapi_free_TestSub(sub);

    // A record pointer that holds nothing is walked without members.
    TestSub *none = nullptr;
    Visitor *v = zapi_dealloc_visitor_new();
    EXPECT_TRUE(visit_type_TestSub(v, "s", &none, &error_abort));
    visit_free(v);
}

} // namespace
