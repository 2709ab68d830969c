// JSON message splitter.
#include "util/osdep.h"

#include "zobject/json-streamer.h"
#include "util/pagesize.h"
#include "json-lexer-core.h"
#include "json-token-buffer.h"

#include <sys/mman.h>

namespace {

// The arrays of a token buffer start in the heap; once they outgrow
// HEAP_MAX bytes they move to memory mapped from the kernel.  Growing a
// large heap block would make the allocator merge every small block freed
// since (the values of the previous message, say) before it could serve
// the request, and a large message needs its arrays only while it is
// parsed.
constexpr size_t HEAP_MAX = 512;

void *map_memory(size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        g_error("%s: failed to map %zu bytes: %s", __func__, bytes, g_strerror(errno));
    }
    return p;
}

void free_array(void *array, size_t cap_bytes)
{
    if (cap_bytes > HEAP_MAX) {
        munmap(array, cap_bytes);
    } else {
        g_free(array);
    }
}

// Grows an array to hold at least need elements, doubling its capacity.
template <typename T>
[[gnu::noinline]] void grow(T *&array, size_t &cap, size_t need)
{
    size_t old_bytes = cap * sizeof(T);
    size_t bytes = old_bytes ? old_bytes : 64 * sizeof(T);
    while (bytes < need * sizeof(T)) {
        bytes *= 2;
    }
    void *p;
    if (bytes <= HEAP_MAX) {
        p = g_realloc(array, bytes);
    } else {
        bytes = ROUND_UP(bytes, static_cast<size_t>(host_page_size));
        if (old_bytes > HEAP_MAX) {
            p = mremap(array, old_bytes, bytes, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) {
                g_error("%s: failed to map %zu bytes: %s", __func__, bytes, g_strerror(errno));
            }
        } else {
            p = map_memory(bytes);
            memcpy(p, array, old_bytes);
            g_free(array);
        }
    }
    array = static_cast<T *>(p);
    cap = bytes / sizeof(T);
}

template <typename T>
inline void reserve(T *&array, size_t &cap, size_t need)
{
    if (unlikely(need > cap)) {
        grow(array, cap, need);
    }
}

// Copies a token's text; most tokens are a few bytes long, which a call
// to the C library would cost more than copying.
inline void copy_text(char *dst, const char *src, size_t len)
{
    if (len >= 8 && len <= 16) {
        memcpy(dst, src, 8);
        memcpy(dst + len - 8, src + len - 8, 8);
    } else if (len >= 4 && len < 8) {
        memcpy(dst, src, 4);
        memcpy(dst + len - 4, src + len - 4, 4);
    } else if (len && len < 4) {
        dst[0] = src[0];
        dst[len / 2] = src[len / 2];
        dst[len - 1] = src[len - 1];
    } else if (len) {
        memcpy(dst, src, len);
    }
}

// Adds the token to the current message and returns how many tokens the
// message now holds.
[[gnu::always_inline]] inline size_t store_token(JSONMessageParser *parser, const char *text, size_t len,
                                                 JSONTokenType type, uint32_t x, uint32_t y)
{
    if (JSONTokenBuffer *b = parser->buffer) {
        reserve(b->records, b->records_cap, b->count + 1);
        reserve(b->text, b->text_cap, b->text_len + len + 1);
        b->records[b->count++] = {type, static_cast<uint32_t>(len)};
        char *dst = b->text + b->text_len;
        copy_text(dst, text, len);
        dst[len] = '\0';
        b->text_len += len + 1;
        return b->count;
    }
    auto *token = static_cast<JSONToken *>(g_malloc(sizeof(JSONToken) + len + 1));
    token->type = type;
    token->x = x;
    token->y = y;
    memcpy(token->str, text, len);
    token->str[len] = '\0';
    g_queue_push_tail(parser->tokens, token);
    return g_queue_get_length(parser->tokens);
}

void clear_buffer(JSONTokenBuffer *b)
{
    b->count = 0;
    b->text_len = 0;
}

// Hands the current message on, or null for a bad one, and starts the next.
[[gnu::noinline]] void end_message(JSONMessageParser *parser, bool bad)
{
    parser->brace_count = 0;
    parser->bracket_count = 0;
    if (JSONTokenBuffer *b = parser->buffer) {
        if (bad) {
            clear_buffer(b);
        }
        b->emit(parser, bad ? nullptr : b);
        clear_buffer(b);
        parser->token_size = 0;
        return;
    }

    GQueue *message = parser->tokens;
    if (bad) {
        json_token_queue_free(message);
        message = nullptr;
    }
    parser->tokens = g_queue_new();
    parser->emit(parser, message);
    parser->token_size = 0;
}

[[gnu::always_inline]] inline void process_token(JSONMessageParser *parser, JSONTokenType type,
                                                 const char *text, size_t len, uint32_t x, uint32_t y)
{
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

    const size_t count = store_token(parser, text, len, type, x, y);
    parser->token_size += len;

    const int32_t braces = parser->brace_count;
    const int32_t brackets = parser->bracket_count;
    // Inside an open structure and within the limits: wait for more.
    if (likely(type != JSON_ERROR && braces >= 0 && brackets >= 0 && (braces | brackets) != 0 &&
               parser->token_size <= JSON_MAX_TOKEN_SIZE && count <= JSON_MAX_TOKEN_COUNT &&
               braces + brackets <= JSON_MAX_NESTING)) {
        return;
    }
    // An error token or an exceeded limit makes the message bad; otherwise
    // it is complete: a scalar on its own, balanced brackets, or a surplus
    // closing bracket, which ends the message at once.
    const bool complete = (braces == 0 && brackets == 0) || braces < 0 || brackets < 0;
    end_message(parser, type == JSON_ERROR || !complete);
}

// The lexer's callback, for a lexer fed on its own; the feeding below
// takes the tokens straight from the lexer's loop instead.
void json_message_process_token(JSONLexer *lexer, GString *input, JSONTokenType type,
                                uint32_t x, uint32_t y)
{
    JSONMessageParser *parser = container_of(lexer, JSONMessageParser, lexer);
    process_token(parser, type, input->str, input->len, x, y);
}

void feed_lexer(JSONMessageParser *parser, const char *buffer, size_t size, bool flush)
{
    json_lexer_core::feed(&parser->lexer, buffer, size, flush,
                          [parser](JSONTokenType type, const char *text, size_t len, uint32_t x,
                                   uint32_t y) { process_token(parser, type, text, len, x, y); });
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
    parser->buffer = nullptr;
    json_lexer_init(&parser->lexer, json_message_process_token);
}

void json_message_parser_init_buffered(JSONMessageParser *parser, JSONTokenBufferEmit emit)
{
    parser->emit = nullptr;
    parser->brace_count = 0;
    parser->bracket_count = 0;
    parser->tokens = nullptr;
    parser->token_size = 0;
    parser->buffer = g_new0(JSONTokenBuffer, 1);
    parser->buffer->emit = emit;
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
    if (JSONTokenBuffer *b = parser->buffer) {
        free_array(b->records, b->records_cap * sizeof(*b->records));
        free_array(b->text, b->text_cap);
        g_free(b);
        parser->buffer = nullptr;
        return;
    }
    json_token_queue_free(parser->tokens);
}
