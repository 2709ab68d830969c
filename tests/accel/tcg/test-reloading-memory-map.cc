// A running vCPU restarts its RCU read section when the memory system
// commits a new map for it, so a grace period that waits for the old map
// can end while the vCPU goes on running.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "util/rcu.h"
#include "util/thread.h"

namespace {

using namespace std::chrono_literals;

// Runs a vCPU-thread reader that sits in one read section while another
// thread waits for a grace period, calling the hook every millisecond for
// at most `limit`; returns whether the grace period ended meanwhile.
bool grace_period_ends_inside_the_section(bool running, std::chrono::milliseconds limit)
{
    CPUState cpu;
    bool ended = false;
    std::thread vcpu([&] {
        rcu_register_thread();
        ZyvaThread self;
        zyva_thread_get_self(&self);
        cpu.thread = &self;
        cpu.running.store(running);
        current_cpu = &cpu;

        std::atomic<bool> done{false};
        rcu_read_lock();
        std::thread writer([&] {
            synchronize_rcu();
            done.store(true);
        });
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            cpu_reloading_memory_map();
            std::this_thread::sleep_for(1ms);
        }
        ended = done.load();
        rcu_read_unlock();
        writer.join();

        current_cpu = nullptr;
        cpu.thread = nullptr;
        rcu_unregister_thread();
    });
    vcpu.join();
    return ended;
}

TEST(ReloadingMemoryMap, RunningVcpuLetsAWaitingGracePeriodEnd)
{
    EXPECT_TRUE(grace_period_ends_inside_the_section(true, 5000ms));
}

TEST(ReloadingMemoryMap, StoppedVcpuKeepsItsReadSection)
{
    EXPECT_FALSE(grace_period_ends_inside_the_section(false, 100ms));
}

} // namespace
