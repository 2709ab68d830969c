// The block cache's own structures, shared by lookup, generation and
// invalidation: the page map of RAM pages that hold translated code, the
// cache context (block lock, hash table, host-address tree, counters).
#pragma once

#include "util/osdep.h"

#include <glib.h>

#include <atomic>

#include "exec/exec-all.h"
#include "util/thread.h"
#include "util/zht.h"

inline constexpr unsigned TB_PAGE_BITS = 12;
inline constexpr tb_page_addr_t TB_PAGE_SIZE = tb_page_addr_t(1) << TB_PAGE_BITS;
inline constexpr tb_page_addr_t TB_PAGE_MASK = ~(TB_PAGE_SIZE - 1);

// The page map covers RAM addresses below 2^36: 24 bits of page index.
inline constexpr unsigned L1_MAP_ADDR_SPACE_BITS = 36;
inline constexpr unsigned V_L2_BITS = 10;
inline constexpr unsigned V_L2_SIZE = 1u << V_L2_BITS;
inline constexpr unsigned V_L1_MIN_BITS = 4;
inline constexpr unsigned V_L1_MAX_BITS = V_L2_BITS + 3;
inline constexpr unsigned V_L1_MAX_SIZE = 1u << V_L1_MAX_BITS;

// Guest CPU writes to a page counted before its code bitmap is built.
inline constexpr uint32_t SMC_BITMAP_USE_THRESHOLD = 10;
// Entries the block hash table is sized for.
inline constexpr size_t CODE_GEN_HTABLE_SIZE = 32768;

// The blocks with code in one RAM page.
struct PageDesc {
    // Tagged list: (tb | n), n the page's index in tb->page_addr.
    uintptr_t first_tb;
    // Guest CPU writes since the list last changed, until the bitmap exists.
    uint32_t code_write_count;
    // One bit per byte of the page that holds translated code: bit i in
    // bit (i mod 32) of word i / 32.  Null until built.
    uint32_t *code_bitmap;
};

// Layout of the page map, computed by page_table_config_init.
struct PageMapLayout {
    unsigned v_l1_bits;
    unsigned v_l1_size;
    unsigned v_l1_shift;
    int v_l2_levels;
};
// The layout for index_bits bits of page index: the first level takes what
// the lower levels of V_L2_BITS each leave, at least V_L1_MIN_BITS.
constexpr PageMapLayout page_map_layout_for(unsigned index_bits)
{
    unsigned v_l1_bits = index_bits % V_L2_BITS;
    if (v_l1_bits < V_L1_MIN_BITS) {
        v_l1_bits += V_L2_BITS;
    }
    unsigned v_l1_shift = index_bits - v_l1_bits;
    return {v_l1_bits, 1u << v_l1_bits, v_l1_shift, int(v_l1_shift / V_L2_BITS) - 1};
}
// Fixed before any thread runs, so lookups work before the translator
// starts (there is nothing to find then).
extern const PageMapLayout page_map_layout;

struct TBContext {
    // Usable before the translator starts: the memory system takes it for
    // writes to RAM whether or not code was ever translated.
    ZyvaMutex tb_lock{PTHREAD_MUTEX_INITIALIZER, true};
    // Blocks by host code range (keys: &tb->tc).
    GTree *tb_tree;
    zht htable;
    std::atomic<uint32_t> tb_flush_count;
    int32_t tb_phys_invalidate_count;
};
extern TBContext tb_ctx;

// Once: checks the page-map layout, creates the hash table and the tree.
void tb_cache_init();
bool tb_cache_initialized();
void page_table_config_init();

// The page's descriptor, or null; allocating requires the block lock.
PageDesc *page_find_alloc(tb_page_addr_t index, bool alloc);
static inline PageDesc *page_find(tb_page_addr_t index)
{
    return page_find_alloc(index, false);
}
// Drops the page's code bitmap and restarts the write count.
void invalidate_page_bitmap(PageDesc *p);
// Calls fn on every allocated PageDesc; under the block lock.
void page_map_for_each(void (*fn)(PageDesc *p, void *opaque), void *opaque);

// The host-address tree comparison: a key of size 0 looks up its ptr.
int tb_tc_cmp(const void *ap, const void *bp);
