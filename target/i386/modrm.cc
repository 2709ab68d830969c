// Code fetch with the 15-byte limit, ModR/M and SIB decoding, effective and
// linear addresses, register and memory transfers by operand size, string
// addresses, extensions and the MPX bound check of the x86 translator.
#include "util/osdep.h"

#include <csetjmp>

#include "exec/cpu_ldst.h"
#include "exec/target-page.h"
#include "helper-gen.h"
#include "translate-families.h"
#include "translate-internal.h"

namespace {

// Code is read with the same MMU index as the instruction's data accesses.
MemOpIdx code_oi(const X86DisasContext *s, MemOp size)
{
    return make_memop_idx(size, unsigned(s->mmu_idx));
}

} // namespace

// ---------------------------------------------------------------------------
// Code fetch.

uint32_t consume_insn_bytes(X86DisasContext *s, int n)
{
    // Reserves n bytes and returns the address of the first, which the caller then loads. The
    // length is checked before that load, so a byte past the limit is not decoded. The caller must
    // have set too_long_exit before the first fetch, since the longjmp goes there.
    const uint32_t old = s->decode_pc;
    s->decode_pc += uint32_t(n);
    if (s->decode_pc - s->insn_start > 15) {
        // When the excess reaches another page, a fault on that page comes
        // before the length fault: touch its first byte.
        const uint32_t last = s->decode_pc - 1;
        // The comparison uses old - 1, the last byte already taken, because old itself may start a
        // page not yet read. With 4 KiB pages, a start at 0xff2, old = 0x1000 and n = 4, last is
        // 0x1003 against 0xfff, so 0x1000 is touched first.
        if (((last ^ (old - 1)) & TARGET_PAGE_MASK) != 0) {
            (void)helper_ldub_cmmu(s->env, uint32_t(last & TARGET_PAGE_MASK), code_oi(s, MO_UB),
                                   0);
        }
        // The jump abandons decoding from any depth, so no caller sees a return value for an
        // overlong instruction.
        std::longjmp(s->too_long_exit, 1);
    }
    return old;
}

uint32_t fetch_u8(X86DisasContext *s)
{
    const uint32_t pc = consume_insn_bytes(s, 1);
    return uint32_t(helper_ldub_cmmu(s->env, pc, code_oi(s, MO_UB), 0));
}

// Looks ahead without consuming, so neither decode_pc nor the length limit is involved. ahead = 0
// is the next byte to be fetched.
bool peek_u8(X86DisasContext *s, uint32_t ahead, uint32_t *value)
{
    const uint32_t pc = s->decode_pc + ahead;
    // A byte on another page than the last consumed one is not read, since that could raise a
    // fault the instruction itself may not cause. On false, *value is left unwritten.
    if (((pc ^ (s->decode_pc - 1)) & TARGET_PAGE_MASK) != 0) {
        return false;
    }
    *value = uint32_t(helper_ldub_cmmu(s->env, pc, code_oi(s, MO_UB), 0));
    return true;
}

uint32_t fetch_u16(X86DisasContext *s)
{
    const uint32_t pc = consume_insn_bytes(s, 2);
    return uint32_t(helper_le_lduw_cmmu(s->env, pc, code_oi(s, MO_UW), 0));
}

int32_t fetch_s16(X86DisasContext *s)
{
    // The cast sign-extends: 0xfffe becomes -2.
    return int16_t(fetch_u16(s));
}

uint32_t fetch_u32(X86DisasContext *s)
{
    const uint32_t pc = consume_insn_bytes(s, 4);
    return uint32_t(helper_le_ldul_cmmu(s->env, pc, code_oi(s, MO_UL), 0));
}

// Consumes as many bytes as imm_size reports for the same size, and the result is zero-extended.
// The sign bit of the size is ignored.
uint32_t fetch_imm(X86DisasContext *s, MemOp size)
{
    switch (size & MO_SIZE) {
    case MO_8:
        return fetch_u8(s);
    case MO_16:
        return fetch_u16(s);
    default:
        return fetch_u32(s);
    }
}

// Gives the immediate's length without fetching it, and must stay in step with fetch_imm.
int imm_size(MemOp size)
{
    switch (size & MO_SIZE) {
    case MO_8:
        return 1;
    case MO_16:
        return 2;
    default:
        return 4;
    }
}

// ---------------------------------------------------------------------------
// Operand sizes.

MemOp byte_or_size(int b, MemOp size)
{
    // Bit 0 of the opcode chooses between the byte form and the full operand size.
    return (b & 1) ? size : MO_8;
}

MemOp byte_or_size32(int b, MemOp size)
{
    if (!(b & 1)) {
        return MO_8;
    }
    // Anything wider than 16 bits is capped at 32.
    return size == MO_16 ? MO_16 : MO_32;
}

MemOp push_pop_size(MemOp size)
{
    return size;
}

MemOp stack_addr_size(const X86DisasContext *s)
{
    return s->stack32 ? MO_32 : MO_16;
}

MemOp size_32()
{
    return MO_32;
}

bool is_high_byte_reg(MemOp size, int reg)
{
    // Byte registers 4 to 7 are AH, CH, DH and BH, stored in bits 8 to 15 of registers 0 to 3.
    return size == MO_8 && reg >= 4 && reg < 8;
}

// ---------------------------------------------------------------------------
// Registers and memory.

void gen_reg_load(X86DisasContext *s, MemOp size, TCGv_i32 dst, int reg)
{
    // An index outside the file, such as X86_OPERAND_MEM passed by mistake, stops translation
    // instead of indexing past cpu_regs.
    if (reg < 0 || reg >= CPU_NB_REGS) {
        x86_translate_fatal();
    }
    if (is_high_byte_reg(size, reg)) {
        // The high byte arrives zero-extended, while the plain move below copies the whole
        // register; callers that need a clean narrow value must extend it themselves.
        tcg_gen_extract_i32(dst, cpu_regs[reg - 4], 8, 8);
    } else {
        tcg_gen_mov_i32(dst, cpu_regs[reg]);
    }
}

void gen_reg_store(X86DisasContext *s, MemOp size, int reg, TCGv_i32 value)
{
    if (reg < 0 || reg >= CPU_NB_REGS) {
        x86_translate_fatal();
    }
    switch (size & MO_SIZE) {
    case MO_8:
        // Narrow stores merge into the register and keep the other bits. Storing 0x7f to register
        // 4 (AH) with EAX = 0x11223344 gives 0x11227f44.
        if (reg < 4) {
            tcg_gen_deposit_i32(cpu_regs[reg], cpu_regs[reg], value, 0, 8);
        } else {
            tcg_gen_deposit_i32(cpu_regs[reg - 4], cpu_regs[reg - 4], value, 8, 8);
        }
        break;
    case MO_16:
        tcg_gen_deposit_i32(cpu_regs[reg], cpu_regs[reg], value, 0, 16);
        break;
    case MO_32:
        tcg_gen_mov_i32(cpu_regs[reg], value);
        break;
    default:
        x86_translate_fatal();
    }
}

void gen_mem_load(X86DisasContext *s, MemOp size, TCGv_i32 dst, TCGv_i32 addr)
{
    // The size is passed with its sign bit, so a signed MemOp loads sign-extended.
    tcg_gen_guest_ld_i32(dst, addr, unsigned(s->mmu_idx), size | MO_LE);
}

void gen_mem_store(X86DisasContext *s, MemOp size, TCGv_i32 value, TCGv_i32 addr)
{
    // A store has no use for the sign bit, so it is masked off.
    tcg_gen_guest_st_i32(value, addr, unsigned(s->mmu_idx), MemOp(size & MO_SIZE) | MO_LE);
}

void gen_reg_add_imm(X86DisasContext *s, MemOp size, int reg, int32_t addend)
{
    // The sum is computed in 32 bits and then stored by size. With MO_16, 0x0001ffff plus 1
    // becomes 0x00010000: the low half wraps and the upper half is kept. Overwrites scratch_t2.
    tcg_gen_addi_i32(scratch_t2, cpu_regs[reg], addend);
    gen_reg_store(s, size, reg, scratch_t2);
}

void gen_reg_add_t0(X86DisasContext *s, MemOp size, int reg)
{
    tcg_gen_add_i32(scratch_t2, cpu_regs[reg], scratch_t0);
    gen_reg_store(s, size, reg, scratch_t2);
}

// Moves between the ModR/M operand and either a register or, when reg is X86_OPERAND_MEM,
// scratch_t0 alone. A store then expects its value in scratch_t0 already, and a load leaves it
// there.
void gen_modrm_transfer(X86DisasContext *s, int modrm, MemOp size, int reg, bool store)
{
    const int mod = (modrm >> 6) & 3;
    const int rm = modrm & 7;
    if (mod == 3) {
        if (store) {
            if (reg != X86_OPERAND_MEM) {
                gen_reg_load(s, size, scratch_t0, reg);
            }
            gen_reg_store(s, size, rm, scratch_t0);
        } else {
            gen_reg_load(s, size, scratch_t0, rm);
            if (reg != X86_OPERAND_MEM) {
                gen_reg_store(s, size, reg, scratch_t0);
            }
        }
        return;
    }
    // The address bytes follow the ModR/M byte, so they are decoded before any immediate is
    // fetched. The address ends up in scratch_a0, which must survive until the access.
    gen_modrm_address(s, modrm);
    if (store) {
        if (reg != X86_OPERAND_MEM) {
            gen_reg_load(s, size, scratch_t0, reg);
        }
        gen_mem_store(s, size, scratch_t0, scratch_a0);
    } else {
        gen_mem_load(s, size, scratch_t0, scratch_a0);
        if (reg != X86_OPERAND_MEM) {
            gen_reg_store(s, size, reg, scratch_t0);
        }
    }
}

void gen_store_result(X86DisasContext *s, MemOp size, int dest)
{
    // For a memory destination, scratch_a0 must still hold the address computed when the operand
    // was read.
    if (dest == X86_OPERAND_MEM) {
        gen_mem_store(s, size, scratch_t0, scratch_a0);
    } else {
        gen_reg_store(s, size, dest, scratch_t0);
    }
}

// ---------------------------------------------------------------------------
// Addresses.

ModrmAddress decode_modrm_address(X86DisasContext *s, int modrm)
{
    const int mod = (modrm >> 6) & 3;
    const int rm = modrm & 7;
    // Starts as DS, the rm register as base, no index, scale 0 and no displacement; -1 means no
    // register. A register operand (mod 3) returns just that and consumes no bytes.
    ModrmAddress a{R_DS, rm, -1, 0, 0};
    if (mod == 3) {
        return a;
    }

    switch (s->addr_size) {
    case MO_32: {
        int base = rm;
        // rm 4 announces a SIB byte. 0x88 splits into scale 2, index 1 and base 0, which is EAX +
        // ECX * 4.
        if (rm == 4) {
            const uint32_t sib = fetch_u8(s);
            a.scale = int(sib >> 6);
            const int index = int((sib >> 3) & 7);
            // Index 4 means no index, so ESP can never be scaled.
            a.index = index == 4 ? -1 : index;
            base = int(sib & 7);
        }
        switch (mod) {
        case 0:
            // With mod 0, base 5 means a bare 32-bit displacement, whether it came from rm or from
            // the SIB byte. Setting base to -1 here also keeps the segment at DS, as the EBP test
            // below no longer matches.
            if ((base & 7) == 5) {
                base = -1;
                a.disp = int32_t(fetch_u32(s));
            }
            break;
        case 1:
            a.disp = int8_t(fetch_u8(s));
            break;
        default:
            a.disp = int32_t(fetch_u32(s));
            break;
        }
        // An ESP-based address may have to count from a stack pointer that a pop has already
        // moved, while the register itself is not updated yet. The adjustment makes up that
        // difference.
        if (base == R_ESP) {
            a.disp += s->esp_pop_adjust;
        }
        if (base == R_EBP || base == R_ESP) {
            a.default_seg = R_SS;
        }
        a.base = base;
        return a;
    }
    case MO_16: {
        // This slot would be plain BP; it encodes a bare 16-bit displacement instead, with DS as
        // the segment.
        if (mod == 0 && rm == 6) {
            a.base = -1;
            a.disp = int32_t(fetch_u16(s));
            return a;
        }
        if (mod == 1) {
            a.disp = int8_t(fetch_u8(s));
        } else if (mod == 2) {
            a.disp = fetch_s16(s);
        }
        // rm: BX+SI, BX+DI, BP+SI, BP+DI, SI, DI, BP, BX.
        static constexpr int8_t base16[8] = {R_EBX, R_EBX, R_EBP, R_EBP, R_ESI, R_EDI, R_EBP, R_EBX};
        static constexpr int8_t index16[8] = {R_ESI, R_EDI, R_ESI, R_EDI, -1, -1, -1, -1};
        a.base = base16[rm];
        a.index = index16[rm];
        // The three forms built on BP default to the stack segment.
        if (a.base == R_EBP) {
            a.default_seg = R_SS;
        }
        return a;
    }
    default:
        x86_translate_fatal();
    }
}

// Returns the offset without a segment base and without 16-bit wrapping; gen_add_segment does
// both. The result may be a guest register itself, as for a bare [EAX], so callers must not write
// to it.
TCGv_i32 gen_address_sum(X86DisasContext *s, const ModrmAddress &a)
{
    TCGv_i32 ea;
    if (a.index >= 0) {
        if (a.scale == 0) {
            ea = cpu_regs[a.index];
        } else {
            // The scaled index goes to scratch_a0 and not into the register, which has to keep its
            // guest value.
            tcg_gen_shli_i32(scratch_a0, cpu_regs[a.index], a.scale);
            ea = scratch_a0;
        }
        if (a.base >= 0) {
            tcg_gen_add_i32(scratch_a0, ea, cpu_regs[a.base]);
            ea = scratch_a0;
        }
    } else if (a.base >= 0) {
        ea = cpu_regs[a.base];
    } else {
        // Neither base nor index: the displacement is the whole address.
        tcg_gen_movi_i32(scratch_a0, a.disp);
        return scratch_a0;
    }
    if (a.disp != 0) {
        tcg_gen_addi_i32(scratch_a0, ea, a.disp);
        ea = scratch_a0;
    }
    return ea;
}

void gen_add_segment(X86DisasContext *s, MemOp addr_size, TCGv_i32 offset, int default_seg,
                     int override_seg)
{
    int seg = override_seg;
    // An explicit override is applied in any case. The default segment is added only when addseg
    // is set; otherwise seg stays negative and no base is added.
    if (seg < 0 && s->addseg) {
        seg = default_seg;
    }
    switch (addr_size) {
    case MO_32:
        if (seg < 0) {
            tcg_gen_mov_i32(scratch_a0, offset);
            return;
        }
        tcg_gen_add_i32(scratch_a0, offset, cpu_seg_base[seg]);
        return;
    case MO_16:
        // The offset wraps at 64 KiB; the sum with the base does not.
        tcg_gen_ext16u_i32(scratch_a0, offset);
        if (seg >= 0) {
            tcg_gen_add_i32(scratch_a0, scratch_a0, cpu_seg_base[seg]);
        }
        return;
    default:
        x86_translate_fatal();
    }
}

void gen_modrm_address(X86DisasContext *s, int modrm)
{
    const ModrmAddress a = decode_modrm_address(s, modrm);
    const TCGv_i32 ea = gen_address_sum(s, a);
    gen_add_segment(s, s->addr_size, ea, a.default_seg, s->override_seg);
}

// Consumes the SIB and displacement bytes so that decoding continues at the right place, and emits
// no code.
void skip_modrm(X86DisasContext *s, int modrm)
{
    (void)decode_modrm_address(s, modrm);
}

// Expects the offset in scratch_a0 and replaces it with the linear address.
void gen_ea_default_ds(X86DisasContext *s)
{
    gen_add_segment(s, s->addr_size, scratch_a0, R_DS, s->override_seg);
}

void gen_ea_add(X86DisasContext *s, int32_t addend)
{
    // Works on the linear address, so a 16-bit offset does not wrap again here.
    tcg_gen_addi_i32(scratch_a0, scratch_a0, addend);
}

// ---------------------------------------------------------------------------
// Strings and counts.

void gen_string_src(X86DisasContext *s)
{
    gen_add_segment(s, s->addr_size, cpu_regs[R_ESI], R_DS, s->override_seg);
}

void gen_string_dst(X86DisasContext *s)
{
    // The destination is ES:EDI whatever the override.
    gen_add_segment(s, s->addr_size, cpu_regs[R_EDI], R_ES, -1);
}

void gen_string_stride(X86DisasContext *s, MemOp size)
{
    // Shifting the direction by the log2 of the element size gives the step: for MO_32, 1 becomes
    // 4 and -1 becomes -4. The result replaces scratch_t0.
    tcg_gen_ld_i32(scratch_t0, cpu_env, offsetof(CPUX86State, df));
    tcg_gen_shli_i32(scratch_t0, scratch_t0, int32_t(size & MO_SIZE));
}

// ESI and EDI move only after both accesses, so a fault on either leaves them in place and the
// element can be restarted. The stride also reuses scratch_t0, which must have been stored by
// then.
void gen_movs_body(X86DisasContext *s, MemOp size)
{
    gen_string_src(s);
    gen_mem_load(s, size, scratch_t0, scratch_a0);
    gen_string_dst(s);
    gen_mem_store(s, size, scratch_t0, scratch_a0);
    gen_string_stride(s, size);
    gen_reg_add_t0(s, s->addr_size, R_ESI);
    gen_reg_add_t0(s, s->addr_size, R_EDI);
}

namespace {

void gen_branch_count(X86DisasContext *s, MemOp addr_size, TCGCond cond, TCGLabel *label)
{
    // With 16-bit addressing only CX counts: ECX = 0x00010000 is a count of zero. The copy in
    // scratch_t2 leaves ECX untouched.
    if (addr_size == MO_16) {
        tcg_gen_ext16u_i32(scratch_t2, cpu_regs[R_ECX]);
    } else {
        tcg_gen_mov_i32(scratch_t2, cpu_regs[R_ECX]);
    }
    tcg_gen_brcondi_i32(cond, scratch_t2, 0, label);
}

} // namespace

void gen_branch_count_nonzero(X86DisasContext *s, MemOp addr_size, TCGLabel *label)
{
    gen_branch_count(s, addr_size, TCG_COND_NE, label);
}

void gen_branch_count_zero(X86DisasContext *s, MemOp addr_size, TCGLabel *label)
{
    gen_branch_count(s, addr_size, TCG_COND_EQ, label);
}

// ---------------------------------------------------------------------------
// Extension.

TCGv_i32 gen_extend(X86DisasContext *s, TCGv_i32 dst, TCGv_i32 src, MemOp size, bool sign)
{
    switch (size & MO_SIZE) {
    case MO_8:
        if (sign) {
            tcg_gen_ext8s_i32(dst, src);
        } else {
            tcg_gen_ext8u_i32(dst, src);
        }
        return dst;
    case MO_16:
        if (sign) {
            tcg_gen_ext16s_i32(dst, src);
        } else {
            tcg_gen_ext16u_i32(dst, src);
        }
        return dst;
    default:
        return src;
    }
}

// Extends in place, so a 32-bit value needs no code.
void gen_zero_extend(X86DisasContext *s, MemOp size, TCGv_i32 value)
{
    (void)gen_extend(s, value, value, size, false);
}

void gen_sign_extend(X86DisasContext *s, MemOp size, TCGv_i32 value)
{
    (void)gen_extend(s, value, value, size, true);
}

// ---------------------------------------------------------------------------
// MPX.

void gen_bound_check(X86DisasContext *s, int modrm, TCGCond cond, TCGv_i64 bound)
{
    // The bound is compared with the plain offset, so no segment base is added. The offset is
    // zero-extended to 64 bits to match the bound, and the comparison result, 1 when cond holds,
    // goes to the helper.
    const ModrmAddress a = decode_modrm_address(s, modrm);
    const TCGv_i32 offset = gen_address_sum(s, a);
    tcg_gen_extu_i32_i64(scratch_i64, offset);
    tcg_gen_setcond_i64(cond, scratch_i64, scratch_i64, bound);
    tcg_gen_extrl_i64_i32(scratch_i32, scratch_i64);
    emit_helper_bndck(cpu_env, scratch_i32);
}
