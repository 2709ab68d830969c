// The guest memory dump's target hooks for a program that brings its own
// target: it has no ELF identity, so a dump is refused as not supported.
#include "util/osdep.h"

#include "sysemu/dump-arch.h"

int cpu_get_dump_info(DumpArchInfo *info, const GuestPhysBlockList *blocks)
{
    return -1;
}

ssize_t cpu_get_note_size(int class_, int machine, int nr_cpus)
{
    return -1;
}
