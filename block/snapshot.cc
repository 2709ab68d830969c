// Internal snapshots over nodes, and over every disk at once for the
// machine's whole snapshots.  A node without the driver operation passes
// the request to its file child; only the revert then closes the node
// around the child's revert, since the format's state may describe what
// the child held before.
#include "util/osdep.h"

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/snapshot.h"
#include "util/error.h"
#include "zobject/zdict-flatten.h"
#include "zobject/zdict.h"

namespace {

// Gives null for a node without a file child, so callers can test the result before they descend.
BlockNode *file_node(BlockNode *bs)
{
    return bs->file ? bs->file->bs : nullptr;
}

// Tries the text as an id, then (after -ENOENT or -EINVAL) as a name; the
// error of the last try is passed on.
template <typename F> int by_id_then_name(const char *id_or_name, Error **errp, F op)
{
    Error *local_err = nullptr;
    // Ids win over names: with one snapshot of id "2" and another named "2", the text "2" reaches
    // the one with the id, and the name is tried only if this call returns one of the two codes
    // below.
    int ret = op(id_or_name, nullptr, &local_err);
    if (ret == -ENOENT || ret == -EINVAL) {
        // The first error is dropped and the pointer cleared, since the second try is handed the
        // same pointer and may set it again. Any other failure, such as -EIO, ends the search here
        // without a try by name.
        error_free(local_err);
        local_err = nullptr;
        ret = op(nullptr, id_or_name, &local_err);
    }
    error_propagate(errp, local_err);
    return ret;
}

// Reverts the file child with the node closed around it, then opens the
// node again over the same file node.
int goto_through_file(BlockNode *bs, const char *snapshot_id, Error **errp)
{
    BlockDriver *drv = bs->drv;
    BlockNode *file = bs->file->bs;

    // The clone takes the edits below, so bs->options stays as it is.
    ZDict *options = zdict_clone_shallow(bs->options);
    // Keeps the file node alive once bdrv_unref_child drops the link from bs. Both ways out below
    // give this reference back.
    bdrv_ref(file);
    ZDict *file_options = nullptr;
    // The "file." entries describe how to open a child. They are taken out and thrown away, so
    // that the "file" entry naming the existing node is what the driver's open finds, and it
    // attaches that node instead of opening another.
    zdict_extract_subzdict(options, &file_options, "file.");
    zobject_unref(file_options);
    zdict_put_str(options, "file", bdrv_get_node_name(file));

    // The driver closes while its child is still attached; only then is the child detached and the
    // driver's state zeroed.
    drv->close(bs);
    bdrv_unref_child(bs, bs->file);
    bs->file = nullptr;
    // The driver's open expects the state it gets at a first open.
    memset(bs->opaque, 0, size_t(drv->instance_size));

    Error *revert_err = nullptr;
    // A failure is kept for later and does not return here: the node is closed at this point and
    // has to be opened again whether or not the revert worked.
    int ret = bdrv_snapshot_goto(file, snapshot_id, &revert_err);

    Error *open_err = nullptr;
    int open_ret = drv->open(bs, options, bs->open_flags, &open_err);
    zobject_unref(options);
    if (open_ret < 0) {
        bdrv_unref(file);
        // Closed from now on.
        bs->drv = nullptr;
        // Just one error can be passed on, and the revert's comes first. The return value follows
        // the same rule: with ret -EIO and open_ret -EINVAL the caller gets -EIO together with the
        // revert's message.
        if (revert_err) {
            error_free(open_err);
            error_propagate(errp, revert_err);
        } else {
            error_propagate(errp, open_err);
        }
        return ret < 0 ? ret : open_ret;
    }
    // The name must have led back to the very node that was reverted; over any other child the
    // revert would not show through bs.
    g_assert(bs->file && bs->file->bs == file);
    bdrv_unref(file);
    error_propagate(errp, revert_err);
    return ret;
}

} // namespace

// Asks down the chain of file children until a node has the create operation or the chain ends.
// Every level passed must be inserted and writable, so a writable node over a read-only file still
// gives false.
bool bdrv_can_snapshot(BlockNode *bs)
{
    BlockDriver *drv = bs->drv;
    if (!drv || !bdrv_is_inserted(bs) || bdrv_is_read_only(bs)) {
        return false;
    }
    if (drv->snapshot_create) {
        return true;
    }
    BlockNode *file = file_node(bs);
    return file ? bdrv_can_snapshot(file) : false;
}

// The nearest node down the file chain that has the operation takes the snapshot, and sn_info is
// handed down unchanged. A closed node on the way gives -ENOMEDIUM, the end of the chain -ENOTSUP.
int bdrv_snapshot_create(BlockNode *bs, BlockSnapshotInfo *sn_info)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->snapshot_create) {
        return drv->snapshot_create(bs, sn_info);
    }
    if (BlockNode *file = file_node(bs)) {
        return bdrv_snapshot_create(file, sn_info);
    }
    return -ENOTSUP;
}

// The callers below read a result of zero or more as the number of entries in *psn_info and free
// that table with g_free; a negative result is an errno.
int bdrv_snapshot_list(BlockNode *bs, BlockSnapshotInfo **psn_info)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->snapshot_list) {
        return drv->snapshot_list(bs, psn_info);
    }
    if (BlockNode *file = file_node(bs)) {
        return bdrv_snapshot_list(file, psn_info);
    }
    return -ENOTSUP;
}

// Matches the text against id and name in one pass, and the first entry that fits either way wins:
// with (id "1", name "2") before (id "2", name "a"), the text "2" finds the first. *sn_info is
// written only on a match.
int bdrv_snapshot_find(BlockNode *bs, BlockSnapshotInfo *sn_info, const char *name)
{
    BlockSnapshotInfo *sn_tab = nullptr;
    int nb_sns = bdrv_snapshot_list(bs, &sn_tab);
    int ret = -ENOENT;
    // A failed listing gives a negative count, so the loop does not run and the caller sees
    // -ENOENT, just as for a missing snapshot.
    for (int i = 0; i < nb_sns; i++) {
        if (!strcmp(sn_tab[i].id_str, name) || !strcmp(sn_tab[i].name, name)) {
            *sn_info = sn_tab[i];
            ret = 0;
            break;
        }
    }
    g_free(sn_tab);
    return ret;
}

// When both id and name are given, the same entry must match both. A false result sets errp only
// if the listing failed; a plain miss leaves it alone, which lets the caller tell the two apart.
bool bdrv_snapshot_find_by_id_and_name(BlockNode *bs, const char *id, const char *name,
                                       BlockSnapshotInfo *sn_info, Error **errp)
{
    g_assert(id || name);
    BlockSnapshotInfo *sn_tab = nullptr;
    int nb_sns = bdrv_snapshot_list(bs, &sn_tab);
    if (nb_sns < 0) {
        error_set_errno(errp, -nb_sns, "Failed to get a snapshot list");
        return false;
    }
    bool found = false;
    for (int i = 0; i < nb_sns && !found; i++) {
        const BlockSnapshotInfo *sn = &sn_tab[i];
        if (id && name) {
            found = !strcmp(id, sn->id_str) && !strcmp(name, sn->name);
        } else if (id) {
            found = !strcmp(id, sn->id_str);
        } else {
            found = !strcmp(name, sn->name);
        }
        if (found) {
            *sn_info = *sn;
        }
    }
    g_free(sn_tab);
    return found;
}

int bdrv_snapshot_goto(BlockNode *bs, const char *snapshot_id, Error **errp)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_set_generic(errp, "Block driver is closed");
        return -ENOMEDIUM;
    }
    // Refused before anything is touched: the bitmaps record changes against the current contents,
    // which a revert would replace.
    if (!ilist_empty(&bs->dirty_bitmaps)) {
        error_set_generic(errp, "Device has active dirty bitmaps");
        return -EBUSY;
    }
    if (drv->snapshot_goto) {
        // The driver's operation returns just an errno, so the message is made here.
        int ret = drv->snapshot_goto(bs, snapshot_id);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to load snapshot");
        }
        return ret;
    }
    if (bs->file) {
        return goto_through_file(bs, snapshot_id, errp);
    }
    error_set_generic(errp, "Block driver does not support snapshots");
    return -ENOTSUP;
}

// Either snapshot_id or name may be null, but not both. A node without the operation hands both on
// to its file child.
int bdrv_snapshot_delete(BlockNode *bs, const char *snapshot_id, const char *name, Error **errp)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_set_generic(errp, "Device '%s' has no medium", bdrv_get_device_name(bs));
        return -ENOMEDIUM;
    }
    if (!snapshot_id && !name) {
        error_set_generic(errp, "snapshot_id and name are both NULL");
        return -EINVAL;
    }

    // Requests are drained and held off while the snapshot goes. From here on failures are kept in
    // ret instead of returned, so that each path reaches the matching bdrv_drained_end. A call
    // passed to the file child drains that node as well, inside this section.
    bdrv_drained_begin(bs);
    int ret;
    if (drv->snapshot_delete) {
        ret = drv->snapshot_delete(bs, snapshot_id, name, errp);
    } else if (BlockNode *file = file_node(bs)) {
        ret = bdrv_snapshot_delete(file, snapshot_id, name, errp);
    } else {
        error_set_generic(errp,
                          "Block format '%s' used by device '%s' does not support internal "
                          "snapshot deletion",
                          drv->format_name, bdrv_get_device_name(bs));
        ret = -ENOTSUP;
    }
    bdrv_drained_end(bs);
    return ret;
}

int bdrv_snapshot_delete_by_id_or_name(BlockNode *bs, const char *id_or_name, Error **errp)
{
    return by_id_then_name(id_or_name, errp, [bs](const char *id, const char *name, Error **e) {
        return bdrv_snapshot_delete(bs, id, name, e);
    });
}

// Unlike the other operations this one does not descend to the file child: a node whose driver
// lacks it is refused with -ENOTSUP.
int bdrv_snapshot_load_tmp(BlockNode *bs, const char *snapshot_id, const char *name, Error **errp)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_set_generic(errp, "Device '%s' has no medium", bdrv_get_device_name(bs));
        return -ENOMEDIUM;
    }
    if (!snapshot_id && !name) {
        error_set_generic(errp, "snapshot_id and name are both NULL");
        return -EINVAL;
    }
    if (!bs->read_only) {
        error_set_generic(errp, "Device is not readonly");
        return -EINVAL;
    }
    if (drv->snapshot_load_tmp) {
        return drv->snapshot_load_tmp(bs, snapshot_id, name, errp);
    }
    error_set_generic(errp,
                      "Block format '%s' used by device '%s' does not support temporarily "
                      "loading internal snapshots",
                      drv->format_name, bdrv_get_device_name(bs));
    return -ENOTSUP;
}

// A writable node fails the try by id with -EINVAL, which also leads to the try by name; that
// fails the same way, and its message is the one reported.
int bdrv_snapshot_load_tmp_by_id_or_name(BlockNode *bs, const char *id_or_name, Error **errp)
{
    return by_id_then_name(id_or_name, errp, [bs](const char *id, const char *name, Error **e) {
        return bdrv_snapshot_load_tmp(bs, id, name, e);
    });
}

// ---- Every disk at once ----

namespace {

// Runs step(node) on each node under its context lock until one fails
// (returns false); that node is reported, else null.
template <typename F> bool walk_all(BlockNode **first_bad_bs, F step)
{
    BdrvNextIterator it;
    for (BlockNode *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        AioContext *ctx = bdrv_get_aio_context(bs);
        aio_context_acquire(ctx);
        // The result is kept until the context is released, so that neither way out leaves with
        // the lock held.
        bool ok = step(bs);
        aio_context_release(ctx);
        if (!ok) {
            bdrv_next_cleanup(&it);
            *first_bad_bs = bs;
            return false;
        }
    }
    *first_bad_bs = nullptr;
    return true;
}

} // namespace

bool bdrv_all_can_snapshot(BlockNode **first_bad_bs)
{
    return walk_all(first_bad_bs, [](BlockNode *bs) {
        // Empty and read-only nodes need not take part.
        return !bdrv_is_inserted(bs) || bdrv_is_read_only(bs) || bdrv_can_snapshot(bs);
    });
}

// Nodes that lack the snapshot are passed over and leave ret at 0. A failing delete ends the walk,
// and the snapshots already deleted on earlier nodes stay deleted.
int bdrv_all_delete_snapshot(const char *name, BlockNode **first_bad_bs, Error **errp)
{
    int ret = 0;
    walk_all(first_bad_bs, [&](BlockNode *bs) {
        BlockSnapshotInfo sn;
        if (bdrv_can_snapshot(bs) && bdrv_snapshot_find(bs, &sn, name) >= 0) {
            ret = bdrv_snapshot_delete_by_id_or_name(bs, name, errp);
        }
        return ret >= 0;
    });
    return ret;
}

// Nothing is undone on failure: nodes reverted before the failing one stay reverted.
// bdrv_all_find_snapshot can tell beforehand whether each node that can snapshot has the name.
int bdrv_all_goto_snapshot(const char *name, BlockNode **first_bad_bs, Error **errp)
{
    int ret = 0;
    walk_all(first_bad_bs, [&](BlockNode *bs) {
        if (bdrv_can_snapshot(bs)) {
            ret = bdrv_snapshot_goto(bs, name, errp);
        }
        return ret >= 0;
    });
    return ret;
}

// The first node that can snapshot but lacks the name ends the walk and is reported. With no node
// able to snapshot the result is 0.
int bdrv_all_find_snapshot(const char *name, BlockNode **first_bad_bs)
{
    int ret = 0;
    walk_all(first_bad_bs, [&](BlockNode *bs) {
        BlockSnapshotInfo sn;
        if (bdrv_can_snapshot(bs)) {
            ret = bdrv_snapshot_find(bs, &sn, name);
        }
        return ret >= 0;
    });
    return ret;
}

int bdrv_all_create_snapshot(BlockSnapshotInfo *sn, BlockNode *vm_state_bs, uint64_t vm_state_size,
                             BlockNode **first_bad_bs)
{
    int ret = 0;
    walk_all(first_bad_bs, [&](BlockNode *bs) {
        // All nodes share sn, so the size is set anew for each: with a vm_state_size of 4096,
        // vm_state_bs records 4096 and the others 0, whatever the order of the walk. vm_state_bs
        // is not asked first whether it can snapshot; if it cannot, the create fails and ends the
        // walk.
        if (bs == vm_state_bs) {
            sn->vm_state_size = vm_state_size;
            ret = bdrv_snapshot_create(bs, sn);
        } else if (bdrv_can_snapshot(bs)) {
            sn->vm_state_size = 0;
            ret = bdrv_snapshot_create(bs, sn);
        }
        return ret >= 0;
    });
    return ret;
}

// Gives null when no node can snapshot.
BlockNode *bdrv_all_find_vmstate_bs()
{
    BlockNode *found = nullptr;
    // The walk stops at the first node that can snapshot.
    walk_all(&found, [](BlockNode *bs) { return !bdrv_can_snapshot(bs); });
    return found;
}
