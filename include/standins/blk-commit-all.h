// What the multiplexer's "save disk data" command uses of the block layer.
//
// Stand-in: the commit job is not built yet, and no drive can be made from
// -drive yet, so no backend the program has holds a backing file;
// committing them all commits nothing.  The block layer's commit replaces
// this file.
#pragma once

#include "util/osdep.h"

// Commits every backend that has a backing file into that file; 0, or the
// first negative errno met.
int blk_commit_all();

// How often blk_commit_all() ran (for tests of its callers).
int blk_commit_all_standin_calls();
