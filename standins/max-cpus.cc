// Stand-in for the vCPU limit that program start-up will set from -smp.
#include "util/osdep.h"

#include "standins/max-cpus.h"

int max_cpus = 1;
