// The soft TLB and the translation-block cache, as the memory system calls
// them.
//
// Stand-in until CPU execution lands: every hook is a no-op that counts its
// calls (standins/tlb-hooks.h), except the translation-block lock, which is
// a real lock so that its holders can be asserted.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"

struct CPUState;

// Discards every soft-TLB entry of the vCPU.
void tlb_flush(CPUState *cpu);
// Discards the entries of one virtual page.
void tlb_flush_page(CPUState *cpu, uint64_t addr);
// Marks the write entries whose host page lies in [start, start + length)
// not dirty, so the next guest store to them takes the slow path.
void tlb_reset_dirty(CPUState *cpu, uintptr_t start, uintptr_t length);
// Lets stores to that virtual page go straight to RAM again.
void tlb_set_dirty(CPUState *cpu, uint64_t vaddr);

// The caller of tb_lock must not hold it, the caller of tb_unlock must.
void tb_lock();
void tb_unlock();
// Whether the calling thread holds the translation-block lock.
bool tb_lock_held();
// The caller holds the translation-block lock.
void tb_invalidate_phys_range(ram_addr_t start, ram_addr_t end);
void tb_invalidate_phys_page_fast(ram_addr_t start, uint32_t len);

// On a running vCPU's thread, leaves and re-enters the RCU read-side
// section so that a newly published dispatch can be read.
void cpu_reloading_memory_map();
