// The backup job: a point-in-time copy of a node while the guest writes,
// with copy before write.
#pragma once

#include "block/blockjob.h"

struct DirtyBitmap;

// The new job, created and not started, or null.
BlockJob *backup_job_create(const char *job_id, BlockNode *bs, BlockNode *target, int64_t speed,
                            MirrorSyncMode sync_mode, DirtyBitmap *sync_bitmap, bool compress,
                            BlockdevOnError on_source_error, BlockdevOnError on_target_error,
                            int creation_flags, BlockCompletionCb *cb, void *opaque,
                            BlockJobTxn *txn, Error **errp);
