// The ops the x86 translator's shared generators emit, looked at in the op
// list: chained and looked-up block exits, the interrupt shadow at block
// ends, the discarding of dead lazy values, and the conditions that must be
// tested without a flags helper.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ios>
#include <string>

#include "exec/exec-all.h"
#include "target/i386/helper.h"
#include "target/i386/translate-internal.h"
#include "tcg/tcg-test-util.h"

#include "target/i386/x86-op-list.h"

namespace {

class X86OpsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        x86_ops_make_globals();
        restart();
        x86_ops_block_start(tb, ctx, 0);
    }

    // A fresh op list with the block's scratch values made anew.
    void restart() { s = x86_ops_fresh_list(); }

    int count(TCGOpcode opc) const
    {
        int n = 0;
        TCG_FOREACH_OP(op, s)
        {
            n += op->opc == opc;
        }
        return n;
    }

    // Calls of the helper among the ops.
    int calls_of(void *fn) const { return x86_ops_calls_of(s, fn); }

    bool discards(TCGv_i32 v) const
    {
        TCG_FOREACH_OP(op, s)
        {
            if (op->opc == INDEX_op_discard && arg_temp(op->args[0]) == tcg_handle_to_temp(v)) {
                return true;
            }
        }
        return false;
    }

    TCGContext *s = nullptr;
    TranslationBlock tb{};
    X86DisasContext ctx{};
};

void *fn(auto f)
{
    return reinterpret_cast<void *>(f);
}

TEST_F(X86OpsTest, JumpsWithinTheBlockOrInstructionPageChain)
{
    const struct {
        uint32_t insn_start;
        uint32_t target;
        bool chained;
    } cases[] = {
        {0x10010, 0x10ff0, true},  // the block's page
        {0x11004, 0x11800, true},  // the current instruction's page
        {0x10010, 0x11800, false}, // another page
        {0x10010, 0x0fffc, false}, // the page before
    };
    for (const auto &c : cases) {
        restart();
        ctx.insn_start = c.insn_start;
        ctx.base.is_jmp = DISAS_NEXT;
        gen_chain_jump(&ctx, 1, c.target);
        EXPECT_EQ(ctx.base.is_jmp, DISAS_NORETURN);
        EXPECT_EQ(count(INDEX_op_goto_tb), c.chained ? 1 : 0) << std::hex << c.target;
        EXPECT_EQ(count(INDEX_op_goto_ptr), c.chained ? 0 : 1) << std::hex << c.target;
        if (c.chained) {
            // The exit names the block and the slot.
            TCGOp *exit = s->op_list.last;
            ASSERT_EQ(exit->opc, INDEX_op_exit_tb);
            EXPECT_EQ(exit->args[0], reinterpret_cast<uintptr_t>(&tb) + 1);
        }
    }
}

TEST_F(X86OpsTest, ABlockEnteredWithRfNeverChains)
{
    tb.flags = X86_EFLAGS_RF;
    gen_chain_jump(&ctx, 0, 0x10020);
    EXPECT_EQ(count(INDEX_op_goto_tb), 0);
    EXPECT_EQ(calls_of(fn(&helper_reset_rf)), 1);
    EXPECT_EQ(count(INDEX_op_goto_ptr), 1);
}

TEST_F(X86OpsTest, OnlyTheFirstOfConsecutiveShadowsStartsOne)
{
    // MOV SS in a block without a shadow: the shadow is set.
    gen_block_end_shadow(&ctx);
    EXPECT_TRUE(ctx.tb_flags & X86_HFLAG_IRQ_SHADOW);
    EXPECT_EQ(count(INDEX_op_st_i32), 1); // hflags
    // The next MOV SS, in the block with the shadow: cleared.
    restart();
    ctx.tb_flags = X86_HFLAG_IRQ_SHADOW;
    gen_block_end_shadow(&ctx);
    EXPECT_FALSE(ctx.tb_flags & X86_HFLAG_IRQ_SHADOW);
    // Any other end of a block with a shadow clears it; without one nothing
    // is emitted for it.
    restart();
    ctx.tb_flags = X86_HFLAG_IRQ_SHADOW;
    gen_block_end(&ctx);
    EXPECT_FALSE(ctx.tb_flags & X86_HFLAG_IRQ_SHADOW);
    restart();
    ctx.tb_flags = 0;
    gen_block_end(&ctx);
    EXPECT_EQ(count(INDEX_op_ld_i32), 0);
    EXPECT_EQ(s->op_list.last->opc, INDEX_op_exit_tb);
}

TEST_F(X86OpsTest, TrapFlagAndDebuggerSteppingEndBlocksThroughTheirHelpers)
{
    ctx.tf = 1;
    gen_block_end_lookup(&ctx);
    EXPECT_EQ(calls_of(fn(&helper_single_step)), 1);
    EXPECT_EQ(count(INDEX_op_goto_ptr), 0);
    restart();
    ctx.base.singlestep_enabled = true;
    gen_block_end(&ctx);
    EXPECT_EQ(calls_of(fn(&helper_debug)), 1);
    EXPECT_EQ(calls_of(fn(&helper_single_step)), 0);
}

TEST_F(X86OpsTest, PendingKindIsStoredBeforeARaise)
{
    set_cc_kind(&ctx, CC_OP_ADDL);
    ASSERT_TRUE(ctx.cc_op_pending);
    gen_raise_ud(&ctx);
    EXPECT_FALSE(ctx.cc_op_pending);
    bool stored = false;
    TCG_FOREACH_OP(op, s)
    {
        if (op->opc == INDEX_op_movi_i32 && arg_temp(op->args[0]) == tcg_handle_to_temp(cpu_cc_op)) {
            stored = int64_t(op->args[1]) == CC_OP_ADDL;
        }
    }
    EXPECT_TRUE(stored);
    EXPECT_EQ(calls_of(fn(&helper_raise_exception)), 1);
    EXPECT_EQ(ctx.base.is_jmp, DISAS_NORETURN);
}

TEST_F(X86OpsTest, OverwrittenFlagsDiscardWhatTheNewKindDoesNotRead)
{
    ctx.cc_op = CC_OP_SUBL;
    set_cc_kind(&ctx, CC_OP_LOGICL);
    EXPECT_TRUE(discards(cpu_cc_src));
    EXPECT_TRUE(discards(cc_minuend));
    EXPECT_FALSE(discards(cpu_cc_dst));
    // From DYNAMIC the run-time kind is about to be replaced as well.
    restart();
    ctx.cc_op = CC_OP_DYNAMIC;
    set_cc_kind(&ctx, CC_OP_CLR);
    EXPECT_TRUE(discards(cpu_cc_op));
    EXPECT_TRUE(discards(cpu_cc_dst));
    EXPECT_TRUE(discards(cpu_cc_src));
    EXPECT_TRUE(discards(cpu_cc_src2));
    // Back to DYNAMIC: nothing pending, the run-time kind is never
    // overwritten with it.
    set_cc_kind(&ctx, CC_OP_DYNAMIC);
    EXPECT_FALSE(ctx.cc_op_pending);
}

TEST_F(X86OpsTest, ConditionsThatNeedNoFlagsHelper)
{
    const struct {
        const char *what;
        CcOp kind;
        int cc;
    } cases[] = {
        {"cmp then jl", CC_OP_SUBL, 0xc},
        {"cmp8 then jbe", CC_OP_SUBB, 0x6},
        {"add then jc", CC_OP_ADDL, 0x2},
        {"xor self then setz", CC_OP_CLR, 0x4},
        {"logic then js", CC_OP_LOGICW, 0x8},
        {"inc then jz", CC_OP_INCL, 0x4},
        {"shl then jc", CC_OP_SHLB, 0x2},
    };
    for (const auto &c : cases) {
        restart();
        ctx.cc_op = c.kind;
        gen_condition_bit(&ctx, c.cc, scratch_t0);
        EXPECT_EQ(count(INDEX_op_call), 0) << c.what;
    }
}

TEST_F(X86OpsTest, CarryAfterAnUnknownKindComputesOnlyTheCarry)
{
    // INC at block start: the kind is DYNAMIC.
    gen_carry_bit(&ctx, scratch_t0);
    EXPECT_EQ(calls_of(fn(&helper_cc_compute_c)), 1);
    EXPECT_EQ(calls_of(fn(&helper_cc_compute_all)), 0);
}

TEST_F(X86OpsTest, FullFlagsAreComputedOnceThenReused)
{
    ctx.cc_op = CC_OP_ADDL;
    gen_condition_bit(&ctx, 0x0, scratch_t0); // SETO
    EXPECT_EQ(calls_of(fn(&helper_cc_compute_all)), 1);
    EXPECT_EQ(ctx.cc_op, CC_OP_EFLAGS);
    gen_condition_bit(&ctx, 0x8, scratch_t1); // SETS
    EXPECT_EQ(calls_of(fn(&helper_cc_compute_all)), 1);
    // CLR needs no helper even for all the flags.
    restart();
    ctx.cc_op = CC_OP_CLR;
    gen_compute_flags(&ctx);
    EXPECT_EQ(count(INDEX_op_call), 0);
    EXPECT_EQ(ctx.cc_op, CC_OP_EFLAGS);
}

TEST_F(X86OpsTest, FlatProtectedModeAddsNoBaseButAnOverrideAlwaysDoes)
{
    ctx.addseg = 0;
    gen_add_segment(&ctx, MO_32, cpu_regs[R_EBX], R_DS, -1);
    EXPECT_EQ(count(INDEX_op_add_i32), 0);
    restart();
    gen_add_segment(&ctx, MO_32, cpu_regs[R_EBX], R_DS, R_DS);
    EXPECT_EQ(count(INDEX_op_add_i32), 1);
}

} // namespace
