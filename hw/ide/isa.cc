// The ISA IDE controller "isa-ide": one bus at "iobase"/"iobase2" on ISA
// IRQ "irq", without DMA (the bus keeps the provider that does nothing, so
// every transfer is PIO).
#include "util/osdep.h"

#include "hw/ide.h"
#include "hw/ide/internal.h"
#include "hw/isa/isa.h"
#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Presents one two-drive IDE bus as an ISA device. Board code calls isa_ide_init, which sets the
// ports and IRQ as properties, realizes the device and then attaches drives; realize checks those
// properties before building the bus inside ISAIDEState. Reset and the post-load hook act on that
// same bus.
struct ISAIDEState {
    ISADevice parent_obj;
    IDEBus bus;
    uint32_t iobase;
    uint32_t iobase2;
    uint32_t isairq;
    IrqLine *irq;
};

ISAIDEState *isa_ide(void *obj)
{
    return OBJECT_CHECK(ISAIDEState, obj, TYPE_ISA_IDE);
}

void isa_ide_reset(Device *d)
{
    ide_bus_reset(&isa_ide(d)->bus);
}

// The opaque pointer is the one realize gave to vmstate_register; a negative result makes the load
// fail.
int isa_ide_post_load(void *opaque, int version_id)
{
    return ide_bus_check_restart(&static_cast<ISAIDEState *>(opaque)->bus);
}

const VMStateField vmstate_ide_isa_fields[] = {
    VMSTATE_IDE_BUS(bus, ISAIDEState),
    VMSTATE_IDE_DRIVES(bus.ifs, ISAIDEState),
    VMSTATE_END_OF_LIST(),
};

void isa_ide_realizefn(Device *dev, Error **errp)
{
    ISADevice *isadev = ISA_DEVICE(dev);
    ISAIDEState *s = isa_ide(dev);

    // The command block spans eight ports, so 0xfff8 is the last base that fits, ending at 0xffff.
    // A negative int from isa_ide_init arrives as a huge unsigned value and is refused too.
    if (s->iobase > 0xfff8 || s->iobase2 > 0xffff) {
        error_set_generic(errp, "isa-ide: ports outside the I/O space");
        return;
    }
    // Both checks come before the bus is built, so a refusal leaves nothing to undo.
    if (!isa_check_irq(int(s->isairq), errp)) {
        return;
    }
    ide_bus_new(&s->bus, sizeof(s->bus), dev, 0, 2);
    ide_init_ioport(&s->bus, isadev, int(s->iobase), int(s->iobase2));
    // Fills s->irq, which the next call hands to the bus, so the two cannot be swapped.
    isa_init_irq(isadev, &s->irq, int(s->isairq));
    ide_bus_init_drives(&s->bus, s->irq);
    // State is registered by hand here, and the class sets no vmsd; having both would save it
    // twice.
    vmstate_register(dev, 0, &vmstate_ide_isa, s);
    ide_register_restart_cb(&s->bus);
}

const DeviceProperty isa_ide_properties[] = {
    DEFINE_PROP_UINT32("iobase", ISAIDEState, iobase, 0x1f0),
    DEFINE_PROP_UINT32("iobase2", ISAIDEState, iobase2, 0x3f6),
    DEFINE_PROP_UINT32("irq", ISAIDEState, isairq, 14),
    DEFINE_PROP_END_OF_LIST(),
};

void isa_ide_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = isa_ide_realizefn;
    dc->fw_name = "ide";
    dc->reset = isa_ide_reset;
    device_class_set_props(dc, isa_ide_properties);
    dc->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
}

const TypeRegistration isa_ide_info = {
    .name = TYPE_ISA_IDE,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(ISAIDEState),
    .class_init = isa_ide_class_initfn,
};

void isa_ide_register_types()
{
    type_register_static(&isa_ide_info);
}

} // namespace

const VMStateDescription vmstate_ide_isa = {
    .name = "isa-ide",
    .version_id = 3,
    .minimum_version_id = 0,
    .post_load = isa_ide_post_load,
    .fields = vmstate_ide_isa_fields,
};

ISADevice *isa_ide_init(ISABus *bus, int iobase, int iobase2, int isairq, DriveInfo *hd0,
                        DriveInfo *hd1)
{
    ISADevice *isadev = isa_create(bus, TYPE_ISA_IDE);
    // Realize reads these properties, so they must be set before it runs.
    zdev_prop_set_uint32(DEVICE(isadev), "iobase", uint32_t(iobase));
    zdev_prop_set_uint32(DEVICE(isadev), "iobase2", uint32_t(iobase2));
    zdev_prop_set_uint32(DEVICE(isadev), "irq", uint32_t(isairq));
    zdev_realize_or_exit(DEVICE(isadev));

    ISAIDEState *s = isa_ide(isadev);
    // Drives can be attached only now, as realize created the bus. A null entry leaves its unit
    // empty.
    if (hd0) {
        ide_create_drive(&s->bus, 0, hd0);
    }
    if (hd1) {
        ide_create_drive(&s->bus, 1, hd1);
    }
    return isadev;
}

IDEBus *isa_ide_bus(ISADevice *dev)
{
    return &isa_ide(dev)->bus;
}

type_init(isa_ide_register_types)
