// The visit operations: sized integers, enumerations, optional members, the
// size fallback and trace lines.
#include "util/osdep.h"

#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "trace/control.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "zapi-test-types.h"
#include "zapi/dealloc-visitor.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

namespace {

// Runs visit on a strict input visitor over the JSON text; the error
// message, or "" on success.
std::string visit_json(const char *json, const std::function<bool(Visitor *, Error **)> &visit)
{
    ZObject *obj = zobject_from_json(json, &error_abort);
    Visitor *v = zobject_input_visitor_new(obj);
    zobject_unref(obj);
    Error *err = nullptr;
    bool ok = visit(v, &err);
    visit_free(v);
    EXPECT_EQ(ok, err == nullptr);
    std::string msg = err ? error_get_message(err) : "";
    error_free(err);
    return msg;
}

template <typename T>
struct SizedCase {
    const char *json;
    bool ok;
    T value; // the stored value on success
};

// Each value read at the top level (no name) and as member "m".
template <typename T>
void check_sized(bool (*visit)(Visitor *, const char *, T *, Error **), const char *type_name,
                 std::initializer_list<SizedCase<T>> cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        T value = 42;
        std::string msg = visit_json(c.json, [&](Visitor *v, Error **errp) {
            return visit(v, nullptr, &value, errp);
        });
        if (c.ok) {
            EXPECT_EQ(msg, "");
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(msg, std::string("Parameter 'null' expects ") + type_name);
            EXPECT_EQ(value, 42) << "the caller's variable is left unchanged";
        }

        std::string member = std::string("{'m': ") + c.json + "}";
        value = 42;
        msg = visit_json(member.c_str(), [&](Visitor *v, Error **errp) {
            bool ok = visit_start_struct(v, nullptr, nullptr, 0, errp);
            EXPECT_TRUE(ok);
            ok = visit(v, "m", &value, errp);
            visit_end_struct(v, nullptr);
            return ok;
        });
        if (!c.ok) {
            EXPECT_EQ(msg, std::string("Parameter 'm' expects ") + type_name);
            EXPECT_EQ(value, 42);
        }
    }
}

TEST(VisitCoreTest, SizedIntegersCheckTheirRange)
{
    check_sized<int8_t>(visit_type_int8, "int8_t",
                        {{"-129", false, 0}, {"-128", true, -128}, {"127", true, 127},
                         {"128", false, 0}});
    check_sized<int16_t>(visit_type_int16, "int16_t",
                         {{"-32769", false, 0}, {"-32768", true, -32768}, {"32767", true, 32767},
                          {"32768", false, 0}});
    check_sized<int32_t>(visit_type_int32, "int32_t",
                         {{"-2147483649", false, 0},
                          {"-2147483648", true, INT32_MIN},
                          {"2147483647", true, INT32_MAX},
                          {"2147483648", false, 0}});
    check_sized<uint8_t>(visit_type_uint8, "uint8_t",
                         {{"0", true, 0}, {"255", true, 255}, {"256", false, 0},
                          {"-1", false, 0}});
    check_sized<uint16_t>(visit_type_uint16, "uint16_t",
                          {{"65535", true, 65535}, {"65536", false, 0}});
    check_sized<uint32_t>(visit_type_uint32, "uint32_t",
                          {{"4294967295", true, UINT32_MAX}, {"4294967296", false, 0}});
}

TEST(VisitCoreTest, SizedIntegerPassesTheVisitorsErrorOn)
{
    uint8_t value = 7;
    std::string msg = visit_json("'x'", [&](Visitor *v, Error **errp) {
        return visit_type_uint8(v, nullptr, &value, errp);
    });
    EXPECT_EQ(msg, "Parameter '<anonymous>' expects uint64");
    EXPECT_EQ(value, 7);
}

TEST(VisitCoreTest, EnumerationInput)
{
    const struct {
        const char *json;
        int value; // -1: fails
        const char *message;
    } cases[] = {
        {"'alpha'", TEST_ENUM_ALPHA, ""},
        {"'gamma'", TEST_ENUM_GAMMA, ""},
        {"'delta'", -1, "Invalid parameter 'delta'"},
        {"'Beta'", -1, "Invalid parameter 'Beta'"},
        {"1", -1, "Invalid parameter type for '<anonymous>', expected: string"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        TestEnum e = TEST_ENUM_BETA;
        std::string msg = visit_json(c.json, [&](Visitor *v, Error **errp) {
            return visit_type_TestEnum(v, nullptr, &e, errp);
        });
        EXPECT_EQ(msg, c.message);
        EXPECT_EQ(e, c.value < 0 ? TEST_ENUM_BETA : c.value);
    }
}

TEST(VisitCoreTest, EnumerationOutput)
{
    const struct {
        int value;
        const char *json; // null: fails
    } cases[] = {
        {TEST_ENUM_ALPHA, "\"alpha\""},
        {TEST_ENUM_GAMMA, "\"gamma\""},
        {TEST_ENUM__MAX, nullptr},
        {-1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        ZObject *out = nullptr;
        Visitor *v = zobject_output_visitor_new(&out);
        int value = c.value;
        Error *err = nullptr;
        bool ok = visit_type_enum(v, "e", &value, &TestEnum_lookup, &err);
        if (c.json) {
            ASSERT_TRUE(ok);
            visit_complete(v, &out);
            ZString *json = zobject_to_json(out);
            EXPECT_STREQ(zstring_get_str(json), c.json);
            zobject_unref(json);
        } else {
            EXPECT_FALSE(ok);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_message(err), "Invalid parameter 'e'");
            error_free(err);
        }
        visit_free(v);
        zobject_unref(out);
    }
}

TEST(VisitCoreTest, DeallocationLeavesEnumerationsAlone)
{
    Visitor *v = zapi_dealloc_visitor_new();
    // Even a value outside the table is not looked at.
    int value = 99;
    EXPECT_TRUE(visit_type_enum(v, "e", &value, &TestEnum_lookup, &error_abort));
    EXPECT_EQ(value, 99);
    visit_free(v);
}

TEST(VisitCoreTest, OptionalOnAnOutputVisitorKeepsTheCallersFlag)
{
    ZObject *out = nullptr;
    Visitor *v = zobject_output_visitor_new(&out);
    for (bool flag : {false, true}) {
        bool present = flag;
        EXPECT_EQ(visit_optional(v, "m", &present), flag);
        EXPECT_EQ(present, flag);
    }
    visit_free(v);
}

TEST(VisitCoreTest, OptionalOnAnInputVisitorTellsPresence)
{
    std::string msg = visit_json("{'here': 1}", [](Visitor *v, Error **errp) {
        EXPECT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, errp));
        bool here = false;
        bool gone = true;
        EXPECT_TRUE(visit_optional(v, "here", &here));
        EXPECT_FALSE(visit_optional(v, "gone", &gone));
        EXPECT_TRUE(here);
        EXPECT_FALSE(gone);
        int64_t i;
        EXPECT_TRUE(visit_type_int(v, "here", &i, errp));
        bool ok = visit_check_struct(v, errp);
        visit_end_struct(v, nullptr);
        return ok;
    });
    EXPECT_EQ(msg, "");
}

TEST(VisitCoreTest, FreeOfNullDoesNothing)
{
    visit_free(nullptr);
}

TEST(VisitCoreTest, SizeFallsBackToUint64)
{
    // The strict input visitor has no size slot: sizes read as uint64.
    uint64_t size = 0;
    std::string msg = visit_json("-1", [&](Visitor *v, Error **errp) {
        return visit_type_size(v, nullptr, &size, errp);
    });
    EXPECT_EQ(msg, "");
    EXPECT_EQ(size, UINT64_MAX);

    msg = visit_json("'1K'", [&](Visitor *v, Error **errp) {
        return visit_type_size(v, nullptr, &size, errp);
    });
    EXPECT_EQ(msg, "Parameter '<anonymous>' expects uint64");
}

TEST(VisitCoreTest, IsInputOnlyForTheInputKind)
{
    ZObject *out = nullptr;
    Visitor *o = zobject_output_visitor_new(&out);
    Visitor *d = zapi_dealloc_visitor_new();
    ZObject *obj = zobject_from_json("1", &error_abort);
    Visitor *i = zobject_input_visitor_new(obj);
    zobject_unref(obj);
    EXPECT_TRUE(visit_is_input(i));
    EXPECT_FALSE(visit_is_input(o));
    EXPECT_FALSE(visit_is_input(d));
    visit_free(i);
    visit_free(o);
    visit_free(d);
}

TEST(VisitCoreTest, EnabledEventPrintsItsLine)
{
    module_call_init(MODULE_INIT_TRACE);
    char *dir = g_dir_make_tmp("test-visit-core-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string log_path = std::string(dir) + "/log";
    zyva_set_log_filename(log_path.c_str(), &error_abort);
    zyva_set_log(LOG_TRACE);
    TraceEvent *ev = trace_find_event("visit_type_int");
    ASSERT_NE(ev, nullptr);
    trace_event_switch(ev, true);

    int64_t value = 5;
    ZObject *out = nullptr;
    Visitor *v = zobject_output_visitor_new(&out);
    visit_type_int(v, "count", &value, &error_abort);
    visit_free(v);

    trace_event_switch(ev, false);
    zyva_log_flush();
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    char *want = g_strdup_printf(":visit_type_int v=%p name=count obj=%p\n",
                                 static_cast<void *>(v), static_cast<void *>(&value));
    EXPECT_NE(text.str().find(want), std::string::npos) << text.str();
    g_free(want);

    zyva_log_close();
    unlink(log_path.c_str());
    rmdir(dir);
    g_free(dir);
}

} // namespace
