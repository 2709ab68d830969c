// Integer arithmetic and logic: the ALU group, INC and DEC, TEST, group 3,
// the multiplies and divides, sign extensions, the decimal adjusts, XADD,
// CMPXCHG and CMPXCHG8B.
//
// Results are written back before the lazy-flag values, so a faulting store
// leaves the flags of the previous instruction.  LOCK forms on memory are
// atomic read-modify-write operations.
#include "util/osdep.h"

#include "exec/exec-all.h"
#include "helper-gen.h"
#include "translate-families.h"
#include "translate-internal.h"
#include "translate-operands.h"

namespace {

enum AluOp { ALU_ADD, ALU_OR, ALU_ADC, ALU_SBB, ALU_AND, ALU_SUB, ALU_XOR, ALU_CMP };

// XOR r, r with the same register in both fields: zero at the size, kind
// CLR, nothing read.
void emit_zero_idiom(X86DisasContext *s, MemOp size, int reg)
{
    tcg_gen_movi_i32(scratch_t0, 0);
    gen_reg_store(s, size, reg, scratch_t0);
    set_cc_kind(s, CC_OP_CLR);
}

// Opcodes 00-3D: operation in bits 3-5, form in bits 1-2.
bool disas_alu_group(X86DisasContext *s, int b)
{
    int op = (b >> 3) & 7;
    MemOp size = byte_or_size(b, s->op_size);
    switch ((b >> 1) & 3) {
    case 0:   // r/m op= reg
    case 1: { // reg op= r/m
        int modrm = int(fetch_u8(s));
        int reg = modrm_reg(modrm);
        int rm = modrm & 7;
        bool reg_form = (modrm >> 6) == 3;
        if (op == ALU_XOR && reg_form && reg == rm) {
            emit_zero_idiom(s, size, reg);
            return true;
        }
        if ((b & 2) == 0) {
            int dest = modrm_dest(s, modrm);
            gen_reg_load(s, size, scratch_t1, reg);
            x86_emit_alu(s, op, size, dest);
        } else {
            int src = modrm_dest(s, modrm);
            load_operand(s, size, scratch_t1, src);
            x86_emit_alu(s, op, size, reg);
        }
        return true;
    }
    case 2: // accumulator op= immediate
        tcg_gen_movi_i32(scratch_t1, int32_t(fetch_imm(s, size)));
        x86_emit_alu(s, op, size, R_EAX);
        return true;
    default:
        return false;
    }
}

// 80-83: the operation is the reg field; 82 is 80.
bool disas_alu_imm_group(X86DisasContext *s, int b)
{
    MemOp size = byte_or_size(b, s->op_size);
    int modrm = int(fetch_u8(s));
    int dest = modrm_dest(s, modrm);
    uint32_t imm;
    if (b == 0x83) {
        imm = uint32_t(int32_t(int8_t(fetch_u8(s))));
    } else if (b == 0x81) {
        imm = fetch_imm(s, size);
    } else {
        imm = fetch_u8(s);
    }
    tcg_gen_movi_i32(scratch_t1, int32_t(imm));
    x86_emit_alu(s, modrm_reg(modrm), size, dest);
    return true;
}

void emit_test(X86DisasContext *s, MemOp size)
{
    cc_from_test(s);
    set_cc_kind(s, sized(CC_OP_LOGICB, size));
}

// NEG with LOCK on memory: compare-exchange the negation of the value last
// seen until no other CPU changed it in between.  scratch_t0 holds the
// value read; on return it holds the negation that was stored.
void emit_locked_neg(X86DisasContext *s, MemOp size)
{
    // Values that live across the loop's branches are local temps.
    TCGv_i32 addr = tcg_temp_local_new_i32();
    TCGv_i32 expected = tcg_temp_local_new_i32();
    TCGv_i32 found = tcg_temp_local_new_i32();
    TCGv_i32 negated = tcg_temp_new_i32();
    TCGLabel *retry = gen_new_label();
    TCGLabel *done = gen_new_label();
    tcg_gen_mov_i32(addr, scratch_a0);
    tcg_gen_mov_i32(expected, scratch_t0);
    gen_set_label(retry);
    tcg_gen_neg_i32(negated, expected);
    tcg_gen_atomic_cmpxchg_i32(found, addr, expected, negated, unsigned(s->mmu_idx), size);
    tcg_gen_brcond_i32(TCG_COND_EQ, found, expected, done);
    tcg_gen_mov_i32(expected, found);
    tcg_gen_br(retry);
    gen_set_label(done);
    tcg_gen_neg_i32(scratch_t0, expected);
    tcg_temp_free_i32(negated);
    tcg_temp_free_i32(found);
    tcg_temp_free_i32(expected);
    tcg_temp_free_i32(addr);
}

void emit_mul(X86DisasContext *s, MemOp size)
{
    switch (size) {
    case MO_8:
        gen_reg_load(s, MO_8, scratch_t1, R_EAX);
        tcg_gen_ext8u_i32(scratch_t0, scratch_t0);
        tcg_gen_ext8u_i32(scratch_t1, scratch_t1);
        tcg_gen_mul_i32(scratch_t0, scratch_t0, scratch_t1);
        gen_reg_store(s, MO_16, R_EAX, scratch_t0);
        tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
        tcg_gen_andi_i32(cpu_cc_src, scratch_t0, 0xff00);
        set_cc_kind(s, CC_OP_MULB);
        break;
    case MO_16:
        gen_reg_load(s, MO_16, scratch_t1, R_EAX);
        tcg_gen_ext16u_i32(scratch_t0, scratch_t0);
        tcg_gen_ext16u_i32(scratch_t1, scratch_t1);
        tcg_gen_mul_i32(scratch_t0, scratch_t0, scratch_t1);
        gen_reg_store(s, MO_16, R_EAX, scratch_t0);
        tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
        tcg_gen_shri_i32(scratch_t0, scratch_t0, 16);
        gen_reg_store(s, MO_16, R_EDX, scratch_t0);
        tcg_gen_mov_i32(cpu_cc_src, scratch_t0);
        set_cc_kind(s, CC_OP_MULW);
        break;
    default:
        tcg_gen_mulu2_i32(scratch_t0, scratch_t1, scratch_t0, cpu_regs[R_EAX]);
        tcg_gen_mov_i32(cpu_regs[R_EAX], scratch_t0);
        tcg_gen_mov_i32(cpu_regs[R_EDX], scratch_t1);
        tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
        tcg_gen_mov_i32(cpu_cc_src, scratch_t1);
        set_cc_kind(s, CC_OP_MULL);
        break;
    }
}

void emit_imul(X86DisasContext *s, MemOp size)
{
    switch (size) {
    case MO_8:
        gen_reg_load(s, MO_8, scratch_t1, R_EAX);
        tcg_gen_ext8s_i32(scratch_t0, scratch_t0);
        tcg_gen_ext8s_i32(scratch_t1, scratch_t1);
        tcg_gen_mul_i32(scratch_t0, scratch_t0, scratch_t1);
        gen_reg_store(s, MO_16, R_EAX, scratch_t0);
        tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
        tcg_gen_ext8s_i32(scratch_t1, scratch_t0);
        tcg_gen_sub_i32(cpu_cc_src, scratch_t0, scratch_t1);
        set_cc_kind(s, CC_OP_MULB);
        break;
    case MO_16:
        gen_reg_load(s, MO_16, scratch_t1, R_EAX);
        tcg_gen_ext16s_i32(scratch_t0, scratch_t0);
        tcg_gen_ext16s_i32(scratch_t1, scratch_t1);
        tcg_gen_mul_i32(scratch_t0, scratch_t0, scratch_t1);
        gen_reg_store(s, MO_16, R_EAX, scratch_t0);
        tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
        tcg_gen_ext16s_i32(scratch_t1, scratch_t0);
        tcg_gen_sub_i32(cpu_cc_src, scratch_t0, scratch_t1);
        tcg_gen_shri_i32(scratch_t0, scratch_t0, 16);
        gen_reg_store(s, MO_16, R_EDX, scratch_t0);
        set_cc_kind(s, CC_OP_MULW);
        break;
    default:
        tcg_gen_muls2_i32(scratch_t0, scratch_t1, scratch_t0, cpu_regs[R_EAX]);
        tcg_gen_mov_i32(cpu_regs[R_EAX], scratch_t0);
        tcg_gen_mov_i32(cpu_regs[R_EDX], scratch_t1);
        tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
        tcg_gen_sari_i32(scratch_t0, scratch_t0, 31);
        tcg_gen_sub_i32(cpu_cc_src, scratch_t0, scratch_t1);
        set_cc_kind(s, CC_OP_MULL);
        break;
    }
}

void emit_divide(X86DisasContext *s, MemOp size, bool is_signed)
{
    // The helpers raise #DE with the host return address: the state comes
    // back from the instruction-start record.
    switch (size) {
    case MO_8:
        (is_signed ? gen_helper_idivb_AL : gen_helper_divb_AL)(cpu_env, scratch_t0);
        break;
    case MO_16:
        (is_signed ? gen_helper_idivw_AX : gen_helper_divw_AX)(cpu_env, scratch_t0);
        break;
    default:
        (is_signed ? gen_helper_idivl_EAX : gen_helper_divl_EAX)(cpu_env, scratch_t0);
        break;
    }
}

// F6, F7.
bool disas_group3(X86DisasContext *s, int b)
{
    MemOp size = byte_or_size(b, s->op_size);
    int modrm = int(fetch_u8(s));
    int op = modrm_reg(modrm);
    int dest = modrm_dest(s, modrm);
    bool locked = has_lock(s);

    if (op == 1) {
        return false;
    }
    if ((op == 2 || op == 3) && locked && dest != X86_OPERAND_MEM) {
        gen_raise_ud(s);
        return true;
    }
    if (op == 0) {
        // The immediate follows the displacement.
        tcg_gen_movi_i32(scratch_t1, int32_t(fetch_imm(s, size)));
    }
    if (!(op == 2 && locked)) {
        load_operand(s, size, scratch_t0, dest);
    }

    switch (op) {
    case 0: // TEST
        emit_test(s, size);
        break;
    case 2: // NOT
        if (locked) {
            tcg_gen_movi_i32(scratch_t0, -1);
            tcg_gen_atomic_xor_fetch_i32(scratch_t0, scratch_a0, scratch_t0, unsigned(s->mmu_idx),
                                         size);
        } else {
            tcg_gen_not_i32(scratch_t0, scratch_t0);
            gen_store_result(s, size, dest);
        }
        break;
    case 3: // NEG
        if (locked) {
            emit_locked_neg(s, size);
        } else {
            tcg_gen_neg_i32(scratch_t0, scratch_t0);
            gen_store_result(s, size, dest);
        }
        cc_from_neg(s);
        set_cc_kind(s, sized(CC_OP_SUBB, size));
        break;
    case 4:
        emit_mul(s, size);
        break;
    case 5:
        emit_imul(s, size);
        break;
    case 6:
        emit_divide(s, size, false);
        break;
    default:
        emit_divide(s, size, true);
        break;
    }
    return true;
}

// 0F AF, 69, 6B: register = r/m * (register or immediate).
bool disas_imul_reg(X86DisasContext *s, int b)
{
    MemOp size = s->op_size;
    int modrm = int(fetch_u8(s));
    int reg = modrm_reg(modrm);
    int src = modrm_dest(s, modrm);
    if (b == 0x69) {
        tcg_gen_movi_i32(scratch_t1, int32_t(fetch_imm(s, size)));
    } else if (b == 0x6b) {
        tcg_gen_movi_i32(scratch_t1, int32_t(int8_t(fetch_u8(s))));
    } else {
        gen_reg_load(s, size, scratch_t1, reg);
    }
    load_operand(s, size, scratch_t0, src);

    if (size == MO_32) {
        tcg_gen_muls2_i32(scratch_t0, scratch_t1, scratch_t0, scratch_t1);
        gen_reg_store(s, MO_32, reg, scratch_t0);
        tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
        tcg_gen_sari_i32(scratch_t2, scratch_t0, 31);
        tcg_gen_sub_i32(cpu_cc_src, scratch_t2, scratch_t1);
    } else {
        tcg_gen_ext16s_i32(scratch_t0, scratch_t0);
        tcg_gen_ext16s_i32(scratch_t1, scratch_t1);
        tcg_gen_mul_i32(scratch_t0, scratch_t0, scratch_t1);
        tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
        tcg_gen_ext16s_i32(scratch_t2, scratch_t0);
        tcg_gen_sub_i32(cpu_cc_src, scratch_t0, scratch_t2);
        gen_reg_store(s, MO_16, reg, scratch_t0);
    }
    set_cc_kind(s, sized(CC_OP_MULB, size));
    return true;
}

// 0F C0, C1.
bool disas_xadd(X86DisasContext *s, int b)
{
    MemOp size = byte_or_size(b, s->op_size);
    int modrm = int(fetch_u8(s));
    int reg = modrm_reg(modrm);
    int dest = modrm_dest(s, modrm);
    gen_reg_load(s, size, scratch_t0, reg);
    if (dest != X86_OPERAND_MEM) {
        // LOCK is ignored with a register operand.  The sum wins when both
        // fields name the same register.
        gen_reg_load(s, size, scratch_t1, dest);
        tcg_gen_add_i32(scratch_t0, scratch_t0, scratch_t1);
        gen_reg_store(s, size, reg, scratch_t1);
        gen_reg_store(s, size, dest, scratch_t0);
    } else {
        if (has_lock(s)) {
            tcg_gen_atomic_fetch_add_i32(scratch_t1, scratch_a0, scratch_t0, unsigned(s->mmu_idx),
                                         size);
            tcg_gen_add_i32(scratch_t0, scratch_t0, scratch_t1);
        } else {
            gen_mem_load(s, size, scratch_t1, scratch_a0);
            tcg_gen_add_i32(scratch_t0, scratch_t0, scratch_t1);
            gen_mem_store(s, size, scratch_t0, scratch_a0);
        }
        gen_reg_store(s, size, reg, scratch_t1);
    }
    cc_from_result_src(s);
    set_cc_kind(s, sized(CC_OP_ADDB, size));
    return true;
}

// 0F B0, B1.
bool disas_cmpxchg(X86DisasContext *s, int b)
{
    MemOp size = byte_or_size(b, s->op_size);
    int modrm = int(fetch_u8(s));
    int reg = modrm_reg(modrm);
    bool locked = has_lock(s);
    if (locked && (modrm >> 6) == 3) {
        gen_raise_ud(s);
        return true;
    }
    int dest = modrm_dest(s, modrm);

    TCGv_i32 oldv = scratch_t0;
    TCGv_i32 newv = scratch_t1;
    TCGv_i32 cmpv = scratch_t2;
    gen_reg_load(s, size, newv, reg);
    gen_reg_load(s, size, cmpv, R_EAX);
    gen_zero_extend(s, size, cmpv);

    if (locked) {
        tcg_gen_atomic_cmpxchg_i32(oldv, scratch_a0, cmpv, newv, unsigned(s->mmu_idx), size);
        gen_reg_store(s, size, R_EAX, oldv);
    } else {
        TCGv_i32 stored = scratch_t3;
        load_operand(s, size, oldv, dest);
        gen_zero_extend(s, size, oldv);
        tcg_gen_movcond_i32(TCG_COND_EQ, stored, oldv, cmpv, newv, oldv);
        if (dest != X86_OPERAND_MEM) {
            gen_reg_store(s, size, R_EAX, oldv);
            gen_reg_store(s, size, dest, stored);
        } else {
            // A store cycle happens even when the comparison fails; the
            // accumulator changes only once the store went through.
            gen_mem_store(s, size, stored, scratch_a0);
            gen_reg_store(s, size, R_EAX, oldv);
        }
    }
    tcg_gen_mov_i32(cpu_cc_src, oldv);
    tcg_gen_mov_i32(cc_minuend, cmpv);
    tcg_gen_sub_i32(cpu_cc_dst, cmpv, oldv);
    set_cc_kind(s, sized(CC_OP_SUBB, size));
    return true;
}

// 0F C7 /1 with a memory operand.
bool disas_cmpxchg8b(X86DisasContext *s)
{
    int modrm = int(fetch_u8(s));
    if ((modrm >> 6) == 3 || modrm_reg(modrm) != 1 || !(s->feat_1_edx & CPUID_CX8)) {
        gen_raise_ud(s);
        return true;
    }
    gen_modrm_address(s, modrm);
    // The helper keeps the other flags: it reads them through cc_op.
    flush_cc_op(s);
    if (has_lock(s) && (tb_cflags(s->base.tb) & CF_PARALLEL)) {
        gen_helper_cmpxchg8b(cpu_env, scratch_a0);
    } else if (has_lock(s)) {
        // Alone, still a full fence against the device threads.
        tcg_gen_mb(TCG_MO_ALL | TCG_BAR_SC);
        gen_helper_cmpxchg8b_unlocked(cpu_env, scratch_a0);
        tcg_gen_mb(TCG_MO_ALL | TCG_BAR_SC);
    } else {
        gen_helper_cmpxchg8b_unlocked(cpu_env, scratch_a0);
    }
    set_cc_kind(s, CC_OP_EFLAGS);
    return true;
}

void emit_sign_extend_acc(X86DisasContext *s, int b)
{
    if (b == 0x98) {
        // CBW / CWDE
        gen_reg_load(s, MO_32, scratch_t0, R_EAX);
        if (s->op_size == MO_16) {
            tcg_gen_ext8s_i32(scratch_t0, scratch_t0);
            gen_reg_store(s, MO_16, R_EAX, scratch_t0);
        } else {
            tcg_gen_ext16s_i32(scratch_t0, scratch_t0);
            gen_reg_store(s, MO_32, R_EAX, scratch_t0);
        }
    } else {
        // CWD / CDQ
        gen_reg_load(s, MO_32, scratch_t0, R_EAX);
        if (s->op_size == MO_16) {
            tcg_gen_ext16s_i32(scratch_t0, scratch_t0);
            tcg_gen_sari_i32(scratch_t0, scratch_t0, 15);
            gen_reg_store(s, MO_16, R_EDX, scratch_t0);
        } else {
            tcg_gen_sari_i32(scratch_t0, scratch_t0, 31);
            gen_reg_store(s, MO_32, R_EDX, scratch_t0);
        }
    }
}

void emit_decimal_adjust(X86DisasContext *s, int b)
{
    // The helpers read the flags through cc_op.
    flush_cc_op(s);
    switch (b) {
    case 0x27:
        gen_helper_daa(cpu_env);
        break;
    case 0x2f:
        gen_helper_das(cpu_env);
        break;
    case 0x37:
        gen_helper_aaa(cpu_env);
        break;
    default:
        gen_helper_aas(cpu_env);
        break;
    }
    set_cc_kind(s, CC_OP_EFLAGS);
}

// D4 (AAM), D5 (AAD).
void emit_ascii_adjust(X86DisasContext *s, int b)
{
    uint32_t base = fetch_u8(s);
    if (b == 0xd4 && base == 0) {
        gen_raise(s, X86_EXCP_DE, s->insn_start - s->cs_base);
        return;
    }
    TCGv_i32 c = tcg_const_i32(int32_t(base));
    if (b == 0xd4) {
        gen_helper_aam(cpu_env, c);
    } else {
        gen_helper_aad(cpu_env, c);
    }
    tcg_temp_free_i32(c);
    set_cc_kind(s, CC_OP_LOGICB);
}

} // namespace

void x86_emit_alu(X86DisasContext *s, int op, MemOp size, int dest)
{
    bool locked = has_lock(s) && op != ALU_CMP;
    if (dest != X86_OPERAND_MEM) {
        if (locked) {
            gen_raise_ud(s);
            return;
        }
        gen_reg_load(s, size, scratch_t0, dest);
    } else if (!locked) {
        gen_mem_load(s, size, scratch_t0, scratch_a0);
    }
    const unsigned idx = unsigned(s->mmu_idx);

    switch (op) {
    case ALU_ADD:
        if (locked) {
            tcg_gen_atomic_add_fetch_i32(scratch_t0, scratch_a0, scratch_t1, idx, size);
        } else {
            tcg_gen_add_i32(scratch_t0, scratch_t0, scratch_t1);
            gen_store_result(s, size, dest);
        }
        cc_from_result_src(s);
        set_cc_kind(s, sized(CC_OP_ADDB, size));
        break;
    case ALU_OR:
    case ALU_AND:
    case ALU_XOR:
        if (locked) {
            if (op == ALU_OR) {
                tcg_gen_atomic_or_fetch_i32(scratch_t0, scratch_a0, scratch_t1, idx, size);
            } else if (op == ALU_AND) {
                tcg_gen_atomic_and_fetch_i32(scratch_t0, scratch_a0, scratch_t1, idx, size);
            } else {
                tcg_gen_atomic_xor_fetch_i32(scratch_t0, scratch_a0, scratch_t1, idx, size);
            }
        } else {
            if (op == ALU_OR) {
                tcg_gen_or_i32(scratch_t0, scratch_t0, scratch_t1);
            } else if (op == ALU_AND) {
                tcg_gen_and_i32(scratch_t0, scratch_t0, scratch_t1);
            } else {
                tcg_gen_xor_i32(scratch_t0, scratch_t0, scratch_t1);
            }
            gen_store_result(s, size, dest);
        }
        cc_from_result(s);
        set_cc_kind(s, sized(CC_OP_LOGICB, size));
        break;
    case ALU_ADC:
    case ALU_SBB:
        // The carry of the flags before the instruction.
        gen_carry_bit(s, scratch_t3);
        if (locked) {
            tcg_gen_add_i32(scratch_t0, scratch_t1, scratch_t3);
            if (op == ALU_SBB) {
                tcg_gen_neg_i32(scratch_t0, scratch_t0);
            }
            tcg_gen_atomic_add_fetch_i32(scratch_t0, scratch_a0, scratch_t0, idx, size);
        } else {
            if (op == ALU_ADC) {
                tcg_gen_add_i32(scratch_t0, scratch_t0, scratch_t1);
                tcg_gen_add_i32(scratch_t0, scratch_t0, scratch_t3);
            } else {
                tcg_gen_sub_i32(scratch_t0, scratch_t0, scratch_t1);
                tcg_gen_sub_i32(scratch_t0, scratch_t0, scratch_t3);
            }
            gen_store_result(s, size, dest);
        }
        cc_from_result_src2(s, scratch_t3);
        set_cc_kind(s, sized(op == ALU_ADC ? CC_OP_ADCB : CC_OP_SBBB, size));
        break;
    case ALU_SUB:
        if (locked) {
            tcg_gen_neg_i32(scratch_t0, scratch_t1);
            tcg_gen_atomic_fetch_add_i32(cc_minuend, scratch_a0, scratch_t0, idx, size);
            tcg_gen_sub_i32(scratch_t0, cc_minuend, scratch_t1);
        } else {
            tcg_gen_mov_i32(cc_minuend, scratch_t0);
            tcg_gen_sub_i32(scratch_t0, scratch_t0, scratch_t1);
            gen_store_result(s, size, dest);
        }
        cc_from_result_src(s);
        set_cc_kind(s, sized(CC_OP_SUBB, size));
        break;
    default: // CMP
        tcg_gen_mov_i32(cpu_cc_src, scratch_t1);
        tcg_gen_mov_i32(cc_minuend, scratch_t0);
        tcg_gen_sub_i32(cpu_cc_dst, scratch_t0, scratch_t1);
        set_cc_kind(s, sized(CC_OP_SUBB, size));
        break;
    }
}

namespace {

// How many instructions the guess below looks at.
constexpr int CF_LOOKAHEAD = 4;

// Whether CF is overwritten ahead before anything can read it: the
// instructions that follow pass CF on and cannot fault (register INC and
// DEC and MOVs) until one writes CF from registers or an immediate and
// reads no flag.  Then the carry an INC or DEC keeps dies unseen, and the
// pure helper deriving it is dropped with it: cheaper than a test of the
// kind, which stays.  A guess; a wrong one costs speed only.
bool cf_overwritten_ahead(X86DisasContext *s)
{
    uint32_t at = 0; // the instruction's first byte
    for (int n = 0; n < CF_LOOKAHEAD; n++) {
        uint32_t b = 0, modrm = 0;
        uint32_t opcode = at;
        if (!peek_u8(s, opcode, &b)) {
            return false;
        }
        const bool opsize_prefix = b == 0x66;
        if (opsize_prefix && !peek_u8(s, ++opcode, &b)) {
            return false;
        }
        const bool register_modrm = peek_u8(s, opcode + 1, &modrm) && modrm_is_reg(int(modrm));
        const int op = int(b >> 3) & 7;
        if (b < 0x40 && (b & 7) < 6 && op != ALU_ADC && op != ALU_SBB) {
            // An accumulator-immediate form, or one with a ModR/M byte.
            return (b & 7) >= 4 || register_modrm;
        }
        switch (b) {
        case 0x80:
        case 0x81:
        case 0x83:
            return register_modrm && modrm_reg(int(modrm)) != ALU_ADC &&
                   modrm_reg(int(modrm)) != ALU_SBB;
        case 0x84:
        case 0x85:
            return register_modrm;
        case 0xa8:
        case 0xa9:
            return true;
        case 0x40 ... 0x4f:
            at = opcode + 1;
            break;
        case 0x88 ... 0x8b:
            if (!register_modrm) {
                return false;
            }
            at = opcode + 2;
            break;
        case 0xfe:
        case 0xff:
            if (!register_modrm || modrm_reg(int(modrm)) > 1) {
                return false;
            }
            at = opcode + 2;
            break;
        case 0xb0 ... 0xb7:
            at = opcode + 2;
            break;
        case 0xb8 ... 0xbf:
            at = opcode + 1 + ((s->code32 != 0) != opsize_prefix ? 4 : 2);
            break;
        default:
            return false;
        }
    }
    return false;
}

// Whether an INC or DEC takes the carry it keeps by a test of the run-time
// kind instead of the helper.
bool kept_carry_by_test(X86DisasContext *s)
{
    return s->cc_op == CC_OP_DYNAMIC && !cf_overwritten_ahead(s);
}

// carry_in_bit0: the caller made the flags ready with
// gen_carry_to_cc_src_bit0 (a memory operand).
void emit_incdec(X86DisasContext *s, MemOp size, int dest, int dir, bool carry_in_bit0)
{
    bool locked = has_lock(s);
    if (dest != X86_OPERAND_MEM && locked) {
        gen_raise_ud(s);
        return;
    }
    // INC and DEC keep CF: take it from the flags before the instruction.
    // A register operand may leave it in cc_src at once; a memory operand,
    // whose access may fault, only once that is done.
    const bool carry_in_cc_src = dest != X86_OPERAND_MEM && kept_carry_by_test(s);
    if (carry_in_cc_src) {
        gen_carry_to_cc_src(s);
    } else if (carry_in_bit0) {
        tcg_gen_andi_i32(scratch_t3, cpu_cc_src, X86_EFLAGS_CF);
    } else {
        gen_carry_bit(s, scratch_t3);
    }
    if (dest == X86_OPERAND_MEM && locked) {
        tcg_gen_movi_i32(scratch_t0, dir);
        tcg_gen_atomic_add_fetch_i32(scratch_t0, scratch_a0, scratch_t0, unsigned(s->mmu_idx),
                                     size);
    } else {
        load_operand(s, size, scratch_t0, dest);
        tcg_gen_addi_i32(scratch_t0, scratch_t0, dir);
        gen_store_result(s, size, dest);
    }
    if (!carry_in_cc_src) {
        tcg_gen_mov_i32(cpu_cc_src, scratch_t3);
    }
    tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
    set_cc_kind(s, sized(dir > 0 ? CC_OP_INCB : CC_OP_DECB, size));
}

// INC or DEC of the r/m operand.  For a memory operand the carry is made
// ready before the address is formed: the test of the kind is a branch,
// across which the address's temp would not live.
void emit_incdec_rm(X86DisasContext *s, MemOp size, int modrm, int dir)
{
    if (modrm_is_reg(modrm)) {
        emit_incdec(s, size, modrm_rm(modrm), dir, false);
        return;
    }
    const ModrmAddress a = decode_modrm_address(s, modrm);
    const bool by_test = kept_carry_by_test(s);
    if (by_test) {
        gen_carry_to_cc_src_bit0(s);
    }
    gen_add_segment(s, s->addr_size, gen_address_sum(s, a), a.default_seg, s->override_seg);
    emit_incdec(s, size, X86_OPERAND_MEM, dir, by_test);
}

} // namespace

void x86_emit_incdec(X86DisasContext *s, MemOp size, int dest, int dir)
{
    emit_incdec(s, size, dest, dir, false);
}

bool disas_group5_incdec(X86DisasContext *s, CPUX86State *env, int modrm)
{
    emit_incdec_rm(s, s->op_size, modrm, modrm_reg(modrm) == 0 ? 1 : -1);
    return true;
}

bool disas_arith(X86DisasContext *s, CPUX86State *env, int b)
{
    if (b < 0x40 && (b & 7) < 6) {
        return disas_alu_group(s, b);
    }
    switch (b) {
    case 0x27:
    case 0x2f:
    case 0x37:
    case 0x3f:
        emit_decimal_adjust(s, b);
        return true;
    case 0x40 ... 0x4f:
        x86_emit_incdec(s, s->op_size, b & 7, b < 0x48 ? 1 : -1);
        return true;
    case 0x69:
    case 0x6b:
    case 0x1af:
        return disas_imul_reg(s, b);
    case 0x80 ... 0x83:
        return disas_alu_imm_group(s, b);
    case 0x84:
    case 0x85: {
        MemOp size = byte_or_size(b, s->op_size);
        int modrm = int(fetch_u8(s));
        int src = modrm_dest(s, modrm);
        gen_reg_load(s, size, scratch_t1, modrm_reg(modrm));
        load_operand(s, size, scratch_t0, src);
        emit_test(s, size);
        return true;
    }
    case 0x98:
    case 0x99:
        emit_sign_extend_acc(s, b);
        return true;
    case 0xa8:
    case 0xa9: {
        MemOp size = byte_or_size(b, s->op_size);
        tcg_gen_movi_i32(scratch_t1, int32_t(fetch_imm(s, size)));
        gen_reg_load(s, size, scratch_t0, R_EAX);
        emit_test(s, size);
        return true;
    }
    case 0xd4:
    case 0xd5:
        emit_ascii_adjust(s, b);
        return true;
    case 0xf6:
    case 0xf7:
        return disas_group3(s, b);
    case 0xfe: {
        int modrm = int(fetch_u8(s));
        int op = modrm_reg(modrm);
        if (op > 1) {
            return false;
        }
        emit_incdec_rm(s, MO_8, modrm, op == 0 ? 1 : -1);
        return true;
    }
    case 0x1b0:
    case 0x1b1:
        return disas_cmpxchg(s, b);
    case 0x1c0:
    case 0x1c1:
        return disas_xadd(s, b);
    case 0x1c7:
        return disas_cmpxchg8b(s);
    default:
        return false;
    }
}
