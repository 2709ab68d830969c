// The "bochs" format (read-only): growing redolog images, a header, a
// catalog of stored extents, each stored extent a sector bitmap and its
// sectors.
#include "util/osdep.h"

#include "block/block-int.h"
#include "block/image-format.h"
#include "util/coroutine-lock.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"

namespace {

// Recognises and reads growing redolog disk images, in two header versions that keep the disk size
// at different offsets. Opening checks the header, loads the catalog into memory and derives the
// layout of an extent, counted in 512-byte sectors. A read then goes sector by sector: the catalog
// finds the extent, a bit in the extent's bitmap tells whether the sector is stored, and the data
// is read from the file or filled with zeroes. A mutex is held for the whole of each read request.
constexpr const char HEADER_MAGIC[] = "Bochs Virtual HD Image";
constexpr const char REDOLOG_TYPE[] = "Redolog";
constexpr const char GROWING_TYPE[] = "Growing";
constexpr uint32_t HEADER_VERSION = 0x00020000;
constexpr uint32_t HEADER_V1 = 0x00010000;
constexpr uint32_t CATALOG_MAX = 0x100000;
constexpr uint32_t EXTENT_MAX = 0x800000;
constexpr uint32_t CATALOG_UNSTORED = 0xFFFFFFFF;

struct BochsState {
    CoMutex lock;
    // The catalog in host byte order: for each extent of the disk, its slot number in the file or
    // CATALOG_UNSTORED. Null when the catalog is empty.
    uint32_t *catalog_bitmap;
    uint32_t catalog_size;
    // File offset just past the catalog, where slot 0 begins.
    uint32_t data_offset;
    // Sectors taken by the bitmap at the front of each slot; the extent's extent_blocks data
    // sectors follow it.
    uint32_t bitmap_blocks;
    uint32_t extent_blocks;
    uint32_t extent_size;
};

BochsState *state_of(BlockNode *bs)
{
    return static_cast<BochsState *>(bs->opaque);
}

// A NUL-terminated text field equal to want.
bool text_is(const uint8_t *field, size_t width, const char *want)
{
    // strnlen stops at the field's width, so a field without a terminator is not read past its
    // end.
    return strnlen(reinterpret_cast<const char *>(field), width) == strlen(want) &&
           !memcmp(field, want, strlen(want));
}

bool header_ok(const uint8_t *h)
{
    uint32_t version = img_le32(h + 64);
    return text_is(h, 32, HEADER_MAGIC) && text_is(h + 32, 16, REDOLOG_TYPE) &&
           text_is(h + 48, 16, GROWING_TYPE) && (version == HEADER_VERSION || version == HEADER_V1);
}

int bochs_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    (void)filename;
    // The size test comes first, as header_ok reads fixed offsets without checking the buffer's
    // length.
    return buf_size >= 512 && header_ok(buf) ? 100 : 0;
}

// Validates the header before its values are used for division or indexing. Returns 0 or a
// negative errno, and the catalog is freed on errors found after its allocation.
int bochs_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    (void)flags;
    BochsState *s = state_of(bs);
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    if (!bdrv_is_read_only(bs)) {
        error_report("Opening bochs images without an explicit read-only=on option is "
                     "deprecated. Future versions will refuse to open the image instead of "
                     "automatically marking the image read-only.");
        int ret = bdrv_set_read_only(bs, true, errp);
        if (ret < 0) {
            return ret;
        }
    }
    uint8_t h[512];
    int ret = bdrv_pread(bs->file, 0, h, sizeof(h));
    if (ret < 0) {
        return ret;
    }
    if (!header_ok(h)) {
        error_set_generic(errp, "Image not in Bochs format");
        return -EINVAL;
    }
    // Version 1 keeps the 64-bit disk size at offset 84, the other version at 88.
    uint64_t disk_size = img_le32(h + 64) == HEADER_V1 ? img_le64(h + 84) : img_le64(h + 88);
    uint64_t sectors = disk_size / 512;
    // Keeps the size in bytes within a signed 64-bit offset. A trailing part of a sector has
    // already been dropped by the division.
    if (sectors > uint64_t(INT64_MAX) / 512) {
        error_set_generic(errp, "Image not in Bochs format");
        return -EINVAL;
    }
    bs->total_sectors = int64_t(sectors);
    uint32_t header_size = img_le32(h + 68);
    s->catalog_size = img_le32(h + 72);
    if (s->catalog_size > CATALOG_MAX) {
        error_set_generic(errp, "Catalog size is too large");
        return -EFBIG;
    }
    // The catalog is sized from the header: it must be in the file first.
    if (!img_range_in_file(bs->file, header_size, s->catalog_size, 4, &ret)) {
        // A ret of 0 means the check itself worked but the range does not fit; otherwise ret
        // already holds the error to return.
        if (ret == 0) {
            error_set_generic(errp, "Catalog (%u entries) lies past the file end", s->catalog_size);
            ret = -EINVAL;
        }
        return ret;
    }
    if (s->catalog_size) {
        s->catalog_bitmap = static_cast<uint32_t *>(g_try_malloc(size_t(s->catalog_size) * 4));
        if (!s->catalog_bitmap) {
            error_set_generic(errp, "Could not allocate memory for catalog");
            return -ENOMEM;
        }
        // The byte count fits an int, since CATALOG_MAX entries of 4 bytes come to 4 MiB.
        ret = bdrv_pread(bs->file, header_size, s->catalog_bitmap, int(s->catalog_size * 4));
        if (ret < 0) {
            goto fail;
        }
        for (uint32_t i = 0; i < s->catalog_size; i++) {
            // Entries are little-endian in the file and are converted in place.
            s->catalog_bitmap[i] = img_le32(reinterpret_cast<uint8_t *>(&s->catalog_bitmap[i]));
        }
    }
    {
        uint32_t bitmap_size = img_le32(h + 76);
        s->data_offset = header_size + s->catalog_size * 4;
        // Rounds up to whole sectors: 1 byte gives 1, 512 gives 1 and 513 gives 2.
        s->bitmap_blocks = 1 + (bitmap_size - 1) / 512;
        s->extent_blocks = 1 + (img_le32(h + 80) - 1) / 512;
        s->extent_size = img_le32(h + 80);
    }
    // seek_to_sector divides by the extent size, so zero must not get through. This also keeps the
    // divisor of the catalog check below from being zero.
    if (s->extent_size < 512) {
        error_set_generic(errp, "Extent size must be at least 512");
        ret = -EINVAL;
        goto fail;
    }
    if (!is_power_of_2(s->extent_size)) {
        error_set_generic(errp, "Extent size %u is not a power of two", s->extent_size);
        ret = -EINVAL;
        goto fail;
    }
    if (s->extent_size > EXTENT_MAX) {
        error_set_generic(errp, "Extent size %u is too large", s->extent_size);
        ret = -EINVAL;
        goto fail;
    }
    // Guarantees a catalog entry for each sector of the disk, so seek_to_sector can index without
    // a check. With 4096-byte extents, 20 sectors need 3 entries.
    if (s->catalog_size < DIV_ROUND_UP(sectors, uint64_t(s->extent_size / 512))) {
        error_set_generic(errp, "Catalog size is too small for this disk size");
        ret = -EINVAL;
        goto fail;
    }
    zyva_co_mutex_init(&s->lock);
    return 0;

fail:
    g_free(s->catalog_bitmap);
    // Cleared so that a later bochs_close does not free it again.
    s->catalog_bitmap = nullptr;
    return ret;
}

// The file offset of a sector's data, 0 for a sector that reads as
// zeroes, or a negative errno.
int64_t seek_to_sector(BlockNode *bs, int64_t sector_num)
{
    BochsState *s = state_of(bs);
    uint64_t offset = uint64_t(sector_num) * 512;
    uint64_t extent_index = offset / s->extent_size;
    uint64_t extent_offset = (offset % s->extent_size) / 512;
    uint32_t entry = s->catalog_bitmap[extent_index];
    if (entry == CATALOG_UNSTORED) {
        return 0;
    }
    uint64_t bitmap_offset =
        uint64_t(s->data_offset) + 512ULL * entry * (uint64_t(s->extent_blocks) + s->bitmap_blocks);
    uint8_t bitmap_entry;
    // Reads just the one bitmap byte that covers the sector; bitmaps are not cached.
    int ret = bdrv_pread(bs->file, int64_t(bitmap_offset + extent_offset / 8), &bitmap_entry, 1);
    if (ret < 0) {
        return ret;
    }
    if (!((bitmap_entry >> (extent_offset % 8)) & 1)) {
        return 0;
    }
    // Cannot be mistaken for the 0 of an unstored sector, because bitmap_blocks is at least 1.
    return int64_t(bitmap_offset + 512 * (uint64_t(s->bitmap_blocks) + extent_offset));
}

// Works in whole sectors, relying on the alignment set in bochs_refresh_limits. The first error
// ends the loop and is returned, though earlier parts of the buffer may already be filled.
int bochs_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    (void)flags;
    BochsState *s = state_of(bs);
    IOVector local;
    zyva_iovec_init(&local, qiov->niov);
    int ret = 0;
    zyva_co_mutex_lock(&s->lock);
    for (uint64_t done = 0; done < bytes; done += 512) {
        int64_t block_offset = seek_to_sector(bs, int64_t((offset + done) >> BDRV_SECTOR_BITS));
        if (block_offset < 0) {
            ret = int(block_offset);
            break;
        }
        if (block_offset == 0) {
            zyva_iovec_memset(qiov, done, 0, 512);
            continue;
        }
        // The local vector is reused: emptied, then pointed at the 512 bytes of the caller's
        // buffers that belong to this sector.
        zyva_iovec_reset(&local);
        zyva_iovec_concat(&local, qiov, done, 512);
        ret = bdrv_co_preadv(bs->file, block_offset, 512, &local, BlockRequestFlags(0));
        if (ret < 0) {
            break;
        }
    }
    zyva_co_mutex_unlock(&s->lock);
    zyva_iovec_destroy(&local);
    // A successful read may leave a positive value in ret; callers get 0.
    return ret < 0 ? ret : 0;
}

void bochs_refresh_limits(BlockNode *bs, Error **errp)
{
    (void)errp;
    // Has the block layer pass requests in whole sectors, which the loop in bochs_co_preadv
    // depends on.
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

void bochs_close(BlockNode *bs)
{
    BochsState *s = state_of(bs);
    g_free(s->catalog_bitmap);
    s->catalog_bitmap = nullptr;
}

BlockDriver bdrv_bochs = {
    .format_name = "bochs",
    .instance_size = sizeof(BochsState),
    .probe = bochs_probe,
    .open = bochs_open,
    .close = bochs_close,
    .co_preadv = bochs_co_preadv,
    .refresh_limits = bochs_refresh_limits,
    .child_perm = bdrv_format_default_perms,
};

void bdrv_bochs_init()
{
    bdrv_register(&bdrv_bochs);
}

} // namespace

block_init(bdrv_bochs_init);
