// Stand-in for the cores-per-socket count that -smp sets.
#include "util/osdep.h"

#include "standins/smp-cores.h"

int smp_cores = 1;
