// Register and constant constraints of the x86-64 backend: the letters, the
// constant classes they admit, and the constraint strings of every op.
#include "util/osdep.h"

#include "tcg/i386/tcg-abi.h"
#include "tcg/i386/tcg-target.h"
#include "tcg/tcg.h"

// Tells the TCG register allocator what operands an x86-64 op can take. An op is mapped to a
// shared record with one string per operand, outputs first; the letters are parsed one at a time
// into a register set and constant-class bits, and a constant is later matched against those bits
// to see whether it can stay an immediate. Whatever is admitted here must be encodable by the code
// that emits the op, so the two have to change together. The parser returns the position after the
// letter, or null for one it does not know; digits, '&' and 'i' are generic notation that it does
// not handle.
const char *tcg_parse_constraint_letter(TCGArgConstraint *ct, const char *ct_str, TCGType type)
{
    // 32-bit ops take every constant: it is held sign-extended and the
    // instruction uses its low 32 bits.
    const uint16_t any_for_i32 = type == TCG_TYPE_I32 ? uint16_t(TCG_CT_CONST) : 0;

    switch (*ct_str++) {
    case 'a':
        ct->ct |= TCG_CT_REG;
        ct->regs = tcg_regset_set_reg(ct->regs, TCG_REG_EAX);
        break;
    case 'b':
        ct->ct |= TCG_CT_REG;
        ct->regs = tcg_regset_set_reg(ct->regs, TCG_REG_EBX);
        break;
    case 'c':
        ct->ct |= TCG_CT_REG;
        ct->regs = tcg_regset_set_reg(ct->regs, TCG_REG_ECX);
        break;
    case 'd':
        ct->ct |= TCG_CT_REG;
        ct->regs = tcg_regset_set_reg(ct->regs, TCG_REG_EDX);
        break;
    case 'S':
        ct->ct |= TCG_CT_REG;
        ct->regs = tcg_regset_set_reg(ct->regs, TCG_REG_ESI);
        break;
    case 'D':
        ct->ct |= TCG_CT_REG;
        ct->regs = tcg_regset_set_reg(ct->regs, TCG_REG_EDI);
        break;
    case 'q':
        // With REX every general register has a byte form.
        ct->ct |= TCG_CT_REG;
        // Assigned and not ORed, as are 'Q' and 'L': the set built by earlier register letters is
        // replaced, so such a letter has to come first if it is ever combined with others.
        ct->regs = TCG_GENERAL_REGS;
        break;
    case 'Q':
        // The registers with an addressable second byte, AH..BH.
        ct->ct |= TCG_CT_REG;
        // Bits 0 to 3 stand for EAX, ECX, EDX and EBX.
        ct->regs = 0x000f;
        break;
    case 'r':
        ct->ct |= TCG_CT_REG;
        ct->regs |= TCG_GENERAL_REGS;
        break;
    case 'x':
        ct->ct |= TCG_CT_REG;
        ct->regs |= TCG_VECTOR_REGS;
        break;
    case 'L':
        // Guest-memory addresses and store data must survive the scratch
        // registers of the inline lookup.
        ct->ct |= TCG_CT_REG;
        ct->regs = TCG_GENERAL_REGS & ~tcg_abi_reg_bit(tcg_abi_guest_mem_scratch0) &
                   ~tcg_abi_reg_bit(tcg_abi_guest_mem_scratch1);
        break;
    case 'e':
        // A 64-bit instruction sign-extends its imm32, so a 64-bit op is held to -2^31 through
        // 2^31 - 1.
        ct->ct |= any_for_i32 ? any_for_i32 : uint16_t(CT_IMM_S32);
        break;
    case 'Z':
        // Meant for AND: a mask with a zero upper half, such as 0xfffffff0, can be applied by a
        // 32-bit AND, which clears the upper half of the result anyway.
        ct->ct |= any_for_i32 ? any_for_i32 : uint16_t(CT_IMM_U32);
        break;
    case 'I':
        ct->ct |= any_for_i32 ? any_for_i32 : uint16_t(CT_IMM_NOT_S32);
        break;
    case 'W':
        ct->ct |= CT_IMM_OPSIZE;
        break;
    default:
        return nullptr;
    }
    return ct_str;
}

// One matching class is enough. As 64-bit values, -1 passes CT_IMM_S32 but not CT_IMM_U32,
// 0x80000000 passes CT_IMM_U32 but not CT_IMM_S32, and 5 passes both.
bool tcg_target_const_match(int64_t val, TCGType type, const TCGArgConstraint *arg_ct)
{
    int ct = arg_ct->ct;
    if (ct & TCG_CT_CONST) {
        return true;
    }
    if ((ct & CT_IMM_S32) && val == int32_t(val)) {
        return true;
    }
    if ((ct & CT_IMM_U32) && val == int64_t(uint32_t(val))) {
        return true;
    }
    // Complementing maps the signed 32-bit range onto itself, so this admits the same values as
    // CT_IMM_S32: 5 has the complement -6, and both fit.
    if ((ct & CT_IMM_NOT_S32) && ~val == int32_t(~val)) {
        return true;
    }
    if ((ct & CT_IMM_OPSIZE) && val == (type == TCG_TYPE_I32 ? 32 : 64)) {
        return true;
    }
    return false;
}

namespace {

// Shared shapes; the op number in them is only informative.
constexpr TCGTargetOpDef r{INDEX_op_goto_ptr, {"r"}};
constexpr TCGTargetOpDef r_r{INDEX_op_ld_i32, {"r", "r"}};
// Operand 0 is the stored byte, so in a register it needs a byte form; operand 1 is the base
// address.
constexpr TCGTargetOpDef qi_r{INDEX_op_st8_i32, {"qi", "r"}};
constexpr TCGTargetOpDef ri_r{INDEX_op_st_i32, {"ri", "r"}};
constexpr TCGTargetOpDef re_r{INDEX_op_st_i64, {"re", "r"}};
// The output is not tied to a source, since LEA can form a sum in a third register.
constexpr TCGTargetOpDef r_r_re{INDEX_op_add_i32, {"r", "r", "re"}};
// The digit 0 puts this input in the register of output 0, because two-operand x86 instructions
// overwrite their first source.
constexpr TCGTargetOpDef r_0_re{INDEX_op_sub_i32, {"r", "0", "re"}};
constexpr TCGTargetOpDef r_0_reZ{INDEX_op_and_i32, {"r", "0", "reZ"}};
constexpr TCGTargetOpDef r_r_rI{INDEX_op_andc_i32, {"r", "r", "rI"}};
constexpr TCGTargetOpDef r_r_ri{INDEX_op_shl_i32, {"r", "r", "ri"}};
constexpr TCGTargetOpDef r_0_ci{INDEX_op_shl_i32, {"r", "0", "ci"}};
constexpr TCGTargetOpDef r_re{INDEX_op_brcond_i32, {"r", "re"}};
constexpr TCGTargetOpDef r_0{INDEX_op_not_i32, {"r", "0"}};
constexpr TCGTargetOpDef r_q{INDEX_op_ext8s_i32, {"r", "q"}};
constexpr TCGTargetOpDef Q_0_Q{INDEX_op_deposit_i32, {"Q", "0", "Q"}};
constexpr TCGTargetOpDef q_r_re{INDEX_op_setcond_i32, {"q", "r", "re"}};
// Operands 1 and 2 are compared. Operand 4 is tied to the output because CMOV leaves its
// destination alone when the condition is false; operand 3 is what gets moved in otherwise.
constexpr TCGTargetOpDef movcond{INDEX_op_movcond_i32, {"r", "r", "re", "r", "0"}};
// DIV and IDIV take the dividend in EDX:EAX and return the quotient in EAX and the remainder in
// EDX, so the two halves are tied to the outputs.
constexpr TCGTargetOpDef div2{INDEX_op_div2_i32, {"a", "d", "0", "1", "r"}};
// MUL reads EAX implicitly and writes the double-width product to EDX:EAX.
constexpr TCGTargetOpDef mul2{INDEX_op_mulu2_i32, {"a", "d", "a", "r"}};
constexpr TCGTargetOpDef arith2{INDEX_op_add2_i32, {"r", "r", "0", "1", "re", "re"}};
// '&' keeps the output out of the input registers, as it may be written before the inputs are done
// with. 'W' admits the operand width as the result for a zero input, which TZCNT and LZCNT deliver
// by themselves.
constexpr TCGTargetOpDef ctz_bmi{INDEX_op_ctz_i32, {"&r", "r", "rW"}};
constexpr TCGTargetOpDef ctz_plain{INDEX_op_ctz_i32, {"&r", "r", "r"}};
constexpr TCGTargetOpDef r_L{INDEX_op_zyva_ld_i32, {"r", "L"}};
constexpr TCGTargetOpDef L_L{INDEX_op_zyva_st_i32, {"L", "L"}};
constexpr TCGTargetOpDef L_L_L{INDEX_op_zyva_st_rmw_i32, {"L", "L", "L"}};
constexpr TCGTargetOpDef brcond2{INDEX_op_brcond2_i32, {"r", "r", "ri", "ri"}};
constexpr TCGTargetOpDef setcond2{INDEX_op_setcond2_i32, {"r", "r", "r", "ri", "ri"}};
constexpr TCGTargetOpDef x_r{INDEX_op_ld_vec, {"x", "r"}};
constexpr TCGTargetOpDef x_x_x{INDEX_op_add_vec, {"x", "x", "x"}};
constexpr TCGTargetOpDef x_x{INDEX_op_dup_vec, {"x", "x"}};
constexpr TCGTargetOpDef x_x_x_x{INDEX_op_x86_vpblendvb_vec, {"x", "x", "x", "x"}};

}  // namespace

// The result points to a constant record that several ops share, so it must not be modified or
// freed. An op that is not listed yields null.
const TCGTargetOpDef *tcg_op_constraints(TCGOpcode op)
{
    switch (op) {
    case INDEX_op_goto_ptr:
        return &r;

    case INDEX_op_ld8u_i32:
    case INDEX_op_ld8u_i64:
    case INDEX_op_ld8s_i32:
    case INDEX_op_ld8s_i64:
    case INDEX_op_ld16u_i32:
    case INDEX_op_ld16u_i64:
    case INDEX_op_ld16s_i32:
    case INDEX_op_ld16s_i64:
    case INDEX_op_ld_i32:
    case INDEX_op_ld32u_i64:
    case INDEX_op_ld32s_i64:
    case INDEX_op_ld_i64:
        return &r_r;

    case INDEX_op_st8_i32:
    case INDEX_op_st8_i64:
        return &qi_r;
    case INDEX_op_st16_i32:
    case INDEX_op_st16_i64:
    case INDEX_op_st_i32:
    case INDEX_op_st32_i64:
        return &ri_r;
    case INDEX_op_st_i64:
        return &re_r;

    case INDEX_op_add_i32:
    case INDEX_op_add_i64:
        return &r_r_re;
    case INDEX_op_sub_i32:
    case INDEX_op_sub_i64:
    case INDEX_op_mul_i32:
    case INDEX_op_mul_i64:
    case INDEX_op_or_i32:
    case INDEX_op_or_i64:
    case INDEX_op_xor_i32:
    case INDEX_op_xor_i64:
        return &r_0_re;
    case INDEX_op_and_i32:
    case INDEX_op_and_i64:
        return &r_0_reZ;
    case INDEX_op_andc_i32:
    case INDEX_op_andc_i64:
        return &r_r_rI;

    case INDEX_op_shl_i32:
    case INDEX_op_shl_i64:
    case INDEX_op_shr_i32:
    case INDEX_op_shr_i64:
    case INDEX_op_sar_i32:
    case INDEX_op_sar_i64:
        // The BMI2 shifts take their count in any register and have a separate destination. The
        // older forms want the count in CL and overwrite their source. Rotates keep the older
        // form, since BMI2 rotates by an immediate count alone.
        return host_has_bmi2 ? &r_r_ri : &r_0_ci;
    case INDEX_op_rotl_i32:
    case INDEX_op_rotl_i64:
    case INDEX_op_rotr_i32:
    case INDEX_op_rotr_i64:
        return &r_0_ci;

    case INDEX_op_brcond_i32:
    case INDEX_op_brcond_i64:
        return &r_re;

    case INDEX_op_bswap16_i32:
    case INDEX_op_bswap16_i64:
    case INDEX_op_bswap32_i32:
    case INDEX_op_bswap32_i64:
    case INDEX_op_bswap64_i64:
    case INDEX_op_neg_i32:
    case INDEX_op_neg_i64:
    case INDEX_op_not_i32:
    case INDEX_op_not_i64:
        return &r_0;

    case INDEX_op_ext8s_i32:
    case INDEX_op_ext8s_i64:
    case INDEX_op_ext8u_i32:
    case INDEX_op_ext8u_i64:
        return &r_q;
    case INDEX_op_ext16s_i32:
    case INDEX_op_ext16s_i64:
    case INDEX_op_ext16u_i32:
    case INDEX_op_ext16u_i64:
    case INDEX_op_ext32s_i64:
    case INDEX_op_ext32u_i64:
    case INDEX_op_ext_i32_i64:
    case INDEX_op_extu_i32_i64:
    case INDEX_op_extract_i32:
    case INDEX_op_extract_i64:
    case INDEX_op_sextract_i32:
    case INDEX_op_ctpop_i32:
    case INDEX_op_ctpop_i64:
        return &r_r;

    case INDEX_op_deposit_i32:
    case INDEX_op_deposit_i64:
        return &Q_0_Q;

    case INDEX_op_setcond_i32:
    case INDEX_op_setcond_i64:
        return &q_r_re;
    case INDEX_op_movcond_i32:
    case INDEX_op_movcond_i64:
        return &movcond;

    case INDEX_op_div2_i32:
    case INDEX_op_div2_i64:
    case INDEX_op_divu2_i32:
    case INDEX_op_divu2_i64:
        return &div2;
    case INDEX_op_mulu2_i32:
    case INDEX_op_mulu2_i64:
    case INDEX_op_muls2_i32:
    case INDEX_op_muls2_i64:
        return &mul2;
    case INDEX_op_add2_i32:
    case INDEX_op_add2_i64:
    case INDEX_op_sub2_i32:
    case INDEX_op_sub2_i64:
        return &arith2;

    case INDEX_op_ctz_i32:
    case INDEX_op_ctz_i64:
        // Without these instructions the scan is BSF or BSR, which give no defined result for
        // zero. The replacement value then has to come from a register, as CMOV takes no
        // immediate.
        return host_has_bmi1 ? &ctz_bmi : &ctz_plain;
    case INDEX_op_clz_i32:
    case INDEX_op_clz_i64:
        return host_has_lzcnt ? &ctz_bmi : &ctz_plain;

    case INDEX_op_zyva_ld_i32:
    case INDEX_op_zyva_ld_i64:
        return &r_L;
    case INDEX_op_zyva_st_i32:
    case INDEX_op_zyva_st_i64:
        return &L_L;
    case INDEX_op_zyva_ld_rmw_i32:
    case INDEX_op_zyva_st_rmw_i32:
        return &L_L_L;

    // This host never implements these two, but their records exist.
    case INDEX_op_brcond2_i32:
        return &brcond2;
    case INDEX_op_setcond2_i32:
        return &setcond2;

    case INDEX_op_ld_vec:
    // One shape serves both directions: operand 0 is the vector register, loaded or stored, and
    // operand 1 the base address.
    case INDEX_op_st_vec:
        return &x_r;
    case INDEX_op_add_vec:
    case INDEX_op_sub_vec:
    case INDEX_op_mul_vec:
    case INDEX_op_and_vec:
    case INDEX_op_or_vec:
    case INDEX_op_xor_vec:
    case INDEX_op_andc_vec:
    case INDEX_op_cmp_vec:
    case INDEX_op_x86_shufps_vec:
    case INDEX_op_x86_blend_vec:
    case INDEX_op_x86_packss_vec:
    case INDEX_op_x86_packus_vec:
    case INDEX_op_x86_vperm2i128_vec:
    case INDEX_op_x86_punpckl_vec:
    case INDEX_op_x86_punpckh_vec:
        return &x_x_x;
    case INDEX_op_dup_vec:
    case INDEX_op_shli_vec:
    case INDEX_op_shri_vec:
    case INDEX_op_sari_vec:
    case INDEX_op_x86_psrldq_vec:
        return &x_x;
    case INDEX_op_x86_vpblendvb_vec:
        return &x_x_x_x;

    default:
        return nullptr;
    }
}
