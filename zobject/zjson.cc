// JSON text to value trees and back.
#include "util/osdep.h"

#include "zobject/zjson.h"
#include "zobject/json-parser.h"
#include "zobject/json-streamer.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "util/unicode.h"
#include "json-token-buffer.h"

#include <cmath>

namespace {

struct JSONParsingState {
    JSONMessageParser parser;
    va_list *ap;
    ZObject *result;
    Error *err;
};

void consume_json(JSONMessageParser *parser, const JSONTokenBuffer *tokens)
{
    JSONParsingState *s = container_of(parser, JSONParsingState, parser);
    ZObject *obj = json_parser_parse_buffer(tokens, s->ap, &s->err);
    zobject_unref(s->result);
    s->result = obj;
}

} // namespace

ZObject *zobject_from_jsonv(const char *string, va_list *ap, Error **errp)
{
    JSONParsingState state = {};
    state.ap = ap;
    json_message_parser_init_buffered(&state.parser, consume_json);
    json_message_parser_feed(&state.parser, string, strlen(string));
    json_message_parser_flush(&state.parser);
    json_message_parser_destroy(&state.parser);

    if (state.err) {
        // A later message may have parsed, but the text as a whole failed.
        zobject_unref(state.result);
        error_propagate(errp, state.err);
        return nullptr;
    }
    return state.result;
}

ZObject *zobject_from_json(const char *string, Error **errp)
{
    return zobject_from_jsonv(string, nullptr, errp);
}

ZObject *zobject_from_jsonf(const char *string, ...)
{
    va_list ap;
    va_start(ap, string);
    ZObject *obj = zobject_from_jsonv(string, &ap, &error_abort);
    va_end(ap);
    g_assert(obj != nullptr);
    return obj;
}

namespace {

void indent(ZString *str, int level)
{
    zstring_append_chr(str, '\n');
    for (int i = 0; i < level; i++) {
        zstring_append_len(str, "    ", 4);
    }
}

void write_string(ZString *out, const char *str)
{
    static const char hex[] = "0123456789ABCDEF";
    zstring_append_chr(out, '"');

    const char *ptr = str;
    while (*ptr) {
        // Printable ASCII but the quote and the backslash goes out as is.
        const char *run = ptr;
        while (*ptr >= 32 && *ptr <= 126 && *ptr != '"' && *ptr != '\\') {
            ptr++;
        }
        if (ptr != run) {
            zstring_append_len(out, run, static_cast<size_t>(ptr - run));
            continue;
        }

        const char *end;
        int cp = mod_utf8_codepoint(ptr, 6, &end);
        ptr = end;
        if (cp < 0) {
            cp = 0xfffd;
        }
        char buf[16];
        switch (cp) {
        case '\b':
            zstring_append_len(out, "\\b", 2);
            continue;
        case '\t':
            zstring_append_len(out, "\\t", 2);
            continue;
        case '\n':
            zstring_append_len(out, "\\n", 2);
            continue;
        case '\f':
            zstring_append_len(out, "\\f", 2);
            continue;
        case '\r':
            zstring_append_len(out, "\\r", 2);
            continue;
        case '"':
            zstring_append_len(out, "\\\"", 2);
            continue;
        case '\\':
            zstring_append_len(out, "\\\\", 2);
            continue;
        default:
            break;
        }
        auto put_u = [&](char *p, unsigned v) {
            p[0] = '\\';
            p[1] = 'u';
            p[2] = hex[(v >> 12) & 0xf];
            p[3] = hex[(v >> 8) & 0xf];
            p[4] = hex[(v >> 4) & 0xf];
            p[5] = hex[v & 0xf];
        };
        if (cp >= 0x10000) {
            unsigned v = static_cast<unsigned>(cp) - 0x10000;
            put_u(buf, 0xd800 + (v >> 10));
            put_u(buf + 6, 0xdc00 + (v & 0x3ff));
            zstring_append_len(out, buf, 12);
        } else {
            put_u(buf, static_cast<unsigned>(cp));
            zstring_append_len(out, buf, 6);
        }
    }
    zstring_append_chr(out, '"');
}

void write_number(const ZNum *num, ZString *str)
{
    char buf[32];
    size_t len;
    switch (num->kind) {
    case ZNUM_I64:
        len = static_cast<size_t>(snprintf(buf, sizeof(buf), "%" PRId64, num->u.i64));
        break;
    case ZNUM_U64:
        len = static_cast<size_t>(snprintf(buf, sizeof(buf), "%" PRIu64, num->u.u64));
        break;
    case ZNUM_DOUBLE:
        if (!std::isfinite(num->u.dbl)) {
            // JSON has no text for it, and writing cannot fail.
            zstring_append_len(str, "null", 4);
            return;
        }
        len = znum_format_double(num->u.dbl, buf);
        break;
    default:
        abort();
    }
    zstring_append_len(str, buf, len);
}

} // namespace

void zobject_write_json(const ZObject *obj, ZString *str, bool pretty, int level)
{
    switch (zobject_type(obj)) {
    case ZTYPE_ZNULL:
        zstring_append_len(str, "null", 4);
        break;
    case ZTYPE_ZNUM:
        write_number(zobject_to<ZNum>(obj), str);
        break;
    case ZTYPE_ZSTRING:
        write_string(str, zstring_get_str(zobject_to<ZString>(obj)));
        break;
    case ZTYPE_ZDICT: {
        const ZDict *dict = zobject_to<ZDict>(obj);
        zstring_append_chr(str, '{');
        bool first = true;
        for (const ZDictEntry *e = zdict_first(dict); e; e = zdict_next(dict, e), first = false) {
            if (!first) {
                zstring_append(str, pretty ? "," : ", ");
            }
            if (pretty) {
                indent(str, level + 1);
            }
            write_string(str, zdict_entry_key(e));
            zstring_append_len(str, ": ", 2);
            zobject_write_json(zdict_entry_value(e), str, pretty, level + 1);
        }
        if (pretty) {
            indent(str, level);
        }
        zstring_append_chr(str, '}');
        break;
    }
    case ZTYPE_ZLIST: {
        const ZList *list = zobject_to<ZList>(obj);
        zstring_append_chr(str, '[');
        for (const ZListEntry *e = zlist_first(list); e; e = zlist_next(e)) {
            if (e != list->head) {
                zstring_append(str, pretty ? "," : ", ");
            }
            if (pretty) {
                indent(str, level + 1);
            }
            zobject_write_json(zlist_entry_obj(e), str, pretty, level + 1);
        }
        if (pretty) {
            indent(str, level);
        }
        zstring_append_chr(str, ']');
        break;
    }
    case ZTYPE_ZBOOL:
        zstring_append(str, zbool_get_bool(zobject_to<ZBool>(obj)) ? "true" : "false");
        break;
    default:
        abort();
    }
}

ZString *zobject_to_json(const ZObject *obj)
{
    ZString *str = zstring_new();
    zobject_write_json(obj, str, false, 0);
    return str;
}

ZString *zobject_to_json_pretty(const ZObject *obj)
{
    ZString *str = zstring_new();
    zobject_write_json(obj, str, true, 0);
    return str;
}
