// Changing the width of a zcow2 image's refcount entries.
//
// A complete new set of refcount blocks and a new refcount table are
// written beside the old ones, the header switches to them in one write,
// and only then are the old ones freed: the image is consistent at every
// step.  The old refcounts are streamed, cluster by cluster, into
// consecutive new blocks; new block k covers clusters k * new_block_size
// to (k + 1) * new_block_size - 1, exactly as the new table will name it.
//
// Placing the new blocks and table allocates clusters, which changes the
// old refcounts being copied, so allocating walks repeat until one finds
// every non-empty new block already placed; a last walk then fills and
// writes them.  Only one new block and the new table are in memory.
#include "util/osdep.h"

#include <algorithm>

#include "block/zcow2.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/oslib.h"

namespace {

// The working state of one change.
struct WidthChange {
    BlockNode *bs;
    int new_bits;
    // Entries per new refcount block.
    uint64_t new_block_size;
    // Host-order offsets of the new blocks; new_table_size is a multiple of
    // the entries of one cluster.
    uint64_t *new_table = nullptr;
    uint64_t new_table_size = 0;
    uint64_t new_table_index = 0;
    // Where the new table is placed and the size it was placed for.
    int64_t new_table_offset = 0;
    uint64_t new_table_allocated_size = 0;
    // One cluster of new entries during the writing walk, else null.
    void *new_block = nullptr;
    Zcow2SetRefcountFunc *new_set = nullptr;
    bool allocated = false;
    BlockDriverAmendStatusCB *status_cb;
    void *cb_opaque;
};

using RefblockOperation = int(WidthChange &c, bool block_empty, Error **errp);

// Gives every completed non-empty new block a cluster, growing the table.
int alloc_refblock(WidthChange &c, bool block_empty, Error **errp)
{
    Zcow2State *s = zcow2_state(c.bs);
    if (block_empty) {
        return 0;
    }
    if (c.new_table_index >= c.new_table_size) {
        uint64_t per_cluster = uint64_t(s->cluster_size) / sizeof(uint64_t);
        uint64_t new_size = ROUND_UP(c.new_table_index + 1, per_cluster);
        if (new_size > ZCOW_MAX_REFTABLE_SIZE / sizeof(uint64_t)) {
            error_set_generic(errp, "This operation would make the refcount table grow beyond "
                                    "the maximum size supported by ZYVA, aborting");
            return -ENOTSUP;
        }
        auto *grown = static_cast<uint64_t *>(
            g_try_realloc(c.new_table, new_size * sizeof(uint64_t)));
        if (!grown) {
            error_set_generic(errp, "Failed to increase reftable buffer size");
            return -ENOMEM;
        }
        memset(grown + c.new_table_size, 0, (new_size - c.new_table_size) * sizeof(uint64_t));
        c.new_table = grown;
        c.new_table_size = new_size;
    }
    if (c.new_table[c.new_table_index] == 0) {
        int64_t offset = zcow2_alloc_clusters(c.bs, uint64_t(s->cluster_size));
        if (offset < 0) {
            error_set_errno(errp, int(-offset), "Failed to allocate refblock");
            return int(offset);
        }
        c.new_table[c.new_table_index] = uint64_t(offset);
        c.allocated = true;
    }
    return 0;
}

// Writes a completed new block where the allocating walks placed it.
int flush_refblock(WidthChange &c, bool block_empty, Error **errp)
{
    Zcow2State *s = zcow2_state(c.bs);
    uint64_t offset = c.new_table_index < c.new_table_size ? c.new_table[c.new_table_index] : 0;
    if (!offset) {
        // The allocating walk saw the same refcounts and placed every
        // non-empty block.
        g_assert(block_empty);
        return 0;
    }
    int ret = zcow2_pre_write_overlap_check(c.bs, 0, int64_t(offset), s->cluster_size);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Overlap check failed");
        return ret;
    }
    ret = bdrv_pwrite(c.bs->file, int64_t(offset), c.new_block, s->cluster_size);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Failed to write refblock");
        return ret;
    }
    return 0;
}

// Streams the old refcounts of every cluster the old table covers into new
// blocks, handing each completed one to op.
int walk_over_reftable(WidthChange &c, RefblockOperation *op, int walk, int total_walks,
                       Error **errp)
{
    BlockNode *bs = c.bs;
    Zcow2State *s = zcow2_state(bs);
    int64_t table_size = s->refcount_table_size;
    uint64_t new_block_index = 0;
    bool block_empty = true;
    int ret;

    // An empty block left the buffer all zero: only a used one is cleared.
    auto start_new_block = [&] {
        if (c.new_block && !block_empty) {
            memset(c.new_block, 0, size_t(s->cluster_size));
        }
        new_block_index = 0;
        block_empty = true;
    };
    // Completes the block in progress when it is full.
    auto make_room = [&]() -> int {
        if (new_block_index < c.new_block_size) {
            return 0;
        }
        int r = op(c, block_empty, errp);
        if (r < 0) {
            return r;
        }
        c.new_table_index++;
        start_new_block();
        return 0;
    };

    if (c.new_block) {
        memset(c.new_block, 0, size_t(s->cluster_size));
    }
    for (int64_t i = 0; i < table_size; i++) {
        if (c.status_cb) {
            c.status_cb(bs, walk * table_size + i, total_walks * table_size, c.cb_opaque);
        }
        uint64_t refblock_offset = s->refcount_table[i] & REFT_OFFSET_MASK;
        if (!refblock_offset) {
            // Zero refcounts, taken a block's worth at a time: the new
            // block starts zeroed and its emptiness is unchanged.
            for (uint64_t left = uint64_t(s->refcount_block_size); left;) {
                ret = make_room();
                if (ret < 0) {
                    return ret;
                }
                uint64_t n = std::min(left, c.new_block_size - new_block_index);
                new_block_index += n;
                left -= n;
            }
            continue;
        }
        if (offset_into_cluster(s, int64_t(refblock_offset))) {
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "Refblock offset %#" PRIx64 " unaligned (reftable index: %#"
                                    PRIx64 ")",
                                    refblock_offset, uint64_t(i));
            error_set_generic(errp, "Image is corrupt (unaligned refblock offset)");
            return -EIO;
        }
        void *refblock;
        ret = zcow2_cache_get(bs, s->refcount_block_cache, refblock_offset, &refblock);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to retrieve refblock");
            return ret;
        }
        for (int j = 0; j < s->refcount_block_size; j++) {
            ret = make_room();
            if (ret < 0) {
                zcow2_cache_put(s->refcount_block_cache, &refblock);
                return ret;
            }
            uint64_t refcount = s->get_refcount(refblock, uint64_t(j));
            if (c.new_bits < 64 && (refcount >> c.new_bits)) {
                zcow2_cache_put(s->refcount_block_cache, &refblock);
                uint64_t cluster = (uint64_t(i) << s->refcount_block_bits) + uint64_t(j);
                error_set_generic(errp,
                                  "Cannot decrease refcount entry width to %i bits: Cluster at "
                                  "offset %#" PRIx64 " has a refcount of %" PRIu64,
                                  c.new_bits, cluster << s->cluster_bits, refcount);
                return -EINVAL;
            }
            if (c.new_set) {
                c.new_set(c.new_block, new_block_index, refcount);
            }
            new_block_index++;
            block_empty = block_empty && refcount == 0;
        }
        zcow2_cache_put(s->refcount_block_cache, &refblock);
    }

    // The rest of a partly filled block is already zero.
    if (new_block_index > 0) {
        ret = op(c, block_empty, errp);
        if (ret < 0) {
            return ret;
        }
        c.new_table_index++;
    }
    if (c.status_cb) {
        c.status_cb(bs, (walk + 1) * table_size, total_walks * table_size, c.cb_opaque);
    }
    return 0;
}

// Frees the blocks a table names, then its array and its clusters.
void free_refcount_structures(BlockNode *bs, uint64_t *table, uint64_t table_size,
                              int64_t table_offset, uint64_t table_allocated_size)
{
    Zcow2State *s = zcow2_state(bs);
    for (uint64_t i = 0; i < table_size; i++) {
        uint64_t offset = table[i] & REFT_OFFSET_MASK;
        if (offset) {
            zcow2_free_clusters(bs, int64_t(offset), s->cluster_size, ZCOW2_DISCARD_OTHER);
        }
    }
    g_free(table);
    if (table_offset) {
        zcow2_free_clusters(bs, table_offset, int64_t(table_allocated_size * sizeof(uint64_t)),
                            ZCOW2_DISCARD_OTHER);
    }
}

int write_new_table(WidthChange &c, Error **errp)
{
    uint64_t bytes = c.new_table_size * sizeof(uint64_t);
    int ret = zcow2_pre_write_overlap_check(c.bs, 0, c.new_table_offset, int64_t(bytes));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Overlap check failed");
        return ret;
    }
    auto *raw = static_cast<uint64_t *>(g_try_malloc(bytes));
    if (!raw) {
        error_set_errno(errp, ENOMEM, "Failed to write the new reftable");
        return -ENOMEM;
    }
    for (uint64_t i = 0; i < c.new_table_size; i++) {
        zc_put_be64(&raw[i], c.new_table[i]);
    }
    ret = bdrv_pwrite(c.bs->file, c.new_table_offset, raw, int(bytes));
    g_free(raw);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Failed to write the new reftable");
        return ret;
    }
    return 0;
}

} // namespace

int zcow2_change_refcount_order(BlockNode *bs, int refcount_order,
                                BlockDriverAmendStatusCB *status_cb, void *cb_opaque,
                                Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    g_assert(s->zcow_version >= 3);
    g_assert(refcount_order >= 0 && refcount_order <= 6);

    WidthChange c = {
        .bs = bs,
        .new_bits = 1 << refcount_order,
        .new_block_size = uint64_t(1) << (s->cluster_bits - refcount_order + 3),
        .status_cb = status_cb,
        .cb_opaque = cb_opaque,
    };
    int walk = 0;
    int ret;

    void *block_buffer =
        zyva_try_memalign(bdrv_opt_mem_align(bs->file->bs), size_t(s->cluster_size));
    if (!block_buffer) {
        error_set_errno(errp, ENOMEM, "Failed to allocate refblock");
        return -ENOMEM;
    }

    // Place every non-empty new block, and the table for them, until a walk
    // allocates nothing more.
    do {
        c.new_table_index = 0;
        c.allocated = false;
        int total_walks = std::max(walk + 2, 3);
        ret = walk_over_reftable(c, alloc_refblock, walk++, total_walks, errp);
        if (ret < 0) {
            goto done;
        }
        c.new_table_index = 0;
        if (c.allocated) {
            if (c.new_table_offset) {
                zcow2_free_clusters(bs, c.new_table_offset,
                                    int64_t(c.new_table_allocated_size * sizeof(uint64_t)),
                                    ZCOW2_DISCARD_NEVER);
            }
            c.new_table_offset = zcow2_alloc_clusters(bs, c.new_table_size * sizeof(uint64_t));
            if (c.new_table_offset < 0) {
                ret = int(c.new_table_offset);
                c.new_table_offset = 0;
                error_set_errno(errp, -ret, "Failed to allocate the new reftable");
                goto done;
            }
            c.new_table_allocated_size = c.new_table_size;
        }
    } while (c.allocated);

    // Fill and write the new blocks.
    c.new_block = block_buffer;
    c.new_set = zcow2_refcount_setter(refcount_order);
    ret = walk_over_reftable(c, flush_refblock, walk, walk + 1, errp);
    if (ret < 0) {
        goto done;
    }
    g_assert(!c.allocated);

    ret = write_new_table(c, errp);
    if (ret < 0) {
        goto done;
    }
    ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Failed to flush the refblock cache");
        goto done;
    }

    {
        int old_order = s->refcount_order;
        uint32_t old_table_size = s->refcount_table_size;
        uint64_t old_table_offset = s->refcount_table_offset;
        s->refcount_order = refcount_order;
        s->refcount_table_size = uint32_t(c.new_table_size);
        s->refcount_table_offset = uint64_t(c.new_table_offset);
        ret = zcow2_update_header(bs);
        if (ret < 0) {
            s->refcount_order = old_order;
            s->refcount_table_size = old_table_size;
            s->refcount_table_offset = old_table_offset;
            error_set_errno(errp, -ret, "Failed to update the zcow2 header");
            goto done;
        }

        // The new structures are in force; the old ones go below.
        uint64_t *old_table = s->refcount_table;
        s->refcount_table = c.new_table;
        c.new_table = old_table;
        c.new_table_size = old_table_size;
        c.new_table_offset = int64_t(old_table_offset);
        c.new_table_allocated_size = old_table_size;

        uint32_t max_index = s->refcount_table_size - 1;
        while (max_index > 0 && (s->refcount_table[max_index] & REFT_OFFSET_MASK) == 0) {
            max_index--;
        }
        s->max_refcount_table_index = max_index;
        s->refcount_bits = 1 << refcount_order;
        s->refcount_max = UINT64_C(1) << (s->refcount_bits - 1);
        s->refcount_max += s->refcount_max - 1;
        s->refcount_block_bits = s->cluster_bits - (refcount_order - 3);
        s->refcount_block_size = 1 << s->refcount_block_bits;
        s->get_refcount = zcow2_refcount_getter(refcount_order);
        s->set_refcount = zcow2_refcount_setter(refcount_order);
    }

done:
    // After success the old structures go (through the new refcounts),
    // after failure the new ones (through the old, still valid ones).
    free_refcount_structures(bs, c.new_table, c.new_table_size, c.new_table_offset,
                             c.new_table_allocated_size);
    zyva_vfree(block_buffer);
    return ret < 0 ? ret : 0;
}
