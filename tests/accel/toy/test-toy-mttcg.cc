// Toy vCPUs each on their own thread ("thread=multi"): guest atomics of
// both on one word are real host atomics, an unaligned one is done alone
// (EXCP_ATOMIC, then with every other vCPU stopped), and flushes of all
// translated code run as exclusive work while both run.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "exec/cpu-exec.h"
#include "exec/exec-all.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/sysemu.h"
#include "sysemu/cpus.h"
#include "toy-asm.h"
#include "toy-machine.h"
#include "util/main-loop.h"

namespace {

constexpr uint32_t CODE = 0x1000;
constexpr int ROUNDS = 20000;

// Both vCPUs see the one RAM: the second machine's vCPU runs in the first
// machine's memory.
std::vector<uint32_t> adder()
{
    ToyAsm a(CODE);
    a.li32(3, ROUNDS);
    a.label("loop");
    a.emit(TOY_LI, 1, 0, 1);
    a.emit(TOY_XADD, 1, 0, 0x4000);
    a.emit(TOY_LI, 2, 0, 1);
    a.emit(TOY_XADD, 2, 0, 0x4102);
    a.emit(TOY_ADDI, 3, 3, -1);
    a.branch(TOY_BNE, 3, 0, "loop");
    a.emit(TOY_HLT);
    return a.words();
}

TEST(ToyMultiThread, AtomicsOfTwoVcpusAndExclusiveFlushes)
{
    Error *err = nullptr;
    zyva_tcg_configure_thread("multi", &err);
    ASSERT_EQ(err, nullptr);
    // One code region per vCPU thread.
    max_cpus = 2;

    // The vCPUs stay, paused, until the program ends.
    static ToyMachine *const first = new ToyMachine(0x10000, CODE, true, nullptr);
    static ToyMachine *const second = new ToyMachine(0x10000, CODE, true, first);
    first->load(CODE, adder());

    zyva_mutex_lock_iothread();
    cpu_enable_ticks();
    resume_all_vcpus();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int flushes = 0;
    // The vCPU threads set halted while this one reads it.
    auto halted = [](CPUState *cpu) {
        return std::atomic_ref(cpu->halted).load(std::memory_order_relaxed) != 0;
    };
    while (!(halted(first->cpu()) && halted(second->cpu())) &&
           std::chrono::steady_clock::now() < end) {
        main_loop_wait(true);
        if (flushes < 20) {
            tb_flush(first->cpu());
            flushes++;
        }
        zyva_mutex_unlock_iothread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        zyva_mutex_lock_iothread();
    }
    pause_all_vcpus();
    zyva_mutex_unlock_iothread();

    ASSERT_TRUE(halted(first->cpu()) && halted(second->cpu()));
    EXPECT_NE(first->cpu()->thread, second->cpu()->thread);
    EXPECT_EQ(first->read32(0x4000), uint32_t(2 * ROUNDS));
    EXPECT_EQ(first->read32(0x4102), uint32_t(2 * ROUNDS));
}

} // namespace
