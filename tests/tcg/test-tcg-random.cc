// Seeded random blocks built with the op emitters, run twice: by the
// reference interpreter on the op list, and as host code from the code
// generator.  The env records and the exit values must agree byte for byte,
// with the optimizer on and off and under several host-feature masks.
#include "util/osdep.h"

#include "tcg-ref-interp.h"
#include "tcg-test-util.h"
#include "tcg/i386/tcg-host-probe.h"
#include "tcg/tcg-op.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace tcgtest;

namespace {

// Helpers of every flag combination.  A helper may touch the globals in env
// only as its flags allow; the ones without flags read and write them.

uint64_t helper_rnd_pure64(uint64_t a, uint64_t b)
{
    return (a * 0x9e3779b97f4a7c15ull) ^ (b >> 3);
}

uint32_t helper_rnd_pure32(uint32_t a, uint32_t b)
{
    return (a ^ (b << 7)) + 0x6d2b79f5u;
}

// A side effect outside the globals: a counter in env->mem.
uint64_t helper_rnd_count(uint64_t env_ptr, uint64_t a)
{
    // The sum is cut to 8 bits before it is stored, and the return value uses the stored byte:
    // with mem[120] at 250 and a at 10, the byte becomes 5 and the result is 15. Because the byte
    // changes on each run, a call that is dropped, doubled or moved past a load of that byte shows
    // up in the comparison, even when the result itself is unused.
    auto *env = reinterpret_cast<TestEnv *>(env_ptr);
    env->mem[120] = uint8_t(env->mem[120] + 1 + a);
    return a + env->mem[120];
}

uint64_t helper_rnd_read(uint64_t env_ptr, uint64_t a)
{
    auto *env = reinterpret_cast<TestEnv *>(env_ptr);
    // These values come from env memory and not from the arguments, so a global that still sits
    // modified in a host register has to be stored back before the call, or the result is stale.
    return env->g64[2] * 3 + env->g32[6] + a;
}

uint32_t helper_rnd_read32(uint64_t env_ptr, uint32_t a)
{
    auto *env = reinterpret_cast<TestEnv *>(env_ptr);
    // Only the low half of g64[5] takes part, and the arithmetic wraps modulo 2^32.
    return uint32_t(env->g64[5]) - env->g32[1] + a;
}

uint64_t helper_rnd_write(uint64_t env_ptr, uint64_t a)
{
    auto *env = reinterpret_cast<TestEnv *>(env_ptr);
    // Both a 64-bit and a 32-bit global change here, so copies the generated code held in
    // registers before the call are out of date afterwards. The return value is computed from the
    // updated g64[3], which ties the result to the order of the steps.
    env->g64[3] += a;
    env->g32[4] ^= uint32_t(env->g64[6]);
    return env->g64[3] ^ env->g32[2];
}

void helper_rnd_write_void(uint64_t env_ptr, uint32_t a)
{
    auto *env = reinterpret_cast<TestEnv *>(env_ptr);
    // With no return value, the changed globals are the only trace of this call.
    env->g32[7] = env->g32[7] * 5 + a;
    env->g64[1] ^= env->g64[0];
}

uint64_t helper_rnd_eight(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                          uint64_t g, uint64_t h)
{
    // Eight integer arguments are more than the x86-64 calling conventions pass in registers, so
    // the last ones travel on the stack. Each argument has its own coefficient, so two different
    // values passed in swapped places change the sum.
    return a + 3 * b - 5 * c + 7 * d - 11 * e + 13 * f - 17 * g + 19 * h;
}

// Calls are emitted with just the function address, so an entry has to agree with the C function.
// Flags may promise less than the code does, as for rnd_pure32, but never more. In the last field,
// two bits belong to the return value and to each argument in turn, and the lower one is set for a
// 64-bit value: 0x4 is a 32-bit or void result, a 64-bit env pointer and a 32-bit argument, and
// 0x15555 is nine 64-bit slots.
const HelperInfo random_test_helpers[] = {
    {reinterpret_cast<void *>(helper_rnd_pure64), "rnd_pure64",
     HELPER_NO_GLOBALS | HELPER_NO_SIDE_EFFECTS, 0x15},
    {reinterpret_cast<void *>(helper_rnd_pure32), "rnd_pure32", HELPER_NO_SIDE_EFFECTS, 0},
    {reinterpret_cast<void *>(helper_rnd_count), "rnd_count", HELPER_NO_GLOBALS, 0x15},
    {reinterpret_cast<void *>(helper_rnd_read), "rnd_read", HELPER_NO_WRITE_GLOBALS, 0x15},
    {reinterpret_cast<void *>(helper_rnd_read32), "rnd_read32",
     HELPER_NO_WRITE_GLOBALS | HELPER_NO_SIDE_EFFECTS, 0x4},
    {reinterpret_cast<void *>(helper_rnd_write), "rnd_write", 0, 0x15},
    {reinterpret_cast<void *>(helper_rnd_write_void), "rnd_write_void", 0, 0x4},
    {reinterpret_cast<void *>(helper_rnd_eight), "rnd_eight", HELPER_NO_GLOBALS, 0x15555},
};
TCG_HELPER_TABLE(random_test_helpers)

constexpr TCGCond all_conds[] = {TCG_COND_NEVER, TCG_COND_ALWAYS, TCG_COND_EQ,  TCG_COND_NE,
                                 TCG_COND_LT,    TCG_COND_GE,     TCG_COND_LE,  TCG_COND_GT,
                                 TCG_COND_LTU,   TCG_COND_GEU,    TCG_COND_LEU, TCG_COND_GTU};

// One random block.  The same seed makes the same choices, so a block can
// be built again for each way of compiling it.
class BlockGen {
  public:
    // The seed is the sole source of choices. Operands are often drawn inside one argument list,
    // whose evaluation order C++ leaves open, and the distribution is library-defined, so a seed
    // number names the same block within one build of the test but not across compilers.
    explicit BlockGen(uint64_t seed) : rng_(seed) {}

    // Good for one call per object: the list of unplaced labels is not emptied at the end, so a
    // second call would place the old labels again.
    void build(TCGContext *s);

  private:
    // The end of the block stores every local and every 64-bit normal temp into env's out area in
    // 8-byte slots, which takes 2 * LOCALS + NORMALS = 22 slots. Raising either number needs that
    // much room in TestEnv::out.
    static constexpr int NORMALS = 14;
    static constexpr int LOCALS = 4;

    // Uniform over 0 to n - 1. n must be at least 1, because 0 would wrap the upper bound round to
    // the largest 64-bit value.
    uint64_t r(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return int(r(100)) < percent; }

    // Interesting constants: small, edges, random.
    int64_t imm64()
    {
        static const int64_t edges[] = {0, 1, -1, 2, 0x7f, 0x80, 0xff, 0xffff, 0x7fffffff,
                                        INT32_MIN, 0xffffffffll, INT64_MIN, INT64_MAX, 63, 32};
        // Each kind gets a third of the draws. The small range runs from -32 to 31, which covers
        // both signs around zero.
        switch (r(3)) {
        case 0: return edges[r(ARRAY_SIZE(edges))];
        case 1: return int64_t(r(64)) - 32;
        default: return int64_t(rng_());
        }
    }
    // Truncation folds some 64-bit edges onto others: INT64_MIN becomes 0, while 0xffffffff and
    // INT64_MAX both become -1.
    int32_t imm32() { return int32_t(imm64()); }
    // The table holds NEVER and ALWAYS as well, so about one draw in six gives a comparison or
    // branch with a fixed outcome.
    TCGCond cond() { return all_conds[r(ARRAY_SIZE(all_conds))]; }

    // Picks a global, a local or a normal temp with equal chance and draws again if the normal
    // temp holds no value. Globals and locals can be read at any time, so the loop finds an
    // operand even just after a block end, when no normal temp is valid.
    TCGv_i32 src32()
    {
        for (;;) {
            uint64_t k = r(3);
            if (k == 0) {
                return g32[r(NUM_G)];
            }
            if (k == 1) {
                return loc32_[r(LOCALS)];
            }
            int i = int(r(NORMALS));
            if (valid32_[i]) {
                return n32_[i];
            }
        }
    }
    TCGv_i64 src64()
    {
        for (;;) {
            uint64_t k = r(3);
            if (k == 0) {
                return g64[r(NUM_G)];
            }
            if (k == 1) {
                return loc64_[r(LOCALS)];
            }
            int i = int(r(NORMALS));
            if (valid64_[i]) {
                return n64_[i];
            }
        }
    }
    // Gives a global in 30% of draws, a local in 20% and a normal temp in 50%. A normal temp is
    // only noted as pending here: marking it valid at once would let a source drawn later for the
    // same op read a temp that nothing has written yet.
    TCGv_i32 dst32()
    {
        uint64_t k = r(10);
        if (k < 3) {
            return g32[r(NUM_G)];
        }
        if (k < 5) {
            return loc32_[r(LOCALS)];
        }
        int i = int(r(NORMALS));
        pending32_.push_back(i);
        return n32_[i];
    }
    TCGv_i64 dst64()
    {
        uint64_t k = r(10);
        if (k < 3) {
            return g64[r(NUM_G)];
        }
        if (k < 5) {
            return loc64_[r(LOCALS)];
        }
        int i = int(r(NORMALS));
        pending64_.push_back(i);
        return n64_[i];
    }
    // A statement's destinations become readable only after it, whatever
    // order the operands were chosen in; its extra temps are freed.
    void commit()
    {
        for (int i : pending32_) {
            valid32_[i] = true;
        }
        for (int i : pending64_) {
            valid64_[i] = true;
        }
        pending32_.clear();
        pending64_.clear();
        for (TCGv_i32 t : scratch32_) {
            tcg_temp_free_i32(t);
        }
        for (TCGv_i64 t : scratch64_) {
            tcg_temp_free_i64(t);
        }
        scratch32_.clear();
        scratch64_.clear();
    }
    // For outputs that must not share a temp with another output. The caller does not free it; the
    // next commit() does, after the op that uses it has been emitted.
    TCGv_i32 scratch32()
    {
        scratch32_.push_back(tcg_temp_new_i32());
        return scratch32_.back();
    }
    TCGv_i64 scratch64()
    {
        scratch64_.push_back(tcg_temp_new_i64());
        return scratch64_.back();
    }
    // Normal temps hold nothing after a block end.
    void block_end()
    {
        // This has to come before the fills. Temps left pending would otherwise be marked valid by
        // the next commit(), although their values ended with the block.
        commit();
        std::fill(std::begin(valid32_), std::end(valid32_), false);
        std::fill(std::begin(valid64_), std::end(valid64_), false);
    }

    void stmt32();
    void stmt64();
    void stmt_mixed();
    void stmt_call();
    void stmt_branch();
    void division32();
    void division64();

    std::mt19937_64 rng_;
    TCGv_i32 n32_[NORMALS];
    TCGv_i64 n64_[NORMALS];
    // True while the normal temp of the same index holds a defined value. Set by commit(), cleared
    // by a discard or a block end, and checked before a temp is used as a source.
    bool valid32_[NORMALS] = {};
    bool valid64_[NORMALS] = {};
    // Indexes of normal temps written by the current statement. An index may appear twice when
    // both outputs drew the same temp, which does no harm because commit() just sets a flag.
    std::vector<int> pending32_, pending64_;
    std::vector<TCGv_i32> scratch32_;
    std::vector<TCGv_i64> scratch64_;
    // Local temps keep their values across labels and branches, so they need no valid flags. In
    // return, build() has to give each one a value before the first statement.
    TCGv_i32 loc32_[LOCALS];
    TCGv_i64 loc64_[LOCALS];
    // Labels that a branch already targets but that have no position yet. A label leaves the list
    // when it is placed, so it is set once; those left at the end are placed by build().
    std::vector<TCGLabel *> pending_;
};

void BlockGen::division32()
{
    // A divisor that is never 0 and never -1: bit 1 set, bit 0 clear.
    TCGv_i32 d = tcg_temp_new_i32();
    // Division by 0, and the smallest integer divided by -1, trap on x86 and have no defined
    // result in TCG. The two masks steer round both: a source of 0 or 1 gives 2, and a source of
    // -1 gives -2.
    tcg_gen_andi_i32(d, src32(), -2);
    tcg_gen_ori_i32(d, d, 2);
    TCGv_i32 n = src32();
    switch (r(6)) {
    case 0: tcg_gen_div_i32(dst32(), n, d); break;
    case 1: tcg_gen_rem_i32(dst32(), n, d); break;
    case 2: tcg_gen_divu_i32(dst32(), n, d); break;
    case 3: tcg_gen_remu_i32(dst32(), n, d); break;
    case 4: {
        // Signed double-word division of a sign-extended dividend.
        TCGv_i32 hi = tcg_temp_new_i32();
        // The arithmetic shift makes the high word 0 or -1 to match the sign of n. The quotient
        // then fits in 32 bits, since the divisor's magnitude is at least 2; a free high word
        // could overflow the quotient, which also traps.
        tcg_gen_sari_i32(hi, n, 31);
        TCGv_i32 q = dst32(), rm = dst32();
        if (q == rm) {
            // Quotient and remainder are written by one op and need two different temps. When both
            // draws gave the same one, the remainder goes to a scratch temp and is not used again.
            rm = scratch32();
        }
        tcg_gen_op5_i32(INDEX_op_div2_i32, q, rm, n, hi, d);
        tcg_temp_free_i32(hi);
        break;
    }
    default: {
        // A zero high word keeps the unsigned quotient within 32 bits for each divisor that can
        // occur here. With a high word at or above the divisor it would overflow.
        TCGv_i32 hi = tcg_const_i32(0);
        TCGv_i32 q = dst32(), rm = dst32();
        if (q == rm) {
            rm = scratch32();
        }
        tcg_gen_op5_i32(INDEX_op_divu2_i32, q, rm, n, hi, d);
        tcg_temp_free_i32(hi);
        break;
    }
    }
    tcg_temp_free_i32(d);
}

void BlockGen::division64()
{
    // Same scheme as division32() at 64 bits: the divisor is forced to be even with bit 1 set, and
    // the double-word forms get a high half that keeps the quotient in range.
    TCGv_i64 d = tcg_temp_new_i64();
    tcg_gen_andi_i64(d, src64(), -2);
    tcg_gen_ori_i64(d, d, 2);
    TCGv_i64 n = src64();
    switch (r(6)) {
    case 0: tcg_gen_div_i64(dst64(), n, d); break;
    case 1: tcg_gen_rem_i64(dst64(), n, d); break;
    case 2: tcg_gen_divu_i64(dst64(), n, d); break;
    case 3: tcg_gen_remu_i64(dst64(), n, d); break;
    case 4: {
        TCGv_i64 hi = tcg_temp_new_i64();
        // Copies the sign bit of n through the whole high half, so n = -5 gives hi = -1 and the
        // pair is still the value -5.
        tcg_gen_sari_i64(hi, n, 63);
        TCGv_i64 q = dst64(), rm = dst64();
        if (q == rm) {
            rm = scratch64();
        }
        tcg_gen_op5_i64(INDEX_op_div2_i64, q, rm, n, hi, d);
        tcg_temp_free_i64(hi);
        break;
    }
    default: {
        TCGv_i64 hi = tcg_const_i64(0);
        TCGv_i64 q = dst64(), rm = dst64();
        if (q == rm) {
            rm = scratch64();
        }
        tcg_gen_op5_i64(INDEX_op_divu2_i64, q, rm, n, hi, d);
        tcg_temp_free_i64(hi);
        break;
    }
    }
    tcg_temp_free_i64(d);
}

// Emits one randomly chosen kind of 32-bit operation, sometimes as several ops. Destinations drawn
// here stay pending until build() calls commit() before the next statement, so a later op of the
// same statement does not count on them. One draw in 24 goes to stmt_mixed(), which joins the
// 32-bit and 64-bit values.
void BlockGen::stmt32()
{
    switch (r(24)) {
    case 0: tcg_gen_add_i32(dst32(), src32(), src32()); break;
    case 1: tcg_gen_sub_i32(dst32(), src32(), src32()); break;
    case 2: tcg_gen_mul_i32(dst32(), src32(), src32()); break;
    case 3:
        switch (r(8)) {
        case 0: tcg_gen_and_i32(dst32(), src32(), src32()); break;
        case 1: tcg_gen_or_i32(dst32(), src32(), src32()); break;
        case 2: tcg_gen_xor_i32(dst32(), src32(), src32()); break;
        case 3: tcg_gen_andc_i32(dst32(), src32(), src32()); break;
        case 4: tcg_gen_orc_i32(dst32(), src32(), src32()); break;
        case 5: tcg_gen_eqv_i32(dst32(), src32(), src32()); break;
        case 6: tcg_gen_nand_i32(dst32(), src32(), src32()); break;
        default: tcg_gen_nor_i32(dst32(), src32(), src32()); break;
        }
        break;
    case 4: {
        TCGv_i32 c = tcg_temp_new_i32();
        // TCG leaves shifts and rotates by the operand width or more unspecified, so the
        // interpreter and the host could rightly differ. The mask keeps a count held in a register
        // within 0 to 31.
        tcg_gen_andi_i32(c, src32(), 31);
        switch (r(5)) {
        case 0: tcg_gen_shl_i32(dst32(), src32(), c); break;
        case 1: tcg_gen_shr_i32(dst32(), src32(), c); break;
        case 2: tcg_gen_sar_i32(dst32(), src32(), c); break;
        case 3: tcg_gen_rotl_i32(dst32(), src32(), c); break;
        default: tcg_gen_rotr_i32(dst32(), src32(), c); break;
        }
        tcg_temp_free_i32(c);
        break;
    }
    case 5: {
        // Constant counts cover 0 to 31. The count 0, where the result equals the source, is
        // included.
        int32_t n = int32_t(r(32));
        switch (r(5)) {
        case 0: tcg_gen_shli_i32(dst32(), src32(), n); break;
        case 1: tcg_gen_shri_i32(dst32(), src32(), n); break;
        case 2: tcg_gen_sari_i32(dst32(), src32(), n); break;
        case 3: tcg_gen_rotli_i32(dst32(), src32(), uint32_t(n)); break;
        default: tcg_gen_rotri_i32(dst32(), src32(), uint32_t(n)); break;
        }
        break;
    }
    case 6:
        switch (r(7)) {
        case 0: tcg_gen_addi_i32(dst32(), src32(), imm32()); break;
        case 1: tcg_gen_subi_i32(dst32(), src32(), imm32()); break;
        case 2: tcg_gen_subfi_i32(dst32(), imm32(), src32()); break;
        case 3: tcg_gen_andi_i32(dst32(), src32(), imm32()); break;
        case 4: tcg_gen_ori_i32(dst32(), src32(), imm32()); break;
        case 5: tcg_gen_xori_i32(dst32(), src32(), imm32()); break;
        default:
            // Half of the multipliers are a single set bit, the form that can be replaced by a
            // shift. The unsigned 1u keeps the shift by 31 defined, and the cast then gives
            // INT32_MIN.
            tcg_gen_muli_i32(dst32(), src32(), chance(50) ? int32_t(1u << r(32)) : imm32());
            break;
        }
        break;
    case 7:
        switch (r(6)) {
        case 0: tcg_gen_neg_i32(dst32(), src32()); break;
        case 1: tcg_gen_not_i32(dst32(), src32()); break;
        case 2: tcg_gen_ext8s_i32(dst32(), src32()); break;
        case 3: tcg_gen_ext8u_i32(dst32(), src32()); break;
        case 4: tcg_gen_ext16s_i32(dst32(), src32()); break;
        default: tcg_gen_ext16u_i32(dst32(), src32()); break;
        }
        break;
    case 8: {
        // The 16-bit swap expects the bits above to be zero.
        TCGv_i32 t = tcg_temp_new_i32();
        tcg_gen_ext16u_i32(t, src32());
        tcg_gen_bswap16_i32(dst32(), t);
        tcg_temp_free_i32(t);
        tcg_gen_bswap32_i32(dst32(), src32());
        break;
    }
    case 9:
        switch (r(5)) {
        // The last operand is the result for a zero input, where a leading or trailing zero count
        // has no natural value. Here it is any source; the constant forms below use the operand
        // width half of the time and an arbitrary constant otherwise.
        case 0: tcg_gen_clz_i32(dst32(), src32(), src32()); break;
        case 1: tcg_gen_ctz_i32(dst32(), src32(), src32()); break;
        case 2: tcg_gen_clzi_i32(dst32(), src32(), uint32_t(chance(50) ? 32 : imm32())); break;
        case 3: tcg_gen_ctzi_i32(dst32(), src32(), uint32_t(chance(50) ? 32 : imm32())); break;
        default: tcg_gen_ctpop_i32(dst32(), src32()); break;
        }
        break;
    case 10: tcg_gen_clrsb_i32(dst32(), src32()); break;
    case 11: tcg_gen_setcond_i32(cond(), dst32(), src32(), src32()); break;
    case 12: tcg_gen_setcondi_i32(cond(), dst32(), src32(), imm32()); break;
    case 13:
        tcg_gen_movcond_i32(cond(), dst32(), src32(), src32(), src32(), src32());
        break;
    case 14: division32(); break;
    case 15: {
        // The two halves come from one operation, so they must land in different temps; with a
        // shared one, the second half written would replace the first.
        TCGv_i32 lo = dst32(), hi = dst32();
        if (lo == hi) {
            hi = scratch32();
        }
        switch (r(5)) {
        case 0: tcg_gen_add2_i32(lo, hi, src32(), src32(), src32(), src32()); break;
        case 1: tcg_gen_sub2_i32(lo, hi, src32(), src32(), src32(), src32()); break;
        case 2: tcg_gen_mulu2_i32(lo, hi, src32(), src32()); break;
        case 3: tcg_gen_muls2_i32(lo, hi, src32(), src32()); break;
        default: tcg_gen_mulsu2_i32(lo, hi, src32(), src32()); break;
        }
        break;
    }
    case 16: {
        // The length is 1 to 32, and the offset is drawn so that the field ends within the word: a
        // length of 8 allows offsets 0 to 24, and a length of 32 allows only 0.
        unsigned len = unsigned(r(32)) + 1;
        unsigned ofs = unsigned(r(33 - len));
        switch (r(4)) {
        case 0: tcg_gen_deposit_i32(dst32(), src32(), src32(), ofs, len); break;
        case 1: tcg_gen_deposit_z_i32(dst32(), src32(), ofs, len); break;
        case 2: tcg_gen_extract_i32(dst32(), src32(), ofs, len); break;
        default: tcg_gen_sextract_i32(dst32(), src32(), ofs, len); break;
        }
        break;
    }
    case 17: {
        // The host's own bit-field forms.
        static const unsigned fields[][2] = {{0, 8}, {8, 8}, {0, 16}};
        // Pairs of offset and length. The free choice in the case above seldom hits these exact
        // fields, so they get a case of their own.
        const unsigned *f = fields[r(3)];
        if (chance(50)) {
            tcg_gen_deposit_i32(dst32(), src32(), src32(), f[0], f[1]);
        } else {
            tcg_gen_extract_i32(dst32(), src32(), 8, 8);
            tcg_gen_sextract_i32(dst32(), src32(), 8, 8);
        }
        break;
    }
    case 18: {
        // Offsets stay inside env->mem, with room for the widest access here, 4 bytes, and they
        // may be unaligned. Keeping to mem matters: the globals may be cached in host registers,
        // and a direct load or store to their slots would bypass those copies.
        intptr_t ofs = intptr_t(offsetof(TestEnv, mem) + r(sizeof(TestEnv::mem) - 4));
        switch (r(8)) {
        case 0: tcg_gen_ld8u_i32(dst32(), cpu_env, ofs); break;
        case 1: tcg_gen_ld8s_i32(dst32(), cpu_env, ofs); break;
        case 2: tcg_gen_ld16u_i32(dst32(), cpu_env, ofs); break;
        case 3: tcg_gen_ld16s_i32(dst32(), cpu_env, ofs); break;
        case 4: tcg_gen_ld_i32(dst32(), cpu_env, ofs); break;
        case 5: tcg_gen_st8_i32(src32(), cpu_env, ofs); break;
        case 6: tcg_gen_st16_i32(src32(), cpu_env, ofs); break;
        default: tcg_gen_st_i32(src32(), cpu_env, ofs); break;
        }
        break;
    }
    case 19: tcg_gen_movi_i32(dst32(), imm32()); break;
    case 20: tcg_gen_mov_i32(dst32(), src32()); break;
    case 21: {
        // A constant temp that lives for a while.
        TCGv_i32 c = tcg_const_i32(imm32());
        tcg_gen_add_i32(dst32(), src32(), c);
        tcg_gen_xor_i32(dst32(), c, src32());
        tcg_temp_free_i32(c);
        break;
    }
    case 22: {
        // A discard makes the temp's value undefined, so the valid flag is cleared with it, or a
        // later source could read garbage that differs between the two runs. If the temp holds
        // nothing, no op is emitted.
        int i = int(r(NORMALS));
        if (valid32_[i]) {
            tcg_gen_discard_i32(n32_[i]);
            valid32_[i] = false;
        }
        break;
    }
    default: stmt_mixed(); break;
    }
}

// The 64-bit counterpart of stmt32(), with the same rules for operands and one draw in 22 passed
// to stmt_mixed(). It also has the 32-bit extensions, loads and stores that work on a 64-bit temp.
void BlockGen::stmt64()
{
    switch (r(22)) {
    case 0: tcg_gen_add_i64(dst64(), src64(), src64()); break;
    case 1: tcg_gen_sub_i64(dst64(), src64(), src64()); break;
    case 2: tcg_gen_mul_i64(dst64(), src64(), src64()); break;
    case 3:
        switch (r(8)) {
        case 0: tcg_gen_and_i64(dst64(), src64(), src64()); break;
        case 1: tcg_gen_or_i64(dst64(), src64(), src64()); break;
        case 2: tcg_gen_xor_i64(dst64(), src64(), src64()); break;
        case 3: tcg_gen_andc_i64(dst64(), src64(), src64()); break;
        case 4: tcg_gen_orc_i64(dst64(), src64(), src64()); break;
        case 5: tcg_gen_eqv_i64(dst64(), src64(), src64()); break;
        case 6: tcg_gen_nand_i64(dst64(), src64(), src64()); break;
        default: tcg_gen_nor_i64(dst64(), src64(), src64()); break;
        }
        break;
    case 4: {
        TCGv_i64 c = tcg_temp_new_i64();
        // Keeps counts within 0 to 63, for the same reason as the 31 in stmt32().
        tcg_gen_andi_i64(c, src64(), 63);
        switch (r(5)) {
        case 0: tcg_gen_shl_i64(dst64(), src64(), c); break;
        case 1: tcg_gen_shr_i64(dst64(), src64(), c); break;
        case 2: tcg_gen_sar_i64(dst64(), src64(), c); break;
        case 3: tcg_gen_rotl_i64(dst64(), src64(), c); break;
        default: tcg_gen_rotr_i64(dst64(), src64(), c); break;
        }
        tcg_temp_free_i64(c);
        break;
    }
    case 5: {
        int64_t n = int64_t(r(64));
        switch (r(5)) {
        case 0: tcg_gen_shli_i64(dst64(), src64(), n); break;
        case 1: tcg_gen_shri_i64(dst64(), src64(), n); break;
        case 2: tcg_gen_sari_i64(dst64(), src64(), n); break;
        case 3: tcg_gen_rotli_i64(dst64(), src64(), uint32_t(n)); break;
        default: tcg_gen_rotri_i64(dst64(), src64(), uint32_t(n)); break;
        }
        break;
    }
    case 6:
        switch (r(7)) {
        case 0: tcg_gen_addi_i64(dst64(), src64(), imm64()); break;
        case 1: tcg_gen_subi_i64(dst64(), src64(), imm64()); break;
        case 2: tcg_gen_subfi_i64(dst64(), imm64(), src64()); break;
        case 3: tcg_gen_andi_i64(dst64(), src64(), imm64()); break;
        case 4: tcg_gen_ori_i64(dst64(), src64(), imm64()); break;
        case 5: tcg_gen_xori_i64(dst64(), src64(), imm64()); break;
        default:
            // The single bit is shifted as a 64-bit unsigned value, so positions 32 to 63 are
            // reached as well; position 63 gives INT64_MIN.
            tcg_gen_muli_i64(dst64(), src64(),
                             chance(50) ? int64_t(uint64_t(1) << r(64)) : imm64());
            break;
        }
        break;
    case 7:
        switch (r(8)) {
        case 0: tcg_gen_neg_i64(dst64(), src64()); break;
        case 1: tcg_gen_not_i64(dst64(), src64()); break;
        case 2: tcg_gen_ext8s_i64(dst64(), src64()); break;
        case 3: tcg_gen_ext8u_i64(dst64(), src64()); break;
        case 4: tcg_gen_ext16s_i64(dst64(), src64()); break;
        case 5: tcg_gen_ext16u_i64(dst64(), src64()); break;
        case 6: tcg_gen_ext32s_i64(dst64(), src64()); break;
        default: tcg_gen_ext32u_i64(dst64(), src64()); break;
        }
        break;
    case 8: {
        TCGv_i64 t = tcg_temp_new_i64();
        // The 16-bit and 32-bit swaps on a 64-bit temp need zero bits above their field, so the
        // input is extended to the matching width first. t can be used again for the second swap
        // because the first one has already been emitted.
        tcg_gen_ext16u_i64(t, src64());
        tcg_gen_bswap16_i64(dst64(), t);
        tcg_gen_ext32u_i64(t, src64());
        tcg_gen_bswap32_i64(dst64(), t);
        tcg_temp_free_i64(t);
        tcg_gen_bswap64_i64(dst64(), src64());
        break;
    }
    case 9:
        switch (r(5)) {
        case 0: tcg_gen_clz_i64(dst64(), src64(), src64()); break;
        case 1: tcg_gen_ctz_i64(dst64(), src64(), src64()); break;
        case 2: tcg_gen_clzi_i64(dst64(), src64(), uint64_t(chance(50) ? 64 : imm64())); break;
        case 3: tcg_gen_ctzi_i64(dst64(), src64(), uint64_t(chance(50) ? 64 : imm64())); break;
        default: tcg_gen_ctpop_i64(dst64(), src64()); break;
        }
        break;
    case 10: tcg_gen_clrsb_i64(dst64(), src64()); break;
    case 11: tcg_gen_setcond_i64(cond(), dst64(), src64(), src64()); break;
    case 12: tcg_gen_setcondi_i64(cond(), dst64(), src64(), imm64()); break;
    case 13:
        tcg_gen_movcond_i64(cond(), dst64(), src64(), src64(), src64(), src64());
        break;
    case 14: division64(); break;
    case 15: {
        TCGv_i64 lo = dst64(), hi = dst64();
        if (lo == hi) {
            hi = scratch64();
        }
        switch (r(5)) {
        case 0: tcg_gen_add2_i64(lo, hi, src64(), src64(), src64(), src64()); break;
        case 1: tcg_gen_sub2_i64(lo, hi, src64(), src64(), src64(), src64()); break;
        case 2: tcg_gen_mulu2_i64(lo, hi, src64(), src64()); break;
        case 3: tcg_gen_muls2_i64(lo, hi, src64(), src64()); break;
        default: tcg_gen_mulsu2_i64(lo, hi, src64(), src64()); break;
        }
        break;
    }
    case 16: {
        // As for 32 bits, offset plus length is at most 64: a length of 60 allows offsets 0 to 4.
        unsigned len = unsigned(r(64)) + 1;
        unsigned ofs = unsigned(r(65 - len));
        switch (r(4)) {
        case 0: tcg_gen_deposit_i64(dst64(), src64(), src64(), ofs, len); break;
        case 1: tcg_gen_deposit_z_i64(dst64(), src64(), ofs, len); break;
        case 2: tcg_gen_extract_i64(dst64(), src64(), ofs, len); break;
        default: tcg_gen_sextract_i64(dst64(), src64(), ofs, len); break;
        }
        break;
    }
    case 17: {
        // The margin is 8 bytes here, for the widest load and store in this case.
        intptr_t ofs = intptr_t(offsetof(TestEnv, mem) + r(sizeof(TestEnv::mem) - 8));
        switch (r(11)) {
        case 0: tcg_gen_ld8u_i64(dst64(), cpu_env, ofs); break;
        case 1: tcg_gen_ld8s_i64(dst64(), cpu_env, ofs); break;
        case 2: tcg_gen_ld16u_i64(dst64(), cpu_env, ofs); break;
        case 3: tcg_gen_ld16s_i64(dst64(), cpu_env, ofs); break;
        case 4: tcg_gen_ld32u_i64(dst64(), cpu_env, ofs); break;
        case 5: tcg_gen_ld32s_i64(dst64(), cpu_env, ofs); break;
        case 6: tcg_gen_ld_i64(dst64(), cpu_env, ofs); break;
        case 7: tcg_gen_st8_i64(src64(), cpu_env, ofs); break;
        case 8: tcg_gen_st16_i64(src64(), cpu_env, ofs); break;
        case 9: tcg_gen_st32_i64(src64(), cpu_env, ofs); break;
        default: tcg_gen_st_i64(src64(), cpu_env, ofs); break;
        }
        break;
    }
    case 18: tcg_gen_movi_i64(dst64(), imm64()); break;
    case 19: tcg_gen_mov_i64(dst64(), src64()); break;
    case 20: {
        int i = int(r(NORMALS));
        if (valid64_[i]) {
            tcg_gen_discard_i64(n64_[i]);
            valid64_[i] = false;
        }
        break;
    }
    default: stmt_mixed(); break;
    }
}

// Moves values between the two widths: sign and zero extension, taking the low or high half,
// joining two halves and splitting into both. Without these, 32-bit and 64-bit results would meet
// only through env memory and the helpers.
void BlockGen::stmt_mixed()
{
    switch (r(6)) {
    case 0: tcg_gen_ext_i32_i64(dst64(), src32()); break;
    case 1: tcg_gen_extu_i32_i64(dst64(), src32()); break;
    case 2: tcg_gen_extrl_i64_i32(dst32(), src64()); break;
    case 3: tcg_gen_extrh_i64_i32(dst32(), src64()); break;
    case 4: tcg_gen_concat_i32_i64(dst64(), src32(), src32()); break;
    default: {
        TCGv_i32 lo = dst32(), hi = dst32();
        if (lo == hi) {
            hi = scratch32();
        }
        tcg_gen_extr_i64_i32(lo, hi, src64());
        break;
    }
    }
}

// Emits a call to one of the helpers in the table above. The argument count and the widths drawn
// have to match the helper's signature, since tcg_gen_callN sees only untyped temps.
void BlockGen::stmt_call()
{
    TCGTemp *env = tcg_handle_to_temp(cpu_env);
    // Generic so that one name converts both 32-bit and 64-bit handles.
    auto t = [](auto h) { return tcg_handle_to_temp(h); };
    switch (r(8)) {
    case 0: {
        TCGTemp *a[2] = {t(src64()), t(src64())};
        tcg_gen_callN(reinterpret_cast<void *>(helper_rnd_pure64), t(dst64()), 2, a);
        break;
    }
    case 1: {
        TCGTemp *a[2] = {t(src32()), t(src32())};
        tcg_gen_callN(reinterpret_cast<void *>(helper_rnd_pure32), t(dst32()), 2, a);
        break;
    }
    case 2: {
        TCGTemp *a[2] = {env, t(src64())};
        tcg_gen_callN(reinterpret_cast<void *>(helper_rnd_count), t(dst64()), 2, a);
        break;
    }
    case 3: {
        TCGTemp *a[2] = {env, t(src64())};
        tcg_gen_callN(reinterpret_cast<void *>(helper_rnd_read), t(dst64()), 2, a);
        break;
    }
    case 4: {
        TCGTemp *a[2] = {env, t(src32())};
        tcg_gen_callN(reinterpret_cast<void *>(helper_rnd_read32), t(dst32()), 2, a);
        break;
    }
    case 5: {
        TCGTemp *a[2] = {env, t(src64())};
        // The destination can be g64[3], which the helper writes too. The returned value is
        // assigned after the call, so it is the one that has to remain.
        tcg_gen_callN(reinterpret_cast<void *>(helper_rnd_write), t(dst64()), 2, a);
        break;
    }
    case 6: {
        TCGTemp *a[2] = {env, t(src32())};
        // A null result temp stands for the void return.
        tcg_gen_callN(reinterpret_cast<void *>(helper_rnd_write_void), nullptr, 2, a);
        break;
    }
    default: {
        TCGTemp *a[8];
        // Sources are drawn independently, so the same temp can fill several argument places, and
        // globals, locals and normal temps mix freely.
        for (auto &x : a) {
            x = t(src64());
        }
        tcg_gen_callN(reinterpret_cast<void *>(helper_rnd_eight), t(dst64()), 8, a);
        break;
    }
    }
}

// Either places a label that earlier branches wait for or emits a new conditional branch. A label
// is placed only after its branch, so control moves forward only and a block cannot loop. Both
// ways end a basic block, hence the block_end() on each path.
void BlockGen::stmt_branch()
{
    if (!pending_.empty() && chance(50)) {
        // Place a pending label: a forward branch target.
        size_t i = size_t(r(pending_.size()));
        gen_set_label(pending_[i]);
        pending_.erase(pending_.begin() + ptrdiff_t(i));
        block_end();
        return;
    }
    // The label is listed before the branch is emitted, so that it gets a position later even if
    // the condition turns out never to jump.
    TCGLabel *l = gen_new_label();
    pending_.push_back(l);
    switch (r(4)) {
    case 0: tcg_gen_brcond_i32(cond(), src32(), src32(), l); break;
    case 1: tcg_gen_brcondi_i32(cond(), src32(), imm32(), l); break;
    case 2: tcg_gen_brcond_i64(cond(), src64(), src64(), l); break;
    default: tcg_gen_brcondi_i64(cond(), src64(), imm64(), l); break;
    }
    block_end();
}

void BlockGen::build(TCGContext *s)
{
    s->block_cflags = chance(50) ? 0x80000 : 0;  // CF_PARALLEL: barriers stay
    uint32_t pc = 0x1000;
    tcg_gen_insn_start(pc, 0);

    for (auto &h : n32_) {
        // These get no starting value. Their valid flags are still false, so they are not read
        // before a statement has written them.
        h = tcg_temp_new_i32();
    }
    for (auto &h : n64_) {
        h = tcg_temp_new_i64();
    }
    for (auto &h : loc32_) {
        h = tcg_temp_local_new_i32();
        // Sources may name a local from the first statement on, so each one starts from a global
        // mixed with a constant. The 64-bit locals below do the same with an addition.
        tcg_gen_xori_i32(h, g32[r(NUM_G)], imm32());
    }
    for (auto &h : loc64_) {
        h = tcg_temp_local_new_i64();
        tcg_gen_addi_i64(h, g64[r(NUM_G)], imm64());
    }

    // A block has 20 to 99 statements.
    int n = 20 + int(r(80));
    for (int i = 0; i < n; i++) {
        // Closes the previous statement: its destinations become readable and its scratch temps
        // are freed. The last statement has no further round, and the block_end() after the loop
        // does this for it.
        commit();
        // Of 20 equal draws, one starts a new guest instruction, two branch or place a label, two
        // call a helper, one emits a barrier, and the other 14 are split evenly between the 32-bit
        // and 64-bit operations.
        switch (r(20)) {
        case 0:
            pc += 4;
            tcg_gen_insn_start(pc, uint32_t(r(16)));
            break;
        case 1: case 2: stmt_branch(); break;
        case 3: case 4: stmt_call(); break;
        case 5: tcg_gen_mb(unsigned(r(0x40))); break;
        default:
            if (chance(50)) {
                stmt32();
            } else {
                stmt64();
            }
            break;
        }
    }
    for (TCGLabel *l : pending_) {
        // Each label still waiting is placed here, since a branch without a target could not be
        // turned into host code. All paths therefore join before the results are stored.
        gen_set_label(l);
    }
    block_end();

    // Leave the locals where the comparison sees them.
    for (int i = 0; i < LOCALS; i++) {
        // Slots 0 to 3 hold the 32-bit locals and slots 4 to 7 the 64-bit ones. A 32-bit store
        // fills half of its slot; the other half keeps the seeded bytes, which are equal in both
        // records.
        tcg_gen_st_i32(loc32_[i], cpu_env, intptr_t(offsetof(TestEnv, out) + 8 * i));
        tcg_gen_st_i64(loc64_[i], cpu_env, intptr_t(offsetof(TestEnv, out) + 8 * (LOCALS + i)));
    }
    // Live values right up to the exit.
    for (int i = 0; i < NORMALS; i++) {
        // The stores wait for the second loop, so all 14 values are live at the same time and
        // press on the register allocator. The temp is written directly and not through dst64(),
        // so its flag is set by hand, and later rounds may then read it as a source.
        tcg_gen_xori_i64(n64_[i], src64(), imm64());
        valid64_[i] = true;
    }
    for (int i = 0; i < NORMALS; i++) {
        tcg_gen_st_i64(n64_[i], cpu_env, intptr_t(offsetof(TestEnv, out) + 8 * (2 * LOCALS + i)));
    }
    for (int i = 0; i < NORMALS; i++) {
        // Everything allocated at the start is released here, because the test checks that no temp
        // is left over after build().
        tcg_temp_free_i32(n32_[i]);
        tcg_temp_free_i64(n64_[i]);
    }
    for (int i = 0; i < LOCALS; i++) {
        tcg_temp_free_i32(loc32_[i]);
        tcg_temp_free_i64(loc64_[i]);
    }
    if (chance(50)) {
        // Jump slot 0 is not linked to another block in this test, so control goes on to the exit
        // below.
        tcg_gen_goto_tb(0);
    }
    // The value has its low two bits drawn apart from the rest: 5 and 3 give 5 << 2 | 3 = 23. The
    // run must return exactly this number.
    tcg_gen_exit_tb(uintptr_t(r(1u << 20)) << 2 | uintptr_t(r(4)));
}

TestEnv seeded_env(uint64_t seed)
{
    // BlockGen seeds the same kind of generator with the plain seed. The XOR gives env a different
    // stream, so its contents do not repeat the numbers that chose the ops.
    std::mt19937_64 rng(seed ^ 0xa5a5a5a5deadbeefull);
    TestEnv env;
    auto *p = reinterpret_cast<uint8_t *>(&env);
    // Fills the record byte by byte because the test compares whole records with memcmp. Two calls
    // with one seed give the same starting state for the two runs.
    for (size_t i = 0; i < sizeof(env); i++) {
        p[i] = uint8_t(rng());
    }
    // Some small and edge values among the globals.
    env.g64[0] = 0;
    env.g64[1] = uint64_t(INT64_MIN);
    env.g32[0] = 0x80000000u;
    env.g32[1] = 1;
    return env;
}

// One way of compiling the blocks: the host features to allow, and whether the optimizer pass
// runs. The name appears in failure messages and also becomes the test name.
struct Variant {
    const char *name;
    uint32_t features;
    bool optimize;
};

const Variant variants[] = {
    {"all features, optimized", TCG_HOST_ALL, true},
    {"all features, unoptimized", TCG_HOST_ALL, false},
    {"no optional features, optimized", 0, true},
    {"no optional features, unoptimized", 0, false},
    {"no BMI, LZCNT or MOVBE, optimized", TCG_HOST_POPCNT | TCG_HOST_AVX1 | TCG_HOST_AVX2, true},
    {"only BMI1 and LZCNT, unoptimized", TCG_HOST_BMI1 | TCG_HOST_LZCNT, false},
};

// googletest finds this overload through Variant's namespace and shows the name in its output;
// without it the parameter would be printed as raw bytes.
void PrintTo(const Variant &v, std::ostream *os)
{
    *os << v.name;
}

void set_features(uint32_t mask)
{
    // The mask goes first, so that the operand constraints are parsed again under the new feature
    // set and not the previous one.
    tcg_host_features_mask_for_testing(mask);
    tcg_parse_op_constraints(&tcg_init_ctx);
}

// The differing 4-byte words of two env records, by offset.
std::string env_diff(const TestEnv &got, const TestEnv &expect)
{
    std::string out;
    // Walks the record in words, copying each one out so that no field type or alignment matters.
    // The offset in a line can be matched against the env offsets in the op listing.
    for (size_t off = 0; off < sizeof(TestEnv); off += 4) {
        uint32_t g, e;
        memcpy(&g, reinterpret_cast<const uint8_t *>(&got) + off, 4);
        memcpy(&e, reinterpret_cast<const uint8_t *>(&expect) + off, 4);
        if (g != e) {
            char line[80];
            snprintf(line, sizeof(line), "  env+0x%03zx: got 0x%08x, expected 0x%08x\n", off, g, e);
            out += line;
        }
    }
    return out;
}

// Sets up one variant before the test and puts the defaults back afterwards. The feature mask, the
// parsed constraints and the optimizer switch are global state, so a variant that left them
// changed would affect tests that run later in the same process.
class TcgRandomTest : public ::testing::TestWithParam<Variant> {
  protected:
    void SetUp() override
    {
        init();
        set_features(GetParam().features);
        tcg_skip_optimizer_for_testing = !GetParam().optimize;
    }
    void TearDown() override
    {
        tcg_skip_optimizer_for_testing = false;
        set_features(TCG_HOST_ALL);
    }
};

TEST_P(TcgRandomTest, GeneratedCodeMatchesTheReferenceInterpreter)
{
    // Each variant goes through the same seeds from 1 up, so a failing seed can be compared
    // between variants.
    constexpr uint64_t SEEDS = 500;
    for (uint64_t seed = 1; seed <= SEEDS; seed++) {
        TCGContext *s = start();
        BlockGen(seed).build(s);
        // Checked before anything runs, since a leak here comes from building the block and not
        // from compiling it.
        ASSERT_EQ(tcg_check_temp_count(), 0) << "emitters leaked temps, seed " << seed;
        // The text is taken before gen(), because the optimizer rewrites the op list in place. The
        // reference run comes before gen() for the same reason: it has to see the ops as they were
        // emitted.
        std::string listing = logged_ops(s);

        TestEnv expect = seeded_env(seed);
        // TCG_RANDOM_TRACE=1 traces the reference run on stderr.
        RefInterpResult ref =
            ref_interp_run(s, &expect, 1000000, getenv("TCG_RANDOM_TRACE") ? stderr : nullptr);
        // An error means the reference run has no usable result, so the test stops with the
        // listing and does not compare against a half-finished record.
        ASSERT_EQ(ref.error, "") << "seed " << seed << "\n" << listing;

        // A fresh record from the same seed, since the reference run has already modified its own.
        TestEnv got = seeded_env(seed);
        TranslationBlock tb;
        int size = gen(&tb);
        ASSERT_GT(size, 0) << "seed " << seed;
        uintptr_t ret = run(tb, &got);

        // This check does not stop the test, so the records are still compared when the exit value
        // differs.
        EXPECT_EQ(ret, ref.exit_value) << "seed " << seed;
        if (memcmp(&got, &expect, sizeof(got)) != 0) {
            ADD_FAILURE() << GetParam().name << ": seed " << seed << ": env differs\n"
                          << env_diff(got, expect) << listing;
            // One op listing is long, so the test ends at the first seed whose records differ.
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, TcgRandomTest, ::testing::ValuesIn(variants),
                         [](const testing::TestParamInfo<Variant> &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; p++) {
                                 // googletest accepts only letters, digits and underscores here:
                                 // "all features, optimized" becomes all_features__optimized.
                                 // Variant names must still differ after this replacement. The
                                 // cast keeps negative char values away from isalnum, where they
                                 // are undefined.
                                 n += isalnum(uint8_t(*p)) ? *p : '_';
                             }
                             return n;
                         });

}  // namespace
