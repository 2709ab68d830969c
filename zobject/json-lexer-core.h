// The JSON lexer's next-state table and its feeding loop, shared by the
// lexer's own entry points, the message splitter and the parser of whole
// texts; the last two take the tokens straight from the loop.
#pragma once

#include "util/osdep.h"

#include "zobject/json-lexer.h"

#include <algorithm>
#include <array>
#include <type_traits>

namespace json_lexer_core {

// States are the rows of the table; values 100 and up are terminal.
enum LexerState : uint8_t {
    IN_ERROR = 0,  // every byte leads here when nothing else fits
    IN_DQ_UCODE3 = 1,
    IN_DQ_UCODE2 = 2,
    IN_DQ_UCODE1 = 3,
    IN_DQ_UCODE0 = 4,
    IN_DQ_STRING_ESCAPE = 5,
    IN_DQ_STRING = 6,
    IN_SQ_UCODE3 = 7,
    IN_SQ_UCODE2 = 8,
    IN_SQ_UCODE1 = 9,
    IN_SQ_UCODE0 = 10,
    IN_SQ_STRING_ESCAPE = 11,
    IN_SQ_STRING = 12,
    IN_ZERO = 13,
    IN_EXP_DIGITS = 14,
    IN_EXP_SIGN = 15,
    IN_EXP_E = 16,
    IN_MANTISSA = 17,
    IN_MANTISSA_DIGITS = 18,
    IN_DIGITS = 19,
    IN_NEG = 20,
    IN_KEYWORD = 21,
    IN_ESCAPE = 22,
    IN_ESCAPE_L = 23,
    IN_ESCAPE_LL = 24,
    IN_ESCAPE_I = 25,
    IN_ESCAPE_I6 = 26,
    IN_ESCAPE_I64 = 27,
    IN_WHITESPACE = 28,
    IN_START = 29,
    LEXER_STATES = 30,
};

static_assert(JSON_MIN == 100 && JSON_ERROR == 112, "terminal values follow the states");

using Row = std::array<uint8_t, 256>;
using Table = std::array<Row, LEXER_STATES>;

constexpr void set_range(Row &row, int lo, int hi, uint8_t to)
{
    for (int c = lo; c <= hi; c++) {
        row[c] = to;
    }
}

constexpr void set_chars(Row &row, const char *chars, uint8_t to)
{
    for (; *chars; chars++) {
        row[static_cast<uint8_t>(*chars)] = to;
    }
}

constexpr void set_hex(Row &row, uint8_t to)
{
    set_range(row, '0', '9', to);
    set_range(row, 'a', 'f', to);
    set_range(row, 'A', 'F', to);
}

// The body of a quoted string: any byte but NUL, the bytes that can never
// appear in UTF-8 and the two that end the body.
constexpr void set_string_body(Row &row, uint8_t self, char quote, uint8_t escape)
{
    set_range(row, 0x01, 0x7f, self);
    set_range(row, 0x80, 0xbf, self);
    set_range(row, 0xc2, 0xf4, self);
    row[static_cast<uint8_t>(quote)] = JSON_STRING;
    row['\\'] = escape;
}

// A token that ends at any ASCII byte it cannot take; bytes 0x80 and up
// are errors.
constexpr void end_on_ascii(Row &row, uint8_t terminal)
{
    set_range(row, 0x00, 0x7f, terminal);
}

constexpr Table build_table()
{
    Table t{};  // every entry IN_ERROR

    set_string_body(t[IN_DQ_STRING], IN_DQ_STRING, '"', IN_DQ_STRING_ESCAPE);
    set_chars(t[IN_DQ_STRING_ESCAPE], "\"'/\\bfnrt", IN_DQ_STRING);
    t[IN_DQ_STRING_ESCAPE]['u'] = IN_DQ_UCODE0;
    set_hex(t[IN_DQ_UCODE0], IN_DQ_UCODE1);
    set_hex(t[IN_DQ_UCODE1], IN_DQ_UCODE2);
    set_hex(t[IN_DQ_UCODE2], IN_DQ_UCODE3);
    set_hex(t[IN_DQ_UCODE3], IN_DQ_STRING);

    set_string_body(t[IN_SQ_STRING], IN_SQ_STRING, '\'', IN_SQ_STRING_ESCAPE);
    set_chars(t[IN_SQ_STRING_ESCAPE], "\"'/\\bfnrt", IN_SQ_STRING);
    t[IN_SQ_STRING_ESCAPE]['u'] = IN_SQ_UCODE0;
    set_hex(t[IN_SQ_UCODE0], IN_SQ_UCODE1);
    set_hex(t[IN_SQ_UCODE1], IN_SQ_UCODE2);
    set_hex(t[IN_SQ_UCODE2], IN_SQ_UCODE3);
    set_hex(t[IN_SQ_UCODE3], IN_SQ_STRING);

    t[IN_NEG]['0'] = IN_ZERO;
    set_range(t[IN_NEG], '1', '9', IN_DIGITS);

    // After a leading zero only a point may follow; 01 is an error.
    end_on_ascii(t[IN_ZERO], JSON_INTEGER);
    set_range(t[IN_ZERO], '0', '9', IN_ERROR);
    t[IN_ZERO]['.'] = IN_MANTISSA;

    end_on_ascii(t[IN_DIGITS], JSON_INTEGER);
    set_range(t[IN_DIGITS], '0', '9', IN_DIGITS);
    t[IN_DIGITS]['.'] = IN_MANTISSA;
    t[IN_DIGITS]['e'] = IN_EXP_E;
    t[IN_DIGITS]['E'] = IN_EXP_E;

    set_range(t[IN_MANTISSA], '0', '9', IN_MANTISSA_DIGITS);

    end_on_ascii(t[IN_MANTISSA_DIGITS], JSON_FLOAT);
    set_range(t[IN_MANTISSA_DIGITS], '0', '9', IN_MANTISSA_DIGITS);
    t[IN_MANTISSA_DIGITS]['e'] = IN_EXP_E;
    t[IN_MANTISSA_DIGITS]['E'] = IN_EXP_E;

    t[IN_EXP_E]['+'] = IN_EXP_SIGN;
    t[IN_EXP_E]['-'] = IN_EXP_SIGN;
    set_range(t[IN_EXP_E], '0', '9', IN_EXP_DIGITS);

    set_range(t[IN_EXP_SIGN], '0', '9', IN_EXP_DIGITS);

    end_on_ascii(t[IN_EXP_DIGITS], JSON_FLOAT);
    set_range(t[IN_EXP_DIGITS], '0', '9', IN_EXP_DIGITS);

    end_on_ascii(t[IN_KEYWORD], JSON_KEYWORD);
    set_range(t[IN_KEYWORD], 'a', 'z', IN_KEYWORD);

    set_chars(t[IN_ESCAPE], "dfipsu", JSON_ESCAPE);
    t[IN_ESCAPE]['l'] = IN_ESCAPE_L;
    t[IN_ESCAPE]['I'] = IN_ESCAPE_I;
    set_chars(t[IN_ESCAPE_L], "du", JSON_ESCAPE);
    t[IN_ESCAPE_L]['l'] = IN_ESCAPE_LL;
    set_chars(t[IN_ESCAPE_LL], "du", JSON_ESCAPE);
    t[IN_ESCAPE_I]['6'] = IN_ESCAPE_I6;
    t[IN_ESCAPE_I6]['4'] = IN_ESCAPE_I64;
    set_chars(t[IN_ESCAPE_I64], "du", JSON_ESCAPE);

    end_on_ascii(t[IN_WHITESPACE], JSON_SKIP);
    set_chars(t[IN_WHITESPACE], "\t\n\r ", IN_WHITESPACE);

    set_chars(t[IN_START], "\t\n\r ", IN_WHITESPACE);
    t[IN_START]['"'] = IN_DQ_STRING;
    t[IN_START]['\''] = IN_SQ_STRING;
    t[IN_START]['{'] = JSON_LCURLY;
    t[IN_START]['}'] = JSON_RCURLY;
    t[IN_START]['['] = JSON_LSQUARE;
    t[IN_START][']'] = JSON_RSQUARE;
    t[IN_START][':'] = JSON_COLON;
    t[IN_START][','] = JSON_COMMA;
    t[IN_START]['-'] = IN_NEG;
    t[IN_START]['0'] = IN_ZERO;
    set_range(t[IN_START], '1', '9', IN_DIGITS);
    set_range(t[IN_START], 'a', 'z', IN_KEYWORD);
    t[IN_START]['%'] = IN_ESCAPE;

    return t;
}

inline constexpr Table json_lexer = build_table();

// A row's entry for byte 0 is its default: reaching it means the byte
// belongs to the next token.
static_assert(json_lexer[IN_DIGITS][0] == JSON_INTEGER && json_lexer[IN_ZERO][0] == JSON_INTEGER);
static_assert(json_lexer[IN_MANTISSA_DIGITS][0] == JSON_FLOAT && json_lexer[IN_EXP_DIGITS][0] == JSON_FLOAT);
static_assert(json_lexer[IN_KEYWORD][0] == JSON_KEYWORD && json_lexer[IN_WHITESPACE][0] == JSON_SKIP);
static_assert(json_lexer[IN_DQ_STRING][0] == IN_ERROR && json_lexer[IN_START][0] == IN_ERROR);

// The table as the feeding loop reads it: each entry also says, in its top
// bit, whether the byte is consumed, so that a byte costs one lookup.
inline constexpr uint8_t CONSUMED = 0x80;
static_assert(JSON_ERROR < CONSUMED);

constexpr Table build_step_table()
{
    Table t = json_lexer;
    for (auto &row : t) {
        const uint8_t dflt = row[0];
        for (auto &entry : row) {
            if (entry != dflt) {
                entry |= CONSUMED;
            }
        }
    }
    return t;
}

inline constexpr Table json_lexer_step = build_step_table();

// The bytes that make whitespace.
constexpr bool is_blank(uint8_t byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

static_assert(json_lexer[IN_START][' '] == IN_WHITESPACE && json_lexer[IN_WHITESPACE]['\r'] == IN_WHITESPACE);
static_assert(json_lexer[IN_WHITESPACE]['a'] == JSON_SKIP && json_lexer[IN_WHITESPACE][0x80] == IN_ERROR);

// Feeds bytes to the lexer and hands every completed token to
// sink(type, text, len, x, y).  The text is not NUL-terminated; it lies in
// the fed bytes or, for a token begun in an earlier feed, in lexer->token,
// and stays valid only during the call.
//
// A token's bytes are contiguous: every byte from its first one is consumed
// up to the byte that ends it (which is consumed only when it is part of
// the token), so a token is the text carried over from earlier feeds plus
// the bytes from start up to the current one.  The lexer record is brought
// up to date before every sink call (but see private_lexer below).
//
// With flush set, the one byte fed is looked at once and never again.
//
// A sink whose private_lexer is true owns a lexer that nobody else sees,
// whose record need only be right at the end of the feed.
template <typename Sink>
[[gnu::always_inline]] inline void feed(JSONLexer *lexer, const char *buf, size_t size, bool flush,
                                        Sink &&sink)
{
    int state = lexer->state;
    bool skip = lexer->skip_token;
    GString *carry = lexer->token;
    uint32_t y = lexer->y;
    // x after byte i is xoff + i + 1, wrapping like the counter itself.
    uint32_t xoff = lexer->x;
    size_t start = 0;  // where the current token's bytes in buf begin
    // The byte at limit would take the current token past its length
    // limit; there is none while an over-long token is skipped.
    size_t limit = skip ? SIZE_MAX : JSON_LEXER_MAX_TOKEN - carry->len;
    // The step of a byte that leaves the state as it is (the body of a
    // string, digits, letters, blanks).  The start row has no such step.
    uint8_t stay = static_cast<uint8_t>(state | CONSUMED);

    g_assert(state >= 0 && state < LEXER_STATES);

    // Ends the current token at end (exclusive) and hands it on; pos is
    // the byte being looked at.
    auto emit = [&](JSONTokenType type, size_t end, size_t pos) __attribute__((always_inline)) {
        const uint32_t x = xoff + static_cast<uint32_t>(pos + 1);
        const char *text = buf + start;
        size_t len = end - start;
        if (carry->len) {
            g_string_append_len(carry, text, static_cast<gssize>(len));
            text = carry->str;
            len = carry->len;
        }
        if constexpr (!std::remove_reference_t<Sink>::private_lexer) {
            lexer->state = state;
            lexer->skip_token = skip;
            lexer->x = x;
            lexer->y = y;
        }
        sink(type, text, len, x, y);
    };
    // Errors are rare: one copy of the sink's code for them, out of line.
    auto emit_error = [&](size_t end, size_t pos) __attribute__((noinline)) {
        emit(JSON_ERROR, end, pos);
    };
    auto end_token = [&](size_t next_start) __attribute__((always_inline)) {
        if (carry->len) {
            carry->len = 0;
            carry->str[0] = '\0';
        }
        skip = false;
        start = next_start;
        limit = next_start + JSON_LEXER_MAX_TOKEN;
    };

    size_t i = 0;
    for (; i < size; i++) {
        // A run of bytes that leave the state as it is costs one lookup
        // each, in a row that does not change, so the lookups do not wait
        // for each other.  The run stops short of the length limit, so that
        // the byte passing it is looked at below.
        if (state != IN_START) {
            const uint8_t *row = json_lexer_step[state].data();
            const size_t end = std::min(size, limit);
            if (row[static_cast<uint8_t>('\n')] == stay) {
                for (; i < end && row[static_cast<uint8_t>(buf[i])] == stay; i++) {
                    if (buf[i] == '\n') {
                        y++;
                        xoff = static_cast<uint32_t>(-(i + 1));
                    }
                }
            } else {
                while (i < end && row[static_cast<uint8_t>(buf[i])] == stay) {
                    i++;
                }
            }
            if (i == size) {
                break;
            }
        }

        const auto byte = static_cast<uint8_t>(buf[i]);
        if (byte == '\n') {
            y++;
            xoff = static_cast<uint32_t>(-(i + 1));
        }

        // Blanks between tokens, ended by an ASCII byte within this feed
        // and far short of the length limit, are a whitespace token that
        // comes to nothing: step over them at once.
        if (state == IN_START && is_blank(byte)) {
            const size_t end = std::min(size, i + JSON_LEXER_MAX_TOKEN);
            size_t j = i + 1;
            uint32_t run_y = y;
            uint32_t run_xoff = xoff;
            for (; j < end && is_blank(static_cast<uint8_t>(buf[j])); j++) {
                if (buf[j] == '\n') {
                    run_y++;
                    run_xoff = static_cast<uint32_t>(-(j + 1));
                }
            }
            if (j < end && static_cast<uint8_t>(buf[j]) < 0x80) {
                y = run_y;
                xoff = run_xoff;
                start = j;
                limit = j + JSON_LEXER_MAX_TOKEN;
                i = j - 1;
                continue;
            }
        }

        uint8_t step = json_lexer_step[state][byte];

        for (;;) {
            const int next = step & ~CONSUMED;
            const bool consumed = step & CONSUMED;
            const size_t end = consumed ? i + 1 : i;
            if (next >= JSON_MIN) {
                if (next != JSON_SKIP && !skip) {
                    state = IN_START;
                    emit(static_cast<JSONTokenType>(next), end, i);
                }
                end_token(end);
                state = IN_START;
            } else if (next == IN_ERROR) {
                // The offending byte is dropped, never re-examined.
                if (!skip) {
                    state = IN_START;
                    emit_error(end, i);
                }
                end_token(i + 1);
                state = IN_START;
                break;
            } else {
                state = next;
            }
            if (consumed || flush) {
                break;
            }
            // The byte starts the next token.
            step = json_lexer_step[state][byte];
        }
        stay = static_cast<uint8_t>(state | CONSUMED);

        if (unlikely(state != IN_START && i >= limit)) {
            // Report the token now, so that the message holding it is
            // dropped, but keep reading it to its real end: restarting
            // mid-token would lex the rest of a string as JSON.
            emit_error(i + 1, i);
            end_token(i + 1);
            skip = true;
            limit = SIZE_MAX;
        }
    }

    // Keep the unfinished token's bytes for the next feed.
    if (state != IN_START && !skip && start < size) {
        g_string_append_len(carry, buf + start, static_cast<gssize>(size - start));
    }
    lexer->state = state;
    lexer->skip_token = skip;
    lexer->x = xoff + static_cast<uint32_t>(size);
    lexer->y = y;
}

} // namespace json_lexer_core
