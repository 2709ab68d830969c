// The nForce PCI functions of the Xbox board: the host bridge with its
// root bus, the host function, the LPC (ISA) bridge, the SMBus host and
// the AGP bridge.
//
// The root bus "PCI" has devfn_min 0 and 12 interrupt pins; the LPC bridge
// routes each pin to an ISA IRQ by the board's fixed table.  Each ISA line
// the bridge drives is the OR of its sources: the pins routed to it, the
// ISA devices on it and, on IRQ 12, the power-management block's SCI.  The
// bridge's configuration register 0x80 bit 1, once set, hides the boot ROM
// until the next reset.
//
// The LPC bridge's I/O BAR 0 holds the power-management block, 256 ports
// wherever the guest places them (decoded while the command register's I/O
// bit is set): PM1 status and enable at +0 and +2, PM1 control at +4 (only
// sleep type 0, power off, acts), the 32-bit PM timer at +8, GPE0 status at
// +0x20-0x21 and enable at +0x22-0x23; every other port is a byte that
// reads back what was last written, 0 after reset.
#pragma once

#include "util/osdep.h"

#include "exec/hwaddr.h"

struct I2CBus;
struct IrqLine;
struct ISABus;
struct MemoryRegion;
struct PCIBus;
struct PCIDevice;

#define TYPE_XBOX_PCI_HOST "xbox-pcihost"
#define TYPE_XBOX_PCI "xbox-pci"
#define TYPE_XBOX_LPC "xbox-lpc"
#define TYPE_XBOX_SMBUS "xbox-smbus"
#define TYPE_XBOX_AGP "xbox-agp"

inline constexpr uint16_t PCI_VENDOR_ID_NVIDIA = 0x10de;
inline constexpr uint16_t PCI_DEVICE_ID_NVIDIA_XBOX_PCHB = 0x02a5;
inline constexpr uint16_t PCI_DEVICE_ID_NVIDIA_NFORCE_LPC = 0x01b2;
inline constexpr uint16_t PCI_DEVICE_ID_NVIDIA_NFORCE_SMBUS = 0x01b4;
inline constexpr uint16_t PCI_DEVICE_ID_NVIDIA_NFORCE_AGP = 0x01b7;

inline constexpr int XBOX_NUM_INT_PINS = 12;
inline constexpr uint8_t XBOX_DEVFN_HOST = 0;
inline constexpr uint8_t XBOX_DEVFN_LPC = 8;
inline constexpr uint8_t XBOX_DEVFN_SMBUS = 9;
inline constexpr uint8_t XBOX_DEVFN_AGP = 240;

// LPC configuration: the boot-ROM control register and its hide bit.
inline constexpr uint8_t XBOX_LPC_BOOTROM_CTRL = 0x80;
inline constexpr uint8_t XBOX_LPC_BOOTROM_HIDE = 0x02;

// The power-management block: its size, the offsets of its registers, and
// the ISA IRQ of its SCI.
inline constexpr uint32_t XBOX_PM_SIZE = 256;
inline constexpr uint32_t XBOX_PM_PM1_STS = 0x00;
inline constexpr uint32_t XBOX_PM_PM1_EN = 0x02;
inline constexpr uint32_t XBOX_PM_PM1_CNT = 0x04;
inline constexpr uint32_t XBOX_PM_TMR = 0x08;
inline constexpr uint32_t XBOX_PM_GPE0 = 0x20;
inline constexpr uint32_t XBOX_PM_GPE0_LEN = 4;
inline constexpr int XBOX_PM_SCI_IRQ = 12;
// The sleep type taken as S4, which the block refuses like S3.
inline constexpr uint8_t XBOX_PM_S4_VAL = 2;

// The SMBus host's registers at the start of its I/O BAR 1.
inline constexpr uint8_t XBOX_SMB_STATUS = 0;
inline constexpr uint8_t XBOX_SMB_CONTROL = 2;
inline constexpr uint8_t XBOX_SMB_ADDRESS = 4;
inline constexpr uint8_t XBOX_SMB_DATA = 6;
inline constexpr uint8_t XBOX_SMB_COMMAND = 8;
inline constexpr uint16_t XBOX_SMB_IO_SIZE = 16;

// Status bits (written back with 1 to clear).
inline constexpr uint16_t XBOX_SMB_ST_ABORT = 1 << 0;
inline constexpr uint16_t XBOX_SMB_ST_COLLISION = 1 << 1;
inline constexpr uint16_t XBOX_SMB_ST_PRERR = 1 << 2;
inline constexpr uint16_t XBOX_SMB_ST_BUSY = 1 << 3;
inline constexpr uint16_t XBOX_SMB_ST_DONE = 1 << 4;
inline constexpr uint16_t XBOX_SMB_ST_TIMEOUT = 1 << 5;
// Control bits.
inline constexpr uint16_t XBOX_SMB_CTL_TYPE = 0x7;
inline constexpr uint16_t XBOX_SMB_CTL_START = 1 << 3;
inline constexpr uint16_t XBOX_SMB_CTL_IRQ_EN = 1 << 4;
inline constexpr uint16_t XBOX_SMB_CTL_ABORT = 1 << 5;
// Cycle types.
inline constexpr int XBOX_SMB_CYCLE_QUICK = 0;
inline constexpr int XBOX_SMB_CYCLE_BYTE = 1;
inline constexpr int XBOX_SMB_CYCLE_BYTE_DATA = 2;
inline constexpr int XBOX_SMB_CYCLE_WORD_DATA = 3;

// The board's PCI side, built by xbox_pci_init.
struct XboxPciBoard {
    PCIBus *bus;
    PCIBus *agp_bus;
    PCIDevice *lpc;
    ISABus *isa_bus;
    I2CBus *smbus;
};

// Creates the host bridge at 0xcf8/0xcfc of address_space_io with its root
// bus over pci_memory and address_space_io, and the host, LPC, SMBus and
// AGP functions.  The LPC bridge creates the ISA bus over address_space_mem
// and its bus's I/O space, with the bridge's own 16 IRQ lines; once the
// board connects the bridge to the 8259 pair (xbox_lpc_connect_irqs), the
// ISA devices, the root bus's pins and the SCI reach it.
// rom_visible(opaque, false) runs when the guest hides the boot ROM,
// rom_visible(opaque, true) at each reset of the LPC bridge (may be null).
XboxPciBoard xbox_pci_init(MemoryRegion *address_space_mem, MemoryRegion *address_space_io,
                           MemoryRegion *pci_memory, void (*rom_visible)(void *opaque, bool visible),
                           void *opaque);

// Whether the LPC bridge has hidden the boot ROM since the last reset.
bool xbox_lpc_bootrom_hidden(PCIDevice *lpc);
// Has the LPC bridge drive pic[0..15], the 8259 pair's inputs, with its
// ISA lines, and drives each with its current level.
void xbox_lpc_connect_irqs(PCIDevice *lpc, IrqLine **pic);
// The root-bus pin of a function's INTx pin (0-3): the board's fixed
// slot map, the standard swizzle over pins 8-11 for other slots.
int xbox_pci_slot_get_pirq(PCIDevice *dev, int pin);
