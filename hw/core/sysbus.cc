// The system bus: the types "System" and "sys-bus-device", the main system
// bus, and the declaration, mapping and wiring of system-bus devices.
#include "util/osdep.h"

#include <cassert>

#include "exec/address-spaces.h"
#include "hw/sysbus.h"
#include "hw/zdev-fw.h"
#include "monitor/monitor.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

Bus *main_system_bus;

void sysbus_mmio_map_common(SysBusDevice *dev, int n, hwaddr addr, bool may_overlap, int priority)
{
    assert(n >= 0 && n < dev->num_mmio);

    if (dev->mmio[n].addr == addr) {
        return;
    }
    if (dev->mmio[n].addr != HWADDR_MAX) {
        memory_region_del_subregion(get_system_memory(), dev->mmio[n].memory);
    }
    dev->mmio[n].addr = addr;
    if (may_overlap) {
        memory_region_add_subregion_overlap(get_system_memory(), addr, dev->mmio[n].memory,
                                            priority);
    } else {
        memory_region_add_subregion(get_system_memory(), addr, dev->mmio[n].memory);
    }
}

Device *sysbus_create_common(Device *dev, hwaddr addr, va_list irqs)
{
    SysBusDevice *s = SYS_BUS_DEVICE(dev);

    zdev_realize_or_exit(dev);
    if (addr != HWADDR_MAX) {
        sysbus_mmio_map(s, 0, addr);
    }
    for (int n = 0;; n++) {
        auto *irq = va_arg(irqs, IrqLine *);
        if (!irq) {
            break;
        }
        sysbus_connect_irq(s, n, irq);
    }
    return dev;
}

struct SysBusFind {
    FindSysbusDeviceFunc *func;
    void *opaque;
};

// Devices are visited; anything else is a container whose children are.
int find_sysbus_device(Object *obj, void *opaque)
{
    auto *find = static_cast<SysBusFind *>(opaque);
    auto *sbdev = reinterpret_cast<SysBusDevice *>(object_dynamic_cast(obj, TYPE_SYS_BUS_DEVICE));

    if (!sbdev) {
        return object_child_foreach(obj, find_sysbus_device, opaque);
    }
    find->func(sbdev, find->opaque);
    return 0;
}

void system_bus_class_init(ObjectClass *klass, void *data)
{
    BusClass *k = BUS_CLASS(klass);

    k->print_dev = sysbus_dev_print;
    k->get_fw_dev_path = sysbus_get_fw_dev_path;
}

void sysbus_device_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *k = DEVICE_CLASS(klass);

    k->init = sysbus_device_init;
    k->bus_type = TYPE_SYSTEM_BUS;
    // Board code creates these; a type that -device may create says so
    // in its own class and the machine must allow it.
    k->user_creatable = false;
}

const TypeRegistration sysbus_types[] = {
    {
        .name = TYPE_SYSTEM_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(Bus),
        .class_init = system_bus_class_init,
    },
    {
        .name = TYPE_SYS_BUS_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(SysBusDevice),
        .abstract = true,
        .class_size = sizeof(SysBusDeviceClass),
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

void sysbus_init_mmio(SysBusDevice *dev, MemoryRegion *memory)
{
    assert(dev->num_mmio < ZDEV_MAX_MMIO);
    int n = dev->num_mmio++;
    dev->mmio[n].addr = HWADDR_MAX;
    dev->mmio[n].memory = memory;
}

MemoryRegion *sysbus_mmio_get_region(SysBusDevice *dev, int n)
{
    assert(n >= 0 && n < dev->num_mmio);
    return dev->mmio[n].memory;
}

bool sysbus_has_mmio(SysBusDevice *dev, unsigned int n)
{
    return n < static_cast<unsigned int>(dev->num_mmio);
}

void sysbus_mmio_map(SysBusDevice *dev, int n, hwaddr addr)
{
    sysbus_mmio_map_common(dev, n, addr, false, 0);
}

void sysbus_mmio_map_overlap(SysBusDevice *dev, int n, hwaddr addr, int priority)
{
    sysbus_mmio_map_common(dev, n, addr, true, priority);
}

void sysbus_init_ioports(SysBusDevice *dev, uint32_t ioport, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        assert(dev->num_pio < ZDEV_MAX_PIO);
        dev->pio[dev->num_pio++] = ioport++;
    }
}

void sysbus_add_io(SysBusDevice *dev, hwaddr addr, MemoryRegion *mem)
{
    memory_region_add_subregion(get_system_io(), addr, mem);
}

MemoryRegion *sysbus_address_space(SysBusDevice *dev)
{
    return get_system_memory();
}

void sysbus_init_irq(SysBusDevice *dev, IrqLine **p)
{
    zdev_init_gpio_out_named(DEVICE(dev), p, SYSBUS_DEVICE_GPIO_IRQ, 1);
}

bool sysbus_has_irq(SysBusDevice *dev, int n)
{
    char *prop = g_strdup_printf("%s[%d]", SYSBUS_DEVICE_GPIO_IRQ, n);
    ObjectProperty *r = object_property_find(OBJECT(dev), prop, nullptr);
    g_free(prop);
    return r != nullptr;
}

IrqLine *sysbus_get_connected_irq(SysBusDevice *dev, int n)
{
    return zdev_get_gpio_out_connector(DEVICE(dev), SYSBUS_DEVICE_GPIO_IRQ, n);
}

bool sysbus_is_irq_connected(SysBusDevice *dev, int n)
{
    return sysbus_get_connected_irq(dev, n) != nullptr;
}

void sysbus_connect_irq(SysBusDevice *dev, int n, IrqLine *irq)
{
    SysBusDeviceClass *sbd = SYS_BUS_DEVICE_GET_CLASS(dev);

    zdev_connect_gpio_out_named(DEVICE(dev), SYSBUS_DEVICE_GPIO_IRQ, n, irq);
    if (sbd->connect_irq_notifier) {
        sbd->connect_irq_notifier(dev, irq);
    }
}

void sysbus_pass_irq(SysBusDevice *dev, SysBusDevice *target)
{
    zdev_pass_gpios(DEVICE(target), DEVICE(dev), SYSBUS_DEVICE_GPIO_IRQ);
}

int sysbus_device_init(Device *dev)
{
    SysBusDevice *sd = SYS_BUS_DEVICE(dev);
    SysBusDeviceClass *sbc = SYS_BUS_DEVICE_GET_CLASS(sd);

    if (!sbc->init) {
        return 0;
    }
    return sbc->init(sd);
}

Device *sysbus_create_varargs(const char *name, hwaddr addr, ...)
{
    va_list va;

    Device *dev = zdev_create(nullptr, name);
    va_start(va, addr);
    sysbus_create_common(dev, addr, va);
    va_end(va);
    return dev;
}

Device *sysbus_try_create_varargs(const char *name, hwaddr addr, ...)
{
    va_list va;

    Device *dev = zdev_try_create(nullptr, name);
    if (!dev) {
        return nullptr;
    }
    va_start(va, addr);
    sysbus_create_common(dev, addr, va);
    va_end(va);
    return dev;
}

void sysbus_dev_print(Monitor *mon, Device *dev, int indent)
{
    SysBusDevice *s = SYS_BUS_DEVICE(dev);

    for (int i = 0; i < s->num_mmio; i++) {
        monitor_printf(mon, "%*smmio %016" PRIx64 "/%016" PRIx64 "\n", indent, "", s->mmio[i].addr,
                       memory_region_size(s->mmio[i].memory));
    }
}

char *sysbus_get_fw_dev_path(Device *dev)
{
    SysBusDevice *s = SYS_BUS_DEVICE(dev);
    SysBusDeviceClass *sbc = SYS_BUS_DEVICE_GET_CLASS(s);
    const char *fw_name = zdev_fw_name(dev);

    if (s->num_mmio) {
        return g_strdup_printf("%s@%016" PRIx64, fw_name, s->mmio[0].addr);
    }
    if (s->num_pio) {
        return g_strdup_printf("%s@i%04x", fw_name, s->pio[0]);
    }
    if (sbc->explicit_ofw_unit_address) {
        char *addr = sbc->explicit_ofw_unit_address(s);
        if (addr) {
            char *path = g_strdup_printf("%s@%s", fw_name, addr);
            g_free(addr);
            return path;
        }
    }
    return g_strdup(fw_name);
}

void foreach_dynamic_sysbus_device(FindSysbusDeviceFunc *func, void *opaque)
{
    SysBusFind find = {.func = func, .opaque = opaque};

    Object *container = container_get(zdev_get_machine(), "/peripheral");
    object_child_foreach(container, find_sysbus_device, &find);
    container = container_get(zdev_get_machine(), "/peripheral-anon");
    object_child_foreach(container, find_sysbus_device, &find);
}
