// JSON parser: recursive descent over the tokens of one message.  The
// streamer bounds the nesting, and so the recursion, at 1024 levels.
#include "util/osdep.h"

#include "zobject/json-parser.h"
#include "zobject/json-streamer.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"
#include "util/cutils.h"
#include "json-token-buffer.h"

#include <charconv>
#include <cmath>
#include <locale.h>
#include <string>

namespace {

// A token as the parser sees it, wherever it is stored.
struct TokenView {
    JSONTokenType type;
    const char *str;
    size_t len;
};

// Walks a queue of JSONToken; all of them are freed together once the
// parse ends, which keeps the allocator from interleaving their frees with
// the allocation of the values.
struct QueueCursor {
    GList *next;  // the token to be taken next

    bool peek(TokenView *t) const
    {
        if (!next) {
            return false;
        }
        const auto *token = static_cast<const JSONToken *>(next->data);
        *t = {token->type, token->str, strlen(token->str)};
        return true;
    }

    void advance() { next = next->next; }
};

// Walks a token buffer: the records in order, and the texts behind one
// another.
struct BufferCursor {
    const JSONTokenRecord *rec;
    const JSONTokenRecord *end;
    const char *text;

    bool peek(TokenView *t) const
    {
        if (rec == end) {
            return false;
        }
        *t = {rec->type, text, rec->len};
        return true;
    }

    void advance()
    {
        text += rec->len + 1;
        rec++;
    }
};

template <typename Cursor>
struct JSONParserContext {
    Error *err;
    Cursor cursor;
};

template <typename Cursor>
ZObject *parse_value(JSONParserContext<Cursor> *ctxt, va_list *ap);

// Replaces any earlier error of this parse: the construct that gives up
// last, the outermost, names the failure.
ZYVA_PRINTF(2, 3) void parse_error(Error **err, const char *msg, ...)
{
    char message[1024];
    va_list ap;
    va_start(ap, msg);
    vsnprintf(message, sizeof(message), msg, ap);
    va_end(ap);
    error_free(*err);
    *err = nullptr;
    error_set_generic(err, "JSON parse error, %s", message);
}

template <typename Cursor>
bool pop_token(JSONParserContext<Cursor> *ctxt, TokenView *t)
{
    if (!ctxt->cursor.peek(t)) {
        return false;
    }
    ctxt->cursor.advance();
    return true;
}

template <typename Cursor>
bool peek_token(JSONParserContext<Cursor> *ctxt, TokenView *t)
{
    return ctxt->cursor.peek(t);
}

bool parse_hex4(const char *p, uint32_t *value)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int d = g_ascii_xdigit_value(p[i]);
        if (d < 0) {
            return false;
        }
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

// Writes a code point as UTF-8; U+0000 as the two bytes C0 80 so that it
// survives in a NUL-terminated text.
char *put_utf8(char *out, uint32_t cp)
{
    if (cp == 0) {
        *out++ = static_cast<char>(0xc0);
        *out++ = static_cast<char>(0x80);
    } else if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xc0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xe0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out++ = static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        *out++ = static_cast<char>(0xf0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out++ = static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

bool is_high_surrogate(uint32_t cp)
{
    return cp >= 0xd800 && cp <= 0xdbff;
}

bool is_low_surrogate(uint32_t cp)
{
    return cp >= 0xdc00 && cp <= 0xdfff;
}

// Decodes the body of a quoted token text, from in (just after the
// opening quote) up to the closing quote or the end, into out, which may be
// in itself: no escape decodes to more bytes than it is written with.
// Returns the decoded length, or -1 with the error set.
ptrdiff_t decode_string(Error **err, char quote, const char *in, char *out)
{
    char *const start = out;
    while (*in && *in != quote) {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        in++;
        switch (*in++) {
        case '"':
            *out++ = '"';
            break;
        case '\'':
            *out++ = '\'';
            break;
        case '/':
            *out++ = '/';
            break;
        case '\\':
            *out++ = '\\';
            break;
        case 'b':
            *out++ = '\b';
            break;
        case 'f':
            *out++ = '\f';
            break;
        case 'n':
            *out++ = '\n';
            break;
        case 'r':
            *out++ = '\r';
            break;
        case 't':
            *out++ = '\t';
            break;
        case 'u': {
            uint32_t cp;
            if (!parse_hex4(in, &cp)) {
                parse_error(err, "invalid hex escape sequence in string");
                return -1;
            }
            in += 4;
            if (is_high_surrogate(cp)) {
                // Only a following low half makes a code point.
                uint32_t low;
                if (in[0] != '\\' || in[1] != 'u') {
                    parse_error(err, "unpaired surrogate in string");
                    return -1;
                }
                if (!parse_hex4(in + 2, &low)) {
                    parse_error(err, "invalid hex escape sequence in string");
                    return -1;
                }
                if (!is_low_surrogate(low)) {
                    parse_error(err, "unpaired surrogate in string");
                    return -1;
                }
                in += 6;
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else if (is_low_surrogate(cp)) {
                parse_error(err, "unpaired surrogate in string");
                return -1;
            }
            out = put_utf8(out, cp);
            break;
        }
        default:
            parse_error(err, "invalid escape sequence in string");
            return -1;
        }
    }
    *out = '\0';
    return out - start;
}

// True when the body of the quoted text is plain: it ends with the closing
// quote and holds no escape, so the decoded text is the body itself.
bool plain_string(const TokenView &token)
{
    const size_t body = token.len - 1;
    return body && token.str[token.len - 1] == token.str[0] &&
           !memchr(token.str + 1, '\\', body - 1);
}

// The decoded string as a new value.  The string is made from the whole
// body, closing quote included, and decoded in place.
ZString *parse_string(Error **err, const TokenView &token)
{
    ZString *zstr = zstring_from_substr(token.str, 1, token.len - 1);
    if (plain_string(token)) {
        // No escape: the copy is the decoded text, once the quote is cut.
        zstr->string[--zstr->length] = '\0';
        return zstr;
    }
    ptrdiff_t len = decode_string(err, token.str[0], zstr->string, zstr->string);
    if (len < 0) {
        zobject_unref(zstr);
        return nullptr;
    }
    zstr->length = static_cast<size_t>(len);
    return zstr;
}

// The decoded text of a string token into key, without making a value.
bool parse_key_string(Error **err, const TokenView &token, std::string *key)
{
    if (plain_string(token)) {
        key->assign(token.str + 1, token.len - 2);
        return true;
    }
    key->resize(token.len);
    ptrdiff_t len = decode_string(err, token.str[0], token.str + 1, key->data());
    if (len < 0) {
        return false;
    }
    key->resize(static_cast<size_t>(len));
    return true;
}

locale_t c_locale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

// A double from the text, or null with an error when it lies beyond the
// largest double: no value can hold it, and JSON cannot write infinity.
ZObject *parse_double(Error **err, const TokenView &token)
{
    const char *text = token.str;
    double value;
    auto res = std::from_chars(text, text + token.len, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Underflow or overflow; the C library tells which (0 or infinity).
        value = strtod_l(text, nullptr, c_locale());
    } else {
        g_assert(res.ec == std::errc() && res.ptr == text + token.len);
    }
    if (std::isinf(value)) {
        parse_error(err, "number out of range");
        return nullptr;
    }
    return znum_from_double(value);
}

// Signed when it fits, else unsigned, else a double.
ZObject *parse_integer(Error **err, const TokenView &token)
{
    const char *text = token.str;
    const char *end = text + token.len;
    int64_t value;
    // The lexer's integers are plain decimal digits, which from_chars reads
    // exactly as the C library does; anything else takes the long way.
    auto res = std::from_chars(text, end, value);
    if (res.ec == std::errc() && res.ptr == end) {
        return znum_from_int(value);
    }
    int ret = zyva_strtoi64(text, nullptr, 10, &value);
    if (!ret) {
        return znum_from_int(value);
    }
    g_assert(ret == -ERANGE);
    if (text[0] != '-') {
        uint64_t uvalue;
        ret = zyva_strtou64(text, nullptr, 10, &uvalue);
        if (!ret) {
            return znum_from_uint(uvalue);
        }
        g_assert(ret == -ERANGE);
    }
    return parse_double(err, token);
}

template <typename Cursor>
ZObject *parse_literal(JSONParserContext<Cursor> *ctxt)
{
    TokenView token;
    [[maybe_unused]] bool ok = pop_token(ctxt, &token);
    g_assert(ok);

    switch (token.type) {
    case JSON_STRING:
        return parse_string(&ctxt->err, token);
    case JSON_INTEGER:
        return parse_integer(&ctxt->err, token);
    case JSON_FLOAT:
        return parse_double(&ctxt->err, token);
    default:
        abort();
    }
}

template <typename Cursor>
ZObject *parse_keyword(JSONParserContext<Cursor> *ctxt)
{
    TokenView token;
    [[maybe_unused]] bool ok = pop_token(ctxt, &token);
    g_assert(ok && token.type == JSON_KEYWORD);

    if (!strcmp(token.str, "true")) {
        return zbool_from_bool(true);
    }
    if (!strcmp(token.str, "false")) {
        return zbool_from_bool(false);
    }
    if (!strcmp(token.str, "null")) {
        return znull_get();
    }
    parse_error(&ctxt->err, "invalid keyword '%s'", token.str);
    return nullptr;
}

// %ld and %lu take 32-bit values, like %d and %u.
template <typename Cursor>
ZObject *parse_interpolation(JSONParserContext<Cursor> *ctxt, va_list *ap)
{
    TokenView token;
    [[maybe_unused]] bool ok = pop_token(ctxt, &token);
    g_assert(ok && token.type == JSON_ESCAPE);

    if (!ap) {
        return nullptr;
    }
    const char *s = token.str;
    if (!strcmp(s, "%p")) {
        return va_arg(*ap, ZObject *);
    }
    if (!strcmp(s, "%i")) {
        return zbool_from_bool(va_arg(*ap, int32_t) != 0);
    }
    if (!strcmp(s, "%d") || !strcmp(s, "%ld")) {
        return znum_from_int(va_arg(*ap, int32_t));
    }
    if (!strcmp(s, "%lld") || !strcmp(s, "%I64d")) {
        return znum_from_int(va_arg(*ap, int64_t));
    }
    if (!strcmp(s, "%u") || !strcmp(s, "%lu")) {
        return znum_from_uint(va_arg(*ap, uint32_t));
    }
    if (!strcmp(s, "%llu") || !strcmp(s, "%I64u")) {
        return znum_from_uint(va_arg(*ap, uint64_t));
    }
    if (!strcmp(s, "%s")) {
        return zstring_from_str(va_arg(*ap, const char *));
    }
    if (!strcmp(s, "%f")) {
        return znum_from_double(va_arg(*ap, double));
    }
    abort();
}

// Parses the key of an object member into key.  A quoted key is decoded
// straight into it, without a string value; any other token is parsed as a
// value, as it may be an escape that supplies a string.
template <typename Cursor>
bool parse_key(JSONParserContext<Cursor> *ctxt, va_list *ap, std::string *key)
{
    TokenView token;
    if (peek_token(ctxt, &token) && token.type == JSON_STRING) {
        ctxt->cursor.advance();
        return parse_key_string(&ctxt->err, token, key);
    }
    ZObject *key_obj = parse_value(ctxt, ap);
    const ZString *zkey = zobject_to<ZString>(key_obj);
    if (zkey) {
        key->assign(zstring_get_str(zkey));
    }
    zobject_unref(key_obj);
    return zkey != nullptr;
}

template <typename Cursor>
ZObject *parse_object(JSONParserContext<Cursor> *ctxt, va_list *ap)
{
    TokenView token;
    [[maybe_unused]] bool ok = pop_token(ctxt, &token);
    g_assert(ok && token.type == JSON_LCURLY);
    ZDict *dict = zdict_new();
    std::string key;

    if (!peek_token(ctxt, &token)) {
        parse_error(&ctxt->err, "premature EOI");
        goto fail;
    }
    if (token.type == JSON_RCURLY) {
        ctxt->cursor.advance();
        return dict;
    }

    for (;;) {
        if (!parse_key(ctxt, ap, &key)) {
            parse_error(&ctxt->err, "key is not a string in object");
            goto fail;
        }
        if (!pop_token(ctxt, &token)) {
            parse_error(&ctxt->err, "premature EOI");
            goto fail;
        }
        if (token.type != JSON_COLON) {
            parse_error(&ctxt->err, "missing : in object pair");
            goto fail;
        }
        ZObject *value = parse_value(ctxt, ap);
        if (!value) {
            parse_error(&ctxt->err, "Missing value in dict");
            goto fail;
        }
        // A repeated key replaces the earlier value.
        zdict_put_obj(dict, key.c_str(), value);

        if (!pop_token(ctxt, &token)) {
            parse_error(&ctxt->err, "premature EOI");
            goto fail;
        }
        if (token.type == JSON_RCURLY) {
            return dict;
        }
        if (token.type != JSON_COMMA) {
            parse_error(&ctxt->err, "expected separator in dict");
            goto fail;
        }
    }

fail:
    zobject_unref(dict);
    return nullptr;
}

template <typename Cursor>
ZObject *parse_array(JSONParserContext<Cursor> *ctxt, va_list *ap)
{
    TokenView token;
    [[maybe_unused]] bool ok = pop_token(ctxt, &token);
    g_assert(ok && token.type == JSON_LSQUARE);
    ZList *list = zlist_new();

    if (!peek_token(ctxt, &token)) {
        parse_error(&ctxt->err, "premature EOI");
        goto fail;
    }
    if (token.type == JSON_RSQUARE) {
        ctxt->cursor.advance();
        return list;
    }

    for (;;) {
        ZObject *value = parse_value(ctxt, ap);
        if (!value) {
            parse_error(&ctxt->err, "expecting value");
            goto fail;
        }
        zlist_append_obj(list, value);

        if (!pop_token(ctxt, &token)) {
            parse_error(&ctxt->err, "premature EOI");
            goto fail;
        }
        if (token.type == JSON_RSQUARE) {
            return list;
        }
        if (token.type != JSON_COMMA) {
            parse_error(&ctxt->err, "expected separator in list");
            goto fail;
        }
    }

fail:
    zobject_unref(list);
    return nullptr;
}

template <typename Cursor>
ZObject *parse_value(JSONParserContext<Cursor> *ctxt, va_list *ap)
{
    TokenView token;
    if (!peek_token(ctxt, &token)) {
        parse_error(&ctxt->err, "premature EOI");
        return nullptr;
    }

    switch (token.type) {
    case JSON_LCURLY:
        return parse_object(ctxt, ap);
    case JSON_LSQUARE:
        return parse_array(ctxt, ap);
    case JSON_ESCAPE:
        return parse_interpolation(ctxt, ap);
    case JSON_INTEGER:
    case JSON_FLOAT:
    case JSON_STRING:
        return parse_literal(ctxt);
    case JSON_KEYWORD:
        return parse_keyword(ctxt);
    default:
        parse_error(&ctxt->err, "expecting value");
        return nullptr;
    }
}

template <typename Cursor>
ZObject *parse_message(Cursor cursor, va_list *ap, Error **errp)
{
    JSONParserContext<Cursor> ctxt = {nullptr, cursor};
    ZObject *result = parse_value(&ctxt, ap);
    error_propagate(errp, ctxt.err);
    return result;
}

} // namespace

ZObject *json_parser_parse(GQueue *tokens, va_list *ap, Error **errp)
{
    if (!tokens) {
        return nullptr;
    }
    ZObject *result = parse_message(QueueCursor{tokens->head}, ap, errp);
    // Tokens after the first complete value are ignored.
    json_token_queue_free(tokens);
    return result;
}

ZObject *json_parser_parse_noerr(GQueue *tokens, va_list *ap)
{
    return json_parser_parse(tokens, ap, nullptr);
}

ZObject *json_parser_parse_buffer(const JSONTokenBuffer *tokens, va_list *ap, Error **errp)
{
    if (!tokens) {
        return nullptr;
    }
    const BufferCursor cursor = {tokens->records, tokens->records + tokens->count, tokens->text};
    return parse_message(cursor, ap, errp);
}
