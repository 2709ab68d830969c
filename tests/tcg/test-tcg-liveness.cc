// Liveness: dead ops removed, double-word ops narrowed, dead and sync bits;
// and the lowering of indirect globals.
#include "util/osdep.h"

#include "tcg-test-util.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace tcgtest;

namespace {

uint64_t helper_pure(uint64_t a)
{
    return a * 3;
}
uint64_t helper_effect(uint64_t a)
{
    return a;
}
uint64_t helper_reads(uint64_t a)
{
    return a + 1;
}
uint64_t helper_plain(uint64_t a)
{
    return a + 2;
}

const HelperInfo liveness_test_helpers[] = {
    {reinterpret_cast<void *>(helper_pure), "pure", HELPER_NO_GLOBALS | HELPER_NO_SIDE_EFFECTS,
     0x5},
    {reinterpret_cast<void *>(helper_effect), "effect", HELPER_NO_GLOBALS, 0x5},
    {reinterpret_cast<void *>(helper_reads), "reads", HELPER_NO_WRITE_GLOBALS, 0x5},
    {reinterpret_cast<void *>(helper_plain), "plain", 0, 0x5},
};
TCG_HELPER_TABLE(liveness_test_helpers)

std::vector<TCGOpcode> opcodes(TCGContext *s)
{
    std::vector<TCGOpcode> v;
    TCG_FOREACH_OP(op, s) {
        v.push_back(op->opc);
    }
    return v;
}

TCGOp *nth_op(TCGContext *s, int n)
{
    TCGOp *op = s->op_list.first;
    while (n-- > 0) {
        op = op->next;
    }
    return op;
}

TCGArg A(TCGHandleI32 h) { return tcg_handle_arg(h); }
TCGArg A(TCGHandleI64 h) { return tcg_handle_arg(h); }

void call1(void *fn, TCGHandleI64 ret, TCGHandleI64 arg)
{
    TCGTemp *a = tcg_handle_to_temp(arg);
    tcg_gen_callN(fn, tcg_handle_to_temp(ret), 1, &a);
}

class TcgLivenessTest : public ::testing::Test {
  protected:
    void SetUp() override { s = start(); }
    TCGContext *s = nullptr;
};

TEST_F(TcgLivenessTest, OpWithUnreadResultIsRemovedSideEffectsStay)
{
    TCGHandleI32 t = tcg_temp_new_i32();
    TCGHandleI32 u = tcg_temp_new_i32();
    tcg_gen_op3(INDEX_op_add_i32, A(t), A(g32[0]), A(g32[1]));
    tcg_gen_op3(INDEX_op_zyva_ld_i32, A(u), A(g32[0]), make_memop_idx(MO_UL, 0));
    tcg_gen_op3(INDEX_op_zyva_st_i32, A(g32[1]), A(g32[0]), make_memop_idx(MO_UL, 0));
    tcg_gen_op1(INDEX_op_exit_tb, 0);
    tcg_liveness_analysis(s);
    // The guest load may fault, so it stays although its result is unused.
    EXPECT_EQ(opcodes(s), (std::vector<TCGOpcode>{INDEX_op_zyva_ld_i32, INDEX_op_zyva_st_i32,
                                                  INDEX_op_exit_tb}));
    EXPECT_TRUE(IS_DEAD_ARG(s->op_list.first->life, 0));
}

TEST_F(TcgLivenessTest, UnusedResultOfCallWithoutSideEffectsDropsTheCall)
{
    TCGHandleI64 r1 = tcg_temp_new_i64();
    TCGHandleI64 r2 = tcg_temp_new_i64();
    call1(reinterpret_cast<void *>(helper_pure), r1, g64[0]);
    call1(reinterpret_cast<void *>(helper_effect), r2, g64[0]);
    tcg_gen_op1(INDEX_op_exit_tb, 0);
    tcg_liveness_analysis(s);
    ASSERT_EQ(opcodes(s), (std::vector<TCGOpcode>{INDEX_op_call, INDEX_op_exit_tb}));
    TCGOp *call = s->op_list.first;
    EXPECT_EQ(call->args[2], reinterpret_cast<TCGArg>(helper_effect));
    EXPECT_TRUE(IS_DEAD_ARG(call->life, 0));
    EXPECT_FALSE(NEED_SYNC_ARG(call->life, 0));
}

TEST_F(TcgLivenessTest, DoubleWordOpsNarrowWhenTheHighHalfIsUnused)
{
    struct Case {
        TCGOpcode wide, narrow;
        int nargs;  // outputs + inputs
    };
    const Case cases[] = {
        {INDEX_op_add2_i32, INDEX_op_add_i32, 6},
        {INDEX_op_sub2_i32, INDEX_op_sub_i32, 6},
        {INDEX_op_mulu2_i32, INDEX_op_mul_i32, 4},
        {INDEX_op_muls2_i32, INDEX_op_mul_i32, 4},
    };
    for (const Case &c : cases) {
        // Low half used: the single-word op of the low inputs.
        tcg_start_block(s);
        TCGHandleI32 lo = tcg_temp_new_i32(), hi = tcg_temp_new_i32();
        TCGOp *op = tcg_emit_op(c.wide);
        op->args[0] = A(lo);
        op->args[1] = A(hi);
        for (int i = 2; i < c.nargs; i++) {
            op->args[i] = A(g32[i]);
        }
        tcg_gen_op2(INDEX_op_mov_i32, A(g32[0]), A(lo));
        tcg_gen_op1(INDEX_op_exit_tb, 0);
        tcg_liveness_analysis(s);
        op = s->op_list.first;
        EXPECT_EQ(op->opc, c.narrow) << tcg_op_defs[c.wide].name;
        EXPECT_EQ(arg_temp(op->args[0]), tcg_handle_to_temp(lo));
        EXPECT_EQ(arg_temp(op->args[1]), tcg_handle_to_temp(g32[2]));
        // The second operand's low half: input 4 for add2/sub2, 3 for mul2.
        EXPECT_EQ(arg_temp(op->args[2]), tcg_handle_to_temp(g32[c.nargs == 6 ? 4 : 3]));

        // Neither half used: gone.
        tcg_start_block(s);
        lo = tcg_temp_new_i32();
        hi = tcg_temp_new_i32();
        op = tcg_emit_op(c.wide);
        op->args[0] = A(lo);
        op->args[1] = A(hi);
        for (int i = 2; i < c.nargs; i++) {
            op->args[i] = A(g32[i]);
        }
        tcg_gen_op1(INDEX_op_exit_tb, 0);
        tcg_liveness_analysis(s);
        EXPECT_EQ(opcodes(s), (std::vector<TCGOpcode>{INDEX_op_exit_tb}));
    }

    // High half used: the whole op stays.
    tcg_start_block(s);
    TCGHandleI32 lo = tcg_temp_new_i32(), hi = tcg_temp_new_i32();
    tcg_gen_op4(INDEX_op_mulu2_i32, A(lo), A(hi), A(g32[1]), A(g32[2]));
    tcg_gen_op2(INDEX_op_mov_i32, A(g32[0]), A(hi));
    tcg_gen_op1(INDEX_op_exit_tb, 0);
    tcg_liveness_analysis(s);
    EXPECT_EQ(s->op_list.first->opc, INDEX_op_mulu2_i32);
    EXPECT_TRUE(IS_DEAD_ARG(s->op_list.first->life, 0));
    EXPECT_FALSE(IS_DEAD_ARG(s->op_list.first->life, 1));
}

TEST_F(TcgLivenessTest, GlobalWrittenTwiceIsSyncedAfterTheSecondWrite)
{
    tcg_gen_op3(INDEX_op_add_i64, A(g64[0]), A(g64[1]), A(g64[2]));
    tcg_gen_op3(INDEX_op_sub_i64, A(g64[0]), A(g64[0]), A(g64[3]));
    tcg_gen_op1(INDEX_op_exit_tb, 0);
    tcg_liveness_analysis(s);
    TCGOp *first = nth_op(s, 0), *second = nth_op(s, 1);
    EXPECT_FALSE(NEED_SYNC_ARG(first->life, 0));
    EXPECT_FALSE(IS_DEAD_ARG(first->life, 0));
    EXPECT_TRUE(NEED_SYNC_ARG(second->life, 0));
    EXPECT_TRUE(IS_DEAD_ARG(second->life, 0));
    // g64[1] and g64[2] are not needed after the first op.
    EXPECT_TRUE(IS_DEAD_ARG(first->life, 1));
    EXPECT_TRUE(IS_DEAD_ARG(first->life, 2));
}

TEST_F(TcgLivenessTest, GlobalsAtCallsFollowTheFlags)
{
    struct Case {
        void *fn;
        bool sync_before;  // the write before the call is synced
        bool dead_before;  // and its register copy dies there
    };
    const Case cases[] = {
        {reinterpret_cast<void *>(helper_plain), true, true},
        {reinterpret_cast<void *>(helper_reads), true, false},
        {reinterpret_cast<void *>(helper_effect), false, false},
    };
    for (const Case &c : cases) {
        tcg_start_block(s);
        TCGHandleI64 r = tcg_temp_new_i64();
        tcg_gen_op3(INDEX_op_add_i64, A(g64[0]), A(g64[1]), A(g64[2]));
        call1(c.fn, r, g64[3]);
        tcg_gen_op3(INDEX_op_add_i64, A(g64[4]), A(g64[0]), A(r));
        // Overwritten before the end: only the call can need the first
        // write in memory.
        tcg_gen_op2(INDEX_op_mov_i64, A(g64[0]), A(g64[4]));
        tcg_gen_op1(INDEX_op_exit_tb, 0);
        tcg_liveness_analysis(s);
        TCGOp *w = nth_op(s, 0);
        EXPECT_EQ(NEED_SYNC_ARG(w->life, 0), c.sync_before) << tcg_helper_name(s, c.fn);
        EXPECT_EQ(IS_DEAD_ARG(w->life, 0), c.dead_before) << tcg_helper_name(s, c.fn);
    }
}

TEST_F(TcgLivenessTest, SideEffectsNeedGlobalsInMemory)
{
    TCGHandleI32 v = tcg_temp_new_i32();
    tcg_gen_op3(INDEX_op_add_i32, A(g32[0]), A(g32[1]), A(g32[2]));
    tcg_gen_op3(INDEX_op_zyva_ld_i32, A(v), A(g32[3]), make_memop_idx(MO_UL, 0));
    tcg_gen_op3(INDEX_op_add_i32, A(g32[4]), A(g32[0]), A(v));
    tcg_gen_op1(INDEX_op_exit_tb, 0);
    tcg_liveness_analysis(s);
    TCGOp *w = nth_op(s, 0);
    // Synced for the access that may fault, and still live in its register.
    EXPECT_TRUE(NEED_SYNC_ARG(w->life, 0));
    EXPECT_FALSE(IS_DEAD_ARG(w->life, 0));
}

TEST_F(TcgLivenessTest, LocalsLiveAcrossLabelsNormalTempsDie)
{
    TCGHandleI32 loc = tcg_temp_local_new_i32();
    TCGHandleI32 tmp = tcg_temp_new_i32();
    TCGLabel *l = gen_new_label();
    tcg_gen_op3(INDEX_op_add_i32, A(loc), A(g32[0]), A(g32[1]));
    tcg_gen_op3(INDEX_op_add_i32, A(tmp), A(g32[0]), A(g32[1]));
    tcg_gen_op2(INDEX_op_mov_i32, A(g32[2]), A(tmp));
    tcg_gen_op1(INDEX_op_set_label, label_arg(l));
    tcg_gen_op2(INDEX_op_mov_i32, A(g32[3]), A(loc));
    tcg_gen_op1(INDEX_op_exit_tb, 0);
    tcg_liveness_analysis(s);
    TCGOp *wloc = nth_op(s, 0);
    EXPECT_TRUE(NEED_SYNC_ARG(wloc->life, 0));
    EXPECT_TRUE(IS_DEAD_ARG(wloc->life, 0));
    TCGOp *wtmp = nth_op(s, 1);
    EXPECT_FALSE(NEED_SYNC_ARG(wtmp->life, 0));
    TCGOp *copy = nth_op(s, 2);
    EXPECT_TRUE(IS_DEAD_ARG(copy->life, 1));
    EXPECT_TRUE(NEED_SYNC_ARG(copy->life, 0));
}

TEST_F(TcgLivenessTest, DiscardEndsALife)
{
    TCGHandleI64 t = tcg_temp_new_i64();
    tcg_gen_op3(INDEX_op_add_i64, A(t), A(g64[0]), A(g64[1]));
    tcg_gen_op1(INDEX_op_discard, A(t));
    tcg_gen_op1(INDEX_op_exit_tb, 0);
    tcg_liveness_analysis(s);
    EXPECT_EQ(opcodes(s), (std::vector<TCGOpcode>{INDEX_op_discard, INDEX_op_exit_tb}));
}

TEST_F(TcgLivenessTest, SameTempTwiceAsInputDiesAtBoth)
{
    TCGHandleI64 t = tcg_temp_new_i64();
    tcg_gen_op3(INDEX_op_add_i64, A(t), A(g64[0]), A(g64[1]));
    tcg_gen_op3(INDEX_op_mul_i64, A(g64[2]), A(t), A(t));
    tcg_gen_op1(INDEX_op_exit_tb, 0);
    tcg_liveness_analysis(s);
    TCGOp *mul = nth_op(s, 1);
    EXPECT_TRUE(IS_DEAD_ARG(mul->life, 1));
    EXPECT_TRUE(IS_DEAD_ARG(mul->life, 2));
}

class TcgIndirectTest : public TcgLivenessTest {
  protected:
    void SetUp() override
    {
        TcgLivenessTest::SetUp();
        snap.emplace();
        base = tcg_global_mem_new_ptr(cpu_env, offsetof(TestEnv, mem), "ibase");
        ind = tcg_global_mem_new_i64(base, 16, "ind");
        tcg_start_block(s);
    }
    void TearDown() override { snap.reset(); }
    std::optional<InitCtxSnapshot> snap;
    TCGHandlePtr base;
    TCGHandleI64 ind;
};

TEST_F(TcgIndirectTest, ReadTwiceLoadsOnceAndAgainAfterALabel)
{
    TCGLabel *l = gen_new_label();
    tcg_gen_op3(INDEX_op_add_i64, A(g64[0]), A(ind), A(g64[1]));
    tcg_gen_op3(INDEX_op_add_i64, A(g64[2]), A(ind), A(g64[1]));
    tcg_gen_op1(INDEX_op_set_label, label_arg(l));
    tcg_gen_op3(INDEX_op_add_i64, A(g64[3]), A(ind), A(g64[1]));
    tcg_gen_op1(INDEX_op_exit_tb, 0);

    tcg_liveness_analysis(s);
    ASSERT_TRUE(tcg_lower_indirect_globals(s));
    tcg_liveness_analysis(s);

    EXPECT_EQ(opcodes(s), (std::vector<TCGOpcode>{INDEX_op_ld_i64, INDEX_op_add_i64,
                                                  INDEX_op_add_i64, INDEX_op_set_label,
                                                  INDEX_op_ld_i64, INDEX_op_add_i64,
                                                  INDEX_op_exit_tb}));
    TCGOp *ld = nth_op(s, 0);
    TCGTemp *dir = arg_temp(ld->args[0]);
    EXPECT_FALSE(dir->temp_global);
    EXPECT_EQ(arg_temp(ld->args[1]), tcg_handle_to_temp(base));
    EXPECT_EQ(ld->args[2], 16u);
    EXPECT_EQ(arg_temp(nth_op(s, 1)->args[1]), dir);
    EXPECT_EQ(arg_temp(nth_op(s, 2)->args[1]), dir);
    EXPECT_EQ(arg_temp(nth_op(s, 5)->args[1]), dir);
}

TEST_F(TcgIndirectTest, WriteIsStoredWhereLivenessSaysAndReloadedAfterACall)
{
    TCGHandleI64 r = tcg_temp_new_i64();
    tcg_gen_op3(INDEX_op_add_i64, A(ind), A(g64[0]), A(g64[1]));
    call1(reinterpret_cast<void *>(helper_plain), r, g64[2]);
    tcg_gen_op3(INDEX_op_add_i64, A(g64[3]), A(ind), A(r));
    tcg_gen_op1(INDEX_op_exit_tb, 0);

    tcg_liveness_analysis(s);
    ASSERT_TRUE(tcg_lower_indirect_globals(s));
    tcg_liveness_analysis(s);
    EXPECT_EQ(opcodes(s), (std::vector<TCGOpcode>{INDEX_op_add_i64, INDEX_op_st_i64,
                                                  INDEX_op_call, INDEX_op_ld_i64,
                                                  INDEX_op_add_i64, INDEX_op_exit_tb}));
    TCGOp *st = nth_op(s, 1);
    EXPECT_EQ(arg_temp(st->args[0]), arg_temp(nth_op(s, 0)->args[0]));
    EXPECT_EQ(arg_temp(st->args[1]), tcg_handle_to_temp(base));
    EXPECT_EQ(st->args[2], 16u);
}

TEST_F(TcgIndirectTest, NothingToLowerWithoutIndirectUses)
{
    tcg_gen_op3(INDEX_op_add_i64, A(g64[0]), A(g64[1]), A(g64[2]));
    tcg_gen_op1(INDEX_op_exit_tb, 0);
    tcg_liveness_analysis(s);
    EXPECT_FALSE(tcg_lower_indirect_globals(s));
}

}  // namespace
