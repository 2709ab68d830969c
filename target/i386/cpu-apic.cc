// The x86 CPU's side of its local APIC: creating it as the child "lapic"
// with the CPU's APIC id, realizing it, its register window and the poll
// of a halted vCPU.
#include "util/osdep.h"

#include "hw/i386/apic_internal.h"
#include "target/i386/cpu.h"
#include "util/error.h"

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
    APICCommonState *s = APIC_COMMON(obj);
    s->cpu = cpu;
    s->apicbase = uint32_t(APIC_DEFAULT_ADDRESS | MSR_IA32_APICBASE_ENABLE);
}

void x86_cpu_apic_realize(X86CPU *cpu, Error **errp)
{
    if (!cpu->lapic) {
        return;
    }
    object_property_set_bool(OBJECT(cpu->lapic), true, "realized", errp);
}

void apic_poll_irq(CPUState *cpu)
{
    apic_poll_irq(reinterpret_cast<X86CPU *>(cpu)->lapic);
}

MemoryRegion *x86_cpu_apic_window(X86CPU *cpu)
{
    return cpu->lapic ? &APIC_COMMON(cpu->lapic)->io_memory : nullptr;
}
