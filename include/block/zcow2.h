// The zcow2 image format: the on-disk layout, the per-node state shared by
// the driver's files, and the operations they offer each other.
//
// An image is a file of power-of-two clusters.  The first cluster holds
// the header, its extensions and the backing file name.  Guest clusters are
// found through a two-level table (L1, then L2 tables of one cluster each);
// every host cluster carries a reference count kept in refcount blocks that
// a refcount table names.  L2 tables and refcount blocks are read and
// written through two caches (zcow2-cache.cc); refcounts and allocation
// are zcow2-refcount.cc's, the mapping and copy-on-write zcow2-cluster.cc's,
// the header, open, options and requests zcow2.cc's, persistent dirty
// bitmaps zcow2-bitmap.cc's and the change of refcount width
// zcow2-refcount-width.cc's.
//
// Everything below runs in coroutines of the node's context; every metadata
// access holds the node's `lock`, which is dropped only around guest data
// transfers and while waiting for an overlapping allocation.
#pragma once

#include "util/osdep.h"

#include "block/block-int.h"
#include "crypto/block.h"
#include "util/coroutine-lock.h"
#include "util/intrusive-list.h"

// ---- Byte order of the file ----

inline uint64_t zc_be64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline uint32_t zc_be32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline uint16_t zc_be16(const void *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}
inline void zc_put_be64(void *p, uint64_t v)
{
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}
inline void zc_put_be32(void *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}
inline void zc_put_be16(void *p, uint16_t v)
{
    v = __builtin_bswap16(v);
    memcpy(p, &v, 2);
}

// ---- Header ----

inline constexpr uint32_t ZCOW_MAGIC = ('Z' << 24) | ('F' << 16) | ('I' << 8) | 0xFB;
inline constexpr int MIN_CLUSTER_BITS = 9;
inline constexpr int MAX_CLUSTER_BITS = 21;
inline constexpr int ZCOW2_HEADER_V3_SIZE = 104;
inline constexpr int ZCOW2_HEADER_V2_SIZE = 72;

// Header field offsets.
enum : int {
    ZH_MAGIC = 0,
    ZH_VERSION = 4,
    ZH_BACKING_FILE_OFFSET = 8,
    ZH_BACKING_FILE_SIZE = 16,
    ZH_CLUSTER_BITS = 20,
    ZH_SIZE = 24,
    ZH_CRYPT_METHOD = 32,
    ZH_L1_SIZE = 36,
    ZH_L1_TABLE_OFFSET = 40,
    ZH_REFCOUNT_TABLE_OFFSET = 48,
    ZH_REFCOUNT_TABLE_CLUSTERS = 56,
    ZH_NB_SNAPSHOTS = 60,
    ZH_SNAPSHOTS_OFFSET = 64,
    ZH_INCOMPATIBLE_FEATURES = 72,
    ZH_COMPATIBLE_FEATURES = 80,
    ZH_AUTOCLEAR_FEATURES = 88,
    ZH_REFCOUNT_ORDER = 96,
    ZH_HEADER_LENGTH = 100,
};

// The header in host order.
struct Zcow2Header {
    uint32_t magic;
    uint32_t version;
    uint64_t backing_file_offset;
    uint32_t backing_file_size;
    uint32_t cluster_bits;
    uint64_t size;
    uint32_t crypt_method;
    uint32_t l1_size;
    uint64_t l1_table_offset;
    uint64_t refcount_table_offset;
    uint32_t refcount_table_clusters;
    uint32_t nb_snapshots;
    uint64_t snapshots_offset;
    uint64_t incompatible_features;
    uint64_t compatible_features;
    uint64_t autoclear_features;
    uint32_t refcount_order;
    uint32_t header_length;
};

// Header extension magics.
inline constexpr uint32_t ZCOW2_EXT_MAGIC_END = 0;
inline constexpr uint32_t ZCOW2_EXT_MAGIC_BACKING_FORMAT = 0xE2792ACA;
inline constexpr uint32_t ZCOW2_EXT_MAGIC_FEATURE_TABLE = 0x6803F857;
inline constexpr uint32_t ZCOW2_EXT_MAGIC_BITMAPS = 0x23852875;
inline constexpr uint32_t ZCOW2_EXT_MAGIC_CRYPTO_HEADER = 0x0537BE77;

// The backing format field of the node holds 16 bytes with its terminator.
inline constexpr size_t ZCOW2_BACKING_FORMAT_FIELD = 16;
inline constexpr size_t ZCOW2_BACKING_FILE_FIELD = 260;

// Feature bits.
inline constexpr uint64_t ZCOW2_INCOMPAT_DIRTY = 1 << 0;
inline constexpr uint64_t ZCOW2_INCOMPAT_CORRUPT = 1 << 1;
inline constexpr uint64_t ZCOW2_INCOMPAT_MASK = ZCOW2_INCOMPAT_DIRTY | ZCOW2_INCOMPAT_CORRUPT;
inline constexpr uint64_t ZCOW2_COMPAT_LAZY_REFCOUNTS = 1 << 0;
inline constexpr uint64_t ZCOW2_AUTOCLEAR_BITMAPS = 1 << 0;

enum Zcow2FeatureType : uint8_t {
    ZCOW2_FEAT_TYPE_INCOMPATIBLE = 0,
    ZCOW2_FEAT_TYPE_COMPATIBLE = 1,
    ZCOW2_FEAT_TYPE_AUTOCLEAR = 2,
};

// One entry of the feature name table (48 bytes on disk).
struct Zcow2Feature {
    uint8_t type;
    uint8_t bit;
    char name[46];
};
static_assert(sizeof(Zcow2Feature) == 48);

// An extension this driver does not know, kept for header rewrites.
struct Zcow2UnknownHeaderExtension {
    uint32_t magic;
    uint32_t len;
    IListLink<Zcow2UnknownHeaderExtension> next;
    uint8_t data[];
};

struct Zcow2CryptoHeaderExtension {
    uint64_t offset;
    uint64_t length;
};

// One internal snapshot in memory, in table order.
struct ZCowSnapshot {
    uint64_t l1_table_offset;
    uint32_t l1_size;
    char *id_str;
    char *name;
    uint64_t disk_size;
    uint64_t vm_state_size;
    uint32_t date_sec;
    uint32_t date_nsec;
    uint64_t vm_clock_nsec;
};

inline constexpr int ZCOW_MAX_SNAPSHOTS = 65536;
// Bytes of the whole snapshot table.
inline constexpr uint64_t ZCOW_MAX_SNAPSHOTS_TABLE_SIZE = 64ULL << 20;
// Bytes of one snapshot's L1 table.
inline constexpr uint64_t ZCOW_MAX_SNAPSHOT_L1_SIZE = 32ULL << 20;
// Bytes of an entry before its extra data, and of the extra data written.
inline constexpr int ZCOW2_SNAPSHOT_HEADER_SIZE = 40;
inline constexpr int ZCOW2_SNAPSHOT_EXTRA_SIZE = 16;

inline constexpr uint32_t ZCOW2_MAX_BITMAPS = 65535;
inline constexpr uint64_t ZCOW2_MAX_BITMAP_DIRECTORY_SIZE = 1024 * 65535ULL;

// ---- Tables ----

inline constexpr uint64_t ZCOW_OFLAG_COPIED = 1ULL << 63;
inline constexpr uint64_t ZCOW_OFLAG_COMPRESSED = 1ULL << 62;
inline constexpr uint64_t ZCOW_OFLAG_ZERO = 1ULL << 0;
inline constexpr uint64_t L1E_OFFSET_MASK = 0x00fffffffffffe00ULL;
inline constexpr uint64_t L2E_OFFSET_MASK = 0x00fffffffffffe00ULL;
inline constexpr uint64_t L2E_COMPRESSED_OFFSET_SIZE_MASK = 0x3fffffffffffffffULL;
inline constexpr uint64_t REFT_OFFSET_MASK = 0xfffffffffffffe00ULL;

inline constexpr uint64_t ZCOW_MAX_L1_SIZE = 0x2000000; // bytes
inline constexpr uint64_t ZCOW_MAX_REFTABLE_SIZE = 0x800000;
inline constexpr uint64_t ZCOW_MAX_SNAPSHOTS_SIZE = 65536 * 40ULL;
inline constexpr int ZCOW_MAX_CRYPT_CLUSTERS = 32;

enum ZCow2ClusterType : int {
    ZCOW2_CLUSTER_UNALLOCATED = 0,
    ZCOW2_CLUSTER_ZERO_PLAIN = 1,
    ZCOW2_CLUSTER_ZERO_ALLOC = 2,
    ZCOW2_CLUSTER_NORMAL = 3,
    ZCOW2_CLUSTER_COMPRESSED = 4,
};

enum zcow2_discard_type : int {
    ZCOW2_DISCARD_NEVER = 0,
    ZCOW2_DISCARD_ALWAYS = 1,
    ZCOW2_DISCARD_REQUEST = 2,
    ZCOW2_DISCARD_SNAPSHOT = 3,
    ZCOW2_DISCARD_OTHER = 4,
    ZCOW2_DISCARD_MAX = 5,
};

// Metadata overlap check bits.
enum : int {
    ZCOW2_OL_MAIN_HEADER_BITNR = 0,
    ZCOW2_OL_ACTIVE_L1_BITNR = 1,
    ZCOW2_OL_ACTIVE_L2_BITNR = 2,
    ZCOW2_OL_REFCOUNT_TABLE_BITNR = 3,
    ZCOW2_OL_REFCOUNT_BLOCK_BITNR = 4,
    ZCOW2_OL_SNAPSHOT_TABLE_BITNR = 5,
    ZCOW2_OL_INACTIVE_L1_BITNR = 6,
    ZCOW2_OL_INACTIVE_L2_BITNR = 7,
    ZCOW2_OL_MAX_BITNR = 8,
};
enum : int {
    ZCOW2_OL_NONE = 0,
    ZCOW2_OL_MAIN_HEADER = 1 << ZCOW2_OL_MAIN_HEADER_BITNR,
    ZCOW2_OL_ACTIVE_L1 = 1 << ZCOW2_OL_ACTIVE_L1_BITNR,
    ZCOW2_OL_ACTIVE_L2 = 1 << ZCOW2_OL_ACTIVE_L2_BITNR,
    ZCOW2_OL_REFCOUNT_TABLE = 1 << ZCOW2_OL_REFCOUNT_TABLE_BITNR,
    ZCOW2_OL_REFCOUNT_BLOCK = 1 << ZCOW2_OL_REFCOUNT_BLOCK_BITNR,
    ZCOW2_OL_SNAPSHOT_TABLE = 1 << ZCOW2_OL_SNAPSHOT_TABLE_BITNR,
    ZCOW2_OL_INACTIVE_L1 = 1 << ZCOW2_OL_INACTIVE_L1_BITNR,
    ZCOW2_OL_INACTIVE_L2 = 1 << ZCOW2_OL_INACTIVE_L2_BITNR,
    ZCOW2_OL_CONSTANT = ZCOW2_OL_MAIN_HEADER | ZCOW2_OL_ACTIVE_L1 | ZCOW2_OL_REFCOUNT_TABLE |
                        ZCOW2_OL_SNAPSHOT_TABLE,
    ZCOW2_OL_CACHED = ZCOW2_OL_CONSTANT | ZCOW2_OL_ACTIVE_L2 | ZCOW2_OL_REFCOUNT_BLOCK |
                      ZCOW2_OL_INACTIVE_L1,
    ZCOW2_OL_ALL = ZCOW2_OL_CACHED | ZCOW2_OL_INACTIVE_L2,
};
static_assert(ZCOW2_OL_CONSTANT == 0x2B && ZCOW2_OL_CACHED == 0x7F && ZCOW2_OL_ALL == 0xFF);

// The debug event numbers the driver raises on its file node.
enum Zcow2DebugEvent : int {
    BLKDBG_L1_UPDATE = 0,
    BLKDBG_L1_GROW_ALLOC_TABLE = 1,
    BLKDBG_L1_GROW_WRITE_TABLE = 2,
    BLKDBG_L1_GROW_ACTIVATE_TABLE = 3,
    BLKDBG_L2_LOAD = 4,
    BLKDBG_L2_UPDATE = 5,
    BLKDBG_L2_UPDATE_COMPRESSED = 6,
    BLKDBG_L2_ALLOC_COW_READ = 7,
    BLKDBG_L2_ALLOC_WRITE = 8,
    BLKDBG_READ_AIO = 9,
    BLKDBG_READ_BACKING_AIO = 10,
    BLKDBG_READ_COMPRESSED = 11,
    BLKDBG_WRITE_AIO = 12,
    BLKDBG_WRITE_COMPRESSED = 13,
    BLKDBG_COW_READ = 16,
    BLKDBG_COW_WRITE = 17,
    BLKDBG_REFTABLE_LOAD = 18,
    BLKDBG_REFTABLE_GROW = 19,
    BLKDBG_REFBLOCK_LOAD = 21,
    BLKDBG_REFBLOCK_ALLOC = 24,
    BLKDBG_REFBLOCK_ALLOC_HOOKUP = 25,
    BLKDBG_REFBLOCK_ALLOC_WRITE = 26,
    BLKDBG_REFBLOCK_ALLOC_WRITE_BLOCKS = 27,
    BLKDBG_REFBLOCK_ALLOC_WRITE_TABLE = 28,
    BLKDBG_REFBLOCK_ALLOC_SWITCH_TABLE = 29,
    BLKDBG_CLUSTER_ALLOC = 30,
    BLKDBG_CLUSTER_ALLOC_BYTES = 31,
    BLKDBG_CLUSTER_FREE = 32,
    BLKDBG_L1_SHRINK_WRITE_TABLE = 43,
    BLKDBG_L1_SHRINK_FREE_L2_CLUSTERS = 44,
};

// Raises a debug event on a child's node.
inline void zcow2_debug_event(BlockChild *child, Zcow2DebugEvent event)
{
    if (child) {
        bdrv_debug_event(child->bs, event);
    }
}

// ---- Metadata caches ----

struct Zcow2CachedTable {
    int64_t offset;
    uint64_t lru_counter;
    int ref;
    bool dirty;
};

struct Zcow2Cache {
    Zcow2CachedTable *entries;
    Zcow2Cache *depends;
    int size;
    int table_size;
    bool depends_on_flush;
    void *table_array;
    uint64_t lru_counter;
    uint64_t cache_clean_lru_counter;
};

Zcow2Cache *zcow2_cache_create(BlockNode *bs, int num_tables, unsigned table_size);
int zcow2_cache_destroy(Zcow2Cache *c);
int zcow2_cache_get(BlockNode *bs, Zcow2Cache *c, uint64_t offset, void **table);
int zcow2_cache_get_empty(BlockNode *bs, Zcow2Cache *c, uint64_t offset, void **table);
void zcow2_cache_put(Zcow2Cache *c, void **table);
void zcow2_cache_entry_mark_dirty(Zcow2Cache *c, void *table);
int zcow2_cache_write(BlockNode *bs, Zcow2Cache *c);
int zcow2_cache_flush(BlockNode *bs, Zcow2Cache *c);
int zcow2_cache_set_dependency(BlockNode *bs, Zcow2Cache *c, Zcow2Cache *dependency);
void zcow2_cache_depends_on_flush(Zcow2Cache *c);
int zcow2_cache_empty(BlockNode *bs, Zcow2Cache *c);
void *zcow2_cache_is_table_offset(Zcow2Cache *c, uint64_t offset);
void zcow2_cache_discard(Zcow2Cache *c, void *table);
void zcow2_cache_clean_unused(Zcow2Cache *c);

// ---- In-flight allocations ----

struct Zcow2COWRegion {
    uint64_t offset;
    unsigned nb_bytes;
};

struct ZCowL2Meta {
    uint64_t offset;
    uint64_t alloc_offset;
    int nb_clusters;
    bool keep_old_clusters;
    CoQueue dependent_requests;
    Zcow2COWRegion cow_start;
    Zcow2COWRegion cow_end;
    IOVector *data_qiov;
    ZCowL2Meta *next;
    // In cluster_allocs; taking it off twice is a no-op.
    IListLink<ZCowL2Meta> next_in_flight;
};

struct Zcow2DiscardRegion {
    BlockNode *bs;
    uint64_t offset;
    uint64_t bytes;
    Zcow2DiscardRegion *next;
};

using Zcow2GetRefcountFunc = uint64_t(const void *refcount_array, uint64_t index);
using Zcow2SetRefcountFunc = void(void *refcount_array, uint64_t index, uint64_t value);

// ---- Per-node state ----

struct Zcow2State {
    int cluster_bits;
    int cluster_size;
    int cluster_sectors;
    int l2_slice_size;
    int l2_bits;
    int l2_size;
    int l1_size;
    int l1_vm_state_index;
    int refcount_block_bits;
    int refcount_block_size;
    int csize_shift;
    int csize_mask;
    uint64_t cluster_offset_mask;
    uint64_t l1_table_offset;
    uint64_t *l1_table;

    Zcow2Cache *l2_table_cache;
    Zcow2Cache *refcount_block_cache;
    void *cache_clean_timer;
    unsigned cache_clean_interval;

    uint8_t *cluster_cache;
    uint8_t *cluster_data;
    uint64_t cluster_cache_offset;
    IListHead<ZCowL2Meta> cluster_allocs;

    uint64_t *refcount_table;
    uint64_t refcount_table_offset;
    uint32_t refcount_table_size;
    uint32_t max_refcount_table_index;
    uint64_t free_cluster_index;
    uint64_t free_byte_offset;

    CoMutex lock;

    Zcow2CryptoHeaderExtension crypto_header;
    CryptoBlockOpenOptions *crypto_opts;
    // Null when the image is not encrypted or was opened without I/O.
    ZCryptoBlock *crypto;
    // LUKS keys its IVs by host offsets, the legacy format by guest offsets.
    bool crypt_physical_offset;
    uint32_t crypt_method_header;
    uint64_t snapshots_offset;
    int snapshots_size;
    unsigned nb_snapshots;
    ZCowSnapshot *snapshots;

    uint32_t nb_bitmaps;
    uint64_t bitmap_directory_size;
    uint64_t bitmap_directory_offset;
    // The first open of the node loaded the bitmaps; kept over an in-place
    // reopen.
    bool dirty_bitmaps_loaded;

    int flags;
    int zcow_version;
    bool use_lazy_refcounts;
    int refcount_order;
    int refcount_bits;
    uint64_t refcount_max;
    Zcow2GetRefcountFunc *get_refcount;
    Zcow2SetRefcountFunc *set_refcount;

    bool discard_passthrough[ZCOW2_DISCARD_MAX];
    int overlap_check;
    bool signaled_corruption;

    uint64_t incompatible_features;
    uint64_t compatible_features;
    uint64_t autoclear_features;

    size_t unknown_header_fields_size;
    uint8_t *unknown_header_fields;
    IListHead<Zcow2UnknownHeaderExtension> unknown_header_ext;
    Zcow2DiscardRegion *discards;
    bool cache_discards;

    char *image_backing_file;
    char *image_backing_format;
};

inline Zcow2State *zcow2_state(BlockNode *bs)
{
    return static_cast<Zcow2State *>(bs->opaque);
}

// Options the prepare step of an option update builds.
struct Zcow2ReopenState {
    Zcow2Cache *l2_table_cache;
    Zcow2Cache *refcount_block_cache;
    int l2_slice_size;
    bool use_lazy_refcounts;
    int overlap_check;
    bool discard_passthrough[ZCOW2_DISCARD_MAX];
    uint64_t cache_clean_interval;
    CryptoBlockOpenOptions *crypto_opts;
};

// ---- Small helpers ----

inline int64_t start_of_cluster(const Zcow2State *s, int64_t offset)
{
    return offset & ~int64_t(s->cluster_size - 1);
}
inline int64_t offset_into_cluster(const Zcow2State *s, int64_t offset)
{
    return offset & (s->cluster_size - 1);
}
inline uint64_t size_to_clusters(const Zcow2State *s, uint64_t size)
{
    return (size + (s->cluster_size - 1)) >> s->cluster_bits;
}
inline int offset_to_l1_index(const Zcow2State *s, uint64_t offset)
{
    return int(offset >> (s->l2_bits + s->cluster_bits));
}
inline int offset_to_l2_index(const Zcow2State *s, int64_t offset)
{
    return int((offset >> s->cluster_bits) & (s->l2_size - 1));
}
inline int offset_to_l2_slice_index(const Zcow2State *s, int64_t offset)
{
    return int((offset >> s->cluster_bits) & (s->l2_slice_size - 1));
}
inline int64_t zcow2_vm_state_offset(const Zcow2State *s)
{
    return int64_t(s->l1_vm_state_index) << (s->cluster_bits + s->l2_bits);
}
inline ZCow2ClusterType zcow2_get_cluster_type(uint64_t l2_entry)
{
    if (l2_entry & ZCOW_OFLAG_COMPRESSED) {
        return ZCOW2_CLUSTER_COMPRESSED;
    }
    if (l2_entry & ZCOW_OFLAG_ZERO) {
        return (l2_entry & L2E_OFFSET_MASK) ? ZCOW2_CLUSTER_ZERO_ALLOC : ZCOW2_CLUSTER_ZERO_PLAIN;
    }
    return (l2_entry & L2E_OFFSET_MASK) ? ZCOW2_CLUSTER_NORMAL : ZCOW2_CLUSTER_UNALLOCATED;
}
inline bool zcow2_need_accurate_refcounts(const Zcow2State *s)
{
    return !(s->incompatible_features & ZCOW2_INCOMPAT_DIRTY);
}
inline uint64_t l2meta_cow_start(const ZCowL2Meta *m)
{
    return m->offset + m->cow_start.offset;
}
inline uint64_t l2meta_cow_end(const ZCowL2Meta *m)
{
    return m->offset + m->cow_end.offset + m->cow_end.nb_bytes;
}
inline uint64_t refcount_diff(uint64_t r1, uint64_t r2)
{
    return r1 > r2 ? r1 - r2 : r2 - r1;
}

// ---- zcow2.cc ----

int zcow2_update_header(BlockNode *bs);
int zcow2_mark_dirty(BlockNode *bs);
int zcow2_mark_clean(BlockNode *bs);
int zcow2_mark_corrupt(BlockNode *bs);
int zcow2_mark_consistent(BlockNode *bs);
// The consistency check with the driver lock held; a repair that leaves
// no corruption marks the image clean and consistent.
int zcow2_check_locked(BlockNode *bs, BdrvCheckResult *result, BdrvCheckMode fix);
void zcow2_signal_corruption(BlockNode *bs, bool fatal, int64_t offset, int64_t size,
                             const char *fmt, ...) ZYVA_PRINTF(5, 6);
// The node serves no more requests; its state is freed at close.
void zcow2_drop_driver(BlockNode *bs);
int zcow2_validate_table(BlockNode *bs, uint64_t offset, uint64_t entries, size_t entry_len,
                         int64_t max_size_bytes, const char *table_name, Error **errp);
int zcow2_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags);
int zcow2_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags);
extern BlockDriver bdrv_zcow2;

// The encryption layer's access to its header inside the image: offsets
// are relative to the header, which lies at crypto_header.offset.  Byte
// count or -1.
ssize_t zcow2_crypto_hdr_read_func(ZCryptoBlock *block, size_t offset, uint8_t *buf, size_t buflen,
                                   void *opaque, Error **errp);
ssize_t zcow2_crypto_hdr_write_func(ZCryptoBlock *block, size_t offset, const uint8_t *buf,
                                    size_t buflen, void *opaque, Error **errp);
// Allocates zero-filled clusters for a new header of headerlen bytes and
// records them in crypto_header.  0 or -1.
ssize_t zcow2_crypto_hdr_init_func(ZCryptoBlock *block, size_t headerlen, void *opaque,
                                   Error **errp);

// Allocates clusters and L2 entries for [offset, new_length), no data;
// the caller holds the state's lock.
int zcow2_preallocate(BlockNode *bs, uint64_t offset, uint64_t new_length);

// ---- zcow2-check.cc ----

// Recounts every cluster's references, reports differences on standard
// error and repairs what fix asks for.
int zcow2_check_refcounts(BlockNode *bs, BdrvCheckResult *res, BdrvCheckMode fix);
// Counts one reference to every cluster of [offset, offset + size) in the
// counted refcounts, growing them as needed.
int zcow2_inc_refcounts_imrt(BlockNode *bs, BdrvCheckResult *res, void **refcount_table,
                             int64_t *refcount_table_size, int64_t offset, int64_t size);

// ---- zcow2-bitmap.cc ----

// Loads every bitmap not in use and, on a writable node, marks them in use
// on disk.  Whether it rewrote the header; errors through errp.
bool zcow2_load_dirty_bitmaps(BlockNode *bs, Error **errp);
// Marks the node's read-only bitmaps in use and makes them writable.
int zcow2_reopen_bitmaps_rw_hint(BlockNode *bs, bool *header_updated, Error **errp);
int zcow2_reopen_bitmaps_rw(BlockNode *bs, Error **errp);
// Writes every changed persistent bitmap and a new directory with the
// in-use flags clear.
void zcow2_store_persistent_dirty_bitmaps(BlockNode *bs, Error **errp);
// Stores the bitmaps, then makes every persistent one read-only.
int zcow2_bitmaps_to_readonly(BlockNode *bs, Error **errp);
// A name the image does not hold is no error.
void zcow2_remove_persistent_dirty_bitmap(BlockNode *bs, const char *name, Error **errp);
bool zcow2_can_store_new_dirty_bitmap(BlockNode *bs, const char *name, uint32_t granularity,
                                      Error **errp);
// Counts the directory, the tables and the data clusters for the check.
int zcow2_count_bitmap_refs(BlockNode *bs, BdrvCheckResult *res, void **refcount_table,
                            int64_t *refcount_table_size);

// ---- zcow2-refcount-width.cc ----

// Rewrites every refcount block and the table with entries of
// 1 << refcount_order bits; the image stays consistent throughout.
int zcow2_change_refcount_order(BlockNode *bs, int refcount_order,
                                BlockDriverAmendStatusCB *status_cb, void *cb_opaque,
                                Error **errp);

// ---- zcow2-amend.cc ----

// Errors are reported through error_report; the callback may be null.
int zcow2_amend_options(BlockNode *bs, ZyvaOpts *opts, BlockDriverAmendStatusCB *status_cb,
                        void *cb_opaque);
int zcow2_downgrade(BlockNode *bs, int target_version, BlockDriverAmendStatusCB *status_cb,
                    void *cb_opaque);

// ---- zcow2-create.cc ----

extern ZyvaOptsList zcow2_create_opts;
int zcow2_co_create(BlockdevCreateOptions *create_options, Error **errp);
int zcow2_co_create_opts(const char *filename, ZyvaOpts *opts, Error **errp);
int zcow2_set_up_encryption(BlockNode *bs, CryptoBlockCreateOptions *cryptoopts, Error **errp);
BlockMeasureInfo *zcow2_measure(ZyvaOpts *opts, BlockNode *in_bs, Error **errp);
ImageInfoSpecific *zcow2_get_specific_info(BlockNode *bs);
// Drops every cluster of the image (after its data was committed).
int zcow2_make_empty(BlockNode *bs);
// The file size of an image whose every cluster is allocated.
int64_t zcow2_calc_prealloc_size(int64_t total_size, size_t cluster_size, int refcount_order);

// ---- zcow2-refcount.cc ----

int zcow2_refcount_init(BlockNode *bs);
// The entry accessors for one refcount order (0 to 6).
Zcow2GetRefcountFunc *zcow2_refcount_getter(int refcount_order);
Zcow2SetRefcountFunc *zcow2_refcount_setter(int refcount_order);
void zcow2_refcount_close(BlockNode *bs);
int zcow2_get_refcount(BlockNode *bs, int64_t cluster_index, uint64_t *refcount);
int zcow2_update_cluster_refcount(BlockNode *bs, int64_t cluster_index, uint64_t addend,
                                  bool decrease, zcow2_discard_type type);
int64_t zcow2_alloc_clusters(BlockNode *bs, uint64_t size);
int64_t zcow2_alloc_clusters_at(BlockNode *bs, uint64_t offset, int64_t nb_clusters);
int64_t zcow2_alloc_bytes(BlockNode *bs, int size);
void zcow2_free_clusters(BlockNode *bs, int64_t offset, int64_t size, zcow2_discard_type type);
void zcow2_free_any_clusters(BlockNode *bs, uint64_t l2_entry, int nb_clusters,
                             zcow2_discard_type type);
void zcow2_process_discards(BlockNode *bs, int ret);
int zcow2_write_caches(BlockNode *bs);
int zcow2_flush_caches(BlockNode *bs);
int zcow2_check_metadata_overlap(BlockNode *bs, int ign, int64_t offset, int64_t size);
int zcow2_pre_write_overlap_check(BlockNode *bs, int ign, int64_t offset, int64_t size);
int64_t zcow2_refcount_area(BlockNode *bs, uint64_t offset, uint64_t additional_clusters,
                            bool exact_size, int new_refblock_index, uint64_t new_refblock_offset);
int zcow2_shrink_reftable(BlockNode *bs);
int64_t zcow2_get_last_cluster(BlockNode *bs, int64_t size);
// The refcount blocks needed to describe `clusters` clusters plus the
// refcount structures themselves.
int64_t zcow2_refcount_metadata_size(int64_t clusters, size_t cluster_size, int refcount_order,
                                     bool generous_increase, uint64_t *refblock_count);

// ---- zcow2-snapshot.cc ----

// The table at snapshots_offset into snapshots; on failure nothing is kept.
int zcow2_read_snapshots(BlockNode *bs);
void zcow2_free_snapshots(BlockNode *bs);
// Writes the in-memory table to new clusters and switches the header.
int zcow2_write_snapshots(BlockNode *bs);
// Adds (+1) or drops (-1) one reference to every cluster an L1 table
// names, or only fixes the copied flags (0).
int zcow2_update_snapshot_refcount(BlockNode *bs, int64_t l1_table_offset, int l1_size,
                                   int addend);
int zcow2_snapshot_create(BlockNode *bs, BlockSnapshotInfo *sn_info);
int zcow2_snapshot_goto(BlockNode *bs, const char *snapshot_id);
int zcow2_snapshot_delete(BlockNode *bs, const char *snapshot_id, const char *name, Error **errp);
int zcow2_snapshot_list(BlockNode *bs, BlockSnapshotInfo **psn_info);
int zcow2_snapshot_load_tmp(BlockNode *bs, const char *snapshot_id, const char *name,
                            Error **errp);

// ---- zcow2-cluster.cc ----

int zcow2_grow_l1_table(BlockNode *bs, uint64_t min_size, bool exact_size);
int zcow2_shrink_l1_table(BlockNode *bs, uint64_t max_size);
int zcow2_write_l1_entry(BlockNode *bs, int l1_index);
int zcow2_get_cluster_offset(BlockNode *bs, uint64_t offset, unsigned *bytes,
                             uint64_t *cluster_offset);
int zcow2_alloc_cluster_offset(BlockNode *bs, uint64_t offset, unsigned *bytes,
                               uint64_t *host_offset, ZCowL2Meta **m);
int zcow2_alloc_cluster_link_l2(BlockNode *bs, ZCowL2Meta *m);
uint64_t zcow2_alloc_compressed_cluster_offset(BlockNode *bs, uint64_t offset,
                                               int compressed_size);
int zcow2_decompress_cluster(BlockNode *bs, uint64_t cluster_offset);
int zcow2_cluster_discard(BlockNode *bs, uint64_t offset, uint64_t bytes,
                          zcow2_discard_type type, bool full_discard);
int zcow2_cluster_zeroize(BlockNode *bs, uint64_t offset, uint64_t bytes, int flags);
using Zcow2StatusCB = void(BlockNode *bs, int64_t offset, int64_t total_work_size, void *opaque);
// Turns every zero cluster into allocated zeroes (or unallocated ones
// without a backing file); the callback sees the L1 entries done.
int zcow2_expand_zero_clusters(BlockNode *bs, Zcow2StatusCB *status_cb, void *cb_opaque);
// Takes an allocation off cluster_allocs (again: nothing) and wakes its
// waiters.
void zcow2_l2meta_unlist(Zcow2State *s, ZCowL2Meta *m);
