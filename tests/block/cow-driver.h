// Test support: "testcow", a small copy-on-write format over its file
// child, for backing chains.
//
// The image is a 512-byte header (magic, virtual size, cluster size,
// backing file name and format), the allocation map (one byte per cluster)
// from byte 512, and the clusters at their own offsets after it.  The map
// is held in memory and written back with every allocation.  Reads of an
// unallocated cluster come from the backing node, else read as zeroes.
#pragma once

#include "util/osdep.h"

#include "block/block-int.h"

inline constexpr char TESTCOW_MAGIC[8] = {'Z', 'Y', 'V', 'A', 'C', 'O', 'W', '1'};

// Registers the driver once.
void testcow_register();
extern BlockDriver bdrv_testcow;
// The next reopen prepare of this node fails (with -EIO) when set.
void testcow_fail_reopen(BlockNode *bs, bool fail);
// Whether the cluster holding offset is allocated in this node.
bool testcow_allocated(BlockNode *bs, int64_t offset);
