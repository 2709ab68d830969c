// The optimizer: one forward pass over a translation's op list that
// propagates constants and copies, tracks bits known to be zero, applies
// algebraic identities, folds comparisons and branches and merges adjacent
// barriers.  It never reorders ops; it rewrites them in place, removes them,
// and in the double-word folds inserts one op before the current one.
//
// Knowledge about a temp is only valid while the temp's bit is set in the
// active set; a block end clears the set, which forgets everything at once.
#include "util/osdep.h"

#include "tcg/tcg.h"
#include "tcg/tcg-op-gvec.h"
#include "tcg/tcg-fold.h"
#include "util/bitops.h"

#include <algorithm>
#include <utility>

namespace {

// What is known about one temp at the current point of the op list.
struct TempFacts {
    bool const_known;
    // Members of one ring hold the same value.  A temp alone is its own
    // neighbour.
    TCGTemp *ring_prev;
    TCGTemp *ring_next;
    uint64_t const_value;
    // A clear bit is known to be zero.
    uint64_t nonzero_mask;
};

// A 32-bit op leaves the high half of the host register undefined.
constexpr uint64_t HIGH32 = 0xffffffff00000000ull;

struct OptContext {
    TCGContext *s;
    TempFacts *facts;
    uint32_t active[TCG_MAX_TEMPS / 32];
    // The last mb that later barriers may still merge into.
    TCGOp *pending_mb;
};

TempFacts *facts_of(const TCGTemp *ts)
{
    return static_cast<TempFacts *>(ts->state_ptr);
}

TempFacts *facts_of(TCGArg a)
{
    return facts_of(arg_temp(a));
}

void clear_active(OptContext *ctx)
{
    size_t words = DIV_ROUND_UP(size_t(ctx->s->nb_temps), 32);
    memset(ctx->active, 0, words * sizeof(ctx->active[0]));
}

void activate(OptContext *ctx, TCGTemp *ts)
{
    size_t idx = temp_idx(ts);
    uint32_t bit = uint32_t(1) << (idx % 32);
    if (ctx->active[idx / 32] & bit) {
        return;
    }
    TempFacts *f = &ctx->facts[idx];
    *f = TempFacts{false, ts, ts, 0, ~uint64_t(0)};
    ts->state_ptr = f;
    ctx->active[idx / 32] |= bit;
}

bool is_active(const OptContext *ctx, const TCGTemp *ts)
{
    size_t idx = temp_idx(ts);
    return (ctx->active[idx / 32] >> (idx % 32)) & 1;
}

bool arg_is_const(TCGArg a)
{
    return facts_of(a)->const_known;
}

uint64_t arg_const(TCGArg a)
{
    return facts_of(a)->const_value;
}

bool arg_is_const_val(TCGArg a, uint64_t val)
{
    const TempFacts *f = facts_of(a);
    return f->const_known && f->const_value == val;
}

bool is_copy(const TCGTemp *ts)
{
    return facts_of(ts)->ring_next != ts;
}

void opt_forget_temp(TCGTemp *ts)
{
    TempFacts *f = facts_of(ts);
    facts_of(f->ring_prev)->ring_next = f->ring_next;
    facts_of(f->ring_next)->ring_prev = f->ring_prev;
    f->ring_next = f->ring_prev = ts;
    f->const_known = false;
    f->nonzero_mask = ~uint64_t(0);
}

bool opt_same_value(TCGTemp *a, TCGTemp *b)
{
    if (a == b) {
        return true;
    }
    if (!is_copy(a) || !is_copy(b)) {
        return false;
    }
    for (TCGTemp *i = facts_of(a)->ring_next; i != a; i = facts_of(i)->ring_next) {
        if (i == b) {
            return true;
        }
    }
    return false;
}

bool args_same_value(TCGArg a, TCGArg b)
{
    return opt_same_value(arg_temp(a), arg_temp(b));
}

// Globals are preferred as representatives, so that a copy of a global
// reads the global itself; then local temps, which survive labels.
TCGTemp *opt_best_copy(TCGTemp *ts)
{
    if (ts->temp_global) {
        return ts;
    }
    TCGTemp *local = nullptr;
    for (TCGTemp *i = facts_of(ts)->ring_next; i != ts; i = facts_of(i)->ring_next) {
        if (i->temp_global) {
            return i;
        }
        if (!local && i->temp_local) {
            local = i;
        }
    }
    if (local && !ts->temp_local) {
        return local;
    }
    return ts;
}

TCGOpcode move_opcode(const TCGOpDef &def, TCGOpcode vec, TCGOpcode i64, TCGOpcode i32)
{
    if (def.flags & TCG_OPF_VECTOR) {
        return vec;
    }
    return (def.flags & TCG_OPF_64BIT) ? i64 : i32;
}

void opt_rewrite_const(TCGOp *op, TCGArg dst, uint64_t val)
{
    TCGOpcode opc = move_opcode(tcg_op_defs[op->opc], INDEX_op_dupi_vec, INDEX_op_movi_i64,
                                INDEX_op_movi_i32);
    op->opc = opc;
    op->args[0] = dst;
    op->args[1] = val;

    TCGTemp *ts = arg_temp(dst);
    opt_forget_temp(ts);
    TempFacts *f = facts_of(ts);
    f->const_known = true;
    f->const_value = val;
    f->nonzero_mask = val | (opc == INDEX_op_movi_i32 ? HIGH32 : 0);
}

void opt_rewrite_copy(TCGContext *s, TCGOp *op, TCGArg dst, TCGArg src)
{
    TCGTemp *dts = arg_temp(dst), *sts = arg_temp(src);
    if (opt_same_value(dts, sts)) {
        tcg_op_remove(s, op);
        return;
    }

    TCGOpcode opc = move_opcode(tcg_op_defs[op->opc], INDEX_op_mov_vec, INDEX_op_mov_i64,
                                INDEX_op_mov_i32);
    opt_forget_temp(dts);
    op->opc = opc;
    op->args[0] = dst;
    op->args[1] = src;

    TempFacts *df = facts_of(dts), *sf = facts_of(sts);
    df->nonzero_mask = sf->nonzero_mask | (opc == INDEX_op_mov_i32 ? HIGH32 : 0);
    // A 32-bit view of a 64-bit temp (or the reverse) is no copy of it.
    if (dts->type != sts->type) {
        return;
    }
    df->ring_prev = sts;
    df->ring_next = sf->ring_next;
    facts_of(sf->ring_next)->ring_prev = dts;
    sf->ring_next = dts;
    df->const_known = sf->const_known;
    df->const_value = sf->const_value;
}

// Puts a constant second: returns whether a and b were exchanged.  With no
// constant either way, the operand that is the destination goes first, so
// that a two-operand host form can work in place.
bool swap_commutative(TCGArg dest, TCGArg *a, TCGArg *b)
{
    int sum = 0;
    if (arg_is_const(*a)) {
        sum++;
    }
    if (arg_is_const(*b)) {
        sum--;
    }
    if (sum > 0 || (sum == 0 && dest != 0 && dest == *b)) {
        std::swap(*a, *b);
        return true;
    }
    return false;
}

bool swap_commutative2(TCGArg *a, TCGArg *b)
{
    int sum = 0;
    for (int i = 0; i < 2; i++) {
        sum += arg_is_const(a[i]) ? 1 : 0;
        sum -= arg_is_const(b[i]) ? 1 : 0;
    }
    if (sum > 0) {
        std::swap(a[0], b[0]);
        std::swap(a[1], b[1]);
        return true;
    }
    return false;
}

// 0 or 1 when the comparison of the temps x and y is decided, else 2.
int fold_compare(TCGOpcode opc, TCGArg x, TCGArg y, TCGCond cond)
{
    if (arg_is_const(x) && arg_is_const(y)) {
        const TCGOpDef &def = tcg_op_defs[opc];
        assert(!(def.flags & TCG_OPF_VECTOR));
        if (def.flags & TCG_OPF_64BIT) {
            return fold_compare_values64(arg_const(x), arg_const(y), cond);
        }
        return fold_compare_values32(arg_const(x), arg_const(y), cond);
    }
    if (args_same_value(x, y)) {
        return fold_compare_equal(cond);
    }
    if (arg_is_const_val(y, 0)) {
        switch (cond) {
        case TCG_COND_LTU:
            return 0;
        case TCG_COND_GEU:
            return 1;
        default:
            return 2;
        }
    }
    return 2;
}

// The same for two 64-bit values held as pairs of 32-bit halves.
int fold_compare_pair(const TCGArg *x, const TCGArg *y, TCGCond cond)
{
    if (arg_is_const(y[0]) && arg_is_const(y[1])) {
        uint64_t yv = (arg_const(y[1]) << 32) | uint32_t(arg_const(y[0]));
        if (arg_is_const(x[0]) && arg_is_const(x[1])) {
            uint64_t xv = (arg_const(x[1]) << 32) | uint32_t(arg_const(x[0]));
            return fold_compare_values64(xv, yv, cond);
        }
        if (yv == 0) {
            switch (cond) {
            case TCG_COND_LTU:
                return 0;
            case TCG_COND_GEU:
                return 1;
            default:
                break;
            }
        }
    }
    if (args_same_value(x[0], y[0]) && args_same_value(x[1], y[1])) {
        return fold_compare_equal(cond);
    }
    return 2;
}

uint64_t sext32(uint64_t x)
{
    return uint64_t(int64_t(int32_t(uint32_t(x))));
}

// Families: the 32-bit, 64-bit and (where one exists) vector op of a name.
#define CASE_OP_32_64(x) \
    case INDEX_op_##x##_i32: \
    case INDEX_op_##x##_i64
#define CASE_OP_32_64_VEC(x) \
    CASE_OP_32_64(x):        \
    case INDEX_op_##x##_vec

// How the op ended after its rewrites.
enum class OpDone {
    // Not finished: barrier merging still looks at it.
    no,
    yes,
    removed,
};

// The two outputs of a folded double-word op: a movi into the high result
// is inserted before op, which itself becomes the movi into the low one.
void rewrite_pair_const(TCGContext *s, TCGOp *op, uint64_t lo, uint64_t hi)
{
    TCGArg rl = op->args[0], rh = op->args[1];
    TCGOp *op2 = tcg_op_insert_before(s, op, INDEX_op_movi_i32, 2);
    opt_rewrite_const(op2, rh, sext32(hi));
    opt_rewrite_const(op, rl, sext32(lo));
}

// Step through the rules of the pass for one op.
class OpOptimizer {
public:
    OpOptimizer(OptContext *ctx, TCGOp *op)
        : ctx_(ctx), s_(ctx->s), op_(op), opc_(op->opc), def_(tcg_op_defs[op->opc])
    {
    }

    OpDone run();

private:
    void activate_args();
    void propagate_copies();
    void order_commutative();
    bool early_rewrites();
    bool identity_operand();
    void known_bits();
    bool zero_or_noop();
    bool zero_and_same_operand();
    OpDone fold();
    OpDone fold_brcond2();
    OpDone fold_setcond2();
    void default_path();

    // Turns op into not of the operand src, when this width has one.
    bool rewrite_not(TCGArg src);
    void rewrite_const(uint64_t val) { opt_rewrite_const(op_, op_->args[0], val); }
    OpDone rewrite_copy(TCGArg src)
    {
        opt_rewrite_copy(s_, op_, op_->args[0], src);
        return OpDone::yes;
    }
    bool is_32bit() const { return !(def_.flags & TCG_OPF_64BIT); }

    OptContext *ctx_;
    TCGContext *s_;
    TCGOp *op_;
    TCGOpcode opc_;
    const TCGOpDef &def_;
    int nb_oargs_ = 0;
    int nb_iargs_ = 0;
    uint64_t mask_ = ~uint64_t(0);
    uint64_t affected_ = ~uint64_t(0);
    uint64_t partmask_ = ~uint64_t(0);
};

OpDone OpOptimizer::run()
{
    if (opc_ == INDEX_op_call) {
        nb_oargs_ = TCGOP_CALLO(op_);
        nb_iargs_ = TCGOP_CALLI(op_);
    } else {
        nb_oargs_ = def_.nb_oargs;
        nb_iargs_ = def_.nb_iargs;
    }
    activate_args();
    propagate_copies();
    order_commutative();
    if (early_rewrites() || identity_operand()) {
        return OpDone::yes;
    }
    known_bits();
    if (zero_or_noop() || zero_and_same_operand()) {
        return OpDone::yes;
    }
    return fold();
}

void OpOptimizer::activate_args()
{
    for (int i = 0; i < nb_oargs_ + nb_iargs_; i++) {
        if (op_->args[i]) {
            activate(ctx_, arg_temp(op_->args[i]));
        }
    }
}

void OpOptimizer::propagate_copies()
{
    for (int i = nb_oargs_; i < nb_oargs_ + nb_iargs_; i++) {
        TCGTemp *ts = arg_temp(op_->args[i]);
        if (ts && is_copy(ts)) {
            op_->args[i] = temp_arg(opt_best_copy(ts));
        }
    }
}

void OpOptimizer::order_commutative()
{
    TCGArg *a = op_->args;
    switch (opc_) {
    CASE_OP_32_64_VEC(add):
    CASE_OP_32_64_VEC(mul):
    CASE_OP_32_64_VEC(and):
    CASE_OP_32_64_VEC(or):
    CASE_OP_32_64_VEC(xor):
    CASE_OP_32_64(eqv):
    CASE_OP_32_64(nand):
    CASE_OP_32_64(nor):
    CASE_OP_32_64(muluh):
    CASE_OP_32_64(mulsh):
        swap_commutative(a[0], &a[1], &a[2]);
        break;
    CASE_OP_32_64(brcond):
        if (swap_commutative(0, &a[0], &a[1])) {
            a[2] = tcg_swap_cond(TCGCond(a[2]));
        }
        break;
    CASE_OP_32_64(setcond):
        if (swap_commutative(a[0], &a[1], &a[2])) {
            a[3] = tcg_swap_cond(TCGCond(a[3]));
        }
        break;
    CASE_OP_32_64(movcond):
        if (swap_commutative(0, &a[1], &a[2])) {
            a[5] = tcg_swap_cond(TCGCond(a[5]));
        }
        // A constant true value, and a false value that is the
        // destination, suit the host's conditional move.
        if (swap_commutative(a[0], &a[4], &a[3])) {
            a[5] = tcg_invert_cond(TCGCond(a[5]));
        }
        break;
    CASE_OP_32_64(add2):
        swap_commutative(a[0], &a[2], &a[4]);
        swap_commutative(a[1], &a[3], &a[5]);
        break;
    CASE_OP_32_64(mulu2):
    CASE_OP_32_64(muls2):
        swap_commutative(a[0], &a[2], &a[3]);
        break;
    case INDEX_op_brcond2_i32:
        if (swap_commutative2(&a[0], &a[2])) {
            a[4] = tcg_swap_cond(TCGCond(a[4]));
        }
        break;
    case INDEX_op_setcond2_i32:
        if (swap_commutative2(&a[1], &a[3])) {
            a[5] = tcg_swap_cond(TCGCond(a[5]));
        }
        break;
    default:
        break;
    }
}

bool OpOptimizer::rewrite_not(TCGArg src)
{
    TCGOpcode not_opc = move_opcode(def_, INDEX_op_not_vec, INDEX_op_not_i64, INDEX_op_not_i32);
    if (tcg_op_defs[not_opc].flags & TCG_OPF_NOT_PRESENT) {
        return false;
    }
    op_->opc = not_opc;
    opt_forget_temp(arg_temp(op_->args[0]));
    op_->args[1] = src;
    return true;
}

bool OpOptimizer::early_rewrites()
{
    TCGArg *a = op_->args;
    switch (opc_) {
    CASE_OP_32_64(shl):
    CASE_OP_32_64(shr):
    CASE_OP_32_64(sar):
    CASE_OP_32_64(rotl):
    CASE_OP_32_64(rotr):
        if (arg_is_const_val(a[1], 0)) {
            rewrite_const(0);
            return true;
        }
        return false;
    CASE_OP_32_64_VEC(sub): {
        if (arg_is_const(a[2]) || !arg_is_const_val(a[1], 0)) {
            return false;
        }
        TCGOpcode neg_opc =
            move_opcode(def_, INDEX_op_neg_vec, INDEX_op_neg_i64, INDEX_op_neg_i32);
        if (tcg_op_defs[neg_opc].flags & TCG_OPF_NOT_PRESENT) {
            return false;
        }
        op_->opc = neg_opc;
        opt_forget_temp(arg_temp(a[0]));
        a[1] = a[2];
        return true;
    }
    CASE_OP_32_64_VEC(xor):
    CASE_OP_32_64(nand):
        return !arg_is_const(a[1]) && arg_is_const_val(a[2], ~uint64_t(0)) &&
               rewrite_not(a[1]);
    CASE_OP_32_64(nor):
        return !arg_is_const(a[1]) && arg_is_const_val(a[2], 0) && rewrite_not(a[1]);
    CASE_OP_32_64_VEC(andc):
        return !arg_is_const(a[2]) && arg_is_const_val(a[1], ~uint64_t(0)) &&
               rewrite_not(a[2]);
    CASE_OP_32_64_VEC(orc):
    CASE_OP_32_64(eqv):
        return !arg_is_const(a[2]) && arg_is_const_val(a[1], 0) && rewrite_not(a[2]);
    default:
        return false;
    }
}

bool OpOptimizer::identity_operand()
{
    TCGArg *a = op_->args;
    switch (opc_) {
    CASE_OP_32_64_VEC(add):
    CASE_OP_32_64_VEC(sub):
    CASE_OP_32_64_VEC(or):
    CASE_OP_32_64_VEC(xor):
    CASE_OP_32_64_VEC(andc):
    CASE_OP_32_64(shl):
    CASE_OP_32_64(shr):
    CASE_OP_32_64(sar):
    CASE_OP_32_64(rotl):
    CASE_OP_32_64(rotr):
        if (!arg_is_const(a[1]) && arg_is_const_val(a[2], 0)) {
            rewrite_copy(a[1]);
            return true;
        }
        return false;
    CASE_OP_32_64_VEC(and):
    CASE_OP_32_64_VEC(orc):
    CASE_OP_32_64(eqv):
        if (!arg_is_const(a[1]) && arg_is_const_val(a[2], ~uint64_t(0))) {
            rewrite_copy(a[1]);
            return true;
        }
        return false;
    default:
        return false;
    }
}

void OpOptimizer::known_bits()
{
    TCGArg *a = op_->args;
    uint64_t mask = ~uint64_t(0), affected = ~uint64_t(0);
    auto m = [&](int i) { return facts_of(a[i])->nonzero_mask; };
    // The op keeps the bits of A1 inside k and clears the others.
    auto and_with = [&](uint64_t k) {
        affected = m(1) & ~k;
        mask = m(1) & k;
    };

    switch (opc_) {
    CASE_OP_32_64(ext8s):
        if (!(m(1) & 0x80)) {
            and_with(0xff);
        }
        break;
    CASE_OP_32_64(ext8u):
        and_with(0xff);
        break;
    CASE_OP_32_64(ext16s):
        if (!(m(1) & 0x8000)) {
            and_with(0xffff);
        }
        break;
    CASE_OP_32_64(ext16u):
        and_with(0xffff);
        break;
    case INDEX_op_ext32s_i64:
        if (!(m(1) & 0x80000000u)) {
            and_with(0xffffffffu);
        }
        break;
    case INDEX_op_ext32u_i64:
        and_with(0xffffffffu);
        break;
    CASE_OP_32_64(and):
        if (arg_is_const(a[2])) {
            and_with(m(2));
        } else {
            mask = m(1) & m(2);
        }
        break;
    case INDEX_op_ext_i32_i64:
        if (!(m(1) & 0x80000000u)) {
            mask = uint32_t(m(1));
        }
        break;
    case INDEX_op_extu_i32_i64:
    case INDEX_op_extrl_i64_i32:
        // The op changes size: it never is a plain copy of its input.
        mask = uint32_t(m(1));
        break;
    CASE_OP_32_64(andc):
        if (arg_is_const(a[2])) {
            and_with(~m(2));
        } else {
            mask = m(1);
        }
        break;
    case INDEX_op_sar_i32:
        if (arg_is_const(a[2])) {
            mask = uint64_t(int64_t(int32_t(uint32_t(m(1))) >> (arg_const(a[2]) & 31)));
        }
        break;
    case INDEX_op_sar_i64:
        if (arg_is_const(a[2])) {
            mask = uint64_t(int64_t(m(1)) >> (arg_const(a[2]) & 63));
        }
        break;
    case INDEX_op_shr_i32:
        if (arg_is_const(a[2])) {
            mask = uint32_t(m(1)) >> (arg_const(a[2]) & 31);
        }
        break;
    case INDEX_op_shr_i64:
        if (arg_is_const(a[2])) {
            mask = m(1) >> (arg_const(a[2]) & 63);
        }
        break;
    case INDEX_op_extrh_i64_i32:
        mask = m(1) >> 32;
        break;
    CASE_OP_32_64(shl):
        // The count is taken modulo 64 at both widths, so a 32-bit shift by
        // 32 or more leaves nothing in the low half.
        if (arg_is_const(a[2])) {
            mask = m(1) << (arg_const(a[2]) & 63);
        }
        break;
    CASE_OP_32_64(neg):
        // Every bit from the lowest possibly-set bit upwards.
        mask = -(m(1) & -m(1));
        break;
    CASE_OP_32_64(deposit):
        mask = deposit64(m(1), int(a[3]), int(a[4]), m(2));
        break;
    CASE_OP_32_64(extract):
        mask = extract64(m(1), int(a[2]), int(a[3]));
        if (a[2] == 0) {
            affected = m(1) & ~mask;
        }
        break;
    CASE_OP_32_64(sextract):
        mask = uint64_t(sextract64(m(1), int(a[2]), int(a[3])));
        if (a[2] == 0 && int64_t(mask) >= 0) {
            affected = m(1) & ~mask;
        }
        break;
    CASE_OP_32_64(or):
    CASE_OP_32_64(xor):
        mask = m(1) | m(2);
        break;
    case INDEX_op_clz_i32:
    case INDEX_op_ctz_i32:
        mask = m(2) | 31;
        break;
    case INDEX_op_clz_i64:
    case INDEX_op_ctz_i64:
        mask = m(2) | 63;
        break;
    case INDEX_op_ctpop_i32:
        mask = 63;
        break;
    case INDEX_op_ctpop_i64:
        mask = 127;
        break;
    CASE_OP_32_64(setcond):
    case INDEX_op_setcond2_i32:
        mask = 1;
        break;
    CASE_OP_32_64(movcond):
        mask = m(3) | m(4);
        break;
    CASE_OP_32_64(ld8u):
        mask = 0xff;
        break;
    CASE_OP_32_64(ld16u):
        mask = 0xffff;
        break;
    case INDEX_op_ld32u_i64:
        mask = 0xffffffffu;
        break;
    case INDEX_op_zyva_ld_i32:
    case INDEX_op_zyva_ld_i64: {
        MemOp mop = get_memop(MemOpIdx(a[2]));
        if (!(mop & MO_SIGN)) {
            // The low 8 << size bits; all 64 for a 64-bit access.
            mask = (uint64_t(2) << ((8 << (mop & MO_SIZE)) - 1)) - 1;
        }
        break;
    }
    default:
        break;
    }

    if (is_32bit()) {
        mask |= HIGH32;
        partmask_ = uint32_t(mask);
        affected &= 0xffffffffu;
    } else {
        partmask_ = mask;
    }
    mask_ = mask;
    affected_ = affected;
}

bool OpOptimizer::zero_or_noop()
{
    if (partmask_ == 0) {
        assert(nb_oargs_ == 1);
        rewrite_const(0);
        return true;
    }
    if (affected_ == 0) {
        assert(nb_oargs_ == 1);
        rewrite_copy(op_->args[1]);
        return true;
    }
    return false;
}

bool OpOptimizer::zero_and_same_operand()
{
    TCGArg *a = op_->args;
    switch (opc_) {
    CASE_OP_32_64_VEC(and):
    CASE_OP_32_64_VEC(mul):
    CASE_OP_32_64(muluh):
    CASE_OP_32_64(mulsh):
        if (arg_is_const_val(a[2], 0)) {
            rewrite_const(0);
            return true;
        }
        break;
    default:
        break;
    }

    switch (opc_) {
    CASE_OP_32_64_VEC(or):
    CASE_OP_32_64_VEC(and):
        if (args_same_value(a[1], a[2])) {
            rewrite_copy(a[1]);
            return true;
        }
        return false;
    CASE_OP_32_64_VEC(andc):
    CASE_OP_32_64_VEC(sub):
    CASE_OP_32_64_VEC(xor):
        if (args_same_value(a[1], a[2])) {
            rewrite_const(0);
            return true;
        }
        return false;
    default:
        return false;
    }
}

void OpOptimizer::default_path()
{
    if (def_.flags & TCG_OPF_BB_END) {
        clear_active(ctx_);
        return;
    }
    for (int i = 0; i < nb_oargs_; i++) {
        opt_forget_temp(arg_temp(op_->args[i]));
    }
    if (nb_oargs_ > 0) {
        facts_of(op_->args[0])->nonzero_mask = mask_;
    }
}

OpDone OpOptimizer::fold()
{
    TCGArg *a = op_->args;

    switch (opc_) {
    CASE_OP_32_64_VEC(mov):
        return rewrite_copy(a[1]);
    CASE_OP_32_64(movi):
    case INDEX_op_dupi_vec:
        rewrite_const(a[1]);
        return OpDone::yes;
    case INDEX_op_dup_vec:
        if (arg_is_const(a[1])) {
            rewrite_const(dup_const(TCGOP_VECE(op_), arg_const(a[1])));
            return OpDone::yes;
        }
        break;

    CASE_OP_32_64(not):
    CASE_OP_32_64(neg):
    CASE_OP_32_64(ext8s):
    CASE_OP_32_64(ext8u):
    CASE_OP_32_64(ext16s):
    CASE_OP_32_64(ext16u):
    CASE_OP_32_64(ctpop):
    case INDEX_op_ext32s_i64:
    case INDEX_op_ext32u_i64:
    case INDEX_op_ext_i32_i64:
    case INDEX_op_extu_i32_i64:
    case INDEX_op_extrl_i64_i32:
    case INDEX_op_extrh_i64_i32:
        if (arg_is_const(a[1])) {
            rewrite_const(do_constant_folding(opc_, arg_const(a[1]), 0));
            return OpDone::yes;
        }
        break;

    CASE_OP_32_64(add):
    CASE_OP_32_64(sub):
    CASE_OP_32_64(mul):
    CASE_OP_32_64(or):
    CASE_OP_32_64(and):
    CASE_OP_32_64(xor):
    CASE_OP_32_64(shl):
    CASE_OP_32_64(shr):
    CASE_OP_32_64(sar):
    CASE_OP_32_64(rotl):
    CASE_OP_32_64(rotr):
    CASE_OP_32_64(andc):
    CASE_OP_32_64(orc):
    CASE_OP_32_64(eqv):
    CASE_OP_32_64(nand):
    CASE_OP_32_64(nor):
    CASE_OP_32_64(muluh):
    CASE_OP_32_64(mulsh):
    CASE_OP_32_64(div):
    CASE_OP_32_64(divu):
    CASE_OP_32_64(rem):
    CASE_OP_32_64(remu):
        if (arg_is_const(a[1]) && arg_is_const(a[2])) {
            rewrite_const(do_constant_folding(opc_, arg_const(a[1]), arg_const(a[2])));
            return OpDone::yes;
        }
        break;

    CASE_OP_32_64(clz):
    CASE_OP_32_64(ctz):
        if (arg_is_const(a[1])) {
            uint64_t v = arg_const(a[1]);
            if (v != 0) {
                rewrite_const(do_constant_folding(opc_, v, 0));
                return OpDone::yes;
            }
            // The op's value for a zero input.
            return rewrite_copy(a[2]);
        }
        break;

    // The folded fields of 32-bit ops are held sign-extended like every
    // other 32-bit constant.
    CASE_OP_32_64(deposit):
        if (arg_is_const(a[1]) && arg_is_const(a[2])) {
            uint64_t v = deposit64(arg_const(a[1]), int(a[3]), int(a[4]), arg_const(a[2]));
            rewrite_const(is_32bit() ? sext32(v) : v);
            return OpDone::yes;
        }
        break;
    CASE_OP_32_64(extract):
        if (arg_is_const(a[1])) {
            uint64_t v = extract64(arg_const(a[1]), int(a[2]), int(a[3]));
            rewrite_const(is_32bit() ? sext32(v) : v);
            return OpDone::yes;
        }
        break;
    CASE_OP_32_64(sextract):
        if (arg_is_const(a[1])) {
            uint64_t v = uint64_t(sextract64(arg_const(a[1]), int(a[2]), int(a[3])));
            rewrite_const(is_32bit() ? sext32(v) : v);
            return OpDone::yes;
        }
        break;

    CASE_OP_32_64(setcond): {
        int r = fold_compare(opc_, a[1], a[2], TCGCond(a[3]));
        if (r != 2) {
            rewrite_const(uint64_t(r));
            return OpDone::yes;
        }
        break;
    }
    CASE_OP_32_64(brcond): {
        int r = fold_compare(opc_, a[0], a[1], TCGCond(a[2]));
        if (r == 1) {
            clear_active(ctx_);
            op_->opc = INDEX_op_br;
            a[0] = a[3];
            return OpDone::no;
        }
        if (r == 0) {
            tcg_op_remove(s_, op_);
            return OpDone::removed;
        }
        break;
    }
    CASE_OP_32_64(movcond): {
        int r = fold_compare(opc_, a[1], a[2], TCGCond(a[5]));
        if (r == 1) {
            return rewrite_copy(a[3]);
        }
        if (r == 0) {
            return rewrite_copy(a[4]);
        }
        if (arg_is_const(a[3]) && arg_is_const(a[4])) {
            uint64_t tv = arg_const(a[3]), fv = arg_const(a[4]);
            TCGCond cond = TCGCond(a[5]);
            bool to_setcond = false;
            if (tv == 0 && fv == 1) {
                cond = tcg_invert_cond(cond);
                to_setcond = true;
            } else if (tv == 1 && fv == 0) {
                to_setcond = true;
            }
            if (to_setcond) {
                op_->opc = opc_ == INDEX_op_movcond_i32 ? INDEX_op_setcond_i32
                                                        : INDEX_op_setcond_i64;
                a[3] = cond;
            }
        }
        break;
    }

    case INDEX_op_add2_i32:
    case INDEX_op_sub2_i32:
        if (arg_is_const(a[2]) && arg_is_const(a[3]) && arg_is_const(a[4]) &&
            arg_is_const(a[5])) {
            uint64_t x = (arg_const(a[3]) << 32) | uint32_t(arg_const(a[2]));
            uint64_t y = (arg_const(a[5]) << 32) | uint32_t(arg_const(a[4]));
            uint64_t r = opc_ == INDEX_op_add2_i32 ? x + y : x - y;
            rewrite_pair_const(s_, op_, r, r >> 32);
            return OpDone::yes;
        }
        break;
    case INDEX_op_mulu2_i32:
        if (arg_is_const(a[2]) && arg_is_const(a[3])) {
            uint64_t r = uint64_t(uint32_t(arg_const(a[2]))) * uint32_t(arg_const(a[3]));
            rewrite_pair_const(s_, op_, r, r >> 32);
            return OpDone::yes;
        }
        break;

    case INDEX_op_brcond2_i32:
        return fold_brcond2();
    case INDEX_op_setcond2_i32:
        return fold_setcond2();

    case INDEX_op_call:
        if (!(a[nb_oargs_ + nb_iargs_ + 1] & (HELPER_NO_GLOBALS | HELPER_NO_WRITE_GLOBALS))) {
            for (int i = 0; i < s_->nb_globals; i++) {
                if (is_active(ctx_, &s_->temps[i])) {
                    opt_forget_temp(&s_->temps[i]);
                }
            }
        }
        break;

    default:
        break;
    }
    default_path();
    return OpDone::no;
}

// brcond2_i32 compares (A1:A0) with (A3:A2) under A4 and branches to A5.
OpDone OpOptimizer::fold_brcond2()
{
    TCGArg *a = op_->args;
    TCGCond cond = TCGCond(a[4]);
    enum { taken, high, low, removed, keep } what = keep;

    int r = fold_compare_pair(&a[0], &a[2], cond);
    if (r == 1) {
        what = taken;
    } else if (r == 0) {
        what = removed;
    } else if ((cond == TCG_COND_LT || cond == TCG_COND_GE) && arg_is_const_val(a[2], 0) &&
               arg_is_const_val(a[3], 0)) {
        // Against zero the sign of the high half decides.
        what = high;
    } else if (cond == TCG_COND_EQ) {
        r = fold_compare(INDEX_op_brcond_i32, a[0], a[2], TCG_COND_EQ);
        if (r == 0) {
            what = removed;
        } else if (r == 1) {
            what = high;
        } else {
            r = fold_compare(INDEX_op_brcond_i32, a[1], a[3], TCG_COND_EQ);
            what = r == 0 ? removed : r == 1 ? low : keep;
        }
    } else if (cond == TCG_COND_NE) {
        r = fold_compare(INDEX_op_brcond_i32, a[0], a[2], TCG_COND_NE);
        if (r == 0) {
            what = high;
        } else if (r == 1) {
            what = taken;
        } else {
            r = fold_compare(INDEX_op_brcond_i32, a[1], a[3], TCG_COND_NE);
            what = r == 0 ? low : r == 1 ? taken : keep;
        }
    }

    switch (what) {
    case taken:
        clear_active(ctx_);
        op_->opc = INDEX_op_br;
        a[0] = a[5];
        return OpDone::no;
    case high:
        clear_active(ctx_);
        op_->opc = INDEX_op_brcond_i32;
        a[0] = a[1];
        a[1] = a[3];
        a[2] = cond;
        a[3] = a[5];
        return OpDone::no;
    case low:
        clear_active(ctx_);
        op_->opc = INDEX_op_brcond_i32;
        a[1] = a[2];
        a[2] = cond;
        a[3] = a[5];
        return OpDone::no;
    case removed:
        tcg_op_remove(s_, op_);
        return OpDone::removed;
    case keep:
        break;
    }
    default_path();
    return OpDone::no;
}

// setcond2_i32 sets A0 to (A2:A1) A5 (A4:A3).
OpDone OpOptimizer::fold_setcond2()
{
    TCGArg *a = op_->args;
    TCGCond cond = TCGCond(a[5]);
    enum { constant, high, low, keep } what = keep;
    int value = 0;

    int r = fold_compare_pair(&a[1], &a[3], cond);
    if (r != 2) {
        what = constant;
        value = r;
    } else if ((cond == TCG_COND_LT || cond == TCG_COND_GE) && arg_is_const_val(a[3], 0) &&
               arg_is_const_val(a[4], 0)) {
        what = high;
    } else if (cond == TCG_COND_EQ) {
        r = fold_compare(INDEX_op_setcond_i32, a[1], a[3], TCG_COND_EQ);
        if (r == 0) {
            what = constant;
            value = 0;
        } else if (r == 1) {
            what = high;
        } else {
            // High halves known to differ still go through setcond on them,
            // which then yields 0.
            r = fold_compare(INDEX_op_setcond_i32, a[2], a[4], TCG_COND_EQ);
            what = r == 0 ? high : r == 1 ? low : keep;
        }
    } else if (cond == TCG_COND_NE) {
        r = fold_compare(INDEX_op_setcond_i32, a[1], a[3], TCG_COND_NE);
        if (r == 0) {
            what = high;
        } else if (r == 1) {
            what = constant;
            value = 1;
        } else {
            r = fold_compare(INDEX_op_setcond_i32, a[2], a[4], TCG_COND_NE);
            if (r == 0) {
                what = low;
            } else if (r == 1) {
                what = constant;
                value = 1;
            }
        }
    }

    switch (what) {
    case constant:
        rewrite_const(uint64_t(value));
        return OpDone::yes;
    case high:
        opt_forget_temp(arg_temp(a[0]));
        facts_of(a[0])->nonzero_mask = 1;
        op_->opc = INDEX_op_setcond_i32;
        a[1] = a[2];
        a[2] = a[4];
        a[3] = cond;
        return OpDone::no;
    case low:
        opt_forget_temp(arg_temp(a[0]));
        facts_of(a[0])->nonzero_mask = 1;
        op_->opc = INDEX_op_setcond_i32;
        a[2] = a[3];
        a[3] = cond;
        return OpDone::no;
    case keep:
        break;
    }
    default_path();
    return OpDone::no;
}

// Merges an mb into the previous one while no memory access, call or block
// end lies between them.
void merge_barrier(OptContext *ctx, TCGOp *op)
{
    const TCGOpDef &def = tcg_op_defs[op->opc];
    if (ctx->pending_mb) {
        switch (op->opc) {
        case INDEX_op_mb:
            ctx->pending_mb->args[0] |= op->args[0];
            tcg_op_remove(ctx->s, op);
            break;
        case INDEX_op_call:
        case INDEX_op_zyva_ld_i32:
        case INDEX_op_zyva_ld_i64:
        case INDEX_op_zyva_st_i32:
        case INDEX_op_zyva_st_i64:
            ctx->pending_mb = nullptr;
            break;
        default:
            if (def.flags & TCG_OPF_BB_END) {
                ctx->pending_mb = nullptr;
            }
            break;
        }
        return;
    }
    if (op->opc == INDEX_op_mb) {
        ctx->pending_mb = op;
    }
}

} // namespace

void tcg_optimize(TCGContext *s)
{
    OptContext ctx;
    ctx.s = s;
    ctx.pending_mb = nullptr;
    ctx.facts = static_cast<TempFacts *>(
        tcg_arena_alloc(s, sizeof(TempFacts) * size_t(std::max(s->nb_temps, 1))));
    clear_active(&ctx);

    TCG_FOREACH_OP_SAFE(op, s, next_op) {
        OpDone done = OpOptimizer(&ctx, op).run();
        if (done == OpDone::no) {
            merge_barrier(&ctx, op);
        }
    }
}
