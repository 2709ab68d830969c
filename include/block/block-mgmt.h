// Lookups of the block management commands and the nodes the monitor owns.
#pragma once

#include "block/block-int.h"

struct DirtyBitmap;

// The bitmap `name` of the node or backend `node`; the node in *pbs.
DirtyBitmap *block_dirty_bitmap_lookup(const char *node, const char *name, BlockNode **pbs,
                                       Error **errp);
// The root node of a backend or node name that has a medium.
BlockNode *zmp_get_root_bs(const char *name, Error **errp);
// Opens a node from flattened options as "blockdev-add" does.
BlockNode *monitor_node_open(ZDict *options, Error **errp);
// Drops the monitor's references (close-all at exit).
void monitor_nodes_close_all();
