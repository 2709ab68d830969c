// Raising exceptions and software interrupts from helpers: what they record,
// the nesting rule (double and triple faults) and its memory of the event
// being delivered, on the x86 test machine's CPU.
#include "util/osdep.h"

#include <setjmp.h>

#include <gtest/gtest.h>

#include <string>

#include "excp-helper.h"
#include "sysemu/runstate.h"
#include "target/i386/cpu.h"
#include "target/i386/helper.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-log-capture.h"
#include "util/error.h"
#include "util/log.h"

namespace {

class RaiseEvent : public testing::Test {
  protected:
    X86Machine m;
    void SetUp() override
    {
        m.enter_protected(0x20000);
        zyva_reset_requested();
    }
    CPUX86State *env() { return m.env(); }
    CPUState *cs() { return m.cs(); }

    // Runs fn with old_exception = being_delivered; the recorded
    // exception_index.
    template <class F> int raise(int being_delivered, F &&fn)
    {
        env()->old_exception = being_delivered;
        cs()->exception_index = -1;
        if (sigsetjmp(cs()->jmp_env, 0) == 0) {
            fn();
            ADD_FAILURE() << "returned";
            return -1;
        }
        return cs()->exception_index;
    }
};

TEST_F(RaiseEvent, ExceptionRecordsVectorErrorCodeAndNoSoftwareFlag)
{
    env()->eip = 0x1234;
    EXPECT_EQ(raise(-1, [&] { x86_raise_exception_err(env(), X86_EXCP_GP, 0x18); }), X86_EXCP_GP);
    EXPECT_EQ(env()->error_code, 0x18);
    EXPECT_EQ(env()->exception_is_int, 0);
    EXPECT_EQ(env()->exception_next_eip, 0x1234u);
    EXPECT_EQ(env()->old_exception, X86_EXCP_GP);

    EXPECT_EQ(raise(-1, [&] { helper_raise_exception(env(), X86_EXCP_UD); }), X86_EXCP_UD);
    EXPECT_EQ(env()->error_code, 0);
    // A benign exception leaves the memory as it was.
    EXPECT_EQ(env()->old_exception, -1);
}

TEST_F(RaiseEvent, SoftwareInterruptRecordsTheNextEipAndIsNeverPromoted)
{
    env()->eip = 0xfffffffe;
    EXPECT_EQ(raise(X86_EXCP_PF, [&] { helper_raise_interrupt(env(), 0x80, 2); }), 0x80);
    EXPECT_EQ(env()->exception_is_int, 1);
    EXPECT_EQ(env()->error_code, 0);
    // eip + length wraps at 2^32.
    EXPECT_EQ(env()->exception_next_eip, 0u);
    EXPECT_EQ(env()->old_exception, X86_EXCP_PF);
}

// Rows: the exception being delivered (old_exception), the new one, what is
// recorded and what old_exception becomes.
struct NestingRow {
    int old_exception;
    int vector;
    int recorded;
    int32_t error_code;
    int old_after;
};

class Nesting : public RaiseEvent, public testing::WithParamInterface<NestingRow> {};

TEST_P(Nesting, FollowsTheDoubleFaultTable)
{
    const NestingRow &r = GetParam();
    EXPECT_EQ(raise(r.old_exception, [&] { x86_raise_exception_err(env(), r.vector, 0x5a); }), r.recorded);
    EXPECT_EQ(env()->error_code, r.error_code);
    EXPECT_EQ(env()->old_exception, r.old_after);
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_NONE);
}

constexpr int DE = X86_EXCP_DE, DB = X86_EXCP_DB, UD = X86_EXCP_UD, DF = X86_EXCP_DF, TS = X86_EXCP_TS,
              NP = X86_EXCP_NP, SS = X86_EXCP_SS, GP = X86_EXCP_GP, PF = X86_EXCP_PF;

INSTANTIATE_TEST_SUITE_P(
    Table, Nesting,
    testing::Values(
        // Nothing or a benign event in delivery: as raised.
        NestingRow{-1, GP, GP, 0x5a, GP}, NestingRow{-1, PF, PF, 0x5a, PF}, NestingRow{DB, GP, GP, 0x5a, GP},
        NestingRow{-1, UD, UD, 0x5a, -1},
        // Contributory after contributory: #DF with error 0.
        NestingRow{GP, GP, DF, 0, DF}, NestingRow{DE, TS, DF, 0, DF}, NestingRow{NP, SS, DF, 0, DF},
        // A page fault while a contributory exception is delivered stays one.
        NestingRow{GP, PF, PF, 0x5a, PF},
        // Contributory or page fault after a page fault: #DF.
        NestingRow{PF, PF, DF, 0, DF}, NestingRow{PF, GP, DF, 0, DF},
        // A benign one after either leaves the memory alone.
        NestingRow{PF, UD, UD, 0x5a, PF}, NestingRow{GP, DB, DB, 0x5a, GP}));

TEST_F(RaiseEvent, AnyExceptionDuringADoubleFaultIsATripleFault)
{
    X86LogCapture log(CPU_LOG_RESET);

    for (int vector : {UD, DB, GP, PF}) {
        EXPECT_EQ(raise(DF, [&] { x86_raise_exception_err(env(), vector, 0); }), int(EXCP_HLT)) << vector;
        EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_GUEST_RESET);
    }

    EXPECT_EQ(log.text(), "Triple fault\nTriple fault\nTriple fault\nTriple fault\n");
}

TEST_F(RaiseEvent, TripleFaultInsideAnSvmGuestIsAShutdownExit)
{
    env()->hflags |= X86_HFLAG_SVM_GUEST;
    EXPECT_EQ(raise(DF, [&] { x86_raise_exception_err(env(), GP, 0); }), X86_EXCP_VMEXIT + 0x7f);
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_NONE);
    env()->hflags &= ~X86_HFLAG_SVM_GUEST;
}

} // namespace
