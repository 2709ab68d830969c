// The optimizer's rewrite rules as before/after op lists: copy and
// constant propagation, the algebraic identities, known bits, what is
// forgotten at block ends and calls, and barrier merging.
#include "util/osdep.h"

#include "op-text.h"
#include "exec/exec-all.h"
#include "tcg/tcg-op.h"

#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <vector>

namespace {

// Helpers with each combination of global-access flags; they are never
// run, only called.
void test_helper_plain(uint32_t) {}
void test_helper_no_globals(uint32_t) {}
void test_helper_no_write_globals(uint32_t) {}

const HelperInfo test_helpers[] = {
    {reinterpret_cast<void *>(&test_helper_plain), "plain", 0, 0},
    {reinterpret_cast<void *>(&test_helper_no_globals), "no_globals", HELPER_NO_GLOBALS, 0},
    {reinterpret_cast<void *>(&test_helper_no_write_globals), "no_write_globals",
     HELPER_NO_WRITE_GLOBALS, 0},
};
TCG_HELPER_TABLE(test_helpers)

void gen_call(void (*helper)(uint32_t), TCGv_i32 arg)
{
    TCGTemp *args[1] = {tcg_handle_to_temp(arg)};
    tcg_gen_callN(reinterpret_cast<void *>(helper), nullptr, 1, args);
}

// Ops that the emitters never produce on this host, built directly.
void op3(TCGOpcode opc, TCGv_i32 r, TCGv_i32 a, TCGv_i32 b)
{
    tcg_gen_op3_i32(opc, r, a, b);
}
void op3(TCGOpcode opc, TCGv_i64 r, TCGv_i64 a, TCGv_i64 b)
{
    tcg_gen_op3_i64(opc, r, a, b);
}

TCGOp *vec_op(TCGOpcode opc, std::initializer_list<TCGArg> args)
{
    TCGOp *op = tcg_emit_op(opc);
    int i = 0;
    for (TCGArg a : args) {
        op->args[i++] = a;
    }
    op->param1 = 1;  // 128 bits
    op->param2 = 2;  // 32-bit elements
    return op;
}

struct OptCase {
    const char *what;
    std::function<void(const TestGlobals &)> emit;
    const char *after;
};

void check_optimized(const std::vector<OptCase> &cases, uint32_t cflags = 0)
{
    for (const OptCase &c : cases) {
        const TestGlobals &g = test_tcg_start();
        tcg_ctx->block_cflags = cflags;
        c.emit(g);
        tcg_optimize(tcg_ctx);
        EXPECT_EQ(op_list_text(tcg_ctx), c.after) << c.what;
    }
}

using G = const TestGlobals &;

TEST(TcgOptimize, CopyPropagation)
{
    check_optimized({
        {"a repeated copy is removed",
         [](G g) {
             TCGv_i32 t = tcg_temp_new_i32();
             tcg_gen_mov_i32(t, g.a);
             tcg_gen_mov_i32(t, g.a);
         },
         "mov_i32 tmp0,a"},
        {"a move onto itself is removed",
         [](G g) { tcg_gen_op2_i32(INDEX_op_mov_i32, g.a, g.a); }, ""},
        {"copies of a global read the global",
         [](G g) {
             TCGv_i32 t = tcg_temp_new_i32();
             tcg_gen_mov_i32(t, g.a);
             tcg_gen_add_i32(g.r, t, g.b);
         },
         "mov_i32 tmp0,a; add_i32 r,a,b"},
        {"a normal copy of a local reads the local",
         [](G g) {
             TCGv_i32 l = tcg_temp_local_new_i32();
             TCGv_i32 t1 = tcg_temp_new_i32(), t2 = tcg_temp_new_i32();
             tcg_gen_add_i32(l, g.a, g.b);
             tcg_gen_mov_i32(t1, l);
             tcg_gen_mov_i32(t2, t1);
             tcg_gen_xor_i32(g.r, t2, g.c);
         },
         "add_i32 loc0,a,b; mov_i32 tmp1,loc0; mov_i32 tmp2,loc0; xor_i32 r,loc0,c"},
        {"copies stay copies after their source changes",
         [](G g) {
             TCGv_i32 t1 = tcg_temp_new_i32(), t2 = tcg_temp_new_i32();
             tcg_gen_mov_i32(t1, g.a);
             tcg_gen_mov_i32(t2, g.a);
             tcg_gen_movi_i32(g.a, 1);
             tcg_gen_mov_i32(t1, t2);
         },
         "mov_i32 tmp0,a; mov_i32 tmp1,a; movi_i32 a,1"},
        {"a label forgets the copy",
         [](G g) {
             TCGLabel *l = gen_new_label();
             TCGv_i32 t = tcg_temp_local_new_i32();
             tcg_gen_mov_i32(t, g.a);
             gen_set_label(l);
             tcg_gen_mov_i32(t, g.a);
         },
         "mov_i32 loc0,a; set_label L0; mov_i32 loc0,a"},
        {"a 32-bit view of a 64-bit constant is no constant",
         [](G g) {
             tcg_gen_movi_i64(g.A, 5);
             tcg_gen_extrl_i64_i32(g.r, g.A);
             tcg_gen_addi_i32(g.r2, g.r, 1);
         },
         "movi_i64 A,5; mov_i32 r,A; movi_i32 tmp0,1; add_i32 r2,r,tmp0"},
    });
}

TEST(TcgOptimize, ConstantPropagationAndFolding)
{
    check_optimized({
        {"add of constants",
         [](G g) {
             tcg_gen_movi_i32(g.a, 0x7fffffff);
             tcg_gen_addi_i32(g.r, g.a, 1);
         },
         "movi_i32 a,2147483647; movi_i32 tmp0,1; movi_i32 r,-2147483648"},
        {"constants travel through copies",
         [](G g) {
             TCGv_i64 t = tcg_temp_new_i64();
             tcg_gen_movi_i64(t, 6);
             tcg_gen_mov_i64(g.A, t);
             tcg_gen_muli_i64(g.R, g.A, 7);
         },
         "movi_i64 tmp0,6; mov_i64 A,tmp0; movi_i64 tmp1,7; movi_i64 R,42"},
        {"sar of 0x80000000 by 4 stays sign-extended",
         [](G g) {
             tcg_gen_movi_i32(g.a, INT32_MIN);
             tcg_gen_sari_i32(g.r, g.a, 4);
         },
         "movi_i32 a,-2147483648; movi_i32 tmp0,4; movi_i32 r,-134217728"},
        {"extension of a constant",
         [](G g) {
             tcg_gen_movi_i32(g.a, 0x1ff);
             tcg_gen_ext8s_i32(g.r, g.a);
             tcg_gen_ext_i32_i64(g.R, g.a);
         },
         "movi_i32 a,511; movi_i32 r,-1; movi_i64 R,511"},
        {"clz of constant 0 is the zero-input operand",
         [](G g) {
             TCGv_i32 z = tcg_const_i32(0);
             tcg_gen_clz_i32(g.r, z, g.b);
         },
         "movi_i32 tmp0,0; mov_i32 r,b"},
        {"clz of constant 1",
         [](G g) {
             TCGv_i32 one = tcg_const_i32(1);
             tcg_gen_clz_i32(g.r, one, g.b);
         },
         "movi_i32 tmp0,1; movi_i32 r,31"},
        {"deposit of constants into 32 bits is held sign-extended",
         [](G g) {
             tcg_gen_movi_i32(g.a, 0);
             tcg_gen_movi_i32(g.b, 0xff);
             tcg_gen_op3ii_i32(INDEX_op_deposit_i32, g.r, g.a, g.b, 24, 8);
         },
         "movi_i32 a,0; movi_i32 b,255; movi_i32 r,-16777216"},
        {"extract and sextract of constants",
         [](G g) {
             tcg_gen_movi_i64(g.A, int64_t(0xf0f0f0f0f0f0f0f0));
             tcg_gen_op2ii_i64(INDEX_op_extract_i64, g.R, g.A, 4, 28);
             tcg_gen_op2ii_i64(INDEX_op_sextract_i64, g.R2, g.A, 4, 4);
         },
         "movi_i64 A,-1085102592571150096; movi_i64 R,252645135; movi_i64 R2,-1"},
        {"a 32-bit shift of 1 by 33 loads 0",
         [](G g) {
             tcg_gen_movi_i32(g.a, 1);
             TCGv_i32 k = tcg_const_i32(33);
             tcg_gen_shl_i32(g.r, g.a, k);
         },
         "movi_i32 a,1; movi_i32 tmp0,33; movi_i32 r,0"},
        {"a 32-bit shift of unknown by 40 loads 0",
         [](G g) {
             TCGv_i32 k = tcg_const_i32(40);
             tcg_gen_shl_i32(g.r, g.a, k);
         },
         "movi_i32 tmp0,40; movi_i32 r,0"},
    });
}

TEST(TcgOptimize, CommutativeOperandsPutConstantsSecond)
{
    check_optimized({
        {"constant 0 first",
         [](G g) {
             TCGv_i32 z = tcg_const_i32(0);
             tcg_gen_add_i32(g.r, z, g.b);
         },
         "movi_i32 tmp0,0; mov_i32 r,b"},
        {"destination first",
         [](G g) { tcg_gen_and_i64(g.R, g.A, g.R); }, "and_i64 R,R,A"},
        {"constant first",
         [](G g) {
             TCGv_i32 k = tcg_const_i32(12);
             tcg_gen_mul_i32(g.r, k, g.a);
         },
         "movi_i32 tmp0,12; mul_i32 r,a,tmp0"},
        {"brcond swaps its condition",
         [](G g) {
             TCGv_i32 k = tcg_const_i32(12);
             tcg_gen_brcond_i32(TCG_COND_LTU, k, g.a, gen_new_label());
         },
         "movi_i32 tmp0,12; brcond_i32 a,tmp0,gtu,L0"},
        {"setcond swaps its condition",
         [](G g) {
             TCGv_i64 k = tcg_const_i64(12);
             tcg_gen_setcond_i64(TCG_COND_GE, g.R, k, g.A);
         },
         "movi_i64 tmp0,12; setcond_i64 R,A,tmp0,le"},
        {"mulu2 operands",
         [](G g) {
             TCGv_i32 k = tcg_const_i32(3);
             tcg_gen_mulu2_i32(g.r, g.r2, k, g.a);
         },
         "movi_i32 tmp0,3; mulu2_i32 r,r2,a,tmp0"},
        {"add2 halves each on their own",
         [](G g) {
             TCGv_i32 k = tcg_const_i32(3);
             tcg_gen_add2_i32(g.r, g.r2, k, g.b, g.c, g.r2);
         },
         "movi_i32 tmp0,3; add2_i32 r,r2,c,r2,tmp0,b"},
    });
}

TEST(TcgOptimize, IdentitiesAndZeroes)
{
    check_optimized({
        {"add of 0", [](G g) {
             TCGv_i32 z = tcg_const_i32(0);
             tcg_gen_add_i32(g.r, g.a, z);
         },
         "movi_i32 tmp0,0; mov_i32 r,a"},
        {"shift and rotate by 0",
         [](G g) {
             TCGv_i64 z = tcg_const_i64(0);
             tcg_gen_shr_i64(g.R, g.A, z);
             tcg_gen_rotl_i64(g.R2, g.B, z);
         },
         "movi_i64 tmp0,0; mov_i64 R,A; mov_i64 R2,B"},
        {"and and orc with all ones",
         [](G g) {
             TCGv_i32 m = tcg_const_i32(-1);
             tcg_gen_and_i32(g.r, g.a, m);
             op3(INDEX_op_orc_i32, g.r2, g.b, m);
         },
         "movi_i32 tmp0,-1; mov_i32 r,a; mov_i32 r2,b"},
        {"sub, xor and andc of a value with itself",
         [](G g) {
             tcg_gen_sub_i64(g.R, g.A, g.A);
             tcg_gen_xor_i64(g.R2, g.A, g.A);
             tcg_gen_op3_i64(INDEX_op_andc_i64, g.D, g.A, g.A);
         },
         "movi_i64 R,0; movi_i64 R2,0; movi_i64 D,0"},
        {"and and or of a value with itself",
         [](G g) {
             tcg_gen_and_i32(g.r, g.a, g.a);
             tcg_gen_or_i32(g.r2, g.a, g.a);
         },
         "mov_i32 r,a; mov_i32 r2,a"},
        {"multiply and and by 0",
         [](G g) {
             TCGv_i64 z = tcg_const_i64(0);
             tcg_gen_mul_i64(g.R, g.A, z);
             tcg_gen_and_i64(g.R2, z, g.A);
             op3(INDEX_op_mulsh_i64, g.D, g.A, z);
         },
         "movi_i64 tmp0,0; movi_i64 R,0; movi_i64 R2,0; movi_i64 D,0"},
        {"shift of constant 0",
         [](G g) {
             TCGv_i32 z = tcg_const_i32(0);
             tcg_gen_sar_i32(g.r, z, g.a);
         },
         "movi_i32 tmp0,0; movi_i32 r,0"},
        {"subtract from 0 is a negation",
         [](G g) {
             TCGv_i32 z = tcg_const_i32(0);
             tcg_gen_sub_i32(g.r, z, g.a);
         },
         "movi_i32 tmp0,0; neg_i32 r,a"},
    });
}

TEST(TcgOptimize, NotForms)
{
    check_optimized({
        {"xor with all ones",
         [](G g) {
             TCGv_i32 m = tcg_const_i32(-1);
             tcg_gen_xor_i32(g.r, g.a, m);
         },
         "movi_i32 tmp0,-1; not_i32 r,a"},
        {"nand with all ones",
         [](G g) {
             TCGv_i64 m = tcg_const_i64(-1);
             op3(INDEX_op_nand_i64, g.R, g.A, m);
         },
         "movi_i64 tmp0,-1; not_i64 R,A"},
        {"nor with 0",
         [](G g) {
             TCGv_i32 z = tcg_const_i32(0);
             op3(INDEX_op_nor_i32, g.r, z, g.a);
         },
         "movi_i32 tmp0,0; not_i32 r,a"},
        {"andc from all ones",
         [](G g) {
             TCGv_i32 m = tcg_const_i32(-1);
             tcg_gen_op3_i32(INDEX_op_andc_i32, g.r, m, g.a);
         },
         "movi_i32 tmp0,-1; not_i32 r,a"},
        {"orc and eqv from 0",
         [](G g) {
             TCGv_i64 z = tcg_const_i64(0);
             op3(INDEX_op_orc_i64, g.R, z, g.A);
             op3(INDEX_op_eqv_i64, g.R2, z, g.B);
         },
         // eqv is commutative, so the constant has moved second and the
         // rule for a constant first never sees it.
         "movi_i64 tmp0,0; not_i64 R,A; eqv_i64 R2,B,tmp0"},
    });
}

TEST(TcgOptimize, VectorOpsHaveNoNotOrNeg)
{
    check_optimized({
        {"xor_vec with all ones stays",
         [](G g) {
             TCGv_vec m = tcg_temp_new_vec(TCG_TYPE_V128);
             TCGv_vec x = tcg_temp_new_vec(TCG_TYPE_V128);
             TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
             vec_op(INDEX_op_dupi_vec, {tcg_handle_arg(m), TCGArg(-1)});
             vec_op(INDEX_op_xor_vec, {tcg_handle_arg(r), tcg_handle_arg(x), tcg_handle_arg(m)});
         },
         "dupi_vec tmp0,-1; xor_vec tmp2,tmp1,tmp0"},
        {"sub_vec from 0 stays",
         [](G g) {
             TCGv_vec z = tcg_temp_new_vec(TCG_TYPE_V128);
             TCGv_vec x = tcg_temp_new_vec(TCG_TYPE_V128);
             vec_op(INDEX_op_dupi_vec, {tcg_handle_arg(z), 0});
             vec_op(INDEX_op_sub_vec, {tcg_handle_arg(x), tcg_handle_arg(z), tcg_handle_arg(x)});
         },
         "dupi_vec tmp0,0; sub_vec tmp1,tmp0,tmp1"},
        {"and_vec with 0 loads 0",
         [](G g) {
             TCGv_vec z = tcg_temp_new_vec(TCG_TYPE_V128);
             TCGv_vec x = tcg_temp_new_vec(TCG_TYPE_V128);
             vec_op(INDEX_op_dupi_vec, {tcg_handle_arg(z), 0});
             vec_op(INDEX_op_and_vec, {tcg_handle_arg(x), tcg_handle_arg(z), tcg_handle_arg(x)});
         },
         "dupi_vec tmp0,0; dupi_vec tmp1,0"},
        {"dup of a constant replicates it",
         [](G g) {
             TCGv_vec v = tcg_temp_new_vec(TCG_TYPE_V128);
             tcg_gen_movi_i64(g.A, 0x1234567890);
             vec_op(INDEX_op_dup_vec, {tcg_handle_arg(v), tcg_handle_arg(g.A)});
         },
         "movi_i64 A,78187493520; dupi_vec tmp0,3771334298718075024"},
        {"dup of an unknown forgets the old value",
         [](G g) {
             TCGv_vec v = tcg_temp_new_vec(TCG_TYPE_V128);
             TCGv_vec x = tcg_temp_new_vec(TCG_TYPE_V128);
             vec_op(INDEX_op_dupi_vec, {tcg_handle_arg(v), 0});
             vec_op(INDEX_op_dup_vec, {tcg_handle_arg(v), tcg_handle_arg(g.A)});
             vec_op(INDEX_op_and_vec, {tcg_handle_arg(x), tcg_handle_arg(x), tcg_handle_arg(v)});
         },
         "dupi_vec tmp0,0; dup_vec tmp0,A; and_vec tmp1,tmp1,tmp0"},
    });
}

TEST(TcgOptimize, KnownZeroBits)
{
    check_optimized({
        {"a byte masked again is a copy",
         [](G g) {
             TCGv_i32 t = tcg_temp_new_i32();
             tcg_gen_ext8u_i32(t, g.a);
             tcg_gen_andi_i32(g.r, t, 0xff);
         },
         "ext8u_i32 tmp0,a; mov_i32 r,tmp0"},
        {"an and outside the known bits is 0",
         [](G g) {
             tcg_gen_ext8u_i64(g.A, g.B);
             TCGv_i64 k = tcg_const_i64(0xff00);
             tcg_gen_and_i64(g.R, g.A, k);
         },
         "ext8u_i64 A,B; movi_i64 tmp0,65280; movi_i64 R,0"},
        {"masks carry through and",
         [](G g) {
             TCGv_i32 k5 = tcg_const_i32(5), k7 = tcg_const_i32(7);
             tcg_gen_and_i32(g.r, g.a, k5);
             tcg_gen_and_i32(g.r2, g.r, k7);
         },
         "movi_i32 tmp0,5; movi_i32 tmp1,7; and_i32 r,a,tmp0; mov_i32 r2,r"},
        {"sign extension of a value with a clear sign bit is a copy",
         [](G g) {
             tcg_gen_ext8u_i64(g.A, g.B);
             tcg_gen_ext32s_i64(g.R, g.A);
             tcg_gen_ext16s_i64(g.R2, g.A);
         },
         "ext8u_i64 A,B; mov_i64 R,A; mov_i64 R2,A"},
        {"sign extension of a possibly negative byte stays",
         [](G g) {
             tcg_gen_ext8u_i32(g.r, g.a);
             tcg_gen_ext8s_i32(g.r2, g.r);
         },
         "ext8u_i32 r,a; ext8s_i32 r2,r"},
        {"setcond yields one bit",
         [](G g) {
             tcg_gen_setcond_i32(TCG_COND_LT, g.r, g.a, g.b);
             tcg_gen_andi_i32(g.r2, g.r, 1);
             tcg_gen_shri_i32(g.c, g.r, 1);
         },
         "setcond_i32 r,a,b,lt; movi_i32 tmp0,1; mov_i32 r2,r; movi_i32 tmp0,1; movi_i32 c,0"},
        {"a zero-extending guest load",
         [](G g) {
             tcg_gen_guest_ld_i32(g.r, g.a, 0, MO_UW);
             tcg_gen_ext16u_i32(g.r2, g.r);
             tcg_gen_guest_ld_i64(g.R, g.a, 0, MO_SW);
             tcg_gen_ext16u_i64(g.R2, g.R);
         },
         "zyva_ld_i32 r,a,0x10; mov_i32 r2,r; zyva_ld_i64 R,a,0x50; ext16u_i64 R2,R"},
        {"a host load of a byte",
         [](G g) {
             tcg_gen_ld8u_i64(g.R, cpu_env, 16);
             tcg_gen_ext8u_i64(g.R2, g.R);
         },
         "ld8u_i64 R,env,16; mov_i64 R2,R"},
        {"counts are small",
         [](G g) {
             TCGv_i64 t = tcg_temp_new_i64();
             tcg_gen_op2_i64(INDEX_op_ctpop_i64, t, g.A);
             tcg_gen_ext8u_i64(g.R, t);
             tcg_gen_ctzi_i64(g.R2, g.A, 64);
             tcg_gen_andi_i64(g.D, g.R2, 127);
         },
         "ctpop_i64 tmp0,A; mov_i64 R,tmp0; movi_i64 tmp1,64; ctz_i64 R2,A,tmp1; "
         "movi_i64 tmp1,127; mov_i64 D,R2"},
        {"right shifts narrow the mask",
         [](G g) {
             tcg_gen_ext16u_i32(g.r, g.a);
             tcg_gen_shri_i32(g.r2, g.r, 8);
             tcg_gen_ext8u_i32(g.c, g.r2);
         },
         "ext16u_i32 r,a; movi_i32 tmp0,8; shr_i32 r2,r,tmp0; mov_i32 c,r2"},
        {"extract from bit 0 of known bits is a copy",
         [](G g) {
             tcg_gen_ext8u_i64(g.A, g.B);
             tcg_gen_op2ii_i64(INDEX_op_extract_i64, g.R, g.A, 0, 12);
         },
         "ext8u_i64 A,B; mov_i64 R,A"},
        {"extract above the known bits is 0",
         [](G g) {
             tcg_gen_ext8u_i64(g.A, g.B);
             tcg_gen_extract_i64(g.R, g.A, 8, 8);
         },
         "ext8u_i64 A,B; movi_i64 R,0"},
        {"or and movcond join masks",
         [](G g) {
             TCGv_i32 t = tcg_temp_new_i32(), u = tcg_temp_new_i32();
             tcg_gen_ext8u_i32(t, g.a);
             tcg_gen_ext8u_i32(u, g.b);
             tcg_gen_or_i32(g.r, t, u);
             tcg_gen_movcond_i32(TCG_COND_EQ, g.r2, g.c, g.d, t, u);
             tcg_gen_ext8u_i32(g.c, g.r);
             tcg_gen_ext8u_i32(g.d, g.r2);
         },
         "ext8u_i32 tmp0,a; ext8u_i32 tmp1,b; or_i32 r,tmp0,tmp1; "
         "movcond_i32 r2,c,d,tmp0,tmp1,eq; mov_i32 c,r; mov_i32 d,r2"},
        {"negation keeps bits from the lowest possible one up",
         [](G g) {
             TCGv_i32 k = tcg_const_i32(-16);
             tcg_gen_and_i32(g.r, g.a, k);
             tcg_gen_neg_i32(g.r2, g.r);
             TCGv_i32 k15 = tcg_const_i32(15);
             tcg_gen_and_i32(g.c, g.r2, k15);
         },
         "movi_i32 tmp0,-16; and_i32 r,a,tmp0; neg_i32 r2,r; movi_i32 tmp1,15; movi_i32 c,0"},
    });
}

TEST(TcgOptimize, CallsForgetGlobalsUnlessTheirFlagsSaySo)
{
    check_optimized({
        {"a plain call forgets globals but not temps",
         [](G g) {
             TCGv_i32 t = tcg_temp_new_i32();
             tcg_gen_movi_i32(g.a, 5);
             tcg_gen_movi_i32(t, 6);
             gen_call(test_helper_plain, g.b);
             tcg_gen_add_i32(g.r, g.a, t);
             tcg_gen_add_i32(g.r2, t, t);
         },
         "movi_i32 a,5; movi_i32 tmp0,6; call plain b; add_i32 r,a,tmp0; movi_i32 r2,12"},
        {"no globals",
         [](G g) {
             tcg_gen_movi_i32(g.a, 5);
             gen_call(test_helper_no_globals, g.b);
             tcg_gen_addi_i32(g.r, g.a, 1);
         },
         "movi_i32 a,5; call no_globals b; movi_i32 tmp0,1; movi_i32 r,6"},
        {"no written globals",
         [](G g) {
             TCGv_i32 t = tcg_temp_new_i32();
             tcg_gen_mov_i32(t, g.a);
             gen_call(test_helper_no_write_globals, g.b);
             tcg_gen_mov_i32(t, g.a);
         },
         "mov_i32 tmp0,a; call no_write_globals b"},
        {"a plain call breaks the copy of a global",
         [](G g) {
             TCGv_i32 t = tcg_temp_new_i32();
             tcg_gen_mov_i32(t, g.a);
             gen_call(test_helper_plain, g.b);
             tcg_gen_mov_i32(t, g.a);
         },
         "mov_i32 tmp0,a; call plain b; mov_i32 tmp0,a"},
    });
}

TEST(TcgOptimize, BlockEndsForgetEverything)
{
    check_optimized({
        {"after a label",
         [](G g) {
             TCGv_i32 l = tcg_temp_local_new_i32();
             tcg_gen_movi_i32(l, 3);
             gen_set_label(gen_new_label());
             tcg_gen_addi_i32(g.r, l, 1);
         },
         "movi_i32 loc0,3; set_label L0; movi_i32 tmp1,1; add_i32 r,loc0,tmp1"},
        {"after a taken branch",
         [](G g) {
             tcg_gen_movi_i32(g.a, 3);
             tcg_gen_brcondi_i32(TCG_COND_EQ, g.a, 3, gen_new_label());
             tcg_gen_addi_i32(g.r, g.a, 1);
         },
         "movi_i32 a,3; movi_i32 tmp0,3; br L0; movi_i32 tmp0,1; add_i32 r,a,tmp0"},
        {"a branch that is never taken keeps the knowledge",
         [](G g) {
             tcg_gen_movi_i32(g.a, 3);
             tcg_gen_brcondi_i32(TCG_COND_NE, g.a, 3, gen_new_label());
             tcg_gen_addi_i32(g.r, g.a, 1);
         },
         "movi_i32 a,3; movi_i32 tmp0,3; movi_i32 tmp0,1; movi_i32 r,4"},
    });
}

TEST(TcgOptimize, BarriersMerge)
{
    check_optimized(
        {
            {"two in a row",
             [](G) {
                 tcg_gen_mb(TCG_MO_LD_LD | TCG_BAR_SC);
                 tcg_gen_mb(TCG_MO_ST_ST);
             },
             "mb 57"},
            {"across arithmetic",
             [](G g) {
                 tcg_gen_mb(TCG_MO_LD_LD);
                 tcg_gen_add_i32(g.r, g.a, g.b);
                 tcg_gen_mb(TCG_MO_ST_LD);
                 tcg_gen_mb(TCG_MO_ST_ST);
             },
             "mb 11; add_i32 r,a,b"},
            {"not across a guest store",
             [](G g) {
                 tcg_gen_mb(TCG_MO_ALL);
                 tcg_gen_guest_st_i32(g.r, g.a, 0, MO_UL);
                 tcg_gen_mb(TCG_MO_ALL);
             },
             "mb 15; zyva_st_i32 r,a,0x20; mb 15"},
            {"not across a call",
             [](G g) {
                 tcg_gen_mb(TCG_MO_ALL);
                 gen_call(test_helper_no_globals, g.a);
                 tcg_gen_mb(TCG_MO_ALL);
             },
             "mb 15; call no_globals a; mb 15"},
            {"not across a label",
             [](G) {
                 tcg_gen_mb(TCG_MO_LD_LD);
                 gen_set_label(gen_new_label());
                 tcg_gen_mb(TCG_MO_ST_ST);
                 tcg_gen_mb(TCG_MO_LD_ST);
             },
             "mb 1; set_label L0; mb 12"},
        },
        CF_PARALLEL);
}

} // namespace
