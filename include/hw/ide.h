// What boards use of the IDE controllers: the PIIX IDE functions of PCI
// machines and the Xbox, the ISA controller of the ISA-only PC, the
// legacy drives of "ide" indexes and the disk geometry for CMOS tables.
#pragma once

#include "util/osdep.h"

struct DriveInfo;
struct IDEBus;
struct ISABus;
struct ISADevice;
struct PCIBus;
struct PCIDevice;

// Buses of a PCI IDE function and drives per bus.
inline constexpr int MAX_IDE_BUS = 2;
inline constexpr int MAX_IDE_DEVS = 2;

#define TYPE_PIIX3_IDE "piix3-ide"
#define TYPE_PIIX3_IDE_XEN "piix3-ide-xen"
#define TYPE_PIIX4_IDE "piix4-ide"
#define TYPE_ISA_IDE "isa-ide"

// Creates the function at devfn on bus with the four drives of hd_table
// (null entries stay empty): index i on bus i / 2, unit i % 2.
PCIDevice *pci_piix3_ide_init(PCIBus *bus, DriveInfo **hd_table, int devfn);
PCIDevice *pci_piix3_xen_ide_init(PCIBus *bus, DriveInfo **hd_table, int devfn);
PCIDevice *pci_piix4_ide_init(PCIBus *bus, DriveInfo **hd_table, int devfn);
// The PIIX function decodes both channels whatever the guest writes: the
// decode-enable bits of both timing registers read as set, now and after
// every reset, instead of the datasheet's writable bits cleared at reset.
void piix_ide_set_always_decodes(PCIDevice *dev);
// The function's bus 0 or 1 ("ide.0", "ide.1" on the first controller).
IDEBus *pci_ide_bus(PCIDevice *dev, int n);

ISADevice *isa_ide_init(ISABus *bus, int iobase, int iobase2, int isairq, DriveInfo *hd0,
                        DriveInfo *hd1);
IDEBus *isa_ide_bus(ISADevice *dev);

// Element i: the drive record of "ide" index i, or null; for i < n.
void ide_drive_get(DriveInfo **hd, int n);
// The CMOS disk bytes of drives 0 and 1 of bus0 and of bus1 (null for
// none): types, geometry, and the BIOS translation of all four.
void ide_cmos_init(ISADevice *rtc, IDEBus *bus0, IDEBus *bus1);
