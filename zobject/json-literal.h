// The JSON parser's reading of single tokens: the literals (strings,
// numbers, keywords), object keys, and the error of a failed parse.
#pragma once

#include "util/error.h"
#include "zobject/zobject.h"
#include "zobject/zstring.h"
#include "zarena.h"

#include <string>

// Replaces any earlier error of the parse with "JSON parse error, <msg>":
// the construct that gives up last, the outermost, names the failure.
ZYVA_PRINTF(2, 3) void json_parse_error(Error **err, const char *msg, ...);

// The token texts need no NUL after their len bytes.  The values are made
// in arena (see zarena.h), or on their own when it is null.
//
// The decoded text of a quoted token, or null with the error set.
ZString *json_parse_string(Error **err, ZArena *arena, const char *text, size_t len);
// The same into key, without making a value.
bool json_parse_key(Error **err, const char *text, size_t len, std::string *key);
// The same appended to keys.
bool json_append_key(Error **err, const char *text, size_t len, std::string *keys);
// Signed when it fits, else unsigned, else a double.
ZObject *json_parse_integer(Error **err, ZArena *arena, const char *text, size_t len);
// Null with the error set for a value beyond the largest double.
ZObject *json_parse_float(Error **err, ZArena *arena, const char *text, size_t len);
// true, false or null; any other word fails.
ZObject *json_parse_keyword(Error **err, ZArena *arena, const char *text, size_t len);
