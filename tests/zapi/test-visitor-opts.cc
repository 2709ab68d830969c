// The option-set visitor: option sets to typed records.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"
#include "util/option.h"
#include "zapi-test-types.h"
#include "zapi/opts-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

namespace {

ZyvaOptsList any_opts = {
    .name = "test-any",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {},
    },
};

std::string json_text(const ZObject *obj)
{
    ZString *str = zobject_to_json(obj);
    std::string text = zstring_get_str(str);
    zobject_unref(str);
    return text;
}

std::string canonical(const char *json)
{
    ZObject *obj = zobject_from_json(json, &error_abort);
    std::string text = json_text(obj);
    zobject_unref(obj);
    return text;
}

// Parses the option string into a set, runs visit on a visitor over it and
// returns the error message, or "" on success.
template <typename F>
std::string with_opts(const char *params, F visit)
{
    ZyvaOpts *opts = zyva_opts_from_string(&any_opts, params, false, &error_abort);
    Visitor *v = opts_visitor_new(opts);
    Error *err = nullptr;
    bool ok = visit(v, &err);
    visit_free(v);
    zyva_opts_del(opts);
    EXPECT_EQ(ok, err == nullptr);
    std::string msg = err ? error_get_message(err) : "";
    error_free(err);
    return msg;
}

TEST(OptsVisitorTest, Records)
{
    const struct {
        const char *params;
        bool ok;
        const char *expected; // the record's JSON, or the error message
    } cases[] = {
        {"i=5", true, "{'i': 5}"},
        // The last occurrence wins, and both count as read.
        {"i=5,i=7", true, "{'i': 7}"},
        {"i=0x10,u8=255,s=x,size=1K,e=beta,u64=18446744073709551615", true,
         "{'i': 16, 'u8': 255, 's': 'x', 'size': 1024, 'e': 'beta', "
         "'u64': 18446744073709551615}"},
        {"i=-1,s=", true, "{'i': -1, 's': ''}"},
        {"i=1,b", true, "{'i': 1, 'b': true}"},
        {"i=1,nob", true, "{'i': 1, 'b': false}"},
        {"i=1,b=y", true, "{'i': 1, 'b': true}"},
        {"i=1,b=no", true, "{'i': 1, 'b': false}"},
        {"i=1,ints=3-5", true, "{'i': 1, 'ints': [3, 4, 5]}"},
        // Occurrences in order, intervals expanded, no sorting or merging.
        {"i=1,ints=7,ints=3-5,ints=4", true, "{'i': 1, 'ints': [7, 3, 4, 5, 4]}"},
        {"i=1,ints=-3--1,ints=-1-1", true, "{'i': 1, 'ints': [-3, -2, -1, -1, 0, 1]}"},
        {"i=1,ints=9223372036854775806-9223372036854775807", true,
         "{'i': 1, 'ints': [9223372036854775806, 9223372036854775807]}"},

        {"", false, "Parameter 'i' is missing"},
        {"i=x", false, "Parameter 'i' expects an int64 value"},
        {"i=3-5", false, "Parameter 'i' expects an int64 value"},
        {"i=", false, "Parameter 'i' expects an int64 value"},
        {"i=1,b=ON", false, "Parameter 'b' expects on|yes|y|off|no|n"},
        {"i=1,u64=-1", false, "Parameter 'u64' expects a uint64 value"},
        {"i=1,u8=256", false, "Parameter 'u8' expects uint8_t"},
        {"i=1,size=1Q", false, "Parameter 'size' expects a size value"},
        {"i=1,ints=0-65536", false, "Parameter 'ints' expects an int64 value or range"},
        {"i=1,ints=5-3", false, "Parameter 'ints' expects an int64 value or range"},
        {"i=1,ints=", false, "Parameter 'ints' expects an int64 value or range"},
        {"i=1,ints=1-2-3", false, "Parameter 'ints' expects an int64 value or range"},
        {"i=1,e=delta", false, "Invalid parameter 'delta'"},
        // Unknown options fail the record's check, not a member read.
        {"i=1,zz=2", false, "Invalid parameter 'zz'"},
        {"id=x1,i=1", false, "Invalid parameter 'id'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.params);
        std::string out;
        std::string msg = with_opts(c.params, [&](Visitor *v, Error **errp) {
            TestRecord *rec = nullptr;
            if (!visit_type_TestRecord(v, nullptr, &rec, errp)) {
                EXPECT_EQ(rec, nullptr);
                return false;
            }
            ZObject *tree = nullptr;
            Visitor *ov = zobject_output_visitor_new(&tree);
            visit_type_TestRecord(ov, nullptr, &rec, &error_abort);
            visit_complete(ov, &tree);
            visit_free(ov);
            out = json_text(tree);
            zobject_unref(tree);
            zapi_free_TestRecord(rec);
            return true;
        });
        if (c.ok) {
            EXPECT_EQ(msg, "");
            EXPECT_EQ(out, canonical(c.expected));
        } else {
            EXPECT_EQ(msg, c.expected);
        }
    }
}

TEST(OptsVisitorTest, LongestInterval)
{
    intList *ints = nullptr;
    std::string msg = with_opts("ints=0-65535", [&](Visitor *v, Error **errp) {
        bool ok = visit_start_struct(v, nullptr, nullptr, 0, errp) &&
                  visit_type_intList(v, "ints", &ints, errp) && visit_check_struct(v, errp);
        visit_end_struct(v, nullptr);
        return ok;
    });
    EXPECT_EQ(msg, "");
    size_t n = 0;
    int64_t last = -1;
    for (intList *l = ints; l; l = l->next, n++) {
        EXPECT_EQ(l->value, last + 1);
        last = l->value;
    }
    EXPECT_EQ(n, 65536u);
    zapi_free_intList(ints);
}

TEST(OptsVisitorTest, UnsignedIntervals)
{
    const struct {
        const char *params;
        const char *message; // null: succeeds
        std::vector<uint16_t> values;
    } cases[] = {
        {"u=1-3,u=0x10", nullptr, {1, 2, 3, 16}},
        {"u=0-65535", nullptr, {}},
        {"u=65534-65536", "Parameter 'null' expects uint16_t", {}},
        {"u=0-65536", "Parameter 'u' expects a uint64 value or range", {}},
        {"u=-1", "Parameter 'u' expects a uint64 value or range", {}},
        {"u=3-1", "Parameter 'u' expects a uint64 value or range", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.params);
        uint16List *list = nullptr;
        std::string msg = with_opts(c.params, [&](Visitor *v, Error **errp) {
            bool ok = visit_start_struct(v, nullptr, nullptr, 0, errp) &&
                      visit_type_uint16List(v, "u", &list, errp) && visit_check_struct(v, errp);
            visit_end_struct(v, nullptr);
            return ok;
        });
        EXPECT_EQ(msg, c.message ? c.message : "");
        std::vector<uint16_t> got;
        for (uint16List *l = list; l; l = l->next) {
            got.push_back(l->value);
        }
        if (!c.message && !c.values.empty()) {
            EXPECT_EQ(got, c.values);
        } else if (!c.message) {
            EXPECT_EQ(got.size(), 65536u);
        } else {
            EXPECT_TRUE(got.empty());
        }
        zapi_free_uint16List(list);
    }
}

TEST(OptsVisitorTest, IdIsOfferedAsAMember)
{
    char *id = nullptr;
    int64_t i = 0;
    std::string msg = with_opts("id=dev0,i=3", [&](Visitor *v, Error **errp) {
        bool ok = visit_start_struct(v, nullptr, nullptr, 0, errp) &&
                  visit_type_str(v, "id", &id, errp) && visit_type_int(v, "i", &i, errp) &&
                  visit_check_struct(v, errp);
        visit_end_struct(v, nullptr);
        return ok;
    });
    EXPECT_EQ(msg, "");
    EXPECT_STREQ(id, "dev0");
    EXPECT_EQ(i, 3);
    g_free(id);
}

TEST(OptsVisitorTest, OptionalAndMissingMembers)
{
    std::string msg = with_opts("a=1", [](Visitor *v, Error **errp) {
        EXPECT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, errp));
        bool has_a = false;
        bool has_b = true;
        EXPECT_TRUE(visit_optional(v, "a", &has_a));
        EXPECT_FALSE(visit_optional(v, "b", &has_b));
        char *s = nullptr;
        Error *err = nullptr;
        EXPECT_FALSE(visit_type_str(v, "b", &s, &err));
        EXPECT_EQ(s, nullptr);
        EXPECT_STREQ(error_get_message(err), "Parameter 'b' is missing");
        error_free(err);
        strList *list = nullptr;
        err = nullptr;
        EXPECT_FALSE(visit_type_strList(v, "b", &list, &err));
        EXPECT_EQ(list, nullptr);
        EXPECT_STREQ(error_get_message(err), "Parameter 'b' is missing");
        error_free(err);
        // Asking does not read: a is still unprocessed.
        bool ok = visit_check_struct(v, errp);
        visit_end_struct(v, nullptr);
        return ok;
    });
    EXPECT_EQ(msg, "Invalid parameter 'a'");
}

TEST(OptsVisitorTest, StringListOfRepeatedOptions)
{
    strList *list = nullptr;
    std::string msg = with_opts("t=x,t=,t=z", [&](Visitor *v, Error **errp) {
        bool ok = visit_start_struct(v, nullptr, nullptr, 0, errp) &&
                  visit_type_strList(v, "t", &list, errp) && visit_check_struct(v, errp);
        visit_end_struct(v, nullptr);
        return ok;
    });
    EXPECT_EQ(msg, "");
    std::vector<std::string> got;
    for (strList *l = list; l; l = l->next) {
        got.push_back(l->value);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"x", "", "z"}));
    zapi_free_strList(list);
}

} // namespace
