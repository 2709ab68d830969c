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

// Finds name with zyva_find_file (firmware kind) and maps it read-only at
// 4 GiB - size, and its last 128 KiB (all of it when smaller) at 1 MiB -
// that size, above RAM.  A missing, unreadable or badly sized image prints
// a message and ends the program with status 1.  Returns the ROM region.
MemoryRegion *pc_system_firmware_init(const char *name);
