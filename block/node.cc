// Block nodes and drivers: the driver registry, the life of a node from
// bdrv_new to its last reference, close and close-all, node names and
// lookup, and operation blockers.
//
// The registry and the node lists belong to the main thread.
#include "util/osdep.h"

#include <algorithm>
#include <string>
#include <vector>

#include "block/block-int.h"
#include "block/block-mgmt.h"
#include "block/blockjob.h"
#include "block/dirty-bitmap.h"
#include "block/nbd.h"
#include "block/block-backend.h"
#include "util/error.h"
#include "util/id.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/oslib.h"
#include "util/pagesize.h"
#include "zobject/zdict.h"

// Holds each node from bdrv_new until bdrv_delete, named or not, which is why bdrv_close_all can
// check it to see that no node is left.
ITailHead<BlockNode> all_bdrv_states;
// Holds the nodes that went through bdrv_assign_node_name. A non-empty node_name is the mark of
// membership: bdrv_delete unlinks a node from here on that test alone, so the name and the link
// have to be set together.
ITailHead<BlockNode> graph_bdrv_states;
ITailHead<BlockNode> monitor_bdrv_states;

namespace {

// Newest registration first.
IListHead<BlockDriver> bdrv_drivers;
bool use_bdrv_whitelist;

} // namespace

// ---- Registry ----

void bdrv_register(BlockDriver *drv)
{
    // Inserting at the head makes the newest driver the first one a walk meets. If two drivers
    // carry the same name, bdrv_find_format returns the one registered later.
    ilist_insert_head<&BlockDriver::list>(&bdrv_drivers, drv);
}

// A cursor over the registry: null asks for the first driver, and null comes back after the last
// one.
BlockDriver *bdrv_next_driver(BlockDriver *drv)
{
    return drv ? drv->list.next : bdrv_drivers.first;
}

void bdrv_init()
{
    // A record may be on the list only once: later calls find it filled.
    static bool done;
    if (done) {
        return;
    }
    // Set before the call, so that a nested bdrv_init from a registration function returns at once
    // and does not register the drivers twice.
    done = true;
    module_call_init(MODULE_INIT_BLOCK);
}

void bdrv_init_with_whitelist()
{
    use_bdrv_whitelist = true;
    bdrv_init();
}

bool bdrv_uses_whitelist()
{
    return use_bdrv_whitelist;
}

BlockDriver *bdrv_find_format(const char *format_name)
{
    for (BlockDriver *drv = bdrv_drivers.first; drv; drv = drv->list.next) {
        if (!strcmp(drv->format_name, format_name)) {
            return drv;
        }
    }
    return nullptr;
}

// Null for a node without a driver, such as one fresh from bdrv_new or one whose open failed.
const char *bdrv_get_format_name(BlockNode *bs)
{
    return bs->drv ? bs->drv->format_name : nullptr;
}

void bdrv_iterate_format(void (*it)(void *opaque, const char *name), void *opaque)
{
    // Sorting puts equal names side by side, so comparing with the previous entry is enough to
    // report each name once: raw, null-co, raw sorts to null-co, raw, raw and gives two calls. The
    // pointers are borrowed from the driver records.
    std::vector<const char *> names;
    for (BlockDriver *drv = bdrv_drivers.first; drv; drv = drv->list.next) {
        names.push_back(drv->format_name);
    }
    std::sort(names.begin(), names.end(),
              [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    for (size_t i = 0; i < names.size(); i++) {
        if (i == 0 || strcmp(names[i], names[i - 1])) {
            it(opaque, names[i]);
        }
    }
}

// ---- Node life ----

BlockNode *bdrv_new()
{
    // Value-initialised: every plain field starts at zero.
    BlockNode *bs = new BlockNode();
    zyva_co_mutex_init(&bs->reqs_lock);
    zyva_co_queue_init(&bs->flush_queue);
    zyva_mutex_init(&bs->dirty_bitmap_mutex);
    notifier_with_return_list_init(&bs->before_write_notifiers);
    // This first reference belongs to the caller, who gives it back with bdrv_unref. The node has
    // no name yet, so bdrv_find_node does not see it, while bdrv_next_all_states does.
    bs->refcnt = 1;
    bs->aio_context = zyva_get_aio_context();
    itailq_insert_tail<&BlockNode::bs_list>(&all_bdrv_states, bs);
    return bs;
}

void bdrv_ref(BlockNode *bs)
{
    bs->refcnt++;
}

namespace {

// Runs when bdrv_unref takes the count to zero. Whoever put a job or an operation blocker on the
// node must have removed it before the last reference goes, or the asserts stop the program.
void bdrv_delete(BlockNode *bs)
{
    g_assert(!bs->job);
    g_assert(bdrv_op_blocker_is_empty(bs));
    g_assert(!bs->refcnt);

    // The close still works on children, bitmaps and options, so unlinking, destroying the mutex
    // and freeing the node have to come after it.
    bdrv_close(bs);
    if (!bs->node_name.empty()) {
        itailq_remove<&BlockNode::node_list>(&graph_bdrv_states, bs);
    }
    itailq_remove<&BlockNode::bs_list>(&all_bdrv_states, bs);
    zyva_mutex_destroy(&bs->dirty_bitmap_mutex);
    delete bs;
}

} // namespace

// Null is accepted, so error paths can release a node they may not have.
void bdrv_unref(BlockNode *bs)
{
    if (!bs) {
        return;
    }
    g_assert(bs->refcnt > 0);
    if (--bs->refcnt == 0) {
        bdrv_delete(bs);
    }
}

// Strips the node of driver, children, options and bitmaps. The order matters: requests are
// flushed while the driver still works, and the driver closes while its children are still
// attached. The count must already be zero, so this is no way to shut a node that somebody still
// holds.
void bdrv_close(BlockNode *bs)
{
    g_assert(!bs->job);
    g_assert(!bs->refcnt);

    // The drained section lasts until the end of the function. The drain after the flush waits for
    // requests the flush itself may have left in flight.
    bdrv_drained_begin(bs);
    bdrv_flush(bs);
    bdrv_drain(bs);

    // After a failed driver open, open_driver has already cleared drv and freed opaque, so neither
    // branch runs for such a node.
    if (bs->drv) {
        bs->drv->close(bs);
        bs->drv = nullptr;
    } else if (bs->opaque && bs->free_orphaned_state) {
        bs->free_orphaned_state(bs);
    }
    bs->free_orphaned_state = nullptr;
    // There is no error path here: a failure to detach the backing node aborts the program.
    bdrv_set_backing_hd(bs, nullptr, &error_abort);
    if (bs->file) {
        bdrv_unref_child(bs, bs->file);
        bs->file = nullptr;
    }
    // A driver that keeps further children drops their references in its
    // close; what is left is only unlinked here.
    while (BlockChild *child = bs->children.first) {
        // The child can live on through other references. Its inherits_from would then point at a
        // freed node, and backing_file_in_chain follows that pointer.
        if (child->bs->inherits_from == bs) {
            child->bs->inherits_from = nullptr;
        }
        bdrv_detach_child(child);
    }

    // Freed only after the driver's close, which may still need its state.
    g_free(bs->opaque);
    bs->opaque = nullptr;
    bs->copy_on_read.store(0);
    bs->backing_file.clear();
    bs->backing_format.clear();
    bs->total_sectors = 0;
    bs->encrypted = false;
    bs->scsi_generic = false;
    zobject_unref(bs->options);
    zobject_unref(bs->explicit_options);
    bs->options = nullptr;
    bs->explicit_options = nullptr;
    zobject_unref(bs->full_open_options);
    bs->full_open_options = nullptr;

    bdrv_release_named_dirty_bitmaps(bs);
    // A bitmap that the call above does not release must have been removed by its owner before
    // this point.
    g_assert(ilist_empty(&bs->dirty_bitmaps));

    while (BdrvAioNotifier *ban = bs->aio_notifiers.first) {
        ilist_remove<&BdrvAioNotifier::list>(ban);
        g_free(ban);
    }

    bdrv_drained_end(bs);
}

void bdrv_close_all()
{
    // Jobs end first, then the exports, which hold backends of their own.
    block_job_cancel_sync_all();
    nbd_export_close_all();
    bdrv_drain_all();
    blk_remove_all_bs();
    monitor_nodes_close_all();
    // A node still listed here means that some reference was not given back.
    g_assert(itailq_empty(&all_bdrv_states));
}

// ---- Names and lookup ----

int bdrv_assign_node_name(BlockNode *bs, const char *node_name, Error **errp)
{
    // Owns a generated name and stays null if the caller supplied one, so the single g_free at the
    // end fits both cases.
    char *gen = nullptr;
    if (!node_name) {
        node_name = gen = id_generate(ID_BLOCK);
    } else if (!id_wellformed(node_name)) {
        error_set_generic(errp, "Invalid node name");
        return -EINVAL;
    }

    int ret = 0;
    // Device and node names share one name space, because bdrv_lookup_bs can be given the same
    // string for both. The node is changed only when both searches miss; on an error it keeps its
    // empty name and stays off the graph list.
    if (blk_by_name(node_name)) {
        error_set_generic(errp, "node-name=%s is conflicting with a device id", node_name);
        ret = -EINVAL;
    } else if (bdrv_find_node(node_name)) {
        error_set_generic(errp, "Duplicate node name");
        ret = -EINVAL;
    } else {
        bs->node_name = node_name;
        itailq_insert_tail<&BlockNode::node_list>(&graph_bdrv_states, bs);
    }
    g_free(gen);
    return ret;
}

BlockNode *bdrv_find_node(const char *node_name)
{
    g_assert(node_name);
    for (BlockNode *bs = graph_bdrv_states.first; bs; bs = bs->node_list.next) {
        if (bs->node_name == node_name) {
            return bs;
        }
    }
    return nullptr;
}

// A matching device settles the result: if its backend is empty the call fails, even when
// node_name would match. Only an unknown or null device leads on to the node search. The result
// carries no new reference, so a caller that keeps it must call bdrv_ref.
BlockNode *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp)
{
    if (device) {
        BlockBackend *blk = blk_by_name(device);
        if (blk) {
            BlockNode *bs = blk_bs(blk);
            if (!bs) {
                error_set_generic(errp, "Device '%s' has no medium", device);
            }
            return bs;
        }
    }
    if (node_name) {
        if (BlockNode *bs = bdrv_find_node(node_name)) {
            return bs;
        }
    }
    error_set_generic(errp, "Cannot find device=%s nor node_name=%s", device ? device : "",
                      node_name ? node_name : "");
    return nullptr;
}

BlockNode *bdrv_next_node(BlockNode *bs)
{
    return bs ? bs->node_list.next : graph_bdrv_states.first;
}

BlockNode *bdrv_next_all_states(BlockNode *bs)
{
    return bs ? bs->bs_list.next : all_bdrv_states.first;
}

const char *bdrv_get_node_name(const BlockNode *bs)
{
    return bs->node_name.c_str();
}

// Returns the first non-empty name in the order of the parent list; parents whose role has no
// get_name are passed over.
const char *bdrv_get_parent_name(const BlockNode *bs)
{
    for (BlockChild *c = bs->parents.first; c; c = c->next_parent.next) {
        if (c->role->get_name) {
            const char *name = c->role->get_name(c);
            if (name && *name) {
                return name;
            }
        }
    }
    return nullptr;
}

const char *bdrv_get_device_name(const BlockNode *bs)
{
    const char *name = bdrv_get_parent_name(bs);
    return name ? name : "";
}

// Meant for messages. The result can be an empty string, but not null.
const char *bdrv_get_device_or_node_name(const BlockNode *bs)
{
    const char *name = bdrv_get_parent_name(bs);
    return name ? name : bs->node_name.c_str();
}

// ---- Attributes ----

int bdrv_get_flags(BlockNode *bs)
{
    return bs->open_flags;
}

bool bdrv_is_read_only(BlockNode *bs)
{
    return bs->read_only;
}

int bdrv_can_set_read_only(BlockNode *bs, bool read_only, bool ignore_allow_rdw, Error **errp)
{
    if (read_only && bs->copy_on_read.load()) {
        error_set_generic(errp, "Can't set node '%s' to r/o with copy-on-read enabled",
                          bdrv_get_device_or_node_name(bs));
        return -EINVAL;
    }
    // BDRV_O_ALLOW_RDWR is fixed when the node is opened. Without it bdrv_set_read_only cannot
    // make the node writable, since it passes false for the override.
    if (!read_only && !(bs->open_flags & BDRV_O_ALLOW_RDWR) && !ignore_allow_rdw) {
        error_set_generic(errp, "Node '%s' is read only", bdrv_get_device_or_node_name(bs));
        return -EPERM;
    }
    return 0;
}

int bdrv_set_read_only(BlockNode *bs, bool read_only, Error **errp)
{
    int ret = bdrv_can_set_read_only(bs, read_only, false, errp);
    if (ret < 0) {
        return ret;
    }
    bs->read_only = read_only;
    return 0;
}

AioContext *bdrv_get_aio_context(BlockNode *bs)
{
    return bs ? bs->aio_context : zyva_get_aio_context();
}

AioWait *bdrv_get_aio_wait(BlockNode *bs)
{
    return bs ? &bs->aio_wait : nullptr;
}

void bdrv_coroutine_enter(BlockNode *bs, Coroutine *co)
{
    aio_co_enter(bdrv_get_aio_context(bs), co);
}

namespace {

// The larger of the host page size and 4096: 4096 for 4 KiB pages, 65536 for 64 KiB pages.
size_t default_mem_align()
{
    return std::max<size_t>(zyva_getpagesize(), 4096);
}

} // namespace

// The limits in bl are filled in while a driver opens, so a null node or one without a driver gets
// the default instead.
size_t bdrv_opt_mem_align(BlockNode *bs)
{
    if (!bs || !bs->drv) {
        return default_mem_align();
    }
    return bs->bl.opt_mem_alignment;
}

size_t bdrv_min_mem_align(BlockNode *bs)
{
    if (!bs || !bs->drv) {
        return default_mem_align();
    }
    return bs->bl.min_mem_alignment;
}

// ---- Operation blockers ----

bool bdrv_op_is_blocked(BlockNode *bs, BlockOpType op, Error **errp)
{
    g_assert(op >= 0 && op < BLOCK_OP_TYPE_MAX);
    // New blockers go in at the head, so the message gives the newest reason. It is copied because
    // the prefix added below must not change the blocker's own Error.
    BdrvOpBlocker *blocker = bs->op_blockers[op].first;
    if (!blocker) {
        return false;
    }
    if (errp) {
        *errp = error_copy(blocker->reason);
        error_prepend(errp, "Node '%s' is busy: ", bdrv_get_device_or_node_name(bs));
    }
    return true;
}

// The reason is stored as a pointer and is also the key for removal. The same Error object must
// stay alive until bdrv_op_unblock; another one with equal text does not match.
void bdrv_op_block(BlockNode *bs, BlockOpType op, Error *reason)
{
    g_assert(op >= 0 && op < BLOCK_OP_TYPE_MAX);
    auto *blocker = g_new0(BdrvOpBlocker, 1);
    blocker->reason = reason;
    ilist_insert_head<&BdrvOpBlocker::list>(&bs->op_blockers[op], blocker);
}

void bdrv_op_unblock(BlockNode *bs, BlockOpType op, Error *reason)
{
    g_assert(op >= 0 && op < BLOCK_OP_TYPE_MAX);
    BdrvOpBlocker *next;
    for (BdrvOpBlocker *blocker = bs->op_blockers[op].first; blocker; blocker = next) {
        // Fetched first, because the entry may be freed below.
        next = blocker->list.next;
        if (blocker->reason == reason) {
            ilist_remove<&BdrvOpBlocker::list>(blocker);
            g_free(blocker);
        }
    }
}

void bdrv_op_block_all(BlockNode *bs, Error *reason)
{
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        bdrv_op_block(bs, BlockOpType(i), reason);
    }
}

void bdrv_op_unblock_all(BlockNode *bs, Error *reason)
{
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        bdrv_op_unblock(bs, BlockOpType(i), reason);
    }
}

bool bdrv_op_blocker_is_empty(BlockNode *bs)
{
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        if (!ilist_empty(&bs->op_blockers[i])) {
            return false;
        }
    }
    return true;
}
