// ATAPI packet commands of IDE CD/DVD drives: the dispatch with its sense
// and unit-attention rules, the replies, tray and lock handling, and the
// data path that delivers replies and 2048- or 2352-byte sectors by PIO
// (pieces within the byte count limit) or by DMA.
//
// Sector addresses are 32-bit unsigned and byte counts 64-bit: every LBA
// and count a packet can carry reaches the backend, which refuses what lies
// past the medium.  A reply is told apart from sector data by atapi_reply,
// never by a reserved LBA.
#include "util/osdep.h"

#include "hw/ide/internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <span>

#include "hw/block/cdrom.h"
#include "trace/event.h"

#include "trace/trace-hw_ide.h"

namespace {

constexpr uint8_t GPCMD_TEST_UNIT_READY = 0x00;
constexpr uint8_t GPCMD_REQUEST_SENSE = 0x03;
constexpr uint8_t GPCMD_INQUIRY = 0x12;
constexpr uint8_t GPCMD_START_STOP_UNIT = 0x1b;
constexpr uint8_t GPCMD_PREVENT_ALLOW_MEDIUM_REMOVAL = 0x1e;
constexpr uint8_t GPCMD_READ_CDVD_CAPACITY = 0x25;
constexpr uint8_t GPCMD_READ_10 = 0x28;
constexpr uint8_t GPCMD_SEEK = 0x2b;
constexpr uint8_t GPCMD_READ_TOC_PMA_ATIP = 0x43;
constexpr uint8_t GPCMD_GET_CONFIGURATION = 0x46;
constexpr uint8_t GPCMD_GET_EVENT_STATUS_NOTIFICATION = 0x4a;
constexpr uint8_t GPCMD_READ_DISC_INFO = 0x51;
constexpr uint8_t GPCMD_MODE_SENSE_10 = 0x5a;
constexpr uint8_t GPCMD_READ_12 = 0xa8;
constexpr uint8_t GPCMD_READ_DVD_STRUCTURE = 0xad;
constexpr uint8_t GPCMD_SET_SPEED = 0xbb;
constexpr uint8_t GPCMD_MECHANISM_STATUS = 0xbd;
constexpr uint8_t GPCMD_READ_CD = 0xbe;

// Mode pages.
constexpr int MODE_PAGE_R_W_ERROR = 0x01;
constexpr int MODE_PAGE_AUDIO_CTL = 0x0e;
constexpr int MODE_PAGE_CAPABILITIES = 0x2a;
constexpr int MODE_PAGE_ALL = 0x3f;

// Profiles.
constexpr unsigned MMC_PROFILE_NONE = 0x0000;
constexpr unsigned MMC_PROFILE_CD_ROM = 0x0008;
constexpr unsigned MMC_PROFILE_DVD_ROM = 0x0010;

// 512-byte sectors above which a medium is a DVD.
constexpr int64_t CD_MAX_SECTORS = 1440000;

constexpr int ATAPI_SECTOR_SIZE = 2048;

// Command flags.
constexpr uint8_t ALLOW_UA = 0x01;
constexpr uint8_t CHECK_READY = 0x02;
constexpr uint8_t NONDATA = 0x04;
constexpr uint8_t CONDDATA = 0x08;

void lba_to_msf(uint8_t *buf, uint32_t lba)
{
    uint64_t f = uint64_t(lba) + 150;
    buf[0] = uint8_t(f / 75 / 60);
    buf[1] = uint8_t((f / 75) % 60);
    buf[2] = uint8_t(f % 75);
}

bool media_present(IDEState *s)
{
    return !s->tray_open && s->nb_sectors > 0;
}

// The kind of medium is judged by its size alone: a DVD image small
// enough for a CD counts as a CD.
bool media_is_dvd(IDEState *s)
{
    return media_present(s) && s->nb_sectors > CD_MAX_SECTORS;
}

bool media_is_cd(IDEState *s)
{
    return media_present(s) && s->nb_sectors <= CD_MAX_SECTORS;
}

uint16_t atapi_byte_count_limit(IDEState *s)
{
    uint16_t bcl = uint16_t(s->lcyl | (s->hcyl << 8));
    return bcl == 0xffff ? 0xfffe : bcl;
}

void cd_data_to_raw(uint8_t *buf, uint32_t lba)
{
    // sync bytes
    buf[0] = 0x00;
    memset(buf + 1, 0xff, 10);
    buf[11] = 0x00;
    buf += 12;
    // MSF
    lba_to_msf(buf, lba);
    buf[3] = 0x01; // mode 1 data
    buf += 4;
    // data
    buf += 2048;
    // EDC and ECC are left zero.
    memset(buf, 0, 288);
}

BlockAcctStats *stats_of(IDEState *s)
{
    return blk_get_stats(s->blk);
}

void ide_atapi_cmd_read_dma_cb(void *opaque, int ret);

int cd_read_sector_sync(IDEState *s)
{
    block_acct_start(stats_of(s), &s->acct, ATAPI_SECTOR_SIZE, BLOCK_ACCT_READ);
    trace_cd_read_sector_sync(int(s->lba));

    int ret;
    int64_t offset = int64_t(s->lba) << 11;
    switch (s->cd_sector_size) {
    case 2048:
        ret = blk_pread(s->blk, offset, s->io_buffer, ATAPI_SECTOR_SIZE);
        break;
    case 2352:
        ret = blk_pread(s->blk, offset, s->io_buffer + 16, ATAPI_SECTOR_SIZE);
        if (ret >= 0) {
            cd_data_to_raw(s->io_buffer, s->lba);
        }
        break;
    default:
        block_acct_invalid(stats_of(s), BLOCK_ACCT_READ);
        return -EIO;
    }

    if (ret < 0) {
        block_acct_failed(stats_of(s), &s->acct);
    } else {
        block_acct_done(stats_of(s), &s->acct);
        s->lba++;
        s->io_buffer_index = 0;
    }
    return ret;
}

void cd_read_sector_cb(void *opaque, int ret)
{
    auto *s = static_cast<IDEState *>(opaque);
    trace_cd_read_sector_cb(int(s->lba), ret);
    if (ret < 0) {
        block_acct_failed(stats_of(s), &s->acct);
        ide_atapi_io_error(s, ret);
        return;
    }
    block_acct_done(stats_of(s), &s->acct);
    if (s->cd_sector_size == 2352) {
        cd_data_to_raw(s->io_buffer, s->lba);
    }
    s->lba++;
    s->io_buffer_index = 0;
    s->status &= ~BUSY_STAT;
    ide_atapi_cmd_reply_end(s);
}

int cd_read_sector(IDEState *s)
{
    if (s->cd_sector_size != 2048 && s->cd_sector_size != 2352) {
        block_acct_invalid(stats_of(s), BLOCK_ACCT_READ);
        return -EINVAL;
    }
    s->iov.iov_base = s->io_buffer + (s->cd_sector_size == 2352 ? 16 : 0);
    s->iov.iov_len = ATAPI_SECTOR_SIZE;
    zyva_iovec_init_external(&s->qiov, &s->iov, 1);
    trace_cd_read_sector(int(s->lba));
    block_acct_start(stats_of(s), &s->acct, ATAPI_SECTOR_SIZE, BLOCK_ACCT_READ);
    ide_buffered_readv(s, int64_t(s->lba) << 2, &s->qiov, 4, cd_read_sector_cb, s);
    s->status |= BUSY_STAT;
    return 0;
}

// Sends min(size, max_size) bytes of io_buffer as a reply.
void ide_atapi_cmd_reply(IDEState *s, int size, int max_size)
{
    if (size > max_size) {
        size = max_size;
    }
    s->atapi_reply = true;
    s->packet_transfer_size = size;
    s->io_buffer_size = size; // dma: send the reply data as one chunk
    s->elementary_transfer_size = 0;

    if (s->atapi_dma) {
        block_acct_start(stats_of(s), &s->acct, size, BLOCK_ACCT_READ);
        s->status = READY_STAT | SEEK_STAT | DRQ_STAT;
        ide_start_dma(s, ide_atapi_cmd_read_dma_cb);
    } else {
        s->status = READY_STAT | SEEK_STAT;
        s->io_buffer_index = 0;
        ide_atapi_cmd_reply_end(s);
    }
}

// Starts a PIO sector read: the first step reads a sector.
void ide_atapi_cmd_read_pio(IDEState *s, uint32_t lba, uint32_t nb_sectors, int sector_size)
{
    s->atapi_reply = false;
    s->lba = lba;
    s->packet_transfer_size = int64_t(nb_sectors) * sector_size;
    s->elementary_transfer_size = 0;
    s->io_buffer_index = sector_size;
    s->cd_sector_size = sector_size;
    ide_atapi_cmd_reply_end(s);
}

void ide_atapi_cmd_check_status(IDEState *s)
{
    trace_ide_atapi_cmd_check_status(s);
    s->error = uint8_t((SENSE_UNIT_ATTENTION << 4) | 0x20); // MCR_ERR
    s->status = ERR_STAT;
    s->nsector = 0;
    ide_set_irq(s->bus);
}

void ide_atapi_cmd_read_dma(IDEState *s, uint32_t lba, uint32_t nb_sectors, int sector_size)
{
    s->atapi_reply = false;
    s->lba = lba;
    s->packet_transfer_size = int64_t(nb_sectors) * sector_size;
    s->io_buffer_size = 0;
    s->cd_sector_size = sector_size;
    block_acct_start(stats_of(s), &s->acct, s->packet_transfer_size, BLOCK_ACCT_READ);
    s->status = READY_STAT | SEEK_STAT | DRQ_STAT | BUSY_STAT;
    ide_start_dma(s, ide_atapi_cmd_read_dma_cb);
}

void ide_atapi_cmd_read(IDEState *s, uint32_t lba, uint32_t nb_sectors, int sector_size)
{
    trace_ide_atapi_cmd_read(s, s->atapi_dma ? "dma" : "pio", int(lba), int(nb_sectors));
    if (s->atapi_dma) {
        ide_atapi_cmd_read_dma(s, lba, nb_sectors, sector_size);
    } else {
        ide_atapi_cmd_read_pio(s, lba, nb_sectors, sector_size);
    }
}

void ide_atapi_cmd_read_dma_cb(void *opaque, int ret)
{
    auto *s = static_cast<IDEState *>(opaque);

    if (ret < 0) {
        if (ide_handle_rw_error(s, -ret, IDE_RETRY_READ)) {
            if (s->bus->error_status) {
                // Stopped: the restart reads the packet again.
                s->bus->dma->aiocb = nullptr;
                return;
            }
            goto eot;
        }
    }

    if (s->io_buffer_size > 0) {
        // Sector data (not a reply) is made raw in io_buffer only once the
        // whole sector has arrived.
        if (!s->atapi_reply) {
            if (s->cd_sector_size == 2352) {
                s->lba += 1;
                cd_data_to_raw(s->io_buffer, s->lba - 1);
            } else {
                s->lba += uint32_t(s->io_buffer_size >> 11);
            }
        }
        s->packet_transfer_size -= s->io_buffer_size;
        if (s->bus->dma->ops->rw_buf(s->bus->dma, true) == 0) {
            goto eot;
        }
    }

    if (s->packet_transfer_size <= 0) {
        s->status = READY_STAT | SEEK_STAT;
        s->nsector = (s->nsector & ~7) | ATAPI_INT_REASON_IO | ATAPI_INT_REASON_CD;
        ide_set_irq(s->bus);
        goto eot;
    }

    {
        s->io_buffer_index = 0;
        int n;
        int data_offset;
        if (s->cd_sector_size == 2352) {
            n = 1;
            s->io_buffer_size = s->cd_sector_size;
            data_offset = 16;
        } else {
            n = int(std::min<int64_t>(s->packet_transfer_size >> 11, IDE_DMA_BUF_SECTORS / 4));
            s->io_buffer_size = n * 2048;
            data_offset = 0;
        }
        trace_ide_atapi_cmd_read_dma_cb_aio(s, int(s->lba), n);
        s->bus->dma->iov.iov_base = s->io_buffer + data_offset;
        s->bus->dma->iov.iov_len = size_t(n) * ATAPI_SECTOR_SIZE;
        zyva_iovec_init_external(&s->bus->dma->qiov, &s->bus->dma->iov, 1);
        s->bus->dma->aiocb = ide_buffered_readv(s, int64_t(s->lba) << 2, &s->bus->dma->qiov, n * 4,
                                                ide_atapi_cmd_read_dma_cb, s);
        return;
    }

eot:
    if (ret < 0) {
        block_acct_failed(stats_of(s), &s->acct);
    } else {
        block_acct_done(stats_of(s), &s->acct);
    }
    ide_set_inactive(s, false);
}

// ---- Replies ----

int ide_dvd_read_structure(IDEState *s, int format, const uint8_t *packet, uint8_t *buf)
{
    switch (format) {
    case 0x0: { // Physical format information
        int layer = packet[6];
        if (layer != 0) {
            return -ASC_INV_FIELD_IN_CMD_PACKET;
        }
        uint64_t total_sectors = uint64_t(s->nb_sectors) >> 2;
        if (total_sectors == 0) {
            return -ASC_MEDIUM_NOT_PRESENT;
        }
        buf[4] = 1;   // DVD-ROM, part version 1
        buf[5] = 0xf; // 120mm disc, minimum rate unspecified
        buf[6] = 1;   // one layer, read-only (MMC-2's layer-type code)
        buf[7] = 0;   // default densities
        // The data area starts at the image's first sector; a pressed
        // DVD-ROM gives physical sector 0x30000 here.
        ide_st_be32(buf + 8, 0);                            // start sector
        ide_st_be32(buf + 12, uint32_t(total_sectors - 1)); // end sector
        ide_st_be32(buf + 16, uint32_t(total_sectors - 1)); // l0 end sector
        // Size of buffer, not including 2 byte size field.
        ide_st_be16(buf, 2048 + 2);
        // 2k data + 4 byte header
        return 2048 + 4;
    }
    case 0x01:      // DVD copyright information
        buf[4] = 0; // no copyright data
        buf[5] = 0; // no region restrictions
        // Size of buffer, not including 2 byte size field.
        ide_st_be16(buf, 4 + 2);
        // 4 byte header + 4 byte data
        return 4 + 4;
    case 0x03: // BCA information - invalid field for no BCA info
        return -ASC_INV_FIELD_IN_CMD_PACKET;
    case 0x04: // DVD disc manufacturing information
        // Size of buffer, not including 2 byte size field.
        ide_st_be16(buf, 2048 + 2);
        // 2k data + 4 byte header
        return 2048 + 4;
    case 0xff:
        // The structures answered here, each readable.
        buf[4] = 0x00; // Physical format
        buf[5] = 0x40; // Not writable, is readable
        ide_st_be16(buf + 6, 2048 + 4);
        buf[8] = 0x01; // Copyright info
        buf[9] = 0x40; // Not writable, is readable
        ide_st_be16(buf + 10, 4 + 4);
        buf[12] = 0x03; // BCA info
        buf[13] = 0x40; // Not writable, is readable
        ide_st_be16(buf + 14, 188 + 4);
        buf[16] = 0x04; // Manufacturing info
        buf[17] = 0x40; // Not writable, is readable
        ide_st_be16(buf + 18, 2048 + 4);
        // Size of buffer, not including 2 byte size field.
        ide_st_be16(buf, 16 + 2);
        // data written + 4 byte header
        return 16 + 4;
    default:
        return -ASC_INV_FIELD_IN_CMD_PACKET;
    }
}

unsigned event_status_media(IDEState *s, uint8_t *buf)
{
    uint8_t event_code, media_status;
    media_status = 0;
    if (s->tray_open) {
        media_status = 1; // MS_TRAY_OPEN
    } else if (blk_is_inserted(s->blk)) {
        media_status = 2; // MS_MEDIA_PRESENT
    }
    // Event notification descriptor.
    event_code = 0; // MEC_NO_CHANGE
    if (media_status != 1) {
        if (s->events.new_media) {
            event_code = 2; // MEC_NEW_MEDIA
            s->events.new_media = false;
        } else if (s->events.eject_request) {
            event_code = 1; // MEC_EJECT_REQUESTED
            s->events.eject_request = false;
        }
    }
    buf[4] = event_code;
    buf[5] = media_status;
    buf[6] = 0; // reserved
    buf[7] = 0;
    return 8; // header and the 4-byte descriptor
}

// ---- Command handlers ----

void cmd_get_event_status_notification(IDEState *s, uint8_t *buf)
{
    const uint8_t *packet = buf;
    unsigned max_len = ide_ld_be16(packet + 7);
    bool polled = packet[1] & 0x01;
    uint8_t class_mask = packet[4];

    if (!polled) {
        // Only polling is supported, asynchronous mode is not.
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }

    // Always zero-fill the header.
    memset(buf, 0, 4);

    // Only the media class of the requested classes is answered.
    buf[3] = 0x10; // GESN_MEDIA supported
    unsigned used_len;
    if (class_mask & 0x10) {
        buf[2] = 4; // GESN_MEDIA
        used_len = event_status_media(s, buf);
    } else {
        buf[2] = 0x80; // No event available
        used_len = 4;
    }
    ide_st_be16(buf, used_len - 4);
    ide_atapi_cmd_reply(s, int(used_len), int(max_len));
}

void cmd_request_sense(IDEState *s, uint8_t *buf)
{
    int max_len = buf[4];
    memset(buf, 0, 18);
    buf[0] = 0x70 | (1 << 7);
    buf[2] = s->sense_key;
    buf[7] = 10;
    buf[12] = s->asc;
    if (s->sense_key == SENSE_UNIT_ATTENTION) {
        s->sense_key = SENSE_NONE;
    }
    ide_atapi_cmd_reply(s, 18, max_len);
}

void cmd_inquiry(IDEState *s, uint8_t *buf)
{
    uint8_t page_code = buf[2];
    int max_len = buf[4];
    unsigned idx = 0;
    unsigned size_idx;
    unsigned preamble_len;

    // With EVPD (byte 1 bit 0) the reply is the vital product data page
    // named by byte 2.
    if (buf[1] & 0x01) {
        preamble_len = 4;
        size_idx = 3;

        buf[idx++] = 0x05;      // CD-ROM
        buf[idx++] = page_code; // Page Code
        buf[idx++] = 0x00;      // reserved
        idx++;                  // length (set later)

        switch (page_code) {
        case 0x00:
            // Supported Pages: Page 0x00 (this page) and 0x83.
            buf[idx++] = 0x00;
            buf[idx++] = 0x83;
            break;
        case 0x83:
            // Device identification: the serial always, the model and the
            // world wide name only when the allocation length holds them.
            if (max_len < 28) {
                ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_DATA_PHASE_ERROR);
                return;
            }
            // Entry 1: Serial
            if (idx + 24 > unsigned(max_len)) {
                // Not enough room for even the first entry:
                // 4 byte header + 20 byte string.
                ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_DATA_PHASE_ERROR);
                return;
            }
            buf[idx++] = 0x02; // Ascii
            buf[idx++] = 0x00; // Vendor Specific
            buf[idx++] = 0x00;
            buf[idx++] = 20; // Remaining length
            padstr8(buf + idx, 20, s->drive_serial_str);
            idx += 20;

            // Entry 2: Drive Model and Serial
            if (idx + 72 > unsigned(max_len)) {
                // 4 (header) + 8 (vendor) + 60 (model & serial)
                goto out;
            }
            buf[idx++] = 0x02; // Ascii
            buf[idx++] = 0x01; // T10 Vendor
            buf[idx++] = 0x00;
            buf[idx++] = 68;
            padstr8(buf + idx, 8, "ATA"); // Generic T10 vendor
            idx += 8;
            padstr8(buf + idx, 40, s->drive_model_str);
            idx += 40;
            padstr8(buf + idx, 20, s->drive_serial_str);
            idx += 20;

            // Entry 3: WWN
            if (s->wwn && (idx + 12 <= unsigned(max_len))) {
                buf[idx++] = 0x01; // Binary
                buf[idx++] = 0x03; // NAA
                buf[idx++] = 0x00;
                buf[idx++] = 0x08;
                ide_st_be32(buf + idx, uint32_t(s->wwn >> 32));
                ide_st_be32(buf + idx + 4, uint32_t(s->wwn));
                idx += 8;
            }
            break;
        default:
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
            return;
        }
    } else {
        preamble_len = 5;
        size_idx = 4;

        buf[0] = 0x05; // CD-ROM
        buf[1] = 0x80; // removable
        buf[2] = 0x00; // ISO
        buf[3] = 0x21; // ATAPI version 2, response data format 1
        // buf[size_idx] set below.
        buf[5] = 0; // reserved
        buf[6] = 0; // reserved
        buf[7] = 0; // reserved
        padstr8(buf + 8, 8, "ZYVA");
        padstr8(buf + 16, 16, "ZYVA DVD-ROM");
        padstr8(buf + 32, 4, s->version);
        idx = 36;
    }

out:
    buf[size_idx] = uint8_t(idx - preamble_len);
    ide_atapi_cmd_reply(s, int(idx), max_len);
}

void cmd_get_configuration(IDEState *s, uint8_t *buf)
{
    // Only feature 0 is supported.
    if (buf[2] != 0 || buf[3] != 0) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }

    int max_len = int(ide_ld_be16(buf + 7));

    // The reply never needs more than 512 bytes; the cap also keeps the
    // clearing inside io_buffer.
    max_len = std::min(max_len, 512);
    memset(buf, 0, size_t(max_len));

    // The medium's size decides the current profile; none without a
    // medium.
    unsigned profile;
    if (media_is_dvd(s)) {
        profile = MMC_PROFILE_DVD_ROM;
    } else if (media_is_cd(s)) {
        profile = MMC_PROFILE_CD_ROM;
    } else {
        profile = MMC_PROFILE_NONE;
    }
    ide_st_be16(buf + 6, profile);

    buf[10] = 0x02 | 0x01;
    buf[11] = 8; // two profiles
    // profile 0x10 (DVD-ROM), current when it is the profile
    ide_st_be16(buf + 12, MMC_PROFILE_DVD_ROM);
    buf[14] = (profile == MMC_PROFILE_DVD_ROM);
    ide_st_be16(buf + 16, MMC_PROFILE_CD_ROM);
    buf[18] = (profile == MMC_PROFILE_CD_ROM);
    int len = 8 + 4 + 8;                 // header + feature 0 header + two profiles
    ide_st_be32(buf, uint32_t(len - 4)); // data length
    ide_atapi_cmd_reply(s, len, max_len);
}

// The mode parameter header of a reply of len bytes with one page, and
// the page's code and length.
void mode_page_header(uint8_t *buf, int len, uint8_t page)
{
    ide_st_be16(&buf[0], uint16_t(len - 2));
    buf[2] = 0x70;
    memset(buf + 3, 0, 5);
    buf[8] = page;
    buf[9] = uint8_t(len - 10);
}

void cmd_mode_sense(IDEState *s, uint8_t *buf)
{
    int max_len = int(ide_ld_be16(buf + 7));
    int action = buf[2] >> 6;
    int code = buf[2] & 0x3f;

    switch (action) {
    case 0: // current values
        switch (code) {
        case MODE_PAGE_R_W_ERROR: // error recovery
            mode_page_header(buf, 16, MODE_PAGE_R_W_ERROR);
            buf[10] = 0x00;
            buf[11] = 0x05;
            buf[12] = 0x00;
            buf[13] = 0x00;
            buf[14] = 0x00;
            buf[15] = 0x00;
            ide_atapi_cmd_reply(s, 16, max_len);
            break;
        case MODE_PAGE_AUDIO_CTL:
            mode_page_header(buf, 24, MODE_PAGE_AUDIO_CTL);
            // Fill with CDROM audio volume.
            memset(buf + 10, 0, 14);
            ide_atapi_cmd_reply(s, 24, max_len);
            break;
        case MODE_PAGE_CAPABILITIES:
            mode_page_header(buf, 30, MODE_PAGE_CAPABILITIES);
            buf[10] = 0x3b; // read CDR/CDRW/DVDROM/DVDR/DVDRAM
            buf[11] = 0x00;

            // Audio play is claimed (bit 0): guests look for it before
            // mounting a disc on their own.
            buf[12] = 0x71;
            buf[13] = 3 << 5;
            buf[14] = (1 << 0) | (1 << 3) | (1 << 5);
            if (s->tray_locked) {
                buf[14] |= 1 << 1;
            }
            buf[15] = 0x00;             // No volume & mute control, no changer
            ide_st_be16(&buf[16], 704); // 4x read speed
            buf[18] = 0;                // Two volume levels
            buf[19] = 2;
            ide_st_be16(&buf[20], 512); // 512k buffer
            ide_st_be16(&buf[22], 704); // 4x read speed current
            buf[24] = 0;
            buf[25] = 0;
            buf[26] = 0;
            buf[27] = 0;
            buf[28] = 0;
            buf[29] = 0;
            ide_atapi_cmd_reply(s, 30, max_len);
            break;
        default:
            goto error_cmd;
        }
        break;
    case 1: // changeable values
        goto error_cmd;
    case 2: // default values
        goto error_cmd;
    default:
    case 3: // saved values
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_SAVING_PARAMETERS_NOT_SUPPORTED);
        break;
    }
    return;

error_cmd:
    ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
}

void cmd_test_unit_ready(IDEState *s, uint8_t *buf)
{
    // The dispatch has already answered a drive without a medium.
    ide_atapi_cmd_ok(s);
}

void cmd_prevent_allow_medium_removal(IDEState *s, uint8_t *buf)
{
    s->tray_locked = buf[4] & 1;
    blk_lock_medium(s->blk, buf[4] & 1);
    ide_atapi_cmd_ok(s);
}

void cmd_read(IDEState *s, uint8_t *buf)
{
    uint32_t nb_sectors;
    if (buf[0] == GPCMD_READ_10) {
        nb_sectors = ide_ld_be16(buf + 7);
    } else {
        nb_sectors = ide_ld_be32(buf + 6);
    }
    uint32_t lba = ide_ld_be32(buf + 2);
    if (nb_sectors == 0) {
        ide_atapi_cmd_ok(s);
        return;
    }
    ide_atapi_cmd_read(s, lba, nb_sectors, 2048);
}

void cmd_read_cd(IDEState *s, uint8_t *buf)
{
    uint32_t nb_sectors = ide_ld_be24(buf + 6);
    uint32_t lba = ide_ld_be32(buf + 2);
    if (nb_sectors == 0) {
        ide_atapi_cmd_ok(s);
        return;
    }

    // The transfer selection.
    int transfer_request = buf[9] & 0xf8;
    if (transfer_request == 0x00) {
        // nothing
        ide_atapi_cmd_ok(s);
        return;
    }

    // Check that the BCL is valid.
    if (!s->atapi_dma && atapi_byte_count_limit(s) == 0) {
        ide_abort_command(s);
        return;
    }

    switch (transfer_request) {
    case 0x10:
        // normal read
        ide_atapi_cmd_read(s, lba, nb_sectors, 2048);
        break;
    case 0xf8:
        // read all data
        ide_atapi_cmd_read(s, lba, nb_sectors, 2352);
        break;
    default:
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        break;
    }
}

void cmd_seek(IDEState *s, uint8_t *buf)
{
    uint64_t total_sectors = uint64_t(s->nb_sectors) >> 2;
    uint32_t lba = ide_ld_be32(buf + 2);
    if (lba >= total_sectors) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    ide_atapi_cmd_ok(s);
}

void cmd_start_stop_unit(IDEState *s, uint8_t *buf)
{
    bool start = buf[4] & 1;
    bool loej = buf[4] & 2; // load on start, eject on !start
    int pwrcnd = buf[4] & 0xf0;

    if (pwrcnd) {
        // eject/load only happens for power condition == 0
        ide_atapi_cmd_ok(s);
        return;
    }

    if (loej) {
        if (!start && !s->tray_open && s->tray_locked) {
            int sense = blk_is_inserted(s->blk) ? SENSE_NOT_READY : SENSE_ILLEGAL_REQUEST;
            ide_atapi_cmd_error(s, sense, ASC_MEDIA_REMOVAL_PREVENTED);
            return;
        }
        if (s->tray_open != !start) {
            blk_eject(s->blk, !start);
            s->tray_open = !start;
        }
    }
    ide_atapi_cmd_ok(s);
}

void cmd_mechanism_status(IDEState *s, uint8_t *buf)
{
    int max_len = int(ide_ld_be16(buf + 8));
    ide_st_be16(buf, 0);
    // no current LBA
    buf[2] = 0;
    buf[3] = 0;
    buf[4] = 0;
    buf[5] = 1;
    ide_st_be16(buf + 6, 0);
    ide_atapi_cmd_reply(s, 8, max_len);
}

void cmd_read_toc_pma_atip(IDEState *s, uint8_t *buf)
{
    uint64_t total_sectors = uint64_t(s->nb_sectors) >> 2;
    int max_len = int(ide_ld_be16(buf + 7));
    int format = buf[9] >> 6;
    bool msf = (buf[1] >> 1) & 1;
    int start_track = buf[6];
    int nb = int(std::min<uint64_t>(total_sectors, INT32_MAX));
    std::span<uint8_t> span(buf, size_t(IO_BUFFER_SIZE));

    switch (format) {
    case 0: {
        int len = cdrom_build_toc(nb, span, msf, start_track);
        if (len < 0) {
            goto error_cmd;
        }
        ide_atapi_cmd_reply(s, len, max_len);
        break;
    }
    case 1:
        // multi session: only a single session defined
        memset(buf, 0, 12);
        buf[1] = 0x0a;
        buf[2] = 0x01;
        buf[3] = 0x01;
        ide_atapi_cmd_reply(s, 12, max_len);
        break;
    case 2: {
        int len = cdrom_build_toc_raw(nb, span, msf, start_track);
        ide_atapi_cmd_reply(s, len, max_len);
        break;
    }
    default:
    error_cmd:
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
    }
}

void cmd_read_cdvd_capacity(IDEState *s, uint8_t *buf)
{
    uint64_t total_sectors = uint64_t(s->nb_sectors) >> 2;
    // The address of the last block, not the count.
    ide_st_be32(buf, uint32_t(total_sectors - 1));
    ide_st_be32(buf + 4, 2048);
    ide_atapi_cmd_reply(s, 8, 8);
}

void cmd_read_disc_information(IDEState *s, uint8_t *buf)
{
    uint8_t type = buf[1] & 7;
    int max_len = int(ide_ld_be16(buf + 7));

    // Types 1/2 are only defined for Blu-Ray.
    if (type != 0) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }

    memset(buf, 0, 34);
    buf[1] = 32;
    buf[2] = 0xe;  // last session complete, disc finalized
    buf[3] = 1;    // first track on disc
    buf[4] = 1;    // # of sessions
    buf[5] = 1;    // first track of last session
    buf[6] = 1;    // last track of last session
    buf[7] = 0x20; // unrestricted use
    buf[8] = 0x00; // CD-ROM or DVD-ROM
    // 9-10-11: most significant byte corresponding bytes 4-5-6
    // 12-23: not meaningful for CD-ROM or DVD-ROM
    // 24-31: disc bar code
    // 32: disc application code
    // 33: number of OPC tables

    ide_atapi_cmd_reply(s, 34, max_len);
}

void cmd_read_dvd_structure(IDEState *s, uint8_t *buf)
{
    int max_len = int(ide_ld_be16(buf + 8));
    int media = buf[1];
    int format = buf[7];

    if (format < 0xff) {
        if (media_is_cd(s)) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INCOMPATIBLE_FORMAT);
            return;
        }
        if (!media_present(s)) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
            return;
        }
    }

    memset(buf, 0, size_t(std::min(max_len, IO_BUFFER_SIZE)));

    switch (format) {
    case 0x00 ... 0x7f:
    case 0xff:
        if (media == 0) {
            int ret = ide_dvd_read_structure(s, format, buf, buf);
            if (ret < 0) {
                ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, -ret);
            } else {
                ide_atapi_cmd_reply(s, ret, max_len);
            }
            break;
        }
        // Media types other than DVD have no structures here.
        [[fallthrough]];
    // Formats 0x80-0xFE (AACS, layer lists, write protection) are refused.
    default:
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        break;
    }
}

void cmd_set_speed(IDEState *s, uint8_t *buf)
{
    ide_atapi_cmd_ok(s);
}

struct AtapiCmd {
    void (*handler)(IDEState *s, uint8_t *buf);
    uint8_t flags;
};

constexpr std::array<AtapiCmd, 256> make_atapi_table()
{
    std::array<AtapiCmd, 256> t{};
    t[GPCMD_TEST_UNIT_READY] = {cmd_test_unit_ready, CHECK_READY | NONDATA};
    t[GPCMD_REQUEST_SENSE] = {cmd_request_sense, ALLOW_UA};
    t[GPCMD_INQUIRY] = {cmd_inquiry, ALLOW_UA};
    t[GPCMD_START_STOP_UNIT] = {cmd_start_stop_unit, NONDATA};
    t[GPCMD_PREVENT_ALLOW_MEDIUM_REMOVAL] = {cmd_prevent_allow_medium_removal, NONDATA};
    t[GPCMD_READ_CDVD_CAPACITY] = {cmd_read_cdvd_capacity, CHECK_READY};
    t[GPCMD_READ_10] = {cmd_read, CHECK_READY};
    t[GPCMD_SEEK] = {cmd_seek, CHECK_READY | NONDATA};
    t[GPCMD_READ_TOC_PMA_ATIP] = {cmd_read_toc_pma_atip, CHECK_READY};
    t[GPCMD_GET_CONFIGURATION] = {cmd_get_configuration, ALLOW_UA};
    t[GPCMD_GET_EVENT_STATUS_NOTIFICATION] = {cmd_get_event_status_notification, ALLOW_UA};
    t[GPCMD_READ_DISC_INFO] = {cmd_read_disc_information, CHECK_READY};
    t[GPCMD_MODE_SENSE_10] = {cmd_mode_sense, 0};
    t[GPCMD_READ_12] = {cmd_read, CHECK_READY};
    t[GPCMD_READ_DVD_STRUCTURE] = {cmd_read_dvd_structure, CHECK_READY};
    t[GPCMD_SET_SPEED] = {cmd_set_speed, NONDATA};
    t[GPCMD_MECHANISM_STATUS] = {cmd_mechanism_status, 0};
    t[GPCMD_READ_CD] = {cmd_read_cd, CHECK_READY | CONDDATA};
    return t;
}

constexpr std::array<AtapiCmd, 256> atapi_cmd_table = make_atapi_table();

// A PIO data command needs a byte count limit to cut its pieces by.
bool validate_bcl(IDEState *s)
{
    if (s->atapi_dma || atapi_byte_count_limit(s)) {
        return true;
    }
    // Refused at the ATA level: ERR/ABRT, and no interrupt.
    ide_abort_command(s);
    return false;
}

} // namespace

void padstr8(uint8_t *buf, int buf_size, const char *src)
{
    for (int i = 0; i < buf_size; i++) {
        buf[i] = *src ? uint8_t(*src++) : ' ';
    }
}

void ide_atapi_cmd_ok(IDEState *s)
{
    s->error = 0;
    s->status = READY_STAT | SEEK_STAT;
    s->nsector = (s->nsector & ~7) | ATAPI_INT_REASON_IO | ATAPI_INT_REASON_CD;
    ide_transfer_stop(s);
    ide_set_irq(s->bus);
}

void ide_atapi_cmd_error(IDEState *s, int sense_key, int asc)
{
    trace_ide_atapi_cmd_error(s, sense_key, asc);
    s->error = uint8_t(sense_key << 4);
    s->status = READY_STAT | ERR_STAT;
    s->nsector = (s->nsector & ~7) | ATAPI_INT_REASON_IO | ATAPI_INT_REASON_CD;
    s->sense_key = uint8_t(sense_key);
    s->asc = uint8_t(asc);
    ide_transfer_stop(s);
    ide_set_irq(s->bus);
}

void ide_atapi_io_error(IDEState *s, int ret)
{
    // Only a missing medium has a sense of its own; any other failure
    // reads as a block out of range.
    if (ret == -ENOMEDIUM) {
        ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    } else {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
    }
}

void ide_atapi_cmd_reply_end(IDEState *s)
{
    trace_ide_atapi_cmd_reply_end(s, int(std::min<int64_t>(s->packet_transfer_size, INT32_MAX)),
                                  s->elementary_transfer_size, s->io_buffer_index);
    if (s->packet_transfer_size <= 0) {
        // end of transfer
        ide_atapi_cmd_ok(s);
        ide_set_irq(s->bus);
        trace_ide_atapi_cmd_reply_end_eot(s, s->status);
        return;
    }

    // see if a new sector must be read
    if (!s->atapi_reply && s->io_buffer_index >= s->cd_sector_size) {
        if (!s->elementary_transfer_size) {
            int ret = cd_read_sector(s);
            if (ret < 0) {
                ide_atapi_io_error(s, ret);
            }
            return;
        }
        // Within a piece the next sector is read synchronously: the data
        // port must not run ahead of an asynchronous read.
        int ret = cd_read_sector_sync(s);
        if (ret < 0) {
            ide_atapi_io_error(s, ret);
            return;
        }
    }

    if (s->elementary_transfer_size > 0) {
        // there are some data left to transmit in this elementary transfer
        int size = s->cd_sector_size - s->io_buffer_index;
        if (size > s->elementary_transfer_size) {
            size = s->elementary_transfer_size;
        }
        s->packet_transfer_size -= size;
        s->elementary_transfer_size -= size;
        s->io_buffer_index += size;
        ide_transfer_start(s, s->io_buffer + s->io_buffer_index - size, size,
                           ide_atapi_cmd_reply_end);
        return;
    }

    // a new transfer is needed
    s->nsector = (s->nsector & ~7) | ATAPI_INT_REASON_IO;
    int byte_count_limit = atapi_byte_count_limit(s);
    trace_ide_atapi_cmd_reply_end_bcl(s, byte_count_limit);
    int64_t size64 = s->packet_transfer_size;
    if (size64 > byte_count_limit) {
        // byte count limit must be even if this case
        // An odd limit rounds down to even, but never below 2: a limit of
        // 1 would otherwise give pieces of no bytes and never progress.
        if (byte_count_limit & 1) {
            byte_count_limit = std::max(byte_count_limit - 1, 2);
        }
        size64 = byte_count_limit;
    }
    int size = int(size64);
    s->lcyl = uint8_t(size);
    s->hcyl = uint8_t(size >> 8);
    s->elementary_transfer_size = size;
    // Sector data moves one sector at a time.
    if (!s->atapi_reply) {
        if (size > (s->cd_sector_size - s->io_buffer_index)) {
            size = (s->cd_sector_size - s->io_buffer_index);
        }
    }
    s->packet_transfer_size -= size;
    s->elementary_transfer_size -= size;
    s->io_buffer_index += size;
    ide_transfer_start(s, s->io_buffer + s->io_buffer_index - size, size, ide_atapi_cmd_reply_end);
    ide_set_irq(s->bus);
    trace_ide_atapi_cmd_reply_end_new(s, s->status);
}

void ide_atapi_dma_restart(IDEState *s)
{
    // The packet still sits in io_buffer: running it again starts the
    // command over.
    s->unit = s->bus->retry_unit;
    s->bus->dma->ops->restart_dma(s->bus->dma);
    ide_atapi_cmd(s);
}

void ide_atapi_cmd(IDEState *s)
{
    uint8_t *buf = s->io_buffer;
    const AtapiCmd &cmd = atapi_cmd_table[s->io_buffer[0]];

    trace_ide_atapi_cmd(s, s->io_buffer[0]);

    if (trace_enabled_pairs.load(std::memory_order_relaxed) &&
        TRACE_IDE_ATAPI_CMD_PACKET_DSTATE.load(std::memory_order_relaxed)) {
        // Each pretty-printed byte needs two bytes and a space.
        char ppacket[12 * 3 + 1];
        char *p = ppacket;
        for (int i = 0; i < 12; i++) {
            p += snprintf(p, sizeof(ppacket) - size_t(p - ppacket), "%02x ", buf[i]);
        }
        trace_ide_atapi_cmd_packet(s, uint16_t(s->lcyl | (s->hcyl << 8)), ppacket);
    }

    // While a UNIT ATTENTION is pending only ALLOW_UA commands run; the
    // others end with a check condition.
    if (s->sense_key == SENSE_UNIT_ATTENTION && !(cmd.flags & ALLOW_UA)) {
        ide_atapi_cmd_check_status(s);
        return;
    }
    // A changed disc reads first as no medium, then as a medium that may
    // have changed: guests that do not poll for events see the tray open
    // and close that way.
    if (!(cmd.flags & ALLOW_UA) && !s->tray_open && blk_is_inserted(s->blk) && s->cdrom_changed) {
        if (s->cdrom_changed == 1) {
            ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
            s->cdrom_changed = 2;
        } else {
            ide_atapi_cmd_error(s, SENSE_UNIT_ATTENTION, ASC_MEDIUM_MAY_HAVE_CHANGED);
            s->cdrom_changed = 0;
        }
        return;
    }

    // Report a Not Ready condition if appropriate for the command.
    if ((cmd.flags & CHECK_READY) && (!media_present(s) || !blk_is_inserted(s->blk))) {
        ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        return;
    }

    // Commands without data may leave the byte count limit 0; a PIO data
    // command with limit 0 is refused at the ATA level, not by a sense.
    if (cmd.handler && !(cmd.flags & (NONDATA | CONDDATA))) {
        if (!validate_bcl(s)) {
            return;
        }
    }

    // Execute the command.
    if (cmd.handler) {
        cmd.handler(s, buf);
        return;
    }
    ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_OPCODE);
}
