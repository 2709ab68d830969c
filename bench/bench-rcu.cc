// Cost of a read-side section: the outermost rcu_read_lock/rcu_read_unlock
// pair (a thread-local increment, a store and a full barrier each way) and a
// nested pair (the increment and decrement alone).
#include "util/osdep.h"

#include "util/rcu.h"

#include <benchmark/benchmark.h>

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

} // namespace
