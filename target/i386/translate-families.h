// The x86 decoder's dispatch interface: one entry point per instruction
// family, and the operand emitters that several families share.
//
// x86_decode_insn reads the prefixes and the opcode, then hands the
// instruction to its family.  The opcode value b runs from 0x000 to 0x1FF:
// one-byte opcodes are 0x00-0xFF, the 0F escape adds 0x100 (a VEX prefix of
// map 1 gives the same values).  Each family reads its own ModR/M byte,
// displacement and immediates after the opcode.
//
// A family returns false when it refuses the encoding as unknown; the
// decoder then raises #UD at the instruction start (and logs the bytes under
// "unimp").  A family that refuses an encoding as illegal (a feature gate,
// LOCK where it is refused, a register operand where memory is required)
// raises #UD itself through gen_raise_ud and returns true.
#pragma once

#include <cstdint>

#include "target/i386/cpu.h"
#include "tcg/tcg.h"

struct CPUState;
struct X86DisasContext;

// Translates the one instruction at s->base.pc_next; returns the linear
// address of the byte after it (after an exception raised while decoding,
// the address reached so far).
uint32_t x86_decode_insn(X86DisasContext *s, CPUState *cpu);

// ---------------------------------------------------------------------------
// Families, by opcode value b.

// ALU group, INC/DEC, TEST, group 3, multiplies, sign extensions, decimal
// adjust, XADD, CMPXCHG, CMPXCHG8B.
bool disas_arith(X86DisasContext *s, CPUX86State *env, int b);
// Moves, exchanges, segment loads, stack, flag instructions, CMOVcc, SETcc,
// BOUND, XLAT, SALC and the NOP family.
bool disas_datamov(X86DisasContext *s, CPUX86State *env, int b);
// Group 2 shifts and rotates, SHLD/SHRD, bit tests, bit scans, POPCNT, BSWAP.
bool disas_shift_bit(X86DisasContext *s, CPUX86State *env, int b);
// String instructions and port I/O.
bool disas_string_io(X86DisasContext *s, CPUX86State *env, int b);
// Jumps, calls, returns, loops, software interrupts, HLT, SYSENTER/SYSEXIT.
bool disas_control(X86DisasContext *s, CPUX86State *env, int b);
// Descriptor tables, control/debug registers, MSRs, CPUID, ARPL, LAR/LSL,
// group 15 and the other system instructions.
bool disas_system(X86DisasContext *s, CPUX86State *env, int b);
// The x87 instructions D8-DF and FWAIT (9B).
bool disas_x87(X86DisasContext *s, CPUX86State *env, int b);
// MMX, SSE to SSE4.2, SSE4a, 3DNow!, AES and PCLMULQDQ: 0F 0E, 0F, 10-17,
// 28-2F, 38, 3A, 50-7F (without 7A, 7B), C2, C4-C6, D0-FE, and the VEX
// maps 2 and 3 (b = 0x138, 0x13A).
bool disas_sse(X86DisasContext *s, CPUX86State *env, int b);
// The general-register instructions of the 0F 38 / 0F 3A maps (MOVBE,
// CRC32, BMI1, BMI2, ADX), recognised by disas_sse: b is 0x138 or 0x13A,
// b3 the third opcode byte, already fetched.
bool disas_sse_integer(X86DisasContext *s, CPUX86State *env, int b, int b3);

// Group 5 (FF): the decoder has read the ModR/M byte and calls one of
// these by its reg field, the operand still to be decoded from modrm:
// INC, DEC (reg 0, 1); CALL, CALL far, JMP, JMP far (reg 2 to 5); PUSH
// (reg 6).  Reg 7 is unknown.
bool disas_group5_incdec(X86DisasContext *s, CPUX86State *env, int modrm);
bool disas_group5_branch(X86DisasContext *s, CPUX86State *env, int modrm);
bool disas_group5_push(X86DisasContext *s, CPUX86State *env, int modrm);

// ---------------------------------------------------------------------------
// Shared emitters of the integer families.

// Destination "register" number that stands for the memory operand at
// scratch_a0.
inline constexpr int X86_OPERAND_MEM = 16;

// Operation 0-7 of the ALU group (ADD, OR, ADC, SBB, AND, SUB, XOR, CMP) at
// size on the destination (register 0-7 or X86_OPERAND_MEM); the second
// operand is in scratch_t1.  Honours LOCK on memory; raises #UD for LOCK
// with a register destination (except CMP, which ignores it).
void x86_emit_alu(X86DisasContext *s, int op, MemOp size, int dest);
// INC (dir = +1) or DEC (dir = -1) of the destination at size.
void x86_emit_incdec(X86DisasContext *s, MemOp size, int dest, int dir);

// Stack: push value at the operand size (the store comes before ESP moves).
void x86_emit_push(X86DisasContext *s, TCGv_i32 value);
// scratch_t0 = the operand-size value at SS:ESP (address in scratch_a0);
// ESP unchanged.  Returns the operand size.
MemOp x86_emit_pop_load(X86DisasContext *s);
// ESP += the byte count of size, at the stack size.
void x86_emit_pop_commit(X86DisasContext *s, MemOp size);
// scratch_a0 = SS:ESP at the stack size.
void x86_emit_stack_address(X86DisasContext *s);
// ESP += addend at the stack size.
void x86_emit_stack_adjust(X86DisasContext *s, int32_t addend);

// Segment registers (0-5 = ES CS SS DS FS GS).
// scratch_t0 = the selector, zero-extended.
void x86_emit_load_selector(X86DisasContext *s, int seg);
// Real-mode/VM86 load from scratch_t0: selector and base = selector << 4.
void x86_emit_seg_load_real(X86DisasContext *s, int seg);
// Loads the segment register from scratch_t0 by the mode's rules; sets
// is_jmp = DISAS_TOO_MANY when the block must end after the instruction
// (the caller then stores EIP and ends the block).
void x86_emit_seg_load(X86DisasContext *s, int seg);
