// The x86 IOMMU base: shared settings, interrupt-entry-cache listeners and
// the machine's one IOMMU.
#include "util/osdep.h"

#include "hw/i386/x86-iommu.h"

#include <cassert>

#include "hw/boards.h"
#include "hw/i386/pc.h"
#include "hw/zdev-core.h"
#include "hw/zdev-properties.h"
#include "trace/trace-hw_i386.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Set once by the first IOMMU that realizes; main thread only.
X86IommuDevice *default_iommu;

// Runs as the last step of x86_iommu_realize, so a device whose realize failed is not published. A
// second IOMMU ends the process instead of replacing the first.
void x86_iommu_default_set(X86IommuDevice *iommu)
{
    assert(iommu);
    if (default_iommu) {
        error_report("ZYVA does not support multiple vIOMMUs for x86 yet.");
        exit(1);
    }
    default_iommu = iommu;
}

// The head moves on before its node is freed, so the loop does not read freed memory. The list
// ends up empty, and an empty list is fine.
void free_listeners(X86IommuDevice *iommu)
{
    while (IecListener *l = iommu->iec_listeners) {
        iommu->iec_listeners = l->next;
        g_free(l);
    }
}

void x86_iommu_realize(Device *dev, Error **errp)
{
    X86IommuDevice *iommu = X86_IOMMU_DEVICE(dev);
    X86IommuDeviceClass *klass = X86_IOMMU_GET_CLASS(dev);
    Object *machine = zdev_get_machine();
    PCMachine *pcms =
        machine && object_dynamic_cast(machine, TYPE_PC_MACHINE) ? PC_MACHINE(machine) : nullptr;

    // Listeners added before this point are dropped; those added by the class's realize, below,
    // stay.
    free_listeners(iommu);
    // The board must be a PC machine and must have set its bus before this device is realized.
    if (!pcms || !pcms->bus) {
        const char *name = machine ? object_class_get_name(object_get_class_of(machine)) : "none";
        error_set_generic(errp, "Machine-type '%s' not supported by IOMMU", name);
        return;
    }
    // The class hook is optional. Its error goes to a local variable, because errp alone may not
    // tell whether it failed.
    if (klass->realize) {
        Error *err = nullptr;
        klass->realize(dev, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    x86_iommu_default_set(iommu);
}

const DeviceProperty x86_iommu_properties[] = {
    DEFINE_PROP_BOOL("intremap", X86IommuDevice, intr_supported, false),
    DEFINE_PROP_BOOL("device-iotlb", X86IommuDevice, dt_supported, false),
    DEFINE_PROP_BOOL("pt", X86IommuDevice, pt_supported, true),
    DEFINE_PROP_END_OF_LIST(),
};

void x86_iommu_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = x86_iommu_realize;
    device_class_set_props(dc, x86_iommu_properties);
}

const TypeRegistration x86_iommu_info = {
    .name = TYPE_X86_IOMMU_DEVICE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(X86IommuDevice),
    .abstract = true,
    .class_size = sizeof(X86IommuDeviceClass),
    .class_init = x86_iommu_class_init,
};

void x86_iommu_register_types()
{
    type_register_static(&x86_iommu_info);
}

} // namespace

type_init(x86_iommu_register_types)

X86IommuDevice *x86_iommu_default_get()
{
    return default_iommu;
}

// For callers that know an IOMMU exists; x86_iommu_default_get answers null instead of asserting.
IommuKind x86_iommu_default_kind()
{
    assert(default_iommu);
    return default_iommu->kind;
}

void x86_iommu_add_iec_notifier(X86IommuDevice *iommu, IecNotifyFn fn, void *opaque)
{
    auto *l = g_new0(IecListener, 1);
    l->fn = fn;
    l->opaque = opaque;
    l->next = iommu->iec_listeners;
    iommu->iec_listeners = l;
}

// Newest listeners are called first, as they are added at the head. The next pointer is read after
// the callback, so a callback must not free the list.
void x86_iommu_notify_iec(X86IommuDevice *iommu, bool global, uint32_t index, uint32_t mask)
{
    trace_x86_iommu_iec_notify(global, index, mask);
    for (IecListener *l = iommu->iec_listeners; l; l = l->next) {
        l->fn(l->opaque, global, index, mask);
    }
}
