// "drive-mirror" and "blockdev-mirror": argument checks against the graph,
// the target image where asked, and the start of the mirror job.
#include "util/osdep.h"

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/block-mgmt.h"
#include "block/mirror.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-block-core.h"
#include "zobject/zdict.h"

namespace {

// Starts jobs that mirror a root node onto a target node. zmp_drive_mirror creates the target
// image if asked and opens it by file name, while zmp_blockdev_mirror takes a node that already
// exists. Both move the target into the source's AioContext and, holding that context, call
// blockdev_mirror_common. This fills in defaults, checks granularity and op blockers, and hands
// over to mirror_start.
void blockdev_mirror_common(const char *job_id, BlockNode *bs, BlockNode *target, bool has_replaces,
                            const char *replaces, MirrorSyncMode sync, int backing_mode,
                            bool has_speed, int64_t speed, bool has_granularity,
                            uint32_t granularity, bool has_buf_size, int64_t buf_size,
                            bool has_on_source_error, BlockdevOnError on_source_error,
                            bool has_on_target_error, BlockdevOnError on_target_error,
                            bool has_unmap, bool unmap, bool has_filter_node_name,
                            const char *filter_node_name, Error **errp)
{
    if (!has_speed) {
        speed = 0;
    }
    if (!has_on_source_error) {
        on_source_error = BLOCKDEV_ON_ERROR_REPORT;
    }
    if (!has_on_target_error) {
        on_target_error = BLOCKDEV_ON_ERROR_REPORT;
    }
    // Zero means no explicit choice, and both granularity checks below let it pass.
    if (!has_granularity) {
        granularity = 0;
    }
    if (!has_buf_size) {
        buf_size = 0;
    }
    // Unmapping is on unless the caller turns it off.
    if (!has_unmap) {
        unmap = true;
    }
    if (!has_filter_node_name) {
        filter_node_name = nullptr;
    }
    // Both ends are allowed: 512 passes, and so does 1048576 * 64 = 67108864.
    if (granularity != 0 && (granularity < 512 || granularity > 1048576 * 64)) {
        error_set_generic(errp, "Parameter '%s' expects %s", "granularity",
                          "a value in range [512B, 64MB]");
        return;
    }
    // A power of two shares no bit with its predecessor: 65536 & 65535 is 0 and passes, 1536 &
    // 1535 is 1024 and is refused. For 0 the unsigned subtraction wraps and the result is still 0.
    if (granularity & (granularity - 1)) {
        error_set_generic(errp, "Parameter '%s' expects %s", "granularity", "power of 2");
        return;
    }
    // Source and target are checked under different operation types, so a node may be allowed in
    // one role and blocked in the other.
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_MIRROR_SOURCE, errp)) {
        return;
    }
    if (bdrv_op_is_blocked(target, BLOCK_OP_TYPE_MIRROR_TARGET, errp)) {
        return;
    }
    // With no backing file the top layer is the whole image, so a top sync becomes a full one.
    if (!bs->backing && sync == MIRROR_SYNC_MODE_TOP) {
        sync = MIRROR_SYNC_MODE_FULL;
    }
    // Unlike the other optional values, replaces has no default above, so its flag is applied
    // here.
    mirror_start(job_id, bs, target, has_replaces ? replaces : nullptr, speed, granularity,
                 buf_size, sync, backing_mode, on_source_error, on_target_error, unmap,
                 filter_node_name, errp);
}

} // namespace

void zmp_drive_mirror(DriveMirror *arg, Error **errp)
{
    BlockNode *bs = zmp_get_root_bs(arg->device, errp);
    if (!bs) {
        return;
    }
    // The common helper repeats this check, but by then the target image would already have been
    // created.
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_MIRROR_SOURCE, errp)) {
        return;
    }
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);

    if (!arg->has_mode) {
        arg->mode = NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    }
    // Stays null just for an existing image with no format given, where bdrv_open picks the
    // driver. A new image takes the source's format, which is what the assertion before its
    // creation relies on.
    const char *format = nullptr;
    if (arg->has_format) {
        format = arg->format;
    } else if (arg->mode != NEW_IMAGE_MODE_EXISTING) {
        format = bs->drv->format_name;
    }
    // The target inherits the source's open flags but has to be writable, even if the source is
    // read-only.
    int flags = bs->open_flags | BDRV_O_RDWR;
    // From here on, source is the node a new target image will name as its backing file. For a top
    // node over a base, sync top picks the base and sync none picks the top node itself.
    BlockNode *source = bs->backing ? bs->backing->bs : nullptr;
    // The conversion is needed here as well as in the common helper, because the sync mode also
    // decides how the image is created.
    if (!source && arg->sync == MIRROR_SYNC_MODE_TOP) {
        arg->sync = MIRROR_SYNC_MODE_FULL;
    }
    if (arg->sync == MIRROR_SYNC_MODE_NONE) {
        source = bs;
    }

    // The length serves both as the size of a new image and for the comparison with the node to be
    // replaced. A negative value is an errno, negated for the message.
    int64_t size = bdrv_getlength(bs);
    if (size < 0) {
        error_set_errno(errp, int(-size), "bdrv_getlength failed");
        aio_context_release(ctx);
        return;
    }
    // The mirror can take the place of another node in the graph only if it gets a node name and
    // has exactly the same length.
    if (arg->has_replaces) {
        if (!arg->has_node_name) {
            error_set_generic(errp, "a node-name must be provided when replacing a"
                                    " named node of the graph");
            aio_context_release(ctx);
            return;
        }
        BlockNode *to_replace_bs = check_to_replace_node(bs, arg->replaces, errp);
        if (!to_replace_bs) {
            aio_context_release(ctx);
            return;
        }
        // The node to replace may live in another context, which is held just long enough to read
        // its length.
        AioContext *replace_ctx = bdrv_get_aio_context(to_replace_bs);
        aio_context_acquire(replace_ctx);
        int64_t replace_size = bdrv_getlength(to_replace_bs);
        aio_context_release(replace_ctx);
        if (size != replace_size) {
            error_set_generic(errp, "cannot replace image with a mirror image of "
                                    "different size");
            aio_context_release(ctx);
            return;
        }
    }

    int backing_mode = arg->mode == NEW_IMAGE_MODE_ABSOLUTE_PATHS ? MIRROR_SOURCE_BACKING_CHAIN
                                                                  : MIRROR_OPEN_BACKING_CHAIN;
    // The target's own backing chain is decided at the end of the job.
    flags |= BDRV_O_NO_BACKING;
    Error *local_err = nullptr;
    // An existing image is left as it is: neither branch runs for it.
    if ((arg->sync == MIRROR_SYNC_MODE_FULL || !source) && arg->mode != NEW_IMAGE_MODE_EXISTING) {
        // A full copy, or a source with nothing below it, needs no backing
        // file.
        g_assert(format);
        bdrv_img_create(arg->target, format, nullptr, nullptr, nullptr, uint64_t(size), flags,
                        false, &local_err);
    } else if (arg->mode == NEW_IMAGE_MODE_ABSOLUTE_PATHS) {
        // source cannot be null here, since a new image without one took the branch above.
        bdrv_img_create(arg->target, format, source->filename.c_str(), source->drv->format_name,
                        nullptr, uint64_t(size), flags, false, &local_err);
    }
    // Creation reports through local_err, which can be tested even if the caller passed a null
    // errp.
    if (local_err) {
        error_propagate(errp, local_err);
        aio_context_release(ctx);
        return;
    }

    ZDict *options = zdict_new();
    if (arg->has_node_name) {
        zdict_put_str(options, "node-name", arg->node_name);
    }
    if (format) {
        zdict_put_str(options, "driver", format);
    }
    BlockNode *target_bs = bdrv_open(arg->target, nullptr, options, flags, errp);
    if (!target_bs) {
        aio_context_release(ctx);
        return;
    }
    // Source and target must share one context before the job starts, and it is the source's,
    // already held here.
    bdrv_join_aio_context(target_bs, ctx);

    blockdev_mirror_common(arg->has_job_id ? arg->job_id : nullptr, bs, target_bs,
                           arg->has_replaces, arg->replaces, arg->sync, backing_mode,
                           arg->has_speed, arg->speed, arg->has_granularity, arg->granularity,
                           arg->has_buf_size, arg->buf_size, arg->has_on_source_error,
                           arg->on_source_error, arg->has_on_target_error, arg->on_target_error,
                           arg->has_unmap, arg->unmap, false, nullptr, errp);
    // Gives up the reference from bdrv_open whether or not the job started; a running job has to
    // hold its own.
    bdrv_unref(target_bs);
    aio_context_release(ctx);
}

void zmp_blockdev_mirror(bool has_job_id, const char *job_id, const char *device,
                         const char *target, bool has_replaces, const char *replaces,
                         MirrorSyncMode sync, bool has_speed, int64_t speed, bool has_granularity,
                         uint32_t granularity, bool has_buf_size, int64_t buf_size,
                         bool has_on_source_error, BlockdevOnError on_source_error,
                         bool has_on_target_error, BlockdevOnError on_target_error,
                         bool has_filter_node_name, const char *filter_node_name, Error **errp)
{
    BlockNode *bs = zmp_get_root_bs(device, errp);
    if (!bs) {
        return;
    }
    // The same string is tried as a device name and as a node name.
    BlockNode *target_bs = bdrv_lookup_bs(target, target, errp);
    if (!target_bs) {
        return;
    }
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    bdrv_join_aio_context(target_bs, ctx);
    // The target's backing chain is left alone and unmap is fixed to true. The target was looked
    // up, not opened, so there is no reference to drop afterwards.
    blockdev_mirror_common(has_job_id ? job_id : nullptr, bs, target_bs, has_replaces, replaces,
                           sync, MIRROR_LEAVE_BACKING_CHAIN, has_speed, speed, has_granularity,
                           granularity, has_buf_size, buf_size, has_on_source_error,
                           on_source_error, has_on_target_error, on_target_error, true, true,
                           has_filter_node_name, filter_node_name, errp);
    aio_context_release(ctx);
}
