// The standard hot-plug controller of a PCI-to-PCI bridge: 31 slots on the
// secondary bus (device numbers 1 to 31), a block of working registers
// reached through a memory BAR of the bridge or through a select-and-data
// capability in configuration space, slot commands from the guest, and
// per-slot events that raise INTx or the bridge's MSI vector 0.
//
// The bridge calls shpc_init() from its realize, shpc_reset() from its
// reset, shpc_cap_write_config() after its configuration write, and
// forwards its hot-plug handler operations for the secondary bus here.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/hotplug.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"

struct ShpcController {
    // Offset of the capability in configuration space.
    int cap;
    int nslots;
    // (nslots + 9) * 4 bytes each.
    uint8_t *config;
    uint8_t *cmask;
    uint8_t *wmask;
    uint8_t *w1cmask;
    // "shpc-mmio", mapped into the bridge's BAR.
    MemoryRegion mmio;
    PCIBus *sec_bus;
    // The interrupt level last signalled.
    bool int_level;
};

// The size of the register block's BAR: a power of two.
int shpc_bar_size(PCIDevice *dev);
// 0 or the error of adding the capability.
int shpc_init(PCIDevice *dev, PCIBus *sec_bus, MemoryRegion *bar, unsigned offset, Error **errp);
void shpc_reset(PCIDevice *dev);
void shpc_cleanup(PCIDevice *dev, MemoryRegion *bar);
// Frees the state; nothing when there is none.
void shpc_free(PCIDevice *dev);
void shpc_cap_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);

void shpc_device_hotplug_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp);
void shpc_device_hot_unplug_request_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp);

// The field kind of the working registers in a bridge's saved state; the
// field's place is the bridge's PCIDevice (field_ of state_).
extern const VMStateInfo shpc_vmstate_info;
#define SHPC_VMSTATE(field_, state_, test_)                                                        \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = "shpc", .offset = offsetof(state_, field_), .size = 0, .info = &shpc_vmstate_info, \
        .flags = VMS_BUFFER, .version_id = 0, .field_exists = (test_),                             \
    }
