// Port I/O in the op list.  Under instruction counting a port access or
// time-stamp read is bracketed by the can-do-I/O markers and the block ends
// right after it (without counting neither happens); with an enabled I/O
// breakpoint every port access is followed by the breakpoint check.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "target/i386/helper.h"
#include "target/i386/translate-families.h"
#include "target/i386/translate-internal.h"
#include "tcg/tcg-test-util.h"

#include "target/i386/x86-op-list.h"

namespace {

struct CountedCase {
    const char *name;
    int opcode; // one that reads no further bytes
    int prefixes;
    bool ends_without_counting; // a repeated form leaves the block anyway
};

void PrintTo(const CountedCase &c, std::ostream *os)
{
    *os << c.name;
}

class X86PortIoOpsTest : public ::testing::TestWithParam<CountedCase> {
  protected:
    void SetUp() override
    {
        x86_ops_make_globals();
        s = x86_ops_fresh_list();
        // The opcode byte has been read.
        x86_ops_block_start(tb, ctx, 1);
    }

    // Stores of the can-do-I/O word relative to env.
    int io_markers() const
    {
        int n = 0;
        TCG_FOREACH_OP(op, s)
        {
            n += op->opc == INDEX_op_st_i32 && intptr_t(op->args[2]) == CAN_DO_IO_ENV_OFFSET;
        }
        return n;
    }

    int exits() const
    {
        int n = 0;
        TCG_FOREACH_OP(op, s)
        {
            n += op->opc == INDEX_op_exit_tb || op->opc == INDEX_op_goto_tb;
        }
        return n;
    }

    int calls_of(void *fn) const { return x86_ops_calls_of(s, fn); }

    void translate(const CountedCase &c)
    {
        ctx.prefixes = c.prefixes;
        bool known = c.opcode >= 0x100 ? disas_system(&ctx, nullptr, c.opcode)
                                       : disas_string_io(&ctx, nullptr, c.opcode);
        ASSERT_TRUE(known);
    }

    TCGContext *s = nullptr;
    TranslationBlock tb{};
    X86DisasContext ctx{};
};

TEST_P(X86PortIoOpsTest, WithCountingTheAccessIsBracketedAndEndsTheBlock)
{
    tb.cflags = CF_USE_ICOUNT;
    ASSERT_NO_FATAL_FAILURE(translate(GetParam()));
    EXPECT_EQ(io_markers(), 2);
    EXPECT_GT(exits(), 0);
    EXPECT_EQ(ctx.base.is_jmp, DISAS_NORETURN);
}

TEST_P(X86PortIoOpsTest, WithoutCountingNothingIsAdded)
{
    const CountedCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(translate(c));
    EXPECT_EQ(io_markers(), 0);
    if (!c.ends_without_counting) {
        EXPECT_EQ(exits(), 0);
        EXPECT_EQ(ctx.base.is_jmp, DISAS_NEXT);
    }
}

TEST_P(X86PortIoOpsTest, PortAccessesCheckIoBreakpointsOnlyWhenOneIsEnabled)
{
    const CountedCase &c = GetParam();
    bool port_access = c.opcode < 0x100;
    ctx.tb_flags = X86_HFLAG_IO_BREAKPOINT;
    ASSERT_NO_FATAL_FAILURE(translate(c));
    EXPECT_EQ(calls_of(reinterpret_cast<void *>(&helper_bpt_io)), port_access ? 1 : 0);

    SetUp();
    ASSERT_NO_FATAL_FAILURE(translate(c));
    EXPECT_EQ(calls_of(reinterpret_cast<void *>(&helper_bpt_io)), 0);
}

const CountedCase cases[] = {
    {"InAlDx", 0xec, 0, false},
    {"OutDxEax", 0xef, 0, false},
    {"Insb", 0x6c, 0, false},
    {"Outsd", 0x6f, 0, false},
    {"RepInsb", 0x6c, PFX_REP, true},
    {"Rdtsc", 0x131, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Io, X86PortIoOpsTest, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
