// The PCI display cards over the VGA core: "VGA" (legacy ports and window,
// video memory in BAR 0, register window in BAR 2) and "secondary-vga"
// (the two BARs only), both of the abstract "pci-vga".
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/display/vga.h"
#include "hw/pci/pci.h"

#define TYPE_PCI_VGA "pci-vga"
#define TYPE_PCI_STD_VGA "VGA"
#define TYPE_PCI_SECONDARY_VGA "secondary-vga"

// Bits of PciVgaState::flags.
inline constexpr unsigned PCI_VGA_FLAG_MMIO = 1;
inline constexpr unsigned PCI_VGA_FLAG_EXT_REGS = 2;

// The register window's parts: remapped ports, VBE, extension block.
inline constexpr size_t PCI_VGA_MMIO_SUBREGIONS = 3;

struct PciVgaState {
    PCIDevice dev;
    VgaCommonState vga;
    uint32_t flags;
    MemoryRegion mmio;
    MemoryRegion mmio_subregions[PCI_VGA_MMIO_SUBREGIONS];
};
