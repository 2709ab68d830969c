// zcow2 cluster mapping: L1 and L2 tables, lookups, the mapping of writes
// onto reused or new host clusters with the copy-on-write of their
// untouched head and tail, waits on overlapping in-flight allocations,
// zero writes and discards per cluster type, and compressed clusters.
//
// The caller holds the driver lock.  It is dropped only while waiting on an
// in-flight allocation and around the copy-on-write I/O; what was read
// before those points is looked up again afterwards.  New L2 entries are
// written only after the guest data and the copied data, so no reader sees
// an entry pointing at unwritten data.
#include "util/osdep.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "block/zcow2.h"
#include "trace/trace-block.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/oslib.h"

namespace {

// Returns the slice holding the entry for offset, referenced in the cache, so whoever calls this
// must give it back with zcow2_cache_put. The slice starts at the table index minus the index
// within the slice: with 512-entry slices, table index 1300 has slice index 276, so the slice
// begins 1024 * 8 = 8192 bytes into the table.
int l2_load(BlockNode *bs, uint64_t offset, uint64_t l2_offset, uint64_t **l2_slice)
{
    Zcow2State *s = zcow2_state(bs);
    int start_of_slice = int(sizeof(uint64_t)) *
                         (offset_to_l2_index(s, int64_t(offset)) -
                          offset_to_l2_slice_index(s, int64_t(offset)));
    return zcow2_cache_get(bs, s->l2_table_cache, l2_offset + uint64_t(start_of_slice),
                           reinterpret_cast<void **>(l2_slice));
}

// Slices keep the byte order of the disk in memory and are swapped on access, so a slice can be
// copied or written out as it stands. Reading slice[i] directly would give a swapped value.
uint64_t l2_entry(const uint64_t *slice, int i)
{
    return __builtin_bswap64(slice[i]);
}

// Changes the slice in memory and nothing else. For a cached slice the caller must also mark the
// cache entry dirty, or the change may be lost when the entry is dropped.
void set_l2_entry(uint64_t *slice, int i, uint64_t entry)
{
    slice[i] = __builtin_bswap64(entry);
}

// Host-contiguous entries whose masked flags equal the first one's.
int count_contiguous_clusters(int nb_clusters, int cluster_size, const uint64_t *l2_slice,
                              uint64_t stop_flags)
{
    // The stop flags join the compared value, so an entry whose flag differs from the first one's
    // ends the run just like one at the wrong offset. The compressed flag is included because such
    // an entry has no cluster-aligned offset to compare.
    uint64_t mask = stop_flags | L2E_OFFSET_MASK | ZCOW_OFLAG_COMPRESSED;
    uint64_t first_entry = l2_entry(l2_slice, 0);
    uint64_t offset = first_entry & mask;
    if (!offset) {
        return 0;
    }
    ZCow2ClusterType type = zcow2_get_cluster_type(first_entry);
    g_assert(type == ZCOW2_CLUSTER_NORMAL || type == ZCOW2_CLUSTER_ZERO_ALLOC);
    int i;
    for (i = 0; i < nb_clusters; i++) {
        uint64_t entry = l2_entry(l2_slice, i) & mask;
        // With 64 KiB clusters and a first entry at 0x50000, the entries 0x50000, 0x60000, 0x80000
        // give 2: the third should have been 0x70000. The flags of the first entry sit in offset
        // and are carried into each comparison.
        if (offset + uint64_t(i) * uint64_t(cluster_size) != entry) {
            break;
        }
    }
    return i;
}

int count_contiguous_clusters_unallocated(int nb_clusters, const uint64_t *l2_slice,
                                          ZCow2ClusterType wanted_type)
{
    // These two types have no host offset to compare, so equal type is enough. They must not be
    // mixed in one run, because a plain zero cluster reads as zeroes while an unallocated one may
    // show the backing file.
    g_assert(wanted_type == ZCOW2_CLUSTER_ZERO_PLAIN || wanted_type == ZCOW2_CLUSTER_UNALLOCATED);
    int i;
    for (i = 0; i < nb_clusters; i++) {
        if (zcow2_get_cluster_type(l2_entry(l2_slice, i)) != wanted_type) {
            break;
        }
    }
    return i;
}

// Entries up to the first normal one with the copied flag need COW.
int count_cow_clusters(Zcow2State *s, int nb_clusters, const uint64_t *l2_slice, int l2_index)
{
    // Unallocated, zero, compressed and shared normal entries all count. A result of 0 means the
    // first cluster can be overwritten in place, which handle_alloc treats as impossible because
    // handle_copied has taken that case before.
    int i;
    for (i = 0; i < nb_clusters; i++) {
        uint64_t entry = l2_entry(l2_slice, l2_index + i);
        ZCow2ClusterType type = zcow2_get_cluster_type(entry);
        if (type == ZCOW2_CLUSTER_NORMAL && (entry & ZCOW_OFLAG_COPIED)) {
            break;
        }
    }
    g_assert(i <= nb_clusters);
    return i;
}

// Gives the L1 entry an L2 table of its own: the new table is filled through the cache from the
// old one, or with zeroes, flushed, and then entered in the L1 table. The old table is not freed
// here; get_cluster_table does that after success. On failure the old L1 entry is put back and the
// new clusters are released.
int l2_allocate(BlockNode *bs, int l1_index)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t old_l2_offset = s->l1_table[l1_index];
    uint64_t *l2_slice = nullptr;
    int64_t l2_offset;
    unsigned slice, slice_size2, n_slices;
    int ret;

    trace_zcow2_l2_allocate(bs, l1_index);
    l2_offset = zcow2_alloc_clusters(bs, uint64_t(s->l2_size) * sizeof(uint64_t));
    if (l2_offset < 0) {
        ret = int(l2_offset);
        goto fail;
    }
    // In an L1 entry an offset of 0 stands for "no table", so a table there could not be told from
    // a missing one. The cleanup below frees the new space when l2_offset is above 0, so neither
    // this case nor a failed allocation is freed.
    if (l2_offset == 0) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Preventing invalid allocation of L2 table at offset 0");
        ret = -EIO;
        goto fail;
    }

    // The new cluster's refcount reaches the disk before the table is used.
    ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }

    trace_zcow2_l2_allocate_get_empty(bs, l1_index);
    slice_size2 = unsigned(s->l2_slice_size) * sizeof(uint64_t);
    // A table fills one cluster and is handled slice by slice: a 64 KiB cluster with 512 entries
    // of 8 bytes per slice takes 16 rounds.
    n_slices = unsigned(s->cluster_size) / slice_size2;
    for (slice = 0; slice < n_slices; slice++) {
        ret = zcow2_cache_get_empty(bs, s->l2_table_cache, uint64_t(l2_offset) + slice * slice_size2,
                                    reinterpret_cast<void **>(&l2_slice));
        if (ret < 0) {
            goto fail;
        }
        // Without an old table the new one starts with zero entries, which mean unallocated
        // clusters.
        if ((old_l2_offset & L1E_OFFSET_MASK) == 0) {
            memset(l2_slice, 0, slice_size2);
        } else {
            uint64_t *old_slice;
            uint64_t old_l2_slice_offset = (old_l2_offset & L1E_OFFSET_MASK) + slice * slice_size2;
            zcow2_debug_event(bs->file, BLKDBG_L2_ALLOC_COW_READ);
            // The old table is read through the cache, so entries changed there but not yet
            // written back are copied too.
            ret = zcow2_cache_get(bs, s->l2_table_cache, old_l2_slice_offset,
                                  reinterpret_cast<void **>(&old_slice));
            if (ret < 0) {
                goto fail;
            }
            memcpy(l2_slice, old_slice, slice_size2);
            zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&old_slice));
        }
        zcow2_debug_event(bs->file, BLKDBG_L2_ALLOC_WRITE);
        trace_zcow2_l2_allocate_write_l2(bs, l1_index);
        zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    }

    // The table must be on disk before the L1 entry refers to it. In the other order, a crash in
    // between would leave the L1 table pointing at old cluster contents read as mappings.
    ret = zcow2_cache_flush(bs, s->l2_table_cache);
    if (ret < 0) {
        goto fail;
    }

    trace_zcow2_l2_allocate_write_l1(bs, l1_index);
    // The entry is set in memory first because zcow2_write_l1_entry builds its sector from
    // s->l1_table. The copied flag records that this table has a single user and may be changed in
    // place.
    s->l1_table[l1_index] = uint64_t(l2_offset) | ZCOW_OFLAG_COPIED;
    ret = zcow2_write_l1_entry(bs, l1_index);
    if (ret < 0) {
        goto fail;
    }
    trace_zcow2_l2_allocate_done(bs, l1_index, 0);
    return 0;

fail:
    trace_zcow2_l2_allocate_done(bs, l1_index, ret);
    if (l2_slice) {
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    }
    // Undoes the assignment above if writing the L1 sector failed; on the earlier failures the
    // entry still has this value.
    s->l1_table[l1_index] = old_l2_offset;
    if (l2_offset > 0) {
        zcow2_free_clusters(bs, l2_offset, int64_t(s->l2_size) * int64_t(sizeof(uint64_t)),
                            ZCOW2_DISCARD_ALWAYS);
    }
    return ret;
}

// The L2 slice for a write at offset, allocating (or copying) its table.
int get_cluster_table(BlockNode *bs, uint64_t offset, uint64_t **new_l2_slice, int *new_l2_index)
{
    // On success the slice is referenced and the caller puts it back; on error there is nothing to
    // put back. The call may grow the L1 table and replace the L2 table, so L2 offsets read before
    // it can be out of date.
    Zcow2State *s = zcow2_state(bs);
    int l1_index = offset_to_l1_index(s, offset);
    uint64_t l2_offset;
    int ret;

    if (l1_index >= s->l1_size) {
        ret = zcow2_grow_l1_table(bs, uint64_t(l1_index) + 1, false);
        if (ret < 0) {
            return ret;
        }
    }
    g_assert(l1_index < s->l1_size);
    l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
    if (offset_into_cluster(s, int64_t(l2_offset))) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "L2 table offset %#" PRIx64 " unaligned (L1 index: %#" PRIx64 ")",
                                l2_offset, uint64_t(l1_index));
        return -EIO;
    }
    // The copied flag alone would skip the allocation below, and a slice would then be loaded from
    // file offset 0.
    if (!l2_offset && (s->l1_table[l1_index] & ZCOW_OFLAG_COPIED)) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "L2 table offset 0 with the copied flag (L1 index: %#" PRIx64 ")",
                                uint64_t(l1_index));
        return -EIO;
    }

    // A clear flag means either that no table exists yet or that the table is shared, for example
    // with a snapshot. In both cases the entry needs its own table before it can be changed.
    if (!(s->l1_table[l1_index] & ZCOW_OFLAG_COPIED)) {
        ret = l2_allocate(bs, l1_index);
        if (ret < 0) {
            return ret;
        }
        // This L1 entry's reference to the old table is dropped only now, when the new table is in
        // place on disk. Other users of the old table keep their own references.
        if (l2_offset) {
            zcow2_free_clusters(bs, int64_t(l2_offset),
                                int64_t(s->l2_size) * int64_t(sizeof(uint64_t)),
                                ZCOW2_DISCARD_OTHER);
        }
        // l2_allocate has replaced the L1 entry, so the offset read above is stale.
        l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
        g_assert(offset_into_cluster(s, int64_t(l2_offset)) == 0);
    }

    ret = l2_load(bs, offset, l2_offset, new_l2_slice);
    if (ret < 0) {
        return ret;
    }
    *new_l2_index = offset_to_l2_slice_index(s, int64_t(offset));
    return 0;
}

// ---- Copy-on-write ----

int do_perform_cow_read(BlockNode *bs, uint64_t src_cluster_offset, unsigned offset_in_cluster,
                        IOVector *qiov)
{
    // src_cluster_offset is a guest offset. The read goes through the old mapping, since the L2
    // entries still are as they were before the write, and so it also picks up backing data and
    // zeroes. An empty region succeeds without I/O.
    if (qiov->size == 0) {
        return 0;
    }
    zcow2_debug_event(bs->file, BLKDBG_COW_READ);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    // The driver's own read: not throttled or tracked a second time.
    return bs->drv->co_preadv(bs, src_cluster_offset + offset_in_cluster, qiov->size, qiov, 0);
}

int do_perform_cow_write(BlockNode *bs, uint64_t cluster_offset, unsigned offset_in_cluster,
                         IOVector *qiov)
{
    if (qiov->size == 0) {
        return 0;
    }
    // cluster_offset is a host offset here, unlike in the read. The check refuses the write if the
    // range would hit the image's own metadata, which could happen when the refcounts are wrong.
    int ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(cluster_offset + offset_in_cluster),
                                            int64_t(qiov->size));
    if (ret < 0) {
        return ret;
    }
    zcow2_debug_event(bs->file, BLKDBG_COW_WRITE);
    return bdrv_co_pwritev(bs->file, int64_t(cluster_offset + offset_in_cluster),
                           unsigned(qiov->size), qiov, BlockRequestFlags(0));
}

// Encrypts one copy-on-write region in place for its new place in the file.
bool do_perform_cow_encrypt(BlockNode *bs, uint64_t src_cluster_offset, uint64_t cluster_offset,
                            unsigned offset_in_cluster, uint8_t *buffer, unsigned bytes)
{
    if (bytes && bs->encrypted) {
        Zcow2State *s = zcow2_state(bs);
        // The cipher works on whole sectors, so a region to be encrypted must begin and end on a
        // sector boundary.
        g_assert(ZYVA_IS_ALIGNED(offset_in_cluster, BDRV_SECTOR_SIZE));
        g_assert(ZYVA_IS_ALIGNED(bytes, BDRV_SECTOR_SIZE));
        g_assert(s->crypto);
        // The offset that feeds the IV must be the one a later read will use. With guest cluster
        // 0x30000, host cluster 0x90000 and 0x200 into the cluster, it is 0x90200 if
        // crypt_physical_offset is set and 0x30200 otherwise.
        uint64_t iv_offset = (s->crypt_physical_offset ? cluster_offset : src_cluster_offset) +
                             offset_in_cluster;
        Error *err = nullptr;
        if (zcrypto_block_encrypt(s->crypto, iv_offset, buffer, bytes, &err) < 0) {
            error_free(err);
            return false;
        }
    }
    return true;
}

// Fills the untouched head and tail of newly mapped clusters: both regions are read through the
// old mapping, encrypted if needed and written to the new host clusters, together with the guest
// data when data_qiov is set. It is entered and left with the lock held but drops it for the I/O,
// so a caller must not keep L2 slices or offsets across the call.
int perform_cow(BlockNode *bs, ZCowL2Meta *m)
{
    Zcow2State *s = zcow2_state(bs);
    Zcow2COWRegion *start = &m->cow_start;
    Zcow2COWRegion *end = &m->cow_end;
    unsigned buffer_size;
    // The gap between head and tail, which is where the guest's own data goes.
    unsigned data_bytes = unsigned(end->offset - (start->offset + start->nb_bytes));
    bool merge_reads;
    uint8_t *start_buffer, *end_buffer;
    IOVector qiov;
    int ret;

    // Both region sizes and the gap are added up as unsigned values below; these checks keep that
    // sum from wrapping and giving too small a buffer.
    g_assert(start->nb_bytes <= UINT_MAX - end->nb_bytes);
    g_assert(start->nb_bytes + end->nb_bytes <= UINT_MAX - data_bytes);
    g_assert(start->offset + start->nb_bytes <= end->offset);
    g_assert(!m->data_qiov || m->data_qiov->size == data_bytes);

    // Nothing to copy: the lock stays held, and data_qiov is not written on this path.
    if (start->nb_bytes == 0 && end->nb_bytes == 0) {
        return 0;
    }

    // One read serves both regions when the gap between them is small.
    merge_reads = start->nb_bytes && end->nb_bytes && data_bytes <= 16384;
    if (merge_reads) {
        // A head of 4096, a gap of 8192 and a tail of 4096 bytes become one read of 16384. The old
        // bytes read for the gap are thrown away; only head and tail are written from this buffer.
        buffer_size = start->nb_bytes + data_bytes + end->nb_bytes;
    } else {
        size_t align = bdrv_opt_mem_align(bs);
        g_assert(align > 0 && align <= UINT_MAX);
        g_assert(ZYVA_ALIGN_UP(start->nb_bytes, align) <= UINT_MAX - end->nb_bytes);
        // The head is rounded up so that the tail buffer starts aligned as well: with an alignment
        // of 4096, a head of 5000 bytes takes 8192, and the tail follows at 8192.
        buffer_size = unsigned(ZYVA_ALIGN_UP(size_t(start->nb_bytes), align)) + end->nb_bytes;
    }

    // From the heap rather than a mapping of its own: one is taken and given
    // back by every allocating write, and a fresh mapping costs a page
    // fault per page and a TLB shootdown when unmapped.
    void *mem = nullptr;
    // Done before the lock is dropped, so this failure can return directly without the relocking
    // at the end.
    if (posix_memalign(&mem, bdrv_opt_mem_align(bs), buffer_size)) {
        return -ENOMEM;
    }
    start_buffer = static_cast<uint8_t *>(mem);
    // Counting back from the end suits both layouts: in a merged read the tail lands right there,
    // and in separate reads it is the aligned spot after the head.
    end_buffer = start_buffer + buffer_size - end->nb_bytes;

    // Room for the head, the pieces of the guest data and the tail, which may all go out in one
    // write.
    zyva_iovec_init(&qiov, 2 + (m->data_qiov ? m->data_qiov->niov : 0));

    // While the lock is free, the allocation stays on s->cluster_allocs, so requests that overlap
    // it wait or are cut short in handle_dependencies. Requests elsewhere may change the tables
    // meanwhile.
    zyva_co_mutex_unlock(&s->lock);

    if (merge_reads) {
        zyva_iovec_add(&qiov, start_buffer, buffer_size);
        ret = do_perform_cow_read(bs, m->offset, unsigned(start->offset), &qiov);
    } else {
        // If a region is empty, the vector has size 0 and the read and write helpers return at
        // once, so neither region needs a test of its own here.
        zyva_iovec_add(&qiov, start_buffer, start->nb_bytes);
        ret = do_perform_cow_read(bs, m->offset, unsigned(start->offset), &qiov);
        if (ret < 0) {
            goto fail;
        }
        zyva_iovec_reset(&qiov);
        zyva_iovec_add(&qiov, end_buffer, end->nb_bytes);
        ret = do_perform_cow_read(bs, m->offset, unsigned(end->offset), &qiov);
    }
    if (ret < 0) {
        goto fail;
    }

    // The regions were read decrypted: they are written encrypted for their
    // new host offset.
    if (!do_perform_cow_encrypt(bs, m->offset, m->alloc_offset, unsigned(start->offset),
                                start_buffer, start->nb_bytes) ||
        !do_perform_cow_encrypt(bs, m->offset, m->alloc_offset, unsigned(end->offset), end_buffer,
                                end->nb_bytes)) {
        ret = -EIO;
        goto fail;
    }

    // Head, guest data and tail are adjacent in the new clusters, so they form one write from the
    // start of the head. For a head of 0x1000, data of 0x10000 and a tail of 0xF000, that is a
    // single write of 0x20000 bytes.
    if (m->data_qiov) {
        zyva_iovec_reset(&qiov);
        if (start->nb_bytes) {
            zyva_iovec_add(&qiov, start_buffer, start->nb_bytes);
        }
        zyva_iovec_concat(&qiov, m->data_qiov, 0, data_bytes);
        if (end->nb_bytes) {
            zyva_iovec_add(&qiov, end_buffer, end->nb_bytes);
        }
        zcow2_debug_event(bs->file, BLKDBG_WRITE_AIO);
        ret = do_perform_cow_write(bs, m->alloc_offset, unsigned(start->offset), &qiov);
    } else {
        zyva_iovec_reset(&qiov);
        zyva_iovec_add(&qiov, start_buffer, start->nb_bytes);
        ret = do_perform_cow_write(bs, m->alloc_offset, unsigned(start->offset), &qiov);
        if (ret < 0) {
            goto fail;
        }
        zyva_iovec_reset(&qiov);
        zyva_iovec_add(&qiov, end_buffer, end->nb_bytes);
        ret = do_perform_cow_write(bs, m->alloc_offset, unsigned(end->offset), &qiov);
    }

fail:
    // Success and failure both come through here, because the callers expect to hold the lock
    // again in either case.
    zyva_co_mutex_lock(&s->lock);
    // The copied data must be stable before an L2 entry points at it.
    if (ret == 0) {
        zcow2_cache_depends_on_flush(s->l2_table_cache);
    }
    free(start_buffer);
    zyva_iovec_destroy(&qiov);
    return ret;
}

// ---- Mapping writes ----

// Cuts *cur_bytes before an overlapping in-flight allocation, or waits on
// it: -EAGAIN then means "map again from the start".
int handle_dependencies(BlockNode *bs, uint64_t guest_offset, uint64_t *cur_bytes, ZCowL2Meta **m)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t start = guest_offset;
    uint64_t end = start + *cur_bytes;
    uint64_t bytes;

    // The list holds the allocations whose L2 entries are not settled yet. Example: a request for
    // 0x10000 to 0x40000 meets an allocation covering 0x20000 to 0x30000, so it is cut to 0x10000
    // bytes and ends where the allocation starts.
    for (ZCowL2Meta *old_alloc = s->cluster_allocs.first; old_alloc;
         old_alloc = old_alloc->next_in_flight.next) {
        uint64_t old_start = l2meta_cow_start(old_alloc);
        uint64_t old_end = l2meta_cow_end(old_alloc);
        // The ranges are half open: one that ends where the other begins does not overlap it.
        if (end <= old_start || start >= old_end) {
            continue;
        }
        if (start < old_start) {
            bytes = old_start - start;
        } else {
            bytes = 0;
        }
        if (bytes == 0) {
            // This request made an allocation already: let it finish first.
            if (*m) {
                *cur_bytes = 0;
                // Waiting with an unfinished allocation of its own could deadlock, as the other
                // request might be waiting for this one. With 0 bytes, zcow2_alloc_cluster_offset
                // stops and returns what it has mapped so far.
                return 0;
            }
            ZyvaLockable lock = zyva_make_lockable(&s->lock);
            // The wait releases the lock, so afterwards old_alloc may be gone and the list and
            // tables may have changed. That is why the scan does not go on but makes the caller
            // start over.
            zyva_co_queue_wait(&old_alloc->dependent_requests, &lock);
            return -EAGAIN;
        }
        // The rest of the list is checked against the shortened request, so the result ends before
        // the nearest overlapping allocation.
        end = start + bytes;
        *cur_bytes = bytes;
    }
    return 0;
}

// Maps the start of the request onto clusters that can be overwritten in place. Returns 1 with
// *host_offset and *bytes set for the run, or a negative error. A result of 0 with *bytes
// unchanged means the first cluster needs an allocation; 0 with *bytes at 0 means the run so far
// cannot be extended.
int handle_copied(BlockNode *bs, uint64_t guest_offset, uint64_t *host_offset, uint64_t *bytes,
                  ZCowL2Meta **m)
{
    Zcow2State *s = zcow2_state(bs);
    int l2_index;
    uint64_t entry, cluster_offset;
    uint64_t *l2_slice;
    uint64_t nb_clusters;
    unsigned keep_clusters;
    int ret;

    trace_zcow2_handle_copied(zyva_coroutine_self(), guest_offset, *host_offset, *bytes);
    // 0 means that no host position is wanted yet. Otherwise it is where the next piece must lie
    // to continue the run, at the same offset within its cluster as the guest address.
    g_assert(*host_offset == 0 ||
             offset_into_cluster(s, int64_t(guest_offset)) ==
                 offset_into_cluster(s, int64_t(*host_offset)));

    l2_index = offset_to_l2_slice_index(s, int64_t(guest_offset));
    // The count includes the part of the first cluster before the request: 0x10000 bytes starting
    // 0x1000 into a 64 KiB cluster span 0x11000 bytes, so 2 clusters. It is then limited to the
    // entries left in this slice, as just one slice is loaded.
    nb_clusters = size_to_clusters(s, uint64_t(offset_into_cluster(s, int64_t(guest_offset))) + *bytes);
    nb_clusters = std::min<uint64_t>(nb_clusters, uint64_t(s->l2_slice_size - l2_index));
    g_assert(nb_clusters <= INT_MAX);

    ret = get_cluster_table(bs, guest_offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    entry = l2_entry(l2_slice, l2_index);
    cluster_offset = entry & L2E_OFFSET_MASK;

    // The copied flag says that the cluster has no other user, so writing to it cannot change a
    // snapshot's data.
    if (zcow2_get_cluster_type(entry) == ZCOW2_CLUSTER_NORMAL && (entry & ZCOW_OFLAG_COPIED)) {
        if (offset_into_cluster(s, int64_t(cluster_offset))) {
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "Data cluster offset %#llx unaligned (guest offset: %#" PRIx64
                                    ")",
                                    (unsigned long long)cluster_offset, guest_offset);
            ret = -EIO;
            goto out;
        }
        // Not host-contiguous with what came before.
        if (*host_offset != 0 && uint64_t(start_of_cluster(s, int64_t(*host_offset))) != cluster_offset) {
            *bytes = 0;
            ret = 0;
            goto out;
        }
        // Both flags end the run: an entry without the copied flag is shared, and one with the
        // zero flag would still read as zeroes after the write. For 2 clusters of 64 KiB entered
        // at 0x1000, *bytes is at most 0x20000 - 0x1000 = 0x1F000.
        keep_clusters = unsigned(count_contiguous_clusters(int(nb_clusters), s->cluster_size,
                                                           &l2_slice[l2_index],
                                                           ZCOW_OFLAG_COPIED | ZCOW_OFLAG_ZERO));
        g_assert(keep_clusters <= nb_clusters);
        *bytes = std::min<uint64_t>(*bytes, uint64_t(keep_clusters) * uint64_t(s->cluster_size) -
                                                uint64_t(offset_into_cluster(s, int64_t(guest_offset))));
        ret = 1;
    } else {
        ret = 0;
    }

out:
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    if (ret > 0) {
        *host_offset = cluster_offset + uint64_t(offset_into_cluster(s, int64_t(guest_offset)));
    }
    return ret;
}

// Allocates host clusters, anywhere if *host_offset is 0 and otherwise exactly at *host_offset. In
// the second case *nb_clusters may come back smaller, down to 0 when the first cluster wanted
// there is in use, which is no error.
int do_alloc_cluster_offset(BlockNode *bs, uint64_t guest_offset, uint64_t *host_offset,
                            uint64_t *nb_clusters)
{
    Zcow2State *s = zcow2_state(bs);
    trace_zcow2_do_alloc_clusters_offset(zyva_coroutine_self(), guest_offset, *host_offset,
                                         int(*nb_clusters));
    trace_zcow2_cluster_alloc_phys(zyva_coroutine_self());
    if (*host_offset == 0) {
        int64_t cluster_offset = zcow2_alloc_clusters(bs, *nb_clusters * uint64_t(s->cluster_size));
        if (cluster_offset < 0) {
            return int(cluster_offset);
        }
        *host_offset = uint64_t(cluster_offset);
        return 0;
    }
    int64_t ret = zcow2_alloc_clusters_at(bs, *host_offset, int64_t(*nb_clusters));
    if (ret < 0) {
        return int(ret);
    }
    *nb_clusters = uint64_t(ret);
    return 0;
}

// Provides host clusters for the part of the request that cannot be written in place, and records
// them in a new ZCowL2Meta put in front of *m. No L2 entry changes here;
// zcow2_alloc_cluster_link_l2 does that later. Returns 1 when mapped, 0 with *bytes at 0 when the
// run cannot be extended, or a negative error.
int handle_alloc(BlockNode *bs, uint64_t guest_offset, uint64_t *host_offset, uint64_t *bytes,
                 ZCowL2Meta **m)
{
    Zcow2State *s = zcow2_state(bs);
    int l2_index;
    uint64_t *l2_slice;
    uint64_t entry;
    uint64_t nb_clusters;
    int ret;
    bool keep_old_clusters = false;
    uint64_t alloc_cluster_offset = 0;

    trace_zcow2_handle_alloc(zyva_coroutine_self(), guest_offset, *host_offset, *bytes);
    g_assert(*bytes > 0);

    l2_index = offset_to_l2_slice_index(s, int64_t(guest_offset));
    nb_clusters = size_to_clusters(s, uint64_t(offset_into_cluster(s, int64_t(guest_offset))) + *bytes);
    nb_clusters = std::min<uint64_t>(nb_clusters, uint64_t(s->l2_slice_size - l2_index));
    g_assert(nb_clusters <= INT_MAX);

    ret = get_cluster_table(bs, guest_offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    entry = l2_entry(l2_slice, l2_index);

    // Compressed clusters are replaced one at a time.
    if (entry & ZCOW_OFLAG_COMPRESSED) {
        nb_clusters = 1;
    } else {
        nb_clusters = uint64_t(count_cow_clusters(s, int(nb_clusters), l2_slice, l2_index));
    }
    // Holds because handle_copied ran first and left over a first entry that is not a normal one
    // with the copied flag.
    g_assert(nb_clusters > 0);

    // A zero cluster that has a host cluster of its own can take the data there, provided that
    // continues the run at *host_offset. If the position does not fit, the code goes on to a fresh
    // allocation.
    if (zcow2_get_cluster_type(entry) == ZCOW2_CLUSTER_ZERO_ALLOC && (entry & ZCOW_OFLAG_COPIED) &&
        (!*host_offset ||
         start_of_cluster(s, int64_t(*host_offset)) == int64_t(entry & L2E_OFFSET_MASK))) {
        int preallocated_nb_clusters;
        if (offset_into_cluster(s, int64_t(entry & L2E_OFFSET_MASK))) {
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "Preallocated zero cluster offset %#llx unaligned (guest "
                                    "offset: %#" PRIx64 ")",
                                    (unsigned long long)(entry & L2E_OFFSET_MASK), guest_offset);
            ret = -EIO;
            goto fail;
        }
        // The preallocated clusters are reused: no new allocation.
        preallocated_nb_clusters = count_contiguous_clusters(int(nb_clusters), s->cluster_size,
                                                             &l2_slice[l2_index], ZCOW_OFLAG_COPIED);
        // The zero flag need not be a stop flag here: count_cow_clusters has already ended the
        // range before the first normal entry with the copied flag, and the copied flag is
        // compared.
        g_assert(preallocated_nb_clusters > 0);
        nb_clusters = uint64_t(preallocated_nb_clusters);
        alloc_cluster_offset = entry & L2E_OFFSET_MASK;
        // The new entries will point at the same host clusters as the old ones. Without this mark,
        // zcow2_alloc_cluster_link_l2 would free the clusters just written.
        keep_old_clusters = true;
    }

    // The entry has been read and the slice is not needed for allocating. From here on errors must
    // go to fail_nolock, which does not put the slice back a second time.
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));

    if (!alloc_cluster_offset) {
        // A *host_offset of 0 stays 0 and so lets the allocator choose the place.
        alloc_cluster_offset = uint64_t(start_of_cluster(s, int64_t(*host_offset)));
        ret = do_alloc_cluster_offset(bs, guest_offset, &alloc_cluster_offset, &nb_clusters);
        if (ret < 0) {
            goto fail_nolock;
        }
        // The next host cluster is taken: map the rest separately.
        if (nb_clusters == 0) {
            *bytes = 0;
            return 0;
        }
        // Offset 0 is where the image header lies. The overlap check is called for its refusal and
        // error code, and the assertion relies on it refusing.
        if (!alloc_cluster_offset) {
            ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(alloc_cluster_offset),
                                                int64_t(nb_clusters) * s->cluster_size);
            g_assert(ret < 0);
            goto fail_nolock;
        }
    }

    {
        // Example with 64 KiB clusters, a request of 0x10000 bytes at 0x1000 in its cluster, and 2
        // clusters: requested is 0x11000 and available 0x20000. The head to copy is 0 to 0x1000,
        // the tail starts at 0x11000 and has 0xF000 bytes, and *bytes stays 0x10000.
        uint64_t requested_bytes = *bytes + uint64_t(offset_into_cluster(s, int64_t(guest_offset)));
        int64_t avail_bytes =
            std::min<int64_t>(INT_MAX, int64_t(nb_clusters) << s->cluster_bits);
        int nb_bytes = int(std::min<int64_t>(int64_t(requested_bytes), avail_bytes));
        // A request may need several separate allocations; they are chained through next with the
        // latest first.
        ZCowL2Meta *old_m = *m;

        *m = g_new0(ZCowL2Meta, 1);
        (*m)->next = old_m;
        (*m)->alloc_offset = alloc_cluster_offset;
        (*m)->offset = uint64_t(start_of_cluster(s, int64_t(guest_offset)));
        (*m)->nb_clusters = int(nb_clusters);
        (*m)->keep_old_clusters = keep_old_clusters;
        (*m)->cow_start.offset = 0;
        (*m)->cow_start.nb_bytes = unsigned(offset_into_cluster(s, int64_t(guest_offset)));
        (*m)->cow_end.offset = uint64_t(nb_bytes);
        (*m)->cow_end.nb_bytes = unsigned(avail_bytes - nb_bytes);
        zyva_co_queue_init(&(*m)->dependent_requests);
        // From now on overlapping requests find this allocation and wait on its queue, until
        // zcow2_l2meta_unlist removes it and wakes them.
        ilist_insert_head<&ZCowL2Meta::next_in_flight>(&s->cluster_allocs, *m);

        *host_offset = alloc_cluster_offset + uint64_t(offset_into_cluster(s, int64_t(guest_offset)));
        *bytes = std::min<uint64_t>(*bytes, uint64_t(nb_bytes) -
                                                uint64_t(offset_into_cluster(s, int64_t(guest_offset))));
        g_assert(*bytes != 0);
    }
    return 1;

fail:
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
fail_nolock:
    // *m is still the allocation from an earlier round, if there was one, since the new one is
    // created after the last step that can fail. It is taken off the list so that its waiters do
    // not sleep on a request that has failed.
    if (*m && (*m)->nb_clusters > 0) {
        zcow2_l2meta_unlist(s, *m);
    }
    return ret;
}

} // namespace

// Ends the in-flight state of an allocation without freeing it. It leaves the list before the
// waiters are woken, because they scan the list again from the start and would otherwise run into
// it once more. One that is not linked is accepted, and then just its queue is woken.
void zcow2_l2meta_unlist(Zcow2State *s, ZCowL2Meta *m)
{
    if (ilist_is_linked<&ZCowL2Meta::next_in_flight>(m)) {
        ilist_remove<&ZCowL2Meta::next_in_flight>(m);
    }
    zyva_co_queue_restart_all(&m->dependent_requests);
}

// ---- L1 table ----

int zcow2_grow_l1_table(BlockNode *bs, uint64_t min_size, bool exact_size)
{
    Zcow2State *s = zcow2_state(bs);
    int64_t new_l1_size2;
    int64_t new_l1_size;
    uint64_t *new_l1_table;
    int64_t old_l1_table_offset, old_l1_size;
    int64_t new_l1_table_offset;
    int ret;

    // The table is not made smaller here, even with exact_size.
    if (min_size <= uint64_t(s->l1_size)) {
        return 0;
    }
    // Before any arithmetic.
    if (min_size > INT_MAX / sizeof(uint64_t)) {
        return -EFBIG;
    }

    if (exact_size) {
        new_l1_size = int64_t(min_size);
    } else {
        // Growing by half each time keeps repeated small extensions from moving the table on every
        // call. Starting from 1, a request for 6 entries goes through 2, 3, 5 and 8. A size of 0
        // is raised to 1 first, since 0 * 3 / 2 would loop forever.
        new_l1_size = s->l1_size;
        if (new_l1_size == 0) {
            new_l1_size = 1;
        }
        while (uint64_t(new_l1_size) < min_size) {
            new_l1_size = DIV_ROUND_UP(new_l1_size * 3, 2);
        }
    }
    if (uint64_t(new_l1_size) > ZCOW_MAX_L1_SIZE / sizeof(uint64_t)) {
        return -EFBIG;
    }

    new_l1_size2 = int64_t(sizeof(uint64_t)) * new_l1_size;
    new_l1_table = static_cast<uint64_t *>(
        zyva_try_memalign(bdrv_opt_mem_align(bs->file->bs), ROUND_UP(size_t(new_l1_size2), 512)));
    if (!new_l1_table) {
        return -ENOMEM;
    }
    // The added entries must be zero, meaning no L2 table. The zeroes also cover the padding up to
    // a full 512 bytes.
    memset(new_l1_table, 0, ROUND_UP(size_t(new_l1_size2), 512));
    if (s->l1_size) {
        memcpy(new_l1_table, s->l1_table, size_t(s->l1_size) * sizeof(uint64_t));
    }

    zcow2_debug_event(bs->file, BLKDBG_L1_GROW_ALLOC_TABLE);
    new_l1_table_offset = zcow2_alloc_clusters(bs, uint64_t(new_l1_size2));
    if (new_l1_table_offset < 0) {
        zyva_vfree(new_l1_table);
        return int(new_l1_table_offset);
    }

    // The refcounts of the new clusters go to disk before the header can refer to them, so that
    // after a crash they are not taken for free space.
    ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }
    ret = zcow2_pre_write_overlap_check(bs, 0, new_l1_table_offset, new_l1_size2);
    if (ret < 0) {
        goto fail;
    }

    zcow2_debug_event(bs->file, BLKDBG_L1_GROW_WRITE_TABLE);
    // The table is swapped in place for the write and swapped back afterwards, as this same buffer
    // becomes s->l1_table, which is kept in host order. The entries past the old size are zero and
    // need no swap.
    for (int i = 0; i < s->l1_size; i++) {
        new_l1_table[i] = __builtin_bswap64(new_l1_table[i]);
    }
    ret = bdrv_pwrite_sync(bs->file, new_l1_table_offset, new_l1_table, int(new_l1_size2));
    if (ret < 0) {
        goto fail;
    }
    for (int i = 0; i < s->l1_size; i++) {
        new_l1_table[i] = __builtin_bswap64(new_l1_table[i]);
    }

    {
        // Size and offset lie side by side in the header and are written by one 12-byte request: 4
        // bytes of size, then 8 bytes of offset. Two separate writes could leave a new size with
        // an old table after a crash. The new table has been written and synced before this.
        uint8_t data[12];
        zc_put_be32(data, uint32_t(new_l1_size));
        zc_put_be64(data + 4, uint64_t(new_l1_table_offset));
        zcow2_debug_event(bs->file, BLKDBG_L1_GROW_ACTIVATE_TABLE);
        ret = bdrv_pwrite_sync(bs->file, ZH_L1_SIZE, data, sizeof(data));
        if (ret < 0) {
            goto fail;
        }
    }

    // The header now names the new table, so the state in memory may follow and the old clusters
    // may be freed. Freeing them earlier could let them be reused while the header still pointed
    // there.
    zyva_vfree(s->l1_table);
    old_l1_table_offset = int64_t(s->l1_table_offset);
    s->l1_table_offset = uint64_t(new_l1_table_offset);
    s->l1_table = new_l1_table;
    old_l1_size = s->l1_size;
    s->l1_size = int(new_l1_size);
    zcow2_free_clusters(bs, old_l1_table_offset, old_l1_size * int64_t(sizeof(uint64_t)),
                        ZCOW2_DISCARD_OTHER);
    return 0;

// The state in memory has not been touched on the paths that lead here, so the old table stays in
// use.
fail:
    zyva_vfree(new_l1_table);
    zcow2_free_clusters(bs, new_l1_table_offset, new_l1_size2, ZCOW2_DISCARD_OTHER);
    return ret;
}

int zcow2_shrink_l1_table(BlockNode *bs, uint64_t new_l1_size)
{
    Zcow2State *s = zcow2_state(bs);
    int ret;

    if (new_l1_size >= uint64_t(s->l1_size)) {
        return 0;
    }
    zcow2_debug_event(bs->file, BLKDBG_L1_SHRINK_WRITE_TABLE);
    // The entries to be dropped are cleared on disk and flushed before their L2 tables are freed.
    // Otherwise a freed cluster could be given to new data while an L1 entry on disk still named
    // it as a table.
    ret = bdrv_pwrite_zeroes(bs->file,
                             int64_t(s->l1_table_offset + new_l1_size * sizeof(uint64_t)),
                             int((uint64_t(s->l1_size) - new_l1_size) * sizeof(uint64_t)),
                             BlockRequestFlags(0));
    if (ret < 0) {
        goto fail;
    }
    ret = bdrv_flush(bs->file->bs);
    if (ret < 0) {
        goto fail;
    }

    zcow2_debug_event(bs->file, BLKDBG_L1_SHRINK_FREE_L2_CLUSTERS);
    // Goes from the last entry down to new_l1_size: with 10 entries and a new size of 6, it visits
    // 9, 8, 7 and 6. s->l1_size itself is not changed here.
    for (int i = s->l1_size - 1; i > int(new_l1_size) - 1; i--) {
        if ((s->l1_table[i] & L1E_OFFSET_MASK) == 0) {
            continue;
        }
        zcow2_free_clusters(bs, int64_t(s->l1_table[i] & L1E_OFFSET_MASK), s->cluster_size,
                            ZCOW2_DISCARD_ALWAYS);
        s->l1_table[i] = 0;
    }
    return 0;

fail:
    // The disk may hold a partly cleared table.
    memset(s->l1_table + new_l1_size, 0, (uint64_t(s->l1_size) - new_l1_size) * sizeof(uint64_t));
    // The L2 clusters are left allocated on this path, because entries on the disk may still refer
    // to them.
    return ret;
}

// Writes the whole 512-byte sector around the entry from s->l1_table, so the new value must be in
// memory before the call.
int zcow2_write_l1_entry(BlockNode *bs, int l1_index)
{
    Zcow2State *s = zcow2_state(bs);
    constexpr int L1_ENTRIES_PER_SECTOR = 512 / 8;
    uint64_t buf[L1_ENTRIES_PER_SECTOR] = {0};
    // Entry 100 lies in the sector of entries 64 to 127, which starts 8 * 64 = 512 bytes into the
    // table. Slots beyond s->l1_size stay zero in the buffer.
    int l1_start_index = ZYVA_ALIGN_DOWN(l1_index, L1_ENTRIES_PER_SECTOR);
    int bufsize = int(sizeof(buf));

    for (int i = 0; i < L1_ENTRIES_PER_SECTOR && l1_start_index + i < s->l1_size; i++) {
        buf[i] = __builtin_bswap64(s->l1_table[l1_start_index + i]);
    }
    int ret = zcow2_pre_write_overlap_check(
        bs, ZCOW2_OL_ACTIVE_L1, int64_t(s->l1_table_offset + 8 * uint64_t(l1_start_index)), bufsize);
    // The check is told to leave out the active L1 table, which is what gets written here; a hit
    // on other metadata is still refused.
    if (ret < 0) {
        return ret;
    }
    zcow2_debug_event(bs->file, BLKDBG_L1_UPDATE);
    ret = bdrv_pwrite_sync(bs->file, int64_t(s->l1_table_offset + 8 * uint64_t(l1_start_index)), buf,
                           bufsize);
    return ret < 0 ? ret : 0;
}

// ---- Lookups ----

int zcow2_get_cluster_offset(BlockNode *bs, uint64_t offset, unsigned *bytes,
                             uint64_t *cluster_offset)
{
    // Returns the cluster type, or a negative error. *bytes shrinks to the part that can be
    // handled as one run, and *cluster_offset gets the host offset of the first cluster without
    // the offset inside it. For compressed clusters it holds offset and size together, as
    // zcow2_decompress_cluster expects, and for unallocated and plain zero clusters it is 0.
    Zcow2State *s = zcow2_state(bs);
    unsigned l2_index;
    uint64_t l1_index, l2_offset, *l2_slice;
    int c;
    unsigned offset_in_cluster;
    uint64_t bytes_available, bytes_needed, nb_clusters;
    ZCow2ClusterType type;
    int ret;

    offset_in_cluster = unsigned(offset_into_cluster(s, int64_t(offset)));
    // Lengths are counted from the start of the first cluster up to the end of the function, where
    // offset_in_cluster is taken off again.
    bytes_needed = uint64_t(*bytes) + offset_in_cluster;

    // At most up to the end of the L2 slice.
    bytes_available = uint64_t(s->l2_slice_size - offset_to_l2_slice_index(s, int64_t(offset)))
                      << s->cluster_bits;
    // At index 510 of a 512-entry slice with 64 KiB clusters, 2 clusters or 128 KiB are left, and
    // a longer request is cut to that.
    if (bytes_needed > bytes_available) {
        bytes_needed = bytes_available;
    }
    *cluster_offset = 0;

    l1_index = uint64_t(offset_to_l1_index(s, offset));
    // Addresses past the L1 table, or without an L2 table, are unallocated. bytes_available still
    // holds the distance to the end of the slice, so that whole stretch is reported at once.
    if (l1_index >= uint64_t(s->l1_size)) {
        type = ZCOW2_CLUSTER_UNALLOCATED;
        goto out;
    }
    l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
    if (!l2_offset) {
        type = ZCOW2_CLUSTER_UNALLOCATED;
        goto out;
    }
    if (offset_into_cluster(s, int64_t(l2_offset))) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "L2 table offset %#" PRIx64 " unaligned (L1 index: %#" PRIx64 ")",
                                l2_offset, l1_index);
        return -EIO;
    }

    // The slice is loaded directly and not through get_cluster_table, because a lookup must not
    // allocate or copy tables.
    ret = l2_load(bs, offset, l2_offset, &l2_slice);
    if (ret < 0) {
        return ret;
    }
    l2_index = unsigned(offset_to_l2_slice_index(s, int64_t(offset)));
    *cluster_offset = l2_entry(l2_slice, int(l2_index));

    nb_clusters = size_to_clusters(s, bytes_needed);
    g_assert(nb_clusters <= INT_MAX);

    type = zcow2_get_cluster_type(*cluster_offset);
    if (s->zcow_version < 3 &&
        (type == ZCOW2_CLUSTER_ZERO_PLAIN || type == ZCOW2_CLUSTER_ZERO_ALLOC)) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Zero cluster entry found in pre-v3 image (L2 offset: %#" PRIx64
                                ", L2 index: %#x)",
                                l2_offset, l2_index);
        ret = -EIO;
        goto fail;
    }
    switch (type) {
    case ZCOW2_CLUSTER_COMPRESSED:
        // Every compressed cluster has its own position and length, so they are returned one by
        // one.
        c = 1;
        *cluster_offset &= L2E_COMPRESSED_OFFSET_SIZE_MASK;
        break;
    case ZCOW2_CLUSTER_ZERO_PLAIN:
    case ZCOW2_CLUSTER_UNALLOCATED:
        c = count_contiguous_clusters_unallocated(int(nb_clusters), &l2_slice[l2_index], type);
        *cluster_offset = 0;
        break;
    case ZCOW2_CLUSTER_ZERO_ALLOC:
    case ZCOW2_CLUSTER_NORMAL:
        // The zero flag splits clusters that read as zeroes from those with data. The copied flag
        // is not compared, since it makes no difference to a lookup.
        c = count_contiguous_clusters(int(nb_clusters), s->cluster_size, &l2_slice[l2_index],
                                      ZCOW_OFLAG_ZERO);
        *cluster_offset &= L2E_OFFSET_MASK;
        if (offset_into_cluster(s, int64_t(*cluster_offset))) {
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "Cluster allocation offset %#" PRIx64
                                    " unaligned (L2 offset: %#" PRIx64 ", L2 index: %#x)",
                                    *cluster_offset, l2_offset, l2_index);
            ret = -EIO;
            goto fail;
        }
        break;
    default:
        g_assert_not_reached();
    }
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    bytes_available = uint64_t(c) * uint64_t(s->cluster_size);

out:
    if (bytes_available > bytes_needed) {
        bytes_available = bytes_needed;
    }
    // For *bytes of 0x3000 at 0x1000 in a cluster, 0x4000 bytes are needed from the cluster start;
    // one 64 KiB cluster covers that, the cap gives 0x4000, and 0x3000 is returned.
    g_assert(bytes_available - offset_in_cluster <= UINT_MAX);
    *bytes = unsigned(bytes_available - offset_in_cluster);
    return type;

fail:
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    return ret;
}

// Maps a write onto one host-contiguous run. Each round first settles overlaps with in-flight
// allocations, then tries clusters writable in place, then allocates. The run ends when the
// request is used up or the next piece cannot follow on the host. *bytes returns the mapped
// length, which may be less than asked for, and *m the chain of allocations to be linked after the
// data is written.
int zcow2_alloc_cluster_offset(BlockNode *bs, uint64_t offset, unsigned *bytes,
                               uint64_t *host_offset, ZCowL2Meta **m)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t start, remaining;
    uint64_t cluster_offset;
    uint64_t cur_bytes;
    int ret;

    trace_zcow2_alloc_clusters_offset(zyva_coroutine_self(), offset, int(*bytes));

// After a wait nothing from the earlier pass can be relied on, so all state is set up again. No
// allocation is lost by clearing *m, as handle_dependencies waits only while *m is null.
again:
    start = offset;
    remaining = *bytes;
    cluster_offset = 0;
    *host_offset = 0;
    cur_bytes = 0;
    *m = nullptr;

    while (true) {
        // In the first round cluster_offset is 0 and this stays 0. In the second it still points
        // at the first mapped piece, as it is advanced further down, so the start of the whole run
        // is recorded here. The result is the start of the cluster, without the offset inside it.
        if (!*host_offset) {
            *host_offset = uint64_t(start_of_cluster(s, int64_t(cluster_offset)));
        }
        g_assert(remaining >= cur_bytes);
        start += cur_bytes;
        remaining -= cur_bytes;
        // After this step cluster_offset is the host address right behind the run, which the next
        // piece has to match.
        cluster_offset += cur_bytes;
        if (remaining == 0) {
            break;
        }
        cur_bytes = remaining;

        ret = handle_dependencies(bs, start, &cur_bytes, m);
        if (ret == -EAGAIN) {
            g_assert(*m == nullptr);
            goto again;
        }
        if (ret < 0) {
            return ret;
        }
        if (cur_bytes == 0) {
            break;
        }

        ret = handle_copied(bs, start, &cluster_offset, &cur_bytes, m);
        if (ret < 0) {
            return ret;
        }
        if (ret) {
            // The mapped bytes are accounted for at the top of the loop, which also decides
            // whether anything remains.
            continue;
        }
        if (cur_bytes == 0) {
            break;
        }

        ret = handle_alloc(bs, start, &cluster_offset, &cur_bytes, m);
        if (ret < 0) {
            return ret;
        }
        if (ret) {
            continue;
        }
        g_assert(cur_bytes == 0);
        break;
    }

    *bytes -= unsigned(remaining);
    // The first round either maps something, waits and restarts, or fails, so there is progress
    // here. Of 0x50000 bytes with 0x20000 remaining, 0x30000 are reported and the caller must map
    // the rest in another call.
    g_assert(*bytes > 0);
    g_assert(*host_offset != 0);
    return 0;
}

// Makes an allocation visible: it completes the copy-on-write, enters the new clusters in the L2
// slice and then frees the replaced ones. If it fails before the entries are set, the guest still
// sees the old mapping. It neither unlists nor frees m.
int zcow2_alloc_cluster_link_l2(BlockNode *bs, ZCowL2Meta *m)
{
    Zcow2State *s = zcow2_state(bs);
    int i, j = 0, l2_index, ret;
    uint64_t *old_cluster, *l2_slice;
    uint64_t cluster_offset = m->alloc_offset;

    trace_zcow2_cluster_link_l2(zyva_coroutine_self(), m->nb_clusters);
    g_assert(m->nb_clusters > 0);

    // Allocated up front, so that running out of memory is noticed before anything has changed.
    old_cluster = static_cast<uint64_t *>(g_try_malloc_n(size_t(m->nb_clusters), sizeof(uint64_t)));
    if (!old_cluster) {
        return -ENOMEM;
    }

    ret = perform_cow(bs, m);
    if (ret < 0) {
        goto err;
    }

    // With lazy refcounts the refcounts on disk may lag behind, and the dirty mark tells the next
    // open to rebuild them. Where they must be accurate, the cache dependency makes refcount
    // blocks reach the disk before the L2 entries that rely on them.
    if (s->use_lazy_refcounts) {
        zcow2_mark_dirty(bs);
    }
    if (zcow2_need_accurate_refcounts(s)) {
        zcow2_cache_set_dependency(bs, s->l2_table_cache, s->refcount_block_cache);
    }

    // perform_cow may have dropped the lock, so the table is looked up afresh here.
    ret = get_cluster_table(bs, m->offset, &l2_slice, &l2_index);
    if (ret < 0) {
        goto err;
    }
    zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);

    // handle_alloc limited the allocation to the rest of one slice, so the entries lie in the
    // slice just loaded.
    g_assert(l2_index + m->nb_clusters <= s->l2_slice_size);
    for (i = 0; i < m->nb_clusters; i++) {
        uint64_t old = l2_entry(l2_slice, l2_index + i);
        // A concurrent writer may have linked its own cluster first.
        if (old != 0) {
            old_cluster[j++] = old;
        }
        // For an allocation at 0x90000 with 64 KiB clusters, the entry for i = 2 becomes 0xB0000
        // plus the copied flag. The flag is right for new clusters and for reused ones, which had
        // it before.
        set_l2_entry(l2_slice, l2_index + i,
                     (cluster_offset + (uint64_t(i) << s->cluster_bits)) | ZCOW_OFLAG_COPIED);
    }
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));

    // The old clusters are released after their entries have been replaced, so no entry in the
    // slice names a freed cluster. With keep_old_clusters they are the very clusters now in use.
    if (!m->keep_old_clusters && j != 0) {
        for (i = 0; i < j; i++) {
            zcow2_free_any_clusters(bs, old_cluster[i], 1, ZCOW2_DISCARD_NEVER);
        }
    }
    ret = 0;

err:
    g_free(old_cluster);
    return ret;
}

// ---- Compressed clusters ----

uint64_t zcow2_alloc_compressed_cluster_offset(BlockNode *bs, uint64_t offset,
                                               int compressed_size)
{
    // Returns the new L2 entry, or 0 on failure, so the caller cannot tell the causes apart. The
    // entry is set in the cached slice before the caller has the offset to write the data to.
    Zcow2State *s = zcow2_state(bs);
    int l2_index, ret;
    uint64_t *l2_slice;
    int64_t cluster_offset;
    int nb_csectors;

    ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return 0;
    }
    // Compressed data never overwrites.
    if (l2_entry(l2_slice, l2_index) & L2E_OFFSET_MASK) {
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
        return 0;
    }
    cluster_offset = zcow2_alloc_bytes(bs, compressed_size);
    if (cluster_offset < 0) {
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
        return 0;
    }
    // Counts the sectors touched after the first one. For 1000 bytes at 0x50300, the first byte is
    // in sector 641 and the last in sector 643, so 2 is stored and 3 sectors have to be read.
    nb_csectors = int(((cluster_offset + compressed_size - 1) >> 9) - (cluster_offset >> 9));
    // The copied flag is left out, as compressed data is not overwritten in place; a later write
    // allocates a new cluster instead.
    uint64_t desc = uint64_t(cluster_offset) | ZCOW_OFLAG_COMPRESSED |
                    (uint64_t(nb_csectors) << s->csize_shift);

    zcow2_debug_event(bs->file, BLKDBG_L2_UPDATE_COMPRESSED);
    zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
    set_l2_entry(l2_slice, l2_index, desc);
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    return desc;
}

namespace {

// Raw inflate of one cluster: success needs exactly one cluster of output.
int decompress_buffer(uint8_t *out_buf, int out_buf_size, const uint8_t *buf, int buf_size)
{
    z_stream strm = {};
    strm.next_in = const_cast<uint8_t *>(buf);
    strm.avail_in = unsigned(buf_size);
    strm.next_out = out_buf;
    strm.avail_out = unsigned(out_buf_size);
    // The negative value selects a raw deflate stream without zlib header or checksum, with a
    // window of 2^12 = 4096 bytes. A stream made with a larger window could fail to inflate.
    if (inflateInit2(&strm, -12) != Z_OK) {
        return -1;
    }
    int ret = inflate(&strm, Z_FINISH);
    int out_len = int(strm.next_out - out_buf);
    // Z_BUF_ERROR can also come up when the output is full before the end of the stream has been
    // seen, so it is accepted. The output length is what decides: a short cluster is an error.
    if ((ret != Z_STREAM_END && ret != Z_BUF_ERROR) || out_len != out_buf_size) {
        inflateEnd(&strm);
        return -1;
    }
    inflateEnd(&strm);
    return 0;
}

} // namespace

int zcow2_decompress_cluster(BlockNode *bs, uint64_t cluster_offset)
{
    // Leaves the inflated cluster in s->cluster_cache. cluster_offset is a compressed L2 entry
    // without its flags, holding the host byte offset in the low bits and the count of further
    // sectors above them.
    Zcow2State *s = zcow2_state(bs);
    uint64_t coffset = cluster_offset & s->cluster_offset_mask;
    // The buffer holds one cluster and is recognised by its host offset, so several small reads
    // from one compressed cluster inflate it once.
    if (s->cluster_cache_offset == coffset) {
        return 0;
    }
    // Reverses the packing done on allocation: a stored 2 at 0x50300 gives 3 sectors with the data
    // starting 256 bytes into the first, so csize is 1536 - 256 = 1280. That is an upper bound;
    // the exact length is not stored.
    int nb_csectors = int((cluster_offset >> s->csize_shift) & uint64_t(s->csize_mask)) + 1;
    int sector_offset = int(coffset & 511);
    int csize = nb_csectors * 512 - sector_offset;

    // Both buffers are created at first use and kept in the state for later calls.
    if (!s->cluster_data) {
        s->cluster_data = static_cast<uint8_t *>(zyva_try_memalign(
            bdrv_opt_mem_align(bs->file->bs), size_t(ZCOW_MAX_CRYPT_CLUSTERS) * s->cluster_size + 512));
        if (!s->cluster_data) {
            return -ENOMEM;
        }
    }
    if (!s->cluster_cache) {
        s->cluster_cache = static_cast<uint8_t *>(g_try_malloc(size_t(s->cluster_size)));
        if (!s->cluster_cache) {
            return -ENOMEM;
        }
    }

    zcow2_debug_event(bs->file, BLKDBG_READ_COMPRESSED);
    int ret = bdrv_read(bs->file, int64_t(coffset >> 9), s->cluster_data, nb_csectors);
    if (ret < 0) {
        return ret;
    }
    if (decompress_buffer(s->cluster_cache, s->cluster_size, s->cluster_data + sector_offset,
                          csize) < 0) {
        return -EIO;
    }
    s->cluster_cache_offset = coffset;
    return 0;
}

// ---- Discard and zero writes ----

namespace {

// Handles the part of the range within one slice and returns the number of clusters passed,
// including skipped ones, so that zcow2_cluster_discard can step on to the next slice. A negative
// value is an error.
int discard_in_l2_slice(BlockNode *bs, uint64_t offset, uint64_t nb_clusters,
                        zcow2_discard_type type, bool full_discard)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t *l2_slice;
    int l2_index;
    int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    nb_clusters = std::min<uint64_t>(nb_clusters, uint64_t(s->l2_slice_size - l2_index));
    g_assert(nb_clusters <= INT_MAX);

    for (uint64_t i = 0; i < nb_clusters; i++) {
        uint64_t old_l2_entry = l2_entry(l2_slice, l2_index + int(i));
        switch (zcow2_get_cluster_type(old_l2_entry)) {
        case ZCOW2_CLUSTER_UNALLOCATED:
            // Without an entry the backing file's data would show through.
            if (full_discard || !bs->backing) {
                continue;
            }
            break;
        case ZCOW2_CLUSTER_ZERO_PLAIN:
            // It already reads as zeroes, which is what a normal discard wants. A full discard
            // goes on to remove the entry itself.
            if (!full_discard) {
                continue;
            }
            break;
        case ZCOW2_CLUSTER_ZERO_ALLOC:
        case ZCOW2_CLUSTER_NORMAL:
        case ZCOW2_CLUSTER_COMPRESSED:
            break;
        }
        zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
        // From version 3 on, a normal discard leaves a plain zero entry, so the guest reads zeroes
        // and not old backing data. A full discard, or an older image, gets an empty entry.
        if (!full_discard && s->zcow_version >= 3) {
            set_l2_entry(l2_slice, l2_index + int(i), ZCOW_OFLAG_ZERO);
        } else {
            set_l2_entry(l2_slice, l2_index + int(i), 0);
        }
        // The old entry is passed on whole because its type and offset are needed to find what to
        // free. It is freed after the slice has stopped referring to it.
        zcow2_free_any_clusters(bs, old_l2_entry, 1, type);
    }
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    return int(nb_clusters);
}

int zero_in_l2_slice(BlockNode *bs, uint64_t offset, uint64_t nb_clusters, int flags)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t *l2_slice;
    int l2_index;
    int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    nb_clusters = std::min<uint64_t>(nb_clusters, uint64_t(s->l2_slice_size - l2_index));
    g_assert(nb_clusters <= INT_MAX);

    for (uint64_t i = 0; i < nb_clusters; i++) {
        uint64_t old_offset = l2_entry(l2_slice, l2_index + int(i));
        ZCow2ClusterType cluster_type = zcow2_get_cluster_type(old_offset);
        bool unmap = (flags & BDRV_REQ_ALLOW_UNMAP) != 0;
        // These clusters already read as zeroes. One with a host cluster is still processed if
        // unmapping is allowed, so that its space can be given back.
        if (cluster_type == ZCOW2_CLUSTER_ZERO_PLAIN ||
            (cluster_type == ZCOW2_CLUSTER_ZERO_ALLOC && !unmap)) {
            continue;
        }
        zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
        // A compressed cluster has no full host cluster to keep, so its space is freed even
        // without the unmap flag.
        if (cluster_type == ZCOW2_CLUSTER_COMPRESSED || unmap) {
            set_l2_entry(l2_slice, l2_index + int(i), ZCOW_OFLAG_ZERO);
            zcow2_free_any_clusters(bs, old_offset, 1, ZCOW2_DISCARD_REQUEST);
        } else {
            // The host cluster stays allocated behind the zero flag, and a later write can reuse
            // it through handle_alloc. An unallocated entry is 0 before this and becomes a plain
            // zero entry.
            set_l2_entry(l2_slice, l2_index + int(i), old_offset | ZCOW_OFLAG_ZERO);
        }
    }
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    return int(nb_clusters);
}

} // namespace

int zcow2_cluster_discard(BlockNode *bs, uint64_t offset, uint64_t bytes,
                          zcow2_discard_type type, bool full_discard)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t end_offset = offset + bytes;
    uint64_t nb_clusters;
    int64_t cleared;
    int ret = 0;

    g_assert(ZYVA_IS_ALIGNED(offset, uint64_t(s->cluster_size)));
    // The end may be unaligned only at the end of the image, where the last cluster can be
    // partial. The count is rounded up and takes that cluster whole: 0x18000 bytes with 64 KiB
    // clusters make 2.
    g_assert(ZYVA_IS_ALIGNED(end_offset, uint64_t(s->cluster_size)) ||
             end_offset == uint64_t(bs->total_sectors) << BDRV_SECTOR_BITS);

    nb_clusters = size_to_clusters(s, bytes);
    // While this is set, the discards caused by freed clusters are collected, and they are handled
    // together at the end. It must be cleared on errors too, which is why both ways out meet at
    // the label.
    s->cache_discards = true;
    while (nb_clusters > 0) {
        cleared = discard_in_l2_slice(bs, offset, nb_clusters, type, full_discard);
        if (cleared < 0) {
            ret = int(cleared);
            goto fail;
        }
        nb_clusters -= uint64_t(cleared);
        offset += uint64_t(cleared) * uint64_t(s->cluster_size);
    }
fail:
    s->cache_discards = false;
    zcow2_process_discards(bs, ret);
    return ret;
}

int zcow2_cluster_zeroize(BlockNode *bs, uint64_t offset, uint64_t bytes, int flags)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t end_offset = offset + bytes;
    uint64_t nb_clusters;
    int64_t cleared;
    int ret = 0;

    g_assert(ZYVA_IS_ALIGNED(offset, uint64_t(s->cluster_size)));
    g_assert(ZYVA_IS_ALIGNED(end_offset, uint64_t(s->cluster_size)) ||
             end_offset == uint64_t(bs->total_sectors) << BDRV_SECTOR_BITS);

    // The zero flag does not exist before version 3.
    if (s->zcow_version < 3) {
        // Returned before cache_discards is set, so there is nothing to undo.
        return -ENOTSUP;
    }
    nb_clusters = size_to_clusters(s, bytes);
    s->cache_discards = true;
    while (nb_clusters > 0) {
        cleared = zero_in_l2_slice(bs, offset, nb_clusters, flags);
        if (cleared < 0) {
            ret = int(cleared);
            goto fail;
        }
        nb_clusters -= uint64_t(cleared);
        offset += uint64_t(cleared) * uint64_t(s->cluster_size);
    }
fail:
    s->cache_discards = false;
    zcow2_process_discards(bs, ret);
    return ret;
}

// ---- Expanding zero clusters (for images that become version 2) ----

namespace {

// Replaces the zero entries reachable from one L1 table by entries that need no zero flag: empty
// ones where nothing lies behind them, otherwise host clusters filled with zeroes. l1_table must
// be in host byte order and is not changed. visited runs on across calls, so that progress covers
// several tables.
int expand_zero_clusters_in_l1(BlockNode *bs, uint64_t *l1_table, int l1_size, int64_t *visited,
                               int64_t total, Zcow2StatusCB *status_cb, void *cb_opaque)
{
    Zcow2State *s = zcow2_state(bs);
    // Decided by the pointer itself, so the active table must be passed as s->l1_table and not as
    // a copy. For the active table l2_slice is a cache reference, otherwise a private buffer; the
    // cleanup has to tell these apart.
    bool is_active_l1 = (l1_table == s->l1_table);
    uint64_t *l2_slice = nullptr;
    unsigned slice_size2 = unsigned(s->l2_slice_size) * sizeof(uint64_t);
    unsigned n_slices = unsigned(s->cluster_size) / slice_size2;
    int ret = 0;

    if (!is_active_l1) {
        // Inactive tables are read and written here, not through the cache.
        l2_slice = static_cast<uint64_t *>(
            zyva_try_memalign(bdrv_opt_mem_align(bs->file->bs), slice_size2));
        if (!l2_slice) {
            return -ENOMEM;
        }
    }

    for (int i = 0; i < l1_size; i++) {
        uint64_t l2_offset = l1_table[i] & L1E_OFFSET_MASK;
        uint64_t l2_refcount;

        if (!l2_offset) {
            (*visited)++;
            if (status_cb) {
                status_cb(bs, *visited, total, cb_opaque);
            }
            continue;
        }
        if (offset_into_cluster(s, int64_t(l2_offset))) {
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "L2 table offset %#" PRIx64 " unaligned (L1 index: %#x)",
                                    l2_offset, unsigned(i));
            ret = -EIO;
            goto fail;
        }
        // The number of L1 entries that share this L2 table. Since a change to the table affects
        // all of them, it decides below how many references a data cluster needs.
        ret = zcow2_get_refcount(bs, int64_t(l2_offset >> s->cluster_bits), &l2_refcount);
        if (ret < 0) {
            goto fail;
        }

        for (unsigned slice = 0; slice < n_slices; slice++) {
            uint64_t slice_offset = l2_offset + slice * slice_size2;
            bool l2_dirty = false;
            if (is_active_l1) {
                ret = zcow2_cache_get(bs, s->l2_table_cache, slice_offset,
                                      reinterpret_cast<void **>(&l2_slice));
            } else {
                ret = bdrv_pread(bs->file, int64_t(slice_offset), l2_slice, int(slice_size2));
            }
            if (ret < 0) {
                if (is_active_l1) {
                    // The slice was not obtained, so the cleanup must not put one back.
                    l2_slice = nullptr;
                }
                goto fail;
            }

            for (int j = 0; j < s->l2_slice_size; j++) {
                uint64_t entry = l2_entry(l2_slice, j);
                int64_t offset = int64_t(entry & L2E_OFFSET_MASK);
                ZCow2ClusterType type = zcow2_get_cluster_type(entry);
                // A table shared by several L1 tables is met again on later visits, but by then
                // its zero entries have been replaced, so it is passed over here.
                if (type != ZCOW2_CLUSTER_ZERO_PLAIN && type != ZCOW2_CLUSTER_ZERO_ALLOC) {
                    continue;
                }
                // A preallocated cluster that views outside this table also
                // use (a snapshot's data) is not zeroed in place: it moves.
                uint64_t old_refcount = 0;
                // An unaligned offset has no sensible refcount. It is left at 0, which rules out
                // relocation, and the alignment test further down reports the corruption.
                if (type == ZCOW2_CLUSTER_ZERO_ALLOC && !offset_into_cluster(s, offset)) {
                    ret = zcow2_get_refcount(bs, offset >> s->cluster_bits, &old_refcount);
                    if (ret < 0) {
                        goto fail;
                    }
                }
                // With a table refcount of 1 and a cluster refcount of 2, some other L2 table uses
                // the cluster too. Zeroing it in place would wipe the data seen there.
                const bool relocate = old_refcount > l2_refcount;
                const int64_t old_offset = offset;
                if (type == ZCOW2_CLUSTER_ZERO_PLAIN || relocate) {
                    if (type == ZCOW2_CLUSTER_ZERO_PLAIN && !bs->backing) {
                        // Unallocated reads as zeroes without a backing file.
                        set_l2_entry(l2_slice, j, 0);
                        l2_dirty = true;
                        continue;
                    }
                    offset = zcow2_alloc_clusters(bs, uint64_t(s->cluster_size));
                    if (offset < 0) {
                        ret = int(offset);
                        goto fail;
                    }
                    // Every sharer of the L2 table holds a reference.
                    if (l2_refcount > 1) {
                        // The allocation itself gave one reference. For a table shared by 3 users,
                        // 2 more are added.
                        ret = zcow2_update_cluster_refcount(bs, offset >> s->cluster_bits,
                                                            l2_refcount - 1, false,
                                                            ZCOW2_DISCARD_OTHER);
                        if (ret < 0) {
                            zcow2_free_clusters(bs, offset, s->cluster_size, ZCOW2_DISCARD_OTHER);
                            goto fail;
                        }
                    }
                }
                if (offset_into_cluster(s, offset)) {
                    int l2_index = int(slice) * s->l2_slice_size + j;
                    zcow2_signal_corruption(bs, true, -1, -1,
                                            "Cluster allocation offset %#" PRIx64
                                            " unaligned (L2 offset: %#" PRIx64 ", L2 index: %#x)",
                                            uint64_t(offset), l2_offset, unsigned(l2_index));
                    if (type == ZCOW2_CLUSTER_ZERO_PLAIN) {
                        zcow2_free_clusters(bs, offset, s->cluster_size, ZCOW2_DISCARD_ALWAYS);
                    }
                    ret = -EIO;
                    goto fail;
                }
                ret = zcow2_pre_write_overlap_check(bs, 0, offset, s->cluster_size);
                if (ret >= 0) {
                    ret = bdrv_pwrite_zeroes(bs->file, offset, s->cluster_size,
                                             BlockRequestFlags(0));
                }
                if (ret < 0) {
                    // Only a cluster allocated in this round is released; a preallocated one that
                    // was to be zeroed in place still belongs to its entry.
                    if (type == ZCOW2_CLUSTER_ZERO_PLAIN || relocate) {
                        zcow2_free_clusters(bs, offset, s->cluster_size, ZCOW2_DISCARD_ALWAYS);
                    }
                    goto fail;
                }
                if (relocate) {
                    // The views through this table no longer use the old one.
                    ret = zcow2_update_cluster_refcount(bs, old_offset >> s->cluster_bits,
                                                        l2_refcount, true, ZCOW2_DISCARD_OTHER);
                    if (ret < 0) {
                        zcow2_free_clusters(bs, offset, s->cluster_size, ZCOW2_DISCARD_ALWAYS);
                        goto fail;
                    }
                }
                // The cluster's own refcount decides, not the table's.
                {
                    uint64_t refcount = l2_refcount;
                    if (type == ZCOW2_CLUSTER_ZERO_ALLOC && !relocate) {
                        refcount = old_refcount;
                    }
                    // The copied flag may be set only for a refcount of exactly 1, otherwise a
                    // later write would overwrite shared data in place.
                    set_l2_entry(l2_slice, j,
                                 refcount == 1 ? uint64_t(offset) | ZCOW_OFLAG_COPIED
                                               : uint64_t(offset));
                }
                l2_dirty = true;
            }

            if (is_active_l1) {
                if (l2_dirty) {
                    zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
                    // The zeroes just written must be stable before the changed entries reach the
                    // disk. Otherwise a crash could expose the former contents of the clusters.
                    zcow2_cache_depends_on_flush(s->l2_table_cache);
                }
                zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
            } else if (l2_dirty) {
                ret = zcow2_pre_write_overlap_check(bs, ZCOW2_OL_INACTIVE_L2 | ZCOW2_OL_ACTIVE_L2,
                                                    int64_t(slice_offset), slice_size2);
                // Both kinds of L2 table are left out of the check, because a table reached from a
                // snapshot can also be in use by the active L1 table.
                if (ret < 0) {
                    goto fail;
                }
                ret = bdrv_pwrite(bs->file, int64_t(slice_offset), l2_slice, int(slice_size2));
                if (ret < 0) {
                    goto fail;
                }
            }
        }

        (*visited)++;
        if (status_cb) {
            status_cb(bs, *visited, total, cb_opaque);
        }
    }
    ret = 0;

// Success comes through here as well, since the private buffer has to be freed either way.
fail:
    if (l2_slice) {
        if (!is_active_l1) {
            zyva_vfree(l2_slice);
        } else {
            zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
        }
    }
    return ret;
}

} // namespace

int zcow2_expand_zero_clusters(BlockNode *bs, Zcow2StatusCB *status_cb, void *cb_opaque)
{
    Zcow2State *s = zcow2_state(bs);
    int64_t visited = 0;
    // Progress is counted in L1 entries, over the active table and the tables of the snapshots.
    int64_t total = s->l1_size;
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        total += s->snapshots[i].l1_size;
    }
    int ret = expand_zero_clusters_in_l1(bs, s->l1_table, s->l1_size, &visited, total, status_cb,
                                         cb_opaque);
    if (ret < 0) {
        return ret;
    }
    // Tables shared with snapshots are changed on disk directly.
    ret = zcow2_cache_empty(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }

    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        const ZCowSnapshot *sn = &s->snapshots[i];
        Error *local_err = nullptr;
        ret = zcow2_validate_table(bs, sn->l1_table_offset, sn->l1_size, sizeof(uint64_t),
                                   int64_t(ZCOW_MAX_SNAPSHOT_L1_SIZE), "Snapshot L1 table",
                                   &local_err);
        // The table's position and size come from the image, so they are checked before the size
        // is used for an allocation and a read.
        if (ret < 0) {
            error_report_err(local_err);
            return ret;
        }
        if (!sn->l1_size) {
            continue;
        }
        size_t l1_bytes = size_t(sn->l1_size) * sizeof(uint64_t);
        auto *l1_table = static_cast<uint64_t *>(g_try_malloc(l1_bytes));
        if (!l1_table) {
            return -ENOMEM;
        }
        ret = bdrv_pread(bs->file, int64_t(sn->l1_table_offset), l1_table, int(l1_bytes));
        if (ret >= 0) {
            // expand_zero_clusters_in_l1 expects host byte order. The copy is freed afterwards
            // without being written back, because the L2 tables are changed where they lie and the
            // L1 entries stay valid.
            for (uint32_t j = 0; j < sn->l1_size; j++) {
                l1_table[j] = __builtin_bswap64(l1_table[j]);
            }
            ret = expand_zero_clusters_in_l1(bs, l1_table, int(sn->l1_size), &visited, total,
                                             status_cb, cb_opaque);
        }
        g_free(l1_table);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}
