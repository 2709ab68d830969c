// What the halves of the machine type share.
#pragma once

#include "util/osdep.h"

struct Machine;

// Puts every CPU slot without a node on one: the board's default node when
// no slot has one yet, else node 0 with a warning.  NUMA nodes must be
// configured; an assignment error ends the program.
void machine_numa_finish_cpu_init(Machine *machine);
