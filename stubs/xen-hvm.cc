// A build without the Xen hypervisor integration: every hook does nothing
// or answers "none", so callers take their non-Xen path.
#include "util/osdep.h"

#include "hw/xen/xen.h"

int xen_stub_slot_pirq(PCIDevice *pci_dev, int irq_num)
{
    return -1;
}

void xen_stub_set_irq(void *opaque, int irq_num, int level)
{
}

void xen_piix3_write_config_stub(uint32_t address, uint32_t val, int len)
{
}

void xen_stub_inject_msi(uint64_t addr, uint32_t data)
{
}

bool xen_stub_is_pirq_msi(uint32_t msi_data)
{
    return false;
}

void xen_stub_ram_alloc(uint64_t ram_addr, uint64_t size, MemoryRegion *mr)
{
}

IrqLine *xen_stub_interrupt_controller(void)
{
    return nullptr;
}

void xen_stub_register_framebuffer(MemoryRegion *mr)
{
}

void xen_stub_modified_memory(uint64_t start, uint64_t length)
{
}

void xen_stub_hvm_init(PCMachine *pcms, MemoryRegion **ram_memory)
{
}

void zmp_xen_set_global_dirty_log(bool enable, Error **errp)
{
}
