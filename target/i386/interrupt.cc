// Interrupt and exception delivery: the CPU class's do_interrupt and
// cpu_exec_interrupt operations, delivery through the real-mode vector
// table or the protected-mode IDT, and the event record an SVM guest's
// VMCB keeps.
//
// Raisers only record an event (excp-helper.h); the
// execution loop calls x86_cpu_do_interrupt for it, with the big lock held
// and outside translated code, so every fault taken while delivering is
// raised without a host return address.  Such a fault replaces the pending
// event; old_exception still names the first one, which is how a fault
// while entering a handler becomes a double fault and a fault while
// entering the double-fault handler a triple fault.  Only a completed
// delivery sets old_exception back to -1.  ESP and the segment registers
// change only once every check and push has passed.
#include "util/osdep.h"

#include "exec/cpu-exec.h"
#include "util/fprintf-fn.h"
#include "util/log.h"
#include "excp-helper.h"
#include "hw/i386/pc.h"
#include "hw/i386/apic.h"
#include "target/i386/cpu-events.h"
#include "target/i386/smm.h"
#include "target/i386/svm.h"
#include "seg-helper.h"

namespace {

// The gate kinds of the IDT: e2 bits 8-12, S included, so that no code or
// data descriptor passes for a gate.
constexpr uint32_t GATE_TASK = 5;
constexpr uint32_t GATE_INT16 = 6;
constexpr uint32_t GATE_TRAP16 = 7;
constexpr uint32_t GATE_INT32 = 14;
constexpr uint32_t GATE_TRAP32 = 15;

enum class EventForm { Protected, Real };

// Counts logged deliveries for the "int" log.
int interrupt_log_count;

void svm_record_event(CPUX86State *env, int intno, int is_soft, int error_code, EventForm form)
{
    CPUState *cs = x86_env_cpu(env);
    uint32_t event_inj = x86_ldl_phys(cs, env->vm_vmcb + VMCB_EVENT_INJ);
    if (event_inj & SVM_EVTINJ_VALID) {
        return;
    }
    // Hardware interrupts are recorded as exceptions as well.
    uint32_t type = is_soft ? SVM_EVTINJ_TYPE_SOFT : SVM_EVTINJ_TYPE_EXEPT;
    event_inj = uint32_t(intno) | type | SVM_EVTINJ_VALID;
    if (form == EventForm::Protected && x86_exception_has_error_code(intno)) {
        event_inj |= SVM_EVTINJ_VALID_ERR;
        x86_stl_phys(cs, env->vm_vmcb + VMCB_EVENT_INJ_ERR, uint32_t(error_code));
    }
    x86_stl_phys(cs, env->vm_vmcb + VMCB_EVENT_INJ, event_inj);
}

ZYVA_NORETURN void gp_fault(CPUX86State *env, int error)
{
    x86_raise_exception_err(env, X86_EXCP_GP, error);
}

void do_interrupt_protected(CPUX86State *env, int intno, int is_soft, int error_code,
                            uint32_t next_eip, int is_hw)
{
    const bool has_error_code = !is_soft && !is_hw && x86_exception_has_error_code(intno);
    const uint32_t old_eip = is_soft ? next_eip : env->eip;
    const bool vm86 = env->eflags & X86_EFLAGS_VM;
    const int idt_error = intno * 8 + 2;
    const int cpl = x86_cpl(env);

    if (uint32_t(intno) * 8 + 7 > env->idt.limit) {
        gp_fault(env, idt_error);
    }
    const uint32_t ptr = env->idt.base + uint32_t(intno) * 8;
    const uint32_t e1 = x86_ldl_kernel(env, ptr, 0);
    const uint32_t e2 = x86_ldl_kernel(env, ptr + 4, 0);
    const uint32_t kind = (e2 >> X86_DESC_TYPE_SHIFT) & 0x1f;

    if (kind == GATE_TASK) {
        // A software interrupt may use a task gate only at the gate's
        // privilege, like any other gate: INT n from ring 3 must not switch
        // to a task whose gate the kernel kept for itself.
        if (is_soft && x86_descriptor_dpl(e2) < cpl) {
            gp_fault(env, idt_error);
        }
        if (!(e2 & X86_DESC_P_MASK)) {
            x86_raise_exception_err(env, X86_EXCP_NP, idt_error);
        }
        x86_task_switch(env, intno * 8, e1, e2, X86_TASK_SWITCH_CALL, old_eip, 0);
        if (has_error_code) {
            // On the new task's stack, as wide as its TSS.
            const int shift = int((env->tr.flags >> (X86_DESC_TYPE_SHIFT + 3)) & 1);
            X86StackPtr s{env->segs[R_SS].base, x86_stack_mask(env->segs[R_SS].flags),
                          env->regs[R_ESP], 0};
            x86_push(env, s, shift, uint32_t(error_code));
            x86_set_esp(env, s.sp, s.mask);
        }
        return;
    }
    switch (kind) {
    case GATE_INT16:
    case GATE_TRAP16:
    case GATE_INT32:
    case GATE_TRAP32:
        break;
    default:
        gp_fault(env, idt_error);
    }

    if (is_soft && x86_descriptor_dpl(e2) < cpl) {
        gp_fault(env, idt_error);
    }
    if (!(e2 & X86_DESC_P_MASK)) {
        x86_raise_exception_err(env, X86_EXCP_NP, idt_error);
    }

    const uint32_t selector = e1 >> 16;
    const uint32_t offset = x86_gate_offset(e1, e2);
    const int sel_error = int(selector & 0xfffc);
    if ((selector & 0xfffc) == 0) {
        gp_fault(env, 0);
    }
    uint32_t cs_e1, cs_e2;
    if (x86_read_descriptor(env, selector, &cs_e1, &cs_e2, 0) != 0) {
        gp_fault(env, sel_error);
    }
    if (!(cs_e2 & X86_DESC_S_MASK) || !(cs_e2 & X86_DESC_CS_MASK)) {
        gp_fault(env, sel_error);
    }
    int dpl = x86_descriptor_dpl(cs_e2);
    if (dpl > cpl) {
        gp_fault(env, sel_error);
    }
    if (!(cs_e2 & X86_DESC_P_MASK)) {
        x86_raise_exception_err(env, X86_EXCP_NP, sel_error);
    }
    if (cs_e2 & X86_DESC_C_MASK) {
        dpl = cpl;
    }

    X86StackPtr s{};
    bool new_stack;
    uint32_t ss = 0, ss_e1 = 0, ss_e2 = 0;
    if (dpl < cpl) {
        uint32_t esp;
        x86_tss_get_stack(env, &ss, &esp, dpl, 0);
        const int ss_error = int(ss & 0xfffc);
        if ((ss & 0xfffc) == 0 || int(ss & 3) != dpl ||
            x86_read_descriptor(env, ss, &ss_e1, &ss_e2, 0) != 0) {
            x86_raise_exception_err(env, X86_EXCP_TS, ss_error);
        }
        if (x86_descriptor_dpl(ss_e2) != dpl || !(ss_e2 & X86_DESC_S_MASK) ||
            (ss_e2 & X86_DESC_CS_MASK) || !(ss_e2 & X86_DESC_W_MASK) ||
            !(ss_e2 & X86_DESC_P_MASK)) {
            x86_raise_exception_err(env, X86_EXCP_TS, ss_error);
        }
        new_stack = true;
        s = {x86_descriptor_base(ss_e1, ss_e2), x86_stack_mask(ss_e2), esp, 0};
    } else {
        if (vm86) {
            gp_fault(env, sel_error);
        }
        new_stack = false;
        s = {env->segs[R_SS].base, x86_stack_mask(env->segs[R_SS].flags), env->regs[R_ESP], 0};
    }

    const int shift = int(kind >> 3); // 32-bit gates push 32-bit words
    if (new_stack) {
        if (vm86) {
            x86_push(env, s, shift, env->segs[R_GS].selector);
            x86_push(env, s, shift, env->segs[R_FS].selector);
            x86_push(env, s, shift, env->segs[R_DS].selector);
            x86_push(env, s, shift, env->segs[R_ES].selector);
        }
        x86_push(env, s, shift, env->segs[R_SS].selector);
        x86_push(env, s, shift, env->regs[R_ESP]);
    }
    x86_push(env, s, shift, x86_compute_eflags(env));
    x86_push(env, s, shift, env->segs[R_CS].selector);
    x86_push(env, s, shift, old_eip);
    if (has_error_code) {
        x86_push(env, s, shift, uint32_t(error_code));
    }

    // Every check and push has passed: the handler is entered.
    if (!(kind & 1)) {
        env->eflags &= ~X86_EFLAGS_IF; // interrupt gate
    }
    env->eflags &= ~(X86_EFLAGS_TF | X86_EFLAGS_NT | X86_EFLAGS_RF | X86_EFLAGS_VM);
    if (new_stack) {
        if (vm86) {
            x86_set_segment(env, R_ES, 0, 0, 0, 0);
            x86_set_segment(env, R_DS, 0, 0, 0, 0);
            x86_set_segment(env, R_FS, 0, 0, 0, 0);
            x86_set_segment(env, R_GS, 0, 0, 0, 0);
        }
        x86_set_segment(env, R_SS, (ss & ~3u) | uint32_t(dpl), x86_descriptor_base(ss_e1, ss_e2),
                        x86_descriptor_limit(ss_e1, ss_e2), ss_e2);
    }
    x86_set_esp(env, s.sp, s.mask);
    x86_set_segment(env, R_CS, (selector & ~3u) | uint32_t(dpl), x86_descriptor_base(cs_e1, cs_e2),
                    x86_descriptor_limit(cs_e1, cs_e2), cs_e2);
    env->eip = offset;
}

void do_interrupt_real(CPUX86State *env, int intno, int is_soft, uint32_t next_eip)
{
    if (uint32_t(intno) * 4 + 3 > env->idt.limit) {
        gp_fault(env, intno * 8 + 2);
    }
    const uint32_t ptr = env->idt.base + uint32_t(intno) * 4;
    const uint32_t offset = x86_lduw_kernel(env, ptr, 0);
    const uint32_t selector = x86_lduw_kernel(env, ptr + 2, 0);
    const uint32_t old_eip = is_soft ? next_eip : env->eip;

    // Always a 16-bit stack, whatever the size of SS.
    X86StackPtr s{env->segs[R_SS].base, 0xffff, env->regs[R_ESP], 0};
    x86_push16(env, s, x86_compute_eflags(env));
    x86_push16(env, s, env->segs[R_CS].selector);
    x86_push16(env, s, old_eip);

    x86_set_esp(env, s.sp, 0xffff);
    env->eip = offset;
    env->segs[R_CS].selector = selector;
    env->segs[R_CS].base = selector << 4;
    env->eflags &= ~(X86_EFLAGS_IF | X86_EFLAGS_TF | X86_EFLAGS_AC | X86_EFLAGS_RF);
}

void log_interrupt(CPUX86State *env, int intno, int is_soft, int error_code)
{
    zyva_log_lock();
    zyva_log("%6d: v=%02x e=%04x i=%d cpl=%d IP=%04x:%08x pc=%08x SP=%04x:%08x",
             interrupt_log_count, intno, error_code, is_soft, x86_cpl(env),
             env->segs[R_CS].selector, env->eip, env->segs[R_CS].base + env->eip,
             env->segs[R_SS].selector, env->regs[R_ESP]);
    if (intno == X86_EXCP_PF) {
        zyva_log(" CR2=%08x", env->cr[2]);
    } else {
        zyva_log(" env->regs[R_EAX]=%08x", env->regs[R_EAX]);
    }
    zyva_log("\n");
    FILE *f = zyva_logfile.load();
    if (f != nullptr) {
        cpu_dump_state(x86_env_cpu(env), f, file_fprintf, CPU_DUMP_CCOP);
    }
    zyva_log_unlock();
    interrupt_log_count++;
}

} // namespace

void x86_do_interrupt_all(X86CPU *cpu, int intno, int is_soft, int error_code, uint32_t next_eip,
                          int is_hw)
{
    CPUX86State *env = &cpu->env;
    const bool protected_mode = env->cr[0] & X86_CR0_PE;
    const bool svm_guest = env->hflags & X86_HFLAG_SVM_GUEST;

    if (protected_mode && zyva_log_mask_has(CPU_LOG_INT)) {
        log_interrupt(env, intno, is_soft, error_code);
    }
    if (protected_mode) {
        if (svm_guest) {
            svm_record_event(env, intno, is_soft, error_code, EventForm::Protected);
        }
        do_interrupt_protected(env, intno, is_soft, error_code, next_eip, is_hw);
    } else {
        if (svm_guest) {
            svm_record_event(env, intno, is_soft, error_code, EventForm::Real);
        }
        do_interrupt_real(env, intno, is_soft, next_eip);
    }
    if (svm_guest) {
        CPUState *cs = &cpu->parent_obj;
        uint32_t event_inj = x86_ldl_phys(cs, env->vm_vmcb + VMCB_EVENT_INJ);
        x86_stl_phys(cs, env->vm_vmcb + VMCB_EVENT_INJ, event_inj & ~SVM_EVTINJ_VALID);
    }
}

void x86_do_interrupt_hw(CPUX86State *env, int intno, int is_hw)
{
    x86_do_interrupt_all(x86_env_get_cpu(env), intno, 0, 0, 0, is_hw);
}

void x86_cpu_do_interrupt(CPUState *cs)
{
    X86CPU *cpu = reinterpret_cast<X86CPU *>(cs);
    CPUX86State *env = &cpu->env;
    const int index = cs->exception_index;
    if (index < 0) {
        return;
    }
    if (index < X86_EXCP_VMEXIT) {
        x86_do_interrupt_all(cpu, index, env->pending_is_soft_int, env->pending_error_code,
                             env->pending_next_eip, 0);
        env->old_exception = -1; // delivered
        return;
    }
    // A #VMEXIT request; the raisers of #VMEXIT clear old_exception.
    env->old_exception = -1;
    // The exit information travelled in the 32-bit error code: widened
    // with zeros, so that an I/O exit for a port at or above 0x8000 reads
    // back as the 32 bits the intercept gave.
    x86_svm_do_vmexit(env, uint32_t(index - X86_EXCP_VMEXIT),
                      uint64_t(uint32_t(env->pending_error_code)));
}

bool x86_cpu_exec_interrupt(CPUState *cs, int interrupt_request)
{
    X86CPU *cpu = reinterpret_cast<X86CPU *>(cs);
    CPUX86State *env = &cpu->env;
    const uint32_t req = uint32_t(interrupt_request);

    if (req & CPU_INTERRUPT_POLL) {
        cpu_reset_interrupt(cs, CPU_INTERRUPT_POLL);
        apic_poll_irq(cpu->lapic);
        return true;
    }
    if (req & CPU_INTERRUPT_SIPI) {
        do_cpu_sipi(cpu);
        return true;
    }
    if (!(env->hflags2 & X86_HFLAG2_GIF)) {
        return false;
    }
    // The intercept checks come before the request bit is cleared: an
    // intercepted SMI or INTR stays pending across the #VMEXIT.
    if ((req & CPU_INTERRUPT_SMI) && !(env->hflags & X86_HFLAG_SMM)) {
        cpu_svm_check_intercept(env, SVM_EXIT_SMI, 0, 0);
        cpu_reset_interrupt(cs, CPU_INTERRUPT_SMI);
        x86_smm_enter(cpu);
        return true;
    }
    if ((req & CPU_INTERRUPT_NMI) && !(env->hflags2 & X86_HFLAG2_NMI_BLOCKED)) {
        cpu_reset_interrupt(cs, CPU_INTERRUPT_NMI);
        env->hflags2 |= X86_HFLAG2_NMI_BLOCKED;
        x86_do_interrupt_hw(env, X86_EXCP_NMI, 1);
        return true;
    }
    if (req & CPU_INTERRUPT_MCE) {
        cpu_reset_interrupt(cs, CPU_INTERRUPT_MCE);
        x86_do_interrupt_hw(env, X86_EXCP_MC, 0);
        return true;
    }
    const bool shadow = env->hflags & X86_HFLAG_IRQ_SHADOW;
    const bool if_set = env->eflags & X86_EFLAGS_IF;
    if (req & CPU_INTERRUPT_HARD) {
        const bool virtual_intr = env->hflags2 & X86_HFLAG2_VIRTUAL_INTR;
        const bool host_if = env->hflags2 & X86_HFLAG2_HOST_IF;
        if ((virtual_intr && host_if) || (!virtual_intr && if_set && !shadow)) {
            cpu_svm_check_intercept(env, SVM_EXIT_INTR, 0, 0);
            cpu_reset_interrupt(cs, CPU_INTERRUPT_HARD | CPU_INTERRUPT_VIRQ);
            const int intno = pc_cpu_get_pic_interrupt(env);
            if (intno < 0 || intno > 0xff) {
                // The controller withdrew its request between raising the
                // line and the acknowledge: nothing to deliver.  The
                // request stays cleared; the controller raises it again
                // when it has a vector.
                return true;
            }
            if (zyva_log_mask_has(CPU_LOG_TB_IN_ASM)) {
                zyva_log("Servicing hardware INT=0x%02x\n", intno);
            }
            x86_do_interrupt_hw(env, intno, 1);
            return true;
        }
    }
    if ((req & CPU_INTERRUPT_VIRQ) && if_set && !shadow) {
        cpu_svm_check_intercept(env, SVM_EXIT_VINTR, 0, 0);
        // The vector field is 8 bits wide; the rest of the word is not ours.
        const int intno = int(x86_ldl_phys(cs, env->vm_vmcb + VMCB_INT_VECTOR) & 0xff);
        if (zyva_log_mask_has(CPU_LOG_TB_IN_ASM)) {
            zyva_log("Servicing virtual hardware INT=0x%02x\n", intno);
        }
        x86_do_interrupt_hw(env, intno, 1);
        cpu_reset_interrupt(cs, CPU_INTERRUPT_VIRQ);
        return true;
    }
    return false;
}
