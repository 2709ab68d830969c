// Stand-in for the block node of -blockdev (see standins/blockdev-add.h).
#include "util/osdep.h"

#include "standins/blockdev-add.h"

#include "util/error.h"

bool blockdev_create(const char *text, Error **errp)
{
    error_set_generic(errp, "block nodes are not available yet: this build has no "
                            "blockdev-add");
    return false;
}
