// The string visitors: scalars and integer lists to and from text.
#include "util/osdep.h"

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"
#include "zapi-test-types.h"
#include "zapi/string-input-visitor.h"
#include "zapi/string-output-visitor.h"
#include "zobject/znull.h"

namespace {

// Checks the string input visitor against fixed texts and the string output visitor against fixed
// values, then feeds printed lists back into the input side. read_list and print each run one
// visitor from creation to release and turn its result or error into plain C++ values for the
// tests to compare. Integer lists behave as sets ordered by unsigned value: duplicates vanish and
// -1 comes after 1, and the expected rows rely on this. The free_list overloads let the read_list
// template release its list by argument type.
void free_list(intList *l)
{
    zapi_free_intList(l);
}

void free_list(uint16List *l)
{
    zapi_free_uint16List(l);
}

void free_list(uint64List *l)
{
    zapi_free_uint64List(l);
}

// What read_list hands back. message stays empty on success, and values has the element type of
// the list, for example uint16_t for uint16List, so a test compares exactly what was stored in the
// nodes.
template <typename L>
struct ListResult {
    bool ok;
    std::vector<decltype(L::value)> values;
    std::string message;
};

// L is deduced from the visit function, so passing visit_type_intList makes it intList and selects
// the matching free_list. Another list type needs its own free_list overload first.
template <typename L>
ListResult<L> read_list(const char *text, const char *name,
                        bool (*visit)(Visitor *, const char *, L **, Error **))
{
    Visitor *v = string_input_visitor_new(text);
    L *list = nullptr;
    Error *err = nullptr;
    ListResult<L> r;
    r.ok = visit(v, name, &list, &err);
    // The list belongs to the caller and not to the visitor, so it is still valid for the copy
    // loop below.
    visit_free(v);
    // The return value and the error must agree: a failure without an error, or an error with a
    // success, is itself a test failure.
    EXPECT_EQ(r.ok, err == nullptr);
    if (err) {
        // A failed visit must not leave a partly built list behind, even when earlier elements
        // were read without trouble.
        EXPECT_EQ(list, nullptr);
        r.message = error_get_message(err);
        error_free(err);
    }
    for (L *l = list; l; l = l->next) {
        r.values.push_back(l->value);
    }
    free_list(list);
    return r;
}

// The name l is part of the text, so a test that compares with this message has to pass "l" to
// read_list.
const char *const RANGE_ERROR = "Parameter 'l' expects an int64 value or range";

TEST(StringInputVisitorTest, IntegerLists)
{
    // The numbers use C notation: 010 is octal and gives 8, 0x10 gives 16. Rows that fail leave
    // values empty, as it is not compared for them.
    const struct {
        const char *text;
        bool ok;
        std::vector<int64_t> values;
    } cases[] = {
        {"1-3,8", true, {1, 2, 3, 8}},
        {"8,1-3", true, {1, 2, 3, 8}},
        {"1,2,2,3", true, {1, 2, 3}},
        {"0x10-0x12", true, {16, 17, 18}},
        {"010,0x0", true, {0, 8}},
        {" 4", true, {4}},
        {"-2,-1", true, {-2, -1}},
        // Ranges order as unsigned numbers.
        {"-1,1", true, {1, -1}},
        {"-5--3", true, {-5, -4, -3}},
        {"", true, {}},
        {"3-1", false, {}},
        {"1-", false, {}},
        {"1,", false, {}},
        {",1", false, {}},
        {"1-3x", false, {}},
        {"1;2", false, {}},
        {"x", false, {}},
        {"-1-5", false, {}},
        {"1--5", false, {}},
        {"0-65536", false, {}},
        {"-9223372036854775809", false, {}},
    };
    // In unsigned order -5--3 runs upwards, but -1-5 does not: -1 counts as 18446744073709551615,
    // which is above 5, so it fails just like 3-1. The range 0-65536 fails by its length, as it
    // holds 65537 numbers.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_list(c.text, "l", visit_type_intList);
        EXPECT_EQ(r.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(r.values, c.values);
        } else {
            EXPECT_EQ(r.message, RANGE_ERROR);
        }
    }
}

TEST(StringInputVisitorTest, SignedListRefusesUnsignedOnlyValues)
{
    // The text parses, but its element is beyond a signed element's reach.
    auto r = read_list("1,9223372036854775808", "l", visit_type_intList);
    EXPECT_FALSE(r.ok);
    // The message names null and not l because the elements of a list are visited without a name.
    // RANGE_ERROR, with the list's name, appears when the text itself is refused.
    EXPECT_EQ(r.message, "Parameter 'null' expects an int64 value or range");
}

TEST(StringInputVisitorTest, LongestRange)
{
    // Both ends count, so this range holds 65536 numbers, the most that is accepted. The table in
    // IntegerLists has the range that is one longer.
    auto r = read_list("0-65535", "l", visit_type_intList);
    ASSERT_TRUE(r.ok) << r.message;
    // This stops the test on a wrong size, since front and back must not be called on an empty
    // vector.
    ASSERT_EQ(r.values.size(), 65536u);
    EXPECT_EQ(r.values.front(), 0);
    EXPECT_EQ(r.values.back(), 65535);

    // Near the top no sum can overflow.
    r = read_list("9223372036854775806-9223372036854775807", "l", visit_type_intList);
    ASSERT_TRUE(r.ok) << r.message;
    // The range ends on the largest signed value, so a loop that steps past the end before
    // comparing would overflow.
    EXPECT_EQ(r.values, (std::vector<int64_t>{INT64_MAX - 1, INT64_MAX}));
}

TEST(StringInputVisitorTest, UnsignedLists)
{
    // The third row crosses from 2^63-1 to 2^63, which a signed list cannot hold. -1 wraps to
    // UINT64_MAX, 18446744073709551616 is the first number that no longer fits 64 bits, and the
    // last row is a range far beyond the length limit.
    const struct {
        const char *text;
        bool ok;
        std::vector<uint64_t> values;
    } cases[] = {
        {"18446744073709551615", true, {UINT64_MAX}},
        {"18446744073709551614-18446744073709551615", true, {UINT64_MAX - 1, UINT64_MAX}},
        {"9223372036854775807-9223372036854775808", true,
         {9223372036854775807ull, 9223372036854775808ull}},
        {"-1", true, {UINT64_MAX}},
        {"0xffffffffffffffff", true, {UINT64_MAX}},
        {"18446744073709551616", false, {}},
        {"5-18446744073709551615", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_list(c.text, "l", visit_type_uint64List);
        EXPECT_EQ(r.ok, c.ok) << r.message;
        if (c.ok) {
            EXPECT_EQ(r.values, c.values);
        } else {
            EXPECT_EQ(r.message, RANGE_ERROR);
        }
    }
}

TEST(StringInputVisitorTest, NarrowElementsCheckTheirRange)
{
    auto r = read_list("65534-65535", "l", visit_type_uint16List);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.values, (std::vector<uint16_t>{65534, 65535}));

    // The text is a valid range and 65535 still fits, so the failure comes from the second
    // element. That is why the message names the element type and has no list name.
    r = read_list("65535-65536", "l", visit_type_uint16List);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Parameter 'null' expects uint16_t");
}

TEST(StringInputVisitorTest, PlainIntegers)
{
    // message is null in the rows that succeed and value is not looked at in the rows that fail.
    const struct {
        const char *text;
        const char *name;
        bool ok;
        int64_t value;
        const char *message;
    } cases[] = {
        {"42", "n", true, 42, nullptr},
        {"-0x10", "n", true, -16, nullptr},
        // A list text read as one integer gives its smallest value.
        {"5-10", "n", true, 5, nullptr},
        {"9,3", "n", true, 3, nullptr},
        {"", "n", false, 0, "Parameter 'n' expects an int64 value or range"},
        {"x", nullptr, false, 0, "Parameter 'null' expects an int64 value or range"},
        {"18446744073709551615", "n", false, 0,
         "Parameter 'n' expects an int64 value or range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Visitor *v = string_input_visitor_new(c.text);
        // No row expects 7, so a visit that reports success without storing a value is noticed.
        int64_t value = 7;
        Error *err = nullptr;
        EXPECT_EQ(visit_type_int(v, c.name, &value, &err), c.ok);
        visit_free(v);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        } else {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_message(err), c.message);
            error_free(err);
        }
    }

    // visit_type_int refuses this same text in the table above, since it fits uint64_t but not
    // int64_t.
    uint64_t u = 0;
    Visitor *v = string_input_visitor_new("18446744073709551615");
    EXPECT_TRUE(visit_type_uint64(v, "n", &u, &error_abort));
    EXPECT_EQ(u, UINT64_MAX);
    visit_free(v);
}

TEST(StringInputVisitorTest, CheckListReportsLeftoverValues)
{
    // Each text holds one value more than the single one read below. 1,2 and 1-2 describe the same
    // run, while 1,5 has a gap, so leftovers are tried both inside a run and after one.
    for (const char *text : {"1,2", "1-2", "1,5"}) {
        SCOPED_TRACE(text);
        Visitor *v = string_input_visitor_new(text);
        intList *head = nullptr;
        // The list is opened by hand instead of through visit_type_intList, so that the test can
        // stop after the first element. The size passed is that of a whole node, and the call must
        // have made the first node before head->value is used.
        ASSERT_TRUE(visit_start_list(v, "l", reinterpret_cast<GenericList **>(&head),
                                     sizeof(intList), &error_abort));
        ASSERT_TRUE(visit_type_int(v, nullptr, &head->value, &error_abort));
        Error *err = nullptr;
        EXPECT_FALSE(visit_check_list(v, &err));
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_message(err), "Range contains too many values");
        error_free(err);
        // This closes visit_start_list with the same list pointer and is needed even though the
        // check failed. The node stays with the test, which frees it after the visitor.
        visit_end_list(v, reinterpret_cast<void **>(&head));
        visit_free(v);
        zapi_free_intList(head);
    }
}

TEST(StringInputVisitorTest, OtherScalars)
{
    // Each visit function joins the visitor's result with a check of the value. A wrong value thus
    // returns false without an error and fails the comparison of ok below.
    const struct {
        const char *text;
        std::function<bool(Visitor *, Error **)> visit;
        const char *message; // null: succeeds
    } cases[] = {
        {"YES", [](Visitor *v, Error **e) {
             bool b = false;
             return visit_type_bool(v, "b", &b, e) && b;
         }, nullptr},
        {"on", [](Visitor *v, Error **e) {
             bool b = false;
             return visit_type_bool(v, "b", &b, e) && b;
         }, nullptr},
        {"False", [](Visitor *v, Error **e) {
             bool b = true;
             return visit_type_bool(v, "b", &b, e) && !b;
         }, nullptr},
        {"no", [](Visitor *v, Error **e) {
             bool b = true;
             return visit_type_bool(v, "b", &b, e) && !b;
         }, nullptr},
        {"1", [](Visitor *v, Error **e) {
             bool b;
             return visit_type_bool(v, "b", &b, e);
         }, "Invalid parameter type for 'b', expected: boolean"},
        {"-1.5e3", [](Visitor *v, Error **e) {
             double d = 0;
             // The comparison can be exact, because strtod turns the same text into the same
             // double.
             return visit_type_number(v, "d", &d, e) && d == strtod("-1.5e3", nullptr);
         }, nullptr},
        {"1e999", [](Visitor *v, Error **e) {
             double d;
             return visit_type_number(v, "d", &d, e);
         }, "Invalid parameter type for 'd', expected: number"},
        {"2x", [](Visitor *v, Error **e) {
             double d;
             return visit_type_number(v, nullptr, &d, e);
         }, "Invalid parameter type for 'null', expected: number"},
        {"", [](Visitor *v, Error **e) {
             double d;
             return visit_type_number(v, "d", &d, e);
         }, "Invalid parameter type for 'd', expected: number"},
        {"1M", [](Visitor *v, Error **e) {
             uint64_t sz = 0;
             // The suffix M is a binary unit: 1024 * 1024 is 1048576.
             return visit_type_size(v, "sz", &sz, e) && sz == 1048576;
         }, nullptr},
        {"a, b", [](Visitor *v, Error **e) {
             char *s = nullptr;
             // The comma and the blank must survive, as a text value is taken whole and not split
             // like an integer list. strcmp runs only after a successful visit, so s is not null
             // there.
             bool ok = visit_type_str(v, "s", &s, e) && !strcmp(s, "a, b");
             g_free(s);
             return ok;
         }, nullptr},
        {"", [](Visitor *v, Error **e) {
             ZNull *n = nullptr;
             ZNull *singleton = znull_get();
             // The visit has to give the shared null object and not a new one, so the pointers are
             // compared. The visitor's result and znull_get each hold a reference of their own,
             // and both are dropped.
             bool ok = visit_type_null(v, "n", &n, e) && n == singleton;
             zobject_unref(singleton);
             zobject_unref(n);
             return ok;
         }, nullptr},
        {"x", [](Visitor *v, Error **e) {
             ZNull *n = nullptr;
             return visit_type_null(v, nullptr, &n, e);
         }, "Invalid parameter type for 'null', expected: null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Visitor *v = string_input_visitor_new(c.text);
        Error *err = nullptr;
        bool ok = c.visit(v, &err);
        visit_free(v);
        EXPECT_EQ(ok, c.message == nullptr);
        if (c.message) {
            // Without an error object there is no message to read, so the test stops here instead
            // of using a null pointer.
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_message(err), c.message);
        }
        error_free(err);
    }
}

TEST(StringInputVisitorTest, BadSizeIsTheOptionParsersError)
{
    Visitor *v = string_input_visitor_new("12Q");
    uint64_t sz = 5;
    Error *err = nullptr;
    EXPECT_FALSE(visit_type_size(v, "sz", &sz, &err));
    visit_free(v);
    ASSERT_NE(err, nullptr);
    // Only the parameter name is searched for, so the rest of the wording can change without
    // breaking this test.
    EXPECT_NE(strstr(error_get_message(err), "sz"), nullptr) << error_get_message(err);
    error_free(err);
}

// Output.

std::string print(bool human, const std::function<bool(Visitor *, Error **)> &visit,
                  std::string *message = nullptr)
{
    // text is set only when visit_complete runs, which is why the error path can expect it to be
    // null still.
    char *text = nullptr;
    Visitor *v = string_output_visitor_new(human, &text);
    Error *err = nullptr;
    if (visit(v, &err)) {
        visit_complete(v, &text);
    }
    visit_free(v);
    if (err) {
        // A failure comes back as the fixed string <error>, so callers compare a plain string in
        // both cases. The real message goes out through message only if the caller asked for it.
        EXPECT_EQ(text, nullptr);
        if (message) {
            *message = error_get_message(err);
        }
        error_free(err);
        return "<error>";
    }
    // text must not be null here, since a std::string cannot be built from a null pointer. An
    // empty list therefore has to give an empty string.
    std::string s = text;
    g_free(text);
    return s;
}

// L appears only inside decltype in the parameter, where it cannot be deduced, so callers name it
// as in make_list<intList>. Order and duplicates are kept as given, which leaves sorting and
// merging to the visitor under test.
template <typename L>
L *make_list(const std::vector<decltype(L::value)> &values)
{
    L *head = nullptr;
    L **tail = &head;
    for (auto value : values) {
        *tail = g_new0(L, 1);
        (*tail)->value = value;
        tail = &(*tail)->next;
    }
    return head;
}

std::string print_int_list(bool human, const std::vector<int64_t> &values)
{
    intList *list = make_list<intList>(values);
    // The lambda may capture list by reference because print calls it before returning. The list
    // is freed only after the text has been made.
    std::string s = print(human, [&](Visitor *v, Error **e) {
        return visit_type_intList(v, "l", &list, e);
    });
    zapi_free_intList(list);
    return s;
}

// The element type decides the sign: a value with all 64 bits set prints as -1 through
// print_int_list and as 18446744073709551615 here.
std::string print_uint64_list(bool human, const std::vector<uint64_t> &values)
{
    uint64List *list = make_list<uint64List>(values);
    std::string s = print(human, [&](Visitor *v, Error **e) {
        return visit_type_uint64List(v, "l", &list, e);
    });
    zapi_free_uint64List(list);
    return s;
}

TEST(StringOutputVisitorTest, IntegerLists)
{
    // {8, 1, 2, 3, 10} is sorted, 1 to 3 join into a run, and 8 and 10 stay single because 9 is
    // missing. The human form repeats the same runs in hexadecimal in parentheses, but an empty
    // list gives no parentheses at all.
    const struct {
        std::vector<int64_t> values;
        const char *plain;
        const char *human;
    } cases[] = {
        {{1, 2, 3, 8}, "1-3,8", "1-3,8 (0x1-0x3,0x8)"},
        {{3, 1, 2}, "1-3", "1-3 (0x1-0x3)"},
        {{5, 5}, "5", "5 (0x5)"},
        {{7}, "7", "7 (0x7)"},
        {{}, "", ""},
        {{8, 1, 2, 3, 10}, "1-3,8,10", "1-3,8,10 (0x1-0x3,0x8,0xa)"},
        {{-3, -2}, "-3--2", "-3--2 (0xfffffffffffffffd-0xfffffffffffffffe)"},
        // A run through zero: the negative part sorts last, as unsigned.
        {{-1, 0, 1}, "0-1,-1", "0-1,-1 (0x0-0x1,0xffffffffffffffff)"},
        // Adjacent as unsigned numbers, but not as signed ones.
        {{INT64_MAX, INT64_MIN}, "9223372036854775807,-9223372036854775808",
         "9223372036854775807,-9223372036854775808 (0x7fffffffffffffff,0x8000000000000000)"},
        {{INT64_MIN + 1, INT64_MAX - 1, INT64_MAX, INT64_MIN},
         "9223372036854775806-9223372036854775807,-9223372036854775808--9223372036854775807",
         "9223372036854775806-9223372036854775807,-9223372036854775808--9223372036854775807 "
         "(0x7ffffffffffffffe-0x7fffffffffffffff,0x8000000000000000-0x8000000000000001)"},
    };
    // INT64_MAX and INT64_MIN are 0x7fffffffffffffff and 0x8000000000000000, neighbours as
    // unsigned numbers. Joined, they would print as a range falling from the largest to the
    // smallest signed value, so a signed list breaks the run there.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(print_int_list(false, c.values), c.plain);
        EXPECT_EQ(print_int_list(true, c.values), c.human);
    }
}

TEST(StringOutputVisitorTest, UnsignedListsPrintUnsigned)
{
    EXPECT_EQ(print_uint64_list(false, {UINT64_MAX}), "18446744073709551615");
    // The input order does not matter: 1 comes first, and the two top values form a run with no
    // overflow past UINT64_MAX.
    EXPECT_EQ(print_uint64_list(false, {UINT64_MAX - 1, UINT64_MAX, 1}),
              "1,18446744073709551614-18446744073709551615");
    EXPECT_EQ(print_uint64_list(true, {UINT64_MAX}),
              "18446744073709551615 (0xffffffffffffffff)");
}

TEST(StringOutputVisitorTest, Scalars)
{
    // The visit functions take addresses, so these values live in variables that the lambdas
    // capture by reference and that outlive both loops of calls.
    int64_t i255 = 255;
    int64_t minus_one = -1;
    uint64_t umax = UINT64_MAX;
    uint64_t mib = 1048576;
    bool t = true;
    char *none = nullptr;
    char *abc = g_strdup("abc");
    ZNull *null = nullptr;
    const struct {
        const char *what;
        std::function<bool(Visitor *, Error **)> visit;
        const char *plain;
        const char *human;
    } cases[] = {
        {"int", [&](Visitor *v, Error **e) { return visit_type_int(v, "n", &i255, e); }, "255",
         "255 (0xff)"},
        {"negative", [&](Visitor *v, Error **e) { return visit_type_int(v, "n", &minus_one, e); },
         "-1", "-1 (0xffffffffffffffff)"},
        {"uint64 max", [&](Visitor *v, Error **e) { return visit_type_uint64(v, "n", &umax, e); },
         "18446744073709551615", "18446744073709551615 (0xffffffffffffffff)"},
        {"size", [&](Visitor *v, Error **e) { return visit_type_size(v, "n", &mib, e); },
         "1048576", "1048576 (1 MiB)"},
        {"bool", [&](Visitor *v, Error **e) { return visit_type_bool(v, "n", &t, e); }, "true",
         "true"},
        {"none text", [&](Visitor *v, Error **e) { return visit_type_str(v, "n", &none, e); }, "",
         "<null>"},
        {"text", [&](Visitor *v, Error **e) { return visit_type_str(v, "n", &abc, e); }, "abc",
         "\"abc\""},
        {"null", [&](Visitor *v, Error **e) { return visit_type_null(v, "n", &null, e); }, "",
         "<null>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each visit runs twice, with a new visitor each time, which works because output leaves
        // the variables as they are. A null text and a null object both print as nothing in plain
        // form and as <null> in human form, where quotes mark a real text.
        EXPECT_EQ(print(false, c.visit), c.plain);
        EXPECT_EQ(print(true, c.visit), c.human);
    }
    g_free(abc);
}

TEST(StringOutputVisitorTest, NumbersPrintShortestRoundTrip)
{
    // Shortest means the fewest digits that still give the same double: 2.0 prints as 2, and a
    // third needs sixteen digits.
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {1.5, "1.5"}, {2.0, "2"}, {0.1, "0.1"}, {-0.25, "-0.25"}, {1e20, "1e+20"},
        {1e-7, "1e-07"}, {1.0 / 3, "0.3333333333333333"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The visit wants a pointer to a double it may change, but c is const, so a copy is
        // passed.
        double d = c.value;
        std::string s = print(false, [&](Visitor *v, Error **e) {
            return visit_type_number(v, "d", &d, e);
        });
        EXPECT_EQ(s, c.text);
        // The C library reads it back as the same double.
        EXPECT_EQ(strtod(s.c_str(), nullptr), c.value);
        // And so does the input visitor.
        Visitor *in = string_input_visitor_new(s.c_str());
        double back = 0;
        EXPECT_TRUE(visit_type_number(in, "d", &back, &error_abort));
        visit_free(in);
        // Exact equality is intended, as a round trip that loses even the last bit is a failure.
        EXPECT_EQ(back, c.value);
    }
}

TEST(StringOutputVisitorTest, NonFiniteNumbersFail)
{
    for (double d : {INFINITY, -INFINITY, NAN}) {
        // The value goes into the trace because the expected message is the same for all three and
        // would not tell them apart.
        SCOPED_TRACE(d);
        std::string message;
        EXPECT_EQ(print(false, [&](Visitor *v, Error **e) {
                      return visit_type_number(v, "d", &d, e);
                  }, &message),
                  "<error>");
        EXPECT_EQ(message, "Parameter 'd' expects a finite number");
    }
}

// What the output visitor prints for a list reads back as the same values,
// sorted as unsigned numbers and without duplicates.
TEST(StringVisitorsTest, IntegerListsRoundTrip)
{
    // The fixed seed makes each run draw the same numbers, so a failing round can be repeated.
    std::mt19937_64 rng(20240607);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        // n runs from 0 to 11, so empty lists take part in the round trip too.
        size_t n = rng() % 12;
        std::vector<int64_t> values;
        // Clustered values make runs; some are negative.
        int64_t base = static_cast<int64_t>(rng() % 2000) - 1000;
        for (size_t k = 0; k < n; k++) {
            // The offset lies between -20 and 19, so up to eleven values share a window of 40
            // numbers and often touch or repeat. With base from -1000 to 999 the values stay
            // between -1020 and 1018.
            values.push_back(base + static_cast<int64_t>(rng() % 40) - 20);
        }
        // The set does independently what the visitors should do. For -1, 0, 0, 1 it holds 0, 1
        // and 18446744073709551615, in that order.
        std::set<uint64_t> expected;
        for (int64_t value : values) {
            expected.insert(static_cast<uint64_t>(value));
        }

        std::string text = print_int_list(false, values);
        auto r = read_list(text.c_str(), "l", visit_type_intList);
        ASSERT_TRUE(r.ok) << text << ": " << r.message;
        std::vector<uint64_t> got;
        for (int64_t value : r.values) {
            got.push_back(static_cast<uint64_t>(value));
        }
        // Both sides are vectors, so the order of the values is checked along with their presence.
        EXPECT_EQ(got, std::vector<uint64_t>(expected.begin(), expected.end())) << text;
    }

    // The random values stay near zero and cannot reach the 64-bit limits, so these lists add the
    // step from INT64_MAX to INT64_MIN, along with a run through zero and a mix of signs with
    // gaps.
    for (const std::vector<int64_t> &values :
         {std::vector<int64_t>{-1, 0, 1}, std::vector<int64_t>{INT64_MAX, INT64_MIN, INT64_MIN + 1},
          std::vector<int64_t>{-3, 5, -2, 4}}) {
        std::string text = print_int_list(false, values);
        auto r = read_list(text.c_str(), "l", visit_type_intList);
        ASSERT_TRUE(r.ok) << text << ": " << r.message;
        std::set<uint64_t> expected;
        for (int64_t value : values) {
            expected.insert(static_cast<uint64_t>(value));
        }
        std::vector<uint64_t> got;
        for (int64_t value : r.values) {
            got.push_back(static_cast<uint64_t>(value));
        }
        EXPECT_EQ(got, std::vector<uint64_t>(expected.begin(), expected.end())) << text;
    }

    // The second list joins 2^63-1 and 2^63, the place where a signed list breaks its run. The
    // first has the two largest values and 0, which must not be taken for their successor.
    for (const std::vector<uint64_t> &values :
         {std::vector<uint64_t>{UINT64_MAX, 0, UINT64_MAX - 1},
          std::vector<uint64_t>{1ull << 63, (1ull << 63) - 1}}) {
        std::string text = print_uint64_list(false, values);
        auto r = read_list(text.c_str(), "l", visit_type_uint64List);
        ASSERT_TRUE(r.ok) << text << ": " << r.message;
        std::set<uint64_t> expected(values.begin(), values.end());
        EXPECT_EQ(r.values, std::vector<uint64_t>(expected.begin(), expected.end())) << text;
    }
}

} // namespace
