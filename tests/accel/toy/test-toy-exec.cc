// The execution loop's own rules, seen from toy programs: halting, the
// order of requests, one-block compile flags, leaving a running chain,
// the instruction budget, breakpoints, single-stepping, chaining and the
// indirect-jump lookup.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "exec/cpu-exec.h"
#include "exec/exec-all.h"
#include "exec/tb-hash.h"
#include "exec/translator.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "tcg/tcg-runtime.h"
#include "toy-asm.h"
#include "toy-machine.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/rcu.h"

namespace {

constexpr uint32_t CODE = 0x1000;

int exec_once(CPUState *cpu)
{
    cpu_exec_start(cpu);
    int ret = cpu_exec(cpu);
    cpu_exec_end(cpu);
    return ret;
}

void set_requests(CPUState *cpu, uint32_t mask)
{
    std::atomic_ref<uint32_t>(cpu->interrupt_request).store(mask);
}

// ADDI r1, r1, 1 n times, then HLT.
std::vector<uint32_t> counting_program(int n)
{
    ToyAsm a(CODE);
    for (int i = 0; i < n; i++) {
        a.emit(TOY_ADDI, 1, 1, 1);
    }
    a.emit(TOY_HLT);
    return a.words();
}

class ToyExec : public ::testing::Test {
  protected:
    void TearDown() override
    {
        zyva_loglevel.store(0);
        use_icount.store(0);
        singlestep.store(false);
    }
};

TEST_F(ToyExec, HaltedVcpuWithoutWorkReturnsAtOnce)
{
    ToyMachine m;
    m.load(CODE, counting_program(3));
    CPUState *cpu = m.cpu();
    cpu->halted = 1;
    EXPECT_EQ(exec_once(cpu), EXCP_HALTED);
    EXPECT_EQ(m.env()->regs[1], 0u);
    EXPECT_EQ(cpu->halted, 1u);

    // An external interrupt is work: the vCPU wakes and takes it.
    m.env()->tvec = CODE;
    set_requests(cpu, CPU_INTERRUPT_HARD);
    EXPECT_EQ(exec_once(cpu), EXCP_HLT);
    EXPECT_EQ(m.env()->cause, 32u);
    EXPECT_EQ(m.env()->regs[1], 3u);
}

TEST_F(ToyExec, DebugRequestWinsThenHaltThenInit)
{
    ToyMachine m;
    m.load(CODE, counting_program(3));
    CPUState *cpu = m.cpu();
    set_requests(cpu, CPU_INTERRUPT_DEBUG | CPU_INTERRUPT_HALT | CPU_INTERRUPT_INIT);
    EXPECT_EQ(exec_once(cpu), EXCP_DEBUG);
    EXPECT_EQ(cpu->interrupt_request, CPU_INTERRUPT_HALT | CPU_INTERRUPT_INIT);
    EXPECT_EQ(exec_once(cpu), EXCP_HLT);
    EXPECT_EQ(cpu->halted, 1u);
    EXPECT_EQ(cpu->interrupt_request, CPU_INTERRUPT_INIT);
    cpu->halted = 0;
    // A model without INIT drops the request and halts.
    EXPECT_EQ(exec_once(cpu), EXCP_HALTED);
    EXPECT_EQ(cpu->interrupt_request, 0u);
    EXPECT_EQ(cpu->halted, 1u);
    // No instruction ran.
    EXPECT_EQ(m.env()->regs[1], 0u);
    EXPECT_EQ(m.env()->pc, CODE);
}

TEST_F(ToyExec, NextBlockFlagsApplyToOneBlockOnly)
{
    ToyMachine m;
    m.load(CODE, counting_program(6));
    CPUState *cpu = m.cpu();
    cpu->cflags_next_tb = curr_cflags() | 1;
    ASSERT_EQ(m.run(), EXCP_HLT);
    EXPECT_EQ(m.env()->regs[1], 6u);
    EXPECT_EQ(cpu->cflags_next_tb, CF_NEXT_NONE);
    // One block of one instruction at CODE, then one of the rest.
    TranslationBlock *one = tb_htable_lookup(cpu, CODE, 0, 0, curr_cflags() | 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->icount, 1);
    TranslationBlock *rest = tb_htable_lookup(cpu, CODE + 4, 0, 0, curr_cflags());
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->icount, 6);
}

TEST_F(ToyExec, ExitRequestStopsARunningChainAtABlockStart)
{
    ToyMachine m;
    ToyAsm a(CODE);
    a.label("spin");
    a.emit(TOY_ADDI, 1, 1, 1);
    a.emit(TOY_ADDI, 2, 2, 1);
    a.emit(TOY_J, 0, 0, -8);
    m.load(CODE, a.words());
    CPUState *cpu = m.cpu();

    std::thread kicker([cpu] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cpu_exit(cpu);
    });
    int ret = exec_once(cpu);
    kicker.join();
    EXPECT_EQ(ret, EXCP_INTERRUPT);
    // Whole passes only: the block that did not start gave its pc back.
    EXPECT_EQ(m.env()->pc, CODE);
    EXPECT_EQ(m.env()->regs[1], m.env()->regs[2]);
    EXPECT_GT(m.env()->regs[1], 0u);
    EXPECT_FALSE(cpu->exit_request.load());
}

TEST_F(ToyExec, BudgetSmallerThanTheBlockRunsExactlyThatMany)
{
    ToyMachine m;
    m.load(CODE, counting_program(10));
    CPUState *cpu = m.cpu();
    use_icount.store(1);
    cpu->icount_budget = 7;
    cpu->icount_decr.u16.low = 7;
    cpu->icount_extra = 0;
    EXPECT_EQ(exec_once(cpu), EXCP_INTERRUPT);
    EXPECT_EQ(m.env()->regs[1], 7u);
    EXPECT_EQ(m.env()->pc, CODE + 28);
    EXPECT_EQ(cpu->icount_decr.u16.low, 0);
}

TEST_F(ToyExec, BudgetRefillsFromTheExtraPart)
{
    ToyMachine m;
    m.load(CODE, counting_program(10));
    CPUState *cpu = m.cpu();
    use_icount.store(1);
    // Four instructions in the counter, the rest waiting in icount_extra.
    cpu->icount_budget = 100;
    cpu->icount_decr.u16.low = 4;
    cpu->icount_extra = 96;
    EXPECT_EQ(exec_once(cpu), EXCP_HLT);
    EXPECT_EQ(m.env()->regs[1], 10u);
}

TEST_F(ToyExec, BreakpointEndsTheBlockBeforeItsInstruction)
{
    ToyMachine m;
    m.load(CODE, counting_program(5));
    CPUState *cpu = m.cpu();
    zyva_mutex_lock_iothread();
    cpu_breakpoint_insert(cpu, CODE + 8, BP_DEBUGGER, nullptr);
    zyva_mutex_unlock_iothread();
    EXPECT_EQ(m.run(), EXCP_DEBUG);
    EXPECT_EQ(m.env()->regs[1], 2u);
    EXPECT_EQ(m.env()->pc, CODE + 8);
    zyva_mutex_lock_iothread();
    cpu_breakpoint_remove_all(cpu, BP_DEBUGGER);
    zyva_mutex_unlock_iothread();
}

TEST_F(ToyExec, SingleStepMakesOneInstructionBlocks)
{
    ToyMachine m;
    m.load(CODE, counting_program(4));
    singlestep.store(true);
    ASSERT_EQ(m.run(), EXCP_HLT);
    EXPECT_EQ(m.env()->regs[1], 4u);
    TranslationBlock *tb = tb_htable_lookup(m.cpu(), CODE + 4, 0, 0, curr_cflags());
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->icount, 1);
    EXPECT_EQ(tb->size, 4);
}

// A loop block that jumps to itself: chained, the loop never comes back to
// the execution loop; without chaining every pass does.
TEST_F(ToyExec, ChainingKeepsLoopsInGeneratedCode)
{
    for (bool chain : {true, false}) {
        ToyMachine m;
        ToyAsm a(CODE);
        a.emit(TOY_LI, 3, 0, 2000);
        a.label("loop");
        a.emit(TOY_ADDI, 3, 3, -1);
        a.branch(TOY_BNE, 3, 0, "loop");
        a.emit(TOY_HLT);
        m.load(CODE, a.words());
        zyva_loglevel.store(chain ? 0u : uint32_t(CPU_LOG_TB_NOCHAIN));
        ASSERT_EQ(m.run(), EXCP_HLT);
        TranslationBlock *loop = tb_htable_lookup(m.cpu(), CODE + 4, 0, 0, curr_cflags());
        ASSERT_NE(loop, nullptr);
        if (chain) {
            // Jump 1 (taken) leads to the block itself: it is chained, and
            // (loop | 1) is on the loop's list of incoming jumps.
            EXPECT_NE(loop->jmp_list_next[1], 0u);
            bool found = false;
            for (uintptr_t l = loop->jmp_list_first; tb_link_tag(l) != 2;
                 l = tb_link_ptr(l)->jmp_list_next[tb_link_tag(l)]) {
                found |= l == tb_link_make(loop, 1);
            }
            EXPECT_TRUE(found);
        } else {
            EXPECT_EQ(loop->jmp_list_next[0], 0u);
            EXPECT_EQ(loop->jmp_list_next[1], 0u);
        }
        EXPECT_EQ(m.env()->regs[3], 0u);
    }
}

TEST_F(ToyExec, IndirectLookupFindsBlocksAndFillsTheJumpCache)
{
    ToyMachine m;
    m.load(CODE, counting_program(2));
    CPUState *cpu = m.cpu();
    // No block yet: the epilogue, which returns to the loop.
    m.env()->pc = 0x3000;
    EXPECT_EQ(helper_lookup_tb_ptr(m.env()), tcg_ctx->code_gen_epilogue);

    m.env()->pc = CODE;
    ASSERT_EQ(m.run(), EXCP_HLT);
    TranslationBlock *tb = tb_htable_lookup(cpu, CODE, 0, 0, curr_cflags());
    ASSERT_NE(tb, nullptr);
    cpu_tb_jmp_cache_clear(cpu);
    m.env()->pc = CODE;
    EXPECT_EQ(helper_lookup_tb_ptr(m.env()), tb->tc.ptr);
    EXPECT_EQ(cpu->tb_jmp_cache[tb_jmp_cache_hash_func(CODE)].load(), tb);
}

// Blocks for parallel vCPUs do guest atomics as host atomics; one that is
// not aligned leaves with EXCP_ATOMIC and runs again alone, as a block of
// one instruction without CF_PARALLEL.
TEST_F(ToyExec, UnalignedAtomicRunsAgainAlone)
{
    ToyMachine m;
    ToyAsm a(CODE);
    a.emit(TOY_LI, 1, 0, 5);
    a.emit(TOY_XADD, 1, 0, 0x4000);
    a.emit(TOY_LI, 2, 0, 7);
    a.emit(TOY_XADD, 2, 0, 0x4102);
    a.emit(TOY_HLT);
    m.load(CODE, a.words());
    uint32_t aligned = 100, unaligned = 0x01020304;
    memcpy(m.ram() + 0x4000, &aligned, 4);
    memcpy(m.ram() + 0x4102, &unaligned, 4);

    parallel_cpus.store(true);
    ASSERT_EQ(m.run(), EXCP_HLT);
    parallel_cpus.store(false);
    EXPECT_EQ(m.env()->regs[1], 100u);
    EXPECT_EQ(m.read32(0x4000), 105u);
    EXPECT_EQ(m.env()->regs[2], 0x01020304u);
    EXPECT_EQ(m.read32(0x4102), 0x0102030bu);
    // The unaligned one ran in a one-instruction block without CF_PARALLEL.
    TranslationBlock *step = tb_htable_lookup(m.cpu(), CODE + 12, 0, 0, 1);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->icount, 1);
    EXPECT_TRUE(parallel_cpus.load() == false);
}

// A machine on the main thread, already an RCU reader from load time,
// leaves it registered once: a grace period after a run still ends.  A
// record inserted twice links to itself and the writer walks it forever,
// so the writer runs on its own thread and is given a few seconds.
TEST_F(ToyExec, AGracePeriodEndsAfterAMachineRanOnTheMainThread)
{
    ToyMachine m;
    m.load(CODE, counting_program(3));
    EXPECT_EQ(m.run(), EXCP_HLT);
    EXPECT_EQ(m.env()->regs[1], 3u);

    auto done = std::make_shared<std::binary_semaphore>(0);
    std::thread([done] {
        synchronize_rcu();
        done->release();
    }).detach();
    ASSERT_TRUE(done->try_acquire_for(std::chrono::seconds(10)))
        << "synchronize_rcu did not return";
}

} // namespace
