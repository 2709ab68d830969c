// Commit: the job that folds part of a backing chain into a lower node,
// the active-layer commit that runs as a mirror, and the synchronous
// commit of a node into its backing node.
#pragma once

#include "block/blockjob.h"

void commit_start(const char *job_id, BlockNode *bs, BlockNode *base, BlockNode *top, int64_t speed,
                  BlockdevOnError on_error, const char *backing_file_str,
                  const char *filter_node_name, Error **errp);
void commit_active_start(const char *job_id, BlockNode *bs, BlockNode *base, int creation_flags,
                         int64_t speed, BlockdevOnError on_error, const char *filter_node_name,
                         BlockCompletionCb *cb, void *opaque, bool auto_complete, Error **errp);
// 0 or a negative errno.
int bdrv_commit(BlockNode *bs);
