// The tokens of one message kept together in two growing arrays, for the
// parse of a whole text: a record per token, and the token texts one after
// another, each NUL-terminated.  The buffer is filled by the streamer,
// lent to the owner's callback and emptied once the callback returns, so a
// message costs no allocation per token.
#pragma once

#include "zobject/json-streamer.h"
#include "zobject/json-parser.h"

struct JSONTokenRecord {
    JSONTokenType type;
    uint32_t len;  // of the text, which a token never has more than 4 GiB of
};

struct JSONTokenBuffer;

// The buffer is only lent: it holds the message until the callback returns.
// Null stands for a bad message.
using JSONTokenBufferEmit = void (*)(JSONMessageParser *parser, const JSONTokenBuffer *tokens);

struct JSONTokenBuffer {
    JSONTokenBufferEmit emit;
    JSONTokenRecord *records;
    size_t count;
    size_t records_cap;
    char *text;
    size_t text_len;
    size_t text_cap;
};

// A message parser that hands its messages to emit as token buffers instead
// of token queues; everything else (limits, message boundaries) is the same.
void json_message_parser_init_buffered(JSONMessageParser *parser, JSONTokenBufferEmit emit);

// json_parser_parse() over a buffer; the buffer stays the caller's.
ZObject *json_parser_parse_buffer(const JSONTokenBuffer *tokens, va_list *ap, Error **errp);
