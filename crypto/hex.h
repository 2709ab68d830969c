// Lower-case hex text of raw digests, shared by the hash and HMAC text forms.
#pragma once

#include "util/osdep.h"

// A new NUL-terminated text of 2 * len characters (g_free it).
char *zcrypto_hex_of(const uint8_t *raw, size_t len);
