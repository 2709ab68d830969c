// The JSON text that describes a saved state: objects, arrays, integers
// and strings, written as they come, without escaping.
#pragma once

#include "util/osdep.h"

struct ZJSON;

// The text starts as "{ ".
ZJSON *zjson_new();
// Closes the outermost object.
void zjson_finish(ZJSON *json);
// Valid until the next write or zjson_destroy.
const char *zjson_get_str(ZJSON *json);
void zjson_destroy(ZJSON *json);

// key null: an unnamed element (of an array).
void json_start_object(ZJSON *json, const char *key);
void json_end_object(ZJSON *json);
void json_start_array(ZJSON *json, const char *key);
void json_end_array(ZJSON *json);
void json_prop_int(ZJSON *json, const char *key, int64_t value);
void json_prop_str(ZJSON *json, const char *key, const char *value);
