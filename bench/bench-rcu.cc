// Cost of a read-side section: the outermost rcu_read_lock/rcu_read_unlock
// pair (a thread-local increment, a store and a barrier each way) and a
// nested pair (the increment and decrement alone); and of a grace period,
// with the registered readers idle or busy in short sections.  Both read
// sides run in the same program.
#include "util/osdep.h"

#include "util/rcu.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Arg 0 of each row: 0 for the read side without fences (where the kernel
// offers its process-wide barrier), 1 for the fall-back's full fences.
// Set before the row's threads start.
void set_read_side(const benchmark::State &state)
{
    rcu_force_fences_for_testing(state.range(0) == 1);
}

void reset_read_side(const benchmark::State &)
{
    rcu_force_fences_for_testing(false);
}

// With several threads: each reader touches only its own record, so the
// cost should not grow with the number of readers.
void BM_rcu_read_lock_unlock(benchmark::State &state)
{
    for (auto _ : state) {
        rcu_read_lock();
        rcu_read_unlock();
    }
}
BENCHMARK(BM_rcu_read_lock_unlock)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->Setup(set_read_side)
    ->Teardown(reset_read_side);

void BM_rcu_read_lock_unlock_nested(benchmark::State &state)
{
    rcu_read_lock();
    for (auto _ : state) {
        rcu_read_lock();
        rcu_read_unlock();
    }
    rcu_read_unlock();
}
BENCHMARK(BM_rcu_read_lock_unlock_nested);

// Registered readers that enter and leave short sections until stopped, as
// running vCPUs do: the writer waits for each one that is inside.
class BusyReaders {
public:
    explicit BusyReaders(int n)
    {
        for (int i = 0; i < n; i++) {
            threads_.emplace_back([this] {
                rcu_register_thread();
                started_.fetch_add(1);
                while (!stop_.load(std::memory_order_relaxed)) {
                    rcu_read_lock();
                    benchmark::ClobberMemory();
                    rcu_read_unlock();
                }
                rcu_unregister_thread();
            });
        }
        while (started_.load() < n) {
            std::this_thread::yield();
        }
    }
    ~BusyReaders()
    {
        stop_ = true;
        for (auto &t : threads_) {
            t.join();
        }
    }

private:
    std::vector<std::thread> threads_;
    std::atomic<int> started_{0};
    std::atomic<bool> stop_{false};
};

// Arg 1: busy readers beside the idle main and call_rcu threads.
void BM_synchronize_rcu(benchmark::State &state)
{
    BusyReaders readers(int(state.range(1)));
    for (auto _ : state) {
        synchronize_rcu();
    }
}
BENCHMARK(BM_synchronize_rcu)
    ->ArgsProduct({{0, 1}, {0, 4}})
    ->UseRealTime()
    ->Setup(set_read_side)
    ->Teardown(reset_read_side);

} // namespace
