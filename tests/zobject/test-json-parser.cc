// JSON parser: numbers, strings and escapes, interpolation, and the error
// of each malformed construct.
#include "util/osdep.h"

#include "zobject/json-lexer.h"
#include "zobject/json-parser.h"
#include "zobject/json-streamer.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(JSONParserTest, IntegersPickTheNarrowestKind)
{
    // The rows sit on both sides of each limit. One past the signed maximum moves to unsigned, and
    // one past the unsigned maximum moves to double. One below the signed minimum goes straight to
    // double, as unsigned cannot hold it.
    const struct {
        const char *text;
        ZNumKind kind;
    } cases[] = {
        {"0", ZNUM_I64},
        {"-0", ZNUM_I64},
        {"9223372036854775807", ZNUM_I64},
        {"-9223372036854775808", ZNUM_I64},
        {"9223372036854775808", ZNUM_U64},
        {"18446744073709551615", ZNUM_U64},
        {"18446744073709551616", ZNUM_DOUBLE},
        {"-9223372036854775809", ZNUM_DOUBLE},
        {"123456789012345678901234567890", ZNUM_DOUBLE},
    };
    for (const auto &c : cases) {
        ZNum *num = zobject_to<ZNum>(zobject_from_json(c.text, &error_abort));
        ASSERT_NE(num, nullptr) << c.text;
        EXPECT_EQ(num->kind, c.kind) << c.text;
        // The C library reads the same text as the oracle.
        switch (c.kind) {
        case ZNUM_I64:
            EXPECT_EQ(num->u.i64, strtoll(c.text, nullptr, 10)) << c.text;
            break;
        case ZNUM_U64:
            EXPECT_EQ(num->u.u64, strtoull(c.text, nullptr, 10)) << c.text;
            break;
        case ZNUM_DOUBLE:
            // Compared exactly, with no tolerance, so the parser must round just as strtod does.
            EXPECT_EQ(num->u.dbl, strtod(c.text, nullptr)) << c.text;
            break;
        }
        zobject_unref(num);
    }
}

TEST(JSONParserTest, FloatsReadAsTheCLibraryReadsThem)
{
    // Covers negative zero, the smallest subnormal, the largest finite double, and values too
    // small for a double. The last kind is accepted and becomes zero, unlike values that are too
    // large.
    const char *cases[] = {
        "1.0", "-0.0", "0.1", "1e-7", "-2.5E+3", "4.9e-324", "2.2250738585072011e-308",
        "1.7976931348623157e308", "1e-400", "-1e-400", "123456789.123456789e-5",
    };
    for (const char *text : cases) {
        ZNum *num = zobject_to<ZNum>(zobject_from_json(text, &error_abort));
        ASSERT_NE(num, nullptr) << text;
        EXPECT_EQ(num->kind, ZNUM_DOUBLE) << text;
        double expect = strtod(text, nullptr);
        EXPECT_EQ(num->u.dbl, expect) << text;
        // Equality treats 0.0 and -0.0 as the same, so the sign of "-0.0" and "-1e-400" needs a
        // check of its own.
        EXPECT_EQ(std::signbit(num->u.dbl), std::signbit(expect)) << text;
        zobject_unref(num);
    }

    ZObject *one = zobject_from_json("1", &error_abort);
    ZObject *one_point_zero = zobject_from_json("1.0", &error_abort);
    // Equality takes the kind into account: an integer 1 and a double 1.0 differ as objects
    // although their values agree.
    EXPECT_FALSE(zobject_is_equal(one, one_point_zero));
    zobject_unref(one);
    zobject_unref(one_point_zero);
}

TEST(JSONParserTest, NumbersBeyondTheLargestDoubleAreRefused)
{
    // An integer text with no point or exponent, so it reaches the double range by way of the
    // integer overflow. The string must outlive cases, which holds a pointer into it.
    std::string huge = "1" + std::string(400, '0');
    const char *cases[] = {"1e400", "-1e400", "1.7976931348623159e308", huge.c_str(), "[1, 1e309]"};
    for (const char *text : cases) {
        Error *err = nullptr;
        EXPECT_EQ(zobject_from_json(text, &err), nullptr) << text;
        ASSERT_NE(err, nullptr) << text;
        // Searching backwards from position 0 matches only at the start, so this is a prefix test.
        // The rest of the message varies: in "[1, 1e309]" the list reports the failure, not the
        // number.
        EXPECT_EQ(std::string(error_get_message(err)).rfind("JSON parse error, ", 0), 0u);
        error_free(err);
    }
    Error *err = nullptr;
    ZObject *obj = zobject_from_json("-1e400", &err);
    EXPECT_EQ(obj, nullptr);
    EXPECT_STREQ(error_get_message(err), "JSON parse error, number out of range");
    error_free(err);
}

// Returns the decoded bytes of a JSON string. The text has to parse, since a failure goes to
// error_abort.
std::string parse_str(const char *text)
{
    ZString *s = zobject_to<ZString>(zobject_from_json(text, &error_abort));
    EXPECT_NE(s, nullptr) << text;
    // The expectation above does not leave the function, and gtest's ASSERT macros cannot be used
    // where a value is returned.
    if (!s) {
        return "";
    }
    std::string r(zstring_get_str(s), zstring_get_length(s));
    // Equal lengths mean that no NUL byte sits inside the text, which is why U+0000 needs a
    // different encoding.
    EXPECT_EQ(r.size(), strlen(zstring_get_str(s))) << "length matches the text";
    zobject_unref(s);
    return r;
}

TEST(JSONParserTest, StringEscapes)
{
    const struct {
        const char *text;
        // Where a hex escape is followed by a letter such as b, the literal is split in two, or
        // the letter would be read as another hex digit.
        std::string bytes;
    } cases[] = {
        {"'plain'", "plain"},
        {"\"\"", ""},
        {"''", ""},
        {"'a\"b'", "a\"b"},
        {"'it\\'s'", "it's"},
        {"\"\\\"\\\\\\/\"", "\"\\/"},
        {"'\\b\\f\\n\\r\\t'", "\b\f\n\r\t"},
        {"'\\u0041\\u007f'", "A\x7f"},
        {"'\\u00e9'", "\xc3\xa9"},
        {"'\\u07FF'", "\xdf\xbf"},
        {"'\\u0800'", "\xe0\xa0\x80"},
        {"'\\uFFFD'", "\xef\xbf\xbd"},
        // A surrogate pair is one code point, four bytes of UTF-8.
        {"'\\ud83d\\ude00'", "\xf0\x9f\x98\x80"},
        {"'x\\uD800\\uDC00y'", "x\xf0\x90\x80\x80y"},
        {"'\\udbff\\udfff'", "\xf4\x8f\xbf\xbf"},
        // U+0000 keeps its place in the text as C0 80.
        {"'\\u0000'", "\xc0\x80"},
        {"'a\\u0000b'", "a\xc0\x80" "b"},
        // Raw bytes are copied as they are.
        {"'\xc3\xa9\t\xf0\x9f\x98\x80'", "\xc3\xa9\t\xf0\x9f\x98\x80"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse_str(c.text), c.bytes) << c.text;
    }
}

// Returns the message of a text that must give no value. "<no error>" marks the separate outcome
// of no value and no error either, which callers of zobject_from_json have to expect.
std::string parse_error(const char *text)
{
    Error *err = nullptr;
    ZObject *obj = zobject_from_json(text, &err);
    EXPECT_EQ(obj, nullptr) << text;
    zobject_unref(obj);
    if (!err) {
        return "<no error>";
    }
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_GENERIC_ERROR);
    std::string msg = error_get_message(err);
    error_free(err);
    return msg;
}

TEST(JSONParserTest, MalformedMessages)
{
    // A failure inside a list or dictionary is reported in the words of the outermost construct.
    // So "tru" alone names the bad keyword, but "[true, nul]" only says that a value was expected,
    // and "{'a': tru}" that one is missing.
    const struct {
        const char *text, *msg;
    } cases[] = {
        {"[1, 2,]", "expecting value"},
        {"{'a' 1}", "missing : in object pair"},
        {"[1 2]", "expected separator in list"},
        {"{'a': 1 'b': 2}", "expected separator in dict"},
        {"tru", "invalid keyword 'tru'"},
        {"[true, nul]", "expecting value"},
        {"{1: 2}", "key is not a string in object"},
        {"{null: 2}", "key is not a string in object"},
        {"{'a': 1,}", "key is not a string in object"},
        // The outer construct names the failure.
        {"{tru: 1}", "key is not a string in object"},
        {"{'a': }", "Missing value in dict"},
        {"{'a': tru}", "Missing value in dict"},
        {"{'a': [1, }]", "Missing value in dict"},
        {"[{]}", "expecting value"},
        {"]", "expecting value"},
        {":", "expecting value"},
        {",", "expecting value"},
        {"'\\ud83d'", "unpaired surrogate in string"},
        {"'\\ude00'", "unpaired surrogate in string"},
        {"'\\ud83dx'", "unpaired surrogate in string"},
        {"'\\ud83d\\u0041'", "unpaired surrogate in string"},
        {"'\\ud83d\\ud83d'", "unpaired surrogate in string"},
        {"['\\ude00\\ud83d']", "expecting value"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse_error(c.text), std::string("JSON parse error, ") + c.msg) << c.text;
    }
}

TEST(JSONParserTest, NoValueWithoutAnError)
{
    // Blank text, a lexer error, an unterminated structure, an escape
    // without arguments.
    const char *cases[] = {"", "   \n", "@", "[1, 2", "{'a': \"open", "%d", "%p"};
    for (const char *text : cases) {
        EXPECT_EQ(parse_error(text), "<no error>") << text;
    }
    // The same escapes that give nothing when they stand alone are an error inside a structure,
    // because the list or dictionary needs a value there.
    EXPECT_EQ(parse_error("[%d]"), "JSON parse error, expecting value");
    EXPECT_EQ(parse_error("{'a': %s}"), "JSON parse error, Missing value in dict");
    // A null queue gives null without an error; passing error_abort makes the test fail hard if
    // one were set.
    EXPECT_EQ(json_parser_parse(nullptr, nullptr, &error_abort), nullptr);
}

TEST(JSONParserTest, SeveralValuesGiveTheLastUnlessOneFails)
{
    // The blank separates two complete messages, and the result of the later one is returned.
    ZObject *obj = zobject_from_json("1 2", &error_abort);
    EXPECT_EQ(znum_get_int(zobject_to<ZNum>(obj)), 2);
    zobject_unref(obj);

    obj = zobject_from_json("[1] {'a': true}", &error_abort);
    EXPECT_TRUE(zdict_get_bool(zobject_to<ZDict>(obj), "a"));
    zobject_unref(obj);

    // A failed message fails the text even when a later one parses.
    EXPECT_EQ(parse_error("} 1"), "JSON parse error, expecting value");
    // The error lasts even with good messages on both sides of the bad one.
    EXPECT_EQ(parse_error("1 ] 2"), "JSON parse error, expecting value");
}

TEST(JSONParserTest, StructuresAndKeywords)
{
    // Blanks surround almost every token here, to show that they carry no meaning between tokens.
    ZObject *obj = zobject_from_json(
        " { 'a' : [ true , false , null , [ ] , { } ] , \"b\" : { 'c' : -1 } , 'a' : 2 } ",
        &error_abort);
    ZDict *d = zobject_to<ZDict>(obj);
    ASSERT_NE(d, nullptr);
    // A repeated key replaces the earlier value.
    EXPECT_EQ(zdict_size(d), 2u);
    EXPECT_EQ(zdict_get_int(d, "a"), 2);
    EXPECT_EQ(zdict_get_int(zdict_get_zdict(d, "b"), "c"), -1);
    zobject_unref(obj);

    obj = zobject_from_json("[true, false, null, [], {}]", &error_abort);
    ZList *l = zobject_to<ZList>(obj);
    ASSERT_NE(l, nullptr);
    // Entries are walked in text order, so each step below matches the next value of the literal.
    const ZListEntry *e = zlist_first(l);
    EXPECT_TRUE(zbool_get_bool(zobject_to<ZBool>(zlist_entry_obj(e))));
    e = zlist_next(e);
    EXPECT_FALSE(zbool_get_bool(zobject_to<ZBool>(zlist_entry_obj(e))));
    e = zlist_next(e);
    // Compared by address: a parsed null is the one shared object, not a new one.
    EXPECT_EQ(zlist_entry_obj(e), &znull_singleton);
    e = zlist_next(e);
    EXPECT_TRUE(zlist_empty(zobject_to<ZList>(zlist_entry_obj(e))));
    e = zlist_next(e);
    EXPECT_EQ(zdict_size(zobject_to<ZDict>(zlist_entry_obj(e))), 0u);
    zobject_unref(obj);
}

TEST(JSONParserTest, Interpolation)
{
    ZObject *inner = zobject_from_json("[1]", &error_abort);
    // Arguments are taken in the order of their escapes. They pass through a variadic call, which
    // converts nothing to the type an escape expects, so the braces fix each width. %i reads an
    // int as a truth value: 7 becomes true and 0 false.
    ZObject *obj = zobject_from_jsonf(
        "{'p': %p, 'i': %i, 'z': %i, 'd': %d, 'ld': %ld, 'lld': %lld, 'I64d': %I64d,"
        " 'u': %u, 'lu': %lu, 'llu': %llu, 'I64u': %I64u, 's': %s, 'f': %f}",
        inner, 7, 0, int32_t{-5}, int32_t{INT32_MIN}, int64_t{INT64_MIN}, int64_t{-2},
        uint32_t{UINT32_MAX}, uint32_t{3}, uint64_t{UINT64_MAX}, uint64_t{4}, "text", 0.5);
    ZDict *d = zobject_to<ZDict>(obj);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(zdict_get(d, "p"), inner);
    // The object itself is placed in the dictionary, not a copy, and the caller's reference moves
    // with it. The count stays 1, so releasing the dictionary also releases inner and the test
    // must not.
    EXPECT_EQ(inner->refcnt, 1u);
    EXPECT_TRUE(zdict_get_bool(d, "i"));
    EXPECT_FALSE(zdict_get_bool(d, "z"));
    EXPECT_EQ(zdict_get_int(d, "d"), -5);
    EXPECT_EQ(zdict_get_int(d, "ld"), INT32_MIN);
    EXPECT_EQ(zdict_get_int(d, "lld"), INT64_MIN);
    EXPECT_EQ(zdict_get_int(d, "I64d"), -2);
    // An unsigned escape keeps the unsigned kind even where the value would fit a signed one; the
    // same digits read from text would give ZNUM_I64.
    EXPECT_EQ(zobject_to<ZNum>(zdict_get(d, "u"))->kind, ZNUM_U64);
    EXPECT_EQ(znum_get_uint(zobject_to<ZNum>(zdict_get(d, "u"))), UINT32_MAX);
    EXPECT_EQ(znum_get_uint(zobject_to<ZNum>(zdict_get(d, "lu"))), 3u);
    EXPECT_EQ(znum_get_uint(zobject_to<ZNum>(zdict_get(d, "llu"))), UINT64_MAX);
    EXPECT_EQ(znum_get_uint(zobject_to<ZNum>(zdict_get(d, "I64u"))), 4u);
    EXPECT_STREQ(zdict_get_str(d, "s"), "text");
    EXPECT_EQ(zdict_get_double(d, "f"), 0.5);
    EXPECT_EQ(zobject_to<ZNum>(zdict_get(d, "f"))->kind, ZNUM_DOUBLE);
    zobject_unref(obj);

    // %s adds a finished string value rather than pasting characters into the JSON, so quotes in
    // the argument need no escaping.
    obj = zobject_from_jsonf("{ 'class': %s, 'desc': %s }", "GenericError", "it's \"quoted\"");
    ZObject *expect = zobject_from_json(
        "{\"class\": \"GenericError\", \"desc\": \"it's \\\"quoted\\\"\"}", &error_abort);
    EXPECT_TRUE(zobject_is_equal(obj, expect));
    zobject_unref(obj);
    zobject_unref(expect);

    // The values would fit an int, but %lld reads 64 bits, so they have to be passed as int64_t.
    obj = zobject_from_jsonf("{ 'seconds': %lld, 'microseconds': %lld }", int64_t{1700000000},
                             int64_t{999999});
    EXPECT_EQ(zdict_get_int(zobject_to<ZDict>(obj), "seconds"), 1700000000);
    EXPECT_EQ(zdict_get_int(zobject_to<ZDict>(obj), "microseconds"), 999999);
    zobject_unref(obj);
}

TEST(JSONParserDeathTest, FormattedParseFailureAborts)
{
    // This style runs the test in a freshly started process instead of continuing from a fork,
    // which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // zobject_from_jsonf has no error parameter to report through, so a malformed format ends the
    // process. The comma leaves the list waiting for a value when the bracket comes.
    EXPECT_DEATH(zobject_from_jsonf("[%d,]", 1), "expecting value");
}

// Keys go through their own path: quoted keys are decoded without a string
// value, any other token is parsed as a value that must be a string.
TEST(JSONParserTest, KeysFromEscapesAndEscapedKeys)
{
    // The parse takes over this reference through %p, so the test neither releases key nor uses it
    // afterwards.
    ZString *key = zstring_from_str("from-p");
    ZObject *obj = zobject_from_jsonf("{%s: 1, %p: 2, 'a\\u00e9\\n': 3, '': 4, \"q\\\"\": {%s: [5]}}",
                                      "from-s", key, "inner");
    ZDict *d = zobject_to<ZDict>(obj);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(zdict_size(d), 5u);
    EXPECT_EQ(zdict_get_int(d, "from-s"), 1);
    // The key's reference passed to the parse, which released it.
    EXPECT_EQ(zdict_get_int(d, "from-p"), 2);
    EXPECT_EQ(zdict_get_int(d, "a\xc3\xa9\n"), 3);
    EXPECT_EQ(zdict_get_int(d, ""), 4);
    // The inner %s got the third argument, which shows that nested structures draw on the same
    // argument sequence, in text order.
    EXPECT_NE(zdict_get_zlist(zdict_get_zdict(d, "q\""), "inner"), nullptr);
    zobject_unref(obj);

    // A key that is not a string, however it got there, or a quoted key
    // that the lexer takes but that does not decode.
    auto error_of = [](const char *text, ...) {
        va_list ap;
        va_start(ap, text);
        Error *err = nullptr;
        // The list is passed by address, so the parser moves on through the caller's own
        // arguments.
        ZObject *o = zobject_from_jsonv(text, &ap, &err);
        va_end(ap);
        EXPECT_EQ(o, nullptr) << text;
        std::string msg = err ? error_get_message(err) : "<no error>";
        error_free(err);
        return msg;
    };
    // The number is created just for the call; its only reference goes to the parser, even though
    // the parse fails.
    EXPECT_EQ(error_of("{%p: 1}", znum_from_int(1)), "JSON parse error, key is not a string in object");
    EXPECT_EQ(error_of("{%d: 1}", 1), "JSON parse error, key is not a string in object");
    EXPECT_EQ(error_of("{'a\\ude00b': 1}"), "JSON parse error, key is not a string in object");
    EXPECT_EQ(error_of("{'\\ud83d': 1}"), "JSON parse error, key is not a string in object");
    // The inner dictionary refuses the key, but the outer one reports it as a missing value for
    // 'k'.
    EXPECT_EQ(error_of("{'k': {'\\ud83dx': 1}}"), "JSON parse error, Missing value in dict");
}

// A message that the lexer rejects is dropped before it is parsed, so its
// escapes take no arguments: the next message's escape takes the first.
TEST(JSONParserTest, EscapesOfADroppedMessageTakeNoArguments)
{
    auto parse = [](const char *text, ...) {
        va_list ap;
        va_start(ap, text);
        ZObject *obj = zobject_from_jsonv(text, &ap, &error_abort);
        va_end(ap);
        return obj;
    };
    ZString *first = zstring_from_str("first");
    ZString *second = zstring_from_str("second");
    // The @ makes the lexer drop the list, including its %p. The second %p then forms a message of
    // its own and takes first. Had the dropped escape used up an argument, the result would be
    // second.
    ZObject *obj = parse("[%p, @ %p", first, second);
    EXPECT_EQ(obj, first);
    // Never taken, so the test still owns it and releases it below.
    EXPECT_EQ(second->refcnt, 1u);
    zobject_unref(obj);
    zobject_unref(second);
}

// The tokens of a text as one queue, without the splitting into messages,
// so that a queue may end anywhere.
struct Lexed {
    // Embedded so that the callback, which captures nothing, can get from the lexer to the queue
    // beside it.
    JSONLexer lexer;
    GQueue *tokens;
};

// Returns the tokens in text order. The callers hand the queue straight to json_parser_parse and
// keep no pointer to it.
GQueue *lex(const char *text)
{
    Lexed l;
    l.tokens = g_queue_new();
    json_lexer_init(&l.lexer, [](JSONLexer *lexer, GString *token, JSONTokenType type, uint32_t x,
                                 uint32_t y) {
        Lexed *l = container_of(lexer, Lexed, lexer);
        // Header and text share one block. The extra byte is for the terminator that a GString
        // keeps after its text: for "12" three bytes follow the header, and the copy below
        // includes the terminator.
        auto *t = static_cast<JSONToken *>(g_malloc(sizeof(JSONToken) + token->len + 1));
        t->type = type;
        t->x = x;
        t->y = y;
        memcpy(t->str, token->str, token->len + 1);
        g_queue_push_tail(l->tokens, t);
    });
    json_lexer_feed(&l.lexer, text, strlen(text));
    // Pushes out a last token that nothing has ended yet, such as the 1 of "[1".
    json_lexer_flush(&l.lexer);
    json_lexer_destroy(&l.lexer);
    return l.tokens;
}

// Parses a queue that may stop midway. Through zobject_from_json such a text would be dropped as
// unfinished, without an error, so these messages can only be seen by calling the parser directly.
std::string queue_error(const char *text)
{
    Error *err = nullptr;
    ZObject *obj = json_parser_parse(lex(text), nullptr, &err);
    EXPECT_EQ(obj, nullptr) << text;
    zobject_unref(obj);
    std::string msg = err ? error_get_message(err) : "<no error>";
    error_free(err);
    return msg;
}

// A queue that ends where a token is due: the construct waiting for it
// fails, or the outermost one for a value or key it was reading.
TEST(JSONParserTest, PrematureEndOfInput)
{
    // "[1" ends where the list itself waits for a separator, which is premature input. "[1," ends
    // while the list is reading a value, so the list reports the missing value instead. An empty
    // queue is an error too, unlike a null one.
    const struct {
        const char *text, *msg;
    } cases[] = {
        {"", "premature EOI"},
        {"[", "premature EOI"},
        {"[1", "premature EOI"},
        {"[1,", "expecting value"},
        {"{", "premature EOI"},
        {"{'a'", "premature EOI"},
        {"{'a':", "Missing value in dict"},
        {"{'a': 1", "premature EOI"},
        {"{'a': 1,", "key is not a string in object"},
        {"[[", "expecting value"},
        {"[{", "expecting value"},
        {"{'a': [", "Missing value in dict"},
        {"{'a': {'b': 1,", "Missing value in dict"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(queue_error(c.text), std::string("JSON parse error, ") + c.msg) << c.text;
    }
}

// The first complete value of a queue is its value; the tokens after it,
// even bad ones, are ignored and their escapes take no arguments.
TEST(JSONParserTest, TokensAfterTheFirstValueAreIgnored)
{
    // The leftovers include closing brackets, a colon and a lexer error, which would fail if they
    // were parsed. The expected text uses double quotes because the value is written back as JSON.
    const struct {
        const char *text, *first;
    } cases[] = {
        {"1 2", "1"}, {"[3] ]", "[3]"}, {"{'a': 4} : ,", "{\"a\": 4}"}, {"[5]]]", "[5]"}, {"'x' @", "\"x\""},
    };
    for (const auto &c : cases) {
        ZObject *obj = json_parser_parse(lex(c.text), nullptr, &error_abort);
        ASSERT_NE(obj, nullptr) << c.text;
        ZString *json = zobject_to_json(obj);
        EXPECT_STREQ(zstring_get_str(json), c.first) << c.text;
        zobject_unref(json);
        zobject_unref(obj);
    }

    ZString *taken = zstring_from_str("taken");
    ZString *left = zstring_from_str("left");
    auto parse = [](GQueue *tokens, ...) {
        va_list ap;
        va_start(ap, tokens);
        ZObject *obj = json_parser_parse(tokens, &ap, &error_abort);
        va_end(ap);
        return obj;
    };
    ZObject *obj = parse(lex("[%p] %p"), taken, left);
    EXPECT_EQ(zlist_peek(zobject_to<ZList>(obj)), taken);
    // The second escape follows the complete list, so its argument stays with the test, while
    // taken now belongs to the list and goes with it.
    EXPECT_EQ(left->refcnt, 1u);
    zobject_unref(obj);
    zobject_unref(left);
}

// A structure in a key's place is read as a value, taking the arguments of
// its escapes, before it is refused; the values it took are released.
TEST(JSONParserTest, StructuresInAKeysPlaceTakeTheirArguments)
{
    auto parse = [](std::string *msg, const char *text, ...) {
        va_list ap;
        va_start(ap, text);
        Error *err = nullptr;
        ZObject *obj = zobject_from_jsonv(text, &ap, &err);
        va_end(ap);
        *msg = err ? error_get_message(err) : "<no error>";
        error_free(err);
        return obj;
    };
    // Each row has one %p inside the structure used as a key and one in a message of its own. The
    // last row's list also lacks a separator, so it fails after it has taken its argument, and the
    // dictionary still names the key.
    const struct {
        const char *text, *msg;
    } cases[] = {
        {"{[%p]: 1} %p", "key is not a string in object"},
        {"{{'k': %p}: 1} %p", "key is not a string in object"},
        {"[{[1, %p]: 1}] %p", "expecting value"},
        {"{'a': {[%p]: 1}} %p", "Missing value in dict"},
        {"{[%p 2]: 1} %p", "key is not a string in object"},
    };
    for (const auto &c : cases) {
        ZObject *first = zstring_from_str("first");
        ZObject *second = zstring_from_str("second");
        // The parse uses up one reference of each argument. This second one keeps the objects
        // alive so that their counts can be read afterwards.
        zobject_ref(first);
        zobject_ref(second);
        std::string msg;
        // The second message takes the second argument, and is dropped
        // with the failed text.
        EXPECT_EQ(parse(&msg, c.text, first, second), nullptr) << c.text;
        EXPECT_EQ(msg, std::string("JSON parse error, ") + c.msg) << c.text;
        // The count goes from 2 to 1 only if the parse both took the argument and released it. An
        // argument not taken, or taken and leaked, would leave it at 2.
        EXPECT_EQ(first->refcnt, 1u) << c.text;
        EXPECT_EQ(second->refcnt, 1u) << c.text;
        zobject_unref(first);
        zobject_unref(second);
    }
}

} // namespace
