// TEMPORARY weak fallbacks for services other parts of the x86 target are
// still writing; deleted at integration (see pending-D.h).
#include "util/osdep.h"

#include "pending-D.h"

__attribute__((weak)) void cpu_svm_check_intercept(CPUX86State *, uint32_t, uint64_t, uintptr_t)
{
}

__attribute__((weak)) void cpu_svm_vmexit(CPUX86State *, uint32_t, uint64_t, uintptr_t)
{
    g_error("pending");
}

__attribute__((weak)) uint64_t cpu_get_apic_base(DeviceState *)
{
    return 0;
}

__attribute__((weak)) void cpu_set_apic_base(DeviceState *, uint64_t)
{
}

__attribute__((weak)) uint8_t cpu_get_apic_tpr(DeviceState *)
{
    return 0;
}

__attribute__((weak)) void cpu_set_apic_tpr(DeviceState *, uint8_t)
{
}

__attribute__((weak)) uint64_t pc_cpu_get_tsc(CPUX86State *)
{
    return 0;
}
