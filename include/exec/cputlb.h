// The soft TLB: installation, the victim TLB, flushes local and across
// vCPUs, dirty tracking, instruction-fetch translation and the I/O access of
// the slow paths.  The records are in exec/cpu-defs.h.
//
// Each vCPU's own thread installs and flushes its entries; a flush asked
// for from another thread is queued to the vCPU as work and takes effect
// before it next runs generated code.  Requests for a full or by-index flush
// are coalesced through CPUState::pending_tlb_flush.
#pragma once

#include "util/osdep.h"

#include "exec/cpu-defs.h"
#include "exec/hwaddr.h"
#include "exec/memattrs.h"

struct CPUState;
struct CPUArchState;

// ---- Guest-target hooks ----
// Defined once by the guest target that the program links, like the block
// hooks of exec/exec-all.h.

// The page walk: installs the translation of addr for an access of size
// bytes (0 for instruction fetch) of the given kind in MMU index mmu_idx
// through tlb_set_page_with_attrs, or raises the guest fault, which leaves
// through the execution loop (retaddr, the host return address in generated
// code, restores the guest state; 0 outside it).
void tlb_fill(CPUState *cpu, uint32_t addr, int size, AccessKind access, int mmu_idx,
              uintptr_t retaddr);
// The MMU index of data accesses, or of instruction fetch with ifetch.
int cpu_mmu_index(CPUState *cpu, bool ifetch);

// The vCPU that owns env (the CPUState right before it).
CPUState *tlb_env_cpu(CPUArchState *env);

// ---- Installation ----

// Installs a translation of the page-aligned vaddr to paddr for one MMU
// index; size is the guest page size (at least 4096).  prot holds PAGE_*
// bits.  Only on the vCPU's own thread.
void tlb_set_page_with_attrs(CPUState *cpu, uint32_t vaddr, hwaddr paddr, MemTxAttrs attrs,
                             int prot, int mmu_idx, uint64_t size);
// The same with unspecified attributes.
void tlb_set_page(CPUState *cpu, uint32_t vaddr, hwaddr paddr, int prot, int mmu_idx,
                  uint64_t size);

// Which tag a victim lookup matches.
enum TlbTag : int { TLB_TAG_READ = 0, TLB_TAG_WRITE = 1, TLB_TAG_CODE = 2 };
// Swaps in a victim whose chosen tag is page exactly (flags included); true
// when it did.
bool victim_tlb_hit(CPUArchState *env, int mmu_idx, int index, TlbTag which, uint32_t page);

// ---- Flushes ----

void tlb_flush(CPUState *cpu);
// The full flush itself, on the vCPU's own thread.
void tlb_flush_nocheck(CPUState *cpu);
void tlb_flush_all_cpus(CPUState *src);
void tlb_flush_all_cpus_synced(CPUState *src);
void tlb_flush_by_indexes(CPUState *cpu, uint16_t idxmap);
void tlb_flush_by_indexes_all_cpus(CPUState *src, uint16_t idxmap);
void tlb_flush_by_indexes_all_cpus_synced(CPUState *src, uint16_t idxmap);
void tlb_flush_page(CPUState *cpu, uint64_t addr);
void tlb_flush_page_all_cpus(CPUState *src, uint64_t addr);
void tlb_flush_page_all_cpus_synced(CPUState *src, uint64_t addr);
void tlb_flush_page_by_indexes(CPUState *cpu, uint64_t addr, uint16_t idxmap);
void tlb_flush_page_by_indexes_all_cpus(CPUState *src, uint64_t addr, uint16_t idxmap);
void tlb_flush_page_by_indexes_all_cpus_synced(CPUState *src, uint64_t addr, uint16_t idxmap);
// Full flushes of every vCPU so far.
uint64_t tlb_flush_count_total();

// ---- Dirty tracking ----

// Marks not-dirty the write tags of RAM entries whose host page lies in
// [start, start + length).  Any thread.
void tlb_reset_dirty(CPUState *cpu, uintptr_t start, uintptr_t length);
// Lets stores to that virtual page go straight to RAM again.
void tlb_set_dirty(CPUState *cpu, uint64_t vaddr);
// Makes stores to the RAM page that holds ram_addr take the not-dirty path
// (which invalidates translated code), or stop doing so.
void tlb_protect_code(uint64_t ram_addr);
void tlb_unprotect_code(uint64_t ram_addr);

// ---- Instruction fetch and I/O ----

// RAM address of the code byte at addr; fills the TLB for fetch.  Does not
// return when the page faults or holds no code that can run.
uint64_t get_page_addr_code(CPUArchState *env, uint32_t addr);
// An access to a page whose tag carries a flag, through the region
// dispatch.  Values are in guest (little-endian) order.
uint64_t tlb_io_read(CPUArchState *env, CPUIOTLBEntry *iotlbentry, int mmu_idx, uint32_t addr,
                     uintptr_t retaddr, int size);
void tlb_io_write(CPUArchState *env, CPUIOTLBEntry *iotlbentry, int mmu_idx, uint64_t val,
                  uint32_t addr, uintptr_t retaddr, int size);
// Makes the page of addr present for a store without accessing it.
void tlb_probe_write(CPUArchState *env, uint32_t addr, int size, int mmu_idx, uintptr_t retaddr);
// RAM address of a host pointer into guest RAM; aborts with "Bad ram
// pointer" otherwise.
uint64_t ram_addr_of_host_ptr(void *ptr);

// The CPU class's operations that the slow paths call.
// Never returns (the class's hook raises the guest's alignment fault).
ZYVA_NORETURN void cpu_unaligned_access(CPUState *cpu, uint32_t addr, AccessKind access,
                                        int mmu_idx, uintptr_t retaddr);
void cpu_transaction_failed(CPUState *cpu, hwaddr physaddr, uint32_t addr, unsigned size,
                            AccessKind access, int mmu_idx, MemTxAttrs attrs, MemTxResult response,
                            uintptr_t retaddr);
