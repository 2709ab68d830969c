// The guest's virtual-to-physical mappings for the memory dump: a walk of
// the 32-bit or PAE page tables that adds each present page of RAM.
#include "util/osdep.h"

#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "sysemu/memory-mapping.h"
#include "target/i386/cpu-object.h"

namespace {

struct MappingWalk {
    CPUState *cs;
    MemoryMappingList *list;
    // The 32-bit A20 mask extended with its sign: all ones in SMM.
    uint64_t a20;

    uint32_t ldl(uint64_t addr) const
    {
        return address_space_ldl(cs->as, addr & a20, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    uint64_t ldq(uint64_t addr) const
    {
        return address_space_ldq(cs->as, addr & a20, MEMTXATTRS_UNSPECIFIED, nullptr);
    }

    void add(uint64_t phys, uint64_t virt, uint64_t length) const
    {
        // Only RAM and ROM devices in RAM mode go into a dump.
        if (cpu_physical_memory_is_io(phys)) {
            return;
        }
        memory_mapping_list_add_sorted(list, phys, virt, length);
    }

    void walk_pte32(uint64_t table, uint32_t virt_base) const
    {
        for (uint32_t k = 0; k < 1024; k++) {
            const uint32_t pte = ldl(table + 4 * k);
            if (pte & X86_PG_PRESENT) {
                add(pte & 0xfffff000, virt_base | (k << 12), 4096);
            }
        }
    }

    void walk_32(uint64_t dir, bool pse) const
    {
        for (uint32_t i = 0; i < 1024; i++) {
            const uint32_t pde = ldl(dir + 4 * i);
            if (!(pde & X86_PG_PRESENT)) {
                continue;
            }
            const uint32_t virt = i << 22;
            if ((pde & X86_PG_PSE) && pse) {
                // Bits 13-20 of the entry are physical bits 32-39.
                const uint64_t phys = (pde & 0xffc00000) | ((uint64_t(pde) & 0x1fe000) << 19);
                add(phys, virt, 0x400000);
            } else {
                walk_pte32(pde & ~0xfffu, virt);
            }
        }
    }

    void walk_pte_pae(uint64_t table, uint64_t virt_base) const
    {
        for (uint64_t k = 0; k < 512; k++) {
            const uint64_t pte = ldq(table + 8 * k);
            if (pte & X86_PG_PRESENT) {
                add(pte & 0x7ffffffffffff000ull, virt_base | (k << 12), 4096);
            }
        }
    }

    void walk_pde_pae(uint64_t dir, uint64_t virt_base) const
    {
        for (uint64_t j = 0; j < 512; j++) {
            const uint64_t pde = ldq(dir + 8 * j);
            if (!(pde & X86_PG_PRESENT)) {
                continue;
            }
            const uint64_t virt = virt_base | (j << 21);
            if (pde & X86_PG_PSE) {
                add(pde & 0x7fffffffffe00000ull, virt, 0x200000);
            } else {
                walk_pte_pae(pde & 0xffffffffff000ull, virt);
            }
        }
    }

    void walk_pae(uint64_t pdpt) const
    {
        for (uint64_t i = 0; i < 4; i++) {
            const uint64_t pdpe = ldq(pdpt + 8 * i);
            if (pdpe & X86_PG_PRESENT) {
                walk_pde_pae(pdpe & ~0xfffull, i << 30);
            }
        }
    }
};

} // namespace

void x86_cpu_get_memory_mapping(CPUState *cs, MemoryMappingList *list, Error **errp)
{
    X86CPU *cpu = X86_CPU(cs);
    CPUX86State *env = &cpu->env;
    if (!cpu_paging_enabled(cs)) {
        return;
    }
    const uint64_t a20 =
        (env->hflags & X86_HFLAG_SMM) ? ~uint64_t(0) : uint64_t(int64_t(env->a20_mask));
    const MappingWalk walk{cs, list, a20};
    if (env->cr[4] & X86_CR4_PAE) {
        walk.walk_pae(env->cr[3] & ~0x1fu);
    } else {
        walk.walk_32(env->cr[3] & ~0xfffu, (env->cr[4] & X86_CR4_PSE) != 0);
    }
}
