// Enumerations of schema modules not declared yet (misc) that device
// property kinds store; the block ones come from the generated bindings.
//
// Stand-in: these go away when the schema declares them; names, values
// and order are the schema's.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-block-core.h"
#include "zapi-gen/zapi-types-block.h"
#include "zapi/util.h"

enum LostTickPolicy : int32_t {
    LOST_TICK_POLICY_DISCARD = 0,
    LOST_TICK_POLICY_DELAY = 1,
    LOST_TICK_POLICY_MERGE = 2,
    LOST_TICK_POLICY_SLEW = 3,
    LOST_TICK_POLICY__MAX = 4,
};
extern const ZEnumLookup LostTickPolicy_lookup;
