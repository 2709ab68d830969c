// The soft TLB: installation of translations, the victim TLB, flushes of
// one vCPU or of all, large-page bookkeeping and the dirty-tracking
// switches that route stores through the not-dirty path.
//
// Who touches what: a vCPU's own thread alone installs, looks up, swaps
// and flushes its tables; no lock guards them.  Another thread may only OR
// TLB_NOTDIRTY into a write tag (tlb_reset_dirty, by compare-and-swap) and
// read tlb_flush_count, so every copy into a live entry stores the write tag
// last with an atomic exchange.  Flushes for another vCPU are queued to it
// as work; full and by-index requests are coalesced through
// pending_tlb_flush, which changes only by atomic exchange, OR and AND.
#include "util/osdep.h"

#include <atomic>
#include <utility>

#include "cputlb-internal.h"
#include "exec/cputlb.h"
#include "exec/exec-all.h"
#include "exec/phys-dispatch.h"
#include "exec/ram_addr.h"
#include "exec/ramblock.h"
#include "exec/target-page.h"
#include "exec/tb-hash.h"
#include "hw/core/cpu.h"
#include "sysemu/cpus.h"
#include "sysemu/tcg.h"

namespace {

std::atomic<uint16_t> &pending(CPUState *cpu)
{
    return cpu->pending_tlb_flush;
}

bool tlb_on_own_thread(CPUState *cpu)
{
    return !cpu->created.load(std::memory_order_acquire) || zyva_cpu_is_self(cpu);
}

void tlb_flush_entry(CPUTLBEntry *e, uint32_t page)
{
    if (page == (e->addr_read & TLB_HIT_MASK) || page == (tlb_read_write_tag(e) & TLB_HIT_MASK) ||
        page == (e->addr_code & TLB_HIT_MASK)) {
        tlb_entry_invalidate(e);
    }
}

void tlb_invalidate_index(CPUTLB *tlb, int mmu_idx)
{
    for (CPUTLBEntry &e : tlb->tlb_table[mmu_idx]) {
        tlb_entry_invalidate(&e);
    }
    for (CPUTLBEntry &e : tlb->victim_tlb[mmu_idx]) {
        tlb_entry_invalidate(&e);
    }
}

void tlb_flush_work(CPUState *cpu, RunOnCpuData)
{
    tlb_flush_nocheck(cpu);
}

void tlb_flush_indexes_work(CPUState *cpu, RunOnCpuData data)
{
    uint16_t mask = uint16_t(data.host_int);
    CPUTLB *tlb = cpu_tlb(cpu);
    if (!tlb) {
        return;
    }

    tb_lock();
    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        if (mask & (1u << m)) {
            tlb_invalidate_index(tlb, m);
        }
    }
    cpu_tb_jmp_cache_clear(cpu);
    tb_unlock();
    pending(cpu).fetch_and(uint16_t(~mask));
}

// Whether a flush of addr must cover the whole TLB: it lies in the region
// of the large pages installed since the last full flush.
bool tlb_in_large_page_region(CPUTLB *tlb, uint32_t addr)
{
    return (addr & tlb->large_page_mask) == tlb->large_page_addr;
}

void tlb_flush_page_work(CPUState *cpu, RunOnCpuData data)
{
    CPUTLB *tlb = cpu_tlb(cpu);
    uint32_t addr = uint32_t(data.host_ulong);
    if (!tlb) {
        return;
    }

    if (tlb_in_large_page_region(tlb, addr)) {
        tlb_flush(cpu);
        return;
    }
    uint32_t page = addr & TLB_PAGE_MASK;
    unsigned index = tlb_index(page);
    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        tlb_flush_entry(&tlb->tlb_table[m][index], page);
    }
    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        for (CPUTLBEntry &e : tlb->victim_tlb[m]) {
            tlb_flush_entry(&e, page);
        }
    }
    tb_flush_jmp_cache(cpu, page);
}

void tlb_flush_page_indexes_work(CPUState *cpu, uint32_t page, uint16_t mask)
{
    CPUTLB *tlb = cpu_tlb(cpu);
    unsigned index = tlb_index(page);
    if (!tlb) {
        return;
    }

    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        if (!(mask & (1u << m))) {
            continue;
        }
        tlb_flush_entry(&tlb->tlb_table[m][index], page);
        for (CPUTLBEntry &e : tlb->victim_tlb[m]) {
            tlb_flush_entry(&e, page);
        }
    }
    tb_flush_jmp_cache(cpu, page);
}

// The word packs the page with the MMU-index mask in its low bits.
void tlb_check_page_and_flush_indexes_work(CPUState *cpu, RunOnCpuData data)
{
    uint32_t word = uint32_t(data.host_ulong);
    uint32_t page = word & TLB_PAGE_MASK;
    uint16_t mask = uint16_t(word & ALL_MMU_INDEXES);
    CPUTLB *tlb = cpu_tlb(cpu);

    if (tlb && tlb_in_large_page_region(tlb, page)) {
        RunOnCpuData d;
        d.host_int = mask;
        tlb_flush_indexes_work(cpu, d);
        return;
    }
    tlb_flush_page_indexes_work(cpu, page, mask);
}

RunOnCpuData page_data(uint64_t addr)
{
    RunOnCpuData d;
    d.host_ulong = uintptr_t(uint32_t(addr));
    return d;
}

RunOnCpuData page_indexes_data(uint64_t addr, uint16_t idxmap)
{
    RunOnCpuData d;
    d.host_ulong = uintptr_t((uint32_t(addr) & TLB_PAGE_MASK) | (idxmap & ALL_MMU_INDEXES));
    return d;
}

RunOnCpuData mask_data(uint16_t idxmap)
{
    RunOnCpuData d;
    d.host_int = idxmap;
    return d;
}

void run_on_other_cpus(CPUState *src, RunOnCpuFunc fn, RunOnCpuData d)
{
    CPUState *cpu;
    CPU_FOREACH (cpu) {
        if (cpu != src) {
            async_run_on_cpu(cpu, fn, d);
        }
    }
}

// Widens the large-page region to cover [vaddr, vaddr + size).
void tlb_record_large_page(CPUTLB *tlb, uint32_t vaddr, uint64_t size)
{
    uint32_t mask = uint32_t(-size);

    if (tlb->large_page_addr == TLB_TAG_NONE) {
        tlb->large_page_addr = vaddr & mask;
        tlb->large_page_mask = mask;
        return;
    }
    mask &= tlb->large_page_mask;
    while ((tlb->large_page_addr ^ vaddr) & mask) {
        mask <<= 1;
    }
    tlb->large_page_addr &= mask;
    tlb->large_page_mask = mask;
}

} // namespace

CPUState *tlb_env_cpu(CPUArchState *env)
{
    return cputlb_env_cpu(env);
}

// ---- Flushes ----

void tlb_flush_nocheck(CPUState *cpu)
{
    CPUTLB *tlb = cpu_tlb(cpu);
    if (!tcg_enabled() || !tlb) {
        return;
    }

    // Only this thread writes the count; others read it without a lock.
    tlb->tlb_flush_count.store(tlb->tlb_flush_count.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    tb_lock();
    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        tlb_invalidate_index(tlb, m);
    }
    cpu_tb_jmp_cache_clear(cpu);
    tlb->victim_next = 0;
    tlb->large_page_addr = TLB_TAG_NONE;
    tlb->large_page_mask = 0;
    tb_unlock();
    pending(cpu).exchange(0);
}

void tlb_flush(CPUState *cpu)
{
    if (tlb_on_own_thread(cpu)) {
        tlb_flush_nocheck(cpu);
        return;
    }
    if (pending(cpu).load() == ALL_MMU_INDEXES) {
        return;
    }
    pending(cpu).exchange(ALL_MMU_INDEXES);
    async_run_on_cpu(cpu, tlb_flush_work, RunOnCpuData{});
}

void tlb_flush_all_cpus(CPUState *src)
{
    run_on_other_cpus(src, tlb_flush_work, RunOnCpuData{});
    tlb_flush_nocheck(src);
}

void tlb_flush_all_cpus_synced(CPUState *src)
{
    run_on_other_cpus(src, tlb_flush_work, RunOnCpuData{});
    async_safe_run_on_cpu(src, tlb_flush_work, RunOnCpuData{});
}

void tlb_flush_by_indexes(CPUState *cpu, uint16_t idxmap)
{
    if (tlb_on_own_thread(cpu)) {
        tlb_flush_indexes_work(cpu, mask_data(idxmap));
        return;
    }
    uint16_t fresh = idxmap & uint16_t(~pending(cpu).load());
    if (fresh) {
        pending(cpu).fetch_or(fresh);
        async_run_on_cpu(cpu, tlb_flush_indexes_work, mask_data(fresh));
    }
}

void tlb_flush_by_indexes_all_cpus(CPUState *src, uint16_t idxmap)
{
    run_on_other_cpus(src, tlb_flush_indexes_work, mask_data(idxmap));
    tlb_flush_indexes_work(src, mask_data(idxmap));
}

void tlb_flush_by_indexes_all_cpus_synced(CPUState *src, uint16_t idxmap)
{
    run_on_other_cpus(src, tlb_flush_indexes_work, mask_data(idxmap));
    async_safe_run_on_cpu(src, tlb_flush_indexes_work, mask_data(idxmap));
}

void tlb_flush_page(CPUState *cpu, uint64_t addr)
{
    if (tlb_on_own_thread(cpu)) {
        tlb_flush_page_work(cpu, page_data(addr));
        return;
    }
    async_run_on_cpu(cpu, tlb_flush_page_work, page_data(addr));
}

void tlb_flush_page_all_cpus(CPUState *src, uint64_t addr)
{
    run_on_other_cpus(src, tlb_flush_page_work, page_data(addr));
    tlb_flush_page_work(src, page_data(addr));
}

void tlb_flush_page_all_cpus_synced(CPUState *src, uint64_t addr)
{
    run_on_other_cpus(src, tlb_flush_page_work, page_data(addr));
    async_safe_run_on_cpu(src, tlb_flush_page_work, page_data(addr));
}

void tlb_flush_page_by_indexes(CPUState *cpu, uint64_t addr, uint16_t idxmap)
{
    if (tlb_on_own_thread(cpu)) {
        tlb_check_page_and_flush_indexes_work(cpu, page_indexes_data(addr, idxmap));
        return;
    }
    async_run_on_cpu(cpu, tlb_check_page_and_flush_indexes_work, page_indexes_data(addr, idxmap));
}

void tlb_flush_page_by_indexes_all_cpus(CPUState *src, uint64_t addr, uint16_t idxmap)
{
    run_on_other_cpus(src, tlb_check_page_and_flush_indexes_work, page_indexes_data(addr, idxmap));
    tlb_check_page_and_flush_indexes_work(src, page_indexes_data(addr, idxmap));
}

void tlb_flush_page_by_indexes_all_cpus_synced(CPUState *src, uint64_t addr, uint16_t idxmap)
{
    run_on_other_cpus(src, tlb_check_page_and_flush_indexes_work, page_indexes_data(addr, idxmap));
    async_safe_run_on_cpu(src, tlb_check_page_and_flush_indexes_work,
                          page_indexes_data(addr, idxmap));
}

uint64_t tlb_flush_count_total()
{
    uint64_t count = 0;
    CPUState *cpu;
    CPU_FOREACH (cpu) {
        if (CPUTLB *tlb = cpu_tlb(cpu)) {
            count += tlb->tlb_flush_count.load(std::memory_order_relaxed);
        }
    }
    return count;
}

// ---- Installation ----

void tlb_set_page_with_attrs(CPUState *cpu, uint32_t vaddr, hwaddr paddr, MemTxAttrs attrs,
                             int prot, int mmu_idx, uint64_t size)
{
    CPUTLB *tlb = cpu_tlb(cpu);
    unsigned vidx = tlb->victim_next++ % VICTIM_TLB_SIZE;
    int asidx = cpu_asidx_from_attrs(cpu, attrs);

    g_assert(size >= TARGET_PAGE_SIZE);
    if (size != TARGET_PAGE_SIZE) {
        tlb_record_large_page(tlb, vaddr, size);
    }

    hwaddr xlat;
    hwaddr sz = size;
    MemoryRegionSection *section = cpu_translate_for_iotlb(cpu, asidx, paddr, &xlat, &sz);
    g_assert(sz >= TARGET_PAGE_SIZE);
    MemoryRegion *mr = section->mr;

    uint64_t address = vaddr;
    uintptr_t host = 0;
    bool backed = memory_region_is_ram(mr) || memory_region_is_romd(mr);
    if (!backed) {
        address |= TLB_MMIO;
    } else {
        host = uintptr_t(memory_region_get_ram_ptr(mr)) + xlat;
    }
    // Taken before the watchpoint check: watchpoints never trap fetches.
    uint64_t code_address = address;
    hwaddr iotlb = section_iotlb_value(cpu, section, vaddr, paddr, xlat, prot, &address);

    unsigned index = tlb_index(vaddr);
    CPUTLBEntry *te = &tlb->tlb_table[mmu_idx][index];
    CPUTLBEntry old;
    tlb_entry_copy(&old, te);
    tlb_entry_publish(&tlb->victim_tlb[mmu_idx][vidx], &old);
    tlb->victim_iotlb[mmu_idx][vidx] = tlb->iotlb_table[mmu_idx][index];
    tlb->iotlb_table[mmu_idx][index] = CPUIOTLBEntry{iotlb - vaddr, attrs};

    CPUTLBEntry tn;
    memset(&tn, 0xff, sizeof(tn));
    tn.addend = host - vaddr;
    tn.addr_read = (prot & PAGE_READ) ? uint32_t(address) : TLB_TAG_NONE;
    tn.addr_code = (prot & PAGE_EXEC) ? uint32_t(code_address) : TLB_TAG_NONE;
    // Plain RAM that is written straight through the entry.
    bool direct_ram = false;
    if (prot & PAGE_WRITE) {
        uint32_t w = uint32_t(address);
        if ((memory_region_is_ram(mr) && section->readonly) || memory_region_is_romd(mr)) {
            w |= TLB_MMIO;
        } else if (memory_region_is_ram(mr) &&
                   cpu_physical_memory_is_clean(memory_region_get_ram_addr(mr) + xlat)) {
            w |= TLB_NOTDIRTY;
        } else if (memory_region_is_ram(mr)) {
            direct_ram = true;
        }
        // Generated read-modify-writes read through a plain write tag, so
        // a page that cannot be read never gets one.
        if ((prot & PAGE_WRITE_INV) || !(prot & PAGE_READ)) {
            w |= TLB_INVALID;
            direct_ram = false;
        }
        tn.addr_write = w;
    }
    tlb_entry_publish(te, &tn);
    if (!direct_ram) {
        return;
    }
    // Code translated from the page between the look at its dirty bits and
    // the publish was walked past this entry: look again now that it is
    // live (the exchange of the publish and this fence order the tag's
    // store before the look) and write-protect it unless the entry changed.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (cpu_physical_memory_is_clean(memory_region_get_ram_addr(mr) + xlat)) {
        uint32_t w = tn.addr_write;
        tlb_write_tag(te).compare_exchange_strong(w, w | TLB_NOTDIRTY);
    }
}

void tlb_set_page(CPUState *cpu, uint32_t vaddr, hwaddr paddr, int prot, int mmu_idx,
                  uint64_t size)
{
    tlb_set_page_with_attrs(cpu, vaddr, paddr, MEMTXATTRS_UNSPECIFIED, prot, mmu_idx, size);
}

bool victim_tlb_hit(CPUArchState *env, int mmu_idx, int index, TlbTag which, uint32_t page)
{
    CPUTLB *tlb = env_tlb(env);

    for (int v = 0; v < VICTIM_TLB_SIZE; v++) {
        CPUTLBEntry *vt = &tlb->victim_tlb[mmu_idx][v];
        if (tlb_entry_tag(vt, which) != page) {
            continue;
        }
        CPUTLBEntry *te = &tlb->tlb_table[mmu_idx][index];
        CPUTLBEntry saved;
        CPUTLBEntry victim;
        tlb_entry_copy(&saved, te);
        tlb_entry_copy(&victim, vt);
        tlb_entry_publish(te, &victim);
        tlb_entry_publish(vt, &saved);
        std::swap(tlb->iotlb_table[mmu_idx][index], tlb->victim_iotlb[mmu_idx][v]);
        return true;
    }
    return false;
}

// ---- Dirty tracking ----

namespace {

// Runs on any thread against an entry its owner may republish meanwhile.
void tlb_entry_reset_dirty(CPUTLBEntry *e, uintptr_t start, uintptr_t length)
{
    uint32_t w = tlb_write_tag(e).load(std::memory_order_acquire);
    if (w & (TLB_INVALID | TLB_MMIO | TLB_NOTDIRTY)) {
        return;
    }
    uint64_t addend = tlb_addend(e).load(std::memory_order_relaxed);
    // A republish between the two loads pairs the old tag with the new
    // addend: leave the entry to its publisher, which looks at the dirty
    // bits again once the entry is live (tlb_set_page_with_attrs).
    std::atomic_thread_fence(std::memory_order_acquire);
    if (tlb_read_write_tag(e) != w) {
        return;
    }
    uintptr_t host = uintptr_t(w & TLB_PAGE_MASK) + uintptr_t(addend);
    if (host - start < length) {
        // A concurrent republish of the entry wins.
        tlb_write_tag(e).compare_exchange_strong(w, w | TLB_NOTDIRTY);
    }
}

// The owner's switch of a not-dirty entry to direct stores, once its
// caller saw the page dirty for every client.  Another vCPU may have
// write-protected the page for code since that look and skipped the entry,
// which still carried TLB_NOTDIRTY: so clear the flag, then look at the
// page again (the fence orders the tag's store before the look, against
// tlb_reset_dirty's clear of the bits before its look at the tags) and put
// the flag back unless the entry changed.
void tlb_entry_set_dirty(CPUTLBEntry *e, uint32_t page)
{
    uint32_t w = page | TLB_NOTDIRTY;
    if (!tlb_write_tag(e).compare_exchange_strong(w, page)) {
        return;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The page by its host memory, as tlb_reset_dirty matches it.
    void *host = reinterpret_cast<void *>(uintptr_t(page) + uintptr_t(e->addend));
    ram_addr_t ram_addr = ram_addr_from_host(host);
    if (ram_addr == RAM_ADDR_INVALID || cpu_physical_memory_is_clean(ram_addr)) {
        w = page;
        tlb_write_tag(e).compare_exchange_strong(w, page | TLB_NOTDIRTY);
    }
}

} // namespace

void tlb_reset_dirty(CPUState *cpu, uintptr_t start, uintptr_t length)
{
    CPUTLB *tlb = cpu_tlb(cpu);
    if (!tlb) {
        return;
    }
    // The caller cleared the dirty bits: that comes before the looks at the
    // tags, against a publisher's store of a tag before its look at the
    // bits, so one of the two sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);

    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        for (CPUTLBEntry &e : tlb->tlb_table[m]) {
            tlb_entry_reset_dirty(&e, start, length);
        }
        for (CPUTLBEntry &e : tlb->victim_tlb[m]) {
            tlb_entry_reset_dirty(&e, start, length);
        }
    }
}

void tlb_set_dirty(CPUState *cpu, uint64_t vaddr)
{
    CPUTLB *tlb = cpu_tlb(cpu);
    uint32_t page = uint32_t(vaddr) & TLB_PAGE_MASK;
    unsigned index = tlb_index(page);
    if (!tlb) {
        return;
    }

    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        tlb_entry_set_dirty(&tlb->tlb_table[m][index], page);
    }
    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        for (CPUTLBEntry &e : tlb->victim_tlb[m]) {
            tlb_entry_set_dirty(&e, page);
        }
    }
}

// Both act on the one page that holds ram_addr: from an address inside the
// page, a page-sized range would reach into the next one.
void tlb_protect_code(uint64_t ram_addr)
{
    cpu_physical_memory_test_and_clear_dirty(ram_addr & TARGET_PAGE_MASK, TARGET_PAGE_SIZE,
                                             DIRTY_MEMORY_CODE);
}

void tlb_unprotect_code(uint64_t ram_addr)
{
    cpu_physical_memory_set_dirty_range(ram_addr & TARGET_PAGE_MASK, TARGET_PAGE_SIZE,
                                        1u << DIRTY_MEMORY_CODE);
}
