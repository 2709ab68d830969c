// Stand-in for the guest RAM size that machine creation will set.
#include "util/osdep.h"

#include "standins/ram-size.h"

uint64_t ram_size = 128 * 1024 * 1024;
