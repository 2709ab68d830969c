// The PC's system firmware: either the BIOS image, read once at board init
// into a ROM region at the top of 4 GiB, or the pflash drives mapped there
// as CFI flash; either way with an alias of the top unit's tail below
// 1 MiB.
#include "util/osdep.h"

#include "hw/i386/pc-bios.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "block/block-backend.h"
#include "block/blockdev.h"
#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/block/pflash-cfi01.h"
#include "sysemu/datadir.h"
#include "util/error-report.h"
#include "util/error.h"

namespace {

[[noreturn]] void bios_error(const char *name, const char *why)
{
    error_report("could not load PC BIOS '%s': %s", name, why);
    exit(1);
}

constexpr uint64_t FOUR_GIB = 0x100000000ull;

// The legacy BIOS segment sits over RAM, so it wins where both map.
void pc_map_isa_bios(MemoryRegion *top, uint64_t size)
{
    // An image larger than the limit contributes only its tail. With the 128 KiB limit, a 256 KiB
    // image is aliased from offset 0x20000 and appears at 0xe0000; a 64 KiB image is aliased whole
    // at 0xf0000. Either way the window ends exactly at 1 MiB.
    const uint64_t isa_size = std::min<uint64_t>(size, PC_ISA_BIOS_MAX_SIZE);
    auto *isa_bios = g_new0(MemoryRegion, 1);
    memory_region_init_alias(isa_bios, nullptr, "isa-bios", top, size - isa_size, isa_size);
    memory_region_set_readonly(isa_bios, true);
    memory_region_add_subregion_overlap(get_system_memory(), 0x100000 - isa_size, isa_bios, 1);
}

} // namespace

// Returns unit 0's memory, or null when there is no pflash drive, which tells the caller to load a
// BIOS image instead. Bad configurations end the process rather than return.
MemoryRegion *pc_system_flash_init(const char *bios)
{
    BlockBackend *units[PC_PFLASH_MAX_UNITS] = {};
    int count = 0;
    // Units are taken from index 0 up to the first gap, so a drive at index 1 without one at index
    // 0 counts as no flash at all.
    while (count < PC_PFLASH_MAX_UNITS) {
        DriveInfo *dinfo = drive_get(IF_PFLASH, 0, count);
        if (!dinfo) {
            break;
        }
        units[count++] = blk_by_legacy_dinfo(dinfo);
    }
    if (count == 0) {
        return nullptr;
    }
    if (bios) {
        error_report("-bios '%s' cannot be combined with pflash drives", bios);
        exit(1);
    }

    // Every size is checked before the first unit is mapped. Testing the running total at each
    // step also keeps the subtraction from 4 GiB below in range.
    uint64_t sizes[PC_PFLASH_MAX_UNITS] = {};
    uint64_t total = 0;
    for (int i = 0; i < count; i++) {
        const int64_t len = blk_getlength(units[i]);
        // A negative length is an error code, so it has to be caught before the casts to unsigned.
        if (len < 0) {
            error_report("pflash unit %d: cannot get the image size: %s", i, strerror(int(-len)));
            exit(1);
        }
        if (!pc_pflash_size_valid(uint64_t(len))) {
            error_report("pflash unit %d: its size %" PRId64
                         " is not a non-zero multiple of %" PRIu64 " bytes",
                         i, len, PC_PFLASH_SECTOR);
            exit(1);
        }
        total += uint64_t(len);
        if (total > PC_PFLASH_MAX_TOTAL) {
            error_report("pflash unit %d: the flash units take more than %" PRIu64 " MiB together",
                         i, PC_PFLASH_MAX_TOTAL >> 20);
            exit(1);
        }
        sizes[i] = uint64_t(len);
    }

    MemoryRegion *top = nullptr;
    // Units stack downwards from 4 GiB: with sizes 0x100000 and 0x80000, unit 0 starts at
    // 0xfff00000 and unit 1 at 0xffe80000, with no hole between them.
    uint64_t end = FOUR_GIB;
    for (int i = 0; i < count; i++) {
        const std::string name = "system.flash" + std::to_string(i);
        const uint64_t base = end - sizes[i];
        PFlashCFI01 *fl = pflash_cfi01_register(
            base, nullptr, name.c_str(), sizes[i], units[i], uint32_t(PC_PFLASH_SECTOR),
            uint32_t(sizes[i] / PC_PFLASH_SECTOR), 1, 0, 0, 0, 0, PFlashEndian::Little);
        // Unit 0 ends at 4 GiB and so holds the x86 reset vector; the alias below 1 MiB must show
        // this unit's tail.
        if (i == 0) {
            top = pflash_cfi01_get_memory(fl);
        }
        end = base;
    }
    pc_map_isa_bios(top, sizes[0]);
    return top;
}

MemoryRegion *pc_system_firmware_init(const char *name)
{
    char *path = zyva_find_file(ZYVA_FILE_TYPE_BIOS, name);
    if (!path) {
        bios_error(name, "file not found");
    }
    gchar *contents = nullptr;
    gsize size = 0;
    GError *err = nullptr;
    if (!g_file_get_contents(path, &contents, &size, &err)) {
        error_report("could not load PC BIOS '%s': %s", name, err->message);
        exit(1);
    }
    g_free(path);
    if (!pc_bios_size_valid(size)) {
        bios_error(name, "its size is not a non-zero multiple of 64 KiB up to 16 MiB");
    }

    auto *bios = g_new0(MemoryRegion, 1);
    memory_region_init_rom(bios, nullptr, "pc.bios", size, &error_fatal);
    memcpy(memory_region_get_ram_ptr(bios), contents, size);
    g_free(contents);
    // The image's last byte lands at 0xffffffff whatever its size; 256 KiB starts at 0xfffc0000.
    memory_region_add_subregion(get_system_memory(), FOUR_GIB - size, bios);
    pc_map_isa_bios(bios, size);
    return bios;
}
