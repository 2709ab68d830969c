// "ich9-ahci": the ICH9 southbridge's SATA function, the AHCI core with six
// ports behind a PCI function (ABAR in BAR 5, the index-data pair in BAR
// 4), interrupts by MSI when the platform delivers it, else INTx.
#include "util/osdep.h"

#include <cassert>

#include "hw/ide/ahci.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_regs.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Puts the shared AHCI core behind a PCI function. Creating the object runs the core's init;
// realize then starts the core, fills in config space, registers the BARs and adds the
// capabilities. Reset goes straight to the core, and exit tears down what realize built. The
// callbacks all work on the AHCIPCIState, whose ahci member belongs to the core except that its
// irq and idp_offset are set here.
constexpr uint8_t ICH9_MSI_CAP_OFFSET = 0x80;
constexpr uint8_t ICH9_SATA_CAP_OFFSET = 0xa8;
constexpr uint32_t ICH9_IDP_BAR = 4;
constexpr uint32_t ICH9_MEM_BAR = 5;
constexpr uint32_t ICH9_IDP_INDEX = 0x10;
constexpr uint32_t ICH9_IDP_INDEX_LOG2 = 0x04;
constexpr int ICH9_PORTS = 6;

const VMStateField vmstate_ich9_ahci_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, AHCIPCIState),
    VMSTATE_AHCI(ahci, AHCIPCIState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ich9_ahci = {
    .name = "ich9_ahci",
    .version_id = 1,
    .fields = vmstate_ich9_ahci_fields,
};

void pci_ich9_reset(Device *dev)
{
    ahci_reset(&ICH9_AHCI(dev)->ahci);
}

void pci_ich9_ahci_init(Object *obj)
{
    AHCIPCIState *d = ICH9_AHCI(obj);
    ahci_init(&d->ahci, DEVICE(obj));
}

void pci_ich9_ahci_realize(PCIDevice *dev, Error **errp)
{
    AHCIPCIState *d = ICH9_AHCI(dev);
    // The core reports its own failure through errp, and leaving at once means no BAR, line or
    // capability is set up on top of it.
    if (!ahci_realize(&d->ahci, DEVICE(dev), pci_get_address_space(dev), ICH9_PORTS, errp)) {
        return;
    }
    pci_config_set_prog_interface(dev->config, 0x01); // AHCI 1.0
    dev->config[PCI_CACHE_LINE_SIZE] = 0x08;
    dev->config[PCI_LATENCY_TIMER] = 0x00;
    pci_config_set_interrupt_pin(dev->config, 1);
    // The address map register: AHCI mode.
    dev->config[0x90] = 1 << 6;

    d->ahci.irq = pci_allocate_irq(dev);
    pci_register_bar(dev, ICH9_IDP_BAR, PCI_BASE_ADDRESS_SPACE_IO, &d->ahci.idp);
    pci_register_bar(dev, ICH9_MEM_BAR, PCI_BASE_ADDRESS_SPACE_MEMORY, &d->ahci.mem);

    int sata_cap_offset = pci_add_capability(dev, PCI_CAP_ID_SATA, ICH9_SATA_CAP_OFFSET, 8, errp);
    if (sata_cap_offset < 0) {
        return;
    }
    uint8_t *sata_cap = dev->config + sata_cap_offset;
    pci_set_word(sata_cap + 2, 0x10);
    // BAR number plus 4 is the BAR's dword index in config space: BAR 4 sits at 0x20, dword 8.
    // With 4 << 4 = 0x40 the register holds 0x48.
    pci_set_long(sata_cap + 4, (ICH9_IDP_BAR + 0x4) | (ICH9_IDP_INDEX_LOG2 << 4));
    // Must agree with the place the capability just advertised, 0x10 bytes into the I/O BAR.
    d->ahci.idp_offset = ICH9_IDP_INDEX;

    // Without an interrupt controller that takes MSI, INTx serves.
    int ret = msi_init(dev, ICH9_MSI_CAP_OFFSET, 1, true, false, nullptr);
    // No Error is passed, so nothing is reported; any failure but -ENOTSUP, such as a bad
    // capability layout, is a programming error.
    assert(!ret || ret == -ENOTSUP);
    (void)ret;
}

void pci_ich9_uninit(PCIDevice *dev)
{
    AHCIPCIState *d = ICH9_AHCI(dev);
    msi_uninit(dev);
    ahci_uninit(&d->ahci);
    // The line was allocated in realize and is owned here, so it is freed after the core that
    // holds it is gone.
    irq_free(d->ahci.irq);
}

void ich_ahci_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_ich9_ahci_realize;
    k->exit = pci_ich9_uninit;
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = 0x2922;
    k->revision = 0x02;
    k->class_id = PCI_CLASS_STORAGE_SATA;
    dc->vmsd = &vmstate_ich9_ahci;
    dc->reset = pci_ich9_reset;
    dc->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
}

const InterfaceRegistration ich_ahci_interfaces[] = {
    {INTERFACE_CONVENTIONAL_PCI_DEVICE},
    {},
};

const TypeRegistration ich_ahci_info = {
    .name = TYPE_ICH9_AHCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(AHCIPCIState),
    .instance_init = pci_ich9_ahci_init,
    .class_init = ich_ahci_class_init,
    .interfaces = ich_ahci_interfaces,
};

void ich_ahci_register_types()
{
    type_register_static(&ich_ahci_info);
}

} // namespace

type_init(ich_ahci_register_types)
