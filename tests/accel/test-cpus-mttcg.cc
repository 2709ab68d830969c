// Toy vCPUs on their own translator threads: they run in parallel, stop
// for exclusive work, sleep while halted until an interrupt kicks them,
// and leave their thread when removed; a kick from a thread without the
// big lock always wakes a sleeper.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <string>
#include <thread>

#include "cpus-tcg-fixture.h"
#include "sysemu/cpus.h"
#include "thread-name.h"
#include "util/main-loop.h"

namespace {

using CpusMultiThreadedTest = ToyVcpusTest<true>;

// Written by the exclusive section on a vCPU thread; `ran` publishes the
// other fields to the test thread.
struct ExclusiveSeen {
    ToyVcpus *vcpus;
    CPUState *other;
    std::atomic<bool> ran;
    bool big_lock;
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
            s->ran.store(true, std::memory_order_release);
        },
        RunOnCpuData{.host_ptr = &seen});
    ASSERT_TRUE(vcpus_->wait_for([&] { return seen.ran.load(std::memory_order_acquire); }));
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
    // The vCPU thread sets halted while this one reads it.
    auto halted = [cpu] { return std::atomic_ref(cpu->halted).load(std::memory_order_relaxed) != 0; };
    ASSERT_TRUE(vcpus_->wait_for(halted));
    EXPECT_EQ(vcpus_->read32(0x300), 0u);

    for (uint32_t n = 1; n <= 3; n++) {
        cpu_interrupt(cpu, CPU_INTERRUPT_HARD);
        EXPECT_TRUE(vcpus_->wait_for([&] { return vcpus_->read32(0x300) == n && halted(); }))
            << n;
    }
}

// A vCPU's idle test (has_work, asked with the big lock held by the vCPU
// thread itself) that holds the sleeper between its test and its wait
// until the kicker has sent one more kick.  Installed once in the class;
// it only waits for the vCPU in slow_idle_cpu.
std::atomic<CPUState *> slow_idle_cpu{nullptr};
std::atomic<uint32_t> idle_tests{0};
std::atomic<uint32_t> kicks_sent{0};
std::atomic<uint32_t> works_done{0};
bool (*plain_has_work)(CPUState *cpu);

bool has_work_held_for_a_kick(CPUState *cpu)
{
    if (cpu == slow_idle_cpu.load() && zyva_cpu_is_self(cpu) && zyva_mutex_iothread_locked()) {
        uint32_t before = kicks_sent.load();
        idle_tests.fetch_add(1);
        // Bounded, so that a kicker that gave up cannot hang the vCPU.
        for (int i = 0; i < 100000 && kicks_sent.load() == before; i++) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    return plain_has_work(cpu);
}

TEST_F(CpusMultiThreadedTest, AKickWithoutTheBigLockBetweenTheIdleTestAndTheWaitIsNotLost)
{
    ToyAsm start(0x1000);
    start.emit(TOY_HLT);
    vcpus_->load(0x1000, start.words());
    CPUState *cpu = vcpus_->add(0x1000);
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (cc->has_work != has_work_held_for_a_kick) {
        plain_has_work = cc->has_work;
        cc->has_work = has_work_held_for_a_kick;
    }
    resume_all_vcpus();
    ASSERT_TRUE(vcpus_->wait_for(
        [cpu] { return std::atomic_ref(cpu->halted).load(std::memory_order_relaxed) != 0; }));

    // Each round: wait until the vCPU is inside its idle test, queue work
    // from this thread without the big lock (the queueing kicks), release
    // the test, and wait for the work to run.  A lost kick leaves the work
    // queued and the vCPU asleep.
    constexpr uint32_t ROUNDS = 300;
    works_done.store(0);
    uint32_t tests_seen = idle_tests.load();
    slow_idle_cpu.store(cpu);
    // It may sleep already: the first test comes after a wake-up.
    zyva_cpu_kick(cpu);
    zyva_mutex_unlock_iothread();
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto wait = [&](auto pred) {
        while (!pred() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
        return pred();
    };
    uint32_t rounds = 0;
    for (; rounds < ROUNDS; rounds++) {
        if (!wait([&] { return idle_tests.load() != tests_seen; })) {
            break;
        }
        tests_seen = idle_tests.load();
        async_run_on_cpu(
            cpu, [](CPUState *, RunOnCpuData) { works_done.fetch_add(1); }, RunOnCpuData{});
        kicks_sent.fetch_add(1);
        if (!wait([&] { return works_done.load() == rounds + 1; })) {
            break;
        }
    }
    slow_idle_cpu.store(nullptr);
    kicks_sent.fetch_add(1);
    zyva_mutex_lock_iothread();
    EXPECT_EQ(rounds, ROUNDS) << "the work of round " << rounds << " never ran";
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

TEST_F(CpusMultiThreadedTest, AVcpuThatStoppedItselfIsPausedOnlyOnceItHoldsTheBigLock)
{
    expect_a_self_stopped_vcpu_paused_only_once_it_holds_the_big_lock(*vcpus_);
}

} // namespace
