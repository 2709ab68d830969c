// The soft-TLB hooks until the soft TLB lands: no soft TLB exists, so every
// hook only counts.  (The translation-block cache is real.)
#include "util/osdep.h"

#include "exec/exec-all.h"
#include "standins/tlb-hooks.h"

TlbHookCounts tlb_hook_counts;

namespace {

void bump(std::atomic<uint64_t> &count)
{
    count.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void tlb_hook_counts_reset()
{
    for (std::atomic<uint64_t> *c :
         {&tlb_hook_counts.tlb_flush, &tlb_hook_counts.tlb_flush_page,
          &tlb_hook_counts.tlb_reset_dirty, &tlb_hook_counts.tlb_set_dirty,
          &tlb_hook_counts.tb_lock, &tlb_hook_counts.tb_invalidate_phys_range,
          &tlb_hook_counts.tb_invalidate_phys_page_fast, &tlb_hook_counts.cpu_reloading_memory_map,
          &tlb_hook_counts.last_invalidate_start, &tlb_hook_counts.last_invalidate_end,
          &tlb_hook_counts.tb_flush, &tlb_hook_counts.tb_check_watchpoint,
          &tlb_hook_counts.tb_invalidate_phys_addr, &tlb_hook_counts.last_flush_page,
          &tlb_hook_counts.last_invalidate_addr}) {
        c->store(0);
    }
    tlb_hook_counts.last_invalidate_as.store(nullptr);
    tlb_hook_counts.last_reset_dirty_start.store(0);
    tlb_hook_counts.last_reset_dirty_length.store(0);
}

void cpu_reloading_memory_map()
{
    bump(tlb_hook_counts.cpu_reloading_memory_map);
}
