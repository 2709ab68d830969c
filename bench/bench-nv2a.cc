// The NV2A's command path, each beside its baseline in the same run:
//   BM_PusherPut       words decoded per second through the USER put write
//                      (the pusher), beside BM_PlainWordLoop, a loop that
//                      copies the same words into 16-byte records;
//   BM_PullerMethods   methods per second through the puller into the 3D
//                      class (method 0x1800, which stores nothing),
//                      beside BM_PlainListWalk over a list of as many
//                      records;
//   BM_PgraphReadBusy  a vCPU's PGRAPH register read while the puller runs
//                      a batch, beside BM_PgraphReadIdle with the puller
//                      idle.
// The GPU is the real one on the board's AGP bus with 64 MiB of guest RAM
// and the EGL context on llvmpipe with a fixed thread count.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/xbox/nv2a/nv2a-int.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "nv2a-bench-device.h"
#include "xbox-pci-side.h"
#include "zom/object.h"

namespace {

constexpr uint64_t RAM_SIZE = 64 << 20;
constexpr uint32_t PB_BASE = 0x100000;
constexpr hwaddr PB_INST = 0x10;
constexpr hwaddr KELVIN_INST = 0x1000;
constexpr uint32_t H_KELVIN = 0x11;
// Words of one push: headers of 2047 data words, below the queue limit.
constexpr int WORDS = 16384;

uint32_t nonincr(unsigned subch, uint32_t method, unsigned count)
{
    return 0x40000000 | (count << 18) | (subch << 13) | method;
}

void ramin32(NV2AState *d, hwaddr a, uint32_t v)
{
    memcpy(d->ramin_host + a, &v, 4);
}

struct Gpu {
    NV2AState *d;
    std::vector<uint32_t> words;
};

void pfifo(NV2AState *d, hwaddr off, uint32_t v)
{
    pfifo_block_write(d, off, v, 4);
}

// The GPU with channel 0 ready: the push buffer's DMA object, a 3D
// object bound on subchannel 1, pulling on.
Gpu &gpu()
{
    static Gpu *g = [] {
        auto *s = new Gpu{nv2a_bench_device(RAM_SIZE), {}};
        NV2AState *d = s->d;

        ramin32(d, PB_INST, NV_DMA_IN_MEMORY_CLASS | (PB_BASE << 20));
        ramin32(d, PB_INST + 4, 0x00FFFFFF);
        ramin32(d, PB_INST + 8, PB_BASE & 0xFFFFF000);
        ramin32(d, KELVIN_INST, NV_KELVIN_PRIMITIVE);
        // Handle 0x11 on channel 0 of the 4 KiB table at 0: entry 0x11.
        ramin32(d, 0x11 * 8, H_KELVIN);
        ramin32(d, 0x11 * 8 + 4, 0x80000000 | (1 << 16) | (KELVIN_INST >> 4));
        pgraph_block_write(d, 0x144, 1 << 16, 4);
        pgraph_block_write(d, 0x148, 0, 4);
        pgraph_block_write(d, 0x720, 1, 4);
        pfifo(d, 0x504, 1);
        pfifo(d, 0x1204, 0x100);
        pfifo(d, 0x122C, PB_INST >> 4);
        pfifo(d, 0x1220, 1);
        pfifo(d, 0x1200, 1);
        pfifo(d, 0x1250, 1);

        // The bind, then the methods.
        auto *pb = d->guest_ram_host + PB_BASE;
        uint32_t bind[2] = {(1u << 18) | (1u << 13), H_KELVIN};
        memcpy(pb, bind, sizeof(bind));
        user_block_write(d, 0x40, sizeof(bind), 4);
        nv2a_bench_wait_pulled(d, 1);
        d->channel_pointers[0].get = d->channel_pointers[0].put = 0;
        while (int(s->words.size()) < WORDS) {
            s->words.push_back(nonincr(1, 0x1800, 2047));
            for (int i = 0; i < 2047 && int(s->words.size()) < WORDS; i++) {
                s->words.push_back(uint32_t(i));
            }
        }
        memcpy(pb, s->words.data(), s->words.size() * 4);
        zyva_mutex_unlock_iothread();
        return s;
    }();
    return *g;
}

// Pushes the words once (from get 0) and returns the data words queued.
uint64_t push_once(NV2AState *d)
{
    d->channel_pointers[0].get = 0;
    d->pfifo.cache1.method_count = 0;
    user_block_write(d, 0x40, 0, 4);
    user_block_write(d, 0x40, WORDS * 4, 4);
    return WORDS - (WORDS + 2047) / 2048;
}

void wait_pulled(NV2AState *d, uint64_t target)
{
    while (d->pfifo.cache1.pulled.load(std::memory_order_acquire) < target) {
        zyva_mutex_unlock_iothread();
        std::this_thread::yield();
        zyva_mutex_lock_iothread();
    }
}

void BM_PusherPut(benchmark::State &state)
{
    Gpu &g = gpu();
    zyva_mutex_lock_iothread();
    uint64_t words = 0;
    for (auto _ : state) {
        uint64_t before = g.d->pfifo.cache1.pulled.load();
        uint64_t n = push_once(g.d);
        words += WORDS;
        state.PauseTiming();
        wait_pulled(g.d, before + n);
        state.ResumeTiming();
    }
    zyva_mutex_unlock_iothread();
    state.counters["words_per_s"] =
        benchmark::Counter(double(words), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PusherPut)->UseRealTime();

struct Record {
    Record *next;
    uint32_t method;
    uint32_t parameter;
};

void BM_PlainWordLoop(benchmark::State &state)
{
    Gpu &g = gpu();
    std::vector<Record> out(WORDS);
    uint64_t words = 0;
    for (auto _ : state) {
        uint32_t method = 0, count = 0;
        size_t k = 0;
        for (uint32_t w : g.words) {
            if (count) {
                out[k++] = {nullptr, method, w};
                count--;
                continue;
            }
            method = w & 0x1FFC;
            count = (w >> 18) & 0x7FF;
        }
        benchmark::DoNotOptimize(out.data());
        words += WORDS;
    }
    state.counters["words_per_s"] =
        benchmark::Counter(double(words), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainWordLoop)->UseRealTime();

void BM_PullerMethods(benchmark::State &state)
{
    Gpu &g = gpu();
    zyva_mutex_lock_iothread();
    uint64_t methods = 0;
    for (auto _ : state) {
        // Pulling off while the queue fills, then timed from the enable.
        state.PauseTiming();
        pfifo(g.d, 0x1250, 0);
        uint64_t before = g.d->pfifo.cache1.pulled.load();
        uint64_t n = push_once(g.d);
        state.ResumeTiming();
        pfifo(g.d, 0x1250, 1);
        wait_pulled(g.d, before + n);
        methods += n;
    }
    zyva_mutex_unlock_iothread();
    state.counters["methods_per_s"] =
        benchmark::Counter(double(methods), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PullerMethods)->UseRealTime();

void BM_PlainListWalk(benchmark::State &state)
{
    std::vector<Record> list(WORDS);
    for (size_t i = 0; i + 1 < list.size(); i++) {
        list[i] = {&list[i + 1], 0x1800, uint32_t(i)};
    }
    uint64_t methods = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (Record *r = list.data(); r; r = r->next) {
            if (r->method >= 0x100) {
                sum += r->parameter;
            }
        }
        benchmark::DoNotOptimize(sum);
        methods += WORDS;
    }
    state.counters["methods_per_s"] =
        benchmark::Counter(double(methods), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainListWalk)->UseRealTime();

// One PGRAPH read, timed alone; with busy, right after a batch was handed
// to the puller.
void pgraph_read(benchmark::State &state, bool busy)
{
    Gpu &g = gpu();
    zyva_mutex_lock_iothread();
    double total_ns = 0;
    uint64_t reads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        uint64_t before = g.d->pfifo.cache1.pulled.load();
        uint64_t n = 0;
        if (busy) {
            pfifo(g.d, 0x1250, 0);
            n = push_once(g.d);
            pfifo(g.d, 0x1250, 1);
            // The puller has the batch once the queue is empty.
            while (pfifo_block_read(g.d, 0x1214, 4) != 0x10) {
            }
        }
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(pgraph_block_read(g.d, 0x1804, 4));
        auto t1 = std::chrono::steady_clock::now();
        total_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        reads++;
        wait_pulled(g.d, before + n);
        state.ResumeTiming();
    }
    zyva_mutex_unlock_iothread();
    state.counters["ns_per_read"] = total_ns / double(reads ? reads : 1);
}

void BM_PgraphReadBusy(benchmark::State &state)
{
    pgraph_read(state, true);
}
BENCHMARK(BM_PgraphReadBusy)->Iterations(200);

void BM_PgraphReadIdle(benchmark::State &state)
{
    pgraph_read(state, false);
}
BENCHMARK(BM_PgraphReadIdle)->Iterations(200);

} // namespace
