// What the files of the PCI core share among themselves.
#pragma once

#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"

// Registration of a function in its bus slot, and its undoing: the
// configuration arrays and masks, the bus-master address space.
PCIDevice *do_pci_register_device(PCIDevice *dev, const char *name, int devfn, Error **errp);
void do_pci_unregister_device(PCIDevice *dev);

// The initial masks of a new function's configuration space.
void pci_init_cmask(PCIDevice *dev);
void pci_init_wmask(PCIDevice *dev);
void pci_init_w1cmask(PCIDevice *dev);
void pci_init_mask_bridge(PCIDevice *dev);
void pci_set_default_subsystem_id(PCIDevice *dev);

// Status bit 0x08 from irq_state.
void pci_update_irq_status(PCIDevice *dev);
// Applies a change of the interrupt-disable bit to the INTx counts.
void pci_update_irq_disabled(PCIDevice *dev, bool was_irq_disabled);
// Recounts the pins of a bus with a sink from the levels of the functions
// below it and drives every line whose level that changes; nothing for a
// bus without a sink.  For counts that came from outside: a loaded state.
void pci_bus_rebuild_irq_counts(PCIBus *bus);
// The requester-ID cache of a function being registered.
PCIReqIDCache pci_req_id_cache_get(PCIDevice *dev);

// Removes every mapped BAR and the VGA windows (unrealize).
void pci_unregister_io_regions(PCIDevice *dev);

// The firmware ROM of a function: loaded at realize, dropped at unrealize.
void pci_add_option_rom(PCIDevice *dev, bool is_default_rom, Error **errp);
void pci_del_option_rom(PCIDevice *dev);
// Patches the vendor and device IDs of a default ROM's PCI data structure
// (keeping the image's byte sum); nothing unless the image has one.
void pci_patch_ids(PCIDevice *dev, uint8_t *ptr, uint64_t size);

// Whether a bridge function with PCI Express port type root or downstream
// port sits above the bus.
bool pcie_has_upstream_port(PCIDevice *dev);
// The PCI Express port type of a function with the capability, else -1.
int pcie_port_type(const PCIDevice *dev);

// Class descriptions: the exact-match text, or null.
const char *pci_class_description(uint16_t class_id);
// The firmware node name of the function's class ("pci%04x,%04x" without
// one), into buf.
void pci_dev_fw_name(PCIDevice *dev, char *buf, size_t len);

// Whether the function has a type-1 header (ignoring the multifunction
// bit).
bool pci_has_bridge_header(const PCIDevice *dev);

// The host-bridge list, newest first (walk with ->next.next).
struct PCIHostBridge;
PCIHostBridge *pci_host_bridges_first();
