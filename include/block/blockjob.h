// Block jobs: long-running background operations on a node (stream,
// commit, mirror, backup) with their shared machinery: the status and verb
// tables, pause points and rate-limited sleeps, transactions of jobs that
// complete or fail together, the error policy and the job events.
#pragma once

#include "block/block-int.h"
#include "util/timer.h"
#include "zapi-gen/zapi-types-block-core.h"

struct BlockJob;
struct BlockJobTxn;
struct BlockBackend;

using BlockCompletionCb = void(void *opaque, int ret);

struct BlockJobDriver {
    size_t instance_size;
    BlockJobType job_type;
    void (*set_speed)(BlockJob *job, int64_t speed, Error **errp);
    // The coroutine body.
    void (*start)(BlockJob *job);
    void (*complete)(BlockJob *job, Error **errp);
    int (*prepare)(BlockJob *job);
    void (*commit)(BlockJob *job);
    void (*abort)(BlockJob *job);
    void (*clean)(BlockJob *job);
    void (*pause)(BlockJob *job);
    void (*resume)(BlockJob *job);
    void (*attached_aio_context)(BlockJob *job, AioContext *new_context);
    void (*drain)(BlockJob *job);
};

struct BlockJob {
    const BlockJobDriver *driver;
    BlockBackend *blk;
    char *id;
    Coroutine *co;
    bool cancelled;
    bool force;
    int32_t pause_count;
    bool user_paused;
    bool busy;
    bool paused;
    bool ready;
    bool deferred_to_main_loop;
    IListLink<BlockJob> job_list;
    BlockDeviceIoStatus iostatus;
    int64_t offset;
    int64_t len;
    int64_t speed;
    BlockCompletionCb *cb;
    Error *blocker;
    // Links to every node the job uses.
    struct NodeLink {
        BlockChild *child;
        NodeLink *next;
    } * nodes;
    void *opaque;
    int32_t refcnt;
    bool completed;
    int32_t ret;
    Timer sleep_timer;
    BlockJobStatus status;
    bool auto_finalize;
    bool auto_dismiss;
    BlockJobTxn *txn;
    IListLink<BlockJob> txn_list;
};

enum BlockJobCreateFlags : int {
    BLOCK_JOB_DEFAULT = 0x00,
    BLOCK_JOB_INTERNAL = 0x01,
    BLOCK_JOB_MANUAL_FINALIZE = 0x02,
    BLOCK_JOB_MANUAL_DISMISS = 0x04,
};

// The slice of every job's rate limiter.
inline constexpr int64_t BLOCK_JOB_SLICE_TIME = 100000000;

void *block_job_create(const char *job_id, const BlockJobDriver *driver, BlockJobTxn *txn,
                       BlockNode *bs, uint64_t perm, uint64_t shared_perm, int64_t speed, int flags,
                       BlockCompletionCb *cb, void *opaque, Error **errp);
void block_job_start(BlockJob *job);
int block_job_add_bdrv(BlockJob *job, const char *name, BlockNode *bs, uint64_t perm,
                       uint64_t shared_perm, Error **errp);
void block_job_remove_all_bdrv(BlockJob *job);
void block_job_early_fail(BlockJob *job);
BlockJob *block_job_next(BlockJob *job);
BlockJob *block_job_find(const char *id);
bool block_job_is_internal(const BlockJob *job);
bool block_job_started(const BlockJob *job);
void block_job_ref(BlockJob *job);
void block_job_unref(BlockJob *job);
BlockJobTxn *block_job_txn_new();
void block_job_txn_unref(BlockJobTxn *txn);
void block_job_txn_add_job(BlockJobTxn *txn, BlockJob *job);

void block_job_set_speed(BlockJob *job, int64_t speed, Error **errp);
void block_job_user_pause(BlockJob *job, Error **errp);
bool block_job_user_paused(const BlockJob *job);
void block_job_user_resume(BlockJob *job, Error **errp);
void block_job_user_cancel(BlockJob *job, bool force, Error **errp);
void block_job_cancel(BlockJob *job, bool force);
int block_job_cancel_sync(BlockJob *job);
void block_job_cancel_sync_all();
int block_job_complete_sync(BlockJob *job, Error **errp);
void block_job_complete(BlockJob *job, Error **errp);
void block_job_finalize(BlockJob *job, Error **errp);
void block_job_dismiss(BlockJob **jobptr, Error **errp);
BlockJobInfo *block_job_query(BlockJob *job, Error **errp);
int block_job_apply_verb(BlockJob *job, BlockJobVerb verb, Error **errp);

bool block_job_is_cancelled(const BlockJob *job);
void block_job_pause_point(BlockJob *job);
void block_job_sleep_ns(BlockJob *job, int64_t ns);
void block_job_yield(BlockJob *job);
void block_job_enter(BlockJob *job);
void block_job_pause(BlockJob *job);
void block_job_resume(BlockJob *job);
void block_job_completed(BlockJob *job, int ret);
void block_job_defer_to_main_loop(BlockJob *job, void (*fn)(BlockJob *job, void *opaque),
                                  void *opaque);
BlockErrorAction block_job_error_action(BlockJob *job, BlockdevOnError on_error, bool is_read,
                                        int error);
void block_job_iostatus_reset(BlockJob *job);
void block_job_event_ready(BlockJob *job);
void block_job_drain(BlockJob *job);
