// Call counts of the soft-TLB and translation-block stand-ins
// (exec/exec-all.h), for tests.
#pragma once

#include "util/osdep.h"

#include <atomic>

struct AddressSpace;

struct TlbHookCounts {
    std::atomic<uint64_t> tlb_flush;
    std::atomic<uint64_t> tlb_flush_page;
    std::atomic<uint64_t> tlb_reset_dirty;
    std::atomic<uint64_t> tlb_set_dirty;
    std::atomic<uint64_t> tb_lock;
    std::atomic<uint64_t> tb_invalidate_phys_range;
    std::atomic<uint64_t> tb_invalidate_phys_page_fast;
    std::atomic<uint64_t> cpu_reloading_memory_map;
    std::atomic<uint64_t> tb_flush;
    std::atomic<uint64_t> tb_check_watchpoint;
    std::atomic<uint64_t> tb_invalidate_phys_addr;
    // Arguments of the last calls.
    std::atomic<uintptr_t> last_reset_dirty_start;
    std::atomic<uintptr_t> last_reset_dirty_length;
    std::atomic<uint64_t> last_invalidate_start;
    std::atomic<uint64_t> last_invalidate_end;
    std::atomic<uint64_t> last_flush_page;
    std::atomic<AddressSpace *> last_invalidate_as;
    std::atomic<uint64_t> last_invalidate_addr;
};

extern TlbHookCounts tlb_hook_counts;

// Zeroes every count.
void tlb_hook_counts_reset();
