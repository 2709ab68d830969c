// What device properties use of the block layer: backends by name, block
// nodes by node name, and attaching a device to a backend.
//
// Stand-in: a registry of names; a node has a medium only when one is given
// to it (bdrv_standin_set_medium), held in memory.  The *_standin_*
// functions make the records that the block layer will make from -drive
// and -blockdev; they go away with this file.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-block-core.h"

struct AioContext;
struct BlockBackend;
struct BlockDriverState;
struct Device;
struct Error;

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

// What a medium reports of itself, when its driver can tell.
struct BlockSizes {
    uint32_t phys;
    uint32_t log;
};
struct HDGeometry {
    uint32_t heads;
    uint32_t sectors;
    uint32_t cylinders;
};

// Permission bits of blk_set_perm().
inline constexpr uint64_t BLK_PERM_CONSISTENT_READ = 0x01;
inline constexpr uint64_t BLK_PERM_WRITE = 0x02;
inline constexpr uint64_t BLK_PERM_WRITE_UNCHANGED = 0x04;
inline constexpr uint64_t BLK_PERM_RESIZE = 0x08;
inline constexpr uint64_t BLK_PERM_GRAPH_MOD = 0x10;
// Every permission, as the drive kind asks for on a backend it makes.
inline constexpr uint64_t BLK_PERM_ALL = 0x1f;

// The named backend, or null.
BlockBackend *blk_by_name(const char *name);
// The named backend after blk (the first for null), or null after the last.
BlockBackend *blk_next(BlockBackend *blk);
// The node whose backend name (device) or node name matches, or null;
// errors are reported only when errp is given.
BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp);
// A new anonymous backend with one reference.
BlockBackend *blk_new(AioContext *ctx, uint64_t perm, uint64_t shared_perm);
// Makes bs the backend's root; negative with an error on failure.
int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp);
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
BlockDriverState *blk_bs(BlockBackend *blk);
// "" for an unnamed node.
const char *bdrv_get_node_name(const BlockDriverState *bs);
// The root node's context, or the main loop's.
AioContext *blk_get_aio_context(BlockBackend *blk);
// Deletes the backend of a legacy drive marked for auto-deletion.
void blockdev_auto_del(BlockBackend *blk);

// Bytes of the medium; -ENOMEDIUM without one.
int64_t blk_getlength(BlockBackend *blk);
// Records the permissions the user of the backend needs and shares;
// negative with an error on failure (write permission on a read-only
// medium).
int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp);
// Synchronous transfers: bytes on success, negative otherwise (no medium,
// a range outside it, a write without write permission).
int blk_pread(BlockBackend *blk, int64_t offset, void *buf, int bytes);
int blk_pwrite(BlockBackend *blk, int64_t offset, const void *buf, int bytes, int flags);
// A read with the backend's I/O limits suspended (there are none here).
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

// A block node named node_name ("" for none); lives for the process.
BlockDriverState *bdrv_standin_new(const char *node_name);
// Gives bs a zeroed in-memory medium of size bytes; a read-only one refuses
// write permission.
void bdrv_standin_set_medium(BlockDriverState *bs, size_t size, bool read_only);
// Makes the medium report length bytes (not fewer than it holds): the
// bytes past the stored ones read as zeros and refuse writes.  For media
// too large to hold in memory.
void bdrv_standin_set_length(BlockDriverState *bs, uint64_t length);
// The medium's bytes (null without one), for tests to fill and inspect.
uint8_t *bdrv_standin_medium(BlockDriverState *bs);
// What the medium answers to blk_probe_blocksizes() / blk_probe_geometry()
// from now on (they fail with -ENOTSUP until then).
void bdrv_standin_set_blocksizes(BlockDriverState *bs, const BlockSizes &bsz);
void bdrv_standin_set_geometry(BlockDriverState *bs, const HDGeometry &geo);
// How many writes reached the medium.
int bdrv_standin_write_count(BlockDriverState *bs);
// A backend named name over bs (may be null), registered until
// blockdev_auto_del() deletes it; with a legacy drive record when dinfo is
// given (copied, its serial too).
BlockBackend *blk_standin_new(const char *name, BlockDriverState *bs, const DriveInfo *dinfo);
