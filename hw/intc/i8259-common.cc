// The 8259 base "pic-common": the register state, its properties and saved
// state, and the statistics interface the monitor reads.
#include "util/osdep.h"

#include "i8259-internal.h"
#include "hw/intc/intc.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "monitor/monitor.h"
#include "util/module.h"

// Base half of the interrupt controller pair: it maps the ports, saves the registers and answers
// the monitor, while i8259.cc supplies the chip behaviour. A subclass initialises the I/O regions
// and then calls the realize here, which puts them on the ISA bus. Both chips write the two global
// arrays through pic_set_irq, and the statistics callback hands the counts out.
int32_t pic_irq_level[16];
// Neither array is part of the saved state, so loading leaves both as they were.
uint64_t pic_irq_count[16];

int pic_dispatch_pre_save(void *opaque)
{
    PICCommonState *s = static_cast<PICCommonState *>(opaque);
    PICCommonClass *info = PIC_COMMON_GET_CLASS(s);

    // The hook is optional; i8259_class_init sets none. It must also tolerate running outside a
    // save, since pic_print_info calls this function.
    if (info->pre_save) {
        info->pre_save(s);
    }
    return 0;
}

namespace {

// Loading does not re-evaluate the output line: the devices that drive
// the inputs restore their own levels.
int pic_dispatch_post_load(void *opaque, int version_id)
{
    PICCommonState *s = static_cast<PICCommonState *>(opaque);
    PICCommonClass *info = PIC_COMMON_GET_CLASS(s);

    if (info->post_load) {
        info->post_load(s);
    }
    return 0;
}

void pic_common_realize(Device *dev, Error **errp)
{
    PICCommonState *s = PIC_COMMON(dev);
    ISADevice *isa = ISA_DEVICE(dev);

    // iobase has to be set before realize; i8259_init_chip gives 0x20 or 0xa0.
    isa_register_ioport(isa, &s->base_io, static_cast<uint16_t>(s->iobase));
    // The property default means no ELCR port. The test uses the full 32 bits because the cast
    // would turn it into port 0xFFFF.
    if (s->elcr_addr != 0xFFFFFFFFu) {
        isa_register_ioport(isa, &s->elcr_io, static_cast<uint16_t>(s->elcr_addr));
    }
    // The port base tells the two chips apart: 32 for the master, 160 for the slave.
    zdev_set_vmstate_alias_id(dev, static_cast<int>(s->iobase), 1);
}

bool pic_get_statistics(InterruptStatsProvider *obj, uint64_t **irq_counts, unsigned int *nb_irqs)
{
    PICCommonState *s = PIC_COMMON(obj);

    // The counts already cover all 16 inputs, so only the master reports them; the slave succeeds
    // with an empty set.
    if (s->master) {
        *irq_counts = pic_irq_count;
        *nb_irqs = ARRAY_SIZE(pic_irq_count);
    } else {
        *irq_counts = nullptr;
        *nb_irqs = 0;
    }
    return true;
}

void pic_print_info(InterruptStatsProvider *obj, Monitor *mon)
{
    PICCommonState *s = PIC_COMMON(obj);

    pic_dispatch_pre_save(s);
    // hprio is the input that currently ranks highest: rotating on an EOI for input 3 makes it 4.
    monitor_printf(mon,
                   "pic%d: irr=%02x imr=%02x isr=%02x hprio=%d irq_base=%02x rr_sel=%d "
                   "elcr=%02x fnm=%d\n",
                   s->master ? 0 : 1, s->irr, s->imr, s->isr, s->priority_add, s->irq_base,
                   s->read_reg_select, s->elcr, s->special_fully_nested_mode);
}

// last_irr is saved so that an edge-triggered line still high after loading is not latched as a
// new request. The properties are not saved.
const VMStateField vmstate_pic_common_fields[] = {
    VMSTATE_UINT8(last_irr, PICCommonState),
    VMSTATE_UINT8(irr, PICCommonState),
    VMSTATE_UINT8(imr, PICCommonState),
    VMSTATE_UINT8(isr, PICCommonState),
    VMSTATE_UINT8(priority_add, PICCommonState),
    VMSTATE_UINT8(irq_base, PICCommonState),
    VMSTATE_UINT8(read_reg_select, PICCommonState),
    VMSTATE_UINT8(poll, PICCommonState),
    VMSTATE_UINT8(special_mask, PICCommonState),
    VMSTATE_UINT8(init_state, PICCommonState),
    VMSTATE_UINT8(auto_eoi, PICCommonState),
    VMSTATE_UINT8(rotate_on_auto_eoi, PICCommonState),
    VMSTATE_UINT8(special_fully_nested_mode, PICCommonState),
    VMSTATE_UINT8(init4, PICCommonState),
    VMSTATE_UINT8(single_mode, PICCommonState),
    VMSTATE_UINT8(elcr, PICCommonState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_pic_common = {
    .name = "i8259",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = pic_dispatch_post_load,
    .pre_save = pic_dispatch_pre_save,
    .fields = vmstate_pic_common_fields,
};

// elcr_mask limits the bits a guest can set: with 0xF8, writing 0xFF stores 0xF8.
const DeviceProperty pic_properties_common[] = {
    DEFINE_PROP_UINT32("iobase", PICCommonState, iobase, 0xFFFFFFFFu),
    DEFINE_PROP_UINT32("elcr_addr", PICCommonState, elcr_addr, 0xFFFFFFFFu),
    DEFINE_PROP_UINT8("elcr_mask", PICCommonState, elcr_mask, 0xFF),
    DEFINE_PROP_BOOL("master", PICCommonState, master, false),
    DEFINE_PROP_END_OF_LIST(),
};

void pic_common_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    InterruptStatsProviderClass *ic = INTERRUPT_STATS_PROVIDER_CLASS(klass);

    dc->vmsd = &vmstate_pic_common;
    device_class_set_props(dc, pic_properties_common);
    // i8259_class_init saves this pointer as parent_realize and installs its own realize over it.
    dc->realize = pic_common_realize;
    // Board code wires the pair; -device cannot.
    dc->user_creatable = false;
    ic->get_statistics = pic_get_statistics;
    ic->print_info = pic_print_info;
}

const InterfaceRegistration pic_common_interfaces[] = {{TYPE_INTERRUPT_STATS_PROVIDER}, {}};

const TypeRegistration pic_common_type = {
    .name = TYPE_PIC_COMMON,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(PICCommonState),
    .abstract = true,
    .class_size = sizeof(PICCommonClass),
    .class_init = pic_common_class_init,
    .interfaces = pic_common_interfaces,
};

void pic_common_register_types()
{
    type_register_static(&pic_common_type);
}

} // namespace

type_init(pic_common_register_types)
