// TEMPORARY weak fallbacks for services other parts of the x86 target are
// still writing; deleted at integration (see pending-D.h).
#include "util/osdep.h"

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "pending-D.h"

__attribute__((weak)) void cpu_svm_check_intercept(CPUX86State *, uint32_t, uint64_t, uintptr_t)
{
}

__attribute__((weak)) void cpu_svm_vmexit(CPUX86State *, uint32_t, uint64_t, uintptr_t)
{
    g_error("pending");
}

__attribute__((weak)) uint32_t x86_ldl_phys(CPUState *cs, hwaddr addr)
{
    return address_space_ldl(cs->as, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
}

__attribute__((weak)) uint64_t x86_ldq_phys(CPUState *cs, hwaddr addr)
{
    return address_space_ldq(cs->as, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
}

__attribute__((weak)) void x86_stl_phys_notdirty(CPUState *cs, hwaddr addr, uint32_t val)
{
    address_space_stl_notdirty(cs->as, addr, val, MEMTXATTRS_UNSPECIFIED, nullptr);
}

__attribute__((weak)) void x86_stq_phys(CPUState *cs, hwaddr addr, uint64_t val)
{
    address_space_stq(cs->as, addr, val, MEMTXATTRS_UNSPECIFIED, nullptr);
}
