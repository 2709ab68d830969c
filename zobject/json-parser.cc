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

#include <charconv>
#include <cmath>
#include <locale.h>

namespace {

// Tokens are taken by walking the queue; all of them are freed together
// once the parse ends, which keeps the allocator from interleaving their
// frees with the allocation of the values.
struct JSONParserContext {
    Error *err;
    GList *next;  // the token to be taken next
    GQueue *buf;
};

ZObject *parse_value(JSONParserContext *ctxt, va_list *ap);

// Replaces any earlier error of this parse: the construct that gives up
// last, the outermost, names the failure.
ZYVA_PRINTF(2, 3) void parse_error(JSONParserContext *ctxt, const char *msg, ...)
{
    char message[1024];
    va_list ap;
    va_start(ap, msg);
    vsnprintf(message, sizeof(message), msg, ap);
    va_end(ap);
    error_free(ctxt->err);
    ctxt->err = nullptr;
    error_set_generic(&ctxt->err, "JSON parse error, %s", message);
}

JSONToken *pop_token(JSONParserContext *ctxt)
{
    GList *link = ctxt->next;
    if (!link) {
        return nullptr;
    }
    ctxt->next = link->next;
    return static_cast<JSONToken *>(link->data);
}

JSONToken *peek_token(JSONParserContext *ctxt)
{
    return ctxt->next ? static_cast<JSONToken *>(ctxt->next->data) : nullptr;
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

// Decodes the quoted token text.  The body is copied first and decoded in
// place: no escape decodes to more bytes than it is written with.
ZString *parse_string(JSONParserContext *ctxt, const JSONToken *token)
{
    const char quote = token->str[0];
    size_t len = strlen(token->str);
    ZString *zstr = zstring_from_substr(token->str, 1, len - 1);
    char *text = zstr->string;
    size_t body = zstr->length;

    if (body && text[body - 1] == quote && !memchr(text, '\\', body - 1)) {
        // No escape: the copy is the decoded text, once the quote is cut.
        text[--zstr->length] = '\0';
        return zstr;
    }

    const char *in = text;
    char *out = text;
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
                parse_error(ctxt, "invalid hex escape sequence in string");
                goto fail;
            }
            in += 4;
            if (is_high_surrogate(cp)) {
                // Only a following low half makes a code point.
                uint32_t low;
                if (in[0] != '\\' || in[1] != 'u') {
                    parse_error(ctxt, "unpaired surrogate in string");
                    goto fail;
                }
                if (!parse_hex4(in + 2, &low)) {
                    parse_error(ctxt, "invalid hex escape sequence in string");
                    goto fail;
                }
                if (!is_low_surrogate(low)) {
                    parse_error(ctxt, "unpaired surrogate in string");
                    goto fail;
                }
                in += 6;
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else if (is_low_surrogate(cp)) {
                parse_error(ctxt, "unpaired surrogate in string");
                goto fail;
            }
            out = put_utf8(out, cp);
            break;
        }
        default:
            parse_error(ctxt, "invalid escape sequence in string");
            goto fail;
        }
    }
    *out = '\0';
    zstr->length = static_cast<size_t>(out - text);
    return zstr;

fail:
    zobject_unref(zstr);
    return nullptr;
}

locale_t c_locale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

// A double from the text, or null with an error when it lies beyond the
// largest double: no value can hold it, and JSON cannot write infinity.
ZObject *parse_double(JSONParserContext *ctxt, const char *text)
{
    size_t len = strlen(text);
    double value;
    auto res = std::from_chars(text, text + len, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Underflow or overflow; the C library tells which (0 or infinity).
        value = strtod_l(text, nullptr, c_locale());
    } else {
        g_assert(res.ec == std::errc() && res.ptr == text + len);
    }
    if (std::isinf(value)) {
        parse_error(ctxt, "number out of range");
        return nullptr;
    }
    return znum_from_double(value);
}

ZObject *parse_literal(JSONParserContext *ctxt)
{
    JSONToken *token = pop_token(ctxt);
    g_assert(token);

    switch (token->type) {
    case JSON_STRING:
        return parse_string(ctxt, token);
    case JSON_INTEGER: {
        // Signed when it fits, else unsigned, else a double.
        int64_t value;
        int ret = zyva_strtoi64(token->str, nullptr, 10, &value);
        if (!ret) {
            return znum_from_int(value);
        }
        g_assert(ret == -ERANGE);
        if (token->str[0] != '-') {
            uint64_t uvalue;
            ret = zyva_strtou64(token->str, nullptr, 10, &uvalue);
            if (!ret) {
                return znum_from_uint(uvalue);
            }
            g_assert(ret == -ERANGE);
        }
        return parse_double(ctxt, token->str);
    }
    case JSON_FLOAT:
        return parse_double(ctxt, token->str);
    default:
        abort();
    }
}

ZObject *parse_keyword(JSONParserContext *ctxt)
{
    JSONToken *token = pop_token(ctxt);
    g_assert(token && token->type == JSON_KEYWORD);

    if (!strcmp(token->str, "true")) {
        return zbool_from_bool(true);
    }
    if (!strcmp(token->str, "false")) {
        return zbool_from_bool(false);
    }
    if (!strcmp(token->str, "null")) {
        return znull_get();
    }
    parse_error(ctxt, "invalid keyword '%s'", token->str);
    return nullptr;
}

// %ld and %lu take 32-bit values, like %d and %u.
ZObject *parse_interpolation(JSONParserContext *ctxt, va_list *ap)
{
    JSONToken *token = pop_token(ctxt);
    g_assert(token && token->type == JSON_ESCAPE);

    if (!ap) {
        return nullptr;
    }
    const char *s = token->str;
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

ZObject *parse_object(JSONParserContext *ctxt, va_list *ap)
{
    JSONToken *token = pop_token(ctxt);
    g_assert(token && token->type == JSON_LCURLY);
    ZDict *dict = zdict_new();

    token = peek_token(ctxt);
    if (!token) {
        parse_error(ctxt, "premature EOI");
        goto fail;
    }
    if (token->type == JSON_RCURLY) {
        pop_token(ctxt);
        return dict;
    }

    for (;;) {
        ZObject *key_obj = parse_value(ctxt, ap);
        ZString *key = zobject_to<ZString>(key_obj);
        if (!key) {
            parse_error(ctxt, "key is not a string in object");
            zobject_unref(key_obj);
            goto fail;
        }
        token = pop_token(ctxt);
        if (!token || token->type != JSON_COLON) {
            if (!token) {
                parse_error(ctxt, "premature EOI");
            } else {
                parse_error(ctxt, "missing : in object pair");
            }
            zobject_unref(key);
            goto fail;
        }
        ZObject *value = parse_value(ctxt, ap);
        if (!value) {
            parse_error(ctxt, "Missing value in dict");
            zobject_unref(key);
            goto fail;
        }
        // A repeated key replaces the earlier value.
        zdict_put_obj(dict, zstring_get_str(key), value);
        zobject_unref(key);

        token = pop_token(ctxt);
        if (!token) {
            parse_error(ctxt, "premature EOI");
            goto fail;
        }
        if (token->type == JSON_RCURLY) {
            return dict;
        }
        if (token->type != JSON_COMMA) {
            parse_error(ctxt, "expected separator in dict");
            goto fail;
        }
    }

fail:
    zobject_unref(dict);
    return nullptr;
}

ZObject *parse_array(JSONParserContext *ctxt, va_list *ap)
{
    JSONToken *token = pop_token(ctxt);
    g_assert(token && token->type == JSON_LSQUARE);
    ZList *list = zlist_new();

    token = peek_token(ctxt);
    if (!token) {
        parse_error(ctxt, "premature EOI");
        goto fail;
    }
    if (token->type == JSON_RSQUARE) {
        pop_token(ctxt);
        return list;
    }

    for (;;) {
        ZObject *value = parse_value(ctxt, ap);
        if (!value) {
            parse_error(ctxt, "expecting value");
            goto fail;
        }
        zlist_append_obj(list, value);

        token = pop_token(ctxt);
        if (!token) {
            parse_error(ctxt, "premature EOI");
            goto fail;
        }
        if (token->type == JSON_RSQUARE) {
            return list;
        }
        if (token->type != JSON_COMMA) {
            parse_error(ctxt, "expected separator in list");
            goto fail;
        }
    }

fail:
    zobject_unref(list);
    return nullptr;
}

ZObject *parse_value(JSONParserContext *ctxt, va_list *ap)
{
    JSONToken *token = peek_token(ctxt);
    if (!token) {
        parse_error(ctxt, "premature EOI");
        return nullptr;
    }

    switch (token->type) {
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
        parse_error(ctxt, "expecting value");
        return nullptr;
    }
}

} // namespace

ZObject *json_parser_parse(GQueue *tokens, va_list *ap, Error **errp)
{
    if (!tokens) {
        return nullptr;
    }
    JSONParserContext ctxt = {nullptr, tokens->head, tokens};
    ZObject *result = parse_value(&ctxt, ap);
    error_propagate(errp, ctxt.err);

    // Tokens after the first complete value are ignored.
    json_token_queue_free(ctxt.buf);
    return result;
}

ZObject *json_parser_parse_noerr(GQueue *tokens, va_list *ap)
{
    return json_parser_parse(tokens, ap, nullptr);
}
