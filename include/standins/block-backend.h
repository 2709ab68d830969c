// What device properties and the block layer use of block backends:
// backends by name, their root node, attaching a device, synchronous
// transfers, permissions, and the walk over every backend's root.
//
// Stand-in: a backend is a named handle over a real node graph, whose root
// link holds the backend's permissions; it has no I/O limits, statistics,
// error policy actions or device callbacks yet.  The block backends of the
// block layer replace this file.
#pragma once

#include "util/osdep.h"

#include "block/block.h"
#include "zapi-gen/zapi-types-block-core.h"

struct AioContext;
struct BlockBackend;
struct BlockNode;
struct Device;
struct Error;
struct ZDict;

// The interface of a legacy -drive; IF_NONE (0) is "if=none".
enum BlockInterfaceType : int32_t {
    IF_NONE = 0,
    IF_IDE = 1,
};

// The legacy drive record of a backend made from -drive.
struct DriveInfo {
    BlockInterfaceType type;
    // The backend goes when the device that used it is removed.
    bool auto_del;
    // Geometry and BIOS translation of the option; 0 when not given.
    int cyls, heads, secs, trans;
    // Null when not given.
    char *serial;
    // Start in the ATA-security locked state.
    bool locked;
};

// The named backend, or null.
BlockBackend *blk_by_name(const char *name);
// The named backend after blk (the first for null), or null after the last.
BlockBackend *blk_next(BlockBackend *blk);
// Clears the backend's I/O status (the error a stopped request left).
void blk_iostatus_reset(BlockBackend *blk);
// A new anonymous backend with one reference and no root.
BlockBackend *blk_new(AioContext *ctx, uint64_t perm, uint64_t shared_perm);
// Opens a node graph (see bdrv_open) and makes it the root of a new
// backend that asks for read, write with BDRV_O_RDWR and resize with
// BDRV_O_RESIZE (nothing with BDRV_O_NO_IO), sharing all.  Takes over
// options; null with the error on failure.
BlockBackend *blk_new_open(const char *filename, const char *reference, ZDict *options, int flags,
                           Error **errp);
// Links bs as the backend's root with the backend's permissions; the
// backend takes its own reference.  -EPERM with the error when the graph
// refuses them.
int blk_insert_bs(BlockBackend *blk, BlockNode *bs, Error **errp);
// Drops the root link (the backend must have one).
void blk_remove_bs(BlockBackend *blk);
// The root of every backend that has one goes (at exit).
void blk_remove_all_bs();
// Lets transfers pass the medium's end (image creators, format probing).
void blk_set_allow_write_beyond_eof(BlockBackend *blk, bool allow);
// Attaches dev and takes a reference; -EBUSY when a device is attached.
int blk_attach_dev(BlockBackend *blk, Device *dev);
// dev must be the attached device; drops the reference it held.
void blk_detach_dev(BlockBackend *blk, Device *dev);
Device *blk_get_attached_dev(BlockBackend *blk);
void blk_ref(BlockBackend *blk);
// Null is ignored.
void blk_unref(BlockBackend *blk);
DriveInfo *blk_legacy_dinfo(BlockBackend *blk);
// "" for an anonymous backend.
const char *blk_name(const BlockBackend *blk);
// The root node, or null.
BlockNode *blk_bs(BlockBackend *blk);
// The root node's context, or the main loop's.
AioContext *blk_get_aio_context(BlockBackend *blk);
// Deletes the backend of a legacy drive marked for auto-deletion.
void blockdev_auto_del(BlockBackend *blk);

// Bytes of the medium; -ENOMEDIUM without one.
int64_t blk_getlength(BlockBackend *blk);
// Applies the permissions the user of the backend needs and shares to the
// root link, then records them; negative with an error when the graph
// refuses (write permission on a read-only node, a conflicting user).
int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp);
// Synchronous transfers: bytes on success, negative otherwise (no medium,
// a range outside it, a write without write permission).
int blk_pread(BlockBackend *blk, int64_t offset, void *buf, int bytes);
int blk_pwrite(BlockBackend *blk, int64_t offset, const void *buf, int bytes, int flags);
int blk_flush(BlockBackend *blk);
// A read inside a drained section of the root (there are no I/O limits
// here).
int blk_pread_unthrottled(BlockBackend *blk, int64_t offset, void *buf, int bytes);
// 512-byte sectors of the medium; 0 without one.
void blk_get_total_sectors(BlockBackend *blk, uint64_t *nb_sectors_ptr);
// What blk_set_perm() recorded.
void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm);
// 0, -ENOMEDIUM without a medium, -ENOTSUP when the medium cannot tell.
int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz);
int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo);
// A new backend writes back (cache enabled), reports read errors and
// stops on a full disk for writes, as -drive's defaults are.
bool blk_enable_write_cache(BlockBackend *blk);
void blk_set_enable_write_cache(BlockBackend *blk, bool wce);
BlockdevOnError blk_get_on_error(BlockBackend *blk, bool is_read);
void blk_set_on_error(BlockBackend *blk, BlockdevOnError on_read_error,
                      BlockdevOnError on_write_error);

// A backend named name over bs (may be null), registered until
// blockdev_auto_del() deletes it; with a legacy drive record when dinfo is
// given (copied, its serial too).  Stands for what -drive will make.
BlockBackend *blk_standin_new(const char *name, BlockNode *bs, const DriveInfo *dinfo);

// The walk over every backend's root node (each node once) and then the
// nodes the monitor owns; main thread only.  The iterator holds references
// on what it stands on: leaving early needs bdrv_next_cleanup().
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
