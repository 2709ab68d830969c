// Typed property kinds and the value accessors: text forms, value kinds,
// calendar times, integer fields, aliases and links.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "zapi-gen/zapi-builtin-visit.h"
#include "zapi/visitor.h"
#include "zobject/zdict.h"
#include "zobject/znum.h"
#include "zom-test.h"

namespace {

// Drives the typed property helpers of the object model through one test type whose instance
// fields back the properties. Small hooks read and write those fields through a checked cast, and
// the instance and class initialisers attach the hooks under their property names. Registration is
// queued by type_init and run by zom_test_init, so it has to happen before the fixture creates its
// object. The tests then go in by text, by typed accessor or by value object, and compare the
// result, the field behind it or the error text. The fixture places its object under the root,
// which is what lets links and aliases be checked by path.
const char *const mode_names[] = {"alpha", "beta", "gamma"};
// The count has to match the array. A mode value is an index into it, so mode 2 reads as "gamma".
const ZEnumLookup mode_lookup = {mode_names, 3};

// A fixed instant and its broken-down form from the C library.
constexpr time_t fixed_time = 1234567890;

// The Object comes first, so the object's address is also the address of this record. typed_init
// assigns no field; TextForms expects an unset u8 to print as 0, so the tests lean on the instance
// memory starting out zeroed.
struct Typed {
    Object parent_obj;
    char *str;
    bool flag;
    int mode;
    int64_t i64;
    uint64_t u64;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    Object *link;
};

Typed *TYPED(Object *obj)
{
    return OBJECT_CHECK(Typed, obj, "zt-typed");
}

char *get_str(Object *obj, Error **errp)
{
    // Hands out a copy, so the field stays owned by the object. A field that was never set is
    // null, and g_strdup turns null into null.
    return g_strdup(TYPED(obj)->str);
}

void set_str(Object *obj, const char *value, Error **errp)
{
    // Frees the previous text so that repeated sets don't leak; g_free accepts the null of a first
    // set.
    g_free(TYPED(obj)->str);
    TYPED(obj)->str = g_strdup(value);
}

bool get_flag(Object *obj, Error **errp)
{
    return TYPED(obj)->flag;
}

void set_flag(Object *obj, bool value, Error **errp)
{
    TYPED(obj)->flag = value;
}

int get_mode(Object *obj, Error **errp)
{
    return TYPED(obj)->mode;
}

void set_mode(Object *obj, int value, Error **errp)
{
    TYPED(obj)->mode = value;
}

void get_tm(Object *obj, struct tm *tm, Error **errp)
{
    // Uses UTC, so the result doesn't depend on the time zone of the machine. The calendar test
    // makes the same call to get its expected members.
    gmtime_r(&fixed_time, tm);
}

bool get_failing(Object *obj, Error **errp)
{
    // The returned false is also a valid value, so a caller can tell the failure only by the
    // error.
    error_set_generic(errp, "no value");
    return false;
}

void access_i64(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // Serves as both getter and setter. The visitor gets the address of the field, and its
    // direction decides whether the field is read out or written.
    visit_type_int64(v, name, &TYPED(obj)->i64, errp);
}

void access_u64(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    visit_type_uint64(v, name, &TYPED(obj)->u64, errp);
}

void typed_init(Object *obj)
{
    // Needed because the integer pointer properties and the link below are given addresses inside
    // this instance.
    Typed *t = TYPED(obj);
    object_property_add_str(obj, "str", get_str, set_str, &error_abort);
    // Shares the getter of "str" but has no setter, so it shows the same field while writes are
    // refused.
    object_property_add_str(obj, "str-ro", get_str, nullptr, &error_abort);
    object_property_add_bool(obj, "flag", get_flag, set_flag, &error_abort);
    object_property_add_enum(obj, "mode", "ZtMode", &mode_lookup, get_mode, set_mode,
                             &error_abort);
    object_property_add_tm(obj, "when", get_tm, &error_abort);
    object_property_add_bool(obj, "failing", get_failing, nullptr, &error_abort);
    object_property_add(obj, "i64", "int64", access_i64, access_i64, nullptr, nullptr,
                        &error_abort);
    object_property_add(obj, "u64", "uint64", access_u64, access_u64, nullptr, nullptr,
                        &error_abort);
    // These forms take an address instead of hooks and give read access: the value is fetched from
    // the field at get time, and TextForms expects a write to "u8" to be refused.
    object_property_add_uint8_ptr(obj, "u8", &t->u8, &error_abort);
    object_property_add_uint16_ptr(obj, "u16", &t->u16, &error_abort);
    object_property_add_uint32_ptr(obj, "u32", &t->u32, &error_abort);
    // A second, read-only view of the field that "u64" can write.
    object_property_add_uint64_ptr(obj, "u64-ro", &t->u64, &error_abort);
    // The link owns a reference to its target: setting it raises the target's count, and the flag
    // has that reference dropped when the property is released.
    object_property_add_link(obj, "link", TYPE_OBJECT, &t->link, object_property_allow_set_link,
                             OBJ_PROP_LINK_UNREF_ON_RELEASE, &error_abort);
}

void typed_finalize(Object *obj)
{
    // The link needs no handling here, because its property was added with the flag that drops the
    // reference.
    g_free(TYPED(obj)->str);
}

uint32_t shared_counter = 77;

void typed_class_init(ObjectClass *klass, void *data)
{
    // Reuses the instance hooks, so "class-flag" and "flag" are two names for one field. Setting
    // either is visible through the other.
    object_class_property_add_bool(klass, "class-flag", get_flag, set_flag, &error_abort);
    object_class_property_add_enum(klass, "class-mode", "ZtMode", &mode_lookup, get_mode,
                                   nullptr, &error_abort);
    // Points at a global rather than into an instance, so instances of the type report the same
    // number.
    object_class_property_add_uint32_ptr(klass, "shared", &shared_counter, &error_abort);
}

const TypeRegistration typed_info = {
    .name = "zt-typed",
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(Typed),
    .instance_init = typed_init,
    .instance_finalize = typed_finalize,
    .class_init = typed_class_init,
};

void register_test_types()
{
    type_register_static(&typed_info);
}

} // namespace

type_init(register_test_types)

namespace {

class ZomTypedPropertyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zom_test_init();
        obj = object_new("zt-typed");
        object_property_add_child(object_get_root(), "zt-typed-obj", obj, &error_abort);
        // The child property holds its own reference, so giving up the creator's leaves the root
        // as the holder. Unparenting in TearDown then releases the object and frees its name for
        // the next test.
        object_unref(obj);
    }
    void TearDown() override { object_unparent(obj); }

    std::string print(const char *name, bool human = false)
    {
        Error *err = nullptr;
        // The human form decorates the value: strings gain quotes and integers a hexadecimal copy.
        // A null result is turned into "error: " plus the message, so one comparison covers both
        // outcomes.
        char *s = object_property_print(obj, name, human, &err);
        if (!s) {
            return "error: " + take_error(err);
        }
        std::string r = s;
        g_free(s);
        return r;
    }

    std::string parse(const char *name, const char *text)
    {
        Error *err = nullptr;
        object_property_parse(obj, text, name, &err);
        return take_error(err);
    }

    Object *obj = nullptr;
};

TEST_F(ZomTypedPropertyTest, TextForms)
{
    // The rows run in order on one object, so a refused row expects the value left by an earlier
    // one: "maybe" leaves the flag true, and "delta" leaves the mode at gamma.
    const struct {
        const char *name;
        const char *text;
        const char *error; // "" for success
        const char *printed;
    } cases[] = {
        {"str", "hello, world", "", "hello, world"},
        {"str", "", "", ""},
        {"flag", "yes", "", "true"},
        {"flag", "OFF", "", "false"},
        {"flag", "true", "", "true"},
        {"flag", "maybe", "Invalid parameter type for 'flag', expected: boolean", "true"},
        {"mode", "gamma", "", "gamma"},
        {"mode", "delta", "Invalid parameter 'delta'", "gamma"},
        {"mode", "Beta", "Invalid parameter 'Beta'", "gamma"},
        {"i64", "-5", "", "-5"},
        {"i64", "0x10", "", "16"},
        {"u64", "18446744073709551615", "", "18446744073709551615"},
        {"u8", "1", "Insufficient permission to perform this operation", "0"},
        {"str-ro", "x", "Insufficient permission to perform this operation", ""},
        {"type", "x", "Insufficient permission to perform this operation", "zt-typed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        EXPECT_EQ(parse(c.name, c.text), c.error);
        EXPECT_EQ(print(c.name), c.printed);
    }
    // The last accepted write to "str" was the empty text, which the human form shows as a pair of
    // quotes.
    EXPECT_EQ(print("str", true), "\"\"");
    EXPECT_EQ(print("failing"), "error: no value");
    EXPECT_STREQ(object_property_get_type(obj, "mode", nullptr), "ZtMode");
    EXPECT_STREQ(object_property_get_type(obj, "when", nullptr), "struct tm");
}

TEST_F(ZomTypedPropertyTest, IntegerFieldsAreReadAtGetTime)
{
    Typed *t = TYPED(obj);
    // Fields are written directly, past the properties, to show that nothing was cached when the
    // properties were added. 4000000000 is above INT32_MAX, so a signed 32-bit step on the way
    // would show up.
    t->u8 = 200;
    t->u16 = 65535;
    t->u32 = 4000000000u;
    t->u64 = UINT64_MAX;
    const struct {
        const char *name;
        const char *type;
        uint64_t value;
    } cases[] = {
        {"u8", "uint8", 200},
        {"u16", "uint16", 65535},
        {"u32", "uint32", 4000000000u},
        {"u64-ro", "uint64", UINT64_MAX},
        {"shared", "uint32", 77},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(object_property_get_type(obj, c.name, nullptr), c.type);
        EXPECT_EQ(object_property_get_uint(obj, c.name, &error_abort), c.value);
    }
    // The class form publishes one value for every instance.
    shared_counter = 78;
    Object *other = object_new("zt-typed");
    EXPECT_EQ(object_property_get_uint(other, "shared", &error_abort), 78u);
    object_unref(other);
    // 200 is 12 * 16 + 8, hence 0xc8.
    EXPECT_EQ(print("u8", true), "200 (0xc8)");
}

TEST_F(ZomTypedPropertyTest, ValueAccessorsCheckTheValueKind)
{
    // Picks values outside the other kind's range: -1 has no unsigned form, and INT64_MAX + 1 is
    // the first value that no longer fits a signed 64-bit integer.
    TYPED(obj)->i64 = -1;
    TYPED(obj)->u64 = uint64_t(INT64_MAX) + 1;
    const struct {
        const char *name;
        char kind; // s, b, i, u
        const char *expected;
    } cases[] = {
        {"flag", 's', "string"},
        {"str", 'b', "boolean"},
        {"str", 'i', "int"},
        {"i64", 'u', "uint"},
        {"u64", 'i', "int"},
        {"flag", 'u', "uint"},
    };
    // On failure the accessors return null, false, -1 or 0 by kind. Except for null these are
    // possible values too, so the error text is checked for each row.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " as " + c.kind);
        Error *err = nullptr;
        switch (c.kind) {
        case 's':
            EXPECT_EQ(object_property_get_str(obj, c.name, &err), nullptr);
            break;
        case 'b':
            EXPECT_FALSE(object_property_get_bool(obj, c.name, &err));
            break;
        case 'i':
            EXPECT_EQ(object_property_get_int(obj, c.name, &err), -1);
            break;
        case 'u':
            EXPECT_EQ(object_property_get_uint(obj, c.name, &err), 0u);
            break;
        }
        EXPECT_EQ(take_error(err),
                  std::string("Invalid parameter type for '") + c.name + "', expected: " +
                      c.expected);
    }

    // The matching kinds.
    EXPECT_EQ(object_property_get_int(obj, "i64", &error_abort), -1);
    EXPECT_EQ(object_property_get_uint(obj, "u64", &error_abort), uint64_t(INT64_MAX) + 1);
    object_property_set_int(obj, INT64_MIN, "i64", &error_abort);
    EXPECT_EQ(TYPED(obj)->i64, INT64_MIN);
    object_property_set_uint(obj, 5, "u64", &error_abort);
    // The same property was refused as "int" above. The check goes by the value held, and 5 fits
    // both kinds.
    EXPECT_EQ(object_property_get_int(obj, "u64", &error_abort), 5);
    object_property_set_bool(obj, true, "flag", &error_abort);
    EXPECT_TRUE(object_property_get_bool(obj, "flag", &error_abort));
    object_property_set_str(obj, "text", "str", &error_abort);
    char *s = object_property_get_str(obj, "str", &error_abort);
    EXPECT_STREQ(s, "text");
    g_free(s);

    // Value objects are strict about kinds when setting, too.
    Error *err = nullptr;
    // Text parsing accepts "yes" for a boolean, but here the string travels as a string value and
    // no conversion is made.
    object_property_set_str(obj, "1", "flag", &err);
    EXPECT_NE(take_error(err), "");
    object_property_set_bool(obj, true, "absent", &err);
    EXPECT_EQ(take_error(err), "Property '.absent' not found");
}

TEST_F(ZomTypedPropertyTest, CalendarTimeIsARecordOfSixMembers)
{
    struct tm expected;
    gmtime_r(&fixed_time, &expected);

    // The caller owns the returned value. The dictionary below is the same object under another
    // type, so one unref at the end releases both.
    ZObject *value = object_property_get_as_value(obj, "when", &error_abort);
    ZDict *dict = zobject_to<ZDict>(value);
    ASSERT_NE(dict, nullptr);
    // struct tm also has weekday, day of year and daylight-saving members; the exact size shows
    // that they are left out.
    EXPECT_EQ(zdict_size(dict), 6u);
    const struct {
        const char *member;
        int value;
    } members[] = {
        {"tm_year", expected.tm_year}, {"tm_mon", expected.tm_mon},
        {"tm_mday", expected.tm_mday}, {"tm_hour", expected.tm_hour},
        {"tm_min", expected.tm_min},   {"tm_sec", expected.tm_sec},
    };
    for (const auto &m : members) {
        SCOPED_TRACE(m.member);
        EXPECT_EQ(zdict_get_int(dict, m.member), m.value);
    }
    zobject_unref(value);
}

TEST_F(ZomTypedPropertyTest, EnumerationsAsNumbers)
{
    TYPED(obj)->mode = 2;
    EXPECT_EQ(object_property_get_enum(obj, "mode", "ZtMode", &error_abort), 2);
    EXPECT_EQ(object_property_get_enum(obj, "class-mode", "ZtMode", &error_abort), 2);

    Error *err = nullptr;
    // The enum type name must match the one the property was added with. The 0 returned on failure
    // is also the index of "alpha", so the error has to be looked at.
    EXPECT_EQ(object_property_get_enum(obj, "mode", "Other", &err), 0);
    EXPECT_EQ(take_error(err), "Property mode on zt-typed is not 'Other' enum type");
    EXPECT_EQ(object_property_get_enum(obj, "absent", "ZtMode", &err), 0);
    EXPECT_EQ(take_error(err), "Property '.absent' not found");

    // The class form was given no setter.
    EXPECT_EQ(parse("class-mode", "alpha"), "Insufficient permission to perform this operation");
    EXPECT_EQ(parse("class-flag", "on"), "");
    EXPECT_TRUE(TYPED(obj)->flag);
}

TEST_F(ZomTypedPropertyTest, Links)
{
    Object *target = object_new("zt-typed");
    // The target is given a place in the tree because a link is set through the text of a path.
    object_property_add_child(obj, "target", target, &error_abort);
    object_unref(target);

    object_property_set_link(obj, target, "link", &error_abort);
    EXPECT_EQ(TYPED(obj)->link, target);
    EXPECT_EQ(object_property_get_link(obj, "link", &error_abort), target);
    // One reference belongs to the parent and one to the link. The get_link call above added none,
    // so its result is borrowed.
    EXPECT_EQ(target->ref, 2u);

    // None writes the empty text, which clears the link.
    object_property_set_link(obj, nullptr, "link", &error_abort);
    EXPECT_EQ(TYPED(obj)->link, nullptr);
    EXPECT_EQ(target->ref, 1u);
    EXPECT_EQ(object_property_get_link(obj, "link", &error_abort), nullptr);

    // Reading a text that names nothing.
    object_property_set_str(obj, "/zt-typed-obj/none", "str", &error_abort);
    Error *err = nullptr;
    // "str" isn't a link property, yet the accessor takes its text as a path and looks it up. The
    // failure is therefore a missing device, not a wrong type.
    EXPECT_EQ(object_property_get_link(obj, "str", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    EXPECT_EQ(take_error(err), "Device '/zt-typed-obj/none' not found");
}

TEST_F(ZomTypedPropertyTest, Aliases)
{
    Object *target = object_new("zt-typed");
    object_property_add_child(obj, "target", target, &error_abort);
    object_unref(target);
    object_property_set_description(target, "str", "the text", &error_abort);

    Object *front = object_new("zt-typed");
    object_property_add_child(obj, "front", front, &error_abort);
    object_unref(front);

    // A forwarded value property: its type text and description.
    object_property_add_alias(front, "alias-str", target, "str", &error_abort);
    ObjectProperty *alias = object_property_find(front, "alias-str", nullptr);
    EXPECT_STREQ(alias->type, "string");
    EXPECT_STREQ(alias->description, "the text");
    object_property_set_str(front, "via alias", "alias-str", &error_abort);
    // The write made on front lands in the target's field, since the alias stores no value of its
    // own.
    EXPECT_STREQ(TYPED(target)->str, "via alias");
    char *s = object_property_get_str(front, "alias-str", &error_abort);
    EXPECT_STREQ(s, "via alias");
    g_free(s);
    // A read-only target refuses through its own missing hook.
    object_property_add_alias(front, "alias-ro", target, "u8", &error_abort);
    Error *err = nullptr;
    object_property_parse(front, "1", "alias-ro", &err);
    EXPECT_EQ(take_error(err), "Insufficient permission to perform this operation");

    // An alias of a child is a link to it.
    object_property_add_alias(front, "alias-child", obj, "target", &error_abort);
    EXPECT_STREQ(object_property_get_type(front, "alias-child", nullptr), "link<zt-typed>");
    EXPECT_EQ(object_resolve_path_component(front, "alias-child"), target);
    EXPECT_EQ(object_resolve_path("/zt-typed-obj/front/alias-child", nullptr), target);
    s = object_property_print(front, "alias-child", false, &error_abort);
    // The printed path is the target's own place in the tree, not the route through the alias.
    EXPECT_STREQ(s, "/zt-typed-obj/target");
    g_free(s);
    // The alias link takes no reference, unlike "link", so the count is still the parent's one.
    EXPECT_EQ(target->ref, 1u);

    object_property_add_alias(front, "alias-none", target, "absent", &err);
    EXPECT_EQ(take_error(err), "Property '.absent' not found");
    EXPECT_EQ(object_property_find(front, "alias-none", nullptr), nullptr);
}

TEST_F(ZomTypedPropertyTest, Uint16ListsReadBackFromText)
{
    // Ranges are expanded and the result comes back in ascending order: "8,1-3" gives 1, 2, 3, 8.
    // The list belongs to the caller, who frees it below.
    object_property_set_str(obj, "8,1-3", "str", &error_abort);
    uint16List *list = nullptr;
    object_property_get_uint16_list(obj, "str", &list, &error_abort);
    std::vector<uint16_t> values;
    for (uint16List *e = list; e; e = e->next) {
        values.push_back(e->value);
    }
    EXPECT_EQ(values, (std::vector<uint16_t>{1, 2, 3, 8}));
    zapi_free_uint16List(list);

    // 70000 is above the 16-bit limit of 65535. The good first element is dropped as well: the
    // list stays null and there is nothing to free.
    object_property_set_str(obj, "1,70000", "str", &error_abort);
    list = nullptr;
    Error *err = nullptr;
    object_property_get_uint16_list(obj, "str", &list, &err);
    EXPECT_NE(take_error(err), "");
    EXPECT_EQ(list, nullptr);
}

TEST_F(ZomTypedPropertyTest, ValuesRoundTripThroughValueObjects)
{
    ZNum *n = znum_from_int(-42);
    object_property_set_from_value(obj, n, "i64", &error_abort);
    // The test still owns its number after the set and gives it up before looking at the field.
    zobject_unref(n);
    EXPECT_EQ(TYPED(obj)->i64, -42);

    ZObject *v = object_property_get_as_value(obj, "i64", &error_abort);
    ASSERT_NE(zobject_to<ZNum>(v), nullptr);
    EXPECT_EQ(znum_get_int(zobject_to<ZNum>(v)), -42);
    zobject_unref(v);

    Error *err = nullptr;
    EXPECT_EQ(object_property_get_as_value(obj, "failing", &err), nullptr);
    EXPECT_EQ(take_error(err), "no value");
}

} // namespace
