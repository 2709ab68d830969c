// The "vdi" format: a 512-byte header, a map of 32-bit block entries and
// 1 MiB data blocks appended in allocation order.  Dynamic images allocate
// blocks on first write, static ones have all of them from creation.
#include "util/osdep.h"

#include <vector>

#include "block/block-int.h"
#include "block/block-backend.h"
#include "block/image-format.h"
#include "util/coroutine-lock.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "util/oslib.h"
#include "util/uuid.h"
#include "zapi-gen/zapi-types-block-core.h"

namespace {

constexpr uint32_t VDI_SIGNATURE = 0xBEDA107F;
constexpr uint32_t VDI_VERSION_1_1 = 0x00010001;
constexpr uint32_t VDI_TYPE_DYNAMIC = 1;
constexpr uint32_t VDI_TYPE_STATIC = 2;
// The two highest 32-bit values are states, not block numbers. A block with either of them has no
// data in the file and reads as zeroes.
constexpr uint32_t VDI_UNALLOCATED = 0xFFFFFFFF;
constexpr uint32_t VDI_DISCARDED = 0xFFFFFFFE;
constexpr uint32_t VDI_BLOCK_SIZE = 1 << 20;
// The map of the largest image takes 0x1FFFFF80 * 4 = 0x7FFFFE00 bytes, a whole number of sectors
// that still fits the int lengths used for its reads and writes.
constexpr uint32_t VDI_BLOCKS_IN_IMAGE_MAX = 0x1FFFFF80;
// The product is made in 64 bits: 128 blocks short of 512 TiB.
constexpr uint64_t VDI_DISK_SIZE_MAX = uint64_t(VDI_BLOCKS_IN_IMAGE_MAX) * VDI_BLOCK_SIZE;
constexpr const char VDI_TEXT[] = "<<< ZYVA VM Virtual Disk Image >>>\n";

// One comparison covers both special states because they are the top two values: 0xFFFFFFFD would
// be a block number, 0xFFFFFFFE and 0xFFFFFFFF are not.
constexpr bool vdi_allocated(uint32_t entry)
{
    return entry < VDI_DISCARDED;
}

// The header in host order.
struct VdiHeader {
    char text[64];
    uint32_t signature;
    uint32_t version;
    uint32_t header_size;
    uint32_t image_type;
    uint32_t image_flags;
    char description[256];
    // Byte offset of the map in the file. It must be a multiple of the sector size, as must
    // offset_data.
    uint32_t offset_bmap;
    uint32_t offset_data;
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors;
    uint32_t sector_size;
    uint32_t unused1;
    // In bytes. It may be less than blocks_in_image * block_size, but not more.
    uint64_t disk_size;
    uint32_t block_size;
    uint32_t block_extra;
    // The number of map entries, one for each block of the virtual disk, allocated or not.
    uint32_t blocks_in_image;
    // Also the index that the next new block gets, so a writable image must have no map entry at
    // or above it.
    uint32_t blocks_allocated;
    ZyvaUUID uuid_image;
    ZyvaUUID uuid_last_snap;
    ZyvaUUID uuid_link;
    ZyvaUUID uuid_parent;
};

void vdi_uuid_from_disk(const uint8_t *p, ZyvaUUID *u)
{
    memcpy(u->data, p, 16);
    zyva_uuid_bswap(u);
}

// The swap works in place, so it is done on a copy and the caller's header stays in host order.
void vdi_uuid_to_disk(const ZyvaUUID &in, uint8_t *p)
{
    ZyvaUUID u = in;
    zyva_uuid_bswap(&u);
    memcpy(p, u.data, 16);
}

// Each field is read at its fixed byte offset, so the padding and byte order of VdiHeader do not
// matter. The buffer must hold at least 456 bytes, the end of the last UUID. The two text fields
// are copied raw and need not be terminated.
void vdi_header_from_disk(const uint8_t *b, VdiHeader *h)
{
    memcpy(h->text, b, 64);
    h->signature = img_le32(b + 64);
    h->version = img_le32(b + 68);
    h->header_size = img_le32(b + 72);
    h->image_type = img_le32(b + 76);
    h->image_flags = img_le32(b + 80);
    memcpy(h->description, b + 84, 256);
    h->offset_bmap = img_le32(b + 340);
    h->offset_data = img_le32(b + 344);
    h->cylinders = img_le32(b + 348);
    h->heads = img_le32(b + 352);
    h->sectors = img_le32(b + 356);
    h->sector_size = img_le32(b + 360);
    h->unused1 = img_le32(b + 364);
    h->disk_size = img_le64(b + 368);
    h->block_size = img_le32(b + 376);
    h->block_extra = img_le32(b + 380);
    h->blocks_in_image = img_le32(b + 384);
    h->blocks_allocated = img_le32(b + 388);
    vdi_uuid_from_disk(b + 392, &h->uuid_image);
    vdi_uuid_from_disk(b + 408, &h->uuid_last_snap);
    vdi_uuid_from_disk(b + 424, &h->uuid_link);
    vdi_uuid_from_disk(b + 440, &h->uuid_parent);
}

// The inverse of vdi_header_from_disk, with the same offsets; a field changed in one must be
// changed in the other. The buffer is cleared first, so bytes 456 to 511, which have no field, go
// out as zeroes.
void vdi_header_to_disk(const VdiHeader &h, uint8_t *b)
{
    memset(b, 0, 512);
    memcpy(b, h.text, 64);
    img_st_le32(b + 64, h.signature);
    img_st_le32(b + 68, h.version);
    img_st_le32(b + 72, h.header_size);
    img_st_le32(b + 76, h.image_type);
    img_st_le32(b + 80, h.image_flags);
    memcpy(b + 84, h.description, 256);
    img_st_le32(b + 340, h.offset_bmap);
    img_st_le32(b + 344, h.offset_data);
    img_st_le32(b + 348, h.cylinders);
    img_st_le32(b + 352, h.heads);
    img_st_le32(b + 356, h.sectors);
    img_st_le32(b + 360, h.sector_size);
    img_st_le32(b + 364, h.unused1);
    img_st_le64(b + 368, h.disk_size);
    img_st_le32(b + 376, h.block_size);
    img_st_le32(b + 380, h.block_extra);
    img_st_le32(b + 384, h.blocks_in_image);
    img_st_le32(b + 388, h.blocks_allocated);
    vdi_uuid_to_disk(h.uuid_image, b + 392);
    vdi_uuid_to_disk(h.uuid_last_snap, b + 408);
    vdi_uuid_to_disk(h.uuid_link, b + 424);
    vdi_uuid_to_disk(h.uuid_parent, b + 440);
}

struct VdiState {
    // The block map exactly as on disk (little-endian entries).
    uint32_t *bmap;
    uint32_t block_size;
    // First sector of the map in the file, and below it the map's length rounded up to whole
    // sectors. The map is read and written in these units.
    uint32_t bmap_sector;
    uint32_t bmap_sectors;
    VdiHeader header;
    // Guards the map entries and header.blocks_allocated between reads and writes: shared for a
    // lookup, exclusive for an allocation.
    CoRwlock bmap_lock;
    // Set at the end of a successful open and removed by vdi_close.
    Error *migration_blocker;
};

VdiState *state_of(BlockNode *bs)
{
    return static_cast<VdiState *>(bs->opaque);
}

// Converts on each access because the map is kept in disk order, which lets vdi_co_pwritev write
// parts of it back unchanged. The index is not checked here: it must be below blocks_in_image.
uint32_t vdi_entry(const VdiState *s, uint64_t index)
{
    return img_le32(reinterpret_cast<const uint8_t *>(&s->bmap[index]));
}

int vdi_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    (void)filename;
    // The signature lies at bytes 64 to 67. A buffer shorter than the whole header is turned down
    // before it is read.
    if (buf_size < 512) {
        return 0;
    }
    return img_le32(buf + 64) == VDI_SIGNATURE ? 100 : 0;
}

int vdi_reopen_prepare(BdrvReopenState *state, BlockReopenQueue *queue, Error **errp)
{
    (void)state;
    (void)queue;
    (void)errp;
    return 0;
}

// The checks of an opened header; 0 or a negative errno with errp set.
// The disk size may be rounded up to whole sectors.
int vdi_check_header(VdiHeader *h, Error **errp)
{
    // This comes before the rounding below, so the rounding cannot overflow. The limit is itself a
    // multiple of the sector size, so the rounded size stays within it.
    if (h->disk_size > VDI_DISK_SIZE_MAX) {
        error_set_generic(errp,
                          "Unsupported VDI image size (size is 0x%llx, max supported is 0x%llx)",
                          (unsigned long long)h->disk_size, (unsigned long long)VDI_DISK_SIZE_MAX);
        return -ENOTSUP;
    }
    // A size of 1000 bytes becomes 1024, and the disk then has two whole sectors.
    if (h->disk_size % BDRV_SECTOR_SIZE) {
        h->disk_size = ROUND_UP(h->disk_size, uint64_t(BDRV_SECTOR_SIZE));
    }
    if (h->signature != VDI_SIGNATURE) {
        error_set_generic(errp, "Image not in VDI format (bad signature %08x)", h->signature);
        return -EINVAL;
    }
    if (h->version != VDI_VERSION_1_1) {
        error_set_generic(errp, "unsupported VDI image (version %u.%u)", h->version >> 16,
                          h->version & 0xffff);
        return -ENOTSUP;
    }
    // vdi_open turns this offset into a sector number by division, which would lose the remainder
    // of an unaligned one.
    if (h->offset_bmap % BDRV_SECTOR_SIZE) {
        error_set_generic(errp, "unsupported VDI image (unaligned block map offset 0x%x)",
                          h->offset_bmap);
        return -ENOTSUP;
    }
    if (h->offset_data % BDRV_SECTOR_SIZE) {
        error_set_generic(errp, "unsupported VDI image (unaligned data offset 0x%x)",
                          h->offset_data);
        return -ENOTSUP;
    }
    if (h->sector_size != BDRV_SECTOR_SIZE) {
        error_set_generic(errp, "unsupported VDI image (sector size %u is not %u)", h->sector_size,
                          unsigned(BDRV_SECTOR_SIZE));
        return -ENOTSUP;
    }
    if (h->block_size != VDI_BLOCK_SIZE) {
        error_set_generic(errp, "unsupported VDI image (block size %u is not %u)", h->block_size,
                          VDI_BLOCK_SIZE);
        return -ENOTSUP;
    }
    // Once this holds, any position below the disk size has a map entry, so the request code can
    // index the map without a check of its own. Three blocks give room for 3145728 bytes.
    uint64_t room = uint64_t(h->blocks_in_image) * h->block_size;
    if (h->disk_size > room) {
        error_set_generic(errp,
                          "unsupported VDI image (disk size %llu, image bitmap has room for %llu)",
                          (unsigned long long)h->disk_size, (unsigned long long)room);
        return -ENOTSUP;
    }
    if (!zyva_uuid_is_null(&h->uuid_link)) {
        error_set_generic(errp, "unsupported VDI image (non-NULL link UUID)");
        return -ENOTSUP;
    }
    if (!zyva_uuid_is_null(&h->uuid_parent)) {
        error_set_generic(errp, "unsupported VDI image (non-NULL parent UUID)");
        return -ENOTSUP;
    }
    // Bounds the map's length in bytes, which vdi_open later passes as an int.
    if (h->blocks_in_image > VDI_BLOCKS_IN_IMAGE_MAX) {
        error_set_generic(errp, "unsupported VDI image (too many blocks %u, max is %u)",
                          h->blocks_in_image, VDI_BLOCKS_IN_IMAGE_MAX);
        return -ENOTSUP;
    }
    return 0;
}

// A writable image must let new blocks go past every used one: blocks are
// appended at blocks-allocated, and the data must follow the map.
int vdi_check_writable_map(const VdiState *s, Error **errp)
{
    const VdiHeader &h = s->header;
    uint64_t highest_plus_one = 0;
    // Finds one more than the highest block number in use. Entries 2, unallocated and 0 give 3, so
    // blocks_allocated must be at least 3.
    for (uint32_t i = 0; i < h.blocks_in_image; i++) {
        uint32_t e = vdi_entry(s, i);
        if (vdi_allocated(e) && uint64_t(e) + 1 > highest_plus_one) {
            highest_plus_one = uint64_t(e) + 1;
        }
    }
    // With a smaller blocks_allocated, vdi_co_pwritev would hand out a block that already holds
    // data. A count above blocks_in_image is refused as well.
    if (highest_plus_one > h.blocks_allocated || h.blocks_allocated > h.blocks_in_image) {
        error_set_generic(errp,
                          "VDI image block map is inconsistent (highest block %llu, %u allocated, "
                          "%u in image); it can only be opened read-only",
                          (unsigned long long)highest_plus_one, h.blocks_allocated,
                          h.blocks_in_image);
        return -EINVAL;
    }
    // Data that began before this point would let a new block overwrite the map. With the map at
    // 512 and one sector long, the end is 1024, and data at exactly 1024 is accepted.
    uint64_t bmap_end = uint64_t(h.offset_bmap) + uint64_t(s->bmap_sectors) * BDRV_SECTOR_SIZE;
    if (h.offset_data < bmap_end) {
        error_set_generic(errp,
                          "VDI image data offset 0x%x lies inside the block map; it can only be "
                          "opened read-only",
                          h.offset_data);
        return -EINVAL;
    }
    return 0;
}

// Reads and checks the header first, then sizes the map from it, loads the map and, for a writable
// open, checks its entries. Failures before the map is allocated return directly; later ones go
// through the fail label, which frees it.
int vdi_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    VdiState *s = state_of(bs);
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    uint8_t buf[512];
    int ret = bdrv_pread(bs->file, 0, buf, sizeof(buf));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not read VDI header");
        return ret;
    }
    vdi_header_from_disk(buf, &s->header);
    ret = vdi_check_header(&s->header, errp);
    if (ret < 0) {
        return ret;
    }
    VdiHeader &h = s->header;
    bs->total_sectors = int64_t(h.disk_size / BDRV_SECTOR_SIZE);
    s->block_size = h.block_size;
    s->bmap_sector = h.offset_bmap / BDRV_SECTOR_SIZE;
    // Four bytes an entry: 129 blocks need 516 bytes and so two sectors.
    s->bmap_sectors = uint32_t(DIV_ROUND_UP(uint64_t(h.blocks_in_image) * 4, BDRV_SECTOR_SIZE));

    // An image of no blocks has no map to read.
    if (s->bmap_sectors) {
        // The map is sized from the header: it must be in the file first.
        if (!img_range_in_file(bs->file, h.offset_bmap, s->bmap_sectors, BDRV_SECTOR_SIZE, &ret)) {
            if (ret < 0) {
                error_set_errno(errp, -ret, "Could not get the VDI file length");
                return ret;
            }
            error_set_generic(errp, "VDI block map (%u sectors at 0x%x) lies past the file end",
                              s->bmap_sectors, h.offset_bmap);
            return -EINVAL;
        }
        // Whole sectors are allocated and read, including the bytes after the last entry, because
        // vdi_co_pwritev later writes whole sectors back from this buffer.
        s->bmap = static_cast<uint32_t *>(
            bdrv_try_blockalign(bs->file->bs, size_t(s->bmap_sectors) * BDRV_SECTOR_SIZE));
        if (!s->bmap) {
            error_set_generic(errp, "Could not allocate the VDI block map");
            return -ENOMEM;
        }
        ret = bdrv_pread(bs->file, int64_t(h.offset_bmap), s->bmap,
                         int(s->bmap_sectors * BDRV_SECTOR_SIZE));
        if (ret < 0) {
            error_set_errno(errp, -ret, "Could not read the VDI block map");
            goto fail;
        }
    }
    // A read-only open skips this check, since nothing will be appended.
    if (flags & BDRV_O_RDWR) {
        ret = vdi_check_writable_map(s, errp);
        if (ret < 0) {
            goto fail;
        }
    }

    // The last step that can fail, so the fail path has no blocker to remove.
    ret = img_add_migration_blocker(bs, "vdi", &s->migration_blocker, errp);
    if (ret < 0) {
        goto fail;
    }
    zyva_co_rwlock_init(&s->bmap_lock);
    return 0;

fail:
    zyva_vfree(s->bmap);
    s->bmap = nullptr;
    return ret;
}

// Neither the map nor the header is written here: vdi_co_pwritev writes both before an allocating
// request returns.
void vdi_close(BlockNode *bs)
{
    VdiState *s = state_of(bs);
    zyva_vfree(s->bmap);
    s->bmap = nullptr;
    img_del_migration_blocker(&s->migration_blocker);
}

// Cuts the request at block boundaries and looks up each piece in the map. The lock covers the
// lookup alone. Since vdi_co_pwritev sets a new entry and writes the block's data under the write
// lock, a reader does not see the entry while that write is still running.
int vdi_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    (void)flags;
    VdiState *s = state_of(bs);
    IOVector local;
    zyva_iovec_init(&local, qiov->niov);
    uint64_t done = 0;
    int ret = 0;
    while (done < bytes) {
        uint64_t pos = offset + done;
        uint64_t block = pos / s->block_size;
        uint64_t in_block = pos % s->block_size;
        // A request of 1024 bytes that starts 512 bytes before a block's end becomes two pieces of
        // 512 bytes, which may lie far apart in the file.
        uint64_t n = std::min<uint64_t>(bytes - done, s->block_size - in_block);
        zyva_co_rwlock_rdlock(&s->bmap_lock);
        uint32_t entry = vdi_entry(s, block);
        zyva_co_rwlock_unlock(&s->bmap_lock);
        // Unallocated and discarded blocks take this path alike and need no read from the file.
        if (!vdi_allocated(entry)) {
            zyva_iovec_memset(qiov, done, 0, n);
        } else {
            // With data at 1024, entry 3 and 4096 bytes into the block this is 1024 + 3145728 +
            // 4096 = 3150848. The entry is widened first, as the product would not fit 32 bits.
            uint64_t file_off = s->header.offset_data + uint64_t(entry) * s->block_size + in_block;
            // The vector is reused for each piece, so it must be emptied before the next part of
            // the caller's buffers is added.
            zyva_iovec_reset(&local);
            zyva_iovec_concat(&local, qiov, done, n);
            ret = bdrv_co_preadv(bs->file, int64_t(file_off), unsigned(n), &local,
                                 BlockRequestFlags(0));
            if (ret < 0) {
                break;
            }
        }
        done += n;
    }
    zyva_iovec_destroy(&local);
    return ret < 0 ? ret : 0;
}

// Writes block by block. Blocks already in the file are written in place; others are appended and
// entered in the map in memory. The header and the changed part of the map go to the file once,
// after the loop, if anything was allocated.
int vdi_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    (void)flags;
    VdiState *s = state_of(bs);
    IOVector local;
    zyva_iovec_init(&local, qiov->niov);
    uint8_t *block_buf = nullptr;
    // The first and last block allocated by this request. The loop goes upwards, so these two
    // bound all changed map entries; -1 means none.
    int64_t first_alloc = -1;
    int64_t last_alloc = -1;
    uint64_t done = 0;
    int ret = 0;
    while (done < bytes) {
        uint64_t pos = offset + done;
        uint64_t block = pos / s->block_size;
        uint64_t in_block = pos % s->block_size;
        uint64_t n = std::min<uint64_t>(bytes - done, s->block_size - in_block);

        zyva_co_rwlock_rdlock(&s->bmap_lock);
        uint32_t entry = vdi_entry(s, block);
        if (!vdi_allocated(entry)) {
            // Another request may allocate the same block while this one waits for the exclusive
            // lock, so the entry is read again. Afterwards either the entry is allocated and the
            // lock is shared, or it is not and the lock is exclusive.
            zyva_co_rwlock_upgrade(&s->bmap_lock);
            entry = vdi_entry(s, block);
            if (vdi_allocated(entry)) {
                zyva_co_rwlock_downgrade(&s->bmap_lock);
            }
        }
        if (vdi_allocated(entry)) {
            // An allocated block keeps its place in the file, so the data can be written without
            // the lock.
            zyva_co_rwlock_unlock(&s->bmap_lock);
            uint64_t file_off = s->header.offset_data + uint64_t(entry) * s->block_size + in_block;
            zyva_iovec_reset(&local);
            zyva_iovec_concat(&local, qiov, done, n);
            ret = bdrv_co_pwritev(bs->file, int64_t(file_off), unsigned(n), &local,
                                  BlockRequestFlags(0));
        } else {
            // A new block at the end, written whole under the write lock so
            // that a concurrent write to it cannot land before it.
            uint32_t index = s->header.blocks_allocated;
            img_st_le32(reinterpret_cast<uint8_t *>(&s->bmap[block]), index);
            // Raised while the lock is still exclusive, so no two requests get the same index.
            s->header.blocks_allocated++;
            if (first_alloc < 0) {
                first_alloc = int64_t(block);
            }
            last_alloc = int64_t(block);
            // Made at the first allocation and reused for later blocks of the same request; a
            // request that allocates nothing does without it.
            if (!block_buf) {
                block_buf = static_cast<uint8_t *>(bdrv_blockalign(bs, s->block_size));
            }
            // The rest of the block must read as zeroes, as it did before, and the buffer may hold
            // an earlier block's data. For 4096 bytes at 8192, bytes 0 to 8191 and those from
            // 12288 on are cleared.
            memset(block_buf, 0, in_block);
            zyva_iovec_to_buf(qiov, done, block_buf + in_block, n);
            memset(block_buf + in_block + n, 0, s->block_size - in_block - n);
            uint64_t file_off = s->header.offset_data + uint64_t(index) * s->block_size;
            ret = bdrv_pwrite(bs->file, int64_t(file_off), block_buf, int(s->block_size));
            zyva_co_rwlock_unlock(&s->bmap_lock);
        }
        if (ret < 0) {
            break;
        }
        done += n;
    }
    zyva_iovec_destroy(&local);
    zyva_vfree(block_buf);
    if (ret < 0) {
        return ret;
    }
    // The block data has been written by now. The header with the new count goes next and the map
    // entries last.
    if (first_alloc >= 0) {
        uint8_t hbuf[512];
        vdi_header_to_disk(s->header, hbuf);
        ret = bdrv_pwrite(bs->file, 0, hbuf, sizeof(hbuf));
        if (ret < 0) {
            return ret;
        }
        // A sector holds 128 entries. If blocks 100 and 300 are the first and last new ones,
        // sectors 0 to 2 of the map are written, three in all.
        uint64_t first_sector = uint64_t(first_alloc) / (BDRV_SECTOR_SIZE / 4);
        uint64_t last_sector = uint64_t(last_alloc) / (BDRV_SECTOR_SIZE / 4);
        uint64_t count = last_sector - first_sector + 1;
        const uint8_t *map = reinterpret_cast<const uint8_t *>(s->bmap);
        ret = bdrv_pwrite(bs->file, int64_t((s->bmap_sector + first_sector) * BDRV_SECTOR_SIZE),
                          map + first_sector * BDRV_SECTOR_SIZE, int(count * BDRV_SECTOR_SIZE));
    }
    return ret < 0 ? ret : 0;
}

// Answers for one block at most, so the caller asks again for the next one. For an unallocated
// block it returns 0 and leaves map and file untouched.
int vdi_co_block_status(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes, int64_t *pnum,
                        int64_t *map, BlockNode **file)
{
    (void)want_zero;
    VdiState *s = state_of(bs);
    uint64_t block = uint64_t(offset) / s->block_size;
    uint64_t in_block = uint64_t(offset) % s->block_size;
    *pnum = std::min<int64_t>(bytes, int64_t(s->block_size - in_block));
    uint32_t entry = vdi_entry(s, block);
    if (!vdi_allocated(entry)) {
        return 0;
    }
    *map = int64_t(s->header.offset_data + uint64_t(entry) * s->block_size + in_block);
    *file = bs->file->bs;
    return BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID;
}

int vdi_get_info(BlockNode *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = int32_t(state_of(bs)->block_size);
    bdi->vm_state_offset = 0;
    bdi->unallocated_blocks_are_zero = true;
    return 0;
}

// Only reports: a request to repair is refused before anything is read. Damage found is counted in
// res and the return value is still 0; a negative value means that the check itself could not run.
int vdi_check(BlockNode *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    if (fix) {
        return -ENOTSUP;
    }
    VdiState *s = state_of(bs);
    uint32_t blocks = s->header.blocks_in_image;
    // Indexed by data block number rather than by map index, so that a second use of the same data
    // block shows up.
    std::vector<uint32_t> used;
    if (blocks) {
        // For the largest image this needs almost 2 GiB, so a failed allocation is reported as a
        // check error.
        try {
            used.assign(blocks, VDI_UNALLOCATED);
        } catch (const std::bad_alloc &) {
            res->check_errors++;
            return -ENOMEM;
        }
    }
    uint32_t allocated = 0;
    for (uint32_t i = 0; i < blocks; i++) {
        uint32_t e = vdi_entry(s, i);
        if (!vdi_allocated(e)) {
            continue;
        }
        // Must come before the use of e as an index into the vector.
        if (e >= blocks) {
            fprintf(stderr, "ERROR: block index %u too large, is %u\n", i, e);
            res->corruptions++;
        } else if (used[e] != VDI_UNALLOCATED) {
            fprintf(stderr, "ERROR: block index %u also used by %u\n", used[e], used[e]);
            res->corruptions++;
        } else {
            used[e] = e;
            // Counts distinct valid data blocks. With three blocks and entries 0, 0 and 5, it ends
            // at 1, and the duplicate and the oversized entry are one corruption each.
            allocated++;
        }
    }
    if (allocated != s->header.blocks_allocated) {
        fprintf(stderr, "ERROR: allocated blocks mismatch, is %u, should be %u\n", allocated,
                s->header.blocks_allocated);
        res->corruptions++;
    }
    return 0;
}

int vdi_has_zero_init(BlockNode *bs)
{
    (void)bs;
    return 1;
}

int vdi_make_empty(BlockNode *bs)
{
    (void)bs;
    return 0;
}

// The length of a new image's file: a static one holds all its blocks.
uint64_t vdi_file_length(uint64_t size, bool is_static)
{
    // For 1 GiB this is 1024 blocks and a map of 4096 bytes: 4608 bytes for a dynamic image, and 1
    // GiB more for a static one. vdi_create_in uses the same sums, so a dynamic file ends where
    // its data will begin.
    uint64_t blocks = DIV_ROUND_UP(size, uint64_t(VDI_BLOCK_SIZE));
    uint64_t bmap_size = ROUND_UP(blocks * 4, uint64_t(BDRV_SECTOR_SIZE));
    return 512 + bmap_size + (is_static ? blocks * VDI_BLOCK_SIZE : 0);
}

// Writes a new image of size bytes into the node bs.
int vdi_create_in(BlockNode *bs, uint64_t size, bool is_static, Error **errp)
{
    BlockBackend *blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    int ret = blk_insert_bs(blk, bs, errp);
    if (ret < 0) {
        blk_unref(blk);
        return ret;
    }
    blk_set_allow_write_beyond_eof(blk, true);

    uint64_t blocks = DIV_ROUND_UP(size, uint64_t(VDI_BLOCK_SIZE));
    uint64_t bmap_size = ROUND_UP(blocks * 4, uint64_t(BDRV_SECTOR_SIZE));
    // The length first (a static image's blocks, at least the map of a
    // dynamic one): a length the file refuses leaves it as it was.
    const uint64_t length = vdi_file_length(size, is_static);
    const int64_t old_length = blk_getlength(blk);
    // A static image sets the length in any case. A dynamic one only lengthens a file that is too
    // short and does not cut a longer one.
    if (is_static || (old_length >= 0 && uint64_t(old_length) < length)) {
        ret = blk_truncate(blk, int64_t(length), PREALLOC_MODE_OFF, errp);
        if (ret < 0) {
            if (is_static) {
                error_prepend(errp, "Failed to statically allocate file: ");
            }
            blk_unref(blk);
            return ret;
        }
    }
    // Starting from zeroes leaves the link and parent UUIDs null, which vdi_check_header demands.
    VdiHeader h = {};
    // Copied without its terminator; the rest of the field is already zero.
    memcpy(h.text, VDI_TEXT, sizeof(VDI_TEXT) - 1);
    h.signature = VDI_SIGNATURE;
    h.version = VDI_VERSION_1_1;
    h.header_size = 384;
    h.image_type = is_static ? VDI_TYPE_STATIC : VDI_TYPE_DYNAMIC;
    h.offset_bmap = 512;
    h.offset_data = uint32_t(512 + bmap_size);
    h.sector_size = BDRV_SECTOR_SIZE;
    h.disk_size = size;
    h.block_size = VDI_BLOCK_SIZE;
    h.blocks_in_image = uint32_t(blocks);
    // In a static image block i is data block i and all are in use from the start, so no later
    // write allocates.
    h.blocks_allocated = is_static ? uint32_t(blocks) : 0;
    zyva_uuid_generate(&h.uuid_image);
    zyva_uuid_generate(&h.uuid_last_snap);
    uint8_t hbuf[512];
    vdi_header_to_disk(h, hbuf);
    ret = blk_pwrite(blk, 0, hbuf, sizeof(hbuf), 0);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Error writing header");
        goto out;
    }
    // An image of size 0 has no blocks, and the header alone is the whole image.
    if (bmap_size) {
        auto *map = static_cast<uint8_t *>(g_try_malloc0(bmap_size));
        if (!map) {
            error_set_generic(errp, "Could not allocate bmap");
            ret = -ENOMEM;
            goto out;
        }
        // Entries past the last block fill up the map's last sector and stay zero.
        for (uint64_t i = 0; i < blocks; i++) {
            img_st_le32(map + 4 * i, is_static ? uint32_t(i) : VDI_UNALLOCATED);
        }
        ret = blk_pwrite(blk, 512, map, int(bmap_size), 0);
        g_free(map);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Error writing bmap");
            goto out;
        }
    }
    ret = 0;
out:
    blk_unref(blk);
    return ret;
}

// Creation from structured options on an existing node. Metadata preallocation selects a static
// image, no preallocation a dynamic one. The size is stored as given: vdi_check_header rounds it
// up to whole sectors at open.
int vdi_co_create(BlockdevCreateOptions *create_options, Error **errp)
{
    g_assert(create_options->driver == BLOCKDEV_DRIVER_VDI);
    BlockdevCreateOptionsVdi *o = &create_options->u.vdi;
    PreallocMode mode = o->has_preallocation ? o->preallocation : PREALLOC_MODE_OFF;
    if (mode != PREALLOC_MODE_OFF && mode != PREALLOC_MODE_METADATA) {
        error_set_generic(errp, "Preallocation mode not supported for vdi");
        return -EINVAL;
    }
    // Keeps the block count within 32 bits before vdi_create_in narrows it.
    if (o->size > VDI_DISK_SIZE_MAX) {
        error_set_generic(errp,
                          "Unsupported VDI image size (size is 0x%llx, max supported is 0x%llx)",
                          (unsigned long long)o->size, (unsigned long long)VDI_DISK_SIZE_MAX);
        return -ENOTSUP;
    }
    BlockNode *bs = bdrv_open_blockdev_ref(o->file, errp);
    if (!bs) {
        return -EIO;
    }
    int ret = vdi_create_in(bs, o->size, mode == PREALLOC_MODE_METADATA, errp);
    bdrv_unref(bs);
    return ret;
}

ZyvaOptsList vdi_create_opts = {
    .name = "vdi-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "size", .type = ZYVA_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "static",
             .type = ZYVA_OPT_BOOL,
             .help = "VDI static (pre-allocated) image",
             .def_value_str = "off"},
            {},
        },
};

// Creation by file name: makes the file, opens it as a plain file and lets vdi_create_in fill it.
// The format's own options are taken out of opts before opts goes on to bdrv_create_file, and
// "size" is then set again to the file's length.
int vdi_co_create_opts(const char *filename, ZyvaOpts *opts, Error **errp)
{
    bool is_static = zyva_opt_get_bool_del(opts, "static", false);
    uint64_t size = ROUND_UP(zyva_opt_get_size_del(opts, "size", 0), uint64_t(BDRV_SECTOR_SIZE));
    if (size > VDI_DISK_SIZE_MAX) {
        error_set_generic(errp,
                          "Unsupported VDI image size (size is 0x%llx, max supported is 0x%llx)",
                          (unsigned long long)size, (unsigned long long)VDI_DISK_SIZE_MAX);
        return -ENOTSUP;
    }
    // The file is made at the image's length: one the host refuses leaves
    // an old file as it was.
    if (!zyva_opt_set_number(opts, "size", vdi_file_length(size, is_static), errp)) {
        return -EINVAL;
    }
    int ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        return ret;
    }
    // The protocol flag opens the file itself, without looking for an image format in it.
    BlockNode *bs =
        bdrv_open(filename, nullptr, nullptr, BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_PROTOCOL, errp);
    if (!bs) {
        return -EIO;
    }
    ret = vdi_create_in(bs, size, is_static, errp);
    bdrv_unref(bs);
    return ret;
}

BlockDriver bdrv_vdi = {
    .format_name = "vdi",
    .instance_size = sizeof(VdiState),
    .probe = vdi_probe,
    .reopen_prepare = vdi_reopen_prepare,
    .open = vdi_open,
    .close = vdi_close,
    .co_create = vdi_co_create,
    .co_create_opts = vdi_co_create_opts,
    .make_empty = vdi_make_empty,
    .co_preadv = vdi_co_preadv,
    .co_pwritev = vdi_co_pwritev,
    .co_block_status = vdi_co_block_status,
    .get_info = vdi_get_info,
    .create_opts = &vdi_create_opts,
    .check = vdi_check,
    .has_zero_init = vdi_has_zero_init,
    .child_perm = bdrv_format_default_perms,
};

void bdrv_vdi_init()
{
    bdrv_register(&bdrv_vdi);
}
} // namespace
block_init(bdrv_vdi_init);
