// The stream job: copy-on-read of every range that the node does not hold
// but the chain down to the base does, then the node is linked to the base.
#include "util/osdep.h"

#include "block/stream.h"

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

// Bytes per step: larger steps mean fewer allocation queries.
constexpr int64_t STREAM_BUFFER_SIZE = 512 * 1024;

struct StreamBlockJob {
    BlockJob common;
    RateLimiter limit;
    BlockNode *base;
    BlockdevOnError on_error;
    char *backing_file_str;
    int bs_flags;
};

int stream_populate(BlockBackend *blk, int64_t offset, uint64_t bytes, void *buf)
{
    struct iovec iov = {.iov_base = buf, .iov_len = size_t(bytes)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    // Copy-on-read writes what it read into the node.
    return blk_co_preadv(blk, offset, unsigned(qiov.size), &qiov, BDRV_REQ_COPY_ON_READ);
}

struct StreamCompleteData {
    int ret;
};

void stream_complete(BlockJob *job, void *opaque)
{
    auto *s = reinterpret_cast<StreamBlockJob *>(job);
    auto *data = static_cast<StreamCompleteData *>(opaque);
    BlockNode *bs = blk_bs(job->blk);
    BlockNode *base = s->base;
    Error *local_err = nullptr;

    if (!block_job_is_cancelled(&s->common) && bs->backing && data->ret == 0) {
        const char *base_id = nullptr, *base_fmt = nullptr;
        if (base) {
            base_id = s->backing_file_str;
            if (base->drv) {
                base_fmt = base->drv->format_name;
            }
        }
        data->ret = bdrv_change_backing_file(bs, base_id, base_fmt);
        bdrv_set_backing_hd(bs, base, &local_err);
        if (local_err) {
            error_report_err(local_err);
            data->ret = -EPERM;
        }
    }

    // Read-only again when it was so before the job.
    if (s->bs_flags != bdrv_get_flags(bs)) {
        blk_set_perm(job->blk, 0, BLK_PERM_ALL, &error_abort);
        bdrv_reopen(bs, s->bs_flags, nullptr);
    }

    g_free(s->backing_file_str);
    block_job_completed(&s->common, data->ret);
    g_free(data);
}

void stream_run(BlockJob *job)
{
    auto *s = reinterpret_cast<StreamBlockJob *>(job);
    BlockBackend *blk = s->common.blk;
    BlockNode *bs = blk_bs(blk);
    BlockNode *base = s->base;
    int64_t offset = 0;
    uint64_t delay_ns = 0;
    int error = 0;
    int ret = 0;
    int64_t n = 0;
    void *buf = nullptr;

    if (!bs->backing) {
        goto out;
    }
    s->common.len = bdrv_getlength(bs);
    if (s->common.len < 0) {
        ret = int(s->common.len);
        goto out;
    }
    buf = bdrv_blockalign(bs, STREAM_BUFFER_SIZE);

    // Streaming the whole chain lets the guest's reads help as well.
    if (!base) {
        bdrv_copy_on_read_on(bs);
    }

    for (; offset < s->common.len; offset += n) {
        bool copy;
        block_job_sleep_ns(&s->common, int64_t(delay_ns));
        if (block_job_is_cancelled(&s->common)) {
            break;
        }
        copy = false;
        ret = bdrv_is_allocated(bs, offset, STREAM_BUFFER_SIZE, &n);
        if (ret == 1) {
            // Allocated in the top, no need to copy.
        } else if (ret >= 0) {
            // Copy if allocated in the intermediate images.
            ret = bdrv_is_allocated_above(bs->backing->bs, base, offset, n, &n);
            // The chain ended early: the rest is skipped in one step.
            if (ret == 0 && n == 0) {
                n = s->common.len - offset;
            }
            copy = (ret == 1);
        }
        trace_stream_one_iteration(s, offset, uint64_t(n), ret);
        if (copy) {
            ret = stream_populate(blk, offset, uint64_t(n), buf);
        }
        if (ret < 0) {
            BlockErrorAction action = block_job_error_action(&s->common, s->on_error, true, -ret);
            if (action == BLOCK_ERROR_ACTION_STOP) {
                n = 0;
                continue;
            }
            if (error == 0) {
                error = ret;
            }
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                break;
            }
        }
        ret = 0;
        s->common.offset += n;
        delay_ns = 0;
        if (copy && s->common.speed) {
            delay_ns = uint64_t(ratelimit_calculate_delay(&s->limit, uint64_t(n)));
        }
    }

    if (!base) {
        bdrv_copy_on_read_off(bs);
    }
    // An ignored error keeps the chain in place.
    ret = error;
    zyva_vfree(buf);

out:
    auto *data = g_new0(StreamCompleteData, 1);
    data->ret = ret;
    block_job_defer_to_main_loop(&s->common, stream_complete, data);
}

void stream_set_speed(BlockJob *job, int64_t speed, Error **errp)
{
    auto *s = reinterpret_cast<StreamBlockJob *>(job);
    if (speed < 0) {
        error_set_generic(errp, "Invalid parameter '%s'", "speed");
        return;
    }
    ratelimit_set_speed(&s->limit, uint64_t(speed), BLOCK_JOB_SLICE_TIME);
}

const BlockJobDriver stream_job_driver = {
    .instance_size = sizeof(StreamBlockJob),
    .job_type = BLOCK_JOB_TYPE_STREAM,
    .set_speed = stream_set_speed,
    .start = stream_run,
};

} // namespace

void stream_start(const char *job_id, BlockNode *bs, BlockNode *base, const char *backing_file_str,
                  int64_t speed, BlockdevOnError on_error, Error **errp)
{
    int orig_bs_flags = bdrv_get_flags(bs);
    // The node is made writable for the job; the end puts it back.
    if (!(orig_bs_flags & BDRV_O_RDWR)) {
        if (bdrv_reopen(bs, orig_bs_flags | BDRV_O_RDWR, errp) != 0) {
            return;
        }
    }

    auto *s = static_cast<StreamBlockJob *>(
        block_job_create(job_id, &stream_job_driver, nullptr, bs,
                         BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_GRAPH_MOD,
                         BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE,
                         speed, BLOCK_JOB_DEFAULT, nullptr, nullptr, errp));
    if (!s) {
        if (orig_bs_flags != bdrv_get_flags(bs)) {
            bdrv_reopen(bs, orig_bs_flags, nullptr);
        }
        return;
    }

    // Block all intermediate nodes between bs and base, because they will
    // disappear from the chain after this operation.
    for (BlockNode *iter = bs->backing ? bs->backing->bs : nullptr; iter && iter != base;
         iter = iter->backing ? iter->backing->bs : nullptr) {
        block_job_add_bdrv(&s->common, "intermediate node", iter, 0,
                           BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED, &error_abort);
    }

    s->base = base;
    s->backing_file_str = g_strdup(backing_file_str);
    s->bs_flags = orig_bs_flags;
    s->on_error = on_error;
    trace_stream_start(bs, base, s);
    block_job_start(&s->common);
}
