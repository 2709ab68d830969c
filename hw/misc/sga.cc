// "sga": the serial graphics adapter, which is nothing but an option ROM
// ("sgabios.bin") that shows the firmware's text screen on the first
// serial port.
#include "util/osdep.h"

#include "hw/isa/isa.h"
#include "hw/loader.h"
#include "util/module.h"

namespace {

#define TYPE_SGA "sga"

struct ISASGAState {
    ISADevice parent_obj;
};

void sga_realizefn(Device *dev, Error **errp)
{
    rom_add_vga("sgabios.bin");
}

void sga_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->categories |= 1ul << DEVICE_CATEGORY_DISPLAY;
    dc->realize = sga_realizefn;
    dc->desc = "Serial Graphics Adapter";
}

const TypeRegistration sga_info = {
    .name = TYPE_SGA,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(ISASGAState),
    .class_init = sga_class_initfn,
};

void sga_register_types()
{
    type_register_static(&sga_info);
}

} // namespace

type_init(sga_register_types)
