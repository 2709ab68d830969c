// Debug registers: arming DR0-DR3 as breakpoint and watchpoint records,
// collecting their hits into DR6, the debug-exception hook, single-step
// traps, MOV to and from DRn, and the I/O breakpoint check after IN/OUT.
#include "util/osdep.h"

#include "bpt-helper.h"
#include "excp-helper.h"
#include "exec/cpu-exec.h"
#include "hw/core/cpu.h"
#include "target/i386/helper.h"

namespace {

// The linear address of the current instruction: what the translator
// compares breakpoint records with, and so what an instruction breakpoint
// in DRi must equal.
uint32_t linear_eip(const CPUX86State *env)
{
    return env->segs[R_CS].base + env->eip;
}

bool is_watchpoint_type(int type)
{
    return type == X86_DR7_TYPE_DATA_WR || type == X86_DR7_TYPE_DATA_RW;
}

} // namespace

uint32_t x86_hw_breakpoint_insert(CPUX86State *env, int i)
{
    CPUState *cs = x86_env_cpu(env);
    uint32_t dr7 = env->dr[7];
    uint32_t addr = env->dr[i];
    int type = x86_dr7_bp_type(dr7, i);
    bool enabled = x86_dr7_bp_enabled(dr7, i);

    switch (type) {
    case X86_DR7_TYPE_BP_INST:
        if (enabled) {
            cpu_breakpoint_insert(cs, addr, BP_CPU_OWNED, &env->dr_points[i].bp);
        }
        return 0;
    case X86_DR7_TYPE_DATA_WR:
    case X86_DR7_TYPE_DATA_RW:
        if (enabled) {
            int flags = BP_CPU_OWNED | (type == X86_DR7_TYPE_DATA_WR ? BP_ACCESS_WRITE
                                                                    : BP_ACCESS_READ | BP_ACCESS_WRITE);
            if (cpu_watchpoint_insert(cs, addr, x86_dr7_bp_length(dr7, i), flags,
                                      &env->dr_points[i].wp) != 0) {
                env->dr_points[i].wp = nullptr;
            }
        }
        return 0;
    default: // I/O: checked by bpt_io after each port access
        return enabled ? X86_HFLAG_IO_BREAKPOINT : 0;
    }
}

void x86_hw_breakpoint_remove(CPUX86State *env, int i)
{
    CPUState *cs = x86_env_cpu(env);
    int type = x86_dr7_bp_type(env->dr[7], i);

    if (type == X86_DR7_TYPE_BP_INST) {
        if (env->dr_points[i].bp) {
            cpu_breakpoint_remove_by_ref(cs, env->dr_points[i].bp);
            env->dr_points[i].bp = nullptr;
        }
    } else if (is_watchpoint_type(type)) {
        if (env->dr_points[i].wp) {
            cpu_watchpoint_remove_by_ref(cs, env->dr_points[i].wp);
            env->dr_points[i].wp = nullptr;
        }
    }
}

void cpu_x86_install_dr7(CPUX86State *env, uint32_t new_dr7)
{
    uint32_t old_dr7 = env->dr[7];
    uint32_t iobpt = 0;

    new_dr7 |= X86_DR7_FIXED_1;

    if ((old_dr7 ^ new_dr7) & ~0xffu) {
        // A type, length or other control bit changed: re-arm all four.
        for (int i = 0; i < 4; i++) {
            x86_hw_breakpoint_remove(env, i);
        }
        env->dr[7] = new_dr7;
        for (int i = 0; i < 4; i++) {
            iobpt |= x86_hw_breakpoint_insert(env, i);
        }
    } else {
        // Only enable bits changed: bit 2i + 1 of the folded difference
        // tells whether breakpoint i changed its enabled state.
        uint32_t mod = ((old_dr7 | old_dr7 << 1) ^ (new_dr7 | new_dr7 << 1)) & 0xff;
        for (int i = 0; i < 4; i++) {
            if ((mod & (2u << (i * 2))) && !x86_dr7_bp_enabled(new_dr7, i)) {
                x86_hw_breakpoint_remove(env, i);
            }
        }
        env->dr[7] = new_dr7;
        for (int i = 0; i < 4; i++) {
            if ((mod & (2u << (i * 2))) && x86_dr7_bp_enabled(new_dr7, i)) {
                iobpt |= x86_hw_breakpoint_insert(env, i);
            } else if (x86_dr7_bp_type(new_dr7, i) == X86_DR7_TYPE_IO_RW &&
                       x86_dr7_bp_enabled(new_dr7, i)) {
                iobpt |= X86_HFLAG_IO_BREAKPOINT;
            }
        }
    }

    env->hflags = (env->hflags & ~X86_HFLAG_IO_BREAKPOINT) | iobpt;
}

bool x86_check_hw_breakpoints(CPUX86State *env, bool force_dr6_update)
{
    uint32_t dr6 = env->dr[6] & ~0xfu;
    bool hit_enabled = false;

    for (int i = 0; i < 4; i++) {
        bool bp_match = false;
        bool wp_match = false;

        switch (x86_dr7_bp_type(env->dr[7], i)) {
        case X86_DR7_TYPE_BP_INST:
            bp_match = env->dr[i] == linear_eip(env);
            break;
        case X86_DR7_TYPE_DATA_WR:
        case X86_DR7_TYPE_DATA_RW:
            wp_match = env->dr_points[i].wp && (env->dr_points[i].wp->flags & BP_HIT);
            break;
        default: // I/O breakpoints are bpt_io's
            break;
        }
        if (bp_match || wp_match) {
            dr6 |= 1u << i;
            if (x86_dr7_bp_enabled(env->dr[7], i)) {
                hit_enabled = true;
            }
        }
    }

    if (hit_enabled || force_dr6_update) {
        env->dr[6] = dr6;
    }
    return hit_enabled;
}

void breakpoint_handler(CPUState *cs)
{
    CPUX86State *env = x86_cpu_env(cs);

    if (cs->watchpoint_hit) {
        if (!(cs->watchpoint_hit->flags & BP_CPU_OWNED)) {
            return;
        }
        cs->watchpoint_hit = nullptr;
        if (x86_check_hw_breakpoints(env, false)) {
            x86_raise_exception_noerr(env, X86_EXCP_DB);
        }
        cpu_loop_exit_noexc(cs);
    }

    uint32_t pc = linear_eip(env);
    for (CPUBreakpoint *bp = cs->breakpoints.first; bp; bp = bp->entry.next) {
        if (bp->pc != pc) {
            continue;
        }
        // The first record at the address decides: a debugger's (kept at
        // the head of the list) means the stop is the debugger's.
        if (!(bp->flags & BP_CPU_OWNED)) {
            return;
        }
        x86_check_hw_breakpoints(env, true);
        x86_raise_exception_noerr(env, X86_EXCP_DB);
    }
}

void helper_single_step(CPUX86State *env)
{
    x86_check_hw_breakpoints(env, true);
    env->dr[6] |= X86_DR6_BS;
    x86_raise_exception_noerr(env, X86_EXCP_DB);
}

void helper_rechecking_single_step(CPUX86State *env)
{
    if (env->eflags & X86_EFLAGS_TF) {
        helper_single_step(env);
    }
}

void helper_set_dr(CPUX86State *env, int32_t reg, uint32_t value)
{
    switch (reg) {
    case 0:
    case 1:
    case 2:
    case 3:
        if (x86_dr7_bp_enabled(env->dr[7], reg) &&
            x86_dr7_bp_type(env->dr[7], reg) != X86_DR7_TYPE_IO_RW) {
            x86_hw_breakpoint_remove(env, reg);
            env->dr[reg] = value;
            x86_hw_breakpoint_insert(env, reg);
        } else {
            env->dr[reg] = value;
        }
        return;
    case 4:
        if (env->cr[4] & X86_CR4_DE) {
            break;
        }
        [[fallthrough]];
    case 6:
        env->dr[6] = value | X86_DR6_FIXED_1;
        return;
    case 5:
        if (env->cr[4] & X86_CR4_DE) {
            break;
        }
        [[fallthrough]];
    case 7:
        cpu_x86_install_dr7(env, value);
        return;
    }
    x86_raise_exception_err_ra(env, X86_EXCP_UD, 0, GETPC());
}

uint32_t helper_get_dr(CPUX86State *env, int32_t reg)
{
    switch (reg) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
        return env->dr[reg];
    case 4:
        if (env->cr[4] & X86_CR4_DE) {
            break;
        }
        return env->dr[6];
    case 5:
        if (env->cr[4] & X86_CR4_DE) {
            break;
        }
        return env->dr[7];
    }
    x86_raise_exception_err_ra(env, X86_EXCP_UD, 0, GETPC());
}

// A trap after the port access: the #DB is taken with EIP at the next
// instruction.
void helper_bpt_io(CPUX86State *env, uint32_t port, uint32_t size, uint32_t next_eip)
{
    uint32_t dr7 = env->dr[7];
    uint32_t hits = 0;

    for (int i = 0; i < 4; i++) {
        if (x86_dr7_bp_type(dr7, i) != X86_DR7_TYPE_IO_RW || !x86_dr7_bp_enabled(dr7, i)) {
            continue;
        }
        uint32_t bpt_len = x86_dr7_bp_length(dr7, i);
        if (port + size - 1 >= env->dr[i] && port <= env->dr[i] + bpt_len - 1) {
            hits |= 1u << i;
        }
    }
    if (hits) {
        env->dr[6] = (env->dr[6] & ~0xfu) | hits;
        env->eip = next_eip;
        x86_raise_exception_noerr(env, X86_EXCP_DB);
    }
}
