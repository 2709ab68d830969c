// Toy vCPUs on their own translator threads: they run in parallel, stop
// for exclusive work, sleep while halted until an interrupt kicks them,
// and leave their thread when removed.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cpus-tcg-fixture.h"
#include "sysemu/cpus.h"
#include "thread-name.h"
#include "util/main-loop.h"

namespace {

using CpusMultiThreadedTest = ToyVcpusTest<true>;

struct ExclusiveSeen {
    ToyVcpus *vcpus;
    CPUState *other;
    bool ran, big_lock;
    uint32_t before, after;
};

TEST_F(CpusMultiThreadedTest, VcpusRunInParallelAndStopForExclusiveWork)
{
    vcpus_->load(0x1000, toy_counting_loop(0x1000, 0x100));
    vcpus_->load(0x2000, toy_counting_loop(0x2000, 0x104));
    CPUState *a = vcpus_->add(0x1000);
    CPUState *b = vcpus_->add(0x2000);
    EXPECT_NE(a->thread_id, b->thread_id);
    EXPECT_EQ(thread_name(a->thread_id), "CPU " + std::to_string(a->cpu_index) + "/TCG");
    EXPECT_EQ(thread_name(b->thread_id), "CPU " + std::to_string(b->cpu_index) + "/TCG");
    EXPECT_TRUE(parallel_cpus.load());

    resume_all_vcpus();
    ASSERT_TRUE(vcpus_->wait_for(
        [&] { return vcpus_->read32(0x100) > 1000 && vcpus_->read32(0x104) > 1000; }));

    ExclusiveSeen seen{vcpus_, b, false, true, 0, 0};
    async_safe_run_on_cpu(
        a,
        [](CPUState *, RunOnCpuData d) {
            auto *s = static_cast<ExclusiveSeen *>(d.host_ptr);
            s->big_lock = zyva_mutex_iothread_locked();
            s->before = s->vcpus->read32(0x104);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s->after = s->vcpus->read32(0x104);
            s->ran = true;
        },
        RunOnCpuData{.host_ptr = &seen});
    ASSERT_TRUE(vcpus_->wait_for([&] { return seen.ran; }));
    EXPECT_FALSE(seen.big_lock);
    // b ran no guest code during the section.
    EXPECT_EQ(seen.before, seen.after);
    // And runs on after it.
    EXPECT_TRUE(vcpus_->wait_for([&] { return vcpus_->read32(0x104) > seen.after; }));
}

TEST_F(CpusMultiThreadedTest, AHaltedVcpuSleepsUntilAnInterruptKicksIt)
{
    ToyAsm start(0x1000);
    start.emit(TOY_HLT);
    vcpus_->load(0x1000, start.words());
    // The interrupt handler counts and halts again.
    ToyAsm handler(0x3000);
    handler.emit(TOY_ADDI, 1, 1, 1);
    handler.emit(TOY_ST, 1, 0, 0x300);
    handler.emit(TOY_HLT);
    vcpus_->load(0x3000, handler.words());
    CPUState *cpu = vcpus_->add(0x1000, 0x3000);
    resume_all_vcpus();
    ASSERT_TRUE(vcpus_->wait_for([&] { return cpu->halted != 0; }));
    EXPECT_EQ(vcpus_->read32(0x300), 0u);

    for (uint32_t n = 1; n <= 3; n++) {
        cpu_interrupt(cpu, CPU_INTERRUPT_HARD);
        EXPECT_TRUE(vcpus_->wait_for([&] { return vcpus_->read32(0x300) == n && cpu->halted; }))
            << n;
    }
}

TEST_F(CpusMultiThreadedTest, RemovingAVcpuEndsItsThreadWhileTheOtherRuns)
{
    CPUState *b = run_two_counters();
    ASSERT_NE(b, nullptr);

    int tid = b->thread_id;
    vcpus_->remove_last();
    EXPECT_FALSE(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm").good());

    expect_only_the_first_counts();
}

} // namespace
