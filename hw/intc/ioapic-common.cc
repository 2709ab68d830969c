// The I/O APIC base "ioapic-common": realize, reset, the saved state and
// the monitor dump.
#include "util/osdep.h"

#include "hw/i386/ioapic_internal.h"
#include "migration/vmstate.h"
#include "monitor/monitor.h"
#include "util/error.h"
#include "util/module.h"

// Holds what I/O APIC models share: the table of devices, the steps around a model's own realize,
// and the saved fields. Device realize enters here, checks the limit, calls the model's hook and
// then exposes the memory region which that hook set up. Saving and loading also go through class
// hooks, which may be null. The table and counter are global: the "ioapic" model stores itself at
// the counter's index, and the counter moves on only after the hook succeeds.
IOAPICCommonState *ioapic_table[MAX_IOAPICS];
int ioapic_no;

namespace {

void ioapic_irr_dump(Monitor *mon, const char *name, uint32_t bitmap)
{
    monitor_printf(mon, "%-10s ", name);
    if (bitmap == 0) {
        monitor_printf(mon, "(none)\n");
        return;
    }
    for (int i = 0; i < IOAPIC_NUM_PINS; i++) {
        if (bitmap & (1u << i)) {
            monitor_printf(mon, "%-2u ", unsigned(i));
        }
    }
    monitor_printf(mon, "\n");
}

} // namespace

void ioapic_print_info(IOAPICCommonState *s, Monitor *mon)
{
    static constexpr const char *delm_str[] = {"fixed", "lowest", "SMI", "...",
                                               "NMI",   "INIT",   "...", "extINT"};
    uint32_t remote_irr = 0;

    monitor_printf(mon, "ioapic ver=0x%x id=0x%02x sel=0x%02x", s->version, s->id, s->ioregsel);
    // Each entry spans two 32-bit registers, so the offset from the base is halved: base + 5
    // prints redir[2].
    if (s->ioregsel >= IOAPIC_REG_REDTBL_BASE &&
        s->ioregsel < IOAPIC_REG_REDTBL_BASE + 2 * IOAPIC_NUM_PINS) {
        monitor_printf(mon, " (redir[%u])\n", unsigned(s->ioregsel - IOAPIC_REG_REDTBL_BASE) >> 1);
    } else {
        monitor_printf(mon, "\n");
    }
    for (int i = 0; i < IOAPIC_NUM_PINS; i++) {
        const uint64_t entry = s->ioredtbl[i];
        const uint32_t delm = uint32_t((entry >> IOAPIC_LVT_DELIV_MODE_SHIFT) & 7);
        const bool logical = entry & IOAPIC_LVT_DEST_MODE;
        // A physical destination is shown with 4 bits and a logical one with 8, so a destination
        // field of 0x1f prints as f or 1f.
        monitor_printf(
            mon, "pin %-2u 0x%016llx dest=%llx vec=%-3llu %s %-5s %-6s %-6s %s\n", unsigned(i),
            (unsigned long long)entry,
            (unsigned long long)((entry >> IOAPIC_LVT_DEST_SHIFT) & (logical ? 0xff : 0x0f)),
            (unsigned long long)(entry & 0xff),
            (entry & IOAPIC_LVT_POLARITY) ? "active-lo" : "active-hi",
            (entry & IOAPIC_LVT_TRIGGER_MODE) ? "level" : "edge",
            (entry & IOAPIC_LVT_MASKED) ? "masked" : "", delm_str[delm],
            logical ? "logical" : "physical");
        // Remote IRR counts only for level entries; a bit found in an edge entry is not collected.
        if ((entry & IOAPIC_LVT_TRIGGER_MODE) && (entry & IOAPIC_LVT_REMOTE_IRR)) {
            remote_irr |= 1u << i;
        }
    }
    ioapic_irr_dump(mon, "IRR", s->irr);
    ioapic_irr_dump(mon, "Remote IRR", remote_irr);
}

void ioapic_reset_common(Device *dev)
{
    IOAPICCommonState *s = IOAPIC_COMMON(dev);
    s->id = 0;
    s->ioregsel = 0;
    s->irr = 0;
    // Every pin starts masked with the rest of its entry zero, so nothing is delivered until the
    // guest programs it. The version is a property and is left alone.
    for (uint64_t &entry : s->ioredtbl) {
        entry = IOAPIC_LVT_MASKED;
    }
}

void ioapic_print_all()
{
    Monitor *mon = monitor_cur();
    for (int i = 0; i < MAX_IOAPICS; i++) {
        if (ioapic_table[i]) {
            ioapic_print_info(ioapic_table[i], mon);
        }
    }
}

namespace {

int ioapic_dispatch_pre_save(void *opaque)
{
    IOAPICCommonState *s = static_cast<IOAPICCommonState *>(opaque);
    IOAPICCommonClass *info = IOAPIC_COMMON_GET_CLASS(s);
    if (info->pre_save) {
        info->pre_save(s);
    }
    return 0;
}

int ioapic_dispatch_post_load(void *opaque, int version_id)
{
    IOAPICCommonState *s = static_cast<IOAPICCommonState *>(opaque);
    IOAPICCommonClass *info = IOAPIC_COMMON_GET_CLASS(s);
    if (info->post_load) {
        info->post_load(s);
    }
    return 0;
}

void ioapic_common_realize(Device *dev, Error **errp)
{
    IOAPICCommonState *s = IOAPIC_COMMON(dev);
    IOAPICCommonClass *info = IOAPIC_COMMON_GET_CLASS(s);

    // This must come before the hook, which uses ioapic_no as its index into ioapic_table.
    if (ioapic_no >= MAX_IOAPICS) {
        error_set_generic(errp, "Only %d ioapics allowed", MAX_IOAPICS);
        return;
    }
    // A local error shows whether the hook failed even when the caller passed a null errp.
    Error *local_err = nullptr;
    info->realize(dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // The hook has initialised io_memory by now. After a failed hook this is not reached, so the
    // index stays free for the next device.
    sysbus_init_mmio(SYS_BUS_DEVICE(s), &s->io_memory);
    ioapic_no++;
}

// The order is the layout of the stream. Fields marked with 2 exist from version 2 on, so a
// version 1 stream carries neither the 8 skipped bytes nor irr.
const VMStateField vmstate_ioapic_common_fields[] = {
    VMSTATE_UINT8(id, IOAPICCommonState),
    VMSTATE_UINT8(ioregsel, IOAPICCommonState),
    VMSTATE_UNUSED_V(2, 8),
    VMSTATE_UINT32_V(irr, IOAPICCommonState, 2),
    VMSTATE_UINT64_ARRAY(ioredtbl, IOAPICCommonState, IOAPIC_NUM_PINS),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ioapic_common = {
    .name = "ioapic",
    .version_id = 3,
    .minimum_version_id = 1,
    .post_load = ioapic_dispatch_post_load,
    .pre_save = ioapic_dispatch_pre_save,
    .fields = vmstate_ioapic_common_fields,
};

void ioapic_common_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = ioapic_common_realize;
    dc->vmsd = &vmstate_ioapic_common;
}

void ioapic_common_register_types()
{
    static const TypeRegistration type = {
        .name = TYPE_IOAPIC_COMMON,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(IOAPICCommonState),
        .abstract = true,
        .class_size = sizeof(IOAPICCommonClass),
        .class_init = ioapic_common_class_init,
    };
    type_register_static(&type);
}

} // namespace

type_init(ioapic_common_register_types)
