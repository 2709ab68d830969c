// Address-space selection by attributes until the CPU classes land.
#include "util/osdep.h"

#include "standins/cpu-asidx.h"

int cpu_asidx_from_attrs(CPUState *cpu, MemTxAttrs attrs)
{
    return 0;
}
