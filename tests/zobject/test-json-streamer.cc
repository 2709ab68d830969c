// JSON message splitter: message boundaries, bad messages and the limits.
#include "util/osdep.h"

#include "zobject/json-streamer.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One emitted message: its token texts, or absent for a bad message.
struct Message {
    // True when the callback received a null queue; tokens is then empty. The defaulted comparison
    // covers both fields, so an expected bad message has to be written with an empty token list.
    bool bad;
    std::vector<std::string> tokens;
    bool operator==(const Message &o) const = default;
};

// gtest finds this operator by argument-dependent lookup and prints readable token lists when a
// comparison of messages fails.
std::ostream &operator<<(std::ostream &os, const Message &m)
{
    if (m.bad) {
        return os << "<bad>";
    }
    os << "[";
    for (const auto &t : m.tokens) {
        os << t << " ";
    }
    return os << "]";
}

// The parser is embedded by value because the callback is handed only a parser pointer: collect
// steps back from that member to the enclosing object to reach messages.
struct Streamed {
    JSONMessageParser parser;
    std::vector<Message> messages;
};

// A null queue is how a bad message is reported. Any other queue belongs to this callback, which
// has to free it.
void collect(JSONMessageParser *parser, GQueue *tokens)
{
    Streamed *s = container_of(parser, Streamed, parser);
    if (!tokens) {
        s->messages.push_back({true, {}});
        return;
    }
    Message m{false, {}};
    for (GList *l = tokens->head; l; l = l->next) {
        // The text is copied into a std::string, so it outlives the token queue freed below.
        m.tokens.push_back(static_cast<JSONToken *>(l->data)->str);
    }
    s->messages.push_back(m);
    json_token_queue_free(tokens);
}

// Feeds the whole text in one call and returns the messages in the order they were emitted.
// Without a flush a trailing scalar stays pending, since more input could extend it: "1 2 3" then
// gives only 1 and 2. Feed and flush are expected to return 0 even for malformed text, because
// errors arrive through the callback.
std::vector<Message> split(const std::string &text, bool flush = true)
{
    Streamed s;
    json_message_parser_init(&s.parser, collect);
    EXPECT_EQ(json_message_parser_feed(&s.parser, text.data(), text.size()), 0);
    if (flush) {
        EXPECT_EQ(json_message_parser_flush(&s.parser), 0);
    }
    json_message_parser_destroy(&s.parser);
    return s.messages;
}

using M = std::vector<Message>;
const Message bad = {true, {}};

TEST(JSONStreamerTest, MessageBoundaries)
{
    const struct {
        std::string in;
        bool flush;
        M out;
    } cases[] = {
        {"{'a': [1, 2]}", false, {{false, {"{", "'a'", ":", "[", "1", ",", "2", "]", "}"}}}},
        {"1 2 3", false, {{false, {"1"}}, {false, {"2"}}}},
        {"1 2 3", true, {{false, {"1"}}, {false, {"2"}}, {false, {"3"}}}},
        {"}", false, {{false, {"}"}}}},
        {"]]", false, {{false, {"]"}}, {false, {"]"}}}},
        // The counts balance separately; the parser rejects the result.
        {"[{]}", false, {{false, {"[", "{", "]", "}"}}}},
        {"[}", false, {{false, {"[", "}"}}}},
        {"  \n\t 'x'  \n ", true, {{false, {"'x'"}}}},
        {"", true, {}},
        {"[1, 2", true, {}},
        {"{'a': 0@1}", true, {bad, {false, {"1"}}, {false, {"}"}}}},
        // 0x1 lexes as 0, the keyword x and 1: no lexer error.
        {"{'a': 0x1}", true, {{false, {"{", "'a'", ":", "0", "x", "1", "}"}}}},
        {"[1, @, 2]", true, {bad, {false, {","}}, {false, {"2"}}, {false, {"]"}}}},
        {"@ true", true, {bad, {false, {"true"}}}},
        {"[\"open", true, {bad}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(split(c.in, c.flush), c.out) << c.in;
    }
}

TEST(JSONStreamerTest, TokensCarryTypeAndPosition)
{
    Streamed s;
    json_message_parser_init(&s.parser, [](JSONMessageParser *, GQueue *tokens) {
        ASSERT_NE(tokens, nullptr);
        ASSERT_EQ(g_queue_get_length(tokens), 3u);
        // Of the three tokens "[", "42" and "]", index 1 is the number. Its y is 1 on the second
        // line, so lines count from 0, and its x of 3 lies past the two digits rather than at
        // their start.
        auto *t = static_cast<JSONToken *>(g_queue_peek_nth(tokens, 1));
        EXPECT_EQ(t->type, JSON_INTEGER);
        EXPECT_STREQ(t->str, "42");
        EXPECT_EQ(t->x, 3u);
        EXPECT_EQ(t->y, 1u);
        json_token_queue_free(tokens);
    });
    const char text[] = "[\n42]";
    // No flush is needed: the closing bracket completes the message and runs the callback during
    // the feed.
    json_message_parser_feed(&s.parser, text, strlen(text));
    json_message_parser_destroy(&s.parser);
}

TEST(JSONStreamerTest, NestingLimit)
{
    const struct {
        int depth;
        bool ok;
    } cases[] = {{1024, true}, {1025, false}};
    for (const auto &c : cases) {
        // Alternates lists and objects so that both kinds count towards one depth. A depth of 3
        // would give "[{'k':[" followed by "]}]"; the closers run from the highest index down to
        // match.
        std::string mixed;
        for (int i = 0; i < c.depth; i++) {
            mixed += i % 2 ? "{'k':" : "[";
        }
        for (int i = c.depth - 1; i >= 0; i--) {
            mixed += i % 2 ? "}" : "]";
        }
        M out = split(mixed);
        if (c.ok) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_FALSE(out[0].bad);
        } else {
            // The 1025th opening is refused; what follows starts anew.
            ASSERT_GE(out.size(), 1u);
            EXPECT_TRUE(out[0].bad);
            // After the refusal only closing brackets remain, and each one outside a structure is
            // a message of its own with a single token.
            for (size_t i = 1; i < out.size(); i++) {
                EXPECT_FALSE(out[i].bad);
                EXPECT_EQ(out[i].tokens.size(), 1u);
            }
        }
    }
}

TEST(JSONStreamerTest, TokenCountLimit)
{
    // "[0,0,...,0" holds 2 Mi tokens while open; a trailing comma is one
    // more.
    const size_t elements = JSON_MAX_TOKEN_COUNT / 2;
    std::string text = "[";
    for (size_t i = 0; i < elements; i++) {
        text += i ? ",0" : "0";
    }
    const struct {
        std::string end;
        bool ok;
    } cases[] = {{"]", true}, {",]", false}};
    for (const auto &c : cases) {
        M out = split(text + c.end);
        ASSERT_GE(out.size(), 1u);
        EXPECT_EQ(out[0].bad, !c.ok) << c.end;
        if (c.ok) {
            EXPECT_EQ(out.size(), 1u);
            // The closing bracket is the extra token: it may still complete a message that already
            // holds the maximum, whereas the additional comma in the other case makes the message
            // bad.
            EXPECT_EQ(out[0].tokens.size(), JSON_MAX_TOKEN_COUNT + 1);
        }
    }
}

TEST(JSONStreamerTest, TokenSizeLimit)
{
    // "[", two strings and "," make exactly 64 MiB of text, or one byte
    // more.
    const size_t half = JSON_MAX_TOKEN_SIZE / 2;
    const struct {
        size_t body;
        bool ok;
    } cases[] = {{half - 3, true}, {half - 2, false}};
    for (const auto &c : cases) {
        std::string s = "'" + std::string(c.body, 'x') + "'";
        M out = split("[" + s + "," + s + "]");
        ASSERT_GE(out.size(), 1u);
        EXPECT_EQ(out[0].bad, !c.ok) << c.body;
    }
}

TEST(JSONStreamerTest, LimitsApplyOnlyInsideStructures)
{
    // A top-level scalar completes at once, however long.
    std::string s = "'" + std::string(JSON_MAX_TOKEN_SIZE - 16, 'x') + "'";
    M out = split(s);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].bad);
}

} // namespace
