// The op emitters: how translators build the op list of one translation.
//
// Every emitter appends ops to the current thread's context (tcg_ctx) and
// frees every scratch temp it allocates before it returns.  The result is
// the first parameter and may be the same handle as any input.  An emitter
// picks the ops this host implements; constant operands take shortcuts (an
// add of 0 is a move, a multiply by a power of two a shift).
//
//   integer and control flow      tcg/tcg-op.cc
//   guest memory, barriers,       tcg/tcg-op-ldst.cc
//   atomics
#pragma once

#include "util/osdep.h"

#include "tcg/tcg.h"
#include "tcg/i386/tcg-target.h"

// ---------------------------------------------------------------------------
// Single-op emitters: the operands go through unchanged.

#define TCG_GEN_OP_2(name, opname)                                  \
    static inline void tcg_gen_##name##_i32(TCGv_i32 ret, TCGv_i32 arg) \
    {                                                               \
        tcg_gen_op2_i32(INDEX_op_##opname##_i32, ret, arg);         \
    }                                                               \
    static inline void tcg_gen_##name##_i64(TCGv_i64 ret, TCGv_i64 arg) \
    {                                                               \
        tcg_gen_op2_i64(INDEX_op_##opname##_i64, ret, arg);         \
    }
#define TCG_GEN_OP_3(name)                                                       \
    static inline void tcg_gen_##name##_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b) \
    {                                                                            \
        tcg_gen_op3_i32(INDEX_op_##name##_i32, ret, a, b);                       \
    }                                                                            \
    static inline void tcg_gen_##name##_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b) \
    {                                                                            \
        tcg_gen_op3_i64(INDEX_op_##name##_i64, ret, a, b);                       \
    }

TCG_GEN_OP_3(add)
TCG_GEN_OP_3(sub)
TCG_GEN_OP_3(mul)
TCG_GEN_OP_3(and)
TCG_GEN_OP_3(or)
TCG_GEN_OP_3(xor)
TCG_GEN_OP_3(shl)
TCG_GEN_OP_3(shr)
TCG_GEN_OP_3(sar)
TCG_GEN_OP_3(rotl)
TCG_GEN_OP_3(rotr)
// b is the result when a is 0.
TCG_GEN_OP_3(clz)
TCG_GEN_OP_3(ctz)

TCG_GEN_OP_2(neg, neg)
TCG_GEN_OP_2(not, not)
TCG_GEN_OP_2(ext8s, ext8s)
TCG_GEN_OP_2(ext16s, ext16s)
TCG_GEN_OP_2(ext8u, ext8u)
TCG_GEN_OP_2(ext16u, ext16u)
TCG_GEN_OP_2(bswap16, bswap16)
TCG_GEN_OP_2(bswap32, bswap32)
#undef TCG_GEN_OP_2
#undef TCG_GEN_OP_3

static inline void tcg_gen_ext32s_i64(TCGv_i64 ret, TCGv_i64 arg)
{
    tcg_gen_op2_i64(INDEX_op_ext32s_i64, ret, arg);
}
static inline void tcg_gen_ext32u_i64(TCGv_i64 ret, TCGv_i64 arg)
{
    tcg_gen_op2_i64(INDEX_op_ext32u_i64, ret, arg);
}
static inline void tcg_gen_bswap64_i64(TCGv_i64 ret, TCGv_i64 arg)
{
    tcg_gen_op2_i64(INDEX_op_bswap64_i64, ret, arg);
}

// Double-word add and subtract: (rh:rl) = (ah:al) +/- (bh:bl).
static inline void tcg_gen_add2_i32(TCGv_i32 rl, TCGv_i32 rh, TCGv_i32 al, TCGv_i32 ah,
                                    TCGv_i32 bl, TCGv_i32 bh)
{
    tcg_gen_op6_i32(INDEX_op_add2_i32, rl, rh, al, ah, bl, bh);
}
static inline void tcg_gen_sub2_i32(TCGv_i32 rl, TCGv_i32 rh, TCGv_i32 al, TCGv_i32 ah,
                                    TCGv_i32 bl, TCGv_i32 bh)
{
    tcg_gen_op6_i32(INDEX_op_sub2_i32, rl, rh, al, ah, bl, bh);
}
static inline void tcg_gen_add2_i64(TCGv_i64 rl, TCGv_i64 rh, TCGv_i64 al, TCGv_i64 ah,
                                    TCGv_i64 bl, TCGv_i64 bh)
{
    tcg_gen_op6_i64(INDEX_op_add2_i64, rl, rh, al, ah, bl, bh);
}
static inline void tcg_gen_sub2_i64(TCGv_i64 rl, TCGv_i64 rh, TCGv_i64 al, TCGv_i64 ah,
                                    TCGv_i64 bl, TCGv_i64 bh)
{
    tcg_gen_op6_i64(INDEX_op_sub2_i64, rl, rh, al, ah, bl, bh);
}

// Full double-width products (rh:rl) = a * b, unsigned or signed.
static inline void tcg_gen_mulu2_i32(TCGv_i32 rl, TCGv_i32 rh, TCGv_i32 a, TCGv_i32 b)
{
    tcg_gen_op4_i32(INDEX_op_mulu2_i32, rl, rh, a, b);
}
static inline void tcg_gen_muls2_i32(TCGv_i32 rl, TCGv_i32 rh, TCGv_i32 a, TCGv_i32 b)
{
    tcg_gen_op4_i32(INDEX_op_muls2_i32, rl, rh, a, b);
}
static inline void tcg_gen_mulu2_i64(TCGv_i64 rl, TCGv_i64 rh, TCGv_i64 a, TCGv_i64 b)
{
    tcg_gen_op4_i64(INDEX_op_mulu2_i64, rl, rh, a, b);
}
static inline void tcg_gen_muls2_i64(TCGv_i64 rl, TCGv_i64 rh, TCGv_i64 a, TCGv_i64 b)
{
    tcg_gen_op4_i64(INDEX_op_muls2_i64, rl, rh, a, b);
}

// 32-bit constants are held sign-extended in the op stream.
static inline void tcg_gen_movi_i32(TCGv_i32 ret, int32_t arg)
{
    tcg_gen_op1i_i32(INDEX_op_movi_i32, ret, TCGArg(int64_t(arg)));
}
static inline void tcg_gen_movi_i64(TCGv_i64 ret, int64_t arg)
{
    tcg_gen_op1i_i64(INDEX_op_movi_i64, ret, TCGArg(arg));
}
// Nothing is emitted when ret and arg are the same temp.
static inline void tcg_gen_mov_i32(TCGv_i32 ret, TCGv_i32 arg)
{
    if (ret != arg) {
        tcg_gen_op2_i32(INDEX_op_mov_i32, ret, arg);
    }
}
static inline void tcg_gen_mov_i64(TCGv_i64 ret, TCGv_i64 arg)
{
    if (ret != arg) {
        tcg_gen_op2_i64(INDEX_op_mov_i64, ret, arg);
    }
}

// Host-memory loads and stores at base + offset: fields of the vCPU state
// reached through cpu_env.
#define TCG_GEN_LDST(name, H)                                                     \
    static inline void tcg_gen_##name(H val, TCGv_ptr base, int64_t offset)       \
    {                                                                             \
        tcg_gen_op3(INDEX_op_##name, tcg_handle_arg(val), tcg_handle_arg(base),   \
                    TCGArg(offset));                                              \
    }
TCG_GEN_LDST(ld8u_i32, TCGv_i32)
TCG_GEN_LDST(ld8s_i32, TCGv_i32)
TCG_GEN_LDST(ld16u_i32, TCGv_i32)
TCG_GEN_LDST(ld16s_i32, TCGv_i32)
TCG_GEN_LDST(ld_i32, TCGv_i32)
TCG_GEN_LDST(st8_i32, TCGv_i32)
TCG_GEN_LDST(st16_i32, TCGv_i32)
TCG_GEN_LDST(st_i32, TCGv_i32)
TCG_GEN_LDST(ld8u_i64, TCGv_i64)
TCG_GEN_LDST(ld8s_i64, TCGv_i64)
TCG_GEN_LDST(ld16u_i64, TCGv_i64)
TCG_GEN_LDST(ld16s_i64, TCGv_i64)
TCG_GEN_LDST(ld32u_i64, TCGv_i64)
TCG_GEN_LDST(ld32s_i64, TCGv_i64)
TCG_GEN_LDST(ld_i64, TCGv_i64)
TCG_GEN_LDST(st8_i64, TCGv_i64)
TCG_GEN_LDST(st16_i64, TCGv_i64)
TCG_GEN_LDST(st32_i64, TCGv_i64)
TCG_GEN_LDST(st_i64, TCGv_i64)
#undef TCG_GEN_LDST

static inline void tcg_gen_ext_i32_i64(TCGv_i64 ret, TCGv_i32 arg)
{
    tcg_gen_op2(INDEX_op_ext_i32_i64, tcg_handle_arg(ret), tcg_handle_arg(arg));
}
static inline void tcg_gen_extu_i32_i64(TCGv_i64 ret, TCGv_i32 arg)
{
    tcg_gen_op2(INDEX_op_extu_i32_i64, tcg_handle_arg(ret), tcg_handle_arg(arg));
}

// ---------------------------------------------------------------------------
// Emitters that choose their ops (tcg/tcg-op.cc).

void tcg_gen_addi_i32(TCGv_i32 ret, TCGv_i32 a, int32_t imm);
void tcg_gen_subi_i32(TCGv_i32 ret, TCGv_i32 a, int32_t imm);
// ret = imm - b.
void tcg_gen_subfi_i32(TCGv_i32 ret, int32_t imm, TCGv_i32 b);
void tcg_gen_andi_i32(TCGv_i32 ret, TCGv_i32 a, int32_t imm);
void tcg_gen_ori_i32(TCGv_i32 ret, TCGv_i32 a, int32_t imm);
void tcg_gen_xori_i32(TCGv_i32 ret, TCGv_i32 a, int32_t imm);
// Counts 0..31.
void tcg_gen_shli_i32(TCGv_i32 ret, TCGv_i32 a, int32_t count);
void tcg_gen_shri_i32(TCGv_i32 ret, TCGv_i32 a, int32_t count);
void tcg_gen_sari_i32(TCGv_i32 ret, TCGv_i32 a, int32_t count);
void tcg_gen_rotli_i32(TCGv_i32 ret, TCGv_i32 a, uint32_t count);
// Emitted as a left rotate by 32 - count.
void tcg_gen_rotri_i32(TCGv_i32 ret, TCGv_i32 a, uint32_t count);
void tcg_gen_muli_i32(TCGv_i32 ret, TCGv_i32 a, int32_t imm);
// zero_result is the count for an input of 0.
void tcg_gen_clzi_i32(TCGv_i32 ret, TCGv_i32 a, uint32_t zero_result);
void tcg_gen_ctzi_i32(TCGv_i32 ret, TCGv_i32 a, uint32_t zero_result);

void tcg_gen_addi_i64(TCGv_i64 ret, TCGv_i64 a, int64_t imm);
void tcg_gen_subi_i64(TCGv_i64 ret, TCGv_i64 a, int64_t imm);
void tcg_gen_subfi_i64(TCGv_i64 ret, int64_t imm, TCGv_i64 b);
void tcg_gen_andi_i64(TCGv_i64 ret, TCGv_i64 a, int64_t imm);
void tcg_gen_ori_i64(TCGv_i64 ret, TCGv_i64 a, int64_t imm);
void tcg_gen_xori_i64(TCGv_i64 ret, TCGv_i64 a, int64_t imm);
// Counts 0..63.
void tcg_gen_shli_i64(TCGv_i64 ret, TCGv_i64 a, int64_t count);
void tcg_gen_shri_i64(TCGv_i64 ret, TCGv_i64 a, int64_t count);
void tcg_gen_sari_i64(TCGv_i64 ret, TCGv_i64 a, int64_t count);
void tcg_gen_rotli_i64(TCGv_i64 ret, TCGv_i64 a, uint32_t count);
void tcg_gen_rotri_i64(TCGv_i64 ret, TCGv_i64 a, uint32_t count);
void tcg_gen_muli_i64(TCGv_i64 ret, TCGv_i64 a, int64_t imm);
void tcg_gen_clzi_i64(TCGv_i64 ret, TCGv_i64 a, uint64_t zero_result);
void tcg_gen_ctzi_i64(TCGv_i64 ret, TCGv_i64 a, uint64_t zero_result);

// ret = (a cond b) ? 1 : 0.
void tcg_gen_setcond_i32(TCGCond cond, TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_setcondi_i32(TCGCond cond, TCGv_i32 ret, TCGv_i32 a, int32_t imm);
void tcg_gen_setcond_i64(TCGCond cond, TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_setcondi_i64(TCGCond cond, TCGv_i64 ret, TCGv_i64 a, int64_t imm);
// ret = (c1 cond c2) ? v1 : v2.
void tcg_gen_movcond_i32(TCGCond cond, TCGv_i32 ret, TCGv_i32 c1, TCGv_i32 c2, TCGv_i32 v1,
                         TCGv_i32 v2);
void tcg_gen_movcond_i64(TCGCond cond, TCGv_i64 ret, TCGv_i64 c1, TCGv_i64 c2, TCGv_i64 v1,
                         TCGv_i64 v2);

// Quotient and remainder through the double-word divide; the divisor is
// not tested (a zero divisor, or the most negative value divided by -1,
// raises the host's divide fault when the code runs).
void tcg_gen_div_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_rem_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_divu_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_remu_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_div_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_rem_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_divu_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_remu_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b);

// a & ~b, a | ~b, ~(a ^ b), ~(a & b), ~(a | b).
void tcg_gen_andc_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_orc_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_eqv_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_nand_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_nor_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_andc_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_orc_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_eqv_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_nand_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_nor_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b);

// Redundant leading sign bits: 0 and -1 give width - 1.
void tcg_gen_clrsb_i32(TCGv_i32 ret, TCGv_i32 arg);
void tcg_gen_clrsb_i64(TCGv_i64 ret, TCGv_i64 arg);
void tcg_gen_ctpop_i32(TCGv_i32 ret, TCGv_i32 arg);
void tcg_gen_ctpop_i64(TCGv_i64 ret, TCGv_i64 arg);

// (rh:rl) = signed a * unsigned b.
void tcg_gen_mulsu2_i32(TCGv_i32 rl, TCGv_i32 rh, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_mulsu2_i64(TCGv_i64 rl, TCGv_i64 rh, TCGv_i64 a, TCGv_i64 b);

// Bit fields: the field ofs..ofs+len-1 must lie inside the value, len > 0.
// ret = a with the field replaced by the low len bits of b.
void tcg_gen_deposit_i32(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b, unsigned ofs, unsigned len);
void tcg_gen_deposit_i64(TCGv_i64 ret, TCGv_i64 a, TCGv_i64 b, unsigned ofs, unsigned len);
// The low len bits of arg at ofs, every other bit zero.
void tcg_gen_deposit_z_i32(TCGv_i32 ret, TCGv_i32 arg, unsigned ofs, unsigned len);
void tcg_gen_deposit_z_i64(TCGv_i64 ret, TCGv_i64 arg, unsigned ofs, unsigned len);
// The field of arg, zero- or sign-extended.
void tcg_gen_extract_i32(TCGv_i32 ret, TCGv_i32 arg, unsigned ofs, unsigned len);
void tcg_gen_extract_i64(TCGv_i64 ret, TCGv_i64 arg, unsigned ofs, unsigned len);
void tcg_gen_sextract_i32(TCGv_i32 ret, TCGv_i32 arg, unsigned ofs, unsigned len);
void tcg_gen_sextract_i64(TCGv_i64 ret, TCGv_i64 arg, unsigned ofs, unsigned len);

// Halves of 64-bit values.  A 32-bit value is the low half of a host
// register, so the low half needs no op of its own.
void tcg_gen_extrl_i64_i32(TCGv_i32 ret, TCGv_i64 arg);
void tcg_gen_extrh_i64_i32(TCGv_i32 ret, TCGv_i64 arg);
void tcg_gen_extr_i64_i32(TCGv_i32 lo, TCGv_i32 hi, TCGv_i64 arg);
// Both halves zero-extended to 64 bits.
void tcg_gen_extr32_i64(TCGv_i64 lo, TCGv_i64 hi, TCGv_i64 arg);
void tcg_gen_concat_i32_i64(TCGv_i64 ret, TCGv_i32 lo, TCGv_i32 hi);

// ---------------------------------------------------------------------------
// Control flow and block exits (tcg/tcg-op.cc).

static inline void gen_set_label(TCGLabel *l)
{
    tcg_gen_op1(INDEX_op_set_label, label_arg(l));
}
static inline void tcg_gen_br(TCGLabel *l)
{
    tcg_gen_op1(INDEX_op_br, label_arg(l));
}
// TCG_COND_ALWAYS branches unconditionally; TCG_COND_NEVER appends nothing.
void tcg_gen_brcond_i32(TCGCond cond, TCGv_i32 a, TCGv_i32 b, TCGLabel *l);
void tcg_gen_brcondi_i32(TCGCond cond, TCGv_i32 a, int32_t imm, TCGLabel *l);
void tcg_gen_brcond_i64(TCGCond cond, TCGv_i64 a, TCGv_i64 b, TCGLabel *l);
void tcg_gen_brcondi_i64(TCGCond cond, TCGv_i64 a, int64_t imm, TCGLabel *l);

// Marks the start of one guest instruction with its two restore words.
static inline void tcg_gen_insn_start(uint32_t w0, uint32_t w1)
{
    tcg_gen_op2(INDEX_op_insn_start, w0, w1);
}
// The temp's value is dead from here on.
static inline void tcg_gen_discard_i32(TCGv_i32 t)
{
    tcg_gen_op1_i32(INDEX_op_discard, t);
}
static inline void tcg_gen_discard_i64(TCGv_i64 t)
{
    tcg_gen_op1_i64(INDEX_op_discard, t);
}
// Returns to the execution loop with val: 0, or the block's address plus
// TB_EXIT_IDX0, TB_EXIT_IDX1 or TB_EXIT_REQUESTED.
static inline void tcg_gen_exit_tb(uintptr_t val)
{
    tcg_gen_op1(INDEX_op_exit_tb, val);
}
// Direct-jump slot idx (0 or 1) of the block; each at most once per block.
void tcg_gen_goto_tb(unsigned idx);
// Continues at the block for the vCPU's new state, found at run time.
void tcg_gen_lookup_and_goto_ptr();

// ---------------------------------------------------------------------------
// Guest memory, barriers and atomics (tcg/tcg-op-ldst.cc).

// A barrier of the given TCGBar kind; only blocks compiled for parallel
// vCPUs carry one.
void tcg_gen_mb(unsigned type);

// The descriptor as the access ops carry it: no byte swap for bytes, no
// sign for stores or for 32-bit accesses into 32-bit temps.  A 64-bit
// access into a 32-bit temp is a fatal code-generator error.
MemOp canonicalize_memop(MemOp op, bool is64, bool is_store);

// Extends val into ret as memop's size and sign say.
void tcg_gen_ext_memop_i32(TCGv_i32 ret, TCGv_i32 val, MemOp memop);
void tcg_gen_ext_memop_i64(TCGv_i64 ret, TCGv_i64 val, MemOp memop);

// Guest accesses: addr is the 32-bit guest virtual address, idx the MMU
// index (0..15).
void tcg_gen_guest_ld_i32(TCGv_i32 val, TCGv_i32 addr, unsigned idx, MemOp memop);
void tcg_gen_guest_st_i32(TCGv_i32 val, TCGv_i32 addr, unsigned idx, MemOp memop);
void tcg_gen_guest_ld_i64(TCGv_i64 val, TCGv_i32 addr, unsigned idx, MemOp memop);
void tcg_gen_guest_st_i64(TCGv_i64 val, TCGv_i32 addr, unsigned idx, MemOp memop);

// Read-modify-write accesses.  Blocks compiled for parallel vCPUs call an
// atomic helper; others load, compute and store.  ret gets the old value
// (cmpxchg, fetch_*, xchg) or the new one (*_fetch), extended as memop says.
void tcg_gen_atomic_cmpxchg_i32(TCGv_i32 ret, TCGv_i32 addr, TCGv_i32 cmpv, TCGv_i32 newv,
                                unsigned idx, MemOp memop);
void tcg_gen_atomic_cmpxchg_i64(TCGv_i64 ret, TCGv_i32 addr, TCGv_i64 cmpv, TCGv_i64 newv,
                                unsigned idx, MemOp memop);

#define TCG_GEN_ATOMIC_RMW(name)                                                       \
    void tcg_gen_atomic_##name##_i32(TCGv_i32 ret, TCGv_i32 addr, TCGv_i32 val,        \
                                     unsigned idx, MemOp memop);                       \
    void tcg_gen_atomic_##name##_i64(TCGv_i64 ret, TCGv_i32 addr, TCGv_i64 val,        \
                                     unsigned idx, MemOp memop);
TCG_GEN_ATOMIC_RMW(fetch_add)
TCG_GEN_ATOMIC_RMW(fetch_and)
TCG_GEN_ATOMIC_RMW(fetch_or)
TCG_GEN_ATOMIC_RMW(fetch_xor)
TCG_GEN_ATOMIC_RMW(add_fetch)
TCG_GEN_ATOMIC_RMW(and_fetch)
TCG_GEN_ATOMIC_RMW(or_fetch)
TCG_GEN_ATOMIC_RMW(xor_fetch)
TCG_GEN_ATOMIC_RMW(xchg)
#undef TCG_GEN_ATOMIC_RMW
