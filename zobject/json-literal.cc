// The JSON parser's reading of single tokens.
#include "util/osdep.h"

#include "json-literal.h"
#include "zobject/zbool.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "util/cutils.h"

#include <charconv>
#include <cmath>
#include <locale.h>
#include <string_view>
#include <system_error>

void json_parse_error(Error **err, const char *msg, ...)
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

namespace {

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
                json_parse_error(err, "invalid hex escape sequence in string");
                return -1;
            }
            in += 4;
            if (is_high_surrogate(cp)) {
                // Only a following low half makes a code point.
                uint32_t low;
                if (in[0] != '\\' || in[1] != 'u') {
                    json_parse_error(err, "unpaired surrogate in string");
                    return -1;
                }
                if (!parse_hex4(in + 2, &low)) {
                    json_parse_error(err, "invalid hex escape sequence in string");
                    return -1;
                }
                if (!is_low_surrogate(low)) {
                    json_parse_error(err, "unpaired surrogate in string");
                    return -1;
                }
                in += 6;
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else if (is_low_surrogate(cp)) {
                json_parse_error(err, "unpaired surrogate in string");
                return -1;
            }
            out = put_utf8(out, cp);
            break;
        }
        default:
            json_parse_error(err, "invalid escape sequence in string");
            return -1;
        }
    }
    *out = '\0';
    return out - start;
}

// True when the body of the quoted text is plain: it ends with the closing
// quote and holds no escape, so the decoded text is the body itself.
bool plain_string(const char *text, size_t len)
{
    const size_t body = len - 1;
    return len && body && text[len - 1] == text[0] && !memchr(text + 1, '\\', body - 1);
}

locale_t c_locale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

} // namespace

ZString *json_parse_string(Error **err, ZArena *arena, const char *text, size_t len)
{
    // The string is made from the whole body, closing quote included, and
    // decoded in place.
    ZString *zstr = zstring_from_substr_in(arena, text, 1, len - 1);
    if (plain_string(text, len)) {
        zstr->string[--zstr->length] = '\0';
        return zstr;
    }
    ptrdiff_t n = decode_string(err, text[0], zstr->string, zstr->string);
    if (n < 0) {
        zobject_unref(zstr);
        return nullptr;
    }
    zstr->length = static_cast<size_t>(n);
    return zstr;
}

bool json_parse_key(Error **err, const char *text, size_t len, std::string *key)
{
    key->clear();
    return json_append_key(err, text, len, key);
}

bool json_append_key(Error **err, const char *text, size_t len, std::string *keys)
{
    if (plain_string(text, len)) {
        keys->append(text + 1, len - 2);
        return true;
    }
    const size_t at = keys->size();
    keys->append(text + 1, len - 1);
    ptrdiff_t n = decode_string(err, text[0], keys->data() + at, keys->data() + at);
    if (n < 0) {
        keys->resize(at);
        return false;
    }
    keys->resize(at + static_cast<size_t>(n));
    return true;
}

ZObject *json_parse_float(Error **err, ZArena *arena, const char *text, size_t len)
{
    double value;
    auto res = std::from_chars(text, text + len, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Underflow or overflow; the C library tells which (0 or infinity).
        std::string copy(text, len);
        value = strtod_l(copy.c_str(), nullptr, c_locale());
    } else {
        g_assert(res.ec == std::errc() && res.ptr == text + len);
    }
    // No value can hold it, and JSON cannot write infinity.
    if (std::isinf(value)) {
        json_parse_error(err, "number out of range");
        return nullptr;
    }
    return znum_from_double_in(arena, value);
}

ZObject *json_parse_integer(Error **err, ZArena *arena, const char *text, size_t len)
{
    int64_t value;
    // The lexer's integers are plain decimal digits, which from_chars reads
    // exactly as the C library does; anything else takes the long way.
    auto res = std::from_chars(text, text + len, value);
    if (res.ec == std::errc() && res.ptr == text + len) {
        return znum_from_int_in(arena, value);
    }
    if (res.ec == std::errc::result_out_of_range && res.ptr == text + len && text[0] != '-') {
        uint64_t uvalue;
        auto ures = std::from_chars(text, text + len, uvalue);
        if (ures.ec == std::errc() && ures.ptr == text + len) {
            return znum_from_uint_in(arena, uvalue);
        }
    }
    std::string copy(text, len);
    int ret = zyva_strtoi64(copy.c_str(), nullptr, 10, &value);
    if (!ret) {
        return znum_from_int_in(arena, value);
    }
    g_assert(ret == -ERANGE);
    if (copy[0] != '-') {
        uint64_t uvalue;
        ret = zyva_strtou64(copy.c_str(), nullptr, 10, &uvalue);
        if (!ret) {
            return znum_from_uint_in(arena, uvalue);
        }
        g_assert(ret == -ERANGE);
    }
    return json_parse_float(err, arena, text, len);
}

ZObject *json_parse_keyword(Error **err, ZArena *arena, const char *text, size_t len)
{
    const std::string_view word(text, len);
    if (word == "true") {
        return zbool_from_bool_in(arena, true);
    }
    if (word == "false") {
        return zbool_from_bool_in(arena, false);
    }
    if (word == "null") {
        return znull_get();
    }
    json_parse_error(err, "invalid keyword '%.*s'", static_cast<int>(len), text);
    return nullptr;
}
