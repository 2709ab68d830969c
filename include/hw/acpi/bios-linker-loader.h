// The table linker script ("etc/table-loader"): the firmware loads the
// named files into guest memory and then carries out the commands, which
// patch guest addresses into pointers and compute checksums that only the
// firmware can know.  The script holds 128-byte little-endian records;
// allocate records stand first, in the reverse order of the calls.
//
// Every violated precondition here is a programming error of the table
// builder and asserts: no guest or outside input reaches this code.
#pragma once

#include "util/osdep.h"

#include <glib.h>

// The name field of a record: at most 55 characters and a zero byte.
inline constexpr size_t BIOS_LINKER_LOADER_FILESZ = 56;

// One file known to the script.  blob is the owner's byte array
// (element size 1); the script writes into it but never frees it.
struct BiosLinkerFile {
    char *name;
    GArray *blob;
};

struct BiosLinker {
    GArray *cmd_blob;  // the records, element size 1
    GArray *file_list; // BiosLinkerFile
};

BiosLinker *bios_linker_loader_init();
// Frees the script and the file names, never the registered arrays.
void bios_linker_loader_cleanup(BiosLinker *linker);

// The file registered under exactly that name, or null.
const BiosLinkerFile *bios_linker_find_file(const BiosLinker *linker, const char *name);

// alloc_fseg asks the firmware for the F segment below 1 MiB; otherwise
// the file goes to high memory.
enum class BiosLinkerZone : uint8_t { High = 1, FSeg = 2 };

// Registers file_blob under file_name and puts its allocate record at the
// front of the script.  alloc_align is a power of two.
void bios_linker_loader_alloc(BiosLinker *linker, const char *file_name, GArray *file_blob,
                              uint32_t alloc_align, BiosLinkerZone zone);

// Zeroes the checksum byte and asks the firmware for the checksum of
// [start_offset, start_offset + size) there.
void bios_linker_loader_add_checksum(BiosLinker *linker, const char *file_name,
                                     unsigned start_offset, unsigned size,
                                     unsigned checksum_offset);

// Pre-writes src_offset as a dst_patched_size-byte value at
// dst_patched_offset of the destination; the firmware adds the source
// file's guest address to it.
void bios_linker_loader_add_pointer(BiosLinker *linker, const char *dest_file,
                                    uint32_t dst_patched_offset, uint8_t dst_patched_size,
                                    const char *src_file, uint32_t src_offset);

// Asks the firmware to write the source file's guest address plus
// src_offset into dest_file (a writable firmware configuration file, not
// necessarily one of this script) at dst_patched_offset.
void bios_linker_loader_write_pointer(BiosLinker *linker, const char *dest_file,
                                      uint32_t dst_patched_offset, uint8_t dst_patched_size,
                                      const char *src_file, uint32_t src_offset);

// Whether a firmware could carry out write-pointer records: only through
// the configuration device's DMA interface.
bool bios_linker_loader_can_write_pointer();
