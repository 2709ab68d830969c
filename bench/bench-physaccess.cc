// Physical access on its fast paths: a 32-bit load from RAM through an
// address space, and a 4 KiB buffer read from RAM, on both RCU read sides,
// against the memcpy that it amounts to.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/rcu.h"

namespace {

constexpr uint64_t RAM_SIZE = 16 * 1024 * 1024;

struct Setup {
    MemoryRegion root;
    MemoryRegion ram;
    AddressSpace as;
};

Setup *setup()
{
    static Setup *s = [] {
        module_call_init(MODULE_INIT_ZOM);
        auto *s = new Setup();
        zyva_mutex_lock_iothread();
        exec_memory_init();
        memory_region_init(&s->root, nullptr, "bench-root", UINT64_MAX);
        memory_region_init_ram_nomigrate(&s->ram, nullptr, "bench-ram", RAM_SIZE, &error_abort);
        memory_region_add_subregion(&s->root, 0x100000, &s->ram);
        address_space_init(&s->as, &s->root, "bench");
        zyva_mutex_unlock_iothread();
        memset(memory_region_get_ram_ptr(&s->ram), 0x5a, RAM_SIZE);
        return s;
    }();
    return s;
}

void BM_AddressSpaceLdlRam(benchmark::State &state)
{
    Setup *s = setup();
    hwaddr addr = 0x100000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(address_space_ldl(&s->as, addr, MEMTXATTRS_UNSPECIFIED, nullptr));
        // Walk a 64 KiB window: hot in the cache, several pages.
        addr = 0x100000 + ((addr + 68) & 0xfffc);
    }
}
BENCHMARK(BM_AddressSpaceLdlRam);

void physical_read_4k(benchmark::State &state)
{
    Setup *s = setup();
    alignas(64) static uint8_t buf[4096];
    hwaddr page = 0;
    for (auto _ : state) {
        address_space_read_full(&s->as, 0x100000 + page, MEMTXATTRS_UNSPECIFIED, buf, sizeof(buf));
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
        page = (page + 4096) & 0x7fff;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

void BM_PhysicalRead4K(benchmark::State &state)
{
    physical_read_4k(state);
}
BENCHMARK(BM_PhysicalRead4K);

// The same with the read side forced onto the full fences of the fall-back
// used where the kernel has no process-wide barrier.
void BM_PhysicalRead4KFenced(benchmark::State &state)
{
    rcu_force_fences_for_testing(true);
    physical_read_4k(state);
    rcu_force_fences_for_testing(false);
}
BENCHMARK(BM_PhysicalRead4KFenced);

// The baseline: the same copies straight from host memory.
void BM_Memcpy4K(benchmark::State &state)
{
    Setup *s = setup();
    const auto *ram = static_cast<const uint8_t *>(memory_region_get_ram_ptr(&s->ram));
    alignas(64) static uint8_t buf[4096];
    size_t page = 0;
    for (auto _ : state) {
        memcpy(buf, ram + page, sizeof(buf));
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
        page = (page + 4096) & 0x7fff;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_Memcpy4K);

} // namespace
