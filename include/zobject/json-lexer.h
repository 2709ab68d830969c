// JSON lexer: turns a byte stream, fed in arbitrary chunks, into tokens.
//
// Besides standard JSON it reads single-quoted strings and the %-escapes of
// the parser's interpolation.  Bad input never fails the lexer: it emits a
// JSON_ERROR token and starts afresh at the next byte.
#pragma once

#include "util/osdep.h"

enum JSONTokenType : int32_t {
    JSON_MIN = 100,
    JSON_LCURLY = JSON_MIN,
    JSON_RCURLY,
    JSON_LSQUARE,
    JSON_RSQUARE,
    JSON_COLON,
    JSON_COMMA,
    JSON_INTEGER,
    JSON_FLOAT,
    JSON_KEYWORD,
    JSON_STRING,
    JSON_ESCAPE,
    JSON_SKIP,
    JSON_ERROR,
};

// Token text beyond this many bytes is cut off as an error.
constexpr size_t JSON_LEXER_MAX_TOKEN = 64 * 1024 * 1024;

struct JSONLexer;

// Receives the complete text of each token (strings with their quotes and
// escapes as written); x and y are the counters after its last byte.
using JSONLexerEmit = void (*)(JSONLexer *lexer, GString *token, JSONTokenType type,
                               uint32_t x, uint32_t y);

struct JSONLexer {
    JSONLexerEmit emit;
    int state;
    GString *token;
    // Set once an over-long token has been reported: the rest of that token
    // is read through to its end without being kept or emitted.
    bool skip_token;
    uint32_t x;  // column: bytes since the last newline
    uint32_t y;  // line: newlines seen
};

void json_lexer_init(JSONLexer *lexer, JSONLexerEmit emit);
// Always 0.
int json_lexer_feed(JSONLexer *lexer, const char *buffer, size_t size);
// Completes a pending number or keyword and turns an unfinished string or
// escape into an error token.  Always 0.
int json_lexer_flush(JSONLexer *lexer);
void json_lexer_destroy(JSONLexer *lexer);
