// "block-commit": top and base in the device's chain, then the commit job
// or, for the active layer, the active commit.
#include "util/osdep.h"

#include "block/aio.h"
#include "block/block-int.h"
#include "block/block-mgmt.h"
#include "block/commit.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-block-core.h"

void zmp_block_commit(bool has_job_id, const char *job_id, const char *device, bool has_base,
                      const char *base, bool has_top, const char *top, bool has_backing_file,
                      const char *backing_file, bool has_speed, int64_t speed,
                      bool has_filter_node_name, const char *filter_node_name, Error **errp)
{
    // The command takes no error policy: every error ends the job.
    BlockdevOnError on_error = BLOCKDEV_ON_ERROR_REPORT;
    Error *local_err = nullptr;

    if (!has_speed) {
        speed = 0;
    }
    if (!has_filter_node_name) {
        filter_node_name = nullptr;
    }

    BlockNode *bs = zmp_get_root_bs(device, &local_err);
    if (!bs) {
        bs = bdrv_lookup_bs(device, device, nullptr);
        if (!bs) {
            error_free(local_err);
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", device);
        } else {
            error_propagate(errp, local_err);
        }
        return;
    }

    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    BlockNode *top_bs = nullptr, *base_bs = nullptr;

    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, errp)) {
        goto out;
    }

    // Without "top" the active layer is committed.
    top_bs = bs;
    if (has_top && top) {
        if (bs->filename != top) {
            top_bs = bdrv_find_backing_image(bs, top);
        }
    }
    if (top_bs == nullptr) {
        error_set_generic(errp, "Top image file %s not found", top ? top : "NULL");
        goto out;
    }
    g_assert(bdrv_get_aio_context(top_bs) == ctx);

    if (has_base && base) {
        base_bs = bdrv_find_backing_image(top_bs, base);
    } else {
        base_bs = bdrv_find_base(top_bs);
    }
    if (base_bs == nullptr) {
        error_set_generic(errp, "Base '%s' not found", base ? base : "NULL");
        goto out;
    }
    g_assert(bdrv_get_aio_context(base_bs) == ctx);

    for (BlockNode *iter = top_bs; iter; iter = iter->backing ? iter->backing->bs : nullptr) {
        if (bdrv_op_is_blocked(iter, BLOCK_OP_TYPE_COMMIT_TARGET, errp)) {
            goto out;
        }
        if (iter == base_bs) {
            break;
        }
    }

    // Do not allow attempts to commit an image into itself.
    if (top_bs == base_bs) {
        error_set_generic(errp, "cannot commit an image into itself");
        goto out;
    }

    if (top_bs == bs) {
        if (has_backing_file) {
            error_set_generic(errp, "'backing-file' specified, but 'top' is the active layer");
            goto out;
        }
        commit_active_start(has_job_id ? job_id : nullptr, bs, base_bs, BLOCK_JOB_DEFAULT, speed,
                            on_error, filter_node_name, nullptr, nullptr, false, &local_err);
    } else {
        BlockNode *overlay_bs = bdrv_find_overlay(bs, top_bs);
        if (bdrv_op_is_blocked(overlay_bs, BLOCK_OP_TYPE_COMMIT_TARGET, errp)) {
            goto out;
        }
        commit_start(has_job_id ? job_id : nullptr, bs, base_bs, top_bs, speed, on_error,
                     has_backing_file ? backing_file : nullptr, filter_node_name, &local_err);
    }
    if (local_err != nullptr) {
        error_propagate(errp, local_err);
    }

out:
    aio_context_release(ctx);
}
