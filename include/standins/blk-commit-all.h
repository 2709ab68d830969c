// What the multiplexer's "save disk data" command uses of the block layer.
//
// Stand-in: the backends of standins/block-backend.h have no images and so
// no backing files; committing them all commits nothing.  The block layer
// replaces this file.
#pragma once

#include "util/osdep.h"

// Commits every backend that has a backing file into that file; 0, or the
// first negative errno met.
int blk_commit_all();

// How often blk_commit_all() ran (for tests of its callers).
int blk_commit_all_standin_calls();
