// The generic vector layer: operations on vectors that live in the CPU
// state, addressed by byte offsets from cpu_env, stated once by a
// translator and expanded here for this host.
//
// Each operation computes oprsz bytes of the destination and zeroes the
// destination from oprsz up to maxsz (the register's size).  It is expanded
// into host vector ops of 256, 128 or 64 bits where the host has them and
// the backend can emit the op at that width, else into an unrolled run of
// 64-bit or 32-bit integer ops, else into a call of an out-of-line helper
// (tcg/tcg-runtime-gvec.h) with the simd descriptor.  Inline code stays
// short: at most GVEC_MAX_UNROLL steps of the chosen width.
//
// Rules on the arguments, all assertions: both sizes are multiples of 8, at
// most 256, oprsz > 0 and oprsz <= maxsz; oprsz of 16 or more is a multiple
// of 16; maxsz and every offset are multiples of 16 when either size is 16
// or more, else of 8; the destination and each source are the same vector
// or do not overlap over maxsz bytes.
//
//   descriptor, expansion, dup     tcg/tcg-op-gvec.cc
//   the operations                 tcg/tcg-op-gvec-ops.cc
//   packed-lane integer callbacks  tcg/tcg-op-lanes.cc
#pragma once

#include "util/osdep.h"

#include "tcg/tcg-gvec-desc.h"
#include "tcg/tcg.h"

// ---------------------------------------------------------------------------
// Descriptor and expansion.

inline constexpr uint32_t GVEC_MAX_UNROLL = 4;

// The descriptor of an out-of-line call; data must fit 22 signed bits.
uint32_t simd_desc_make(uint32_t oprsz, uint32_t maxsz, int32_t data);

// c's low element replicated over 64 bits.
uint64_t dup_const(unsigned vece, uint64_t c);

// The size and alignment rules; ofs is the bitwise or of every offset.
void gvec_check_size_align(uint32_t oprsz, uint32_t maxsz, uint32_t ofs);
void gvec_check_overlap_2(uint32_t d, uint32_t a, uint32_t s);
void gvec_check_overlap_3(uint32_t d, uint32_t a, uint32_t b, uint32_t s);
void gvec_check_overlap_4(uint32_t d, uint32_t a, uint32_t b, uint32_t c, uint32_t s);

// size / step lies in 1 .. GVEC_MAX_UNROLL.
bool gvec_fits_unroll(uint32_t size, uint32_t step);
// The widest host vector type for an operation of size bytes whose vector
// form needs opcode at vece (0: nothing asked), or TCG_TYPE_I32 (0) for none.
TCGType gvec_choose_vector_type(TCGOpcode opcode, unsigned vece, uint32_t size, bool prefer_int64);

// Call emitters of the helper forms.
using gen_helper_gvec_2 = void(TCGv_ptr, TCGv_ptr, TCGv_i32);
using gen_helper_gvec_2i = void(TCGv_ptr, TCGv_ptr, TCGv_i64, TCGv_i32);
using gen_helper_gvec_3 = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
using gen_helper_gvec_4 = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
using gen_helper_gvec_5 = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
using gen_helper_gvec_2_ptr = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
using gen_helper_gvec_3_ptr = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
using gen_helper_gvec_4_ptr = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);

// One call of fn with pointers to the operands and the descriptor.  The
// helper clears the tail.  Translators may call these directly: only the
// descriptor's own rules are checked (sizes 8 .. 256, multiples of 8,
// oprsz <= maxsz).
void tcg_gen_gvec_2_ool(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz,
                        int32_t data, gen_helper_gvec_2 *fn);
void tcg_gen_gvec_2i_ool(uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz,
                         uint32_t maxsz, int32_t data, gen_helper_gvec_2i *fn);
void tcg_gen_gvec_3_ool(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz,
                        uint32_t maxsz, int32_t data, gen_helper_gvec_3 *fn);
void tcg_gen_gvec_4_ool(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs,
                        uint32_t oprsz, uint32_t maxsz, int32_t data, gen_helper_gvec_4 *fn);
void tcg_gen_gvec_5_ool(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs,
                        uint32_t xofs, uint32_t oprsz, uint32_t maxsz, int32_t data,
                        gen_helper_gvec_5 *fn);
// With a caller's pointer temp passed on untouched.
void tcg_gen_gvec_2_ptr(uint32_t dofs, uint32_t aofs, TCGv_ptr ptr, uint32_t oprsz,
                        uint32_t maxsz, int32_t data, gen_helper_gvec_2_ptr *fn);
void tcg_gen_gvec_3_ptr(uint32_t dofs, uint32_t aofs, uint32_t bofs, TCGv_ptr ptr,
                        uint32_t oprsz, uint32_t maxsz, int32_t data, gen_helper_gvec_3_ptr *fn);
void tcg_gen_gvec_4_ptr(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs,
                        TCGv_ptr ptr, uint32_t oprsz, uint32_t maxsz, int32_t data,
                        gen_helper_gvec_4_ptr *fn);

// Expansion records of the five operation forms.  A null callback means
// the form is not offered; vec_opcode is what the backend must be able to
// emit for fn_vec (0 asks for nothing); prefer_int64 skips 64-bit host
// vectors in favour of 64-bit integer ops.
struct GVecExpand2 {
    void (*fn_i64)(TCGv_i64, TCGv_i64);
    void (*fn_i32)(TCGv_i32, TCGv_i32);
    void (*fn_vec)(unsigned, TCGv_vec, TCGv_vec);
    gen_helper_gvec_2 *fno;
    TCGOpcode vec_opcode;
    int32_t data;
    uint8_t vece;
    bool prefer_int64;
};

// The immediate travels in the descriptor's data field, or, with fno null,
// in a 64-bit temp to fno_imm.
struct GVecExpand2i {
    void (*fn_i64)(TCGv_i64, TCGv_i64, int64_t);
    void (*fn_i32)(TCGv_i32, TCGv_i32, int32_t);
    void (*fn_vec)(unsigned, TCGv_vec, TCGv_vec, int64_t);
    gen_helper_gvec_2 *fno;
    gen_helper_gvec_2i *fno_imm;
    TCGOpcode vec_opcode;
    uint8_t vece;
    bool prefer_int64;
    // The destination is loaded as the callback's first input.
    bool dest_is_input;
};

struct GVecExpand2s {
    void (*fn_i64)(TCGv_i64, TCGv_i64, TCGv_i64);
    void (*fn_i32)(TCGv_i32, TCGv_i32, TCGv_i32);
    void (*fn_vec)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec);
    gen_helper_gvec_2i *fno;
    TCGOpcode vec_opcode;
    uint8_t vece;
    bool prefer_int64;
    // The scalar is the callback's first source, before the element.
    bool scalar_is_first;
};

struct GVecExpand3 {
    void (*fn_i64)(TCGv_i64, TCGv_i64, TCGv_i64);
    void (*fn_i32)(TCGv_i32, TCGv_i32, TCGv_i32);
    void (*fn_vec)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec);
    gen_helper_gvec_3 *fno;
    TCGOpcode vec_opcode;
    int32_t data;
    uint8_t vece;
    bool prefer_int64;
    bool dest_is_input;
};

struct GVecExpand4 {
    void (*fn_i64)(TCGv_i64, TCGv_i64, TCGv_i64, TCGv_i64);
    void (*fn_i32)(TCGv_i32, TCGv_i32, TCGv_i32, TCGv_i32);
    void (*fn_vec)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec, TCGv_vec);
    gen_helper_gvec_4 *fno;
    TCGOpcode vec_opcode;
    int32_t data;
    uint8_t vece;
    bool prefer_int64;
};

void tcg_gen_gvec_2(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz,
                    const GVecExpand2 *g);
void tcg_gen_gvec_2i(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, int64_t c,
                     const GVecExpand2i *g);
void tcg_gen_gvec_2s(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, TCGv_i64 c,
                     const GVecExpand2s *g);
void tcg_gen_gvec_3(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz,
                    const GVecExpand3 *g);
void tcg_gen_gvec_4(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz,
                    uint32_t maxsz, const GVecExpand4 *g);

// Fills oprsz bytes at dofs with copies of one element from in_32, from
// in_64, or (both none: handles of 0) from the constant in_c, then clears
// the tail.
void do_dup(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i32 in_32,
            TCGv_i64 in_64, uint64_t in_c);
// size zero bytes at ofs.
void gvec_clear_tail(uint32_t ofs, uint32_t size);
// out = in's low element replicated over the temp.
void gen_dup_i32(unsigned vece, TCGv_i32 out, TCGv_i32 in);
void gen_dup_i64(unsigned vece, TCGv_i64 out, TCGv_i64 in);

// ---------------------------------------------------------------------------
// The operations (tcg/tcg-op-gvec-ops.cc).  vece is MO_8 .. MO_64; the
// bitwise ones ignore it.

void tcg_gen_gvec_mov(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz);
void tcg_gen_gvec_dup_i32(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i32 in);
void tcg_gen_gvec_dup_i64(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i64 in);
// The element at aofs; vece 4 is one 16-byte element (oprsz >= 16).
void tcg_gen_gvec_dup_mem(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz,
                          uint32_t maxsz);
void tcg_gen_gvec_dup64i(uint32_t dofs, uint32_t oprsz, uint32_t maxsz, uint64_t x);
void tcg_gen_gvec_dup32i(uint32_t dofs, uint32_t oprsz, uint32_t maxsz, uint32_t x);
void tcg_gen_gvec_dup16i(uint32_t dofs, uint32_t oprsz, uint32_t maxsz, uint16_t x);
void tcg_gen_gvec_dup8i(uint32_t dofs, uint32_t oprsz, uint32_t maxsz, uint8_t x);

void tcg_gen_gvec_not(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz);
void tcg_gen_gvec_neg(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz);

#define TCG_GVEC_OP3(name)                                                                  \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs,    \
                             uint32_t oprsz, uint32_t maxsz);
TCG_GVEC_OP3(add)
TCG_GVEC_OP3(sub)
TCG_GVEC_OP3(mul)
// Saturating: signed and unsigned bounds of the element.
TCG_GVEC_OP3(ssadd)
TCG_GVEC_OP3(sssub)
TCG_GVEC_OP3(usadd)
TCG_GVEC_OP3(ussub)
TCG_GVEC_OP3(and)
TCG_GVEC_OP3(or)
TCG_GVEC_OP3(xor)
TCG_GVEC_OP3(andc)
TCG_GVEC_OP3(orc)
#undef TCG_GVEC_OP3

// With a scalar: the element value is the low vece part of c.
#define TCG_GVEC_OPS(name)                                                                  \
    void tcg_gen_gvec_##name##s(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c,    \
                                uint32_t oprsz, uint32_t maxsz);
TCG_GVEC_OPS(add)
TCG_GVEC_OPS(sub)
TCG_GVEC_OPS(mul)
TCG_GVEC_OPS(and)
TCG_GVEC_OPS(xor)
TCG_GVEC_OPS(or)
#undef TCG_GVEC_OPS
#define TCG_GVEC_OPI(name)                                                                  \
    void tcg_gen_gvec_##name##i(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c,     \
                                uint32_t oprsz, uint32_t maxsz);
TCG_GVEC_OPI(add)
TCG_GVEC_OPI(mul)
TCG_GVEC_OPI(and)
TCG_GVEC_OPI(xor)
TCG_GVEC_OPI(or)
#undef TCG_GVEC_OPI

// Shifts of every element by 0 .. element width - 1.
void tcg_gen_gvec_shli(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t shift,
                       uint32_t oprsz, uint32_t maxsz);
void tcg_gen_gvec_shri(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t shift,
                       uint32_t oprsz, uint32_t maxsz);
void tcg_gen_gvec_sari(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t shift,
                       uint32_t oprsz, uint32_t maxsz);

// Each element: all ones when (a cond b) holds for it, else 0.
void tcg_gen_gvec_cmp(TCGCond cond, unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs,
                      uint32_t oprsz, uint32_t maxsz);

// ---------------------------------------------------------------------------
// Integer callbacks (tcg/tcg-op-lanes.cc): 8-, 16- or 32-bit lanes packed
// in one 64-bit temp, carries, borrows and shifted bits kept inside each
// lane; n is a count 1 .. lane width - 1.

// m holds the top bit of every lane.
void gen_lanes_addv_mask(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, TCGv_i64 m);
void gen_lanes_subv_mask(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, TCGv_i64 m);
void gen_lanes_negv_mask(TCGv_i64 d, TCGv_i64 b, TCGv_i64 m);
void gen_lanes_add8_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void gen_lanes_add16_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void gen_lanes_add32_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void gen_lanes_sub8_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void gen_lanes_sub16_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void gen_lanes_sub32_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void gen_lanes_neg8_i64(TCGv_i64 d, TCGv_i64 b);
void gen_lanes_neg16_i64(TCGv_i64 d, TCGv_i64 b);
void gen_lanes_neg32_i64(TCGv_i64 d, TCGv_i64 b);
void gen_lanes_shl8i_i64(TCGv_i64 d, TCGv_i64 a, int64_t n);
void gen_lanes_shl16i_i64(TCGv_i64 d, TCGv_i64 a, int64_t n);
void gen_lanes_shr8i_i64(TCGv_i64 d, TCGv_i64 a, int64_t n);
void gen_lanes_shr16i_i64(TCGv_i64 d, TCGv_i64 a, int64_t n);
void gen_lanes_sar8i_i64(TCGv_i64 d, TCGv_i64 a, int64_t n);
void gen_lanes_sar16i_i64(TCGv_i64 d, TCGv_i64 a, int64_t n);

// Unsigned saturating add (all ones on overflow) and subtract (0 when
// a < b).  d must differ from a and b.
void tcg_gen_usadd_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_usadd_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_ussub_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_ussub_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
