// The mirror job and its "mirror_top" filter: a dirty bitmap on the source
// records what the target still lacks; the job copies dirty granules with
// up to 16 operations in flight, announces ready once clean and flushed,
// and follows the guest's writes until completed or cancelled.
#include "util/osdep.h"

#include "block/mirror.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/commit.h"
#include "block/dirty-bitmap.h"
#include "trace/trace-block.h"
#include "util/bitmap.h"
#include "util/bitops.h"
#include "util/coroutine.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/oslib.h"
#include "util/ratelimit.h"

namespace {

constexpr int MAX_IN_FLIGHT = 16;
constexpr int64_t MAX_IO_BYTES = 1 << 20;
// With the default buffer, sixteen operations of MAX_IO_BYTES each, 16 MiB together, use it up
// exactly.
constexpr int64_t DEFAULT_MIRROR_BUF_SIZE = 16 * MAX_IO_BYTES;

// The free list needs no memory of its own: the link sits in the first bytes of each free granule
// of the copy buffer and is overwritten once data is read into that granule.
struct MirrorBuffer {
    MirrorBuffer *next;
};

// common has to stay the first member, because the job callbacks get a BlockJob pointer and cast
// it straight to this type.
struct MirrorBlockJob {
    BlockJob common;
    RateLimiter limit;
    BlockBackend *target;
    BlockNode *mirror_top_bs;
    BlockNode *source;
    // Null makes mirror_dirty_init() look at the whole chain. For an active commit it is the same
    // node as the target.
    BlockNode *base;
    char *replaces;
    // Resolved from replaces in mirror_complete(), which also takes a reference and blocks other
    // operations on the node. mirror_exit() undoes both.
    BlockNode *to_replace;
    Error *replace_blocker;
    bool is_none_mode;
    MirrorBackingMode backing_mode;
    BlockdevOnError on_source_error, on_target_error;
    // Set once the target has been flushed with nothing dirty and nothing in flight, and cleared
    // by any I/O error. New guest writes do not clear it, so a job that is catching up still
    // accepts mirror_complete().
    bool synced;
    // A request only: the main loop acts on it when no granule is dirty and no operation is
    // running.
    bool should_complete;
    int64_t granularity;
    // A multiple of granularity, so the buffer splits evenly into the chunks of the free list.
    size_t buf_size;
    int64_t bdev_length;
    // A granule's bit is cleared when a run claims it, not when its copy ends. Failed operations
    // set it again, so a retry finds the range.
    DirtyBitmap *dirty_bitmap;
    DirtyBitmapIter *dbi;
    uint8_t *buf;
    MirrorBuffer *buf_free;
    MirrorBuffer **buf_free_tail;
    int buf_free_count;
    uint64_t last_pause_ns;
    // One bit per granule that a run has claimed. It stops two operations from working on the same
    // granule at once, where the older data could reach the target last.
    uint32_t *in_flight_bitmap;
    int in_flight;
    int64_t bytes_in_flight;
    // The first error that the error policy reported, as a negative errno. Completions set it and
    // the main loop turns it into the job's result.
    int ret;
    bool unmap;
    // True only while the coroutine is parked in mirror_wait_for_io(), which tells
    // mirror_iteration_done() that it may enter it.
    bool waiting_for_io;
    int target_cluster_size;
    int max_iov;
    // Keeps the zero writes of mirror_dirty_init() out of the progress counter, since the same
    // ranges may be copied and counted later.
    bool initial_zeroing_ongoing;
};

// One operation, allocated when it starts and freed by mirror_iteration_done(). A copy keeps the
// same object for its read and its write. Zero and discard operations leave qiov without entries,
// so they give no chunks back.
struct MirrorOp {
    MirrorBlockJob *s;
    IOVector qiov;
    int64_t offset;
    uint64_t bytes;
};

// What one stretch of a run needs on the target. Only COPY reads the source and takes chunks from
// the buffer.
enum class OpKind { COPY, ZERO, DISCARD };

int64_t now_ns()
{
    return zyva_clock_get_ns(ZYVA_CLOCK_REALTIME);
}

// Upper limit for one data operation. A 64 MiB buffer gives 64 / 16 = 4 MiB, while a 4 MiB buffer
// would give 256 KiB and is raised to 1 MiB; mirror_do_read() then caps the size by the buffer
// itself.
int64_t mirror_max_io(const MirrorBlockJob *s)
{
    return std::max<int64_t>(int64_t(s->buf_size) / MAX_IN_FLIGHT, MAX_IO_BYTES);
}

// The most one iteration copies: the buffer and, under a speed limit, one
// slice's quota (at least a granule), so that the job sleeps, and so passes
// a pause point, at least once a slice.
int64_t mirror_max_run(const MirrorBlockJob *s)
{
    int64_t run = int64_t(s->buf_size);
    if (s->common.speed) {
        // With 64 KiB granules, a quota of 100 KiB rounds down to 64 KiB. A quota of 40 KiB rounds
        // down to 0, and the max() below lifts it to one granule so that the job still advances.
        int64_t quota = ZYVA_ALIGN_DOWN(s->limit.slice_quota, s->granularity);
        run = std::min(run, std::max(quota, s->granularity));
    }
    return run;
}

BlockErrorAction mirror_error_action(MirrorBlockJob *s, bool read, int error)
{
    // After an error the target must be flushed again before it counts as in sync, and
    // mirror_complete() is refused until then.
    s->synced = false;
    return block_job_error_action(&s->common, read ? s->on_source_error : s->on_target_error, read,
                                  error);
}

// Appends a chunk at the tail. The tail pointer addresses the link to fill in, either buf_free
// itself or the last chunk's next, so an empty list needs no special case.
void free_chunk_push(MirrorBlockJob *s, void *base)
{
    auto *buf = static_cast<MirrorBuffer *>(base);
    buf->next = nullptr;
    *s->buf_free_tail = buf;
    s->buf_free_tail = &buf->next;
    s->buf_free_count++;
}

// Takes the chunk at the head. The list must not be empty; mirror_do_read() waits on
// buf_free_count before it calls this.
void *free_chunk_pop(MirrorBlockJob *s)
{
    MirrorBuffer *buf = s->buf_free;
    s->buf_free = buf->next;
    if (!s->buf_free) {
        // The popped chunk held the link that the tail pointed to. Without this reset the next
        // push would write into a chunk that is now in use and the list head would stay null.
        s->buf_free_tail = &s->buf_free;
    }
    s->buf_free_count--;
    return buf;
}

// The common end of every operation, good or bad: it returns the chunks, frees the granules for
// other runs, counts progress and wakes the coroutine. op is gone afterwards, so callers must not
// touch it again.
void mirror_iteration_done(MirrorOp *op, int ret)
{
    MirrorBlockJob *s = op->s;
    trace_mirror_iteration_done(s, op->offset, op->bytes, ret);
    s->in_flight--;
    s->bytes_in_flight -= int64_t(op->bytes);
    for (int i = 0; i < op->qiov.niov; i++) {
        free_chunk_push(s, op->qiov.iov[i].iov_base);
    }
    int64_t chunk = op->offset / s->granularity;
    // Rounded up, as an operation at the end of the device can stop inside a granule. With 64 KiB
    // granules, 100 KiB at offset 192 KiB clears the two bits 3 and 4.
    int64_t nb = DIV_ROUND_UP(int64_t(op->bytes), s->granularity);
    bitmap_clear(s->in_flight_bitmap, int32_t(chunk), int32_t(nb));
    if (ret >= 0 && !s->initial_zeroing_ongoing) {
        s->common.offset += int64_t(op->bytes);
    }
    zyva_iovec_destroy(&op->qiov);
    g_free(op);
    // Comes last because the coroutine may run at once, and it has to see the counters, the free
    // list and the bitmap already updated.
    if (s->waiting_for_io) {
        zyva_coroutine_enter(s->common.co);
    }
}

// Ends copies as well as zero and discard operations. On failure the range is marked dirty before
// mirror_iteration_done() can wake the coroutine, so the main loop cannot take the target for
// complete.
void mirror_write_complete(void *opaque, int ret)
{
    auto *op = static_cast<MirrorOp *>(opaque);
    MirrorBlockJob *s = op->s;
    aio_context_acquire(blk_get_aio_context(s->common.blk));
    if (ret < 0) {
        bdrv_set_dirty_bitmap(s->dirty_bitmap, op->offset, int64_t(op->bytes));
        BlockErrorAction action = mirror_error_action(s, false, -ret);
        // Only the first reported error is kept. Under any other action ret stays untouched, and
        // the dirty bits set above let the main loop try the range again.
        if (action == BLOCK_ERROR_ACTION_REPORT && s->ret >= 0) {
            s->ret = ret;
        }
    }
    AioContext *ctx = blk_get_aio_context(s->common.blk);
    mirror_iteration_done(op, ret);
    aio_context_release(ctx);
}

// Second half of a copy: a good read passes the same op and buffers on to the write, and the
// operation stays counted in in_flight until that write ends. A failed read ends here with its
// range dirty again.
void mirror_read_complete(void *opaque, int ret)
{
    auto *op = static_cast<MirrorOp *>(opaque);
    MirrorBlockJob *s = op->s;
    AioContext *ctx = blk_get_aio_context(s->common.blk);
    aio_context_acquire(ctx);
    if (ret < 0) {
        bdrv_set_dirty_bitmap(s->dirty_bitmap, op->offset, int64_t(op->bytes));
        BlockErrorAction action = mirror_error_action(s, true, -ret);
        if (action == BLOCK_ERROR_ACTION_REPORT && s->ret >= 0) {
            s->ret = ret;
        }
        mirror_iteration_done(op, ret);
    } else {
        blk_aio_pwritev(s->target, op->offset, &op->qiov, 0, mirror_write_complete, op);
    }
    aio_context_release(ctx);
}

// Parks the job coroutine until some operation finishes. At least one must be in flight, or
// nothing would wake it. One wake-up does not promise that the caller's condition holds, so
// callers test it again in a loop.
void mirror_wait_for_io(MirrorBlockJob *s)
{
    g_assert(!s->waiting_for_io);
    s->waiting_for_io = true;
    zyva_coroutine_yield();
    s->waiting_for_io = false;
}

void mirror_wait_for_all_io(MirrorBlockJob *s)
{
    while (s->in_flight > 0) {
        mirror_wait_for_io(s);
    }
}

// Starts a copy; returns the bytes it covers.
uint64_t mirror_do_read(MirrorBlockJob *s, int64_t offset, uint64_t bytes)
{
    // Three limits apply: the chunks that exist, one vector entry per granule up to max_iov, and
    // the end of the device. With 64 KiB granules and a max_iov of 8, a 1 MiB request is cut to
    // 512 KiB; the caller goes on from the returned length.
    bytes = std::min<uint64_t>(bytes, s->buf_size);
    bytes = std::min<uint64_t>(bytes, uint64_t(s->granularity) * uint64_t(s->max_iov));
    bytes = std::min<uint64_t>(bytes, uint64_t(s->bdev_length - offset));
    g_assert(bytes);
    g_assert(bytes < BDRV_REQUEST_MAX_BYTES);
    int64_t nb_chunks = DIV_ROUND_UP(int64_t(bytes), s->granularity);
    // Chunks come back only as operations finish. The cap by buf_size above means the request
    // never needs more chunks than the buffer has, so the wait can end.
    while (s->buf_free_count < nb_chunks) {
        trace_mirror_yield_in_flight(s, offset, s->in_flight);
        mirror_wait_for_io(s);
    }
    auto *op = g_new0(MirrorOp, 1);
    op->s = s;
    op->offset = offset;
    op->bytes = bytes;
    zyva_iovec_init(&op->qiov, int32_t(nb_chunks));
    uint64_t remaining = bytes;
    while (nb_chunks-- > 0) {
        void *chunk = free_chunk_pop(s);
        // Only the last entry can be short: 100 KiB with 64 KiB granules becomes entries of 64 and
        // 36 KiB.
        size_t len = size_t(std::min<uint64_t>(uint64_t(s->granularity), remaining));
        zyva_iovec_add(&op->qiov, chunk, len);
        remaining -= len;
    }
    s->in_flight++;
    s->bytes_in_flight += int64_t(bytes);
    trace_mirror_one_iteration(s, offset, bytes);
    blk_aio_preadv(s->common.blk, offset, &op->qiov, 0, mirror_read_complete, op);
    return bytes;
}

// Writes to the target without a read, so completion goes straight to mirror_write_complete(). The
// length is narrowed to int for the block layer, so callers must keep bytes within that range.
void mirror_do_zero_or_discard(MirrorBlockJob *s, int64_t offset, uint64_t bytes, bool discard)
{
    auto *op = g_new0(MirrorOp, 1);
    op->s = s;
    op->offset = offset;
    op->bytes = bytes;
    zyva_iovec_init(&op->qiov, 1);
    s->in_flight++;
    s->bytes_in_flight += int64_t(bytes);
    if (discard) {
        blk_aio_pdiscard(s->target, offset, int(bytes), mirror_write_complete, op);
    } else {
        blk_aio_pwrite_zeroes(s->target, offset, int(bytes),
                              s->unmap ? int(BDRV_REQ_ALLOW_UNMAP) : 0, mirror_write_complete, op);
    }
}

// Whether (offset, bytes) are whole target clusters.
bool cluster_aligned(MirrorBlockJob *s, int64_t offset, int64_t bytes)
{
    int64_t c = s->target_cluster_size;
    // A tail that reaches the end of the device counts as whole. With 64 KiB clusters and a 100
    // KiB device, 36 KiB at offset 64 KiB passes, but 36 KiB at offset 0 does not.
    return offset % c == 0 && (bytes % c == 0 || offset + bytes == s->bdev_length);
}

// Claims one run of dirty granules and starts the operations for it, without waiting for them to
// finish. At least one granule must be dirty, otherwise the assertion after the iterator restart
// fails. Returns how long the caller should sleep to keep to the speed limit, 0 if there is none.
uint64_t mirror_iteration(MirrorBlockJob *s)
{
    BlockNode *source = s->source;
    int64_t offset;
    uint64_t delay_ns = 0;
    int64_t granularity = s->granularity;

    bdrv_dirty_bitmap_lock(s->dirty_bitmap);
    offset = bdrv_dirty_iter_next(s->dbi);
    // The iterator has passed the last dirty granule, but guest writes or failed operations may
    // have dirtied earlier ones, so the search starts again from 0.
    if (offset < 0) {
        bdrv_set_dirty_iter(s->dbi, 0);
        offset = bdrv_dirty_iter_next(s->dbi);
        trace_mirror_restart_iter(s, bdrv_get_dirty_count(s->dirty_bitmap));
        g_assert(offset >= 0);
    }
    bdrv_dirty_bitmap_unlock(s->dirty_bitmap);

    int64_t first_chunk = offset / granularity;
    // The granule was written again while its previous copy is still running. A second copy now
    // could be overtaken by the first, leaving old data on the target.
    while (test_bit(uint64_t(first_chunk), s->in_flight_bitmap)) {
        trace_mirror_yield_in_flight(s, offset, s->in_flight);
        mirror_wait_for_io(s);
    }
    // A good place to pause, as nothing has been claimed yet: the dirty bits are still set and no
    // in-flight bit is.
    block_job_pause_point(&s->common);

    // Extend the run over consecutive dirty granules not in flight.
    int64_t max_run = mirror_max_run(s);
    bdrv_dirty_bitmap_lock(s->dirty_bitmap);
    int nb_chunks = 1;
    while (int64_t(nb_chunks) * granularity < max_run) {
        int64_t next_dirty;
        int64_t next_offset = offset + int64_t(nb_chunks) * granularity;
        int64_t next_chunk = next_offset / granularity;
        if (next_offset >= s->bdev_length ||
            !bdrv_get_dirty_locked(source, s->dirty_bitmap, next_offset)) {
            break;
        }
        if (test_bit(uint64_t(next_chunk), s->in_flight_bitmap)) {
            break;
        }
        // Each granule added is also taken from the iterator, so that the next call resumes behind
        // this run rather than inside it.
        next_dirty = bdrv_dirty_iter_next(s->dbi);
        if (next_dirty > next_offset || next_dirty < 0) {
            // The iterator lags: bring it to the granule just added.
            bdrv_set_dirty_iter(s->dbi, next_offset);
            next_dirty = bdrv_dirty_iter_next(s->dbi);
        }
        g_assert(next_dirty == next_offset);
        nb_chunks++;
    }
    // Writes that arrive during the block status below mark it again.
    bdrv_reset_dirty_bitmap_locked(s->dirty_bitmap, offset, int64_t(nb_chunks) * granularity);
    bdrv_dirty_bitmap_unlock(s->dirty_bitmap);

    // Marked for the whole run before the block status query, during which other writes can come
    // in. Each operation clears the bits of its own part when it ends.
    bitmap_set(s->in_flight_bitmap, int32_t(offset / granularity), nb_chunks);
    // Splits the run into stretches that share one status. Each pass starts one operation and
    // moves offset past what it covers, which can be less than was asked for.
    while (nb_chunks > 0 && offset < s->bdev_length) {
        int64_t io_bytes = int64_t(nb_chunks) * granularity;
        int64_t io_bytes_acct;
        int64_t max_io = mirror_max_io(s);
        OpKind kind = OpKind::COPY;
        int ret =
            bdrv_block_status_above(source, nullptr, offset, io_bytes, &io_bytes, nullptr, nullptr);
        if (ret < 0) {
            // When the status is unknown the range is copied like data, which is correct for any
            // content; a real fault then shows up as a read error and goes through the error
            // policy.
            io_bytes = std::min<int64_t>(int64_t(nb_chunks) * granularity, max_io);
        } else if (ret & BDRV_BLOCK_HAS_DATA) {
            io_bytes = std::min(io_bytes, max_io);
        }
        // Operations cover whole granules. If the status reports 100 KiB of zeroes with 64 KiB
        // granules, 64 KiB are zeroed. The next pass sees 36 KiB, which rounds to 0 and is raised
        // to one granule below, and that mixed granule is copied.
        io_bytes -= io_bytes % granularity;
        if (io_bytes < granularity) {
            io_bytes = granularity;
        } else if (ret >= 0 && !(ret & BDRV_BLOCK_HAS_DATA) &&
                   cluster_aligned(s, offset, io_bytes)) {
            // Ranges that read as zeroes are written as zeroes. Ranges with neither data nor a
            // promise of zeroes have no defined content, so a discard is enough.
            kind = (ret & BDRV_BLOCK_READS_ZERO) ? OpKind::ZERO : OpKind::DISCARD;
        }
        while (s->in_flight >= MAX_IN_FLIGHT) {
            trace_mirror_yield_in_flight(s, offset, s->in_flight);
            mirror_wait_for_io(s);
        }
        // An operation failed for good while this one waited. The rest of the run is dropped, and
        // the main loop ends the job when it next checks s->ret.
        if (s->ret < 0) {
            return 0;
        }
        // The last granule may extend past the end of the device, and neither read nor write may.
        io_bytes = std::min(io_bytes, s->bdev_length - offset);
        if (kind == OpKind::COPY) {
            io_bytes = int64_t(mirror_do_read(s, offset, uint64_t(io_bytes)));
            io_bytes_acct = io_bytes;
        } else {
            mirror_do_zero_or_discard(s, offset, uint64_t(io_bytes), kind == OpKind::DISCARD);
            // Zeroing and discarding are free for the speed limit when the target can unmap, as
            // hardly any data moves; otherwise they count like a copy.
            io_bytes_acct = bdrv_can_write_zeroes_with_unmap(blk_bs(s->target)) ? 0 : io_bytes;
        }
        g_assert(io_bytes);
        offset += io_bytes;
        nb_chunks -= int(DIV_ROUND_UP(io_bytes, granularity));
        if (s->common.speed) {
            delay_ns = uint64_t(ratelimit_calculate_delay(&s->limit, uint64_t(io_bytes_acct)));
        }
    }
    return delay_ns;
}

// Keeps the long loops of mirror_dirty_init() responsive: at least a zero-length sleep once per
// slice, which lets the event loop run, and a pause point on the other calls.
void mirror_throttle(MirrorBlockJob *s)
{
    int64_t now = now_ns();
    if (now - int64_t(s->last_pause_ns) > BLOCK_JOB_SLICE_TIME) {
        s->last_pause_ns = uint64_t(now);
        block_job_sleep_ns(&s->common, 0);
    } else {
        block_job_pause_point(&s->common);
    }
}

// Builds the starting set of dirty granules. A full copy to a target that may hold old content
// first zeroes it, or, if it cannot do so by unmapping, marks everything dirty and skips the scan.
// A cancel returns 0 too, so the caller has to check for it separately.
int mirror_dirty_init(MirrorBlockJob *s)
{
    int64_t offset;
    BlockNode *base = s->base;
    BlockNode *bs = s->source;
    BlockNode *target_bs = blk_bs(s->target);
    // The largest multiple of the granularity that fits in an int: 2147418112 for 64 KiB granules.
    // It keeps the int lengths below from overflowing and the steps on granule boundaries.
    int64_t step = ZYVA_ALIGN_DOWN(int64_t(INT_MAX), s->granularity);

    if (!base && !bdrv_has_zero_init(target_bs)) {
        if (!bdrv_can_write_zeroes_with_unmap(target_bs)) {
            bdrv_set_dirty_bitmap(s->dirty_bitmap, 0, s->bdev_length);
            return 0;
        }
        s->initial_zeroing_ongoing = true;
        for (offset = 0; offset < s->bdev_length;) {
            int bytes = int(std::min<int64_t>(s->bdev_length - offset, step));
            mirror_throttle(s);
            if (block_job_is_cancelled(&s->common)) {
                s->initial_zeroing_ongoing = false;
                return 0;
            }
            if (s->in_flight >= MAX_IN_FLIGHT) {
                trace_mirror_yield(s, -1, s->buf_free_count, s->in_flight);
                mirror_wait_for_io(s);
                // Goes round again with the same offset, so the throttle and the cancel check run
                // before the next zero write.
                continue;
            }
            mirror_do_zero_or_discard(s, offset, uint64_t(bytes), false);
            offset += bytes;
        }
        // All zero writes must land before any copying starts, as a late one would wipe out data
        // already copied. They set no in-flight bits that could hold a copy back.
        mirror_wait_for_all_io(s);
        s->initial_zeroing_ongoing = false;
    }

    // Every range the chain above the base holds starts dirty.
    for (offset = 0; offset < s->bdev_length;) {
        int64_t bytes = std::min<int64_t>(s->bdev_length - offset, step);
        int64_t count;
        mirror_throttle(s);
        if (block_job_is_cancelled(&s->common)) {
            return 0;
        }
        int ret = bdrv_is_allocated_above(bs, base, offset, bytes, &count);
        if (ret < 0) {
            return ret;
        }
        g_assert(count);
        if (ret == 1) {
            bdrv_set_dirty_bitmap(s->dirty_bitmap, offset, count);
        }
        offset += count;
    }
    return 0;
}

struct MirrorExitData {
    int ret;
};

// Runs in the main loop after mirror_run() has ended, with the source still drained. It takes the
// job's references apart, puts the target in place if the job was completed, removes the filter
// and reports the result. Nodes are held in locals because the job may not outlive
// block_job_completed().
void mirror_exit(BlockJob *job, void *opaque)
{
    auto *s = reinterpret_cast<MirrorBlockJob *>(job);
    auto *data = static_cast<MirrorExitData *>(opaque);
    AioContext *replace_aio_context = nullptr;
    BlockNode *src = s->source;
    BlockNode *target_bs = blk_bs(s->target);
    BlockNode *mirror_top_bs = s->mirror_top_bs;
    Error *local_err = nullptr;

    bdrv_release_dirty_bitmap(src, s->dirty_bitmap);

    // Nothing may go away before the graph is put back.
    bdrv_ref(src);
    bdrv_ref(mirror_top_bs);
    bdrv_ref(target_bs);

    // The target is no longer written through the job's backend.
    blk_unref(s->target);
    s->target = nullptr;
    bdrv_child_try_set_perm(mirror_top_bs->backing, 0, BLK_PERM_ALL, &error_abort);

    if (s->backing_mode == MIRROR_SOURCE_BACKING_CHAIN) {
        // Without an initial copy the target holds only what was written since the start, so it
        // needs the source itself beneath it. Otherwise it takes over the base that the copied
        // layers sat on.
        BlockNode *backing = s->is_none_mode ? src : s->base;
        BlockNode *cur = target_bs->backing ? target_bs->backing->bs : nullptr;
        if (cur != backing) {
            bdrv_set_backing_hd(target_bs, backing, &local_err);
            if (local_err) {
                error_report_err(local_err);
                local_err = nullptr;
                data->ret = -EPERM;
            }
        }
    }

    if (s->to_replace) {
        replace_aio_context = bdrv_get_aio_context(s->to_replace);
        aio_context_acquire(replace_aio_context);
    }

    // Tests the job's own flag, which a cancel does not set. A cancelled job that was in sync
    // therefore ends with success but leaves the target out of the guest's path.
    if (s->should_complete && data->ret == 0) {
        BlockNode *to_replace = s->to_replace ? s->to_replace : src;
        if (bdrv_get_flags(target_bs) != bdrv_get_flags(to_replace)) {
            bdrv_reopen(target_bs, bdrv_get_flags(to_replace), nullptr);
        }
        // Other users of the target may have requests running, and those must finish before its
        // links change.
        bdrv_drained_begin(target_bs);
        bdrv_replace_node(to_replace, target_bs, &local_err);
        bdrv_drained_end(target_bs);
        if (local_err) {
            error_report_err(local_err);
            data->ret = -EPERM;
        }
    }
    if (s->to_replace) {
        bdrv_op_unblock_all(s->to_replace, s->replace_blocker);
        error_free(s->replace_blocker);
        bdrv_unref(s->to_replace);
    }
    // Tests the saved context, since the reference to to_replace has already been dropped.
    if (replace_aio_context) {
        aio_context_release(replace_aio_context);
    }
    g_free(s->replaces);
    bdrv_unref(target_bs);

    // The filter leaves the graph: its parents go back to the source.
    block_job_remove_all_bdrv(job);
    bdrv_child_try_set_perm(mirror_top_bs->backing, 0, BLK_PERM_ALL, &error_abort);
    // The node below the filter is looked up afresh instead of using src, because the switch above
    // may have moved that link to the target.
    bdrv_replace_node(mirror_top_bs, mirror_top_bs->backing->bs, &error_abort);

    // The job's own teardown works on a node that still exists.
    blk_remove_bs(job->blk);
    blk_set_perm(job->blk, 0, BLK_PERM_ALL, &error_abort);
    blk_insert_bs(job->blk, mirror_top_bs, &error_abort);

    block_job_completed(&s->common, data->ret);
    g_free(data);
    // Closes the drained section that mirror_run() opened; the guest's requests resume only now
    // that the graph is final.
    bdrv_drained_end(src);
    bdrv_unref(mirror_top_bs);
    bdrv_unref(src);
}

// The job's coroutine: checks sizes, sets up the buffer, fills the dirty bitmap, then loops until
// the job is completed, cancelled or failed. Every exit goes through immediate_exit, which waits
// for running operations before freeing what they use, and leaves the source drained for
// mirror_exit().
void mirror_run(BlockJob *job)
{
    auto *s = reinterpret_cast<MirrorBlockJob *>(job);
    auto *data = g_new0(MirrorExitData, 1);
    BlockNode *bs = s->source;
    BlockNode *target_bs = blk_bs(s->target);
    bool need_drain = true;
    int64_t length;
    BlockDriverInfo bdi = {};
    int ret = 0;

    if (block_job_is_cancelled(&s->common)) {
        goto immediate_exit;
    }
    s->bdev_length = bdrv_getlength(bs);
    if (s->bdev_length < 0) {
        ret = int(s->bdev_length);
        goto immediate_exit;
    }
    // Active commit onto a shorter base grows the base first.
    if (s->base == blk_bs(s->target)) {
        int64_t base_length = blk_getlength(s->target);
        if (base_length < 0) {
            ret = int(base_length);
            goto immediate_exit;
        }
        // Only growth is needed: a base that is already longer keeps its size.
        if (s->bdev_length > base_length) {
            ret = blk_truncate(s->target, s->bdev_length, PREALLOC_MODE_OFF, nullptr);
            if (ret < 0) {
                goto immediate_exit;
            }
        }
    }
    if (s->bdev_length == 0) {
        // An empty source is in sync at once.
        block_job_event_ready(&s->common);
        s->synced = true;
        // There is nothing to copy, but the job still waits for the user to complete or cancel it,
        // as any ready job does.
        while (!block_job_is_cancelled(&s->common) && !s->should_complete) {
            block_job_yield(&s->common);
        }
        s->common.cancelled = false;
        goto immediate_exit;
    }

    length = DIV_ROUND_UP(s->bdev_length, s->granularity);
    // One bit per granule, in 32-bit words: 10 GiB with 64 KiB granules is 163840 bits, or 5120
    // words.
    s->in_flight_bitmap = g_new0(uint32_t, size_t(DIV_ROUND_UP(length, 32)));

    ret = bdrv_get_info(target_bs, &bdi);
    // If the target does not state a cluster size, sectors are used, so that almost any range
    // passes cluster_aligned().
    s->target_cluster_size =
        (ret < 0 || bdi.cluster_size <= 0) ? BDRV_SECTOR_SIZE : bdi.cluster_size;
    ret = 0;
    s->max_iov = std::min(bs->bl.max_iov, target_bs->bl.max_iov);
    if (s->max_iov <= 0) {
        s->max_iov = IOV_MAX;
    }

    s->buf = static_cast<uint8_t *>(bdrv_try_blockalign(bs, s->buf_size));
    if (s->buf == nullptr) {
        ret = -ENOMEM;
        goto immediate_exit;
    }
    // The tail must point at the empty head before the first push writes through it.
    s->buf_free_tail = &s->buf_free;
    for (size_t off = 0; off < s->buf_size; off += size_t(s->granularity)) {
        free_chunk_push(s, s->buf + off);
    }

    s->last_pause_ns = uint64_t(now_ns());
    // In this mode only writes made after the job started are copied, so the bitmap starts out
    // empty.
    if (!s->is_none_mode) {
        ret = mirror_dirty_init(s);
        if (ret < 0 || block_job_is_cancelled(&s->common)) {
            goto immediate_exit;
        }
    }

    g_assert(!s->dbi);
    s->dbi = bdrv_dirty_iter_new(s->dirty_bitmap);
    for (;;) {
        uint64_t delay_ns = 0;
        int64_t cnt, delta;
        bool should_complete;

        if (s->ret < 0) {
            ret = s->ret;
            goto immediate_exit;
        }
        block_job_pause_point(&s->common);

        cnt = bdrv_get_dirty_count(s->dirty_bitmap);
        // The total is what is done, what is running and what is still dirty. Granules that are
        // written again are copied again, so it can grow while the job runs.
        s->common.len = s->common.offset + s->bytes_in_flight + cnt;

        // Yield often enough that draining and pausing make progress.
        delta = now_ns() - int64_t(s->last_pause_ns);
        if (delta < BLOCK_JOB_SLICE_TIME && s->common.iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
            // Nothing can be started now: all slots are taken, no chunk is free, or only running
            // operations are left. In each case something is in flight, so the wait is sure to be
            // woken.
            if (s->in_flight >= MAX_IN_FLIGHT || s->buf_free_count == 0 ||
                (cnt == 0 && s->in_flight > 0)) {
                trace_mirror_yield(s, cnt, s->buf_free_count, s->in_flight);
                mirror_wait_for_io(s);
                continue;
            } else if (cnt != 0) {
                delay_ns = mirror_iteration(s);
            }
        }

        should_complete = false;
        if (s->in_flight == 0 && cnt == 0) {
            trace_mirror_before_flush(s);
            // Clean bitmaps only mean that the writes have finished. The flush makes them durable
            // before the job claims to be in sync, and is repeated after an error has cleared
            // synced.
            if (!s->synced) {
                if (blk_co_flush(s->target) < 0) {
                    // A cancelled job leaves a flush that keeps failing
                    // instead of retrying it forever.
                    if (block_job_is_cancelled(&s->common)) {
                        ret = -ECANCELED;
                        goto immediate_exit;
                    }
                    if (mirror_error_action(s, false, EIO) == BLOCK_ERROR_ACTION_REPORT) {
                        ret = -EIO;
                        goto immediate_exit;
                    }
                    // Retry a slice later rather than at once, so that the
                    // event loop and a cancel get their turn.
                    block_job_sleep_ns(&s->common, BLOCK_JOB_SLICE_TIME);
                    s->last_pause_ns = uint64_t(now_ns());
                    continue;
                }
                // Ready is announced once; a job back in sync stays ready.
                if (!s->common.ready) {
                    block_job_event_ready(&s->common);
                }
                s->synced = true;
            }
            should_complete = s->should_complete || block_job_is_cancelled(&s->common);
            // Counted again because the flush may yield, and the guest can write to the source in
            // the meantime.
            cnt = bdrv_get_dirty_count(s->dirty_bitmap);
        }

        if (cnt == 0 && should_complete) {
            // The source is drained for the switch-over: no new writes may
            // slip in between the last check and the graph change.
            trace_mirror_before_drain(s, cnt);
            bdrv_drained_begin(bs);
            // Draining lets requests that had already begun finish, and these may have dirtied
            // granules. If so, the source is released and the loop copies them first.
            cnt = bdrv_get_dirty_count(s->dirty_bitmap);
            if (cnt > 0 || blk_co_flush(s->target) < 0) {
                bdrv_drained_end(bs);
                continue;
            }
            // A cancelled job that is in sync ends as a success.
            g_assert(ilist_empty(&bs->tracked_requests));
            s->common.cancelled = false;
            // The drained section opened above stays open across the move to the main loop, so the
            // exit path must not begin a second one: mirror_exit() ends just one.
            need_drain = false;
            break;
        }

        ret = 0;
        trace_mirror_before_sleep(s, cnt, s->synced, delay_ns);
        // A cancelled job whose error status stops the copy could never get
        // in sync: it ends as a forced cancel does.
        if (block_job_is_cancelled(&s->common) &&
            (s->common.force || s->common.iostatus != BLOCK_DEVICE_IO_STATUS_OK)) {
            break;
        }
        if (!should_complete) {
            // In sync and idle, the job looks for new writes once per slice. While there is still
            // work it sleeps only as long as the speed limit asks.
            delay_ns = (s->in_flight == 0 && cnt == 0) ? uint64_t(BLOCK_JOB_SLICE_TIME) : delay_ns;
            block_job_sleep_ns(&s->common, int64_t(delay_ns));
        }
        s->last_pause_ns = uint64_t(now_ns());
    }

immediate_exit:
    if (s->in_flight > 0) {
        // Only after an error or a cancellation.
        g_assert(ret < 0 || block_job_is_cancelled(&s->common));
        // Their callbacks still use the buffer, the bitmaps and the job, so none of these can be
        // freed earlier.
        mirror_wait_for_all_io(s);
    }
    g_assert(s->in_flight == 0);
    zyva_vfree(s->buf);
    g_free(s->in_flight_bitmap);
    bdrv_dirty_iter_free(s->dbi);
    s->dbi = nullptr;

    data->ret = ret;
    if (need_drain) {
        bdrv_drained_begin(bs);
    }
    // The graph may only be changed from the main loop, not from this coroutine. data is handed
    // over and freed there.
    block_job_defer_to_main_loop(&s->common, mirror_exit, data);
}

// Spreads the speed over slices of BLOCK_JOB_SLICE_TIME; mirror_max_run() reads the resulting
// quota to size its runs.
void mirror_set_speed(BlockJob *job, int64_t speed, Error **errp)
{
    auto *s = reinterpret_cast<MirrorBlockJob *>(job);
    if (speed < 0) {
        error_set_generic(errp, "Invalid parameter '%s'", "speed");
        return;
    }
    ratelimit_set_speed(&s->limit, uint64_t(speed), BLOCK_JOB_SLICE_TIME);
}

// Asks a job that is in sync to switch over. It only prepares and sets a flag; the main loop does
// a last check with the source drained, and mirror_exit() changes the graph. If a step fails, the
// flag stays unset and the job goes on mirroring.
void mirror_complete(BlockJob *job, Error **errp)
{
    auto *s = reinterpret_cast<MirrorBlockJob *>(job);
    if (!s->synced) {
        error_set_generic(errp, "The active block job '%s' cannot be completed", job->id);
        return;
    }
    if (s->backing_mode == MIRROR_OPEN_BACKING_CHAIN) {
        BlockNode *target = blk_bs(s->target);
        if (bdrv_open_backing_file(target, nullptr, "backing", errp) < 0) {
            return;
        }
    }
    if (s->replaces) {
        s->to_replace = bdrv_find_node(s->replaces);
        if (!s->to_replace) {
            error_set_generic(errp, "Node name '%s' not found", s->replaces);
            return;
        }
        AioContext *ctx = bdrv_get_aio_context(s->to_replace);
        aio_context_acquire(ctx);
        error_set_generic(&s->replace_blocker, "block device is in use by block-job-complete");
        // Between now and mirror_exit() the node must not be changed or removed by other
        // operations; the reference below keeps it in existence.
        bdrv_op_block_all(s->to_replace, s->replace_blocker);
        bdrv_ref(s->to_replace);
        aio_context_release(ctx);
    }
    s->should_complete = true;
    block_job_enter(&s->common);
}

void mirror_pause(BlockJob *job)
{
    // A paused job has no I/O outstanding.
    mirror_wait_for_all_io(reinterpret_cast<MirrorBlockJob *>(job));
}

void mirror_attached_aio_context(BlockJob *job, AioContext *new_context)
{
    // Runs inside the source's move, which holds the new context.
    blk_join_aio_context(reinterpret_cast<MirrorBlockJob *>(job)->target, new_context);
}

// mirror_exit() clears s->target, so there may be nothing left to drain. The extra reference keeps
// the backend alive if the job drops its own while the drain runs.
void mirror_drain(BlockJob *job)
{
    auto *s = reinterpret_cast<MirrorBlockJob *>(job);
    if (s->target) {
        BlockBackend *target = s->target;
        blk_ref(target);
        blk_drain(target);
        blk_unref(target);
    }
}

// Active commit: the same functions under a job of type "commit".
const BlockJobDriver commit_active_job_driver = {
    .instance_size = sizeof(MirrorBlockJob),
    .job_type = BLOCK_JOB_TYPE_COMMIT,
    .set_speed = mirror_set_speed,
    .start = mirror_run,
    .complete = mirror_complete,
    .pause = mirror_pause,
    .attached_aio_context = mirror_attached_aio_context,
    .drain = mirror_drain,
};

const BlockJobDriver mirror_job_driver = {
    .instance_size = sizeof(MirrorBlockJob),
    .job_type = BLOCK_JOB_TYPE_MIRROR,
    .set_speed = mirror_set_speed,
    .start = mirror_run,
    .complete = mirror_complete,
    .pause = mirror_pause,
    .attached_aio_context = mirror_attached_aio_context,
    .drain = mirror_drain,
};

// ---- The "mirror_top" filter ----

int mirror_top_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    return bdrv_co_preadv(bs->backing, int64_t(offset), unsigned(bytes), qiov,
                          BlockRequestFlags(flags));
}

// Passes the write on unchanged. No tracking is needed here, because the dirty bitmap belongs to
// the source node below, which the write reaches next.
int mirror_top_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    return bdrv_co_pwritev(bs->backing, int64_t(offset), unsigned(bytes), qiov,
                           BlockRequestFlags(flags));
}

int mirror_top_pwrite_zeroes(BlockNode *bs, int64_t offset, int bytes, BlockRequestFlags flags)
{
    return bdrv_co_pwrite_zeroes(bs->backing, offset, bytes, flags);
}

int mirror_top_pdiscard(BlockNode *bs, int64_t offset, int bytes)
{
    return bdrv_co_pdiscard(bs->backing->bs, offset, bytes);
}

int mirror_top_flush(BlockNode *bs)
{
    if (!bs->backing) {
        // The node is flushed as part of its graph change; nothing below.
        return 0;
    }
    return bdrv_co_flush(bs->backing->bs);
}

// The filter shows the name of the node below it, cut to 259 characters.
void mirror_top_refresh_filename(BlockNode *bs, ZDict *)
{
    if (bs->backing == nullptr) {
        // Can be called while the node is being removed.
        return;
    }
    bdrv_refresh_filename(bs->backing->bs);
    bs->exact_filename = bs->backing->bs->filename.substr(0, 259);
}

void mirror_top_close(BlockNode *) {}

// The filter asks for write permission on its backing node only if a parent has asked for it, and
// shares everything, so it does not itself stand in the way of other users of the source.
void mirror_top_child_perm(BlockNode *, BlockChild *, const BlockChildRole *, BlockReopenQueue *,
                           uint64_t perm, uint64_t, uint64_t *nperm, uint64_t *nshared)
{
    // Write only when something above writes; the job needs nothing more.
    *nperm = perm & BLK_PERM_WRITE;
    *nshared = BLK_PERM_ALL;
}

BlockDriver bdrv_mirror_top = {
    .format_name = "mirror_top",
    .close = mirror_top_close,
    .refresh_filename = mirror_top_refresh_filename,
    .co_preadv = mirror_top_preadv,
    .co_pwritev = mirror_top_pwritev,
    .co_pwrite_zeroes = mirror_top_pwrite_zeroes,
    .co_pdiscard = mirror_top_pdiscard,
    .co_block_status = bdrv_status_from_backing,
    .co_flush = mirror_top_flush,
    .child_perm = mirror_top_child_perm,
};

// Common start of mirror and active commit: inserts the filter above the source, creates the job
// on it, attaches the target, creates the dirty bitmap and starts the coroutine. Errors before the
// filter is in the graph return directly; later ones go to fail, which takes it out again.
void mirror_start_job(const char *job_id, BlockNode *bs, int creation_flags, BlockNode *target,
                      const char *replaces, int64_t speed, uint32_t granularity, int64_t buf_size,
                      MirrorBackingMode backing_mode, BlockdevOnError on_source_error,
                      BlockdevOnError on_target_error, bool unmap, BlockCompletionCb *cb,
                      void *opaque, const BlockJobDriver *driver, bool is_none_mode,
                      BlockNode *base, bool auto_complete, const char *filter_node_name,
                      Error **errp)
{
    Error *local_err = nullptr;
    bool target_is_backing;
    int ret;
    MirrorBlockJob *s = nullptr;
    BlockNode *mirror_top_bs;

    if (granularity == 0) {
        granularity = bdrv_get_default_bitmap_granularity(target);
    }
    // A caller's value must already be a power of two; anything else aborts the process here.
    g_assert(is_power_of_2(granularity));
    if (buf_size < 0) {
        error_set_generic(errp, "Invalid parameter '%s'", "buf-size");
        return;
    }
    if (buf_size == 0) {
        buf_size = DEFAULT_MIRROR_BUF_SIZE;
    }

    mirror_top_bs = bdrv_new_open_driver(&bdrv_mirror_top, filter_node_name, BDRV_O_RDWR, errp);
    if (mirror_top_bs == nullptr) {
        return;
    }
    if (!filter_node_name) {
        // Without a name from the user, the node is marked as one that the block layer added on
        // its own.
        mirror_top_bs->implicit = true;
    }
    mirror_top_bs->total_sectors = bs->total_sectors;
    bdrv_join_aio_context(mirror_top_bs, bdrv_get_aio_context(bs));

    // The filter takes the source's parents; the source is its backing node.
    bdrv_ref(mirror_top_bs);
    bdrv_drained_begin(bs);
    bdrv_append(mirror_top_bs, bs, &local_err);
    bdrv_drained_end(bs);
    if (local_err) {
        bdrv_unref(mirror_top_bs);
        error_propagate(errp, local_err);
        return;
    }

    s = static_cast<MirrorBlockJob *>(block_job_create(
        job_id, driver, nullptr, mirror_top_bs, BLK_PERM_CONSISTENT_READ,
        BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE | BLK_PERM_GRAPH_MOD,
        speed, creation_flags, cb, opaque, errp));
    if (!s) {
        goto fail;
    }
    // The job's node links hold the filter now.
    bdrv_unref(mirror_top_bs);
    s->source = bs;
    s->mirror_top_bs = mirror_top_bs;

    target_is_backing = bdrv_chain_contains(bs, target);
    // Graph changes on the target are requested only if its backing chain may be altered at the
    // end. When the target is part of the source's own chain, the nodes above it read, write and
    // link to it, so those uses have to be shared.
    s->target = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE |
                            (backing_mode == MIRROR_LEAVE_BACKING_CHAIN ? 0 : BLK_PERM_GRAPH_MOD),
                        BLK_PERM_WRITE_UNCHANGED |
                            (target_is_backing
                                 ? BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_GRAPH_MOD
                                 : 0));
    ret = blk_insert_bs(s->target, target, errp);
    if (ret < 0) {
        goto fail;
    }
    if (!target_is_backing) {
        blk_set_force_allow_inactivate(s->target);
    }

    s->replaces = g_strdup(replaces);
    s->on_source_error = on_source_error;
    s->on_target_error = on_target_error;
    s->is_none_mode = is_none_mode;
    s->backing_mode = backing_mode;
    s->base = base;
    s->granularity = granularity;
    // Rounded up so that the buffer holds whole chunks: 100 KiB with 64 KiB granules becomes 128
    // KiB. It also guarantees at least one chunk.
    s->buf_size = ROUND_UP(size_t(buf_size), granularity);
    s->unmap = unmap;
    if (auto_complete) {
        s->should_complete = true;
    }

    s->dirty_bitmap = bdrv_create_dirty_bitmap(bs, granularity, nullptr, errp);
    if (!s->dirty_bitmap) {
        goto fail;
    }

    // Required permissions are already taken with blk_new().
    block_job_add_bdrv(&s->common, "target", target, 0, BLK_PERM_ALL, &error_abort);

    // In the case of active commit, every intermediate node is linked.
    if (target_is_backing) {
        // Covers the nodes strictly between source and target. Linking them to the job keeps them
        // under its permissions while their content is merged down.
        for (BlockNode *iter = bs->backing ? bs->backing->bs : nullptr; iter && iter != target;
             iter = iter->backing ? iter->backing->bs : nullptr) {
            ret = block_job_add_bdrv(&s->common, "intermediate node", iter, 0,
                                     BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE, errp);
            if (ret < 0) {
                goto fail;
            }
        }
    }

    trace_mirror_start(bs, s, opaque);
    block_job_start(&s->common);
    return;

// Undoes the setup in reverse. If the job exists, the filter's extra reference was already
// dropped, so one is taken again; if it does not, that first reference is still held. Either way
// the last line releases exactly one.
fail:
    if (s) {
        // The filter stays alive until the graph changes below are done.
        bdrv_ref(mirror_top_bs);
        g_free(s->replaces);
        if (s->dirty_bitmap) {
            bdrv_release_dirty_bitmap(bs, s->dirty_bitmap);
        }
        blk_unref(s->target);
        s->target = nullptr;
        block_job_early_fail(&s->common);
    }
    bdrv_child_try_set_perm(mirror_top_bs->backing, 0, BLK_PERM_ALL, &error_abort);
    bdrv_replace_node(mirror_top_bs, mirror_top_bs->backing->bs, &error_abort);
    bdrv_unref(mirror_top_bs);
}

} // namespace

// Works out what has to be copied from the sync mode and starts a mirror job that waits for an
// explicit completion.
void mirror_start(const char *job_id, BlockNode *bs, BlockNode *target, const char *replaces,
                  int64_t speed, uint32_t granularity, int64_t buf_size, MirrorSyncMode mode,
                  int backing_mode, BlockdevOnError on_source_error,
                  BlockdevOnError on_target_error, bool unmap, const char *filter_node_name,
                  Error **errp)
{
    if (mode == MIRROR_SYNC_MODE_INCREMENTAL) {
        error_set_generic(errp, "Sync mode 'incremental' not supported");
        return;
    }
    bool is_none_mode = mode == MIRROR_SYNC_MODE_NONE;
    // For the top mode only the layers above the backing file are copied. A source without a
    // backing file gives null, which means a full copy.
    BlockNode *base = (mode == MIRROR_SYNC_MODE_TOP && bs->backing) ? bs->backing->bs : nullptr;
    mirror_start_job(job_id, bs, BLOCK_JOB_DEFAULT, target, replaces, speed, granularity, buf_size,
                     MirrorBackingMode(backing_mode), on_source_error, on_target_error, unmap,
                     nullptr, nullptr, &mirror_job_driver, is_none_mode, base, false,
                     filter_node_name, errp);
}

// Merges the active layer into base by mirroring the source onto a node of its own chain. Base
// serves as both target and lower limit, so only what the layers above it hold is copied, and the
// backing chain is left alone.
void commit_active_start(const char *job_id, BlockNode *bs, BlockNode *base, int creation_flags,
                         int64_t speed, BlockdevOnError on_error, const char *filter_node_name,
                         BlockCompletionCb *cb, void *opaque, bool auto_complete, Error **errp)
{
    // Read before the reopen, so that the old flags can be put back if the job does not start.
    int orig_base_flags = bdrv_get_flags(base);
    // The base takes the top's flags for the job.
    if (bdrv_reopen(base, bs->open_flags, errp)) {
        return;
    }
    // A local error is needed because the code below must know whether the start failed, even if
    // the caller passed no errp.
    Error *local_err = nullptr;
    mirror_start_job(job_id, bs, creation_flags, base, nullptr, speed, 0, 0,
                     MIRROR_LEAVE_BACKING_CHAIN, on_error, on_error, true, cb, opaque,
                     &commit_active_job_driver, false, base, auto_complete, filter_node_name,
                     &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        // Restore the base's flags; an error there is only reported.
        Error *reopen_err = nullptr;
        if (bdrv_reopen(base, orig_base_flags, &reopen_err) < 0) {
            error_report_err(reopen_err);
        }
    }
}
