// What the RAM handler's sending side, loading side and worker threads
// share.
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <deque>

#include "util/thread.h"

struct RAMBlock;
struct ZYVAFile;

// A page range asked for by the return path; the block's region is
// referenced while queued.
struct RamPageRequest {
    RAMBlock *rb;
    uint64_t offset;
    uint64_t len;
};

// One outgoing RAM migration, from setup to clean-up.
struct RAMState {
    ZYVAFile *f;
    // Where the last search stopped.
    RAMBlock *last_seen_block;
    uint64_t last_page;
    // The block of the last page record written: a record in it carries
    // the continue flag instead of the id.
    RAMBlock *last_sent_block;
    uint32_t last_version;
    // The first pass: every page is dirty, no bitmap search needed.
    bool ram_bulk_stage;
    // Sync periods in a row in which the guest dirtied more than half of
    // what was sent.
    int dirty_rate_high_cnt;
    // The current sync period: start (ms), bytes sent before it, pages
    // dirtied in it.
    int64_t time_last_bitmap_sync;
    uint64_t bytes_xfer_prev;
    uint64_t num_dirty_pages_period;
    uint64_t xbzrle_cache_miss_prev;
    uint64_t iterations_prev;
    uint64_t iterations;
    // Set bits of the block bitmaps; read by query-migrate.
    std::atomic<uint64_t> migration_dirty_pages;
    ZyvaMutex bitmap_mutex;
    RAMBlock *last_req_rb;
    // Guards src_page_requests, which the return path appends to.
    ZyvaMutex src_page_req_mutex;
    std::deque<RamPageRequest> src_page_requests;
};

// Writes a page record's header (the block id unless it is the block of
// the last record): its byte count.
size_t save_page_header(RAMState *rs, ZYVAFile *f, RAMBlock *block, uint64_t offset);
// Compresses one page into f as a COMPRESS_PAGE record, header included:
// the bytes written, or -EIO after "compressed data failed!" with nothing
// written.
ssize_t compress_page_record(RAMState *rs, ZYVAFile *f, RAMBlock *block, uint64_t offset,
                             const uint8_t *page);
// Drops sent pages from guest memory when release-ram is on in postcopy.
void ram_release_pages(const char *rbname, uint64_t offset, int pages);
// A ZERO record when the page is all zero: 1, else -1.
int save_zero_page(RAMState *rs, RAMBlock *block, uint64_t offset);

// Compression workers of the sending side (only with compress on).
// f is the outgoing stream, whose error a failing worker sets.
void compress_workers_start(ZYVAFile *f);
void compress_workers_stop();
// Waits for every worker and moves their output into rs->f.
void compress_flush(RAMState *rs);
// Pages sent (1), 0, or -1 on a stream error.
int compress_send_page(RAMState *rs, RAMBlock *block, uint64_t page, bool last_stage);

// Decompression workers of the loading side (only with compress on).
void decompress_workers_start();
void decompress_workers_stop();
// Reads len compressed bytes from f and has a worker inflate them to host.
void decompress_page_async(ZYVAFile *f, void *host, int len);
// Waits until every worker is idle: 0, or -EINVAL after "Failed to
// decompress page data" when some page failed since the last wait.
int decompress_wait();

// The handler's load operations.
int ram_load_setup(ZYVAFile *f, void *opaque);
int ram_load_cleanup(void *opaque);
int ram_load(ZYVAFile *f, void *opaque, int version_id);
// Whether decompression workers run (load set-up found compress on).
bool decompress_workers_running();
