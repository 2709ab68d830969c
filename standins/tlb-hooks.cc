// The soft-TLB and translation-block hooks until CPU execution lands: no
// soft TLB and no translated code exist, so every hook only counts.
#include "util/osdep.h"

#include <mutex>

#include "exec/exec-all.h"
#include "standins/tlb-hooks.h"

TlbHookCounts tlb_hook_counts;

namespace {

std::mutex tb_mutex;
thread_local bool tb_lock_holder;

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

void tb_lock()
{
    g_assert(!tb_lock_holder);
    tb_mutex.lock();
    tb_lock_holder = true;
    bump(tlb_hook_counts.tb_lock);
}

void tb_unlock()
{
    g_assert(tb_lock_holder);
    tb_lock_holder = false;
    tb_mutex.unlock();
}

bool tb_lock_held()
{
    return tb_lock_holder;
}

void tb_invalidate_phys_range(ram_addr_t start, ram_addr_t end)
{
    g_assert(tb_lock_holder);
    tlb_hook_counts.last_invalidate_start.store(start);
    tlb_hook_counts.last_invalidate_end.store(end);
    bump(tlb_hook_counts.tb_invalidate_phys_range);
}

void tb_invalidate_phys_page_fast(ram_addr_t start, uint32_t len)
{
    g_assert(tb_lock_holder);
    tlb_hook_counts.last_invalidate_start.store(start);
    tlb_hook_counts.last_invalidate_end.store(start + len);
    bump(tlb_hook_counts.tb_invalidate_phys_page_fast);
}

void cpu_reloading_memory_map()
{
    bump(tlb_hook_counts.cpu_reloading_memory_map);
}

void tb_flush(CPUState *cpu)
{
    bump(tlb_hook_counts.tb_flush);
}

void tb_check_watchpoint(CPUState *cpu)
{
    bump(tlb_hook_counts.tb_check_watchpoint);
}

void tb_invalidate_phys_addr(AddressSpace *as, hwaddr addr)
{
    tlb_hook_counts.last_invalidate_as.store(as);
    tlb_hook_counts.last_invalidate_addr.store(addr);
    bump(tlb_hook_counts.tb_invalidate_phys_addr);
}
