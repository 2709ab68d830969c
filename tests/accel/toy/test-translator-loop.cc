// The translator loop with a scripted target: the instruction limit, the
// budget test of every block, the I/O window of the last instruction, and
// breakpoints that end a block after or before their instruction.  The ops
// the loop leaves in the op list are the oracle.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <vector>

#include "exec/exec-all.h"
#include "exec/translator.h"
#include "tcg/tcg-op.h"
#include "toy-machine.h"
#include "util/main-loop.h"

namespace {

// The scripted target: every instruction is 4 bytes of nothing; a
// breakpoint check does what `bp_result` says.
struct Script {
    DisasJumpType bp_result = DISAS_NEXT;
    int limit_override = 0;
    int translated = 0;
};
Script script;

struct ScriptDisas {
    DisasContextBase base;
};

int s_init(DisasContextBase *db, CPUState *cpu, int max_insns)
{
    return script.limit_override ? script.limit_override : max_insns;
}
void s_tb_start(DisasContextBase *db, CPUState *cpu) {}
void s_insn_start(DisasContextBase *db, CPUState *cpu)
{
    tcg_gen_insn_start(db->pc_next, 0);
}
bool s_breakpoint_check(DisasContextBase *db, CPUState *cpu, const CPUBreakpoint *bp)
{
    db->is_jmp = script.bp_result;
    if (script.bp_result == DISAS_NORETURN) {
        db->pc_next += 4;
    }
    return true;
}
void s_translate_insn(DisasContextBase *db, CPUState *cpu)
{
    script.translated++;
    db->pc_next += 4;
}
void s_tb_stop(DisasContextBase *db, CPUState *cpu) {}
void s_disas_log(const DisasContextBase *db, CPUState *cpu) {}

const TranslatorOps script_ops = {
    s_init, s_tb_start, s_insn_start, s_breakpoint_check, s_translate_insn, s_tb_stop, s_disas_log,
};

struct Ops {
    int insn_starts = 0;
    int icount_loads = 0;
    int icount_stores = 0;
    // Stores of can_do_io, and the insn_start count before each.
    std::vector<int> can_do_io_stores_after;
    TCGOp *budget_movi = nullptr;
};

Ops scan_ops()
{
    Ops o;
    TCG_FOREACH_OP(op, tcg_ctx) {
        switch (op->opc) {
        case INDEX_op_insn_start:
            o.insn_starts++;
            break;
        case INDEX_op_ld_i32:
            if (intptr_t(op->args[2]) == ICOUNT_DECR_ENV_OFFSET) {
                o.icount_loads++;
            }
            break;
        case INDEX_op_st16_i32:
            if (intptr_t(op->args[2]) == ICOUNT_DECR_ENV_OFFSET) {
                o.icount_stores++;
            }
            break;
        case INDEX_op_st_i32:
            if (intptr_t(op->args[2]) == CAN_DO_IO_ENV_OFFSET) {
                o.can_do_io_stores_after.push_back(o.insn_starts);
            }
            break;
        case INDEX_op_movi_i32:
            if (o.budget_movi == nullptr && o.insn_starts == 0) {
                o.budget_movi = op;
            }
            break;
        default:
            break;
        }
    }
    return o;
}

class TranslatorLoop : public ::testing::Test {
  protected:
    void SetUp() override
    {
        script = Script{};
        tb_ = TranslationBlock{};
        tb_.pc = 0x1000;
    }
    void TearDown() override
    {
        singlestep.store(false);
        tcg_start_block(tcg_ctx);
    }
    void translate(uint32_t cflags)
    {
        tb_.cflags = cflags;
        tcg_start_block(tcg_ctx);
        ScriptDisas s = {};
        translator_loop(&script_ops, &s.base, m_.cpu(), &tb_);
    }
    ToyMachine m_;
    TranslationBlock tb_;
};

TEST_F(TranslatorLoop, InstructionLimits)
{
    struct {
        uint32_t cflags;
        bool step;
        int expect;
    } cases[] = {
        {0, false, TRANSLATOR_MAX_INSNS},
        {CF_COUNT_MASK, false, TRANSLATOR_MAX_INSNS},
        {1, false, 1},
        {37, false, 37},
        {0, true, 1},
        {37, true, 1},
    };
    for (auto &c : cases) {
        singlestep.store(c.step);
        script.translated = 0;
        translate(c.cflags);
        EXPECT_EQ(script.translated, c.expect) << c.cflags << " " << c.step;
        EXPECT_EQ(tb_.icount, c.expect);
        EXPECT_EQ(tb_.size, 4 * c.expect);
        EXPECT_EQ(scan_ops().insn_starts, c.expect);
    }
    // The vCPU's own single-step flag does the same.
    singlestep.store(false);
    m_.cpu()->singlestep_enabled = SSTEP_ENABLE;
    translate(20);
    EXPECT_EQ(tb_.icount, 1);
    m_.cpu()->singlestep_enabled = 0;
    // The target may lower the limit.
    script.limit_override = 3;
    translate(20);
    EXPECT_EQ(tb_.icount, 3);
}

TEST_F(TranslatorLoop, EveryBlockTestsTheBudgetOnlyCountingBlocksDebitIt)
{
    translate(5);
    Ops plain = scan_ops();
    EXPECT_EQ(plain.icount_loads, 1);
    EXPECT_EQ(plain.icount_stores, 0);

    translate(5 | CF_USE_ICOUNT);
    Ops counting = scan_ops();
    EXPECT_EQ(counting.icount_loads, 1);
    EXPECT_EQ(counting.icount_stores, 1);
    // The placeholder became the block's instruction count.
    ASSERT_NE(counting.budget_movi, nullptr);
    EXPECT_EQ(counting.budget_movi->args[1], TCGArg(5));
    // The block ends with the exit of a block that did not start.
    TCGOp *last = tcg_ctx->op_list.last;
    ASSERT_EQ(last->opc, INDEX_op_exit_tb);
    EXPECT_EQ(last->args[0], reinterpret_cast<uintptr_t>(&tb_) + TB_EXIT_REQUESTED);
}

TEST_F(TranslatorLoop, OnlyTheLastInstructionOfAnIoBlockMayDoIo)
{
    translate(4 | CF_LAST_IO);
    // can_do_io = 1 after the 4th insn_start, = 0 after its translation.
    EXPECT_EQ(scan_ops().can_do_io_stores_after, (std::vector<int>{4, 4}));
    translate(4);
    EXPECT_TRUE(scan_ops().can_do_io_stores_after.empty());
}

TEST_F(TranslatorLoop, BreakpointsEndTheBlockAfterOrBeforeTheirInstruction)
{
    zyva_mutex_lock_iothread();
    cpu_breakpoint_insert(m_.cpu(), 0x1008, BP_DEBUGGER, nullptr);
    zyva_mutex_unlock_iothread();

    // "Too many": the instruction at the breakpoint is the last one.
    script.bp_result = DISAS_TOO_MANY;
    translate(0);
    EXPECT_EQ(script.translated, 3);
    EXPECT_EQ(tb_.icount, 3);
    EXPECT_EQ(tb_.size, 12);

    // "No return": the block ends before it, but covers its address.
    script = Script{};
    script.bp_result = DISAS_NORETURN;
    translate(0);
    EXPECT_EQ(script.translated, 2);
    EXPECT_EQ(tb_.icount, 3);
    EXPECT_EQ(tb_.size, 12);

    zyva_mutex_lock_iothread();
    cpu_breakpoint_remove_all(m_.cpu(), BP_DEBUGGER);
    zyva_mutex_unlock_iothread();
}

} // namespace
