// The machine's cores-per-socket count.
//
// Stand-in: program start-up will set it from the -smp option ("cores").
#pragma once

#include "util/osdep.h"

extern int smp_cores;
