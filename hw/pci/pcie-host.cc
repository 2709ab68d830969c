// The MMCONFIG window of PCI Express host bridges.
#include "util/osdep.h"

#include <cassert>

#include "exec/address-spaces.h"
#include "hw/pci/pcie_host.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

constexpr unsigned PCIE_MMCFG_BUS_SHIFT = 20;
constexpr uint32_t PCIE_MMCFG_BUS_MASK = 0x1ff;
constexpr unsigned PCIE_MMCFG_DEVFN_SHIFT = 12;
constexpr uint32_t PCIE_MMCFG_DEVFN_MASK = 0xff;
constexpr uint32_t PCIE_MMCFG_CONFOFFSET_MASK = 0xfff;

// The function an MMCONFIG offset names, or null.
PCIDevice *pcie_dev_find_by_mmcfg_addr(PCIBus *s, uint32_t mmcfg_addr)
{
    uint32_t bus_num = (mmcfg_addr >> PCIE_MMCFG_BUS_SHIFT) & PCIE_MMCFG_BUS_MASK;
    if (bus_num > 0xff) {
        return nullptr;
    }
    uint8_t devfn = uint8_t((mmcfg_addr >> PCIE_MMCFG_DEVFN_SHIFT) & PCIE_MMCFG_DEVFN_MASK);
    return pci_find_device(s, int(bus_num), devfn);
}

void pcie_mmcfg_data_write(void *opaque, hwaddr mmcfg_addr, uint64_t val, unsigned len)
{
    PCIExpressHost *e = static_cast<PCIExpressHost *>(opaque);
    PCIDevice *pci_dev = pcie_dev_find_by_mmcfg_addr(e->pci.bus, uint32_t(mmcfg_addr));
    if (!pci_dev) {
        return;
    }
    uint32_t addr = uint32_t(mmcfg_addr) & PCIE_MMCFG_CONFOFFSET_MASK;
    uint32_t limit = pci_config_size(pci_dev);
    if (addr >= limit) {
        return;
    }
    pci_host_config_write_common(pci_dev, addr, limit, uint32_t(val), len);
}

uint64_t pcie_mmcfg_data_read(void *opaque, hwaddr mmcfg_addr, unsigned len)
{
    PCIExpressHost *e = static_cast<PCIExpressHost *>(opaque);
    PCIDevice *pci_dev = pcie_dev_find_by_mmcfg_addr(e->pci.bus, uint32_t(mmcfg_addr));
    if (!pci_dev) {
        return ~0ull;
    }
    uint32_t addr = uint32_t(mmcfg_addr) & PCIE_MMCFG_CONFOFFSET_MASK;
    uint32_t limit = pci_config_size(pci_dev);
    if (addr >= limit) {
        return ~0ull;
    }
    return pci_host_config_read_common(pci_dev, addr, limit, len);
}

const MemoryRegionOps pcie_mmcfg_ops = {
    .read = pcie_mmcfg_data_read,
    .write = pcie_mmcfg_data_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

void pcie_host_init(Object *obj)
{
    PCIExpressHost *e = PCIE_HOST_BRIDGE(obj);

    e->base_addr = PCIE_BASE_ADDR_UNMAPPED;
    memory_region_init_io(&e->mmio, OBJECT(e), &pcie_mmcfg_ops, e, "pcie-mmcfg-mmio",
                          PCIE_MMCFG_SIZE_MAX);
}

const TypeRegistration pcie_host_type_info = {
    .name = TYPE_PCIE_HOST_BRIDGE,
    .parent = TYPE_PCI_HOST_BRIDGE,
    .instance_size = sizeof(PCIExpressHost),
    .instance_init = pcie_host_init,
    .abstract = true,
};

void pcie_host_register_types()
{
    type_register_static(&pcie_host_type_info);
}

} // namespace

void pcie_host_mmcfg_init(PCIExpressHost *e, uint32_t size)
{
    assert(!(size & (size - 1)));
    assert(size >= PCIE_MMCFG_SIZE_MIN);
    assert(size <= PCIE_MMCFG_SIZE_MAX);
    e->size = size;
    memory_region_set_size(&e->mmio, e->size);
}

void pcie_host_mmcfg_map(PCIExpressHost *e, hwaddr addr, uint32_t size)
{
    pcie_host_mmcfg_init(e, size);
    e->base_addr = addr;
    memory_region_add_subregion(get_system_memory(), e->base_addr, &e->mmio);
}

void pcie_host_mmcfg_unmap(PCIExpressHost *e)
{
    if (e->base_addr != PCIE_BASE_ADDR_UNMAPPED) {
        memory_region_del_subregion(get_system_memory(), &e->mmio);
        e->base_addr = PCIE_BASE_ADDR_UNMAPPED;
    }
}

void pcie_host_mmcfg_update(PCIExpressHost *e, int enable, hwaddr addr, uint32_t size)
{
    memory_region_transaction_begin();
    pcie_host_mmcfg_unmap(e);
    if (enable) {
        pcie_host_mmcfg_map(e, addr, size);
    }
    memory_region_transaction_commit();
}

type_init(pcie_host_register_types)
