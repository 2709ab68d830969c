// The x86-64 instruction encoder: operation-code words with their encoding
// flags, legacy and VEX prefixes, memory operands, the common instruction
// forms, branches, the constant pool and relocation patching.
//
// Every emitter appends one instruction at the current context's
// code_cursor.  Register numbers are those of "tcg/i386/tcg-target.h"; a
// negative base or index register means "none".
#pragma once

#include "util/osdep.h"

#include "tcg/i386/tcg-target.h"
#include "tcg/tcg.h"

// An operation code: the opcode byte in bits 0-7, encoding flags above.
inline constexpr int ENC_0F = 0x100;        // escape 0x0F; VEX map 0F
inline constexpr int ENC_0F38 = 0x200;      // escape 0x0F 0x38; VEX map 0F38
inline constexpr int ENC_66 = 0x400;        // operand-size prefix; VEX pp = 1
inline constexpr int ENC_67 = 0x800;        // address-size prefix
inline constexpr int ENC_REXW = 0x1000;     // REX.W; VEX.W
inline constexpr int ENC_BYTE_REG = 0x2000; // ModRM.reg is a byte register (REX for 4-7)
inline constexpr int ENC_BYTE_RM = 0x4000;  // ModRM.rm is a byte register (REX for 4-7)
inline constexpr int ENC_GS = 0x8000;       // segment prefix 0x65
inline constexpr int ENC_0F3A = 0x10000;    // escape 0x0F 0x3A; VEX map 0F3A
inline constexpr int ENC_F3 = 0x20000;      // prefix 0xF3; VEX pp = 2
inline constexpr int ENC_F2 = 0x40000;      // prefix 0xF2 (without ENC_F3); VEX pp = 3
inline constexpr int ENC_VEXL = 0x80000;    // VEX.L = 1: 256-bit

// Vector integer operations shared by the vector ops and the inline SSE
// arithmetic (66-prefixed; the VEX forms take the same encodings).
inline constexpr int P66_0F = ENC_66 | ENC_0F;
inline constexpr int P66_0F38 = ENC_66 | ENC_0F38;
inline constexpr int OPC_PADDD = 0xfe | P66_0F;
inline constexpr int OPC_PADDQ = 0xd4 | P66_0F;
inline constexpr int OPC_PCMPEQD = 0x76 | P66_0F;
inline constexpr int OPC_PCMPEQQ = 0x29 | P66_0F38;
inline constexpr int OPC_PCMPGTD = 0x66 | P66_0F;
inline constexpr int OPC_PCMPGTQ = 0x37 | P66_0F38;
inline constexpr int OPC_POR = 0xeb | P66_0F;
inline constexpr int OPC_PXOR = 0xef | P66_0F;
inline constexpr int OPC_SHIFTD_Ib = 0x72 | P66_0F;
inline constexpr int OPC_SHIFTQ_Ib = 0x73 | P66_0F;

// Opcodes used by the backend.
inline constexpr int OPC_ARITH_EvIz = 0x81;
inline constexpr int OPC_ARITH_EvIb = 0x83;
inline constexpr int OPC_ARITH_GvEv = 0x03;  // plus (/digit << 3)
inline constexpr int OPC_ANDN = 0xf2 | ENC_0F38;
inline constexpr int OPC_ADD_GvEv = OPC_ARITH_GvEv | (0 << 3);
inline constexpr int OPC_AND_GvEv = OPC_ARITH_GvEv | (4 << 3);
inline constexpr int OPC_BSF = 0xbc | ENC_0F;
inline constexpr int OPC_BSR = 0xbd | ENC_0F;
inline constexpr int OPC_BSWAP = 0xc8 | ENC_0F;
inline constexpr int OPC_CALL_Jz = 0xe8;
inline constexpr int OPC_CMOVCC = 0x40 | ENC_0F;  // plus the condition nibble
inline constexpr int OPC_CMP_GvEv = OPC_ARITH_GvEv | (7 << 3);
inline constexpr int OPC_IMUL_GvEv = 0xaf | ENC_0F;
inline constexpr int OPC_IMUL_GvEvIb = 0x6b;
inline constexpr int OPC_IMUL_GvEvIz = 0x69;
inline constexpr int OPC_JCC_long = 0x80 | ENC_0F;  // plus the condition nibble
inline constexpr int OPC_JCC_short = 0x70;          // plus the condition nibble
inline constexpr int OPC_JMP_long = 0xe9;
inline constexpr int OPC_JMP_short = 0xeb;
inline constexpr int OPC_LEA = 0x8d;
inline constexpr int OPC_LZCNT = 0xbd | ENC_0F | ENC_F3;
// Operand order in the names follows the x86 manual: Ev is ModRM.rm.
inline constexpr int OPC_MOVB_EvGv = 0x88;
inline constexpr int OPC_MOVL_EvGv = 0x89;
inline constexpr int OPC_MOVL_GvEv = 0x8b;
inline constexpr int OPC_MOVB_EvIz = 0xc6;
inline constexpr int OPC_MOVL_EvIz = 0xc7;
inline constexpr int OPC_MOVL_Iv = 0xb8;  // plus the register's low bits
inline constexpr int OPC_MOVBE_GyMy = 0xf0 | ENC_0F38;
inline constexpr int OPC_MOVBE_MyGy = 0xf1 | ENC_0F38;
inline constexpr int OPC_MOVD_VyEy = 0x6e | ENC_0F | ENC_66;
inline constexpr int OPC_MOVD_EyVy = 0x7e | ENC_0F | ENC_66;
inline constexpr int OPC_MOVDQA_VxWx = 0x6f | ENC_0F | ENC_66;
inline constexpr int OPC_MOVDQU_VxWx = 0x6f | ENC_0F | ENC_F3;
inline constexpr int OPC_MOVDQU_WxVx = 0x7f | ENC_0F | ENC_F3;
inline constexpr int OPC_MOVQ_VqWq = 0x7e | ENC_0F | ENC_F3;
inline constexpr int OPC_MOVQ_WqVq = 0xd6 | ENC_0F | ENC_66;
inline constexpr int OPC_MOVSBL = 0xbe | ENC_0F;
inline constexpr int OPC_MOVSWL = 0xbf | ENC_0F;
inline constexpr int OPC_MOVSLQ = 0x63 | ENC_REXW;
inline constexpr int OPC_MOVZBL = 0xb6 | ENC_0F;
inline constexpr int OPC_MOVZWL = 0xb7 | ENC_0F;
inline constexpr int OPC_POP_r32 = 0x58;
inline constexpr int OPC_POPCNT = 0xb8 | ENC_0F | ENC_F3;
inline constexpr int OPC_PUSH_r32 = 0x50;
inline constexpr int OPC_RET = 0xc3;
inline constexpr int OPC_SETCC = 0x90 | ENC_0F | ENC_BYTE_RM;  // plus the condition nibble
inline constexpr int OPC_SHIFT_1 = 0xd1;
inline constexpr int OPC_SHIFT_Ib = 0xc1;
inline constexpr int OPC_SHIFT_cl = 0xd3;
inline constexpr int OPC_SARX = 0xf7 | ENC_0F38 | ENC_F3;
inline constexpr int OPC_SHLX = 0xf7 | ENC_0F38 | ENC_66;
inline constexpr int OPC_SHRX = 0xf7 | ENC_0F38 | ENC_F2;
inline constexpr int OPC_TESTL = 0x85;
inline constexpr int OPC_TZCNT = 0xbc | ENC_0F | ENC_F3;
inline constexpr int OPC_VZEROUPPER = 0x77 | ENC_0F;

inline constexpr int OPC_GRP3_Ev = 0xf7;
inline constexpr int OPC_GRP5 = 0xff;

// Group-1 arithmetic /digits.
inline constexpr int ARITH_ADD = 0;
inline constexpr int ARITH_OR = 1;
inline constexpr int ARITH_ADC = 2;
inline constexpr int ARITH_SBB = 3;
inline constexpr int ARITH_AND = 4;
inline constexpr int ARITH_SUB = 5;
inline constexpr int ARITH_XOR = 6;
inline constexpr int ARITH_CMP = 7;

// Shift-group /digits.
inline constexpr int SHIFT_ROL = 0;
inline constexpr int SHIFT_ROR = 1;
inline constexpr int SHIFT_SHL = 4;
inline constexpr int SHIFT_SHR = 5;
inline constexpr int SHIFT_SAR = 7;

// Group-3 /digits (0xF7).
inline constexpr int EXT3_NOT = 2;
inline constexpr int EXT3_NEG = 3;
inline constexpr int EXT3_MUL = 4;
inline constexpr int EXT3_IMUL = 5;
inline constexpr int EXT3_DIV = 6;
inline constexpr int EXT3_IDIV = 7;

// Group-5 /digits (0xFF).
inline constexpr int EXT5_INC_Ev = 0;
inline constexpr int EXT5_DEC_Ev = 1;
inline constexpr int EXT5_CALLN_Ev = 2;
inline constexpr int EXT5_JMPN_Ev = 4;

// x86 condition nibbles of Jcc, SETcc and CMOVcc.
inline constexpr int JCC_JO = 0x0;
inline constexpr int JCC_JNO = 0x1;
inline constexpr int JCC_JB = 0x2;
inline constexpr int JCC_JAE = 0x3;
inline constexpr int JCC_JE = 0x4;
inline constexpr int JCC_JNE = 0x5;
inline constexpr int JCC_JBE = 0x6;
inline constexpr int JCC_JA = 0x7;
inline constexpr int JCC_JS = 0x8;
inline constexpr int JCC_JNS = 0x9;
inline constexpr int JCC_JP = 0xa;
inline constexpr int JCC_JNP = 0xb;
inline constexpr int JCC_JL = 0xc;
inline constexpr int JCC_JGE = 0xd;
inline constexpr int JCC_JLE = 0xe;
inline constexpr int JCC_JG = 0xf;
inline constexpr int JCC_ALWAYS = -1;  // unconditional jump

// Relocation kinds, numbered as in the i386 ELF psABI.
inline constexpr int R_386_32 = 1;    // 32-bit field: target + addend
inline constexpr int R_386_PC32 = 2;  // 32-bit field: target + addend - field address
inline constexpr int R_386_PC8 = 23;  // 8-bit field: target + addend - field address

// A constant placed after the block's code, with the field that points at
// it.  Entries of one block come from its arena.
struct ConstPoolEntry {
    ConstPoolEntry *next;
    void *field;  // the 32-bit field to patch with the constant's address
    intptr_t addend;
    int kind;     // relocation kind of the field
    int nlong;    // 64-bit words of data
    uint64_t data[1];
};

// Prefixes, REX and opcode for ModRM.reg r, ModRM.rm / base rm and index x
// (0 for a missing base or index).
void tcg_out_legacy_opc(TCGContext *s, int opc, int r, int rm, int x);
// The same with a register-direct ModRM.
void tcg_out_opc_reg(TCGContext *s, int opc, int r, int rm);
// VEX prefix and opcode; v is the second source (VEX.vvvv), 0 when unused.
void tcg_out_vex_opc(TCGContext *s, int opc, int r, int v, int rm, int index);
void tcg_out_vex_opc_reg(TCGContext *s, int opc, int r, int v, int rm);
// ModRM, SIB and displacement.  With neither base nor index the operand is
// the absolute address offset, RIP-relative when it is within +-2 GiB (rm
// is then -1 - n for an instruction that ends n immediate bytes after the
// displacement), else 32-bit absolute.
void tcg_out_sib_offset(TCGContext *s, int r, int rm, int index, int shift, intptr_t offset);
void tcg_out_opc_mem(TCGContext *s, int opc, int r, int base, int index, int shift, intptr_t offset);
void tcg_out_vex_opc_mem(TCGContext *s, int opc, int r, int v, int base, int index, int shift,
                         intptr_t offset);
// VEX form with a RIP-relative operand whose displacement is left 0 for a
// constant-pool entry to patch.
void tcg_out_vex_opc_pool(TCGContext *s, int opc, int r);

static inline void tcg_out_modrm_offset(TCGContext *s, int opc, int r, int base, intptr_t offset)
{
    tcg_out_opc_mem(s, opc, r, base, -1, 0, offset);
}

// op is an ARITH_* /digit, possibly with ENC_REXW or ENC_66 above it.
void tcg_out_arith_reg(TCGContext *s, int op, int dest, int src);
// keep_carry forbids the INC/DEC forms, which leave CF unchanged.
enum TCGKeepCarry : bool { TCG_CARRY_FREE = false, TCG_CARRY_KEEP = true };
void tcg_out_arith_imm(TCGContext *s, int op, int reg, int64_t val, TCGKeepCarry keep_carry);
// 64-bit ADD of a constant; nothing for 0.
void tcg_out_add_imm(TCGContext *s, int reg, int64_t val);
// op is a SHIFT_* /digit, possibly with ENC_REXW or ENC_66 above it.
void tcg_out_shift_imm(TCGContext *s, int op, int reg, int count);

void tcg_out_ext8u(TCGContext *s, int dest, int src);
void tcg_out_ext8s(TCGContext *s, int dest, int src, int rexw);
void tcg_out_ext16u(TCGContext *s, int dest, int src);
void tcg_out_ext16s(TCGContext *s, int dest, int src, int rexw);
void tcg_out_ext32u(TCGContext *s, int dest, int src);
void tcg_out_ext32s(TCGContext *s, int dest, int src);
void tcg_out_rolw_8(TCGContext *s, int reg);
void tcg_out_bswap32(TCGContext *s, int reg);
void tcg_out_bswap64(TCGContext *s, int reg);
void tcg_out_push(TCGContext *s, int reg);
void tcg_out_pop(TCGContext *s, int reg);

// A jump to a label; cc is a JCC_* nibble or JCC_ALWAYS.
enum TCGJumpSize : bool { TCG_JUMP_ANY = false, TCG_JUMP_SHORT_ONLY = true };
void tcg_out_jump_label(TCGContext *s, int cc, TCGLabel *l, TCGJumpSize size);
// A call or jump to a host address: rel32 when in range, else through a
// constant-pool entry.
enum TCGBranchKind : bool { TCG_BRANCH_JUMP = false, TCG_BRANCH_CALL = true };
void tcg_out_branch_abs(TCGContext *s, TCGBranchKind kind, const void *target);
void tcg_out_jump_abs(TCGContext *s, const void *target);
// One nop instruction of n bytes.
void tcg_out_nops(TCGContext *s, int n);
void tcg_fill_nops(uint8_t *p, size_t count);

// Vector side (tcg/i386/tcg-target-vec.cc).  Broadcasts element 0 of
// vector register a into every element of r.
void tcg_out_dup_vec(TCGContext *s, TCGType type, unsigned vece, TCGReg r, TCGReg a);
// Loads a 64-bit pattern, replicated over the register, into vector
// register r: 0 and all ones without memory, others from the constant pool.
void tcg_out_vec_const(TCGContext *s, TCGType type, TCGReg r, uint64_t value);

// Queues a one-word constant whose address goes into the field.
void const_pool_add(TCGContext *s, uint64_t value, int kind, void *field, intptr_t addend);
// Resolves one relocation; an out-of-range value is a fatal error.
void tcg_patch_reloc(void *field, int kind, intptr_t value, intptr_t addend);

// The epilogue entry that returns RAX as set; code_gen_epilogue (which
// returns 0) lies right before it.  Written once by the prologue at start-up.
extern const uint8_t *tcg_epilogue_return_addr;
