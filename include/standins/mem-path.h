// The host file path backing guest RAM (-mem-path) and the preallocation
// flag (-mem-prealloc).
//
// Stand-in: start-up will own these once it reads those options; until
// then no path is given and nothing is preallocated unless a test sets them.
#pragma once

#include "util/osdep.h"

extern const char *mem_path;
extern int mem_prealloc;
