// The software page-table walk of the x86 CPU (the soft-TLB fill's
// translation step; tlb_fill and cpu_mmu_index of exec/cputlb.h are
// defined with it).
#pragma once

#include "util/osdep.h"

#include "hw/core/cpu.h"

// Translates the linear address for an access of the given kind (0 read,
// 1 write, 2 fetch; size is not looked at) at MMU index mmu_idx.  0: one
// 4 KiB soft-TLB entry was installed (large pages are entered 4 KiB at a
// time, with their size).  1: a page fault was recorded (exception_index
// 14, error_code, and CR2, or the VMCB's exit information 2 when an SVM
// hypervisor intercepts page faults); the caller raises it.
int x86_cpu_handle_mmu_fault(CPUState *cs, uint32_t addr, int size, int access, int mmu_idx);
