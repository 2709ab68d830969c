// "isa-serial": the PC's COM ports, a UART core on the ISA bus.
#include "util/osdep.h"

#include <cassert>

#include "hw/char/serial.h"
#include "hw/isa/isa.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "sysemu/device-lists.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Puts the shared UART core on the ISA bus. Realize settles index, base and IRQ from the
// properties or the table of defaults, checks them, then brings up the core and maps its eight
// registers. The properties must be set before realize, as serial_isa_init does for each
// configured slot.
struct ISASerialState {
    ISADevice parent_obj;

    // -1 (the default of each): chosen by index.
    uint32_t index;
    uint32_t iobase;
    uint32_t isairq;
    SerialState state;
};

#define ISA_SERIAL(obj) OBJECT_CHECK(ISASerialState, (obj), TYPE_ISA_SERIAL)

struct PortDefault {
    uint16_t iobase;
    uint8_t irq;
};

// Four ports share two lines, 4 for even indexes and 3 for odd ones: index 2 gives 0x3E8 with IRQ
// 4.
constexpr PortDefault isa_serial_defaults[MAX_SERIAL_PORTS] = {
    {0x3F8, 4},
    {0x2F8, 3},
    {0x3E8, 4},
    {0x2E8, 3},
};

// The UART's registers.
constexpr uint32_t SERIAL_IO_WINDOW = 8;

// Ports realized so far in the process, explicit indexes included.
int isa_serial_count;

// index is bounded before it selects a default, and both resource checks pass before the count
// rises or the core is touched.
void serial_isa_realizefn(Device *dev, Error **errp)
{
    ISASerialState *isa = ISA_SERIAL(dev);
    ISADevice *isadev = ISA_DEVICE(dev);
    SerialState *s = &isa->state;

    if (isa->index == UINT32_MAX) {
        // With two ports already realized, an unset index becomes 2.
        isa->index = uint32_t(isa_serial_count);
    }
    if (isa->index >= uint32_t(MAX_SERIAL_PORTS)) {
        error_set_generic(errp, "Max. supported number of ISA serial ports is %d.",
                          MAX_SERIAL_PORTS);
        return;
    }
    if (isa->iobase == UINT32_MAX) {
        isa->iobase = isa_serial_defaults[isa->index].iobase;
    }
    if (isa->isairq == UINT32_MAX) {
        isa->isairq = isa_serial_defaults[isa->index].irq;
    }
    // A number outside the 16 ISA lines is the user's error, not a reason
    // to stop the machine later.
    if (!isa_check_irq(int(isa->isairq), errp) ||
        !isa_check_io_window(TYPE_ISA_SERIAL, isa->iobase, SERIAL_IO_WINDOW, errp)) {
        return;
    }
    isa_serial_count++;

    // The divisor is applied to this rate: 115200 over the reset divisor 12 gives 9600 bit/s.
    s->base_rate = 115200;
    // Has to come before serial_realize_core, whose reset drives the line low.
    isa_init_irq(isadev, &s->irq, int(isa->isairq));
    if (!serial_realize_core(s, errp)) {
        return;
    }
    // Streams before version 3 named the port by its base.
    zdev_set_vmstate_alias_id(dev, int(isa->iobase), 3);

    // Mapped last, so the guest cannot reach the registers of a core that failed to realize.
    memory_region_init_io(&s->io, OBJECT(isa), &serial_io_ops, s, "serial", SERIAL_IO_WINDOW);
    isa_register_ioport(isadev, &s->io, uint16_t(isa->iobase));
}

// index, iobase and isairq are configuration and are not saved; the stream holds the core's state
// only.
const VMStateDescription vmstate_isa_serial = {
    .name = "serial",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields =
        (const VMStateField[]){
            VMSTATE_STRUCT(state, ISASerialState, 0, vmstate_serial, SerialState),
            VMSTATE_END_OF_LIST(),
        },
};

// A nonzero wakeup makes received input request a system wakeup.
const DeviceProperty serial_isa_properties[] = {
    DEFINE_PROP_UINT32("index", ISASerialState, index, UINT32_MAX),
    DEFINE_PROP_UINT32("iobase", ISASerialState, iobase, UINT32_MAX),
    DEFINE_PROP_UINT32("irq", ISASerialState, isairq, UINT32_MAX),
    DEFINE_PROP_CHR("chardev", ISASerialState, state.chr),
    DEFINE_PROP_UINT32("wakeup", ISASerialState, state.wakeup, 0),
    DEFINE_PROP_END_OF_LIST(),
};

void serial_isa_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = serial_isa_realizefn;
    dc->vmsd = &vmstate_isa_serial;
    device_class_set_props(dc, serial_isa_properties);
    dc->categories |= 1ul << DEVICE_CATEGORY_INPUT;
}

const TypeRegistration serial_isa_info = {
    .name = TYPE_ISA_SERIAL,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(ISASerialState),
    .class_init = serial_isa_class_initfn,
};

void serial_isa_register_types()
{
    type_register_static(&serial_isa_info);
}

} // namespace

// Base and IRQ stay unset here, so both follow from index.
void serial_isa_init(ISABus *bus, int index, Chardev *chr)
{
    Device *dev = DEVICE(isa_create(bus, TYPE_ISA_SERIAL));
    zdev_prop_set_uint32(dev, "index", uint32_t(index));
    zdev_prop_set_chr(dev, "chardev", chr, &error_fatal);
    zdev_realize_or_exit(dev);
}

// Covers from up to, but not including, to: 1 and 4 give slots 1, 2 and 3. Empty slots are skipped
// without renumbering the rest.
void serial_hds_isa_init(ISABus *bus, int from, int to)
{
    assert(from >= 0);
    assert(to <= MAX_SERIAL_PORTS);

    for (int i = from; i < to; i++) {
        if (serial_hds[i]) {
            serial_isa_init(bus, i, serial_hds[i]);
        }
    }
}

type_init(serial_isa_register_types)
