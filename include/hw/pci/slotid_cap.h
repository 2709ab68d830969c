// The slot identification capability of a bridge: the number of expansion
// slots behind it and its chassis number.
#pragma once

#include "util/osdep.h"

#include "hw/pci/pci.h"

// nslots 0..31; offset 0 places the capability automatically.  0 or a
// negative error (a chassis of 0 is refused with a message).
int slotid_cap_init(PCIDevice *dev, int nslots, uint8_t chassis, unsigned offset, Error **errp);
// The capability stays in configuration space; only the flag goes.
void slotid_cap_cleanup(PCIDevice *dev);
