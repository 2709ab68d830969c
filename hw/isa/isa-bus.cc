// The ISA bus: the single bus of the process, its devices' interrupt
// bindings and port registrations, the DMA controllers and the display
// card of an ISA-only machine.
#include "util/osdep.h"

#include <cassert>

#include "hw/isa/isa.h"
#include "hw/zdev-fw.h"
#include "monitor/monitor.h"
#include "sysemu/default-devices.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

namespace {

// Set by the first successful isa_bus_new and never cleared.
ISABus *isabus;

// -1 marks an unused slot, which isabus_dev_print relies on; 0 would be read as IRQ 0.
void isa_device_init(Object *obj)
{
    ISADevice *dev = ISA_DEVICE(obj);
    dev->isairq[0] = -1;
    dev->isairq[1] = -1;
}

void isa_bus_class_init(ObjectClass *klass, void *data)
{
    BusClass *k = BUS_CLASS(klass);

    k->print_dev = isabus_dev_print;
    k->get_fw_dev_path = isabus_get_fw_dev_path;
}

void isabus_bridge_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->categories |= 1ul << DEVICE_CATEGORY_BRIDGE;
    dc->fw_name = "isa";
}

void isa_device_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    // Ties ISA devices to a bus of this type, which the ISA_BUS casts of their parent bus depend
    // on.
    k->bus_type = TYPE_ISA_BUS;
}

// The DMA entry is an interface, so it has a class size but no instance size. The device type is
// abstract: concrete cards derive from it.
const TypeRegistration isa_types[] = {
    {
        .name = TYPE_ISA_DMA,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(IsaDmaClass),
    },
    {
        .name = TYPE_ISA_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(ISABus),
        .class_init = isa_bus_class_init,
    },
    {
        .name = TYPE_ISABUS_BRIDGE,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(SysBusDevice),
        .class_init = isabus_bridge_class_init,
    },
    {
        .name = TYPE_ISA_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(ISADevice),
        .instance_init = isa_device_init,
        .abstract = true,
        .class_init = isa_device_class_init,
    },
};

void isabus_register_types()
{
    type_register_static_array(isa_types, ARRAY_SIZE(isa_types));
}

} // namespace

type_init(isabus_register_types)

ISABus *isa_bus_new(Device *dev, MemoryRegion *address_space, MemoryRegion *address_space_io,
                    Error **errp)
{
    // Checked first, so that a refused call creates no bridge and leaves the existing bus as it
    // is. This is the one failure reported through errp.
    if (isabus) {
        error_set_generic(errp, "Can't create a second ISA bus");
        return nullptr;
    }
    // Without a parent device the bus gets a bridge of its own, realized before the bus is put on
    // it.
    if (!dev) {
        dev = zdev_create(nullptr, TYPE_ISABUS_BRIDGE);
        zdev_realize_or_exit(dev);
    }

    isabus = ISA_BUS(zbus_create(TYPE_ISA_BUS, dev, nullptr));
    isabus->address_space = address_space;
    isabus->address_space_io = address_space_io;
    return isabus;
}

// Keeps the pointer, not a copy, so the array must outlive the bus and have an element for each
// number isa_irq_valid accepts. Call it before devices bind their IRQs, since isa_get_irq gives
// null until then.
void isa_bus_irqs(ISABus *bus, IrqLine **irqs)
{
    bus->irqs = irqs;
}

bool isa_check_irq(int isairq, Error **errp)
{
    if (!isa_irq_valid(isairq)) {
        error_set_generic(errp, "isa irq %d invalid", isairq);
        return false;
    }
    return true;
}

bool isa_check_io_window(const char *type, uint32_t base, uint32_t size, Error **errp)
{
    constexpr uint32_t ISA_IO_SPACE_SIZE = 0x10000;
    // The size is compared with the room left, because base + size could wrap in 32 bits. The base
    // test must come before the subtraction for the same reason. At 0xfff8 the room is 8, so 8
    // ports fit and 9 do not.
    if (size == 0 || base >= ISA_IO_SPACE_SIZE || size > ISA_IO_SPACE_SIZE - base) {
        error_set_generic(errp, "%s: a window of 0x%x ports at 0x%x does not fit the I/O space",
                          type, size, base);
        return false;
    }
    return true;
}

// dev may be null, but a given one must sit on the one bus of the process. Callers must be ready
// for a null line.
IrqLine *isa_get_irq(ISADevice *dev, int isairq)
{
    assert(!dev || ISA_BUS(zdev_get_parent_bus(DEVICE(dev))) == isabus);
    // The number may come from guest programming (a super I/O's IRQ
    // register): a bad one leaves the device unconnected, never stops.
    if (!isa_irq_valid(isairq)) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("isa irq %d invalid\n", isairq);
        }
        return nullptr;
    }
    if (!isabus || !isabus->irqs) {
        return nullptr;
    }
    return isabus->irqs[isairq];
}

// Binds the device's next free IRQ slot; a call beyond the last slot stops on the assertion. The
// number is recorded even when the line comes back null.
void isa_init_irq(ISADevice *dev, IrqLine **p, int isairq)
{
    assert(dev->nirqs < static_cast<int32_t>(ARRAY_SIZE(dev->isairq)));
    dev->isairq[dev->nirqs] = isairq;
    *p = isa_get_irq(dev, isairq);
    dev->nirqs++;
}

// Each call uses up one of the device's IRQ slots, as it goes through isa_init_irq.
void isa_connect_gpio_out(ISADevice *isadev, int gpioirq, int isairq)
{
    IrqLine *irq;
    isa_init_irq(isadev, &irq, isairq);
    zdev_connect_gpio_out(DEVICE(isadev), gpioirq, irq);
}

void isa_bus_dma(ISABus *bus, IsaDma *dma8, IsaDma *dma16)
{
    assert(bus && dma8 && dma16);
    // Both controllers are set together and only once; a second call on the same bus stops here.
    assert(!bus->dma[0] && !bus->dma[1]);
    bus->dma[0] = dma8;
    bus->dma[1] = dma16;
}

IsaDma *isa_get_dma(ISABus *bus, int nchan)
{
    assert(bus);
    // Channels 0 to 3 belong to the first controller and higher ones to the second, so channel 5
    // gives dma[1].
    return bus->dma[nchan > 3 ? 1 : 0];
}

// Keeps the lowest port seen, with 0 meaning none yet: 0x3f7 followed by 0x3f0 leaves 0x3f0. The
// firmware path uses it as the device's address. A null device is skipped, as isa_register_ioport
// can be called without one.
void isa_init_ioport(ISADevice *dev, uint16_t port)
{
    if (dev && (dev->ioport_id == 0 || port < dev->ioport_id)) {
        dev->ioport_id = port;
    }
}

void isa_register_ioport(ISADevice *dev, MemoryRegion *io, uint16_t start)
{
    memory_region_add_subregion(isa_address_space_io(dev), start, io);
    isa_init_ioport(dev, start);
}

void isa_register_portio_list(ISADevice *dev, PortioList *piolist, uint16_t start,
                              const MemoryRegionPortio *portio_list, void *opaque, const char *name)
{
    assert(piolist && !piolist->owner);

    // The start is recorded as given, whatever offsets the ports in the list use.
    isa_init_ioport(dev, start);
    portio_list_init(piolist, OBJECT(dev), portio_list, opaque, name);
    portio_list_add(piolist, isa_address_space_io(dev), start);
}

// The device comes back unrealized, so the caller can still set properties and must then realize
// it. isa_create_simple is for devices that need no such step in between.
ISADevice *isa_create(ISABus *bus, const char *name)
{
    return ISA_DEVICE(zdev_create(BUS(bus), name));
}

ISADevice *isa_try_create(ISABus *bus, const char *name)
{
    Device *dev = zdev_try_create(BUS(bus), name);
    return dev ? ISA_DEVICE(dev) : nullptr;
}

ISADevice *isa_create_simple(ISABus *bus, const char *name)
{
    ISADevice *dev = isa_create(bus, name);
    zdev_realize_or_exit(DEVICE(dev));
    return dev;
}

// Gives null when no ISA card applies: with an error message for the types that need a PCI bus,
// silently for values not listed. Callers must accept a machine without a display card.
ISADevice *isa_vga_init(ISABus *bus)
{
    const char *card = nullptr;

    switch (vga_interface_type) {
    case VGA_STD:
        card = "isa-vga";
        break;
    case VGA_CIRRUS:
        card = "isa-cirrus-vga";
        break;
    case VGA_VMWARE:
        error_report("%s: vmware_vga: no PCI bus", __func__);
        return nullptr;
    case VGA_QXL:
        error_report("%s: qxl: no PCI bus", __func__);
        return nullptr;
    case VGA_VIRTIO:
        error_report("%s: virtio-vga: no PCI bus", __func__);
        return nullptr;
    default:
        return nullptr;
    }

    // The ISA display cards are not part of this build: the machine goes
    // on without one rather than stopping on an unknown type.
    ISADevice *dev = isa_try_create(bus, card);
    if (!dev) {
        error_report("%s: %s: no such display card", __func__, card);
        return nullptr;
    }
    zdev_realize_or_exit(DEVICE(dev));
    return dev;
}

ISABus *isa_bus_from_device(ISADevice *dev)
{
    return ISA_BUS(zdev_get_parent_bus(DEVICE(dev)));
}

// A null device means the single bus of the process; the result is null while that bus does not
// exist.
MemoryRegion *isa_address_space(ISADevice *dev)
{
    if (dev) {
        return isa_bus_from_device(dev)->address_space;
    }
    return isabus ? isabus->address_space : nullptr;
}

MemoryRegion *isa_address_space_io(ISADevice *dev)
{
    if (dev) {
        return isa_bus_from_device(dev)->address_space_io;
    }
    return isabus ? isabus->address_space_io : nullptr;
}

void isabus_dev_print(Monitor *mon, Device *dev, int indent)
{
    ISADevice *d = ISA_DEVICE(dev);

    // isa_init_irq fills slot 0 before slot 1, so a used slot 1 means that both are in use.
    if (d->isairq[1] != -1) {
        monitor_printf(mon, "%*sisa irqs %d,%d\n", indent, "", d->isairq[0], d->isairq[1]);
    } else if (d->isairq[0] != -1) {
        monitor_printf(mon, "%*sisa irq %d\n", indent, "", d->isairq[0]);
    }
}

// A device with the firmware name "serial" and port 0x3f8 gives "serial@03f8"; without a port
// there is no suffix. The result is a new string, which the caller releases with g_free.
char *isabus_get_fw_dev_path(Device *dev)
{
    ISADevice *d = ISA_DEVICE(dev);
    char path[40];
    // A name too long for the suffix is cut at the buffer's end.
    int off = snprintf(path, sizeof(path), "%s", zdev_fw_name(dev));
    // snprintf returns the length it wanted, so a 45-character name gives 45 and skips the suffix.
    // Without this test, sizeof(path) - off would wrap.
    if (d->ioport_id && off >= 0 && static_cast<size_t>(off) < sizeof(path)) {
        snprintf(path + off, sizeof(path) - off, "@%04x", d->ioport_id);
    }
    return g_strdup(path);
}
