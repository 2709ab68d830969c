// Integer and control-flow op emitters: the choice of ops for constant
// operands and for what the x86-64 backend lacks.
//
// Every rule tests its shortcuts in a fixed order, so that one emitter call
// always yields the same op list for the same operands and host features.
#include "util/osdep.h"

#include "tcg/tcg-op.h"
#include "tcg/tcg-runtime.h"
#include "tcg-op-width.h"
#include "util/log.h"

#include <bit>
#include <cassert>

// ---------------------------------------------------------------------------
// Constant operands.

void tcg_gen_addi_i32(TCGv_i32 ret, TCGv_i32 a, int32_t imm)
{
    if (imm == 0) {
        tcg_gen_mov_i32(ret, a);
        return;
    }
    TCGv_i32 t = tcg_const_i32(imm);
    tcg_gen_add_i32(ret, a, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_addi_i64(TCGv_i64 ret, TCGv_i64 a, int64_t imm)
{
    if (imm == 0) {
        tcg_gen_mov_i64(ret, a);
        return;
    }
    TCGv_i64 t = tcg_const_i64(imm);
    tcg_gen_add_i64(ret, a, t);
    tcg_temp_free_i64(t);
}

void tcg_gen_subi_i32(TCGv_i32 ret, TCGv_i32 a, int32_t imm)
{
    if (imm == 0) {
        tcg_gen_mov_i32(ret, a);
        return;
    }
    TCGv_i32 t = tcg_const_i32(imm);
    tcg_gen_sub_i32(ret, a, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_subi_i64(TCGv_i64 ret, TCGv_i64 a, int64_t imm)
{
    if (imm == 0) {
        tcg_gen_mov_i64(ret, a);
        return;
    }
    TCGv_i64 t = tcg_const_i64(imm);
    tcg_gen_sub_i64(ret, a, t);
    tcg_temp_free_i64(t);
}

void tcg_gen_subfi_i32(TCGv_i32 ret, int32_t imm, TCGv_i32 b)
{
    if (imm == 0) {
        tcg_gen_neg_i32(ret, b);
        return;
    }
    TCGv_i32 t = tcg_const_i32(imm);
    tcg_gen_sub_i32(ret, t, b);
    tcg_temp_free_i32(t);
}

void tcg_gen_subfi_i64(TCGv_i64 ret, int64_t imm, TCGv_i64 b)
{
    if (imm == 0) {
        tcg_gen_neg_i64(ret, b);
        return;
    }
    TCGv_i64 t = tcg_const_i64(imm);
    tcg_gen_sub_i64(ret, t, b);
    tcg_temp_free_i64(t);
}

void tcg_gen_andi_i32(TCGv_i32 ret, TCGv_i32 a, int32_t imm)
{
    switch (imm) {
    case 0:
        tcg_gen_movi_i32(ret, 0);
        return;
    case 0xff:
        tcg_gen_ext8u_i32(ret, a);
        return;
    case 0xffff:
        tcg_gen_ext16u_i32(ret, a);
        return;
    case -1:
        tcg_gen_mov_i32(ret, a);
        return;
    default:
        break;
    }
    TCGv_i32 t = tcg_const_i32(imm);
    tcg_gen_and_i32(ret, a, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_andi_i64(TCGv_i64 ret, TCGv_i64 a, int64_t imm)
{
    switch (imm) {
    case 0:
        tcg_gen_movi_i64(ret, 0);
        return;
    case 0xff:
        tcg_gen_ext8u_i64(ret, a);
        return;
    case 0xffff:
        tcg_gen_ext16u_i64(ret, a);
        return;
    case 0xffffffff:
        tcg_gen_ext32u_i64(ret, a);
        return;
    case -1:
        tcg_gen_mov_i64(ret, a);
        return;
    default:
        break;
    }
    TCGv_i64 t = tcg_const_i64(imm);
    tcg_gen_and_i64(ret, a, t);
    tcg_temp_free_i64(t);
}

void tcg_gen_ori_i32(TCGv_i32 ret, TCGv_i32 a, int32_t imm)
{
    if (imm == -1) {
        tcg_gen_movi_i32(ret, -1);
        return;
    }
    if (imm == 0) {
        tcg_gen_mov_i32(ret, a);
        return;
    }
    TCGv_i32 t = tcg_const_i32(imm);
    tcg_gen_or_i32(ret, a, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_ori_i64(TCGv_i64 ret, TCGv_i64 a, int64_t imm)
{
    if (imm == -1) {
        tcg_gen_movi_i64(ret, -1);
        return;
    }
    if (imm == 0) {
        tcg_gen_mov_i64(ret, a);
        return;
    }
    TCGv_i64 t = tcg_const_i64(imm);
    tcg_gen_or_i64(ret, a, t);
    tcg_temp_free_i64(t);
}

void tcg_gen_xori_i32(TCGv_i32 ret, TCGv_i32 a, int32_t imm)
{
    if (imm == 0) {
        tcg_gen_mov_i32(ret, a);
        return;
    }
    if (imm == -1) {
        tcg_gen_not_i32(ret, a);
        return;
    }
    TCGv_i32 t = tcg_const_i32(imm);
    tcg_gen_xor_i32(ret, a, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_xori_i64(TCGv_i64 ret, TCGv_i64 a, int64_t imm)
{
    if (imm == 0) {
        tcg_gen_mov_i64(ret, a);
        return;
    }
    if (imm == -1) {
        tcg_gen_not_i64(ret, a);
        return;
    }
    TCGv_i64 t = tcg_const_i64(imm);
    tcg_gen_xor_i64(ret, a, t);
    tcg_temp_free_i64(t);
}

// A shift by a constant: a move for 0, else the op with a constant temp.
static void gen_shifti_i32(TCGOpcode opc, TCGv_i32 ret, TCGv_i32 a, int32_t count)
{
    if (count == 0) {
        tcg_gen_mov_i32(ret, a);
        return;
    }
    TCGv_i32 t = tcg_const_i32(count);
    tcg_gen_op3_i32(opc, ret, a, t);
    tcg_temp_free_i32(t);
}

static void gen_shifti_i64(TCGOpcode opc, TCGv_i64 ret, TCGv_i64 a, int64_t count)
{
    if (count == 0) {
        tcg_gen_mov_i64(ret, a);
        return;
    }
    TCGv_i64 t = tcg_const_i64(count);
    tcg_gen_op3_i64(opc, ret, a, t);
    tcg_temp_free_i64(t);
}

void tcg_gen_shli_i32(TCGv_i32 ret, TCGv_i32 a, int32_t arg2)
{
    assert(arg2 >= 0 && arg2 < 32);
    gen_shifti_i32(INDEX_op_shl_i32, ret, a, arg2);
}

void tcg_gen_shri_i32(TCGv_i32 ret, TCGv_i32 a, int32_t arg2)
{
    assert(arg2 >= 0 && arg2 < 32);
    gen_shifti_i32(INDEX_op_shr_i32, ret, a, arg2);
}

void tcg_gen_sari_i32(TCGv_i32 ret, TCGv_i32 a, int32_t arg2)
{
    assert(arg2 >= 0 && arg2 < 32);
    gen_shifti_i32(INDEX_op_sar_i32, ret, a, arg2);
}

void tcg_gen_shli_i64(TCGv_i64 ret, TCGv_i64 a, int64_t arg2)
{
    assert(arg2 >= 0 && arg2 < 64);
    gen_shifti_i64(INDEX_op_shl_i64, ret, a, arg2);
}

void tcg_gen_shri_i64(TCGv_i64 ret, TCGv_i64 a, int64_t arg2)
{
    assert(arg2 >= 0 && arg2 < 64);
    gen_shifti_i64(INDEX_op_shr_i64, ret, a, arg2);
}

void tcg_gen_sari_i64(TCGv_i64 ret, TCGv_i64 a, int64_t arg2)
{
    assert(arg2 >= 0 && arg2 < 64);
    gen_shifti_i64(INDEX_op_sar_i64, ret, a, arg2);
}

void tcg_gen_rotli_i32(TCGv_i32 ret, TCGv_i32 a, uint32_t arg2)
{
    assert(arg2 < 32);
    gen_shifti_i32(INDEX_op_rotl_i32, ret, a, int32_t(arg2));
}

void tcg_gen_rotli_i64(TCGv_i64 ret, TCGv_i64 a, uint32_t arg2)
{
    assert(arg2 < 64);
    gen_shifti_i64(INDEX_op_rotl_i64, ret, a, int64_t(arg2));
}

void tcg_gen_rotri_i32(TCGv_i32 ret, TCGv_i32 a, uint32_t arg2)
{
    assert(arg2 < 32);
    if (arg2 == 0) {
        tcg_gen_mov_i32(ret, a);
        return;
    }
    tcg_gen_rotli_i32(ret, a, 32 - arg2);
}

void tcg_gen_rotri_i64(TCGv_i64 ret, TCGv_i64 a, uint32_t arg2)
{
    assert(arg2 < 64);
    if (arg2 == 0) {
        tcg_gen_mov_i64(ret, a);
        return;
    }
    tcg_gen_rotli_i64(ret, a, 64 - arg2);
}

// The power-of-two test is made on the constant sign-extended to 64 bits,
// so 0x80000000 stays a multiply at 32 bits.
void tcg_gen_muli_i32(TCGv_i32 ret, TCGv_i32 a, int32_t imm)
{
    if (imm == 0) {
        tcg_gen_movi_i32(ret, 0);
        return;
    }
    uint64_t wide = uint64_t(int64_t(imm));
    if (std::has_single_bit(wide)) {
        tcg_gen_shli_i32(ret, a, std::countr_zero(wide));
        return;
    }
    TCGv_i32 t = tcg_const_i32(imm);
    tcg_gen_mul_i32(ret, a, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_muli_i64(TCGv_i64 ret, TCGv_i64 a, int64_t imm)
{
    if (imm == 0) {
        tcg_gen_movi_i64(ret, 0);
        return;
    }
    if (std::has_single_bit(uint64_t(imm))) {
        tcg_gen_shli_i64(ret, a, std::countr_zero(uint64_t(imm)));
        return;
    }
    TCGv_i64 t = tcg_const_i64(imm);
    tcg_gen_mul_i64(ret, a, t);
    tcg_temp_free_i64(t);
}

void tcg_gen_clzi_i32(TCGv_i32 ret, TCGv_i32 a, uint32_t zero_result)
{
    TCGv_i32 t = tcg_const_i32(int32_t(zero_result));
    tcg_gen_clz_i32(ret, a, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_clzi_i64(TCGv_i64 ret, TCGv_i64 a, uint64_t zero_result)
{
    TCGv_i64 t = tcg_const_i64(int64_t(zero_result));
    tcg_gen_clz_i64(ret, a, t);
    tcg_temp_free_i64(t);
}

void tcg_gen_ctzi_i32(TCGv_i32 ret, TCGv_i32 a, uint32_t zero_result)
{
    TCGv_i32 t = tcg_const_i32(int32_t(zero_result));
    tcg_gen_ctz_i32(ret, a, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_ctzi_i64(TCGv_i64 ret, TCGv_i64 a, uint64_t zero_result)
{
    TCGv_i64 t = tcg_const_i64(int64_t(zero_result));
    tcg_gen_ctz_i64(ret, a, t);
    tcg_temp_free_i64(t);
}

// ---------------------------------------------------------------------------
// Conditions.

void tcg_gen_setcond_i32(TCGCond cond, TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_movi_i32(ret, 1);
    } else if (cond == TCG_COND_NEVER) {
        tcg_gen_movi_i32(ret, 0);
    } else {
        tcg_gen_op3i_i32(INDEX_op_setcond_i32, ret, a, b, cond);
    }
}

void tcg_gen_setcond_i64(TCGCond cond, TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_movi_i64(ret, 1);
    } else if (cond == TCG_COND_NEVER) {
        tcg_gen_movi_i64(ret, 0);
    } else {
        tcg_gen_op3i_i64(INDEX_op_setcond_i64, ret, a, b, cond);
    }
}

void tcg_gen_setcondi_i32(TCGCond cond, TCGv_i32 ret, TCGv_i32 a, int32_t imm)
{
    TCGv_i32 t = tcg_const_i32(imm);
    tcg_gen_setcond_i32(cond, ret, a, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_setcondi_i64(TCGCond cond, TCGv_i64 ret, TCGv_i64 a, int64_t imm)
{
    TCGv_i64 t = tcg_const_i64(imm);
    tcg_gen_setcond_i64(cond, ret, a, t);
    tcg_temp_free_i64(t);
}

void tcg_gen_movcond_i32(TCGCond cond, TCGv_i32 ret, TCGv_i32 c1, TCGv_i32 c2, TCGv_i32 v1,
                         TCGv_i32 v2)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_mov_i32(ret, v1);
    } else if (cond == TCG_COND_NEVER) {
        tcg_gen_mov_i32(ret, v2);
    } else {
        tcg_gen_op5i_i32(INDEX_op_movcond_i32, ret, c1, c2, v1, v2, cond);
    }
}

void tcg_gen_movcond_i64(TCGCond cond, TCGv_i64 ret, TCGv_i64 c1, TCGv_i64 c2, TCGv_i64 v1,
                         TCGv_i64 v2)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_mov_i64(ret, v1);
    } else if (cond == TCG_COND_NEVER) {
        tcg_gen_mov_i64(ret, v2);
    } else {
        tcg_gen_op5i_i64(INDEX_op_movcond_i64, ret, c1, c2, v1, v2, cond);
    }
}

// ---------------------------------------------------------------------------
// Division.  The double-word op takes (quotient, remainder, dividend low,
// dividend high, divisor); one scratch temp is both the dividend's high word
// and the output that is not wanted.

void tcg_gen_div_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_sari_i32(t, a, 31);
    tcg_gen_op5_i32(INDEX_op_div2_i32, ret, t, a, t, b);
    tcg_temp_free_i32(t);
}

void tcg_gen_rem_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_sari_i32(t, a, 31);
    tcg_gen_op5_i32(INDEX_op_div2_i32, t, ret, a, t, b);
    tcg_temp_free_i32(t);
}

void tcg_gen_divu_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_movi_i32(t, 0);
    tcg_gen_op5_i32(INDEX_op_divu2_i32, ret, t, a, t, b);
    tcg_temp_free_i32(t);
}

void tcg_gen_remu_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_movi_i32(t, 0);
    tcg_gen_op5_i32(INDEX_op_divu2_i32, t, ret, a, t, b);
    tcg_temp_free_i32(t);
}

void tcg_gen_div_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b)
{
    TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_sari_i64(t, a, 63);
    tcg_gen_op5_i64(INDEX_op_div2_i64, ret, t, a, t, b);
    tcg_temp_free_i64(t);
}

void tcg_gen_rem_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b)
{
    TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_sari_i64(t, a, 63);
    tcg_gen_op5_i64(INDEX_op_div2_i64, t, ret, a, t, b);
    tcg_temp_free_i64(t);
}

void tcg_gen_divu_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b)
{
    TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_movi_i64(t, 0);
    tcg_gen_op5_i64(INDEX_op_divu2_i64, ret, t, a, t, b);
    tcg_temp_free_i64(t);
}

void tcg_gen_remu_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b)
{
    TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_movi_i64(t, 0);
    tcg_gen_op5_i64(INDEX_op_divu2_i64, t, ret, a, t, b);
    tcg_temp_free_i64(t);
}

// ---------------------------------------------------------------------------
// Logic with complement.

void tcg_gen_andc_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    if (TCG_TARGET_HAS_andc_i32) {
        tcg_gen_op3_i32(INDEX_op_andc_i32, ret, a, b);
        return;
    }
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_not_i32(t, b);
    tcg_gen_and_i32(ret, a, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_andc_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b)
{
    if (TCG_TARGET_HAS_andc_i64) {
        tcg_gen_op3_i64(INDEX_op_andc_i64, ret, a, b);
        return;
    }
    TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_not_i64(t, b);
    tcg_gen_and_i64(ret, a, t);
    tcg_temp_free_i64(t);
}

void tcg_gen_orc_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_not_i32(t, b);
    tcg_gen_or_i32(ret, a, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_orc_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b)
{
    TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_not_i64(t, b);
    tcg_gen_or_i64(ret, a, t);
    tcg_temp_free_i64(t);
}

void tcg_gen_eqv_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    tcg_gen_xor_i32(ret, a, b);
    tcg_gen_not_i32(ret, ret);
}

void tcg_gen_eqv_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b)
{
    tcg_gen_xor_i64(ret, a, b);
    tcg_gen_not_i64(ret, ret);
}

void tcg_gen_nand_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    tcg_gen_and_i32(ret, a, b);
    tcg_gen_not_i32(ret, ret);
}

void tcg_gen_nand_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b)
{
    tcg_gen_and_i64(ret, a, b);
    tcg_gen_not_i64(ret, ret);
}

void tcg_gen_nor_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    tcg_gen_or_i32(ret, a, b);
    tcg_gen_not_i32(ret, ret);
}

void tcg_gen_nor_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b)
{
    tcg_gen_or_i64(ret, a, b);
    tcg_gen_not_i64(ret, ret);
}

// ---------------------------------------------------------------------------
// Counts.

void tcg_gen_clrsb_i32(TCGv_i32 ret, TCGv_i32 arg)
{
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_sari_i32(t, arg, 31);
    tcg_gen_xor_i32(t, t, arg);
    tcg_gen_clzi_i32(t, t, 32);
    tcg_gen_subi_i32(ret, t, 1);
    tcg_temp_free_i32(t);
}

void tcg_gen_clrsb_i64(TCGv_i64 ret, TCGv_i64 arg)
{
    TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_sari_i64(t, arg, 63);
    tcg_gen_xor_i64(t, t, arg);
    tcg_gen_clzi_i64(t, t, 64);
    tcg_gen_subi_i64(ret, t, 1);
    tcg_temp_free_i64(t);
}

void tcg_gen_ctpop_i32(TCGv_i32 ret, TCGv_i32 arg)
{
    if (TCG_TARGET_HAS_ctpop_i32) {
        tcg_gen_op2_i32(INDEX_op_ctpop_i32, ret, arg);
        return;
    }
    gen_helper_ctpop_i32(ret, arg);
}

void tcg_gen_ctpop_i64(TCGv_i64 ret, TCGv_i64 arg)
{
    if (TCG_TARGET_HAS_ctpop_i64) {
        tcg_gen_op2_i64(INDEX_op_ctpop_i64, ret, arg);
        return;
    }
    gen_helper_ctpop_i64(ret, arg);
}

// ---------------------------------------------------------------------------
// Mixed-sign double-width multiply.

void tcg_gen_mulsu2_i32(TCGv_i32 rl, TCGv_i32 rh, TCGv_i32 a, TCGv_i32 b)
{
    // Both operands fit a signed 64-bit value, and so does their product.
    TCGv_i64 t0 = tcg_temp_new_i64();
    TCGv_i64 t1 = tcg_temp_new_i64();
    tcg_gen_ext_i32_i64(t0, a);
    tcg_gen_extu_i32_i64(t1, b);
    tcg_gen_mul_i64(t0, t0, t1);
    tcg_gen_extr_i64_i32(rl, rh, t0);
    tcg_temp_free_i64(t0);
    tcg_temp_free_i64(t1);
}

void tcg_gen_mulsu2_i64(TCGv_i64 rl, TCGv_i64 rh, TCGv_i64 a, TCGv_i64 b)
{
    // The unsigned product, less b in the high half when a is negative.
    TCGv_i64 t0 = tcg_temp_new_i64();
    TCGv_i64 t1 = tcg_temp_new_i64();
    TCGv_i64 t2 = tcg_temp_new_i64();
    tcg_gen_mulu2_i64(t0, t1, a, b);
    tcg_gen_sari_i64(t2, a, 63);
    tcg_gen_and_i64(t2, t2, b);
    tcg_gen_sub_i64(rh, t1, t2);
    tcg_gen_mov_i64(rl, t0);
    tcg_temp_free_i64(t0);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
}

// ---------------------------------------------------------------------------
// Width changes.

void tcg_gen_extrl_i64_i32(TCGv_i32 ret, TCGv_i64 arg)
{
    // The low half of the 64-bit register is the 32-bit value.
    tcg_gen_op2(INDEX_op_mov_i32, tcg_handle_arg(ret), tcg_handle_arg(arg));
}

void tcg_gen_extrh_i64_i32(TCGv_i32 ret, TCGv_i64 arg)
{
    TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_shri_i64(t, arg, 32);
    tcg_gen_op2(INDEX_op_mov_i32, tcg_handle_arg(ret), tcg_handle_arg(t));
    tcg_temp_free_i64(t);
}

void tcg_gen_extr_i64_i32(TCGv_i32 lo, TCGv_i32 hi, TCGv_i64 arg)
{
    tcg_gen_extrl_i64_i32(lo, arg);
    tcg_gen_extrh_i64_i32(hi, arg);
}

void tcg_gen_extr32_i64(TCGv_i64 lo, TCGv_i64 hi, TCGv_i64 arg)
{
    // When lo is arg itself, the high half must be taken before lo
    // overwrites it.
    if (lo == arg) {
        tcg_gen_shri_i64(hi, arg, 32);
        tcg_gen_ext32u_i64(lo, arg);
        return;
    }
    tcg_gen_ext32u_i64(lo, arg);
    tcg_gen_shri_i64(hi, arg, 32);
}

void tcg_gen_concat_i32_i64(TCGv_i64 ret, TCGv_i32 lo, TCGv_i32 hi)
{
    TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_extu_i32_i64(t, hi);
    tcg_gen_extu_i32_i64(ret, lo);
    tcg_gen_shli_i64(t, t, 32);
    tcg_gen_or_i64(ret, ret, t);
    tcg_temp_free_i64(t);
}

// ---------------------------------------------------------------------------
// Bit fields.

// The assertions name the width, so that a failure says which bound broke.
static void check_field(TcgWidth<TCGv_i32>, unsigned ofs, unsigned len)
{
    assert(ofs < 32);
    assert(len > 0);
    assert(len <= 32);
    assert(ofs + len <= 32);
}

static void check_field(TcgWidth<TCGv_i64>, unsigned ofs, unsigned len)
{
    assert(ofs < 64);
    assert(len > 0);
    assert(len <= 64);
    assert(ofs + len <= 64);
}

// The low len bits set; len is below the width.
template <class TV> static typename TcgWidth<TV>::Word field_mask(unsigned len)
{
    return (typename TcgWidth<TV>::Word(1) << len) - 1;
}

// The widths that have a zero or sign extension op: 8, 16 and, at 64 bits,
// 32.
template <class TV> static bool is_ext_width(unsigned bits)
{
    return bits == 8 || bits == 16 || (TcgWidth<TV>::is64 && bits == 32);
}

// Zero or sign extension from an extension width: the extension of a load
// of that size.  False for other widths.
template <class TV> static bool gen_ext(TV ret, TV arg, unsigned bits, bool is_signed)
{
    if (!is_ext_width<TV>(bits)) {
        return false;
    }
    unsigned size = unsigned(std::countr_zero(bits / 8));
    TcgWidth<TV>::ext_memop(ret, arg, MemOp(size | (is_signed ? unsigned(MO_SIGN) : 0)));
    return true;
}

template <class TV> static bool gen_zext(TV ret, TV arg, unsigned bits)
{
    return gen_ext(ret, arg, bits, false);
}

template <class TV> static bool gen_sext(TV ret, TV arg, unsigned bits)
{
    return gen_ext(ret, arg, bits, true);
}

template <class TV> static void gen_deposit(TV ret, TV a, TV b, unsigned ofs, unsigned len)
{
    using W = TcgWidth<TV>;
    using Imm = typename W::Imm;
    check_field(W{}, ofs, len);
    if (len == W::bits) {
        W::mov(ret, b);
        return;
    }
    if (W::has_deposit && W::deposit_valid(ofs, len)) {
        tcg_gen_op5(W::op_deposit, tcg_handle_arg(ret), tcg_handle_arg(a), tcg_handle_arg(b), ofs,
                    len);
        return;
    }
    auto mask = field_mask<TV>(len);
    TV t = W::temp_new();
    if (ofs + len < W::bits) {
        W::andi(t, b, Imm(mask));
        W::shli(t, t, Imm(ofs));
    } else {
        W::shli(t, b, Imm(ofs));
    }
    W::andi(ret, a, Imm(~(mask << ofs)));
    W::or_(ret, ret, t);
    W::temp_free(t);
}

template <class TV> static void gen_deposit_z(TV ret, TV arg, unsigned ofs, unsigned len)
{
    using W = TcgWidth<TV>;
    using Imm = typename W::Imm;
    check_field(W{}, ofs, len);
    if (ofs + len == W::bits) {
        W::shli(ret, arg, Imm(ofs));
        return;
    }
    auto mask = field_mask<TV>(len);
    if (ofs == 0) {
        W::andi(ret, arg, Imm(mask));
        return;
    }
    if (W::has_deposit && W::deposit_valid(ofs, len)) {
        TV zero = W::constant(0);
        tcg_gen_op5(W::op_deposit, tcg_handle_arg(ret), tcg_handle_arg(zero), tcg_handle_arg(arg),
                    ofs, len);
        W::temp_free(zero);
        return;
    }
    if (is_ext_width<TV>(len)) {
        gen_zext(ret, arg, len);
        W::shli(ret, ret, Imm(ofs));
        return;
    }
    if (is_ext_width<TV>(ofs + len)) {
        W::shli(ret, arg, Imm(ofs));
        gen_zext(ret, ret, ofs + len);
        return;
    }
    W::andi(ret, arg, Imm(mask));
    W::shli(ret, ret, Imm(ofs));
}

// A field by shifts alone, zero- or sign-extended: a field that ends at the
// top bit needs one right shift, any other first moves up to the top.
template <class TV>
static void gen_extract_by_shifts(TV ret, TV arg, unsigned ofs, unsigned len, bool is_signed)
{
    using W = TcgWidth<TV>;
    using Imm = typename W::Imm;
    if (ofs + len < W::bits) {
        W::shli(ret, arg, Imm(W::bits - len - ofs));
        arg = ret;
    }
    if (is_signed) {
        W::sari(ret, arg, Imm(W::bits - len));
    } else {
        W::shri(ret, arg, Imm(W::bits - len));
    }
}

// Checks the field of an extraction and emits it when it reaches the top
// bit (one right shift); false for any other field.
template <class TV>
static bool gen_extract_at_top(TV ret, TV arg, unsigned ofs, unsigned len, bool is_signed)
{
    check_field(TcgWidth<TV>{}, ofs, len);
    if (ofs + len != TcgWidth<TV>::bits) {
        return false;
    }
    gen_extract_by_shifts(ret, arg, ofs, len, is_signed);
    return true;
}

template <class TV> static void gen_extract(TV ret, TV arg, unsigned ofs, unsigned len)
{
    using W = TcgWidth<TV>;
    using Imm = typename W::Imm;
    if (gen_extract_at_top(ret, arg, ofs, len, false)) {
        return;
    }
    auto mask = field_mask<TV>(len);
    if (ofs == 0) {
        W::andi(ret, arg, Imm(mask));
        return;
    }
    // The 64-bit host op also extracts every field that ends at bit 32.
    if (W::has_extract && W::extract_valid(ofs, len)) {
        tcg_gen_op4(W::op_extract, tcg_handle_arg(ret), tcg_handle_arg(arg), ofs, len);
        return;
    }
    if (ofs + len == 8 || ofs + len == 16) {
        gen_zext(ret, arg, ofs + len);
        W::shri(ret, ret, Imm(ofs));
        return;
    }
    if (len <= 8 || is_ext_width<TV>(len)) {
        W::shri(ret, arg, Imm(ofs));
        W::andi(ret, ret, Imm(mask));
        return;
    }
    gen_extract_by_shifts(ret, arg, ofs, len, false);
}

// The host has no sextract_i64: at 64 bits always shifts and sign
// extensions.
template <class TV> static void gen_sextract(TV ret, TV arg, unsigned ofs, unsigned len)
{
    using W = TcgWidth<TV>;
    using Imm = typename W::Imm;
    if (gen_extract_at_top(ret, arg, ofs, len, true)) {
        return;
    }
    if (ofs == 0 && gen_sext(ret, arg, len)) {
        return;
    }
    if (W::has_sextract && W::extract_valid(ofs, len)) {
        tcg_gen_op4(W::op_sextract, tcg_handle_arg(ret), tcg_handle_arg(arg), ofs, len);
        return;
    }
    if (is_ext_width<TV>(ofs + len)) {
        gen_sext(ret, arg, ofs + len);
        W::sari(ret, ret, Imm(ofs));
        return;
    }
    if (is_ext_width<TV>(len)) {
        W::shri(ret, arg, Imm(ofs));
        gen_sext(ret, ret, len);
        return;
    }
    gen_extract_by_shifts(ret, arg, ofs, len, true);
}

#define TCG_GEN_FIELD_OPS(N)                                                                       \
    void tcg_gen_deposit_i##N(TCGv_i##N ret, TCGv_i##N a, TCGv_i##N b, unsigned ofs, unsigned len) \
    {                                                                                              \
        gen_deposit(ret, a, b, ofs, len);                                                          \
    }                                                                                              \
    void tcg_gen_deposit_z_i##N(TCGv_i##N ret, TCGv_i##N arg, unsigned ofs, unsigned len)          \
    {                                                                                              \
        gen_deposit_z(ret, arg, ofs, len);                                                         \
    }                                                                                              \
    void tcg_gen_extract_i##N(TCGv_i##N ret, TCGv_i##N arg, unsigned ofs, unsigned len)            \
    {                                                                                              \
        gen_extract(ret, arg, ofs, len);                                                           \
    }                                                                                              \
    void tcg_gen_sextract_i##N(TCGv_i##N ret, TCGv_i##N arg, unsigned ofs, unsigned len)           \
    {                                                                                              \
        gen_sextract(ret, arg, ofs, len);                                                          \
    }
TCG_GEN_FIELD_OPS(32)
TCG_GEN_FIELD_OPS(64)
#undef TCG_GEN_FIELD_OPS

// ---------------------------------------------------------------------------
// Branches and block exits.

void tcg_gen_brcond_i32(TCGCond cond, TCGv_i32 a, TCGv_i32 b, TCGLabel *l)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_br(l);
    } else if (cond != TCG_COND_NEVER) {
        tcg_gen_op4(INDEX_op_brcond_i32, tcg_handle_arg(a), tcg_handle_arg(b), cond,
                    label_arg(l));
    }
}

void tcg_gen_brcond_i64(TCGCond cond, TCGv_i64 a, TCGv_i64 b, TCGLabel *l)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_br(l);
    } else if (cond != TCG_COND_NEVER) {
        tcg_gen_op4(INDEX_op_brcond_i64, tcg_handle_arg(a), tcg_handle_arg(b), cond,
                    label_arg(l));
    }
}

void tcg_gen_brcondi_i32(TCGCond cond, TCGv_i32 a, int32_t imm, TCGLabel *l)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_br(l);
    } else if (cond != TCG_COND_NEVER) {
        TCGv_i32 t = tcg_const_i32(imm);
        tcg_gen_brcond_i32(cond, a, t, l);
        tcg_temp_free_i32(t);
    }
}

void tcg_gen_brcondi_i64(TCGCond cond, TCGv_i64 a, int64_t imm, TCGLabel *l)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_br(l);
    } else if (cond != TCG_COND_NEVER) {
        TCGv_i64 t = tcg_const_i64(imm);
        tcg_gen_brcond_i64(cond, a, t, l);
        tcg_temp_free_i64(t);
    }
}

void tcg_gen_goto_tb(unsigned idx)
{
    assert(idx <= 1);
    assert((tcg_ctx->goto_tb_issue_mask & (1 << idx)) == 0);
    tcg_ctx->goto_tb_issue_mask |= 1 << idx;
    // A conditional branch to a label right before the goto_tb can itself be
    // the slot's chained jump; the backend checks no code lies between.
    TCGOp *last = tcg_ctx->op_list.last;
    if (last && last->opc == INDEX_op_set_label) {
        arg_label(last->args[0])->goto_tb_slot = idx + 1;
    }
    tcg_gen_op1(INDEX_op_goto_tb, idx);
}

void tcg_gen_lookup_and_goto_ptr()
{
    // Blocks that must not chain always return to the execution loop.
    if (zyva_log_mask_has(CPU_LOG_TB_NOCHAIN)) {
        tcg_gen_exit_tb(0);
        return;
    }
    TCGv_ptr ptr = tcg_temp_new_ptr();
    gen_helper_lookup_tb_ptr(ptr, cpu_env);
    tcg_gen_op1(INDEX_op_goto_ptr, tcg_handle_arg(ptr));
    tcg_temp_free_ptr(ptr);
}
