// Cost of coroutine switches: one enter plus the yield back (target under
// 50 ns), one pooled create plus its termination (target under 100 ns), and
// an uncontended CoMutex lock and unlock inside a coroutine.
#include "util/osdep.h"

#include "util/coroutine.h"

#include <benchmark/benchmark.h>

#include "block/aio.h"
#include "util/coroutine-lock.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

// Every coroutine here runs in the main loop's context, the current one of
// a thread that runs no I/O thread.
struct BenchContext {
    BenchContext()
    {
        if (!zyva_get_aio_context()) {
            zyva_init_main_loop(&error_abort);
        }
        ctx = zyva_get_aio_context();
    }
    AioContext *ctx;
};

void yield_forever(void *opaque)
{
    auto *stop = static_cast<bool *>(opaque);
    while (!*stop) {
        zyva_coroutine_yield();
    }
}

void BM_coroutine_enter_yield(benchmark::State &state)
{
    BenchContext bc;
    bool stop = false;
    Coroutine *co = zyva_coroutine_create(yield_forever, &stop);
    for (auto _ : state) {
        zyva_coroutine_enter(co);
    }
    stop = true;
    zyva_coroutine_enter(co);
}
BENCHMARK(BM_coroutine_enter_yield);

void end_at_once(void *opaque)
{
}

void BM_coroutine_create_terminate(benchmark::State &state)
{
    BenchContext bc;
    // Warm the pools so the loop measures reuse, not fiber creation.
    zyva_coroutine_enter(zyva_coroutine_create(end_at_once, nullptr));
    for (auto _ : state) {
        zyva_coroutine_enter(zyva_coroutine_create(end_at_once, nullptr));
    }
}
BENCHMARK(BM_coroutine_create_terminate);

struct MutexLoop {
    benchmark::State *state;
    CoMutex mutex;
};

void lock_unlock_loop(void *opaque)
{
    auto *m = static_cast<MutexLoop *>(opaque);
    for (auto _ : *m->state) {
        zyva_co_mutex_lock(&m->mutex);
        zyva_co_mutex_unlock(&m->mutex);
    }
}

void BM_co_mutex_uncontended(benchmark::State &state)
{
    BenchContext bc;
    MutexLoop m{&state, {}};
    zyva_co_mutex_init(&m.mutex);
    zyva_coroutine_enter(zyva_coroutine_create(lock_unlock_loop, &m));
}
BENCHMARK(BM_co_mutex_uncontended);

} // namespace
