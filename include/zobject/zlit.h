// Literal value trees: constant descriptions of values kept in read-only
// data, compared with and turned into value objects.
//
//   static const ZLitObject list[] = { zlit_znum(1), zlit_znum(2), {} };
//   static const ZLitDictEntry dict[] = { { "a", zlit_zlist(list) }, {} };
//   static const ZLitObject tree = zlit_zdict(dict);
//
// A dictionary's entry array ends with a null key, a list's element array
// with an element of kind ZTYPE_NONE.
#pragma once

#include "zobject/zobject.h"

struct ZLitDictEntry;

struct ZLitObject {
    ZType type;
    union {
        int64_t znum;  // literals hold only signed integers
        const char *zstring;
        const ZLitDictEntry *zdict;
        const ZLitObject *zlist;
        bool zbool;
    } value;
};

struct ZLitDictEntry {
    const char *key;
    ZLitObject value;
};

constexpr ZLitObject zlit_znull()
{
    return ZLitObject{ZTYPE_ZNULL, {.znum = 0}};
}

constexpr ZLitObject zlit_znum(int64_t value)
{
    return ZLitObject{ZTYPE_ZNUM, {.znum = value}};
}

constexpr ZLitObject zlit_zstring(const char *value)
{
    return ZLitObject{ZTYPE_ZSTRING, {.zstring = value}};
}

constexpr ZLitObject zlit_zdict(const ZLitDictEntry *entries)
{
    return ZLitObject{ZTYPE_ZDICT, {.zdict = entries}};
}

constexpr ZLitObject zlit_zlist(const ZLitObject *elements)
{
    return ZLitObject{ZTYPE_ZLIST, {.zlist = elements}};
}

constexpr ZLitObject zlit_zbool(bool value)
{
    return ZLitObject{ZTYPE_ZBOOL, {.zbool = value}};
}

// Structural equality; a null value is never equal.  A number that is not a
// signed 64-bit integer (a double, an unsigned value above INT64_MAX) never
// equals a literal number.
bool zlit_equal_zobject(const ZLitObject *lhs, const ZObject *rhs);

// A new value tree with one reference.
ZObject *zobject_from_zlit(const ZLitObject *zlit);
