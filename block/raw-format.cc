// The "raw" format: a byte window of the file child, without metadata.
//
// Requests are shifted by the window's start and passed down.  Raw is what
// probing finds when no other format claims an image; on such a probed,
// writable image a write of sector 0 that would make another format claim
// it is refused.
#include "util/osdep.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "block/block-int.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "util/oslib.h"
#include "zobject/zdict.h"

namespace {

// Debug events raised on the child.
constexpr int BLKDBG_READ_AIO = 9;
constexpr int BLKDBG_WRITE_AIO = 12;

// The window in bytes, kept in the node's opaque area. With has_size the user fixed the length:
// writes are held to it and resizing is refused. Without it the window reaches to the end of the
// child and follows its length.
struct RawFormatState {
    uint64_t offset;
    uint64_t size;
    bool has_size;
};

ZyvaOptsList raw_runtime_opts = {
    .name = "raw",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "offset",
             .type = ZYVA_OPT_SIZE,
             .help = "offset in the disk where the image starts"},
            {.name = "size", .type = ZYVA_OPT_SIZE, .help = "virtual disk size"},
            {},
        },
};

RawFormatState *state_of(BlockNode *bs)
{
    return static_cast<RawFormatState *>(bs->opaque);
}

// The window's size once the node is open: a length asked from one thread
// (the main loop answering the guest) may shrink it while a request on
// another (an I/O thread) checks against it.
std::atomic_ref<uint64_t> window_size(RawFormatState *s)
{
    return std::atomic_ref<uint64_t>(s->size);
}

// Fills the state from the options and checks it against the child's current length, so bs->file
// must be open. On failure the state may be half written. Serves both raw_open() and, with a fresh
// state, raw_reopen_prepare().
int raw_read_options(ZDict *options, BlockNode *bs, RawFormatState *s, Error **errp)
{
    int64_t real_size = bdrv_getlength(bs->file->bs);
    if (real_size < 0) {
        error_set_errno(errp, -int(real_size), "Could not get image size");
        return int(real_size);
    }

    ZyvaOpts *opts = zyva_opts_create(&raw_runtime_opts, nullptr, false, &error_abort);
    int ret = -EINVAL;
    if (!zyva_opts_absorb_dict(opts, options, errp)) {
        goto end;
    }

    s->offset = zyva_opt_get_size(opts, "offset", 0);
    // Has to come before the subtractions below, which would wrap for an offset beyond the end. An
    // offset equal to the length passes and leaves an empty window.
    if (s->offset > uint64_t(real_size)) {
        error_set_generic(errp,
                          "Offset (%" PRIu64 ") cannot be greater than size of the containing "
                          "file (%" PRId64 ")",
                          s->offset, real_size);
        goto end;
    }
    if (zyva_opt_find(opts, "size")) {
        s->size = zyva_opt_get_size(opts, "size", 0);
        s->has_size = true;
    } else {
        s->has_size = false;
        s->size = uint64_t(real_size) - s->offset;
    }
    // Written as a subtraction because offset plus size could wrap. In a child of 10240 bytes an
    // offset of 4096 leaves 6144: a size of 6144 is accepted, 6656 is refused.
    if (uint64_t(real_size) - s->offset < s->size) {
        error_set_generic(errp,
                          "The sum of offset (%" PRIu64 ") and size (%" PRIu64 ") has to be "
                          "smaller or equal to the  actual size of the containing file (%" PRId64
                          ")",
                          s->offset, s->size, real_size);
        goto end;
    }
    // Just a size given by the user must be aligned; one derived from the child may end inside a
    // sector, which refresh_total_sectors() rounds up.
    if (s->has_size && !ZYVA_IS_ALIGNED(s->size, uint64_t(BDRV_SECTOR_SIZE))) {
        error_set_generic(errp, "Specified size is not multiple of %llu",
                          (unsigned long long)BDRV_SECTOR_SIZE);
        goto end;
    }
    ret = 0;

end:
    zyva_opts_del(opts);
    return ret;
}

// Computes the new window in a separate state, so the live one keeps serving until commit. On
// failure that state is freed here and the pointer cleared.
int raw_reopen_prepare(BdrvReopenState *reopen_state, BlockReopenQueue *queue, Error **errp)
{
    auto *s = g_new0(RawFormatState, 1);
    reopen_state->opaque = s;
    int ret = raw_read_options(reopen_state->options, reopen_state->bs, s, errp);
    if (ret < 0) {
        g_free(s);
        reopen_state->opaque = nullptr;
    }
    return ret;
}

// Copies the contents over instead of swapping pointers, so bs->opaque keeps its address.
void raw_reopen_commit(BdrvReopenState *state)
{
    auto *new_s = static_cast<RawFormatState *>(state->opaque);
    *state_of(state->bs) = *new_s;
    g_free(new_s);
    state->opaque = nullptr;
}

// The live state was not touched, so dropping the prepared one is all there is to undo.
void raw_reopen_abort(BdrvReopenState *state)
{
    g_free(state->opaque);
    state->opaque = nullptr;
}

// Shifts a request into the window; -EINVAL when that overflows, -ENOSPC
// for a write past a fixed window.
int raw_adjust_offset(BlockNode *bs, uint64_t *offset, uint64_t bytes, bool is_write)
{
    RawFormatState *s = state_of(bs);
    // Loaded once so that both comparisons see the same value. If the window shrank between two
    // loads, the subtraction could wrap and let the write through.
    uint64_t size = window_size(s).load(std::memory_order_relaxed);
    // In a fixed window of 4096 bytes, 512 bytes at 3584 pass and 1024 bytes there are refused.
    // The first comparison keeps the subtraction from wrapping.
    if (s->has_size && is_write && (*offset > size || bytes > size - *offset)) {
        return -ENOSPC;
    }
    if (*offset > UINT64_MAX - s->offset) {
        return -EINVAL;
    }
    *offset += s->offset;
    return 0;
}

int raw_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, false);
    if (ret) {
        return ret;
    }
    // Raised on the child because raw has no debug hook and bdrv_debug_event() does not search
    // further down.
    bdrv_debug_event(bs->file->bs, BLKDBG_READ_AIO);
    return bdrv_co_preadv(bs->file, int64_t(offset), unsigned(bytes), qiov,
                          BlockRequestFlags(flags));
}

// On a probed node a write that touches sector 0 is first copied and probed, and refused with
// -EPERM if a format other than raw claims it. Everything else is shifted and passed down.
int raw_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    void *buf = nullptr;
    IOVector local_qiov;
    bool use_local = false;
    int ret;

    if (bs->probed && offset < BDRV_SECTOR_SIZE && bytes) {
        // The alignment of a probed node widens the write to sector 0 whole.
        g_assert(offset == 0 && bytes >= uint64_t(BDRV_SECTOR_SIZE));
        // Aligned to the child's needs, since this copy itself becomes the first element of the
        // vector sent down.
        buf = zyva_try_memalign(std::max<size_t>(512, bdrv_opt_mem_align(bs->file->bs)), 512);
        if (!buf) {
            return -ENOMEM;
        }
        if (zyva_iovec_to_buf(qiov, 0, buf, 512) != 512) {
            ret = -EINVAL;
            goto fail;
        }
        // raw_probe() gives the lowest score, so raw comes back just when no other format
        // recognizes the sector.
        if (bdrv_probe_all(static_cast<uint8_t *>(buf), 512, nullptr) != &bdrv_raw) {
            ret = -EPERM;
            goto fail;
        }
        // What goes down is what was probed.
        zyva_iovec_init(&local_qiov, qiov->niov + 1);
        // The copy takes the place of the first 512 bytes and the rest is referenced from the
        // caller's vector: a write of 4096 bytes becomes 512 from the copy and 3584 from the
        // original. That is the reason for the one extra element above.
        zyva_iovec_add(&local_qiov, buf, 512);
        zyva_iovec_concat(&local_qiov, qiov, 512, qiov->size - 512);
        qiov = &local_qiov;
        use_local = true;
    }

    ret = raw_adjust_offset(bs, &offset, bytes, true);
    if (ret) {
        goto fail;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
    ret =
        bdrv_co_pwritev(bs->file, int64_t(offset), unsigned(bytes), qiov, BlockRequestFlags(flags));

fail:
    // The jumps before the vector was set up must not destroy it, hence the flag. The copy is
    // released after the write has returned, as the vector points into it; it is still null if
    // sector 0 was not touched.
    if (use_local) {
        zyva_iovec_destroy(&local_qiov);
    }
    zyva_vfree(buf);
    return ret;
}

int raw_co_pwrite_zeroes(BlockNode *bs, int64_t offset, int bytes, BlockRequestFlags flags)
{
    uint64_t off = uint64_t(offset);
    int ret = raw_adjust_offset(bs, &off, uint64_t(bytes), true);
    if (ret) {
        return ret;
    }
    return bdrv_co_pwrite_zeroes(bs->file, int64_t(off), bytes, flags);
}

int raw_co_pdiscard(BlockNode *bs, int64_t offset, int bytes)
{
    uint64_t off = uint64_t(offset);
    // A discard changes data, so it is held to a fixed window like a write.
    int ret = raw_adjust_offset(bs, &off, uint64_t(bytes), true);
    if (ret) {
        return ret;
    }
    return bdrv_co_pdiscard(bs->file->bs, int64_t(off), bytes);
}

// Raw knows nothing about allocation, so it reports the whole range as lying in the child, moved
// by the window's start, and refers the question there. With a window starting at 4096, offset 0
// maps to 4096.
int raw_co_block_status(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes, int64_t *pnum,
                        int64_t *map, BlockNode **file)
{
    *pnum = bytes;
    *file = bs->file->bs;
    *map = offset + int64_t(state_of(bs)->offset);
    return BDRV_BLOCK_PASSTHROUGH | BDRV_BLOCK_OFFSET_VALID;
}

// Recomputes the window from the child's present length. Since the driver sets
// has_variable_length, bdrv_nb_sectors() comes through here on each question, except for a
// pass-through device.
int64_t raw_getlength(BlockNode *bs)
{
    RawFormatState *s = state_of(bs);
    int64_t len = bdrv_getlength(bs->file->bs);
    if (len < 0) {
        return len;
    }
    // The window shrinks with the child.
    uint64_t size = window_size(s).load(std::memory_order_relaxed);
    if (uint64_t(len) < s->offset) {
        size = 0;
    } else if (s->has_size) {
        // A window of 4096 bytes at offset 4096 shrinks to 2048 when the child is cut to 6144. The
        // minimum is taken with the stored size, so the window does not grow back with the child.
        size = std::min(size, uint64_t(len) - s->offset);
    } else {
        // Without a fixed size the window moves both ways: a child of 10240 bytes and an offset of
        // 4096 give 6144.
        size = uint64_t(len) - s->offset;
    }
    window_size(s).store(size, std::memory_order_relaxed);
    return int64_t(size);
}

// The size is the input node's length or, without a node, the size option rounded up to whole
// sectors, 0 if absent. With no metadata to add, both figures are the same.
BlockMeasureInfo *raw_measure(ZyvaOpts *opts, BlockNode *in_bs, Error **errp)
{
    int64_t required;
    if (in_bs) {
        required = bdrv_getlength(in_bs);
        if (required < 0) {
            error_set_errno(errp, -int(required), "Unable to get image size");
            return nullptr;
        }
    } else {
        required =
            int64_t(ROUND_UP(zyva_opt_get_size_del(opts, "size", 0), uint64_t(BDRV_SECTOR_SIZE)));
    }
    auto *info = g_new0(BlockMeasureInfo, 1);
    info->required = required;
    info->fully_allocated = required;
    return info;
}

int raw_get_info(BlockNode *bs, BlockDriverInfo *bdi)
{
    return bdrv_get_info(bs->file->bs, bdi);
}

void raw_refresh_limits(BlockNode *bs, Error **errp)
{
    // The guard of sector 0 needs it whole.
    if (bs->probed) {
        bs->bl.request_alignment = BDRV_SECTOR_SIZE;
    }
}

int raw_truncate(BlockNode *bs, int64_t offset, PreallocMode prealloc, Error **errp)
{
    RawFormatState *s = state_of(bs);
    if (s->has_size) {
        error_set_generic(errp, "Cannot resize fixed-size raw disks");
        return -ENOTSUP;
    }
    // The child's new length is the sum of both values and must fit in 63 bits.
    if (INT64_MAX - offset < int64_t(s->offset)) {
        error_set_generic(errp, "Disk size too large for the chosen offset");
        return -EINVAL;
    }
    s->size = uint64_t(offset);
    // The child also holds the bytes before the window: resizing to 10240 with an offset of 4096
    // asks the child for 14336.
    return bdrv_truncate(bs->file, offset + int64_t(s->offset), prealloc, errp);
}

void raw_eject(BlockNode *bs, bool eject_flag)
{
    bdrv_eject(bs->file->bs, eject_flag);
}

void raw_lock_medium(BlockNode *bs, bool locked)
{
    bdrv_lock_medium(bs->file->bs, locked);
}

int raw_co_ioctl(BlockNode *bs, unsigned long req, void *buf)
{
    RawFormatState *s = state_of(bs);
    // A command goes to the whole device and knows nothing of a window, so it is passed on just
    // when the window covers the child from its start without a fixed size.
    if (s->offset || s->has_size) {
        return -ENOTSUP;
    }
    return bdrv_co_ioctl(bs->file->bs, int(req), buf);
}

int raw_has_zero_init(BlockNode *bs)
{
    return bdrv_has_zero_init(bs->file->bs);
}

int raw_co_create_opts(const char *filename, ZyvaOpts *opts, Error **errp)
{
    return bdrv_create_file(filename, opts, errp);
}

// Opens the child first, as flags, limits and the window are all derived from it.
int raw_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    BlockNode *child = bs->file->bs;
    // Makes bdrv_is_sg() true for this node as well, so that its length is not asked for either.
    bs->scsi_generic = child->scsi_generic;
    // Request flags are handed down unchanged, so raw may offer just those that the child accepts.
    bs->supported_write_flags = BDRV_REQ_FUA & child->supported_write_flags;
    bs->supported_zero_flags = (BDRV_REQ_FUA | BDRV_REQ_ALLOW_UNMAP) & child->supported_zero_flags;

    if (bs->probed && !bdrv_is_read_only(bs)) {
        fprintf(stderr,
                "WARNING: Image format was not specified for '%s' and probing guessed raw.\n"
                "         Automatically detecting the format is dangerous for raw images, "
                "write operations on block 0 will be restricted.\n"
                "         Specify the 'raw' format explicitly to remove the restrictions.\n",
                child->filename.c_str());
    }

    int ret = raw_read_options(options, bs, state_of(bs), errp);
    if (ret < 0) {
        return ret;
    }
    RawFormatState *s = state_of(bs);
    // Can be tested only now that the options have been read. Commands to such a device could not
    // be shifted into a window.
    if (bs->scsi_generic && (s->offset || s->has_size)) {
        error_set_generic(errp, "Cannot use offset/size with SCSI generic devices");
        return -EINVAL;
    }
    return 0;
}

int raw_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    // The lowest score: any other format that claims the image wins.
    return 1;
}

int raw_probe_blocksizes(BlockNode *bs, BlockSizes *bsz)
{
    int ret = bdrv_probe_blocksizes(bs->file->bs, bsz);
    if (ret < 0) {
        return ret;
    }
    // The child's block sizes hold for the window if it starts on a boundary of the larger one.
    // With physical blocks of 4096, an offset of 8192 passes and 512 gives -ENOTSUP.
    if (!ZYVA_IS_ALIGNED(state_of(bs)->offset, uint64_t(std::max(bsz->phys, bsz->log)))) {
        return -ENOTSUP;
    }
    return 0;
}

int raw_probe_geometry(BlockNode *bs, HDGeometry *geo)
{
    RawFormatState *s = state_of(bs);
    // The geometry describes the whole disk and would be wrong for a part of it.
    if (s->offset || s->has_size) {
        return -ENOTSUP;
    }
    return bdrv_probe_geometry(bs->file->bs, geo);
}

void raw_close(BlockNode *bs) {}

} // namespace

// The table leaves is_filter unset, so the generic fallback to the file child does not apply to
// questions that depend on it. That is why slots such as get_info, has_zero_init and truncate are
// filled in even where they do little but forward.
BlockDriver bdrv_raw = {
    .format_name = "raw",
    .instance_size = sizeof(RawFormatState),
    .probe = raw_probe,
    .reopen_prepare = raw_reopen_prepare,
    .reopen_commit = raw_reopen_commit,
    .reopen_abort = raw_reopen_abort,
    .open = raw_open,
    .close = raw_close,
    .co_create_opts = raw_co_create_opts,
    .co_preadv = raw_co_preadv,
    .co_pwritev = raw_co_pwritev,
    .co_pwrite_zeroes = raw_co_pwrite_zeroes,
    .co_pdiscard = raw_co_pdiscard,
    .co_block_status = raw_co_block_status,
    .truncate = raw_truncate,
    .getlength = raw_getlength,
    .has_variable_length = true,
    .measure = raw_measure,
    .get_info = raw_get_info,
    .eject = raw_eject,
    .lock_medium = raw_lock_medium,
    .co_ioctl = raw_co_ioctl,
    .create_opts = &bdrv_raw_create_opts,
    .refresh_limits = raw_refresh_limits,
    .has_zero_init = raw_has_zero_init,
    .probe_blocksizes = raw_probe_blocksizes,
    .probe_geometry = raw_probe_geometry,
    .child_perm = bdrv_filter_default_perms,
};

namespace {

// Until this has run, the block layer has not been given the raw driver's table.
void bdrv_raw_init()
{
    bdrv_register(&bdrv_raw);
}

} // namespace

block_init(bdrv_raw_init);
