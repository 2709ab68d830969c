// The PCI Express side of a PCI function: the PCI Express capability in
// the conventional space (version 1 or 2) with its error-reporting, link,
// root-control, function-level-reset and ARI-forwarding parts, the
// hot-plug slot of a root or downstream port, and the extended
// capabilities in 256..4095 (serial number, ARI, ATS).
//
// Every operation that adds a capability requires a PCI Express function
// (the "pci-express-device" interface); misuse by device code aborts.
#pragma once

#include "util/osdep.h"

#include "hw/pci/pci.h"
#include "hw/pci/pcie_regs.h"

struct HotplugHandler;

// ---- The PCI Express capability ----

// offset 0 places it automatically.  Returns the offset, or a negative
// error with *errp set.
int pcie_cap_add_v2(PCIDevice *dev, uint8_t offset, uint8_t type, uint8_t port, Error **errp);
// The same for the 20-byte version 1; a failure is also printed.
int pcie_cap_add_v1(PCIDevice *dev, uint8_t offset, uint8_t type, uint8_t port);
// Type 9 (root-complex integrated) on a PCI Express root bus, else 0.
int pcie_endpoint_cap_init(PCIDevice *dev, uint8_t offset);
int pcie_endpoint_cap_init_v1(PCIDevice *dev, uint8_t offset);
void pcie_cap_remove_v2(PCIDevice *dev);
void pcie_cap_remove_v1(PCIDevice *dev);

uint8_t pcie_cap_port_type(PCIDevice *dev);
// The interrupt message number of slot events (bits 9-13).
void pcie_cap_set_irq_vector(PCIDevice *dev, uint8_t vector);
uint8_t pcie_cap_irq_vector(PCIDevice *dev);

void pcie_cap_deverr_init(PCIDevice *dev);
void pcie_cap_deverr_reset(PCIDevice *dev);
void pcie_cap_lnkctl_init(PCIDevice *dev);
void pcie_cap_lnkctl_reset(PCIDevice *dev);
void pcie_cap_root_ctl_init(PCIDevice *dev);
void pcie_cap_root_ctl_reset(PCIDevice *dev);

// Function-level reset: the write hook resets the function when the guest
// sets the request bit, which then reads back clear.
void pcie_cap_flr_init(PCIDevice *dev);
void pcie_cap_flr_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);

void pcie_cap_ari_forwarding_init(PCIDevice *dev);
void pcie_cap_ari_forwarding_reset(PCIDevice *dev);
bool pcie_cap_ari_forwarding_enabled(PCIDevice *dev);

// ---- The hot-plug slot of a root or downstream port (a PCI bridge) ----

// The port becomes the hot-plug handler of its secondary bus.
void pcie_cap_slot_init(PCIDevice *dev, uint16_t slot);
void pcie_cap_slot_reset(PCIDevice *dev);
// After the default write has stored the bytes.
void pcie_cap_slot_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);
void pcie_cap_slot_hotplug_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp);
void pcie_cap_slot_hot_unplug_request_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp);
// The attention button: asks the guest to remove the slot's device.
void pcie_cap_slot_push_button(PCIDevice *dev);

// ---- Extended capabilities ----

// Appends a read-only capability at offset (the first goes at 256).
void pcie_ext_cap_add(PCIDevice *dev, uint16_t cap_id, uint8_t cap_ver, uint16_t offset,
                      uint16_t size);
// The offset of the capability, or 0.
uint16_t pcie_ext_cap_find(PCIDevice *dev, uint16_t cap_id);
// The same, storing the previous entry's offset (0 for the first) in
// *prev_p when it is not null.
uint16_t pcie_ext_cap_find_with_prev(PCIDevice *dev, uint16_t cap_id, uint16_t *prev_p);
void pcie_ext_cap_set_next(PCIDevice *dev, uint16_t pos, uint16_t next);

void pcie_serial_number_init(PCIDevice *dev, uint16_t offset, uint64_t ser_num);
void pcie_ari_init(PCIDevice *dev, uint16_t offset, uint16_t nextfn);
void pcie_ats_init(PCIDevice *dev, uint16_t offset);
