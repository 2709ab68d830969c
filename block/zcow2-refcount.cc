// zcow2 reference counts: the refcount table and blocks, cluster and byte
// allocation, freeing with the queue of host discards, and the metadata
// overlap checks every write passes first.
//
// The caller holds the node's driver lock.  -EAGAIN from the block lookup
// says that clusters were allocated for refcount metadata on the way: the
// caller restarts its own search for free space.
#include "util/osdep.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include "block/zcow2.h"
#include "util/buffer-is-zero.h"
#include "util/error.h"
#include "util/oslib.h"

// ---- Entry packing, one getter and setter per order ----

namespace {

// For orders 0 to 2 several refcounts share a byte, and lower indexes sit in lower bits. With
// one-bit entries, index 10 is byte 10 / 8 = 1, bit 10 % 8 = 2.
uint64_t get_refcount_ro0(const void *a, uint64_t i)
{
    return (static_cast<const uint8_t *>(a)[i / 8] >> (i % 8)) & 0x1;
}
void set_refcount_ro0(void *a, uint64_t i, uint64_t v)
{
    // The value must fit the entry width. A wider value would be ORed into the neighbouring
    // entries of the same byte, so it aborts here instead.
    g_assert(!(v >> 1));
    auto *p = static_cast<uint8_t *>(a);
    p[i / 8] = uint8_t((p[i / 8] & ~(0x1 << (i % 8))) | (v << (i % 8)));
}
// Two-bit entries, four to a byte: index 5 is byte 1, shifted right by 2 * (5 % 4) = 2.
uint64_t get_refcount_ro1(const void *a, uint64_t i)
{
    return (static_cast<const uint8_t *>(a)[i / 4] >> (2 * (i % 4))) & 0x3;
}
void set_refcount_ro1(void *a, uint64_t i, uint64_t v)
{
    g_assert(!(v >> 2));
    auto *p = static_cast<uint8_t *>(a);
    // Clears the two bits of this entry first and then ORs in the new value, so the other three
    // entries in the byte keep theirs.
    p[i / 4] = uint8_t((p[i / 4] & ~(0x3 << (2 * (i % 4)))) | (v << (2 * (i % 4))));
}
uint64_t get_refcount_ro2(const void *a, uint64_t i)
{
    // Four-bit entries, two to a byte: index 3 is the high nibble of byte 1, since 4 * (3 % 2) =
    // 4.
    return (static_cast<const uint8_t *>(a)[i / 2] >> (4 * (i % 2))) & 0xf;
}
void set_refcount_ro2(void *a, uint64_t i, uint64_t v)
{
    g_assert(!(v >> 4));
    auto *p = static_cast<uint8_t *>(a);
    p[i / 2] = uint8_t((p[i / 2] & ~(0xf << (4 * (i % 2)))) | (v << (4 * (i % 2))));
}
uint64_t get_refcount_ro3(const void *a, uint64_t i)
{
    return static_cast<const uint8_t *>(a)[i];
}
void set_refcount_ro3(void *a, uint64_t i, uint64_t v)
{
    g_assert(!(v >> 8));
    static_cast<uint8_t *>(a)[i] = uint8_t(v);
}
// From order 4 up an entry spans several bytes and is held big-endian in the cached block, just as
// on disk. Blocks therefore go to and from the file without any swapping.
uint64_t get_refcount_ro4(const void *a, uint64_t i)
{
    return zc_be16(static_cast<const uint8_t *>(a) + 2 * i);
}
void set_refcount_ro4(void *a, uint64_t i, uint64_t v)
{
    g_assert(!(v >> 16));
    zc_put_be16(static_cast<uint8_t *>(a) + 2 * i, uint16_t(v));
}
uint64_t get_refcount_ro5(const void *a, uint64_t i)
{
    return zc_be32(static_cast<const uint8_t *>(a) + 4 * i);
}
void set_refcount_ro5(void *a, uint64_t i, uint64_t v)
{
    g_assert(!(v >> 32));
    zc_put_be32(static_cast<uint8_t *>(a) + 4 * i, uint32_t(v));
}
uint64_t get_refcount_ro6(const void *a, uint64_t i)
{
    return zc_be64(static_cast<const uint8_t *>(a) + 8 * i);
}
// No range check here, because any uint64_t fits a 64-bit entry.
void set_refcount_ro6(void *a, uint64_t i, uint64_t v)
{
    zc_put_be64(static_cast<uint8_t *>(a) + 8 * i, v);
}

// Indexed by refcount_order, where an entry is 1 << order bits wide. Both arrays must keep this
// order and have seven elements, which the 0 to 6 asserts at their users rely on.
constexpr Zcow2GetRefcountFunc *getters[] = {
    get_refcount_ro0, get_refcount_ro1, get_refcount_ro2, get_refcount_ro3,
    get_refcount_ro4, get_refcount_ro5, get_refcount_ro6,
};
constexpr Zcow2SetRefcountFunc *setters[] = {
    set_refcount_ro0, set_refcount_ro1, set_refcount_ro2, set_refcount_ro3,
    set_refcount_ro4, set_refcount_ro5, set_refcount_ro6,
};

// Finds the last table entry that points to a block by walking down from the end. The table must
// have at least one entry, or size - 1 would wrap. An empty table gives 0, so index 0 itself may
// hold no block.
void update_max_refcount_table_index(Zcow2State *s)
{
    unsigned i = s->refcount_table_size - 1;
    while (i > 0 && (s->refcount_table[i] & REFT_OFFSET_MASK) == 0) {
        i--;
    }
    s->max_refcount_table_index = i;
}

// On success the block stays referenced in the cache until the caller hands it back with
// zcow2_cache_put.
int load_refcount_block(BlockNode *bs, int64_t refcount_block_offset, void **refcount_block)
{
    Zcow2State *s = zcow2_state(bs);
    zcow2_debug_event(bs->file, BLKDBG_REFBLOCK_LOAD);
    return zcow2_cache_get(bs, s->refcount_block_cache, uint64_t(refcount_block_offset),
                           refcount_block);
}

// Shifting by cluster_bits gives the cluster index, and by refcount_block_bits more gives the
// table index. With 16 and 15 bits, one block covers 2 GiB, so offsets 1 GiB and 3 GiB fall in
// blocks 0 and 1.
bool in_same_refcount_block(Zcow2State *s, uint64_t offset_a, uint64_t offset_b)
{
    uint64_t block_a = offset_a >> (s->cluster_bits + s->refcount_block_bits);
    uint64_t block_b = offset_b >> (s->cluster_bits + s->refcount_block_bits);
    return block_a == block_b;
}

// Declared ahead because the two functions call each other: updating a refcount may need a new
// block, and a new block needs a refcount of its own.
int update_refcount(BlockNode *bs, int64_t offset, int64_t length, uint64_t addend, bool decrease,
                    zcow2_discard_type type);
int64_t alloc_clusters_noref(BlockNode *bs, uint64_t size);

// Finds or makes the refcount block that covers cluster_index.
int alloc_refcount_block(BlockNode *bs, int64_t cluster_index, void **refcount_block)
{
    Zcow2State *s = zcow2_state(bs);
    int ret;

    zcow2_debug_event(bs->file, BLKDBG_REFBLOCK_ALLOC);
    // The high bits of the cluster index select the table entry and the low refcount_block_bits
    // select the refcount inside the block.
    uint64_t refcount_table_index = uint64_t(cluster_index) >> s->refcount_block_bits;
    if (refcount_table_index < s->refcount_table_size) {
        uint64_t refcount_block_offset =
            s->refcount_table[refcount_table_index] & REFT_OFFSET_MASK;
        if (refcount_block_offset) {
            if (offset_into_cluster(s, int64_t(refcount_block_offset))) {
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "Refblock offset %#" PRIx64
                                        " unaligned (reftable index: %#x)",
                                        refcount_block_offset, unsigned(refcount_table_index));
                return -EIO;
            }
            // The one path that returns 0. It leaves the block referenced in *refcount_block, and
            // the caller puts it back.
            return load_refcount_block(bs, int64_t(refcount_block_offset), refcount_block);
        }
    }

    // The table entry written below may be needed by L2 tables in the cache.
    *refcount_block = nullptr;
    ret = zcow2_cache_flush(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }

    // This picks a free cluster without recording it. The refcount is set below, either in the new
    // block itself or through update_refcount.
    int64_t new_block = alloc_clusters_noref(bs, uint64_t(s->cluster_size));
    if (new_block < 0) {
        return int(new_block);
    }
    // Cluster 0 holds the image header. Getting it here means the refcounts wrongly call it free,
    // and going on would overwrite the header with a refcount block.
    if (new_block == 0) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Preventing invalid allocation of refcount block at offset 0");
        return -EIO;
    }

    if (in_same_refcount_block(s, uint64_t(new_block), uint64_t(cluster_index) << s->cluster_bits)) {
        // The new block describes itself.
        ret = zcow2_cache_get_empty(bs, s->refcount_block_cache, uint64_t(new_block),
                                    refcount_block);
        if (ret < 0) {
            goto fail;
        }
        memset(*refcount_block, 0, size_t(s->cluster_size));
        // The index of the new block within itself. With 32768 entries per block, a block placed
        // in cluster 40000 takes entry 40000 & 32767 = 7232.
        int block_index = int((new_block >> s->cluster_bits) & (s->refcount_block_size - 1));
        s->set_refcount(*refcount_block, uint64_t(block_index), 1);
    } else {
        // Another block describes it; that one may need allocating first.
        ret = update_refcount(bs, new_block, s->cluster_size, 1, false, ZCOW2_DISCARD_NEVER);
        // The nested update can itself return -EAGAIN after making another block. That is passed
        // up, new_block stays out of the table, and the nested call has pulled free_cluster_index
        // back so that the cluster can be found again.
        if (ret < 0) {
            goto fail;
        }
        // Writes out the block that now counts new_block before new_block is put to use.
        ret = zcow2_cache_flush(bs, s->refcount_block_cache);
        if (ret < 0) {
            goto fail;
        }
        // Only now: the refcount update above uses the cache itself.
        ret = zcow2_cache_get_empty(bs, s->refcount_block_cache, uint64_t(new_block),
                                    refcount_block);
        if (ret < 0) {
            goto fail;
        }
        memset(*refcount_block, 0, size_t(s->cluster_size));
    }

    zcow2_debug_event(bs->file, BLKDBG_REFBLOCK_ALLOC_WRITE);
    zcow2_cache_entry_mark_dirty(s->refcount_block_cache, *refcount_block);
    // The new block must be on disk before the table entry that points to it. In the other order,
    // an interruption would leave the table pointing at stale data.
    ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }

    // The table has room, so hooking up the block takes one synced write of its 8-byte big-endian
    // entry.
    if (refcount_table_index < s->refcount_table_size) {
        uint8_t data64[8];
        zc_put_be64(data64, uint64_t(new_block));
        zcow2_debug_event(bs->file, BLKDBG_REFBLOCK_ALLOC_HOOKUP);
        ret = bdrv_pwrite_sync(bs->file,
                               int64_t(s->refcount_table_offset + refcount_table_index * 8),
                               data64, 8);
        if (ret < 0) {
            goto fail;
        }
        // The copy in memory follows only after the write succeeded, so a failed write leaves the
        // old entry, still zero, in force.
        s->refcount_table[refcount_table_index] = uint64_t(new_block);
        // Filling an entry past the old maximum must raise the index, because the overlap check
        // and the table copy in zcow2_refcount_area stop there.
        if (refcount_table_index > s->max_refcount_table_index) {
            s->max_refcount_table_index = uint32_t(refcount_table_index);
        }
        // The caller's free-space search must start over.
        return -EAGAIN;
    }

    // Gives the block back before the table is rebuilt, since zcow2_refcount_area fetches it from
    // the cache itself through the new table. It is loaded again afterwards.
    zcow2_cache_put(s->refcount_block_cache, refcount_block);

    // The table grows: new blocks and a new table go past all used space.
    {
        zcow2_debug_event(bs->file, BLKDBG_REFTABLE_GROW);
        // Rounds the highest cluster in use up to whole refcount blocks. With 32768 entries per
        // block and highest cluster 40000, DIV_ROUND_UP(40001, 32768) is 2, so the new area starts
        // at cluster 65536, which no existing block covers.
        uint64_t blocks_used =
            DIV_ROUND_UP(std::max(uint64_t(cluster_index) + 1, (uint64_t(new_block) >> s->cluster_bits) + 1),
                         uint64_t(s->refcount_block_size));
        uint64_t meta_offset =
            blocks_used * uint64_t(s->refcount_block_size) * uint64_t(s->cluster_size);
        // Passes new_block along so that the new table has its entry from the start. The old table
        // is too small to hold that index.
        int64_t r = zcow2_refcount_area(bs, meta_offset, 0, false, int(refcount_table_index),
                                        uint64_t(new_block));
        if (r < 0) {
            return int(r);
        }
        // Leaves the block referenced although the result is -EAGAIN. update_refcount puts any
        // block it holds on its way out, on failure too.
        ret = load_refcount_block(bs, new_block, refcount_block);
        if (ret < 0) {
            return ret;
        }
        return -EAGAIN;
    }

fail:
    if (*refcount_block) {
        zcow2_cache_put(s->refcount_block_cache, refcount_block);
    }
    return ret;
}

// Queues a freed range for a later discard on the host and joins it with neighbours. Queuing [0,
// 64K), [128K, 192K) and then [64K, 128K) first grows the first region to [0, 128K), and the
// second loop then absorbs the other, leaving [0, 192K).
void update_refcount_discard(BlockNode *bs, uint64_t offset, uint64_t length)
{
    Zcow2State *s = zcow2_state(bs);
    Zcow2DiscardRegion *d = nullptr;

    for (Zcow2DiscardRegion *p = s->discards; p; p = p->next) {
        uint64_t new_start = std::min(offset, p->offset);
        uint64_t new_end = std::max(offset + length, p->offset + p->bytes);
        // The span of both ranges is no longer than their summed lengths exactly when there is no
        // gap between them. For [0, 64K) and [192K, 256K) the span is 256K against 128K, so they
        // stay apart.
        if (new_end - new_start <= length + p->bytes) {
            // Touching, never overlapping.
            g_assert(p->bytes + length == new_end - new_start);
            p->offset = new_start;
            p->bytes = new_end - new_start;
            d = p;
            break;
        }
    }
    if (!d) {
        d = g_new0(Zcow2DiscardRegion, 1);
        d->bs = bs;
        d->offset = offset;
        d->bytes = length;
        // No neighbour was found, so the region is appended and discards go out in the order they
        // were queued. Nothing else can touch it, as the first loop has checked the whole list.
        Zcow2DiscardRegion **tail = &s->discards;
        while (*tail) {
            tail = &(*tail)->next;
        }
        *tail = d;
        return;
    }
    // Merge what now touches the grown region.
    for (Zcow2DiscardRegion **pp = &s->discards; *pp;) {
        Zcow2DiscardRegion *p = *pp;
        if (p != d && (p->offset == d->offset + d->bytes || d->offset == p->offset + p->bytes)) {
            d->offset = std::min(d->offset, p->offset);
            d->bytes += p->bytes;
            *pp = p->next;
            g_free(p);
            continue;
        }
        pp = &p->next;
    }
}

// Adds addend to, or takes it from, the refcount of each cluster that the byte range touches, even
// partly. Blocks are created on the way through alloc_refcount_block. On error the clusters
// already changed are changed back, and the result is a negative errno.
int update_refcount(BlockNode *bs, int64_t offset, int64_t length, uint64_t addend, bool decrease,
                    zcow2_discard_type type)
{
    Zcow2State *s = zcow2_state(bs);
    int64_t start, last, cluster_offset;
    void *refcount_block = nullptr;
    int64_t old_table_index = -1;
    int ret;

    if (length < 0) {
        return -EINVAL;
    }
    if (length == 0) {
        return 0;
    }

    // When references are dropped, the L2 tables must reach the disk before the refcount blocks.
    // Otherwise an L2 entry on disk could still point to a cluster that the refcounts there
    // already call free.
    if (decrease) {
        zcow2_cache_set_dependency(bs, s->refcount_block_cache, s->l2_table_cache);
    }

    // The range is widened to whole clusters. With 64 KiB clusters, offset 70000 and length 100
    // touch only the cluster at 65536, while length 65536 touches those at 65536 and 131072.
    start = start_of_cluster(s, offset);
    last = start_of_cluster(s, offset + length - 1);
    for (cluster_offset = start; cluster_offset <= last; cluster_offset += s->cluster_size) {
        int64_t cluster_index = cluster_offset >> s->cluster_bits;
        int64_t table_index = cluster_index >> s->refcount_block_bits;

        // One block serves a long run of clusters, so it is held across iterations and swapped
        // only when the table index changes. The initial -1 matches no index and forces the first
        // load.
        if (table_index != old_table_index) {
            if (refcount_block) {
                zcow2_cache_put(s->refcount_block_cache, &refcount_block);
            }
            ret = alloc_refcount_block(bs, cluster_index, &refcount_block);
            if (ret == -EAGAIN) {
                // Moves the search hint back to the start of the range, so that a restarted search
                // tries these clusters first instead of leaving a hole.
                if (uint64_t(start >> s->cluster_bits) < s->free_cluster_index) {
                    s->free_cluster_index = uint64_t(start >> s->cluster_bits);
                }
            }
            if (ret < 0) {
                goto fail;
            }
        }
        old_table_index = table_index;

        zcow2_cache_entry_mark_dirty(s->refcount_block_cache, refcount_block);
        {
            int block_index = int(cluster_index & (s->refcount_block_size - 1));
            uint64_t refcount = s->get_refcount(refcount_block, uint64_t(block_index));
            // Both tests work on unsigned values. Taking 1 from 0 wraps to the largest uint64_t,
            // which is greater than 0, and is refused. Adding 1 to 3 with refcount_max 3 gives 4
            // and is refused, as is a sum that wraps.
            if (decrease ? (refcount - addend > refcount)
                         : (refcount + addend < refcount || refcount + addend > s->refcount_max)) {
                ret = -EINVAL;
                goto fail;
            }
            refcount = decrease ? refcount - addend : refcount + addend;
            // Keeps free_cluster_index at or below the freed cluster. Searches start from that
            // index, so a cluster freed below it would otherwise not be found.
            if (refcount == 0 && uint64_t(cluster_index) < s->free_cluster_index) {
                s->free_cluster_index = uint64_t(cluster_index);
            }
            s->set_refcount(refcount_block, uint64_t(block_index), refcount);

            if (refcount == 0) {
                // The freed cluster may itself have held a refcount block or an L2 table. A cached
                // copy has to go, or it could later be written over whatever the cluster is reused
                // for.
                void *table = zcow2_cache_is_table_offset(s->refcount_block_cache,
                                                          uint64_t(cluster_offset));
                if (table) {
                    // The cached table may be the very block held here, so the reference is
                    // dropped before the entry is discarded. Setting old_table_index to -1 makes
                    // the next cluster fetch its block anew.
                    zcow2_cache_put(s->refcount_block_cache, &refcount_block);
                    old_table_index = -1;
                    zcow2_cache_discard(s->refcount_block_cache, table);
                }
                table = zcow2_cache_is_table_offset(s->l2_table_cache, uint64_t(cluster_offset));
                if (table) {
                    zcow2_cache_discard(s->l2_table_cache, table);
                }
                if (s->discard_passthrough[type]) {
                    update_refcount_discard(bs, uint64_t(cluster_offset),
                                            uint64_t(s->cluster_size));
                }
            }
        }
    }
    ret = 0;

fail:
    // With a negative ret this empties the queue without discarding anything. It has to come
    // before the undo below, which gives the clusters their references back.
    if (!s->cache_discards) {
        zcow2_process_discards(bs, ret);
    }
    if (refcount_block) {
        zcow2_cache_put(s->refcount_block_cache, &refcount_block);
    }
    // A refcount update is all or nothing for the values.
    if (ret < 0) {
        // cluster_offset is the cluster that failed, so the length covers just those before it. If
        // clusters 5 to 9 were asked for and 8 failed, 5 to 7 are reverted. If the first one
        // failed, the length is zero or negative and the call returns at once.
        update_refcount(bs, offset, cluster_offset - offset, addend, !decrease,
                        ZCOW2_DISCARD_NEVER);
    }
    return ret;
}

// Searches upward from free_cluster_index for a contiguous run of free clusters and returns its
// offset. The refcounts stay at 0, so the caller has to raise them with update_refcount before
// relying on the space.
int64_t alloc_clusters_noref(BlockNode *bs, uint64_t size)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t i, nb_clusters, refcount;
    int ret;

    // Clusters waiting for their discard must not be handed out again.
    if (s->cache_discards) {
        zcow2_process_discards(bs, 0);
    }

    nb_clusters = size_to_clusters(s, size);
// A used cluster restarts the count just after it. Looking for three from index 10 with refcounts
// 0, 0, 1, 0, 0, 0 stops at 12, restarts at 13 and ends with the index at 16, so the run begins at
// 16 - 3 = 13.
retry:
    for (i = 0; i < nb_clusters; i++) {
        uint64_t next_cluster_index = s->free_cluster_index++;
        ret = zcow2_get_refcount(bs, int64_t(next_cluster_index), &refcount);
        if (ret < 0) {
            return ret;
        }
        if (refcount != 0) {
            goto retry;
        }
    }

    // free_cluster_index - 1 is the last cluster of the run. Its offset must fit in int64_t,
    // because offsets are returned signed and negative values mean errors.
    if (s->free_cluster_index > 0 &&
        s->free_cluster_index - 1 > (uint64_t(INT64_MAX) >> s->cluster_bits)) {
        return -EFBIG;
    }
    return int64_t((s->free_cluster_index - nb_clusters) << s->cluster_bits);
}

} // namespace

Zcow2GetRefcountFunc *zcow2_refcount_getter(int refcount_order)
{
    g_assert(refcount_order >= 0 && refcount_order <= 6);
    return getters[refcount_order];
}

Zcow2SetRefcountFunc *zcow2_refcount_setter(int refcount_order)
{
    g_assert(refcount_order >= 0 && refcount_order <= 6);
    return setters[refcount_order];
}

// Picks the entry accessors for the image's refcount width and reads the refcount table into
// memory. Until close, the table is kept in host byte order.
int zcow2_refcount_init(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    g_assert(s->refcount_order >= 0 && s->refcount_order <= 6);
    s->get_refcount = getters[s->refcount_order];
    s->set_refcount = setters[s->refcount_order];

    // The table is read with an int byte count, so its size in bytes must not exceed INT_MAX.
    g_assert(s->refcount_table_size <= INT_MAX / sizeof(uint64_t));
    size_t refcount_table_size2 = size_t(s->refcount_table_size) * sizeof(uint64_t);
    s->refcount_table = static_cast<uint64_t *>(g_try_malloc(refcount_table_size2));
    // An empty table needs no read, and a null pointer is not an error then. It must also skip
    // update_max_refcount_table_index, which needs at least one entry.
    if (s->refcount_table_size > 0) {
        if (!s->refcount_table) {
            return -ENOMEM;
        }
        zcow2_debug_event(bs->file, BLKDBG_REFTABLE_LOAD);
        int ret = bdrv_pread(bs->file, int64_t(s->refcount_table_offset), s->refcount_table,
                             int(refcount_table_size2));
        if (ret < 0) {
            return ret;
        }
        for (unsigned i = 0; i < s->refcount_table_size; i++) {
            s->refcount_table[i] = __builtin_bswap64(s->refcount_table[i]);
        }
        update_max_refcount_table_index(s);
    }
    return 0;
}

void zcow2_refcount_close(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    g_free(s->refcount_table);
    s->refcount_table = nullptr;
}

// Reads one refcount without allocating anything. A cluster beyond the table, or one whose block
// does not exist, has refcount 0, and this is what lets the allocator run past the described area
// and grow the file.
int zcow2_get_refcount(BlockNode *bs, int64_t cluster_index, uint64_t *refcount)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t refcount_table_index = uint64_t(cluster_index) >> s->refcount_block_bits;
    if (refcount_table_index >= s->refcount_table_size) {
        *refcount = 0;
        return 0;
    }
    uint64_t refcount_block_offset = s->refcount_table[refcount_table_index] & REFT_OFFSET_MASK;
    if (!refcount_block_offset) {
        *refcount = 0;
        return 0;
    }
    // A block must start on a cluster boundary. A misaligned offset means a damaged table, and
    // reading from it would yield arbitrary refcounts.
    if (offset_into_cluster(s, int64_t(refcount_block_offset))) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Refblock offset %#" PRIx64 " unaligned (reftable index: %#" PRIx64
                                ")",
                                refcount_block_offset, refcount_table_index);
        return -EIO;
    }
    void *refcount_block;
    int ret = load_refcount_block(bs, int64_t(refcount_block_offset), &refcount_block);
    if (ret < 0) {
        return ret;
    }
    uint64_t block_index = uint64_t(cluster_index) & uint64_t(s->refcount_block_size - 1);
    *refcount = s->get_refcount(refcount_block, block_index);
    zcow2_cache_put(s->refcount_block_cache, &refcount_block);
    return 0;
}

int zcow2_update_cluster_refcount(BlockNode *bs, int64_t cluster_index, uint64_t addend,
                                  bool decrease, zcow2_discard_type type)
{
    Zcow2State *s = zcow2_state(bs);
    // A length of one byte is enough, since update_refcount widens any range to whole clusters.
    int ret = update_refcount(bs, cluster_index << s->cluster_bits, 1, addend, decrease, type);
    return ret < 0 ? ret : 0;
}

// Finds space and takes a reference on it in two steps. When the second step had to build refcount
// metadata, that metadata may occupy the very clusters just found, so the search runs again and
// does not reuse the old offset.
int64_t zcow2_alloc_clusters(BlockNode *bs, uint64_t size)
{
    int64_t offset;
    int ret;
    zcow2_debug_event(bs->file, BLKDBG_CLUSTER_ALLOC);
    do {
        offset = alloc_clusters_noref(bs, size);
        if (offset < 0) {
            return offset;
        }
        ret = update_refcount(bs, offset, int64_t(size), 1, false, ZCOW2_DISCARD_NEVER);
    } while (ret == -EAGAIN);
    if (ret < 0) {
        return ret;
    }
    return offset;
}

// Tries to take clusters at a fixed place and returns how many it got, counted from offset. If
// four are wanted and the third is in use, the result is 2. If the first is in use, it is 0, which
// is not an error.
int64_t zcow2_alloc_clusters_at(BlockNode *bs, uint64_t offset, int64_t nb_clusters)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t cluster_index, refcount;
    int64_t i;
    int ret;

    g_assert(nb_clusters >= 0);
    if (nb_clusters == 0) {
        return 0;
    }
    do {
        // Recomputed on each pass, because metadata allocated during the previous one may now
        // occupy part of the range.
        cluster_index = offset >> s->cluster_bits;
        for (i = 0; i < nb_clusters; i++) {
            ret = zcow2_get_refcount(bs, int64_t(cluster_index++), &refcount);
            if (ret < 0) {
                return ret;
            }
            if (refcount != 0) {
                break;
            }
        }
        // Takes only the i free clusters found. With i at 0 the length is 0 and update_refcount
        // returns success without touching anything.
        ret = update_refcount(bs, int64_t(offset), i << s->cluster_bits, 1, false,
                              ZCOW2_DISCARD_NEVER);
    } while (ret == -EAGAIN);
    if (ret < 0) {
        return ret;
    }
    return i;
}

// Packs small pieces of data into shared clusters. free_byte_offset remembers where the last piece
// ended, and 0 means there is no partly filled cluster. Each piece takes one reference on each
// cluster it touches, so a cluster becomes free once all its pieces are freed.
int64_t zcow2_alloc_bytes(BlockNode *bs, int size)
{
    Zcow2State *s = zcow2_state(bs);
    int64_t offset;
    int64_t new_cluster;
    int64_t free_in_cluster;
    int ret;

    zcow2_debug_event(bs->file, BLKDBG_CLUSTER_ALLOC_BYTES);
    // A piece is at most one cluster long, so it spans two clusters at the most and one extra
    // cluster always provides enough room.
    g_assert(size > 0 && size <= s->cluster_size);
    g_assert(!s->free_byte_offset || offset_into_cluster(s, int64_t(s->free_byte_offset)));

    offset = int64_t(s->free_byte_offset);
    if (offset) {
        uint64_t refcount;
        ret = zcow2_get_refcount(bs, offset >> s->cluster_bits, &refcount);
        if (ret < 0) {
            return ret;
        }
        // No further reference can be taken.
        if (refcount == s->refcount_max) {
            // Offset 0 makes the loop below start a fresh cluster, as one more reference on this
            // one would exceed refcount_max.
            offset = 0;
        }
    }

    free_in_cluster = s->cluster_size - offset_into_cluster(s, offset);
    do {
        if (!offset || free_in_cluster < size) {
            new_cluster = alloc_clusters_noref(bs, uint64_t(s->cluster_size));
            if (new_cluster < 0) {
                return new_cluster;
            }
            if (new_cluster == 0) {
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "Preventing invalid allocation of compressed cluster at "
                                        "offset 0");
                return -EIO;
            }
            // A piece may run over into the new cluster only if that cluster directly follows.
            // With 64 KiB clusters, offset 125536 has 5536 bytes left. For size 10000 a new
            // cluster at 131072 equals the rounded-up offset, so the piece stays at 125536 and
            // uses both. Otherwise it starts at the new cluster.
            if (!offset || ROUND_UP(offset, int64_t(s->cluster_size)) != new_cluster) {
                offset = new_cluster;
                free_in_cluster = s->cluster_size;
            } else {
                free_in_cluster += s->cluster_size;
            }
        }
        g_assert(offset);
        ret = update_refcount(bs, offset, size, 1, false, ZCOW2_DISCARD_NEVER);
        if (ret < 0) {
            // Forgets the position, so that a retry after -EAGAIN allocates a new cluster rather
            // than trust one picked before the metadata changed.
            offset = 0;
        }
    } while (ret == -EAGAIN);
    if (ret < 0) {
        return ret;
    }

    // Refcounts reach the disk before the L2 entry that uses them.
    zcow2_cache_set_dependency(bs, s->l2_table_cache, s->refcount_block_cache);

    s->free_byte_offset = uint64_t(offset + size);
    // The piece ended exactly at a cluster boundary. Nothing is left to share, and the next
    // cluster does not belong to this allocation, so the position is reset. This also upholds the
    // assert at the top.
    if (!offset_into_cluster(s, int64_t(s->free_byte_offset))) {
        s->free_byte_offset = 0;
    }
    return offset;
}

// Drops one reference from each cluster the range touches. The function returns nothing, so
// callers cannot learn of a failure, which is only printed.
void zcow2_free_clusters(BlockNode *bs, int64_t offset, int64_t size, zcow2_discard_type type)
{
    zcow2_debug_event(bs->file, BLKDBG_CLUSTER_FREE);
    int ret = update_refcount(bs, offset, size, 1, true, type);
    if (ret < 0) {
        fprintf(stderr, "zcow2_free_clusters failed: %s\n", strerror(-ret));
        // The refcounts are as they were: the clusters leak.
    }
}

// Frees what an L2 entry points to, according to its type. nb_clusters applies to the normal and
// allocated-zero types, where it means a contiguous run starting at the entry's offset. A
// compressed entry carries its own length.
void zcow2_free_any_clusters(BlockNode *bs, uint64_t l2_entry, int nb_clusters,
                             zcow2_discard_type type)
{
    Zcow2State *s = zcow2_state(bs);
    switch (zcow2_get_cluster_type(l2_entry)) {
    case ZCOW2_CLUSTER_COMPRESSED: {
        // The field stores the number of 512-byte sectors less one, so a value of 1 means 2
        // sectors. Start and length are whole sectors, so the range touches the same clusters as
        // the compressed data and drops one reference on each.
        int nb_csectors = int((l2_entry >> s->csize_shift) & uint64_t(s->csize_mask)) + 1;
        zcow2_free_clusters(bs, int64_t((l2_entry & s->cluster_offset_mask) & ~511ULL),
                            int64_t(nb_csectors) * 512, type);
        break;
    }
    case ZCOW2_CLUSTER_NORMAL:
    case ZCOW2_CLUSTER_ZERO_ALLOC:
        if (offset_into_cluster(s, int64_t(l2_entry & L2E_OFFSET_MASK))) {
            // The image is marked corrupt but not fatally, and the clusters are left alone.
            // Freeing at a misaligned offset would lower the refcount of clusters the entry may
            // not own.
            zcow2_signal_corruption(bs, false, -1, -1, "Cannot free unaligned cluster %#llx",
                                    (unsigned long long)(l2_entry & L2E_OFFSET_MASK));
        } else {
            zcow2_free_clusters(bs, int64_t(l2_entry & L2E_OFFSET_MASK),
                                int64_t(nb_clusters) << s->cluster_bits, type);
        }
        break;
    // Neither type has a host cluster behind it, so there is nothing to release.
    case ZCOW2_CLUSTER_ZERO_PLAIN:
    case ZCOW2_CLUSTER_UNALLOCATED:
        break;
    }
}

// Empties the discard queue. With ret at 0 or above the regions are discarded on the host, while a
// negative ret just drops them, because the freeing they came from has failed.
void zcow2_process_discards(BlockNode *bs, int ret)
{
    Zcow2State *s = zcow2_state(bs);
    while (Zcow2DiscardRegion *d = s->discards) {
        // Unlinked before the discard is issued, so the region is already out of the queue while
        // the request runs.
        s->discards = d->next;
        if (ret >= 0) {
            // The result is ignored: a discard is a hint to give space back, and the image stays
            // valid without it.
            bdrv_pdiscard(bs->file->bs, int64_t(d->offset), int(d->bytes));
        }
        g_free(d);
    }
}

// Writes the L2 tables first and then the refcount blocks. The data is handed to the file but not
// flushed, which zcow2_flush_caches does on top.
int zcow2_write_caches(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    int ret = zcow2_cache_write(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }
    // With lazy refcounts the blocks may stay stale: the dirty bit says so.
    if (zcow2_need_accurate_refcounts(s)) {
        ret = zcow2_cache_write(bs, s->refcount_block_cache);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int zcow2_flush_caches(BlockNode *bs)
{
    int ret = zcow2_write_caches(bs);
    if (ret < 0) {
        return ret;
    }
    return bdrv_flush(bs->file->bs);
}

// Computes how many bytes of refcount blocks and table are needed to describe the given clusters
// plus the metadata itself. It repeats until the total settles, since each added block or table
// cluster needs an entry too.
int64_t zcow2_refcount_metadata_size(int64_t clusters, size_t cluster_size, int refcount_order,
                                     bool generous_increase, uint64_t *refblock_count)
{
    int64_t blocks_per_table_cluster = int64_t(cluster_size / sizeof(uint64_t));
    int64_t refcounts_per_block = int64_t(cluster_size * 8) / (1 << refcount_order);
    int64_t table = 0, blocks = 0, last, total = 0;
    do {
        last = total;
        // With 64 KiB clusters and order 4 a block holds 32768 entries. For 32768 clusters the
        // first pass gives 1 block and 1 table cluster, the second 2 blocks because 32770 entries
        // are needed, and the third changes nothing. The result is 3 * 65536 = 196608.
        blocks = DIV_ROUND_UP(clusters + table + blocks, refcounts_per_block);
        table = DIV_ROUND_UP(blocks, blocks_per_table_cluster);
        total = clusters + blocks + table;
        // Once the total has settled, half the table size is added as spare clusters and the loop
        // is run to a new fixed point. Clearing the flag makes this happen a single time, and
        // total = 0 forces the extra pass.
        if (total == last && generous_increase) {
            clusters += DIV_ROUND_UP(table, 2);
            total = 0;
            generous_increase = false;
        }
    } while (total != last);
    if (refblock_count) {
        *refblock_count = uint64_t(blocks);
    }
    return (blocks + table) * int64_t(cluster_size);
}

// Builds a new refcount table, with any blocks still missing, at start_offset and switches the
// image over to it. Everything from start_offset on must be unused. Returns the first offset after
// the new area or a negative errno. A nonzero new_refblock_offset is a block the old table does
// not know yet.
int64_t zcow2_refcount_area(BlockNode *bs, uint64_t start_offset, uint64_t additional_clusters,
                            bool exact_size, int new_refblock_index, uint64_t new_refblock_offset)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t total_refblock_count_u64, additional_refblock_count;
    int total_refblock_count, table_size, area_reftable_index, table_clusters;
    int i;
    uint64_t table_offset, block_offset, end_offset;
    int ret;
    uint64_t *new_table;

    g_assert(!(start_offset % uint64_t(s->cluster_size)));

    zcow2_refcount_metadata_size(int64_t(start_offset / uint64_t(s->cluster_size) +
                                         additional_clusters),
                                 size_t(s->cluster_size), s->refcount_order, !exact_size,
                                 &total_refblock_count_u64);
    // Checked on the 64-bit value, before it is narrowed to int.
    if (total_refblock_count_u64 > ZCOW_MAX_REFTABLE_SIZE) {
        return -EFBIG;
    }
    total_refblock_count = int(total_refblock_count_u64);

    area_reftable_index =
        int((start_offset / uint64_t(s->cluster_size)) / uint64_t(s->refcount_block_size));
    if (exact_size) {
        table_size = total_refblock_count;
    } else {
        // Half as many entries again are added so that the table need not be rebuilt soon. For 4
        // blocks that is 6 entries, which the next step rounds up to a full cluster, 8192 entries
        // at 64 KiB.
        table_size = total_refblock_count + int(DIV_ROUND_UP(total_refblock_count, 2));
    }
    // The header records the table length in clusters, so the entries must fill whole clusters.
    table_size = int(ROUND_UP(uint64_t(table_size), uint64_t(s->cluster_size) / sizeof(uint64_t)));
    table_clusters = int((uint64_t(table_size) * sizeof(uint64_t)) / uint64_t(s->cluster_size));
    if (uint64_t(table_size) > ZCOW_MAX_REFTABLE_SIZE) {
        return -EFBIG;
    }

    new_table = static_cast<uint64_t *>(g_try_malloc0_n(size_t(table_size), sizeof(uint64_t)));
    if (!new_table) {
        return -ENOMEM;
    }
    // Copies the entries up to the last one in use. The rest of the new table is already zero from
    // the allocation.
    if (uint64_t(table_size) > s->max_refcount_table_index) {
        memcpy(new_table, s->refcount_table,
               (s->max_refcount_table_index + 1) * sizeof(uint64_t));
    } else {
        // Nothing above start is in use.
        memcpy(new_table, s->refcount_table, size_t(table_size) * sizeof(uint64_t));
    }
    if (new_refblock_offset) {
        g_assert(new_refblock_index < total_refblock_count);
        new_table[new_refblock_index] = new_refblock_offset;
    }

    additional_refblock_count = 0;
    // Counts the missing blocks first, because the table is placed right behind them and its
    // offset must be known before refcounts for the whole area can be set. The layout is new
    // blocks, then table, then end_offset.
    for (i = area_reftable_index; i < total_refblock_count; i++) {
        if (!new_table[i]) {
            additional_refblock_count++;
        }
    }
    table_offset = start_offset + additional_refblock_count * uint64_t(s->cluster_size);
    end_offset = table_offset + uint64_t(table_clusters) * uint64_t(s->cluster_size);

    block_offset = start_offset;
    for (i = area_reftable_index; i < total_refblock_count; i++) {
        void *refblock_data;
        uint64_t first_offset_covered;

        if (new_table[i]) {
            ret = zcow2_cache_get(bs, s->refcount_block_cache, new_table[i], &refblock_data);
            if (ret < 0) {
                goto fail;
            }
        } else {
            ret = zcow2_cache_get_empty(bs, s->refcount_block_cache, block_offset, &refblock_data);
            if (ret < 0) {
                goto fail;
            }
            memset(refblock_data, 0, size_t(s->cluster_size));
            zcow2_cache_entry_mark_dirty(s->refcount_block_cache, refblock_data);
            // New blocks are laid out one after another from start_offset. The assert after the
            // loop checks that they end exactly where the table begins.
            new_table[i] = block_offset;
            block_offset += uint64_t(s->cluster_size);
        }

        first_offset_covered =
            uint64_t(i) * uint64_t(s->refcount_block_size) * uint64_t(s->cluster_size);
        if (first_offset_covered < end_offset) {
            int j, end_index;
            // j and end_index bound the part of the new area that this block covers. If block 2
            // starts at cluster 65536 and the area runs from cluster 70000 up to 70003, entries
            // 4464 to 4466 are set.
            j = int((std::max(start_offset, first_offset_covered) - first_offset_covered) /
                    uint64_t(s->cluster_size));
            end_index = int((end_offset - first_offset_covered) / uint64_t(s->cluster_size));
            if (end_index > s->refcount_block_size) {
                end_index = s->refcount_block_size;
            }
            for (; j < end_index; j++) {
                // The caller promised free space. A nonzero refcount here would mean that the new
                // metadata is about to overwrite something in use.
                g_assert(s->get_refcount(refblock_data, uint64_t(j)) == 0);
                s->set_refcount(refblock_data, uint64_t(j), 1);
            }
            zcow2_cache_entry_mark_dirty(s->refcount_block_cache, refblock_data);
        }
        zcow2_cache_put(s->refcount_block_cache, &refblock_data);
    }
    g_assert(block_offset == table_offset);

    zcow2_debug_event(bs->file, BLKDBG_REFBLOCK_ALLOC_WRITE_BLOCKS);
    // The order on disk is blocks, then table, then header. Until the header is rewritten the old
    // table remains in force, so an interruption before that loses nothing.
    ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }

    // Swapped to big-endian in place for the write and back again afterwards. If the write fails
    // the array is freed, so it need not be swapped back.
    for (i = 0; i < table_size; i++) {
        new_table[i] = __builtin_bswap64(new_table[i]);
    }
    zcow2_debug_event(bs->file, BLKDBG_REFBLOCK_ALLOC_WRITE_TABLE);
    ret = bdrv_pwrite_sync(bs->file, int64_t(table_offset), new_table,
                           int(uint64_t(table_size) * sizeof(uint64_t)));
    if (ret < 0) {
        goto fail;
    }
    for (i = 0; i < table_size; i++) {
        new_table[i] = __builtin_bswap64(new_table[i]);
    }

    {
        uint8_t data[12];
        zc_put_be64(data, table_offset);
        zc_put_be32(data + 8, uint32_t(table_clusters));
        zcow2_debug_event(bs->file, BLKDBG_REFBLOCK_ALLOC_SWITCH_TABLE);
        // The 8-byte offset and the 4-byte cluster count go out in a single write, so that the
        // header does not pair the new offset with the old size.
        ret = bdrv_pwrite_sync(bs->file, ZH_REFCOUNT_TABLE_OFFSET, data, sizeof(data));
        if (ret < 0) {
            goto fail;
        }
    }

    {
        uint64_t old_table_offset = s->refcount_table_offset;
        uint64_t old_table_size = s->refcount_table_size;
        g_free(s->refcount_table);
        s->refcount_table = new_table;
        s->refcount_table_size = uint32_t(table_size);
        s->refcount_table_offset = table_offset;
        update_max_refcount_table_index(s);
        // The old table is freed last, because the freeing goes through s->refcount_table, which
        // must already be the new one. Its values were saved above, before the fields were
        // replaced.
        zcow2_free_clusters(bs, int64_t(old_table_offset), int64_t(old_table_size * 8),
                            ZCOW2_DISCARD_OTHER);
    }
    return int64_t(end_offset);

fail:
    // s still refers to the old table here, as it is replaced only after the last step that can
    // fail.
    g_free(new_table);
    return ret;
}

// Tells whether a write would hit metadata. Returns 0 for no overlap, the flag of the first
// section hit, or a negative errno if the check itself could not be done. ign holds the sections
// the caller means to write and so are not checked.
int zcow2_check_metadata_overlap(BlockNode *bs, int ign, int64_t offset, int64_t size)
{
    Zcow2State *s = zcow2_state(bs);
    int chk = s->overlap_check & ~ign;

    if (size <= 0) {
        return 0;
    }
    if (chk & ZCOW2_OL_MAIN_HEADER) {
        if (offset < s->cluster_size) {
            return ZCOW2_OL_MAIN_HEADER;
        }
    }

    // Whole clusters.
    size = int64_t(ROUND_UP(uint64_t(offset_into_cluster(s, offset) + size),
                            uint64_t(s->cluster_size)));
    offset = start_of_cluster(s, offset);

    // Compares inclusive end points, so ranges that merely touch do not overlap: clusters at 65536
    // and 131072 end and start at 131071 and 131072. An empty range overlaps nothing.
    auto overlaps = [&](uint64_t ofs, uint64_t sz) {
        return sz > 0 && uint64_t(offset) + uint64_t(size) - 1 >= ofs &&
               ofs + sz - 1 >= uint64_t(offset);
    };

    if ((chk & ZCOW2_OL_ACTIVE_L1) && s->l1_size) {
        if (overlaps(s->l1_table_offset, uint64_t(s->l1_size) * sizeof(uint64_t))) {
            return ZCOW2_OL_ACTIVE_L1;
        }
    }
    if ((chk & ZCOW2_OL_REFCOUNT_TABLE) && s->refcount_table_size) {
        if (overlaps(s->refcount_table_offset, uint64_t(s->refcount_table_size) * 8)) {
            return ZCOW2_OL_REFCOUNT_TABLE;
        }
    }
    if ((chk & ZCOW2_OL_SNAPSHOT_TABLE) && s->snapshots_size) {
        if (overlaps(s->snapshots_offset, uint64_t(s->snapshots_size))) {
            return ZCOW2_OL_SNAPSHOT_TABLE;
        }
    }
    if (chk & ZCOW2_OL_INACTIVE_L1) {
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            const ZCowSnapshot *sn = &s->snapshots[i];
            uint64_t bytes = uint64_t(sn->l1_size) * sizeof(uint64_t);
            // A garbled entry that runs past the largest offset covers
            // nothing (it would wrap round to the header).
            if (sn->l1_table_offset > uint64_t(INT64_MAX) - bytes) {
                continue;
            }
            if (bytes && overlaps(sn->l1_table_offset, bytes)) {
                return ZCOW2_OL_INACTIVE_L1;
            }
        }
    }
    if ((chk & ZCOW2_OL_ACTIVE_L2) && s->l1_table) {
        for (int i = 0; i < s->l1_size; i++) {
            uint64_t l2 = s->l1_table[i] & L1E_OFFSET_MASK;
            if (l2 && overlaps(l2, uint64_t(s->cluster_size))) {
                return ZCOW2_OL_ACTIVE_L2;
            }
        }
    }
    if ((chk & ZCOW2_OL_REFCOUNT_BLOCK) && s->refcount_table) {
        unsigned last_entry = s->max_refcount_table_index;
        // The loop stops at max_refcount_table_index, so blocks hooked up beyond it would go
        // unprotected. The asserts catch an index that was not raised along with the table.
        g_assert(last_entry < s->refcount_table_size);
        g_assert(last_entry + 1 == s->refcount_table_size ||
                 (s->refcount_table[last_entry + 1] & REFT_OFFSET_MASK) == 0);
        for (unsigned i = 0; i <= last_entry; i++) {
            uint64_t block = s->refcount_table[i] & REFT_OFFSET_MASK;
            if (block && overlaps(block, uint64_t(s->cluster_size))) {
                return ZCOW2_OL_REFCOUNT_BLOCK;
            }
        }
    }
    if ((chk & ZCOW2_OL_INACTIVE_L2) && s->nb_snapshots) {
        // Read afresh each time: the snapshots' tables are not cached.
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            const ZCowSnapshot *sn = &s->snapshots[i];
            // A snapshot table that fails validation or cannot be read makes the whole check fail,
            // so the write is refused rather than let through unchecked.
            int ret = zcow2_validate_table(bs, sn->l1_table_offset, sn->l1_size,
                                           sizeof(uint64_t), int64_t(ZCOW_MAX_SNAPSHOT_L1_SIZE),
                                           "", nullptr);
            if (ret < 0) {
                return ret;
            }
            if (!sn->l1_size) {
                continue;
            }
            size_t l1_bytes = size_t(sn->l1_size) * sizeof(uint64_t);
            auto *l1 = static_cast<uint64_t *>(g_try_malloc(l1_bytes));
            if (!l1) {
                return -ENOMEM;
            }
            ret = bdrv_pread(bs->file, int64_t(sn->l1_table_offset), l1, int(l1_bytes));
            if (ret < 0) {
                g_free(l1);
                return ret;
            }
            for (uint32_t j = 0; j < sn->l1_size; j++) {
                uint64_t l2 = __builtin_bswap64(l1[j]) & L1E_OFFSET_MASK;
                if (l2 && overlaps(l2, uint64_t(s->cluster_size))) {
                    g_free(l1);
                    return ZCOW2_OL_INACTIVE_L2;
                }
            }
            g_free(l1);
        }
    }
    return 0;
}

namespace {

// Indexed by the bit number of the section flag. A new section needs its name at the matching
// position, and the assert below catches a missing one.
const char *const metadata_ol_names[] = {
    "zcow2_header",   "active L1 table", "active L2 table",   "refcount table",
    "refcount block", "snapshot table",  "inactive L1 table", "inactive L2 table",
};
static_assert(std::size(metadata_ol_names) == ZCOW2_OL_MAX_BITNR);

} // namespace

// Turns a hit into an error for the writer: the image is marked corrupt and the write is refused
// with -EIO. Returns 0 when the write may go ahead.
int zcow2_pre_write_overlap_check(BlockNode *bs, int ign, int64_t offset, int64_t size)
{
    int ret = zcow2_check_metadata_overlap(bs, ign, offset, size);
    if (ret < 0) {
        return ret;
    }
    if (ret > 0) {
        // The bit number of the flag picks the name. A result of 4 gives bit 2 and so the third
        // name, "active L2 table".
        int metadata_ol_bitnr = __builtin_ctz(unsigned(ret));
        g_assert(metadata_ol_bitnr < ZCOW2_OL_MAX_BITNR);
        zcow2_signal_corruption(bs, true, offset, size,
                                "Preventing invalid write on metadata (overlaps with %s)",
                                metadata_ol_names[metadata_ol_bitnr]);
        return -EIO;
    }
    return 0;
}

namespace {

// Returns the offset of the block that holds the refcount for offset. Unlike alloc_refcount_block
// it creates nothing: a refcount block that no other block describes is reported as corruption.
int64_t get_refblock_offset(BlockNode *bs, uint64_t offset)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t index = (offset >> s->cluster_bits) >> s->refcount_block_bits;
    uint64_t covering = 0;
    if (index < s->refcount_table_size) {
        covering = s->refcount_table[index] & REFT_OFFSET_MASK;
    }
    if (!covering) {
        zcow2_signal_corruption(bs, true, int64_t(offset), s->cluster_size,
                                "Refblock at %#" PRIx64
                                " is not covered by the refcount structures",
                                offset);
        return -EIO;
    }
    return int64_t(covering);
}

// Releases the cluster of a refcount block that has become empty. The table entry of the block
// covering it must still be in place, and the caller clears the block's own entry afterwards.
int zcow2_discard_refcount_block(BlockNode *bs, uint64_t discard_block_offs)
{
    Zcow2State *s = zcow2_state(bs);
    int64_t refblock_offs = get_refblock_offset(bs, discard_block_offs);
    uint64_t cluster_index = discard_block_offs >> s->cluster_bits;
    uint32_t block_index = uint32_t(cluster_index & uint64_t(s->refcount_block_size - 1));
    void *refblock;
    int ret;

    if (refblock_offs < 0) {
        return int(refblock_offs);
    }
    g_assert(discard_block_offs != 0);
    ret = load_refcount_block(bs, refblock_offs, &refblock);
    if (ret < 0) {
        return ret;
    }
    // A refcount block is referenced once, by the table. Any other count means the refcounts are
    // inconsistent, so nothing is changed.
    if (s->get_refcount(refblock, block_index) != 1) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Invalid refcount: refblock offset %#" PRIx64
                                ", reftable index %u, block offset %#" PRIx64 ", refcount %#" PRIx64,
                                uint64_t(refblock_offs),
                                unsigned(cluster_index >> s->refcount_block_bits),
                                discard_block_offs, s->get_refcount(refblock, block_index));
        zcow2_cache_put(s->refcount_block_cache, &refblock);
        return -EINVAL;
    }
    s->set_refcount(refblock, block_index, 0);
    zcow2_cache_entry_mark_dirty(s->refcount_block_cache, refblock);
    // The reference has to go before the cache entry is dropped below, because a block that covers
    // itself is the same entry.
    zcow2_cache_put(s->refcount_block_cache, &refblock);

    if (cluster_index < s->free_cluster_index) {
        s->free_cluster_index = cluster_index;
    }
    refblock = zcow2_cache_is_table_offset(s->refcount_block_cache, discard_block_offs);
    if (refblock) {
        zcow2_cache_discard(s->refcount_block_cache, refblock);
    }
    update_refcount_discard(bs, discard_block_offs, uint64_t(s->cluster_size));
    return 0;
}

} // namespace

// Drops refcount blocks that no longer count anything. The new table is prepared in a temporary
// array and written first, and the blocks are released after that, so the table on disk does not
// point to a released block.
int zcow2_shrink_reftable(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t *reftable_tmp = static_cast<uint64_t *>(
        g_try_malloc_n(s->refcount_table_size ? s->refcount_table_size : 1, sizeof(uint64_t)));
    int ret;

    if (!reftable_tmp) {
        return -ENOMEM;
    }
    for (unsigned i = 0; i < s->refcount_table_size; i++) {
        int64_t refblock_offs = int64_t(s->refcount_table[i] & REFT_OFFSET_MASK);
        void *refblock;
        bool unused_block;

        if (refblock_offs == 0) {
            reftable_tmp[i] = 0;
            continue;
        }
        ret = zcow2_cache_get(bs, s->refcount_block_cache, uint64_t(refblock_offs), &refblock);
        if (ret < 0) {
            // Nothing has been written or changed yet, so an error here only needs the temporary
            // array freed.
            goto out;
        }
        // A block that covers itself counts as unused when only it is.
        if (uint64_t(refblock_offs >> s->cluster_bits) >> s->refcount_block_bits == i) {
            uint64_t block_index =
                uint64_t(refblock_offs >> s->cluster_bits) & uint64_t(s->refcount_block_size - 1);
            uint64_t refcount = s->get_refcount(refblock, block_index);
            // Hides the block's own entry for the zero test and then puts it back. As the content
            // ends up unchanged, the block is not marked dirty.
            s->set_refcount(refblock, block_index, 0);
            unused_block = buffer_is_zero(refblock, size_t(s->cluster_size));
            s->set_refcount(refblock, block_index, refcount);
        } else {
            unused_block = buffer_is_zero(refblock, size_t(s->cluster_size));
        }
        zcow2_cache_put(s->refcount_block_cache, &refblock);
        // The temporary table is kept in disk byte order. Zero is the same in both orders, so the
        // later loop can compare against it directly.
        reftable_tmp[i] = unused_block ? 0 : __builtin_bswap64(s->refcount_table[i]);
    }

    ret = bdrv_pwrite_sync(bs->file, int64_t(s->refcount_table_offset), reftable_tmp,
                           int(s->refcount_table_size * sizeof(uint64_t)));
    // After a failed write the file may hold a partly written table: a
    // cleared entry is the safe side.
    for (unsigned i = 0; i < s->refcount_table_size; i++) {
        if (s->refcount_table[i] && !reftable_tmp[i]) {
            if (ret == 0) {
                // Runs before the entry is cleared, because get_refblock_offset may need this same
                // entry when the block covers itself. After the first failure further blocks are
                // not released but their entries are still cleared, so those clusters leak.
                ret = zcow2_discard_refcount_block(bs, s->refcount_table[i] & REFT_OFFSET_MASK);
            }
            s->refcount_table[i] = 0;
        }
    }
    if (!s->cache_discards) {
        zcow2_process_discards(bs, ret);
    }

out:
    g_free(reftable_tmp);
    return ret;
}

// Finds the highest cluster in use by scanning down from the end of the given size. With 64 KiB
// clusters, 200000 bytes make 4 clusters, so the scan starts at index 3. The result is a cluster
// index, not an offset.
int64_t zcow2_get_last_cluster(BlockNode *bs, int64_t size)
{
    Zcow2State *s = zcow2_state(bs);
    for (int64_t i = int64_t(size_to_clusters(s, uint64_t(size))) - 1; i >= 0; i--) {
        uint64_t refcount;
        int ret = zcow2_get_refcount(bs, i, &refcount);
        if (ret < 0) {
            fprintf(stderr, "Can't get refcount for cluster %" PRId64 ": %s\n", i,
                    strerror(-ret));
            return ret;
        }
        if (refcount > 0) {
            return i;
        }
    }
    // Reached when no cluster has a reference. Even an empty image has its header in cluster 0, so
    // this means the refcounts are damaged.
    zcow2_signal_corruption(bs, true, -1, -1, "There are no references in the refcount table.");
    return -EIO;
}
