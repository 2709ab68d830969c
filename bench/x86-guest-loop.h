// The scaffolding of the x86 guest loop benchmarks: the guest loop's code,
// its timed runs on the x86 tests' machine, the native loop's best time for
// the baseline measured in the same run, and the counters they report.
#pragma once

#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ratio>
#include <vector>

#include "exec/exec-all.h"
#include "host-block-path.h"
#include "target/i386/x86-fixture.h"

namespace x86_guest_loop {

// prologue; loop: op; dec ecx; jnz loop; epilogue.  The loop starts at
// offset prologue.size().
inline std::vector<uint8_t> loop_code(const std::vector<uint8_t> &prologue,
                                      const std::vector<uint8_t> &op,
                                      const std::vector<uint8_t> &epilogue)
{
    std::vector<uint8_t> code = prologue;
    code.insert(code.end(), op.begin(), op.end());
    code.push_back(0x49);
    code.push_back(0x75);
    code.push_back(uint8_t(-int(op.size() + 3)));
    code.insert(code.end(), epilogue.begin(), epilogue.end());
    return code;
}

// mov al,0; out 0xf4,al; hlt: the exit port with status 0.
inline const std::vector<uint8_t> EXIT = {0xb0, 0x00, 0xe6, 0xf4, 0xf4};

// Runs the guest from start(m) to its exit on every iteration of state.
// False, with the error set on state, when a run did not reach the exit.
template <class Start>
bool run_each_iteration(benchmark::State &state, X86Machine &m, Start start)
{
    for (auto _ : state) {
        start(m);
        X86RunResult r = m.run(1000000, 60000);
        if (r.stop != X86Stop::Exit) {
            state.SkipWithError("the guest loop did not reach its exit");
            return false;
        }
        benchmark::DoNotOptimize(m.reg(2));
    }
    return true;
}

// Items processed and ns_per_guest_insn for guest_insns_per_iteration
// guest instructions run in each iteration of state.
inline void count_guest_insns(benchmark::State &state, double guest_insns_per_iteration)
{
    const double guest_insns = double(state.iterations()) * guest_insns_per_iteration;
    state.SetItemsProcessed(int64_t(guest_insns));
    state.counters["ns_per_guest_insn"] =
        benchmark::Counter(guest_insns, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The best time of five calls of native(), in ns.
template <class Native> double native_best_ns(Native native)
{
    double best = 1e300;
    for (int i = 0; i < 5; i++) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(native());
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    return best;
}

// The time of one guest run from start(m), in ns.
template <class Start> double guest_run_ns(X86Machine &m, Start start)
{
    auto t0 = std::chrono::steady_clock::now();
    start(m);
    m.run(1000000, 60000);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

// The best time of five guest runs from start(m), in ns: the statistic the
// native loop's time takes, so that load skews neither side of the ratio.
template <class Start> double guest_best_ns(X86Machine &m, Start start)
{
    double best = 1e300;
    for (int i = 0; i < 5; i++) {
        best = std::min(best, guest_run_ns(m, start));
    }
    return best;
}

// native_ns_per_insn and native_speed_ratio from the two loops' times per
// instruction.
inline void count_native_speed(benchmark::State &state, double native_ns, double emu_ns)
{
    state.counters["native_ns_per_insn"] = native_ns;
    state.counters["native_speed_ratio"] = native_ns / emu_ns;
}

// The translated block offset bytes past the place start(m) puts the CPU
// at, or null when there is none.
template <class Start>
TranslationBlock *loop_block(X86Machine &m, Start start, uint32_t offset = 0)
{
    start(m);
    uint32_t pc, cs_base, flags;
    cpu_get_tb_cpu_state(m.cs(), &pc, &cs_base, &flags);
    return tb_htable_lookup(m.cs(), pc + offset, cs_base, flags, curr_cflags());
}

// host_insns_per_guest_insn of the loop block tb, whose pass runs
// guest_insns guest instructions.
inline void count_loop_path(benchmark::State &state, const TranslationBlock *tb, int guest_insns)
{
    const auto *host = static_cast<const uint8_t *>(tb->tc.ptr);
    state.counters["host_insns_per_guest_insn"] =
        double(host_block_path::loop_path_insns(host, tb->tc.size)) / double(guest_insns);
}

} // namespace x86_guest_loop
