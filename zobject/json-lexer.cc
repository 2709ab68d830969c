// JSON lexer: a fixed next-state table driven one byte at a time.
#include "util/osdep.h"

#include "zobject/json-lexer.h"
#include "json-lexer-core.h"

namespace {

// Hands each token to the lexer's callback in lexer->token.
struct CallbackSink {
    static constexpr bool private_lexer = false;
    JSONLexer *lexer;

    void operator()(JSONTokenType type, const char *text, size_t len, uint32_t x, uint32_t y) const
    {
        GString *token = lexer->token;
        // The text may already be the token's own buffer, and truncating that first would wipe the
        // bytes about to be copied.
        if (text != token->str) {
            g_string_truncate(token, 0);
            g_string_append_len(token, text, static_cast<gssize>(len));
        }
        lexer->emit(lexer, token, type, x, y);
    }
};

} // namespace

void json_lexer_init(JSONLexer *lexer, JSONLexerEmit emit)
{
    // May be null only if the caller feeds the core with its own sink, as json_parse_text() does;
    // CallbackSink calls it unconditionally.
    lexer->emit = emit;
    lexer->state = json_lexer_core::IN_START;
    lexer->token = g_string_sized_new(3);
    lexer->skip_token = false;
    lexer->x = 0;
    lexer->y = 0;
}

int json_lexer_feed(JSONLexer *lexer, const char *buffer, size_t size)
{
    json_lexer_core::feed(lexer, buffer, size, false, CallbackSink{lexer});
    return 0;
}

int json_lexer_flush(JSONLexer *lexer)
{
    // In IN_START nothing is pending, so a flush feeds nothing and emits no token.
    if (lexer->state != json_lexer_core::IN_START) {
        const char nul = 0;
        json_lexer_core::feed(lexer, &nul, 1, true, CallbackSink{lexer});
    }
    return 0;
}

void json_lexer_destroy(JSONLexer *lexer)
{
    // TRUE frees the character buffer too; the JSONLexer itself stays with the caller.
    g_string_free(lexer->token, TRUE);
}
