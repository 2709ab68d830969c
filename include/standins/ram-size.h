// The guest RAM size.
//
// Stand-in: machine creation will own this value (from -m); until then it is
// the PC machine's default of 128 MiB unless a test sets it.
#pragma once

#include "util/osdep.h"

extern uint64_t ram_size;
