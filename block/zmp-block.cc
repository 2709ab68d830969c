// Block management commands of the machine protocol: nodes owned by the
// monitor, dirty bitmaps, resize and the latency histograms.
#include "util/osdep.h"

#include <cstring>

#include "block/accounting.h"
#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/block-mgmt.h"
#include "block/dirty-bitmap.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-block-core.h"
#include "zapi-gen/zapi-visit-block-core.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zdict-flatten.h"
#include "zobject/zdict.h"

// Manages block nodes by name, along with their dirty bitmaps, size and latency histograms. Nodes
// added by command sit on the monitor_bdrv_states list, which holds one reference to each;
// deleting a node or closing all of them unlinks it and then drops that reference. The commands
// that remove, clear or hash a bitmap find it through block_dirty_bitmap_lookup, which also hands
// back the node if the caller wants it, and test its state before changing it.
DirtyBitmap *block_dirty_bitmap_lookup(const char *node, const char *name, BlockNode **pbs,
                                       Error **errp)
{
    if (!node) {
        error_set_generic(errp, "Node cannot be NULL");
        return nullptr;
    }
    if (!name) {
        error_set_generic(errp, "Bitmap name cannot be NULL");
        return nullptr;
    }
    BlockNode *bs = bdrv_lookup_bs(node, node, nullptr);
    if (!bs) {
        error_set_generic(errp, "Node '%s' not found", node);
        return nullptr;
    }
    DirtyBitmap *bitmap = bdrv_find_dirty_bitmap(bs, name);
    if (!bitmap) {
        error_set_generic(errp, "Dirty bitmap '%s' not found", name);
        return nullptr;
    }
    if (pbs) {
        *pbs = bs;
    }
    return bitmap;
}

// Resolves a name to a node that commands can start from: it must be a root of the graph and have
// a medium. The mirror and snapshot commands rely on both.
BlockNode *zmp_get_root_bs(const char *name, Error **errp)
{
    BlockNode *bs = bdrv_lookup_bs(name, name, errp);
    if (!bs) {
        return nullptr;
    }
    if (!bdrv_is_root_node(bs)) {
        error_set_generic(errp, "Need a root block node");
        return nullptr;
    }
    if (!bdrv_is_inserted(bs)) {
        error_set_generic(errp, "Device has no medium");
        return nullptr;
    }
    return bs;
}

BlockNode *monitor_node_open(ZDict *options, Error **errp)
{
    // The flags passed below say nothing about these settings, so each one the caller left out is
    // written into the options as off.
    for (const char *key : {"cache.direct", "cache.no-flush", "read-only"}) {
        if (!zdict_haskey(options, key)) {
            zdict_put_str(options, key, "off");
        }
    }
    // During an incoming migration the other side still owns the image, so the node is opened
    // inactive.
    int flags = runstate_check(RUN_STATE_INMIGRATE) ? BDRV_O_INACTIVE : 0;
    return bdrv_open(nullptr, nullptr, options, flags, errp);
}

void monitor_nodes_close_all()
{
    // Reads the head afresh on each turn and unlinks it before the unref, which may free the node.
    // The loop ends when the list is empty.
    while (BlockNode *bs = monitor_bdrv_states.first) {
        itailq_remove<&BlockNode::monitor_list>(&monitor_bdrv_states, bs);
        bdrv_unref(bs);
    }
}

void zmp_blockdev_add(BlockdevOptions *options, Error **errp)
{
    ZObject *obj = nullptr;
    // The typed options go through a visitor into a dictionary, the form that the open
    // understands.
    Visitor *v = zobject_output_visitor_new(&obj);
    visit_type_BlockdevOptions(v, nullptr, &options, &error_abort);
    visit_complete(v, &obj);
    visit_free(v);
    ZDict *zdict = zobject_to<ZDict>(obj);
    // Nested options become dotted keys, so a driver inside file turns into file.driver.
    zdict_flatten(zdict);

    // The later commands find the node by its name, so it must have one. The dictionary still
    // belongs to this function here and is released.
    if (!zdict_get_try_str(zdict, "node-name")) {
        error_set_generic(errp, "'node-name' must be specified for the root node");
        zobject_unref(zdict);
        return;
    }
    // The open takes over the dictionary.
    BlockNode *bs = monitor_node_open(zdict, errp);
    if (!bs) {
        return;
    }
    // The reference from the open now belongs to the list.
    itailq_insert_tail<&BlockNode::monitor_list>(&monitor_bdrv_states, bs);
}

void zmp_blockdev_del(const char *node_name, Error **errp)
{
    BlockNode *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_set_generic(errp, "Cannot find node %s", node_name);
        return;
    }
    // A node attached to a backend is refused before its context is even taken.
    if (bdrv_has_blk(bs)) {
        error_set_generic(errp, "Node %s is in use", node_name);
        return;
    }
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_DRIVE_DEL, errp)) {
        aio_context_release(ctx);
        return;
    }
    // Only nodes on the monitor's list can be deleted here; dropping a reference the monitor does
    // not hold would take it from another owner.
    if (!itailq_is_linked<&BlockNode::monitor_list>(bs)) {
        error_set_generic(errp, "Node %s is not owned by the monitor", bs->node_name.c_str());
        aio_context_release(ctx);
        return;
    }
    // The list accounts for one reference, so a count of 2 means something else, such as a parent
    // node or a job, still uses the node.
    if (bs->refcnt > 1) {
        error_set_generic(errp, "Block device %s is in use", bdrv_get_device_or_node_name(bs));
        aio_context_release(ctx);
        return;
    }
    // Unlinking comes first, because the unref drops the last reference.
    itailq_remove<&BlockNode::monitor_list>(&monitor_bdrv_states, bs);
    bdrv_unref(bs);
    aio_context_release(ctx);
}

void zmp_block_dirty_bitmap_add(const char *node, const char *name, bool has_granularity,
                                uint32_t granularity, bool has_persistent, bool persistent,
                                bool has_autoload, bool, Error **errp)
{
    if (!name || name[0] == '\0') {
        error_set_generic(errp, "Bitmap name cannot be empty");
        return;
    }
    BlockNode *bs = bdrv_lookup_bs(node, node, errp);
    if (!bs) {
        return;
    }
    if (has_granularity) {
        // 512 and 65536 pass; 256 is too small and 1000 is not a power of two.
        if (granularity < 512 || !is_power_of_2(granularity)) {
            error_set_generic(errp, "Granularity must be power of 2 and at least 512");
            return;
        }
    } else {
        granularity = bdrv_get_default_bitmap_granularity(bs);
    }
    if (!has_persistent) {
        persistent = false;
    }
    if (has_autoload) {
        warn_report("Autoload option is deprecated and its value is ignored");
    }
    // Asked before the bitmap is created, so a refusal leaves nothing to undo.
    if (persistent && !bdrv_can_store_new_dirty_bitmap(bs, name, granularity, errp)) {
        return;
    }
    DirtyBitmap *bitmap = bdrv_create_dirty_bitmap(bs, granularity, name, errp);
    if (!bitmap) {
        return;
    }
    bdrv_dirty_bitmap_set_persistent(bitmap, persistent);
}

void zmp_block_dirty_bitmap_remove(const char *node, const char *name, Error **errp)
{
    BlockNode *bs;
    DirtyBitmap *bitmap = block_dirty_bitmap_lookup(node, name, &bs, errp);
    if (!bitmap || !bs) {
        return;
    }
    // Frozen and locked bitmaps are in use by another operation, so they are refused before
    // anything is changed.
    if (bdrv_dirty_bitmap_frozen(bitmap)) {
        error_set_generic(errp, "Bitmap '%s' is currently frozen and cannot be removed", name);
        return;
    }
    if (bdrv_dirty_bitmap_is_locked(bitmap)) {
        error_set_generic(errp, "Bitmap '%s' is currently locked and cannot be removed", name);
        return;
    }
    // The stored copy goes first. If that fails, the bitmap in memory stays as it was and the
    // command can be repeated.
    if (bdrv_dirty_bitmap_get_persistent(bitmap)) {
        Error *local_err = nullptr;
        bdrv_remove_persistent_dirty_bitmap(bs, name, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    bdrv_dirty_bitmap_make_anon(bitmap);
    bdrv_release_dirty_bitmap(bs, bitmap);
}

void zmp_block_dirty_bitmap_clear(const char *node, const char *name, Error **errp)
{
    BlockNode *bs;
    DirtyBitmap *bitmap = block_dirty_bitmap_lookup(node, name, &bs, errp);
    if (!bitmap || !bs) {
        return;
    }
    if (bdrv_dirty_bitmap_frozen(bitmap)) {
        error_set_generic(errp, "Bitmap '%s' is currently frozen and cannot be modified", name);
        return;
    }
    if (bdrv_dirty_bitmap_is_locked(bitmap)) {
        error_set_generic(errp, "Bitmap '%s' is currently locked and cannot be modified", name);
        return;
    }
    // Clearing asks for more than removing does: the bitmap must also be enabled and writable.
    if (!bdrv_dirty_bitmap_enabled(bitmap)) {
        error_set_generic(errp, "Bitmap '%s' is currently disabled and cannot be cleared", name);
        return;
    }
    if (bdrv_dirty_bitmap_readonly(bitmap)) {
        error_set_generic(errp, "Bitmap '%s' is readonly and cannot be cleared", name);
        return;
    }
    bdrv_clear_dirty_bitmap(bitmap, nullptr);
}

BlockDirtyBitmapSha256 *zmp_x_debug_block_dirty_bitmap_sha256(const char *node, const char *name,
                                                              Error **errp)
{
    DirtyBitmap *bitmap = block_dirty_bitmap_lookup(node, name, nullptr, errp);
    if (!bitmap) {
        return nullptr;
    }
    char *digest = bdrv_dirty_bitmap_sha256(bitmap, errp);
    if (!digest) {
        return nullptr;
    }
    auto *ret = g_new0(BlockDirtyBitmapSha256, 1);
    // The digest string passes to the returned structure, so it is not freed here.
    ret->sha256 = digest;
    return ret;
}

void zmp_block_resize(bool has_device, const char *device, bool has_node_name,
                      const char *node_name, int64_t size, Error **errp)
{
    BlockNode *bs =
        bdrv_lookup_bs(has_device ? device : nullptr, has_node_name ? node_name : nullptr, errp);
    if (!bs) {
        return;
    }
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    // Resizing is allowed only on a node that is the first below any filters.
    if (!bdrv_is_first_non_filter(bs)) {
        error_set_generic(errp, "The feature '%s' is not enabled", "resize");
        aio_context_release(ctx);
        return;
    }
    // Only negative sizes are refused; 0 goes on to the truncation.
    if (size < 0) {
        error_set_generic(errp, "Parameter '%s' expects %s", "size", "a >0 size");
        aio_context_release(ctx);
        return;
    }
    // The blocker's own error is dropped with a null pointer, because a message of this command's
    // own follows.
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, nullptr)) {
        // Only a node given by name: name the node, not the absent device.
        error_set_generic(errp, "Device '%s' is in use", has_device ? device : node_name);
        aio_context_release(ctx);
        return;
    }
    // A temporary backend carries the request. It asks for the resize permission alone and shares
    // all others, so it does not itself shut out the node's other users.
    BlockBackend *blk = blk_new(BLK_PERM_RESIZE, BLK_PERM_ALL);
    if (blk_insert_bs(blk, bs, errp) < 0) {
        blk_unref(blk);
        aio_context_release(ctx);
        return;
    }
    // Draining keeps requests from running while the length changes. It ends before the backend is
    // dropped, whether or not the truncation worked.
    bdrv_drained_begin(bs);
    blk_truncate(blk, size, PREALLOC_MODE_OFF, errp);
    bdrv_drained_end(bs);
    blk_unref(blk);
    aio_context_release(ctx);
}

void zmp_x_block_latency_histogram_set(const char *device, bool has_boundaries,
                                       uint64List *boundaries, bool has_boundaries_read,
                                       uint64List *boundaries_read, bool has_boundaries_write,
                                       uint64List *boundaries_write, bool has_boundaries_flush,
                                       uint64List *boundaries_flush, Error **errp)
{
    BlockBackend *blk = blk_by_name(device);
    if (!blk) {
        error_set_generic(errp, "Device '%s' not found", device);
        return;
    }
    BlockAcctStats *stats = blk_get_stats(blk);
    // A call without any list means clearing all histograms of the device.
    if (!has_boundaries && !has_boundaries_read && !has_boundaries_write && !has_boundaries_flush) {
        block_latency_histograms_clear(stats);
        return;
    }
    // A refused list is the command's error rather than silently ignored.
    struct Kind {
        BlockAcctType type;
        bool has;
        uint64List *list;
    } kinds[] = {
        {BLOCK_ACCT_READ, has_boundaries_read, boundaries_read},
        {BLOCK_ACCT_WRITE, has_boundaries_write, boundaries_write},
        {BLOCK_ACCT_FLUSH, has_boundaries_flush, boundaries_flush},
    };
    for (const Kind &k : kinds) {
        // A list for one kind takes precedence over the common one: with boundaries and
        // boundaries_read given, reads use their own list while writes and flushes use the common
        // one.
        uint64List *list = k.has ? k.list : (has_boundaries ? boundaries : nullptr);
        if (!k.has && !has_boundaries) {
            // A kind with neither list keeps its present histogram.
            continue;
        }
        int ret = block_latency_histogram_set(stats, k.type, list);
        // The first refused list ends the command; kinds set in earlier rounds keep their new
        // boundaries.
        if (ret < 0) {
            error_set_errno(errp, -ret, "Device '%s' set histogram boundaries failed", device);
            return;
        }
    }
}
