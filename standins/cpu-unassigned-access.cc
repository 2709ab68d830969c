// Stand-in for the CPU class's unassigned-access operation.
#include "util/osdep.h"

#include "standins/cpu-unassigned-access.h"

std::atomic<CPUUnassignedAccessFunc *> cpu_class_do_unassigned_access{nullptr};
