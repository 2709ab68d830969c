// Stand-in for the local-APIC calls of the x86 CPU: no CPU has a local
// APIC yet, so each call answers as for a CPU without one.  Replaced by the
// PC periphery's local APIC.
#include "util/osdep.h"

#include "standins/x86-apic.h"

uint8_t cpu_get_apic_tpr(DeviceState *dev)
{
    return 0;
}

void cpu_set_apic_tpr(DeviceState *dev, uint8_t val) {}

uint64_t cpu_get_apic_base(DeviceState *dev)
{
    // Without a local APIC the CPU counts as the bootstrap processor.
    return MSR_IA32_APICBASE_BSP;
}

void cpu_set_apic_base(DeviceState *dev, uint64_t val) {}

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

void apic_designate_bsp(DeviceState *dev, bool bsp) {}

void apic_handle_tpr_access_report(DeviceState *dev, uint32_t ip, int access) {}

void x86_cpu_apic_create(X86CPU *cpu, Error **errp)
{
    // No APIC device exists yet: the CPU goes on without one.
    cpu->lapic = nullptr;
}

void x86_cpu_apic_realize(X86CPU *cpu, Error **errp) {}

void x86_cpu_clear_apic_feature(CPUX86State *env)
{
    env->features[FEAT_1_EDX] &= ~CPUID_APIC;
}

bool x86_cpu_is_bsp(X86CPU *cpu)
{
    return (cpu_get_apic_base(cpu->lapic) & MSR_IA32_APICBASE_BSP) != 0;
}

void x86_report_tpr_access(CPUX86State *env, int access) {}
