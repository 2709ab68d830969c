// "transaction": block actions applied as one unit.  Every action is
// prepared in list order; the first failing prepare rolls back all of them
// (abort), else all are made final (commit); clean runs in every outcome.
#include "util/osdep.h"

#include <vector>

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/block-mgmt.h"
#include "block/blockjob.h"
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/hbitmap.h"
#include "util/oslib.h"
#include "util/timer.h"
#include "zapi-gen/zapi-commands-block-core.h"
#include "zapi-gen/zapi-commands-transaction.h"
#include "zapi/util.h"
#include "zobject/zdict.h"

namespace {

// Declared early because ActionState points to its ops while the ops take ActionState pointers.
struct ActionOps;

// The part every prepared action has; the kinds extend it.
struct ActionState {
    // Borrowed from the caller's list, which has to outlive the transaction.
    TransactionAction *action;
    const ActionOps *ops;
    // Null unless the request asks for grouped completion; the backup actions hand it to their
    // jobs.
    BlockJobTxn *block_job_txn;
    TransactionProperties *txn_props;
};

// Callbacks of one action kind. Prepare is mandatory and does whatever can fail; the other three
// may be null. Commit and abort exclude each other, and clean follows either. Commit, abort and
// clean have no error parameter, so a failure has to be found in prepare.
struct ActionOps {
    // Size of the whole derived state, which zmp_transaction allocates; it has to match the type
    // the callbacks cast to.
    size_t instance_size;
    void (*prepare)(ActionState *, Error **);
    void (*commit)(ActionState *);
    void (*abort)(ActionState *);
    void (*clean)(ActionState *);
};

struct BitmapAddState : ActionState {
    // Set only after the add succeeded, so that abort does not remove an older bitmap of the same
    // name when the add failed.
    bool bitmap_created;
    // The abort met the bitmap frozen or locked by a later action of the
    // request; clean removes it once every abort has run.
    bool remove_in_clean;
};

struct BitmapClearState : ActionState {
    DirtyBitmap *bitmap;
    BlockNode *bs;
    // Contents from before the clear. Null means there is nothing to undo or free.
    HBitmap *backup;
};

// A non-null bs means a drained section is open on it, which clean has to end. A null job means
// that no job was created.
struct BackupState : ActionState {
    BlockNode *bs;
    BlockJob *job;
};

struct ExternalSnapshotState : ActionState {
    BlockNode *old_bs;
    BlockNode *new_bs;
    // Tells an overlay that was merely opened from one already linked into the graph; abort has
    // graph work to do just for the latter.
    bool overlay_in_place;
};

struct InternalSnapshotState : ActionState {
    BlockNode *bs;
    BlockSnapshotInfo sn;
    // Without this flag abort could not tell a snapshot made here from a failed attempt.
    bool created;
};

// Called first by the actions that cannot finish as a group with block jobs, before they change
// anything. The backup and abort actions skip it and so accept grouped completion.
int action_check_completion_mode(ActionState *s, Error **errp)
{
    if (s->txn_props->completion_mode != ACTION_COMPLETION_MODE_INDIVIDUAL) {
        error_set_generic(errp,
                          "Action '%s' does not support Transaction property completion-mode = %s",
                          zapi_enum_lookup(&TransactionActionKind_lookup, s->action->type),
                          zapi_enum_lookup(&ActionCompletionMode_lookup, s->txn_props->completion_mode));
        return -1;
    }
    return 0;
}

// "blockdev-snapshot-sync" creates (or opens) an image over the node;
// "blockdev-snapshot" puts an existing node on top of it.  Either way the
// new node takes the old one's place in the graph with the old one as its
// backing node.
void external_snapshot_prepare(ActionState *common, Error **errp)
{
    // Zeroed on allocation, so old_bs, new_bs and overlay_in_place show abort and clean how far
    // this function got.
    auto *s = static_cast<ExternalSnapshotState *>(common);
    const char *device = nullptr;
    const char *node_name = nullptr;
    const char *new_image_file = nullptr;
    const char *snapshot_ref = nullptr;
    const char *new_node_name = nullptr;
    // Used when the request names no format.
    const char *format = "zcow2";
    NewImageMode mode = NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    const bool sync = s->action->type == TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_SYNC;

    if (sync) {
        BlockdevSnapshotSync *a = s->action->u.blockdev_snapshot_sync.data;
        device = a->has_device ? a->device : nullptr;
        node_name = a->has_node_name ? a->node_name : nullptr;
        new_image_file = a->snapshot_file;
        new_node_name = a->has_snapshot_node_name ? a->snapshot_node_name : nullptr;
        if (a->has_format) {
            format = a->format;
        }
        if (a->has_mode) {
            mode = a->mode;
        }
    } else {
        BlockdevSnapshot *a = s->action->u.blockdev_snapshot.data;
        // The command has a single name, which is passed as both device and node name to the
        // lookup. The overlay is given as a reference, so there is no file to create.
        device = a->node;
        node_name = a->node;
        snapshot_ref = a->overlay;
    }

    if (action_check_completion_mode(s, errp) < 0) {
        return;
    }

    // Clean takes a non-null old_bs as proof that the drain has begun, so no return may be added
    // between this assignment and bdrv_drained_begin.
    s->old_bs = bdrv_lookup_bs(device, node_name, errp);
    if (!s->old_bs) {
        return;
    }
    AioContext *ctx = bdrv_get_aio_context(s->old_bs);
    aio_context_acquire(ctx);
    // The drained section lasts until clean.
    bdrv_drained_begin(s->old_bs);

    // Failure paths release the context and nothing more. The drained section and the opened
    // overlay are left to clean, which also runs for the action that failed.
    auto fail = [&] { aio_context_release(ctx); };

    if (!bdrv_is_inserted(s->old_bs)) {
        // Only a node given: name it rather than the absent device.
        error_set_generic(errp, "Device '%s' has no medium", device ? device : node_name);
        return fail();
    }
    if (bdrv_op_is_blocked(s->old_bs, BLOCK_OP_TYPE_EXTERNAL_SNAPSHOT, errp)) {
        return fail();
    }
    // Data still cached for the old node is written out before it becomes a backing image. A
    // read-only node is not flushed.
    if (!bdrv_is_read_only(s->old_bs) && bdrv_flush(s->old_bs) < 0) {
        error_set_generic(errp, "An IO error has occurred");
        return fail();
    }
    if (!bdrv_is_first_non_filter(s->old_bs)) {
        error_set_generic(errp, "The feature '%s' is not enabled", "snapshot");
        return fail();
    }

    ZDict *options = nullptr;
    int flags = 0;
    if (sync) {
        // A caller who addresses the old node by node name has to name the new one too. The test
        // sits in the sync branch because blockdev-snapshot fills node_name but not new_node_name.
        if (node_name && !new_node_name) {
            error_set_generic(errp, "New snapshot node name missing");
            return fail();
        }
        // Backends and nodes are both searched, so the new name may clash with neither.
        if (new_node_name && (blk_by_name(new_node_name) || bdrv_find_node(new_node_name))) {
            error_set_generic(errp, "New snapshot node name already in use");
            return fail();
        }
        // The overlay opens without its backing chain: the old node becomes it.
        flags = (s->old_bs->open_flags & ~(BDRV_O_SNAPSHOT | BDRV_O_COPY_ON_READ)) |
                BDRV_O_NO_BACKING;
        // An existing image is taken as it is. Otherwise one is created with the old node's
        // length, and the old file and format are recorded as its backing.
        if (mode != NEW_IMAGE_MODE_EXISTING) {
            int64_t size = bdrv_getlength(s->old_bs);
            if (size < 0) {
                // A negative length is a negated errno: -5 is reported as error 5.
                error_set_errno(errp, int(-size), "bdrv_getlength failed");
                return fail();
            }
            Error *local_err = nullptr;
            bdrv_img_create(new_image_file, format, s->old_bs->filename.c_str(),
                            s->old_bs->drv->format_name, nullptr, uint64_t(size), flags, false,
                            &local_err);
            if (local_err) {
                error_propagate(errp, local_err);
                return fail();
            }
        }
        options = zdict_new();
        if (new_node_name) {
            zdict_put_str(options, "node-name", new_node_name);
        }
        zdict_put_str(options, "driver", format);
    }

    // One call serves both kinds: sync passes a file name, options and flags, the other a node
    // reference with null options and zero flags. The result goes straight into the state so that
    // clean can drop it when a later check fails.
    s->new_bs = bdrv_open(new_image_file, snapshot_ref, options, flags, errp);
    if (!s->new_bs) {
        return fail();
    }
    if (bdrv_has_blk(s->new_bs)) {
        error_set_generic(errp, "The snapshot is already in use");
        return fail();
    }
    if (bdrv_op_is_blocked(s->new_bs, BLOCK_OP_TYPE_EXTERNAL_SNAPSHOT, errp)) {
        return fail();
    }
    // The old node is about to become the backing image, so this place has to be empty. For sync
    // the no-backing flag ensures that at open; for blockdev-snapshot the user has to supply such
    // a node.
    if (s->new_bs->backing) {
        error_set_generic(errp, "The snapshot already has a backing image");
        return fail();
    }
    if (!s->new_bs->drv->supports_backing) {
        error_set_generic(errp, "The snapshot does not support backing images");
        return fail();
    }

    // The overlay moves to the old node's context before the two are linked, so that they are
    // served by the same one.
    bdrv_join_aio_context(s->new_bs, ctx);
    // The graph's reference; the one of the open goes in clean.
    bdrv_ref(s->new_bs);
    // The call's return value is not used, so a local error is what reveals the failure.
    Error *local_err = nullptr;
    bdrv_append(s->new_bs, s->old_bs, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return fail();
    }
    // Set once the graph has changed; from here on abort has to undo the link.
    s->overlay_in_place = true;
    aio_context_release(ctx);
}

// The overlay was linked in prepare, where failure can still be reported. What remains is to drop
// write access to the old node, now a backing image.
void external_snapshot_commit(ActionState *common)
{
    auto *s = static_cast<ExternalSnapshotState *>(common);
    AioContext *ctx = bdrv_get_aio_context(s->old_bs);
    aio_context_acquire(ctx);
    // The old node stays writable under copy-on-read; a failed reopen
    // leaves the snapshot in place.
    if (!s->old_bs->copy_on_read) {
        bdrv_reopen(s->old_bs, s->old_bs->open_flags & ~BDRV_O_RDWR, nullptr);
    }
    aio_context_release(ctx);
}

// Undoes the link when prepare got that far. If the overlay was only opened, clean's unref is
// enough.
void external_snapshot_abort(ActionState *common)
{
    auto *s = static_cast<ExternalSnapshotState *>(common);
    if (!s->new_bs || !s->overlay_in_place) {
        return;
    }
    AioContext *ctx = bdrv_get_aio_context(s->old_bs);
    aio_context_acquire(ctx);
    // The old node goes back where the overlay is; keep it alive meanwhile.
    bdrv_ref(s->old_bs);
    // The overlay lets go of its backing node first, then its users are moved to that node. The
    // extra reference taken above covers the moment between the two. With error_abort a failure
    // here ends the process, as an abort has no way to report one.
    bdrv_set_backing_hd(s->new_bs, nullptr, &error_abort);
    bdrv_replace_node(s->new_bs, s->old_bs, &error_abort);
    bdrv_unref(s->old_bs);
    aio_context_release(ctx);
}

// Runs after commit and abort alike, and closes the drain that prepare opened. The reference
// dropped is the one from the open; after a commit the graph's own reference keeps the overlay
// alive.
void external_snapshot_clean(ActionState *common)
{
    auto *s = static_cast<ExternalSnapshotState *>(common);
    if (!s->old_bs) {
        return;
    }
    AioContext *ctx = bdrv_get_aio_context(s->old_bs);
    aio_context_acquire(ctx);
    bdrv_drained_end(s->old_bs);
    bdrv_unref(s->new_bs);
    aio_context_release(ctx);
}

// Always fails, which lets a client force the rollback of the actions before it in the list.
void abort_prepare(ActionState *, Error **errp)
{
    error_set_generic(errp, "Transaction aborted using Abort action");
}

// Prepare never succeeds, so a request holding this action cannot reach the commit phase.
void abort_commit(ActionState *)
{
    g_assert_not_reached();
}

// The bitmap is created here through the ordinary command, so later actions in the same list can
// already use it. Nothing is left for commit.
void bitmap_add_prepare(ActionState *common, Error **errp)
{
    auto *s = static_cast<BitmapAddState *>(common);
    if (action_check_completion_mode(s, errp) < 0) {
        return;
    }
    BlockDirtyBitmapAdd *a = s->action->u.block_dirty_bitmap_add.data;
    Error *local_err = nullptr;
    zmp_block_dirty_bitmap_add(a->node, a->name, a->has_granularity, a->granularity,
                               a->has_persistent, a->persistent, a->has_autoload, a->autoload,
                               &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    s->bitmap_created = true;
}

// True when the bitmap the action added cannot be removed now.
bool bitmap_add_in_use(BitmapAddState *s)
{
    BlockDirtyBitmapAdd *a = s->action->u.block_dirty_bitmap_add.data;
    DirtyBitmap *bitmap = block_dirty_bitmap_lookup(a->node, a->name, nullptr, nullptr);
    return bitmap && (bdrv_dirty_bitmap_frozen(bitmap) || bdrv_dirty_bitmap_is_locked(bitmap));
}

// Removal happens during a rollback that already has its error, so no further one is collected.
void bitmap_add_remove(BitmapAddState *s)
{
    BlockDirtyBitmapAdd *a = s->action->u.block_dirty_bitmap_add.data;
    zmp_block_dirty_bitmap_remove(a->node, a->name, nullptr);
}

void bitmap_add_abort(ActionState *common)
{
    auto *s = static_cast<BitmapAddState *>(common);
    if (!s->bitmap_created) {
        return;
    }
    // Aborts run in list order. With an add followed by a backup that uses the bitmap, this runs
    // before the backup's job is cancelled, so removal waits for clean, which starts after the
    // last abort.
    if (bitmap_add_in_use(s)) {
        s->remove_in_clean = true;
        return;
    }
    bitmap_add_remove(s);
}

void bitmap_add_clean(ActionState *common)
{
    auto *s = static_cast<BitmapAddState *>(common);
    if (s->remove_in_clean) {
        bitmap_add_remove(s);
    }
}

// The bitmap is cleared at once and its old contents are kept in backup. All the refusals come
// before the clear, so a failed prepare leaves backup null and abort does nothing.
void bitmap_clear_prepare(ActionState *common, Error **errp)
{
    auto *s = static_cast<BitmapClearState *>(common);
    if (action_check_completion_mode(s, errp) < 0) {
        return;
    }
    BlockDirtyBitmap *a = s->action->u.block_dirty_bitmap_clear.data;
    s->bitmap = block_dirty_bitmap_lookup(a->node, a->name, &s->bs, errp);
    if (!s->bitmap || !s->bs) {
        return;
    }
    if (bdrv_dirty_bitmap_frozen(s->bitmap)) {
        error_set_generic(errp, "Cannot modify a frozen bitmap");
        return;
    }
    if (bdrv_dirty_bitmap_is_locked(s->bitmap)) {
        error_set_generic(errp, "Cannot modify a locked bitmap");
        return;
    }
    if (!bdrv_dirty_bitmap_enabled(s->bitmap)) {
        error_set_generic(errp, "Cannot clear a disabled bitmap");
        return;
    }
    if (bdrv_dirty_bitmap_readonly(s->bitmap)) {
        error_set_generic(errp, "Cannot clear a readonly bitmap");
        return;
    }
    bdrv_clear_dirty_bitmap(s->bitmap, &s->backup);
}

// The clear is now final, so the saved contents are freed.
void bitmap_clear_commit(ActionState *common)
{
    auto *s = static_cast<BitmapClearState *>(common);
    hbitmap_free(s->backup);
    s->backup = nullptr;
}

void bitmap_clear_abort(ActionState *common)
{
    auto *s = static_cast<BitmapClearState *>(common);
    if (s->backup) {
        // The saved contents go back into the bitmap and the state forgets the pointer. Unlike
        // commit, this path does not free the backup itself.
        bdrv_undo_clear_dirty_bitmap(s->bitmap, s->backup);
        s->backup = nullptr;
    }
}

// The node stays drained from prepare to clean.
void internal_snapshot_prepare(ActionState *common, Error **errp)
{
    auto *s = static_cast<InternalSnapshotState *>(common);
    if (action_check_completion_mode(s, errp) < 0) {
        return;
    }
    BlockdevSnapshotInternal *a = s->action->u.blockdev_snapshot_internal_sync.data;
    const char *device = a->device;
    const char *name = a->name;
    // Held in a local at first: s->bs is set only under the context lock right before the drain
    // begins, so clean can rely on it.
    BlockNode *bs = zmp_get_root_bs(device, errp);
    if (!bs) {
        return;
    }

    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    s->bs = bs;
    bdrv_drained_begin(bs);

    Error *local_err = nullptr;
    // Filled by the search below, where only the fact of a match counts.
    BlockSnapshotInfo old_sn;
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_INTERNAL_SNAPSHOT, errp)) {
        goto out;
    }
    if (bdrv_is_read_only(bs)) {
        error_set_generic(errp, "Device '%s' is read only", device);
        goto out;
    }
    if (!bdrv_can_snapshot(bs)) {
        error_set_generic(errp,
                          "Block format '%s' used by device '%s' does not support internal "
                          "snapshots",
                          bs->drv ? bs->drv->format_name : "", device);
        goto out;
    }
    if (!strlen(name)) {
        error_set_generic(errp, "Name is empty");
        goto out;
    }
    // A match and a failed search are separate outcomes: the first is reported as a duplicate
    // name, the second leaves its reason in local_err.
    if (bdrv_snapshot_find_by_id_and_name(bs, nullptr, name, &old_sn, &local_err)) {
        error_set_generic(errp, "Snapshot with name '%s' already exists on device '%s'", name,
                          device);
        goto out;
    }
    if (local_err) {
        error_propagate(errp, local_err);
        goto out;
    }

    {
        // The scope keeps these initialised variables out of the path of the gotos above. The
        // record lives in the state because abort needs its id and name.
        BlockSnapshotInfo *sn = &s->sn;
        g_strlcpy(sn->name, name, sizeof(sn->name));
        struct timeval tv;
        zyva_gettimeofday(&tv);
        sn->date_sec = uint32_t(tv.tv_sec);
        // Microseconds become nanoseconds: 250000 gives 250000000. The largest value, 999999,
        // gives 999999000, which still fits 32 bits.
        sn->date_nsec = uint32_t(tv.tv_usec * 1000);
        sn->vm_clock_nsec = uint64_t(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
        int ret = bdrv_snapshot_create(bs, sn);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to create snapshot '%s' on device '%s'", name,
                            device);
            goto out;
        }
        s->created = true;
    }
out:
    aio_context_release(ctx);
}

// Deletes by id and name together, so that the snapshot made here is the one removed. A failed
// delete is merely reported, and the rollback goes on with the other actions.
void internal_snapshot_abort(ActionState *common)
{
    auto *s = static_cast<InternalSnapshotState *>(common);
    if (!s->created) {
        return;
    }
    AioContext *ctx = bdrv_get_aio_context(s->bs);
    aio_context_acquire(ctx);
    Error *local_err = nullptr;
    // The driver filled the id at creation.
    if (bdrv_snapshot_delete(s->bs, s->sn.id_str, s->sn.name, &local_err) < 0) {
        error_reportf_err(local_err,
                          "Failed to delete snapshot with id '%s' and name '%s' on device '%s' "
                          "in abort: ",
                          s->sn.id_str, s->sn.name, bdrv_get_device_name(s->bs));
    }
    aio_context_release(ctx);
}

// A null bs means prepare stopped at the device lookup, before any drain.
void internal_snapshot_clean(ActionState *common)
{
    auto *s = static_cast<InternalSnapshotState *>(common);
    if (!s->bs) {
        return;
    }
    AioContext *ctx = bdrv_get_aio_context(s->bs);
    aio_context_acquire(ctx);
    bdrv_drained_end(s->bs);
    aio_context_release(ctx);
}

// The source stays drained from prepare to clean.
void backup_begin(BackupState *s, BlockNode *bs)
{
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    bdrv_drained_begin(bs);
    s->bs = bs;
    aio_context_release(ctx);
}

// Creates the job without starting it; the start waits for commit, when all other actions have
// been prepared too. The txn is null for individual completion.
void drive_backup_prepare(ActionState *common, Error **errp)
{
    auto *s = static_cast<BackupState *>(common);
    DriveBackup *a = s->action->u.drive_backup.data;
    BlockNode *bs = zmp_get_root_bs(a->device, errp);
    if (!bs) {
        return;
    }
    backup_begin(s, bs);
    s->job = do_drive_backup(a, s->block_job_txn, errp);
}

void blockdev_backup_prepare(ActionState *common, Error **errp)
{
    auto *s = static_cast<BackupState *>(common);
    BlockdevBackup *a = s->action->u.blockdev_backup.data;
    BlockNode *bs = zmp_get_root_bs(a->device, errp);
    if (!bs) {
        return;
    }
    // Target and contexts are checked before backup_begin, so these refusals leave no drain
    // behind.
    BlockNode *target = bdrv_lookup_bs(a->target, a->target, errp);
    if (!target) {
        return;
    }
    // Locking two contexts at once is what this refusal avoids.
    if (bdrv_get_aio_context(bs) != bdrv_get_aio_context(target)) {
        error_set_generic(errp, "Backup between two IO threads is not implemented");
        return;
    }
    backup_begin(s, bs);
    s->job = do_blockdev_backup(a, s->block_job_txn, errp);
}

// Commit implies that prepare set no error, hence the assert on the job. The source is still
// drained here and stays so until clean, which runs after every action has been committed.
void backup_commit(ActionState *common)
{
    auto *s = static_cast<BackupState *>(common);
    g_assert(s->job);
    AioContext *ctx = bdrv_get_aio_context(s->bs);
    aio_context_acquire(ctx);
    block_job_start(s->job);
    aio_context_release(ctx);
}

void backup_abort(ActionState *common)
{
    auto *s = static_cast<BackupState *>(common);
    if (s->job) {
        block_job_cancel_sync(s->job);
    }
}

// Needed after success and failure alike; the null check covers a prepare that stopped before
// backup_begin.
void backup_clean(ActionState *common)
{
    auto *s = static_cast<BackupState *>(common);
    if (s->bs) {
        AioContext *ctx = bdrv_get_aio_context(s->bs);
        aio_context_acquire(ctx);
        bdrv_drained_end(s->bs);
        aio_context_release(ctx);
    }
}

// In the order of the action kinds.
constexpr ActionOps action_ops[TRANSACTION_ACTION_KIND__MAX] = {
    // abort
    {sizeof(ActionState), abort_prepare, abort_commit, nullptr,
                                       nullptr},
    // block-dirty-bitmap-add
    {sizeof(BitmapAddState),
                                                        bitmap_add_prepare, nullptr,
                                                        bitmap_add_abort, bitmap_add_clean},
    // block-dirty-bitmap-clear
    {sizeof(BitmapClearState),
                                                          bitmap_clear_prepare,
                                                          bitmap_clear_commit, bitmap_clear_abort,
                                                          nullptr},
    // blockdev-backup
    {sizeof(BackupState), blockdev_backup_prepare,
                                                 backup_commit, backup_abort, backup_clean},
    // blockdev-snapshot
    {sizeof(ExternalSnapshotState), external_snapshot_prepare, external_snapshot_commit,
     external_snapshot_abort, external_snapshot_clean},
    // blockdev-snapshot-internal-sync
    {sizeof(InternalSnapshotState), internal_snapshot_prepare, nullptr, internal_snapshot_abort,
     internal_snapshot_clean},
    // blockdev-snapshot-sync
    {sizeof(ExternalSnapshotState), external_snapshot_prepare, external_snapshot_commit,
     external_snapshot_abort, external_snapshot_clean},
    // drive-backup
    {sizeof(BackupState), drive_backup_prepare,
                                              backup_commit, backup_abort, backup_clean},
};

} // namespace

// Runs the whole request in phases. If the second of three actions fails, states holds the first
// two: both get abort and clean, and the third is never touched. With no failure all three get
// commit and then clean. An empty list runs no callbacks.
void zmp_transaction(TransactionActionList *dev_list, bool has_props,
                     TransactionProperties *props, Error **errp)
{
    TransactionProperties default_props{};
    if (!has_props || !props) {
        props = &default_props;
    }
    if (!props->has_completion_mode) {
        // Filled in even when the caller passed properties, because action_check_completion_mode
        // reads the mode without looking at the has flag.
        props->completion_mode = ACTION_COMPLETION_MODE_INDIVIDUAL;
    }

    BlockJobTxn *block_job_txn = nullptr;
    // Individual completion leaves the txn null, so the jobs are not tied together.
    if (props->completion_mode == ACTION_COMPLETION_MODE_GROUPED) {
        block_job_txn = block_job_txn_new();
    }

    // No request is in flight when the actions begin.
    bdrv_drain_all();

    std::vector<ActionState *> states;
    // Kept apart from errp, which the caller may pass as null; this variable is how a failed
    // prepare is recognised.
    Error *local_err = nullptr;
    for (TransactionActionList *e = dev_list; e; e = e->next) {
        TransactionAction *action = e->value;
        // The type indexes the table directly, so it is checked first.
        g_assert(action->type >= 0 && action->type < TRANSACTION_ACTION_KIND__MAX);
        const ActionOps *ops = &action_ops[action->type];
        g_assert(ops->instance_size >= sizeof(ActionState) && ops->prepare);

        // Zeroed memory gives null pointers and false flags, which abort and clean read as "not
        // done". No constructor runs, so state types have to stay plain data. The base part comes
        // first, which lets callbacks cast back to their own type.
        auto *s = static_cast<ActionState *>(g_malloc0(ops->instance_size));
        s->action = action;
        s->ops = ops;
        s->block_job_txn = block_job_txn;
        s->txn_props = props;
        // Stored before prepare runs, so a failing action is aborted and cleaned as well.
        states.push_back(s);

        ops->prepare(s, &local_err);
        if (local_err) {
            break;
        }
    }

    if (local_err) {
        // Every prepared action, the failing one too, undoes what it did.
        error_propagate(errp, local_err);
        for (ActionState *s : states) {
            if (s->ops->abort) {
                s->ops->abort(s);
            }
        }
    } else {
        for (ActionState *s : states) {
            if (s->ops->commit) {
                s->ops->commit(s);
            }
        }
    }

    // Starts only when all commits or all aborts are done, so a clean callback may depend on the
    // effects of the other actions. The state is freed right after its own clean.
    for (ActionState *s : states) {
        if (s->ops->clean) {
            s->ops->clean(s);
        }
        g_free(s);
    }

    if (block_job_txn) {
        // Drops the reference taken at creation, once no state uses the txn any more.
        block_job_txn_unref(block_job_txn);
    }
}

// Wraps one action in a list with a null next pointer, so the plain commands share the prepare,
// rollback and cleanup of a transaction. No properties means individual completion.
void blockdev_run_single_action(TransactionAction *action, Error **errp)
{
    TransactionActionList list = {nullptr, action};
    zmp_transaction(&list, false, nullptr, errp);
}

void zmp_blockdev_snapshot_sync(bool has_device, const char *device, bool has_node_name,
                                const char *node_name, const char *snapshot_file,
                                bool has_snapshot_node_name, const char *snapshot_node_name,
                                bool has_format, const char *format, bool has_mode,
                                NewImageMode mode, Error **errp)
{
    // Lives on the stack, which suffices because the transaction frees its states before it
    // returns. The casts only satisfy the non-const fields; prepare does not write to the strings.
    // Each optional pointer is read only when its has flag is set.
    BlockdevSnapshotSync snapshot = {};
    snapshot.has_device = has_device;
    snapshot.device = const_cast<char *>(device);
    snapshot.has_node_name = has_node_name;
    snapshot.node_name = const_cast<char *>(node_name);
    snapshot.snapshot_file = const_cast<char *>(snapshot_file);
    snapshot.has_snapshot_node_name = has_snapshot_node_name;
    snapshot.snapshot_node_name = const_cast<char *>(snapshot_node_name);
    snapshot.has_format = has_format;
    snapshot.format = const_cast<char *>(format);
    snapshot.has_mode = has_mode;
    snapshot.mode = mode;
    TransactionAction action = {};
    action.type = TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_SYNC;
    action.u.blockdev_snapshot_sync.data = &snapshot;
    blockdev_run_single_action(&action, errp);
}

void zmp_blockdev_snapshot(const char *node, const char *overlay, Error **errp)
{
    // A single node name is enough here; prepare uses it for both kinds of lookup.
    BlockdevSnapshot snapshot = {};
    snapshot.node = const_cast<char *>(node);
    snapshot.overlay = const_cast<char *>(overlay);
    TransactionAction action = {};
    action.type = TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT;
    action.u.blockdev_snapshot.data = &snapshot;
    blockdev_run_single_action(&action, errp);
}
