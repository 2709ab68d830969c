// Rebuilding the page maps: 200 regions spread over 5 address spaces, the
// cost of one map change that renders every view and builds its page map
// again; and a lookup through a built map.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <string>

#include "exec/phys-dispatch.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace {

uint64_t dev_read(void *opaque, hwaddr addr, unsigned size)
{
    return 0;
}

void dev_write(void *opaque, hwaddr addr, uint64_t data, unsigned size) {}

const MemoryRegionOps dev_ops = {
    .read = dev_read,
    .write = dev_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

constexpr int SPACES = 5;
constexpr int REGIONS_PER_SPACE = 40;

struct Machine {
    MemoryRegion roots[SPACES];
    MemoryRegion leaves[SPACES][REGIONS_PER_SPACE];
    AddressSpace spaces[SPACES];
};

// Each space has RAM, page-sized device windows and small registers that
// share pages, so the maps have leaves at several levels and subpages.
Machine *machine()
{
    static Machine *m = [] {
        module_call_init(MODULE_INIT_ZOM);
        io_mem_init();
        auto *mach = static_cast<Machine *>(g_malloc0(sizeof(Machine)));
        zyva_mutex_lock_iothread();
        for (int s = 0; s < SPACES; s++) {
            std::string root = "root" + std::to_string(s);
            memory_region_init(&mach->roots[s], nullptr, root.c_str(), UINT64_MAX);
            for (int i = 0; i < REGIONS_PER_SPACE; i++) {
                MemoryRegion *mr = &mach->leaves[s][i];
                std::string name = root + "-" + std::to_string(i);
                hwaddr addr;
                if (i == 0) {
                    memory_region_init_ram_nomigrate(mr, nullptr, name.c_str(), 64 << 20,
                                                     &error_abort);
                    addr = 0;
                } else if (i % 2) {
                    memory_region_init_io(mr, nullptr, &dev_ops, nullptr, name.c_str(), 0x1000 * i);
                    addr = 0xf0000000 + 0x100000 * i;
                } else {
                    memory_region_init_io(mr, nullptr, &dev_ops, nullptr, name.c_str(), 0x40);
                    addr = 0xfe000000 + 0x100 * i;
                }
                memory_region_add_subregion(&mach->roots[s], addr, mr);
            }
            address_space_init(&mach->spaces[s], &mach->roots[s], root.c_str());
        }
        zyva_mutex_unlock_iothread();
        return mach;
    }();
    return m;
}

void BM_PageMapRebuild200Regions5Spaces(benchmark::State &state)
{
    Machine *m = machine();
    for (auto _ : state) {
        // Released between rebuilds so that the old views can be freed.
        zyva_mutex_lock_iothread();
        memory_region_transaction_begin();
        memory_region_mark_map_changed();
        memory_region_transaction_commit();
        zyva_mutex_unlock_iothread();
    }
    PhysDispatch *d = address_space_to_flatview(&m->spaces[0])->dispatch;
    state.counters["sections"] = d->sections_nb;
    state.counters["nodes"] = d->nodes_nb;
}
BENCHMARK(BM_PageMapRebuild200Regions5Spaces)->Unit(benchmark::kMicrosecond);

void BM_PageMapLookup(benchmark::State &state)
{
    Machine *m = machine();
    rcu_read_lock();
    PhysDispatch *d = address_space_to_flatview(&m->spaces[0])->dispatch;
    hwaddr addrs[4] = {0x123456, 0xf0300010, 0xfe000210, 0x3ff0000};
    unsigned i = 0;
    for (auto _ : state) {
        // Alternating addresses miss the one-entry hint every time.
        benchmark::DoNotOptimize(dispatch_lookup_section(d, addrs[i++ & 3], true));
    }
    rcu_read_unlock();
}
BENCHMARK(BM_PageMapLookup);

} // namespace
