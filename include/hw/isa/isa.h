// The ISA bus: the one bus of the legacy PC devices (interrupt controllers,
// timer, clock, DMA, serial and parallel ports, super I/O chips and small
// port devices).  A process has at most one, below a bridge device (the
// LPC or PCI-to-ISA bridge, or a stand-alone "isabus-bridge" on a machine
// without PCI).  It carries, for all its devices, the memory region in which
// they map memory, the I/O region in which they register ports, the 16 ISA
// interrupt lines and the two DMA controllers.
//
// Functions given no device or bus work on the single bus.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/sysbus.h"
#include "hw/zdev-core.h"

struct Error;
struct Monitor;

#define TYPE_ISA_DMA "isa-dma"
#define TYPE_ISA_BUS "ISA"
#define TYPE_ISABUS_BRIDGE "isabus-bridge"
#define TYPE_ISA_DEVICE "isa-device"

inline constexpr int ISA_NUM_IRQS = 16;

// ---- DMA controllers ----

// An 8257 controller, seen through the "isa-dma" interface.
struct IsaDma {
    Object parent_obj;
};

enum IsaDmaTransferMode : int {
    ISADMA_TRANSFER_VERIFY = 0,
    ISADMA_TRANSFER_WRITE = 1,
    ISADMA_TRANSFER_READ = 2,
    ISADMA_TRANSFER_ILLEGAL = 3,
};

// The user of a channel moves as many bytes of the block as it can
// (nchan 0-7 as the bus counts channels, pos the bytes already moved,
// size the block) and returns the new position.
typedef int (*IsaDmaTransferHandler)(void *opaque, int nchan, int pos, int size);

// The operations of a controller; nchan is taken modulo 4 by the 8257.
struct IsaDmaClass {
    InterfaceClass parent;

    IsaDmaTransferMode (*get_transfer_mode)(IsaDma *obj, int nchan);
    bool (*has_autoinitialization)(IsaDma *obj, int nchan);
    // Both return the length moved between buf and guest memory.
    int (*read_memory)(IsaDma *obj, int nchan, void *buf, int pos, int len);
    int (*write_memory)(IsaDma *obj, int nchan, void *buf, int pos, int len);
    void (*hold_DREQ)(IsaDma *obj, int nchan);
    void (*release_DREQ)(IsaDma *obj, int nchan);
    // Wakes the main loop when a transfer pass is pending.
    void (*schedule)(IsaDma *obj);
    void (*register_channel)(IsaDma *obj, int nchan, IsaDmaTransferHandler transfer_handler,
                             void *opaque);
};

#define ISADMA(obj) INTERFACE_CHECK(IsaDma, (obj), TYPE_ISA_DMA)
#define ISADMA_CLASS(klass) OBJECT_CLASS_CHECK(IsaDmaClass, (klass), TYPE_ISA_DMA)
#define ISADMA_GET_CLASS(obj) OBJECT_GET_CLASS(IsaDmaClass, (obj), TYPE_ISA_DMA)

// ---- Bus and devices ----

struct ISABus {
    Bus parent_obj;

    MemoryRegion *address_space;
    MemoryRegion *address_space_io;
    // The machine's (or bridge's) array, entries 0-15; not copied, so
    // lines connected into it later are seen.  Null until isa_bus_irqs.
    IrqLine **irqs;
    // 0: channels 0-3 (8-bit), 1: channels 4-7 (16-bit); null until
    // isa_bus_dma.
    IsaDma *dma[2];
};

struct ISADevice {
    Device parent_obj;

    // The ISA IRQs bound to the device in binding order; -1 unbound.
    int32_t isairq[2];
    int32_t nirqs;
    // The lowest port the device registered through this bus; 0: none.
    uint16_t ioport_id;
};

static_assert(std::is_standard_layout_v<ISABus> && std::is_standard_layout_v<ISADevice>);

#define ISA_BUS(obj) OBJECT_CHECK(ISABus, (obj), TYPE_ISA_BUS)
#define ISA_DEVICE(obj) OBJECT_CHECK(ISADevice, (obj), TYPE_ISA_DEVICE)

// The single bus, below bridge (null: a new, realized "isabus-bridge" on
// the main system bus).  A second call fails with "Can't create a second
// ISA bus" and creates nothing.
ISABus *isa_bus_new(Device *dev, MemoryRegion *address_space, MemoryRegion *address_space_io,
                    Error **errp);
void isa_bus_irqs(ISABus *bus, IrqLine **irqs);

// Whether isairq names one of the 16 ISA lines.
constexpr bool isa_irq_valid(int isairq)
{
    return isairq >= 0 && isairq < ISA_NUM_IRQS;
}
// For a realize that takes an IRQ number from a property: false, with
// "isa irq %d invalid", for a number outside 0-15.
bool isa_check_irq(int isairq, Error **errp);
// For a realize that takes its port base from a property: false, with
// "TYPE: a window of 0xSIZE ports at 0xBASE does not fit the I/O space",
// for an empty window or one that passes port 0xFFFF (which the 16-bit
// port numbers would otherwise wrap).
bool isa_check_io_window(const char *type, uint32_t base, uint32_t size, Error **errp);

// Line isairq of the single bus (dev, when given, must sit on it).  A
// number outside 0-15, which guest programming can reach, or a bus
// without lines yields null (a line that drives nothing) with a guest
// error "isa irq %d invalid"; it never stops the machine.  A device that
// the guest reprograms rebinds its line with this, not with isa_init_irq.
IrqLine *isa_get_irq(ISADevice *dev, int isairq);
// Binds the device's next IRQ slot (at most two) and stores the line in *p.
void isa_init_irq(ISADevice *dev, IrqLine **p, int isairq);
// Binds isairq and connects the device's unnamed output gpioirq to it.
void isa_connect_gpio_out(ISADevice *isadev, int gpioirq, int isairq);

void isa_bus_dma(ISABus *bus, IsaDma *dma8, IsaDma *dma16);
// The 8-bit controller for channels 0-3, the 16-bit one otherwise.
IsaDma *isa_get_dma(ISABus *bus, int nchan);

// Maps io at port start of the bus's I/O space and records the port.
void isa_register_ioport(ISADevice *dev, MemoryRegion *io, uint16_t start);
// Registers the port list (once) at port start of the bus's I/O space.
void isa_register_portio_list(ISADevice *dev, PortioList *piolist, uint16_t start,
                              const MemoryRegionPortio *portio_list, void *opaque,
                              const char *name);
// Records port as the device's lowest one when it is below the current.
void isa_init_ioport(ISADevice *dev, uint16_t port);

// A new, unrealized device of the type on the bus; an unknown type aborts.
ISADevice *isa_create(ISABus *bus, const char *name);
// The same, null for an unknown type.
ISADevice *isa_try_create(ISABus *bus, const char *name);
// isa_create, then realize (a failure ends the program).
ISADevice *isa_create_simple(ISABus *bus, const char *name);

// The display card of the chosen interface that fits an ISA-only machine,
// or null.
ISADevice *isa_vga_init(ISABus *bus);

MemoryRegion *isa_address_space(ISADevice *dev);
MemoryRegion *isa_address_space_io(ISADevice *dev);
ISABus *isa_bus_from_device(ISADevice *dev);

// The bus hooks: the device's IRQ line in the monitor's device tree and
// its firmware-path element (owned).
void isabus_dev_print(Monitor *mon, Device *dev, int indent);
char *isabus_get_fw_dev_path(Device *dev);
