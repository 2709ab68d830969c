// Far control transfers: far JMP, far CALL, far RET, IRET, SYSENTER and
// SYSEXIT.  In protected mode they check the target descriptor, change
// privilege level and stack through call gates and outer returns, switch
// tasks through TSS descriptors and task gates, and return to
// virtual-8086 mode.  The translator calls lcall_real and iret_real in
// real and virtual-8086 mode (IRET there only with IOPL 3); real-mode far
// JMP and RET need no helper.
//
// A transfer either completes or faults before any register changes;
// stack memory may already hold pushed words when a later check faults.
// The CPL changes only through an SS load or a task switch.
#include "util/osdep.h"

#include "exec/cpu-exec.h"
#include "excp-helper.h"
#include "target/i386/helper.h"
#include "seg-helper.h"

namespace {

// EFLAGS bits that IRET loads: real mode, virtual-8086 mode (IOPL stays),
// protected mode at any level (IOPL and IF are added by privilege), and
// the return to virtual-8086 mode.
constexpr uint32_t IRET_REAL_MASK = 0x257300;
constexpr uint32_t IRET_VM86_MASK = 0x254300;
constexpr uint32_t IRET_PROT_MASK = 0x254100;
constexpr uint32_t IRET_TO_VM86_MASK = 0x3e7300;

// The flat segments of SYSENTER and SYSEXIT.
constexpr uint32_t SYSENTER_CS_FLAGS = 0xc09b00;
constexpr uint32_t SYSENTER_SS_FLAGS = 0xc09300;
constexpr uint32_t SYSEXIT_CS_FLAGS = 0xc0fb00;
constexpr uint32_t SYSEXIT_SS_FLAGS = 0xc0f300;

ZYVA_NORETURN void raise(CPUX86State *env, int intno, uint32_t error, uintptr_t ra)
{
    x86_raise_exception_err_ra(env, intno, int(error), ra);
}

bool is_code(uint32_t e2)
{
    return (e2 & (X86_DESC_S_MASK | X86_DESC_CS_MASK)) == (X86_DESC_S_MASK | X86_DESC_CS_MASK);
}

bool is_conforming(uint32_t e2)
{
    return e2 & X86_DESC_C_MASK;
}

bool is_writable_data(uint32_t e2)
{
    return (e2 & (X86_DESC_S_MASK | X86_DESC_CS_MASK | X86_DESC_W_MASK)) ==
           (X86_DESC_S_MASK | X86_DESC_W_MASK);
}

uint32_t system_type(uint32_t e2)
{
    return (e2 >> X86_DESC_TYPE_SHIFT) & 0xf;
}

X86StackPtr current_stack(const CPUX86State *env, uintptr_t ra)
{
    return {env->segs[R_SS].base, x86_stack_mask(env->segs[R_SS].flags), env->regs[R_ESP], ra};
}

void load_cs_from(CPUX86State *env, uint32_t selector, uint32_t e1, uint32_t e2)
{
    x86_set_segment(env, R_CS, selector, x86_descriptor_base(e1, e2), x86_descriptor_limit(e1, e2),
                    e2);
}

// Nulls a data segment register that the new privilege level may not use.
// A null FS or GS is left alone.
void drop_inaccessible_segment(CPUX86State *env, int seg_reg, int level)
{
    const X86SegmentCache &sc = env->segs[seg_reg];
    if ((seg_reg == R_FS || seg_reg == R_GS) && (sc.selector & 0xfffc) == 0) {
        return;
    }
    const bool conforming_code =
        (sc.flags & (X86_DESC_CS_MASK | X86_DESC_C_MASK)) == (X86_DESC_CS_MASK | X86_DESC_C_MASK);
    if (!conforming_code && x86_descriptor_dpl(sc.flags) < level) {
        x86_set_segment(env, seg_reg, 0, 0, 0, 0);
    }
}

// The code-segment checks of a direct far JMP or CALL.
void check_direct_code_target(CPUX86State *env, uint32_t new_cs, uint32_t e2, uintptr_t ra)
{
    const uint32_t error = new_cs & 0xfffc;
    const int cpl = x86_cpl(env);
    const int dpl = x86_descriptor_dpl(e2);
    const int rpl = int(new_cs & 3);
    if (!(e2 & X86_DESC_CS_MASK)) {
        raise(env, X86_EXCP_GP, error, ra);
    }
    if (is_conforming(e2) ? dpl > cpl : (rpl > cpl || dpl != cpl)) {
        raise(env, X86_EXCP_GP, error, ra);
    }
    if (!(e2 & X86_DESC_P_MASK)) {
        raise(env, X86_EXCP_NP, error, ra);
    }
}

// Privilege and presence of a TSS, task gate or call gate named by a far
// JMP or CALL.
void check_gate_access(CPUX86State *env, uint32_t new_cs, uint32_t e2, bool check_present,
                       uintptr_t ra)
{
    const int dpl = x86_descriptor_dpl(e2);
    if (dpl < x86_cpl(env) || dpl < int(new_cs & 3)) {
        raise(env, X86_EXCP_GP, new_cs & 0xfffc, ra);
    }
    if (check_present && !(e2 & X86_DESC_P_MASK)) {
        raise(env, X86_EXCP_NP, new_cs & 0xfffc, ra);
    }
}

void return_to_vm86(CPUX86State *env, X86StackPtr &s, uint32_t new_eip, uint32_t new_cs,
                    uint32_t new_eflags)
{
    const uint32_t new_esp = x86_pop32(env, s);
    const uint32_t new_ss = x86_pop32(env, s);
    const uint32_t new_es = x86_pop32(env, s);
    const uint32_t new_ds = x86_pop32(env, s);
    const uint32_t new_fs = x86_pop32(env, s);
    const uint32_t new_gs = x86_pop32(env, s);
    x86_load_eflags(env, new_eflags, IRET_TO_VM86_MASK);
    x86_set_segment_vm86(env, R_CS, new_cs & 0xffff);
    x86_set_segment_vm86(env, R_SS, new_ss & 0xffff);
    x86_set_segment_vm86(env, R_ES, new_es & 0xffff);
    x86_set_segment_vm86(env, R_DS, new_ds & 0xffff);
    x86_set_segment_vm86(env, R_FS, new_fs & 0xffff);
    x86_set_segment_vm86(env, R_GS, new_gs & 0xffff);
    env->eip = new_eip & 0xffff;
    env->regs[R_ESP] = new_esp;
}

// The far return and IRET of protected mode.  shift: 1 for 32-bit
// operands.  addend: the bytes RET imm16 releases, added before the outer
// SS:ESP is popped and again after the outer ESP is loaded.
void ret_protected(CPUX86State *env, int shift, bool is_iret, uint32_t addend, uintptr_t ra)
{
    const int cpl = x86_cpl(env);
    X86StackPtr s = current_stack(env, ra);
    uint32_t new_eflags = 0;
    const uint32_t new_eip = x86_pop(env, s, shift);
    const uint32_t new_cs = x86_pop(env, s, shift) & 0xffff;
    if (is_iret) {
        new_eflags = x86_pop(env, s, shift);
        // The architecture returns to virtual-8086 mode only from CPL 0;
        // at an outer level VM in the image is ignored (EFLAGS.VM is not
        // among the bits such an IRET loads), so ring-3 code cannot give
        // itself a virtual-8086 task with an IOPL of its own choosing.
        if (shift && (new_eflags & X86_EFLAGS_VM) && cpl == 0) {
            return_to_vm86(env, s, new_eip, new_cs, new_eflags);
            return;
        }
    }

    const uint32_t cs_error = new_cs & 0xfffc;
    uint32_t e1, e2;
    if (cs_error == 0 || x86_read_descriptor(env, new_cs, &e1, &e2, ra) != 0) {
        raise(env, X86_EXCP_GP, cs_error, ra);
    }
    const int rpl = int(new_cs & 3);
    const int dpl = x86_descriptor_dpl(e2);
    if (!is_code(e2) || rpl < cpl) {
        raise(env, X86_EXCP_GP, cs_error, ra);
    }
    if (is_conforming(e2) ? dpl > rpl : dpl != rpl) {
        raise(env, X86_EXCP_GP, cs_error, ra);
    }
    if (!(e2 & X86_DESC_P_MASK)) {
        raise(env, X86_EXCP_NP, cs_error, ra);
    }

    s.sp += addend;
    if (rpl == cpl) {
        load_cs_from(env, new_cs, e1, e2);
    } else {
        // Return to an outer level: its stack follows on this one.
        const uint32_t new_esp = x86_pop(env, s, shift);
        const uint32_t new_ss = x86_pop(env, s, shift) & 0xffff;
        const uint32_t ss_error = new_ss & 0xfffc;
        if (ss_error == 0) {
            raise(env, X86_EXCP_GP, 0, ra);
        }
        uint32_t ss_e1, ss_e2;
        if (int(new_ss & 3) != rpl || x86_read_descriptor(env, new_ss, &ss_e1, &ss_e2, ra) != 0 ||
            !is_writable_data(ss_e2) || x86_descriptor_dpl(ss_e2) != rpl) {
            raise(env, X86_EXCP_GP, ss_error, ra);
        }
        if (!(ss_e2 & X86_DESC_P_MASK)) {
            raise(env, X86_EXCP_NP, ss_error, ra);
        }
        x86_set_segment(env, R_SS, new_ss, x86_descriptor_base(ss_e1, ss_e2),
                        x86_descriptor_limit(ss_e1, ss_e2), ss_e2);
        load_cs_from(env, new_cs, e1, e2);
        s.sp = new_esp;
        s.mask = x86_stack_mask(ss_e2);
        drop_inaccessible_segment(env, R_ES, rpl);
        drop_inaccessible_segment(env, R_DS, rpl);
        drop_inaccessible_segment(env, R_FS, rpl);
        drop_inaccessible_segment(env, R_GS, rpl);
        s.sp += addend;
    }
    x86_set_esp(env, s.sp, s.mask);
    env->eip = new_eip;

    if (is_iret) {
        uint32_t mask = IRET_PROT_MASK;
        if (cpl == 0) {
            mask |= X86_EFLAGS_IOPL;
        }
        const int iopl = int((env->eflags & X86_EFLAGS_IOPL) >> X86_EFLAGS_IOPL_SHIFT);
        if (cpl <= iopl) {
            mask |= X86_EFLAGS_IF;
        }
        if (!shift) {
            mask &= 0xffff;
        }
        x86_load_eflags(env, new_eflags, mask);
    }
}

} // namespace

void helper_lcall_real(CPUX86State *env, int32_t new_cs_arg, uint32_t new_eip, int32_t shift,
                       int32_t next_eip)
{
    const uintptr_t ra = GETPC();
    const uint32_t new_cs = uint32_t(new_cs_arg) & 0xffff;
    X86StackPtr s = current_stack(env, ra);
    x86_push(env, s, shift, env->segs[R_CS].selector);
    x86_push(env, s, shift, uint32_t(next_eip));
    x86_set_esp(env, s.sp, s.mask);
    env->eip = new_eip;
    env->segs[R_CS].selector = new_cs;
    env->segs[R_CS].base = new_cs << 4;
}

void helper_iret_real(CPUX86State *env, int32_t shift)
{
    const uintptr_t ra = GETPC();
    // Always a 16-bit stack, whatever the size of SS.
    X86StackPtr s{env->segs[R_SS].base, 0xffff, env->regs[R_ESP], ra};
    const uint32_t new_eip = x86_pop(env, s, shift);
    const uint32_t new_cs = x86_pop(env, s, shift) & 0xffff;
    const uint32_t new_eflags = x86_pop(env, s, shift);
    x86_set_esp(env, s.sp, 0xffff);
    env->segs[R_CS].selector = new_cs;
    env->segs[R_CS].base = new_cs << 4;
    env->eip = new_eip;
    uint32_t mask = (env->eflags & X86_EFLAGS_VM) ? IRET_VM86_MASK : IRET_REAL_MASK;
    if (!shift) {
        mask &= 0xffff;
    }
    x86_load_eflags(env, new_eflags, mask);
    env->hflags2 &= ~X86_HFLAG2_NMI_BLOCKED;
}

void helper_ljmp_protected(CPUX86State *env, int32_t new_cs_arg, uint32_t new_eip,
                           uint32_t next_eip)
{
    const uintptr_t ra = GETPC();
    const uint32_t new_cs = uint32_t(new_cs_arg) & 0xffff;
    const uint32_t error = new_cs & 0xfffc;
    const int cpl = x86_cpl(env);
    if (error == 0) {
        raise(env, X86_EXCP_GP, 0, ra);
    }
    uint32_t e1, e2;
    if (x86_read_descriptor(env, new_cs, &e1, &e2, ra) != 0) {
        raise(env, X86_EXCP_GP, error, ra);
    }

    if (e2 & X86_DESC_S_MASK) {
        check_direct_code_target(env, new_cs, e2, ra);
        const uint32_t limit = x86_descriptor_limit(e1, e2);
        if (new_eip > limit && !(env->hflags & X86_HFLAG_LONG_MODE) && !(e2 & X86_DESC_L_MASK)) {
            raise(env, X86_EXCP_GP, error, ra);
        }
        x86_set_segment(env, R_CS, error | uint32_t(cpl), x86_descriptor_base(e1, e2), limit, e2);
        env->eip = new_eip;
        return;
    }

    const uint32_t type = system_type(e2);
    switch (type) {
    case 1:
    case 5:
    case 9:
        check_gate_access(env, new_cs, e2, false, ra);
        x86_task_switch(env, int(new_cs), e1, e2, X86_TASK_SWITCH_JMP, next_eip, ra);
        return;
    case 4:
    case 12: {
        check_gate_access(env, new_cs, e2, true, ra);
        const uint32_t gate_cs = e1 >> 16;
        const uint32_t gate_error = gate_cs & 0xfffc;
        const uint32_t target_eip = x86_gate_offset(e1, e2);
        uint32_t c1, c2;
        if (x86_read_descriptor(env, gate_cs, &c1, &c2, ra) != 0 || !is_code(c2)) {
            raise(env, X86_EXCP_GP, gate_error, ra);
        }
        const int dpl = x86_descriptor_dpl(c2);
        if (is_conforming(c2) ? dpl > cpl : dpl != cpl) {
            raise(env, X86_EXCP_GP, gate_error, ra);
        }
        if (!(c2 & X86_DESC_P_MASK)) {
            raise(env, X86_EXCP_NP, gate_error, ra);
        }
        const uint32_t limit = x86_descriptor_limit(c1, c2);
        if (target_eip > limit) {
            raise(env, X86_EXCP_GP, 0, ra);
        }
        x86_set_segment(env, R_CS, gate_error | uint32_t(cpl), x86_descriptor_base(c1, c2), limit,
                        c2);
        env->eip = target_eip;
        return;
    }
    default:
        raise(env, X86_EXCP_GP, error, ra);
    }
}

void helper_lcall_protected(CPUX86State *env, int32_t new_cs_arg, uint32_t new_eip, int32_t shift,
                            uint32_t next_eip)
{
    const uintptr_t ra = GETPC();
    const uint32_t new_cs = uint32_t(new_cs_arg) & 0xffff;
    const uint32_t error = new_cs & 0xfffc;
    const int cpl = x86_cpl(env);
    if (error == 0) {
        raise(env, X86_EXCP_GP, 0, ra);
    }
    uint32_t e1, e2;
    if (x86_read_descriptor(env, new_cs, &e1, &e2, ra) != 0) {
        raise(env, X86_EXCP_GP, error, ra);
    }

    if (e2 & X86_DESC_S_MASK) {
        check_direct_code_target(env, new_cs, e2, ra);
        X86StackPtr s = current_stack(env, ra);
        x86_push(env, s, shift, env->segs[R_CS].selector);
        x86_push(env, s, shift, next_eip);
        const uint32_t limit = x86_descriptor_limit(e1, e2);
        if (new_eip > limit) {
            raise(env, X86_EXCP_GP, error, ra);
        }
        x86_set_esp(env, s.sp, s.mask);
        x86_set_segment(env, R_CS, error | uint32_t(cpl), x86_descriptor_base(e1, e2), limit, e2);
        env->eip = new_eip;
        return;
    }

    const uint32_t type = system_type(e2);
    switch (type) {
    case 1:
    case 5:
    case 9:
        check_gate_access(env, new_cs, e2, false, ra);
        x86_task_switch(env, int(new_cs), e1, e2, X86_TASK_SWITCH_CALL, next_eip, ra);
        return;
    case 4:
    case 12:
        check_gate_access(env, new_cs, e2, true, ra);
        break;
    default:
        raise(env, X86_EXCP_GP, error, ra);
    }

    // A call gate: its width, not the instruction's, sizes the pushes.
    const int gate_shift = int(type >> 3);
    const uint32_t gate_cs = e1 >> 16;
    const uint32_t gate_error = gate_cs & 0xfffc;
    const uint32_t target_eip = x86_gate_offset(e1, e2);
    const uint32_t param_count = e2 & 0x1f;
    if (gate_error == 0) {
        raise(env, X86_EXCP_GP, 0, ra);
    }
    uint32_t c1, c2;
    if (x86_read_descriptor(env, gate_cs, &c1, &c2, ra) != 0 || !is_code(c2) ||
        x86_descriptor_dpl(c2) > cpl) {
        raise(env, X86_EXCP_GP, gate_error, ra);
    }
    if (!(c2 & X86_DESC_P_MASK)) {
        raise(env, X86_EXCP_NP, gate_error, ra);
    }

    int level = cpl;
    X86StackPtr s{};
    uint32_t ss = 0, ss_e1 = 0, ss_e2 = 0;
    const bool inner = !is_conforming(c2) && x86_descriptor_dpl(c2) < cpl;
    if (inner) {
        level = x86_descriptor_dpl(c2);
        uint32_t sp;
        x86_tss_get_stack(env, &ss, &sp, level, ra);
        const uint32_t ss_error = ss & 0xfffc;
        if (ss_error == 0 || int(ss & 3) != level ||
            x86_read_descriptor(env, ss, &ss_e1, &ss_e2, ra) != 0 ||
            x86_descriptor_dpl(ss_e2) != level || !is_writable_data(ss_e2) ||
            !(ss_e2 & X86_DESC_P_MASK)) {
            raise(env, X86_EXCP_TS, ss_error, ra);
        }
        const X86StackPtr old = current_stack(env, ra);
        s = {x86_descriptor_base(ss_e1, ss_e2), x86_stack_mask(ss_e2), sp, ra};
        x86_push(env, s, gate_shift, env->segs[R_SS].selector);
        x86_push(env, s, gate_shift, env->regs[R_ESP]);
        // The parameters keep the order they had on the caller's stack.
        for (int i = int(param_count) - 1; i >= 0; i--) {
            const uint32_t at = old.base + ((old.sp + uint32_t(i) * (2u << gate_shift)) & old.mask);
            const uint32_t val =
                gate_shift ? x86_ldl_kernel(env, at, ra) : x86_lduw_kernel(env, at, ra);
            x86_push(env, s, gate_shift, val);
        }
    } else {
        s = current_stack(env, ra);
    }
    x86_push(env, s, gate_shift, env->segs[R_CS].selector);
    x86_push(env, s, gate_shift, next_eip);

    if (inner) {
        x86_set_segment(env, R_SS, (ss & ~3u) | uint32_t(level), x86_descriptor_base(ss_e1, ss_e2),
                        x86_descriptor_limit(ss_e1, ss_e2), ss_e2);
    }
    x86_set_segment(env, R_CS, (gate_cs & ~3u) | uint32_t(level), x86_descriptor_base(c1, c2),
                    x86_descriptor_limit(c1, c2), c2);
    x86_set_esp(env, s.sp, s.mask);
    env->eip = target_eip;
}

void helper_lret_protected(CPUX86State *env, int32_t shift, int32_t addend)
{
    // The immediate of RET imm16 is an unsigned count of bytes: CA 00 80
    // releases 32768 bytes, whatever width the translator passed it in.
    ret_protected(env, shift, false, uint32_t(addend) & 0xffff, GETPC());
}

void helper_iret_protected(CPUX86State *env, int32_t shift, int32_t next_eip)
{
    const uintptr_t ra = GETPC();
    if (env->eflags & X86_EFLAGS_NT) {
        // Back to the task that called this one.
        const uint32_t back_link = x86_lduw_kernel(env, env->tr.base, ra);
        const uint32_t error = back_link & 0xfffc;
        if (back_link & 4) {
            raise(env, X86_EXCP_TS, error, ra);
        }
        uint32_t e1, e2;
        if (x86_read_descriptor(env, back_link, &e1, &e2, ra) != 0) {
            raise(env, X86_EXCP_TS, error, ra);
        }
        // A busy 16- or 32-bit TSS (bit 11 is not looked at).
        constexpr uint32_t type_bits = X86_DESC_S_MASK | (7u << X86_DESC_TYPE_SHIFT);
        if ((e2 & type_bits) != (3u << X86_DESC_TYPE_SHIFT)) {
            raise(env, X86_EXCP_TS, error, ra);
        }
        x86_task_switch(env, int(back_link), e1, e2, X86_TASK_SWITCH_IRET, uint32_t(next_eip), ra);
    } else {
        ret_protected(env, shift, true, 0, ra);
    }
    env->hflags2 &= ~X86_HFLAG2_NMI_BLOCKED;
}

void helper_sysenter(CPUX86State *env)
{
    if (env->sysenter_cs == 0) {
        raise(env, X86_EXCP_GP, 0, GETPC());
    }
    env->eflags &= ~(X86_EFLAGS_VM | X86_EFLAGS_IF | X86_EFLAGS_RF);
    x86_set_segment(env, R_CS, env->sysenter_cs & 0xfffc, 0, 0xffffffff, SYSENTER_CS_FLAGS);
    x86_set_segment(env, R_SS, (env->sysenter_cs + 8) & 0xfffc, 0, 0xffffffff, SYSENTER_SS_FLAGS);
    env->regs[R_ESP] = env->sysenter_esp;
    env->eip = env->sysenter_eip;
}

void helper_sysexit(CPUX86State *env, int32_t shift)
{
    if (env->sysenter_cs == 0 || x86_cpl(env) != 0) {
        raise(env, X86_EXCP_GP, 0, GETPC());
    }
    x86_set_segment(env, R_CS, ((env->sysenter_cs + 16) & 0xffff) | 3, 0, 0xffffffff,
                    SYSEXIT_CS_FLAGS);
    x86_set_segment(env, R_SS, ((env->sysenter_cs + 24) & 0xffff) | 3, 0, 0xffffffff,
                    SYSEXIT_SS_FLAGS);
    env->regs[R_ESP] = env->regs[R_ECX];
    env->eip = env->regs[R_EDX];
}
