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

constexpr uint64_t PTE_P = X86_PG_PRESENT;
constexpr uint64_t PTE_RW = X86_PG_RW;
constexpr uint64_t PTE_US = X86_PG_USER;
constexpr uint64_t PTE_A = X86_PG_ACCESSED;
constexpr uint64_t PTE_D = X86_PG_DIRTY;
constexpr uint64_t PTE_PS = X86_PG_PSE;
constexpr uint64_t PTE_NX = X86_PG_NX;

// Physical address bits 12-51 of an entry.
constexpr uint64_t PTE_ADDR_MASK = 0x000ffffffffff000ull;
// Bits 36-51: the physical address width is 36 bits.
constexpr uint64_t RSVD_ABOVE_PHYS = 0x000ffff000000000ull;
// Bits 52-62.
constexpr uint64_t RSVD_HIGH = 0x7ff0000000000000ull;
// A 2 MiB PAE page: bits 13-20; a 4 MiB page: bit 21.
constexpr uint64_t RSVD_PAE_LARGE = 0x1fe000;
constexpr uint64_t RSVD_PSE_LARGE = 0x200000;

constexpr uint64_t SIZE_4K = 4096;
constexpr uint64_t SIZE_2M = 2 * 1024 * 1024;
constexpr uint64_t SIZE_4M = 4 * 1024 * 1024;

// The offset of the VMCB's exit information 2, where an intercepted page
// fault leaves its address instead of CR2.
constexpr uint64_t VMCB_EXIT_INFO_2 = 0x80;

enum class Fault : uint32_t {
    None = ~0u,
    NotPresent = 0,
    Protection = X86_PF_ERROR_P,
    Key = X86_PF_ERROR_P | X86_PF_ERROR_PK,
    Reserved = X86_PF_ERROR_P | X86_PF_ERROR_RSVD,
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

// What the table levels give for the final entry.
struct Leaf {
    uint64_t pte;
    // Where the final entry lies, for its accessed and dirty bits.
    uint32_t pte_addr;
    // RW and US ANDed over the levels, NX ORed.
    uint64_t rights;
    bool nx;
    // The reserved bits of the final entry.
    uint64_t rsvd;
    uint64_t page_size;
};

// Sets A in a non-final entry before the next level is read (a 32-bit
// store of its low half).
void mark_accessed(const Walk &w, uint32_t entry_addr, uint64_t entry)
{
    if (!(entry & PTE_A)) {
        x86_stl_phys_notdirty(w.cs, entry_addr, uint32_t(entry | PTE_A));
    }
}

// PAE: pointer, directory and table entries of 64 bits.  Entry addresses
// are computed in 32 bits: the tables lie below 4 GiB, and an entry that
// points above that wraps.
Fault walk_pae(const Walk &w, uint64_t rsvd, Leaf *leaf)
{
    CPUX86State *env = w.env;
    uint32_t pdpe_addr = uint32_t(((env->cr[3] & ~0x1fu) + ((w.addr >> 27) & 0x18)) & w.a20);
    uint64_t pdpe = x86_ldq_phys(w.cs, pdpe_addr);
    if (!(pdpe & PTE_P)) {
        return Fault::NotPresent;
    }
    rsvd |= RSVD_HIGH;
    // NX is reserved in a pointer entry whatever EFER.NXE says.
    if (pdpe & (rsvd | PTE_NX)) {
        return Fault::Reserved;
    }

    uint32_t pde_addr = uint32_t(((pdpe & PTE_ADDR_MASK) + (((w.addr >> 21) & 0x1ff) << 3)) & w.a20);
    uint64_t pde = x86_ldq_phys(w.cs, pde_addr);
    if (!(pde & PTE_P)) {
        return Fault::NotPresent;
    }
    if (pde & rsvd) {
        return Fault::Reserved;
    }
    if (pde & PTE_PS) {
        *leaf = {pde, pde_addr, pde & (PTE_RW | PTE_US), (pde & PTE_NX) != 0, rsvd | RSVD_PAE_LARGE, SIZE_2M};
        return Fault::None;
    }

    mark_accessed(w, pde_addr, pde);
    uint32_t pte_addr = uint32_t(((pde & PTE_ADDR_MASK) + (((w.addr >> 12) & 0x1ff) << 3)) & w.a20);
    uint64_t pte = x86_ldq_phys(w.cs, pte_addr);
    if (!(pte & PTE_P)) {
        return Fault::NotPresent;
    }
    if (pte & rsvd) {
        return Fault::Reserved;
    }
    *leaf = {pte, pte_addr, pde & pte & (PTE_RW | PTE_US), ((pde | pte) & PTE_NX) != 0, rsvd, SIZE_4K};
    return Fault::None;
}

// 32-bit paging: directory and table entries of 32 bits; 4 MiB pages with
// CR4.PSE.
Fault walk_32(const Walk &w, Leaf *leaf)
{
    CPUX86State *env = w.env;
    uint32_t pde_addr = uint32_t(((env->cr[3] & ~0xfffu) + ((w.addr >> 20) & 0xffc)) & w.a20);
    uint32_t pde = x86_ldl_phys(w.cs, pde_addr);
    if (!(pde & PTE_P)) {
        return Fault::NotPresent;
    }
    if ((pde & PTE_PS) && (env->cr[4] & X86_CR4_PSE)) {
        // Bits 13-20 of a 4 MiB entry are physical address bits 32-39.
        uint64_t pte = pde | (uint64_t(pde & 0x1fe000) << (32 - 13));
        *leaf = {pte, pde_addr, pde & (PTE_RW | PTE_US), false, RSVD_PSE_LARGE, SIZE_4M};
        return Fault::None;
    }

    mark_accessed(w, pde_addr, pde);
    uint32_t pte_addr = uint32_t(((pde & ~0xfffu) + ((w.addr >> 10) & 0xffc)) & w.a20);
    uint32_t pte = x86_ldl_phys(w.cs, pte_addr);
    if (!(pte & PTE_P)) {
        return Fault::NotPresent;
    }
    *leaf = {pte, pte_addr, pde & pte & (PTE_RW | PTE_US), false, 0, SIZE_4K};
    return Fault::None;
}

// The rights of the final entry for the MMU index (PAGE_* bits), or the
// fault of the access.
Fault protection(const Walk &w, const Leaf &leaf, int *prot_out)
{
    CPUX86State *env = w.env;
    bool user_page = (leaf.rights & PTE_US) != 0;
    if (w.mmu_idx == X86_MMU_USER_IDX && !user_page) {
        return Fault::Protection;
    }

    int prot = 0;
    // With SMAP in force a supervisor access reaches no user page.
    if (w.mmu_idx != X86_MMU_KSMAP_IDX || !user_page) {
        prot |= PAGE_READ;
        if ((leaf.rights & PTE_RW) || (w.mmu_idx != X86_MMU_USER_IDX && !(env->cr[0] & X86_CR0_WP))) {
            prot |= PAGE_WRITE;
        }
    }
    if (!leaf.nx && (w.mmu_idx == X86_MMU_USER_IDX || !(env->cr[4] & X86_CR4_SMEP) || !user_page)) {
        prot |= PAGE_EXEC;
    }

    if ((env->cr[4] & X86_CR4_PKE) && (env->hflags & X86_HFLAG_LONG_MODE) && user_page && env->pkru) {
        uint32_t key = uint32_t(leaf.pte >> 59) & 0xf;
        bool access_disable = (env->pkru >> (key * 2)) & 1;
        bool write_disable = (env->pkru >> (key * 2 + 1)) & 1;
        int key_prot = PAGE_READ | PAGE_WRITE | PAGE_EXEC;
        if (access_disable) {
            key_prot = PAGE_EXEC;
        } else if (write_disable && (w.mmu_idx == X86_MMU_USER_IDX || (env->cr[0] & X86_CR0_WP))) {
            key_prot = PAGE_READ | PAGE_EXEC;
        }
        prot &= key_prot;
        if (!(key_prot & (1 << w.access))) {
            return Fault::Key;
        }
    }

    if (!(prot & (1 << w.access))) {
        return Fault::Protection;
    }
    *prot_out = prot;
    return Fault::None;
}

// Records the page fault; returns 1 for the caller.
int page_fault(const Walk &w, Fault kind)
{
    CPUX86State *env = w.env;
    uint32_t error_code = uint32_t(kind);
    if (w.access == ACCESS_STORE) {
        error_code |= X86_PF_ERROR_W;
    }
    if (w.mmu_idx == X86_MMU_USER_IDX) {
        error_code |= X86_PF_ERROR_U;
    }
    if (w.access == ACCESS_FETCH &&
        (((env->efer & X86_EFER_NXE) && (env->cr[4] & X86_CR4_PAE)) || (env->cr[4] & X86_CR4_SMEP))) {
        error_code |= X86_PF_ERROR_I;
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

    Leaf leaf{addr, 0, 0, false, 0, SIZE_4K};
    int prot = PAGE_READ | PAGE_WRITE | PAGE_EXEC;

    if (env->cr[0] & X86_CR0_PG) {
        uint64_t rsvd = RSVD_ABOVE_PHYS | ((env->efer & X86_EFER_NXE) ? 0 : PTE_NX);
        Fault f = (env->cr[4] & X86_CR4_PAE) ? walk_pae(w, rsvd, &leaf) : walk_32(w, &leaf);
        if (f == Fault::None && (leaf.pte & leaf.rsvd)) {
            f = Fault::Reserved;
        }
        if (f == Fault::None) {
            f = protection(w, leaf, &prot);
        }
        if (f != Fault::None) {
            return page_fault(w, f);
        }

        bool is_write = access == ACCESS_STORE;
        if (!(leaf.pte & PTE_A) || (is_write && !(leaf.pte & PTE_D))) {
            leaf.pte |= PTE_A | (is_write ? PTE_D : 0);
            x86_stl_phys_notdirty(cs, leaf.pte_addr, uint32_t(leaf.pte));
        }
        // A clean page is entered read-only, so that the first write walks
        // again and sets D.
        if (!(leaf.pte & PTE_D)) {
            prot &= ~PAGE_WRITE;
        }
    }

    uint64_t page = leaf.pte & w.a20 & PTE_ADDR_MASK & ~(leaf.page_size - 1);
    uint32_t vaddr = addr & ~0xfffu;
    hwaddr paddr = page + (vaddr & (leaf.page_size - 1));
    MemTxAttrs attrs{};
    attrs.secure = (env->hflags & X86_HFLAG_SMM) != 0;
    tlb_set_page_with_attrs(cs, vaddr, paddr, attrs, prot, mmu_idx, leaf.page_size);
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
