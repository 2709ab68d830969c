// String values: an owned, NUL-terminated byte buffer that also serves as a
// growable text buffer.  Text is bytes; no encoding is enforced.
#pragma once

#include "zobject/zobject.h"

#include <cstdarg>

struct ZString : ZObject {
    static constexpr ZType kind_type = ZTYPE_ZSTRING;
    char *string;     // capacity + 1 bytes
    size_t length;    // bytes in use, without the NUL
    size_t capacity;  // bytes available for text, without the NUL
};

ZString *zstring_new();
ZString *zstring_from_str(const char *str);
// The bytes from index start to index end inclusive.
ZString *zstring_from_substr(const char *str, size_t start, size_t end);

size_t zstring_get_length(const ZString *zstring);
void zstring_append(ZString *zstring, const char *str);
// Appends len bytes, which may include NULs.
void zstring_append_len(ZString *zstring, const char *str, size_t len);
// A NUL byte adds to the length but ends the text as a C string.
void zstring_append_chr(ZString *zstring, int c);
void zstring_append_int(ZString *zstring, int64_t value);
// Formatted appends; an empty result appends nothing.
void zstring_append_printf(ZString *zstring, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void zstring_append_vprintf(ZString *zstring, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
ZString *zstring_new_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The buffer, valid until the next append.
const char *zstring_get_str(const ZString *zstring);
// The text, or null for a null string.
const char *zstring_get_try_str(const ZString *zstring);
