// The soft TLB's guest-target hooks for programs that link no guest target
// (until the x86 target lands): no vCPU runs guest code, so no access ever
// needs a page walk, and reaching one is an internal error.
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
