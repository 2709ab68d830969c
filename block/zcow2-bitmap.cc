// zcow2 persistent dirty bitmaps: the bitmap directory named by the bitmaps
// header extension, the bitmap tables and their data clusters.
//
// A bitmap loaded by a writable node is marked "in use" on disk while the
// node runs, so that a bitmap found in use at open is known to have missed
// writes and is left alone (neither loaded nor reported).  Close,
// inactivation and a switch to read-only write every persistent bitmap to
// fresh clusters and replace the directory with the in-use flags clear.
// While the directory is rewritten in place, autoclear bit 0 is clear on
// disk: a program that stops in between leaves bitmaps that every reader
// takes as inconsistent, never half-written ones taken as valid.
//
// The directory is not cached: every operation reads it afresh.  Image
// files are outside input: a directory, table or data cluster that lies
// outside the file, or an entry that breaks a rule, is an error with a
// message, never an assertion.
#include "util/osdep.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "block/dirty-bitmap.h"
#include "block/zcow2.h"
#include "util/bitops.h"
#include "util/cutils.h"
#include "util/error.h"

namespace {

// Limits and layout of a directory entry and of a bitmap table.
constexpr uint64_t BME_MAX_TABLE_SIZE = 0x8000000;
// Limits the serialised bitmap, that is table entries times cluster size, to 512 MiB. With 64 KiB
// clusters this allows at most 8192 table entries, far fewer than the limit on the table itself.
constexpr uint64_t BME_MAX_PHYS_SIZE = 0x20000000;
// Granularity is stored as a power of two, so the range from 9 to 31 means 512 bytes to 2 GiB of
// disk per bit.
constexpr int BME_MAX_GRANULARITY_BITS = 31;
constexpr int BME_MIN_GRANULARITY_BITS = 9;
constexpr uint32_t BME_MAX_NAME_SIZE = 1023;

constexpr uint32_t BME_FLAG_IN_USE = 1u << 0;
constexpr uint32_t BME_FLAG_AUTO = 1u << 1;
constexpr uint32_t BME_RESERVED_FLAGS = ~(BME_FLAG_IN_USE | BME_FLAG_AUTO);

// The three masks split a 64-bit table entry without overlap: bit 0 is the all-ones flag, bits 9
// to 55 hold the cluster offset, and bits 1 to 8 and 56 to 63 must be zero.
constexpr uint64_t BME_TABLE_ENTRY_RESERVED_MASK = 0xff000000000001feULL;
constexpr uint64_t BME_TABLE_ENTRY_OFFSET_MASK = 0x00fffffffffffe00ULL;
constexpr uint64_t BME_TABLE_ENTRY_FLAG_ALL_ONES = 1;

constexpr uint8_t BT_DIRTY_TRACKING_BITMAP = 1;

// The bytes before the name: table offset 8, table size 4, flags 4, type 1, granularity 1, name
// size 2 and extra data size 4.
constexpr size_t DIR_ENTRY_FIXED_SIZE = 24;
static_assert(ZCOW2_MAX_BITMAP_DIRECTORY_SIZE == 67107840);

// One directory entry in host order.
struct Zcow2BitmapRecord {
    uint64_t table_offset;
    // Counts table entries, each 8 bytes on disk and standing for one cluster of bitmap data, not
    // bytes.
    uint32_t table_size;
    uint32_t flags;
    uint8_t granularity_bits;
    std::string name;
    // Set only while storing.
    DirtyBitmap *dirty_bitmap = nullptr;
};

// The directory in its on-disk order.
using Zcow2BitmapList = std::vector<Zcow2BitmapRecord>;

// Entries are padded to a multiple of 8 bytes. A 5-character name without extra data gives 24 + 5
// = 29, rounded up to 32. Reading, writing and the directory size limits all use this one sum and
// have to agree.
uint64_t dir_entry_size(size_t name_size, size_t extra_data_size)
{
    return ROUND_UP(DIR_ENTRY_FIXED_SIZE + name_size + extra_data_size, 8);
}

// An inactive node counts as not writable even when it wasn't opened read-only.
bool can_write(BlockNode *bs)
{
    return !bdrv_is_read_only(bs) && !(bdrv_get_flags(bs) & BDRV_O_INACTIVE);
}

// Whether [offset, offset + len) lies inside the image file.
bool in_file(BlockNode *bs, uint64_t offset, uint64_t len)
{
    int64_t file_len = bdrv_getlength(bs->file->bs);
    // The length is compared with what is left after the offset rather than added to it, so huge
    // values read from the image can't wrap around and pass. A failed length query counts as
    // outside the file.
    return file_len >= 0 && offset <= uint64_t(file_len) && len <= uint64_t(file_len) - offset;
}

// The disk bytes one data cluster of a bitmap describes.
uint64_t bytes_covered_by_cluster(const Zcow2State *s, int granularity_bits)
{
    // Each bit covers one granule. With 64 KiB clusters and granularity bits 16, a cluster holds
    // 524288 bits and describes 524288 * 64 KiB = 32 GiB of disk.
    return (uint64_t(s->cluster_size) * 8) << granularity_bits;
}

// The rules every entry obeys, on the host-order fields; 0 or -EINVAL (or
// the error of the disk's length).
int check_dir_entry(BlockNode *bs, uint64_t table_offset, uint64_t table_size, uint32_t flags,
                    uint8_t type, int granularity_bits, uint64_t name_size)
{
    Zcow2State *s = zcow2_state(bs);
    if (table_offset == 0 || offset_into_cluster(s, int64_t(table_offset)) ||
        table_size == 0 || table_size > BME_MAX_TABLE_SIZE || (flags & BME_RESERVED_FLAGS) ||
        type != BT_DIRTY_TRACKING_BITMAP || granularity_bits < BME_MIN_GRANULARITY_BITS ||
        granularity_bits > BME_MAX_GRANULARITY_BITS || name_size > BME_MAX_NAME_SIZE) {
        return -EINVAL;
    }
    // The table size has already been limited to 2^27 entries, so this product fits easily in 64
    // bits.
    uint64_t phys_bitmap_bytes = table_size * uint64_t(s->cluster_size);
    if (phys_bitmap_bytes > BME_MAX_PHYS_SIZE) {
        return -EINVAL;
    }
    // This is the length of the virtual disk, not of the image file. The table must be large
    // enough to describe the whole disk: a single 64 KiB cluster at granularity bits 16 is refused
    // for a disk larger than 32 GiB.
    int64_t len = bdrv_getlength(bs);
    if (len < 0) {
        return int(len);
    }
    // At most 2^29 * 8 << 31 = 2^63: no overflow.
    if (uint64_t(len) > ((phys_bitmap_bytes * 8) << granularity_bits)) {
        return -EINVAL;
    }
    return 0;
}

bool check_table_entry(const Zcow2State *s, uint64_t entry)
{
    if (entry & BME_TABLE_ENTRY_RESERVED_MASK) {
        return false;
    }
    // An entry is one of three things: zero for an all-clear range, just the flag for an all-dirty
    // range, or a cluster-aligned offset with the flag clear. An offset together with the flag
    // contradicts itself and is refused.
    uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
    if (offset != 0 && ((entry & BME_TABLE_ENTRY_FLAG_ALL_ONES) ||
                        offset_into_cluster(s, int64_t(offset)))) {
        return false;
    }
    return true;
}

// Reads and parses the directory; nothing on failure, with *errp set.
std::optional<Zcow2BitmapList> bitmap_list_load(BlockNode *bs, uint64_t offset, uint64_t size,
                                                Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    if (size == 0) {
        error_set_generic(errp, "Requested bitmap directory size is zero");
        return std::nullopt;
    }
    if (size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        error_set_generic(errp, "Requested bitmap directory size is too big");
        return std::nullopt;
    }
    // The size comes from the image, so a failed allocation is reported as an error instead of
    // ending the program.
    auto *dir = static_cast<uint8_t *>(g_try_malloc(size));
    if (!dir) {
        error_set_generic(errp, "Failed to allocate space for bitmap directory");
        return std::nullopt;
    }
    // Past the end of the file there is nothing to read.
    int ret = in_file(bs, offset, size) ? bdrv_pread(bs->file, int64_t(offset), dir, int(size))
                                        : -EINVAL;
    if (ret < 0) {
        error_set_errno(errp, -ret, "Failed to read bitmap directory");
        g_free(dir);
        return std::nullopt;
    }

    Zcow2BitmapList list;
    uint64_t pos = 0;
    uint32_t count = 0;
    // Holds the message for a structural fault, so those cases leave the loop and share one
    // cleanup at the end.
    const char *broken = nullptr;
    while (pos < size) {
        if (size - pos < DIR_ENTRY_FIXED_SIZE) {
            broken = "Broken bitmap directory";
            break;
        }
        // Counted before the entry is parsed, so the list can't grow beyond the number the header
        // extension gives.
        if (++count > s->nb_bitmaps) {
            broken = "More bitmaps found than specified in header extension";
            break;
        }
        const uint8_t *e = dir + pos;
        uint64_t table_offset = zc_be64(e);
        uint32_t table_size = zc_be32(e + 8);
        uint32_t flags = zc_be32(e + 12);
        uint8_t type = e[16];
        uint8_t granularity_bits = e[17];
        uint16_t name_size = zc_be16(e + 18);
        uint32_t extra_data_size = zc_be32(e + 20);
        // Name and extra data are measured against the rest of the buffer before the name is used,
        // so the name bytes are known to lie inside it. An entry takes at least 24 bytes, so pos
        // moves forward on each round and the loop ends.
        uint64_t entry_size = dir_entry_size(name_size, extra_data_size);
        if (entry_size > size - pos) {
            broken = "Broken bitmap directory";
            break;
        }
        if (extra_data_size != 0) {
            broken = "Bitmap extra data is not supported";
            break;
        }
        const char *name = reinterpret_cast<const char *>(e + DIR_ENTRY_FIXED_SIZE);
        ret = check_dir_entry(bs, table_offset, table_size, flags, type, granularity_bits,
                              name_size);
        if (ret < 0) {
            // The name on disk has no terminating zero, so its length is passed explicitly. It
            // points into dir, which is why the buffer is freed only after the message has been
            // built.
            error_set_generic(errp, "Bitmap '%.*s' doesn't satisfy the constraints",
                              int(name_size), name);
            g_free(dir);
            return std::nullopt;
        }
        list.push_back({.table_offset = table_offset,
                        .table_size = table_size,
                        .flags = flags,
                        .granularity_bits = granularity_bits,
                        .name = std::string(name, name_size)});
        pos += entry_size;
    }
    if (!broken && count < s->nb_bitmaps) {
        broken = "Less bitmaps found than specified in header extension";
    }
    if (!broken && pos != size) {
        broken = "Broken bitmap directory";
    }
    g_free(dir);
    if (broken) {
        error_set_generic(errp, "%s", broken);
        return std::nullopt;
    }
    return list;
}

// The bitmap table of a record in host order, every entry checked; nothing
// with *ret set to the error.
std::optional<std::vector<uint64_t>> bitmap_table_load(BlockNode *bs,
                                                       const Zcow2BitmapRecord &bm, int *ret)
{
    Zcow2State *s = zcow2_state(bs);
    // A record that passed check_dir_entry has at most 2^27 entries, so this is at most 2^30 bytes
    // and fits the int length passed to the read.
    uint64_t bytes = uint64_t(bm.table_size) * sizeof(uint64_t);
    std::vector<uint64_t> table;
    if (!in_file(bs, bm.table_offset, bytes)) {
        *ret = -EINVAL;
        return std::nullopt;
    }
    auto *raw = static_cast<uint8_t *>(g_try_malloc(bytes));
    if (!raw) {
        *ret = -ENOMEM;
        return std::nullopt;
    }
    *ret = bdrv_pread(bs->file, int64_t(bm.table_offset), raw, int(bytes));
    if (*ret < 0) {
        g_free(raw);
        return std::nullopt;
    }
    // The caller gets the table only when each entry has passed, so neither loading nor freeing
    // ever acts on part of a bad table.
    table.resize(bm.table_size);
    for (uint32_t i = 0; i < bm.table_size; i++) {
        table[i] = zc_be64(raw + 8 * i);
        if (!check_table_entry(s, table[i])) {
            g_free(raw);
            *ret = -EINVAL;
            return std::nullopt;
        }
    }
    g_free(raw);
    *ret = 0;
    return table;
}

// Frees every data cluster a host-order table lists.
void free_data_clusters(BlockNode *bs, const std::vector<uint64_t> &table)
{
    Zcow2State *s = zcow2_state(bs);
    for (uint64_t entry : table) {
        uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
        // Entries without an offset, whether all clear or all ones, own no cluster.
        if (offset) {
            zcow2_free_clusters(bs, int64_t(offset), s->cluster_size, ZCOW2_DISCARD_OTHER);
        }
    }
}

// Frees a stored bitmap: its data clusters and its table.
void free_bitmap_clusters(BlockNode *bs, const Zcow2BitmapRecord &bm)
{
    int ret;
    // The data clusters are known only from the table. If that can't be read or has a bad entry,
    // nothing is freed, not even the table itself, and the caller isn't told.
    std::optional<std::vector<uint64_t>> table = bitmap_table_load(bs, bm, &ret);
    if (!table) {
        return;
    }
    free_data_clusters(bs, *table);
    zcow2_free_clusters(bs, int64_t(bm.table_offset),
                        int64_t(bm.table_size) * int64_t(sizeof(uint64_t)), ZCOW2_DISCARD_OTHER);
}

// The number of table entries a bitmap's whole serialised form needs.
uint64_t bitmap_table_size_for(const Zcow2State *s, const DirtyBitmap *bitmap)
{
    // For a 100 GiB disk at 64 KiB granularity there are 1638400 bits, or 204800 bytes. That is
    // 3.125 clusters of 64 KiB, rounded up to 4 table entries.
    uint64_t bytes =
        bdrv_dirty_bitmap_serialization_size(bitmap, 0, uint64_t(bdrv_dirty_bitmap_size(bitmap)));
    return size_to_clusters(s, bytes);
}

int load_bitmap_data(BlockNode *bs, const std::vector<uint64_t> &table, DirtyBitmap *bitmap)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t bm_size = uint64_t(bdrv_dirty_bitmap_size(bitmap));
    // The table must have exactly the size this bitmap needs. check_dir_entry only makes sure it
    // isn't too small, so a table that is too long is caught here.
    if (bitmap_table_size_for(s, bitmap) != table.size()) {
        return -EINVAL;
    }
    uint64_t limit = bytes_covered_by_cluster(s, ctz32(bdrv_dirty_bitmap_granularity(bitmap)));
    auto *buf = static_cast<uint8_t *>(g_malloc(size_t(s->cluster_size)));
    int ret = 0;
    uint64_t offset = 0;
    // Entry i describes the range from i * limit on, and the last range may be shorter. A 100 GiB
    // disk with 32 GiB per cluster is filled in pieces of 32, 32, 32 and 4 GiB.
    for (size_t i = 0; i < table.size() && offset < bm_size; i++, offset += limit) {
        uint64_t count = std::min(bm_size - offset, limit);
        uint64_t data_offset = table[i] & BME_TABLE_ENTRY_OFFSET_MASK;
        if (data_offset == 0) {
            if (table[i] & BME_TABLE_ENTRY_FLAG_ALL_ONES) {
                bdrv_dirty_bitmap_deserialize_ones(bitmap, offset, count, false);
            }
            // Otherwise the range stays clear, as a new bitmap is.
            continue;
        }
        if (!in_file(bs, data_offset, uint64_t(s->cluster_size))) {
            ret = -EINVAL;
            break;
        }
        ret = bdrv_pread(bs->file, int64_t(data_offset), buf, s->cluster_size);
        if (ret < 0) {
            break;
        }
        // A successful read may leave a positive value in ret, while this function reports success
        // as 0.
        ret = 0;
        bdrv_dirty_bitmap_deserialize_part(bitmap, buf, offset, count, false);
    }
    // The calls in the loop pass false to put off the finishing work, which is done once here. A
    // failed read gets here too, before the caller releases the bitmap.
    bdrv_dirty_bitmap_deserialize_finish(bitmap);
    g_free(buf);
    return ret;
}

DirtyBitmap *load_bitmap(BlockNode *bs, const Zcow2BitmapRecord &bm, Error **errp)
{
    const char *name = bm.name.c_str();
    // An in-use bitmap may have missed writes, and loading it would present stale data as valid.
    // zcow2_load_dirty_bitmaps skips such entries before calling, so this keeps the rule for other
    // callers.
    if (bm.flags & BME_FLAG_IN_USE) {
        error_set_generic(errp, "Bitmap '%s' is in use", name);
        return nullptr;
    }
    int ret;
    std::optional<std::vector<uint64_t>> table = bitmap_table_load(bs, bm, &ret);
    if (!table) {
        error_set_errno(errp, -ret, "Could not read bitmap_table table from image for bitmap '%s'",
                        name);
        return nullptr;
    }
    DirtyBitmap *bitmap =
        bdrv_create_dirty_bitmap(bs, uint32_t(1) << bm.granularity_bits, name, errp);
    if (!bitmap) {
        return nullptr;
    }
    ret = load_bitmap_data(bs, *table, bitmap);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not read bitmap '%s' from image", name);
        // The partly filled bitmap is already attached to the node, so it has to be released. The
        // caller gets either a complete bitmap or null.
        bdrv_release_dirty_bitmap(bs, bitmap);
        return nullptr;
    }
    return bitmap;
}

// Writes a list as a directory, in place over the current one or to new
// clusters; the offset and size written come back.
int bitmap_list_store(BlockNode *bs, const Zcow2BitmapList &list, uint64_t *offset,
                      uint64_t *size, bool in_place)
{
    uint64_t dir_size = 0;
    for (const Zcow2BitmapRecord &bm : list) {
        dir_size += dir_entry_size(bm.name.size(), 0);
    }
    if (dir_size == 0 || dir_size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        return -EINVAL;
    }
    // Writing over the old directory is allowed only when the new one takes exactly as many bytes.
    // Otherwise it could run past the old clusters or leave the size in the header wrong.
    if (in_place && (*size != dir_size || *offset == 0)) {
        return -EINVAL;
    }

    // Padding bytes are written as zeroes.
    auto *dir = static_cast<uint8_t *>(g_try_malloc0(dir_size));
    if (!dir) {
        return -ENOMEM;
    }
    uint8_t *e = dir;
    for (const Zcow2BitmapRecord &bm : list) {
        // The rules applied on reading are applied before writing as well. This also stops a
        // record whose table hasn't been stored yet, since its table offset is still 0.
        int ret = check_dir_entry(bs, bm.table_offset, bm.table_size, bm.flags,
                                  BT_DIRTY_TRACKING_BITMAP, bm.granularity_bits, bm.name.size());
        if (ret < 0) {
            g_free(dir);
            return -EINVAL;
        }
        zc_put_be64(e, bm.table_offset);
        zc_put_be32(e + 8, bm.table_size);
        zc_put_be32(e + 12, bm.flags);
        e[16] = BT_DIRTY_TRACKING_BITMAP;
        e[17] = bm.granularity_bits;
        zc_put_be16(e + 18, uint16_t(bm.name.size()));
        zc_put_be32(e + 20, 0);
        memcpy(e + DIR_ENTRY_FIXED_SIZE, bm.name.data(), bm.name.size());
        e += dir_entry_size(bm.name.size(), 0);
    }

    int64_t dir_offset = int64_t(*offset);
    if (!in_place) {
        dir_offset = zcow2_alloc_clusters(bs, dir_size);
        if (dir_offset < 0) {
            g_free(dir);
            return int(dir_offset);
        }
    }
    // Runs for both kinds of write, before any byte reaches the file. On a failure only newly
    // allocated clusters are freed, because in place the clusters still belong to the current
    // directory. The caller's offset and size change only on success.
    int ret = zcow2_pre_write_overlap_check(bs, 0, dir_offset, int64_t(dir_size));
    if (ret >= 0) {
        ret = bdrv_pwrite(bs->file, dir_offset, dir, int(dir_size));
    }
    g_free(dir);
    if (ret < 0) {
        if (!in_place) {
            zcow2_free_clusters(bs, dir_offset, int64_t(dir_size), ZCOW2_DISCARD_OTHER);
        }
        return ret;
    }
    *offset = uint64_t(dir_offset);
    *size = dir_size;
    return 0;
}

// The flush makes this an ordering point: whatever the callers write next comes after the header
// and earlier writes have been flushed. Both directory updates build their sequence of steps on
// that.
int update_header_and_flush(BlockNode *bs)
{
    int ret = zcow2_update_header(bs);
    if (ret < 0) {
        return ret;
    }
    return bdrv_flush(bs->file->bs);
}

// Rewrites the directory over itself (only flags change); autoclear bit 0
// stays clear on disk while the directory is being written.
int update_ext_header_and_dir_in_place(BlockNode *bs, const Zcow2BitmapList &list)
{
    Zcow2State *s = zcow2_state(bs);
    // The bit must be set on entry because it is what gets cleared and set again. The list must
    // hold all the image's entries, including those the caller left unchanged, since the directory
    // is rewritten as a whole.
    if (!(s->autoclear_features & ZCOW2_AUTOCLEAR_BITMAPS) || list.empty() ||
        list.size() != s->nb_bitmaps) {
        return -EINVAL;
    }
    // Clearing the bit has to be flushed before the first directory byte is overwritten. If a
    // later step fails, the bit stays clear, so a half-written directory isn't taken as valid.
    s->autoclear_features &= ~ZCOW2_AUTOCLEAR_BITMAPS;
    int ret = update_header_and_flush(bs);
    if (ret < 0) {
        return ret;
    }
    ret = bitmap_list_store(bs, list, &s->bitmap_directory_offset, &s->bitmap_directory_size,
                            true);
    if (ret < 0) {
        return ret;
    }
    // The header still has the bit clear at this point. The call flushes the new directory to disk
    // before the bit that vouches for it is set again.
    ret = update_header_and_flush(bs);
    if (ret < 0) {
        return ret;
    }
    s->autoclear_features |= ZCOW2_AUTOCLEAR_BITMAPS;
    return update_header_and_flush(bs);
}

// Writes the list as a new directory and switches the header to it; the
// old directory's clusters are freed on success.
int update_ext_header_and_dir(BlockNode *bs, const Zcow2BitmapList &list)
{
    Zcow2State *s = zcow2_state(bs);
    // The old values are kept both to undo the change in memory if a step fails and to free the
    // old directory once it is no longer in use.
    uint64_t old_offset = s->bitmap_directory_offset;
    uint64_t old_size = s->bitmap_directory_size;
    uint32_t old_nb_bitmaps = s->nb_bitmaps;
    uint64_t old_autoclear = s->autoclear_features;
    uint64_t new_offset = 0, new_size = 0;
    int ret;

    if (!list.empty()) {
        if (list.size() > ZCOW2_MAX_BITMAPS) {
            return -EINVAL;
        }
        ret = bitmap_list_store(bs, list, &new_offset, &new_size, false);
        if (ret < 0) {
            return ret;
        }
        // Metadata still cached for the newly allocated clusters has to go out before a header
        // that points to them is written.
        ret = zcow2_flush_caches(bs);
        if (ret < 0) {
            goto fail;
        }
        s->autoclear_features |= ZCOW2_AUTOCLEAR_BITMAPS;
    } else {
        s->autoclear_features &= ~ZCOW2_AUTOCLEAR_BITMAPS;
    }
    // With an empty list nothing was allocated, so offset, size and count all become 0 and the
    // autoclear bit is cleared, which leaves an image without a bitmap directory.
    s->bitmap_directory_offset = new_offset;
    s->bitmap_directory_size = new_size;
    s->nb_bitmaps = uint32_t(list.size());
    ret = update_header_and_flush(bs);
    if (ret < 0) {
        goto fail;
    }
    // The old clusters may be reused as soon as they are freed, so this waits until the header
    // that no longer points to them has been flushed.
    if (old_size) {
        zcow2_free_clusters(bs, int64_t(old_offset), int64_t(old_size), ZCOW2_DISCARD_OTHER);
    }
    return 0;

fail:
    // The new directory was never put to use, so its clusters are given back and the state again
    // describes the old directory. An offset of 0 means none was written.
    if (new_offset > 0) {
        zcow2_free_clusters(bs, int64_t(new_offset), int64_t(new_size), ZCOW2_DISCARD_OTHER);
    }
    s->bitmap_directory_offset = old_offset;
    s->bitmap_directory_size = old_size;
    s->nb_bitmaps = old_nb_bitmaps;
    s->autoclear_features = old_autoclear;
    return ret;
}

int check_constraints_on_bitmap(BlockNode *bs, const char *name, uint32_t granularity,
                                Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    int granularity_bits = ctz32(granularity);
    int64_t len = bdrv_getlength(bs);
    g_assert(granularity > 0 && is_power_of_2(granularity));
    if (len < 0) {
        error_set_errno(errp, int(-len), "Failed to get size of '%s'",
                        bdrv_get_device_or_node_name(bs));
        return int(len);
    }
    if (granularity_bits > BME_MAX_GRANULARITY_BITS) {
        error_set_generic(errp, "Granularity exceeds maximum (%llu bytes)",
                          1ULL << BME_MAX_GRANULARITY_BITS);
        return -EINVAL;
    }
    if (granularity_bits < BME_MIN_GRANULARITY_BITS) {
        error_set_generic(errp, "Granularity is under minimum (%llu bytes)",
                          1ULL << BME_MIN_GRANULARITY_BITS);
        return -EINVAL;
    }
    // Up to 2^48 << 31: computed wide.
    using wide = unsigned __int128;
    // At granularity bits 16 the first bound is 2^29 << 16 = 2^45 bytes, so a disk above 32 TiB
    // needs a coarser granularity. The second bound derives from the maximum table size and the
    // cluster size.
    if (wide(len) > (wide(BME_MAX_PHYS_SIZE) << granularity_bits) ||
        wide(len) > (wide(uint64_t(s->cluster_size) * BME_MAX_TABLE_SIZE) << granularity_bits)) {
        error_set_generic(errp,
                          "Too much space will be occupied by the bitmap. Use larger granularity");
        return -EINVAL;
    }
    if (strlen(name) > BME_MAX_NAME_SIZE) {
        error_set_generic(errp, "Name length exceeds maximum (%u characters)", BME_MAX_NAME_SIZE);
        return -EINVAL;
    }
    return 0;
}

// Writes the data clusters of a bitmap; the table in host order, or
// nothing with *errp set.
std::optional<std::vector<uint64_t>> store_bitmap_data(BlockNode *bs, DirtyBitmap *bitmap,
                                                       Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    const char *name = bdrv_dirty_bitmap_name(bitmap);
    uint64_t bm_size = uint64_t(bdrv_dirty_bitmap_size(bitmap));
    uint64_t tb_size = bitmap_table_size_for(s, bitmap);
    if (tb_size > BME_MAX_TABLE_SIZE || tb_size * uint64_t(s->cluster_size) > BME_MAX_PHYS_SIZE) {
        error_set_generic(errp, "Bitmap '%s' is too big", name);
        return std::nullopt;
    }
    std::vector<uint64_t> table;
    auto *buf = static_cast<uint8_t *>(g_try_malloc(size_t(s->cluster_size)));
    if (!buf) {
        error_set_generic(errp, "No memory");
        return std::nullopt;
    }
    // A zero entry means an all-clear range, so ranges without a dirty bit keep it and take no
    // cluster. Only ranges the iterator lands in are written.
    table.assign(tb_size, 0);

    uint64_t limit = bytes_covered_by_cluster(s, ctz32(bdrv_dirty_bitmap_granularity(bitmap)));
    DirtyBitmapIter *dbi = bdrv_dirty_iter_new(bitmap);
    bool failed = false;
    int64_t offset;
    while ((offset = bdrv_dirty_iter_next(dbi)) >= 0) {
        // The dirty offset is rounded down to the range of one data cluster. With 32 GiB per
        // cluster, a first dirty bit at 70 GiB gives cluster 2 with start 64 GiB, and end is 96
        // GiB or the end of the disk if that comes first.
        uint64_t cluster = uint64_t(offset) / limit;
        uint64_t start = cluster * limit;
        uint64_t end = std::min(bm_size, start + limit);
        uint64_t write_size = bdrv_dirty_bitmap_serialization_size(bitmap, start, end - start);
        g_assert(write_size <= uint64_t(s->cluster_size) && cluster < tb_size);

        int64_t data_offset = zcow2_alloc_clusters(bs, uint64_t(s->cluster_size));
        if (data_offset < 0) {
            error_set_errno(errp, int(-data_offset), "Failed to allocate clusters for bitmap '%s'",
                            name);
            failed = true;
            break;
        }
        // Recorded before the data is written, so that free_data_clusters on the failure path
        // gives back this cluster too.
        table[cluster] = uint64_t(data_offset);

        bdrv_dirty_bitmap_serialize_part(bitmap, buf, start, end - start);
        // The range at the end of the disk may not fill a cluster. Without clearing the rest,
        // bytes left in the buffer from earlier use would go to disk.
        memset(buf + write_size, 0, size_t(s->cluster_size) - write_size);
        int ret = zcow2_pre_write_overlap_check(bs, 0, data_offset, s->cluster_size);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Zcow2 overlap check failed");
            failed = true;
            break;
        }
        ret = bdrv_pwrite(bs->file, data_offset, buf, s->cluster_size);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to write bitmap '%s' to file", name);
            failed = true;
            break;
        }
        if (end >= bm_size) {
            break;
        }
        // The whole range up to end has just been written, so the iterator jumps there. Other
        // dirty bits in the same range would otherwise allocate a second cluster for the same
        // table entry.
        bdrv_set_dirty_iter(dbi, int64_t(end));
    }
    bdrv_dirty_iter_free(dbi);
    g_free(buf);
    if (failed) {
        free_data_clusters(bs, table);
        return std::nullopt;
    }
    return table;
}

// Writes one bitmap's data and table and records the table in bm.
int store_bitmap(BlockNode *bs, Zcow2BitmapRecord &bm, Error **errp)
{
    const char *name = bm.name.c_str();
    std::optional<std::vector<uint64_t>> table = store_bitmap_data(bs, bm.dirty_bitmap, errp);
    if (!table) {
        return -EINVAL;
    }
    uint64_t bytes = table->size() * sizeof(uint64_t);
    int64_t tb_offset = zcow2_alloc_clusters(bs, bytes);
    int ret;
    if (tb_offset < 0) {
        error_set_errno(errp, int(-tb_offset), "Failed to allocate clusters for bitmap '%s'",
                        name);
        free_data_clusters(bs, *table);
        return int(tb_offset);
    }
    // From here on a failure must give back both the data clusters and the table, since nothing
    // else refers to them yet.
    ret = zcow2_pre_write_overlap_check(bs, 0, tb_offset, int64_t(bytes));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Zcow2 overlap check failed");
    } else {
        std::vector<uint8_t> raw(bytes);
        for (size_t i = 0; i < table->size(); i++) {
            zc_put_be64(&raw[8 * i], (*table)[i]);
        }
        ret = bdrv_pwrite(bs->file, tb_offset, raw.data(), int(bytes));
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to write bitmap '%s' to file", name);
        }
    }
    if (ret < 0) {
        free_data_clusters(bs, *table);
        zcow2_free_clusters(bs, tb_offset, int64_t(bytes), ZCOW2_DISCARD_OTHER);
        return ret;
    }
    // The record is filled in only after everything has been written. An offset of 0 thus tells
    // the cleanup in zcow2_store_persistent_dirty_bitmaps that this record has nothing to free.
    bm.table_offset = uint64_t(tb_offset);
    bm.table_size = uint32_t(table->size());
    return 0;
}

// The pointer leads into the vector itself, so it must not be used after an entry has been added
// or removed. The comparison covers the full stored name and is case sensitive.
Zcow2BitmapRecord *find_bitmap_by_name(Zcow2BitmapList &list, const char *name)
{
    for (Zcow2BitmapRecord &bm : list) {
        if (bm.name == name) {
            return &bm;
        }
    }
    return nullptr;
}

// The directory of the image; an empty list when there is none.
std::optional<Zcow2BitmapList> current_list(BlockNode *bs, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    // Having no bitmaps is a normal state here, but bitmap_list_load treats a directory of size 0
    // as an error, so it isn't called in that case.
    if (s->nb_bitmaps == 0) {
        return Zcow2BitmapList{};
    }
    return bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, errp);
}

} // namespace

// Returns true only when the header was rewritten to mark bitmaps in use. False covers no bitmaps,
// nothing to mark, a node that can't be written and failure alike, so a caller has to look at errp
// to recognise a failure.
bool zcow2_load_dirty_bitmaps(BlockNode *bs, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    if (s->nb_bitmaps == 0) {
        return false;
    }
    std::optional<Zcow2BitmapList> list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, errp);
    if (!list) {
        return false;
    }

    std::vector<DirtyBitmap *> loaded;
    bool header_updated = false;
    bool failed = false;
    for (Zcow2BitmapRecord &bm : *list) {
        if (bm.flags & BME_FLAG_IN_USE) {
            // Inconsistent: it missed writes.  Kept on disk, not shown.
            continue;
        }
        DirtyBitmap *bitmap = load_bitmap(bs, bm, errp);
        if (!bitmap) {
            failed = true;
            break;
        }
        // The auto flag records whether the bitmap was enabled when it was stored. Without it the
        // bitmap is loaded but doesn't track new writes.
        if (!(bm.flags & BME_FLAG_AUTO)) {
            bdrv_disable_dirty_bitmap(bitmap);
        }
        bdrv_dirty_bitmap_set_persistent(bitmap, true);
        // Set only in the list for now. The in-place update below writes the flags of all loaded
        // bitmaps at once, after the last one has loaded.
        bm.flags |= BME_FLAG_IN_USE;
        loaded.push_back(bitmap);
    }

    if (!failed && !loaded.empty()) {
        // The complete list is passed, including entries skipped as already in use, because the
        // in-place update requires the same entries and the same size as on disk.
        if (can_write(bs)) {
            int ret = update_ext_header_and_dir_in_place(bs, *list);
            if (ret < 0) {
                error_set_errno(errp, -ret, "Can't update bitmap directory");
                failed = true;
            } else {
                header_updated = true;
            }
        } else {
            // The in-use flag can't be written, so the bitmaps must not change either.
            // zcow2_reopen_bitmaps_rw_hint lifts this when the node becomes writable.
            for (DirtyBitmap *bitmap : loaded) {
                bdrv_dirty_bitmap_set_readonly(bitmap, true);
            }
        }
    }
    // Loading is all or nothing: one bad bitmap also releases those loaded before it, so the node
    // doesn't end up with only some of them.
    if (failed) {
        for (DirtyBitmap *bitmap : loaded) {
            bdrv_release_dirty_bitmap(bs, bitmap);
        }
        return false;
    }
    return header_updated;
}

// Run when a node becomes writable again: it marks the read-only bitmaps as in use on disk and
// then lets them change. header_updated may be null; otherwise it becomes true only if the
// directory was rewritten.
int zcow2_reopen_bitmaps_rw_hint(BlockNode *bs, bool *header_updated, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    if (header_updated) {
        *header_updated = false;
    }
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    if (!can_write(bs)) {
        error_set_generic(errp, "Can't write to the image on reopening bitmaps rw");
        return -EINVAL;
    }
    std::optional<Zcow2BitmapList> list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, errp);
    if (!list) {
        return -EINVAL;
    }
    std::vector<DirtyBitmap *> ro_dirty_bitmaps;
    for (Zcow2BitmapRecord &bm : *list) {
        if (bm.flags & BME_FLAG_IN_USE) {
            continue;
        }
        // An entry without a bitmap in memory is left as it is, since this node isn't tracking
        // writes for it.
        DirtyBitmap *bitmap = bdrv_find_dirty_bitmap(bs, bm.name.c_str());
        if (!bitmap) {
            continue;
        }
        // A writable bitmap should already carry the in-use flag on disk, so finding one without
        // it means memory and image disagree. This returns before anything has been written.
        if (!bdrv_dirty_bitmap_readonly(bitmap)) {
            error_set_generic(errp,
                              "Bitmap %s is not readonly but not marked'IN_USE' in the image. "
                              "Something went wrong,all the bitmaps may be corrupted",
                              bm.name.c_str());
            return -EINVAL;
        }
        bm.flags |= BME_FLAG_IN_USE;
        ro_dirty_bitmaps.push_back(bitmap);
    }
    if (!ro_dirty_bitmaps.empty()) {
        int ret = update_ext_header_and_dir_in_place(bs, *list);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Can't update bitmap directory");
            return ret;
        }
        if (header_updated) {
            *header_updated = true;
        }
        // The bitmaps become writable only after the in-use flags are on disk. In the other order,
        // a program that stops in between could leave a changed bitmap behind an entry that looks
        // valid.
        for (DirtyBitmap *bitmap : ro_dirty_bitmaps) {
            bdrv_dirty_bitmap_set_readonly(bitmap, false);
        }
    }
    return 0;
}

int zcow2_reopen_bitmaps_rw(BlockNode *bs, Error **errp)
{
    return zcow2_reopen_bitmaps_rw_hint(bs, nullptr, errp);
}

// Works in stages: check every bitmap and prepare its record, write data and tables to new
// clusters, switch the directory, then free the old tables. Until the switch the image keeps its
// old directory, so a failure only has to undo the new clusters. It returns nothing, so errors
// show only through errp.
void zcow2_store_persistent_dirty_bitmaps(BlockNode *bs, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    if (!bdrv_has_changed_persistent_bitmaps(bs)) {
        return;
    }
    if (!can_write(bs)) {
        error_set_generic(errp, "No write access");
        return;
    }
    std::optional<Zcow2BitmapList> list = current_list(bs, errp);
    if (!list) {
        return;
    }

    // Old tables of bitmaps stored again; freed once the new directory is in.
    Zcow2BitmapList drop_tables;
    // Grows only by the entries of new names, as an existing entry keeps its name and so its size.
    // A 7-character name adds 24 + 7 = 31, rounded up to 32 bytes.
    uint64_t new_dir_size = s->bitmap_directory_size;
    Error *local_err = nullptr;
    for (DirtyBitmap *bitmap = bdrv_dirty_bitmap_next(bs, nullptr); bitmap;
         bitmap = bdrv_dirty_bitmap_next(bs, bitmap)) {
        // A read-only bitmap can't have changed since it was loaded or stored, so its entry and
        // clusters are carried over as they are.
        if (!bdrv_dirty_bitmap_get_persistent(bitmap) || bdrv_dirty_bitmap_readonly(bitmap)) {
            continue;
        }
        const char *name = bdrv_dirty_bitmap_name(bitmap);
        uint32_t granularity = bdrv_dirty_bitmap_granularity(bitmap);
        if (check_constraints_on_bitmap(bs, name, granularity, &local_err) < 0) {
            error_prepend(&local_err, "Bitmap '%s' doesn't satisfy the constraints: ", name);
            goto fail;
        }
        Zcow2BitmapRecord *bm = find_bitmap_by_name(*list, name);
        if (!bm) {
            if (list->size() >= ZCOW2_MAX_BITMAPS) {
                error_set_generic(&local_err, "Too many persistent bitmaps");
                goto fail;
            }
            new_dir_size += dir_entry_size(strlen(name), 0);
            if (new_dir_size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
                error_set_generic(&local_err, "Bitmap directory is too large");
                goto fail;
            }
            list->push_back({.table_offset = 0,
                             .table_size = 0,
                             .flags = 0,
                             .granularity_bits = 0,
                             .name = name});
            bm = &list->back();
        } else {
            // A bitmap this node loaded for writing is marked in use on disk. An entry with the
            // same name but without the flag is a different, valid bitmap that must not be
            // overwritten.
            if (!(bm->flags & BME_FLAG_IN_USE)) {
                error_set_generic(&local_err, "Bitmap '%s' already exists in the image", name);
                goto fail;
            }
            // The copy keeps the old table's place before the record is cleared. The zero offset
            // then keeps the failure path from freeing a table the directory on disk still uses.
            drop_tables.push_back(*bm);
            bm->table_offset = 0;
            bm->table_size = 0;
        }
        // The flags are replaced as a whole, which also drops the in-use mark: the bitmap is about
        // to be stored complete.
        bm->flags = bdrv_dirty_bitmap_enabled(bitmap) ? BME_FLAG_AUTO : 0;
        bm->granularity_bits = uint8_t(ctz32(granularity));
        bm->dirty_bitmap = bitmap;
    }

    // Writing starts only after all bitmaps have passed the checks, so a name or size problem
    // costs no cluster allocation. Records without a dirty bitmap go into the new directory
    // unchanged.
    for (Zcow2BitmapRecord &bm : *list) {
        if (!bm.dirty_bitmap) {
            continue;
        }
        if (store_bitmap(bs, bm, &local_err) < 0) {
            goto fail;
        }
    }

    {
        // The braces give ret its own scope, because a goto to the label below may not jump past
        // the initialisation of a variable that is still in scope there.
        int ret = update_ext_header_and_dir(bs, *list);
        if (ret < 0) {
            error_set_errno(&local_err, -ret, "Failed to update bitmap extension");
            goto fail;
        }
    }
    for (const Zcow2BitmapRecord &bm : drop_tables) {
        free_bitmap_clusters(bs, bm);
    }
    return;

fail:
    // What this call wrote goes again; the old tables stay in place.
    for (Zcow2BitmapRecord &bm : *list) {
        // Skips entries this call didn't handle and those whose table wasn't written yet. What
        // remains are tables no directory refers to.
        if (!bm.dirty_bitmap || bm.table_offset == 0) {
            continue;
        }
        free_bitmap_clusters(bs, bm);
    }
    error_propagate(errp, local_err);
}

// Storing comes first because the store step skips read-only bitmaps. If it fails, none is made
// read-only, and they can go on recording writes.
int zcow2_bitmaps_to_readonly(BlockNode *bs, Error **errp)
{
    Error *local_err = nullptr;
    zcow2_store_persistent_dirty_bitmaps(bs, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    for (DirtyBitmap *bitmap = bdrv_dirty_bitmap_next(bs, nullptr); bitmap;
         bitmap = bdrv_dirty_bitmap_next(bs, bitmap)) {
        if (bdrv_dirty_bitmap_get_persistent(bitmap)) {
            bdrv_dirty_bitmap_set_readonly(bitmap, true);
        }
    }
    return 0;
}

void zcow2_remove_persistent_dirty_bitmap(BlockNode *bs, const char *name, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    if (s->nb_bitmaps == 0) {
        // Never stored: nothing to remove.
        return;
    }
    // No error is passed on here: a directory that can't be read leaves the image unchanged, and
    // the caller isn't told.
    std::optional<Zcow2BitmapList> list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, nullptr);
    if (!list) {
        return;
    }
    Zcow2BitmapRecord *found = find_bitmap_by_name(*list, name);
    if (!found) {
        return;
    }
    // Copied because erase destroys the element found points to, while its table offset is still
    // needed for freeing at the end.
    Zcow2BitmapRecord removed = *found;
    list->erase(list->begin() + (found - list->data()));
    int ret = update_ext_header_and_dir(bs, *list);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Failed to update bitmap extension");
        return;
    }
    // Freed only after the new directory without this entry is in place. If the update fails, the
    // old directory still lists the bitmap and needs its clusters.
    free_bitmap_clusters(bs, removed);
}

// Checks in advance whether a new bitmap could be stored, without changing the image. The cheap
// tests on the state come first, and the directory is read only for the name comparison.
bool zcow2_can_store_new_dirty_bitmap(BlockNode *bs, const char *name, uint32_t granularity,
                                      Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    Error *local_err = nullptr;
    bool found;

    if (s->zcow_version < 3) {
        error_set_generic(&local_err, "Cannot store dirty bitmaps in zcow2 v2 files");
        goto fail;
    }
    if (check_constraints_on_bitmap(bs, name, granularity, &local_err) < 0) {
        goto fail;
    }
    // Without a directory there is no count, directory size or name to collide with, so the
    // remaining checks don't apply.
    if (s->nb_bitmaps == 0) {
        return true;
    }
    if (s->nb_bitmaps >= ZCOW2_MAX_BITMAPS) {
        error_set_generic(&local_err, "Maximum number of persistent bitmaps is already reached");
        goto fail;
    }
    if (s->bitmap_directory_size + dir_entry_size(strlen(name), 0) >
        ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        error_set_generic(&local_err, "Not enough space in the bitmap directory");
        goto fail;
    }
    {
        // The list lives in its own block, and found is declared at the top without a value, so
        // that the gotos to fail don't jump past an initialisation.
        std::optional<Zcow2BitmapList> list = bitmap_list_load(
            bs, s->bitmap_directory_offset, s->bitmap_directory_size, &local_err);
        if (!list) {
            goto fail;
        }
        found = find_bitmap_by_name(*list, name) != nullptr;
    }
    if (found) {
        error_set_generic(&local_err, "Bitmap with the same name is already stored");
        goto fail;
    }
    return true;

fail:
    error_propagate(errp, local_err);
    // Prepended after the error has been handed to errp, so every reason for refusal gets the same
    // lead naming the bitmap and the node.
    error_prepend(errp, "Can't make bitmap '%s' persistent in '%s': ", name,
                  bdrv_get_device_or_node_name(bs));
    return false;
}

// Adds the clusters used by bitmaps to the refcounts a check computes: first the directory, then
// for each entry its table and the data clusters the table lists. A cluster left out here would
// look unused to that check.
int zcow2_count_bitmap_refs(BlockNode *bs, BdrvCheckResult *res, void **refcount_table,
                            int64_t *refcount_table_size)
{
    Zcow2State *s = zcow2_state(bs);
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    // Counted before the directory is parsed, so its clusters are accounted for even when its
    // contents turn out to be broken.
    int ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                       int64_t(s->bitmap_directory_offset),
                                       int64_t(s->bitmap_directory_size));
    if (ret < 0) {
        return ret;
    }
    std::optional<Zcow2BitmapList> list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, nullptr);
    if (!list) {
        res->corruptions++;
        return -EINVAL;
    }
    for (const Zcow2BitmapRecord &bm : *list) {
        ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                       int64_t(bm.table_offset),
                                       int64_t(bm.table_size) * int64_t(sizeof(uint64_t)));
        if (ret < 0) {
            return ret;
        }
        // Read raw: an invalid entry is one corruption, not the end.
        uint64_t bytes = uint64_t(bm.table_size) * sizeof(uint64_t);
        auto *raw = static_cast<uint8_t *>(
            in_file(bs, bm.table_offset, bytes) ? g_try_malloc(bytes) : nullptr);
        // raw is null for a table outside the file, which makes this an error without a read. The
        // g_free on the failure path accepts null.
        ret = raw ? bdrv_pread(bs->file, int64_t(bm.table_offset), raw, int(bytes)) : -EINVAL;
        if (ret < 0) {
            g_free(raw);
            res->corruptions++;
            return ret;
        }
        for (uint32_t i = 0; i < bm.table_size; i++) {
            uint64_t entry = zc_be64(raw + 8 * i);
            if (!check_table_entry(s, entry)) {
                res->corruptions++;
                continue;
            }
            uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
            // All-clear and all-ones entries have no cluster to count.
            if (!offset) {
                continue;
            }
            ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                           int64_t(offset), s->cluster_size);
            if (ret < 0) {
                g_free(raw);
                return ret;
            }
        }
        g_free(raw);
    }
    return 0;
}
