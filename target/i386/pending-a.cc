// Temporary fallbacks for class operations of the x86 CPU that other
// files of the target are about to provide (the register dump, the
// debugger's page walk and registers, the dump notes).  Each is weak: the
// real definition replaces it, and this file goes once all have landed.
#include "util/osdep.h"

#include <algorithm>

#include "exec/cpu-exec.h"
#include "exec/exec-all.h"
#include "target/i386/cpu-object.h"
#include "util/error.h"

namespace {

// Prints the CPU state as text and walks the guest's page tables for a debugger. The dump merges
// the lazily kept flags into one EFLAGS value, prints registers and segments, then adds
// condition-code, FPU and code sections as the flags argument asks. The page walk reduces each
// paging mode to an entry and a page size, which one final expression combines with the address.
// The register-access, memory-mapping and note functions at the end give only fixed results.
constexpr const char *seg_names[X86_NB_SEGS] = {"ES", "CS", "SS", "DS", "FS", "GS"};
// Indexed by the four-bit type of a system descriptor, so all 16 values need an entry.
constexpr const char *sys_type_names[16] = {
    "Reserved",   "TSS16-avl",  "LDT",       "TSS16-busy", "CallGate16", "TaskGate",
    "IntGate16",  "TrapGate16", "Reserved",  "TSS32-avl",  "Reserved",   "TSS32-busy",
    "CallGate32", "Reserved",   "IntGate32", "TrapGate32",
};
// The same index in long mode, where system descriptors take 16 bytes; type 0 is what the upper
// half of such a descriptor shows.
constexpr const char *sys_type_names64[16] = {
    "<hiword>",   "Reserved", "LDT",       "Reserved",   "Reserved", "Reserved",
    "Reserved",   "Reserved", "Reserved",  "TSS64-avl",  "Reserved", "TSS64-busy",
    "CallGate64", "Reserved", "IntGate64", "TrapGate64",
};
// Tested in the same flags argument as CPU_DUMP_CCOP and CPU_DUMP_FPU, so it must not share a bit
// with them.
constexpr int CPU_DUMP_CODE = 0x10000;

// Prints one cached segment on one line: raw values first, then decoded attributes if the CPU is
// in protected mode and the segment is present. Flags of 00cf9b00 decode as DPL=0 CS32 [-RA]:
// 32-bit code, not conforming, readable, accessed.
void dump_seg(CPUX86State *env, void *opaque, fprintf_function cpu_fprintf, const char *name,
              const X86SegmentCache &sc)
{
    // The mask drops bits 0-7 and 24-31 of the descriptor's high word, which hold parts of the
    // base already printed from sc.base.
    cpu_fprintf(opaque, "%-3s=%04x %08x %08x %08x", name, sc.selector, sc.base, sc.limit,
                sc.flags & 0x00ffff00);
    uint32_t f = sc.flags;
    if ((env->hflags & X86_HFLAG_PROTECTED) && (f & X86_DESC_P_MASK)) {
        cpu_fprintf(opaque, " DPL=%d ", int((f & X86_DESC_DPL_MASK) >> X86_DESC_DPL_SHIFT));
        if (f & X86_DESC_S_MASK) {
            if (f & X86_DESC_CS_MASK) {
                // L is tested before B because a 64-bit code segment has B clear and would
                // otherwise be shown as CS16.
                cpu_fprintf(opaque, (f & X86_DESC_L_MASK)   ? "CS64"
                                    : (f & X86_DESC_B_MASK) ? "CS32"
                                                            : "CS16");
                cpu_fprintf(opaque, " [%c%c", (f & X86_DESC_C_MASK) ? 'C' : '-',
                            (f & X86_DESC_R_MASK) ? 'R' : '-');
            } else {
                // In long mode the B bit is ignored for the label; the padding keeps it as wide as
                // DS16.
                cpu_fprintf(opaque, (f & X86_DESC_B_MASK) || (env->hflags & X86_HFLAG_LONG_MODE)
                                        ? "DS  "
                                        : "DS16");
                cpu_fprintf(opaque, " [%c%c", (f & X86_DESC_E_MASK) ? 'E' : '-',
                            (f & X86_DESC_W_MASK) ? 'W' : '-');
            }
            cpu_fprintf(opaque, "%c]", (f & X86_DESC_A_MASK) ? 'A' : '-');
        } else {
            // The mode decides what a type number means: type 9 is TSS32-avl in the first table
            // and TSS64-avl in the second.
            const char *const *names =
                (env->hflags & X86_HFLAG_LONG_MODE) ? sys_type_names64 : sys_type_names;
            cpu_fprintf(opaque, "%s", names[(f & X86_DESC_TYPE_MASK) >> X86_DESC_TYPE_SHIFT]);
        }
    }
    cpu_fprintf(opaque, "\n");
}

} // namespace

// The register dump of the "-d cpu" log and the monitor.
__attribute__((weak)) void x86_cpu_dump_state(CPUState *cs, void *opaque, fprintf_function cpu_fprintf, int flags)
{
    CPUX86State *env = x86_cpu_env(cs);
    // The arithmetic and direction flags live outside env->eflags while the CPU runs, so the
    // printed value has to be assembled first.
    uint32_t eflags = x86_compute_eflags(env);
    cpu_fprintf(opaque,
                "EAX=%08x EBX=%08x ECX=%08x EDX=%08x\nESI=%08x EDI=%08x EBP=%08x ESP=%08x\n"
                "EIP=%08x EFL=%08x [%c%c%c%c%c%c%c] CPL=%d II=%d A20=%d SMM=%d HLT=%d\n",
                env->regs[R_EAX], env->regs[R_EBX], env->regs[R_ECX], env->regs[R_EDX],
                env->regs[R_ESI], env->regs[R_EDI], env->regs[R_EBP], env->regs[R_ESP], env->eip,
                eflags, (eflags & X86_EFLAGS_DF) ? 'D' : '-', (eflags & X86_EFLAGS_OF) ? 'O' : '-',
                (eflags & X86_EFLAGS_SF) ? 'S' : '-', (eflags & X86_EFLAGS_ZF) ? 'Z' : '-',
                (eflags & X86_EFLAGS_AF) ? 'A' : '-', (eflags & X86_EFLAGS_PF) ? 'P' : '-',
                (eflags & X86_EFLAGS_CF) ? 'C' : '-', int(env->hflags & X86_HFLAG_CPL),
                (env->hflags & X86_HFLAG_IRQ_SHADOW) ? 1 : 0, int((env->a20_mask >> 20) & 1),
                (env->hflags & X86_HFLAG_SMM) ? 1 : 0, int(cs->halted));
    for (int i = 0; i < X86_NB_SEGS; i++) {
        dump_seg(env, opaque, cpu_fprintf, seg_names[i], env->segs[i]);
    }
    dump_seg(env, opaque, cpu_fprintf, "LDT", env->ldt);
    dump_seg(env, opaque, cpu_fprintf, "TR", env->tr);
    cpu_fprintf(opaque, "GDT=     %08x %08x\n", env->gdt.base, env->gdt.limit);
    cpu_fprintf(opaque, "IDT=     %08x %08x\n", env->idt.base, env->idt.limit);
    cpu_fprintf(opaque, "CR0=%08x CR2=%08x CR3=%08x CR4=%08x\n", env->cr[0], env->cr[2], env->cr[3],
                env->cr[4]);
    // DR4 and DR5 are left out, since the architecture gives them no state of their own.
    for (int i = 0; i < 4; i++) {
        cpu_fprintf(opaque, "DR%d=%08x ", i, env->dr[i]);
    }
    cpu_fprintf(opaque, "\nDR6=%08x DR7=%08x\n", env->dr[6], env->dr[7]);
    if (flags & CPU_DUMP_CCOP) {
        const char *name = cc_op_name(env->cc_op);
        char unnamed[16];
        // An operation without a name is shown by its number in brackets; 16 bytes hold the
        // longest 32-bit value with its sign, brackets and terminator.
        if (!name) {
            snprintf(unnamed, sizeof(unnamed), "[%d]", env->cc_op);
            name = unnamed;
        }
        cpu_fprintf(opaque, "CCS=%08x CCD=%08x CCO=%-8s\n", env->cc_src, env->cc_dst, name);
    }
    cpu_fprintf(opaque, "EFER=%016llx\n", (unsigned long long)env->efer);
    if (flags & CPU_DUMP_FPU) {
        // Builds the one-bit-per-register tag form, in which 1 means in use and a stored tag of 0
        // sets the bit. If only slots 0 and 1 have tag 0, the result is 03.
        unsigned fptag = 0;
        for (int i = 0; i < 8; i++) {
            fptag |= (env->fptags[i] == 0) << i;
        }
        // The stack top is kept apart in fptop, so bits 11-13 of the status word are replaced by
        // it: a top of 5 contributes 0x2800.
        cpu_fprintf(opaque, "FCW=%04x FSW=%04x [ST=%d] FTW=%02x MXCSR=%08x\n", env->fpuc,
                    (env->fpus & ~0x3800) | ((env->fptop & 7) << 11), int(env->fptop), fptag,
                    env->mxcsr);
        for (int i = 0; i < 8; i++) {
            cpu_fprintf(opaque, "FPR%d=%016llx %04x%s", i,
                        (unsigned long long)env->fpregs[i].d.significand,
                        env->fpregs[i].d.sign_exponent, (i & 1) ? "\n" : " ");
        }
        int nb = (env->hflags & X86_HFLAG_CODE64) ? 16 : 8;
        for (int i = 0; i < nb && i < 8; i++) {
            const VectorRegister &x = env->xmm_regs[i];
            // The highest lane comes first, so the four words read as one 128-bit number.
            cpu_fprintf(opaque, "XMM%02d=%08x%08x%08x%08x%s", i, x.l[3], x.l[2], x.l[1], x.l[0],
                        (i & 1) ? "\n" : " ");
        }
    }
    if (flags & CPU_DUMP_CODE) {
        // Bytes are fetched by linear address, so the CS base is added; the sum wraps at 32 bits.
        uint32_t pc = env->segs[R_CS].base + env->eip;
        // Starts up to 20 bytes before EIP, but not below offset 0 of the segment. With EIP at 5,
        // the 50 bytes are 5 before it, the one at EIP and 44 after.
        uint32_t before = std::min<uint32_t>(20, env->eip);
        cpu_fprintf(opaque, "Code=");
        for (uint32_t i = 0; i < 50; i++) {
            uint32_t a = pc - before + i;
            uint8_t byte;
            char text[3] = "??";
            if (cpu_memory_rw_debug(cs, a, &byte, 1, false) == 0) {
                snprintf(text, sizeof(text), "%02x", byte);
            }
            // The byte at the current instruction pointer is put in angle brackets.
            cpu_fprintf(opaque, "%s%s%s%s", i ? " " : "", a == pc ? "<" : "", text,
                        a == pc ? ">" : "");
        }
        cpu_fprintf(opaque, "\n");
    }
}

// The debugger's page walk: the physical page of a linear address, or -1
// when an entry on the way is not present.  No permission checks, no
// accessed or dirty bits, never a fault.
__attribute__((weak)) hwaddr x86_cpu_get_phys_page_debug(CPUState *cs, uint64_t addr64)
{
    CPUX86State *env = x86_cpu_env(cs);
    uint32_t addr = uint32_t(addr64);
    // Sign-extended, so that bits above 31 of an entry survive it.
    const uint64_t a20 =
        (env->hflags & X86_HFLAG_SMM) ? ~uint64_t(0) : uint64_t(int64_t(env->a20_mask));
    uint64_t entry;
    uint64_t page_size;

    // Without paging the linear address is already physical apart from the A20 mask, and the
    // return expression trims it to its page.
    if (!(env->cr[0] & X86_CR0_PG)) {
        entry = addr & a20;
        page_size = 4096;
    } else if (env->cr[4] & X86_CR4_PAE) {
        // The top two address bits pick one of four 8-byte entries in a table aligned to 32 bytes,
        // hence the 0x1f mask on CR3. Address c0000000 gives offset 0x18, the last entry.
        uint32_t pdpe_addr = ((env->cr[3] & ~0x1fu) | ((addr >> 27) & 0x18)) & uint32_t(a20);
        uint64_t pdpe = x86_ldq_phys(cs, pdpe_addr);
        if (!(pdpe & X86_PG_PRESENT)) {
            return hwaddr(-1);
        }
        uint32_t pde_addr =
            ((uint32_t(pdpe) & 0xfffff000) | (((addr >> 21) & 0x1ff) << 3)) & uint32_t(a20);
        uint64_t pde = x86_ldq_phys(cs, pde_addr);
        if (!(pde & X86_PG_PRESENT)) {
            return hwaddr(-1);
        }
        // Under PAE a directory entry with this bit maps 2 MiB whatever CR4.PSE says, unlike in
        // the two-level format below.
        if (pde & X86_PG_PSE) {
            entry = pde;
            page_size = 2 << 20;
        } else {
            uint32_t pte_addr =
                ((uint32_t(pde) & 0xfffff000) | (((addr >> 12) & 0x1ff) << 3)) & uint32_t(a20);
            entry = x86_ldq_phys(cs, pte_addr);
            if (!(entry & X86_PG_PRESENT)) {
                return hwaddr(-1);
            }
            page_size = 4096;
        }
    } else {
        // The top ten address bits index 4-byte entries, shifted so that the index is already
        // multiplied by 4. For address 00403000 the directory offset is 4, and the table offset
        // further down is 0xc.
        uint32_t pde_addr = ((env->cr[3] & 0xfffff000) | ((addr >> 20) & 0xffc)) & uint32_t(a20);
        uint64_t pde = x86_ldl_phys(cs, pde_addr);
        if (!(pde & X86_PG_PRESENT)) {
            return hwaddr(-1);
        }
        // Without CR4.PSE the size bit has no effect and the entry still points to a page table.
        if ((pde & X86_PG_PSE) && (env->cr[4] & X86_CR4_PSE)) {
            // PDE bits 13-20 are physical address bits 32-39.
            entry = pde | ((pde << 19) & 0xff00000000ull);
            page_size = 4 << 20;
        } else {
            uint32_t pte_addr =
                ((uint32_t(pde) & 0xfffff000) | ((addr >> 10) & 0xffc)) & uint32_t(a20);
            entry = x86_ldl_phys(cs, pte_addr);
            if (!(entry & X86_PG_PRESENT)) {
                return hwaddr(-1);
            }
            page_size = 4096;
        }
        entry &= a20;
    }
    // Keeps the frame bits of the entry and adds the 4 KiB page's position inside a large page. A
    // 4 MiB entry of 00800083 with address 00c05123 gives 00805000. The constant mask also strips
    // attribute bits 52-63, and page_size is 64 bits wide so that its inverted mask keeps address
    // bits above 31.
    return (entry & ~(page_size - 1) & 0x000ffffffffff000ull) |
           ((addr & 0xfffff000) & (page_size - 1));
}

// Returns 0 for every register number and leaves buf untouched.
__attribute__((weak)) int x86_cpu_gdb_read_register(CPUState *cs, uint8_t *buf, int reg)
{
    return 0;
}

__attribute__((weak)) int x86_cpu_gdb_write_register(CPUState *cs, uint8_t *buf, int reg)
{
    return 0;
}

// Reports failure through errp alone and adds nothing to list.
__attribute__((weak)) void x86_cpu_get_memory_mapping(CPUState *cs, MemoryMappingList *list,
                                                      Error **errp)
{
    error_set_generic(errp, "Obtaining memory mappings is unsupported on this CPU.");
}

// Fails without calling f, so no partial note is written.
__attribute__((weak)) int x86_cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cs,
                                                   int cpuid, void *opaque)
{
    return -1;
}

// Also writes nothing, but returns 0 where the plain note function returns -1.
__attribute__((weak)) int x86_cpu_write_elf64_zyvanote(WriteCoreDumpFunction f, CPUState *cs,
                                                       void *opaque)
{
    return 0;
}

__attribute__((weak)) int x86_cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cs,
                                                   int cpuid, void *opaque)
{
    return -1;
}

__attribute__((weak)) int x86_cpu_write_elf32_zyvanote(WriteCoreDumpFunction f, CPUState *cs,
                                                       void *opaque)
{
    return 0;
}
