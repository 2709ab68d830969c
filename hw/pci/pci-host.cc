// Configuration access through a host bridge: the abstract type
// "pci-host-bridge", its configuration-address and configuration-data
// registers, and the common accessors that the MMCONFIG window shares.
#include "util/osdep.h"

#include <algorithm>
#include <cassert>

#include "hw/pci/pci_host.h"
#include "trace/trace-hw_pci.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Turns guest accesses to a host bridge's address and data registers into configuration reads and
// writes of single PCI functions. The guest first stores a target in config_reg; the data handlers
// then merge in the low bits of their own offset, and pci_data_read or pci_data_write finds the
// function and hands the register number to the common accessors. Those apply the size limit and
// the hot-plug check before they call the function's config callbacks. Bit 31 of config_reg gates
// accesses made through the data register.
constexpr uint32_t PCI_CONFIG_ENABLE = 1u << 31;

// Hot-plugged functions appear only once their slot's function 0 does.
bool pci_host_function_hidden(PCIDevice *pci_dev)
{
    return pci_dev->zdev.hotplugged && !pci_get_function_0(pci_dev);
}

PCIDevice *pci_dev_find_by_addr(PCIBus *bus, uint32_t addr)
{
    // The casts drop the enable bit and neighbouring fields: 0x80010a04 gives bus 1 and devfn
    // 0x0a, which is slot 1, function 2; the low byte 0x04 is the register.
    uint8_t bus_num = uint8_t(addr >> 16);
    uint8_t devfn = uint8_t(addr >> 8);
    return pci_find_device(bus, bus_num, devfn);
}

const TypeRegistration pci_host_type_info = {
    .name = TYPE_PCI_HOST_BRIDGE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(PCIHostBridge),
    .abstract = true,
    .class_size = sizeof(PCIHostBridgeClass),
};

void pci_host_register_types()
{
    type_register_static(&pci_host_type_info);
}

} // namespace

void pci_host_config_write_common(PCIDevice *pci_dev, uint32_t addr, uint32_t limit, uint32_t val,
                                  uint32_t len)
{
    assert(len <= 4);
    // Testing addr against limit here also keeps the subtraction below from wrapping.
    if (pci_host_function_hidden(pci_dev) || addr >= limit) {
        return;
    }
    // An access that runs over the end is shortened: with limit 256, four bytes at 0xfe become
    // two.
    len = std::min(len, limit - addr);
    trace_pci_cfg_write(pci_dev->name, PCI_SLOT(uint32_t(pci_dev->devfn)),
                        PCI_FUNC(uint32_t(pci_dev->devfn)), addr, val);
    pci_dev->config_write(pci_dev, addr, val, int(len));
}

uint32_t pci_host_config_read_common(PCIDevice *pci_dev, uint32_t addr, uint32_t limit,
                                     uint32_t len)
{
    assert(len <= 4);
    if (pci_host_function_hidden(pci_dev) || addr >= limit) {
        // All ones is what a PCI read yields when nothing answers.
        return ~0u;
    }
    len = std::min(len, limit - addr);
    uint32_t ret = pci_dev->config_read(pci_dev, addr, int(len));
    trace_pci_cfg_read(pci_dev->name, PCI_SLOT(uint32_t(pci_dev->devfn)),
                       PCI_FUNC(uint32_t(pci_dev->devfn)), addr, ret);
    return ret;
}

void pci_data_write(PCIBus *s, uint32_t addr, uint32_t val, int len)
{
    PCIDevice *pci_dev = pci_dev_find_by_addr(s, addr);
    if (!pci_dev) {
        return;
    }
    pci_host_config_write_common(pci_dev, addr & 0xff, PCI_CONFIG_SPACE_SIZE, val, uint32_t(len));
}

uint32_t pci_data_read(PCIBus *s, uint32_t addr, int len)
{
    PCIDevice *pci_dev = pci_dev_find_by_addr(s, addr);
    if (!pci_dev) {
        return ~0u;
    }
    return pci_host_config_read_common(pci_dev, addr & 0xff, PCI_CONFIG_SPACE_SIZE, uint32_t(len));
}

void pci_host_config_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    PCIHostBridge *s = static_cast<PCIHostBridge *>(opaque);

    // Only a whole 32-bit write replaces the address.
    if (addr != 0 || len != 4) {
        return;
    }
    s->config_reg = uint32_t(val);
}

uint64_t pci_host_config_read(void *opaque, hwaddr addr, unsigned len)
{
    PCIHostBridge *s = static_cast<PCIHostBridge *>(opaque);
    return s->config_reg;
}

void pci_host_data_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    PCIHostBridge *s = static_cast<PCIHostBridge *>(opaque);

    if (s->config_reg & PCI_CONFIG_ENABLE) {
        // The address register selects a dword and the data offset a byte in it: 0x80000810 with
        // offset 2 reaches register 0x12 of slot 1, function 0.
        pci_data_write(s->bus, s->config_reg | uint32_t(addr & 3), uint32_t(val), int(len));
    }
}

uint64_t pci_host_data_read(void *opaque, hwaddr addr, unsigned len)
{
    PCIHostBridge *s = static_cast<PCIHostBridge *>(opaque);

    if (!(s->config_reg & PCI_CONFIG_ENABLE)) {
        // The same all-ones value that pci_data_read returns for an absent function.
        return 0xffffffff;
    }
    return pci_data_read(s->bus, s->config_reg | uint32_t(addr & 3), int(len));
}

// The little- and big-endian tables share their handlers, so only the byte order of the guest's
// access differs.
const MemoryRegionOps pci_host_conf_le_ops = {
    .read = pci_host_config_read,
    .write = pci_host_config_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

const MemoryRegionOps pci_host_conf_be_ops = {
    .read = pci_host_config_read,
    .write = pci_host_config_write,
    .endianness = DEVICE_BIG_ENDIAN,
};

const MemoryRegionOps pci_host_data_le_ops = {
    .read = pci_host_data_read,
    .write = pci_host_data_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

const MemoryRegionOps pci_host_data_be_ops = {
    .read = pci_host_data_read,
    .write = pci_host_data_write,
    .endianness = DEVICE_BIG_ENDIAN,
};

type_init(pci_host_register_types)
