// The CPU class's unassigned-access operation.
//
// Stand-in: the CPU base type will carry it in its class; until then one
// process-wide hook stands for the class of every vCPU.  Null means the
// class has none.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "exec/hwaddr.h"

struct CPUState;

using CPUUnassignedAccessFunc = void(CPUState *cpu, hwaddr addr, bool is_write, bool is_exec,
                                     int opaque, unsigned size);

extern std::atomic<CPUUnassignedAccessFunc *> cpu_class_do_unassigned_access;
