// A function's option ROM: loaded from its "romfile" into a read-only
// region behind the expansion-ROM BAR, or handed to the firmware when the
// function has no ROM BAR ("rombar" 0).  A file the user names must be
// found; the class's default name, when not found, leaves the function
// without a ROM.
#include "util/osdep.h"

#include <cstring>

#include "hw/loader.h"
#include "migration/vmstate.h"
#include "pci-internal.h"
#include "sysemu/datadir.h"
#include "util/error-report.h"
#include "util/error.h"

namespace {

// The ROM header's pointer to its PCI data structure, and that
// structure's vendor and device words.
constexpr uint64_t ROM_SIGNATURE = 0xaa55;
constexpr uint64_t ROM_CHECKSUM = 6;
constexpr uint64_t ROM_PCIR_PTR = 0x18;
constexpr uint64_t PCIR_VENDOR = 4;
constexpr uint64_t PCIR_DEVICE = 6;

uint64_t pow2ceil(uint64_t value)
{
    uint64_t n = 1;
    while (n < value) {
        n <<= 1;
    }
    return n;
}

// Rewrites the ID word at ptr + offset and moves the checksum byte by the
// opposite amount, so that the image's byte sum stays what it was.
void patch_id_word(uint8_t *ptr, uint64_t offset, uint16_t id)
{
    uint16_t old = pci_get_word(ptr + offset);
    if (old == id) {
        return;
    }
    int delta = (old & 0xff) + (old >> 8) - (id & 0xff) - (id >> 8);
    ptr[ROM_CHECKSUM] = static_cast<uint8_t>(ptr[ROM_CHECKSUM] + delta);
    pci_set_word(ptr + offset, id);
}

} // namespace

void pci_patch_ids(PCIDevice *pdev, uint8_t *ptr, uint64_t size)
{
    // The header must hold the pointer word itself before it is read.
    if (size < ROM_PCIR_PTR + 2 || pci_get_word(ptr) != ROM_SIGNATURE) {
        return;
    }
    uint64_t pcir = pci_get_word(ptr + ROM_PCIR_PTR);
    if (pcir + 8 >= size || memcmp(ptr + pcir, "PCIR", 4) != 0) {
        return;
    }
    patch_id_word(ptr, pcir + PCIR_VENDOR, pci_get_word(pdev->config + PCI_VENDOR_ID));
    patch_id_word(ptr, pcir + PCIR_DEVICE, pci_get_word(pdev->config + PCI_DEVICE_ID));
}

void pci_add_option_rom(PCIDevice *pdev, bool is_default_rom, Error **errp)
{
    if (!pdev->romfile || !*pdev->romfile) {
        return;
    }

    // No package ships the images the classes name by default, so a card
    // left to its default runs without a ROM unless the user provides the
    // file (-L, the data directory).  That also drops its ROM BAR and the
    // ROM's RAM block, which the stream of a source that found the file
    // carries: this machine cannot load it.
    char *path = zyva_find_file(ZYVA_FILE_TYPE_BIOS, pdev->romfile);
    if (!path && is_default_rom) {
        warn_report("no option ROM for %s: \"%s\" not found; an incoming migration or a saved "
                    "state from a machine that has the file will be refused",
                    object_get_type_name(OBJECT(pdev)), pdev->romfile);
        return;
    }

    if (!pdev->rom_bar) {
        g_free(path);
        // Without a ROM BAR only the firmware can load the image, and only
        // at boot.
        if (DEVICE(pdev)->hotplugged) {
            error_set_generic(errp, "Hot-plugged device without ROM bar can't have an option ROM");
            return;
        }
        if (pci_get_word(pdev->config + PCI_CLASS_DEVICE) == PCI_CLASS_DISPLAY_VGA) {
            rom_add_vga(pdev->romfile);
        } else {
            rom_add_option(pdev->romfile, -1);
        }
        return;
    }

    if (!path) {
        path = g_strdup(pdev->romfile);
    }
    gchar *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &contents, &length, nullptr)) {
        error_set_generic(errp, "failed to find romfile \"%s\"", pdev->romfile);
        g_free(path);
        return;
    }
    g_free(path);
    if (length == 0) {
        error_set_generic(errp, "romfile \"%s\" is empty", pdev->romfile);
        g_free(contents);
        return;
    }
    uint64_t size = pow2ceil(length);

    const VMStateDescription *vmsd = DEVICE_GET_CLASS(pdev)->vmsd;
    char name[32];
    snprintf(name, sizeof(name), "%s.rom", vmsd ? vmsd->name : object_get_type_name(OBJECT(pdev)));
    pdev->has_rom = true;
    memory_region_init_rom(&pdev->rom, OBJECT(pdev), name, size, &error_fatal);
    auto *ptr = static_cast<uint8_t *>(memory_region_get_ram_ptr(&pdev->rom));
    memcpy(ptr, contents, length);
    memset(ptr + length, 0, size - length);
    g_free(contents);

    if (is_default_rom) {
        // Only a ROM of the device's own choosing may need the IDs of
        // this variant of the device; a user's image is left as given.
        // The structure must lie in the file's own bytes, not in the
        // zeros that round the region up.
        pci_patch_ids(pdev, ptr, length);
    }
    pci_register_bar(pdev, PCI_ROM_SLOT, 0, &pdev->rom);
}

void pci_del_option_rom(PCIDevice *pdev)
{
    if (!pdev->has_rom) {
        return;
    }
    vmstate_unregister_ram(&pdev->rom, DEVICE(pdev));
    pdev->has_rom = false;
}
