// The consistency check of a node, run by its driver.
#include "util/osdep.h"

#include "block/block-int.h"

int bdrv_check(BlockNode *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    memset(res, 0, sizeof(*res));
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!bs->drv->check) {
        return -ENOTSUP;
    }
    return bs->drv->check(bs, res, fix);
}
