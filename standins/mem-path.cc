// Stand-in for the -mem-path and -mem-prealloc settings of start-up.
#include "util/osdep.h"

#include "standins/mem-path.h"

const char *mem_path = nullptr;
int mem_prealloc = 0;
