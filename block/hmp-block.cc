// The human monitor's disk commands and listings: each reads its
// arguments, calls the machine-protocol command of the block layer, and
// prints the answer or the error.
#include "util/osdep.h"

#include <cstring>
#include <string>
#include <vector>

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-info.h"
#include "block/block-int.h"
#include "block/commit.h"
#include "block/snapshot.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-block-core.h"
#include "zapi-gen/zapi-commands-block.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi/util.h"
#include "zobject/zdict.h"

namespace {

void report(Error *err)
{
    if (err) {
        error_report_err(err);
    }
}

void print_block_info(Monitor *mon, BlockInfo *info, BlockDeviceInfo *inserted, bool verbose)
{
    if (info && *info->device) {
        monitor_printf(mon, "%s", info->device);
        if (inserted && inserted->has_node_name) {
            monitor_printf(mon, " (%s)", inserted->node_name);
        }
    } else {
        monitor_printf(mon, "%s",
                       inserted && inserted->has_node_name ? inserted->node_name
                       : info && info->has_zdev            ? info->zdev
                                                           : "<anonymous>");
    }

    if (inserted) {
        monitor_printf(mon, ": %s (%s%s%s)\n", inserted->file, inserted->drv,
                       inserted->ro ? ", read-only" : "", inserted->encrypted ? ", encrypted" : "");
    } else {
        monitor_printf(mon, ": [not inserted]\n");
    }

    if (info) {
        if (info->has_zdev) {
            monitor_printf(mon, "    Attached to:      %s\n", info->zdev);
        }
        if (info->has_io_status && info->io_status != BLOCK_DEVICE_IO_STATUS_OK) {
            monitor_printf(mon, "    I/O status:       %s\n",
                           zapi_enum_lookup(&BlockDeviceIoStatus_lookup, info->io_status));
        }
        if (info->removable) {
            monitor_printf(mon, "    Removable device: %slocked, tray %s\n",
                           info->locked ? "" : "not ",
                           info->has_tray_open && info->tray_open ? "open" : "closed");
        }
    }

    if (!inserted) {
        return;
    }

    monitor_printf(mon, "    Cache mode:       %s%s%s\n",
                   inserted->cache->writeback ? "writeback" : "writethrough",
                   inserted->cache->direct ? ", direct" : "",
                   inserted->cache->no_flush ? ", ignore flushes" : "");

    if (inserted->has_backing_file) {
        monitor_printf(mon, "    Backing file:     %s (chain depth: %" PRId64 ")\n",
                       inserted->backing_file, inserted->backing_file_depth);
    }

    if (inserted->detect_zeroes != BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF) {
        monitor_printf(mon, "    Detect zeroes:    %s\n",
                       zapi_enum_lookup(&BlockdevDetectZeroesOptions_lookup,
                                        inserted->detect_zeroes));
    }

    if (inserted->bps || inserted->bps_rd || inserted->bps_wr || inserted->iops ||
        inserted->iops_rd || inserted->iops_wr) {
        monitor_printf(mon,
                       "    I/O throttling:   bps=%" PRId64 " bps_rd=%" PRId64 " bps_wr=%" PRId64
                       " bps_max=%" PRId64 " bps_rd_max=%" PRId64 " bps_wr_max=%" PRId64
                       " iops=%" PRId64 " iops_rd=%" PRId64 " iops_wr=%" PRId64
                       " iops_max=%" PRId64 " iops_rd_max=%" PRId64 " iops_wr_max=%" PRId64
                       " iops_size=%" PRId64 " group=%s\n",
                       inserted->bps, inserted->bps_rd, inserted->bps_wr, inserted->bps_max,
                       inserted->bps_rd_max, inserted->bps_wr_max, inserted->iops,
                       inserted->iops_rd, inserted->iops_wr, inserted->iops_max,
                       inserted->iops_rd_max, inserted->iops_wr_max, inserted->iops_size,
                       inserted->group ? inserted->group : "");
    }

    if (verbose) {
        monitor_printf(mon, "\nImages:\n");
        for (ImageInfo *image = inserted->image; image;
             image = image->has_backing_image ? image->backing_image : nullptr) {
            bdrv_image_info_dump(monitor_fprintf, mon, image);
        }
    }
}

void hmp_info_block(Monitor *mon, const ZDict *args)
{
    const char *device = zdict_get_try_str(args, "device");
    const bool nodes = zdict_get_try_bool(args, "nodes", false);
    const bool verbose = zdict_get_try_bool(args, "verbose", false);
    bool printed = false;

    if (!nodes) {
        BlockInfoList *block_list = zmp_query_block(nullptr);
        for (BlockInfoList *info = block_list; info; info = info->next) {
            if (device && strcmp(device, info->value->device) != 0) {
                continue;
            }
            // The separator counts the entries before, filtered or not.
            if (info != block_list) {
                monitor_printf(mon, "\n");
            }
            print_block_info(mon, info->value,
                             info->value->has_inserted ? info->value->inserted : nullptr, verbose);
            printed = true;
        }
        zapi_free_BlockInfoList(block_list);
    }

    if ((!device && !nodes) || printed) {
        return;
    }

    BlockDeviceInfoList *blockdev_list = zmp_query_named_block_nodes(nullptr);
    for (BlockDeviceInfoList *blockdev = blockdev_list; blockdev; blockdev = blockdev->next) {
        g_assert(blockdev->value->has_node_name);
        if (device && strcmp(device, blockdev->value->node_name) != 0) {
            continue;
        }
        if (blockdev != blockdev_list) {
            monitor_printf(mon, "\n");
        }
        print_block_info(mon, nullptr, blockdev->value, verbose);
    }
    zapi_free_BlockDeviceInfoList(blockdev_list);
}

void hmp_info_blockstats(Monitor *mon, const ZDict *)
{
    BlockStatsList *stats_list = zmp_query_blockstats(false, false, nullptr);
    for (BlockStatsList *stats = stats_list; stats; stats = stats->next) {
        if (!stats->value->has_device) {
            continue;
        }
        const BlockDeviceStats *s = stats->value->stats;
        monitor_printf(mon, "%s:", stats->value->device);
        monitor_printf(mon,
                       " rd_bytes=%" PRId64 " wr_bytes=%" PRId64 " rd_operations=%" PRId64
                       " wr_operations=%" PRId64 " flush_operations=%" PRId64
                       " wr_total_time_ns=%" PRId64 " rd_total_time_ns=%" PRId64
                       " flush_total_time_ns=%" PRId64 " rd_merged=%" PRId64
                       " wr_merged=%" PRId64 " idle_time_ns=%" PRId64 "\n",
                       s->rd_bytes, s->wr_bytes, s->rd_operations, s->wr_operations,
                       s->flush_operations, s->wr_total_time_ns, s->rd_total_time_ns,
                       s->flush_total_time_ns, s->rd_merged, s->wr_merged, s->idle_time_ns);
    }
    zapi_free_BlockStatsList(stats_list);
}

void hmp_info_block_jobs(Monitor *mon, const ZDict *)
{
    BlockJobInfoList *list = zmp_query_block_jobs(&error_abort);
    if (!list) {
        monitor_printf(mon, "No active jobs\n");
        return;
    }
    for (BlockJobInfoList *e = list; e; e = e->next) {
        const BlockJobInfo *job = e->value;
        if (strcmp(job->type, "stream") == 0) {
            monitor_printf(mon,
                           "Streaming device %s: Completed %" PRId64 " of %" PRId64
                           " bytes, speed limit %" PRId64 " bytes/s\n",
                           job->device, job->offset, job->len, job->speed);
        } else {
            monitor_printf(mon,
                           "Type %s, device %s: Completed %" PRId64 " of %" PRId64
                           " bytes, speed limit %" PRId64 " bytes/s\n",
                           job->type, job->device, job->offset, job->len, job->speed);
        }
    }
    zapi_free_BlockJobInfoList(list);
}

// One disk's snapshots for the listing: its backend name and copies.
struct ImageSnapshots {
    std::string name;
    std::vector<BlockSnapshotInfo> snapshots;
};

void hmp_info_snapshots(Monitor *mon, const ZDict *)
{
    BlockNode *vm_bs = bdrv_all_find_vmstate_bs();
    if (!vm_bs) {
        monitor_printf(mon, "No available block device supports snapshots\n");
        return;
    }
    BlockSnapshotInfo *sn_tab = nullptr;
    AioContext *ctx = bdrv_get_aio_context(vm_bs);
    aio_context_acquire(ctx);
    const int nb_sns = bdrv_snapshot_list(vm_bs, &sn_tab);
    aio_context_release(ctx);
    if (nb_sns < 0) {
        monitor_printf(mon, "bdrv_snapshot_list: error %d\n", nb_sns);
        return;
    }

    std::vector<ImageSnapshots> images;
    BdrvNextIterator it;
    for (BlockNode *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        AioContext *bs_ctx = bdrv_get_aio_context(bs);
        aio_context_acquire(bs_ctx);
        if (bdrv_can_snapshot(bs)) {
            BlockSnapshotInfo *list = nullptr;
            const int n = bdrv_snapshot_list(bs, &list);
            if (n > 0) {
                images.push_back({bdrv_get_device_name(bs), {list, list + n}});
            }
            g_free(list);
        }
        aio_context_release(bs_ctx);
    }
    if (images.empty()) {
        monitor_printf(mon, "There is no snapshot available.\n");
        g_free(sn_tab);
        return;
    }

    // A snapshot every disk has is complete; its name leaves the partial lists.
    std::vector<BlockSnapshotInfo> complete;
    for (int i = 0; i < nb_sns; i++) {
        BlockNode *bad = nullptr;
        if (bdrv_all_find_snapshot(sn_tab[i].name, &bad) != 0) {
            continue;
        }
        complete.push_back(sn_tab[i]);
        for (ImageSnapshots &image : images) {
            std::erase_if(image.snapshots, [&](const BlockSnapshotInfo &sn) {
                return strcmp(sn.name, sn_tab[i].name) == 0;
            });
        }
    }
    g_free(sn_tab);

    monitor_printf(mon, "List of snapshots present on all disks:\n");
    if (complete.empty()) {
        monitor_printf(mon, "None\n");
    } else {
        bdrv_snapshot_dump(monitor_fprintf, mon, nullptr);
        monitor_printf(mon, "\n");
        for (BlockSnapshotInfo &sn : complete) {
            // Ids need not agree between disks.
            g_strlcpy(sn.id_str, "--", sizeof(sn.id_str));
            bdrv_snapshot_dump(monitor_fprintf, mon, &sn);
            monitor_printf(mon, "\n");
        }
    }
    for (const ImageSnapshots &image : images) {
        if (image.snapshots.empty()) {
            continue;
        }
        monitor_printf(mon, "\nList of partial (non-loadable) snapshots on '%s':\n",
                       image.name.c_str());
        bdrv_snapshot_dump(monitor_fprintf, mon, nullptr);
        monitor_printf(mon, "\n");
        for (const BlockSnapshotInfo &sn : image.snapshots) {
            bdrv_snapshot_dump(monitor_fprintf, mon, &sn);
            monitor_printf(mon, "\n");
        }
    }
}

void hmp_commit(Monitor *, const ZDict *args)
{
    const char *device = zdict_get_str(args, "device");
    int ret;
    if (strcmp(device, "all") == 0) {
        ret = blk_commit_all();
    } else {
        BlockBackend *blk = blk_by_name(device);
        if (!blk) {
            error_report("Device '%s' not found", device);
            return;
        }
        if (!blk_is_available(blk)) {
            error_report("Device '%s' has no medium", device);
            return;
        }
        BlockNode *bs = blk_bs(blk);
        AioContext *ctx = bdrv_get_aio_context(bs);
        aio_context_acquire(ctx);
        ret = bdrv_commit(bs);
        aio_context_release(ctx);
    }
    if (ret < 0) {
        error_report("'commit' error for '%s': %s", device, strerror(-ret));
    }
}

void hmp_block_resize(Monitor *, const ZDict *args)
{
    Error *err = nullptr;
    zmp_block_resize(true, zdict_get_str(args, "device"), false, nullptr,
                     zdict_get_int(args, "size"), &err);
    report(err);
}

void hmp_block_stream(Monitor *, const ZDict *args)
{
    const char *device = zdict_get_str(args, "device");
    const char *base = zdict_get_try_str(args, "base");
    const int64_t speed = zdict_get_try_int(args, "speed", 0);
    Error *err = nullptr;
    zmp_block_stream(true, device, device, base != nullptr, base, false, nullptr, false, nullptr,
                     zdict_haskey(args, "speed"), speed, true, BLOCKDEV_ON_ERROR_REPORT, &err);
    report(err);
}

void hmp_block_job_set_speed(Monitor *, const ZDict *args)
{
    Error *err = nullptr;
    zmp_block_job_set_speed(zdict_get_str(args, "device"), zdict_get_int(args, "speed"), &err);
    report(err);
}

void hmp_block_job_cancel(Monitor *, const ZDict *args)
{
    Error *err = nullptr;
    zmp_block_job_cancel(zdict_get_str(args, "device"), true,
                         zdict_get_try_bool(args, "force", false), &err);
    report(err);
}

void hmp_block_job_pause(Monitor *, const ZDict *args)
{
    Error *err = nullptr;
    zmp_block_job_pause(zdict_get_str(args, "device"), &err);
    report(err);
}

void hmp_block_job_resume(Monitor *, const ZDict *args)
{
    Error *err = nullptr;
    zmp_block_job_resume(zdict_get_str(args, "device"), &err);
    report(err);
}

void hmp_block_job_complete(Monitor *, const ZDict *args)
{
    Error *err = nullptr;
    zmp_block_job_complete(zdict_get_str(args, "device"), &err);
    report(err);
}

void hmp_eject(Monitor *, const ZDict *args)
{
    Error *err = nullptr;
    zmp_eject(true, zdict_get_str(args, "device"), false, nullptr, true,
              zdict_get_try_bool(args, "force", false), &err);
    report(err);
}

// The remote display is not part of this system: its password change
// fails, and the error goes unreported as the prompt comes back.
void hmp_change_password_done(void *opaque, const char *password, void *)
{
    Monitor *mon = static_cast<Monitor *>(opaque);
    (void)password;
    monitor_read_command(mon, 1);
}

void hmp_change(Monitor *mon, const ZDict *args)
{
    const char *device = zdict_get_str(args, "device");
    const char *target = zdict_get_str(args, "target");
    const char *arg = zdict_get_try_str(args, "arg");
    const char *read_only = zdict_get_try_str(args, "read-only-mode");
    Error *err = nullptr;

    if (strcmp(device, "vnc") == 0) {
        if (read_only) {
            monitor_printf(mon, "Parameter 'read-only-mode' is invalid for VNC\n");
            return;
        }
        if ((strcmp(target, "passwd") == 0 || strcmp(target, "password") == 0) && !arg) {
            monitor_read_password(mon, hmp_change_password_done, nullptr);
            return;
        }
        zmp_change("vnc", target, arg != nullptr, arg, &err);
        report(err);
        return;
    }

    BlockdevChangeReadOnlyMode mode = BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN;
    if (read_only) {
        mode = BlockdevChangeReadOnlyMode(zapi_enum_parse(
            &BlockdevChangeReadOnlyMode_lookup, read_only, BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN,
            &err));
        if (err) {
            report(err);
            return;
        }
    }
    zmp_blockdev_change_medium(true, device, false, nullptr, target, arg != nullptr, arg,
                               read_only != nullptr, mode, &err);
    report(err);
}

void hmp_block_set_io_throttle(Monitor *, const ZDict *args)
{
    BlockIOThrottle throttle = {};
    throttle.has_device = true;
    throttle.device = const_cast<char *>(zdict_get_str(args, "device"));
    throttle.bps = zdict_get_int(args, "bps");
    throttle.bps_rd = zdict_get_int(args, "bps_rd");
    throttle.bps_wr = zdict_get_int(args, "bps_wr");
    throttle.iops = zdict_get_int(args, "iops");
    throttle.iops_rd = zdict_get_int(args, "iops_rd");
    throttle.iops_wr = zdict_get_int(args, "iops_wr");
    Error *err = nullptr;
    zmp_block_set_io_throttle(&throttle, &err);
    report(err);
}

void hmp_block_passwd(Monitor *, const ZDict *args)
{
    Error *err = nullptr;
    zmp_block_passwd(true, zdict_get_str(args, "device"), false, nullptr,
                     zdict_get_str(args, "password"), &err);
    report(err);
}

void hmp_drive_mirror(Monitor *, const ZDict *args)
{
    const char *target = zdict_get_try_str(args, "target");
    if (!target) {
        error_report("Parameter '%s' is missing", "target");
        return;
    }
    DriveMirror mirror = {};
    mirror.device = const_cast<char *>(zdict_get_str(args, "device"));
    mirror.target = const_cast<char *>(target);
    mirror.format = const_cast<char *>(zdict_get_try_str(args, "format"));
    mirror.has_format = mirror.format != nullptr;
    mirror.sync = zdict_get_try_bool(args, "full", false) ? MIRROR_SYNC_MODE_FULL
                                                          : MIRROR_SYNC_MODE_TOP;
    mirror.has_mode = true;
    mirror.mode = zdict_get_try_bool(args, "reuse", false) ? NEW_IMAGE_MODE_EXISTING
                                                           : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    // Set, but not marked present: the command's default applies.
    mirror.unmap = true;
    Error *err = nullptr;
    zmp_drive_mirror(&mirror, &err);
    report(err);
}

void hmp_drive_backup(Monitor *, const ZDict *args)
{
    const char *target = zdict_get_try_str(args, "target");
    if (!target) {
        error_report("Parameter '%s' is missing", "target");
        return;
    }
    DriveBackup backup = {};
    backup.device = const_cast<char *>(zdict_get_str(args, "device"));
    backup.target = const_cast<char *>(target);
    backup.format = const_cast<char *>(zdict_get_try_str(args, "format"));
    backup.has_format = backup.format != nullptr;
    backup.sync = zdict_get_try_bool(args, "full", false) ? MIRROR_SYNC_MODE_FULL
                                                          : MIRROR_SYNC_MODE_TOP;
    backup.has_mode = true;
    backup.mode = zdict_get_try_bool(args, "reuse", false) ? NEW_IMAGE_MODE_EXISTING
                                                           : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    if (zdict_get_try_bool(args, "compress", false)) {
        backup.has_compress = true;
        backup.compress = true;
    }
    Error *err = nullptr;
    zmp_drive_backup(&backup, &err);
    report(err);
}

void hmp_snapshot_blkdev(Monitor *, const ZDict *args)
{
    const char *filename = zdict_get_try_str(args, "snapshot-file");
    if (!filename) {
        error_report("Parameter '%s' is missing", "snapshot-file");
        return;
    }
    const char *format = zdict_get_try_str(args, "format");
    const NewImageMode mode = zdict_get_try_bool(args, "reuse", false)
                                  ? NEW_IMAGE_MODE_EXISTING
                                  : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    Error *err = nullptr;
    zmp_blockdev_snapshot_sync(true, zdict_get_str(args, "device"), false, nullptr, filename,
                               false, nullptr, format != nullptr, format, true, mode, &err);
    report(err);
}

void hmp_snapshot_blkdev_internal(Monitor *, const ZDict *args)
{
    Error *err = nullptr;
    zmp_blockdev_snapshot_internal_sync(zdict_get_str(args, "device"),
                                        zdict_get_str(args, "name"), &err);
    report(err);
}

void hmp_snapshot_delete_blkdev_internal(Monitor *, const ZDict *args)
{
    const char *id = zdict_get_try_str(args, "id");
    Error *err = nullptr;
    SnapshotInfo *info = zmp_blockdev_snapshot_delete_internal_sync(
        zdict_get_str(args, "device"), id != nullptr, id, true, zdict_get_str(args, "name"), &err);
    zapi_free_SnapshotInfo(info);
    report(err);
}

const HmpCommand block_hmp_rows[] = {
    {"commit", nullptr, nullptr, nullptr, hmp_commit},
    {"block_resize", nullptr, nullptr, nullptr, hmp_block_resize},
    {"block_stream", nullptr, nullptr, nullptr, hmp_block_stream},
    {"block_job_set_speed", nullptr, nullptr, nullptr, hmp_block_job_set_speed},
    {"block_job_cancel", nullptr, nullptr, nullptr, hmp_block_job_cancel},
    {"block_job_pause", nullptr, nullptr, nullptr, hmp_block_job_pause},
    {"block_job_resume", nullptr, nullptr, nullptr, hmp_block_job_resume},
    {"block_job_complete", nullptr, nullptr, nullptr, hmp_block_job_complete},
    {"eject", nullptr, nullptr, nullptr, hmp_eject},
    {"change", nullptr, nullptr, nullptr, hmp_change},
    {"block_set_io_throttle", nullptr, nullptr, nullptr, hmp_block_set_io_throttle},
    {"block_passwd", nullptr, nullptr, nullptr, hmp_block_passwd},
    {"drive_mirror", nullptr, nullptr, nullptr, hmp_drive_mirror},
    {"drive_backup", nullptr, nullptr, nullptr, hmp_drive_backup},
    {"snapshot_blkdev", nullptr, nullptr, nullptr, hmp_snapshot_blkdev},
    {"snapshot_blkdev_internal", nullptr, nullptr, nullptr, hmp_snapshot_blkdev_internal},
    {"snapshot_delete_blkdev_internal", nullptr, nullptr, nullptr,
     hmp_snapshot_delete_blkdev_internal},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const HmpCommand block_hmp_info_rows[] = {
    {"block", nullptr, nullptr, nullptr, hmp_info_block},
    {"blockstats", nullptr, nullptr, nullptr, hmp_info_blockstats},
    {"block-jobs", nullptr, nullptr, nullptr, hmp_info_block_jobs},
    {"snapshots", nullptr, nullptr, nullptr, hmp_info_snapshots},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

[[maybe_unused]] const bool block_hmp_rows_registered =
    (hmp_register_commands(block_hmp_rows), hmp_register_info_commands(block_hmp_info_rows),
     true);
