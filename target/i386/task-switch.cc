// The hardware task switch: the outgoing task's registers are saved into
// the TSS in TR and the incoming task's loaded from another, with the busy
// bits, back link and NT flag of nested tasks, CR3, the LDT and the segment
// registers.  Entered from interrupt delivery through a task gate, from
// far JMP and CALL to a TSS or task gate, and from IRET with NT set.
//
// Until the incoming TSS descriptor is marked busy, a fault leaves the
// outgoing task's registers untouched (its TSS memory, the busy bits and
// the back link may already be written).  After that the switch is
// committed: later faults are taken in the incoming task, with its TR,
// CR3, EFLAGS and registers in place and the segment registers loaded so
// far.
#include "util/osdep.h"

#include "excp-helper.h"
#include "seg-helper.h"

namespace {

// The smallest limits of the two TSS layouts.
constexpr uint32_t TSS32_MIN_LIMIT = 103;
constexpr uint32_t TSS16_MIN_LIMIT = 43;

// EFLAGS bits an incoming task loads: TF IF IOPL NT RF VM AC ID (the
// arithmetic flags and DF always come along).
constexpr uint32_t TASK_EFLAGS_MASK = 0x277300;
// DR7's local enable bits, which a task switch clears.
constexpr uint32_t DR7_LOCAL_ENABLES = 0x55;

// The segment registers in the order both TSS layouts store them.
constexpr int tss_segment_order[X86_NB_SEGS] = {R_ES, R_CS, R_SS, R_DS, R_FS, R_GS};

struct TaskState {
    uint32_t cr3 = 0;
    uint32_t eip = 0;
    uint32_t eflags = 0;
    uint32_t regs[CPU_NB_REGS] = {};
    uint32_t segs[X86_NB_SEGS] = {}; // by register number
    uint32_t ldt = 0;
};

ZYVA_NORETURN void raise(CPUX86State *env, int intno, uint32_t error, uintptr_t ra)
{
    x86_raise_exception_err_ra(env, intno, int(error), ra);
}

void read_tss(CPUX86State *env, uint32_t base, bool is32, TaskState *t, uintptr_t ra)
{
    if (is32) {
        t->cr3 = x86_ldl_kernel(env, base + 0x1c, ra);
        t->eip = x86_ldl_kernel(env, base + 0x20, ra);
        t->eflags = x86_ldl_kernel(env, base + 0x24, ra);
        for (int i = 0; i < CPU_NB_REGS; i++) {
            t->regs[i] = x86_ldl_kernel(env, base + 0x28 + uint32_t(i) * 4, ra);
        }
        for (int i = 0; i < X86_NB_SEGS; i++) {
            t->segs[tss_segment_order[i]] = x86_lduw_kernel(env, base + 0x48 + uint32_t(i) * 4, ra);
        }
        t->ldt = x86_lduw_kernel(env, base + 0x60, ra);
        // The debug trap word at 0x64 is read by the hardware but has no
        // effect here.
        (void)x86_ldl_kernel(env, base + 0x64, ra);
        return;
    }
    t->cr3 = 0;
    t->eip = x86_lduw_kernel(env, base + 0x0e, ra);
    t->eflags = x86_lduw_kernel(env, base + 0x10, ra);
    for (int i = 0; i < CPU_NB_REGS; i++) {
        t->regs[i] = x86_lduw_kernel(env, base + 0x12 + uint32_t(i) * 2, ra) | 0xffff0000;
    }
    for (int i = 0; i < 4; i++) {
        t->segs[tss_segment_order[i]] = x86_lduw_kernel(env, base + 0x22 + uint32_t(i) * 2, ra);
    }
    t->segs[R_FS] = 0;
    t->segs[R_GS] = 0;
    t->ldt = x86_lduw_kernel(env, base + 0x2a, ra);
}

void write_tss(CPUX86State *env, uint32_t base, bool is32, uint32_t eip, uint32_t eflags,
               uintptr_t ra)
{
    if (is32) {
        x86_stl_kernel(env, base + 0x20, eip, ra);
        x86_stl_kernel(env, base + 0x24, eflags, ra);
        for (int i = 0; i < CPU_NB_REGS; i++) {
            x86_stl_kernel(env, base + 0x28 + uint32_t(i) * 4, env->regs[i], ra);
        }
        for (int i = 0; i < X86_NB_SEGS; i++) {
            x86_stw_kernel(env, base + 0x48 + uint32_t(i) * 4,
                           env->segs[tss_segment_order[i]].selector, ra);
        }
        return;
    }
    x86_stw_kernel(env, base + 0x0e, eip, ra);
    x86_stw_kernel(env, base + 0x10, eflags, ra);
    for (int i = 0; i < CPU_NB_REGS; i++) {
        x86_stw_kernel(env, base + 0x12 + uint32_t(i) * 2, env->regs[i], ra);
    }
    for (int i = 0; i < 4; i++) {
        x86_stw_kernel(env, base + 0x22 + uint32_t(i) * 2, env->segs[tss_segment_order[i]].selector,
                       ra);
    }
}

// Sets or clears the busy bit of the GDT entry of a TSS selector.
void set_tss_busy(CPUX86State *env, uint32_t selector, bool busy, uintptr_t ra)
{
    const uint32_t ptr = env->gdt.base + (selector & ~7u) + 4;
    uint32_t e2 = x86_ldl_kernel(env, ptr, ra);
    e2 = busy ? (e2 | X86_DESC_TSS_BUSY_MASK) : (e2 & ~X86_DESC_TSS_BUSY_MASK);
    x86_stl_kernel(env, ptr, e2, ra);
}

// One segment register of the incoming task, with the task switch's
// checks, which fault with #TS instead of #GP.
void task_switch_load_seg(CPUX86State *env, int seg_reg, uint32_t selector, int cpl, uintptr_t ra)
{
    const uint32_t error = selector & 0xfffc;
    if (error == 0) {
        if (seg_reg == R_CS || seg_reg == R_SS) {
            raise(env, X86_EXCP_TS, 0, ra);
        }
        return; // stays the null selector loaded before
    }
    uint32_t e1, e2;
    if (x86_read_descriptor(env, selector, &e1, &e2, ra) != 0 || !(e2 & X86_DESC_S_MASK)) {
        raise(env, X86_EXCP_TS, error, ra);
    }
    const int rpl = int(selector & 3);
    const int dpl = x86_descriptor_dpl(e2);
    const bool code = e2 & X86_DESC_CS_MASK;
    if (seg_reg == R_CS) {
        if (!code || dpl != rpl) {
            raise(env, X86_EXCP_TS, error, ra);
        }
    } else if (seg_reg == R_SS) {
        if (code || !(e2 & X86_DESC_W_MASK) || dpl != cpl || dpl != rpl) {
            raise(env, X86_EXCP_TS, error, ra);
        }
    } else {
        if (code && !(e2 & X86_DESC_R_MASK)) {
            raise(env, X86_EXCP_TS, error, ra);
        }
        const bool conforming_code = code && (e2 & X86_DESC_C_MASK);
        if (!conforming_code && (dpl < cpl || dpl < rpl)) {
            raise(env, X86_EXCP_TS, error, ra);
        }
    }
    if (!(e2 & X86_DESC_P_MASK)) {
        raise(env, X86_EXCP_NP, error, ra);
    }
    x86_set_segment(env, seg_reg, selector, x86_descriptor_base(e1, e2),
                    x86_descriptor_limit(e1, e2), e2);
}

// The incoming task's LDT: a null selector leaves an empty LDTR.
void task_switch_load_ldt(CPUX86State *env, uint32_t selector, uintptr_t ra)
{
    env->ldt.selector = selector & ~4u;
    env->ldt.base = 0;
    env->ldt.limit = 0;
    env->ldt.flags = 0;
    const uint32_t error = selector & 0xfffc;
    if (selector & 4) {
        raise(env, X86_EXCP_TS, error, ra);
    }
    if (error == 0) {
        return;
    }
    const uint32_t index = selector & ~7u;
    if (uint64_t(index) + 7 > env->gdt.limit) {
        raise(env, X86_EXCP_TS, error, ra);
    }
    const uint32_t e1 = x86_ldl_kernel(env, env->gdt.base + index, ra);
    const uint32_t e2 = x86_ldl_kernel(env, env->gdt.base + index + 4, ra);
    if ((e2 & X86_DESC_S_MASK) || ((e2 >> X86_DESC_TYPE_SHIFT) & 0xf) != 2 ||
        !(e2 & X86_DESC_P_MASK)) {
        raise(env, X86_EXCP_TS, error, ra);
    }
    x86_descriptor_to_cache(&env->ldt, e1, e2);
}

} // namespace

void x86_task_switch(CPUX86State *env, int tss_selector_arg, uint32_t e1, uint32_t e2,
                     X86TaskSwitchKind kind, uint32_t next_eip, uintptr_t ra)
{
    uint32_t tss_selector = uint32_t(tss_selector_arg) & 0xffff;
    uint32_t type = (e2 >> X86_DESC_TYPE_SHIFT) & 0xf;

    if (type == 5) {
        // A task gate names the TSS; it must be an available TSS in the GDT.
        if (!(e2 & X86_DESC_P_MASK)) {
            raise(env, X86_EXCP_NP, tss_selector & 0xfffc, ra);
        }
        tss_selector = e1 >> 16;
        if (tss_selector & 4) {
            raise(env, X86_EXCP_TS, tss_selector & 0xfffc, ra);
        }
        if (x86_read_descriptor(env, tss_selector, &e1, &e2, ra) != 0 || (e2 & X86_DESC_S_MASK)) {
            raise(env, X86_EXCP_GP, tss_selector & 0xfffc, ra);
        }
        type = (e2 >> X86_DESC_TYPE_SHIFT) & 0xf;
        if ((type & 7) != 1) {
            raise(env, X86_EXCP_GP, tss_selector & 0xfffc, ra);
        }
    }
    if (!(e2 & X86_DESC_P_MASK)) {
        raise(env, X86_EXCP_NP, tss_selector & 0xfffc, ra);
    }

    const bool new_is32 = type & 8;
    const uint32_t tss_limit = x86_descriptor_limit(e1, e2);
    const uint32_t tss_base = x86_descriptor_base(e1, e2);
    if ((tss_selector & 4) || tss_limit < (new_is32 ? TSS32_MIN_LIMIT : TSS16_MIN_LIMIT)) {
        raise(env, X86_EXCP_TS, tss_selector & 0xfffc, ra);
    }
    const bool old_is32 = (env->tr.flags >> (X86_DESC_TYPE_SHIFT + 3)) & 1;
    const uint32_t old_min_limit = old_is32 ? TSS32_MIN_LIMIT : TSS16_MIN_LIMIT;

    TaskState in;
    read_tss(env, tss_base, new_is32, &in, ra);

    // Touch both ends of the outgoing TSS, so that a page fault on it comes
    // before anything changes.
    const uint32_t first = x86_ldub_kernel(env, env->tr.base, ra);
    const uint32_t last = x86_ldub_kernel(env, env->tr.base + old_min_limit, ra);
    x86_stb_kernel(env, env->tr.base, first, ra);
    x86_stb_kernel(env, env->tr.base + old_min_limit, last, ra);

    if (kind == X86_TASK_SWITCH_JMP || kind == X86_TASK_SWITCH_IRET) {
        set_tss_busy(env, env->tr.selector, false, ra);
    }
    uint32_t old_eflags = x86_compute_eflags(env);
    if (kind == X86_TASK_SWITCH_IRET) {
        old_eflags &= ~X86_EFLAGS_NT;
    }
    write_tss(env, env->tr.base, old_is32, next_eip, old_eflags, ra);

    if (kind == X86_TASK_SWITCH_CALL) {
        x86_stw_kernel(env, tss_base, env->tr.selector, ra);
        in.eflags |= X86_EFLAGS_NT;
    }
    if (kind == X86_TASK_SWITCH_JMP || kind == X86_TASK_SWITCH_CALL) {
        set_tss_busy(env, tss_selector, true, ra);
    }

    // Committed: from here on faults belong to the incoming task.
    env->cr[0] |= X86_CR0_TS;
    env->hflags |= X86_HFLAG_CR0_TS;
    env->tr.selector = tss_selector;
    env->tr.base = tss_base;
    env->tr.limit = tss_limit;
    env->tr.flags = e2 & ~X86_DESC_TSS_BUSY_MASK;

    if (new_is32 && (env->cr[0] & X86_CR0_PG)) {
        cpu_x86_update_cr3(env, in.cr3);
    }

    env->eip = in.eip;
    x86_load_eflags(env, in.eflags, new_is32 ? TASK_EFLAGS_MASK : (TASK_EFLAGS_MASK & 0xffff));
    for (int i = 0; i < CPU_NB_REGS; i++) {
        env->regs[i] = in.regs[i];
    }

    const bool vm86 = in.eflags & X86_EFLAGS_VM;
    for (int i = 0; i < X86_NB_SEGS; i++) {
        if (vm86) {
            x86_set_segment_vm86(env, i, in.segs[i]);
        } else {
            x86_set_segment(env, i, in.segs[i], 0, 0, 0);
        }
    }

    task_switch_load_ldt(env, in.ldt, ra);

    if (!vm86) {
        const int cpl = int(in.segs[R_CS] & 3);
        env->hflags = (env->hflags & ~X86_HFLAG_CPL) | uint32_t(cpl);
        task_switch_load_seg(env, R_CS, in.segs[R_CS], cpl, ra);
        task_switch_load_seg(env, R_SS, in.segs[R_SS], cpl, ra);
        task_switch_load_seg(env, R_ES, in.segs[R_ES], cpl, ra);
        task_switch_load_seg(env, R_DS, in.segs[R_DS], cpl, ra);
        task_switch_load_seg(env, R_FS, in.segs[R_FS], cpl, ra);
        task_switch_load_seg(env, R_GS, in.segs[R_GS], cpl, ra);
    }

    if (in.eip > env->segs[R_CS].limit) {
        raise(env, X86_EXCP_GP, 0, ra);
    }

    if (env->dr[7] & DR7_LOCAL_ENABLES) {
        cpu_x86_install_dr7(env, env->dr[7] & ~DR7_LOCAL_ENABLES);
    }
}
