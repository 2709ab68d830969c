// The "vpc" format (VHD): a 512-byte footer with size, geometry and type;
// fixed images are the flat disk followed by the footer, dynamic ones add a
// header, a block allocation table and blocks each led by a sector bitmap.
#include "util/osdep.h"

#include <ctime>

#include "block/block-backend.h"
#include "block/block-int.h"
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

constexpr uint32_t VHD_FIXED = 2;
constexpr uint32_t VHD_DYNAMIC = 3;
constexpr uint32_t VHD_UNALLOCATED = 0xFFFFFFFF;
constexpr uint64_t VHD_MAX_SECTORS = 0xFF000000;
constexpr uint64_t VHD_CHS_MAX_SECTORS = 65535ULL * 16 * 255;
constexpr uint32_t VHD_MAX_TABLE_ENTRIES = 0x1FFFFFFF;
constexpr uint32_t VHD_CREATE_BLOCK_SIZE = 0x200000;
constexpr uint64_t VHD_TIMESTAMP_BASE = 946684800;

// Footer field offsets.
enum : int {
    VF_COOKIE = 0,
    VF_FEATURES = 8,
    VF_VERSION = 12,
    VF_DATA_OFFSET = 16,
    VF_TIMESTAMP = 24,
    VF_CREATOR_APP = 28,
    VF_CREATOR_VER_MAJOR = 32,
    VF_CREATOR_VER_MINOR = 34,
    VF_CREATOR_OS = 36,
    VF_ORIG_SIZE = 40,
    VF_CUR_SIZE = 48,
    VF_CYLS = 56,
    VF_HEADS = 58,
    VF_SECS = 59,
    VF_TYPE = 60,
    VF_CHECKSUM = 64,
    VF_UUID = 68,
};

// Dynamic header field offsets.
enum : int {
    VD_COOKIE = 0,
    VD_DATA_OFFSET = 8,
    VD_TABLE_OFFSET = 16,
    VD_VERSION = 24,
    VD_MAX_TABLE_ENTRIES = 28,
    VD_BLOCK_SIZE = 32,
    VD_CHECKSUM = 36,
};

struct VpcState {
    CoMutex lock;
    uint8_t footer[512];
    int64_t free_data_block_offset;
    uint32_t max_table_entries;
    uint32_t *pagetable;
    uint64_t bat_offset;
    int64_t last_bitmap_offset;
    uint32_t block_size;
    uint32_t bitmap_size;
    bool fixed;
    bool force_use_chs;
    bool force_use_sz;
    Error *migration_blocker;
};

VpcState *state_of(BlockNode *bs)
{
    return static_cast<VpcState *>(bs->opaque);
}

uint32_t vpc_checksum(const uint8_t *buf, size_t size)
{
    uint32_t res = 0;
    for (size_t i = 0; i < size; i++) {
        res += buf[i];
    }
    return ~res;
}

// The checksum of a record whose checksum field is at field.
uint32_t vpc_record_checksum(const uint8_t *buf, size_t size, int field)
{
    uint8_t copy[1024];
    memcpy(copy, buf, size);
    memset(copy + field, 0, 4);
    return vpc_checksum(copy, size);
}

ZyvaOptsList vpc_runtime_opts = {
    .name = "vpc-runtime-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "force_size_calc",
             .type = ZYVA_OPT_STRING,
             .help = "Force disk size calculation to use either CHS geometry, or use the disk "
                     "current_size specified in the VHD footer. {chs, current_size}"},
            {},
        },
};

int vpc_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    (void)filename;
    return buf_size >= 8 && !memcmp(buf, "conectix", 8) ? 100 : 0;
}

int vpc_reopen_prepare(BdrvReopenState *state, BlockReopenQueue *queue, Error **errp)
{
    (void)state;
    (void)queue;
    (void)errp;
    return 0;
}

int vpc_parse_options(BlockNode *bs, ZDict *options, Error **errp)
{
    VpcState *s = state_of(bs);
    ZyvaOpts *opts = zyva_opts_create(&vpc_runtime_opts, nullptr, false, &error_abort);
    int ret = 0;
    if (!zyva_opts_absorb_dict(opts, options, errp)) {
        ret = -EINVAL;
    } else if (const char *mode = zyva_opt_get(opts, "force_size_calc")) {
        if (!strcmp(mode, "current_size")) {
            s->force_use_sz = true;
        } else if (!strcmp(mode, "chs")) {
            s->force_use_chs = true;
        } else {
            error_set_generic(errp, "Invalid size calculation mode: '%s'", mode);
            ret = -EINVAL;
        }
    }
    zyva_opts_del(opts);
    return ret;
}

bool vpc_creator_uses_current_size(const uint8_t *app)
{
    static constexpr const char *apps[] = {"win ", "zyv2", "d2v ", "CTXS"};
    for (const char *a : apps) {
        if (!memcmp(app, a, 4)) {
            return true;
        }
    }
    return !memcmp(app, "tap\0", 4);
}

int vpc_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    (void)flags;
    VpcState *s = state_of(bs);
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    int ret = vpc_parse_options(bs, options, errp);
    if (ret < 0) {
        return ret;
    }
    uint8_t *f = s->footer;
    ret = bdrv_pread(bs->file, 0, f, 512);
    if (ret < 0) {
        error_set_generic(errp, "Unable to read VHD header");
        return ret;
    }
    int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        error_set_errno(errp, int(-file_len), "Invalid file size");
        return int(file_len);
    }
    bool footer_at_end = false;
    if (memcmp(f, "conectix", 8)) {
        if (file_len < 512) {
            error_set_generic(errp, "File too small for a VHD header");
            return -EINVAL;
        }
        ret = bdrv_pread(bs->file, file_len - 512, f, 512);
        if (ret < 0) {
            error_set_generic(errp, "Unable to read VHD header");
            return ret;
        }
        if (memcmp(f, "conectix", 8)) {
            error_set_generic(errp, "invalid VPC image");
            return -EINVAL;
        }
        footer_at_end = true;
    }
    if (img_be32(f + VF_CHECKSUM) != vpc_record_checksum(f, 512, VF_CHECKSUM)) {
        fprintf(stderr, "block-vpc: The header checksum of '%s' is incorrect.\n",
                bs->filename.c_str());
    }

    uint64_t cyls = img_be16(f + VF_CYLS);
    uint64_t heads = f[VF_HEADS];
    uint64_t secs = f[VF_SECS];
    uint64_t sectors = cyls * heads * secs;
    bool chs_based = !vpc_creator_uses_current_size(f + VF_CREATOR_APP) || s->force_use_chs;
    if (!chs_based || sectors == VHD_CHS_MAX_SECTORS || s->force_use_sz) {
        sectors = img_be64(f + VF_CUR_SIZE) / BDRV_SECTOR_SIZE;
    }
    if (sectors > VHD_MAX_SECTORS) {
        return -EFBIG;
    }
    bs->total_sectors = int64_t(sectors);
    s->fixed = footer_at_end || img_be32(f + VF_TYPE) == VHD_FIXED;

    if (s->fixed) {
        // The disk must end before the footer, or guest writes would
        // overwrite it.
        if (!footer_at_end) {
            error_set_generic(errp, "Fixed VHD image has its footer at offset 0");
            return -EINVAL;
        }
        if (sectors * BDRV_SECTOR_SIZE > uint64_t(file_len) - 512) {
            error_set_generic(errp, "Fixed VHD disk (%llu bytes) runs into the footer",
                              (unsigned long long)(sectors * BDRV_SECTOR_SIZE));
            return -EINVAL;
        }
    } else {
        uint8_t dh[512];
        uint64_t dyn_off = img_be64(f + VF_DATA_OFFSET);
        if (dyn_off > uint64_t(INT64_MAX) - 512) {
            error_set_generic(errp, "Error reading dynamic VHD header");
            return -EINVAL;
        }
        ret = bdrv_pread(bs->file, int64_t(dyn_off), dh, 512);
        if (ret < 0) {
            error_set_generic(errp, "Error reading dynamic VHD header");
            return ret;
        }
        if (memcmp(dh, "cxsparse", 8)) {
            error_set_generic(errp, "Invalid header magic");
            return -EINVAL;
        }
        s->block_size = img_be32(dh + VD_BLOCK_SIZE);
        if (!is_power_of_2(s->block_size) || s->block_size < BDRV_SECTOR_SIZE) {
            error_set_generic(errp, "Invalid block size %u", s->block_size);
            return -EINVAL;
        }
        s->bitmap_size = ROUND_UP(s->block_size / 4096, uint32_t(512));
        s->max_table_entries = img_be32(dh + VD_MAX_TABLE_ENTRIES);
        if (sectors * BDRV_SECTOR_SIZE / s->block_size > 0xFFFFFFFFULL) {
            error_set_generic(errp, "Too many blocks");
            return -EINVAL;
        }
        if (uint64_t(s->max_table_entries) * s->block_size < sectors * BDRV_SECTOR_SIZE) {
            error_set_generic(errp, "Page table too small");
            return -EINVAL;
        }
        if (s->max_table_entries > VHD_MAX_TABLE_ENTRIES) {
            error_set_generic(errp, "Max Table Entries too large (%d)", int(s->max_table_entries));
            return -EINVAL;
        }
        s->bat_offset = img_be64(dh + VD_TABLE_OFFSET);
        if (!img_range_in_file(bs->file, s->bat_offset, s->max_table_entries, 4, &ret)) {
            if (ret < 0) {
                error_set_errno(errp, -ret, "Unable to learn image size");
                return ret;
            }
            error_set_generic(errp,
                              "Block allocation table (%u entries at 0x%llx) lies past the "
                              "file end",
                              s->max_table_entries, (unsigned long long)s->bat_offset);
            return -EINVAL;
        }
        size_t table_bytes = size_t(s->max_table_entries) * 4;
        s->pagetable = static_cast<uint32_t *>(
            bdrv_try_blockalign(bs->file->bs, std::max<size_t>(table_bytes, 1)));
        if (!s->pagetable) {
            error_set_generic(errp, "Unable to allocate memory for page table");
            return -ENOMEM;
        }
        if (table_bytes) {
            ret = bdrv_pread(bs->file, int64_t(s->bat_offset), s->pagetable, int(table_bytes));
            if (ret < 0) {
                error_set_generic(errp, "Error reading pagetable");
                goto fail;
            }
        }
        s->free_data_block_offset = int64_t(ROUND_UP(s->bat_offset + table_bytes, uint64_t(512)));
        for (uint32_t i = 0; i < s->max_table_entries; i++) {
            uint32_t e = img_be32(reinterpret_cast<const uint8_t *>(&s->pagetable[i]));
            s->pagetable[i] = e;
            if (e != VHD_UNALLOCATED) {
                int64_t end = int64_t(e) * 512 + s->bitmap_size + s->block_size;
                if (end > s->free_data_block_offset) {
                    s->free_data_block_offset = end;
                }
            }
        }
        if (s->free_data_block_offset > file_len) {
            error_set_generic(errp, "block-vpc: free_data_block_offset points after the end of "
                                    "file. The image has been truncated.");
            ret = -EINVAL;
            goto fail;
        }
        s->last_bitmap_offset = -1;
    }

    ret = img_add_migration_blocker(bs, "vpc", &s->migration_blocker, errp);
    if (ret < 0) {
        goto fail;
    }
    zyva_co_mutex_init(&s->lock);
    return 0;

fail:
    zyva_vfree(s->pagetable);
    s->pagetable = nullptr;
    return ret;
}

void vpc_close(BlockNode *bs)
{
    VpcState *s = state_of(bs);
    zyva_vfree(s->pagetable);
    s->pagetable = nullptr;
    img_del_migration_blocker(&s->migration_blocker);
}

// The file offset of a disk offset, or -1 when its block is unallocated;
// a write marks the block's sectors present first.  Negative errno when
// that bitmap write fails.
int64_t vpc_get_image_offset(BlockNode *bs, int64_t offset, bool write)
{
    VpcState *s = state_of(bs);
    uint64_t index = uint64_t(offset) / s->block_size;
    uint64_t in_block = uint64_t(offset) % s->block_size;
    if (index >= s->max_table_entries || s->pagetable[index] == VHD_UNALLOCATED) {
        return -1;
    }
    int64_t bitmap_offset = int64_t(s->pagetable[index]) * 512;
    if (write && s->last_bitmap_offset != bitmap_offset) {
        auto *bitmap = static_cast<uint8_t *>(g_malloc(s->bitmap_size));
        memset(bitmap, 0xff, s->bitmap_size);
        int r = bdrv_pwrite_sync(bs->file, bitmap_offset, bitmap, int(s->bitmap_size));
        g_free(bitmap);
        if (r < 0) {
            return r;
        }
        s->last_bitmap_offset = bitmap_offset;
    }
    return bitmap_offset + s->bitmap_size + int64_t(in_block);
}

int64_t vpc_alloc_block(BlockNode *bs, int64_t offset)
{
    VpcState *s = state_of(bs);
    if (offset < 0 || offset > bs->total_sectors * BDRV_SECTOR_SIZE) {
        return -EINVAL;
    }
    uint64_t index = uint64_t(offset) / s->block_size;
    if (index >= s->max_table_entries) {
        return -EINVAL;
    }
    int64_t old_fdbo = s->free_data_block_offset;
    int64_t bat_value = old_fdbo / 512;
    if (bat_value >= int64_t(VHD_UNALLOCATED)) {
        return -EFBIG;
    }
    s->pagetable[index] = uint32_t(bat_value);
    int ret;
    uint8_t be[4];
    auto *bitmap = static_cast<uint8_t *>(g_malloc(s->bitmap_size));
    memset(bitmap, 0xff, s->bitmap_size);
    ret = bdrv_pwrite_sync(bs->file, old_fdbo, bitmap, int(s->bitmap_size));
    g_free(bitmap);
    if (ret < 0) {
        goto fail;
    }
    s->free_data_block_offset += s->block_size + s->bitmap_size;
    ret = bdrv_pwrite_sync(bs->file, s->free_data_block_offset, s->footer, 512);
    if (ret < 0) {
        goto fail;
    }
    img_st_be32(be, uint32_t(bat_value));
    ret = bdrv_pwrite_sync(bs->file, int64_t(s->bat_offset + 4 * index), be, 4);
    if (ret < 0) {
        goto fail;
    }
    return vpc_get_image_offset(bs, offset, false);

fail:
    s->free_data_block_offset = old_fdbo;
    s->pagetable[index] = VHD_UNALLOCATED;
    return ret;
}

int vpc_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    (void)flags;
    VpcState *s = state_of(bs);
    if (s->fixed) {
        return bdrv_co_preadv(bs->file, int64_t(offset), unsigned(bytes), qiov,
                              BlockRequestFlags(0));
    }
    IOVector local;
    zyva_iovec_init(&local, qiov->niov);
    uint64_t done = 0;
    int ret = 0;
    while (done < bytes) {
        uint64_t pos = offset + done;
        uint64_t n = std::min<uint64_t>(bytes - done, s->block_size - pos % s->block_size);
        // Only the table lookup is locked: a block once allocated stays where
        // it is, so the data read may run beside other requests.
        zyva_co_mutex_lock(&s->lock);
        int64_t image_offset = vpc_get_image_offset(bs, int64_t(pos), false);
        zyva_co_mutex_unlock(&s->lock);
        if (image_offset == -1) {
            zyva_iovec_memset(qiov, done, 0, n);
        } else {
            zyva_iovec_reset(&local);
            zyva_iovec_concat(&local, qiov, done, n);
            ret = bdrv_co_preadv(bs->file, image_offset, unsigned(n), &local, BlockRequestFlags(0));
            if (ret < 0) {
                break;
            }
        }
        done += n;
    }
    zyva_iovec_destroy(&local);
    return ret < 0 ? ret : 0;
}

int vpc_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    VpcState *s = state_of(bs);
    if (s->fixed) {
        return bdrv_co_pwritev(bs->file, int64_t(offset), unsigned(bytes), qiov,
                               BlockRequestFlags(flags));
    }
    IOVector local;
    zyva_iovec_init(&local, qiov->niov);
    zyva_co_mutex_lock(&s->lock);
    uint64_t done = 0;
    int ret = 0;
    while (done < bytes) {
        uint64_t pos = offset + done;
        uint64_t n = std::min<uint64_t>(bytes - done, s->block_size - pos % s->block_size);
        int64_t image_offset = vpc_get_image_offset(bs, int64_t(pos), true);
        if (image_offset < -1) {
            ret = int(image_offset);
            break;
        }
        if (image_offset == -1) {
            image_offset = vpc_alloc_block(bs, int64_t(pos));
            if (image_offset < 0) {
                ret = int(image_offset);
                break;
            }
        }
        zyva_iovec_reset(&local);
        zyva_iovec_concat(&local, qiov, done, n);
        ret = bdrv_co_pwritev(bs->file, image_offset, unsigned(n), &local, BlockRequestFlags(0));
        if (ret < 0) {
            break;
        }
        done += n;
    }
    zyva_co_mutex_unlock(&s->lock);
    zyva_iovec_destroy(&local);
    return ret < 0 ? ret : 0;
}

int vpc_co_block_status(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes, int64_t *pnum,
                        int64_t *map, BlockNode **file)
{
    (void)want_zero;
    VpcState *s = state_of(bs);
    if (s->fixed) {
        *pnum = bytes;
        *map = offset;
        *file = bs->file->bs;
        return BDRV_BLOCK_PASSTHROUGH | BDRV_BLOCK_OFFSET_VALID;
    }
    zyva_co_mutex_lock(&s->lock);
    int ret = 0;
    int64_t image_offset = vpc_get_image_offset(bs, offset, false);
    int64_t first = std::min<int64_t>(bytes, s->block_size - offset % s->block_size);
    if (image_offset != -1) {
        *pnum = first;
        *map = image_offset;
        *file = bs->file->bs;
        ret = BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID;
    } else {
        *pnum = 0;
        do {
            int64_t n = std::min<int64_t>(bytes, s->block_size - offset % s->block_size);
            *pnum += n;
            offset += n;
            bytes -= n;
        } while (bytes > 0 && vpc_get_image_offset(bs, offset, false) == -1);
    }
    zyva_co_mutex_unlock(&s->lock);
    return ret;
}

int vpc_get_info(BlockNode *bs, BlockDriverInfo *bdi)
{
    VpcState *s = state_of(bs);
    if (!s->fixed) {
        bdi->cluster_size = int32_t(s->block_size);
    }
    bdi->unallocated_blocks_are_zero = true;
    return 0;
}

int vpc_has_zero_init(BlockNode *bs)
{
    VpcState *s = state_of(bs);
    return s->fixed ? bdrv_has_zero_init(bs->file->bs) : 1;
}

struct Chs {
    uint16_t cyls;
    uint8_t heads;
    uint8_t secs;
};

Chs vpc_calculate_geometry(uint64_t total_sectors)
{
    total_sectors = std::min<uint64_t>(total_sectors, VHD_CHS_MAX_SECTORS);
    uint64_t secs;
    uint64_t heads;
    uint64_t cyls_times_heads;
    if (total_sectors >= 65535ULL * 16 * 63) {
        secs = 255;
        heads = 16;
        cyls_times_heads = total_sectors / secs;
    } else {
        secs = 17;
        cyls_times_heads = total_sectors / secs;
        heads = std::max<uint64_t>(DIV_ROUND_UP(cyls_times_heads, 1024), 4);
        if (cyls_times_heads >= heads * 1024 || heads > 16) {
            secs = 31;
            heads = 16;
            cyls_times_heads = total_sectors / secs;
        }
        if (cyls_times_heads >= heads * 1024) {
            secs = 63;
            heads = 16;
            cyls_times_heads = total_sectors / secs;
        }
    }
    return {uint16_t(cyls_times_heads / heads), uint8_t(heads), uint8_t(secs)};
}

int vpc_calc_size(uint64_t size, bool force, Chs *chs, uint64_t *total, Error **errp)
{
    if (force) {
        *chs = {65535, 16, 255};
    } else {
        uint64_t t = std::min<uint64_t>(VHD_CHS_MAX_SECTORS, size / BDRV_SECTOR_SIZE);
        *chs = {0, 0, 0};
        for (uint64_t i = 0; t > uint64_t(chs->cyls) * chs->heads * chs->secs; i++) {
            *chs = vpc_calculate_geometry(t + i);
        }
    }
    uint64_t product = uint64_t(chs->cyls) * chs->heads * chs->secs;
    if (product == VHD_CHS_MAX_SECTORS) {
        *total = size / BDRV_SECTOR_SIZE;
        if (*total > VHD_MAX_SECTORS) {
            error_set_generic(errp, "Disk size is too large, max size is 2040 GiB");
            return -EFBIG;
        }
    } else {
        *total = product;
    }
    return 0;
}

// A new dynamic image's file: footer copy, header, table, footer.
uint64_t vpc_dynamic_length(uint64_t total_sectors)
{
    uint32_t entries = uint32_t(total_sectors / (VHD_CREATE_BLOCK_SIZE / 512) + 1);
    return 1536 + ROUND_UP(uint64_t(entries) * 4, uint64_t(512)) + 512;
}

int vpc_create_dynamic(BlockBackend *blk, uint8_t *footer, uint64_t total_sectors)
{
    uint32_t entries = uint32_t(total_sectors / (VHD_CREATE_BLOCK_SIZE / 512) + 1);
    uint64_t bat_size = ROUND_UP(uint64_t(entries) * 4, uint64_t(512));
    // Grown to its length first: a length the file refuses leaves it as it was.
    const uint64_t length = vpc_dynamic_length(total_sectors);
    const int64_t old_length = blk_getlength(blk);
    if (old_length >= 0 && uint64_t(old_length) < length) {
        int ret = blk_truncate(blk, int64_t(length), PREALLOC_MODE_OFF, nullptr);
        if (ret < 0) {
            return ret;
        }
    }
    int ret = blk_pwrite(blk, 0, footer, 512, 0);
    if (ret < 0) {
        return ret;
    }
    ret = blk_pwrite(blk, int64_t(1536 + bat_size), footer, 512, 0);
    if (ret < 0) {
        return ret;
    }
    uint8_t ff[512];
    memset(ff, 0xff, sizeof(ff));
    for (uint64_t off = 0; off < bat_size; off += 512) {
        ret = blk_pwrite(blk, int64_t(1536 + off), ff, 512, 0);
        if (ret < 0) {
            return ret;
        }
    }
    uint8_t dh[1024] = {};
    memcpy(dh + VD_COOKIE, "cxsparse", 8);
    img_st_be64(dh + VD_DATA_OFFSET, UINT64_MAX);
    img_st_be64(dh + VD_TABLE_OFFSET, 1536);
    img_st_be32(dh + VD_VERSION, 0x00010000);
    img_st_be32(dh + VD_MAX_TABLE_ENTRIES, entries);
    img_st_be32(dh + VD_BLOCK_SIZE, VHD_CREATE_BLOCK_SIZE);
    img_st_be32(dh + VD_CHECKSUM, vpc_checksum(dh, 1024));
    return blk_pwrite(blk, 512, dh, 1024, 0);
}

int vpc_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    g_assert(opts->driver == BLOCKDEV_DRIVER_VPC);
    BlockdevCreateOptionsVpc *vo = &opts->u.vpc;
    bool fixed = vo->has_subformat && vo->subformat == BLOCKDEV_VPC_SUBFORMAT_FIXED;
    bool force = vo->has_force_size && vo->force_size;

    BlockNode *bs = bdrv_open_blockdev_ref(vo->file, errp);
    if (!bs) {
        return -EIO;
    }
    BlockBackend *blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    int ret = blk_insert_bs(blk, bs, errp);
    if (ret < 0) {
        goto out;
    }
    blk_set_allow_write_beyond_eof(blk, true);
    {
        Chs chs;
        uint64_t total;
        ret = vpc_calc_size(vo->size, force, &chs, &total, errp);
        if (ret < 0) {
            goto out;
        }
        if (total * BDRV_SECTOR_SIZE != vo->size) {
            error_set_generic(errp,
                              "The requested image size cannot be represented in CHS geometry");
            error_append_hint(errp,
                              "Try size=%llu or force-size=on (the latter makes the image "
                              "incompatible with Virtual PC)",
                              (unsigned long long)(total * BDRV_SECTOR_SIZE));
            ret = -EINVAL;
            goto out;
        }
        uint8_t footer[512] = {};
        memcpy(footer + VF_COOKIE, "conectix", 8);
        img_st_be32(footer + VF_FEATURES, 2);
        img_st_be32(footer + VF_VERSION, 0x00010000);
        img_st_be64(footer + VF_DATA_OFFSET, fixed ? UINT64_MAX : 512);
        img_st_be32(footer + VF_TIMESTAMP, uint32_t(uint64_t(time(nullptr)) - VHD_TIMESTAMP_BASE));
        memcpy(footer + VF_CREATOR_APP, force ? "zyv2" : "zyva", 4);
        img_st_be16(footer + VF_CREATOR_VER_MAJOR, 5);
        img_st_be16(footer + VF_CREATOR_VER_MINOR, 3);
        memcpy(footer + VF_CREATOR_OS, "Wi2k", 4);
        img_st_be64(footer + VF_ORIG_SIZE, vo->size);
        img_st_be64(footer + VF_CUR_SIZE, vo->size);
        img_st_be16(footer + VF_CYLS, chs.cyls);
        footer[VF_HEADS] = chs.heads;
        footer[VF_SECS] = chs.secs;
        img_st_be32(footer + VF_TYPE, fixed ? VHD_FIXED : VHD_DYNAMIC);
        ZyvaUUID uuid;
        zyva_uuid_generate(&uuid);
        memcpy(footer + VF_UUID, uuid.data, 16);
        img_st_be32(footer + VF_CHECKSUM, vpc_checksum(footer, 512));
        if (fixed) {
            ret = blk_truncate(blk, int64_t(vo->size + 512), PREALLOC_MODE_OFF, errp);
            if (ret < 0) {
                goto out;
            }
            ret = blk_pwrite(blk, int64_t(vo->size), footer, 512, 0);
            if (ret < 0) {
                error_set_errno(errp, -ret, "Unable to write VHD header");
                goto out;
            }
        } else {
            ret = vpc_create_dynamic(blk, footer, total);
            if (ret < 0) {
                error_set_generic(errp, "Unable to create or write VHD header");
                goto out;
            }
        }
        ret = 0;
    }
out:
    blk_unref(blk);
    bdrv_unref(bs);
    return ret;
}

ZyvaOptsList vpc_create_opts = {
    .name = "vpc-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "size", .type = ZYVA_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "subformat",
             .type = ZYVA_OPT_STRING,
             .help = "Type of virtual hard disk format. Supported formats are {dynamic (default) "
                     "| fixed} "},
            {.name = "force_size",
             .type = ZYVA_OPT_BOOL,
             .help = "Force disk size calculation to use the actual size specified, rather than "
                     "using the nearest CHS-based calculation"},
            {},
        },
};

int vpc_co_create_opts(const char *filename, ZyvaOpts *opts, Error **errp)
{
    uint64_t size = ROUND_UP(zyva_opt_get_size_del(opts, "size", 0), uint64_t(BDRV_SECTOR_SIZE));
    bool force = zyva_opt_get_bool_del(opts, "force_size", false);
    g_autofree char *subformat = zyva_opt_get_del(opts, "subformat");
    BlockdevCreateOptions create = {};
    create.driver = BLOCKDEV_DRIVER_VPC;
    BlockdevCreateOptionsVpc *vo = &create.u.vpc;
    if (subformat) {
        vo->has_subformat = true;
        if (!strcmp(subformat, "dynamic")) {
            vo->subformat = BLOCKDEV_VPC_SUBFORMAT_DYNAMIC;
        } else if (!strcmp(subformat, "fixed")) {
            vo->subformat = BLOCKDEV_VPC_SUBFORMAT_FIXED;
        } else {
            error_set_generic(errp, "Parameter 'subformat' does not accept value '%s'", subformat);
            return -EINVAL;
        }
    }
    vo->has_force_size = force;
    vo->force_size = force;
    // Also a forced size is bounded, before the file is made.
    Chs chs;
    uint64_t total;
    int ret = vpc_calc_size(size, force, &chs, &total, errp);
    if (ret < 0) {
        return ret;
    }
    if (!force) {
        size = total * BDRV_SECTOR_SIZE;
    }
    vo->size = size;
    // The file is made at the image's length (a fixed one's footer follows
    // the data): a length the host refuses leaves an old file as it was.
    bool fixed = vo->has_subformat && vo->subformat == BLOCKDEV_VPC_SUBFORMAT_FIXED;
    if (!zyva_opt_set_number(opts, "size", fixed ? size + 512 : vpc_dynamic_length(total),
                             errp)) {
        return -EINVAL;
    }
    ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        return ret;
    }
    BlockNode *bs =
        bdrv_open(filename, nullptr, nullptr, BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_PROTOCOL, errp);
    if (!bs) {
        return -EIO;
    }
    BlockdevRef ref = {};
    ref.type = ZTYPE_ZSTRING;
    ref.u.reference = const_cast<char *>(bdrv_get_node_name(bs));
    vo->file = &ref;
    ret = vpc_co_create(&create, errp);
    bdrv_unref(bs);
    return ret;
}

BlockDriver bdrv_vpc = {
    .format_name = "vpc",
    .instance_size = sizeof(VpcState),
    .probe = vpc_probe,
    .reopen_prepare = vpc_reopen_prepare,
    .open = vpc_open,
    .close = vpc_close,
    .co_create = vpc_co_create,
    .co_create_opts = vpc_co_create_opts,
    .co_preadv = vpc_co_preadv,
    .co_pwritev = vpc_co_pwritev,
    .co_block_status = vpc_co_block_status,
    .get_info = vpc_get_info,
    .create_opts = &vpc_create_opts,
    .has_zero_init = vpc_has_zero_init,
    .child_perm = bdrv_format_default_perms,
};

void bdrv_vpc_init()
{
    bdrv_register(&bdrv_vpc);
}

} // namespace

block_init(bdrv_vpc_init);
