// The PIIX3 PCI-to-ISA bridge: PIRQ routing to ISA lines, the ISA bus
// and the reset control register.
#include "util/osdep.h"

#include "hw/southbridge/piix.h"

#include "exec/address-spaces.h"
#include "hw/isa/isa.h"
#include "hw/pci/pci_regs.h"
#include "hw/reset.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

constexpr uint16_t PIIX3_DEVICE_ID = 0x7000;
// Reset control register: bit 1 the kind of reset, bit 2 starts it.
constexpr uint8_t RCR_SYS_RST = 0x02;
constexpr uint8_t RCR_RST_CPU = 0x04;

// The ISA IRQ of a PIRQ, or 16 and above when it is not routed.
int piix3_pirq_irq(const Piix3State *s, int pirq)
{
    // The whole byte is returned. Bit 7 turns the routing off, and 0x80 is 128 as an int, so a
    // single comparison with ISA_NUM_IRQS finds unrouted PIRQs.
    return s->dev.config[PIIX_PIRQCA + pirq];
}

// pic_levels holds four bits for each ISA IRQ, one per PIRQ; IRQ 10 owns bits 40 to 43. The line
// is high while at least one of its bits is set, which is how PIRQs share an IRQ.
int pic_irq_level(const Piix3State *s, int irq)
{
    return (s->pic_levels >> (irq * PIIX_NUM_PIRQS)) & 0xf ? 1 : 0;
}

void piix3_set_irq_pic(Piix3State *s, int irq)
{
    irq_set_level(s->pic[irq], pic_irq_level(s, irq));
}

void piix3_record_pirq_level(Piix3State *s, int irq, int pirq, int level)
{
    // PIRQ 2 routed to IRQ 10 is bit 10 * 4 + 2 = 42. Sixteen IRQs of four bits fill the 64-bit
    // word exactly, so irq must be below 16 and the shifted 1 must be 64 bits wide.
    uint64_t mask = uint64_t{1} << (irq * PIIX_NUM_PIRQS + pirq);
    s->pic_levels = level ? s->pic_levels | mask : s->pic_levels & ~mask;
}

// Records one PIRQ's level under its current route. With drive false the cache alone changes and
// the ISA line is left as it is.
void piix3_set_pirq_level(Piix3State *s, int pirq, int level, bool drive)
{
    int irq = piix3_pirq_irq(s, pirq);
    // The level of an unrouted PIRQ is not kept here. The bus still knows it, and
    // piix3_rebuild_levels picks it up once a route is set.
    if (irq >= ISA_NUM_IRQS) {
        return;
    }
    piix3_record_pirq_level(s, irq, pirq, level);
    if (drive && s->pic) {
        piix3_set_irq_pic(s, irq);
    }
}

// pic_levels from the bus's PIRQ levels under the current routes.
void piix3_rebuild_levels(Piix3State *s)
{
    PCIBus *bus = pci_get_bus(&s->dev);
    // Bits are filed under the IRQ that was routed when they were set, so after a route change
    // they have to go before the levels are recorded again.
    s->pic_levels = 0;
    for (int pirq = 0; pirq < PIIX_NUM_PIRQS; pirq++) {
        piix3_set_pirq_level(s, pirq, pci_bus_get_irq_level(bus, pirq), false);
    }
}

void piix3_update_irq_levels(Piix3State *s)
{
    piix3_rebuild_levels(s);
    if (!s->pic) {
        return;
    }
    // Drives each line and not just the new one, because a route change can lower the old IRQ as
    // well as raise another.
    for (int irq = 0; irq < ISA_NUM_IRQS; irq++) {
        piix3_set_irq_pic(s, irq);
    }
}

void piix3_write_config(PCIDevice *dev, uint32_t address, uint32_t val, int len)
{
    pci_default_write_config(dev, address, val, len);
    // Catches writes that cover part of the four routing bytes, such as a 2-byte write starting
    // one byte before them. The new bytes are already stored, so the notifier's listeners and the
    // rebuild both see the new routes.
    if (address < PIIX_PIRQCA + PIIX_NUM_PIRQS && PIIX_PIRQCA < address + uint32_t(len)) {
        Piix3State *s = PIIX3_PCI_DEVICE(dev);
        pci_bus_fire_intx_routing_notifier(pci_get_bus(dev));
        piix3_update_irq_levels(s);
    }
}

void piix3_reset(void *opaque)
{
    Piix3State *d = PIIX3_PCI_DEVICE(opaque);
    uint8_t *c = d->dev.config;

    c[PCI_COMMAND] = 0x07; // master, memory and I/O
    c[PCI_COMMAND + 1] = 0x00;
    c[PCI_STATUS] = 0x00;
    c[PCI_STATUS + 1] = 0x02; // medium decode timing
    c[0x4c] = 0x4d;
    c[0x4e] = 0x03;
    c[0x4f] = 0x00;
    for (int i = 0; i < PIIX_NUM_PIRQS; i++) {
        // As an IRQ number 0x80 is past the last ISA line, so piix3_set_pirq_level ignores the
        // PIRQ until the guest routes it.
        c[PIIX_PIRQCA + i] = 0x80; // routing off
    }
    c[0x69] = 0x02;
    c[0x70] = 0x80;
    c[0x76] = 0x0c;
    c[0x77] = 0x0c;
    c[0x78] = 0x02;
    c[0x79] = 0x00;
    c[0x80] = 0x00;
    c[0x82] = 0x00;
    c[0xa0] = 0x08;
    for (int i = 0xa2; i <= 0xa7; i++) {
        c[i] = 0x00;
    }
    c[0xa8] = 0x0f;
    c[0xaa] = 0x00;
    c[0xab] = 0x00;
    c[0xac] = 0x00;
    c[0xae] = 0x00;

    // With each PIRQ unrouted, no ISA line has a contributor, so the empty cache agrees with the
    // registers set above.
    d->pic_levels = 0;
    d->rcr = 0;
}

uint64_t rcr_read(void *opaque, hwaddr addr, unsigned len)
{
    return PIIX3_PCI_DEVICE(opaque)->rcr;
}

void rcr_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    Piix3State *d = PIIX3_PCI_DEVICE(opaque);
    // A write with bit 2 set asks for the reset and stores nothing, so that bit never reads back
    // as 1.
    if (val & RCR_RST_CPU) {
        zyva_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        return;
    }
    // Keeps bit 1 alone: writing 0x0b leaves 0x02 in the register.
    d->rcr = val & RCR_SYS_RST;
}

const MemoryRegionOps rcr_ops = {
    .read = rcr_read,
    .write = rcr_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

void piix3_realize(PCIDevice *dev, Error **errp)
{
    Piix3State *d = PIIX3_PCI_DEVICE(dev);
    // A failure returns with errp set before the port or the reset handler has been registered, so
    // nothing needs undoing.
    if (!isa_bus_new(DEVICE(d), get_system_memory(), pci_address_space_io(dev), errp)) {
        return;
    }
    memory_region_init_io(&d->rcr_mem, OBJECT(dev), &rcr_ops, d, "piix3-reset-control", 1);
    memory_region_add_subregion_overlap(pci_address_space_io(dev), PIIX_RCR_IOPORT, &d->rcr_mem, 1);
    reset_handler_register(piix3_reset, d);
    // Gives the registers their start values at once, without waiting for the first machine reset.
    piix3_reset(d);
}

void piix3_exit(PCIDevice *dev)
{
    Piix3State *d = PIIX3_PCI_DEVICE(dev);
    // The handler was registered with a pointer to this device, so it must be gone before the
    // device is.
    reset_handler_unregister(piix3_reset, d);
    memory_region_del_subregion(pci_address_space_io(dev), &d->rcr_mem);
}

int piix3_pre_save(void *opaque)
{
    Piix3State *s = PIIX3_PCI_DEVICE(opaque);
    PCIBus *bus = pci_get_bus(&s->dev);
    // The bus owns the PIRQ levels, so they are copied into the saved array just before the state
    // is written. Loading does not read the array back: piix3_post_load asks the bus again.
    for (int i = 0; i < PIIX_NUM_PIRQS; i++) {
        s->pci_irq_levels_vmstate[i] = pci_bus_get_irq_level(bus, i);
    }
    return 0;
}

// The interrupt controllers restore their own lines: only the cache is
// rebuilt.
int piix3_post_load(void *opaque, int version_id)
{
    piix3_rebuild_levels(PIIX3_PCI_DEVICE(opaque));
    return 0;
}

bool piix3_rcr_needed(void *opaque)
{
    // Leaves the subsection out while the register holds 0, the value that a reset gives it.
    return PIIX3_PCI_DEVICE(opaque)->rcr != 0;
}

const VMStateField vmstate_piix3_rcr_fields[] = {
    VMSTATE_UINT8(rcr, Piix3State),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_piix3_rcr = {
    .name = "PIIX3/rcr",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = piix3_rcr_needed,
    .fields = vmstate_piix3_rcr_fields,
};

const VMStateDescription *const vmstate_piix3_subsections[] = {&vmstate_piix3_rcr, nullptr};

// The level array exists from version 3 on. A version 2 stream is still accepted and simply lacks
// it.
const VMStateField vmstate_piix3_fields[] = {
    VMSTATE_PCI_DEVICE(dev, Piix3State),
    VMSTATE_INT32_ARRAY_V(pci_irq_levels_vmstate, Piix3State, PIIX_NUM_PIRQS, 3),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_piix3 = {
    .name = "PIIX3",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = piix3_post_load,
    .pre_save = piix3_pre_save,
    .fields = vmstate_piix3_fields,
    .subsections = vmstate_piix3_subsections,
};

void pci_piix3_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    dc->desc = "ISA bridge";
    dc->vmsd = &vmstate_piix3;
    // Part of the board: created by i440fx_init only.
    dc->user_creatable = false;
    dc->hotpluggable = false;
    k->realize = piix3_realize;
    k->exit = piix3_exit;
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = PIIX3_DEVICE_ID;
    k->class_id = PCI_CLASS_BRIDGE_ISA;
}

void piix3_class_init(ObjectClass *klass, void *data)
{
    // The base class leaves config_write to its two concrete types, so a further variant must set
    // its own or PIRQ route changes will not reach pic_levels.
    PCI_DEVICE_CLASS(klass)->config_write = piix3_write_config;
}

// No hypervisor interface sees the writes in this system: the same as
// the plain bridge.
void piix3_write_config_xen(PCIDevice *dev, uint32_t address, uint32_t val, int len)
{
    piix3_write_config(dev, address, val, len);
}

void piix3_xen_class_init(ObjectClass *klass, void *data)
{
    PCI_DEVICE_CLASS(klass)->config_write = piix3_write_config_xen;
}

const InterfaceRegistration conventional_pci[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

// The concrete types give no instance size and inherit that of the abstract base, so they can add
// no state of their own without stating one.
const TypeRegistration piix3_types[] = {
    {
        .name = TYPE_PIIX3_PCI_DEVICE,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(Piix3State),
        .abstract = true,
        .class_init = pci_piix3_class_init,
        .interfaces = conventional_pci,
    },
    {
        .name = TYPE_PIIX3_DEVICE,
        .parent = TYPE_PIIX3_PCI_DEVICE,
        .class_init = piix3_class_init,
    },
    {
        .name = TYPE_PIIX3_XEN_DEVICE,
        .parent = TYPE_PIIX3_PCI_DEVICE,
        .class_init = piix3_xen_class_init,
    },
};

void piix3_register_types()
{
    type_register_static_array(piix3_types, ARRAY_SIZE(piix3_types));
}

} // namespace

type_init(piix3_register_types)

    int piix3_slot_pirq(PCIDevice *pci_dev, int pci_intx)
{
    int slot = PCI_SLOT(pci_dev->devfn);
    // Slot 1 maps pins 0 to 3 straight to PIRQs 0 to 3, and each further slot shifts them by one:
    // slot 3, pin 2 gives (2 + 3 - 1) & 3 = 0. The mask also wraps slot 0, pin 0, from -1 to 3.
    return (pci_intx + slot - 1) & 3;
}

void piix3_set_irq(void *opaque, int pirq, int level)
{
    // A number outside the four PIRQs is ignored, as it would index past the routing bytes.
    if (pirq < 0 || pirq >= PIIX_NUM_PIRQS) {
        return;
    }
    piix3_set_pirq_level(PIIX3_PCI_DEVICE(opaque), pirq, level, true);
}

PCIINTxRoute piix3_route_intx_pin(void *opaque, int pirq)
{
    Piix3State *s = PIIX3_PCI_DEVICE(opaque);
    // Starts as disabled with line -1, which is also the answer for a PIRQ out of range or not
    // routed. A routing byte of 0x0b turns it into enabled with IRQ 11, while 0x80 leaves it
    // disabled.
    PCIINTxRoute route{PCI_INTX_DISABLED, -1};
    if (pirq >= 0 && pirq < PIIX_NUM_PIRQS) {
        int irq = piix3_pirq_irq(s, pirq);
        if (irq < ISA_NUM_IRQS) {
            route = {PCI_INTX_ENABLED, irq};
        }
    }
    return route;
}
