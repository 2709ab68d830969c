// Stand-in for the threads-per-core count that -smp sets.
#include "util/osdep.h"

#include "standins/smp-threads.h"

int smp_threads = 1;
