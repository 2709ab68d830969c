// The debug console: guest bytes written to a one-byte port go to a
// character device unchanged (0x00 included); reads return a fixed value.
#include "util/osdep.h"

#include "chardev/char-fe.h"
#include "exec/memory.h"
#include "hw/char/debugcon.h"
#include "hw/isa/isa.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

struct DebugconState {
    MemoryRegion io;
    CharFrontEnd chr;
    uint32_t readback;
};

struct ISADebugconState {
    ISADevice parent_obj;

    uint32_t iobase;
    DebugconState state;
};

#define ISA_DEBUGCON_DEVICE(obj) OBJECT_CHECK(ISADebugconState, (obj), TYPE_ISA_DEBUGCON_DEVICE)

void debugcon_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned width)
{
    auto *s = static_cast<DebugconState *>(opaque);
    const uint8_t ch = uint8_t(val);
    // Blocks until the back-end has taken the byte.
    zyva_chr_fe_write_all(&s->chr, &ch, 1);
}

uint64_t debugcon_ioport_read(void *opaque, hwaddr addr, unsigned width)
{
    return static_cast<DebugconState *>(opaque)->readback;
}

const MemoryRegionOps debugcon_ops = {
    .read = debugcon_ioport_read,
    .write = debugcon_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 1},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

bool debugcon_realize_core(DebugconState *s, Error **errp)
{
    if (!zyva_chr_fe_has_chardev(&s->chr)) {
        error_set_generic(errp, "Can't create debugcon device, empty char device");
        return false;
    }
    zyva_chr_fe_set_handlers(&s->chr, nullptr, nullptr, nullptr, nullptr, s, nullptr, true);
    return true;
}

void debugcon_isa_realizefn(Device *dev, Error **errp)
{
    ISADebugconState *isa = ISA_DEBUGCON_DEVICE(dev);
    DebugconState *s = &isa->state;

    if (!debugcon_realize_core(s, errp)) {
        return;
    }
    memory_region_init_io(&s->io, OBJECT(dev), &debugcon_ops, s, TYPE_ISA_DEBUGCON_DEVICE, 1);
    memory_region_add_subregion(isa_address_space_io(ISA_DEVICE(dev)), isa->iobase, &s->io);
}

const DeviceProperty debugcon_isa_properties[] = {
    DEFINE_PROP_UINT32("iobase", ISADebugconState, iobase, 0xE9),
    DEFINE_PROP_CHR("chardev", ISADebugconState, state.chr),
    DEFINE_PROP_UINT32("readback", ISADebugconState, state.readback, 0xE9),
    DEFINE_PROP_END_OF_LIST(),
};

void debugcon_isa_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = debugcon_isa_realizefn;
    device_class_set_props(dc, debugcon_isa_properties);
    dc->categories |= 1ul << DEVICE_CATEGORY_MISC;
}

const TypeRegistration debugcon_isa_info = {
    .name = TYPE_ISA_DEBUGCON_DEVICE,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(ISADebugconState),
    .class_init = debugcon_isa_class_initfn,
};

void debugcon_register_types()
{
    type_register_static(&debugcon_isa_info);
}

} // namespace

type_init(debugcon_register_types)
