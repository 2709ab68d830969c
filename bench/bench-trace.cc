// Cost of a trace point whose event is off: with nothing traced at all (the
// usual case), and while some other event is on.
#include "util/osdep.h"

#include <memory>

#include <benchmark/benchmark.h>

#include "hw/core/cpu.h"
#include "trace/control.h"
#include "trace/trace-root.h"
#include "trace/trace-util.h"
#include "util/module.h"

namespace {

void register_events_once()
{
    static bool done;
    if (!done) {
        module_call_init(MODULE_INIT_TRACE);
        done = true;
    }
}

void BM_DisabledNothingTraced(benchmark::State &state)
{
    register_events_once();
    size_t size = 4096;
    for (auto _ : state) {
        benchmark::DoNotOptimize(size);
        trace_zyva_memalign(4096, size, &size);
    }
}
BENCHMARK(BM_DisabledNothingTraced);

void BM_DisabledOtherEventOn(benchmark::State &state)
{
    register_events_once();
    // Another event on: the trace point also reads its own counter.
    trace_event_switch(&TRACE_ZYVA_VFREE_EV, true);
    size_t size = 4096;
    for (auto _ : state) {
        benchmark::DoNotOptimize(size);
        trace_zyva_memalign(4096, size, &size);
    }
    trace_event_switch(&TRACE_ZYVA_VFREE_EV, false);
}
BENCHMARK(BM_DisabledOtherEventOn);

void BM_DisabledPerVcpu(benchmark::State &state)
{
    register_events_once();
    auto cpu = std::make_unique<CPUState>();
    uint64_t vaddr = 0x1000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vaddr);
        trace_guest_mem_before_exec(cpu.get(), vaddr, 2);
    }
}
BENCHMARK(BM_DisabledPerVcpu);

} // namespace
