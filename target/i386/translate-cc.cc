// The x86 translator's side of the lazy condition codes: the kind tracked
// while a block is translated, the discarding of lazy values that became
// dead, the full flags computed by a helper only when needed, and the
// conditions tested directly on the lazy values wherever the kind allows.
#include "util/osdep.h"

#include <array>
#include <bit>

#include "helper-gen.h"
#include "translate-internal.h"

namespace {

// The lazy values each kind reads.
enum : uint8_t {
    USES_DST = 1,
    USES_SRC = 2,
    USES_SRC2 = 4,
    USES_MINUEND = 8,
};

constexpr std::array<uint8_t, CC_OP_NB> make_cc_liveness()
{
    std::array<uint8_t, CC_OP_NB> live{};
    live[CC_OP_DYNAMIC] = USES_DST | USES_SRC | USES_SRC2;
    live[CC_OP_EFLAGS] = USES_SRC;
    for (int size = 0; size < 4; size++) {
        for (CcOp group : {CC_OP_MULB, CC_OP_ADDB, CC_OP_INCB, CC_OP_DECB, CC_OP_SHLB,
                           CC_OP_SARB, CC_OP_BMILGB}) {
            live[group + size] = USES_DST | USES_SRC;
        }
        live[CC_OP_ADCB + size] = USES_DST | USES_SRC | USES_SRC2;
        live[CC_OP_SBBB + size] = USES_DST | USES_SRC | USES_SRC2;
        live[CC_OP_SUBB + size] = USES_DST | USES_SRC | USES_MINUEND;
        live[CC_OP_LOGICB + size] = USES_DST;
    }
    live[CC_OP_ADCX] = USES_DST | USES_SRC;
    live[CC_OP_ADOX] = USES_SRC | USES_SRC2;
    live[CC_OP_ADCOX] = USES_DST | USES_SRC | USES_SRC2;
    live[CC_OP_CLR] = 0;
    live[CC_OP_POPCNT] = USES_SRC;
    return live;
}

constexpr std::array<uint8_t, CC_OP_NB> cc_liveness = make_cc_liveness();
static_assert(cc_liveness[CC_OP_SUBW] == 11 && cc_liveness[CC_OP_LOGICL] == 1 &&
              cc_liveness[CC_OP_ADOX] == 6 && cc_liveness[CC_OP_SBBB] == 7);

// The group (its B kind) of a sized kind, else the kind itself.
CcOp kind_group(CcOp op)
{
    return cc_op_is_sized(op) ? cc_op_group(op) : op;
}

MemOp kind_size(CcOp op)
{
    return MemOp(cc_op_size(op));
}

CondPrep cond_flag(TCGCond cond, TCGv_i32 lhs, uint32_t mask)
{
    return CondPrep{cond, lhs, lhs, 0, mask, false, false};
}

CondPrep cond_boolean(TCGv_i32 lhs)
{
    return CondPrep{TCG_COND_NE, lhs, lhs, 0, ~0u, false, true};
}

CondPrep cond_compare(TCGCond cond, TCGv_i32 lhs, TCGv_i32 rhs)
{
    return CondPrep{cond, lhs, rhs, 0, ~0u, true, false};
}

CondPrep cond_constant(TCGCond cond)
{
    return CondPrep{cond, cpu_cc_src, cpu_cc_src, 0, ~0u, false, false};
}

// The lazy values of the current kind as helper arguments: a zero constant
// in place of each one the kind does not read, so that no dead value is
// read.  The caller frees the returned constant temp (if any) with
// free_unused_inputs.
struct LazyInputs {
    TCGv_i32 dst, src, src2;
    TCGv_i32 zero;
    bool has_zero;
};

LazyInputs lazy_inputs(const X86DisasContext *s)
{
    const uint8_t live = cc_liveness[s->cc_op];
    LazyInputs in{cpu_cc_dst, cpu_cc_src, cpu_cc_src2, cpu_cc_dst, false};
    if ((live & (USES_DST | USES_SRC | USES_SRC2)) != (USES_DST | USES_SRC | USES_SRC2)) {
        in.zero = tcg_const_i32(0);
        in.has_zero = true;
        if (!(live & USES_DST)) {
            in.dst = in.zero;
        }
        if (!(live & USES_SRC)) {
            in.src = in.zero;
        }
        if (!(live & USES_SRC2)) {
            in.src2 = in.zero;
        }
    }
    return in;
}

void free_lazy_inputs(const LazyInputs &in)
{
    if (in.has_zero) {
        tcg_temp_free_i32(in.zero);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// The kind.

void flush_cc_op(X86DisasContext *s)
{
    if (s->cc_op_pending) {
        tcg_gen_movi_i32(cpu_cc_op, s->cc_op);
        s->cc_op_pending = false;
    }
}

void set_cc_kind(X86DisasContext *s, CcOp kind)
{
    const CcOp old = s->cc_op;
    if (kind == old) {
        return;
    }
    const int dead = cc_liveness[old] & ~cc_liveness[kind];
    if (dead & USES_DST) {
        tcg_gen_discard_i32(cpu_cc_dst);
    }
    if (dead & USES_SRC) {
        tcg_gen_discard_i32(cpu_cc_src);
    }
    if (dead & USES_SRC2) {
        tcg_gen_discard_i32(cpu_cc_src2);
    }
    if (dead & USES_MINUEND) {
        tcg_gen_discard_i32(cc_minuend);
    }
    if (kind == CC_OP_DYNAMIC) {
        // The run-time cc_op is the authority; it never holds DYNAMIC.
        s->cc_op_pending = false;
    } else {
        if (old == CC_OP_DYNAMIC) {
            tcg_gen_discard_i32(cpu_cc_op);
        }
        s->cc_op_pending = true;
    }
    s->cc_op = kind;
}

void gen_compute_flags(X86DisasContext *s)
{
    if (s->cc_op == CC_OP_EFLAGS) {
        return;
    }
    if (s->cc_op == CC_OP_CLR) {
        tcg_gen_movi_i32(cpu_cc_src, int32_t(X86_EFLAGS_ZF | X86_EFLAGS_PF));
        set_cc_kind(s, CC_OP_EFLAGS);
        return;
    }
    const LazyInputs in = lazy_inputs(s);
    // The run-time kind is passed: the context's may be DYNAMIC.
    flush_cc_op(s);
    emit_helper_cc_compute_all(cpu_cc_src, in.dst, in.src, in.src2, cpu_cc_op);
    free_lazy_inputs(in);
    set_cc_kind(s, CC_OP_EFLAGS);
}

// ---------------------------------------------------------------------------
// Single flags.

CondPrep prepare_cf(X86DisasContext *s, TCGv_i32 v)
{
    const CcOp op = s->cc_op;
    const MemOp size = kind_size(op);
    switch (kind_group(op)) {
    case CC_OP_SUBB: {
        // Borrow: the minuend is below the subtrahend.
        TCGv_i32 t1 = gen_extend(s, scratch_t2, cpu_cc_src, size, false);
        TCGv_i32 t0 = t1 == cpu_cc_src ? scratch_t2 : v;
        t0 = gen_extend(s, t0, cc_minuend, size, false);
        return cond_compare(TCG_COND_LTU, t0, t1);
    }
    case CC_OP_ADDB: {
        // Carry: the result is below an addend.
        TCGv_i32 t1 = gen_extend(s, scratch_t2, cpu_cc_src, size, false);
        TCGv_i32 t0 = gen_extend(s, v, cpu_cc_dst, size, false);
        return cond_compare(TCG_COND_LTU, t0, t1);
    }
    case CC_OP_LOGICB:
    case CC_OP_CLR:
    case CC_OP_POPCNT:
        return cond_constant(TCG_COND_NEVER);
    case CC_OP_INCB:
    case CC_OP_DECB:
        return cond_boolean(cpu_cc_src);
    case CC_OP_SHLB:
        return cond_flag(TCG_COND_NE, cpu_cc_src, 1u << (cc_size_bits(size) - 1));
    case CC_OP_MULB:
        return cond_flag(TCG_COND_NE, cpu_cc_src, ~0u);
    case CC_OP_BMILGB: {
        TCGv_i32 t0 = gen_extend(s, v, cpu_cc_src, size, false);
        return cond_flag(TCG_COND_EQ, t0, ~0u);
    }
    case CC_OP_ADCX:
    case CC_OP_ADCOX:
        return cond_boolean(cpu_cc_dst);
    case CC_OP_EFLAGS:
    case CC_OP_SARB:
        return cond_flag(TCG_COND_NE, cpu_cc_src, X86_EFLAGS_CF);
    default: {
        // DYNAMIC, ADC, SBB, ADOX: the carry alone, not all the flags.
        const LazyInputs in = lazy_inputs(s);
        flush_cc_op(s);
        emit_helper_cc_compute_c(v, in.dst, in.src, in.src2, cpu_cc_op);
        free_lazy_inputs(in);
        return cond_boolean(v);
    }
    }
}

CondPrep prepare_pf(X86DisasContext *s, TCGv_i32 v)
{
    gen_compute_flags(s);
    return cond_flag(TCG_COND_NE, cpu_cc_src, X86_EFLAGS_PF);
}

CondPrep prepare_sf(X86DisasContext *s, TCGv_i32 v)
{
    if (s->cc_op == CC_OP_DYNAMIC) {
        gen_compute_flags(s);
    }
    switch (s->cc_op) {
    case CC_OP_EFLAGS:
    case CC_OP_ADCX:
    case CC_OP_ADOX:
    case CC_OP_ADCOX:
        return cond_flag(TCG_COND_NE, cpu_cc_src, X86_EFLAGS_SF);
    case CC_OP_CLR:
    case CC_OP_POPCNT:
        return cond_constant(TCG_COND_NEVER);
    default: {
        TCGv_i32 t0 = gen_extend(s, v, cpu_cc_dst, kind_size(s->cc_op), true);
        return CondPrep{TCG_COND_LT, t0, t0, 0, ~0u, false, false};
    }
    }
}

CondPrep prepare_of(X86DisasContext *s, TCGv_i32 v)
{
    switch (s->cc_op) {
    case CC_OP_ADOX:
    case CC_OP_ADCOX:
        return cond_boolean(cpu_cc_src2);
    case CC_OP_CLR:
    case CC_OP_POPCNT:
        return cond_constant(TCG_COND_NEVER);
    default:
        gen_compute_flags(s);
        return cond_flag(TCG_COND_NE, cpu_cc_src, X86_EFLAGS_OF);
    }
}

CondPrep prepare_zf(X86DisasContext *s, TCGv_i32 v)
{
    if (s->cc_op == CC_OP_DYNAMIC) {
        gen_compute_flags(s);
    }
    switch (s->cc_op) {
    case CC_OP_EFLAGS:
    case CC_OP_ADCX:
    case CC_OP_ADOX:
    case CC_OP_ADCOX:
        return cond_flag(TCG_COND_NE, cpu_cc_src, X86_EFLAGS_ZF);
    case CC_OP_CLR:
        return cond_constant(TCG_COND_ALWAYS);
    case CC_OP_POPCNT:
        return cond_flag(TCG_COND_EQ, cpu_cc_src, ~0u);
    default: {
        TCGv_i32 t0 = gen_extend(s, v, cpu_cc_dst, kind_size(s->cc_op), false);
        return cond_flag(TCG_COND_EQ, t0, ~0u);
    }
    }
}

// ---------------------------------------------------------------------------
// Conditions.

CondPrep prepare_condition(X86DisasContext *s, int b, TCGv_i32 v)
{
    const bool inverse = b & 1;
    const int test = (b >> 1) & 7;
    CondPrep c;

    if (cc_op_is_sized(s->cc_op) && cc_op_group(s->cc_op) == CC_OP_SUBB &&
        (test == JCC_BE || test == JCC_L || test == JCC_LE)) {
        // After CMP, SUB and NEG: compare the operands themselves.
        const MemOp size = kind_size(s->cc_op);
        const bool sign = test != JCC_BE;
        TCGv_i32 lhs = gen_extend(s, scratch_t3, cc_minuend, size, sign);
        TCGv_i32 rhs = gen_extend(s, scratch_t2, cpu_cc_src, size, sign);
        const TCGCond cond = test == JCC_BE ? TCG_COND_LEU
                             : test == JCC_L ? TCG_COND_LT
                                             : TCG_COND_LE;
        c = cond_compare(cond, lhs, rhs);
    } else {
        switch (test) {
        case JCC_O:
            c = prepare_of(s, v);
            break;
        case JCC_B:
            c = prepare_cf(s, v);
            break;
        case JCC_Z:
            c = prepare_zf(s, v);
            break;
        case JCC_S:
            c = prepare_sf(s, v);
            break;
        case JCC_P:
            c = prepare_pf(s, v);
            break;
        case JCC_BE:
            gen_compute_flags(s);
            c = cond_flag(TCG_COND_NE, cpu_cc_src, X86_EFLAGS_ZF | X86_EFLAGS_CF);
            break;
        default: {
            // L: SF != OF; LE: that or ZF.  OF shifted down by 4 lands on
            // SF's position; ZF's own neighbour there is always clear.
            gen_compute_flags(s);
            TCGv_i32 r = v == cpu_cc_src ? scratch_t2 : v;
            tcg_gen_shri_i32(r, cpu_cc_src, 4);
            tcg_gen_xor_i32(r, r, cpu_cc_src);
            c = cond_flag(TCG_COND_NE, r, test == JCC_L ? 0x80u : 0xc0u);
            break;
        }
        }
    }
    if (inverse) {
        c.cond = tcg_invert_cond(c.cond);
    }
    return c;
}

void gen_condition_bit(X86DisasContext *s, int b, TCGv_i32 v)
{
    const CondPrep c = prepare_condition(s, b, v);
    if (c.is_boolean) {
        if (c.cond == TCG_COND_EQ) {
            tcg_gen_xori_i32(v, c.lhs, 1);
        } else {
            tcg_gen_mov_i32(v, c.lhs);
        }
        return;
    }
    if (c.cond == TCG_COND_ALWAYS || c.cond == TCG_COND_NEVER) {
        tcg_gen_movi_i32(v, c.cond == TCG_COND_ALWAYS ? 1 : 0);
        return;
    }
    if (c.cond == TCG_COND_NE && !c.compare_rhs && c.imm == 0 && c.mask != ~0u &&
        std::has_single_bit(c.mask)) {
        tcg_gen_shri_i32(v, c.lhs, std::countr_zero(c.mask));
        tcg_gen_andi_i32(v, v, 1);
        return;
    }
    TCGv_i32 tested = c.lhs;
    if (c.mask != ~0u) {
        tcg_gen_andi_i32(v, c.lhs, int32_t(c.mask));
        tested = v;
    }
    if (c.compare_rhs) {
        tcg_gen_setcond_i32(c.cond, v, tested, c.rhs);
    } else {
        tcg_gen_setcondi_i32(c.cond, v, tested, int32_t(c.imm));
    }
}

void gen_carry_bit(X86DisasContext *s, TCGv_i32 v)
{
    gen_condition_bit(s, JCC_B << 1, v);
}

namespace {

// Branches to held when the run-time kind is an INC or DEC kind, whose
// cc_src is CF.
void gen_branch_if_carry_held(TCGLabel *held)
{
    static_assert(CC_OP_DECB == CC_OP_INCB + 4 && CC_OP_DECQ == CC_OP_INCB + 7);
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_subi_i32(t, cpu_cc_op, CC_OP_INCB);
    tcg_gen_brcondi_i32(TCG_COND_LTU, t, CC_OP_DECQ - CC_OP_INCB + 1, held);
    tcg_temp_free_i32(t);
}

} // namespace

void gen_carry_to_cc_src(X86DisasContext *s)
{
    TCGLabel *held = gen_new_label();
    gen_branch_if_carry_held(held);
    emit_helper_cc_compute_c(cpu_cc_src, cpu_cc_dst, cpu_cc_src, cpu_cc_src2, cpu_cc_op);
    gen_set_label(held);
}

void gen_carry_to_cc_src_bit0(X86DisasContext *s)
{
    TCGLabel *held = gen_new_label();
    gen_branch_if_carry_held(held);
    emit_helper_cc_compute_all(cpu_cc_src, cpu_cc_dst, cpu_cc_src, cpu_cc_src2, cpu_cc_op);
    tcg_gen_movi_i32(cpu_cc_op, CC_OP_EFLAGS);
    gen_set_label(held);
}

void gen_branch_on(X86DisasContext *s, const CondPrep &c, TCGLabel *label)
{
    if (c.cond == TCG_COND_NEVER) {
        return;
    }
    if (c.cond == TCG_COND_ALWAYS) {
        tcg_gen_br(label);
        return;
    }
    if (c.mask != ~0u) {
        TCGv_i32 t = tcg_temp_new_i32();
        tcg_gen_andi_i32(t, c.lhs, int32_t(c.mask));
        tcg_gen_brcondi_i32(c.cond, t, int32_t(c.imm), label);
        tcg_temp_free_i32(t);
    } else if (c.compare_rhs) {
        tcg_gen_brcond_i32(c.cond, c.lhs, c.rhs, label);
    } else {
        tcg_gen_brcondi_i32(c.cond, c.lhs, int32_t(c.imm), label);
    }
}

void gen_select_on(X86DisasContext *s, const CondPrep &c, TCGv_i32 ret, TCGv_i32 if_true,
                   TCGv_i32 if_false)
{
    if (c.cond == TCG_COND_ALWAYS || c.cond == TCG_COND_NEVER) {
        tcg_gen_mov_i32(ret, c.cond == TCG_COND_ALWAYS ? if_true : if_false);
        return;
    }
    TCGv_i32 lhs = c.lhs;
    TCGv_i32 masked{};
    if (c.mask != ~0u) {
        masked = tcg_temp_new_i32();
        tcg_gen_andi_i32(masked, c.lhs, int32_t(c.mask));
        lhs = masked;
    }
    if (c.compare_rhs) {
        tcg_gen_movcond_i32(c.cond, ret, lhs, c.rhs, if_true, if_false);
    } else {
        TCGv_i32 imm = tcg_const_i32(int32_t(c.imm));
        tcg_gen_movcond_i32(c.cond, ret, lhs, imm, if_true, if_false);
        tcg_temp_free_i32(imm);
    }
    if (c.mask != ~0u) {
        tcg_temp_free_i32(masked);
    }
}

// ---------------------------------------------------------------------------
// Lazy-value updates.

void cc_from_result(X86DisasContext *s)
{
    tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
}

void cc_from_result_src(X86DisasContext *s)
{
    tcg_gen_mov_i32(cpu_cc_src, scratch_t1);
    tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
}

void cc_from_result_src2(X86DisasContext *s, TCGv_i32 v)
{
    tcg_gen_mov_i32(cpu_cc_src2, v);
    tcg_gen_mov_i32(cpu_cc_src, scratch_t1);
    tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
}

void cc_from_test(X86DisasContext *s)
{
    tcg_gen_and_i32(cpu_cc_dst, scratch_t0, scratch_t1);
}

void cc_from_neg(X86DisasContext *s)
{
    tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
    tcg_gen_neg_i32(cpu_cc_src, scratch_t0);
    tcg_gen_movi_i32(cc_minuend, 0);
}
