// The "zcow" format, version 1: a two-level table maps clusters to
// clusters appended at the end of the file, optionally deflated; a backing
// file shows through unallocated clusters.  No reference counts: clusters
// are never freed.
#include "util/osdep.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/image-format.h"
#include "util/coroutine-lock.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "util/oslib.h"
#include "zobject/zdict-flatten.h"
#include "zobject/zdict.h"
#include "zapi-gen/zapi-types-block-core.h"

namespace {

constexpr uint32_t ZCOW_MAGIC = 0x5A4649FB;
constexpr uint32_t ZCOW_VERSION = 1;
constexpr uint32_t ZCOW_CRYPT_NONE = 0;
constexpr uint32_t ZCOW_CRYPT_AES = 1;
// Set in an L2 entry whose cluster is deflated. The entry then also carries the compressed size,
// so it must be masked before use as a file offset.
constexpr uint64_t ZCOW_OFLAG_COMPRESSED = 1ULL << 63;
// Fixed part of the header. In images made here the backing file name follows directly after it.
constexpr int ZCOW_HEADER_SIZE = 48;
// Number of L2 tables kept in memory. In both layouts made here a table maps 2 MiB, so 16 tables
// cover 32 MiB of the disk.
constexpr int L2_CACHE_SIZE = 16;

// Per-image state. The geometry is worked out once in zcow_open from two header bytes, and the
// rest is the L1 table, a cache of L2 tables and a cache of one inflated cluster.
struct ZcowState {
    int cluster_bits;
    int cluster_size;
    int cluster_sectors;
    int l2_bits;
    // Entries in one L2 table, not bytes; each entry takes 8 bytes.
    int l2_size;
    uint32_t l1_size;
    // Selects the file offset in a compressed entry, dropping the flag and the size above it.
    uint64_t cluster_offset_mask;
    uint64_t l1_table_offset;
    // Whole L1 table in host byte order, while the file holds it big-endian. A zero entry means
    // that no L2 table exists for that range.
    uint64_t *l1_table;
    // One block of L2_CACHE_SIZE tables laid end to end, with entries in host byte order. Slot i
    // starts at entry i << l2_bits.
    uint64_t *l2_cache;
    // File offset of the table held in each slot, with 0 for an empty slot.
    uint64_t l2_cache_offsets[L2_CACHE_SIZE];
    // Use count of each slot. The slot with the lowest count is replaced first.
    uint32_t l2_cache_counts[L2_CACHE_SIZE];
    // Inflated contents of the compressed cluster named by cluster_cache_offset.
    uint8_t *cluster_cache;
    // Scratch space for the deflated bytes read from the file.
    uint8_t *cluster_data;
    uint64_t cluster_cache_offset;
    uint32_t crypt_method_header;
    // Held around the calls to get_cluster_offset, since they read and change the tables and
    // caches. The read and write loops drop it while cluster data or backing data is transferred.
    CoMutex lock;
    Error *migration_blocker;
};

ZcowState *state_of(BlockNode *bs)
{
    return static_cast<ZcowState *>(bs->opaque);
}

int zcow_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    (void)filename;
    // The size test comes first so that the magic and version are not read from a buffer too short
    // to hold a header.
    return buf_size >= ZCOW_HEADER_SIZE && img_be32(buf) == ZCOW_MAGIC &&
                   img_be32(buf + 4) == ZCOW_VERSION
               ? 100
               : 0;
}

int zcow_reopen_prepare(BdrvReopenState *state, BlockReopenQueue *queue, Error **errp)
{
    (void)state;
    (void)queue;
    (void)errp;
    return 0;
}

// Shared by zcow_close and the failure path of zcow_open. The L2 cache comes from the
// block-aligned allocator and so has its own release call; the other buffers come from glib.
void zcow_free(ZcowState *s)
{
    g_free(s->l1_table);
    zyva_vfree(s->l2_cache);
    g_free(s->cluster_cache);
    g_free(s->cluster_data);
    s->l1_table = nullptr;
    s->l2_cache = nullptr;
    s->cluster_cache = nullptr;
    s->cluster_data = nullptr;
}

void zcow_aes_refusal(Error **errp)
{
    error_set_generic(errp, "Use of AES-CBC encrypted zcow images is no longer supported in system "
                            "emulators");
    error_append_hint(errp, "You can use 'zyva-img convert' to convert your image to an "
                            "alternative supported format, such as unencrypted zcow, or raw with "
                            "the LUKS format instead.\n");
}

// Checks the header fields before anything is sized from them, then loads the L1 table, sets up
// the caches, reads the backing file name and registers the migration blocker. Returns 0 or a
// negative errno.
int zcow_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    (void)flags;
    ZcowState *s = state_of(bs);
    ZDict *encryptopts = nullptr;
    zdict_extract_subzdict(options, &encryptopts, "encrypt.");
    const char *encryptfmt = zdict_get_try_str(encryptopts, "format");
    // Copied into a string before the dictionary is released, because the format name is still
    // needed for the check and the message further down.
    std::string fmt = encryptfmt ? encryptfmt : "";
    zobject_unref(encryptopts);

    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    uint8_t h[ZCOW_HEADER_SIZE];
    int ret = bdrv_pread(bs->file, 0, h, sizeof(h));
    if (ret < 0) {
        return ret;
    }
    // Fields are big-endian at fixed offsets: magic 0, version 4, backing name offset 8 and length
    // 16, disk size 24, cluster bits 32, L2 bits 33, encryption method 36, L1 table offset 40.
    // zcow_create_in writes the same places.
    uint64_t size = img_be64(h + 24);
    s->cluster_bits = h[32];
    s->l2_bits = h[33];
    s->crypt_method_header = img_be32(h + 36);
    s->l1_table_offset = img_be64(h + 40);
    uint64_t backing_off = img_be64(h + 8);
    uint32_t backing_len = img_be32(h + 16);
    if (img_be32(h) != ZCOW_MAGIC) {
        error_set_generic(errp, "Image not in zcow format");
        return -EINVAL;
    }
    if (img_be32(h + 4) != ZCOW_VERSION) {
        error_set_generic(errp, "Unsupported zcow version %u", img_be32(h + 4));
        return -ENOTSUP;
    }
    if (size <= 1) {
        error_set_generic(errp, "Image size is too small (must be at least 2 bytes)");
        return -EINVAL;
    }
    // These bounds keep the shifts and buffer sizes below in range: 1 << 9 is 512 bytes and 1 <<
    // 16 is 64 KiB.
    if (s->cluster_bits < 9 || s->cluster_bits > 16) {
        error_set_generic(errp, "Cluster size must be between 512 and 64k");
        return -EINVAL;
    }
    // The bits count entries of 8 bytes, so 6 gives 64 entries or 512 bytes, and 13 gives 8192
    // entries or 64 KiB.
    if (s->l2_bits < 6 || s->l2_bits > 13) {
        error_set_generic(errp, "L2 table size must be between 512 and 64k");
        return -EINVAL;
    }
    if (s->crypt_method_header == ZCOW_CRYPT_AES) {
        zcow_aes_refusal(errp);
        return -ENOSYS;
    }
    if (s->crypt_method_header != ZCOW_CRYPT_NONE) {
        error_set_generic(errp, "invalid encryption method in zcow header");
        return -EINVAL;
    }
    // The image is unencrypted at this point, so a requested encryption format contradicts the
    // header and is refused rather than ignored.
    if (!fmt.empty()) {
        error_set_generic(errp, "No encryption in image header, but options specified format '%s'",
                          fmt.c_str());
        return -EINVAL;
    }
    s->cluster_size = 1 << s->cluster_bits;
    s->cluster_sectors = 1 << (s->cluster_bits - 9);
    s->l2_size = 1 << s->l2_bits;
    bs->total_sectors = int64_t(size / 512);
    // A compressed entry has the flag in bit 63, the size in the cluster_bits bits below it and
    // the offset in the rest. With cluster_bits 12 the size is in bits 51 to 62 and the mask
    // covers bits 0 to 50.
    s->cluster_offset_mask = (1ULL << (63 - s->cluster_bits)) - 1;
    // Bits of disk offset covered by one L1 entry. With 12 cluster bits and 9 L2 bits that is 21,
    // or 2 MiB.
    int shift = s->cluster_bits + s->l2_bits;
    // Ensures that the rounding up in the next step cannot wrap around, which would give a tiny
    // table for a huge disk.
    if (size > UINT64_MAX - (1ULL << shift)) {
        error_set_generic(errp, "Image too large");
        return -EINVAL;
    }
    uint64_t l1_size = (size + (1ULL << shift) - 1) >> shift;
    // The table's byte length is later passed as an int, so the number of entries times 8 must fit
    // in one.
    if (l1_size > uint64_t(INT_MAX) / 8) {
        error_set_generic(errp, "Image too large");
        return -EINVAL;
    }
    s->l1_size = uint32_t(l1_size);
    // The table is sized from the header: it must be in the file first.
    if (!img_range_in_file(bs->file, s->l1_table_offset, l1_size, 8, &ret)) {
        // A ret of 0 means the table does not fit in the file, which gets its own message. Any
        // other value is an error code and is passed on.
        if (ret == 0) {
            error_set_generic(errp, "L1 table (%u entries) lies past the file end", s->l1_size);
            ret = -EINVAL;
        }
        return ret;
    }
    s->l1_table = static_cast<uint64_t *>(g_try_malloc0(size_t(l1_size) * 8 + 8));
    if (!s->l1_table) {
        error_set_generic(errp, "Could not allocate memory for L1 table");
        return -ENOMEM;
    }
    if (l1_size) {
        ret = bdrv_pread(bs->file, int64_t(s->l1_table_offset), s->l1_table, int(l1_size * 8));
        if (ret < 0) {
            goto fail;
        }
    }
    // Each entry is converted in place from big-endian to host order.
    for (uint32_t i = 0; i < s->l1_size; i++) {
        s->l1_table[i] = img_be64(reinterpret_cast<uint8_t *>(&s->l1_table[i]));
    }
    s->l2_cache = static_cast<uint64_t *>(
        bdrv_try_blockalign(bs->file->bs, size_t(s->l2_size) * L2_CACHE_SIZE * 8));
    if (!s->l2_cache) {
        error_set_generic(errp, "Could not allocate L2 table cache");
        ret = -ENOMEM;
        goto fail;
    }
    // Offset 0 can stand for an empty slot because get_cluster_offset deals with a zero L1 entry
    // before it searches the cache. The zero counts make empty slots the first to be filled.
    memset(s->l2_cache_offsets, 0, sizeof(s->l2_cache_offsets));
    memset(s->l2_cache_counts, 0, sizeof(s->l2_cache_counts));
    s->cluster_cache = static_cast<uint8_t *>(g_malloc(size_t(s->cluster_size)));
    s->cluster_data = static_cast<uint8_t *>(g_malloc(size_t(s->cluster_size)));
    // Marks the inflated cluster as absent. A masked cluster offset has its top bits clear, so it
    // can never equal this value.
    s->cluster_cache_offset = UINT64_MAX;
    if (backing_off) {
        // The name must be shorter than the 260 byte buffer it is read into.
        if (backing_len > 1023 || backing_len >= 260) {
            error_set_generic(errp, "Backing file name too long");
            ret = -EINVAL;
            goto fail;
        }
        char name[260];
        ret = bdrv_pread(bs->file, int64_t(backing_off), name, int(backing_len));
        if (ret < 0) {
            goto fail;
        }
        // The name has no terminator in the file, so its length comes from the header.
        bs->backing_file.assign(name, backing_len);
    }
    ret = img_add_migration_blocker(bs, "zcow", &s->migration_blocker, errp);
    if (ret < 0) {
        goto fail;
    }
    zyva_co_mutex_init(&s->lock);
    return 0;

// Reached once the L1 table has been allocated. The earlier error returns have no buffers to
// release.
fail:
    zcow_free(s);
    return ret;
}

// Inflates one raw deflate stream, without zlib header or checksum, and succeeds only if it fills
// the output exactly. The window of 12 bits matches the one zcow_co_pwritev_compressed deflates
// with.
int decompress_buffer(uint8_t *out, int out_size, const uint8_t *in, int in_size)
{
    z_stream strm = {};
    strm.next_in = const_cast<uint8_t *>(in);
    strm.avail_in = uInt(in_size);
    strm.next_out = out;
    strm.avail_out = uInt(out_size);
    if (inflateInit2(&strm, -12) != Z_OK) {
        return -1;
    }
    int ret = inflate(&strm, Z_FINISH);
    int out_len = int(strm.next_out - out);
    inflateEnd(&strm);
    // Z_BUF_ERROR is accepted because inflate may fill the output before it has processed the end
    // of the stream. The length test then decides whether the cluster is complete.
    if ((ret != Z_STREAM_END && ret != Z_BUF_ERROR) || out_len != out_size) {
        return -1;
    }
    return 0;
}

// Leaves the inflated cluster in cluster_cache, from where callers copy it. Repeated reads within
// one compressed cluster find it there and skip both the file read and the inflate.
int decompress_cluster(BlockNode *bs, uint64_t cluster_offset)
{
    ZcowState *s = state_of(bs);
    uint64_t coffset = cluster_offset & s->cluster_offset_mask;
    if (s->cluster_cache_offset == coffset) {
        return 0;
    }
    // The size field is at most cluster_size - 1, so the read always fits in cluster_data.
    int csize = int((cluster_offset >> (63 - s->cluster_bits)) & uint64_t(s->cluster_size - 1));
    int ret = bdrv_pread(bs->file, int64_t(coffset), s->cluster_data, csize);
    if (ret != csize) {
        return -1;
    }
    if (decompress_buffer(s->cluster_cache, s->cluster_size, s->cluster_data, csize) < 0) {
        return -1;
    }
    s->cluster_cache_offset = coffset;
    return 0;
}

// The cluster entry for offset: 1 with *result (0 = none in mode 0), or a
// negative errno.  allocate: 0 look up, 1 a normal cluster whose sectors
// [n_start, n_end) the caller writes, 2 a compressed one of compressed_size
// bytes.
int get_cluster_offset(BlockNode *bs, uint64_t offset, int allocate, int compressed_size,
                       int n_start, int n_end, uint64_t *result)
{
    ZcowState *s = state_of(bs);
    *result = 0;
    // With 12 cluster bits and 9 L2 bits, disk offset 5 MiB gives L1 index 2. It is cluster 1280,
    // and 1280 & 511 gives L2 index 256.
    uint64_t l1_index = offset >> (s->l2_bits + s->cluster_bits);
    // Past the end of the table a lookup reports an unallocated cluster, while an allocation fails
    // because the L1 table has a fixed size.
    if (l1_index >= s->l1_size) {
        return allocate ? -EIO : 1;
    }
    uint64_t l2_offset = s->l1_table[l1_index];
    bool new_l2_table = false;
    if (!l2_offset) {
        if (!allocate) {
            return 1;
        }
        int64_t len = bdrv_getlength(bs->file->bs);
        if (len < 0) {
            return int(len);
        }
        // New tables go at the end of the file, rounded up to a cluster. A file of 4160 bytes with
        // 4 KiB clusters puts the table at 8192.
        l2_offset = ROUND_UP(uint64_t(len), uint64_t(s->cluster_size));
        s->l1_table[l1_index] = l2_offset;
        uint8_t be[8];
        img_st_be64(be, l2_offset);
        int ret = bdrv_pwrite_sync(bs->file, int64_t(s->l1_table_offset + 8 * l1_index), be, 8);
        if (ret < 0) {
            return ret;
        }
        new_l2_table = true;
    }
    uint64_t *l2_table = nullptr;
    for (int i = 0; i < L2_CACHE_SIZE; i++) {
        if (l2_offset == s->l2_cache_offsets[i]) {
            // When a count reaches the maximum all counts are halved. This keeps the slots in much
            // the same order of use and keeps the counts below the starting value of the minimum
            // search.
            if (++s->l2_cache_counts[i] == 0xffffffff) {
                for (uint32_t &c : s->l2_cache_counts) {
                    c >>= 1;
                }
            }
            l2_table = s->l2_cache + (size_t(i) << s->l2_bits);
            break;
        }
    }
    // Not cached, so the least used slot is taken over. On equal counts the lowest index wins,
    // since the comparison is strict.
    if (!l2_table) {
        int min_index = 0;
        uint32_t min_count = 0xffffffff;
        for (int i = 0; i < L2_CACHE_SIZE; i++) {
            if (s->l2_cache_counts[i] < min_count) {
                min_count = s->l2_cache_counts[i];
                min_index = i;
            }
        }
        l2_table = s->l2_cache + (size_t(min_index) << s->l2_bits);
        int n = s->l2_size * 8;
        // A table just allocated has nothing to read, so zeros are written out instead. Zeros need
        // no byte order conversion.
        if (new_l2_table) {
            memset(l2_table, 0, size_t(n));
            int ret = bdrv_pwrite_sync(bs->file, int64_t(l2_offset), l2_table, n);
            if (ret < 0) {
                return ret;
            }
        } else {
            int ret = bdrv_pread(bs->file, int64_t(l2_offset), l2_table, n);
            if (ret < 0) {
                return ret;
            }
            // A short read means the table runs past the end of the file, and its missing entries
            // must not be used.
            if (ret != n) {
                return -EIO;
            }
            for (int i = 0; i < s->l2_size; i++) {
                l2_table[i] = img_be64(reinterpret_cast<uint8_t *>(&l2_table[i]));
            }
        }
        s->l2_cache_offsets[min_index] = l2_offset;
        s->l2_cache_counts[min_index] = 1;
    }
    int l2_index = int((offset >> s->cluster_bits) & uint64_t(s->l2_size - 1));
    uint64_t cluster_offset = l2_table[l2_index];
    // An existing plain cluster is returned as it is in every mode, and so is a compressed one on
    // a lookup. A write to a compressed cluster has to move it, since the new data may not fit in
    // the deflated space.
    if (!cluster_offset || ((cluster_offset & ZCOW_OFLAG_COMPRESSED) && allocate == 1)) {
        if (!allocate) {
            return 1;
        }
        // Only a partial write needs the old contents. The whole inflated cluster goes to a new
        // place and the caller then overwrites its sectors there. A write of the full cluster
        // takes the other branch.
        if ((cluster_offset & ZCOW_OFLAG_COMPRESSED) && (n_end - n_start) < s->cluster_sectors) {
            // A partial write over a compressed cluster keeps its other bytes.
            if (decompress_cluster(bs, cluster_offset) < 0) {
                return -EIO;
            }
            int64_t len = bdrv_getlength(bs->file->bs);
            if (len < 0) {
                return int(len);
            }
            cluster_offset = ROUND_UP(uint64_t(len), uint64_t(s->cluster_size));
            int ret =
                bdrv_pwrite(bs->file, int64_t(cluster_offset), s->cluster_cache, s->cluster_size);
            if (ret < 0) {
                return ret;
            }
        } else {
            int64_t len = bdrv_getlength(bs->file->bs);
            if (len < 0) {
                return int(len);
            }
            if (allocate == 1) {
                cluster_offset = ROUND_UP(uint64_t(len), uint64_t(s->cluster_size));
                // Keeps the cluster's end within a signed file offset, which also leaves bit 63
                // clear so that the entry cannot look compressed.
                if (cluster_offset + uint64_t(s->cluster_size) > uint64_t(INT64_MAX)) {
                    return -E2BIG;
                }
                // The file is extended now because the caller writes its data only after dropping
                // the lock. The next allocation starts from the file length and must already find
                // this cluster included.
                int ret = bdrv_truncate(bs->file, int64_t(cluster_offset) + s->cluster_size,
                                        PREALLOC_MODE_OFF, nullptr);
                if (ret < 0) {
                    return ret;
                }
                // The parts of a new cluster that the write leaves alone
                // come from the backing file.
                if (bs->backing && (n_start > 0 || n_end < s->cluster_sectors)) {
                    // The backing file is read at the cluster's disk offset, not at the offset
                    // within this file.
                    uint64_t cstart = offset & ~uint64_t(s->cluster_size - 1);
                    auto *buf =
                        static_cast<uint8_t *>(bdrv_blockalign(bs, size_t(s->cluster_size)));
                    ret = bdrv_pread(bs->backing, int64_t(cstart), buf, s->cluster_size);
                    // With 8 sectors per cluster and a write of sectors 2 to 4, n_start is 2 and
                    // n_end is 5. The first 1024 bytes are copied here, and the step below copies
                    // 1536 bytes from byte 2560 on.
                    if (ret >= 0 && n_start > 0) {
                        ret = bdrv_pwrite(bs->file, int64_t(cluster_offset), buf, n_start * 512);
                    }
                    if (ret >= 0 && n_end < s->cluster_sectors) {
                        ret = bdrv_pwrite(bs->file, int64_t(cluster_offset) + n_end * 512,
                                          buf + n_end * 512, (s->cluster_sectors - n_end) * 512);
                    }
                    zyva_vfree(buf);
                    if (ret < 0) {
                        return ret;
                    }
                }
            } else {
                // Compressed clusters start at the exact end of the file without rounding, so that
                // they pack closely. With 12 cluster bits, a size of 1500 is stored as 1500 << 51
                // beside the offset and the flag.
                cluster_offset = uint64_t(len) | ZCOW_OFLAG_COMPRESSED |
                                 (uint64_t(compressed_size) << (63 - s->cluster_bits));
            }
        }
        uint8_t be[8];
        img_st_be64(be, cluster_offset);
        // The entry is written after any inflated or backing data has been copied, so it does not
        // point to a cluster that still lacks them. The copy in memory changes only once this
        // write succeeds.
        int ret = bdrv_pwrite_sync(bs->file, int64_t(l2_offset) + l2_index * 8, be, 8);
        if (ret < 0) {
            return ret;
        }
        l2_table[l2_index] = cluster_offset;
    }
    *result = cluster_offset;
    return 1;
}

// Handles the request one cluster at a time, as neighbouring clusters may lie anywhere in the
// file, be compressed or be missing. The result is 0 or the first error.
int zcow_co_readv(BlockNode *bs, int64_t sector_num, int nb_sectors, IOVector *qiov)
{
    ZcowState *s = state_of(bs);
    IOVector local;
    // A slice of the request cannot have more elements than the request itself, so this capacity
    // is enough for each step.
    zyva_iovec_init(&local, qiov->niov);
    int ret = 0;
    uint64_t done = 0;
    zyva_co_mutex_lock(&s->lock);
    while (nb_sectors > 0) {
        uint64_t cluster_offset;
        ret = get_cluster_offset(bs, uint64_t(sector_num) << 9, 0, 0, 0, 0, &cluster_offset);
        if (ret < 0) {
            break;
        }
        // A successful lookup returns 1, which must not become the result of the read.
        ret = 0;
        int index_in_cluster = int(sector_num & (s->cluster_sectors - 1));
        // Stops at the cluster's end. With 8 sectors per cluster, 10 sectors from sector 6 are
        // read as 2 and then 8.
        int n = std::min(s->cluster_sectors - index_in_cluster, nb_sectors);
        uint64_t bytes = uint64_t(n) * 512;
        zyva_iovec_reset(&local);
        zyva_iovec_concat(&local, qiov, done, bytes);
        if (!cluster_offset) {
            // An unallocated cluster shows the backing file at the same sector, or zeros if there
            // is none.
            if (bs->backing) {
                zyva_co_mutex_unlock(&s->lock);
                ret = bdrv_co_readv(bs->backing, sector_num, n, &local);
                zyva_co_mutex_lock(&s->lock);
                if (ret < 0) {
                    break;
                }
            } else {
                zyva_iovec_memset(qiov, done, 0, bytes);
            }
        } else if (cluster_offset & ZCOW_OFLAG_COMPRESSED) {
            // The lock stays held until the bytes are copied out, because another request could
            // otherwise refill the shared cluster_cache in between.
            if (decompress_cluster(bs, cluster_offset) < 0) {
                ret = -EIO;
                break;
            }
            zyva_iovec_from_buf(qiov, done, s->cluster_cache + index_in_cluster * 512, bytes);
        } else {
            // Data is transferred in sectors, so an entry that is not a multiple of 512 cannot be
            // a valid plain cluster.
            if (cluster_offset & 511) {
                ret = -EIO;
                break;
            }
            zyva_co_mutex_unlock(&s->lock);
            ret =
                bdrv_co_readv(bs->file, int64_t(cluster_offset >> 9) + index_in_cluster, n, &local);
            zyva_co_mutex_lock(&s->lock);
            if (ret < 0) {
                break;
            }
        }
        nb_sectors -= n;
        sector_num += n;
        done += bytes;
    }
    zyva_co_mutex_unlock(&s->lock);
    zyva_iovec_destroy(&local);
    return ret;
}

// Each step asks get_cluster_offset for a plain cluster, allocating it if needed, and then writes
// its sectors there. The sector range passed along tells the allocation which parts the new data
// will cover.
int zcow_co_writev(BlockNode *bs, int64_t sector_num, int nb_sectors, IOVector *qiov)
{
    ZcowState *s = state_of(bs);
    s->cluster_cache_offset = UINT64_MAX;
    IOVector local;
    zyva_iovec_init(&local, qiov->niov);
    int ret = 0;
    uint64_t done = 0;
    zyva_co_mutex_lock(&s->lock);
    while (nb_sectors > 0) {
        int index_in_cluster = int(sector_num & (s->cluster_sectors - 1));
        int n = std::min(s->cluster_sectors - index_in_cluster, nb_sectors);
        uint64_t cluster_offset;
        ret = get_cluster_offset(bs, uint64_t(sector_num) << 9, 1, 0, index_in_cluster,
                                 index_in_cluster + n, &cluster_offset);
        if (ret < 0) {
            break;
        }
        // Mode 1 gives back plain clusters only, so a zero or unaligned offset here comes from a
        // bad table entry.
        if (!cluster_offset || (cluster_offset & 511)) {
            ret = -EIO;
            break;
        }
        uint64_t bytes = uint64_t(n) * 512;
        zyva_iovec_reset(&local);
        zyva_iovec_concat(&local, qiov, done, bytes);
        zyva_co_mutex_unlock(&s->lock);
        ret = bdrv_co_writev(bs->file, int64_t(cluster_offset >> 9) + index_in_cluster, n, &local);
        zyva_co_mutex_lock(&s->lock);
        if (ret < 0) {
            break;
        }
        nb_sectors -= n;
        sector_num += n;
        done += bytes;
    }
    zyva_co_mutex_unlock(&s->lock);
    zyva_iovec_destroy(&local);
    return ret < 0 ? ret : 0;
}

// Deflates one cluster and appends it, or stores it plainly if it does not shrink. Only a whole
// cluster is accepted, or a shorter piece that ends exactly at the end of the disk.
int zcow_co_pwritev_compressed(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov)
{
    ZcowState *s = state_of(bs);
    uint64_t csize = uint64_t(s->cluster_size);
    if (bytes != csize) {
        if (bytes > csize || offset + bytes != uint64_t(bs->total_sectors) << 9) {
            return -EINVAL;
        }
    }
    // Zeroed so that a short last cluster is padded. A full cluster is deflated in any case, as
    // decompress_buffer insists on cluster_size bytes of output.
    auto *buf = static_cast<uint8_t *>(g_malloc0(csize));
    zyva_iovec_to_buf(qiov, 0, buf, bytes);
    auto *out_buf = static_cast<uint8_t *>(g_malloc(csize));
    z_stream strm = {};
    int ret;
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        ret = -EINVAL;
        goto out;
    }
    strm.avail_in = uInt(csize);
    strm.next_in = buf;
    strm.avail_out = uInt(csize);
    strm.next_out = out_buf;
    ret = deflate(&strm, Z_FINISH);
    // Z_OK here means the output space ran out before the stream ended, so the data did not
    // shrink. That is handled below and is not an error.
    if (ret != Z_STREAM_END && ret != Z_OK) {
        deflateEnd(&strm);
        ret = -EINVAL;
        goto out;
    }
    {
        // The inner block lets the jumps to out above skip these initialized variables, which C++
        // would not allow in the same scope.
        bool ended = ret == Z_STREAM_END;
        uint64_t out_len = strm.next_out - out_buf;
        deflateEnd(&strm);
        // The size field of an entry holds at most cluster_size - 1, so an output of exactly one
        // cluster could not be recorded either.
        if (!ended || out_len >= csize) {
            // Data that does not shrink is stored as it is.
            ret = zcow_co_writev(bs, int64_t(offset >> 9), int(bytes >> 9), qiov);
            goto out;
        }
        zyva_co_mutex_lock(&s->lock);
        uint64_t cluster_offset;
        // A compressed write may only fill an unallocated cluster. For an allocated one mode 2
        // would return the existing entry, whose space was not sized for this data.
        ret = get_cluster_offset(bs, offset, 0, 0, 0, 0, &cluster_offset);
        if (ret >= 0 && cluster_offset) {
            ret = -EIO;
        }
        if (ret >= 0) {
            ret = get_cluster_offset(bs, offset, 2, int(out_len), 0, 0, &cluster_offset);
            if (ret >= 0 && !cluster_offset) {
                ret = -EIO;
            }
        }
        zyva_co_mutex_unlock(&s->lock);
        if (ret < 0) {
            goto out;
        }
        s->cluster_cache_offset = UINT64_MAX;
        // The entry also holds the flag and the size, so the mask is needed to get the place in
        // the file.
        ret = bdrv_pwrite(bs->file, int64_t(cluster_offset & s->cluster_offset_mask), out_buf,
                          int(out_len));
        ret = ret < 0 ? ret : 0;
    }
out:
    g_free(buf);
    g_free(out_buf);
    return ret;
}

// Answers for at most the rest of one cluster, so a longer range takes several calls. A return of
// 0 means this image does not hold the data.
int zcow_co_block_status(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes,
                         int64_t *pnum, int64_t *map, BlockNode **file)
{
    (void)want_zero;
    ZcowState *s = state_of(bs);
    zyva_co_mutex_lock(&s->lock);
    uint64_t cluster_offset;
    int ret = get_cluster_offset(bs, uint64_t(offset), 0, 0, 0, 0, &cluster_offset);
    zyva_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        return ret;
    }
    int64_t in_cluster = offset & (s->cluster_size - 1);
    *pnum = std::min<int64_t>(bytes, s->cluster_size - in_cluster);
    if (!cluster_offset) {
        return 0;
    }
    // Deflated data has no matching bytes in the file, so no offset is reported for it.
    if (cluster_offset & ZCOW_OFLAG_COMPRESSED) {
        return BDRV_BLOCK_HAS_DATA;
    }
    *map = int64_t(cluster_offset) | in_cluster;
    *file = bs->file->bs;
    // Clusters appended for plain data start on a multiple of the cluster size, so combining the
    // offsets with OR is the same as adding them.
    return BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID;
}

// Drops the allocated clusters by zeroing the L1 table and then cutting the file off behind it.
// The table is cleared in the file first, so that it does not refer to clusters already cut away.
int zcow_make_empty(BlockNode *bs)
{
    ZcowState *s = state_of(bs);
    uint32_t l1_length = s->l1_size * 8;
    memset(s->l1_table, 0, l1_length);
    int ret = bdrv_pwrite_sync(bs->file, int64_t(s->l1_table_offset), s->l1_table, int(l1_length));
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_truncate(bs->file, int64_t(s->l1_table_offset + l1_length), PREALLOC_MODE_OFF,
                        nullptr);
    if (ret < 0) {
        return ret;
    }
    // New tables will be placed from the shortened end of the file and may get an offset that was
    // cached before. Without this reset such a table would be found in the cache with its old
    // entries.
    memset(s->l2_cache, 0, size_t(s->l2_size) * L2_CACHE_SIZE * 8);
    memset(s->l2_cache_offsets, 0, sizeof(s->l2_cache_offsets));
    memset(s->l2_cache_counts, 0, sizeof(s->l2_cache_counts));
    return 0;
}

int zcow_get_info(BlockNode *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = state_of(bs)->cluster_size;
    return 0;
}

int zcow_has_zero_init(BlockNode *bs)
{
    (void)bs;
    return 1;
}

void zcow_close(BlockNode *bs)
{
    ZcowState *s = state_of(bs);
    zcow_free(s);
    img_del_migration_blocker(&s->migration_blocker);
}

// The backing file name a new image records: none for the virtual FAT
// disk's overlay, which names "fat:".
std::string_view zcow_recorded_backing(const char *backing_file)
{
    // A null name also gives an empty view. Otherwise the view refers to the caller's string,
    // which must outlive it.
    return backing_file && strcmp(backing_file, "fat:") ? backing_file : "";
}

// Whether a new image of size bytes with that backing file is one the
// driver opens: its L1 table (one entry per 2 MiB, both cluster layouts)
// and the name are bounded as open bounds them.
int zcow_check_create(uint64_t size, const char *backing_file, Error **errp)
{
    // 268435455 entries of 2 MiB each, which is 2 MiB short of 512 TiB. zcow_open sets the same
    // limit on the number of entries.
    constexpr uint64_t max_size = uint64_t(INT_MAX / 8) << 21;
    if (size == 0) {
        error_set_generic(errp, "Image size is too small, cannot be zero length");
        return -EINVAL;
    }
    if (size > max_size) {
        error_set_generic(errp, "Image size is too large, the format holds at most %llu bytes",
                          (unsigned long long)max_size);
        return -EFBIG;
    }
    if (zcow_recorded_backing(backing_file).size() >= 260) {
        error_set_generic(errp, "Backing file name too long");
        return -EINVAL;
    }
    return 0;
}

// Where a new image's L1 table starts, and the file's length with it.
struct ZcowLayout {
    // Includes the backing file name and is rounded up to 8, so it is also the offset of the L1
    // table. A name of 10 bytes gives 58, rounded to 64.
    uint64_t header_size;
    // Counted in entries of 8 bytes.
    uint64_t l1_size;
    uint64_t length;
};

ZcowLayout zcow_layout(uint64_t total_size, size_t name_len)
{
    ZcowLayout l;
    l.header_size = ROUND_UP(uint64_t(ZCOW_HEADER_SIZE) + name_len, uint64_t(8));
    // Both cluster layouts map 2 MiB an entry.
    l.l1_size = DIV_ROUND_UP(total_size, uint64_t(1) << 21);
    // The table is padded to whole 512 byte blocks, the unit zcow_create_in writes it in. A 1 GiB
    // disk needs 512 entries or 4096 bytes, so with a header of 64 the length is 4160.
    l.length = l.header_size + ROUND_UP(l.l1_size * 8, uint64_t(512));
    return l;
}

// Writes a new image into bs.
int zcow_create_in(BlockNode *bs, uint64_t total_size, const char *backing_file, Error **errp)
{
    // Checked here too, so that the limits hold whichever of the two create functions makes the
    // call.
    int ret = zcow_check_create(total_size, backing_file, errp);
    if (ret < 0) {
        return ret;
    }
    const std::string name(zcow_recorded_backing(backing_file));
    const ZcowLayout layout = zcow_layout(total_size, name.size());
    BlockBackend *blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    ret = blk_insert_bs(blk, bs, errp);
    if (ret < 0) {
        blk_unref(blk);
        return ret;
    }
    blk_set_allow_write_beyond_eof(blk, true);
    // Grown to the new length before it is emptied: a length the file
    // refuses leaves it as it was.
    int64_t old_length = blk_getlength(blk);
    if (old_length >= 0 && uint64_t(old_length) < layout.length) {
        ret = blk_truncate(blk, int64_t(layout.length), PREALLOC_MODE_OFF, errp);
        if (ret < 0) {
            blk_unref(blk);
            return ret;
        }
    }
    // Emptying the file removes old contents, so nothing from an earlier image remains behind the
    // new header and table.
    ret = blk_truncate(blk, 0, PREALLOC_MODE_OFF, errp);
    if (ret < 0) {
        blk_unref(blk);
        return ret;
    }
    uint8_t h[ZCOW_HEADER_SIZE] = {};
    img_st_be32(h, ZCOW_MAGIC);
    img_st_be32(h + 4, ZCOW_VERSION);
    img_st_be64(h + 24, total_size);
    // The test is on the argument and not on the recorded name, so "fat:" also selects 512 byte
    // clusters with 4096 entry tables. Small clusters mean less copying from the backing file on a
    // partial write. Otherwise clusters are 4 KiB with 512 entry tables.
    if (backing_file) {
        if (!name.empty()) {
            img_st_be64(h + 8, ZCOW_HEADER_SIZE);
            img_st_be32(h + 16, uint32_t(name.size()));
        }
        h[32] = 9;
        h[33] = 12;
    } else {
        h[32] = 12;
        h[33] = 9;
    }
    const uint64_t header_size = layout.header_size;
    const uint64_t l1_size = layout.l1_size;
    img_st_be64(h + 40, header_size);
    img_st_be32(h + 36, ZCOW_CRYPT_NONE);
    ret = blk_pwrite(blk, 0, h, sizeof(h), 0);
    if (ret >= 0 && !name.empty()) {
        ret = blk_pwrite(blk, ZCOW_HEADER_SIZE, name.data(), int(name.size()), 0);
    }
    uint8_t zero[512] = {};
    // Writes the L1 table as zeros, so that the whole disk starts unallocated. A failed write ends
    // the loop, and the shared check below reports it.
    for (uint64_t i = 0; ret >= 0 && i < DIV_ROUND_UP(l1_size * 8, uint64_t(512)); i++) {
        ret = blk_pwrite(blk, int64_t(header_size + i * 512), zero, 512, 0);
    }
    blk_unref(blk);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not write the zcow image");
        return ret;
    }
    return 0;
}

int zcow_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    g_assert(opts->driver == BLOCKDEV_DRIVER_ZCOW);
    BlockdevCreateOptionsZcow *zo = &opts->u.zcow;
    // The legacy AES method: such images never open, so none is made.
    if (zo->has_encrypt) {
        zcow_aes_refusal(errp);
        return -ENOSYS;
    }
    // Checked before the file node is opened, so bad parameters fail without touching it.
    int ret = zcow_check_create(zo->size, zo->has_backing_file ? zo->backing_file : nullptr, errp);
    if (ret < 0) {
        return ret;
    }
    BlockNode *bs = bdrv_open_blockdev_ref(zo->file, errp);
    if (!bs) {
        return -EIO;
    }
    ret = zcow_create_in(bs, zo->size, zo->has_backing_file ? zo->backing_file : nullptr, errp);
    // Drops the reference taken by opening the node, whether or not the image was written.
    bdrv_unref(bs);
    return ret;
}

ZyvaOptsList zcow_create_opts = {
    .name = "zcow-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "size", .type = ZYVA_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "backing_file", .type = ZYVA_OPT_STRING, .help = "File name of a base image"},
            {.name = "encryption",
             .type = ZYVA_OPT_BOOL,
             .help = "Encrypt the image with format 'aes'. (Deprecated in favor of "
                     "encrypt.format=aes)"},
            {.name = "encrypt.format",
             .type = ZYVA_OPT_STRING,
             .help = "Encrypt the image, format choices: 'aes'"},
            {.name = "encrypt.key-secret",
             .type = ZYVA_OPT_STRING,
             .help = "ID of the secret that provides the AES encryption key"},
            {},
        },
};

// Creates the file itself and then writes the image into it. The options used here are removed
// from opts as they are read, because the same list is passed on to bdrv_create_file.
int zcow_co_create_opts(const char *filename, ZyvaOpts *opts, Error **errp)
{
    bool encryption = zyva_opt_get_bool_del(opts, "encryption", false);
    g_autofree char *encrypt_format = zyva_opt_get_del(opts, "encrypt.format");
    g_autofree char *key_secret = zyva_opt_get_del(opts, "encrypt.key-secret");
    if (encryption || encrypt_format) {
        // Encryption fails in either case; a format other than "aes" only gets a different
        // message.
        if (encrypt_format && strcmp(encrypt_format, "aes")) {
            error_set_generic(errp, "Unsupported encryption format");
            return -EINVAL;
        }
        // Refused before anything is written.
        zcow_aes_refusal(errp);
        return -ENOSYS;
    }
    // The disk size is rounded up to whole sectors, so 1000 bytes become 1024. A missing size
    // gives 0, which the check below refuses.
    uint64_t size = ROUND_UP(zyva_opt_get_size_del(opts, "size", 0), uint64_t(BDRV_SECTOR_SIZE));
    g_autofree char *backing = zyva_opt_get_del(opts, "backing_file");
    int ret = zcow_check_create(size, backing, errp);
    if (ret < 0) {
        return ret;
    }
    // Made at the new image's length: one the host refuses leaves an old
    // file as it was.
    const ZcowLayout layout = zcow_layout(size, zcow_recorded_backing(backing).size());
    // From here on "size" means the length of the file to create, not the size of the virtual
    // disk, which stays in the local variable.
    if (!zyva_opt_set_number(opts, "size", layout.length, errp)) {
        return -EINVAL;
    }
    ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        return ret;
    }
    // Opened with BDRV_O_PROTOCOL as a plain file, since it does not hold a zcow image yet.
    BlockNode *bs =
        bdrv_open(filename, nullptr, nullptr, BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_PROTOCOL, errp);
    if (!bs) {
        return -EIO;
    }
    ret = zcow_create_in(bs, size, backing, errp);
    bdrv_unref(bs);
    return ret;
}

// Connects the functions above to the block layer. The instance size tells it how much state to
// provide behind bs->opaque, which state_of casts back.
BlockDriver bdrv_zcow = {
    .format_name = "zcow",
    .instance_size = sizeof(ZcowState),
    .probe = zcow_probe,
    .supports_backing = true,
    .reopen_prepare = zcow_reopen_prepare,
    .open = zcow_open,
    .close = zcow_close,
    .co_create = zcow_co_create,
    .co_create_opts = zcow_co_create_opts,
    .make_empty = zcow_make_empty,
    .co_readv = zcow_co_readv,
    .co_writev = zcow_co_writev,
    .co_block_status = zcow_co_block_status,
    .co_pwritev_compressed = zcow_co_pwritev_compressed,
    .get_info = zcow_get_info,
    .create_opts = &zcow_create_opts,
    .has_zero_init = zcow_has_zero_init,
    .child_perm = bdrv_format_default_perms,
};

void bdrv_zcow_init()
{
    bdrv_register(&bdrv_zcow);
}

} // namespace

block_init(bdrv_zcow_init);
