// Stand-in for the block layer's backends and nodes: names and attachment
// only.
#include "util/osdep.h"

#include <algorithm>
#include <string>
#include <vector>

#include "block/aio.h"
#include "standins/block-backend.h"
#include "util/error.h"

struct BlockDriverState {
    std::string node_name;
    bool has_medium;
    bool read_only;
    std::vector<uint8_t> medium;
    // What the medium reports; at least the stored bytes, the rest reads
    // as zeros and cannot be written.
    uint64_t length;
    int writes;
    bool has_blocksizes;
    BlockSizes blocksizes;
    bool has_geometry;
    HDGeometry geometry;
};

struct BlockBackend {
    std::string name;
    BlockDriverState *root;
    Device *dev;
    int refcnt;
    uint64_t perm;
    uint64_t shared_perm;
    bool has_dinfo;
    DriveInfo dinfo;
    // Owns dinfo.serial.
    std::string serial;
    bool enable_write_cache;
    BlockdevOnError on_read_error;
    BlockdevOnError on_write_error;
};

namespace {

// Named backends hold one reference of the registry.
std::vector<BlockBackend *> &backends()
{
    static auto *list = new std::vector<BlockBackend *>;
    return *list;
}

std::vector<BlockDriverState *> &nodes()
{
    static auto *list = new std::vector<BlockDriverState *>;
    return *list;
}

} // namespace

BlockBackend *blk_by_name(const char *name)
{
    for (BlockBackend *blk : backends()) {
        if (blk->name == name) {
            return blk;
        }
    }
    return nullptr;
}

BlockBackend *blk_next(BlockBackend *blk)
{
    std::vector<BlockBackend *> &all = backends();
    if (!blk) {
        return all.empty() ? nullptr : all.front();
    }
    for (size_t i = 0; i + 1 < all.size(); i++) {
        if (all[i] == blk) {
            return all[i + 1];
        }
    }
    return nullptr;
}

BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp)
{
    if (device) {
        BlockBackend *blk = blk_by_name(device);
        if (blk && blk->root) {
            return blk->root;
        }
    }
    if (node_name) {
        for (BlockDriverState *bs : nodes()) {
            if (!bs->node_name.empty() && bs->node_name == node_name) {
                return bs;
            }
        }
    }
    error_set_generic(errp, "Cannot find device=%s nor node_name=%s", device ? device : "",
                      node_name ? node_name : "");
    return nullptr;
}

BlockBackend *blk_new(AioContext *ctx, uint64_t perm, uint64_t shared_perm)
{
    return new BlockBackend{.name = "",
                            .root = nullptr,
                            .dev = nullptr,
                            .refcnt = 1,
                            .perm = perm,
                            .shared_perm = shared_perm,
                            .has_dinfo = false,
                            .dinfo = {},
                            .serial = {},
                            .enable_write_cache = true,
                            .on_read_error = BLOCKDEV_ON_ERROR_REPORT,
                            .on_write_error = BLOCKDEV_ON_ERROR_ENOSPC};
}

int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp)
{
    g_assert(!blk->root);
    blk->root = bs;
    return 0;
}

int blk_attach_dev(BlockBackend *blk, Device *dev)
{
    if (blk->dev) {
        return -EBUSY;
    }
    blk_ref(blk);
    blk->dev = dev;
    return 0;
}

void blk_detach_dev(BlockBackend *blk, Device *dev)
{
    g_assert(blk->dev == dev);
    blk->dev = nullptr;
    blk_unref(blk);
}

Device *blk_get_attached_dev(BlockBackend *blk)
{
    return blk->dev;
}

void blk_ref(BlockBackend *blk)
{
    blk->refcnt++;
}

void blk_unref(BlockBackend *blk)
{
    if (!blk) {
        return;
    }
    g_assert(blk->refcnt > 0);
    if (--blk->refcnt == 0) {
        delete blk;
    }
}

DriveInfo *blk_legacy_dinfo(BlockBackend *blk)
{
    return blk->has_dinfo ? &blk->dinfo : nullptr;
}

const char *blk_name(const BlockBackend *blk)
{
    return blk->name.c_str();
}

BlockDriverState *blk_bs(BlockBackend *blk)
{
    return blk->root;
}

const char *bdrv_get_node_name(const BlockDriverState *bs)
{
    return bs->node_name.c_str();
}

AioContext *blk_get_aio_context(BlockBackend *blk)
{
    return zyva_get_aio_context();
}

void blockdev_auto_del(BlockBackend *blk)
{
    if (!blk->has_dinfo || !blk->dinfo.auto_del) {
        return;
    }
    auto &list = backends();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == blk) {
            list.erase(it);
            blk_unref(blk);
            return;
        }
    }
}

BlockDriverState *bdrv_standin_new(const char *node_name)
{
    auto *bs = new BlockDriverState{.node_name = node_name,
                                    .has_medium = false,
                                    .read_only = false,
                                    .medium = {},
                                    .length = 0,
                                    .writes = 0,
                                    .has_blocksizes = false,
                                    .blocksizes = {},
                                    .has_geometry = false,
                                    .geometry = {}};
    nodes().push_back(bs);
    return bs;
}

BlockBackend *blk_standin_new(const char *name, BlockDriverState *bs, const DriveInfo *dinfo)
{
    g_assert(name && *name && !blk_by_name(name));
    auto *blk = new BlockBackend{.name = name,
                                 .root = bs,
                                 .dev = nullptr,
                                 .refcnt = 1,
                                 .perm = 0,
                                 .shared_perm = BLK_PERM_ALL,
                                 .has_dinfo = dinfo != nullptr,
                                 .dinfo = dinfo ? *dinfo : DriveInfo{},
                                 .serial = dinfo && dinfo->serial ? dinfo->serial : "",
                                 .enable_write_cache = true,
                                 .on_read_error = BLOCKDEV_ON_ERROR_REPORT,
                                 .on_write_error = BLOCKDEV_ON_ERROR_ENOSPC};
    if (blk->has_dinfo && blk->dinfo.serial) {
        blk->dinfo.serial = blk->serial.data();
    }
    backends().push_back(blk);
    return blk;
}

namespace {

BlockDriverState *blk_medium(BlockBackend *blk)
{
    return blk->root && blk->root->has_medium ? blk->root : nullptr;
}

bool blk_range_ok(uint64_t size, int64_t offset, int bytes)
{
    return offset >= 0 && bytes >= 0 && uint64_t(offset) + uint64_t(bytes) <= size;
}

} // namespace

int64_t blk_getlength(BlockBackend *blk)
{
    BlockDriverState *bs = blk_medium(blk);
    return bs ? int64_t(bs->length) : -ENOMEDIUM;
}

int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp)
{
    if ((perm & BLK_PERM_WRITE) && blk->root && blk->root->read_only) {
        error_set_generic(errp, "Block node is read-only");
        return -EPERM;
    }
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    return 0;
}

int blk_pread(BlockBackend *blk, int64_t offset, void *buf, int bytes)
{
    BlockDriverState *bs = blk_medium(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    if (!blk_range_ok(bs->length, offset, bytes)) {
        return -EIO;
    }
    uint64_t stored = bs->medium.size();
    uint64_t copy = uint64_t(offset) < stored ? std::min<uint64_t>(stored - offset, bytes) : 0;
    if (copy) {
        memcpy(buf, bs->medium.data() + offset, copy);
    }
    memset(static_cast<uint8_t *>(buf) + copy, 0, size_t(bytes) - copy);
    return bytes;
}

int blk_pwrite(BlockBackend *blk, int64_t offset, const void *buf, int bytes, int flags)
{
    BlockDriverState *bs = blk_medium(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    if (!(blk->perm & BLK_PERM_WRITE)) {
        return -EPERM;
    }
    if (!blk_range_ok(bs->medium.size(), offset, bytes)) {
        return -EIO;
    }
    memcpy(bs->medium.data() + offset, buf, size_t(bytes));
    bs->writes++;
    return bytes;
}

int blk_pread_unthrottled(BlockBackend *blk, int64_t offset, void *buf, int bytes)
{
    return blk_pread(blk, offset, buf, bytes);
}

void blk_get_total_sectors(BlockBackend *blk, uint64_t *nb_sectors_ptr)
{
    int64_t len = blk_getlength(blk);
    *nb_sectors_ptr = len < 0 ? 0 : uint64_t(len) / 512;
}

void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm)
{
    *perm = blk->perm;
    *shared_perm = blk->shared_perm;
}

int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz)
{
    BlockDriverState *bs = blk_medium(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    if (!bs->has_blocksizes) {
        return -ENOTSUP;
    }
    *bsz = bs->blocksizes;
    return 0;
}

int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo)
{
    BlockDriverState *bs = blk_medium(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    if (!bs->has_geometry) {
        return -ENOTSUP;
    }
    *geo = bs->geometry;
    return 0;
}

bool blk_enable_write_cache(BlockBackend *blk)
{
    return blk->enable_write_cache;
}

void blk_set_enable_write_cache(BlockBackend *blk, bool wce)
{
    blk->enable_write_cache = wce;
}

BlockdevOnError blk_get_on_error(BlockBackend *blk, bool is_read)
{
    return is_read ? blk->on_read_error : blk->on_write_error;
}

void blk_set_on_error(BlockBackend *blk, BlockdevOnError on_read_error,
                      BlockdevOnError on_write_error)
{
    blk->on_read_error = on_read_error;
    blk->on_write_error = on_write_error;
}

void bdrv_standin_set_blocksizes(BlockDriverState *bs, const BlockSizes &bsz)
{
    bs->has_blocksizes = true;
    bs->blocksizes = bsz;
}

void bdrv_standin_set_geometry(BlockDriverState *bs, const HDGeometry &geo)
{
    bs->has_geometry = true;
    bs->geometry = geo;
}

void bdrv_standin_set_medium(BlockDriverState *bs, size_t size, bool read_only)
{
    bs->has_medium = true;
    bs->read_only = read_only;
    bs->medium.assign(size, 0);
    bs->length = size;
}

void bdrv_standin_set_length(BlockDriverState *bs, uint64_t length)
{
    g_assert(bs->has_medium && length >= bs->medium.size());
    bs->length = length;
}

uint8_t *bdrv_standin_medium(BlockDriverState *bs)
{
    return bs->has_medium ? bs->medium.data() : nullptr;
}

int bdrv_standin_write_count(BlockDriverState *bs)
{
    return bs->writes;
}
