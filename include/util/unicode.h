// Modified UTF-8 decoding, as the JSON parser reads strings.
#pragma once

#include "util/osdep.h"

// Decodes one code point of the n bytes at s and stores in *end where
// decoding stopped.  Returns the code point, or -1 for: no bytes (n == 0 or
// a NUL first byte, nothing consumed), an invalid first byte (one byte
// consumed), a missing continuation byte (stopped at it), an overlong form,
// a surrogate, a noncharacter or a value above 0x10FFFF.  The two-byte form
// of U+0000 (C0 80) is accepted.
int mod_utf8_codepoint(const char *s, size_t n, const char **end);
