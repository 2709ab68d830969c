// The JSON writer of saved-state descriptions.  Elements are separated by
// ", ", keys written as "\"key\" : ", objects as "{ ... }" and arrays as
// "[ ... ]"; strings are written as they are.
#include "util/osdep.h"

#include "migration/zjson.h"

struct ZJSON {
    GString *str;
    // The next element needs no separator.
    bool omit_comma;
};

namespace {

void json_emit_element(ZJSON *json, const char *key)
{
    if (!json->omit_comma) {
        g_string_append(json->str, ", ");
    }
    json->omit_comma = false;
    if (key) {
        g_string_append_printf(json->str, "\"%s\" : ", key);
    }
}

} // namespace

ZJSON *zjson_new()
{
    ZJSON *json = g_new0(ZJSON, 1);
    json->str = g_string_new("{ ");
    json->omit_comma = true;
    return json;
}

void zjson_finish(ZJSON *json)
{
    json_end_object(json);
}

const char *zjson_get_str(ZJSON *json)
{
    return json->str->str;
}

void zjson_destroy(ZJSON *json)
{
    if (json) {
        g_string_free(json->str, true);
        g_free(json);
    }
}

void json_start_object(ZJSON *json, const char *key)
{
    json_emit_element(json, key);
    g_string_append(json->str, "{ ");
    json->omit_comma = true;
}

void json_end_object(ZJSON *json)
{
    g_string_append(json->str, " }");
    json->omit_comma = false;
}

void json_start_array(ZJSON *json, const char *key)
{
    json_emit_element(json, key);
    g_string_append(json->str, "[ ");
    json->omit_comma = true;
}

void json_end_array(ZJSON *json)
{
    g_string_append(json->str, " ]");
    json->omit_comma = false;
}

void json_prop_int(ZJSON *json, const char *key, int64_t value)
{
    json_emit_element(json, key);
    g_string_append_printf(json->str, "%" PRId64, value);
}

void json_prop_str(ZJSON *json, const char *key, const char *value)
{
    json_emit_element(json, key);
    g_string_append_printf(json->str, "\"%s\"", value);
}
