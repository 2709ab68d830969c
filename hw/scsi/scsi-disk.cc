// The SCSI disk and CD devices: realize, reset, medium and tray callbacks,
// the data commands (READ, WRITE, WRITE AND VERIFY) in chunks or through
// the adapter's scatter-gather list, the error policy, and the saved state
// of the device and of its data requests.
#include "util/osdep.h"

#include "hw/scsi/scsi-disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "block/aio.h"
#include "block/blockdev.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "migration/zyva-file.h"
#include "util/error.h"
#include "util/module.h"
#include "util/oslib.h"

namespace {

// Goes through the device's current configuration rather than a copy kept in the request, so every
// helper here works on the backend the device is attached to.
BlockBackend *blk_of(SCSIDiskReq *r)
{
    return r->req.dev->conf.blk;
}

// The cast works only while the SCSIDevice member sits at the very start of SCSIDiskState. The
// same holds for the casts from SCSIRequest to SCSIDiskReq, so neither structure may gain a member
// in front.
SCSIDiskState *disk_of(SCSIDiskReq *r)
{
    return reinterpret_cast<SCSIDiskState *>(r->req.dev);
}

BlockAcctStats *stats_of(SCSIDiskReq *r)
{
    return blk_get_stats(blk_of(r));
}

// Prepares the bounce buffer for the next chunk and returns its size in 512-byte sectors. The
// buffer is allocated once, on first use, and then reused, so a later call with another size does
// not resize it. The chunk is the smaller of what is left and the buffer: with 3 sectors left and
// a buffer larger than that, iov_len is 1536 and the result is 3.
uint32_t scsi_init_iovec(SCSIDiskReq *r, size_t size)
{
    if (!r->iov.iov_base) {
        r->buflen = uint32_t(size);
        r->iov.iov_base = blk_blockalign(blk_of(r), r->buflen);
    }
    // The product is taken in 64 bits, since a large sector count times 512 would not fit in 32.
    r->iov.iov_len = std::min<uint64_t>(uint64_t(r->sector_count) * 512, r->buflen);
    zyva_iovec_init_external(&r->qiov, &r->iov, 1);
    return uint32_t(r->qiov.size / 512);
}

// The policy's answer to a failed block request; true unless ignored.
bool scsi_handle_rw_error(SCSIDiskReq *r, int error, bool acct_failed)
{
    // The transfer direction matters because the backend may hold different error policies for
    // reads and writes.
    bool is_read = (r->req.cmd.mode == SCSI_XFER_FROM_DEV);
    BlockBackend *blk = blk_of(r);
    BlockErrorAction action = blk_get_error_action(blk, is_read, error);

    // Only the report action finishes the request here, with sense data that matches the errno.
    // The stop action leaves it open for a retry, and the ignore action lets the caller carry on
    // as if the I/O had worked.
    if (action == BLOCK_ERROR_ACTION_REPORT) {
        // Callers that have already counted the failure pass false, so that one failed operation
        // is not counted twice.
        if (acct_failed) {
            block_acct_failed(stats_of(r), &r->acct);
        }
        switch (error) {
        case ENOMEM:
            scsi_check_condition(r, sense_code_TARGET_FAILURE);
            break;
        case ENOMEDIUM:
            scsi_check_condition(r, sense_code_NO_MEDIUM);
            break;
        case EINVAL:
            scsi_check_condition(r, sense_code_INVALID_FIELD);
            break;
        case ENOSPC:
            scsi_check_condition(r, sense_code_SPACE_ALLOC_FAILED);
            break;
        default:
            scsi_check_condition(r, sense_code_IO_ERROR);
            break;
        }
    }
    blk_error_action(blk, action, is_read, error);
    if (action == BLOCK_ERROR_ACTION_STOP) {
        // The request is marked for retry and not completed. Its sector and sector_count have not
        // moved yet, so a retry repeats the same chunk.
        scsi_req_retry(&r->req);
    }
    return action != BLOCK_ERROR_ACTION_IGNORE;
}

// Last step of a write, for both the chunked and the scatter-gather path. It takes over the
// caller's reference: either it drops it here, or the flush keeps it and scsi_aio_complete drops
// it.
void scsi_write_do_fua(SCSIDiskReq *r)
{
    assert(r->req.aiocb == nullptr);
    // No new error can arrive here, so ret is 0; the call is made to catch a request cancelled in
    // the meantime.
    if (scsi_disk_req_check_error(r, 0, false)) {
        scsi_req_unref(&r->req);
        return;
    }
    // Completion waits for the flush, so the initiator sees GOOD only after the written data has
    // been flushed.
    if (r->need_fua_emulation) {
        block_acct_start(stats_of(r), &r->acct, 0, BLOCK_ACCT_FLUSH);
        r->req.aiocb = blk_aio_flush(blk_of(r), scsi_aio_complete, r);
        return;
    }
    scsi_req_complete(&r->req, GOOD);
    scsi_req_unref(&r->req);
}

// Ends a scatter-gather transfer, which covers the whole command in one go. The caller hands over
// one reference, and each path either drops it or passes it on to scsi_write_do_fua.
void scsi_dma_complete_noio(SCSIDiskReq *r, int ret)
{
    assert(r->req.aiocb == nullptr);
    if (scsi_disk_req_check_error(r, ret, false)) {
        scsi_req_unref(&r->req);
        return;
    }
    // Reached on success and also when the policy ignored the error; in both cases the whole
    // command counts as transferred.
    r->sector += r->sector_count;
    r->sector_count = 0;
    if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
        scsi_write_do_fua(r);
        return;
    }
    scsi_req_complete(&r->req, GOOD);
    scsi_req_unref(&r->req);
}

// Callback of dma_blk_io. It does the accounting and clears aiocb before the common part, which
// asserts that no block request is pending.
void scsi_dma_complete(void *opaque, int ret)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    AioContext *ctx = blk_get_aio_context(blk_of(r));
    aio_context_acquire(ctx);
    assert(r->req.aiocb != nullptr);
    r->req.aiocb = nullptr;
    // A failure is counted here whatever the error policy decides, which is why the next step
    // passes false for acct_failed.
    if (ret < 0) {
        block_acct_failed(stats_of(r), &r->acct);
    } else {
        block_acct_done(stats_of(r), &r->acct);
    }
    scsi_dma_complete_noio(r, ret);
    aio_context_release(ctx);
}

// Ends one chunk of a read, and is also called directly with a negative errno when a read cannot
// start. It drops the reference taken in scsi_read_data.
void scsi_read_complete_noio(SCSIDiskReq *r, int ret)
{
    assert(r->req.aiocb == nullptr);
    if (scsi_disk_req_check_error(r, ret, false)) {
        scsi_req_unref(&r->req);
        return;
    }
    // The position advances before the data is handed over, so the next scsi_read_data call starts
    // at the following chunk. With a buffer of 256 sectors, for example, a 300-sector read goes
    // out as 256 and then 44, and sector_count runs 300, 44, 0.
    uint32_t n = uint32_t(r->qiov.size / 512);
    r->sector += n;
    r->sector_count -= n;
    scsi_req_data(&r->req, int(r->qiov.size));
    scsi_req_unref(&r->req);
}

// Block layer callback for a chunk read. Accounting and the clearing of aiocb come first, as the
// common part may start further work on the request.
void scsi_read_complete(void *opaque, int ret)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    AioContext *ctx = blk_get_aio_context(blk_of(r));
    aio_context_acquire(ctx);
    assert(r->req.aiocb != nullptr);
    r->req.aiocb = nullptr;
    if (ret < 0) {
        block_acct_failed(stats_of(r), &r->acct);
    } else {
        block_acct_done(stats_of(r), &r->acct);
    }
    scsi_read_complete_noio(r, ret);
    aio_context_release(ctx);
}

// Bridges the DMA helper to the class hook. Here opaque is the disk request, used to find the
// class, while cb and cb_opaque belong to the DMA helper and must be passed through unchanged.
BlockAcb *scsi_dma_readv(int64_t offset, IOVector *iov, BlockCompletionFunc *cb, void *cb_opaque,
                         void *opaque)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    SCSIDiskClass *sdc = SCSI_DISK_BASE_GET_CLASS(r->req.dev);
    return sdc->dma_readv(offset, iov, cb, cb_opaque, opaque);
}

BlockAcb *scsi_dma_writev(int64_t offset, IOVector *iov, BlockCompletionFunc *cb, void *cb_opaque,
                          void *opaque)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    SCSIDiskClass *sdc = SCSI_DISK_BASE_GET_CLASS(r->req.dev);
    return sdc->dma_writev(offset, iov, cb, cb_opaque, opaque);
}

// After the optional FUA flush: the read itself.
void scsi_do_read(SCSIDiskReq *r, int ret)
{
    assert(r->req.aiocb == nullptr);
    // A failed flush ends up here as a negative ret, so the read does not start unless the policy
    // ignores that failure.
    if (scsi_disk_req_check_error(r, ret, false)) {
        scsi_req_unref(&r->req);
        return;
    }
    // Held while the read runs.
    scsi_req_ref(&r->req);
    BlockBackend *blk = blk_of(r);
    if (r->req.sg) {
        dma_acct_start(blk, &r->acct, r->req.sg, BLOCK_ACCT_READ);
        // The residual is lowered by the full list size when the transfer is submitted, not when
        // it completes.
        r->req.resid -= r->req.sg->size;
        // Shifting by 9 turns 512-byte sectors into a byte offset: sector 8 becomes 4096.
        r->req.aiocb = dma_blk_io(blk_get_aio_context(blk), r->req.sg, r->sector << 9, 512,
                                  scsi_dma_readv, r, scsi_dma_complete, r, DMA_FROM_DEVICE);
    } else {
        scsi_init_iovec(r, SCSI_DMA_BUF_SIZE);
        block_acct_start(stats_of(r), &r->acct, int64_t(r->qiov.size), BLOCK_ACCT_READ);
        SCSIDiskClass *sdc = SCSI_DISK_BASE_GET_CLASS(r->req.dev);
        r->req.aiocb = sdc->dma_readv(int64_t(r->sector << 9), &r->qiov, scsi_read_complete, r, r);
    }
    // Drops the reference inherited from scsi_read_data. The one taken above stays with the block
    // request, and its completion callback drops it.
    scsi_req_unref(&r->req);
}

// Runs when the flush ahead of a FUA read is done; ret is the result of the flush, not of the
// read.
void scsi_do_read_cb(void *opaque, int ret)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    AioContext *ctx = blk_get_aio_context(blk_of(r));
    aio_context_acquire(ctx);
    assert(r->req.aiocb != nullptr);
    r->req.aiocb = nullptr;
    if (ret < 0) {
        block_acct_failed(stats_of(r), &r->acct);
    } else {
        block_acct_done(stats_of(r), &r->acct);
    }
    scsi_do_read(r, ret);
    aio_context_release(ctx);
}

// Called once per chunk. A remaining count of zero means that the previous chunk was the last, and
// only then is the command completed with GOOD.
void scsi_read_data(SCSIRequest *req)
{
    SCSIDiskReq *r = reinterpret_cast<SCSIDiskReq *>(req);
    if (r->sector_count == 0) {
        scsi_req_complete(&r->req, GOOD);
        return;
    }
    assert(r->req.aiocb == nullptr);
    // Held while a block request runs.
    scsi_req_ref(&r->req);
    // A write command has no data to return. The error goes through the usual completion path, so
    // the error policy applies and the new reference is dropped there.
    if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
        scsi_read_complete_noio(r, -EINVAL);
        return;
    }
    if (!blk_is_available(req->dev->conf.blk)) {
        scsi_read_complete_noio(r, -ENOMEDIUM);
        return;
    }
    // The flag limits the flush to the first chunk; later chunks of the same command go straight
    // to the read.
    bool first = !r->started;
    r->started = true;
    if (first && r->need_fua_emulation) {
        block_acct_start(stats_of(r), &r->acct, 0, BLOCK_ACCT_FLUSH);
        r->req.aiocb = blk_aio_flush(blk_of(r), scsi_do_read_cb, r);
    } else {
        scsi_do_read(r, 0);
    }
}

// Ends one chunk of a write and asks for the next. scsi_write_data also calls it with ret 0 before
// any data has arrived, when qiov.size is 0 and the position therefore does not move.
void scsi_write_complete_noio(SCSIDiskReq *r, int ret)
{
    assert(r->req.aiocb == nullptr);
    if (scsi_disk_req_check_error(r, ret, false)) {
        scsi_req_unref(&r->req);
        return;
    }
    uint32_t n = uint32_t(r->qiov.size / 512);
    r->sector += n;
    r->sector_count -= n;
    // The FUA step runs once, after the last chunk, and takes over the reference, so it must not
    // be dropped here as well.
    if (r->sector_count == 0) {
        scsi_write_do_fua(r);
        return;
    }
    // The same buffer is refilled for the next chunk, which is possible because the previous write
    // has finished. The size must be set before scsi_req_data, which tells the adapter how many
    // bytes to deliver.
    scsi_init_iovec(r, SCSI_DMA_BUF_SIZE);
    scsi_req_data(&r->req, int(r->qiov.size));
    scsi_req_unref(&r->req);
}

void scsi_write_complete(void *opaque, int ret)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    AioContext *ctx = blk_get_aio_context(blk_of(r));
    aio_context_acquire(ctx);
    assert(r->req.aiocb != nullptr);
    r->req.aiocb = nullptr;
    if (ret < 0) {
        block_acct_failed(stats_of(r), &r->acct);
    } else {
        block_acct_done(stats_of(r), &r->acct);
    }
    scsi_write_complete_noio(r, ret);
    aio_context_release(ctx);
}

// Called once to get the transfer going and then each time the buffer holds a chunk. With a
// scatter-gather list there is no chunk loop: the first call already starts the whole transfer.
void scsi_write_data(SCSIRequest *req)
{
    SCSIDiskReq *r = reinterpret_cast<SCSIDiskReq *>(req);
    assert(r->req.aiocb == nullptr);
    // Held while a block request runs.
    scsi_req_ref(&r->req);
    if (r->req.cmd.mode != SCSI_XFER_TO_DEV) {
        scsi_write_complete_noio(r, -EINVAL);
        return;
    }
    // An empty vector marks the first call. Once scsi_write_complete_noio has set up a chunk,
    // qiov.size is nonzero and the calls that follow write data.
    if (!r->req.sg && !r->qiov.size) {
        // The first call asks the adapter for the first chunk.
        r->started = true;
        scsi_write_complete_noio(r, 0);
        return;
    }
    BlockBackend *blk = blk_of(r);
    // Checked for every chunk, because the medium can go away between two of them.
    if (!blk_is_available(blk)) {
        scsi_write_complete_noio(r, -ENOMEDIUM);
        return;
    }
    if (r->req.sg) {
        dma_acct_start(blk, &r->acct, r->req.sg, BLOCK_ACCT_WRITE);
        r->req.resid -= r->req.sg->size;
        r->req.aiocb = dma_blk_io(blk_get_aio_context(blk), r->req.sg, r->sector << 9, 512,
                                  scsi_dma_writev, r, scsi_dma_complete, r, DMA_TO_DEVICE);
    } else {
        block_acct_start(stats_of(r), &r->acct, int64_t(r->qiov.size), BLOCK_ACCT_WRITE);
        SCSIDiskClass *sdc = SCSI_DISK_BASE_GET_CLASS(r->req.dev);
        r->req.aiocb =
            sdc->dma_writev(int64_t(r->sector << 9), &r->qiov, scsi_write_complete, r, r);
    }
}

// Works in logical blocks of the device, not in 512-byte sectors. With max_lba 99, block 98 and a
// length of 2 pass (100 <= 100), while block 99 with a length of 2 fails. A start of 2^64 - 1 with
// length 1 wraps to 0 and fails the first test.
bool check_lba_range(SCSIDiskState *s, uint64_t sector_num, uint32_t nb_sectors)
{
    // The first test catches overflow; the second the end of the medium.
    return sector_num <= sector_num + nb_sectors && sector_num + nb_sectors <= s->dev.max_lba + 1;
}

// Validates a data command and sets up its position; no I/O starts here. The sign of the result
// gives the direction: positive for data to the initiator, negative for data from it. Zero means
// that no data phase follows, and on those paths the request has already been completed.
int32_t scsi_disk_dma_command(SCSIRequest *req, uint8_t *buf)
{
    SCSIDiskReq *r = reinterpret_cast<SCSIDiskReq *>(req);
    SCSIDiskState *s = disk_of(r);
    SCSIDiskClass *sdc = SCSI_DISK_BASE_GET_CLASS(s);
    uint8_t command = buf[0];

    if (!blk_is_available(s->dev.conf.blk)) {
        scsi_check_condition(r, sense_code_NO_MEDIUM);
        return 0;
    }
    uint32_t len = scsi_data_cdb_xfer(r->req.cmd.buf);
    switch (command) {
    case WRITE_6:
    case WRITE_10:
    case WRITE_12:
    case WRITE_16:
    case WRITE_VERIFY_10:
    case WRITE_VERIFY_12:
    case WRITE_VERIFY_16:
        // Only writes take this test; they then fall through to the checks they share with reads.
        if (blk_is_read_only(s->dev.conf.blk)) {
            scsi_check_condition(r, sense_code_WRITE_PROTECTED);
            return 0;
        }
        [[fallthrough]];
    case READ_6:
    case READ_10:
    case READ_12:
    case READ_16:
        // The top three bits of byte 1 hold the protection field in newer SCSI versions, which is
        // refused here. In SCSI-2 and older they carried the LUN, so those versions skip the test.
        if (s->dev.scsi_version > 2 && (r->req.cmd.buf[1] & 0xe0)) {
            scsi_check_condition(r, sense_code_INVALID_FIELD);
            return 0;
        }
        if (!check_lba_range(s, r->req.cmd.lba, len)) {
            scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
            return 0;
        }
        // Converts logical blocks to 512-byte sectors. On a CD with 2048-byte blocks, LBA 10 and
        // length 3 give sector 40 and sector_count 12, and a read then returns 6144.
        r->sector = r->req.cmd.lba * uint64_t(s->dev.blocksize / 512);
        r->sector_count = len * uint32_t(s->dev.blocksize / 512);
        break;
    default:
        // Unreachable as long as this switch and is_data_opcode list the same opcodes; a new data
        // command must be added to both.
        g_assert_not_reached();
    }
    r->need_fua_emulation = sdc->need_fua_emulation(&r->req.cmd);
    // A zero length is valid and moves no data, so the command is completed at once and the
    // function returns 0.
    if (r->sector_count == 0) {
        scsi_req_complete(&r->req, GOOD);
    }
    assert(r->iov.iov_len == 0);
    if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
        return -int32_t(r->sector_count * 512);
    }
    return int32_t(r->sector_count * 512);
}

// ---- Saved state of a data request ----

void scsi_disk_save_request(ZYVAFile *f, SCSIRequest *req)
{
    // The field order and the conditions below define the stream format, and
    // scsi_disk_load_request must mirror them exactly. A buflen of 0 means that no buffer was
    // allocated, and no data follows.
    SCSIDiskReq *r = reinterpret_cast<SCSIDiskReq *>(req);
    zyva_file_put_be64(f, r->sector);
    zyva_file_put_be32(f, r->sector_count);
    zyva_file_put_be32(f, r->buflen);
    if (r->buflen) {
        if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
            // No length is stored for a write: sector_count still includes this chunk, so the
            // loader can compute the same length from it and buflen.
            zyva_file_put_buffer(f, static_cast<uint8_t *>(r->iov.iov_base), r->iov.iov_len);
        } else if (!req->retry) {
            // For a read, sector_count has already moved past the buffered chunk, so its length
            // has to be stored. With a retry pending the chunk was not read, and nothing is
            // stored.
            zyva_file_put_be32(f, uint32_t(r->iov.iov_len));
            zyva_file_put_buffer(f, static_cast<uint8_t *>(r->iov.iov_base), r->iov.iov_len);
        }
    }
}

// Rebuilds position and buffer from the stream. It relies on the command's mode and the retry flag
// being set already, since both decide which fields follow.
int scsi_disk_load_request(ZYVAFile *f, SCSIRequest *req)
{
    SCSIDiskReq *r = reinterpret_cast<SCSIDiskReq *>(req);
    r->sector = zyva_file_get_be64(f);
    r->sector_count = zyva_file_get_be32(f);
    r->buflen = zyva_file_get_be32(f);
    if (r->buflen) {
        // Later chunks of up to SCSI_DMA_BUF_SIZE go into this buffer.
        if (r->buflen != SCSI_DMA_BUF_SIZE) {
            return -EINVAL;
        }
        // Allocates the buffer and derives iov_len from the restored sector_count, which is
        // exactly the amount of data that follows for a write.
        scsi_init_iovec(r, r->buflen);
        if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
            zyva_file_get_buffer(f, static_cast<uint8_t *>(r->iov.iov_base), r->iov.iov_len);
        } else if (!r->req.retry) {
            uint32_t len = zyva_file_get_be32(f);
            // The length comes from the stream and must fit the buffer before it is used for the
            // copy.
            if (len > r->buflen) {
                return -EINVAL;
            }
            r->iov.iov_len = len;
            zyva_file_get_buffer(f, static_cast<uint8_t *>(r->iov.iov_base), r->iov.iov_len);
        }
    }
    // The vector is built again because iov_len may have changed since scsi_init_iovec. Without a
    // buffer its size is 0, which scsi_write_data takes as the first call.
    zyva_iovec_init_external(&r->qiov, &r->iov, 1);
    // Reads past a stream error are not checked one by one; the error shows up here.
    return zyva_file_get_error(f);
}

// Handlers for the opcodes that is_data_opcode accepts; the remaining opcodes use
// scsi_disk_emulate_reqops.
const SCSIReqOps scsi_disk_dma_reqops = {
    .size = sizeof(SCSIDiskReq),
    .free_req = scsi_disk_free_request,
    .send_command = scsi_disk_dma_command,
    .read_data = scsi_read_data,
    .write_data = scsi_write_data,
    .get_buf = scsi_disk_get_buf,
    .save_request = scsi_disk_save_request,
    .load_request = scsi_disk_load_request,
};

bool is_data_opcode(uint8_t op)
{
    switch (op) {
    case READ_6:
    case WRITE_6:
    case READ_10:
    case WRITE_10:
    case WRITE_VERIFY_10:
    case READ_16:
    case WRITE_16:
    case WRITE_VERIFY_16:
    case READ_12:
    case WRITE_12:
    case WRITE_VERIFY_12:
        return true;
    default:
        return false;
    }
}

// The first command byte picks the handler table, which stays with the request for its whole life.
SCSIRequest *scsi_new_request(SCSIDevice *d, uint32_t tag, uint32_t lun, uint8_t *buf,
                              void *hba_private)
{
    const SCSIReqOps *ops =
        is_data_opcode(buf[0]) ? &scsi_disk_dma_reqops : &scsi_disk_emulate_reqops;
    return scsi_req_alloc(ops, d, tag, lun, hba_private);
}

// ---- Device ----

void scsi_disk_reset(Device *dev)
{
    // Pending requests are purged first, before the capacity and tray state they depend on change.
    SCSIDiskState *s = SCSI_DISK_BASE(dev);
    scsi_device_purge_requests(&s->dev, sense_code_RESET);
    uint64_t nb_sectors;
    blk_get_total_sectors(s->dev.conf.blk, &nb_sectors);
    // max_lba is the last valid block, not a count. With 2048-byte blocks, 1000 sectors make 250
    // blocks and max_lba becomes 249.
    nb_sectors /= uint64_t(s->dev.blocksize / 512);
    // Without a medium the count is 0 and stays 0; subtracting would wrap to the largest 64-bit
    // value.
    if (nb_sectors) {
        nb_sectors--;
    }
    s->dev.max_lba = nb_sectors;
    s->tray_locked = false;
    s->tray_open = false;
    s->dev.scsi_version = s->dev.default_scsi_version;
}

void scsi_disk_resize_cb(void *opaque)
{
    SCSIDiskState *s = static_cast<SCSIDiskState *>(opaque);
    // A CD's capacity only changes with its medium.
    if (s->dev.type == TYPE_DISK) {
        scsi_device_report_change(&s->dev, sense_code_CAPACITY_CHANGED);
    }
}

// Called for both loading and ejecting. On an eject media_changed is false, so only the first unit
// attention is sent; on a load it is true, and scsi_disk_unit_attention_reported queues the
// second.
void scsi_cd_change_media_cb(void *opaque, bool load, Error **errp)
{
    SCSIDiskState *s = static_cast<SCSIDiskState *>(opaque);
    // NOT READY first, MEDIUM CHANGED once that was reported.
    s->media_changed = load;
    s->tray_open = !load;
    scsi_device_set_ua(&s->dev, sense_code_UNIT_ATTENTION_NO_MEDIUM);
    // Recorded separately from the unit attention, and any pending eject request is settled by the
    // change itself.
    s->media_event = true;
    s->eject_request = false;
}

// Records the request without opening the tray. A forced request also releases the lock; otherwise
// the lock stays as it is.
void scsi_cd_eject_request_cb(void *opaque, bool force)
{
    SCSIDiskState *s = static_cast<SCSIDiskState *>(opaque);
    s->eject_request = true;
    if (force) {
        s->tray_locked = false;
    }
}

bool scsi_cd_is_tray_open(void *opaque)
{
    return static_cast<SCSIDiskState *>(opaque)->tray_open;
}

bool scsi_cd_is_medium_locked(void *opaque)
{
    return static_cast<SCSIDiskState *>(opaque)->tray_locked;
}

// Callbacks for devices with a removable medium; each gets the SCSIDiskState that scsi_realize
// registers as opaque.
const BlockDevOps scsi_disk_removable_block_ops = {
    .change_media_cb = scsi_cd_change_media_cb,
    .eject_request_cb = scsi_cd_eject_request_cb,
    .is_tray_open = scsi_cd_is_tray_open,
    .is_medium_locked = scsi_cd_is_medium_locked,
    .resize_cb = scsi_disk_resize_cb,
};

const BlockDevOps scsi_disk_block_ops = {
    .resize_cb = scsi_disk_resize_cb,
};

// The flag is cleared before the new attention is queued, so reporting MEDIUM CHANGED does not
// queue it again.
void scsi_disk_unit_attention_reported(SCSIDevice *dev)
{
    SCSIDiskState *s = SCSI_DISK_BASE(dev);
    if (s->media_changed) {
        s->media_changed = false;
        scsi_device_set_ua(&s->dev, sense_code_MEDIUM_CHANGED);
    }
}

// Common part of realize. The callers set type, blocksize and the removable feature beforehand,
// because the checks below depend on them. The first failure sets errp and returns.
void scsi_realize(SCSIDevice *dev, Error **errp)
{
    SCSIDiskState *s = SCSI_DISK_BASE(dev);
    if (!s->dev.conf.blk) {
        error_set_generic(errp, "drive property not set");
        return;
    }
    // A removable device may start empty; a fixed disk may not.
    if (!scsi_disk_removable(s) && !blk_is_inserted(s->dev.conf.blk)) {
        error_set_generic(errp, "Device needs media, but drive is empty");
        return;
    }
    blkconf_serial(&s->dev.conf, &s->serial);
    blkconf_blocksizes(&s->dev.conf);
    if (s->dev.conf.logical_block_size > s->dev.conf.physical_block_size) {
        error_set_generic(errp, "logical_block_size > physical_block_size not supported");
        return;
    }
    // Cylinder, head and sector geometry is worked out for disks only, with 65535, 255 and 255 as
    // upper limits.
    if (dev->type == TYPE_DISK) {
        if (!blkconf_geometry(&dev->conf, nullptr, 65535, 255, 255, errp)) {
            return;
        }
    }
    if (!blkconf_apply_backend_options(&dev->conf, blk_is_read_only(s->dev.conf.blk),
                                       dev->type == TYPE_DISK, errp)) {
        return;
    }
    // The all-ones value means that the property was not set. The default is at least 4096:
    // logical blocks of 512 give 4096, blocks of 8192 give 8192.
    if (s->dev.conf.discard_granularity == uint32_t(-1)) {
        s->dev.conf.discard_granularity =
            std::max<uint32_t>(s->dev.conf.logical_block_size, 4096u);
    }
    // Defaults fill in only what the user left unset. They are heap copies, like the strings that
    // the properties store in the same fields.
    if (!s->version) {
        s->version = g_strdup(zyva_hw_version());
    }
    if (!s->vendor) {
        s->vendor = g_strdup("ZYVA");
    }
    if (blk_is_sg(s->dev.conf.blk)) {
        error_set_generic(errp, "unwanted /dev/sg*");
        return;
    }
    // The callbacks are registered only after the checks have passed, so a device that failed them
    // is not called back.
    if (scsi_disk_removable(s)) {
        blk_set_dev_ops(s->dev.conf.blk, &scsi_disk_removable_block_ops, s);
    } else {
        blk_set_dev_ops(s->dev.conf.blk, &scsi_disk_block_ops, s);
    }
    blk_set_guest_block_size(s->dev.conf.blk, s->dev.blocksize);
    blk_iostatus_enable(s->dev.conf.blk);
}

void scsi_hd_realize(SCSIDevice *dev, Error **errp)
{
    SCSIDiskState *s = SCSI_DISK_BASE(dev);
    // Block sizes are needed before the common part to set blocksize.
    if (s->dev.conf.blk) {
        blkconf_blocksizes(&s->dev.conf);
    }
    // Without a drive this value has no use, as scsi_realize then reports the missing drive.
    s->dev.blocksize = s->dev.conf.logical_block_size;
    s->dev.type = TYPE_DISK;
    if (!s->product) {
        s->product = g_strdup("ZYVA HARDDISK");
    }
    scsi_realize(&s->dev, errp);
}

void scsi_cd_realize(SCSIDevice *dev, Error **errp)
{
    SCSIDiskState *s = SCSI_DISK_BASE(dev);
    if (!dev->conf.blk) {
        // An empty drive: a backend without a medium.
        dev->conf.blk = blk_new(0, BLK_PERM_ALL);
        int ret = blk_attach_dev(dev->conf.blk, dev);
        // The backend was created just above and has no other device attached, so attaching is
        // expected to succeed.
        assert(ret == 0);
        (void)ret;
    }
    s->dev.blocksize = 2048;
    s->dev.type = TYPE_ROM;
    // Must be set before scsi_realize, which would otherwise refuse an empty drive and register
    // the callbacks for fixed disks.
    s->features |= 1u << SCSI_DISK_F_REMOVABLE;
    if (!s->product) {
        s->product = g_strdup("ZYVA CD-ROM");
    }
    scsi_realize(&s->dev, errp);
}

// Realize for the legacy type, which becomes a CD or a disk depending on the drive's media
// setting. Drives without legacy information are treated as disks.
void scsi_disk_realize(SCSIDevice *dev, Error **errp)
{
    if (!dev->conf.blk) {
        // With no backend, the common part does nothing but report the missing drive.
        scsi_realize(dev, errp);
        return;
    }
    DriveInfo *dinfo = blk_legacy_dinfo(dev->conf.blk);
    if (dinfo && dinfo->media_cdrom) {
        scsi_cd_realize(dev, errp);
    } else {
        scsi_hd_realize(dev, errp);
    }
}

// Default class hook for reads. The flags argument is 0, so FUA is not passed to the block layer
// but emulated with flushes.
BlockAcb *scsi_dma_readv_blk(int64_t offset, IOVector *iov, BlockCompletionFunc *cb,
                             void *cb_opaque, void *opaque)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    return blk_aio_preadv(blk_of(r), offset, iov, 0, cb, cb_opaque);
}

BlockAcb *scsi_dma_writev_blk(int64_t offset, IOVector *iov, BlockCompletionFunc *cb,
                              void *cb_opaque, void *opaque)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    return blk_aio_pwritev(blk_of(r), offset, iov, 0, cb, cb_opaque);
}

// Tells whether a command needs the flush. In the 10, 12 and 16 byte reads and writes this is bit
// 3 of byte 1, so 0x08 gives true and 0x10 false. The verify forms always need it; the 6-byte
// commands have no such bit and give false.
bool scsi_is_cmd_fua(SCSICommand *cmd)
{
    switch (cmd->buf[0]) {
    case READ_10:
    case READ_12:
    case READ_16:
    case WRITE_10:
    case WRITE_12:
    case WRITE_16:
        return (cmd->buf[1] & 8) != 0;
    case VERIFY_10:
    case VERIFY_12:
    case VERIFY_16:
    case WRITE_VERIFY_10:
    case WRITE_VERIFY_12:
    case WRITE_VERIFY_16:
        return true;
    default:
        return false;
    }
}

// The order of the entries is the order in the saved stream, so changing the list changes the
// format.
const VMStateField vmstate_scsi_disk_state_fields[] = {
    VMSTATE_SCSI_DEVICE(dev, SCSIDiskState),
    VMSTATE_BOOL(media_changed, SCSIDiskState),
    VMSTATE_BOOL(media_event, SCSIDiskState),
    VMSTATE_BOOL(eject_request, SCSIDiskState),
    VMSTATE_BOOL(tray_open, SCSIDiskState),
    VMSTATE_BOOL(tray_locked, SCSIDiskState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_scsi_disk_state = {
    .name = "scsi-disk",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_scsi_disk_state_fields,
};

// Leaves out the trailing comma, which each table adds itself before its own entries.
#define DEFINE_SCSI_DISK_PROPERTIES()                                                              \
    DEFINE_BLOCK_PROPERTIES(SCSIDiskState, dev.conf),                                             \
        DEFINE_BLOCK_ERROR_PROPERTIES(SCSIDiskState, dev.conf),                                   \
        DEFINE_PROP_STRING("ver", SCSIDiskState, version),                                         \
        DEFINE_PROP_STRING("serial", SCSIDiskState, serial),                                       \
        DEFINE_PROP_STRING("vendor", SCSIDiskState, vendor),                                       \
        DEFINE_PROP_STRING("product", SCSIDiskState, product)

const DeviceProperty scsi_hd_properties[] = {
    DEFINE_SCSI_DISK_PROPERTIES(),
    DEFINE_PROP_BIT("removable", SCSIDiskState, features, SCSI_DISK_F_REMOVABLE, false),
    DEFINE_PROP_BIT("dpofua", SCSIDiskState, features, SCSI_DISK_F_DPOFUA, false),
    DEFINE_PROP_UINT64("wwn", SCSIDiskState, dev.wwn, 0),
    DEFINE_PROP_UINT64("port_wwn", SCSIDiskState, dev.port_wwn, 0),
    DEFINE_PROP_UINT16("port_index", SCSIDiskState, port_index, 0),
    DEFINE_PROP_UINT64("max_unmap_size", SCSIDiskState, max_unmap_size, DEFAULT_MAX_UNMAP_SIZE),
    DEFINE_PROP_UINT64("max_io_size", SCSIDiskState, max_io_size, DEFAULT_MAX_IO_SIZE),
    DEFINE_PROP_UINT16("rotation_rate", SCSIDiskState, rotation_rate, 0),
    DEFINE_PROP_INT32("scsi_version", SCSIDiskState, dev.default_scsi_version, 5),
    DEFINE_BLOCK_CHS_PROPERTIES(SCSIDiskState, dev.conf),
    DEFINE_PROP_END_OF_LIST(),
};

// Has no "removable" entry, since scsi_cd_realize always sets that feature.
const DeviceProperty scsi_cd_properties[] = {
    DEFINE_SCSI_DISK_PROPERTIES(),
    DEFINE_PROP_UINT64("wwn", SCSIDiskState, dev.wwn, 0),
    DEFINE_PROP_UINT64("port_wwn", SCSIDiskState, dev.port_wwn, 0),
    DEFINE_PROP_UINT16("port_index", SCSIDiskState, port_index, 0),
    DEFINE_PROP_UINT64("max_io_size", SCSIDiskState, max_io_size, DEFAULT_MAX_IO_SIZE),
    DEFINE_PROP_INT32("scsi_version", SCSIDiskState, dev.default_scsi_version, 5),
    DEFINE_PROP_END_OF_LIST(),
};

const DeviceProperty scsi_disk_properties[] = {
    DEFINE_SCSI_DISK_PROPERTIES(),
    DEFINE_PROP_BIT("removable", SCSIDiskState, features, SCSI_DISK_F_REMOVABLE, false),
    DEFINE_PROP_BIT("dpofua", SCSIDiskState, features, SCSI_DISK_F_DPOFUA, false),
    DEFINE_PROP_UINT64("wwn", SCSIDiskState, dev.wwn, 0),
    DEFINE_PROP_UINT64("port_wwn", SCSIDiskState, dev.port_wwn, 0),
    DEFINE_PROP_UINT16("port_index", SCSIDiskState, port_index, 0),
    DEFINE_PROP_UINT64("max_unmap_size", SCSIDiskState, max_unmap_size, DEFAULT_MAX_UNMAP_SIZE),
    DEFINE_PROP_UINT64("max_io_size", SCSIDiskState, max_io_size, DEFAULT_MAX_IO_SIZE),
    DEFINE_PROP_INT32("scsi_version", SCSIDiskState, dev.default_scsi_version, 5),
    DEFINE_PROP_END_OF_LIST(),
};

// Sets the default I/O hooks on the base class. The request code goes through these hooks and not
// directly to the block layer, so a derived class can replace them.
void scsi_disk_base_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    SCSIDiskClass *sdc = SCSI_DISK_BASE_CLASS(klass);
    dc->fw_name = "disk";
    dc->reset = scsi_disk_reset;
    sdc->dma_readv = scsi_dma_readv_blk;
    sdc->dma_writev = scsi_dma_writev_blk;
    sdc->need_fua_emulation = scsi_is_cmd_fua;
}

// Shared by the three concrete types, which differ here only in realize function, description and
// property table.
void scsi_disk_kind_class_init(ObjectClass *klass, void (*realize)(SCSIDevice *, Error **),
                               const char *desc, const DeviceProperty *props)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    SCSIDeviceClass *sc = SCSI_DEVICE_CLASS(klass);
    sc->realize = realize;
    sc->alloc_req = scsi_new_request;
    sc->unit_attention_reported = scsi_disk_unit_attention_reported;
    dc->desc = desc;
    device_class_set_props(dc, props);
    dc->vmsd = &vmstate_scsi_disk_state;
    dc->user_creatable = true;
}

void scsi_hd_class_initfn(ObjectClass *klass, void *data)
{
    scsi_disk_kind_class_init(klass, scsi_hd_realize, "virtual SCSI disk", scsi_hd_properties);
}

void scsi_cd_class_initfn(ObjectClass *klass, void *data)
{
    scsi_disk_kind_class_init(klass, scsi_cd_realize, "virtual SCSI CD-ROM", scsi_cd_properties);
}

void scsi_disk_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    scsi_disk_kind_class_init(klass, scsi_disk_realize, "virtual SCSI disk or CD-ROM (legacy)",
                              scsi_disk_properties);
    dc->fw_name = "disk";
    dc->reset = scsi_disk_reset;
}

// The base type is abstract and carries the state and class sizes; the three usable types derive
// from it and add only their class setup.
const TypeRegistration scsi_disk_types[] = {
    {
        .name = TYPE_SCSI_DISK_BASE,
        .parent = TYPE_SCSI_DEVICE,
        .instance_size = sizeof(SCSIDiskState),
        .abstract = true,
        .class_size = sizeof(SCSIDiskClass),
        .class_init = scsi_disk_base_class_initfn,
    },
    {
        .name = TYPE_SCSI_HD,
        .parent = TYPE_SCSI_DISK_BASE,
        .class_init = scsi_hd_class_initfn,
    },
    {
        .name = TYPE_SCSI_CD,
        .parent = TYPE_SCSI_DISK_BASE,
        .class_init = scsi_cd_class_initfn,
    },
    {
        .name = TYPE_SCSI_DISK,
        .parent = TYPE_SCSI_DISK_BASE,
        .class_init = scsi_disk_class_initfn,
    },
};

void scsi_disk_register_types()
{
    type_register_static_array(scsi_disk_types, ARRAY_SIZE(scsi_disk_types));
}

} // namespace

// Sense data must be in place before the request completes, because completion delivers the
// status. The caller's reference is not dropped here.
void scsi_check_condition(SCSIDiskReq *r, SCSISense sense)
{
    scsi_req_build_sense(&r->req, sense);
    scsi_req_complete(&r->req, CHECK_CONDITION);
}

// True means that the caller must stop: the request was cancelled, failed with sense data, or
// waits for a retry. The caller then only drops its reference. False means to go on, either on
// success or after an ignored error.
bool scsi_disk_req_check_error(SCSIDiskReq *r, int ret, bool acct_failed)
{
    // Cancellation is tested before ret, so a cancelled request never reaches the error policy.
    if (r->req.io_canceled) {
        scsi_req_cancel_complete(&r->req);
        return true;
    }
    if (ret < 0) {
        return scsi_handle_rw_error(r, -ret, acct_failed);
    }
    return false;
}

// Completion for requests that need nothing more after the block operation, such as the flush
// after a FUA write. Unlike the other callbacks it passes true for acct_failed, so a failure is
// counted only if the policy reports it; an ignored one counts as done and ends with GOOD.
void scsi_aio_complete(void *opaque, int ret)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    AioContext *ctx = blk_get_aio_context(blk_of(r));
    aio_context_acquire(ctx);
    assert(r->req.aiocb != nullptr);
    r->req.aiocb = nullptr;
    if (!scsi_disk_req_check_error(r, ret, true)) {
        block_acct_done(stats_of(r), &r->acct);
        scsi_req_complete(&r->req, GOOD);
    }
    scsi_req_unref(&r->req);
    aio_context_release(ctx);
}

// Frees the bounce buffer from scsi_init_iovec, which the request owns. It runs when the request
// itself is released, so the buffer outlives all chunks.
void scsi_disk_free_request(SCSIRequest *req)
{
    SCSIDiskReq *r = reinterpret_cast<SCSIDiskReq *>(req);
    zyva_vfree(r->iov.iov_base);
}

// Gives the adapter the bounce buffer to read from or fill. The number of valid bytes is passed
// separately, through scsi_req_data.
uint8_t *scsi_disk_get_buf(SCSIRequest *req)
{
    return static_cast<uint8_t *>(reinterpret_cast<SCSIDiskReq *>(req)->iov.iov_base);
}

type_init(scsi_disk_register_types)
