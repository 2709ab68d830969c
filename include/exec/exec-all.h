// The soft TLB and the translation-block cache, as the memory system calls
// them.
//
// Stand-in until CPU execution lands: every hook is a no-op that counts its
// calls (standins/tlb-hooks.h), except the translation-block lock, which is
// a real lock so that its holders can be asserted.  The watchpoint check is
// the memory system's own (cpu-watchpoint.cc).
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

// Requests that all translated code be discarded before the vCPUs run on.
void tb_flush(CPUState *cpu);
// Invalidates the block holding the vCPU's current memory access, so that
// the access can run again in a new block.
void tb_check_watchpoint(CPUState *cpu);
// Invalidates translated code at the byte's RAM address when addr is RAM or
// a ROM device in ROM mode; takes the translation-block lock itself.
void tb_invalidate_phys_addr(AddressSpace *as, hwaddr addr);
// Compile flags every new block gets: parallel vCPUs, instruction counting.
uint32_t curr_cflags();

// The check on every access to a page with a watchpoint, on the current
// vCPU: offset is within the page, flags BP_ACCESS_READ or BP_ACCESS_WRITE.
// A hit leaves guest code (cpu_loop_exit) with the translation-block lock
// held.
void check_watchpoint(int offset, int len, MemTxAttrs attrs, int flags);
