// The abstract PCI Express port types: "pcie-port" (a PCI-to-PCI bridge
// with a port number and the capacity of its error queue) and "pcie-slot"
// (a port with a hot-plug slot, the hot-plug handler of its secondary bus),
// and the registry of slots by chassis.  Concrete root and downstream ports
// derive from them.
#pragma once

#include "util/osdep.h"

#include "hw/pci/pci_bridge.h"
#include "util/intrusive-list.h"

#define TYPE_PCIE_PORT "pcie-port"
#define TYPE_PCIE_SLOT "pcie-slot"

struct PCIExpressPort {
    PCIBridge parent_obj;
    // Property "port": the link's port number.
    uint8_t port;
};

struct PCIExpressSlot {
    PCIExpressPort parent_obj;
    // Properties "chassis" and "slot".
    uint8_t chassis;
    uint16_t slot;
    IListLink<PCIExpressSlot> next;
};

#define PCIE_PORT(obj) OBJECT_CHECK(PCIExpressPort, (obj), TYPE_PCIE_PORT)
#define PCIE_SLOT(obj) OBJECT_CHECK(PCIExpressSlot, (obj), TYPE_PCIE_SLOT)

// Status and secondary status cleared, the bridge-control bits a PCI
// Express port does not implement made read-only.
void pcie_port_init_regs(PCIDevice *dev);

// Nothing when the chassis exists.
void pcie_chassis_create(uint8_t chassis_number);
// The slot with that number in the chassis, or null.  Slots carry 16-bit
// numbers and are matched on all 16 bits.
PCIExpressSlot *pcie_chassis_find_slot(uint8_t chassis, uint16_t slot);
// 0, -ENODEV without the chassis, -EBUSY when the number is taken.
int pcie_chassis_add_slot(PCIExpressSlot *slot);
void pcie_chassis_del_slot(PCIExpressSlot *slot);
