// Name tables of schema enumerations, and the check of schema-style names.
#pragma once

#include "util/osdep.h"

struct Error;

// The names of one enumeration, indexed by value.  Tables are static data.
struct ZEnumLookup {
    const char *const *array;
    int32_t size;
};

// The name of val, which must be a value of the enumeration.
const char *zapi_enum_lookup(const ZEnumLookup *lookup, int val);

// The value whose name is exactly buf (case counts), or def with
// "invalid parameter value: %s" when none is.  A null buf gives def without
// an error.
int zapi_enum_parse(const ZEnumLookup *lookup, const char *buf, int def, Error **errp);

// The length of the schema-style name at the start of name: an optional
// vendor prefix "__vendor_", then a letter followed by letters, digits, '-'
// and '_'.  -1 when there is none, or, with complete, when anything follows
// it.
int parse_zapi_name(const char *name, bool complete);
