// The i440FX north bridge: the system-bus host bridge "i440FX-pcihost"
// (root PCI bus, configuration ports 0xcf8/0xcfc, the PCI holes as
// properties) and its PCI function "i440FX" at devfn 0, whose registers
// set the attribute map of 0xc0000-0xfffff (0x59-0x5f) and the SMRAM
// window at 0xa0000 (0x72).
//
// Register 0x72: D_OPEN (bit 6) shows RAM at 0xa0000-0xbffff to ordinary
// accesses, else they reach the PCI space (the VGA window); G_SMRAME
// (bit 3) enables the "smram" view that SMM code has on top of normal
// memory, where that range is RAM.  There is no lock bit: the register
// stays writable.  A reset keeps these registers and the mappings, so
// shadowed BIOS RAM survives a reboot.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/irq.h"
#include "hw/pci-host/pam.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "util/range.h"

struct ISABus;

#define TYPE_I440FX_PCI_HOST_BRIDGE "i440FX-pcihost"
#define TYPE_I440FX_PCI_DEVICE "i440FX"
#define TYPE_IGD_PASSTHROUGH_I440FX_PCI_DEVICE "igd-passthrough-i440FX"

inline constexpr uint32_t I440FX_RAM_SIZE = 0x57;
inline constexpr uint32_t I440FX_PAM = 0x59;
inline constexpr uint32_t I440FX_PAM_SIZE = 7;
inline constexpr uint32_t I440FX_SMRAM = 0x72;
inline constexpr uint8_t I440FX_SMRAM_D_OPEN = 0x40;
inline constexpr uint8_t I440FX_SMRAM_G_SMRAME = 0x08;
// The end of the 32-bit PCI hole: the I/O APIC and the rest of the
// chipset's window start at 0xfec00000.
inline constexpr uint64_t I440FX_PCI_HOLE_END = 0xfec00000;
inline constexpr uint64_t I440FX_PCI_HOLE64_SIZE_DEFAULT = 1ULL << 31;

struct I440FXHost {
    PCIHostBridge parent_obj;
    Range pci_hole;
    uint64_t pci_hole64_size;
    bool pci_hole64_fix;
    uint32_t short_root_bus;
};

struct I440FXDevice {
    PCIDevice parent_obj;
    MemoryRegion *system_memory;
    MemoryRegion *pci_address_space;
    MemoryRegion *ram_memory;
    PamRegion pam_regions[PAM_REGIONS_NB];
    MemoryRegion smram_region;
    MemoryRegion smram;
    MemoryRegion low_smram;
};

#define I440FX_PCI_HOST_BRIDGE(obj) OBJECT_CHECK(I440FXHost, (obj), TYPE_I440FX_PCI_HOST_BRIDGE)
#define I440FX_PCI_DEVICE(obj) OBJECT_CHECK(I440FXDevice, (obj), TYPE_I440FX_PCI_DEVICE)

// Builds the host bridge of host_type as the machine's child "i440fx",
// its root bus over pci_memory and address_space_io, the function of
// pci_type at devfn 0, the PCI hole [below_4g_mem_size, 0xfebfffff], the
// PAM and SMRAM regions, and the PIIX3 at the first free devfn with the
// machine's 16 interrupt lines pic.  *pi440fx_state, *piix_devfn and
// *isa_bus receive the function, the PIIX3's devfn and its ISA bus.  A
// host that fails to realize ends the program.  above_4g_mem_size is not
// used.
PCIBus *i440fx_init(const char *host_type, const char *pci_type, I440FXDevice **pi440fx_state,
                    int *piix_devfn, ISABus **isa_bus, IrqLine **pic,
                    MemoryRegion *address_space_mem, MemoryRegion *address_space_io,
                    uint64_t ram_size, uint64_t below_4g_mem_size, uint64_t above_4g_mem_size,
                    MemoryRegion *pci_memory, MemoryRegion *ram_memory);

// The root bus of "/machine/i440fx", or null when there is none.
PCIBus *find_i440fx();
