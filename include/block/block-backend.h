// Block backends: the handle through which everything that is not itself a
// block node (device models, jobs, exports, image tools, the monitor)
// reaches a tree of nodes.
//
// A backend owns the link to its root node (the medium; none while a
// removable drive is empty), the error policies and the I/O status, the
// I/O statistics, the membership in a throttle group and the callbacks of
// the attached device.  Requests come in three forms built on one
// coroutine read and one write: coroutine calls, synchronous calls that run
// a coroutine and poll until it ends, and asynchronous calls whose
// completion runs from a bottom half in the backend's context, never
// inside the starting call.  Every byte-range request is first checked
// against the size limit, the medium and its length.
//
// Every backend is on the list of all backends in creation order; a named
// one (its name is the monitor's "device") is also on the named list.  The
// lists, naming and node iteration belong to the main thread.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "block/accounting.h"
#include "block/block.h"
#include "block/throttle-groups.h"
#include "zapi-gen/zapi-types-block-core.h"

struct BlockBackend;
struct DriveInfo;
struct Notifier;

// The callbacks a device gives its backend; every slot is optional.
struct BlockDevOps {
    // The medium was inserted (load) or removed; only a load may fail.
    void (*change_media_cb)(void *opaque, bool load, Error **errp);
    // The monitor asks the device to open its tray.
    void (*eject_request_cb)(void *opaque, bool force);
    // Present: the device has a tray.
    bool (*is_tray_open)(void *opaque);
    bool (*is_medium_locked)(void *opaque);
    void (*resize_cb)(void *opaque);
    void (*drained_begin)(void *opaque);
    void (*drained_end)(void *opaque);
};

// What other modules reach directly.
struct BlockBackendPublic {
    ThrottleGroupMember throttle_group_member;
};

// The root node's settings, kept while the backend has no medium.
struct BlockBackendRootState {
    int open_flags;
    bool read_only;
    BlockdevDetectZeroesOptions detect_zeroes;
};

// ---- Creation, references, lists, names ----

BlockBackend *blk_new(uint64_t perm, uint64_t shared_perm);
// Opens a node graph (see bdrv_open) as the root of a new backend that
// asks for read, write with BDRV_O_RDWR and resize with BDRV_O_RESIZE
// (no read or write with BDRV_O_NO_IO), sharing all.  Takes over options.
BlockBackend *blk_new_open(const char *filename, const char *reference, ZDict *options, int flags,
                           Error **errp);
void blk_ref(BlockBackend *blk);
// Null is ignored; the last reference deletes an unnamed backend without
// a device.
void blk_unref(BlockBackend *blk);
int blk_get_refcnt(BlockBackend *blk);
// False with "Invalid device name", "Device with id '%s' already exists"
// or "Device name '%s' conflicts with an existing node name".
bool monitor_add_blk(BlockBackend *blk, const char *name, Error **errp);
void monitor_remove_blk(BlockBackend *blk);
// "" for an unnamed backend.
const char *blk_name(const BlockBackend *blk);
BlockBackend *blk_by_name(const char *name);
// Null starts; null at the end.
BlockBackend *blk_all_next(BlockBackend *blk);
BlockBackend *blk_next(BlockBackend *blk);
DriveInfo *blk_legacy_dinfo(BlockBackend *blk);
// Once per backend; the backend owns the record from then on.
DriveInfo *blk_set_legacy_dinfo(BlockBackend *blk, DriveInfo *dinfo);
// The named backend that owns the record (there must be one).
BlockBackend *blk_by_legacy_dinfo(DriveInfo *dinfo);
BlockNode *blk_bs(BlockBackend *blk);
BlockBackendPublic *blk_get_public(BlockBackend *blk);
BlockBackend *blk_by_public(BlockBackendPublic *public_);
// Removes the root node of every backend that has one (at exit).
void blk_remove_all_bs();

// ---- Medium and node ----

// -EPERM with the error when the graph refuses the backend's permissions.
int blk_insert_bs(BlockBackend *blk, BlockNode *bs, Error **errp);
// The backend must have a root node.
void blk_remove_bs(BlockBackend *blk);
bool blk_is_inserted(BlockBackend *blk);
// Inserted and the device's tray not open.
bool blk_is_available(BlockBackend *blk);
bool blk_is_read_only(BlockBackend *blk);
bool blk_is_sg(BlockBackend *blk);
int blk_get_flags(BlockBackend *blk);
void blk_lock_medium(BlockBackend *blk, bool locked);
// Always sends DEVICE_TRAY_MOVED with the eject flag.
void blk_eject(BlockBackend *blk, bool eject_flag);
void blk_invalidate_cache(BlockBackend *blk, Error **errp);
int blk_truncate(BlockBackend *blk, int64_t offset, PreallocMode prealloc, Error **errp);
// -ENOMEDIUM without an available medium.
int64_t blk_getlength(BlockBackend *blk);
int64_t blk_nb_sectors(BlockBackend *blk);
// 0 without a medium.
void blk_get_total_sectors(BlockBackend *blk, uint64_t *nb_sectors_ptr);
int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz);
int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo);
// INT_MAX without a node or a node limit.
uint32_t blk_get_max_transfer(BlockBackend *blk);
int blk_get_max_iov(BlockBackend *blk);
void *blk_try_blockalign(BlockBackend *blk, size_t size);
void *blk_blockalign(BlockBackend *blk, size_t size);
bool blk_op_is_blocked(BlockBackend *blk, BlockOpType op, Error **errp);
void blk_op_unblock(BlockBackend *blk, BlockOpType op, Error *reason);
void blk_op_block_all(BlockBackend *blk, Error *reason);
void blk_op_unblock_all(BlockBackend *blk, Error *reason);
void blk_io_plug(BlockBackend *blk);
void blk_io_unplug(BlockBackend *blk);
void blk_register_buf(BlockBackend *blk, void *host, size_t size);
void blk_unregister_buf(BlockBackend *blk, void *host);
// Commits every inserted medium with a backing file into it; 0 or the first
// error.
int blk_commit_all();
void blk_update_root_state(BlockBackend *blk);
BlockBackendRootState *blk_get_root_state(BlockBackend *blk);
int blk_get_open_flags_from_root_state(BlockBackend *blk);
bool blk_get_detect_zeroes_from_root_state(BlockBackend *blk);

// ---- Devices ----

// -EBUSY when a device is attached; takes a reference.
int blk_attach_dev(BlockBackend *blk, void *dev);
// For devices that are not object-model devices.
void blk_attach_dev_legacy(BlockBackend *blk, void *dev);
void blk_detach_dev(BlockBackend *blk, void *dev);
void *blk_get_attached_dev(BlockBackend *blk);
// "" without a device; its id, else its canonical path (a new text).
char *blk_get_attached_dev_id(BlockBackend *blk);
BlockBackend *blk_by_dev(void *dev);
void blk_set_dev_ops(BlockBackend *blk, const BlockDevOps *ops, void *opaque);
void blk_dev_change_media_cb(BlockBackend *blk, bool load, Error **errp);
void blk_dev_eject_request(BlockBackend *blk, bool force);
bool blk_dev_has_removable_media(BlockBackend *blk);
bool blk_dev_has_tray(BlockBackend *blk);
bool blk_dev_is_tray_open(BlockBackend *blk);
bool blk_dev_is_medium_locked(BlockBackend *blk);
void blk_set_guest_block_size(BlockBackend *blk, int align);

// ---- Requests ----
//
// Byte counts are at most INT_MAX; the flags are BlockRequestFlags.

int blk_co_preadv(BlockBackend *blk, int64_t offset, unsigned int bytes, IOVector *qiov,
                  BlockRequestFlags flags);
int blk_co_pwritev(BlockBackend *blk, int64_t offset, unsigned int bytes, IOVector *qiov,
                   BlockRequestFlags flags);
int blk_co_pwrite_zeroes(BlockBackend *blk, int64_t offset, int bytes, BlockRequestFlags flags);
int blk_co_pdiscard(BlockBackend *blk, int64_t offset, int bytes);
int blk_co_flush(BlockBackend *blk);
int blk_co_ioctl(BlockBackend *blk, unsigned long req, void *buf);

// The byte count, or a negative errno.
int blk_pread(BlockBackend *blk, int64_t offset, void *buf, int count);
int blk_pwrite(BlockBackend *blk, int64_t offset, const void *buf, int count, int flags);
int blk_pwrite_zeroes(BlockBackend *blk, int64_t offset, int bytes, int flags);
int blk_pwrite_compressed(BlockBackend *blk, int64_t offset, const void *buf, int count);
int blk_pdiscard(BlockBackend *blk, int64_t offset, int bytes);
int blk_flush(BlockBackend *blk);
int blk_ioctl(BlockBackend *blk, unsigned long req, void *buf);
// The byte-range check, then a read inside a drained section: no throttle
// limits, and the device sees a drain.
int blk_pread_unthrottled(BlockBackend *blk, int64_t offset, void *buf, int count);
int blk_make_zero(BlockBackend *blk, int flags);

BlockAcb *blk_aio_preadv(BlockBackend *blk, int64_t offset, IOVector *qiov, int flags,
                         BlockCompletionFunc *cb, void *opaque);
BlockAcb *blk_aio_pwritev(BlockBackend *blk, int64_t offset, IOVector *qiov, int flags,
                          BlockCompletionFunc *cb, void *opaque);
BlockAcb *blk_aio_pwrite_zeroes(BlockBackend *blk, int64_t offset, int bytes, int flags,
                                BlockCompletionFunc *cb, void *opaque);
BlockAcb *blk_aio_flush(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque);
BlockAcb *blk_aio_pdiscard(BlockBackend *blk, int64_t offset, int bytes, BlockCompletionFunc *cb,
                           void *opaque);
BlockAcb *blk_aio_ioctl(BlockBackend *blk, unsigned long req, void *buf, BlockCompletionFunc *cb,
                        void *opaque);
// Fails a request without starting it: cb(opaque, ret) from a bottom half.
BlockAcb *blk_abort_aio_request(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque, int ret);
// Returns once the request's completion has run.
void blk_aio_cancel(BlockAcb *acb);
void blk_aio_cancel_async(BlockAcb *acb);
// A control block of the kind for the root node (or none).
void *blk_aio_get(const BlockAcbInfo *aiocb_info, BlockBackend *blk, BlockCompletionFunc *cb,
                  void *opaque);

int blk_save_vmstate(BlockBackend *blk, const uint8_t *buf, int64_t pos, int size);
int blk_load_vmstate(BlockBackend *blk, uint8_t *buf, int64_t pos, int size);

// ---- Error policy and I/O status ----

void blk_set_on_error(BlockBackend *blk, BlockdevOnError on_read_error,
                      BlockdevOnError on_write_error);
BlockdevOnError blk_get_on_error(BlockBackend *blk, bool is_read);
// error: a positive errno.
BlockErrorAction blk_get_error_action(BlockBackend *blk, bool is_read, int error);
// Sends BLOCK_IO_ERROR; a stop also records the I/O status and stops the
// machine in "io-error".
void blk_error_action(BlockBackend *blk, BlockErrorAction action, bool is_read, int error);
void blk_iostatus_enable(BlockBackend *blk);
void blk_iostatus_disable(BlockBackend *blk);
bool blk_iostatus_is_enabled(const BlockBackend *blk);
BlockDeviceIoStatus blk_iostatus(const BlockBackend *blk);
void blk_iostatus_reset(BlockBackend *blk);
void blk_iostatus_set_err(BlockBackend *blk, int error);

// ---- Settings and hooks ----

bool blk_enable_write_cache(BlockBackend *blk);
void blk_set_enable_write_cache(BlockBackend *blk, bool wce);
void blk_set_allow_write_beyond_eof(BlockBackend *blk, bool allow);
BlockAcctStats *blk_get_stats(BlockBackend *blk);
int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp);
void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm);
void blk_set_force_allow_inactivate(BlockBackend *blk);
// Waits until no request of the backend is in flight.
void blk_drain(BlockBackend *blk);
void blk_drain_all();
// The root node's context, else the main loop's.
AioContext *blk_get_aio_context(BlockBackend *blk);
// Moves the root node, holding contexts as bdrv_set_aio_context() does:
// the caller holds the backend's current context exactly once.
void blk_set_aio_context(BlockBackend *blk, AioContext *new_context);
// The same for a caller that holds `ctx` exactly once instead, as
// bdrv_join_aio_context().
void blk_join_aio_context(BlockBackend *blk, AioContext *ctx);
void blk_add_aio_context_notifier(BlockBackend *blk,
                                  void (*attached_aio_context)(AioContext *new_context,
                                                               void *opaque),
                                  void (*detach_aio_context)(void *opaque), void *opaque);
void blk_remove_aio_context_notifier(BlockBackend *blk,
                                     void (*attached_aio_context)(AioContext *, void *),
                                     void (*detach_aio_context)(void *), void *opaque);
void blk_add_remove_bs_notifier(BlockBackend *blk, Notifier *notify);
void blk_add_insert_bs_notifier(BlockBackend *blk, Notifier *notify);
void blk_set_io_limits(BlockBackend *blk, ThrottleConfig *cfg);
void blk_io_limits_enable(BlockBackend *blk, const char *group);
void blk_io_limits_disable(BlockBackend *blk);
void blk_io_limits_update_group(BlockBackend *blk, const char *group);

// ---- Nodes through backends ----

// The walk over every backend's root node (each node once, under its first
// backend) and then the monitor's nodes that no backend has as its root;
// main thread only.  Leaving early needs bdrv_next_cleanup().
struct BdrvNextIterator {
    int phase;
    BlockBackend *blk;
    BlockNode *bs;
};
BlockNode *bdrv_first(BdrvNextIterator *it);
BlockNode *bdrv_next(BdrvNextIterator *it);
void bdrv_next_cleanup(BdrvNextIterator *it);
// The backend whose root link comes first among the node's parents.
BlockBackend *bdrv_first_blk(BlockNode *bs);
bool bdrv_has_blk(BlockNode *bs);
// Every parent link is a backend's root (true without parents).
bool bdrv_is_root_node(BlockNode *bs);
