// The null value: one statically allocated singleton.
#pragma once

#include "zobject/zobject.h"

struct ZNull : ZObject {
    static constexpr ZType kind_type = ZTYPE_ZNULL;
};

// The singleton; its static reference is never dropped.
extern ZNull znull_singleton;

// The singleton with one more reference.
ZNull *znull_get();
