// Shifts, rotates and bit instructions: group 2, SHLD/SHRD, BT/BTS/BTR/BTC,
// BSF/BSR/TZCNT/LZCNT, POPCNT and BSWAP.
//
// A shift or rotate whose count is zero leaves every flag as it was.  When
// the count is only known at run time the lazy-flags kind itself is chosen
// at run time, by a select on the count, and the translator's kind becomes
// CC_OP_DYNAMIC.
#include "util/osdep.h"

#include "helper-gen.h"
#include "translate-families.h"
#include "translate-internal.h"
#include "translate-operands.h"

namespace {

// Emits translated code for shifts, rotates and bit instructions. disas_shift_bit picks a decoder
// by opcode; the decoder reads the ModR/M byte, and for shifts and bit tests an emitter then
// loads, computes, stores and updates the flags. Operands travel in the shared scratch_t0 to
// scratch_t3, and a memory address formed in scratch_a0 must survive until the store. Flags stay
// lazy: cc_dst, cc_src and cc_src2 hold raw values, and the current kind says how to read them.
// ShiftOp follows the reg field of group 2, so its order is fixed.
enum ShiftOp { SH_ROL, SH_ROR, SH_RCL, SH_RCR, SH_SHL, SH_SHR, SH_SAL, SH_SAR };

// Bits of the lazy values a kind reads: 1 cc_dst, 2 cc_src.
constexpr int kReadsDst = 1;
constexpr int kReadsSrc = 2;

// Tells which of cc_dst and cc_src must survive when an operation may leave the old flags in
// force. Reporting too little would let x86_emit_shift_cc_update destroy a value that a zero count
// still needs; reporting too much costs an extra select. cc_src2 is not reported, because that
// update does not write it.
int cc_values_read(CcOp op)
{
    switch (op) {
    // The kind in force is known only at run time, so both values have to be kept.
    case CC_OP_DYNAMIC:
    case CC_OP_ADCX:
    case CC_OP_ADCOX:
        return kReadsDst | kReadsSrc;
    case CC_OP_EFLAGS:
    case CC_OP_ADOX:
    case CC_OP_POPCNT:
        return kReadsSrc;
    case CC_OP_CLR:
        return 0;
    default:
        break;
    }
    if (cc_op_group(op) == CC_OP_LOGICB) {
        return kReadsDst;
    }
    // Kinds not singled out above are taken to read both, so one that is forgotten here still
    // keeps its cc_dst and cc_src.
    return kReadsDst | kReadsSrc;
}

// A MemOp size is the log2 of the byte count: MO_8 gives 8 << 0 = 8, MO_32 gives 8 << 2 = 32.
int width_bits(MemOp size)
{
    return 8 << int(size);
}

// scratch_t0 = the operand shifted by count, by_count_minus_1 = shifted by
// count - 1, for a constant count of 1..31.
void shift_pair_imm(TCGv_i32 by_count_minus_1, bool right, bool arith, int count)
{
    // The count - 1 value is formed first, because the second shift overwrites scratch_t0. It
    // still holds the last bit shifted out, at bit 0 for a right shift and at the operand's top
    // bit for a left one. SHR of 5 by 1 keeps 5, whose bit 0 is the new CF, and leaves 2 as the
    // result.
    if (!right) {
        tcg_gen_shli_i32(by_count_minus_1, scratch_t0, count - 1);
        tcg_gen_shli_i32(scratch_t0, scratch_t0, count);
    } else if (arith) {
        tcg_gen_sari_i32(by_count_minus_1, scratch_t0, count - 1);
        tcg_gen_sari_i32(scratch_t0, scratch_t0, count);
    } else {
        tcg_gen_shri_i32(by_count_minus_1, scratch_t0, count - 1);
        tcg_gen_shri_i32(scratch_t0, scratch_t0, count);
    }
}

// Expects the rotated value in scratch_t0 and gen_compute_flags already done: CF goes to cc_dst
// and OF to cc_src2, while the other flags stay in cc_src, the layout of CC_OP_ADCOX. Overwrites
// scratch_t2.
void emit_rotate_flags(X86DisasContext *s, bool right, int top)
{
    // ROR: CF = the top bit, OF = top XOR the bit below it.
    // ROL: CF = bit 0, OF = top XOR bit 0.
    if (right) {
        tcg_gen_extract_i32(cpu_cc_dst, scratch_t0, unsigned(top), 1);
        // A byte ROR that gives 0x80 has top = 7: cc_dst is 1, the shift by 6 leaves 2, and 2 XOR
        // 1 = 3. The final AND keeps bit 0, so OF = 1.
        tcg_gen_shri_i32(scratch_t2, scratch_t0, top - 1);
        tcg_gen_xor_i32(scratch_t2, scratch_t2, cpu_cc_dst);
        tcg_gen_andi_i32(cpu_cc_src2, scratch_t2, 1);
    } else {
        tcg_gen_andi_i32(cpu_cc_dst, scratch_t0, 1);
        tcg_gen_shri_i32(scratch_t2, scratch_t0, top);
        tcg_gen_xor_i32(scratch_t2, scratch_t2, cpu_cc_dst);
        tcg_gen_andi_i32(cpu_cc_src2, scratch_t2, 1);
    }
}

// ---------------------------------------------------------------------------
// Shifts and rotates.

void x86_emit_shift_cc_update(X86DisasContext *s, MemOp size, TCGv_i32 result,
                              TCGv_i32 shifted_minus_1, TCGv_i32 count, bool right)
{
    // cc_dst, cc_src and the kind are chosen together by count != 0; an old kind paired with a new
    // cc_dst would give wrong flags after a zero count. The caller must have masked count to five
    // bits, so that 32 already arrives here as 0. The old kind is read now, before set_cc_kind
    // replaces it.
    CcOp old = s->cc_op;
    int reads = cc_values_read(old);
    TCGv_i32 zero = tcg_const_i32(0);
    if (reads & kReadsDst) {
        tcg_gen_movcond_i32(TCG_COND_NE, cpu_cc_dst, count, zero, result, cpu_cc_dst);
    } else {
        // The old kind does not look at cc_dst, so a zero count loses nothing and a plain move
        // replaces the select.
        tcg_gen_mov_i32(cpu_cc_dst, result);
    }
    if (reads & kReadsSrc) {
        tcg_gen_movcond_i32(TCG_COND_NE, cpu_cc_src, count, zero, shifted_minus_1, cpu_cc_src);
    } else {
        tcg_gen_mov_i32(cpu_cc_src, shifted_minus_1);
    }
    TCGv_i32 kind = tcg_const_i32(sized(right ? CC_OP_SARB : CC_OP_SHLB, size));
    // A dynamic kind already lives in cpu_cc_op; any other is known to the translator and enters
    // the select as a constant.
    if (old == CC_OP_DYNAMIC) {
        tcg_gen_movcond_i32(TCG_COND_NE, cpu_cc_op, count, zero, kind, cpu_cc_op);
    } else {
        TCGv_i32 prev = tcg_const_i32(old);
        tcg_gen_movcond_i32(TCG_COND_NE, cpu_cc_op, count, zero, kind, prev);
        tcg_temp_free_i32(prev);
    }
    tcg_temp_free_i32(kind);
    tcg_temp_free_i32(zero);
    set_cc_kind(s, CC_OP_DYNAMIC);
}

void x86_emit_shift_by_count(X86DisasContext *s, MemOp size, int dest, bool right, bool arith)
{
    load_operand(s, size, scratch_t0, dest);
    // Five bits are kept at every operand size: a byte SHL by 9 really shifts by 9 and gives 0,
    // while a count of 32 does nothing.
    tcg_gen_andi_i32(scratch_t1, scratch_t1, 31);
    // A right shift pulls in bits from above the operand, so a narrow value is extended first. The
    // byte 0x80 under SAR 1 becomes 0xffffff80, then 0xffffffc0, and is stored as 0xc0. A left
    // shift moves those upper bits further away and needs no extension.
    if (right) {
        gen_extend(s, scratch_t0, scratch_t0, size, arith);
    }
    // A count of zero makes this -1, and a shift by it gives an unspecified value. The select in
    // x86_emit_shift_cc_update discards that value, so scratch_t2 must not be used without it.
    tcg_gen_subi_i32(scratch_t3, scratch_t1, 1);
    if (!right) {
        tcg_gen_shl_i32(scratch_t2, scratch_t0, scratch_t3);
        tcg_gen_shl_i32(scratch_t0, scratch_t0, scratch_t1);
    } else if (arith) {
        tcg_gen_sar_i32(scratch_t2, scratch_t0, scratch_t3);
        tcg_gen_sar_i32(scratch_t0, scratch_t0, scratch_t1);
    } else {
        tcg_gen_shr_i32(scratch_t2, scratch_t0, scratch_t3);
        tcg_gen_shr_i32(scratch_t0, scratch_t0, scratch_t1);
    }
    // The flags change after the store, so a store that faults still finds the earlier ones in
    // place.
    gen_store_result(s, size, dest);
    x86_emit_shift_cc_update(s, size, scratch_t0, scratch_t2, scratch_t1, right);
}

void x86_emit_shift_by_imm(X86DisasContext *s, MemOp size, int dest, bool right, bool arith,
                           int count)
{
    // With a constant count the zero case is settled at translation time: the flag code is emitted
    // or left out, and the kind stays known instead of becoming CC_OP_DYNAMIC.
    count &= 31;
    load_operand(s, size, scratch_t0, dest);
    if (count != 0) {
        if (right) {
            gen_extend(s, scratch_t0, scratch_t0, size, arith);
        }
        shift_pair_imm(scratch_t3, right, arith, count);
    }
    // Written back in every case, an unchanged value for count 0.
    gen_store_result(s, size, dest);
    if (count != 0) {
        tcg_gen_mov_i32(cpu_cc_src, scratch_t3);
        tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
        set_cc_kind(s, sized(right ? CC_OP_SARB : CC_OP_SHLB, size));
    }
}

void x86_emit_rotate_by_count(X86DisasContext *s, MemOp size, int dest, bool right)
{
    load_operand(s, size, scratch_t0, dest);
    tcg_gen_andi_i32(scratch_t1, scratch_t1, 31);
    // Narrow values are replicated across the 32 bits, so that a 32-bit
    // rotate by any count leaves the right result in the low bits.
    if (size == MO_8) {
        tcg_gen_ext8u_i32(scratch_t0, scratch_t0);
        // The byte must be zero-extended before this, or the copies would overlap. 0x81 becomes
        // 0x81818181; ROL by 1 gives 0x03030303, stored as 0x03.
        tcg_gen_muli_i32(scratch_t0, scratch_t0, 0x01010101);
    } else if (size == MO_16) {
        tcg_gen_deposit_i32(scratch_t0, scratch_t0, scratch_t0, 16, 16);
    }
    if (right) {
        tcg_gen_rotr_i32(scratch_t0, scratch_t0, scratch_t1);
    } else {
        tcg_gen_rotl_i32(scratch_t0, scratch_t0, scratch_t1);
    }
    gen_store_result(s, size, dest);

    // Gathers the old flags in cc_src before cc_dst and cc_src2 are overwritten. Top is 31 at
    // every size, because a replicated value repeats the operand's top bit there and the next
    // lower one at bit 30.
    gen_compute_flags(s);
    emit_rotate_flags(s, right, 31);
    TCGv_i32 zero = tcg_const_i32(0);
    TCGv_i32 adcox = tcg_const_i32(CC_OP_ADCOX);
    TCGv_i32 eflags = tcg_const_i32(CC_OP_EFLAGS);
    // Selecting the kind is enough: CC_OP_EFLAGS does not read cc_dst or cc_src2, so their new
    // contents are ignored when the count is zero.
    tcg_gen_movcond_i32(TCG_COND_NE, cpu_cc_op, scratch_t1, zero, adcox, eflags);
    tcg_temp_free_i32(eflags);
    tcg_temp_free_i32(adcox);
    tcg_temp_free_i32(zero);
    set_cc_kind(s, CC_OP_DYNAMIC);
}

void x86_emit_rotate_by_imm(X86DisasContext *s, MemOp size, int dest, bool right, int count)
{
    count &= 31;
    load_operand(s, size, scratch_t0, dest);
    if (count != 0) {
        if (size == MO_32) {
            if (right) {
                tcg_gen_rotri_i32(scratch_t0, scratch_t0, uint32_t(count));
            } else {
                tcg_gen_rotli_i32(scratch_t0, scratch_t0, uint32_t(count));
            }
        } else {
            // A narrow rotate is built from two shifts and treated as a left rotate. ROR of the
            // byte 0x01 by 3 has left = 8 - 3 = 5, giving (0x01 >> 3) | (0x01 << 5) = 0x20. ROR by
            // 8 gives left = 8, and the shift by 0 keeps the value in the low bits.
            int mask = width_bits(size) - 1;
            int left = count & mask;
            if (right) {
                left = mask + 1 - left;
            }
            gen_zero_extend(s, size, scratch_t0);
            tcg_gen_shri_i32(scratch_t2, scratch_t0, mask + 1 - left);
            tcg_gen_shli_i32(scratch_t0, scratch_t0, left);
            tcg_gen_or_i32(scratch_t0, scratch_t0, scratch_t2);
        }
    }
    gen_store_result(s, size, dest);
    // The test uses the five-bit count, not the count modulo the width: a byte ROL by 8 leaves the
    // value unchanged but still sets CF and OF.
    if (count != 0) {
        gen_compute_flags(s);
        emit_rotate_flags(s, right, width_bits(size) - 1);
        set_cc_kind(s, CC_OP_ADCOX);
    }
}

void x86_emit_rotate_through_carry(X86DisasContext *s, MemOp size, int dest, bool right)
{
    // The carry is an input of the rotation, so the flags are made explicit before the helper
    // runs. No kind is set afterwards: what the helper leaves is read as CC_OP_EFLAGS.
    gen_compute_flags(s);
    g_assert(s->cc_op == CC_OP_EFLAGS);
    load_operand(s, size, scratch_t0, dest);
    using RotateHelper = void (*)(TCGv_i32, TCGv_ptr, TCGv_i32, TCGv_i32);
    // Indexed by MemOp, 0 to 2 for MO_8 to MO_32; a larger size would run past the table.
    static constexpr RotateHelper kLeft[3] = {&emit_helper_rclb, &emit_helper_rclw,
                                              &emit_helper_rcll};
    static constexpr RotateHelper kRight[3] = {&emit_helper_rcrb, &emit_helper_rcrw,
                                               &emit_helper_rcrl};
    (right ? kRight : kLeft)[int(size)](scratch_t0, cpu_env, scratch_t0, scratch_t1);
    gen_store_result(s, size, dest);
}

void x86_emit_shift_group(X86DisasContext *s, int op, MemOp size, int dest, int count_reg)
{
    // X86_OPERAND_MEM does not mean a count in memory here: it says that scratch_t1 already holds
    // the count.
    if (count_reg != X86_OPERAND_MEM) {
        gen_reg_load(s, size, scratch_t1, count_reg);
    }
    switch (op) {
    case SH_ROL:
    case SH_ROR:
        x86_emit_rotate_by_count(s, size, dest, op == SH_ROR);
        break;
    case SH_RCL:
    case SH_RCR:
        x86_emit_rotate_through_carry(s, size, dest, op == SH_RCR);
        break;
    case SH_SHL:
    case SH_SAL:
        x86_emit_shift_by_count(s, size, dest, false, false);
        break;
    case SH_SHR:
        x86_emit_shift_by_count(s, size, dest, true, false);
        break;
    default:
        x86_emit_shift_by_count(s, size, dest, true, true);
        break;
    }
}

void x86_emit_shift_group_imm(X86DisasContext *s, int op, MemOp size, int dest, int count)
{
    switch (op) {
    case SH_ROL:
    case SH_ROR:
        x86_emit_rotate_by_imm(s, size, dest, op == SH_ROR, count);
        break;
    case SH_RCL:
    case SH_RCR:
        // Rotation through carry has no immediate form, so a constant count goes through
        // scratch_t1 as well.
        tcg_gen_movi_i32(scratch_t1, count);
        x86_emit_rotate_through_carry(s, size, dest, op == SH_RCR);
        break;
    case SH_SHL:
    case SH_SAL:
        x86_emit_shift_by_imm(s, size, dest, false, false, count);
        break;
    case SH_SHR:
        x86_emit_shift_by_imm(s, size, dest, true, false, count);
        break;
    default:
        x86_emit_shift_by_imm(s, size, dest, true, true, count);
        break;
    }
}

void x86_emit_double_shift(X86DisasContext *s, MemOp size, int dest, bool right,
                           TCGv_i32 count_value)
{
    TCGv_i32 count = scratch_i32;
    load_operand(s, size, scratch_t0, dest);
    // A masked copy leaves the caller's register alone. It also keeps the count for the flag
    // update when the destination is ECX itself, which the store overwrites first.
    tcg_gen_andi_i32(count, count_value, 31);

    // 16-bit operands are widened so that counts above 16 behave as on
    // Intel processors: the bits of the destination enter again.
    if (size == MO_16) {
        if (right) {
            // For destination A and source B this makes B:A in scratch_t0 and keeps A in
            // scratch_t1, so A:B:A is shifted. With count 20, scratch_t0 >> 20 gives B >> 4, and
            // scratch_t1 << 12 puts the low four bits of A above it.
            tcg_gen_deposit_i32(scratch_t2, scratch_t0, scratch_t1, 16, 16);
            tcg_gen_mov_i32(scratch_t1, scratch_t0);
            tcg_gen_mov_i32(scratch_t0, scratch_t2);
        } else {
            tcg_gen_deposit_i32(scratch_t1, scratch_t0, scratch_t1, 16, 16);
        }
    }

    tcg_gen_subi_i32(scratch_t2, count, 1);
    if (right) {
        tcg_gen_shr_i32(scratch_t2, scratch_t0, scratch_t2);
        tcg_gen_subfi_i32(scratch_t3, 32, count);
        tcg_gen_shr_i32(scratch_t0, scratch_t0, count);
        tcg_gen_shl_i32(scratch_t1, scratch_t1, scratch_t3);
    } else {
        tcg_gen_shl_i32(scratch_t2, scratch_t0, scratch_t2);
        // Past a count of 16 the last bit shifted out comes from the source. With count 20,
        // scratch_t0 << 19 leaves nothing in the low 16 bits, and scratch_t1 >> (33 - 20 = 13)
        // supplies them.
        if (size == MO_16) {
            tcg_gen_subfi_i32(scratch_t3, 33, count);
            tcg_gen_shr_i32(scratch_t3, scratch_t1, scratch_t3);
            tcg_gen_or_i32(scratch_t2, scratch_t2, scratch_t3);
        }
        tcg_gen_subfi_i32(scratch_t3, 32, count);
        tcg_gen_shl_i32(scratch_t0, scratch_t0, count);
        tcg_gen_shr_i32(scratch_t1, scratch_t1, scratch_t3);
    }
    // A zero count takes nothing from the other operand (the shift by 32
    // above gives no defined value).
    TCGv_i32 zero = tcg_const_i32(0);
    tcg_gen_movcond_i32(TCG_COND_EQ, scratch_t1, count, zero, zero, scratch_t1);
    tcg_temp_free_i32(zero);
    tcg_gen_or_i32(scratch_t0, scratch_t0, scratch_t1);

    gen_store_result(s, size, dest);
    x86_emit_shift_cc_update(s, size, scratch_t0, scratch_t2, count, right);
}

bool disas_group2(X86DisasContext *s, int b)
{
    MemOp size = byte_or_size(b, s->op_size);
    int modrm = int(fetch_u8(s));
    int op = modrm_reg(modrm);
    int dest = modrm_dest(s, modrm);
    if (b == 0xc0 || b == 0xc1) {
        // The count follows the displacement.
        x86_emit_shift_group_imm(s, op, size, dest, int(fetch_u8(s)));
    } else if (b == 0xd0 || b == 0xd1) {
        x86_emit_shift_group_imm(s, op, size, dest, 1);
    } else {
        x86_emit_shift_group(s, op, size, dest, R_ECX);
    }
    return true;
}

// 0F A4, A5 (SHLD), 0F AC, AD (SHRD).
bool disas_double_shift(X86DisasContext *s, int b)
{
    MemOp size = s->op_size;
    int modrm = int(fetch_u8(s));
    int dest = modrm_dest(s, modrm);
    // Bit 3 separates SHRD (AC, AD) from SHLD (A4, A5), and bit 0 selects the count in CL over an
    // immediate.
    bool right = (b & 8) != 0;
    gen_reg_load(s, size, scratch_t1, modrm_reg(modrm));
    if (b & 1) {
        x86_emit_double_shift(s, size, dest, right, cpu_regs[R_ECX]);
    } else {
        TCGv_i32 c = tcg_const_i32(int32_t(fetch_u8(s)));
        x86_emit_double_shift(s, size, dest, right, c);
        tcg_temp_free_i32(c);
    }
    return true;
}

// The values equal bits 3 and 4 of the register-form opcodes and the group 8 reg field less 4, so
// the order cannot change.
enum BitOp { BIT_BT, BIT_BTS, BIT_BTR, BIT_BTC };

// BT, BTS, BTR, BTC: a register bit offset moves a memory operand's
// address by the offset's whole words; an immediate one (group 8, after the
// displacement) does not.
bool emit_bit_test(X86DisasContext *s, int op, int modrm, bool imm_form)
{
    MemOp size = s->op_size;
    bool locked = has_lock(s);
    int dest;
    if (modrm_is_reg(modrm)) {
        if (locked) {
            gen_raise_ud(s);
            return true;
        }
        dest = modrm & 7;
    } else {
        dest = X86_OPERAND_MEM;
    }

    if (imm_form) {
        if (dest == X86_OPERAND_MEM) {
            gen_modrm_address(s, modrm);
        }
        tcg_gen_movi_i32(scratch_t1, int32_t(fetch_u8(s)));
    } else {
        gen_reg_load(s, MO_32, scratch_t1, modrm_reg(modrm));
        if (dest == X86_OPERAND_MEM) {
            ModrmAddress a = decode_modrm_address(s, modrm);
            TCGv_i32 ea = gen_address_sum(s, a);
            TCGv_i32 offset = gen_extend(s, scratch_t2, scratch_t1, size, true);
            // The offset is signed. For a 16-bit operand, 35 >> 4 = 2 words, or 4 bytes, and the
            // bit is 35 & 15 = 3; an offset of -1 moves 2 bytes down and tests bit 15.
            tcg_gen_sari_i32(scratch_t2, offset, 3 + int(size));
            tcg_gen_shli_i32(scratch_t2, scratch_t2, int(size));
            // Added ahead of gen_add_segment, so the displacement counts as part of the effective
            // address and not of the segment base.
            tcg_gen_add_i32(scratch_a0, ea, scratch_t2);
            gen_add_segment(s, s->addr_size, scratch_a0, a.default_seg, s->override_seg);
        }
    }
    // A locked memory operand is read in the switch below; loading it here and storing it later
    // would split the atomic update in two.
    if (!(locked && dest == X86_OPERAND_MEM)) {
        load_operand(s, size, scratch_t0, dest);
    }

    tcg_gen_andi_i32(scratch_t1, scratch_t1, width_bits(size) - 1);
    tcg_gen_movi_i32(scratch_t2, 1);
    tcg_gen_shl_i32(scratch_t2, scratch_t2, scratch_t1);
    const unsigned idx = unsigned(s->mmu_idx);
    if (locked && dest == X86_OPERAND_MEM) {
        switch (op) {
        case BIT_BT:
            gen_mem_load(s, size, scratch_t0, scratch_a0);
            break;
        case BIT_BTS:
            tcg_gen_atomic_fetch_or_i32(scratch_t0, scratch_a0, scratch_t2, idx, size);
            break;
        case BIT_BTR:
            tcg_gen_not_i32(scratch_t2, scratch_t2);
            tcg_gen_atomic_fetch_and_i32(scratch_t0, scratch_a0, scratch_t2, idx, size);
            break;
        default:
            tcg_gen_atomic_fetch_xor_i32(scratch_t0, scratch_a0, scratch_t2, idx, size);
            break;
        }
        tcg_gen_shr_i32(scratch_t3, scratch_t0, scratch_t1);
    } else {
        // The tested bit is taken from the old value, before the switch changes it. Higher operand
        // bits remain in scratch_t3, so the flag code may use its bit 0 alone.
        tcg_gen_shr_i32(scratch_t3, scratch_t0, scratch_t1);
        switch (op) {
        case BIT_BT:
            break;
        case BIT_BTS:
            tcg_gen_or_i32(scratch_t0, scratch_t0, scratch_t2);
            break;
        case BIT_BTR:
            tcg_gen_andc_i32(scratch_t0, scratch_t0, scratch_t2);
            break;
        default:
            tcg_gen_xor_i32(scratch_t0, scratch_t0, scratch_t2);
            break;
        }
        if (op != BIT_BT) {
            gen_store_result(s, size, dest);
        }
    }

    // CF = the bit; ZF unchanged.  A sized kind keeps ZF in cc_dst, so
    // SAR of the same size takes CF from bit 0 of cc_src.
    CcOp old = s->cc_op;
    if (cc_op_is_sized(old)) {
        tcg_gen_mov_i32(cpu_cc_src, scratch_t3);
        set_cc_kind(s, cc_op_sized(CC_OP_SARB, cc_op_size(old)));
    } else {
        gen_compute_flags(s);
        tcg_gen_deposit_i32(cpu_cc_src, cpu_cc_src, scratch_t3, 0, 1);
    }
    return true;
}

// 0F BC, BD.
bool disas_bit_scan(X86DisasContext *s, int b)
{
    MemOp size = s->op_size;
    int modrm = int(fetch_u8(s));
    int reg = modrm_reg(modrm);
    load_operand(s, size, scratch_t0, modrm_dest(s, modrm));
    gen_zero_extend(s, size, scratch_t0);
    int width = width_bits(size);
    bool rep = (s->prefixes & PFX_REP) != 0;
    // Without the cpuid bit the F3 prefix has no effect here, and the opcode runs as BSF or BSR.
    bool tzcnt = b == 0x1bc && rep && (s->feat_7_ebx & CPUID_7_0_EBX_BMI1);
    bool lzcnt = b == 0x1bd && rep && (s->feat_ext_ecx & CPUID_EXT3_ABM);
    if (tzcnt || lzcnt) {
        // The two flags have different sources: CF reports a zero input, kept in cc_src, and ZF a
        // zero result, kept in cc_dst.
        tcg_gen_mov_i32(cpu_cc_src, scratch_t0);
        if (lzcnt) {
            tcg_gen_clzi_i32(scratch_t0, scratch_t0, 32);
            // The count was made over 32 bits, so the zeros above a narrow operand are taken off.
            // The 16-bit value 0x0100 has 23, less 16 is 7; a zero input gives 32 - 16 = 16.
            tcg_gen_subi_i32(scratch_t0, scratch_t0, 32 - width);
        } else {
            tcg_gen_ctzi_i32(scratch_t0, scratch_t0, uint32_t(width));
        }
        tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
        set_cc_kind(s, sized(CC_OP_BMILGB, size));
    } else {
        // A zero input sets ZF and leaves the destination as it was.
        tcg_gen_mov_i32(cpu_cc_dst, scratch_t0);
        set_cc_kind(s, sized(CC_OP_LOGICB, size));
        if (b == 0x1bc) {
            tcg_gen_ctz_i32(scratch_t0, scratch_t0, cpu_regs[reg]);
        } else {
            // The highest set bit is 31 - clz, which equals clz XOR 31: 0x10 has 27 leading zeros,
            // and 27 XOR 31 = 4. The fallback for a zero input is XORed beforehand, so the last
            // XOR turns it back into the old register.
            tcg_gen_xori_i32(scratch_t1, cpu_regs[reg], 31);
            tcg_gen_clz_i32(scratch_t0, scratch_t0, scratch_t1);
            tcg_gen_xori_i32(scratch_t0, scratch_t0, 31);
        }
    }
    gen_reg_store(s, size, reg, scratch_t0);
    return true;
}

bool disas_popcnt(X86DisasContext *s)
{
    // F3 must be present, and F2 and LOCK absent; one comparison of the masked prefixes checks all
    // three.
    if ((s->prefixes & (PFX_REP | PFX_REPNE | PFX_LOCK)) != PFX_REP ||
        !(s->feat_1_ecx & CPUID_EXT_POPCNT)) {
        gen_raise_ud(s);
        return true;
    }
    MemOp size = s->op_size;
    int modrm = int(fetch_u8(s));
    load_operand(s, size, scratch_t0, modrm_dest(s, modrm));
    gen_zero_extend(s, size, scratch_t0);
    // The input is kept rather than the bit count: it is zero exactly when the count is, which is
    // enough for ZF.
    tcg_gen_mov_i32(cpu_cc_src, scratch_t0);
    tcg_gen_ctpop_i32(scratch_t0, scratch_t0);
    gen_reg_store(s, size, modrm_reg(modrm), scratch_t0);
    set_cc_kind(s, CC_OP_POPCNT);
    return true;
}

} // namespace

// Returns false for an opcode not taken here. A decoder that raises #UD still returns true, since
// the instruction has then been translated.
bool disas_shift_bit(X86DisasContext *s, CPUX86State *env, int b)
{
    switch (b) {
    case 0xc0:
    case 0xc1:
    case 0xd0 ... 0xd3:
        return disas_group2(s, b);
    case 0x1a4:
    case 0x1a5:
    case 0x1ac:
    case 0x1ad:
        return disas_double_shift(s, b);
    case 0x1a3:
    case 0x1ab:
    case 0x1b3:
    case 0x1bb:
        // Bits 3 and 4 of the opcode are the BitOp: 0x1ab >> 3 = 0x35, and 0x35 & 3 = 1, BTS.
        return emit_bit_test(s, (b >> 3) & 3, int(fetch_u8(s)), false);
    case 0x1ba: {
        int modrm = int(fetch_u8(s));
        int op = modrm_reg(modrm);
        if (op < 4) {
            return false;
        }
        return emit_bit_test(s, op - 4, modrm, true);
    }
    case 0x1b8:
        return disas_popcnt(s);
    case 0x1bc:
    case 0x1bd:
        return disas_bit_scan(s, b);
    case 0x1c8 ... 0x1cf:
        // The whole register, whatever the operand size.
        tcg_gen_bswap32_i32(cpu_regs[b & 7], cpu_regs[b & 7]);
        return true;
    default:
        return false;
    }
}
