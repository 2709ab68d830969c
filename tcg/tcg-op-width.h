// The emitters of one integer width under width-free names, so that an
// expansion whose 32- and 64-bit forms differ only in the ops they emit is
// written once, as a template over the handle type: TcgWidth<TCGv_i32> and
// TcgWidth<TCGv_i64>.  Private to tcg/.
//
// The members forward to the header's static inline emitters, which are
// internal to each file that includes them; so the traits are internal too.
#pragma once

#include "tcg/tcg-op.h"

namespace {

template <class TV> struct TcgWidth;

#define TCG_WIDTH_TRAITS(N, TV, IMM, WORD)                                                         \
    template <> struct TcgWidth<TV> {                                                              \
        using Imm = IMM;                                                                           \
        using Word = WORD;                                                                         \
        static constexpr unsigned bits = N;                                                        \
        static constexpr bool is64 = N == 64;                                                      \
        static constexpr bool has_deposit = TCG_TARGET_HAS_deposit_i##N;                           \
        static constexpr bool has_extract = TCG_TARGET_HAS_extract_i##N;                           \
        static constexpr bool has_sextract = TCG_TARGET_HAS_sextract_i##N;                         \
        static constexpr TCGOpcode op_deposit = INDEX_op_deposit_i##N;                             \
        static constexpr TCGOpcode op_extract = INDEX_op_extract_i##N;                             \
        static constexpr TCGOpcode op_sextract = INDEX_op_sextract_i##N;                           \
        static bool deposit_valid(unsigned ofs, unsigned len)                                      \
        {                                                                                          \
            return TCG_TARGET_deposit_i##N##_valid(ofs, len);                                      \
        }                                                                                          \
        static bool extract_valid(unsigned ofs, unsigned len)                                      \
        {                                                                                          \
            return TCG_TARGET_extract_i##N##_valid(ofs, len);                                      \
        }                                                                                          \
        static TV temp_new() { return tcg_temp_new_i##N(); }                                       \
        static void temp_free(TV t) { tcg_temp_free_i##N(t); }                                     \
        static TV constant(Imm v) { return tcg_const_i##N(v); }                                    \
        static void mov(TV r, TV a) { tcg_gen_mov_i##N(r, a); }                                    \
        static void or_(TV r, TV a, TV b) { tcg_gen_or_i##N(r, a, b); }                            \
        static void andi(TV r, TV a, Imm i) { tcg_gen_andi_i##N(r, a, i); }                        \
        static void shli(TV r, TV a, Imm i) { tcg_gen_shli_i##N(r, a, i); }                        \
        static void shri(TV r, TV a, Imm i) { tcg_gen_shri_i##N(r, a, i); }                        \
        static void sari(TV r, TV a, Imm i) { tcg_gen_sari_i##N(r, a, i); }                        \
        static void movcond(TCGCond c, TV r, TV c1, TV c2, TV v1, TV v2)                           \
        {                                                                                          \
            tcg_gen_movcond_i##N(c, r, c1, c2, v1, v2);                                            \
        }                                                                                          \
        /* Zero or sign extension as after a load of memop's size. */                              \
        static void ext_memop(TV r, TV v, MemOp memop) { tcg_gen_ext_memop_i##N(r, v, memop); }    \
        static void guest_ld(TV v, TCGv_i32 addr, unsigned idx, MemOp memop)                       \
        {                                                                                          \
            tcg_gen_guest_ld_i##N(v, addr, idx, memop);                                            \
        }                                                                                          \
        static void guest_st(TV v, TCGv_i32 addr, unsigned idx, MemOp memop)                       \
        {                                                                                          \
            tcg_gen_guest_st_i##N(v, addr, idx, memop);                                            \
        }                                                                                          \
    };

TCG_WIDTH_TRAITS(32, TCGv_i32, int32_t, uint32_t)
TCG_WIDTH_TRAITS(64, TCGv_i64, int64_t, uint64_t)
#undef TCG_WIDTH_TRAITS

} // namespace
