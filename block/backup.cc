// The backup job: copies the source cluster by cluster to the target, and
// before a guest write or discard reaches a cluster not yet copied, copies
// that cluster's old contents first.
#include "util/osdep.h"

#include "block/backup.h"

#include <algorithm>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/dirty-bitmap.h"
#include "trace/trace-block.h"
#include "util/buffer-is-zero.h"
#include "util/coroutine-lock.h"
#include "util/coroutine.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/hbitmap.h"
#include "util/iov.h"
#include "util/notify.h"
#include "util/oslib.h"
#include "util/ratelimit.h"

namespace {

constexpr int64_t BACKUP_CLUSTER_SIZE_DEFAULT = 1 << 16;

// Background cluster copies an unlimited job keeps in flight: one copy at
// a time leaves the worker threads idle while the job waits for each
// read and write in turn.
constexpr int BACKUP_MAX_IN_FLIGHT = 8;

struct CowRequest {
    int64_t start_byte;
    int64_t end_byte;
    IListLink<CowRequest> list;
    CoQueue wait_queue;
};

struct BackupBlockJob {
    BlockJob common;
    BlockBackend *target;
    DirtyBitmap *sync_bitmap;
    MirrorSyncMode sync_mode;
    RateLimiter limit;
    BlockdevOnError on_source_error;
    BlockdevOnError on_target_error;
    CoRwlock flush_rwlock;
    uint64_t bytes_read;
    int64_t cluster_size;
    bool compress;
    NotifierWithReturn before_write;
    IListHead<CowRequest> inflight_reqs;
    HBitmap *copy_bitmap;
    // Cluster buffers finished copies left for the next ones: mapping and
    // faulting in a fresh one for every cluster costs more than the copy.
    void *spare_buffers[BACKUP_MAX_IN_FLIGHT];
    int nb_spare_buffers;
    // Background copies running in their own coroutines.
    int in_flight;
    // The job coroutine, waiting for a background copy to end.
    CoQueue copy_ended;
    // The failed background copy of the lowest offset since the job last
    // looked, handled by the job coroutine once nothing is in flight.
    bool copy_failed;
    int64_t failed_offset;
    int failed_ret;
    bool failed_is_read;
};

// Waits until no copy in flight overlaps [start, end).
void wait_for_overlapping_requests(BackupBlockJob *job, int64_t start, int64_t end)
{
    bool retry;
    do {
        retry = false;
        for (CowRequest *req = job->inflight_reqs.first; req; req = req->list.next) {
            if (end > req->start_byte && start < req->end_byte) {
                zyva_co_queue_wait(&req->wait_queue, nullptr);
                retry = true;
                break;
            }
        }
    } while (retry);
}

void cow_request_begin(CowRequest *req, BackupBlockJob *job, int64_t start, int64_t end)
{
    req->start_byte = start;
    req->end_byte = end;
    zyva_co_queue_init(&req->wait_queue);
    ilist_insert_head<&CowRequest::list>(&job->inflight_reqs, req);
}

void cow_request_end(CowRequest *req)
{
    ilist_remove<&CowRequest::list>(req);
    zyva_co_queue_restart_all(&req->wait_queue);
}

int backup_do_cow(BackupBlockJob *job, int64_t offset, uint64_t bytes, bool *error_is_read,
                  bool is_write_notifier)
{
    BlockBackend *blk = job->common.blk;
    CowRequest cow_request;
    struct iovec iov;
    IOVector bounce_qiov;
    void *bounce_buffer = nullptr;
    int ret = 0;
    int64_t start, end;
    int n;

    zyva_co_rwlock_rdlock(&job->flush_rwlock);

    start = ZYVA_ALIGN_DOWN(offset, job->cluster_size);
    end = ROUND_UP(offset + int64_t(bytes), job->cluster_size);

    trace_backup_do_cow_enter(job, start, offset, bytes);

    wait_for_overlapping_requests(job, start, end);
    cow_request_begin(&cow_request, job, start, end);

    for (; start < end; start += job->cluster_size) {
        if (!hbitmap_get(job->copy_bitmap, uint64_t(start / job->cluster_size))) {
            trace_backup_do_cow_skip(job, start);
            continue; // already copied
        }
        hbitmap_reset(job->copy_bitmap, uint64_t(start / job->cluster_size), 1);

        trace_backup_do_cow_process(job, start);

        n = int(std::min(job->cluster_size, job->common.len - start));

        if (!bounce_buffer) {
            bounce_buffer = job->nb_spare_buffers
                                ? job->spare_buffers[--job->nb_spare_buffers]
                                : blk_blockalign(blk, size_t(job->cluster_size));
        }
        iov.iov_base = bounce_buffer;
        iov.iov_len = size_t(n);
        zyva_iovec_init_external(&bounce_qiov, &iov, 1);

        ret = blk_co_preadv(blk, start, unsigned(bounce_qiov.size), &bounce_qiov,
                            is_write_notifier ? BDRV_REQ_NO_SERIALISING : BlockRequestFlags(0));
        if (ret < 0) {
            trace_backup_do_cow_read_fail(job, start, ret);
            if (error_is_read) {
                *error_is_read = true;
            }
            hbitmap_set(job->copy_bitmap, uint64_t(start / job->cluster_size), 1);
            goto out;
        }

        if (buffer_is_zero(iov.iov_base, iov.iov_len)) {
            ret = blk_co_pwrite_zeroes(job->target, start, int(bounce_qiov.size),
                                       BDRV_REQ_ALLOW_UNMAP);
        } else {
            ret = blk_co_pwritev(job->target, start, unsigned(bounce_qiov.size), &bounce_qiov,
                                 job->compress ? BDRV_REQ_COMPRESSED : BlockRequestFlags(0));
        }
        if (ret < 0) {
            trace_backup_do_cow_write_fail(job, start, ret);
            if (error_is_read) {
                *error_is_read = false;
            }
            hbitmap_set(job->copy_bitmap, uint64_t(start / job->cluster_size), 1);
            goto out;
        }

        // Guest-triggered copies count as progress too.
        job->bytes_read += uint64_t(n);
        job->common.offset += n;
    }

out:
    if (bounce_buffer && job->nb_spare_buffers < BACKUP_MAX_IN_FLIGHT) {
        job->spare_buffers[job->nb_spare_buffers++] = bounce_buffer;
    } else if (bounce_buffer) {
        zyva_vfree(bounce_buffer);
    }
    cow_request_end(&cow_request);
    trace_backup_do_cow_return(job, offset, bytes, ret);
    zyva_co_rwlock_unlock(&job->flush_rwlock);
    return ret;
}

int backup_before_write_notify(NotifierWithReturn *notifier, void *opaque)
{
    BackupBlockJob *job = container_of(notifier, BackupBlockJob, before_write);
    auto *req = static_cast<TrackedRequest *>(opaque);
    g_assert(req->bs == blk_bs(job->common.blk));
    g_assert(ZYVA_IS_ALIGNED(req->offset, BDRV_SECTOR_SIZE));
    g_assert(ZYVA_IS_ALIGNED(int64_t(req->bytes), BDRV_SECTOR_SIZE));
    return backup_do_cow(job, req->offset, req->bytes, nullptr, true);
}

void backup_set_speed(BlockJob *job, int64_t speed, Error **errp)
{
    auto *s = reinterpret_cast<BackupBlockJob *>(job);
    if (speed < 0) {
        error_set_generic(errp, "Invalid parameter '%s'", "speed");
        return;
    }
    ratelimit_set_speed(&s->limit, uint64_t(speed), BLOCK_JOB_SLICE_TIME);
}

void backup_cleanup_sync_bitmap(BackupBlockJob *job, int ret)
{
    BlockNode *bs = blk_bs(job->common.blk);
    if (ret < 0) {
        // Failure: the bitmap keeps its bits and takes back the writes its
        // successor recorded.
        DirtyBitmap *bm = bdrv_reclaim_dirty_bitmap(bs, job->sync_bitmap, nullptr);
        g_assert(bm);
    } else {
        // Success: the copied bits go; the successor, holding the writes
        // since the start, takes the bitmap's place.
        DirtyBitmap *bm = bdrv_dirty_bitmap_abdicate(bs, job->sync_bitmap, nullptr);
        g_assert(bm);
    }
}

void backup_commit(BlockJob *job)
{
    auto *s = reinterpret_cast<BackupBlockJob *>(job);
    if (s->sync_bitmap) {
        backup_cleanup_sync_bitmap(s, 0);
    }
}

void backup_abort(BlockJob *job)
{
    auto *s = reinterpret_cast<BackupBlockJob *>(job);
    if (s->sync_bitmap) {
        backup_cleanup_sync_bitmap(s, -1);
    }
}

void backup_clean(BlockJob *job)
{
    auto *s = reinterpret_cast<BackupBlockJob *>(job);
    g_assert(s->target);
    blk_unref(s->target);
    s->target = nullptr;
    while (s->nb_spare_buffers) {
        zyva_vfree(s->spare_buffers[--s->nb_spare_buffers]);
    }
}

void backup_attached_aio_context(BlockJob *job, AioContext *aio_context)
{
    // Runs inside the source's move, which holds the new context.
    blk_join_aio_context(reinterpret_cast<BackupBlockJob *>(job)->target, aio_context);
}

void backup_drain(BlockJob *job)
{
    auto *s = reinterpret_cast<BackupBlockJob *>(job);
    // The drain may run the job's completion, which drops the target.
    if (s->target) {
        BlockBackend *target = s->target;
        blk_ref(target);
        blk_drain(target);
        blk_unref(target);
    }
}

BlockErrorAction backup_error_action(BackupBlockJob *job, bool read, int error)
{
    if (read) {
        return block_job_error_action(&job->common, job->on_source_error, true, error);
    }
    return block_job_error_action(&job->common, job->on_target_error, false, error);
}

struct BackupCompleteData {
    int ret;
};

void backup_complete(BlockJob *job, void *opaque)
{
    auto *data = static_cast<BackupCompleteData *>(opaque);
    block_job_completed(job, data->ret);
    g_free(data);
}

// True when the job is cancelled (after its throttled sleep).
bool throttle_and_check(BackupBlockJob *job)
{
    if (block_job_is_cancelled(&job->common)) {
        return true;
    }
    // Sleeps even without a delay: a drain waits for the job to reach a
    // pause point.
    int64_t delay_ns = 0;
    if (job->common.speed) {
        delay_ns = ratelimit_calculate_delay(&job->limit, job->bytes_read);
        job->bytes_read = 0;
    }
    block_job_sleep_ns(&job->common, delay_ns);
    return block_job_is_cancelled(&job->common);
}

// Keeps the failure of the lowest offset: the one a copy of cluster after
// cluster would have met first.
void record_failure(BackupBlockJob *job, int64_t offset, int ret, bool is_read)
{
    if (!job->copy_failed || offset < job->failed_offset) {
        job->copy_failed = true;
        job->failed_offset = offset;
        job->failed_ret = ret;
        job->failed_is_read = is_read;
    }
}

struct CopyTask {
    BackupBlockJob *job;
    int64_t offset;
};

void backup_copy_entry(void *opaque)
{
    const CopyTask task = *static_cast<CopyTask *>(opaque);
    BackupBlockJob *job = task.job;
    bool error_is_read = true;
    int ret = backup_do_cow(job, task.offset, uint64_t(job->cluster_size), &error_is_read, false);
    if (ret < 0) {
        record_failure(job, task.offset, ret, error_is_read);
    }
    job->in_flight--;
    zyva_co_queue_restart_all(&job->copy_ended);
}

void wait_in_flight_at_most(BackupBlockJob *job, int count)
{
    while (job->in_flight > count) {
        zyva_co_queue_wait(&job->copy_ended, nullptr);
    }
}

// Waits for room for one more background copy.  The loops wait here, ahead
// of their pause point, so that a pause or cancel noticed there starts no
// further copy.
void wait_for_free_slot(BackupBlockJob *job)
{
    wait_in_flight_at_most(job, BACKUP_MAX_IN_FLIGHT - 1);
}

// Starts the copy of the cluster at `offset` in a coroutine of its own.
// With a speed set the copy ends before the next cluster is considered,
// so that the limiter is asked with every byte copied so far.
void start_copy(BackupBlockJob *job, int64_t offset)
{
    g_assert(job->in_flight < BACKUP_MAX_IN_FLIGHT);
    CopyTask task = {job, offset};
    job->in_flight++;
    zyva_coroutine_enter(zyva_coroutine_create(backup_copy_entry, &task));
    if (job->common.speed) {
        wait_in_flight_at_most(job, 0);
    }
}

// Waits for every background copy; true when one failed, with the failure
// of the lowest offset taken out into the arguments.
bool take_failure(BackupBlockJob *job, int64_t *offset, int *ret, bool *is_read)
{
    wait_in_flight_at_most(job, 0);
    if (!job->copy_failed) {
        return false;
    }
    job->copy_failed = false;
    *offset = job->failed_offset;
    *ret = job->failed_ret;
    *is_read = job->failed_is_read;
    return true;
}

// Copies the clusters of copy_bitmap in ascending order.  A failed cluster
// is copied again (after throttle-and-check, so a cancel ends it) unless
// its policy reports the error.
int backup_run_incremental(BackupBlockJob *job)
{
    HBitmapIter hbi;
    int64_t failed_offset;
    int ret;
    bool error_is_read;

    hbitmap_iter_init(&hbi, job->copy_bitmap, 0);
    for (;;) {
        wait_for_free_slot(job);
        const int64_t cluster = job->copy_failed ? -1 : hbitmap_iter_next(&hbi);
        const bool cancelled = cluster != -1 && throttle_and_check(job);
        if (cluster == -1 || cancelled) {
            if (take_failure(job, &failed_offset, &ret, &error_is_read)) {
                if (backup_error_action(job, error_is_read, -ret) == BLOCK_ERROR_ACTION_REPORT) {
                    return ret;
                }
                if (!cancelled) {
                    hbitmap_iter_init(&hbi, job->copy_bitmap,
                                      uint64_t(failed_offset / job->cluster_size));
                    continue;
                }
            }
            return 0;
        }
        start_copy(job, cluster * job->cluster_size);
    }
}

// Fills copy_bitmap from the sync bitmap.
void backup_incremental_init_copy_bitmap(BackupBlockJob *job)
{
    DirtyBitmapIter *dbi;
    int64_t offset;
    int64_t end = DIV_ROUND_UP(bdrv_dirty_bitmap_size(job->sync_bitmap), job->cluster_size);

    dbi = bdrv_dirty_iter_new(job->sync_bitmap);
    while ((offset = bdrv_dirty_iter_next(dbi)) != -1) {
        int64_t cluster = offset / job->cluster_size;
        int64_t next_cluster;

        offset += bdrv_dirty_bitmap_granularity(job->sync_bitmap);
        if (offset >= bdrv_dirty_bitmap_size(job->sync_bitmap)) {
            hbitmap_set(job->copy_bitmap, uint64_t(cluster), uint64_t(end - cluster));
            break;
        }
        offset = bdrv_dirty_bitmap_next_zero(job->sync_bitmap, uint64_t(offset));
        if (offset == -1) {
            hbitmap_set(job->copy_bitmap, uint64_t(cluster), uint64_t(end - cluster));
            break;
        }
        next_cluster = DIV_ROUND_UP(offset, job->cluster_size);
        hbitmap_set(job->copy_bitmap, uint64_t(cluster), uint64_t(next_cluster - cluster));
        if (next_cluster >= end) {
            break;
        }
        bdrv_set_dirty_iter(dbi, next_cluster * job->cluster_size);
    }
    job->common.offset =
        job->common.len - int64_t(hbitmap_count(job->copy_bitmap)) * job->cluster_size;
    bdrv_dirty_iter_free(dbi);
}

void backup_run(BlockJob *bjob)
{
    auto *job = reinterpret_cast<BackupBlockJob *>(bjob);
    BlockNode *bs = blk_bs(job->common.blk);
    int64_t offset, nb_clusters;
    int ret = 0;

    job->inflight_reqs.first = nullptr;
    zyva_co_rwlock_init(&job->flush_rwlock);
    zyva_co_queue_init(&job->copy_ended);

    nb_clusters = DIV_ROUND_UP(job->common.len, job->cluster_size);
    // Granularity 0: one bit per cluster index.
    job->copy_bitmap = hbitmap_alloc(uint64_t(nb_clusters), 0);
    if (job->sync_mode == MIRROR_SYNC_MODE_INCREMENTAL) {
        backup_incremental_init_copy_bitmap(job);
    } else {
        hbitmap_set(job->copy_bitmap, 0, uint64_t(nb_clusters));
    }

    job->before_write.notify = backup_before_write_notify;
    bdrv_add_before_write_notifier(bs, &job->before_write);

    if (job->sync_mode == MIRROR_SYNC_MODE_NONE) {
        // Every bit stays set so that any cluster may be copied, but only
        // the before-write notifier copies, ahead of a guest write; the
        // job waits for its cancel.
        while (!block_job_is_cancelled(&job->common)) {
            block_job_yield(&job->common);
        }
    } else if (job->sync_mode == MIRROR_SYNC_MODE_INCREMENTAL) {
        ret = backup_run_incremental(job);
    } else {
        // Full and top copies go through the clusters in order.  A failure
        // (of a copy or an allocation query) is handled once the copies in
        // flight have ended: the policy decides whether the run ends with
        // the error or the failed cluster is tried again.
        for (offset = 0;; offset += job->cluster_size) {
            bool error_is_read = true;
            int alloced = 0;
            int64_t failed_offset;

            wait_for_free_slot(job);
            if (job->copy_failed || offset >= job->common.len) {
                if (take_failure(job, &failed_offset, &ret, &error_is_read)) {
                    if (backup_error_action(job, error_is_read, -ret) ==
                        BLOCK_ERROR_ACTION_REPORT) {
                        break;
                    }
                    offset = failed_offset - job->cluster_size;
                    continue;
                }
                if (offset >= job->common.len) {
                    break;
                }
            }

            if (throttle_and_check(job)) {
                // A failure met before the cancel still counts.
                if (take_failure(job, &failed_offset, &ret, &error_is_read)) {
                    backup_error_action(job, error_is_read, -ret);
                }
                break;
            }

            if (job->sync_mode == MIRROR_SYNC_MODE_TOP) {
                int i;
                int64_t n;
                // Only clusters the top image holds part of are copied.  An
                // answer covers one run of like sectors, so the rest of the
                // cluster is asked again.
                for (i = 0; i < job->cluster_size;) {
                    alloced = bdrv_is_allocated(bs, offset + i, job->cluster_size - i, &n);
                    i += int(n);
                    if (alloced || n == 0) {
                        break;
                    }
                }
                if (alloced == 0) {
                    continue;
                }
            }
            if (alloced < 0) {
                // A failed allocation query applies the read policy.
                record_failure(job, offset, alloced, true);
                offset -= job->cluster_size;
                continue;
            }
            ret = 0;
            start_copy(job, offset);
        }
    }

    notifier_with_return_remove(&job->before_write);

    // Guest-triggered copies hold the lock for reading until they end.
    zyva_co_rwlock_wrlock(&job->flush_rwlock);
    zyva_co_rwlock_unlock(&job->flush_rwlock);
    hbitmap_free(job->copy_bitmap);

    auto *data = g_new0(BackupCompleteData, 1);
    data->ret = ret;
    block_job_defer_to_main_loop(&job->common, backup_complete, data);
}

const BlockJobDriver backup_job_driver = {
    .instance_size = sizeof(BackupBlockJob),
    .job_type = BLOCK_JOB_TYPE_BACKUP,
    .set_speed = backup_set_speed,
    .start = backup_run,
    .commit = backup_commit,
    .abort = backup_abort,
    .clean = backup_clean,
    .attached_aio_context = backup_attached_aio_context,
    .drain = backup_drain,
};

} // namespace

BlockJob *backup_job_create(const char *job_id, BlockNode *bs, BlockNode *target, int64_t speed,
                            MirrorSyncMode sync_mode, DirtyBitmap *sync_bitmap, bool compress,
                            BlockdevOnError on_source_error, BlockdevOnError on_target_error,
                            int creation_flags, BlockCompletionCb *cb, void *opaque,
                            BlockJobTxn *txn, Error **errp)
{
    int64_t len;
    BlockDriverInfo bdi = {};
    BackupBlockJob *job = nullptr;
    int ret;

    g_assert(bs);
    g_assert(target);

    if (bs == target) {
        error_set_generic(errp, "Source and target cannot be the same");
        return nullptr;
    }
    if (!bdrv_is_inserted(bs)) {
        error_set_generic(errp, "Device is not inserted: %s", bdrv_get_device_name(bs));
        return nullptr;
    }
    if (!bdrv_is_inserted(target)) {
        error_set_generic(errp, "Device is not inserted: %s", bdrv_get_device_name(target));
        return nullptr;
    }
    if (compress && target->drv->co_pwritev_compressed == nullptr) {
        error_set_generic(errp, "Compression is not supported for this drive %s",
                          bdrv_get_device_name(target));
        return nullptr;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_BACKUP_SOURCE, errp)) {
        return nullptr;
    }
    if (bdrv_op_is_blocked(target, BLOCK_OP_TYPE_BACKUP_TARGET, errp)) {
        return nullptr;
    }

    if (sync_mode == MIRROR_SYNC_MODE_INCREMENTAL) {
        if (!sync_bitmap) {
            error_set_generic(errp, "must provide a valid bitmap name for "
                                    "\"incremental\" sync mode");
            return nullptr;
        }
        // Frozen for the job; a successor records the writes meanwhile.
        if (bdrv_dirty_bitmap_create_successor(bs, sync_bitmap, errp) < 0) {
            return nullptr;
        }
    } else if (sync_bitmap) {
        error_set_generic(errp,
                          "a sync_bitmap was provided to backup_run, "
                          "but received an incompatible sync_mode (%s)",
                          zapi_enum_lookup(&MirrorSyncMode_lookup, sync_mode));
        return nullptr;
    }

    len = bdrv_getlength(bs);
    if (len < 0) {
        error_set_errno(errp, int(-len), "unable to get length for '%s'", bdrv_get_device_name(bs));
        goto error;
    }

    // The job's length is fixed at creation: the source may not be resized.
    job = static_cast<BackupBlockJob *>(block_job_create(
        job_id, &backup_job_driver, txn, bs, BLK_PERM_CONSISTENT_READ,
        BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_GRAPH_MOD,
        speed, creation_flags, cb, opaque, errp));
    if (!job) {
        goto error;
    }

    // The target must match the source in size, so no resize here either.
    job->target = blk_new(BLK_PERM_WRITE, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE |
                                              BLK_PERM_WRITE_UNCHANGED | BLK_PERM_GRAPH_MOD);
    ret = blk_insert_bs(job->target, target, errp);
    if (ret < 0) {
        goto error;
    }

    job->on_source_error = on_source_error;
    job->on_target_error = on_target_error;
    job->sync_mode = sync_mode;
    job->sync_bitmap = sync_mode == MIRROR_SYNC_MODE_INCREMENTAL ? sync_bitmap : nullptr;
    job->compress = compress;

    // The copy unit is at least the target's cluster: without a backing
    // file the target cannot complete a partly written cluster by
    // copy-on-write.
    ret = bdrv_get_info(target, &bdi);
    if (ret == -ENOTSUP && !target->backing) {
        warn_report("The target block device doesn't provide information about the block "
                    "size and it doesn't have a backing file. The default block size of %u "
                    "bytes is used. If the actual block size of the target exceeds this "
                    "default, the backup may be unusable",
                    unsigned(BACKUP_CLUSTER_SIZE_DEFAULT));
        job->cluster_size = BACKUP_CLUSTER_SIZE_DEFAULT;
    } else if (ret < 0 && !target->backing) {
        error_set_errno(errp, -ret,
                        "Couldn't determine the cluster size of the target image, "
                        "which has no backing file");
        error_append_hint(errp, "Aborting, since this may create an unusable destination "
                                "image\n");
        goto error;
    } else if (ret < 0 && target->backing) {
        // The backing file completes partly written clusters.
        job->cluster_size = BACKUP_CLUSTER_SIZE_DEFAULT;
    } else {
        job->cluster_size = std::max<int64_t>(BACKUP_CLUSTER_SIZE_DEFAULT, bdi.cluster_size);
    }

    // Required permissions are already taken with target's blk_new().
    block_job_add_bdrv(&job->common, "target", target, 0, BLK_PERM_ALL, &error_abort);
    job->common.len = len;
    return &job->common;

error:
    if (sync_bitmap) {
        bdrv_reclaim_dirty_bitmap(bs, sync_bitmap, nullptr);
    }
    if (job) {
        backup_clean(&job->common);
        block_job_early_fail(&job->common);
    }
    return nullptr;
}
