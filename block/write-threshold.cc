// The write threshold of block nodes (see include/block/write-threshold.h).
#include "util/osdep.h"

#include "block/write-threshold.h"

#include "block/aio.h"
#include "block/block-int.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-block-core.h"
#include "zapi-gen/zapi-events-block-core.h"

namespace {

// A nonzero write_threshold_offset means the notifier is registered, so the two are undone
// together. When no threshold is set this does nothing, and a second call cannot remove the
// notifier twice.
void threshold_disable(BlockNode *bs)
{
    if (bdrv_write_threshold_is_set(bs)) {
        notifier_with_return_remove(&bs->write_threshold_notifier);
        bs->write_threshold_offset = 0;
    }
}

int before_write_notify(NotifierWithReturn *notifier, void *opaque)
{
    auto *req = static_cast<TrackedRequest *>(opaque);
    BlockNode *bs = req->bs;
    uint64_t amount = bdrv_write_threshold_exceeded(bs, req);
    if (amount > 0) {
        // Sent before the threshold is disabled, because disabling sets write_threshold_offset to
        // zero and the event reports that value.
        zapi_event_send_block_write_threshold(bs->node_name.c_str(), amount,
                                              bs->write_threshold_offset, &error_abort);
        // Once per setting.
        threshold_disable(bs);
    }
    // The result is 0 whether or not the threshold was passed, so crossing it is only reported and
    // does not count as an error.
    return 0;
}

} // namespace

uint64_t bdrv_write_threshold_get(const BlockNode *bs)
{
    return bs->write_threshold_offset;
}

bool bdrv_write_threshold_is_set(const BlockNode *bs)
{
    return bs->write_threshold_offset > 0;
}

uint64_t bdrv_write_threshold_exceeded(const BlockNode *bs, const TrackedRequest *req)
{
    if (!req || !bdrv_write_threshold_is_set(bs)) {
        return 0;
    }
    uint64_t threshold = bs->write_threshold_offset;
    uint64_t offset = uint64_t(req->offset);
    uint64_t end = offset + req->bytes;
    // The result is how far the request's end lies past the threshold. With a threshold of 1000, a
    // write of 300 bytes at 900 gives 200, while one that ends exactly at 1000 gives 0.
    if (offset > threshold || end > threshold) {
        return end - threshold;
    }
    return 0;
}

void bdrv_write_threshold_set(BlockNode *bs, uint64_t threshold_bytes)
{
    // The notifier is already on the node's list, so a new value only replaces the offset. Adding
    // it again would link the same notifier twice.
    if (bdrv_write_threshold_is_set(bs)) {
        if (threshold_bytes > 0) {
            bs->write_threshold_offset = threshold_bytes;
        } else {
            threshold_disable(bs);
        }
        return;
    }
    if (threshold_bytes == 0) {
        return;
    }
    bs->write_threshold_notifier.notify = before_write_notify;
    bdrv_add_before_write_notifier(bs, &bs->write_threshold_notifier);
    bs->write_threshold_offset = threshold_bytes;
}

void zmp_block_set_write_threshold(const char *node_name, uint64_t write_threshold, Error **errp)
{
    BlockNode *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_set_generic(errp, "Device '%s' not found", node_name);
        return;
    }
    // The threshold and the notifier list are changed with the node's AioContext held.
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    bdrv_write_threshold_set(bs, write_threshold);
    aio_context_release(ctx);
}
