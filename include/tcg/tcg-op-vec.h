// The vector op emitters: ops on vector temps of 64, 128 and 256 bits.
//
// Like the integer emitters they append to the current context's op list
// and free every scratch temp before they return.  The op's vector type is
// the destination's base type; sources must be at least that wide (the
// three-operand arithmetic, shifts, compares and multiplies want exactly
// that type).  Where the host has no op (not, neg, orc) the emitter builds
// it from others; where the host can only emit a sequence (byte shifts,
// compares, byte multiplies) it asks the backend's expansion for one.
//
// A vector op carries its length in param1 (type - TCG_TYPE_V64) and its
// element size (MO_8 .. MO_64) in param2; ops to which the element size
// means nothing (moves, loads, stores, bitwise ops) carry 0.  Constants are
// 64-bit patterns, already replicated to 64 bits.
#pragma once

#include "util/osdep.h"

#include "tcg/tcg.h"

// Raw emitters: one op with the given type and element size, no checks.
// The arguments are op arguments (temp_arg of a temp, or a constant).
void vec_emit_2(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a);
void vec_emit_3(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a, TCGArg b);
void vec_emit_4(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a, TCGArg b,
                TCGArg c);

// Nothing when r and a are the same handle.
void tcg_gen_mov_vec(TCGv_vec r, TCGv_vec a);
// Every element of r gets the value (its low 8, 16, 32 or 64 bits).
void tcg_gen_dup8i_vec(TCGv_vec r, uint32_t value);
void tcg_gen_dup16i_vec(TCGv_vec r, uint32_t value);
void tcg_gen_dup32i_vec(TCGv_vec r, uint32_t value);
void tcg_gen_dup64i_vec(TCGv_vec r, uint64_t value);
void tcg_gen_dupi_vec(unsigned vece, TCGv_vec r, uint64_t value);
// Every element of r gets the low element of the integer temp.
void tcg_gen_dup_i64_vec(unsigned vece, TCGv_vec r, TCGv_i64 a);
void tcg_gen_dup_i32_vec(unsigned vece, TCGv_vec r, TCGv_i32 a);

// Host-memory loads and stores of the whole register at base + offset;
// tcg_gen_stl_vec stores only its low_type part.
void tcg_gen_ld_vec(TCGv_vec r, TCGv_ptr base, int64_t offset);
void tcg_gen_st_vec(TCGv_vec r, TCGv_ptr base, int64_t offset);
void tcg_gen_stl_vec(TCGv_vec r, TCGv_ptr base, int64_t offset, TCGType low_type);

void tcg_gen_add_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_sub_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
// The low element-width bits of each product.
void tcg_gen_mul_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_and_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_or_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_xor_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
// a & ~b, a | ~b.
void tcg_gen_andc_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_orc_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_not_vec(unsigned vece, TCGv_vec r, TCGv_vec a);
void tcg_gen_neg_vec(unsigned vece, TCGv_vec r, TCGv_vec a);

// Shifts of every element by count, 0 .. element width - 1; 0 is a move.
void tcg_gen_shli_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t count);
void tcg_gen_shri_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t count);
void tcg_gen_sari_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t count);

// Each element of r: all ones when (a cond b) holds for that element.
void tcg_gen_cmp_vec(TCGCond cond, unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);

// New vector temps holding 0 or all ones; the caller frees them.
TCGv_vec tcg_const_zeros_vec(TCGType type);
TCGv_vec tcg_const_ones_vec(TCGType type);
TCGv_vec tcg_const_zeros_vec_matching(TCGv_vec m);
TCGv_vec tcg_const_ones_vec_matching(TCGv_vec m);
