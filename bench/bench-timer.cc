// Timer lateness: how long after its expiry a timer's callback runs, for a
// timer of an event-loop context run by aio_poll and for a main-loop timer
// run by main_loop_wait, each re-armed 1 ms ahead on an otherwise idle
// loop.  The counters give the 50th and 99th percentile and the maximum in
// microseconds.  Argument 0 runs with the host's default timer slack (50 µs
// for ordinary threads on Linux), argument 1 with a slack of 1 ns, which is
// what the program asks for at start-up, as it raises the timer resolution.
#include "util/osdep.h"

#include "block/aio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <sys/prctl.h>

#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"

namespace {

struct Lateness {
    Timer *timer;
    int64_t expiry;
    std::vector<int64_t> samples;
    bool fired;
};

void lateness_cb(void *opaque)
{
    auto *l = static_cast<Lateness *>(opaque);
    int64_t now = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME);
    l->samples.push_back(now - l->expiry);
    l->fired = true;
}

// Sets the calling thread's timer slack for one benchmark run.
struct TimerSlack {
    explicit TimerSlack(const benchmark::State &state)
        : saved(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0))
    {
        if (state.range(0)) {
            prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        }
    }
    ~TimerSlack() { prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved), 0, 0, 0); }
    int saved;
};

void report(benchmark::State &state, std::vector<int64_t> &samples)
{
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    auto pct = [&](double p) {
        return double(samples[size_t(p * double(samples.size() - 1))]) / 1000.0;
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = double(samples.back()) / 1000.0;
}

// The floor: a bare ppoll that sleeps until a deadline 1 ms ahead.
void BM_ppoll_deadline_lateness(benchmark::State &state)
{
    TimerSlack slack(state);
    std::vector<int64_t> samples;
    for (auto _ : state) {
        int64_t expiry = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) + 1000000;
        int64_t now;
        while ((now = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME)) < expiry) {
            zyva_poll_ns(nullptr, 0, expiry - now);
        }
        samples.push_back(now - expiry);
    }
    report(state, samples);
}
BENCHMARK(BM_ppoll_deadline_lateness)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();

void BM_aio_timer_lateness(benchmark::State &state)
{
    TimerSlack slack(state);
    AioContext *ctx = aio_context_new(&error_abort);
    Lateness l{};
    l.timer = aio_timer_new(ctx, ZYVA_CLOCK_REALTIME, SCALE_NS, lateness_cb, &l);
    for (auto _ : state) {
        l.fired = false;
        int64_t expiry = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) + 1000000;
        l.expiry = expiry;
        timer_mod_ns(l.timer, expiry);
        while (!l.fired) {
            aio_poll(ctx, true);
        }
    }
    report(state, l.samples);
    timer_free(l.timer);
    aio_context_unref(ctx);
}
BENCHMARK(BM_aio_timer_lateness)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();

void BM_main_loop_timer_lateness(benchmark::State &state)
{
    TimerSlack slack(state);
    static bool ready = false;
    if (!ready) {
        zyva_init_main_loop(&error_abort);
        ready = true;
    }
    zyva_mutex_lock_iothread();
    Lateness l{};
    l.timer = timer_new_ns(ZYVA_CLOCK_REALTIME, lateness_cb, &l);
    for (auto _ : state) {
        l.fired = false;
        int64_t expiry = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) + 1000000;
        l.expiry = expiry;
        timer_mod_ns(l.timer, expiry);
        while (!l.fired) {
            main_loop_wait(false);
        }
    }
    report(state, l.samples);
    timer_free(l.timer);
    zyva_mutex_unlock_iothread();
}
BENCHMARK(BM_main_loop_timer_lateness)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();

} // namespace
