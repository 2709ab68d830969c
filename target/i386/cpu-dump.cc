// The x86 CPU's register dump ("info registers", the "cpu" log item) and
// the local APIC dump ("info lapic").
#include "util/osdep.h"

#include "target/i386/cpu-dump.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "target/i386/cc-op.h"
#include "target/i386/cpu-object.h"

namespace {

// In the order of the segment register indexes, since x86_cpu_dump_state uses one index for both
// this table and env->segs.
constexpr const char *seg_names[X86_NB_SEGS] = {"ES", "CS", "SS", "DS", "FS", "GS"};

// clang-format off
constexpr const char *sys_type_names[16] = {
    "Reserved",   "TSS16-avl", "LDT",       "TSS16-busy",
    "CallGate16", "TaskGate",  "IntGate16", "TrapGate16",
    "Reserved",   "TSS32-avl", "Reserved",  "TSS32-busy",
    "CallGate32", "Reserved",  "IntGate32", "TrapGate32",
};
// Long mode reuses the type codes: the 16-bit kinds other than the LDT are gone, and type 0 is
// what the upper half of a 16-byte system descriptor shows.
constexpr const char *sys_type_names64[16] = {
    "<hiword>",   "Reserved",  "LDT",       "Reserved",
    "Reserved",   "Reserved",  "Reserved",  "Reserved",
    "Reserved",   "TSS64-avl", "Reserved",  "TSS64-busy",
    "CallGate64", "Reserved",  "IntGate64", "TrapGate64",
};
// clang-format on

// The state holds 8 XMM registers: a 64-bit code segment's 16 are not
// there to print.
constexpr int XMM_DUMP_REGS = int(std::size(CPUX86State{}.xmm_regs));

// Selector, base, limit and attributes are printed in every mode. The decoded part follows only in
// protected mode and for a present segment, as the DPL and type bits say nothing useful otherwise.
// The mask 0x00ffff00 drops the base bits that share the descriptor's high word.
void dump_seg(CPUX86State *env, void *opaque, fprintf_function cpu_fprintf, const char *name,
              const X86SegmentCache &sc)
{
    cpu_fprintf(opaque, "%-3s=%04x %08x %08x %08x", name, sc.selector, sc.base, sc.limit,
                sc.flags & 0x00ffff00);
    const uint32_t f = sc.flags;
    if ((env->hflags & X86_HFLAG_PROTECTED) && (f & X86_DESC_P_MASK)) {
        cpu_fprintf(opaque, " DPL=%d ", int((f & X86_DESC_DPL_MASK) >> X86_DESC_DPL_SHIFT));
        if (f & X86_DESC_S_MASK) {
            if (f & X86_DESC_CS_MASK) {
                // L is tested before B, so a 64-bit code segment is named CS64 whatever its B bit.
                cpu_fprintf(opaque, "%s",
                            (f & X86_DESC_L_MASK)   ? "CS64"
                            : (f & X86_DESC_B_MASK) ? "CS32"
                                                    : "CS16");
                cpu_fprintf(opaque, " [%c%c", (f & X86_DESC_C_MASK) ? 'C' : '-',
                            (f & X86_DESC_R_MASK) ? 'R' : '-');
            } else {
                // Long mode counts as big whatever the B bit says. "DS  " is padded to the width
                // of "DS16" so that the brackets line up.
                const bool big = (f & X86_DESC_B_MASK) || (env->hflags & X86_HFLAG_LONG_MODE);
                cpu_fprintf(opaque, "%s", big ? "DS  " : "DS16");
                cpu_fprintf(opaque, " [%c%c", (f & X86_DESC_E_MASK) ? 'E' : '-',
                            (f & X86_DESC_W_MASK) ? 'W' : '-');
            }
            // Closes the bracket opened in either branch above; the accessed bit has the same
            // meaning for code and data.
            cpu_fprintf(opaque, "%c]", (f & X86_DESC_A_MASK) ? 'A' : '-');
        } else {
            const char *const *names =
                (env->hflags & X86_HFLAG_LONG_MODE) ? sys_type_names64 : sys_type_names;
            // The type field is four bits wide, so the index stays within the 16 names. The TR
            // left by reset has type 11 and prints "TSS32-busy".
            cpu_fprintf(opaque, "%s", names[(f & X86_DESC_TYPE_MASK) >> X86_DESC_TYPE_SHIFT]);
        }
    }
    cpu_fprintf(opaque, "\n");
}

// Prints the control words, then the eight x87 registers by physical index rather than relative to
// the stack top, then the XMM registers two to a line.
void dump_fpu(CPUX86State *env, void *opaque, fprintf_function cpu_fprintf)
{
    unsigned fptag = 0;
    for (int i = 0; i < 8; i++) {
        // The tag is inverted into one bit per register, set when the register is in use. After
        // reset all tags are 1, so FTW prints as 00.
        fptag |= unsigned(env->fptags[i] == 0) << i;
    }
    // The stack top is kept apart in fptop, so bits 11-13 of the status word are cleared and
    // filled from it: fptop 5 puts 0x2800 there.
    cpu_fprintf(opaque, "FCW=%04x FSW=%04x [ST=%d] FTW=%02x MXCSR=%08x\n", env->fpuc,
                (env->fpus & ~0x3800u) | ((env->fptop & 7) << 11), int(env->fptop), fptag,
                env->mxcsr);
    for (int i = 0; i < 8; i++) {
        cpu_fprintf(opaque, "FPR%d=%016llx %04x%s", i,
                    (unsigned long long)env->fpregs[i].d.significand,
                    env->fpregs[i].d.sign_exponent, (i & 1) ? "\n" : " ");
    }
    // X86_HFLAG_CODE64 (a loaded hflags, or recomputed after an accelerator
    // ran long-mode code) would ask for 16 registers; only 8 exist.
    const int wanted = (env->hflags & X86_HFLAG_CODE64) ? 16 : 8;
    const int nb = std::min(wanted, XMM_DUMP_REGS);
    for (int i = 0; i < nb; i++) {
        const VectorRegister &x = env->xmm_regs[i];
        // Highest word first, so the four words read as one 128-bit number.
        cpu_fprintf(opaque, "XMM%02d=%08x%08x%08x%08x%s", i, x.l[3], x.l[2], x.l[1], x.l[0],
                    (i & 1) ? "\n" : " ");
    }
}

void dump_code(CPUState *cs, void *opaque, fprintf_function cpu_fprintf)
{
    CPUX86State *env = x86_cpu_env(cs);
    const uint32_t pc = env->segs[R_CS].base + env->eip;
    // Up to 20 bytes of context, but never from below offset 0 of the segment: with eip 5 the dump
    // starts 5 bytes back and the sixth byte is the marked one.
    const uint32_t before = std::min<uint32_t>(20, env->eip);
    cpu_fprintf(opaque, "Code=");
    for (uint32_t i = 0; i < 50; i++) {
        // Addresses wrap at 32 bits. At the reset address 0xfffffff0 the dump starts at
        // 0xffffffdc, and its 37th byte is read from address 0.
        const uint32_t a = pc - before + i;
        uint8_t byte;
        // Room for two hex digits and the terminator; the question marks stay if the read fails.
        char text[3] = "??";
        if (cpu_memory_rw_debug(cs, a, &byte, 1, false) == 0) {
            snprintf(text, sizeof(text), "%02x", byte);
        }
        cpu_fprintf(opaque, "%s%s%s%s", i ? " " : "", a == pc ? "<" : "", text,
                    a == pc ? ">" : "");
    }
    cpu_fprintf(opaque, "\n");
}

} // namespace

void x86_cpu_dump_state(CPUState *cs, void *opaque, fprintf_function cpu_fprintf, int flags)
{
    CPUX86State *env = x86_cpu_env(cs);
    // The arithmetic flags are held lazily in cc_op, cc_src and cc_dst, so the full value has to
    // be computed; env->eflags alone would not show them.
    const uint32_t eflags = x86_compute_eflags(env);
    cpu_fprintf(opaque,
                "EAX=%08x EBX=%08x ECX=%08x EDX=%08x\nESI=%08x EDI=%08x EBP=%08x ESP=%08x\n"
                "EIP=%08x EFL=%08x [%c%c%c%c%c%c%c] CPL=%d II=%d A20=%d SMM=%d HLT=%d\n",
                env->regs[R_EAX], env->regs[R_EBX], env->regs[R_ECX], env->regs[R_EDX],
                env->regs[R_ESI], env->regs[R_EDI], env->regs[R_EBP], env->regs[R_ESP], env->eip,
                eflags, (eflags & X86_EFLAGS_DF) ? 'D' : '-', (eflags & X86_EFLAGS_OF) ? 'O' : '-',
                (eflags & X86_EFLAGS_SF) ? 'S' : '-', (eflags & X86_EFLAGS_ZF) ? 'Z' : '-',
                (eflags & X86_EFLAGS_AF) ? 'A' : '-', (eflags & X86_EFLAGS_PF) ? 'P' : '-',
                (eflags & X86_EFLAGS_CF) ? 'C' : '-', x86_cpl(env),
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
    for (int i = 0; i < 4; i++) {
        cpu_fprintf(opaque, "DR%d=%08x ", i, env->dr[i]);
    }
    cpu_fprintf(opaque, "\nDR6=%08x DR7=%08x\n", env->dr[6], env->dr[7]);
    // The raw inputs of the lazy flags, as opposed to the computed EFL value above.
    if (flags & CPU_DUMP_CCOP) {
        const char *name = cc_op_name(env->cc_op);
        char unnamed[16];
        if (!name) {
            // A kind without a name is shown by its number in brackets. The longest int takes 11
            // characters, so with brackets and terminator it needs 14 of the 16 bytes.
            snprintf(unnamed, sizeof(unnamed), "[%d]", env->cc_op);
            name = unnamed;
        }
        cpu_fprintf(opaque, "CCS=%08x CCD=%08x CCO=%-8s\n", env->cc_src, env->cc_dst, name);
    }
    cpu_fprintf(opaque, "EFER=%016llx\n", (unsigned long long)env->efer);
    if (flags & CPU_DUMP_FPU) {
        dump_fpu(env, opaque, cpu_fprintf);
    }
    if (flags & CPU_DUMP_CODE) {
        dump_code(cs, opaque, cpu_fprintf);
    }
}

// ---- The local APIC ----

namespace {

constexpr const char *delivery_mode_names[8] = {"Fixed", "...", "SMI", "...",
                                                "NMI",   "INIT", "...", "ExtINT"};
constexpr const char *shorthand_names[4] = {"no-shorthand", "self", "all-self", "all"};
// In the index order of X86LapicDumpRegs::lvt as the dump uses it; LVT_TIMER must stay the index
// of "LVTT".
constexpr const char *lvt_names[6] = {"LVT0", "LVT1", "LVTPC", "LVTERR", "LVTTHMR", "LVTT"};
constexpr int LVT_TIMER = 5;
constexpr uint32_t DELIVERY_NMI = 4;
constexpr uint8_t DFR_FLAT = 0xf;
constexpr uint8_t DFR_CLUSTER = 0;

// Prints one local vector table entry as fixed-width columns; a column that does not apply is left
// blank, so the entries stay aligned.
void dump_lvt(void *opaque, fprintf_function cpu_fprintf, int idx, uint32_t lvt)
{
    const uint32_t mode = (lvt >> 8) & 7;
    const char *timer_mode = "";
    if (idx == LVT_TIMER) {
        // Only the timer entry has a mode. Bit 17 is tested first, so an entry with both bits set
        // is shown as periodic.
        timer_mode = (lvt & (1u << 17))   ? "periodic"
                     : (lvt & (1u << 18)) ? "tsc-deadline"
                                          : "one-shot";
    }
    cpu_fprintf(opaque, "%s\t 0x%08x %s %-5s %-6s %-7s %-12s %-6s", lvt_names[idx], lvt,
                (lvt & (1u << 13)) ? "active-lo" : "active-hi",
                (lvt & (1u << 15)) ? "level" : "edge", (lvt & (1u << 16)) ? "masked" : "",
                (lvt & (1u << 12)) ? "pending" : "", timer_mode, delivery_mode_names[mode]);
    // NMI delivery ignores the vector field, so no vector is printed.
    if (mode != DELIVERY_NMI) {
        cpu_fprintf(opaque, " (vec %u)\n", lvt & 0xff);
    } else {
        cpu_fprintf(opaque, "\n");
    }
}

// The low n bits of v as binary digits, most significant first.
void format_bits(char *out, uint32_t v, int n)
{
    for (int i = 0; i < n; i++) {
        out[i] = (v >> (n - 1 - i)) & 1 ? '1' : '0';
    }
    out[n] = '\0';
}

// Prints both halves of the interrupt command register, then the destination in the form that the
// destination mode, the APIC mode and the DFR model call for. Each path ends the ICR2 line itself.
void dump_icr(void *opaque, fprintf_function cpu_fprintf, const X86LapicDumpRegs &s, bool x2apic)
{
    const uint32_t icr = s.icr[0];
    const uint32_t icr2 = s.icr[1];
    const uint32_t shorthand = (icr >> 18) & 3;
    cpu_fprintf(opaque, "ICR\t 0x%08x %s %s %s %s\n", icr,
                (icr & (1u << 11)) ? "logical" : "physical", (icr & (1u << 15)) ? "level" : "edge",
                (icr & (1u << 14)) ? "assert" : "de-assert", shorthand_names[shorthand]);
    cpu_fprintf(opaque, "ICR2\t 0x%08x", icr2);
    // A shorthand already names the target, so the destination field has no meaning and is not
    // decoded.
    if (shorthand != 0) {
        cpu_fprintf(opaque, "\n");
        return;
    }
    const bool x2 = x2apic;
    // An x2APIC destination takes the whole upper register, an xAPIC one only its top byte.
    const uint32_t dest = x2 ? icr2 : icr2 >> 24;
    // Enough for the widest mask, 16 bits, and the terminator.
    char bits[17];
    if (!(icr & (1u << 11))) {
        if (x2) {
            cpu_fprintf(opaque, " cpu %u (X2APIC ID)\n", dest);
        } else {
            cpu_fprintf(opaque, " cpu %u (APIC ID)\n", dest & 0xf);
        }
    } else if (s.dest_mode == DFR_FLAT) {
        format_bits(bits, icr2 >> 24, 8);
        cpu_fprintf(opaque, " mask %s (APIC ID)\n", bits);
    } else if (s.dest_mode == DFR_CLUSTER) {
        if (x2) {
            // The cluster is the upper half and the mask the lower: 0x00020005 is cluster 2, mask
            // 0000000000000101.
            format_bits(bits, dest & 0xffff, 16);
            cpu_fprintf(opaque, " cluster %u mask %s (X2APIC ID)\n", dest >> 16, bits);
        } else {
            // Here the byte splits into two nibbles: 0x23 is cluster 2, mask 0011.
            format_bits(bits, dest & 0xf, 4);
            cpu_fprintf(opaque, " cluster %u mask %s (APIC ID)\n", dest >> 4, bits);
        }
    } else {
        cpu_fprintf(opaque, "\n");
    }
}

// Lists the vectors set in a 256-bit register held as eight words, lowest first. Vector 49, for
// example, is bit 17 of word 1. The trigger mode register is indexed the same way and marks the
// level-triggered ones.
void dump_vectors(void *opaque, fprintf_function cpu_fprintf, const char *name,
                  const uint32_t (&vec)[8], const uint32_t (&tmr)[8])
{
    cpu_fprintf(opaque, "%s\t ", name);
    bool any = false;
    for (unsigned v = 0; v < 256; v++) {
        if (vec[v / 32] & (1u << (v % 32))) {
            cpu_fprintf(opaque, "%u%s ", v, (tmr[v / 32] & (1u << (v % 32))) ? "(level)" : "");
            any = true;
        }
    }
    cpu_fprintf(opaque, "%s\n", any ? "" : "(none)");
}

} // namespace

// Works only from the register snapshot and its arguments, so it needs no CPU object.
void x86_dump_lapic_regs(const X86LapicDumpRegs &s, int cpu_index, bool x2apic, void *opaque,
                         fprintf_function cpu_fprintf)
{
    cpu_fprintf(opaque, "dumping local APIC state for CPU %-2u\n\n", unsigned(cpu_index));
    for (int i = 0; i < 6; i++) {
        dump_lvt(opaque, cpu_fprintf, i, s.lvt[i]);
    }
    const uint32_t dcr = s.divide_conf & 0xf;
    // The divider code is bits 0, 1 and 3 of DCR, with bit 3 moved down to bit 2. Codes 0 to 6
    // divide by 2 to 128, and 7 divides by 1: DCR 0xa gives code 6 and 128, DCR 0xb gives code 7
    // and 1.
    const uint32_t v = (dcr & 3) | ((dcr & 8) >> 1);
    cpu_fprintf(opaque, "Timer\t DCR=0x%x (divide by %u) initial_count = %u\n", dcr,
                v == 7 ? 1u : 2u << v, s.initial_count);
    cpu_fprintf(opaque, "SPIV\t 0x%08x APIC %s, focus=%s, spurious vec %u\n", s.spurious_vec,
                (s.spurious_vec & (1u << 8)) ? "enabled" : "disabled",
                (s.spurious_vec & (1u << 9)) ? "on" : "off", s.spurious_vec & 0xff);
    dump_icr(opaque, cpu_fprintf, s, x2apic);
    cpu_fprintf(opaque, "ESR\t 0x%08x\n", s.esr);
    dump_vectors(opaque, cpu_fprintf, "ISR", s.isr, s.tmr);
    dump_vectors(opaque, cpu_fprintf, "IRR", s.irr, s.tmr);
    cpu_fprintf(opaque, "\nAPR 0x%02x TPR 0x%02x DFR 0x%02x LDR 0x%02x", s.arb_id, s.tpr,
                s.dest_mode, s.log_dest);
    // Only the cluster model splits the logical id into nibbles: LDR 0x21 is cluster 2, id 1.
    if (s.dest_mode == DFR_CLUSTER) {
        cpu_fprintf(opaque, "(cluster %u: id %u)", unsigned(s.log_dest >> 4),
                    unsigned(s.log_dest & 0xf));
    }
    cpu_fprintf(opaque, " PPR 0x%02x\n", s.ppr);
}

void x86_cpu_dump_local_apic_state(CPUState *cs, void *opaque, fprintf_function cpu_fprintf,
                                   int flags)
{
    X86CPU *cpu = reinterpret_cast<X86CPU *>(cs);
    X86LapicDumpRegs regs{};
    // The pointer is tested first, so a CPU without a local APIC never reaches the register read.
    // Either failure prints the message and nothing else.
    if (!cpu->lapic || !apic_get_dump_regs(cpu->lapic, &regs)) {
        cpu_fprintf(opaque, "local apic state not available\n");
        return;
    }
    const bool x2apic = (cpu->env.features[FEAT_1_ECX] & CPUID_EXT_X2APIC) != 0;
    x86_dump_lapic_regs(regs, cs->cpu_index, x2apic, opaque, cpu_fprintf);
}
