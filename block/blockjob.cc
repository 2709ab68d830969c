// The block job core: creation and teardown, the coroutine with its pause
// points and sleeps, the status and verb tables, job transactions, the
// error policy, draining, and the job events.
#include "util/osdep.h"

#include "block/blockjob.h"

#include <cstring>

#include "block/block-backend.h"
#include "trace/trace-block.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/id.h"
#include "util/thread.h"
#include "zapi-gen/zapi-events-block-core.h"
#include "zapi/util.h"

// Runs long block operations as coroutines and moves each job through a checked status table, from
// creation to release. A driver's start function runs in the coroutine and stops at sleeps, yields
// and pause points, from which block_job_enter wakes it. block_job_completed records the result;
// the job's transaction then either prepares and commits its members together or cancels and
// aborts them. A finalised job is concluded and then dismissed, at once or on command, which drops
// the reference it was created with. The pause count, `busy` and `deferred_to_main_loop` together
// decide whether a job may be woken.
struct BlockJobTxn {
    IListHead<BlockJob> jobs;
    // Set by completed_txn_abort and not cleared again, so a member that fails while the others
    // are being cancelled does not start a second abort.
    bool aborting;
    // Each member holds one reference and the creator holds one until it lets go. Code that
    // finalises members takes another, since the last member to leave would otherwise free the
    // transaction under it.
    int refcnt;
};

namespace {

// Jobs are inserted at the head, so a walk from the first entry meets the newest job first.
IListHead<BlockJob> block_jobs;

// Orders `busy` and the sleep timer against block_job_enter from another thread.
struct JobMutex {
    ZyvaMutex m;
    JobMutex() { zyva_mutex_init(&m); }
};
JobMutex job_mutex;

// Both tables are indexed by raw enum values, so a new status needs a row and a column here and a
// column in the verb table, at its enum position. Row R, for example, has ones under P, Y, W and X
// and allows no other move.
constexpr int S = BLOCK_JOB_STATUS__MAX;
// [from][to]
constexpr bool transition_table[S][S] = {
    /* U: */ {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* C: */ {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    /* R: */ {0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0},
    /* P: */ {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    /* Y: */ {0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0},
    /* S: */ {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    /* W: */ {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
    /* D: */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* X: */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* E: */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    /* N: */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// [verb][status]
constexpr bool verb_table[BLOCK_JOB_VERB__MAX][S] = {
    /* cancel */ {0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
    /* pause */ {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* resume */ {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* set-speed */ {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* complete */ {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    /* dismiss */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
    /* finalize */ {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
};

const char *status_text(BlockJobStatus s)
{
    return zapi_enum_lookup(&BlockJobStatus_lookup, s);
}

const char *type_text(const BlockJob *job)
{
    return zapi_enum_lookup(&BlockJobType_lookup, job->driver->job_type);
}

// Apart from the initial value set in block_job_create, the status is written only here. Moving
// from ABORTING to ABORTING is allowed, which update_rc needs: it runs in block_job_completed and
// again in finalize_single.
void state_transition(BlockJob *job, BlockJobStatus s1)
{
    BlockJobStatus s0 = job->status;
    g_assert(s1 >= 0 && s1 < S);
    // Traced before the assertion, so a forbidden move still shows up in the trace.
    trace_block_job_state_transition(job, job->ret,
                                     transition_table[s0][s1] ? "allowed" : "disallowed",
                                     status_text(s0), status_text(s1));
    g_assert(transition_table[s0][s1]);
    job->status = s1;
}

AioContext *job_context(BlockJob *job)
{
    return blk_get_aio_context(job->blk);
}

void txn_ref(BlockJobTxn *txn)
{
    txn->refcnt++;
}

// Runs twice for a finalised job, from finalize_single and then from decommission; the null check
// makes the second call do nothing.
void txn_del_job(BlockJob *job)
{
    if (job->txn) {
        // Unlinked first, because the unref may free the transaction that holds the list head.
        ilist_remove<&BlockJob::txn_list>(job);
        block_job_txn_unref(job->txn);
        job->txn = nullptr;
    }
}

// If something else has already woken the job, `busy` is set and this enter does nothing.
void job_sleep_timer_cb(void *opaque)
{
    block_job_enter(static_cast<BlockJob *>(opaque));
}

// ---- Job child role: the job parent of every node it uses ----

char *child_job_get_parent_desc(BlockChild *c)
{
    auto *job = static_cast<BlockJob *>(c->opaque);
    return g_strdup_printf("%s job '%s'", type_text(job), job->id);
}

// Only raises the pause count and does not wait; the coroutine stops when it next reaches a pause
// point.
void child_job_drained_begin(BlockChild *c)
{
    block_job_pause(static_cast<BlockJob *>(c->opaque));
}

void child_job_drained_end(BlockChild *c)
{
    block_job_resume(static_cast<BlockJob *>(c->opaque));
}

// block_job_add_bdrv passes the job as the opaque pointer of the child, which is what these
// callbacks cast back.
const BlockChildRole child_job = {
    .stay_at_node = true,
    .get_parent_desc = child_job_get_parent_desc,
    .drained_begin = child_job_drained_begin,
    .drained_end = child_job_drained_end,
};

// Ends the pause taken by detach_aio_context. The driver's hook comes before the resume, so the
// driver has switched to the new context before the coroutine can run again.
void attached_aio_context(AioContext *new_context, void *opaque)
{
    auto *job = static_cast<BlockJob *>(opaque);
    if (job->driver->attached_aio_context) {
        job->driver->attached_aio_context(job, new_context);
    }
    block_job_resume(job);
}

// Stops the job before its context goes away and leaves it paused until attached_aio_context. The
// extra reference keeps the job readable if it completes and is released while being drained.
void detach_aio_context(void *opaque)
{
    auto *job = static_cast<BlockJob *>(opaque);
    block_job_ref(job);
    block_job_pause(job);
    // A job that completes never reaches another pause point, so either flag must end the loop. A
    // job not yet started has `paused` set since creation and is not drained at all.
    while (!job->paused && !job->completed) {
        block_job_drain(job);
    }
    block_job_unref(job);
}

// Here ns is an absolute deadline on the timer's clock, or -1 to sleep until someone enters the
// job.
void do_yield(BlockJob *job, int64_t ns)
{
    // Arming the timer and clearing `busy` form one step under the mutex. Otherwise another thread
    // could enter the job between them and the timer would be left armed for a sleep that is
    // already over.
    zyva_mutex_lock(&job_mutex.m);
    if (ns != -1) {
        timer_mod(&job->sleep_timer, ns);
    }
    job->busy = false;
    zyva_mutex_unlock(&job_mutex.m);
    zyva_coroutine_yield();
    // The waker must set `busy` first, as block_job_enter does; waking the coroutine directly
    // trips this.
    g_assert(job->busy);
}

// A count rather than a flag, because a user pause, a drained node and a context change can
// overlap.
bool should_pause(const BlockJob *job)
{
    return job->pause_count > 0;
}

void co_entry(void *opaque)
{
    auto *job = static_cast<BlockJob *>(opaque);
    g_assert(job && job->driver && job->driver->start);
    // block_job_start takes back only the count set at creation. A pause requested before the
    // start is still counted and takes effect here, before the driver has done any work.
    block_job_pause_point(job);
    job->driver->start(job);
}

// A driver's own error wins over the cancel: a cancelled job with ret 0 gets -ECANCELED, while one
// with -EIO keeps -EIO. A job with a non-zero result is moved to ABORTING.
void update_rc(BlockJob *job)
{
    if (!job->ret && block_job_is_cancelled(job)) {
        job->ret = -ECANCELED;
    }
    if (job->ret) {
        state_transition(job, BLOCK_JOB_STATUS_ABORTING);
    }
}

// Events name the job by its id, which an internal job does not have, so none is sent for it.
void event_cancelled(BlockJob *job)
{
    if (block_job_is_internal(job)) {
        return;
    }
    zapi_event_send_block_job_cancelled(job->driver->job_type, job->id, job->len, job->offset,
                                        job->speed, &error_abort);
}

// A null msg means success: the flag argument before it tells the event whether an error text is
// present.
void event_completed(BlockJob *job, const char *msg)
{
    if (block_job_is_internal(job)) {
        return;
    }
    zapi_event_send_block_job_completed(job->driver->job_type, job->id, job->len, job->offset,
                                        job->speed, msg != nullptr, msg, &error_abort);
}

void event_pending(BlockJob *job)
{
    if (block_job_is_internal(job)) {
        return;
    }
    zapi_event_send_block_job_pending(job->driver->job_type, job->id, &error_abort);
}

// Final step of each job's life. The flags make a later block_job_enter return early and end the
// wait loops of finish_sync and detach_aio_context, whose own references keep the job readable
// until then.
void decommission(BlockJob *job)
{
    g_assert(job);
    job->completed = true;
    job->busy = false;
    job->paused = false;
    job->deferred_to_main_loop = true;
    txn_del_job(job);
    // Must come before the unref, which asserts the NULL status when the last reference goes.
    state_transition(job, BLOCK_JOB_STATUS_NULL);
    block_job_unref(job);
}

void do_dismiss(BlockJob *job)
{
    decommission(job);
}

// A started job without auto_dismiss stays listed as CONCLUDED, so its result can still be queried
// until a dismiss or cancel. A job that never ran is dismissed whatever its flag says.
void conclude(BlockJob *job)
{
    state_transition(job, BLOCK_JOB_STATUS_CONCLUDED);
    if (job->auto_dismiss || !block_job_started(job)) {
        do_dismiss(job);
    }
}

// Settles one completed member: commit or abort, then clean, the completion callback, the event,
// and last the exit from the transaction. The job may be freed on return, so callers must not
// touch it afterwards.
void finalize_single(BlockJob *job)
{
    g_assert(job->completed);
    // Repeated because a cancel can arrive after a successful completion, while the job waits or
    // is pending. Its ret of 0 then becomes -ECANCELED and the abort branch is taken.
    update_rc(job);
    if (!job->ret) {
        if (job->driver->commit) {
            job->driver->commit(job);
        }
    } else if (job->driver->abort) {
        job->driver->abort(job);
    }
    if (job->driver->clean) {
        job->driver->clean(job);
    }
    if (job->cb) {
        job->cb(job->opaque, job->ret);
    }
    if (block_job_started(job)) {
        if (block_job_is_cancelled(job)) {
            event_cancelled(job);
        } else {
            event_completed(job, job->ret < 0 ? strerror(-job->ret) : nullptr);
        }
    }
    // The loops in do_finalize and completed_txn_abort take the first member until the list is
    // empty, so each member must leave here for them to end.
    txn_del_job(job);
    conclude(job);
}

// Marks the job as cancelled without waking it; waking or completing it is left to the caller.
void cancel_async(BlockJob *job, bool force)
{
    // Has to precede the clearing of `user_paused`, which block_job_iostatus_reset asserts for a
    // job with an error status.
    if (job->iostatus != BLOCK_DEVICE_IO_STATUS_OK) {
        block_job_iostatus_reset(job);
    }
    if (job->user_paused) {
        // The caller enters the job afterwards.
        job->user_paused = false;
        // Takes back the user's pause only. Counts held by drained nodes or a context change stay.
        job->pause_count--;
    }
    job->cancelled = true;
    // Or-ed in, so a later cancel without force does not undo an earlier forced one.
    job->force |= force;
}

// Applies finish, if given, and blocks until the job has completed. Returns -EBUSY if finish
// reports an error, otherwise the job's result. The reference is needed because completion may
// drop the last other one while ret is still to be read.
int finish_sync(BlockJob *job, void (*finish)(BlockJob *, Error **errp), Error **errp)
{
    Error *local_err = nullptr;
    g_assert(blk_bs(job->blk)->job == job);
    block_job_ref(job);
    if (finish) {
        finish(job, &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        block_job_unref(job);
        return -EBUSY;
    }
    // block_job_drain calls block_job_enter; the job may not be entered
    // once it has deferred to the main loop.
    while (!job->deferred_to_main_loop && !job->completed) {
        block_job_drain(job);
    }
    // After deferring, the rest of the job runs as a bottom half in the main context, so that
    // context is polled until it has run.
    while (!job->completed) {
        aio_poll(zyva_get_aio_context(), true);
    }
    // A cancelled job is not reported as a success: ret 0 becomes -ECANCELED, any other value is
    // returned as it is.
    int ret = (job->cancelled && job->ret == 0) ? -ECANCELED : job->ret;
    block_job_unref(job);
    return ret;
}

// Cancels the other members, waits for those still running and finalises them all, the given job
// included.
void completed_txn_abort(BlockJob *job)
{
    BlockJobTxn *txn = job->txn;
    if (txn->aborting) {
        // The job that started the abort handles everything.
        return;
    }
    txn->aborting = true;
    // Each finalised member drops its own reference; this one keeps the list head valid until the
    // loop below ends.
    txn_ref(txn);

    // Every member context is held before any member is cancelled.
    for (BlockJob *other = txn->jobs.first; other; other = other->txn_list.next) {
        aio_context_acquire(job_context(other));
    }
    for (BlockJob *other = txn->jobs.first; other; other = other->txn_list.next) {
        // The job that brought the abort about is not marked here, so it keeps its own error. The
        // others end with -ECANCELED unless they already have an error.
        if (other != job) {
            cancel_async(other, false);
        }
    }
    while (BlockJob *other = txn->jobs.first) {
        AioContext *ctx = job_context(other);
        if (!other->completed) {
            g_assert(other->cancelled);
            // When this member completes, block_job_completed calls completed_txn_abort again,
            // which returns early because `aborting` is set. Finalising it stays with this loop.
            finish_sync(other, nullptr, nullptr);
        }
        finalize_single(other);
        aio_context_release(ctx);
    }
    block_job_txn_unref(txn);
}

int needs_finalize(BlockJob *job)
{
    return !job->auto_finalize;
}

// Works in two phases: all members prepare before one commits. The first failing prepare stops the
// walk and aborts the whole transaction, including members already prepared.
void do_finalize(BlockJob *job)
{
    BlockJobTxn *txn = job->txn;
    // Members leave the transaction as they are finalised.
    txn_ref(txn);
    int rc = 0;
    for (BlockJob *j = txn->jobs.first; j; j = j->txn_list.next) {
        AioContext *ctx = job_context(j);
        aio_context_acquire(ctx);
        if (j->ret) {
            rc = j->ret;
        } else if (j->driver->prepare) {
            rc = j->driver->prepare(j);
            // Stored in the job so that finalize_single takes the abort branch for the member
            // whose prepare failed.
            j->ret = rc;
        }
        aio_context_release(ctx);
        if (rc) {
            break;
        }
    }
    if (rc) {
        completed_txn_abort(job);
    } else {
        while (BlockJob *j = txn->jobs.first) {
            // Fetched before finalize_single, which may free the job; the release below needs the
            // context, not the job.
            AioContext *ctx = job_context(j);
            aio_context_acquire(ctx);
            finalize_single(j);
            aio_context_release(ctx);
        }
    }
    block_job_txn_unref(txn);
}

// With three jobs, the first two to succeed stop in WAITING and return. The third finds them all
// completed, moves all three to PENDING and finalises them, unless a member asks for manual
// finalisation.
void completed_txn_success(BlockJob *job)
{
    BlockJobTxn *txn = job->txn;
    state_transition(job, BLOCK_JOB_STATUS_WAITING);
    // Successful completion: the last job of the transaction carries on.
    for (BlockJob *other = txn->jobs.first; other; other = other->txn_list.next) {
        if (!other->completed) {
            return;
        }
        g_assert(other->ret == 0);
    }
    bool manual = false;
    for (BlockJob *other = txn->jobs.first; other; other = other->txn_list.next) {
        state_transition(other, BLOCK_JOB_STATUS_PENDING);
        if (!other->auto_finalize && !block_job_is_internal(other)) {
            event_pending(other);
        }
        // One member without auto_finalize holds back the whole transaction until
        // block_job_finalize is called.
        manual |= needs_finalize(other) != 0;
    }
    if (!manual) {
        do_finalize(job);
    }
}

// Allocated by block_job_defer_to_main_loop and freed by defer_bh once the callback has returned.
// The context is the job's at the time of scheduling.
struct DeferData {
    BlockJob *job;
    AioContext *aio_context;
    void (*fn)(BlockJob *job, void *opaque);
    void *opaque;
};

void defer_bh(void *opaque)
{
    auto *data = static_cast<DeferData *>(opaque);
    // The node may have moved to another context meanwhile.
    aio_context_acquire(data->aio_context);
    // Read again now and kept in a local, because the callback may complete and free the job
    // before the release below.
    AioContext *aio_context = job_context(data->job);
    if (aio_context != data->aio_context) {
        aio_context_acquire(aio_context);
    }
    data->fn(data->job, data->opaque);
    if (aio_context != data->aio_context) {
        aio_context_release(aio_context);
    }
    aio_context_release(data->aio_context);
    g_free(data);
}

} // namespace

BlockJobTxn *block_job_txn_new()
{
    auto *txn = g_new0(BlockJobTxn, 1);
    txn->refcnt = 1;
    return txn;
}

// Accepts null. Members hold references, so the job list is empty by the time the transaction is
// freed.
void block_job_txn_unref(BlockJobTxn *txn)
{
    if (txn && --txn->refcnt == 0) {
        g_free(txn);
    }
}

void block_job_txn_add_job(BlockJobTxn *txn, BlockJob *job)
{
    if (!txn) {
        return;
    }
    // A job belongs to at most one transaction, as it has a single set of list links.
    g_assert(!job->txn);
    job->txn = txn;
    ilist_insert_head<&BlockJob::txn_list>(&txn->jobs, job);
    txn_ref(txn);
}

// Only checks the current status against the verb table; it changes nothing in the job. Returns 0
// if the verb is allowed, or -1 with errp set.
int block_job_apply_verb(BlockJob *job, BlockJobVerb verb, Error **errp)
{
    g_assert(verb >= 0 && verb < BLOCK_JOB_VERB__MAX);
    bool ok = verb_table[verb][job->status];
    trace_block_job_apply_verb(job, status_text(job->status),
                               zapi_enum_lookup(&BlockJobVerb_lookup, verb),
                               ok ? "allowed" : "prohibited");
    if (ok) {
        return 0;
    }
    error_set_generic(errp, "Job '%s' in state '%s' cannot accept command verb '%s'", job->id,
                      status_text(job->status), zapi_enum_lookup(&BlockJobVerb_lookup, verb));
    return -1;
}

// Pass null to get the first job; null comes back after the last.
BlockJob *block_job_next(BlockJob *job)
{
    return job ? job->job_list.next : block_jobs.first;
}

BlockJob *block_job_find(const char *id)
{
    for (BlockJob *job = block_jobs.first; job; job = job->job_list.next) {
        // Internal jobs have a null id and are passed over, so they cannot be found by name.
        if (job->id && strcmp(id, job->id) == 0) {
            return job;
        }
    }
    return nullptr;
}

bool block_job_is_internal(const BlockJob *job)
{
    return job->id == nullptr;
}

// The coroutine pointer is set by block_job_start and not cleared here, so this stays true after
// the job has finished.
bool block_job_started(const BlockJob *job)
{
    return job->co != nullptr;
}

void block_job_ref(BlockJob *job)
{
    ++job->refcnt;
}

// Frees the job with its last reference. By then decommission must have moved it to NULL and taken
// it out of its transaction.
void block_job_unref(BlockJob *job)
{
    if (--job->refcnt != 0) {
        return;
    }
    g_assert(job->status == BLOCK_JOB_STATUS_NULL);
    g_assert(!job->txn);
    BlockNode *bs = blk_bs(job->blk);
    // Lets block_job_create accept the node again. It is looked up through the backend, so this
    // comes before the backend is released.
    bs->job = nullptr;
    // Needs the blocker, which identifies the operation blocks to lift, so it runs before
    // error_free.
    block_job_remove_all_bdrv(job);
    blk_remove_aio_context_notifier(job->blk, attached_aio_context, detach_aio_context, job);
    blk_unref(job->blk);
    error_free(job->blocker);
    g_free(job->id);
    // A timer still armed would call block_job_enter on freed memory.
    g_assert(!timer_pending(&job->sleep_timer));
    timer_deinit(&job->sleep_timer);
    ilist_remove<&BlockJob::job_list>(job);
    g_free(job);
}

// Makes the job a parent of the node, so draining the node pauses the job, and blocks operations
// on it. Returns -EPERM with errp set if the node cannot be attached, leaving the job's node list
// as it was.
int block_job_add_bdrv(BlockJob *job, const char *name, BlockNode *bs, uint64_t perm,
                       uint64_t shared_perm, Error **errp)
{
    BlockChild *c = bdrv_root_attach_child(bs, name, &child_job, perm, shared_perm, job, errp);
    if (!c) {
        return -EPERM;
    }
    auto *link = g_new0(BlockJob::NodeLink, 1);
    link->child = c;
    link->next = job->nodes;
    job->nodes = link;
    // Balances the reference that bdrv_root_unref_child drops in block_job_remove_all_bdrv.
    bdrv_ref(bs);
    bdrv_op_block_all(bs, job->blocker);
    return 0;
}

void block_job_remove_all_bdrv(BlockJob *job)
{
    while (BlockJob::NodeLink *link = job->nodes) {
        // The list moves on before the child is dropped, so job->nodes does not point at a link
        // being torn down.
        job->nodes = link->next;
        // The link holds the reference taken when it was made.
        bdrv_op_unblock_all(link->child->bs, job->blocker);
        bdrv_root_unref_child(link->child);
        g_free(link);
    }
}

// Returns the driver's own job structure, instance_size bytes with BlockJob at its start, or null
// with errp set. The job begins paused with a count of one and does nothing until block_job_start.
void *block_job_create(const char *job_id, const BlockJobDriver *driver, BlockJobTxn *txn,
                       BlockNode *bs, uint64_t perm, uint64_t shared_perm, int64_t speed, int flags,
                       BlockCompletionCb *cb, void *opaque, Error **errp)
{
    // A node can be the main node of one job at a time; bs->job is cleared when that job is freed.
    if (bs->job) {
        error_set_generic(errp, "Device '%s' is in use", bdrv_get_device_name(bs));
        return nullptr;
    }
    if (job_id == nullptr && !(flags & BLOCK_JOB_INTERNAL)) {
        job_id = bdrv_get_device_name(bs);
        // The id defaults to the device name, which is empty for a node without a device; the
        // caller must then name the job.
        if (!*job_id) {
            error_set_generic(errp, "An explicit job ID is required for this node");
            return nullptr;
        }
    }
    if (job_id) {
        if (flags & BLOCK_JOB_INTERNAL) {
            error_set_generic(errp, "Cannot specify job ID for internal block job");
            return nullptr;
        }
        if (!id_wellformed(job_id)) {
            error_set_generic(errp, "Invalid job ID '%s'", job_id);
            return nullptr;
        }
        if (block_job_find(job_id)) {
            error_set_generic(errp, "Job ID '%s' already in use", job_id);
            return nullptr;
        }
    }

    BlockBackend *blk = blk_new(perm, shared_perm);
    if (blk_insert_bs(blk, bs, errp) < 0) {
        blk_unref(blk);
        return nullptr;
    }

    g_assert(driver->instance_size >= sizeof(BlockJob));
    auto *job = static_cast<BlockJob *>(g_malloc0(driver->instance_size));
    job->driver = driver;
    job->id = g_strdup(job_id);
    job->blk = blk;
    job->cb = cb;
    job->opaque = opaque;
    job->busy = false;
    // `paused` and the count of one belong together: block_job_start asserts the first and takes
    // back the second.
    job->paused = true;
    job->pause_count = 1;
    job->refcnt = 1;
    job->auto_finalize = !(flags & BLOCK_JOB_MANUAL_FINALIZE);
    job->auto_dismiss = !(flags & BLOCK_JOB_MANUAL_DISMISS);
    job->status = BLOCK_JOB_STATUS_UNDEFINED;
    // Done before the speed is set, because the verb table accepts no verb in the UNDEFINED
    // status.
    state_transition(job, BLOCK_JOB_STATUS_CREATED);
    aio_timer_init(zyva_get_aio_context(), &job->sleep_timer, ZYVA_CLOCK_REALTIME, SCALE_NS,
                   job_sleep_timer_cb, job);

    error_set_generic(&job->blocker, "block device is in use by block job: %s",
                      zapi_enum_lookup(&BlockJobType_lookup, driver->job_type));
    // Asks for no permissions and shares all of them, so no conflict is expected and an error is
    // fatal. The permissions the job really needs were requested on the backend above.
    int ret = block_job_add_bdrv(job, "main node", bs, 0, BLK_PERM_ALL, &error_abort);
    g_assert(ret == 0);
    bs->job = job;
    // Exempts this one operation from the block that block_job_add_bdrv has just put on all of
    // them.
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_DATAPLANE, job->blocker);

    ilist_insert_head<&BlockJob::job_list>(&block_jobs, job);
    blk_add_aio_context_notifier(blk, attached_aio_context, detach_aio_context, job);

    // A speed of 0 is skipped, since block_job_set_speed reports an error for drivers that have no
    // set_speed.
    if (speed != 0) {
        Error *local_err = nullptr;
        block_job_set_speed(job, speed, &local_err);
        if (local_err) {
            // The job has not joined a transaction yet, so a caller's txn is left untouched by
            // this failure.
            block_job_early_fail(job);
            error_propagate(errp, local_err);
            return nullptr;
        }
    }

    // A lone job is a one-job transaction.
    if (!txn) {
        txn = block_job_txn_new();
        block_job_txn_add_job(txn, job);
        // The job took its own reference when it was added, so the transaction now lives exactly
        // as long as the job stays in it.
        block_job_txn_unref(txn);
    } else {
        block_job_txn_add_job(txn, job);
    }
    return job;
}

// Drops a job that was created but never started, straight from CREATED to NULL. Neither the
// driver's abort and clean nor the completion callback run, so the caller has to undo its own
// setup.
void block_job_early_fail(BlockJob *job)
{
    g_assert(job->status == BLOCK_JOB_STATUS_CREATED);
    decommission(job);
}

void block_job_start(BlockJob *job)
{
    g_assert(job && !block_job_started(job) && job->paused && job->driver && job->driver->start);
    job->co = zyva_coroutine_create(co_entry, job);
    job->pause_count--;
    // The first entry below does not go through block_job_enter, so `busy` is set by hand; it also
    // keeps other callers from waking the coroutine meanwhile.
    job->busy = true;
    job->paused = false;
    // Must precede the entry: the coroutine may pause at once, and the table allows PAUSED from
    // RUNNING but not from CREATED.
    state_transition(job, BLOCK_JOB_STATUS_RUNNING);
    bdrv_coroutine_enter(blk_bs(job->blk), job->co);
}

void block_job_set_speed(BlockJob *job, int64_t speed, Error **errp)
{
    Error *local_err = nullptr;
    int64_t old_speed = job->speed;
    if (!job->driver->set_speed) {
        error_set_generic(errp, "this feature or command is not currently supported");
        return;
    }
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_SET_SPEED, errp)) {
        return;
    }
    job->driver->set_speed(job, speed, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // Recorded only once the driver has accepted the value; a refused speed leaves the old one in
    // place.
    job->speed = speed;
    // Only a faster or unlimited rate is worth a wake-up: going from 100 to 50 returns here, while
    // 100 to 200 or 100 to 0 goes on.
    if (speed && speed <= old_speed) {
        return;
    }
    // Only a job that sleeps for its rate limit wakes early.
    if (timer_pending(&job->sleep_timer)) {
        block_job_enter(job);
    }
}

// Does not wait for the job to stop. Each call needs its own block_job_resume.
void block_job_pause(BlockJob *job)
{
    job->pause_count++;
}

void block_job_resume(BlockJob *job)
{
    g_assert(job->pause_count > 0);
    job->pause_count--;
    // Another holder still wants the job paused; the one that brings the count to zero wakes it.
    if (job->pause_count) {
        return;
    }
    block_job_enter(job);
}

void block_job_user_pause(BlockJob *job, Error **errp)
{
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_PAUSE, errp)) {
        return;
    }
    // The user holds one pause at a time, so a second request is an error rather than a second
    // count.
    if (job->user_paused) {
        error_set_generic(errp, "Job is already paused");
        return;
    }
    job->user_paused = true;
    block_job_pause(job);
}

bool block_job_user_paused(const BlockJob *job)
{
    return job->user_paused;
}

void block_job_user_resume(BlockJob *job, Error **errp)
{
    g_assert(job);
    if (!job->user_paused || job->pause_count <= 0) {
        error_set_generic(errp, "Can't resume a job that was not paused");
        return;
    }
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_RESUME, errp)) {
        return;
    }
    // Clears the error status while `user_paused` is still set, which the reset asserts.
    block_job_iostatus_reset(job);
    job->user_paused = false;
    block_job_resume(job);
}

// Cancelling a concluded job just dismisses it. The job may be freed on return, so a caller that
// still needs it must hold a reference.
void block_job_cancel(BlockJob *job, bool force)
{
    if (job->status == BLOCK_JOB_STATUS_CONCLUDED) {
        do_dismiss(job);
        return;
    }
    cancel_async(job, force);
    if (!block_job_started(job)) {
        // There is no coroutine to notice the cancel, so the job is completed here on its behalf.
        block_job_completed(job, -ECANCELED);
    } else if (job->deferred_to_main_loop) {
        // The coroutine must not be entered any more, so the transaction is aborted directly.
        completed_txn_abort(job);
    } else {
        // Wakes a sleeping job so that it can see the cancelled flag; a busy one sees it at its
        // next check.
        block_job_enter(job);
    }
}

void block_job_user_cancel(BlockJob *job, bool force, Error **errp)
{
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_CANCEL, errp)) {
        return;
    }
    block_job_cancel(job, force);
}

int block_job_cancel_sync(BlockJob *job)
{
    // The lambda only fits block_job_cancel to the callback type; it never sets an error, so
    // -EBUSY is not returned here.
    return finish_sync(
        job, [](BlockJob *j, Error **) { block_job_cancel(j, false); }, nullptr);
}

void block_job_cancel_sync_all()
{
    // A job with manual dismissal is still listed as CONCLUDED after the first cancel; a further
    // round then dismisses it and the list gets shorter.
    while (BlockJob *job = block_jobs.first) {
        AioContext *ctx = job_context(job);
        aio_context_acquire(ctx);
        block_job_cancel_sync(job);
        aio_context_release(ctx);
    }
}

int block_job_complete_sync(BlockJob *job, Error **errp)
{
    return finish_sync(job, block_job_complete, errp);
}

void block_job_complete(BlockJob *job, Error **errp)
{
    // Internal jobs have no id: the monitor cannot name them.
    g_assert(job->id);
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_COMPLETE, errp)) {
        return;
    }
    // The pause count catches a pause that was requested but not yet reached, when the status is
    // still READY and the verb check has passed.
    if (job->pause_count || job->cancelled || !job->driver->complete) {
        error_set_generic(errp, "The active block job '%s' cannot be completed", job->id);
        return;
    }
    job->driver->complete(job, errp);
}

// Finalises every member of the job's transaction, not only the job named.
void block_job_finalize(BlockJob *job, Error **errp)
{
    g_assert(job && job->id);
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_FINALIZE, errp)) {
        return;
    }
    do_finalize(job);
}

// On success the caller's pointer is cleared, because the job may have been freed; on error it is
// left as it was.
void block_job_dismiss(BlockJob **jobptr, Error **errp)
{
    BlockJob *job = *jobptr;
    // Only a job the monitor can name is dismissed.
    g_assert(job->id);
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_DISMISS, errp)) {
        return;
    }
    do_dismiss(job);
    *jobptr = nullptr;
}

// The caller owns the returned structure and its copied strings.
BlockJobInfo *block_job_query(BlockJob *job, Error **errp)
{
    if (block_job_is_internal(job)) {
        error_set_generic(errp, "Cannot query ZYVA internal jobs");
        return nullptr;
    }
    auto *info = g_new0(BlockJobInfo, 1);
    info->type = g_strdup(type_text(job));
    info->device = g_strdup(job->id);
    info->len = job->len;
    info->busy = job->busy;
    // Reports a requested pause, so it can be true while the coroutine is still running towards
    // its pause point.
    info->paused = job->pause_count > 0;
    info->offset = job->offset;
    info->speed = job->speed;
    info->io_status = job->iostatus;
    info->ready = job->ready;
    info->status = job->status;
    info->auto_finalize = job->auto_finalize;
    info->auto_dismiss = job->auto_dismiss;
    return info;
}

bool block_job_is_cancelled(const BlockJob *job)
{
    return job->cancelled;
}

// Wakes the coroutine if it is idle. Calls for a job that is unstarted, busy or deferred are
// ignored, so callers need not check first.
void block_job_enter(BlockJob *job)
{
    if (!block_job_started(job) || job->deferred_to_main_loop) {
        return;
    }
    zyva_mutex_lock(&job_mutex.m);
    // Tested and set under the mutex, so when several threads enter an idle job just one of them
    // wakes it.
    if (job->busy) {
        zyva_mutex_unlock(&job_mutex.m);
        return;
    }
    // Cancels the rest of the current sleep, so its timer cannot fire later and cut another one
    // short.
    timer_del(&job->sleep_timer);
    job->busy = true;
    zyva_mutex_unlock(&job_mutex.m);
    // Called after the unlock, because the coroutine may run at once and take the same mutex in
    // do_yield.
    aio_co_wake(job->co);
}

// Parks the coroutine here while a pause is requested. A cancelled job does not stop, so that it
// can run to its end.
void block_job_pause_point(BlockJob *job)
{
    g_assert(job && block_job_started(job));
    if (!should_pause(job) || block_job_is_cancelled(job)) {
        return;
    }
    if (job->driver->pause) {
        job->driver->pause(job);
    }
    // Tested again because the pause may have been lifted, or the job cancelled, during the
    // driver's hook.
    if (should_pause(job) && !block_job_is_cancelled(job)) {
        // Remembered so the job returns to where it was: RUNNING goes through PAUSED and back,
        // READY through STANDBY and back.
        BlockJobStatus status = job->status;
        state_transition(job, status == BLOCK_JOB_STATUS_READY ? BLOCK_JOB_STATUS_STANDBY
                                                               : BLOCK_JOB_STATUS_PAUSED);
        job->paused = true;
        do_yield(job, -1);
        job->paused = false;
        state_transition(job, status);
    }
    // Also runs when the job did not yield after all, so each pause hook call is matched by a
    // resume hook call.
    if (job->driver->resume) {
        job->driver->resume(job);
    }
}

void block_job_sleep_ns(BlockJob *job, int64_t ns)
{
    g_assert(job->busy);
    // A cancel that came while the job was busy did not wake it: a sleep
    // now would last its full time.
    if (block_job_is_cancelled(job)) {
        return;
    }
    // With a pause pending the timed sleep is skipped and the job goes straight to the pause
    // point. A pause requested during the sleep is honoured there as well.
    if (!should_pause(job)) {
        do_yield(job, zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) + ns);
    }
    block_job_pause_point(job);
}

// Like block_job_sleep_ns but without a timer: the coroutine stays idle until something calls
// block_job_enter.
void block_job_yield(BlockJob *job)
{
    g_assert(job->busy);
    if (block_job_is_cancelled(job)) {
        return;
    }
    if (!should_pause(job)) {
        do_yield(job, -1);
    }
    block_job_pause_point(job);
}

// Takes the driver's result, 0 or a negative errno, once per job. The job may already be finalised
// and freed on return.
void block_job_completed(BlockJob *job, int ret)
{
    g_assert(job && job->txn && !job->completed);
    g_assert(blk_bs(job->blk)->job == job);
    job->completed = true;
    job->ret = ret;
    update_rc(job);
    trace_block_job_completed(job, ret, job->ret);
    if (job->ret) {
        completed_txn_abort(job);
    } else {
        completed_txn_success(job);
    }
}

void block_job_defer_to_main_loop(BlockJob *job, void (*fn)(BlockJob *job, void *opaque),
                                  void *opaque)
{
    auto *data = g_new0(DeferData, 1);
    data->job = job;
    // Kept so that defer_bh can lock this context even if the job's backend has moved to another
    // one by then.
    data->aio_context = job_context(job);
    data->fn = fn;
    data->opaque = opaque;
    // From here on block_job_enter ignores the job, and finish_sync polls the main context instead
    // of draining.
    job->deferred_to_main_loop = true;
    aio_bh_schedule_oneshot(zyva_get_aio_context(), defer_bh, data);
}

// Turns the configured policy into an action for the driver and reports it as an event. The error
// is a positive errno: under the ENOSPC and AUTO policies ENOSPC stops the job, while EIO is only
// reported.
BlockErrorAction block_job_error_action(BlockJob *job, BlockdevOnError on_error, bool is_read,
                                        int error)
{
    BlockErrorAction action;
    switch (on_error) {
    case BLOCKDEV_ON_ERROR_ENOSPC:
    case BLOCKDEV_ON_ERROR_AUTO:
        action = (error == ENOSPC) ? BLOCK_ERROR_ACTION_STOP : BLOCK_ERROR_ACTION_REPORT;
        break;
    case BLOCKDEV_ON_ERROR_STOP:
        action = BLOCK_ERROR_ACTION_STOP;
        break;
    case BLOCKDEV_ON_ERROR_REPORT:
        action = BLOCK_ERROR_ACTION_REPORT;
        break;
    case BLOCKDEV_ON_ERROR_IGNORE:
        action = BLOCK_ERROR_ACTION_IGNORE;
        break;
    default:
        g_assert_not_reached();
    }
    if (!block_job_is_internal(job)) {
        zapi_event_send_block_job_error(job->id,
                                        is_read ? IO_OPERATION_TYPE_READ : IO_OPERATION_TYPE_WRITE,
                                        action, &error_abort);
    }
    if (action == BLOCK_ERROR_ACTION_STOP) {
        block_job_pause(job);
        // A user pause: only the monitor's resume ends it.
        job->user_paused = true;
        // Only the first error is recorded; it stays until block_job_iostatus_reset.
        if (job->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
            job->iostatus =
                error == ENOSPC ? BLOCK_DEVICE_IO_STATUS_NOSPACE : BLOCK_DEVICE_IO_STATUS_FAILED;
        }
    }
    return action;
}

void block_job_iostatus_reset(BlockJob *job)
{
    if (job->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        return;
    }
    // An error status is set together with a user pause, so callers must reset the status before
    // they clear that pause.
    g_assert(job->user_paused && job->pause_count > 0);
    job->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
}

// Valid only from RUNNING or STANDBY, by the transition table. An internal job changes status too
// but sends no event.
void block_job_event_ready(BlockJob *job)
{
    state_transition(job, BLOCK_JOB_STATUS_READY);
    job->ready = true;
    if (block_job_is_internal(job)) {
        return;
    }
    zapi_event_send_block_job_ready(job->driver->job_type, job->id, job->len, job->offset,
                                    job->speed, &error_abort);
}

// Gives the job one push and does not guarantee that it has paused or completed; callers that need
// that call it in a loop.
void block_job_drain(BlockJob *job)
{
    // An idle job is woken and runs on to its next pause point.
    block_job_enter(job);
    blk_drain(job->blk);
    if (job->driver->drain) {
        job->driver->drain(job);
    }
}
