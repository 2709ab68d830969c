// The software page-table walk behind every soft-TLB miss: paging off,
// 32-bit paging (4 KiB and 4 MiB pages) and PAE paging (4 KiB and 2 MiB
// pages).  The CPU has no long mode, so there is no four-level walk.
//
// On success one 4 KiB soft-TLB entry is installed, whatever the page size
// (the size is handed on so that a flush of any address inside a large page
// removes all of it).  On failure the page fault is recorded in the state
// and the caller, tlb_fill, raises it at the faulting instruction.
//
// Accessed and dirty bits are set with plain read-modify-write stores of
// the low 32 bits of an entry; no lock is taken against other vCPUs or
// devices writing the same tables, as on the hardware of the period.
#include "util/osdep.h"

#include "excp-helper.h"
#include "exec/cputlb.h"
#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "page-walk.h"
#include "target/i386/cpu.h"

namespace {

constexpr uint64_t PTE_P = 0x1;
constexpr uint64_t PTE_RW = 0x2;
constexpr uint64_t PTE_US = 0x4;
constexpr uint64_t PTE_A = 0x20;
constexpr uint64_t PTE_D = 0x40;
constexpr uint64_t PTE_PS = 0x80;
constexpr uint64_t PTE_NX = uint64_t(1) << 63;

// Physical address bits 12-51 of an entry.
constexpr uint64_t PTE_ADDR_MASK = 0x000ffffffffff000ull;
// Bits 36-51: the physical address width is 36 bits.
constexpr uint64_t RSVD_ABOVE_PHYS = 0x000ffff000000000ull;
// Bits 52-62.
constexpr uint64_t RSVD_HIGH = 0x7ff0000000000000ull;
// A 2 MiB PAE page: bits 13-20; a 4 MiB page: bit 21.
constexpr uint64_t RSVD_PAE_LARGE = 0x1fe000;
constexpr uint64_t RSVD_PSE_LARGE = 0x200000;

// Page-fault error-code bits.
constexpr uint32_t PF_PROT = 0x1;
constexpr uint32_t PF_WRITE = 0x2;
constexpr uint32_t PF_USER = 0x4;
constexpr uint32_t PF_RSVD = 0x8;
constexpr uint32_t PF_FETCH = 0x10;
constexpr uint32_t PF_PK = 0x20;

constexpr uint32_t CR0_WP = 1u << 16;
constexpr uint32_t CR0_PG = 1u << 31;
constexpr uint32_t CR4_PSE = 1u << 4;
constexpr uint32_t CR4_PAE = 1u << 5;
constexpr uint32_t CR4_SMEP = 1u << 20;
constexpr uint32_t CR4_PKE = 1u << 22;
constexpr uint64_t EFER_NXE = 1u << 11;

constexpr int MMU_KSMAP = 0;
constexpr int MMU_USER = 1;

// The offset of the VMCB's exit information 2, where an intercepted page
// fault leaves its address instead of CR2.
constexpr uint64_t VMCB_EXIT_INFO_2 = 0x80;

enum class Fault : uint32_t {
    NotPresent = 0,
    Protection = PF_PROT,
    Key = PF_PROT | PF_PK,
    Reserved = PF_PROT | PF_RSVD,
};

struct Walk {
    CPUState *cs;
    CPUX86State *env;
    uint32_t addr;
    int access;
    int mmu_idx;
    // The A20 mask sign-extended: it only ever clears bit 20.
    uint64_t a20;
};

// Records the page fault; returns 1 for the caller.
int page_fault(const Walk &w, Fault kind)
{
    CPUX86State *env = w.env;
    uint32_t error_code = uint32_t(kind);
    if (w.access == ACCESS_STORE) {
        error_code |= PF_WRITE;
    }
    if (w.mmu_idx == MMU_USER) {
        error_code |= PF_USER;
    }
    if (w.access == ACCESS_FETCH &&
        (((env->efer & EFER_NXE) && (env->cr[4] & CR4_PAE)) || (env->cr[4] & CR4_SMEP))) {
        error_code |= PF_FETCH;
    }
    if (env->intercept_exceptions & (1u << X86_EXCP_PF)) {
        x86_stq_phys(w.cs, env->vm_vmcb + VMCB_EXIT_INFO_2, w.addr);
    } else {
        env->cr[2] = w.addr;
    }
    env->error_code = int32_t(error_code);
    w.cs->exception_index = X86_EXCP_PF;
    return 1;
}

} // namespace

int x86_cpu_handle_mmu_fault(CPUState *cs, uint32_t addr, int size, int access, int mmu_idx)
{
    (void)size;
    CPUX86State *env = x86_cpu_env(cs);
    Walk w{cs, env, addr, access, mmu_idx,
           (env->hflags & X86_HFLAG_SMM) ? ~uint64_t(0) : uint64_t(int64_t(env->a20_mask))};

    uint64_t pte;
    uint64_t page_size = 4096;
    int prot;

    if (!(env->cr[0] & CR0_PG)) {
        pte = addr;
        prot = PAGE_READ | PAGE_WRITE | PAGE_EXEC;
    } else {
        uint64_t rsvd = RSVD_ABOVE_PHYS;
        if (!(env->efer & EFER_NXE)) {
            rsvd |= PTE_NX;
        }
        uint32_t pte_addr;
        uint64_t rights;  // combined RW and US, ANDed over the levels
        bool nx = false;  // combined NX, ORed
        if (env->cr[4] & CR4_PAE) {
            // Entry addresses are computed in 32 bits: the tables lie below
            // 4 GiB, and a pointer entry above that wraps.
            uint32_t pdpe_addr = uint32_t(((env->cr[3] & ~0x1fu) + ((addr >> 27) & 0x18)) & w.a20);
            uint64_t pdpe = x86_ldq_phys(cs, pdpe_addr);
            if (!(pdpe & PTE_P)) {
                return page_fault(w, Fault::NotPresent);
            }
            rsvd |= RSVD_HIGH;
            if (pdpe & (rsvd | PTE_NX)) {
                return page_fault(w, Fault::Reserved);
            }
            rights = PTE_RW | PTE_US;

            uint32_t pde_addr =
                uint32_t(((pdpe & PTE_ADDR_MASK) + (((addr >> 21) & 0x1ff) << 3)) & w.a20);
            uint64_t pde = x86_ldq_phys(cs, pde_addr);
            if (!(pde & PTE_P)) {
                return page_fault(w, Fault::NotPresent);
            }
            if (pde & rsvd) {
                return page_fault(w, Fault::Reserved);
            }
            rights &= pde;
            nx |= (pde & PTE_NX) != 0;
            if (pde & PTE_PS) {
                page_size = 2 * 1024 * 1024;
                pte = pde;
                pte_addr = pde_addr;
                rsvd |= RSVD_PAE_LARGE;
            } else {
                if (!(pde & PTE_A)) {
                    pde |= PTE_A;
                    x86_stl_phys_notdirty(cs, pde_addr, uint32_t(pde));
                }
                pte_addr = uint32_t(((pde & PTE_ADDR_MASK) + (((addr >> 12) & 0x1ff) << 3)) & w.a20);
                pte = x86_ldq_phys(cs, pte_addr);
                if (!(pte & PTE_P)) {
                    return page_fault(w, Fault::NotPresent);
                }
                if (pte & rsvd) {
                    return page_fault(w, Fault::Reserved);
                }
                rights &= pte;
                nx |= (pte & PTE_NX) != 0;
            }
        } else {
            uint32_t pde_addr = uint32_t(((env->cr[3] & ~0xfffu) + ((addr >> 20) & 0xffc)) & w.a20);
            uint32_t pde = x86_ldl_phys(cs, pde_addr);
            if (!(pde & PTE_P)) {
                return page_fault(w, Fault::NotPresent);
            }
            rights = pde & (PTE_RW | PTE_US);
            if ((pde & PTE_PS) && (env->cr[4] & CR4_PSE)) {
                page_size = 4 * 1024 * 1024;
                // Bits 13-20 of a 4 MiB entry are physical address bits
                // 32-39.
                pte = pde | (uint64_t(pde & 0x1fe000) << (32 - 13));
                pte_addr = pde_addr;
                rsvd = RSVD_PSE_LARGE;
            } else {
                if (!(pde & PTE_A)) {
                    pde |= PTE_A;
                    x86_stl_phys_notdirty(cs, pde_addr, pde);
                }
                pte_addr = uint32_t(((pde & ~0xfffu) + ((addr >> 10) & 0xffc)) & w.a20);
                pte = x86_ldl_phys(cs, pte_addr);
                if (!(pte & PTE_P)) {
                    return page_fault(w, Fault::NotPresent);
                }
                rights &= pte;
                rsvd = 0;
            }
        }

        if (pte & rsvd) {
            return page_fault(w, Fault::Reserved);
        }
        bool user_page = (rights & PTE_US) != 0;
        if (mmu_idx == MMU_USER && !user_page) {
            return page_fault(w, Fault::Protection);
        }

        prot = 0;
        if (mmu_idx != MMU_KSMAP || !user_page) {
            prot |= PAGE_READ;
            if ((rights & PTE_RW) || (mmu_idx != MMU_USER && !(env->cr[0] & CR0_WP))) {
                prot |= PAGE_WRITE;
            }
        }
        if (!nx && (mmu_idx == MMU_USER || !(env->cr[4] & CR4_SMEP) || !user_page)) {
            prot |= PAGE_EXEC;
        }

        if ((env->cr[4] & CR4_PKE) && (env->hflags & X86_HFLAG_LONG_MODE) && user_page && env->pkru) {
            uint32_t key = uint32_t(pte >> 59) & 0xf;
            uint32_t pkru_ad = (env->pkru >> (key * 2)) & 1;
            uint32_t pkru_wd = (env->pkru >> (key * 2 + 1)) & 1;
            int key_prot = PAGE_READ | PAGE_WRITE | PAGE_EXEC;
            if (pkru_ad) {
                key_prot = PAGE_EXEC;
            } else if (pkru_wd && (mmu_idx == MMU_USER || (env->cr[0] & CR0_WP))) {
                key_prot = PAGE_READ | PAGE_EXEC;
            }
            prot &= key_prot;
            if (!(key_prot & (1 << access))) {
                return page_fault(w, Fault::Key);
            }
        }

        if (!(prot & (1 << access))) {
            return page_fault(w, Fault::Protection);
        }

        bool is_write = access == ACCESS_STORE;
        if (!(pte & PTE_A) || (is_write && !(pte & PTE_D))) {
            pte |= PTE_A;
            if (is_write) {
                pte |= PTE_D;
            }
            x86_stl_phys_notdirty(cs, pte_addr, uint32_t(pte));
        }
        // A clean page is entered read-only, so that the first write walks
        // again and sets D.
        if (!(pte & PTE_D)) {
            prot &= ~PAGE_WRITE;
        }
    }

    uint64_t page = pte & w.a20 & PTE_ADDR_MASK & ~(page_size - 1);
    uint32_t vaddr = addr & ~0xfffu;
    hwaddr paddr = page + (vaddr & (page_size - 1));
    MemTxAttrs attrs{};
    attrs.secure = (env->hflags & X86_HFLAG_SMM) != 0;
    tlb_set_page_with_attrs(cs, vaddr, paddr, attrs, prot, mmu_idx, page_size);
    return 0;
}

void tlb_fill(CPUState *cs, uint32_t addr, int size, AccessKind access, int mmu_idx, uintptr_t retaddr)
{
    if (x86_cpu_handle_mmu_fault(cs, addr, size, access, mmu_idx) == 0) {
        return;
    }
    CPUX86State *env = x86_cpu_env(cs);
    x86_raise_exception_err_ra(env, cs->exception_index, env->error_code, retaddr);
}

// Instruction fetch uses the data index: SMAP never takes execute rights
// away, so a fetch at index 0 or 2 is checked alike (by NX and SMEP).
int cpu_mmu_index(CPUState *cs, bool ifetch)
{
    (void)ifetch;
    return x86_cpu_mmu_index(x86_cpu_env(cs));
}
