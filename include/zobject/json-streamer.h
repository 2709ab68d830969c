// JSON message splitter: collects the lexer's tokens until they form one
// complete top-level value and hands that message to its owner.
//
// Limits, checked while an object or array is open: 64 MiB of token text,
// 2 Mi tokens and 1024 levels of braces and brackets together.  A lexer
// error or an exceeded limit passes a null message instead.
#pragma once

#include "zobject/json-lexer.h"

constexpr size_t JSON_MAX_TOKEN_SIZE = 64 * 1024 * 1024;
constexpr unsigned JSON_MAX_TOKEN_COUNT = 2 * 1024 * 1024;
constexpr int JSON_MAX_NESTING = 1024;

// One heap block: the text is stored inline after the header.
struct JSONToken {
    JSONTokenType type;
    uint32_t x;
    uint32_t y;
    char str[];
};

struct JSONMessageParser;

// Owns the queue of JSONToken (null for a bad message) from then on.
using JSONMessageEmit = void (*)(JSONMessageParser *parser, GQueue *tokens);

struct JSONMessageParser {
    JSONMessageEmit emit;
    JSONLexer lexer;
    int32_t brace_count;
    int32_t bracket_count;
    GQueue *tokens;
    size_t token_size;
};

void json_message_parser_init(JSONMessageParser *parser, JSONMessageEmit emit);
int json_message_parser_feed(JSONMessageParser *parser, const char *buffer, size_t size);
int json_message_parser_flush(JSONMessageParser *parser);
void json_message_parser_destroy(JSONMessageParser *parser);

// Frees a token queue with every token in it.
void json_token_queue_free(GQueue *tokens);
