// Cost of a read-side section: the outermost rcu_read_lock/rcu_read_unlock
// pair (a thread-local increment, a store and a barrier each way) and a
// nested pair (the increment and decrement alone); and of a grace period,
// with the registered readers idle or busy in short sections.
#include "util/osdep.h"

#include "util/rcu.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// With several threads: each reader touches only its own record, so the
// cost should not grow with the number of readers.
void BM_rcu_read_lock_unlock(benchmark::State &state)
{
    for (auto _ : state) {
        rcu_read_lock();
        rcu_read_unlock();
    }
}
BENCHMARK(BM_rcu_read_lock_unlock)->Threads(1)->Threads(4);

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

// Arg: busy readers beside the idle main and call_rcu threads.
void BM_synchronize_rcu(benchmark::State &state)
{
    BusyReaders readers(int(state.range(0)));
    for (auto _ : state) {
        synchronize_rcu();
    }
}
BENCHMARK(BM_synchronize_rcu)->Arg(0)->Arg(4)->UseRealTime();

} // namespace
