// SSE guest loops through the translator against the same loops run
// natively, in the same run: scalar add, multiply, divide and square root in
// single precision (ADDSS, MULSS, DIVSS, SQRTSS) and double precision (ADDSD,
// MULSD, DIVSD, SQRTSD), in 32-bit protected mode with CR4.OSFXSR set, on
// the x86 tests' machine.  One pass is the operation on XMM0 and XMM1, DEC
// ECX and JNZ.
//
// Counters:
//   ns_per_guest_insn          emulated time per guest instruction
//   native_ns_per_insn         the native loop's time per instruction
//   native_speed_ratio         native time / emulated time (1 = native speed)
//   host_insns_per_guest_insn  host instructions of the loop block's pass
//                              per guest instruction (helper calls count as
//                              one: the helpers' own instructions are not
//                              seen by the block)
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "exec/exec-all.h"
#include "target/i386/x86-fixture.h"
#include "host-block-path.h"

namespace {

constexpr uint32_t CODE = 0x10000;
constexpr uint32_t OPERAND = 0x100000;
constexpr int ITERATIONS = 1 << 18;
constexpr int LOOP_INSNS = 3;
// movups xmm0, [esi]; movups xmm1, [esi]
constexpr uint32_t PROLOGUE = 6;

// prologue; loop: <op> xmm0, xmm1; dec ecx; jnz loop; exit.
std::vector<uint8_t> guest_loop(std::vector<uint8_t> op)
{
    std::vector<uint8_t> code = {0x0f, 0x10, 0x06, 0x0f, 0x10, 0x0e};
    code.insert(code.end(), op.begin(), op.end());
    code.push_back(0x49);
    code.push_back(0x75);
    code.push_back(uint8_t(-int(op.size() + 3)));
    for (uint8_t b : {0xb0, 0x00, 0xe6, 0xf4, 0xf4}) {
        code.push_back(b);
    }
    return code;
}

// A model with SSE2, for the double-precision forms.
X86Machine &machine()
{
    static X86Machine *m = new X86Machine(4 << 20, "EPYC");
    return *m;
}

struct SseLoop {
    std::vector<uint8_t> op;
    double (*native)(const void *operand);
};

// The loops natively: the same instructions, the same operand.
#define NATIVE_LOOP(name, insn)                                                      \
    double name(const void *operand)                                                 \
    {                                                                                \
        double out;                                                                  \
        uint32_t n = ITERATIONS;                                                     \
        asm volatile("movups (%[op]), %%xmm0\n\tmovups (%[op]), %%xmm1\n\t"         \
                     "1: " insn " %%xmm1, %%xmm0\n\t"                                 \
                     "decl %[n]\n\t"                                                 \
                     "jnz 1b\n\t"                                                    \
                     "movsd %%xmm0, %[out]"                                          \
                     : [out] "=m"(out), [n] "+r"(n)                                  \
                     : [op] "r"(operand)                                             \
                     : "xmm0", "xmm1", "cc", "memory");                              \
        return out;                                                                  \
    }
NATIVE_LOOP(native_addss, "addss")
NATIVE_LOOP(native_addsd, "addsd")
NATIVE_LOOP(native_mulss, "mulss")
NATIVE_LOOP(native_mulsd, "mulsd")
NATIVE_LOOP(native_divss, "divss")
NATIVE_LOOP(native_divsd, "divsd")
NATIVE_LOOP(native_sqrtss, "sqrtss")
NATIVE_LOOP(native_sqrtsd, "sqrtsd")
#undef NATIVE_LOOP

// Near 1 in both formats, so that no loop overflows or underflows.
alignas(16) const uint64_t kOperand[2] = {0x3ff0000000000001, 0x3f8000013f800001};

void start_loop(X86Machine &m)
{
    m.enter_protected(CODE, 0);
    cpu_x86_update_cr4(m.env(), m.env()->cr[4] | X86_CR4_OSFXSR);
    m.reg(R_ECX) = ITERATIONS;
    m.reg(R_ESI) = OPERAND;
    uint8_t op[16];
    memcpy(op, kOperand, sizeof(op));
    m.load(OPERAND, op);
}

void run_sse_loop(benchmark::State &state, const SseLoop &loop)
{
    X86Machine &m = machine();
    const std::vector<uint8_t> code = guest_loop(loop.op);
    m.load(CODE, code);
    for (auto _ : state) {
        start_loop(m);
        X86RunResult r = m.run(1000000, 60000);
        if (r.stop != X86Stop::Exit) {
            state.SkipWithError("the guest loop did not reach its exit");
            return;
        }
    }
    const double guest_insns = double(state.iterations()) * ITERATIONS * LOOP_INSNS;
    state.SetItemsProcessed(int64_t(guest_insns));
    state.counters["ns_per_guest_insn"] =
        benchmark::Counter(guest_insns, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);

    double native_best = 1e300;
    for (int i = 0; i < 5; i++) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(loop.native(kOperand));
        auto t1 = std::chrono::steady_clock::now();
        native_best = std::min(native_best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    const double native_ns = native_best / (double(ITERATIONS) * LOOP_INSNS);
    auto t0 = std::chrono::steady_clock::now();
    start_loop(m);
    m.run(1000000, 60000);
    auto t1 = std::chrono::steady_clock::now();
    const double emu_ns =
        std::chrono::duration<double, std::nano>(t1 - t0).count() / (double(ITERATIONS) * LOOP_INSNS);
    state.counters["native_ns_per_insn"] = native_ns;
    state.counters["native_speed_ratio"] = native_ns / emu_ns;

    // The loop's block starts after the two set-up loads.
    start_loop(m);
    uint32_t pc, cs_base, flags;
    cpu_get_tb_cpu_state(m.cs(), &pc, &cs_base, &flags);
    if (TranslationBlock *tb =
            tb_htable_lookup(m.cs(), pc + PROLOGUE, cs_base, flags, curr_cflags())) {
        const auto *host = static_cast<const uint8_t *>(tb->tc.ptr);
        state.counters["host_insns_per_guest_insn"] =
            double(host_block_path::loop_path_insns(host, tb->tc.size)) / LOOP_INSNS;
    }
}

// The operations, F3 (single) or F2 (double) 0F op /r with xmm0, xmm1.
const SseLoop kAddSingle = {{0xf3, 0x0f, 0x58, 0xc1}, native_addss};
const SseLoop kAddDouble = {{0xf2, 0x0f, 0x58, 0xc1}, native_addsd};
const SseLoop kMulSingle = {{0xf3, 0x0f, 0x59, 0xc1}, native_mulss};
const SseLoop kMulDouble = {{0xf2, 0x0f, 0x59, 0xc1}, native_mulsd};
const SseLoop kDivSingle = {{0xf3, 0x0f, 0x5e, 0xc1}, native_divss};
const SseLoop kDivDouble = {{0xf2, 0x0f, 0x5e, 0xc1}, native_divsd};
const SseLoop kSqrtSingle = {{0xf3, 0x0f, 0x51, 0xc1}, native_sqrtss};
const SseLoop kSqrtDouble = {{0xf2, 0x0f, 0x51, 0xc1}, native_sqrtsd};

void BM_SseAddSingle(benchmark::State &s) { run_sse_loop(s, kAddSingle); }
void BM_SseAddDouble(benchmark::State &s) { run_sse_loop(s, kAddDouble); }
void BM_SseMulSingle(benchmark::State &s) { run_sse_loop(s, kMulSingle); }
void BM_SseMulDouble(benchmark::State &s) { run_sse_loop(s, kMulDouble); }
void BM_SseDivSingle(benchmark::State &s) { run_sse_loop(s, kDivSingle); }
void BM_SseDivDouble(benchmark::State &s) { run_sse_loop(s, kDivDouble); }
void BM_SseSqrtSingle(benchmark::State &s) { run_sse_loop(s, kSqrtSingle); }
void BM_SseSqrtDouble(benchmark::State &s) { run_sse_loop(s, kSqrtDouble); }
BENCHMARK(BM_SseAddSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseAddDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseMulSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseMulDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseDivSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseDivDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseSqrtSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseSqrtDouble)->Unit(benchmark::kMillisecond);

} // namespace
