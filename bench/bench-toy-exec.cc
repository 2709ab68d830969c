// The execution machinery on toy programs: a loop of chained blocks against
// the same loop run natively (time per guest instruction), the two block
// lookups of the execution loop (jump cache, hash table), and translation
// time per guest instruction.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include "accel/toy/toy-asm.h"
#include "accel/toy/toy-machine.h"
#include "exec/cpu-exec.h"
#include "exec/exec-all.h"
#include "util/main-loop.h"

namespace {

constexpr uint32_t CODE = 0x1000;
constexpr int LOOP_INSNS = 4;

// r3 counts down; r1 and r2 carry a dependency chain, as the native loop.
std::vector<uint32_t> loop_program(int iterations)
{
    ToyAsm a(CODE);
    a.li32(3, uint32_t(iterations));
    a.label("loop");
    a.emit(TOY_ADDI, 1, 1, 1);
    a.emit(TOY_ADD, 2, 2, 1);
    a.emit(TOY_ADDI, 3, 3, -1);
    a.branch(TOY_BNE, 3, 0, "loop");
    a.emit(TOY_HLT);
    return a.words();
}

ToyMachine &machine()
{
    static ToyMachine *m = new ToyMachine();
    return *m;
}

void BM_ToyChainedLoop(benchmark::State &state)
{
    const int iterations = int(state.range(0));
    ToyMachine &m = machine();
    m.load(CODE, loop_program(iterations));
    for (auto _ : state) {
        m.env()->pc = CODE;
        m.env()->regs[1] = m.env()->regs[2] = 0;
        if (m.run() != EXCP_HLT) {
            state.SkipWithError("the program did not halt");
            break;
        }
        benchmark::DoNotOptimize(m.env()->regs[2]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * iterations * LOOP_INSNS);
    state.counters["ns_per_guest_insn"] = benchmark::Counter(
        double(state.iterations()) * iterations * LOOP_INSNS,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ToyChainedLoop)->Arg(1 << 20);

// The baseline: the same four operations per pass on the host.
void BM_NativeLoop(benchmark::State &state)
{
    const int iterations = int(state.range(0));
    for (auto _ : state) {
        uint32_t r1 = 0, r2 = 0;
        for (uint32_t r3 = uint32_t(iterations); r3 != 0; r3--) {
            r1 += 1;
            r2 += r1;
            benchmark::DoNotOptimize(r2);
        }
        benchmark::DoNotOptimize(r2);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * iterations * LOOP_INSNS);
    state.counters["ns_per_guest_insn"] = benchmark::Counter(
        double(state.iterations()) * iterations * LOOP_INSNS,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NativeLoop)->Arg(1 << 20);

void BM_JumpCacheLookup(benchmark::State &state)
{
    ToyMachine &m = machine();
    m.load(CODE, loop_program(2));
    m.env()->pc = CODE;
    m.run();
    CPUState *cpu = m.cpu();
    // The loop block (taken branch) is in the jump cache now.
    m.env()->pc = CODE + 8;
    for (auto _ : state) {
        uint32_t pc, cs_base, flags;
        TranslationBlock *tb = tb_lookup_cpu_state(cpu, &pc, &cs_base, &flags, curr_cflags());
        if (tb == nullptr) {
            state.SkipWithError("no block");
            break;
        }
        benchmark::DoNotOptimize(tb);
    }
}
BENCHMARK(BM_JumpCacheLookup);

void BM_HashLookup(benchmark::State &state)
{
    ToyMachine &m = machine();
    m.load(CODE, loop_program(2));
    m.env()->pc = CODE;
    m.run();
    CPUState *cpu = m.cpu();
    for (auto _ : state) {
        TranslationBlock *tb = tb_htable_lookup(cpu, CODE + 8, 0, 0, curr_cflags());
        if (tb == nullptr) {
            state.SkipWithError("no block");
            break;
        }
        benchmark::DoNotOptimize(tb);
    }
}
BENCHMARK(BM_HashLookup);

// Blocks of 64 instructions translated again and again as one-shot
// blocks; the code buffer is emptied outside the timing.
void BM_TranslatePerGuestInsn(benchmark::State &state)
{
    constexpr int N = 64;
    ToyMachine &m = machine();
    ToyAsm a(CODE);
    for (int i = 0; i < N / 4; i++) {
        a.emit(TOY_ADDI, 1, 1, 1);
        a.emit(TOY_ADD, 2, 2, 1);
        a.emit(TOY_LD, 4, 0, 0x4000);
        a.emit(TOY_ST, 2, 0, 0x4004);
    }
    a.emit(TOY_HLT);
    m.load(CODE, a.words());
    CPUState *cpu = m.cpu();
    int n = 0;
    for (auto _ : state) {
        if (++n % 16 == 0) {
            state.PauseTiming();
            tb_flush(cpu);
            zyva_mutex_lock_iothread();
            process_queued_cpu_work(cpu);
            zyva_mutex_unlock_iothread();
            state.ResumeTiming();
        }
        tb_lock();
        TranslationBlock *tb = tb_gen_code(cpu, CODE, 0, 0, curr_cflags() | CF_NOCACHE | N);
        tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
        tb_remove(tb);
        tb_unlock();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * N);
    state.counters["ns_per_guest_insn"] = benchmark::Counter(
        double(state.iterations()) * N, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TranslatePerGuestInsn);

} // namespace
