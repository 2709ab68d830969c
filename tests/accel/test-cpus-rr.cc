// Toy vCPUs on the round-robin translator thread: time slices end at the
// kick timer, so a vCPU that spins without interrupts does not keep the
// others from running; a vCPU is removed while the thread serves the rest.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "cpus-tcg-fixture.h"
#include "sysemu/cpus.h"
#include "thread-name.h"
#include "util/main-loop.h"
#include "util/oslib.h"

namespace {

using CpusRoundRobinTest = ToyVcpusTest<false>;

TEST_F(CpusRoundRobinTest, TwoVcpusShareOneThreadAndBothProgressWhileOneSpins)
{
    vcpus_->load(0x1000, toy_counting_loop(0x1000, 0x100));
    vcpus_->load(0x2000, toy_counting_loop(0x2000, 0x104));
    CPUState *a = vcpus_->add(0x1000);
    CPUState *b = vcpus_->add(0x2000);
    // The second vCPU starts no thread of its own.
    EXPECT_EQ(a->thread, b->thread);
    EXPECT_EQ(a->thread_id, b->thread_id);
    EXPECT_EQ(a->halt_cond, b->halt_cond);
    EXPECT_TRUE(b->created.load());
    EXPECT_EQ(thread_name(a->thread_id), "ALL CPUs/TCG");
    EXPECT_FALSE(parallel_cpus.load());

    resume_all_vcpus();
    // a runs first and never leaves its loop by itself: b runs only because
    // the time slice ends.
    EXPECT_TRUE(vcpus_->wait_for([&] { return vcpus_->read32(0x104) > 0; }));
    uint32_t a_count = vcpus_->read32(0x100);
    EXPECT_GT(a_count, 0u);
    // And a gets its turn again.
    EXPECT_TRUE(vcpus_->wait_for([&] { return vcpus_->read32(0x100) > a_count; }));

    pause_all_vcpus();
    EXPECT_TRUE(all_vcpus_paused());
    uint32_t frozen_a = vcpus_->read32(0x100), frozen_b = vcpus_->read32(0x104);
    vcpus_->run_for(50);
    EXPECT_EQ(vcpus_->read32(0x100), frozen_a);
    EXPECT_EQ(vcpus_->read32(0x104), frozen_b);
}

TEST_F(CpusRoundRobinTest, RemovingAVcpuReturnsWhileTheThreadServesTheOthers)
{
    CPUState *b = run_two_counters();
    ASSERT_NE(b, nullptr);

    cpu_remove_sync(b);
    EXPECT_FALSE(b->created.load());
    vcpus_->cpus.pop_back();
    toy_cpu_delete(reinterpret_cast<ToyCPU *>(b));

    expect_only_the_first_counts();
}

TEST_F(CpusRoundRobinTest, RemovingAVcpuThatNeverRanReturns)
{
    vcpus_->add(0x1000);
    CPUState *b = vcpus_->add(0x2000);
    cpu_remove_sync(b);
    EXPECT_FALSE(b->created.load());
    vcpus_->cpus.pop_back();
    toy_cpu_delete(reinterpret_cast<ToyCPU *>(b));
}

TEST_F(CpusRoundRobinTest, WorkQueuedToAStoppedVcpuRunsOnTheThread)
{
    CPUState *a = vcpus_->add(0x1000);
    int tid = 0;
    run_on_cpu(
        a, [](CPUState *, RunOnCpuData d) { *static_cast<int *>(d.host_ptr) = zyva_get_thread_id(); },
        RunOnCpuData{.host_ptr = &tid});
    EXPECT_EQ(tid, a->thread_id);
    EXPECT_TRUE(a->stopped);
}

TEST_F(CpusRoundRobinTest, AVcpuThatStoppedItselfIsPausedOnlyOnceItHoldsTheBigLock)
{
    expect_a_self_stopped_vcpu_paused_only_once_it_holds_the_big_lock(*vcpus_);
}

} // namespace
