// The zcow2 metadata table cache: a fixed set of slots over one aligned
// array, each slot holding one L2 table slice or one refcount block.
//
// Lookups scan every slot from a start slot derived from the offset; a miss
// evicts the unreferenced slot with the smallest LRU stamp (the first one
// visited on equal stamps), writing it back first when dirty.  A slot is
// written back only on eviction, a flush or a dependency: a cache may be
// told to write only after another cache has been flushed, or after the
// image file has been flushed, which orders metadata on disk.  The cache
// has no lock: the caller holds the node's driver lock.
#include "util/osdep.h"

#include "block/zcow2.h"
#include "trace/trace-block.h"
#include "util/oslib.h"

namespace {

// The index is widened to size_t before multiplying, so the byte offset of a slot late in a large
// array can't overflow an int.
void *table_addr(Zcow2Cache *c, int i)
{
    return static_cast<uint8_t *>(c->table_array) + size_t(i) * size_t(c->table_size);
}

// The inverse of table_addr: callers hand back only the table pointer, and its distance from the
// array start gives the slot. With 4096-byte tables, a pointer 8192 bytes in is slot 2. The
// pointer must be the start of a slot; one into the middle of a table trips the assertion.
int table_index(Zcow2Cache *c, const void *table)
{
    ptrdiff_t off = static_cast<const uint8_t *>(table) - static_cast<uint8_t *>(c->table_array);
    g_assert(off >= 0 && off % c->table_size == 0);
    int i = int(off / c->table_size);
    g_assert(i < c->size);
    return i;
}

const char *cache_name(BlockNode *bs, Zcow2Cache *c)
{
    Zcow2State *s = zcow2_state(bs);
    if (c == s->refcount_block_cache) {
        return "refcount block";
    }
    if (c == s->l2_table_cache) {
        return "L2 table";
    }
    return "unknown";
}

int is_l2(BlockNode *bs, Zcow2Cache *c)
{
    return c == zcow2_state(bs)->l2_table_cache;
}

// Writes slot i back if it is dirty, settling what the cache depends on first. On any failure the
// slot stays dirty, so a later flush or eviction tries again.
int cache_entry_flush(BlockNode *bs, Zcow2Cache *c, int i)
{
    Zcow2State *s = zcow2_state(bs);
    if (!c->entries[i].dirty || !c->entries[i].offset) {
        return 0;
    }
    trace_zcow2_cache_entry_flush(zyva_coroutine_self(), is_l2(bs, c), i);

    int ret = 0;
    // This has to precede the slot's own write, or the disk could hold a table whose prerequisites
    // are not there yet. Flushing the other cache ends in a flush of the image file, so that one
    // call also satisfies depends_on_flush.
    if (c->depends) {
        ret = zcow2_cache_flush(bs, c->depends);
        if (ret >= 0) {
            c->depends = nullptr;
            c->depends_on_flush = false;
        }
    } else if (c->depends_on_flush) {
        ret = bdrv_flush(bs->file->bs);
        if (ret >= 0) {
            c->depends_on_flush = false;
        }
    }
    if (ret < 0) {
        return ret;
    }

    // The write is meant to land on a table of this cache's own kind, so that kind is passed as
    // the one to ignore; for a cache that is neither, 0 exempts nothing.
    int ign = c == s->refcount_block_cache ? ZCOW2_OL_REFCOUNT_BLOCK
              : c == s->l2_table_cache     ? ZCOW2_OL_ACTIVE_L2
                                           : 0;
    ret = zcow2_pre_write_overlap_check(bs, ign, c->entries[i].offset, c->table_size);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_pwrite(bs->file, c->entries[i].offset, table_addr(c, i), c->table_size);
    if (ret < 0) {
        return ret;
    }
    c->entries[i].dirty = false;
    return 0;
}

// Common path of zcow2_cache_get and zcow2_cache_get_empty. On success the slot holds one more
// reference, which the caller gives back with zcow2_cache_put; on error no reference is taken and
// *table is left alone.
int cache_do_get(BlockNode *bs, Zcow2Cache *c, uint64_t offset, void **table, bool read_from_disk)
{
    int lookup_index, i;
    int min_lru_index = -1;
    uint64_t min_lru_counter = UINT64_MAX;

    trace_zcow2_cache_get(zyva_coroutine_self(), is_l2(bs, c), offset, read_from_disk);
    // Offset 0 marks an empty slot, so looking it up would match any of those.
    g_assert(offset != 0);
    if (!ZYVA_IS_ALIGNED(offset, uint64_t(c->table_size))) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Cannot get entry from %s cache: Offset %#" PRIx64 " is unaligned",
                                cache_name(bs, c), offset);
        return -EIO;
    }

    // Neighbouring tables land on different slots.
    i = lookup_index = int((offset / uint64_t(c->table_size) * 4) % uint64_t(c->size));
    do {
        const Zcow2CachedTable *t = &c->entries[i];
        if (uint64_t(t->offset) == offset) {
            goto found;
        }
        // Emptied slots carry stamp 0 while zcow2_cache_put hands out stamps from 1 up, so empty
        // slots are used before any released table is evicted.
        if (t->ref == 0 && t->lru_counter < min_lru_counter) {
            min_lru_counter = t->lru_counter;
            min_lru_index = i;
        }
        if (++i == c->size) {
            i = 0;
        }
    } while (i != lookup_index);

    // The driver never holds every slot at once.
    g_assert(min_lru_index != -1);
    i = min_lru_index;
    trace_zcow2_cache_get_replace_entry(zyva_coroutine_self(), is_l2(bs, c), i);
    {
        int ret = cache_entry_flush(bs, c, i);
        if (ret < 0) {
            return ret;
        }
        trace_zcow2_cache_get_read(zyva_coroutine_self(), is_l2(bs, c), i);
        // The read overwrites the old table, so the slot must stop answering to the old offset
        // first. If the read fails it stays empty, and the new offset is set only once the
        // contents are valid.
        c->entries[i].offset = 0;
        if (read_from_disk) {
            ret = bdrv_pread(bs->file, int64_t(offset), table_addr(c, i), c->table_size);
            if (ret < 0) {
                return ret;
            }
        }
        c->entries[i].offset = int64_t(offset);
    }

found:
    c->entries[i].ref++;
    *table = table_addr(c, i);
    trace_zcow2_cache_get_done(zyva_coroutine_self(), is_l2(bs, c), i);
    return 0;
}

// The memory of emptied slots stays with the process on this host.
void cache_table_release(Zcow2Cache *c, int i, int num_tables) {}

} // namespace

// Returns nullptr when either allocation fails. A table may be smaller than a cluster, but must be
// a power of two of at least 512 bytes.
Zcow2Cache *zcow2_cache_create(BlockNode *bs, int num_tables, unsigned table_size)
{
    Zcow2State *s = zcow2_state(bs);
    g_assert(num_tables > 0);
    g_assert(is_power_of_2(table_size));
    g_assert(table_size >= 512 && table_size <= unsigned(s->cluster_size));

    auto *c = g_new0(Zcow2Cache, 1);
    c->size = num_tables;
    c->table_size = int(table_size);
    c->entries = static_cast<Zcow2CachedTable *>(
        g_try_malloc0_n(size_t(num_tables), sizeof(Zcow2CachedTable)));
    c->table_array = zyva_try_memalign(bdrv_opt_mem_align(bs->file->bs),
                                       size_t(num_tables) * size_t(c->table_size));
    if (!c->entries || !c->table_array) {
        zyva_vfree(c->table_array);
        g_free(c->entries);
        g_free(c);
        return nullptr;
    }
    return c;
}

// Dirty slots are not written here: the caller flushes first, or their changes are lost.
int zcow2_cache_destroy(Zcow2Cache *c)
{
    for (int i = 0; i < c->size; i++) {
        g_assert(c->entries[i].ref == 0);
    }
    zyva_vfree(c->table_array);
    g_free(c->entries);
    g_free(c);
    return 0;
}

// Writes every dirty slot without flushing the image file, and goes on past a failed slot. A later
// error replaces an earlier one, except that -ENOSPC sticks: -EIO, -ENOSPC, -EIO returns -ENOSPC.
int zcow2_cache_write(BlockNode *bs, Zcow2Cache *c)
{
    int result = 0;
    trace_zcow2_cache_flush(zyva_coroutine_self(), is_l2(bs, c));
    for (int i = 0; i < c->size; i++) {
        int ret = cache_entry_flush(bs, c, i);
        // Running out of space is what the caller must hear about.
        if (ret < 0 && result != -ENOSPC) {
            result = ret;
        }
    }
    return result;
}

int zcow2_cache_flush(BlockNode *bs, Zcow2Cache *c)
{
    int result = zcow2_cache_write(bs, c);
    if (result == 0) {
        int ret = bdrv_flush(bs->file->bs);
        if (ret < 0) {
            result = ret;
        }
    }
    return result;
}

namespace {

// The dependency is cleared only after a successful flush, so a failed one still holds back later
// writes.
int cache_flush_dependency(BlockNode *bs, Zcow2Cache *c)
{
    int ret = zcow2_cache_flush(bs, c->depends);
    if (ret < 0) {
        return ret;
    }
    c->depends = nullptr;
    c->depends_on_flush = false;
    return 0;
}

} // namespace

// Makes c write only after dependency has been flushed. Since c->depends holds a single cache, a
// different earlier dependency is flushed now instead of being remembered.
int zcow2_cache_set_dependency(BlockNode *bs, Zcow2Cache *c, Zcow2Cache *dependency)
{
    int ret;
    // Keeps chains one link long and rules out a cycle, in which the two caches would flush each
    // other without end. If A waits on B and B is now to wait on A, B is flushed here and A's link
    // dropped first.
    if (dependency->depends) {
        ret = cache_flush_dependency(bs, dependency);
        if (ret < 0) {
            return ret;
        }
    }
    if (c->depends && c->depends != dependency) {
        ret = cache_flush_dependency(bs, c);
        if (ret < 0) {
            return ret;
        }
    }
    c->depends = dependency;
    return 0;
}

void zcow2_cache_depends_on_flush(Zcow2Cache *c)
{
    c->depends_on_flush = true;
}

int zcow2_cache_empty(BlockNode *bs, Zcow2Cache *c)
{
    int ret = zcow2_cache_flush(bs, c);
    if (ret < 0) {
        return ret;
    }
    for (int i = 0; i < c->size; i++) {
        g_assert(c->entries[i].ref == 0);
        c->entries[i].offset = 0;
        c->entries[i].lru_counter = 0;
    }
    cache_table_release(c, 0, c->size);
    c->lru_counter = 0;
    return 0;
}

int zcow2_cache_get(BlockNode *bs, Zcow2Cache *c, uint64_t offset, void **table)
{
    return cache_do_get(bs, c, offset, table, true);
}

// On a miss the buffer still holds whatever the slot had before, so the caller must fill the whole
// table and mark it dirty for it to reach the disk.
int zcow2_cache_get_empty(BlockNode *bs, Zcow2Cache *c, uint64_t offset, void **table)
{
    return cache_do_get(bs, c, offset, table, false);
}

void zcow2_cache_put(Zcow2Cache *c, void **table)
{
    int i = table_index(c, *table);
    c->entries[i].ref--;
    g_assert(c->entries[i].ref >= 0);
    *table = nullptr;
    // The stamp is set on the last release, not on lookup, so age counts from when a table was
    // last in use.
    if (c->entries[i].ref == 0) {
        c->entries[i].lru_counter = ++c->lru_counter;
    }
}

void zcow2_cache_entry_mark_dirty(Zcow2Cache *c, void *table)
{
    int i = table_index(c, table);
    g_assert(c->entries[i].offset != 0);
    c->entries[i].dirty = true;
}

// Takes no reference: the pointer holds only until the slot is reused or emptied.
void *zcow2_cache_is_table_offset(Zcow2Cache *c, uint64_t offset)
{
    for (int i = 0; i < c->size; i++) {
        if (uint64_t(c->entries[i].offset) == offset) {
            return table_addr(c, i);
        }
    }
    return nullptr;
}

// Drops the table without writing it, even when dirty; nobody may still hold a reference.
void zcow2_cache_discard(Zcow2Cache *c, void *table)
{
    int i = table_index(c, table);
    g_assert(c->entries[i].ref == 0);
    c->entries[i].offset = 0;
    c->entries[i].lru_counter = 0;
    c->entries[i].dirty = false;
    cache_table_release(c, i, 1);
}

void zcow2_cache_clean_unused(Zcow2Cache *c)
{
    int i = 0;
    while (i < c->size) {
        int to_clean = 0;
        // A run of adjacent cleanable slots goes to the release hook at once.
        while (i < c->size) {
            Zcow2CachedTable *t = &c->entries[i];
            // Only slots not released since the previous call qualify. If that call saved 10, a
            // clean slot stamped 8 is emptied now, while one stamped 12 waits for the next call.
            if (t->ref || t->dirty || !t->offset || t->lru_counter > c->cache_clean_lru_counter) {
                break;
            }
            t->offset = 0;
            t->lru_counter = 0;
            to_clean++;
            i++;
        }
        if (to_clean > 0) {
            cache_table_release(c, i - to_clean, to_clean);
        } else {
            i++;
        }
    }
    c->cache_clean_lru_counter = c->lru_counter;
}
