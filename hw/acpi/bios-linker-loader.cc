// The table linker script: see include/hw/acpi/bios-linker-loader.h.
#include "util/osdep.h"

#include "hw/acpi/bios-linker-loader.h"

#include <cassert>
#include <cstring>

#include "hw/nvram/fw_cfg.h"

namespace {

// Builds a script of 128-byte commands that firmware runs to place blobs in memory, patch
// addresses between them and fill in checksums. A caller makes a linker, registers a blob through
// the allocate call, and only then names it as a checksum target or pointer source, since those
// calls look it up in file_list and assert that it is there. Allocate records go to the front of
// cmd_blob and the others to its end, so the rest of the script keeps call order behind the
// allocations. The checksum and add-pointer calls also write into the blob, so its contents must
// be in place first.
inline constexpr size_t RECORD_SIZE = 128;

enum : uint32_t {
    COMMAND_ALLOCATE = 1,
    COMMAND_ADD_POINTER = 2,
    COMMAND_ADD_CHECKSUM = 3,
    COMMAND_WRITE_POINTER = 4,
};

// Offsets inside a record.
inline constexpr size_t CMD_OFF = 0;
// The bytes from 60 on are shared between layouts: a second name for the pointer commands, the
// alignment for allocate, the offsets for checksum. An offset has a meaning only together with its
// command.
inline constexpr size_t FILE1_OFF = 4;
inline constexpr size_t FILE2_OFF = 60;
// Allocate.
inline constexpr size_t ALLOC_ALIGN_OFF = 60;
inline constexpr size_t ALLOC_ZONE_OFF = 64;
// Add pointer.
inline constexpr size_t POINTER_OFFSET_OFF = 116;
inline constexpr size_t POINTER_SIZE_OFF = 120;
// Add checksum.
inline constexpr size_t CKSUM_OFFSET_OFF = 60;
inline constexpr size_t CKSUM_START_OFF = 64;
inline constexpr size_t CKSUM_LENGTH_OFF = 68;
// Write pointer.
inline constexpr size_t WRPTR_DST_OFFSET_OFF = 116;
inline constexpr size_t WRPTR_SRC_OFFSET_OFF = 120;
inline constexpr size_t WRPTR_SIZE_OFF = 124;

// A name field is 56 bytes: 60 + 56 = 116, so the second name ends exactly where the pointer
// offset begins.
static_assert(FILE2_OFF + BIOS_LINKER_LOADER_FILESZ == POINTER_OFFSET_OFF);
static_assert(WRPTR_SIZE_OFF < RECORD_SIZE);

using Record = uint8_t[RECORD_SIZE];

// Stores the lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void put_le32(Record &rec, size_t off, uint32_t val)
{
    for (int i = 0; i < 4; i++) {
        rec[off + i] = uint8_t(val >> (8 * i));
    }
}

// Cut to 55 characters; the rest of the field stays zero.
void put_name(Record &rec, size_t off, const char *name)
{
    // No terminator is copied, so the record must start out zeroed, as the callers' "rec = {}"
    // makes it.
    memcpy(&rec[off], name, strnlen(name, BIOS_LINKER_LOADER_FILESZ - 1));
}

void append_record(BiosLinker *linker, const Record &rec)
{
    g_array_append_vals(linker->cmd_blob, rec, RECORD_SIZE);
}

// Called only from asserts, which vanish under NDEBUG; hence the attribute.
[[maybe_unused]] bool valid_pointer_size(unsigned size)
{
    return size == 1 || size == 2 || size == 4 || size == 8;
}

} // namespace

BiosLinker *bios_linker_loader_init()
{
    auto *linker = g_new0(BiosLinker, 1);
    // With an element size of 1 the array's length is in bytes, and a record is added as
    // RECORD_SIZE elements.
    linker->cmd_blob = g_array_new(FALSE, TRUE, 1);
    linker->file_list = g_array_new(FALSE, TRUE, sizeof(BiosLinkerFile));
    return linker;
}

void bios_linker_loader_cleanup(BiosLinker *linker)
{
    g_array_free(linker->cmd_blob, TRUE);
    for (guint i = 0; i < linker->file_list->len; i++) {
        // The names are copies made at allocation and must go before the array that holds them.
        // The blobs stay with the caller.
        g_free(g_array_index(linker->file_list, BiosLinkerFile, i).name);
    }
    g_array_free(linker->file_list, TRUE);
    g_free(linker);
}

// The result points into the array's storage, so a later allocation, which may move that storage,
// can invalidate it.
const BiosLinkerFile *bios_linker_find_file(const BiosLinker *linker, const char *name)
{
    for (guint i = 0; i < linker->file_list->len; i++) {
        const auto &file = g_array_index(linker->file_list, BiosLinkerFile, i);
        if (strcmp(file.name, name) == 0) {
            return &file;
        }
    }
    return nullptr;
}

void bios_linker_loader_alloc(BiosLinker *linker, const char *file_name, GArray *file_blob,
                              uint32_t alloc_align, BiosLinkerZone zone)
{
    // A power of two shares no bit with its predecessor: 64 & 63 is 0, while 48 & 47 is 32 and
    // fails. Zero passes too.
    assert(!(alloc_align & (alloc_align - 1)));
    assert(!bios_linker_find_file(linker, file_name));

    const BiosLinkerFile file = {g_strdup(file_name), file_blob};
    // The macro takes the address of its argument, so the entry has to be a named variable.
    g_array_append_val(linker->file_list, file);

    Record rec = {};
    put_le32(rec, CMD_OFF, COMMAND_ALLOCATE);
    put_name(rec, FILE1_OFF, file_name);
    put_le32(rec, ALLOC_ALIGN_OFF, alloc_align);
    rec[ALLOC_ZONE_OFF] = uint8_t(zone);
    // The firmware must have every file in memory before any pointer or
    // checksum refers to it.
    g_array_prepend_vals(linker->cmd_blob, rec, RECORD_SIZE);
}

void bios_linker_loader_add_checksum(BiosLinker *linker, const char *file_name,
                                     unsigned start_offset, unsigned size,
                                     unsigned checksum_offset)
{
    const BiosLinkerFile *file = bios_linker_find_file(linker, file_name);
    assert(file);
    assert(start_offset < file->blob->len);
    assert(start_offset + size <= file->blob->len);
    assert(checksum_offset >= start_offset);
    // The checksum byte must lie inside the summed range: with start 0 and size 36, offset 9
    // passes and offset 36 fails.
    assert(checksum_offset + 1 <= start_offset + size);

    // The firmware adds the checksum to what the byte holds.
    file->blob->data[checksum_offset] = 0;

    // Commands run in order, so pointers patched inside this range must be added before its
    // checksum, or they would change bytes already summed.
    Record rec = {};
    put_le32(rec, CMD_OFF, COMMAND_ADD_CHECKSUM);
    put_name(rec, FILE1_OFF, file_name);
    put_le32(rec, CKSUM_OFFSET_OFF, checksum_offset);
    put_le32(rec, CKSUM_START_OFF, start_offset);
    put_le32(rec, CKSUM_LENGTH_OFF, size);
    append_record(linker, rec);
}

void bios_linker_loader_add_pointer(BiosLinker *linker, const char *dest_file,
                                    uint32_t dst_patched_offset, uint8_t dst_patched_size,
                                    const char *src_file, uint32_t src_offset)
{
    const BiosLinkerFile *dst_file = bios_linker_find_file(linker, dest_file);
    [[maybe_unused]] const BiosLinkerFile *source_file = bios_linker_find_file(linker, src_file);
    assert(dst_file);
    assert(source_file);
    assert(dst_patched_offset < dst_file->blob->len);
    assert(dst_patched_offset + dst_patched_size <= dst_file->blob->len);
    assert(src_offset < source_file->blob->len);
    assert(valid_pointer_size(dst_patched_size));

    // The firmware adds the source's address, which makes the field the
    // target's address.
    const uint64_t le_offset = src_offset;
    // For offset 0x1234 and size 4 the field holds 34 12 00 00; with the source placed at
    // 0x7F000000 it ends up as 0x7F001234. The 64-bit copy keeps the shifts valid for 8-byte
    // fields, where they reach 56.
    for (unsigned i = 0; i < dst_patched_size; i++) {
        dst_file->blob->data[dst_patched_offset + i] = uint8_t(le_offset >> (8 * i));
    }

    Record rec = {};
    put_le32(rec, CMD_OFF, COMMAND_ADD_POINTER);
    put_name(rec, FILE1_OFF, dest_file);
    put_name(rec, FILE2_OFF, src_file);
    put_le32(rec, POINTER_OFFSET_OFF, dst_patched_offset);
    rec[POINTER_SIZE_OFF] = dst_patched_size;
    append_record(linker, rec);
}

void bios_linker_loader_write_pointer(BiosLinker *linker, const char *dest_file,
                                      uint32_t dst_patched_offset, uint8_t dst_patched_size,
                                      const char *src_file, uint32_t src_offset)
{
    // Only the source has to be registered. The destination is not looked up and no blob is
    // changed, so the source offset travels in the record instead.
    [[maybe_unused]] const BiosLinkerFile *source_file = bios_linker_find_file(linker, src_file);
    assert(source_file);
    assert(src_offset < source_file->blob->len);
    assert(valid_pointer_size(dst_patched_size));

    Record rec = {};
    put_le32(rec, CMD_OFF, COMMAND_WRITE_POINTER);
    put_name(rec, FILE1_OFF, dest_file);
    put_name(rec, FILE2_OFF, src_file);
    put_le32(rec, WRPTR_DST_OFFSET_OFF, dst_patched_offset);
    put_le32(rec, WRPTR_SRC_OFFSET_OFF, src_offset);
    rec[WRPTR_SIZE_OFF] = dst_patched_size;
    append_record(linker, rec);
}

bool bios_linker_loader_can_write_pointer()
{
    FWCfgState *fw_cfg = fw_cfg_find();
    // No fw_cfg device gives false as well, and the test keeps a null pointer from reaching the
    // DMA query.
    return fw_cfg && fw_cfg_dma_enabled(fw_cfg);
}
