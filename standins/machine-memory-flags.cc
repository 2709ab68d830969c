// The machine's memory flags at their defaults until the machine base type
// lands.
#include "util/osdep.h"

#include "standins/machine-memory-flags.h"

bool machine_mem_merge_enabled()
{
    return true;
}

bool machine_dump_guest_core_enabled()
{
    return true;
}
