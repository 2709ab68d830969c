// String values.
#include "util/osdep.h"

#include "zobject/zstring.h"
#include "zarena.h"

#include <cstdio>
#include <vector>

ZString *zstring_new()
{
    return zstring_from_str("");
}

namespace {

// A new string's text lives in the same block as its record, right behind
// it; the first growth moves it to a buffer of its own.
char *inline_text(ZString *zstring)
{
    return reinterpret_cast<char *>(zstring + 1);
}

bool text_is_inline(const ZString *zstring)
{
    return zstring->string == reinterpret_cast<const char *>(zstring + 1);
}

} // namespace

ZString *zstring_from_substr_in(ZArena *arena, const char *str, size_t start, size_t end)
{
    const size_t length = end - start + 1;
    auto *zstring = static_cast<ZString *>(
        zobject_alloc(arena, sizeof(ZString) + length + 1, ZTYPE_ZSTRING));
    zstring->length = length;
    zstring->capacity = length;
    zstring->string = inline_text(zstring);
    memcpy(zstring->string, str + start, length);
    zstring->string[length] = '\0';
    return zstring;
}

ZString *zstring_from_substr(const char *str, size_t start, size_t end)
{
    return zstring_from_substr_in(nullptr, str, start, end);
}

ZString *zstring_from_str(const char *str)
{
    return zstring_from_substr(str, 0, strlen(str) - 1);
}

size_t zstring_get_length(const ZString *zstring)
{
    return zstring->length;
}

namespace {

void capacity_increase(ZString *zstring, size_t len)
{
    if (zstring->capacity < zstring->length + len) {
        zstring->capacity += len;
        zstring->capacity *= 2;
        if (text_is_inline(zstring)) {
            char *text = static_cast<char *>(g_malloc(zstring->capacity + 1));
            memcpy(text, zstring->string, zstring->length + 1);
            zstring->string = text;
        } else {
            zstring->string = static_cast<char *>(g_realloc(zstring->string, zstring->capacity + 1));
        }
    }
}

} // namespace

void zstring_append_len(ZString *zstring, const char *str, size_t len)
{
    capacity_increase(zstring, len);
    memcpy(zstring->string + zstring->length, str, len);
    zstring->length += len;
    zstring->string[zstring->length] = '\0';
}

void zstring_append(ZString *zstring, const char *str)
{
    zstring_append_len(zstring, str, strlen(str));
}

void zstring_append_chr(ZString *zstring, int c)
{
    capacity_increase(zstring, 1);
    zstring->string[zstring->length++] = static_cast<char>(c);
    zstring->string[zstring->length] = '\0';
}

void zstring_append_int(ZString *zstring, int64_t value)
{
    char num[32];
    snprintf(num, sizeof(num), "%" PRId64, value);
    zstring_append(zstring, num);
}

void zstring_append_vprintf(ZString *zstring, const char *fmt, va_list ap)
{
    // Most shader lines fit the local buffer; longer ones are formatted
    // again at their exact size.
    char buf[256];
    va_list again;
    va_copy(again, ap);
    int len = vsnprintf(buf, sizeof(buf), fmt, ap);
    if (len > 0 && static_cast<size_t>(len) < sizeof(buf)) {
        zstring_append_len(zstring, buf, len);
    } else if (len > 0) {
        std::vector<char> big(static_cast<size_t>(len) + 1);
        vsnprintf(big.data(), big.size(), fmt, again);
        zstring_append_len(zstring, big.data(), len);
    }
    va_end(again);
}

void zstring_append_printf(ZString *zstring, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    zstring_append_vprintf(zstring, fmt, ap);
    va_end(ap);
}

ZString *zstring_new_printf(const char *fmt, ...)
{
    ZString *zstring = zstring_new();
    va_list ap;
    va_start(ap, fmt);
    zstring_append_vprintf(zstring, fmt, ap);
    va_end(ap);
    return zstring;
}

const char *zstring_get_str(const ZString *zstring)
{
    return zstring->string;
}

const char *zstring_get_try_str(const ZString *zstring)
{
    return zstring ? zstring_get_str(zstring) : nullptr;
}

bool zstring_is_equal(const ZObject *x, const ZObject *y)
{
    return !strcmp(zobject_to<ZString>(x)->string, zobject_to<ZString>(y)->string);
}

void zstring_destroy_obj(ZObject *obj)
{
    g_assert(obj != nullptr);
    ZString *zstring = zobject_to<ZString>(obj);
    if (!text_is_inline(zstring)) {
        g_free(zstring->string);
    }
    zobject_free(zstring);
}
