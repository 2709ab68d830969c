// The vector op emitters.  Each appends the op itself when the backend can
// emit it, asks the backend's expansion for a sequence when it can only do
// that, and builds not, neg and orc (which this host lacks) from xor, sub
// and or.
#include "util/osdep.h"

#include "tcg/tcg-op-vec.h"

#include "tcg/tcg-op-gvec.h"

#include <cassert>

namespace {

TCGTemp *vtemp(TCGv_vec v)
{
    return tcg_handle_to_temp(v);
}

TCGType vtype(TCGv_vec v)
{
    return TCGType(vtemp(v)->base_type);
}

void vec_emit_op2(TCGOpcode opc, unsigned vece, TCGv_vec r, TCGv_vec a)
{
    TCGTemp *rt = vtemp(r);
    TCGTemp *at = vtemp(a);
    TCGType type = TCGType(rt->base_type);
    // A source may be wider: only its low part is read.
    assert(at->base_type >= type);
    vec_emit_2(opc, type, vece, temp_arg(rt), temp_arg(at));
}

void vec_emit_op3(TCGOpcode opc, unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    TCGTemp *rt = vtemp(r);
    TCGTemp *at = vtemp(a);
    TCGTemp *bt = vtemp(b);
    TCGType type = TCGType(rt->base_type);
    assert(at->base_type >= type);
    assert(bt->base_type >= type);
    vec_emit_3(opc, type, vece, temp_arg(rt), temp_arg(at), temp_arg(bt));
}

void do_dupi_vec(TCGv_vec r, uint64_t pattern)
{
    vec_emit_2(INDEX_op_dupi_vec, vtype(r), MO_64, tcg_handle_arg(r), TCGArg(pattern));
}

void do_shifti(TCGOpcode opc, unsigned vece, TCGv_vec r, TCGv_vec a, int64_t i)
{
    TCGTemp *rt = vtemp(r);
    TCGTemp *at = vtemp(a);
    TCGType type = TCGType(rt->base_type);
    assert(at->base_type == type);
    assert(i >= 0 && i < (8 << vece));

    if (i == 0) {
        tcg_gen_mov_vec(r, a);
        return;
    }
    int can = tcg_vec_op_support(opc, type, vece);
    if (can > 0) {
        vec_emit_3(opc, type, vece, temp_arg(rt), temp_arg(at), TCGArg(i));
        return;
    }
    assert(can < 0);
    tcg_expand_vec_op(opc, type, vece, temp_arg(rt), temp_arg(at), TCGArg(i));
}

}  // namespace

void vec_emit_2(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a)
{
    TCGOp *op = tcg_emit_op(opc);
    TCGOP_VECL(op) = type - TCG_TYPE_V64;
    TCGOP_VECE(op) = vece;
    op->args[0] = r;
    op->args[1] = a;
}

void vec_emit_3(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a, TCGArg b)
{
    TCGOp *op = tcg_emit_op(opc);
    TCGOP_VECL(op) = type - TCG_TYPE_V64;
    TCGOP_VECE(op) = vece;
    op->args[0] = r;
    op->args[1] = a;
    op->args[2] = b;
}

void vec_emit_4(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a, TCGArg b,
                TCGArg c)
{
    TCGOp *op = tcg_emit_op(opc);
    TCGOP_VECL(op) = type - TCG_TYPE_V64;
    TCGOP_VECE(op) = vece;
    op->args[0] = r;
    op->args[1] = a;
    op->args[2] = b;
    op->args[3] = c;
}

void tcg_gen_mov_vec(TCGv_vec r, TCGv_vec a)
{
    if (r != a) {
        vec_emit_op2(INDEX_op_mov_vec, 0, r, a);
    }
}

TCGv_vec tcg_const_zeros_vec(TCGType type)
{
    TCGv_vec ret = tcg_temp_new_vec(type);
    do_dupi_vec(ret, 0);
    return ret;
}

TCGv_vec tcg_const_ones_vec(TCGType type)
{
    TCGv_vec ret = tcg_temp_new_vec(type);
    do_dupi_vec(ret, ~uint64_t(0));
    return ret;
}

TCGv_vec tcg_const_zeros_vec_matching(TCGv_vec m)
{
    return tcg_const_zeros_vec(vtype(m));
}

TCGv_vec tcg_const_ones_vec_matching(TCGv_vec m)
{
    return tcg_const_ones_vec(vtype(m));
}

void tcg_gen_dup64i_vec(TCGv_vec r, uint64_t value)
{
    do_dupi_vec(r, value);
}

void tcg_gen_dup32i_vec(TCGv_vec r, uint32_t value)
{
    do_dupi_vec(r, dup_const(MO_32, value));
}

void tcg_gen_dup16i_vec(TCGv_vec r, uint32_t value)
{
    do_dupi_vec(r, dup_const(MO_16, value));
}

void tcg_gen_dup8i_vec(TCGv_vec r, uint32_t value)
{
    do_dupi_vec(r, dup_const(MO_8, value));
}

void tcg_gen_dupi_vec(unsigned vece, TCGv_vec r, uint64_t value)
{
    do_dupi_vec(r, dup_const(vece, value));
}

void tcg_gen_dup_i64_vec(unsigned vece, TCGv_vec r, TCGv_i64 a)
{
    vec_emit_2(INDEX_op_dup_vec, vtype(r), vece, tcg_handle_arg(r), tcg_handle_arg(a));
}

void tcg_gen_dup_i32_vec(unsigned vece, TCGv_vec r, TCGv_i32 a)
{
    vec_emit_2(INDEX_op_dup_vec, vtype(r), vece, tcg_handle_arg(r), tcg_handle_arg(a));
}

void tcg_gen_ld_vec(TCGv_vec r, TCGv_ptr base, int64_t offset)
{
    vec_emit_3(INDEX_op_ld_vec, vtype(r), 0, tcg_handle_arg(r), tcg_handle_arg(base),
               TCGArg(offset));
}

void tcg_gen_st_vec(TCGv_vec r, TCGv_ptr base, int64_t offset)
{
    vec_emit_3(INDEX_op_st_vec, vtype(r), 0, tcg_handle_arg(r), tcg_handle_arg(base),
               TCGArg(offset));
}

void tcg_gen_stl_vec(TCGv_vec r, TCGv_ptr base, int64_t offset, TCGType low_type)
{
    assert(low_type >= TCG_TYPE_V64);
    assert(low_type <= vtype(r));
    vec_emit_3(INDEX_op_st_vec, low_type, 0, tcg_handle_arg(r), tcg_handle_arg(base),
               TCGArg(offset));
}

void tcg_gen_add_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    vec_emit_op3(INDEX_op_add_vec, vece, r, a, b);
}

void tcg_gen_sub_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    vec_emit_op3(INDEX_op_sub_vec, vece, r, a, b);
}

void tcg_gen_and_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    vec_emit_op3(INDEX_op_and_vec, 0, r, a, b);
}

void tcg_gen_or_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    vec_emit_op3(INDEX_op_or_vec, 0, r, a, b);
}

void tcg_gen_xor_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    vec_emit_op3(INDEX_op_xor_vec, 0, r, a, b);
}

void tcg_gen_andc_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    vec_emit_op3(INDEX_op_andc_vec, 0, r, a, b);
}

void tcg_gen_orc_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    TCGv_vec t = tcg_temp_new_vec_matching(r);
    tcg_gen_not_vec(0, t, b);
    tcg_gen_or_vec(0, r, a, t);
    tcg_temp_free_vec(t);
}

void tcg_gen_not_vec(unsigned vece, TCGv_vec r, TCGv_vec a)
{
    TCGv_vec t = tcg_const_ones_vec_matching(r);
    tcg_gen_xor_vec(0, r, a, t);
    tcg_temp_free_vec(t);
}

void tcg_gen_neg_vec(unsigned vece, TCGv_vec r, TCGv_vec a)
{
    TCGv_vec t = tcg_const_zeros_vec_matching(r);
    tcg_gen_sub_vec(vece, r, t, a);
    tcg_temp_free_vec(t);
}

void tcg_gen_shli_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t count)
{
    do_shifti(INDEX_op_shli_vec, vece, r, a, count);
}

void tcg_gen_shri_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t count)
{
    do_shifti(INDEX_op_shri_vec, vece, r, a, count);
}

void tcg_gen_sari_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t count)
{
    do_shifti(INDEX_op_sari_vec, vece, r, a, count);
}

void tcg_gen_cmp_vec(TCGCond cond, unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    TCGTemp *rt = vtemp(r);
    TCGTemp *at = vtemp(a);
    TCGTemp *bt = vtemp(b);
    TCGType type = TCGType(rt->base_type);
    assert(at->base_type == type);
    assert(bt->base_type == type);
    int can = tcg_vec_op_support(INDEX_op_cmp_vec, type, vece);
    if (can > 0) {
        vec_emit_4(INDEX_op_cmp_vec, type, vece, temp_arg(rt), temp_arg(at), temp_arg(bt),
                   TCGArg(cond));
        return;
    }
    assert(can < 0);
    tcg_expand_vec_op(INDEX_op_cmp_vec, type, vece, temp_arg(rt), temp_arg(at), temp_arg(bt),
                      TCGArg(cond));
}

void tcg_gen_mul_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    TCGTemp *rt = vtemp(r);
    TCGTemp *at = vtemp(a);
    TCGTemp *bt = vtemp(b);
    TCGType type = TCGType(rt->base_type);
    // Wider sources are allowed as for add: the 16-byte rest of a 256-bit
    // expansion multiplies by the 256-bit duplicate of a scalar.
    assert(at->base_type >= type);
    assert(bt->base_type >= type);
    int can = tcg_vec_op_support(INDEX_op_mul_vec, type, vece);
    if (can > 0) {
        vec_emit_3(INDEX_op_mul_vec, type, vece, temp_arg(rt), temp_arg(at), temp_arg(bt));
        return;
    }
    assert(can < 0);
    tcg_expand_vec_op(INDEX_op_mul_vec, type, vece, temp_arg(rt), temp_arg(at), temp_arg(bt));
}
