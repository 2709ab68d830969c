// Toy programs run end to end through the translator: each gives the same
// final state with direct chaining, without it (every block returns to the
// loop), under instruction counting, and while another thread keeps
// flushing all translated code.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "exec/cpu-exec.h"
#include "exec/exec-all.h"
#include "sysemu/runstate.h"
#include "sysemu/cpu-timers.h"
#include "toy-asm.h"
#include "toy-machine.h"
#include "util/log.h"

namespace {

constexpr uint32_t CODE = 0x1000;

struct Program {
    const char *name;
    std::function<void(ToyAsm &, ToyMachine &)> build;
    std::function<void(ToyMachine &)> check;
};

uint32_t fib(uint32_t n)
{
    uint32_t a = 0, b = 1;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t t = a + b;
        a = b;
        b = t;
    }
    return a;
}

const Program programs[] = {
    {"Fibonacci",
     [](ToyAsm &a, ToyMachine &) {
         a.emit(TOY_LI, 1, 0, 0);
         a.emit(TOY_LI, 2, 0, 1);
         a.emit(TOY_LI, 3, 0, 1000);
         a.label("loop");
         a.emit(TOY_ADD, 4, 1, 2);
         a.emit(TOY_ADDI, 1, 2, 0);
         a.emit(TOY_ADDI, 2, 4, 0);
         a.emit(TOY_ADDI, 3, 3, -1);
         a.branch(TOY_BNE, 3, 0, "loop");
         a.emit(TOY_ST, 1, 0, 0x4000);
         a.emit(TOY_HLT);
     },
     [](ToyMachine &m) {
         EXPECT_EQ(m.env()->regs[1], fib(1000));
         EXPECT_EQ(m.env()->regs[2], fib(1001));
         EXPECT_EQ(m.env()->regs[3], 0u);
         EXPECT_EQ(m.read32(0x4000), fib(1000));
     }},
    {"Memcpy",
     [](ToyAsm &a, ToyMachine &m) {
         for (uint32_t i = 0; i < 1000; i++) {
             m.ram()[0x5000 + i] = uint8_t(i * 7 + 3);
         }
         // Bytes, then unaligned words.
         a.li32(1, 0x5000);
         a.li32(2, 0x6100);
         a.emit(TOY_LI, 3, 0, 1000);
         a.label("bytes");
         a.emit(TOY_LDB, 4, 1, 0);
         a.emit(TOY_STB, 4, 2, 0);
         a.emit(TOY_ADDI, 1, 1, 1);
         a.emit(TOY_ADDI, 2, 2, 1);
         a.emit(TOY_ADDI, 3, 3, -1);
         a.branch(TOY_BNE, 3, 0, "bytes");
         a.li32(1, 0x5003);
         a.li32(2, 0x8002);
         a.emit(TOY_LI, 3, 0, 200);
         a.label("words");
         a.emit(TOY_LD, 4, 1, 0);
         a.emit(TOY_ST, 4, 2, 0);
         a.emit(TOY_ADDI, 1, 1, 4);
         a.emit(TOY_ADDI, 2, 2, 4);
         a.emit(TOY_ADDI, 3, 3, -1);
         a.branch(TOY_BNE, 3, 0, "words");
         a.emit(TOY_HLT);
     },
     [](ToyMachine &m) {
         EXPECT_EQ(memcmp(m.ram() + 0x5000, m.ram() + 0x6100, 1000), 0);
         EXPECT_EQ(memcmp(m.ram() + 0x5003, m.ram() + 0x8002, 800), 0);
         EXPECT_EQ(m.env()->regs[3], 0u);
     }},
    {"SelfModifyingLoop",
     [](ToyAsm &a, ToyMachine &) {
         // Each pass rewrites the immediate of the ADDI at "patched" to the
         // pass number, then runs it: r5 sums 1..100.
         a.emit(TOY_LI, 5, 0, 0);
         a.emit(TOY_LI, 3, 0, 100);
         a.li32(6, toy_insn(TOY_ADDI, 5, 5, 0));
         a.li32(7, 0x10000);
         a.label("loop");
         a.emit(TOY_ADD, 6, 6, 7);
         a.emit(TOY_ST, 6, 0, int32_t(CODE + 4 * 9));
         a.branch(TOY_BEQ, 0, 0, "patched");
         a.label("patched");
         assert(a.here() == CODE + 4 * 9);
         a.emit(TOY_ADDI, 5, 5, 0);
         a.emit(TOY_ADDI, 3, 3, -1);
         a.branch(TOY_BNE, 3, 0, "loop");
         a.emit(TOY_HLT);
     },
     [](ToyMachine &m) {
         EXPECT_EQ(m.env()->regs[5], 5050u);
         EXPECT_EQ(m.read32(CODE + 4 * 9), toy_insn(TOY_ADDI, 5, 5, 100));
     }},
    {"PageCrossingLoadAndStore",
     [](ToyAsm &a, ToyMachine &m) {
         const uint8_t pattern[4] = {0x11, 0x22, 0x33, 0x44};
         memcpy(m.ram() + 0x3ffd, pattern, 4);
         a.li32(1, 0xdeadbeef);
         a.emit(TOY_ST, 1, 0, 0x2ffe);
         a.emit(TOY_LD, 2, 0, 0x2ffe);
         a.emit(TOY_LD, 3, 0, 0x3ffd);
         a.emit(TOY_ADDI, 3, 3, 1);
         a.emit(TOY_ST, 3, 0, 0x3ffd);
         a.emit(TOY_HLT);
     },
     [](ToyMachine &m) {
         EXPECT_EQ(m.env()->regs[2], 0xdeadbeefu);
         const uint8_t stored[4] = {0xef, 0xbe, 0xad, 0xde};
         EXPECT_EQ(memcmp(m.ram() + 0x2ffe, stored, 4), 0);
         EXPECT_EQ(m.env()->regs[3], 0x44332212u);
         EXPECT_EQ(m.read32(0x3ffd), 0x44332212u);
     }},
    {"MmioCounter",
     [](ToyAsm &a, ToyMachine &) {
         a.li32(1, TOY_MMIO_BASE);
         a.emit(TOY_LI, 2, 0, 0);
         a.emit(TOY_LI, 3, 0, 300);
         a.emit(TOY_LI, 4, 0, 5);
         a.emit(TOY_ST, 4, 1, 0);
         a.label("loop");
         a.emit(TOY_LD, 5, 1, 0);
         a.emit(TOY_ADD, 2, 2, 5);
         a.emit(TOY_ADDI, 3, 3, -1);
         a.branch(TOY_BNE, 3, 0, "loop");
         a.emit(TOY_HLT);
     },
     [](ToyMachine &m) {
         uint32_t sum = 0;
         for (uint32_t i = 0; i < 300; i++) {
             sum += 5 + i;
         }
         EXPECT_EQ(m.env()->regs[2], sum);
         EXPECT_EQ(m.counter().count, 305u);
     }},
};

enum class Mode { Chained, Unchained, Icount, Flushing };

struct Case {
    const Program *program;
    Mode mode;
};

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    static const char *const modes[] = {"Chained", "Unchained", "Icount", "Flushing"};
    return std::string(info.param.program->name) + "_" + modes[int(info.param.mode)];
}

std::vector<Case> all_cases()
{
    std::vector<Case> v;
    for (const Program &p : programs) {
        for (Mode m : {Mode::Chained, Mode::Unchained, Mode::Icount, Mode::Flushing}) {
            v.push_back({&p, m});
        }
    }
    return v;
}

class ToyProgram : public ::testing::TestWithParam<Case> {
  protected:
    void TearDown() override
    {
        zyva_loglevel.store(0);
        use_icount.store(0);
    }
};

void run_and_check(const Case &c)
{
    ToyMachine m;
    ToyAsm a(CODE);
    c.program->build(a, m);
    m.load(CODE, a.words());
    ASSERT_EQ(m.run(), EXCP_HLT);
    EXPECT_EQ(m.env()->pc, CODE + uint32_t(a.words().size() * 4));
    EXPECT_EQ(m.env()->exceptions, 0u);
    c.program->check(m);
}

TEST_P(ToyProgram, FinalState)
{
    const Case &c = GetParam();
    if (c.mode == Mode::Unchained) {
        zyva_loglevel.store(CPU_LOG_TB_NOCHAIN);
    }
    if (c.mode == Mode::Icount) {
        use_icount.store(1);
    }
    if (c.mode != Mode::Flushing) {
        run_and_check(c);
        return;
    }

    // Another thread keeps discarding all translated code; the program
    // runs again until enough flushes fell into its runs.
    std::atomic<bool> done{false};
    std::atomic<int> flushes{0};
    // The vCPU to flush on; the mutex keeps it alive while it is used.
    std::mutex target_lock;
    CPUState *target = nullptr;
    std::thread flusher([&] {
        while (!done.load()) {
            {
                std::lock_guard<std::mutex> g(target_lock);
                if (target != nullptr) {
                    tb_flush(target);
                    flushes++;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    int runs = 0;
    for (; runs < 2000 && flushes.load() < 50 && !HasFailure(); runs++) {
        ToyMachine m;
        ToyAsm a(CODE);
        c.program->build(a, m);
        m.load(CODE, a.words());
        {
            std::lock_guard<std::mutex> g(target_lock);
            target = m.cpu();
        }
        int ret = m.run();
        {
            std::lock_guard<std::mutex> g(target_lock);
            target = nullptr;
        }
        ASSERT_EQ(ret, EXCP_HLT);
        EXPECT_EQ(m.env()->pc, CODE + uint32_t(a.words().size() * 4));
        EXPECT_EQ(m.env()->exceptions, 0u);
        c.program->check(m);
    }
    done.store(true);
    flusher.join();
    EXPECT_GE(flushes.load(), 50) << "after " << runs << " runs";
}

INSTANTIATE_TEST_SUITE_P(Modes, ToyProgram, ::testing::ValuesIn(all_cases()), case_name);

// A fault in the middle of a block: the instructions before it are done,
// the faulting one and those after it are not, and the exception names the
// faulting instruction.
TEST(ToyFault, StateAfterMidBlockFault)
{
    ToyMachine m;
    m.env()->map_limit = 0x9000;
    ToyAsm a(CODE);
    a.emit(TOY_LI, 1, 0, 1);
    a.emit(TOY_LI, 2, 0, 2);
    a.li32(3, 0x9004);
    a.emit(TOY_LD, 4, 3, -2);
    a.emit(TOY_LI, 5, 0, 7);
    a.emit(TOY_HLT);
    m.load(CODE, a.words());

    ASSERT_EQ(m.run(), EXCP_HLT);
    CPUArchState *env = m.env();
    EXPECT_EQ(env->regs[1], 1u);
    EXPECT_EQ(env->regs[2], 2u);
    EXPECT_EQ(env->regs[3], 0x9004u);
    EXPECT_EQ(env->regs[4], 0u);
    EXPECT_EQ(env->regs[5], 0u);
    EXPECT_EQ(env->exceptions, 1u);
    EXPECT_EQ(env->cause, uint32_t(TOY_EXCP_PAGE_FAULT));
    EXPECT_EQ(env->epc, CODE + 16);
    EXPECT_EQ(env->fault_addr, 0x9002u);
}

// The handler runs after the fault and the program goes on from there.
TEST(ToyFault, HandlerRunsAfterIllegalInstruction)
{
    ToyMachine m;
    m.env()->tvec = 0x2000;
    ToyAsm a(CODE);
    a.emit(TOY_LI, 1, 0, 1);
    a.emit(ToyOpcode(0x7f));
    a.emit(TOY_LI, 1, 0, 99);
    a.emit(TOY_HLT);
    m.load(CODE, a.words());
    ToyAsm h(0x2000);
    h.emit(TOY_LI, 2, 0, 42);
    h.emit(TOY_HLT);
    m.load(0x2000, h.words());

    ASSERT_EQ(m.run(), EXCP_HLT);
    EXPECT_EQ(m.env()->regs[1], 1u);
    EXPECT_EQ(m.env()->regs[2], 42u);
    EXPECT_EQ(m.env()->cause, uint32_t(TOY_EXCP_ILLEGAL));
    EXPECT_EQ(m.env()->epc, CODE + 4);
}

// 512 instructions of much host code each: the first translation passes
// 64 KiB of host code and is redone with fewer instructions; the result is
// the same as the host computes.
TEST(ToyLargeBlock, BlockPast64KiBOfHostCodeIsSplit)
{
    ToyMachine m;
    ToyAsm a(CODE);
    a.li32(1, 0x12345678);
    a.li32(2, 0x0badf00d);
    a.emit(TOY_J, 0, 0, 4);
    for (int i = 0; i < 500; i++) {
        a.emit(TOY_MIX, 1, 2, 32);
    }
    a.emit(TOY_HLT);
    m.load(CODE, a.words());

    ASSERT_EQ(m.run(), EXCP_HLT);
    uint32_t x = 0x12345678;
    for (int i = 0; i < 500 * 32; i++) {
        x = (x ^ 0x0badf00d) + 0x9e3779b9;
    }
    EXPECT_EQ(m.env()->regs[1], x);
    TranslationBlock *tb = tb_htable_lookup(m.cpu(), CODE + 20, 0, 0, curr_cflags());
    ASSERT_NE(tb, nullptr);
    EXPECT_GT(tb->icount, 0);
    // 501 instructions (with the HLT) did not fit.
    EXPECT_LT(tb->icount, 501);
    EXPECT_LT(tb->tc.size, 0xffffu);
}

// Code fetched where there is neither RAM nor ROM: the vCPU asks for a
// shutdown with status 1 and stops itself; the program (here the child,
// acting as main) closes down with that status.
TEST(ToyFetchDeathTest, FetchOutsideRamExitsWithStatusOne)
{
    EXPECT_EXIT(
        {
            ToyMachine m;
            ToyAsm a(CODE);
            a.li32(1, 0x20000000);
            a.emit(TOY_JR, 1);
            m.load(CODE, a.words());
            m.run();
            bool stopped = m.cpu()->stopped;
            int status = zyva_shutdown_request_status();
            exit(stopped ? status : 99);
        },
        ::testing::ExitedWithCode(1), "Trying to execute code outside RAM or ROM at 0x20000000");
}

} // namespace
