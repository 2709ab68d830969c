// "mmio_interface": a RAM window over host memory inside a container.
#include "util/osdep.h"

#include "hw/misc/mmio_interface.h"
#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Puts a RAM region backed by host_ptr into a container region, from start up to and including
// end. The two pointers have to be set before realize, as mmio_interface_set_pointers does:
// realize refuses a null one, and the setter asserts that the device is not yet realized. Realize
// checks everything before it touches ram_mem, so a refused device has mapped nothing. Unrealize
// takes the window out of the container again, while the region itself stays until finalize.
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
    // An inverted or full-width range has no size that a region can take.
    if (s->end < s->start || s->end - s->start == UINT64_MAX) {
        error_set_generic(errp, "mmio_interface: bad window [0x%" PRIx64 ", 0x%" PRIx64 "]",
                          s->start, s->end);
        return;
    }
    // The end is inclusive, hence the + 1: start 0x1000 and end 0x1fff give 0x1000 bytes. The
    // check above keeps the sum from wrapping to 0.
    memory_region_init_ram_ptr(&s->ram_mem, OBJECT(s), "ram", s->end - s->start + 1, s->host_ptr);
    memory_region_set_readonly(&s->ram_mem, s->ro);
    memory_region_add_subregion(static_cast<MemoryRegion *>(s->subregion), s->start, &s->ram_mem);
}

void mmio_interface_unrealize(Device *dev, Error **errp)
{
    MMIOInterface *s = MMIO_INTERFACE(dev);
    memory_region_del_subregion(static_cast<MemoryRegion *>(s->subregion), &s->ram_mem);
}

void mmio_interface_finalize(Object *obj)
{
    // Before a realize the region is still zero-filled, without a parent.
    object_unparent(OBJECT(&MMIO_INTERFACE(obj)->ram_mem));
}

const DeviceProperty mmio_interface_properties[] = {
    DEFINE_PROP_UINT64("start", MMIOInterface, start, 0),
    DEFINE_PROP_UINT64("end", MMIOInterface, end, 0),
    DEFINE_PROP_PTR("host_ptr", MMIOInterface, host_ptr),
    DEFINE_PROP_BOOL("ro", MMIOInterface, ro, false),
    DEFINE_PROP_PTR("subregion", MMIOInterface, subregion),
    DEFINE_PROP_END_OF_LIST(),
};

void mmio_interface_class_init(ObjectClass *oc, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = mmio_interface_realize;
    dc->unrealize = mmio_interface_unrealize;
    // host_ptr and subregion are raw pointers, which only code inside this process can supply.
    dc->user_creatable = false;
    device_class_set_props(dc, mmio_interface_properties);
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
    // Unrealize uses subregion again to find the container, so changing it after realize would aim
    // the removal at the wrong one.
    g_assert(!s->parent_obj.realized);
    zdev_prop_set_ptr(DEVICE(s), "host_ptr", host_ptr);
    zdev_prop_set_ptr(DEVICE(s), "subregion", subregion);
}

type_init(mmio_interface_register_types)
