// Stubs of the block-core commands until the block layer implements them.
// The file goes when the block layer lands.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-block-core.h"

void zmp_blockdev_snapshot_sync(bool has_device, const char *device, bool has_node_name,
                                const char *node_name, const char *snapshot_file,
                                bool has_snapshot_node_name, const char *snapshot_node_name,
                                bool has_format, const char *format, bool has_mode,
                                NewImageMode mode, Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet",
                      "blockdev-snapshot-sync");
}

void zmp_blockdev_snapshot(const char *node, const char *overlay, Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet",
                      "blockdev-snapshot");
}

void zmp_change_backing_file(const char *device, const char *image_node_name,
                             const char *backing_file, Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet",
                      "change-backing-file");
}

void zmp_x_blockdev_change(const char *parent, bool has_child, const char *child, bool has_node,
                           const char *node, Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet",
                      "x-blockdev-change");
}

void zmp_x_blockdev_set_iothread(const char *node_name, StrOrNull *iothread, bool has_force,
                                 bool force, Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet",
                      "x-blockdev-set-iothread");
}
