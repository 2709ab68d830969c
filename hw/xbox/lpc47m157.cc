// The Xbox super I/O: the configuration protocol of ports 0x2E/0x2F and the
// two serial ports it places.
//
// Only logical devices 4 and 5 have a function here; the registers of the
// others are kept and read back, so that firmware probing them sees what it
// wrote.  A serial port follows its registers at once: activating or
// deactivating it, moving its base or changing its IRQ takes effect with
// the write; the configuration port keeps its decode over a port moved
// onto it.  The two ISA IRQ slots of the device are bound at realize, one
// per port; later IRQ changes rebind the port's line without binding a
// third slot.
#include "util/osdep.h"

#include "chardev/char.h"
#include "hw/char/serial.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/xbox/lpc47m157.h"
#include "migration/vmstate.h"
#include "sysemu/device-lists.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

inline constexpr uint8_t ENTER_CONFIG_KEY = 0x55;
inline constexpr uint8_t EXIT_CONFIG_KEY = 0xaa;

// Registers below this are global; from it on they belong to the selected
// logical device.
inline constexpr uint8_t DEVICE_REGS_START = 0x30;
inline constexpr uint8_t REG_LOGICAL_DEVICE = 0x07;
inline constexpr uint8_t REG_ACTIVATE = 0x30;
inline constexpr uint8_t REG_IOBASE_HIGH = 0x60;
inline constexpr uint8_t REG_IOBASE_LOW = 0x61;
inline constexpr uint8_t REG_IRQ = 0x70;

inline constexpr int LOGICAL_DEVICES = 12;
inline constexpr int DEVICE_REG_COUNT = 256;
inline constexpr int DEVICE_REGS_SIZE = LOGICAL_DEVICES * DEVICE_REG_COUNT;
inline constexpr uint8_t SERIAL_DEVICE_FIRST = 4;
inline constexpr uint32_t SERIAL_PORT_SIZE = 8;
inline constexpr uint32_t CONFIG_PORT_SIZE = 2;

struct SerialDefault {
    uint16_t iobase;
    uint8_t irq;
};
inline constexpr SerialDefault serial_defaults[LPC47M157_SERIAL_PORTS] = {
    {0x3f8, 4},
    {0x2f8, 3},
};

struct Lpc47m157State {
    ISADevice parent_obj;

    MemoryRegion config_io;
    bool config_mode;
    // The register that port 0x2F reads and writes.
    uint8_t selected_reg;
    uint8_t global_regs[DEVICE_REGS_START];
    // LOGICAL_DEVICES blocks of DEVICE_REG_COUNT; a block's first
    // DEVICE_REGS_START bytes are unused.
    uint8_t device_regs[DEVICE_REGS_SIZE];
    SerialState serial[LPC47M157_SERIAL_PORTS];
};

#define LPC47M157(obj) OBJECT_CHECK(Lpc47m157State, (obj), TYPE_LPC47M157)

uint8_t *device_reg(Lpc47m157State *s, int ldn, uint8_t reg)
{
    return &s->device_regs[ldn * DEVICE_REG_COUNT + reg];
}

// The logical device that port 0x2F reaches, or -1 for a number the chip
// does not have.
int selected_device(Lpc47m157State *s)
{
    int ldn = s->global_regs[REG_LOGICAL_DEVICE];
    return ldn < LOGICAL_DEVICES ? ldn : -1;
}

// Puts serial port i where its registers say: its window at the base and
// enabled while active, its interrupt on the programmed ISA line.
void serial_update(Lpc47m157State *s, int i)
{
    ISADevice *dev = &s->parent_obj;
    SerialState *ser = &s->serial[i];
    int ldn = SERIAL_DEVICE_FIRST + i;
    bool active = *device_reg(s, ldn, REG_ACTIVATE) & 1;
    uint32_t base =
        uint32_t(*device_reg(s, ldn, REG_IOBASE_HIGH)) << 8 | *device_reg(s, ldn, REG_IOBASE_LOW);
    int isairq = *device_reg(s, ldn, REG_IRQ);

    if (active && base > 0x10000 - SERIAL_PORT_SIZE) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("lpc47m157: serial port %d: base 0x%x leaves the I/O space\n", i, base);
        }
        active = false;
    }
    if (active && base < LPC47M157_CONFIG_PORT + CONFIG_PORT_SIZE &&
        base + SERIAL_PORT_SIZE > LPC47M157_CONFIG_PORT && zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log("lpc47m157: serial port %d: base 0x%x overlaps the configuration port, which "
                 "keeps its decode\n",
                 i, base);
    }
    memory_region_set_address(&ser->io, active ? base : 0);
    memory_region_set_enabled(&ser->io, active);

    IrqLine *line = nullptr;
    if (active && isairq != 0) {
        if (isa_irq_valid(isairq)) {
            line = isa_get_irq(dev, isairq);
        } else if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("lpc47m157: serial port %d: no ISA IRQ %d, left unconnected\n", i, isairq);
        }
    }
    if (line == ser->irq) {
        return;
    }
    // The pending interrupt moves with the port.
    bool pending = !(ser->iir & 1);
    irq_set_level(ser->irq, 0);
    ser->irq = line;
    irq_set_level(ser->irq, pending);
}

void config_reg_write(Lpc47m157State *s, uint8_t reg, uint8_t val)
{
    if (reg < DEVICE_REGS_START) {
        s->global_regs[reg] = val;
        return;
    }
    int ldn = selected_device(s);
    if (ldn < 0) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("lpc47m157: write of register 0x%02x of logical device %d, which the chip "
                     "has not\n",
                     reg, s->global_regs[REG_LOGICAL_DEVICE]);
        }
        return;
    }
    *device_reg(s, ldn, reg) = val;
    int port = ldn - SERIAL_DEVICE_FIRST;
    if (port >= 0 && port < LPC47M157_SERIAL_PORTS) {
        switch (reg) {
        case REG_ACTIVATE:
        case REG_IOBASE_HIGH:
        case REG_IOBASE_LOW:
        case REG_IRQ:
            serial_update(s, port);
            break;
        default:
            break;
        }
    }
}

uint8_t config_reg_read(Lpc47m157State *s, uint8_t reg)
{
    if (reg < DEVICE_REGS_START) {
        return s->global_regs[reg];
    }
    int ldn = selected_device(s);
    return ldn < 0 ? 0xff : *device_reg(s, ldn, reg);
}

void lpc47m157_io_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    Lpc47m157State *s = static_cast<Lpc47m157State *>(opaque);
    uint8_t v = uint8_t(val);

    if (addr == 0) {
        if (!s->config_mode) {
            s->config_mode = v == ENTER_CONFIG_KEY;
        } else if (v == EXIT_CONFIG_KEY) {
            s->config_mode = false;
        } else {
            s->selected_reg = v;
        }
        return;
    }
    // Outside configuration mode the data port does not answer.
    if (s->config_mode) {
        config_reg_write(s, s->selected_reg, v);
    }
}

uint64_t lpc47m157_io_read(void *opaque, hwaddr addr, unsigned size)
{
    Lpc47m157State *s = static_cast<Lpc47m157State *>(opaque);

    if (!s->config_mode) {
        return 0xff;
    }
    return addr == 0 ? s->selected_reg : config_reg_read(s, s->selected_reg);
}

const MemoryRegionOps lpc47m157_io_ops = {
    .read = lpc47m157_io_read,
    .write = lpc47m157_io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 1},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// The state after power-on: configuration mode off, both serial ports
// active at their usual places.
void lpc47m157_set_defaults(Lpc47m157State *s)
{
    s->config_mode = false;
    s->selected_reg = 0;
    memset(s->global_regs, 0, sizeof(s->global_regs));
    memset(s->device_regs, 0, sizeof(s->device_regs));
    for (int i = 0; i < LPC47M157_SERIAL_PORTS; i++) {
        int ldn = SERIAL_DEVICE_FIRST + i;
        *device_reg(s, ldn, REG_ACTIVATE) = 1;
        *device_reg(s, ldn, REG_IOBASE_HIGH) = uint8_t(serial_defaults[i].iobase >> 8);
        *device_reg(s, ldn, REG_IOBASE_LOW) = uint8_t(serial_defaults[i].iobase);
        *device_reg(s, ldn, REG_IRQ) = serial_defaults[i].irq;
    }
}

// serial_hds[i], or a new "null" back-end when the entry is empty.  One
// that already has its front end is refused when the port binds it.
Chardev *serial_backend(int i, Error **errp)
{
    Chardev *chr = serial_hds[i];
    if (chr) {
        return chr;
    }
    g_autofree char *label = g_strdup_printf("discarding-serial%d", i);
    chr = zyva_chr_new(label, "null");
    if (!chr) {
        error_set_generic(errp, "lpc47m157: cannot create the character device \"%s\"", label);
    }
    return chr;
}

void lpc47m157_realize(Device *d, Error **errp)
{
    Lpc47m157State *s = LPC47M157(d);
    ISADevice *dev = ISA_DEVICE(d);

    lpc47m157_set_defaults(s);
    memory_region_init_io(&s->config_io, OBJECT(s), &lpc47m157_io_ops, s, "lpc47m157-config",
                          CONFIG_PORT_SIZE);
    // Above the serial ports: one moved over it must not take the only
    // way to move it back.
    memory_region_add_subregion_overlap(isa_address_space_io(dev), LPC47M157_CONFIG_PORT,
                                        &s->config_io, 1);
    isa_init_ioport(dev, LPC47M157_CONFIG_PORT);

    for (int i = 0; i < LPC47M157_SERIAL_PORTS; i++) {
        SerialState *ser = &s->serial[i];
        Chardev *chr = serial_backend(i, errp);
        if (!chr) {
            return;
        }
        Error *local_err = nullptr;
        if (!zyva_chr_fe_init(&ser->chr, chr, &local_err)) {
            error_prepend(&local_err, "serial port %d: ", i);
            error_propagate(errp, local_err);
            return;
        }
        ser->base_rate = 115200;
        if (!serial_realize_core(ser, errp)) {
            return;
        }
        memory_region_init_io(&ser->io, OBJECT(s), &serial_io_ops, ser, "serial", SERIAL_PORT_SIZE);
        isa_register_ioport(dev, &ser->io, serial_defaults[i].iobase);
        // The device's two IRQ slots, one per port, in port order.
        isa_init_irq(dev, &ser->irq, serial_defaults[i].irq);
    }
}

void lpc47m157_reset(Device *d)
{
    Lpc47m157State *s = LPC47M157(d);
    lpc47m157_set_defaults(s);
    for (int i = 0; i < LPC47M157_SERIAL_PORTS; i++) {
        serial_update(s, i);
    }
}

int lpc47m157_post_load(void *opaque, int version_id)
{
    Lpc47m157State *s = static_cast<Lpc47m157State *>(opaque);
    for (int i = 0; i < LPC47M157_SERIAL_PORTS; i++) {
        serial_update(s, i);
    }
    return 0;
}

const VMStateField vmstate_lpc47m157_fields[] = {
    VMSTATE_BOOL(config_mode, Lpc47m157State),
    VMSTATE_UINT8(selected_reg, Lpc47m157State),
    VMSTATE_UINT8_ARRAY(global_regs, Lpc47m157State, DEVICE_REGS_START),
    VMSTATE_UINT8_ARRAY(device_regs, Lpc47m157State, DEVICE_REGS_SIZE),
    VMSTATE_STRUCT(serial[0], Lpc47m157State, 0, vmstate_serial, SerialState),
    VMSTATE_STRUCT(serial[1], Lpc47m157State, 0, vmstate_serial, SerialState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_lpc47m157 = {
    .name = TYPE_LPC47M157,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = lpc47m157_post_load,
    .fields = vmstate_lpc47m157_fields,
};

void lpc47m157_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = lpc47m157_realize;
    dc->reset = lpc47m157_reset;
    dc->vmsd = &vmstate_lpc47m157;
    // Part of the board; it takes serial_hds itself.
    dc->user_creatable = false;
}

const TypeRegistration lpc47m157_info = {
    .name = TYPE_LPC47M157,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(Lpc47m157State),
    .class_init = lpc47m157_class_init,
};

void lpc47m157_register_types()
{
    type_register_static(&lpc47m157_info);
}

} // namespace

ISADevice *lpc47m157_init(ISABus *bus)
{
    return isa_create_simple(bus, TYPE_LPC47M157);
}

type_init(lpc47m157_register_types)
