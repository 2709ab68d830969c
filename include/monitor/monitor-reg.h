// The target's hook for register names the monitor's table does not hold.
#pragma once

#include "util/osdep.h"

struct CPUState;

// 0 with the register's value in *pval, or -1 when the name is unknown.
int target_monitor_reg_lookup(CPUState *cs, const char *name, uint64_t *pval);
