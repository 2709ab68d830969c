// "cfi.pflash01": NOR flash with the Intel/Sharp command set and a Common
// Flash Interface query table, mapped as a ROM device.  While in read-array
// mode guest reads hit the contents directly; the first write switches the
// region to callbacks that answer status, identifier and query reads and
// carry out program and erase commands, each change written back to the
// drive ("drive", optional).
//
// Properties: "num-blocks", "sector-length" (erase block size), "width"
// (bank width in bytes: 1, 2 or 4), "device-width" (one chip's width, 0 =
// not given), "max-device-width" (0 = the device width), "big-endian",
// "secure", "id0".."id3", "name" (the region's), and
// "old-multiple-chip-handling".
#pragma once

#include "util/osdep.h"

#include "exec/hwaddr.h"

struct BlockBackend;
struct Device;
struct MemoryRegion;

inline constexpr const char TYPE_PFLASH_CFI01[] = "cfi.pflash01";

struct PFlashCFI01;

enum class PFlashEndian : bool { Little, Big };

// Creates, realizes and maps at base in system memory a flash of
// nb_blocs blocks of sector_len bytes on blk (or none).  owner and size
// are accepted for the callers' sake and not used.  A failed realize ends
// the program with status 1 and the message.
PFlashCFI01 *pflash_cfi01_register(hwaddr base, Device *owner, const char *name, hwaddr size,
                                   BlockBackend *blk, uint32_t sector_len, uint32_t nb_blocs,
                                   int bank_width, uint16_t id0, uint16_t id1, uint16_t id2,
                                   uint16_t id3, PFlashEndian endian);

MemoryRegion *pflash_cfi01_get_memory(PFlashCFI01 *fl);
