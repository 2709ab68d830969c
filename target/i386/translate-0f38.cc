// The general-register instructions of the 0F 38 / 0F 3A maps: MOVBE,
// CRC32, the BMI1 and BMI2 groups, ADCX and ADOX.  The SSE decoder has
// recognised the encoding and fetched the third opcode byte; the ModR/M
// byte follows it.
//
// Operands are 32 bits unless stated.  The VEX forms need a VEX prefix with
// L = 0; its vvvv field names a general register (its top bit is ignored
// on this 32-bit CPU).  A missing prefix or CPUID feature is illegal, an
// encoding not listed is unknown.
#include "util/osdep.h"

#include "translate-checks.h"
#include "translate-families.h"

namespace {

bool illegal(X86DisasContext *s)
{
    gen_raise_ud(s);
    return true;
}

// The VEX forms: a VEX prefix of length 128 and the feature.
bool vex_refused(X86DisasContext *s, uint32_t feature)
{
    return !(s->prefixes & PFX_VEX) || s->vex_l != 0 || !(s->feat_7_ebx & feature);
}

TCGv_i32 vvvv(const X86DisasContext *s)
{
    return cpu_regs[s->vex_v & 7];
}

// scratch_t0 = the 32-bit r/m operand.
void load_rm(X86DisasContext *s, int modrm)
{
    gen_modrm_transfer(s, modrm, MO_32, X86_OPERAND_MEM, false);
}

// MOVBE.  The ModR/M operand is always memory; a register form addresses memory at the
// register's value in DS.
bool translate_movbe(X86DisasContext *s, int b3, int modrm)
{
    if (!(s->feat_1_ecx & CPUID_EXT_MOVBE)) {
        return illegal(s);
    }
    // The operand size as for any instruction (66 toggles the code
    // segment's default), as on the processor.
    const MemOp size = s->op_size;
    const int reg = (modrm >> 3) & 7;
    if ((modrm >> 6) == 3) {
        tcg_gen_mov_i32(scratch_a0, cpu_regs[modrm & 7]);
        gen_ea_default_ds(s);
    } else {
        gen_modrm_address(s, modrm);
    }
    if (b3 == 0xf0) {
        tcg_gen_guest_ld_i32(scratch_t0, scratch_a0, unsigned(s->mmu_idx), MemOp(size | MO_BE));
        gen_reg_store(s, size, reg, scratch_t0);
    } else {
        tcg_gen_guest_st_i32(cpu_regs[reg], scratch_a0, unsigned(s->mmu_idx),
                             MemOp(size | MO_BE));
    }
    return true;
}

// CRC32 reg, r/m8 (F2 0F 38 F0) and r/m16/32 (F2 0F 38 F1).
bool translate_crc32(X86DisasContext *s, int b3, int modrm)
{
    if (!(s->feat_1_ecx & CPUID_EXT_SSE42)) {
        return illegal(s);
    }
    const MemOp size = b3 == 0xf0 ? MO_8 : s->op_size;
    gen_modrm_transfer(s, modrm, size, X86_OPERAND_MEM, false);
    gen_zero_extend(s, size, scratch_t0);
    TCGv_i32 bits = tcg_const_i32(8 << int(size));
    const int reg = (modrm >> 3) & 7;
    gen_helper_crc32(scratch_t0, cpu_regs[reg], scratch_t0, bits);
    tcg_temp_free_i32(bits);
    gen_reg_store(s, MO_32, reg, scratch_t0);
    return true;
}

// BLSR, BLSMSK, BLSI (VEX 0F 38 F3 /1, /2, /3) into vvvv.
bool translate_bls(X86DisasContext *s, int modrm)
{
    const int op = (modrm >> 3) & 7;
    if (op < 1 || op > 3) {
        return false;
    }
    if (vex_refused(s, CPUID_7_0_EBX_BMI1)) {
        return illegal(s);
    }
    load_rm(s, modrm);
    switch (op) {
    case 1: // BLSR: x & (x - 1)
        tcg_gen_subi_i32(scratch_t1, scratch_t0, 1);
        tcg_gen_and_i32(scratch_t1, scratch_t0, scratch_t1);
        break;
    case 2: // BLSMSK: x ^ (x - 1)
        tcg_gen_subi_i32(scratch_t1, scratch_t0, 1);
        tcg_gen_xor_i32(scratch_t1, scratch_t0, scratch_t1);
        break;
    default: // BLSI: x & -x
        tcg_gen_neg_i32(scratch_t1, scratch_t0);
        tcg_gen_and_i32(scratch_t1, scratch_t0, scratch_t1);
        break;
    }
    gen_reg_store(s, MO_32, s->vex_v & 7, scratch_t1);
    // The bit-manipulation kind: CF = (cc_src == 0).  BLSR and BLSMSK set
    // CF for x = 0, so cc_src = x; BLSI sets it for x != 0, so cc_src is
    // 1 exactly when x = 0.
    tcg_gen_mov_i32(cpu_cc_dst, scratch_t1);
    if (op == 3) {
        tcg_gen_setcondi_i32(TCG_COND_EQ, cpu_cc_src, scratch_t0, 0);
    } else {
        tcg_gen_mov_i32(cpu_cc_src, scratch_t0);
    }
    set_cc_kind(s, CC_OP_BMILGL);
    return true;
}

// BZHI: bits n..31 of r/m cleared for n = bits 0-7 of vvvv below 32.
void translate_bzhi(X86DisasContext *s, int modrm)
{
    load_rm(s, modrm);
    const int reg = (modrm >> 3) & 7;
    TCGv_i32 n = tcg_temp_new_i32();
    TCGv_i32 below = tcg_temp_new_i32();
    tcg_gen_andi_i32(n, vvvv(s), 0xff);
    tcg_gen_setcondi_i32(TCG_COND_LTU, below, n, 32);
    // ~(~0 << (n & 31)), used only when n < 32.
    tcg_gen_andi_i32(n, n, 31);
    tcg_gen_movi_i32(scratch_t1, -1);
    tcg_gen_shl_i32(scratch_t1, scratch_t1, n);
    tcg_gen_andc_i32(scratch_t1, scratch_t0, scratch_t1);
    tcg_gen_movi_i32(n, 0);
    tcg_gen_movcond_i32(TCG_COND_NE, scratch_t0, below, n, scratch_t1, scratch_t0);
    gen_reg_store(s, MO_32, reg, scratch_t0);
    tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
    tcg_gen_mov_i32(cpu_cc_src, below);
    set_cc_kind(s, CC_OP_BMILGL);
    tcg_temp_free_i32(below);
    tcg_temp_free_i32(n);
}

// BEXTR: r/m shifted right by start (0 past 31), then its low length bits
// (all of them for a length of 32 or more).
void translate_bextr(X86DisasContext *s, int modrm)
{
    load_rm(s, modrm);
    const int reg = (modrm >> 3) & 7;
    TCGv_i32 field = tcg_temp_new_i32();
    TCGv_i32 zero = tcg_const_i32(0);
    // The start.
    tcg_gen_andi_i32(field, vvvv(s), 0xff);
    tcg_gen_andi_i32(scratch_t1, field, 31);
    tcg_gen_shr_i32(scratch_t1, scratch_t0, scratch_t1);
    tcg_gen_movi_i32(scratch_t2, 31);
    tcg_gen_movcond_i32(TCG_COND_GTU, scratch_t0, field, scratch_t2, zero, scratch_t1);
    // The length.
    tcg_gen_extract_i32(field, vvvv(s), 8, 8);
    tcg_gen_andi_i32(scratch_t2, field, 31);
    tcg_gen_movi_i32(scratch_t1, -1);
    tcg_gen_shl_i32(scratch_t1, scratch_t1, scratch_t2);
    tcg_gen_andc_i32(scratch_t1, scratch_t0, scratch_t1);
    tcg_gen_movi_i32(scratch_t2, 31);
    tcg_gen_movcond_i32(TCG_COND_GTU, scratch_t0, field, scratch_t2, scratch_t0, scratch_t1);
    gen_reg_store(s, MO_32, reg, scratch_t0);
    tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
    set_cc_kind(s, CC_OP_LOGICL);
    tcg_temp_free_i32(zero);
    tcg_temp_free_i32(field);
}

// ADCX (carry in CF) and ADOX (carry in OF), each keeping its own chain:
// the carry-out lives in cc_dst for ADCX and cc_src2 for ADOX, so a run
// of both ends in CC_OP_ADCOX with the two chains apart.
void translate_adx(X86DisasContext *s, int modrm, bool adox)
{
    load_rm(s, modrm);
    const int reg = (modrm >> 3) & 7;
    TCGv_i32 carry = tcg_temp_new_i32();
    CcOp next;
    switch (s->cc_op) {
    case CC_OP_ADCX:
        if (adox) {
            tcg_gen_extract_i32(carry, cpu_cc_src, 11, 1);
            next = CC_OP_ADCOX;
        } else {
            tcg_gen_mov_i32(carry, cpu_cc_dst);
            next = CC_OP_ADCX;
        }
        break;
    case CC_OP_ADOX:
        if (adox) {
            tcg_gen_mov_i32(carry, cpu_cc_src2);
            next = CC_OP_ADOX;
        } else {
            tcg_gen_andi_i32(carry, cpu_cc_src, 1);
            next = CC_OP_ADCOX;
        }
        break;
    case CC_OP_ADCOX:
        tcg_gen_mov_i32(carry, adox ? cpu_cc_src2 : cpu_cc_dst);
        next = CC_OP_ADCOX;
        break;
    default:
        gen_compute_flags(s);
        if (adox) {
            tcg_gen_extract_i32(carry, cpu_cc_src, 11, 1);
        } else {
            tcg_gen_andi_i32(carry, cpu_cc_src, 1);
        }
        next = adox ? CC_OP_ADOX : CC_OP_ADCX;
        break;
    }
    // t = r/m + carry-in, then reg + t; the carry-out is the sum of the two
    // carries (at most one of them is set).
    TCGv_i32 c2 = tcg_temp_new_i32();
    tcg_gen_add_i32(scratch_t1, scratch_t0, carry);
    tcg_gen_setcond_i32(TCG_COND_LTU, carry, scratch_t1, carry);
    tcg_gen_add_i32(scratch_t0, cpu_regs[reg], scratch_t1);
    tcg_gen_setcond_i32(TCG_COND_LTU, c2, scratch_t0, scratch_t1);
    tcg_gen_add_i32(carry, carry, c2);
    gen_reg_store(s, MO_32, reg, scratch_t0);
    tcg_gen_mov_i32(adox ? cpu_cc_src2 : cpu_cc_dst, carry);
    set_cc_kind(s, next);
    tcg_temp_free_i32(c2);
    tcg_temp_free_i32(carry);
}

bool translate_map38(X86DisasContext *s, int b3, int modrm)
{
    const int p = s->prefixes;
    const int reg = (modrm >> 3) & 7;
    // The prefix column, 66 first, then F3, then F2.
    const int column = (p & PFX_OPSIZE) ? 1 : (p & PFX_REP) ? 2 : (p & PFX_REPNE) ? 3 : 0;
    switch (b3) {
    case 0xf0:
    case 0xf1:
        if (p & PFX_REPNE) {
            return translate_crc32(s, b3, modrm);
        }
        if (p & PFX_REP) {
            return false;
        }
        return translate_movbe(s, b3, modrm);
    case 0xf2: // ANDN
        if (column != 0) {
            return false;
        }
        if (vex_refused(s, CPUID_7_0_EBX_BMI1)) {
            return illegal(s);
        }
        load_rm(s, modrm);
        tcg_gen_andc_i32(scratch_t0, scratch_t0, vvvv(s));
        gen_reg_store(s, MO_32, reg, scratch_t0);
        cc_from_result(s);
        set_cc_kind(s, CC_OP_LOGICL);
        return true;
    case 0xf3:
        return translate_bls(s, modrm);
    case 0xf5:
        if (column == 1) {
            return false;
        }
        if (vex_refused(s, CPUID_7_0_EBX_BMI2)) {
            return illegal(s);
        }
        if (column == 0) {
            translate_bzhi(s, modrm);
            return true;
        }
        load_rm(s, modrm);
        if (column == 2) {
            gen_helper_pext(scratch_t0, vvvv(s), scratch_t0);
        } else {
            gen_helper_pdep(scratch_t0, vvvv(s), scratch_t0);
        }
        gen_reg_store(s, MO_32, reg, scratch_t0);
        return true;
    case 0xf6:
        if (column == 1 || column == 2) {
            if (!(s->feat_7_ebx & CPUID_7_0_EBX_ADX)) {
                return illegal(s);
            }
            translate_adx(s, modrm, column == 2);
            return true;
        }
        if (column == 0) {
            return false;
        }
        // MULX: the low half into vvvv, then the high half into reg.
        if (vex_refused(s, CPUID_7_0_EBX_BMI2)) {
            return illegal(s);
        }
        load_rm(s, modrm);
        tcg_gen_mulu2_i32(scratch_t0, scratch_t1, cpu_regs[R_EDX], scratch_t0);
        gen_reg_store(s, MO_32, s->vex_v & 7, scratch_t0);
        gen_reg_store(s, MO_32, reg, scratch_t1);
        return true;
    case 0xf7:
        if (vex_refused(s, column == 0 ? CPUID_7_0_EBX_BMI1 : CPUID_7_0_EBX_BMI2)) {
            return illegal(s);
        }
        if (column == 0) {
            translate_bextr(s, modrm);
            return true;
        }
        load_rm(s, modrm);
        tcg_gen_andi_i32(scratch_t1, vvvv(s), 31);
        if (column == 1) {
            tcg_gen_shl_i32(scratch_t0, scratch_t0, scratch_t1);
        } else if (column == 2) {
            tcg_gen_sar_i32(scratch_t0, scratch_t0, scratch_t1);
        } else {
            tcg_gen_shr_i32(scratch_t0, scratch_t0, scratch_t1);
        }
        gen_reg_store(s, MO_32, reg, scratch_t0);
        return true;
    default:
        return false;
    }
}

} // namespace

bool disas_sse_integer(X86DisasContext *s, CPUX86State *, int b, int b3)
{
    const int modrm = int(fetch_u8(s));
    if ((b & 0xff) == 0x38) {
        return translate_map38(s, b3, modrm);
    }
    // F2 0F 3A F0: RORX.
    if (b3 != 0xf0) {
        return false;
    }
    if (vex_refused(s, CPUID_7_0_EBX_BMI2)) {
        return illegal(s);
    }
    load_rm(s, modrm);
    const uint32_t count = fetch_u8(s) & 31;
    tcg_gen_rotri_i32(scratch_t0, scratch_t0, count);
    gen_reg_store(s, MO_32, (modrm >> 3) & 7, scratch_t0);
    return true;
}
