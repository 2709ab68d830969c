// The commit job with its "commit_top" filter, and the synchronous commit
// of a node into its backing node.
#include "util/osdep.h"

#include "block/commit.h"

#include <algorithm>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "trace/trace-block.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/oslib.h"
#include "util/ratelimit.h"

namespace {

constexpr int64_t COMMIT_BUFFER_SIZE = 512 * 1024;
constexpr int64_t SYNC_COMMIT_BUF_SIZE = 1024 * 1024;

struct CommitBlockJob {
    BlockJob common;
    RateLimiter limit;
    BlockNode *commit_top_bs;
    BlockBackend *top;
    BlockBackend *base;
    BlockdevOnError on_error;
    int base_flags;
    char *backing_file_str;
};

int commit_populate(BlockBackend *bs, BlockBackend *base, int64_t offset, uint64_t bytes, void *buf)
{
    struct iovec iov = {.iov_base = buf, .iov_len = size_t(bytes)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    int ret = blk_co_preadv(bs, offset, unsigned(qiov.size), &qiov, BlockRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    ret = blk_co_pwritev(base, offset, unsigned(qiov.size), &qiov, BlockRequestFlags(0));
    return ret < 0 ? ret : 0;
}

struct CommitCompleteData {
    int ret;
};

void commit_complete(BlockJob *job, void *opaque)
{
    auto *s = reinterpret_cast<CommitBlockJob *>(job);
    auto *data = static_cast<CommitCompleteData *>(opaque);
    BlockNode *top = blk_bs(s->top);
    BlockNode *base = blk_bs(s->base);
    BlockNode *commit_top_bs = s->commit_top_bs;
    int ret = data->ret;
    bool remove_commit_top_bs = false;

    // Neither may disappear before the graph work is done.
    bdrv_ref(top);
    bdrv_ref(commit_top_bs);

    // The job's write and resize hold on the base goes before the graph
    // changes.
    blk_unref(s->base);

    if (!block_job_is_cancelled(&s->common) && ret == 0) {
        ret = bdrv_drop_intermediate(commit_top_bs, base, s->backing_file_str);
    } else {
        // The filter goes again: the chain is as before the job.
        remove_commit_top_bs = true;
    }

    // A base made writable for the job goes back to its old flags.
    if (s->base_flags != bdrv_get_flags(base)) {
        bdrv_reopen(base, s->base_flags, nullptr);
    }
    g_free(s->backing_file_str);
    blk_unref(s->top);

    // The links go now, not with the job's last reference, which a caller
    // waiting for the job may still hold: their blockers on the
    // intermediate nodes would stay behind.
    block_job_remove_all_bdrv(job);

    block_job_completed(&s->common, ret);
    g_free(data);

    if (remove_commit_top_bs) {
        bdrv_child_try_set_perm(commit_top_bs->backing, 0, BLK_PERM_ALL, &error_abort);
        bdrv_replace_node(commit_top_bs, top, &error_abort);
    }
    bdrv_unref(commit_top_bs);
    bdrv_unref(top);
}

void commit_run(BlockJob *job)
{
    auto *s = reinterpret_cast<CommitBlockJob *>(job);
    int64_t offset;
    uint64_t delay_ns = 0;
    int ret = 0;
    int64_t n = 0;
    void *buf = nullptr;
    int64_t base_len;

    ret = int(s->common.len = blk_getlength(s->top));
    if (s->common.len < 0) {
        goto out;
    }
    ret = int(base_len = blk_getlength(s->base));
    if (base_len < 0) {
        goto out;
    }
    ret = 0;
    if (base_len < s->common.len) {
        ret = blk_truncate(s->base, s->common.len, PREALLOC_MODE_OFF, nullptr);
        if (ret) {
            goto out;
        }
    }

    buf = blk_blockalign(s->top, COMMIT_BUFFER_SIZE);

    for (offset = 0; offset < s->common.len; offset += n) {
        bool copy;
        // Every step yields, also without a speed limit.
        block_job_sleep_ns(&s->common, int64_t(delay_ns));
        if (block_job_is_cancelled(&s->common)) {
            break;
        }
        // Copy if allocated above the base.
        ret = bdrv_is_allocated_above(blk_bs(s->top), blk_bs(s->base), offset, COMMIT_BUFFER_SIZE,
                                      &n);
        copy = (ret == 1);
        trace_commit_one_iteration(s, offset, uint64_t(n), ret);
        if (copy) {
            ret = commit_populate(s->top, s->base, offset, uint64_t(n), buf);
        }
        if (ret < 0) {
            BlockErrorAction action = block_job_error_action(&s->common, s->on_error, false, -ret);
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                goto out;
            }
            n = 0;
            continue;
        }
        s->common.offset += n;
        delay_ns = 0;
        if (copy && s->common.speed) {
            delay_ns = uint64_t(ratelimit_calculate_delay(&s->limit, uint64_t(n)));
        }
    }
    ret = 0;

out:
    zyva_vfree(buf);
    auto *data = g_new0(CommitCompleteData, 1);
    data->ret = ret;
    block_job_defer_to_main_loop(&s->common, commit_complete, data);
}

void commit_set_speed(BlockJob *job, int64_t speed, Error **errp)
{
    auto *s = reinterpret_cast<CommitBlockJob *>(job);
    if (speed < 0) {
        error_set_generic(errp, "Invalid parameter '%s'", "speed");
        return;
    }
    ratelimit_set_speed(&s->limit, uint64_t(speed), BLOCK_JOB_SLICE_TIME);
}

const BlockJobDriver commit_job_driver = {
    .instance_size = sizeof(CommitBlockJob),
    .job_type = BLOCK_JOB_TYPE_COMMIT,
    .set_speed = commit_set_speed,
    .start = commit_run,
};

// ---- The "commit_top" filter ----

int commit_top_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    return bdrv_co_preadv(bs->backing, int64_t(offset), unsigned(bytes), qiov,
                          BlockRequestFlags(flags));
}

void commit_top_refresh_filename(BlockNode *bs, ZDict *)
{
    if (!bs->backing) {
        return;
    }
    bdrv_refresh_filename(bs->backing->bs);
    bs->exact_filename = bs->backing->bs->filename.substr(0, 259);
}

void commit_top_close(BlockNode *) {}

void commit_top_child_perm(BlockNode *, BlockChild *, const BlockChildRole *, BlockReopenQueue *,
                           uint64_t, uint64_t, uint64_t *nperm, uint64_t *nshared)
{
    *nperm = 0;
    *nshared = BLK_PERM_ALL;
}

BlockDriver bdrv_commit_top = {
    .format_name = "commit_top",
    .close = commit_top_close,
    .refresh_filename = commit_top_refresh_filename,
    .co_preadv = commit_top_preadv,
    .co_block_status = bdrv_status_from_backing,
    .child_perm = commit_top_child_perm,
};

} // namespace

void commit_start(const char *job_id, BlockNode *bs, BlockNode *base, BlockNode *top, int64_t speed,
                  BlockdevOnError on_error, const char *backing_file_str,
                  const char *filter_node_name, Error **errp)
{
    BlockNode *commit_top_bs = nullptr;
    Error *local_err = nullptr;
    int orig_base_flags;
    int ret;

    g_assert(top != bs);
    if (top == base) {
        error_set_generic(errp, "Invalid files for merge: top and base are the same");
        return;
    }

    auto *s = static_cast<CommitBlockJob *>(
        block_job_create(job_id, &commit_job_driver, nullptr, bs, 0, BLK_PERM_ALL, speed,
                         BLOCK_JOB_DEFAULT, nullptr, nullptr, errp));
    if (!s) {
        return;
    }

    // The base is made writable for the job.
    orig_base_flags = bdrv_get_flags(base);
    if (!(orig_base_flags & BDRV_O_RDWR)) {
        if (bdrv_reopen(base, orig_base_flags | BDRV_O_RDWR, errp) != 0) {
            goto fail;
        }
    }

    // The "commit_top" filter takes top's parents: its link asks nothing of
    // top, so the job can refuse others consistent reads of the nodes it
    // changes while those parents keep reading.
    commit_top_bs = bdrv_new_open_driver(&bdrv_commit_top, filter_node_name, 0, errp);
    if (commit_top_bs == nullptr) {
        goto fail;
    }
    if (!filter_node_name) {
        commit_top_bs->implicit = true;
    }
    commit_top_bs->total_sectors = top->total_sectors;
    bdrv_join_aio_context(commit_top_bs, bdrv_get_aio_context(top));

    bdrv_set_backing_hd(commit_top_bs, top, &local_err);
    if (local_err) {
        bdrv_unref(commit_top_bs);
        commit_top_bs = nullptr;
        error_propagate(errp, local_err);
        goto fail;
    }
    bdrv_replace_node(top, commit_top_bs, &local_err);
    if (local_err) {
        bdrv_unref(commit_top_bs);
        commit_top_bs = nullptr;
        error_propagate(errp, local_err);
        goto fail;
    }
    s->commit_top_bs = commit_top_bs;
    bdrv_unref(commit_top_bs);

    // Block all nodes between top and base, because they will disappear
    // from the chain after this operation.
    g_assert(bdrv_chain_contains(top, base));
    for (BlockNode *iter = top; iter != base; iter = iter->backing->bs) {
        ret = block_job_add_bdrv(&s->common, "intermediate node", iter, 0,
                                 BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE, errp);
        if (ret < 0) {
            goto fail;
        }
    }
    ret = block_job_add_bdrv(&s->common, "base", base, 0, BLK_PERM_ALL, errp);
    if (ret < 0) {
        goto fail;
    }

    s->base = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                      BLK_PERM_CONSISTENT_READ | BLK_PERM_GRAPH_MOD | BLK_PERM_WRITE_UNCHANGED);
    ret = blk_insert_bs(s->base, base, errp);
    if (ret < 0) {
        goto fail;
    }

    // Required permissions are already taken with block_job_add_bdrv().
    s->top = blk_new(0, BLK_PERM_ALL);
    ret = blk_insert_bs(s->top, top, errp);
    if (ret < 0) {
        goto fail;
    }

    s->base_flags = orig_base_flags;
    s->backing_file_str = g_strdup(backing_file_str);
    s->on_error = on_error;

    trace_commit_start(bs, base, top, s);
    block_job_start(&s->common);
    return;

fail:
    if (s->base) {
        blk_unref(s->base);
    }
    if (s->top) {
        blk_unref(s->top);
    }
    if (commit_top_bs) {
        bdrv_replace_node(commit_top_bs, top, &error_abort);
    }
    // A base made writable goes back, also after a failure.
    if (orig_base_flags != bdrv_get_flags(base)) {
        bdrv_reopen(base, orig_base_flags, nullptr);
    }
    block_job_early_fail(&s->common);
}

int bdrv_commit(BlockNode *bs)
{
    BlockBackend *src, *backing;
    BlockNode *backing_file_bs = nullptr;
    BlockNode *commit_top_bs = nullptr;
    BlockDriver *drv = bs->drv;
    int64_t offset, length, backing_length;
    int ro, open_flags;
    int64_t n;
    int ret = 0;
    uint8_t *buf = nullptr;
    Error *local_err = nullptr;

    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!bs->backing) {
        return -ENOTSUP;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, nullptr) ||
        bdrv_op_is_blocked(bs->backing->bs, BLOCK_OP_TYPE_COMMIT_TARGET, nullptr)) {
        return -EBUSY;
    }

    ro = bs->backing->bs->read_only;
    open_flags = bs->backing->bs->open_flags;
    if (ro) {
        if (bdrv_reopen(bs->backing->bs, open_flags | BDRV_O_RDWR, nullptr)) {
            return -EACCES;
        }
    }

    src = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    backing = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);

    ret = blk_insert_bs(src, bs, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        goto ro_cleanup;
    }

    // A "commit_top" filter between the node and its backing node asks
    // nothing and shares everything, so the backend below may write.
    backing_file_bs = bs->backing->bs;
    commit_top_bs = bdrv_new_open_driver(&bdrv_commit_top, nullptr, BDRV_O_RDWR, &local_err);
    if (commit_top_bs == nullptr) {
        error_report_err(local_err);
        ret = -EIO;
        goto ro_cleanup;
    }
    bdrv_join_aio_context(commit_top_bs, bdrv_get_aio_context(backing_file_bs));

    bdrv_ref(backing_file_bs);
    bdrv_set_backing_hd(commit_top_bs, backing_file_bs, &error_abort);
    bdrv_set_backing_hd(bs, commit_top_bs, &error_abort);

    ret = blk_insert_bs(backing, backing_file_bs, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        goto ro_cleanup;
    }

    length = blk_getlength(src);
    if (length < 0) {
        ret = int(length);
        goto ro_cleanup;
    }
    backing_length = blk_getlength(backing);
    if (backing_length < 0) {
        ret = int(backing_length);
        goto ro_cleanup;
    }
    // A backing node shorter than the node grows to its length.
    if (length > backing_length) {
        ret = blk_truncate(backing, length, PREALLOC_MODE_OFF, &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            goto ro_cleanup;
        }
    }

    // The node's alignment takes in its backing chain's: the buffer suits
    // both.
    buf = static_cast<uint8_t *>(blk_try_blockalign(src, SYNC_COMMIT_BUF_SIZE));
    if (buf == nullptr) {
        ret = -ENOMEM;
        goto ro_cleanup;
    }

    for (offset = 0; offset < length; offset += n) {
        ret = bdrv_is_allocated(bs, offset, SYNC_COMMIT_BUF_SIZE, &n);
        if (ret < 0) {
            goto ro_cleanup;
        }
        if (ret) {
            ret = blk_pread(src, offset, buf, int(n));
            if (ret < 0) {
                goto ro_cleanup;
            }
            ret = blk_pwrite(backing, offset, buf, int(n), 0);
            if (ret < 0) {
                goto ro_cleanup;
            }
        }
    }

    // The copy must be stable before the node lets go of its own data.
    ret = blk_flush(backing);
    if (ret < 0) {
        goto ro_cleanup;
    }
    if (drv->make_empty) {
        ret = drv->make_empty(bs);
        if (ret < 0) {
            goto ro_cleanup;
        }
        ret = blk_flush(src);
    }

ro_cleanup:
    zyva_vfree(buf);
    blk_unref(backing);
    if (backing_file_bs) {
        bdrv_set_backing_hd(bs, backing_file_bs, &error_abort);
        bdrv_unref(backing_file_bs);
    }
    bdrv_unref(commit_top_bs);
    blk_unref(src);

    if (ro) {
        // A failure leaves the backing node writable; the commit's result
        // stands.
        bdrv_reopen(bs->backing->bs, open_flags & ~BDRV_O_RDWR, nullptr);
    }
    return ret;
}
