// The generated bindings of a test schema that uses every construct: records
// with base chains and reserved names, every built-in list, flat unions with
// shared and empty variants, a simple union with record, scalar, enumeration
// and list branches, alternates, commands of every shape, events with and
// without data, and the introspection data.
#include "util/osdep.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"
#include "zapi-test-gen/zapi-commands-test.h"
#include "zapi-test-gen/zapi-commands.h"
#include "zapi-test-gen/zapi-events-test.h"
#include "zapi-test-gen/zapi-introspect.h"
#include "zapi-test-gen/zapi-visit-test.h"
#include "zapi/clone-visitor.h"
#include "zapi/dealloc-visitor.h"
#include "zapi/zmp-event.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zlist.h"
#include "zobject/zlit.h"
#include "zobject/znull.h"
#include "zobject/zstring.h"

namespace {

// The JSON text is copied into a std::string before the ZString is released, so the result stays
// valid on its own and callers have nothing to free.
std::string json_text(const ZObject *obj)
{
    ZString *str = zobject_to_json(obj);
    std::string text = zstring_get_str(str);
    zobject_unref(str);
    return text;
}

// Parse errors go to error_abort, which is why callers use the result without a check. The caller
// owns the returned tree and must unref it. Test texts may use single quotes, which keeps the C++
// literals free of escapes.
ZObject *parse(const char *json)
{
    return zobject_from_json(json, &error_abort);
}

// Takes the message out of *err and leaves *err null, so the same variable can serve the next
// call. When no error was set it returns a marker text, so a test that expected a failure shows a
// readable mismatch instead of reading through a null pointer.
std::string take_message(Error **err)
{
    if (!*err) {
        return "(no error)";
    }
    std::string msg = error_get_message(*err);
    error_free_and_clear(err);
    return msg;
}

// Reads a TestAll from JSON through the strict input visitor.
TestAll *read_all(const char *json, Error **errp)
{
    ZObject *in = parse(json);
    Visitor *v = zobject_input_visitor_new(in);
    // Starts as null because the callers check for null after a failed visit as well as for a
    // record after a good one.
    TestAll *obj = nullptr;
    visit_type_TestAll(v, nullptr, &obj, errp);
    // The visitor was created on this tree, so it goes first and the tree after it. The record
    // must not depend on either, since the caller uses it after both are released.
    visit_free(v);
    zobject_unref(in);
    return obj;
}

// Turns a record back into a tree that the caller must unref. The record stays the caller's; only
// the address of the local pointer is passed, because the visit functions take a pointer to the
// object pointer.
ZObject *write_all(TestAll *obj)
{
    ZObject *out = nullptr;
    Visitor *v = zobject_output_visitor_new(&out);
    visit_type_TestAll(v, nullptr, &obj, &error_abort);
    // The result is handed over at completion, with the same address that was given when the
    // visitor was created. Reading out before this step, or freeing the visitor first, would lose
    // the tree.
    visit_complete(v, &out);
    visit_free(v);
    return out;
}

// Every construct, without any-values (which cannot be cloned).
constexpr const char *kFull = R"({
    'flat': {'kind': 'one', 'common': 'c', 'name': 'n', 'e': 'beta-two'},
    'named': {'tag': 'three', 'id': 1, 'class': 'k', 'default': 'd', 'namespace': true,
              'linux': -5, 'unix': 255, 'errno': -32768, 'template': 'DeltaFour'},
    'simple': {'type': 'choice', 'data': 'gamma.three'},
    'simples': [{'type': 'record', 'data': {'name': 'x'}},
                {'type': 'number', 'data': -7},
                {'type': 'text', 'data': 'hi'},
                {'type': 'strings', 'data': ['a', 'b']}],
    'alt': {'name': 'r', 'e': 'alpha'},
    'alts': [1, true, 'str', {'kind': 'three', 'common': 'z'}],
    'derived': {'id': -1, 'namespace': false, 'unix': 0, 'errno': 32767},
    'lists': {'strs': ['a', ''], 'numbers': [1.5, -2.25], 'ints': [-9223372036854775808],
              'int8s': [-128, 127], 'int16s': [-32768, 32767],
              'int32s': [-2147483648, 2147483647], 'int64s': [9223372036854775807],
              'uint8s': [255], 'uint16s': [65535], 'uint32s': [4294967295],
              'uint64s': [18446744073709551615], 'sizes': [0, 4096],
              'bools': [true, false], 'nulls': [null, null], 'enums': ['alpha', 'DeltaFour'],
              'records': [{}, {}]},
    'empty': {},
    'flats': [{'kind': 'two', 'name': 'second'}, {'kind': 'three'}]
})";

// Checks kFull in two ways: single members are read directly from the C structs, then the whole
// record is written out and compared with a tree parsed from the same text. The second check
// covers the members that the first one doesn't name.
TEST(ZapiGenRecords, FullRecordRoundTripsThroughInputAndOutput)
{
    // A parse of its own, because read_all releases the tree it reads from and the comparison at
    // the end still needs one.
    ZObject *in = parse(kFull);
    TestAll *obj = read_all(kFull, &error_abort);
    ASSERT_NE(obj, nullptr);

    // The layout the C side sees: bases first, reserved names prefixed,
    // variants by value, presence flags before optional members.
    ASSERT_TRUE(obj->has_named);
    EXPECT_EQ(obj->named->tag, TEST_KIND_THREE);
    // Variants are held by value in the union, so this is a reference into named, valid only until
    // obj is freed. Reading u.three is right only because the tag was checked to be
    // TEST_KIND_THREE.
    const TestDerived &d = obj->named->u.three;
    EXPECT_EQ(d.id, 1);
    EXPECT_TRUE(d.has_z_class);
    EXPECT_STREQ(d.z_class, "k");
    EXPECT_STREQ(d.z_default, "d");
    EXPECT_TRUE(d.z_namespace);
    EXPECT_TRUE(d.has_z_linux);
    EXPECT_EQ(d.z_linux, -5);
    EXPECT_EQ(d.z_unix, 255);
    EXPECT_EQ(d.z_errno, -32768);
    EXPECT_EQ(d.z_template, TEST_ENUM_DELTA_FOUR);
    EXPECT_EQ(obj->flat->kind, TEST_KIND_ONE);
    EXPECT_EQ(obj->flat->u.one.e, TEST_ENUM_BETA_TWO);
    EXPECT_EQ(obj->simple->type, TEST_SIMPLE_KIND_CHOICE);
    EXPECT_EQ(obj->simple->u.choice.data, TEST_ENUM_GAMMA_THREE);
    // The list is linked, so one next reaches the second element, {'type': 'number', 'data': -7}.
    EXPECT_EQ(obj->simples->next->value->u.number.data, -7);
    // Three steps lead to the fourth element, the 'strings' branch; its data is itself a list
    // ['a', 'b'], and one more step gives "b".
    EXPECT_STREQ(obj->simples->next->next->next->value->u.strings.data->next->value, "b");
    EXPECT_EQ(obj->alt->type, ZTYPE_ZDICT);
    EXPECT_STREQ(obj->alt->u.r.name, "r");
    // An alternate has no tag in the JSON. Its type field records which kind of value was found,
    // so the number 1 gives ZTYPE_ZNUM, while the object in the fourth place is read into u.flat.
    EXPECT_EQ(obj->alts->value->type, ZTYPE_ZNUM);
    EXPECT_EQ(obj->alts->next->next->next->value->u.flat.kind, TEST_KIND_THREE);
    // The 'derived' text has no 'linux' member, so its flag must be false. The comparison below
    // also depends on this, as a member written without its flag would make the output differ from
    // the input.
    EXPECT_FALSE(obj->derived->has_z_linux);
    // 18446744073709551615 is above INT64_MAX, so it survives only if the parser and the visitor
    // keep unsigned values apart from signed ones.
    EXPECT_EQ(obj->lists->uint64s->value, UINT64_MAX);
    EXPECT_EQ(obj->lists->enums->next->value, TEST_ENUM_DELTA_FOUR);
    EXPECT_EQ(obj->flats->next->value->kind, TEST_KIND_THREE);
    // A record that names a base can be used as the base.
    const TestBase *base = &obj->named->u.three;
    EXPECT_EQ(base->id, 1);

    ZObject *out = write_all(obj);
    EXPECT_TRUE(zobject_is_equal(in, out)) << json_text(out);
    zobject_unref(out);
    zobject_unref(in);
    zapi_free_TestAll(obj);
}

// Values of type any keep the parsed object itself in the record. The input tree, the output tree
// and the record are released separately at the end, so a reference missing in one of them would
// show up there as a use after free.
TEST(ZapiGenRecords, AnyValuesRoundTripAndAreReleased)
{
    constexpr const char *json =
        "{'lists': {'anys': [1, 'x', {'k': [null, true]}], 'nulls': [null]}}";
    ZObject *in = parse(json);
    TestAll *obj = read_all(json, &error_abort);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(zobject_type(obj->lists->anys->next->next->value), ZTYPE_ZDICT);
    // Compares pointers, not contents: a null list element must be the object that znull_get()
    // returns.
    EXPECT_EQ(obj->lists->nulls->value, znull_get());
    ZObject *out = write_all(obj);
    EXPECT_TRUE(zobject_is_equal(in, out)) << json_text(out);
    zobject_unref(out);
    zobject_unref(in);
    zapi_free_TestAll(obj);
}

// Compares addresses at several depths, namely the record, a nested record, a string inside a
// variant, the data of a simple union branch and an alternate. Equal addresses would mean that the
// copy shares memory with the original.
TEST(ZapiGenRecords, CloneIsDeepAndEqual)
{
    ZObject *in = parse(kFull);
    TestAll *obj = read_all(kFull, &error_abort);
    TestAll *copy = zapi_clone(obj, visit_type_TestAll);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, obj);
    EXPECT_NE(copy->named, obj->named);
    EXPECT_NE(copy->named->u.three.z_class, obj->named->u.three.z_class);
    EXPECT_NE(copy->simples->value->u.record.data, obj->simples->value->u.record.data);
    EXPECT_NE(copy->alt, obj->alt);
    // The copy stands alone once the original is gone.
    zapi_free_TestAll(obj);
    // Writing comes after the original is freed on purpose. A pointer still shared with it would
    // be read after its release here, and released twice when the copy is freed.
    ZObject *out = write_all(copy);
    EXPECT_TRUE(zobject_is_equal(in, out)) << json_text(out);
    zobject_unref(out);
    zobject_unref(in);
    zapi_free_TestAll(copy);
    // A null source clones to null. The template argument has to be spelled out because nullptr
    // carries no type from which it could be deduced.
    EXPECT_EQ(zapi_clone<TestAll>(nullptr, visit_type_TestAll), nullptr);
}

TEST(ZapiGenRecords, AbsentOptionalMembersAreLeftOutAndNotFreed)
{
    // Pointers behind cleared presence flags are neither written nor freed.
    static char stale[] = "not owned";
    // A record on its own, not linked into the tree below. It covers the separate free function of
    // a variant type, with the optional members left at the zeros from g_new0.
    TestVariantOne *one = g_new0(TestVariantOne, 1);
    one->name = g_strdup("n");
    auto *flat = g_new0(TestFlat, 1);
    flat->kind = TEST_KIND_TWO;
    flat->has_common = false;
    flat->common = stale;
    flat->u.two.name = g_strdup("v");
    auto *all = g_new0(TestAll, 1);
    all->has_flat = true;
    all->flat = flat;
    all->has_alt = false;
    // Deliberately not a real TestAltRecord. It is harmless only while the cleared has_alt keeps
    // both the writer and the free function from following the pointer.
    all->alt = reinterpret_cast<TestAltRecord *>(stale);

    ZObject *out = write_all(all);
    // Only the members with a set flag and the mandatory ones remain: neither 'common' nor 'alt'
    // may appear, although both pointers are non-null.
    ZObject *want = parse("{'flat': {'kind': 'two', 'name': 'v'}}");
    EXPECT_TRUE(zobject_is_equal(want, out)) << json_text(out);
    zobject_unref(want);
    zobject_unref(out);
    zapi_free_TestAll(all);
    zapi_free_TestVariantOne(one);
}

// An empty list has no node to point to, so its pointer is null just like that of an absent list.
// The presence flag alone tells them apart: has_flats is true here, and that is what makes the
// writer produce [] instead of leaving the member out.
TEST(ZapiGenRecords, EmptyListIsNullAndWrittenAsArray)
{
    TestAll *obj = read_all("{'flats': [], 'lists': {'strs': []}}", &error_abort);
    ASSERT_NE(obj, nullptr);
    EXPECT_TRUE(obj->has_flats);
    EXPECT_EQ(obj->flats, nullptr);
    EXPECT_EQ(obj->lists->strs, nullptr);
    ZObject *out = write_all(obj);
    ZObject *want = parse("{'flats': [], 'lists': {'strs': []}}");
    EXPECT_TRUE(zobject_is_equal(want, out)) << json_text(out);
    zobject_unref(want);
    zobject_unref(out);
    zapi_free_TestAll(obj);
}

// Records, unions, alternates and lists are all covered, because callers free results without
// checking them first, for example after a failed read.
TEST(ZapiGenRecords, FreeFunctionsAcceptNull)
{
    zapi_free_TestAll(nullptr);
    zapi_free_TestFlat(nullptr);
    zapi_free_TestSimple(nullptr);
    zapi_free_TestAltRecord(nullptr);
    zapi_free_TestFlatList(nullptr);
    zapi_free_strList(nullptr);
    zapi_free_anyList(nullptr);
}

// A failure anywhere frees what was built (the sanitizer build checks) and
// gives the caller a null record.
TEST(ZapiGenRecords, PartialInputFailuresFreeEverything)
{
    struct Case {
        const char *json;
        const char *message;
    };
    // The messages differ in how they name the place. Type errors and missing or unexpected
    // members give the full path, as in 'flats[1].name'. Range errors give only the member's own
    // name, so 256 for a uint8_t is reported as 'unix' and not 'named.unix', and a list element,
    // which has no name, is reported as 'null'. Several cases fail only in a later element or
    // member, when earlier ones have already been allocated.
    const Case cases[] = {
        {"{'flats': [{'kind': 'one', 'name': 'a'}, {'kind': 'one'}]}",
         "Parameter 'flats[1].name' is missing"},
        {"{'named': {'tag': 'three', 'id': 1, 'class': 'x', 'namespace': true, 'unix': 256, "
         "'errno': 0}}",
         "Parameter 'unix' expects uint8_t"},
        {"{'derived': {'id': 1, 'namespace': true, 'unix': 1, 'errno': 32768}}",
         "Parameter 'errno' expects int16_t"},
        {"{'alt': 1}", "Invalid parameter type for 'alt', expected: TestAltRecord"},
        {"{'alt': 'omega'}", "Invalid parameter 'omega'"},
        {"{'alt': {'name': 1}}", "Invalid parameter type for 'alt.name', expected: string"},
        {"{'alts': [1, [2]]}", "Invalid parameter type for 'null', expected: TestAltScalar"},
        {"{'alts': [1.5]}", "Invalid parameter type for 'alts[0]', expected: integer"},
        {"{'simple': {'type': 'nope', 'data': 1}}", "Invalid parameter 'nope'"},
        {"{'simple': {'type': 'number', 'data': 'x'}}",
         "Invalid parameter type for 'simple.data', expected: integer"},
        {"{'simple': {'type': 'record'}}", "Parameter 'simple.data' is missing"},
        {"{'simples': [{'type': 'text', 'data': 't'}, {'type': 'record', 'data': {}}]}",
         "Parameter 'simples[1].data.name' is missing"},
        {"{'flat': {'kind': 'four'}}", "Invalid parameter 'four'"},
        {"{'flat': {'kind': 'three', 'name': 'x'}}", "Parameter 'flat.name' is unexpected"},
        {"{'empty': {'x': 1}}", "Parameter 'empty.x' is unexpected"},
        {"{'lists': {'strs': ['a'], 'ints': [1, 'x']}}",
         "Invalid parameter type for 'lists.ints[1]', expected: integer"},
        {"{'lists': {'nulls': [null, 0]}}",
         "Invalid parameter type for 'lists.nulls[1]', expected: null"},
        {"{'lists': {'anys': [{'a': 1}], 'uint16s': [65536]}}",
         "Parameter 'null' expects uint16_t"},
        {"{'lists': {'records': [{}, 1]}}",
         "Invalid parameter type for 'lists.records[1]', expected: object"},
        {"{'derived': {'id': 1, 'class': 'c', 'default': 'd', 'namespace': true, 'errno': 0}}",
         "Parameter 'derived.unix' is missing"},
        {"{'flats': {'kind': 'one'}}", "Invalid parameter type for 'flats', expected: array"},
        {"{'bogus': 1}", "Parameter 'bogus' is unexpected"},
    };
    for (const Case &c : cases) {
        // Declared inside the loop so that each case starts with a null Error, as a call that
        // reports through errp expects.
        Error *err = nullptr;
        TestAll *obj = read_all(c.json, &err);
        // The record must be null even when most of it had been built before the failure. The
        // tests have no handle with which to free a partial record, so the visit has to do it.
        EXPECT_EQ(obj, nullptr) << c.json;
        EXPECT_EQ(take_message(&err), c.message) << c.json;
    }
}

// Visits the alternate as the root, with a null name. The root is the list [1] itself, a kind of
// value for which TestAltRecord has no branch, and the message must print 'null' in place of the
// missing name.
TEST(ZapiGenRecords, AlternateWithoutNameReportsNull)
{
    ZObject *in = parse("[1]");
    Visitor *v = zobject_input_visitor_new(in);
    TestAltRecord *alt = nullptr;
    Error *err = nullptr;
    EXPECT_FALSE(visit_type_TestAltRecord(v, nullptr, &alt, &err));
    EXPECT_EQ(alt, nullptr);
    EXPECT_EQ(take_message(&err), "Invalid parameter type for 'null', expected: TestAltRecord");
    visit_free(v);
    zobject_unref(in);
}

// A null in the input is a value of its own here and not an absent member. The alternate is
// allocated, picks its null branch and is written back as null.
TEST(ZapiGenRecords, AlternateNullBranchHoldsTheNullValue)
{
    TestAll *obj = read_all("{'alt': null}", &error_abort);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->alt->type, ZTYPE_ZNULL);
    EXPECT_EQ(obj->alt->u.n, znull_get());
    ZObject *out = write_all(obj);
    // Compares the exact text, including the space after the colon, so this also depends on the
    // format of zobject_to_json.
    EXPECT_EQ(json_text(out), "{\"alt\": null}");
    zobject_unref(out);
    zapi_free_TestAll(obj);
}

TEST(ZapiGenRecords, EnumerationNamesFollowTheListedOrder)
{
    // The enumerators index the lookup tables, so their values must run from 0 without gaps, with
    // __MAX equal to the number of names. A wrong value stops the build instead of failing a test.
    static_assert(TEST_ENUM_ALPHA == 0 && TEST_ENUM_DELTA_FOUR == 3 && TEST_ENUM__MAX == 4);
    static_assert(TEST_SIMPLE_KIND_RECORD == 0 && TEST_SIMPLE_KIND__MAX == 5);
    // Built from the table's own size field, so an extra or missing entry changes the vector's
    // length and fails the comparison.
    const std::vector<std::string> names(TestEnum_lookup.array,
                                         TestEnum_lookup.array + TestEnum_lookup.size);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta-two", "gamma.three", "DeltaFour"}));
    EXPECT_STREQ(TestSimpleKind_lookup.array[4], "strings");
    EXPECT_EQ(ZType_lookup.size, ZTYPE__MAX);
    EXPECT_STREQ(ZType_lookup.array[ZTYPE_ZBOOL], "zbool");
}

// ---------------------------------------------------------------------------
// Commands

struct Seen {
    int no_args = 0;
    std::string text;
    bool has_number = false;
    // Starts at -1 because an absent number arrives as 0. A test that expects 0 therefore also
    // proves that the implementation ran.
    int64_t number = -1;
    bool has_derived = false;
    int64_t derived_id = 0;
    bool has_strings = false;
    int strings = 0;
    bool has_kind = false;
    // __MAX is not a kind, so it marks that nothing has been stored yet. The same holds for
    // flat_kind below.
    TestKind kind = TEST_KIND__MAX;
    // A shallow copy. Its pointers refer to the arguments of a call that has ended, so tests read
    // just its plain members after the dispatch; the text of z_class is kept separately in
    // boxed_class.
    TestDerived boxed = {};
    std::string boxed_class;
    TestKind flat_kind = TEST_KIND__MAX;
    std::vector<std::string> unboxed;
    int oob = 0;
};
// The implementations are free functions without a context argument, so they leave what they
// received in this global. The command fixture resets it before each test.
Seen seen;

} // namespace

// The implementations stand outside the unnamed namespace because the generated marshallers call
// them from another translation unit and need them to have external linkage.
void zmp_test_no_args(Error **errp)
{
    seen.no_args++;
}

// Records each argument with its presence flag, then builds a result that depends on text, so the
// reply shows that the argument arrived: 't' gives the name 't!'. The result belongs to the
// caller.
TestVariantOne *zmp_test_args(const char *text, bool has_number, int64_t number,
                              bool has_derived, TestDerived *derived, bool has_strings,
                              strList *strings, bool has_kind, TestKind kind, Error **errp)
{
    seen.text = text;
    seen.has_number = has_number;
    seen.number = number;
    seen.has_derived = has_derived;
    // The pointer may be read only when the flag is set; an absent record has no object behind it.
    seen.derived_id = has_derived ? derived->id : 0;
    seen.has_strings = has_strings;
    seen.strings = 0;
    // Runs without asking has_strings, so an absent list has to arrive as null, which ends the
    // loop at once and leaves the count at 0.
    for (strList *s = strings; s; s = s->next) {
        seen.strings++;
    }
    seen.has_kind = has_kind;
    seen.kind = kind;
    auto *ret = g_new0(TestVariantOne, 1);
    ret->name = g_strdup_printf("%s!", text);
    // Without the flag, e would be left out of the reply, whatever its value.
    ret->has_e = true;
    ret->e = TEST_ENUM_GAMMA_THREE;
    return ret;
}

TestVariantOneList *zmp_test_boxed(TestDerived *arg, Error **errp)
{
    // Copies the struct but not what it points to. The argument stays the caller's, which is why
    // the class text is copied separately on the next line.
    seen.boxed = *arg;
    seen.boxed_class = arg->has_z_class ? arg->z_class : "";
    TestVariantOneList *head = nullptr;
    for (int i = 0; i < 2; i++) {
        auto *node = g_new0(TestVariantOneList, 1);
        node->value = g_new0(TestVariantOne, 1);
        node->value->name = g_strdup_printf("n%d", i);
        // Each node goes in front of the earlier ones, so the list comes out reversed: n0 is made
        // first, and the reply is n1, n0.
        node->next = head;
        head = node;
    }
    return head;
}

void zmp_test_boxed_union(TestFlat *arg, Error **errp)
{
    seen.flat_kind = arg->kind;
}

// Takes the members of the record one by one, in the order base members first, with a flag before
// each optional one. Reserved names carry the prefix z_ here but not in the JSON.
int64_t zmp_test_unboxed(int64_t id, bool has_z_class, const char *z_class, bool has_z_default,
                         const char *z_default, bool z_namespace, bool has_z_linux,
                         int32_t z_linux, uint8_t z_unix, int16_t z_errno, bool has_z_template,
                         TestEnum z_template, Error **errp)
{
    // Every argument becomes one text, with "-" for an absent one, so a single comparison checks
    // values, flags and order together. The enumeration is stored as its number: 'gamma.three'
    // becomes "2".
    seen.unboxed = {std::to_string(id), has_z_class ? z_class : "-",
                    has_z_default ? z_default : "-", z_namespace ? "ns" : "-",
                    has_z_linux ? std::to_string(z_linux) : "-", std::to_string(z_unix),
                    std::to_string(z_errno), has_z_template ? std::to_string(z_template) : "-"};
    return id * 2;
}

char *zmp_test_str_result(Error **errp)
{
    return g_strdup("text");
}

ZObject *zmp_test_any_result(ZObject *value, Error **errp)
{
    if (zobject_type(value) == ZTYPE_ZNULL) {
        // No value and no error: the marshaller must not pass that on.
        return nullptr;
    }
    // The argument stays the caller's and the result is released separately, so returning the same
    // object needs a reference of its own. Without it the object would be released once too often.
    zobject_ref(value);
    return value;
}

TestEmpty *zmp_test_null_result(Error **errp)
{
    return nullptr;
}

TestVariantOne *zmp_test_fail(bool with_result, Error **errp)
{
    // Uses a class other than the generic one, so the test can see that the class travels to the
    // reply along with the message.
    error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", "d0");
    if (!with_result) {
        return nullptr;
    }
    // A result returned with an error is dropped (and freed) by the caller.
    auto *ret = g_new0(TestVariantOne, 1);
    ret->name = g_strdup("leaked?");
    return ret;
}

void test_oob_impl(Error **errp)
{
    seen.oob++;
}

// Returns a clone because the argument belongs to the caller, which frees it after the call.
// Handing back the same pointer would free one record twice. Since any-values cannot be cloned,
// the input must not contain them.
TestAll *zmp_test_echo(TestAll *all, Error **errp)
{
    return zapi_clone(all, visit_type_TestAll);
}

namespace {

class ZapiGenCommands : public testing::Test {
protected:
    void SetUp() override
    {
        // Both the record of calls and the registrations start afresh, so no test sees the traces
        // of another one.
        seen = Seen{};
        test_zmp_register_commands(&cmds_);
    }

    void TearDown() override
    {
        // Always takes the current first entry, because unregistering changes the list. The loop
        // ends only if each call really removes the command that it names.
        while (cmds_.first) {
            zmp_unregister_command(&cmds_, cmds_.first->name);
        }
    }

    // The reply to a request, both as JSON texts in the parser's form.
    void expect_reply(const char *request, const char *reply)
    {
        ZObject *req = parse(request);
        ZDict *got = zmp_dispatch(&cmds_, req);
        ZObject *want = parse(reply);
        ASSERT_NE(got, nullptr) << request;
        EXPECT_TRUE(zobject_is_equal(want, got)) << request << " -> " << json_text(got);
        zobject_unref(want);
        zobject_unref(got);
        zobject_unref(req);
    }

    ZmpCommandList cmds_ = {};
};

TEST_F(ZapiGenCommands, RegistrationListsGeneratedCommandsInSchemaOrder)
{
    std::vector<std::string> names;
    std::vector<unsigned> options;
    // Walks the list from its head, so the order of names is the order of registration as the list
    // keeps it.
    for (ZmpCommand *c = cmds_.first; c; c = c->next) {
        names.push_back(c->name);
        options.push_back(c->options);
    }
    // "test-by-monitor" has no marshaller: the monitor would register it.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "test-no-args", "test-args", "test-boxed", "test-boxed-union",
                         "test-unboxed", "test-str-result", "test-any-result",
                         "test-null-result", "test-fail", "test-oob", "test-echo"}));
    EXPECT_EQ(static_cast<int>(names.size()), test_zmp_registered_command_count);
    // The options line up with the names above by position: the tenth entry, test-oob, is the
    // single one with a flag.
    EXPECT_EQ(options, (std::vector<unsigned>{0, 0, 0, 0, 0, 0, 0, 0, 0, ZCO_ALLOW_OOB, 0}));
}

TEST_F(ZapiGenCommands, CommandWithoutArgumentsRefusesAnyMember)
{
    expect_reply("{'execute': 'test-no-args'}", "{'return': {}}");
    expect_reply("{'execute': 'test-no-args', 'arguments': {}}", "{'return': {}}");
    expect_reply("{'execute': 'test-no-args', 'arguments': {'x': 1}}",
                 "{'error': {'class': 'GenericError', 'desc': \"Parameter 'x' is unexpected\"}}");
    // Three requests were sent but only two calls counted, since the third is refused while its
    // arguments are read. Leaving out 'arguments' and passing an empty object are the same for the
    // command.
    EXPECT_EQ(seen.no_args, 2);
}

TEST_F(ZapiGenCommands, ArgumentsReachTheImplementationInOrder)
{
    expect_reply("{'execute': 'test-args', 'arguments': {'text': 't', 'number': 5, "
                 "'derived': {'id': 3, 'namespace': true, 'unix': 1, 'errno': 2}, "
                 "'strings': ['a', 'b', 'c'], 'kind': 'two'}}",
                 "{'return': {'name': 't!', 'e': 'gamma.three'}}");
    // The reply alone would show only the text. The remaining arguments don't influence it, so
    // they are checked through what the implementation stored.
    EXPECT_EQ(seen.text, "t");
    EXPECT_TRUE(seen.has_number);
    EXPECT_EQ(seen.number, 5);
    EXPECT_TRUE(seen.has_derived);
    EXPECT_EQ(seen.derived_id, 3);
    EXPECT_EQ(seen.strings, 3);
    EXPECT_EQ(seen.kind, TEST_KIND_TWO);
}

TEST_F(ZapiGenCommands, AbsentOptionalArgumentsArriveAsFalseAndZero)
{
    expect_reply("{'execute': 'test-args', 'arguments': {'text': 'u'}}",
                 "{'return': {'name': 'u!', 'e': 'gamma.three'}}");
    EXPECT_FALSE(seen.has_number);
    // The field held -1 before the call, so the 0 was really passed by the marshaller and is not
    // left over from the reset.
    EXPECT_EQ(seen.number, 0);
    EXPECT_FALSE(seen.has_derived);
    EXPECT_FALSE(seen.has_strings);
    EXPECT_FALSE(seen.has_kind);
    // Zero is also the number of the first kind, so an implementation must look at has_kind and
    // not at the value to learn whether the argument was given.
    EXPECT_EQ(seen.kind, 0);
}

TEST_F(ZapiGenCommands, ArgumentErrorsNeverReachTheImplementation)
{
    struct Case {
        const char *request;
        const char *desc;
    };
    // Arguments are read at the root, so members of the argument record appear without a prefix,
    // as in 'text', while a nested record adds its name, as in 'derived.errno'.
    const Case cases[] = {
        {"{'execute': 'test-args'}", "Parameter 'text' is missing"},
        {"{'execute': 'test-args', 'arguments': {'text': 1}}",
         "Invalid parameter type for 'text', expected: string"},
        {"{'execute': 'test-args', 'arguments': {'text': 't', 'kind': 'four'}}",
         "Invalid parameter 'four'"},
        {"{'execute': 'test-args', 'arguments': {'text': 't', 'extra': 1}}",
         "Parameter 'extra' is unexpected"},
        // A partial walk stores texts and lists: the sanitizer build checks
        // that the marshaller frees them.
        {"{'execute': 'test-args', 'arguments': {'text': 't', 'strings': ['a', 'b'], "
         "'derived': {'id': 1, 'class': 'c', 'namespace': true, 'unix': 1}}}",
         "Parameter 'derived.errno' is missing"},
        {"{'execute': 'test-boxed', 'arguments': {'id': 1, 'class': 'c'}}",
         "Parameter 'namespace' is missing"},
        {"{'execute': 'test-boxed-union', 'arguments': {'kind': 'one', 'common': 'c'}}",
         "Parameter 'name' is missing"},
        {"{'execute': 'test-unboxed', 'arguments': {'id': 1, 'namespace': 1}}",
         "Invalid parameter type for 'namespace', expected: boolean"},
        {"{'execute': 'test-any-result'}", "Parameter 'value' is missing"},
    };
    for (const Case &c : cases) {
        ZObject *req = parse(c.request);
        Error *err = nullptr;
        // Calls the inner dispatch function, which reports through errp, so the message can be
        // compared directly without taking a reply object apart.
        ZObject *ret = do_zmp_dispatch(&cmds_, req, &err);
        EXPECT_EQ(ret, nullptr) << c.request;
        EXPECT_EQ(take_message(&err), c.desc) << c.request;
        zobject_unref(req);
    }
    // These fields still hold their initial values after all the failed requests, which shows that
    // none of the implementations behind them was called.
    EXPECT_EQ(seen.text, "");
    EXPECT_TRUE(seen.unboxed.empty());
    EXPECT_EQ(seen.flat_kind, TEST_KIND__MAX);
}

TEST_F(ZapiGenCommands, BoxedCommandsTakeTheWholeRecord)
{
    expect_reply("{'execute': 'test-boxed', 'arguments': {'id': 7, 'class': 'c', "
                 "'namespace': true, 'unix': 9, 'errno': -1}}",
                 "{'return': [{'name': 'n1'}, {'name': 'n0'}]}");
    EXPECT_EQ(seen.boxed.id, 7);
    EXPECT_EQ(seen.boxed_class, "c");
    EXPECT_EQ(seen.boxed.z_unix, 9);
    EXPECT_EQ(seen.boxed.z_errno, -1);
    // The tag 'three' selects the empty variant, so the tag alone is a complete argument. The
    // command returns nothing, and its reply holds an empty object.
    expect_reply("{'execute': 'test-boxed-union', 'arguments': {'kind': 'three'}}",
                 "{'return': {}}");
    EXPECT_EQ(seen.flat_kind, TEST_KIND_THREE);
}

TEST_F(ZapiGenCommands, NamedArgumentRecordIsPassedMemberByMember)
{
    expect_reply("{'execute': 'test-unboxed', 'arguments': {'id': 21, 'default': 'd', "
                 "'namespace': true, 'linux': -3, 'unix': 4, 'errno': 5, "
                 "'template': 'gamma.three'}}",
                 "{'return': 42}");
    // The second entry is "-" because 'class' is missing from the request. The rest follows the
    // parameter order, and the reply 42 is twice the id 21.
    EXPECT_EQ(seen.unboxed,
              (std::vector<std::string>{"21", "-", "d", "ns", "-3", "4", "5", "2"}));
}

// Sends kFull through the whole chain: parser, input visitor, implementation with its clone,
// output visitor and reply. Argument and expected result come from the same constant, so any
// member lost on the way makes the trees differ.
TEST_F(ZapiGenCommands, WholeTreeRoundTripsThroughAMarshaller)
{
    std::string req = std::string("{'execute': 'test-echo', 'arguments': {'all': ") + kFull + "}}";
    std::string reply = std::string("{'return': ") + kFull + "}";
    expect_reply(req.c_str(), reply.c_str());
}

// Results that are not records are placed directly under 'return', with no object around them. For
// the any result, an object and a plain number are both tried.
TEST_F(ZapiGenCommands, ScalarAndAnyResults)
{
    expect_reply("{'execute': 'test-str-result'}", "{'return': 'text'}");
    expect_reply("{'execute': 'test-any-result', 'arguments': {'value': {'a': [1, 'b']}}}",
                 "{'return': {'a': [1, 'b']}}");
    expect_reply("{'execute': 'test-any-result', 'arguments': {'value': 3}}", "{'return': 3}");
}

TEST_F(ZapiGenCommands, MissingResultWithoutErrorBecomesAnError)
{
    expect_reply("{'execute': 'test-null-result'}",
                 "{'error': {'class': 'GenericError', "
                 "'desc': 'Command test-null-result returned no result'}}");
    // A null argument makes the implementation return nullptr. The JSON null is a real object and
    // would be a valid result, but a null pointer without an error is not, so the dispatcher's
    // reply must be an error that names the command.
    expect_reply("{'execute': 'test-any-result', 'arguments': {'value': null}}",
                 "{'error': {'class': 'GenericError', "
                 "'desc': 'Command test-any-result returned no result'}}");
}

TEST_F(ZapiGenCommands, ImplementationErrorsPassUnchangedAndDropTheResult)
{
    // Both rounds expect the same reply: whether a result comes along with the error must make no
    // difference to the client.
    for (const char *with : {"false", "true"}) {
        std::string req =
            std::string("{'execute': 'test-fail', 'arguments': {'with-result': ") + with + "}}";
        expect_reply(req.c_str(),
                     "{'error': {'class': 'DeviceNotFound', 'desc': \"Device 'd0' not found\"}}");
    }
}

TEST_F(ZapiGenCommands, OutOfBandCommandUsesItsOwnImplementationName)
{
    expect_reply("{'execute': 'test-oob'}", "{'return': {}}");
    EXPECT_EQ(seen.oob, 1);
}

// ---------------------------------------------------------------------------
// Events

struct Emitted {
    int event;
    std::string json;
};
// The hook has no context argument, so it writes into these globals, which the event fixture
// clears before each test.
std::vector<Emitted> emitted;
bool fail_hook = false;

void record_event(int event, ZDict *dict, Error **errp)
{
    // The timestamp changes from call to call; keep the rest.
    EXPECT_TRUE(zdict_haskey(dict, "timestamp"));
    // The timestamp is removed from a copy, because the dictionary belongs to the sender. A
    // shallow copy is enough, since only a top-level key is deleted and the nested values stay
    // untouched.
    ZDict *copy = zdict_clone_shallow(dict);
    zdict_del(copy, "timestamp");
    // Stored before the hook can fail, so an event whose hook reports an error is still counted.
    emitted.push_back({event, json_text(copy)});
    zobject_unref(copy);
    if (fail_hook) {
        error_set_generic(errp, "hook failed");
    }
}

class ZapiGenEvents : public testing::Test {
protected:
    void SetUp() override
    {
        emitted.clear();
        fail_hook = false;
    }
    void TearDown() override
    {
        // The emitter is process-wide state. Left installed, record_event would go on receiving
        // events in tests outside this fixture.
        zmp_event_set_emitter(nullptr);
    }
};

// Without an emitter, sending is a quiet success: no error is set and nothing is recorded, both
// for an event with data and for one without.
TEST_F(ZapiGenEvents, NothingHappensBeforeTheHookIsInstalled)
{
    zmp_event_set_emitter(nullptr);
    Error *err = nullptr;
    zapi_event_send_test_event_empty(&err);
    zapi_event_send_test_event_data("t", false, 0, false, nullptr, false, nullptr, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(emitted.empty());
}

TEST_F(ZapiGenEvents, EventsCarryTheirNumberAndData)
{
    static_assert(TEST_ZAPI_EVENT_TEST_EVENT_EMPTY == 0);
    static_assert(TEST_ZAPI_EVENT_TEST_EVENT_DATA == 1);
    static_assert(TEST_ZAPI_EVENT_TEST_EVENT_SILENT == 2 && TEST_ZAPI_EVENT__MAX == 3);
    zmp_event_set_emitter(record_event);

    zapi_event_send_test_event_empty(&error_abort);
    // After the text come pairs of flag and value for number, flat and any. With all flags false
    // the event must carry just the text.
    zapi_event_send_test_event_data("t", false, 0, false, nullptr, false, nullptr,
                                    &error_abort);
    auto *flat = g_new0(TestFlat, 1);
    flat->kind = TEST_KIND_ONE;
    // The other optional members stay at the zeros from g_new0, so the event shows only 'kind' and
    // 'name' for this union.
    flat->u.one.name = g_strdup("n");
    ZObject *any = parse("[1, {'b': null}]");
    zapi_event_send_test_event_data("u", true, -2, true, flat, true, any, &error_abort);
    // The arguments stay the caller's.
    zapi_free_TestFlat(flat);
    zobject_unref(any);

    ASSERT_EQ(emitted.size(), 3u);
    EXPECT_EQ(emitted[0].event, TEST_ZAPI_EVENT_TEST_EVENT_EMPTY);
    // The exact text shows that an event without data has no 'data' key at all, not even an empty
    // object.
    EXPECT_EQ(emitted[0].json, "{\"event\": \"TEST_EVENT_EMPTY\"}");
    EXPECT_EQ(emitted[1].event, TEST_ZAPI_EVENT_TEST_EVENT_DATA);
    ZObject *want = parse("{'event': 'TEST_EVENT_DATA', 'data': {'text': 't'}}");
    // The recorded text is parsed again so that the comparison is made on values and not on the
    // way the text is written.
    ZObject *got = parse(emitted[1].json.c_str());
    EXPECT_TRUE(zobject_is_equal(want, got)) << emitted[1].json;
    zobject_unref(want);
    zobject_unref(got);
    want = parse("{'event': 'TEST_EVENT_DATA', 'data': {'text': 'u', 'number': -2, "
                 "'flat': {'kind': 'one', 'name': 'n'}, 'any': [1, {'b': null}]}}");
    got = parse(emitted[2].json.c_str());
    EXPECT_TRUE(zobject_is_equal(want, got)) << emitted[2].json;
    zobject_unref(want);
    zobject_unref(got);
    EXPECT_STREQ(test_ZapiEvent_lookup.array[2], "TEST_EVENT_SILENT");
}

TEST_F(ZapiGenEvents, HookErrorsReachTheCaller)
{
    zmp_event_set_emitter(record_event);
    fail_hook = true;
    Error *err = nullptr;
    zapi_event_send_test_event_data("t", false, 0, false, nullptr, false, nullptr, &err);
    EXPECT_EQ(take_message(&err), "hook failed");
    // Passing the same err again works because take_message has cleared it.
    zapi_event_send_test_event_empty(&err);
    EXPECT_EQ(take_message(&err), "hook failed");
    // Both events were recorded although both calls failed, as the hook stores an event before it
    // reports its error.
    EXPECT_EQ(emitted.size(), 2u);
}

// ---------------------------------------------------------------------------
// Introspection

struct Entity {
    std::string meta;
    // Borrowed from the fixture's tree, so it is valid only until TearDown releases that tree.
    const ZDict *dict;
};

class ZapiGenIntrospection : public testing::Test {
protected:
    // Builds a tree from the static literal and indexes it twice: list_ keeps the order and any
    // duplicates, while by_name_ gives quick access but would keep only the last of two entities
    // with the same name. Order and uniqueness are therefore checked on list_.
    void SetUp() override
    {
        tree_ = zobject_from_zlit(&test_zmp_schema_zlit);
        for (const ZListEntry *e = zlist_first(zobject_to<ZList>(tree_)); e;
             e = zlist_next(e)) {
            const ZDict *d = zobject_to<ZDict>(zlist_entry_obj(e));
            ASSERT_NE(d, nullptr);
            list_.push_back({zdict_get_str(d, "meta-type"), d});
            by_name_[zdict_get_str(d, "name")] = d;
        }
    }
    void TearDown() override
    {
        // Releases everything that list_ and by_name_ point to; neither owns its entries.
        zobject_unref(tree_);
    }

    // Used for failure messages, so an unknown name gives a marker text instead of failing in its
    // turn.
    std::string json(const char *name)
    {
        auto it = by_name_.find(name);
        return it == by_name_.end() ? "(none)" : json_text(it->second);
    }
    // Whether the entity of that name is the value of the JSON text.
    bool is(const std::string &name, const char *expected)
    {
        const ZDict *d = entity(name);
        ZObject *want = parse(expected);
        // An unknown name counts as not equal, and the null pointer never reaches the comparison.
        bool same = d && zobject_is_equal(want, d);
        zobject_unref(want);
        return same;
    }
    // Returns a borrowed pointer, or null for an unknown name. Callers assert on it before reading
    // members, because type names here are mostly numbers found by following a reference.
    const ZDict *entity(const std::string &name)
    {
        auto it = by_name_.find(name);
        return it == by_name_.end() ? nullptr : it->second;
    }

    ZObject *tree_ = nullptr;
    std::vector<Entity> list_;
    std::map<std::string, const ZDict *> by_name_;
};

// Collects every type reference of an entity.
void references(const ZDict *d, std::vector<std::string> &out)
{
    std::string meta = zdict_get_str(d, "meta-type");
    // Which of these keys exist depends on the kind of entity, so each is tested before it is
    // read.
    for (const char *key : {"arg-type", "ret-type", "element-type"}) {
        if (zdict_haskey(d, key)) {
            out.push_back(zdict_get_str(d, key));
        }
    }
    for (const char *key : {"members", "variants"}) {
        ZList *l = zdict_get_zlist(d, key);
        // A key that is absent gives a null list, which is turned into an empty walk. Entries
        // under 'members' and 'variants' are dictionaries alike and keep their reference under
        // 'type'.
        for (const ZListEntry *e = l ? zlist_first(l) : nullptr; e; e = zlist_next(e)) {
            out.push_back(zdict_get_str(zobject_to<ZDict>(zlist_entry_obj(e)), "type"));
        }
    }
}

TEST_F(ZapiGenIntrospection, CommandsAndEventsComeFirstInSchemaOrder)
{
    std::vector<std::string> names;
    for (const Entity &e : list_) {
        if (e.meta == "command" || e.meta == "event") {
            names.push_back(zdict_get_str(e.dict, "name"));
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "test-no-args", "TEST_EVENT_EMPTY", "test-args", "TEST_EVENT_DATA",
                         "test-boxed", "test-boxed-union", "test-unboxed", "test-str-result",
                         "test-any-result", "test-null-result", "test-fail", "test-oob",
                         "test-echo", "test-by-monitor", "TEST_EVENT_SILENT"}));
    // The 15 names collected above must fill the first 15 places of the list. If a type entity
    // stood among them, some command or event would lie further back and its place here would hold
    // the type.
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_TRUE(list_[i].meta == "command" || list_[i].meta == "event") << i;
    }
    EXPECT_TRUE(is("test-no-args", "{'allow-oob': false, 'arg-type': '0', 'meta-type': 'command', "
                                   "'name': 'test-no-args', 'ret-type': '0'}"))
        << json("test-no-args");
    // The empty object type has the name '0'. It stands in wherever a command has no arguments or
    // no result, or an event has no data.
    EXPECT_TRUE(is("0", "{'members': [], 'meta-type': 'object', 'name': '0'}")) << json("0");
    EXPECT_TRUE(zdict_get_bool(entity("test-oob"), "allow-oob"));
    EXPECT_STREQ(zdict_get_str(entity("TEST_EVENT_EMPTY"), "arg-type"), "0");
    // A list result names its element's number.
    EXPECT_EQ(std::string(zdict_get_str(entity("test-boxed"), "ret-type")),
              "[" + std::string(zdict_get_str(entity("test-args"), "ret-type")) + "]");
}

TEST_F(ZapiGenIntrospection, EveryReferenceNamesOneEntity)
{
    std::set<std::string> names;
    for (const Entity &e : list_) {
        // insert() reports false for a name that is already in the set, which is how a duplicate
        // entity is found.
        EXPECT_TRUE(names.insert(zdict_get_str(e.dict, "name")).second)
            << json_text(e.dict);
    }
    // Collects the names that are referred to, so the two directions can be checked: each
    // reference has an entity, and each type entity has a reference.
    std::set<std::string> used;
    for (const Entity &e : list_) {
        std::vector<std::string> refs;
        references(e.dict, refs);
        for (const std::string &r : refs) {
            EXPECT_TRUE(names.count(r)) << r << " in " << json_text(e.dict);
            used.insert(r);
        }
    }
    // Every type entity is reached, and integer kinds are all "int".
    for (const Entity &e : list_) {
        std::string name = zdict_get_str(e.dict, "name");
        if (e.meta != "command" && e.meta != "event") {
            // Commands and events are the starting points and nothing refers to them, so they are
            // left out of this check.
            EXPECT_TRUE(used.count(name)) << name;
        }
        // Searches for parts of a name, so list names such as '[uint8]' would be caught as well,
        // while 'int' and '[int]' pass.
        EXPECT_FALSE(name.find("int8") != std::string::npos ||
                     name.find("uint") != std::string::npos ||
                     name.find("size") != std::string::npos)
            << name;
    }
    EXPECT_TRUE(names.count("[int]"));
    EXPECT_TRUE(names.count("[str]"));
    EXPECT_TRUE(is("int", "{'json-type': 'int', 'meta-type': 'builtin', 'name': 'int'}"));
    EXPECT_TRUE(is("any", "{'json-type': 'value', 'meta-type': 'builtin', 'name': 'any'}"));
}

TEST_F(ZapiGenIntrospection, UnionsAndAlternatesDescribeTheirShape)
{
    // test-args: its argument record lists "derived" of type TestDerived,
    // whose members are the whole base chain.
    const ZDict *args = entity(zdict_get_str(entity("test-args"), "arg-type"));
    ASSERT_NE(args, nullptr);
    std::map<std::string, std::string> arg_types;
    for (const ZListEntry *e = zlist_first(zdict_get_zlist(args, "members")); e;
         e = zlist_next(e)) {
        const ZDict *m = zobject_to<ZDict>(zlist_entry_obj(e));
        arg_types[zdict_get_str(m, "name")] = zdict_get_str(m, "type");
        // A 'default' key marks an optional member. In this record 'text' is the mandatory one, so
        // the key must be present exactly where the name is something else.
        EXPECT_EQ(zdict_haskey(m, "default"), zdict_get_str(m, "name") != std::string("text"));
    }
    // If the member were missing, the map would supply an empty string, no entity would be found,
    // and the assertion that follows would stop the test.
    const ZDict *derived = entity(arg_types["derived"]);
    ASSERT_NE(derived, nullptr);
    std::vector<std::string> members;
    for (const ZListEntry *e = zlist_first(zdict_get_zlist(derived, "members")); e;
         e = zlist_next(e)) {
        members.push_back(zdict_get_str(zobject_to<ZDict>(zlist_entry_obj(e)), "name"));
    }
    EXPECT_EQ(members, (std::vector<std::string>{"id", "class", "default", "namespace", "linux",
                                                 "unix", "errno", "template"}));
    EXPECT_EQ(arg_types["strings"], "[str]");

    // The unions are reached through test-boxed-union (TestFlat) and the
    // silent event (TestFlatBase, a plain record).
    const ZDict *flat = entity(zdict_get_str(entity("test-boxed-union"), "arg-type"));
    ASSERT_NE(flat, nullptr);
    EXPECT_STREQ(zdict_get_str(flat, "tag"), "kind");
    std::vector<std::string> cases, types;
    for (const ZListEntry *e = zlist_first(zdict_get_zlist(flat, "variants")); e;
         e = zlist_next(e)) {
        const ZDict *v = zobject_to<ZDict>(zlist_entry_obj(e));
        cases.push_back(zdict_get_str(v, "case"));
        types.push_back(zdict_get_str(v, "type"));
    }
    EXPECT_EQ(cases, (std::vector<std::string>{"one", "two", "three"}));
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[0], types[1]);    // a shared variant is one entity
    // An empty variant.
    EXPECT_TRUE(is(types[2], ("{'members': [], 'meta-type': 'object', 'name': '" + types[2] +
                              "'}").c_str()))
        << json(types[2].c_str());
    // Relies on the tag being the first member of the union. Its type is the enumeration, whose
    // values must keep the schema order.
    const ZDict *kind = entity(zdict_get_str(
        zobject_to<ZDict>(zlist_entry_obj(zlist_first(zdict_get_zlist(flat, "members")))),
        "type"));
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(json_text(zdict_get(kind, "values")), "[\"one\", \"two\", \"three\"]");

    // TestAll, reached through test-echo, holds the simple union and the
    // alternates.
    const ZDict *all = entity(zdict_get_str(entity("test-echo"), "ret-type"));
    ASSERT_NE(all, nullptr);
    std::map<std::string, std::string> all_types;
    for (const ZListEntry *e = zlist_first(zdict_get_zlist(all, "members")); e;
         e = zlist_next(e)) {
        const ZDict *m = zobject_to<ZDict>(zlist_entry_obj(e));
        all_types[zdict_get_str(m, "name")] = zdict_get_str(m, "type");
    }
    const ZDict *simple = entity(all_types["simple"]);
    ASSERT_NE(simple, nullptr);
    EXPECT_STREQ(zdict_get_str(simple, "tag"), "type");
    const ZDict *kind_member =
        zobject_to<ZDict>(zlist_entry_obj(zlist_first(zdict_get_zlist(simple, "members"))));
    EXPECT_STREQ(zdict_get_str(kind_member, "name"), "type");
    EXPECT_EQ(json_text(zdict_get(entity(zdict_get_str(kind_member, "type")), "values")),
              "[\"record\", \"number\", \"text\", \"choice\", \"strings\"]");
    std::vector<std::string> data_types;
    // Each branch of a simple union is described by a wrapper object with 'data' as its one
    // member. The test looks through the wrapper and collects the type of that member, in the
    // order of the tag values listed above.
    for (const ZListEntry *e = zlist_first(zdict_get_zlist(simple, "variants")); e;
         e = zlist_next(e)) {
        const ZDict *wrapper =
            entity(zdict_get_str(zobject_to<ZDict>(zlist_entry_obj(e)), "type"));
        ASSERT_NE(wrapper, nullptr);
        ZList *wm = zdict_get_zlist(wrapper, "members");
        ASSERT_EQ(zlist_size(wm), 1u);
        const ZDict *data = zobject_to<ZDict>(zlist_entry_obj(zlist_first(wm)));
        EXPECT_STREQ(zdict_get_str(data, "name"), "data");
        data_types.push_back(zdict_get_str(data, "type"));
    }
    ASSERT_EQ(data_types.size(), 5u);
    EXPECT_EQ(data_types[1], "int");
    EXPECT_EQ(data_types[2], "str");
    EXPECT_EQ(data_types[4], "[str]");
    // Index 3 is the 'choice' branch. Enumerations have no fixed name to compare with, unlike
    // 'int', 'str' and '[str]', so the kind of entity is checked instead.
    EXPECT_STREQ(zdict_get_str(entity(data_types[3]), "meta-type"), "enum");

    const ZDict *alt = entity(all_types["alt"]);
    ASSERT_NE(alt, nullptr);
    EXPECT_STREQ(zdict_get_str(alt, "meta-type"), "alternate");
    std::vector<std::string> branches;
    for (const ZListEntry *e = zlist_first(zdict_get_zlist(alt, "members")); e;
         e = zlist_next(e)) {
        branches.push_back(zdict_get_str(zobject_to<ZDict>(zlist_entry_obj(e)), "type"));
    }
    // The three branches are of the record, enumeration and null kinds. Only the built-in null has
    // a fixed name, which is why just the last one is compared.
    ASSERT_EQ(branches.size(), 3u);
    EXPECT_EQ(branches[2], "null");
    // Only the bracket is checked, since the element's number inside it is not fixed.
    EXPECT_EQ(all_types["alts"].front(), '[');
    // The named-base union lists its variants in its own order.
    const ZDict *named = entity(all_types["named"]);
    ASSERT_NE(named, nullptr);
    std::vector<std::string> named_cases;
    for (const ZListEntry *e = zlist_first(zdict_get_zlist(named, "variants")); e;
         e = zlist_next(e)) {
        named_cases.push_back(zdict_get_str(zobject_to<ZDict>(zlist_entry_obj(e)), "case"));
    }
    // Here the variants come as three, one, two, although the enumeration lists one, two, three. A
    // consumer must therefore match them by 'case' and not by position.
    EXPECT_EQ(named_cases, (std::vector<std::string>{"three", "one", "two"}));
}

} // namespace
