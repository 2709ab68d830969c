// Stand-in name tables of schema enumerations that device property kinds
// store, until the schema declares them.
#include "util/osdep.h"

#include "standins/zapi-device-enums.h"

namespace {

constexpr const char *lost_tick_policy_names[] = {"discard", "delay", "merge", "slew"};

static_assert(ARRAY_SIZE(lost_tick_policy_names) == LOST_TICK_POLICY__MAX);

} // namespace

constinit const ZEnumLookup LostTickPolicy_lookup = {lost_tick_policy_names,
                                                     LOST_TICK_POLICY__MAX};
