// Integer and control-flow op emitters: the choice of ops for constant
// operands and for what the x86-64 backend lacks.
//
// Every rule tests its shortcuts in a fixed order, so that one emitter call
// always yields the same op list for the same operands and host features.
#include "util/osdep.h"

#include "tcg/tcg-op.h"
#include "tcg/tcg-runtime.h"
#include "util/log.h"

#include <bit>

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

static void check_field32(unsigned ofs, unsigned len)
{
    assert(ofs < 32);
    assert(len > 0);
    assert(len <= 32);
    assert(ofs + len <= 32);
}

static void check_field64(unsigned ofs, unsigned len)
{
    assert(ofs < 64);
    assert(len > 0);
    assert(len <= 64);
    assert(ofs + len <= 64);
}

// The low len bits set; len is below the width.
static uint32_t field_mask32(unsigned len)
{
    return (uint32_t(1) << len) - 1;
}

static uint64_t field_mask64(unsigned len)
{
    return (uint64_t(1) << len) - 1;
}

void tcg_gen_deposit_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b, unsigned ofs, unsigned len)
{
    check_field32(ofs, len);
    if (len == 32) {
        tcg_gen_mov_i32(ret, b);
        return;
    }
    if (TCG_TARGET_HAS_deposit_i32 && TCG_TARGET_deposit_i32_valid(ofs, len)) {
        tcg_gen_op3ii_i32(INDEX_op_deposit_i32, ret, a, b, ofs, len);
        return;
    }
    uint32_t mask = field_mask32(len);
    TCGv_i32 t = tcg_temp_new_i32();
    if (ofs + len < 32) {
        tcg_gen_andi_i32(t, b, int32_t(mask));
        tcg_gen_shli_i32(t, t, int32_t(ofs));
    } else {
        tcg_gen_shli_i32(t, b, int32_t(ofs));
    }
    tcg_gen_andi_i32(ret, a, int32_t(~(mask << ofs)));
    tcg_gen_or_i32(ret, ret, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_deposit_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b, unsigned ofs, unsigned len)
{
    check_field64(ofs, len);
    if (len == 64) {
        tcg_gen_mov_i64(ret, b);
        return;
    }
    if (TCG_TARGET_HAS_deposit_i64 && TCG_TARGET_deposit_i64_valid(ofs, len)) {
        tcg_gen_op3ii_i64(INDEX_op_deposit_i64, ret, a, b, ofs, len);
        return;
    }
    uint64_t mask = field_mask64(len);
    TCGv_i64 t = tcg_temp_new_i64();
    if (ofs + len < 64) {
        tcg_gen_andi_i64(t, b, int64_t(mask));
        tcg_gen_shli_i64(t, t, ofs);
    } else {
        tcg_gen_shli_i64(t, b, ofs);
    }
    tcg_gen_andi_i64(ret, a, int64_t(~(mask << ofs)));
    tcg_gen_or_i64(ret, ret, t);
    tcg_temp_free_i64(t);
}

// Zero extension from 8, 16 (and, at 64 bits, 32) bits; false for other
// widths.
static bool gen_zext_i32(TCGv_i32 ret, TCGv_i32 arg, unsigned bits)
{
    switch (bits) {
    case 8:
        tcg_gen_ext8u_i32(ret, arg);
        return true;
    case 16:
        tcg_gen_ext16u_i32(ret, arg);
        return true;
    default:
        return false;
    }
}

static bool gen_zext_i64(TCGv_i64 ret, TCGv_i64 arg, unsigned bits)
{
    switch (bits) {
    case 8:
        tcg_gen_ext8u_i64(ret, arg);
        return true;
    case 16:
        tcg_gen_ext16u_i64(ret, arg);
        return true;
    case 32:
        tcg_gen_ext32u_i64(ret, arg);
        return true;
    default:
        return false;
    }
}

static bool gen_sext_i32(TCGv_i32 ret, TCGv_i32 arg, unsigned bits)
{
    switch (bits) {
    case 8:
        tcg_gen_ext8s_i32(ret, arg);
        return true;
    case 16:
        tcg_gen_ext16s_i32(ret, arg);
        return true;
    default:
        return false;
    }
}

static bool gen_sext_i64(TCGv_i64 ret, TCGv_i64 arg, unsigned bits)
{
    switch (bits) {
    case 8:
        tcg_gen_ext8s_i64(ret, arg);
        return true;
    case 16:
        tcg_gen_ext16s_i64(ret, arg);
        return true;
    case 32:
        tcg_gen_ext32s_i64(ret, arg);
        return true;
    default:
        return false;
    }
}

static bool is_ext_width32(unsigned bits)
{
    return bits == 8 || bits == 16;
}

static bool is_ext_width64(unsigned bits)
{
    return bits == 8 || bits == 16 || bits == 32;
}

void tcg_gen_deposit_z_i32(TCGv_i32 ret, TCGv_i32 arg, unsigned ofs, unsigned len)
{
    check_field32(ofs, len);
    if (ofs + len == 32) {
        tcg_gen_shli_i32(ret, arg, int32_t(ofs));
        return;
    }
    uint32_t mask = field_mask32(len);
    if (ofs == 0) {
        tcg_gen_andi_i32(ret, arg, int32_t(mask));
        return;
    }
    if (TCG_TARGET_HAS_deposit_i32 && TCG_TARGET_deposit_i32_valid(ofs, len)) {
        TCGv_i32 zero = tcg_const_i32(0);
        tcg_gen_op3ii_i32(INDEX_op_deposit_i32, ret, zero, arg, ofs, len);
        tcg_temp_free_i32(zero);
        return;
    }
    if (is_ext_width32(len)) {
        gen_zext_i32(ret, arg, len);
        tcg_gen_shli_i32(ret, ret, int32_t(ofs));
        return;
    }
    if (is_ext_width32(ofs + len)) {
        tcg_gen_shli_i32(ret, arg, int32_t(ofs));
        gen_zext_i32(ret, ret, ofs + len);
        return;
    }
    tcg_gen_andi_i32(ret, arg, int32_t(mask));
    tcg_gen_shli_i32(ret, ret, int32_t(ofs));
}

void tcg_gen_deposit_z_i64(TCGv_i64 ret, TCGv_i64 arg, unsigned ofs, unsigned len)
{
    check_field64(ofs, len);
    if (ofs + len == 64) {
        tcg_gen_shli_i64(ret, arg, ofs);
        return;
    }
    uint64_t mask = field_mask64(len);
    if (ofs == 0) {
        tcg_gen_andi_i64(ret, arg, int64_t(mask));
        return;
    }
    if (TCG_TARGET_HAS_deposit_i64 && TCG_TARGET_deposit_i64_valid(ofs, len)) {
        TCGv_i64 zero = tcg_const_i64(0);
        tcg_gen_op3ii_i64(INDEX_op_deposit_i64, ret, zero, arg, ofs, len);
        tcg_temp_free_i64(zero);
        return;
    }
    if (is_ext_width64(len)) {
        gen_zext_i64(ret, arg, len);
        tcg_gen_shli_i64(ret, ret, ofs);
        return;
    }
    if (is_ext_width64(ofs + len)) {
        tcg_gen_shli_i64(ret, arg, ofs);
        gen_zext_i64(ret, ret, ofs + len);
        return;
    }
    tcg_gen_andi_i64(ret, arg, int64_t(mask));
    tcg_gen_shli_i64(ret, ret, ofs);
}

void tcg_gen_extract_i32(TCGv_i32 ret, TCGv_i32 arg, unsigned ofs, unsigned len)
{
    check_field32(ofs, len);
    if (ofs + len == 32) {
        tcg_gen_shri_i32(ret, arg, int32_t(32 - len));
        return;
    }
    uint32_t mask = field_mask32(len);
    if (ofs == 0) {
        tcg_gen_andi_i32(ret, arg, int32_t(mask));
        return;
    }
    if (TCG_TARGET_HAS_extract_i32 && TCG_TARGET_extract_i32_valid(ofs, len)) {
        tcg_gen_op2ii_i32(INDEX_op_extract_i32, ret, arg, ofs, len);
        return;
    }
    if (ofs + len == 8 || ofs + len == 16) {
        gen_zext_i32(ret, arg, ofs + len);
        tcg_gen_shri_i32(ret, ret, int32_t(ofs));
        return;
    }
    if (len <= 8 || len == 16) {
        tcg_gen_shri_i32(ret, arg, int32_t(ofs));
        tcg_gen_andi_i32(ret, ret, int32_t(mask));
        return;
    }
    tcg_gen_shli_i32(ret, arg, int32_t(32 - len - ofs));
    tcg_gen_shri_i32(ret, ret, int32_t(32 - len));
}

void tcg_gen_extract_i64(TCGv_i64 ret, TCGv_i64 arg, unsigned ofs, unsigned len)
{
    check_field64(ofs, len);
    if (ofs + len == 64) {
        tcg_gen_shri_i64(ret, arg, 64 - len);
        return;
    }
    uint64_t mask = field_mask64(len);
    if (ofs == 0) {
        tcg_gen_andi_i64(ret, arg, int64_t(mask));
        return;
    }
    // The host also extracts every field that ends at bit 32.
    if (TCG_TARGET_HAS_extract_i64 && TCG_TARGET_extract_i64_valid(ofs, len)) {
        tcg_gen_op2ii_i64(INDEX_op_extract_i64, ret, arg, ofs, len);
        return;
    }
    if (ofs + len == 8 || ofs + len == 16) {
        gen_zext_i64(ret, arg, ofs + len);
        tcg_gen_shri_i64(ret, ret, ofs);
        return;
    }
    if (len <= 8 || len == 16 || len == 32) {
        tcg_gen_shri_i64(ret, arg, ofs);
        tcg_gen_andi_i64(ret, ret, int64_t(mask));
        return;
    }
    tcg_gen_shli_i64(ret, arg, 64 - len - ofs);
    tcg_gen_shri_i64(ret, ret, 64 - len);
}

void tcg_gen_sextract_i32(TCGv_i32 ret, TCGv_i32 arg, unsigned ofs, unsigned len)
{
    check_field32(ofs, len);
    if (ofs + len == 32) {
        tcg_gen_sari_i32(ret, arg, int32_t(32 - len));
        return;
    }
    if (ofs == 0 && gen_sext_i32(ret, arg, len)) {
        return;
    }
    if (TCG_TARGET_HAS_sextract_i32 && TCG_TARGET_extract_i32_valid(ofs, len)) {
        tcg_gen_op2ii_i32(INDEX_op_sextract_i32, ret, arg, ofs, len);
        return;
    }
    if (is_ext_width32(ofs + len)) {
        gen_sext_i32(ret, arg, ofs + len);
        tcg_gen_sari_i32(ret, ret, int32_t(ofs));
        return;
    }
    if (is_ext_width32(len)) {
        tcg_gen_shri_i32(ret, arg, int32_t(ofs));
        gen_sext_i32(ret, ret, len);
        return;
    }
    tcg_gen_shli_i32(ret, arg, int32_t(32 - len - ofs));
    tcg_gen_sari_i32(ret, ret, int32_t(32 - len));
}

// The host has no sextract_i64: always shifts and sign extensions.
void tcg_gen_sextract_i64(TCGv_i64 ret, TCGv_i64 arg, unsigned ofs, unsigned len)
{
    check_field64(ofs, len);
    if (ofs + len == 64) {
        tcg_gen_sari_i64(ret, arg, 64 - len);
        return;
    }
    if (ofs == 0 && gen_sext_i64(ret, arg, len)) {
        return;
    }
    if (is_ext_width64(ofs + len)) {
        gen_sext_i64(ret, arg, ofs + len);
        tcg_gen_sari_i64(ret, ret, ofs);
        return;
    }
    if (is_ext_width64(len)) {
        tcg_gen_shri_i64(ret, arg, ofs);
        gen_sext_i64(ret, ret, len);
        return;
    }
    tcg_gen_shli_i64(ret, arg, 64 - len - ofs);
    tcg_gen_sari_i64(ret, ret, 64 - len);
}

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
