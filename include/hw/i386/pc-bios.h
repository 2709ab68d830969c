// The system firmware of the PC boards: the BIOS image mapped at the top
// of 4 GiB, its last 128 KiB also just below 1 MiB where the CPU's reset
// code and the legacy BIOS segment expect it.
#pragma once

#include "util/osdep.h"

#include "exec/hwaddr.h"

struct MemoryRegion;

// The BIOS image of the ISA-only PC when -bios names none.
inline constexpr const char PC_BIOS_DEFAULT_NAME[] = "pc-bios.bin";
// A BIOS image is a non-zero multiple of this, at most PC_BIOS_MAX_SIZE.
inline constexpr uint64_t PC_BIOS_GRANULE = 64 * 1024;
inline constexpr uint64_t PC_BIOS_MAX_SIZE = 16 * 1024 * 1024;
// The part of the image that also appears below 1 MiB.
inline constexpr uint64_t PC_ISA_BIOS_MAX_SIZE = 128 * 1024;

// Whether an image of this size can be the BIOS.
constexpr bool pc_bios_size_valid(uint64_t size)
{
    return size != 0 && size % PC_BIOS_GRANULE == 0 && size <= PC_BIOS_MAX_SIZE;
}

// Flash units: unit 0 ends at 4 GiB, unit 1 sits just below it.  Each is a
// non-zero multiple of PC_PFLASH_SECTOR bytes; together they take at most
// PC_PFLASH_MAX_TOTAL.
inline constexpr int PC_PFLASH_MAX_UNITS = 2;
inline constexpr uint64_t PC_PFLASH_SECTOR = 4096;
inline constexpr uint64_t PC_PFLASH_MAX_TOTAL = 16 * 1024 * 1024;

constexpr bool pc_pflash_size_valid(uint64_t size)
{
    return size != 0 && size % PC_PFLASH_SECTOR == 0;
}

// Maps the "pflash" drives of units 0 and 1 (consecutive from 0) as CFI
// flash "system.flash0" and "system.flash1" (4 KiB blocks, width 1, ids 0,
// little-endian), with unit 0's last 128 KiB also below 1 MiB as for a BIOS
// image.  Returns unit 0's region, or null when there is no pflash drive.
// A bad size, or pflash drives together with a -bios image (bios, when not
// null), print a message naming the unit and end the program with status 1.
MemoryRegion *pc_system_flash_init(const char *bios);

// Finds name with zyva_find_file (firmware kind) and maps it read-only at
// 4 GiB - size, and its last 128 KiB (all of it when smaller) at 1 MiB -
// that size, above RAM.  A missing, unreadable or badly sized image prints
// a message and ends the program with status 1.  Returns the ROM region.
MemoryRegion *pc_system_firmware_init(const char *name);
