// Internal snapshots: every writable node snapshots its contents, the
// first of them also keeps the machine's saved state in its VM-state area.
// And device-state files: the devices alone, without RAM.
#include "util/osdep.h"

#include "migration/snapshot.h"

#include <fcntl.h>
#include <sys/time.h>

#include "block/aio.h"
#include "block/block.h"
#include "block/snapshot.h"
#include "io/channel-file.h"
#include "migration/global-state.h"
#include "migration/savevm-registry.h"
#include "migration/savevm.h"
#include "migration/zyva-file-channel.h"
#include "migration/zyva-file.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "sysemu/cpus.h"
#include "sysemu/replay.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/timer.h"
#include "zapi-gen/zapi-commands-migration.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zobject/zdict.h"
#include "zom/object.h"

namespace {

// ---- The stream over a node's VM-state area ----

// Each block request takes the node's context for itself: the state save
// drops the big lock in between, and the context is only ever taken inside
// the big lock, never around it.
struct NodeContextLock {
    // The node's context is looked up once, so the destructor releases the same context that was
    // taken even if the node reports another one later.
    explicit NodeContextLock(BlockNode *bs) : ctx(bdrv_get_aio_context(bs))
    {
        aio_context_acquire(ctx);
    }
    ~NodeContextLock() { aio_context_release(ctx); }
    // A copy would release the context a second time when it is destroyed, so copying is ruled
    // out.
    NodeContextLock(const NodeContextLock &) = delete;
    NodeContextLock &operator=(const NodeContextLock &) = delete;
    AioContext *ctx;
};

// Writes at the position the stream passes in. The vector only wraps the caller's iov array, which
// must stay valid until the call returns.
ssize_t bdrv_vmstate_writev_buffer(void *opaque, struct iovec *iov, int iovcnt, int64_t pos)
{
    auto *bs = static_cast<BlockNode *>(opaque);
    IOVector qiov;
    zyva_iovec_init_external(&qiov, iov, iovcnt);
    NodeContextLock lock(bs);
    int ret = bdrv_writev_vmstate(bs, &qiov, pos);
    if (ret < 0) {
        return ret;
    }
    // Success reports the full length of the vector, not the value of the block call: pieces of
    // 4096, 512 and 8 bytes return 4616.
    return ssize_t(qiov.size);
}

ssize_t bdrv_vmstate_get_buffer(void *opaque, uint8_t *buf, int64_t pos, size_t size)
{
    auto *bs = static_cast<BlockNode *>(opaque);
    NodeContextLock lock(bs);
    return bdrv_load_vmstate(bs, buf, pos, int(size));
}

// Closing the stream flushes the node, and the flush result becomes the close result.
// save_snapshot depends on it to learn that data did not reach the disk.
int bdrv_vmstate_fclose(void *opaque)
{
    auto *bs = static_cast<BlockNode *>(opaque);
    NodeContextLock lock(bs);
    return bdrv_flush(bs);
}

// A stream works in one direction: this table has no write callback, and the write table has no
// read callback.
const ZYVAFileOps bdrv_read_ops = {
    .get_buffer = bdrv_vmstate_get_buffer,
    .close = bdrv_vmstate_fclose,
};

const ZYVAFileOps bdrv_write_ops = {
    .close = bdrv_vmstate_fclose,
    .writev_buffer = bdrv_vmstate_writev_buffer,
};

} // namespace

ZYVAFile *zyva_fopen_bdrv(BlockNode *bs, bool is_writable)
{
    return zyva_file_open_ops(bs, is_writable ? &bdrv_write_ops : &bdrv_read_ops);
}

// Returns 0 or a negative value. All early returns come before the drain begins; from there on
// every path runs down to the end, so the drain is ended and a VM that was running is started
// again.
int save_snapshot(const char *name, Error **errp)
{
    if (!replay_can_snapshot()) {
        error_report("Record/replay does not allow making snapshot right now. "
                     "Try once more later.");
        return -1;
    }
    BlockNode *bs = nullptr;
    if (!bdrv_all_can_snapshot(&bs)) {
        error_set_generic(errp, "Device '%s' is writable but does not support snapshots",
                          bdrv_get_device_name(bs));
        return -1;
    }
    // A named snapshot replaces the one of the same name on the nodes. This happens before the VM
    // is stopped, so a failed deletion returns without having paused the guest.
    if (name) {
        int ret = bdrv_all_delete_snapshot(name, &bs, errp);
        if (ret < 0) {
            error_prepend(
                errp, "Error while deleting snapshot on device '%s': ", bdrv_get_device_name(bs));
            return ret;
        }
    }
    BlockNode *vm_state_bs = bdrv_all_find_vmstate_bs();
    if (!vm_state_bs) {
        error_set_generic(errp, "No block device can accept snapshots");
        return -1;
    }
    AioContext *aio_context = bdrv_get_aio_context(vm_state_bs);

    // Must be read before vm_stop(), which would make it false and leave the VM paused at the end.
    bool was_running = runstate_is_running();
    // Stored while the VM still has its original run state; after vm_stop() that state would be
    // gone.
    int ret = global_state_store();
    if (ret) {
        error_set_generic(errp, "Error saving global state");
        return ret;
    }
    // The guest stops first, then block requests are drained, so device state, RAM and disk
    // contents all belong to the same moment.
    vm_stop(RUN_STATE_SAVE_VM);
    bdrv_drain_all_begin();

    BlockSnapshotInfo sn{};
    BlockSnapshotInfo old_sn{};
    struct timespec now;
    // The nanoseconds are cut to whole microseconds by integer division: 123456789 becomes
    // 123456000.
    clock_gettime(CLOCK_REALTIME, &now);
    sn.date_sec = uint32_t(now.tv_sec);
    // Microseconds, as the time of day gives them.
    sn.date_nsec = uint32_t(now.tv_nsec / 1000 * 1000);
    sn.vm_clock_nsec = uint64_t(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
    if (name) {
        aio_context_acquire(aio_context);
        int found = bdrv_snapshot_find(vm_state_bs, &old_sn, name);
        aio_context_release(aio_context);
        if (found >= 0) {
            g_strlcpy(sn.name, old_sn.name, sizeof(sn.name));
            g_strlcpy(sn.id_str, old_sn.id_str, sizeof(sn.id_str));
        } else {
            g_strlcpy(sn.name, name, sizeof(sn.name));
        }
    } else {
        time_t t = now.tv_sec;
        struct tm tm;
        localtime_r(&t, &tm);
        // Without a name, local time supplies one: 5 March 2024, 14:07:09 gives vm-20240305140709.
        strftime(sn.name, sizeof(sn.name), "vm-%Y%m%d%H%M%S", &tm);
    }

    ZYVAFile *f = zyva_fopen_bdrv(vm_state_bs, true);
    ret = zyva_savevm_state(f, errp);
    // The position after the last write is the length of the VM state. It has to be read before
    // the close, as f is not usable afterwards.
    uint64_t vm_state_size = uint64_t(zyva_file_tell(f));
    // The close flushes the node: VM state that never reached the disk
    // makes no snapshot.
    int close_ret = zyva_file_close(f);
    // An earlier save error takes precedence. If the save returned 0 but the close gives -ENOSPC,
    // ret becomes -ENOSPC and the snapshot step below is skipped.
    if (ret >= 0 && close_ret < 0) {
        error_set_generic(errp, "Error while writing VM state: %s", strerror(-close_ret));
        ret = close_ret;
    }
    if (ret >= 0) {
        // Disk snapshots come last, once the VM state is flushed, because they record its size. On
        // failure bs names the node for the message.
        ret = bdrv_all_create_snapshot(&sn, vm_state_bs, vm_state_size, &bs);
        if (ret < 0) {
            error_set_generic(errp, "Error while creating snapshot on '%s'",
                              bdrv_get_device_name(bs));
        } else {
            ret = 0;
        }
    }

    bdrv_drain_all_end();
    if (was_running) {
        vm_start();
    }
    return ret;
}

// Expects a stopped VM and does not restart it; hmp_loadvm does both. The checks up to the drain
// change nothing, so failing there leaves disks and devices as they were.
int load_snapshot(const char *name, Error **errp)
{
    if (!replay_can_snapshot()) {
        error_report("Record/replay does not allow loading snapshot right now. "
                     "Try once more later.");
        return -EINVAL;
    }
    BlockNode *bs = nullptr;
    if (!bdrv_all_can_snapshot(&bs)) {
        error_set_generic(errp, "Device '%s' is writable but does not support snapshots",
                          bdrv_get_device_name(bs));
        return -ENOTSUP;
    }
    int ret = bdrv_all_find_snapshot(name, &bs);
    if (ret < 0) {
        error_set_generic(errp, "Device '%s' does not have the requested snapshot '%s'",
                          bdrv_get_device_name(bs), name);
        return ret;
    }
    BlockNode *vm_state_bs = bdrv_all_find_vmstate_bs();
    if (!vm_state_bs) {
        error_set_generic(errp, "No block device supports snapshots");
        return -ENOTSUP;
    }
    AioContext *aio_context = bdrv_get_aio_context(vm_state_bs);

    BlockSnapshotInfo sn{};
    aio_context_acquire(aio_context);
    ret = bdrv_snapshot_find(vm_state_bs, &sn, name);
    aio_context_release(aio_context);
    if (ret < 0) {
        return ret;
    }
    // A size of zero means no machine state was stored with the disks, so there is nothing to
    // resume from.
    if (sn.vm_state_size == 0) {
        error_set_generic(errp, "This is a disk-only snapshot. Revert to it  offline using "
                                "zyva-img");
        return -EINVAL;
    }

    bdrv_drain_all_begin();
    // Disks are switched before the VM state is opened, so that devices and RAM are restored on
    // top of matching disk contents.
    ret = bdrv_all_goto_snapshot(name, &bs, errp);
    if (ret < 0) {
        error_prepend(errp, "Could not load snapshot '%s' on '%s': ", name,
                      bdrv_get_device_name(bs));
        bdrv_drain_all_end();
        return ret;
    }

    ZYVAFile *f = zyva_fopen_bdrv(vm_state_bs, false);
    // Devices start from their reset state, so that nothing left from the current run mixes with
    // what the stream loads.
    zyva_system_reset(SHUTDOWN_CAUSE_NONE);
    MigrationIncomingState *mis = migration_incoming_current();
    // The incoming state takes over f, which is why this function has no close call of its own.
    mis->from_src_file = f;

    // The context stays held for the whole load, while the stream's read callbacks acquire it
    // again through NodeContextLock, so this relies on the lock being recursive.
    aio_context_acquire(aio_context);
    ret = zyva_loadvm_state(f);
    migration_incoming_destroy();
    aio_context_release(aio_context);

    bdrv_drain_all_end();
    if (ret < 0) {
        error_set_generic(errp, "Error %d while loading VM state", ret);
        return ret;
    }
    return 0;
}

void zmp_xen_save_devices_state(const char *filename, bool has_live, bool live, Error **errp)
{
    // An omitted argument counts as live.
    if (!has_live) {
        live = true;
    }
    bool was_running = runstate_is_running();
    vm_stop(RUN_STATE_SAVE_VM);
    // The VM is already stopped here, so the running state is stored explicitly rather than taken
    // from the current run state.
    global_state_store_running();

    // An existing file is truncated: a shorter stream must not leave the
    // old file's tail behind it.
    ZIOChannelFile *ioc =
        zio_channel_file_new_path(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660, errp);
    if (ioc) {
        zio_channel_set_name(ZIO_CHANNEL(ioc), "migration-xen-save-state");
        ZYVAFile *f = zyva_file_open_channel_output(ZIO_CHANNEL(ioc));
        // Drops only the local reference; f goes on using the channel, so it must hold its own.
        object_unref(OBJECT(ioc));
        int ret = zyva_save_device_state(f);
        // The close stands first in the condition on purpose: with the operands swapped, a failed
        // save would short-circuit and leave the file open.
        if (zyva_file_close(f) < 0 || ret < 0) {
            error_set_generic(errp, "An IO error has occurred");
        } else if (live && !was_running) {
            // Only for a VM that was already stopped. One that was running is restarted below and
            // still needs its disks active.
            ret = bdrv_inactivate_all();
            if (ret) {
                error_set_generic(errp, "%s: bdrv_inactivate_all() failed (%d)", __func__, ret);
            }
        }
    }
    // Also reached when the file could not be opened, so a failure does not leave the guest
    // paused.
    if (was_running) {
        vm_start();
    }
}

void zmp_xen_load_devices_state(const char *filename, Error **errp)
{
    if (runstate_is_running()) {
        error_set_generic(errp, "Cannot update device state while vm is running");
        return;
    }
    vm_stop(RUN_STATE_RESTORE_VM);

    ZIOChannelFile *ioc = zio_channel_file_new_path(filename, O_RDONLY | O_CLOEXEC, 0, errp);
    if (!ioc) {
        return;
    }
    zio_channel_set_name(ZIO_CHANNEL(ioc), "migration-xen-load-state");
    ZYVAFile *f = zyva_file_open_channel_input(ZIO_CHANNEL(ioc));
    object_unref(OBJECT(ioc));
    // A device-state file never has a configuration record.
    bool send_configuration = migrate_send_configuration();
    // This setting is shared with ordinary migrations, so it is cleared only around the load and
    // put back before ret is checked, on failure too.
    migration_get_current()->send_configuration = false;
    int ret = zyva_loadvm_state(f);
    migration_get_current()->send_configuration = send_configuration;
    zyva_file_close(f);
    if (ret < 0) {
        error_set_generic(errp, "An IO error has occurred");
    }
    migration_incoming_destroy();
}

void hmp_savevm(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    // The name is optional: when it is missing, save_snapshot receives null and makes one from the
    // time. The outcome is read from err, not from the return value.
    save_snapshot(zdict_get_try_str(args, "name"), &err);
    if (err) {
        error_report_err(err);
    }
}

void hmp_loadvm(Monitor *mon, const ZDict *args)
{
    bool was_running = runstate_is_running();
    vm_stop(RUN_STATE_RESTORE_VM);
    Error *err = nullptr;
    // The VM resumes only if the load succeeded and it was running before. After a failure it
    // stays stopped, since the disks may already have been switched.
    if (load_snapshot(zdict_get_str(args, "name"), &err) == 0 && was_running) {
        vm_start();
    }
    if (err) {
        error_report_err(err);
    }
}

void hmp_delvm(Monitor *mon, const ZDict *args)
{
    const char *name = zdict_get_str(args, "name");
    BlockNode *bs = nullptr;
    Error *err = nullptr;
    // On failure bs is set to the node concerned, which the message prefix names.
    if (bdrv_all_delete_snapshot(name, &bs, &err) < 0) {
        error_reportf_err(
            err, "Error while deleting snapshot on device '%s': ", bdrv_get_device_name(bs));
    }
}
