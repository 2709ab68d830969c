// For tests of whole PCI boards whose host bridge answers at the guest's
// ports 0xcf8/0xcfc (include in one file of a test program):
// configuration cycles on the root bus as the guest makes them, and
// "test-intx-fn", a conventional function with INTA# and nothing else, to
// drive the board's interrupt routing.
#pragma once

#include "util/osdep.h"

#include "exec/ioport.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "util/module.h"
#include "zom/object.h"

#define TYPE_TEST_INTX_FN "test-intx-fn"

namespace {

void test_intx_fn_realize(PCIDevice *dev, Error **errp)
{
    dev->config[PCI_INTERRUPT_PIN] = 1;
}

void test_intx_fn_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = test_intx_fn_realize;
    k->vendor_id = 0x1234;
    k->device_id = 0x0001;
    k->class_id = PCI_CLASS_SYSTEM_OTHER;
}

const InterfaceRegistration test_intx_fn_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeRegistration test_intx_fn_type = {
    .name = TYPE_TEST_INTX_FN,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(PCIDevice),
    .class_init = test_intx_fn_class_init,
    .interfaces = test_intx_fn_interfaces,
};

void test_intx_fn_register_types()
{
    type_register_static(&test_intx_fn_type);
}

type_init(test_intx_fn_register_types)

} // namespace

// The configuration address of offset's dword in function devfn of bus 0.
inline uint32_t pci_port_cfg_addr(int devfn, uint32_t offset)
{
    return 0x80000000u | uint32_t(devfn) << 8 | (offset & 0xfc);
}

// len bytes (1, 2 or 4) at offset of function devfn, through 0xcfc + the
// offset's low bits.
inline uint32_t pci_port_cfg_read(int devfn, uint32_t offset, int len)
{
    cpu_outl(0xcf8, pci_port_cfg_addr(devfn, offset));
    const uint32_t port = 0xcfc + (offset & 3);
    return len == 1 ? cpu_inb(port) : len == 2 ? cpu_inw(port) : cpu_inl(port);
}

inline void pci_port_cfg_write(int devfn, uint32_t offset, uint32_t val, int len)
{
    cpu_outl(0xcf8, pci_port_cfg_addr(devfn, offset));
    const uint32_t port = 0xcfc + (offset & 3);
    switch (len) {
    case 1:
        cpu_outb(port, uint8_t(val));
        break;
    case 2:
        cpu_outw(port, uint16_t(val));
        break;
    default:
        cpu_outl(port, val);
        break;
    }
}
