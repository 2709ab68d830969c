// "ICH9-LPC": the PCI-to-LPC bridge of the Q35 board's south bridge,
// function 31.0 of the root bus.  It carries the ISA bus, routes PIRQA-H to
// 8259 lines (through its route bytes) or to I/O APIC inputs 16-23, holds
// the chipset configuration registers (the RCRB, which maps each slot's
// INTA-D to a PIRQ), places the power-management block and its SCI, turns
// APM control writes into SMIs, negotiates SMI features with firmware
// through fw_cfg files, and owns the reset control port 0xcf9.
//
// The board creates it at devfn 31.0, connects its 24 "gsi" outputs,
// installs ich9_lpc_set_irq / ich9_lpc_map_irq / ich9_route_intx_pin_to_irq
// on the root bus (ICH9_LPC_NB_PIRQS pins) and calls ich9_lpc_pm_init.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/acpi/ich9.h"
#include "hw/isa/apm.h"
#include "hw/pci/pci.h"
#include "util/notify.h"

struct ISABus;
struct IrqLine;

#define TYPE_ICH9_LPC_DEVICE "ICH9-LPC"
#define ICH9_LPC_DEVICE(obj) OBJECT_CHECK(ICH9LPCState, (obj), TYPE_ICH9_LPC_DEVICE)

inline constexpr int ICH9_LPC_DEV = 31;
inline constexpr int ICH9_LPC_FUNC = 0;
inline constexpr uint16_t PCI_DEVICE_ID_INTEL_ICH9_8 = 0x2918;
inline constexpr uint8_t ICH9_A2_LPC_REVISION = 2;

inline constexpr int ICH9_LPC_NB_PIRQS = 8;
inline constexpr int ICH9_LPC_PIC_NUM_PINS = 16;
inline constexpr int ICH9_LPC_IOAPIC_NUM_PINS = 24;
inline constexpr int ICH9_PCI_SLOTS = 32;
inline constexpr int ICH9_PCI_PINS = 4;

// LPC configuration registers.
inline constexpr uint32_t ICH9_LPC_PMBASE = 0x40;
inline constexpr uint32_t ICH9_LPC_PMBASE_BASE_ADDRESS_MASK = 0xff80;
inline constexpr uint32_t ICH9_LPC_PMBASE_RTE = 0x1;
inline constexpr uint32_t ICH9_LPC_PMBASE_DEFAULT = 0x1;
inline constexpr uint32_t ICH9_LPC_ACPI_CTRL = 0x44;
inline constexpr uint8_t ICH9_LPC_ACPI_CTRL_ACPI_EN = 0x80;
inline constexpr uint8_t ICH9_LPC_ACPI_CTRL_SCI_IRQ_SEL_MASK = 0x07;
inline constexpr uint32_t ICH9_LPC_PIRQA_ROUT = 0x60;
inline constexpr uint32_t ICH9_LPC_PIRQE_ROUT = 0x68;
inline constexpr uint8_t ICH9_LPC_PIRQ_ROUT_IRQEN = 0x80;
inline constexpr uint8_t ICH9_LPC_PIRQ_ROUT_MASK = 0x0f;
inline constexpr uint8_t ICH9_LPC_PIRQ_ROUT_DEFAULT = 0x80;
inline constexpr uint32_t ICH9_LPC_GEN_PMCON_1 = 0xa0;
inline constexpr uint16_t ICH9_LPC_GEN_PMCON_1_SMI_LOCK = 1u << 4;
inline constexpr uint32_t ICH9_LPC_RCBA = 0xf0;
inline constexpr uint32_t ICH9_LPC_RCBA_BA_MASK = 0xffffc000;
inline constexpr uint32_t ICH9_LPC_RCBA_EN = 0x1;
inline constexpr uint32_t ICH9_LPC_RCBA_DEFAULT = 0x0;
inline constexpr uint32_t ICH9_LPC_DECODE = 0x82;

// Chipset configuration registers (offsets in the RCRB).
inline constexpr uint32_t ICH9_CC_SIZE = 16 * 1024;
inline constexpr uint32_t ICH9_CC_D31IR = 0x3140;
inline constexpr uint32_t ICH9_CC_D30IR = 0x3142;
inline constexpr uint32_t ICH9_CC_D29IR = 0x3144;
inline constexpr uint32_t ICH9_CC_D28IR = 0x3146;
inline constexpr uint32_t ICH9_CC_D27IR = 0x3148;
inline constexpr uint32_t ICH9_CC_D26IR = 0x314c;
inline constexpr uint32_t ICH9_CC_D25IR = 0x3150;
inline constexpr uint16_t ICH9_CC_DIR_DEFAULT = 0x3210;
inline constexpr uint16_t ICH9_D30IR_DEFAULT = 0x0;
inline constexpr uint32_t ICH9_CC_GCS = 0x3410;
inline constexpr uint32_t ICH9_CC_GCS_DEFAULT = 0x00000020;
inline constexpr uint32_t ICH9_CC_GCS_NO_REBOOT = 1u << 5;

// The reset control register.
inline constexpr uint16_t ICH9_RST_CNT_IOPORT = 0xcf9;
inline constexpr uint8_t ICH9_RST_CNT_SYS_RST = 0x02;
inline constexpr uint8_t ICH9_RST_CNT_RST_CPU = 0x04;
inline constexpr uint8_t ICH9_RST_CNT_FULL_RST = 0x08;

// The SCI line number meaning "none".
inline constexpr uint8_t ICH9_SCI_NONE = 0xff;

// SMI features offered to firmware.
inline constexpr int ICH9_LPC_SMI_F_BROADCAST_BIT = 0;

// APM commands that switch ACPI mode instead of raising an SMI.
inline constexpr uint8_t ICH9_APM_ACPI_ENABLE = 0x2;
inline constexpr uint8_t ICH9_APM_ACPI_DISABLE = 0x3;

struct ICH9LPCState {
    PCIDevice d;

    // PIRQ (0-7) of each slot's INTA-INTD.
    uint8_t slot_pirq[ICH9_PCI_SLOTS][ICH9_PCI_PINS];

    APMState apm;
    ICH9LPCPMRegs pm;
    uint32_t sci_level;
    uint8_t sci_gsi;

    // The "no reboot" strap, read by the power-management block's watchdog.
    bool pin_strap_noreboot;

    uint8_t chip_config[ICH9_CC_SIZE];

    uint8_t rst_cnt;
    MemoryRegion rst_cnt_mem;

    uint64_t smi_host_features;
    uint8_t smi_host_features_le[8];
    uint8_t smi_guest_features_le[8];
    uint8_t smi_features_ok;
    uint64_t smi_negotiated_features;

    ISABus *isa_bus;
    MemoryRegion rcrb_mem;
    Notifier machine_ready;

    IrqLine *gsi[ICH9_LPC_IOAPIC_NUM_PINS];
};

// The root bus's interrupt hooks.  map_irq needs the LPC bridge at 31.0
// of the device's bus; without one the pin goes to PIRQ 0.
int ich9_lpc_map_irq(PCIDevice *pci_dev, int intx);
void ich9_lpc_set_irq(void *opaque, int pirq, int level);
PCIINTxRoute ich9_route_intx_pin_to_irq(void *opaque, int pirq_pin);

// Sets up the power-management block and the SMI feature files, then
// resets the bridge.
void ich9_lpc_pm_init(PCIDevice *lpc_pci, bool smm_enabled);

// Raises an SMI on the first vCPU.
void ich9_generate_smi();

// The single "ICH9-LPC", or null when there is none or more than one.
Object *ich9_lpc_find();

// Raises a general-purpose event in the power-management block.
void ich9_send_gpe(ICH9LPCState *lpc, uint8_t event_bits);
