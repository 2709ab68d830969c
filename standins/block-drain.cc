// Stand-in for draining and flushing every block device: there are no
// block devices yet, so both succeed at once; for the same reason there is
// no I/O status to reset and no image to re-read.
#include "util/osdep.h"

#include "standins/block-drain.h"

void bdrv_drain_all() {}

int bdrv_flush_all()
{
    return 0;
}

void blk_iostatus_reset(BlockBackend *blk) {}

void bdrv_invalidate_cache_all(Error **errp) {}
