// The translation-block cache: the block lock, the page map, the hash table
// by guest key, the per-vCPU jump cache and the tree by host address.
#include "util/osdep.h"

#include "accel/tcg/tb-cache.h"

#include <atomic>

#include "exec/tb-hash.h"
#include "hw/core/cpu.h"
#include "sysemu/cpus.h"
#include "sysemu/cpu-timers.h"

TBContext tb_ctx;
const PageMapLayout page_map_layout =
    page_map_layout_for(L1_MAP_ADDR_SPACE_BITS - TB_PAGE_BITS);
thread_local int have_tb_lock;

namespace {

// First level of the page map: pointers to middle tables, each of V_L2_SIZE
// pointers to the next level; the last level holds V_L2_SIZE PageDescs.
std::atomic<void *> l1_map[V_L1_MAX_SIZE];

std::atomic<bool> cache_ready;

// Search key of the hash table.
// The RAM page of the next virtual page is translated only outside the
// table's lookup: the translation may fault the guest, a long jump that
// must not leave the lookup's RCU read section behind.  The first pass
// matches blocks within one page and notes blocks that cross; the second,
// with the next page's RAM address known, matches those.
struct TbDesc {
    uint32_t pc;
    uint32_t cs_base;
    CPUState *cpu;
    tb_page_addr_t phys_page1;
    uint32_t flags;
    uint32_t cf_mask;
    uint32_t trace_vcpu_dstate;
    bool page2_known;
    tb_page_addr_t phys_page2;
    // Written by the comparison of the first pass.
    mutable bool crossing_seen;
};

bool tb_cmp(const void *p, const void *d)
{
    auto *tb = static_cast<const TranslationBlock *>(p);
    auto *desc = static_cast<const TbDesc *>(d);

    if (tb->pc != desc->pc || tb->page_addr[0] != desc->phys_page1 ||
        tb->cs_base != desc->cs_base || tb->flags != desc->flags ||
        tb->trace_vcpu_dstate != desc->trace_vcpu_dstate ||
        (tb_cflags(tb) & (CF_HASH_MASK | CF_INVALID)) != desc->cf_mask) {
        return false;
    }
    if (tb->page_addr[1] == TB_PAGE_ADDR_NONE) {
        return true;
    }
    // The block runs on into the next virtual page, which must still map to
    // the same RAM page.
    if (!desc->page2_known) {
        desc->crossing_seen = true;
        return false;
    }
    return tb->page_addr[1] == desc->phys_page2;
}

gint tb_tc_cmp_glib(gconstpointer a, gconstpointer b)
{
    return tb_tc_cmp(a, b);
}

void page_map_walk(std::atomic<void *> *table, int level, void (*fn)(PageDesc *, void *),
                   void *opaque)
{
    for (unsigned i = 0; i < V_L2_SIZE; i++) {
        void *p = table[i].load(std::memory_order_acquire);
        if (!p) {
            continue;
        }
        if (level == 0) {
            auto *pd = static_cast<PageDesc *>(p);
            for (unsigned j = 0; j < V_L2_SIZE; j++) {
                fn(&pd[j], opaque);
            }
        } else {
            page_map_walk(static_cast<std::atomic<void *> *>(p), level - 1, fn, opaque);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up.

void page_table_config_init()
{
    const PageMapLayout *m = &page_map_layout;
    g_assert(m->v_l1_bits <= V_L1_MAX_BITS);
    g_assert(m->v_l1_shift % V_L2_BITS == 0);
    g_assert(m->v_l2_levels >= 0);
}

void tb_cache_init()
{
    if (cache_ready.load(std::memory_order_acquire)) {
        return;
    }
    page_table_config_init();
    zht_init(&tb_ctx.htable, CODE_GEN_HTABLE_SIZE, ZHT_MODE_AUTO_RESIZE);
    tb_ctx.tb_tree = g_tree_new(tb_tc_cmp_glib);
    cache_ready.store(true, std::memory_order_release);
}

bool tb_cache_initialized()
{
    return cache_ready.load(std::memory_order_acquire);
}

uint32_t curr_cflags()
{
    return (parallel_cpus.load(std::memory_order_relaxed) ? CF_PARALLEL : 0) |
           (use_icount.load(std::memory_order_relaxed) ? CF_USE_ICOUNT : 0);
}

// ---------------------------------------------------------------------------
// The block lock.

void tb_lock()
{
    assert_tb_unlocked();
    zyva_mutex_lock(&tb_ctx.tb_lock);
    have_tb_lock++;
}

void tb_unlock()
{
    assert_tb_locked();
    have_tb_lock--;
    zyva_mutex_unlock(&tb_ctx.tb_lock);
}

void tb_lock_reset()
{
    if (have_tb_lock) {
        zyva_mutex_unlock(&tb_ctx.tb_lock);
        have_tb_lock = 0;
    }
}

bool tb_lock_held()
{
    return have_tb_lock != 0;
}

// ---------------------------------------------------------------------------
// The page map.

PageDesc *page_find_alloc(tb_page_addr_t index, bool alloc)
{
    const PageMapLayout *m = &page_map_layout;
    if (index >> (L1_MAP_ADDR_SPACE_BITS - TB_PAGE_BITS)) {
        // Beyond the RAM address space the map covers: no code there.
        g_assert(!alloc);
        return nullptr;
    }
    std::atomic<void *> *lp = &l1_map[(index >> m->v_l1_shift) & (m->v_l1_size - 1)];

    for (int i = m->v_l2_levels; i > 0; i--) {
        void *p = lp->load(std::memory_order_acquire);
        if (!p) {
            if (!alloc) {
                return nullptr;
            }
            assert_tb_locked();
            p = g_new0(std::atomic<void *>, V_L2_SIZE);
            lp->store(p, std::memory_order_release);
        }
        lp = static_cast<std::atomic<void *> *>(p) + ((index >> (i * V_L2_BITS)) & (V_L2_SIZE - 1));
    }

    void *pd = lp->load(std::memory_order_acquire);
    if (!pd) {
        if (!alloc) {
            return nullptr;
        }
        assert_tb_locked();
        pd = g_new0(PageDesc, V_L2_SIZE);
        lp->store(pd, std::memory_order_release);
    }
    return static_cast<PageDesc *>(pd) + (index & (V_L2_SIZE - 1));
}

void invalidate_page_bitmap(PageDesc *p)
{
    g_free(p->code_bitmap);
    p->code_bitmap = nullptr;
    p->code_write_count = 0;
}

void page_map_for_each(void (*fn)(PageDesc *p, void *opaque), void *opaque)
{
    const PageMapLayout *m = &page_map_layout;
    for (unsigned i = 0; i < m->v_l1_size; i++) {
        void *p = l1_map[i].load(std::memory_order_acquire);
        if (!p) {
            continue;
        }
        if (m->v_l2_levels == 0) {
            auto *pd = static_cast<PageDesc *>(p);
            for (unsigned j = 0; j < V_L2_SIZE; j++) {
                fn(&pd[j], opaque);
            }
        } else {
            page_map_walk(static_cast<std::atomic<void *> *>(p), m->v_l2_levels - 1, fn, opaque);
        }
    }
}

// ---------------------------------------------------------------------------
// Lookup.

TranslationBlock *tb_htable_lookup(CPUState *cpu, uint32_t pc, uint32_t cs_base, uint32_t flags,
                                   uint32_t cf_mask)
{
    tb_page_addr_t phys_pc = get_page_addr_code(cpu->env_ptr, pc);
    TbDesc desc;
    desc.pc = pc;
    desc.cs_base = cs_base;
    desc.cpu = cpu;
    desc.phys_page1 = phys_pc & TB_PAGE_MASK;
    desc.flags = flags;
    desc.cf_mask = cf_mask;
    desc.trace_vcpu_dstate = cpu->trace_dstate.load(std::memory_order_relaxed);
    desc.page2_known = false;
    desc.phys_page2 = TB_PAGE_ADDR_NONE;
    desc.crossing_seen = false;
    uint32_t h = tb_hash_func(phys_pc, pc, flags, cf_mask, desc.trace_vcpu_dstate);
    auto *tb = static_cast<TranslationBlock *>(zht_lookup(&tb_ctx.htable, tb_cmp, &desc, h));
    if (tb || !desc.crossing_seen) {
        return tb;
    }
    uint32_t virt_page2 = (pc & uint32_t(TB_PAGE_MASK)) + uint32_t(TB_PAGE_SIZE);
    desc.phys_page2 = get_page_addr_code(cpu->env_ptr, virt_page2);
    desc.page2_known = true;
    return static_cast<TranslationBlock *>(zht_lookup(&tb_ctx.htable, tb_cmp, &desc, h));
}

TranslationBlock *tb_lookup_cpu_state(CPUState *cpu, uint32_t *pc, uint32_t *cs_base,
                                      uint32_t *flags, uint32_t cf_mask)
{
    cpu_get_tb_cpu_state(cpu, pc, cs_base, flags);
    uint32_t hash = tb_jmp_cache_hash_func(*pc);
    TranslationBlock *tb = cpu->tb_jmp_cache[hash].load(std::memory_order_acquire);
    if (likely(tb && tb->pc == *pc && tb->cs_base == *cs_base && tb->flags == *flags &&
               tb->trace_vcpu_dstate == cpu->trace_dstate.load(std::memory_order_relaxed) &&
               (tb_cflags(tb) & (CF_HASH_MASK | CF_INVALID)) == cf_mask)) {
        return tb;
    }
    tb = tb_htable_lookup(cpu, *pc, *cs_base, *flags, cf_mask);
    if (!tb) {
        return nullptr;
    }
    cpu->tb_jmp_cache[hash].store(tb, std::memory_order_release);
    return tb;
}

void cpu_tb_jmp_cache_clear(CPUState *cpu)
{
    for (auto &e : cpu->tb_jmp_cache) {
        e.store(nullptr, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------
// Linking.

namespace {

void tb_alloc_page(TranslationBlock *tb, unsigned n, tb_page_addr_t page_addr)
{
    assert_tb_locked();
    tb->page_addr[n] = page_addr;
    PageDesc *p = page_find_alloc(page_addr >> TB_PAGE_BITS, true);
    bool page_already_protected = p->first_tb != 0;
    tb->page_next[n] = p->first_tb;
    p->first_tb = tb_link_make(tb, n);
    invalidate_page_bitmap(p);
    // Guest CPU writes to the page must now reach the invalidation.
    if (!page_already_protected) {
        tlb_protect_code(page_addr);
    }
}

}  // namespace

void tb_link_page(TranslationBlock *tb, tb_page_addr_t phys_pc, tb_page_addr_t phys_page2)
{
    assert_tb_locked();
    tb_alloc_page(tb, 0, phys_pc & TB_PAGE_MASK);
    if (phys_page2 != TB_PAGE_ADDR_NONE) {
        tb_alloc_page(tb, 1, phys_page2);
    } else {
        tb->page_addr[1] = TB_PAGE_ADDR_NONE;
    }
    uint32_t h = tb_hash_func(phys_pc, tb->pc, tb->flags, tb_cflags(tb), tb->trace_vcpu_dstate);
    zht_insert(&tb_ctx.htable, tb, h);
}

// ---------------------------------------------------------------------------
// The tree by host address.

int tb_tc_cmp(const void *ap, const void *bp)
{
    auto *a = static_cast<const TranslationBlock::tb_tc *>(ap);
    auto *b = static_cast<const TranslationBlock::tb_tc *>(bp);

    // A size of 0 marks the lookup key, a host address: compare it against
    // the other side's range.
    if (likely(a->size && b->size)) {
        if (a->ptr > b->ptr) {
            return 1;
        }
        if (a->ptr < b->ptr) {
            return -1;
        }
        g_assert(a->size == b->size);
        return 0;
    }
    if (likely(a->size == 0)) {
        if (a->ptr >= b->ptr + b->size) {
            return 1;
        }
        return a->ptr < b->ptr ? -1 : 0;
    }
    if (b->ptr >= a->ptr + a->size) {
        return -1;
    }
    return b->ptr < a->ptr ? 1 : 0;
}

TranslationBlock *tb_find_by_tc(uintptr_t host_pc)
{
    assert_tb_locked();
    TranslationBlock::tb_tc key{reinterpret_cast<uint8_t *>(host_pc), 0};
    return static_cast<TranslationBlock *>(g_tree_lookup(tb_ctx.tb_tree, &key));
}

void tb_remove(TranslationBlock *tb)
{
    assert_tb_locked();
    g_tree_remove(tb_ctx.tb_tree, &tb->tc);
}
