// "drive-backup" and "blockdev-backup": the target (created where asked),
// the bitmap of an incremental backup, and the backup job; the set-up is
// shared with the transaction actions, which start the job later.
#include "util/osdep.h"

#include "block/aio.h"
#include "block/backup.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/block-mgmt.h"
#include "block/dirty-bitmap.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-block-core.h"
#include "zobject/zdict.h"

namespace {

int job_flags(bool has_auto_finalize, bool auto_finalize, bool has_auto_dismiss, bool auto_dismiss)
{
    int flags = BLOCK_JOB_DEFAULT;
    if (has_auto_finalize && !auto_finalize) {
        flags |= BLOCK_JOB_MANUAL_FINALIZE;
    }
    if (has_auto_dismiss && !auto_dismiss) {
        flags |= BLOCK_JOB_MANUAL_DISMISS;
    }
    return flags;
}

} // namespace

BlockJob *do_drive_backup(DriveBackup *backup, BlockJobTxn *txn, Error **errp)
{
    BlockNode *bs, *target_bs, *source = nullptr;
    DirtyBitmap *bmap = nullptr;
    BlockJob *job = nullptr;
    AioContext *aio_context;
    Error *local_err = nullptr;
    int flags;
    int64_t size;
    const char *format;

    if (!backup->has_speed) {
        backup->speed = 0;
    }
    if (!backup->has_on_source_error) {
        backup->on_source_error = BLOCKDEV_ON_ERROR_REPORT;
    }
    if (!backup->has_on_target_error) {
        backup->on_target_error = BLOCKDEV_ON_ERROR_REPORT;
    }
    if (!backup->has_mode) {
        backup->mode = NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    }
    if (!backup->has_job_id) {
        backup->job_id = nullptr;
    }
    if (!backup->has_compress) {
        backup->compress = false;
    }

    bs = zmp_get_root_bs(backup->device, errp);
    if (!bs) {
        return nullptr;
    }
    aio_context = bdrv_get_aio_context(bs);
    aio_context_acquire(aio_context);

    // The argument record stays the caller's: the default format is kept aside.
    format = backup->has_format
                 ? backup->format
                 : (backup->mode == NEW_IMAGE_MODE_EXISTING ? nullptr : bs->drv->format_name);
    // Checked before the target is created.
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_BACKUP_SOURCE, errp)) {
        goto out;
    }

    flags = bs->open_flags | BDRV_O_RDWR;

    // A top-only backup's new image is based on the source's backing node;
    // without one the whole chain is copied.
    if (backup->sync == MIRROR_SYNC_MODE_TOP) {
        source = bs->backing ? bs->backing->bs : nullptr;
        if (!source) {
            backup->sync = MIRROR_SYNC_MODE_FULL;
        }
    }
    if (backup->sync == MIRROR_SYNC_MODE_NONE) {
        source = bs;
        flags |= BDRV_O_NO_BACKING;
    }

    size = bdrv_getlength(bs);
    if (size < 0) {
        error_set_errno(errp, int(-size), "bdrv_getlength failed");
        goto out;
    }

    if (backup->mode != NEW_IMAGE_MODE_EXISTING) {
        g_assert(format);
        if (source) {
            bdrv_img_create(backup->target, format, source->filename.c_str(),
                            source->drv->format_name, nullptr, uint64_t(size), flags, false,
                            &local_err);
        } else {
            bdrv_img_create(backup->target, format, nullptr, nullptr, nullptr, uint64_t(size),
                            flags, false, &local_err);
        }
    }
    if (local_err) {
        error_propagate(errp, local_err);
        goto out;
    }

    {
        ZDict *options = nullptr;
        if (format) {
            options = zdict_new();
            zdict_put_str(options, "driver", format);
        }
        target_bs = bdrv_open(backup->target, nullptr, options, flags, errp);
    }
    if (!target_bs) {
        goto out;
    }
    bdrv_join_aio_context(target_bs, aio_context);

    if (backup->sync == MIRROR_SYNC_MODE_NONE) {
        bdrv_set_backing_hd(target_bs, bs, &local_err);
        if (local_err) {
            bdrv_unref(target_bs);
            error_propagate(errp, local_err);
            goto out;
        }
    }

    if (backup->has_bitmap) {
        bmap = bdrv_find_dirty_bitmap(bs, backup->bitmap);
        if (!bmap) {
            error_set_generic(errp, "Bitmap '%s' could not be found", backup->bitmap);
            bdrv_unref(target_bs);
            goto out;
        }
        if (bdrv_dirty_bitmap_is_locked(bmap)) {
            error_set_generic(errp,
                              "Bitmap '%s' is currently locked and cannot be used for "
                              "backup",
                              backup->bitmap);
            bdrv_unref(target_bs);
            goto out;
        }
    }

    job = backup_job_create(backup->job_id, bs, target_bs, backup->speed, backup->sync, bmap,
                            backup->compress, backup->on_source_error, backup->on_target_error,
                            job_flags(backup->has_auto_finalize, backup->auto_finalize,
                                      backup->has_auto_dismiss, backup->auto_dismiss),
                            nullptr, nullptr, txn, &local_err);
    bdrv_unref(target_bs);
    if (local_err != nullptr) {
        error_propagate(errp, local_err);
        goto out;
    }

out:
    aio_context_release(aio_context);
    return job;
}

BlockJob *do_blockdev_backup(BlockdevBackup *backup, BlockJobTxn *txn, Error **errp)
{
    BlockNode *bs, *target_bs;
    Error *local_err = nullptr;
    AioContext *aio_context;
    BlockJob *job = nullptr;

    if (!backup->has_speed) {
        backup->speed = 0;
    }
    if (!backup->has_on_source_error) {
        backup->on_source_error = BLOCKDEV_ON_ERROR_REPORT;
    }
    if (!backup->has_on_target_error) {
        backup->on_target_error = BLOCKDEV_ON_ERROR_REPORT;
    }
    if (!backup->has_job_id) {
        backup->job_id = nullptr;
    }
    if (!backup->has_compress) {
        backup->compress = false;
    }

    bs = zmp_get_root_bs(backup->device, errp);
    if (!bs) {
        return nullptr;
    }
    aio_context = bdrv_get_aio_context(bs);
    aio_context_acquire(aio_context);

    target_bs = bdrv_lookup_bs(backup->target, backup->target, errp);
    if (!target_bs) {
        goto out;
    }
    if (bdrv_get_aio_context(target_bs) != aio_context) {
        if (!bdrv_has_blk(target_bs)) {
            // A target no backend uses may move to the source's context.
            bdrv_join_aio_context(target_bs, aio_context);
        } else {
            error_set_generic(errp, "Target is attached to a different thread from source.");
            goto out;
        }
    }
    job = backup_job_create(backup->job_id, bs, target_bs, backup->speed, backup->sync, nullptr,
                            backup->compress, backup->on_source_error, backup->on_target_error,
                            job_flags(backup->has_auto_finalize, backup->auto_finalize,
                                      backup->has_auto_dismiss, backup->auto_dismiss),
                            nullptr, nullptr, txn, &local_err);
    if (local_err != nullptr) {
        error_propagate(errp, local_err);
    }
out:
    aio_context_release(aio_context);
    return job;
}

void zmp_drive_backup(DriveBackup *arg, Error **errp)
{
    BlockJob *job = do_drive_backup(arg, nullptr, errp);
    if (job) {
        block_job_start(job);
    }
}

void zmp_blockdev_backup(BlockdevBackup *arg, Error **errp)
{
    BlockJob *job = do_blockdev_backup(arg, nullptr, errp);
    if (job) {
        block_job_start(job);
    }
}
