// The debugger's views of an x86 CPU that have no side effects: the page
// walk of a linear address and the read of a segment descriptor.
#include "util/osdep.h"

#include "target/i386/cpu-debug.h"

#include "target/i386/cpu-object.h"

// No permission checks, no accessed or dirty bits, never a fault.  Table
// entries are read through the CPU's own physical access, so that in SMM
// the walk sees SMRAM; their addresses are formed in 32 bits.
hwaddr x86_cpu_get_phys_page_debug(CPUState *cs, uint64_t addr64)
{
    CPUX86State *env = x86_cpu_env(cs);
    const uint32_t addr = uint32_t(addr64);
    // Sign-extended, so that bits above 31 of an entry survive it.
    const uint64_t a20 =
        (env->hflags & X86_HFLAG_SMM) ? ~uint64_t(0) : uint64_t(int64_t(env->a20_mask));
    uint64_t entry;
    uint64_t page_size;

    if (!(env->cr[0] & X86_CR0_PG)) {
        entry = addr & a20;
        page_size = 4096;
    } else if (env->cr[4] & X86_CR4_PAE) {
        const uint32_t pdpe_addr = ((env->cr[3] & ~0x1fu) | ((addr >> 27) & 0x18)) & uint32_t(a20);
        const uint64_t pdpe = x86_ldq_phys(cs, pdpe_addr);
        if (!(pdpe & X86_PG_PRESENT)) {
            return hwaddr(-1);
        }
        const uint32_t pde_addr =
            ((uint32_t(pdpe) & 0xfffff000) | (((addr >> 21) & 0x1ff) << 3)) & uint32_t(a20);
        const uint64_t pde = x86_ldq_phys(cs, pde_addr);
        if (!(pde & X86_PG_PRESENT)) {
            return hwaddr(-1);
        }
        if (pde & X86_PG_PSE) {
            entry = pde;
            page_size = 2 << 20;
        } else {
            const uint32_t pte_addr =
                ((uint32_t(pde) & 0xfffff000) | (((addr >> 12) & 0x1ff) << 3)) & uint32_t(a20);
            entry = x86_ldq_phys(cs, pte_addr);
            if (!(entry & X86_PG_PRESENT)) {
                return hwaddr(-1);
            }
            page_size = 4096;
        }
    } else {
        const uint32_t pde_addr =
            ((env->cr[3] & 0xfffff000) | ((addr >> 20) & 0xffc)) & uint32_t(a20);
        const uint64_t pde = x86_ldl_phys(cs, pde_addr);
        if (!(pde & X86_PG_PRESENT)) {
            return hwaddr(-1);
        }
        if ((pde & X86_PG_PSE) && (env->cr[4] & X86_CR4_PSE)) {
            // PDE bits 13-20 are physical address bits 32-39.
            entry = pde | ((pde << 19) & 0xff00000000ull);
            page_size = 4 << 20;
        } else {
            const uint32_t pte_addr =
                ((uint32_t(pde) & 0xfffff000) | ((addr >> 10) & 0xffc)) & uint32_t(a20);
            entry = x86_ldl_phys(cs, pte_addr);
            if (!(entry & X86_PG_PRESENT)) {
                return hwaddr(-1);
            }
            page_size = 4096;
        }
        entry &= a20;
    }
    return (entry & ~(page_size - 1) & 0x000ffffffffff000ull) |
           ((addr & 0xfffff000) & (page_size - 1));
}

bool read_descriptor_debug(CPUX86State *env, uint32_t selector, X86DebugDescriptor *desc)
{
    const X86SegmentCache &table = (selector & 4) ? env->ldt : env->gdt;
    if ((selector | 7) > table.limit) {
        return false;
    }
    CPUState *cs = x86_env_cpu(env);
    const uint32_t ptr = table.base + (selector & ~7u);
    // The host is little-endian, as the guest.
    uint32_t e1;
    uint32_t e2;
    if (cpu_memory_rw_debug(cs, ptr, reinterpret_cast<uint8_t *>(&e1), 4, false) != 0 ||
        cpu_memory_rw_debug(cs, uint32_t(ptr + 4), reinterpret_cast<uint8_t *>(&e2), 4, false) !=
            0) {
        return false;
    }
    desc->base = (e1 >> 16) | ((e2 & 0xff) << 16) | (e2 & 0xff000000);
    uint32_t limit = (e1 & 0xffff) | (e2 & 0x000f0000);
    if (e2 & X86_DESC_G_MASK) {
        limit = (limit << 12) | 0xfff;
    }
    desc->limit = limit;
    desc->flags = e2;
    return true;
}
