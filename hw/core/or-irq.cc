// The OR gate of interrupt lines.
#include "util/osdep.h"

#include "hw/or-irq.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"

namespace {

// Drives the output on every input change, also when the OR is unchanged.
void or_irq_handler(void *opaque, int n, int level)
{
    OrIrqState *s = OR_IRQ(opaque);

    g_assert(n >= 0 && n < s->num_lines);
    s->levels[n] = level != 0;
    bool or_level = false;
    for (int i = 0; i < s->num_lines; i++) {
        or_level |= s->levels[i];
    }
    irq_set_level(s->out_irq, or_level);
}

void or_irq_reset(Device *dev)
{
    OrIrqState *s = OR_IRQ(dev);
    // The output keeps its level until the next input change.
    memset(s->levels, 0, sizeof(s->levels));
}

void or_irq_realize(Device *dev, Error **errp)
{
    OrIrqState *s = OR_IRQ(dev);

    // Only board code sets the count.
    g_assert(s->num_lines < MAX_OR_LINES);
    zdev_init_gpio_in(dev, or_irq_handler, s->num_lines);
}

void or_irq_init(Object *obj)
{
    OrIrqState *s = OR_IRQ(obj);
    zdev_init_gpio_out(DEVICE(obj), &s->out_irq, 1);
}

const VMStateField vmstate_or_irq_fields[] = {
    VMSTATE_BOOL_ARRAY(levels, OrIrqState, MAX_OR_LINES),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_or_irq = {
    .name = TYPE_OR_IRQ,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_or_irq_fields,
};

const DeviceProperty or_irq_properties[] = {
    DEFINE_PROP_UINT16("num-lines", OrIrqState, num_lines, 1),
    DEFINE_PROP_END_OF_LIST(),
};

void or_irq_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->reset = or_irq_reset;
    device_class_set_props(dc, or_irq_properties);
    dc->realize = or_irq_realize;
    dc->vmsd = &vmstate_or_irq;
    // Wired by board code only.
    dc->user_creatable = false;
}

const TypeRegistration or_irq_type_info = {
    .name = TYPE_OR_IRQ,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(OrIrqState),
    .instance_init = or_irq_init,
    .class_init = or_irq_class_init,
};

void or_irq_register_types()
{
    type_register_static(&or_irq_type_info);
}

} // namespace

type_init(or_irq_register_types)
