// The PC's system firmware image: read once at board init into a ROM
// region at the top of 4 GiB, with an alias of its tail below 1 MiB.
#include "util/osdep.h"

#include "hw/i386/pc-bios.h"

#include <algorithm>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "sysemu/datadir.h"
#include "util/error-report.h"
#include "util/error.h"

namespace {

[[noreturn]] void bios_error(const char *name, const char *why)
{
    error_report("could not load PC BIOS '%s': %s", name, why);
    exit(1);
}

} // namespace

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
    memory_region_add_subregion(get_system_memory(), 0x100000000ull - size, bios);

    // The legacy BIOS segment sits over RAM, so it wins where both map.
    const uint64_t isa_size = std::min<uint64_t>(size, PC_ISA_BIOS_MAX_SIZE);
    auto *isa_bios = g_new0(MemoryRegion, 1);
    memory_region_init_alias(isa_bios, nullptr, "isa-bios", bios, size - isa_size, isa_size);
    memory_region_set_readonly(isa_bios, true);
    memory_region_add_subregion_overlap(get_system_memory(), 0x100000 - isa_size, isa_bios, 1);
    return bios;
}
