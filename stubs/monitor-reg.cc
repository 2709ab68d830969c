// The x86 target names all its registers in the monitor's table.
#include "util/osdep.h"

#include "monitor/monitor-reg.h"

int target_monitor_reg_lookup(CPUState *cs, const char *name, uint64_t *pval)
{
    return -1;
}
