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
#include "json-text-parser.h"

#include <array>
#include <charconv>
#include <cmath>

namespace {

struct JSONParsingState {
    JSONMessageParser parser;
    va_list *ap;
    ZObject *result;
    Error *err;
};

void consume_json(JSONMessageParser *parser, GQueue *tokens)
{
    JSONParsingState *s = container_of(parser, JSONParsingState, parser);
    ZObject *obj = json_parser_parse(tokens, s->ap, &s->err);
    zobject_unref(s->result);
    s->result = obj;
}

} // namespace

ZObject *zobject_from_jsonv(const char *string, va_list *ap, Error **errp)
{
    if (!ap) {
        return json_parse_text(string, strlen(string), errp);
    }

    // With arguments every message is queued and parsed whole, so that a
    // message that turns out bad takes none of them.
    JSONParsingState state = {};
    state.ap = ap;
    json_message_parser_init(&state.parser, consume_json);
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

// Appends to the output.  What fits in the capacity is copied in place;
// anything else goes through zstring_append_len(), so the string grows by
// its own rule.
inline void put(ZString *out, const char *text, size_t len)
{
    if (likely(out->capacity - out->length >= len)) {
        memcpy(out->string + out->length, text, len);
        out->length += len;
        out->string[out->length] = '\0';
        return;
    }
    zstring_append_len(out, text, len);
}

inline void put_chr(ZString *out, char c)
{
    put(out, &c, 1);
}

void indent(ZString *str, int level)
{
    put_chr(str, '\n');
    for (int i = 0; i < level; i++) {
        put(str, "    ", 4);
    }
}

// Printable ASCII other than the quote and the backslash goes out as is.
constexpr std::array<bool, 256> build_plain()
{
    std::array<bool, 256> plain{};
    for (int c = 32; c <= 126; c++) {
        plain[c] = c != '"' && c != '\\';
    }
    return plain;
}

constexpr std::array<bool, 256> plain_char = build_plain();

void write_string(ZString *out, const char *str)
{
    static const char hex[] = "0123456789ABCDEF";
    put_chr(out, '"');

    const char *ptr = str;
    while (*ptr) {
        const char *run = ptr;
        while (plain_char[static_cast<uint8_t>(*ptr)]) {
            ptr++;
        }
        if (ptr != run) {
            put(out, run, static_cast<size_t>(ptr - run));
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
            put(out, "\\b", 2);
            continue;
        case '\t':
            put(out, "\\t", 2);
            continue;
        case '\n':
            put(out, "\\n", 2);
            continue;
        case '\f':
            put(out, "\\f", 2);
            continue;
        case '\r':
            put(out, "\\r", 2);
            continue;
        case '"':
            put(out, "\\\"", 2);
            continue;
        case '\\':
            put(out, "\\\\", 2);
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
            put(out, buf, 12);
        } else {
            put_u(buf, static_cast<unsigned>(cp));
            put(out, buf, 6);
        }
    }
    put_chr(out, '"');
}

void write_number(const ZNum *num, ZString *str)
{
    char buf[32];
    size_t len;
    switch (num->kind) {
    case ZNUM_I64:
        len = static_cast<size_t>(std::to_chars(buf, buf + sizeof(buf), num->u.i64).ptr - buf);
        break;
    case ZNUM_U64:
        len = static_cast<size_t>(std::to_chars(buf, buf + sizeof(buf), num->u.u64).ptr - buf);
        break;
    case ZNUM_DOUBLE:
        if (!std::isfinite(num->u.dbl)) {
            // JSON has no text for it, and writing cannot fail.
            put(str, "null", 4);
            return;
        }
        len = znum_format_double(num->u.dbl, buf);
        break;
    default:
        abort();
    }
    put(str, buf, len);
}

} // namespace

void zobject_write_json(const ZObject *obj, ZString *str, bool pretty, int level)
{
    switch (zobject_type(obj)) {
    case ZTYPE_ZNULL:
        put(str, "null", 4);
        break;
    case ZTYPE_ZNUM:
        write_number(zobject_to<ZNum>(obj), str);
        break;
    case ZTYPE_ZSTRING:
        write_string(str, zstring_get_str(zobject_to<ZString>(obj)));
        break;
    case ZTYPE_ZDICT: {
        const ZDict *dict = zobject_to<ZDict>(obj);
        put_chr(str, '{');
        for (const ZDictEntry *e = zdict_first(dict); e; e = zdict_next(dict, e)) {
            if (e != zdict_first(dict)) {
                put(str, ", ", pretty ? 1 : 2);
            }
            if (pretty) {
                indent(str, level + 1);
            }
            write_string(str, zdict_entry_key(e));
            put(str, ": ", 2);
            zobject_write_json(zdict_entry_value(e), str, pretty, level + 1);
        }
        if (pretty) {
            indent(str, level);
        }
        put_chr(str, '}');
        break;
    }
    case ZTYPE_ZLIST: {
        const ZList *list = zobject_to<ZList>(obj);
        put_chr(str, '[');
        for (const ZListEntry *e = zlist_first(list); e; e = zlist_next(e)) {
            if (e != list->head) {
                put(str, ", ", pretty ? 1 : 2);
            }
            if (pretty) {
                indent(str, level + 1);
            }
            zobject_write_json(zlist_entry_obj(e), str, pretty, level + 1);
        }
        if (pretty) {
            indent(str, level);
        }
        put_chr(str, ']');
        break;
    }
    case ZTYPE_ZBOOL:
        if (zbool_get_bool(zobject_to<ZBool>(obj))) {
            put(str, "true", 4);
        } else {
            put(str, "false", 5);
        }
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
