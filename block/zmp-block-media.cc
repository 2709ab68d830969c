// Removable media of the machine protocol: trays, removing, inserting and
// changing the medium of a backend, and ejecting.
#include "util/osdep.h"

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/throttle-groups.h"
#include "monitor/zdev.h"
#include "util/error.h"
#include "util/throttle.h"
#include "zapi-gen/zapi-commands-block-core.h"
#include "zapi-gen/zapi-commands-block.h"
#include "zobject/zdict.h"

namespace {

// Moves media in and out of block backends and sets their I/O limits. A command names its backend
// either by the backend's own name or by the id of the attached device, and zmp_get_blk resolves
// exactly one of the two. A medium change opens the new image, opens the tray, removes the old
// medium, inserts the new one and closes the tray; an eject does just the tray and removal steps.
// A removable device without a tray yields -ENOSYS, which the combined commands accept, so one
// sequence serves both kinds of drive.
BlockBackend *zmp_get_blk(const char *blk_name, const char *zdev_id, Error **errp)
{
    // The two negations are equal when both names are null and when both are given, so one test
    // refuses none and two alike. Callers must therefore turn an absent argument into a null
    // pointer first.
    if (!blk_name == !zdev_id) {
        error_set_generic(errp, "Need exactly one of 'device' and 'id'");
        return nullptr;
    }
    if (zdev_id) {
        return blk_by_zdev_id(zdev_id, errp);
    }
    BlockBackend *blk = blk_by_name(blk_name);
    if (!blk) {
        // A failed lookup falls through to the return below, so the null backend itself signals
        // the error.
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", blk_name);
    }
    return blk;
}

// Returns 0 if the tray is open or was told to open, -ENOSYS for a removable device without a
// tray, and -EINPROGRESS if a locked device was merely asked to eject. The refusals made here also
// set errp, so a caller that tolerates a code still has an error to free.
int do_open_tray(const char *blk_name, const char *zdev_id, bool force, Error **errp)
{
    BlockBackend *blk = zmp_get_blk(blk_name, zdev_id, errp);
    if (!blk) {
        return -ENODEV;
    }
    // Exactly one of the two is non-null after the lookup, so the messages have a printable name.
    const char *device = zdev_id ? zdev_id : blk_name;
    if (!blk_dev_has_removable_media(blk)) {
        error_set_generic(errp, "Device '%s' is not removable", device);
        return -ENOTSUP;
    }
    if (!blk_dev_has_tray(blk)) {
        error_set_generic(errp, "Device '%s' does not have a tray", device);
        return -ENOSYS;
    }
    // An open tray is success at once, and the device gets no second notice.
    if (blk_dev_is_tray_open(blk)) {
        return 0;
    }
    // The lock is read once, so the three tests below agree even if the eject request changes it.
    bool locked = blk_dev_is_medium_locked(blk);
    if (locked) {
        blk_dev_eject_request(blk, force);
    }
    // Locked without force sends just the request and ends in -EINPROGRESS. Locked with force
    // sends the request, then opens the tray here and returns 0. An unlocked device skips the
    // request.
    if (!locked || force) {
        blk_dev_change_media_cb(blk, false, &error_abort);
    }
    if (locked && !force) {
        error_set_generic(errp,
                          "Device '%s' is locked and force was not specified, "
                          "wait for tray to open and try again",
                          device);
        return -EINPROGRESS;
    }
    return 0;
}

// Detaches the medium but does not open the tray itself, so eject and medium change call
// do_open_tray first.
void blockdev_remove_medium(const char *blk_name, const char *id, Error **errp)
{
    BlockBackend *blk = zmp_get_blk(blk_name, id, errp);
    if (!blk) {
        return;
    }
    const char *device = id ? id : blk_name;
    // A backend with no device attached has neither removability nor a tray to check, so both
    // tests are skipped.
    bool has_device = blk_get_attached_dev(blk) != nullptr;
    if (has_device) {
        if (!blk_dev_has_removable_media(blk)) {
            error_set_generic(errp, "Device '%s' is not removable", device);
            return;
        }
        if (blk_dev_has_tray(blk) && !blk_dev_is_tray_open(blk)) {
            error_set_generic(errp, "Tray of device '%s' is not open", device);
            return;
        }
    }
    BlockNode *bs = blk_bs(blk);
    // An empty backend counts as success. There is also no node to take a context or op blockers
    // from.
    if (!bs) {
        return;
    }
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    // The blocker check fills in errp; the context has to be released on this path too.
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_EJECT, errp)) {
        aio_context_release(ctx);
        return;
    }
    blk_remove_bs(blk);
    if (!blk_dev_has_tray(blk)) {
        // A device without a tray has no tray opening to tell it: it hears
        // of the removal here.
        blk_dev_change_media_cb(blk, false, &error_abort);
    }
    aio_context_release(ctx);
}

// Attaches a node the caller has already resolved or opened, so the messages carry no names. The
// medium change uses it for its freshly opened image.
void zmp_blockdev_insert_anon_medium(BlockBackend *blk, BlockNode *bs, Error **errp)
{
    bool has_device = blk_get_attached_dev(blk) != nullptr;
    if (has_device) {
        if (!blk_dev_has_removable_media(blk)) {
            error_set_generic(errp, "Device is not removable");
            return;
        }
        if (blk_dev_has_tray(blk) && !blk_dev_is_tray_open(blk)) {
            error_set_generic(errp, "Tray of the device is not open");
            return;
        }
    }
    // Inserting does not replace: the old medium has to be removed beforehand.
    if (blk_bs(blk)) {
        error_set_generic(errp, "There already is a medium in the device");
        return;
    }
    if (blk_insert_bs(blk, bs, errp) < 0) {
        return;
    }
    if (!blk_dev_has_tray(blk)) {
        // A device without a tray has no tray closing to load it: it is
        // loaded here.
        Error *err = nullptr;
        // Loading can be refused, so the outcome is caught in a local error that can be tested
        // even if the caller passed a null errp.
        blk_dev_change_media_cb(blk, true, &err);
        if (err) {
            error_propagate(errp, err);
            // Undoes the attachment, so a refused load leaves the backend empty again.
            blk_remove_bs(blk);
        }
    }
}

void blockdev_insert_medium(const char *blk_name, const char *id, const char *node_name,
                            Error **errp)
{
    BlockBackend *blk = zmp_get_blk(blk_name, id, errp);
    if (!blk) {
        return;
    }
    BlockNode *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_set_generic(errp, "Node '%s' not found", node_name);
        return;
    }
    // A node that already belongs to a backend is refused, which keeps this command from putting
    // one node into two drives.
    if (bdrv_has_blk(bs)) {
        error_set_generic(errp, "Node '%s' is already in use", node_name);
        return;
    }
    zmp_blockdev_insert_anon_medium(blk, bs, errp);
}

} // namespace

void zmp_blockdev_open_tray(bool has_device, const char *device, bool has_id, const char *id,
                            bool has_force, bool force, Error **errp)
{
    Error *local_err = nullptr;
    int rc = do_open_tray(has_device ? device : nullptr, has_id ? id : nullptr, has_force && force,
                          &local_err);
    // -ENOSYS and -EINPROGRESS count as success: there is no tray to open, or the request has gone
    // out and the client waits for the tray. -ENODEV and -ENOTSUP are reported.
    if (rc && rc != -ENOSYS && rc != -EINPROGRESS) {
        error_propagate(errp, local_err);
        return;
    }
    // The two tolerated codes leave an error object behind, which is dropped here.
    error_free(local_err);
}

void zmp_blockdev_close_tray(bool has_device, const char *device, bool has_id, const char *id,
                             Error **errp)
{
    device = has_device ? device : nullptr;
    id = has_id ? id : nullptr;
    BlockBackend *blk = zmp_get_blk(device, id, errp);
    if (!blk) {
        return;
    }
    if (!blk_dev_has_removable_media(blk)) {
        error_set_generic(errp, "Device '%s' is not removable", device ? device : id);
        return;
    }
    if (!blk_dev_has_tray(blk)) {
        // Nothing to close on a device without a tray.
        return;
    }
    if (!blk_dev_is_tray_open(blk)) {
        return;
    }
    // Closing the tray loads the medium, which may fail, so errp is passed on here, whereas
    // opening uses error_abort.
    blk_dev_change_media_cb(blk, true, errp);
}

void zmp_blockdev_remove_medium(const char *id, Error **errp)
{
    // The null backend name makes this command accept a device id alone; a null id fails in
    // zmp_get_blk.
    blockdev_remove_medium(nullptr, id, errp);
}

void zmp_blockdev_insert_medium(const char *id, const char *node_name, Error **errp)
{
    blockdev_insert_medium(nullptr, id, node_name, errp);
}

void zmp_eject(bool has_device, const char *device, bool has_id, const char *id, bool has_force,
               bool force, Error **errp)
{
    Error *local_err = nullptr;
    device = has_device ? device : nullptr;
    id = has_id ? id : nullptr;
    int rc = do_open_tray(device, id, has_force && force, &local_err);
    // -EINPROGRESS is an error here, unlike in zmp_blockdev_open_tray, because the medium cannot
    // come out while the tray is still closed.
    if (rc && rc != -ENOSYS) {
        error_propagate(errp, local_err);
        return;
    }
    error_free(local_err);
    blockdev_remove_medium(device, id, errp);
}

void zmp_blockdev_change_medium(bool has_device, const char *device, bool has_id, const char *id,
                                const char *filename, bool has_format, const char *format,
                                bool has_read_only, BlockdevChangeReadOnlyMode read_only,
                                Error **errp)
{
    Error *err = nullptr;
    device = has_device ? device : nullptr;
    id = has_id ? id : nullptr;
    BlockBackend *blk = zmp_get_blk(device, id, errp);
    if (!blk) {
        return;
    }
    // Records the settings of the present medium, so that the flags and detect-zeroes mode read
    // below carry over to the new one. An empty backend uses the state it already holds.
    if (blk_bs(blk)) {
        blk_update_root_state(blk);
    }
    int bdrv_flags = blk_get_open_flags_from_root_state(blk);
    // These flags must not pass from the old image to the new one; an inherited BDRV_O_NO_BACKING,
    // for example, would open the new image without its backing file.
    bdrv_flags &= ~(BDRV_O_TEMPORARY | BDRV_O_SNAPSHOT | BDRV_O_NO_BACKING | BDRV_O_PROTOCOL);
    if (!has_read_only) {
        read_only = BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN;
    }
    switch (read_only) {
    case BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN:
        break;
    case BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_ONLY:
        bdrv_flags &= ~BDRV_O_RDWR;
        break;
    case BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_WRITE:
        bdrv_flags |= BDRV_O_RDWR;
        break;
    default:
        g_assert_not_reached();
    }

    ZDict *options = zdict_new();
    zdict_put_str(options, "detect-zeroes",
                  blk_get_detect_zeroes_from_root_state(blk) ? "on" : "off");
    // With no format given, the choice of driver is left to bdrv_open.
    if (has_format) {
        zdict_put_str(options, "driver", format);
    }
    // The image is opened before the tray is touched, so a bad file name leaves the old medium in
    // place.
    BlockNode *medium_bs = bdrv_open(filename, nullptr, options, bdrv_flags, errp);
    if (!medium_bs) {
        return;
    }

    // Force is false, so a locked device stops the change with -EINPROGRESS and keeps its old
    // medium.
    int rc = do_open_tray(device, id, false, &err);
    if (rc && rc != -ENOSYS) {
        error_propagate(errp, err);
        goto fail;
    }
    error_free(err);
    // After -ENOSYS the pointer would still refer to the freed error, and the next steps both fill
    // and test it.
    err = nullptr;

    blockdev_remove_medium(device, id, &err);
    if (err) {
        error_propagate(errp, err);
        goto fail;
    }
    // The old medium is already out at this point, so a failure here does not bring it back.
    zmp_blockdev_insert_anon_medium(blk, medium_bs, &err);
    if (err) {
        error_propagate(errp, err);
        goto fail;
    }
    // For a device with a tray this is the step that loads the medium; without one it does
    // nothing, as the insertion has already loaded it. Success then runs on into the label below.
    zmp_blockdev_close_tray(device != nullptr, device, id != nullptr, id, errp);

fail:
    // An inserted medium is held by the backend; the open's reference goes
    // either way.
    bdrv_unref(medium_bs);
}

void zmp_block_passwd(bool, const char *, bool, const char *, const char *, Error **errp)
{
    error_set_generic(errp, "Setting block passwords directly is no longer supported");
}

void zmp_block_set_io_throttle(BlockIOThrottle *arg, Error **errp)
{
    BlockBackend *blk =
        zmp_get_blk(arg->has_device ? arg->device : nullptr, arg->has_id ? arg->id : nullptr, errp);
    if (!blk) {
        return;
    }
    // The context comes from the backend rather than the node, since there may be no medium, and
    // that is tested only under the lock.
    AioContext *ctx = blk_get_aio_context(blk);
    aio_context_acquire(ctx);
    if (!blk_bs(blk)) {
        error_set_generic(errp, "Device has no medium");
        aio_context_release(ctx);
        return;
    }

    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    // One row per limit. Row i is copied to cfg.buckets[i], so the rows must keep the order of the
    // throttle bucket indices.
    struct Bucket {
        int64_t avg;
        bool has_max;
        int64_t max;
        bool has_len;
        int64_t len;
    } buckets[BUCKETS_COUNT] = {
        {arg->bps, arg->has_bps_max, arg->bps_max, arg->has_bps_max_length, arg->bps_max_length},
        {arg->bps_rd, arg->has_bps_rd_max, arg->bps_rd_max, arg->has_bps_rd_max_length,
         arg->bps_rd_max_length},
        {arg->bps_wr, arg->has_bps_wr_max, arg->bps_wr_max, arg->has_bps_wr_max_length,
         arg->bps_wr_max_length},
        {arg->iops, arg->has_iops_max, arg->iops_max, arg->has_iops_max_length,
         arg->iops_max_length},
        {arg->iops_rd, arg->has_iops_rd_max, arg->iops_rd_max, arg->has_iops_rd_max_length,
         arg->iops_rd_max_length},
        {arg->iops_wr, arg->has_iops_wr_max, arg->iops_wr_max, arg->has_iops_wr_max_length,
         arg->iops_wr_max_length},
    };
    bool any = false;
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        cfg.buckets[i].avg = uint64_t(buckets[i].avg);
        // Absent burst values keep what throttle_config_init set.
        if (buckets[i].has_max) {
            cfg.buckets[i].max = uint64_t(buckets[i].max);
        }
        if (buckets[i].has_len) {
            cfg.buckets[i].burst_length = uint64_t(buckets[i].len);
        }
        // Only averages count: iops 100 with the other five at 0 turns limiting on, while a burst
        // maximum alone does not.
        any |= buckets[i].avg != 0;
    }
    if (arg->has_iops_size) {
        cfg.op_size = uint64_t(arg->iops_size);
    }
    // The check comes before any change to the group, so a refused configuration leaves the
    // present limits alone.
    if (!throttle_is_valid(&cfg, errp)) {
        aio_context_release(ctx);
        return;
    }

    ThrottleGroupMember *tgm = &blk_get_public(blk)->throttle_group_member;
    if (any) {
        if (!tgm->throttle_state) {
            // The first limits make the backend join a group, named by the given group, else by
            // the device name, else by the id.
            blk_io_limits_enable(blk, arg->has_group    ? arg->group
                                      : arg->has_device ? arg->device
                                                        : arg->id);
        } else if (arg->has_group) {
            blk_io_limits_update_group(blk, arg->group);
        }
        // The limits are applied after the group has been joined or switched, so they land in the
        // right one.
        blk_set_io_limits(blk, &cfg);
    } else if (tgm->throttle_state) {
        // All limits 0: the backend leaves its group.
        blk_io_limits_disable(blk);
    }
    aio_context_release(ctx);
}
