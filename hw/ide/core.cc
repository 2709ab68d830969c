// The IDE core: task-file registers, reset and signatures, the PIO data
// phase engine, PIO sector loops, the DMA state machine over the bus's
// provider, TRIM and cache flush, the error policy with its retry after
// resume, the ATA command set with SECURITY UNLOCK, and the saved state of
// drives and buses (see include/hw/ide/internal.h).
//
// A PIO command alternates between a data phase (DRQ set, the data port
// moving io_buffer, end_transfer_func pending) and a block request (BSY set,
// pio_aiocb in flight).  A DMA command waits with DRQ for the provider's
// engine, then runs block requests through ide_dma_cb until it ends with
// ide_set_inactive.  Guest values are checked where they enter: counts are
// cut to the buffer, ranges to the medium.
#include "util/osdep.h"

#include "hw/ide/internal.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>

#include "block/blockdev.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "exec/address-spaces.h"
#include "sysemu/replay.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/oslib.h"

#include "trace/trace-hw_ide.h"

namespace {

// Commands.
constexpr uint8_t WIN_DSM = 0x06;
constexpr uint8_t WIN_DEVICE_RESET = 0x08;
constexpr uint8_t WIN_READ = 0x20;
constexpr uint8_t WIN_READ_ONCE = 0x21;
constexpr uint8_t WIN_READ_EXT = 0x24;
constexpr uint8_t WIN_READDMA_EXT = 0x25;
constexpr uint8_t WIN_READ_NATIVE_MAX_EXT = 0x27;
constexpr uint8_t WIN_MULTREAD_EXT = 0x29;
constexpr uint8_t WIN_WRITE = 0x30;
constexpr uint8_t WIN_WRITE_ONCE = 0x31;
constexpr uint8_t WIN_WRITE_EXT = 0x34;
constexpr uint8_t WIN_WRITEDMA_EXT = 0x35;
constexpr uint8_t CFA_WRITE_SECT_WO_ERASE = 0x38;
constexpr uint8_t WIN_MULTWRITE_EXT = 0x39;
constexpr uint8_t WIN_WRITE_VERIFY = 0x3c;
constexpr uint8_t WIN_VERIFY = 0x40;
constexpr uint8_t WIN_VERIFY_ONCE = 0x41;
constexpr uint8_t WIN_VERIFY_EXT = 0x42;
constexpr uint8_t WIN_MULTREAD = 0xc4;
constexpr uint8_t WIN_MULTWRITE = 0xc5;
constexpr uint8_t CFA_WRITE_MULTI_WO_ERASE = 0xcd;
constexpr uint8_t WIN_READDMA = 0xc8;
constexpr uint8_t WIN_READDMA_ONCE = 0xc9;
constexpr uint8_t WIN_WRITEDMA = 0xca;
constexpr uint8_t WIN_WRITEDMA_ONCE = 0xcb;

// Features of SMART.
constexpr uint8_t SMART_READ_DATA = 0xd0;
constexpr uint8_t SMART_READ_THRESH = 0xd1;
constexpr uint8_t SMART_ATTR_AUTOSAVE = 0xd2;
constexpr uint8_t SMART_EXECUTE_OFFLINE = 0xd4;
constexpr uint8_t SMART_READ_LOG = 0xd5;
constexpr uint8_t SMART_ENABLE = 0xd8;
constexpr uint8_t SMART_DISABLE = 0xd9;
constexpr uint8_t SMART_STATUS = 0xda;

// Permission and completion flags of the command table.
constexpr uint16_t HD_OK = 1u << IDE_HD;
constexpr uint16_t CD_OK = 1u << IDE_CD;
constexpr uint16_t CFA_OK = 1u << IDE_CFATA;
constexpr uint16_t HD_CFA_OK = HD_OK | CFA_OK;
constexpr uint16_t ALL_OK = HD_OK | CD_OK | CFA_OK;
constexpr uint16_t SET_DSC = 0x100;

// Buffered reads outstanding on one drive at most.
constexpr int IDE_MAX_BUFFERED_REQUESTS = 16;

// The saved state's end-of-transfer functions, by index.
EndTransferFunc *const transfer_end_table[] = {
    ide_sector_read, ide_sector_write,        ide_transfer_stop,        ide_atapi_cmd_reply_end,
    ide_atapi_cmd,   ide_dummy_transfer_stop, ide_security_unlock_done,
};
constexpr int TRANSFER_END_COUNT = int(ARRAY_SIZE(transfer_end_table));
static_assert(TRANSFER_END_COUNT == 7);

// The process-wide sequence of drive slots, for their default serials.
int drive_serial = 1;

const char *IDE_DMA_CMD_STR[] = {"DMA READ", "DMA WRITE", "DMA TRIM", "DMA ATAPI"};

const char *ide_dma_cmd_str(IDEDMACmd cmd)
{
    return cmd >= 0 && cmd < int(ARRAY_SIZE(IDE_DMA_CMD_STR)) ? IDE_DMA_CMD_STR[cmd]
                                                              : "DMA UNKNOWN CMD";
}

const char *const ide_reg_read_names[] = {"Data",          "Error",        "Sector Count",
                                          "Sector Number", "Cylinder Low", "Cylinder High",
                                          "Device/Head",   "Status"};
const char *const ide_reg_write_names[] = {"Data",          "Features",     "Sector Count",
                                           "Sector Number", "Cylinder Low", "Cylinder High",
                                           "Device/Head",   "Command"};

} // namespace

int ide_dma_cmd_to_retry(IDEDMACmd dma_cmd)
{
    switch (dma_cmd) {
    case IDE_DMA_READ:
        return IDE_RETRY_DMA | IDE_RETRY_READ;
    case IDE_DMA_WRITE:
        return IDE_RETRY_DMA;
    case IDE_DMA_TRIM:
        return IDE_RETRY_DMA | IDE_RETRY_TRIM;
    case IDE_DMA_ATAPI:
        return IDE_RETRY_READ;
    }
    abort();
}

namespace {

IDEDevice *device_of_slot(IDEState *s)
{
    return s->unit ? s->bus->slave : s->bus->master;
}

BlockAcctStats *stats_of(IDEState *s)
{
    return blk_get_stats(s->blk);
}

void ide_cmd_done(IDEState *s)
{
    if (s->bus->dma->ops->cmd_done) {
        s->bus->dma->ops->cmd_done(s->bus->dma);
    }
}

void ide_transfer_halt(IDEState *s, EndTransferFunc *end_transfer_func, bool notify)
{
    s->end_transfer_func = end_transfer_func;
    s->data_ptr = s->io_buffer;
    s->data_end = s->io_buffer;
    s->status &= ~DRQ_STAT;
    if (notify) {
        ide_cmd_done(s);
    }
}

// ---- IDENTIFY ----

// The halvings of the physical block size until it is not larger than the
// logical one.
int get_physical_block_exp(const BlockConf *conf)
{
    int exp = 0;
    unsigned size = conf->physical_block_size;
    while (size > conf->logical_block_size && size > 1) {
        size >>= 1;
        exp++;
    }
    return exp;
}

// ---- DMA provider of a bus without one ----

int32_t ide_nop_int32(IDEDMA *dma, int32_t len)
{
    return 0;
}

int ide_nop_int(IDEDMA *dma, bool is_write)
{
    return 0;
}

void ide_nop(IDEDMA *dma) {}

const IDEDMAOps ide_dma_nop_ops = {
    .start_dma = nullptr,
    .start_transfer = nullptr,
    .prepare_buf = ide_nop_int32,
    .commit_buf = nullptr,
    .rw_buf = ide_nop_int,
    .restart = nullptr,
    .restart_dma = ide_nop,
    .set_inactive = nullptr,
    .cmd_done = nullptr,
    .reset = nullptr,
    .bus_error = nullptr,
};

IDEDMA ide_dma_nop = {.ops = &ide_dma_nop_ops, .iov = {}, .qiov = {}, .aiocb = nullptr};

// ---- Buffered reads ----

void ide_buffered_readv_cb(void *opaque, int ret)
{
    auto *req = static_cast<IDEBufferedRequest *>(opaque);
    // A vector of another size was set up for a later command: this read's
    // command is over however it ended, and its completion is as late as an
    // orphan's.
    if (!req->orphaned && req->qiov.size == req->original_qiov->size) {
        if (!ret) {
            zyva_iovec_from_buf(req->original_qiov, 0, req->iov.iov_base, req->original_qiov->size);
        }
        req->original_cb(req->original_opaque, ret);
    }
    ilist_remove<&IDEBufferedRequest::list>(req);
    zyva_vfree(req->iov.iov_base);
    g_free(req);
}

// ---- PIO sector loops ----

void ide_sector_read_cb(void *opaque, int ret)
{
    auto *s = static_cast<IDEState *>(opaque);
    s->pio_aiocb = nullptr;
    s->status &= ~BUSY_STAT;
    if (ret == -ECANCELED) {
        return;
    }
    if (ret != 0 && ide_handle_rw_error(s, -ret, IDE_RETRY_PIO | IDE_RETRY_READ)) {
        return;
    }
    block_acct_done(stats_of(s), &s->acct);

    int n = int(std::min<uint32_t>(s->nsector, uint32_t(s->req_nb_sectors)));
    ide_set_sector(s, ide_get_sector(s) + n);
    s->nsector -= n;
    // The block is ready in io_buffer: the guest reads it through the data
    // port.
    ide_transfer_start(s, s->io_buffer, n * BDRV_SECTOR_SIZE, ide_sector_read);
    ide_set_irq(s->bus);
}

void ide_sector_write_timer_cb(void *opaque)
{
    auto *s = static_cast<IDEState *>(opaque);
    ide_set_irq(s->bus);
}

void ide_sector_write_cb(void *opaque, int ret)
{
    auto *s = static_cast<IDEState *>(opaque);
    if (ret == -ECANCELED || s->pio_cancelling) {
        return;
    }
    s->pio_aiocb = nullptr;
    s->status &= ~BUSY_STAT;
    if (ret != 0 && ide_handle_rw_error(s, -ret, IDE_RETRY_PIO)) {
        return;
    }
    block_acct_done(stats_of(s), &s->acct);

    int n = int(std::min<uint32_t>(s->nsector, uint32_t(s->req_nb_sectors)));
    s->nsector -= n;
    ide_set_sector(s, ide_get_sector(s) + n);
    if (s->nsector == 0) {
        // No more sectors to write.
        ide_transfer_stop(s);
    } else {
        int n1 = int(std::min<uint32_t>(s->nsector, uint32_t(s->req_nb_sectors)));
        ide_transfer_start(s, s->io_buffer, n1 * BDRV_SECTOR_SIZE, ide_sector_write);
    }

    if (win2k_install_hack && ((++s->irq_count % 16) == 0)) {
        // Some guests miss an interrupt that follows a block too soon: the
        // option delays every 16th by 1 ms of virtual time.
        timer_mod(s->sector_write_timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + 1000000);
    } else {
        ide_set_irq(s->bus);
    }
}

// ---- TRIM ----

struct TrimAIOCB {
    BlockAcb common;
    IDEState *s;
    BottomHalf *bh;
    int ret;
    IOVector *qiov;
    BlockAcb *aiocb;
    int i, j;
};

void trim_aio_cancel(BlockAcb *acb)
{
    auto *iocb = reinterpret_cast<TrimAIOCB *>(acb);
    // Exit the loop so ide_issue_trim_cb will not continue.
    iocb->j = iocb->qiov->niov - 1;
    iocb->i = int(iocb->qiov->iov[iocb->j].iov_len / 8) - 1;
    iocb->ret = -ECANCELED;
    if (iocb->aiocb) {
        blk_aio_cancel_async(iocb->aiocb);
        iocb->aiocb = nullptr;
    }
}

AioContext *trim_get_aio_context(BlockAcb *acb)
{
    return blk_get_aio_context(reinterpret_cast<TrimAIOCB *>(acb)->s->blk);
}

const BlockAcbInfo trim_aiocb_info = {
    .cancel_async = trim_aio_cancel,
    .get_aio_context = trim_get_aio_context,
    .aiocb_size = sizeof(TrimAIOCB),
};

void ide_trim_bh_cb(void *opaque)
{
    auto *iocb = static_cast<TrimAIOCB *>(opaque);
    iocb->common.cb(iocb->common.opaque, iocb->ret);
    bh_delete(iocb->bh);
    iocb->bh = nullptr;
    aio_unref(iocb);
}

void ide_issue_trim_cb(void *opaque, int ret)
{
    auto *iocb = static_cast<TrimAIOCB *>(opaque);
    IDEState *s = iocb->s;
    if (ret >= 0) {
        while (iocb->j < iocb->qiov->niov) {
            int j = iocb->j;
            while (++iocb->i < int(iocb->qiov->iov[j].iov_len / 8)) {
                int i = iocb->i;
                const uint8_t *e = static_cast<uint8_t *>(iocb->qiov->iov[j].iov_base) + i * 8;
                uint64_t entry = 0;
                for (int b = 7; b >= 0; b--) {
                    entry = entry << 8 | e[b];
                }
                uint64_t sector = entry & 0x0000FFFFFFFFFFFFULL;
                uint16_t count = uint16_t(entry >> 48);
                if (count == 0) {
                    continue;
                }
                if (!ide_sect_range_ok(s, sector, count)) {
                    iocb->ret = -EINVAL;
                    goto done;
                }
                // One range at a time: its completion takes the next.
                iocb->aiocb =
                    blk_aio_pdiscard(s->blk, int64_t(sector) << BDRV_SECTOR_BITS,
                                     int(count) << BDRV_SECTOR_BITS, ide_issue_trim_cb, opaque);
                return;
            }
            iocb->j++;
            iocb->i = -1;
        }
    } else {
        iocb->ret = ret;
    }

done:
    iocb->aiocb = nullptr;
    if (iocb->bh) {
        // The guest sees the command end: under record/replay, at a logged
        // point.
        replay_bh_schedule_event(iocb->bh);
    }
}

BlockAcb *ide_issue_trim(int64_t offset, IOVector *qiov, BlockCompletionFunc *cb, void *cb_opaque,
                         void *opaque)
{
    auto *s = static_cast<IDEState *>(opaque);
    auto *iocb = static_cast<TrimAIOCB *>(blk_aio_get(&trim_aiocb_info, s->blk, cb, cb_opaque));
    iocb->s = s;
    iocb->bh = aio_bh_new(zyva_get_aio_context(), ide_trim_bh_cb, iocb);
    iocb->ret = 0;
    iocb->qiov = qiov;
    iocb->i = -1;
    iocb->j = 0;
    ide_issue_trim_cb(iocb, 0);
    return &iocb->common;
}

// ---- Cache flush ----

void ide_flush_cb(void *opaque, int ret)
{
    auto *s = static_cast<IDEState *>(opaque);
    s->pio_aiocb = nullptr;
    if (ret == -ECANCELED || s->pio_cancelling) {
        return;
    }
    if (ret < 0 && ide_handle_rw_error(s, -ret, IDE_RETRY_FLUSH)) {
        return;
    }
    if (s->blk) {
        block_acct_done(stats_of(s), &s->acct);
    }
    s->status = READY_STAT | SEEK_STAT;
    ide_cmd_done(s);
    ide_set_irq(s->bus);
}

// ---- Restart after resume ----

void ide_restart_dma(IDEState *s, IDEDMACmd dma_cmd)
{
    s->unit = s->bus->retry_unit;
    ide_set_sector(s, s->bus->retry_sector_num);
    s->nsector = s->bus->retry_nsector;
    s->bus->dma->ops->restart_dma(s->bus->dma);
    s->io_buffer_size = 0;
    s->dma_cmd = dma_cmd;
    ide_start_dma(s, ide_dma_cb);
}

void ide_restart_bh(void *opaque)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    bh_delete(bus->bh);
    bus->bh = nullptr;

    int error_status = bus->error_status;
    if (bus->error_status == 0) {
        return;
    }
    IDEState *s = ide_bus_active(bus);
    bool is_read = (bus->error_status & IDE_RETRY_READ) != 0;

    // The error status must be cleared before resubmitting the request: a
    // new failure sets it again.
    bus->error_status = 0;

    if (error_status & IDE_RETRY_HBA) {
        if (s->bus->dma->ops->restart) {
            s->bus->dma->ops->restart(s->bus->dma);
        }
    } else if (error_status & IDE_RETRY_DMA) {
        if (error_status & IDE_RETRY_TRIM) {
            ide_restart_dma(s, IDE_DMA_TRIM);
        } else {
            ide_restart_dma(s, is_read ? IDE_DMA_READ : IDE_DMA_WRITE);
        }
    } else if (error_status & IDE_RETRY_PIO) {
        if (is_read) {
            ide_sector_read(s);
        } else {
            ide_sector_write(s);
        }
    } else if (error_status & IDE_RETRY_FLUSH) {
        ide_flush_cache(s);
    } else if (error_status == IDE_RETRY_READ) {
        // ATAPI DMA: the packet still sits in io_buffer.  The load refuses
        // any other state.
        assert(s->end_transfer_func == ide_atapi_cmd);
        ide_atapi_dma_restart(s);
    } else {
        // The load refuses flags without a restart case.
        abort();
    }
}

void ide_restart_cb(void *opaque, int running, RunState state)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    if (!running) {
        return;
    }
    if (!bus->bh) {
        bus->bh = main_bh_new(ide_restart_bh, bus);
        bh_schedule(bus->bh);
    }
}

// ---- The ATA command handlers ----

bool cmd_nop(IDEState *s, uint8_t cmd)
{
    return true;
}

bool cmd_device_reset(IDEState *s, uint8_t cmd)
{
    // A PIO phase ends without notice; a DMA request in flight is waited
    // for.
    ide_transfer_cancel(s);
    ide_cancel_dma_sync(s);
    ide_reset(s);
    // The packet device is left with its signature, status 0 and no
    // interrupt.
    s->status = 0x00;
    return false;
}

bool cmd_data_set_management(IDEState *s, uint8_t cmd)
{
    switch (s->feature) {
    case 1: // DSM_TRIM
        if (s->blk) {
            ide_sector_start_dma(s, IDE_DMA_TRIM);
            return false;
        }
        break;
    }
    ide_abort_command(s);
    return true;
}

bool cmd_identify(IDEState *s, uint8_t cmd)
{
    if (s->blk && s->drive_kind != IDE_CD) {
        if (s->drive_kind != IDE_CFATA) {
            ide_identify(s);
        } else {
            ide_cfata_identify(s);
        }
        s->status = READY_STAT | SEEK_STAT;
        ide_transfer_start(s, s->io_buffer, 512, ide_transfer_stop);
        ide_set_irq(s->bus);
        return false;
    }
    if (s->drive_kind == IDE_CD) {
        ide_set_signature(s);
    }
    ide_abort_command(s);
    return true;
}

// The task file's address and n sectors from it lie on the medium; CHS
// sectors count from 1.
bool addressed_range_ok(IDEState *s, uint64_t n)
{
    bool chs_sector_zero = !(s->select & 0x40) && s->sector == 0;
    return s->blk && !chs_sector_zero && ide_sect_range_ok(s, uint64_t(ide_get_sector(s)), n);
}

bool cmd_verify(IDEState *s, uint8_t cmd)
{
    bool lba48 = (cmd == WIN_VERIFY_EXT);
    // Nothing is read or compared, but a range off the medium fails as a
    // read of it would.
    ide_cmd_lba48_transform(s, lba48);
    if (!addressed_range_ok(s, uint64_t(s->nsector))) {
        ide_abort_command(s);
    }
    return true;
}

bool cmd_set_multiple_mode(IDEState *s, uint8_t cmd)
{
    if (s->drive_kind == IDE_CFATA && s->nsector == 0) {
        // Disable Read and Write Multiple.
        s->mult_sectors = 0;
    } else if ((s->nsector & 0xff) != 0 &&
               ((s->nsector & 0xff) > MAX_MULT_SECTORS || (s->nsector & (s->nsector - 1)) != 0)) {
        ide_abort_command(s);
    } else {
        s->mult_sectors = int(s->nsector & 0xff);
    }
    return true;
}

bool cmd_read_multiple(IDEState *s, uint8_t cmd)
{
    bool lba48 = (cmd == WIN_MULTREAD_EXT);
    if (!s->blk || !s->mult_sectors) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, lba48);
    s->req_nb_sectors = s->mult_sectors;
    ide_sector_read(s);
    return false;
}

bool cmd_write_multiple(IDEState *s, uint8_t cmd)
{
    bool lba48 = (cmd == WIN_MULTWRITE_EXT);
    if (!s->blk || !s->mult_sectors) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, lba48);
    s->req_nb_sectors = s->mult_sectors;
    int n = int(std::min<uint32_t>(s->nsector, uint32_t(s->req_nb_sectors)));
    s->status = SEEK_STAT | READY_STAT;
    ide_transfer_start(s, s->io_buffer, 512 * n, ide_sector_write);
    s->media_changed = 1;
    return false;
}

bool cmd_read_pio(IDEState *s, uint8_t cmd)
{
    bool lba48 = (cmd == WIN_READ_EXT);
    if (s->drive_kind == IDE_CD) {
        // The signature tells the guest it met a packet device.
        ide_set_signature(s);
        ide_abort_command(s);
        return true;
    }
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, lba48);
    s->req_nb_sectors = 1;
    ide_sector_read(s);
    return false;
}

bool cmd_write_pio(IDEState *s, uint8_t cmd)
{
    bool lba48 = (cmd == WIN_WRITE_EXT);
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, lba48);
    s->req_nb_sectors = 1;
    s->status = SEEK_STAT | READY_STAT;
    ide_transfer_start(s, s->io_buffer, 512, ide_sector_write);
    s->media_changed = 1;
    return false;
}

bool cmd_read_dma(IDEState *s, uint8_t cmd)
{
    bool lba48 = (cmd == WIN_READDMA_EXT);
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, lba48);
    ide_sector_start_dma(s, IDE_DMA_READ);
    return false;
}

bool cmd_write_dma(IDEState *s, uint8_t cmd)
{
    bool lba48 = (cmd == WIN_WRITEDMA_EXT);
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, lba48);
    ide_sector_start_dma(s, IDE_DMA_WRITE);
    s->media_changed = 1;
    return false;
}

bool cmd_flush_cache(IDEState *s, uint8_t cmd)
{
    ide_flush_cache(s);
    return false;
}

bool cmd_seek(IDEState *s, uint8_t cmd)
{
    // Nothing moves, but an address off the medium fails as a read of it
    // would.  SEEK is a 28-bit command whatever the last one was.
    s->lba48 = 0;
    if (!addressed_range_ok(s, 1)) {
        ide_abort_command(s);
    }
    return true;
}

bool cmd_read_native_max(IDEState *s, uint8_t cmd)
{
    bool lba48 = (cmd == WIN_READ_NATIVE_MAX_EXT);
    // Refuse if no sectors are addressable (e.g. medium not inserted).
    if (s->nb_sectors == 0) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, lba48);
    ide_set_sector(s, s->nb_sectors - 1);
    return true;
}

bool cmd_check_power_mode(IDEState *s, uint8_t cmd)
{
    // Active or idle.
    s->nsector = 0xff;
    return true;
}

bool cmd_set_features(IDEState *s, uint8_t cmd)
{
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    uint8_t *id = s->identify_data;
    switch (s->feature) {
    case 0x02: // write cache enable
        blk_set_enable_write_cache(s->blk, true);
        ide_put_le16(id, 85, 0x4021);
        return true;
    case 0x82: // write cache disable
        blk_set_enable_write_cache(s->blk, false);
        ide_put_le16(id, 85, 0x4001);
        ide_flush_cache(s);
        return false;
    case 0xcc: // reverting to power-on defaults enable
    case 0x66: // reverting to power-on defaults disable
    case 0xaa: // read look-ahead enable
    case 0x55: // read look-ahead disable
    case 0x05: // set advanced power management mode
    case 0x85: // disable advanced power management mode
    case 0x69: // NOP
    case 0x67: // NOP
    case 0x96: // NOP
    case 0x9a: // NOP
    case 0x42: // enable Automatic Acoustic Mode
    case 0xc2: // disable Automatic Acoustic Mode
        return true;
    case 0x03: { // set transfer mode
        uint8_t val = uint8_t(s->nsector & 0x07);
        uint16_t bit = uint16_t(1u << (val + 8));
        switch (s->nsector >> 3) {
        case 0x00: // pio default
        case 0x01: // pio mode
            ide_put_le16(id, 62, 0x07);
            ide_put_le16(id, 63, 0x07);
            ide_put_le16(id, 88, 0x3f);
            break;
        case 0x02: // single word dma mode
            ide_put_le16(id, 62, 0x07 | bit);
            ide_put_le16(id, 63, 0x07);
            ide_put_le16(id, 88, 0x3f);
            break;
        case 0x04: // mdma mode
            ide_put_le16(id, 62, 0x07);
            ide_put_le16(id, 63, 0x07 | bit);
            ide_put_le16(id, 88, 0x3f);
            break;
        case 0x08: // udma mode
            ide_put_le16(id, 62, 0x07);
            ide_put_le16(id, 63, 0x07);
            ide_put_le16(id, 88, 0x3f | bit);
            break;
        default:
            goto abort_cmd;
        }
        return true;
    }
    }

abort_cmd:
    ide_abort_command(s);
    return true;
}

bool cmd_security_unlock(IDEState *s, uint8_t cmd)
{
    // A data-out phase of one 512-byte parameter block; the drive holds no
    // password, so whatever the guest writes unlocks it.
    s->error = 0;
    s->status = READY_STAT | SEEK_STAT;
    ide_transfer_start(s, s->io_buffer, 512, ide_security_unlock_done);
    return false;
}

// ---- CompactFlash ----

bool cmd_cfa_req_ext_error_code(IDEState *s, uint8_t cmd)
{
    s->error = 0x09; // miscellaneous error
    s->status = READY_STAT | SEEK_STAT;
    ide_set_irq(s->bus);
    return false;
}

bool cmd_cfa_erase_sectors(IDEState *s, uint8_t cmd)
{
    // WIN_SECURITY_FREEZE_LOCK has the same ID as CFA_WEAR_LEVEL and is
    // only a no-op.
    if (cmd == 0xc0) {
        s->media_changed = 1;
    }
    return true;
}

bool cmd_cfa_wear_level(IDEState *s, uint8_t cmd)
{
    s->nsector = 0;
    return true;
}

bool cmd_cfa_translate_sector(IDEState *s, uint8_t cmd)
{
    s->status = READY_STAT | SEEK_STAT;
    memset(s->io_buffer, 0, 0x200);
    s->io_buffer[0x00] = s->hcyl;
    s->io_buffer[0x01] = s->lcyl;
    s->io_buffer[0x02] = s->select;
    s->io_buffer[0x03] = s->sector;
    int64_t sector = ide_get_sector(s);
    s->io_buffer[0x04] = uint8_t(sector >> 16);
    s->io_buffer[0x05] = uint8_t(sector >> 8);
    s->io_buffer[0x06] = uint8_t(sector >> 0);
    s->io_buffer[0x13] = 0x00; // erase flag
    s->io_buffer[0x18] = 0x00; // hot count
    s->io_buffer[0x19] = 0x00;
    s->io_buffer[0x1a] = 0x01;
    ide_transfer_start(s, s->io_buffer, 0x200, ide_transfer_stop);
    ide_set_irq(s->bus);
    return false;
}

bool cmd_cfa_access_metadata_storage(IDEState *s, uint8_t cmd)
{
    switch (s->feature) {
    case 0x02: { // inquiry metadata storage
        uint8_t *p = s->io_buffer;
        memset(p, 0, 0x200);
        ide_put_le16(p, 0, 0x0001);
        ide_put_le16(p, 1, 0x0000);
        ide_put_le16(p, 2, unsigned(s->media_changed));
        ide_put_le16(p, 3, unsigned(s->mdata_size) & 0xffff);
        ide_put_le16(p, 4, unsigned(s->mdata_size) >> 16);
        ide_put_le16(p, 5, unsigned((s->mdata_size - 1) / 512 + 1) & 0xffff);
        ide_put_le16(p, 6, unsigned((s->mdata_size - 1) / 512 + 1) >> 16);
        break;
    }
    case 0x03:   // read metadata storage
    case 0x04: { // write metadata storage
        int64_t pointer = ((int64_t(s->hcyl) << 16) + s->lcyl) << 9;
        if (pointer > s->mdata_size + 2) {
            s->status = ERR_STAT;
            s->error = ABRT_ERR;
            break;
        }
        int64_t size = std::min<int64_t>(
            std::min<int64_t>(s->mdata_size - pointer, int64_t(s->nsector) << 9), 0x200 - 2);
        if (s->feature == 0x03) {
            memset(s->io_buffer, 0, 0x200);
            ide_put_le16(s->io_buffer, 0, unsigned(s->media_changed));
            if (size > 0) {
                memcpy(s->io_buffer + 2, s->mdata_storage + pointer, size_t(size));
            }
        } else {
            s->media_changed = 0;
            if (size > 0) {
                memcpy(s->mdata_storage + pointer, s->io_buffer + 2, size_t(size));
            }
        }
        break;
    }
    default:
        ide_abort_command(s);
        return true;
    }
    ide_transfer_start(s, s->io_buffer, 0x200, ide_transfer_stop);
    s->status = 0x00; // DRDY stays clear
    ide_set_irq(s->bus);
    return false;
}

// ---- Diagnostic, packet, SMART ----

bool cmd_exec_dev_diagnostic(IDEState *s, uint8_t cmd)
{
    ide_set_signature(s);
    if (s->drive_kind == IDE_CD) {
        // A packet device ends the diagnostic with DRDY clear.
        s->status = 0;
        s->error = 0x01;
    } else {
        s->status = READY_STAT | SEEK_STAT;
        // The bits of the error register are not as usual for this
        // command: they say the diagnostic passed.
        s->error = 0x01;
        ide_set_irq(s->bus);
    }
    return false;
}

bool cmd_packet(IDEState *s, uint8_t cmd)
{
    // Overlapping commands are not supported.
    if (s->feature & 0x02) {
        ide_abort_command(s);
        return true;
    }
    s->status = READY_STAT | SEEK_STAT;
    s->atapi_dma = s->feature & 1;
    if (s->atapi_dma) {
        s->dma_cmd = IDE_DMA_ATAPI;
    }
    s->nsector = 1;
    ide_transfer_start(s, s->io_buffer, 12, ide_atapi_cmd);
    return false;
}

bool cmd_identify_packet(IDEState *s, uint8_t cmd)
{
    ide_atapi_identify(s);
    s->status = READY_STAT | SEEK_STAT;
    ide_transfer_start(s, s->io_buffer, 512, ide_transfer_stop);
    ide_set_irq(s->bus);
    return false;
}

struct SmartAttribute {
    uint8_t bytes[12];
};

// id, flags (2), value, worst, raw (6), threshold.
constexpr SmartAttribute smart_attributes[] = {
    {{0x01, 0x03, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06}},
    {{0x03, 0x03, 0x00, 0x64, 0x64, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x04, 0x02, 0x00, 0x64, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14}},
    {{0x05, 0x03, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24}},
    {{0x09, 0x03, 0x00, 0x64, 0x64, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x0c, 0x03, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0xbe, 0x03, 0x00, 0x45, 0x45, 0x1f, 0x00, 0x1f, 0x1f, 0x00, 0x00, 0x32}},
};

// Ends a 512-byte SMART reply: its checksum and the data phase.
void smart_reply(IDEState *s)
{
    uint8_t sum = 0;
    for (int n = 0; n < 511; n++) {
        sum = uint8_t(sum + s->io_buffer[n]);
    }
    s->io_buffer[511] = uint8_t(0x100 - sum);
    s->status = READY_STAT | SEEK_STAT;
    ide_transfer_start(s, s->io_buffer, 0x200, ide_transfer_stop);
    ide_set_irq(s->bus);
}

bool cmd_smart(IDEState *s, uint8_t cmd)
{
    if (s->hcyl != 0xc2 || s->lcyl != 0x4f) {
        goto abort_cmd;
    }
    if (!s->smart_enabled && s->feature != SMART_ENABLE) {
        goto abort_cmd;
    }

    switch (s->feature) {
    case SMART_DISABLE:
        s->smart_enabled = 0;
        return true;
    case SMART_ENABLE:
        s->smart_enabled = 1;
        return true;
    case SMART_ATTR_AUTOSAVE:
        switch (s->sector) {
        case 0x00:
            s->smart_autosave = 0;
            break;
        case 0xf1:
            s->smart_autosave = 1;
            break;
        default:
            goto abort_cmd;
        }
        return true;
    case SMART_STATUS:
        if (!s->smart_errors) {
            s->hcyl = 0xc2;
            s->lcyl = 0x4f;
        } else {
            s->hcyl = 0x2c;
            s->lcyl = 0xf4;
        }
        return true;
    case SMART_READ_THRESH:
        memset(s->io_buffer, 0, 0x200);
        s->io_buffer[0] = 0x01; // smart struct version
        for (size_t n = 0; n < ARRAY_SIZE(smart_attributes); n++) {
            s->io_buffer[2 + 0 + (n * 12)] = smart_attributes[n].bytes[0];
            s->io_buffer[2 + 1 + (n * 12)] = smart_attributes[n].bytes[11];
        }
        smart_reply(s);
        return false;
    case SMART_READ_DATA:
        memset(s->io_buffer, 0, 0x200);
        s->io_buffer[0] = 0x01; // smart struct version
        for (size_t n = 0; n < ARRAY_SIZE(smart_attributes); n++) {
            for (int i = 0; i < 11; i++) {
                s->io_buffer[2 + i + (n * 12)] = smart_attributes[n].bytes[i];
            }
        }
        s->io_buffer[362] = uint8_t(0x02 | (s->smart_autosave ? 0x80 : 0x00));
        if (s->smart_selftest_count == 0) {
            s->io_buffer[363] = 0;
        } else {
            s->io_buffer[363] = s->smart_selftest_data[3 + (s->smart_selftest_count - 1) * 24];
        }
        s->io_buffer[364] = 0x20;
        s->io_buffer[365] = 0x01;
        // Offline data collection capacity: execute + self-test.
        s->io_buffer[367] = (1 << 4 | 1 << 3 | 1);
        s->io_buffer[368] = 0x03; // smart capability (1)
        s->io_buffer[369] = 0x00; // smart capability (2)
        s->io_buffer[370] = 0x01; // error logging supported
        s->io_buffer[372] = 0x02; // minutes for poll short test
        s->io_buffer[373] = 0x36; // minutes for poll ext test
        s->io_buffer[374] = 0x01; // minutes for poll conveyance
        smart_reply(s);
        return false;
    case SMART_READ_LOG:
        switch (s->sector) {
        case 0x01: // summary smart error log
            memset(s->io_buffer, 0, 0x200);
            s->io_buffer[0] = 0x01;
            s->io_buffer[1] = 0x00; // no error entries
            s->io_buffer[452] = uint8_t(s->smart_errors & 0xff);
            s->io_buffer[453] = uint8_t((s->smart_errors & 0xff00) >> 8);
            break;
        case 0x06: // smart self test log
            memset(s->io_buffer, 0, 0x200);
            s->io_buffer[0] = 0x01;
            if (s->smart_selftest_count != 0) {
                for (int n = 2; n < 506; n++) {
                    s->io_buffer[n] = s->smart_selftest_data[n];
                }
            }
            s->io_buffer[508] = s->smart_selftest_count;
            break;
        default:
            goto abort_cmd;
        }
        smart_reply(s);
        return false;
    case SMART_EXECUTE_OFFLINE:
        switch (s->sector) {
        case 0:   // off-line routine
        case 1:   // short self test
        case 2: { // extended self test
            s->smart_selftest_count++;
            if (s->smart_selftest_count > 21) {
                s->smart_selftest_count = 1;
            }
            int n = 2 + (s->smart_selftest_count - 1) * 24;
            s->smart_selftest_data[n] = s->sector;
            s->smart_selftest_data[n + 1] = 0x00; // OK and finished
            s->smart_selftest_data[n + 2] = 0x34; // hour count lsb
            s->smart_selftest_data[n + 3] = 0x12; // hour count msb
            break;
        }
        default:
            goto abort_cmd;
        }
        return true;
    }

abort_cmd:
    ide_abort_command(s);
    return true;
}

using IDEHandlerFn = bool(IDEState *s, uint8_t cmd);

struct IDEHandler {
    IDEHandlerFn *handler;
    uint16_t flags;
};

constexpr std::array<IDEHandler, 256> make_cmd_table()
{
    std::array<IDEHandler, 256> t{};
    t[0x03] = {cmd_cfa_req_ext_error_code, CFA_OK};
    t[WIN_DSM] = {cmd_data_set_management, HD_CFA_OK};
    t[WIN_DEVICE_RESET] = {cmd_device_reset, CD_OK};
    t[0x10] = {cmd_nop, HD_CFA_OK | SET_DSC};
    t[WIN_READ] = {cmd_read_pio, ALL_OK};
    t[WIN_READ_ONCE] = {cmd_read_pio, HD_CFA_OK};
    t[WIN_READ_EXT] = {cmd_read_pio, HD_CFA_OK};
    t[WIN_READDMA_EXT] = {cmd_read_dma, HD_CFA_OK};
    t[WIN_READ_NATIVE_MAX_EXT] = {cmd_read_native_max, HD_CFA_OK | SET_DSC};
    t[WIN_MULTREAD_EXT] = {cmd_read_multiple, HD_CFA_OK};
    t[WIN_WRITE] = {cmd_write_pio, HD_CFA_OK};
    t[WIN_WRITE_ONCE] = {cmd_write_pio, HD_CFA_OK};
    t[WIN_WRITE_EXT] = {cmd_write_pio, HD_CFA_OK};
    t[WIN_WRITEDMA_EXT] = {cmd_write_dma, HD_CFA_OK};
    t[CFA_WRITE_SECT_WO_ERASE] = {cmd_write_pio, CFA_OK};
    t[WIN_MULTWRITE_EXT] = {cmd_write_multiple, HD_CFA_OK};
    t[WIN_WRITE_VERIFY] = {cmd_write_pio, HD_CFA_OK};
    t[WIN_VERIFY] = {cmd_verify, HD_CFA_OK | SET_DSC};
    t[WIN_VERIFY_ONCE] = {cmd_verify, HD_CFA_OK | SET_DSC};
    t[WIN_VERIFY_EXT] = {cmd_verify, HD_CFA_OK | SET_DSC};
    t[0x70] = {cmd_seek, HD_CFA_OK | SET_DSC};
    t[0x87] = {cmd_cfa_translate_sector, CFA_OK};
    t[0x90] = {cmd_exec_dev_diagnostic, ALL_OK};
    t[0x91] = {cmd_nop, HD_CFA_OK | SET_DSC};
    t[0x94] = {cmd_nop, HD_CFA_OK};
    t[0x95] = {cmd_nop, HD_CFA_OK};
    t[0x96] = {cmd_nop, HD_CFA_OK};
    t[0x97] = {cmd_nop, HD_CFA_OK};
    t[0x98] = {cmd_check_power_mode, HD_CFA_OK | SET_DSC};
    t[0x99] = {cmd_nop, HD_CFA_OK};
    t[0xa0] = {cmd_packet, CD_OK};
    t[0xa1] = {cmd_identify_packet, CD_OK};
    t[0xb0] = {cmd_smart, HD_CFA_OK | SET_DSC};
    t[0xb8] = {cmd_cfa_access_metadata_storage, CFA_OK};
    t[0xc0] = {cmd_cfa_erase_sectors, CFA_OK | SET_DSC};
    t[WIN_MULTREAD] = {cmd_read_multiple, HD_CFA_OK};
    t[WIN_MULTWRITE] = {cmd_write_multiple, HD_CFA_OK};
    t[0xc6] = {cmd_set_multiple_mode, HD_CFA_OK | SET_DSC};
    t[WIN_READDMA] = {cmd_read_dma, HD_CFA_OK};
    t[WIN_READDMA_ONCE] = {cmd_read_dma, HD_CFA_OK};
    t[WIN_WRITEDMA] = {cmd_write_dma, HD_CFA_OK};
    t[WIN_WRITEDMA_ONCE] = {cmd_write_dma, HD_CFA_OK};
    t[CFA_WRITE_MULTI_WO_ERASE] = {cmd_write_multiple, CFA_OK};
    t[0xe0] = {cmd_nop, HD_CFA_OK};
    t[0xe1] = {cmd_nop, HD_CFA_OK};
    t[0xe2] = {cmd_nop, HD_CFA_OK};
    t[0xe3] = {cmd_nop, HD_CFA_OK};
    t[0xe5] = {cmd_check_power_mode, HD_CFA_OK | SET_DSC};
    t[0xe6] = {cmd_nop, HD_CFA_OK};
    t[0xe7] = {cmd_flush_cache, ALL_OK};
    t[0xea] = {cmd_flush_cache, HD_CFA_OK};
    t[0xec] = {cmd_identify, ALL_OK};
    t[0xef] = {cmd_set_features, ALL_OK | SET_DSC};
    t[0xf0] = {nullptr, 0}; // filled below
    t[0xf2] = {cmd_security_unlock, ALL_OK | SET_DSC};
    t[0xf5] = {cmd_cfa_wear_level, HD_CFA_OK | SET_DSC};
    t[0xf8] = {cmd_read_native_max, HD_CFA_OK | SET_DSC};
    return t;
}

bool cmd_ibm_sense_condition(IDEState *s, uint8_t cmd)
{
    switch (s->feature) {
    case 0x01:             // sense temperature in device
        s->nsector = 0x50; // +20 C
        break;
    default:
        ide_abort_command(s);
        return true;
    }
    return true;
}

constexpr std::array<IDEHandler, 256> with_ibm(std::array<IDEHandler, 256> t)
{
    t[0xf0] = {cmd_ibm_sense_condition, CFA_OK | SET_DSC};
    return t;
}

constexpr std::array<IDEHandler, 256> ide_cmd_table = with_ibm(make_cmd_table());

bool ide_cmd_permitted(IDEState *s, uint32_t cmd)
{
    return cmd < ide_cmd_table.size() && (ide_cmd_table[cmd].flags & (1u << s->drive_kind));
}

void ide_clear_hob(IDEBus *bus)
{
    // Bit 7 of Device/Head, set by its own writes, stays only until a write
    // of registers 1-5 or a bus reset.
    bus->ifs[0].select &= ~(1 << 7);
    bus->ifs[1].select &= ~(1 << 7);
}

// ---- Medium callbacks ----

void ide_resize_cb(void *opaque)
{
    auto *s = static_cast<IDEState *>(opaque);
    if (!s->identify_set) {
        return;
    }
    uint64_t nb_sectors;
    blk_get_total_sectors(s->blk, &nb_sectors);
    s->nb_sectors = int64_t(nb_sectors);
    // Update the identify data buffer.
    if (s->drive_kind == IDE_CFATA) {
        ide_cfata_identify_size(s);
    } else {
        // IDE_CD uses a different set of callbacks entirely.
        assert(s->drive_kind != IDE_CD);
        ide_identify_size(s);
    }
}

void ide_cd_change_cb(void *opaque, bool load, Error **errp)
{
    auto *s = static_cast<IDEState *>(opaque);
    s->tray_open = !load;
    uint64_t nb_sectors;
    blk_get_total_sectors(s->blk, &nb_sectors);
    s->nb_sectors = int64_t(nb_sectors);
    // The next packet command reads no medium, the one after it a UNIT
    // ATTENTION: the guest sees the old disc go and the new one come.
    s->cdrom_changed = 1;
    s->events.new_media = true;
    s->events.eject_request = false;
    ide_set_irq(s->bus);
}

void ide_cd_eject_request_cb(void *opaque, bool force)
{
    auto *s = static_cast<IDEState *>(opaque);
    s->events.eject_request = true;
    if (force) {
        s->tray_locked = false;
    }
    ide_set_irq(s->bus);
}

bool ide_cd_is_tray_open(void *opaque)
{
    return static_cast<IDEState *>(opaque)->tray_open;
}

bool ide_cd_is_medium_locked(void *opaque)
{
    return static_cast<IDEState *>(opaque)->tray_locked;
}

const BlockDevOps ide_cd_block_ops = {
    .change_media_cb = ide_cd_change_cb,
    .eject_request_cb = ide_cd_eject_request_cb,
    .is_tray_open = ide_cd_is_tray_open,
    .is_medium_locked = ide_cd_is_medium_locked,
    .resize_cb = nullptr,
    .drained_begin = nullptr,
    .drained_end = nullptr,
};

const BlockDevOps ide_hd_block_ops = {
    .change_media_cb = nullptr,
    .eject_request_cb = nullptr,
    .is_tray_open = nullptr,
    .is_medium_locked = nullptr,
    .resize_cb = ide_resize_cb,
    .drained_begin = nullptr,
    .drained_end = nullptr,
};

// ---- Port lists ----

const MemoryRegionPortio ide_portio_list[] = {
    {0, 8, 1, ide_ioport_read, ide_ioport_write, 0},
    {0, 1, 2, ide_data_readw, ide_data_writew, 0},
    {0, 1, 4, ide_data_readl, ide_data_writel, 0},
    PORTIO_END_OF_LIST(),
};

const MemoryRegionPortio ide_portio2_list[] = {
    {0, 1, 1, ide_status_read, ide_cmd_write, 0},
    PORTIO_END_OF_LIST(),
};

} // namespace

// ---- Strings and IDENTIFY ----

void padstr(char *str, const char *src, int len)
{
    for (int i = 0; i < len; i++) {
        char v = *src ? *src++ : ' ';
        str[i ^ 1] = v;
    }
}

void ide_identify_size(IDEState *s)
{
    uint8_t *p = s->identify_data;
    ide_put_le16(p, 60, unsigned(s->nb_sectors));
    ide_put_le16(p, 61, unsigned(s->nb_sectors >> 16));
    ide_put_le16(p, 100, unsigned(s->nb_sectors));
    ide_put_le16(p, 101, unsigned(s->nb_sectors >> 16));
    ide_put_le16(p, 102, unsigned(s->nb_sectors >> 32));
    ide_put_le16(p, 103, unsigned(s->nb_sectors >> 48));
}

void ide_identify(IDEState *s)
{
    IDEDevice *dev = device_of_slot(s);
    uint8_t *p = s->identify_data;
    if (s->identify_set) {
        memcpy(s->io_buffer, p, sizeof(s->identify_data));
        return;
    }
    memset(p, 0, sizeof(s->identify_data));

    ide_put_le16(p, 0, 0x0040);
    ide_put_le16(p, 1, unsigned(s->cylinders));
    ide_put_le16(p, 3, unsigned(s->heads));
    ide_put_le16(p, 4, 512 * unsigned(s->sectors)); // retired: bytes per track
    ide_put_le16(p, 5, 512);                        // retired: bytes per sector
    ide_put_le16(p, 6, unsigned(s->sectors));
    padstr(reinterpret_cast<char *>(p + 20), s->drive_serial_str, 20);
    ide_put_le16(p, 20, 3); // retired: buffer type
    ide_put_le16(p, 21, 512);
    ide_put_le16(p, 22, 4);
    padstr(reinterpret_cast<char *>(p + 46), s->version, 8);
    padstr(reinterpret_cast<char *>(p + 54), s->drive_model_str, 40);
    ide_put_le16(p, 47, 0x8000 | MAX_MULT_SECTORS);
    ide_put_le16(p, 48, 1);                               // dword I/O
    ide_put_le16(p, 49, (1 << 11) | (1 << 9) | (1 << 8)); // DMA and LBA supported
    ide_put_le16(p, 51, 0x200);                           // PIO transfer cycle
    ide_put_le16(p, 52, 0x200);                           // DMA transfer cycle
    ide_put_le16(p, 53, 1 | (1 << 1) | (1 << 2));         // words 54-58,64-70,88 are valid
    ide_put_le16(p, 54, unsigned(s->cylinders));
    ide_put_le16(p, 55, unsigned(s->heads));
    ide_put_le16(p, 56, unsigned(s->sectors));
    uint32_t oldsize = uint32_t(s->cylinders) * uint32_t(s->heads) * uint32_t(s->sectors);
    ide_put_le16(p, 57, oldsize);
    ide_put_le16(p, 58, oldsize >> 16);
    if (s->mult_sectors) {
        ide_put_le16(p, 59, 0x100 | unsigned(s->mult_sectors));
    }
    // 60-61 and 100-103: ide_identify_size.
    ide_put_le16(p, 62, 0x07); // single word dma0-2 supported
    ide_put_le16(p, 63, 0x07); // mdma0-2 supported
    ide_put_le16(p, 64, 0x03); // pio3-4 supported
    ide_put_le16(p, 65, 120);
    ide_put_le16(p, 66, 120);
    ide_put_le16(p, 67, 120);
    ide_put_le16(p, 68, 120);
    if (dev && dev->conf.discard_granularity) {
        ide_put_le16(p, 69, (1 << 14)); // determinate TRIM behavior
    }
    if (s->ncq_queues) {
        ide_put_le16(p, 75, unsigned(s->ncq_queues - 1));
        // NCQ supported
        ide_put_le16(p, 76, (1 << 8));
    }
    ide_put_le16(p, 80, 0xf0); // ata3 -> ata6 supported
    ide_put_le16(p, 81, 0x16); // conforms to ata5
    // 14=NOP supported, 5=WCACHE supported, 0=SMART supported
    ide_put_le16(p, 82, (1 << 14) | (1 << 5) | 1);
    // 13=flush_cache_ext,12=flush_cache,10=lba48
    ide_put_le16(p, 83, (1 << 14) | (1 << 13) | (1 << 12) | (1 << 10));
    // 14=set to 1, 8=has WWN, 1=SMART self test, 0=SMART error logging
    ide_put_le16(p, 84, s->wwn ? 0x4100 : 0x4000);
    // 14 = NOP supported, 5=WCACHE enabled, 0=SMART feature set enabled
    if (blk_enable_write_cache(s->blk)) {
        ide_put_le16(p, 85, (1 << 14) | (1 << 5) | 1);
    } else {
        ide_put_le16(p, 85, (1 << 14) | 1);
    }
    // 13=flush_cache_ext,12=flush_cache,10=lba48
    ide_put_le16(p, 86, (1 << 13) | (1 << 12) | (1 << 10));
    // 14=set to 1, 8=has WWN, 1=SMART self test, 0=SMART error logging
    ide_put_le16(p, 87, s->wwn ? 0x4100 : 0x4000);
    ide_put_le16(p, 88, 0x3f | (1 << 13)); // udma5 set and supported
    ide_put_le16(p, 93, 1 | (1 << 14) | 0x2000);

    if (dev && dev->conf.physical_block_size) {
        ide_put_le16(p, 106, 0x6000 | unsigned(get_physical_block_exp(&dev->conf)));
    }
    if (s->wwn) {
        // LE 16-bit words 111-108 contain 64-bit World Wide Name.
        ide_put_le16(p, 108, unsigned(s->wwn >> 48));
        ide_put_le16(p, 109, unsigned(s->wwn >> 32));
        ide_put_le16(p, 110, unsigned(s->wwn >> 16));
        ide_put_le16(p, 111, unsigned(s->wwn));
    }
    // Security status: supported, and enabled and locked for a drive
    // configured as locked.
    ide_put_le16(p, 128, dev && dev->locked ? 0x0007 : 0x0001);
    if (dev && dev->conf.discard_granularity) {
        ide_put_le16(p, 169, 1); // TRIM support
    }
    if (dev) {
        ide_put_le16(p, 217, dev->rotation_rate); // Nominal media rotation rate
    }

    ide_identify_size(s);
    s->identify_set = 1;
    memcpy(s->io_buffer, p, sizeof(s->identify_data));
}

void ide_atapi_identify(IDEState *s)
{
    uint8_t *p = s->identify_data;
    if (s->identify_set) {
        memcpy(s->io_buffer, p, sizeof(s->identify_data));
        return;
    }
    memset(p, 0, sizeof(s->identify_data));

    // Removable CDROM, 50us response, 12 byte packets.
    ide_put_le16(p, 0, (2 << 14) | (5 << 8) | (1 << 7) | (2 << 5) | (0 << 0));
    padstr(reinterpret_cast<char *>(p + 20), s->drive_serial_str, 20);
    ide_put_le16(p, 20, 3);   // buffer type
    ide_put_le16(p, 21, 512); // cache size in sectors
    ide_put_le16(p, 22, 4);   // ecc bytes
    padstr(reinterpret_cast<char *>(p + 46), s->version, 8);
    padstr(reinterpret_cast<char *>(p + 54), s->drive_model_str, 40);
    ide_put_le16(p, 48, 1);               // dword I/O
    ide_put_le16(p, 49, 1 << 9 | 1 << 8); // DMA and LBA supported
    ide_put_le16(p, 53, 7);               // words 64-70, 54-58, 88 valid
    ide_put_le16(p, 62, 7);               // single word dma0-2 supported
    ide_put_le16(p, 63, 7);               // mdma0-2 supported
    ide_put_le16(p, 64, 3);               // pio3-4 supported
    ide_put_le16(p, 65, 0xb4);            // minimum DMA multiword tx cycle time
    ide_put_le16(p, 66, 0xb4);            // recommended DMA multiword tx cycle time
    ide_put_le16(p, 67, 0x12c);           // minimum PIO cycle time without flow control
    ide_put_le16(p, 68, 0xb4);            // minimum PIO cycle time with IORDY flow control
    ide_put_le16(p, 71, 30);              // in ns
    ide_put_le16(p, 72, 30);              // in ns
    if (s->ncq_queues) {
        ide_put_le16(p, 75, unsigned(s->ncq_queues - 1));
        // NCQ supported
        ide_put_le16(p, 76, (1 << 8));
    }
    ide_put_le16(p, 80, 0x1e); // support up to ATA/ATAPI-4
    if (s->wwn) {
        ide_put_le16(p, 84, (1 << 8)); // supports WWN for words 108-111
        ide_put_le16(p, 87, (1 << 8)); // WWN enabled
    }
    ide_put_le16(p, 88, 0x3f | (1 << 13)); // udma5 set and supported
    if (s->wwn) {
        // LE 16-bit words 111-108 contain 64-bit World Wide Name.
        ide_put_le16(p, 108, unsigned(s->wwn >> 48));
        ide_put_le16(p, 109, unsigned(s->wwn >> 32));
        ide_put_le16(p, 110, unsigned(s->wwn >> 16));
        ide_put_le16(p, 111, unsigned(s->wwn));
    }
    s->identify_set = 1;
    memcpy(s->io_buffer, p, sizeof(s->identify_data));
}

void ide_cfata_identify_size(IDEState *s)
{
    uint8_t *p = s->identify_data;
    ide_put_le16(p, 7, unsigned(s->nb_sectors >> 16));  // sectors per card
    ide_put_le16(p, 8, unsigned(s->nb_sectors));        // sectors per card
    ide_put_le16(p, 60, unsigned(s->nb_sectors));       // total LBA sectors
    ide_put_le16(p, 61, unsigned(s->nb_sectors >> 16)); // total LBA sectors
}

void ide_cfata_identify(IDEState *s)
{
    uint8_t *p = s->identify_data;
    if (s->identify_set) {
        memcpy(s->io_buffer, p, sizeof(s->identify_data));
        return;
    }
    memset(p, 0, sizeof(s->identify_data));
    uint32_t cur_sec = uint32_t(s->cylinders) * uint32_t(s->heads) * uint32_t(s->sectors);

    ide_put_le16(p, 0, 0x848a); // CF storage card signature
    ide_put_le16(p, 1, unsigned(s->cylinders));
    ide_put_le16(p, 3, unsigned(s->heads));
    ide_put_le16(p, 6, unsigned(s->sectors));
    // 7-8: ide_cfata_identify_size.
    padstr(reinterpret_cast<char *>(p + 20), s->drive_serial_str, 20);
    ide_put_le16(p, 22, 0x0004); // ECC bytes
    padstr(reinterpret_cast<char *>(p + 46), s->version, 8);
    padstr(reinterpret_cast<char *>(p + 54), s->drive_model_str, 40);
    ide_put_le16(p, 47, 0x8000 | MAX_MULT_SECTORS);
    ide_put_le16(p, 49, 0x0f00);                 // capabilities
    ide_put_le16(p, 51, 0x0002);                 // PIO cycle timing mode
    ide_put_le16(p, 52, 0x0001);                 // DMA cycle timing mode
    ide_put_le16(p, 53, 0x0003);                 // translation params valid
    ide_put_le16(p, 54, unsigned(s->cylinders)); // current cylinders
    ide_put_le16(p, 55, unsigned(s->heads));     // current heads
    ide_put_le16(p, 56, unsigned(s->sectors));   // current sectors
    ide_put_le16(p, 57, cur_sec);                // current capacity
    ide_put_le16(p, 58, cur_sec >> 16);          // current capacity
    if (s->mult_sectors) {
        ide_put_le16(p, 59, 0x100 | unsigned(s->mult_sectors));
    }
    // 60-61: ide_cfata_identify_size.
    ide_put_le16(p, 63, 0x0203);  // multiword DMA capability
    ide_put_le16(p, 64, 0x0001);  // flow control PIO support
    ide_put_le16(p, 65, 0x0096);  // min. multiword DMA cycle
    ide_put_le16(p, 66, 0x0096);  // recommended multiword DMA cycle
    ide_put_le16(p, 68, 0x00b4);  // min. PIO cycle time
    ide_put_le16(p, 82, 0x400c);  // command set supported
    ide_put_le16(p, 83, 0x7068);  // command set supported
    ide_put_le16(p, 84, 0x4000);  // features supported
    ide_put_le16(p, 85, 0x000c);  // command set enabled
    ide_put_le16(p, 86, 0x7044);  // command set enabled
    ide_put_le16(p, 87, 0x4000);  // features enabled
    ide_put_le16(p, 91, 0x4060);  // current APM values
    ide_put_le16(p, 129, 0x0002); // current features option
    ide_put_le16(p, 130, 0x0005); // reassigned sectors
    ide_put_le16(p, 131, 0x0001); // initial power mode
    ide_put_le16(p, 132, 0x0000); // user signature
    ide_put_le16(p, 160, 0x8100); // power requirement
    ide_put_le16(p, 161, 0x8001); // CF command set

    ide_cfata_identify_size(s);
    s->identify_set = 1;
    memcpy(s->io_buffer, p, sizeof(s->identify_data));
}

void ide_security_unlock_done(IDEState *s)
{
    // The block is not looked at: there is no password to compare.
    ide_put_le16(s->identify_data, 128, 0x0003);
    s->error = 0;
    s->status = READY_STAT | SEEK_STAT;
    ide_set_irq(s->bus);
}

// ---- Addressing ----

IDEState *ide_bus_active(IDEBus *bus)
{
    return &bus->ifs[bus->unit];
}

void ide_set_irq(IDEBus *bus)
{
    if (!(bus->cmd & IDE_CMD_DISABLE_IRQ)) {
        irq_set_level(bus->irq, 1);
    }
}

int64_t ide_get_sector(IDEState *s)
{
    int64_t sector_num;
    if (s->select & 0x40) {
        // LBA
        if (!s->lba48) {
            sector_num = ((s->select & 0x0f) << 24) | (s->hcyl << 16) | (s->lcyl << 8) | s->sector;
        } else {
            sector_num = (int64_t(s->hob_hcyl) << 40) | (int64_t(s->hob_lcyl) << 32) |
                         (int64_t(s->hob_sector) << 24) | (int64_t(s->hcyl) << 16) |
                         (int64_t(s->lcyl) << 8) | s->sector;
        }
    } else {
        sector_num =
            ((int64_t(s->hcyl) << 8 | s->lcyl) * s->heads + (s->select & 0x0f)) * s->sectors +
            (s->sector - 1);
    }
    return sector_num;
}

void ide_set_sector(IDEState *s, int64_t sector_num)
{
    if (s->select & 0x40) {
        if (!s->lba48) {
            s->select = uint8_t((s->select & 0xf0) | (sector_num >> 24));
            s->hcyl = uint8_t(sector_num >> 16);
            s->lcyl = uint8_t(sector_num >> 8);
            s->sector = uint8_t(sector_num);
        } else {
            s->sector = uint8_t(sector_num);
            s->lcyl = uint8_t(sector_num >> 8);
            s->hcyl = uint8_t(sector_num >> 16);
            s->hob_sector = uint8_t(sector_num >> 24);
            s->hob_lcyl = uint8_t(sector_num >> 32);
            s->hob_hcyl = uint8_t(sector_num >> 40);
        }
    } else {
        // A zero geometry (no medium) cannot address anything by CHS.
        int64_t track = int64_t(s->heads) * s->sectors;
        if (track == 0) {
            return;
        }
        int64_t cyl = sector_num / track;
        int64_t r = sector_num % track;
        s->hcyl = uint8_t(cyl >> 8);
        s->lcyl = uint8_t(cyl);
        s->select = uint8_t((s->select & 0xf0) | ((r / s->sectors) & 0x0f));
        s->sector = uint8_t((r % s->sectors) + 1);
    }
}

void ide_cmd_lba48_transform(IDEState *s, int lba48)
{
    s->lba48 = uint8_t(lba48);
    // From here on nsector holds the whole count, a count of 0 turned
    // into its maximum; hob_nsector is no longer looked at.
    if (!s->lba48) {
        if (!s->nsector) {
            s->nsector = 256;
        }
    } else {
        if (!s->nsector && !s->hob_nsector) {
            s->nsector = 65536;
        } else {
            uint32_t lo = s->nsector & 0xff;
            uint32_t hi = s->hob_nsector;
            s->nsector = (hi << 8) | lo;
        }
    }
}

void ide_set_signature(IDEState *s)
{
    s->select &= 0xf0; // clear head
    // put signature
    s->nsector = 1;
    s->sector = 1;
    if (s->drive_kind == IDE_CD) {
        s->lcyl = 0x14;
        s->hcyl = 0xeb;
    } else if (s->blk) {
        s->lcyl = 0;
        s->hcyl = 0;
    } else {
        s->lcyl = 0xff;
        s->hcyl = 0xff;
    }
}

bool ide_sect_range_ok(IDEState *s, uint64_t sector, uint64_t nb_sectors)
{
    uint64_t total_sectors;
    blk_get_total_sectors(s->blk, &total_sectors);
    return sector <= total_sectors && nb_sectors <= total_sectors - sector;
}

// ---- The PIO engine ----

void ide_transfer_start(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end_transfer_func)
{
    s->end_transfer_func = end_transfer_func;
    s->data_ptr = buf;
    s->data_end = buf + size;
    ide_set_retry(s);
    if (!(s->status & ERR_STAT)) {
        s->status |= DRQ_STAT;
    }
    if (s->bus->dma->ops->start_transfer) {
        s->bus->dma->ops->start_transfer(s->bus->dma);
    }
}

void ide_transfer_stop(IDEState *s)
{
    ide_transfer_halt(s, ide_transfer_stop, true);
}

void ide_transfer_cancel(IDEState *s)
{
    ide_transfer_halt(s, ide_transfer_cancel, false);
}

void ide_dummy_transfer_stop(IDEState *s)
{
    s->data_ptr = s->io_buffer;
    s->data_end = s->io_buffer;
    s->io_buffer[0] = 0xff;
    s->io_buffer[1] = 0xff;
    s->io_buffer[2] = 0xff;
    s->io_buffer[3] = 0xff;
}

bool ide_is_pio_out(IDEState *s)
{
    if (s->end_transfer_func == ide_sector_write || s->end_transfer_func == ide_atapi_cmd ||
        s->end_transfer_func == ide_security_unlock_done) {
        return false;
    }
    if (s->end_transfer_func == ide_sector_read || s->end_transfer_func == ide_transfer_stop ||
        s->end_transfer_func == ide_atapi_cmd_reply_end ||
        s->end_transfer_func == ide_dummy_transfer_stop) {
        return true;
    }
    // Only ide_transfer_cancel is left, and it leaves DRQ clear.
    abort();
}

void ide_set_retry(IDEState *s)
{
    s->bus->retry_unit = s->unit;
    s->bus->retry_sector_num = ide_get_sector(s);
    s->bus->retry_nsector = s->nsector;
}

void ide_clear_retry(IDEState *s)
{
    s->bus->retry_unit = uint8_t(-1);
    s->bus->retry_sector_num = 0;
    s->bus->retry_nsector = 0;
}

// ---- PIO sector loops ----

void ide_sector_read(IDEState *s)
{
    s->status = READY_STAT | SEEK_STAT;
    s->error = 0; // cleared for every block, though only ERR gives it meaning
    int64_t sector_num = ide_get_sector(s);
    int n = int(std::min<uint32_t>(s->nsector, INT_MAX));

    if (n == 0) {
        ide_transfer_stop(s);
        return;
    }
    s->status |= BUSY_STAT;
    if (n > s->req_nb_sectors) {
        n = s->req_nb_sectors;
    }
    // A reset in the middle of the command leaves it no block size: it
    // ends aborted instead of reading zero sectors at a time for ever.
    if (n <= 0) {
        ide_abort_command(s);
        ide_set_irq(s->bus);
        return;
    }
    trace_ide_sector_read((long long)sector_num, n);

    if (!ide_sect_range_ok(s, uint64_t(sector_num), uint64_t(n))) {
        ide_rw_error(s);
        block_acct_invalid(stats_of(s), BLOCK_ACCT_READ);
        return;
    }

    s->iov.iov_base = s->io_buffer;
    s->iov.iov_len = size_t(n) * BDRV_SECTOR_SIZE;
    zyva_iovec_init_external(&s->qiov, &s->iov, 1);
    block_acct_start(stats_of(s), &s->acct, int64_t(n) * BDRV_SECTOR_SIZE, BLOCK_ACCT_READ);
    // A failure of the first block must find its own drive at the retry
    // position.
    ide_set_retry(s);
    s->pio_aiocb = ide_buffered_readv(s, sector_num, &s->qiov, n, ide_sector_read_cb, s);
}

void ide_sector_write(IDEState *s)
{
    s->status = READY_STAT | SEEK_STAT | BUSY_STAT;
    int64_t sector_num = ide_get_sector(s);
    int n = int(std::min<uint32_t>(s->nsector, uint32_t(s->req_nb_sectors)));
    // As for reads: no block size left (a reset in the middle of the
    // command) ends it aborted instead of writing zero sectors for ever.
    if (n <= 0 && s->nsector != 0) {
        ide_abort_command(s);
        ide_set_irq(s->bus);
        return;
    }
    trace_ide_sector_write((long long)sector_num, n);

    if (!ide_sect_range_ok(s, uint64_t(sector_num), uint64_t(n))) {
        ide_rw_error(s);
        block_acct_invalid(stats_of(s), BLOCK_ACCT_WRITE);
        return;
    }

    s->iov.iov_base = s->io_buffer;
    s->iov.iov_len = size_t(n) * BDRV_SECTOR_SIZE;
    zyva_iovec_init_external(&s->qiov, &s->iov, 1);
    block_acct_start(stats_of(s), &s->acct, int64_t(n) * BDRV_SECTOR_SIZE, BLOCK_ACCT_WRITE);
    s->pio_aiocb = blk_aio_pwritev(s->blk, sector_num << BDRV_SECTOR_BITS, &s->qiov, 0,
                                   ide_sector_write_cb, s);
}

BlockAcb *ide_buffered_readv(IDEState *s, int64_t sector_num, IOVector *iov, int nb_sectors,
                             BlockCompletionFunc *cb, void *opaque)
{
    int c = 0;
    for (IDEBufferedRequest *r = s->buffered_requests.first; r; r = r->list.next) {
        c++;
    }
    if (c > IDE_MAX_BUFFERED_REQUESTS) {
        return blk_abort_aio_request(s->blk, cb, opaque, -EIO);
    }

    auto *req = g_new0(IDEBufferedRequest, 1);
    req->original_qiov = iov;
    req->original_cb = cb;
    req->original_opaque = opaque;
    req->iov.iov_base = blk_blockalign(s->blk, iov->size);
    req->iov.iov_len = iov->size;
    zyva_iovec_init_external(&req->qiov, &req->iov, 1);

    req->acb = blk_aio_preadv(s->blk, sector_num << BDRV_SECTOR_BITS, &req->qiov, 0,
                              ide_buffered_readv_cb, req);
    ilist_insert_head<&IDEBufferedRequest::list>(&s->buffered_requests, req);
    return req->acb;
}

void ide_orphan_buffered_reads(IDEState *s)
{
    for (IDEBufferedRequest *req = s->buffered_requests.first; req; req = req->list.next) {
        if (req->orphaned) {
            continue;
        }
        req->orphaned = true;
        // The request goes on alone and is freed when it completes: nothing
        // may cancel it later through a stale pointer.
        if (s->pio_aiocb == req->acb) {
            s->pio_aiocb = nullptr;
        }
        if (s->bus->dma->aiocb == req->acb) {
            s->bus->dma->aiocb = nullptr;
        }
    }
}

// ---- DMA ----

void ide_cancel_dma_sync(IDEState *s)
{
    // Buffered reads complete at once as orphans; only other requests
    // (scatter-gather DMA, writes) leave anything to drain.
    for (IDEBufferedRequest *req = s->buffered_requests.first; req; req = req->list.next) {
        if (!req->orphaned) {
            trace_ide_cancel_dma_sync_buffered(reinterpret_cast<void *>(req->original_cb), req);
            req->original_cb(req->original_opaque, -ECANCELED);
        }
    }
    ide_orphan_buffered_reads(s);

    // The DMA belongs to the drive that started it, which an SRST and a
    // command to the other drive may have left unselected.
    IDEState *owner = s->bus->dma_drive ? s->bus->dma_drive : s;
    if (s->bus->dma->aiocb) {
        trace_ide_cancel_dma_sync_remaining();
        blk_drain(owner->blk);
        // A transfer that waits for guest memory to map has no request
        // for the drain to wait for: cancel it instead.
        if (s->bus->dma->aiocb) {
            blk_aio_cancel(s->bus->dma->aiocb);
            s->bus->dma->aiocb = nullptr;
        }
    }
}

void ide_dma_buf_commit(IDEState *s, uint32_t tx_bytes)
{
    if (s->bus->dma->ops->commit_buf) {
        s->bus->dma->ops->commit_buf(s->bus->dma, tx_bytes);
    }
    s->io_buffer_offset += tx_bytes;
    dma_sglist_destroy(&s->sg);
}

void ide_set_inactive(IDEState *s, bool more)
{
    s->bus->dma->aiocb = nullptr;
    s->bus->dma_drive = nullptr;
    ide_clear_retry(s);
    if (s->bus->dma->ops->set_inactive) {
        s->bus->dma->ops->set_inactive(s->bus->dma, more);
    }
    ide_cmd_done(s);
}

void ide_dma_error(IDEState *s)
{
    ide_dma_buf_commit(s, 0);
    ide_abort_command(s);
    ide_set_inactive(s, false);
    ide_set_irq(s->bus);
}

void ide_rw_error(IDEState *s)
{
    ide_abort_command(s);
    ide_set_irq(s->bus);
}

bool ide_handle_rw_error(IDEState *s, int error, int op)
{
    bool is_read = (op & IDE_RETRY_READ) != 0;
    BlockErrorAction action = blk_get_error_action(s->blk, is_read, error);

    if (action == BLOCK_ERROR_ACTION_STOP && s->bus->retry_unit != s->unit) {
        // An SRST and a command to the other drive overwrote the retry
        // position: the request could not be repeated on resume.
        action = BLOCK_ERROR_ACTION_REPORT;
    }

    if (action == BLOCK_ERROR_ACTION_STOP) {
        s->bus->error_status = op;
    } else if (action == BLOCK_ERROR_ACTION_REPORT) {
        block_acct_failed(stats_of(s), &s->acct);
        if (op & IDE_RETRY_DMA) {
            ide_dma_error(s);
        } else if (op == IDE_RETRY_READ) {
            // ATAPI
            ide_atapi_io_error(s, -error);
        } else {
            ide_rw_error(s);
        }
    }
    blk_error_action(s->blk, action, is_read, error);
    return action != BLOCK_ERROR_ACTION_IGNORE;
}

void ide_dma_cb(void *opaque, int ret)
{
    auto *s = static_cast<IDEState *>(opaque);
    bool stay_active = false;

    if (ret == -ECANCELED) {
        return;
    }
    if (ret == -EFAULT && s->bus->dma->ops->bus_error) {
        s->bus->dma->ops->bus_error(s->bus->dma);
    }
    // A list the request cannot be cut into, or one that reaches no memory,
    // is the guest's fault: the command fails whatever the error policy.
    if (ret == -EINVAL || ret == -EFAULT) {
        ide_dma_error(s);
        return;
    }
    if (ret < 0) {
        if (ide_handle_rw_error(s, -ret, ide_dma_cmd_to_retry(s->dma_cmd))) {
            s->bus->dma->aiocb = nullptr;
            ide_dma_buf_commit(s, 0);
            return;
        }
    }

    int n = s->io_buffer_size >> 9;
    if (uint32_t(n) > s->nsector) {
        // The PRDs were longer than needed for this request.  Shorten them
        // now and leave the engine active.
        n = int(s->nsector);
        stay_active = true;
    }

    int64_t sector_num = ide_get_sector(s);
    if (n > 0) {
        // The table mapped a whole number of sectors only when its total
        // is: an odd total is ended below, before any request.
        assert(n * 512 == int64_t(s->sg.size));
        ide_dma_buf_commit(s, uint32_t(s->sg.size));
        sector_num += n;
        ide_set_sector(s, sector_num);
        s->nsector -= uint32_t(n);
    }

    if (s->nsector == 0) {
        s->status = READY_STAT | SEEK_STAT;
        ide_set_irq(s->bus);
        goto eot;
    }

    // Launch next transfer.
    n = int(s->nsector);
    s->io_buffer_index = 0;
    s->io_buffer_size = n * 512;
    {
        int32_t prep_size = s->bus->dma->ops->prepare_buf(s->bus->dma, s->io_buffer_size);
        if (prep_size < 0) {
            // The provider could not map the guest's list.
            ide_dma_error(s);
            return;
        }
        // prepare_buf() must respect the limit.
        assert(prep_size <= n * 512);
        // prep_size: the bytes mapped; io_buffer_size: the bytes the
        // table describes.
        if (prep_size < 512) {
            // A table too short for one more sector ends the command with
            // the engine inactive and no interrupt.
            s->status = READY_STAT | SEEK_STAT;
            ide_dma_buf_commit(s, 0);
            goto eot;
        }
        if (prep_size % 512) {
            // A table whose total is no whole number of sectors cannot be
            // moved sector by sector: the command ends with an error.
            ide_dma_error(s);
            return;
        }
    }

    trace_ide_dma_cb(s, (long long)sector_num, n, ide_dma_cmd_str(s->dma_cmd));

    if ((s->dma_cmd == IDE_DMA_READ || s->dma_cmd == IDE_DMA_WRITE) &&
        !ide_sect_range_ok(s, uint64_t(sector_num), uint64_t(n))) {
        ide_dma_error(s);
        block_acct_invalid(stats_of(s),
                           s->dma_cmd == IDE_DMA_READ ? BLOCK_ACCT_READ : BLOCK_ACCT_WRITE);
        return;
    }

    {
        int64_t offset = sector_num << BDRV_SECTOR_BITS;
        switch (s->dma_cmd) {
        case IDE_DMA_READ:
            s->bus->dma->aiocb =
                dma_blk_read(s->blk, &s->sg, uint64_t(offset), BDRV_SECTOR_SIZE, ide_dma_cb, s);
            break;
        case IDE_DMA_WRITE:
            s->bus->dma->aiocb =
                dma_blk_write(s->blk, &s->sg, uint64_t(offset), BDRV_SECTOR_SIZE, ide_dma_cb, s);
            break;
        case IDE_DMA_TRIM:
            s->bus->dma->aiocb =
                dma_blk_io(blk_get_aio_context(s->blk), &s->sg, uint64_t(offset), BDRV_SECTOR_SIZE,
                           ide_issue_trim, s, ide_dma_cb, s, DMA_TO_DEVICE);
            break;
        default:
            abort();
        }
    }
    return;

eot:
    if (s->dma_cmd == IDE_DMA_READ || s->dma_cmd == IDE_DMA_WRITE) {
        block_acct_done(stats_of(s), &s->acct);
    }
    ide_set_inactive(s, stay_active);
}

void ide_sector_start_dma(IDEState *s, IDEDMACmd dma_cmd)
{
    s->status = READY_STAT | SEEK_STAT | DRQ_STAT;
    s->io_buffer_size = 0;
    s->dma_cmd = dma_cmd;

    switch (dma_cmd) {
    case IDE_DMA_READ:
        block_acct_start(stats_of(s), &s->acct, int64_t(s->nsector) * BDRV_SECTOR_SIZE,
                         BLOCK_ACCT_READ);
        break;
    case IDE_DMA_WRITE:
        block_acct_start(stats_of(s), &s->acct, int64_t(s->nsector) * BDRV_SECTOR_SIZE,
                         BLOCK_ACCT_WRITE);
        break;
    default:
        break;
    }
    ide_start_dma(s, ide_dma_cb);
}

void ide_start_dma(IDEState *s, BlockCompletionFunc *cb)
{
    s->io_buffer_index = 0;
    ide_set_retry(s);
    s->bus->dma_drive = s;
    if (s->bus->dma->ops->start_dma) {
        s->bus->dma->ops->start_dma(s->bus->dma, s, cb);
    }
}

void ide_flush_cache(IDEState *s)
{
    if (!s->blk) {
        ide_flush_cb(s, 0);
        return;
    }
    s->status |= BUSY_STAT;
    ide_set_retry(s);
    block_acct_start(stats_of(s), &s->acct, 0, BLOCK_ACCT_FLUSH);
    s->pio_aiocb = blk_aio_flush(s->blk, ide_flush_cb, s);
}

void ide_abort_command(IDEState *s)
{
    ide_transfer_stop(s);
    s->status = READY_STAT | ERR_STAT;
    s->error = ABRT_ERR;
}

// ---- Registers ----

void ide_exec_cmd(IDEBus *bus, uint32_t val)
{
    IDEState *s = ide_bus_active(bus);
    trace_ide_exec_cmd(bus, s, val);

    // Ignore commands to a non-existent slave.
    if (s != bus->ifs && !s->blk) {
        return;
    }
    // Only RESET is allowed while BSY and/or DRQ are set, and only to ATAPI
    // devices.
    if ((s->status & (BUSY_STAT | DRQ_STAT)) &&
        !(val == WIN_DEVICE_RESET && s->drive_kind == IDE_CD)) {
        return;
    }
    // Any buffered read still in flight belongs to a command that has
    // ended: its completion must not reach this one.  (A DEVICE RESET under
    // BSY cancels the running command itself.)
    if (!(s->status & (BUSY_STAT | DRQ_STAT))) {
        ide_orphan_buffered_reads(s);
    }
    if (!ide_cmd_permitted(s, val)) {
        ide_abort_command(s);
        ide_set_irq(s->bus);
        return;
    }

    s->status = READY_STAT | BUSY_STAT;
    s->error = 0;
    s->io_buffer_offset = 0;

    bool complete = ide_cmd_table[val].handler(s, uint8_t(val));
    if (complete) {
        s->status &= ~BUSY_STAT;
        assert(!!s->error == !!(s->status & ERR_STAT));
        if ((ide_cmd_table[val].flags & SET_DSC) && !s->error) {
            s->status |= SEEK_STAT;
        }
        ide_cmd_done(s);
        ide_set_irq(s->bus);
    }
}

void ide_ioport_write(void *opaque, uint32_t addr, uint32_t val)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active(bus);
    int reg_num = int(addr & 7);
    trace_ide_ioport_write(addr, ide_reg_write_names[reg_num], val, bus, s);

    // Ignore writes to command block while busy with previous command.
    if (reg_num != 7 && (s->status & (BUSY_STAT | DRQ_STAT))) {
        return;
    }
    // The high-order bytes show only until the next register write.
    bus->cmd &= ~IDE_CMD_HOB;

    switch (reg_num) {
    case 0:
        break;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        ide_clear_hob(bus);
        // Both drives take the value; the register's last value becomes
        // its high-order copy.
        for (IDEState &d : bus->ifs) {
            switch (reg_num) {
            case 1:
                d.hob_feature = d.feature;
                d.feature = uint8_t(val);
                break;
            case 2:
                d.hob_nsector = uint8_t(d.nsector);
                d.nsector = val & 0xff;
                break;
            case 3:
                d.hob_sector = d.sector;
                d.sector = uint8_t(val);
                break;
            case 4:
                d.hob_lcyl = d.lcyl;
                d.lcyl = uint8_t(val);
                break;
            default:
                d.hob_hcyl = d.hcyl;
                d.hcyl = uint8_t(val);
                break;
            }
        }
        break;
    case 6:
        bus->ifs[0].select = uint8_t((val & ~0x10) | 0xa0);
        bus->ifs[1].select = uint8_t(val | 0x10 | 0xa0);
        // select drive
        bus->unit = (val >> 4) & 1;
        break;
    default:
    case 7:
        // command
        ide_exec_cmd(bus, val);
        break;
    }
}

uint32_t ide_ioport_read(void *opaque, uint32_t addr)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active(bus);
    int reg_num = int(addr & 7);
    bool empty = !bus->ifs[0].blk && !bus->ifs[1].blk;
    bool absent = s != bus->ifs && !s->blk;
    // A disk (the drive of 48-bit addressing) shows the previous values of
    // registers 1-5 while HOB is set: the high bytes of a 48-bit result.
    bool hob = (bus->cmd & IDE_CMD_HOB) && s->drive_kind == IDE_HD;
    uint32_t ret;

    switch (reg_num) {
    case 0:
        ret = 0xff;
        break;
    case 1:
        ret = empty || absent ? 0 : hob ? s->hob_feature : s->error;
        break;
    case 2:
        ret = empty ? 0 : hob ? s->hob_nsector : s->nsector & 0xff;
        break;
    case 3:
        ret = empty ? 0 : hob ? s->hob_sector : s->sector;
        break;
    case 4:
        ret = empty ? 0 : hob ? s->hob_lcyl : s->lcyl;
        break;
    case 5:
        ret = empty ? 0 : hob ? s->hob_hcyl : s->hcyl;
        break;
    case 6:
        ret = empty ? 0 : s->select;
        break;
    default:
    case 7:
        ret = empty || absent ? 0 : s->status;
        irq_set_level(bus->irq, 0);
        break;
    }
    trace_ide_ioport_read(addr, ide_reg_read_names[reg_num], ret, bus, s);
    return ret;
}

uint32_t ide_status_read(void *opaque, uint32_t addr)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active(bus);
    uint32_t ret;
    if ((!bus->ifs[0].blk && !bus->ifs[1].blk) || (s != bus->ifs && !s->blk)) {
        ret = 0;
    } else {
        ret = s->status;
    }
    trace_ide_status_read(addr, ret, bus, s);
    return ret;
}

void ide_cmd_write(void *opaque, uint32_t addr, uint32_t val)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    trace_ide_cmd_write(addr, val, bus);

    // common for both drives
    if (!(bus->cmd & IDE_CMD_RESET) && (val & IDE_CMD_RESET)) {
        // reset low to high
        for (IDEState &s : bus->ifs) {
            s.status = BUSY_STAT | SEEK_STAT;
            s.error = 0x01;
        }
    } else if ((bus->cmd & IDE_CMD_RESET) && !(val & IDE_CMD_RESET)) {
        // high to low
        for (IDEState &s : bus->ifs) {
            if (s.drive_kind == IDE_CD) {
                s.status = 0x00; // DRDY stays clear
            } else {
                s.status = READY_STAT | SEEK_STAT;
            }
            ide_set_signature(&s);
        }
    }
    bus->cmd = uint8_t(val);
}

void ide_data_writew(void *opaque, uint32_t addr, uint32_t val)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active(bus);
    trace_ide_data_writew(addr, val, bus, s);

    // PIO data access allowed only when DRQ bit is set. The result of a
    // write during PIO out is indeterminate, just ignore it.
    if (!(s->status & DRQ_STAT) || ide_is_pio_out(s)) {
        return;
    }
    uint8_t *p = s->data_ptr;
    if (p + 2 > s->data_end) {
        return;
    }
    p[0] = uint8_t(val);
    p[1] = uint8_t(val >> 8);
    p += 2;
    s->data_ptr = p;
    if (p >= s->data_end) {
        s->status &= ~DRQ_STAT;
        s->end_transfer_func(s);
    }
}

uint32_t ide_data_readw(void *opaque, uint32_t addr)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active(bus);

    // PIO data access allowed only when DRQ bit is set. The result of a
    // read during PIO in is indeterminate, return 0 and don't move forward.
    if (!(s->status & DRQ_STAT) || !ide_is_pio_out(s)) {
        return 0;
    }
    uint8_t *p = s->data_ptr;
    if (p + 2 > s->data_end) {
        return 0;
    }
    uint32_t ret = uint32_t(p[0]) | uint32_t(p[1]) << 8;
    p += 2;
    s->data_ptr = p;
    if (p >= s->data_end) {
        s->status &= ~DRQ_STAT;
        s->end_transfer_func(s);
    }
    trace_ide_data_readw(addr, ret, bus, s);
    return ret;
}

void ide_data_writel(void *opaque, uint32_t addr, uint32_t val)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active(bus);
    trace_ide_data_writel(addr, val, bus, s);

    if (!(s->status & DRQ_STAT) || ide_is_pio_out(s)) {
        return;
    }
    uint8_t *p = s->data_ptr;
    if (p + 4 > s->data_end) {
        return;
    }
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(val >> (8 * i));
    }
    p += 4;
    s->data_ptr = p;
    if (p >= s->data_end) {
        s->status &= ~DRQ_STAT;
        s->end_transfer_func(s);
    }
}

uint32_t ide_data_readl(void *opaque, uint32_t addr)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active(bus);
    uint32_t ret = 0;

    if (!(s->status & DRQ_STAT) || !ide_is_pio_out(s)) {
        goto out;
    }
    {
        uint8_t *p = s->data_ptr;
        if (p + 4 > s->data_end) {
            goto out;
        }
        ret = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        p += 4;
        s->data_ptr = p;
        if (p >= s->data_end) {
            s->status &= ~DRQ_STAT;
            s->end_transfer_func(s);
        }
    }
out:
    trace_ide_data_readl(addr, ret, bus, s);
    return ret;
}

// ---- Reset and set-up ----

void ide_reset(IDEState *s)
{
    trace_ide_reset(s);

    // A read in flight ends with the reset, unseen: waiting for it would
    // let its completion start the command's next block on the reset drive.
    ide_orphan_buffered_reads(s);
    // A write or flush in flight is waited for and counts as cancelled,
    // whatever it returns: its completion must not start the command's next
    // block, which the reset would forget while the block layer still reads
    // io_buffer.
    if (s->pio_aiocb) {
        s->pio_cancelling = true;
        blk_aio_cancel(s->pio_aiocb);
        s->pio_cancelling = false;
        s->pio_aiocb = nullptr;
    }

    if (s->drive_kind == IDE_CFATA) {
        s->mult_sectors = 0;
    } else {
        s->mult_sectors = MAX_MULT_SECTORS;
    }
    // ide regs
    s->feature = 0;
    s->error = 0;
    s->nsector = 0;
    s->sector = 0;
    s->lcyl = 0;
    s->hcyl = 0;

    // lba48
    s->hob_feature = 0;
    s->hob_sector = 0;
    s->hob_nsector = 0;
    s->hob_lcyl = 0;
    s->hob_hcyl = 0;

    s->select = 0xa0;
    s->status = READY_STAT | SEEK_STAT;

    s->lba48 = 0;

    // ATAPI specific
    s->sense_key = 0;
    s->asc = 0;
    s->cdrom_changed = 0;
    s->packet_transfer_size = 0;
    s->elementary_transfer_size = 0;
    s->io_buffer_index = 0;
    s->cd_sector_size = 0;
    s->atapi_dma = 0;
    s->atapi_reply = false;
    s->tray_locked = false;
    s->tray_open = false;
    // ATA DMA state
    s->io_buffer_size = 0;
    s->req_nb_sectors = 0;

    ide_set_signature(s);
    // init the transfer handler so that 0xffff is returned on data
    // accesses
    s->end_transfer_func = ide_dummy_transfer_stop;
    ide_dummy_transfer_stop(s);
    s->media_changed = 0;
}

void ide_bus_reset(IDEBus *bus)
{
    bus->unit = 0;
    bus->cmd = 0;
    ide_reset(&bus->ifs[0]);
    ide_reset(&bus->ifs[1]);
    ide_clear_hob(bus);

    // pending async DMA
    if (bus->dma->aiocb) {
        trace_ide_bus_reset_aio();
        blk_aio_cancel(bus->dma->aiocb);
        bus->dma->aiocb = nullptr;
    }
    bus->dma_drive = nullptr;

    // reset dma provider too
    if (bus->dma->ops->reset) {
        bus->dma->ops->reset(bus->dma);
    }
}

int ide_init_drive(IDEState *s, BlockBackend *blk, IDEDriveKind kind, const char *version,
                   const char *serial, const char *model, uint64_t wwn, uint32_t cylinders,
                   uint32_t heads, uint32_t secs, int chs_trans, Error **errp)
{
    if (kind != IDE_CD) {
        if (!blk_is_inserted(blk)) {
            error_set_generic(errp, "Device needs media, but drive is empty");
            return -1;
        }
        if (blk_is_read_only(blk)) {
            error_set_generic(errp, "Can't use a read-only drive");
            return -1;
        }
    }

    s->blk = blk;
    s->drive_kind = kind;

    uint64_t nb_sectors;
    blk_get_total_sectors(blk, &nb_sectors);
    s->cylinders = int(cylinders);
    s->heads = int(heads);
    s->sectors = int(secs);
    s->chs_trans = chs_trans;
    s->nb_sectors = int64_t(nb_sectors);
    s->wwn = wwn;
    // SMART state starts afresh with every binding: nothing keeps it.
    s->smart_enabled = 1;
    s->smart_autosave = 1;
    s->smart_errors = 0;
    s->smart_selftest_count = 0;
    if (kind == IDE_CD) {
        blk_set_dev_ops(blk, &ide_cd_block_ops, s);
        blk_set_guest_block_size(blk, 2048);
    } else {
        blk_set_dev_ops(blk, &ide_hd_block_ops, s);
    }
    if (serial) {
        strcpy_bounded(s->drive_serial_str, sizeof(s->drive_serial_str), serial);
    } else {
        snprintf(s->drive_serial_str, sizeof(s->drive_serial_str), "ZM%05d", s->drive_serial);
    }
    if (model) {
        strcpy_bounded(s->drive_model_str, sizeof(s->drive_model_str), model);
    } else {
        switch (kind) {
        case IDE_CD:
            strcpy(s->drive_model_str, "ZYVA DVD-ROM");
            break;
        case IDE_CFATA:
            strcpy(s->drive_model_str, "ZYVA MICRODRIVE");
            break;
        default:
            strcpy(s->drive_model_str, "ZYVA HARDDISK");
            break;
        }
    }
    if (version) {
        strcpy_bounded(s->version, sizeof(s->version), version);
    } else {
        strcpy_bounded(s->version, sizeof(s->version), zyva_hw_version());
    }

    ide_reset(s);
    blk_iostatus_enable(blk);
    return 0;
}

void ide_init_unit(IDEBus *bus, int unit)
{
    IDEState *s = &bus->ifs[unit];
    s->bus = bus;
    s->unit = uint8_t(unit);
    s->drive_serial = drive_serial++;
    // Aligned to the 2 KiB CD sector, so that reads into it suit O_DIRECT.
    s->io_buffer_total_len = IO_BUFFER_SIZE;
    s->io_buffer = static_cast<uint8_t *>(zyva_memalign(2048, size_t(s->io_buffer_total_len)));
    memset(s->io_buffer, 0, size_t(s->io_buffer_total_len));
    s->smart_selftest_data = static_cast<uint8_t *>(zyva_memalign(512, 512));
    memset(s->smart_selftest_data, 0, 512);
    s->sector_write_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, ide_sector_write_timer_cb, s);
}

void ide_drive_exit(IDEState *s)
{
    // Orphaned reads still unlink themselves from the drive when they
    // complete: they must do so before it goes.
    if (s->blk && s->buffered_requests.first) {
        blk_drain(s->blk);
    }
    timer_del(s->sector_write_timer);
    timer_free(s->sector_write_timer);
    s->sector_write_timer = nullptr;
    zyva_vfree(s->smart_selftest_data);
    s->smart_selftest_data = nullptr;
    zyva_vfree(s->io_buffer);
    s->io_buffer = nullptr;
}

void ide_bus_init_drives(IDEBus *bus, IrqLine *irq)
{
    for (int i = 0; i < 2; i++) {
        ide_init_unit(bus, i);
        ide_reset(&bus->ifs[i]);
    }
    bus->irq = irq;
    bus->dma = &ide_dma_nop;
}

void ide_init_ioport(IDEBus *bus, ISADevice *dev, int iobase, int iobase2)
{
    // An ISA controller registers its ports through its device; a PCI
    // function (no device here) puts them straight into the I/O space.
    if (dev) {
        isa_register_portio_list(dev, &bus->portio_list, uint16_t(iobase), ide_portio_list, bus,
                                 "ide");
        if (iobase2) {
            isa_register_portio_list(dev, &bus->portio2_list, uint16_t(iobase2), ide_portio2_list,
                                     bus, "ide");
        }
        return;
    }
    Object *owner = OBJECT(bus->parent_obj.parent);
    portio_list_init(&bus->portio_list, owner, ide_portio_list, bus, "ide");
    portio_list_add(&bus->portio_list, get_system_io(), uint32_t(iobase));
    if (iobase2) {
        portio_list_init(&bus->portio2_list, owner, ide_portio2_list, bus, "ide");
        portio_list_add(&bus->portio2_list, get_system_io(), uint32_t(iobase2));
    }
}

void ide_register_restart_cb(IDEBus *bus)
{
    if (bus->dma->ops->restart_dma) {
        bus->vmstate = zyva_add_vm_change_state_handler(ide_restart_cb, bus);
    }
}

void ide_drive_get(DriveInfo **hd, int n)
{
    for (int i = 0; i < n; i++) {
        hd[i] = drive_get_by_index(IF_IDE, i);
    }
}

int ide_get_geometry(IDEBus *bus, int unit, int16_t *cyls, int8_t *heads, int8_t *secs)
{
    IDEState *s = &bus->ifs[unit];
    if (s->drive_kind != IDE_HD || !s->blk) {
        return -1;
    }
    *cyls = int16_t(s->cylinders);
    *heads = int8_t(s->heads);
    *secs = int8_t(s->sectors);
    return 0;
}

int ide_get_bios_chs_trans(IDEBus *bus, int unit)
{
    return bus->ifs[unit].chs_trans;
}

// ---- Saved state ----

namespace {

bool ide_drive_pio_state_needed(void *opaque)
{
    auto *s = static_cast<IDEState *>(opaque);
    return (s->status & DRQ_STAT) || (s->bus->error_status & IDE_RETRY_PIO);
}

bool ide_tray_state_needed(void *opaque)
{
    auto *s = static_cast<IDEState *>(opaque);
    return s->tray_open || s->tray_locked;
}

bool ide_atapi_gesn_needed(void *opaque)
{
    auto *s = static_cast<IDEState *>(opaque);
    return s->events.new_media || s->events.eject_request;
}

bool ide_error_needed(void *opaque)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    return bus->error_status != 0;
}

int ide_drive_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<IDEState *>(opaque);
    // The buffer takes 256 sectors: more would run the PIO phases past it.
    if (s->mult_sectors < 0 || s->mult_sectors > IDE_DMA_BUF_SECTORS) {
        return -EINVAL;
    }
    if (s->blk && s->identify_set) {
        blk_set_enable_write_cache(s->blk, !!(s->identify_data[85 * 2] & (1 << 5)));
    }
    return 0;
}

int ide_drive_pio_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<IDEState *>(opaque);
    if (s->end_transfer_fn_idx >= TRANSFER_END_COUNT) {
        return -EINVAL;
    }
    if (s->req_nb_sectors < 0 || s->req_nb_sectors > IDE_DMA_BUF_SECTORS) {
        return -EINVAL;
    }
    int64_t off = s->cur_io_buffer_offset;
    int64_t len = s->cur_io_buffer_len;
    if (off < 0 || len < 0 || off + len > s->io_buffer_total_len) {
        return -EINVAL;
    }
    s->end_transfer_func = transfer_end_table[s->end_transfer_fn_idx];
    s->data_ptr = s->io_buffer + off;
    s->data_end = s->data_ptr + len;
    s->atapi_dma = s->feature & 1; // as per cmd_packet
    s->packet_transfer_size = s->migration_packet_transfer_size;
    s->elementary_transfer_size = s->migration_elementary_transfer_size;
    return 0;
}

int ide_drive_pio_pre_save(void *opaque)
{
    auto *s = static_cast<IDEState *>(opaque);
    s->cur_io_buffer_offset = int32_t(s->data_ptr - s->io_buffer);
    s->cur_io_buffer_len = int32_t(s->data_end - s->data_ptr);
    s->migration_packet_transfer_size =
        int32_t(std::min<int64_t>(s->packet_transfer_size, INT32_MAX));
    s->migration_elementary_transfer_size = s->elementary_transfer_size;

    int idx = -1;
    for (int i = 0; i < TRANSFER_END_COUNT; i++) {
        if (s->end_transfer_func == transfer_end_table[i]) {
            idx = i;
            break;
        }
    }
    if (idx == -1) {
        fprintf(stderr, "%s: invalid end_transfer_func for DRQ_STAT\n", __func__);
        s->end_transfer_fn_idx = 2;
    } else {
        s->end_transfer_fn_idx = uint8_t(idx);
    }
    return 0;
}

// The retry flags a stopped request can carry: one restart case each.
bool ide_retry_flags_valid(int flags)
{
    if (flags == 0 || flags == IDE_RETRY_READ) {
        return true;
    }
    if (flags & IDE_RETRY_HBA) {
        return true;
    }
    if (flags & (IDE_RETRY_DMA | IDE_RETRY_PIO | IDE_RETRY_FLUSH)) {
        return true;
    }
    return false;
}

int ide_bus_error_post_load(void *opaque, int version_id)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    return ide_retry_flags_valid(bus->error_status) ? 0 : -EINVAL;
}

const VMStateField vmstate_ide_atapi_gesn_fields[] = {
    VMSTATE_BOOL(events.new_media, IDEState),
    VMSTATE_BOOL(events.eject_request, IDEState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ide_atapi_gesn_state = {
    .name = "ide_drive/atapi/gesn_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_atapi_gesn_needed,
    .fields = vmstate_ide_atapi_gesn_fields,
};

const VMStateField vmstate_ide_tray_fields[] = {
    VMSTATE_BOOL(tray_open, IDEState),
    VMSTATE_BOOL(tray_locked, IDEState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ide_tray_state = {
    .name = "ide_drive/tray_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_tray_state_needed,
    .fields = vmstate_ide_tray_fields,
};

const VMStateField vmstate_ide_drive_pio_fields[] = {
    VMSTATE_INT32(req_nb_sectors, IDEState),
    VMSTATE_VBUFFER(io_buffer, IDEState, 1, nullptr, io_buffer_total_len),
    VMSTATE_INT32(cur_io_buffer_offset, IDEState),
    VMSTATE_INT32(cur_io_buffer_len, IDEState),
    VMSTATE_UINT8(end_transfer_fn_idx, IDEState),
    VMSTATE_INT32(migration_elementary_transfer_size, IDEState),
    VMSTATE_INT32(migration_packet_transfer_size, IDEState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ide_drive_pio_state = {
    .name = "ide_drive/pio_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ide_drive_pio_post_load,
    .pre_save = ide_drive_pio_pre_save,
    .needed = ide_drive_pio_state_needed,
    .fields = vmstate_ide_drive_pio_fields,
};

const VMStateDescription *const vmstate_ide_drive_subsections[] = {
    &vmstate_ide_drive_pio_state,
    &vmstate_ide_tray_state,
    &vmstate_ide_atapi_gesn_state,
    nullptr,
};

bool identify_is_set(void *opaque, int version_id)
{
    return static_cast<IDEState *>(opaque)->identify_set != 0;
}

const VMStateField vmstate_ide_drive_fields[] = {
    VMSTATE_INT32(mult_sectors, IDEState),
    VMSTATE_INT32(identify_set, IDEState),
    VMSTATE_BUFFER_TEST(identify_data, IDEState, identify_is_set),
    VMSTATE_UINT8(feature, IDEState),
    VMSTATE_UINT8(error, IDEState),
    VMSTATE_UINT32(nsector, IDEState),
    VMSTATE_UINT8(sector, IDEState),
    VMSTATE_UINT8(lcyl, IDEState),
    VMSTATE_UINT8(hcyl, IDEState),
    VMSTATE_UINT8(hob_feature, IDEState),
    VMSTATE_UINT8(hob_sector, IDEState),
    VMSTATE_UINT8(hob_nsector, IDEState),
    VMSTATE_UINT8(hob_lcyl, IDEState),
    VMSTATE_UINT8(hob_hcyl, IDEState),
    VMSTATE_UINT8(select, IDEState),
    VMSTATE_UINT8(status, IDEState),
    VMSTATE_UINT8(lba48, IDEState),
    VMSTATE_UINT8(sense_key, IDEState),
    VMSTATE_UINT8(asc, IDEState),
    VMSTATE_UINT8_V(cdrom_changed, IDEState, 3),
    VMSTATE_END_OF_LIST(),
};

const VMStateField vmstate_ide_error_fields[] = {
    VMSTATE_INT32(error_status, IDEBus),
    VMSTATE_INT64_V(retry_sector_num, IDEBus, 2),
    VMSTATE_UINT32_V(retry_nsector, IDEBus, 2),
    VMSTATE_UINT8_V(retry_unit, IDEBus, 2),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ide_error_status = {
    .name = "ide_bus/error",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = ide_bus_error_post_load,
    .needed = ide_error_needed,
    .fields = vmstate_ide_error_fields,
};

const VMStateDescription *const vmstate_ide_bus_subsections[] = {
    &vmstate_ide_error_status,
    nullptr,
};

const VMStateField vmstate_ide_bus_fields[] = {
    VMSTATE_UINT8(cmd, IDEBus),
    VMSTATE_UINT8(unit, IDEBus),
    VMSTATE_END_OF_LIST(),
};

} // namespace

int ide_bus_check_restart(IDEBus *bus)
{
    // An ATAPI restart runs the packet again: only a CD drive with a
    // packet waiting has one.
    if (bus->error_status == IDE_RETRY_READ) {
        IDEState *s = ide_bus_active(bus);
        if (s->drive_kind != IDE_CD || s->end_transfer_func != ide_atapi_cmd) {
            return -EINVAL;
        }
    }
    return 0;
}

const VMStateDescription vmstate_ide_drive = {
    .name = "ide_drive",
    .version_id = 3,
    .minimum_version_id = 0,
    .post_load = ide_drive_post_load,
    .fields = vmstate_ide_drive_fields,
    .subsections = vmstate_ide_drive_subsections,
};

const VMStateDescription vmstate_ide_bus = {
    .name = "ide_bus",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ide_bus_fields,
    .subsections = vmstate_ide_bus_subsections,
};
