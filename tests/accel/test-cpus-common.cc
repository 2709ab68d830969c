// The CPU list, work queued to a vCPU and exclusive sections, with bare
// vCPU records whose "threads" are test threads: each plays a vCPU inside
// generated code (between cpu_exec_start and cpu_exec_end) until it is
// asked to leave, the way the execution loop leaves at a kick.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "hw/core/cpu.h"
#include "sysemu/cpus.h"
#include "sysemu/tcg.h"
#include "util/main-loop.h"
#include "util/thread.h"

namespace {

using namespace std::chrono_literals;

// Polls for at most about 5 s.
template <typename Pred> bool eventually(Pred pred)
{
    for (int i = 0; i < 5000; i++) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    // One more test after the last sleep, so a condition that came true during it still counts.
    return pred();
}

// Owns the vCPU records and the guest threads that use them; both are held by pointer, so the
// addresses given to the list and to the threads stay the same when the vectors grow.
class CpusCommonTest : public testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        zyva_init_cpu_list();
        // The kick then asks a vCPU to leave generated code (cpu_exit).
        tcg_allowed.store(true);
    }

    void TearDown() override
    {
        // The guests go first because their threads still use the records freed below. Setting
        // quit ends both of a guest's loops, and it passes cpu_exec_end on the way out.
        for (auto &t : guests_) {
            t->quit.store(true);
            t->thread.join();
        }
        guests_.clear();
        while (!cpus_.empty()) {
            cpu_list_remove(cpus_.back().get());
            cpus_.pop_back();
        }
        tcg_allowed.store(false);
    }

    // The default -1 asks the list for an automatic index; another value is kept as an explicit
    // one. cpus_ owns the record.
    CPUState *add_cpu(int32_t index = -1)
    {
        cpus_.push_back(std::make_unique<CPUState>());
        CPUState *cpu = cpus_.back().get();
        cpu->cpu_index = index;
        cpu_list_add(cpu);
        return cpu;
    }

    // A thread that stays in "generated code" on cpu until the vCPU is
    // asked to exit, then leaves and enters again, until quit.
    struct Guest {
        CPUState *cpu;
        std::atomic<bool> quit{false};
        std::atomic<int> entries{0};
        std::atomic<bool> inside{false};
        std::thread thread;
    };

    // Returns once the guest has entered generated code for the first time, so a test can start a
    // section against a vCPU that has really run.
    Guest *run_guest(CPUState *cpu)
    {
        guests_.push_back(std::make_unique<Guest>());
        Guest *g = guests_.back().get();
        g->cpu = cpu;
        g->thread = std::thread([g] {
            while (!g->quit.load()) {
                // Blocks here while an exclusive section is pending, which is why inside and
                // entries change only after it returns.
                cpu_exec_start(g->cpu);
                g->inside.store(true);
                g->entries++;
                while (!g->cpu->exit_request.load() && !g->quit.load()) {
                    std::this_thread::yield();
                }
                // Cleared before cpu_exec_end: start_exclusive may return as soon as the vCPU has
                // left, and a test could then still see inside set.
                g->inside.store(false);
                cpu_exec_end(g->cpu);
                // The old request has to go before the next entry, or the inner loop would end at
                // once.
                g->cpu->exit_request.store(false);
            }
        });
        EXPECT_TRUE(eventually([g] { return g->entries.load() > 0; }));
        return g;
    }

    std::vector<std::unique_ptr<CPUState>> cpus_;
    std::vector<std::unique_ptr<Guest>> guests_;
};

TEST_F(CpusCommonTest, AutomaticIndexesCountTheListAndReuseTheLastAfterRemoval)
{
    CPUState *a = add_cpu();
    CPUState *b = add_cpu();
    CPUState *c = add_cpu();
    EXPECT_EQ(a->cpu_index, 0);
    EXPECT_EQ(b->cpu_index, 1);
    EXPECT_EQ(c->cpu_index, 2);
    EXPECT_EQ(first_cpu.load(), a);
    EXPECT_EQ(CPU_NEXT(a), b);
    EXPECT_EQ(CPU_NEXT(c), nullptr);

    cpu_list_remove(c);
    EXPECT_EQ(c->cpu_index, UNASSIGNED_CPU_INDEX);
    EXPECT_EQ(CPU_NEXT(b), nullptr);
    // Not in the list any more: nothing happens.
    cpu_list_remove(c);
    cpus_.pop_back();

    // Two vCPUs are left, so the next automatic index is 2 again, the one c gave up.
    CPUState *d = add_cpu();
    EXPECT_EQ(d->cpu_index, 2);
    EXPECT_EQ(CPU_NEXT(b), d);
}

TEST_F(CpusCommonTest, AutomaticIndexesAllowRemovingOnlyTheLast)
{
    CPUState *a = add_cpu();
    add_cpu();
    EXPECT_DEATH(cpu_list_remove(a), "cpu_index_auto_assigned");
}

TEST_F(CpusCommonTest, ExplicitIndexesDoNotMixWithAutomaticOnes)
{
    CPUState *a = add_cpu(5);
    CPUState *b = add_cpu(3);
    EXPECT_EQ(a->cpu_index, 5);
    EXPECT_EQ(b->cpu_index, 3);
    // Explicit indexes may leave in any order.
    cpu_list_remove(a);
    EXPECT_EQ(first_cpu.load(), b);
    cpus_.erase(cpus_.begin());
    cpu_list_remove(b);
    cpus_.clear();

    // The list is empty again, so automatic numbering is accepted; the explicit 7 after it is the
    // mix that asserts.
    add_cpu();
    EXPECT_DEATH(add_cpu(7), "cpu_index_auto_assigned");
}

TEST_F(CpusCommonTest, RunOnCpuOnItsOwnThreadRunsAtOnceAndQueuesNothing)
{
    CPUState *cpu = add_cpu();
    ZyvaThread self;
    zyva_thread_get_self(&self);
    // Makes the calling thread the vCPU's own. Without this the work would be queued and the
    // caller would wait for a pass that nobody runs.
    cpu->thread = &self;
    int ran = 0;
    zyva_mutex_lock_iothread();
    run_on_cpu(cpu, [](CPUState *, RunOnCpuData d) { ++*static_cast<int *>(d.host_ptr); },
               RunOnCpuData{.host_ptr = &ran});
    zyva_mutex_unlock_iothread();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(cpu->queued_work_first.load(), nullptr);
    cpu->thread = nullptr;
}

TEST_F(CpusCommonTest, AsyncWorkRunsInQueueOrderIncludingWorkQueuedMeanwhile)
{
    CPUState *cpu = add_cpu();
    // Static because the work functions are plain function pointers and their lambdas cannot
    // capture; it is cleared since it outlives a single run of the test.
    static std::vector<int> order;
    order.clear();
    auto record = [](CPUState *c, RunOnCpuData d) {
        order.push_back(d.host_int);
        // Item 1 queues another while item 2 is already waiting, so the new one lands behind it
        // and the order is 1, 2, 3.
        if (d.host_int == 1) {
            async_run_on_cpu(c, [](CPUState *, RunOnCpuData) { order.push_back(3); },
                             RunOnCpuData{.host_int = 3});
        }
    };
    async_run_on_cpu(cpu, record, RunOnCpuData{.host_int = 1});
    async_run_on_cpu(cpu, record, RunOnCpuData{.host_int = 2});
    EXPECT_TRUE(order.empty());

    zyva_mutex_lock_iothread();
    process_queued_cpu_work(cpu);
    zyva_mutex_unlock_iothread();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(cpu->queued_work_first.load(), nullptr);
    EXPECT_EQ(cpu->queued_work_last, nullptr);
}

TEST_F(CpusCommonTest, StartExclusiveWithoutRunningVcpusReturnsAtOnce)
{
    CPUState *a = add_cpu();
    add_cpu();
    start_exclusive();
    EXPECT_FALSE(a->has_waiter);
    end_exclusive();
}

TEST_F(CpusCommonTest, StartExclusiveKicksRunningVcpusAndWaitsUntilBothLeft)
{
    CPUState *a = add_cpu();
    CPUState *b = add_cpu();
    Guest *ga = run_guest(a);
    Guest *gb = run_guest(b);

    // The kick sets exit_request, each guest leaves its inner loop and calls cpu_exec_end, and the
    // call returns after the second has left.
    start_exclusive();
    // Both left, and neither comes back before the section ends.
    EXPECT_FALSE(ga->inside.load());
    EXPECT_FALSE(gb->inside.load());
    // (running may blink on while a vCPU finds the section pending at its
    // entry and goes back to wait.)
    int ea = ga->entries.load();
    // Time for a guest to slip back in; it should be held in cpu_exec_start, so the count stays at
    // ea.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ga->entries.load(), ea);
    EXPECT_FALSE(ga->inside.load() || gb->inside.load());
    end_exclusive();

    EXPECT_TRUE(eventually([&] { return ga->entries.load() > ea; }));
}

TEST_F(CpusCommonTest, VcpuEnteringWhileASectionIsPendingWaitsForItsEnd)
{
    CPUState *a = add_cpu();
    start_exclusive();
    std::atomic<bool> entered{false};
    std::thread t([&] {
        cpu_exec_start(a);
        entered.store(true);
        cpu_exec_end(a);
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(entered.load());
    end_exclusive();
    t.join();
    EXPECT_TRUE(entered.load());
}

TEST_F(CpusCommonTest, ExclusiveWorkRunsWithoutTheBigLockWhileNoOtherVcpuRuns)
{
    CPUState *a = add_cpu();
    CPUState *b = add_cpu();
    Guest *gb = run_guest(b);

    // The start values are the opposite of what is expected (ran false, big_lock and guest_inside
    // true), so work that did not run or did not write fails the checks.
    struct Seen {
        CPUState *other;
        Guest *guest;
        bool ran, big_lock, guest_inside;
        int entries;
    } seen{b, gb, false, true, true, 0};
    async_safe_run_on_cpu(
        a,
        [](CPUState *, RunOnCpuData d) {
            auto *s = static_cast<Seen *>(d.host_ptr);
            s->ran = true;
            s->big_lock = zyva_mutex_iothread_locked();
            s->guest_inside = s->guest->inside.load();
            s->entries = s->guest->entries.load();
        },
        RunOnCpuData{.host_ptr = &seen});

    // This thread plays a's thread.
    zyva_mutex_lock_iothread();
    // Entered with the big lock held; the pass drops it around the exclusive work and takes it
    // back, which the next check confirms.
    process_queued_cpu_work(a);
    EXPECT_TRUE(zyva_mutex_iothread_locked());
    zyva_mutex_unlock_iothread();

    EXPECT_TRUE(seen.ran);
    EXPECT_FALSE(seen.big_lock);
    EXPECT_FALSE(seen.guest_inside);
    // b runs again after the section.
    EXPECT_TRUE(eventually([&] { return gb->entries.load() > seen.entries; }));
}

TEST_F(CpusCommonTest, SynchronousWaiterWakesOnlyAfterTheWholePass)
{
    CPUState *cpu = add_cpu();
    ZyvaMutex mutex;
    zyva_mutex_init(&mutex);
    static std::atomic<bool> waiter_returned;
    static std::atomic<bool> returned_before_last;
    waiter_returned.store(false);
    // Starts true so that the test fails if the last item does not run.
    returned_before_last.store(true);

    async_run_on_cpu(cpu, [](CPUState *, RunOnCpuData) {}, RunOnCpuData{});
    std::thread waiter([&] {
        zyva_mutex_lock(&mutex);
        do_run_on_cpu(cpu, [](CPUState *, RunOnCpuData) {}, RunOnCpuData{}, &mutex);
        zyva_mutex_unlock(&mutex);
        waiter_returned.store(true);
    });
    // The waiter's item is queued behind the first one.
    ASSERT_TRUE(eventually([&] {
        // The other thread may be linking its item now, so the queue is read under its mutex.
        zyva_mutex_lock(&cpu->work_mutex);
        RunOnCpuWork *first = cpu->queued_work_first.load();
        bool two = first && first->next;
        zyva_mutex_unlock(&cpu->work_mutex);
        return two;
    }));
    async_run_on_cpu(
        cpu,
        [](CPUState *, RunOnCpuData) {
            // The waiter's item ran already; give it time to return if it
            // had been woken.
            std::this_thread::sleep_for(20ms);
            // Waking the waiter right after its own item would let it return during the sleep, and
            // true would be stored here.
            returned_before_last.store(waiter_returned.load());
        },
        RunOnCpuData{});

    zyva_mutex_lock_iothread();
    process_queued_cpu_work(cpu);
    zyva_mutex_unlock_iothread();
    // The join comes after the pass, since the waiter returns only once its item has been
    // processed; the mutex is destroyed after that because the waiter still unlocks it.
    waiter.join();
    EXPECT_FALSE(returned_before_last.load());
    EXPECT_TRUE(waiter_returned.load());
    zyva_mutex_destroy(&mutex);
}

} // namespace
