// JSON lexer: tokens, their texts and positions, error tokens and the
// over-long token rule.
#include "util/osdep.h"

#include "zobject/json-lexer.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A reported token in a form the tests can keep: the text is a copy of its own, and the defaulted
// equality covers type and text, so whole token lists compare in one expectation.
struct Token {
    JSONTokenType type;
    std::string text;
    bool operator==(const Token &o) const = default;
};

std::ostream &operator<<(std::ostream &os, const Token &t)
{
    return os << "{" << t.type << ", \"" << t.text << "\"}";
}

// The lexer is embedded, not pointed to, because collect finds this record from the lexer's
// address. Entry i of tokens and of positions comes from the same callback.
struct Lexed {
    JSONLexer lexer;
    std::vector<Token> tokens;
    std::vector<std::pair<uint32_t, uint32_t>> positions;
    size_t longest = 0;
};

void collect(JSONLexer *lexer, GString *token, JSONTokenType type, uint32_t x, uint32_t y)
{
    // Holds only for a lexer that is the member of a Lexed; one initialised with collect on its
    // own would lead to unrelated memory.
    Lexed *l = container_of(lexer, Lexed, lexer);
    // Over-long texts are kept as their length only.
    l->longest = std::max(l->longest, token->len);
    // The copy goes by length, not up to a terminator. Dropping texts above 1024 bytes keeps huge
    // tokens out of the vectors and out of failure messages.
    l->tokens.push_back({type, token->len > 1024 ? std::string("<long>") : std::string(token->str, token->len)});
    l->positions.push_back({x, y});
}

// For tests that follow one lexer through several feeds. Tests that loop over cases make a Lexed
// for each case instead, so no pending input carries over.
struct LexerFixture : testing::Test {
    Lexed l;
    void SetUp() override { json_lexer_init(&l.lexer, collect); }
    void TearDown() override { json_lexer_destroy(&l.lexer); }
    void feed(const std::string &s) { EXPECT_EQ(json_lexer_feed(&l.lexer, s.data(), s.size()), 0); }
    void flush() { EXPECT_EQ(json_lexer_flush(&l.lexer), 0); }
};

using T = std::vector<Token>;

TEST_F(LexerFixture, Tokens)
{
    const struct {
        // A std::string, so that the cases with a NUL byte can give their length; a plain literal
        // would be cut at the NUL.
        std::string in;
        bool flush;
        T tokens;
    } cases[] = {
        {"123", false, {}},
        {"123", true, {{JSON_INTEGER, "123"}}},
        {"12,3", false, {{JSON_INTEGER, "12"}, {JSON_COMMA, ","}}},
        {"{}[]:,", false, {{JSON_LCURLY, "{"}, {JSON_RCURLY, "}"}, {JSON_LSQUARE, "["},
                           {JSON_RSQUARE, "]"}, {JSON_COLON, ":"}, {JSON_COMMA, ","}}},
        {"-0.5e+3", true, {{JSON_FLOAT, "-0.5e+3"}}},
        {"1E-2 0.25 7e9", true, {{JSON_FLOAT, "1E-2"}, {JSON_FLOAT, "0.25"}, {JSON_FLOAT, "7e9"}}},
        // A point needs a digit: the e is dropped and 5 starts anew.
        {"1.e5", true, {{JSON_ERROR, "1."}, {JSON_INTEGER, "5"}}},
        {"0e5", true, {{JSON_INTEGER, "0"}, {JSON_KEYWORD, "e"}, {JSON_INTEGER, "5"}}},
        {"01", true, {{JSON_ERROR, "01"}}},
        {"-", true, {{JSON_ERROR, "-"}}},
        {"-x", true, {{JSON_ERROR, "-"}}},
        {"trueX", true, {{JSON_KEYWORD, "true"}, {JSON_ERROR, ""}}},
        {"null nul\xc3", true, {{JSON_KEYWORD, "null"}, {JSON_ERROR, "nul\xc3"}}},
        {"'a\"b'", false, {{JSON_STRING, "'a\"b'"}}},
        {"\"a'b\"", false, {{JSON_STRING, "\"a'b\""}}},
        {"'it\\'s' \"q\\\"\"", false, {{JSON_STRING, "'it\\'s'"}, {JSON_STRING, "\"q\\\"\""}}},
        {"\"\\u00e9\\/\\b\\f\\n\\r\\t\"", false, {{JSON_STRING, "\"\\u00e9\\/\\b\\f\\n\\r\\t\""}}},
        {"'\\uABcd'", false, {{JSON_STRING, "'\\uABcd'"}}},
        {"\"\\u12G4\"", false, {{JSON_ERROR, "\"\\u12"}, {JSON_INTEGER, "4"}}},
        {"\"\\x\"", false, {{JSON_ERROR, "\"\\"}}},
        {"%d %i %p %s %f %u %ld %lu %lld %llu %I64d %I64u", true,
         {{JSON_ESCAPE, "%d"}, {JSON_ESCAPE, "%i"}, {JSON_ESCAPE, "%p"}, {JSON_ESCAPE, "%s"},
          {JSON_ESCAPE, "%f"}, {JSON_ESCAPE, "%u"}, {JSON_ESCAPE, "%ld"}, {JSON_ESCAPE, "%lu"},
          {JSON_ESCAPE, "%lld"}, {JSON_ESCAPE, "%llu"}, {JSON_ESCAPE, "%I64d"}, {JSON_ESCAPE, "%I64u"}}},
        {"%x", true, {{JSON_ERROR, "%"}}},
        {"%I32d", true, {{JSON_ERROR, "%I"}, {JSON_INTEGER, "2"}, {JSON_KEYWORD, "d"}}},
        {"\"abc", true, {{JSON_ERROR, "\"abc"}}},
        {"%ll", true, {{JSON_ERROR, "%ll"}}},
        {"  \t\r\n ", true, {}},
        // Raw control bytes are string content; a NUL is not.
        {"\"a\tb\nc\x01\"", false, {{JSON_STRING, "\"a\tb\nc\x01\""}}},
        {std::string("\"a\0b\"", 5), false, {{JSON_ERROR, "\"a"}, {JSON_KEYWORD, "b"}}},
        {"\"\xc3\xa9\xf0\x9f\x98\x80\"", false, {{JSON_STRING, "\"\xc3\xa9\xf0\x9f\x98\x80\""}}},
        {"\"\xc0\"", false, {{JSON_ERROR, "\""}}},
        {"\"\xf5\"", false, {{JSON_ERROR, "\""}}},
        {"\xff", false, {{JSON_ERROR, ""}}},
        {std::string("\0", 1), false, {{JSON_ERROR, ""}}},
        {"A+", false, {{JSON_ERROR, ""}, {JSON_ERROR, ""}}},
        {" \x80", false, {{JSON_ERROR, " \x80"}}},
        {"12\x80", false, {{JSON_ERROR, "12\x80"}}},
    };
    for (const auto &c : cases) {
        Lexed lx;
        json_lexer_init(&lx.lexer, collect);
        json_lexer_feed(&lx.lexer, c.in.data(), c.in.size());
        if (c.flush) {
            json_lexer_flush(&lx.lexer);
        }
        EXPECT_EQ(lx.tokens, c.tokens) << c.in;
        json_lexer_destroy(&lx.lexer);
    }
}

TEST_F(LexerFixture, InputMayArriveByteByByte)
{
    // Cuts fall inside a number, a string escape, a keyword and %lld, so the lexer has to carry
    // its state from feed to feed. No flush is needed, as the last brace is complete by itself.
    std::string text = "{'key': [-1.5e3, \"v\\u0041\", true, %lld]}";
    for (char c : text) {
        feed(std::string(1, c));
    }
    T expect = {{JSON_LCURLY, "{"}, {JSON_STRING, "'key'"}, {JSON_COLON, ":"}, {JSON_LSQUARE, "["},
                {JSON_FLOAT, "-1.5e3"}, {JSON_COMMA, ","}, {JSON_STRING, "\"v\\u0041\""},
                {JSON_COMMA, ","}, {JSON_KEYWORD, "true"}, {JSON_COMMA, ","},
                {JSON_ESCAPE, "%lld"}, {JSON_RSQUARE, "]"}, {JSON_RCURLY, "}"}};
    EXPECT_EQ(l.tokens, expect);
}

TEST_F(LexerFixture, PositionsCountBytesAndNewlines)
{
    // x counts bytes since the last newline and y counts newlines, both from 0. On the second line
    // two blanks and 12 bring x to 4; the blank that ends the number makes it 5, hence {5, 1}.
    feed("{\n  12 }\n\"a\"");
    T expect = {{JSON_LCURLY, "{"}, {JSON_INTEGER, "12"}, {JSON_RCURLY, "}"}, {JSON_STRING, "\"a\""}};
    EXPECT_EQ(l.tokens, expect);
    // After the token's last byte, or after the byte that ended it.
    std::vector<std::pair<uint32_t, uint32_t>> pos = {{1, 0}, {5, 1}, {6, 1}, {3, 2}};
    EXPECT_EQ(l.positions, pos);
}

TEST_F(LexerFixture, NewlinesInsideBlanksAndStringsCount)
{
    feed("[\n \n 1,\"a\nb\" 2]");
    T expect = {{JSON_LSQUARE, "["}, {JSON_INTEGER, "1"}, {JSON_COMMA, ","},
                {JSON_STRING, "\"a\nb\""}, {JSON_INTEGER, "2"}, {JSON_RSQUARE, "]"}};
    EXPECT_EQ(l.tokens, expect);
    // A byte that ends one token and is itself another gives both the same position: the comma
    // after 1 yields {3, 2} twice. The newline inside the string restarts x, so its closing quote
    // is at {2, 3}.
    std::vector<std::pair<uint32_t, uint32_t>> pos = {{1, 0}, {3, 2}, {3, 2}, {2, 3}, {5, 3}, {5, 3}};
    EXPECT_EQ(l.positions, pos);
    EXPECT_EQ(l.lexer.x, 5u);
    EXPECT_EQ(l.lexer.y, 3u);
}

TEST_F(LexerFixture, FlushWithNothingPendingDoesNothing)
{
    feed("[1]");
    flush();
    // The second flush shows that a flush leaves nothing behind for the next one to report.
    flush();
    EXPECT_EQ(l.tokens.size(), 3u);
    EXPECT_EQ(l.lexer.x, 3u);
}

// An over-long token is reported once as an error and read through to its
// real end; what it held never comes out as tokens.
TEST_F(LexerFixture, OverLongTokenIsOneErrorAndResynchronises)
{
    // In the first case the tail is still string content up to its unescaped quote, so the escaped
    // quote must not end the string and only 7 follows. In the second, the comma ends the number,
    // and 3 stays pending because nothing is flushed.
    const struct {
        std::string head, tail;
        char fill;
        T after;
    } cases[] = {
        {"\"", " 2, {\\\"]\" 7 ", 'a', {{JSON_INTEGER, "7"}}},
        {"1", ", 3", '0', {{JSON_COMMA, ","}}},
    };
    for (const auto &c : cases) {
        Lexed lx;
        json_lexer_init(&lx.lexer, collect);
        json_lexer_feed(&lx.lexer, c.head.data(), c.head.size());
        std::string chunk(1 << 20, c.fill);
        // The loop ends once more than JSON_LEXER_MAX_TOKEN bytes of the one token are fed,
        // whatever the limit is relative to the chunk size.
        for (size_t fed = c.head.size(); fed <= JSON_LEXER_MAX_TOKEN; fed += chunk.size()) {
            json_lexer_feed(&lx.lexer, chunk.data(), chunk.size());
        }
        json_lexer_feed(&lx.lexer, c.tail.data(), c.tail.size());
        // An assertion, because the lines below read the first element and step past it.
        ASSERT_GE(lx.tokens.size(), 1u) << c.head;
        EXPECT_EQ(lx.tokens[0], (Token{JSON_ERROR, "<long>"})) << c.head;
        // The error is raised by the first byte over the limit and carries the text up to there,
        // however much more of the token follows.
        EXPECT_EQ(lx.longest, JSON_LEXER_MAX_TOKEN + 1) << c.head;
        EXPECT_EQ(T(lx.tokens.begin() + 1, lx.tokens.end()), c.after) << c.head;
        json_lexer_destroy(&lx.lexer);
    }
}

TEST_F(LexerFixture, FlushInsideAnOverLongTokenAddsNoSecondError)
{
    feed("\"");
    std::string chunk(1 << 20, 'a');
    for (size_t fed = 1; fed <= JSON_LEXER_MAX_TOKEN; fed += chunk.size()) {
        feed(chunk);
    }
    flush();
    ASSERT_EQ(l.tokens.size(), 1u);
    // The flush also ends the skipping: if the lexer were still inside the string, this digit
    // would be swallowed.
    feed("5");
    flush();
    EXPECT_EQ(l.tokens.back(), (Token{JSON_INTEGER, "5"}));
}

// However the bytes are split into feeds, the same tokens come out at the
// same positions: whole, byte by byte, and in random pieces.
TEST(JSONLexerTest, TokensDoNotDependOnHowTheInputIsSplit)
{
    // Many pieces are fragments on purpose, so that neighbours join into new tokens or errors: "-"
    // before "123" makes one number, and "'open" runs on until a later quote.
    static const char *const pieces[] = {
        "{", "}", "[", "]", ":", ",", " ", "\n", "\r\n", "\t", "0", "-0.5e+3", "123", "01", "1.",
        "1e", "-", "true", "nul", "abc", "\"str\"", "'s\"q'", "\"\\u00e9\\n\\\"\"", "'\\u12G4'",
        "\"line\nbreak\"", "'open", "\"\\", "%d", "%lld", "%I64u", "%x", "%l", "@", "A", "\xc3\xa9",
        "\xff", "\x80", "\x01",
    };
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; i++) {
        std::string text;
        for (unsigned n = 1 + rng() % 24; n; n--) {
            text += pieces[rng() % ARRAY_SIZE(pieces)];
        }
        if (rng() % 8 == 0) {
            // The NUL is added by count because, as an entry of pieces, it would read as an empty
            // string.
            text += std::string(1, '\0') + "1";
        }
        const bool flush = rng() % 2;

        // Lexes text from a fresh lexer; a max_piece of 0 means one single feed, 1 means byte by
        // byte, and 7 means pieces of one to seven bytes.
        auto lex = [&](size_t max_piece) {
            auto l = std::make_unique<Lexed>();
            json_lexer_init(&l->lexer, collect);
            for (size_t at = 0; at < text.size();) {
                size_t n = max_piece ? std::min<size_t>(text.size() - at, 1 + rng() % max_piece)
                                     : text.size();
                json_lexer_feed(&l->lexer, text.data() + at, n);
                at += n;
            }
            if (flush) {
                json_lexer_flush(&l->lexer);
            }
            std::pair<uint32_t, uint32_t> end = {l->lexer.x, l->lexer.y};
            json_lexer_destroy(&l->lexer);
            return std::make_tuple(l->tokens, l->positions, end);
        };
        auto whole = lex(0);
        if (!flush) {
            // The counters end at the bytes after the last newline and the
            // number of newlines.
            size_t nl = text.rfind('\n');
            // For "ab\ncd" this gives {2, 1}: five bytes less the newline's index 2 and less 1,
            // and one newline.
            std::pair<uint32_t, uint32_t> end = {
                static_cast<uint32_t>(nl == std::string::npos ? text.size() : text.size() - nl - 1),
                static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n'))};
            EXPECT_EQ(std::get<2>(whole), end) << text;
        }
        // Compares tokens, positions and the final counters together.
        EXPECT_EQ(lex(1), whole) << text;
        EXPECT_EQ(lex(7), whole) << text;
    }
}

} // namespace
