// Internal snapshot commands of the machine protocol: taking one is a
// transaction of one action; deleting one answers with its description.
#include "util/osdep.h"

#include "block/aio.h"
#include "block/block-int.h"
#include "block/block-mgmt.h"
#include "block/snapshot.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-block.h"
#include "zapi-gen/zapi-commands-transaction.h"

// Takes and deletes internal snapshots. Taking one wraps the request in a one-element transaction
// list built on the stack, so it needs to last only for the call to zmp_transaction. Deleting one
// works on the root node directly, under its context.
void zmp_blockdev_snapshot_internal_sync(const char *device, const char *name, Error **errp)
{
    BlockdevSnapshotInternal snapshot = {.device = const_cast<char *>(device),
                                         .name = const_cast<char *>(name)};
    TransactionAction action = {};
    action.type = TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_INTERNAL_SYNC;
    action.u.blockdev_snapshot_internal_sync.data = &snapshot;
    TransactionActionList list = {.next = nullptr, .value = &action};
    zmp_transaction(&list, false, nullptr, errp);
}

// Returns a newly allocated description that the caller must free, or null with errp set. Either
// id or name is enough.
SnapshotInfo *zmp_blockdev_snapshot_delete_internal_sync(const char *device, bool has_id,
                                                         const char *id, bool has_name,
                                                         const char *name, Error **errp)
{
    if (!has_id) {
        id = nullptr;
    }
    if (!has_name) {
        name = nullptr;
    }
    BlockNode *bs = zmp_get_root_bs(device, errp);
    if (!bs) {
        return nullptr;
    }

    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    SnapshotInfo *info = nullptr;
    BlockSnapshotInfo sn;
    Error *local_err = nullptr;
    if (!id && !name) {
        error_set_generic(errp, "Name or id must be provided");
        goto out;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_INTERNAL_SNAPSHOT_DELETE, errp)) {
        goto out;
    }
    // The record is copied into sn before the deletion, since the answer is built from it
    // afterwards.
    if (!bdrv_snapshot_find_by_id_and_name(bs, id, name, &sn, &local_err)) {
        // A false result with no error set means that nothing matched.
        if (local_err) {
            error_propagate(errp, local_err);
        } else {
            error_set_generic(errp, "Snapshot with id '%s' and name '%s' does not exist on "
                                    "device '%s'",
                              id ? id : "null", name ? name : "null", device);
        }
        goto out;
    }
    if (bdrv_snapshot_delete(bs, id, name, errp) < 0) {
        goto out;
    }

    // Allocated only after the deletion has succeeded, so the failure paths return null and have
    // nothing to free.
    info = g_new0(SnapshotInfo, 1);
    info->id = g_strdup(sn.id_str);
    info->name = g_strdup(sn.name);
    info->vm_state_size = int64_t(sn.vm_state_size);
    info->date_sec = sn.date_sec;
    info->date_nsec = sn.date_nsec;
    // Splits nanoseconds into seconds and a remainder: 2500000000 gives 2 and 500000000.
    info->vm_clock_sec = int64_t(sn.vm_clock_nsec / 1000000000);
    info->vm_clock_nsec = int64_t(sn.vm_clock_nsec % 1000000000);
out:
    aio_context_release(ctx);
    return info;
}
