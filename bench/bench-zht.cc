// Lookup hits in a table of 1M entries: latency with one thread and read
// throughput from 1 to 8 threads, against a std::unordered_map behind a
// std::shared_mutex measured in the same run.  Keys are drawn at random, so
// most lookups miss the caches as the translated-block lookups do.
#include "util/osdep.h"

#include "util/zht.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "util/oslib.h"
#include "util/rcu.h"

namespace {

constexpr uint64_t kEntries = 1 << 20;

struct Item {
    uint64_t key;
    uint64_t value;
};

// A full 64-bit mix, so neither table gets an easier key distribution.
uint64_t mix(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

struct MixHash {
    size_t operator()(uint64_t k) const { return mix(k); }
};

bool item_has_key(const void *entry, const void *userp)
{
    return static_cast<const Item *>(entry)->key == *static_cast<const uint64_t *>(userp);
}

struct Tables {
    std::vector<Item> items;
    zht ht{};
    std::unordered_map<uint64_t, Item *, MixHash> map;
    std::shared_mutex map_lock;

    Tables() : items(kEntries)
    {
        zht_init(&ht, kEntries, ZHT_MODE_AUTO_RESIZE);
        map.reserve(kEntries);
        for (uint64_t i = 0; i < kEntries; i++) {
            items[i] = Item{i, i * 3};
            zht_insert(&ht, &items[i], uint32_t(mix(i)));
            map.emplace(i, &items[i]);
        }
    }
};

// Built once and kept for the whole run.
Tables &tables()
{
    static Tables *t = new Tables;
    return *t;
}

// Benchmark threads other than the main one (which is registered from the
// start) register with RCU for the length of a run.
class RcuThread {
public:
    RcuThread() : own_(zyva_get_thread_id() != getpid())
    {
        if (own_) {
            rcu_register_thread();
        }
    }
    ~RcuThread()
    {
        if (own_) {
            rcu_unregister_thread();
        }
    }
    RcuThread(const RcuThread &) = delete;
    RcuThread &operator=(const RcuThread &) = delete;

private:
    bool own_;
};

// Per-thread random keys.
struct KeyStream {
    uint64_t state;
    explicit KeyStream(int thread) : state(0x9e3779b97f4a7c15ULL * uint64_t(thread + 1)) {}
    uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state & (kEntries - 1);
    }
};

void BM_zht_lookup_hit(benchmark::State &state)
{
    Tables &t = tables();
    RcuThread rcu;
    KeyStream keys(state.thread_index());
    for (auto _ : state) {
        uint64_t key = keys.next();
        void *p = zht_lookup(&t.ht, item_has_key, &key, uint32_t(mix(key)));
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_zht_lookup_hit)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// As the execution loop calls it: already inside a read-side section.
void BM_zht_lookup_hit_in_rcu_section(benchmark::State &state)
{
    Tables &t = tables();
    RcuThread rcu;
    KeyStream keys(state.thread_index());
    rcu_read_lock();
    for (auto _ : state) {
        uint64_t key = keys.next();
        void *p = zht_lookup(&t.ht, item_has_key, &key, uint32_t(mix(key)));
        benchmark::DoNotOptimize(p);
    }
    rcu_read_unlock();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_zht_lookup_hit_in_rcu_section)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

void BM_unordered_map_shared_mutex_lookup_hit(benchmark::State &state)
{
    Tables &t = tables();
    KeyStream keys(state.thread_index());
    for (auto _ : state) {
        uint64_t key = keys.next();
        Item *p;
        {
            std::shared_lock<std::shared_mutex> guard(t.map_lock);
            p = t.map.find(key)->second;
        }
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_unordered_map_shared_mutex_lookup_hit)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

} // namespace
