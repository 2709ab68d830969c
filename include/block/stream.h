// The stream job: pulls the backing chain's data up into a node and links
// the node to the base.
#pragma once

#include "block/blockjob.h"

void stream_start(const char *job_id, BlockNode *bs, BlockNode *base, const char *backing_file_str,
                  int64_t speed, BlockdevOnError on_error, Error **errp);
