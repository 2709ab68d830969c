// PCI Express host bridges: "pcie-host-bridge" adds to the host bridge a
// memory-mapped configuration window (MMCONFIG) that reaches the whole
// 4096-byte space of each function.  Offsets in the window: bits 28-20 bus
// (numbers above 255 find no bus), bits 19-12 devfn, bits 11-0 register.
// The window starts unmapped; the concrete host moves it with
// pcie_host_mmcfg_update() when the guest reprograms its base register.
#pragma once

#include "util/osdep.h"

#include "hw/pci/pci_host.h"

#define TYPE_PCIE_HOST_BRIDGE "pcie-host-bridge"

inline constexpr uint64_t PCIE_BASE_ADDR_UNMAPPED = ~uint64_t{0};
inline constexpr uint32_t PCIE_MMCFG_SIZE_MIN = 0x100000;
inline constexpr uint32_t PCIE_MMCFG_SIZE_MAX = 0x20000000;

struct PCIExpressHost {
    PCIHostBridge pci;

    // PCIE_BASE_ADDR_UNMAPPED while the window is not mapped.
    hwaddr base_addr;
    uint32_t size;
    // "pcie-mmcfg-mmio".
    MemoryRegion mmio;
};

#define PCIE_HOST_BRIDGE(obj) OBJECT_CHECK(PCIExpressHost, (obj), TYPE_PCIE_HOST_BRIDGE)

// size: a power of two from 1 MiB to 512 MiB.
void pcie_host_mmcfg_init(PCIExpressHost *e, uint32_t size);
// Maps the window into system memory at addr.
void pcie_host_mmcfg_map(PCIExpressHost *e, hwaddr addr, uint32_t size);
// Nothing when the window is not mapped.
void pcie_host_mmcfg_unmap(PCIExpressHost *e);
// Unmaps, then maps at addr when enable is set, in one memory transaction.
void pcie_host_mmcfg_update(PCIExpressHost *e, int enable, hwaddr addr, uint32_t size);
