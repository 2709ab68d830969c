// The commands of the SCSI disk and CD that move no medium data: INQUIRY
// and its VPD pages, MODE SENSE and MODE SELECT, READ CAPACITY, the MMC
// commands of a CD drive, tray control, SYNCHRONIZE CACHE, UNMAP and
// WRITE SAME.  Each reply is built whole in the request's buffer.
#include "util/osdep.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "block/aio.h"
#include "block/block.h"
#include "hw/block/cdrom.h"
#include "hw/scsi/scsi-disk.h"
#include "util/oslib.h"

namespace {

// SCSI fields are big-endian, so the value goes out byte by byte, whatever the host's byte order
// or the alignment of p. The upper 16 bits of v are dropped: 0x12345 is stored as 23 45.
void stw_be(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void stl_be(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void stq_be(uint8_t *p, uint64_t v)
{
    stl_be(p, uint32_t(v >> 32));
    stl_be(p + 4, uint32_t(v));
}
uint32_t lduw_be(const uint8_t *p)
{
    return uint32_t(p[0]) << 8 | p[1];
}
// The bytes are widened to unsigned before the shift. A bare uint8_t would be promoted to signed
// int, where a top byte of 0x80 or more shifted by 24 does not fit.
uint32_t ldl_be(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t ldq_be(const uint8_t *p)
{
    return uint64_t(ldl_be(p)) << 32 | ldl_be(p + 4);
}

// The cast works only as long as the device is the first member of SCSIDiskState, since it reuses
// the same address for the outer object.
SCSIDiskState *disk_of(SCSIDiskReq *r)
{
    return reinterpret_cast<SCSIDiskState *>(r->req.dev);
}

BlockBackend *blk_of(SCSIDiskReq *r)
{
    return r->req.dev->conf.blk;
}

// Copies text into a field padded with pad.
void strpadcpy(uint8_t *buf, size_t buf_size, const char *str, char pad)
{
    // Text longer than the field is cut, and no terminating NUL is written. "CD" in a field of 8
    // padded with ' ' becomes the two letters and six blanks.
    size_t len = std::min(strlen(str), buf_size);
    memcpy(buf, str, len);
    memset(buf + len, pad, buf_size - len);
}

// ---- INQUIRY ----

int scsi_disk_emulate_vpd_page(SCSIRequest *req, uint8_t *outbuf)
{
    // Builds one vital product data page and returns its length, header included, or -1 for a page
    // this device does not offer; the caller turns that into ILLEGAL REQUEST. The four header
    // bytes come first, and the last of them, the page length, is filled in at the end when the
    // size is known.
    SCSIDiskState *s = reinterpret_cast<SCSIDiskState *>(req->dev);
    uint8_t page_code = req->cmd.buf[2];
    int start, buflen = 0;

    outbuf[buflen++] = uint8_t(s->dev.type & 0x1f);
    outbuf[buflen++] = page_code;
    outbuf[buflen++] = 0x00;
    outbuf[buflen++] = 0x00;
    start = buflen;

    switch (page_code) {
    case 0x00:
        outbuf[buflen++] = 0x00;
        // This list must agree with the cases below. The serial number page is announced only when
        // a serial exists, because case 0x80 refuses the request without one.
        if (s->serial) {
            outbuf[buflen++] = 0x80;
        }
        outbuf[buflen++] = 0x83;
        if (s->dev.type == TYPE_DISK) {
            outbuf[buflen++] = 0xb0;
            outbuf[buflen++] = 0xb1;
            outbuf[buflen++] = 0xb2;
        }
        break;
    case 0x80: {
        if (!s->serial) {
            return -1;
        }
        int l = int(std::min<size_t>(strlen(s->serial), 36));
        memcpy(outbuf + buflen, s->serial, size_t(l));
        buflen += l;
        break;
    }
    case 0x83: {
        // With no serial set, the backend's name serves as the identifier. The name may take 247
        // bytes, a serial only 20.
        const char *str = s->serial ? s->serial : blk_name(s->dev.conf.blk);
        int max_len = s->serial ? 20 : 255 - 8;
        int id_len = int(std::min<size_t>(strlen(str), size_t(max_len)));
        // Each identifier in this page is a four-byte header, whose last byte is the payload
        // length, followed by the payload. The optional ones below are appended in the same form,
        // so buflen must have moved past the previous one first.
        outbuf[buflen++] = 0x2;
        outbuf[buflen++] = 0;
        outbuf[buflen++] = 0;
        outbuf[buflen++] = uint8_t(id_len);
        memcpy(outbuf + buflen, str, size_t(id_len));
        buflen += id_len;
        if (s->dev.wwn) {
            outbuf[buflen++] = 0x1;
            outbuf[buflen++] = 0x3;
            outbuf[buflen++] = 0;
            outbuf[buflen++] = 8;
            stq_be(&outbuf[buflen], s->dev.wwn);
            buflen += 8;
        }
        if (s->dev.port_wwn) {
            outbuf[buflen++] = 0x61;
            outbuf[buflen++] = 0x93;
            outbuf[buflen++] = 0;
            outbuf[buflen++] = 8;
            stq_be(&outbuf[buflen], s->dev.port_wwn);
            buflen += 8;
        }
        if (s->port_index) {
            outbuf[buflen++] = 0x61;
            outbuf[buflen++] = 0x94;
            outbuf[buflen++] = 0;
            outbuf[buflen++] = 4;
            outbuf[buflen++] = 0;
            outbuf[buflen++] = 0;
            stw_be(&outbuf[buflen], s->port_index);
            buflen += 2;
        }
        break;
    }
    case 0xb0: {
        if (s->dev.type == TYPE_ROM) {
            return -1;
        }
        // The limits are configured in bytes but reported in logical blocks. A max_io_size of 1
        // MiB with 512-byte blocks gives 2048. The 64-bit limits are clamped to 32 bits before
        // they are narrowed, so a huge value cannot wrap to a small one.
        uint32_t bs = uint32_t(s->dev.blocksize);
        uint32_t min_io_size = s->dev.conf.min_io_size / bs;
        uint32_t opt_io_size = s->dev.conf.opt_io_size / bs;
        uint32_t max_unmap_sectors =
            uint32_t(std::min<uint64_t>(s->max_unmap_size / bs, UINT32_MAX));
        uint32_t max_io_sectors = uint32_t(std::min<uint64_t>(s->max_io_size / bs, UINT32_MAX));
        uint32_t unmap_sectors = s->dev.conf.discard_granularity / bs;
        uint32_t max_transfer_blk = blk_get_max_transfer(s->dev.conf.blk) / bs;
        // Zero means "no limit" on both sides, so the backend's limit wins when it is set and the
        // configured one is either unset or larger. With 2048 configured and 1024 from the
        // backend, 1024 is reported.
        if (max_transfer_blk && (!max_io_sectors || max_transfer_blk < max_io_sectors)) {
            max_io_sectors = max_transfer_blk;
        }
        // The minimum and optimal sizes must not exceed the maximum transfer just settled, so this
        // has to follow the merge above.
        if (max_io_sectors) {
            min_io_size = std::min(min_io_size, max_io_sectors);
            opt_io_size = std::min(opt_io_size, max_io_sectors);
        }
        // The page has a fixed size, so fields are stored at absolute offsets instead of being
        // appended. Bytes not set here stay zero because the command handler cleared the buffer
        // beforehand.
        buflen = 0x40;
        outbuf[4] = 0x1;
        stw_be(&outbuf[6], min_io_size);
        stl_be(&outbuf[8], max_io_sectors);
        stl_be(&outbuf[12], opt_io_size);
        stl_be(&outbuf[20], max_unmap_sectors);
        stl_be(&outbuf[24], 255);
        stl_be(&outbuf[28], unmap_sectors);
        stq_be(&outbuf[36], max_io_sectors);
        break;
    }
    case 0xb1:
        buflen = 8;
        stw_be(&outbuf[4], s->rotation_rate);
        outbuf[6] = 0;
        outbuf[7] = 0;
        break;
    case 0xb2:
        buflen = 8;
        outbuf[4] = 0;
        outbuf[5] = 0xe0;
        outbuf[6] = s->dev.conf.discard_granularity ? 2 : 1;
        outbuf[7] = 0;
        break;
    default:
        return -1;
    }
    // A long backend name with every identifier can pass 255 bytes: the
    // one-byte page length stops there.
    outbuf[start - 1] = uint8_t(std::min(buflen - start, 255));
    return buflen;
}

int scsi_disk_emulate_inquiry(SCSIRequest *req, uint8_t *outbuf)
{
    // Standard INQUIRY data, unless the EVPD bit asks for a product data page. Without that bit a
    // nonzero page code is invalid and gives -1.
    SCSIDiskState *s = reinterpret_cast<SCSIDiskState *>(req->dev);
    if (req->cmd.buf[1] & 0x1) {
        return scsi_disk_emulate_vpd_page(req, outbuf);
    }
    if (req->cmd.buf[2] != 0) {
        return -1;
    }
    // The length is limited by the guest's allocation length, yet the fixed fields up to byte 35
    // are written regardless. That relies on the request buffer holding at least 4096 bytes; the
    // command handler trims what is sent.
    int buflen = int(std::min<size_t>(req->cmd.xfer, SCSI_MAX_INQUIRY_LEN));
    memset(outbuf, 0, size_t(buflen));
    outbuf[0] = uint8_t(s->dev.type & 0x1f);
    outbuf[1] = scsi_disk_removable(s) ? 0x80 : 0;
    strpadcpy(&outbuf[16], 16, s->product, ' ');
    strpadcpy(&outbuf[8], 8, s->vendor, ' ');
    memset(&outbuf[32], 0, 4);
    memcpy(&outbuf[32], s->version, std::min<size_t>(4, strlen(s->version)));
    outbuf[2] = uint8_t(s->dev.default_scsi_version);
    outbuf[3] = 2 | 0x10;
    // The additional length counts the bytes after byte 4. A reply of 36 bytes or fewer still
    // states 31, the length of the standard data, so a guest that asked for a short piece learns
    // how much there is. A 60-byte reply states 55.
    outbuf[4] = buflen > 36 ? uint8_t(buflen - 5) : 36 - 5;
    outbuf[7] = req->bus->info->tcq ? 0x12 : 0x10;
    return buflen;
}

// ---- MODE SENSE ----

bool media_is_dvd(SCSIDiskState *s)
{
    // A medium counts as a DVD purely by size: more than CD_MAX_SECTORS sectors. With no medium,
    // or on a device that is not a ROM, both this and media_is_cd are false, so a caller must not
    // take "not a DVD" to mean "a CD".
    if (s->dev.type != TYPE_ROM || !blk_is_available(s->dev.conf.blk)) {
        return false;
    }
    uint64_t nb_sectors;
    blk_get_total_sectors(s->dev.conf.blk, &nb_sectors);
    return nb_sectors > CD_MAX_SECTORS;
}

bool media_is_cd(SCSIDiskState *s)
{
    if (s->dev.type != TYPE_ROM || !blk_is_available(s->dev.conf.blk)) {
        return false;
    }
    uint64_t nb_sectors;
    blk_get_total_sectors(s->dev.conf.blk, &nb_sectors);
    return nb_sectors <= CD_MAX_SECTORS;
}

enum {
    MODE_PAGE_R_W_ERROR = 0x01,
    MODE_PAGE_HD_GEOMETRY = 0x04,
    MODE_PAGE_FLEXIBLE_DISK_GEOMETRY = 0x05,
    MODE_PAGE_CACHING = 0x08,
    MODE_PAGE_AUDIO_CTL = 0x0e,
    MODE_PAGE_CAPABILITIES = 0x2a,
    MODE_PAGE_ALLS = 0x3f
};

// The page's bytes for page control pc (1: the changeable mask); its
// length, or -1 when the device type has no such page.
int mode_sense_page(SCSIDiskState *s, int page, uint8_t **p_outbuf, int page_control)
{
    // The page body is written behind a two-byte header, and *p_outbuf moves past the page, so
    // calls can be chained to build a list. On -1 the pointer does not move. The buffer must be
    // zeroed by the caller, since several body bytes are left unwritten.
    bool disk = s->dev.type == TYPE_DISK;
    bool rom = s->dev.type == TYPE_ROM;
    uint8_t *p = *p_outbuf + 2;
    int length;
    switch (page) {
    case MODE_PAGE_HD_GEOMETRY:
        if (!disk) {
            return -1;
        }
        length = 0x16;
        // For the changeable mask the body stays all zero: no field of this page may be altered by
        // MODE SELECT. The length is still set, because the mask must be as long as the page.
        if (page_control == 1) {
            break;
        }
        p[0] = uint8_t(s->dev.conf.cyls >> 16);
        p[1] = uint8_t(s->dev.conf.cyls >> 8);
        p[2] = uint8_t(s->dev.conf.cyls);
        p[3] = uint8_t(s->dev.conf.heads);
        p[4] = uint8_t(s->dev.conf.cyls >> 16);
        p[5] = uint8_t(s->dev.conf.cyls >> 8);
        p[6] = uint8_t(s->dev.conf.cyls);
        p[7] = uint8_t(s->dev.conf.cyls >> 16);
        p[8] = uint8_t(s->dev.conf.cyls >> 8);
        p[9] = uint8_t(s->dev.conf.cyls);
        p[10] = 0;
        p[11] = 200;
        p[12] = 0xff;
        p[13] = 0xff;
        p[14] = 0xff;
        // Two-byte constants are split by hand: 5400 is 21 * 256 + 24, so the bytes are 21 and 24.
        p[18] = 5400 >> 8;
        p[19] = 5400 & 0xff;
        break;
    case MODE_PAGE_FLEXIBLE_DISK_GEOMETRY:
        if (!disk) {
            return -1;
        }
        length = 0x1e;
        if (page_control == 1) {
            break;
        }
        p[0] = 5000 >> 8;
        p[1] = 5000 & 0xff;
        p[2] = uint8_t(s->dev.conf.heads);
        p[3] = uint8_t(s->dev.conf.secs);
        // Only the high byte of the block size is stored and the low one stays zero, which suits
        // sizes that are multiples of 256: 512 gives 02 00.
        p[4] = uint8_t(s->dev.blocksize >> 8);
        p[6] = uint8_t(s->dev.conf.cyls >> 8);
        p[7] = uint8_t(s->dev.conf.cyls);
        p[8] = uint8_t(s->dev.conf.cyls >> 8);
        p[9] = uint8_t(s->dev.conf.cyls);
        p[10] = uint8_t(s->dev.conf.cyls >> 8);
        p[11] = uint8_t(s->dev.conf.cyls);
        p[12] = 0;
        p[13] = 1;
        p[14] = 1;
        p[15] = 0;
        p[16] = 1;
        p[17] = 1;
        p[18] = 1;
        p[26] = 5400 >> 8;
        p[27] = 5400 & 0xff;
        break;
    case MODE_PAGE_CACHING:
        if (!disk && !rom) {
            return -1;
        }
        length = 0x12;
        // Bit 2 is the write cache enable. It is set in the changeable mask whatever the current
        // state, which makes it the one bit scsi_disk_check_mode_select lets a guest change.
        // Otherwise it shows the backend's present setting.
        if (page_control == 1 || blk_enable_write_cache(s->dev.conf.blk)) {
            p[0] = 4;
        }
        break;
    case MODE_PAGE_R_W_ERROR:
        if (!disk && !rom) {
            return -1;
        }
        length = 10;
        if (page_control == 1) {
            break;
        }
        p[0] = 0x80;
        if (rom) {
            p[1] = 0x20;
        }
        break;
    case MODE_PAGE_AUDIO_CTL:
        if (!rom) {
            return -1;
        }
        length = 14;
        break;
    case MODE_PAGE_CAPABILITIES:
        if (!rom) {
            return -1;
        }
        length = 0x14;
        if (page_control == 1) {
            break;
        }
        p[0] = 0x3b;
        p[1] = 0;
        p[2] = 0x7f;
        p[3] = 0xff;
        // The reply follows the live lock state: bit 1 is set while ALLOW_MEDIUM_REMOVAL has the
        // tray locked.
        p[4] = s->tray_locked ? 0x2f : 0x2d;
        p[5] = 0;
        p[6] = 8800 >> 8;
        p[7] = 8800 & 0xff;
        p[8] = 2 >> 8;
        p[9] = 2 & 0xff;
        p[10] = 2048 >> 8;
        p[11] = 2048 & 0xff;
        p[12] = 2816 >> 8;
        p[13] = 2816 & 0xff;
        p[16] = 2816 >> 8;
        p[17] = 2816 & 0xff;
        p[18] = 2816 >> 8;
        p[19] = 2816 & 0xff;
        break;
    default:
        return -1;
    }
    // The length has to fit the single length byte of the page header.
    assert(length < 256);
    (*p_outbuf)[0] = uint8_t(page);
    (*p_outbuf)[1] = uint8_t(length);
    *p_outbuf += length + 2;
    return length + 2;
}

int scsi_disk_emulate_mode_sense(SCSIDiskReq *r, uint8_t *outbuf)
{
    // Lays out the header, an optional block descriptor and then the pages, advancing p, and fills
    // in the total length last. The 6-byte command has a 4-byte header and the 10-byte command an
    // 8-byte one, so the same fields sit at different offsets.
    SCSIDiskState *s = disk_of(r);
    uint64_t nb_sectors;
    bool dbd = (r->req.cmd.buf[1] & 0x8) != 0;
    int page = r->req.cmd.buf[2] & 0x3f;
    int page_control = (r->req.cmd.buf[2] & 0xc0) >> 6;
    uint8_t *p = outbuf;
    uint8_t dev_specific_param;

    // mode_sense_page leaves gaps in its pages and depends on this clearing.
    memset(outbuf, 0, r->req.cmd.xfer);
    if (s->dev.type == TYPE_DISK) {
        dev_specific_param = (s->features & (1u << SCSI_DISK_F_DPOFUA)) ? 0x10 : 0;
        if (blk_is_read_only(s->dev.conf.blk)) {
            dev_specific_param |= 0x80;
        }
    } else {
        // MMC has no block descriptors and no device-specific parameter.
        dev_specific_param = 0x00;
        dbd = true;
    }

    if (r->req.cmd.buf[0] == MODE_SENSE) {
        p[1] = 0;
        p[2] = dev_specific_param;
        p[3] = 0;
        p += 4;
    } else {
        p[2] = 0;
        p[3] = dev_specific_param;
        p[6] = p[7] = 0;
        p += 8;
    }

    blk_get_total_sectors(s->dev.conf.blk, &nb_sectors);
    // The descriptor is left out when the guest disables it or there are no sectors. The
    // descriptor length in the header then stays zero, which tells the guest that the pages follow
    // directly.
    if (!dbd && nb_sectors) {
        if (r->req.cmd.buf[0] == MODE_SENSE) {
            outbuf[3] = 8;
        } else {
            outbuf[7] = 8;
        }
        // The backend counts 512-byte sectors, the descriptor logical blocks in a 24-bit field. A
        // count that does not fit is reported as 0: a disk of 0x1000000 blocks, 8 GiB at 512
        // bytes, already does so.
        nb_sectors /= uint64_t(s->dev.blocksize / 512);
        if (nb_sectors > 0xffffff) {
            nb_sectors = 0;
        }
        p[0] = 0;
        p[1] = uint8_t(nb_sectors >> 16);
        p[2] = uint8_t(nb_sectors >> 8);
        p[3] = uint8_t(nb_sectors);
        p[4] = 0;
        p[5] = 0;
        p[6] = uint8_t(s->dev.blocksize >> 8);
        p[7] = 0;
        p += 8;
    }

    // Saved values do not exist here. The specific sense is set before returning -1, and the
    // command handler leaves a sense that is already set alone.
    if (page_control == 3) {
        scsi_check_condition(r, sense_code_SAVING_PARAMS_NOT_SUPPORTED);
        return -1;
    }

    // Every page number below 0x3f is tried and the result ignored: a page this device type lacks
    // returns -1 without moving p, so the list simply skips it.
    if (page == MODE_PAGE_ALLS) {
        for (page = 0; page <= 0x3e; page++) {
            mode_sense_page(s, page, &p, page_control);
        }
    } else if (mode_sense_page(s, page, &p, page_control) == -1) {
        return -1;
    }

    // The mode data length does not count its own field, which is one byte in the short header and
    // two in the long one. A 24-byte reply states 23 or 22.
    int buflen = int(p - outbuf);
    if (r->req.cmd.buf[0] == MODE_SENSE) {
        outbuf[0] = uint8_t(buflen - 1);
    } else {
        outbuf[0] = uint8_t((buflen - 2) >> 8);
        outbuf[1] = uint8_t(buflen - 2);
    }
    return buflen;
}

// ---- CD/DVD ----

int scsi_disk_emulate_read_toc(SCSIRequest *req, uint8_t *outbuf)
{
    // The table is derived from the medium's size alone. The count is converted from 512-byte
    // sectors to the drive's blocks and clamped to INT32_MAX, since the builders take an int.
    // Their span of 4096 bytes matches the minimum size of the request buffer.
    SCSIDiskState *s = reinterpret_cast<SCSIDiskState *>(req->dev);
    bool msf = (req->cmd.buf[1] & 2) != 0;
    int format = req->cmd.buf[2] & 0xf;
    int start_track = req->cmd.buf[6];
    uint64_t nb_sectors;
    blk_get_total_sectors(s->dev.conf.blk, &nb_sectors);
    nb_sectors /= uint64_t(s->dev.blocksize / 512);
    std::span<uint8_t> buf(outbuf, 4096);
    int toclen;
    switch (format) {
    case 0:
        toclen =
            cdrom_build_toc(int(std::min<uint64_t>(nb_sectors, INT32_MAX)), buf, msf, start_track);
        break;
    case 1:
        // Multi-session: only one complete session.
        toclen = 12;
        // The length field leaves out its own two bytes: 12 - 2 = 0x0a.
        outbuf[0] = 0;
        outbuf[1] = 0x0a;
        outbuf[2] = 0x01;
        outbuf[3] = 0x01;
        break;
    case 2:
        toclen = cdrom_build_toc_raw(int(std::min<uint64_t>(nb_sectors, INT32_MAX)), buf, msf,
                                     start_track);
        break;
    default:
        return -1;
    }
    return toclen;
}

int scsi_get_configuration(SCSIDiskState *s, uint8_t *outbuf)
{
    // Reports the drive's features as a fixed 40-byte reply. The current profile is taken from the
    // size of the loaded medium and is 0 when there is none; the two profile entries then have
    // their "current" bytes clear.
    if (s->dev.type != TYPE_ROM) {
        return -1;
    }
    uint16_t current;
    if (media_is_dvd(s)) {
        current = 0x0010;
    } else if (media_is_cd(s)) {
        current = 0x0008;
    } else {
        current = 0;
    }
    memset(outbuf, 0, 40);
    // The data length excludes its own four bytes, hence 36 of 40.
    stl_be(&outbuf[0], 36);
    stw_be(&outbuf[6], current);
    // Profile list.
    outbuf[10] = 0x03;
    outbuf[11] = 8;
    stw_be(&outbuf[12], 0x0010);
    outbuf[14] = (current == 0x0010);
    stw_be(&outbuf[16], 0x0008);
    outbuf[18] = (current == 0x0008);
    // Core.
    stw_be(&outbuf[20], 1);
    outbuf[22] = 0x08 | 0x03;
    outbuf[23] = 8;
    stl_be(&outbuf[24], 1);
    outbuf[28] = 1;
    // Removable medium.
    stw_be(&outbuf[32], 3);
    outbuf[34] = 0x08 | 0x03;
    outbuf[35] = 4;
    outbuf[36] = 0x39;
    return 40;
}

int scsi_event_status_media(SCSIDiskState *s, uint8_t *outbuf)
{
    // Reports the tray state and at most one pending event, which is consumed by the report. If
    // both flags are set, the first poll returns the media change and the next one the eject
    // request. While the tray is open the flags are left untouched and are delivered after it
    // closes.
    uint8_t event_code, media_status = 0;
    if (s->tray_open) {
        media_status = 1;
    } else if (blk_is_inserted(s->dev.conf.blk)) {
        media_status = 2;
    }
    if (s->tray_open) {
        event_code = 0;
    } else if (s->media_event) {
        event_code = 2;
        s->media_event = false;
    } else if (s->eject_request) {
        event_code = 1;
        s->eject_request = false;
    } else {
        event_code = 0;
    }
    outbuf[0] = event_code;
    outbuf[1] = media_status;
    outbuf[2] = 0;
    outbuf[3] = 0;
    return 4;
}

int scsi_get_event_status_notification(SCSIDiskState *s, SCSIDiskReq *r, uint8_t *outbuf)
{
    uint8_t *buf = r->req.cmd.buf;
    uint8_t notification_class_request = buf[4];
    // Returns a four-byte header, followed by the media event if the guest asked for that class
    // (bit 0x10). The event is taken, and so cleared, only in that case; other classes get a
    // header alone with 0x80 in byte 2.
    if (s->dev.type != TYPE_ROM) {
        return -1;
    }
    if ((buf[1] & 1) == 0) {
        // Asynchronous notification is not supported.
        return -1;
    }
    int size = 4;
    outbuf[0] = outbuf[1] = 0;
    outbuf[3] = 0x10;
    if (notification_class_request & 0x10) {
        outbuf[2] = 4;
        size += scsi_event_status_media(s, &outbuf[size]);
    } else {
        outbuf[2] = 0x80;
    }
    // Written last, when the size is known: 4 with a media event, 0 without.
    stw_be(outbuf, uint32_t(size - 4));
    return size;
}

int scsi_read_disc_information(SCSIDiskState *s, SCSIDiskReq *r, uint8_t *outbuf)
{
    uint8_t *inbuf = r->req.cmd.buf;
    int type = inbuf[1] & 7;
    // Only type 0 of the information is served. The reply is a constant 34 bytes and does not look
    // at the medium; its length field excludes itself, hence 32.
    if (s->dev.type != TYPE_ROM) {
        return -1;
    }
    if (type != 0) {
        return -1;
    }
    memset(outbuf, 0, 34);
    outbuf[1] = 32;
    outbuf[2] = 0xe;
    outbuf[3] = 1;
    outbuf[4] = 1;
    outbuf[5] = 1;
    outbuf[6] = 1;
    outbuf[7] = 0x20;
    return 34;
}

int scsi_read_dvd_structure(SCSIDiskState *s, SCSIDiskReq *r, uint8_t *outbuf)
{
    // Reply sizes indexed by format, each including the four-byte header. Zero marks a format that
    // is not offered: it is skipped in the list for 0xff, and a request for it ends in the default
    // case below.
    static const int rds_caps_size[5] = {2048 + 4, 4 + 4, 0, 188 + 4, 2048 + 4};
    uint8_t media = r->req.cmd.buf[1];
    uint8_t layer = r->req.cmd.buf[6];
    uint8_t format = r->req.cmd.buf[7];
    int size = -1;

    if (s->dev.type != TYPE_ROM) {
        return -1;
    }
    if (media != 0) {
        return -1;
    }
    // Format 0xff lists the formats and works without a medium. The others need a DVD, so an empty
    // drive or a CD fails with a specific sense that the command handler preserves. The bound
    // check must precede the table lookup, as format comes straight from the guest.
    if (format != 0xff) {
        if (!blk_is_available(s->dev.conf.blk) || media_is_cd(s)) {
            scsi_check_condition(r, sense_code_INCOMPATIBLE_FORMAT);
            return -1;
        }
        if (format >= 5) {
            return -1;
        }
        size = rds_caps_size[format];
        memset(outbuf, 0, size_t(size));
    }
    switch (format) {
    case 0x00: {
        if (layer != 0) {
            return -1;
        }
        uint64_t nb_sectors;
        blk_get_total_sectors(s->dev.conf.blk, &nb_sectors);
        outbuf[4] = 1;
        outbuf[5] = 0xf;
        outbuf[6] = 1;
        outbuf[7] = 0;
        // The end address is the last 2048-byte sector: the backend's count of 512-byte sectors
        // divided by 4, less one. 4000000 sectors give 999999.
        stl_be(&outbuf[12], uint32_t((nb_sectors >> 2) - 1));
        stl_be(&outbuf[16], uint32_t((nb_sectors >> 2) - 1));
        break;
    }
    case 0x01:
    case 0x04:
        break;
    case 0xff: {
        // Entries of four bytes follow the header. Four of the five formats have a size, so the
        // reply is 4 + 4 * 4 = 20 bytes.
        size = 4;
        for (int i = 0; i < 5; i++) {
            if (!rds_caps_size[i]) {
                continue;
            }
            outbuf[size] = uint8_t(i);
            outbuf[size + 1] = 0x40;
            stw_be(&outbuf[size + 2], uint32_t(rds_caps_size[i]));
            size += 4;
        }
        break;
    }
    default:
        return -1;
    }
    stw_be(outbuf, uint32_t(size - 2));
    return size;
}

int scsi_disk_emulate_start_stop(SCSIDiskReq *r)
{
    // Opens or closes the tray when the LOEJ bit is set and the device is removable; otherwise the
    // command succeeds without effect. Returns -1 with the sense already set if the tray is
    // locked.
    SCSIDiskState *s = disk_of(r);
    bool start = (r->req.cmd.buf[4] & 1) != 0;
    bool loej = (r->req.cmd.buf[4] & 2) != 0;
    int pwrcnd = r->req.cmd.buf[4] & 0xf0;
    if (pwrcnd) {
        // Power conditions: nothing to do.
        return 0;
    }
    if (scsi_disk_removable(s) && loej) {
        // The lock only stops a closed tray from opening. Loading, or asking to eject when the
        // tray is already open, still succeeds.
        if (!start && !s->tray_open && s->tray_locked) {
            scsi_check_condition(r, blk_is_inserted(s->dev.conf.blk)
                                        ? sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED
                                        : sense_code_NOT_READY_REMOVAL_PREVENTED);
            return -1;
        }
        // The wanted state is "open" when start is clear. The backend is told only of a real
        // change, and tray_open is updated with it so that the two stay in step.
        if (s->tray_open != !start) {
            blk_eject(s->dev.conf.blk, !start);
            s->tray_open = !start;
        }
    }
    return 0;
}

// ---- MODE SELECT ----

void scsi_disk_apply_mode_select(SCSIDiskState *s, int page, uint8_t *p)
{
    // Runs in the second pass, after scsi_disk_check_mode_select has accepted every page, so the
    // length and content of p are known to fit. Pages with no changeable bits need no action.
    switch (page) {
    case MODE_PAGE_CACHING:
        blk_set_enable_write_cache(s->dev.conf.blk, (p[0] & 4) != 0);
        break;
    default:
        break;
    }
}

int scsi_disk_check_mode_select(SCSIDiskState *s, int page, uint8_t *inbuf, int inlen)
{
    // Compares the page sent by the guest with the current values and the changeable mask, both
    // produced by mode_sense_page. A new changeable bit therefore needs its mask set there and its
    // effect added in scsi_disk_apply_mode_select.
    uint8_t mode_current[SCSI_MAX_MODE_LEN];
    uint8_t mode_changeable[SCSI_MAX_MODE_LEN];
    uint8_t *p;
    int len, expected_len;
    [[maybe_unused]] int changeable_len;

    // The guest's length excludes the two header bytes, the length from mode_sense_page includes
    // them. The caching page arrives with 0x12 = 18 and must match 20. An exact match also keeps
    // the comparison below within inbuf.
    expected_len = inlen + 2;
    if (expected_len > int(SCSI_MAX_MODE_LEN)) {
        return -1;
    }
    memset(mode_current, 0, sizeof(mode_current));
    p = mode_current;
    len = mode_sense_page(s, page, &p, 0);
    if (len < 0 || len != expected_len) {
        return -1;
    }
    memset(mode_changeable, 0, sizeof(mode_changeable));
    p = mode_changeable;
    changeable_len = mode_sense_page(s, page, &p, 1);
    assert(changeable_len == len);
    // Only changeable bits may differ.
    for (int i = 2; i < len; i++) {
        // XOR marks the bits that differ and the mask removes those that may. In the caching page,
        // 4 ^ 0 = 4 with mask 4 leaves 0 and passes; a differing bit 0 leaves 1 and fails. Index 0
        // of inbuf pairs with index 2 here because inbuf has no header.
        if (((mode_current[i] ^ inbuf[i - 2]) & ~mode_changeable[i]) != 0) {
            return -1;
        }
    }
    return 0;
}

int mode_select_pages(SCSIDiskReq *r, uint8_t *p, int len, bool change)
{
    // Walks the page list once: with change false it validates, with change true it applies. Each
    // length is checked against what remains before p moves, so a malformed list cannot lead
    // beyond the data. On error the sense is set here and -1 returned.
    SCSIDiskState *s = disk_of(r);
    while (len > 0) {
        int page, subpage, page_len;
        // A subpage header (SPF set) has four bytes, a page header two.
        page = p[0] & 0x3f;
        if (p[0] & 0x40) {
            if (len < 4) {
                goto invalid_param_len;
            }
            subpage = p[1];
            page_len = int(lduw_be(&p[2]));
            p += 4;
            len -= 4;
        } else {
            if (len < 2) {
                goto invalid_param_len;
            }
            subpage = 0;
            page_len = p[1];
            p += 2;
            len -= 2;
        }
        // Subpage 0 in the long header form is accepted as the plain page; no other subpage
        // exists.
        if (subpage) {
            goto invalid_param;
        }
        if (page_len > len) {
            goto invalid_param_len;
        }
        if (!change) {
            if (scsi_disk_check_mode_select(s, page, p, page_len) < 0) {
                goto invalid_param;
            }
        } else {
            scsi_disk_apply_mode_select(s, page, p);
        }
        p += page_len;
        len -= page_len;
    }
    return 0;

invalid_param:
    scsi_check_condition(r, sense_code_INVALID_PARAM);
    return -1;

invalid_param_len:
    scsi_check_condition(r, sense_code_INVALID_PARAM_LEN);
    return -1;
}

void scsi_disk_emulate_mode_select(SCSIDiskReq *r, uint8_t *inbuf)
{
    // Parses the parameter list as header, optional block descriptor and pages. This function ends
    // the request itself on each path: with a sense, with GOOD, or through the completion of the
    // flush.
    SCSIDiskState *s = disk_of(r);
    uint8_t *p = inbuf;
    int cmd = r->req.cmd.buf[0];
    int len = int(r->req.cmd.xfer);
    int hdr_len = (cmd == MODE_SELECT ? 4 : 8);
    int bd_len;

    // A zero-length list is valid.
    if (len == 0) {
        scsi_req_complete(&r->req, GOOD);
        return;
    }
    // The page format bit must be set and the save bit clear, in line with MODE SENSE, which
    // refuses saved values.
    if ((r->req.cmd.buf[1] & 0x11) != 0x10) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return;
    }
    if (len < hdr_len) {
        scsi_check_condition(r, sense_code_INVALID_PARAM_LEN);
        return;
    }
    bd_len = (cmd == MODE_SELECT ? p[3] : int(lduw_be(&p[6])));
    len -= hdr_len;
    p += hdr_len;
    if (len < bd_len) {
        scsi_check_condition(r, sense_code_INVALID_PARAM_LEN);
        return;
    }
    // At most one 8-byte descriptor is accepted. It is skipped without being read, so it cannot
    // change the block size.
    if (bd_len != 0 && bd_len != 8) {
        scsi_check_condition(r, sense_code_INVALID_PARAM);
        return;
    }
    len -= bd_len;
    p += bd_len;

    // Check first, so that an error changes nothing.
    for (int pass = 0; pass < 2; pass++) {
        if (mode_select_pages(r, p, len, pass == 1) < 0) {
            // The second pass sees the same data as the first, which has already reported any
            // error.
            assert(pass == 0);
            return;
        }
    }
    if (!blk_enable_write_cache(s->dev.conf.blk)) {
        // The cache is off now: what it held goes to the medium first.
        scsi_req_ref(&r->req);
        block_acct_start(blk_get_stats(s->dev.conf.blk), &r->acct, 0, BLOCK_ACCT_FLUSH);
        r->req.aiocb = blk_aio_flush(s->dev.conf.blk, scsi_aio_complete, r);
        return;
    }
    scsi_req_complete(&r->req, GOOD);
}

// ---- UNMAP ----

bool check_lba_range(SCSIDiskState *s, uint64_t sector_num, uint64_t nb_sectors)
{
    // The first test catches wraparound of the 64-bit sum: a start of 2^64 - 1 with 2 blocks sums
    // to 1 and is refused. With max_lba 99, a start of 98 passes with 2 blocks (100 <= 100) and
    // fails with 3.
    return sector_num <= sector_num + nb_sectors && sector_num + nb_sectors <= s->dev.max_lba + 1;
}

// State of one UNMAP, carried from callback to callback. inbuf points into the request's own
// buffer, so it is valid only while the reference on r is held. count is the number of descriptors
// not yet started.
struct UnmapCBData {
    SCSIDiskReq *r;
    uint8_t *inbuf;
    int count;
    // The descriptor being discarded, in bytes still to go.
    uint64_t offset;
    uint64_t bytes;
};

void scsi_unmap_complete(void *opaque, int ret);

void scsi_unmap_next(UnmapCBData *data)
{
    // Submits the next piece and advances offset and bytes before the call, so that the completion
    // sees what remains and not what is in flight. The old offset is saved first because it is the
    // one to submit.
    SCSIDiskReq *r = data->r;
    SCSIDiskState *s = disk_of(r);
    // One descriptor may cover more bytes than one request takes.
    int n = int(std::min<uint64_t>(data->bytes, uint64_t(BDRV_REQUEST_MAX_BYTES)));
    int64_t offset = int64_t(data->offset);
    data->offset += uint64_t(n);
    data->bytes -= uint64_t(n);
    r->req.aiocb = blk_aio_pdiscard(s->dev.conf.blk, offset, n, scsi_unmap_complete, data);
}

void scsi_unmap_complete_noio(UnmapCBData *data, int ret)
{
    // The step function of the UNMAP chain: it finishes the current descriptor, then starts the
    // next, then completes the request. The first call comes straight from scsi_disk_emulate_unmap
    // with ret 0, later ones from the completion. Reaching done drops the reference and frees
    // data; returning earlier leaves both to the pending callback.
    SCSIDiskReq *r = data->r;
    SCSIDiskState *s = disk_of(r);
    assert(r->req.aiocb == nullptr);
    if (scsi_disk_req_check_error(r, ret, false)) {
        goto done;
    }
    if (data->bytes) {
        scsi_unmap_next(data);
        return;
    }
    if (data->count > 0) {
        uint64_t sector_num = ldq_be(&data->inbuf[0]);
        uint32_t nb_sectors = ldl_be(&data->inbuf[8]) & 0xffffffffULL;
        // A descriptor is checked only when its turn comes, so ranges before a bad one have been
        // discarded by the time the error is reported.
        if (!check_lba_range(s, sector_num, nb_sectors)) {
            scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
            goto done;
        }
        // Both factors are widened to 64 bits: 0x800000 blocks of 512 bytes are 4 GiB, more than
        // 32 bits hold.
        data->offset = sector_num * uint64_t(s->dev.blocksize);
        data->bytes = uint64_t(nb_sectors) * uint64_t(s->dev.blocksize);
        data->inbuf += 16;
        data->count--;
        if (data->bytes) {
            scsi_unmap_next(data);
            return;
        }
        // A descriptor of zero blocks needs no I/O, so the next one is started directly instead of
        // waiting for a callback.
        scsi_unmap_complete_noio(data, 0);
        return;
    }
    scsi_req_complete(&r->req, GOOD);

done:
    scsi_req_unref(&r->req);
    g_free(data);
}

void scsi_unmap_complete(void *opaque, int ret)
{
    UnmapCBData *data = static_cast<UnmapCBData *>(opaque);
    SCSIDiskReq *r = data->r;
    // The context is kept in a local variable because the step below may drop the last reference
    // and free data, yet the release still needs it.
    AioContext *ctx = blk_get_aio_context(blk_of(r));
    aio_context_acquire(ctx);
    assert(r->req.aiocb != nullptr);
    r->req.aiocb = nullptr;
    scsi_unmap_complete_noio(data, ret);
    aio_context_release(ctx);
}

void scsi_disk_emulate_unmap(SCSIDiskReq *r, uint8_t *inbuf)
{
    // Validates the parameter list, then starts the chain. The list has an 8-byte header with two
    // lengths, followed by 16-byte descriptors.
    SCSIDiskState *s = disk_of(r);
    uint8_t *p = inbuf;
    int len = int(r->req.cmd.xfer);

    if (r->req.cmd.buf[1] & 0x1) {
        // Anchored ranges are not supported.
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return;
    }
    if (len < 8) {
        goto invalid_param_len;
    }
    // The first length excludes its own two bytes, the second the whole 8-byte header. For one
    // descriptor they are 22 and 16, and both tests require 24 bytes of data. This is what lets
    // the chain read count descriptors without further checks.
    if (len < int(lduw_be(&p[0])) + 2) {
        goto invalid_param_len;
    }
    if (len < int(lduw_be(&p[2])) + 8) {
        goto invalid_param_len;
    }
    if (lduw_be(&p[2]) & 15) {
        goto invalid_param_len;
    }
    if (blk_is_read_only(s->dev.conf.blk)) {
        scsi_check_condition(r, sense_code_WRITE_PROTECTED);
        return;
    }
    {
        // The braces close the scope of data before the label: C++ forbids a goto that jumps past
        // an initialisation into the variable's scope.
        UnmapCBData *data = g_new0(UnmapCBData, 1);
        data->r = r;
        data->inbuf = &p[8];
        // Descriptors are 16 bytes and the length was just found to be a multiple of that, so the
        // shift loses nothing.
        data->count = int(lduw_be(&p[2]) >> 4);
        // Held until the last descriptor is done.
        scsi_req_ref(&r->req);
        scsi_unmap_complete_noio(data, 0);
    }
    return;

invalid_param_len:
    scsi_check_condition(r, sense_code_INVALID_PARAM_LEN);
}

// ---- WRITE SAME ----

struct WriteSameCBData {
    SCSIDiskReq *r;
    // Counted in 512-byte units, not in the device's logical blocks, as is nb_sectors.
    int64_t sector;
    uint64_t nb_sectors;
    struct iovec iov;
    IOVector qiov;
};

void scsi_write_same_complete(void *opaque, int ret)
{
    // Runs after each piece of a patterned WRITE SAME. The same filled buffer is written again at
    // the next position until no sectors remain; then, or on error, the reference, the buffer and
    // data are released.
    WriteSameCBData *data = static_cast<WriteSameCBData *>(opaque);
    SCSIDiskReq *r = data->r;
    SCSIDiskState *s = disk_of(r);
    AioContext *ctx = blk_get_aio_context(s->dev.conf.blk);
    aio_context_acquire(ctx);
    assert(r->req.aiocb != nullptr);
    r->req.aiocb = nullptr;
    if (scsi_disk_req_check_error(r, ret, true)) {
        goto done;
    }
    block_acct_done(blk_get_stats(s->dev.conf.blk), &r->acct);
    // These use the length of the piece just written, so they must come before iov_len is
    // recomputed. With 5 sectors left after a 4-sector piece, 1 remains and iov_len falls from
    // 2048 to 512; the next round gives 0 and ends the chain.
    data->nb_sectors -= data->iov.iov_len / 512;
    data->sector += int64_t(data->iov.iov_len / 512);
    data->iov.iov_len = size_t(std::min<uint64_t>(data->nb_sectors * 512, data->iov.iov_len));
    if (data->iov.iov_len) {
        block_acct_start(blk_get_stats(s->dev.conf.blk), &r->acct, int64_t(data->iov.iov_len),
                         BLOCK_ACCT_WRITE);
        // The last piece may be shorter: the vector takes the new length.
        zyva_iovec_init_external(&data->qiov, &data->iov, 1);
        r->req.aiocb = blk_aio_pwritev(s->dev.conf.blk, data->sector << 9, &data->qiov, 0,
                                       scsi_write_same_complete, data);
        aio_context_release(ctx);
        return;
    }
    scsi_req_complete(&r->req, GOOD);

done:
    scsi_req_unref(&r->req);
    zyva_vfree(data->iov.iov_base);
    g_free(data);
    aio_context_release(ctx);
}

// The zero write of WRITE SAME, in pieces that one request can take.
struct WriteZeroesCBData {
    // The chain holds a reference on this request, dropped in scsi_write_zeroes_complete when the
    // last piece is done or one fails.
    SCSIDiskReq *r;
    uint64_t offset;
    uint64_t bytes;
    int flags;
};

void scsi_write_zeroes_complete(void *opaque, int ret);

void scsi_write_zeroes_next(WriteZeroesCBData *data)
{
    // As in scsi_unmap_next, position and remainder move on before the submission. Accounting is
    // started per piece, and the completion closes it per piece.
    SCSIDiskReq *r = data->r;
    BlockBackend *blk = blk_of(r);
    int n = int(std::min<uint64_t>(data->bytes, uint64_t(BDRV_REQUEST_MAX_BYTES)));
    int64_t offset = int64_t(data->offset);
    data->offset += uint64_t(n);
    data->bytes -= uint64_t(n);
    block_acct_start(blk_get_stats(blk), &r->acct, n, BLOCK_ACCT_WRITE);
    r->req.aiocb =
        blk_aio_pwrite_zeroes(blk, offset, n, data->flags, scsi_write_zeroes_complete, data);
}

void scsi_write_zeroes_complete(void *opaque, int ret)
{
    // Continues with the next piece while bytes remain; otherwise completes the request unless an
    // error was found. Returning early keeps the reference and data for the next callback, so the
    // cleanup at the end runs once.
    WriteZeroesCBData *data = static_cast<WriteZeroesCBData *>(opaque);
    SCSIDiskReq *r = data->r;
    AioContext *ctx = blk_get_aio_context(blk_of(r));
    aio_context_acquire(ctx);
    assert(r->req.aiocb != nullptr);
    r->req.aiocb = nullptr;
    if (!scsi_disk_req_check_error(r, ret, true)) {
        block_acct_done(blk_get_stats(blk_of(r)), &r->acct);
        if (data->bytes) {
            scsi_write_zeroes_next(data);
            aio_context_release(ctx);
            return;
        }
        scsi_req_complete(&r->req, GOOD);
    }
    scsi_req_unref(&r->req);
    g_free(data);
    aio_context_release(ctx);
}

void scsi_disk_emulate_write_same(SCSIDiskReq *r, uint8_t *inbuf)
{
    // inbuf holds one logical block to be repeated over the range, or is null when the no-data bit
    // is set. A range of zeros goes to the zero-write chain, which needs no buffer; any other
    // pattern is replicated into a buffer and written.
    SCSIRequest *req = &r->req;
    SCSIDiskState *s = disk_of(r);
    uint32_t nb_sectors = scsi_data_cdb_xfer(r->req.cmd.buf);

    // Neither LBDATA, PBDATA nor ANCHOR is supported.
    if (nb_sectors == 0 || (req->cmd.buf[1] & 0x16)) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return;
    }
    if (blk_is_read_only(s->dev.conf.blk)) {
        scsi_check_condition(r, sense_code_WRITE_PROTECTED);
        return;
    }
    if (!check_lba_range(s, r->req.cmd.lba, nb_sectors)) {
        scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
        return;
    }

    uint64_t bs = uint64_t(s->dev.blocksize);
    bool zero = (req->cmd.buf[1] & 0x1) != 0;
    // The no-data bit must be tested first, since inbuf is null then. Otherwise the block is
    // scanned up to its first nonzero byte.
    if (!zero) {
        zero = true;
        for (uint64_t i = 0; i < bs; i++) {
            if (inbuf[i]) {
                zero = false;
                break;
            }
        }
    }
    if (zero) {
        // Zeros may be produced by unmapping only if the guest set the UNMAP bit.
        int flags = (req->cmd.buf[1] & 0x8) ? int(BDRV_REQ_ALLOW_UNMAP) : 0;
        WriteZeroesCBData *data = g_new0(WriteZeroesCBData, 1);
        data->r = r;
        data->offset = r->req.cmd.lba * bs;
        data->bytes = uint64_t(nb_sectors) * bs;
        data->flags = flags;
        scsi_req_ref(&r->req);
        scsi_write_zeroes_next(data);
        return;
    }

    WriteSameCBData *data = g_new0(WriteSameCBData, 1);
    data->r = r;
    // Logical blocks become 512-byte sectors: with 4096-byte blocks, LBA 10 is sector 80 and 3
    // blocks are 24 sectors.
    data->sector = int64_t(r->req.cmd.lba * (bs / 512));
    data->nb_sectors = uint64_t(nb_sectors) * (bs / 512);
    data->iov.iov_len = size_t(std::min<uint64_t>(data->nb_sectors * 512, SCSI_WRITE_SAME_MAX));
    data->iov.iov_base = blk_blockalign(s->dev.conf.blk, data->iov.iov_len);
    uint8_t *buf = static_cast<uint8_t *>(data->iov.iov_base);
    // Fills the buffer with copies of the block so that one write covers many blocks; later pieces
    // reuse it unchanged.
    for (size_t i = 0; i < data->iov.iov_len; i += size_t(bs)) {
        memcpy(&buf[i], inbuf, size_t(bs));
    }
    zyva_iovec_init_external(&data->qiov, &data->iov, 1);
    scsi_req_ref(&r->req);
    block_acct_start(blk_get_stats(s->dev.conf.blk), &r->acct, int64_t(data->iov.iov_len),
                     BLOCK_ACCT_WRITE);
    r->req.aiocb = blk_aio_pwritev(s->dev.conf.blk, data->sector << 9, &data->qiov, 0,
                                   scsi_write_same_complete, data);
}

// ---- The request kind ----

void scsi_disk_emulate_read_data(SCSIRequest *req)
{
    // Called twice for a reply. The first call hands over the buffer and sets iov_len to 0; the
    // second finds 0 and completes the request. The length is cleared before scsi_req_data, so
    // that a nested call from there already sees the data as delivered.
    SCSIDiskReq *r = reinterpret_cast<SCSIDiskReq *>(req);
    int buflen = int(r->iov.iov_len);
    if (buflen) {
        r->iov.iov_len = 0;
        r->started = true;
        scsi_req_data(&r->req, buflen);
        return;
    }
    // The data phase is over.
    scsi_req_complete(&r->req, GOOD);
}

void scsi_disk_emulate_write_data(SCSIRequest *req)
{
    // The first call finds iov_len set and asks for the guest's data; the second finds 0, which
    // means the buffer is filled, and runs the command. The length must therefore be cleared
    // before scsi_req_data.
    SCSIDiskReq *r = reinterpret_cast<SCSIDiskReq *>(req);
    if (r->iov.iov_len) {
        int buflen = int(r->iov.iov_len);
        r->iov.iov_len = 0;
        scsi_req_data(&r->req, buflen);
        return;
    }
    uint8_t *inbuf = static_cast<uint8_t *>(r->iov.iov_base);
    switch (req->cmd.buf[0]) {
    case MODE_SELECT:
    case MODE_SELECT_10:
        scsi_disk_emulate_mode_select(r, inbuf);
        break;
    case UNMAP:
        scsi_disk_emulate_unmap(r, inbuf);
        break;
    case VERIFY_10:
    case VERIFY_12:
    case VERIFY_16:
        if (r->req.status == -1) {
            scsi_check_condition(r, sense_code_INVALID_FIELD);
        }
        break;
    case WRITE_SAME_10:
    case WRITE_SAME_16:
        scsi_disk_emulate_write_same(r, inbuf);
        break;
    default:
        // The cases above must cover each command that scsi_disk_emulate_command lets through with
        // data from the guest.
        g_assert_not_reached();
    }
}

int32_t scsi_disk_emulate_command(SCSIRequest *req, uint8_t *buf)
{
    // Entry point of an emulated command. The result is positive for bytes to the guest, negative
    // for bytes expected from it, and 0 when no data phase follows. Commands with guest data are
    // merely checked here; scsi_disk_emulate_write_data does their work.
    SCSIDiskReq *r = reinterpret_cast<SCSIDiskReq *>(req);
    SCSIDiskState *s = reinterpret_cast<SCSIDiskState *>(req->dev);
    // Declared without initialisers because the jumps to illegal_request may not pass an
    // initialisation.
    uint64_t nb_sectors;
    uint8_t *outbuf;
    int buflen;

    // The commands listed here work without a medium. The rest stop with NO MEDIUM, which is what
    // TEST UNIT READY later relies on in its assertion.
    switch (req->cmd.buf[0]) {
    case INQUIRY:
    case MODE_SENSE:
    case MODE_SENSE_10:
    case RESERVE:
    case RESERVE_10:
    case RELEASE:
    case RELEASE_10:
    case START_STOP:
    case ALLOW_MEDIUM_REMOVAL:
    case GET_CONFIGURATION:
    case GET_EVENT_STATUS_NOTIFICATION:
    case MECHANISM_STATUS:
    case REQUEST_SENSE:
        break;
    default:
        if (!blk_is_available(s->dev.conf.blk)) {
            scsi_check_condition(r, sense_code_NO_MEDIUM);
            return 0;
        }
        break;
    }

    // Allocation lengths are 16 bits at most in the commands below.
    if (req->cmd.xfer > 65536) {
        goto illegal_request;
    }
    // At least 4096 bytes are reserved however little the guest asks for, so the helpers can write
    // whole replies, the largest fixed one being 2052 bytes for a DVD structure. The excess is cut
    // off when iov_len is set.
    r->buflen = uint32_t(std::max<size_t>(4096, req->cmd.xfer));
    if (!r->iov.iov_base) {
        r->iov.iov_base = blk_blockalign(s->dev.conf.blk, r->buflen);
    }
    outbuf = static_cast<uint8_t *>(r->iov.iov_base);
    // Clearing the buffer gives the helpers their zero defaults and keeps old memory contents from
    // reaching the guest when a reply is shorter than the allocation length.
    memset(outbuf, 0, r->buflen);

    switch (req->cmd.buf[0]) {
    case TEST_UNIT_READY:
        assert(blk_is_available(s->dev.conf.blk));
        break;
    case INQUIRY:
        buflen = scsi_disk_emulate_inquiry(req, outbuf);
        if (buflen < 0) {
            goto illegal_request;
        }
        break;
    case MODE_SENSE:
    case MODE_SENSE_10:
        buflen = scsi_disk_emulate_mode_sense(r, outbuf);
        if (buflen < 0) {
            goto illegal_request;
        }
        break;
    case READ_TOC:
        buflen = scsi_disk_emulate_read_toc(req, outbuf);
        if (buflen < 0) {
            goto illegal_request;
        }
        break;
    case RESERVE:
        if (req->cmd.buf[1] & 1) {
            goto illegal_request;
        }
        break;
    case RESERVE_10:
        if (req->cmd.buf[1] & 3) {
            goto illegal_request;
        }
        break;
    case RELEASE:
        if (req->cmd.buf[1] & 1) {
            goto illegal_request;
        }
        break;
    case RELEASE_10:
        if (req->cmd.buf[1] & 3) {
            goto illegal_request;
        }
        break;
    case START_STOP:
        // The helper has already set the sense for a locked tray, so the generic error path is not
        // taken.
        if (scsi_disk_emulate_start_stop(r) < 0) {
            return 0;
        }
        break;
    case ALLOW_MEDIUM_REMOVAL:
        // The flag is what START STOP and the capabilities page consult; the backend is told
        // separately so that it can lock a real medium.
        s->tray_locked = (req->cmd.buf[4] & 1) != 0;
        blk_lock_medium(s->dev.conf.blk, (req->cmd.buf[4] & 1) != 0);
        break;
    case READ_CAPACITY_10:
        // The 10-byte form reports at most 0xFFFFFFFF.
        memset(outbuf, 0, 8);
        blk_get_total_sectors(s->dev.conf.blk, &nb_sectors);
        if (!nb_sectors) {
            scsi_check_condition(r, sense_code_LUN_NOT_READY);
            return 0;
        }
        // An address is meaningful only with the PMI bit set; without it a nonzero LBA is an
        // error.
        if ((req->cmd.buf[8] & 1) == 0 && req->cmd.lba) {
            goto illegal_request;
        }
        // The reply carries the last address, not the count: 2097152 sectors of 512 bytes on
        // 2048-byte blocks are 524288 blocks, so 524287. The zero check above keeps the decrement
        // from wrapping on an empty medium.
        nb_sectors /= uint64_t(s->dev.blocksize / 512);
        nb_sectors--;
        // The range checks of UNMAP, WRITE SAME and SEEK use max_lba, so it is stored before the
        // value is clamped for the 32-bit field.
        s->dev.max_lba = nb_sectors;
        if (nb_sectors > UINT32_MAX) {
            nb_sectors = UINT32_MAX;
        }
        stl_be(&outbuf[0], uint32_t(nb_sectors));
        outbuf[4] = 0;
        outbuf[5] = 0;
        // Only bits 8 to 15 of the block size are stored: 512 gives 02, 2048 gives 08, 4096 gives
        // 10 in hex.
        outbuf[6] = uint8_t(s->dev.blocksize >> 8);
        outbuf[7] = 0;
        break;
    case REQUEST_SENSE:
        // Only reached without stored sense: NO SENSE.
        buflen = scsi_convert_sense(nullptr, 0, outbuf, int(r->buflen), (req->cmd.buf[1] & 1) == 0);
        if (buflen < 0) {
            goto illegal_request;
        }
        break;
    case MECHANISM_STATUS:
        if (s->dev.type != TYPE_ROM) {
            goto illegal_request;
        }
        memset(outbuf, 0, 8);
        outbuf[5] = 1;
        break;
    case GET_CONFIGURATION:
        buflen = scsi_get_configuration(s, outbuf);
        if (buflen < 0) {
            goto illegal_request;
        }
        break;
    case GET_EVENT_STATUS_NOTIFICATION:
        buflen = scsi_get_event_status_notification(s, r, outbuf);
        if (buflen < 0) {
            goto illegal_request;
        }
        break;
    case READ_DISC_INFORMATION:
        buflen = scsi_read_disc_information(s, r, outbuf);
        if (buflen < 0) {
            goto illegal_request;
        }
        break;
    case READ_DVD_STRUCTURE:
        buflen = scsi_read_dvd_structure(s, r, outbuf);
        if (buflen < 0) {
            goto illegal_request;
        }
        break;
    case SERVICE_ACTION_IN_16:
        if ((req->cmd.buf[1] & 31) == SAI_READ_CAPACITY_16) {
            memset(outbuf, 0, req->cmd.xfer);
            blk_get_total_sectors(s->dev.conf.blk, &nb_sectors);
            if (!nb_sectors) {
                scsi_check_condition(r, sense_code_LUN_NOT_READY);
                return 0;
            }
            if ((req->cmd.buf[14] & 1) == 0 && req->cmd.lba) {
                goto illegal_request;
            }
            nb_sectors /= uint64_t(s->dev.blocksize / 512);
            nb_sectors--;
            s->dev.max_lba = nb_sectors;
            stq_be(&outbuf[0], nb_sectors);
            outbuf[8] = 0;
            outbuf[9] = 0;
            outbuf[10] = uint8_t(s->dev.blocksize >> 8);
            outbuf[11] = 0;
            outbuf[12] = 0;
            {
                // The exponent says how many logical blocks make a physical one, as a power of
                // two. With 4096 over 512 the loop halves three times and stores 3. The test of
                // lbs avoids counting when no logical size is set.
                int exp = 0;
                uint32_t pbs = s->dev.conf.physical_block_size;
                uint32_t lbs = s->dev.conf.logical_block_size;
                while (lbs && pbs > lbs) {
                    pbs >>= 1;
                    exp++;
                }
                outbuf[13] = uint8_t(exp);
            }
            // The bit announces that blocks can be unmapped, and it hangs on the same setting as
            // byte 6 of VPD page 0xb2.
            if (s->dev.conf.discard_granularity) {
                outbuf[14] = 0x80;
            }
            break;
        }
        goto illegal_request;
    case SYNCHRONIZE_CACHE:
        // Held while the flush runs.
        scsi_req_ref(&r->req);
        block_acct_start(blk_get_stats(s->dev.conf.blk), &r->acct, 0, BLOCK_ACCT_FLUSH);
        r->req.aiocb = blk_aio_flush(s->dev.conf.blk, scsi_aio_complete, r);
        // Returning here skips the common end, which would otherwise complete the request while
        // the flush is still running.
        return 0;
    case SEEK_10:
        if (r->req.cmd.lba > s->dev.max_lba) {
            scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
            return 0;
        }
        break;
    case MODE_SELECT:
    case MODE_SELECT_10:
    case UNMAP:
        break;
    case VERIFY_10:
    case VERIFY_12:
    case VERIFY_16:
        if (req->cmd.buf[1] & 6) {
            goto illegal_request;
        }
        break;
    case WRITE_SAME_10:
    case WRITE_SAME_16:
        if (req->cmd.buf[1] & 0x1) {
            // NDOB: no data block, the zero write starts now.
            scsi_disk_emulate_write_same(r, nullptr);
            return 0;
        }
        break;
    default:
        scsi_check_condition(r, sense_code_INVALID_OPCODE);
        return 0;
    }
    assert(!r->req.aiocb);
    // The helpers' buflen serves only as an error sign. What is sent is the allocation length,
    // with zeros after a shorter reply, since the buffer was cleared.
    r->iov.iov_len = std::min<size_t>(r->buflen, req->cmd.xfer);
    // With no data in either direction nothing would call back to finish the request, so it is
    // completed here and the result is 0.
    if (r->iov.iov_len == 0) {
        scsi_req_complete(&r->req, GOOD);
    }
    if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
        // The guest's data must fit the buffer whole; the size chosen for r->buflen above ensures
        // it.
        assert(r->iov.iov_len == req->cmd.xfer);
        return -int32_t(r->iov.iov_len);
    }
    return int32_t(r->iov.iov_len);

illegal_request:
    // A helper may have failed with a more precise sense of its own. The generic INVALID FIELD is
    // set only while the status is still -1, meaning none was given.
    if (r->req.status == -1) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
    }
    return 0;
}

} // namespace

// The size makes the allocated request a full SCSIDiskReq, on which the casts from SCSIRequest in
// these callbacks depend.
const SCSIReqOps scsi_disk_emulate_reqops = {
    .size = sizeof(SCSIDiskReq),
    .free_req = scsi_disk_free_request,
    .send_command = scsi_disk_emulate_command,
    .read_data = scsi_disk_emulate_read_data,
    .write_data = scsi_disk_emulate_write_data,
    .get_buf = scsi_disk_get_buf,
};
