// Code regions: the split of the code buffer into one part per translating
// thread, their hand-out and reset, the code statistics and the placement
// of block headers.
#include "util/osdep.h"

#include "tcg/tcg-region.h"

#include "sysemu/sysemu.h"
#include "util/oslib.h"
#include "sysemu/cpus.h"
#include "exec/exec-all.h"
#include "tcg/tcg.h"
#include "util/cacheinfo.h"
#include "util/pagesize.h"

#include <atomic>
#include <cassert>

TCGRegionState tcg_region_state;

namespace {

constexpr size_t MIN_REGION_BYTES = 2 * 1024 * 1024;

void tcg_region_assign(TCGContext *s, size_t i)
{
    uint8_t *start;
    uint8_t *end;
    tcg_region_bounds(i, &start, &end);
    s->code_gen_buffer = start;
    tcg_code_gen_ptr_store(s, start);
    s->code_gen_buffer_size = size_t(end - start);
    s->code_gen_highwater = end - CODE_HIGHWATER_MARGIN;
}

// Called with the lock held; true when no region is left.
bool tcg_region_alloc_locked(TCGContext *s)
{
    TCGRegionState *r = &tcg_region_state;
    if (r->current == r->count) {
        return true;
    }
    tcg_region_assign(s, r->current);
    r->current++;
    return false;
}

// Moves the context to the next region; true when none is left.
bool tcg_region_alloc(TCGContext *s)
{
    TCGRegionState *r = &tcg_region_state;
    size_t size_full = s->code_gen_buffer_size;
    zyva_mutex_lock(&r->lock);
    bool err = tcg_region_alloc_locked(s);
    if (!err) {
        r->retired_size += size_full - CODE_HIGHWATER_MARGIN;
    }
    zyva_mutex_unlock(&r->lock);
    return err;
}

}  // namespace

size_t tcg_region_count(size_t split_size)
{
    if (max_cpus == 1 || !mttcg_enabled) {
        return 1;
    }
    // Several regions per vCPU while they stay large, so that a thread that
    // translates much can take more of the buffer than one that does not.
    size_t cpus = size_t(max_cpus);
    for (size_t k = 8; k > 0; k--) {
        if (split_size / (k * cpus) >= MIN_REGION_BYTES) {
            return k * cpus;
        }
    }
    return cpus;
}

size_t tcg_region_stride(uintptr_t start, size_t split_size, size_t n, size_t page)
{
    uintptr_t aligned = ROUND_UP(start, uintptr_t(page));
    size_t head = size_t(aligned - start);
    if (n == 0 || head >= split_size) {
        return 0;
    }
    size_t stride = ZYVA_ALIGN_DOWN((split_size - head) / n, page);
    // A page of code and its guard page at least.
    return stride >= 2 * page ? stride : 0;
}

void tcg_region_bounds(size_t i, uint8_t **pstart, uint8_t **pend)
{
    const TCGRegionState *r = &tcg_region_state;
    uint8_t *start = r->start_aligned + i * r->stride;
    uint8_t *end = start + r->size;
    if (i == 0) {
        start = r->start;
    }
    if (i == r->count - 1) {
        end = r->end;
    }
    *pstart = start;
    *pend = end;
}

void tcg_region_init()
{
    TCGRegionState *r = &tcg_region_state;
    uint8_t *buf = tcg_init_ctx.code_gen_buffer;
    size_t size = tcg_init_ctx.code_gen_buffer_size;
    size_t page = host_page_size;
    size_t n = tcg_region_count(size);

    uint8_t *aligned = reinterpret_cast<uint8_t *>(ROUND_UP(uintptr_t(buf), uintptr_t(page)));
    assert(aligned < tcg_init_ctx.code_gen_buffer + size);
    // tcg_exec_init refused buffers that cannot be split like this.
    size_t region_size = tcg_region_stride(uintptr_t(buf), size, n, page);
    g_assert(region_size >= 2 * page);

    zyva_mutex_init(&r->lock);
    r->count = n;
    r->size = region_size - page;
    r->stride = region_size;
    r->start = buf;
    r->start_aligned = aligned;
    r->end = reinterpret_cast<uint8_t *>(ZYVA_ALIGN_DOWN(uintptr_t(buf + size), uintptr_t(page))) - page;
    r->current = 0;
    r->retired_size = 0;

    for (size_t i = 0; i < r->count; i++) {
        uint8_t *start;
        uint8_t *end;
        tcg_region_bounds(i, &start, &end);
        int rc = zyva_mprotect_none(end, page);
        g_assert(rc == 0);
    }
}

void tcg_region_initial_alloc(TCGContext *s)
{
    TCGRegionState *r = &tcg_region_state;
    zyva_mutex_lock(&r->lock);
    bool err = tcg_region_alloc_locked(s);
    g_assert(!err);
    zyva_mutex_unlock(&r->lock);
}

void tcg_region_reset_all()
{
    TCGRegionState *r = &tcg_region_state;
    unsigned n_ctxs = n_tcg_ctxs.load(std::memory_order_acquire);

    zyva_mutex_lock(&r->lock);
    r->current = 0;
    r->retired_size = 0;
    for (unsigned i = 0; i < n_ctxs; i++) {
        // The flush runs as exclusive work: every registered thread has
        // stored its context.
        TCGContext *s = tcg_ctxs[i].load(std::memory_order_acquire);
        assert(s);
        bool err = tcg_region_alloc_locked(s);
        g_assert(!err);
    }
    zyva_mutex_unlock(&r->lock);
}

size_t tcg_code_size()
{
    TCGRegionState *r = &tcg_region_state;
    unsigned n_ctxs = n_tcg_ctxs.load(std::memory_order_acquire);

    zyva_mutex_lock(&r->lock);
    size_t total = r->retired_size;
    for (unsigned i = 0; i < n_ctxs; i++) {
        TCGContext *s = tcg_ctxs[i].load(std::memory_order_acquire);
        if (!s) {
            // Registered a moment ago; it has no region yet.
            continue;
        }
        size_t size = size_t(tcg_code_gen_ptr_load(s) - s->code_gen_buffer);
        assert(size <= s->code_gen_buffer_size);
        total += size;
    }
    zyva_mutex_unlock(&r->lock);
    return total;
}

size_t tcg_code_capacity()
{
    // Fixed after tcg_region_init: no lock.
    const TCGRegionState *r = &tcg_region_state;
    size_t guard = r->stride - r->size;
    return size_t(r->end + guard - r->start) - r->count * (guard + CODE_HIGHWATER_MARGIN);
}

TranslationBlock *tcg_tb_alloc(TCGContext *s)
{
    uintptr_t align = zyva_icache_linesize > 0 ? uintptr_t(zyva_icache_linesize) : 64;
    for (;;) {
        uintptr_t ptr = uintptr_t(s->code_gen_ptr);
        auto *tb = reinterpret_cast<TranslationBlock *>(ROUND_UP(ptr, align));
        auto *next = reinterpret_cast<uint8_t *>(
            ROUND_UP(uintptr_t(tb) + sizeof(TranslationBlock), align));
        if (next > s->code_gen_highwater) {
            if (tcg_region_alloc(s)) {
                // No region left: the caller flushes all code.
                return nullptr;
            }
            continue;
        }
        tcg_code_gen_ptr_store(s, next);
        s->code_gen_data = nullptr;
        return tb;
    }
}
