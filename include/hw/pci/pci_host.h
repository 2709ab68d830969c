// PCI host bridges: the system-bus device that owns a root PCI bus and
// gives the guest its configuration-address and configuration-data
// registers.
//
// A concrete host creates the two 4-byte register regions with the
// operations below and maps them, usually at ports 0xcf8 and 0xcfc:
//
//     memory_region_init_io(&h->conf_mem, OBJECT(h), &pci_host_conf_le_ops, h,
//                           "pci-conf-idx", 4);
//     memory_region_init_io(&h->data_mem, OBJECT(h), &pci_host_data_le_ops, h,
//                           "pci-conf-data", 4);
//
// The address register holds bit 31 enable, bits 23-16 bus, bits 15-8
// devfn and bits 7-0 the register offset; its low two bits are kept, and a
// data access at byte n of the data register reaches offset
// (address | n) & 0xff.  Absent functions, disabled cycles and bytes beyond
// a function's space read as all ones and drop writes.  Everything runs
// under the big lock on the vCPU thread of the access.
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

// Configuration access of one function at offset, cut so that it never runs
// past limit; len <= 4.  A hot-plugged function whose slot has no function 0
// is hidden: writes do nothing, reads return all ones.
void pci_host_config_write_common(PCIDevice *pci_dev, uint32_t addr, uint32_t limit, uint32_t val,
                                  uint32_t len);
uint32_t pci_host_config_read_common(PCIDevice *pci_dev, uint32_t addr, uint32_t limit,
                                     uint32_t len);

// Configuration access addressed by a configuration-address value (bus,
// devfn and offset; the enable bit is not looked at) below the root bus s.
// Reaches only the first 256 bytes of a function.
void pci_data_write(PCIBus *s, uint32_t addr, uint32_t val, int len);
uint32_t pci_data_read(PCIBus *s, uint32_t addr, int len);

// The register operations; opaque is the PCIHostBridge.  The address
// register takes only whole 32-bit writes at offset 0.
void pci_host_config_write(void *opaque, hwaddr addr, uint64_t val, unsigned len);
uint64_t pci_host_config_read(void *opaque, hwaddr addr, unsigned len);
void pci_host_data_write(void *opaque, hwaddr addr, uint64_t val, unsigned len);
uint64_t pci_host_data_read(void *opaque, hwaddr addr, unsigned len);

extern const MemoryRegionOps pci_host_conf_le_ops;
extern const MemoryRegionOps pci_host_conf_be_ops;
extern const MemoryRegionOps pci_host_data_le_ops;
extern const MemoryRegionOps pci_host_data_be_ops;
