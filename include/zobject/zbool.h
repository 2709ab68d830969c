// Boolean values.
#pragma once

#include "zobject/zobject.h"

struct ZBool : ZObject {
    static constexpr ZType kind_type = ZTYPE_ZBOOL;
    bool value;
};

ZBool *zbool_from_bool(bool value);
bool zbool_get_bool(const ZBool *zbool);
