// JSON message splitter.
#include "util/osdep.h"

#include "zobject/json-streamer.h"

namespace {

void json_message_process_token(JSONLexer *lexer, GString *input, JSONTokenType type,
                                uint32_t x, uint32_t y)
{
    JSONMessageParser *parser = container_of(lexer, JSONMessageParser, lexer);

    switch (type) {
    case JSON_LCURLY:
        parser->brace_count++;
        break;
    case JSON_RCURLY:
        parser->brace_count--;
        break;
    case JSON_LSQUARE:
        parser->bracket_count++;
        break;
    case JSON_RSQUARE:
        parser->bracket_count--;
        break;
    default:
        break;
    }

    auto *token = static_cast<JSONToken *>(g_malloc(sizeof(JSONToken) + input->len + 1));
    token->type = type;
    token->x = x;
    token->y = y;
    memcpy(token->str, input->str, input->len + 1);
    parser->token_size += input->len;
    g_queue_push_tail(parser->tokens, token);

    bool bad = false;
    if (type == JSON_ERROR) {
        bad = true;
    } else if ((parser->brace_count == 0 && parser->bracket_count == 0) ||
               parser->brace_count < 0 || parser->bracket_count < 0) {
        // Complete: a scalar on its own, balanced brackets, or a surplus
        // closing bracket, which ends the message at once.
    } else if (parser->token_size > JSON_MAX_TOKEN_SIZE ||
               g_queue_get_length(parser->tokens) > JSON_MAX_TOKEN_COUNT ||
               parser->brace_count + parser->bracket_count > JSON_MAX_NESTING) {
        bad = true;
    } else {
        return;
    }

    GQueue *message = parser->tokens;
    if (bad) {
        json_token_queue_free(message);
        message = nullptr;
    }
    parser->brace_count = 0;
    parser->bracket_count = 0;
    parser->tokens = g_queue_new();
    parser->emit(parser, message);
    parser->token_size = 0;
}

} // namespace

void json_token_queue_free(GQueue *tokens)
{
    g_queue_free_full(tokens, g_free);
}

void json_message_parser_init(JSONMessageParser *parser, JSONMessageEmit emit)
{
    parser->emit = emit;
    parser->brace_count = 0;
    parser->bracket_count = 0;
    parser->tokens = g_queue_new();
    parser->token_size = 0;
    json_lexer_init(&parser->lexer, json_message_process_token);
}

int json_message_parser_feed(JSONMessageParser *parser, const char *buffer, size_t size)
{
    return json_lexer_feed(&parser->lexer, buffer, size);
}

int json_message_parser_flush(JSONMessageParser *parser)
{
    return json_lexer_flush(&parser->lexer);
}

void json_message_parser_destroy(JSONMessageParser *parser)
{
    json_lexer_destroy(&parser->lexer);
    json_token_queue_free(parser->tokens);
}
