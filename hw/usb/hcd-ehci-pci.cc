// The EHCI controller as PCI functions: "usb-ehci" on its own and the two
// ICH9 controllers that take UHCI companions, plus the ICH9 arrangement
// of one EHCI and three UHCI functions in one slot.
#include "util/osdep.h"

#include "exec/address-spaces.h"
#include "hw/irq.h"
#include "hw/usb/hcd-ehci.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// One row per PCI model, handed to ehci_data_class_init as class data. The name field doubles as
// the type name under which ehci_pci_register_types registers the model.
struct EHCIPCIInfo {
    const char *name;
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t revision;
    bool companion;
};

EHCIPciDevice *pci_ehci(void *obj)
{
    return PCI_EHCI(obj);
}

// Fills in config space, connects the core to the PCI interrupt and address space, then realizes
// the core. The BAR comes last, so a core that failed to realize gets no register window.
void usb_ehci_pci_realize(PCIDevice *dev, Error **errp)
{
    EHCIPciDevice *i = pci_ehci(dev);
    EHCICore *s = &i->ehci;
    uint8_t *pci_conf = dev->config;

    pci_set_byte(&pci_conf[PCI_CLASS_PROG], 0x20);
    pci_set_byte(&pci_conf[PCI_CAPABILITY_LIST], 0x00);
    pci_set_byte(&pci_conf[PCI_INTERRUPT_PIN], 4); // interrupt pin D
    pci_set_byte(&pci_conf[PCI_MIN_GNT], 0);
    pci_set_byte(&pci_conf[PCI_MAX_LAT], 0);
    pci_conf[0x60] = 0x20; // USB 2.0 release
    pci_conf[0x61] = 0x20; // frame length adjustment
    pci_conf[0x62] = 0x00; // port wake capability
    pci_conf[0x63] = 0x00;
    // This loop also zeroes 0x68, so the USBLEGSUP byte has to be written after it.
    for (int k = 0x64; k <= 0x6e; k++) {
        pci_conf[k] = 0x00;
    }
    pci_conf[0x68] = 0x01; // USBLEGSUP, no next capability
    pci_conf[0x6f] = 0xc0; // USBLEGCTLSTS

    s->irq = pci_allocate_irq(dev);
    s->as = pci_get_address_space(dev);
    // A local error shows whether the core failed whatever the caller passed in errp. On failure
    // the interrupt is freed here and cleared, which keeps usb_ehci_pci_exit from freeing it
    // again.
    Error *err = nullptr;
    usb_ehci_realize(s, DEVICE(dev), &err);
    if (err) {
        error_propagate(errp, err);
        irq_free(s->irq);
        s->irq = nullptr;
        return;
    }
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mem);
}

// The layout values must be set before usb_ehci_init, which computes the capability length (0x20 -
// 0x00 = 0x20) and the region sizes from them. Port registers start at BAR offset 0x20 + 0x44 =
// 0x64, so port 1 is at 0x68.
void usb_ehci_pci_init(Object *obj)
{
    DeviceClass *dc = OBJECT_GET_CLASS(DeviceClass, obj, TYPE_DEVICE);
    EHCICore *s = &pci_ehci(obj)->ehci;
    // Points at the config space offset where usb_ehci_pci_realize puts USBLEGSUP. usb_ehci_init
    // fills the bytes around this one and leaves it alone, so the two places must agree.
    s->caps[0x09] = 0x68; // extended capabilities pointer
    s->capsbase = 0x00;
    s->opregbase = 0x20;
    s->portscbase = 0x44;
    s->portnr = EHCI_NUM_PORTS;
    // The chipset controllers take companions.
    if (!dc->hotpluggable) {
        s->companion_enable = true;
    }
    usb_ehci_init(s, DEVICE(obj));
}

void usb_ehci_pci_finalize(Object *obj)
{
    usb_ehci_finalize(&pci_ehci(obj)->ehci);
}

// The core goes first because dropping its queues can write finished packets back to the guest. A
// failed access there raises a host system error, which drives s->irq at once, so the interrupt
// must still exist.
void usb_ehci_pci_exit(PCIDevice *dev)
{
    EHCICore *s = &pci_ehci(dev)->ehci;
    usb_ehci_unrealize(s, DEVICE(dev));
    if (s->irq) {
        irq_free(s->irq);
        s->irq = nullptr;
    }
}

void usb_ehci_pci_reset(Device *dev)
{
    ehci_reset(&pci_ehci(dev)->ehci);
}

void usb_ehci_pci_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int l)
{
    // The default handler stores the value first, so the command word read below is already the
    // new one.
    pci_default_write_config(dev, addr, val, l);
    // Goes on only if the write covers the low command byte at offset 4, which holds the bus
    // master bit. Two bytes at 4 pass; four bytes at 0 end just before it and return, as does a
    // write at 6.
    if (addr > PCI_COMMAND || addr + uint32_t(l) <= PCI_COMMAND) {
        return;
    }
    // Without bus mastering the schedules reach system memory directly.
    bool busmaster = pci_get_word(dev->config + PCI_COMMAND) & PCI_COMMAND_MASTER;
    pci_ehci(dev)->ehci.as = busmaster ? pci_get_address_space(dev) : &address_space_memory;
}

const DeviceProperty ehci_pci_properties[] = {
    DEFINE_PROP_UINT32("maxframes", EHCIPciDevice, ehci.maxframes, 128),
    DEFINE_PROP_END_OF_LIST(),
};

const VMStateField vmstate_ehci_pci_fields[] = {
    VMSTATE_PCI_DEVICE(pcidev, EHCIPciDevice),
    VMSTATE_STRUCT(ehci, EHCIPciDevice, 2, vmstate_ehci, EHCICore),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ehci_pci = {
    .name = "ehci",
    .version_id = 2,
    .minimum_version_id = 1,
    .fields = vmstate_ehci_pci_fields,
};

void ehci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = usb_ehci_pci_realize;
    k->exit = usb_ehci_pci_exit;
    k->class_id = 0x0c03;
    k->config_write = usb_ehci_pci_write_config;
    dc->vmsd = &vmstate_ehci_pci;
    device_class_set_props(dc, ehci_pci_properties);
    dc->reset = usb_ehci_pci_reset;
}

void ehci_data_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    const EHCIPCIInfo *i = static_cast<const EHCIPCIInfo *>(data);
    k->vendor_id = i->vendor_id;
    k->device_id = i->device_id;
    k->revision = i->revision;
    dc->categories |= 1ul << DEVICE_CATEGORY_USB;
    if (i->companion) {
        // usb_ehci_pci_init reads this flag back from the class to turn on companion support, so
        // changing it also changes which bus operations the controller gets.
        dc->hotpluggable = false;
    }
}

const EHCIPCIInfo ehci_pci_info[] = {
    {TYPE_EHCI, 0x8086, 0x24cd, 0x10, false},
    {TYPE_ICH9_EHCI1, 0x8086, 0x293a, 0x03, true},
    {TYPE_ICH9_EHCI2, 0x8086, 0x293c, 0x03, true},
};

const InterfaceRegistration conventional_pci[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void ehci_pci_register_types()
{
    static const TypeRegistration ehci_pci_type = {
        .name = TYPE_PCI_EHCI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(EHCIPciDevice),
        .instance_init = usb_ehci_pci_init,
        .instance_finalize = usb_ehci_pci_finalize,
        .abstract = true,
        .class_init = ehci_class_init,
        .interfaces = conventional_pci,
    };
    type_register_static(&ehci_pci_type);
    for (const EHCIPCIInfo &info : ehci_pci_info) {
        TypeRegistration ti = {};
        ti.name = info.name;
        ti.parent = TYPE_PCI_EHCI;
        ti.class_init = ehci_data_class_init;
        // The class init may run long after this loop, so the pointer must refer to the table
        // itself and not to a local copy. The cast only fits the field type: ehci_data_class_init
        // reads the row as const.
        ti.class_data = const_cast<EHCIPCIInfo *>(&info);
        type_register(&ti);
    }
}

// A UHCI function of the slot, with the first EHCI port it is to serve.
struct Ich9Companion {
    const char *name;
    int func;
    uint32_t port;
};

const Ich9Companion ich9_1d[] = {
    {"ich9-usb-uhci1", 0, 0},
    {"ich9-usb-uhci2", 1, 2},
    {"ich9-usb-uhci3", 2, 4},
};

const Ich9Companion ich9_1a[] = {
    {"ich9-usb-uhci4", 0, 0},
    {"ich9-usb-uhci5", 1, 2},
    {"ich9-usb-uhci6", 2, 4},
};

} // namespace

type_init(ehci_pci_register_types)

    int ehci_ich9_create_with_companions(PCIBus *bus, int slot)
{
    const Ich9Companion *comp;
    const char *name;
    switch (slot) {
    case 0x1d:
        name = TYPE_ICH9_EHCI1;
        comp = ich9_1d;
        break;
    case 0x1a:
        name = TYPE_ICH9_EHCI2;
        comp = ich9_1a;
        break;
    default:
        // An unknown slot is refused before a device is created.
        return -1;
    }
    // The EHCI function is realized before its companions because usb_ehci_realize sets up the bus
    // whose name they receive as "masterbus".
    PCIDevice *ehci = pci_create_multifunction(bus, PCI_DEVFN(slot, 7), true, name);
    zdev_realize_or_exit(DEVICE(ehci));
    USBBus *usbbus = &pci_ehci(ehci)->ehci.bus;
    for (int i = 0; i < 3; i++) {
        PCIDevice *uhci =
            pci_create_multifunction(bus, PCI_DEVFN(slot, comp[i].func), true, comp[i].name);
        zdev_prop_set_string(DEVICE(uhci), "masterbus", usbbus->parent_obj.name);
        zdev_prop_set_uint32(DEVICE(uhci), "firstport", comp[i].port);
        zdev_realize_or_exit(DEVICE(uhci));
    }
    return 0;
}
