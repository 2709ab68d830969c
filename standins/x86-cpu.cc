// Stand-in for the x86 CPU object: the "i386-cpu" type and one type per
// built-in model, creating a vCPU of a model, its architectural reset and
// the class operations that the execution loop calls.  Replaced by the
// CPU-object subsystem (properties, the -cpu feature string, the model
// queries, the local APIC and the SMM address space).
#include "util/osdep.h"

#include "standins/x86-cpu.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "exec/cpu-exec.h"
#include "exec/exec-all.h"
#include "exec/memory.h"
#include "hw/zdev-core.h"
#include "standins/x86-apic.h"
#include "target/i386/cpu-models.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"

// The class operations that other parts of the target provide: interrupt
// delivery, the translator's set-up and the debug-register handler.
void x86_cpu_do_interrupt(CPUState *cs);
// x86_cpu_common_class_init installs this as the cpu_exec_interrupt hook. x86_cpu_has_work answers
// the cheaper question of whether a pending request is deliverable at all.
bool x86_cpu_exec_interrupt(CPUState *cs, int interrupt_request);
void tcg_x86_init();
void breakpoint_handler(CPUState *cs);

namespace {

// Per-type data of the x86 CPU classes. parent_class has to stay the first member, because the
// class init functions below reinterpret_cast an ObjectClass pointer straight to this struct.
struct X86CPUClass {
    CPUClass parent_class;
    // The model of a model type; null for "i386-cpu", "max" and "base".
    const X86CPUModelDef *model;
    // Set to 9 for "max" and 8 for "base"; the init function of the model types leaves it alone.
    int ordering;
    // Set for the model types and for "base", but not for "max", whose feature set follows the
    // host.
    bool migration_safe;
    bool static_model;
    // Looked at by x86_cpu_initfn only when model is null, so a type with both set would be built
    // from its model.
    bool is_max;
    const char *description;
    // The hooks found in the class before x86_cpu_common_class_init replaced them. The x86
    // versions chain to them and accept null.
    DeviceRealize *parent_realize;
    DeviceUnrealize *parent_unrealize;
    void (*parent_reset)(CPUState *cpu);
};

X86CPUClass *x86_cpu_get_class(Object *obj)
{
    return OBJECT_GET_CLASS(X86CPUClass, obj, TYPE_X86_CPU);
}

// Unchecked cast, unlike X86_CPU(). It holds only while the CPUState is the first member of
// X86CPU.
X86CPU *x86_of(CPUState *cs)
{
    return reinterpret_cast<X86CPU *>(cs);
}

// Decides whether a pending request can be acted on now. A hard interrupt with IF clear gives
// false, while an NMI, INIT, startup IPI or machine check gives true whatever IF says. An SMI
// counts only outside SMM, since it cannot nest. The request word is loaded once, so all three
// tests see the same set of bits.
bool x86_cpu_has_work(CPUState *cs)
{
    CPUX86State *env = x86_cpu_env(cs);
    uint32_t req = std::atomic_ref<uint32_t>(cs->interrupt_request).load();
    return ((req & (CPU_INTERRUPT_HARD | CPU_INTERRUPT_POLL)) && (env->eflags & X86_EFLAGS_IF)) ||
           (req &
            (CPU_INTERRUPT_NMI | CPU_INTERRUPT_INIT | CPU_INTERRUPT_SIPI | CPU_INTERRUPT_MCE)) ||
           ((req & CPU_INTERRUPT_SMI) && !(env->hflags & X86_HFLAG_SMM));
}

// The value is taken as an offset into the code segment, not as a linear address: no CS base is
// subtracted. Bits above 31 are cut off, so 0x100001000 sets EIP to 0x1000.
void x86_cpu_set_pc(CPUState *cs, uint64_t value)
{
    x86_cpu_env(cs)->eip = uint32_t(value);
}

// A block records its linear start address, and EIP is relative to the CS base. For the block at
// the reset vector this is 0xfffffff0 - 0xffff0000 = 0xfff0, the EIP that x86_cpu_reset loads.
void x86_cpu_synchronize_from_tb(CPUState *cs, TranslationBlock *tb)
{
    x86_cpu_env(cs)->eip = tb->pc - tb->cs_base;
}

// The architectural id is the APIC id that x86_cpu_new copied from its options, which need not
// equal cpu_index.
int64_t x86_cpu_get_arch_id(CPUState *cs)
{
    return x86_of(cs)->apic_id;
}

// Spells the cast out because x86_of takes a non-const CPUState.
bool x86_cpu_get_paging_enabled(const CPUState *cs)
{
    return (reinterpret_cast<const X86CPU *>(cs)->env.cr[0] & X86_CR0_PG) != 0;
}

// The debugger's page walk: the physical page of a linear address, or -1
// when an entry on the way is not present.  No permission checks, no
// accessed or dirty bits, never a fault.
hwaddr x86_cpu_get_phys_page_debug(CPUState *cs, uint64_t addr64)
{
    CPUX86State *env = x86_cpu_env(cs);
    uint32_t addr = uint32_t(addr64);
    // Sign-extended, so that bits above 31 of an entry survive it.
    const uint64_t a20 =
        (env->hflags & X86_HFLAG_SMM) ? ~uint64_t(0) : uint64_t(int64_t(env->a20_mask));
    // Each of the three paths below leaves a frame address with attribute bits in entry and the
    // size of its page in page_size. The return statement combines them in one way for all.
    uint64_t entry;
    uint64_t page_size;

    // With paging off a linear address is the physical one, apart from the A20 mask. If bit 20 of
    // the mask is clear, address 0x100000 wraps to 0.
    if (!(env->cr[0] & X86_CR0_PG)) {
        entry = addr & a20;
        page_size = 4096;
    } else if (env->cr[4] & X86_CR4_PAE) {
        // Address bits 30-31 choose one of four 8-byte entries. Shifting by 27 instead of 30
        // multiplies the index by 8 in the same step: 0xc0000000 >> 27 is 0x18, the byte offset of
        // entry 3. The table is aligned to 32 bytes, hence the ~0x1f on CR3.
        uint32_t pdpe_addr = ((env->cr[3] & ~0x1fu) | ((addr >> 27) & 0x18)) & uint32_t(a20);
        uint64_t pdpe = x86_ldq_phys(cs, pdpe_addr);
        if (!(pdpe & X86_PG_PRESENT)) {
            return hwaddr(-1);
        }
        // Nine index bits times 8 bytes per entry: address 0x00600000 gives index 3 and byte
        // offset 24.
        uint32_t pde_addr =
            ((uint32_t(pdpe) & 0xfffff000) | (((addr >> 21) & 0x1ff) << 3)) & uint32_t(a20);
        uint64_t pde = x86_ldq_phys(cs, pde_addr);
        if (!(pde & X86_PG_PRESENT)) {
            return hwaddr(-1);
        }
        // Under PAE the size bit alone makes a 2 MiB page; CR4.PSE is not consulted, unlike in the
        // 32-bit walk below.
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
        // Without PAE the entries have 4 bytes and the tables 1024 of them. Shifting by 20 and
        // masking with 0xffc yields the index times 4: for 0x00c01000 that is 0xc, entry 3, and
        // the page-table step below gives 0x004, entry 1.
        uint32_t pde_addr = ((env->cr[3] & 0xfffff000) | ((addr >> 20) & 0xffc)) & uint32_t(a20);
        uint64_t pde = x86_ldl_phys(cs, pde_addr);
        if (!(pde & X86_PG_PRESENT)) {
            return hwaddr(-1);
        }
        // A 4 MiB page needs both the size bit of the entry and CR4.PSE. With CR4.PSE clear the
        // size bit is ignored and the entry is followed to a page table.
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
    // The masks strip the attribute bits at both ends of the entry, and the second term adds the 4
    // KiB page within a large page. A 4 MiB page at 0x00800000 and the address 0x00c01234 give
    // 0x00800000 | 0x1000 = 0x00801000. For a 4 KiB page the second term is 0. The result is
    // page-aligned, so a caller has to add the low 12 address bits itself.
    return (entry & ~(page_size - 1) & 0x000ffffffffff000ull) |
           ((addr & 0xfffff000) & (page_size - 1));
}

// Returns a heap copy, not the literal, so the string has to be released with g_free.
char *x86_gdb_arch_name(CPUState *cs)
{
    return g_strdup("i386");
}

void x86_cpu_tcg_initialize()
{
    tcg_x86_init();
}

// Indexed in step with env->segs, so the order has to follow the numbering of the R_ES to R_GS
// constants.
constexpr const char *seg_names[X86_NB_SEGS] = {"ES", "CS", "SS", "DS", "FS", "GS"};
// Indexed by the 4-bit type field of a system descriptor. The types that x86_cpu_reset loads, 2
// for the LDT and 11 for the task register, print as "LDT" and "TSS32-busy".
constexpr const char *sys_type_names[16] = {
    "Reserved",   "TSS16-avl",  "LDT",       "TSS16-busy", "CallGate16", "TaskGate",
    "IntGate16",  "TrapGate16", "Reserved",  "TSS32-avl",  "Reserved",   "TSS32-busy",
    "CallGate32", "Reserved",   "IntGate32", "TrapGate32",
};
// The same index in long mode, where the 16-bit and task-gate types no longer exist.
constexpr const char *sys_type_names64[16] = {
    "<hiword>",   "Reserved", "LDT",       "Reserved",   "Reserved", "Reserved",
    "Reserved",   "Reserved", "Reserved",  "TSS64-avl",  "Reserved", "TSS64-busy",
    "CallGate64", "Reserved", "IntGate64", "TrapGate64",
};
// Tested in the same flags word as CPU_DUMP_CCOP and CPU_DUMP_FPU, so it has to be a bit that
// neither of them uses.
constexpr int CPU_DUMP_CODE = 0x10000;

// Prints one segment register on a line of its own. The raw selector, base, limit and attribute
// bits always appear; the decoded part follows only in protected mode and for a present segment,
// since otherwise the attributes do not describe a descriptor in use.
void dump_seg(CPUX86State *env, void *opaque, fprintf_function cpu_fprintf, const char *name,
              const X86SegmentCache &sc)
{
    cpu_fprintf(opaque, "%-3s=%04x %08x %08x %08x", name, sc.selector, sc.base, sc.limit,
                sc.flags & 0x00ffff00);
    uint32_t f = sc.flags;
    if ((env->hflags & X86_HFLAG_PROTECTED) && (f & X86_DESC_P_MASK)) {
        cpu_fprintf(opaque, " DPL=%d ", int((f & X86_DESC_DPL_MASK) >> X86_DESC_DPL_SHIFT));
        // The S bit separates code and data segments from system descriptors, whose type field has
        // a different meaning and is looked up in the name tables instead.
        if (f & X86_DESC_S_MASK) {
            if (f & X86_DESC_CS_MASK) {
                // L is tested before B, so a 64-bit code segment is reported as CS64 whatever its
                // B bit says.
                cpu_fprintf(opaque, (f & X86_DESC_L_MASK)   ? "CS64"
                                    : (f & X86_DESC_B_MASK) ? "CS32"
                                                            : "CS16");
                cpu_fprintf(opaque, " [%c%c", (f & X86_DESC_C_MASK) ? 'C' : '-',
                            (f & X86_DESC_R_MASK) ? 'R' : '-');
            } else {
                // "DS  " is padded to the width of "DS16" so that the bracketed flags line up.
                cpu_fprintf(opaque, (f & X86_DESC_B_MASK) || (env->hflags & X86_HFLAG_LONG_MODE)
                                        ? "DS  "
                                        : "DS16");
                cpu_fprintf(opaque, " [%c%c", (f & X86_DESC_E_MASK) ? 'E' : '-',
                            (f & X86_DESC_W_MASK) ? 'W' : '-');
            }
            // Closes the bracket that either branch above has opened.
            cpu_fprintf(opaque, "%c]", (f & X86_DESC_A_MASK) ? 'A' : '-');
        } else {
            const char *const *names =
                (env->hflags & X86_HFLAG_LONG_MODE) ? sys_type_names64 : sys_type_names;
            cpu_fprintf(opaque, "%s", names[(f & X86_DESC_TYPE_MASK) >> X86_DESC_TYPE_SHIFT]);
        }
    }
    cpu_fprintf(opaque, "\n");
}

// The register dump of the "-d cpu" log and the monitor.
void x86_cpu_dump_state(CPUState *cs, void *opaque, fprintf_function cpu_fprintf, int flags)
{
    CPUX86State *env = x86_cpu_env(cs);
    // Taken through x86_compute_eflags and not straight from env->eflags, because the state of the
    // condition codes is held apart in cc_op, cc_src and cc_dst.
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
    // DR4 and DR5 are left out, as they are only aliases of DR6 and DR7, which follow.
    for (int i = 0; i < 4; i++) {
        cpu_fprintf(opaque, "DR%d=%08x ", i, env->dr[i]);
    }
    cpu_fprintf(opaque, "\nDR6=%08x DR7=%08x\n", env->dr[6], env->dr[7]);
    if (flags & CPU_DUMP_CCOP) {
        // An operation without a name is shown by number, such as "[57]". The buffer is declared
        // beside name because name may point to it until the print below; the longest text,
        // "[-2147483648]", takes 14 of its 16 bytes with the terminator.
        const char *name = cc_op_name(env->cc_op);
        char unnamed[16];
        if (!name) {
            snprintf(unnamed, sizeof(unnamed), "[%d]", env->cc_op);
            name = unnamed;
        }
        cpu_fprintf(opaque, "CCS=%08x CCD=%08x CCO=%-8s\n", env->cc_src, env->cc_dst, name);
    }
    cpu_fprintf(opaque, "EFER=%016llx\n", (unsigned long long)env->efer);
    if (flags & CPU_DUMP_FPU) {
        // Builds a one-bit-per-register tag byte in which 1 means in use, the inverse of fptags,
        // where 1 means empty. After a reset all eight tags are 1 and FTW prints as 00.
        unsigned fptag = 0;
        for (int i = 0; i < 8; i++) {
            fptag |= (env->fptags[i] == 0) << i;
        }
        // The top-of-stack number lives in fptop, not in fpus, so it is put into bits 11-13 of the
        // status word here. With fptop at 7 the inserted bits are 0x3800.
        cpu_fprintf(opaque, "FCW=%04x FSW=%04x [ST=%d] FTW=%02x MXCSR=%08x\n", env->fpuc,
                    (env->fpus & ~0x3800) | ((env->fptop & 7) << 11), int(env->fptop), fptag,
                    env->mxcsr);
        // Registers appear by their place in fpregs, not relative to the top of the stack, so FPR0
        // is ST(0) only while fptop is 0.
        for (int i = 0; i < 8; i++) {
            cpu_fprintf(opaque, "FPR%d=%016llx %04x%s", i,
                        (unsigned long long)env->fpregs[i].d.significand,
                        env->fpregs[i].d.sign_exponent, (i & 1) ? "\n" : " ");
        }
        int nb = (env->hflags & X86_HFLAG_CODE64) ? 16 : 8;
        for (int i = 0; i < nb && i < 8; i++) {
            const VectorRegister &x = env->xmm_regs[i];
            // The highest lane comes first, so that the four words read as one 128-bit number.
            cpu_fprintf(opaque, "XMM%02d=%08x%08x%08x%08x%s", i, x.l[3], x.l[2], x.l[1], x.l[0],
                        (i & 1) ? "\n" : " ");
        }
    }
    if (flags & CPU_DUMP_CODE) {
        uint32_t pc = env->segs[R_CS].base + env->eip;
        // Shows up to 20 bytes in front of the instruction, but does not go back past offset 0 of
        // the segment: with EIP at 5 the window begins 5 bytes earlier. The window is always 50
        // bytes long, so a smaller lead shows more of what follows.
        uint32_t before = std::min<uint32_t>(20, env->eip);
        cpu_fprintf(opaque, "Code=");
        for (uint32_t i = 0; i < 50; i++) {
            uint32_t a = pc - before + i;
            uint8_t byte;
            char text[3] = "??";
            if (cpu_memory_rw_debug(cs, a, &byte, 1, false) == 0) {
                snprintf(text, sizeof(text), "%02x", byte);
            }
            cpu_fprintf(opaque, "%s%s%s%s", i ? " " : "", a == pc ? "<" : "", text,
                        a == pc ? ">" : "");
        }
        cpu_fprintf(opaque, "\n");
    }
}

// Instance set-up, before any option is applied. The defaults go in first and the model's values
// over them; a "base" CPU has neither a model nor is_max and so keeps the plain defaults.
void x86_cpu_initfn(Object *obj)
{
    X86CPU *cpu = X86_CPU(obj);
    // Points into the same object, so the state is neither allocated nor freed separately.
    cpu->parent_obj.env_ptr = &cpu->env;
    x86_cpu_init_defaults(cpu);
    X86CPUClass *xcc = x86_cpu_get_class(obj);
    if (xcc->model) {
        x86_cpu_load_model(cpu, xcc->model);
    } else if (xcc->is_max) {
        x86_cpu_load_max(cpu);
    }
}

// Turns a configured CPU into a runnable one. The order matters: the feature words must be final
// before the APIC decision reads them, and the APIC must be set up before cpu_reset, because
// x86_cpu_reset uses cpu->lapic. A failure leaves at once with errp set and without undoing the
// earlier steps here.
void x86_cpu_realizefn(Device *dev, Error **errp)
{
    CPUState *cs = CPU(dev);
    X86CPU *cpu = X86_CPU(dev);
    X86CPUClass *xcc = x86_cpu_get_class(OBJECT(dev));
    Error *local_err = nullptr;

    // All ones is the mark of an id that nobody has set; x86_cpu_new assigns the real one before
    // it realizes the object.
    if (cpu->apic_id == 0xffffffff) {
        error_set_generic(errp, "apic-id property was not initialized properly");
        return;
    }
    if (!x86_cpu_realize_features(cpu, errp)) {
        return;
    }
    // Errors go through local_err because a caller may pass a null errp, which could not be tested
    // for failure afterwards.
    cpu_exec_realizefn(cs, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // A CPU whose model lacks the APIC feature still gets one when there is more than one logical
    // CPU: 1 core with 2 threads gives 2, and the processors need it to signal each other.
    if ((cpu->env.features[FEAT_1_EDX] & CPUID_APIC) || cs->nr_cores * cs->nr_threads > 1) {
        x86_cpu_apic_create(cpu, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    // Only a warning, printed once per process however many vCPUs are created; realization carries
    // on. The test is for any vendor other than Intel, not for AMD itself.
    if (!x86_cpu_vendor_is(&cpu->env, CPUID_VENDOR_INTEL) && cs->nr_threads > 1) {
        static std::once_flag warned;
        std::call_once(warned, [] {
            error_report("AMD CPU doesn't support hyperthreading. Please configure -smp "
                         "options properly.");
        });
    }
    x86_cpu_apic_realize(cpu, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    cpu_reset(cs);
    if (xcc->parent_realize) {
        xcc->parent_realize(dev, errp);
    }
}

void x86_cpu_unrealizefn(Device *dev, Error **errp)
{
    X86CPUClass *xcc = x86_cpu_get_class(OBJECT(dev));
    cpu_exec_unrealizefn(CPU(dev));
    if (xcc->parent_unrealize) {
        xcc->parent_unrealize(dev, errp);
    }
}

// The class of a -cpu model name: the type "<model>-i386-cpu".
ObjectClass *x86_cpu_class_by_name(const char *cpu_model)
{
    // The suffix is joined to the format by literal concatenation, so "max" becomes
    // "max-i386-cpu". g_autofree releases the string on either return.
    g_autofree char *type = g_strdup_printf("%s" X86_CPU_TYPE_SUFFIX, cpu_model);
    ObjectClass *oc = object_class_by_name(type);
    // The null test has to come first. The other two reject a type that is not an x86 CPU and one
    // that cannot be instantiated.
    if (!oc || !object_class_dynamic_cast(oc, TYPE_X86_CPU) || object_class_is_abstract(oc)) {
        return nullptr;
    }
    return oc;
}

// Fills in the hooks shared by the x86 CPU types; the init functions of the single types below
// only add their own description fields.
void x86_cpu_common_class_init(ObjectClass *oc, void *data)
{
    X86CPUClass *xcc = reinterpret_cast<X86CPUClass *>(oc);
    CPUClass *cc = CPU_CLASS(oc);
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(oc);

    // The inherited hooks must be saved before they are overwritten. The other way round
    // x86_cpu_realizefn would find itself in parent_realize and call itself without end; the same
    // goes for reset below.
    xcc->parent_realize = dc->realize;
    xcc->parent_unrealize = dc->unrealize;
    dc->realize = x86_cpu_realizefn;
    dc->unrealize = x86_cpu_unrealizefn;
    dc->user_creatable = true;

    cc->class_by_name = x86_cpu_class_by_name;
    xcc->parent_reset = cc->reset;
    cc->reset = x86_cpu_reset;
    cc->has_work = x86_cpu_has_work;
    cc->do_interrupt = x86_cpu_do_interrupt;
    cc->cpu_exec_interrupt = x86_cpu_exec_interrupt;
    cc->dump_state = x86_cpu_dump_state;
    cc->get_arch_id = x86_cpu_get_arch_id;
    cc->get_paging_enabled = x86_cpu_get_paging_enabled;
    cc->set_pc = x86_cpu_set_pc;
    cc->synchronize_from_tb = x86_cpu_synchronize_from_tb;
    cc->get_phys_page_debug = x86_cpu_get_phys_page_debug;
    cc->asidx_from_attrs = x86_asidx_from_attrs;
    cc->debug_excp_handler = breakpoint_handler;
    cc->gdb_core_xml_file = "i386-32bit.xml";
    cc->gdb_arch_name = x86_gdb_arch_name;
    cc->cpu_exec_enter = x86_cpu_exec_enter;
    cc->cpu_exec_exit = x86_cpu_exec_exit;
    cc->tcg_initialize = x86_cpu_tcg_initialize;
    cc->gdb_num_core_regs = 41;
}

// data is the class_data of the registration, a pointer to one entry of the model table. It is
// kept, not copied, so the table has to outlive the class.
void x86_cpu_cpudef_class_init(ObjectClass *oc, void *data)
{
    X86CPUClass *xcc = reinterpret_cast<X86CPUClass *>(oc);
    xcc->model = static_cast<const X86CPUModelDef *>(data);
    xcc->migration_safe = true;
}

// Leaves model null and sets is_max, which sends x86_cpu_initfn to x86_cpu_load_max.
void max_x86_cpu_class_init(ObjectClass *oc, void *data)
{
    X86CPUClass *xcc = reinterpret_cast<X86CPUClass *>(oc);
    xcc->ordering = 9;
    xcc->is_max = true;
    xcc->description = "Enables all features supported by the accelerator in the current host";
}

void x86_cpu_base_class_init(ObjectClass *oc, void *data)
{
    X86CPUClass *xcc = reinterpret_cast<X86CPUClass *>(oc);
    xcc->static_model = true;
    xcc->migration_safe = true;
    xcc->ordering = 8;
    xcc->description = "base CPU model type with no features enabled";
}

// Type names live as long as the process.
std::vector<std::string> &model_type_names()
{
    // Built on the first call, so the list is ready however early the registration runs.
    static std::vector<std::string> names;
    return names;
}

} // namespace

// Reached both through type_init and from x86_cpu_new; the once_flag makes the second call a
// no-op, so no type is registered twice.
void x86_cpu_types_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::span<const X86CPUModelDef> defs = x86_cpu_model_defs();
        std::vector<std::string> &names = model_type_names();
        names.reserve(defs.size());
        // All names are complete before the first c_str() is taken below. Adding strings later
        // could move them and leave registrations with dangling name pointers.
        for (const X86CPUModelDef &def : defs) {
            names.push_back(std::string(def.name) + X86_CPU_TYPE_SUFFIX);
        }
        // Static, so that the array handed to type_register_static_array remains valid after this
        // lambda returns.
        static std::vector<TypeRegistration> types;
        // The common parent of the types below. It is abstract, so a vCPU is always made from a
        // model type, "max" or "base"; those leave out the sizes and the instance initializer and
        // take them from here.
        types.push_back(TypeRegistration{
            .name = TYPE_X86_CPU,
            .parent = TYPE_CPU,
            .instance_size = sizeof(X86CPU),
            .instance_init = x86_cpu_initfn,
            .abstract = true,
            .class_size = sizeof(X86CPUClass),
            .class_init = x86_cpu_common_class_init,
        });
        // names and defs are parallel arrays: entry i of one belongs to entry i of the other. The
        // const_cast is only for the untyped class_data pointer; the class init function makes it
        // const again.
        for (size_t i = 0; i < defs.size(); i++) {
            types.push_back(TypeRegistration{
                .name = names[i].c_str(),
                .parent = TYPE_X86_CPU,
                .class_init = x86_cpu_cpudef_class_init,
                .class_data = const_cast<X86CPUModelDef *>(&defs[i]),
            });
        }
        types.push_back(TypeRegistration{
            .name = X86_CPU_TYPE_NAME("max"),
            .parent = TYPE_X86_CPU,
            .class_init = max_x86_cpu_class_init,
        });
        types.push_back(TypeRegistration{
            .name = X86_CPU_TYPE_NAME("base"),
            .parent = TYPE_X86_CPU,
            .class_init = x86_cpu_base_class_init,
        });
        type_register_static_array(types.data(), int(types.size()));
    });
}

type_init(x86_cpu_types_init)

    const char *const *x86_cpu_model_names()
{
    // Built once and shared by later calls, so callers must not free it. It covers the table of
    // built-in models only, not "max" and "base".
    static const std::vector<const char *> list = [] {
        std::vector<const char *> v;
        for (const X86CPUModelDef &def : x86_cpu_model_defs()) {
            v.push_back(def.name);
        }
        // The null entry marks the end, since the caller gets a bare pointer without a length.
        v.push_back(nullptr);
        return v;
    }();
    return list.data();
}

// Puts the vCPU into its power-on state. The parent's reset goes first, then the x86 state is
// zeroed, and after that only the fields whose reset value is not 0 or that need derived state
// updated have to be written.
void x86_cpu_reset(CPUState *cs)
{
    X86CPU *cpu = x86_of(cs);
    CPUX86State *env = &cpu->env;
    X86CPUClass *xcc = x86_cpu_get_class(OBJECT(cs));
    if (xcc->parent_reset) {
        xcc->parent_reset(cs);
    }

    // Clears everything declared before tlb_pad. A field that has to survive a reset must be
    // declared behind it; cpuid_version is one, as it is read further down to fill EDX.
    memset(static_cast<void *>(env), 0, offsetof(CPUX86State, tlb_pad));
    // -1 stands for no earlier exception, because 0 is a real vector, the divide error.
    env->old_exception = -1;
    env->hflags2 |= X86_HFLAG2_GIF;
    // PE and PG are clear in this value, so the CPU starts in real mode with paging off.
    cpu_x86_update_cr0(env, 0x60000010);
    // All bits set: the A20 line is open and no address bit is masked.
    env->a20_mask = -1;
    env->smbase = 0x30000;
    env->msr_smi_count = 0;

    env->idt.limit = 0xffff;
    env->gdt.limit = 0xffff;
    env->ldt.limit = 0xffff;
    // Type 2 is an LDT and type 11, used for the task register below, a busy 32-bit TSS; both are
    // marked present.
    env->ldt.flags = X86_DESC_P_MASK | (2 << X86_DESC_TYPE_SHIFT);
    env->tr.limit = 0xffff;
    env->tr.flags = X86_DESC_P_MASK | (11 << X86_DESC_TYPE_SHIFT);

    constexpr uint32_t code_flags =
        X86_DESC_P_MASK | X86_DESC_S_MASK | X86_DESC_CS_MASK | X86_DESC_R_MASK | X86_DESC_A_MASK;
    constexpr uint32_t data_flags =
        X86_DESC_P_MASK | X86_DESC_S_MASK | X86_DESC_W_MASK | X86_DESC_A_MASK;
    // The base is not the usual selector times 16, which would be 0xf0000. With EIP at 0xfff0 the
    // first fetch is at 0xfffffff0, just below 4 GiB, and this holds until CS is loaded again.
    x86_load_segment_cache(env, R_CS, 0xf000, 0xffff0000, 0xffff, code_flags);
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS}) {
        x86_load_segment_cache(env, seg, 0, 0, 0xffff, data_flags);
    }

    env->eip = 0xfff0;
    // The CPU hands its version to the first code it runs in EDX.
    env->regs[R_EDX] = env->cpuid_version;
    env->eflags = X86_EFLAGS_FIXED;

    // 1 marks an x87 register as empty, so this cannot be left to the memset above.
    for (uint8_t &tag : env->fptags) {
        tag = 1;
    }
    // Control word 0x37f: every exception masked, 64-bit precision,
    // rounding to nearest.
    env->fpuc = 0x37f;
    // The rounding mode and precision of the control word, in the form the floating-point code
    // reads. They have to agree with fpuc; 80 is the width of the whole extended format, whose
    // significand has the 64 bits.
    env->fpu_float_status.rounding_mode = float_round_nearest_even;
    env->fpu_float_status.extended_rounding_precision = 80;
    env->mxcsr = 0x1f80;
    env->xstate_bv = 0;

    env->pat = 0x0007040600070406ull;
    env->msr_ia32_misc_enable = MSR_IA32_MISC_ENABLE_DEFAULT;

    memset(env->dr, 0, sizeof(env->dr));
    env->dr[6] = X86_DR6_FIXED_1;
    env->dr[7] = X86_DR7_FIXED_1;
    // Removes only the breakpoints and watchpoints that the guest set through the debug registers
    // just cleared. Those of an attached debugger stay in place.
    cpu_breakpoint_remove_all(cs, BP_CPU_OWNED);
    cpu_watchpoint_remove_all(cs, BP_CPU_OWNED);

    // Only the x87 state component is enabled; the guest has to turn on the others itself.
    env->xcr0 = XSTATE_FP_MASK;
    cpu_x86_update_cr4(env, 0);

    env->mtrr_deftype = 0;
    memset(env->mtrr_var, 0, sizeof(env->mtrr_var));
    memset(env->mtrr_fixed, 0, sizeof(env->mtrr_fixed));

    // Again -1 means nothing pending, as 0 is a valid vector, while nmi_injected is a plain flag.
    env->interrupt_injected = -1;
    env->exception_injected = -1;
    env->nmi_injected = 0;

    // The vCPU with index 0 becomes the bootstrap processor. The next line reads that role back
    // from the APIC base, so the two must stay in this order: vCPU 0 runs, the others start halted
    // and wait for a startup IPI.
    apic_designate_bsp(cpu->lapic, cs->cpu_index == 0);
    cs->halted = !(cpu_get_apic_base(cpu->lapic) & MSR_IA32_APICBASE_BSP);
}

// Creates, configures and realizes a vCPU of the named model. On failure it returns null with errp
// set and keeps no reference to the object.
X86CPU *x86_cpu_new(const char *model, MemoryRegion *root, Error **errp,
                    const X86CPUOptions &options)
{
    x86_cpu_types_init();
    ObjectClass *oc = x86_cpu_class_by_name(model);
    if (!oc) {
        error_set_generic(errp, "unable to find CPU model '%s'", model);
        return nullptr;
    }
    Object *obj = object_new(object_class_get_name(oc));
    CPUState *cs = CPU(obj);
    X86CPU *cpu = X86_CPU(obj);
    // These have to be in place before "realized" is set, because x86_cpu_realizefn reads the core
    // and thread counts and refuses an unset APIC id.
    cs->nr_cores = options.nr_cores;
    cs->nr_threads = options.nr_threads;
    cpu->apic_id = options.apic_id;
    // One address space: SMM accesses go to system memory as well.
    cs->num_ases = 1;
    Error *local_err = nullptr;
    // Setting this property is what runs x86_cpu_realizefn.
    object_property_set_bool(obj, true, "realized", &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        object_unref(obj);
        return nullptr;
    }
    // Gives up the reference from object_new. From here on the parent's reference keeps the CPU
    // alive, and the caller gets a borrowed pointer to end with x86_cpu_delete, not with
    // object_unref.
    object_unref(obj);
    cpu_address_space_init(cs, 0, "cpu-memory", root);
    return cpu;
}

// Counterpart of x86_cpu_new: detaching the object drops the parent's reference, so the pointer
// must not be used afterwards.
void x86_cpu_delete(X86CPU *cpu)
{
    object_unparent(OBJECT(cpu));
}
