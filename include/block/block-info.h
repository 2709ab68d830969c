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

#include "util/fprintf-fn.h"

// A size for humans ("999", "1.5K", "10K", "1000K", "1.0M"), into buf.
char *get_human_readable_size(char *buf, int buf_size, int64_t size);

struct BlockSnapshotInfo;
// One snapshot line, or the table header for a null record; no line end.
void bdrv_snapshot_dump(fprintf_function func_fprintf, void *f, const BlockSnapshotInfo *sn);
void bdrv_image_info_dump(fprintf_function func_fprintf, void *f, ImageInfo *info);
// The format's own members, one per line, nested ones indented.
void bdrv_image_info_specific_dump(fprintf_function func_fprintf, void *f,
                                   ImageInfoSpecific *info_spec);
