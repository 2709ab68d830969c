// JSON message splitter.
#include "util/osdep.h"

#include "zobject/json-streamer.h"
#include "json-lexer-core.h"
#include "json-message.h"

namespace {

void process_token(JSONMessageParser *parser, JSONTokenType type, const char *text, size_t len,
                   uint32_t x, uint32_t y)
{
    auto *token = static_cast<JSONToken *>(g_malloc(sizeof(JSONToken) + len + 1));
    token->type = type;
    token->x = x;
    token->y = y;
    memcpy(token->str, text, len);
    token->str[len] = '\0';
    g_queue_push_tail(parser->tokens, token);

    JSONMessageStep step = json_message_step(parser->brace_count, parser->bracket_count,
                                             parser->token_size, g_queue_get_length(parser->tokens),
                                             type, len);
    if (step == JSONMessageStep::More) {
        return;
    }

    GQueue *message = parser->tokens;
    if (step == JSONMessageStep::Bad) {
        json_token_queue_free(message);
        message = nullptr;
    }
    parser->brace_count = 0;
    parser->bracket_count = 0;
    parser->tokens = g_queue_new();
    parser->emit(parser, message);
    parser->token_size = 0;
}

// The lexer's callback, for a lexer fed on its own; the feeding below
// takes the tokens straight from the lexer's loop instead.
void json_message_process_token(JSONLexer *lexer, GString *input, JSONTokenType type,
                                uint32_t x, uint32_t y)
{
    JSONMessageParser *parser = container_of(lexer, JSONMessageParser, lexer);
    process_token(parser, type, input->str, input->len, x, y);
}

// The owner's callback may look at the lexer.
struct StreamerSink {
    static constexpr bool private_lexer = false;
    JSONMessageParser *parser;

    void operator()(JSONTokenType type, const char *text, size_t len, uint32_t x, uint32_t y) const
    {
        process_token(parser, type, text, len, x, y);
    }
};

void feed_lexer(JSONMessageParser *parser, const char *buffer, size_t size, bool flush)
{
    json_lexer_core::feed(&parser->lexer, buffer, size, flush, StreamerSink{parser});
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
    feed_lexer(parser, buffer, size, false);
    return 0;
}

int json_message_parser_flush(JSONMessageParser *parser)
{
    if (parser->lexer.state != json_lexer_core::IN_START) {
        const char nul = 0;
        feed_lexer(parser, &nul, 1, true);
    }
    return 0;
}

void json_message_parser_destroy(JSONMessageParser *parser)
{
    json_lexer_destroy(&parser->lexer);
    json_token_queue_free(parser->tokens);
}
