// Parsing whole texts, which the parser reads straight from the lexer, and
// the same texts split by a message splitter and parsed from the token
// queues of their messages.
#include "util/osdep.h"

#include "zobject/json-parser.h"
#include "zobject/json-streamer.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// The value as compact JSON, or <null>, and the error's message.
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

// A text parsed the way a monitor parses its input: a message parser whose
// messages come as token queues, fed in pieces.  As for a whole text, the
// value is the last message's, unless a message failed.
struct QueuedParse {
    JSONMessageParser parser;
    ZObject *result = nullptr;
    Error *err = nullptr;
};

ZObject *parse_queued_value(const std::string &text, std::mt19937 &rng, Error **errp)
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
    error_propagate(errp, q.err);
    return q.result;
}

std::string parse_queued(const std::string &text, std::mt19937 &rng)
{
    Error *err = nullptr;
    ZObject *obj = parse_queued_value(text, rng, &err);
    std::string r = outcome(obj, err);
    zobject_unref(obj);
    error_free(err);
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

// Failures at every depth and position, structures used as keys, and
// texts of several messages, read the same on both paths.
TEST(JSONTextParseTest, WholeTextsReadAsTheirQueuedMessages)
{
    const std::string expecting = "<null> error: JSON parse error, expecting value";
    const std::string missing = "<null> error: JSON parse error, Missing value in dict";
    const std::string key = "<null> error: JSON parse error, key is not a string in object";
    const struct {
        const char *text;
        std::string outcome;
    } cases[] = {
        // A structure in a key's place is read to its end and refused.
        {"{[1]: 2}", key},
        {"{{'a': 1}: 2}", key},
        {"{{'a' 1}: 2}", key},
        {"{'k': {[1]: 2}}", missing},
        {"[{{'a': 1}: 2}]", expecting},
        // The outermost construct names a deeper failure.
        {"[[1 2]]", expecting},
        {"{'a': {'b' 1}}", missing},
        {"[{'a': tru}]", expecting},
        {"[1, {'a': }]", expecting},
        {"{'a': 1, 'b': [}]", missing},
        {"[[{'a': [1, {'b': nul}]}]]", expecting},
        {"{'a': {'b': {'c' }}}", missing},
        {"{'a'::1}", missing},
        {"[1e999]", expecting},
        {"{'k': 1e999}", missing},
        {"['\\ud83d']", expecting},
        // Its own failures keep their message.
        {"{'a':1]", "<null> error: JSON parse error, expected separator in dict"},
        {"[1}", "<null> error: JSON parse error, expected separator in list"},
        {"'\\ud83d'", "<null> error: JSON parse error, unpaired surrogate in string"},
        {"{'\\ud83d': 1}", key},
        {"{]", key},
        {"{,}", key},
        {"{:}", key},
        {"{'a':1,}", key},
        {"[1,]", expecting},
        {"[,]", expecting},
        {"[:]", expecting},
        // Escapes without arguments are no values.
        {"{'a': [%d]}", missing},
        {"[%s]", expecting},
        {"{%p: 1}", key},
        // Good values.
        {"[{}, [], {'x': [[]]}]", "[{}, [], {\"x\": [[]]}]"},
        {"{'a': 1, 'a': [2]}", "{\"a\": [2]}"},
        // An unfinished message is dropped: no value, no error.
        {"[[[]]", "<null>"},
        {"[\"open", "<null>"},
        {"1 2 [3", "2"},
        // Each message of a text is parsed; a failed one fails the text.
        {"{'a': 1} 'x' [2]", "[2]"},
        {"}}", expecting},
        {"[] ]", expecting},
        {"[1] } [2]", expecting},
        // The lexer's error drops the message; the lone '}' after it fails.
        {"{'a': 0@}", expecting},
    };
    std::mt19937 rng(11);
    for (const auto &c : cases) {
        EXPECT_EQ(parse_whole(c.text), c.outcome) << c.text;
        EXPECT_EQ(parse_queued(c.text, rng), c.outcome) << c.text;
    }
}

// The message limits hold for a whole text too: a structure nested too
// deep is dropped without an error, and what follows it starts afresh.
TEST(JSONTextParseTest, NestingLimit)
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

// The keys of a dictionary in iteration order.
std::vector<std::string> keys_of(const ZDict *dict)
{
    std::vector<std::string> keys;
    for (const ZDictEntry *e = zdict_first(dict); e; e = zdict_next(dict, e)) {
        keys.emplace_back(zdict_entry_key(e));
    }
    return keys;
}

// A parsed object lists its members as one built by puts in text order
// does, large ones and repeated keys included.
TEST(JSONTextParseTest, ObjectsReadWholeMatchObjectsBuiltByPuts)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 200; round++) {
        const unsigned n = round < 100 ? rng() % 8 : 20 + rng() % 80;
        ZDict *built = zdict_new();
        std::string text = "{";
        for (unsigned i = 0; i < n; i++) {
            const std::string key = "k" + std::to_string(rng() % (n + 1)) + std::string(rng() % 3, 'x');
            const int64_t value = static_cast<int64_t>(rng() % 1000);
            text += (i ? ", \"" : "\"") + key + "\": " + std::to_string(value);
            zdict_put_int(built, key.c_str(), value);
        }
        text += "}";
        ZObject *obj = zobject_from_json(text.c_str(), &error_abort);
        const ZDict *parsed = zobject_to<ZDict>(obj);
        ASSERT_NE(parsed, nullptr) << text;
        EXPECT_EQ(keys_of(parsed), keys_of(built)) << text;
        EXPECT_EQ(zdict_size(parsed), zdict_size(built));
        EXPECT_TRUE(zobject_is_equal(obj, built)) << text;
        zobject_unref(obj);
        zobject_unref(built);
    }
}

// Read values can be changed like any others: containers take new members
// and give up old ones, and strings grow.
void change_read_values(const std::string &json, bool shared)
{
    ZObject *obj = zobject_from_json(json.c_str(), &error_abort);
    ZDict *root = zobject_to<ZDict>(obj);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(zdict_get(root, "list")->block != 0, shared);

    ZList *list = zdict_get_zlist(root, "list");
    ZObject *first = zlist_pop(list);
    EXPECT_EQ(znum_get_int(zobject_to<ZNum>(first)), 1);
    zobject_unref(first);
    zlist_append_int(list, 5);
    zobject_unref(zlist_pop(list));
    EXPECT_EQ(zlist_size(list), 3u);
    ZString *listed = zobject_to_json(list);
    EXPECT_STREQ(zstring_get_str(listed), "[[3], {\"four\": 4}, 5]");
    zobject_unref(listed);
    while (ZObject *v = zlist_pop(list)) {
        zobject_unref(v);
    }
    EXPECT_TRUE(zlist_empty(list));
    zlist_append_str(list, "again");
    EXPECT_EQ(zlist_size(list), 1u);

    ZDict *dict = zdict_get_zdict(root, "dict");
    zdict_del(dict, "b");
    zdict_put_str(dict, "a", "replaced");
    zdict_put_int(dict, "e", 5);
    zdict_del(dict, "c");
    EXPECT_EQ(zdict_size(dict), 3u);
    EXPECT_STREQ(zdict_get_str(dict, "a"), "replaced");
    EXPECT_FALSE(zdict_haskey(dict, "b"));
    for (const char *key : {"a", "d", "e"}) {
        zdict_del(dict, key);
    }
    EXPECT_EQ(zdict_size(dict), 0u);
    EXPECT_EQ(zdict_first(dict), nullptr);
    zdict_put_null(dict, "f");
    EXPECT_EQ(zdict_size(dict), 1u);

    auto *text = zobject_to<ZString>(zdict_get(root, "text"));
    zstring_append(text, std::string(200, '!').c_str());
    EXPECT_EQ(zstring_get_length(text), 205u);
    EXPECT_EQ(std::string(zstring_get_str(text)), "short" + std::string(200, '!'));
    zobject_unref(obj);
}

// The values of a short text have blocks of their own, those of a longer
// one share blocks.
TEST(JSONTextParseTest, ReadValuesCanBeChanged)
{
    const std::string text =
        "{'list': [1, 'two', [3], {'four': 4}], 'dict': {'a': 1, 'b': 'bee', 'c': [], 'd': {}}, "
        "'text': 'short'";
    change_read_values(text + "}", false);
    std::string padded = text + ", 'pad': [0";
    for (int i = 1; i < 300; i++) {
        padded += ", " + std::to_string(i);
    }
    change_read_values(padded + "]}", true);
}

// A value keeps working after the tree it was read in, and its
// neighbours, are gone, also when another thread lets it go: read from a
// whole text and from a message's token queue.
class ReadValuesOutliveTheirTree : public testing::TestWithParam<bool> {};

TEST_P(ReadValuesOutliveTheirTree, InAnyThread)
{
    std::string text = "[";
    for (int i = 0; i < 4000; i++) {
        text += (i ? ", " : "") + std::string("{\"n\": ") + std::to_string(i) + ", \"s\": \"v" +
                std::to_string(i) + "\", \"l\": [" + std::to_string(i) + "]}";
    }
    // A string too large to share its block.
    text += ", \"" + std::string(100000, 'y') + "\"]";
    std::mt19937 rng(3);
    ZObject *obj = GetParam() ? parse_queued_value(text, rng, &error_abort)
                              : zobject_from_json(text.c_str(), &error_abort);
    ASSERT_NE(obj, nullptr);

    // Every third record's members, taken in turns by four threads.
    std::vector<std::vector<ZObject *>> kept(4);
    const ZList *list = zobject_to<ZList>(obj);
    int i = 0;
    ZObject *big = nullptr;
    for (const ZListEntry *e = zlist_first(list); e; e = zlist_next(e), i++) {
        ZObject *member = zlist_entry_obj(e);
        if (const ZString *s = zobject_to<ZString>(member)) {
            big = member;
            EXPECT_EQ(zstring_get_length(s), 100000u);
            continue;
        }
        if (i % 3) {
            continue;
        }
        const ZDict *record = zobject_to<ZDict>(member);
        for (const char *key : {"n", "s", "l"}) {
            ZObject *v = zdict_get(record, key);
            zobject_ref(v);
            kept[static_cast<size_t>(i) % 4].push_back(v);
        }
    }
    zobject_ref(big);
    zobject_unref(obj);

    std::vector<std::thread> threads;
    for (auto &values : kept) {
        threads.emplace_back([&values] {
            for (size_t j = 0; j < values.size(); j += 3) {
                const int64_t n = znum_get_int(zobject_to<ZNum>(values[j]));
                EXPECT_EQ(zstring_get_str(zobject_to<ZString>(values[j + 1])), "v" + std::to_string(n));
                EXPECT_EQ(znum_get_int(zobject_to<ZNum>(zlist_peek(zobject_to<ZList>(values[j + 2])))), n);
            }
            for (ZObject *v : values) {
                zobject_unref(v);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(std::string(zstring_get_str(zobject_to<ZString>(big))), std::string(100000, 'y'));
    zobject_unref(big);
}

INSTANTIATE_TEST_SUITE_P(JSONTextParseTest, ReadValuesOutliveTheirTree, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "Queued" : "Whole";
                         });

// Parses running side by side in several threads, each freeing what the
// others made, read the same text the same way.
TEST(JSONTextParseTest, ParsesInSeveralThreadsAgree)
{
    std::string text = "[";
    for (int i = 0; i < 3000; i++) {
        text += (i ? ", " : "") + std::string("{\"i\": ") + std::to_string(i) + ", \"d\": " +
                std::to_string(i) + ".5, \"s\": \"x" + std::to_string(i) + "\", \"b\": true}";
    }
    text += "]";
    ZObject *model = zobject_from_json(text.c_str(), &error_abort);
    ZString *expected = zobject_to_json(model);
    zobject_unref(model);

    constexpr int THREADS = 4;
    std::vector<ZObject *> handed(THREADS, nullptr);
    std::vector<std::thread> threads;
    std::vector<int> agreed(THREADS, 0);
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; round++) {
                ZObject *obj = zobject_from_json(text.c_str(), &error_abort);
                ZString *out = zobject_to_json(obj);
                agreed[t] += !strcmp(zstring_get_str(out), zstring_get_str(expected));
                zobject_unref(out);
                // Each thread frees its own tree but one, kept for the main
                // thread.
                if (round == 5) {
                    handed[t] = obj;
                } else {
                    zobject_unref(obj);
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int t = 0; t < THREADS; t++) {
        EXPECT_EQ(agreed[t], 10);
        EXPECT_TRUE(zobject_is_equal(handed[t], handed[0]));
    }
    for (ZObject *obj : handed) {
        zobject_unref(obj);
    }
    zobject_unref(expected);
}

} // namespace
