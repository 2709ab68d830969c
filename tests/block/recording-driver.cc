// The "recording" test driver (see recording-driver.h).
#include "util/osdep.h"

#include "recording-driver.h"

#include <algorithm>
#include <pthread.h>

#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "zobject/zdict.h"

namespace {

RecordingConfig next_config;

struct RecordingNode {
    RecordingState *s;
};

RecordingState *st(BlockNode *bs)
{
    return static_cast<RecordingNode *>(bs->opaque)->s;
}

int rec_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    zdict_del(options, "filename");
    auto *s = new RecordingState;
    s->cfg = next_config;
    s->data.assign(std::min(s->cfg.stored, s->cfg.length), 0);
    static_cast<RecordingNode *>(bs->opaque)->s = s;
    bs->supported_write_flags = s->cfg.supported_write_flags;
    bs->supported_zero_flags = s->cfg.supported_zero_flags;
    return 0;
}

void rec_close(BlockNode *bs)
{
    delete st(bs);
}

void log_op(BlockNode *bs, RecordingOp op, int64_t offset, int64_t bytes, int flags)
{
    st(bs)->log.push_back({op, offset, bytes, flags});
    st(bs)->last_thread = pthread_self();
}

int do_read(BlockNode *bs, int64_t offset, int64_t bytes, IOVector *qiov)
{
    RecordingState *s = st(bs);
    if (s->inject[REC_READ]) {
        return s->inject[REC_READ];
    }
    zyva_iovec_memset(qiov, 0, 0, size_t(bytes));
    if (uint64_t(offset) < s->data.size()) {
        size_t n = std::min<size_t>(size_t(bytes), s->data.size() - size_t(offset));
        zyva_iovec_from_buf(qiov, 0, s->data.data() + offset, n);
    }
    return 0;
}

int do_write(BlockNode *bs, int64_t offset, int64_t bytes, IOVector *qiov, int flags)
{
    RecordingState *s = st(bs);
    s->writes_running++;
    s->max_writes_running = std::max(s->max_writes_running, s->writes_running);
    if (s->hold_writes) {
        s->held.push_back(zyva_coroutine_self());
        zyva_coroutine_yield();
    }
    s->writes_running--;
    if (s->inject[REC_WRITE]) {
        return s->inject[REC_WRITE];
    }
    if (s->fail_armed) {
        s->fail_armed = false;
        return s->fail_errno;
    }
    for (const auto &[at, err] : s->fail_write_at) {
        if (at == offset) {
            return err;
        }
    }
    if (uint64_t(offset + bytes) > s->data.size()) {
        if (!s->cfg.grows) {
            return -ENOSPC;
        }
        s->data.resize(size_t(offset + bytes), 0);
        s->cfg.length = s->cfg.stored = s->data.size();
    }
    if (qiov) {
        zyva_iovec_to_buf(qiov, 0, s->data.data() + offset, size_t(bytes));
    } else {
        memset(s->data.data() + offset, 0, size_t(bytes));
    }
    return 0;
}

int rec_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    log_op(bs, REC_READ, int64_t(offset), int64_t(bytes), flags);
    RecordingState *s = st(bs);
    s->reads_running++;
    s->max_reads_running = std::max(s->max_reads_running, s->reads_running);
    if (s->hold_reads) {
        s->held.push_back(zyva_coroutine_self());
        zyva_coroutine_yield();
    }
    s->reads_running--;
    return do_read(bs, int64_t(offset), int64_t(bytes), qiov);
}

int rec_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    log_op(bs, REC_WRITE, int64_t(offset), int64_t(bytes), flags);
    return do_write(bs, int64_t(offset), int64_t(bytes), qiov, flags);
}

int rec_co_readv(BlockNode *bs, int64_t sector_num, int nb_sectors, IOVector *qiov)
{
    return rec_co_preadv(bs, uint64_t(sector_num) * 512, uint64_t(nb_sectors) * 512, qiov, 0);
}

int rec_co_writev_flags(BlockNode *bs, int64_t sector_num, int nb_sectors, IOVector *qiov,
                        int flags)
{
    return rec_co_pwritev(bs, uint64_t(sector_num) * 512, uint64_t(nb_sectors) * 512, qiov, flags);
}

int rec_co_pwrite_zeroes(BlockNode *bs, int64_t offset, int bytes, BlockRequestFlags flags)
{
    RecordingState *s = st(bs);
    log_op(bs, REC_ZEROES, offset, bytes, flags);
    if (!s->cfg.has_zeroes || s->cfg.zeroes_unsupported) {
        return -ENOTSUP;
    }
    if (s->inject[REC_ZEROES]) {
        return s->inject[REC_ZEROES];
    }
    if (s->cfg.zeroes_beyond_stored && uint64_t(offset + bytes) > s->data.size()) {
        return 0;
    }
    return do_write(bs, offset, bytes, nullptr, flags);
}

int rec_co_pdiscard(BlockNode *bs, int64_t offset, int bytes)
{
    RecordingState *s = st(bs);
    if (!s->cfg.has_discard) {
        return -ENOTSUP;
    }
    log_op(bs, REC_DISCARD, offset, bytes, 0);
    return s->inject[REC_DISCARD];
}

int rec_co_flush_to_disk(BlockNode *bs)
{
    log_op(bs, REC_FLUSH_DISK, 0, 0, 0);
    return st(bs)->inject[REC_FLUSH_DISK];
}

int rec_co_flush_to_os(BlockNode *bs)
{
    if (!st(bs)->cfg.has_flush_to_os) {
        return 0;
    }
    log_op(bs, REC_FLUSH_OS, 0, 0, 0);
    return st(bs)->inject[REC_FLUSH_OS];
}

// Any preallocation mode: the bytes are in memory anyway.
int rec_truncate(BlockNode *bs, int64_t offset, PreallocMode prealloc, Error **errp)
{
    RecordingState *s = st(bs);
    s->cfg.length = uint64_t(offset);
    s->cfg.stored = uint64_t(offset);
    s->data.resize(size_t(offset), 0);
    return 0;
}

int64_t rec_getlength(BlockNode *bs)
{
    return int64_t(st(bs)->cfg.length);
}

void rec_refresh_limits(BlockNode *bs, Error **errp)
{
    RecordingState *s = st(bs);
    bs->bl.request_alignment = s->cfg.byte_granular ? 1 : s->cfg.request_alignment;
    bs->bl.max_transfer = s->cfg.max_transfer;
    bs->bl.pdiscard_alignment = s->cfg.pdiscard_alignment;
}

int rec_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    size_t n = strlen(RECORDING_MAGIC);
    return size_t(buf_size) >= n && !memcmp(buf, RECORDING_MAGIC, n) ? 100 : 0;
}

int rec_probe_blocksizes(BlockNode *bs, BlockSizes *bsz)
{
    RecordingState *s = st(bs);
    if (!s->cfg.has_blocksizes) {
        return -ENOTSUP;
    }
    *bsz = s->cfg.blocksizes;
    return 0;
}

int rec_probe_geometry(BlockNode *bs, HDGeometry *geo)
{
    RecordingState *s = st(bs);
    if (!s->cfg.has_geometry) {
        return -ENOTSUP;
    }
    *geo = s->cfg.geometry;
    return 0;
}

void rec_debug_event(BlockNode *bs, int event)
{
    RecordingState *s = st(bs);
    s->events.push_back(event);
    if (event == s->fail_after_event) {
        s->fail_armed = true;
    }
}

int rec_reopen_prepare(BdrvReopenState *state, BlockReopenQueue *queue, Error **errp)
{
    return 0;
}

} // namespace

// The sector form: requests come in whole sectors, writes with the flags
// the configuration supports.  "recording-bytes" below is the byte form.
BlockDriver bdrv_recording = {
    .format_name = "recording",
    .instance_size = sizeof(RecordingNode),
    .probe = rec_probe,
    .reopen_prepare = rec_reopen_prepare,
    .bdrv_file_open = rec_open,
    .close = rec_close,
    .co_readv = rec_co_readv,
    .co_writev_flags = rec_co_writev_flags,
    .co_pwrite_zeroes = rec_co_pwrite_zeroes,
    .co_pdiscard = rec_co_pdiscard,
    .co_flush_to_disk = rec_co_flush_to_disk,
    .co_flush_to_os = rec_co_flush_to_os,
    .protocol_name = "recording",
    .truncate = rec_truncate,
    .getlength = rec_getlength,
    .debug_event = rec_debug_event,
    .refresh_limits = rec_refresh_limits,
    .probe_blocksizes = rec_probe_blocksizes,
    .probe_geometry = rec_probe_geometry,
};

namespace {

BlockDriver bdrv_recording_bytes = {
    .format_name = "recording-bytes",
    .instance_size = sizeof(RecordingNode),
    .reopen_prepare = rec_reopen_prepare,
    .bdrv_file_open = rec_open,
    .close = rec_close,
    .co_preadv = rec_co_preadv,
    .co_pwritev = rec_co_pwritev,
    .co_pwrite_zeroes = rec_co_pwrite_zeroes,
    .co_pdiscard = rec_co_pdiscard,
    .co_flush_to_disk = rec_co_flush_to_disk,
    .co_flush_to_os = rec_co_flush_to_os,
    .protocol_name = "recording-bytes",
    .truncate = rec_truncate,
    .getlength = rec_getlength,
    .debug_event = rec_debug_event,
    .refresh_limits = rec_refresh_limits,
    .probe_blocksizes = rec_probe_blocksizes,
    .probe_geometry = rec_probe_geometry,
};

} // namespace

void recording_driver_register()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    bdrv_register(&bdrv_recording);
    bdrv_register(&bdrv_recording_bytes);
}

RecordingConfig &recording_next()
{
    return next_config;
}

void recording_reset_config()
{
    next_config = RecordingConfig{};
}

RecordingState *recording_state(BlockNode *bs)
{
    g_assert(bs->drv == &bdrv_recording || bs->drv == &bdrv_recording_bytes);
    return st(bs);
}

BlockNode *recording_open(const char *node_name, bool read_only)
{
    recording_driver_register();
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", next_config.byte_granular ? "recording-bytes" : "recording");
    if (node_name) {
        zdict_put_str(options, "node-name", node_name);
    }
    return bdrv_open(nullptr, nullptr, options, read_only ? 0 : BDRV_O_RDWR, &error_abort);
}

void recording_release(BlockNode *bs)
{
    RecordingState *s = st(bs);
    s->hold_writes = false;
    s->hold_reads = false;
    std::vector<Coroutine *> held;
    held.swap(s->held);
    for (Coroutine *co : held) {
        aio_co_wake(co);
    }
}

int recording_count(BlockNode *bs, RecordingOp op)
{
    int n = 0;
    for (const RecordingEntry &e : st(bs)->log) {
        n += e.op == op;
    }
    return n;
}
