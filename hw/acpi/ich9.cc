// The ICH9 power-management block: the ACPI register core at its usual
// offsets, the GPE0 block and the SMI enable and status registers.
#include "util/osdep.h"

#include <type_traits>

#include "hw/acpi/ich9.h"

#include "hw/hotplug.h"
#include "hw/irq.h"
#include "hw/pci/pci.h"
#include "hw/reset.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/timer.h"
#include "zapi/visitor.h"
#include "zom/object.h"

namespace {

// Gathers the ACPI core's registers, GPE0, the SMI registers and the TCO block in one I/O window
// that can be moved at run time. ich9_pm_init builds the window disabled and ends with a reset;
// ich9_pm_iospace_update later places and enables it. Writes to GPE0 or the PM1 event registers, a
// timer overflow, a reset and a state load all lead to pm_update_sci, which derives the SCI level
// from the status and enable bits. The core's callback passes only its AcpiPmRegisters, so the
// enclosing block is found by container_of, which requires acpi_regs to be embedded in it.
ICH9LPCPMRegs *pm_of(AcpiPmRegisters *ar)
{
    return container_of(ar, ICH9LPCPMRegs, acpi_regs);
}

// Besides driving the line, the core arms or stops the overflow timer here, so this must follow a
// change to the status or enable bits.
void pm_update_sci(ICH9LPCPMRegs *pm)
{
    acpi_update_sci(&pm->acpi_regs, pm->irq);
}

void pm_update_sci_fn(AcpiPmRegisters *ar)
{
    pm_update_sci(pm_of(ar));
}

// ---- GPE0 ----

uint64_t ich9_gpe_readb(void *opaque, hwaddr addr, unsigned width)
{
    auto *pm = static_cast<ICH9LPCPMRegs *>(opaque);
    return acpi_gpe_ioport_readb(&pm->acpi_regs, uint32_t(addr));
}

void ich9_gpe_writeb(void *opaque, hwaddr addr, uint64_t val, unsigned width)
{
    auto *pm = static_cast<ICH9LPCPMRegs *>(opaque);
    // The first half of the block is status, the second enables. Writing 0x02 to a status byte of
    // 0x06 leaves 0x04, while an enable byte takes the value as it is. Either may raise or drop
    // the SCI, hence the update after it.
    acpi_gpe_ioport_writeb(&pm->acpi_regs, uint32_t(addr), uint32_t(val));
    pm_update_sci(pm);
}

// The guest may use accesses of up to four bytes, but the core's GPE functions handle one byte, so
// wider accesses are split before they reach the handlers.
const MemoryRegionOps ich9_gpe_ops = {
    .read = ich9_gpe_readb,
    .write = ich9_gpe_writeb,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- SMI_EN and SMI_STS ----

uint64_t ich9_smi_readl(void *opaque, hwaddr addr, unsigned width)
{
    auto *pm = static_cast<ICH9LPCPMRegs *>(opaque);
    switch (addr) {
    case 0:
        return pm->smi_en;
    case 4:
        return pm->smi_sts;
    default:
        return 0;
    }
}

void ich9_smi_writel(void *opaque, hwaddr addr, uint64_t val, unsigned width)
{
    auto *pm = static_cast<ICH9LPCPMRegs *>(opaque);
    switch (addr) {
    // With smi_en 0x21, mask 0xFFFFFFFE and a written 0x10, bit 0 is kept and the rest replaced,
    // which gives 0x11. Neither SMI register feeds the SCI, so no update follows.
    case 0:
        // Bits outside the mask (GBL_SMI_EN once the SMI lock is set) keep
        // their value.
        pm->smi_en = (pm->smi_en & ~pm->smi_en_wmask) | (uint32_t(val) & pm->smi_en_wmask);
        break;
    case 4:
        // Status bits are cleared by writing ones.
        pm->smi_sts &= ~uint32_t(val);
        break;
    }
}

const MemoryRegionOps ich9_smi_ops = {
    .read = ich9_smi_readl,
    .write = ich9_smi_writel,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Saved state ----

int ich9_pm_post_load(void *opaque, int version_id)
{
    // The line level is not among the saved fields and has to be worked out again. The same call
    // sets the overflow timer from the loaded overflow_time, or stops it if its event is disabled
    // or already pending.
    auto *pm = static_cast<ICH9LPCPMRegs *>(opaque);
    // The LPC bridge moves the block to its loaded PMBASE; the SCI level
    // follows the loaded status and enable bits.
    pm_update_sci(pm);
    return 0;
}

// The order of the entries is the order in the stream, so adding, removing or moving one changes
// the format. The GPE arrays are saved only for the half-length that acpi_gpe_init puts in use.
const VMStateField vmstate_ich9_pm_fields[] = {
    VMSTATE_UINT16(acpi_regs.evt.sts, ICH9LPCPMRegs),
    VMSTATE_UINT16(acpi_regs.evt.en, ICH9LPCPMRegs),
    VMSTATE_UINT16(acpi_regs.cnt.cnt, ICH9LPCPMRegs),
    VMSTATE_TIMER_PTR(acpi_regs.tmr.timer, ICH9LPCPMRegs),
    VMSTATE_INT64(acpi_regs.tmr.overflow_time, ICH9LPCPMRegs),
    VMSTATE_UINT8_SUB_ARRAY(acpi_regs.gpe.sts, ICH9LPCPMRegs, 0, ICH9_PMIO_GPE0_LEN / 2),
    VMSTATE_UINT8_SUB_ARRAY(acpi_regs.gpe.en, ICH9LPCPMRegs, 0, ICH9_PMIO_GPE0_LEN / 2),
    VMSTATE_UINT32(smi_en, ICH9LPCPMRegs),
    VMSTATE_UINT32(smi_sts, ICH9LPCPMRegs),
    VMSTATE_STRUCT(tco_regs, ICH9LPCPMRegs, 0, vmstate_tco_io_sts, TCOIORegs),
    VMSTATE_END_OF_LIST(),
};

// ---- Properties ----

ICH9LPCPMRegs *prop_pm(void *opaque)
{
    return static_cast<ICH9LPCPMRegs *>(opaque);
}

void pm_get_io_base(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint32_t value = prop_pm(opaque)->pm_io_base;
    visit_type_uint32(v, name, &value, errp);
}

void pm_get_gpe0_blk(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // An absolute port number, so it follows the window when the base moves.
    uint32_t value = prop_pm(opaque)->pm_io_base + ICH9_PMIO_GPE0_STS;
    visit_type_uint32(v, name, &value, errp);
}

void pm_get_gpe0_blk_len(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint8_t value = ICH9_PMIO_GPE0_LEN;
    visit_type_uint8(v, name, &value, errp);
}

// The byte-wide sleep-state settings; a flag takes any non-zero byte as set.
template <auto Field>
void pm_get_byte(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint8_t value = uint8_t(prop_pm(opaque)->*Field);
    visit_type_uint8(v, name, &value, errp);
}

template <auto Field>
void pm_set_byte(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint8_t value;
    // A failed visit leaves the field as it was, with the error in errp. ich9_pm_init hands these
    // settings to the core, so they have to be set before it runs.
    if (visit_type_uint8(v, name, &value, errp)) {
        auto &field = prop_pm(opaque)->*Field;
        // The cast goes to the field's own type: 2 written to a bool flag is stored as true and
        // reads back as 1, but in s4_val it stays 2.
        field = static_cast<std::remove_reference_t<decltype(field)>>(value);
    }
}

void pm_unsupported(Device *dev, const char *what, Error **errp)
{
    error_set_generic(errp, "acpi: device %s for not supported device type: %s", what,
                      object_get_type_name(OBJECT(dev)));
}

void pm_reset_handler(void *opaque)
{
    ich9_pm_reset(static_cast<ICH9LPCPMRegs *>(opaque));
}

} // namespace

const VMStateDescription vmstate_ich9_pm = {
    .name = "ich9_pm",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ich9_pm_post_load,
    .fields = vmstate_ich9_pm_fields,
};

void ich9_pm_reset(ICH9LPCPMRegs *pm)
{
    acpi_pm1_evt_reset(&pm->acpi_regs);
    acpi_pm1_cnt_reset(&pm->acpi_regs);
    // Moves the overflow to the next flip of the top bit: at tick 0x900000 of the 24-bit timer
    // that is 0x1000000. With an old, already passed time the status bit would come back at the
    // next read.
    acpi_pm_tmr_reset(&pm->acpi_regs);
    acpi_gpe_reset(&pm->acpi_regs);
    pm->smi_en = 0;
    // smi_en is already 0 here, so a zero mask keeps guest writes from setting any bit in it.
    if (!pm->smm_enabled) {
        // Without SMM, firmware has nothing to enable it for.
        pm->smi_en_wmask = 0;
    } else {
        // Opens every bit again, including those a lock had taken out of the mask.
        pm->smi_en_wmask = ~uint32_t{0};
    }
    pm->smi_sts = 0;
    acpi_pm_tco_reset(&pm->tco_regs);
    // Comes last, when all status and enable bits are clear, so that the SCI drops and the
    // overflow timer stays off.
    pm_update_sci(pm);
}

void ich9_pm_init(PCIDevice *lpc_pci, ICH9LPCPMRegs *pm, bool smm_enabled, IrqLine *sci_irq)
{
    Object *owner = OBJECT(lpc_pci);
    memory_region_init(&pm->io, owner, "ich9-pm", ICH9_PMIO_SIZE);
    // The window stays hidden until ich9_pm_iospace_update gives it a non-zero base.
    memory_region_set_enabled(&pm->io, false);
    memory_region_add_subregion(pci_address_space_io(lpc_pci), 0, &pm->io);

    acpi_pm_tmr_init(&pm->acpi_regs, pm_update_sci_fn, &pm->io, ACPI_PM_TMR_WIDTH_24);
    acpi_pm1_evt_init(&pm->acpi_regs, pm_update_sci_fn, &pm->io);
    // Copies the sleep settings into the core, so ich9_pm_add_properties and any property writes
    // must come earlier.
    acpi_pm1_cnt_init(&pm->acpi_regs, &pm->io, pm->disable_s3, pm->disable_s4, pm->s4_val);

    acpi_gpe_init(&pm->acpi_regs, ICH9_PMIO_GPE0_LEN);
    memory_region_init_io(&pm->io_gpe, owner, &ich9_gpe_ops, pm, "acpi-gpe0", ICH9_PMIO_GPE0_LEN);
    memory_region_add_subregion(&pm->io, ICH9_PMIO_GPE0_STS, &pm->io_gpe);

    memory_region_init_io(&pm->io_smi, owner, &ich9_smi_ops, pm, "acpi-smi", 8);
    memory_region_add_subregion(&pm->io, ICH9_PMIO_SMI_EN, &pm->io_smi);

    acpi_pm_tco_init(&pm->tco_regs, &pm->io);

    // Both fields must be set before the reset below, which drives the line and chooses the SMI
    // mask from smm_enabled.
    pm->irq = sci_irq;
    pm->smm_enabled = smm_enabled;
    // The block resets with the machine.
    reset_handler_register(pm_reset_handler, pm);
    ich9_pm_reset(pm);
}

void ich9_pm_iospace_update(ICH9LPCPMRegs *pm, uint32_t pm_io_base)
{
    pm_io_base &= ICH9_PMIO_MASK;
    // Grouping the two changes keeps the window from showing up for a moment at its old address
    // when it is enabled.
    memory_region_transaction_begin();
    memory_region_set_enabled(&pm->io, pm_io_base != 0);
    memory_region_set_address(&pm->io, pm_io_base);
    memory_region_transaction_commit();
    // The masked value is kept, so the properties report the address really in use.
    pm->pm_io_base = pm_io_base;
}

void ich9_pm_add_properties(Object *obj, ICH9LPCPMRegs *pm, Error **errp)
{
    // The defaults are written here, so a later call would overwrite values already set through
    // the properties.
    pm->disable_s3 = false;
    pm->disable_s4 = false;
    pm->s4_val = ICH9_PM_S4_VAL_DEFAULT;

    // A local error lets each step test for failure even if the caller passed no errp. The first
    // failure skips the remaining properties; those already added stay.
    Error *err = nullptr;
    object_property_add(obj, "pm_io_base", "uint32", pm_get_io_base, nullptr, nullptr, pm, &err);
    if (!err) {
        object_property_add(obj, "gpe0_blk", "uint32", pm_get_gpe0_blk, nullptr, nullptr, pm, &err);
    }
    if (!err) {
        object_property_add(obj, "gpe0_blk_len", "uint8", pm_get_gpe0_blk_len, nullptr, nullptr, pm,
                            &err);
    }
    if (!err) {
        object_property_add(obj, "disable_s3", "uint8", pm_get_byte<&ICH9LPCPMRegs::disable_s3>,
                            pm_set_byte<&ICH9LPCPMRegs::disable_s3>, nullptr, pm, &err);
    }
    if (!err) {
        object_property_add(obj, "disable_s4", "uint8", pm_get_byte<&ICH9LPCPMRegs::disable_s4>,
                            pm_set_byte<&ICH9LPCPMRegs::disable_s4>, nullptr, pm, &err);
    }
    if (!err) {
        object_property_add(obj, "s4_val", "uint8", pm_get_byte<&ICH9LPCPMRegs::s4_val>,
                            pm_set_byte<&ICH9LPCPMRegs::s4_val>, nullptr, pm, &err);
    }
    if (err) {
        error_propagate(errp, err);
    }
}

// This block takes no hot-plugged devices: the three callbacks only report an error naming the
// device's type and leave the device alone.
void ich9_pm_device_plug_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    pm_unsupported(dev, "plug request", errp);
}

void ich9_pm_device_unplug_request_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    pm_unsupported(dev, "unplug request", errp);
}

void ich9_pm_device_unplug_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    pm_unsupported(dev, "unplug", errp);
}

void ich9_pm_ospm_status(AcpiDeviceIf *adev, ACPIOSTInfoList ***list)
{
    // No memory or CPU hot-plug slots: nothing to report.
}
