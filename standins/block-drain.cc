// Stand-in for draining and flushing every block device: there are no
// block devices yet, so both succeed at once.
#include "util/osdep.h"

#include "standins/block-drain.h"

void bdrv_drain_all() {}

int bdrv_flush_all()
{
    return 0;
}
