// JSON lexer: a fixed next-state table driven one byte at a time.
#include "util/osdep.h"

#include "zobject/json-lexer.h"

#include <algorithm>
#include <array>

namespace {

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

constexpr Table json_lexer = build_table();

// A row's entry for byte 0 is its default: reaching it means the byte
// belongs to the next token.
static_assert(json_lexer[IN_DIGITS][0] == JSON_INTEGER && json_lexer[IN_ZERO][0] == JSON_INTEGER);
static_assert(json_lexer[IN_MANTISSA_DIGITS][0] == JSON_FLOAT && json_lexer[IN_EXP_DIGITS][0] == JSON_FLOAT);
static_assert(json_lexer[IN_KEYWORD][0] == JSON_KEYWORD && json_lexer[IN_WHITESPACE][0] == JSON_SKIP);
static_assert(json_lexer[IN_DQ_STRING][0] == IN_ERROR && json_lexer[IN_START][0] == IN_ERROR);

// The table as the feeding loop reads it: each entry also says, in its top
// bit, whether the byte is consumed, so that a byte costs one lookup.
constexpr uint8_t CONSUMED = 0x80;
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

constexpr Table json_lexer_step = build_step_table();

// The lexer's state lives in locals while bytes are fed and goes back to
// the record before every callback and at the end.
struct LexerRun {
    JSONLexer *lexer;
    GString *token;
    int state;
    uint32_t x, y;
    bool skip;

    explicit LexerRun(JSONLexer *l)
        : lexer(l), token(l->token), state(l->state), x(l->x), y(l->y), skip(l->skip_token) {}

    ~LexerRun()
    {
        lexer->state = state;
        lexer->x = x;
        lexer->y = y;
        lexer->skip_token = skip;
    }

    void append(char ch)
    {
        // The NUL is written only when the text is handed out.
        if (likely(token->len + 1 < token->allocated_len)) {
            token->str[token->len++] = ch;
        } else {
            g_string_append_c(token, ch);
        }
    }

    void emit(JSONTokenType type)
    {
        token->str[token->len] = '\0';
        lexer->state = state;
        lexer->x = x;
        lexer->y = y;
        lexer->skip_token = skip;
        lexer->emit(lexer, token, type, x, y);
    }

    void end_token()
    {
        token->len = 0;
        token->str[0] = '\0';
        skip = false;
    }

    // Feeds the bytes from i on that leave the state as it is (the body of
    // a string, digits, letters, blanks) and returns where that run ends.
    // Each byte still costs one lookup, but in a row that does not change,
    // so the lookups do not wait for each other.  Nothing is emitted here;
    // the run stops short of the length limit so that feed_char() sees the
    // byte that passes it.
    size_t feed_same_state(const char *buffer, size_t i, size_t size)
    {
        if (state == IN_START) {
            return i;
        }
        const Row &row = json_lexer_step[state];
        const uint8_t stay = static_cast<uint8_t>(state | CONSUMED);
        size_t end = size;
        if (!skip) {
            end = std::min(end, i + (JSON_LEXER_MAX_TOKEN - std::min(token->len, JSON_LEXER_MAX_TOKEN)));
        }
        const size_t start = i;
        while (i < end && row[static_cast<uint8_t>(buffer[i])] == stay) {
            i++;
        }
        const size_t n = i - start;
        if (!n) {
            return i;
        }
        const char *last_nl = static_cast<const char *>(memrchr(buffer + start, '\n', n));
        if (last_nl) {
            for (const char *p = buffer + start; p <= last_nl; p++) {
                y += *p == '\n';
            }
            x = static_cast<uint32_t>(buffer + i - (last_nl + 1));
        } else {
            x += static_cast<uint32_t>(n);
        }
        if (!skip) {
            g_string_append_len(token, buffer + start, static_cast<gssize>(n));
        }
        return i;
    }

    [[gnu::always_inline]] inline void feed_char(char ch, bool flush)
    {
        const auto byte = static_cast<uint8_t>(ch);
        bool char_consumed;

        x++;
        if (ch == '\n') {
            x = 0;
            y++;
        }

        do {
            g_assert(state >= 0 && state < LEXER_STATES);
            const uint8_t step = json_lexer_step[state][byte];
            int new_state = step & ~CONSUMED;
            char_consumed = step & CONSUMED;
            if (char_consumed && !skip) {
                append(ch);
            }

            switch (new_state) {
            case JSON_LCURLY:
            case JSON_RCURLY:
            case JSON_LSQUARE:
            case JSON_RSQUARE:
            case JSON_COLON:
            case JSON_COMMA:
            case JSON_INTEGER:
            case JSON_FLOAT:
            case JSON_KEYWORD:
            case JSON_STRING:
            case JSON_ESCAPE:
                if (!skip) {
                    state = IN_START;
                    emit(static_cast<JSONTokenType>(new_state));
                }
                [[fallthrough]];
            case JSON_SKIP:
                end_token();
                new_state = IN_START;
                break;
            case IN_ERROR:
                // The offending byte is dropped, never re-examined.
                if (!skip) {
                    state = IN_START;
                    emit(JSON_ERROR);
                }
                end_token();
                state = IN_START;
                return;
            default:
                break;
            }
            state = new_state;
        } while (!char_consumed && !flush);

        if (unlikely(token->len > JSON_LEXER_MAX_TOKEN)) {
            // Report the token now, so that the message holding it is
            // dropped, but keep reading it to its real end: restarting
            // mid-token would lex the rest of a string as JSON.
            emit(JSON_ERROR);
            end_token();
            skip = true;
        }
    }
};

} // namespace

void json_lexer_init(JSONLexer *lexer, JSONLexerEmit emit)
{
    lexer->emit = emit;
    lexer->state = IN_START;
    lexer->token = g_string_sized_new(3);
    lexer->skip_token = false;
    lexer->x = 0;
    lexer->y = 0;
}

int json_lexer_feed(JSONLexer *lexer, const char *buffer, size_t size)
{
    LexerRun run(lexer);
    size_t i = 0;
    while (i < size) {
        i = run.feed_same_state(buffer, i, size);
        if (i < size) {
            run.feed_char(buffer[i++], false);
        }
    }
    return 0;
}

int json_lexer_flush(JSONLexer *lexer)
{
    if (lexer->state != IN_START) {
        LexerRun run(lexer);
        run.feed_char(0, true);
    }
    return 0;
}

void json_lexer_destroy(JSONLexer *lexer)
{
    g_string_free(lexer->token, TRUE);
}
