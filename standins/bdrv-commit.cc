// Stand-in for the commit of a node into its backing file (see
// standins/bdrv-commit.h).
#include "util/osdep.h"

#include "standins/bdrv-commit.h"

int bdrv_commit(BlockNode *bs)
{
    return -ENOTSUP;
}
