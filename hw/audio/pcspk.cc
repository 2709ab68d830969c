// "isa-pcspk": the PC speaker port.  It gates the interval timer's counter
// 2 and shows that counter's output; the square wave itself is not turned
// into sound here, as nothing opens a playback voice.
#include "util/osdep.h"

#include "hw/audio/pcspk.h"

#include "hw/timer/i8254.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

constexpr int PCSPK_PIT_CHANNEL = 2;
constexpr uint8_t PORT_GATE = 0x01;
constexpr uint8_t PORT_DATA_ON = 0x02;
constexpr uint8_t PORT_REFRESH = 0x10;
constexpr int PORT_OUT_SHIFT = 5;

struct PCSpkState {
    ISADevice parent_obj;

    MemoryRegion ioport;
    uint32_t iobase;
    ISADevice *pit;
    // Bit 1 of the port: the speaker data enable.
    uint8_t data_on;
    // Bit 4 of a read, toggled by every read as the memory-refresh clock
    // did; software waits on it to time short delays.
    uint8_t dummy_refresh_clock;
    bool migrate;
};

#define PC_SPEAKER(obj) OBJECT_CHECK(PCSpkState, (obj), TYPE_PC_SPEAKER)

uint64_t pcspk_io_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *s = static_cast<PCSpkState *>(opaque);
    PITChannelInfo ch = {};
    if (s->pit) {
        pit_get_channel_info(s->pit, PCSPK_PIT_CHANNEL, &ch);
    }
    s->dummy_refresh_clock ^= PORT_REFRESH;
    return (ch.gate ? PORT_GATE : 0) | (s->data_on << 1) | s->dummy_refresh_clock |
           (ch.out << PORT_OUT_SHIFT);
}

void pcspk_io_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *s = static_cast<PCSpkState *>(opaque);
    s->data_on = (val & PORT_DATA_ON) ? 1 : 0;
    if (s->pit) {
        pit_set_gate(s->pit, PCSPK_PIT_CHANNEL, (val & PORT_GATE) ? 1 : 0);
    }
}

const MemoryRegionOps pcspk_io_ops = {
    .read = pcspk_io_read,
    .write = pcspk_io_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

void pcspk_initfn(Object *obj)
{
    PCSpkState *s = PC_SPEAKER(obj);
    memory_region_init_io(&s->ioport, obj, &pcspk_io_ops, s, "pcspk", 1);
}

void pcspk_realizefn(Device *dev, Error **errp)
{
    PCSpkState *s = PC_SPEAKER(dev);
    isa_register_ioport(ISA_DEVICE(dev), &s->ioport, uint16_t(s->iobase));
}

bool pcspk_migrate_needed(void *opaque)
{
    return static_cast<PCSpkState *>(opaque)->migrate;
}

const VMStateField vmstate_spk_fields[] = {
    VMSTATE_UINT8(data_on, PCSpkState),
    VMSTATE_UINT8(dummy_refresh_clock, PCSpkState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_spk = {
    .name = "pcspk",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = pcspk_migrate_needed,
    .fields = vmstate_spk_fields,
};

const DeviceProperty pcspk_properties[] = {
    DEFINE_PROP_UINT32("iobase", PCSpkState, iobase, 0xffffffffu),
    DEFINE_PROP_BOOL("migrate", PCSpkState, migrate, true),
    DEFINE_PROP_LINK("pit", PCSpkState, pit, TYPE_PIT_COMMON, ISADevice *),
    DEFINE_PROP_END_OF_LIST(),
};

void pcspk_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = pcspk_realizefn;
    dc->categories |= 1ul << DEVICE_CATEGORY_SOUND;
    dc->vmsd = &vmstate_spk;
    device_class_set_props(dc, pcspk_properties);
    // It needs the board's interval timer.
    dc->user_creatable = false;
}

const TypeRegistration pcspk_type = {
    .name = TYPE_PC_SPEAKER,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(PCSpkState),
    .instance_init = pcspk_initfn,
    .class_init = pcspk_class_initfn,
};

void pcspk_register_types()
{
    type_register_static(&pcspk_type);
}

} // namespace

ISADevice *pcspk_init(ISABus *bus, ISADevice *pit)
{
    ISADevice *isadev = isa_create(bus, TYPE_PC_SPEAKER);
    Device *dev = DEVICE(isadev);
    zdev_prop_set_uint32(dev, "iobase", 0x61);
    object_property_set_link(OBJECT(dev), OBJECT(pit), "pit", &error_abort);
    zdev_realize_or_exit(dev);
    return isadev;
}

type_init(pcspk_register_types)
