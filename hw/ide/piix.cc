// The Intel PIIX3 and PIIX4 IDE functions in compatibility mode: both
// buses on the legacy ports and ISA IRQs 14 and 15, bus-master DMA in
// BAR4.
#include "util/osdep.h"

#include "hw/ide.h"
#include "hw/ide/pci.h"
#include "hw/isa/isa.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "hw/reset.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Models the legacy-mode IDE controller as a PCI function whose two channels sit at fixed ISA
// ports and interrupts. Class setup installs the realize and exit hooks; realize registers the
// reset handler, sets up the bus-master BAR and then builds both buses. The board-facing init
// functions create and realize the device first and attach drives afterwards, because the buses
// don't exist before realize. Reset and the always-decodes switch share one flag in the device
// state, so the forced decode bits survive a reset.
struct LegacyPorts {
    int iobase;
    int iobase2;
    int isairq;
};

// Indexed by channel number, the same index used for d->bus and d->bmdma, so the row order
// matters: row 0 gives bus 0 ports 0x1f0 and 0x3f6 with IRQ 14.
constexpr LegacyPorts port_info[2] = {
    {0x1f0, 0x3f6, 14},
    {0x170, 0x376, 15},
};

// The IDE timing register of each channel and its decode enable bit.
constexpr int PIIX_IDETIM[2] = {0x40, 0x42};
// Bit 15 of the little-endian word, so in config space it lies in the high byte: 0x41 for channel
// 0 and 0x43 for channel 1.
constexpr uint16_t PIIX_IDETIM_DECODE = 0x8000;

// The opaque pointer must be the PCIIDEState itself, as realize registers it, since the cast back
// is unchecked.
void piix3_reset(void *opaque)
{
    auto *d = static_cast<PCIIDEState *>(opaque);
    PCIDevice *dev = PCI_DEVICE(d);
    uint8_t *pci_conf = dev->config;

    for (int i = 0; i < 2; i++) {
        ide_bus_reset(&d->bus[i]);
    }
    // A zero command register turns off I/O decoding and bus mastering until the guest enables
    // them again.
    pci_conf[PCI_COMMAND] = 0x00;
    pci_conf[PCI_COMMAND + 1] = 0x00;
    pci_conf[PCI_STATUS] = 0x80;     // PCI_STATUS_FAST_BACK
    pci_conf[PCI_STATUS + 1] = 0x02; // PCI_STATUS_DEVSEL_MEDIUM >> 8
    // BAR 4 lies at 0x10 + 4 * 4 = 0x20; bit 0 marks it as an I/O BAR.
    pci_conf[0x20] = 0x01;           // BMIBA: 20-23h
    // Writes the whole word, so the timing bits are cleared and only the decode bit is left: both
    // registers read 0x8000.
    if (d->always_decodes) {
        for (int reg : PIIX_IDETIM) {
            pci_set_word(pci_conf + reg, PIIX_IDETIM_DECODE);
        }
    }
}

void pci_piix_init_ports(PCIIDEState *d)
{
    for (int i = 0; i < 2; i++) {
        // The bus has to exist before ports, drives and DMA are hooked to it. The limit of 2 makes
        // drive realize refuse unit 2 and above.
        ide_bus_new(&d->bus[i], sizeof(d->bus[i]), DEVICE(d), i, 2);
        ide_init_ioport(&d->bus[i], nullptr, port_info[i].iobase, port_info[i].iobase2);
        ide_bus_init_drives(&d->bus[i], isa_get_irq(nullptr, port_info[i].isairq));
        bmdma_init(&d->bus[i], &d->bmdma[i], d);
        d->bmdma[i].bus = &d->bus[i];
        ide_register_restart_cb(&d->bus[i]);
    }
}

void pci_piix_ide_realize(PCIDevice *dev, Error **errp)
{
    PCIIDEState *d = PCI_IDE(dev);
    uint8_t *pci_conf = dev->config;

    // Bit 7 announces bus mastering; the clear low bits say both channels run in compatibility
    // mode.
    pci_conf[PCI_CLASS_PROG] = 0x80; // legacy ATA mode

    reset_handler_register(piix3_reset, d);

    // Builds bmdma_bar, which the next call hands to the PCI core as BAR 4.
    bmdma_setup_bar(d);
    pci_register_bar(dev, 4, PCI_BASE_ADDRESS_SPACE_IO, &d->bmdma_bar);

    vmstate_register(DEVICE(dev), 0, &vmstate_ide_pci, d);

    pci_piix_init_ports(d);
}

// Takes both DMA regions of each channel out of bmdma_bar, so the container no longer refers to
// memory inside d->bmdma.
void pci_piix_ide_exitfn(PCIDevice *dev)
{
    PCIIDEState *d = PCI_IDE(dev);
    for (int i = 0; i < 2; ++i) {
        memory_region_del_subregion(&d->bmdma_bar, &d->bmdma[i].extra_io);
        memory_region_del_subregion(&d->bmdma_bar, &d->bmdma[i].addr_ioport);
    }
}

void piix_ide_class_init(ObjectClass *klass, uint16_t device_id)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_piix_ide_realize;
    k->exit = pci_piix_ide_exitfn;
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = device_id;
    k->class_id = PCI_CLASS_STORAGE_IDE;
    dc->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
    dc->hotpluggable = false;
}

void piix3_ide_class_init(ObjectClass *klass, void *data)
{
    piix_ide_class_init(klass, 0x7010);
}

void piix4_ide_class_init(ObjectClass *klass, void *data)
{
    piix_ide_class_init(klass, 0x7111);
}

// The Xen variant shares the PIIX3 class init and so shows the same device ID, 0x7010; only its
// type name differs.
const TypeRegistration piix_ide_types[] = {
    {
        .name = TYPE_PIIX3_IDE,
        .parent = TYPE_PCI_IDE,
        .class_init = piix3_ide_class_init,
    },
    {
        .name = TYPE_PIIX3_IDE_XEN,
        .parent = TYPE_PCI_IDE,
        .class_init = piix3_ide_class_init,
    },
    {
        .name = TYPE_PIIX4_IDE,
        .parent = TYPE_PCI_IDE,
        .class_init = piix4_ide_class_init,
    },
};

void piix_ide_register_types()
{
    type_register_static_array(piix_ide_types, ARRAY_SIZE(piix_ide_types));
}

// Drives are attached only after the device is created and realized, since realize is what sets up
// the buses they plug into.
PCIDevice *piix_ide_init(const char *type, PCIBus *bus, DriveInfo **hd_table, int devfn)
{
    PCIDevice *dev = pci_create_simple(bus, devfn, type);
    pci_ide_create_devs(dev, hd_table);
    return dev;
}

} // namespace

PCIDevice *pci_piix3_ide_init(PCIBus *bus, DriveInfo **hd_table, int devfn)
{
    return piix_ide_init(TYPE_PIIX3_IDE, bus, hd_table, devfn);
}

PCIDevice *pci_piix3_xen_ide_init(PCIBus *bus, DriveInfo **hd_table, int devfn)
{
    return piix_ide_init(TYPE_PIIX3_IDE_XEN, bus, hd_table, devfn);
}

PCIDevice *pci_piix4_ide_init(PCIBus *bus, DriveInfo **hd_table, int devfn)
{
    return piix_ide_init(TYPE_PIIX4_IDE, bus, hd_table, devfn);
}

void piix_ide_set_always_decodes(PCIDevice *dev)
{
    // Reset reads this flag to put the decode bits back.
    PCI_IDE(dev)->always_decodes = true;
    // The decode bits read as set from now on, whatever the guest writes;
    // the other timing bits stay the guest's.
    for (int reg : PIIX_IDETIM) {
        // Clearing the mask bit stops guest writes from changing it, and the OR below sets its
        // value. A mask of 0xffff becomes 0x7fff, and a timing word of 0x0003 becomes 0x8003.
        const uint16_t wmask = pci_get_word(dev->wmask + reg);
        pci_set_word(dev->wmask + reg, uint16_t(wmask & ~PIIX_IDETIM_DECODE));
        const uint16_t timing = pci_get_word(dev->config + reg);
        pci_set_word(dev->config + reg, uint16_t(timing | PIIX_IDETIM_DECODE));
    }
}

// n must be 0 or 1. The result points into the device state, so it is valid only as long as the
// device.
IDEBus *pci_ide_bus(PCIDevice *dev, int n)
{
    return &PCI_IDE(dev)->bus[n];
}

type_init(piix_ide_register_types)
