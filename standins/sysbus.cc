// Stand-in for the system-bus types and the main system bus.
#include "util/osdep.h"

#include "standins/sysbus.h"

namespace {

Bus *main_system_bus;

void sysbus_device_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->bus_type = TYPE_SYSTEM_BUS;
    k->user_creatable = false;
}

const TypeRegistration sysbus_types[] = {
    {
        .name = TYPE_SYSTEM_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(Bus),
    },
    {
        .name = TYPE_SYS_BUS_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(SysBusDevice),
        .abstract = true,
        .class_size = sizeof(DeviceClass),
        .class_init = sysbus_device_class_init,
    },
};

void sysbus_register_types()
{
    type_register_static_array(sysbus_types, ARRAY_SIZE(sysbus_types));
}

} // namespace

type_init(sysbus_register_types)

    Bus *sysbus_get_default()
{
    if (!main_system_bus) {
        size_t size = object_type_get_instance_size(TYPE_SYSTEM_BUS);
        // Remembered before it is initialised, so that attaching it sees
        // the main system bus and registers no reset handler for it.
        main_system_bus = static_cast<Bus *>(g_malloc0(size));
        zbus_init(main_system_bus, size, TYPE_SYSTEM_BUS, nullptr, "main-system-bus");
        OBJECT(main_system_bus)->free = g_free;
        object_property_add_child(container_get(zdev_get_machine(), "/unattached"), "sysbus",
                                  OBJECT(main_system_bus), nullptr);
    }
    return main_system_bus;
}
