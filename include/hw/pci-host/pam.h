// Programmable attribute map: the shadowing of the BIOS and expansion-ROM
// segments below 1 MiB.
//
// Each segment has four alternative views of the same guest-physical
// range, all mapped into system memory at that range with priority 1 and
// at most one enabled at a time.  The 2-bit attribute picks the view:
//   0  the PCI address space (the ROMs as the bus decodes them),
//   1  RAM, read-only (guest writes are dropped),
//   2  RAM, read and write (the chip's write-only setting; reads reach RAM
//      too here),
//   3  RAM, read and write.
// Host bridges keep the attribute bytes in their configuration space: a
// segment's nibble is the high one of its byte for an even index, the low
// one for an odd index (segment 0, the BIOS segment, thus takes the high
// nibble of the first byte).
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"

struct Object;

inline constexpr uint32_t PAM_BIOS_BASE = 0xf0000;
inline constexpr uint32_t PAM_BIOS_SIZE = 0x10000;
inline constexpr uint32_t PAM_EXPAN_BASE = 0xc0000;
inline constexpr uint32_t PAM_EXPAN_SIZE = 0x4000;
// The BIOS segment and twelve expansion segments.
inline constexpr int PAM_REGIONS_NB = 13;

enum PamAttribute : uint8_t {
    PAM_ATTR_PCI = 0,
    PAM_ATTR_RO = 1,
    PAM_ATTR_WO = 2,
    PAM_ATTR_RW = 3,
};

struct PamRegion {
    // Indexed by attribute.
    MemoryRegion alias[4];
    // The attribute whose view is enabled; 0 after pam_init, when none is
    // enabled yet.
    uint32_t current;
};

// Builds the four views of the segment [start, start + size) over ram (at
// the same offset) and pci, all disabled, and maps them into system.
void pam_init(Object *owner, MemoryRegion *ram, MemoryRegion *system, MemoryRegion *pci,
              PamRegion *pam, uint32_t start, uint32_t size);

// Enables the view that segment idx (0-12) takes from the attribute byte
// holding its nibble, disabling the one enabled before.
void pam_update(PamRegion *pam, int idx, uint8_t val);

// The attribute of segment idx in its byte.
constexpr uint8_t pam_attribute(int idx, uint8_t val)
{
    return (val >> ((idx & 1) ? 0 : 4)) & 3;
}
