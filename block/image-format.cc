// The table bounds check that the image format drivers share.
#include "util/osdep.h"

#include "block/image-format.h"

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
