// The block layer: block nodes, their drivers and the graph they form.
//
// Every disk image is a small graph of nodes (BlockNode).  A format node
// interprets an image on top of its "file" child, which a protocol node
// (a host file, a null device) answers; an overlay shows its "backing"
// child where it holds no data.  Parents reach children through links
// (BlockChild) that say which permissions they hold and share.
//
// Everything that changes the graph runs in the main thread with the big
// lock.  A node's requests run in coroutines of its event-loop context:
// the bdrv_co_ functions only from such a coroutine, the others from
// anywhere in the node's home thread or the main thread (they run the
// coroutine to completion and poll meanwhile).  Block operations return 0
// or a byte count, or a negative errno; opening, creation and graph changes
// fill an Error too.
//
// The driver record and the node record are in block/block-int.h.
#pragma once

#include "util/osdep.h"

#include <string>

#include "block/aio.h"
#include "zapi-gen/zapi-types-block-core.h"

struct BlockBackend;
struct BlockChild;
struct BlockChildRole;
struct BlockDriver;
struct BlockNode;
struct BlockReopenQueue;
struct Error;
struct IOVector;
struct ZDict;
struct ZyvaOpts;
struct ZyvaOptsList;

// Open flags (BlockNode::open_flags).
inline constexpr int BDRV_O_RDWR = 0x0002;
inline constexpr int BDRV_O_RESIZE = 0x0004;
inline constexpr int BDRV_O_SNAPSHOT = 0x0008;
inline constexpr int BDRV_O_TEMPORARY = 0x0010;
inline constexpr int BDRV_O_NOCACHE = 0x0020;
inline constexpr int BDRV_O_NATIVE_AIO = 0x0080;
inline constexpr int BDRV_O_NO_BACKING = 0x0100;
inline constexpr int BDRV_O_NO_FLUSH = 0x0200;
inline constexpr int BDRV_O_COPY_ON_READ = 0x0400;
inline constexpr int BDRV_O_INACTIVE = 0x0800;
inline constexpr int BDRV_O_CHECK = 0x1000;
inline constexpr int BDRV_O_ALLOW_RDWR = 0x2000;
inline constexpr int BDRV_O_UNMAP = 0x4000;
inline constexpr int BDRV_O_PROTOCOL = 0x8000;
inline constexpr int BDRV_O_NO_IO = 0x10000;
inline constexpr int BDRV_O_CACHE_MASK = BDRV_O_NOCACHE | BDRV_O_NO_FLUSH;

// The options that mirror open flags.
#define BDRV_OPT_CACHE_DIRECT "cache.direct"
#define BDRV_OPT_CACHE_NO_FLUSH "cache.no-flush"
#define BDRV_OPT_READ_ONLY "read-only"

// Request flags.
enum BlockRequestFlags : uint32_t {
    BDRV_REQ_COPY_ON_READ = 0x01,
    BDRV_REQ_ZERO_WRITE = 0x02,
    BDRV_REQ_ALLOW_UNMAP = 0x04,
    BDRV_REQ_NO_SERIALISING = 0x08,
    BDRV_REQ_FUA = 0x10,
    BDRV_REQ_COMPRESSED = 0x20,
    BDRV_REQ_MASK = 0x3F,
};

inline constexpr int BDRV_SECTOR_BITS = 9;
inline constexpr int64_t BDRV_SECTOR_SIZE = 1 << BDRV_SECTOR_BITS;
inline constexpr int64_t BDRV_REQUEST_MAX_SECTORS = 0x3FFFFF;
inline constexpr int64_t BDRV_REQUEST_MAX_BYTES = BDRV_REQUEST_MAX_SECTORS << BDRV_SECTOR_BITS;
static_assert(BDRV_REQUEST_MAX_BYTES == 0x7FFFFE00);

// Block-status flags.
inline constexpr int BDRV_BLOCK_HAS_DATA = 0x01;
inline constexpr int BDRV_BLOCK_READS_ZERO = 0x02;
inline constexpr int BDRV_BLOCK_OFFSET_VALID = 0x04;
// Only between a driver and the status query: ask the file node at the
// mapped offset.
inline constexpr int BDRV_BLOCK_PASSTHROUGH = 0x08;
inline constexpr int BDRV_BLOCK_ALLOCATED_HERE = 0x10;
inline constexpr int BDRV_BLOCK_AT_EOF = 0x20;

// Permission bits of a link.
inline constexpr uint64_t BLK_PERM_CONSISTENT_READ = 0x01;
inline constexpr uint64_t BLK_PERM_WRITE = 0x02;
inline constexpr uint64_t BLK_PERM_WRITE_UNCHANGED = 0x04;
inline constexpr uint64_t BLK_PERM_RESIZE = 0x08;
inline constexpr uint64_t BLK_PERM_GRAPH_MOD = 0x10;
inline constexpr uint64_t BLK_PERM_ALL = 0x1f;

// Kinds of operation a node can be blocked for.
enum BlockOpType : int {
    BLOCK_OP_TYPE_BACKUP_SOURCE = 0,
    BLOCK_OP_TYPE_BACKUP_TARGET = 1,
    BLOCK_OP_TYPE_CHANGE = 2,
    BLOCK_OP_TYPE_COMMIT_SOURCE = 3,
    BLOCK_OP_TYPE_COMMIT_TARGET = 4,
    BLOCK_OP_TYPE_DATAPLANE = 5,
    BLOCK_OP_TYPE_DRIVE_DEL = 6,
    BLOCK_OP_TYPE_EJECT = 7,
    BLOCK_OP_TYPE_EXTERNAL_SNAPSHOT = 8,
    BLOCK_OP_TYPE_INTERNAL_SNAPSHOT = 9,
    BLOCK_OP_TYPE_INTERNAL_SNAPSHOT_DELETE = 10,
    BLOCK_OP_TYPE_MIRROR_SOURCE = 11,
    BLOCK_OP_TYPE_MIRROR_TARGET = 12,
    BLOCK_OP_TYPE_RESIZE = 13,
    BLOCK_OP_TYPE_STREAM = 14,
    BLOCK_OP_TYPE_REPLACE = 15,
    BLOCK_OP_TYPE_MAX = 16,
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

// Filled by a driver's get_info (cleared first).
struct BlockDriverInfo {
    int32_t cluster_size;
    int64_t vm_state_offset;
    bool is_dirty;
    bool unallocated_blocks_are_zero;
    bool needs_compressed_writes;
};

// ---- Drivers and nodes (block/node.cc) ----

void bdrv_register(BlockDriver *drv);
void bdrv_init();
void bdrv_init_with_whitelist();
bool bdrv_uses_whitelist();
BlockDriver *bdrv_find_format(const char *format_name);
// Null without a driver.
const char *bdrv_get_format_name(BlockNode *bs);
// Each distinct format name once, in ascending byte order.
void bdrv_iterate_format(void (*it)(void *opaque, const char *name), void *opaque);

BlockNode *bdrv_new();
void bdrv_ref(BlockNode *bs);
// Null is ignored; the last reference closes and frees the node.
void bdrv_unref(BlockNode *bs);
// At exit: drains, detaches the backends' roots, and closes every node.
void bdrv_close_all();

BlockNode *bdrv_find_node(const char *node_name);
BlockNode *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp);
// Iterates the named nodes: null gives the first.
BlockNode *bdrv_next_node(BlockNode *bs);
// Iterates every node in creation order: null gives the first.
BlockNode *bdrv_next_all_states(BlockNode *bs);
// "" for an unnamed node.
const char *bdrv_get_node_name(const BlockNode *bs);
const char *bdrv_get_parent_name(const BlockNode *bs);
const char *bdrv_get_device_name(const BlockNode *bs);
const char *bdrv_get_device_or_node_name(const BlockNode *bs);
int bdrv_assign_node_name(BlockNode *bs, const char *node_name, Error **errp);

int bdrv_get_flags(BlockNode *bs);
bool bdrv_is_read_only(BlockNode *bs);
int bdrv_can_set_read_only(BlockNode *bs, bool read_only, bool ignore_allow_rdw, Error **errp);
int bdrv_set_read_only(BlockNode *bs, bool read_only, Error **errp);
AioContext *bdrv_get_aio_context(BlockNode *bs);
AioWait *bdrv_get_aio_wait(BlockNode *bs);
void bdrv_coroutine_enter(BlockNode *bs, Coroutine *co);
size_t bdrv_opt_mem_align(BlockNode *bs);
size_t bdrv_min_mem_align(BlockNode *bs);

// Operation blockers.
bool bdrv_op_is_blocked(BlockNode *bs, BlockOpType op, Error **errp);
void bdrv_op_block(BlockNode *bs, BlockOpType op, Error *reason);
void bdrv_op_unblock(BlockNode *bs, BlockOpType op, Error *reason);
void bdrv_op_block_all(BlockNode *bs, Error *reason);
void bdrv_op_unblock_all(BlockNode *bs, Error *reason);
bool bdrv_op_blocker_is_empty(BlockNode *bs);

// ---- Opening (block/open.cc) ----

BlockNode *bdrv_open(const char *filename, const char *reference, ZDict *options, int flags,
                     Error **errp);
BlockNode *bdrv_open_inherit(const char *filename, const char *reference, ZDict *options, int flags,
                             BlockNode *parent, const BlockChildRole *child_role, Error **errp);
BlockNode *bdrv_open_child_bs(const char *filename, ZDict *options, const char *bdref_key,
                              BlockNode *parent, const BlockChildRole *child_role, bool allow_none,
                              Error **errp);
BlockChild *bdrv_open_child(const char *filename, ZDict *options, const char *bdref_key,
                            BlockNode *parent, const BlockChildRole *child_role, bool allow_none,
                            Error **errp);
int bdrv_open_backing_file(BlockNode *bs, ZDict *parent_options, const char *bdref_key,
                           Error **errp);
BlockNode *bdrv_open_blockdev_ref(BlockdevRef *ref, Error **errp);
BlockNode *bdrv_new_open_driver(BlockDriver *drv, const char *node_name, int flags, Error **errp);
BlockDriver *bdrv_find_protocol(const char *filename, bool allow_protocol_prefix, Error **errp);
BlockDriver *bdrv_probe_all(const uint8_t *buf, int buf_size, const char *filename);
int bdrv_parse_cache_mode(const char *mode, int *flags, bool *writethrough);
int bdrv_parse_discard_flags(const char *mode, int *flags);
bool path_has_protocol(const char *path);
bool path_is_absolute(const char *path);
// The name relative to base_path's directory (or protocol), unless it is
// absolute.
std::string path_combine(const char *base_path, const char *filename);
void bdrv_strip_filename_prefix(const char *filename, const char *prefix, ZDict *options);
// False with the error for a relative name under a "json:" or empty image
// name.
bool bdrv_get_full_backing_filename_from_filename(const char *backed, const char *backing,
                                                  std::string *dest, Error **errp);
bool bdrv_get_full_backing_filename(BlockNode *bs, std::string *dest, Error **errp);
void bdrv_refresh_filename(BlockNode *bs);
// The common options every node takes ("bdrv_common").
extern ZyvaOptsList bdrv_runtime_opts;

// ---- Permissions and graph changes (block/graph.cc) ----

BlockChild *bdrv_root_attach_child(BlockNode *child_bs, const char *child_name,
                                   const BlockChildRole *child_role, uint64_t perm,
                                   uint64_t shared_perm, void *opaque, Error **errp);
BlockChild *bdrv_attach_child(BlockNode *parent_bs, BlockNode *child_bs, const char *child_name,
                              const BlockChildRole *child_role, Error **errp);
void bdrv_root_unref_child(BlockChild *child);
void bdrv_unref_child(BlockNode *parent, BlockChild *child);
int bdrv_child_try_set_perm(BlockChild *c, uint64_t perm, uint64_t shared, Error **errp);
void bdrv_get_cumulative_perm(BlockNode *bs, uint64_t *perm, uint64_t *shared_perm);
void bdrv_filter_default_perms(BlockNode *bs, BlockChild *c, const BlockChildRole *role,
                               BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                               uint64_t *nperm, uint64_t *nshared);
void bdrv_format_default_perms(BlockNode *bs, BlockChild *c, const BlockChildRole *role,
                               BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                               uint64_t *nperm, uint64_t *nshared);
void bdrv_set_backing_hd(BlockNode *bs, BlockNode *backing_hd, Error **errp);
void bdrv_replace_node(BlockNode *from, BlockNode *to, Error **errp);
void bdrv_append(BlockNode *bs_new, BlockNode *bs_top, Error **errp);
int bdrv_drop_intermediate(BlockNode *top, BlockNode *base, const char *backing_file_str);
void bdrv_add_child(BlockNode *parent_bs, BlockNode *child_bs, Error **errp);
void bdrv_del_child(BlockNode *parent_bs, BlockChild *child, Error **errp);
bool bdrv_recurse_is_first_non_filter(BlockNode *bs, BlockNode *candidate);
bool bdrv_is_first_non_filter(BlockNode *candidate);
BlockNode *check_to_replace_node(BlockNode *parent_bs, const char *node_name, Error **errp);

BlockReopenQueue *bdrv_reopen_queue(BlockReopenQueue *bs_queue, BlockNode *bs, ZDict *options,
                                    int flags);
int bdrv_reopen_multiple(AioContext *ctx, BlockReopenQueue *bs_queue, Error **errp);
int bdrv_reopen(BlockNode *bs, int bdrv_flags, Error **errp);

int bdrv_inactivate_all();
void bdrv_invalidate_cache_all(Error **errp);
void bdrv_invalidate_cache(BlockNode *bs, Error **errp);
void bdrv_co_invalidate_cache(BlockNode *bs, Error **errp);

// Moves the node and its children to another context.  The caller holds
// the node's current context exactly once and no other context (the main
// thread takes the main loop's context like any other); the move gives it
// back before it takes the new one, and the caller holds it again on
// return.  No thread holds two contexts at once, so opposite moves cannot
// take them in opposite orders.  A "move" to the node's own context only
// drains and re-attaches it, under whatever the caller holds.
void bdrv_set_aio_context(BlockNode *bs, AioContext *new_context);
// The same for a caller that holds `ctx` exactly once instead of the node's
// context (a command holding its source's context, a context-change hook
// inside another move): it brings the node into `ctx`, giving `ctx` back
// for the move and holding it again on return.
void bdrv_join_aio_context(BlockNode *bs, AioContext *ctx);
void bdrv_detach_aio_context(BlockNode *bs);
void bdrv_attach_aio_context(BlockNode *bs, AioContext *new_context);
void bdrv_add_aio_context_notifier(BlockNode *bs,
                                   void (*attached_aio_context)(AioContext *, void *),
                                   void (*detach_aio_context)(void *), void *opaque);
void bdrv_remove_aio_context_notifier(BlockNode *bs,
                                      void (*attached_aio_context)(AioContext *, void *),
                                      void (*detach_aio_context)(void *), void *opaque);

// ---- Node queries, resize and creation (block/query.cc) ----

int refresh_total_sectors(BlockNode *bs, int64_t hint);
int64_t bdrv_nb_sectors(BlockNode *bs);
int64_t bdrv_getlength(BlockNode *bs);
void bdrv_get_total_sectors(BlockNode *bs, uint64_t *nb_sectors_ptr);
int bdrv_truncate(BlockChild *child, int64_t offset, PreallocMode prealloc, Error **errp);
int64_t bdrv_get_allocated_file_size(BlockNode *bs);
bool bdrv_is_inserted(BlockNode *bs);
void bdrv_eject(BlockNode *bs, bool eject_flag);
void bdrv_lock_medium(BlockNode *bs, bool locked);
int bdrv_probe_blocksizes(BlockNode *bs, BlockSizes *bsz);
int bdrv_probe_geometry(BlockNode *bs, HDGeometry *geo);
bool bdrv_is_sg(BlockNode *bs);
int bdrv_get_info(BlockNode *bs, BlockDriverInfo *bdi);
ImageInfoSpecific *bdrv_get_specific_info(BlockNode *bs);
int bdrv_has_zero_init(BlockNode *bs);
int bdrv_has_zero_init_always(BlockNode *bs);
bool bdrv_unallocated_blocks_are_zero(BlockNode *bs);
bool bdrv_can_write_zeroes_with_unmap(BlockNode *bs);
bool bdrv_is_encrypted(BlockNode *bs);
bool bdrv_can_store_new_dirty_bitmap(BlockNode *bs, const char *name, uint32_t granularity,
                                     Error **errp);
BlockMeasureInfo *bdrv_measure(BlockDriver *drv, ZyvaOpts *opts, BlockNode *in_bs, Error **errp);
void bdrv_debug_event(BlockNode *bs, int event);
int bdrv_debug_breakpoint(BlockNode *bs, const char *event, const char *tag);
int bdrv_debug_remove_breakpoint(BlockNode *bs, const char *tag);
int bdrv_debug_resume(BlockNode *bs, const char *tag);
bool bdrv_debug_is_suspended(BlockNode *bs, const char *tag);

int bdrv_create(BlockDriver *drv, const char *filename, ZyvaOpts *opts, Error **errp);
int bdrv_create_file(const char *filename, ZyvaOpts *opts, Error **errp);
void bdrv_img_create(const char *filename, const char *fmt, const char *base_filename,
                     const char *base_fmt, const char *options, uint64_t img_size, int flags,
                     bool quiet, Error **errp);
// A new empty file "zyvXXXXXX" in $TMPDIR, else /tmp: 0 or -errno.
int get_tmp_filename(std::string *filename);

int bdrv_change_backing_file(BlockNode *bs, const char *backing_file, const char *backing_fmt);
bool bdrv_chain_contains(BlockNode *top, BlockNode *base);
BlockNode *bdrv_find_overlay(BlockNode *active, BlockNode *bs);
BlockNode *bdrv_find_base(BlockNode *bs);
BlockNode *bdrv_find_backing_image(BlockNode *bs, const char *backing_file);

// ---- Requests (block/io.cc) ----

int bdrv_co_preadv(BlockChild *child, int64_t offset, unsigned int bytes, IOVector *qiov,
                   BlockRequestFlags flags);
int bdrv_co_pwritev(BlockChild *child, int64_t offset, unsigned int bytes, IOVector *qiov,
                    BlockRequestFlags flags);
int bdrv_co_readv(BlockChild *child, int64_t sector_num, int nb_sectors, IOVector *qiov);
int bdrv_co_writev(BlockChild *child, int64_t sector_num, int nb_sectors, IOVector *qiov);
int bdrv_co_pwrite_zeroes(BlockChild *child, int64_t offset, int bytes, BlockRequestFlags flags);
int bdrv_co_pdiscard(BlockNode *bs, int64_t offset, int bytes);
int bdrv_co_flush(BlockNode *bs);
int bdrv_co_ioctl(BlockNode *bs, int req, void *buf);

int bdrv_prwv_co(BlockChild *child, int64_t offset, IOVector *qiov, bool is_write,
                 BlockRequestFlags flags);
int bdrv_preadv(BlockChild *child, int64_t offset, IOVector *qiov);
int bdrv_pwritev(BlockChild *child, int64_t offset, IOVector *qiov);
int bdrv_pread(BlockChild *child, int64_t offset, void *buf, int bytes);
int bdrv_pwrite(BlockChild *child, int64_t offset, const void *buf, int bytes);
int bdrv_pwrite_sync(BlockChild *child, int64_t offset, const void *buf, int bytes);
int bdrv_read(BlockChild *child, int64_t sector_num, uint8_t *buf, int nb_sectors);
int bdrv_write(BlockChild *child, int64_t sector_num, const uint8_t *buf, int nb_sectors);
int bdrv_pwrite_zeroes(BlockChild *child, int64_t offset, int bytes, BlockRequestFlags flags);
int bdrv_zero_fill_node(BlockChild *child, BlockRequestFlags flags);
int bdrv_flush(BlockNode *bs);
int bdrv_flush_all();
int bdrv_pdiscard(BlockNode *bs, int64_t offset, int bytes);
int bdrv_save_vmstate(BlockNode *bs, const uint8_t *buf, int64_t pos, int size);
int bdrv_load_vmstate(BlockNode *bs, uint8_t *buf, int64_t pos, int size);
int bdrv_writev_vmstate(BlockNode *bs, IOVector *qiov, int64_t pos);
int bdrv_readv_vmstate(BlockNode *bs, IOVector *qiov, int64_t pos);

void bdrv_in_flight_inc(BlockNode *bs);
void bdrv_in_flight_dec(BlockNode *bs);
void bdrv_copy_on_read_on(BlockNode *bs);
void bdrv_copy_on_read_off(BlockNode *bs);
void bdrv_cluster_span(BlockNode *bs, int64_t offset, int64_t bytes, int64_t *cluster_offset,
                       int64_t *cluster_bytes);
void bdrv_limits_refresh(BlockNode *bs, Error **errp);
struct NotifierWithReturn;
void bdrv_add_before_write_notifier(BlockNode *bs, NotifierWithReturn *notifier);
void bdrv_io_plug(BlockNode *bs);
void bdrv_io_unplug(BlockNode *bs);
void bdrv_register_buf(BlockNode *bs, void *host, size_t size);
void bdrv_unregister_buf(BlockNode *bs, void *host);
void *bdrv_blockalign(BlockNode *bs, size_t size);
void *bdrv_blockalign0(BlockNode *bs, size_t size);
void *bdrv_try_blockalign(BlockNode *bs, size_t size);
void *bdrv_try_blockalign0(BlockNode *bs, size_t size);
bool bdrv_iovec_is_aligned(BlockNode *bs, IOVector *qiov);
void bdrv_acb_cancel(BlockAcb *acb);
void bdrv_acb_cancel_async(BlockAcb *acb);
// Polls until cond() turns false, as the synchronous wrappers do (see
// aio_wait_while); the caller holds the node's context.
template <typename Cond> bool bdrv_poll_while(BlockNode *bs, Cond cond)
{
    return aio_wait_while(bdrv_get_aio_wait(bs), bdrv_get_aio_context(bs), cond);
}

// ---- Drained sections (block/drain.cc) ----

void bdrv_drained_begin(BlockNode *bs);
void bdrv_drained_end(BlockNode *bs);
void bdrv_subtree_drained_begin(BlockNode *bs);
void bdrv_subtree_drained_end(BlockNode *bs);
void bdrv_drain(BlockNode *bs);
void bdrv_co_drain(BlockNode *bs);
void bdrv_drain_all_begin();
void bdrv_drain_all_end();
void bdrv_drain_all();
void bdrv_subtree_drain_apply(BlockChild *child, BlockNode *new_parent);
void bdrv_subtree_drain_unapply(BlockChild *child, BlockNode *old_parent);
void bdrv_parents_drained_begin(BlockNode *bs, BlockChild *ignore);
void bdrv_parents_drained_end(BlockNode *bs, BlockChild *ignore);

// ---- Block status (block/block-status.cc) ----

int bdrv_co_node_block_status(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes,
                              int64_t *pnum, int64_t *map, BlockNode **file);
int bdrv_co_chain_block_status(BlockNode *bs, BlockNode *base, bool want_zero, int64_t offset,
                               int64_t bytes, int64_t *pnum, int64_t *map, BlockNode **file);
int bdrv_block_status_above(BlockNode *bs, BlockNode *base, int64_t offset, int64_t bytes,
                            int64_t *pnum, int64_t *map, BlockNode **file);
int bdrv_block_status(BlockNode *bs, int64_t offset, int64_t bytes, int64_t *pnum, int64_t *map,
                      BlockNode **file);
int bdrv_is_allocated(BlockNode *bs, int64_t offset, int64_t bytes, int64_t *pnum);
int bdrv_is_allocated_above(BlockNode *top, BlockNode *base, int64_t offset, int64_t bytes,
                            int64_t *pnum);
int bdrv_status_from_file(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes,
                          int64_t *pnum, int64_t *map, BlockNode **file);
int bdrv_status_from_backing(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes,
                             int64_t *pnum, int64_t *map, BlockNode **file);
