// Stand-in for the ISA floppy controller of the super I/O chips (see the
// header): the type and its properties, with no registers behind it.
#include "util/osdep.h"

#include "standins/superio-children.h"

#include "hw/isa/isa.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

struct StandinFdc {
    ISADevice parent_obj;

    uint32_t iobase;
    uint32_t irq;
    uint32_t dma;
    BlockBackend *drive_a;
    BlockBackend *drive_b;
};

void standin_fdc_realize(Device *dev, Error **errp)
{
    StandinFdc *fdc = reinterpret_cast<StandinFdc *>(dev);
    isa_check_irq(int(fdc->irq), errp);
}

const DeviceProperty standin_fdc_properties[] = {
    DEFINE_PROP_UINT32("iobase", StandinFdc, iobase, 0x3f0),
    DEFINE_PROP_UINT32("irq", StandinFdc, irq, 6),
    DEFINE_PROP_UINT32("dma", StandinFdc, dma, 2),
    DEFINE_PROP_DRIVE("driveA", StandinFdc, drive_a),
    DEFINE_PROP_DRIVE("driveB", StandinFdc, drive_b),
    DEFINE_PROP_END_OF_LIST(),
};

// It does nothing a user could want from -device.
void standin_fdc_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = standin_fdc_realize;
    device_class_set_props(dc, standin_fdc_properties);
    dc->user_creatable = false;
}

const TypeRegistration standin_types[] = {
    {
        .name = TYPE_ISA_FDC,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(StandinFdc),
        .class_init = standin_fdc_class_init,
    },
};

void superio_children_register_types()
{
    type_register_static_array(standin_types, ARRAY_SIZE(standin_types));
}

} // namespace

type_init(superio_children_register_types)
