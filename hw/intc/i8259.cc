// The 8259A chip "isa-i8259": request, mask and in-service registers with
// rotating priority, the initialisation and operation command words, the
// acknowledge cycle of the cascaded pair, and the pair's creation.
#include "util/osdep.h"

#include "i8259-internal.h"
#include "trace/trace-hw_intc.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

Device *pic_master_device;
PICCommonState *pic_slave_state;

namespace {

// The priority (0 highest) of the highest-priority bit of mask, 8 for none.
int pic_priority_of(PICCommonState *s, int mask)
{
    if (mask == 0) {
        return 8;
    }
    int priority = 0;
    while ((mask & (1 << ((priority + s->priority_add) & 7))) == 0) {
        priority++;
    }
    return priority;
}

// The input the chip would present now, or -1.
int pic_pending_irq(PICCommonState *s)
{
    int mask = s->irr & ~s->imr;
    int priority = pic_priority_of(s, mask);
    if (priority == 8) {
        return -1;
    }
    // A request is presented only above everything in service.
    mask = s->isr;
    if (s->special_mask) {
        mask &= ~s->imr;
    }
    // The cascade input in service does not hold back further slave
    // requests in special fully nested mode.
    if (s->special_fully_nested_mode && s->master) {
        mask &= ~(1 << 2);
    }
    int cur_priority = pic_priority_of(s, mask);
    if (priority < cur_priority) {
        return (priority + s->priority_add) & 7;
    }
    return -1;
}

void pic_update_irq(PICCommonState *s)
{
    if (pic_pending_irq(s) >= 0) {
        trace_pic_update_irq(s->master, s->imr, s->irr, s->priority_add);
        irq_raise(s->int_out[0]);
    } else {
        irq_set_level(s->int_out[0], 0);
    }
}

void pic_count_irq_level(PICCommonState *s, int irq, int level)
{
    int n = s->master ? irq : irq + 8;
    if (level != pic_irq_level[n]) {
        pic_irq_level[n] = level;
        if (level == 1) {
            pic_irq_count[n]++;
        }
    }
}

void pic_set_irq(void *opaque, int irq, int level)
{
    PICCommonState *s = static_cast<PICCommonState *>(opaque);
    int mask = 1 << irq;

    trace_pic_set_irq(s->master, irq, level);
    pic_count_irq_level(s, irq, level);

    if (s->elcr & mask) {
        if (level) {
            s->irr |= mask;
            s->last_irr |= mask;
        } else {
            s->irr &= ~mask;
            s->last_irr &= ~mask;
        }
    } else {
        if (level) {
            if ((s->last_irr & mask) == 0) {
                s->irr |= mask;
            }
            s->last_irr |= mask;
        } else {
            // The rising edge stays latched until the acknowledge even when
            // the line falls first, where the part would answer with its
            // default IR7: a one-tick strobe of the 8254 is shorter than
            // the time a vCPU may take to answer.
            s->last_irr &= ~mask;
        }
    }
    pic_update_irq(s);
}

void pic_acknowledge(PICCommonState *s, int irq)
{
    if (s->auto_eoi) {
        if (s->rotate_on_auto_eoi) {
            s->priority_add = (irq + 1) & 7;
        }
    } else {
        s->isr |= 1 << irq;
    }
    // A level-triggered request stays until its line falls.
    if (!(s->elcr & (1 << irq))) {
        s->irr &= ~(1 << irq);
    }
    pic_update_irq(s);
}

void pic_reinitialise(PICCommonState *s)
{
    s->last_irr = 0;
    s->irr &= s->elcr;
    s->imr = 0;
    s->isr = 0;
    s->priority_add = 0;
    s->irq_base = 0;
    s->read_reg_select = 0;
    s->poll = 0;
    s->special_mask = 0;
    s->init_state = 0;
    s->auto_eoi = 0;
    s->rotate_on_auto_eoi = 0;
    s->special_fully_nested_mode = 0;
    s->init4 = 0;
    s->single_mode = 0;
    pic_update_irq(s);
}

void pic_reset(Device *dev)
{
    PICCommonState *s = PIC_COMMON(dev);

    s->elcr = 0;
    pic_reinitialise(s);
}

void pic_ioport_write(void *opaque, hwaddr addr, uint64_t val64, unsigned size)
{
    PICCommonState *s = static_cast<PICCommonState *>(opaque);
    int val = static_cast<int>(val64 & 0xff);

    trace_pic_ioport_write(s->master, addr, val64);

    if ((addr & 1) == 0) {
        if (val & 0x10) {
            // ICW1 starts the initialisation sequence.
            pic_reinitialise(s);
            s->init_state = 1;
            s->init4 = val & 1;
            s->single_mode = val & 2;
            if (val & 0x08) {
                if (zyva_log_mask_has(LOG_UNIMP)) {
                    zyva_log("i8259: level sensitive irq not supported\n");
                }
            }
        } else if (val & 0x08) {
            // OCW3.
            if (val & 0x04) {
                s->poll = 1;
            }
            if (val & 0x02) {
                s->read_reg_select = val & 1;
            }
            if (val & 0x40) {
                s->special_mask = (val >> 5) & 1;
            }
        } else {
            // OCW2.
            int cmd = val >> 5;
            switch (cmd) {
            case 0:
            case 4:
                s->rotate_on_auto_eoi = cmd >> 2;
                break;
            case 1: // non-specific EOI
            case 5: { // rotate on non-specific EOI
                int priority = pic_priority_of(s, s->isr);
                if (priority != 8) {
                    int irq = (priority + s->priority_add) & 7;
                    s->isr &= ~(1 << irq);
                    if (cmd == 5) {
                        s->priority_add = (irq + 1) & 7;
                    }
                    pic_update_irq(s);
                }
                break;
            }
            case 3: { // specific EOI
                int irq = val & 7;
                s->isr &= ~(1 << irq);
                pic_update_irq(s);
                break;
            }
            case 6: // set priority: level L becomes the lowest
                s->priority_add = (val + 1) & 7;
                pic_update_irq(s);
                break;
            case 7: { // rotate on specific EOI
                int irq = val & 7;
                s->isr &= ~(1 << irq);
                s->priority_add = (irq + 1) & 7;
                pic_update_irq(s);
                break;
            }
            default: // 2: no operation
                break;
            }
        }
        return;
    }

    switch (s->init_state) {
    case 1: // ICW2
        s->irq_base = val & 0xf8;
        s->init_state = !s->single_mode ? 2 : (s->init4 ? 3 : 0);
        break;
    case 2: // ICW3: the cascade is fixed, its contents are ignored
        s->init_state = s->init4 ? 3 : 0;
        break;
    case 3: // ICW4: buffered and microprocessor mode bits are ignored
        s->special_fully_nested_mode = (val >> 4) & 1;
        s->auto_eoi = (val >> 1) & 1;
        s->init_state = 0;
        break;
    default: // OCW1 (a loaded state beyond 3 counts as normal operation)
        s->imr = static_cast<uint8_t>(val);
        pic_update_irq(s);
        break;
    }
}

uint64_t pic_ioport_read(void *opaque, hwaddr addr, unsigned size)
{
    PICCommonState *s = static_cast<PICCommonState *>(opaque);
    int ret;

    if (s->poll) {
        ret = pic_pending_irq(s);
        if (ret >= 0) {
            pic_acknowledge(s, ret);
            ret |= 0x80;
        } else {
            ret = 0;
        }
        s->poll = 0;
    } else if ((addr & 1) == 0) {
        ret = s->read_reg_select ? s->isr : s->irr;
    } else {
        ret = s->imr;
    }
    trace_pic_ioport_read(s->master, addr, ret);
    return static_cast<uint64_t>(ret);
}

// The ELCR takes effect at the next input change or register write.
void elcr_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    PICCommonState *s = static_cast<PICCommonState *>(opaque);
    s->elcr = static_cast<uint8_t>(val) & s->elcr_mask;
}

uint64_t elcr_ioport_read(void *opaque, hwaddr addr, unsigned size)
{
    PICCommonState *s = static_cast<PICCommonState *>(opaque);
    return s->elcr;
}

const MemoryRegionOps pic_base_ioport_ops = {
    .read = pic_ioport_read,
    .write = pic_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

const MemoryRegionOps pic_elcr_ioport_ops = {
    .read = elcr_ioport_read,
    .write = elcr_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

void pic_realize(Device *dev, Error **errp)
{
    PICCommonState *s = PIC_COMMON(dev);
    PICClass *pc = PIC_GET_CLASS(dev);

    memory_region_init_io(&s->base_io, OBJECT(s), &pic_base_ioport_ops, s, "pic", 2);
    memory_region_init_io(&s->elcr_io, OBJECT(s), &pic_elcr_ioport_ops, s, "elcr", 1);

    zdev_init_gpio_out(dev, s->int_out, ARRAY_SIZE(s->int_out));
    zdev_init_gpio_in_named_with_opaque(dev, pic_set_irq, s, nullptr, 8);

    pc->parent_realize(dev, errp);
}

void i8259_class_init(ObjectClass *klass, void *data)
{
    PICClass *k = PIC_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);

    device_class_set_parent_realize(dc, pic_realize, &k->parent_realize);
    dc->reset = pic_reset;
}

const TypeRegistration i8259_info = {
    .name = TYPE_I8259,
    .parent = TYPE_PIC_COMMON,
    .instance_size = sizeof(PICCommonState),
    .class_size = sizeof(PICClass),
    .class_init = i8259_class_init,
};

void pic_register_types()
{
    type_register_static(&i8259_info);
}

} // namespace

type_init(pic_register_types)

int pic_get_output(Device *d)
{
    PICCommonState *s = PIC_COMMON(d);
    return pic_pending_irq(s) >= 0;
}

int pic_read_irq(Device *d)
{
    PICCommonState *s = PIC_COMMON(d);
    int irq, irq2 = 0, intno;

    irq = pic_pending_irq(s);
    if (irq >= 0) {
        if (irq == 2) {
            PICCommonState *slave = pic_slave_state;
            irq2 = slave ? pic_pending_irq(slave) : -1;
            if (irq2 >= 0) {
                pic_acknowledge(slave, irq2);
            } else {
                // Spurious on the slave; the master's cascade input is
                // still taken.
                irq2 = 7;
            }
            intno = (slave ? slave->irq_base : 0) + irq2;
        } else {
            intno = s->irq_base + irq;
        }
        pic_acknowledge(s, irq);
    } else {
        // Spurious on the master: nothing is acknowledged.
        irq = 7;
        intno = s->irq_base + irq;
    }

    trace_pic_interrupt(irq == 2 ? irq2 + 8 : irq, intno);
    return intno;
}

ISADevice *i8259_init_chip(const char *name, ISABus *bus, bool master)
{
    ISADevice *isadev = isa_create(bus, name);
    Device *dev = DEVICE(isadev);

    object_property_set_uint(OBJECT(dev), master ? 0x20 : 0xa0, "iobase", &error_abort);
    object_property_set_uint(OBJECT(dev), master ? 0x4d0 : 0x4d1, "elcr_addr", &error_abort);
    object_property_set_bool(OBJECT(dev), master, "master", &error_abort);
    zdev_realize_or_exit(dev);
    return isadev;
}

IrqLine **i8259_init(ISABus *bus, IrqLine *parent_irq)
{
    IrqLine **irq_set = g_new0(IrqLine *, 16);

    ISADevice *isadev = i8259_init_chip(TYPE_I8259, bus, true);
    Device *dev = DEVICE(isadev);
    zdev_connect_gpio_out(dev, 0, parent_irq);
    for (int i = 0; i < 8; i++) {
        irq_set[i] = zdev_get_gpio_in(dev, i);
    }
    pic_master_device = dev;

    isadev = i8259_init_chip(TYPE_I8259, bus, false);
    dev = DEVICE(isadev);
    zdev_connect_gpio_out(dev, 0, irq_set[2]);
    for (int i = 0; i < 8; i++) {
        irq_set[i + 8] = zdev_get_gpio_in(dev, i);
    }
    pic_slave_state = PIC_COMMON(dev);

    return irq_set;
}
