// Wire names of the error classes, as the machine protocol sends them.
//
// Stand-in: the generated common schema module (zapi-gen/zapi-types-common.h)
// now holds ErrorClass_lookup; users include that and this file goes.
#pragma once

#include "util/error.h"
#include "zapi-gen/zapi-types-common.h"
