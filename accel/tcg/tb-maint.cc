// Block invalidation and flush: one block, the blocks of a written RAM range
// (with the per-page code bitmap and the precise handling of a block that
// writes its own code), breakpoint and watchpoint addresses, and the flush of
// all translated code as exclusive work.
#include "util/osdep.h"

#include <atomic>

#include "exec/exec-all.h"

#include "accel/tcg/tb-cache.h"
#include "exec/address-spaces.h"
#include "exec/cpu-exec.h"
#include "exec/tb-hash.h"
#include "hw/core/cpu.h"
#include "sysemu/tcg.h"
#include "tcg/tcg.h"
#include "util/rcu.h"

namespace {

// ---------------------------------------------------------------------------
// One block.

// Unlinks tb from a page list whose head is *head.
void tb_page_remove(PageDesc *pd, TranslationBlock *tb)
{
    uintptr_t *link = &pd->first_tb;
    while (*link) {
        TranslationBlock *b = tb_link_ptr(*link);
        unsigned n = tb_link_tag(*link);
        if (b == tb) {
            *link = tb->page_next[n];
            return;
        }
        link = &b->page_next[n];
    }
    g_assert_not_reached();
}

// The slot an element of an incoming-jump list names: (S | 2) is S's
// jmp_list_first, (S | n) for n < 2 S's jmp_list_next[n].
uintptr_t *jmp_list_slot(uintptr_t element)
{
    TranslationBlock *s = tb_link_ptr(element);
    unsigned k = tb_link_tag(element);
    return k == 2 ? &s->jmp_list_first : &s->jmp_list_next[k];
}

// Takes jump n of tb out of the incoming list of the block it is chained
// to.
void tb_remove_from_jmp_list(TranslationBlock *tb, unsigned n)
{
    if (tb->jmp_list_next[n] == 0) {
        return;
    }
    uintptr_t self = tb_link_make(tb, n);
    uintptr_t *slot = &tb->jmp_list_next[n];
    // Around the circle to the slot that holds (tb | n).
    for (;;) {
        uintptr_t *next = jmp_list_slot(*slot);
        if (*next == self) {
            *next = tb->jmp_list_next[n];
            break;
        }
        slot = next;
    }
    tb->jmp_list_next[n] = 0;
}

// Jump n of tb goes to its unchained continuation again.
void tb_reset_jump(TranslationBlock *tb, unsigned n)
{
    uintptr_t addr = uintptr_t(tb->tc.ptr + tb->jmp_reset_offset[n]);
    tb_set_jmp_target(tb, int(n), addr);
}

// Unchains every jump that leads into tb.
void tb_jmp_unlink(TranslationBlock *tb)
{
    for (;;) {
        uintptr_t element = tb->jmp_list_first;
        unsigned k = tb_link_tag(element);
        if (k == 2) {
            break;
        }
        TranslationBlock *s = tb_link_ptr(element);
        tb_reset_jump(s, k);
        tb->jmp_list_first = s->jmp_list_next[k];
        s->jmp_list_next[k] = 0;
    }
}

}  // namespace

void tb_phys_invalidate(TranslationBlock *tb, tb_page_addr_t page_addr)
{
    assert_tb_locked();

    tb_set_cflags(tb, tb_cflags(tb) | CF_INVALID);

    tb_page_addr_t phys_pc = tb->page_addr[0] + (tb->pc & ~uint32_t(TB_PAGE_MASK));
    uint32_t h = tb_hash_func(phys_pc, tb->pc, tb->flags, tb_cflags(tb), tb->trace_vcpu_dstate);
    if (!zht_remove(&tb_ctx.htable, tb, h)) {
        // Invalidated before.
        return;
    }

    for (unsigned n = 0; n < 2; n++) {
        tb_page_addr_t pa = tb->page_addr[n];
        if (pa == TB_PAGE_ADDR_NONE || pa == page_addr) {
            continue;
        }
        PageDesc *p = page_find(pa >> TB_PAGE_BITS);
        tb_page_remove(p, tb);
        invalidate_page_bitmap(p);
    }

    uint32_t hash = tb_jmp_cache_hash_func(tb->pc);
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        TranslationBlock *expected = tb;
        cpu->tb_jmp_cache[hash].compare_exchange_strong(expected, nullptr,
                                                        std::memory_order_relaxed);
    }

    tb_remove_from_jmp_list(tb, 0);
    tb_remove_from_jmp_list(tb, 1);
    tb_jmp_unlink(tb);

    tb_ctx.tb_phys_invalidate_count++;
}

// ---------------------------------------------------------------------------
// Ranges.

namespace {

void build_page_bitmap(PageDesc *p)
{
    p->code_bitmap = g_new0(uint32_t, TB_PAGE_SIZE / 32);
    for (uintptr_t link = p->first_tb; link;) {
        TranslationBlock *tb = tb_link_ptr(link);
        unsigned n = tb_link_tag(link);
        uint32_t start;
        uint32_t end;
        if (n == 0) {
            start = tb->pc & ~uint32_t(TB_PAGE_MASK);
            end = start + tb->size;
            if (end > TB_PAGE_SIZE) {
                end = uint32_t(TB_PAGE_SIZE);
            }
        } else {
            start = 0;
            end = (tb->pc + tb->size) & ~uint32_t(TB_PAGE_MASK);
        }
        for (uint32_t i = start; i < end; i++) {
            p->code_bitmap[i / 32] |= 1u << (i % 32);
        }
        link = tb->page_next[n];
    }
}

bool bitmap_any(const uint32_t *map, uint32_t start, uint32_t len)
{
    for (uint32_t i = start; i < start + len && i < TB_PAGE_SIZE; i++) {
        if (map[i / 32] & (1u << (i % 32))) {
            return true;
        }
    }
    return false;
}

}  // namespace

void tb_invalidate_phys_page_range(tb_page_addr_t start, tb_page_addr_t end,
                                   bool is_cpu_write_access)
{
    assert_tb_locked();
    PageDesc *p = page_find(start >> TB_PAGE_BITS);
    if (!p) {
        return;
    }

    CPUState *cpu = current_cpu;
    TranslationBlock *current_tb = nullptr;
    bool current_tb_not_found = is_cpu_write_access;
    bool current_tb_modified = false;

    for (uintptr_t link = p->first_tb; link;) {
        TranslationBlock *tb = tb_link_ptr(link);
        unsigned n = tb_link_tag(link);
        // Read before the block leaves the list.
        link = tb->page_next[n];

        tb_page_addr_t tb_start;
        tb_page_addr_t tb_end;
        if (n == 0) {
            tb_start = tb->page_addr[0] + (tb->pc & ~uint32_t(TB_PAGE_MASK));
            tb_end = tb_start + tb->size;
        } else {
            tb_start = tb->page_addr[1];
            tb_end = tb_start + ((tb->pc + tb->size) & ~uint32_t(TB_PAGE_MASK));
        }
        if (!(tb_end <= start || tb_start >= end)) {
            if (current_tb_not_found) {
                current_tb_not_found = false;
                if (cpu && cpu->mem_io_pc) {
                    // The block that executes the write, if any.
                    current_tb = tb_find_by_tc(cpu->mem_io_pc);
                }
            }
            if (current_tb == tb && (tb_cflags(current_tb) & CF_COUNT_MASK) != 1) {
                // The writing instruction runs again, alone, after the
                // block is gone; its state is that of the instruction.
                current_tb_modified = true;
                cpu_restore_state_from_tb(cpu, current_tb, cpu->mem_io_pc, true);
            }
            tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
        }
    }

    if (!p->first_tb) {
        invalidate_page_bitmap(p);
        tlb_unprotect_code(start & TB_PAGE_MASK);
    }

    if (current_tb_modified) {
        cpu->cflags_next_tb = 1 | curr_cflags();
        cpu_loop_exit_noexc(cpu);
    }
}

void tb_invalidate_phys_range(ram_addr_t start, ram_addr_t end)
{
    assert_tb_locked();
    while (start < end) {
        tb_invalidate_phys_page_range(start, end, false);
        start = (start & TB_PAGE_MASK) + TB_PAGE_SIZE;
    }
}

void tb_invalidate_phys_page_fast(ram_addr_t start, uint32_t len)
{
    assert_tb_locked();
    PageDesc *p = page_find(start >> TB_PAGE_BITS);
    if (!p) {
        return;
    }
    if (!p->code_bitmap && ++p->code_write_count >= SMC_BITMAP_USE_THRESHOLD) {
        build_page_bitmap(p);
    }
    if (p->code_bitmap) {
        uint32_t offset = uint32_t(start & ~TB_PAGE_MASK);
        if (bitmap_any(p->code_bitmap, offset, len)) {
            tb_invalidate_phys_page_range(start, start + len, true);
        }
    } else {
        tb_invalidate_phys_page_range(start, start + len, true);
    }
}

void tb_invalidate_phys_addr(AddressSpace *as, hwaddr addr)
{
    rcu_read_lock();
    hwaddr l = 1;
    MemoryRegion *mr = address_space_translate(as, addr, &addr, &l, false);
    if (!(memory_region_is_ram(mr) || memory_region_is_romd(mr))) {
        rcu_read_unlock();
        return;
    }
    ram_addr_t ram_addr = memory_region_get_ram_addr(mr) + addr;
    tb_lock();
    tb_invalidate_phys_page_range(ram_addr, ram_addr + 1, false);
    tb_unlock();
    rcu_read_unlock();
}

void tb_check_watchpoint(CPUState *cpu)
{
    assert_tb_locked();
    TranslationBlock *tb = cpu->mem_io_pc ? tb_find_by_tc(cpu->mem_io_pc) : nullptr;
    if (tb) {
        cpu_restore_state_from_tb(cpu, tb, cpu->mem_io_pc, true);
        tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
    } else {
        // A run-time helper made the access: the state is saved already.
        uint32_t pc;
        uint32_t cs_base;
        uint32_t flags;
        cpu_get_tb_cpu_state(cpu, &pc, &cs_base, &flags);
        tb_page_addr_t addr = get_page_addr_code(cpu->env_ptr, pc);
        tb_invalidate_phys_range(addr, addr + 1);
    }
}

// ---------------------------------------------------------------------------
// Flush.

namespace {

void page_flush_one(PageDesc *p, void *)
{
    p->first_tb = 0;
    invalidate_page_bitmap(p);
}

// Exclusive work: no vCPU runs generated code now.
void do_tb_flush(CPUState *cpu, RunOnCpuData tb_flush_count)
{
    tb_lock();
    if (tb_ctx.tb_flush_count.load(std::memory_order_relaxed) ==
        uint32_t(tb_flush_count.host_int)) {
        CPUState *c;
        CPU_FOREACH(c) {
            cpu_tb_jmp_cache_clear(c);
        }
        // Empty the tree but keep it.
        g_tree_ref(tb_ctx.tb_tree);
        g_tree_destroy(tb_ctx.tb_tree);

        zht_reset_size(&tb_ctx.htable, CODE_GEN_HTABLE_SIZE);
        page_map_for_each(page_flush_one, nullptr);

        tcg_region_reset_all();
        // Requests made before this point are served.
        tb_ctx.tb_flush_count.fetch_add(1, std::memory_order_seq_cst);
    }
    tb_unlock();
}

}  // namespace

void tb_flush(CPUState *cpu)
{
    if (!tcg_enabled()) {
        return;
    }
    RunOnCpuData data;
    data.host_int = int32_t(tb_ctx.tb_flush_count.load(std::memory_order_relaxed));
    async_safe_run_on_cpu(cpu, do_tb_flush, data);
}

void tb_flush_jmp_cache(CPUState *cpu, uint32_t addr)
{
    // A block that starts on the page before may run into this one.
    for (uint32_t page : {addr - uint32_t(TB_PAGE_SIZE), addr}) {
        uint32_t i0 = tb_jmp_cache_hash_page(page);
        for (uint32_t i = 0; i < TB_JMP_PAGE_SIZE; i++) {
            cpu->tb_jmp_cache[i0 + i].store(nullptr, std::memory_order_relaxed);
        }
    }
}
