// The "mmio_interface" device until the legacy devices land.
#include "util/osdep.h"

#include "hw/misc/mmio_interface.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/visitor.h"

namespace {

void mmio_interface_get_u64(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *field = reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(obj) +
                                               reinterpret_cast<uintptr_t>(opaque));
    visit_type_uint64(v, name, field, errp);
}

void mmio_interface_set_u64(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *field = reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(obj) +
                                               reinterpret_cast<uintptr_t>(opaque));
    if (DEVICE(obj)->realized) {
        error_set_generic(errp, "Attempt to set property '%s' on device '%s' after it was realized",
                          name, object_get_type_name(obj));
        return;
    }
    uint64_t value;
    if (visit_type_uint64(v, name, &value, errp)) {
        *field = value;
    }
}

bool mmio_interface_get_ro(Object *obj, Error **errp)
{
    return MMIO_INTERFACE(obj)->ro;
}

void mmio_interface_set_ro(Object *obj, bool value, Error **errp)
{
    MMIO_INTERFACE(obj)->ro = value;
}

void mmio_interface_realize(Device *dev, Error **errp)
{
    MMIOInterface *s = MMIO_INTERFACE(dev);

    if (!s->host_ptr) {
        error_set_generic(errp, "host_ptr property must be set");
        return;
    }
    if (!s->subregion) {
        error_set_generic(errp, "subregion property must be set");
        return;
    }
    memory_region_init_ram_ptr(&s->ram_mem, OBJECT(s), "ram", s->end - s->start + 1, s->host_ptr);
    memory_region_set_readonly(&s->ram_mem, s->ro);
    memory_region_add_subregion(s->subregion, s->start, &s->ram_mem);
}

void mmio_interface_unrealize(Device *dev, Error **errp)
{
    MMIOInterface *s = MMIO_INTERFACE(dev);
    memory_region_del_subregion(s->subregion, &s->ram_mem);
}

void mmio_interface_finalize(Object *obj)
{
    object_unparent(OBJECT(&MMIO_INTERFACE(obj)->ram_mem));
}

void mmio_interface_class_init(ObjectClass *oc, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = mmio_interface_realize;
    dc->unrealize = mmio_interface_unrealize;
    dc->user_creatable = false;
    object_class_property_add(oc, "start", "uint64", mmio_interface_get_u64, mmio_interface_set_u64,
                              nullptr, reinterpret_cast<void *>(offsetof(MMIOInterface, start)),
                              &error_abort);
    object_class_property_add(oc, "end", "uint64", mmio_interface_get_u64, mmio_interface_set_u64,
                              nullptr, reinterpret_cast<void *>(offsetof(MMIOInterface, end)),
                              &error_abort);
    object_class_property_add_bool(oc, "ro", mmio_interface_get_ro, mmio_interface_set_ro,
                                   &error_abort);
}

const TypeRegistration mmio_interface_info = {
    .name = TYPE_MMIO_INTERFACE,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(MMIOInterface),
    .instance_finalize = mmio_interface_finalize,
    .class_init = mmio_interface_class_init,
};

void mmio_interface_register_types()
{
    type_register_static(&mmio_interface_info);
}

} // namespace

void mmio_interface_set_pointers(MMIOInterface *s, void *host_ptr, MemoryRegion *subregion)
{
    g_assert(!s->parent_obj.realized);
    s->host_ptr = static_cast<uint8_t *>(host_ptr);
    s->subregion = subregion;
}

type_init(mmio_interface_register_types)
