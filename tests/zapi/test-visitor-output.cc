// The output visitor: typed records to value trees.
#include "util/osdep.h"

#include <cmath>
#include <functional>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "util/error.h"
#include "zapi-test-types.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

namespace {

// Builds records and scalars by hand, runs them through the ZObject output visitor and compares
// the result with a tree parsed from JSON text, or the error with an expected message.
// output_record drives the visitor for whole records, while the scalar tests drive it themselves,
// in the same order: create, visit, complete, free. The complete step hands the tree over and is
// left out when the visit fails. The list builders make heap lists that become part of a record
// and are released with it.
std::string json_text(const ZObject *obj)
{
    // This reference belongs to the function, so the characters are copied into the std::string
    // before the unref can free them.
    ZString *str = zobject_to_json(obj);
    std::string text = zstring_get_str(str);
    zobject_unref(str);
    return text;
}

// Outputs the record; on success the tree, else null with *errp set.
ZObject *output_record(TestRecord *rec, Error **errp)
{
    // Only the successful path hands a tree over, so null tells the caller that the visit failed.
    ZObject *result = nullptr;
    Visitor *v = zobject_output_visitor_new(&result);
    bool ok = visit_type_TestRecord(v, nullptr, &rec, errp);
    if (ok) {
        // This must come before visit_free, and it takes the same address that was given when the
        // visitor was created.
        visit_complete(v, &result);
    }
    visit_free(v);
    return result;
}

strList *str_list(std::initializer_list<const char *> items)
{
    strList *head = nullptr;
    // tail points at the link to fill next, first head and then the next field of the newest node,
    // so items are appended in order with no special case for the first. The zeroed last node ends
    // the list, and no items give a null head.
    strList **tail = &head;
    for (const char *s : items) {
        *tail = g_new0(strList, 1);
        (*tail)->value = g_strdup(s);
        tail = &(*tail)->next;
    }
    return head;
}

intList *int_list(std::initializer_list<int64_t> items)
{
    // Built as in str_list, but the numbers sit in the nodes themselves. {3, -1, 3} gives three
    // nodes in that order, with the duplicate kept.
    intList *head = nullptr;
    intList **tail = &head;
    for (int64_t i : items) {
        *tail = g_new0(intList, 1);
        (*tail)->value = i;
        tail = &(*tail)->next;
    }
    return head;
}

TEST(ZObjectOutputVisitorTest, RecordsBecomeTrees)
{
    // Each row starts from a zeroed record with i set to 1, so a fill function sets only what its
    // row is about and each expected text holds 'i': 1.
    const struct {
        const char *what;
        std::function<void(TestRecord *)> fill;
        const char *expected;
    } cases[] = {
        {"required member only", [](TestRecord *) {}, "{'i': 1}"},
        {"absent optional members are skipped",
         [](TestRecord *r) {
             // The values are set while has_u8 and has_s stay false: the presence flags, not the
             // values, decide what is output.
             r->u8 = 7;
             r->s = g_strdup("ignored");
         },
         "{'i': 1}"},
        {"a null text is the empty string", [](TestRecord *r) { r->has_s = true; }, "{'i': 1, 's': ''}"},
        {"sized integers at their limits",
         [](TestRecord *r) {
             // 255 and -128 are the ends of the 8-bit ranges, UINT64_MAX does not fit a signed
             // 64-bit number, and 1 shifted by 40 is 1099511627776, which needs more than 32 bits.
             r->has_u8 = r->has_i8 = r->has_u64 = r->has_size = true;
             r->u8 = 255;
             r->i8 = -128;
             r->u64 = UINT64_MAX;
             r->size = 1ull << 40;
         },
         "{'i': 1, 'u8': 255, 'i8': -128, 'u64': 18446744073709551615, 'size': 1099511627776}"},
        {"number, boolean, text, enumeration",
         [](TestRecord *r) {
             r->has_num = r->has_b = r->has_s = r->has_e = true;
             r->num = -0.25;
             r->b = true;
             // The bytes c3 a9 are the UTF-8 form of U+00E9, which the expected text writes as a
             // JSON escape. Both must give the same string.
             r->s = g_strdup("h\xc3\xa9llo");
             r->e = TEST_ENUM_GAMMA;
         },
         "{'i': 1, 'num': -0.25, 'b': true, 's': 'h\\u00e9llo', 'e': 'gamma'}"},
        {"lists and nested records",
         [](TestRecord *r) {
             r->has_ints = r->has_sub = true;
             r->ints = int_list({3, -1, 3});
             r->sub = g_new0(TestSub, 1);
             r->sub->x = 9;
             r->sub->tags = str_list({"a", "b"});
         },
         "{'i': 1, 'ints': [3, -1, 3], 'sub': {'x': 9, 'tags': ['a', 'b']}}"},
        {"empty lists stay",
         [](TestRecord *r) {
             // ints keeps its null head although its flag is set, which means an empty list and
             // not an absent one. The zeroed sub likewise gives x as 0 and tags as an empty list.
             r->has_ints = r->has_sub = true;
             r->sub = g_new0(TestSub, 1);
         },
         "{'i': 1, 'ints': [], 'sub': {'x': 0, 'tags': []}}"},
        {"any value, null, alternates",
         [](TestRecord *r) {
             r->has_any = r->has_nul = r->has_alt = true;
             r->any = zobject_from_json("{'k': [null, 'v']}", &error_abort);
             r->nul = znull_get();
             r->alt = g_new0(TestAlt, 1);
             // type tells which member of u is in use: ZTYPE_ZSTRING goes with u.s here,
             // ZTYPE_ZNUM with u.i in the next row.
             r->alt->type = ZTYPE_ZSTRING;
             r->alt->u.s = g_strdup("str");
         },
         "{'i': 1, 'any': {'k': [null, 'v']}, 'nul': null, 'alt': 'str'}"},
        {"integer alternate",
         [](TestRecord *r) {
             r->has_alt = true;
             r->alt = g_new0(TestAlt, 1);
             r->alt->type = ZTYPE_ZNUM;
             r->alt->u.i = -5;
         },
         "{'i': 1, 'alt': -5}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto *rec = g_new0(TestRecord, 1);
        rec->i = 1;
        c.fill(rec);
        ZObject *out = output_record(rec, &error_abort);
        ZObject *want = zobject_from_json(c.expected, &error_abort);
        // Trees are compared rather than texts, so the single quotes and escapes of the expected
        // text play no part. The JSON text is made only for a failure message.
        EXPECT_TRUE(zobject_is_equal(out, want)) << json_text(out);
        // Only the caller's reference is left once the visitor is gone.
        EXPECT_EQ(out->refcnt, 1u);
        zobject_unref(want);
        zobject_unref(out);
        // Members that were not output must not be freed either.
        if (!rec->has_s) {
            // One row stores a text without setting has_s. It is freed here and the pointer
            // cleared, so that freeing the record cannot free it again.
            g_free(rec->s);
            rec->s = nullptr;
        }
        zapi_free_TestRecord(rec);
    }
}

TEST(ZObjectOutputVisitorTest, UnsignedStaysUnsigned)
{
    // This value does not fit int64_t, so the kind check and the printed digits would both show a
    // number that was stored as signed.
    uint64_t value = UINT64_MAX;
    ZObject *out = nullptr;
    Visitor *v = zobject_output_visitor_new(&out);
    ASSERT_TRUE(visit_type_uint64(v, nullptr, &value, &error_abort));
    visit_complete(v, &out);
    visit_free(v);

    const ZNum *num = zobject_to<ZNum>(out);
    ASSERT_NE(num, nullptr);
    EXPECT_EQ(num->kind, ZNUM_U64);
    EXPECT_EQ(json_text(out), "18446744073709551615");
    zobject_unref(out);
}

TEST(ZObjectOutputVisitorTest, TopLevelScalars)
{
    int64_t i = -42;
    char *none = nullptr;
    ZNull *null = nullptr;
    const struct {
        const char *what;
        std::function<bool(Visitor *)> visit;
        const char *expected;
    } cases[] = {
        {"integer", [&](Visitor *v) { return visit_type_int(v, nullptr, &i, &error_abort); },
         "-42"},
        {"null text", [&](Visitor *v) { return visit_type_str(v, nullptr, &none, &error_abort); },
         "\"\""},
        {"null", [&](Visitor *v) { return visit_type_null(v, nullptr, &null, &error_abort); },
         "null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own visitor and result pointer, as one visitor builds one tree.
        ZObject *out = nullptr;
        Visitor *v = zobject_output_visitor_new(&out);
        ASSERT_TRUE(c.visit(v));
        visit_complete(v, &out);
        visit_free(v);
        EXPECT_EQ(json_text(out), c.expected);
        zobject_unref(out);
    }
}

TEST(ZObjectOutputVisitorTest, Errors)
{
    const struct {
        const char *what;
        std::function<void(TestRecord *)> fill;
        const char *message;
    } cases[] = {
        {"infinity",
         [](TestRecord *r) {
             // JSON has no notation for infinities or NaN, so these values have to fail instead of
             // reaching the tree.
             r->has_num = true;
             r->num = INFINITY;
         },
         "Parameter 'num' expects a finite number"},
        {"negative infinity",
         [](TestRecord *r) {
             r->has_num = true;
             r->num = -INFINITY;
         },
         "Parameter 'num' expects a finite number"},
        {"NaN",
         [](TestRecord *r) {
             r->has_num = true;
             r->num = NAN;
         },
         "Parameter 'num' expects a finite number"},
        {"enumeration value equal to the table size",
         [](TestRecord *r) {
             // TEST_ENUM__MAX is one past the last valid value and tests the upper bound exactly.
             // The next row tests the lower bound with -1.
             r->has_e = true;
             r->e = TEST_ENUM__MAX;
         },
         "Invalid parameter 'e'"},
        {"negative enumeration value",
         [](TestRecord *r) {
             r->has_e = true;
             r->e = static_cast<TestEnum>(-1);
         },
         "Invalid parameter 'e'"},
        {"error after nested members were output",
         [](TestRecord *r) {
             // sub is valid and only num is not, yet the result must be null as a whole rather
             // than a tree holding just sub.
             r->has_sub = r->has_num = true;
             r->sub = g_new0(TestSub, 1);
             r->sub->tags = str_list({"t"});
             r->num = NAN;
         },
         "Parameter 'num' expects a finite number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto *rec = g_new0(TestRecord, 1);
        c.fill(rec);
        Error *err = nullptr;
        // The partly built tree goes with the visitor.
        EXPECT_EQ(output_record(rec, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_message(err), c.message);
        error_free(err);
        // A failed output leaves the record with the test, so it is freed just as after a
        // successful one.
        zapi_free_TestRecord(rec);
    }
}

TEST(ZObjectOutputVisitorTest, TopLevelNonFiniteNumberNamesNull)
{
    double d = NAN;
    ZObject *out = nullptr;
    Error *err = nullptr;
    Visitor *v = zobject_output_visitor_new(&out);
    EXPECT_FALSE(visit_type_number(v, nullptr, &d, &err));
    // There is no visit_complete after the failed visit, so out must still be null at the end.
    visit_free(v);
    ASSERT_NE(err, nullptr);
    // The value has no name at top level, and the message shows the missing name as the word null.
    EXPECT_STREQ(error_get_message(err), "Parameter 'null' expects a finite number");
    error_free(err);
    EXPECT_EQ(out, nullptr);
}

} // namespace
