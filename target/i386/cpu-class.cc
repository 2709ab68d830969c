// The x86 CPU's class operations: the architectural reset, the small
// operations the generic CPU layer calls (pending work, program counter,
// paging, address-space choice, crash record), and the table that ties
// them and those of the other target files to the generic CPU class.
#include "util/osdep.h"

#include "target/i386/cpu-object.h"

#include <atomic>
#include <cstring>

#include "exec/exec-all.h"
#include "hw/i386/apic.h"
#include "monitor/disas.h"
#include "target/i386/fpu-control.h"
#include "util/error.h"
#include "zapi-gen/zapi-types-run-state.h"

void tcg_x86_init();
void breakpoint_handler(CPUState *cs);

namespace {

// Maskable requests (HARD, POLL) count as work only with IF set. NMI, INIT, SIPI and MCE count
// whatever IF says, and an SMI counts unless the CPU is already in SMM, where it has to wait.
bool x86_cpu_has_work(CPUState *cs)
{
    CPUX86State *env = x86_cpu_env(cs);
    // One atomic load, so that the three tests below judge the same set of request bits even if
    // another thread raises one meanwhile.
    uint32_t req = std::atomic_ref<uint32_t>(cs->interrupt_request).load();
    return ((req & (CPU_INTERRUPT_HARD | CPU_INTERRUPT_POLL)) && (env->eflags & X86_EFLAGS_IF)) ||
           (req &
            (CPU_INTERRUPT_NMI | CPU_INTERRUPT_INIT | CPU_INTERRUPT_SIPI | CPU_INTERRUPT_MCE)) ||
           ((req & CPU_INTERRUPT_SMI) && !(env->hflags & X86_HFLAG_SMM));
}

// The generic layer passes 64 bits; EIP holds the low 32. CS base is not subtracted, so value is
// an offset within CS.
void x86_cpu_set_pc(CPUState *cs, uint64_t value)
{
    x86_cpu_env(cs)->eip = uint32_t(value);
}

void x86_cpu_synchronize_from_tb(CPUState *cs, TranslationBlock *tb)
{
    // tb->pc is a linear address and EIP an offset from the CS base: pc 0xfffffff0 with cs_base
    // 0xffff0000 gives eip 0xfff0.
    x86_cpu_env(cs)->eip = uint32_t(tb->pc - tb->cs_base);
}

int64_t x86_cpu_get_arch_id(CPUState *cs)
{
    return reinterpret_cast<X86CPU *>(cs)->apic_id;
}

bool x86_cpu_get_paging_enabled(const CPUState *cs)
{
    return (reinterpret_cast<const X86CPU *>(cs)->env.cr[0] & X86_CR0_PG) != 0;
}

// x86-64 mode for 64-bit code, i8086 for a 16-bit code segment, else
// i386.
void x86_disas_set_info(CPUState *cs, DisasInfo *info)
{
    const CPUX86State *env = &reinterpret_cast<X86CPU *>(cs)->env;
    if (env->hflags & X86_HFLAG_CODE64) {
        disas_set_x86_printer(info, bfd_mach_x86_64);
    } else if (env->hflags & X86_HFLAG_CODE32) {
        disas_set_x86_printer(info, bfd_mach_i386_i386);
    } else {
        disas_set_x86_printer(info, bfd_mach_i386_i8086);
    }
}

// Returns a heap copy, which the caller has to free.
char *x86_gdb_arch_name(CPUState *cs)
{
    return g_strdup("i386");
}

void x86_cpu_tcg_initialize()
{
    tcg_x86_init();
}

// The property defaults kept for CPUs of the KVM accelerator; none of this
// system's accelerators applies them, but older machine types edit them.
struct KvmDefault {
    const char *prop;
    const char *value;
};
// Deliberately not const: x86_cpu_change_kvm_default replaces values in place, for the whole
// process.
KvmDefault kvm_property_defaults[] = {
    {"kvmclock", "on"},       {"kvm-nopiodelay", "on"}, {"kvm-asyncpf", "on"},
    {"kvm-steal-time", "on"}, {"kvm-pv-eoi", "on"},     {"kvmclock-stable-bit", "on"},
    {"x2apic", "on"},         {"acpi", "off"},          {"monitor", "off"},
    {"svm", "off"},
};

} // namespace

void x86_cpu_change_kvm_default(const char *prop, const char *value)
{
    KvmDefault *pv = nullptr;
    for (KvmDefault &d : kvm_property_defaults) {
        if (strcmp(d.prop, prop) == 0) {
            pv = &d;
        }
    }
    // Only entries of the table may change.
    g_assert(pv);
    // Only the pointer is stored, so value must outlive the table; a string literal does.
    pv->value = value;
}

// Turns a model name into its QOM type name by appending the suffix, then looks that up. The
// result is null for a null model and for a name with no registered type.
ObjectClass *x86_cpu_class_by_name(const char *cpu_model)
{
    if (!cpu_model) {
        return nullptr;
    }
    g_autofree char *type = g_strdup_printf("%s" X86_CPU_TYPE_SUFFIX, cpu_model);
    return object_class_by_name(type);
}

// Returns null when the guest is not offered the crash MSRs; otherwise a newly allocated record
// that the caller owns, with the five parameters copied as they stand.
GuestPanicInformation *x86_cpu_get_crash_info(CPUState *cs)
{
    CPUX86State *env = x86_cpu_env(cs);
    // Bit 10: the crash MSRs are offered to the guest.
    if (!(env->features[FEAT_4000_0003_EDX] & (1u << 10))) {
        return nullptr;
    }
    GuestPanicInformation *panic_info = g_new0(GuestPanicInformation, 1);
    panic_info->type = GUEST_PANIC_INFORMATION_TYPE_HYPER_V;
    panic_info->u.hyper_v.arg1 = env->msr_hv_crash_params[0];
    panic_info->u.hyper_v.arg2 = env->msr_hv_crash_params[1];
    panic_info->u.hyper_v.arg3 = env->msr_hv_crash_params[2];
    panic_info->u.hyper_v.arg4 = env->msr_hv_crash_params[3];
    panic_info->u.hyper_v.arg5 = env->msr_hv_crash_params[4];
    return panic_info;
}

// Reads the BSP bit from the APIC base, so during reset the answer holds only after
// apic_designate_bsp has run.
bool cpu_is_bootstrap_processor(X86CPU *cpu)
{
    return (cpu_get_apic_base(cpu->lapic) & MSR_IA32_APICBASE_BSP) != 0;
}

// The parent's reset runs first, then the bulk clear, then the fields whose reset value is not
// zero. A nonzero value set before the clear would be lost if its field lies in the cleared range.
void x86_cpu_reset(CPUState *cs)
{
    X86CPU *cpu = reinterpret_cast<X86CPU *>(cs);
    CPUX86State *env = &cpu->env;
    X86CPUClass *xcc = X86_CPU_GET_CLASS(cs);
    if (xcc->parent_reset) {
        xcc->parent_reset(cs);
    }

    // Everything from regs through nmi_pending; the CPUID configuration,
    // the MTRRs and the machine-check registers lie after it.
    memset(static_cast<void *>(env), 0, offsetof(CPUX86State, tlb_pad));
    // Zero is a valid vector (divide error), so "no exception" needs -1. The same goes for
    // interrupt_injected and exception_injected below.
    env->old_exception = -1;
    env->hflags2 |= X86_HFLAG2_GIF;
    cpu_x86_update_cr0(env, 0x60000010);
    // All ones: no address bit is masked, so A20 starts enabled and the dump shows A20=1.
    env->a20_mask = -1;
    env->smbase = 0x30000;
    env->msr_smi_count = 0;

    env->idt.limit = 0xffff;
    env->gdt.limit = 0xffff;
    env->ldt.limit = 0xffff;
    // System types 2 and 11 are an LDT and a busy 32-bit TSS; the register dump names them "LDT"
    // and "TSS32-busy".
    env->ldt.flags = X86_DESC_P_MASK | (2 << X86_DESC_TYPE_SHIFT);
    env->tr.limit = 0xffff;
    env->tr.flags = X86_DESC_P_MASK | (11 << X86_DESC_TYPE_SHIFT);

    constexpr uint32_t code_flags =
        X86_DESC_P_MASK | X86_DESC_S_MASK | X86_DESC_CS_MASK | X86_DESC_R_MASK | X86_DESC_A_MASK;
    constexpr uint32_t data_flags =
        X86_DESC_P_MASK | X86_DESC_S_MASK | X86_DESC_W_MASK | X86_DESC_A_MASK;
    // The base is not selector * 16, which would be 0xf0000. With eip 0xfff0 the first fetch is at
    // 0xffff0000 + 0xfff0 = 0xfffffff0, and this base lasts until CS is next loaded.
    x86_load_segment_cache(env, R_CS, 0xf000, 0xffff0000, 0xffff, code_flags);
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS}) {
        x86_load_segment_cache(env, seg, 0, 0, 0xffff, data_flags);
    }

    env->eip = 0xfff0;
    // EDX carries the CPU signature at reset. cpuid_version is still valid here because it belongs
    // to the CPUID configuration, which the clear leaves alone.
    env->regs[R_EDX] = env->cpuid_version;
    env->eflags = X86_EFLAGS_FIXED;

    // A tag of 1 marks the register empty; the zeros left by the clear would mean eight valid
    // registers.
    for (uint8_t &tag : env->fptags) {
        tag = 1;
    }
    env->fpuc = 0x37f;
    // Has to follow the store to fpuc, as does cpu_x86_apply_mxcsr the store to mxcsr: each takes
    // its input from env.
    cpu_x86_apply_fpu_control(env);
    env->mxcsr = 0x1f80;
    cpu_x86_apply_mxcsr(env);
    env->xstate_bv = 0;

    env->pat = 0x0007040600070406ull;
    env->msr_ia32_misc_enable = MSR_IA32_MISC_ENABLE_DEFAULT;

    memset(env->dr, 0, sizeof(env->dr));
    env->dr[6] = X86_DR6_FIXED_1;
    env->dr[7] = X86_DR7_FIXED_1;
    // DR7 no longer enables anything, so the breakpoints and watchpoints owned by the CPU go too.
    // Those with other owners, such as a debugger's, stay.
    cpu_breakpoint_remove_all(cs, BP_CPU_OWNED);
    cpu_watchpoint_remove_all(cs, BP_CPU_OWNED);

    env->xcr0 = XSTATE_FP_MASK;
    cpu_x86_update_cr4(env, 0);

    // The MTRRs lie beyond the range of the bulk clear, so they are reset by hand.
    env->mtrr_deftype = 0;
    memset(env->mtrr_var, 0, sizeof(env->mtrr_var));
    memset(env->mtrr_fixed, 0, sizeof(env->mtrr_fixed));

    env->interrupt_injected = -1;
    env->exception_injected = -1;
    env->nmi_injected = 0;

    // CPU 0 becomes the bootstrap processor and starts running; the others start halted. The
    // designation must come first, because the next line reads the BSP bit back.
    apic_designate_bsp(cpu->lapic, cs->cpu_index == 0);
    std::atomic_ref(cs->halted).store(!cpu_is_bootstrap_processor(cpu), std::memory_order_relaxed);
}

// The inherited reset is saved before it is replaced, so that x86_cpu_reset can chain to it. Run
// this once per class: a second call would save x86_cpu_reset as its own parent, and reset would
// recurse without end.
void x86_cpu_install_class_ops(X86CPUClass *xcc)
{
    CPUClass *cc = &xcc->parent_class;
    cc->class_by_name = x86_cpu_class_by_name;
    cc->parse_features = x86_cpu_parse_featurestr;
    xcc->parent_reset = cc->reset;
    cc->reset = x86_cpu_reset;
    cc->reset_dump_flags = CPU_DUMP_FPU | CPU_DUMP_CCOP;
    cc->has_work = x86_cpu_has_work;
    cc->do_interrupt = x86_cpu_do_interrupt;
    cc->dump_state = x86_cpu_dump_state;
    cc->get_crash_info = x86_cpu_get_crash_info;
    cc->get_arch_id = x86_cpu_get_arch_id;
    cc->get_paging_enabled = x86_cpu_get_paging_enabled;
    cc->get_memory_mapping = x86_cpu_get_memory_mapping;
    cc->set_pc = x86_cpu_set_pc;
    cc->synchronize_from_tb = x86_cpu_synchronize_from_tb;
    cc->get_phys_page_debug = x86_cpu_get_phys_page_debug;
    cc->asidx_from_attrs = x86_asidx_from_attrs;
    cc->gdb_read_register = x86_cpu_gdb_read_register;
    cc->gdb_write_register = x86_cpu_gdb_write_register;
    cc->debug_excp_handler = breakpoint_handler;
    cc->write_elf64_note = x86_cpu_write_elf64_note;
    cc->write_elf64_zyvanote = x86_cpu_write_elf64_zyvanote;
    cc->write_elf32_note = x86_cpu_write_elf32_note;
    cc->write_elf32_zyvanote = x86_cpu_write_elf32_zyvanote;
    cc->vmsd = &vmstate_x86_cpu;
    cc->gdb_core_xml_file = "i386-32bit.xml";
    cc->gdb_arch_name = x86_gdb_arch_name;
    cc->disas_set_info = x86_disas_set_info;
    cc->cpu_exec_enter = x86_cpu_exec_enter;
    cc->cpu_exec_exit = x86_cpu_exec_exit;
    cc->cpu_exec_interrupt = x86_cpu_exec_interrupt;
    cc->cpu_exec_init = x86_cpu_exec_init;
    cc->tcg_initialize = x86_cpu_tcg_initialize;
    // Must agree with the register numbering of the XML description and of the two gdb register
    // callbacks.
    cc->gdb_num_core_regs = 41;
}
