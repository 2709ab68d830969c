// Out-of-line vector helpers: what generated code calls for a vector
// operation on the CPU state that the generic vector layer does not expand
// inline.  Each gets host pointers to its vectors (in the CPU state, 16-byte
// aligned whenever the operation is 16 bytes or longer, else 8-byte
// aligned), maybe a scalar, and the simd descriptor (tcg/tcg-gvec-desc.h).
// It computes the first oprsz bytes, then zeroes the destination up to
// maxsz; it touches nothing at or beyond maxsz.  The destination may be the
// same vector as a source (never a partly overlapping one).
//
// One list below declares every helper, its call emitter gen_helper_gvec_*
// and its row of the helper table, named gvec_* (accel/tcg/tcg-runtime-gvec.cc).
#pragma once

#include "util/osdep.h"

#include "tcg/tcg.h"

#include <initializer_list>

// X(name): d = op(a, b), element by element.
#define TCG_GVEC_HELPERS_3(X)                                                        \
    X(add8) X(add16) X(add32) X(add64)                                               \
    X(sub8) X(sub16) X(sub32) X(sub64)                                               \
    X(mul8) X(mul16) X(mul32) X(mul64)                                               \
    X(ssadd8) X(ssadd16) X(ssadd32) X(ssadd64)                                       \
    X(sssub8) X(sssub16) X(sssub32) X(sssub64)                                       \
    X(usadd8) X(usadd16) X(usadd32) X(usadd64)                                       \
    X(ussub8) X(ussub16) X(ussub32) X(ussub64)                                       \
    X(and) X(or) X(xor) X(andc) X(orc)                                               \
    X(eq8) X(eq16) X(eq32) X(eq64)                                                   \
    X(ne8) X(ne16) X(ne32) X(ne64)                                                   \
    X(lt8) X(lt16) X(lt32) X(lt64)                                                   \
    X(le8) X(le16) X(le32) X(le64)                                                   \
    X(ltu8) X(ltu16) X(ltu32) X(ltu64)                                               \
    X(leu8) X(leu16) X(leu32) X(leu64)

// X(name): d = op(a); the shifts take their count from the descriptor.
#define TCG_GVEC_HELPERS_2(X)                                                        \
    X(mov) X(not)                                                                    \
    X(neg8) X(neg16) X(neg32) X(neg64)                                               \
    X(shl8i) X(shl16i) X(shl32i) X(shl64i)                                           \
    X(shr8i) X(shr16i) X(shr32i) X(shr64i)                                           \
    X(sar8i) X(sar16i) X(sar32i) X(sar64i)

// X(name): d = op(a, scalar).  The element-wise ones take the scalar's low
// element; ands, xors and ors apply all 64 bits to every 64-bit lane.
#define TCG_GVEC_HELPERS_2S(X)                                                       \
    X(adds8) X(adds16) X(adds32) X(adds64)                                           \
    X(subs8) X(subs16) X(subs32) X(subs64)                                           \
    X(muls8) X(muls16) X(muls32) X(muls64)                                           \
    X(ands) X(xors) X(ors)

// X(name): every element of d = the value; dup8 and dup16 take its low
// bits.  The value comes after the descriptor.
#define TCG_GVEC_HELPERS_DUP32(X) X(dup8) X(dup16) X(dup32)

#define TCG_GVEC_DECL_3(name) void helper_gvec_##name(void *d, void *a, void *b, uint32_t desc);
#define TCG_GVEC_DECL_2(name) void helper_gvec_##name(void *d, void *a, uint32_t desc);
#define TCG_GVEC_DECL_2S(name) void helper_gvec_##name(void *d, void *a, uint64_t b, uint32_t desc);
#define TCG_GVEC_DECL_DUP32(name) void helper_gvec_##name(void *d, uint32_t desc, uint32_t c);
TCG_GVEC_HELPERS_3(TCG_GVEC_DECL_3)
TCG_GVEC_HELPERS_2(TCG_GVEC_DECL_2)
TCG_GVEC_HELPERS_2S(TCG_GVEC_DECL_2S)
TCG_GVEC_HELPERS_DUP32(TCG_GVEC_DECL_DUP32)
void helper_gvec_dup64(void *d, uint32_t desc, uint64_t c);
#undef TCG_GVEC_DECL_3
#undef TCG_GVEC_DECL_2
#undef TCG_GVEC_DECL_2S
#undef TCG_GVEC_DECL_DUP32

// The number of helpers in the lists above.
inline constexpr int TCG_GVEC_HELPER_COUNT = 0
#define TCG_GVEC_COUNT(name) +1
    TCG_GVEC_HELPERS_3(TCG_GVEC_COUNT) TCG_GVEC_HELPERS_2(TCG_GVEC_COUNT)
        TCG_GVEC_HELPERS_2S(TCG_GVEC_COUNT) TCG_GVEC_HELPERS_DUP32(TCG_GVEC_COUNT) + 1;
#undef TCG_GVEC_COUNT
static_assert(TCG_GVEC_HELPER_COUNT == 94);

// Call emitters: the helper's arguments as temps, in its order; no result.
static inline void tcg_gen_gvec_call(void *fn, std::initializer_list<TCGTemp *> args)
{
    TCGTemp *a[6];
    int n = 0;
    for (TCGTemp *t : args) {
        a[n++] = t;
    }
    tcg_gen_callN(fn, nullptr, n, a);
}

#define TCG_GVEC_GEN_3(name)                                                                  \
    static inline void gen_helper_gvec_##name(TCGv_ptr d, TCGv_ptr a, TCGv_ptr b, TCGv_i32 desc) \
    {                                                                                         \
        tcg_gen_gvec_call(reinterpret_cast<void *>(&helper_gvec_##name),                      \
                          {tcg_handle_to_temp(d), tcg_handle_to_temp(a), tcg_handle_to_temp(b), \
                           tcg_handle_to_temp(desc)});                                        \
    }
#define TCG_GVEC_GEN_2(name)                                                                  \
    static inline void gen_helper_gvec_##name(TCGv_ptr d, TCGv_ptr a, TCGv_i32 desc)          \
    {                                                                                         \
        tcg_gen_gvec_call(reinterpret_cast<void *>(&helper_gvec_##name),                      \
                          {tcg_handle_to_temp(d), tcg_handle_to_temp(a), tcg_handle_to_temp(desc)}); \
    }
#define TCG_GVEC_GEN_2S(name)                                                                 \
    static inline void gen_helper_gvec_##name(TCGv_ptr d, TCGv_ptr a, TCGv_i64 b, TCGv_i32 desc) \
    {                                                                                         \
        tcg_gen_gvec_call(reinterpret_cast<void *>(&helper_gvec_##name),                      \
                          {tcg_handle_to_temp(d), tcg_handle_to_temp(a), tcg_handle_to_temp(b), \
                           tcg_handle_to_temp(desc)});                                        \
    }
#define TCG_GVEC_GEN_DUP32(name)                                                              \
    static inline void gen_helper_gvec_##name(TCGv_ptr d, TCGv_i32 desc, TCGv_i32 c)          \
    {                                                                                         \
        tcg_gen_gvec_call(reinterpret_cast<void *>(&helper_gvec_##name),                      \
                          {tcg_handle_to_temp(d), tcg_handle_to_temp(desc), tcg_handle_to_temp(c)}); \
    }
TCG_GVEC_HELPERS_3(TCG_GVEC_GEN_3)
TCG_GVEC_HELPERS_2(TCG_GVEC_GEN_2)
TCG_GVEC_HELPERS_2S(TCG_GVEC_GEN_2S)
TCG_GVEC_HELPERS_DUP32(TCG_GVEC_GEN_DUP32)
#undef TCG_GVEC_GEN_3
#undef TCG_GVEC_GEN_2
#undef TCG_GVEC_GEN_2S
#undef TCG_GVEC_GEN_DUP32

static inline void gen_helper_gvec_dup64(TCGv_ptr d, TCGv_i32 desc, TCGv_i64 c)
{
    tcg_gen_gvec_call(reinterpret_cast<void *>(&helper_gvec_dup64),
                      {tcg_handle_to_temp(d), tcg_handle_to_temp(desc), tcg_handle_to_temp(c)});
}
