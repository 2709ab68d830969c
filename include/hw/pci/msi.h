// MSI: the message-signalled interrupt capability of a PCI function.
//
// The configuration write and the function reset of the PCI core call the
// hooks below; until the capability itself is built they do nothing and
// report MSI as off.
#pragma once

#include "hw/pci/pci.h"

// Set when a realized interrupt controller can take MSI messages.
extern bool msi_supported;

// Reacts to a configuration write that touches the MSI capability.
void msi_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);
void msi_reset(PCIDevice *dev);
bool msi_enabled(const PCIDevice *dev);
MSIMessage msi_get_message(PCIDevice *dev, unsigned int vector);
