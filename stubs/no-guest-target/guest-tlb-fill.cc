// The soft TLB's guest-target hooks for a program that brings its own
// target but not these hooks: none of its vCPUs needs a page walk, so
// reaching one is an internal error.
#include "util/osdep.h"

#include "exec/cputlb.h"

void tlb_fill(CPUState *cpu, uint32_t addr, int size, AccessKind access, int mmu_idx,
              uintptr_t retaddr)
{
    g_error("no guest target is linked");
}

int cpu_mmu_index(CPUState *cpu, bool ifetch)
{
    g_error("no guest target is linked");
}
