// Guest reads of the speaker port 0x61 and of the 8254's channel 2 (port
// 0x42), and RDTSC, as a kernel's TSC calibration makes them, beside a
// loop of the same length whose first instruction is a plain register
// move, and beside the host's own monotonic clock read, in the same run.
// The guest runs in 32-bit protected mode on the x86 tests' machine with
// the board's 8254 and speaker port on its ISA bus, the guest clock
// running as in a started machine.
//
// Counters:
//   ns_per_pass           emulated time per pass of the loop (the measured
//                         instruction, dec ecx, jnz; the calibration poll
//                         is rdtsc and in al,0x61 together)
//   baseline_ns_per_pass  the register loop's time per pass, timed right
//                         after in the same run
//   ns_per_read           ns_per_pass - baseline_ns_per_pass: what the read
//                         itself costs
//   host_clock_ns         one host CLOCK_MONOTONIC read, timed in the same
//                         run
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "hw/audio/pcspk.h"
#include "hw/timer/i8254.h"
#include "sysemu/cpu-timers.h"
#include "target/i386/x86-fixture.h"
#include "util/main-loop.h"
#include "x86-guest-loop.h"
#include "xbox-pci-side.h"

namespace {

constexpr uint32_t CODE = 0x10000;
constexpr int ITERATIONS = 1 << 18;
constexpr int HOST_CLOCK_READS = 1 << 16;

// Channel 2 gated on, in mode 0 with a full count and LSB-then-MSB access,
// as the calibration programs it: mov al,1; out 0x61,al; mov al,0xb0;
// out 0x43,al; mov al,0xff; out 0x42,al; out 0x42,al.
const std::vector<uint8_t> PROGRAM_CHANNEL2 = {
    0xb0, 0x01, 0xe6, 0x61, 0xb0, 0xb0, 0xe6, 0x43, 0xb0, 0xff, 0xe6, 0x42, 0xe6, 0x42,
};

struct Loop {
    const char *name;
    std::vector<uint8_t> op;
};

// Each loop's first instruction is two bytes, like the baseline's.
const Loop port61 = {"in al,0x61", {0xe4, 0x61}};
const Loop port42 = {"in al,0x42", {0xe4, 0x42}};
const Loop tsc = {"rdtsc", {0x0f, 0x31}};
const Loop baseline = {"mov al,bl", {0x88, 0xd8}};
// One poll of the calibration: rdtsc; in al,0x61.
const Loop poll = {"rdtsc; in al,0x61", {0x0f, 0x31, 0xe4, 0x61}};

// The machine with the board's ISA bus, its 8254 and its speaker port.
X86Machine &machine()
{
    static X86Machine *m = [] {
        auto *mach = new X86Machine(4 << 20, "pentium3");
        zyva_mutex_lock_iothread();
        XboxPciBoard board = xbox_pci_side_init();
        pcspk_init(board.isa_bus, pit_init(board.isa_bus, 0x40, 0, nullptr));
        // The virtual clock runs, as after the machine started.
        cpu_enable_ticks();
        zyva_mutex_unlock_iothread();
        return mach;
    }();
    return *m;
}

void start_loop(X86Machine &m)
{
    m.enter_protected(CODE, 0);
    m.reg(1) = ITERATIONS;
}

void load_loop(X86Machine &m, const Loop &loop)
{
    m.load(CODE, x86_guest_loop::loop_code(PROGRAM_CHANNEL2, loop.op, x86_guest_loop::EXIT));
}

// The best of seven timed runs of loop, per pass, after one untimed run
// that translates it: the best run is the one the host disturbed least.
double best_pass_ns(X86Machine &m, const Loop &loop)
{
    load_loop(m, loop);
    x86_guest_loop::guest_run_ns(m, start_loop);
    double best = 1e300;
    for (int i = 0; i < 7; i++) {
        best = std::min(best, x86_guest_loop::guest_run_ns(m, start_loop));
    }
    return best / ITERATIONS;
}

double host_clock_ns()
{
    double best = 1e300;
    for (int i = 0; i < 3; i++) {
        auto t0 = std::chrono::steady_clock::now();
        timespec ts;
        for (int j = 0; j < HOST_CLOCK_READS; j++) {
            clock_gettime(CLOCK_MONOTONIC, &ts);
            benchmark::DoNotOptimize(ts);
        }
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    return best / HOST_CLOCK_READS;
}

void run_reads(benchmark::State &state, const Loop &loop)
{
    X86Machine &m = machine();
    load_loop(m, loop);
    if (!x86_guest_loop::run_each_iteration(state, m, start_loop)) {
        return;
    }
    state.counters["ns_per_pass"] = benchmark::Counter(
        double(state.iterations()) * ITERATIONS,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const double pass_ns = best_pass_ns(m, loop);
    const double baseline_ns = best_pass_ns(m, baseline);
    state.counters["baseline_ns_per_pass"] = baseline_ns;
    state.counters["ns_per_read"] = pass_ns - baseline_ns;
    state.counters["host_clock_ns"] = host_clock_ns();
    state.SetLabel(loop.name);
}

void BM_Port61Read(benchmark::State &state)
{
    run_reads(state, port61);
}
BENCHMARK(BM_Port61Read)->Unit(benchmark::kMillisecond);

void BM_Channel2Read(benchmark::State &state)
{
    run_reads(state, port42);
}
BENCHMARK(BM_Channel2Read)->Unit(benchmark::kMillisecond);

void BM_Rdtsc(benchmark::State &state)
{
    run_reads(state, tsc);
}
BENCHMARK(BM_Rdtsc)->Unit(benchmark::kMillisecond);

void BM_CalibrationPoll(benchmark::State &state)
{
    run_reads(state, poll);
}
BENCHMARK(BM_CalibrationPoll)->Unit(benchmark::kMillisecond);

void BM_RegisterBaseline(benchmark::State &state)
{
    run_reads(state, baseline);
}
BENCHMARK(BM_RegisterBaseline)->Unit(benchmark::kMillisecond);

} // namespace
