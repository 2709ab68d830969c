// The soft TLB's view of the page map: the I/O values of its entries, the
// translation it fills them from, and the per-vCPU dispatch pointers.
#include "util/osdep.h"

#include <atomic>

#include "exec/exec-all.h"
#include "exec/phys-dispatch.h"
#include "exec/target-page.h"
#include "hw/core/cpu.h"

hwaddr section_iotlb_value(CPUState *cpu, MemoryRegionSection *section, uint64_t vaddr,
                           hwaddr paddr, hwaddr xlat, int prot, uint64_t *address)
{
    hwaddr iotlb;

    if (memory_region_is_ram(section->mr)) {
        iotlb = memory_region_get_ram_addr(section->mr) + xlat;
        iotlb |= section->readonly ? PHYS_SECTION_ROM : PHYS_SECTION_NOTDIRTY;
    } else {
        iotlb = (section - section->fv->dispatch->sections) + xlat;
    }

    // Accesses to a watched page take the watch region, so that the check
    // runs; a read-only mapping needs it only for read watchpoints.
    for (CPUWatchpoint *wp = cpu->watchpoints.first; wp; wp = wp->entry.next) {
        if (cpu_watchpoint_address_matches(wp, vaddr, TARGET_PAGE_SIZE) &&
            ((prot & PAGE_WRITE) || (wp->flags & BP_ACCESS_READ))) {
            iotlb = PHYS_SECTION_WATCH + paddr;
            *address |= TLB_MMIO;
            break;
        }
    }
    return iotlb;
}

MemoryRegionSection *cpu_translate_for_iotlb(CPUState *cpu, int asidx, hwaddr addr, hwaddr *xlat,
                                             hwaddr *plen)
{
    PhysDispatch *d = cpu->cpu_ases[asidx].memory_dispatch.load(std::memory_order_acquire);
    MemoryRegionSection *section = dispatch_translate(d, addr, xlat, plen, false);

    g_assert(!memory_region_is_iommu(section->mr));
    return section;
}

MemoryRegion *iotlb_to_region(CPUState *cpu, hwaddr index, MemTxAttrs attrs)
{
    int asidx = cpu_asidx_from_attrs(cpu, attrs);
    PhysDispatch *d = cpu->cpu_ases[asidx].memory_dispatch.load(std::memory_order_acquire);
    return d->sections[index & (TARGET_PAGE_SIZE - 1)].mr;
}

void cpu_dispatch_commit(MemoryListener *listener)
{
    CPUAddressSpace *cpuas = container_of(listener, CPUAddressSpace, tcg_as_listener);

    cpu_reloading_memory_map();
    // The big lock keeps the current view alive here.
    PhysDispatch *d = address_space_to_flatview(cpuas->as)->dispatch;
    cpuas->memory_dispatch.store(d, std::memory_order_release);
    tlb_flush(cpuas->cpu);
}
