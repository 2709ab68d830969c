// The request path: reads, writes, zero writes, discards and flushes on
// their way from a parent's link to the node's driver.
//
// A request is checked, counted in flight and tracked; it is padded to the
// node's request alignment with a read-modify-write of partial blocks
// (under serialisation, so that two such writes over one block never
// interleave), split to the driver's limits, and afterwards moves the
// node's write generation, highest offset and size.  Flushes run one at a
// time per node and skip the disk flush when nothing was written since the
// last successful one.  The synchronous forms run the coroutine form and
// poll until it is done.
#include "util/osdep.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "block/block-int.h"
#include "block/dirty-bitmap.h"
#include "block/block-backend.h"
#include "trace/trace-block.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/buffer-is-zero.h"
#include "util/iov.h"
#include "util/oslib.h"
#include "util/pagesize.h"

namespace {

// Turns byte and sector requests on a child link into calls of the node's driver callbacks. The
// synchronous entry points put a record on the stack and hand it to run_co, which drives the
// matching coroutine. Reads and writes are widened to request_alignment, then aligned_preadv and
// aligned_pwritev choose the plain, zero, compressed or copy-on-read route. Concurrent requests
// meet in tracked_requests under reqs_lock, while writes and flushes meet in write_gen and
// flushed_gen. bdrv_limits_refresh has to run before the first request, since the alignment masks
// are built from its result.
constexpr int NOT_DONE = INT_MAX;
// Bounce buffers are at most this large.
constexpr int64_t MAX_BOUNCE_BUFFER = 32768 << BDRV_SECTOR_BITS;
// Bounds the memory of one round in copy_on_readv; a cluster of 64 MiB is therefore copied in at
// least four rounds.
constexpr size_t COR_MAX_BOUNCE = 16 * 1024 * 1024;
// Elements an I/O vector may have on this host.
constexpr int HOST_IOV_MAX = 1024;

// Debug events raised on the way.
enum BlkdebugEvent : int {
    BLKDBG_FLUSH_TO_OS = 33,
    BLKDBG_FLUSH_TO_DISK = 34,
    // zero_part_of_block raises rmw_event + 1 after its read, so each AFTER value has to follow
    // its partner directly: 35 and 36 for the head, 37 and 38 for the tail.
    BLKDBG_PWRITEV_RMW_HEAD = 35,
    BLKDBG_PWRITEV_RMW_AFTER_HEAD = 36,
    BLKDBG_PWRITEV_RMW_TAIL = 37,
    BLKDBG_PWRITEV_RMW_AFTER_TAIL = 38,
    BLKDBG_PWRITEV = 39,
    BLKDBG_PWRITEV_ZERO = 40,
    BLKDBG_PWRITEV_DONE = 41,
    BLKDBG_COR_WRITE = 45,
};

// Callers pass bs->file, so the event is raised on the node below; a node without a file child
// raises none.
void debug_event_child(BlockChild *child, int event)
{
    if (child) {
        bdrv_debug_event(child->bs, event);
    }
}

} // namespace

// ---- Counters ----

void bdrv_in_flight_inc(BlockNode *bs)
{
    bs->in_flight.fetch_add(1);
}

void bdrv_in_flight_dec(BlockNode *bs)
{
    // The count drops before the kick, so a thread that wakes up already sees the lower value. In
    // the other order it could read the old count and go back to sleep.
    bs->in_flight.fetch_sub(1);
    // A thread polling the main loop for this node re-checks.
    aio_wait_kick(&bs->aio_wait);
}

// Users nest: reads copy while the count is above zero, so each call needs its own
// bdrv_copy_on_read_off.
void bdrv_copy_on_read_on(BlockNode *bs)
{
    bs->copy_on_read.fetch_add(1);
}

void bdrv_copy_on_read_off(BlockNode *bs)
{
    int32_t old = bs->copy_on_read.fetch_sub(1);
    // old is the count before the subtraction, so 0 here means a release without a matching
    // bdrv_copy_on_read_on.
    g_assert(old >= 1);
}

// ---- Limits ----

namespace {

// Makes dst suit both nodes: preferred sizes and alignments take the larger value, caps the
// smaller one. A cap of 0 means no limit, hence min_non_zero: 0 and 65536 give 65536, while 1024
// and 65536 give 1024. The request alignment and the limits of zero writes and discards are not
// merged and stay per node.
void merge_limits(BlockLimits *dst, const BlockLimits *src)
{
    dst->opt_transfer = std::max(dst->opt_transfer, src->opt_transfer);
    dst->max_transfer = min_non_zero(dst->max_transfer, src->max_transfer);
    dst->opt_mem_alignment = std::max(dst->opt_mem_alignment, src->opt_mem_alignment);
    dst->min_mem_alignment = std::max(dst->min_mem_alignment, src->min_mem_alignment);
    dst->max_iov = min_non_zero(dst->max_iov, src->max_iov);
}

} // namespace

// Rebuilds bl from zero, bottom up: first the file child, then the backing child, each refreshed
// recursively and merged. The driver's refresh_limits comes last, so it sees the merged values and
// can override them. An error from below ends the refresh before that last step.
void bdrv_limits_refresh(BlockNode *bs, Error **errp)
{
    BlockDriver *drv = bs->drv;
    memset(&bs->bl, 0, sizeof(bs->bl));
    // Without a driver bl stays all zero, request_alignment included. The read, write and discard
    // paths return -ENOMEDIUM before they use it.
    if (!drv) {
        return;
    }
    // A byte-granular driver takes any alignment.
    bs->bl.request_alignment = drv->co_preadv ? 1 : BDRV_SECTOR_SIZE;

    // Collected locally because errp may be null, and the tests below must still notice a failure.
    Error *local_err = nullptr;
    if (bs->file) {
        bdrv_limits_refresh(bs->file->bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
        merge_limits(&bs->bl, &bs->file->bs->bl);
    } else {
        // The bottom node starts from host defaults; a node with a file child takes these three
        // from below instead.
        bs->bl.min_mem_alignment = 512;
        bs->bl.opt_mem_alignment = zyva_getpagesize();
        bs->bl.max_iov = HOST_IOV_MAX;
    }
    if (bs->backing) {
        bdrv_limits_refresh(bs->backing->bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
        merge_limits(&bs->bl, &bs->backing->bs->bl);
    }
    if (drv->refresh_limits) {
        drv->refresh_limits(bs, errp);
    }
}

// ---- Tracked requests ----

namespace {

// Links a request that lives on the caller's stack, so tracked_request_end has to run before that
// caller returns. The overlap window starts out equal to the request and grows only in
// mark_serialising.
void tracked_request_begin(TrackedRequest *req, BlockNode *bs, int64_t offset, unsigned int bytes,
                           TrackedRequestType type)
{
    req->bs = bs;
    req->offset = offset;
    req->bytes = bytes;
    req->type = type;
    req->serialising = false;
    req->overlap_offset = offset;
    req->overlap_bytes = bytes;
    req->list = {};
    req->co = zyva_coroutine_self();
    req->blocked_on = nullptr;
    zyva_co_queue_init(&req->waiters);

    zyva_co_mutex_lock(&bs->reqs_lock);
    ilist_insert_head<&TrackedRequest::list>(&bs->tracked_requests, req);
    zyva_co_mutex_unlock(&bs->reqs_lock);
}

// Removes the request and wakes its waiters under one lock. Each waiter rescans the list in
// wait_serialising and no longer finds this request, whose memory is about to go away.
void tracked_request_end(TrackedRequest *req)
{
    if (req->serialising) {
        req->bs->serialising_in_flight.fetch_sub(1);
    }
    zyva_co_mutex_lock(&req->bs->reqs_lock);
    ilist_remove<&TrackedRequest::list>(req);
    zyva_co_queue_restart_all(&req->waiters);
    zyva_co_mutex_unlock(&req->bs->reqs_lock);
}

// Widens the overlap window to whole blocks of align, which must be a power of two for the mask. A
// request at 5000 for 1000 bytes with align 4096 gets the window from 4096 to 8192. Further calls
// can only grow the window, and the flag keeps the request from being counted twice.
void mark_serialising(TrackedRequest *req, uint64_t align)
{
    int64_t overlap_offset = req->offset & ~int64_t(align - 1);
    int64_t overlap_end = ZYVA_ALIGN_UP(req->offset + int64_t(req->bytes), int64_t(align));
    if (!req->serialising) {
        req->bs->serialising_in_flight.fetch_add(1);
        req->serialising = true;
    }
    int64_t start = std::min(req->overlap_offset, overlap_offset);
    int64_t end = std::max(req->overlap_offset + int64_t(req->overlap_bytes), overlap_end);
    req->overlap_offset = start;
    req->overlap_bytes = unsigned(end - start);
}

// Both ranges exclude their end. Against a window from 4096 to 8192, a request at 8192 does not
// overlap and one at 8191 does.
bool overlaps(TrackedRequest *req, int64_t offset, unsigned int bytes)
{
    if (offset >= req->overlap_offset + int64_t(req->overlap_bytes)) {
        return false;
    }
    if (req->overlap_offset >= offset + int64_t(bytes)) {
        return false;
    }
    return true;
}

// Sleeps while another request overlaps this one and at least one of the two is serialising; two
// plain requests pass each other. The result tells whether it slept, which callers use to assert
// that blocks they read earlier are still current.
bool wait_serialising(TrackedRequest *self)
{
    BlockNode *bs = self->bs;
    // Shortcut without the lock. A serialising caller has already counted itself in
    // mark_serialising, so it does not leave here and goes on to the scan.
    if (!bs->serialising_in_flight.load()) {
        return false;
    }
    bool waited = false;
    bool retry;
    ZyvaLockable lock = zyva_make_lockable(&bs->reqs_lock);
    do {
        retry = false;
        zyva_co_mutex_lock(&bs->reqs_lock);
        for (TrackedRequest *req = bs->tracked_requests.first; req; req = req->list.next) {
            if (req == self || (!req->serialising && !self->serialising)) {
                continue;
            }
            if (!overlaps(req, self->overlap_offset, self->overlap_bytes)) {
                continue;
            }
            // Waiting for a request of the same coroutine would hang.
            g_assert(zyva_coroutine_self() != req->co);
            // A request that itself waits is passed over, so that two
            // waiting on each other cannot deadlock.
            if (!req->blocked_on) {
                self->blocked_on = req;
                // After the sleep req may be gone and the list may have changed, so the scan must
                // not continue from req: it breaks off and starts again at the head.
                zyva_co_queue_wait(&req->waiters, &lock);
                self->blocked_on = nullptr;
                retry = true;
                waited = true;
                break;
            }
        }
        zyva_co_mutex_unlock(&bs->reqs_lock);
    } while (retry);
    return waited;
}

// size is unsigned, so a negative byte count cast to it, as bdrv_co_pdiscard may pass, becomes
// huge and fails the first test with -EIO. The end of the node is not checked here.
int check_byte_request(BlockNode *bs, int64_t offset, size_t size)
{
    if (size > size_t(BDRV_REQUEST_MAX_BYTES)) {
        return -EIO;
    }
    if (!bdrv_is_inserted(bs)) {
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        return -EIO;
    }
    return 0;
}

// ---- Driver calls ----

struct CoroutineIOCompletion {
    Coroutine *coroutine;
    int ret;
};

// The result is stored before the wake, because the woken coroutine reads it at once and the
// record lies on that coroutine's stack.
void co_io_em_complete(void *opaque, int ret)
{
    auto *co = static_cast<CoroutineIOCompletion *>(opaque);
    co->ret = ret;
    aio_co_wake(co->coroutine);
}

// Runs an asynchronous driver operation from a coroutine: its completion's
// result, or `failed` when it did not start.
template <typename Submit> int co_aio(Submit submit, int failed)
{
    CoroutineIOCompletion co = {.coroutine = zyva_coroutine_self(), .ret = 0};
    // A null return means that no completion will follow, so the coroutine must not yield: nothing
    // would wake it.
    if (!submit(co_io_em_complete, &co)) {
        return failed;
    }
    zyva_coroutine_yield();
    return co.ret;
}

// Takes the first form the driver has: co_preadv in bytes, then co_readv in sectors, then
// aio_readv, which must exist when the other two do not. The sector forms can only express whole
// sectors, which is why bdrv_limits_refresh starts such drivers at an alignment of
// BDRV_SECTOR_SIZE.
int driver_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    BlockDriver *drv = bs->drv;
    g_assert(!(flags & ~BDRV_REQ_MASK));
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->co_preadv) {
        return drv->co_preadv(bs, offset, bytes, qiov, flags);
    }
    int64_t sector_num = int64_t(offset >> BDRV_SECTOR_BITS);
    int nb_sectors = int(bytes >> BDRV_SECTOR_BITS);
    g_assert(ZYVA_IS_ALIGNED(offset, uint64_t(BDRV_SECTOR_SIZE)));
    g_assert(ZYVA_IS_ALIGNED(bytes, uint64_t(BDRV_SECTOR_SIZE)));
    g_assert(nb_sectors <= BDRV_REQUEST_MAX_SECTORS);
    if (drv->co_readv) {
        return drv->co_readv(bs, sector_num, nb_sectors, qiov);
    }
    return co_aio(
        [&](BlockCompletionFunc *cb, void *opaque) {
            return drv->aio_readv(bs, sector_num, qiov, nb_sectors, cb, opaque);
        },
        -EIO);
}

// Passes down only the flags named in supported_write_flags and clears those, so what is left in
// flags afterwards is what the driver did not handle. The result of an emulated flush replaces
// that of the write, so a failed flush fails the request.
int driver_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    BlockDriver *drv = bs->drv;
    g_assert(!(flags & ~BDRV_REQ_MASK));
    if (!drv) {
        return -ENOMEDIUM;
    }
    int ret;
    if (drv->co_pwritev) {
        ret = drv->co_pwritev(bs, offset, bytes, qiov, flags & int(bs->supported_write_flags));
        flags &= ~int(bs->supported_write_flags);
    } else {
        int64_t sector_num = int64_t(offset >> BDRV_SECTOR_BITS);
        int nb_sectors = int(bytes >> BDRV_SECTOR_BITS);
        g_assert(ZYVA_IS_ALIGNED(offset, uint64_t(BDRV_SECTOR_SIZE)));
        g_assert(ZYVA_IS_ALIGNED(bytes, uint64_t(BDRV_SECTOR_SIZE)));
        g_assert(nb_sectors <= BDRV_REQUEST_MAX_SECTORS);
        if (drv->co_writev_flags) {
            ret = drv->co_writev_flags(bs, sector_num, nb_sectors, qiov,
                                       flags & int(bs->supported_write_flags));
            flags &= ~int(bs->supported_write_flags);
        } else if (drv->co_writev) {
            // This form has no parameter for flags, so a driver that offers nothing newer must not
            // declare support for any.
            g_assert(!bs->supported_write_flags);
            ret = drv->co_writev(bs, sector_num, nb_sectors, qiov);
        } else {
            ret = co_aio(
                [&](BlockCompletionFunc *cb, void *opaque) {
                    return drv->aio_writev(bs, sector_num, qiov, nb_sectors, cb, opaque);
                },
                -EIO);
        }
    }
    // What the driver did not do itself: forced unit access is a flush.
    // The generation moves first, or a flush right after the last one
    // would take the new data for flushed.
    if (ret == 0 && (flags & BDRV_REQ_FUA)) {
        bs->write_gen.fetch_add(1);
        ret = bdrv_co_flush(bs);
    }
    return ret;
}

// There is no fallback to a plain write: a driver without the callback gives -ENOTSUP.
// aligned_pwritev hands the request over whole, without splitting it to max_transfer.
int driver_pwritev_compressed(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->co_pwritev_compressed) {
        return -ENOTSUP;
    }
    return drv->co_pwritev_compressed(bs, offset, bytes, qiov);
}

// Falls back to request_alignment when the driver reports no clusters, so that mark_serialising
// still gets a block size.
int64_t cluster_size(BlockNode *bs)
{
    BlockDriverInfo bdi;
    int ret = bdrv_get_info(bs, &bdi);
    if (ret < 0 || bdi.cluster_size == 0) {
        return bs->bl.request_alignment;
    }
    return bdi.cluster_size;
}

// Declared ahead because copy_on_readv stores zeroes through it.
int do_pwrite_zeroes(BlockNode *bs, int64_t offset, int bytes, int flags);

// Serves a read and also writes the data that this node does not hold yet into it, so that a later
// read finds it here. The walk covers whole clusters, not just the bytes asked for. aligned_preadv
// has marked those clusters as serialising; otherwise a write landing between the read and the
// write back would be overwritten with old data.
int copy_on_readv(BlockChild *child, int64_t offset, unsigned int bytes, IOVector *qiov)
{
    BlockNode *bs = child->bs;
    BlockDriver *drv = bs->drv;
    int64_t max_transfer = min_non_zero<int64_t>(bs->bl.max_transfer, BDRV_REQUEST_MAX_BYTES);
    if (!drv) {
        return -ENOMEDIUM;
    }

    int64_t cluster_offset, cluster_bytes;
    bdrv_cluster_span(bs, offset, bytes, &cluster_offset, &cluster_bytes);
    // Bytes of the first cluster that lie ahead of the request. With clusters of 65536 and a read
    // at 70000, cluster_offset is 65536 and skip_bytes is 4464.
    int64_t skip_bytes = offset - cluster_offset;
    trace_bdrv_co_do_copy_on_readv(bs, offset, bytes, cluster_offset, cluster_bytes);

    // Large enough for each round, as pnum is held below the same three bounds: max_transfer, what
    // is left of the clusters, and COR_MAX_BOUNCE.
    size_t bounce_size =
        size_t(std::min<int64_t>(std::min<int64_t>(max_transfer, cluster_bytes), COR_MAX_BOUNCE));
    void *bounce_buffer = bdrv_try_blockalign(bs, bounce_size);
    if (!bounce_buffer) {
        return -ENOMEM;
    }

    int ret = 0;
    size_t progress = 0;
    while (cluster_bytes) {
        int64_t pnum;
        int r = bdrv_is_allocated(bs, cluster_offset, std::min(cluster_bytes, max_transfer), &pnum);
        if (r < 0) {
            // Unknown allocation: copy it, which is safe.
            pnum = std::min(cluster_bytes, max_transfer);
        }
        // A first piece that ended before the requested bytes would leave nothing, or a negative
        // length, to hand to the caller.
        g_assert(skip_bytes < pnum);

        // The piece is not allocated here, or its state is unknown. It goes through the bounce
        // buffer because all of it is written to the node, including the bytes ahead of the
        // request that the caller has no room for.
        if (r <= 0) {
            pnum = std::min<int64_t>(pnum, COR_MAX_BOUNCE);
            struct iovec iov = {.iov_base = bounce_buffer, .iov_len = size_t(pnum)};
            IOVector local_qiov;
            zyva_iovec_init_external(&local_qiov, &iov, 1);
            ret = driver_preadv(bs, uint64_t(cluster_offset), uint64_t(pnum), &local_qiov, 0);
            if (ret < 0) {
                break;
            }
            bdrv_debug_event(bs, BLKDBG_COR_WRITE);
            // A piece of zeroes goes down as a zero write. If the callback declines with -ENOTSUP,
            // do_pwrite_zeroes writes a zeroed buffer instead.
            if (drv->co_pwrite_zeroes && buffer_is_zero(bounce_buffer, size_t(pnum))) {
                ret = do_pwrite_zeroes(bs, cluster_offset, int(pnum), 0);
            } else {
                // No flush here, also with write-through caching: the data
                // was already there below.
                ret = driver_pwritev(bs, uint64_t(cluster_offset), uint64_t(pnum), &local_qiov, 0);
            }
            if (ret < 0) {
                break;
            }
            zyva_iovec_from_buf(qiov, progress, static_cast<uint8_t *>(bounce_buffer) + skip_bytes,
                                size_t(pnum - skip_bytes));
        } else {
            IOVector local_qiov;
            zyva_iovec_init(&local_qiov, qiov->niov);
            zyva_iovec_concat(&local_qiov, qiov, progress, size_t(pnum - skip_bytes));
            ret = driver_preadv(bs, uint64_t(offset) + progress, uint64_t(pnum - skip_bytes),
                                &local_qiov, 0);
            zyva_iovec_destroy(&local_qiov);
            if (ret < 0) {
                break;
            }
        }
        cluster_offset += pnum;
        cluster_bytes -= pnum;
        // progress is measured from the request's own offset, without the skipped start: in the
        // case of a read at 70000, a first piece of 65536 bytes adds 61072. Later pieces have
        // nothing to skip.
        progress += size_t(pnum - skip_bytes);
        skip_bytes = 0;
    }
    zyva_vfree(bounce_buffer);
    return ret;
}

// Serves a read whose offset and length are multiples of align. It first waits for overlapping
// serialising requests, then gives the request to copy_on_readv if that is asked for and some of
// the range is not allocated here, and otherwise reads from the driver in pieces of at most
// max_transfer.
int aligned_preadv(BlockChild *child, TrackedRequest *req, int64_t offset, unsigned int bytes,
                   int64_t align, IOVector *qiov, int flags)
{
    BlockNode *bs = child->bs;
    g_assert(is_power_of_2(uint64_t(align)));
    g_assert((offset & (align - 1)) == 0);
    g_assert((bytes & (align - 1)) == 0);
    g_assert(!qiov || bytes == qiov->size);
    g_assert(!(bs->open_flags & BDRV_O_NO_IO));
    g_assert(!(flags & ~(BDRV_REQ_NO_SERIALISING | BDRV_REQ_COPY_ON_READ)));
    // Rounded down so that each piece stays a multiple of align. Without a limit from the driver
    // and with align 512 this is 2147483136, which still fits an int.
    int64_t max_transfer =
        ZYVA_ALIGN_DOWN(min_non_zero<int64_t>(bs->bl.max_transfer, INT_MAX), align);

    if (flags & BDRV_REQ_COPY_ON_READ) {
        // Copy-on-read serialises whole clusters.
        mark_serialising(req, uint64_t(cluster_size(bs)));
    }
    // A read with BDRV_REQ_NO_SERIALISING does not wait, and bdrv_co_preadv does not add
    // copy-on-read to it either.
    if (!(flags & BDRV_REQ_NO_SERIALISING)) {
        wait_serialising(req);
    }

    int ret = 0;
    if (flags & BDRV_REQ_COPY_ON_READ) {
        int64_t pnum;
        // Asked only after the wait, since the request waited for may have allocated the range in
        // the meantime. The plain read below is used only if one allocated run covers the whole
        // request.
        ret = bdrv_is_allocated(bs, offset, bytes, &pnum);
        if (ret < 0) {
            return ret;
        }
        if (!ret || pnum != bytes) {
            ret = copy_on_readv(child, offset, bytes, qiov);
            return ret < 0 ? ret : 0;
        }
    }

    int64_t total_bytes = bdrv_getlength(bs);
    if (total_bytes < 0) {
        return int(total_bytes);
    }
    // Bytes the driver can still supply, rounded up so that a last partial block is read as well.
    // With a length of 1000, align 512 and offset 512, 488 bytes remain and max_bytes is 512; an
    // offset beyond the end gives 0.
    int64_t max_bytes = ZYVA_ALIGN_UP(std::max<int64_t>(0, total_bytes - offset), align);
    if (bytes <= max_bytes && bytes <= max_transfer) {
        ret = driver_preadv(bs, uint64_t(offset), bytes, qiov, 0);
        return ret < 0 ? ret : 0;
    }

    // Past the end of the node reads as zeroes.
    int64_t bytes_remaining = bytes;
    // Driver reads use up max_bytes first, then one round fills all that is left. A read of 4096
    // bytes with max_bytes 1024 and no transfer limit makes one driver call for 1024 bytes and
    // clears the other 3072.
    while (bytes_remaining) {
        int64_t num;
        size_t pos = size_t(bytes - bytes_remaining);
        if (max_bytes) {
            num = std::min(bytes_remaining, std::min(max_bytes, max_transfer));
            g_assert(num);
            IOVector local_qiov;
            zyva_iovec_init(&local_qiov, qiov->niov);
            zyva_iovec_concat(&local_qiov, qiov, pos, size_t(num));
            ret = driver_preadv(bs, uint64_t(offset) + pos, uint64_t(num), &local_qiov, 0);
            max_bytes -= num;
            zyva_iovec_destroy(&local_qiov);
        } else {
            num = bytes_remaining;
            zyva_iovec_memset(qiov, pos, 0, size_t(bytes_remaining));
            ret = 0;
        }
        if (ret < 0) {
            return ret;
        }
        bytes_remaining -= num;
    }
    return 0;
}

// Zeroes a range piece by piece through co_pwrite_zeroes, and writes a zeroed bounce buffer for a
// piece the driver refuses with -ENOTSUP. The first error ends the loop and leaves the earlier
// pieces written. Forced unit access that the driver cannot do is made up for by a single flush at
// the end.
int do_pwrite_zeroes(BlockNode *bs, int64_t offset, int bytes, int flags)
{
    BlockDriver *drv = bs->drv;
    int64_t max_write_zeroes = min_non_zero<int64_t>(bs->bl.max_pwrite_zeroes, INT_MAX);
    int64_t alignment = std::max<int64_t>(bs->bl.pwrite_zeroes_alignment, bs->bl.request_alignment);
    int64_t max_transfer = min_non_zero<int64_t>(bs->bl.max_transfer, MAX_BOUNCE_BUFFER);
    if (!drv) {
        return -ENOMEDIUM;
    }
    g_assert(alignment % bs->bl.request_alignment == 0);
    // Positions within the driver's zero-write alignment, used to cut the range. With alignment
    // 65536, offset 61440 and 139264 bytes, head is 61440 and tail is 4096, which gives pieces of
    // 4096, 131072 and 4096 bytes if no limit cuts them further.
    int64_t head = offset % alignment;
    int64_t tail = (offset + bytes) % alignment;
    max_write_zeroes = ZYVA_ALIGN_DOWN(max_write_zeroes, alignment);
    g_assert(max_write_zeroes >= int64_t(bs->bl.request_alignment));

    struct iovec iov = {.iov_base = nullptr, .iov_len = 0};
    bool need_flush = false;
    int ret = 0;
    while (bytes > 0 && !ret) {
        int64_t num = bytes;
        // Aligned pieces in the middle, the unaligned ends on their own.
        if (head) {
            // The piece may stop short of the boundary, so head moves along with it: with
            // alignment 65536, head 4096 and max_transfer 8192, the next round starts with head
            // 12288.
            num = std::min<int64_t>(std::min<int64_t>(bytes, max_transfer), alignment - head);
            head = (head + num) % alignment;
            g_assert(num < max_write_zeroes);
        } else if (tail && num > alignment) {
            num -= tail;
        }
        num = std::min(num, max_write_zeroes);

        ret = -ENOTSUP;
        if (drv->co_pwrite_zeroes) {
            ret = drv->co_pwrite_zeroes(bs, offset, int(num),
                                        BlockRequestFlags(flags & int(bs->supported_zero_flags)));
            // The driver took the piece but cannot force it to the disk, so a flush is owed. After
            // -ENOTSUP the fallback below decides that for itself.
            if (ret != -ENOTSUP && (flags & BDRV_REQ_FUA) &&
                !(bs->supported_zero_flags & BDRV_REQ_FUA)) {
                need_flush = true;
            }
        } else {
            g_assert(!bs->supported_zero_flags);
        }

        if (ret == -ENOTSUP) {
            // Forced unit access is taken out of the fallback write when the driver lacks it, as
            // driver_pwritev would otherwise flush after each piece.
            int write_flags = flags & ~BDRV_REQ_ZERO_WRITE;
            if ((flags & BDRV_REQ_FUA) && !(bs->supported_write_flags & BDRV_REQ_FUA)) {
                write_flags &= ~BDRV_REQ_FUA;
                need_flush = true;
            }
            // num may shrink here. offset and bytes advance by the smaller value, so the remainder
            // gets another round, which tries the driver's own zero write first again.
            num = std::min(num, max_transfer);
            iov.iov_len = size_t(num);
            if (!iov.iov_base) {
                iov.iov_base = bdrv_try_blockalign(bs, size_t(num));
                if (!iov.iov_base) {
                    ret = -ENOMEM;
                    break;
                }
                memset(iov.iov_base, 0, size_t(num));
            }
            IOVector qiov;
            zyva_iovec_init_external(&qiov, &iov, 1);
            ret = driver_pwritev(bs, uint64_t(offset), uint64_t(num), &qiov, write_flags);
            // Only a buffer of the full bounce size is large enough for
            // every later piece.
            if (num < max_transfer) {
                zyva_vfree(iov.iov_base);
                iov.iov_base = nullptr;
            }
        }
        offset += num;
        bytes -= int(num);
    }
    if (ret == 0 && need_flush) {
        // aligned_pwritev moves the generation only after this function returns, and bdrv_co_flush
        // would skip the disk step if the generation still equalled flushed_gen.
        bs->write_gen.fetch_add(1);
        ret = bdrv_co_flush(bs);
    }
    zyva_vfree(iov.iov_base);
    return ret;
}

// Carries out a write whose offset and length are multiples of align; qiov may be null only for a
// zero write. It waits for overlapping requests, runs the before-write notifiers, and takes one of
// four routes: zero, compressed, one write, or a split write. The bookkeeping at the end runs for
// failed requests too.
int aligned_pwritev(BlockChild *child, TrackedRequest *req, int64_t offset, unsigned int bytes,
                    int64_t align, IOVector *qiov, int flags)
{
    BlockNode *bs = child->bs;
    BlockDriver *drv = bs->drv;
    // Rounded up, so a write that ends inside a sector beyond the end still extends total_sectors
    // over that sector.
    int64_t end_sector = DIV_ROUND_UP(offset + int64_t(bytes), BDRV_SECTOR_SIZE);

    if (!drv) {
        return -ENOMEDIUM;
    }
    // A read-only dirty bitmap may not change, so neither may the node.
    if (bdrv_has_readonly_bitmaps(bs)) {
        return -EPERM;
    }
    g_assert(is_power_of_2(uint64_t(align)));
    g_assert((offset & (align - 1)) == 0);
    g_assert((bytes & (align - 1)) == 0);
    g_assert(!qiov || bytes == qiov->size);
    g_assert(!(bs->open_flags & BDRV_O_NO_IO));
    g_assert(!(flags & ~BDRV_REQ_MASK));
    int64_t max_transfer =
        ZYVA_ALIGN_DOWN(min_non_zero<int64_t>(bs->bl.max_transfer, INT_MAX), align);

    bool waited = wait_serialising(req);
    // A serialising request has done its waiting before it read the blocks for its padding.
    // Sleeping again here would mean that those blocks may have changed since.
    g_assert(!waited || !req->serialising);
    // The window must cover everything that is written, or overlapping requests would not know to
    // wait. Callers that pad have widened it with mark_serialising.
    g_assert(req->overlap_offset <= offset);
    g_assert(offset + int64_t(bytes) <= req->overlap_offset + int64_t(req->overlap_bytes));
    g_assert(child->perm & BLK_PERM_WRITE);
    g_assert(end_sector <= bs->total_sectors || (child->perm & BLK_PERM_RESIZE));

    // The notifiers run while the old contents are still in place, and a negative result keeps the
    // driver from being called.
    int ret = notifier_with_return_list_notify(&bs->before_write_notifiers, req);

    // With detection on, data that is all zero becomes a zero write. The flag test has to stay
    // ahead of zyva_iovec_is_zero, because padded_zero_write passes a null vector together with
    // the zero flag.
    if (!ret && bs->detect_zeroes != BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF &&
        !(flags & BDRV_REQ_ZERO_WRITE) && drv->co_pwrite_zeroes && zyva_iovec_is_zero(qiov)) {
        flags |= BDRV_REQ_ZERO_WRITE;
        if (bs->detect_zeroes == BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP) {
            flags |= BDRV_REQ_ALLOW_UNMAP;
        }
    }

    if (ret < 0) {
        // A before-write notifier refused the request.
    } else if (flags & BDRV_REQ_ZERO_WRITE) {
        bdrv_debug_event(bs, BLKDBG_PWRITEV_ZERO);
        ret = do_pwrite_zeroes(bs, offset, int(bytes), flags);
    } else if (flags & BDRV_REQ_COMPRESSED) {
        ret = driver_pwritev_compressed(bs, uint64_t(offset), bytes, qiov);
    } else if (bytes <= max_transfer) {
        bdrv_debug_event(bs, BLKDBG_PWRITEV);
        ret = driver_pwritev(bs, uint64_t(offset), bytes, qiov, flags);
    } else {
        bdrv_debug_event(bs, BLKDBG_PWRITEV);
        int64_t bytes_remaining = bytes;
        while (bytes_remaining) {
            // With 10 MiB to write and a max_transfer of 4 MiB the pieces are 4, 4 and 2 MiB. A
            // driver that supports forced unit access itself gets the flag with each piece.
            int64_t num = std::min(bytes_remaining, max_transfer);
            int local_flags = flags;
            g_assert(num);
            // The emulated flush of forced unit access runs once, after
            // the last piece.
            if (num < bytes_remaining && (flags & BDRV_REQ_FUA) &&
                !(bs->supported_write_flags & BDRV_REQ_FUA)) {
                local_flags &= ~BDRV_REQ_FUA;
            }
            size_t pos = size_t(bytes - bytes_remaining);
            IOVector local_qiov;
            zyva_iovec_init(&local_qiov, qiov->niov);
            zyva_iovec_concat(&local_qiov, qiov, pos, size_t(num));
            ret =
                driver_pwritev(bs, uint64_t(offset) + pos, uint64_t(num), &local_qiov, local_flags);
            zyva_iovec_destroy(&local_qiov);
            if (ret < 0) {
                break;
            }
            bytes_remaining -= num;
        }
    }
    bdrv_debug_event(bs, BLKDBG_PWRITEV_DONE);

    // Moved after the data went down, so a flush that read the generation earlier does not count
    // as covering this write. A failed request is recorded as well, since some of its pieces may
    // have been written.
    bs->write_gen.fetch_add(1);
    bdrv_set_dirty(bs, offset, int64_t(bytes));
    uint64_t end = uint64_t(offset) + bytes;
    uint64_t old = bs->wr_highest_offset.load();
    // Raises the maximum without a lock. A failed exchange reloads old, and the loop ends once
    // another write has stored a value at least as high.
    while (old < end && !bs->wr_highest_offset.compare_exchange_weak(old, end)) {
    }
    if (ret >= 0) {
        bs->total_sectors = std::max(bs->total_sectors, end_sector);
        ret = 0;
    }
    return ret;
}

// Reads the block at offset block, clears len bytes of it from byte from,
// and writes it back as data, under serialisation of the block.  The
// debug events are rmw_event before the read and the next one after it.
int zero_part_of_block(BlockChild *child, TrackedRequest *req, int64_t block, uint8_t *buf,
                       IOVector *qiov, size_t from, size_t len, int flags, int rmw_event)
{
    BlockNode *bs = child->bs;
    int64_t align = bs->bl.request_alignment;
    mark_serialising(req, uint64_t(align));
    wait_serialising(req);
    debug_event_child(bs->file, rmw_event);
    // qiov must describe buf: the read fills it, the memset edits it and the write sends it back.
    int ret = aligned_preadv(child, req, block, unsigned(align), align, qiov, 0);
    if (ret < 0) {
        return ret;
    }
    debug_event_child(bs->file, rmw_event + 1);
    memset(buf + from, 0, len);
    // The zero flag is dropped because the block also holds bytes that have to survive.
    return aligned_pwritev(child, req, block, unsigned(align), align, qiov,
                           flags & ~BDRV_REQ_ZERO_WRITE);
}

// Cuts a zero write into a partial first block, a run of whole blocks and a partial last block;
// only the run goes down as a true zero write. With align 4096, offset 1000 and 10000 bytes, it
// clears 3096 bytes in the first block, 4096 bytes from 4096 and 2808 bytes from 8192.
int padded_zero_write(BlockChild *child, int64_t offset, unsigned int bytes, int flags,
                      TrackedRequest *req)
{
    BlockNode *bs = child->bs;
    int64_t align = bs->bl.request_alignment;
    int64_t head_padding_bytes = offset & (align - 1);
    // Distance from the end to the next block boundary; the mask turns a full align into 0. In the
    // same example the end is 11000 and the distance 1288.
    int64_t tail_padding_bytes = (align - (offset + int64_t(bytes))) & (align - 1);
    g_assert(flags & BDRV_REQ_ZERO_WRITE);

    uint8_t *buf = nullptr;
    struct iovec iov;
    IOVector local_qiov;
    if (head_padding_bytes || tail_padding_bytes) {
        buf = static_cast<uint8_t *>(bdrv_blockalign(bs, size_t(align)));
        iov = {.iov_base = buf, .iov_len = size_t(align)};
        zyva_iovec_init_external(&local_qiov, &iov, 1);
    }

    int ret = 0;
    if (head_padding_bytes) {
        // The minimum covers a request inside a single block: 50 bytes at offset 100 clear just
        // those 50, bytes becomes 0 and the steps below are skipped.
        int64_t zero_bytes = std::min<int64_t>(bytes, align - head_padding_bytes);
        ret = zero_part_of_block(child, req, offset & ~(align - 1), buf, &local_qiov,
                                 size_t(head_padding_bytes), size_t(zero_bytes), flags,
                                 BLKDBG_PWRITEV_RMW_HEAD);
        if (ret < 0) {
            goto out;
        }
        offset += zero_bytes;
        bytes -= unsigned(zero_bytes);
    }

    g_assert(!bytes || (offset & (align - 1)) == 0);
    if (int64_t(bytes) >= align) {
        unsigned int aligned_bytes = bytes & ~unsigned(align - 1);
        ret = aligned_pwritev(child, req, offset, aligned_bytes, align, nullptr, flags);
        if (ret < 0) {
            goto out;
        }
        bytes -= aligned_bytes;
        offset += aligned_bytes;
    }

    g_assert(!bytes || (offset & (align - 1)) == 0);
    if (bytes) {
        // The last piece starts on a boundary, so it and its padding fill exactly one block: 2808
        // and 1288 make 4096.
        g_assert(align == tail_padding_bytes + int64_t(bytes));
        ret = zero_part_of_block(child, req, offset, buf, &local_qiov, 0, bytes, flags,
                                 BLKDBG_PWRITEV_RMW_TAIL);
    }

out:
    zyva_vfree(buf);
    return ret;
}

} // namespace

// ---- Coroutine operations ----

int bdrv_co_preadv(BlockChild *child, int64_t offset, unsigned int bytes, IOVector *qiov,
                   BlockRequestFlags flags)
{
    BlockNode *bs = child->bs;
    trace_bdrv_co_preadv(bs, offset, int64_t(bytes), flags);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    int ret = check_byte_request(bs, offset, bytes);
    if (ret < 0) {
        return ret;
    }

    // Counted before the request is tracked and released after tracking ends, so whoever sees the
    // count reach 0 finds no entry of this request left. The error returns above have nothing to
    // undo.
    bdrv_in_flight_inc(bs);
    int fl = flags;
    // Added here and not by the callers, so a read through any parent fills the node while
    // copy-on-read is on.
    if (bs->copy_on_read.load() && !(fl & BDRV_REQ_NO_SERIALISING)) {
        fl |= BDRV_REQ_COPY_ON_READ;
    }

    int64_t align = bs->bl.request_alignment;
    uint8_t *head_buf = nullptr;
    uint8_t *tail_buf = nullptr;
    IOVector local_qiov;
    bool use_local_qiov = false;

    // Padding rides in two extra elements instead of a copy.
    if (offset & (align - 1)) {
        // The padding bytes are read and thrown away. With align 512, a read of 100 bytes at 700
        // gets 188 bytes in front, which makes it 288 bytes at 512, and then 224 bytes behind,
        // which makes it one full block.
        head_buf = static_cast<uint8_t *>(bdrv_blockalign(bs, size_t(align)));
        zyva_iovec_init(&local_qiov, qiov->niov + 2);
        zyva_iovec_add(&local_qiov, head_buf, size_t(offset & (align - 1)));
        zyva_iovec_concat(&local_qiov, qiov, 0, qiov->size);
        use_local_qiov = true;
        bytes += unsigned(offset & (align - 1));
        offset &= ~(align - 1);
    }
    if ((offset + int64_t(bytes)) & (align - 1)) {
        if (!use_local_qiov) {
            zyva_iovec_init(&local_qiov, qiov->niov + 1);
            zyva_iovec_concat(&local_qiov, qiov, 0, qiov->size);
            use_local_qiov = true;
        }
        tail_buf = static_cast<uint8_t *>(bdrv_blockalign(bs, size_t(align)));
        zyva_iovec_add(&local_qiov, tail_buf,
                       size_t(align - ((offset + int64_t(bytes)) & (align - 1))));
        // offset is aligned by now, so rounding up the length aligns the end as well.
        bytes = unsigned(ZYVA_ALIGN_UP(int64_t(bytes), align));
    }

    TrackedRequest req;
    tracked_request_begin(&req, bs, offset, bytes, TRACKED_READ);
    ret =
        aligned_preadv(child, &req, offset, bytes, align, use_local_qiov ? &local_qiov : qiov, fl);
    tracked_request_end(&req);
    bdrv_in_flight_dec(bs);

    if (use_local_qiov) {
        zyva_iovec_destroy(&local_qiov);
        zyva_vfree(head_buf);
        zyva_vfree(tail_buf);
    }
    return ret;
}

// Widens an unaligned write by reading its first and last block and joining their old bytes with
// the caller's data in local_qiov. With align 512, 1000 bytes at 700 take 188 bytes from the block
// at 512 and 348 from the block at 1536, and go down as 1536 bytes at 512. A zero write leaves for
// padded_zero_write, which does not take qiov, so that may be null.
int bdrv_co_pwritev(BlockChild *child, int64_t offset, unsigned int bytes, IOVector *qiov,
                    BlockRequestFlags flags)
{
    BlockNode *bs = child->bs;
    trace_bdrv_co_pwritev(bs, offset, int64_t(bytes), flags);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bs->read_only) {
        return -EPERM;
    }
    g_assert(!(bs->open_flags & BDRV_O_INACTIVE));
    int ret = check_byte_request(bs, offset, bytes);
    if (ret < 0) {
        return ret;
    }

    bdrv_in_flight_inc(bs);
    TrackedRequest req;
    tracked_request_begin(&req, bs, offset, bytes, TRACKED_WRITE);

    int64_t align = bs->bl.request_alignment;
    uint8_t *head_buf = nullptr;
    uint8_t *tail_buf = nullptr;
    IOVector local_qiov;
    bool use_local_qiov = false;

    if (flags & BDRV_REQ_ZERO_WRITE) {
        ret = padded_zero_write(child, offset, bytes, flags, &req);
        goto out;
    }

    if (offset & (align - 1)) {
        // Marking and waiting come before the read. A write to the same block between this read
        // and the write back would otherwise be undone by the old bytes.
        mark_serialising(&req, uint64_t(align));
        wait_serialising(&req);

        head_buf = static_cast<uint8_t *>(bdrv_blockalign(bs, size_t(align)));
        struct iovec head_iov = {.iov_base = head_buf, .iov_len = size_t(align)};
        IOVector head_qiov;
        zyva_iovec_init_external(&head_qiov, &head_iov, 1);

        debug_event_child(bs->file, BLKDBG_PWRITEV_RMW_HEAD);
        ret = aligned_preadv(child, &req, offset & ~(align - 1), unsigned(align), align, &head_qiov,
                             0);
        if (ret < 0) {
            goto fail;
        }
        debug_event_child(bs->file, BLKDBG_PWRITEV_RMW_AFTER_HEAD);

        zyva_iovec_init(&local_qiov, qiov->niov + 2);
        zyva_iovec_add(&local_qiov, head_buf, size_t(offset & (align - 1)));
        zyva_iovec_concat(&local_qiov, qiov, 0, qiov->size);
        use_local_qiov = true;

        bytes += unsigned(offset & (align - 1));
        offset &= ~(align - 1);
        // The block read for the head also holds the tail.
        if (int64_t(bytes) < align) {
            // bytes already includes the head here. With align 512 and 50 bytes at offset 100 it
            // is 150, so 362 bytes from head_buf + 150 complete the block and the tail step is not
            // entered.
            zyva_iovec_add(&local_qiov, head_buf + bytes, size_t(align) - bytes);
            bytes = unsigned(align);
        }
    }

    if ((offset + int64_t(bytes)) & (align - 1)) {
        mark_serialising(&req, uint64_t(align));
        bool waited = wait_serialising(&req);
        // If the head was read, the request has been serialising since then with a window that
        // reaches over its last block, so there is nothing left to wait for. A sleep at this point
        // would put the head bytes in doubt.
        g_assert(!waited || !use_local_qiov);

        tail_buf = static_cast<uint8_t *>(bdrv_blockalign(bs, size_t(align)));
        struct iovec tail_iov = {.iov_base = tail_buf, .iov_len = size_t(align)};
        IOVector tail_qiov;
        zyva_iovec_init_external(&tail_qiov, &tail_iov, 1);

        debug_event_child(bs->file, BLKDBG_PWRITEV_RMW_TAIL);
        ret = aligned_preadv(child, &req, (offset + int64_t(bytes)) & ~(align - 1), unsigned(align),
                             align, &tail_qiov, 0);
        if (ret < 0) {
            goto fail;
        }
        debug_event_child(bs->file, BLKDBG_PWRITEV_RMW_AFTER_TAIL);

        if (!use_local_qiov) {
            zyva_iovec_init(&local_qiov, qiov->niov + 1);
            zyva_iovec_concat(&local_qiov, qiov, 0, qiov->size);
            use_local_qiov = true;
        }
        int64_t tail_bytes = (offset + int64_t(bytes)) & (align - 1);
        // The first tail_bytes of the block are replaced by the caller's data, so only the bytes
        // behind them are taken from the old block.
        zyva_iovec_add(&local_qiov, tail_buf + tail_bytes, size_t(align - tail_bytes));
        bytes = unsigned(ZYVA_ALIGN_UP(int64_t(bytes), align));
    }

    ret = aligned_pwritev(child, &req, offset, bytes, align, use_local_qiov ? &local_qiov : qiov,
                          flags);

// The labels fall through: fail releases the padding, and out ends the tracking for each path that
// began it, the zero write included.
fail:
    if (use_local_qiov) {
        zyva_iovec_destroy(&local_qiov);
    }
    zyva_vfree(head_buf);
    zyva_vfree(tail_buf);
out:
    tracked_request_end(&req);
    bdrv_in_flight_dec(bs);
    return ret;
}

int bdrv_co_readv(BlockChild *child, int64_t sector_num, int nb_sectors, IOVector *qiov)
{
    // Checked before the shift, because a negative count would become a huge unsigned length and a
    // large one could overflow it. bdrv_co_writev does the same.
    if (nb_sectors < 0 || nb_sectors > BDRV_REQUEST_MAX_SECTORS) {
        return -EINVAL;
    }
    return bdrv_co_preadv(child, sector_num << BDRV_SECTOR_BITS,
                          unsigned(nb_sectors) << BDRV_SECTOR_BITS, qiov, BlockRequestFlags(0));
}

int bdrv_co_writev(BlockChild *child, int64_t sector_num, int nb_sectors, IOVector *qiov)
{
    if (nb_sectors < 0 || nb_sectors > BDRV_REQUEST_MAX_SECTORS) {
        return -EINVAL;
    }
    return bdrv_co_pwritev(child, sector_num << BDRV_SECTOR_BITS,
                           unsigned(nb_sectors) << BDRV_SECTOR_BITS, qiov, BlockRequestFlags(0));
}

// Permission to unmap is kept only if the node was opened with BDRV_O_UNMAP. The null vector is
// allowed because the zero flag keeps bdrv_co_pwritev from using it.
int bdrv_co_pwrite_zeroes(BlockChild *child, int64_t offset, int bytes, BlockRequestFlags flags)
{
    trace_bdrv_co_pwrite_zeroes(child->bs, offset, bytes, flags);
    int fl = flags;
    if (!(child->bs->open_flags & BDRV_O_UNMAP)) {
        fl &= ~BDRV_REQ_ALLOW_UNMAP;
    }
    return bdrv_co_pwritev(child, offset, unsigned(bytes), nullptr,
                           BlockRequestFlags(fl | BDRV_REQ_ZERO_WRITE));
}

// Sends a discard down in pieces that fit the driver's alignment and limit. A piece answered with
// -ENOTSUP counts as done, while another error stops the loop. A request that got as far as being
// tracked is recorded like a write, since the contents may have changed.
int bdrv_co_pdiscard(BlockNode *bs, int64_t offset, int bytes)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    int ret = check_byte_request(bs, offset, size_t(bytes));
    if (ret < 0) {
        return ret;
    }
    if (bs->read_only || bdrv_has_readonly_bitmaps(bs)) {
        return -EPERM;
    }
    g_assert(!(bs->open_flags & BDRV_O_INACTIVE));

    // Discards are an optimisation: nothing to do is a success.
    if (!(bs->open_flags & BDRV_O_UNMAP)) {
        return 0;
    }
    if (!bs->drv->co_pdiscard && !bs->drv->aio_pdiscard) {
        return 0;
    }

    int64_t align = std::max<int64_t>(bs->bl.pdiscard_alignment, bs->bl.request_alignment);
    g_assert(align % bs->bl.request_alignment == 0);
    int64_t head = offset % align;
    int64_t tail = (offset + bytes) % align;

    bdrv_in_flight_inc(bs);
    TrackedRequest req;
    tracked_request_begin(&req, bs, offset, unsigned(bytes), TRACKED_DISCARD);

    ret = notifier_with_return_list_notify(&bs->before_write_notifiers, &req);
    if (ret < 0) {
        goto out;
    }
    {
        int64_t max_pdiscard =
            ZYVA_ALIGN_DOWN(min_non_zero<int64_t>(bs->bl.max_pdiscard, INT_MAX), align);
        g_assert(max_pdiscard >= int64_t(bs->bl.request_alignment));

        while (bytes > 0) {
            int64_t num = bytes;
            // Unaligned ends go down in small pieces: nothing is rounded
            // away.
            if (head) {
                // With align 65536, request_alignment 512 and a long discard from offset 1000, the
                // first piece is 24 bytes, up to 1024, and the second is 64512 bytes, up to the
                // boundary at 65536.
                num = std::min<int64_t>(bytes, align - head);
                if (!ZYVA_IS_ALIGNED(num, int64_t(bs->bl.request_alignment))) {
                    num %= bs->bl.request_alignment;
                }
                head = (head + num) % align;
                g_assert(num < max_pdiscard);
            } else if (tail) {
                // With the same alignments and 66536 bytes left from a boundary, tail is 1000. The
                // pieces are then 65536, 512 and 488 bytes, so only the last one is not a multiple
                // of request_alignment.
                if (num > align) {
                    num -= tail;
                } else if (!ZYVA_IS_ALIGNED(tail, int64_t(bs->bl.request_alignment)) &&
                           tail > int64_t(bs->bl.request_alignment)) {
                    tail %= bs->bl.request_alignment;
                    num -= tail;
                }
            }
            num = std::min(num, max_pdiscard);

            // Tested in each round, as the coroutine may have yielded in the driver call before
            // and the node may have changed since.
            if (!bs->drv) {
                ret = -ENOMEDIUM;
                goto out;
            }
            if (bs->drv->co_pdiscard) {
                ret = bs->drv->co_pdiscard(bs, offset, int(num));
            } else {
                ret = co_aio(
                    [&](BlockCompletionFunc *cb, void *opaque) {
                        return bs->drv->aio_pdiscard(bs, offset, int(num), cb, opaque);
                    },
                    INT_MIN);
                // INT_MIN tells a discard that never started from one that completed with an
                // error, so it cannot be taken for a driver's -ENOTSUP and passed over.
                if (ret == INT_MIN) {
                    ret = -EIO;
                    goto out;
                }
            }
            if (ret && ret != -ENOTSUP) {
                goto out;
            }
            offset += num;
            bytes -= int(num);
        }
        ret = 0;
    }
out:
    bs->write_gen.fetch_add(1);
    // req still holds the full range, while offset and bytes have moved on with the loop.
    bdrv_set_dirty(bs, req.offset, req.bytes);
    tracked_request_end(&req);
    bdrv_in_flight_dec(bs);
    return ret;
}

// Flushes in steps: co_flush_to_os, then the disk step through co_flush_to_disk or aio_flush, then
// the file child. A driver with co_flush replaces all of these, the file child included. Nodes
// that are read-only, not inserted or a generic SCSI device return 0 at once.
int bdrv_co_flush(BlockNode *bs)
{
    bdrv_in_flight_inc(bs);
    int ret = 0;
    uint32_t current_gen;

    if (!bdrv_is_inserted(bs) || bdrv_is_read_only(bs) || bdrv_is_sg(bs)) {
        goto early_exit;
    }

    zyva_co_mutex_lock(&bs->reqs_lock);
    // Read before anything is flushed. If it reads 7 and a write then moves write_gen to 8,
    // flushed_gen ends up as 7, and the next flush still sees a difference and goes to the disk.
    current_gen = bs->write_gen.load();
    // One flush at a time, in the order they read the generation.
    {
        ZyvaLockable lock = zyva_make_lockable(&bs->reqs_lock);
        // A loop, since being woken does not prove that the flag is free: another flush may have
        // set it first.
        while (bs->active_flush_req) {
            zyva_co_queue_wait(&bs->flush_queue, &lock);
        }
    }
    bs->active_flush_req = true;
    zyva_co_mutex_unlock(&bs->reqs_lock);

    if (bs->drv->co_flush) {
        ret = bs->drv->co_flush(bs);
        goto out;
    }

    debug_event_child(bs->file, BLKDBG_FLUSH_TO_OS);
    if (bs->drv->co_flush_to_os) {
        ret = bs->drv->co_flush_to_os(bs);
        if (ret < 0) {
            goto out;
        }
    }

    // Skips only this node's disk step. co_flush_to_os has already run, and the file child is
    // still asked below, as it keeps generations of its own.
    if (!(bs->open_flags & BDRV_O_NO_FLUSH) && bs->flushed_gen != current_gen) {
        debug_event_child(bs->file, BLKDBG_FLUSH_TO_DISK);
        if (!bs->drv) {
            ret = -ENOMEDIUM;
            goto out;
        }
        if (bs->drv->co_flush_to_disk) {
            ret = bs->drv->co_flush_to_disk(bs);
        } else if (bs->drv->aio_flush) {
            ret = co_aio([&](BlockCompletionFunc *cb,
                             void *opaque) { return bs->drv->aio_flush(bs, cb, opaque); },
                         -EIO);
        }
        if (ret < 0) {
            goto out;
        }
    }

    // The file below is flushed too; the backing chain holds nothing new.
    ret = bs->file ? bdrv_co_flush(bs->file->bs) : 0;

out:
    // A failed flush leaves flushed_gen alone, so the next one tries the disk again.
    if (ret == 0) {
        bs->flushed_gen = current_gen;
    }
    zyva_co_mutex_lock(&bs->reqs_lock);
    // Cleared under the lock before a waiter is woken, so that waiter can find the flag free.
    // early_exit lies below this because those paths never set the flag.
    bs->active_flush_req = false;
    zyva_co_queue_next(&bs->flush_queue);
    zyva_co_mutex_unlock(&bs->reqs_lock);

early_exit:
    bdrv_in_flight_dec(bs);
    return ret;
}

// co_ioctl is preferred over aio_ioctl. No driver, a driver with neither form, and a request that
// did not start all give -ENOTSUP.
int bdrv_co_ioctl(BlockNode *bs, int req, void *buf)
{
    BlockDriver *drv = bs->drv;
    int ret = -ENOTSUP;
    bdrv_in_flight_inc(bs);
    if (!drv || (!drv->aio_ioctl && !drv->co_ioctl)) {
        goto out;
    }
    if (drv->co_ioctl) {
        ret = drv->co_ioctl(bs, unsigned(req), buf);
    } else {
        ret =
            co_aio([&](BlockCompletionFunc *cb,
                       void *opaque) { return drv->aio_ioctl(bs, unsigned(req), buf, cb, opaque); },
                   -ENOTSUP);
    }
out:
    bdrv_in_flight_dec(bs);
    return ret;
}

// ---- Synchronous forms ----

namespace {

// The coroutine may run in the node's context in another thread while the
// caller polls for its result: stored with release, polled with acquire.
// The caller returns as soon as it sees the result, and its record on the
// stack goes with it: the coroutine reads nothing of the record after this.
void publish_result(int *ret, int value)
{
    std::atomic_ref<int>(*ret).store(value, std::memory_order_release);
}

// Arguments and result of one transfer, on the stack of bdrv_prwv_co. The length comes from
// qiov->size, and ret holds NOT_DONE until the result is published.
struct RwCo {
    BlockChild *child;
    int64_t offset;
    IOVector *qiov;
    bool is_write;
    int ret;
    BlockRequestFlags flags;
};

void rw_co_entry(void *opaque)
{
    auto *rwco = static_cast<RwCo *>(opaque);
    // Fetched before the result is published: the record may be gone right after, and the kick
    // still needs this address. The other entry functions below follow the same order.
    AioWait *wait = &rwco->child->bs->aio_wait;
    int ret;
    if (!rwco->is_write) {
        ret = bdrv_co_preadv(rwco->child, rwco->offset, unsigned(rwco->qiov->size), rwco->qiov,
                             rwco->flags);
    } else {
        ret = bdrv_co_pwritev(rwco->child, rwco->offset, unsigned(rwco->qiov->size), rwco->qiov,
                              rwco->flags);
    }
    publish_result(&rwco->ret, ret);
    aio_wait_kick(wait);
}

// Runs entry(opaque) to completion: directly inside a coroutine, else in a
// new coroutine of the node's context while polling until *ret is set.
template <typename Result>
void run_co(BlockNode *bs, CoroutineEntry *entry, void *opaque, const Result *ret, Result marker)
{
    // The caller is already a coroutine, so the entry can yield by itself and there is nothing to
    // poll for; the result is set when it returns.
    if (zyva_in_coroutine()) {
        entry(opaque);
        return;
    }
    Coroutine *co = zyva_coroutine_create(entry, opaque);
    bdrv_coroutine_enter(bs, co);
    // The entry's kick makes this poll look at the result again. marker must be a value that the
    // operation cannot return, or the poll would go on after the end.
    bdrv_poll_while(bs, [&] {
        return std::atomic_ref<Result>(*const_cast<Result *>(ret)).load(std::memory_order_acquire) ==
               marker;
    });
}

} // namespace

int bdrv_prwv_co(BlockChild *child, int64_t offset, IOVector *qiov, bool is_write,
                 BlockRequestFlags flags)
{
    RwCo rwco = {.child = child,
                 .offset = offset,
                 .qiov = qiov,
                 .is_write = is_write,
                 .ret = NOT_DONE,
                 .flags = flags};
    // INT_MAX works as the marker because aligned_preadv and aligned_pwritev reduce success to 0
    // and failures are negative.
    run_co(child->bs, rw_co_entry, &rwco, &rwco.ret, NOT_DONE);
    return rwco.ret;
}

// Success gives the full byte count instead of 0. It is not cut short at the end of the node,
// since the missing part was filled with zeroes.
int bdrv_preadv(BlockChild *child, int64_t offset, IOVector *qiov)
{
    int ret = bdrv_prwv_co(child, offset, qiov, false, BlockRequestFlags(0));
    return ret < 0 ? ret : int(qiov->size);
}

int bdrv_pwritev(BlockChild *child, int64_t offset, IOVector *qiov)
{
    int ret = bdrv_prwv_co(child, offset, qiov, true, BlockRequestFlags(0));
    return ret < 0 ? ret : int(qiov->size);
}

int bdrv_pread(BlockChild *child, int64_t offset, void *buf, int bytes)
{
    // A negative count would turn into a huge iov_len, so it is refused before the conversion.
    if (bytes < 0) {
        return -EINVAL;
    }
    struct iovec iov = {.iov_base = buf, .iov_len = size_t(bytes)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    return bdrv_preadv(child, offset, &qiov);
}

int bdrv_pwrite(BlockChild *child, int64_t offset, const void *buf, int bytes)
{
    if (bytes < 0) {
        return -EINVAL;
    }
    struct iovec iov = {.iov_base = const_cast<void *>(buf), .iov_len = size_t(bytes)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    return bdrv_pwritev(child, offset, &qiov);
}

// Success is 0 here, not the byte count that bdrv_pwrite returns. An error from the flush is
// reported even though the write itself went through.
int bdrv_pwrite_sync(BlockChild *child, int64_t offset, const void *buf, int bytes)
{
    int ret = bdrv_pwrite(child, offset, buf, bytes);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_flush(child->bs);
    return ret < 0 ? ret : 0;
}

namespace {

// Shared by reads and writes, which is why const is cast away: the buffer is filled only for a
// read, and bdrv_read passes a mutable one. Success is 0, not a byte count.
int rw_sectors(BlockChild *child, int64_t sector_num, const uint8_t *buf, int nb_sectors,
               bool is_write)
{
    if (nb_sectors < 0 || nb_sectors > BDRV_REQUEST_MAX_SECTORS) {
        return -EINVAL;
    }
    struct iovec iov = {.iov_base = const_cast<uint8_t *>(buf),
                        .iov_len = size_t(nb_sectors) * BDRV_SECTOR_SIZE};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    return bdrv_prwv_co(child, sector_num << BDRV_SECTOR_BITS, &qiov, is_write,
                        BlockRequestFlags(0));
}

} // namespace

int bdrv_read(BlockChild *child, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    return rw_sectors(child, sector_num, buf, nb_sectors, false);
}

int bdrv_write(BlockChild *child, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    return rw_sectors(child, sector_num, buf, nb_sectors, true);
}

int bdrv_pwrite_zeroes(BlockChild *child, int64_t offset, int bytes, BlockRequestFlags flags)
{
    // Only the size of the vector matters.
    struct iovec iov = {.iov_base = nullptr, .iov_len = size_t(bytes)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    // The zero flag keeps the null base from being read: bdrv_co_pwritev turns to
    // padded_zero_write, which never receives the vector, and the length travels in qiov.size.
    return bdrv_prwv_co(child, offset, &qiov, true, BlockRequestFlags(flags | BDRV_REQ_ZERO_WRITE));
}

// Writes zeroes only where the block status does not already report them, which spares writes to
// ranges that read as zero. The length is taken once at the start, and the first error stops the
// walk with the earlier ranges already zeroed.
int bdrv_zero_fill_node(BlockChild *child, BlockRequestFlags flags)
{
    BlockNode *bs = child->bs;
    int64_t target_size = bdrv_getlength(bs);
    if (target_size < 0) {
        return int(target_size);
    }
    for (int64_t offset = 0;;) {
        // The cap keeps the length within what one request may carry, so the cast to int below
        // loses nothing.
        int64_t bytes = std::min(target_size - offset, BDRV_REQUEST_MAX_BYTES);
        if (bytes <= 0) {
            return 0;
        }
        // bytes goes in as the most to look at and comes back as the length of the run that shares
        // one status, so the loop advances run by run.
        int ret = bdrv_block_status(bs, offset, bytes, &bytes, nullptr, nullptr);
        if (ret < 0) {
            error_report("error getting block status at offset %" PRId64 ": %s", offset,
                         strerror(-ret));
            return ret;
        }
        if (!(ret & BDRV_BLOCK_READS_ZERO)) {
            ret = bdrv_pwrite_zeroes(child, offset, int(bytes), flags);
            if (ret < 0) {
                error_report("error writing zeroes at offset %" PRId64 ": %s", offset,
                             strerror(-ret));
                return ret;
            }
        }
        offset += bytes;
    }
}

namespace {

// Lives on the stack of bdrv_flush; flush_co_entry reads bs from it before it publishes ret, and
// not afterwards.
struct FlushCo {
    BlockNode *bs;
    int ret;
};

void flush_co_entry(void *opaque)
{
    auto *fco = static_cast<FlushCo *>(opaque);
    AioWait *wait = &fco->bs->aio_wait;
    publish_result(&fco->ret, bdrv_co_flush(fco->bs));
    aio_wait_kick(wait);
}

struct DiscardCo {
    BlockNode *bs;
    int64_t offset;
    int bytes;
    int ret;
};

void pdiscard_co_entry(void *opaque)
{
    auto *rwco = static_cast<DiscardCo *>(opaque);
    AioWait *wait = &rwco->bs->aio_wait;
    publish_result(&rwco->ret, bdrv_co_pdiscard(rwco->bs, rwco->offset, rwco->bytes));
    aio_wait_kick(wait);
}

} // namespace

int bdrv_flush(BlockNode *bs)
{
    FlushCo fco = {.bs = bs, .ret = NOT_DONE};
    run_co(bs, flush_co_entry, &fco, &fco.ret, NOT_DONE);
    return fco.ret;
}

// Goes on after a failure so that the remaining nodes are flushed too, and returns the first
// error. Each node is flushed with the lock of its own context held, and that lock is released
// before the next node's turn.
int bdrv_flush_all()
{
    int result = 0;
    BdrvNextIterator it;
    for (BlockNode *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        AioContext *ctx = bdrv_get_aio_context(bs);
        aio_context_acquire(ctx);
        int ret = bdrv_flush(bs);
        if (ret < 0 && !result) {
            result = ret;
        }
        aio_context_release(ctx);
    }
    return result;
}

// A result of 0 does not prove that anything was discarded: a node opened without BDRV_O_UNMAP and
// a driver that lacks or declines the operation give 0 as well.
int bdrv_pdiscard(BlockNode *bs, int64_t offset, int bytes)
{
    DiscardCo rwco = {.bs = bs, .offset = offset, .bytes = bytes, .ret = NOT_DONE};
    run_co(bs, pdiscard_co_entry, &rwco, &rwco.ret, NOT_DONE);
    return rwco.ret;
}

// ---- Machine state inside images ----

namespace {

// Looks down the file children for the first driver with load_vmstate; a chain that ends without
// one gives -ENOTSUP. Such a driver has to provide save_vmstate too, as only the first pointer is
// tested. Each level stays counted in flight while the one below works.
int co_vmstate_io(BlockNode *bs, IOVector *qiov, int64_t pos, bool is_read)
{
    BlockDriver *drv = bs->drv;
    int ret = -ENOTSUP;
    bdrv_in_flight_inc(bs);
    if (!drv) {
        ret = -ENOMEDIUM;
    } else if (drv->load_vmstate) {
        ret = is_read ? drv->load_vmstate(bs, qiov, pos) : drv->save_vmstate(bs, qiov, pos);
    } else if (bs->file) {
        ret = co_vmstate_io(bs->file->bs, qiov, pos, is_read);
    }
    bdrv_in_flight_dec(bs);
    return ret;
}

struct VmstateCo {
    BlockNode *bs;
    IOVector *qiov;
    int64_t pos;
    bool is_read;
    int ret;
};

void vmstate_co_entry(void *opaque)
{
    auto *co = static_cast<VmstateCo *>(opaque);
    AioWait *wait = &co->bs->aio_wait;
    publish_result(&co->ret, co_vmstate_io(co->bs, co->qiov, co->pos, co->is_read));
    aio_wait_kick(wait);
}

int rw_vmstate(BlockNode *bs, IOVector *qiov, int64_t pos, bool is_read)
{
    // -EINPROGRESS is the marker here, and the driver's result is passed on unchanged. A callback
    // must therefore not return that value, or the poll in run_co would not end.
    VmstateCo data = {.bs = bs, .qiov = qiov, .pos = pos, .is_read = is_read, .ret = -EINPROGRESS};
    run_co(bs, vmstate_co_entry, &data, &data.ret, -EINPROGRESS);
    return data.ret;
}

} // namespace

int bdrv_writev_vmstate(BlockNode *bs, IOVector *qiov, int64_t pos)
{
    return rw_vmstate(bs, qiov, pos, false);
}

int bdrv_readv_vmstate(BlockNode *bs, IOVector *qiov, int64_t pos)
{
    return rw_vmstate(bs, qiov, pos, true);
}

int bdrv_save_vmstate(BlockNode *bs, const uint8_t *buf, int64_t pos, int size)
{
    struct iovec iov = {.iov_base = const_cast<uint8_t *>(buf), .iov_len = size_t(size)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    int ret = bdrv_writev_vmstate(bs, &qiov, pos);
    // Any result that is not negative is replaced by size, so callers see a byte count whatever
    // the driver returned. bdrv_load_vmstate does the same.
    return ret < 0 ? ret : size;
}

int bdrv_load_vmstate(BlockNode *bs, uint8_t *buf, int64_t pos, int size)
{
    struct iovec iov = {.iov_base = buf, .iov_len = size_t(size)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    int ret = bdrv_readv_vmstate(bs, &qiov, pos);
    return ret < 0 ? ret : size;
}

// ---- Helpers ----

void bdrv_cluster_span(BlockNode *bs, int64_t offset, int64_t bytes, int64_t *cluster_offset,
                       int64_t *cluster_bytes)
{
    // Widens a range to whole clusters, or leaves it as it is without cluster information. With
    // clusters of 65536, 100 bytes at 70000 become 65536 bytes at 65536, while 100 bytes at 131000
    // cross a boundary and become 131072 bytes at 65536.
    BlockDriverInfo bdi;
    if (bdrv_get_info(bs, &bdi) < 0 || bdi.cluster_size == 0) {
        *cluster_offset = offset;
        *cluster_bytes = bytes;
        return;
    }
    int64_t c = bdi.cluster_size;
    *cluster_offset = ZYVA_ALIGN_DOWN(offset, c);
    *cluster_bytes = ZYVA_ALIGN_UP(offset - *cluster_offset + bytes, c);
}

void bdrv_add_before_write_notifier(BlockNode *bs, NotifierWithReturn *notifier)
{
    notifier_with_return_list_add(&bs->before_write_notifiers, notifier);
}

// Plugs the children before the node itself. Each link counts, so a node reached over two links is
// plugged twice and needs both matching unplugs.
void bdrv_io_plug(BlockNode *bs)
{
    for (BlockChild *child = bs->children.first; child; child = child->next.next) {
        bdrv_io_plug(child->bs);
    }
    // Only the step from 0 to 1 reaches the driver; nested plugs just count.
    if (bs->io_plugged.fetch_add(1) == 0 && bs->drv && bs->drv->io_plug) {
        bs->drv->io_plug(bs);
    }
}

// Runs in the reverse order of bdrv_io_plug: the node lets go first, while its children are still
// plugged, so what it releases can still be gathered below before they let go in turn.
void bdrv_io_unplug(BlockNode *bs)
{
    g_assert(bs->io_plugged.load());
    if (bs->io_plugged.fetch_sub(1) == 1 && bs->drv && bs->drv->io_unplug) {
        bs->drv->io_unplug(bs);
    }
    for (BlockChild *child = bs->children.first; child; child = child->next.next) {
        bdrv_io_unplug(child->bs);
    }
}

// Tells the whole tree below, since the driver that uses the memory may sit at any level. A node
// reached over several links is told once for each.
void bdrv_register_buf(BlockNode *bs, void *host, size_t size)
{
    if (bs->drv && bs->drv->register_buf) {
        bs->drv->register_buf(bs, host, size);
    }
    for (BlockChild *child = bs->children.first; child; child = child->next.next) {
        bdrv_register_buf(child->bs, host, size);
    }
}

void bdrv_unregister_buf(BlockNode *bs, void *host)
{
    if (bs->drv && bs->drv->unregister_buf) {
        bs->drv->unregister_buf(bs, host);
    }
    for (BlockChild *child = bs->children.first; child; child = child->next.next) {
        bdrv_unregister_buf(child->bs, host);
    }
}

void *bdrv_blockalign(BlockNode *bs, size_t size)
{
    size_t align = bdrv_opt_mem_align(bs);
    // A size of 0 is replaced by the alignment, so the allocation is never asked for nothing.
    return zyva_memalign(align, size ? size : align);
}

void *bdrv_blockalign0(BlockNode *bs, size_t size)
{
    void *mem = bdrv_blockalign(bs, size);
    // Clears the size asked for, not the size allocated, so a request for 0 bytes gets memory that
    // is not cleared.
    memset(mem, 0, size);
    return mem;
}

// Unlike bdrv_blockalign, this can return null, so the result has to be tested. It serves buffers
// whose size follows the request, as in do_pwrite_zeroes, where a failure becomes -ENOMEM.
void *bdrv_try_blockalign(BlockNode *bs, size_t size)
{
    size_t align = bdrv_opt_mem_align(bs);
    g_assert(align > 0);
    return zyva_try_memalign(align, size ? size : align);
}

void *bdrv_try_blockalign0(BlockNode *bs, size_t size)
{
    void *mem = bdrv_try_blockalign(bs, size);
    if (mem) {
        memset(mem, 0, size);
    }
    return mem;
}

// Address and length of each element must both be multiples of the minimum alignment: with 512, a
// length of 1000 fails even at an aligned address. A vector without elements passes.
bool bdrv_iovec_is_aligned(BlockNode *bs, IOVector *qiov)
{
    size_t alignment = bdrv_min_mem_align(bs);
    for (int i = 0; i < qiov->niov; i++) {
        if (uintptr_t(qiov->iov[i].iov_base) % alignment) {
            return false;
        }
        if (qiov->iov[i].iov_len % alignment) {
            return false;
        }
    }
    return true;
}

// Only asks for the cancellation and does not wait. A request type without the callback runs on to
// its normal completion.
void bdrv_acb_cancel_async(BlockAcb *acb)
{
    if (acb->aiocb_info->cancel_async) {
        acb->aiocb_info->cancel_async(acb);
    }
}

void bdrv_acb_cancel(BlockAcb *acb)
{
    // This reference keeps acb valid past its completion. Completion drops the request's own
    // reference, so a count back at 1 shows that only this one is left and the request is done.
    aio_ref(acb);
    bdrv_acb_cancel_async(acb);
    while (acb->refcnt > 1) {
        if (acb->aiocb_info->get_aio_context) {
            aio_poll(acb->aiocb_info->get_aio_context(acb), true);
        } else if (acb->bs) {
            // Without a context of its own the block must complete in the
            // main loop.
            g_assert(bdrv_get_aio_context(acb->bs) == zyva_get_aio_context());
            aio_poll(bdrv_get_aio_context(acb->bs), true);
        } else {
            // With neither a context nor a node there is nothing to poll, and the wait could not
            // end.
            abort();
        }
    }
    aio_unref(acb);
}
