// "unimplemented-device": logs every access to its range.
#include "util/osdep.h"

#include "hw/misc/unimp.h"
#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

namespace {

// Takes the place of a device that has no model: reads give 0 and writes are dropped, and accesses
// are logged under the device's name while LOG_UNIMP is on. Realize needs a non-zero size and a
// name, then builds the region over unimp_ops and hands it to the sysbus. The callbacks get the
// device itself as opaque and store nothing, so a value written is not read back.
uint64_t unimp_read(void *opaque, hwaddr offset, unsigned size)
{
    UnimplementedDeviceState *s = UNIMPLEMENTED_DEVICE(opaque);
    if (zyva_log_mask_has(LOG_UNIMP)) {
        zyva_log("%s: unimplemented device read (size %d, offset 0x%llx)\n", s->name, int(size),
                 static_cast<unsigned long long>(offset));
    }
    return 0;
}

void unimp_write(void *opaque, hwaddr offset, uint64_t value, unsigned size)
{
    UnimplementedDeviceState *s = UNIMPLEMENTED_DEVICE(opaque);
    if (zyva_log_mask_has(LOG_UNIMP)) {
        zyva_log("%s: unimplemented device write (size %d, value 0x%llx, offset 0x%llx)\n", s->name,
                 int(size), static_cast<unsigned long long>(value),
                 static_cast<unsigned long long>(offset));
    }
}

// The impl limits equal the valid ones, so an accepted access of 1 to 8 bytes reaches the callback
// whole and gives one log line.
const MemoryRegionOps unimp_ops = {
    .read = unimp_read,
    .write = unimp_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 1, .max_access_size = 8},
};

void unimp_realize(Device *dev, Error **errp)
{
    UnimplementedDeviceState *s = UNIMPLEMENTED_DEVICE(dev);

    if (s->size == 0) {
        error_set_generic(errp, "property 'size' not specified or zero");
        return;
    }
    // Both log calls print the name through %s, so it must be there before the region can be
    // accessed.
    if (!s->name) {
        error_set_generic(errp, "property 'name' not specified");
        return;
    }
    memory_region_init_io(&s->iomem, OBJECT(s), &unimp_ops, s, s->name, s->size);
    sysbus_init_mmio(SYS_BUS_DEVICE(s), &s->iomem);
}

// Size defaults to 0, the value realize rejects, so leaving it out is an error and not an empty
// region.
const DeviceProperty unimp_properties[] = {
    DEFINE_PROP_UINT64("size", UnimplementedDeviceState, size, 0),
    DEFINE_PROP_STRING("name", UnimplementedDeviceState, name),
    DEFINE_PROP_END_OF_LIST(),
};

void unimp_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = unimp_realize;
    device_class_set_props(dc, unimp_properties);
}

const TypeRegistration unimp_info = {
    .name = TYPE_UNIMPLEMENTED_DEVICE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(UnimplementedDeviceState),
    .class_init = unimp_class_init,
};

void unimp_register_types()
{
    type_register_static(&unimp_info);
}

} // namespace

type_init(unimp_register_types)
