// Parsing whole texts: the same outcome as queueing each message's tokens
// and parsing them with the recursive parser, which serves as the model.
#include "util/osdep.h"

#include "zobject/json-parser.h"
#include "zobject/json-streamer.h"
#include "zobject/zjson.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string parse_error(const char *text)
{
    Error *err = nullptr;
    ZObject *obj = zobject_from_json(text, &err);
    EXPECT_EQ(obj, nullptr) << text;
    zobject_unref(obj);
    std::string msg = err ? error_get_message(err) : "<no error>";
    error_free(err);
    return msg;
}

// A text parsed the way a monitor parses its input: a message parser whose
// messages come as token queues, fed in pieces.
struct QueuedParse {
    JSONMessageParser parser;
    ZObject *result = nullptr;
    Error *err = nullptr;
};

std::string outcome(ZObject *obj, Error *err)
{
    std::string r;
    if (obj) {
        ZString *s = zobject_to_json(obj);
        r = zstring_get_str(s);
        zobject_unref(s);
    } else {
        r = "<null>";
    }
    if (err) {
        r += std::string(" error: ") + error_get_message(err);
    }
    return r;
}

std::string parse_queued(const std::string &text, std::mt19937 &rng)
{
    QueuedParse q;
    json_message_parser_init(&q.parser, [](JSONMessageParser *parser, GQueue *tokens) {
        QueuedParse *q = container_of(parser, QueuedParse, parser);
        ZObject *obj = json_parser_parse(tokens, nullptr, &q->err);
        zobject_unref(q->result);
        q->result = obj;
    });
    for (size_t i = 0; i < text.size();) {
        size_t n = std::min<size_t>(text.size() - i, 1 + rng() % 8);
        json_message_parser_feed(&q.parser, text.data() + i, n);
        i += n;
    }
    json_message_parser_flush(&q.parser);
    json_message_parser_destroy(&q.parser);
    if (q.err) {
        zobject_unref(q.result);
        q.result = nullptr;
    }
    std::string r = outcome(q.result, q.err);
    zobject_unref(q.result);
    error_free(q.err);
    return r;
}

std::string parse_whole(const std::string &text)
{
    Error *err = nullptr;
    ZObject *obj = zobject_from_json(text.c_str(), &err);
    std::string r = outcome(obj, err);
    zobject_unref(obj);
    error_free(err);
    return r;
}

// Fragments of JSON, good and bad, and whole values built from them.
std::string random_json(std::mt19937 &rng, int depth)
{
    static const char *const scalars[] = {
        "0", "-0", "12", "-7", "3.5", "1e3", "-2.5E-3", "9223372036854775808",
        "18446744073709551616", "-9223372036854775809", "1e999", "01", "1.", "-", "true",
        "false", "null", "nul", "xyz", "'a'", "\"b\"", "''", "'it\\'s'", "\"\\u00e9\\n\"",
        "'\\ud83d\\ude00'", "'\\ud83d'", "'\\x'", "'\xc3\xa9'", "'\xff'", "'open", "%d",
        "%p", "@", "\x01",
    };
    static const char *const soup[] = {"{", "}", "[", "]", ":", ",", " ", "\n", "\t"};
    unsigned r = rng() % 10;
    if (depth > 3 || r < 4) {
        return scalars[rng() % ARRAY_SIZE(scalars)];
    }
    if (r < 5) {
        std::string s;
        for (unsigned n = rng() % 6; n; n--) {
            s += soup[rng() % ARRAY_SIZE(soup)];
            s += scalars[rng() % ARRAY_SIZE(scalars)];
        }
        return s;
    }
    const bool object = r < 8;
    std::string s = object ? "{" : "[";
    for (unsigned n = rng() % 5; n; n--) {
        if (s.size() > 1) {
            s += rng() % 16 ? ", " : " ";
        }
        if (object) {
            s += rng() % 12 ? "'k" + std::to_string(rng() % 4) + "'" : random_json(rng, depth + 1);
            s += rng() % 16 ? ": " : " ";
        }
        s += random_json(rng, depth + 1);
    }
    if (rng() % 12 == 0) {
        s += ",";
    }
    if (rng() % 12) {
        s += object ? "}" : "]";
    }
    return s;
}

TEST(JSONPushParserTest, AgreesWithTheParseOfQueuedMessages)
{
    std::mt19937 rng(11);
    // Failures at every depth and position, and structures used as keys.
    const char *tricky[] = {
        "{[1]: 2}", "{{'a': 1}: 2}", "{{'a' 1}: 2}", "[[1 2]]", "{'a': {'b' 1}}", "[{'a': tru}]",
        "{'a': [%d]}", "[%s]", "{%p: 1}", "[1, {'a': }]", "{'a': 1, 'b': [}]", "[[[]]", "}}",
        "{'a':1]", "[1}", "{]", "1 2 [3", "[1e999]", "{'k': 1e999}", "'\\ud83d'", "['\\ud83d']",
        "{'\\ud83d': 1}", "[1,]", "{'a':1,}", "[,]", "{,}", "{:}", "[:]", "{'a'::1}",
        "[{}, [], {'x': [[]]}]", "[[{'a': [1, {'b': nul}]}]]", "{'a': {'b': {'c' }}}", "[] ]",
        "{'a': 1} 'x' [2]", "[1] } [2]", "{'a': 0@}", "[\"open", "{'a': 1, 'a': [2]}",
    };
    for (const char *text : tricky) {
        EXPECT_EQ(parse_queued(text, rng), parse_whole(text)) << text;
    }
    int parsed = 0;
    for (int i = 0; i < 20000; i++) {
        std::string text = random_json(rng, 0);
        if (rng() % 3 == 0) {
            text += " " + random_json(rng, 0);
        }
        std::string whole = parse_whole(text);
        ASSERT_EQ(parse_queued(text, rng), whole) << text;
        parsed += whole.find(" error: ") == std::string::npos && whole != "<null>";
    }
    // The texts are not all rejected.
    EXPECT_GT(parsed, 2000);
}

// The message limits hold for a whole text too: a structure nested too
// deep is dropped without an error, and what follows it starts afresh.
TEST(JSONPushParserTest, NestingLimit)
{
    ZObject *obj = zobject_from_json((std::string(1024, '[') + std::string(1024, ']')).c_str(), &error_abort);
    EXPECT_NE(obj, nullptr);
    zobject_unref(obj);

    EXPECT_EQ(parse_error(std::string(1025, '[').c_str()), "<no error>");
    // The refused opening ends the message; the rest are separate
    // messages, such as a lone ']' that fails.
    EXPECT_EQ(parse_error((std::string(1025, '[') + "]").c_str()), "JSON parse error, expecting value");
    obj = zobject_from_json((std::string(1025, '[') + " 7").c_str(), &error_abort);
    EXPECT_EQ(znum_get_int(zobject_to<ZNum>(obj)), 7);
    zobject_unref(obj);
}

} // namespace
