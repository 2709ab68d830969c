// Stand-in for the local APIC of the x86 CPU: a device that keeps its id,
// its CPU and its base register and delivers nothing.  Replaced by the PC
// periphery's local APIC.
#include "util/osdep.h"

#include "standins/x86-apic.h"

#include <mutex>

#include "exec/memory.h"
#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/module.h"

namespace {

APICCommonState *apic_of(DeviceState *dev)
{
    return dev ? reinterpret_cast<APICCommonState *>(
                     object_dynamic_cast(OBJECT(dev), TYPE_APIC_COMMON))
               : nullptr;
}

const DeviceProperty apic_properties[] = {
    DEFINE_PROP_UINT32("id", APICCommonState, id, 0),
    DEFINE_PROP_END_OF_LIST(),
};

void apic_common_class_init(ObjectClass *oc, void *data)
{
    device_class_set_props(DEVICE_CLASS(oc), apic_properties);
}

void apic_register_types()
{
    static const TypeRegistration types[] = {
        {
            .name = TYPE_APIC_COMMON,
            .parent = TYPE_DEVICE,
            .instance_size = sizeof(APICCommonState),
            .abstract = true,
            .class_size = sizeof(DeviceClass),
            .class_init = apic_common_class_init,
        },
        {
            .name = TYPE_APIC,
            .parent = TYPE_APIC_COMMON,
        },
    };
    type_register_static_array(types, int(std::size(types)));
}

type_init(apic_register_types)

    uint64_t apic_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    return 0;
}

void apic_mem_write(void *opaque, hwaddr addr, uint64_t data, unsigned size) {}

const MemoryRegionOps apic_io_ops = {
    .read = apic_mem_read,
    .write = apic_mem_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
};

} // namespace

ObjectClass *apic_get_class()
{
    return object_class_by_name(TYPE_APIC);
}

MemoryRegion *apic_register_region()
{
    static MemoryRegion *mr;
    static std::once_flag once;
    std::call_once(once, [] {
        mr = g_new0(MemoryRegion, 1);
        memory_region_init_io(mr, nullptr, &apic_io_ops, nullptr, "apic-msi", 0x100000);
    });
    return mr;
}

uint8_t cpu_get_apic_tpr(DeviceState *dev)
{
    return 0;
}

void cpu_set_apic_tpr(DeviceState *dev, uint8_t val) {}

uint64_t cpu_get_apic_base(DeviceState *dev)
{
    APICCommonState *s = apic_of(dev);
    // Without a local APIC the CPU counts as the bootstrap processor.
    return s ? s->apicbase : MSR_IA32_APICBASE_BSP;
}

void cpu_set_apic_base(DeviceState *dev, uint64_t val)
{
    if (APICCommonState *s = apic_of(dev)) {
        s->apicbase = val;
    }
}

void apic_poll_irq(DeviceState *dev) {}

int apic_get_interrupt(DeviceState *dev)
{
    return -1;
}

int apic_accept_pic_intr(DeviceState *dev)
{
    return -1;
}

void apic_sipi(DeviceState *dev) {}

void apic_init_reset(DeviceState *dev) {}

void apic_designate_bsp(DeviceState *dev, bool bsp)
{
    if (APICCommonState *s = apic_of(dev)) {
        if (bsp) {
            s->apicbase |= MSR_IA32_APICBASE_BSP;
        } else {
            s->apicbase &= ~MSR_IA32_APICBASE_BSP;
        }
    }
}

void apic_handle_tpr_access_report(DeviceState *dev, uint32_t ip, int access) {}

void x86_cpu_apic_create(X86CPU *cpu, Error **errp)
{
    ObjectClass *apic_class = apic_get_class();
    g_assert(apic_class && object_class_dynamic_cast(apic_class, TYPE_APIC_COMMON));
    Object *obj = object_new(object_class_get_name(apic_class));
    // The child property holds the reference; the CPU keeps the pointer.
    object_property_add_child(OBJECT(cpu), "lapic", obj, &error_abort);
    object_unref(obj);
    cpu->lapic = reinterpret_cast<DeviceState *>(obj);
    object_property_set_uint(obj, cpu->apic_id, "id", &error_abort);
    APICCommonState *s = apic_of(cpu->lapic);
    s->cpu = cpu;
    s->apicbase = APIC_DEFAULT_ADDRESS | MSR_IA32_APICBASE_ENABLE;
}

void x86_cpu_apic_realize(X86CPU *cpu, Error **errp)
{
    if (!cpu->lapic) {
        return;
    }
    object_property_set_bool(OBJECT(cpu->lapic), true, "realized", errp);
}

void x86_cpu_clear_apic_feature(CPUX86State *env)
{
    env->features[FEAT_1_EDX] &= ~CPUID_APIC;
}

bool x86_cpu_is_bsp(X86CPU *cpu)
{
    return (cpu_get_apic_base(cpu->lapic) & MSR_IA32_APICBASE_BSP) != 0;
}
