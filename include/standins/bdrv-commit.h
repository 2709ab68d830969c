// What the backends' commit of every medium uses of the commit job: the
// commit of one node into its backing file.
//
// Stand-in: block jobs are not built yet, so nothing can be committed; the
// commit of the block jobs replaces this file.
#pragma once

#include "util/osdep.h"

struct BlockNode;

// -ENOTSUP: there is no commit yet.  The node and its backing file are
// left as they are, so refusing is safe.
int bdrv_commit(BlockNode *bs);
