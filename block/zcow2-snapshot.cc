// zcow2 internal snapshots: the snapshot table, the refcount walk that adds
// or drops a snapshot's references and keeps the copied flags right, and
// the driver's five snapshot slots.
//
// Every change writes a whole new table to new clusters and switches the
// header in one 12-byte write; the old table is freed afterwards.  Creating
// takes references before the table names the snapshot, deleting drops the
// entry before its references, reverting takes the snapshot's references
// before overwriting the active L1 table: a crash in between leaves
// refcounts too high (leaks), never too low.
//
// The block layer calls the slots from the main loop with every node
// drained; they run in a coroutine of the node without the driver lock,
// since no other request of the node runs meanwhile.
#include "util/osdep.h"

#include <algorithm>
#include <climits>

#include "block/snapshot.h"
#include "block/zcow2.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/oslib.h"

namespace {

// Runs f() in a coroutine of bs's context and waits for it.
template <typename F> int run_in_coroutine(BlockNode *bs, F f)
{
    // A caller already in a coroutine runs f directly; the polling below is only for callers
    // outside one.
    if (zyva_in_coroutine()) {
        return f();
    }
    struct Ctx {
        F *f;
        int ret;
        bool done;
    } c{&f, 0, false};
    // The lambda captures nothing, so it converts to a plain function pointer and reaches f and
    // the result through opaque. c lives on this stack frame, which stays valid because the poll
    // below does not return before done is set.
    Coroutine *co = zyva_coroutine_create(
        [](void *opaque) {
            auto *c = static_cast<Ctx *>(opaque);
            c->ret = (*c->f)();
            c->done = true;
        },
        &c);
    bdrv_coroutine_enter(bs, co);
    // f may yield on I/O, in which case the enter above returns early and this loop runs the
    // node's events until the coroutine finishes. If f never yielded, done is already true and the
    // loop ends at once.
    bdrv_poll_while(bs, [&] { return !c.done; });
    return c.ret;
}

// Size in bytes. New snapshots record it, revert compares against it, and the table reader uses it
// for entries that store no disk size.
int64_t disk_size_of(BlockNode *bs)
{
    return bs->total_sectors * BDRV_SECTOR_SIZE;
}

// Frees only the two texts, not the struct. They are cleared so that a second call on the same
// entry does nothing.
void free_snapshot_texts(ZCowSnapshot *sn)
{
    g_free(sn->id_str);
    g_free(sn->name);
    sn->id_str = nullptr;
    sn->name = nullptr;
}

// Reads len bytes at offset into a new terminated text.
int read_text(BlockNode *bs, int64_t offset, size_t len, char **out)
{
    // The extra byte holds the terminator, so a length of 0 yields an empty string without any
    // read. *out is set on success only, and on failure nothing is left for the caller to free.
    char *text = static_cast<char *>(g_malloc(len + 1));
    if (len) {
        int ret = bdrv_pread(bs->file, offset, text, int(len));
        if (ret < 0) {
            g_free(text);
            return ret;
        }
    }
    text[len] = '\0';
    *out = text;
    return 0;
}

// Index of the first snapshot with that id and/or name, -1 when none.
int find_snapshot_by_id_and_name(BlockNode *bs, const char *id, const char *name)
{
    Zcow2State *s = zcow2_state(bs);
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        const ZCowSnapshot *sn = &s->snapshots[i];
        // With both given, one entry must match both. A null argument is not compared, and with
        // both null nothing matches and the result is -1.
        if (id && name) {
            if (!strcmp(sn->id_str, id) && !strcmp(sn->name, name)) {
                return int(i);
            }
        } else if (id) {
            if (!strcmp(sn->id_str, id)) {
                return int(i);
            }
        } else if (name) {
            if (!strcmp(sn->name, name)) {
                return int(i);
            }
        }
    }
    return -1;
}

// An id match wins over a name match: "2" finds the snapshot with id 2 even when an earlier entry
// is named "2".
int find_snapshot_by_id_or_name(BlockNode *bs, const char *id_or_name)
{
    int ret = find_snapshot_by_id_and_name(bs, id_or_name, nullptr);
    if (ret >= 0) {
        return ret;
    }
    return find_snapshot_by_id_and_name(bs, nullptr, id_or_name);
}

// One more than the largest numeric id; ids that are no number count as 0.
void find_new_snapshot_id(BlockNode *bs, char *id_str, size_t id_str_size)
{
    Zcow2State *s = zcow2_state(bs);
    // Ids "1", "7" and "abc" give "8". The maximum is kept in 64 bits so that adding one to the
    // largest 32-bit id, 4294967295, does not wrap to 0.
    uint64_t id_max = 0;
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        uint32_t id = 0;
        zyva_strtoul(s->snapshots[i].id_str, nullptr, 10, &id);
        id_max = std::max<uint64_t>(id_max, id);
    }
    snprintf(id_str, id_str_size, "%" PRIu64, id_max + 1);
}

int validate_snapshot_l1(BlockNode *bs, const ZCowSnapshot *sn, Error **errp)
{
    return zcow2_validate_table(bs, sn->l1_table_offset, sn->l1_size, sizeof(uint64_t),
                                int64_t(ZCOW_MAX_SNAPSHOT_L1_SIZE), "Snapshot L1 table", errp);
}

// For revert and delete, which change references.  Only a garbled entry
// names the active table: following it would drop the active image's
// references or free its table.  (A temporary load may name it again.)
int validate_snapshot_l1_apart(BlockNode *bs, const ZCowSnapshot *sn, Error **errp)
{
    // An equal offset would also make zcow2_update_snapshot_refcount walk the in-memory active
    // table instead of reading the snapshot's own from the file.
    if (sn->l1_table_offset == zcow2_state(bs)->l1_table_offset) {
        error_set_generic(errp, "Snapshot L1 table offset %#llx is the active L1 table's",
                          (unsigned long long)sn->l1_table_offset);
        return -EIO;
    }
    return validate_snapshot_l1(bs, sn, errp);
}

// Changes the refcount of every cluster a compressed entry's sectors touch.
int update_compressed_refcount(BlockNode *bs, uint64_t entry, int addend)
{
    Zcow2State *s = zcow2_state(bs);
    // The size field holds the number of 512-byte sectors less one, and the data may straddle a
    // cluster boundary. With 64 KiB clusters, a field of 2 and a start of 0xfe00 mean 3 sectors
    // ending at 0x103ff, so clusters 0 and 1 both change.
    uint64_t nb_csectors = ((entry >> s->csize_shift) & uint64_t(s->csize_mask)) + 1;
    uint64_t start = (entry & s->cluster_offset_mask) & ~511ULL;
    uint64_t last = start + nb_csectors * 512 - 1;
    for (uint64_t c = start >> s->cluster_bits; c <= last >> s->cluster_bits; c++) {
        // The call takes the size of the change and its direction separately, hence 1 and addend <
        // 0. If a later cluster fails, changes already made to earlier ones stay.
        int ret = zcow2_update_cluster_refcount(bs, int64_t(c), 1, addend < 0,
                                                ZCOW2_DISCARD_SNAPSHOT);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Walks one L2 table: changes the references of its clusters and fixes
// their copied flags.
int update_l2_refcounts(BlockNode *bs, uint64_t l2_offset, int addend)
{
    Zcow2State *s = zcow2_state(bs);
    // An L2 table fills one cluster but is cached in slices. With 64 KiB clusters and 512 entries
    // per slice, a slice is 4096 bytes and the table has 16 of them.
    unsigned slice_size2 = unsigned(s->l2_slice_size) * sizeof(uint64_t);
    unsigned n_slices = unsigned(s->cluster_size) / slice_size2;

    for (unsigned slice = 0; slice < n_slices; slice++) {
        uint64_t *l2_slice;
        // Each slice obtained here must be put back before leaving the iteration, so every error
        // return below does that first.
        int ret = zcow2_cache_get(bs, s->l2_table_cache, l2_offset + slice * slice_size2,
                                  reinterpret_cast<void **>(&l2_slice));
        if (ret < 0) {
            return ret;
        }
        for (int j = 0; j < s->l2_slice_size; j++) {
            // Entries are big-endian in the cache as on disk. The copied flag is stripped here and
            // set again below only if the refcount calls for it, so a stale flag disappears
            // whatever the entry's type.
            uint64_t old_entry = __builtin_bswap64(l2_slice[j]);
            uint64_t entry = old_entry & ~ZCOW_OFLAG_COPIED;
            uint64_t refcount = 0;

            switch (zcow2_get_cluster_type(entry)) {
            case ZCOW2_CLUSTER_COMPRESSED:
                // With addend 0 the walk only refreshes flags, and a compressed entry needs no
                // refcount access for that.
                if (addend != 0) {
                    ret = update_compressed_refcount(bs, entry, addend);
                    if (ret < 0) {
                        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
                        return ret;
                    }
                }
                // Compressed clusters never carry the copied flag.
                refcount = 2;
                break;
            case ZCOW2_CLUSTER_NORMAL:
            case ZCOW2_CLUSTER_ZERO_ALLOC: {
                uint64_t cluster = entry & L2E_OFFSET_MASK;
                if (offset_into_cluster(s, int64_t(cluster))) {
                    // The index within the whole table, for the message: entry 5 of slice 2 with
                    // 512-entry slices is 1029.
                    int l2_index = int(slice) * s->l2_slice_size + j;
                    zcow2_signal_corruption(bs, true, -1, -1,
                                            "Cluster allocation offset %#llx unaligned (L2 "
                                            "offset: %#llx, L2 index: %#x)",
                                            (unsigned long long)cluster,
                                            (unsigned long long)l2_offset, unsigned(l2_index));
                    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
                    return -EIO;
                }
                int64_t cluster_index = int64_t(cluster >> s->cluster_bits);
                g_assert(cluster_index);
                if (addend != 0) {
                    ret = zcow2_update_cluster_refcount(bs, cluster_index, 1, addend < 0,
                                                        ZCOW2_DISCARD_SNAPSHOT);
                }
                // With addend 0, ret is still non-negative from the earlier calls, so the lookup
                // runs. It must follow the update, because the flag depends on the new count.
                if (ret >= 0) {
                    ret = zcow2_get_refcount(bs, cluster_index, &refcount);
                }
                if (ret < 0) {
                    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
                    return ret;
                }
                break;
            }
            case ZCOW2_CLUSTER_ZERO_PLAIN:
            case ZCOW2_CLUSTER_UNALLOCATED:
                break;
            }

            // Only a refcount of exactly 1 permits the flag. With addend 1 a cluster going from 1
            // to 2 loses it; with addend -1 one going from 2 to 1 gains it. Compressed entries use
            // 2 merely as a value other than 1, and entries without a cluster keep 0.
            if (refcount == 1) {
                entry |= ZCOW_OFLAG_COPIED;
            }
            // Unchanged entries do not dirty the slice, so a refresh of a table whose flags are
            // already right writes no L2 data.
            if (entry != old_entry) {
                // When references were added, the refcount blocks have to be written before this
                // L2 slice, so that the changed entries do not reach the disk ahead of the counts
                // they rely on.
                if (addend > 0) {
                    zcow2_cache_set_dependency(bs, s->l2_table_cache, s->refcount_block_cache);
                }
                l2_slice[j] = __builtin_bswap64(entry);
                zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
            }
        }
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    }
    return 0;
}

// The table comes in host byte order and is swapped in place for the write. It is swapped back
// even when the write fails, since it may be the live s->l1_table, which must not be used by
// anyone in between.
int write_l1_table(BlockNode *bs, int64_t offset, uint64_t *table, int entries)
{
    for (int i = 0; i < entries; i++) {
        table[i] = __builtin_bswap64(table[i]);
    }
    int ret = bdrv_pwrite_sync(bs->file, offset, table, entries * int(sizeof(uint64_t)));
    for (int i = 0; i < entries; i++) {
        table[i] = __builtin_bswap64(table[i]);
    }
    return ret < 0 ? ret : 0;
}

// ---- The slots, in a coroutine ----

int snapshot_create_co(BlockNode *bs, BlockSnapshotInfo *sn_info)
{
    Zcow2State *s = zcow2_state(bs);
    ZCowSnapshot sn = {};
    uint64_t *l1_table = nullptr;
    int ret;

    if (s->nb_snapshots >= unsigned(ZCOW_MAX_SNAPSHOTS)) {
        return -EFBIG;
    }
    // The id goes into the caller's structure, which is how the caller learns it.
    find_new_snapshot_id(bs, sn_info->id_str, sizeof(sn_info->id_str));
    // Ids have to be unique, since a lookup by id stops at the first match and would never reach a
    // second one.
    if (find_snapshot_by_id_and_name(bs, sn_info->id_str, nullptr) >= 0) {
        return -EEXIST;
    }

    // sn owns both texts until the new table is written; every failure up to then frees them at
    // the fail label.
    sn.id_str = g_strdup(sn_info->id_str);
    sn.name = g_strdup(sn_info->name);
    sn.disk_size = uint64_t(disk_size_of(bs));
    sn.vm_state_size = sn_info->vm_state_size;
    sn.date_sec = sn_info->date_sec;
    sn.date_nsec = sn_info->date_nsec;
    sn.vm_clock_nsec = sn_info->vm_clock_nsec;

    // A copy of the active L1 table.
    int64_t l1_bytes = int64_t(s->l1_size) * int64_t(sizeof(uint64_t));
    int64_t l1_offset = zcow2_alloc_clusters(bs, uint64_t(l1_bytes));
    if (l1_offset < 0) {
        ret = int(l1_offset);
        goto fail;
    }
    sn.l1_table_offset = uint64_t(l1_offset);
    sn.l1_size = uint32_t(s->l1_size);

    // g_try_malloc returns null for a size of 0, so at least 8 bytes are requested to let null
    // mean only that memory ran out.
    l1_table = static_cast<uint64_t *>(g_try_malloc(size_t(std::max<int64_t>(l1_bytes, 8))));
    if (!l1_table) {
        ret = -ENOMEM;
        goto fail;
    }
    // This copies the table before the walk below clears copied flags in the active one, so the
    // copy may still carry them. Revert recomputes the flags after loading such a table.
    for (int i = 0; i < s->l1_size; i++) {
        l1_table[i] = __builtin_bswap64(s->l1_table[i]);
    }
    // The 0 exempts no metadata area from the check, as these clusters are newly allocated. Revert
    // passes ZCOW2_OL_ACTIVE_L1 instead, because it overwrites the active table on purpose.
    ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(sn.l1_table_offset), l1_bytes);
    if (ret < 0) {
        goto fail;
    }
    if (l1_bytes) {
        ret = bdrv_pwrite(bs->file, int64_t(sn.l1_table_offset), l1_table, int(l1_bytes));
        if (ret < 0) {
            goto fail;
        }
    }
    g_free(l1_table);
    // Cleared because the fail label frees it again on later errors.
    l1_table = nullptr;

    // Every cluster the active image uses is now shared with the snapshot.
    ret = zcow2_update_snapshot_refcount(bs, int64_t(s->l1_table_offset), s->l1_size, 1);
    // The walk has to succeed before the table may name the snapshot; otherwise a later write
    // could change, in place, clusters the snapshot relies on.
    if (ret < 0) {
        goto fail;
    }

    {
        ZCowSnapshot *old_snapshots = s->snapshots;
        auto *new_snapshots = g_new(ZCowSnapshot, s->nb_snapshots + 1);
        // memcpy must not be given a null pointer even for 0 bytes, and the old array may be null
        // when there are no snapshots yet.
        if (s->nb_snapshots) {
            memcpy(new_snapshots, old_snapshots, s->nb_snapshots * sizeof(ZCowSnapshot));
        }
        new_snapshots[s->nb_snapshots] = sn;
        // zcow2_write_snapshots serializes s->snapshots, so the enlarged array is installed before
        // the call. The old array is kept until the write succeeds, to be put back if it fails.
        s->snapshots = new_snapshots;
        s->nb_snapshots++;
        ret = zcow2_write_snapshots(bs);
        if (ret < 0) {
            // Only the array is freed: its entries share their text pointers with the old array,
            // and the new entry's texts are freed through sn at the fail label.
            g_free(s->snapshots);
            s->snapshots = old_snapshots;
            s->nb_snapshots--;
            goto fail;
        }
        // The texts now belong to the new array, so just the old array itself goes.
        g_free(old_snapshots);
    }

    // The snapshot holds the VM state now; the active image need not copy
    // it on the next write.
    zcow2_cluster_discard(bs, uint64_t(zcow2_vm_state_offset(s)),
                          ROUND_UP(sn.vm_state_size, uint64_t(s->cluster_size)),
                          ZCOW2_DISCARD_NEVER, false);
    return 0;

fail:
    // Clusters allocated for the L1 copy stay allocated (a leak at worst).
    g_free(l1_table);
    free_snapshot_texts(&sn);
    return ret;
}

int snapshot_goto_co(BlockNode *bs, const char *snapshot_id)
{
    Zcow2State *s = zcow2_state(bs);
    Error *local_err = nullptr;
    int ret;

    int idx = find_snapshot_by_id_or_name(bs, snapshot_id);
    if (idx < 0) {
        return -ENOENT;
    }
    ZCowSnapshot *sn = &s->snapshots[idx];

    ret = validate_snapshot_l1_apart(bs, sn, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        return ret;
    }
    // Revert does not resize the node. An entry that stored no disk size was given the node's size
    // when the table was read.
    if (sn->disk_size != uint64_t(disk_size_of(bs))) {
        error_report("zcow2: Loading snapshots with different disk size is not implemented");
        return -ENOTSUP;
    }

    // The active table must have room for all the snapshot's entries, since its clusters are
    // overwritten in place. The sizes below are computed afterwards because growing can change
    // s->l1_size.
    ret = zcow2_grow_l1_table(bs, sn->l1_size, true);
    if (ret < 0) {
        return ret;
    }

    // The snapshot's table, padded with zeroes to the active table's size.
    size_t cur_l1_bytes = size_t(s->l1_size) * sizeof(uint64_t);
    // If the snapshot has 4 entries and the active table 16, the buffer is 128 bytes: 32 are read
    // and the other 96 stay zero, which unmaps whatever the active table held there.
    auto *sn_l1_table =
        static_cast<uint64_t *>(g_try_malloc0(std::max<size_t>(cur_l1_bytes, sizeof(uint64_t))));
    if (!sn_l1_table) {
        return -ENOMEM;
    }
    if (sn->l1_size) {
        ret = bdrv_pread(bs->file, int64_t(sn->l1_table_offset), sn_l1_table,
                         int(sn->l1_size * sizeof(uint64_t)));
        if (ret < 0) {
            goto fail;
        }
    }

    // The new active state's references first...
    ret = zcow2_update_snapshot_refcount(bs, int64_t(sn->l1_table_offset), int(sn->l1_size), 1);
    // Adding before dropping keeps shared clusters alive: one used by both states goes from 2 to 3
    // and back to 2. In the other order, a count could reach 0 while the snapshot's table is still
    // about to need the cluster.
    if (ret < 0) {
        goto fail;
    }
    ret = zcow2_pre_write_overlap_check(bs, ZCOW2_OL_ACTIVE_L1, int64_t(s->l1_table_offset),
                                        int64_t(cur_l1_bytes));
    if (ret < 0) {
        goto fail;
    }
    // The write is synchronous so that the new table is on disk before the old state's references
    // are dropped.
    if (cur_l1_bytes) {
        ret = bdrv_pwrite_sync(bs->file, int64_t(s->l1_table_offset), sn_l1_table,
                               int(cur_l1_bytes));
        if (ret < 0) {
            goto fail;
        }
    }

    // ...then the old one's go: the in-memory table still names them.
    ret = zcow2_update_snapshot_refcount(bs, int64_t(s->l1_table_offset), s->l1_size, -1);
    // This happens even if dropping the references failed: the file already holds the new table,
    // and memory must agree with it.
    for (int i = 0; i < s->l1_size; i++) {
        s->l1_table[i] = __builtin_bswap64(sn_l1_table[i]);
    }
    if (ret < 0) {
        goto fail;
    }

    // The copied flags of the new active state.
    ret = zcow2_update_snapshot_refcount(bs, int64_t(s->l1_table_offset), s->l1_size, 0);

// Success arrives here too, with ret from the last walk.
fail:
    g_free(sn_l1_table);
    return ret < 0 ? ret : 0;
}

int snapshot_delete_co(BlockNode *bs, const char *snapshot_id, const char *name, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    int ret;

    int idx = find_snapshot_by_id_and_name(bs, snapshot_id, name);
    if (idx < 0) {
        error_set_generic(errp, "Can't find the snapshot");
        return -ENOENT;
    }
    // A copy, because the memmove below overwrites the slot. Its L1 offset and size are needed
    // after the entry is gone.
    ZCowSnapshot sn = s->snapshots[idx];

    // Checked before anything changes, so a refused entry leaves the list and the file as they
    // were.
    ret = validate_snapshot_l1_apart(bs, &sn, errp);
    if (ret < 0) {
        return ret;
    }

    // The entry goes first, its references after.
    memmove(s->snapshots + idx, s->snapshots + idx + 1,
            (s->nb_snapshots - unsigned(idx) - 1) * sizeof(ZCowSnapshot));
    // Lowered before the write, which serializes exactly nb_snapshots entries. Deleting index 1 of
    // 4 has just moved two entries down and leaves 3.
    s->nb_snapshots--;
    ret = zcow2_write_snapshots(bs);
    // The array no longer refers to these texts, so this copy is their last holder. The L1 fields
    // of sn remain usable.
    free_snapshot_texts(&sn);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Failed to remove snapshot from snapshot list");
        return ret;
    }

    // From here on a failure only leaks clusters.
    ret = zcow2_update_snapshot_refcount(bs, int64_t(sn.l1_table_offset), int(sn.l1_size), -1);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Failed to free the cluster and L1 table");
        return ret;
    }
    // The L1 table's clusters go last, as the walk above reads the table from them.
    zcow2_free_clusters(bs, int64_t(sn.l1_table_offset),
                        int64_t(sn.l1_size) * int64_t(sizeof(uint64_t)), ZCOW2_DISCARD_SNAPSHOT);

    // Clusters the active image alone uses now get their copied flags.
    ret = zcow2_update_snapshot_refcount(bs, int64_t(s->l1_table_offset), s->l1_size, 0);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Failed to update snapshot status in disk");
        return ret;
    }
    return 0;
}

int snapshot_load_tmp_co(BlockNode *bs, const char *snapshot_id, const char *name, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    // No references are taken for the loaded table, so writing through it could modify clusters
    // that belong to the snapshot.
    g_assert(bs->read_only);

    int idx = find_snapshot_by_id_and_name(bs, snapshot_id, name);
    if (idx < 0) {
        error_set_generic(errp, "Can't find snapshot");
        return -ENOENT;
    }
    ZCowSnapshot *sn = &s->snapshots[idx];

    int ret = validate_snapshot_l1(bs, sn, errp);
    if (ret < 0) {
        return ret;
    }

    size_t new_l1_bytes = size_t(sn->l1_size) * sizeof(uint64_t);
    // Rounded up to whole 512-byte sectors and never zero: 0 or 3 entries take 512 bytes, 100
    // entries (800 bytes) take 1024.
    size_t alloc_bytes = std::max<size_t>(ROUND_UP(new_l1_bytes, 512), 512);
    auto *new_l1_table =
        static_cast<uint64_t *>(zyva_try_memalign(bdrv_opt_mem_align(bs->file->bs), alloc_bytes));
    if (!new_l1_table) {
        return -ENOMEM;
    }
    memset(new_l1_table, 0, alloc_bytes);
    if (new_l1_bytes) {
        ret = bdrv_pread(bs->file, int64_t(sn->l1_table_offset), new_l1_table, int(new_l1_bytes));
        if (ret < 0) {
            error_set_generic(errp, "Failed to read l1 table for snapshot");
            zyva_vfree(new_l1_table);
            return ret;
        }
    }

    // Nothing is written: the node shows the snapshot until it is closed.
    zyva_vfree(s->l1_table);
    // The previous table is given up only after the read succeeded, so any earlier failure leaves
    // the node showing what it showed before.
    s->l1_size = int(sn->l1_size);
    s->l1_table_offset = sn->l1_table_offset;
    s->l1_table = new_l1_table;
    for (int i = 0; i < s->l1_size; i++) {
        s->l1_table[i] = __builtin_bswap64(s->l1_table[i]);
    }
    return 0;
}

} // namespace

// ---- The snapshot table ----

void zcow2_free_snapshots(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    // The array may be null while the count is not, for instance when the count is known but the
    // table has not been read. Entries a failed read never reached have null texts, which g_free
    // accepts.
    for (unsigned i = 0; i < s->nb_snapshots && s->snapshots; i++) {
        free_snapshot_texts(&s->snapshots[i]);
    }
    g_free(s->snapshots);
    s->snapshots = nullptr;
    s->nb_snapshots = 0;
}

int zcow2_read_snapshots(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    int ret;

    // The count and s->snapshots_offset must be set before the call; this function fills in the
    // array and s->snapshots_size.
    if (!s->nb_snapshots) {
        s->snapshots = nullptr;
        s->snapshots_size = 0;
        return 0;
    }

    // Whatever the table says, it may not reach past this, nor past the
    // end of the file (where a garbled offset would read zeroes).
    int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        return int(file_length);
    }
    const uint64_t limit = s->snapshots_offset + ZCOW_MAX_SNAPSHOTS_TABLE_SIZE;
    uint64_t offset = s->snapshots_offset;
    // Zeroed so that the fail path can free entries that were not filled in yet.
    s->snapshots = g_new0(ZCowSnapshot, s->nb_snapshots);

    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        ZCowSnapshot *sn = &s->snapshots[i];
        uint8_t h[ZCOW2_SNAPSHOT_HEADER_SIZE];
        uint8_t extra[ZCOW2_SNAPSHOT_EXTRA_SIZE] = {};

        // Entries start on 8-byte boundaries: one ending at 1003 is followed by one at 1008.
        offset = ROUND_UP(offset, 8);
        if (offset + sizeof(h) > limit) {
            // The entry would start past the limit: offset stays within
            // it, so limit - offset below cannot wrap.
            ret = -EFBIG;
            goto fail;
        }
        if (offset + sizeof(h) > uint64_t(file_length)) {
            ret = -EINVAL;
            goto fail;
        }
        ret = bdrv_pread(bs->file, int64_t(offset), h, sizeof(h));
        if (ret < 0) {
            goto fail;
        }
        offset += sizeof(h);

        // The fixed part is big-endian and packed, so each field is picked out by its byte offset.
        sn->l1_table_offset = zc_be64(h + 0);
        sn->l1_size = zc_be32(h + 8);
        uint16_t id_str_size = zc_be16(h + 12);
        uint16_t name_size = zc_be16(h + 14);
        sn->date_sec = zc_be32(h + 16);
        sn->date_nsec = zc_be32(h + 20);
        sn->vm_clock_nsec = zc_be64(h + 24);
        sn->vm_state_size = zc_be32(h + 32);
        uint32_t extra_data_size = zc_be32(h + 36);

        // Refused before anything past the limits is read.
        uint64_t rest = uint64_t(extra_data_size) + id_str_size + name_size;
        // The sum is taken in 64 bits, as a 32-bit extra size plus two 16-bit lengths could
        // overflow 32 bits.
        if (rest > limit - offset) {
            ret = -EFBIG;
            goto fail;
        }
        if (offset + rest > uint64_t(file_length)) {
            ret = -EINVAL;
            goto fail;
        }

        // Extra data longer than the fields known here is read only in part.
        uint32_t extra_read = std::min<uint32_t>(extra_data_size, sizeof(extra));
        if (extra_read) {
            ret = bdrv_pread(bs->file, int64_t(offset), extra, int(extra_read));
            if (ret < 0) {
                goto fail;
            }
        }
        // The full stored size is skipped, not just the part read, because the id text follows all
        // of the extra data.
        offset += extra_data_size;
        // Older or shorter entries lack some of these fields. With 8 bytes of extra data the
        // 64-bit VM state size replaces the 32-bit one and the disk size falls back to the node's;
        // with 16 or more both come from the entry.
        if (extra_data_size >= 8) {
            sn->vm_state_size = zc_be64(extra);
        }
        sn->disk_size = extra_data_size >= 16 ? zc_be64(extra + 8) : uint64_t(disk_size_of(bs));

        // The text is stored in the entry at once, so if reading the name fails, the id is freed
        // with the rest of the array.
        ret = read_text(bs, int64_t(offset), id_str_size, &sn->id_str);
        if (ret < 0) {
            goto fail;
        }
        offset += id_str_size;
        ret = read_text(bs, int64_t(offset), name_size, &sn->name);
        if (ret < 0) {
            goto fail;
        }
        offset += name_size;
    }

    // Holds because the checks above keep offset within limit, so the difference is at most
    // ZCOW_MAX_SNAPSHOTS_TABLE_SIZE.
    g_assert(offset - s->snapshots_offset <= INT_MAX);
    s->snapshots_size = int(offset - s->snapshots_offset);
    return 0;

fail:
    // This also sets the count to 0, so after a failure the node appears to have no snapshots.
    zcow2_free_snapshots(bs);
    return ret;
}

int zcow2_write_snapshots(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    // Remembered so that the old table can be freed once the header names the new one.
    uint64_t old_offset = s->snapshots_offset;
    int old_size = s->snapshots_size;
    int64_t table_offset = 0;
    uint64_t offset = 0;
    int ret;

    // This pass only measures, and must follow the same layout as the writing pass below. It
    // starts from 0 where the other starts from a cluster boundary, which gives the same padding.
    // A 61-byte first entry puts the second at 64.
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        const ZCowSnapshot *sn = &s->snapshots[i];
        offset = ROUND_UP(offset, 8);
        offset += ZCOW2_SNAPSHOT_HEADER_SIZE + ZCOW2_SNAPSHOT_EXTRA_SIZE + strlen(sn->id_str) +
                  strlen(sn->name);
        // The same limit as in zcow2_read_snapshots, so a table that could not be read back is not
        // written. Nothing is allocated yet, hence the plain return.
        if (offset > ZCOW_MAX_SNAPSHOTS_TABLE_SIZE) {
            return -EFBIG;
        }
    }
    g_assert(offset <= INT_MAX);
    int table_size = int(offset);

    table_offset = zcow2_alloc_clusters(bs, uint64_t(table_size));
    if (table_offset < 0) {
        return int(table_offset);
    }
    // The new clusters' refcounts reach the disk first.
    ret = bdrv_flush(bs);
    if (ret < 0) {
        goto fail;
    }
    ret = zcow2_pre_write_overlap_check(bs, 0, table_offset, table_size);
    if (ret < 0) {
        goto fail;
    }

    offset = uint64_t(table_offset);
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        const ZCowSnapshot *sn = &s->snapshots[i];
        size_t id_str_size = strlen(sn->id_str);
        size_t name_size = strlen(sn->name);
        // The lengths are stored in 16 bits; a longer text would be cut in the header and misplace
        // everything after it.
        g_assert(id_str_size <= UINT16_MAX && name_size <= UINT16_MAX);

        uint8_t h[ZCOW2_SNAPSHOT_HEADER_SIZE + ZCOW2_SNAPSHOT_EXTRA_SIZE] = {};
        zc_put_be64(h + 0, sn->l1_table_offset);
        zc_put_be32(h + 8, sn->l1_size);
        zc_put_be16(h + 12, uint16_t(id_str_size));
        zc_put_be16(h + 14, uint16_t(name_size));
        zc_put_be32(h + 16, sn->date_sec);
        zc_put_be32(h + 20, sn->date_nsec);
        zc_put_be64(h + 24, sn->vm_clock_nsec);
        // A state too large for 32 bits is found in the extra data only.
        zc_put_be32(h + 32, sn->vm_state_size > UINT32_MAX ? 0 : uint32_t(sn->vm_state_size));
        // The extra data is always written in this form. A VM state of 5 GiB is stored as 0 in the
        // 32-bit field and in full at offset 40, where the reader prefers it.
        zc_put_be32(h + 36, ZCOW2_SNAPSHOT_EXTRA_SIZE);
        zc_put_be64(h + 40, sn->vm_state_size);
        zc_put_be64(h + 48, sn->disk_size);

        offset = ROUND_UP(offset, 8);
        ret = bdrv_pwrite(bs->file, int64_t(offset), h, ZCOW2_SNAPSHOT_HEADER_SIZE);
        if (ret < 0) {
            goto fail;
        }
        offset += ZCOW2_SNAPSHOT_HEADER_SIZE;
        ret = bdrv_pwrite(bs->file, int64_t(offset), h + ZCOW2_SNAPSHOT_HEADER_SIZE,
                          ZCOW2_SNAPSHOT_EXTRA_SIZE);
        if (ret < 0) {
            goto fail;
        }
        offset += ZCOW2_SNAPSHOT_EXTRA_SIZE;
        if (id_str_size) {
            ret = bdrv_pwrite(bs->file, int64_t(offset), sn->id_str, int(id_str_size));
            if (ret < 0) {
                goto fail;
            }
        }
        offset += id_str_size;
        if (name_size) {
            ret = bdrv_pwrite(bs->file, int64_t(offset), sn->name, int(name_size));
            if (ret < 0) {
                goto fail;
            }
        }
        offset += name_size;
    }

    // The table is on disk before the header names it.
    ret = bdrv_flush(bs);
    if (ret < 0) {
        goto fail;
    }
    {
        // The count and the offset are adjacent in the header and go out together, so the new
        // count is not paired with the old table by a separate write.
        uint8_t data[12];
        zc_put_be32(data, s->nb_snapshots);
        zc_put_be64(data + 4, uint64_t(table_offset));
        ret = bdrv_pwrite_sync(bs->file, ZH_NB_SNAPSHOTS, data, sizeof(data));
        if (ret < 0) {
            goto fail;
        }
    }

    // Until here s->snapshots_offset and s->snapshots_size describe the old table, which stays
    // valid on any earlier failure. Its clusters may be reused only now that the header no longer
    // points at them.
    zcow2_free_clusters(bs, int64_t(old_offset), old_size, ZCOW2_DISCARD_SNAPSHOT);
    s->snapshots_offset = uint64_t(table_offset);
    s->snapshots_size = table_size;
    return 0;

fail:
    // table_offset is positive only after a successful allocation, and the new clusters are then
    // returned.
    if (table_offset > 0) {
        zcow2_free_clusters(bs, table_offset, table_size, ZCOW2_DISCARD_ALWAYS);
    }
    return ret;
}

int zcow2_update_snapshot_refcount(BlockNode *bs, int64_t l1_table_offset, int l1_size,
                                   int addend)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t *l1_table = nullptr;
    bool l1_allocated = false;
    bool l1_modified = false;
    int ret = 0;

    g_assert(addend >= -1 && addend <= 1);
    // Discards of clusters freed during the walk are collected rather than issued at once. They
    // are handled after the flush at the end, when the outcome is known.
    s->cache_discards = true;

    // The offset decides which table is walked. The active one is taken from memory, already in
    // host order; revert depends on this, as its file copy has been overwritten by the time the
    // old references are dropped.
    if (uint64_t(l1_table_offset) != s->l1_table_offset) {
        size_t l1_bytes = size_t(l1_size) * sizeof(uint64_t);
        // Zeroed and never of size 0, so null can only mean that the allocation failed.
        l1_table = static_cast<uint64_t *>(g_try_malloc0(std::max<size_t>(ROUND_UP(l1_bytes, 512), 512)));
        if (!l1_table) {
            ret = -ENOMEM;
            goto fail;
        }
        l1_allocated = true;
        if (l1_bytes) {
            ret = bdrv_pread(bs->file, l1_table_offset, l1_table, int(l1_bytes));
            if (ret < 0) {
                goto fail;
            }
        }
        for (int i = 0; i < l1_size; i++) {
            l1_table[i] = __builtin_bswap64(l1_table[i]);
        }
    } else {
        // For the active table the caller must pass s->l1_size, as both the walk and the
        // write-back cover the whole table.
        g_assert(l1_size == s->l1_size);
        l1_table = s->l1_table;
    }

    for (int i = 0; i < l1_size; i++) {
        uint64_t old_l2_offset = l1_table[i];
        // The mask removes the copied flag too, so it returns only if the refcount found below is
        // 1. An entry with no offset has no L2 table and is skipped.
        uint64_t l2_offset = old_l2_offset & L1E_OFFSET_MASK;
        if (!l2_offset) {
            continue;
        }
        if (offset_into_cluster(s, int64_t(l2_offset))) {
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "L2 table offset %#llx unaligned (L1 index: %#x)",
                                    (unsigned long long)l2_offset, unsigned(i));
            ret = -EIO;
            goto fail;
        }
        // The L2 table's contents are handled before its own refcount: with addend -1 that
        // refcount may drop to 0 and free the cluster the entries are read from.
        ret = update_l2_refcounts(bs, l2_offset, addend);
        if (ret < 0) {
            goto fail;
        }

        int64_t l2_index = int64_t(l2_offset >> s->cluster_bits);
        if (addend != 0) {
            ret = zcow2_update_cluster_refcount(bs, l2_index, 1, addend < 0,
                                                ZCOW2_DISCARD_SNAPSHOT);
            if (ret < 0) {
                goto fail;
            }
        }
        uint64_t refcount;
        ret = zcow2_get_refcount(bs, l2_index, &refcount);
        if (ret < 0) {
            goto fail;
        }
        // The same rule as for data clusters, here for the L2 table itself: the flag says that no
        // other L1 table refers to it.
        if (refcount == 1) {
            l2_offset |= ZCOW_OFLAG_COPIED;
        }
        if (l2_offset != old_l2_offset) {
            l1_table[i] = l2_offset;
            l1_modified = true;
        }
    }

    // The changed refcounts and L2 entries reach the disk before the L1 table is written back and
    // before collected discards are handled.
    ret = bdrv_flush(bs);

fail:
    // Errors pass through here as well, so the flag is always reset and the collected discards are
    // dealt with according to ret.
    s->cache_discards = false;
    zcow2_process_discards(bs, ret);

    // A table about to be deleted (addend -1) is not written back.
    if (ret >= 0 && addend >= 0 && l1_modified) {
        ret = write_l1_table(bs, l1_table_offset, l1_table, l1_size);
    }
    // Only a table read from the file is freed; the active one belongs to s.
    if (l1_allocated) {
        g_free(l1_table);
    }
    return ret < 0 ? ret : 0;
}

// ---- The driver's slots ----

int zcow2_snapshot_create(BlockNode *bs, BlockSnapshotInfo *sn_info)
{
    // Capturing by reference works in these slots because run_in_coroutine does not return before
    // the lambda has finished.
    return run_in_coroutine(bs, [&] { return snapshot_create_co(bs, sn_info); });
}

int zcow2_snapshot_goto(BlockNode *bs, const char *snapshot_id)
{
    return run_in_coroutine(bs, [&] { return snapshot_goto_co(bs, snapshot_id); });
}

int zcow2_snapshot_delete(BlockNode *bs, const char *snapshot_id, const char *name, Error **errp)
{
    // Either the id or the name may be null; the lookup then uses the other one alone.
    return run_in_coroutine(bs, [&] { return snapshot_delete_co(bs, snapshot_id, name, errp); });
}

int zcow2_snapshot_load_tmp(BlockNode *bs, const char *snapshot_id, const char *name,
                            Error **errp)
{
    return run_in_coroutine(bs,
                            [&] { return snapshot_load_tmp_co(bs, snapshot_id, name, errp); });
}

int zcow2_snapshot_list(BlockNode *bs, BlockSnapshotInfo **psn_info)
{
    // No coroutine is needed, as the list is built from memory without any I/O.
    Zcow2State *s = zcow2_state(bs);
    if (!s->nb_snapshots) {
        *psn_info = nullptr;
        return 0;
    }
    // The array passes to the caller, which has to free it; with no snapshots there is none and
    // the caller gets null.
    auto *sn_tab = g_new0(BlockSnapshotInfo, s->nb_snapshots);
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        const ZCowSnapshot *sn = &s->snapshots[i];
        BlockSnapshotInfo *info = &sn_tab[i];
        // Longer texts are cut to the fixed-size fields and still terminated, so a listed name can
        // be shorter than the stored one.
        g_strlcpy(info->id_str, sn->id_str, sizeof(info->id_str));
        g_strlcpy(info->name, sn->name, sizeof(info->name));
        info->vm_state_size = sn->vm_state_size;
        info->date_sec = sn->date_sec;
        info->date_nsec = sn->date_nsec;
        info->vm_clock_nsec = sn->vm_clock_nsec;
    }
    *psn_info = sn_tab;
    return int(s->nb_snapshots);
}
