// Guest physical addresses and offsets within regions.
#pragma once

#include "util/osdep.h"

typedef uint64_t hwaddr;

#define HWADDR_MAX UINT64_MAX
#define HWADDR_PRIx PRIx64
#define HWADDR_PRIu PRIu64
