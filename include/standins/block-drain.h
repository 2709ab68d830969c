// Draining and flushing all block devices, as the machine's stop needs,
// and what its start after a stop ("cont") does to them.
//
// Stand-in until the block layer exists: nothing to drain, every flush
// succeeds, no backend has an I/O status and no image needs re-reading.
#pragma once

#include "util/osdep.h"

struct BlockBackend;
struct Error;

// Waits until no block request is in flight.
void bdrv_drain_all();
// 0, or the first negative errno of a device's flush.
int bdrv_flush_all();
// Clears the backend's I/O status (the error a stopped request left).
void blk_iostatus_reset(BlockBackend *blk);
// Re-reads the metadata of every image; the first error stops it.
void bdrv_invalidate_cache_all(Error **errp);
