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

struct BlockJob;
struct BlockJobTxn;
struct DriveBackup;
struct BlockdevBackup;

// The backup job of the arguments, created and not started, or null.
BlockJob *do_drive_backup(DriveBackup *backup, BlockJobTxn *txn, Error **errp);
BlockJob *do_blockdev_backup(BlockdevBackup *backup, BlockJobTxn *txn, Error **errp);

struct TransactionAction;

// "transaction" of that action alone, without properties.
void blockdev_run_single_action(TransactionAction *action, Error **errp);
