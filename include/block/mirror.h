// The mirror job: copies a node to a target while the guest writes, then
// puts the target in its place on "complete".
#pragma once

#include "block/blockjob.h"

void mirror_start(const char *job_id, BlockNode *bs, BlockNode *target, const char *replaces,
                  int64_t speed, uint32_t granularity, int64_t buf_size, MirrorSyncMode mode,
                  int backing_mode, BlockdevOnError on_source_error,
                  BlockdevOnError on_target_error, bool unmap, const char *filter_node_name,
                  Error **errp);

// What happens to the target's backing link.
enum MirrorBackingMode : int {
    MIRROR_SOURCE_BACKING_CHAIN = 0,
    MIRROR_OPEN_BACKING_CHAIN = 1,
    MIRROR_LEAVE_BACKING_CHAIN = 2,
};
