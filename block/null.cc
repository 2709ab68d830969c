// The null drivers: disks that store nothing.  Writes and flushes succeed
// without effect; reads leave the buffer as it is or, with "read-zeroes",
// clear it.  "null-co" answers in the request's coroutine, "null-aio"
// from a bottom half or a timer of the node's context, never inside the
// call that started the request.  Both may delay every completion.
#include "util/osdep.h"

#include <string>

#include "block/block-int.h"
#include "block/null.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "zobject/zdict.h"

namespace {

// 1 << 30 bytes is 1 GiB, the length used if no "size" option is given.
constexpr uint64_t NULL_DEFAULT_SIZE = uint64_t(1) << 30;

// Lives in bs->opaque, which open_driver allocates zeroed from instance_size and bdrv_close frees;
// null_close therefore has nothing to do. A latency of 0 means no delay.
struct NullState {
    int64_t length;
    int64_t latency_ns;
    bool read_zeroes;
};

ZyvaOptsList runtime_opts = {
    .name = "null",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "size", .type = ZYVA_OPT_SIZE, .help = "size of the null block"},
            {.name = "latency-ns",
             .type = ZYVA_OPT_NUMBER,
             .help = "nanoseconds (approximated) to wait before completing request"},
            {.name = "read-zeroes", .type = ZYVA_OPT_BOOL, .help = "return zeroes when read"},
            {},
        },
};

NullState *state_of(BlockNode *bs)
{
    return static_cast<NullState *>(bs->opaque);
}

// Accepts the bare name and adds nothing to options, so settings have to arrive as separate
// options. fill_options then removes "filename", which would otherwise be left over as an
// unsupported option.
void null_co_parse_filename(const char *filename, ZDict *options, Error **errp)
{
    if (strcmp(filename, "null-co://")) {
        error_set_generic(errp, "The only allowed filename for this driver is 'null-co://'");
    }
}

void null_aio_parse_filename(const char *filename, ZDict *options, Error **errp)
{
    if (strcmp(filename, "null-aio://")) {
        error_set_generic(errp, "The only allowed filename for this driver is 'null-aio://'");
    }
}

int null_file_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    NullState *s = state_of(bs);
    ZyvaOpts *opts = zyva_opts_create(&runtime_opts, nullptr, false, &error_abort);
    int ret = 0;
    // Absorbing takes the known keys out of options. Others stay there, and bdrv_open_inherit
    // rejects them at the end of the open.
    if (!zyva_opts_absorb_dict(opts, options, errp)) {
        ret = -EINVAL;
        goto out;
    }
    s->length = int64_t(zyva_opt_get_size(opts, "size", NULL_DEFAULT_SIZE));
    s->latency_ns = int64_t(zyva_opt_get_number(opts, "latency-ns", 0));
    // This also refuses a number that the cast above turns negative, such as 2^63.
    if (s->latency_ns < 0) {
        error_set_generic(errp, "latency-ns is invalid");
        ret = -EINVAL;
    }
    s->read_zeroes = zyva_opt_get_bool(opts, "read-zeroes", false);
out:
    zyva_opts_del(opts);
    return ret;
}

void null_close(BlockNode *bs) {}

int64_t null_getlength(BlockNode *bs)
{
    return state_of(bs)->length;
}

int null_reopen_prepare(BdrvReopenState *reopen_state, BlockReopenQueue *queue, Error **errp)
{
    return 0;
}

// The common end of the coroutine requests. The sleep suspends the coroutine and not the thread,
// so several delayed requests can wait at the same time.
int null_co_common(BlockNode *bs)
{
    NullState *s = state_of(bs);
    if (s->latency_ns) {
        zyva_co_sleep_ns(ZYVA_CLOCK_REALTIME, s->latency_ns);
    }
    return 0;
}

int null_co_readv(BlockNode *bs, int64_t sector_num, int nb_sectors, IOVector *qiov)
{
    // The sector number plays no part, as the whole disk reads alike. The count is widened before
    // the multiplication so that the product is not computed in int.
    if (state_of(bs)->read_zeroes) {
        zyva_iovec_memset(qiov, 0, 0, size_t(nb_sectors) * BDRV_SECTOR_SIZE);
    }
    return null_co_common(bs);
}

int null_co_writev(BlockNode *bs, int64_t sector_num, int nb_sectors, IOVector *qiov)
{
    return null_co_common(bs);
}

int null_co_flush(BlockNode *bs)
{
    return null_co_common(bs);
}

// The request as aio_get allocates it, with aiocb_size covering both fields. The timer is set up
// only for a node with latency, so the bottom half must leave it alone.
struct NullAcb {
    BlockAcb common;
    Timer timer;
};

const BlockAcbInfo null_acb_info = {
    .cancel_async = nullptr,
    .get_aio_context = nullptr,
    .aiocb_size = sizeof(NullAcb),
};

// Completes a request without latency. The unref comes last because the callback and its argument
// are read from the request.
void null_bh_cb(void *opaque)
{
    auto *acb = static_cast<NullAcb *>(opaque);
    acb->common.cb(acb->common.opaque, 0);
    aio_unref(acb);
}

// Completes a delayed request. The timer sits inside the request, so it has to be torn down before
// the unref that can free both.
void null_timer_cb(void *opaque)
{
    auto *acb = static_cast<NullAcb *>(opaque);
    acb->common.cb(acb->common.opaque, 0);
    timer_deinit(&acb->timer);
    aio_unref(acb);
}

// Queues the completion and returns the request. With a latency of 1000000 the timer is due 1 ms
// from now; with 0 a one-shot bottom half is used. The reference from aio_get is dropped by
// whichever callback runs.
BlockAcb *null_aio_common(BlockNode *bs, BlockCompletionFunc *cb, void *opaque)
{
    NullState *s = state_of(bs);
    auto *acb = static_cast<NullAcb *>(aio_get(&null_acb_info, bs, cb, opaque));
    AioContext *ctx = bdrv_get_aio_context(bs);
    if (s->latency_ns) {
        aio_timer_init(ctx, &acb->timer, ZYVA_CLOCK_REALTIME, SCALE_NS, null_timer_cb, acb);
        timer_mod_ns(&acb->timer, zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) + s->latency_ns);
    } else {
        aio_bh_schedule_oneshot(ctx, null_bh_cb, acb);
    }
    return &acb->common;
}

BlockAcb *null_aio_readv(BlockNode *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                         BlockCompletionFunc *cb, void *opaque)
{
    // Cleared at submission because the request does not keep qiov, so the completion callbacks
    // could not do it.
    if (state_of(bs)->read_zeroes) {
        zyva_iovec_memset(qiov, 0, 0, size_t(nb_sectors) * BDRV_SECTOR_SIZE);
    }
    return null_aio_common(bs, cb, opaque);
}

BlockAcb *null_aio_writev(BlockNode *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                          BlockCompletionFunc *cb, void *opaque)
{
    return null_aio_common(bs, cb, opaque);
}

BlockAcb *null_aio_flush(BlockNode *bs, BlockCompletionFunc *cb, void *opaque)
{
    return null_aio_common(bs, cb, opaque);
}

// One answer covers the whole range: pnum is all of bytes, and the data maps to the same offset in
// this node. Zeroes are promised only with read_zeroes, as a read otherwise leaves old buffer
// contents in place.
int null_co_block_status(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes,
                         int64_t *pnum, int64_t *map, BlockNode **file)
{
    *pnum = bytes;
    *map = offset;
    *file = bs;
    int ret = BDRV_BLOCK_OFFSET_VALID;
    if (state_of(bs)->read_zeroes) {
        ret |= BDRV_BLOCK_READS_ZERO;
    }
    return ret;
}

void null_refresh_filename(BlockNode *bs, ZDict *opts)
{
    // The dictionary is kept in full_open_options, while bdrv_refresh_filename drops its own
    // reference after this call. The extra reference keeps it alive.
    zobject_ref(opts);
    zdict_del(opts, "filename");
    if (!zdict_size(opts)) {
        bs->exact_filename = std::string(bs->drv->format_name) + "://";
    }
    zdict_put_str(opts, "driver", bs->drv->format_name);
    bs->full_open_options = opts;
}

BlockDriver bdrv_null_co = {
    .format_name = "null-co",
    .instance_size = sizeof(NullState),
    .parse_filename = null_co_parse_filename,
    .reopen_prepare = null_reopen_prepare,
    .bdrv_file_open = null_file_open,
    .close = null_close,
    .refresh_filename = null_refresh_filename,
    .co_readv = null_co_readv,
    .co_writev = null_co_writev,
    .co_block_status = null_co_block_status,
    .co_flush_to_disk = null_co_flush,
    .protocol_name = "null-co",
    .getlength = null_getlength,
};

BlockDriver bdrv_null_aio = {
    .format_name = "null-aio",
    .instance_size = sizeof(NullState),
    .parse_filename = null_aio_parse_filename,
    .reopen_prepare = null_reopen_prepare,
    .bdrv_file_open = null_file_open,
    .close = null_close,
    .refresh_filename = null_refresh_filename,
    .aio_readv = null_aio_readv,
    .aio_writev = null_aio_writev,
    .aio_flush = null_aio_flush,
    .co_block_status = null_co_block_status,
    .protocol_name = "null-aio",
    .getlength = null_getlength,
};

void bdrv_null_init()
{
    bdrv_register(&bdrv_null_co);
    bdrv_register(&bdrv_null_aio);
}

} // namespace

// Tells whether a read is sure to write the buffer. A null node answers with its read_zeroes
// setting; another node needs a yes from each child, and the first no ends the walk. A node
// without children counts as filling the buffer.
bool bdrv_reads_fill_buffer(BlockNode *bs)
{
    if (bs->drv == &bdrv_null_co || bs->drv == &bdrv_null_aio) {
        return state_of(bs)->read_zeroes;
    }
    for (BlockChild *c = bs->children.first; c; c = c->next.next) {
        if (!bdrv_reads_fill_buffer(c->bs)) {
            return false;
        }
    }
    return true;
}

// Hooks the registration into the block modules that bdrv_init runs.
block_init(bdrv_null_init);
