// The Q35 north bridge: the PCI Express host "q35-pcihost" (root bus
// "pcie.0", configuration ports 0xcf8/0xcfc and the memory-mapped
// configuration window) and its memory controller hub "mch", function 0.0
// of the root bus.  The hub's registers move the configuration window
// (PCIEXBAR), shadow the segments below 1 MiB (PAM) and show or hide the
// system-management memory: the legacy SMRAM at 0xa0000, its high alias at
// 0xfeda0000 and TSEG at the top of the RAM below 4 GiB.
//
// The board links the hub to its regions ("ram-mem", "pci-mem",
// "system-mem", "io-mem") and sets the RAM sizes before it realizes the
// host.  SMM code reaches SMRAM and TSEG through the "smram" container
// that the hub hands to the machine object.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/pci-host/pam.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie_host.h"
#include "util/range.h"

#define TYPE_Q35_HOST_DEVICE "q35-pcihost"
#define TYPE_MCH_PCI_DEVICE "mch"

inline constexpr uint16_t PCI_DEVICE_ID_INTEL_Q35_MCH = 0x29c0;

// Hub configuration registers.
inline constexpr uint32_t MCH_HOST_BRIDGE_EXT_TSEG_MBYTES = 0x50;
inline constexpr uint16_t MCH_HOST_BRIDGE_EXT_TSEG_MBYTES_QUERY = 0xffff;
inline constexpr uint16_t MCH_HOST_BRIDGE_EXT_TSEG_MBYTES_MAX = 0xfff;

inline constexpr uint32_t MCH_HOST_BRIDGE_PCIEXBAR = 0x60;
inline constexpr uint32_t MCH_HOST_BRIDGE_PCIEXBAR_SIZE = 8;
inline constexpr uint64_t MCH_HOST_BRIDGE_PCIEXBAR_DEFAULT = 0xb0000000;
inline constexpr uint64_t MCH_HOST_BRIDGE_PCIEXBAR_MAX = 0x10000000;
inline constexpr uint64_t MCH_HOST_BRIDGE_PCIEXBAREN = 1;
inline constexpr uint64_t MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_MASK = 0x6;
inline constexpr uint64_t MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_256M = 0x0;
inline constexpr uint64_t MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_128M = 0x2;
inline constexpr uint64_t MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_64M = 0x4;
inline constexpr uint64_t MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_RVD = 0x6;
// Address bits of the window by its length: bits 35:28 always; a 128 MiB
// window adds bit 27, a 64 MiB one bits 27 and 26.
inline constexpr uint64_t MCH_HOST_BRIDGE_PCIEXBAR_ADMSK = 0xff0000000;
inline constexpr uint64_t MCH_HOST_BRIDGE_PCIEXBAR_128ADMSK = 0x8000000;
inline constexpr uint64_t MCH_HOST_BRIDGE_PCIEXBAR_64ADMSK = 0x4000000;

inline constexpr uint32_t MCH_HOST_BRIDGE_PAM0 = 0x90;
inline constexpr uint32_t MCH_HOST_BRIDGE_PAM_SIZE = 7;
inline constexpr int MCH_HOST_BRIDGE_PAM_NB = 13;

inline constexpr uint32_t MCH_HOST_BRIDGE_SMRAM = 0x9d;
inline constexpr uint8_t MCH_HOST_BRIDGE_SMRAM_D_OPEN = 0x40;
inline constexpr uint8_t MCH_HOST_BRIDGE_SMRAM_D_CLS = 0x20;
inline constexpr uint8_t MCH_HOST_BRIDGE_SMRAM_D_LCK = 0x10;
inline constexpr uint8_t MCH_HOST_BRIDGE_SMRAM_G_SMRAME = 0x08;
inline constexpr uint8_t MCH_HOST_BRIDGE_SMRAM_DEFAULT = 0x02;
inline constexpr uint8_t MCH_HOST_BRIDGE_SMRAM_WMASK = 0x78;
inline constexpr uint8_t MCH_HOST_BRIDGE_SMRAM_WMASK_LCK = 0x20;

inline constexpr uint32_t MCH_HOST_BRIDGE_ESMRAMC = 0x9e;
inline constexpr uint8_t MCH_HOST_BRIDGE_ESMRAMC_H_SMRAME = 0x80;
inline constexpr uint8_t MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_MASK = 0x06;
inline constexpr uint8_t MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_1MB = 0x00;
inline constexpr uint8_t MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_2MB = 0x02;
inline constexpr uint8_t MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_8MB = 0x04;
inline constexpr uint8_t MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_EXT = 0x06;
inline constexpr uint8_t MCH_HOST_BRIDGE_ESMRAMC_T_EN = 0x01;
inline constexpr uint8_t MCH_HOST_BRIDGE_ESMRAMC_DEFAULT = 0x38;
inline constexpr uint8_t MCH_HOST_BRIDGE_ESMRAMC_WMASK = 0x87;
inline constexpr uint8_t MCH_HOST_BRIDGE_ESMRAMC_WMASK_LCK = 0x00;

inline constexpr hwaddr MCH_HOST_BRIDGE_SMRAM_C_BASE = 0xa0000;
inline constexpr uint64_t MCH_HOST_BRIDGE_SMRAM_C_SIZE = 0x20000;
inline constexpr hwaddr MCH_HOST_BRIDGE_SMRAM_HIGH_BASE = 0xfeda0000;

// The 32-bit PCI hole ends below the I/O APIC and the chipset's windows.
inline constexpr uint64_t MCH_HOST_BRIDGE_PCI_HOLE_END = 0xfebfffff;

inline constexpr uint64_t Q35_PCI_HOST_HOLE64_SIZE_DEFAULT = 0x800000000;

struct MchState {
    PCIDevice parent_obj;

    MemoryRegion *ram_memory;
    MemoryRegion *pci_space;
    MemoryRegion *system_memory;
    MemoryRegion *address_space_io;
    PamRegion pam_regions[MCH_HOST_BRIDGE_PAM_NB];
    MemoryRegion smram_region;
    MemoryRegion open_high_smram;
    MemoryRegion smram;
    MemoryRegion low_smram;
    MemoryRegion high_smram;
    MemoryRegion tseg_blackhole;
    MemoryRegion tseg_window;
    Range pci_hole;
    uint64_t below_4g_mem_size;
    uint64_t above_4g_mem_size;
    uint64_t pci_hole64_size;
    uint32_t short_root_bus;
    uint16_t ext_tseg_mbytes;
};

struct Q35Host {
    PCIExpressHost parent_obj;

    bool pci_hole64_fix;
    MchState mch;
};

#define MCH_PCI_DEVICE(obj) OBJECT_CHECK(MchState, (obj), TYPE_MCH_PCI_DEVICE)
#define Q35_HOST_DEVICE(obj) OBJECT_CHECK(Q35Host, (obj), TYPE_Q35_HOST_DEVICE)
