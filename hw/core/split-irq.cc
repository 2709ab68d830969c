// The splitter of an interrupt line into several.
#include "util/osdep.h"

#include "hw/split-irq.h"
#include "hw/zdev-properties.h"
#include "util/error.h"

namespace {

// Passes the level on unchanged, not reduced to 0 or 1.
void split_irq_handler(void *opaque, int n, int level)
{
    SplitIrq *s = SPLIT_IRQ(opaque);
    for (int i = 0; i < s->num_lines; i++) {
        irq_set_level(s->out_irq[i], level);
    }
}

void split_irq_init(Object *obj)
{
    zdev_init_gpio_in(DEVICE(obj), split_irq_handler, 1);
}

void split_irq_realize(Device *dev, Error **errp)
{
    SplitIrq *s = SPLIT_IRQ(dev);

    if (s->num_lines < 1 || s->num_lines >= MAX_SPLIT_LINES) {
        error_set_generic(errp, "IRQ splitter number of lines %d is not between 1 and %d",
                          s->num_lines, MAX_SPLIT_LINES);
        return;
    }
    zdev_init_gpio_out(dev, s->out_irq, s->num_lines);
}

const DeviceProperty split_irq_properties[] = {
    DEFINE_PROP_UINT16("num-lines", SplitIrq, num_lines, 1),
    DEFINE_PROP_END_OF_LIST(),
};

void split_irq_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    device_class_set_props(dc, split_irq_properties);
    dc->realize = split_irq_realize;
    // Wired by board code only.
    dc->user_creatable = false;
}

const TypeRegistration split_irq_type_info = {
    .name = TYPE_SPLIT_IRQ,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(SplitIrq),
    .instance_init = split_irq_init,
    .class_init = split_irq_class_init,
};

void split_irq_register_types()
{
    type_register_static(&split_irq_type_info);
}

} // namespace

type_init(split_irq_register_types)
