// The schema's built-in list of unsigned 16-bit values, with its visit and
// free functions.
//
// Stand-in: the generated built-in types (zapi-gen/zapi-builtin-visit.h) now
// provide them; users include that header instead and this file goes.
#pragma once

#include "zapi-gen/zapi-builtin-visit.h"
