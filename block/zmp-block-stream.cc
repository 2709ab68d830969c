// "block-stream": the base by file or node name, the checks on the chain,
// and the start of the stream job.
#include "util/osdep.h"

#include "block/aio.h"
#include "block/block-int.h"
#include "block/stream.h"
#include "trace/trace-block.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-block-core.h"

void zmp_block_stream(bool has_job_id, const char *job_id, const char *device, bool has_base,
                      const char *base, bool has_base_node, const char *base_node,
                      bool has_backing_file, const char *backing_file, bool has_speed,
                      int64_t speed, bool has_on_error, BlockdevOnError on_error, Error **errp)
{
    BlockNode *base_bs = nullptr;
    const char *base_name = nullptr;
    Error *local_err = nullptr;

    if (!has_on_error) {
        on_error = BLOCKDEV_ON_ERROR_REPORT;
    }
    BlockNode *bs = bdrv_lookup_bs(device, device, errp);
    if (!bs) {
        return;
    }
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);

    if (has_base && has_base_node) {
        error_set_generic(errp, "'base' and 'base-node' cannot be specified at the same time");
        goto out;
    }
    if (has_base) {
        base_bs = bdrv_find_backing_image(bs, base);
        if (base_bs == nullptr) {
            error_set_generic(errp, "Base '%s' not found", base);
            goto out;
        }
        g_assert(bdrv_get_aio_context(base_bs) == ctx);
        base_name = base;
    }
    if (has_base_node) {
        base_bs = bdrv_lookup_bs(nullptr, base_node, errp);
        if (!base_bs) {
            goto out;
        }
        if (bs == base_bs || !bdrv_chain_contains(bs, base_bs)) {
            error_set_generic(errp, "Node '%s' is not a backing image of '%s'", base_node, device);
            goto out;
        }
        g_assert(bdrv_get_aio_context(base_bs) == ctx);
        base_name = base_bs->filename.c_str();
    }

    // Every node from bs down to the base must allow streaming.
    for (BlockNode *iter = bs; iter && iter != base_bs;
         iter = iter->backing ? iter->backing->bs : nullptr) {
        if (bdrv_op_is_blocked(iter, BLOCK_OP_TYPE_STREAM, errp)) {
            goto out;
        }
    }

    // Streaming the whole chain leaves the node without a backing file.
    if (base_bs == nullptr && has_backing_file) {
        error_set_generic(errp, "backing file specified, but streaming the entire chain");
        goto out;
    }
    // A given backing file name is recorded instead of the base's.
    base_name = has_backing_file ? backing_file : base_name;

    stream_start(has_job_id ? job_id : nullptr, bs, base_bs, base_name, has_speed ? speed : 0,
                 on_error, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto out;
    }
    trace_zmp_block_stream(bs, bs->job);

out:
    aio_context_release(ctx);
}
