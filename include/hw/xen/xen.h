// Hooks of the Xen hypervisor integration that generic code calls.
#pragma once

#include "util/osdep.h"

struct Error;
struct IrqLine;
struct MemoryRegion;
struct PCIDevice;
struct PCMachine;

// The pass-through interrupt for a PCI device's pin, or -1.
int xen_stub_slot_pirq(PCIDevice *pci_dev, int irq_num);
void xen_stub_set_irq(void *opaque, int irq_num, int level);
void xen_piix3_write_config_stub(uint32_t address, uint32_t val, int len);
void xen_stub_inject_msi(uint64_t addr, uint32_t data);
bool xen_stub_is_pirq_msi(uint32_t msi_data);
void xen_stub_ram_alloc(uint64_t ram_addr, uint64_t size, MemoryRegion *mr);
// The hypervisor's interrupt controller input, or NULL.
IrqLine *xen_stub_interrupt_controller(void);
void xen_stub_register_framebuffer(MemoryRegion *mr);
// Tells the hypervisor which guest RAM bytes were written.
void xen_stub_modified_memory(uint64_t start, uint64_t length);
void xen_stub_hvm_init(PCMachine *pcms, MemoryRegion **ram_memory);
// xen-set-global-dirty-log.
void zmp_xen_set_global_dirty_log(bool enable, Error **errp);
