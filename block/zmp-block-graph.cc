// Graph edits of the machine protocol: a node's recorded backing-file
// name, children added and removed by the parent's driver, and moving a
// node to another event-loop context.
#include "util/osdep.h"

#include <cstring>

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/block-mgmt.h"
#include "sysemu/iothread.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi-gen/zapi-commands-block-core.h"

void zmp_change_backing_file(const char *device, const char *image_node_name,
                             const char *backing_file, Error **errp)
{
    BlockNode *bs = zmp_get_root_bs(device, errp);
    if (!bs) {
        return;
    }
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);

    Error *local_err = nullptr;
    BlockNode *image_bs = bdrv_lookup_bs(nullptr, image_node_name, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        aio_context_release(ctx);
        return;
    }
    if (!image_bs) {
        error_set_generic(errp, "image file not found");
        aio_context_release(ctx);
        return;
    }
    if (bdrv_find_base(image_bs) == image_bs) {
        error_set_generic(errp, "not allowing backing file change on an image without a backing file");
        aio_context_release(ctx);
        return;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_CHANGE, errp)) {
        aio_context_release(ctx);
        return;
    }
    if (!bdrv_chain_contains(bs, image_bs)) {
        error_set_generic(errp, "'%s' and image file are not in the same chain", device);
        aio_context_release(ctx);
        return;
    }

    // A read-only image is made writable around the rewrite.
    const int orig_flags = bdrv_get_flags(image_bs);
    const bool ro = bdrv_is_read_only(image_bs);
    if (ro && bdrv_reopen(image_bs, orig_flags | BDRV_O_RDWR, errp) != 0) {
        aio_context_release(ctx);
        return;
    }

    const char *fmt = image_bs->drv ? image_bs->drv->format_name : "";
    int ret = bdrv_change_backing_file(image_bs, backing_file, fmt);
    if (ret < 0) {
        error_set_errno(&local_err, -ret, "Could not change backing file to '%s'", backing_file);
    }

    if (ro) {
        bdrv_reopen(image_bs, orig_flags, local_err ? nullptr : &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
    }
    aio_context_release(ctx);
}

void zmp_x_blockdev_change(const char *parent, bool has_child, const char *child, bool has_node,
                           const char *node, Error **errp)
{
    BlockNode *parent_bs = bdrv_lookup_bs(parent, parent, errp);
    if (!parent_bs) {
        return;
    }
    if (has_child == has_node) {
        error_set_generic(errp, has_child ? "The parameters child and node are in conflict"
                                          : "Either child or node must be specified");
        return;
    }
    if (has_child) {
        BlockChild *p_child = nullptr;
        for (BlockChild *c = parent_bs->children.first; c; c = c->next.next) {
            if (strcmp(c->name, child) == 0) {
                p_child = c;
                break;
            }
        }
        if (!p_child) {
            error_set_generic(errp, "Node '%s' does not have child '%s'", parent, child);
            return;
        }
        bdrv_del_child(parent_bs, p_child, errp);
        return;
    }
    BlockNode *new_bs = bdrv_find_node(node);
    if (!new_bs) {
        error_set_generic(errp, "Node '%s' not found", node);
        return;
    }
    bdrv_add_child(parent_bs, new_bs, errp);
}

void zmp_x_blockdev_set_iothread(const char *node_name, StrOrNull *iothread, bool has_force,
                                 bool force, Error **errp)
{
    BlockNode *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_set_generic(errp, "Cannot find node %s", node_name);
        return;
    }
    if (!(has_force && force) && bdrv_has_blk(bs)) {
        error_set_generic(errp,
                          "Node %s is associated with a BlockBackend and could be in use "
                          "(use force=true to override this check)",
                          node_name);
        return;
    }

    AioContext *new_context;
    if (iothread->type == ZTYPE_ZSTRING) {
        IOThread *obj = iothread_by_id(iothread->u.s);
        if (!obj) {
            error_set_generic(errp, "Cannot find iothread %s", iothread->u.s);
            return;
        }
        new_context = iothread_get_aio_context(obj);
    } else {
        new_context = zyva_get_aio_context();
    }

    AioContext *old_context = bdrv_get_aio_context(bs);
    aio_context_acquire(old_context);
    bdrv_set_aio_context(bs, new_context);
    aio_context_release(old_context);
}
