// Wire names of the error classes, as the machine protocol sends them.
#pragma once

#include "standins/zenum-lookup.h"
#include "util/error.h"

extern const ZEnumLookup ErrorClass_lookup;
