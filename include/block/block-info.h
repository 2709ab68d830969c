// Block queries: node and image information records for the machine
// protocol's block queries.
#pragma once

#include "block/block-int.h"
#include "zapi-gen/zapi-types-block-core.h"

struct BlockBackend;

// Node information of bs (blk, its backend, or null); null with errp set.
BlockDeviceInfo *bdrv_block_device_info(BlockBackend *blk, BlockNode *bs, Error **errp);
// The node's internal snapshots (null when none); 0 or a negative errno
// with errp set.
int bdrv_query_snapshot_info_list(BlockNode *bs, SnapshotInfoList **p_list, Error **errp);
// 0, or a negative errno with errp set and *p_info null.
int bdrv_query_image_info(BlockNode *bs, ImageInfo **p_info, Error **errp);
