// The system bus: devices that sit on no discoverable bus (interrupt
// controllers, timers, flash, memory-mapped blocks of the chipset) are
// "sys-bus-device"s on the main system bus.  Such a device declares its
// memory-mapped regions and I/O ports, and its interrupt outputs form the
// GPIO group "sysbus-irq"; board code maps the regions into system memory
// and wires the outputs.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/zdev-core.h"

#define TYPE_SYS_BUS_DEVICE "sys-bus-device"
#define TYPE_SYSTEM_BUS "System"

// The GPIO group of the interrupt outputs.
#define SYSBUS_DEVICE_GPIO_IRQ "sysbus-irq"

inline constexpr int ZDEV_MAX_MMIO = 32;
inline constexpr int ZDEV_MAX_PIO = 32;

struct SysBusDevice {
    Device parent_obj;

    int32_t num_mmio;
    struct {
        // All ones while unmapped.
        hwaddr addr;
        MemoryRegion *memory;
    } mmio[ZDEV_MAX_MMIO];
    int32_t num_pio;
    uint32_t pio[ZDEV_MAX_PIO];
};

struct SysBusDeviceClass {
    DeviceClass parent_class;

    // Old-style initialisation at realize; negative on failure.
    int (*init)(SysBusDevice *dev);
    // The firmware-path unit address of a device without regions and
    // ports; an owned text or null.
    char *(*explicit_ofw_unit_address)(const SysBusDevice *dev);
    // Told of every output that is connected.
    void (*connect_irq_notifier)(SysBusDevice *dev, IrqLine *irq);
};

#define SYS_BUS_DEVICE(obj) OBJECT_CHECK(SysBusDevice, (obj), TYPE_SYS_BUS_DEVICE)
#define SYS_BUS_DEVICE_CLASS(klass)                                                                \
    OBJECT_CLASS_CHECK(SysBusDeviceClass, (klass), TYPE_SYS_BUS_DEVICE)
#define SYS_BUS_DEVICE_GET_CLASS(obj)                                                              \
    OBJECT_GET_CLASS(SysBusDeviceClass, (obj), TYPE_SYS_BUS_DEVICE)

// The main system bus "main-system-bus", made on first use as the child
// "sysbus" of "/machine/unattached".
Bus *sysbus_get_default();

// Declares the next region (unmapped); at most ZDEV_MAX_MMIO.
void sysbus_init_mmio(SysBusDevice *dev, MemoryRegion *memory);
MemoryRegion *sysbus_mmio_get_region(SysBusDevice *dev, int n);
// False for a negative n.
bool sysbus_has_mmio(SysBusDevice *dev, unsigned int n);
// Maps region n into system memory at addr, moving it when it is mapped
// elsewhere; nothing when it is there already.
void sysbus_mmio_map(SysBusDevice *dev, int n, hwaddr addr);
void sysbus_mmio_map_overlap(SysBusDevice *dev, int n, hwaddr addr, int priority);
// Declares count consecutive ports from ioport; at most ZDEV_MAX_PIO in all.
void sysbus_init_ioports(SysBusDevice *dev, uint32_t ioport, uint32_t count);
// Maps mem into the system I/O space at port addr.
void sysbus_add_io(SysBusDevice *dev, hwaddr addr, MemoryRegion *mem);
MemoryRegion *sysbus_address_space(SysBusDevice *dev);

// Declares one more interrupt output over the device's line slot *p.
void sysbus_init_irq(SysBusDevice *dev, IrqLine **p);
bool sysbus_has_irq(SysBusDevice *dev, int n);
// The line output n drives, or null.
IrqLine *sysbus_get_connected_irq(SysBusDevice *dev, int n);
bool sysbus_is_irq_connected(SysBusDevice *dev, int n);
void sysbus_connect_irq(SysBusDevice *dev, int n, IrqLine *irq);
// Re-exports target's interrupt outputs as dev's.
void sysbus_pass_irq(SysBusDevice *dev, SysBusDevice *target);

// The DeviceClass init hook of every system-bus device: the class's init,
// else 0.
int sysbus_device_init(Device *dev);

// Creates and realizes a device of the type on the main system bus, maps
// its region 0 at addr unless addr is all ones, and connects its outputs 0,
// 1, ... to the lines that follow, up to a null line.  An unknown type is
// fatal; the try form returns null instead.
Device *sysbus_create_varargs(const char *name, hwaddr addr, ...);
Device *sysbus_try_create_varargs(const char *name, hwaddr addr, ...);

// The bus hooks: the monitor's lines about a device and its firmware-path
// element (owned).
void sysbus_dev_print(Monitor *mon, Device *dev, int indent);
char *sysbus_get_fw_dev_path(Device *dev);

typedef void FindSysbusDeviceFunc(SysBusDevice *sbdev, void *opaque);
// Calls func on every system-bus device created with -device: those below
// "/machine/peripheral", then below "/machine/peripheral-anon".
void foreach_dynamic_sysbus_device(FindSysbusDeviceFunc *func, void *opaque);
