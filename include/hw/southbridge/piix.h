// The PIIX3 PCI-to-ISA bridge: the ISA bus of the i440FX board, the
// routing of PIRQA-PIRQD to ISA interrupt lines, and the reset control
// register at port 0xcf9.
//
// Route registers 0x60-0x63 hold the ISA IRQ of PIRQA-D; a value of 16 or
// more (bit 7 is the chip's "disabled") leaves the PIRQ unconnected.
// Several PIRQs routed to one IRQ share it as a wired OR.  A write to
// 0xcf9 with bit 2 set requests a guest reset; otherwise only bit 1 (the
// kind of reset) is kept.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/irq.h"
#include "hw/pci/pci.h"

#define TYPE_PIIX3_PCI_DEVICE "pci-piix3"
#define TYPE_PIIX3_DEVICE "PIIX3"
#define TYPE_PIIX3_XEN_DEVICE "PIIX3-xen"

inline constexpr int PIIX_NUM_PIRQS = 4;
inline constexpr uint32_t PIIX_PIRQCA = 0x60;
inline constexpr uint16_t PIIX_RCR_IOPORT = 0xcf9;

struct Piix3State {
    PCIDevice dev;
    // Bit irq * 4 + pirq: PIRQ pirq is asserted and routed to ISA IRQ irq.
    uint64_t pic_levels;
    // The machine's 16 interrupt lines.
    IrqLine **pic;
    // The bus's PIRQ levels, filled only for a save.
    int32_t pci_irq_levels_vmstate[PIIX_NUM_PIRQS];
    uint8_t rcr;
    MemoryRegion rcr_mem;
};

#define PIIX3_PCI_DEVICE(obj) OBJECT_CHECK(Piix3State, (obj), TYPE_PIIX3_PCI_DEVICE)

// The bus hooks that i440fx_init gives the root bus (4 pins): the slot
// rule PIRQ = (pin + slot - 1) mod 4, the level of a PIRQ (opaque is the
// Piix3State), and the INTx route of a PIRQ.
int piix3_slot_pirq(PCIDevice *pci_dev, int pci_intx);
void piix3_set_irq(void *opaque, int pirq, int level);
PCIINTxRoute piix3_route_intx_pin(void *opaque, int pirq);
