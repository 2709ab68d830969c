// PCI host bridges: the system-bus device that owns a root PCI bus and
// gives the guest its configuration-address and configuration-data
// registers.
#pragma once

#include "util/osdep.h"

#include "hw/pci/pci.h"
#include "hw/sysbus.h"
#include "util/intrusive-list.h"

#define TYPE_PCI_HOST_BRIDGE "pci-host-bridge"

struct PCIHostBridge {
    SysBusDevice parent_obj;

    // The configuration-address and configuration-data registers.
    MemoryRegion conf_mem;
    MemoryRegion data_mem;
    // Reserved for a memory-mapped configuration window.
    MemoryRegion mmcfg;
    uint32_t config_reg;
    // The root bus; set by the concrete host after creating it.
    PCIBus *bus;
    // In the list of host bridges (pci_host_bus_register()).
    IListLink<PCIHostBridge> next;
};

struct PCIHostBridgeClass {
    SysBusDeviceClass parent_class;

    // The name of the root bus in device paths; optional.
    const char *(*root_bus_path)(PCIHostBridge *host, PCIBus *rootbus);
};

#define PCI_HOST_BRIDGE(obj) OBJECT_CHECK(PCIHostBridge, (obj), TYPE_PCI_HOST_BRIDGE)
#define PCI_HOST_BRIDGE_CLASS(klass)                                                               \
    OBJECT_CLASS_CHECK(PCIHostBridgeClass, (klass), TYPE_PCI_HOST_BRIDGE)
#define PCI_HOST_BRIDGE_GET_CLASS(obj)                                                             \
    OBJECT_GET_CLASS(PCIHostBridgeClass, (obj), TYPE_PCI_HOST_BRIDGE)

// Takes a host bridge off the list (its finalisation).
void pci_host_bus_unregister(Device *host);
