// Dirty bitmaps: named records of which byte ranges of a node were written
// since some point, at a fixed granularity.  Every write and discard that
// reaches a node marks its enabled bitmaps; jobs freeze a bitmap behind an
// anonymous successor while they use its contents.
#pragma once

#include "block/block-int.h"
#include "util/hbitmap.h"
#include "zapi-gen/zapi-types-block-core.h"

struct DirtyBitmap {
    // The owning node's bitmap mutex (shared by all its bitmaps).
    ZyvaMutex *mutex;
    HBitmap *bitmap;
    // Held by an operation outside the user's control.
    bool locked;
    // Receives new writes while this one is frozen; non-null means frozen.
    DirtyBitmap *successor;
    char *name;
    int64_t size;
    bool disabled;
    int32_t active_iterators;
    bool readonly;
    bool persistent;
    IListLink<DirtyBitmap> list;
};

struct DirtyBitmapIter {
    HBitmapIter hbi;
    DirtyBitmap *bitmap;
};

void bdrv_dirty_bitmaps_lock(BlockNode *bs);
void bdrv_dirty_bitmaps_unlock(BlockNode *bs);
void bdrv_dirty_bitmap_lock(DirtyBitmap *bitmap);
void bdrv_dirty_bitmap_unlock(DirtyBitmap *bitmap);

DirtyBitmap *bdrv_create_dirty_bitmap(BlockNode *bs, uint32_t granularity, const char *name,
                                      Error **errp);
DirtyBitmap *bdrv_find_dirty_bitmap(BlockNode *bs, const char *name);
DirtyBitmap *bdrv_dirty_bitmap_next(BlockNode *bs, DirtyBitmap *bitmap);
void bdrv_dirty_bitmap_make_anon(DirtyBitmap *bitmap);
void bdrv_release_dirty_bitmap(BlockNode *bs, DirtyBitmap *bitmap);
void bdrv_release_dirty_bitmap_locked(BlockNode *bs, DirtyBitmap *bitmap);
void bdrv_release_named_dirty_bitmaps(BlockNode *bs);
void bdrv_release_persistent_dirty_bitmaps(BlockNode *bs);
void bdrv_remove_persistent_dirty_bitmap(BlockNode *bs, const char *name, Error **errp);

int bdrv_dirty_bitmap_create_successor(BlockNode *bs, DirtyBitmap *bitmap, Error **errp);
void bdrv_dirty_bitmap_enable_successor(DirtyBitmap *bitmap);
DirtyBitmap *bdrv_dirty_bitmap_abdicate(BlockNode *bs, DirtyBitmap *bitmap, Error **errp);
DirtyBitmap *bdrv_reclaim_dirty_bitmap(BlockNode *bs, DirtyBitmap *bitmap, Error **errp);
DirtyBitmap *bdrv_reclaim_dirty_bitmap_locked(BlockNode *bs, DirtyBitmap *bitmap, Error **errp);

void bdrv_enable_dirty_bitmap(DirtyBitmap *bitmap);
void bdrv_disable_dirty_bitmap(DirtyBitmap *bitmap);
void bdrv_dirty_bitmap_set_locked(DirtyBitmap *bitmap, bool value);
bool bdrv_dirty_bitmap_is_locked(DirtyBitmap *bitmap);
void bdrv_dirty_bitmap_set_readonly(DirtyBitmap *bitmap, bool value);
bool bdrv_dirty_bitmap_readonly(const DirtyBitmap *bitmap);
bool bdrv_has_readonly_bitmaps(BlockNode *bs);
void bdrv_dirty_bitmap_set_persistent(DirtyBitmap *bitmap, bool value);
bool bdrv_dirty_bitmap_get_persistent(const DirtyBitmap *bitmap);
bool bdrv_has_changed_persistent_bitmaps(BlockNode *bs);

bool bdrv_dirty_bitmap_frozen(const DirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_enabled(const DirtyBitmap *bitmap);
DirtyBitmapStatus bdrv_dirty_bitmap_status(const DirtyBitmap *bitmap);
const char *bdrv_dirty_bitmap_name(const DirtyBitmap *bitmap);
int64_t bdrv_dirty_bitmap_size(const DirtyBitmap *bitmap);
uint32_t bdrv_dirty_bitmap_granularity(const DirtyBitmap *bitmap);
int64_t bdrv_get_dirty_count(const DirtyBitmap *bitmap);
uint32_t bdrv_get_default_bitmap_granularity(BlockNode *bs);
BlockDirtyInfoList *bdrv_query_dirty_bitmaps(BlockNode *bs);

void bdrv_set_dirty(BlockNode *bs, int64_t offset, int64_t bytes);
void bdrv_set_dirty_bitmap(DirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_set_dirty_bitmap_locked(DirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_reset_dirty_bitmap(DirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_reset_dirty_bitmap_locked(DirtyBitmap *bitmap, int64_t offset, int64_t bytes);
int bdrv_get_dirty_locked(BlockNode *bs, DirtyBitmap *bitmap, int64_t offset);
int64_t bdrv_dirty_bitmap_next_zero(DirtyBitmap *bitmap, uint64_t offset);
void bdrv_clear_dirty_bitmap(DirtyBitmap *bitmap, HBitmap **out);
void bdrv_undo_clear_dirty_bitmap(DirtyBitmap *bitmap, HBitmap *backup);
void bdrv_dirty_bitmap_truncate(BlockNode *bs, int64_t bytes);
char *bdrv_dirty_bitmap_sha256(const DirtyBitmap *bitmap, Error **errp);

DirtyBitmapIter *bdrv_dirty_iter_new(DirtyBitmap *bitmap);
int64_t bdrv_dirty_iter_next(DirtyBitmapIter *iter);
void bdrv_set_dirty_iter(DirtyBitmapIter *iter, int64_t offset);
void bdrv_dirty_iter_free(DirtyBitmapIter *iter);

uint64_t bdrv_dirty_bitmap_serialization_size(const DirtyBitmap *bitmap, uint64_t offset,
                                              uint64_t bytes);
uint64_t bdrv_dirty_bitmap_serialization_align(const DirtyBitmap *bitmap);
void bdrv_dirty_bitmap_serialize_part(const DirtyBitmap *bitmap, uint8_t *buf, uint64_t offset,
                                      uint64_t bytes);
void bdrv_dirty_bitmap_deserialize_part(DirtyBitmap *bitmap, const uint8_t *buf, uint64_t offset,
                                        uint64_t bytes, bool finish);
void bdrv_dirty_bitmap_deserialize_zeroes(DirtyBitmap *bitmap, uint64_t offset, uint64_t bytes,
                                          bool finish);
void bdrv_dirty_bitmap_deserialize_ones(DirtyBitmap *bitmap, uint64_t offset, uint64_t bytes,
                                        bool finish);
void bdrv_dirty_bitmap_deserialize_finish(DirtyBitmap *bitmap);
