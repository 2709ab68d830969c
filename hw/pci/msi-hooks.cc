// The MSI and MSI-X hooks of the PCI core while neither capability exists:
// no function has the capability, so writes and resets have nothing to
// change and both report off.  The capabilities replace this file.
#include "util/osdep.h"

#include <cstdlib>

#include "hw/pci/msi.h"
#include "hw/pci/msix.h"

bool msi_supported;

void msi_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len) {}

void msi_reset(PCIDevice *dev) {}

bool msi_enabled(const PCIDevice *dev)
{
    return false;
}

MSIMessage msi_get_message(PCIDevice *dev, unsigned int vector)
{
    // Only called while msi_enabled() holds.
    abort();
}

void msix_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len) {}

void msix_reset(PCIDevice *dev) {}

bool msix_enabled(const PCIDevice *dev)
{
    return false;
}

MSIMessage msix_get_message(PCIDevice *dev, unsigned int vector)
{
    abort();
}
