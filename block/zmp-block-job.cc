// The job controls of the machine protocol and "query-block-jobs".
#include "util/osdep.h"

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/blockjob.h"
#include "trace/trace-block.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-block-core.h"

namespace {

// The job with that id and its context, locked; none without a lock.
BlockJob *find_block_job(const char *id, AioContext **aio_context, Error **errp)
{
    g_assert(id != nullptr);
    *aio_context = nullptr;
    BlockJob *job = block_job_find(id);
    if (!job) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "Block job '%s' not found", id);
        return nullptr;
    }
    *aio_context = blk_get_aio_context(job->blk);
    aio_context_acquire(*aio_context);
    return job;
}

} // namespace

void zmp_block_job_set_speed(const char *device, int64_t speed, Error **errp)
{
    AioContext *ctx;
    BlockJob *job = find_block_job(device, &ctx, errp);
    if (!job) {
        return;
    }
    block_job_set_speed(job, speed, errp);
    aio_context_release(ctx);
}

void zmp_block_job_cancel(const char *device, bool has_force, bool force, Error **errp)
{
    AioContext *ctx;
    BlockJob *job = find_block_job(device, &ctx, errp);
    if (!job) {
        return;
    }
    if (!has_force) {
        force = false;
    }
    if (block_job_user_paused(job) && !force) {
        error_set_generic(errp, "The block job for device '%s' is currently paused", device);
    } else {
        trace_zmp_block_job_cancel(job);
        block_job_user_cancel(job, force, errp);
    }
    aio_context_release(ctx);
}

void zmp_block_job_pause(const char *device, Error **errp)
{
    AioContext *ctx;
    BlockJob *job = find_block_job(device, &ctx, errp);
    if (!job) {
        return;
    }
    trace_zmp_block_job_pause(job);
    block_job_user_pause(job, errp);
    aio_context_release(ctx);
}

void zmp_block_job_resume(const char *device, Error **errp)
{
    AioContext *ctx;
    BlockJob *job = find_block_job(device, &ctx, errp);
    if (!job) {
        return;
    }
    trace_zmp_block_job_resume(job);
    block_job_user_resume(job, errp);
    aio_context_release(ctx);
}

void zmp_block_job_complete(const char *device, Error **errp)
{
    AioContext *ctx;
    BlockJob *job = find_block_job(device, &ctx, errp);
    if (!job) {
        return;
    }
    trace_zmp_block_job_complete(job);
    block_job_complete(job, errp);
    aio_context_release(ctx);
}

void zmp_block_job_finalize(const char *id, Error **errp)
{
    AioContext *ctx;
    BlockJob *job = find_block_job(id, &ctx, errp);
    if (!job) {
        return;
    }
    trace_zmp_block_job_finalize(job);
    block_job_finalize(job, errp);
    aio_context_release(ctx);
}

void zmp_block_job_dismiss(const char *id, Error **errp)
{
    AioContext *ctx;
    BlockJob *job = find_block_job(id, &ctx, errp);
    if (!job) {
        return;
    }
    trace_zmp_block_job_dismiss(job);
    block_job_dismiss(&job, errp);
    aio_context_release(ctx);
}

BlockJobInfoList *zmp_query_block_jobs(Error **errp)
{
    BlockJobInfoList *head = nullptr;
    BlockJobInfoList **tail = &head;
    for (BlockJob *job = block_job_next(nullptr); job; job = block_job_next(job)) {
        if (block_job_is_internal(job)) {
            continue;
        }
        AioContext *ctx = blk_get_aio_context(job->blk);
        aio_context_acquire(ctx);
        BlockJobInfo *value = block_job_query(job, errp);
        aio_context_release(ctx);
        if (!value) {
            zapi_free_BlockJobInfoList(head);
            return nullptr;
        }
        auto *e = g_new0(BlockJobInfoList, 1);
        e->value = value;
        *tail = e;
        tail = &e->next;
    }
    return head;
}
