// Toy vCPUs on the vCPU threads: in round-robin mode one host thread runs
// them all, and a vCPU that spins for ever must not keep the others from
// running (the kick timer of the main loop moves the thread on).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "exec/cpu-exec.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "toy-asm.h"
#include "toy-machine.h"
#include "util/main-loop.h"

namespace {

constexpr uint32_t CODE = 0x1000;

// Runs the main loop (timers, the kick timer among them) until pred holds
// or about 10 s passed; the caller holds the big lock.
template <typename Pred> bool pump_until(Pred pred)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        main_loop_wait(true);
        zyva_mutex_unlock_iothread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        zyva_mutex_lock_iothread();
    }
    return true;
}

uint32_t reg(ToyMachine &m, int r)
{
    return std::atomic_ref<uint32_t>(m.env()->regs[r]).load(std::memory_order_relaxed);
}

TEST(ToyRoundRobin, TwoVcpusProgressWhileOneSpins)
{
    // The vCPUs stay, paused, until the program ends: removal is the vCPU
    // threads' own tests' business.
    static ToyMachine *const spinner_machine = new ToyMachine(0x10000, CODE, true);
    static ToyMachine *const counter_machine = new ToyMachine(0x10000, CODE, true);
    ToyMachine &spinner = *spinner_machine;
    ToyMachine &counter = *counter_machine;

    ToyAsm spin(CODE);
    spin.label("loop");
    spin.emit(TOY_ADDI, 1, 1, 1);
    spin.emit(TOY_J, 0, 0, -4);
    spinner.load(CODE, spin.words());

    ToyAsm count(CODE);
    count.li32(3, 3000000);
    count.label("loop");
    count.emit(TOY_ADDI, 1, 1, 1);
    count.emit(TOY_ADDI, 3, 3, -1);
    count.branch(TOY_BNE, 3, 0, "loop");
    count.emit(TOY_HLT);
    counter.load(CODE, count.words());

    zyva_mutex_lock_iothread();
    // The machine runs (guest time too).
    cpu_enable_ticks();
    resume_all_vcpus();
    // Both run in turns on the one thread: the spinner never halts, the
    // counter finishes.
    EXPECT_TRUE(pump_until([&] {
        return std::atomic_ref(counter.cpu()->halted).load(std::memory_order_relaxed) != 0;
    }));
    uint32_t spun = reg(spinner, 1);
    EXPECT_TRUE(pump_until([&] { return reg(spinner, 1) > spun + 1000; }));
    pause_all_vcpus();
    zyva_mutex_unlock_iothread();

    EXPECT_EQ(reg(counter, 1), 3000000u);
    EXPECT_EQ(counter.cpu()->thread, spinner.cpu()->thread);
}

} // namespace
