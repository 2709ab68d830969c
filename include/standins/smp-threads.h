// The machine's threads-per-core count.
//
// Stand-in: program start-up will set it from the -smp option ("threads").
#pragma once

#include "util/osdep.h"

extern int smp_threads;
