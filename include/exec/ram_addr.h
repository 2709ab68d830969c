// Dirty-memory tracking: one dirty bit per page of the RAM address space
// (exec/ramblock.h) for each tracking client.
//
// A client clears the bits of the pages it has consumed and later asks
// which were written since: the display scans changed framebuffer pages,
// the translator learns that a page with translated code was written,
// migration resends written pages and the GPU learns which of its pages the
// guest changed.  New RAM starts dirty for every client.
//
// Range operations take a RAM address and a length in bytes and cover the
// pages from start >> 12 up to (start + length + 4095) >> 12, exclusive; so
// a length of 0 still covers the start's page, except for test-and-clear,
// which then does nothing.  Pages past the end of the bitmaps (no RAM there)
// are never dirty and are ignored by the setters.
//
// Bits are set and cleared with atomic word operations and no lock, inside
// RCU read-side sections: vCPUs, the GPU's puller thread, the display and
// migration may work on the same words at once.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "exec/ramblock.h"

enum DirtyMemoryClient : unsigned {
    DIRTY_MEMORY_VGA = 0,
    DIRTY_MEMORY_CODE = 1,
    DIRTY_MEMORY_MIGRATION = 2,
    DIRTY_MEMORY_NV2A = 3,
    DIRTY_MEMORY_NUM = 4,
};

static_assert(DIRTY_MEMORY_NUM == sizeof(RAMList::dirty_memory) / sizeof(RAMList::dirty_memory[0]));

// Client masks have bit `client` set for each client in them.
inline constexpr uint8_t DIRTY_CLIENTS_ALL = (1 << DIRTY_MEMORY_NUM) - 1;
inline constexpr uint8_t DIRTY_CLIENTS_NOCODE = DIRTY_CLIENTS_ALL & ~(1 << DIRTY_MEMORY_CODE);

// One bitmap block covers 2^21 pages (8 GiB of RAM) in 32-bit words: page p
// is bit p % 2^21 of block p / 2^21, and inside a block bit b of word w is
// page 32 * w + b.  Splitting the bitmap keeps growth from copying bits.
inline constexpr uint32_t DIRTY_MEMORY_BLOCK_SIZE = UINT32_C(1) << 21;

// A client's table of bitmap blocks.  Replaced (never changed in place) when
// RAM grows; the old table is freed after a grace period while the bitmap
// blocks carry over.
struct DirtyMemoryBlocks {
    RcuHead rcu;
    // Number of bitmap blocks.
    uint32_t num_blocks;
    uint32_t *blocks[];
};

// A copy of one client's bits, taken while clearing them.
struct DirtyBitmapSnapshot {
    // Multiples of 0x20000 (one 32-page word).
    ram_addr_t start;
    ram_addr_t end;
    // One bit per page from start.
    uint32_t dirty[];
};

// The state of one guest store through the not-dirty path.
struct NotDirtyWrite {
    CPUState *cpu;
    ram_addr_t ram_addr;
    uint64_t mem_vaddr;
    uint32_t size;
    // The translation-block lock was taken.
    bool locked;
};

// Queries.  client must be below DIRTY_MEMORY_NUM.
bool cpu_physical_memory_get_dirty(ram_addr_t start, ram_addr_t length, unsigned client);
bool cpu_physical_memory_all_dirty(ram_addr_t start, ram_addr_t length, unsigned client);
bool cpu_physical_memory_get_dirty_flag(ram_addr_t addr, unsigned client);
// The page is clean for at least one client.
bool cpu_physical_memory_is_clean(ram_addr_t addr);
// The clients of mask that have some clean page in the range.
uint8_t cpu_physical_memory_range_includes_clean(ram_addr_t start, ram_addr_t length, uint8_t mask);

// Updates.
void cpu_physical_memory_set_dirty_range(ram_addr_t start, ram_addr_t length, uint8_t mask);
// Test-and-clear for migration, VGA, NV2A and code, in that order.
void cpu_physical_memory_clear_dirty_range(ram_addr_t start, ram_addr_t length);
// Clears the client's bits of the range; true when any was set.  Then, with
// the translator in use, write-protects the range in every soft TLB again;
// the range must then lie in one RAM block.
bool cpu_physical_memory_test_and_clear_dirty(ram_addr_t start, ram_addr_t length, unsigned client);

// A new snapshot of the client's bits over the range widened to whole
// 32-page words; only the requested pages are cleared.  The caller frees it
// with g_free.
DirtyBitmapSnapshot *
cpu_physical_memory_snapshot_and_clear_dirty(ram_addr_t start, ram_addr_t length, unsigned client);
// Whether the snapshot has a dirty page in the range, which must lie in the
// snapshot.
bool cpu_physical_memory_snapshot_get_dirty(DirtyBitmapSnapshot *snap, ram_addr_t start,
                                            ram_addr_t length);

// Grows every client's table from the old to the new page count; called by
// ram_block_add under the RAM list mutex.
void dirty_memory_extend(uint32_t old_num_pages, uint32_t new_num_pages);

// Records a direct write to RAM through region mr at offset addr: drops the
// translated code of the range and marks it dirty for the region's logging
// clients.
void invalidate_and_set_dirty(MemoryRegion *mr, hwaddr addr, hwaddr length);

// The not-dirty write path: prepare, store the value into RAM, complete.
void memory_notdirty_write_prepare(NotDirtyWrite *ndi, CPUState *cpu, uint64_t mem_vaddr,
                                   ram_addr_t ram_addr, uint32_t size);
void memory_notdirty_write_complete(NotDirtyWrite *ndi);

// Makes every vCPU's later guest stores to the RAM range take the slow path.
// The range must lie in one RAM block.
void tlb_reset_dirty_range_all(ram_addr_t start, ram_addr_t length);
