// System-instruction helpers: port I/O, INTO, CPUID, control registers,
// LMSW, INVLPG, the time-stamp and performance counters, the
// model-specific registers, HLT, MONITOR, MWAIT, PAUSE, the debugger exit,
// protection keys and the CR4 feature test.
//
// Each SVM intercept check does nothing outside an SVM guest.  Faults that
// pass a host return address restore the state of the instruction; the
// others rely on the translator having stored EIP before the call.
#include "util/osdep.h"

#include <atomic>

#include "excp-helper.h"
#include "exec/address-spaces.h"
#include "exec/cpu-exec.h"
#include "exec/cputlb.h"
#include "exec/memory.h"
#include "hw/core/cpu.h"
#include "hw/i386/pc.h"
#include "hw/i386/apic.h"
#include "target/i386/cpu.h"
#include "target/i386/helper.h"
#include "target/i386/svm.h"
#include "util/log.h"
#include "util/main-loop.h"

namespace {

// SVM exit codes of the instructions checked here.
constexpr uint32_t SVM_EXIT_READ_CR0 = 0x000;
// The register number is added to this base, so a write to CR4 is checked as 0x014. Reads work the
// same way from 0x000.
constexpr uint32_t SVM_EXIT_WRITE_CR0 = 0x010;
constexpr uint32_t SVM_EXIT_RDTSC = 0x06e;
constexpr uint32_t SVM_EXIT_RDPMC = 0x06f;
constexpr uint32_t SVM_EXIT_PAUSE = 0x077;
constexpr uint32_t SVM_EXIT_HLT = 0x078;
constexpr uint32_t SVM_EXIT_INVLPG = 0x079;
constexpr uint32_t SVM_EXIT_MONITOR = 0x08a;
constexpr uint32_t SVM_EXIT_MWAIT = 0x08b;

// Port accesses carry only the secure bit, set in SMM, so that chipset
// devices can tell SMM accesses apart.
MemTxAttrs io_attrs(const CPUX86State *env)
{
    MemTxAttrs attrs{};
    attrs.secure = (env->hflags & X86_HFLAG_SMM) != 0;
    return attrs;
}

// Does not return: cpu_loop_exit unwinds out of the helper to the CPU loop. EIP must already point
// at the instruction to resume with when this is called.
ZYVA_NORETURN void x86_halt_cpu(CPUX86State *env)
{
    CPUState *cs = x86_env_cpu(env);
    // An STI directly before HLT leaves the interrupt shadow set. Left in place, it would hold
    // back the very interrupt that is meant to wake the CPU.
    env->hflags &= ~X86_HFLAG_IRQ_SHADOW;
    // Read by other threads while this one runs on.
    std::atomic_ref(cs->halted).store(1, std::memory_order_relaxed);
    cs->exception_index = EXCP_HLT;
    cpu_loop_exit(cs);
}

// Gives other vCPUs and the main loop their turn.
ZYVA_NORETURN void x86_yield_cpu(CPUX86State *env)
{
    CPUState *cs = x86_env_cpu(env);
    // The exit reason has to be stored first, because cpu_loop_exit does not come back. Unlike
    // x86_halt_cpu, this leaves cs->halted alone, so the vCPU stays runnable.
    cs->exception_index = EXCP_INTERRUPT;
    cpu_loop_exit(cs);
}

} // namespace

// ---- Port I/O ----

void helper_outb(CPUX86State *env, uint32_t port, uint32_t data)
{
    // The mask drops what the guest register holds above the operand: 0x1234 goes out as 0x34. The
    // null result pointer discards the bus status, so a failed port write raises nothing in the
    // guest.
    address_space_stb(&address_space_io, port, data & 0xff, io_attrs(env), nullptr);
}

void helper_outw(CPUX86State *env, uint32_t port, uint32_t data)
{
    address_space_stw(&address_space_io, port, data & 0xffff, io_attrs(env), nullptr);
}

void helper_outl(CPUX86State *env, uint32_t port, uint32_t data)
{
    address_space_stl(&address_space_io, port, data, io_attrs(env), nullptr);
}

uint32_t helper_inb(CPUX86State *env, uint32_t port)
{
    // The bus status is discarded here too, so the guest gets whatever value the load returns and
    // no fault.
    return address_space_ldub(&address_space_io, port, io_attrs(env), nullptr);
}

uint32_t helper_inw(CPUX86State *env, uint32_t port)
{
    return address_space_lduw(&address_space_io, port, io_attrs(env), nullptr);
}

uint32_t helper_inl(CPUX86State *env, uint32_t port)
{
    return address_space_ldl(&address_space_io, port, io_attrs(env), nullptr);
}

// ---- INTO, CPUID ----

void helper_into(CPUX86State *env, int32_t next_eip_addend)
{
    // OF may still be pending in the lazy condition-code state, so the flags are computed from
    // cc_op instead of being read from eflags. With OF clear, execution simply goes on.
    if (cpu_x86_compute_arith_flags(env, env->cc_op) & X86_EFLAGS_OF) {
        // INTO is a software interrupt, whose return address is the following instruction; the
        // addend carries the distance to it.
        x86_raise_event(env, X86_EXCP_OF, 1, 0, next_eip_addend);
    }
}

void helper_cpuid(CPUX86State *env)
{
    // The intercept comes before any register is written, so an exit to the hypervisor leaves the
    // guest's registers as they were.
    cpu_svm_check_intercept(env, SVM_EXIT_CPUID, 0, GETPC());
    uint32_t eax, ebx, ecx, edx;
    // EAX selects the leaf and ECX the subleaf. Both are outputs as well, so the results are
    // collected in locals and stored after the call.
    cpu_x86_cpuid(env, env->regs[R_EAX], env->regs[R_ECX], &eax, &ebx, &ecx, &edx);
    env->regs[R_EAX] = eax;
    env->regs[R_EBX] = ebx;
    env->regs[R_ECX] = ecx;
    env->regs[R_EDX] = edx;
}

// ---- Control registers ----

uint32_t helper_read_crN(CPUX86State *env, int32_t reg)
{
    cpu_svm_check_intercept(env, SVM_EXIT_READ_CR0 + uint32_t(reg), 0, GETPC());
    if (reg == 8) {
        // With virtual interrupts on, CR8 is the guest's own v_tpr; the real local APIC is not
        // consulted.
        if (env->hflags2 & X86_HFLAG2_VIRTUAL_INTR) {
            return env->v_tpr;
        }
        return cpu_get_apic_tpr(x86_env_get_cpu(env)->lapic);
    }
    // The translator passes only 0, 2, 3, 4 and 8.
    if (reg < 0 || reg > 4) {
        return 0;
    }
    return env->cr[reg];
}

namespace {

// Shared by MOV to a control register and LMSW. The return address is a parameter because GETPC()
// is only right in the helper that generated code calls directly.
void write_crN(CPUX86State *env, int32_t reg, uint32_t value, uintptr_t retaddr)
{
    cpu_svm_check_intercept(env, SVM_EXIT_WRITE_CR0 + uint32_t(reg), 0, retaddr);
    switch (reg) {
    case 0:
        // CR0, CR3 and CR4 go through update functions, since paging and mode state depends on
        // them; a bare store into env->cr would leave that state behind.
        cpu_x86_update_cr0(env, value);
        break;
    case 3:
        cpu_x86_update_cr3(env, value);
        break;
    case 4:
        cpu_x86_update_cr4(env, value);
        break;
    case 8:
        // The APIC is device state shared with other threads, so the write needs the iothread
        // lock. With virtual interrupts on, the real APIC is left alone and no lock is taken.
        if (!(env->hflags2 & X86_HFLAG2_VIRTUAL_INTR)) {
            zyva_mutex_lock_iothread();
            cpu_set_apic_tpr(x86_env_get_cpu(env)->lapic, uint8_t(value));
            zyva_mutex_unlock_iothread();
        }
        // Updated in both modes, and only four bits are kept: writing 0x1f stores 0xf.
        env->v_tpr = value & 0xf;
        break;
    default:
        // Of the valid indexes only 1 and 2 get here, as plain stores. The range check keeps any
        // other number from indexing outside the array.
        if (reg >= 0 && reg <= 4) {
            env->cr[reg] = value;
        }
        break;
    }
}

} // namespace

void helper_write_crN(CPUX86State *env, int32_t reg, uint32_t value)
{
    write_crN(env, reg, value, GETPC());
}

// MP, EM and TS are replaced; PE can be set but not cleared.  The write-CR0
// intercept applies.
void helper_lmsw(CPUX86State *env, uint32_t value)
{
    // PE survives because ~0xe keeps bit 0 of the old value. For example, old low bits 0xb (PE,
    // MP, TS) with operand 0x4 give 0x1 | 0x4 = 0x5: PE stays, EM is set, MP and TS are cleared.
    // The bits above the low four are unchanged.
    write_crN(env, 0, (env->cr[0] & ~0xeu) | (value & 0xf), GETPC());
}

void helper_invlpg(CPUX86State *env, uint32_t addr)
{
    // An intercepted INVLPG exits here, before the flush; otherwise just the page holding addr is
    // dropped, on this vCPU.
    cpu_svm_check_intercept(env, SVM_EXIT_INVLPG, 0, GETPC());
    tlb_flush_page(x86_env_cpu(env), addr);
}

// ---- Counters ----

namespace {

// Common part of RDTSC and RDTSCP. It can leave through a fault or an intercept, so callers must
// do their own register writes after it returns.
void rdtsc(CPUX86State *env, uintptr_t retaddr)
{
    // The privilege check precedes the intercept: with TSD set, code outside ring 0 gets the fault
    // even when the hypervisor intercepts RDTSC.
    if ((env->cr[4] & X86_CR4_TSD) && x86_cpl(env) != 0) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, retaddr);
    }
    cpu_svm_check_intercept(env, SVM_EXIT_RDTSC, 0, retaddr);
    // tsc_offset shifts the time an SVM guest sees. The 64-bit sum is then split, so 0x100000005
    // gives EDX = 1 and EAX = 5.
    uint64_t val = pc_cpu_get_tsc(env) + env->tsc_offset;
    env->regs[R_EAX] = uint32_t(val);
    env->regs[R_EDX] = uint32_t(val >> 32);
}

} // namespace

void helper_rdtsc(CPUX86State *env)
{
    rdtsc(env, GETPC());
}

void helper_rdtscp(CPUX86State *env)
{
    rdtsc(env, GETPC());
    // Reached only when the counter read went through, so a fault or an intercept leaves ECX
    // unchanged.
    env->regs[R_ECX] = uint32_t(env->tsc_aux);
}

// Performance counters are not provided.
void helper_rdpmc(CPUX86State *env)
{
    // With PCE clear, only ring 0 may go on. Even a permitted RDPMC ends in the undefined-opcode
    // fault below, after the intercept check and the log line.
    if (!(env->cr[4] & X86_CR4_PCE) && x86_cpl(env) != 0) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, GETPC());
    }
    cpu_svm_check_intercept(env, SVM_EXIT_RDPMC, 0, GETPC());
    if (zyva_log_mask_has(LOG_UNIMP)) {
        zyva_log("x86: unimplemented rdpmc\n");
    }
    x86_raise_exception_err(env, X86_EXCP_UD, 0);
}

// ---- Model-specific registers ----
//
// MSRs not listed read as 0 and ignore writes; no MSR access faults.

namespace {

// The machine-check bank words that MSR 0x400 + k reaches: k below four
// times the bank count of mcg_cap, and never past the array, whatever
// count a loaded saved state put there.
bool mce_bank_word(const CPUX86State *env, uint32_t msr, uint32_t *k)
{
    // Lower numbers are turned away first so that the subtraction cannot wrap.
    if (msr < MSR_MC0_CTL) {
        return false;
    }
    // Each bank has four words, so index 5 is word 1 of bank 1. With a bank count of 10 the limit
    // is 40, and index 40 is refused.
    uint32_t index = msr - MSR_MC0_CTL;
    uint32_t limit = 4 * uint32_t(env->mcg_cap & 0xff);
    if (index >= limit || index >= uint32_t(MCE_BANKS_WORDS)) {
        return false;
    }
    *k = index;
    return true;
}

// The EFER bits that the CPU model supports.
uint64_t efer_writable(const CPUX86State *env)
{
    // LMA is not among the bits collected here, so a guest write through helper_wrmsr cannot
    // change it.
    uint64_t mask = 0;
    uint32_t ext_edx = env->features[FEAT_8000_0001_EDX];
    uint32_t ext_ecx = env->features[FEAT_8000_0001_ECX];
    if (ext_edx & CPUID_EXT2_SYSCALL) {
        mask |= X86_EFER_SCE;
    }
    if (ext_edx & CPUID_EXT2_LM) {
        mask |= X86_EFER_LME;
    }
    if (ext_edx & CPUID_EXT2_NX) {
        mask |= X86_EFER_NXE;
    }
    if (ext_ecx & CPUID_EXT3_SVM) {
        mask |= X86_EFER_SVME;
    }
    if (ext_edx & CPUID_EXT2_FFXSR) {
        mask |= X86_EFER_FFXSR;
    }
    return mask;
}

// A control word takes only 0 or all ones.
bool mce_ctl_value_ok(uint64_t val)
{
    return val == 0 || val == ~uint64_t(0);
}

} // namespace

// LONG_MODE follows EFER.LMA, SVME follows EFER.SVME.
void x86_load_efer(CPUX86State *env, uint64_t val)
{
    env->efer = val;
    // Both flags are cleared before being set again, so a bit that went from 1 to 0 in EFER also
    // disappears from hflags.
    env->hflags &= ~(X86_HFLAG_LONG_MODE | X86_HFLAG_SVME);
    if (env->efer & X86_EFER_LMA) {
        env->hflags |= X86_HFLAG_LONG_MODE;
    }
    if (env->efer & X86_EFER_SVME) {
        env->hflags |= X86_HFLAG_SVME;
    }
}

void helper_rdmsr(CPUX86State *env)
{
    // The third argument tells the directions apart: 0 for a read here, 1 for a write in
    // helper_wrmsr.
    cpu_svm_check_intercept(env, SVM_EXIT_MSR, 0, GETPC());
    X86CPU *cpu = x86_env_get_cpu(env);
    uint32_t msr = env->regs[R_ECX];
    uint64_t val = 0;
    uint32_t k;

    switch (msr) {
    case MSR_IA32_APICBASE:
        val = cpu_get_apic_base(cpu->lapic);
        break;
    case MSR_MTRRcap:
        // Without the MTRR feature the capability register reads as 0, which reports no variable
        // ranges.
        if (env->features[FEAT_1_EDX] & CPUID_MTRR) {
            val = MSR_MTRRcap_VCNT | MSR_MTRRcap_FIXRANGE_SUPPORT | MSR_MTRRcap_WC_SUPPORTED;
        }
        break;
    case MSR_IA32_SYSENTER_CS:
        val = env->sysenter_cs;
        break;
    case MSR_IA32_SYSENTER_ESP:
        val = env->sysenter_esp;
        break;
    case MSR_IA32_SYSENTER_EIP:
        val = env->sysenter_eip;
        break;
    // Read-only: helper_wrmsr has no case for it, so a guest cannot change its own bank count.
    case MSR_MCG_CAP:
        val = env->mcg_cap;
        break;
    case MSR_MCG_STATUS:
        val = env->mcg_status;
        break;
    case MSR_MCG_CTL:
        if (env->mcg_cap & MCG_CTL_P) {
            val = env->mcg_ctl;
        }
        break;
    case MSR_IA32_PERF_STATUS:
        // 1000 in the low word, 4 from bit 40 up.
        val = 1000ull | (4ull << 40);
        break;
    case MSR_IA32_MISC_ENABLE:
        val = env->msr_ia32_misc_enable;
        break;
    case MSR_MTRRfix64K_00000:
        val = env->mtrr_fixed[0];
        break;
    case MSR_MTRRfix16K_80000:
    case MSR_MTRRfix16K_A0000:
        // The fixed-range array holds the 64K register at 0, the two 16K registers at 1 and 2, and
        // the eight 4K registers at 3 to 10. MSR_MTRRfix16K_A0000 therefore lands on 2.
        val = env->mtrr_fixed[msr - MSR_MTRRfix16K_80000 + 1];
        break;
    case MSR_PAT:
        val = env->pat;
        break;
    case MSR_MTRRdefType:
        val = env->mtrr_deftype;
        break;
    case MSR_IA32_BNDCFGS:
        val = env->msr_bndcfgs;
        break;
    case MSR_EFER:
        val = env->efer;
        break;
    case MSR_STAR:
        val = env->star;
        break;
    case MSR_TSC_AUX:
        // Not readable: RDTSCP alone shows it.
        break;
    case MSR_VM_HSAVE_PA:
        val = env->vm_hsave;
        break;
    default:
        // Base and mask registers alternate, base on the even number. MSR_MTRRphysBase0 + 5 is
        // thus the mask of pair 2.
        if (msr >= MSR_MTRRphysBase0 && msr < MSR_MTRRphysBase0 + 2 * MSR_MTRR_VAR_COUNT) {
            const X86MtrrVar &var = env->mtrr_var[(msr - MSR_MTRRphysBase0) / 2];
            val = (msr & 1) ? var.mask : var.base;
        } else if (msr >= MSR_MTRRfix4K_C0000 && msr < MSR_MTRRfix4K_C0000 + 8) {
            val = env->mtrr_fixed[msr - MSR_MTRRfix4K_C0000 + 3];
        } else if (mce_bank_word(env, msr, &k)) {
            val = env->mce_banks[k];
        }
        break;
    }
    // The value is returned in EDX:EAX; registers narrower than 64 bits leave EDX 0.
    env->regs[R_EAX] = uint32_t(val);
    env->regs[R_EDX] = uint32_t(val >> 32);
}

void helper_wrmsr(CPUX86State *env)
{
    cpu_svm_check_intercept(env, SVM_EXIT_MSR, 1, GETPC());
    X86CPU *cpu = x86_env_get_cpu(env);
    uint32_t msr = env->regs[R_ECX];
    uint64_t val = env->regs[R_EAX] | (uint64_t(env->regs[R_EDX]) << 32);
    uint32_t k;

    switch (msr) {
    case MSR_IA32_APICBASE:
        cpu_set_apic_base(cpu->lapic, val);
        break;
    case MSR_IA32_SYSENTER_CS:
        // Only a 16-bit selector is kept, and the high half from EDX is dropped.
        env->sysenter_cs = uint32_t(val) & 0xffff;
        break;
    case MSR_IA32_SYSENTER_ESP:
        env->sysenter_esp = uint32_t(val);
        break;
    case MSR_IA32_SYSENTER_EIP:
        env->sysenter_eip = uint32_t(val);
        break;
    case MSR_MCG_STATUS:
        env->mcg_status = val;
        break;
    case MSR_MCG_CTL:
        // A write is silently ignored when the control register is absent or the value is neither
        // 0 nor all ones.
        if ((env->mcg_cap & MCG_CTL_P) && mce_ctl_value_ok(val)) {
            env->mcg_ctl = val;
        }
        break;
    case MSR_IA32_MISC_ENABLE:
        env->msr_ia32_misc_enable = val;
        break;
    case MSR_MTRRfix64K_00000:
        env->mtrr_fixed[0] = val;
        break;
    case MSR_MTRRfix16K_80000:
    case MSR_MTRRfix16K_A0000:
        env->mtrr_fixed[msr - MSR_MTRRfix16K_80000 + 1] = val;
        break;
    case MSR_PAT:
        env->pat = val;
        break;
    case MSR_MTRRdefType:
        env->mtrr_deftype = val;
        break;
    case MSR_IA32_BNDCFGS:
        env->msr_bndcfgs = val;
        // hflags caches bound state derived from this register, so it must be brought up to date
        // right after the store.
        cpu_sync_bndcs_hflags(env);
        break;
    case MSR_EFER: {
        // Bits outside the mask keep their old value instead of faulting. If only NXE is
        // supported, writing SCE and NXE together changes just NXE.
        uint64_t mask = efer_writable(env);
        x86_load_efer(env, (env->efer & ~mask) | (val & mask));
        break;
    }
    case MSR_STAR:
        env->star = val;
        break;
    case MSR_TSC_AUX:
        env->tsc_aux = val;
        break;
    case MSR_VM_HSAVE_PA:
        env->vm_hsave = val;
        break;
    default:
        if (msr >= MSR_MTRRphysBase0 && msr < MSR_MTRRphysBase0 + 2 * MSR_MTRR_VAR_COUNT) {
            X86MtrrVar &var = env->mtrr_var[(msr - MSR_MTRRphysBase0) / 2];
            ((msr & 1) ? var.mask : var.base) = val;
        } else if (msr >= MSR_MTRRfix4K_C0000 && msr < MSR_MTRRfix4K_C0000 + 8) {
            env->mtrr_fixed[msr - MSR_MTRRfix4K_C0000 + 3] = val;
        } else if (mce_bank_word(env, msr, &k)) {
            // Word 0 of each bank is its control word and is the only one restricted to 0 or all
            // ones; the other three take any value.
            if ((k & 3) != 0 || mce_ctl_value_ok(val)) {
                env->mce_banks[k] = val;
            }
        }
        break;
    }
}

// ---- HLT, MONITOR, MWAIT, PAUSE, the debugger exit ----

void helper_hlt(CPUX86State *env, int32_t next_eip_addend)
{
    cpu_svm_check_intercept(env, SVM_EXIT_HLT, 0, GETPC());
    // The intercept above must see EIP still at the HLT. After it, EIP moves on, so the CPU
    // resumes behind the HLT when woken.
    env->eip += uint32_t(next_eip_addend);
    x86_halt_cpu(env);
}

// The monitored address is not recorded.
void helper_monitor(CPUX86State *env, uint32_t addr)
{
    // ECX holds extension hints, none of which are supported, so a nonzero value faults before the
    // intercept is considered.
    if (env->regs[R_ECX] != 0) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, GETPC());
    }
    cpu_svm_check_intercept(env, SVM_EXIT_MONITOR, 0, GETPC());
}

// Halts only a lone vCPU: with others, one of them may be the writer the
// guest waits for.
void helper_mwait(CPUX86State *env, int32_t next_eip_addend)
{
    if (env->regs[R_ECX] != 0) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, GETPC());
    }
    cpu_svm_check_intercept(env, SVM_EXIT_MWAIT, 0, GETPC());
    env->eip += uint32_t(next_eip_addend);
    CPUState *cs = x86_env_cpu(env);
    // A lone vCPU has index 0 and no successor. With two, CPU 0 has a successor and CPU 1 a
    // nonzero index, so both yield. The yield does not return; the guest then continues after
    // MWAIT and tests its condition again.
    if (cs->cpu_index != 0 || CPU_NEXT(cs) != nullptr) {
        x86_yield_cpu(env);
    }
    x86_halt_cpu(env);
}

void helper_pause(CPUX86State *env, int32_t next_eip_addend)
{
    cpu_svm_check_intercept(env, SVM_EXIT_PAUSE, 0, GETPC());
    // EIP is advanced before yielding, or the vCPU would come back to the same PAUSE.
    env->eip += uint32_t(next_eip_addend);
    x86_yield_cpu(env);
}

void helper_debug(CPUX86State *env)
{
    CPUState *cs = x86_env_cpu(env);
    // EIP is not touched here, so the debugger sees the address stored before the call.
    cs->exception_index = EXCP_DEBUG;
    cpu_loop_exit(cs);
}

// ---- Protection keys, the CR4 test ----

uint64_t helper_rdpkru(CPUX86State *env, uint32_t ecx)
{
    // The missing feature is reported before a bad ECX, so with PKE clear the fault is the
    // undefined opcode whatever ECX holds.
    if (!(env->cr[4] & X86_CR4_PKE)) {
        x86_raise_exception_err_ra(env, X86_EXCP_UD, 0, GETPC());
    }
    if (ecx != 0) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, GETPC());
    }
    // Widened to 64 bits, so the upper half of the result is 0.
    return env->pkru;
}

void helper_wrpkru(CPUX86State *env, uint32_t ecx, uint64_t val)
{
    if (!(env->cr[4] & X86_CR4_PKE)) {
        x86_raise_exception_err_ra(env, X86_EXCP_UD, 0, GETPC());
    }
    // The upper half of val must be 0 as well as ECX; both are checked before pkru changes.
    if (ecx != 0 || (val >> 32) != 0) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, GETPC());
    }
    env->pkru = uint32_t(val);
    // Cached translations carry permissions worked out under the old keys, so they must go once
    // the new value is in place.
    tlb_flush(x86_env_cpu(env));
}

void helper_cr4_testbit(CPUX86State *env, uint32_t bit)
{
    // The argument is a mask and not a bit number. With several bits in it, one set bit in CR4 is
    // enough to pass.
    if (!(env->cr[4] & bit)) {
        x86_raise_exception_err_ra(env, X86_EXCP_UD, 0, GETPC());
    }
}
