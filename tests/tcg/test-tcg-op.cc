// The op lists that the integer, control-flow, guest-memory and atomic
// emitters produce, for each expansion path and host-feature choice.
#include "util/osdep.h"

#include "hw/core/cpu.h"
#include "op-text.h"
#include "exec/exec-all.h"
#include "tcg/tcg-op.h"
#include "trace/control.h"
#include "trace/trace-root.h"
#include "util/log.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

#ifdef NDEBUG
// With NDEBUG defined, assert expands to nothing and a bad call would simply go on. Tests that
// expect an assertion to abort look at this constant first, so they still compile in both builds.
constexpr bool asserts_on = false;
#else
constexpr bool asserts_on = true;
#endif

// Sets the run-time host features for one test and restores them.
class HostFeatures {
public:
    // The member initialisers read the old values before the body overwrites them; assigning the
    // members in the body after the writes would save the new values instead.
    HostFeatures(bool bmi1, bool popcnt) : bmi1_(host_has_bmi1), popcnt_(host_has_popcnt)
    {
        host_has_bmi1 = bmi1;
        host_has_popcnt = popcnt;
    }
    // Restoring in the destructor covers a test that returns early, so an override does not reach
    // the tests that run later.
    ~HostFeatures()
    {
        host_has_bmi1 = bmi1_;
        host_has_popcnt = popcnt_;
    }

private:
    bool bmi1_, popcnt_;
};

// One row of a table for check_cases. The ops text joins the ops with "; ", and an empty string
// means that the emitter must append nothing. Temps appear as tmp0, tmp1 and so on, so a change in
// the order in which an emitter allocates them also changes the text.
struct EmitCase {
    const char *what;
    std::function<void(const TestGlobals &)> emit;
    const char *ops;
};

// Emits each case into a fresh translation and compares its op list; every
// emitter must have freed its scratch temps.
void check_cases(const std::vector<EmitCase> &cases, uint32_t cflags = 0)
{
    // Nothing is reset after the loop, so tcg_ctx still holds the ops and state of the last case
    // when check_cases returns. BlockExits relies on this to look at the slot mask.
    for (const EmitCase &c : cases) {
        const TestGlobals &g = test_tcg_start();
        // Set after the start and before the emitter runs, so the emitter sees the value given by
        // the caller.
        tcg_ctx->block_cflags = cflags;
        // Clearing the count here makes the check below cover only what this case allocates and
        // does not free.
        tcg_clear_temp_count();
        c.emit(g);
        EXPECT_EQ(op_list_text(tcg_ctx), c.ops) << c.what;
        EXPECT_EQ(tcg_check_temp_count(), 0) << c.what << ": a scratch temp leaked";
    }
}

// An immediate ends in one of three ways: it folds to a move, a constant or nothing; it picks a
// cheaper op; or it goes into a scratch temp with movi ahead of the general op.
TEST(TcgOpImmediate, ShortcutsAndConstantTemps)
{
    using G = const TestGlobals &;
    // Rotating right by n is emitted as rotating left by width - n: 5 gives 32 - 5 = 27, or 64 - 5
    // = 59 for i64. A multiply by a power of two becomes a shift, 8 giving 3. The widths differ at
    // the sign bit: INT32_MIN keeps the multiply, while INT64_MIN becomes a shift by 63. An and
    // with 0xff, 0xffff or, in i64, 0xffffffff becomes a zero extension.
    check_cases({
        {"addi 0", [](G g) { tcg_gen_addi_i32(g.r, g.a, 0); }, "mov_i32 r,a"},
        {"addi 0 in place", [](G g) { tcg_gen_addi_i32(g.r, g.r, 0); }, ""},
        {"addi 5", [](G g) { tcg_gen_addi_i32(g.r, g.a, 5); }, "movi_i32 tmp0,5; add_i32 r,a,tmp0"},
        {"addi_i64 -1", [](G g) { tcg_gen_addi_i64(g.R, g.A, -1); },
         "movi_i64 tmp0,-1; add_i64 R,A,tmp0"},
        {"subi 0", [](G g) { tcg_gen_subi_i64(g.R, g.A, 0); }, "mov_i64 R,A"},
        {"subi 3", [](G g) { tcg_gen_subi_i32(g.r, g.a, 3); }, "movi_i32 tmp0,3; sub_i32 r,a,tmp0"},
        {"subfi 0", [](G g) { tcg_gen_subfi_i32(g.r, 0, g.b); }, "neg_i32 r,b"},
        {"subfi_i64 0", [](G g) { tcg_gen_subfi_i64(g.R, 0, g.B); }, "neg_i64 R,B"},
        {"subfi 7", [](G g) { tcg_gen_subfi_i32(g.r, 7, g.b); }, "movi_i32 tmp0,7; sub_i32 r,tmp0,b"},
        {"andi 0", [](G g) { tcg_gen_andi_i32(g.r, g.a, 0); }, "movi_i32 r,0"},
        {"andi 0xff", [](G g) { tcg_gen_andi_i32(g.r, g.a, 0xff); }, "ext8u_i32 r,a"},
        {"andi 0xffff", [](G g) { tcg_gen_andi_i32(g.r, g.a, 0xffff); }, "ext16u_i32 r,a"},
        {"andi -1", [](G g) { tcg_gen_andi_i32(g.r, g.a, -1); }, "mov_i32 r,a"},
        {"andi 0xf0", [](G g) { tcg_gen_andi_i32(g.r, g.a, 0xf0); },
         "movi_i32 tmp0,240; and_i32 r,a,tmp0"},
        {"andi_i64 0xff", [](G g) { tcg_gen_andi_i64(g.R, g.A, 0xff); }, "ext8u_i64 R,A"},
        {"andi_i64 0xffff", [](G g) { tcg_gen_andi_i64(g.R, g.A, 0xffff); }, "ext16u_i64 R,A"},
        {"andi_i64 0xffffffff", [](G g) { tcg_gen_andi_i64(g.R, g.A, 0xffffffff); },
         "ext32u_i64 R,A"},
        {"andi_i64 0", [](G g) { tcg_gen_andi_i64(g.R, g.A, 0); }, "movi_i64 R,0"},
        {"ori -1", [](G g) { tcg_gen_ori_i32(g.r, g.a, -1); }, "movi_i32 r,-1"},
        {"ori 0", [](G g) { tcg_gen_ori_i64(g.R, g.A, 0); }, "mov_i64 R,A"},
        {"ori 6", [](G g) { tcg_gen_ori_i32(g.r, g.a, 6); }, "movi_i32 tmp0,6; or_i32 r,a,tmp0"},
        {"xori 0", [](G g) { tcg_gen_xori_i32(g.r, g.a, 0); }, "mov_i32 r,a"},
        {"xori -1", [](G g) { tcg_gen_xori_i32(g.r, g.a, -1); }, "not_i32 r,a"},
        {"xori_i64 -1", [](G g) { tcg_gen_xori_i64(g.R, g.A, -1); }, "not_i64 R,A"},
        {"xori 9", [](G g) { tcg_gen_xori_i64(g.R, g.A, 9); }, "movi_i64 tmp0,9; xor_i64 R,A,tmp0"},
        {"shli 0", [](G g) { tcg_gen_shli_i32(g.r, g.a, 0); }, "mov_i32 r,a"},
        {"shli 3", [](G g) { tcg_gen_shli_i32(g.r, g.a, 3); }, "movi_i32 tmp0,3; shl_i32 r,a,tmp0"},
        {"shri 31", [](G g) { tcg_gen_shri_i32(g.r, g.a, 31); },
         "movi_i32 tmp0,31; shr_i32 r,a,tmp0"},
        {"sari_i64 63", [](G g) { tcg_gen_sari_i64(g.R, g.A, 63); },
         "movi_i64 tmp0,63; sar_i64 R,A,tmp0"},
        {"rotli 0", [](G g) { tcg_gen_rotli_i32(g.r, g.a, 0); }, "mov_i32 r,a"},
        {"rotli 5", [](G g) { tcg_gen_rotli_i32(g.r, g.a, 5); }, "movi_i32 tmp0,5; rotl_i32 r,a,tmp0"},
        {"rotri 0", [](G g) { tcg_gen_rotri_i64(g.R, g.A, 0); }, "mov_i64 R,A"},
        {"rotri 5", [](G g) { tcg_gen_rotri_i32(g.r, g.a, 5); },
         "movi_i32 tmp0,27; rotl_i32 r,a,tmp0"},
        {"rotri_i64 5", [](G g) { tcg_gen_rotri_i64(g.R, g.A, 5); },
         "movi_i64 tmp0,59; rotl_i64 R,A,tmp0"},
        {"muli 0", [](G g) { tcg_gen_muli_i32(g.r, g.a, 0); }, "movi_i32 r,0"},
        {"muli 8", [](G g) { tcg_gen_muli_i32(g.r, g.a, 8); }, "movi_i32 tmp0,3; shl_i32 r,a,tmp0"},
        {"muli 1", [](G g) { tcg_gen_muli_i32(g.r, g.a, 1); }, "mov_i32 r,a"},
        {"muli 0x80000000", [](G g) { tcg_gen_muli_i32(g.r, g.a, INT32_MIN); },
         "movi_i32 tmp0,-2147483648; mul_i32 r,a,tmp0"},
        {"muli 6", [](G g) { tcg_gen_muli_i32(g.r, g.a, 6); }, "movi_i32 tmp0,6; mul_i32 r,a,tmp0"},
        {"muli_i64 1<<63", [](G g) { tcg_gen_muli_i64(g.R, g.A, INT64_MIN); },
         "movi_i64 tmp0,63; shl_i64 R,A,tmp0"},
        {"muli_i64 1<<32", [](G g) { tcg_gen_muli_i64(g.R, g.A, int64_t(1) << 32); },
         "movi_i64 tmp0,32; shl_i64 R,A,tmp0"},
        {"clzi", [](G g) { tcg_gen_clzi_i32(g.r, g.a, 32); }, "movi_i32 tmp0,32; clz_i32 r,a,tmp0"},
        {"ctzi_i64", [](G g) { tcg_gen_ctzi_i64(g.R, g.A, 64); },
         "movi_i64 tmp0,64; ctz_i64 R,A,tmp0"},
    });
}

// With a constant condition the compared operands must not show up in the op list. ALWAYS makes
// movcond a move of the first value operand, NEVER a move of the second, and setcond writes 1 or
// 0.
TEST(TcgOpCondition, AlwaysAndNeverNeedNoCompare)
{
    using G = const TestGlobals &;
    check_cases({
        {"setcond always", [](G g) { tcg_gen_setcond_i32(TCG_COND_ALWAYS, g.r, g.a, g.b); },
         "movi_i32 r,1"},
        {"setcond never", [](G g) { tcg_gen_setcond_i64(TCG_COND_NEVER, g.R, g.A, g.B); },
         "movi_i64 R,0"},
        {"setcond lt", [](G g) { tcg_gen_setcond_i32(TCG_COND_LT, g.r, g.a, g.b); },
         "setcond_i32 r,a,b,lt"},
        {"setcondi", [](G g) { tcg_gen_setcondi_i64(TCG_COND_GEU, g.R, g.A, 5); },
         "movi_i64 tmp0,5; setcond_i64 R,A,tmp0,geu"},
        {"movcond always", [](G g) { tcg_gen_movcond_i32(TCG_COND_ALWAYS, g.r, g.a, g.b, g.c, g.d); },
         "mov_i32 r,c"},
        {"movcond_i64 never",
         [](G g) { tcg_gen_movcond_i64(TCG_COND_NEVER, g.R, g.A, g.B, g.C, g.D); }, "mov_i64 R,D"},
        {"movcond ne", [](G g) { tcg_gen_movcond_i32(TCG_COND_NE, g.r, g.a, g.b, g.c, g.d); },
         "movcond_i32 r,a,b,c,d,ne"},
    });
}

// The double-word divide takes the dividend as a low and a high word, so the high word must extend
// the low one: copies of the sign bit for signed, zero for unsigned. For -7 / 2 the high word is
// -1, which gives quotient -3 and remainder -1.
TEST(TcgOpDivision, UsesDoubleWordDivideWithExtendedHighWord)
{
    using G = const TestGlobals &;
    // The quotient is the first output and the remainder the second. div and rem differ only in
    // which of the two receives r; the other goes to tmp0, which also carried the high word in.
    check_cases({
        {"div", [](G g) { tcg_gen_div_i32(g.r, g.a, g.b); },
         "movi_i32 tmp1,31; sar_i32 tmp0,a,tmp1; div2_i32 r,tmp0,a,tmp0,b"},
        {"rem", [](G g) { tcg_gen_rem_i32(g.r, g.a, g.b); },
         "movi_i32 tmp1,31; sar_i32 tmp0,a,tmp1; div2_i32 tmp0,r,a,tmp0,b"},
        {"divu", [](G g) { tcg_gen_divu_i32(g.r, g.a, g.b); },
         "movi_i32 tmp0,0; divu2_i32 r,tmp0,a,tmp0,b"},
        {"remu", [](G g) { tcg_gen_remu_i32(g.r, g.a, g.b); },
         "movi_i32 tmp0,0; divu2_i32 tmp0,r,a,tmp0,b"},
        {"div_i64", [](G g) { tcg_gen_div_i64(g.R, g.A, g.B); },
         "movi_i64 tmp1,63; sar_i64 tmp0,A,tmp1; div2_i64 R,tmp0,A,tmp0,B"},
        {"remu_i64", [](G g) { tcg_gen_remu_i64(g.R, g.A, g.B); },
         "movi_i64 tmp0,0; divu2_i64 tmp0,R,A,tmp0,B"},
    });
}

TEST(TcgOpLogic, ComplementFormsFollowTheHostFeatures)
{
    using G = const TestGlobals &;
    {
        // The inner block ends this override before the next one begins, so the second object
        // saves the host's real values again.
        HostFeatures f(true, true);
        check_cases({
            {"andc bmi1", [](G g) { tcg_gen_andc_i32(g.r, g.a, g.b); }, "andc_i32 r,a,b"},
            {"andc_i64 bmi1", [](G g) { tcg_gen_andc_i64(g.R, g.A, g.B); }, "andc_i64 R,A,B"},
            {"ctpop popcnt", [](G g) { tcg_gen_ctpop_i32(g.r, g.a); }, "ctpop_i32 r,a"},
        });
    }
    // With both features off, andc has to build its complement in a temp, because inverting b in
    // place would change an operand. ctpop turns into a helper call.
    HostFeatures f(false, false);
    // eqv, nand and nor need no temp: they compute into the destination and then invert it there.
    check_cases({
        {"andc", [](G g) { tcg_gen_andc_i32(g.r, g.a, g.b); }, "not_i32 tmp0,b; and_i32 r,a,tmp0"},
        {"andc_i64", [](G g) { tcg_gen_andc_i64(g.R, g.A, g.B); },
         "not_i64 tmp0,B; and_i64 R,A,tmp0"},
        {"orc", [](G g) { tcg_gen_orc_i32(g.r, g.a, g.b); }, "not_i32 tmp0,b; or_i32 r,a,tmp0"},
        {"eqv", [](G g) { tcg_gen_eqv_i64(g.R, g.A, g.B); }, "xor_i64 R,A,B; not_i64 R,R"},
        {"nand", [](G g) { tcg_gen_nand_i32(g.r, g.a, g.b); }, "and_i32 r,a,b; not_i32 r,r"},
        {"nor", [](G g) { tcg_gen_nor_i32(g.r, g.a, g.b); }, "or_i32 r,a,b; not_i32 r,r"},
        {"ctpop helper", [](G g) { tcg_gen_ctpop_i32(g.r, g.a); }, "call ctpop_i32 r,a"},
        {"ctpop_i64 helper", [](G g) { tcg_gen_ctpop_i64(g.R, g.A); }, "call ctpop_i64 R,A"},
    });
}

// Xoring a value with its own sign turns the leading copies of the sign bit into zeros, which clz
// counts; 1 is taken off for the sign bit itself. For -256 the xor gives 0xff, clz gives 24 and
// the result is 23. For 0 and -1 the xor is 0, and the fallback of 32 given to clz makes the
// result 31.
TEST(TcgOpCount, ClrsbCountsLeadingBitsOfSignXorValue)
{
    using G = const TestGlobals &;
    // tmp1 appears three times because each immediate form frees its constant temp before the next
    // one allocates.
    check_cases({
        {"clrsb", [](G g) { tcg_gen_clrsb_i32(g.r, g.a); },
         "movi_i32 tmp1,31; sar_i32 tmp0,a,tmp1; xor_i32 tmp0,tmp0,a; movi_i32 tmp1,32; "
         "clz_i32 tmp0,tmp0,tmp1; movi_i32 tmp1,1; sub_i32 r,tmp0,tmp1"},
    });
}

// The first factor is signed and the second unsigned. In i32 each is extended in its own way and
// one 64-bit multiply gives both halves: -1 times 2 is -2, so low is 0xfffffffe and high
// 0xffffffff.
TEST(TcgOpMultiply, MixedSignDoubleWidthProducts)
{
    using G = const TestGlobals &;
    // In i64 the product is unsigned, which counts a negative A as A + 2^64 and makes the high
    // half too large by B. The sign mask of A, anded with B, is that excess. For A = -1 and B = 2
    // the unsigned high half is 1, and 1 - 2 = -1. The outputs are written after the last read of
    // A and B, so they may overlap the inputs.
    check_cases({
        {"mulsu2_i32", [](G g) { tcg_gen_mulsu2_i32(g.r, g.r2, g.a, g.b); },
         "ext_i32_i64 tmp0,a; extu_i32_i64 tmp1,b; mul_i64 tmp0,tmp0,tmp1; mov_i32 r,tmp0; "
         "movi_i64 tmp3,32; shr_i64 tmp2,tmp0,tmp3; mov_i32 r2,tmp2"},
        {"mulsu2_i64", [](G g) { tcg_gen_mulsu2_i64(g.R, g.R2, g.A, g.B); },
         "mulu2_i64 tmp0,tmp1,A,B; movi_i64 tmp3,63; sar_i64 tmp2,A,tmp3; and_i64 tmp2,tmp2,B; "
         "sub_i64 R2,tmp1,tmp2; mov_i64 R,tmp0"},
    });
}

// The high half is always reached by a shift right of 32, while the low half needs just a move or
// a zero extension.
TEST(TcgOpWidth, HalvesAndConcatenation)
{
    using G = const TestGlobals &;
    // concat zero-extends both halves, so that a negative low half can't spill ones into the high
    // one, and then ors them: low 1 and high 2 give 0x200000001.
    check_cases({
        {"extrl", [](G g) { tcg_gen_extrl_i64_i32(g.r, g.A); }, "mov_i32 r,A"},
        {"extrh", [](G g) { tcg_gen_extrh_i64_i32(g.r, g.A); },
         "movi_i64 tmp1,32; shr_i64 tmp0,A,tmp1; mov_i32 r,tmp0"},
        {"extr", [](G g) { tcg_gen_extr_i64_i32(g.r, g.r2, g.A); },
         "mov_i32 r,A; movi_i64 tmp1,32; shr_i64 tmp0,A,tmp1; mov_i32 r2,tmp0"},
        {"extr32", [](G g) { tcg_gen_extr32_i64(g.R, g.R2, g.A); },
         "ext32u_i64 R,A; movi_i64 tmp0,32; shr_i64 R2,A,tmp0"},
        // lo may be the source: the high half is taken first.
        {"extr32 in place", [](G g) { tcg_gen_extr32_i64(g.A, g.R2, g.A); },
         "movi_i64 tmp0,32; shr_i64 R2,A,tmp0; ext32u_i64 A,A"},
        {"concat", [](G g) { tcg_gen_concat_i32_i64(g.R, g.a, g.b); },
         "extu_i32_i64 tmp0,b; extu_i32_i64 R,a; movi_i64 tmp1,32; shl_i64 tmp0,tmp0,tmp1; "
         "or_i64 R,R,tmp0"},
        {"ext_i32_i64", [](G g) { tcg_gen_ext_i32_i64(g.R, g.a); }, "ext_i32_i64 R,a"},
    });
}

// A deposit replaces len bits of the first source, starting at ofs, with the low bits of the
// second. A whole-word field is a move, the host's own fields take one op, and the others clear
// the field and or in the shifted bits.
TEST(TcgOpBitField, DepositPaths)
{
    using G = const TestGlobals &;
    // For 4,4 the field is masked with 15 and the hole is cut with ~0xf0 = -241. The top field
    // 28,4 needs no mask on the inserted value, since the shift by 28 pushes the extra bits out.
    // The shifted field is built in tmp0 before r is written, so r may be the same temp as the
    // inserted value.
    check_cases({
        {"whole word", [](G g) { tcg_gen_deposit_i32(g.r, g.a, g.b, 0, 32); }, "mov_i32 r,b"},
        {"host 8,8", [](G g) { tcg_gen_deposit_i32(g.r, g.a, g.b, 8, 8); },
         "deposit_i32 r,a,b,8,8"},
        {"host 0,16", [](G g) { tcg_gen_deposit_i64(g.R, g.A, g.B, 0, 16); },
         "deposit_i64 R,A,B,0,16"},
        {"4,4", [](G g) { tcg_gen_deposit_i32(g.r, g.a, g.b, 4, 4); },
         "movi_i32 tmp1,15; and_i32 tmp0,b,tmp1; movi_i32 tmp1,4; shl_i32 tmp0,tmp0,tmp1; "
         "movi_i32 tmp1,-241; and_i32 r,a,tmp1; or_i32 r,r,tmp0"},
        {"top field", [](G g) { tcg_gen_deposit_i32(g.r, g.a, g.b, 28, 4); },
         "movi_i32 tmp1,28; shl_i32 tmp0,b,tmp1; movi_i32 tmp1,268435455; and_i32 r,a,tmp1; "
         "or_i32 r,r,tmp0"},
        {"i64 16,32", [](G g) { tcg_gen_deposit_i64(g.R, g.A, g.B, 16, 32); },
         "ext32u_i64 tmp0,B; movi_i64 tmp1,16; shl_i64 tmp0,tmp0,tmp1; "
         "movi_i64 tmp1,-281474976645121; and_i64 R,A,tmp1; or_i64 R,R,tmp0"},
    });
}

// Here the surrounding bits are zero, so there is nothing to clear and the question is only how to
// drop the bits outside the field with the fewest ops.
TEST(TcgOpBitField, DepositIntoZeroPaths)
{
    using G = const TestGlobals &;
    // A field whose length is 8 or 32 here is extended and then shifted; one whose end is 8 or 32
    // is shifted and then extended. For 4,4 and 0x5a the shift gives 0x5a0 and the extension
    // leaves 0xa0. With neither, as in 4,5, a mask of 31 comes before the shift.
    check_cases({
        {"top", [](G g) { tcg_gen_deposit_z_i32(g.r, g.a, 24, 8); },
         "movi_i32 tmp0,24; shl_i32 r,a,tmp0"},
        {"bottom", [](G g) { tcg_gen_deposit_z_i32(g.r, g.a, 0, 5); },
         "movi_i32 tmp0,31; and_i32 r,a,tmp0"},
        {"host 8,8", [](G g) { tcg_gen_deposit_z_i32(g.r, g.a, 8, 8); },
         "movi_i32 tmp0,0; deposit_i32 r,tmp0,a,8,8"},
        {"length is an extension", [](G g) { tcg_gen_deposit_z_i32(g.r, g.a, 4, 8); },
         "ext8u_i32 r,a; movi_i32 tmp0,4; shl_i32 r,r,tmp0"},
        {"end is an extension", [](G g) { tcg_gen_deposit_z_i32(g.r, g.a, 4, 4); },
         "movi_i32 tmp0,4; shl_i32 r,a,tmp0; ext8u_i32 r,r"},
        {"mask and shift", [](G g) { tcg_gen_deposit_z_i32(g.r, g.a, 4, 5); },
         "movi_i32 tmp0,31; and_i32 r,a,tmp0; movi_i32 tmp0,4; shl_i32 r,r,tmp0"},
        {"i64 length 32", [](G g) { tcg_gen_deposit_z_i64(g.R, g.A, 4, 32); },
         "ext32u_i64 R,A; movi_i64 tmp0,4; shl_i64 R,R,tmp0"},
        {"i64 end 32", [](G g) { tcg_gen_deposit_z_i64(g.R, g.A, 8, 24); },
         "movi_i64 tmp0,8; shl_i64 R,A,tmp0; ext32u_i64 R,R"},
    });
}

// Taking a field out unsigned: a field that reaches the top needs one right shift, one at the
// bottom one extension, and the rest need two ops unless the host has an extract for them.
TEST(TcgOpBitField, ExtractPaths)
{
    using G = const TestGlobals &;
    // A 3-bit field is masked with 7 after the shift, while 20 bits take two shifts: left by 32 -
    // 4 - 20 = 8 to drop what is above, then right by 32 - 20 = 12. For 0x0abcdef0 that gives
    // 0xbcdef000 and then 0xbcdef. The i64 field 4,28 ends at bit 32 and still takes a single
    // extract.
    check_cases({
        {"top", [](G g) { tcg_gen_extract_i32(g.r, g.a, 4, 28); },
         "movi_i32 tmp0,4; shr_i32 r,a,tmp0"},
        {"bottom byte", [](G g) { tcg_gen_extract_i32(g.r, g.a, 0, 8); }, "ext8u_i32 r,a"},
        {"host 8,8", [](G g) { tcg_gen_extract_i32(g.r, g.a, 8, 8); },
         "extract_i32 r,a,8,8"},
        {"end is an extension", [](G g) { tcg_gen_extract_i32(g.r, g.a, 4, 4); },
         "ext8u_i32 r,a; movi_i32 tmp0,4; shr_i32 r,r,tmp0"},
        {"short field", [](G g) { tcg_gen_extract_i32(g.r, g.a, 10, 3); },
         "movi_i32 tmp0,10; shr_i32 r,a,tmp0; movi_i32 tmp0,7; and_i32 r,r,tmp0"},
        {"byte field", [](G g) { tcg_gen_extract_i32(g.r, g.a, 4, 8); },
         "movi_i32 tmp0,4; shr_i32 r,a,tmp0; ext8u_i32 r,r"},
        {"two shifts", [](G g) { tcg_gen_extract_i32(g.r, g.a, 4, 20); },
         "movi_i32 tmp0,8; shl_i32 r,a,tmp0; movi_i32 tmp0,12; shr_i32 r,r,tmp0"},
        {"i64 ends at 32", [](G g) { tcg_gen_extract_i64(g.R, g.A, 4, 28); },
         "extract_i64 R,A,4,28"},
        {"i64 host 8,8", [](G g) { tcg_gen_extract_i64(g.R, g.A, 8, 8); }, "extract_i64 R,A,8,8"},
        {"i64 top", [](G g) { tcg_gen_extract_i64(g.R, g.A, 40, 24); },
         "movi_i64 tmp0,40; shr_i64 R,A,tmp0"},
        {"i64 word field", [](G g) { tcg_gen_extract_i64(g.R, g.A, 4, 32); },
         "movi_i64 tmp0,4; shr_i64 R,A,tmp0; ext32u_i64 R,R"},
        {"i64 two shifts", [](G g) { tcg_gen_extract_i64(g.R, g.A, 4, 40); },
         "movi_i64 tmp0,20; shl_i64 R,A,tmp0; movi_i64 tmp0,24; shr_i64 R,R,tmp0"},
    });
}

// These are the paths of the unsigned extract, with the last step filling in the sign. There is no
// mask path, because an and can't copy the sign bit upwards.
TEST(TcgOpBitField, SignedExtractPaths)
{
    using G = const TestGlobals &;
    // Where the field ends on an extension boundary, the signed extension comes first: for 4,4 and
    // 0x80 it gives 0xffffff80, and the arithmetic shift by 4 gives -8. Where the length is the
    // boundary, a logical shift is enough, since the extension afterwards sets the upper bits.
    check_cases({
        {"top", [](G g) { tcg_gen_sextract_i32(g.r, g.a, 24, 8); },
         "movi_i32 tmp0,24; sar_i32 r,a,tmp0"},
        {"bottom half", [](G g) { tcg_gen_sextract_i32(g.r, g.a, 0, 16); }, "ext16s_i32 r,a"},
        {"host 8,8", [](G g) { tcg_gen_sextract_i32(g.r, g.a, 8, 8); }, "sextract_i32 r,a,8,8"},
        {"end is an extension", [](G g) { tcg_gen_sextract_i32(g.r, g.a, 4, 4); },
         "ext8s_i32 r,a; movi_i32 tmp0,4; sar_i32 r,r,tmp0"},
        {"length is an extension", [](G g) { tcg_gen_sextract_i32(g.r, g.a, 4, 8); },
         "movi_i32 tmp0,4; shr_i32 r,a,tmp0; ext8s_i32 r,r"},
        {"two shifts", [](G g) { tcg_gen_sextract_i32(g.r, g.a, 4, 20); },
         "movi_i32 tmp0,8; shl_i32 r,a,tmp0; movi_i32 tmp0,12; sar_i32 r,r,tmp0"},
        // The host has no 64-bit signed extract at all.
        {"i64 8,8", [](G g) { tcg_gen_sextract_i64(g.R, g.A, 8, 8); },
         "ext16s_i64 R,A; movi_i64 tmp0,8; sar_i64 R,R,tmp0"},
        {"i64 4,8", [](G g) { tcg_gen_sextract_i64(g.R, g.A, 4, 8); },
         "movi_i64 tmp0,4; shr_i64 R,A,tmp0; ext8s_i64 R,R"},
        {"i64 bottom word", [](G g) { tcg_gen_sextract_i64(g.R, g.A, 0, 32); }, "ext32s_i64 R,A"},
        {"i64 top", [](G g) { tcg_gen_sextract_i64(g.R, g.A, 32, 32); },
         "movi_i64 tmp0,32; sar_i64 R,A,tmp0"},
        {"i64 two shifts", [](G g) { tcg_gen_sextract_i64(g.R, g.A, 4, 40); },
         "movi_i64 tmp0,20; shl_i64 R,A,tmp0; movi_i64 tmp0,24; sar_i64 R,R,tmp0"},
    });
}

TEST(TcgOpPreconditions, ContractViolationsAreAssertions)
{
    if (!asserts_on) {
        GTEST_SKIP() << "assertions are compiled out";
    }
    // One translation serves all the checks below, because each death statement runs in a child
    // process and adds nothing to this op list.
    const TestGlobals &g = test_tcg_start();
    // The pattern is the text of the failed condition, so rewording an assertion in an emitter
    // breaks the match. Each bad value sits at or just past a limit, such as a shift by the full
    // width.
    EXPECT_DEATH(tcg_gen_shli_i32(g.r, g.a, 32), "arg2 >= 0 && arg2 < 32");
    EXPECT_DEATH(tcg_gen_sari_i64(g.R, g.A, -1), "arg2 >= 0 && arg2 < 64");
    EXPECT_DEATH(tcg_gen_rotli_i32(g.r, g.a, 32), "arg2 < 32");
    EXPECT_DEATH(tcg_gen_deposit_i32(g.r, g.a, g.b, 0, 0), "len > 0");
    // 30 + 4 = 34 runs past the word although both numbers are in range by themselves.
    EXPECT_DEATH(tcg_gen_extract_i32(g.r, g.a, 30, 4), "ofs \\+ len <= 32");
    EXPECT_DEATH(tcg_gen_sextract_i64(g.R, g.A, 64, 1), "ofs < 64");
}

TEST(TcgOpControl, BranchesFoldAlwaysAndNever)
{
    using G = const TestGlobals &;
    // For NEVER the label is still created, since it is an argument, but no op may refer to it.
    // The immediate forms also have to fold before they allocate the constant, or a movi would be
    // left in the list.
    check_cases({
        {"brcond never", [](G g) { tcg_gen_brcond_i32(TCG_COND_NEVER, g.a, g.b, gen_new_label()); },
         ""},
        {"brcond always",
         [](G g) { tcg_gen_brcond_i64(TCG_COND_ALWAYS, g.A, g.B, gen_new_label()); }, "br L0"},
        {"brcond lt", [](G g) { tcg_gen_brcond_i32(TCG_COND_LT, g.a, g.b, gen_new_label()); },
         "brcond_i32 a,b,lt,L0"},
        {"brcondi never",
         [](G g) { tcg_gen_brcondi_i32(TCG_COND_NEVER, g.a, 3, gen_new_label()); }, ""},
        {"brcondi always",
         [](G g) { tcg_gen_brcondi_i64(TCG_COND_ALWAYS, g.A, 3, gen_new_label()); }, "br L0"},
        {"brcondi eq",
         [](G g) {
             // The label is used by the branch before it is placed, as in any forward jump; both
             // ops must print the same number.
             TCGLabel *l = gen_new_label();
             tcg_gen_brcondi_i64(TCG_COND_EQ, g.A, -7, l);
             gen_set_label(l);
         },
         "movi_i64 tmp0,-7; brcond_i64 A,tmp0,eq,L0; set_label L0"},
        {"insn_start and discard",
         [](G g) {
             // The first argument must come back as the unsigned 4294967280, not as a negative
             // number.
             tcg_gen_insn_start(0xfffffff0u, 7);
             tcg_gen_discard_i32(g.a);
             tcg_gen_discard_i64(g.A);
         },
         "insn_start 4294967280,7; discard a; discard A"},
    });
    // Labels of a new translation count from 0 again.
    test_tcg_start();
    EXPECT_EQ(gen_new_label()->id, 0u);
}

TEST(TcgOpControl, BlockExits)
{
    // The exit code is added to the block address: 0x1000 is 4096 and the expected 4099 shows the
    // 3 in the low bits. Each goto_tb slot is used once within its translation.
    check_cases({
        {"exit_tb", [](const TestGlobals &) { tcg_gen_exit_tb(0x1000 + TB_EXIT_REQUESTED); },
         "exit_tb 4099"},
        {"goto_tb", [](const TestGlobals &) {
             tcg_gen_goto_tb(0);
             tcg_gen_goto_tb(1);
         },
         "goto_tb 0; goto_tb 1"},
    });
    // Still the context of the goto_tb case above: slots 0 and 1 set bits 1 and 2, which add up to
    // 3.
    EXPECT_EQ(tcg_ctx->goto_tb_issue_mask, 3);
    // The next translation may use both slots again.
    test_tcg_start();
    tcg_gen_goto_tb(0);
    EXPECT_EQ(op_list_text(tcg_ctx), "goto_tb 0");
}

TEST(TcgOpControl, GotoTbSlotsAreChecked)
{
    if (!asserts_on) {
        GTEST_SKIP() << "assertions are compiled out";
    }
    // A slot index above 1 is refused, and so is the second use of one slot in the same
    // translation.
    test_tcg_start();
    EXPECT_DEATH(tcg_gen_goto_tb(2), "idx <= 1");
    // This call runs in the test process itself, so the child forked for the next check starts
    // with slot 1 already taken. The refused call above ran in a child and left no mark here.
    tcg_gen_goto_tb(1);
    EXPECT_DEATH(tcg_gen_goto_tb(1), "goto_tb_issue_mask");
}

TEST(TcgOpControl, LookupAndGotoPtrCallsTheLookupUnlessChainingIsOff)
{
    // The log level is global, so it is saved here and put back at the end. Only the no-chain bit
    // is changed between the two runs, which keeps any other log flags as they were.
    uint32_t saved = zyva_loglevel.load();
    zyva_loglevel.store(saved & ~CPU_LOG_TB_NOCHAIN);
    check_cases({
        {"chained", [](const TestGlobals &) { tcg_gen_lookup_and_goto_ptr(); },
         "call lookup_tb_ptr tmp0,env; goto_ptr tmp0"},
    });
    // With the bit set the block must leave through exit_tb 0, with no helper call and no unused
    // temp.
    zyva_loglevel.store(saved | CPU_LOG_TB_NOCHAIN);
    check_cases({
        {"nochain", [](const TestGlobals &) { tcg_gen_lookup_and_goto_ptr(); }, "exit_tb 0"},
    });
    zyva_loglevel.store(saved);
}

// A lone vCPU orders its accesses against the device threads too.
TEST(TcgOpBarrier, SerialAndParallelBlocksCarryBarriers)
{
    // The same text is expected with and without CF_PARALLEL, so an emitter that dropped the
    // barrier in serial blocks would fail the first line. The argument 0x3f passes through
    // unchanged as 63.
    check_cases({{"serial", [](const TestGlobals &) { tcg_gen_mb(0x3f); }, "mb 63"}});
    check_cases({{"parallel", [](const TestGlobals &) { tcg_gen_mb(0x3f); }, "mb 63"}},
                CF_PARALLEL);
}

TEST(TcgOpMemory, CanonicalDescriptors)
{
    // Only the parts that can't affect the access are removed: the sign of a store or of a load as
    // wide as its register, and the byte order of a single byte. The alignment bits stay in each
    // row that has them.
    struct {
        unsigned memop;
        bool is64, is_store;
        unsigned canonical;
    } cases[] = {
        {MO_SB, false, true, MO_UB},          // stores drop the sign
        {MO_SL, false, false, MO_UL},         // a 32-bit load into 32 bits
        {MO_SL, true, false, MO_SL},          // ... but not into 64 bits
        {MO_BE | MO_UB, false, false, MO_UB}, // bytes have no byte order
        {MO_BE | MO_SB, true, false, MO_SB},
        {MO_BE | MO_UW, false, false, MO_BE | MO_UW},
        {MO_BE | MO_SW | MO_ALIGN, false, false, MO_BE | MO_SW | MO_ALIGN},
        {MO_BE | MO_Q, true, true, MO_BE | MO_Q},
        {MO_ALIGN_64 | MO_SB, false, true, MO_ALIGN_64 | MO_UB},
    };
    for (auto &c : cases) {
        // The casts to unsigned let a failure print the descriptors as plain numbers.
        EXPECT_EQ(unsigned(canonicalize_memop(MemOp(c.memop), c.is64, c.is_store)), c.canonical)
            << "memop " << c.memop << " is64 " << c.is64 << " store " << c.is_store;
    }
    // The descriptor sits above a 4-bit index: 0xa << 4 | 2 = 0xa2.
    EXPECT_EQ(make_memop_idx(MO_BE | MO_UL, 2), 0xa2u);
    // The answer is the base-2 logarithm of the required alignment. Plain MO_ALIGN means the
    // access's own size, so 4 bytes give 2; an explicit 16 gives 4 even for one byte; and
    // unaligned gives 0 whatever the size.
    EXPECT_EQ(memop_alignment_bits(MemOp(MO_ALIGN | MO_UL)), 2u);
    EXPECT_EQ(memop_alignment_bits(MemOp(MO_ALIGN_16 | MO_UB)), 4u);
    EXPECT_EQ(memop_alignment_bits(MemOp(MO_UNALN | MO_Q)), 0u);
}

TEST(TcgOpMemory, AccessOpsCarryTheCanonicalIndexAndNoBarrier)
{
    using G = const TestGlobals &;
    // Parallel blocks too: the host already keeps every order the guest
    // needs for plain accesses.
    for (uint32_t cflags : {0u, CF_PARALLEL}) {
        // In the expected indexes the low digit is the index argument and the rest the descriptor.
        // A signed 32-bit load with index 2 is 0x22 into 32 bits, where the sign is dropped, and
        // 0x62 into 64 bits, where it is kept. Because the whole list is compared, a stray mb op
        // would fail these cases.
        check_cases(
            {
                {"st8 signed", [](G g) { tcg_gen_guest_st_i32(g.r, g.a, 1, MO_SB); },
                 "zyva_st_i32 r,a,0x1"},
                {"ld32 signed into 32", [](G g) { tcg_gen_guest_ld_i32(g.r, g.a, 2, MO_SL); },
                 "zyva_ld_i32 r,a,0x22"},
                {"ld32 signed into 64", [](G g) { tcg_gen_guest_ld_i64(g.R, g.a, 2, MO_SL); },
                 "zyva_ld_i64 R,a,0x62"},
                {"big-endian word", [](G g) { tcg_gen_guest_ld_i32(g.r, g.a, 0, MO_BE | MO_UW); },
                 "zyva_ld_i32 r,a,0x90"},
                {"swapped byte", [](G g) { tcg_gen_guest_ld_i32(g.r, g.a, 15, MO_BE | MO_UB); },
                 "zyva_ld_i32 r,a,0xf"},
                {"aligned quad store",
                 [](G g) { tcg_gen_guest_st_i64(g.R, g.a, 0, MO_Q | MO_ALIGN); },
                 "zyva_st_i64 R,a,0x730"},
            },
            cflags);
    }
}

TEST(TcgOpMemory, ContractViolations)
{
    const TestGlobals &g = test_tcg_start();
    // This refusal is checked whether or not assertions are compiled in. The pattern allows any
    // line number, so edits to the emitter's source file do not break it.
    EXPECT_DEATH(tcg_gen_guest_ld_i32(g.r, g.a, 0, MO_Q),
                 "tcg-op-ldst\\.cc:[0-9]+: tcg fatal error");
    if (asserts_on) {
        // 16 is the first index that does not fit the four bits it has in the packed value.
        EXPECT_DEATH(tcg_gen_guest_ld_i32(g.r, g.a, 16, MO_UB), "idx <= 15");
    }
}

// An access as wide as the register needs no extension and becomes a move, which is why MO_UL
// gives mov in i32 but ext32u in i64.
TEST(TcgOpMemory, ExtensionByDescriptor)
{
    using G = const TestGlobals &;
    check_cases({
        {"ub", [](G g) { tcg_gen_ext_memop_i32(g.r, g.a, MO_UB); }, "ext8u_i32 r,a"},
        {"sb", [](G g) { tcg_gen_ext_memop_i32(g.r, g.a, MO_SB); }, "ext8s_i32 r,a"},
        {"uw", [](G g) { tcg_gen_ext_memop_i32(g.r, g.a, MO_UW); }, "ext16u_i32 r,a"},
        {"sw", [](G g) { tcg_gen_ext_memop_i32(g.r, g.a, MO_SW); }, "ext16s_i32 r,a"},
        {"ul in 32", [](G g) { tcg_gen_ext_memop_i32(g.r, g.a, MO_UL); }, "mov_i32 r,a"},
        {"ul", [](G g) { tcg_gen_ext_memop_i64(g.R, g.A, MO_UL); }, "ext32u_i64 R,A"},
        {"sl", [](G g) { tcg_gen_ext_memop_i64(g.R, g.A, MO_SL); }, "ext32s_i64 R,A"},
        {"q", [](G g) { tcg_gen_ext_memop_i64(g.R, g.A, MO_Q); }, "mov_i64 R,A"},
    });
}

// The whole log text written while fn runs, with the trace lines on.
std::string capture_log(const std::function<void()> &fn)
{
    // File and level are both global and both are put back after fn, so the redirection lasts only
    // for that call.
    FILE *saved_file = zyva_logfile.load();
    uint32_t saved_level = zyva_loglevel.load();
    FILE *f = tmpfile();
    zyva_logfile.store(f);
    // The level is replaced, not added to, so other log categories stay out of the text and a
    // caller can expect an empty string.
    zyva_loglevel.store(LOG_TRACE);
    fn();
    zyva_logfile.store(saved_file);
    zyva_loglevel.store(saved_level);
    std::string text;
    // A stream that has been written must be repositioned before it is read, and the rewind also
    // takes the reading back to the start.
    rewind(f);
    char buf[256];
    // Lines longer than the buffer arrive in pieces of up to 255 characters and are joined again
    // by appending.
    while (fgets(buf, sizeof(buf), f)) {
        text += buf;
    }
    // Closing the stream also removes the temporary file.
    fclose(f);
    return text;
}

TEST(TcgOpMemory, TraceHooksFollowTheVcpuState)
{
    auto cpu = std::make_unique<CPUState>();
    char cpu_text[32];
    // The address changes from run to run, so the text expected in the log line is built from the
    // pointer here.
    snprintf(cpu_text, sizeof(cpu_text), "%p", static_cast<void *>(cpu.get()));
    TraceEvent *exec_ev = &TRACE_GUEST_MEM_BEFORE_EXEC_EV;
    TraceEvent *trans_ev = &TRACE_GUEST_MEM_BEFORE_TRANS_EV;
    // The same reference is used after the later test_tcg_start calls in the lambdas, whose return
    // values are dropped, so it has to stay valid across them.
    const TestGlobals &g = test_tcg_start();

    // The translation-time event is logged while the op is emitted; the
    // run-time one becomes a helper call before the access.
    trace_event_switch_vcpu(cpu.get(), exec_ev, true);
    trace_event_switch_vcpu(cpu.get(), trans_ev, true);
    // The start is inside the captured call because the cpu has to be attached after it and before
    // the access is emitted.
    std::string log = capture_log([&] {
        test_tcg_start();
        tcg_ctx->cpu = cpu.get();
        tcg_gen_guest_st_i32(g.r, g.a, 1, MO_SB);
    });
    // The helper call must come before the store and carry the same 16 as the log line below. The
    // access op itself is the one emitted without tracing.
    EXPECT_EQ(op_list_text(tcg_ctx),
              "movi_i32 tmp0,16; call trace_guest_mem_before_exec_proxy env,a,tmp0; "
              "zyva_st_i32 r,a,0x1");
    // Only a part of the log is searched for, so whatever comes before the event name on the line
    // does not matter.
    EXPECT_NE(log.find(std::string(":guest_mem_before_trans cpu=") + cpu_text + " info=16\n"),
              std::string::npos)
        << log;

    // With both events off for this vCPU there must be neither a helper call nor a log line. The
    // descriptor 0xd0 keeps both the byte order and the sign, as the load goes into 64 bits.
    trace_event_switch_vcpu(cpu.get(), exec_ev, false);
    trace_event_switch_vcpu(cpu.get(), trans_ev, false);
    log = capture_log([&] {
        test_tcg_start();
        tcg_ctx->cpu = cpu.get();
        tcg_gen_guest_ld_i64(g.R, g.a, 0, MO_BE | MO_SW);
    });
    EXPECT_EQ(op_list_text(tcg_ctx), "zyva_ld_i64 R,a,0xd0");
    EXPECT_EQ(log, "");
}

// Serial read-modify-writes sit between two full fences, as the host
// atomic of the parallel form does.
TEST(TcgOpAtomic, SerialCompareAndSwapAlwaysStores)
{
    using G = const TestGlobals &;
    // The load is always unsigned, so the expected value is zero-extended to match: 0xffff8000 has
    // to compare equal to a loaded 0x8000. On a mismatch movcond picks the loaded value, and the
    // store writes back what was there. The sign of an MO_SW result is added last, from the old
    // value.
    check_cases({
        {"cmpxchg ub", [](G g) { tcg_gen_atomic_cmpxchg_i32(g.r, g.a, g.b, g.c, 1, MO_UB); },
         "ext8u_i32 tmp1,b; mb 63; zyva_ld_i32 tmp0,a,0x1; movcond_i32 tmp1,tmp0,tmp1,c,tmp0,eq; "
         "zyva_st_i32 tmp1,a,0x1; mb 63; mov_i32 r,tmp0"},
        {"cmpxchg sw", [](G g) { tcg_gen_atomic_cmpxchg_i32(g.r, g.a, g.b, g.c, 0, MO_SW); },
         "ext16u_i32 tmp1,b; mb 63; zyva_ld_i32 tmp0,a,0x10; movcond_i32 tmp1,tmp0,tmp1,c,tmp0,eq; "
         "zyva_st_i32 tmp1,a,0x10; mb 63; ext16s_i32 r,tmp0"},
        {"cmpxchg_i64 q",
         [](G g) { tcg_gen_atomic_cmpxchg_i64(g.R, g.a, g.B, g.C, 2, MO_BE | MO_Q); },
         "mov_i64 tmp1,B; mb 63; zyva_ld_i64 tmp0,a,0xb2; movcond_i64 tmp1,tmp0,tmp1,C,tmp0,eq; "
         "zyva_st_i64 tmp1,a,0xb2; mb 63; mov_i64 R,tmp0"},
    });
}

TEST(TcgOpAtomic, SerialReadModifyWrite)
{
    using G = const TestGlobals &;
    // The fetch_ forms and xchg return the loaded tmp0, the _fetch forms the new value in tmp1.
    // That new value must be extended again because the operation can carry out of the width: 0xff
    // + 1 is 0x100, and an unsigned byte has to return 0.
    check_cases({
        {"add_fetch ub", [](G g) { tcg_gen_atomic_add_fetch_i32(g.r, g.a, g.b, 0, MO_UB); },
         "mb 63; zyva_ld_i32 tmp0,a,0x0; add_i32 tmp1,tmp0,b; zyva_st_i32 tmp1,a,0x0; mb 63; "
         "ext8u_i32 r,tmp1"},
        {"add_fetch sb", [](G g) { tcg_gen_atomic_add_fetch_i32(g.r, g.a, g.b, 0, MO_SB); },
         "mb 63; zyva_ld_i32 tmp0,a,0x0; add_i32 tmp1,tmp0,b; zyva_st_i32 tmp1,a,0x0; mb 63; "
         "ext8s_i32 r,tmp1"},
        {"fetch_or uw", [](G g) { tcg_gen_atomic_fetch_or_i32(g.r, g.a, g.b, 0, MO_UW); },
         "mb 63; zyva_ld_i32 tmp0,a,0x10; or_i32 tmp1,tmp0,b; zyva_st_i32 tmp1,a,0x10; mb 63; "
         "ext16u_i32 r,tmp0"},
        {"xchg_i64 sl", [](G g) { tcg_gen_atomic_xchg_i64(g.R, g.a, g.B, 1, MO_SL); },
         "mb 63; zyva_ld_i64 tmp0,a,0x21; mov_i64 tmp1,B; zyva_st_i64 tmp1,a,0x21; mb 63; "
         "ext32s_i64 R,tmp0"},
        {"xor_fetch_i64 q", [](G g) { tcg_gen_atomic_xor_fetch_i64(g.R, g.a, g.B, 1, MO_Q); },
         "mb 63; zyva_ld_i64 tmp0,a,0x31; xor_i64 tmp1,tmp0,B; zyva_st_i64 tmp1,a,0x31; mb 63; "
         "mov_i64 R,tmp1"},
    });
}

TEST(TcgOpAtomic, ParallelFormsCallTheHelperOfSizeAndOrder)
{
    using G = const TestGlobals &;
    // The last argument of each call is the packed index, 33 being 0x21 and 176 being 0xb0. Narrow
    // i64 operations cut their operands to 32 bits, call the 32-bit helper and widen the result.
    // The index carries no sign, so a signed result is extended after the call. No mb surrounds
    // the calls, unlike in the serial form.
    check_cases(
        {
            {"cmpxchg l", [](G g) { tcg_gen_atomic_cmpxchg_i32(g.r, g.a, g.b, g.c, 1, MO_UL); },
             "movi_i32 tmp0,33; call atomic_cmpxchgl_le r,env,a,b,c,tmp0"},
            {"cmpxchg sb", [](G g) { tcg_gen_atomic_cmpxchg_i32(g.r, g.a, g.b, g.c, 1, MO_SB); },
             "movi_i32 tmp0,1; call atomic_cmpxchgb r,env,a,b,c,tmp0; ext8s_i32 r,r"},
            {"cmpxchg_i64 be q",
             [](G g) { tcg_gen_atomic_cmpxchg_i64(g.R, g.a, g.B, g.C, 0, MO_BE | MO_Q); },
             "movi_i32 tmp0,176; call atomic_cmpxchgq_be R,env,a,B,C,tmp0"},
            {"cmpxchg_i64 sw",
             [](G g) { tcg_gen_atomic_cmpxchg_i64(g.R, g.a, g.B, g.C, 0, MO_SW); },
             "mov_i32 tmp0,B; mov_i32 tmp1,C; movi_i32 tmp3,16; "
             "call atomic_cmpxchgw_le tmp2,env,a,tmp0,tmp1,tmp3; extu_i32_i64 R,tmp2; "
             "ext16s_i64 R,R"},
            {"fetch_or be w",
             [](G g) { tcg_gen_atomic_fetch_or_i32(g.r, g.a, g.b, 0, MO_BE | MO_UW); },
             "movi_i32 tmp0,144; call atomic_fetch_orw_be r,env,a,b,tmp0"},
            {"xchg_i64 ul", [](G g) { tcg_gen_atomic_xchg_i64(g.R, g.a, g.B, 0, MO_UL); },
             "mov_i32 tmp0,B; movi_i32 tmp2,32; call atomic_xchgl_le tmp1,env,a,tmp0,tmp2; "
             "extu_i32_i64 R,tmp1"},
            {"xchg_i64 sl", [](G g) { tcg_gen_atomic_xchg_i64(g.R, g.a, g.B, 0, MO_SL); },
             "mov_i32 tmp0,B; movi_i32 tmp2,32; call atomic_xchgl_le tmp1,env,a,tmp0,tmp2; "
             "extu_i32_i64 R,tmp1; ext32s_i64 R,R"},
            {"and_fetch_i64 be q",
             [](G g) { tcg_gen_atomic_and_fetch_i64(g.R, g.a, g.B, 3, MO_BE | MO_Q); },
             "movi_i32 tmp0,179; call atomic_and_fetchq_be R,env,a,B,tmp0"},
            {"add_fetch sb", [](G g) { tcg_gen_atomic_add_fetch_i32(g.r, g.a, g.b, 0, MO_SB); },
             "movi_i32 tmp0,0; call atomic_add_fetchb r,env,a,b,tmp0; ext8s_i32 r,r"},
        },
        CF_PARALLEL);
}

// Every operation reaches its own helper in each size and byte order.
TEST(TcgOpAtomic, ParallelHelperTablesAreComplete)
{
    using Emit32 = void (*)(TCGv_i32, TCGv_i32, TCGv_i32, unsigned, MemOp);
    using Emit64 = void (*)(TCGv_i64, TCGv_i32, TCGv_i64, unsigned, MemOp);
    // The two emitters of a row differ in the type of the value and the result; the address is 32
    // bits wide in both.
    struct {
        const char *name;
        Emit32 e32;
        Emit64 e64;
    } ops[] = {
        {"fetch_add", tcg_gen_atomic_fetch_add_i32, tcg_gen_atomic_fetch_add_i64},
        {"fetch_and", tcg_gen_atomic_fetch_and_i32, tcg_gen_atomic_fetch_and_i64},
        {"fetch_or", tcg_gen_atomic_fetch_or_i32, tcg_gen_atomic_fetch_or_i64},
        {"fetch_xor", tcg_gen_atomic_fetch_xor_i32, tcg_gen_atomic_fetch_xor_i64},
        {"add_fetch", tcg_gen_atomic_add_fetch_i32, tcg_gen_atomic_add_fetch_i64},
        {"and_fetch", tcg_gen_atomic_and_fetch_i32, tcg_gen_atomic_and_fetch_i64},
        {"or_fetch", tcg_gen_atomic_or_fetch_i32, tcg_gen_atomic_or_fetch_i64},
        {"xor_fetch", tcg_gen_atomic_xor_fetch_i32, tcg_gen_atomic_xor_fetch_i64},
        {"xchg", tcg_gen_atomic_xchg_i32, tcg_gen_atomic_xchg_i64},
    };
    // Bytes have a single helper without a byte-order suffix, while each wider size has one for
    // each order.
    struct {
        unsigned memop;
        const char *sfx;
    } sizes[] = {
        {MO_UB, "b"},          {MO_UW, "w_le"},       {MO_BE | MO_UW, "w_be"},
        {MO_UL, "l_le"},       {MO_BE | MO_UL, "l_be"}, {MO_Q, "q_le"},
        {MO_BE | MO_Q, "q_be"},
    };
    for (auto &op : ops) {
        // Nine operations in seven sizes make 63 calls, so a missing or swapped table entry shows
        // up under its own name.
        for (auto &sz : sizes) {
            const TestGlobals &g = test_tcg_start();
            tcg_ctx->block_cflags = CF_PARALLEL;
            // Masking with MO_SIZE removes the byte order, so both quad rows take the 64-bit
            // emitter; a quad doesn't fit the 32-bit one.
            if ((sz.memop & MO_SIZE) == MO_64) {
                op.e64(g.R, g.a, g.B, 0, MemOp(sz.memop));
            } else {
                op.e32(g.r, g.a, g.b, 0, MemOp(sz.memop));
            }
            // The space at the end makes the match cover the whole helper name, so a longer name
            // with the same beginning does not pass.
            std::string want = std::string("call atomic_") + op.name + sz.sfx + " ";
            EXPECT_NE(op_list_text(tcg_ctx).find(want), std::string::npos)
                << op_list_text(tcg_ctx) << " lacks " << want;
        }
    }
}

} // namespace
