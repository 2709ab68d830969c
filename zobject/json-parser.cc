// JSON parser: recursive descent over the tokens of one message.  The
// streamer bounds the nesting, and so the recursion, at 1024 levels.
#include "util/osdep.h"

#include "zobject/json-parser.h"
#include "zobject/json-streamer.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"
#include "json-literal.h"

#include <string>

namespace {

// Tokens are taken by walking the queue; all of them are freed together
// once the parse ends, which keeps the allocator from interleaving their
// frees with the allocation of the values.
struct JSONParserContext {
    Error *err;
    GList *next;  // the token to be taken next
};

ZObject *parse_value(JSONParserContext *ctxt, va_list *ap);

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

ZObject *parse_literal(JSONParserContext *ctxt)
{
    JSONToken *token = pop_token(ctxt);
    g_assert(token);

    switch (token->type) {
    case JSON_STRING:
        return json_parse_string(&ctxt->err, nullptr, token->str, strlen(token->str));
    case JSON_INTEGER:
        return json_parse_integer(&ctxt->err, nullptr, token->str, strlen(token->str));
    case JSON_FLOAT:
        return json_parse_float(&ctxt->err, nullptr, token->str, strlen(token->str));
    default:
        abort();
    }
}

ZObject *parse_keyword(JSONParserContext *ctxt)
{
    JSONToken *token = pop_token(ctxt);
    g_assert(token && token->type == JSON_KEYWORD);
    return json_parse_keyword(&ctxt->err, nullptr, token->str, strlen(token->str));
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

// Parses the key of an object member into key.  A quoted key is decoded
// straight into it, without a string value; any other token is parsed as a
// value, as it may be an escape that supplies a string.
bool parse_key(JSONParserContext *ctxt, va_list *ap, std::string *key)
{
    JSONToken *token = peek_token(ctxt);
    if (token && token->type == JSON_STRING) {
        pop_token(ctxt);
        return json_parse_key(&ctxt->err, token->str, strlen(token->str), key);
    }
    ZObject *key_obj = parse_value(ctxt, ap);
    const ZString *zkey = zobject_to<ZString>(key_obj);
    if (zkey) {
        key->assign(zstring_get_str(zkey));
    }
    zobject_unref(key_obj);
    return zkey != nullptr;
}

ZObject *parse_object(JSONParserContext *ctxt, va_list *ap)
{
    JSONToken *token = pop_token(ctxt);
    g_assert(token && token->type == JSON_LCURLY);
    ZDict *dict = zdict_new();
    std::string key;

    token = peek_token(ctxt);
    if (!token) {
        json_parse_error(&ctxt->err, "premature EOI");
        goto fail;
    }
    if (token->type == JSON_RCURLY) {
        pop_token(ctxt);
        return dict;
    }

    for (;;) {
        if (!parse_key(ctxt, ap, &key)) {
            json_parse_error(&ctxt->err, "key is not a string in object");
            goto fail;
        }
        token = pop_token(ctxt);
        if (!token) {
            json_parse_error(&ctxt->err, "premature EOI");
            goto fail;
        }
        if (token->type != JSON_COLON) {
            json_parse_error(&ctxt->err, "missing : in object pair");
            goto fail;
        }
        ZObject *value = parse_value(ctxt, ap);
        if (!value) {
            json_parse_error(&ctxt->err, "Missing value in dict");
            goto fail;
        }
        // A repeated key replaces the earlier value.
        zdict_put_obj(dict, key.c_str(), value);

        token = pop_token(ctxt);
        if (!token) {
            json_parse_error(&ctxt->err, "premature EOI");
            goto fail;
        }
        if (token->type == JSON_RCURLY) {
            return dict;
        }
        if (token->type != JSON_COMMA) {
            json_parse_error(&ctxt->err, "expected separator in dict");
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
        json_parse_error(&ctxt->err, "premature EOI");
        goto fail;
    }
    if (token->type == JSON_RSQUARE) {
        pop_token(ctxt);
        return list;
    }

    for (;;) {
        ZObject *value = parse_value(ctxt, ap);
        if (!value) {
            json_parse_error(&ctxt->err, "expecting value");
            goto fail;
        }
        zlist_append_obj(list, value);

        token = pop_token(ctxt);
        if (!token) {
            json_parse_error(&ctxt->err, "premature EOI");
            goto fail;
        }
        if (token->type == JSON_RSQUARE) {
            return list;
        }
        if (token->type != JSON_COMMA) {
            json_parse_error(&ctxt->err, "expected separator in list");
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
        json_parse_error(&ctxt->err, "premature EOI");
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
        json_parse_error(&ctxt->err, "expecting value");
        return nullptr;
    }
}

} // namespace

ZObject *json_parser_parse(GQueue *tokens, va_list *ap, Error **errp)
{
    if (!tokens) {
        return nullptr;
    }
    JSONParserContext ctxt = {nullptr, tokens->head};
    ZObject *result = parse_value(&ctxt, ap);
    error_propagate(errp, ctxt.err);

    // Tokens after the first complete value are ignored.
    json_token_queue_free(tokens);
    return result;
}

ZObject *json_parser_parse_noerr(GQueue *tokens, va_list *ap)
{
    return json_parser_parse(tokens, ap, nullptr);
}
