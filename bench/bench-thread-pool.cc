// The thread pool's hand-off: a request of a work function that does
// nothing, submitted from the main loop's thread and waited for with
// aio_poll (as blk-tool and the block layer's synchronous waits do) or with
// main-loop passes (as the program does), one at a time and sixteen at a
// time, beside its floor in the same run: an eventfd + ppoll ping-pong with
// a thread blocked in a wait (the two wake-ups each request needs when
// nobody spins).
#include "util/osdep.h"

#include "eventfd-ping-pong.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>

#include "block/aio.h"
#include "block/thread-pool.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

BENCHMARK(BM_eventfd_ppoll_ping_pong)->UseRealTime();

int nothing(void *)
{
    return 0;
}

void count_done(void *opaque, int)
{
    (*static_cast<int *>(opaque))++;
}

// The main loop, with the big lock held by this thread as the program's
// main thread holds it.
AioContext *main_context()
{
    static AioContext *ctx = [] {
        zyva_init_main_loop(&error_abort);
        zyva_mutex_lock_iothread();
        return zyva_get_aio_context();
    }();
    return ctx;
}

// range(0) requests submitted together, then all waited for with aio_poll
// or with main-loop passes.
void run_requests(benchmark::State &state, bool main_loop)
{
    AioContext *ctx = main_context();
    ZyvaThreadPool *pool = aio_get_thread_pool(ctx);
    const int n = int(state.range(0));
    for (auto _ : state) {
        int done = 0;
        for (int i = 0; i < n; i++) {
            thread_pool_submit_aio(pool, nothing, nullptr, count_done, &done);
        }
        while (done < n) {
            if (main_loop) {
                main_loop_wait(false);
            } else {
                aio_poll(ctx, true);
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void BM_thread_pool_requests(benchmark::State &state)
{
    run_requests(state, false);
}
BENCHMARK(BM_thread_pool_requests)->ArgName("together")->Arg(1)->Arg(16)->UseRealTime();

void BM_thread_pool_requests_main_loop(benchmark::State &state)
{
    run_requests(state, true);
}
BENCHMARK(BM_thread_pool_requests_main_loop)->ArgName("together")->Arg(1)->Arg(16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
