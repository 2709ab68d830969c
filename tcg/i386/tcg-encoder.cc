// x86-64 instruction encoder and the backend hooks that belong to no single
// op: moves, immediate loads, host loads and stores, calls, relocation
// patching and the constant pool.
#include "util/osdep.h"

#include "tcg/i386/tcg-encoder.h"

#include "tcg/tcg-code-buffer.h"

#include <cassert>

// Writes x86-64 machine code at the context's code cursor: prefixes and opcode, then ModRM, SIB
// and displacement, then any immediate. Opcode constants carry their prefixes as flag bits above
// the opcode byte, and the arithmetic and shift emitters pass such bits through. Registers below
// 16 are general and the rest vector registers, which decides between legacy and VEX encodings.
// Jumps to unbound labels and operands in the constant pool leave a field for tcg_patch_reloc to
// fill; the pool is laid down behind the code, and its fields are patched then.
const uint8_t *tcg_epilogue_return_addr;

namespace {

constexpr int P_OPCODE_MASK = 0xff;
constexpr int P_ESCAPE_MASK = ENC_0F | ENC_0F38 | ENC_0F3A;

bool fits_s8(int64_t v)
{
    return v == int8_t(v);
}
bool fits_s32(int64_t v)
{
    return v == int32_t(v);
}
bool fits_u32(int64_t v)
{
    // 0xffffffff fits; -1 does not, because as an unsigned 64-bit number it has its upper half
    // set.
    return uint64_t(v) == uint32_t(v);
}

}  // namespace

// REX must stand directly before the 0F escape or the opcode, or the CPU ignores it, so the legacy
// prefixes go first. Register numbers are passed whole: bit 3 is used here, and the low three bits
// go into the ModRM or SIB byte that the caller emits next.
void tcg_out_legacy_opc(TCGContext *s, int opc, int r, int rm, int x)
{
    if (opc & ENC_GS) {
        tcg_out8(s, 0x65);
    }
    if (opc & ENC_66) {
        // Operand size 16 and REX.W never go together.
        assert((opc & ENC_REXW) == 0);
        tcg_out8(s, 0x66);
    }
    if (opc & ENC_67) {
        tcg_out8(s, 0x67);
    }
    if (opc & ENC_F3) {
        tcg_out8(s, 0xf3);
    } else if (opc & ENC_F2) {
        tcg_out8(s, 0xf2);
    }

    int rex = 0;
    rex |= (opc & ENC_REXW) ? 0x8 : 0;
    // Bit 3 of r, x and rm moves to REX.R (4), REX.X (2) and REX.B (1). With ENC_REXW, r = 9 and
    // rm = 2 the prefix is 0x40 | 8 | 4 = 0x4c.
    rex |= (r & 8) >> 1;
    rex |= (x & 8) >> 2;
    rex |= (rm & 8) >> 3;
    // Without a REX prefix, byte registers 4-7 would be AH, CH, DH, BH.
    bool force = ((opc & ENC_BYTE_REG) && r >= 4) || ((opc & ENC_BYTE_RM) && rm >= 4);
    if (rex || force) {
        tcg_out8(s, uint8_t(0x40 | rex));
    }

    if (opc & P_ESCAPE_MASK) {
        tcg_out8(s, 0x0f);
        if (opc & ENC_0F38) {
            tcg_out8(s, 0x38);
        } else if (opc & ENC_0F3A) {
            tcg_out8(s, 0x3a);
        }
    }
    tcg_out8(s, uint8_t(opc & P_OPCODE_MASK));
}

void tcg_out_opc_reg(TCGContext *s, int opc, int r, int rm)
{
    tcg_out_legacy_opc(s, opc, r, rm, 0);
    // 0xc0 is mod 11, a register operand: r = 1 and rm = 3 give 0xcb.
    tcg_out8(s, uint8_t(0xc0 | ((r & 7) << 3) | (rm & 7)));
}

// VEX stores the R, X and B extension bits inverted. The two-byte form has room for R alone and
// implies the 0F map with W clear, so any other map, W, or bit 3 set in rm or index requires the
// three-byte form.
void tcg_out_vex_opc(TCGContext *s, int opc, int r, int v, int rm, int index)
{
    int last;
    if ((opc & (P_ESCAPE_MASK | ENC_REXW)) == ENC_0F && ((rm | index) & 8) == 0) {
        tcg_out8(s, 0xc5);
        last = (r & 8) ? 0 : 0x80;
    } else {
        int mmmmm;
        if (opc & ENC_0F3A) {
            mmmmm = 3;
        } else if (opc & ENC_0F38) {
            mmmmm = 2;
        } else {
            assert(opc & ENC_0F);
            mmmmm = 1;
        }
        tcg_out8(s, 0xc4);
        mmmmm |= (r & 8) ? 0 : 0x80;
        mmmmm |= (index & 8) ? 0 : 0x40;
        mmmmm |= (rm & 8) ? 0 : 0x20;
        tcg_out8(s, uint8_t(mmmmm));
        last = (opc & ENC_REXW) ? 0x80 : 0;
    }
    if (opc & ENC_VEXL) {
        last |= 0x04;
    }
    if (opc & ENC_66) {
        last |= 1;
    } else if (opc & ENC_F3) {
        last |= 2;
    } else if (opc & ENC_F2) {
        last |= 3;
    }
    // The second source is stored inverted too, so v = 0 becomes 1111, which is also the value the
    // encoding demands when an instruction has no second source.
    last |= (~v & 15) << 3;
    tcg_out8(s, uint8_t(last));
    tcg_out8(s, uint8_t(opc & P_OPCODE_MASK));
}

void tcg_out_vex_opc_reg(TCGContext *s, int opc, int r, int v, int rm)
{
    tcg_out_vex_opc(s, opc, r, v, rm, 0);
    tcg_out8(s, uint8_t(0xc0 | ((r & 7) << 3) | (rm & 7)));
}

// A negative rm means no base and a negative index no index; shift scales the index by 1, 2, 4 or
// 8. Must follow the opcode bytes directly, since the RIP-relative case computes from the cursor.
void tcg_out_sib_offset(TCGContext *s, int r, int rm, int index, int shift, intptr_t offset)
{
    if (rm < 0 && index < 0) {
        // The displacement is relative to the end of the instruction: the
        // cursor stands at the ModRM byte; 4 displacement bytes follow, and
        // rm = -1 - n accounts for n immediate bytes after them.
        intptr_t pc = intptr_t(s->code_cursor) + 5 + ~rm;
        // Without an immediate rm is -1 and ~rm is 0, so the instruction ends at cursor + 5; with
        // a 4-byte immediate rm is -5 and ~rm adds 4.
        intptr_t disp = offset - pc;
        if (fits_s32(disp)) {
            tcg_out8(s, uint8_t(((r & 7) << 3) | 5));
            tcg_out32(s, uint32_t(disp));
            return;
        }
        // An address in the low 2 GiB: ModRM + SIB with no base and no index.
        assert(fits_s32(offset) && "unreachable");
        tcg_out8(s, uint8_t(((r & 7) << 3) | 4));
        tcg_out8(s, (4 << 3) | 5);
        tcg_out32(s, uint32_t(offset));
        return;
    }

    int mod;
    int len;
    if (rm < 0) {
        // Index without base: mod 00 with base field 5 and disp32.
        mod = 0;
        len = 4;
        rm = 5;
    } else if (offset == 0 && (rm & 7) != 5) {
        // Bases whose low bits are 5, RBP and R13, cannot use mod 00: it would mean RIP-relative,
        // or no base under a SIB byte. They fall to the next case and get a zero disp8.
        mod = 0;
        len = 0;
    } else if (fits_s8(offset)) {
        mod = 0x40;
        len = 1;
    } else {
        mod = 0x80;
        len = 4;
    }

    // Low bits 4 in ModRM announce a SIB byte, so the bases RSP and R12 need one even without an
    // index.
    if (index < 0 && (rm & 7) != 4) {
        tcg_out8(s, uint8_t(mod | ((r & 7) << 3) | (rm & 7)));
    } else {
        if (index < 0) {
            index = 4;  // no index
        } else {
            // Index 4 with REX.X clear encodes "no index", so RSP cannot serve as one; R12 can,
            // because REX.X sets it apart.
            assert(index != TCG_REG_ESP);
        }
        tcg_out8(s, uint8_t(mod | ((r & 7) << 3) | 4));
        // Shift 3, index 1 and base 2 give 0xc0 | 0x08 | 2 = 0xca.
        tcg_out8(s, uint8_t((shift << 6) | ((index & 7) << 3) | (rm & 7)));
    }

    if (len == 1) {
        tcg_out8(s, uint8_t(offset));
    } else if (len == 4) {
        tcg_out32(s, uint32_t(offset));
    }
}

void tcg_out_opc_mem(TCGContext *s, int opc, int r, int base, int index, int shift, intptr_t offset)
{
    // An absent register is passed as 0, since bit 3 of a negative number is set and would be
    // taken for an extension bit. The address encoder still gets the negative value, which it
    // needs to choose the form.
    tcg_out_legacy_opc(s, opc, r, base < 0 ? 0 : base, index < 0 ? 0 : index);
    tcg_out_sib_offset(s, r, base, index, shift, offset);
}

void tcg_out_vex_opc_mem(TCGContext *s, int opc, int r, int v, int base, int index, int shift,
                         intptr_t offset)
{
    tcg_out_vex_opc(s, opc, r, v, base < 0 ? 0 : base, index < 0 ? 0 : index);
    tcg_out_sib_offset(s, r, base, index, shift, offset);
}

void tcg_out_vex_opc_pool(TCGContext *s, int opc, int r)
{
    // The operand is RIP-relative with a zero displacement. No pool entry is added here: the
    // caller has to register one for the four bytes just before the cursor.
    tcg_out_vex_opc(s, opc, r, 0, 0, 0);
    tcg_out8(s, uint8_t(((r & 7) << 3) | 5));
    tcg_out32(s, 0);
}

// ---------------------------------------------------------------------------
// Moves, immediates, host loads and stores.

void tcg_out_mov(TCGContext *s, TCGType type, TCGReg ret, TCGReg arg)
{
    if (ret == arg) {
        return;
    }
    int rexw = 0;
    switch (type) {
    case TCG_TYPE_I64:
        rexw = ENC_REXW;
        [[fallthrough]];
    case TCG_TYPE_I32:
        if (ret < 16) {
            if (arg < 16) {
                tcg_out_opc_reg(s, OPC_MOVL_GvEv | rexw, ret, arg);
            } else {
                // MOVD in this direction has the vector register in the reg field and the general
                // one in rm, so the source is passed first.
                tcg_out_vex_opc_reg(s, OPC_MOVD_EyVy | rexw, arg, 0, ret);
            }
        } else if (arg < 16) {
            tcg_out_vex_opc_reg(s, OPC_MOVD_VyEy | rexw, ret, 0, arg);
        } else {
            tcg_out_vex_opc_reg(s, OPC_MOVQ_VqWq, ret, 0, arg);
        }
        break;
    case TCG_TYPE_V64:
        assert(ret >= 16 && arg >= 16);
        tcg_out_vex_opc_reg(s, OPC_MOVQ_VqWq, ret, 0, arg);
        break;
    case TCG_TYPE_V128:
        assert(ret >= 16 && arg >= 16);
        tcg_out_vex_opc_reg(s, OPC_MOVDQA_VxWx, ret, 0, arg);
        break;
    case TCG_TYPE_V256:
        assert(ret >= 16 && arg >= 16);
        tcg_out_vex_opc_reg(s, OPC_MOVDQA_VxWx | ENC_VEXL, ret, 0, arg);
        break;
    default:
        assert(!"unknown type");
        tcg_abort();
    }
}

// Tries the shorter encodings first. Loading zero uses XOR, which changes the flags, so this must
// not be placed between a compare and the instruction that reads its result.
void tcg_out_movi(TCGContext *s, TCGType type, TCGReg ret, int64_t arg)
{
    switch (type) {
    case TCG_TYPE_I32:
    case TCG_TYPE_I64:
        if (ret < 16) {
            break;
        }
        [[fallthrough]];
    case TCG_TYPE_V64:
    case TCG_TYPE_V128:
    case TCG_TYPE_V256:
        assert(ret >= 16);
        // An integer constant for a vector register takes the 128-bit forms.
        tcg_out_vec_const(s, type < TCG_TYPE_V64 ? TCG_TYPE_V128 : type, ret, uint64_t(arg));
        return;
    default:
        assert(!"unknown type");
        tcg_abort();
    }

    if (arg == 0) {
        // XOR r32, r32 also clears the upper half.
        tcg_out_opc_reg(s, OPC_ARITH_GvEv | (ARITH_XOR << 3), ret, ret);
        return;
    }
    // MOV r32, imm32 clears the upper half, so 0x80000000 takes this form even as a 64-bit
    // constant. A 64-bit -1 needs the sign-extending form below.
    if (fits_u32(arg) || type == TCG_TYPE_I32) {
        tcg_out_legacy_opc(s, OPC_MOVL_Iv + (ret & 7), 0, ret, 0);
        tcg_out32(s, uint32_t(arg));
        return;
    }
    if (fits_s32(arg)) {
        tcg_out_opc_reg(s, OPC_MOVL_EvIz | ENC_REXW, 0, ret);
        tcg_out32(s, uint32_t(arg));
        return;
    }
    // A host address near the code: LEA r64, [RIP + disp32], 7 bytes.
    // Wrapping subtraction: constants far from the code must not overflow.
    intptr_t diff = intptr_t(uintptr_t(arg) - uintptr_t(s->code_cursor + 7));
    if (fits_s32(diff)) {
        tcg_out_legacy_opc(s, OPC_LEA | ENC_REXW, ret, 0, 0);
        tcg_out8(s, uint8_t(((ret & 7) << 3) | 5));
        tcg_out32(s, uint32_t(diff));
        return;
    }
    tcg_out_legacy_opc(s, OPC_MOVL_Iv + (ret & 7) + ENC_REXW, 0, ret, 0);
    tcg_out64(s, uint64_t(arg));
}

void tcg_out_ld(TCGContext *s, TCGType type, TCGReg ret, TCGReg base, intptr_t offset)
{
    switch (type) {
    case TCG_TYPE_I32:
        if (ret < 16) {
            tcg_out_modrm_offset(s, OPC_MOVL_GvEv, ret, base, offset);
        } else {
            tcg_out_vex_opc_mem(s, OPC_MOVD_VyEy, ret, 0, base, -1, 0, offset);
        }
        break;
    case TCG_TYPE_I64:
        if (ret < 16) {
            tcg_out_modrm_offset(s, OPC_MOVL_GvEv | ENC_REXW, ret, base, offset);
            break;
        }
        // A 64-bit integer held in a vector register is loaded by the same MOVQ as a 64-bit
        // vector.
        [[fallthrough]];
    case TCG_TYPE_V64:
        assert(ret >= 16);
        tcg_out_vex_opc_mem(s, OPC_MOVQ_VqWq, ret, 0, base, -1, 0, offset);
        break;
    case TCG_TYPE_V128:
        assert(ret >= 16);
        // The unaligned form puts no alignment demand on base plus offset; the stores below do the
        // same.
        tcg_out_vex_opc_mem(s, OPC_MOVDQU_VxWx, ret, 0, base, -1, 0, offset);
        break;
    case TCG_TYPE_V256:
        assert(ret >= 16);
        tcg_out_vex_opc_mem(s, OPC_MOVDQU_VxWx | ENC_VEXL, ret, 0, base, -1, 0, offset);
        break;
    default:
        assert(!"unknown type");
        tcg_abort();
    }
}

void tcg_out_st(TCGContext *s, TCGType type, TCGReg arg, TCGReg base, intptr_t offset)
{
    switch (type) {
    case TCG_TYPE_I32:
        if (arg < 16) {
            tcg_out_modrm_offset(s, OPC_MOVL_EvGv, arg, base, offset);
        } else {
            tcg_out_vex_opc_mem(s, OPC_MOVD_EyVy, arg, 0, base, -1, 0, offset);
        }
        break;
    case TCG_TYPE_I64:
        if (arg < 16) {
            tcg_out_modrm_offset(s, OPC_MOVL_EvGv | ENC_REXW, arg, base, offset);
            break;
        }
        [[fallthrough]];
    case TCG_TYPE_V64:
        assert(arg >= 16);
        tcg_out_vex_opc_mem(s, OPC_MOVQ_WqVq, arg, 0, base, -1, 0, offset);
        break;
    case TCG_TYPE_V128:
        assert(arg >= 16);
        tcg_out_vex_opc_mem(s, OPC_MOVDQU_WxVx, arg, 0, base, -1, 0, offset);
        break;
    case TCG_TYPE_V256:
        assert(arg >= 16);
        tcg_out_vex_opc_mem(s, OPC_MOVDQU_WxVx | ENC_VEXL, arg, 0, base, -1, 0, offset);
        break;
    default:
        assert(!"unknown type");
        tcg_abort();
    }
}

// Returns false with nothing emitted when the value has no immediate form, and the caller must
// then go through a register. A 64-bit store sign-extends its imm32, so -1 is accepted and
// 0x80000000 is not.
bool tcg_out_sti(TCGContext *s, TCGType type, TCGArg val, TCGReg base, intptr_t offset)
{
    int rexw = 0;
    switch (type) {
    case TCG_TYPE_I64:
        if (!fits_s32(int64_t(val))) {
            return false;
        }
        rexw = ENC_REXW;
        [[fallthrough]];
    case TCG_TYPE_I32:
        tcg_out_modrm_offset(s, OPC_MOVL_EvIz | rexw, 0, base, offset);
        tcg_out32(s, uint32_t(val));
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Arithmetic, shifts, extensions.

void tcg_out_arith_reg(TCGContext *s, int op, int dest, int src)
{
    // The flags above the /digit travel onto the opcode.
    int ext = op & ~7;
    op &= 7;
    // The ALU opcodes lie 8 apart in the order of the /digit: XOR, operation 6, is 0x30 above ADD.
    tcg_out_opc_reg(s, OPC_ARITH_GvEv + (op << 3) + ext, dest, src);
}

void tcg_out_arith_imm(TCGContext *s, int op, int reg, int64_t val, TCGKeepCarry keep_carry)
{
    // Flags above the /digit travel onto the opcode; REX.W makes it 64-bit.
    int ext = op & ~7;
    int rexw = ext & ENC_REXW;
    op &= 7;

    // INC and DEC leave the carry flag as it was, so they are barred when the caller needs the
    // carry of this operation. ADD 1 and SUB -1 become INC; ADD -1 and SUB 1 become DEC.
    if (!keep_carry && (op == ARITH_ADD || op == ARITH_SUB) && (val == 1 || val == -1)) {
        // 0xFF /0 or /1; the one-byte 0x40-0x4F forms are REX prefixes here.
        bool is_inc = (op == ARITH_ADD) ^ (val < 0);
        tcg_out_opc_reg(s, OPC_GRP5 + ext, is_inc ? EXT5_INC_Ev : EXT5_DEC_Ev, reg);
        return;
    }

    if (op == ARITH_AND) {
        if (rexw) {
            if (val == 0xffffffffu) {
                tcg_out_ext32u(s, reg, reg);
                return;
            }
            // A mask with a zero upper half clears the upper half of the result, which a 32-bit
            // AND does as well. Dropping REX.W makes 0xfffffff0 encodable, though it is no
            // sign-extended imm32.
            if (fits_u32(val)) {
                ext &= ~ENC_REXW;
                rexw = 0;
            }
        }
        // The extension forms of AND are moves and set no flags, so a caller cannot branch on the
        // flags after an AND emitted here.
        if (val == 0xffu) {
            tcg_out_ext8u(s, reg, reg);
            return;
        }
        if (val == 0xffffu) {
            tcg_out_ext16u(s, reg, reg);
            return;
        }
    }

    if (fits_s8(val)) {
        tcg_out_opc_reg(s, OPC_ARITH_EvIb + ext, op, reg);
        tcg_out8(s, uint8_t(val));
        return;
    }
    if (rexw == 0 || fits_s32(val)) {
        tcg_out_opc_reg(s, OPC_ARITH_EvIz + ext, op, reg);
        tcg_out32(s, uint32_t(val));
        return;
    }
    // A 64-bit operation has no immediate form for such a value; it has to be in a register before
    // this is called.
    tcg_abort();
}

void tcg_out_add_imm(TCGContext *s, int reg, int64_t val)
{
    // Adding zero emits nothing, so the flags cannot be relied on either way: INC and DEC are
    // allowed here too and do not set the carry.
    if (val != 0) {
        tcg_out_arith_imm(s, ARITH_ADD | ENC_REXW, reg, val, TCG_CARRY_FREE);
    }
}

void tcg_out_shift_imm(TCGContext *s, int op, int reg, int count)
{
    int ext = op & ~7;
    op &= 7;
    if (count == 1) {
        tcg_out_opc_reg(s, OPC_SHIFT_1 + ext, op, reg);
    } else {
        tcg_out_opc_reg(s, OPC_SHIFT_Ib + ext, op, reg);
        tcg_out8(s, uint8_t(count));
    }
}

void tcg_out_ext8u(TCGContext *s, int dest, int src)
{
    // ENC_BYTE_RM marks the source as a byte register, so numbers 4 to 7 get a REX prefix and name
    // the low bytes of RSP, RBP, RSI and RDI.
    tcg_out_opc_reg(s, OPC_MOVZBL | ENC_BYTE_RM, dest, src);
}

void tcg_out_ext8s(TCGContext *s, int dest, int src, int rexw)
{
    tcg_out_opc_reg(s, OPC_MOVSBL | ENC_BYTE_RM | rexw, dest, src);
}

void tcg_out_ext16u(TCGContext *s, int dest, int src)
{
    tcg_out_opc_reg(s, OPC_MOVZWL, dest, src);
}

void tcg_out_ext16s(TCGContext *s, int dest, int src, int rexw)
{
    tcg_out_opc_reg(s, OPC_MOVSWL | rexw, dest, src);
}

void tcg_out_ext32u(TCGContext *s, int dest, int src)
{
    // A 32-bit move clears the upper half, even onto the same register.
    tcg_out_opc_reg(s, OPC_MOVL_GvEv, dest, src);
}

void tcg_out_ext32s(TCGContext *s, int dest, int src)
{
    tcg_out_opc_reg(s, OPC_MOVSLQ, dest, src);
}

void tcg_out_rolw_8(TCGContext *s, int reg)
{
    // Rotating 16 bits by 8 swaps the two low bytes, 0x1234 becoming 0x3412, and leaves the bits
    // above them alone.
    tcg_out_shift_imm(s, SHIFT_ROL | ENC_66, reg, 8);
}

void tcg_out_bswap32(TCGContext *s, int reg)
{
    // The opcode byte holds the low three bits of the register, and passing reg as rm puts bit 3
    // into REX.B: R10 gives opcode + 2 behind prefix 0x41.
    tcg_out_legacy_opc(s, OPC_BSWAP + (reg & 7), 0, reg, 0);
}

void tcg_out_bswap64(TCGContext *s, int reg)
{
    tcg_out_legacy_opc(s, OPC_BSWAP + (reg & 7) + ENC_REXW, 0, reg, 0);
}

void tcg_out_push(TCGContext *s, int reg)
{
    // PUSH and POP work on 64 bits by default, so no ENC_REXW is needed.
    tcg_out_legacy_opc(s, OPC_PUSH_r32 + (reg & 7), 0, reg, 0);
}

void tcg_out_pop(TCGContext *s, int reg)
{
    tcg_out_legacy_opc(s, OPC_POP_r32 + (reg & 7), 0, reg, 0);
}

// ---------------------------------------------------------------------------
// Branches, calls, nops.

void tcg_out_jump_label(TCGContext *s, int cc, TCGLabel *l, TCGJumpSize size)
{
    if (l->has_value) {
        // d counts from the start of the instruction but the CPU counts from its end, so its
        // length comes off: 2 for the short forms, 5 for a long JMP, 6 for a long Jcc. A jump to
        // itself has d = 0 and stores -2.
        intptr_t d = intptr_t(l->u.value) - intptr_t(s->code_cursor);
        if (fits_s8(d - 2)) {
            tcg_out8(s, uint8_t(cc == JCC_ALWAYS ? OPC_JMP_short : OPC_JCC_short + cc));
            tcg_out8(s, uint8_t(d - 2));
            return;
        }
        if (size == TCG_JUMP_SHORT_ONLY) {
            tcg_abort();
        }
        if (cc == JCC_ALWAYS) {
            tcg_out8(s, OPC_JMP_long);
            tcg_out32(s, uint32_t(d - 5));
        } else {
            tcg_out_legacy_opc(s, OPC_JCC_long + cc, 0, 0, 0);
            tcg_out32(s, uint32_t(d - 6));
        }
        return;
    }
    if (size == TCG_JUMP_SHORT_ONLY) {
        tcg_out8(s, uint8_t(cc == JCC_ALWAYS ? OPC_JMP_short : OPC_JCC_short + cc));
        // The instruction ends one byte past the field's address, hence the addend -1; the 32-bit
        // field below uses -4 likewise. With TCG_JUMP_SHORT_ONLY the label must end up within
        // reach, as the patcher aborts otherwise.
        tcg_add_reloc(s, s->code_cursor, R_386_PC8, l, -1);
        s->code_cursor += 1;
        return;
    }
    if (cc == JCC_ALWAYS) {
        tcg_out8(s, OPC_JMP_long);
    } else {
        tcg_out_legacy_opc(s, OPC_JCC_long + cc, 0, 0, 0);
    }
    tcg_add_reloc(s, s->code_cursor, R_386_PC32, l, -4);
    s->code_cursor += 4;
}

void tcg_out_branch_abs(TCGContext *s, TCGBranchKind kind, const void *target)
{
    // CALL and JMP with a 32-bit displacement are both 5 bytes long.
    intptr_t d = intptr_t(target) - intptr_t(s->code_cursor) - 5;
    if (fits_s32(d)) {
        tcg_out8(s, kind == TCG_BRANCH_CALL ? OPC_CALL_Jz : OPC_JMP_long);
        tcg_out32(s, uint32_t(d));
        return;
    }
    // Out of rel32 range: an indirect branch through a pooled address.
    tcg_out8(s, OPC_GRP5);
    // These ModRM bytes select /2 (CALL) and /4 (JMP) with a RIP-relative operand. The entry is
    // added while the cursor still stands at the displacement, so it records the right field.
    tcg_out8(s, kind == TCG_BRANCH_CALL ? 0x15 : 0x25);
    const_pool_add(s, uint64_t(uintptr_t(target)), R_386_PC32, s->code_cursor, -4);
    tcg_out32(s, 0);
}

void tcg_out_call(TCGContext *s, const void *target)
{
    tcg_out_branch_abs(s, TCG_BRANCH_CALL, target);
}

void tcg_out_jump_abs(TCGContext *s, const void *target)
{
    tcg_out_branch_abs(s, TCG_BRANCH_JUMP, target);
}

void tcg_out_nops(TCGContext *s, int n)
{
    // Operand-size prefixes stretch one NOP to n bytes, so it executes as a single instruction.
    // The CPU rejects instructions over 15 bytes, which bounds n.
    assert(n >= 1);
    for (int i = 1; i < n; i++) {
        tcg_out8(s, 0x66);
    }
    tcg_out8(s, 0x90);
}

void tcg_fill_nops(uint8_t *p, size_t count)
{
    memset(p, 0x90, count);
}

// ---------------------------------------------------------------------------
// Relocations and the constant pool.

void tcg_patch_reloc(void *field, int kind, intptr_t value, intptr_t addend)
{
    value += addend;
    switch (kind) {
    case R_386_PC32:
        // With the field at 0x1000, target 0x1100 and addend -4 the stored value is 0xfc; counted
        // from the end of the field, 0x1004, it reaches 0x1100.
        value -= intptr_t(field);
        if (!fits_s32(value)) {
            tcg_abort();
        }
        tcg_patch32(field, uint32_t(value));
        return;
    case R_386_32:
        tcg_patch32(field, uint32_t(value));
        return;
    case R_386_PC8:
        value -= intptr_t(field);
        if (!fits_s8(value)) {
            tcg_abort();
        }
        tcg_patch8(field, uint8_t(value));
        return;
    default:
        tcg_abort();
    }
}

namespace {

// Larger word counts first, then larger data (byte order), so that equal
// constants end up next to each other and share one copy.
int const_pool_cmp(const ConstPoolEntry *a, const ConstPoolEntry *b)
{
    if (a->nlong != b->nlong) {
        return a->nlong > b->nlong ? 1 : -1;
    }
    return memcmp(a->data, b->data, size_t(a->nlong) * 8);
}

}  // namespace

// Queues a constant and the field that will refer to it; nothing is written to the code yet. Equal
// constants still get an entry each, since each field needs patching. Entries come from the
// context's arena and are not freed one by one.
void const_pool_add(TCGContext *s, uint64_t value, int kind, void *field, intptr_t addend)
{
    auto *n = static_cast<ConstPoolEntry *>(tcg_arena_alloc(s, sizeof(ConstPoolEntry)));
    n->next = nullptr;
    n->field = field;
    n->addend = addend;
    n->kind = kind;
    n->nlong = 1;
    n->data[0] = value;

    // The new entry goes before the first one that is not larger than it.
    ConstPoolEntry **pp = &s->const_pool;
    while (*pp && const_pool_cmp(*pp, n) > 0) {
        pp = &(*pp)->next;
    }
    n->next = *pp;
    *pp = n;
}

bool tcg_out_const_pool(TCGContext *s)
{
    ConstPoolEntry *p = s->const_pool;
    if (!p) {
        return true;
    }

    // The first entry has the largest word count, so aligning for it serves the smaller ones
    // behind it too, provided the word counts are powers of two.
    size_t align = size_t(p->nlong) * 8;
    uint8_t *a = reinterpret_cast<uint8_t *>(ROUND_UP(uintptr_t(s->code_cursor), align));
    tcg_fill_nops(s->code_cursor, size_t(a - s->code_cursor));
    s->code_gen_data = a;

    const ConstPoolEntry *prev = nullptr;
    uint8_t *copy = nullptr;
    for (; p; p = p->next) {
        size_t bytes = size_t(p->nlong) * 8;
        // Equal constants are neighbours in the sorted list, so comparing with the last one
        // written is enough: entries 7, 7 and 5 take 16 bytes, and both sevens are patched to the
        // same copy.
        if (!prev || prev->nlong != p->nlong || memcmp(prev->data, p->data, bytes) != 0) {
            // Tested before the copy, so data may run past the mark by one entry and the buffer
            // needs that much room behind it. On failure the cursor has not moved, but some fields
            // may already be patched.
            if (a > s->code_gen_highwater) {
                return false;
            }
            memcpy(a, p->data, bytes);
            copy = a;
            a += bytes;
            prev = p;
        }
        tcg_patch_reloc(p->field, p->kind, intptr_t(copy), p->addend);
    }
    s->code_cursor = a;
    return true;
}
