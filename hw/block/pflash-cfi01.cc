// "cfi.pflash01": Intel/Sharp command-set NOR flash with a CFI query table.
//
// The region is a ROM device.  In read-array mode guest reads go straight
// to `storage`; any write while no command sequence is under way turns the
// region over to the callbacks, and only a resetting byte (0x00, 0xF0,
// 0xFF, 0x50) turns it back.  After a program or erase the flash therefore
// answers status, not data, until the guest resets it: code that programs
// its own flash must run from elsewhere.
//
// Every change to `storage` is written back to the drive at once.  A
// write-to-buffer holds its data cycles aside, in a copy of the write
// block of the first one, and programs the range they stored and writes
// it back only at the confirm byte: a sequence that ends any other way
// leaves array and drive as they were.  Block lock state is not kept and
// every operation completes instantly.
#include "util/osdep.h"

#include "hw/block/pflash-cfi01.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "block/block-backend.h"
#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/sysbus.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "util/bitops.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Status register bits.
constexpr uint8_t STATUS_READY = 0x80;
// Set when an erase hits a read-only flash or its write-back fails. Like the other error bits it
// stays up until the guest writes 0x50; a reset alone leaves it.
constexpr uint8_t STATUS_ERASE_ERROR = 0x20;
constexpr uint8_t STATUS_PROGRAM_ERROR = 0x10;
// Both error bits together: a command sequence the chip cannot follow.
constexpr uint8_t STATUS_SEQUENCE_ERROR = STATUS_ERASE_ERROR | STATUS_PROGRAM_ERROR;

// Command bytes.
constexpr uint8_t CMD_READ_ARRAY = 0x00;
// Taken as the second byte after CMD_LOCK, where it completes the sequence just as CMD_CONFIRM
// does.
constexpr uint8_t CMD_LOCK_SET = 0x01;
constexpr uint8_t CMD_PROGRAM_ALT = 0x10;
constexpr uint8_t CMD_BLOCK_ERASE = 0x20;
constexpr uint8_t CMD_PROGRAM = 0x40;
constexpr uint8_t CMD_CLEAR_STATUS = 0x50;
constexpr uint8_t CMD_LOCK = 0x60;
constexpr uint8_t CMD_READ_STATUS = 0x70;
constexpr uint8_t CMD_READ_ID = 0x90;
constexpr uint8_t CMD_CFI_QUERY = 0x98;
// The byte that ends an erase, a lock sequence or a write-to-buffer. In erase, its own address
// picks the block, not the address of the 0x20 before it.
constexpr uint8_t CMD_CONFIRM = 0xD0;
constexpr uint8_t CMD_WRITE_BUFFER = 0xE8;
constexpr uint8_t CMD_RESET_F0 = 0xF0;
constexpr uint8_t CMD_RESET = 0xFF;

// Bits of "features".
constexpr int FEATURE_BIG_ENDIAN = 0;
// With this bit set, accesses without the secure attribute read plain array data in whatever mode
// the flash is, and their writes are refused.
constexpr int FEATURE_SECURE = 1;

// The query table's last offset is 0x51.
constexpr size_t CFI_TABLE_SIZE = 0x52;
// Write-backs cover whole sectors of the drive.
constexpr uint64_t WRITEBACK_SECTOR = 512;

} // namespace

// One flash device, which may stand for several equal chips side by side on the bus. `cmd` and
// `wcycle` are the command state machine: `cmd` picks what reads answer and `wcycle` how the next
// write is taken. The configuration fields are set as properties before realize; the rest is
// derived there or changed by the guest.
struct PFlashCFI01 {
    // Must stay the first member, since the object casts treat a pointer to the device as a
    // pointer to its parent.
    SysBusDevice parent_obj;

    BlockBackend *blk;
    uint32_t nb_blocs;
    // Bytes in one erase block across the whole bank, so interleaved chips each hold a share of
    // it.
    uint64_t sector_len;
    uint8_t bank_width;
    // Bytes of the bus served by one chip. Zero means not given, and then status, identifier and
    // query reads use the legacy answers.
    uint8_t device_width;
    // The widest mode the chip supports, against the mode it is wired in. Left at zero it takes
    // the value of device_width in realize.
    uint8_t max_device_width;
    uint32_t features;
    // Zero when the next write is a command byte, 1 for the second write of a sequence, 2 for
    // buffer data and 3 for the buffer's confirm byte.
    uint8_t wcycle;
    bool ro;
    // Outlives the sequence it started: after a program or erase `wcycle` is back at 0 but `cmd`
    // stays, which is why reads go on answering status.
    uint8_t cmd;
    uint8_t status;
    uint16_t ident0, ident1, ident2, ident3;
    uint8_t cfi_table[CFI_TABLE_SIZE];
    // Data cycles still to come after the current one in a write-to-buffer, so a count of 0 means
    // one cycle.
    uint64_t counter;
    uint32_t writeblock_size;
    MemoryRegion mem;
    char *name;
    // Points into the memory of `mem` and is not a separate allocation, so direct guest reads and
    // the callbacks see the same bytes, and finalize must not free it.
    uint8_t *storage;
    // The pending write-back after a state load; null when none is registered.
    VMChangeStateEntry *vmstate;
    bool old_multiple_chip_handling;

    // A write-to-buffer's data: the write block of its first data cycle,
    // buffer_size (writeblock_size) bytes, and the range of it stored so
    // far, as flash offsets; empty while lo >= hi.
    uint8_t *buffer;
    // Signed 32-bit copy of writeblock_size, used as the length field when the buffer is migrated.
    int32_t buffer_size;
    uint64_t buffer_lo, buffer_hi;
    // A failed write-back was reported; later ones only set the status.
    bool writeback_error_reported;
};

namespace {

#define PFLASH_CFI01(obj) OBJECT_CHECK(PFlashCFI01, (obj), TYPE_PFLASH_CFI01)

bool pflash_big_endian(const PFlashCFI01 *pfl)
{
    return (pfl->features >> FEATURE_BIG_ENDIAN) & 1;
}

// Realize caps the product at INT32_MAX, so later casts of it to int lose nothing.
uint64_t pflash_size(const PFlashCFI01 *pfl)
{
    return pfl->sector_len * pfl->nb_blocs;
}

// Back to read-array mode with direct reads. Data held for a write-to-buffer is dropped, but the
// status register is kept so the guest can still read errors after a reset.
void pflash_reset_state(PFlashCFI01 *pfl)
{
    memory_region_rom_device_set_romd(&pfl->mem, true);
    pfl->wcycle = 0;
    pfl->cmd = CMD_READ_ARRAY;
    pfl->buffer_lo = pfl->buffer_hi = 0;
}

// Gives up on a sequence by resetting, without touching the status bits. The log line comes first
// because the reset clears the `wcycle` and `cmd` it prints.
void pflash_sequence_error(PFlashCFI01 *pfl, hwaddr offset, uint64_t value)
{
    if (zyva_log_mask_has(LOG_UNIMP)) {
        zyva_log("%s: Unimplemented flash cmd sequence (offset %016llx, wcycle 0x%x cmd 0x%x "
                 "value 0x%llx)\n",
                 "pflash_write", static_cast<unsigned long long>(offset), pfl->wcycle, pfl->cmd,
                 static_cast<unsigned long long>(value));
    }
    pflash_reset_state(pfl);
}

// Writes [offset, offset + len) of the contents to the drive, widened to
// whole drive sectors.  Returns false when the drive refused it; the first
// refusal is reported.
bool pflash_update(PFlashCFI01 *pfl, uint64_t offset, uint64_t len)
{
    // A flash without a drive lives in memory only, which counts as success so that no error bit
    // is raised.
    if (!pfl->blk || len == 0) {
        return true;
    }
    // Four bytes at offset 510 touch two sectors: start becomes 0 and end becomes (510 + 4 + 511)
    // / 512 * 512 = 1024. The extra bytes come from `storage`, so the drive gets their current
    // contents. The end is cut at the flash size, which need not be a multiple of 512.
    const uint64_t start = offset / WRITEBACK_SECTOR * WRITEBACK_SECTOR;
    const uint64_t end = std::min(pflash_size(pfl), (offset + len + WRITEBACK_SECTOR - 1) /
                                                        WRITEBACK_SECTOR * WRITEBACK_SECTOR);
    int ret = blk_pwrite(pfl->blk, int64_t(start), pfl->storage + start, int(end - start), 0);
    if (ret >= 0) {
        return true;
    }
    if (!pfl->writeback_error_reported) {
        pfl->writeback_error_reported = true;
        error_report("%s: failed to write the flash back to its drive: %s", pfl->name,
                     strerror(-ret));
    }
    return false;
}

// Builds the value from its most significant byte down. For stored bytes 12 34 a two-byte read
// gives 0x1234 on a big-endian flash and 0x3412 otherwise. The caller must have checked that the
// access fits.
uint64_t pflash_data_read(const PFlashCFI01 *pfl, hwaddr offset, unsigned width)
{
    const uint8_t *p = pfl->storage + offset;
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++) {
        const unsigned byte = pflash_big_endian(pfl) ? i : width - 1 - i;
        v = (v << 8) | p[byte];
    }
    return v;
}

// Stores value as a bus write of width bytes puts it at p.
void pflash_bytes_write(const PFlashCFI01 *pfl, uint8_t *p, uint64_t value, unsigned width)
{
    // Walks the value from its low byte up, mirroring pflash_data_read, so a read of the same
    // width at the same place returns what was written. The target may be the array or the held
    // buffer.
    for (unsigned i = 0; i < width; i++) {
        const unsigned byte = pflash_big_endian(pfl) ? width - 1 - i : i;
        p[byte] = uint8_t(value >> (8 * i));
    }
}

void pflash_data_write(PFlashCFI01 *pfl, hwaddr offset, uint64_t value, unsigned width)
{
    pflash_bytes_write(pfl, pfl->storage + offset, value, width);
}

// Copies the low device_width bytes of value into every further chip's
// lanes of the bank.
uint64_t pflash_replicate(const PFlashCFI01 *pfl, uint64_t value)
{
    // With two-byte chips on a four-byte bank, 0x0089 becomes 0x00890089. The loop steps by
    // device_width, so a zero width must never get here; the callers are reached only when it is
    // set.
    uint64_t resp = value;
    for (unsigned j = pfl->device_width; j < pfl->bank_width; j += pfl->device_width) {
        resp = deposit64(resp, int(8 * j), int(8 * pfl->device_width), value);
    }
    return resp;
}

// How far a bus address is shifted to give a chip's query index.
unsigned pflash_query_shift(const PFlashCFI01 *pfl)
{
    // The widths are powers of two, so ctz32 is their logarithm. A four-byte bank of two-byte
    // chips gives 2 + 1 - 1 = 2; the same bank of one-byte chips that could run two bytes wide
    // gives 2 + 1 - 0 = 3. Both device widths must be nonzero.
    return unsigned(ctz32(pfl->bank_width) + ctz32(pfl->max_device_width) -
                    ctz32(pfl->device_width));
}

uint64_t pflash_devid_query(const PFlashCFI01 *pfl, hwaddr offset)
{
    const hwaddr b = offset >> pflash_query_shift(pfl);
    uint64_t resp;
    switch (b & 0xff) {
    case 0:
        resp = pfl->ident0;
        break;
    case 1:
        resp = pfl->ident1;
        break;
    default:
        return 0;
    }
    return pflash_replicate(pfl, resp);
}

uint64_t pflash_cfi_query(const PFlashCFI01 *pfl, hwaddr offset)
{
    const hwaddr b = offset >> pflash_query_shift(pfl);
    // The index is not wrapped to the low 256 entries as the identifier query does, so offsets
    // past the table read as zero.
    if (b >= CFI_TABLE_SIZE) {
        return 0;
    }
    uint64_t resp = pfl->cfi_table[b];
    if (pfl->device_width != pfl->max_device_width) {
        // A narrow chip in a wider mode repeats its byte in every lane.
        if (pfl->device_width != 1 || pfl->bank_width > 4) {
            return 0;
        }
        for (unsigned i = 1; i < pfl->max_device_width; i++) {
            resp = deposit64(resp, int(8 * i), 8, pfl->cfi_table[b]);
        }
    }
    return pflash_replicate(pfl, resp);
}

// An identifier or query read of width bytes made of one answer per bus
// cycle.
uint64_t pflash_query_read(const PFlashCFI01 *pfl, hwaddr offset, unsigned width,
                           uint64_t (*query)(const PFlashCFI01 *, hwaddr))
{
    // When the access is narrower than the bank, one answer still fills a whole bank word;
    // pflash_mem_read then cuts the result to the access width.
    uint64_t ret = ~uint64_t(0);
    for (unsigned i = 0; i < width; i += pfl->bank_width) {
        ret = deposit64(ret, int(8 * i), int(8 * pfl->bank_width),
                        query(pfl, offset + hwaddr(i) * pfl->bank_width));
    }
    return ret;
}

// The legacy answers when no device width is given: one index per bank
// word within the low 256 bytes.
hwaddr pflash_legacy_index(const PFlashCFI01 *pfl, hwaddr offset)
{
    // On a four-byte bank, bus offset 0x40 gives index 0x10, the first byte of the query
    // signature. A one-byte bank needs no shift.
    hwaddr b = offset & 0xff;
    if (pfl->bank_width == 2) {
        b >>= 1;
    } else if (pfl->bank_width == 4) {
        b >>= 2;
    }
    return b;
}

uint64_t pflash_read(PFlashCFI01 *pfl, hwaddr offset, unsigned width)
{
    // Reads follow `cmd` alone and do not advance a write sequence, so polling status between the
    // writes of a sequence leaves it intact.
    switch (pfl->cmd) {
    // A command byte not listed here, which loaded state can bring, falls back to array data.
    default:
        pfl->wcycle = 0;
        pfl->cmd = CMD_READ_ARRAY;
        [[fallthrough]];
    case CMD_READ_ARRAY:
        return pflash_data_read(pfl, offset, width);
    case CMD_PROGRAM_ALT:
    case CMD_BLOCK_ERASE:
    case CMD_PROGRAM:
    case CMD_LOCK:
    case CMD_READ_STATUS:
    case CMD_WRITE_BUFFER: {
        // Each chip drives its own lanes with its status: for one-byte chips a four-byte read of
        // status 0x80 returns 0x80808080.
        if (pfl->device_width && width > pfl->device_width) {
            uint64_t ret = pfl->status;
            for (unsigned shift = pfl->device_width; shift < width; shift += pfl->device_width) {
                ret |= uint64_t(pfl->status) << (8 * shift);
            }
            return ret;
        }
        // Without a device width a wide read is answered as if by two 16-bit chips: status 0x80
        // becomes 0x00800080.
        if (!pfl->device_width && width > 2) {
            return pfl->status | (uint64_t(pfl->status) << 16);
        }
        return pfl->status;
    }
    case CMD_READ_ID: {
        if (pfl->device_width) {
            return pflash_query_read(pfl, offset, width, pflash_devid_query);
        }
        // Identifiers are packed in pairs here, unlike pflash_devid_query, which gives one per
        // index. With id0 0x89 and id1 0x18, index 0 reads 0x8918.
        switch (pflash_legacy_index(pfl, offset)) {
        case 0:
            return (uint64_t(pfl->ident0) << 8) | pfl->ident1;
        case 1:
            return (uint64_t(pfl->ident2) << 8) | pfl->ident3;
        default:
            return 0;
        }
    }
    case CMD_CFI_QUERY: {
        if (pfl->device_width) {
            return pflash_query_read(pfl, offset, width, pflash_cfi_query);
        }
        const hwaddr b = pflash_legacy_index(pfl, offset);
        return b < CFI_TABLE_SIZE ? pfl->cfi_table[b] : 0;
    }
    }
}

// Erases the whole block holding `offset`: with 0x20000-byte blocks, offset 0x21234 clears from
// 0x20000 to 0x3ffff. Erased flash reads as all ones, hence 0xff. Failure shows only in the status
// register, and the caller adds the ready bit either way.
void pflash_block_erase(PFlashCFI01 *pfl, hwaddr offset)
{
    const uint64_t start = offset / pfl->sector_len * pfl->sector_len;
    if (pfl->ro) {
        pfl->status |= STATUS_ERASE_ERROR;
        return;
    }
    memset(pfl->storage + start, 0xff, pfl->sector_len);
    if (!pflash_update(pfl, start, pfl->sector_len)) {
        pfl->status |= STATUS_ERASE_ERROR;
    }
}

// The flash offset of the held buffer's first byte.
uint64_t pflash_buffer_base(const PFlashCFI01 *pfl)
{
    // Any offset in the held range would give the same block, since pflash_buffer_data refuses
    // data outside it. For a 2048-byte buffer and buffer_lo 0x910 the base is 0x800.
    return pfl->buffer_lo / uint64_t(pfl->buffer_size) * uint64_t(pfl->buffer_size);
}

// A write-to-buffer that cannot go on: nothing it held is programmed.
void pflash_buffer_abort(PFlashCFI01 *pfl, const char *why, hwaddr offset, uint64_t value)
{
    if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log("%s: write-to-buffer %s (offset 0x%" PRIx64 ", value 0x%" PRIx64 ")\n", pfl->name,
                 why, uint64_t(offset), value);
    }
    // Both error bits are set before the reset, which keeps them, so the guest finds the failure
    // once it reads status again.
    pfl->status |= STATUS_SEQUENCE_ERROR;
    pflash_reset_state(pfl);
}

// One data cycle of a write-to-buffer, into the buffer: the first one
// picks the write block, which starts as a copy of the array.
void pflash_buffer_data(PFlashCFI01 *pfl, hwaddr offset, uint64_t value, unsigned width)
{
    // A read-only flash stores nothing but still counts the cycles. Otherwise the guest's
    // remaining data bytes would be taken for commands.
    if (pfl->ro) {
        pfl->status |= STATUS_PROGRAM_ERROR;
    } else {
        const uint64_t size = uint64_t(pfl->buffer_size);
        // An empty range marks the first data cycle. Both ends are set to its offset before the
        // base is worked out, because pflash_buffer_base derives it from buffer_lo.
        if (pfl->buffer_lo >= pfl->buffer_hi) {
            const uint64_t base = offset / size * size;
            // The copy stops at the end of the flash, which may be smaller than a write block or
            // end inside one.
            memcpy(pfl->buffer, pfl->storage + base, std::min(size, pflash_size(pfl) - base));
            pfl->buffer_lo = offset;
            pfl->buffer_hi = offset;
        }
        const uint64_t base = pflash_buffer_base(pfl);
        // Also catches a single access that starts in the block and runs over its end, which would
        // write past the buffer.
        if (offset < base || offset + width > base + size) {
            pflash_buffer_abort(pfl, "data outside the write block", offset, value);
            return;
        }
        pflash_bytes_write(pfl, pfl->buffer + (offset - base), value, width);
        // The range covers everything between the lowest and highest byte stored. After writes of
        // four bytes at 0x100 and at 0x108 it is 0x100 to 0x10c, and the gap at 0x104 holds the
        // array's own bytes, so programming it changes nothing there.
        pfl->buffer_lo = std::min<uint64_t>(pfl->buffer_lo, offset);
        pfl->buffer_hi = std::max<uint64_t>(pfl->buffer_hi, offset + width);
    }
    pfl->status |= STATUS_READY;
    // Tested before the decrement, so a count of N takes N + 1 cycles: with 1, the first cycle
    // lowers it to 0 and the second moves on to the confirm. The last decrement wraps, and the
    // next count replaces the value.
    if (pfl->counter == 0) {
        pfl->wcycle = 3;
    }
    pfl->counter--;
}

// The confirm byte: the held range goes into the array and to the drive.
void pflash_buffer_program(PFlashCFI01 *pfl)
{
    if (pfl->buffer_lo < pfl->buffer_hi) {
        const uint64_t len = pfl->buffer_hi - pfl->buffer_lo;
        // Only the stored range is copied, from the same distance into the buffer as buffer_lo
        // lies into its write block. The array changes before the drive, so a failed write-back
        // leaves the new data in memory and sets the error bit.
        memcpy(pfl->storage + pfl->buffer_lo,
               pfl->buffer + (pfl->buffer_lo - pflash_buffer_base(pfl)), len);
        if (!pflash_update(pfl, pfl->buffer_lo, len)) {
            pfl->status |= STATUS_PROGRAM_ERROR;
        }
    }
    pfl->buffer_lo = pfl->buffer_hi = 0;
}

// Takes one guest write through the state machine. The low byte is the command or confirm byte;
// the full value matters only as data or as a buffer count. Sequences that finish normally set
// `wcycle` to 0 and leave `cmd`, so the guest can read status straight after.
void pflash_write(PFlashCFI01 *pfl, hwaddr offset, uint64_t value, unsigned width)
{
    const uint8_t c = uint8_t(value);

    if (pfl->wcycle == 0) {
        // Comes before the command is looked at, so that a reset byte, handled below, has the last
        // word and turns direct reads back on.
        memory_region_rom_device_set_romd(&pfl->mem, false);
    }
    switch (pfl->wcycle) {
    case 0:
        switch (c) {
        case CMD_READ_ARRAY:
        case CMD_RESET_F0:
        case CMD_RESET:
            pflash_reset_state(pfl);
            return;
        case CMD_PROGRAM_ALT:
        case CMD_PROGRAM:
        case CMD_LOCK:
        case CMD_CFI_QUERY:
            pfl->cmd = c;
            pfl->wcycle = 1;
            return;
        case CMD_BLOCK_ERASE:
            // The erase itself waits for the confirm byte: a sequence
            // cancelled in between leaves the block alone.
            pfl->status |= STATUS_READY;
            pfl->cmd = c;
            pfl->wcycle = 1;
            return;
        case CMD_WRITE_BUFFER:
            pfl->status |= STATUS_READY;
            pfl->cmd = c;
            pfl->wcycle = 1;
            pfl->buffer_lo = pfl->buffer_hi = 0;
            return;
        case CMD_READ_STATUS:
        case CMD_READ_ID:
            // These modes take no further writes, so `wcycle` stays 0 and the next byte is read as
            // a fresh command.
            pfl->cmd = c;
            return;
        case CMD_CLEAR_STATUS:
            // Besides realize, this is the one place that clears the error bits.
            pfl->status = 0;
            pflash_reset_state(pfl);
            return;
        default:
            pflash_sequence_error(pfl, offset, value);
            return;
        }
    case 1:
        switch (pfl->cmd) {
        case CMD_PROGRAM_ALT:
        case CMD_PROGRAM:
            // A refused program still sets the ready bit below: the guest sees a finished
            // operation with an error and does not poll forever.
            if (pfl->ro) {
                pfl->status |= STATUS_PROGRAM_ERROR;
            } else {
                pflash_data_write(pfl, offset, value, width);
                if (!pflash_update(pfl, offset, width)) {
                    pfl->status |= STATUS_PROGRAM_ERROR;
                }
            }
            pfl->status |= STATUS_READY;
            pfl->wcycle = 0;
            return;
        case CMD_BLOCK_ERASE:
            if (c == CMD_CONFIRM) {
                pflash_block_erase(pfl, offset);
                pfl->status |= STATUS_READY;
                pfl->wcycle = 0;
            } else if (c == CMD_RESET) {
                pflash_reset_state(pfl);
            } else {
                pflash_sequence_error(pfl, offset, value);
            }
            return;
        case CMD_LOCK:
            // Accepted for the guest's sake only: nothing is recorded about the block, and later
            // programs and erases ignore it.
            if (c == CMD_CONFIRM || c == CMD_LOCK_SET) {
                pfl->status |= STATUS_READY;
                pfl->wcycle = 0;
            } else {
                pflash_reset_state(pfl);
            }
            return;
        case CMD_CFI_QUERY:
            // In query mode 0xFF is the way out; other bytes are ignored and the table stays
            // readable.
            if (c == CMD_RESET) {
                pflash_reset_state(pfl);
            }
            return;
        case CMD_WRITE_BUFFER: {
            // Interleaved chips each receive the count in their own lanes, so just one chip's
            // share is taken. For two-byte chips on a four-byte bank, 0x000f000f gives 15, which
            // means 16 data cycles.
            const unsigned count_bytes = pfl->device_width ? pfl->device_width : pfl->bank_width;
            pfl->counter = extract64(value, 0, int(8 * count_bytes));
            pfl->wcycle = 2;
            return;
        }
        default:
            pflash_sequence_error(pfl, offset, value);
            return;
        }
    case 2:
        if (pfl->cmd != CMD_WRITE_BUFFER) {
            pflash_sequence_error(pfl, offset, value);
            return;
        }
        pflash_buffer_data(pfl, offset, value, width);
        return;
    case 3:
        if (pfl->cmd != CMD_WRITE_BUFFER) {
            pflash_sequence_error(pfl, offset, value);
            return;
        }
        // The data reaches the array here and not earlier. Another byte ends the sequence with
        // both error bits and leaves the array untouched.
        if (c == CMD_CONFIRM) {
            pflash_buffer_program(pfl);
            pfl->status |= STATUS_READY;
            pfl->wcycle = 0;
            return;
        }
        pflash_buffer_abort(pfl, "not confirmed", offset, value);
        return;
    default:
        pflash_sequence_error(pfl, offset, value);
        return;
    }
}

bool pflash_access_fits(const PFlashCFI01 *pfl, hwaddr offset, unsigned width)
{
    // Compares against the space left after `offset`, since adding offset and width could wrap
    // around.
    return offset < pflash_size(pfl) && width <= pflash_size(pfl) - offset;
}

bool pflash_non_secure(const PFlashCFI01 *pfl, MemTxAttrs attrs)
{
    return ((pfl->features >> FEATURE_SECURE) & 1) && !attrs.secure;
}

MemTxResult pflash_mem_read(void *opaque, hwaddr addr, uint64_t *value, unsigned len,
                            MemTxAttrs attrs)
{
    PFlashCFI01 *pfl = static_cast<PFlashCFI01 *>(opaque);
    if (!pflash_access_fits(pfl, addr, len)) {
        *value = 0;
        return MEMTX_DECODE_ERROR;
    }
    // Decided before the command state is consulted, so a non-secure reader neither sees nor
    // disturbs a secure guest's command sequence.
    if (pflash_non_secure(pfl, attrs)) {
        *value = pflash_data_read(pfl, addr, len);
        return MEMTX_OK;
    }
    // Query answers start from all ones beyond the bytes they fill.
    *value = pflash_read(pfl, addr, len) & ((uint64_t(1) << (8 * len)) - 1);
    return MEMTX_OK;
}

MemTxResult pflash_mem_write(void *opaque, hwaddr addr, uint64_t value, unsigned len,
                             MemTxAttrs attrs)
{
    PFlashCFI01 *pfl = static_cast<PFlashCFI01 *>(opaque);
    if (!pflash_access_fits(pfl, addr, len)) {
        return MEMTX_DECODE_ERROR;
    }
    // The write is refused before it reaches the state machine, so it cannot start, continue or
    // cancel a sequence.
    if (pflash_non_secure(pfl, attrs)) {
        return MEMTX_ERROR;
    }
    pflash_write(pfl, addr, value, len);
    return MEMTX_OK;
}

// The limit of four bytes per access also keeps the mask in pflash_mem_read within a 64-bit shift.
const MemoryRegionOps pflash_cfi01_ops = {
    .read_with_attrs = pflash_mem_read,
    .write_with_attrs = pflash_mem_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// Powers of two only, because the query shift uses ctz32 as a logarithm and the chips must divide
// the bank evenly.
bool pflash_width_valid(unsigned w)
{
    return w == 1 || w == 2 || w == 4;
}

// The widths the geometry and the query answers divide and shift by.
bool pflash_check_widths(const PFlashCFI01 *pfl, Error **errp)
{
    if (!pflash_width_valid(pfl->bank_width)) {
        error_set_generic(errp, "attribute \"width\" must be 1, 2 or 4, not %u", pfl->bank_width);
        return false;
    }
    // Zero passes, as it selects the legacy answers. A chip wider than the bank is refused because
    // the bank would then hold zero chips, and the table code divides by that number.
    if (pfl->device_width &&
        (!pflash_width_valid(pfl->device_width) || pfl->device_width > pfl->bank_width)) {
        error_set_generic(errp,
                          "attribute \"device-width\" must be 1, 2 or 4 and at most the "
                          "width %u, not %u",
                          pfl->bank_width, pfl->device_width);
        return false;
    }
    if (pfl->max_device_width &&
        (!pflash_width_valid(pfl->max_device_width) || pfl->max_device_width < pfl->device_width)) {
        error_set_generic(errp,
                          "attribute \"max-device-width\" must be 1, 2 or 4 and at least "
                          "the device width %u, not %u",
                          pfl->device_width, pfl->max_device_width);
        return false;
    }
    return true;
}

// Fills the table from one chip's point of view and derives the write block size of the whole bank
// from it. Needs checked widths, and must run before the buffer is allocated.
void pflash_fill_cfi_table(PFlashCFI01 *pfl)
{
    const unsigned num_devices = pfl->device_width ? pfl->bank_width / pfl->device_width : 1;
    uint64_t blocks_per_device = pfl->nb_blocs;
    uint64_t sector_len_per_device = pfl->sector_len;
    // The bank's size is shared out either by blocks or by block length. Two chips behind 256
    // blocks of 0x40000 bytes each report 128 blocks of 0x40000 in the old way, or 256 blocks of
    // 0x20000 otherwise.
    if (pfl->old_multiple_chip_handling) {
        blocks_per_device = pfl->nb_blocs / num_devices;
    } else {
        sector_len_per_device = pfl->sector_len / num_devices;
    }
    const uint64_t device_len = sector_len_per_device * blocks_per_device;

    uint8_t *t = pfl->cfi_table;
    memset(t, 0, CFI_TABLE_SIZE);
    t[0x10] = 'Q';
    t[0x11] = 'R';
    t[0x12] = 'Y';
    t[0x13] = 0x01;
    // The offset of the 'PRI' table filled in below; the two must move together.
    t[0x15] = 0x31;
    t[0x1b] = 0x45;
    t[0x1c] = 0x55;
    t[0x1f] = 0x07;
    t[0x20] = 0x07;
    t[0x21] = 0x0a;
    t[0x23] = 0x04;
    t[0x24] = 0x04;
    t[0x25] = 0x04;
    // The chip's size as a power of two: 256 blocks of 0x20000 bytes make 0x2000000, stored as 25.
    t[0x27] = uint8_t(ctz32(uint32_t(device_len)));
    t[0x28] = 0x02;
    t[0x2a] = pfl->bank_width == 1 ? 0x08 : 0x0b;
    t[0x2c] = 0x01;
    // Block count less one, low byte first, so 256 blocks are stored as 0xff, 0x00. The block
    // length after it is in units of 256 bytes: 0x20000 becomes 0x00, 0x02.
    t[0x2d] = uint8_t(blocks_per_device - 1);
    t[0x2e] = uint8_t((blocks_per_device - 1) >> 8);
    t[0x2f] = uint8_t(sector_len_per_device >> 8);
    t[0x30] = uint8_t(sector_len_per_device >> 16);
    t[0x31] = 'P';
    t[0x32] = 'R';
    t[0x33] = 'I';
    t[0x34] = '1';
    t[0x35] = '0';
    t[0x3f] = 0x01;

    // The table holds the logarithm of one chip's buffer: 8 for 256 bytes, 11 for 2048.
    // Interleaved chips fill their buffers together, so two chips with 2048 bytes each make a
    // write block of 4096.
    pfl->writeblock_size = 1u << t[0x2a];
    if (num_devices > 1 && !pfl->old_multiple_chip_handling) {
        pfl->writeblock_size *= num_devices;
    }
}

// Checks the properties, creates the region, loads the contents and sets the flash to read-array
// mode. The checks come first because everything after them divides, shifts or casts by the
// values.
void pflash_cfi01_realize(Device *dev, Error **errp)
{
    PFlashCFI01 *pfl = PFLASH_CFI01(dev);

    if (pfl->sector_len == 0) {
        error_set_generic(errp, "attribute \"sector-length\" not specified or zero.");
        return;
    }
    if (pfl->nb_blocs == 0) {
        error_set_generic(errp, "attribute \"num-blocks\" not specified or zero.");
        return;
    }
    if (!pfl->name) {
        error_set_generic(errp, "attribute \"name\" not specified.");
        return;
    }
    if (!pflash_check_widths(pfl, errp)) {
        return;
    }
    // The drive is read and written in one request of the whole size.
    if (pfl->sector_len > uint64_t(INT32_MAX) / pfl->nb_blocs) {
        error_set_generic(errp, "flash of %" PRIu32 " blocks of %" PRIu64 " bytes is too large",
                          pfl->nb_blocs, pfl->sector_len);
        return;
    }

    // A local error shows whether the call failed without depending on what the caller passed as
    // errp.
    Error *local_err = nullptr;
    memory_region_init_rom_device(&pfl->mem, OBJECT(dev), &pflash_cfi01_ops, pfl, pfl->name,
                                  pflash_size(pfl), &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    pfl->storage = static_cast<uint8_t *>(memory_region_get_ram_ptr(&pfl->mem));
    sysbus_init_mmio(SYS_BUS_DEVICE(dev), &pfl->mem);

    if (pfl->blk) {
        // Known before permissions are asked for, so write access is requested only when the drive
        // can grant it. Later it turns programs and erases into status errors.
        pfl->ro = blk_is_read_only(pfl->blk);
        uint64_t perm = BLK_PERM_CONSISTENT_READ | (pfl->ro ? 0 : BLK_PERM_WRITE);
        if (blk_set_perm(pfl->blk, perm, BLK_PERM_ALL, errp) < 0) {
            return;
        }
        if (blk_pread(pfl->blk, 0, pfl->storage, int(pflash_size(pfl))) < 0) {
            vmstate_unregister_ram(&pfl->mem, dev);
            error_set_generic(errp, "failed to read the initial flash content");
            return;
        }
    } else {
        pfl->ro = false;
    }

    // Done after the width check and before any guest access, as pflash_query_shift cannot work
    // with a zero here when a device width is set.
    if (pfl->max_device_width == 0) {
        pfl->max_device_width = pfl->device_width;
    }
    pfl->wcycle = 0;
    pfl->cmd = CMD_READ_ARRAY;
    pfl->status = 0;
    pfl->buffer_lo = pfl->buffer_hi = 0;
    pflash_fill_cfi_table(pfl);
    // writeblock_size is valid only once the table has been filled. No failure path follows the
    // allocation below.
    pfl->buffer_size = int32_t(pfl->writeblock_size);
    pfl->buffer = static_cast<uint8_t *>(g_malloc0(pfl->writeblock_size));
}

// Runs at the first run-state change after a load and removes itself, so it writes back once per
// load. The loaded contents did not pass through pflash_write, so the whole flash goes to the
// drive.
void pflash_post_load_writeback(void *opaque, int running, RunState state)
{
    PFlashCFI01 *pfl = static_cast<PFlashCFI01 *>(opaque);
    zyva_del_vm_change_state_handler(pfl->vmstate);
    pfl->vmstate = nullptr;
    pflash_update(pfl, 0, pflash_size(pfl));
}

// Decides both whether the buffer is sent and whether a loaded range is kept, so the two sides
// agree. A read-only flash holds no data and is never pending.
bool pflash_buffer_pending(const PFlashCFI01 *pfl)
{
    return pfl->cmd == CMD_WRITE_BUFFER && (pfl->wcycle == 2 || pfl->wcycle == 3) &&
           pfl->buffer_lo < pfl->buffer_hi;
}

int pflash_pre_load(void *opaque)
{
    PFlashCFI01 *pfl = static_cast<PFlashCFI01 *>(opaque);
    // A stream without the buffer subsection would otherwise leave this device's old range in
    // place, to be mistaken for loaded data.
    pfl->buffer_lo = pfl->buffer_hi = 0;
    return 0;
}

int pflash_post_load(void *opaque, int version_id)
{
    PFlashCFI01 *pfl = static_cast<PFlashCFI01 *>(opaque);
    if (pfl->buffer_lo < pfl->buffer_hi) {
        // The held range lies inside one write block of the flash.
        const uint64_t base = pflash_buffer_base(pfl);
        // These offsets come from the stream and later steer a memcpy. With a 2048-byte buffer, a
        // range from 0x810 to 0x1010 has base 0x800 and reaches 0x810 bytes past it, more than
        // 2048, so the load fails.
        if (pfl->buffer_hi > pflash_size(pfl) ||
            pfl->buffer_hi - base > uint64_t(pfl->buffer_size)) {
            return -EINVAL;
        }
    }
    if (!pflash_buffer_pending(pfl)) {
        pfl->buffer_lo = pfl->buffer_hi = 0;
    }
    // The region answers from the contents only where no command is in
    // effect; otherwise it keeps answering status, identifier or query.
    memory_region_rom_device_set_romd(&pfl->mem, pfl->wcycle == 0 && pfl->cmd == CMD_READ_ARRAY);
    // A read-only flash has nothing to write back, and a second load before the machine changes
    // state must not register the handler twice.
    if (!pfl->ro && !pfl->vmstate) {
        pfl->vmstate = zyva_add_vm_change_state_handler(pflash_post_load_writeback, pfl);
    }
    return 0;
}

// The contents are not among these fields, and whether reads go direct is not sent either:
// pflash_post_load works it out from `wcycle` and `cmd`.
const VMStateField vmstate_pflash_fields[] = {
    VMSTATE_UINT8(wcycle, PFlashCFI01),
    VMSTATE_UINT8(cmd, PFlashCFI01),
    VMSTATE_UINT8(status, PFlashCFI01),
    VMSTATE_UINT64(counter, PFlashCFI01),
    VMSTATE_END_OF_LIST(),
};

bool pflash_buffer_needed(void *opaque)
{
    return pflash_buffer_pending(static_cast<PFlashCFI01 *>(opaque));
}

// Sent only between a write-to-buffer's data and its confirm byte.
const VMStateField vmstate_pflash_buffer_fields[] = {
    VMSTATE_UINT64(buffer_lo, PFlashCFI01),
    VMSTATE_UINT64(buffer_hi, PFlashCFI01),
    VMSTATE_VBUFFER(buffer, PFlashCFI01, 0, nullptr, buffer_size),
    VMSTATE_END_OF_LIST(),
};

// Optional in the stream: when absent, the range emptied by pflash_pre_load stands.
const VMStateDescription vmstate_pflash_buffer = {
    .name = "pflash_cfi01/write_buffer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = pflash_buffer_needed,
    .fields = vmstate_pflash_buffer_fields,
};

const VMStateDescription *const vmstate_pflash_subsections[] = {
    &vmstate_pflash_buffer,
    nullptr,
};

const VMStateDescription vmstate_pflash = {
    .name = "pflash_cfi01",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = pflash_pre_load,
    .post_load = pflash_post_load,
    .fields = vmstate_pflash_fields,
    .subsections = vmstate_pflash_subsections,
};

// The zero defaults of num-blocks, sector-length and width, and a missing name, are rejected by
// realize, so a board has to set these four.
const DeviceProperty pflash_cfi01_properties[] = {
    DEFINE_PROP_DRIVE("drive", PFlashCFI01, blk),
    DEFINE_PROP_UINT32("num-blocks", PFlashCFI01, nb_blocs, 0),
    DEFINE_PROP_UINT64("sector-length", PFlashCFI01, sector_len, 0),
    DEFINE_PROP_UINT8("width", PFlashCFI01, bank_width, 0),
    DEFINE_PROP_UINT8("device-width", PFlashCFI01, device_width, 0),
    DEFINE_PROP_UINT8("max-device-width", PFlashCFI01, max_device_width, 0),
    DEFINE_PROP_BIT("big-endian", PFlashCFI01, features, FEATURE_BIG_ENDIAN, 0),
    DEFINE_PROP_BIT("secure", PFlashCFI01, features, FEATURE_SECURE, 0),
    DEFINE_PROP_UINT16("id0", PFlashCFI01, ident0, 0),
    DEFINE_PROP_UINT16("id1", PFlashCFI01, ident1, 0),
    DEFINE_PROP_UINT16("id2", PFlashCFI01, ident2, 0),
    DEFINE_PROP_UINT16("id3", PFlashCFI01, ident3, 0),
    DEFINE_PROP_STRING("name", PFlashCFI01, name),
    DEFINE_PROP_BOOL("old-multiple-chip-handling", PFlashCFI01, old_multiple_chip_handling, false),
    DEFINE_PROP_END_OF_LIST(),
};

void pflash_cfi01_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = pflash_cfi01_realize;
    dc->vmsd = &vmstate_pflash;
    device_class_set_props(dc, pflash_cfi01_properties);
    dc->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
}

// The buffer is null if realize failed before allocating it, which g_free accepts.
void pflash_cfi01_finalize(Object *obj)
{
    PFlashCFI01 *pfl = PFLASH_CFI01(obj);
    g_free(pfl->buffer);
    pfl->buffer = nullptr;
}

const TypeRegistration pflash_cfi01_info = {
    .name = TYPE_PFLASH_CFI01,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(PFlashCFI01),
    .instance_finalize = pflash_cfi01_finalize,
    .class_init = pflash_cfi01_class_init,
};

void pflash_cfi01_register_types()
{
    type_register_static(&pflash_cfi01_info);
}

} // namespace

type_init(pflash_cfi01_register_types)

    PFlashCFI01 *pflash_cfi01_register(hwaddr base, Device *owner, const char *name, hwaddr size,
                                       BlockBackend *blk, uint32_t sector_len, uint32_t nb_blocs,
                                       int bank_width, uint16_t id0, uint16_t id1, uint16_t id2,
                                       uint16_t id3, PFlashEndian endian)
{
    (void)owner;
    (void)size;
    // No device width is set on this path, so a flash made here gives the legacy identifier and
    // query answers and counts as one chip. Its size is sector_len times nb_blocs.
    Device *dev = zdev_create(nullptr, TYPE_PFLASH_CFI01);
    if (blk) {
        zdev_prop_set_drive(dev, "drive", blk, &error_fatal);
    }
    zdev_prop_set_uint32(dev, "num-blocks", nb_blocs);
    zdev_prop_set_uint64(dev, "sector-length", sector_len);
    zdev_prop_set_uint8(dev, "width", uint8_t(bank_width));
    zdev_prop_set_bit(dev, "big-endian", endian == PFlashEndian::Big);
    zdev_prop_set_uint16(dev, "id0", id0);
    zdev_prop_set_uint16(dev, "id1", id1);
    zdev_prop_set_uint16(dev, "id2", id2);
    zdev_prop_set_uint16(dev, "id3", id3);
    zdev_prop_set_string(dev, "name", name);
    // Every property must be set by now, since realize sizes the region and fills the query table
    // from them. A failure ends the program, so the code below always has a working device.
    zdev_realize_or_exit(dev);
    // Region 0 is the one realize registered with the bus, so mapping can only follow it.
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, base);
    return PFLASH_CFI01(dev);
}

MemoryRegion *pflash_cfi01_get_memory(PFlashCFI01 *fl)
{
    // Points into the device itself, so it is valid only as long as the device lives.
    return &fl->mem;
}
