// DMA scatter-gather helpers (see include/block/dma-helpers.h).
//
// A transfer keeps its list position (piece, byte within it, bytes before
// it) up to which pieces are mapped.  A round maps what it can from there,
// gives any bytes past the last whole align unit back (unmapped untouched,
// the position moved back), and issues one request.  A round that maps
// less than one unit gives it all back and moves one unit through its own
// buffer with plain memory accesses instead, so small pieces in device
// memory never make it spin on the bounce buffer.
#include "util/osdep.h"

#include "block/dma-helpers.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>

#include "block/block-backend.h"
#include "exec/cpu-common.h"
#include "exec/dma-map.h"
#include "exec/memattrs.h"
#include "exec/memory.h"
#include "hw/zdev-core.h"
#include "sysemu/replay.h"
#include "util/iov.h"
#include "util/oslib.h"

#include "trace/trace-block.h"

namespace {

struct DMAAIOCB {
    BlockAcb common;
    AioContext *ctx;
    BlockAcb *acb;
    DmaSgList *sg;
    uint32_t align;
    uint64_t offset;
    DMADirection dir;
    int sg_cur_index;
    uint64_t sg_cur_byte;
    // Bytes of the list before the position.
    uint64_t sg_cur_pos;
    IOVector iov;
    BottomHalf *bh;
    DmaIoFunc *io_func;
    void *io_func_opaque;

    // The round in flight moves one unit through unit_buf, which holds the
    // unit that starts at this position.
    bool unit_round;
    int unit_index;
    uint64_t unit_byte;
    uint8_t *unit_buf;

    // Inside dma_blk_io: a completion now waits for a bottom half.
    bool starting;
    int deferred_ret;
    // That bottom half, or a cancel's, until it runs.
    BottomHalf *complete_bh;
};

void dma_aio_cancel(BlockAcb *acb);

AioContext *dma_get_aio_context(BlockAcb *acb)
{
    return reinterpret_cast<DMAAIOCB *>(acb)->ctx;
}

const BlockAcbInfo dma_aiocb_info = {
    .cancel_async = dma_aio_cancel,
    .get_aio_context = dma_get_aio_context,
    .aiocb_size = sizeof(DMAAIOCB),
};

bool is_memory_write(DMADirection dir)
{
    return dir == DMA_FROM_DEVICE;
}

// Maps the start of [addr, addr + *len) for the transfer.  *fault is set
// when that start reaches no memory: the transfer fails rather than hand a
// device a buffer whose bytes go nowhere.  Null without a fault while the
// bounce buffer is busy.
void *map_piece(AddressSpace *as, hwaddr addr, hwaddr *len, DMADirection dir, bool *fault)
{
    DmaMapRefusal refusal;
    void *p = address_space_map_dma(as, addr, len, is_memory_write(dir), &refusal);
    *fault = refusal == DmaMapRefusal::Unbacked;
    return p;
}

void position_advance(DMAAIOCB *dbs, uint64_t n)
{
    dbs->sg_cur_pos += n;
    dbs->sg_cur_byte += n;
    while (dbs->sg_cur_index < dbs->sg->nsg &&
           dbs->sg_cur_byte >= dbs->sg->sg[dbs->sg_cur_index].len) {
        dbs->sg_cur_byte -= dbs->sg->sg[dbs->sg_cur_index].len;
        dbs->sg_cur_index++;
    }
}

void position_retreat(DMAAIOCB *dbs, uint64_t n)
{
    dbs->sg_cur_pos -= n;
    while (n > dbs->sg_cur_byte) {
        n -= dbs->sg_cur_byte;
        dbs->sg_cur_index--;
        dbs->sg_cur_byte = dbs->sg->sg[dbs->sg_cur_index].len;
    }
    dbs->sg_cur_byte -= n;
}

// Every mapping of the round ends, each byte counted as accessed.
void dma_blk_unmap(DMAAIOCB *dbs)
{
    if (!dbs->unit_round) {
        for (int i = 0; i < dbs->iov.niov; i++) {
            dma_memory_unmap(dbs->sg->as, dbs->iov.iov[i].iov_base, dbs->iov.iov[i].iov_len,
                             dbs->dir, dbs->iov.iov[i].iov_len);
        }
    }
    zyva_iovec_reset(&dbs->iov);
}

// Gives the last bytes of the round back: unmapped untouched, to be mapped
// again by the next round.
void dma_blk_trim(DMAAIOCB *dbs, uint64_t cut)
{
    position_retreat(dbs, cut);
    while (cut > 0) {
        struct iovec *last = &dbs->iov.iov[dbs->iov.niov - 1];
        if (last->iov_len <= cut) {
            dma_memory_unmap(dbs->sg->as, last->iov_base, last->iov_len, dbs->dir, 0);
            cut -= last->iov_len;
            dbs->iov.size -= last->iov_len;
            dbs->iov.niov--;
        } else {
            // The mapping stays and ends shorter.
            last->iov_len -= cut;
            dbs->iov.size -= cut;
            cut = 0;
        }
    }
}

// Copies one unit between unit_buf and the list from the unit's position;
// true when a piece reached no memory.
bool unit_copy(DMAAIOCB *dbs)
{
    uint64_t done = 0;
    int index = dbs->unit_index;
    uint64_t byte = dbs->unit_byte;
    bool fault = false;
    while (done < dbs->align) {
        const ScatterGatherEntry &e = dbs->sg->sg[index];
        uint64_t len = std::min<uint64_t>(e.len - byte, dbs->align - done);
        fault |= dma_memory_copy(dbs->sg->as, e.base + byte, dbs->unit_buf + done, int32_t(len),
                                 dbs->dir);
        done += len;
        byte = 0;
        index++;
    }
    return fault;
}

void dma_complete(DMAAIOCB *dbs, int ret);

void dma_deferred_complete_bh(void *opaque)
{
    auto *dbs = static_cast<DMAAIOCB *>(opaque);
    bh_delete(dbs->complete_bh);
    dbs->complete_bh = nullptr;
    dma_complete(dbs, dbs->deferred_ret);
}

// The guest sees the completion that the bottom half delivers: under
// record/replay it is an event of the log like the requests' own.
void dma_complete_later(DMAAIOCB *dbs, int ret)
{
    dbs->deferred_ret = ret;
    dbs->complete_bh = aio_bh_new(dbs->ctx, dma_deferred_complete_bh, dbs);
    replay_bh_schedule_event(dbs->complete_bh);
}

void dma_complete(DMAAIOCB *dbs, int ret)
{
    if (dbs->starting) {
        // The start call has not returned its control block yet.
        dbs->starting = false;
        dma_complete_later(dbs, ret);
        return;
    }
    trace_dma_complete(dbs, ret, reinterpret_cast<void *>(dbs->common.cb));
    dma_blk_unmap(dbs);
    if (dbs->common.cb) {
        dbs->common.cb(dbs->common.opaque, ret);
    }
    zyva_iovec_destroy(&dbs->iov);
    if (dbs->bh) {
        bh_delete(dbs->bh);
        dbs->bh = nullptr;
    }
    zyva_vfree(dbs->unit_buf);
    aio_unref(dbs);
}

void dma_blk_cb(void *opaque, int ret);

void dma_map_retry(void *opaque)
{
    auto *dbs = static_cast<DMAAIOCB *>(opaque);
    assert(!dbs->acb && dbs->bh);
    bh_delete(dbs->bh);
    dbs->bh = nullptr;
    dma_blk_cb(dbs, 0);
}

void dma_blk_cb(void *opaque, int ret)
{
    auto *dbs = static_cast<DMAAIOCB *>(opaque);
    trace_dma_blk_cb(dbs, ret);
    dbs->acb = nullptr;
    dbs->offset += dbs->iov.size;

    if (dbs->unit_round) {
        if (ret >= 0 && dbs->dir == DMA_FROM_DEVICE && unit_copy(dbs)) {
            ret = -EFAULT;
        }
        zyva_iovec_reset(&dbs->iov);
        dbs->unit_round = false;
    }

    uint64_t rest = dbs->sg->size - dbs->sg_cur_pos;
    if (dbs->sg_cur_index == dbs->sg->nsg || rest == 0 || ret < 0) {
        dma_complete(dbs, ret);
        return;
    }
    dma_blk_unmap(dbs);
    if (rest < dbs->align) {
        dma_complete(dbs, -EINVAL);
        return;
    }

    while (dbs->sg_cur_index < dbs->sg->nsg) {
        const ScatterGatherEntry &e = dbs->sg->sg[dbs->sg_cur_index];
        hwaddr cur_len = e.len - dbs->sg_cur_byte;
        if (cur_len == 0) {
            position_advance(dbs, 0);
            continue;
        }
        bool fault = false;
        void *mem = map_piece(dbs->sg->as, e.base + dbs->sg_cur_byte, &cur_len, dbs->dir, &fault);
        if (fault) {
            // Nothing of this round has moved: it all goes back untouched.
            dma_blk_trim(dbs, dbs->iov.size);
            dma_complete(dbs, -EFAULT);
            return;
        }
        if (!mem) {
            break;
        }
        zyva_iovec_add(&dbs->iov, mem, cur_len);
        position_advance(dbs, cur_len);
    }

    if (dbs->iov.size == 0) {
        trace_dma_map_wait(dbs);
        dbs->bh = aio_bh_new(dbs->ctx, dma_map_retry, dbs);
        map_client_register(dbs->bh);
        return;
    }

    if (dbs->iov.size < dbs->align) {
        // Not one whole unit: it goes through the transfer's own buffer.
        dma_blk_trim(dbs, dbs->iov.size);
        if (!dbs->unit_buf) {
            dbs->unit_buf = static_cast<uint8_t *>(zyva_memalign(4096, dbs->align));
        }
        dbs->unit_round = true;
        dbs->unit_index = dbs->sg_cur_index;
        dbs->unit_byte = dbs->sg_cur_byte;
        if (dbs->dir == DMA_TO_DEVICE && unit_copy(dbs)) {
            dbs->unit_round = false;
            dma_complete(dbs, -EFAULT);
            return;
        }
        position_advance(dbs, dbs->align);
        zyva_iovec_add(&dbs->iov, dbs->unit_buf, dbs->align);
    } else if (dbs->iov.size % dbs->align) {
        dma_blk_trim(dbs, dbs->iov.size % dbs->align);
    }

    aio_context_acquire(dbs->ctx);
    dbs->acb = dbs->io_func(int64_t(dbs->offset), &dbs->iov, dma_blk_cb, dbs, dbs->io_func_opaque);
    aio_context_release(dbs->ctx);
    assert(dbs->acb);
}

void dma_aio_cancel(BlockAcb *acb)
{
    auto *dbs = reinterpret_cast<DMAAIOCB *>(acb);
    trace_dma_aio_cancel(dbs);
    if (dbs->acb) {
        bdrv_acb_cancel_async(dbs->acb);
    }
    if (dbs->bh) {
        map_client_unregister(dbs->bh);
        replay_bh_cancel_event(dbs->bh);
        bh_delete(dbs->bh);
        dbs->bh = nullptr;
        // Nothing else would complete it.
        dma_complete_later(dbs, -ECANCELED);
    }
}

uint64_t dma_buf_rw(uint8_t *ptr, int32_t len, DmaSgList *sg, DMADirection dir, bool *fault)
{
    uint64_t resid = sg->size;
    uint64_t left = len < 0 ? 0 : std::min<uint64_t>(uint64_t(len), resid);
    bool failed = false;
    for (int i = 0; left > 0 && i < sg->nsg; i++) {
        const ScatterGatherEntry &e = sg->sg[i];
        uint64_t xfer = std::min<uint64_t>(left, e.len);
        failed |= dma_memory_copy(sg->as, e.base, ptr, int32_t(xfer), dir);
        ptr += xfer;
        left -= xfer;
        resid -= xfer;
    }
    if (fault) {
        *fault = failed;
    }
    return resid;
}

BlockAcb *dma_blk_read_io_func(int64_t offset, IOVector *iov, BlockCompletionFunc *cb,
                               void *cb_opaque, void *opaque)
{
    return blk_aio_preadv(static_cast<BlockBackend *>(opaque), offset, iov, 0, cb, cb_opaque);
}

BlockAcb *dma_blk_write_io_func(int64_t offset, IOVector *iov, BlockCompletionFunc *cb,
                                void *cb_opaque, void *opaque)
{
    return blk_aio_pwritev(static_cast<BlockBackend *>(opaque), offset, iov, 0, cb, cb_opaque);
}

} // namespace

void dma_sglist_init(DmaSgList *qsg, Device *dev, int alloc_hint, AddressSpace *as)
{
    qsg->sg = g_new(ScatterGatherEntry, alloc_hint);
    qsg->nsg = 0;
    qsg->nalloc = alloc_hint;
    qsg->size = 0;
    qsg->as = as;
    qsg->dev = dev;
    object_ref(OBJECT(dev));
}

void dma_sglist_add(DmaSgList *qsg, uint64_t base, uint64_t len)
{
    if (qsg->nsg == qsg->nalloc) {
        qsg->nalloc = 2 * qsg->nalloc + 1;
        qsg->sg = g_renew(ScatterGatherEntry, qsg->sg, qsg->nalloc);
    }
    qsg->sg[qsg->nsg].base = base;
    qsg->sg[qsg->nsg].len = len;
    qsg->size += len;
    ++qsg->nsg;
}

void dma_sglist_destroy(DmaSgList *qsg)
{
    object_unref(OBJECT(qsg->dev));
    g_free(qsg->sg);
    *qsg = {};
}

bool dma_memory_copy(AddressSpace *as, hwaddr addr, void *buf, int32_t len, DMADirection dir)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (len > 0 && !address_space_dma_reachable(as, addr, hwaddr(len), is_memory_write(dir))) {
        // Nothing is moved; the device reads what a hole gives.
        if (!is_memory_write(dir)) {
            memset(buf, 0, size_t(len));
        }
        return true;
    }
    return address_space_rw(as, addr, MEMTXATTRS_UNSPECIFIED, static_cast<uint8_t *>(buf), len,
                            is_memory_write(dir)) != MEMTX_OK;
}

void *dma_memory_map(AddressSpace *as, hwaddr addr, hwaddr *len, DMADirection dir)
{
    bool fault = false;
    return map_piece(as, addr, len, dir, &fault);
}

void dma_memory_unmap(AddressSpace *as, void *buffer, hwaddr len, DMADirection dir,
                      hwaddr access_len)
{
    address_space_unmap(as, buffer, len, is_memory_write(dir), access_len);
}

bool dma_memory_set(AddressSpace *as, hwaddr addr, uint8_t c, hwaddr len)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint8_t fillbuf[512];
    memset(fillbuf, c, sizeof(fillbuf));
    bool error = false;
    while (len > 0) {
        int32_t l = int32_t(std::min<hwaddr>(len, sizeof(fillbuf)));
        if (address_space_dma_reachable(as, addr, hwaddr(l), true)) {
            error |=
                address_space_rw(as, addr, MEMTXATTRS_UNSPECIFIED, fillbuf, l, true) != MEMTX_OK;
        } else {
            error = true;
        }
        len -= l;
        addr += l;
    }
    return error;
}

uint64_t dma_buf_read(void *ptr, int32_t len, DmaSgList *sg, bool *fault)
{
    return dma_buf_rw(static_cast<uint8_t *>(ptr), len, sg, DMA_FROM_DEVICE, fault);
}

uint64_t dma_buf_write(void *ptr, int32_t len, DmaSgList *sg, bool *fault)
{
    return dma_buf_rw(static_cast<uint8_t *>(ptr), len, sg, DMA_TO_DEVICE, fault);
}

void dma_acct_start(BlockBackend *blk, BlockAcctCookie *cookie, DmaSgList *sg, BlockAcctType type)
{
    block_acct_start(blk_get_stats(blk), cookie, int64_t(sg->size), type);
}

BlockAcb *dma_blk_io(AioContext *ctx, DmaSgList *sg, uint64_t offset, uint32_t align,
                     DmaIoFunc *io_func, void *io_func_opaque, BlockCompletionFunc *cb,
                     void *opaque, DMADirection dir)
{
    auto *dbs = static_cast<DMAAIOCB *>(aio_get(&dma_aiocb_info, nullptr, cb, opaque));
    trace_dma_blk_io(dbs, io_func_opaque, (long long)offset, dir == DMA_TO_DEVICE);
    dbs->acb = nullptr;
    dbs->sg = sg;
    dbs->ctx = ctx;
    dbs->offset = offset;
    dbs->align = align;
    dbs->sg_cur_index = 0;
    dbs->sg_cur_byte = 0;
    dbs->sg_cur_pos = 0;
    dbs->dir = dir;
    dbs->io_func = io_func;
    dbs->io_func_opaque = io_func_opaque;
    dbs->bh = nullptr;
    dbs->complete_bh = nullptr;
    zyva_iovec_init(&dbs->iov, sg->nsg);
    dbs->starting = true;
    dma_blk_cb(dbs, 0);
    dbs->starting = false;
    return &dbs->common;
}

BlockAcb *dma_blk_read(BlockBackend *blk, DmaSgList *sg, uint64_t offset, uint32_t align,
                       BlockCompletionFunc *cb, void *opaque)
{
    return dma_blk_io(blk_get_aio_context(blk), sg, offset, align, dma_blk_read_io_func, blk, cb,
                      opaque, DMA_FROM_DEVICE);
}

BlockAcb *dma_blk_write(BlockBackend *blk, DmaSgList *sg, uint64_t offset, uint32_t align,
                        BlockCompletionFunc *cb, void *opaque)
{
    return dma_blk_io(blk_get_aio_context(blk), sg, offset, align, dma_blk_write_io_func, blk, cb,
                      opaque, DMA_TO_DEVICE);
}
