// Dirty bitmaps of a node: naming, the per-node list under its mutex,
// enabling, freezing behind a successor, read-only and persistent marks,
// iteration, resize, query and serialisation over HBitmap.
#include "util/osdep.h"

#include "block/dirty-bitmap.h"

#include <algorithm>
#include <cstring>

#include "util/error.h"

namespace {

DirtyBitmap *list_first(BlockNode *bs)
{
    return bs->dirty_bitmaps.first;
}

// Removes one bitmap from the node's list and frees it; the caller holds
// the node's bitmap mutex.
void release_one_locked(DirtyBitmap *bitmap)
{
    g_assert(!bitmap->active_iterators);
    g_assert(!bdrv_dirty_bitmap_frozen(bitmap));
    ilist_remove<&DirtyBitmap::list>(bitmap);
    hbitmap_free(bitmap->bitmap);
    g_free(bitmap->name);
    g_free(bitmap);
}

template <typename Pred> void release_matching(BlockNode *bs, Pred pred)
{
    bdrv_dirty_bitmaps_lock(bs);
    DirtyBitmap *bm = list_first(bs);
    while (bm) {
        DirtyBitmap *next = bm->list.next;
        if (pred(bm)) {
            release_one_locked(bm);
        }
        bm = next;
    }
    bdrv_dirty_bitmaps_unlock(bs);
}

int ctz32(uint32_t v)
{
    return __builtin_ctz(v);
}

} // namespace

void bdrv_dirty_bitmaps_lock(BlockNode *bs)
{
    zyva_mutex_lock(&bs->dirty_bitmap_mutex);
}

void bdrv_dirty_bitmaps_unlock(BlockNode *bs)
{
    zyva_mutex_unlock(&bs->dirty_bitmap_mutex);
}

void bdrv_dirty_bitmap_lock(DirtyBitmap *bitmap)
{
    zyva_mutex_lock(bitmap->mutex);
}

void bdrv_dirty_bitmap_unlock(DirtyBitmap *bitmap)
{
    zyva_mutex_unlock(bitmap->mutex);
}

DirtyBitmap *bdrv_create_dirty_bitmap(BlockNode *bs, uint32_t granularity, const char *name,
                                      Error **errp)
{
    g_assert(is_power_of_2(granularity) && granularity >= BDRV_SECTOR_SIZE);
    if (name && bdrv_find_dirty_bitmap(bs, name)) {
        error_set_generic(errp, "Bitmap already exists: %s", name);
        return nullptr;
    }
    int64_t bitmap_size = bdrv_getlength(bs);
    if (bitmap_size < 0) {
        error_set_errno(errp, int(-bitmap_size), "could not get length of device");
        errno = int(-bitmap_size);
        return nullptr;
    }
    auto *bitmap = g_new0(DirtyBitmap, 1);
    bitmap->mutex = &bs->dirty_bitmap_mutex;
    bitmap->bitmap = hbitmap_alloc(uint64_t(bitmap_size), ctz32(granularity));
    bitmap->size = bitmap_size;
    bitmap->name = g_strdup(name);
    bdrv_dirty_bitmaps_lock(bs);
    ilist_insert_head<&DirtyBitmap::list>(&bs->dirty_bitmaps, bitmap);
    bdrv_dirty_bitmaps_unlock(bs);
    return bitmap;
}

DirtyBitmap *bdrv_find_dirty_bitmap(BlockNode *bs, const char *name)
{
    g_assert(name);
    for (DirtyBitmap *bm = list_first(bs); bm; bm = bm->list.next) {
        if (bm->name && strcmp(name, bm->name) == 0) {
            return bm;
        }
    }
    return nullptr;
}

DirtyBitmap *bdrv_dirty_bitmap_next(BlockNode *bs, DirtyBitmap *bitmap)
{
    return bitmap ? bitmap->list.next : list_first(bs);
}

void bdrv_dirty_bitmap_make_anon(DirtyBitmap *bitmap)
{
    g_assert(!bdrv_dirty_bitmap_frozen(bitmap));
    g_free(bitmap->name);
    bitmap->name = nullptr;
    bitmap->persistent = false;
}

void bdrv_release_dirty_bitmap_locked(BlockNode *bs, DirtyBitmap *bitmap)
{
    bool found = false;
    for (DirtyBitmap *bm = list_first(bs); bm; bm = bm->list.next) {
        if (bm == bitmap) {
            found = true;
            break;
        }
    }
    g_assert(found);
    release_one_locked(bitmap);
}

void bdrv_release_dirty_bitmap(BlockNode *bs, DirtyBitmap *bitmap)
{
    bdrv_dirty_bitmaps_lock(bs);
    bdrv_release_dirty_bitmap_locked(bs, bitmap);
    bdrv_dirty_bitmaps_unlock(bs);
}

void bdrv_release_named_dirty_bitmaps(BlockNode *bs)
{
    release_matching(bs, [](DirtyBitmap *bm) { return bm->name != nullptr; });
}

void bdrv_release_persistent_dirty_bitmaps(BlockNode *bs)
{
    release_matching(bs, [](DirtyBitmap *bm) { return bm->persistent; });
}

void bdrv_remove_persistent_dirty_bitmap(BlockNode *bs, const char *name, Error **errp)
{
    if (bs->drv && bs->drv->remove_persistent_dirty_bitmap) {
        bs->drv->remove_persistent_dirty_bitmap(bs, name, errp);
    }
}

int bdrv_dirty_bitmap_create_successor(BlockNode *bs, DirtyBitmap *bitmap, Error **errp)
{
    if (bdrv_dirty_bitmap_frozen(bitmap)) {
        error_set_generic(errp, "Cannot create a successor for a bitmap that is currently frozen");
        return -1;
    }
    DirtyBitmap *child =
        bdrv_create_dirty_bitmap(bs, bdrv_dirty_bitmap_granularity(bitmap), nullptr, errp);
    if (!child) {
        return -1;
    }
    child->disabled = bitmap->disabled;
    bitmap->successor = child;
    return 0;
}

void bdrv_dirty_bitmap_enable_successor(DirtyBitmap *bitmap)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bitmap->successor->disabled = false;
    bdrv_dirty_bitmap_unlock(bitmap);
}

DirtyBitmap *bdrv_dirty_bitmap_abdicate(BlockNode *bs, DirtyBitmap *bitmap, Error **errp)
{
    DirtyBitmap *successor = bitmap->successor;
    if (!successor) {
        error_set_generic(errp, "Cannot relinquish control if there's no successor present");
        return nullptr;
    }
    successor->name = bitmap->name;
    bitmap->name = nullptr;
    successor->persistent = bitmap->persistent;
    bitmap->persistent = false;
    bitmap->successor = nullptr;
    bdrv_release_dirty_bitmap(bs, bitmap);
    return successor;
}

DirtyBitmap *bdrv_reclaim_dirty_bitmap_locked(BlockNode *bs, DirtyBitmap *parent, Error **errp)
{
    DirtyBitmap *successor = parent->successor;
    if (!successor) {
        error_set_generic(errp, "Cannot reclaim a successor when none is present");
        return nullptr;
    }
    if (!hbitmap_merge(parent->bitmap, successor->bitmap)) {
        error_set_generic(errp, "Merging of parent and successor bitmap failed");
        return nullptr;
    }
    parent->successor = nullptr;
    bdrv_release_dirty_bitmap_locked(bs, successor);
    return parent;
}

DirtyBitmap *bdrv_reclaim_dirty_bitmap(BlockNode *bs, DirtyBitmap *parent, Error **errp)
{
    bdrv_dirty_bitmap_lock(parent);
    DirtyBitmap *ret = bdrv_reclaim_dirty_bitmap_locked(bs, parent, errp);
    bdrv_dirty_bitmap_unlock(parent);
    return ret;
}

void bdrv_enable_dirty_bitmap(DirtyBitmap *bitmap)
{
    g_assert(!bdrv_dirty_bitmap_frozen(bitmap));
    bitmap->disabled = false;
}

void bdrv_disable_dirty_bitmap(DirtyBitmap *bitmap)
{
    g_assert(!bdrv_dirty_bitmap_frozen(bitmap));
    bitmap->disabled = true;
}

void bdrv_dirty_bitmap_set_locked(DirtyBitmap *bitmap, bool value)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bitmap->locked = value;
    bdrv_dirty_bitmap_unlock(bitmap);
}

bool bdrv_dirty_bitmap_is_locked(DirtyBitmap *bitmap)
{
    return bitmap->locked;
}

void bdrv_dirty_bitmap_set_readonly(DirtyBitmap *bitmap, bool value)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bitmap->readonly = value;
    bdrv_dirty_bitmap_unlock(bitmap);
}

bool bdrv_dirty_bitmap_readonly(const DirtyBitmap *bitmap)
{
    return bitmap->readonly;
}

bool bdrv_has_readonly_bitmaps(BlockNode *bs)
{
    for (DirtyBitmap *bm = list_first(bs); bm; bm = bm->list.next) {
        if (bm->readonly) {
            return true;
        }
    }
    return false;
}

void bdrv_dirty_bitmap_set_persistent(DirtyBitmap *bitmap, bool value)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bitmap->persistent = value;
    bdrv_dirty_bitmap_unlock(bitmap);
}

bool bdrv_dirty_bitmap_get_persistent(const DirtyBitmap *bitmap)
{
    return bitmap->persistent;
}

bool bdrv_has_changed_persistent_bitmaps(BlockNode *bs)
{
    for (DirtyBitmap *bm = list_first(bs); bm; bm = bm->list.next) {
        if (bm->persistent && !bm->readonly) {
            return true;
        }
    }
    return false;
}

bool bdrv_dirty_bitmap_frozen(const DirtyBitmap *bitmap)
{
    return bitmap->successor != nullptr;
}

bool bdrv_dirty_bitmap_enabled(const DirtyBitmap *bitmap)
{
    return !bitmap->disabled && !bdrv_dirty_bitmap_frozen(bitmap);
}

DirtyBitmapStatus bdrv_dirty_bitmap_status(const DirtyBitmap *bitmap)
{
    if (bdrv_dirty_bitmap_frozen(bitmap)) {
        return DIRTY_BITMAP_STATUS_FROZEN;
    }
    if (bitmap->locked) {
        return DIRTY_BITMAP_STATUS_LOCKED;
    }
    if (!bdrv_dirty_bitmap_enabled(bitmap)) {
        return DIRTY_BITMAP_STATUS_DISABLED;
    }
    return DIRTY_BITMAP_STATUS_ACTIVE;
}

const char *bdrv_dirty_bitmap_name(const DirtyBitmap *bitmap)
{
    return bitmap->name;
}

int64_t bdrv_dirty_bitmap_size(const DirtyBitmap *bitmap)
{
    return bitmap->size;
}

uint32_t bdrv_dirty_bitmap_granularity(const DirtyBitmap *bitmap)
{
    return uint32_t(1) << hbitmap_granularity(bitmap->bitmap);
}

int64_t bdrv_get_dirty_count(const DirtyBitmap *bitmap)
{
    return int64_t(hbitmap_count(bitmap->bitmap));
}

uint32_t bdrv_get_default_bitmap_granularity(BlockNode *bs)
{
    BlockDriverInfo bdi = {};
    if (bdrv_get_info(bs, &bdi) >= 0 && bdi.cluster_size > 0) {
        return uint32_t(std::clamp<int32_t>(bdi.cluster_size, 4096, 65536));
    }
    return 65536;
}

BlockDirtyInfoList *bdrv_query_dirty_bitmaps(BlockNode *bs)
{
    BlockDirtyInfoList *list = nullptr;
    BlockDirtyInfoList **plist = &list;
    bdrv_dirty_bitmaps_lock(bs);
    for (DirtyBitmap *bm = list_first(bs); bm; bm = bm->list.next) {
        auto *info = g_new0(BlockDirtyInfo, 1);
        info->count = bdrv_get_dirty_count(bm);
        info->granularity = bdrv_dirty_bitmap_granularity(bm);
        info->has_name = bm->name != nullptr;
        info->name = g_strdup(bm->name);
        info->status = bdrv_dirty_bitmap_status(bm);
        auto *entry = g_new0(BlockDirtyInfoList, 1);
        entry->value = info;
        *plist = entry;
        plist = &entry->next;
    }
    bdrv_dirty_bitmaps_unlock(bs);
    return list;
}

void bdrv_set_dirty(BlockNode *bs, int64_t offset, int64_t bytes)
{
    if (ilist_empty(&bs->dirty_bitmaps) || bytes <= 0) {
        return;
    }
    bdrv_dirty_bitmaps_lock(bs);
    for (DirtyBitmap *bm = list_first(bs); bm; bm = bm->list.next) {
        if (!bdrv_dirty_bitmap_enabled(bm)) {
            continue;
        }
        g_assert(!bm->readonly);
        // A write may reach beyond a bitmap that has not followed a resize yet.
        int64_t end = std::min(offset + bytes, bm->size);
        if (end > offset) {
            hbitmap_set(bm->bitmap, uint64_t(offset), uint64_t(end - offset));
        }
    }
    bdrv_dirty_bitmaps_unlock(bs);
}

void bdrv_set_dirty_bitmap_locked(DirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    g_assert(bdrv_dirty_bitmap_enabled(bitmap));
    g_assert(!bitmap->readonly);
    hbitmap_set(bitmap->bitmap, uint64_t(offset), uint64_t(bytes));
}

void bdrv_set_dirty_bitmap(DirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bdrv_set_dirty_bitmap_locked(bitmap, offset, bytes);
    bdrv_dirty_bitmap_unlock(bitmap);
}

void bdrv_reset_dirty_bitmap_locked(DirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    g_assert(bdrv_dirty_bitmap_enabled(bitmap));
    g_assert(!bitmap->readonly);
    hbitmap_reset(bitmap->bitmap, uint64_t(offset), uint64_t(bytes));
}

void bdrv_reset_dirty_bitmap(DirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bdrv_reset_dirty_bitmap_locked(bitmap, offset, bytes);
    bdrv_dirty_bitmap_unlock(bitmap);
}

int bdrv_get_dirty_locked(BlockNode *, DirtyBitmap *bitmap, int64_t offset)
{
    if (!bitmap) {
        return 0;
    }
    return hbitmap_get(bitmap->bitmap, uint64_t(offset)) ? 1 : 0;
}

int64_t bdrv_dirty_bitmap_next_zero(DirtyBitmap *bitmap, uint64_t offset)
{
    return hbitmap_next_zero(bitmap->bitmap, offset);
}

void bdrv_clear_dirty_bitmap(DirtyBitmap *bitmap, HBitmap **out)
{
    g_assert(bdrv_dirty_bitmap_enabled(bitmap));
    g_assert(!bitmap->readonly);
    bdrv_dirty_bitmap_lock(bitmap);
    if (!out) {
        hbitmap_reset_all(bitmap->bitmap);
    } else {
        HBitmap *backup = bitmap->bitmap;
        bitmap->bitmap = hbitmap_alloc(uint64_t(bitmap->size), hbitmap_granularity(backup));
        *out = backup;
    }
    bdrv_dirty_bitmap_unlock(bitmap);
}

void bdrv_undo_clear_dirty_bitmap(DirtyBitmap *bitmap, HBitmap *backup)
{
    g_assert(bdrv_dirty_bitmap_enabled(bitmap));
    g_assert(!bitmap->readonly);
    HBitmap *tmp = bitmap->bitmap;
    bitmap->bitmap = backup;
    hbitmap_free(tmp);
}

void bdrv_dirty_bitmap_truncate(BlockNode *bs, int64_t bytes)
{
    bdrv_dirty_bitmaps_lock(bs);
    for (DirtyBitmap *bm = list_first(bs); bm; bm = bm->list.next) {
        g_assert(!bdrv_dirty_bitmap_frozen(bm));
        g_assert(!bm->active_iterators);
        hbitmap_truncate(bm->bitmap, uint64_t(bytes));
        bm->size = bytes;
    }
    bdrv_dirty_bitmaps_unlock(bs);
}

char *bdrv_dirty_bitmap_sha256(const DirtyBitmap *bitmap, Error **errp)
{
    return hbitmap_digest(bitmap->bitmap, errp);
}

DirtyBitmapIter *bdrv_dirty_iter_new(DirtyBitmap *bitmap)
{
    auto *iter = g_new0(DirtyBitmapIter, 1);
    hbitmap_iter_init(&iter->hbi, bitmap->bitmap, 0);
    iter->bitmap = bitmap;
    bitmap->active_iterators++;
    return iter;
}

int64_t bdrv_dirty_iter_next(DirtyBitmapIter *iter)
{
    return hbitmap_iter_next(&iter->hbi);
}

void bdrv_set_dirty_iter(DirtyBitmapIter *iter, int64_t offset)
{
    hbitmap_iter_init(&iter->hbi, iter->hbi.hb, uint64_t(offset));
}

void bdrv_dirty_iter_free(DirtyBitmapIter *iter)
{
    if (!iter) {
        return;
    }
    g_assert(iter->bitmap->active_iterators > 0);
    iter->bitmap->active_iterators--;
    g_free(iter);
}

uint64_t bdrv_dirty_bitmap_serialization_size(const DirtyBitmap *bitmap, uint64_t offset,
                                              uint64_t bytes)
{
    return hbitmap_serialization_size(bitmap->bitmap, offset, bytes);
}

uint64_t bdrv_dirty_bitmap_serialization_align(const DirtyBitmap *bitmap)
{
    return hbitmap_serialization_align(bitmap->bitmap);
}

void bdrv_dirty_bitmap_serialize_part(const DirtyBitmap *bitmap, uint8_t *buf, uint64_t offset,
                                      uint64_t bytes)
{
    hbitmap_serialize_part(bitmap->bitmap, buf, offset, bytes);
}

void bdrv_dirty_bitmap_deserialize_part(DirtyBitmap *bitmap, const uint8_t *buf, uint64_t offset,
                                        uint64_t bytes, bool finish)
{
    hbitmap_deserialize_part(bitmap->bitmap, buf, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_zeroes(DirtyBitmap *bitmap, uint64_t offset, uint64_t bytes,
                                          bool finish)
{
    hbitmap_deserialize_zeroes(bitmap->bitmap, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_ones(DirtyBitmap *bitmap, uint64_t offset, uint64_t bytes,
                                        bool finish)
{
    hbitmap_deserialize_ones(bitmap->bitmap, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_finish(DirtyBitmap *bitmap)
{
    hbitmap_deserialize_finish(bitmap->bitmap);
}
