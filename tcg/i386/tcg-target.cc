// x86-64 translation of the scalar ops: the instructions each op becomes
// once the register allocator has chosen its registers and constants.
#include "util/osdep.h"

#include "tcg/i386/tcg-abi.h"
#include "tcg/i386/tcg-encoder.h"
#include "tcg/i386/tcg-ldst.h"
#include "tcg/i386/tcg-sse-fp.h"
#include "tcg/i386/tcg-target.h"
#include "tcg/tcg-code-buffer.h"

#include <atomic>
#include <cassert>

namespace {

// TCGCond to the x86 condition nibble.  NEVER and ALWAYS are folded before
// they reach the backend.
constexpr uint8_t tcg_cond_to_jcc[14] = {
    /* NEVER */ 0, /* ALWAYS */ 0, JCC_JL, JCC_JGE, JCC_JB, JCC_JAE, 0, 0,
    JCC_JE, JCC_JNE, JCC_JLE, JCC_JG, JCC_JBE, JCC_JA,
};

int jcc_of(TCGArg cond)
{
    assert(cond < ARRAY_SIZE(tcg_cond_to_jcc));
    return tcg_cond_to_jcc[cond];
}

// Sets the flags for x compared with y.
void tcg_out_compare(TCGContext *s, int x, TCGArg y, int y_is_const, int rexw)
{
    if (!y_is_const) {
        tcg_out_arith_reg(s, ARITH_CMP | rexw, x, int(y));
    } else if (y == 0) {
        tcg_out_opc_reg(s, OPC_TESTL | rexw, x, x);
    } else {
        tcg_out_arith_imm(s, ARITH_CMP | rexw, x, int64_t(y), TCG_CARRY_FREE);
    }
}

// DS segment prefixes, ignored in 64-bit mode, pad a conditional branch so
// that its displacement is aligned: one instruction, where a NOP would add
// one to the path.
constexpr uint8_t PAD_PREFIX_DS = 0x3e;

// A conditional branch to a label that the goto_tb of slot n follows: the
// branch itself becomes the slot's patchable jump, so the taken edge reaches
// the chained block with no second jump.  It starts as an ordinary branch to
// the label; the goto_tb adopts it when nothing was emitted in between.
bool tcg_out_chain_branch(TCGContext *s, int cc, TCGLabel *l)
{
    if (!s->tb_jump_insn_offsets || l->has_value || l->goto_tb_slot == 0) {
        return false;
    }
    const unsigned n = l->goto_tb_slot - 1;
    if (s->chain_branch_labels[n]) {
        return false;
    }
    // The displacement follows the two opcode bytes and must start on a
    // 4-byte boundary so that chaining patches it with one atomic store.
    const int pad = int((4 - (uintptr_t(s->code_cursor) + 2) % 4) % 4);
    for (int i = 0; i < pad; i++) {
        tcg_out8(s, PAD_PREFIX_DS);
    }
    tcg_out_legacy_opc(s, OPC_JCC_long + cc, 0, 0, 0);
    s->chain_branch_labels[n] = l;
    s->chain_branch_offsets[n] = tcg_current_code_size(s);
    tcg_add_reloc(s, s->code_cursor, R_386_PC32, l, -4);
    s->code_cursor += 4;
    return true;
}

void tcg_out_goto_tb(TCGContext *s, unsigned n)
{
    assert(n < 2);
    if (TCGLabel *l = s->chain_branch_labels[n]) {
        s->chain_branch_labels[n] = nullptr;
        if (l->has_value && l->u.value == uintptr_t(s->code_cursor)) {
            // The branch already leads here, to the exit that follows.
            s->tb_jump_insn_offsets[n] = s->chain_branch_offsets[n];
            s->tb_jump_reset_offsets[n] = uint16_t(tcg_current_code_size(s));
            return;
        }
    }
    if (s->tb_jump_insn_offsets) {
        // The displacement must start on a 4-byte boundary so that
        // chaining patches it with one atomic store.
        uintptr_t cur = uintptr_t(s->code_cursor);
        int gap = int(ROUND_UP(cur + 1, uintptr_t(4)) - cur);
        if (gap != 1) {
            tcg_out_nops(s, gap - 1);
        }
        tcg_out8(s, OPC_JMP_long);
        s->tb_jump_insn_offsets[n] = tcg_current_code_size(s);
        // Displacement 0: the unchained jump goes to the next instruction.
        tcg_out32(s, 0);
    } else {
        tcg_out_modrm_offset(s, OPC_GRP5, EXT5_JMPN_Ev, -1,
                             intptr_t(s->tb_jump_target_addrs + n));
    }
    s->tb_jump_reset_offsets[n] = uint16_t(tcg_current_code_size(s));
}

void tcg_out_clz_ctz(TCGContext *s, bool is_clz, int rexw, int dest, int arg1, TCGArg arg2,
                     int const_a2)
{
    const int width = rexw ? 64 : 32;
    bool fast = is_clz ? host_has_lzcnt : host_has_bmi1;
    if (fast) {
        // TZCNT/LZCNT give the width for a zero input and set CF then.
        tcg_out_opc_reg(s, (is_clz ? OPC_LZCNT : OPC_TZCNT) | rexw, dest, arg1);
        if (const_a2) {
            assert(arg2 == TCGArg(width));
        } else {
            assert(dest != int(arg2));
            tcg_out_opc_reg(s, (OPC_CMOVCC + JCC_JB) | rexw, dest, int(arg2));
        }
        return;
    }
    assert(!const_a2);
    assert(dest != int(arg2));
    if (is_clz) {
        assert(dest != arg1);
        tcg_out_opc_reg(s, OPC_BSR | rexw, dest, arg1);
        // Bit index to count; the XOR clobbers BSR's flags, so test again.
        tcg_out_arith_imm(s, ARITH_XOR | rexw, dest, width - 1, TCG_CARRY_FREE);
        tcg_out_opc_reg(s, OPC_TESTL | rexw, arg1, arg1);
    } else {
        tcg_out_opc_reg(s, OPC_BSF | rexw, dest, arg1);
    }
    // BSF and BSR leave ZF set for a zero input.
    tcg_out_opc_reg(s, (OPC_CMOVCC + JCC_JE) | rexw, dest, int(arg2));
}

}  // namespace

#define OP_32_64(x)                \
    case INDEX_op_##x##_i64:       \
        rexw = ENC_REXW;           \
        [[fallthrough]];           \
    case INDEX_op_##x##_i32

void tcg_out_op(TCGContext *s, TCGOpcode opc, const TCGArg *args, const int *const_args)
{
    int rexw = 0;
    int c;
    // The arrays hold exactly the op's arguments: read only what it has.
#define a0 args[0]
#define a1 args[1]
#define a2 args[2]
#define c2 const_args[2]
#define r0 int(args[0])
#define r1 int(args[1])
#define r2 int(args[2])

    switch (opc) {
    case INDEX_op_exit_tb:
        if (a0 == 0) {
            tcg_out_jump_abs(s, s->code_gen_epilogue);
        } else {
            tcg_out_movi(s, TCG_TYPE_PTR, TCG_REG_EAX, int64_t(a0));
            tcg_out_jump_abs(s, tcg_epilogue_return_addr);
        }
        break;
    case INDEX_op_goto_tb:
        tcg_out_goto_tb(s, unsigned(a0));
        break;
    case INDEX_op_goto_ptr:
        tcg_out_opc_reg(s, OPC_GRP5, EXT5_JMPN_Ev, r0);
        break;
    case INDEX_op_br:
        tcg_out_jump_label(s, JCC_ALWAYS, arg_label(a0), TCG_JUMP_ANY);
        break;
    case INDEX_op_mb:
        // Only a later load passing an earlier store needs a fence here;
        // a locked OR to the stack is cheaper than MFENCE.
        if (a0 & TCG_MO_ST_LD) {
            tcg_out8(s, 0xf0);
            tcg_out_modrm_offset(s, OPC_ARITH_EvIb, ARITH_OR, TCG_REG_ESP, 0);
            tcg_out8(s, 0);
        }
        break;

    OP_32_64(ld8u):
        // The 32-bit form clears the upper half.
        tcg_out_modrm_offset(s, OPC_MOVZBL, r0, r1, intptr_t(a2));
        break;
    OP_32_64(ld8s):
        tcg_out_modrm_offset(s, OPC_MOVSBL | rexw, r0, r1, intptr_t(a2));
        break;
    OP_32_64(ld16u):
        tcg_out_modrm_offset(s, OPC_MOVZWL, r0, r1, intptr_t(a2));
        break;
    OP_32_64(ld16s):
        tcg_out_modrm_offset(s, OPC_MOVSWL | rexw, r0, r1, intptr_t(a2));
        break;
    case INDEX_op_ld_i32:
    case INDEX_op_ld32u_i64:
        tcg_out_ld(s, TCG_TYPE_I32, TCGReg(r0), TCGReg(r1), intptr_t(a2));
        break;
    case INDEX_op_ld32s_i64:
        tcg_out_modrm_offset(s, OPC_MOVSLQ, r0, r1, intptr_t(a2));
        break;
    case INDEX_op_ld_i64:
        tcg_out_ld(s, TCG_TYPE_I64, TCGReg(r0), TCGReg(r1), intptr_t(a2));
        break;

    OP_32_64(st8):
        if (const_args[0]) {
            tcg_out_modrm_offset(s, OPC_MOVB_EvIz, 0, r1, intptr_t(a2));
            tcg_out8(s, uint8_t(a0));
        } else {
            tcg_out_modrm_offset(s, OPC_MOVB_EvGv | ENC_BYTE_REG, r0, r1, intptr_t(a2));
        }
        break;
    OP_32_64(st16):
        if (const_args[0]) {
            tcg_out_modrm_offset(s, OPC_MOVL_EvIz | ENC_66, 0, r1, intptr_t(a2));
            tcg_out16(s, uint16_t(a0));
        } else {
            tcg_out_modrm_offset(s, OPC_MOVL_EvGv | ENC_66, r0, r1, intptr_t(a2));
        }
        break;
    case INDEX_op_st_i64:
        if (const_args[0]) {
            tcg_out_modrm_offset(s, OPC_MOVL_EvIz | ENC_REXW, 0, r1, intptr_t(a2));
            tcg_out32(s, uint32_t(a0));
        } else {
            tcg_out_st(s, TCG_TYPE_I64, TCGReg(r0), TCGReg(r1), intptr_t(a2));
        }
        break;
    case INDEX_op_st_i32:
    case INDEX_op_st32_i64:
        if (const_args[0]) {
            tcg_out_modrm_offset(s, OPC_MOVL_EvIz, 0, r1, intptr_t(a2));
            tcg_out32(s, uint32_t(a0));
        } else {
            tcg_out_st(s, TCG_TYPE_I32, TCGReg(r0), TCGReg(r1), intptr_t(a2));
        }
        break;

    OP_32_64(add):
        // Three-operand forms through LEA, which leaves the flags alone.
        if (r0 != r1) {
            if (c2) {
                tcg_out_modrm_offset(s, OPC_LEA | rexw, r0, r1, intptr_t(a2));
            } else if (r0 == r2) {
                tcg_out_arith_reg(s, ARITH_ADD | rexw, r0, r1);
            } else {
                tcg_out_opc_mem(s, OPC_LEA | rexw, r0, r1, r2, 0, 0);
            }
            break;
        }
        c = ARITH_ADD;
        goto gen_arith;
    OP_32_64(sub):
        c = ARITH_SUB;
        goto gen_arith;
    OP_32_64(and):
        c = ARITH_AND;
        goto gen_arith;
    OP_32_64(or):
        c = ARITH_OR;
        goto gen_arith;
    OP_32_64(xor):
        c = ARITH_XOR;
    gen_arith:
        if (c2) {
            tcg_out_arith_imm(s, c | rexw, r0, int64_t(a2), TCG_CARRY_FREE);
        } else {
            tcg_out_arith_reg(s, c | rexw, r0, r2);
        }
        break;

    OP_32_64(andc):
        if (c2) {
            tcg_out_mov(s, rexw ? TCG_TYPE_I64 : TCG_TYPE_I32, TCGReg(r0), TCGReg(r1));
            tcg_out_arith_imm(s, ARITH_AND | rexw, r0, ~int64_t(a2), TCG_CARRY_FREE);
        } else {
            // ANDN a0, a2, a1: a0 = a1 & ~a2.
            tcg_out_vex_opc_reg(s, OPC_ANDN | rexw, r0, r2, r1);
        }
        break;

    OP_32_64(mul):
        if (c2) {
            int32_t val = int32_t(a2);
            if (val == int8_t(val)) {
                tcg_out_opc_reg(s, OPC_IMUL_GvEvIb | rexw, r0, r0);
                tcg_out8(s, uint8_t(val));
            } else {
                tcg_out_opc_reg(s, OPC_IMUL_GvEvIz | rexw, r0, r0);
                tcg_out32(s, uint32_t(val));
            }
        } else {
            tcg_out_opc_reg(s, OPC_IMUL_GvEv | rexw, r0, r2);
        }
        break;

    OP_32_64(div2):
        tcg_out_opc_reg(s, OPC_GRP3_Ev | rexw, EXT3_IDIV, int(args[4]));
        break;
    OP_32_64(divu2):
        tcg_out_opc_reg(s, OPC_GRP3_Ev | rexw, EXT3_DIV, int(args[4]));
        break;
    OP_32_64(mulu2):
        tcg_out_opc_reg(s, OPC_GRP3_Ev | rexw, EXT3_MUL, int(args[3]));
        break;
    OP_32_64(muls2):
        tcg_out_opc_reg(s, OPC_GRP3_Ev | rexw, EXT3_IMUL, int(args[3]));
        break;

    OP_32_64(add2):
        c = ARITH_ADD;
        goto gen_arith2;
    OP_32_64(sub2):
        c = ARITH_SUB;
    gen_arith2:
        // The high half consumes the low half's carry: no INC/DEC forms.
        if (const_args[4]) {
            tcg_out_arith_imm(s, c | rexw, r0, int64_t(args[4]), TCG_CARRY_KEEP);
        } else {
            tcg_out_arith_reg(s, c | rexw, r0, int(args[4]));
        }
        c = c == ARITH_ADD ? ARITH_ADC : ARITH_SBB;
        if (const_args[5]) {
            tcg_out_arith_imm(s, c | rexw, r1, int64_t(args[5]), TCG_CARRY_KEEP);
        } else {
            tcg_out_arith_reg(s, c | rexw, r1, int(args[5]));
        }
        break;

    OP_32_64(neg):
        tcg_out_opc_reg(s, OPC_GRP3_Ev | rexw, EXT3_NEG, r0);
        break;
    OP_32_64(not):
        tcg_out_opc_reg(s, OPC_GRP3_Ev | rexw, EXT3_NOT, r0);
        break;

    OP_32_64(shl):
        // Small left shifts into another register: LEA.
        if (c2 && r0 != r1 && a2 >= 1 && a2 <= 3) {
            if (a2 == 1) {
                tcg_out_opc_mem(s, OPC_LEA | rexw, r0, r1, r1, 0, 0);
            } else {
                tcg_out_opc_mem(s, OPC_LEA | rexw, r0, -1, r1, int(a2), 0);
            }
            break;
        }
        c = SHIFT_SHL;
        goto gen_shift_maybe_vex;
    OP_32_64(shr):
        c = SHIFT_SHR;
        goto gen_shift_maybe_vex;
    OP_32_64(sar):
        c = SHIFT_SAR;
    gen_shift_maybe_vex:
        if (host_has_bmi2) {
            if (!c2) {
                static constexpr int shiftx[8] = {
                    0, 0, 0, 0, OPC_SHLX, OPC_SHRX, 0, OPC_SARX,
                };
                tcg_out_vex_opc_reg(s, shiftx[c] | rexw, r0, r2, r1);
                break;
            }
            tcg_out_mov(s, rexw ? TCG_TYPE_I64 : TCG_TYPE_I32, TCGReg(r0), TCGReg(r1));
        }
        goto gen_shift;
    OP_32_64(rotl):
        c = SHIFT_ROL;
        goto gen_shift;
    OP_32_64(rotr):
        c = SHIFT_ROR;
    gen_shift:
        if (c2) {
            tcg_out_shift_imm(s, c | rexw, r0, int(a2));
        } else {
            // The count is in CL by constraint.
            tcg_out_opc_reg(s, OPC_SHIFT_cl | rexw, c, r0);
        }
        break;

    OP_32_64(ctz):
        tcg_out_clz_ctz(s, false, rexw, r0, r1, a2, c2);
        break;
    OP_32_64(clz):
        tcg_out_clz_ctz(s, true, rexw, r0, r1, a2, c2);
        break;
    OP_32_64(ctpop):
        tcg_out_opc_reg(s, OPC_POPCNT | rexw, r0, r1);
        break;

    OP_32_64(brcond):
        tcg_out_compare(s, r0, a1, const_args[1], rexw);
        if (!tcg_out_chain_branch(s, jcc_of(a2), arg_label(args[3]))) {
            tcg_out_jump_label(s, jcc_of(a2), arg_label(args[3]), TCG_JUMP_ANY);
        }
        break;
    OP_32_64(setcond):
        tcg_out_compare(s, r1, a2, c2, rexw);
        tcg_out_opc_reg(s, OPC_SETCC | jcc_of(args[3]), 0, r0);
        tcg_out_ext8u(s, r0, r0);
        break;
    OP_32_64(movcond):
        tcg_out_compare(s, r1, a2, c2, rexw);
        tcg_out_opc_reg(s, (OPC_CMOVCC + jcc_of(args[5])) | rexw, r0, int(args[3]));
        break;

    OP_32_64(ext8s):
        tcg_out_ext8s(s, r0, r1, rexw);
        break;
    OP_32_64(ext16s):
        tcg_out_ext16s(s, r0, r1, rexw);
        break;
    OP_32_64(ext8u):
        tcg_out_ext8u(s, r0, r1);
        break;
    OP_32_64(ext16u):
        tcg_out_ext16u(s, r0, r1);
        break;
    case INDEX_op_ext32s_i64:
    case INDEX_op_ext_i32_i64:
        tcg_out_ext32s(s, r0, r1);
        break;
    case INDEX_op_ext32u_i64:
    case INDEX_op_extu_i32_i64:
        tcg_out_ext32u(s, r0, r1);
        break;

    OP_32_64(bswap16):
        tcg_out_rolw_8(s, r0);
        break;
    OP_32_64(bswap32):
        // Also for the 64-bit op: the 32-bit BSWAP clears the upper half.
        tcg_out_bswap32(s, r0);
        break;
    case INDEX_op_bswap64_i64:
        tcg_out_bswap64(s, r0);
        break;

    OP_32_64(deposit): {
        // a0 is tied to a1; a2 is the field's value; both in RAX..RBX.
        TCGArg ofs = args[3], len = args[4];
        if (ofs == 0 && len == 8) {
            tcg_out_opc_reg(s, OPC_MOVB_EvGv | ENC_BYTE_REG | ENC_BYTE_RM, r2, r0);
        } else if (ofs == 8 && len == 8) {
            // ModRM.rm 4-7 without REX names AH, CH, DH, BH.
            tcg_out_opc_reg(s, OPC_MOVB_EvGv, r2, r0 + 4);
        } else if (ofs == 0 && len == 16) {
            tcg_out_opc_reg(s, OPC_MOVL_EvGv | ENC_66, r2, r0);
        } else {
            tcg_abort();
        }
        break;
    }

    case INDEX_op_extract_i64:
        if (a2 + args[3] == 32) {
            tcg_out_ext32u(s, r0, r1);
            tcg_out_shift_imm(s, SHIFT_SHR, r0, int(a2));
            break;
        }
        [[fallthrough]];
    case INDEX_op_extract_i32:
        assert(a2 == 8 && args[3] == 8);
        if (r1 < 4 && r0 < 8) {
            tcg_out_opc_reg(s, OPC_MOVZBL, r0, r1 + 4);
        } else {
            tcg_out_ext16u(s, r0, r1);
            tcg_out_shift_imm(s, SHIFT_SHR, r0, 8);
        }
        break;
    case INDEX_op_sextract_i32:
        assert(a2 == 8 && args[3] == 8);
        if (r1 < 4 && r0 < 8) {
            tcg_out_opc_reg(s, OPC_MOVSBL, r0, r1 + 4);
        } else {
            tcg_out_ext16s(s, r0, r1, 0);
            tcg_out_shift_imm(s, SHIFT_SAR, r0, 8);
        }
        break;

    case INDEX_op_zyva_ld_i32:
        tcg_out_guest_load(s, args, false);
        break;
    case INDEX_op_zyva_ld_i64:
        tcg_out_guest_load(s, args, true);
        break;
    case INDEX_op_zyva_st_i32:
        tcg_out_guest_store(s, args, false);
        break;
    case INDEX_op_zyva_st_i64:
        tcg_out_guest_store(s, args, true);
        break;
    case INDEX_op_zyva_ld_rmw_i32:
        tcg_out_guest_load_rmw(s, args);
        break;
    case INDEX_op_zyva_st_rmw_i32:
        tcg_out_guest_store_rmw(s, args);
        break;
    case INDEX_op_x86_sse_fp:
        tcg_out_sse_fp(s, args);
        break;

    case INDEX_op_mov_i32:
    case INDEX_op_mov_i64:
    case INDEX_op_movi_i32:
    case INDEX_op_movi_i64:
    case INDEX_op_call:
    default:
        // The allocator emits moves, constants and calls itself.
        tcg_abort();
    }
}

#undef a0
#undef a1
#undef a2
#undef c2
#undef r0
#undef r1
#undef r2
#undef OP_32_64

void tb_target_set_jmp_target(uintptr_t jmp_addr, uintptr_t addr)
{
    // Another vCPU may be executing the jump: one aligned 32-bit store.
    assert((jmp_addr & 3) == 0);
    uint32_t disp = uint32_t(addr - (jmp_addr + 4));
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(jmp_addr))
        .store(disp, std::memory_order_relaxed);
}
