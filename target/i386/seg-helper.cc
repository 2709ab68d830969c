// Segment registers and descriptor tables: the system-structure accesses
// and descriptor primitives every system-level helper shares, the
// protected-mode segment loads, LLDT, LTR, the descriptor probes LAR, LSL,
// VERR and VERW, and the I/O permission bitmap of the current TSS.
//
// Faults are raised at the instruction that called the helper (its host
// return address restores the guest state) and nothing of the register
// being loaded changes before them; the only memory written ahead of a
// successful load is the descriptor's accessed bit (segment loads) or busy
// bit (LTR).
#include "util/osdep.h"

#include "exec/cpu-exec.h"
#include "exec/cpu_ldst.h"
#include "excp-helper.h"
#include "target/i386/helper.h"
#include "seg-helper.h"

// ---- System-structure memory access ----

int x86_kernel_mmu_index(const CPUX86State *env)
{
    if (env->hflags & X86_HFLAG_SMAP) {
        bool ac_lifts = x86_cpl(env) < 3 && (env->eflags & X86_EFLAGS_AC);
        if (!ac_lifts) {
            return X86_MMU_KSMAP_IDX;
        }
    }
    return X86_MMU_KNOSMAP_IDX;
}

static MemOpIdx kernel_oi(const CPUX86State *env, MemOp op)
{
    return make_memop_idx(MemOp(op | MO_LE), unsigned(x86_kernel_mmu_index(env)));
}

uint32_t x86_ldub_kernel(CPUX86State *env, uint32_t addr, uintptr_t retaddr)
{
    return uint32_t(helper_ldub_mmu(env, addr, kernel_oi(env, MO_8), retaddr));
}

uint32_t x86_lduw_kernel(CPUX86State *env, uint32_t addr, uintptr_t retaddr)
{
    return uint32_t(helper_le_lduw_mmu(env, addr, kernel_oi(env, MO_16), retaddr));
}

uint32_t x86_ldl_kernel(CPUX86State *env, uint32_t addr, uintptr_t retaddr)
{
    return uint32_t(helper_le_ldul_mmu(env, addr, kernel_oi(env, MO_32), retaddr));
}

void x86_stb_kernel(CPUX86State *env, uint32_t addr, uint32_t val, uintptr_t retaddr)
{
    helper_stb_mmu(env, addr, uint8_t(val), kernel_oi(env, MO_8), retaddr);
}

void x86_stw_kernel(CPUX86State *env, uint32_t addr, uint32_t val, uintptr_t retaddr)
{
    helper_le_stw_mmu(env, addr, uint16_t(val), kernel_oi(env, MO_16), retaddr);
}

void x86_stl_kernel(CPUX86State *env, uint32_t addr, uint32_t val, uintptr_t retaddr)
{
    helper_le_stl_mmu(env, addr, val, kernel_oi(env, MO_32), retaddr);
}

// ---- Descriptors ----

static const X86SegmentCache &descriptor_table(const CPUX86State *env, uint32_t selector)
{
    return (selector & 4) ? env->ldt : env->gdt;
}

int x86_read_descriptor(CPUX86State *env, uint32_t selector, uint32_t *e1, uint32_t *e2,
                        uintptr_t retaddr)
{
    const X86SegmentCache &dt = descriptor_table(env, selector);
    uint32_t index = selector & ~7u;
    // 64-bit arithmetic: index + 7 never wraps past a limit of 0xffffffff.
    if (uint64_t(index) + 7 > dt.limit) {
        return -1;
    }
    uint32_t addr = dt.base + index;
    *e1 = x86_ldl_kernel(env, addr, retaddr);
    *e2 = x86_ldl_kernel(env, addr + 4, retaddr);
    return 0;
}

void x86_set_segment_vm86(CPUX86State *env, int seg_reg, uint32_t selector)
{
    selector &= 0xffff;
    x86_set_segment(env, seg_reg, selector, selector << 4, 0xffff,
                    X86_DESC_P_MASK | X86_DESC_S_MASK | X86_DESC_W_MASK | X86_DESC_A_MASK |
                        (3u << X86_DESC_DPL_SHIFT));
}

bool x86_exception_has_error_code(int intno)
{
    switch (intno) {
    case X86_EXCP_DF:
    case X86_EXCP_TS:
    case X86_EXCP_NP:
    case X86_EXCP_SS:
    case X86_EXCP_GP:
    case X86_EXCP_PF:
    case X86_EXCP_AC:
        return true;
    default:
        return false;
    }
}

void x86_tss_get_stack(CPUX86State *env, uint32_t *ss, uint32_t *esp, int dpl, uintptr_t retaddr)
{
    const uint32_t tr_error = env->tr.selector & 0xfffc;
    const uint32_t type = (env->tr.flags >> X86_DESC_TYPE_SHIFT) & 0xf;
    // LTR and the task switch only ever cache a present available TSS; a
    // TR without one comes from a loaded SMM save area or VMCB.  The guest
    // gets an invalid-TSS fault rather than ending the emulation.
    if (!(env->tr.flags & X86_DESC_P_MASK) || (type & 7) != 1) {
        x86_raise_exception_err_ra(env, X86_EXCP_TS, int(tr_error), retaddr);
    }
    const int shift = int(type >> 3); // 1 for a 32-bit TSS
    const uint32_t index = uint32_t(dpl * 4 + 2) << shift;
    if (uint64_t(index) + (4u << shift) - 1 > env->tr.limit) {
        x86_raise_exception_err_ra(env, X86_EXCP_TS, int(tr_error), retaddr);
    }
    if (shift == 0) {
        *esp = x86_lduw_kernel(env, env->tr.base + index, retaddr);
        *ss = x86_lduw_kernel(env, env->tr.base + index + 2, retaddr);
    } else {
        *esp = x86_ldl_kernel(env, env->tr.base + index, retaddr);
        *ss = x86_lduw_kernel(env, env->tr.base + index + 4, retaddr);
    }
}

// ---- Segment register loads ----

void helper_load_seg(CPUX86State *env, int32_t seg_reg, int32_t selector_arg)
{
    const uintptr_t ra = GETPC();
    const uint32_t selector = uint32_t(selector_arg) & 0xffff;
    const int cpl = x86_cpl(env);
    if (seg_reg < 0 || seg_reg >= X86_NB_SEGS) {
        // The decoder refuses register fields 6 and 7 itself.
        x86_raise_exception_err_ra(env, X86_EXCP_UD, 0, ra);
    }

    if ((selector & 0xfffc) == 0) {
        if (seg_reg == R_SS) {
            x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, ra);
        }
        x86_set_segment(env, seg_reg, selector, 0, 0, 0);
        return;
    }

    const X86SegmentCache &dt = descriptor_table(env, selector);
    const uint32_t index = selector & ~7u;
    const int error = int(selector & 0xfffc);
    if (uint64_t(index) + 7 > dt.limit) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, error, ra);
    }
    const uint32_t ptr = dt.base + index;
    const uint32_t e1 = x86_ldl_kernel(env, ptr, ra);
    uint32_t e2 = x86_ldl_kernel(env, ptr + 4, ra);

    if (!(e2 & X86_DESC_S_MASK)) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, error, ra);
    }
    const int rpl = int(selector & 3);
    const int dpl = x86_descriptor_dpl(e2);
    if (seg_reg == R_SS) {
        if ((e2 & X86_DESC_CS_MASK) || !(e2 & X86_DESC_W_MASK)) {
            x86_raise_exception_err_ra(env, X86_EXCP_GP, error, ra);
        }
        if (rpl != cpl || dpl != cpl) {
            x86_raise_exception_err_ra(env, X86_EXCP_GP, error, ra);
        }
    } else {
        if ((e2 & (X86_DESC_CS_MASK | X86_DESC_R_MASK)) == X86_DESC_CS_MASK) {
            x86_raise_exception_err_ra(env, X86_EXCP_GP, error, ra);
        }
        const bool conforming_code =
            (e2 & (X86_DESC_CS_MASK | X86_DESC_C_MASK)) == (X86_DESC_CS_MASK | X86_DESC_C_MASK);
        if (!conforming_code && (dpl < cpl || dpl < rpl)) {
            x86_raise_exception_err_ra(env, X86_EXCP_GP, error, ra);
        }
    }

    if (!(e2 & X86_DESC_P_MASK)) {
        x86_raise_exception_err_ra(env, seg_reg == R_SS ? X86_EXCP_SS : X86_EXCP_NP, error, ra);
    }

    if (!(e2 & X86_DESC_A_MASK)) {
        e2 |= X86_DESC_A_MASK;
        x86_stl_kernel(env, ptr + 4, e2, ra);
    }
    x86_set_segment(env, seg_reg, selector, x86_descriptor_base(e1, e2),
                    x86_descriptor_limit(e1, e2), e2);
}

// The system descriptor that LLDT or LTR names, from the GDT: faults as
// those instructions do.  Returns the descriptor's address.
static uint32_t read_system_descriptor(CPUX86State *env, uint32_t selector, uint32_t *e1,
                                       uint32_t *e2, uintptr_t ra)
{
    const int error = int(selector & 0xfffc);
    if (selector & 4) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, error, ra);
    }
    const uint32_t index = selector & ~7u;
    if (uint64_t(index) + 7 > env->gdt.limit) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, error, ra);
    }
    const uint32_t ptr = env->gdt.base + index;
    *e1 = x86_ldl_kernel(env, ptr, ra);
    *e2 = x86_ldl_kernel(env, ptr + 4, ra);
    return ptr;
}

void helper_lldt(CPUX86State *env, int32_t selector_arg)
{
    const uintptr_t ra = GETPC();
    const uint32_t selector = uint32_t(selector_arg) & 0xffff;
    if ((selector & 0xfffc) == 0) {
        // A null LDT: later LDT references fault on its zero limit.
        env->ldt.base = 0;
        env->ldt.limit = 0;
        env->ldt.selector = selector;
        return;
    }
    uint32_t e1, e2;
    read_system_descriptor(env, selector, &e1, &e2, ra);
    const int error = int(selector & 0xfffc);
    if ((e2 & X86_DESC_S_MASK) || ((e2 >> X86_DESC_TYPE_SHIFT) & 0xf) != 2) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, error, ra);
    }
    if (!(e2 & X86_DESC_P_MASK)) {
        x86_raise_exception_err_ra(env, X86_EXCP_NP, error, ra);
    }
    x86_descriptor_to_cache(&env->ldt, e1, e2);
    env->ldt.selector = selector;
}

void helper_ltr(CPUX86State *env, int32_t selector_arg)
{
    const uintptr_t ra = GETPC();
    const uint32_t selector = uint32_t(selector_arg) & 0xffff;
    if ((selector & 0xfffc) == 0) {
        env->tr.base = 0;
        env->tr.limit = 0;
        env->tr.flags = 0;
        env->tr.selector = selector;
        return;
    }
    uint32_t e1, e2;
    const uint32_t ptr = read_system_descriptor(env, selector, &e1, &e2, ra);
    const int error = int(selector & 0xfffc);
    const uint32_t type = (e2 >> X86_DESC_TYPE_SHIFT) & 0xf;
    if ((e2 & X86_DESC_S_MASK) || (type != 1 && type != 9)) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, error, ra);
    }
    if (!(e2 & X86_DESC_P_MASK)) {
        x86_raise_exception_err_ra(env, X86_EXCP_NP, error, ra);
    }
    // TR keeps the available type; the GDT entry becomes busy.
    x86_descriptor_to_cache(&env->tr, e1, e2);
    x86_stl_kernel(env, ptr + 4, e2 | X86_DESC_TSS_BUSY_MASK, ra);
    env->tr.selector = selector;
}

// ---- Descriptor probes ----

// The probes report success in ZF of the explicit flags in cc_src; the
// translator treats the flags as explicit after these helpers.
static void set_probe_zf(CPUX86State *env, bool ok)
{
    uint32_t flags = cpu_x86_compute_arith_flags(env, env->cc_op) & ~X86_EFLAGS_ZF;
    env->cc_src = flags | (ok ? X86_EFLAGS_ZF : 0);
}

// Reads the descriptor a probe names; false for a null selector or one
// beyond its table.
static bool probe_descriptor(CPUX86State *env, uint32_t selector, uint32_t *e1, uint32_t *e2,
                             uintptr_t ra)
{
    if ((selector & 0xfffc) == 0) {
        return false;
    }
    return x86_read_descriptor(env, selector, e1, e2, ra) == 0;
}

// The privilege test of LAR and LSL on a code or data descriptor.
static bool probe_code_data_visible(uint32_t e2, int cpl, int rpl)
{
    const bool conforming_code =
        (e2 & (X86_DESC_CS_MASK | X86_DESC_C_MASK)) == (X86_DESC_CS_MASK | X86_DESC_C_MASK);
    if (conforming_code) {
        return true;
    }
    const int dpl = x86_descriptor_dpl(e2);
    return dpl >= cpl && dpl >= rpl;
}

// LAR accepts TSSs, LDTs, call and task gates; LSL only what has a limit.
enum class ProbeKind { Lar, Lsl };

static bool probe_system_type_ok(ProbeKind kind, uint32_t type)
{
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 9:
    case 11:
        return true;
    case 4:
    case 5:
    case 12:
        return kind == ProbeKind::Lar;
    default:
        return false;
    }
}

static bool probe_lar_lsl(CPUX86State *env, ProbeKind kind, uint32_t selector, uint32_t *e1,
                          uint32_t *e2, uintptr_t ra)
{
    selector &= 0xffff;
    if (!probe_descriptor(env, selector, e1, e2, ra)) {
        return false;
    }
    const int cpl = x86_cpl(env);
    const int rpl = int(selector & 3);
    if (*e2 & X86_DESC_S_MASK) {
        return probe_code_data_visible(*e2, cpl, rpl);
    }
    const uint32_t type = (*e2 >> X86_DESC_TYPE_SHIFT) & 0xf;
    if (!probe_system_type_ok(kind, type)) {
        return false;
    }
    const int dpl = x86_descriptor_dpl(*e2);
    return dpl >= cpl && dpl >= rpl;
}

uint32_t helper_lar(CPUX86State *env, uint32_t selector)
{
    uint32_t e1, e2;
    bool ok = probe_lar_lsl(env, ProbeKind::Lar, selector, &e1, &e2, GETPC());
    set_probe_zf(env, ok);
    return ok ? (e2 & 0x00f0ff00) : 0;
}

uint32_t helper_lsl(CPUX86State *env, uint32_t selector)
{
    uint32_t e1, e2;
    bool ok = probe_lar_lsl(env, ProbeKind::Lsl, selector, &e1, &e2, GETPC());
    set_probe_zf(env, ok);
    return ok ? x86_descriptor_limit(e1, e2) : 0;
}

void helper_verr(CPUX86State *env, uint32_t selector)
{
    selector &= 0xffff;
    uint32_t e1, e2;
    bool ok = probe_descriptor(env, selector, &e1, &e2, GETPC()) && (e2 & X86_DESC_S_MASK);
    if (ok) {
        const int cpl = x86_cpl(env);
        const int rpl = int(selector & 3);
        const int dpl = x86_descriptor_dpl(e2);
        const bool visible = dpl >= cpl && dpl >= rpl;
        if (e2 & X86_DESC_CS_MASK) {
            ok = (e2 & X86_DESC_R_MASK) && ((e2 & X86_DESC_C_MASK) || visible);
        } else {
            ok = visible;
        }
    }
    set_probe_zf(env, ok);
}

void helper_verw(CPUX86State *env, uint32_t selector)
{
    selector &= 0xffff;
    uint32_t e1, e2;
    bool ok = probe_descriptor(env, selector, &e1, &e2, GETPC()) && (e2 & X86_DESC_S_MASK) &&
              !(e2 & X86_DESC_CS_MASK) && (e2 & X86_DESC_W_MASK);
    if (ok) {
        const int dpl = x86_descriptor_dpl(e2);
        ok = dpl >= x86_cpl(env) && dpl >= int(selector & 3);
    }
    set_probe_zf(env, ok);
}

// ---- I/O permission bitmap ----

// A port access of size bytes at CPL > IOPL or in virtual-8086 mode is
// allowed only when every bit of its ports is clear in the bitmap of the
// current 32-bit TSS; the check always reads two bytes.
static void check_io(CPUX86State *env, uint32_t port, int size, uintptr_t ra)
{
    port &= 0xffff;
    const uint32_t type = (env->tr.flags >> X86_DESC_TYPE_SHIFT) & 0xf;
    if (!(env->tr.flags & X86_DESC_P_MASK) || type != 9 || env->tr.limit < 103) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, ra);
    }
    const uint32_t io_base = x86_lduw_kernel(env, env->tr.base + 0x66, ra);
    const uint32_t offset = io_base + (port >> 3);
    if (uint64_t(offset) + 1 > env->tr.limit) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, ra);
    }
    const uint32_t bits = x86_lduw_kernel(env, env->tr.base + offset, ra) >> (port & 7);
    const uint32_t mask = (1u << size) - 1;
    if (bits & mask) {
        x86_raise_exception_err_ra(env, X86_EXCP_GP, 0, ra);
    }
}

void helper_check_iob(CPUX86State *env, uint32_t port)
{
    check_io(env, port, 1, GETPC());
}

void helper_check_iow(CPUX86State *env, uint32_t port)
{
    check_io(env, port, 2, GETPC());
}

void helper_check_iol(CPUX86State *env, uint32_t port)
{
    check_io(env, port, 4, GETPC());
}
