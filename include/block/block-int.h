// The records behind the block layer: the driver record that every driver
// fills, the node record, links, roles and the limits of a node.
//
// Drivers and the layer itself include this; users of nodes include
// block/block.h only.
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <string>

#include "block/block.h"
#include "util/coroutine-lock.h"
#include "util/coroutine.h"
#include "util/intrusive-list.h"
#include "util/intrusive-tailq.h"
#include "util/notify.h"
#include "util/thread.h"

struct BdrvCheckResult;
struct BlockDriverAmendStatus;
struct BlockSnapshotInfo;
struct DirtyBitmap;

// Filled by a driver's check (cleared first).
struct BdrvCheckResult {
    int32_t corruptions;
    int32_t leaks;
    int32_t check_errors;
    int32_t corruptions_fixed;
    int32_t leaks_fixed;
    int64_t image_end_offset;
    uint64_t allocated_clusters;
    uint64_t total_clusters;
    uint64_t fragmented_clusters;
    uint64_t compressed_clusters;
};

enum BdrvCheckMode : int {
    BDRV_FIX_LEAKS = 1,
    BDRV_FIX_ERRORS = 2,
};

using BlockDriverAmendStatusCB = void(BlockNode *bs, int64_t offset, int64_t total_work_size,
                                      void *opaque);

// One node's entry of a reopen queue, as its driver's reopen operations see
// it.
struct BdrvReopenState {
    BlockNode *bs;
    int flags;
    uint64_t perm;
    uint64_t shared_perm;
    ZDict *options;
    ZDict *explicit_options;
    void *opaque;
};

// The I/O limits of a node: 0 means no limit or no preference.
struct BlockLimits {
    // Every request handed to the driver starts and ends on a multiple of
    // it; a power of two.
    uint32_t request_alignment;
    int32_t max_pdiscard;
    uint32_t pdiscard_alignment;
    int32_t max_pwrite_zeroes;
    uint32_t pwrite_zeroes_alignment;
    uint32_t opt_transfer;
    uint32_t max_transfer;
    size_t min_mem_alignment;
    size_t opt_mem_alignment;
    int max_iov;
};

// The operations of one driver.  One constant record per driver; an absent
// operation is a null slot.  The co_ slots run in a coroutine of the node's
// context.
struct BlockDriver {
    const char *format_name;
    int instance_size;
    bool is_filter;
    bool (*recurse_is_first_non_filter)(BlockNode *bs, BlockNode *candidate);
    int (*probe)(const uint8_t *buf, int buf_size, const char *filename);
    int (*probe_device)(const char *filename);
    void (*parse_filename)(const char *filename, ZDict *options, Error **errp);
    bool bdrv_needs_filename;
    bool supports_backing;
    int (*reopen_prepare)(BdrvReopenState *reopen_state, BlockReopenQueue *queue, Error **errp);
    void (*reopen_commit)(BdrvReopenState *reopen_state);
    void (*reopen_abort)(BdrvReopenState *reopen_state);
    void (*join_options)(ZDict *options, ZDict *old_options);
    int (*open)(BlockNode *bs, ZDict *options, int flags, Error **errp);
    int (*bdrv_file_open)(BlockNode *bs, ZDict *options, int flags, Error **errp);
    void (*close)(BlockNode *bs);
    int (*co_create)(BlockdevCreateOptions *opts, Error **errp);
    int (*co_create_opts)(const char *filename, ZyvaOpts *opts, Error **errp);
    int (*make_empty)(BlockNode *bs);
    void (*refresh_filename)(BlockNode *bs, ZDict *options);
    BlockAcb *(*aio_readv)(BlockNode *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                           BlockCompletionFunc *cb, void *opaque);
    BlockAcb *(*aio_writev)(BlockNode *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                            BlockCompletionFunc *cb, void *opaque);
    BlockAcb *(*aio_flush)(BlockNode *bs, BlockCompletionFunc *cb, void *opaque);
    BlockAcb *(*aio_pdiscard)(BlockNode *bs, int64_t offset, int bytes, BlockCompletionFunc *cb,
                              void *opaque);
    int (*co_readv)(BlockNode *bs, int64_t sector_num, int nb_sectors, IOVector *qiov);
    int (*co_preadv)(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags);
    int (*co_writev)(BlockNode *bs, int64_t sector_num, int nb_sectors, IOVector *qiov);
    int (*co_writev_flags)(BlockNode *bs, int64_t sector_num, int nb_sectors, IOVector *qiov,
                           int flags);
    int (*co_pwritev)(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags);
    int (*co_pwrite_zeroes)(BlockNode *bs, int64_t offset, int bytes, BlockRequestFlags flags);
    int (*co_pdiscard)(BlockNode *bs, int64_t offset, int bytes);
    int (*co_block_status)(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes,
                           int64_t *pnum, int64_t *map, BlockNode **file);
    void (*co_invalidate_cache)(BlockNode *bs, Error **errp);
    int (*inactivate)(BlockNode *bs);
    int (*co_flush)(BlockNode *bs);
    int (*co_flush_to_disk)(BlockNode *bs);
    int (*co_flush_to_os)(BlockNode *bs);
    const char *protocol_name;
    int (*truncate)(BlockNode *bs, int64_t offset, PreallocMode prealloc, Error **errp);
    int64_t (*getlength)(BlockNode *bs);
    bool has_variable_length;
    int64_t (*get_allocated_file_size)(BlockNode *bs);
    BlockMeasureInfo *(*measure)(ZyvaOpts *opts, BlockNode *in_bs, Error **errp);
    int (*co_pwritev_compressed)(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov);
    int (*snapshot_create)(BlockNode *bs, BlockSnapshotInfo *sn_info);
    int (*snapshot_goto)(BlockNode *bs, const char *snapshot_id);
    int (*snapshot_delete)(BlockNode *bs, const char *snapshot_id, const char *name, Error **errp);
    int (*snapshot_list)(BlockNode *bs, BlockSnapshotInfo **psn_info);
    int (*snapshot_load_tmp)(BlockNode *bs, const char *snapshot_id, const char *name,
                             Error **errp);
    int (*get_info)(BlockNode *bs, BlockDriverInfo *bdi);
    ImageInfoSpecific *(*get_specific_info)(BlockNode *bs);
    int (*save_vmstate)(BlockNode *bs, IOVector *qiov, int64_t pos);
    int (*load_vmstate)(BlockNode *bs, IOVector *qiov, int64_t pos);
    int (*change_backing_file)(BlockNode *bs, const char *backing_file, const char *backing_fmt);
    bool (*is_inserted)(BlockNode *bs);
    void (*eject)(BlockNode *bs, bool eject_flag);
    void (*lock_medium)(BlockNode *bs, bool locked);
    BlockAcb *(*aio_ioctl)(BlockNode *bs, unsigned long req, void *buf, BlockCompletionFunc *cb,
                           void *opaque);
    int (*co_ioctl)(BlockNode *bs, unsigned long req, void *buf);
    ZyvaOptsList *create_opts;
    int (*check)(BlockNode *bs, BdrvCheckResult *result, BdrvCheckMode fix);
    int (*amend_options)(BlockNode *bs, ZyvaOpts *opts, BlockDriverAmendStatusCB *status_cb,
                         void *cb_opaque);
    void (*debug_event)(BlockNode *bs, int event);
    int (*debug_breakpoint)(BlockNode *bs, const char *event, const char *tag);
    int (*debug_remove_breakpoint)(BlockNode *bs, const char *tag);
    int (*debug_resume)(BlockNode *bs, const char *tag);
    bool (*debug_is_suspended)(BlockNode *bs, const char *tag);
    void (*refresh_limits)(BlockNode *bs, Error **errp);
    int (*has_zero_init)(BlockNode *bs);
    void (*detach_aio_context)(BlockNode *bs);
    void (*attach_aio_context)(BlockNode *bs, AioContext *new_context);
    void (*io_plug)(BlockNode *bs);
    void (*io_unplug)(BlockNode *bs);
    int (*probe_blocksizes)(BlockNode *bs, BlockSizes *bsz);
    int (*probe_geometry)(BlockNode *bs, HDGeometry *geo);
    void (*drain_begin)(BlockNode *bs);
    void (*drain_end)(BlockNode *bs);
    void (*add_child)(BlockNode *parent, BlockNode *child, Error **errp);
    void (*del_child)(BlockNode *parent, BlockChild *child, Error **errp);
    int (*check_perm)(BlockNode *bs, uint64_t perm, uint64_t shared, Error **errp);
    void (*set_perm)(BlockNode *bs, uint64_t perm, uint64_t shared);
    void (*abort_perm_update)(BlockNode *bs);
    void (*child_perm)(BlockNode *bs, BlockChild *c, const BlockChildRole *role,
                       BlockReopenQueue *reopen_queue, uint64_t parent_perm, uint64_t parent_shared,
                       uint64_t *nperm, uint64_t *nshared);
    int (*reopen_bitmaps_rw)(BlockNode *bs, Error **errp);
    bool (*can_store_new_dirty_bitmap)(BlockNode *bs, const char *name, uint32_t granularity,
                                       Error **errp);
    void (*remove_persistent_dirty_bitmap)(BlockNode *bs, const char *name, Error **errp);
    void (*register_buf)(BlockNode *bs, void *host, size_t size);
    void (*unregister_buf)(BlockNode *bs, void *host);
    // Owned by the registry.
    IListLink<BlockDriver> list;
};

// The kind of a link's parent: how the child's events reach it.
struct BlockChildRole {
    bool stay_at_node;
    void (*inherit_options)(int *child_flags, ZDict *child_options, int parent_flags,
                            ZDict *parent_options);
    void (*change_media)(BlockChild *child, bool load);
    void (*resize)(BlockChild *child);
    const char *(*get_name)(BlockChild *child);
    // A new text.
    char *(*get_parent_desc)(BlockChild *child);
    void (*drained_begin)(BlockChild *child);
    void (*drained_end)(BlockChild *child);
    void (*activate)(BlockChild *child, Error **errp);
    int (*inactivate)(BlockChild *child);
    void (*attach)(BlockChild *child);
    void (*detach)(BlockChild *child);
    int (*update_filename)(BlockChild *child, BlockNode *new_base, const char *filename,
                           Error **errp);
};

extern const BlockChildRole child_file;
extern const BlockChildRole child_backing;

// A parent-to-child link; holds one reference on its child.
struct BlockChild {
    BlockNode *bs;
    char *name;
    const BlockChildRole *role;
    void *opaque;
    uint64_t perm;
    uint64_t shared_perm;
    // In the parent node's children (unlinked when the parent is no node).
    IListLink<BlockChild> next;
    // In the child node's parents.
    IListLink<BlockChild> next_parent;
};

// One context-change notifier of a node.
struct BdrvAioNotifier {
    void (*attached_aio_context)(AioContext *new_context, void *opaque);
    void (*detach_aio_context)(void *opaque);
    void *opaque;
    bool deleted;
    IListLink<BdrvAioNotifier> list;
};

struct BdrvOpBlocker {
    Error *reason;
    IListLink<BdrvOpBlocker> list;
};

enum TrackedRequestType : int {
    TRACKED_READ = 0,
    TRACKED_WRITE = 1,
    TRACKED_DISCARD = 2,
};

// One read, write or discard between its check and its end; lives in the
// issuing coroutine's frame.
struct TrackedRequest {
    BlockNode *bs;
    int64_t offset;
    unsigned int bytes;
    TrackedRequestType type;
    bool serialising;
    int64_t overlap_offset;
    unsigned int overlap_bytes;
    IListLink<TrackedRequest> list;
    Coroutine *co;
    CoQueue waiters;
    TrackedRequest *blocked_on;
};

// A block node.  Made zero-filled by bdrv_new and owned through refcnt.
struct BlockNode {
    int open_flags;
    bool read_only;
    bool encrypted;
    bool scsi_generic;
    bool probed;
    bool force_share;
    bool implicit;

    BlockDriver *drv;
    void *opaque;
    // Set by a driver that drops itself from the node (bs->drv = null) while
    // its state lives on: frees what the state holds at close.
    void (*free_orphaned_state)(BlockNode *bs);

    // Null between a detach and the next attach of a context move.
    AioContext *aio_context;
    IListHead<BdrvAioNotifier> aio_notifiers;
    bool walking_aio_notifiers;

    // The file name, or a "json:" description of the node's options.
    std::string filename;
    std::string backing_file;
    std::string backing_format;
    ZDict *full_open_options;
    std::string exact_filename;

    BlockChild *backing;
    BlockChild *file;

    BlockLimits bl;
    uint32_t supported_write_flags;
    uint32_t supported_zero_flags;

    // Stored whole; empty for a node outside the named list.
    std::string node_name;
    ITailLink<BlockNode> node_list;
    ITailLink<BlockNode> bs_list;
    ITailLink<BlockNode> monitor_list;
    int refcnt;

    IListHead<BdrvOpBlocker> op_blockers[BLOCK_OP_TYPE_MAX];

    // The job that uses this node as its main node.
    void *job;
    // The parent whose options this node inherited (no reference).
    BlockNode *inherits_from;
    IListHead<BlockChild> children;
    IListHead<BlockChild> parents;

    ZDict *options;
    ZDict *explicit_options;
    BlockdevDetectZeroesOptions detect_zeroes;
    Error *backing_blocker;

    int64_t total_sectors;
    NotifierWithReturnList before_write_notifiers;
    uint64_t write_threshold_offset;
    NotifierWithReturn write_threshold_notifier;
    ZyvaMutex dirty_bitmap_mutex;
    IListHead<DirtyBitmap> dirty_bitmaps;

    std::atomic<uint64_t> wr_highest_offset;
    std::atomic<int32_t> copy_on_read;
    std::atomic<uint32_t> in_flight;
    std::atomic<uint32_t> serialising_in_flight;
    AioWait aio_wait;
    std::atomic<uint32_t> io_plugged;
    uint32_t io_plug_disabled;
    std::atomic<int32_t> quiesce_counter;
    int32_t recursive_quiesce_counter;
    std::atomic<uint32_t> write_gen;

    CoMutex reqs_lock;
    IListHead<TrackedRequest> tracked_requests;
    CoQueue flush_queue;
    bool active_flush_req;
    uint32_t flushed_gen;
};

// The reopen queue: entries in queue order.
struct BlockReopenQueueEntry {
    bool prepared;
    BdrvReopenState state;
    BlockReopenQueueEntry *next;
};
struct BlockReopenQueue {
    BlockReopenQueueEntry *first;
    BlockReopenQueueEntry **tail;
};

inline bool is_power_of_2(uint64_t value)
{
    return value && !(value & (value - 1));
}

// The smaller of two limits, where 0 means none.
template <typename T> inline T min_non_zero(T a, T b)
{
    if (a == 0) {
        return b;
    }
    if (b == 0) {
        return a;
    }
    return a < b ? a : b;
}

// The driver's check of the node into res (cleared first): 0 or a
// negative errno; -ENOTSUP when the driver has no check.
int bdrv_check(BlockNode *bs, BdrvCheckResult *res, BdrvCheckMode fix);

// The driver list in search order: null gives the first.
BlockDriver *bdrv_next_driver(BlockDriver *drv);

// Open internals shared by the layer's files.
int bdrv_open_flags(BlockNode *bs, int flags);
void update_flags_from_options(int *flags, ZyvaOpts *opts);
void update_options_from_flags(ZDict *options, int flags);
// The node's own options: its options without the children's and the
// common ones (values shared).
ZDict *bdrv_own_open_options(BlockNode *bs);
void bdrv_close(BlockNode *bs);
// The all-nodes list and the named list (main thread).
extern ITailHead<BlockNode> all_bdrv_states;
extern ITailHead<BlockNode> graph_bdrv_states;
extern ITailHead<BlockNode> monitor_bdrv_states;

// Permission internals used by the graph changes and reopen.
int bdrv_check_update_perm(BlockNode *bs, BlockReopenQueue *q, uint64_t new_used_perm,
                           uint64_t new_shared_perm, BlockChild **ignore_children, size_t n_ignore,
                           Error **errp);
void bdrv_child_perm(BlockNode *bs, BlockNode *child_bs, BlockChild *c, const BlockChildRole *role,
                     BlockReopenQueue *reopen_queue, uint64_t parent_perm, uint64_t parent_shared,
                     uint64_t *nperm, uint64_t *nshared);
void bdrv_set_perm(BlockNode *bs, uint64_t cumulative_perms, uint64_t cumulative_shared_perms);
void bdrv_abort_perm_update(BlockNode *bs);
int bdrv_check_perm(BlockNode *bs, BlockReopenQueue *q, uint64_t cumulative_perms,
                    uint64_t cumulative_shared_perms, BlockChild **ignore_children, size_t n_ignore,
                    Error **errp);
void bdrv_detach_child(BlockChild *child);

// The drivers that opening names itself, and the creation options that
// "raw" and "file" share.
extern BlockDriver bdrv_raw;
extern BlockDriver bdrv_crypto_luks;
extern BlockDriver bdrv_file;
extern ZyvaOptsList bdrv_raw_create_opts;
