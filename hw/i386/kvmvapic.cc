// The vapic device "kvmvapic": the board-level partner of the local APICs'
// vapic page.  The APICs report guest TPR accesses to it; this build keeps
// the last report and never switches a vapic page on, so the APICs keep
// their task priority in their own registers.
#include "util/osdep.h"

#include "hw/i386/apic_internal.h"
#include "hw/i386/kvmvapic.h"
#include "hw/sysbus.h"
#include "util/module.h"

namespace {

VAPICROMState *vapic_of(DeviceState *dev)
{
    return reinterpret_cast<VAPICROMState *>(object_dynamic_cast(OBJECT(dev), TYPE_VAPIC));
}

void vapic_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    // The first local APIC creates it.
    dc->user_creatable = false;
}

void vapic_register_types()
{
    static const TypeRegistration type = {
        .name = TYPE_VAPIC,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(VAPICROMState),
        .class_init = vapic_class_init,
    };
    type_register_static(&type);
}

} // namespace

type_init(vapic_register_types)

    void vapic_report_tpr_access(DeviceState *dev, CPUState *cpu, uint32_t ip, int access)
{
    if (VAPICROMState *s = vapic_of(dev)) {
        s->reports++;
        s->last_ip = ip;
        s->last_access = access;
    }
}
