// The PCI-to-PCI bridge core: a PCI function with a type-1 header that owns
// a secondary PCI bus, and the windows through which its parent bus sees
// that bus (I/O, memory, prefetchable memory and the legacy VGA ranges).
//
// A concrete bridge ("base-pci-bridge" subclass whose class sets is_bridge)
// calls pci_bridge_initfn() from its realize, pci_bridge_exitfn() from its
// exit, and uses pci_bridge_write_config() and pci_bridge_reset() as its
// configuration write and reset (or wraps them).  Devices on the secondary
// bus map their BARs into the bridge's own spaces; the windows alias the
// programmed ranges of those into the parent bus's spaces, rebuilt as a
// whole in one memory transaction whenever the guest reprograms them.
// Everything runs under the big lock.
#pragma once

#include "util/osdep.h"

#include "hw/pci/pci.h"
#include "util/rcu.h"

#define TYPE_PCI_BRIDGE "base-pci-bridge"

// The window aliases of one configuration of the bridge.
struct PCIBridgeWindows {
    MemoryRegion alias_pref_mem;
    MemoryRegion alias_mem;
    MemoryRegion alias_io;
    // Indexed by PCI_VGA_MEM, PCI_VGA_IO_LO, PCI_VGA_IO_HI.
    MemoryRegion alias_vga[PCI_VGA_NUM_REGIONS];
    // A released record is freed after a grace period: a flat view that
    // is still being released may have one of its aliases as its root.
    RcuHead rcu;
};

struct PCIBridge {
    PCIDevice parent_obj;

    PCIBus sec_bus;
    // "pci_bridge_pci", the whole 64-bit space: the BARs of the secondary
    // bus's devices.
    MemoryRegion address_space_mem;
    // "pci_bridge_io".
    MemoryRegion address_space_io;
    // Replaced as a whole on every update.
    PCIBridgeWindows *windows;

    // The secondary bus's pin mapping; null for the standard swizzle.
    pci_map_irq_fn map_irq;
    // The secondary bus's name; null for the device's id or a default.
    const char *bus_name;
};

#define PCI_BRIDGE(obj) OBJECT_CHECK(PCIBridge, (obj), TYPE_PCI_BRIDGE)

// Common realize; typename_ is the secondary bus's type ("PCI" or a PCI
// Express bus type).
void pci_bridge_initfn(PCIDevice *pci_dev, const char *typename_);
// Common unrealize: the secondary bus must have no child buses left.
void pci_bridge_exitfn(PCIDevice *pci_dev);
void pci_bridge_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len);
void pci_bridge_reset(Device *dev);

PCIBus *pci_bridge_get_sec_bus(PCIBridge *br);
// The bridge function above bus (null for a root bus).
PCIDevice *pci_bridge_get_device(PCIBus *bus);

// Decoded window bounds of type (PCI_BASE_ADDRESS_SPACE_IO,
// PCI_BASE_ADDRESS_MEM_PREFETCH, or 0 for the memory window).
uint64_t pci_bridge_get_base(const PCIDevice *bridge, uint8_t type);
uint64_t pci_bridge_get_limit(const PCIDevice *bridge, uint8_t type);
// Rebuilds the windows from the configuration (also after loading it).
void pci_bridge_update_mappings(PCIBridge *br);
// Sets every window's base above its limit.
void pci_bridge_disable_base_limit(PCIDevice *dev);
// Before realize: the secondary bus's name and pin mapping.
void pci_bridge_map_irq(PCIBridge *br, const char *bus_name, pci_map_irq_fn map_irq);

// The subsystem-vendor capability (0x0d); the offset or a negative error.
int pci_bridge_ssvid_init(PCIDevice *dev, uint8_t offset, uint16_t svid, uint16_t ssid,
                          Error **errp);

// A reserve that is not given is all ones.
inline constexpr uint32_t PCI_BRIDGE_RES_RESERVE_NONE32 = ~uint32_t{0};
inline constexpr uint64_t PCI_BRIDGE_RES_RESERVE_NONE = ~uint64_t{0};
// The firmware's resource-reserve capability (vendor specific, 32 bytes):
// 0 (also when nothing is given: then no capability) or -EINVAL.
int pci_bridge_zyva_reserve_cap_init(PCIDevice *dev, int cap_offset, uint32_t bus_reserve,
                                     uint64_t io_reserve, uint64_t mem_non_pref_reserve,
                                     uint64_t mem_pref_32_reserve, uint64_t mem_pref_64_reserve,
                                     Error **errp);
