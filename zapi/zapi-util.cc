// Enumeration names and the check of schema-style names.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi/util.h"

#include <cctype>

const char *zapi_enum_lookup(const ZEnumLookup *lookup, int val)
{
    g_assert(val >= 0 && val < lookup->size);
    return lookup->array[val];
}

int zapi_enum_parse(const ZEnumLookup *lookup, const char *buf, int def, Error **errp)
{
    if (!buf) {
        return def;
    }
    for (int i = 0; i < lookup->size; i++) {
        if (!strcmp(buf, lookup->array[i])) {
            return i;
        }
    }
    error_set_generic(errp, "invalid parameter value: %s", buf);
    return def;
}

namespace {

bool is_alnum(char c)
{
    return isalnum(static_cast<unsigned char>(c));
}

} // namespace

int parse_zapi_name(const char *str, bool complete)
{
    const char *p = str;

    if (*p == '_') {
        // A vendor prefix: "__", the vendor's name, "_".
        p++;
        if (*p != '_') {
            return -1;
        }
        p++;
        while (is_alnum(*p) || *p == '-' || *p == '.') {
            p++;
        }
        if (*p != '_') {
            return -1;
        }
        p++;
    }
    if (!isalpha(static_cast<unsigned char>(*p))) {
        return -1;
    }
    p++;
    while (is_alnum(*p) || *p == '-' || *p == '_') {
        p++;
    }
    if (complete && *p) {
        return -1;
    }
    return static_cast<int>(p - str);
}
