// Temporary fallbacks for the bridge core's window operations, which the
// PCI core's saved state, 64-bit range and query call.  Each is weak: the
// bridge core's definition replaces it, and this file goes when it lands.
#include "util/osdep.h"

#include "pci-internal.h"

// With this empty body a change to the bridge's window registers moves no mapping.
__attribute__((weak)) void pci_bridge_update_mappings(PCIBridge *br) {}

// Decodes the window start afresh from config space on each call. The I/O bit of type is tested
// first, then the prefetch bit; other types get the 32-bit memory window.
__attribute__((weak)) uint64_t pci_bridge_get_base(const PCIDevice *bridge, uint8_t type)
{
    const uint8_t *c = bridge->config;
    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        // The high nibble holds address bits 15:12 and the low nibble the range type. A byte of
        // 0x21 with an upper word of 0x0001 gives 0x2000 | 0x10000 = 0x12000.
        uint64_t base = static_cast<uint64_t>(c[PCI_IO_BASE] & PCI_IO_RANGE_MASK) << 8;
        if (c[PCI_IO_BASE] & PCI_IO_RANGE_TYPE_32) {
            base |= static_cast<uint64_t>(pci_get_word(c + PCI_IO_BASE_UPPER16)) << 16;
        }
        return base;
    }
    if (type & PCI_BASE_ADDRESS_MEM_PREFETCH) {
        uint16_t word = pci_get_word(c + PCI_PREF_MEMORY_BASE);
        uint64_t base = static_cast<uint64_t>(word & PCI_PREF_RANGE_MASK) << 16;
        // Only a 64-bit window has a valid upper half, so the upper register is ignored otherwise.
        if (word & PCI_PREF_RANGE_TYPE_64) {
            base |= static_cast<uint64_t>(pci_get_long(c + PCI_PREF_BASE_UPPER32)) << 32;
        }
        return base;
    }
    return static_cast<uint64_t>(pci_get_word(c + PCI_MEMORY_BASE) & PCI_MEMORY_RANGE_MASK) << 16;
}

// Mirrors pci_bridge_get_base, but the result is the last address inside the window, not one past
// it.
__attribute__((weak)) uint64_t pci_bridge_get_limit(const PCIDevice *bridge, uint8_t type)
{
    const uint8_t *c = bridge->config;
    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        uint64_t limit = static_cast<uint64_t>(c[PCI_IO_LIMIT] & PCI_IO_RANGE_MASK) << 8;
        if (c[PCI_IO_LIMIT] & PCI_IO_RANGE_TYPE_32) {
            limit |= static_cast<uint64_t>(pci_get_word(c + PCI_IO_LIMIT_UPPER16)) << 16;
        }
        // The register leaves out the low 12 bits, so they are filled with ones: 0x20 gives
        // 0x2fff.
        return limit | 0xfff;
    }
    if (type & PCI_BASE_ADDRESS_MEM_PREFETCH) {
        uint16_t word = pci_get_word(c + PCI_PREF_MEMORY_LIMIT);
        uint64_t limit = static_cast<uint64_t>(word & PCI_PREF_RANGE_MASK) << 16;
        if (word & PCI_PREF_RANGE_TYPE_64) {
            limit |= static_cast<uint64_t>(pci_get_long(c + PCI_PREF_LIMIT_UPPER32)) << 32;
        }
        // Memory windows come in 1 MiB steps, hence 20 one bits: 0x1230 gives 0x123fffff.
        return limit | 0xfffff;
    }
    return (static_cast<uint64_t>(pci_get_word(c + PCI_MEMORY_LIMIT) & PCI_MEMORY_RANGE_MASK) << 16) | 0xfffff;
}
