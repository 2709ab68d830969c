// The debug registers on the x86 test machine: MOV to and from DRn, the
// breakpoint and watchpoint records that DR7 arms, the hits collected into
// DR6, the debug-exception hook, single step and I/O breakpoints.
#include "util/osdep.h"

#include <setjmp.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <ios>
#include <iterator>
#include <vector>

#include "bpt-helper.h"
#include "target/i386/cpu.h"
#include "target/i386/helper.h"
#include "target/i386/x86-fixture.h"

namespace {

// Runs fn; the vector it raised, -2 when it left without an exception
// (resuming the guest), or -1 when it returned.
template <class F> int raised(CPUState *cs, F &&fn)
{
    cs->exception_index = -1;
    x86_cpu_env(cs)->old_exception = -1;
    if (sigsetjmp(cs->jmp_env, 0) == 0) {
        fn();
        return -1;
    }
    return cs->exception_index == -1 ? -2 : cs->exception_index;
}

// DR7 for breakpoint i: local enable, type, length code.
constexpr uint32_t dr7_bp(int i, int type, int len_code)
{
    return (1u << (2 * i)) | (uint32_t(type) << (16 + 4 * i)) | (uint32_t(len_code) << (18 + 4 * i));
}

constexpr uint32_t LEN1 = 0, LEN2 = 1, LEN8 = 2, LEN4 = 3;

class DebugRegs : public testing::Test {
  protected:
    X86Machine m;
    void SetUp() override { m.enter_protected(0x20000); }
    CPUX86State *env() { return m.env(); }
    CPUState *cs() { return m.cs(); }

    void set_dr(int n, uint32_t v) { ASSERT_EQ(raised(cs(), [&] { helper_set_dr(env(), n, v); }), -1); }

    std::vector<const CPUBreakpoint *> breakpoints()
    {
        std::vector<const CPUBreakpoint *> v;
        for (CPUBreakpoint *bp = cs()->breakpoints.first; bp; bp = bp->entry.next) {
            v.push_back(bp);
        }
        return v;
    }

    int count_watchpoints()
    {
        int n = 0;
        for (CPUWatchpoint *wp = cs()->watchpoints.first; wp; wp = wp->entry.next) {
            n++;
        }
        return n;
    }
};

TEST_F(DebugRegs, ControlAndStatusKeepTheirFixedBits)
{
    set_dr(7, 0);
    EXPECT_EQ(helper_get_dr(env(), 7), 0x400u);
    set_dr(6, 0);
    EXPECT_EQ(helper_get_dr(env(), 6), 0xffff0ff0u);
}

TEST_F(DebugRegs, Dr4AndDr5AliasDr6AndDr7UnlessDebugExtensionsAreOn)
{
    set_dr(5, dr7_bp(0, X86_DR7_TYPE_DATA_WR, LEN4));
    EXPECT_EQ(env()->dr[7], dr7_bp(0, X86_DR7_TYPE_DATA_WR, LEN4) | 0x400);
    set_dr(6, 0x1);
    EXPECT_EQ(helper_get_dr(env(), 4), 0xffff0ff1u);

    env()->cr[4] |= X86_CR4_DE;
    for (int n : {4, 5}) {
        EXPECT_EQ(raised(cs(), [&] { helper_set_dr(env(), n, 0); }), X86_EXCP_UD) << n;
        EXPECT_EQ(raised(cs(), [&] { helper_get_dr(env(), n); }), X86_EXCP_UD) << n;
    }
    EXPECT_EQ(raised(cs(), [&] { helper_get_dr(env(), 8); }), X86_EXCP_UD);
    EXPECT_EQ(raised(cs(), [&] { helper_set_dr(env(), 9, 0); }), X86_EXCP_UD);
}

TEST_F(DebugRegs, Dr7ArmsCpuOwnedBreakpointsAndWatchpoints)
{
    set_dr(0, 0x1000);
    set_dr(1, 0x2000);
    set_dr(2, 0x3000);
    set_dr(3, 0x60);
    set_dr(7, dr7_bp(0, X86_DR7_TYPE_BP_INST, LEN1) | dr7_bp(1, X86_DR7_TYPE_DATA_WR, LEN4) |
                  dr7_bp(2, X86_DR7_TYPE_DATA_RW, LEN8) | dr7_bp(3, X86_DR7_TYPE_IO_RW, LEN1));
    ASSERT_NE(env()->dr_points[0].bp, nullptr);
    EXPECT_EQ(env()->dr_points[0].bp->pc, 0x1000u);
    EXPECT_EQ(env()->dr_points[0].bp->flags, BP_CPU_OWNED);
    ASSERT_NE(env()->dr_points[1].wp, nullptr);
    EXPECT_EQ(env()->dr_points[1].wp->vaddr, 0x2000u);
    EXPECT_EQ(env()->dr_points[1].wp->len, 4u);
    EXPECT_EQ(env()->dr_points[1].wp->flags, 0x22);
    ASSERT_NE(env()->dr_points[2].wp, nullptr);
    EXPECT_EQ(env()->dr_points[2].wp->len, 8u);
    EXPECT_EQ(env()->dr_points[2].wp->flags, 0x23);
    EXPECT_TRUE(env()->hflags & X86_HFLAG_IO_BREAKPOINT);

    // Moving an armed breakpoint re-arms it at the new address.
    set_dr(0, 0x1800);
    ASSERT_EQ(breakpoints().size(), 1u);
    EXPECT_EQ(breakpoints()[0]->pc, 0x1800u);

    set_dr(7, 0);
    EXPECT_TRUE(breakpoints().empty());
    EXPECT_EQ(count_watchpoints(), 0);
    EXPECT_FALSE(env()->hflags & X86_HFLAG_IO_BREAKPOINT);
}

TEST_F(DebugRegs, ChangingOnlyEnableBitsRearmsOnlyThoseThatChanged)
{
    set_dr(0, 0x1000);
    set_dr(1, 0x2000);
    set_dr(2, 0x3000);
    uint32_t base = dr7_bp(0, 0, LEN1) | dr7_bp(1, 0, LEN1);
    set_dr(7, base);
    // A record of nobody's behind them marks which were armed before.
    CPUBreakpoint *marker;
    cpu_breakpoint_insert(cs(), 0x9000, 0, &marker);

    set_dr(7, base | dr7_bp(2, 0, LEN1));
    std::vector<const CPUBreakpoint *> bps = breakpoints();
    ASSERT_EQ(bps.size(), 4u);
    EXPECT_EQ(bps[0]->pc, 0x1000u);
    EXPECT_EQ(bps[1]->pc, 0x2000u);
    EXPECT_EQ(bps[2], marker);
    EXPECT_EQ(bps[3]->pc, 0x3000u);

    // A length field (of a disabled breakpoint) changes: all four re-armed.
    set_dr(7, base | dr7_bp(2, 0, LEN1) | (LEN4 << (18 + 12)));
    bps = breakpoints();
    ASSERT_EQ(bps.size(), 4u);
    EXPECT_EQ(bps[0], marker);
    cpu_breakpoint_remove_by_ref(cs(), marker);
}

// The translator stops at CS base + EIP; the instruction breakpoint in DR0
// holds that linear address, and so a non-zero CS base still gives #DB.
TEST_F(DebugRegs, InstructionBreakpointMatchesTheLinearAddressWithACodeSegmentBase)
{
    constexpr uint32_t cs_base = 0x10000, eip = 0x234;
    m.load_seg(R_CS, 0x08, cs_base, 0xfffff, env()->segs[R_CS].flags);
    env()->eip = eip;
    set_dr(0, cs_base + eip);
    set_dr(7, dr7_bp(0, X86_DR7_TYPE_BP_INST, LEN1));
    ASSERT_EQ(breakpoints().size(), 1u);
    EXPECT_EQ(breakpoints()[0]->pc, cs_base + eip);

    set_dr(6, 0);
    EXPECT_EQ(raised(cs(), [&] { breakpoint_handler(cs()); }), X86_EXCP_DB);
    EXPECT_EQ(env()->dr[6] & 0xf, 0x1u);

    // EIP alone is not the address of the instruction.
    set_dr(0, eip);
    set_dr(6, 0);
    EXPECT_FALSE(x86_check_hw_breakpoints(env(), false));
    EXPECT_EQ(env()->dr[6] & 0xf, 0u);
}

TEST_F(DebugRegs, DebuggerBreakpointAtTheSameAddressIsFoundFirst)
{
    env()->eip = 0x20000;
    set_dr(0, 0x20000);
    set_dr(7, dr7_bp(0, X86_DR7_TYPE_BP_INST, LEN1));
    cpu_breakpoint_insert(cs(), 0x20000, BP_DEBUGGER, nullptr);
    EXPECT_EQ(raised(cs(), [&] { breakpoint_handler(cs()); }), -1);
    cpu_breakpoint_remove_all(cs(), BP_DEBUGGER);
}

TEST_F(DebugRegs, HitsOfDisabledBreakpointsShowOnlyWithAnEnabledHitOrAForcedUpdate)
{
    env()->eip = 0x20000;
    set_dr(0, 0x20000);
    // Type 0 (execution) but not enabled.
    set_dr(7, 0);
    set_dr(6, 0);
    EXPECT_FALSE(x86_check_hw_breakpoints(env(), false));
    EXPECT_EQ(env()->dr[6], 0xffff0ff0u);

    // A single step forces the update: BS and B0 both.
    EXPECT_EQ(raised(cs(), [&] { helper_single_step(env()); }), X86_EXCP_DB);
    EXPECT_EQ(env()->dr[6], 0xffff0ff0u | X86_DR6_BS | 0x1);

    // The rechecking form traps only with TF set.
    set_dr(6, 0);
    env()->eflags &= ~X86_EFLAGS_TF;
    EXPECT_EQ(raised(cs(), [&] { helper_rechecking_single_step(env()); }), -1);
    env()->eflags |= X86_EFLAGS_TF;
    EXPECT_EQ(raised(cs(), [&] { helper_rechecking_single_step(env()); }), X86_EXCP_DB);
}

TEST_F(DebugRegs, WatchpointStopBecomesDebugExceptionOnlyForCpuOwnedRecords)
{
    set_dr(1, 0x40000);
    set_dr(7, dr7_bp(1, X86_DR7_TYPE_DATA_WR, LEN4));
    CPUWatchpoint *wp = env()->dr_points[1].wp;
    ASSERT_NE(wp, nullptr);
    wp->flags |= BP_HIT_WRITE;
    cs()->watchpoint_hit = wp;
    set_dr(6, 0);
    EXPECT_EQ(raised(cs(), [&] { breakpoint_handler(cs()); }), X86_EXCP_DB);
    EXPECT_EQ(env()->dr[6] & 0xf, 0x2u);
    EXPECT_EQ(cs()->watchpoint_hit, nullptr);

    // A debugger's watchpoint is the debugger's business.
    CPUWatchpoint *dbg;
    cpu_watchpoint_insert(cs(), 0x50000, 4, BP_DEBUGGER | BP_ACCESS_WRITE, &dbg);
    cs()->watchpoint_hit = dbg;
    EXPECT_EQ(raised(cs(), [&] { breakpoint_handler(cs()); }), -1);
    EXPECT_EQ(cs()->watchpoint_hit, dbg);
    cs()->watchpoint_hit = nullptr;
    cpu_watchpoint_remove_by_ref(cs(), dbg);

    // A CPU-owned record without a hit of its own resumes the guest.
    wp->flags &= ~BP_HIT;
    cs()->watchpoint_hit = wp;
    EXPECT_EQ(raised(cs(), [&] { breakpoint_handler(cs()); }), -2);
}

TEST_F(DebugRegs, IoBreakpointFiresOnAnyOverlappingAccessAfterTheInstruction)
{
    set_dr(2, 0x60);
    set_dr(7, dr7_bp(2, X86_DR7_TYPE_IO_RW, LEN1));
    EXPECT_TRUE(env()->hflags & X86_HFLAG_IO_BREAKPOINT);
    struct Row {
        uint32_t port, size;
        bool hit;
    } rows[] = {{0x60, 1, true}, {0x5e, 4, true}, {0x61, 1, false}, {0x5f, 1, false}, {0x5f, 2, true}};
    for (const Row &r : rows) {
        env()->dr[6] = 0xffff0ff0 | 0x9;
        env()->eip = 0x100;
        int v = raised(cs(), [&] { helper_bpt_io(env(), r.port, r.size, 0x102); });
        EXPECT_EQ(v, r.hit ? X86_EXCP_DB : -1) << std::hex << r.port << " size " << r.size;
        if (r.hit) {
            EXPECT_EQ(env()->eip, 0x102u);
            EXPECT_EQ(env()->dr[6], 0xffff0ff0u | 0x4);
        } else {
            EXPECT_EQ(env()->eip, 0x100u);
        }
    }
}

} // namespace

namespace {

// ---- In guest code: the translator stops, the hook raises #DB ----

constexpr uint8_t NOP = 0x90;
// mov al, 0; out 0xf4, al; hlt
constexpr uint8_t EXIT0[] = {0xb0, 0x00, 0xe6, uint8_t(X86_EXIT_PORT), 0xf4};

class DebugRegsInGuest : public DebugRegs {
  protected:
    void load_code(uint32_t at, std::initializer_list<uint8_t> code)
    {
        std::vector<uint8_t> bytes(code);
        bytes.insert(bytes.end(), std::begin(EXIT0), std::end(EXIT0));
        m.load(at, bytes);
    }
};

// With the CS base at 0x10000 the breakpoint holds the linear address of
// the instruction, 0x10000 + its offset; the #DB comes before it runs,
// with EIP at its offset.
TEST_F(DebugRegsInGuest, InstructionBreakpointFiresWithANonZeroCodeSegmentBase)
{
    constexpr uint32_t base = 0x10000, start = 0x100;
    load_code(base + start, {NOP, NOP, NOP});
    m.load_seg(R_CS, X86_SEL_CODE32, base, 0xfffff, env()->segs[R_CS].flags);
    env()->eip = start;
    set_dr(0, base + start + 2);
    set_dr(7, dr7_bp(0, X86_DR7_TYPE_BP_INST, LEN1));
    set_dr(6, 0);
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_DB);
    EXPECT_EQ(r.eip, start + 2);
    EXPECT_EQ(env()->dr[6] & 0xf, 0x1u);
}

// Data breakpoints are traps after the accessing instruction: a write
// breakpoint ignores reads of the watched bytes, a read-or-write one takes
// both.
TEST_F(DebugRegsInGuest, DataBreakpointsTrapAfterTheAccessOfTheirKind)
{
    constexpr uint32_t code = 0x20000;
    struct Row {
        int type;
        uint32_t trap_eip;
    } rows[] = {
        {X86_DR7_TYPE_DATA_WR, code + 10},
        {X86_DR7_TYPE_DATA_RW, code + 5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.type);
        load_code(code, {
                            0xa1, 0x00, 0x00, 0x04, 0x00, // mov eax, [0x40000]
                            0xa3, 0x02, 0x00, 0x04, 0x00, // mov [0x40002], eax
                            NOP,
                        });
        env()->eip = code;
        set_dr(7, 0);
        set_dr(1, 0x40000);
        set_dr(7, dr7_bp(1, r.type, LEN4));
        set_dr(6, 0);
        m.trap_exceptions(true);
        X86RunResult res = m.run();
        ASSERT_EQ(res.stop, X86Stop::Exception) << x86_stop_name(res.stop);
        EXPECT_EQ(res.vector, X86_EXCP_DB);
        EXPECT_EQ(res.eip, r.trap_eip);
        EXPECT_EQ(env()->dr[6] & 0xf, 0x2u);
    }
}

TEST_F(DebugRegsInGuest, IoBreakpointTrapsAfterTheInstruction)
{
    constexpr uint32_t code = 0x20000;
    load_code(code, {
                        0xe4, 0x61, // in al, 0x61
                        0xe4, 0x60, // in al, 0x60
                        NOP,
                    });
    env()->eip = code;
    env()->cr[4] |= X86_CR4_DE;
    set_dr(3, 0x60);
    set_dr(7, dr7_bp(3, X86_DR7_TYPE_IO_RW, LEN1));
    set_dr(6, 0);
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_DB);
    EXPECT_EQ(r.eip, code + 4);
    EXPECT_EQ(env()->dr[6] & 0xf, 0x8u);
}

} // namespace
