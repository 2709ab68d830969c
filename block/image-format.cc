// What the image format drivers share: the table bounds check and the
// migration blocker of formats that cannot migrate.
#include "util/osdep.h"

#include "block/image-format.h"
#include "migration/blocker.h"
#include "util/error.h"

// Tests whether count entries of entry_size bytes starting at offset end within the file, where
// false with *ret at 0 means out of range and a negative *ret means the length could not be read,
// and keeps a format's migration blocker from its registration to its release.
bool img_range_in_file(BlockChild *child, uint64_t offset, uint64_t count, uint64_t entry_size,
                       int *ret)
{
    *ret = 0;
    int64_t len = bdrv_getlength(child->bs);
    if (len < 0) {
        *ret = int(len);
        return false;
    }
    uint64_t bytes;
    uint64_t end;
    if (__builtin_mul_overflow(count, entry_size, &bytes) ||
        __builtin_add_overflow(offset, bytes, &end)) {
        return false;
    }
    return end <= uint64_t(len);
}

int img_add_migration_blocker(BlockNode *bs, const char *format, Error **blocker, Error **errp)
{
    error_set_generic(blocker, "The %s format used by node '%s' does not support live migration",
                      format, bdrv_get_device_or_node_name(bs));
    int ret = migrate_add_blocker(*blocker, errp);
    // A refused blocker is freed and nulled here, so img_del_migration_blocker later does nothing.
    if (ret < 0) {
        error_free(*blocker);
        *blocker = nullptr;
    }
    return ret;
}

void img_del_migration_blocker(Error **blocker)
{
    if (*blocker) {
        migrate_del_blocker(*blocker);
        error_free(*blocker);
        *blocker = nullptr;
    }
}
