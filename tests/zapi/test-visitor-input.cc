// The input visitor: value trees to typed records, strict and keyval.
#include "util/osdep.h"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "util/error.h"
#include "util/keyval.h"
#include "zapi-test-types.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

namespace {

struct Outcome {
    bool ok;
    std::string text; // the record written back as JSON, or the error message
};

std::string json_text(const ZObject *obj)
{
    ZString *str = zobject_to_json(obj);
    std::string text = zstring_get_str(str);
    zobject_unref(str);
    return text;
}

// Reads a TestRecord with v (which it frees) and writes what was read back
// through the output visitor.
Outcome read_record(Visitor *v)
{
    TestRecord *rec = nullptr;
    Error *err = nullptr;
    bool ok = visit_type_TestRecord(v, nullptr, &rec, &err);
    visit_free(v);
    EXPECT_EQ(ok, err == nullptr);
    if (!ok) {
        EXPECT_EQ(rec, nullptr) << "a failed read leaves no record";
        Outcome o{false, error_get_message(err)};
        error_free(err);
        return o;
    }
    ZObject *out = nullptr;
    Visitor *ov = zobject_output_visitor_new(&out);
    EXPECT_TRUE(visit_type_TestRecord(ov, nullptr, &rec, &error_abort));
    visit_complete(ov, &out);
    visit_free(ov);
    zapi_free_TestRecord(rec);
    Outcome o{true, json_text(out)};
    zobject_unref(out);
    return o;
}

// The expected JSON in the compact form the writer produces.
std::string canonical(const char *json)
{
    ZObject *obj = zobject_from_json(json, &error_abort);
    std::string text = json_text(obj);
    zobject_unref(obj);
    return text;
}

struct Case {
    const char *input;
    bool ok;
    const char *expected; // JSON of the record read, or the error message
};

void check_cases(Visitor *(*make)(const char *), std::initializer_list<Case> cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        Outcome o = read_record(make(c.input));
        EXPECT_EQ(o.ok, c.ok) << o.text;
        if (o.ok && c.ok) {
            EXPECT_EQ(o.text, canonical(c.expected));
        } else if (!o.ok && !c.ok) {
            EXPECT_EQ(o.text, c.expected);
        }
    }
}

Visitor *strict_visitor(const char *json)
{
    ZObject *obj = zobject_from_json(json, &error_abort);
    Visitor *v = zobject_input_visitor_new(obj);
    zobject_unref(obj);
    return v;
}

Visitor *keyval_visitor(const char *text)
{
    ZDict *dict = keyval_parse(text, nullptr, &error_abort);
    Visitor *v = zobject_input_visitor_new_keyval(dict);
    zobject_unref(dict);
    return v;
}

TEST(ZObjectInputVisitorTest, Strict)
{
    check_cases(strict_visitor, {
        {"{'i': 1}", true, "{'i': 1}"},
        {"{'i': -5, 'u8': 255, 'i8': -128, 'u64': -1, 'size': 5, 'num': 1, 'b': false, "
         "'s': 'x', 'e': 'beta', 'ints': [1, 2], 'sub': {'x': 3, 'tags': ['a']}, "
         "'any': [1, {'z': null}], 'alt': 'q', 'nul': null}",
         true,
         "{'i': -5, 'u8': 255, 'i8': -128, 'u64': 18446744073709551615, 'size': 5, "
         "'num': 1.0, 'b': false, 's': 'x', 'e': 'beta', 'ints': [1, 2], "
         "'sub': {'x': 3, 'tags': ['a']}, 'any': [1, {'z': null}], 'alt': 'q', 'nul': null}"},
        {"{'i': 9223372036854775807, 'u64': 18446744073709551615, 'alt': 3}", true,
         "{'i': 9223372036854775807, 'u64': 18446744073709551615, 'alt': 3}"},
        {"{'i': 1, 'ints': []}", true, "{'i': 1, 'ints': []}"},

        {"{'i': 'x'}", false, "Invalid parameter type for 'i', expected: integer"},
        {"{'i': 1.5}", false, "Invalid parameter type for 'i', expected: integer"},
        {"{'i': 9223372036854775808}", false,
         "Invalid parameter type for 'i', expected: integer"},
        {"{}", false, "Parameter 'i' is missing"},
        {"{'i': 1, 'zz': 2}", false, "Parameter 'zz' is unexpected"},
        {"[1]", false, "Invalid parameter type for '<anonymous>', expected: object"},
        {"{'i': 1, 'u64': 1.5}", false, "Parameter 'u64' expects uint64"},
        {"{'i': 1, 'u8': 256}", false, "Parameter 'u8' expects uint8_t"},
        {"{'i': 1, 'i8': -129}", false, "Parameter 'i8' expects int8_t"},
        {"{'i': 1, 'b': 1}", false, "Invalid parameter type for 'b', expected: boolean"},
        {"{'i': 1, 's': 1}", false, "Invalid parameter type for 's', expected: string"},
        {"{'i': 1, 'num': 'x'}", false, "Invalid parameter type for 'num', expected: number"},
        {"{'i': 1, 'nul': 0}", false, "Invalid parameter type for 'nul', expected: null"},
        {"{'i': 1, 'e': 'Beta'}", false, "Invalid parameter 'Beta'"},
        {"{'i': 1, 'ints': {}}", false, "Invalid parameter type for 'ints', expected: array"},
        {"{'i': 1, 'ints': [1, 'a']}", false,
         "Invalid parameter type for 'ints[1]', expected: integer"},
        {"{'i': 1, 'sub': 1}", false, "Invalid parameter type for 'sub', expected: object"},
        {"{'i': 1, 'sub': {'tags': []}}", false, "Parameter 'sub.x' is missing"},
        {"{'i': 1, 'sub': {'x': 1, 'tags': [], 'y': 0}}", false,
         "Parameter 'sub.y' is unexpected"},
        {"{'i': 1, 'sub': {'x': 1, 'tags': ['a', 2]}}", false,
         "Invalid parameter type for 'sub.tags[1]', expected: string"},
        {"{'i': 1, 'alt': true}", false,
         "Invalid parameter type for 'alt', expected: TestAlt"},
        // A failure late in the record frees what was read before it.
        {"{'i': 1, 's': 'x', 'ints': [1], 'sub': {'x': 1, 'tags': ['a']}, 'any': {}, "
         "'alt': 's', 'nul': 1}",
         false, "Invalid parameter type for 'nul', expected: null"},
    });
}

TEST(ZObjectInputVisitorTest, Keyval)
{
    check_cases(keyval_visitor, {
        {"i=0x10", true, "{'i': 16}"},
        {"i=-8,u64=-1,u8=255", true, "{'i': -8, 'u64': 18446744073709551615, 'u8': 255}"},
        {"i=1,b=on,s=a,,b", true, "{'i': 1, 'b': true, 's': 'a,b'}"},
        {"i=1,b=off", true, "{'i': 1, 'b': false}"},
        {"i=1,size=1K", true, "{'i': 1, 'size': 1024}"},
        {"i=1,num=2.5", true, "{'i': 1, 'num': 2.5}"},
        {"i=1,e=gamma,any=5", true, "{'i': 1, 'e': 'gamma', 'any': '5'}"},
        {"i=1,ints.1=6,ints.0=5", true, "{'i': 1, 'ints': [5, 6]}"},
        {"i=1,sub.x=2,sub.tags.0=a", true, "{'i': 1, 'sub': {'x': 2, 'tags': ['a']}}"},

        {"i=x", false, "Parameter 'i' expects integer"},
        {"i=1,u64=x", false, "Parameter 'u64' expects integer"},
        {"i=1,u8=256", false, "Parameter 'u8' expects uint8_t"},
        {"i=1,b=yes", false, "Parameter 'b' expects 'on' or 'off'"},
        {"i=1,size=1Q", false, "Parameter 'size' expects size"},
        {"i=1,num=1e999", false, "Invalid parameter type for 'num', expected: number"},
        {"i=1,num=nan", false, "Invalid parameter type for 'num', expected: number"},
        {"i=1,num=2x", false, "Invalid parameter type for 'num', expected: number"},
        {"i=1,s.b=1", false, "Parameters 's.*' are unexpected"},
        {"i=1,nul=x", false, "Invalid parameter type for 'nul', expected: null"},
        {"i=1,ints.0=x", false, "Parameter 'ints.0' expects integer"},
        {"i=1,sub.x=1,sub.tags.0=a,sub.tags.1.z=2", false,
         "Parameters 'sub.tags.1.*' are unexpected"},
        {"i=1,zz=2", false, "Parameter 'zz' is unexpected"},
    });
}

TEST(ZObjectInputVisitorTest, KeyvalRefusesNonTextLeaves)
{
    check_cases(
        [](const char *json) {
            ZObject *obj = zobject_from_json(json, &error_abort);
            Visitor *v = zobject_input_visitor_new_keyval(obj);
            zobject_unref(obj);
            return v;
        },
        {
            {"{'i': 1}", false, "Internal error: parameter i invalid"},
            {"{'i': '1', 'b': true}", false, "Internal error: parameter b invalid"},
        });
}

TEST(ZObjectInputVisitorTest, CheckListReportsLeftoverElements)
{
    ZObject *obj = zobject_from_json("{'l': [1, 2, 3]}", &error_abort);
    Visitor *v = zobject_input_visitor_new(obj);
    zobject_unref(obj);

    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    intList *head = nullptr;
    ASSERT_TRUE(visit_start_list(v, "l", reinterpret_cast<GenericList **>(&head),
                                 sizeof(intList), &error_abort));
    ASSERT_NE(head, nullptr);
    ASSERT_TRUE(visit_type_int(v, nullptr, &head->value, &error_abort));
    auto *second = reinterpret_cast<intList *>(
        visit_next_list(v, reinterpret_cast<GenericList *>(head), sizeof(intList)));
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(visit_type_int(v, nullptr, &second->value, &error_abort));
    EXPECT_EQ(head->value, 1);
    EXPECT_EQ(second->value, 2);

    Error *err = nullptr;
    EXPECT_FALSE(visit_check_list(v, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "Only 2 list elements expected in l");
    error_free(err);
    visit_end_list(v, reinterpret_cast<void **>(&head));
    visit_end_struct(v, nullptr);
    visit_free(v);
    zapi_free_intList(head);
}

TEST(ZObjectInputVisitorTest, OptionalDoesNotConsume)
{
    ZObject *obj = zobject_from_json("{'m': 1}", &error_abort);
    Visitor *v = zobject_input_visitor_new(obj);
    zobject_unref(obj);

    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    bool present = false;
    EXPECT_TRUE(visit_optional(v, "m", &present));
    Error *err = nullptr;
    EXPECT_FALSE(visit_check_struct(v, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "Parameter 'm' is unexpected");
    error_free(err);
    visit_end_struct(v, nullptr);
    visit_free(v);
}

TEST(ZObjectInputVisitorTest, MissingAndNamedMembersOfNestedLists)
{
    // The path of a member inside a list inside a record, in both modes.
    check_cases(strict_visitor, {
        {"{'i': 1, 'sub': {'x': 1, 'tags': ['a', {}]}}", false,
         "Invalid parameter type for 'sub.tags[1]', expected: string"},
    });
    check_cases(keyval_visitor, {
        {"i=1,sub.x=1,sub.tags.0=a,sub.tags.1.k=v", false,
         "Parameters 'sub.tags.1.*' are unexpected"},
    });
}

TEST(ZObjectInputVisitorTest, FromText)
{
    const struct {
        const char *text;
        const char *implied_key;
        bool made;            // a visitor is made
        const char *expected; // the record's JSON, or an error message
        bool ok;
    } cases[] = {
        {"{'i': 2, 'b': true}", nullptr, true, "{'i': 2, 'b': true}", true},
        {"i=3,b=on", nullptr, true, "{'i': 3, 'b': true}", true},
        {"7,s=x", "i", true, "{'i': 7, 's': 'x'}", true},
        {"{'i': 1} [2]", nullptr, true,
         "Invalid parameter type for '<anonymous>', expected: object", false},
        {"i=1,b=true", nullptr, true, "Parameter 'b' expects 'on' or 'off'", false},
        {"{'i': 1", nullptr, false, nullptr, false},
        {"i=1,9=2", nullptr, false, "Invalid parameter '9'", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Error *err = nullptr;
        Visitor *v = zobject_input_visitor_new_str(c.text, c.implied_key, &err);
        ASSERT_EQ(v != nullptr, c.made);
        if (!v) {
            ASSERT_NE(err, nullptr);
            if (c.expected) {
                EXPECT_STREQ(error_get_message(err), c.expected);
            }
            error_free(err);
            continue;
        }
        EXPECT_EQ(err, nullptr);
        Outcome o = read_record(v);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.text, c.ok ? canonical(c.expected) : c.expected);
    }
}

TEST(ZObjectInputVisitorTest, JsonTextWithoutValueIsAParseError)
{
    Error *err = nullptr;
    // Only an opening brace: the parser yields nothing and says nothing.
    EXPECT_EQ(zobject_input_visitor_new_str("{", nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    error_free(err);
}

} // namespace
