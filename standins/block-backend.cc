// Stand-in for the block layer's backends: named handles over real nodes.
// The root is a link with the root role, which holds the backend's
// permissions and names the backend in conflict messages; transfers go
// through the request path.  What backends add beyond that (I/O limits,
// accounting, error policies, device callbacks) comes with the backends.
#include "util/osdep.h"

#include <string>
#include <vector>

#include "block/aio.h"
#include "block/block-int.h"
#include "hw/zdev-core.h"
#include "standins/block-backend.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"

struct BlockBackend {
    std::string name;
    AioContext *ctx;
    BlockChild *root;
    Device *dev;
    int refcnt;
    uint64_t perm;
    uint64_t shared_perm;
    // Inactivated: the root link holds nothing until activation.
    bool disable_perm;
    bool allow_write_beyond_eof;
    int quiesce_counter;
    bool has_dinfo;
    DriveInfo dinfo;
    // Owns dinfo.serial.
    std::string serial;
    bool enable_write_cache;
    BlockdevOnError on_read_error;
    BlockdevOnError on_write_error;
};

namespace {

// Every backend in creation order.
std::vector<BlockBackend *> &all_backends()
{
    static auto *list = new std::vector<BlockBackend *>;
    return *list;
}

// Named backends hold one reference of the registry.
std::vector<BlockBackend *> &named_backends()
{
    static auto *list = new std::vector<BlockBackend *>;
    return *list;
}

BlockBackend *root_blk(BlockChild *child)
{
    return static_cast<BlockBackend *>(child->opaque);
}

void root_inherit_options(int *child_flags, ZDict *child_options, int parent_flags,
                          ZDict *parent_options)
{
    // Nothing is ever opened under a backend's root link.
    abort();
}

const char *root_get_name(BlockChild *child)
{
    return root_blk(child)->name.c_str();
}

char *root_get_parent_desc(BlockChild *child)
{
    BlockBackend *blk = root_blk(child);
    if (!blk->name.empty()) {
        return g_strdup(blk->name.c_str());
    }
    if (blk->dev && blk->dev->id) {
        return g_strdup(blk->dev->id);
    }
    return g_strdup("a block device");
}

void root_drained_begin(BlockChild *child)
{
    root_blk(child)->quiesce_counter++;
}

void root_drained_end(BlockChild *child)
{
    BlockBackend *blk = root_blk(child);
    g_assert(blk->quiesce_counter > 0);
    blk->quiesce_counter--;
}

int root_inactivate(BlockChild *child)
{
    BlockBackend *blk = root_blk(child);
    if (blk->disable_perm) {
        return 0;
    }
    // Only a backend that writes and that nobody uses may refuse.
    bool writes = blk->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED);
    if (!blk->dev && blk->name.empty() && writes) {
        return -EPERM;
    }
    blk->disable_perm = true;
    if (blk->root) {
        bdrv_child_try_set_perm(blk->root, 0, BLK_PERM_ALL, &error_abort);
    }
    return 0;
}

void root_activate(BlockChild *child, Error **errp)
{
    BlockBackend *blk = root_blk(child);
    if (!blk->disable_perm) {
        return;
    }
    blk->disable_perm = false;
    if (bdrv_child_try_set_perm(blk->root, blk->perm, blk->shared_perm, errp) < 0) {
        blk->disable_perm = true;
    }
}

const BlockChildRole child_root = {
    .stay_at_node = false,
    .inherit_options = root_inherit_options,
    .change_media = nullptr,
    .resize = nullptr,
    .get_name = root_get_name,
    .get_parent_desc = root_get_parent_desc,
    .drained_begin = root_drained_begin,
    .drained_end = root_drained_end,
    .activate = root_activate,
    .inactivate = root_inactivate,
    .attach = nullptr,
    .detach = nullptr,
    .update_filename = nullptr,
};

BlockBackend *new_backend(const char *name, uint64_t perm, uint64_t shared_perm)
{
    auto *blk = new BlockBackend{.name = name,
                                 .ctx = zyva_get_aio_context(),
                                 .root = nullptr,
                                 .dev = nullptr,
                                 .refcnt = 1,
                                 .perm = perm,
                                 .shared_perm = shared_perm,
                                 .disable_perm = false,
                                 .allow_write_beyond_eof = false,
                                 .quiesce_counter = 0,
                                 .has_dinfo = false,
                                 .dinfo = {},
                                 .serial = {},
                                 .enable_write_cache = true,
                                 .on_read_error = BLOCKDEV_ON_ERROR_REPORT,
                                 .on_write_error = BLOCKDEV_ON_ERROR_ENOSPC};
    all_backends().push_back(blk);
    return blk;
}

void delete_backend(BlockBackend *blk)
{
    g_assert(!blk->dev);
    if (blk->root) {
        blk_remove_bs(blk);
    }
    auto &list = all_backends();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == blk) {
            list.erase(it);
            break;
        }
    }
    delete blk;
}

// The medium's node when it is there.
BlockNode *blk_medium(BlockBackend *blk)
{
    if (!blk->root || !bdrv_is_inserted(blk->root->bs)) {
        return nullptr;
    }
    return blk->root->bs;
}

int check_byte_request(BlockBackend *blk, int64_t offset, int bytes)
{
    if (bytes < 0) {
        return -EIO;
    }
    BlockNode *bs = blk_medium(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        return -EIO;
    }
    if (!blk->allow_write_beyond_eof) {
        int64_t len = bdrv_getlength(bs);
        if (len < 0) {
            return int(len);
        }
        if (offset > len || len - offset < bytes) {
            return -EIO;
        }
    }
    return 0;
}

} // namespace

BlockBackend *blk_by_name(const char *name)
{
    for (BlockBackend *blk : named_backends()) {
        if (blk->name == name) {
            return blk;
        }
    }
    return nullptr;
}

BlockBackend *blk_next(BlockBackend *blk)
{
    std::vector<BlockBackend *> &all = named_backends();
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

// No backend keeps an I/O status yet: nothing to clear.
void blk_iostatus_reset(BlockBackend *blk) {}

BlockBackend *blk_new(AioContext *ctx, uint64_t perm, uint64_t shared_perm)
{
    return new_backend("", perm, shared_perm);
}

BlockBackend *blk_new_open(const char *filename, const char *reference, ZDict *options, int flags,
                           Error **errp)
{
    uint64_t perm = 0;
    if (!(flags & BDRV_O_NO_IO)) {
        perm |= BLK_PERM_CONSISTENT_READ;
        if (flags & BDRV_O_RDWR) {
            perm |= BLK_PERM_WRITE;
        }
    }
    if (flags & BDRV_O_RESIZE) {
        perm |= BLK_PERM_RESIZE;
    }
    BlockBackend *blk = new_backend("", perm, BLK_PERM_ALL);
    BlockNode *bs = bdrv_open(filename, reference, options, flags, errp);
    if (!bs) {
        blk_unref(blk);
        return nullptr;
    }
    blk->root = bdrv_root_attach_child(bs, "root", &child_root, perm, BLK_PERM_ALL, blk, errp);
    if (!blk->root) {
        bdrv_unref(bs);
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

int blk_insert_bs(BlockBackend *blk, BlockNode *bs, Error **errp)
{
    g_assert(!blk->root);
    bdrv_ref(bs);
    blk->root =
        bdrv_root_attach_child(bs, "root", &child_root, blk->perm, blk->shared_perm, blk, errp);
    if (!blk->root) {
        bdrv_unref(bs);
        return -EPERM;
    }
    return 0;
}

void blk_remove_bs(BlockBackend *blk)
{
    g_assert(blk->root);
    BlockChild *root = blk->root;
    blk->root = nullptr;
    bdrv_root_unref_child(root);
}

void blk_remove_all_bs()
{
    for (BlockBackend *blk : all_backends()) {
        if (blk->root) {
            AioContext *ctx = blk_get_aio_context(blk);
            aio_context_acquire(ctx);
            blk_remove_bs(blk);
            aio_context_release(ctx);
        }
    }
}

void blk_set_allow_write_beyond_eof(BlockBackend *blk, bool allow)
{
    blk->allow_write_beyond_eof = allow;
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
        delete_backend(blk);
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

BlockNode *blk_bs(BlockBackend *blk)
{
    return blk->root ? blk->root->bs : nullptr;
}

AioContext *blk_get_aio_context(BlockBackend *blk)
{
    BlockNode *bs = blk_bs(blk);
    return bs ? bdrv_get_aio_context(bs) : zyva_get_aio_context();
}

void blockdev_auto_del(BlockBackend *blk)
{
    if (!blk->has_dinfo || !blk->dinfo.auto_del) {
        return;
    }
    auto &list = named_backends();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == blk) {
            list.erase(it);
            blk->name.clear();
            blk_unref(blk);
            return;
        }
    }
}

BlockBackend *blk_standin_new(const char *name, BlockNode *bs, const DriveInfo *dinfo)
{
    g_assert(name && *name && !blk_by_name(name));
    BlockBackend *blk = new_backend(name, 0, BLK_PERM_ALL);
    if (dinfo) {
        blk->has_dinfo = true;
        blk->dinfo = *dinfo;
        if (dinfo->serial) {
            blk->serial = dinfo->serial;
            blk->dinfo.serial = blk->serial.data();
        }
    }
    if (bs) {
        blk_insert_bs(blk, bs, &error_abort);
    }
    named_backends().push_back(blk);
    return blk;
}

int64_t blk_getlength(BlockBackend *blk)
{
    BlockNode *bs = blk_medium(blk);
    return bs ? bdrv_getlength(bs) : -ENOMEDIUM;
}

int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp)
{
    if (blk->root && !blk->disable_perm) {
        int ret = bdrv_child_try_set_perm(blk->root, perm, shared_perm, errp);
        if (ret < 0) {
            return ret;
        }
    }
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    return 0;
}

int blk_pread(BlockBackend *blk, int64_t offset, void *buf, int bytes)
{
    int ret = check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    return bdrv_pread(blk->root, offset, buf, bytes);
}

int blk_pwrite(BlockBackend *blk, int64_t offset, const void *buf, int bytes, int flags)
{
    int ret = check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    // The request path asserts the permission: refuse here instead.
    if (!(blk->root->perm & BLK_PERM_WRITE)) {
        return -EPERM;
    }
    struct iovec iov = {.iov_base = const_cast<void *>(buf), .iov_len = size_t(bytes)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    ret = bdrv_prwv_co(blk->root, offset, &qiov, true, BlockRequestFlags(flags));
    return ret < 0 ? ret : bytes;
}

int blk_flush(BlockBackend *blk)
{
    BlockNode *bs = blk_bs(blk);
    return bs ? bdrv_flush(bs) : 0;
}

int blk_pread_unthrottled(BlockBackend *blk, int64_t offset, void *buf, int bytes)
{
    int ret = check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    BlockNode *bs = blk->root->bs;
    bdrv_drained_begin(bs);
    ret = bdrv_pread(blk->root, offset, buf, bytes);
    bdrv_drained_end(bs);
    return ret;
}

void blk_get_total_sectors(BlockBackend *blk, uint64_t *nb_sectors_ptr)
{
    BlockNode *bs = blk_medium(blk);
    if (!bs) {
        *nb_sectors_ptr = 0;
        return;
    }
    bdrv_get_total_sectors(bs, nb_sectors_ptr);
}

void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm)
{
    *perm = blk->perm;
    *shared_perm = blk->shared_perm;
}

int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz)
{
    BlockNode *bs = blk_bs(blk);
    return bs ? bdrv_probe_blocksizes(bs, bsz) : -ENOMEDIUM;
}

int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo)
{
    BlockNode *bs = blk_bs(blk);
    return bs ? bdrv_probe_geometry(bs, geo) : -ENOMEDIUM;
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

// ---- Node walk ----

BlockBackend *bdrv_first_blk(BlockNode *bs)
{
    for (BlockChild *c = bs->parents.first; c; c = c->next_parent.next) {
        if (c->role == &child_root) {
            return root_blk(c);
        }
    }
    return nullptr;
}

bool bdrv_has_blk(BlockNode *bs)
{
    return bdrv_first_blk(bs) != nullptr;
}

namespace {

// The backend after blk in creation order (the first for null).
BlockBackend *next_backend(BlockBackend *blk)
{
    auto &list = all_backends();
    if (!blk) {
        return list.empty() ? nullptr : list.front();
    }
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i] == blk) {
            return i + 1 < list.size() ? list[i + 1] : nullptr;
        }
    }
    return nullptr;
}

} // namespace

BlockNode *bdrv_next(BdrvNextIterator *it)
{
    g_assert(zyva_get_current_aio_context() == zyva_get_aio_context());
    BlockNode *bs = nullptr;
    if (it->phase == 0) {
        BlockBackend *old = it->blk;
        do {
            it->blk = next_backend(it->blk);
            bs = it->blk ? blk_bs(it->blk) : nullptr;
        } while (it->blk && (!bs || bdrv_first_blk(bs) != it->blk));
        if (it->blk) {
            blk_ref(it->blk);
        }
        blk_unref(old);
        if (bs) {
            bdrv_ref(bs);
            bdrv_unref(it->bs);
            it->bs = bs;
            return bs;
        }
        bdrv_unref(it->bs);
        it->bs = nullptr;
        it->phase = 1;
    }

    // Then the nodes the monitor owns that no backend has as its root.
    BlockNode *old_bs = it->bs;
    bs = old_bs ? old_bs->monitor_list.next : monitor_bdrv_states.first;
    while (bs && bdrv_has_blk(bs)) {
        bs = bs->monitor_list.next;
    }
    if (bs) {
        bdrv_ref(bs);
    }
    it->bs = bs;
    bdrv_unref(old_bs);
    return bs;
}

BlockNode *bdrv_first(BdrvNextIterator *it)
{
    *it = {.phase = 0, .blk = nullptr, .bs = nullptr};
    return bdrv_next(it);
}

void bdrv_next_cleanup(BdrvNextIterator *it)
{
    if (it->phase == 0) {
        blk_unref(it->blk);
    }
    bdrv_unref(it->bs);
    *it = {.phase = 0, .blk = nullptr, .bs = nullptr};
}
