// The name table of an enumeration: value texts indexed by value.
#pragma once

#include "util/osdep.h"

struct ZEnumLookup {
    const char *const *array;
    int32_t size;
};
