// The 82078-compatible floppy disk controller: its registers, the command
// table and the phases a command walks through (command bytes in, the
// transfer by ISA DMA or byte by byte through the FIFO, result bytes out),
// its saved state, and the ISA device "isa-fdc".
#include "util/osdep.h"

#include <algorithm>

#include "hw/block/fdc-internal.h"

#include "block/block-backend.h"
#include "block/blockdev.h"
#include "exec/ioport.h"
#include "hw/isa/isa.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "sysemu/bootdevice.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"
#include "zapi/visitor.h"
#include "zom/object.h"

namespace {

// Register offsets from the base port.
enum : uint32_t {
    // Offsets 4 and 7 each name two registers, one for reads and one for writes. Offset 6 has no
    // name: fdctrl_read answers it with all ones and fdctrl_write drops it.
    FD_REG_SRA = 0,
    FD_REG_SRB = 1,
    FD_REG_DOR = 2,
    FD_REG_TDR = 3,
    FD_REG_MSR = 4, // read
    FD_REG_DSR = 4, // write
    FD_REG_FIFO = 5,
    FD_REG_DIR = 7, // read
    FD_REG_CCR = 7, // write
};

// Set by a reset when slot 1 has no backend.
constexpr uint8_t FD_SRA_NDRV2 = 0x40;
// Records that the IRQ line is raised; fdctrl_raise_irq and fdctrl_reset_irq keep the two in step.
constexpr uint8_t FD_SRA_INTPEND = 0x80;

// The three SRB bits below mirror motor and drive-select bits of the last DOR write.
constexpr uint8_t FD_SRB_MTR0 = 0x01;
constexpr uint8_t FD_SRB_MTR1 = 0x02;
constexpr uint8_t FD_SRB_DR0 = 0x20;

constexpr uint8_t FD_DOR_SELMASK = 0x01;
// Active low: the controller is held in reset while this bit is 0, and a write that takes it from
// 0 to 1 runs the reset.
constexpr uint8_t FD_DOR_NRESET = 0x04;
constexpr uint8_t FD_DOR_DMAEN = 0x08;
constexpr uint8_t FD_DOR_MOTEN0 = 0x10;
constexpr uint8_t FD_DOR_MOTEN1 = 0x20;

// Swaps the two drives; see get_drv.
constexpr uint8_t FD_TDR_BOOTSEL = 0x04;

constexpr uint8_t FD_DSR_DRATEMASK = 0x03;
// Cleared again when the guest reads MSR or uses the FIFO.
constexpr uint8_t FD_DSR_PWRDOWN = 0x40;
constexpr uint8_t FD_DSR_SWRESET = 0x80;

constexpr uint8_t FD_MSR_CMDBUSY = 0x10;
// Set while a transfer goes byte by byte through the FIFO. fdctrl_stop_transfer and phase_from_msr
// tell such a transfer from a DMA one by it.
constexpr uint8_t FD_MSR_NONDMA = 0x20;
// Direction of the FIFO: set when the guest is to read, clear when it is to write.
constexpr uint8_t FD_MSR_DIO = 0x40;
// The FIFO is ready for the guest. While it is clear FIFO accesses are refused, and a DMA transfer
// runs with it clear.
constexpr uint8_t FD_MSR_RQM = 0x80;

constexpr uint8_t FD_DIR_DSKCHG = 0x80;

constexpr uint8_t FD_SR0_SEEK = 0x20;
constexpr uint8_t FD_SR0_ABNTERM = 0x40;
constexpr uint8_t FD_SR0_INVCMD = 0x80;
constexpr uint8_t FD_SR0_RDYCHG = 0xc0;

constexpr uint8_t FD_SR1_MA = 0x01;
constexpr uint8_t FD_SR1_NW = 0x02;
constexpr uint8_t FD_SR1_DE = 0x20;
constexpr uint8_t FD_SR1_EC = 0x80;

constexpr uint8_t FD_SR2_DD = 0x20;
constexpr uint8_t FD_SR2_SNS = 0x04;
constexpr uint8_t FD_SR2_SEH = 0x08;

// Must stay 1, because the commands store a literal 1 for it in data_state.
constexpr uint8_t FD_STATE_MULTI = 0x01;
constexpr uint8_t FD_STATE_FORMAT = 0x02;

// The phase decides what a FIFO access means. The values go into the saved state, so they cannot
// be renumbered.
enum FDCtrlPhase : uint8_t {
    // Marks a state being loaded until fdc_post_load knows the real phase.
    FD_PHASE_RECONSTRUCT = 0,
    FD_PHASE_COMMAND = 1,
    FD_PHASE_EXECUTION = 2,
    FD_PHASE_RESULT = 3,
};

// Saved as data_dir, so the numbers are fixed. The scans must stay adjacent and VERIFY last: the
// transfer handler tests SCANE to SCANH as a range and fdc_post_load uses VERIFY as the upper
// bound.
enum FDCtrlDir : uint8_t {
    FD_DIR_WRITE = 0,
    FD_DIR_READ = 1,
    FD_DIR_SCANE = 2,
    FD_DIR_SCANL = 3,
    FD_DIR_SCANH = 4,
    FD_DIR_VERIFY = 5,
};

// 20 ms of virtual time between a READ ID command and its result.
constexpr int64_t FD_READ_ID_DELAY_NS = 20 * 1000 * 1000;

void fd_guest_error(const char *fmt, ...) ZYVA_PRINTF(1, 2);
// These messages are caused by the guest, which could flood the log, so they appear just when that
// log category is on.
void fd_guest_error(const char *fmt, ...)
{
    if (!zyva_log_mask_has(LOG_GUEST_ERROR)) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    zyva_log_vprintf(fmt, ap);
    va_end(ap);
}

// ---- Drive selection and phases ----

FDrive *get_drv(FDCtrl *s, int n)
{
    // With BOOTSEL set, drive number 0 means slot 1 and number 1 means slot 0. The mask keeps the
    // index within the two slots.
    int swap = (s->tdr & FD_TDR_BOOTSEL) ? 1 : 0;
    return &s->drives[(n & 1) ^ swap];
}

FDrive *get_cur_drv(FDCtrl *s)
{
    // cur_drv holds the guest's drive number, not the slot, so a TDR write that swaps the drives
    // changes the result at once.
    return get_drv(s, s->cur_drv);
}

void set_cur_drv(FDCtrl *s, int n)
{
    s->cur_drv = uint8_t(n & 1);
}

// Leaves the line alone if an interrupt is already pending. It also cancels the four interrupt
// reports owed after a reset, which is why fdctrl_reset sets reset_sensei after calling this.
void fdctrl_raise_irq(FDCtrl *s)
{
    if (!(s->sra & FD_SRA_INTPEND)) {
        irq_raise(s->irq);
        s->sra |= FD_SRA_INTPEND;
    }
    s->reset_sensei = 0;
}

void fdctrl_reset_irq(FDCtrl *s)
{
    // Cleared even with no interrupt pending, so a caller that wants a status0 value must set it
    // after this call.
    s->status0 = 0;
    if (!(s->sra & FD_SRA_INTPEND)) {
        return;
    }
    irq_set_level(s->irq, 0);
    s->sra &= uint8_t(~FD_SRA_INTPEND);
}

// Ready for a new command: one byte is expected, and fdctrl_write_data extends data_len once that
// byte names the command.
void fdctrl_to_command_phase(FDCtrl *s)
{
    s->phase = FD_PHASE_COMMAND;
    s->data_dir = FD_DIR_WRITE;
    s->data_pos = 0;
    s->data_len = 1;
    s->msr &= uint8_t(~(FD_MSR_CMDBUSY | FD_MSR_DIO));
    s->msr |= FD_MSR_RQM;
}

// The caller has put len result bytes at the start of the FIFO. The read of the last one returns
// the controller to the command phase.
void fdctrl_to_result_phase(FDCtrl *s, uint32_t len)
{
    s->phase = FD_PHASE_RESULT;
    s->data_dir = FD_DIR_READ;
    s->data_len = len;
    s->data_pos = 0;
    s->msr |= FD_MSR_CMDBUSY | FD_MSR_RQM | FD_MSR_DIO;
}

IsaDmaClass *dma_class(FDCtrl *s)
{
    return ISADMA_GET_CLASS(s->dma);
}

// Ends a command with the usual seven result bytes and an interrupt. They overwrite the start of
// the FIFO, and data_pos and data_len are reset, so a caller must take what it needs from these
// first.
void fdctrl_stop_transfer(FDCtrl *s, uint8_t st0, uint8_t st1, uint8_t st2)
{
    FDrive *cur = get_cur_drv(s);
    // Keeps bits gathered earlier, such as SEEK, and renews the low three: head in bit 2, drive
    // below it. Drive 1 on head 1 gives 5.
    s->status0 &= uint8_t(~0x07);
    s->status0 |= uint8_t(s->cur_drv | (cur->head ? 0x04 : 0) | st0);
    s->fifo[0] = s->status0;
    s->fifo[1] = st1;
    s->fifo[2] = st2;
    s->fifo[3] = cur->track;
    s->fifo[4] = cur->head;
    s->fifo[5] = cur->sect;
    // Sector size code: 128 << 2 = 512 bytes.
    s->fifo[6] = 2;
    s->data_dir = FD_DIR_READ;
    // Has to be tested before NONDMA is cleared below; a DMA transfer gives its request line back
    // here.
    if (!(s->msr & FD_MSR_NONDMA) && s->dma) {
        dma_class(s)->release_DREQ(s->dma, s->dma_chann);
    }
    s->msr |= FD_MSR_RQM | FD_MSR_DIO;
    s->msr &= uint8_t(~FD_MSR_NONDMA);
    fdctrl_to_result_phase(s, 7);
    fdctrl_raise_irq(s);
}

// A transfer that never started reports the address it was asked for.
void fdctrl_stop_at(FDCtrl *s, uint8_t st0, uint8_t st1, uint8_t track, uint8_t head, uint8_t sect)
{
    // The stop fills in the drive's current position, so the requested address has to replace it
    // afterwards.
    fdctrl_stop_transfer(s, st0, st1, 0);
    s->fifo[3] = track;
    s->fifo[4] = head;
    s->fifo[5] = sect;
}

// Returns the registers and both heads to their start state. do_irq is true for resets by the
// guest, which expects an interrupt, and false for a machine reset.
void fdctrl_reset(FDCtrl *s, bool do_irq)
{
    fdctrl_reset_irq(s);
    s->sra = 0;
    if (!s->drives[1].blk) {
        s->sra |= FD_SRA_NDRV2;
    }
    s->srb = 0xc0;
    s->cur_drv = 0;
    // Out of reset, with DMA enabled if the device has a channel.
    s->dor = FD_DOR_NRESET | (s->dma_chann != -1 ? FD_DOR_DMAEN : 0);
    s->msr = FD_MSR_RQM;
    s->reset_sensei = 0;
    // A READ ID still waiting for its delay must not deliver a result after the reset.
    timer_del(s->result_timer);
    s->data_pos = 0;
    s->data_len = 0;
    s->data_state = 0;
    s->data_dir = FD_DIR_WRITE;
    for (FDrive &d : s->drives) {
        fd_recalibrate(&d);
    }
    fdctrl_to_command_phase(s);
    if (do_irq) {
        // fdctrl_reset_irq cleared status0 above, so it is set here, just before the interrupt.
        s->status0 |= FD_SR0_RDYCHG;
        fdctrl_raise_irq(s);
        // Four SENSE INTERRUPT STATUS commands will each report one drive. Set last, since
        // fdctrl_raise_irq zeroes it.
        s->reset_sensei = 4;
    }
}

// ---- Sector access ----

enum class SectorIo { ok, failed };

// Reads the current sector into buf; the part of the sector that lies
// beyond the image (a seek may reach one track past the format) reads as
// zeros.  A host failure inside the image is reported.
// A guest may select a slot without a drive in the middle of a transfer.
SectorIo fd_read_sector(FDrive *drv, uint8_t *buf)
{
    // Cleared first, so that whatever the image does not cover reads as zeros.
    memset(buf, 0, FD_SECTOR_LEN);
    if (!drv->blk) {
        return SectorIo::failed;
    }
    int64_t len = blk_getlength(drv->blk);
    if (len < 0) {
        return SectorIo::failed;
    }
    int64_t off = fd_offset(drv);
    // Not an error: the head may stand one track past the format, or the image may be shorter than
    // its geometry.
    if (off >= len) {
        return SectorIo::ok;
    }
    // The image may end inside the sector. With 512-byte sectors, a 700-byte image leaves 700 -
    // 512 = 188 bytes for the second one.
    int n = int(std::min<int64_t>(FD_SECTOR_LEN, len - off));
    if (blk_pread(drv->blk, off, buf, n) < 0) {
        // Drops whatever a failed read may have left in the buffer.
        memset(buf, 0, FD_SECTOR_LEN);
        return SectorIo::failed;
    }
    return SectorIo::ok;
}

// Writes a whole sector at the head's position. The read-only flag is not looked at, so callers
// test cur->ro first.
SectorIo fd_write_sector(FDrive *drv, const uint8_t *buf)
{
    if (!drv->blk || blk_pwrite(drv->blk, fd_offset(drv), buf, FD_SECTOR_LEN, 0) < 0) {
        return SectorIo::failed;
    }
    return SectorIo::ok;
}

// The sector is logged before the stop. The result shows abnormal termination with the data error
// bits set in both further status bytes.
void fdctrl_stop_data_error(FDCtrl *s)
{
    fd_guest_error("fdc: host read of sector %u failed\n", fd_sector(get_cur_drv(s)));
    fdctrl_stop_transfer(s, FD_SR0_ABNTERM, FD_SR1_DE, FD_SR2_DD);
}

// What follows the current sector in a transfer: the next one on this
// track or, multi-track, on head 1 of the same cylinder; the command's end
// at EOT of its last head; or nothing, when the track ends before EOT.
enum class NextSector { next, done, none };

NextSector fdctrl_next_sector(FDCtrl *s)
{
    FDrive *cur = get_cur_drv(s);
    // Before EOT the track's own length limits the transfer: with EOT 20 on an 18-sector track,
    // sector 18 has nothing after it.
    if (cur->sect != s->eot) {
        return cur->sect < cur->last_sect ? NextSector::next : NextSector::none;
    }
    // From head 1, or on a single-sided medium, EOT ends the command even with the multi-track bit
    // set.
    if ((s->data_state & FD_STATE_MULTI) && cur->head == 0 && (cur->flags & FDISK_DBL_SIDES)) {
        return NextSector::next;
    }
    return NextSector::done;
}

// Moves the head on to what fdctrl_next_sector found.  At the command's
// end the result names the next cylinder's first sector, on head 0 after
// a multi-track command; with no sector left the head stays.
NextSector fdctrl_seek_to_next_sect(FDCtrl *s)
{
    FDrive *cur = get_cur_drv(s);
    NextSector next = fdctrl_next_sector(s);
    switch (next) {
    case NextSector::next:
        // At EOT with more to come, the transfer crosses from head 0 to sector 1 of head 1.
        if (cur->sect == s->eot) {
            fd_seek(cur, 1, cur->track, 1);
        } else {
            fd_seek(cur, cur->head, cur->track, cur->sect + 1);
        }
        break;
    case NextSector::done:
        s->status0 |= FD_SR0_SEEK;
        // On the last track this moves to track == max_track, which fd_seek accepts. A
        // single-track command stays on its head.
        fd_seek(cur, (s->data_state & FD_STATE_MULTI) ? 0 : cur->head, cur->track + 1, 1);
        break;
    case NextSector::none:
        break;
    }
    return next;
}

// A transfer that ran out of sectors before the count it was given.
void fdctrl_stop_cut_short(FDCtrl *s)
{
    fd_guest_error("fdc: transfer ends at sector %u of the track, before EOT %u\n",
                   get_cur_drv(s)->sect, s->eot);
    fdctrl_stop_transfer(s, FD_SR0_ABNTERM, FD_SR1_EC, 0);
}

// ---- Transfers ----

int fdctrl_transfer_handler(void *opaque, int nchan, int dma_pos, int dma_len);

// Starts the READ, WRITE, SCAN and VERIFY commands. The FIFO holds the opcode, drive, track, head,
// sector, size code and EOT, a byte not used here, and a length used with size code 0. After a
// seek and a rate check the transfer goes to the DMA controller or, failing that, through the
// FIFO.
void fdctrl_start_transfer(FDCtrl *s, int direction)
{
    const uint8_t *p = s->fifo;
    set_cur_drv(s, p[1]);
    FDrive *cur = get_cur_drv(s);
    // Copied out because p points into the FIFO, which the result bytes overwrite when the command
    // is refused.
    uint8_t kt = p[2], kh = p[3], ks = p[4];
    switch (fd_seek(cur, kh, kt, ks)) {
    case 2:
        fdctrl_stop_at(s, FD_SR0_ABNTERM, 0, kt, kh, ks);
        return;
    case 3:
        fdctrl_stop_at(s, FD_SR0_ABNTERM, FD_SR1_EC, kt, kh, ks);
        return;
    case 1:
        s->status0 |= FD_SR0_SEEK;
        break;
    default:
        break;
    }
    // A medium formatted for another rate cannot be read by the drive, so the command ends with
    // the missing address mark bit.
    if (s->check_media_rate && (s->dsr & FD_DSR_DRATEMASK) != cur->media_rate) {
        fd_guest_error("fdc: data rate %d does not fit the medium's %d\n",
                       s->dsr & FD_DSR_DRATEMASK, cur->media_rate);
        fdctrl_stop_at(s, FD_SR0_ABNTERM, FD_SR1_MA, kt, kh, ks);
        return;
    }

    s->data_dir = uint8_t(direction);
    s->data_pos = 0;
    // The opcode's top bit asks for a multi-track transfer.
    s->data_state = uint8_t((s->data_state & ~FD_STATE_MULTI) | ((p[0] & 0x80) ? 1 : 0));
    // Size code 0 means that the last parameter gives the byte count.
    if (p[5] == 0) {
        s->data_len = p[8];
    } else {
        // Start sector to EOT, both included: sectors 1 to 18 give 18, and a multi-track command
        // adds the 18 of head 1 for 36.
        int64_t sectors = int64_t(p[6]) - ks + 1;
        // Multi-track goes on to head 1 only from head 0.
        if ((p[0] & 0x80) && kh == 0 && (cur->flags & FDISK_DBL_SIDES)) {
            sectors += p[6];
        }
        // The size code is capped at 7, which is 128 << 7 = 16384 bytes. With code 2, 36 sectors
        // make 512 * 36 = 18432 bytes.
        s->data_len = uint32_t(int64_t(128 << std::min<int>(p[5], 7)) * sectors);
    }
    s->eot = p[6];

    // A channel may exist with DMA switched off by DOR or SPECIFY; then the transfer uses the
    // FIFO.
    if ((s->dor & FD_DOR_DMAEN) && s->dma) {
        IsaDmaClass *k = dma_class(s);
        IsaDmaTransferMode mode = k->get_transfer_mode(s->dma, s->dma_chann);
        bool fits;
        switch (direction) {
        case FD_DIR_SCANE:
        case FD_DIR_SCANL:
        case FD_DIR_SCANH:
            fits = mode == ISADMA_TRANSFER_VERIFY;
            break;
        case FD_DIR_WRITE:
            // DMA modes are named from the memory's side: writing the diskette reads guest memory,
            // and reading the diskette writes it.
            fits = mode == ISADMA_TRANSFER_READ;
            break;
        case FD_DIR_READ:
            fits = mode == ISADMA_TRANSFER_WRITE;
            break;
        default:
            fits = true;
            break;
        }
        if (fits) {
            // The transfer handler takes a set RQM to mean that no DMA transfer is under way, so
            // it is cleared before the handler can run.
            s->msr &= uint8_t(~FD_MSR_RQM);
            // A verify moves no data through memory, so it runs to its end here without waiting
            // for the DMA controller.
            if (direction == FD_DIR_VERIFY) {
                fdctrl_transfer_handler(s, s->dma_chann, 0, int(s->data_len));
                return;
            }
            // Raises the request line; the DMA controller then calls fdctrl_transfer_handler.
            k->hold_DREQ(s->dma, s->dma_chann);
            k->schedule(s->dma);
            return;
        }
        // The mismatch is logged and the transfer goes on through the FIFO instead.
        fd_guest_error("fdc: DMA channel %d in mode %d does not fit direction %d\n", s->dma_chann,
                       int(mode), direction);
    }
    // The guest now moves each byte itself, and the interrupt tells it to begin.
    s->msr |= FD_MSR_NONDMA | FD_MSR_RQM;
    if (direction != FD_DIR_WRITE) {
        s->msr |= FD_MSR_DIO;
    }
    fdctrl_raise_irq(s);
}

// Called by the DMA controller, or directly for VERIFY. It moves data sector by sector, using the
// FIFO as the sector buffer, until the shorter of the DMA length and the command's length is
// reached. A single call finishes the command, whatever its outcome.
int fdctrl_transfer_handler(void *opaque, int nchan, int dma_pos, int dma_len)
{
    FDCtrl *s = static_cast<FDCtrl *>(opaque);
    // No DMA transfer is running, so nothing is consumed.
    if (s->msr & FD_MSR_RQM) {
        return 0;
    }
    FDrive *cur = get_cur_drv(s);
    // A negative DMA length counts as 0, and neither side's limit is exceeded.
    uint32_t len = std::min(uint32_t(std::max(dma_len, 0)), s->data_len);
    // The guest can select an empty slot between the start of the command and this call.
    if (!cur->blk) {
        fdctrl_stop_transfer(
            s, s->data_dir == FD_DIR_WRITE ? FD_SR0_ABNTERM | FD_SR0_SEEK : FD_SR0_ABNTERM, 0, 0);
        return 0;
    }
    IsaDmaClass *k = dma_class(s);
    // A scan starts out as not satisfied and changes this on a hit; other transfers report 0.
    uint8_t status2 = (s->data_dir >= FD_DIR_SCANE && s->data_dir <= FD_DIR_SCANH) ? FD_SR2_SNS : 0;
    uint32_t start = s->data_pos;
    uint32_t rel = s->data_pos % FD_SECTOR_LEN;
    bool cut_short = false;
    while (s->data_pos < len) {
        // Each step stops at a sector boundary. With 512-byte sectors, 700 bytes are moved as 512
        // and then 188.
        uint32_t n = std::min(len - s->data_pos, FD_SECTOR_LEN - rel);
        // A write that covers the whole sector needs no old data. A partial one reads the sector
        // first, so that the bytes it does not cover survive the write.
        bool whole_write = s->data_dir == FD_DIR_WRITE && rel == 0 && n == FD_SECTOR_LEN;
        if (!whole_write && fd_read_sector(cur, s->fifo) == SectorIo::failed) {
            fdctrl_stop_data_error(s);
            return int(s->data_pos - start);
        }
        bool hit = false;
        switch (s->data_dir) {
        case FD_DIR_READ:
            k->write_memory(s->dma, nchan, s->fifo + rel, int(s->data_pos), int(n));
            break;
        case FD_DIR_WRITE:
            // Tested before guest memory is read, so a write-protected medium is never written.
            if (cur->ro) {
                fdctrl_stop_transfer(s, FD_SR0_ABNTERM | FD_SR0_SEEK, FD_SR1_NW, 0);
                return int(n);
            }
            k->read_memory(s->dma, nchan, s->fifo + rel, int(s->data_pos), int(n));
            if (fd_write_sector(cur, s->fifo) == SectorIo::failed) {
                fd_guest_error("fdc: writing sector %u failed\n", fd_sector(cur));
                fdctrl_stop_transfer(s, FD_SR0_ABNTERM | FD_SR0_SEEK, 0, 0);
                return int(n);
            }
            break;
        case FD_DIR_VERIFY:
            break;
        default: {
            // The FIFO already holds the diskette's sector, so the guest's data needs a buffer of
            // its own for the comparison.
            uint8_t tmpbuf[FD_SECTOR_LEN];
            k->read_memory(s->dma, nchan, tmpbuf, int(s->data_pos), int(n));
            int ret = memcmp(tmpbuf, s->fifo + rel, n);
            if (ret == 0) {
                status2 = FD_SR2_SEH;
                hit = true;
            } else if ((ret < 0 && s->data_dir == FD_DIR_SCANL) ||
                       (ret > 0 && s->data_dir == FD_DIR_SCANH)) {
                status2 = 0;
                hit = true;
            }
            break;
        }
        }
        // Leaves before the position moves on, so the result names the sector that matched.
        if (hit) {
            break;
        }
        s->data_pos += n;
        rel = s->data_pos % FD_SECTOR_LEN;
        if (rel == 0) {
            NextSector next = fdctrl_seek_to_next_sect(s);
            if (next != NextSector::next) {
                // Running out of sectors is an error if bytes are still wanted; ending exactly at
                // the count is not.
                cut_short = s->data_pos < len;
                break;
            }
        }
    }
    // Taken before the stop, which resets data_pos and data_len for the result phase.
    uint32_t moved = s->data_pos - start;
    s->data_len -= moved;
    if (cut_short) {
        fdctrl_stop_cut_short(s);
    } else {
        fdctrl_stop_transfer(s, 0, 0, status2);
    }
    return int(moved);
}

// ---- Commands ----

void fdctrl_unimplemented(FDCtrl *s, int)
{
    if (zyva_log_mask_has(LOG_UNIMP)) {
        zyva_log("fdc: unimplemented command 0x%02x\n", s->fifo[0]);
    }
    // A single result byte. The catch-all row takes no parameters, so an unknown opcode is
    // answered as soon as it is written.
    s->fifo[0] = FD_SR0_INVCMD;
    fdctrl_to_result_phase(s, 1);
}

// The deleted-data commands take their eight parameters and then end abnormally without moving
// data.
void fdctrl_start_transfer_del(FDCtrl *s, int)
{
    if (zyva_log_mask_has(LOG_UNIMP)) {
        zyva_log("fdctrl_start_transfer_del() unimplemented\n");
    }
    fdctrl_stop_transfer(s, FD_SR0_ABNTERM | FD_SR0_SEEK, 0, 0);
}

// Returns with the command unfinished: the phase stays at execution and RQM stays clear, so the
// guest has to wait until fdctrl_result_timer delivers the result.
void fdctrl_handle_readid(FDCtrl *s, int)
{
    FDrive *cur = get_cur_drv(s);
    // Bit 2 of the parameter selects the head.
    cur->head = (s->fifo[1] >> 2) & 1;
    timer_mod(s->result_timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + FD_READ_ID_DELAY_NS);
}

// Finishes READ ID. The medium is checked again because it may have been removed during the delay.
void fdctrl_result_timer(void *opaque)
{
    FDCtrl *s = static_cast<FDCtrl *>(opaque);
    FDrive *cur = get_cur_drv(s);
    // The next sector id passes under the head.
    if (!cur->blk || !blk_is_inserted(cur->blk)) {
        fdctrl_stop_transfer(s, FD_SR0_ABNTERM, FD_SR1_MA, 0);
        return;
    }
    // Sector numbers run from 1 to last_sect and wrap: on an 18-sector track 5 becomes 6 and 18
    // becomes 1. The test keeps the modulo from dividing by zero.
    if (cur->last_sect != 0) {
        cur->sect = uint8_t(cur->sect % cur->last_sect + 1);
    }
    if (s->check_media_rate && (s->dsr & FD_DSR_DRATEMASK) != cur->media_rate) {
        fdctrl_stop_transfer(s, FD_SR0_ABNTERM, FD_SR1_MA, 0);
        return;
    }
    fdctrl_stop_transfer(s, 0, 0, 0);
}

void fdctrl_handle_lock(FDCtrl *s, int)
{
    // One table row serves both forms, told apart by the top bit: 0x94 locks and answers 0x10,
    // 0x14 unlocks and answers 0.
    s->lock = (s->fifo[0] & 0x80) ? 1 : 0;
    s->fifo[0] = uint8_t(s->lock << 4);
    fdctrl_to_result_phase(s, 1);
}

// Copies the registers into ten result bytes. The two track bytes follow the guest's drive
// numbers, so they change places when BOOTSEL is set.
void fdctrl_handle_dumpreg(FDCtrl *s, int)
{
    FDrive *cur = get_cur_drv(s);
    s->fifo[0] = get_drv(s, 0)->track;
    s->fifo[1] = get_drv(s, 1)->track;
    s->fifo[2] = 0;
    s->fifo[3] = 0;
    s->fifo[4] = s->timer0;
    s->fifo[5] = uint8_t((s->timer1 << 1) | ((s->dor & FD_DOR_DMAEN) ? 1 : 0));
    s->fifo[6] = cur->last_sect;
    // The lock sits in bit 7 and the perpendicular bits from bit 2 up, the same packing that SAVE
    // and RESTORE use.
    s->fifo[7] = uint8_t((s->lock << 7) | (cur->perpendicular << 2));
    s->fifo[8] = s->config;
    s->fifo[9] = s->precomp_trk;
    fdctrl_to_result_phase(s, 10);
}

void fdctrl_handle_version(FDCtrl *s, int)
{
    s->fifo[0] = s->version;
    fdctrl_to_result_phase(s, 1);
}

void fdctrl_handle_partid(FDCtrl *s, int)
{
    s->fifo[0] = 0x41;
    fdctrl_to_result_phase(s, 1);
}

// Takes back what SAVE returned. The opcode fills byte 0, so each value stands one place later
// than in SAVE's result: the first track is f[2] there and p[3] here.
void fdctrl_handle_restore(FDCtrl *s, int)
{
    FDrive *cur = get_cur_drv(s);
    const uint8_t *p = s->fifo;
    // Stored directly instead of through fd_seek, so the disk-change flag keeps its value.
    get_drv(s, 0)->track = p[3];
    get_drv(s, 1)->track = p[4];
    s->timer0 = p[7];
    s->timer1 = p[8];
    cur->last_sect = p[9];
    s->lock = p[10] >> 7;
    // Undoes the packing: with lock 1 and perpendicular 2 the byte is 0x88, and (0x88 >> 2) & 0x0f
    // = 2.
    cur->perpendicular = (p[10] >> 2) & 0x0f;
    s->config = p[11];
    s->precomp_trk = p[12];
    s->pwrd = p[13];
    fdctrl_to_command_phase(s);
}

// Returns 15 bytes in the layout RESTORE reads. Changing a position here means changing it there
// too.
void fdctrl_handle_save(FDCtrl *s, int)
{
    FDrive *cur = get_cur_drv(s);
    uint8_t *f = s->fifo;
    f[0] = 0;
    f[1] = 0;
    f[2] = get_drv(s, 0)->track;
    f[3] = get_drv(s, 1)->track;
    f[4] = 0;
    f[5] = 0;
    f[6] = s->timer0;
    f[7] = s->timer1;
    f[8] = cur->last_sect;
    f[9] = uint8_t((s->lock << 7) | (cur->perpendicular << 2));
    f[10] = s->config;
    f[11] = s->precomp_trk;
    f[12] = s->pwrd;
    f[13] = 0;
    f[14] = 0;
    fdctrl_to_result_phase(s, 15);
}

// Writes nothing to the image. It takes over the guest's sectors per track and ends normally at
// once.
void fdctrl_handle_format_track(FDCtrl *s, int)
{
    set_cur_drv(s, s->fifo[1]);
    FDrive *cur = get_cur_drv(s);
    s->data_state = uint8_t((s->data_state & ~FD_STATE_MULTI) | ((s->fifo[0] & 0x80) ? 1 : 0));
    s->data_state &= uint8_t(~FD_STATE_FORMAT);
    // Later seeks and offsets use this count until the geometry is picked again, for example after
    // a change of medium.
    cur->last_sect = s->fifo[3];
    fdctrl_stop_transfer(s, 0, 0, 0);
}

void fdctrl_handle_specify(FDCtrl *s, int)
{
    s->timer0 = s->fifo[1] >> 4;
    s->timer1 = s->fifo[2] >> 1;
    // Bit 0 of the second parameter turns DMA off when set, which changes the same DOR bit that
    // the guest can write directly.
    if (s->fifo[2] & 1) {
        s->dor &= uint8_t(~FD_DOR_DMAEN);
    } else {
        s->dor |= FD_DOR_DMAEN;
    }
    fdctrl_to_command_phase(s);
}

// Answers with one byte and no interrupt. A read-only drive 0 on track 0 and head 0 gives 0x40 +
// 0x10 + 0x28 = 0x78.
void fdctrl_handle_sense_drive_status(FDCtrl *s, int)
{
    set_cur_drv(s, s->fifo[1]);
    FDrive *cur = get_cur_drv(s);
    cur->head = (s->fifo[1] >> 2) & 1;
    s->fifo[0] = uint8_t((cur->ro << 6) | (cur->track == 0 ? 0x10 : 0) | (cur->head << 2) |
                         s->cur_drv | 0x28);
    fdctrl_to_result_phase(s, 1);
}

// Has no result bytes. The guest learns the outcome from the interrupt and a following SENSE
// INTERRUPT STATUS, even when no medium is present.
void fdctrl_handle_recalibrate(FDCtrl *s, int)
{
    set_cur_drv(s, s->fifo[1]);
    FDrive *cur = get_cur_drv(s);
    fd_recalibrate(cur);
    fdctrl_to_command_phase(s);
    // Set before the interrupt, so that the status is complete when the guest asks for it.
    s->status0 |= FD_SR0_SEEK;
    fdctrl_raise_irq(s);
}

// Reports why the last interrupt came. The four reports owed after a reset come first, then a
// pending interrupt; with neither, the command counts as invalid and returns one byte.
void fdctrl_handle_sense_interrupt_status(FDCtrl *s, int)
{
    FDrive *cur = get_cur_drv(s);
    if (s->reset_sensei > 0) {
        // reset_sensei runs from 4 down to 1, which gives 0xc0, 0xc1, 0xc2 and 0xc3: one status
        // for each of four drive numbers.
        s->fifo[0] = uint8_t(FD_SR0_RDYCHG + 4 - s->reset_sensei);
        s->reset_sensei--;
    } else if (!(s->sra & FD_SRA_INTPEND)) {
        s->fifo[0] = FD_SR0_INVCMD;
        fdctrl_to_result_phase(s, 1);
        return;
    } else {
        s->fifo[0] = uint8_t((s->status0 & ~0x07) | s->cur_drv);
    }
    s->fifo[1] = cur->track;
    fdctrl_to_result_phase(s, 2);
    // Lowers the line once the status is in the FIFO. It zeroes status0, so the assignment below
    // has to follow it.
    fdctrl_reset_irq(s);
    s->status0 = FD_SR0_RDYCHG;
}

// Common end of the three seek commands. Head and sector are kept and fd_seek's result is not
// used: an unreachable track leaves the head in place and still raises the interrupt.
void fdctrl_seek_to(FDCtrl *s, FDrive *cur, int track)
{
    fdctrl_to_command_phase(s);
    fd_seek(cur, cur->head, track, cur->sect);
    s->status0 |= FD_SR0_SEEK;
    fdctrl_raise_irq(s);
}

void fdctrl_handle_seek(FDCtrl *s, int)
{
    set_cur_drv(s, s->fifo[1]);
    fdctrl_seek_to(s, get_cur_drv(s), s->fifo[2]);
}

void fdctrl_handle_perpendicular_mode(FDCtrl *s, int)
{
    // Without the top bit the command leaves the setting as it is.
    if (s->fifo[1] & 0x80) {
        get_cur_drv(s)->perpendicular = s->fifo[1] & 0x07;
    }
    fdctrl_to_command_phase(s);
}

void fdctrl_handle_configure(FDCtrl *s, int)
{
    s->config = s->fifo[2];
    s->precomp_trk = s->fifo[3];
    fdctrl_to_command_phase(s);
}

// Stores the mode and returns it as the single result byte; it does not stop the controller.
void fdctrl_handle_powerdown_mode(FDCtrl *s, int)
{
    s->pwrd = s->fifo[1];
    s->fifo[0] = s->fifo[1];
    fdctrl_to_result_phase(s, 1);
}

// Accepted without effect, so that guests which send it can carry on.
void fdctrl_handle_option(FDCtrl *s, int)
{
    fdctrl_to_command_phase(s);
}

void fdctrl_handle_drive_specification_command(FDCtrl *s, int)
{
    // The last of the five parameters says how the command ends: bit 7 marks the list as complete
    // and bit 6 asks for the four result bytes.
    uint8_t last = s->fifo[5];
    if (!(last & 0x80)) {
        // Waits for more specification bytes until a reset.
        return;
    }
    if (last & 0x40) {
        s->fifo[0] = s->fifo[1];
        s->fifo[2] = 0;
        s->fifo[3] = 0;
        fdctrl_to_result_phase(s, 4);
        return;
    }
    fdctrl_to_command_phase(s);
}

void fdctrl_handle_relative_seek_out(FDCtrl *s, int)
{
    set_cur_drv(s, s->fifo[1]);
    FDrive *cur = get_cur_drv(s);
    // Stops at track 0: from track 5, a step of 3 gives 2 and a step of 10 gives 0.
    int track = s->fifo[2] > cur->track ? 0 : cur->track - s->fifo[2];
    fdctrl_seek_to(s, cur, track);
}

void fdctrl_handle_relative_seek_in(FDCtrl *s, int)
{
    set_cur_drv(s, s->fifo[1]);
    FDrive *cur = get_cur_drv(s);
    int track = cur->track + s->fifo[2];
    // Stops at the last formatted track: with 80 tracks, 75 + 10 = 85 becomes 79.
    if (track >= cur->max_track) {
        track = cur->max_track - 1;
    }
    fdctrl_seek_to(s, cur, track);
}

// One row of the command table. An opcode belongs to the row if opcode & mask equals value; the
// bits outside the mask are options the handler reads from the FIFO.
struct FDCtrlCommand {
    uint8_t value;
    uint8_t mask;
    const char *name;
    // Bytes that follow the opcode. The handler runs when the last one has arrived.
    int parameters;
    // Called in the execution phase. It has to start a transfer, arm the timer or move to another
    // phase, or the guest waits until a reset.
    void (*handler)(FDCtrl *s, int direction);
    int direction;
};

// The first matching row wins, so exact rows come before broader ones. 0x45 & 0x3f is 0x05 and
// finds "WRITE", while 0x25 fails that mask and is caught by the 0x1f row near the end. The last
// row has mask 0 and matches any byte, so it must stay last.
constexpr FDCtrlCommand handlers[] = {
    {0x06, 0x1f, "READ", 8, fdctrl_start_transfer, FD_DIR_READ},
    {0x05, 0x3f, "WRITE", 8, fdctrl_start_transfer, FD_DIR_WRITE},
    {0x0f, 0xff, "SEEK", 2, fdctrl_handle_seek, 0},
    {0x08, 0xff, "SENSE INTERRUPT STATUS", 0, fdctrl_handle_sense_interrupt_status, 0},
    {0x07, 0xff, "RECALIBRATE", 1, fdctrl_handle_recalibrate, 0},
    {0x0d, 0xbf, "FORMAT TRACK", 5, fdctrl_handle_format_track, 0},
    {0x02, 0xbf, "READ TRACK", 8, fdctrl_start_transfer, FD_DIR_READ},
    {0x4e, 0xff, "RESTORE", 17, fdctrl_handle_restore, 0},
    {0x2e, 0xff, "SAVE", 0, fdctrl_handle_save, 0},
    {0x0c, 0x1f, "READ DELETED DATA", 8, fdctrl_start_transfer_del, FD_DIR_READ},
    {0x11, 0x1f, "SCAN EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANE},
    {0x16, 0x1f, "VERIFY", 8, fdctrl_start_transfer, FD_DIR_VERIFY},
    {0x19, 0x1f, "SCAN LOW OR EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANL},
    {0x1d, 0x1f, "SCAN HIGH OR EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANH},
    {0x09, 0x3f, "WRITE DELETED DATA", 8, fdctrl_start_transfer_del, FD_DIR_WRITE},
    {0x0a, 0xbf, "READ ID", 1, fdctrl_handle_readid, 0},
    {0x03, 0xff, "SPECIFY", 2, fdctrl_handle_specify, 0},
    {0x04, 0xff, "SENSE DRIVE STATUS", 1, fdctrl_handle_sense_drive_status, 0},
    {0x12, 0xff, "PERPENDICULAR MODE", 1, fdctrl_handle_perpendicular_mode, 0},
    {0x13, 0xff, "CONFIGURE", 3, fdctrl_handle_configure, 0},
    {0x17, 0xff, "POWERDOWN MODE", 2, fdctrl_handle_powerdown_mode, 0},
    {0x33, 0xff, "OPTION", 1, fdctrl_handle_option, 0},
    {0x8e, 0xff, "DRIVE SPECIFICATION COMMAND", 5, fdctrl_handle_drive_specification_command, 0},
    {0x8f, 0xff, "RELATIVE SEEK OUT", 2, fdctrl_handle_relative_seek_out, 0},
    {0xcd, 0xff, "FORMAT AND WRITE", 10, fdctrl_unimplemented, 0},
    {0xcf, 0xff, "RELATIVE SEEK IN", 2, fdctrl_handle_relative_seek_in, 0},
    {0x14, 0x7f, "LOCK", 0, fdctrl_handle_lock, 0},
    {0x0e, 0xff, "DUMPREG", 0, fdctrl_handle_dumpreg, 0},
    {0x10, 0xff, "VERSION", 0, fdctrl_handle_version, 0},
    {0x18, 0xff, "PART ID", 0, fdctrl_handle_partid, 0},
    {0x05, 0x1f, "WRITE (BeOS)", 8, fdctrl_start_transfer, FD_DIR_WRITE},
    {0x00, 0x00, "unknown", 0, fdctrl_unimplemented, 0},
};

// The earliest matching row of each command byte.
struct CommandIndex {
    // Filled for all 256 opcodes thanks to the catch-all row; the table is short enough for a row
    // number to fit a byte.
    uint8_t row[256];
};

constexpr CommandIndex build_command_index()
{
    CommandIndex idx{};
    // Walks from the last row to the first, so that an earlier row overwrites a later one and ends
    // up as the match.
    for (int i = int(ARRAY_SIZE(handlers)) - 1; i >= 0; i--) {
        for (int b = 0; b < 256; b++) {
            if ((b & handlers[i].mask) == handlers[i].value) {
                idx.row[b] = uint8_t(i);
            }
        }
    }
    return idx;
}

constexpr CommandIndex command_index = build_command_index();
// Checked when compiling: LOCK is found with its top bit set, and an unassigned opcode reaches the
// catch-all row.
static_assert(handlers[command_index.row[0x94]].handler == fdctrl_handle_lock);
static_assert(handlers[command_index.row[0x01]].handler == fdctrl_unimplemented);

const FDCtrlCommand &get_command(uint8_t cmd)
{
    return handlers[command_index.row[cmd]];
}

// ---- Registers ----

uint32_t fdctrl_read_data(FDCtrl *s)
{
    s->dsr &= uint8_t(~FD_DSR_PWRDOWN);
    // The guest may read when the FIFO is ready and points its way. Otherwise it gets 0 and no
    // position moves.
    if (!(s->msr & FD_MSR_RQM) || !(s->msr & FD_MSR_DIO)) {
        fd_guest_error("fdc: FIFO read while the controller is not ready\n");
        return 0;
    }
    uint32_t pos = s->data_pos % FD_SECTOR_LEN;
    switch (s->phase) {
    // A READ without DMA. Each sector is loaded when its first byte is asked for.
    case FD_PHASE_EXECUTION: {
        FDrive *cur = get_cur_drv(s);
        if (pos == 0) {
            // The last sector's end found that another one follows.
            if (s->data_pos != 0) {
                fdctrl_seek_to_next_sect(s);
            }
            if (fd_read_sector(cur, s->fifo) == SectorIo::failed) {
                fdctrl_stop_data_error(s);
                return 0;
            }
        }
        // Taken now, because ending the transfer puts the result bytes over the same buffer.
        uint8_t value = s->fifo[pos];
        if (++s->data_pos == s->data_len) {
            s->msr &= uint8_t(~FD_MSR_RQM);
            // As by DMA, a transfer that ends with a whole sector names the
            // one after it: the next cylinder's first at EOT.
            if (s->data_pos % FD_SECTOR_LEN == 0) {
                fdctrl_seek_to_next_sect(s);
            }
            fdctrl_stop_transfer(s, 0, 0, 0);
        } else if (pos == FD_SECTOR_LEN - 1 && fdctrl_next_sector(s) != NextSector::next) {
            s->msr &= uint8_t(~FD_MSR_RQM);
            fdctrl_stop_cut_short(s);
        }
        return value;
    }
    case FD_PHASE_RESULT: {
        uint8_t value = s->fifo[pos];
        // The last result byte opens the command phase again and lowers the interrupt line, so the
        // guest needs no further acknowledgement.
        if (++s->data_pos == s->data_len) {
            s->msr &= uint8_t(~FD_MSR_RQM);
            fdctrl_to_command_phase(s);
            fdctrl_reset_irq(s);
        }
        return value;
    }
    default:
        return s->fifo[pos];
    }
}

// One byte of a non-DMA WRITE.
void fdctrl_write_sector_byte(FDCtrl *s, uint32_t pos, uint8_t value)
{
    FDrive *cur = get_cur_drv(s);
    // A sector the transfer ends inside keeps its tail.
    if (pos == 0 && s->data_len - s->data_pos < FD_SECTOR_LEN &&
        fd_read_sector(cur, s->fifo) == SectorIo::failed) {
        fdctrl_stop_data_error(s);
        return;
    }
    // Bytes collect in the FIFO and reach the image when the sector is full or the transfer's last
    // byte has come.
    s->fifo[pos] = value;
    if (++s->data_pos == s->data_len) {
        s->msr &= uint8_t(~FD_MSR_RQM);
    }
    // Remembered here, since the calls below may reset data_pos and data_len.
    bool last = s->data_pos == s->data_len;
    if (pos != FD_SECTOR_LEN - 1 && !last) {
        return;
    }
    // A read-only medium is refused before the write is tried; the NW bit tells this case from a
    // host failure.
    if (cur->ro || fd_write_sector(cur, s->fifo) == SectorIo::failed) {
        fd_guest_error("fdc: writing sector %u failed\n", fd_sector(cur));
        fdctrl_stop_transfer(s, FD_SR0_ABNTERM | FD_SR0_SEEK, cur->ro ? FD_SR1_NW : 0, 0);
        return;
    }
    // Moves on before the stop, so that the result names the position after the transfer.
    NextSector next = fdctrl_seek_to_next_sect(s);
    if (last) {
        fdctrl_stop_transfer(s, 0, 0, 0);
    } else if (next != NextSector::next) {
        s->msr &= uint8_t(~FD_MSR_RQM);
        fdctrl_stop_cut_short(s);
    }
}

// Takes one byte from the guest: data of a running WRITE, or the next byte of a command. The last
// byte of a command starts its handler.
void fdctrl_write_data(FDCtrl *s, uint8_t value)
{
    // Held in reset, the controller drops the byte.
    if (!(s->dor & FD_DOR_NRESET)) {
        fd_guest_error("fdc: FIFO write 0x%02x in the reset state\n", value);
        return;
    }
    if (!(s->msr & FD_MSR_RQM) || (s->msr & FD_MSR_DIO)) {
        fd_guest_error("fdc: FIFO write 0x%02x while the controller is not ready\n", value);
        return;
    }
    s->dsr &= uint8_t(~FD_DSR_PWRDOWN);
    uint32_t pos = s->data_pos % FD_SECTOR_LEN;
    if (s->phase == FD_PHASE_EXECUTION) {
        fdctrl_write_sector_byte(s, pos, value);
        return;
    }
    if (s->phase != FD_PHASE_COMMAND) {
        return;
    }
    s->fifo[pos] = value;
    // The FIFO closes when the expected count is reached. After an opcode with parameters it is
    // opened again just below.
    if (++s->data_pos == s->data_len) {
        s->msr &= uint8_t(~FD_MSR_RQM);
    }
    if (pos == 0) {
        const FDCtrlCommand &cmd = get_command(value);
        // The opcode counts as well: SEEK with two parameters makes data_len 3. A command without
        // parameters keeps 1, which data_pos has already reached, so its handler runs in this same
        // call.
        s->data_len = uint32_t(cmd.parameters + 1);
        if (cmd.parameters) {
            s->msr |= FD_MSR_RQM;
        }
        s->msr |= FD_MSR_CMDBUSY;
    }
    if (s->data_pos == s->data_len) {
        const FDCtrlCommand &cmd = get_command(s->fifo[0]);
        // Set before the handler runs, since most handlers replace it with the result or command
        // phase; a transfer stays in it.
        s->phase = FD_PHASE_EXECUTION;
        cmd.handler(s, cmd.direction);
    }
}

// Mirrors the motor and select bits in SRB, runs the reset on the rising edge of NRESET, then
// takes over the new value.
void fdctrl_write_dor(FDCtrl *s, uint8_t value)
{
    s->srb = uint8_t((s->srb & ~(FD_SRB_MTR0 | FD_SRB_MTR1 | FD_SRB_DR0)) |
                     ((value & FD_DOR_MOTEN0) ? FD_SRB_MTR0 : 0) |
                     ((value & FD_DOR_MOTEN1) ? FD_SRB_MTR1 : 0) |
                     ((value & FD_DOR_SELMASK) ? FD_SRB_DR0 : 0));
    if (!(s->dor & FD_DOR_NRESET) && (value & FD_DOR_NRESET)) {
        fdctrl_reset(s, true);
        s->dsr &= uint8_t(~FD_DSR_PWRDOWN);
    }
    // After the reset, which selects drive 0 and rewrites DOR; done earlier, the guest's choice
    // would be lost.
    set_cur_drv(s, value & FD_DOR_SELMASK);
    s->dor = value;
}

void fdctrl_write_dsr(FDCtrl *s, uint8_t value)
{
    // Ignored while DOR holds the controller in reset.
    if (!(s->dor & FD_DOR_NRESET)) {
        return;
    }
    // This reset ends by itself: NRESET is set again before the write returns.
    if (value & FD_DSR_SWRESET) {
        s->dor &= uint8_t(~FD_DOR_NRESET);
        fdctrl_reset(s, true);
        s->dor |= FD_DOR_NRESET;
    }
    if (value & FD_DSR_PWRDOWN) {
        fdctrl_reset(s, true);
    }
    // Stored last. The low two bits are the data rate that transfers compare with the medium's.
    s->dsr = value;
}

// Reads of MSR and the FIFO change state; the other registers can be read without effect.
uint32_t fdctrl_read(FDCtrl *s, uint32_t reg)
{
    switch (reg) {
    case FD_REG_SRA:
        return s->sra;
    case FD_REG_SRB:
        return s->srb;
    case FD_REG_DOR:
        // The selected drive is kept apart in cur_drv and merged in here.
        return s->dor | s->cur_drv;
    case FD_REG_TDR:
        return s->tdr;
    case FD_REG_MSR: {
        // The status returned is the one from before the side effects, which end power-down and
        // mark the controller as out of reset.
        uint32_t v = s->msr;
        s->dsr &= uint8_t(~FD_DSR_PWRDOWN);
        s->dor |= FD_DOR_NRESET;
        return v;
    }
    case FD_REG_FIFO:
        return fdctrl_read_data(s);
    case FD_REG_DIR:
        // Stays set from a medium change until a seek to another track.
        return get_cur_drv(s)->media_changed ? FD_DIR_DSKCHG : 0;
    default:
        return UINT32_MAX;
    }
}

void fdctrl_write(FDCtrl *s, uint32_t reg, uint8_t value)
{
    switch (reg) {
    case FD_REG_DOR:
        fdctrl_write_dor(s, value);
        break;
    case FD_REG_TDR:
        if (s->dor & FD_DOR_NRESET) {
            // BOOTSEL is the one bit kept.
            s->tdr = value & FD_TDR_BOOTSEL;
        }
        break;
    case FD_REG_DSR:
        fdctrl_write_dsr(s, value);
        break;
    case FD_REG_FIFO:
        fdctrl_write_data(s, value);
        break;
    case FD_REG_CCR:
        if (s->dor & FD_DOR_NRESET) {
            // CCR and DSR share the rate bits; the other DSR bits stay as they are.
            s->dsr = uint8_t((s->dsr & ~FD_DSR_DRATEMASK) | (value & FD_DSR_DRATEMASK));
        }
        break;
    default:
        break;
    }
}

// ---- Saved state ----

uint8_t phase_from_msr(const FDCtrl *s)
{
    // A FIFO transfer has NONDMA set and a DMA transfer has RQM clear, so either one means
    // execution. Otherwise the FIFO's direction tells the result phase from the command phase.
    if ((s->msr & FD_MSR_NONDMA) || !(s->msr & FD_MSR_RQM)) {
        return FD_PHASE_EXECUTION;
    }
    return (s->msr & FD_MSR_DIO) ? FD_PHASE_RESULT : FD_PHASE_COMMAND;
}

int fdc_pre_save(void *opaque)
{
    FDCtrl *s = static_cast<FDCtrl *>(opaque);
    // The stream carries DOR with the drive number in its select bit; fdc_post_load splits them
    // again.
    s->dor_vmstate = s->dor | s->cur_drv;
    return 0;
}

int fdc_pre_load(void *opaque)
{
    // If the optional phase subsection does not arrive, this mark is still there after loading.
    static_cast<FDCtrl *>(opaque)->phase = FD_PHASE_RECONSTRUCT;
    return 0;
}

int fdc_post_load(void *opaque, int version_id)
{
    FDCtrl *s = static_cast<FDCtrl *>(opaque);
    // The stream may hold any values, so those that later code relies on are checked: known phase
    // and direction, at most four reset reports, and a position within the data length.
    if (s->phase > FD_PHASE_RESULT || s->data_dir > FD_DIR_VERIFY || s->reset_sensei < 0 ||
        s->reset_sensei > 4 || s->data_pos > s->data_len) {
        return -EINVAL;
    }
    set_cur_drv(s, s->dor_vmstate & FD_DOR_SELMASK);
    s->dor = s->dor_vmstate & uint8_t(~FD_DOR_SELMASK);
    if (s->phase == FD_PHASE_RECONSTRUCT) {
        // No phase was sent, so it follows from the loaded MSR.
        s->phase = phase_from_msr(s);
    }
    return 0;
}

bool fdc_reset_sensei_needed(void *opaque)
{
    return static_cast<FDCtrl *>(opaque)->reset_sensei != 0;
}

bool fdc_result_timer_needed(void *opaque)
{
    // A READ ID is waiting; without the timer the destination's guest would never get its result.
    return timer_pending(static_cast<FDCtrl *>(opaque)->result_timer);
}

bool fdc_phase_needed(void *opaque)
{
    FDCtrl *s = static_cast<FDCtrl *>(opaque);
    // Sent when the destination could not work the phase out from MSR by itself.
    return s->phase != phase_from_msr(s);
}

const VMStateField fdc_reset_sensei_fields[] = {
    VMSTATE_INT32(reset_sensei, FDCtrl),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_fdc_reset_sensei = {
    .name = "fdc/reset_sensei",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = fdc_reset_sensei_needed,
    .fields = fdc_reset_sensei_fields,
};

const VMStateField fdc_result_timer_fields[] = {
    VMSTATE_TIMER_PTR(result_timer, FDCtrl),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_fdc_result_timer = {
    .name = "fdc/result_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = fdc_result_timer_needed,
    .fields = fdc_result_timer_fields,
};

const VMStateField fdc_phase_fields[] = {
    VMSTATE_UINT8(phase, FDCtrl),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_fdc_phase = {
    .name = "fdc/phase",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = fdc_phase_needed,
    .fields = fdc_phase_fields,
};

// Order and widths here are the stream's format. num_floppies has to be equal on both sides, or
// loading fails.
const VMStateField fdc_fields[] = {
    VMSTATE_UINT8(sra, FDCtrl),
    VMSTATE_UINT8(srb, FDCtrl),
    VMSTATE_UINT8(dor_vmstate, FDCtrl),
    VMSTATE_UINT8(tdr, FDCtrl),
    VMSTATE_UINT8(dsr, FDCtrl),
    VMSTATE_UINT8(msr, FDCtrl),
    VMSTATE_UINT8(status0, FDCtrl),
    VMSTATE_UINT8(status1, FDCtrl),
    VMSTATE_UINT8(status2, FDCtrl),
    VMSTATE_UINT8_ARRAY(fifo, FDCtrl, FD_SECTOR_LEN),
    VMSTATE_UINT32(data_pos, FDCtrl),
    VMSTATE_UINT32(data_len, FDCtrl),
    VMSTATE_UINT8(data_state, FDCtrl),
    VMSTATE_UINT8(data_dir, FDCtrl),
    VMSTATE_UINT8(eot, FDCtrl),
    VMSTATE_UINT8(timer0, FDCtrl),
    VMSTATE_UINT8(timer1, FDCtrl),
    VMSTATE_UINT8(precomp_trk, FDCtrl),
    VMSTATE_UINT8(config, FDCtrl),
    VMSTATE_UINT8(lock, FDCtrl),
    VMSTATE_UINT8(pwrd, FDCtrl),
    VMSTATE_UINT8_EQUAL(num_floppies, FDCtrl, nullptr),
    VMSTATE_STRUCT_ARRAY(drives, FDCtrl, MAX_FD, 1, vmstate_fdrive, FDrive),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription *const fdc_subsections[] = {
    &vmstate_fdc_reset_sensei,
    &vmstate_fdc_result_timer,
    &vmstate_fdc_phase,
    nullptr,
};

} // namespace

// Shared by the ISA and system-bus devices, which embed it in their own descriptions.
const VMStateDescription vmstate_fdc_ctrl = {
    .name = "fdc",
    .version_id = 2,
    .minimum_version_id = 2,
    .pre_load = fdc_pre_load,
    .post_load = fdc_post_load,
    .pre_save = fdc_pre_save,
    .fields = fdc_fields,
    .subsections = fdc_subsections,
};

namespace {

// ---- Realize ----

void fdctrl_connect_drives(FDCtrl *s, Device *fdc_dev, Error **errp)
{
    // Creates a "floppy" device for each configured backend and sets up the other slots as empty.
    // It stops at the first error.
    for (int i = 0; i < MAX_FD; i++) {
        FDrive *drive = &s->drives[i];
        // An empty slot is saved and reset as a drive's is.
        drive->fdctrl = s;
        BlockBackend *blk = s->drive_props[i].blk;
        if (!blk) {
            fd_init(drive);
            fd_revalidate(drive);
            continue;
        }
        Device *dev = zdev_create(&s->bus.bus, TYPE_FLOPPY_DRIVE);
        // Slot and unit must agree, so that the drive claims the slot whose properties were used.
        zdev_prop_set_uint32(dev, "unit", uint32_t(i));
        zdev_prop_set_enum(dev, "drive-type", s->drive_props[i].type);
        // The backend moves from the controller's property to the drive's.
        blk_ref(blk);
        // The extra reference taken above keeps the backend alive between leaving the controller
        // and joining the drive.
        blk_detach_dev(blk, fdc_dev);
        s->drive_props[i].blk = nullptr;
        Error *local_err = nullptr;
        zdev_prop_set_drive(dev, "drive", blk, &local_err);
        // By now the drive holds the backend, or the attempt failed; either way the temporary
        // reference goes.
        blk_unref(blk);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
        object_property_set_bool(OBJECT(dev), true, "realized", &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
}

// Realize steps shared by the variants. The caller must have set dma_chann and, with a channel,
// dma.
void fdctrl_realize_common(Device *dev, FDCtrl *s, Error **errp)
{
    // pick_drive_type uses the fallback to replace auto, so auto here would leave the drive
    // without a type.
    if (s->fallback == FDC_DRIVE_TYPE_AUTO) {
        error_set_generic(errp, "Cannot choose a fallback FDrive type of 'auto'");
        return;
    }
    s->fifo_size = FD_SECTOR_LEN;
    // Must exist before any reset, which deletes a pending timeout from it.
    s->result_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, fdctrl_result_timer, s);
    s->version = 0x90;
    s->config = 0x60;
    s->num_floppies = MAX_FD;
    if (s->dma_chann != -1) {
        dma_class(s)->register_channel(s->dma, s->dma_chann, fdctrl_transfer_handler, s);
    }
    // The bus comes first, because the drives are created on it.
    floppy_bus_create(s, &s->bus, dev);
    fdctrl_connect_drives(s, dev, errp);
}

// ---- "isa-fdc" ----

constexpr uint32_t ISA_FDC_NO_DMA = UINT32_MAX;

// The ISA wrapper around the controller; the register callbacks get this whole struct, because
// they need iobase as well as state.
struct FDCtrlISABus {
    ISADevice parent_obj;
    uint32_t iobase;
    uint32_t irq;
    uint32_t dma;
    FDCtrl state;
    // Boot order of the two drives, reached through the properties added in the instance_init.
    int32_t bootindexA;
    int32_t bootindexB;
    PortioList portio_list;
};

FDCtrlISABus *isa_fdc(void *obj)
{
    return OBJECT_CHECK(FDCtrlISABus, obj, TYPE_ISA_FDC);
}

uint32_t isa_fdc_ioport_read(void *opaque, uint32_t addr)
{
    FDCtrlISABus *isa = static_cast<FDCtrlISABus *>(opaque);
    // Callbacks receive the absolute port: 0x3f5 with base 0x3f0 is register 5.
    return fdctrl_read(&isa->state, (addr - isa->iobase) & 7);
}

void isa_fdc_ioport_write(void *opaque, uint32_t addr, uint32_t value)
{
    FDCtrlISABus *isa = static_cast<FDCtrlISABus *>(opaque);
    fdctrl_write(&isa->state, (addr - isa->iobase) & 7, uint8_t(value));
}

// Claims offsets 1 to 5 and 7. Offset 6 is left free because on a PC that port belongs to the disk
// controller; offset 0 is not claimed either, so SRA cannot be read here.
const MemoryRegionPortio fdc_portio_list[] = {
    {1, 5, 1, isa_fdc_ioport_read, isa_fdc_ioport_write},
    {7, 1, 1, isa_fdc_ioport_read, isa_fdc_ioport_write},
    PORTIO_END_OF_LIST(),
};

// "dma" is a uint32 whose all-ones value means no channel; "-1" spells
// that value too, as the realize error offers it.
void isa_fdc_get_dma(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *field = static_cast<uint32_t *>(
        zdev_get_prop_ptr(DEVICE(obj), static_cast<const DeviceProperty *>(opaque)));
    visit_type_uint32(v, name, field, errp);
}

void isa_fdc_set_dma(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    Device *dev = DEVICE(obj);
    // The channel is registered at realize, so a later change would have no effect and is refused.
    if (dev->realized) {
        zdev_prop_set_after_realize(dev, name, errp);
        return;
    }
    // Read as a signed 64-bit number, so that both -1 and the full uint32 range can be told apart.
    // Whether the channel is 0 to 7 is checked at realize.
    int64_t value;
    if (!visit_type_int64(v, name, &value, errp)) {
        return;
    }
    if (value < -1 || value > int64_t(UINT32_MAX)) {
        error_set_generic(errp, "Parameter '%s' expects uint32_t or -1", name);
        return;
    }
    *static_cast<uint32_t *>(zdev_get_prop_ptr(dev, static_cast<const DeviceProperty *>(opaque))) =
        value == -1 ? ISA_FDC_NO_DMA : uint32_t(value);
}

// The class's own default: stored as it stands, no setter to fail.
void isa_fdc_dma_default(Object *obj, const DeviceProperty *prop)
{
    *static_cast<uint32_t *>(zdev_get_prop_ptr(DEVICE(obj), prop)) = uint32_t(prop->defval.u);
}

const DevicePropertyKind isa_fdc_dma_kind = {
    .name = "uint32",
    .description = "ISA DMA channel 0-7, or -1 for none",
    .set_default_value = isa_fdc_dma_default,
    .get = isa_fdc_get_dma,
    .set = isa_fdc_set_dma,
};

// The highest base whose window (ports base to base + 7) fits the I/O space.
constexpr uint32_t ISA_FDC_MAX_IOBASE = 0xfff8;

// Checks the properties before registering anything, then hands over to the common realize.
void isabus_fdc_realize(Device *dev, Error **errp)
{
    ISADevice *isadev = ISA_DEVICE(dev);
    FDCtrlISABus *isa = isa_fdc(dev);
    FDCtrl *s = &isa->state;

    // Base 0xfff8 still fits, as its last port is 0xfff8 + 7 = 0xffff.
    if (isa->iobase > ISA_FDC_MAX_IOBASE) {
        error_set_generic(errp, "isa-fdc: \"iobase\" 0x%x leaves no room for the 8 ports",
                          isa->iobase);
        return;
    }
    if (isa->irq >= uint32_t(ISA_NUM_IRQS)) {
        error_set_generic(errp, "isa-fdc: \"irq\" %u is not an ISA line (0-15)", isa->irq);
        return;
    }
    if (isa->dma != ISA_FDC_NO_DMA && isa->dma > 7) {
        error_set_generic(errp, "isa-fdc: \"dma\" %u is not a channel (0-7, or -1 for none)",
                          isa->dma);
        return;
    }
    // From here on -1 stands for no channel; the reset and the common realize test for it.
    s->dma_chann = isa->dma == ISA_FDC_NO_DMA ? -1 : int(isa->dma);
    if (s->dma_chann != -1) {
        // A bus without a DMA controller is an error here. The user can ask for "dma" -1 to do
        // without.
        s->dma = isa_get_dma(isa_bus_from_device(isadev), s->dma_chann);
        if (!s->dma) {
            error_set_generic(errp, "ISA controller does not support DMA");
            return;
        }
    }
    isa_register_portio_list(isadev, &isa->portio_list, uint16_t(isa->iobase), fdc_portio_list, isa,
                             "fdc");
    isa_init_irq(isadev, &s->irq, int(isa->irq));
    // Lets saved state be matched by the I/O base as instance id, from version 2 on.
    zdev_set_vmstate_alias_id(dev, int(isa->iobase), 2);
    fdctrl_realize_common(dev, s, errp);
}

// A machine reset, so no interrupt is raised.
void fdctrl_external_reset_isa(Device *d)
{
    fdctrl_reset(&isa_fdc(d)->state, false);
}

// The suffixes name the two drives below the controller in the firmware's device paths.
void isabus_fdc_instance_init(Object *obj)
{
    FDCtrlISABus *isa = isa_fdc(obj);
    device_add_bootindex_property(obj, &isa->bootindexA, "bootindexA", "/floppy@0", DEVICE(obj),
                                  nullptr);
    device_add_bootindex_property(obj, &isa->bootindexB, "bootindexB", "/floppy@1", DEVICE(obj),
                                  nullptr);
}

const VMStateField isa_fdc_fields[] = {
    VMSTATE_STRUCT(state, FDCtrlISABus, 0, vmstate_fdc_ctrl, FDCtrl),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_isa_fdc = {
    .name = "fdc",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = isa_fdc_fields,
};

// The defaults are the PC's usual floppy resources: ports from 0x3f0, IRQ 6, DMA 2. Unlike the
// system-bus variants, this one checks media rates and falls back to type 288.
const DeviceProperty isa_fdc_properties[] = {
    DEFINE_PROP_UINT32("iobase", FDCtrlISABus, iobase, 0x3f0),
    DEFINE_PROP_UINT32("irq", FDCtrlISABus, irq, 6),
    DEFINE_PROP_DEFAULT("dma", FDCtrlISABus, dma, 2, isa_fdc_dma_kind, uint32_t),
    DEFINE_PROP_DRIVE("driveA", FDCtrlISABus, state.drive_props[0].blk),
    DEFINE_PROP_DRIVE("driveB", FDCtrlISABus, state.drive_props[1].blk),
    DEFINE_PROP_BOOL("check_media_rate", FDCtrlISABus, state.check_media_rate, true),
    DEFINE_PROP_FDC_DRIVE_TYPE("fdtypeA", FDCtrlISABus, state.drive_props[0].type,
                               FDC_DRIVE_TYPE_AUTO),
    DEFINE_PROP_FDC_DRIVE_TYPE("fdtypeB", FDCtrlISABus, state.drive_props[1].type,
                               FDC_DRIVE_TYPE_AUTO),
    DEFINE_PROP_FDC_DRIVE_TYPE("fallback", FDCtrlISABus, state.fallback, FDC_DRIVE_TYPE_288),
    DEFINE_PROP_END_OF_LIST(),
};

void isabus_fdc_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = isabus_fdc_realize;
    dc->fw_name = "fdc";
    dc->reset = fdctrl_external_reset_isa;
    dc->vmsd = &vmstate_isa_fdc;
    device_class_set_props(dc, isa_fdc_properties);
    dc->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
}

const TypeRegistration isa_fdc_info = {
    .name = TYPE_ISA_FDC,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(FDCtrlISABus),
    .instance_init = isabus_fdc_instance_init,
    .class_init = isabus_fdc_class_init,
};

void fdc_register_types()
{
    type_register_static(&isa_fdc_info);
}

} // namespace

// Returns null if the type cannot be created. Errors after that, from the drives or realize, end
// the program.
ISADevice *fdctrl_init_isa(ISABus *bus, DriveInfo *fds[2])
{
    ISADevice *isadev = isa_try_create(bus, TYPE_ISA_FDC);
    if (!isadev) {
        return nullptr;
    }
    Device *dev = DEVICE(isadev);
    // Set before realize, which moves each backend on to its floppy device; a null entry leaves
    // the drive empty.
    if (fds[0]) {
        zdev_prop_set_drive(dev, "driveA", blk_by_legacy_dinfo(fds[0]), &error_fatal);
    }
    if (fds[1]) {
        zdev_prop_set_drive(dev, "driveB", blk_by_legacy_dinfo(fds[1]), &error_fatal);
    }
    zdev_realize_or_exit(dev);
    return isadev;
}

// The mask keeps a register number from another bus's window within 0 to 7.
uint32_t fdctrl_read_reg(FDCtrl *s, uint32_t reg)
{
    return fdctrl_read(s, reg & 7);
}

void fdctrl_write_reg(FDCtrl *s, uint32_t reg, uint8_t value)
{
    fdctrl_write(s, reg & 7, value);
}

void fdctrl_reset_device(FDCtrl *s)
{
    fdctrl_reset(s, false);
}

void fdctrl_realize(Device *dev, FDCtrl *s, Error **errp)
{
    fdctrl_realize_common(dev, s, errp);
}

// The state is part of the device, so the pointer is valid as long as the device is.
FDCtrl *isa_fdc_state(ISADevice *dev)
{
    return &isa_fdc(dev)->state;
}

// Indexes the slots directly, without the BOOTSEL swap. An empty slot gives type none, and an
// automatic drive gives the type it settled on.
FdcDriveType isa_fdc_get_drive_type(ISADevice *fdc, int i)
{
    return isa_fdc(fdc)->state.drives[i & 1].drive;
}

type_init(fdc_register_types)
