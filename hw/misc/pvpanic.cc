// "pvpanic": the guest's panic notification port.  Without a firmware
// configuration device the guest has no way to learn the port, so the
// device then maps nothing at all (and its realize still succeeds).
#include "util/osdep.h"

#include "hw/misc/pvpanic.h"

#include <atomic>

#include "exec/memory.h"
#include "hw/isa/isa.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/zdev-properties.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

struct PvPanicState {
    ISADevice parent_obj;

    MemoryRegion io;
    uint16_t ioport;
};

#define ISA_PVPANIC_DEVICE(obj) OBJECT_CHECK(PvPanicState, (obj), TYPE_PVPANIC)

// The unknown-event line is written at most once per process, whether or
// not guest errors were being logged the first time.
std::atomic<bool> unknown_event_seen;

void handle_event(int event)
{
    if ((event & ~PVPANIC_PANICKED) && !unknown_event_seen.exchange(true)) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("pvpanic: unknown event %#x.\n", unsigned(event));
        }
    }
    if (event & PVPANIC_PANICKED) {
        zyva_system_guest_panicked(nullptr);
    }
}

// The events this device knows.
uint64_t pvpanic_ioport_read(void *opaque, hwaddr addr, unsigned size)
{
    return PVPANIC_PANICKED;
}

void pvpanic_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    handle_event(int(val & 0xff));
}

const MemoryRegionOps pvpanic_ops = {
    .read = pvpanic_ioport_read,
    .write = pvpanic_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

void pvpanic_isa_initfn(Object *obj)
{
    PvPanicState *s = ISA_PVPANIC_DEVICE(obj);
    memory_region_init_io(&s->io, obj, &pvpanic_ops, s, "pvpanic", 1);
}

void pvpanic_isa_realizefn(Device *dev, Error **errp)
{
    ISADevice *d = ISA_DEVICE(dev);
    PvPanicState *s = ISA_PVPANIC_DEVICE(dev);
    FWCfgState *fw_cfg = fw_cfg_find();
    if (!fw_cfg) {
        return;
    }
    auto *port = static_cast<uint8_t *>(g_malloc(2));
    port[0] = uint8_t(s->ioport);
    port[1] = uint8_t(s->ioport >> 8);
    fw_cfg_add_file(fw_cfg, "etc/pvpanic-port", port, 2);
    isa_register_ioport(d, &s->io, s->ioport);
}

const DeviceProperty pvpanic_isa_properties[] = {
    DEFINE_PROP_UINT16("ioport", PvPanicState, ioport, PVPANIC_DEFAULT_IOPORT),
    DEFINE_PROP_END_OF_LIST(),
};

void pvpanic_isa_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = pvpanic_isa_realizefn;
    device_class_set_props(dc, pvpanic_isa_properties);
    dc->categories |= 1ul << DEVICE_CATEGORY_MISC;
}

const TypeRegistration pvpanic_isa_info = {
    .name = TYPE_PVPANIC,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(PvPanicState),
    .instance_init = pvpanic_isa_initfn,
    .class_init = pvpanic_isa_class_init,
};

void pvpanic_register_types()
{
    type_register_static(&pvpanic_isa_info);
}

} // namespace

type_init(pvpanic_register_types)

uint16_t pvpanic_port()
{
    Object *o = object_resolve_path_type("", TYPE_PVPANIC, nullptr);
    if (!o) {
        return 0;
    }
    return uint16_t(object_property_get_uint(o, "ioport", nullptr));
}
