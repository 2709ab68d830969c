// "sysbus-ahci": the AHCI core as a memory-mapped device on the system bus
// with "num-ports" ports, for boards that wire it themselves.
#include "util/osdep.h"

#include "exec/address-spaces.h"
#include "hw/ide/ahci.h"
#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/module.h"

namespace {

const VMStateField vmstate_sysbus_ahci_fields[] = {
    VMSTATE_AHCI(ahci, SysbusAHCIState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_sysbus_ahci = {
    .name = "sysbus-ahci",
    .fields = vmstate_sysbus_ahci_fields,
};

void sysbus_ahci_reset(Device *dev)
{
    ahci_reset(&SYSBUS_AHCI(dev)->ahci);
}

void sysbus_ahci_init(Object *obj)
{
    SysbusAHCIState *s = SYSBUS_AHCI(obj);
    SysBusDevice *sbd = SYS_BUS_DEVICE(obj);
    ahci_init(&s->ahci, DEVICE(obj));
    sysbus_init_mmio(sbd, &s->ahci.mem);
    sysbus_init_irq(sbd, &s->ahci.irq);
}

void sysbus_ahci_realize(Device *dev, Error **errp)
{
    SysbusAHCIState *s = SYSBUS_AHCI(dev);
    // Port counts the registers cannot describe are refused.
    ahci_realize(&s->ahci, dev, &address_space_memory, s->num_ports, errp);
}

// Realize's ports and buses go again (a board never removes the device;
// this keeps a removed one from leaking).
void sysbus_ahci_unrealize(Device *dev, Error **errp)
{
    ahci_uninit(&SYSBUS_AHCI(dev)->ahci);
}

const DeviceProperty sysbus_ahci_properties[] = {
    DEFINE_PROP_UINT32("num-ports", SysbusAHCIState, num_ports, 1),
    DEFINE_PROP_END_OF_LIST(),
};

void sysbus_ahci_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = sysbus_ahci_realize;
    dc->unrealize = sysbus_ahci_unrealize;
    dc->vmsd = &vmstate_sysbus_ahci;
    device_class_set_props(dc, sysbus_ahci_properties);
    dc->reset = sysbus_ahci_reset;
    dc->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
}

const TypeRegistration sysbus_ahci_info = {
    .name = TYPE_SYSBUS_AHCI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(SysbusAHCIState),
    .instance_init = sysbus_ahci_init,
    .class_init = sysbus_ahci_class_init,
};

void sysbus_ahci_register_types()
{
    type_register_static(&sysbus_ahci_info);
}

} // namespace

type_init(sysbus_ahci_register_types)
