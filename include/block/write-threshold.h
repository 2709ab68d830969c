// The write threshold of a block node: the first write that reaches beyond
// a byte offset sends "BLOCK_WRITE_THRESHOLD" once and clears the threshold.
// The threshold belongs to the node; its notifier sits in the node's
// before-write notifiers exactly while the threshold is non-zero.
#pragma once

#include "util/osdep.h"

struct BlockNode;
struct TrackedRequest;

// 0 when none is set.
uint64_t bdrv_write_threshold_get(const BlockNode *bs);
bool bdrv_write_threshold_is_set(const BlockNode *bs);
// Bytes of the request beyond the threshold; 0 when it ends at or before
// it, or when none is set.
uint64_t bdrv_write_threshold_exceeded(const BlockNode *bs, const TrackedRequest *req);
// 0 clears it.
void bdrv_write_threshold_set(BlockNode *bs, uint64_t threshold_bytes);
