// The x86 translator's shared interior: the per-block decoder context, the
// code-generator globals and per-block scratch values, and the generators
// that every instruction family uses (block exits and exceptions, code
// fetch and ModR/M operands, lazy condition codes and conditions).
//
// Conventions:
// - Every routine that emits code takes the decoder context first.
// - Sizes are MemOp size codes: MO_8, MO_16, MO_32 (MO_SIGN may be added
//   where a load sign-extends).
// - Register numbers 0-7 are EAX..EDI; at 8-bit size 4-7 are AH CH DH BH.
//   X86_OPERAND_MEM (16, translate-families.h) stands for "no register":
//   the value is in scratch_t0 or goes to memory at scratch_a0.
// - Segment numbers 0-5 are ES CS SS DS FS GS (R_ES .. R_GS).
// - Guest-width values are 32 bits: guest values are TCGv_i32.
//
//   frame, block exits, exceptions      translate.cc
//   code fetch, operands, addresses     modrm.cc
//   lazy condition codes, conditions    translate-cc.cc
#pragma once

#include "util/osdep.h"

#include <csetjmp>

#include "exec/translator.h"
#include "target/i386/cc-op.h"
#include "target/i386/cpu.h"
#include "target/i386/translate.h"
#include "tcg/tcg-op.h"

// ---------------------------------------------------------------------------
// The decoder context.

// Prefix bits of the current instruction (X86DisasContext::prefixes).
inline constexpr int PFX_REP = 0x1;
inline constexpr int PFX_REPNE = 0x2;
inline constexpr int PFX_LOCK = 0x4;
inline constexpr int PFX_OPSIZE = 0x8;
inline constexpr int PFX_ADSIZE = 0x10;
inline constexpr int PFX_VEX = 0x20;

// Block flags that are not hidden flags: EFLAGS TF, IOPL, RF, VM and AC in
// their EFLAGS positions are part of a block's key.
inline constexpr uint32_t X86_TB_FLAGS_EFLAGS_MASK =
    X86_EFLAGS_TF | X86_EFLAGS_IOPL | X86_EFLAGS_RF | X86_EFLAGS_VM | X86_EFLAGS_AC;
static_assert(X86_TB_FLAGS_EFLAGS_MASK == 0x73100);

// An impossible size code or register number inside the translator: the
// decoder never produces one, so this is an internal error.
#define x86_translate_fatal()                                                             \
    do {                                                                                  \
        fprintf(stderr, "%s:%d: tcg fatal error\n", "target/i386/translate", __LINE__);   \
        abort();                                                                          \
    } while (0)

struct X86DisasContext {
    DisasContextBase base;

    // The current instruction.
    int override_seg;   // R_ES .. R_GS, -1 for none
    int prefixes;       // PFX_*
    MemOp addr_size;    // MO_16 or MO_32
    MemOp op_size;      // MO_16 or MO_32 (MO_8 is chosen per opcode)
    uint32_t insn_start; // linear address of its first byte
    uint32_t decode_pc;  // linear address of the next byte to fetch

    // The block.
    uint32_t cs_base;
    int pe;      // protected mode
    int code32;  // 32-bit code segment
    int vex_l;   // VEX.L, 0 without VEX
    int vex_v;   // VEX register number, 0 without VEX
    int stack32; // 32-bit stack segment
    // The kind the lazy values hold here, as far as translation knows
    // (CC_OP_DYNAMIC: only the run-time cc_op knows); cc_op_pending: the
    // run-time cc_op does not hold it yet.
    CcOp cc_op;
    bool cc_op_pending;
    int addseg; // segment bases of DS, ES and SS must be added
    int vm86;
    int cpl;
    int iopl;
    int tf; // EFLAGS.TF at block start
    // Direct jumps may chain to the next block.
    int chain_jumps;
    // Repeated string instructions test the count again after each element.
    int rep_zero_check;
    int mmu_idx;
    // The block's flags, following every hidden flag that generated code
    // has set or cleared so far in the block.
    uint64_t tb_flags;
    // Added to the displacement of ESP-based memory operands while a POP to
    // memory is translated.
    int esp_pop_adjust;
    // The CPU's feature words the decoder gates instructions on.
    uint32_t feat_1_edx;
    uint32_t feat_1_ecx;
    uint32_t feat_ext_edx;
    uint32_t feat_ext_ecx;
    uint32_t feat_7_ebx;
    uint32_t feat_xsave;
    // Where an instruction longer than 15 bytes is abandoned: the decoder
    // sets it up per instruction, consume_insn_bytes long-jumps to it.
    std::jmp_buf too_long_exit;

    // The CPU being translated for (code fetch, logging).
    CPUX86State *env;
};

// ---------------------------------------------------------------------------
// Code-generator values.
//
// The globals are made once by tcg_x86_init on the initial context, before
// any translating thread copies it; the scratch values are made anew at
// the start of every block, always in the same order, so one handle names
// the same value in every thread's context.

// "cc_op", "cc_dst", "cc_src", "cc_src2".
extern TCGv_i32 cpu_cc_op;
extern TCGv_i32 cpu_cc_dst;
extern TCGv_i32 cpu_cc_src;
extern TCGv_i32 cpu_cc_src2;
// "eax" .. "edi".
extern TCGv_i32 cpu_regs[CPU_NB_REGS];
// "es_base" .. "gs_base".
extern TCGv_i32 cpu_seg_base[X86_NB_SEGS];
// "bnd0_lb", "bnd0_ub" .. "bnd3_ub".
extern TCGv_i64 cpu_bndl[4];
extern TCGv_i64 cpu_bndu[4];

// Per-block scratch values.  t0 and t1 are the two operand values, a0 the
// effective address, t2 and t3 general scratch; i32 and i32b helper
// arguments and results; ptr0 and ptr1 pointers into the CPU state.
extern thread_local TCGv_i32 scratch_t0;
extern thread_local TCGv_i32 scratch_t1;
extern thread_local TCGv_i32 scratch_a0;
extern thread_local TCGv_i32 scratch_t2;
extern thread_local TCGv_i32 scratch_t3;
extern thread_local TCGv_i32 scratch_i32;
extern thread_local TCGv_i32 scratch_i32b;
extern thread_local TCGv_i64 scratch_i64;
extern thread_local TCGv_ptr scratch_ptr0;
extern thread_local TCGv_ptr scratch_ptr1;
// The left operand of the last SUB-kind operation; a local temp, so it
// keeps its value across branches inside the block.  Never stored in the
// CPU state.
extern thread_local TCGv_i32 cc_minuend;

// ---------------------------------------------------------------------------
// Block exits, EIP, exceptions (translate.cc).

// Writes a pending lazy-flags kind to the run-time cc_op.  Needed before
// every helper that reads cc_op and every helper that leaves the block
// without restoring the state from the instruction-start record; guest
// memory accesses need none.
void flush_cc_op(X86DisasContext *s);

// eip = value.
void gen_set_eip_imm(X86DisasContext *s, uint32_t eip);
void gen_set_eip(X86DisasContext *s, TCGv_i32 eip);

// Raises the exception `vector` at `eip` (an offset from the CS base);
// the block ends there (DISAS_NORETURN).
void gen_raise(X86DisasContext *s, int vector, uint32_t eip);
// #UD at the current instruction's start.
void gen_raise_ud(X86DisasContext *s);
// #UD at the instruction start; with the "unimp" log item on, also logs
// "ILLOPC: <address>:" and every byte fetched for the instruction.
void gen_raise_ud_logged(X86DisasContext *s);
// INT n / INT3 style: raise_interrupt(vector, next_eip - eip) at eip.
void gen_raise_soft_int(X86DisasContext *s, int vector, uint32_t eip, uint32_t next_eip);
// Leaves the execution loop with the debug exit at eip.
void gen_raise_debug(X86DisasContext *s, uint32_t eip);

// hflags |= mask / hflags &= ~mask in the state, emitted only when
// tb_flags says it changes anything; tb_flags follows.
void gen_hflag_set(X86DisasContext *s, uint32_t mask);
void gen_hflag_clear(X86DisasContext *s, uint32_t mask);

// At a legacy branch: resets the bound registers through bnd_jmp when MPX is
// enabled and in use and no F2 prefix is present.
void gen_bnd_branch(X86DisasContext *s);

// Privilege check of a port access whose port is in scratch_t0 (I/O
// permission bitmap when CPL > IOPL or in VM86 mode; SVM I/O intercept
// inside a guest).  eip is the instruction's offset.
void gen_io_check(X86DisasContext *s, MemOp size, uint32_t eip, uint32_t intercept_bits);
// value = in(port) / out(port, value) at size.
void gen_port_in(X86DisasContext *s, MemOp size, TCGv_i32 value, TCGv_i32 port);
void gen_port_out(X86DisasContext *s, MemOp size, TCGv_i32 port, TCGv_i32 value);

// Ends the block with a jump to the constant eip through exit slot `slot`
// (0 or 1): chained when the target lies on the page of the block start or
// of the current instruction, else a lookup of the next block.  Only when
// chain_jumps is set.
void gen_chain_jump(X86DisasContext *s, int slot, uint32_t eip);
// The chained jump of the instruction families: flushes the kind, makes it
// CC_OP_DYNAMIC, and leaves through `slot` when chain_jumps is set, else
// stores eip and ends the block with gen_block_end.
void emit_jump_to(X86DisasContext *s, uint32_t eip, int slot);
// emit_jump_to through slot 0.
void emit_jump(X86DisasContext *s, uint32_t eip);

// Block ends after eip has been stored: plain (most system instructions);
// starting an interrupt shadow (MOV SS, POP SS, STI); looking the next block
// up directly (indirect jumps, calls, returns).
void gen_block_end(X86DisasContext *s);
void gen_block_end_shadow(X86DisasContext *s);
void gen_block_end_lookup(X86DisasContext *s);

// ---------------------------------------------------------------------------
// Code fetch and operands (modrm.cc).

// Returns the linear address of the next instruction byte and advances
// decode_pc by n; an instruction that would pass 15 bytes leaves through
// too_long_exit (after touching the page of its last byte, so that a page
// fault there wins).
uint32_t consume_insn_bytes(X86DisasContext *s, int n);
// Little-endian code fetch through the code-fetch path.
uint32_t fetch_u8(X86DisasContext *s);
uint32_t fetch_u16(X86DisasContext *s);
int32_t fetch_s16(X86DisasContext *s);
uint32_t fetch_u32(X86DisasContext *s);
// The code byte `ahead` bytes past decode_pc, nothing consumed; false when
// it lies off the page of the last byte consumed (a fetch there could fault).
bool peek_u8(X86DisasContext *s, uint32_t ahead, uint32_t *value);
// An immediate of 8, 16 or 32 bits, zero-extended; imm_size is its byte
// count (4 for any size above 16 bits).
uint32_t fetch_imm(X86DisasContext *s, MemOp size);
int imm_size(MemOp size);

// Operand sizes.  byte_or_size: MO_8 when bit 0 of the opcode is clear,
// else size; byte_or_size32: MO_8, else MO_16 for MO_16, else MO_32.
MemOp byte_or_size(int b, MemOp size);
MemOp byte_or_size32(int b, MemOp size);
MemOp push_pop_size(MemOp size);
MemOp stack_addr_size(const X86DisasContext *s);
MemOp size_32();
// AH, CH, DH or BH.
bool is_high_byte_reg(MemOp size, int reg);

// dst = the register at size: for AH..BH bits 8-15 zero-extended, in every
// other case the whole 32-bit register (narrow users extend it themselves).
void gen_reg_load(X86DisasContext *s, MemOp size, TCGv_i32 dst, int reg);
// Writes the low bits of value at size into the register (AH..BH: bits
// 8-15); the register's other bits keep their values.
void gen_reg_store(X86DisasContext *s, MemOp size, int reg, TCGv_i32 value);
// Guest memory at the context's MMU index, little-endian; size may carry
// MO_SIGN for loads.
void gen_mem_load(X86DisasContext *s, MemOp size, TCGv_i32 dst, TCGv_i32 addr);
void gen_mem_store(X86DisasContext *s, MemOp size, TCGv_i32 value, TCGv_i32 addr);
// register = register + constant / + scratch_t0, at size (through
// scratch_t2).
void gen_reg_add_imm(X86DisasContext *s, MemOp size, int reg, int32_t addend);
void gen_reg_add_t0(X86DisasContext *s, MemOp size, int reg);
// Moves one operand through scratch_t0 between the ModR/M operand (register
// rm or memory at scratch_a0) and register `reg` (X86_OPERAND_MEM: none).
// store: reg -> r/m; else r/m -> reg.
void gen_modrm_transfer(X86DisasContext *s, int modrm, MemOp size, int reg, bool store);
// Stores scratch_t0: to memory at scratch_a0 for X86_OPERAND_MEM, else to
// the register at size.
void gen_store_result(X86DisasContext *s, MemOp size, int dest);

// A decoded memory operand.
struct ModrmAddress {
    int default_seg; // R_DS or R_SS
    int base;        // register number, -1 for none
    int index;       // register number, -1 for none
    int scale;       // 0-3
    int32_t disp;
};
// Consumes the SIB byte and the displacement; emits nothing.  For mod 3 it
// consumes nothing (rm is a register).
ModrmAddress decode_modrm_address(X86DisasContext *s, int modrm);
// base + (index << scale) + disp: a register global itself when no
// arithmetic is needed, else scratch_a0.
TCGv_i32 gen_address_sum(X86DisasContext *s, const ModrmAddress &a);
// scratch_a0 = the linear address of offset: 16-bit offsets wrap at 64 KiB
// first; the override segment's base is always added, the default one only
// when addseg is set.
void gen_add_segment(X86DisasContext *s, MemOp addr_size, TCGv_i32 offset, int default_seg,
                     int override_seg);
// scratch_a0 = the linear address of the ModR/M memory operand.
void gen_modrm_address(X86DisasContext *s, int modrm);
// Consumes the operand's bytes and emits nothing.
void skip_modrm(X86DisasContext *s, int modrm);
// scratch_a0 = DS (or the override) : scratch_a0.
void gen_ea_default_ds(X86DisasContext *s);
// scratch_a0 += addend.
void gen_ea_add(X86DisasContext *s, int32_t addend);

// String operands: scratch_a0 = DS(or override):ESI / ES:EDI at the address
// size; scratch_t0 = df << size.
void gen_string_src(X86DisasContext *s);
void gen_string_dst(X86DisasContext *s);
void gen_string_stride(X86DisasContext *s, MemOp size);
// One MOVS element, ESI and EDI advanced.
void gen_movs_body(X86DisasContext *s, MemOp size);
// Branches when ECX (at the address size) is not zero / is zero; uses
// scratch_t2.
void gen_branch_count_nonzero(X86DisasContext *s, MemOp addr_size, TCGLabel *label);
void gen_branch_count_zero(X86DisasContext *s, MemOp addr_size, TCGLabel *label);

// Zero- or sign-extension from an 8- or 16-bit size into dst, which is
// returned; for MO_32 nothing is emitted and src itself is returned.
TCGv_i32 gen_extend(X86DisasContext *s, TCGv_i32 dst, TCGv_i32 src, MemOp size, bool sign);
void gen_zero_extend(X86DisasContext *s, MemOp size, TCGv_i32 value);
void gen_sign_extend(X86DisasContext *s, MemOp size, TCGv_i32 value);

// MPX bound check of the ModR/M operand's offset (no segment base) against
// bound under cond; bndck raises #BR when it holds.
void gen_bound_check(X86DisasContext *s, int modrm, TCGCond cond, TCGv_i64 bound);

// ---------------------------------------------------------------------------
// Lazy condition codes and conditions (translate-cc.cc).

// A prepared condition: holds when ((lhs & mask) cond (compare_rhs ? rhs :
// imm)).  is_boolean: lhs already is 0 or 1 and cond is NE (EQ inverted)
// against 0.
struct CondPrep {
    TCGCond cond;
    TCGv_i32 lhs;
    TCGv_i32 rhs;
    uint32_t imm;
    uint32_t mask; // ~0u: no AND
    bool compare_rhs;
    bool is_boolean;
};

// x86 condition codes (low nibble of Jcc); bit 0 inverts.
inline constexpr int JCC_O = 0;
inline constexpr int JCC_B = 1;
inline constexpr int JCC_Z = 2;
inline constexpr int JCC_BE = 3;
inline constexpr int JCC_S = 4;
inline constexpr int JCC_P = 5;
inline constexpr int JCC_L = 6;
inline constexpr int JCC_LE = 7;

// The lazy values now follow `kind`; values the old kind read and the new
// one does not are discarded.
void set_cc_kind(X86DisasContext *s, CcOp kind);
// cc_src = the full arithmetic flags, kind CC_OP_EFLAGS.
void gen_compute_flags(X86DisasContext *s);

// One flag as a condition; v is a temporary the routine may use (never
// scratch_t2 or scratch_t3, which the routines use themselves).
CondPrep prepare_cf(X86DisasContext *s, TCGv_i32 v);
CondPrep prepare_pf(X86DisasContext *s, TCGv_i32 v);
CondPrep prepare_sf(X86DisasContext *s, TCGv_i32 v);
CondPrep prepare_of(X86DisasContext *s, TCGv_i32 v);
CondPrep prepare_zf(X86DisasContext *s, TCGv_i32 v);
// The x86 condition code b (0-15).
CondPrep prepare_condition(X86DisasContext *s, int b, TCGv_i32 v);
// v = 1 when condition b holds, else 0.
void gen_condition_bit(X86DisasContext *s, int b, TCGv_i32 v);
// v = CF.
void gen_carry_bit(X86DisasContext *s, TCGv_i32 v);
// The carry INC and DEC keep, under a kind known only at run time
// (CC_OP_DYNAMIC).  The INC and DEC kinds hold it in cc_src already: a test
// of cc_op finds them and skips the helper.  The test is a branch, so no
// temp lives across these.
// gen_carry_to_cc_src: cc_src = CF, the rest of the lazy state left to the
// old kind; for a register operand, whose update cannot fault before it
// sets its own kind.
void gen_carry_to_cc_src(X86DisasContext *s);
// gen_carry_to_cc_src_bit0: the flags brought to a run-time kind whose CF
// is bit 0 of cc_src (INC or DEC as they are, else EFLAGS), consistent at
// any fault that follows.
void gen_carry_to_cc_src_bit0(X86DisasContext *s);
// Branches to label when the prepared condition holds.
void gen_branch_on(X86DisasContext *s, const CondPrep &c, TCGLabel *label);
// ret = condition ? if_true : if_false.
void gen_select_on(X86DisasContext *s, const CondPrep &c, TCGv_i32 ret, TCGv_i32 if_true,
                   TCGv_i32 if_false);

// Lazy-value updates after a result in scratch_t0 (second operand in
// scratch_t1); the caller sets the kind with set_cc_kind.
void cc_from_result(X86DisasContext *s);                   // cc_dst = t0
void cc_from_result_src(X86DisasContext *s);               // + cc_src = t1
void cc_from_result_src2(X86DisasContext *s, TCGv_i32 v);  // + cc_src2 = v
void cc_from_test(X86DisasContext *s);                     // cc_dst = t0 & t1
// NEG as 0 - t0 in the SUB kind: cc_dst = t0, cc_src = -t0, minuend 0.
void cc_from_neg(X86DisasContext *s);
