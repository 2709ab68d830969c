// What start-up uses of the sound-hardware registry: the -soundhw list.
//
// Stand-in: this build has no sound cards yet; the registry replaces this
// file.
#pragma once

#include "util/osdep.h"

// "help" or "?" prints the sound cards and exits 0; any card name is
// unknown and ends the program with status 1.
void select_soundhw(const char *optarg);
