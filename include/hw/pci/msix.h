// MSI-X: the table-based message-signalled interrupt capability.
//
// The configuration write and the function reset of the PCI core call the
// hooks below; until the capability itself is built they do nothing and
// report MSI-X as off.
#pragma once

#include "hw/pci/pci.h"

void msix_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);
void msix_reset(PCIDevice *dev);
bool msix_enabled(PCIDevice *dev);
MSIMessage msix_get_message(PCIDevice *dev, unsigned int vector);
