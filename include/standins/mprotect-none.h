// Making host pages inaccessible, as the utility library's OS layer will.
//
// Stand-in: the host layer will own this service.
#pragma once

#include "util/osdep.h"

// Makes [addr, addr + size) inaccessible: 0, or -1 after printing the
// host's error.  Both arguments must be host-page aligned.
int zyva_mprotect_none(void *addr, size_t size);
