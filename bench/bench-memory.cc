// The region access dispatch of a device register, and the cost of a
// batch of nested map changes, which must rebuild the map exactly once.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include "exec/memory.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace {

uint32_t reg_value = 0x12345678;

uint64_t reg_read(void *opaque, hwaddr addr, unsigned size)
{
    return reg_value;
}

void reg_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    reg_value = (uint32_t)data;
}

const MemoryRegionOps reg_ops = {
    .read = reg_read,
    .write = reg_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void setup_once()
{
    static bool done = [] {
        module_call_init(MODULE_INIT_ZOM);
        return true;
    }();
    (void)done;
}

MemoryRegion *device_region()
{
    static MemoryRegion *mr = [] {
        setup_once();
        auto *r = g_new0(MemoryRegion, 1);
        memory_region_init_io(r, nullptr, &reg_ops, nullptr, "bench-reg", 0x1000);
        return r;
    }();
    return mr;
}

void BM_MmioDispatchRead4(benchmark::State &state)
{
    MemoryRegion *mr = device_region();
    uint64_t value;
    for (auto _ : state) {
        memory_region_dispatch_read(mr, 0x10, &value, 4, MEMTXATTRS_UNSPECIFIED);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_MmioDispatchRead4);

void BM_MmioDispatchWrite4(benchmark::State &state)
{
    MemoryRegion *mr = device_region();
    uint64_t value = 0;
    for (auto _ : state) {
        memory_region_dispatch_write(mr, 0x10, value++, 4, MEMTXATTRS_UNSPECIFIED);
    }
}
BENCHMARK(BM_MmioDispatchWrite4);

int rebuilds;

// Ten nested transactions, each toggling one of 50 mapped regions: the
// counter reports the rebuilds per batch, which must be exactly 1.
void BM_TenNestedTransactions(benchmark::State &state)
{
    setup_once();
    zyva_mutex_lock_iothread();
    auto *root = g_new0(MemoryRegion, 1);
    memory_region_init(root, nullptr, "bench-root", UINT64_MAX);
    MemoryRegion *regions = g_new0(MemoryRegion, 50);
    for (int i = 0; i < 50; i++) {
        memory_region_init_io(&regions[i], nullptr, &reg_ops, nullptr, "bench-dev", 0x1000);
        memory_region_add_subregion(root, (hwaddr)i * 0x2000, &regions[i]);
    }
    auto *as = g_new0(AddressSpace, 1);
    address_space_init(as, root, "bench");
    MemoryListener counter = {};
    counter.begin = [](MemoryListener *) { rebuilds++; };
    memory_listener_register(&counter, as);
    rebuilds = 0;

    int next = 0;
    for (auto _ : state) {
        if ((next & 0x3ff) == 0) {
            // Let the RCU thread free the replaced views: it needs the
            // big lock.
            state.PauseTiming();
            zyva_mutex_unlock_iothread();
            g_usleep(2000);
            zyva_mutex_lock_iothread();
            state.ResumeTiming();
        }
        for (int i = 0; i < 10; i++) {
            memory_region_transaction_begin();
            MemoryRegion *mr = &regions[next++ % 50];
            memory_region_set_enabled(mr, !mr->enabled);
        }
        for (int i = 0; i < 10; i++) {
            memory_region_transaction_commit();
        }
    }
    state.counters["rebuilds_per_batch"] =
        benchmark::Counter((double)rebuilds / (double)state.iterations());

    memory_listener_unregister(&counter);
    address_space_destroy(as);
    zyva_mutex_unlock_iothread();
}
BENCHMARK(BM_TenNestedTransactions);

} // namespace
