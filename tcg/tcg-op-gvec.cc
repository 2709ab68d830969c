// The generic vector layer's descriptor, size rules, out-of-line calls,
// the choice of expansion, the loops of the five operation forms, tail
// clearing and the duplication engine.
//
// An expansion picks, in this order: the widest host vector type whose
// steps fit GVEC_MAX_UNROLL and whose op the backend can emit; a run of
// 64-bit integer ops; a run of 32-bit integer ops; the record's helper.
// The inline forms then zero the destination's tail; a helper does that
// itself.
#include "util/osdep.h"

#include <array>
#include <tuple>

#include "tcg/tcg-op-gvec.h"

#include "tcg/tcg-op-vec.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg-runtime-gvec.h"

#include <cassert>

namespace {

// The pointer temp as the 64-bit temp it is, for the integer emitters.
TCGv_i64 ptr_i64(TCGv_ptr p)
{
    return TCGv_i64{p.off};
}

TCGv_ptr env_plus(uint32_t ofs)
{
    TCGv_ptr p = tcg_temp_new_ptr();
    tcg_gen_addi_i64(ptr_i64(p), ptr_i64(cpu_env), int64_t(ofs));
    return p;
}

}  // namespace

uint32_t simd_desc_make(uint32_t oprsz, uint32_t maxsz, int32_t data)
{
    assert(oprsz % 8 == 0 && oprsz <= (8 << SIMD_OPRSZ_BITS));
    assert(maxsz % 8 == 0 && maxsz <= (8 << SIMD_MAXSZ_BITS));
    // A size of 0 would encode as 256, and an oprsz above maxsz would have
    // the helper write past the register: the out-of-line calls, which
    // translators may emit directly, are checked here.
    assert(oprsz > 0 && oprsz <= maxsz);
    assert(data == sextract64(uint32_t(data), 0, SIMD_DATA_BITS));

    uint64_t desc = 0;
    desc = deposit64(desc, SIMD_OPRSZ_SHIFT, SIMD_OPRSZ_BITS, oprsz / 8 - 1);
    desc = deposit64(desc, SIMD_MAXSZ_SHIFT, SIMD_MAXSZ_BITS, maxsz / 8 - 1);
    desc = deposit64(desc, SIMD_DATA_SHIFT, SIMD_DATA_BITS, uint32_t(data));
    return uint32_t(desc);
}

uint64_t dup_const(unsigned vece, uint64_t c)
{
    switch (vece) {
    case MO_8:
        return 0x0101010101010101ull * uint8_t(c);
    case MO_16:
        return 0x0001000100010001ull * uint16_t(c);
    case MO_32:
        return 0x0000000100000001ull * uint32_t(c);
    case MO_64:
        return c;
    default:
        assert(!"dup_const");
        tcg_abort();
    }
}

void gvec_check_size_align(uint32_t oprsz, uint32_t maxsz, uint32_t ofs)
{
    [[maybe_unused]] uint32_t opr_align = oprsz >= 16 ? 15 : 7;
    [[maybe_unused]] uint32_t max_align = maxsz >= 16 || oprsz >= 16 ? 15 : 7;
    assert(oprsz > 0);
    assert(oprsz <= maxsz);
    assert((oprsz & opr_align) == 0);
    assert((maxsz & max_align) == 0);
    assert((ofs & max_align) == 0);
}

void gvec_check_overlap_2(uint32_t d, uint32_t a, uint32_t s)
{
    assert(d == a || d + s <= a || a + s <= d);
}

void gvec_check_overlap_3(uint32_t d, uint32_t a, uint32_t b, uint32_t s)
{
    gvec_check_overlap_2(d, a, s);
    gvec_check_overlap_2(d, b, s);
    gvec_check_overlap_2(a, b, s);
}

void gvec_check_overlap_4(uint32_t d, uint32_t a, uint32_t b, uint32_t c, uint32_t s)
{
    gvec_check_overlap_2(d, a, s);
    gvec_check_overlap_2(d, b, s);
    gvec_check_overlap_2(d, c, s);
    gvec_check_overlap_2(a, b, s);
    gvec_check_overlap_2(a, c, s);
    gvec_check_overlap_2(b, c, s);
}

bool gvec_fits_unroll(uint32_t size, uint32_t step)
{
    uint32_t n = size / step;
    return n >= 1 && n <= GVEC_MAX_UNROLL;
}

namespace {

bool can_emit(TCGOpcode op, TCGType type, unsigned vece)
{
    return tcg_vec_op_support(op, type, vece) != 0;
}

}  // namespace

TCGType gvec_choose_vector_type(TCGOpcode opcode, unsigned vece, uint32_t size, bool prefer_int64)
{
    // A size that is no multiple of 32 ends with one 16-byte step, so the
    // 128-bit form must exist too.
    if (TCG_TARGET_HAS_v256 && gvec_fits_unroll(size, 32) &&
        (opcode == 0 || (can_emit(opcode, TCG_TYPE_V256, vece) &&
                         (size % 32 == 0 || can_emit(opcode, TCG_TYPE_V128, vece))))) {
        return TCG_TYPE_V256;
    }
    if (TCG_TARGET_HAS_v128 && gvec_fits_unroll(size, 16) &&
        (opcode == 0 || can_emit(opcode, TCG_TYPE_V128, vece))) {
        return TCG_TYPE_V128;
    }
    if (TCG_TARGET_HAS_v64 && !prefer_int64 && gvec_fits_unroll(size, 8) &&
        (opcode == 0 || can_emit(opcode, TCG_TYPE_V64, vece))) {
        return TCG_TYPE_V64;
    }
    return TCGType(0);
}

// ---------------------------------------------------------------------------
// Out-of-line calls.

namespace {

// One out-of-line call: a pointer into the CPU state for each offset, then
// the extra arguments (a scalar or a caller's pointer), then the descriptor.
template <size_t N, typename Fn, typename... Extra>
void gen_ool_call(const std::array<uint32_t, N> &ofs, uint32_t oprsz, uint32_t maxsz,
                  int32_t data, Fn *fn, Extra... extra)
{
    TCGv_i32 desc = tcg_const_i32(int32_t(simd_desc_make(oprsz, maxsz, data)));
    std::array<TCGv_ptr, N> ptrs;
    for (size_t i = 0; i < N; i++) {
        ptrs[i] = env_plus(ofs[i]);
    }
    std::apply([&](auto... p) { fn(p..., extra..., desc); }, ptrs);
    for (TCGv_ptr p : ptrs) {
        tcg_temp_free_ptr(p);
    }
    tcg_temp_free_i32(desc);
}

} // namespace

void tcg_gen_gvec_2_ool(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz,
                        int32_t data, gen_helper_gvec_2 *fn)
{
    gen_ool_call<2>({dofs, aofs}, oprsz, maxsz, data, fn);
}

void tcg_gen_gvec_2i_ool(uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz,
                         uint32_t maxsz, int32_t data, gen_helper_gvec_2i *fn)
{
    gen_ool_call<2>({dofs, aofs}, oprsz, maxsz, data, fn, c);
}

void tcg_gen_gvec_3_ool(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz,
                        uint32_t maxsz, int32_t data, gen_helper_gvec_3 *fn)
{
    gen_ool_call<3>({dofs, aofs, bofs}, oprsz, maxsz, data, fn);
}

void tcg_gen_gvec_4_ool(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs,
                        uint32_t oprsz, uint32_t maxsz, int32_t data, gen_helper_gvec_4 *fn)
{
    gen_ool_call<4>({dofs, aofs, bofs, cofs}, oprsz, maxsz, data, fn);
}

void tcg_gen_gvec_5_ool(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs,
                        uint32_t xofs, uint32_t oprsz, uint32_t maxsz, int32_t data,
                        gen_helper_gvec_5 *fn)
{
    gen_ool_call<5>({dofs, aofs, bofs, cofs, xofs}, oprsz, maxsz, data, fn);
}

void tcg_gen_gvec_2_ptr(uint32_t dofs, uint32_t aofs, TCGv_ptr ptr, uint32_t oprsz,
                        uint32_t maxsz, int32_t data, gen_helper_gvec_2_ptr *fn)
{
    gen_ool_call<2>({dofs, aofs}, oprsz, maxsz, data, fn, ptr);
}

void tcg_gen_gvec_3_ptr(uint32_t dofs, uint32_t aofs, uint32_t bofs, TCGv_ptr ptr,
                        uint32_t oprsz, uint32_t maxsz, int32_t data, gen_helper_gvec_3_ptr *fn)
{
    gen_ool_call<3>({dofs, aofs, bofs}, oprsz, maxsz, data, fn, ptr);
}

void tcg_gen_gvec_4_ptr(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs,
                        TCGv_ptr ptr, uint32_t oprsz, uint32_t maxsz, int32_t data,
                        gen_helper_gvec_4_ptr *fn)
{
    gen_ool_call<4>({dofs, aofs, bofs, cofs}, oprsz, maxsz, data, fn, ptr);
}

// ---------------------------------------------------------------------------
// Replication and the duplication engine.

void gen_dup_i32(unsigned vece, TCGv_i32 out, TCGv_i32 in)
{
    switch (vece) {
    case MO_8:
        tcg_gen_ext8u_i32(out, in);
        tcg_gen_muli_i32(out, out, 0x01010101);
        break;
    case MO_16:
        tcg_gen_deposit_i32(out, in, in, 16, 16);
        break;
    case MO_32:
        tcg_gen_mov_i32(out, in);
        break;
    default:
        assert(!"gen_dup_i32");
        tcg_abort();
    }
}

void gen_dup_i64(unsigned vece, TCGv_i64 out, TCGv_i64 in)
{
    switch (vece) {
    case MO_8:
        tcg_gen_ext8u_i64(out, in);
        tcg_gen_muli_i64(out, out, 0x0101010101010101ll);
        break;
    case MO_16:
        tcg_gen_ext16u_i64(out, in);
        tcg_gen_muli_i64(out, out, 0x0001000100010001ll);
        break;
    case MO_32:
        tcg_gen_deposit_i64(out, in, in, 32, 32);
        break;
    case MO_64:
        tcg_gen_mov_i64(out, in);
        break;
    default:
        assert(!"gen_dup_i64");
        tcg_abort();
    }
}

void gvec_clear_tail(uint32_t ofs, uint32_t size)
{
    do_dup(MO_8, ofs, size, size, TCGv_i32{0}, TCGv_i64{0}, 0);
}

namespace {

using gen_helper_dup32 = void(TCGv_ptr, TCGv_i32, TCGv_i32);
gen_helper_dup32 *const dup_helpers[3] = {
    gen_helper_gvec_dup8,
    gen_helper_gvec_dup16,
    gen_helper_gvec_dup32,
};

// Stores of a vector of type: the widest store that fits each step, so
// that a length that is an odd multiple of 8 (tails only) ends with one
// 8-byte store.
void store_dup_vec(TCGv_vec t, TCGType type, uint32_t dofs, uint32_t oprsz)
{
    uint32_t i = 0;
    if (type == TCG_TYPE_V256) {
        for (; i + 32 <= oprsz; i += 32) {
            tcg_gen_stl_vec(t, cpu_env, dofs + i, TCG_TYPE_V256);
        }
    }
    if (type >= TCG_TYPE_V128) {
        for (; i + 16 <= oprsz; i += 16) {
            tcg_gen_stl_vec(t, cpu_env, dofs + i, TCG_TYPE_V128);
        }
    }
    for (; i < oprsz; i += 8) {
        tcg_gen_stl_vec(t, cpu_env, dofs + i, TCG_TYPE_V64);
    }
}

}  // namespace

void do_dup(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i32 in_32,
            TCGv_i64 in_64, uint64_t in_c)
{
    bool has32 = in_32.off != 0;
    bool has64 = in_64.off != 0;
    assert(vece <= (has32 ? MO_32 : MO_64));
    assert(!has32 || !has64);

    if (!has32 && !has64) {
        in_c = dup_const(vece, in_c);
        // A zero fills the whole register, tail included, in one pass.
        if (in_c == 0) {
            oprsz = maxsz;
        }
    }

    bool prefer = !has32 && (!has64 || vece == MO_64);
    TCGType type = gvec_choose_vector_type(TCGOpcode(0), vece, oprsz, prefer);
    if (type != 0) {
        TCGv_vec t = tcg_temp_new_vec(type);
        if (has32) {
            tcg_gen_dup_i32_vec(vece, t, in_32);
        } else if (has64) {
            tcg_gen_dup_i64_vec(vece, t, in_64);
        } else {
            switch (vece) {
            case MO_8:
                tcg_gen_dup8i_vec(t, uint32_t(in_c));
                break;
            case MO_16:
                tcg_gen_dup16i_vec(t, uint32_t(in_c));
                break;
            case MO_32:
                tcg_gen_dup32i_vec(t, uint32_t(in_c));
                break;
            default:
                tcg_gen_dup64i_vec(t, in_c);
                break;
            }
        }
        store_dup_vec(t, type, dofs, oprsz);
        tcg_temp_free_vec(t);
    } else if (gvec_fits_unroll(oprsz, 8)) {
        TCGv_i32 t32{0};
        TCGv_i64 t64{0};
        if (has32) {
            if (vece == MO_32 && gvec_fits_unroll(oprsz, 4)) {
                t32 = tcg_temp_new_i32();
                gen_dup_i32(vece, t32, in_32);
            } else {
                t64 = tcg_temp_new_i64();
                tcg_gen_extu_i32_i64(t64, in_32);
                gen_dup_i64(vece, t64, t64);
            }
        } else if (has64) {
            t64 = tcg_temp_new_i64();
            gen_dup_i64(vece, t64, in_64);
        } else if (vece == MO_64 || in_c == 0 || in_c == ~uint64_t(0) || oprsz == 24 ||
                   oprsz == 32) {
            t64 = tcg_const_i64(int64_t(in_c));
        } else {
            t32 = tcg_const_i32(int32_t(in_c));
        }
        if (t32.off) {
            for (uint32_t i = 0; i < oprsz; i += 4) {
                tcg_gen_st_i32(t32, cpu_env, dofs + i);
            }
            tcg_temp_free_i32(t32);
        } else {
            for (uint32_t i = 0; i < oprsz; i += 8) {
                tcg_gen_st_i64(t64, cpu_env, dofs + i);
            }
            tcg_temp_free_i64(t64);
        }
    } else {
        // The helper zeroes the tail.
        TCGv_ptr p = env_plus(dofs);
        TCGv_i32 desc = tcg_const_i32(int32_t(simd_desc_make(oprsz, maxsz, 0)));
        if (vece == MO_64) {
            if (has64) {
                gen_helper_gvec_dup64(p, desc, in_64);
            } else {
                TCGv_i64 c = tcg_const_i64(int64_t(in_c));
                gen_helper_gvec_dup64(p, desc, c);
                tcg_temp_free_i64(c);
            }
        } else if (has32) {
            dup_helpers[vece](p, desc, in_32);
        } else {
            TCGv_i32 v = tcg_temp_new_i32();
            if (has64) {
                tcg_gen_extrl_i64_i32(v, in_64);
            } else if (vece == MO_8) {
                tcg_gen_movi_i32(v, int32_t(in_c & 0xff));
            } else if (vece == MO_16) {
                tcg_gen_movi_i32(v, int32_t(in_c & 0xffff));
            } else {
                tcg_gen_movi_i32(v, int32_t(uint32_t(in_c)));
            }
            dup_helpers[vece](p, desc, v);
            tcg_temp_free_i32(v);
        }
        tcg_temp_free_ptr(p);
        tcg_temp_free_i32(desc);
        return;
    }

    if (oprsz < maxsz) {
        gvec_clear_tail(dofs + oprsz, maxsz - oprsz);
    }
}

// ---------------------------------------------------------------------------
// Loops of the five forms.  Each allocates its temps before the first step
// and frees them after the last; every access is relative to cpu_env.

namespace {

void expand_2_i32(uint32_t dofs, uint32_t aofs, uint32_t oprsz, void (*fni)(TCGv_i32, TCGv_i32))
{
    TCGv_i32 t0 = tcg_temp_new_i32();
    for (uint32_t i = 0; i < oprsz; i += 4) {
        tcg_gen_ld_i32(t0, cpu_env, aofs + i);
        fni(t0, t0);
        tcg_gen_st_i32(t0, cpu_env, dofs + i);
    }
    tcg_temp_free_i32(t0);
}

void expand_2_i64(uint32_t dofs, uint32_t aofs, uint32_t oprsz, void (*fni)(TCGv_i64, TCGv_i64))
{
    TCGv_i64 t0 = tcg_temp_new_i64();
    for (uint32_t i = 0; i < oprsz; i += 8) {
        tcg_gen_ld_i64(t0, cpu_env, aofs + i);
        fni(t0, t0);
        tcg_gen_st_i64(t0, cpu_env, dofs + i);
    }
    tcg_temp_free_i64(t0);
}

void expand_2_vec(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t tysz,
                  TCGType type, void (*fni)(unsigned, TCGv_vec, TCGv_vec))
{
    TCGv_vec t0 = tcg_temp_new_vec(type);
    for (uint32_t i = 0; i < oprsz; i += tysz) {
        tcg_gen_ld_vec(t0, cpu_env, aofs + i);
        fni(vece, t0, t0);
        tcg_gen_st_vec(t0, cpu_env, dofs + i);
    }
    tcg_temp_free_vec(t0);
}

void expand_2i_i32(uint32_t dofs, uint32_t aofs, uint32_t oprsz, int32_t c, bool load_dest,
                   void (*fni)(TCGv_i32, TCGv_i32, int32_t))
{
    TCGv_i32 t0 = tcg_temp_new_i32();
    TCGv_i32 t1 = tcg_temp_new_i32();
    for (uint32_t i = 0; i < oprsz; i += 4) {
        tcg_gen_ld_i32(t0, cpu_env, aofs + i);
        if (load_dest) {
            tcg_gen_ld_i32(t1, cpu_env, dofs + i);
        }
        fni(t1, t0, c);
        tcg_gen_st_i32(t1, cpu_env, dofs + i);
    }
    tcg_temp_free_i32(t0);
    tcg_temp_free_i32(t1);
}

void expand_2i_i64(uint32_t dofs, uint32_t aofs, uint32_t oprsz, int64_t c, bool load_dest,
                   void (*fni)(TCGv_i64, TCGv_i64, int64_t))
{
    TCGv_i64 t0 = tcg_temp_new_i64();
    TCGv_i64 t1 = tcg_temp_new_i64();
    for (uint32_t i = 0; i < oprsz; i += 8) {
        tcg_gen_ld_i64(t0, cpu_env, aofs + i);
        if (load_dest) {
            tcg_gen_ld_i64(t1, cpu_env, dofs + i);
        }
        fni(t1, t0, c);
        tcg_gen_st_i64(t1, cpu_env, dofs + i);
    }
    tcg_temp_free_i64(t0);
    tcg_temp_free_i64(t1);
}

void expand_2i_vec(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t tysz,
                   TCGType type, int64_t c, bool load_dest,
                   void (*fni)(unsigned, TCGv_vec, TCGv_vec, int64_t))
{
    TCGv_vec t0 = tcg_temp_new_vec(type);
    TCGv_vec t1 = tcg_temp_new_vec(type);
    for (uint32_t i = 0; i < oprsz; i += tysz) {
        tcg_gen_ld_vec(t0, cpu_env, aofs + i);
        if (load_dest) {
            tcg_gen_ld_vec(t1, cpu_env, dofs + i);
        }
        fni(vece, t1, t0, c);
        tcg_gen_st_vec(t1, cpu_env, dofs + i);
    }
    tcg_temp_free_vec(t0);
    tcg_temp_free_vec(t1);
}

void expand_2s_i32(uint32_t dofs, uint32_t aofs, uint32_t oprsz, TCGv_i32 c, bool scalar_first,
                   void (*fni)(TCGv_i32, TCGv_i32, TCGv_i32))
{
    TCGv_i32 t0 = tcg_temp_new_i32();
    TCGv_i32 t1 = tcg_temp_new_i32();
    for (uint32_t i = 0; i < oprsz; i += 4) {
        tcg_gen_ld_i32(t0, cpu_env, aofs + i);
        if (scalar_first) {
            fni(t1, c, t0);
        } else {
            fni(t1, t0, c);
        }
        tcg_gen_st_i32(t1, cpu_env, dofs + i);
    }
    tcg_temp_free_i32(t0);
    tcg_temp_free_i32(t1);
}

void expand_2s_i64(uint32_t dofs, uint32_t aofs, uint32_t oprsz, TCGv_i64 c, bool scalar_first,
                   void (*fni)(TCGv_i64, TCGv_i64, TCGv_i64))
{
    TCGv_i64 t0 = tcg_temp_new_i64();
    TCGv_i64 t1 = tcg_temp_new_i64();
    for (uint32_t i = 0; i < oprsz; i += 8) {
        tcg_gen_ld_i64(t0, cpu_env, aofs + i);
        if (scalar_first) {
            fni(t1, c, t0);
        } else {
            fni(t1, t0, c);
        }
        tcg_gen_st_i64(t1, cpu_env, dofs + i);
    }
    tcg_temp_free_i64(t0);
    tcg_temp_free_i64(t1);
}

void expand_2s_vec(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t tysz,
                   TCGType type, TCGv_vec c, bool scalar_first,
                   void (*fni)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec))
{
    TCGv_vec t0 = tcg_temp_new_vec(type);
    TCGv_vec t1 = tcg_temp_new_vec(type);
    for (uint32_t i = 0; i < oprsz; i += tysz) {
        tcg_gen_ld_vec(t0, cpu_env, aofs + i);
        if (scalar_first) {
            fni(vece, t1, c, t0);
        } else {
            fni(vece, t1, t0, c);
        }
        tcg_gen_st_vec(t1, cpu_env, dofs + i);
    }
    tcg_temp_free_vec(t0);
    tcg_temp_free_vec(t1);
}

void expand_3_i32(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, bool load_dest,
                  void (*fni)(TCGv_i32, TCGv_i32, TCGv_i32))
{
    TCGv_i32 t0 = tcg_temp_new_i32();
    TCGv_i32 t1 = tcg_temp_new_i32();
    TCGv_i32 t2 = tcg_temp_new_i32();
    for (uint32_t i = 0; i < oprsz; i += 4) {
        tcg_gen_ld_i32(t0, cpu_env, aofs + i);
        tcg_gen_ld_i32(t1, cpu_env, bofs + i);
        if (load_dest) {
            tcg_gen_ld_i32(t2, cpu_env, dofs + i);
        }
        fni(t2, t0, t1);
        tcg_gen_st_i32(t2, cpu_env, dofs + i);
    }
    tcg_temp_free_i32(t0);
    tcg_temp_free_i32(t1);
    tcg_temp_free_i32(t2);
}

void expand_3_i64(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, bool load_dest,
                  void (*fni)(TCGv_i64, TCGv_i64, TCGv_i64))
{
    TCGv_i64 t0 = tcg_temp_new_i64();
    TCGv_i64 t1 = tcg_temp_new_i64();
    TCGv_i64 t2 = tcg_temp_new_i64();
    for (uint32_t i = 0; i < oprsz; i += 8) {
        tcg_gen_ld_i64(t0, cpu_env, aofs + i);
        tcg_gen_ld_i64(t1, cpu_env, bofs + i);
        if (load_dest) {
            tcg_gen_ld_i64(t2, cpu_env, dofs + i);
        }
        fni(t2, t0, t1);
        tcg_gen_st_i64(t2, cpu_env, dofs + i);
    }
    tcg_temp_free_i64(t0);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
}

void expand_3_vec(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz,
                  uint32_t tysz, TCGType type, bool load_dest,
                  void (*fni)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec))
{
    TCGv_vec t0 = tcg_temp_new_vec(type);
    TCGv_vec t1 = tcg_temp_new_vec(type);
    TCGv_vec t2 = tcg_temp_new_vec(type);
    for (uint32_t i = 0; i < oprsz; i += tysz) {
        tcg_gen_ld_vec(t0, cpu_env, aofs + i);
        tcg_gen_ld_vec(t1, cpu_env, bofs + i);
        if (load_dest) {
            tcg_gen_ld_vec(t2, cpu_env, dofs + i);
        }
        fni(vece, t2, t0, t1);
        tcg_gen_st_vec(t2, cpu_env, dofs + i);
    }
    tcg_temp_free_vec(t0);
    tcg_temp_free_vec(t1);
    tcg_temp_free_vec(t2);
}

void expand_4_i32(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz,
                  void (*fni)(TCGv_i32, TCGv_i32, TCGv_i32, TCGv_i32))
{
    TCGv_i32 t0 = tcg_temp_new_i32();
    TCGv_i32 t1 = tcg_temp_new_i32();
    TCGv_i32 t2 = tcg_temp_new_i32();
    TCGv_i32 t3 = tcg_temp_new_i32();
    for (uint32_t i = 0; i < oprsz; i += 4) {
        tcg_gen_ld_i32(t1, cpu_env, aofs + i);
        tcg_gen_ld_i32(t2, cpu_env, bofs + i);
        tcg_gen_ld_i32(t3, cpu_env, cofs + i);
        fni(t0, t1, t2, t3);
        tcg_gen_st_i32(t0, cpu_env, dofs + i);
    }
    tcg_temp_free_i32(t3);
    tcg_temp_free_i32(t2);
    tcg_temp_free_i32(t1);
    tcg_temp_free_i32(t0);
}

void expand_4_i64(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz,
                  void (*fni)(TCGv_i64, TCGv_i64, TCGv_i64, TCGv_i64))
{
    TCGv_i64 t0 = tcg_temp_new_i64();
    TCGv_i64 t1 = tcg_temp_new_i64();
    TCGv_i64 t2 = tcg_temp_new_i64();
    TCGv_i64 t3 = tcg_temp_new_i64();
    for (uint32_t i = 0; i < oprsz; i += 8) {
        tcg_gen_ld_i64(t1, cpu_env, aofs + i);
        tcg_gen_ld_i64(t2, cpu_env, bofs + i);
        tcg_gen_ld_i64(t3, cpu_env, cofs + i);
        fni(t0, t1, t2, t3);
        tcg_gen_st_i64(t0, cpu_env, dofs + i);
    }
    tcg_temp_free_i64(t3);
    tcg_temp_free_i64(t2);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t0);
}

void expand_4_vec(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs,
                  uint32_t oprsz, uint32_t tysz, TCGType type,
                  void (*fni)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec, TCGv_vec))
{
    TCGv_vec t0 = tcg_temp_new_vec(type);
    TCGv_vec t1 = tcg_temp_new_vec(type);
    TCGv_vec t2 = tcg_temp_new_vec(type);
    TCGv_vec t3 = tcg_temp_new_vec(type);
    for (uint32_t i = 0; i < oprsz; i += tysz) {
        tcg_gen_ld_vec(t1, cpu_env, aofs + i);
        tcg_gen_ld_vec(t2, cpu_env, bofs + i);
        tcg_gen_ld_vec(t3, cpu_env, cofs + i);
        fni(vece, t0, t1, t2, t3);
        tcg_gen_st_vec(t0, cpu_env, dofs + i);
    }
    tcg_temp_free_vec(t3);
    tcg_temp_free_vec(t2);
    tcg_temp_free_vec(t1);
    tcg_temp_free_vec(t0);
}

// Runs step(type, step size, start, length) over oprsz bytes for the chosen
// vector type.  The 32-byte steps of a 256-bit expansion cover oprsz
// rounded down to 32; the 16 bytes left (by the size rules) take one
// 128-bit step.  who names the expander for an impossible type.
template <class Step>
void for_vector_steps(TCGType type, uint32_t oprsz, const char *who, Step step)
{
    switch (type) {
    case TCG_TYPE_V256: {
        uint32_t some = oprsz & ~uint32_t(31);
        step(TCG_TYPE_V256, 32u, 0u, some);
        if (some < oprsz) {
            step(TCG_TYPE_V128, 16u, some, oprsz - some);
        }
        break;
    }
    case TCG_TYPE_V128:
        step(TCG_TYPE_V128, 16u, 0u, oprsz);
        break;
    case TCG_TYPE_V64:
        step(TCG_TYPE_V64, 8u, 0u, oprsz);
        break;
    default:
        fprintf(stderr, "%s: unreachable vector type %d\n", who, int(type));
        tcg_abort();
    }
}

void clear_tail_after(uint32_t dofs, uint32_t oprsz, uint32_t maxsz)
{
    if (oprsz < maxsz) {
        gvec_clear_tail(dofs + oprsz, maxsz - oprsz);
    }
}

}  // namespace

void tcg_gen_gvec_2(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz,
                    const GVecExpand2 *g)
{
    gvec_check_size_align(oprsz, maxsz, dofs | aofs);
    gvec_check_overlap_2(dofs, aofs, maxsz);

    TCGType type = g->fn_vec ? gvec_choose_vector_type(g->vec_opcode, g->vece, oprsz,
                                                       g->prefer_int64)
                             : TCGType(0);
    if (type != 0) {
        for_vector_steps(type, oprsz, "tcg_gen_gvec_2",
                         [&](TCGType t, uint32_t step, uint32_t at, uint32_t len) {
                             expand_2_vec(g->vece, dofs + at, aofs + at, len, step, t, g->fn_vec);
                         });
    } else if (g->fn_i64 && gvec_fits_unroll(oprsz, 8)) {
        expand_2_i64(dofs, aofs, oprsz, g->fn_i64);
    } else if (g->fn_i32 && gvec_fits_unroll(oprsz, 4)) {
        expand_2_i32(dofs, aofs, oprsz, g->fn_i32);
    } else {
        assert(g->fno != NULL);
        tcg_gen_gvec_2_ool(dofs, aofs, oprsz, maxsz, g->data, g->fno);
        return;
    }
    clear_tail_after(dofs, oprsz, maxsz);
}

void tcg_gen_gvec_2i(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, int64_t c,
                     const GVecExpand2i *g)
{
    gvec_check_size_align(oprsz, maxsz, dofs | aofs);
    gvec_check_overlap_2(dofs, aofs, maxsz);

    TCGType type = g->fn_vec ? gvec_choose_vector_type(g->vec_opcode, g->vece, oprsz,
                                                       g->prefer_int64)
                             : TCGType(0);
    if (type != 0) {
        for_vector_steps(type, oprsz, "tcg_gen_gvec_2i",
                         [&](TCGType t, uint32_t step, uint32_t at, uint32_t len) {
                             expand_2i_vec(g->vece, dofs + at, aofs + at, len, step, t, c,
                                           g->dest_is_input, g->fn_vec);
                         });
    } else if (g->fn_i64 && gvec_fits_unroll(oprsz, 8)) {
        expand_2i_i64(dofs, aofs, oprsz, c, g->dest_is_input, g->fn_i64);
    } else if (g->fn_i32 && gvec_fits_unroll(oprsz, 4)) {
        expand_2i_i32(dofs, aofs, oprsz, int32_t(c), g->dest_is_input, g->fn_i32);
    } else if (g->fno) {
        tcg_gen_gvec_2_ool(dofs, aofs, oprsz, maxsz, int32_t(c), g->fno);
        return;
    } else {
        TCGv_i64 tcg_c = tcg_const_i64(c);
        tcg_gen_gvec_2i_ool(dofs, aofs, tcg_c, oprsz, maxsz, int32_t(c), g->fno_imm);
        tcg_temp_free_i64(tcg_c);
        return;
    }
    clear_tail_after(dofs, oprsz, maxsz);
}

void tcg_gen_gvec_2s(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, TCGv_i64 c,
                     const GVecExpand2s *g)
{
    gvec_check_size_align(oprsz, maxsz, dofs | aofs);
    gvec_check_overlap_2(dofs, aofs, maxsz);

    TCGType type = g->fn_vec ? gvec_choose_vector_type(g->vec_opcode, g->vece, oprsz,
                                                       g->prefer_int64)
                             : TCGType(0);
    if (type != 0) {
        // One duplicate of the scalar serves every step, 16-byte rest included.
        TCGv_vec t_vec = tcg_temp_new_vec(type);
        tcg_gen_dup_i64_vec(g->vece, t_vec, c);
        for_vector_steps(type, oprsz, "tcg_gen_gvec_2s",
                         [&](TCGType t, uint32_t step, uint32_t at, uint32_t len) {
                             expand_2s_vec(g->vece, dofs + at, aofs + at, len, step, t, t_vec,
                                           g->scalar_is_first, g->fn_vec);
                         });
        tcg_temp_free_vec(t_vec);
    } else if (g->fn_i64 && gvec_fits_unroll(oprsz, 8)) {
        TCGv_i64 t64 = tcg_temp_new_i64();
        gen_dup_i64(g->vece, t64, c);
        expand_2s_i64(dofs, aofs, oprsz, t64, g->scalar_is_first, g->fn_i64);
        tcg_temp_free_i64(t64);
    } else if (g->fn_i32 && gvec_fits_unroll(oprsz, 4)) {
        TCGv_i32 t32 = tcg_temp_new_i32();
        tcg_gen_extrl_i64_i32(t32, c);
        gen_dup_i32(g->vece, t32, t32);
        expand_2s_i32(dofs, aofs, oprsz, t32, g->scalar_is_first, g->fn_i32);
        tcg_temp_free_i32(t32);
    } else {
        tcg_gen_gvec_2i_ool(dofs, aofs, c, oprsz, maxsz, 0, g->fno);
        return;
    }
    clear_tail_after(dofs, oprsz, maxsz);
}

void tcg_gen_gvec_3(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz,
                    const GVecExpand3 *g)
{
    gvec_check_size_align(oprsz, maxsz, dofs | aofs | bofs);
    gvec_check_overlap_3(dofs, aofs, bofs, maxsz);

    TCGType type = g->fn_vec ? gvec_choose_vector_type(g->vec_opcode, g->vece, oprsz,
                                                       g->prefer_int64)
                             : TCGType(0);
    if (type != 0) {
        for_vector_steps(type, oprsz, "tcg_gen_gvec_3",
                         [&](TCGType t, uint32_t step, uint32_t at, uint32_t len) {
                             expand_3_vec(g->vece, dofs + at, aofs + at, bofs + at, len, step, t,
                                          g->dest_is_input, g->fn_vec);
                         });
    } else if (g->fn_i64 && gvec_fits_unroll(oprsz, 8)) {
        expand_3_i64(dofs, aofs, bofs, oprsz, g->dest_is_input, g->fn_i64);
    } else if (g->fn_i32 && gvec_fits_unroll(oprsz, 4)) {
        expand_3_i32(dofs, aofs, bofs, oprsz, g->dest_is_input, g->fn_i32);
    } else {
        assert(g->fno != NULL);
        tcg_gen_gvec_3_ool(dofs, aofs, bofs, oprsz, maxsz, g->data, g->fno);
        return;
    }
    clear_tail_after(dofs, oprsz, maxsz);
}

void tcg_gen_gvec_4(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz,
                    uint32_t maxsz, const GVecExpand4 *g)
{
    gvec_check_size_align(oprsz, maxsz, dofs | aofs | bofs | cofs);
    gvec_check_overlap_4(dofs, aofs, bofs, cofs, maxsz);

    TCGType type = g->fn_vec ? gvec_choose_vector_type(g->vec_opcode, g->vece, oprsz,
                                                       g->prefer_int64)
                             : TCGType(0);
    if (type != 0) {
        for_vector_steps(type, oprsz, "tcg_gen_gvec_4",
                         [&](TCGType t, uint32_t step, uint32_t at, uint32_t len) {
                             expand_4_vec(g->vece, dofs + at, aofs + at, bofs + at, cofs + at,
                                          len, step, t, g->fn_vec);
                         });
    } else if (g->fn_i64 && gvec_fits_unroll(oprsz, 8)) {
        expand_4_i64(dofs, aofs, bofs, cofs, oprsz, g->fn_i64);
    } else if (g->fn_i32 && gvec_fits_unroll(oprsz, 4)) {
        expand_4_i32(dofs, aofs, bofs, cofs, oprsz, g->fn_i32);
    } else {
        assert(g->fno != NULL);
        tcg_gen_gvec_4_ool(dofs, aofs, bofs, cofs, oprsz, maxsz, g->data, g->fno);
        return;
    }
    clear_tail_after(dofs, oprsz, maxsz);
}
