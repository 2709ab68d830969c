// Stubs of the block commands (internal snapshots and eject) until the
// block layer implements them.  The file goes when the
// block layer lands.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-block.h"

void zmp_blockdev_snapshot_internal_sync(const char *device, const char *name, Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet",
                      "blockdev-snapshot-internal-sync");
}

SnapshotInfo *zmp_blockdev_snapshot_delete_internal_sync(const char *device, bool has_id,
                                                         const char *id, bool has_name,
                                                         const char *name, Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet",
                      "blockdev-snapshot-delete-internal-sync");
    return nullptr;
}
