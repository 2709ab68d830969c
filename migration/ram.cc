// Guest RAM in a migration: the "ram" handler's sending side.
//
// Setup gives every block a dirty bitmap with all pages set and starts the
// migration client's dirty log.  Each iterate call then walks the blocks
// from where the last call stopped and sends the dirty pages it finds as
// ZERO, PAGE, XBZRLE or COMPRESS_PAGE records until the stream's rate
// limit, a wrap past the last block with nothing more to send, or 50 ms.
// A sync folds the dirty log into the block bitmaps.  The first pass over
// RAM (the bulk stage) takes every page as dirty without searching.
#include "util/osdep.h"

#include <algorithm>
#include <new>

#include "migration/ram.h"

#include "exec/address-spaces.h"
#include "exec/ram_addr.h"
#include "exec/ramblock.h"
#include "migration/migration.h"
#include "migration/page-cache.h"
#include "migration/postcopy-ram.h"
#include "migration/register.h"
#include "migration/xbzrle.h"
#include "migration/zyva-file.h"
#include "ram-internal.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/tcg.h"
#include "trace/trace-migration.h"
#include "util/bitmap.h"
#include "util/bitops.h"
#include "util/buffer-is-zero.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/rcu.h"
#include "util/timer.h"
#include "util/tsan-access.h"
#include "zapi-gen/zapi-events-migration.h"

RamCounters ram_counters;
XbzrleCounters xbzrle_counters;

namespace {

// An iterate call returns after this long, checked every 64 pages.
constexpr int64_t MAX_WAIT_MS = 50;
// A sync period lasts at least this long before its rates are computed.
constexpr int64_t SYNC_PERIOD_MS = 1000;
// The fast sync path moves whole bitmap words: blocks aligned to them.
constexpr uint64_t SYNC_WORD_BYTES = RAM_PAGE_SIZE * BITS_PER_WORD;

// Guarded by lock, which is taken only while the xbzrle capability is on
// (a resize from the main thread against the migration thread's use).
struct XbzrleState {
    PageCache *cache;
    ZyvaMutex lock;
    uint8_t *zero_target_page;
    uint8_t *encoded_buf;
    uint8_t *current_buf;
};

XbzrleState XBZRLE;

RAMState *ram_state;

void xbzrle_cache_lock()
{
    if (migrate_use_xbzrle()) {
        zyva_mutex_lock(&XBZRLE.lock);
    }
}

void xbzrle_cache_unlock()
{
    if (migrate_use_xbzrle()) {
        zyva_mutex_unlock(&XBZRLE.lock);
    }
}

bool migration_in_colo_state()
{
    return migration_get_current()->state.load() == MIGRATION_STATUS_COLO;
}

RAMBlock *first_block()
{
    return ram_list.blocks.load(std::memory_order_acquire);
}

RAMBlock *next_block(RAMBlock *block)
{
    return block->next.load(std::memory_order_acquire);
}

uint64_t used_length(RAMBlock *block)
{
    return block->used_length.load(std::memory_order_relaxed);
}

// ---- Dirty bitmaps ----

void ram_state_reset(RAMState *rs)
{
    rs->last_seen_block = nullptr;
    rs->last_sent_block = nullptr;
    rs->last_page = 0;
    rs->last_version = ram_list.version.load();
    rs->ram_bulk_stage = true;
}

uint64_t migration_bitmap_find_dirty(RAMState *rs, RAMBlock *rb, uint64_t start)
{
    uint64_t size = used_length(rb) >> RAM_PAGE_BITS;
    // A block added since set-up has no bitmap and is not sent.
    if (!rb->bmap) {
        return size;
    }
    if (rs->ram_bulk_stage && start > 0) {
        return start + 1;
    }
    return find_next_bit(rb->bmap, uint32_t(size), uint32_t(start));
}

bool migration_bitmap_clear_dirty(RAMState *rs, RAMBlock *rb, uint64_t page)
{
    bool ret = test_and_clear_bit(page, rb->bmap);
    if (ret) {
        rs->migration_dirty_pages--;
    }
    return ret;
}

// Folds the migration client's log of the first length bytes of rb into
// its bitmap.
void migration_bitmap_sync_range(RAMState *rs, RAMBlock *rb, uint64_t length)
{
    uint32_t *dest = rb->bmap;
    uint64_t npages = length >> RAM_PAGE_BITS;
    uint64_t newly_dirty = 0;
    uint64_t dirty = 0;

    if (rb->offset % SYNC_WORD_BYTES == 0 && length % SYNC_WORD_BYTES == 0) {
        DirtyMemoryBlocks *blocks =
            ram_list.dirty_memory[DIRTY_MEMORY_MIGRATION].load(std::memory_order_acquire);
        uint64_t page = rb->offset >> RAM_PAGE_BITS;
        uint64_t table_pages = blocks ? uint64_t(blocks->num_blocks) * DIRTY_MEMORY_BLOCK_SIZE : 0;
        for (uint64_t k = 0; k < npages; k += BITS_PER_WORD, page += BITS_PER_WORD) {
            if (page >= table_pages) {
                break;
            }
            uint32_t *map = blocks->blocks[page / DIRTY_MEMORY_BLOCK_SIZE];
            uint32_t w = uint32_t((page % DIRTY_MEMORY_BLOCK_SIZE) / BITS_PER_WORD);
            std::atomic_ref<uint32_t> word(map[w]);
            if (!word.load(std::memory_order_relaxed)) {
                continue;
            }
            uint32_t bits = word.exchange(0);
            dirty += ctpop32(bits);
            uint32_t &d = dest[k / BITS_PER_WORD];
            newly_dirty += ctpop32(bits & ~d);
            d |= bits;
        }
        // Stores that the soft TLBs let through without marking must take
        // the marking path again.
        if (dirty && tcg_enabled()) {
            tlb_reset_dirty_range_all(rb->offset, length);
        }
    } else {
        for (uint64_t k = 0; k < npages; k++) {
            if (!cpu_physical_memory_test_and_clear_dirty(rb->offset + (k << RAM_PAGE_BITS),
                                                          RAM_PAGE_SIZE, DIRTY_MEMORY_MIGRATION)) {
                continue;
            }
            dirty++;
            if (!test_and_set_bit(k, dest)) {
                newly_dirty++;
            }
        }
    }
    rs->migration_dirty_pages += newly_dirty;
    rs->num_dirty_pages_period += dirty;
}

void mig_throttle_guest_down()
{
    if (!cpu_throttle_active()) {
        cpu_throttle_set(migrate_cpu_throttle_initial());
        return;
    }
    cpu_throttle_set(cpu_throttle_get_percentage() + migrate_cpu_throttle_increment());
}

void migration_bitmap_sync(RAMState *rs)
{
    ram_counters.dirty_sync_count++;
    if (!rs->time_last_bitmap_sync) {
        rs->time_last_bitmap_sync = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);
    }
    trace_migration_bitmap_sync_start();
    memory_global_dirty_log_sync();

    zyva_mutex_lock(&rs->bitmap_mutex);
    rcu_read_lock();
    RAMBlock *block;
    RAMBLOCK_FOREACH(block)
    {
        if (block->bmap) {
            migration_bitmap_sync_range(rs, block, used_length(block));
        }
    }
    rcu_read_unlock();
    zyva_mutex_unlock(&rs->bitmap_mutex);
    trace_migration_bitmap_sync_end(rs->num_dirty_pages_period);

    int64_t end_time = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);
    if (end_time > rs->time_last_bitmap_sync + SYNC_PERIOD_MS) {
        int64_t elapsed = end_time - rs->time_last_bitmap_sync;
        ram_counters.dirty_pages_rate =
            int64_t(rs->num_dirty_pages_period * 1000 / uint64_t(elapsed));
        uint64_t bytes_xfer_now = uint64_t(ram_counters.transferred);
        if (migrate_auto_converge()) {
            // The guest dirties faster than half the sending rate twice:
            // slow its vCPUs down.
            if (rs->num_dirty_pages_period * RAM_PAGE_SIZE >
                    (bytes_xfer_now - rs->bytes_xfer_prev) / 2 &&
                ++rs->dirty_rate_high_cnt >= 2) {
                trace_migration_throttle();
                rs->dirty_rate_high_cnt = 0;
                mig_throttle_guest_down();
            }
        }
        if (migrate_use_xbzrle()) {
            if (rs->iterations_prev != rs->iterations) {
                xbzrle_counters.cache_miss_rate =
                    double(uint64_t(xbzrle_counters.cache_miss) - rs->xbzrle_cache_miss_prev) /
                    double(rs->iterations - rs->iterations_prev);
            }
            rs->iterations_prev = rs->iterations;
            rs->xbzrle_cache_miss_prev = uint64_t(xbzrle_counters.cache_miss);
        }
        rs->time_last_bitmap_sync = end_time;
        rs->num_dirty_pages_period = 0;
        rs->bytes_xfer_prev = bytes_xfer_now;
    }
    if (migrate_use_events()) {
        zapi_event_send_migration_pass(ram_counters.dirty_sync_count, nullptr);
    }
}

// ---- Page records ----

void xbzrle_cache_zero_page(RAMState *rs, uint64_t current_addr)
{
    if (rs->ram_bulk_stage || !migrate_use_xbzrle()) {
        return;
    }
    // A full cache slot just means the next send of the page is not a
    // delta.
    cache_insert(XBZRLE.cache, current_addr, XBZRLE.zero_target_page,
                 uint64_t(ram_counters.dirty_sync_count));
}

// 1 sent as a delta, 0 unchanged (nothing sent), -1 send it whole; then
// *current_data may point at the cache's copy, which is what to send.
int save_xbzrle_page(RAMState *rs, uint8_t **current_data, uint64_t current_addr, RAMBlock *block,
                     uint64_t offset, bool last_stage)
{
    uint64_t age = uint64_t(ram_counters.dirty_sync_count);
    if (!cache_is_cached(XBZRLE.cache, current_addr, age)) {
        xbzrle_counters.cache_miss++;
        if (!last_stage && cache_insert(XBZRLE.cache, current_addr, *current_data, age) == 0) {
            // What the destination gets is what the next delta starts from.
            *current_data = get_cached_data(XBZRLE.cache, current_addr);
        }
        return -1;
    }

    uint8_t *prev_cached_page = get_cached_data(XBZRLE.cache, current_addr);
    // The guest may write the page meanwhile: encode a stable copy.
    memcpy(XBZRLE.current_buf, *current_data, RAM_PAGE_SIZE);
    int encoded_len = xbzrle_encode_buffer(prev_cached_page, XBZRLE.current_buf, int(RAM_PAGE_SIZE),
                                           XBZRLE.encoded_buf, int(RAM_PAGE_SIZE));
    if (encoded_len == 0) {
        trace_save_xbzrle_page_skipping();
        return 0;
    }
    if (encoded_len == -1) {
        trace_save_xbzrle_page_overflow();
        xbzrle_counters.overflow++;
        if (!last_stage) {
            memcpy(prev_cached_page, *current_data, RAM_PAGE_SIZE);
            *current_data = prev_cached_page;
        }
        return -1;
    }
    if (!last_stage) {
        memcpy(prev_cached_page, XBZRLE.current_buf, RAM_PAGE_SIZE);
    }

    size_t bytes = save_page_header(rs, rs->f, block, offset | RAM_SAVE_FLAG_XBZRLE);
    zyva_file_put_byte(rs->f, ENCODING_FLAG_XBZRLE);
    zyva_file_put_be16(rs->f, unsigned(encoded_len));
    zyva_file_put_buffer(rs->f, XBZRLE.encoded_buf, size_t(encoded_len));
    bytes += size_t(encoded_len) + 1 + 2;
    xbzrle_counters.pages++;
    xbzrle_counters.bytes += int64_t(bytes);
    ram_counters.transferred += int64_t(bytes);
    return 1;
}

int ram_save_page(RAMState *rs, RAMBlock *block, uint64_t page, bool last_stage)
{
    uint64_t offset = page << RAM_PAGE_BITS;
    uint8_t *p = block->host + offset;
    trace_ram_save_page(block->idstr, offset, p);

    int pages = -1;
    bool send_async = true;
    uint64_t bytes_xmit = 0;
    int ret = ram_control_save_page(rs->f, block->offset, offset, RAM_PAGE_SIZE, &bytes_xmit);
    if (bytes_xmit) {
        ram_counters.transferred += int64_t(bytes_xmit);
        pages = 1;
    }

    xbzrle_cache_lock();
    uint64_t current_addr = block->offset + offset;
    if (ret != RAM_SAVE_CONTROL_NOT_SUPP) {
        if (ret != RAM_SAVE_CONTROL_DELAYED) {
            if (bytes_xmit > 0) {
                ram_counters.normal++;
            } else {
                ram_counters.duplicate++;
            }
        }
    } else {
        pages = save_zero_page(rs, block, offset);
        if (pages > 0) {
            xbzrle_cache_zero_page(rs, current_addr);
            ram_release_pages(block->idstr, offset, pages);
        } else if (!rs->ram_bulk_stage && !migration_in_postcopy() && migrate_use_xbzrle()) {
            pages = save_xbzrle_page(rs, &p, current_addr, block, offset, last_stage);
            // p may be the cache's copy, which the next delta changes
            // before a flush would send it.
            if (!last_stage) {
                send_async = false;
            }
        }
    }

    if (pages == -1) {
        ram_counters.transferred +=
            int64_t(save_page_header(rs, rs->f, block, offset | RAM_SAVE_FLAG_PAGE));
        if (send_async) {
            zyva_file_put_buffer_async(rs->f, p, RAM_PAGE_SIZE,
                                       migrate_release_ram() && migration_in_postcopy());
        } else {
            zyva_file_put_buffer(rs->f, p, RAM_PAGE_SIZE);
        }
        ram_counters.transferred += int64_t(RAM_PAGE_SIZE);
        pages = 1;
        ram_counters.normal++;
    }
    xbzrle_cache_unlock();
    return pages;
}

int ram_save_target_page(RAMState *rs, RAMBlock *block, uint64_t page, bool last_stage)
{
    if (!migration_bitmap_clear_dirty(rs, block, page)) {
        return 0;
    }
    int res;
    if (migrate_use_compression() && (rs->ram_bulk_stage || !migrate_use_xbzrle())) {
        res = compress_send_page(rs, block, page, last_stage);
    } else {
        res = ram_save_page(rs, block, page, last_stage);
    }
    if (res >= 0 && block->unsentmap) {
        clear_bit(page, block->unsentmap);
    }
    return res;
}

// ---- Page search ----

struct PageSearchStatus {
    RAMBlock *block;
    uint64_t page;
    // The search went past the last block once.
    bool complete_round;
};

// True with a dirty page at pss; false with *again telling whether the
// search goes on (it moved to the next block) or found nothing.
bool find_dirty_block(RAMState *rs, PageSearchStatus *pss, bool *again)
{
    pss->page = migration_bitmap_find_dirty(rs, pss->block, pss->page);
    if (pss->complete_round && pss->block == rs->last_seen_block && pss->page >= rs->last_page) {
        *again = false;
        return false;
    }
    *again = true;
    if ((pss->page << RAM_PAGE_BITS) < used_length(pss->block)) {
        return true;
    }
    pss->page = 0;
    pss->block = next_block(pss->block);
    if (!pss->block) {
        pss->block = first_block();
        pss->complete_round = true;
        rs->ram_bulk_stage = false;
        // Compression ends with the bulk stage when XBZRLE takes over.
        if (migrate_use_xbzrle()) {
            compress_flush(rs);
        }
    }
    return false;
}

RAMBlock *unqueue_page(RAMState *rs, uint64_t *offset)
{
    RAMBlock *block = nullptr;
    zyva_mutex_lock(&rs->src_page_req_mutex);
    if (!rs->src_page_requests.empty()) {
        RamPageRequest &entry = rs->src_page_requests.front();
        block = entry.rb;
        *offset = entry.offset;
        if (entry.len > RAM_PAGE_SIZE) {
            entry.len -= RAM_PAGE_SIZE;
            entry.offset += RAM_PAGE_SIZE;
        } else {
            memory_region_unref(block->mr);
            rs->src_page_requests.pop_front();
        }
    }
    zyva_mutex_unlock(&rs->src_page_req_mutex);
    return block;
}

bool get_queued_page(RAMState *rs, PageSearchStatus *pss)
{
    RAMBlock *block;
    uint64_t offset = 0;
    bool dirty = false;
    do {
        block = unqueue_page(rs, &offset);
        if (!block) {
            break;
        }
        uint64_t page = offset >> RAM_PAGE_BITS;
        // An empty request at the very end names no page of the block.
        dirty = block->bmap && offset < used_length(block) && test_bit(page, block->bmap);
        if (!dirty) {
            trace_get_queued_page_not_dirty(block->idstr, offset, page,
                                            block->unsentmap ? test_bit(page, block->unsentmap)
                                                             : 0);
        } else {
            trace_get_queued_page(block->idstr, offset, page);
        }
    } while (!dirty);

    if (!block) {
        return false;
    }
    // Requested pages first; the whole of RAM is no longer dirty.  As at
    // the first wrap, compression may end here: the workers' records of
    // the current block go before any other record.
    if (rs->ram_bulk_stage && migrate_use_xbzrle()) {
        compress_flush(rs);
    }
    rs->ram_bulk_stage = false;
    pss->block = block;
    pss->page = offset >> RAM_PAGE_BITS;
    return true;
}

// Sends the target pages from pss up to the end of their host page.
int ram_save_host_page(RAMState *rs, PageSearchStatus *pss, bool last_stage)
{
    uint64_t pagesize_bits = MAX(ram_block_page_size(pss->block) >> RAM_PAGE_BITS, size_t(1));
    int pages = 0;
    do {
        int tmppages = ram_save_target_page(rs, pss->block, pss->page, last_stage);
        if (tmppages < 0) {
            return tmppages;
        }
        pages += tmppages;
        pss->page++;
    } while ((pss->page & (pagesize_bits - 1)) &&
             offset_in_ramblock(pss->block, pss->page << RAM_PAGE_BITS));
    pss->page--;
    return pages;
}

// Pages sent, 0 when nothing is dirty, negative on a stream error.
int ram_find_and_save_block(RAMState *rs, bool last_stage)
{
    if (!ram_bytes_total()) {
        return 0;
    }
    PageSearchStatus pss{rs->last_seen_block, rs->last_page, false};
    if (!pss.block) {
        pss.block = first_block();
        // The wrapped search stops where it started: a null start (after a
        // reset) would never be met again and the search would not end.
        rs->last_seen_block = pss.block;
    }
    int pages = 0;
    bool again;
    do {
        again = true;
        bool found = get_queued_page(rs, &pss);
        if (!found) {
            found = find_dirty_block(rs, &pss, &again);
        }
        if (found) {
            pages = ram_save_host_page(rs, &pss, last_stage);
        }
    } while (!pages && again);

    rs->last_seen_block = pss.block;
    rs->last_page = pss.page;
    return pages;
}

// ---- Postcopy discard ----

uint64_t used_pages(RAMBlock *block)
{
    return used_length(block) >> RAM_PAGE_BITS;
}

// One pass of the host-page fix-up: every run (of sent pages in the
// unsent pass, of dirty pages in the dirty pass) that starts or ends
// inside a host page makes that whole host page unsent and dirty, so that
// the destination drops its part of it and gets all of it again.
void postcopy_chunk_host_pages_pass(MigrationState *ms, bool unsent_pass, RAMBlock *block,
                                    PostcopyDiscardState *pds)
{
    RAMState *rs = ram_state;
    const uint32_t pages = uint32_t(used_pages(block));
    const uint32_t host_ratio = uint32_t(block->page_size >> RAM_PAGE_BITS);
    uint32_t *unsentmap = block->unsentmap;
    uint32_t *bmap = block->bmap;

    uint32_t run_start =
        unsent_pass ? find_next_zero_bit(unsentmap, pages, 0) : find_next_bit(bmap, pages, 0);
    while (run_start < pages) {
        uint32_t run_end = unsent_pass ? find_next_bit(unsentmap, pages, run_start + 1)
                                       : find_next_zero_bit(bmap, pages, run_start + 1);
        uint32_t fixup = 0;
        bool do_fixup = false;
        if (run_start % host_ratio) {
            do_fixup = true;
            fixup = run_start - run_start % host_ratio;
        } else if (run_end < pages && run_end % host_ratio) {
            do_fixup = true;
            fixup = run_end - run_end % host_ratio;
        }
        uint32_t next = run_end;
        if (do_fixup) {
            uint32_t end = std::min(fixup + host_ratio, pages);
            // In the dirty pass a host page already unsent is discarded by
            // the unsent runs that follow.
            if (unsent_pass || !test_bit(fixup, unsentmap)) {
                postcopy_discard_send_range(ms, pds, fixup, end - fixup);
            }
            for (uint32_t page = fixup; page < end; page++) {
                set_bit(page, unsentmap);
                if (!test_and_set_bit(page, bmap)) {
                    rs->migration_dirty_pages++;
                }
            }
            next = end;
        }
        if (next >= pages) {
            break;
        }
        run_start = unsent_pass ? find_next_zero_bit(unsentmap, pages, next)
                                : find_next_bit(bmap, pages, next);
    }
}

// Whole host pages on blocks whose pages are larger than the target page,
// then unsent |= dirty: every page the destination must not keep.
int postcopy_chunk_host_pages(MigrationState *ms, RAMBlock *block)
{
    // Set up after the migration's start, or resized during it.
    if (!block->unsentmap || !block->bmap) {
        error_report("migration ram resized during precopy phase");
        return -EINVAL;
    }
    if (block->page_size > RAM_PAGE_SIZE) {
        PostcopyDiscardState *pds = postcopy_discard_send_init(ms, block->idstr);
        postcopy_chunk_host_pages_pass(ms, true, block, pds);
        postcopy_chunk_host_pages_pass(ms, false, block, pds);
        postcopy_discard_send_finish(ms, pds);
    }
    bitmap_or(block->unsentmap, block->unsentmap, block->bmap, int32_t(used_pages(block)));
    return 0;
}

void postcopy_send_discard_block(MigrationState *ms, RAMBlock *block)
{
    const uint32_t pages = uint32_t(used_pages(block));
    PostcopyDiscardState *pds = postcopy_discard_send_init(ms, block->idstr);
    for (uint32_t start = find_next_bit(block->unsentmap, pages, 0); start < pages;) {
        uint32_t end = find_next_zero_bit(block->unsentmap, pages, start + 1);
        postcopy_discard_send_range(ms, pds, start, end - start);
        if (end >= pages) {
            break;
        }
        start = find_next_bit(block->unsentmap, pages, end);
    }
    postcopy_discard_send_finish(ms, pds);
}

// ---- Set-up and clean-up ----

void xbzrle_cleanup()
{
    xbzrle_cache_lock();
    cache_fini(XBZRLE.cache);
    g_free(XBZRLE.encoded_buf);
    g_free(XBZRLE.current_buf);
    g_free(XBZRLE.zero_target_page);
    XBZRLE.cache = nullptr;
    XBZRLE.encoded_buf = nullptr;
    XBZRLE.current_buf = nullptr;
    XBZRLE.zero_target_page = nullptr;
    xbzrle_cache_unlock();
}

void ram_state_cleanup(RAMState **rsp)
{
    RAMState *rs = *rsp;
    if (!rs) {
        return;
    }
    rcu_read_lock();
    for (RamPageRequest &req : rs->src_page_requests) {
        memory_region_unref(req.rb->mr);
    }
    rcu_read_unlock();
    zyva_mutex_destroy(&rs->bitmap_mutex);
    zyva_mutex_destroy(&rs->src_page_req_mutex);
    delete rs;
    *rsp = nullptr;
}

int ram_state_init(RAMState **rsp)
{
    auto *rs = new (std::nothrow) RAMState{};
    if (!rs) {
        error_report("%s: Init ramstate fail", "ram_state_init");
        return -1;
    }
    zyva_mutex_init(&rs->bitmap_mutex);
    zyva_mutex_init(&rs->src_page_req_mutex);
    rs->migration_dirty_pages = ram_bytes_total() >> RAM_PAGE_BITS;
    ram_state_reset(rs);
    *rsp = rs;
    return 0;
}

int xbzrle_init()
{
    if (!migrate_use_xbzrle()) {
        return 0;
    }
    Error *local_err = nullptr;
    xbzrle_cache_lock();
    XBZRLE.zero_target_page = static_cast<uint8_t *>(g_try_malloc0(RAM_PAGE_SIZE));
    if (!XBZRLE.zero_target_page) {
        error_report("%s: Error allocating zero page", "xbzrle_init");
        goto err_out;
    }
    XBZRLE.cache = cache_init(migrate_xbzrle_cache_size(), RAM_PAGE_SIZE, &local_err);
    if (!XBZRLE.cache) {
        error_report_err(local_err);
        goto free_zero_page;
    }
    XBZRLE.encoded_buf = static_cast<uint8_t *>(g_try_malloc0(RAM_PAGE_SIZE));
    if (!XBZRLE.encoded_buf) {
        error_report("%s: Error allocating encoded_buf", "xbzrle_init");
        goto free_cache;
    }
    XBZRLE.current_buf = static_cast<uint8_t *>(g_try_malloc(RAM_PAGE_SIZE));
    if (!XBZRLE.current_buf) {
        error_report("%s: Error allocating current_buf", "xbzrle_init");
        goto free_encoded_buf;
    }
    xbzrle_cache_unlock();
    return 0;

free_encoded_buf:
    g_free(XBZRLE.encoded_buf);
    XBZRLE.encoded_buf = nullptr;
free_cache:
    cache_fini(XBZRLE.cache);
    XBZRLE.cache = nullptr;
free_zero_page:
    g_free(XBZRLE.zero_target_page);
    XBZRLE.zero_target_page = nullptr;
err_out:
    xbzrle_cache_unlock();
    return -ENOMEM;
}

void ram_init_bitmaps(RAMState *rs)
{
    BigLockIfNeeded big_lock;
    ram_list_lock();
    rcu_read_lock();
    if (ram_bytes_total()) {
        RAMBlock *block;
        RAMBLOCK_FOREACH(block)
        {
            uint64_t pages = block->max_length >> RAM_PAGE_BITS;
            block->bmap = g_new0(uint32_t, bits_to_words(pages));
            bitmap_set(block->bmap, 0, int32_t(pages));
            if (migrate_postcopy_ram()) {
                block->unsentmap = g_new0(uint32_t, bits_to_words(pages));
                bitmap_set(block->unsentmap, 0, int32_t(pages));
            }
        }
    }
    ram_list_unlock();
    memory_global_dirty_log_start();
    migration_bitmap_sync(rs);
    rcu_read_unlock();
}

int ram_init_all(RAMState **rsp)
{
    if (ram_state_init(rsp)) {
        return -1;
    }
    if (xbzrle_init()) {
        ram_state_cleanup(rsp);
        return -1;
    }
    ram_init_bitmaps(*rsp);
    return 0;
}

// ---- Handler operations ----

int ram_save_setup(ZYVAFile *f, void *opaque)
{
    auto **rsp = static_cast<RAMState **>(opaque);
    // COLO goes on with the state of its first run: a state that still
    // exists is that one (every save's clean-up frees it), whatever the
    // migration's status says meanwhile (a failover or the program's end
    // may move it on from another thread).
    if (!*rsp && ram_init_all(rsp) != 0) {
        return -1;
    }
    (*rsp)->f = f;

    rcu_read_lock();
    zyva_file_put_be64(f, ram_bytes_total() | RAM_SAVE_FLAG_MEM_SIZE);
    RAMBlock *block;
    RAMBLOCK_FOREACH(block)
    {
        zyva_file_put_counted_string(f, block->idstr);
        zyva_file_put_be64(f, used_length(block));
        if (migrate_postcopy_ram() && block->page_size != ram_page_size_host()) {
            zyva_file_put_be64(f, block->page_size);
        }
    }
    rcu_read_unlock();

    compress_workers_start(f);
    ram_control_before_iterate(f, RAM_CONTROL_SETUP);
    ram_control_after_iterate(f, RAM_CONTROL_SETUP);
    zyva_file_put_be64(f, RAM_SAVE_FLAG_EOS);
    return 0;
}

int ram_save_iterate(ZYVAFile *f, void *opaque)
{
    RAMState *rs = *static_cast<RAMState **>(opaque);
    int done = 0;

    rcu_read_lock();
    if (ram_list.version.load() != rs->last_version) {
        ram_state_reset(rs);
    }
    ram_control_before_iterate(f, RAM_CONTROL_ROUND);

    int64_t t0 = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME);
    for (int i = 0; !zyva_file_rate_limit(f); i++) {
        int pages = ram_find_and_save_block(rs, false);
        if (pages == 0) {
            done = 1;
            break;
        }
        if (pages < 0) {
            break;
        }
        rs->iterations++;
        if ((i & 63) == 0) {
            int64_t ms = (zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) - t0) / 1000000;
            if (ms > MAX_WAIT_MS) {
                trace_ram_save_iterate_big_wait(uint64_t(ms), i);
                break;
            }
        }
    }
    compress_flush(rs);
    rcu_read_unlock();

    ram_control_after_iterate(f, RAM_CONTROL_ROUND);
    zyva_file_put_be64(f, RAM_SAVE_FLAG_EOS);
    ram_counters.transferred += 8;

    int ret = zyva_file_get_error(f);
    return ret < 0 ? ret : done;
}

int ram_save_complete(ZYVAFile *f, void *opaque)
{
    RAMState *rs = *static_cast<RAMState **>(opaque);
    rcu_read_lock();
    if (!migration_in_postcopy()) {
        migration_bitmap_sync(rs);
    }
    ram_control_before_iterate(f, RAM_CONTROL_FINISH);
    // COLO keeps the cache for its next checkpoint.
    bool last_stage = !migration_in_colo_state();
    while (ram_find_and_save_block(rs, last_stage) > 0) {
    }
    compress_flush(rs);
    ram_control_after_iterate(f, RAM_CONTROL_FINISH);
    rcu_read_unlock();
    zyva_file_put_be64(f, RAM_SAVE_FLAG_EOS);
    return 0;
}

void ram_save_pending(ZYVAFile *f, void *opaque, uint64_t max_size, uint64_t *res_precopy_only,
                      uint64_t *res_compatible, uint64_t *res_postcopy_only)
{
    RAMState *rs = *static_cast<RAMState **>(opaque);
    uint64_t remaining_size = rs->migration_dirty_pages * RAM_PAGE_SIZE;
    if (!migration_in_postcopy() && remaining_size < max_size) {
        BigLockIfNeeded big_lock;
        rcu_read_lock();
        migration_bitmap_sync(rs);
        rcu_read_unlock();
        remaining_size = rs->migration_dirty_pages * RAM_PAGE_SIZE;
    }
    if (migrate_postcopy_ram()) {
        *res_compatible += remaining_size;
    } else {
        *res_precopy_only += remaining_size;
    }
}

void ram_save_cleanup(void *opaque)
{
    auto **rsp = static_cast<RAMState **>(opaque);
    // Every save ends here, including those whose setup never ran.
    if (!*rsp) {
        return;
    }
    {
        BigLockIfNeeded big_lock;
        memory_global_dirty_log_stop();
    }
    rcu_read_lock();
    RAMBlock *block;
    RAMBLOCK_FOREACH(block)
    {
        g_free(block->bmap);
        block->bmap = nullptr;
        g_free(block->unsentmap);
        block->unsentmap = nullptr;
    }
    rcu_read_unlock();
    xbzrle_cleanup();
    compress_workers_stop();
    ram_state_cleanup(rsp);
}

bool ram_has_postcopy(void *)
{
    return migrate_postcopy_ram();
}

constexpr SaveVMHandlers savevm_ram_handlers = {
    .save_state = nullptr,
    .save_cleanup = ram_save_cleanup,
    .save_live_complete_postcopy = ram_save_complete,
    .save_live_complete_precopy = ram_save_complete,
    .is_active = nullptr,
    .has_postcopy = ram_has_postcopy,
    .is_active_iterate = nullptr,
    .save_live_iterate = ram_save_iterate,
    .save_setup = ram_save_setup,
    .save_live_pending = ram_save_pending,
    .load_state = ram_load,
    .load_setup = ram_load_setup,
    .load_cleanup = ram_load_cleanup,
};

} // namespace

size_t save_page_header(RAMState *rs, ZYVAFile *f, RAMBlock *block, uint64_t offset)
{
    if (block == rs->last_sent_block) {
        offset |= RAM_SAVE_FLAG_CONTINUE;
    }
    zyva_file_put_be64(f, offset);
    size_t size = 8;
    if (!(offset & RAM_SAVE_FLAG_CONTINUE)) {
        size_t len = strlen(block->idstr);
        zyva_file_put_byte(f, int(len));
        zyva_file_put_buffer(f, reinterpret_cast<const uint8_t *>(block->idstr), len);
        size += 1 + len;
        rs->last_sent_block = block;
    }
    return size;
}

namespace {

// The test of a guest page, which the running guest may store to meanwhile
// (a page written after it was read is dirty and sent again): the thread
// sanitizer's suppressions name this leaf, which reads nothing else.
ZYVA_TSAN_LEAF bool guest_page_is_zero(const uint8_t *page)
{
    return buffer_is_zero(page, RAM_PAGE_SIZE);
}

} // namespace

int save_zero_page(RAMState *rs, RAMBlock *block, uint64_t offset)
{
    if (!guest_page_is_zero(block->host + offset)) {
        return -1;
    }
    ram_counters.duplicate++;
    ram_counters.transferred +=
        int64_t(save_page_header(rs, rs->f, block, offset | RAM_SAVE_FLAG_ZERO));
    zyva_file_put_byte(rs->f, 0);
    ram_counters.transferred += 1;
    return 1;
}

void ram_release_pages(const char *rbname, uint64_t offset, int pages)
{
    if (!migrate_release_ram() || !migration_in_postcopy()) {
        return;
    }
    ram_discard_range(rbname, offset, size_t(pages) << RAM_PAGE_BITS);
}

void ram_migration_init()
{
    zyva_mutex_init(&XBZRLE.lock);
    register_savevm_live(nullptr, "ram", 0, RAM_SAVE_VERSION, &savevm_ram_handlers, &ram_state);
}

uint64_t ram_bytes_total()
{
    uint64_t total = 0;
    rcu_read_lock();
    RAMBlock *block;
    RAMBLOCK_FOREACH(block)
    {
        total += used_length(block);
    }
    rcu_read_unlock();
    return total;
}

uint64_t ram_bytes_remaining()
{
    return ram_state ? ram_state->migration_dirty_pages.load() * RAM_PAGE_SIZE : 0;
}

uint64_t ram_pagesize_summary()
{
    uint64_t summary = 0;
    rcu_read_lock();
    RAMBlock *block;
    RAMBLOCK_FOREACH(block)
    {
        summary |= block->page_size;
    }
    rcu_read_unlock();
    return summary;
}

int xbzrle_cache_resize(int64_t new_size, Error **errp)
{
    if (new_size == migrate_xbzrle_cache_size()) {
        return 0;
    }
    int ret = 0;
    xbzrle_cache_lock();
    if (XBZRLE.cache) {
        PageCache *new_cache = cache_init(new_size, RAM_PAGE_SIZE, errp);
        if (!new_cache) {
            ret = -1;
        } else {
            cache_fini(XBZRLE.cache);
            XBZRLE.cache = new_cache;
        }
    }
    xbzrle_cache_unlock();
    return ret;
}

int ram_save_queue_pages(const char *rbname, uint64_t start, uint64_t len)
{
    RAMState *rs = ram_state;
    ram_counters.postcopy_requests++;
    if (!rs) {
        error_report("ram_save_queue_pages no previous block");
        return -1;
    }
    rcu_read_lock();
    RAMBlock *ramblock;
    if (!rbname) {
        ramblock = rs->last_req_rb;
        if (!ramblock) {
            error_report("ram_save_queue_pages no previous block");
            rcu_read_unlock();
            return -1;
        }
    } else {
        ramblock = ram_block_by_name(rbname);
        if (!ramblock) {
            error_report("ram_save_queue_pages no block '%s'", rbname);
            rcu_read_unlock();
            return -1;
        }
        rs->last_req_rb = ramblock;
    }
    trace_ram_save_queue_pages(ramblock->idstr, size_t(start), size_t(len));
    // Both come from the destination: their sum may wrap.
    uint64_t used = used_length(ramblock);
    if (start > used || len > used - start) {
        error_report("%s request overrun start=%llx len=%llx blocklen=%llx", "ram_save_queue_pages",
                     (unsigned long long)start, (unsigned long long)len, (unsigned long long)used);
        rcu_read_unlock();
        return -1;
    }
    memory_region_ref(ramblock->mr);
    zyva_mutex_lock(&rs->src_page_req_mutex);
    rs->src_page_requests.push_back({ramblock, start, len});
    zyva_mutex_unlock(&rs->src_page_req_mutex);
    rcu_read_unlock();
    return 0;
}

int ram_postcopy_send_discard_bitmap(MigrationState *ms)
{
    RAMState *rs = ram_state;
    // No RAM handler set up: nothing was sent, nothing is stale.
    if (!rs) {
        return 0;
    }
    rcu_read_lock();
    migration_bitmap_sync(rs);
    // The pages sent from here on go in postcopy: the search starts over.
    rs->last_seen_block = nullptr;
    rs->last_sent_block = nullptr;
    rs->last_page = 0;

    RAMBlock *block;
    RAMBLOCK_FOREACH(block)
    {
        int ret = postcopy_chunk_host_pages(ms, block);
        if (ret) {
            rcu_read_unlock();
            return ret;
        }
    }
    trace_ram_postcopy_send_discard_bitmap();
    RAMBLOCK_FOREACH(block)
    {
        postcopy_send_discard_block(ms, block);
    }
    rcu_read_unlock();
    return 0;
}

void ram_release_sent_memory()
{
    rcu_read_lock();
    RAMBlock *block;
    RAMBLOCK_FOREACH(block)
    {
        if (!block->bmap) {
            continue;
        }
        const uint32_t pages = uint32_t(used_pages(block));
        for (uint32_t start = find_next_zero_bit(block->bmap, pages, 0); start < pages;) {
            uint32_t end = find_next_bit(block->bmap, pages, start + 1);
            // A host that cannot discard keeps the memory.
            ram_discard_range(block->idstr, uint64_t(start) << RAM_PAGE_BITS,
                              size_t(end - start) << RAM_PAGE_BITS);
            if (end >= pages) {
                break;
            }
            start = find_next_zero_bit(block->bmap, pages, end);
        }
    }
    rcu_read_unlock();
}

int ram_postcopy_incoming_init(MigrationIncomingState *mis)
{
    return postcopy_ram_incoming_init(mis, ram_end_page());
}

int ram_discard_range(const char *rbname, uint64_t start, size_t length)
{
    trace_ram_discard_range(rbname, start, length);
    rcu_read_lock();
    RAMBlock *rb = ram_block_by_name(rbname);
    if (!rb) {
        error_report("ram_discard_range: Failed to find block '%s'", rbname);
        rcu_read_unlock();
        return -1;
    }
    if (rb->receivedmap) {
        bitmap_clear(rb->receivedmap, int32_t(start >> RAM_PAGE_BITS),
                     int32_t(length >> RAM_PAGE_BITS));
    }
    int ret = ram_block_discard_range(rb, start, length);
    rcu_read_unlock();
    return ret;
}
