// Block queries: the records that "query-block", "query-blockstats" and
// "query-named-block-nodes" return, built from backends and nodes.
#include "util/osdep.h"

#include "block/block-info.h"

#include <cstring>
#include <string>

#include "block/accounting.h"
#include "block/aio.h"
#include "block/block-backend.h"
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"
#include "block/throttle-groups.h"
#include "block/write-threshold.h"
#include "util/error.h"
#include "util/throttle.h"
#include "zapi-gen/zapi-commands-block-core.h"

namespace {

// Implicit filter nodes that a job inserted are skipped to reach the image.
BlockNode *skip_implicit(BlockNode *bs)
{
    // A null node or one without a driver is returned as it is. An implicit filter must have a
    // backing node, otherwise the assertion fires, so a non-null argument never comes back as
    // null.
    while (bs && bs->drv && bs->implicit) {
        bs = bs->backing ? bs->backing->bs : nullptr;
        g_assert(bs);
    }
    return bs;
}

// Appends in constant time and keeps the order. *tail is the address of the slot that ends the
// list: the new element is stored there, then *tail moves to the element's own next field. g_new0
// leaves that field null, so the list is terminated after every call. The element stores the value
// pointer itself, not a copy.
template <typename List, typename T> void list_append(List ***tail, T *value)
{
    auto *e = g_new0(List, 1);
    e->value = value;
    **tail = e;
    *tail = &e->next;
}

// Copies n numbers into a new list in the same order. With n of 0 the result is null, which is the
// empty list.
uint64List *u64_list(const uint64_t *v, int n)
{
    uint64List *head = nullptr;
    uint64List **tail = &head;
    for (int i = 0; i < n; i++) {
        auto *e = g_new0(uint64List, 1);
        e->value = v[i];
        *tail = e;
        tail = &e->next;
    }
    return head;
}

// Copies the throttle group's limits into info. Without a throttle state it returns early and the
// fields keep the zeros and unset flags they were allocated with.
void fill_throttle(BlockDeviceInfo *info, BlockBackend *blk)
{
    ThrottleGroupMember *tgm = &blk_get_public(blk)->throttle_group_member;
    if (!tgm->throttle_state) {
        return;
    }
    ThrottleConfig cfg;
    throttle_group_get_config(tgm, &cfg);
    // This table and max below are both indexed with the bucket number, so their rows must stay in
    // the order of cfg.buckets and cover BUCKETS_COUNT entries. A swapped row would report one
    // limit under another's name.
    int64_t *avg[] = {&info->bps,  &info->bps_rd,  &info->bps_wr,
                      &info->iops, &info->iops_rd, &info->iops_wr};
    // Pairs each burst limit and its length with their presence flags, so that one loop can fill
    // all the buckets.
    struct Max {
        bool *has;
        int64_t *value;
        bool *has_len;
        int64_t *len;
    } max[] = {
        {&info->has_bps_max, &info->bps_max, &info->has_bps_max_length, &info->bps_max_length},
        {&info->has_bps_rd_max, &info->bps_rd_max, &info->has_bps_rd_max_length,
         &info->bps_rd_max_length},
        {&info->has_bps_wr_max, &info->bps_wr_max, &info->has_bps_wr_max_length,
         &info->bps_wr_max_length},
        {&info->has_iops_max, &info->iops_max, &info->has_iops_max_length, &info->iops_max_length},
        {&info->has_iops_rd_max, &info->iops_rd_max, &info->has_iops_rd_max_length,
         &info->iops_rd_max_length},
        {&info->has_iops_wr_max, &info->iops_wr_max, &info->has_iops_wr_max_length,
         &info->iops_wr_max_length},
    };
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        *avg[i] = int64_t(cfg.buckets[i].avg);
        // A maximum of 0 means that no burst limit is set. Both flags then stay false and the
        // burst length is not reported either.
        if (cfg.buckets[i].max) {
            *max[i].has = *max[i].has_len = true;
            *max[i].value = int64_t(cfg.buckets[i].max);
            *max[i].len = int64_t(cfg.buckets[i].burst_length);
        }
    }
    info->has_iops_size = cfg.op_size != 0;
    info->iops_size = int64_t(cfg.op_size);
    info->has_group = true;
    info->group = g_strdup(throttle_group_get_name(tgm));
}

// Builds the statistics of a node and, by recursion, of the nodes below it. With blk_level set,
// implicit filters are skipped and both the file and the backing child are followed. Without it
// the node is reported as it is and just the file child is followed.
BlockStats *stats_of_node(BlockNode *bs, bool blk_level)
{
    auto *s = g_new0(BlockStats, 1);
    s->stats = g_new0(BlockDeviceStats, 1);
    // A backend without a node still gets a record with a zeroed stats part, which
    // zmp_query_blockstats then fills with the device counters.
    if (!bs) {
        return s;
    }
    if (blk_level) {
        bs = skip_implicit(bs);
    }
    if (!bs->node_name.empty()) {
        s->has_node_name = true;
        s->node_name = g_strdup(bs->node_name.c_str());
    }
    s->stats->wr_highest_offset = int64_t(bs->wr_highest_offset.load());
    // The node under bs->file is reported as "parent", although it lies below this one in the
    // graph.
    if (bs->file) {
        s->has_parent = true;
        s->parent = stats_of_node(bs->file->bs, blk_level);
    }
    if (blk_level && bs->backing) {
        s->has_backing = true;
        s->backing = stats_of_node(bs->backing->bs, blk_level);
    }
    return s;
}

// Copies the backend's counters into ds, which must start zeroed: the timed list is built by
// prepending to ds->timed_stats, and unused histograms leave their flags untouched.
void fill_device_stats(BlockDeviceStats *ds, BlockBackend *blk)
{
    BlockAcctStats *stats = blk_get_stats(blk);
    ds->rd_bytes = int64_t(stats->nr_bytes[BLOCK_ACCT_READ]);
    ds->wr_bytes = int64_t(stats->nr_bytes[BLOCK_ACCT_WRITE]);
    ds->rd_operations = int64_t(stats->nr_ops[BLOCK_ACCT_READ]);
    ds->wr_operations = int64_t(stats->nr_ops[BLOCK_ACCT_WRITE]);
    ds->flush_operations = int64_t(stats->nr_ops[BLOCK_ACCT_FLUSH]);
    ds->rd_total_time_ns = int64_t(stats->total_time_ns[BLOCK_ACCT_READ]);
    ds->wr_total_time_ns = int64_t(stats->total_time_ns[BLOCK_ACCT_WRITE]);
    ds->flush_total_time_ns = int64_t(stats->total_time_ns[BLOCK_ACCT_FLUSH]);
    ds->failed_rd_operations = int64_t(stats->failed_ops[BLOCK_ACCT_READ]);
    ds->failed_wr_operations = int64_t(stats->failed_ops[BLOCK_ACCT_WRITE]);
    ds->failed_flush_operations = int64_t(stats->failed_ops[BLOCK_ACCT_FLUSH]);
    ds->invalid_rd_operations = int64_t(stats->invalid_ops[BLOCK_ACCT_READ]);
    ds->invalid_wr_operations = int64_t(stats->invalid_ops[BLOCK_ACCT_WRITE]);
    ds->invalid_flush_operations = int64_t(stats->invalid_ops[BLOCK_ACCT_FLUSH]);
    ds->rd_merged = int64_t(stats->merged[BLOCK_ACCT_READ]);
    ds->wr_merged = int64_t(stats->merged[BLOCK_ACCT_WRITE]);
    ds->account_invalid = stats->account_invalid;
    ds->account_failed = stats->account_failed;
    // Idle time is counted from the last access, so it is left out until there has been one.
    ds->has_idle_time_ns = stats->last_access_time_ns > 0;
    if (ds->has_idle_time_ns) {
        ds->idle_time_ns = block_acct_idle_time_ns(stats);
    }
    // Newest first in the accounting; each goes in front, so the list is
    // in the order the intervals were added.
    for (BlockAcctTimedStats *ts = stats->intervals; ts; ts = ts->next) {
        auto *t = g_new0(BlockDeviceTimedStats, 1);
        // Minimum, maximum and average of a request type come from the same TimedAverage, so they
        // describe the same interval.
        TimedAverage *rd = &ts->latency[BLOCK_ACCT_READ];
        TimedAverage *wr = &ts->latency[BLOCK_ACCT_WRITE];
        TimedAverage *fl = &ts->latency[BLOCK_ACCT_FLUSH];
        t->interval_length = ts->interval_length;
        t->min_rd_latency_ns = int64_t(timed_average_min(rd));
        t->max_rd_latency_ns = int64_t(timed_average_max(rd));
        t->avg_rd_latency_ns = int64_t(timed_average_avg(rd));
        t->min_wr_latency_ns = int64_t(timed_average_min(wr));
        t->max_wr_latency_ns = int64_t(timed_average_max(wr));
        t->avg_wr_latency_ns = int64_t(timed_average_avg(wr));
        t->min_flush_latency_ns = int64_t(timed_average_min(fl));
        t->max_flush_latency_ns = int64_t(timed_average_max(fl));
        t->avg_flush_latency_ns = int64_t(timed_average_avg(fl));
        t->avg_rd_queue_depth = block_acct_queue_depth(ts, BLOCK_ACCT_READ);
        t->avg_wr_queue_depth = block_acct_queue_depth(ts, BLOCK_ACCT_WRITE);
        auto *e = g_new0(BlockDeviceTimedStatsList, 1);
        e->value = t;
        // Prepending reverses the order: intervals met as 60, then 10, end up in the result as 10,
        // then 60.
        e->next = ds->timed_stats;
        ds->timed_stats = e;
    }
    // The rows are matched by index with stats->latency_histogram, so they must follow the order
    // read, write, flush of the accounting types, with one row for each type up to
    // BLOCK_MAX_IOTYPE.
    struct Hist {
        bool *has;
        BlockLatencyHistogramInfo **info;
    } hists[] = {
        {&ds->has_x_rd_latency_histogram, &ds->x_rd_latency_histogram},
        {&ds->has_x_wr_latency_histogram, &ds->x_wr_latency_histogram},
        {&ds->has_x_flush_latency_histogram, &ds->x_flush_latency_histogram},
    };
    for (int i = 0; i < BLOCK_MAX_IOTYPE; i++) {
        BlockLatencyHistogram *h = &stats->latency_histogram[i];
        // Without bins there is no histogram for this request type, and its flag stays false.
        if (!h->bins) {
            continue;
        }
        *hists[i].has = true;
        auto *info = g_new0(BlockLatencyHistogramInfo, 1);
        // Boundaries separate neighbouring bins, so there is one fewer of them: 4 bins come with 3
        // boundaries.
        info->boundaries = u64_list(h->boundaries, h->nbins - 1);
        info->bins = u64_list(h->bins, h->nbins);
        *hists[i].info = info;
    }
}

// Builds the record of one backend. The device fields are filled even when no node is attached,
// while the bitmaps and the "inserted" part need one. Returns null with errp set when the node's
// details can't be read. Otherwise the caller owns the result.
BlockInfo *block_info_of(BlockBackend *blk, Error **errp)
{
    BlockNode *bs = skip_implicit(blk_bs(blk));
    auto *info = g_new0(BlockInfo, 1);
    info->device = g_strdup(blk_name(blk));
    info->type = g_strdup("unknown");
    info->locked = blk_dev_is_medium_locked(blk);
    info->removable = blk_dev_has_removable_media(blk);
    // The id string is owned here. It either moves into info or, when it is empty, is freed at
    // once.
    char *zdev = blk_get_attached_dev_id(blk);
    if (zdev && *zdev) {
        info->has_zdev = true;
        info->zdev = zdev;
    } else {
        g_free(zdev);
    }
    // Tray state and I/O status are reported just where they apply, so a missing field differs
    // from a closed tray or a good status.
    if (blk_dev_has_tray(blk)) {
        info->has_tray_open = true;
        info->tray_open = blk_dev_is_tray_open(blk);
    }
    if (blk_iostatus_is_enabled(blk)) {
        info->has_io_status = true;
        info->io_status = blk_iostatus(blk);
    }
    if (bs && !ilist_empty(&bs->dirty_bitmaps)) {
        info->has_dirty_bitmaps = true;
        info->dirty_bitmaps = bdrv_query_dirty_bitmaps(bs);
    }
    // A node without a driver has no medium open. It counts as not inserted, which is no error
    // here, whereas bdrv_block_device_info would refuse it.
    if (bs && bs->drv) {
        info->has_inserted = true;
        info->inserted = bdrv_block_device_info(blk, bs, errp);
        if (!info->inserted) {
            zapi_free_BlockInfo(info);
            return nullptr;
        }
    }
    return info;
}

} // namespace

// Fills *p_list with the node's internal snapshots, in table order, and returns 0. With no
// snapshots the list is null and the result is still 0. On failure the list is null, errp is set
// and the negative errno is returned.
int bdrv_query_snapshot_info_list(BlockNode *bs, SnapshotInfoList **p_list, Error **errp)
{
    *p_list = nullptr;
    BlockSnapshotInfo *sn_tab = nullptr;
    int sn_count = bdrv_snapshot_list(bs, &sn_tab);
    if (sn_count < 0) {
        const char *dev = bdrv_get_device_name(bs);
        // The two expected cases get their own wording. The code itself is passed on unchanged,
        // because bdrv_query_image_info uses it to tell a node that can't have snapshots from a
        // real failure.
        switch (sn_count) {
        case -ENOMEDIUM:
            error_set_generic(errp, "Device '%s' is not inserted", dev);
            break;
        case -ENOTSUP:
            error_set_generic(errp, "Device '%s' does not support internal snapshots", dev);
            break;
        default:
            error_set_errno(errp, -sn_count, "Can't list snapshots of device '%s'", dev);
            break;
        }
        return sn_count;
    }
    SnapshotInfoList **tail = p_list;
    for (int i = 0; i < sn_count; i++) {
        auto *info = g_new0(SnapshotInfo, 1);
        info->id = g_strdup(sn_tab[i].id_str);
        info->name = g_strdup(sn_tab[i].name);
        info->vm_state_size = int64_t(sn_tab[i].vm_state_size);
        info->date_sec = sn_tab[i].date_sec;
        info->date_nsec = sn_tab[i].date_nsec;
        // Splits the nanosecond clock into seconds and remainder: 3661500000000 becomes 3661 and
        // 500000000.
        info->vm_clock_sec = int64_t(sn_tab[i].vm_clock_nsec / 1000000000);
        info->vm_clock_nsec = int64_t(sn_tab[i].vm_clock_nsec % 1000000000);
        auto *elem = g_new0(SnapshotInfoList, 1);
        elem->value = info;
        *tail = elem;
        tail = &elem->next;
    }
    // The strings were duplicated above, so the table can go while the list lives on.
    g_free(sn_tab);
    return 0;
}

// Describes a single image, not its backing chain, which bdrv_block_device_info assembles. The
// node's AioContext is held during the queries and must be released on each return path. *p_info
// stays null until the record is complete, so a failing call leaves nothing for the caller to
// free.
int bdrv_query_image_info(BlockNode *bs, ImageInfo **p_info, Error **errp)
{
    *p_info = nullptr;
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    int64_t size = bdrv_getlength(bs);
    // The length doubles as an error code: a negative value is a negated errno. Without a size
    // there is no useful record, so this failure ends the query.
    if (size < 0) {
        error_set_errno(errp, int(-size), "Can't get image size '%s'", bs->exact_filename.c_str());
        aio_context_release(ctx);
        return int(size);
    }
    auto *info = g_new0(ImageInfo, 1);
    info->filename = g_strdup(bs->filename.c_str());
    info->format = g_strdup(bdrv_get_format_name(bs));
    info->virtual_size = size;
    info->actual_size = bdrv_get_allocated_file_size(bs);
    // A negative allocated size means that it could not be found out. That is not an error: the
    // flag stays false and the dump prints "unavailable".
    info->has_actual_size = info->actual_size >= 0;
    if (bdrv_is_encrypted(bs)) {
        info->encrypted = true;
        info->has_encrypted = true;
    }
    BlockDriverInfo bdi = {};
    // These details are optional. If the driver can't supply them, the cluster size and dirty flag
    // are left out and the query goes on. A cluster size of 0 is also treated as absent.
    if (bdrv_get_info(bs, &bdi) >= 0) {
        if (bdi.cluster_size != 0) {
            info->cluster_size = bdi.cluster_size;
            info->has_cluster_size = true;
        }
        info->dirty_flag = bdi.is_dirty;
        info->has_dirty_flag = true;
    }
    info->format_specific = bdrv_get_specific_info(bs);
    info->has_format_specific = info->format_specific != nullptr;
    if (!bs->backing_file.empty()) {
        info->backing_filename = g_strdup(bs->backing_file.c_str());
        info->has_backing_filename = true;
        std::string full;
        Error *err = nullptr;
        // A backing path that can't be resolved must not fail the query, since the name stored in
        // the image is still worth reporting. The error is dropped and the unset flag tells the
        // reader that the full path is missing.
        if (bdrv_get_full_backing_filename(bs, &full, &err)) {
            info->full_backing_filename = g_strdup(full.c_str());
            info->has_full_backing_filename = true;
        } else {
            error_free(err);
        }
        if (!bs->backing_format.empty()) {
            info->backing_filename_format = g_strdup(bs->backing_format.c_str());
            info->has_backing_filename_format = true;
        }
    }
    SnapshotInfoList *snapshots = nullptr;
    Error *err = nullptr;
    // A local error is used because two of the failures are ignored below. Passing errp directly
    // would leave an error set for a call that returns 0.
    int ret = bdrv_query_snapshot_info_list(bs, &snapshots, &err);
    if (ret == -ENOMEDIUM || ret == -ENOTSUP) {
        // Not every node can hold snapshots.
        error_free(err);
    } else if (ret < 0) {
        // Hands the error to the caller, then drops the half-built record. *p_info is still null
        // at this point.
        error_propagate(errp, err);
        zapi_free_ImageInfo(info);
        aio_context_release(ctx);
        return ret;
    } else if (snapshots) {
        // An empty list leaves has_snapshots false, so the dump prints no heading for it.
        info->snapshots = snapshots;
        info->has_snapshots = true;
    }
    *p_info = info;
    aio_context_release(ctx);
    return 0;
}

// Describes an open node together with the images of its backing chain. blk may be null when a
// node is queried by itself: throttle limits are then left out, writeback is reported as true and
// implicit filters in the chain are shown. The caller owns the result. On failure it is null and
// errp is set.
BlockDeviceInfo *bdrv_block_device_info(BlockBackend *blk, BlockNode *bs, Error **errp)
{
    if (!bs->drv) {
        error_set_generic(errp, "Block device %s is ejected", bs->node_name.c_str());
        return nullptr;
    }
    auto *info = g_new0(BlockDeviceInfo, 1);
    info->file = g_strdup(bs->filename.c_str());
    info->ro = bs->read_only;
    info->drv = g_strdup(bs->drv->format_name);
    info->encrypted = bs->encrypted;
    info->encryption_key_missing = false;
    info->detect_zeroes = bs->detect_zeroes;
    info->cache = g_new0(BlockdevCacheInfo, 1);
    // The write cache setting belongs to the backend, while the two flags below come from how the
    // node was opened.
    info->cache->writeback = blk ? blk_enable_write_cache(blk) : true;
    info->cache->direct = (bs->open_flags & BDRV_O_NOCACHE) != 0;
    info->cache->no_flush = (bs->open_flags & BDRV_O_NO_FLUSH) != 0;
    if (!bs->node_name.empty()) {
        info->has_node_name = true;
        info->node_name = g_strdup(bs->node_name.c_str());
    }
    if (!bs->backing_file.empty()) {
        info->has_backing_file = true;
        info->backing_file = g_strdup(bs->backing_file.c_str());
    }
    if (blk) {
        fill_throttle(info, blk);
    }
    info->write_threshold = int64_t(bdrv_write_threshold_get(bs));

    BlockNode *cur = bs;
    // p_image is the slot for the next image. It starts at info->image and moves to the
    // backing_image field of the image just filled, so the loop builds a nested chain.
    ImageInfo **p_image = &info->image;
    info->backing_file_depth = 0;
    for (;;) {
        if (bdrv_query_image_info(cur, p_image, errp) < 0) {
            // Images gathered so far already hang from info, so freeing info drops them too. One
            // unreadable image in the chain fails the whole query.
            zapi_free_BlockDeviceInfo(info);
            return nullptr;
        }
        if (!cur->drv || !cur->backing) {
            break;
        }
        // Counts the steps down the chain. A top image over two backing images gives depth 2 and
        // an image with two nested backing images.
        info->backing_file_depth++;
        cur = cur->backing->bs;
        (*p_image)->has_backing_image = true;
        p_image = &(*p_image)->backing_image;
        // For a backend, filters inserted by a job are stepped over after the count, so they add
        // neither an image nor a level to the depth.
        if (blk) {
            cur = skip_implicit(cur);
        }
    }
    return info;
}

// Lists the backends in iteration order. The answer is all or nothing: if one backend fails, the
// records already collected are freed and null is returned with errp set. Null without an error
// means that there is nothing to list.
BlockInfoList *zmp_query_block(Error **errp)
{
    BlockInfoList *head = nullptr;
    BlockInfoList **tail = &head;
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        // A backend with neither a name nor an attached device can't be addressed by the user, so
        // it is left out. One without a name but with a device is kept, and its zdev id can
        // identify it.
        if (!*blk_name(blk) && !blk_get_attached_dev(blk)) {
            continue;
        }
        BlockInfo *info = block_info_of(blk, errp);
        if (!info) {
            zapi_free_BlockInfoList(head);
            return nullptr;
        }
        list_append<BlockInfoList>(&tail, info);
    }
    return head;
}

// Has two modes. With query_nodes given and true it walks the nodes and reports them without
// device counters. Otherwise it walks the backends and adds these counters to the record of the
// backend's node. No error is reported in either mode.
BlockStatsList *zmp_query_blockstats(bool has_query_nodes, bool query_nodes, Error **)
{
    BlockStatsList *head = nullptr;
    BlockStatsList **tail = &head;
    // query_nodes has a meaning just when has_query_nodes is set, so an omitted argument selects
    // the backend mode.
    if (has_query_nodes && query_nodes) {
        for (BlockNode *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
            AioContext *ctx = bdrv_get_aio_context(bs);
            // The context is taken for one node at a time, so the graph below it is read under its
            // lock, and released before moving on.
            aio_context_acquire(ctx);
            list_append<BlockStatsList>(&tail, stats_of_node(bs, false));
            aio_context_release(ctx);
        }
        return head;
    }
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        AioContext *ctx = blk_get_aio_context(blk);
        aio_context_acquire(ctx);
        // The node may be null for an empty drive. stats_of_node still returns a record with its
        // stats part allocated, which fill_device_stats needs.
        BlockStats *s = stats_of_node(blk_bs(blk), true);
        s->has_device = true;
        s->device = g_strdup(blk_name(blk));
        fill_device_stats(s->stats, blk);
        aio_context_release(ctx);
        list_append<BlockStatsList>(&tail, s);
    }
    return head;
}

// Lists the nodes themselves, whether or not a backend uses them. Passing null for the backend
// leaves out throttle limits and keeps implicit filters visible.
BlockDeviceInfoList *zmp_query_named_block_nodes(Error **errp)
{
    BlockDeviceInfoList *head = nullptr;
    BlockDeviceInfoList **tail = &head;
    for (BlockNode *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        BlockDeviceInfo *info = bdrv_block_device_info(nullptr, bs, errp);
        // As in zmp_query_block, one failure discards the list, so the caller never gets a partial
        // answer.
        if (!info) {
            zapi_free_BlockDeviceInfoList(head);
            return nullptr;
        }
        list_append<BlockDeviceInfoList>(&tail, info);
    }
    return head;
}
