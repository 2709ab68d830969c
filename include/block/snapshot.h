// Internal snapshots over nodes: a node's own driver takes the request when
// it has the operation, else the node's file child does (a protocol node
// under a format, or the child of a filter).  The bdrv_all_* operations act
// on every disk at once for whole-machine snapshots; each reports the node
// it stopped at (null after a complete walk).
//
// Everything here runs on the main thread.
#pragma once

#include "util/osdep.h"

#include "block/block.h"

// The record a driver's snapshot slots fill and read: 408 bytes, fields in
// this order.
struct BlockSnapshotInfo {
    char id_str[128];
    char name[256];
    uint64_t vm_state_size;
    uint32_t date_sec;
    uint32_t date_nsec;
    uint64_t vm_clock_nsec;
};
static_assert(sizeof(BlockSnapshotInfo) == 408);

bool bdrv_can_snapshot(BlockNode *bs);
// The driver fills what it assigns, such as the id.
int bdrv_snapshot_create(BlockNode *bs, BlockSnapshotInfo *sn_info);
// The count; *psn_info is a new array (null when empty) the caller frees.
int bdrv_snapshot_list(BlockNode *bs, BlockSnapshotInfo **psn_info);
// The first snapshot whose id or name is name; 0 or -ENOENT.
int bdrv_snapshot_find(BlockNode *bs, BlockSnapshotInfo *sn_info, const char *name);
// At least one of id and name; false when none matches (errp set only when
// the list could not be read).
bool bdrv_snapshot_find_by_id_and_name(BlockNode *bs, const char *id, const char *name,
                                       BlockSnapshotInfo *sn_info, Error **errp);
int bdrv_snapshot_goto(BlockNode *bs, const char *snapshot_id, Error **errp);
int bdrv_snapshot_delete(BlockNode *bs, const char *snapshot_id, const char *name, Error **errp);
// Tries the text as an id, then as a name.
int bdrv_snapshot_delete_by_id_or_name(BlockNode *bs, const char *id_or_name, Error **errp);
// Shows the snapshot on a read-only node until it is closed or reopened.
int bdrv_snapshot_load_tmp(BlockNode *bs, const char *snapshot_id, const char *name, Error **errp);
int bdrv_snapshot_load_tmp_by_id_or_name(BlockNode *bs, const char *id_or_name, Error **errp);

// Every inserted, writable node can take snapshots.
bool bdrv_all_can_snapshot(BlockNode **first_bad_bs);
int bdrv_all_delete_snapshot(const char *name, BlockNode **first_bad_bs, Error **errp);
int bdrv_all_goto_snapshot(const char *name, BlockNode **first_bad_bs, Error **errp);
// 0 when every node that can snapshot has one of that id or name.
int bdrv_all_find_snapshot(const char *name, BlockNode **first_bad_bs);
// vm_state_bs records vm_state_size, every other node 0.
int bdrv_all_create_snapshot(BlockSnapshotInfo *sn, BlockNode *vm_state_bs, uint64_t vm_state_size,
                             BlockNode **first_bad_bs);
// The node that receives the machine state: the first that can snapshot.
BlockNode *bdrv_all_find_vmstate_bs();
