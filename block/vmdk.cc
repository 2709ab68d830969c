// The "vmdk" format: a text descriptor naming flat or sparse extents laid
// end to end, or one sparse extent file that carries its descriptor.  A
// sparse extent maps grains through a grain directory and grain tables
// (16 tables cached per extent); stream-optimised extents hold deflated
// grains behind markers.  A new grain's table entry changes in the cache at
// once and reaches the file later, after a flush of the grains' data: at a
// flush, at close, before its table leaves the cache and when many are
// waiting, so that allocating writes cost no flush each.  Reads, writes, zero writes, block status,
// the check and creation of the five subformats.
#include "util/osdep.h"

#include <zlib.h>

#include <string>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/image-format.h"
#include "util/coroutine-lock.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "util/oslib.h"
#include "zapi-gen/zapi-types-block-core.h"
#include "zobject/zdict.h"

namespace {

constexpr uint32_t VMDK3_MAGIC = 0x434F5744; // "COWD"
// Both magics are compared with big-endian reads, so the constants spell the bytes in file order.
constexpr uint32_t VMDK4_MAGIC = 0x4B444D56; // "KDMV"
// Lookups scan all slots one by one, so a larger cache makes each lookup longer.
constexpr int L2_CACHE_SIZE = 16;
// Changed table entries an extent keeps before it writes them unasked.
constexpr uint32_t VMDK_PENDING_MAX = 2048;
// Twenty sectors, the same as the descriptor size that vmdk_create_extent puts in the header.
constexpr uint64_t VMDK_DESC_AREA = 10240;
// 0x200000 sectors are 1 GiB.
constexpr int64_t VMDK_GRAIN_MAX_SECTORS = 0x200000;
constexpr uint64_t VMDK_L1_MAX = 512ULL * 1024 * 1024;
// This value means a zeroed grain only in an extent with the zero-grain flag; elsewhere the entry
// is an ordinary sector number.
constexpr uint32_t VMDK_GTE_ZEROED = 1;
constexpr uint32_t VMDK4_FLAG_RGD = 1 << 1;
constexpr uint32_t VMDK4_FLAG_ZERO_GRAIN = 1 << 2;
constexpr uint32_t VMDK4_FLAG_COMPRESS = 1 << 16;
constexpr uint32_t VMDK4_FLAG_MARKER = 1 << 17;
// Counted without the 4-byte magic, so magic and header together take 79 bytes.
constexpr int VMDK4_HEADER_SIZE = 75;

// Results of a grain lookup. They are not errno values, so callers must translate them before they
// return to the block layer.
enum : int { VMDK_OK = 0, VMDK_ERROR = -1, VMDK_UNALLOC = -2, VMDK_ZEROED = -3 };

// The 75-byte header after the magic, in host order.
struct Vmdk4Header {
    uint32_t version;
    uint32_t flags;
    uint64_t capacity;
    uint64_t granularity;
    uint64_t desc_offset;
    uint64_t desc_size;
    uint32_t num_gtes_per_gt;
    uint64_t rgd_offset;
    uint64_t gd_offset;
    uint64_t grain_offset;
    uint16_t compress_algorithm;
};

// p points just after the magic. Several fields are not aligned, such as the 64-bit one at 44 and
// the 16-bit one at 73, so they are read byte-wise at fixed offsets. Bytes 68 to 72 are not looked
// at.
void vmdk4_header_from_disk(const uint8_t *p, Vmdk4Header *h)
{
    h->version = img_le32(p + 0);
    h->flags = img_le32(p + 4);
    h->capacity = img_le64(p + 8);
    h->granularity = img_le64(p + 16);
    h->desc_offset = img_le64(p + 24);
    h->desc_size = img_le64(p + 32);
    h->num_gtes_per_gt = img_le32(p + 40);
    h->rgd_offset = img_le64(p + 44);
    h->gd_offset = img_le64(p + 52);
    h->grain_offset = img_le64(p + 60);
    h->compress_algorithm = img_le16(p + 73);
}

void vmdk4_header_to_disk(const Vmdk4Header &h, uint8_t *p)
{
    memset(p, 0, VMDK4_HEADER_SIZE);
    img_st_le32(p + 0, h.version);
    img_st_le32(p + 4, h.flags);
    img_st_le64(p + 8, h.capacity);
    img_st_le64(p + 16, h.granularity);
    img_st_le64(p + 24, h.desc_offset);
    img_st_le64(p + 32, h.desc_size);
    img_st_le32(p + 40, h.num_gtes_per_gt);
    img_st_le64(p + 44, h.rgd_offset);
    img_st_le64(p + 52, h.gd_offset);
    img_st_le64(p + 60, h.grain_offset);
    // A zero byte, then newline, space, carriage return and newline. In this format they let a
    // reader notice a copy that converted line ends.
    p[68] = 0;
    p[69] = 0x0A;
    p[70] = 0x20;
    p[71] = 0x0D;
    p[72] = 0x0A;
    img_st_le16(p + 73, h.compress_algorithm);
}

struct VmdkExtent {
    // May be the node's own bs->file when one sparse file is the whole image. Such an extent does
    // not own the child, and vmdk_free_extents leaves it alone.
    BlockChild *file;
    bool flat;
    bool compressed;
    bool has_marker;
    bool has_zero_grain;
    int version;
    int64_t sectors;
    // One past the extent's last sector, counted over the whole disk. Extents of 100 and 50
    // sectors have 100 and 150 here; the start is end_sector - sectors.
    int64_t end_sector;
    int64_t flat_start_offset;
    // Byte offsets of the grain directory and its redundant copy. 0 in the second means that there
    // is no copy.
    int64_t l1_table_offset;
    int64_t l1_backup_table_offset;
    // Both directories are kept in host order after vmdk_read_l1. An entry is the sector of a
    // grain table, 0 for none.
    uint32_t *l1_table;
    uint32_t *l1_backup_table;
    uint32_t l1_size;
    // Disk sectors covered by one directory entry: 512 entries of 128-sector grains give 65536
    // sectors, or 32 MiB.
    uint64_t l1_entry_sectors;
    uint32_t l2_size;
    // The cached tables back to back in host order: slot k begins at entry k * l2_size.
    uint32_t *l2_cache;
    // The sector of the table in each slot; 0 marks an empty slot, since a directory entry of 0
    // names no table.
    uint32_t l2_cache_offsets[L2_CACHE_SIZE];
    // Hits per slot; the slot with the lowest count is replaced first.
    uint32_t l2_cache_counts[L2_CACHE_SIZE];
    // Cached entries changed since they were last written: a byte per
    // entry, their count per table and in all, and the sector of the
    // redundant copy of each table (0: none).
    uint8_t *l2_dirty;
    uint32_t l2_cache_dirty[L2_CACHE_SIZE];
    uint32_t l2_cache_backup[L2_CACHE_SIZE];
    uint32_t pending;
    // The grain size. For a flat extent it is the whole extent, which lets the request code treat
    // the extent as a single grain.
    int64_t cluster_sectors;
    // The sector where the next new grain goes. It starts at the file's end rounded up to a grain.
    int64_t next_cluster_sector;
    // The type word of the extent's descriptor line, owned here. It is null for a sparse file
    // opened directly from its header.
    char *type;
};

struct VmdkState {
    // Guards the table caches, the pending entries and the allocation position of all extents.
    CoMutex lock;
    // Where the descriptor text begins in bs->file: 0 for a text file, 512 when it is embedded in
    // a sparse file.
    uint64_t desc_offset;
    // Set after the first write has put a new CID in the descriptor, so this happens once per
    // open.
    bool cid_updated;
    bool cid_checked;
    uint32_t cid;
    uint32_t parent_cid;
    int num_extents;
    // Grows by reallocation while the image is opened, so a pointer to an extent does not outlast
    // the next vmdk_add_extent.
    VmdkExtent *extents;
    Error *migration_blocker;
    char *create_type;
};

// What an allocating caller needs to finish its work. l2_cache_entry points into the cache and
// holds only until that slot gets another table. valid says that a grain was reserved but its
// table entry is not yet set.
struct VmdkMetaData {
    uint32_t l1_index;
    uint32_t l2_index;
    uint32_t l2_offset;
    uint32_t *l2_cache_entry;
    bool valid;
};

VmdkState *state_of(BlockNode *bs)
{
    return static_cast<VmdkState *>(bs->opaque);
}

// Raises a debug event on the extent's file node.
void extent_event(const VmdkExtent *e, BlkdebugEvent event)
{
    if (e->file) {
        bdrv_debug_event(e->file->bs, event);
    }
}

// A known magic settles it at once. Otherwise the text is scanned: lines that begin with '#' and
// lines made of spaces are passed over, and the first other line must be version 1 or 2, with
// either line ending.
int vmdk_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    (void)filename;
    if (buf_size < 4) {
        return 0;
    }
    uint32_t magic = img_be32(buf);
    if (magic == VMDK3_MAGIC || magic == VMDK4_MAGIC) {
        return 100;
    }
    const char *p = reinterpret_cast<const char *>(buf);
    const char *end = p + buf_size;
    while (p < end) {
        if (*p == '#') {
            while (p < end && *p != '\n') {
                p++;
            }
            p++;
            continue;
        }
        // A line that begins with a space must hold nothing but spaces up to its end. Any other
        // text on it means that this is no descriptor.
        if (*p == ' ') {
            while (p < end && *p == ' ') {
                p++;
            }
            if (p < end && *p == '\r') {
                p++;
            }
            if (p == end || *p != '\n') {
                return 0;
            }
            p++;
            continue;
        }
        static constexpr const char *versions[] = {"version=1\n", "version=2\n", "version=1\r\n",
                                                   "version=2\r\n"};
        for (const char *v : versions) {
            size_t n = strlen(v);
            // The length is compared first, as the buffer is not a terminated string.
            if (size_t(end - p) >= n && !strncmp(p, v, n)) {
                return 100;
            }
        }
        return 0;
    }
    return 0;
}

int vmdk_reopen_prepare(BdrvReopenState *state, BlockReopenQueue *queue, Error **errp)
{
    (void)state;
    (void)queue;
    (void)errp;
    return 0;
}

// Frees the tables without writing them, so entries still pending must be written before;
// vmdk_close does that.
void vmdk_free_extents(BlockNode *bs)
{
    VmdkState *s = state_of(bs);
    for (int i = 0; i < s->num_extents; i++) {
        VmdkExtent *e = &s->extents[i];
        g_free(e->l1_table);
        g_free(e->l1_backup_table);
        g_free(e->l2_cache);
        g_free(e->l2_dirty);
        g_free(e->type);
        // The node's own file is not the extent's to release.
        if (e->file && e->file != bs->file) {
            bdrv_unref_child(bs, e->file);
        }
    }
    g_free(s->extents);
    s->extents = nullptr;
    s->num_extents = 0;
}

// Undoes the latest vmdk_add_extent after its tables failed to load. The child stays open:
// vmdk_parse_extents, which opened it, releases it.
void vmdk_free_last_extent(BlockNode *bs)
{
    VmdkState *s = state_of(bs);
    if (s->num_extents == 0) {
        return;
    }
    s->num_extents--;
    VmdkExtent *e = &s->extents[s->num_extents];
    g_free(e->l1_table);
    g_free(e->l1_backup_table);
    g_free(e->l2_cache);
    g_free(e->l2_dirty);
    g_free(e->type);
    // Leaves no stale pointers in the slot, which is now past the end of the array.
    memset(e, 0, sizeof(*e));
}

// The descriptor text at offset: a new text (g_free), or null with errp.
char *vmdk_read_desc(BlockChild *file, uint64_t desc_offset, Error **errp)
{
    int64_t size = bdrv_getlength(file->bs);
    if (size < 0) {
        error_set_errno(errp, int(-size), "Could not access file");
        return nullptr;
    }
    // Callers read a 4-byte magic from the start of the result.
    if (size < 4) {
        error_set_generic(errp, "File is too small, not a valid image");
        return nullptr;
    }
    // Bounds the memory used when the file is a large sparse image rather than a text. The buffer
    // has one more zeroed byte, so the text is terminated.
    size = std::min<int64_t>(size, (1 << 20) - 1);
    auto *buf = static_cast<char *>(g_malloc0(size_t(size) + 1));
    int ret = bdrv_pread(file, int64_t(desc_offset), buf, int(size));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not read from file");
        g_free(buf);
        return nullptr;
    }
    buf[ret] = 0;
    return buf;
}

// Appends an extent after the last one. The checks that need only the arguments and the file
// length run before the array grows, so a failed call leaves the extents as they were. Flat
// extents pass 0 for the table values and the grain size.
int vmdk_add_extent(BlockNode *bs, BlockChild *file, bool flat, int64_t sectors, int64_t l1_offset,
                    int64_t l1_backup_offset, uint64_t l1_size, uint32_t l2_size,
                    uint64_t cluster_sectors, VmdkExtent **new_extent, Error **errp)
{
    VmdkState *s = state_of(bs);
    if (cluster_sectors > uint64_t(VMDK_GRAIN_MAX_SECTORS)) {
        error_set_generic(errp, "Invalid granularity, image may be corrupt");
        return -EFBIG;
    }
    // New grains are placed by rounding with the grain mask.
    if (!flat && !is_power_of_2(cluster_sectors)) {
        error_set_generic(errp, "Invalid grain size %llu, it must be a power of two",
                          (unsigned long long)cluster_sectors);
        return -EINVAL;
    }
    // Must precede the narrowing of l1_size to 32 bits below.
    if (l1_size > VMDK_L1_MAX) {
        error_set_generic(errp, "L1 size too big");
        return -EFBIG;
    }
    int64_t len = bdrv_getlength(file->bs);
    if (len < 0) {
        return int(len);
    }
    int64_t nb_sectors = DIV_ROUND_UP(len, BDRV_SECTOR_SIZE);
    // May move the array, which ends the use of earlier pointers into it.
    s->extents = g_renew(VmdkExtent, s->extents, s->num_extents + 1);
    VmdkExtent *e = &s->extents[s->num_extents];
    s->num_extents++;
    memset(e, 0, sizeof(*e));
    e->file = file;
    e->flat = flat;
    e->sectors = sectors;
    e->l1_table_offset = l1_offset;
    e->l1_backup_table_offset = l1_backup_offset;
    e->l1_size = uint32_t(l1_size);
    e->l1_entry_sectors = uint64_t(l2_size) * cluster_sectors;
    e->l2_size = l2_size;
    // With the grain as long as the extent, a request to a flat extent is cut only at the extent's
    // end.
    e->cluster_sectors = flat ? sectors : int64_t(cluster_sectors);
    // A file of 100000 bytes has 196 sectors, so with 128-sector grains the first new grain goes
    // to sector 256. This keeps new grains clear of data already in the file.
    e->next_cluster_sector = flat ? 0 : ROUND_UP(nb_sectors, int64_t(cluster_sectors));
    // Each extent continues where the previous one ends, and the disk is as long as the last end.
    e->end_sector = (s->num_extents > 1 ? e[-1].end_sector : 0) + sectors;
    bs->total_sectors = e->end_sector;
    if (new_extent) {
        *new_extent = e;
    }
    return 0;
}

// Loads a directory and converts it to host order. If the read fails, the table is already in
// *table and stays with the extent, which frees it when vmdk_free_last_extent runs.
int vmdk_read_l1(BlockChild *file, int64_t offset, uint32_t size, uint32_t **table,
                 const char *what, const char *name, Error **errp)
{
    int ret;
    // The size comes from the image, so it is held against the file's length before memory is
    // taken for it.
    if (!img_range_in_file(file, uint64_t(offset), size, 4, &ret)) {
        if (ret == 0) {
            error_set_generic(errp, "%s of extent '%s' lies past the file end", what, name);
            ret = -EINVAL;
        }
        return ret;
    }
    *table = static_cast<uint32_t *>(g_try_malloc(size_t(size) * 4 + 1));
    if (!*table) {
        return -ENOMEM;
    }
    // An empty directory reads nothing; the extra byte in the allocation keeps the pointer from
    // being null.
    if (size) {
        ret = bdrv_pread(file, offset, *table, int(size * 4));
        if (ret < 0) {
            error_set_errno(errp, -ret, "Could not read %s from extent '%s'",
                            strcmp(what, "l1 table") ? "l1 backup table" : "l1 table", name);
            return ret;
        }
    }
    for (uint32_t i = 0; i < size; i++) {
        (*table)[i] = img_le32(reinterpret_cast<uint8_t *>(&(*table)[i]));
    }
    return 0;
}

// Loads the directory, then the redundant one if the extent has it, and makes the empty table
// cache. On failure it leaves what it has allocated in the extent for vmdk_free_last_extent.
int vmdk_init_tables(BlockNode *bs, VmdkExtent *e, Error **errp)
{
    (void)bs;
    const char *name = e->file->bs->filename.c_str();
    int ret =
        vmdk_read_l1(e->file, e->l1_table_offset, e->l1_size, &e->l1_table, "l1 table", name, errp);
    if (ret < 0) {
        return ret;
    }
    if (e->l1_backup_table_offset) {
        ret = vmdk_read_l1(e->file, e->l1_backup_table_offset, e->l1_size, &e->l1_backup_table,
                           "l1 backup table", name, errp);
        if (ret < 0) {
            return ret;
        }
    }
    // With 512 entries a table the cache takes 32 KiB and the change marks below take 8 KiB.
    // Zeroed slots count as empty.
    e->l2_cache =
        static_cast<uint32_t *>(g_try_malloc0(size_t(e->l2_size) * 4 * L2_CACHE_SIZE + 1));
    e->l2_dirty = static_cast<uint8_t *>(g_try_malloc0(size_t(e->l2_size) * L2_CACHE_SIZE + 1));
    return e->l2_cache && e->l2_dirty ? 0 : -ENOMEM;
}

// Declared ahead because vmdk_open_vmdk4 calls it for an embedded descriptor, while the function
// itself leads back to vmdk_open_vmdk4 for sparse extents.
int vmdk_open_desc_file(BlockNode *bs, int flags, char *buf, ZDict *options, Error **errp);

// Opens an extent with the older header. Its tables have a fixed 4096 entries and there is no
// redundant directory. The directory's sector number is widened to 64 bits before it becomes a
// byte offset.
int vmdk_open_vmfs_sparse(BlockNode *bs, BlockChild *file, Error **errp)
{
    uint8_t h[40];
    int ret = bdrv_pread(file, 4, h, sizeof(h));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not read header from file '%s'",
                        file->bs->filename.c_str());
        return ret;
    }
    VmdkExtent *e;
    ret = vmdk_add_extent(bs, file, false, img_le32(h + 8), int64_t(img_le32(h + 16)) << 9, 0,
                          img_le32(h + 20), 4096, img_le32(h + 12), &e, errp);
    if (ret < 0) {
        return ret;
    }
    ret = vmdk_init_tables(bs, e, errp);
    if (ret) {
        vmdk_free_last_extent(bs);
    }
    return ret;
}

// Either hands over to the embedded descriptor, when the header has no capacity but names a
// descriptor, or adds one sparse extent from the header. own_file tells whether this is the node's
// own file or an extent named by a descriptor.
int vmdk_open_vmdk4(BlockNode *bs, BlockChild *file, int flags, ZDict *options, bool own_file,
                    Error **errp)
{
    VmdkState *s = state_of(bs);
    uint8_t raw[VMDK4_HEADER_SIZE];
    int ret = bdrv_pread(file, 4, raw, sizeof(raw));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not read header from file '%s'",
                        file->bs->filename.c_str());
        return -EINVAL;
    }
    Vmdk4Header h;
    vmdk4_header_from_disk(raw, &h);
    if (h.capacity == 0 && h.desc_offset) {
        // An embedded descriptor names the extents; only the node's own
        // file may hold one, so descriptors cannot nest without end.
        if (!own_file) {
            error_set_generic(errp, "Extent '%s' holds a descriptor of its own",
                              file->bs->filename.c_str());
            return -EINVAL;
        }
        // Keeps the shift to bytes below within a signed 64-bit offset.
        if (h.desc_offset > uint64_t(INT64_MAX) / 512) {
            error_set_generic(errp, "Invalid descriptor offset");
            return -EINVAL;
        }
        char *buf = vmdk_read_desc(file, h.desc_offset << 9, errp);
        if (!buf) {
            return -EINVAL;
        }
        ret = vmdk_open_desc_file(bs, flags, buf, options, errp);
        g_free(buf);
        return ret;
    }
    // A descriptor opened earlier has already set the type. Without one, the single file is a
    // monolithic sparse image.
    if (!s->create_type) {
        s->create_type = g_strdup("monolithicSparse");
    }
    // This offset says that the directory position was not known when the header was written, and
    // that a later header stands near the file's end.
    if (h.gd_offset == UINT64_MAX) {
        int64_t len = bdrv_getlength(file->bs);
        uint8_t footer[1536];
        if (len < 1536) {
            error_set_generic(errp, "Invalid footer");
            return -EINVAL;
        }
        // Reads the last three whole sectors: a footer marker, the footer header and the end
        // marker. In a file of 10 sectors they begin at sector 7.
        ret = bdrv_pread(file, (len / 512 - 3) * 512, footer, sizeof(footer));
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to read footer");
            return ret;
        }
        // The first sector must be a marker of size 0 and type 3, the second must begin with the
        // magic, and the third must have zero in its value, size and type.
        if (img_be32(footer + 512) != VMDK4_MAGIC || img_le32(footer + 8) != 0 ||
            img_le32(footer + 12) != 3 || img_le64(footer + 1024) != 0 ||
            img_le32(footer + 1032) != 0 || img_le32(footer + 1036) != 0) {
            error_set_generic(errp, "Invalid footer");
            return -EINVAL;
        }
        // Replaces all fields read so far, so every check below works on the footer's values.
        vmdk4_header_from_disk(footer + 516, &h);
    }
    bool compressed = h.compress_algorithm == 1;
    if (h.version > 3) {
        error_set_generic(errp, "Unsupported VMDK version %u", h.version);
        return -ENOTSUP;
    }
    // Version 3 is accepted for writing only with compressed grains, the form that
    // vmdk_create_extent makes under this version.
    if (h.version == 3 && (flags & BDRV_O_RDWR) && !compressed) {
        error_set_generic(errp, "VMDK version 3 must be read only");
        return -EINVAL;
    }
    // Bounds the memory of the 16 cached tables.
    if (h.num_gtes_per_gt > 512) {
        error_set_generic(errp, "L2 table size too big");
        return -EINVAL;
    }
    uint64_t l1_entry_sectors = uint64_t(h.num_gtes_per_gt) * h.granularity;
    // Zero would make the division below impossible.
    if (l1_entry_sectors == 0 || l1_entry_sectors > UINT32_MAX) {
        error_set_generic(errp, "L1 entry size is invalid");
        return -EINVAL;
    }
    // In 64 bits: the 32-bit form wraps below the disk size.
    uint64_t l1_size = DIV_ROUND_UP(h.capacity, l1_entry_sectors);
    int64_t l1_backup = 0;
    if (h.flags & VMDK4_FLAG_RGD) {
        // The same bound as for the other offsets: sector numbers above it would overflow when
        // turned into bytes.
        if (h.rgd_offset > uint64_t(INT64_MAX) / 512) {
            error_set_generic(errp, "Invalid redundant directory offset");
            return -EINVAL;
        }
        l1_backup = int64_t(h.rgd_offset << 9);
    }
    int64_t len = bdrv_getlength(file->bs);
    if (len < 0) {
        return int(len);
    }
    if (h.gd_offset > uint64_t(INT64_MAX) / 512 || h.grain_offset > uint64_t(INT64_MAX) / 512) {
        error_set_generic(errp, "Invalid directory offset");
        return -EINVAL;
    }
    // The metadata lies before the first grain, so a file that ends before that point has lost
    // part of it.
    if (uint64_t(DIV_ROUND_UP(len, 512)) < h.grain_offset) {
        error_set_generic(errp, "File truncated, expecting at least %lld bytes",
                          (long long)(h.grain_offset * 512));
        return -EINVAL;
    }
    if (h.capacity > uint64_t(INT64_MAX) / 512) {
        error_set_generic(errp, "Invalid capacity");
        return -EINVAL;
    }
    VmdkExtent *e;
    ret = vmdk_add_extent(bs, file, false, int64_t(h.capacity), int64_t(h.gd_offset << 9),
                          l1_backup, l1_size, h.num_gtes_per_gt, h.granularity, &e, errp);
    if (ret < 0) {
        return ret;
    }
    // Set after vmdk_add_extent, which clears the new extent.
    e->compressed = compressed;
    // Compression is a property of the header, so it overrides the type recorded before.
    if (compressed) {
        g_free(s->create_type);
        s->create_type = g_strdup("streamOptimized");
    }
    e->has_marker = h.flags & VMDK4_FLAG_MARKER;
    e->version = int(h.version);
    e->has_zero_grain = h.flags & VMDK4_FLAG_ZERO_GRAIN;
    // On failure only the extent is removed; the child stays with the caller.
    ret = vmdk_init_tables(bs, e, errp);
    if (ret) {
        vmdk_free_last_extent(bs);
    }
    return ret;
}

// Picks the header format by the magic at the start of buf; the rest of buf is not used. Both
// formats are read again from the file.
int vmdk_open_sparse(BlockNode *bs, BlockChild *file, int flags, const char *buf, ZDict *options,
                     bool own_file, Error **errp)
{
    switch (img_be32(reinterpret_cast<const uint8_t *>(buf))) {
    case VMDK3_MAGIC:
        return vmdk_open_vmfs_sparse(bs, file, errp);
    case VMDK4_MAGIC:
        return vmdk_open_vmdk4(bs, file, flags, options, own_file, errp);
    default:
        error_set_generic(errp, "Image not in VMDK format");
        return -EINVAL;
    }
}

// The value of a key "key=\"value\"" by first occurrence: false when absent
// or unterminated or longer than max.
bool vmdk_quoted_value(const char *desc, const char *key, size_t skip, size_t max, std::string *out)
{
    // Takes the first place where the key's text occurs, even inside another word.
    const char *p = strstr(desc, key);
    if (!p) {
        return false;
    }
    // skip covers the key, the equals sign and the opening quote: 12 for createType, 20 for
    // parentFileNameHint. The test keeps the pointer inside the text.
    if (strlen(p) < skip) {
        return false;
    }
    p += skip;
    const char *q = strchr(p, '"');
    if (!q || size_t(q - p) > max) {
        return false;
    }
    out->assign(p, size_t(q - p));
    return true;
}

// An extent name must stay below the descriptor's directory.
bool vmdk_extent_name_ok(const char *name)
{
    // These forms would name a file without regard to the descriptor's directory.
    if (path_is_absolute(name) || path_has_protocol(name) || !strncmp(name, "json:", 5)) {
        return false;
    }
    const char *p = name;
    while (*p) {
        const char *slash = strchr(p, '/');
        size_t n = slash ? size_t(slash - p) : strlen(p);
        // Compares whole path components: "a/../b" is refused, while "a..b" is an ordinary name.
        if (n == 2 && !strncmp(p, "..", 2)) {
            return false;
        }
        if (!slash) {
            break;
        }
        p = slash + 1;
    }
    return true;
}

// Goes through the descriptor line by line, opens the file of each extent line and appends the
// extent in that order, which is its order on the disk. Extents added before a failing line stay
// in the state, and vmdk_open frees them.
int vmdk_parse_extents(const char *desc, BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    VmdkState *s = state_of(bs);
    const char *desc_file_path = bs->file->bs->exact_filename.empty()
                                     ? bs->file->bs->filename.c_str()
                                     : bs->file->bs->exact_filename.c_str();
    const char *p = desc;
    while (*p) {
        const char *eol = strchr(p, '\n');
        size_t line_len = eol ? size_t(eol - p) : strlen(p);
        std::string line(p, line_len);
        p = eol ? eol + 1 : p + line_len;
        char access[11] = "";
        char type[11] = "";
        char fname[512] = "";
        long long sectors = 0;
        long long flat_offset = 0;
        // Each width is one less than its buffer, leaving room for the terminator. A line such as
        // RW 2048 SPARSE "a.vmdk" gives 4 matches, and a FLAT line with its offset gives 5.
        int matches = sscanf(line.c_str(), "%10s %lld %10s \"%511[^\n\r\"]\" %lld", access,
                             &sectors, type, fname, &flat_offset);
        // Other lines of the descriptor, such as key and value pairs, fall out here without an
        // error.
        if (matches < 4 || strcmp(access, "RW")) {
            continue;
        }
        bool invalid;
        // A FLAT line must give the offset where its data begins. The other types must not have
        // one, and a VMFS extent starts at 0.
        if (!strcmp(type, "FLAT")) {
            invalid = matches != 5 || flat_offset < 0;
        } else if (!strcmp(type, "VMFS")) {
            invalid = matches != 4;
            flat_offset = 0;
        } else {
            invalid = matches != 4;
        }
        if (invalid) {
            // The line is cut at the newline alone, so a text with CRLF ends would put a carriage
            // return into the message.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            error_set_generic(errp, "Invalid extent line: %s", line.c_str());
            return -EINVAL;
        }
        // Lines with no sectors or with a type not handled here are passed over and add no extent.
        if (sectors <= 0 || (strcmp(type, "FLAT") && strcmp(type, "SPARSE") &&
                             strcmp(type, "VMFS") && strcmp(type, "VMFSSPARSE"))) {
            continue;
        }
        if (!vmdk_extent_name_ok(fname)) {
            error_set_generic(errp,
                              "Extent file name '%s' must be relative to the descriptor's "
                              "directory and stay below it",
                              fname);
            return -EINVAL;
        }
        // Extent names are relative, so the descriptor needs a path of its own to resolve them
        // against.
        if (!*desc_file_path || !strncmp(desc_file_path, "json:", 5)) {
            error_set_generic(errp,
                              "Cannot use relative extent paths with VMDK descriptor file '%s'",
                              desc_file_path);
            return -EINVAL;
        }
        // Checked before the shift to bytes further down.
        if (flat_offset > INT64_MAX / 512) {
            error_set_generic(errp, "Invalid extent line: %s", line.c_str());
            return -EINVAL;
        }
        std::string path = path_combine(desc_file_path, fname);
        if (path.size() >= 260) {
            error_set_generic(errp, "Extent file name '%s' is too long", path.c_str());
            return -EINVAL;
        }
        // Uses the index that the extent is about to get, so skipped lines leave no gap: the first
        // extent is "extents.0".
        std::string key = "extents." + std::to_string(s->num_extents);
        BlockChild *child =
            bdrv_open_child(path.c_str(), options, key.c_str(), bs, &child_file, false, errp);
        if (!child) {
            return -EINVAL;
        }
        int ret;
        if (!strcmp(type, "FLAT") || !strcmp(type, "VMFS")) {
            VmdkExtent *e;
            ret = vmdk_add_extent(bs, child, true, sectors, 0, 0, 0, 0, 0, &e, errp);
            if (ret < 0) {
                // Until the extent is added the child belongs to this function, so a failure
                // releases it here.
                bdrv_unref_child(bs, child);
                return ret;
            }
            e->flat_start_offset = flat_offset << 9;
        } else {
            // Read only for the magic at its start. Passing false for own_file makes
            // vmdk_open_vmdk4 refuse a further descriptor inside the extent.
            char *buf = vmdk_read_desc(child, 0, errp);
            ret = buf ? vmdk_open_sparse(bs, child, flags, buf, options, false, errp) : -EINVAL;
            g_free(buf);
            if (ret) {
                bdrv_unref_child(bs, child);
                return ret;
            }
        }
        // Set last, once the opener has appended the extent; it is then the last one in the array.
        s->extents[s->num_extents - 1].type = g_strdup(type);
    }
    return 0;
}

// Checks the image type before any extent is opened, records it and then adds the extents. buf
// stays with the caller.
int vmdk_open_desc_file(BlockNode *bs, int flags, char *buf, ZDict *options, Error **errp)
{
    VmdkState *s = state_of(bs);
    std::string ct;
    if (!vmdk_quoted_value(buf, "createType", 12, 127, &ct)) {
        error_set_generic(errp, "invalid VMDK image descriptor");
        return -EINVAL;
    }
    static constexpr const char *types[] = {"monolithicFlat", "vmfs", "vmfsSparse",
                                            "twoGbMaxExtentSparse", "twoGbMaxExtentFlat"};
    bool known = false;
    for (const char *t : types) {
        known |= ct == t;
    }
    if (!known) {
        error_set_generic(errp, "Unsupported image type '%s'", ct.c_str());
        return -ENOTSUP;
    }
    // An earlier value is freed first, so a second call does not leak it.
    g_free(s->create_type);
    s->create_type = g_strdup(ct.c_str());
    // Right for a text file. For an embedded descriptor vmdk_open sets the offset again after this
    // returns.
    s->desc_offset = 0;
    return vmdk_parse_extents(buf, bs, options, flags, errp);
}

// Finds the key and reads the hexadecimal number after the equals sign. "CID" also occurs inside
// "parentCID", so reading the image's own CID relies on its line coming first, as
// vmdk_co_create_opts writes it.
int vmdk_read_cid(BlockNode *bs, bool parent, uint32_t *cid)
{
    VmdkState *s = state_of(bs);
    auto *desc = static_cast<char *>(g_malloc0(VMDK_DESC_AREA));
    int ret = bdrv_pread(bs->file, int64_t(s->desc_offset), desc, int(VMDK_DESC_AREA));
    if (ret < 0) {
        g_free(desc);
        return ret;
    }
    desc[VMDK_DESC_AREA - 1] = 0;
    const char *key = parent ? "parentCID" : "CID";
    const char *p = strstr(desc, key);
    ret = -EINVAL;
    if (p && sscanf(p + strlen(key) + 1, "%x", cid) == 1) {
        ret = 0;
    }
    g_free(desc);
    return ret;
}

// Rebuilds the text from three parts: all up to and including "CID=", the new number with a
// newline, and the text from "parentCID" on. The two lines must therefore follow each other
// directly. "CID=ab12", "parentCID=ffffffff" becomes "CID=7", "parentCID=ffffffff" for a new value
// of 7.
int vmdk_write_cid(BlockNode *bs, uint32_t cid)
{
    VmdkState *s = state_of(bs);
    auto *desc = static_cast<char *>(g_malloc0(VMDK_DESC_AREA));
    int ret = bdrv_pread(bs->file, int64_t(s->desc_offset), desc, int(VMDK_DESC_AREA));
    if (ret < 0) {
        g_free(desc);
        return ret;
    }
    desc[VMDK_DESC_AREA - 1] = 0;
    const char *pc = strstr(desc, "parentCID");
    char *c = strstr(desc, "CID");
    if (!pc || !c) {
        g_free(desc);
        return -EINVAL;
    }
    std::string tail = pc;
    // The 4 is the length of "CID=".
    std::string rebuilt = std::string(desc, size_t(c + 4 - desc));
    char num[16];
    snprintf(num, sizeof(num), "%x\n", cid);
    rebuilt += num;
    rebuilt += tail;
    // The text must leave room for its terminator. A longer one is refused and the descriptor on
    // the disk stays as it was.
    if (rebuilt.size() >= VMDK_DESC_AREA) {
        g_free(desc);
        return -ENOSPC;
    }
    memcpy(desc, rebuilt.c_str(), rebuilt.size() + 1);
    // The whole area goes back: the text ends at its terminator.
    ret = bdrv_pwrite_sync(bs->file, int64_t(s->desc_offset), desc, int(VMDK_DESC_AREA));
    g_free(desc);
    return ret < 0 ? ret : 0;
}

// Compares the parent CID recorded at open with the backing image's current CID, which changes
// when that image is written. A match is remembered and not checked again, a mismatch is not.
// Without a backing file the answer is true.
bool vmdk_is_cid_valid(BlockNode *bs)
{
    VmdkState *s = state_of(bs);
    if (!s->cid_checked && bs->backing) {
        BlockNode *p = bs->backing->bs;
        uint32_t cur;
        // The format is tested first because vmdk_read_cid reads the node's state as a VmdkState.
        if (strcmp(p->drv->format_name, "vmdk") || vmdk_read_cid(p, false, &cur) < 0 ||
            s->parent_cid != cur) {
            return false;
        }
    }
    s->cid_checked = true;
    return true;
}

// Takes the backing file name from the descriptor. No hint is a success and leaves the name alone;
// a hint that is unterminated or longer than 259 characters is an error.
int vmdk_parent_open(BlockNode *bs)
{
    VmdkState *s = state_of(bs);
    // The zeroed extra byte terminates the text even when the whole area is filled.
    auto *desc = static_cast<char *>(g_malloc0(VMDK_DESC_AREA + 1));
    int ret = bdrv_pread(bs->file, int64_t(s->desc_offset), desc, int(VMDK_DESC_AREA));
    if (ret < 0) {
        g_free(desc);
        return ret;
    }
    ret = 0;
    const char *p = strstr(desc, "parentFileNameHint");
    if (p) {
        std::string name;
        if (!vmdk_quoted_value(p, "parentFileNameHint", 20, 259, &name)) {
            ret = -EINVAL;
        } else {
            bs->backing_file = name;
        }
    }
    g_free(desc);
    return ret;
}

// Opens the extents first, then reads the parent's name and both CIDs from the descriptor. These
// reads need desc_offset, which is settled only after the extents are open. The migration blocker
// comes last, so the fail path need not remove it.
int vmdk_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    VmdkState *s = state_of(bs);
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    char *buf = vmdk_read_desc(bs->file, 0, errp);
    if (!buf) {
        return -EINVAL;
    }
    int ret;
    uint32_t magic = img_be32(reinterpret_cast<uint8_t *>(buf));
    if (magic == VMDK3_MAGIC || magic == VMDK4_MAGIC) {
        ret = vmdk_open_sparse(bs, bs->file, flags, buf, options, true, errp);
        // Set after the call because an embedded descriptor resets it to 0. The text starts in
        // sector 1.
        s->desc_offset = 0x200;
    } else {
        ret = vmdk_open_desc_file(bs, flags, buf, options, errp);
    }
    if (ret) {
        goto fail;
    }
    ret = vmdk_parent_open(bs);
    if (ret) {
        error_set_generic(errp, "Invalid parent file name in the VMDK descriptor");
        goto fail;
    }
    ret = vmdk_read_cid(bs, false, &s->cid);
    if (ret) {
        error_set_generic(errp, "Could not read the VMDK CID");
        goto fail;
    }
    ret = vmdk_read_cid(bs, true, &s->parent_cid);
    if (ret) {
        error_set_generic(errp, "Could not read the VMDK parent CID");
        goto fail;
    }
    zyva_co_mutex_init(&s->lock);
    ret = img_add_migration_blocker(bs, "vmdk", &s->migration_blocker, errp);
    if (ret < 0) {
        goto fail;
    }
    g_free(buf);
    return 0;

// Releases whatever was built up before the failure. It may run with no extent at all or with some
// of them open.
fail:
    g_free(buf);
    g_free(s->create_type);
    s->create_type = nullptr;
    vmdk_free_extents(bs);
    return ret;
}

// Zero writes work on whole grains, so the alignment asked for is the largest grain of the sparse
// extents: 65536 bytes for grains of 128 sectors. Flat extents have no say in it.
void vmdk_refresh_limits(BlockNode *bs, Error **errp)
{
    (void)errp;
    VmdkState *s = state_of(bs);
    for (int i = 0; i < s->num_extents; i++) {
        if (!s->extents[i].flat) {
            bs->bl.pwrite_zeroes_alignment =
                std::max(bs->bl.pwrite_zeroes_alignment,
                         uint32_t(s->extents[i].cluster_sectors << BDRV_SECTOR_BITS));
        }
    }
}

// ---- Grain lookup ----

VmdkExtent *find_extent(VmdkState *s, int64_t sector_num, VmdkExtent *start)
{
    // Requests move upwards, so a search can begin at the extent of the previous piece; null
    // begins at the first one. The result is null past the last extent.
    VmdkExtent *e = start ? start : &s->extents[0];
    VmdkExtent *end = &s->extents[s->num_extents];
    for (; e < end; e++) {
        if (sector_num < e->end_sector) {
            return e;
        }
    }
    return nullptr;
}

// Grains are counted from the extent's start, not the disk's. With an extent that begins at byte
// 512000 and 65536-byte grains, offset 580000 is 68000 into the extent and 2464 into its grain.
uint64_t offset_in_cluster(const VmdkExtent *e, int64_t offset)
{
    uint64_t extent_begin = uint64_t(e->end_sector - e->sectors) * BDRV_SECTOR_SIZE;
    return (uint64_t(offset) - extent_begin) % (uint64_t(e->cluster_sectors) * BDRV_SECTOR_SIZE);
}

// Fills a new grain outside the range from skip_start to skip_end, which the caller writes itself.
// For 4096 bytes at 8192 in a 64 KiB grain it writes bytes 0 to 8191 and 12288 to 65535. With 0
// and 0 it fills the whole grain.
int get_whole_cluster(BlockNode *bs, VmdkExtent *e, uint64_t cluster_offset, uint64_t offset,
                      uint64_t skip_start, uint64_t skip_end)
{
    uint64_t cluster_bytes = uint64_t(e->cluster_sectors) * BDRV_SECTOR_SIZE;
    // Zeroed, so without a backing file the same writes put zeroes around the caller's data.
    auto *whole = static_cast<uint8_t *>(bdrv_blockalign0(bs, cluster_bytes));
    int ret = VMDK_OK;
    uint64_t aligned = offset / cluster_bytes * cluster_bytes;
    // Data from a backing image that has changed since is not copied.
    if (bs->backing && !vmdk_is_cid_valid(bs)) {
        ret = VMDK_ERROR;
        goto out;
    }
    if (skip_start > 0) {
        extent_event(e, BLKDEBUG_EVENT_COW_READ);
        if (bs->backing && bdrv_pread(bs->backing, int64_t(aligned), whole, int(skip_start)) < 0) {
            ret = VMDK_ERROR;
            goto out;
        }
        extent_event(e, BLKDEBUG_EVENT_COW_WRITE);
        if (bdrv_pwrite(e->file, int64_t(cluster_offset), whole, int(skip_start)) < 0) {
            ret = VMDK_ERROR;
            goto out;
        }
    }
    if (skip_end < cluster_bytes) {
        extent_event(e, BLKDEBUG_EVENT_COW_READ);
        if (bs->backing && bdrv_pread(bs->backing, int64_t(aligned + skip_end), whole + skip_end,
                                      int(cluster_bytes - skip_end)) < 0) {
            ret = VMDK_ERROR;
            goto out;
        }
        extent_event(e, BLKDEBUG_EVENT_COW_WRITE);
        if (bdrv_pwrite(e->file, int64_t(cluster_offset + skip_end), whole + skip_end,
                        int(cluster_bytes - skip_end)) < 0) {
            ret = VMDK_ERROR;
            goto out;
        }
    }
out:
    zyva_vfree(whole);
    return ret;
}

// Writes the cached table entries changed since they were last written, to
// the table and its redundant copy, after a flush that puts the grains they
// point to on the disk: no entry reaches the disk before its grain's data.
int vmdk_write_tables(VmdkExtent *e)
{
    // Also saves the flush when nothing has changed.
    if (!e->pending) {
        return 0;
    }
    int ret = bdrv_flush(e->file->bs);
    if (ret < 0) {
        return ret;
    }
    // Room for one whole table, the longest run there can be.
    auto *le = static_cast<uint8_t *>(g_try_malloc(size_t(e->l2_size) * 4));
    if (!le) {
        return -ENOMEM;
    }
    for (int slot = 0; slot < L2_CACHE_SIZE && ret >= 0; slot++) {
        if (!e->l2_cache_dirty[slot]) {
            continue;
        }
        const uint32_t *table = e->l2_cache + size_t(slot) * e->l2_size;
        uint8_t *dirty = e->l2_dirty + size_t(slot) * e->l2_size;
        // Each run of changed entries in one write to each copy.
        for (uint32_t i = 0; i < e->l2_size && ret >= 0;) {
            if (!dirty[i]) {
                i++;
                continue;
            }
            uint32_t end = i;
            // Changed entries 5, 6, 7 and 20 become one write of 12 bytes at entry 5 and one of 4
            // bytes at entry 20, each made again for the redundant copy.
            for (; end < e->l2_size && dirty[end]; end++) {
                img_st_le32(le + size_t(end - i) * 4, table[end]);
            }
            int len = int(end - i) * 4;
            extent_event(e, BLKDEBUG_EVENT_L2_UPDATE);
            // Tables are placed by sector and entries by 4 bytes. The offset is computed in 64
            // bits, since the sector number may use all 32.
            ret = bdrv_pwrite(e->file, int64_t(e->l2_cache_offsets[slot]) * 512 + int64_t(i) * 4,
                              le, len);
            if (ret >= 0 && e->l2_cache_backup[slot]) {
                ret = bdrv_pwrite(e->file, int64_t(e->l2_cache_backup[slot]) * 512 + int64_t(i) * 4,
                                  le, len);
            }
            i = end;
        }
        // The marks are cleared only when the whole table is written. After a failure they stay,
        // and a later call writes the same entries again.
        if (ret >= 0) {
            memset(dirty, 0, e->l2_size);
            e->pending -= e->l2_cache_dirty[slot];
            e->l2_cache_dirty[slot] = 0;
        }
    }
    g_free(le);
    return ret < 0 ? ret : 0;
}

// The same for every extent.
int vmdk_write_all_tables(BlockNode *bs)
{
    VmdkState *s = state_of(bs);
    int ret = 0;
    // Goes on after an extent that fails, so that the others still get their tables written, and
    // returns the first error.
    for (int i = 0; i < s->num_extents; i++) {
        int err = vmdk_write_tables(&s->extents[i]);
        if (err < 0 && !ret) {
            ret = err;
        }
    }
    return ret;
}

// Sets the entry m found in the cache; the file has it later (see
// vmdk_write_tables).
int vmdk_l2update(VmdkExtent *e, VmdkMetaData *m, uint32_t value)
{
    // The slot follows from the position in the cache: with 512 entries a table, index 1030 is
    // entry 6 of slot 2.
    size_t index = size_t(m->l2_cache_entry - e->l2_cache);
    size_t slot = index / e->l2_size;
    // A redundant table entry of 0 names no table (the header is there).
    uint32_t backup =
        e->l1_backup_table_offset && e->l1_backup_table ? e->l1_backup_table[m->l1_index] : 0;
    // A slot remembers one redundant table for all its changed entries. If this entry belongs to
    // another one, the earlier changes are written first, while the old sector is still recorded.
    if (e->l2_cache_dirty[slot] && e->l2_cache_backup[slot] != backup && vmdk_write_tables(e) < 0) {
        return VMDK_ERROR;
    }
    *m->l2_cache_entry = value;
    e->l2_cache_backup[slot] = backup;
    // An entry set twice counts once, so the counters equal the number of marks.
    if (!e->l2_dirty[index]) {
        e->l2_dirty[index] = 1;
        e->l2_cache_dirty[slot]++;
        e->pending++;
    }
    // Bounds the entries that wait in memory. On failure the new value stays in the cache and
    // marked.
    if (e->pending >= VMDK_PENDING_MAX && vmdk_write_tables(e) < 0) {
        return VMDK_ERROR;
    }
    return VMDK_OK;
}

// Finds the grain that holds a disk offset, through the directory and a cached table. With
// allocate it reserves a grain where there is none and fills the part outside skip_start to
// skip_end, but leaves the table entry to the caller: m->valid then says that vmdk_l2update must
// follow the data. The result is a VMDK_ code, and cluster_offset is set only with VMDK_OK. The
// caller must hold the lock whenever other requests may run.
int get_cluster_offset(BlockNode *bs, VmdkExtent *e, VmdkMetaData *m, uint64_t offset,
                       bool allocate, uint64_t *cluster_offset, uint64_t skip_start,
                       uint64_t skip_end)
{
    if (m) {
        m->valid = false;
    }
    // The whole extent is one grain here, so its start in the file is the answer.
    if (e->flat) {
        *cluster_offset = uint64_t(e->flat_start_offset);
        return VMDK_OK;
    }
    // From here on the offset is relative to the extent.
    offset -= uint64_t(e->end_sector - e->sectors) * BDRV_SECTOR_SIZE;
    uint64_t l1_index = (offset >> 9) / e->l1_entry_sectors;
    if (l1_index >= e->l1_size) {
        return VMDK_ERROR;
    }
    uint32_t l2_offset = e->l1_table[l1_index];
    // Returns before m gets its entry pointer, even with allocate: grain tables are not created
    // here. vmdk_pwritev tells this case from an empty entry by that null pointer.
    if (!l2_offset) {
        return VMDK_UNALLOC;
    }
    int slot = -1;
    for (int i = 0; i < L2_CACHE_SIZE; i++) {
        if (e->l2_cache_offsets[i] == l2_offset) {
            // When one count reaches the maximum, all are halved. They keep their order and cannot
            // wrap to 0.
            if (++e->l2_cache_counts[i] == 0xffffffff) {
                for (uint32_t &c : e->l2_cache_counts) {
                    c >>= 1;
                }
            }
            slot = i;
            break;
        }
    }
    uint32_t *l2_table;
    if (slot >= 0) {
        l2_table = e->l2_cache + size_t(slot) * e->l2_size;
    } else {
        uint32_t min_count = 0xffffffff;
        int min_index = 0;
        // Unused slots have a count of 0, so they are filled before a table is dropped.
        for (int i = 0; i < L2_CACHE_SIZE; i++) {
            if (e->l2_cache_counts[i] < min_count) {
                min_count = e->l2_cache_counts[i];
                min_index = i;
            }
        }
        // The table leaving the cache takes its changes to the file first.
        if (e->l2_cache_dirty[min_index] && vmdk_write_tables(e) < 0) {
            return VMDK_ERROR;
        }
        l2_table = e->l2_cache + size_t(min_index) * e->l2_size;
        int n = int(e->l2_size * 4);
        // A table past the end reads as zeroes, and its first update would
        // grow the file to wherever it points.  Only its start is checked:
        // a legacy file may end inside its last table.
        int64_t file_length = bdrv_getlength(e->file->bs);
        // The redundant table is checked at load time too, because a later update writes to it.
        uint32_t backup = e->l1_backup_table ? e->l1_backup_table[l1_index] : 0;
        if (file_length < 0 || int64_t(l2_offset) * 512 >= file_length ||
            int64_t(backup) * 512 >= file_length) {
            return VMDK_ERROR;
        }
        extent_event(e, BLKDEBUG_EVENT_L2_LOAD);
        // A short read counts as a failure. The slot's old content is gone by then, so the slot is
        // marked empty.
        if (bdrv_pread(e->file, int64_t(l2_offset) * 512, l2_table, n) != n) {
            e->l2_cache_offsets[min_index] = 0;
            e->l2_cache_counts[min_index] = 0;
            return VMDK_ERROR;
        }
        for (uint32_t i = 0; i < e->l2_size; i++) {
            l2_table[i] = img_le32(reinterpret_cast<uint8_t *>(&l2_table[i]));
        }
        // Recorded only after the table is read and converted, so a slot never names a table it
        // does not hold.
        e->l2_cache_offsets[min_index] = l2_offset;
        e->l2_cache_counts[min_index] = 1;
    }
    // For sector 70000 of the extent, 128-sector grains and 512 entries a table, the directory
    // index is 70000 / 65536 = 1, the grain is 546 and the entry is 546 % 512 = 34.
    uint32_t l2_index = uint32_t(((offset >> 9) / uint64_t(e->cluster_sectors)) % e->l2_size);
    uint64_t cluster_sector = l2_table[l2_index];
    // Filled in before the entry is judged, so that a zero write can set an entry whose grain is
    // not allocated.
    if (m) {
        m->l1_index = uint32_t(l1_index);
        m->l2_index = l2_index;
        m->l2_offset = l2_offset;
        m->l2_cache_entry = &l2_table[l2_index];
    }
    bool zeroed = e->has_zero_grain && cluster_sector == VMDK_GTE_ZEROED;
    if (!cluster_sector || zeroed) {
        if (!allocate) {
            return zeroed ? VMDK_ZEROED : VMDK_UNALLOC;
        }
        // Table entries are 32-bit sector numbers, so a grain beyond them could not be named.
        if (e->next_cluster_sector >= (int64_t(1) << 32)) {
            return VMDK_ERROR;
        }
        cluster_sector = uint64_t(e->next_cluster_sector);
        // Moved on before the copy. If the copy fails, the reserved space stays unused and is not
        // given out again.
        e->next_cluster_sector += e->cluster_sectors;
        // The new grain holds its data before any table points to it.
        int ret = get_whole_cluster(bs, e, cluster_sector * BDRV_SECTOR_SIZE,
                                    offset + uint64_t(e->end_sector - e->sectors) * 512, skip_start,
                                    skip_end);
        if (ret) {
            return ret;
        }
        // Set only after the surroundings are written. The entry itself still has its old value.
        if (m) {
            m->valid = true;
        }
    }
    *cluster_offset = cluster_sector << BDRV_SECTOR_BITS;
    return VMDK_OK;
}

// ---- Reads and writes ----

int vmdk_write_extent(VmdkExtent *e, int64_t cluster_offset, uint64_t offset_in_cl, IOVector *qiov,
                      uint64_t qiov_offset, uint64_t n, uint64_t offset)
{
    int ret;
    int64_t write_offset = cluster_offset + int64_t(offset_in_cl);
    uint64_t write_end;
    if (e->compressed) {
        // A compressed grain is stored behind a marker with its length. Without markers this write
        // is refused.
        if (!e->has_marker) {
            return -EINVAL;
        }
        uint64_t cluster_bytes = uint64_t(e->cluster_sectors) * 512;
        // Twice the grain size leaves ample room for data that deflate makes longer; the 12 bytes
        // are the marker.
        uLongf buf_len = uLongf(cluster_bytes * 2);
        auto *data = static_cast<uint8_t *>(g_malloc(buf_len + 12));
        auto *src = static_cast<uint8_t *>(g_malloc(n));
        zyva_iovec_to_buf(qiov, qiov_offset, src, n);
        if (compress(data + 12, &buf_len, src, uLong(n)) != Z_OK || buf_len == 0) {
            g_free(src);
            g_free(data);
            return -EINVAL;
        }
        g_free(src);
        // The marker: the grain's disk sector in 8 bytes and the compressed length in 4, followed
        // by the data. A grain at 1 MiB has 2048 as its sector.
        img_st_le64(data, offset >> BDRV_SECTOR_BITS);
        img_st_le32(data + 8, uint32_t(buf_len));
        uint64_t len = buf_len + 12;
        extent_event(e, BLKDEBUG_EVENT_WRITE_COMPRESSED);
        ret = bdrv_pwrite(e->file, write_offset, data, int(len));
        g_free(data);
        write_end = uint64_t(write_offset) + len;
        // Takes back the rest of the full grain reserved at lookup. For a grain at sector 256 and
        // 5012 bytes with marker, the next one goes to sector 266 instead of 384.
        e->next_cluster_sector = int64_t(DIV_ROUND_UP(write_end, BDRV_SECTOR_SIZE));
    } else {
        IOVector local;
        zyva_iovec_init(&local, qiov->niov);
        zyva_iovec_concat(&local, qiov, qiov_offset, n);
        extent_event(e, BLKDEBUG_EVENT_WRITE_AIO);
        ret = bdrv_co_pwritev(e->file, write_offset, unsigned(n), &local, BlockRequestFlags(0));
        zyva_iovec_destroy(&local);
        write_end = uint64_t(write_offset) + n;
        // A write into an older grain lies before the current position and must not move it back.
        e->next_cluster_sector =
            std::max(e->next_cluster_sector, int64_t(DIV_ROUND_UP(write_end, BDRV_SECTOR_SIZE)));
    }
    return ret < 0 ? ret : 0;
}

// Uncompressed data goes straight into the caller's buffers. A compressed grain is read and
// inflated whole, and the wanted part is copied out.
int vmdk_read_extent(VmdkExtent *e, int64_t cluster_offset, uint64_t offset_in_cl, IOVector *qiov,
                     uint64_t qiov_offset, uint64_t n)
{
    if (!e->compressed) {
        IOVector local;
        zyva_iovec_init(&local, qiov->niov);
        zyva_iovec_concat(&local, qiov, qiov_offset, n);
        extent_event(e, BLKDEBUG_EVENT_READ_AIO);
        int ret = bdrv_co_preadv(e->file, cluster_offset + int64_t(offset_in_cl), unsigned(n),
                                 &local, BlockRequestFlags(0));
        zyva_iovec_destroy(&local);
        return ret < 0 ? ret : 0;
    }
    uint64_t cluster_bytes = uint64_t(e->cluster_sectors) * 512;
    // The stored length is not known before the read, and deflated data can be longer than the
    // grain, so twice the grain is asked for.
    uint64_t buf_bytes = cluster_bytes * 2;
    auto *cluster_buf = static_cast<uint8_t *>(g_malloc(buf_bytes));
    auto *uncomp = static_cast<uint8_t *>(g_malloc(cluster_bytes));
    extent_event(e, BLKDEBUG_EVENT_READ_COMPRESSED);
    int ret = bdrv_pread(e->file, cluster_offset, cluster_buf, int(buf_bytes));
    if (ret < 0) {
        goto out;
    }
    {
        const uint8_t *data = cluster_buf;
        uint64_t data_len = cluster_bytes;
        uint64_t avail = uint64_t(ret);
        // Skips the 12-byte marker and takes the length from it. Without markers a full grain's
        // length is assumed.
        if (e->has_marker) {
            data = cluster_buf + 12;
            data_len = img_le32(cluster_buf + 8);
            avail = avail >= 12 ? avail - 12 : 0;
        }
        // The length comes from the image, so it is held against the bytes read before zlib uses
        // it.
        if (data_len == 0 || data_len > avail) {
            ret = -EINVAL;
            goto out;
        }
        uLongf out_len = uLongf(cluster_bytes);
        if (uncompress(uncomp, &out_len, data, uLong(data_len)) != Z_OK) {
            ret = -EINVAL;
            goto out;
        }
        // The grain may inflate to less than its full size. The wanted part must lie within what
        // came out.
        if (offset_in_cl + n > out_len) {
            ret = -EINVAL;
            goto out;
        }
        zyva_iovec_from_buf(qiov, qiov_offset, uncomp + offset_in_cl, n);
        ret = 0;
    }
// Reached on success as well; both buffers are temporary.
out:
    g_free(uncomp);
    g_free(cluster_buf);
    return ret;
}

// Where the next piece of a read lies, looked up under the lock: the
// mapping of its first grain (VMDK_*) and the piece's length, or a
// negative errno.  Grains that follow each other in the file join one
// piece.
struct ReadPiece {
    // A negative errno, or 0 when the other fields describe a piece.
    int err;
    int r;
    VmdkExtent *e;
    // The grain's offset in the extent file, set only with VMDK_OK; in_cl is the position within
    // that grain.
    uint64_t cluster_offset;
    uint64_t in_cl;
    uint64_t n;
};

// The caller holds the lock. Maps the grain at pos and, when it is allocated in a plain sparse
// extent, lengthens the piece by the grains that follow it both on the disk and in the file.
ReadPiece vmdk_map_read(BlockNode *bs, VmdkExtent *e, uint64_t pos, uint64_t left)
{
    VmdkState *s = state_of(bs);
    ReadPiece p = {};
    p.e = e = find_extent(s, int64_t(pos >> BDRV_SECTOR_BITS), e);
    if (!e) {
        p.err = -EIO;
        return p;
    }
    int r = get_cluster_offset(bs, e, nullptr, pos, false, &p.cluster_offset, 0, 0);
    p.in_cl = offset_in_cluster(e, int64_t(pos));
    p.n = std::min<uint64_t>(left, uint64_t(e->cluster_sectors) * 512 - p.in_cl);
    if (r == VMDK_ERROR) {
        // A failed table read or a directory index past the end: the
        // data is not known, so neither zeroes nor backing data.
        p.err = -EIO;
        return p;
    }
    p.r = r;
    if (r == VMDK_OK) {
        uint64_t cluster_bytes = uint64_t(e->cluster_sectors) * 512;
        // pos + n is at a grain's start whenever the loop goes on. Two 64 KiB grains at 0x100000
        // and 0x110000 let a 128 KiB read go out as one. A gap, a hole or a failed lookup ends the
        // piece, and the next call deals with that grain itself.
        while (!e->compressed && !e->flat && p.n < left &&
               uint64_t((pos + p.n) >> BDRV_SECTOR_BITS) < uint64_t(e->end_sector)) {
            uint64_t next;
            if (get_cluster_offset(bs, e, nullptr, pos + p.n, false, &next, 0, 0) != VMDK_OK ||
                next != p.cluster_offset + p.in_cl + p.n - offset_in_cluster(e, int64_t(pos + p.n))) {
                break;
            }
            p.n += std::min<uint64_t>(left - p.n, cluster_bytes);
        }
    } else if (bs->backing && r != VMDK_ZEROED && !vmdk_is_cid_valid(bs)) {
        p.err = -EINVAL;
    }
    return p;
}

// Gets one piece at a time from vmdk_map_read and fills it from the extent, from the backing file
// or with zeroes.
int vmdk_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    (void)flags;
    VmdkState *s = state_of(bs);
    VmdkExtent *e = nullptr;
    uint64_t done = 0;
    int ret = 0;
    while (done < bytes) {
        uint64_t pos = offset + done;
        // Only the lookup is locked: an allocated grain never moves, so the
        // data reads run beside other requests.
        zyva_co_mutex_lock(&s->lock);
        ReadPiece p = vmdk_map_read(bs, e, pos, bytes - done);
        zyva_co_mutex_unlock(&s->lock);
        // Kept for the next round, whose search starts at this extent.
        e = p.e;
        if (p.err) {
            ret = p.err;
            break;
        }
        if (p.r == VMDK_OK) {
            ret = vmdk_read_extent(e, int64_t(p.cluster_offset), p.in_cl, qiov, done, p.n);
            if (ret) {
                break;
            }
        } else if (bs->backing && p.r != VMDK_ZEROED) {
            // The backing file is read at the disk offset, not at an offset within the extent.
            IOVector local;
            zyva_iovec_init(&local, qiov->niov);
            zyva_iovec_concat(&local, qiov, done, p.n);
            extent_event(e, BLKDEBUG_EVENT_READ_BACKING_AIO);
            ret = bdrv_co_preadv(bs->backing, int64_t(pos), unsigned(p.n), &local,
                                 BlockRequestFlags(0));
            zyva_iovec_destroy(&local);
            if (ret < 0) {
                break;
            }
        } else {
            // For zeroed grains even when there is a backing file, and for unallocated ones only
            // without it.
            zyva_iovec_memset(qiov, done, 0, p.n);
        }
        done += p.n;
    }
    return ret < 0 ? ret : 0;
}

// Does plain writes, zero writes and the trial run of zero writes; the caller holds the lock. For
// zero writes qiov is null and no data is written, only table entries. The trial run finds out
// whether every grain of the range can be zeroed, without changing an entry.
int vmdk_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, bool zeroed,
                 bool zero_dry_run)
{
    VmdkState *s = state_of(bs);
    VmdkExtent *e = nullptr;
    if (DIV_ROUND_UP(offset, BDRV_SECTOR_SIZE) > uint64_t(bs->total_sectors)) {
        error_report("Wrong offset: offset=0x%llx total_sectors=0x%llx", (unsigned long long)offset,
                     (unsigned long long)bs->total_sectors);
        return -EIO;
    }
    uint64_t done = 0;
    while (done < bytes) {
        uint64_t pos = offset + done;
        e = find_extent(s, int64_t(pos >> BDRV_SECTOR_BITS), e);
        if (!e) {
            return -EIO;
        }
        uint64_t in_cl = offset_in_cluster(e, int64_t(pos));
        uint64_t cluster_bytes = uint64_t(e->cluster_sectors) * 512;
        uint64_t n = std::min<uint64_t>(bytes - done, cluster_bytes - in_cl);
        VmdkMetaData m = {};
        uint64_t cluster_offset = 0;
        // Plain writes allocate at once and have the grain filled around the range they write.
        // Compressed and zero writes first only look.
        int r = get_cluster_offset(bs, e, &m, pos, !(e->compressed || zeroed), &cluster_offset,
                                   in_cl, in_cl + n);
        // A compressed grain can be written once: new data could have another length and would not
        // fit in the old place. Only when the first lookup finds no grain does the second one
        // allocate.
        if (e->compressed) {
            if (r == VMDK_OK) {
                error_report("Could not write to allocated cluster for streamOptimized");
                return -EIO;
            }
            r = get_cluster_offset(bs, e, &m, pos, true, &cluster_offset, 0, 0);
        }
        // Also covers a failed copy of the grain's surroundings.
        if (r == VMDK_ERROR) {
            return -EINVAL;
        }
        if (zeroed) {
            // Zeroing changes one table entry, which stands for a whole grain, so a part of a
            // grain is refused.
            if (e->has_zero_grain && in_cl == 0 && n >= cluster_bytes) {
                n = cluster_bytes;
                if (!zero_dry_run && r != VMDK_ZEROED) {
                    // A lookup without allocation gives a record only
                    // where the table exists.
                    if (!m.l2_cache_entry || vmdk_l2update(e, &m, VMDK_GTE_ZEROED) != VMDK_OK) {
                        return m.l2_cache_entry ? -EIO : -ENOTSUP;
                    }
                }
            } else {
                return -ENOTSUP;
            }
            // A missing grain table must already fail the trial, or the real run would stop after
            // changing some grains.
            if (zero_dry_run && r == VMDK_UNALLOC && !m.l2_cache_entry) {
                return -ENOTSUP;
            }
        } else if (e->compressed && (in_cl != 0 || n != cluster_bytes)) {
            // A compressed grain is stored whole: the piece within its fill
            // (backing data or zeroes).
            uint64_t grain_start = pos - in_cl;
            // Starts as zeroes, so without a backing file the rest of the grain is zero.
            auto *grain = static_cast<uint8_t *>(bdrv_blockalign0(bs, cluster_bytes));
            if (bs->backing &&
                bdrv_pread(bs->backing, int64_t(grain_start), grain, int(cluster_bytes)) < 0) {
                zyva_vfree(grain);
                return -EIO;
            }
            // The new data goes on top of the backing data, and the result is compressed as one
            // grain.
            zyva_iovec_to_buf(qiov, done, grain + in_cl, n);
            IOVector whole;
            zyva_iovec_init(&whole, 1);
            zyva_iovec_add(&whole, grain, cluster_bytes);
            int ret = vmdk_write_extent(e, int64_t(cluster_offset), 0, &whole, 0, cluster_bytes,
                                        grain_start);
            zyva_iovec_destroy(&whole);
            zyva_vfree(grain);
            if (ret) {
                return ret;
            }
            // The entry follows the data. If the write fails, the table does not point to the new
            // grain.
            if (m.valid &&
                vmdk_l2update(e, &m, uint32_t(cluster_offset >> BDRV_SECTOR_BITS)) != VMDK_OK) {
                return -EIO;
            }
        } else {
            int ret = vmdk_write_extent(e, int64_t(cluster_offset), in_cl, qiov, done, n, pos);
            if (ret) {
                return ret;
            }
            // A write into an existing grain needs no table change, and a flat extent has no
            // table.
            if (m.valid &&
                vmdk_l2update(e, &m, uint32_t(cluster_offset >> BDRV_SECTOR_BITS)) != VMDK_OK) {
                return -EIO;
            }
        }
        done += n;
        // The first write gives the image a new CID, by which an image that uses this one as its
        // backing file can tell that it changed.
        if (!s->cid_updated) {
            int ret = vmdk_write_cid(bs, g_random_int());
            if (ret < 0) {
                return ret;
            }
            s->cid_updated = true;
        }
    }
    return 0;
}

// Holds the lock through lookup, data and table update, so two writes to the same new grain cannot
// both allocate it.
int vmdk_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    (void)flags;
    VmdkState *s = state_of(bs);
    zyva_co_mutex_lock(&s->lock);
    int ret = vmdk_pwritev(bs, offset, bytes, qiov, false, false);
    zyva_co_mutex_unlock(&s->lock);
    return ret;
}

// Shares the ordinary write path: whether data is compressed depends on the extent, not on the
// call.
int vmdk_co_pwritev_compressed(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov)
{
    return vmdk_co_pwritev(bs, offset, bytes, qiov, 0);
}

// Runs through the range twice under one lock. The trial comes first, so a range that cannot be
// zeroed is turned down before a table entry changes.
int vmdk_co_pwrite_zeroes(BlockNode *bs, int64_t offset, int bytes, BlockRequestFlags flags)
{
    (void)flags;
    VmdkState *s = state_of(bs);
    zyva_co_mutex_lock(&s->lock);
    int ret = vmdk_pwritev(bs, uint64_t(offset), uint64_t(bytes), nullptr, true, true);
    if (!ret) {
        ret = vmdk_pwritev(bs, uint64_t(offset), uint64_t(bytes), nullptr, true, false);
    }
    zyva_co_mutex_unlock(&s->lock);
    return ret;
}

int vmdk_co_block_status(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes,
                         int64_t *pnum, int64_t *map, BlockNode **file)
{
    (void)want_zero;
    VmdkState *s = state_of(bs);
    // The extents do not change after the open, so this search needs no lock.
    VmdkExtent *e = find_extent(s, offset >> BDRV_SECTOR_BITS, nullptr);
    if (!e) {
        return -EIO;
    }
    zyva_co_mutex_lock(&s->lock);
    uint64_t cluster_offset;
    int r = get_cluster_offset(bs, e, nullptr, uint64_t(offset), false, &cluster_offset, 0, 0);
    zyva_co_mutex_unlock(&s->lock);
    uint64_t in_cl = offset_in_cluster(e, offset);
    int ret;
    switch (r) {
    case VMDK_ERROR:
        return -EIO;
    // 0 says that this image has nothing here, which leaves the answer to a backing file.
    case VMDK_UNALLOC:
        ret = 0;
        break;
    case VMDK_ZEROED:
        ret = BDRV_BLOCK_READS_ZERO;
        break;
    default:
        ret = BDRV_BLOCK_HAS_DATA;
        // Compressed data cannot be read directly at its place in the file, so no offset is given
        // for it.
        if (!e->compressed) {
            ret |= BDRV_BLOCK_OFFSET_VALID;
            *map = int64_t(cluster_offset + in_cl);
        }
        *file = e->file->bs;
        break;
    }
    *pnum = std::min<int64_t>(bytes, int64_t(uint64_t(e->cluster_sectors) * 512 - in_cl));
    return ret;
}

// The grains' data, then the table entries that point to them; the flush to
// the disk follows.
int vmdk_co_flush_to_os(BlockNode *bs)
{
    VmdkState *s = state_of(bs);
    zyva_co_mutex_lock(&s->lock);
    int ret = vmdk_write_all_tables(bs);
    zyva_co_mutex_unlock(&s->lock);
    return ret;
}

// Flushes the extent files one after another and goes on after a failure, returning the last
// error. The table entries must have been written before, by vmdk_co_flush_to_os.
int vmdk_co_flush(BlockNode *bs)
{
    VmdkState *s = state_of(bs);
    int ret = 0;
    for (int i = 0; i < s->num_extents; i++) {
        int err = bdrv_co_flush(s->extents[i].file->bs);
        if (err < 0) {
            ret = err;
        }
    }
    return ret;
}

int64_t vmdk_get_allocated_file_size(BlockNode *bs)
{
    VmdkState *s = state_of(bs);
    int64_t ret = bdrv_get_allocated_file_size(bs->file->bs);
    if (ret < 0) {
        return ret;
    }
    for (int i = 0; i < s->num_extents; i++) {
        // The node's own file is already in the sum.
        if (s->extents[i].file == bs->file) {
            continue;
        }
        int64_t r = bdrv_get_allocated_file_size(s->extents[i].file->bs);
        if (r < 0) {
            return r;
        }
        ret += r;
    }
    return ret;
}

// Sparse extents start without grains and so read as zeroes. For a flat extent it depends on the
// file that holds it.
int vmdk_has_zero_init(BlockNode *bs)
{
    VmdkState *s = state_of(bs);
    for (int i = 0; i < s->num_extents; i++) {
        if (s->extents[i].flat && !bdrv_has_zero_init(s->extents[i].file->bs)) {
            return 0;
        }
    }
    return 1;
}

// One answer has to fit the whole image, so extents that differ in kind, compression or grain size
// make it unsupported.
int vmdk_get_info(BlockNode *bs, BlockDriverInfo *bdi)
{
    VmdkState *s = state_of(bs);
    const VmdkExtent &first = s->extents[0];
    for (int i = 1; i < s->num_extents; i++) {
        const VmdkExtent &e = s->extents[i];
        if (e.flat != first.flat || e.compressed != first.compressed ||
            (!e.flat && e.cluster_sectors != first.cluster_sectors)) {
            return -ENOTSUP;
        }
    }
    bdi->needs_compressed_writes = first.compressed;
    if (!first.flat) {
        bdi->cluster_size = int32_t(first.cluster_sectors * 512);
    }
    return 0;
}

// Builds a new structure with copies of all strings, so it does not depend on the image staying
// open. next points to the link to fill, which keeps the extents in disk order without a special
// case for the first.
ImageInfoSpecific *vmdk_get_specific_info(BlockNode *bs)
{
    VmdkState *s = state_of(bs);
    auto *v = g_new0(ImageInfoSpecificVmdk, 1);
    v->create_type = g_strdup(s->create_type);
    v->cid = s->cid;
    v->parent_cid = s->parent_cid;
    ImageInfoList **next = &v->extents;
    for (int i = 0; i < s->num_extents; i++) {
        const VmdkExtent &e = s->extents[i];
        auto *info = g_new0(ImageInfo, 1);
        info->filename = g_strdup(e.file ? e.file->bs->filename.c_str() : "");
        // An extent opened straight from a sparse file has no descriptor word, so one is derived
        // from its kind.
        info->format = g_strdup(e.type ? e.type : e.flat ? "FLAT" : "SPARSE");
        info->virtual_size = e.sectors * int64_t(BDRV_SECTOR_SIZE);
        if (!e.flat) {
            info->has_cluster_size = true;
            info->cluster_size = e.cluster_sectors * int64_t(BDRV_SECTOR_SIZE);
        }
        if (e.compressed) {
            info->has_compressed = true;
            info->compressed = true;
        }
        auto *item = g_new0(ImageInfoList, 1);
        item->value = info;
        *next = item;
        next = &item->next;
    }
    auto *spec = g_new0(ImageInfoSpecific, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_VMDK;
    spec->u.vmdk.data = v;
    return spec;
}

// Looks up every grain of the disk in turn and stops at the first fault. It only reports; a
// request to repair is refused.
int vmdk_check(BlockNode *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    VmdkState *s = state_of(bs);
    if (fix) {
        return -ENOTSUP;
    }
    VmdkExtent *e = nullptr;
    int64_t sector_num = 0;
    int64_t total = bs->total_sectors;
    while (sector_num < total) {
        e = find_extent(s, sector_num, e);
        if (!e) {
            fprintf(stderr, "ERROR: could not find extent for sector %lld\n",
                    (long long)sector_num);
            result->corruptions++;
            return -EINVAL;
        }
        uint64_t cluster_offset;
        int r = get_cluster_offset(bs, e, nullptr, uint64_t(sector_num) << BDRV_SECTOR_BITS, false,
                                   &cluster_offset, 0, 0);
        if (r == VMDK_ERROR) {
            fprintf(stderr, "ERROR: could not get cluster_offset for sector %lld\n",
                    (long long)sector_num);
            result->corruptions++;
            return -1;
        }
        if (r == VMDK_OK) {
            int64_t len = bdrv_getlength(e->file->bs);
            if (len < 0) {
                fprintf(stderr, "ERROR: could not get extent file length for sector %lld\n",
                        (long long)sector_num);
                result->corruptions++;
                return int(len);
            }
            // Compares the grain's start alone with the file's length.
            if (int64_t(cluster_offset) >= len) {
                fprintf(stderr, "ERROR: cluster offset for sector %lld points after EOF\n",
                        (long long)sector_num);
                result->corruptions++;
                return -EINVAL;
            }
        }
        // One grain further; for a flat extent this passes the whole extent at once.
        sector_num += e->cluster_sectors;
    }
    return 0;
}

// The changed table entries on the disk, for a close or a hand-over that
// the flush before it failed to write them for.
int vmdk_write_back(BlockNode *bs)
{
    VmdkState *s = state_of(bs);
    int ret = 0;
    for (int i = 0; i < s->num_extents; i++) {
        VmdkExtent *e = &s->extents[i];
        // An extent without changes needs neither its tables written nor the flush after them.
        if (!e->pending) {
            continue;
        }
        int err = vmdk_write_tables(e);
        if (err >= 0) {
            // vmdk_write_tables flushes before it writes, for the sake of the grains. This second
            // flush brings the tables themselves to the disk.
            err = bdrv_flush(e->file->bs);
        }
        if (err < 0 && !ret) {
            ret = err;
        }
    }
    return ret;
}

// The tables must be in the file before another user of the image reads it.
int vmdk_inactivate(BlockNode *bs)
{
    return vmdk_write_back(bs);
}

void vmdk_close(BlockNode *bs)
{
    VmdkState *s = state_of(bs);
    // An inactive node wrote its tables when it was handed over.
    int ret = (bs->open_flags & BDRV_O_INACTIVE) ? 0 : vmdk_write_back(bs);
    // A close cannot fail, so an error can only be reported.
    if (ret < 0) {
        error_report("vmdk: could not write the grain tables of '%s': %s", bs->filename.c_str(),
                     strerror(-ret));
    }
    // After the write-back, as this drops the cache and closes the extent files.
    vmdk_free_extents(bs);
    g_free(s->create_type);
    s->create_type = nullptr;
    img_del_migration_blocker(&s->migration_blocker);
}

// ---- Creation ----

ZyvaOptsList vmdk_create_opts = {
    .name = "vmdk-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "size", .type = ZYVA_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "adapter_type",
             .type = ZYVA_OPT_STRING,
             .help = "Virtual adapter type, can be one of ide (default), lsilogic, buslogic or "
                     "legacyESX"},
            {.name = "backing_file", .type = ZYVA_OPT_STRING, .help = "File name of a base image"},
            {.name = "compat6",
             .type = ZYVA_OPT_BOOL,
             .help = "VMDK version 6 image",
             .def_value_str = "off"},
            {.name = "hwversion",
             .type = ZYVA_OPT_STRING,
             .help = "VMDK hardware version",
             .def_value_str = "undefined"},
            {.name = "subformat",
             .type = ZYVA_OPT_STRING,
             .help = "VMDK flat extent format, can be one of {monolithicSparse (default) | "
                     "monolithicFlat | twoGbMaxExtentSparse | twoGbMaxExtentFlat | "
                     "streamOptimized} "},
            {.name = "zeroed_grain",
             .type = ZYVA_OPT_BOOL,
             .help = "Enable efficient zero writes using the zeroed-grain GTE feature"},
            {},
        },
};

// Naming the "file" driver opens the plain file, so its content is not taken for an image. Writes
// may extend it.
BlockBackend *vmdk_open_for_create(const char *filename, Error **errp)
{
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "file");
    BlockBackend *blk = blk_new_open(filename, nullptr, options,
                                     BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_PROTOCOL, errp);
    if (blk) {
        blk_set_allow_write_beyond_eof(blk, true);
    }
    return blk;
}

// The metadata of a new sparse extent of capacity sectors: 64 KiB grains,
// 512 entries a grain table, the redundant directory and its tables first.
struct VmdkSparseLayout {
    uint64_t granularity;
    uint64_t num_gtes_per_gt;
    uint64_t gt_size; // sectors
    uint64_t gt_count;
    uint64_t gd_sectors;
    uint64_t rgd_offset;
    uint64_t gd_offset;
    uint64_t grain_offset;
};

// For 1 GiB there are 2097152 sectors, 16384 grains and 32 tables, and the directory takes 1
// sector. The redundant directory is at 21, the main one at 21 + 1 + 128 = 150, and the first
// grain at 279 rounded up to 384.
VmdkSparseLayout vmdk_sparse_layout(uint64_t capacity)
{
    VmdkSparseLayout l = {};
    l.granularity = 128;
    l.num_gtes_per_gt = 512;
    // 512 entries of 4 bytes are 2048 bytes, or four sectors.
    l.gt_size = 4;
    uint64_t grains = DIV_ROUND_UP(capacity, l.granularity);
    l.gt_count = DIV_ROUND_UP(grains, l.num_gtes_per_gt);
    l.gd_sectors = DIV_ROUND_UP(l.gt_count * 4, BDRV_SECTOR_SIZE);
    // Sector 0 holds the header and sectors 1 to 20 the descriptor.
    l.rgd_offset = 21;
    l.gd_offset = l.rgd_offset + l.gd_sectors + l.gt_size * l.gt_count;
    l.grain_offset = ROUND_UP(l.gd_offset + l.gd_sectors + l.gt_size * l.gt_count, l.granularity);
    return l;
}

// Directory and table entries are 32-bit sector numbers: the metadata and
// every grain of a sparse extent lie within the first 2^32 sectors.
int vmdk_check_sparse_size(int64_t size, Error **errp)
{
    constexpr uint64_t sector_limit = 1ULL << 32;
    uint64_t capacity = uint64_t(size) / BDRV_SECTOR_SIZE;
    // Larger values are cut down before the layout is computed. A capacity at the limit fails
    // below in any case, since the metadata comes on top of it.
    if (capacity >= sector_limit) {
        capacity = sector_limit;
    }
    VmdkSparseLayout l = vmdk_sparse_layout(capacity);
    if (l.grain_offset + ROUND_UP(capacity, l.granularity) > sector_limit) {
        error_set_generic(errp, "The image size is too large for a sparse VMDK extent");
        return -EFBIG;
    }
    return 0;
}

// Makes the file, then writes the header and both directories of a sparse extent; a flat one needs
// only its length. The descriptor text is not written here but by vmdk_co_create_opts.
int vmdk_create_extent(const char *filename, int64_t filesize, bool flat, bool compress,
                       bool zeroed_grain, ZyvaOpts *opts, Error **errp)
{
    // Made at its length (a sparse one's up to its first grain): a length
    // the host refuses leaves an old file as it was, and no new one.
    const uint64_t length = flat ? uint64_t(filesize)
                                 : vmdk_sparse_layout(uint64_t(filesize) / BDRV_SECTOR_SIZE)
                                           .grain_offset
                                       << 9;
    if (!zyva_opt_set_number(opts, "size", length, errp)) {
        return -EINVAL;
    }
    int ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        return ret;
    }
    BlockBackend *blk = vmdk_open_for_create(filename, errp);
    if (!blk) {
        return -EIO;
    }
    if (flat) {
        ret = blk_truncate(blk, filesize, PREALLOC_MODE_OFF, errp);
        blk_unref(blk);
        return ret;
    }
    Vmdk4Header h = {};
    h.version = compress ? 3 : zeroed_grain ? 2 : 1;
    // 0x3 includes the flag for the redundant directory, and 0x30000 is the compression and marker
    // flags together.
    h.flags = 0x3 | (compress ? 0x30000 : 0) | (zeroed_grain ? VMDK4_FLAG_ZERO_GRAIN : 0);
    h.compress_algorithm = compress ? 1 : 0;
    h.capacity = uint64_t(filesize) / BDRV_SECTOR_SIZE;
    const VmdkSparseLayout l = vmdk_sparse_layout(h.capacity);
    h.granularity = l.granularity;
    h.num_gtes_per_gt = uint32_t(l.num_gtes_per_gt);
    // In sectors: the text goes right behind the header sector and has 20 sectors, the
    // VMDK_DESC_AREA that the CID functions read.
    h.desc_offset = 1;
    h.desc_size = 20;
    const uint64_t gt_size = l.gt_size;
    const uint64_t gt_count = l.gt_count;
    const uint64_t gd_sectors = l.gd_sectors;
    h.rgd_offset = l.rgd_offset;
    h.gd_offset = l.gd_offset;
    h.grain_offset = l.grain_offset;
    uint8_t head[4 + VMDK4_HEADER_SIZE];
    img_st_be32(head, VMDK4_MAGIC);
    vmdk4_header_to_disk(h, head + 4);
    ret = blk_pwrite(blk, 0, head, sizeof(head), 0);
    if (ret < 0) {
        error_set_generic(errp, "An IO error has occurred");
        goto out;
    }
    // The grain tables get space but are not written: an entry of 0 means an unallocated grain.
    ret = blk_truncate(blk, int64_t(h.grain_offset << 9), PREALLOC_MODE_OFF, errp);
    if (ret < 0) {
        goto out;
    }
    {
        size_t gd_bytes = size_t(gd_sectors) * BDRV_SECTOR_SIZE;
        auto *gd = static_cast<uint8_t *>(g_malloc0(gd_bytes));
        // The redundant directory first, then the main one, each pointing to the tables right
        // behind it. For 1 GiB the first holds 22, 26, 30 and so on, the second 151, 155, 159.
        for (int pass = 0; pass < 2 && ret >= 0; pass++) {
            uint64_t base = pass == 0 ? h.rgd_offset : h.gd_offset;
            for (uint64_t i = 0; i < gt_count; i++) {
                img_st_le32(gd + 4 * i, uint32_t(base + gd_sectors + gt_size * i));
            }
            ret = blk_pwrite(blk, int64_t(base * BDRV_SECTOR_SIZE), gd, int(gd_bytes), 0);
        }
        g_free(gd);
        if (ret < 0) {
            error_set_generic(errp, "An IO error has occurred");
            goto out;
        }
    }
    ret = 0;
out:
    blk_unref(blk);
    return ret;
}

// Splits a file name into directory part, base name and extension.
int filename_decompose(const char *filename, std::string *path, std::string *prefix,
                       std::string *postfix, Error **errp)
{
    // "dir/disk.vmdk" splits into "dir/", "disk" and ".vmdk". The directory part keeps its
    // separator, so the parts can simply be joined again.
    if (!*filename) {
        error_set_generic(errp, "No filename provided");
        return -EINVAL;
    }
    // A backslash is looked for only if there is no slash, and a colon only if there is neither.
    const char *p = strrchr(filename, '/');
    if (!p) {
        p = strrchr(filename, '\\');
    }
    if (!p) {
        p = strrchr(filename, ':');
    }
    if (p) {
        p++;
        if (size_t(p - filename) >= 260) {
            error_set_generic(errp, "File name too long");
            return -EINVAL;
        }
        path->assign(filename, size_t(p - filename));
    } else {
        p = filename;
        path->clear();
    }
    // Searched in the base name alone, so a dot in a directory name does not count.
    const char *q = strrchr(p, '.');
    if (!q) {
        prefix->assign(p, std::min<size_t>(strlen(p), 259));
        postfix->clear();
    } else {
        if (size_t(q - p) >= 260) {
            error_set_generic(errp, "File name too long");
            return -EINVAL;
        }
        prefix->assign(p, size_t(q - p));
        postfix->assign(q, std::min<size_t>(strlen(q), 259));
    }
    return 0;
}

// Checks all options first, then reads the parent's CID, makes the extent files and writes the
// descriptor last. The text can be built only then, as it lists the extents. A failure in the loop
// leaves the files made before it in place.
int vmdk_co_create_opts(const char *filename, ZyvaOpts *opts, Error **errp)
{
    std::string path;
    std::string prefix;
    std::string postfix;
    int ret = filename_decompose(filename, &path, &prefix, &postfix, errp);
    if (ret < 0) {
        return ret;
    }
    int64_t total_size =
        int64_t(ROUND_UP(zyva_opt_get_size_del(opts, "size", 0), uint64_t(BDRV_SECTOR_SIZE)));
    // The format's own options are taken out of opts, which is later handed to bdrv_create_file
    // for each file.
    g_autofree char *adapter_type = zyva_opt_get_del(opts, "adapter_type");
    g_autofree char *backing_file = zyva_opt_get_del(opts, "backing_file");
    g_autofree char *hw_version = zyva_opt_get_del(opts, "hwversion");
    bool compat6 = zyva_opt_get_bool_del(opts, "compat6", false);
    g_autofree char *fmt = zyva_opt_get_del(opts, "subformat");
    bool zeroed_grain = zyva_opt_get_bool_del(opts, "zeroed_grain", false);
    std::string hw = hw_version ? hw_version : "undefined";
    if (compat6 && hw != "undefined") {
        error_set_generic(errp, "compat6 cannot be enabled with hwversion set");
        return -EINVAL;
    }
    if (compat6) {
        hw = "6";
    }
    if (hw == "undefined") {
        hw = "4";
    }
    std::string adapter = adapter_type ? adapter_type : "ide";
    if (adapter != "ide" && adapter != "buslogic" && adapter != "lsilogic" &&
        adapter != "legacyESX") {
        error_set_generic(errp, "Unknown adapter type: '%s'", adapter.c_str());
        return -EINVAL;
    }
    // Used for the geometry in the descriptor. With 16 heads and 63 sectors a cylinder has 516096
    // bytes, so 1 GiB gives 2080 cylinders, rounded down.
    unsigned heads = adapter == "ide" ? 16 : 255;
    std::string sub = fmt ? fmt : "monolithicSparse";
    if (sub != "monolithicSparse" && sub != "monolithicFlat" && sub != "twoGbMaxExtentSparse" &&
        sub != "twoGbMaxExtentFlat" && sub != "streamOptimized") {
        error_set_generic(errp, "Unknown subformat: '%s'", sub.c_str());
        return -EINVAL;
    }
    bool split = sub == "twoGbMaxExtentFlat" || sub == "twoGbMaxExtentSparse";
    bool flat = sub == "monolithicFlat" || sub == "twoGbMaxExtentFlat";
    bool compress = sub == "streamOptimized";
    if (flat && backing_file) {
        error_set_generic(errp, "Flat image can't have backing file");
        return -ENOTSUP;
    }
    if (flat && zeroed_grain) {
        error_set_generic(errp, "Flat image can't enable zeroed grain");
        return -ENOTSUP;
    }
    if (total_size < 0) {
        error_set_generic(errp, "The image size is too large");
        return -EFBIG;
    }
    // Split sparse extents hold 2 GiB each; one extent holds the whole.
    if (!flat) {
        ret = vmdk_check_sparse_size(split ? std::min<int64_t>(total_size, 0x80000000LL)
                                           : total_size,
                                     errp);
        if (ret < 0) {
            return ret;
        }
    }
    // The value recorded when there is no parent.
    uint32_t parent_cid = 0xffffffff;
    std::string parent_desc_line;
    if (backing_file) {
        std::string full;
        if (!bdrv_get_full_backing_filename_from_filename(filename, backing_file, &full, errp)) {
            return -ENOENT;
        }
        // Only the parent's CID is wanted, so its own backing chain is not opened.
        BlockBackend *bblk = blk_new_open(full.c_str(), nullptr, nullptr, BDRV_O_NO_BACKING, errp);
        if (!bblk) {
            return -EIO;
        }
        BlockNode *bbs = blk_bs(bblk);
        // Must precede vmdk_read_cid, which takes the node's state for a VmdkState.
        if (strcmp(bbs->drv->format_name, "vmdk")) {
            error_set_generic(errp, "Backing file '%s' is not a vmdk image", backing_file);
            blk_unref(bblk);
            return -EINVAL;
        }
        ret = vmdk_read_cid(bbs, false, &parent_cid);
        blk_unref(bblk);
        if (ret) {
            error_set_generic(errp, "Could not read the backing file's CID");
            return ret;
        }
        parent_desc_line = std::string("parentFileNameHint=\"") + backing_file + "\"";
    }

    std::string ext_desc_lines;
    int64_t filesize = total_size;
    int idx = 0;
    // Runs once for a single extent. Split images take 2 GiB at a time: 5 GiB gives three files of
    // 2, 2 and 1 GiB, numbered from 001.
    while (filesize > 0) {
        int64_t size = split ? std::min<int64_t>(filesize, 0x80000000LL) : filesize;
        std::string ext_name;
        if (split) {
            char buf[300];
            snprintf(buf, sizeof(buf), "%s-%c%03d%s", prefix.c_str(), flat ? 'f' : 's', ++idx,
                     postfix.c_str());
            ext_name = buf;
        } else if (flat) {
            ext_name = prefix + "-flat" + postfix;
        } else {
            // The single sparse file has the name the caller gave; its descriptor is put inside it
            // below.
            ext_name = prefix + postfix;
        }
        std::string ext_filename = path + ext_name;
        if (vmdk_create_extent(ext_filename.c_str(), size, flat, compress, zeroed_grain, opts,
                               errp)) {
            return -EINVAL;
        }
        filesize -= size;
        char line[400];
        // The lines match what vmdk_parse_extents accepts: FLAT with an offset, SPARSE without.
        // The name is written without its directory, so the files can be moved together.
        snprintf(line, sizeof(line), flat ? "RW %lld FLAT \"%s\" 0\n" : "RW %lld SPARSE \"%s\"\n",
                 (long long)(size / BDRV_SECTOR_SIZE), ext_name.c_str());
        ext_desc_lines += line;
    }
    // The CID line stands directly before the parentCID line, which vmdk_read_cid and
    // vmdk_write_cid rely on.
    g_autofree char *desc = g_strdup_printf(
        "# Disk DescriptorFile\n"
        "version=1\n"
        "CID=%x\n"
        "parentCID=%x\n"
        "createType=\"%s\"\n"
        "%s\n"
        "# Extent description\n"
        "%s\n"
        "# The Disk Data Base\n"
        "#DDB\n"
        "\n"
        "ddb.virtualHWVersion = \"%s\"\n"
        "ddb.geometry.cylinders = \"%lld\"\n"
        "ddb.geometry.heads = \"%u\"\n"
        "ddb.geometry.sectors = \"63\"\n"
        "ddb.adapterType = \"%s\"\n",
        g_random_int(), parent_cid, sub.c_str(), parent_desc_line.c_str(), ext_desc_lines.c_str(),
        hw.c_str(), (long long)(total_size / (int64_t)(63 * heads * BDRV_SECTOR_SIZE)), heads,
        adapter.c_str());
    size_t desc_len = strlen(desc);
    // These images have a descriptor file of their own beside the extents. For the others the file
    // exists already, made as the extent.
    if (split || flat) {
        // The descriptor starts empty, not at an extent's length.
        zyva_opt_get_size_del(opts, "size", 0);
        ret = bdrv_create_file(filename, opts, errp);
        if (ret < 0) {
            return ret;
        }
    }
    BlockBackend *blk = vmdk_open_for_create(filename, errp);
    if (!blk) {
        return -EIO;
    }
    // Behind the header sector when embedded. vmdk_open uses the same two offsets.
    int64_t desc_offset = (split || flat) ? 0 : 512;
    ret = blk_pwrite(blk, desc_offset, desc, int(desc_len), 0);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not write description");
        blk_unref(blk);
        return ret;
    }
    // Cuts the file to the text's length. An embedded descriptor must not do this, as it would cut
    // off the tables behind it.
    if (split || flat) {
        ret = blk_truncate(blk, int64_t(desc_len), PREALLOC_MODE_OFF, errp);
        if (ret < 0) {
            blk_unref(blk);
            return ret;
        }
    }
    blk_unref(blk);
    return 0;
}

// The flush is in two parts: co_flush_to_os writes the pending table entries to the extent files,
// and co_flush_to_disk then flushes those files.
BlockDriver bdrv_vmdk = {
    .format_name = "vmdk",
    .instance_size = sizeof(VmdkState),
    .probe = vmdk_probe,
    .supports_backing = true,
    .reopen_prepare = vmdk_reopen_prepare,
    .open = vmdk_open,
    .close = vmdk_close,
    .co_create_opts = vmdk_co_create_opts,
    .co_preadv = vmdk_co_preadv,
    .co_pwritev = vmdk_co_pwritev,
    .co_pwrite_zeroes = vmdk_co_pwrite_zeroes,
    .co_block_status = vmdk_co_block_status,
    .inactivate = vmdk_inactivate,
    .co_flush_to_disk = vmdk_co_flush,
    .co_flush_to_os = vmdk_co_flush_to_os,
    .get_allocated_file_size = vmdk_get_allocated_file_size,
    .co_pwritev_compressed = vmdk_co_pwritev_compressed,
    .get_info = vmdk_get_info,
    .get_specific_info = vmdk_get_specific_info,
    .create_opts = &vmdk_create_opts,
    .check = vmdk_check,
    .refresh_limits = vmdk_refresh_limits,
    .has_zero_init = vmdk_has_zero_init,
    .child_perm = bdrv_format_default_perms,
};

void bdrv_vmdk_init()
{
    bdrv_register(&bdrv_vmdk);
}

} // namespace

block_init(bdrv_vmdk_init);
