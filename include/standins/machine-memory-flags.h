// The machine's "mem-merge" and "dump-guest-core" flags, as RAM block
// creation reads them.
//
// Stand-in until the machine base type lands: both are on, their defaults.
#pragma once

#include "util/osdep.h"

bool machine_mem_merge_enabled();
bool machine_dump_guest_core_enabled();
