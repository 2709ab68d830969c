// Checked base64 decoding.
#pragma once

#include "util/error.h"
#include "util/osdep.h"

// Decodes standard base64 text.  in_len is the text's length, whose byte at
// in[in_len] must be the terminator with no NUL before it, or SIZE_MAX to
// read up to the terminator.  Only the 64 letters of the standard alphabet,
// '=' and newlines are allowed.  Returns a new buffer (free with g_free())
// and its length in *out_len, or NULL with *out_len 0 and an error.
uint8_t *zbase64_decode(const char *in, size_t in_len, size_t *out_len, Error **errp);
