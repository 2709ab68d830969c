// Wake-up costs of an event-loop context.
//
// Round trips between this thread and a thread blocked in a wait: the floor
// is a raw eventfd + ppoll ping-pong; the context's round trip schedules a
// bottom half from this thread, the blocked aio_poll returns and runs it,
// and the bottom half answers through an eventfd.  aio_notify with nobody
// waiting must cost a barrier and a read: its loop reports the number of
// write system calls the process made meanwhile (from /proc/self/io).
#include "util/osdep.h"

#include "eventfd-ping-pong.h"

#include "block/aio.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>

#include "util/error.h"

namespace {

BENCHMARK(BM_eventfd_ppoll_ping_pong)->UseRealTime();

struct BhPong {
    int pong;
};

void BM_aio_bh_cross_thread_wakeup(benchmark::State &state)
{
    AioContext *ctx = aio_context_new(&error_abort);
    BhPong data{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    BottomHalf *bh = aio_bh_new(
        ctx, [](void *opaque) { kick_fd(static_cast<BhPong *>(opaque)->pong); }, &data);
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop) {
            aio_poll(ctx, true);
        }
    });
    for (auto _ : state) {
        bh_schedule(bh);
        wait_fd(data.pong);
    }
    stop = true;
    bh_schedule(bh);
    poller.join();
    bh_delete(bh);
    aio_context_unref(ctx);
    close(data.pong);
}
BENCHMARK(BM_aio_bh_cross_thread_wakeup)->UseRealTime();

int64_t write_syscalls()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value;
    while (io >> key >> value) {
        if (key == "syscw:") {
            return value;
        }
    }
    return -1;
}

void BM_aio_notify_no_waiter(benchmark::State &state)
{
    AioContext *ctx = aio_context_new(&error_abort);
    int64_t before = write_syscalls();
    for (auto _ : state) {
        aio_notify(ctx);
    }
    state.counters["write_syscalls"] = double(write_syscalls() - before);
    state.counters["signalled"] = event_notifier_test_and_clear(&ctx->notifier);
    aio_context_unref(ctx);
}
BENCHMARK(BM_aio_notify_no_waiter);

// The floor of aio_notify without a waiter: a full barrier and a load.
void BM_seq_cst_fence_and_load(benchmark::State &state)
{
    std::atomic<uint32_t> word{0};
    for (auto _ : state) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        benchmark::DoNotOptimize(word.load(std::memory_order_relaxed));
    }
}
BENCHMARK(BM_seq_cst_fence_and_load);

void BM_bh_schedule_already_scheduled(benchmark::State &state)
{
    AioContext *ctx = aio_context_new(&error_abort);
    BottomHalf *bh = aio_bh_new(
        ctx, [](void *) {}, nullptr);
    bh_schedule(bh);
    for (auto _ : state) {
        bh_schedule(bh);
    }
    bh_delete(bh);
    aio_poll(ctx, false);
    aio_context_unref(ctx);
}
BENCHMARK(BM_bh_schedule_already_scheduled);

} // namespace
