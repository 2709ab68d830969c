// Enumeration names and schema-style names.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "util/error.h"
#include "zapi/util.h"

namespace {

constexpr const char *names[] = {"on", "off", "auto", "off"};
const ZEnumLookup lookup = {names, 4};

TEST(ZapiEnumTest, Parse)
{
    const struct {
        const char *text;
        int def;
        int result;
        bool error;
    } cases[] = {
        {"on", -1, 0, false},
        {"auto", -1, 2, false},
        // The first of two equal names wins.
        {"off", -1, 1, false},
        {"On", 5, 5, true},
        {"", -1, -1, true},
        {"autox", 9, 9, true},
        {nullptr, -1, -1, false},
        {nullptr, 3, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        Error *err = nullptr;
        EXPECT_EQ(zapi_enum_parse(&lookup, c.text, c.def, &err), c.result);
        EXPECT_EQ(err != nullptr, c.error);
        if (err) {
            EXPECT_EQ(std::string(error_get_message(err)),
                      std::string("invalid parameter value: ") + c.text);
            error_free(err);
        }
    }
}

TEST(ZapiEnumTest, Lookup)
{
    EXPECT_STREQ(zapi_enum_lookup(&lookup, 0), "on");
    EXPECT_STREQ(zapi_enum_lookup(&lookup, 3), "off");
}

TEST(ZapiEnumDeathTest, LookupOutsideTheTableIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(zapi_enum_lookup(&lookup, 4), "val >= 0");
    EXPECT_DEATH(zapi_enum_lookup(&lookup, -1), "val >= 0");
}

TEST(ParseZapiNameTest, Table)
{
    const struct {
        const char *name;
        bool complete;
        int result;
    } cases[] = {
        {"foo-bar", true, 7},
        {"foo bar", false, 3},
        {"foo bar", true, -1},
        {"__vendor.example_foo", true, 20},
        {"___foo", true, 6},
        {"__org-9_a_b", true, 11},
        {"_foo", true, -1},
        {"__vendor", true, -1},
        {"__vendor_", true, -1},
        {"__vendor_1x", true, -1},
        {"1abc", false, -1},
        {"", false, -1},
        {"a", true, 1},
        {"Z9_-", true, 4},
        {"a.b", false, 1},
        {"a.b", true, -1},
        {"\xc3\xa9t\xc3\xa9", false, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_zapi_name(c.name, c.complete), c.result);
    }
}

} // namespace
