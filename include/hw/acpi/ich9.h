// The power-management block of the ICH9 south bridge: 128 bytes of I/O
// that the LPC bridge places at PMBASE.  Offsets in the block: PM1 status
// and enable 0x00, PM1 control 0x04, PM timer 0x08, GPE0 0x20 (16 bytes:
// status then enable), SMI_EN 0x30, SMI_STS 0x34.  The block drives the
// SCI line it is given; the LPC bridge routes that line.  The TCO watchdog
// sits at 0x60 (hw/acpi/tco.h).
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/acpi/acpi.h"
#include "hw/acpi/tco.h"

struct ACPIOSTInfoList;
struct AcpiDeviceIf;
struct Device;
struct Error;
struct HotplugHandler;
struct IrqLine;
struct Object;
struct PCIDevice;
struct VMStateDescription;

inline constexpr uint32_t ICH9_PMIO_SIZE = 128;
inline constexpr uint32_t ICH9_PMIO_MASK = 0xff80;
inline constexpr uint32_t ICH9_PMIO_PM1_STS = 0x00;
inline constexpr uint32_t ICH9_PMIO_PM1_CNT = 0x04;
inline constexpr uint32_t ICH9_PMIO_PM_TMR = 0x08;
inline constexpr uint32_t ICH9_PMIO_GPE0_STS = 0x20;
inline constexpr uint32_t ICH9_PMIO_GPE0_LEN = 16;
inline constexpr uint32_t ICH9_PMIO_SMI_EN = 0x30;
inline constexpr uint32_t ICH9_PMIO_SMI_STS = 0x34;

inline constexpr uint32_t ICH9_PMIO_SMI_EN_GBL_SMI_EN = 1u << 0;
inline constexpr uint32_t ICH9_PMIO_SMI_EN_APMC_EN = 1u << 5;

// The S4 sleep type the block reports and accepts unless told otherwise.
inline constexpr uint8_t ICH9_PM_S4_VAL_DEFAULT = 2;

struct ICH9LPCPMRegs {
    AcpiPmRegisters acpi_regs;

    MemoryRegion io;
    MemoryRegion io_gpe;
    MemoryRegion io_smi;

    uint32_t smi_en;
    uint32_t smi_en_wmask;
    uint32_t smi_sts;

    TCOIORegs tco_regs;

    IrqLine *irq;
    // Where the block is mapped in the PCI I/O space; 0: not mapped.
    uint32_t pm_io_base;

    bool disable_s3;
    bool disable_s4;
    uint8_t s4_val;
    bool smm_enabled;
    // Memory and CPU hot-plug are not offered by this block.
};

// Builds the block (unmapped) as part of the LPC bridge lpc_pci, keeps the
// SCI line sci_irq and the SMM flag, and resets the registers.
void ich9_pm_init(PCIDevice *lpc_pci, ICH9LPCPMRegs *pm, bool smm_enabled, IrqLine *sci_irq);
// Maps the block at pm_io_base (its low 7 bits are ignored) of the PCI I/O
// space of the LPC bridge; 0 unmaps it.
void ich9_pm_iospace_update(ICH9LPCPMRegs *pm, uint32_t pm_io_base);
// The block's registers back to their reset values (the SCI follows).
void ich9_pm_reset(ICH9LPCPMRegs *pm);

// The block's properties on its LPC bridge: "pm_io_base", "gpe0_blk",
// "gpe0_blk_len" (read-only), "disable_s3", "disable_s4", "s4_val".
void ich9_pm_add_properties(Object *obj, ICH9LPCPMRegs *pm, Error **errp);

// Hot-plug operations of the LPC bridge.  The block has no hot-plug
// machinery: every request fails with the device's type named.
void ich9_pm_device_plug_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp);
void ich9_pm_device_unplug_request_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp);
void ich9_pm_device_unplug_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp);

// The OSPM status of the block's hot-plug slots: none here.
void ich9_pm_ospm_status(AcpiDeviceIf *adev, ACPIOSTInfoList ***list);

// "ich9_pm": for the LPC bridge to embed in its own saved state.
extern const VMStateDescription vmstate_ich9_pm;
