// x87 guest loops through the translator against the same loops run
// natively, in the same run: add, multiply, divide and square root, each in
// single precision (binary32 operands, precision control single) and double
// precision (binary64 operands, precision control double), in 32-bit
// protected mode on the x86 tests' machine.  One pass is the operation,
// DEC ECX and JNZ.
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
constexpr uint32_t CONTROL = 0x100100;
constexpr int ITERATIONS = 1 << 18;
constexpr int LOOP_INSNS = 3;

// fninit; fldcw [edi]; fld1; loop: <op>; dec ecx; jnz loop; exit.
std::vector<uint8_t> guest_loop(std::vector<uint8_t> op)
{
    std::vector<uint8_t> code = {0xdb, 0xe3, 0xd9, 0x2f, 0xd9, 0xe8};
    code.insert(code.end(), op.begin(), op.end());
    code.push_back(0x49);
    code.push_back(0x75);
    code.push_back(uint8_t(-int(op.size() + 3)));
    for (uint8_t b : {0xdb, 0xe3, 0xb0, 0x00, 0xe6, 0xf4, 0xf4}) {
        code.push_back(b);
    }
    return code;
}

X86Machine &machine()
{
    static X86Machine *m = new X86Machine(4 << 20, "pentium3");
    return *m;
}

struct FpuLoop {
    std::vector<uint8_t> op;
    bool single;
    double (*native)(const void *operand, uint16_t cw);
};

// The loops natively: the same instructions, the same operand.
#define NATIVE_LOOP(name, insn)                                                      \
    double name(const void *operand, uint16_t cw)                                    \
    {                                                                                \
        double out;                                                                  \
        uint32_t n = ITERATIONS;                                                     \
        asm volatile("fninit\n\tfldcw %[cw]\n\tfld1\n\t"                             \
                     "1: " insn "\n\t"                                               \
                     "decl %[n]\n\t"                                                 \
                     "jnz 1b\n\t"                                                    \
                     "fstpl %[out]\n\tfninit"                                        \
                     : [out] "=m"(out), [n] "+r"(n)                                  \
                     : [op] "r"(operand), [cw] "m"(cw)                               \
                     : "cc", "memory");                                              \
        return out;                                                                  \
    }
NATIVE_LOOP(native_fadds, "fadds (%[op])")
NATIVE_LOOP(native_faddl, "faddl (%[op])")
NATIVE_LOOP(native_fmuls, "fmuls (%[op])")
NATIVE_LOOP(native_fmull, "fmull (%[op])")
NATIVE_LOOP(native_fdivs, "fdivs (%[op])")
NATIVE_LOOP(native_fdivl, "fdivl (%[op])")
NATIVE_LOOP(native_fsqrt, "fsqrt")
#undef NATIVE_LOOP

const float kOperand32 = 1.0000001f;
const double kOperand64 = 1.0000000001;

void start_loop(X86Machine &m, bool single)
{
    m.enter_protected(CODE, 0);
    m.reg(R_ECX) = ITERATIONS;
    m.reg(R_ESI) = OPERAND;
    m.reg(R_EDI) = CONTROL;
    uint8_t op[8];
    if (single) {
        memcpy(op, &kOperand32, 4);
    } else {
        memcpy(op, &kOperand64, 8);
    }
    m.load(OPERAND, op);
    const uint16_t cw = single ? 0x007f : 0x027f;
    m.write16(CONTROL, cw);
}

void run_fpu_loop(benchmark::State &state, const FpuLoop &loop)
{
    X86Machine &m = machine();
    const std::vector<uint8_t> code = guest_loop(loop.op);
    m.load(CODE, code);
    for (auto _ : state) {
        start_loop(m, loop.single);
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

    const void *operand = loop.single ? static_cast<const void *>(&kOperand32) : &kOperand64;
    const uint16_t cw = loop.single ? 0x007f : 0x027f;
    double native_best = 1e300;
    for (int i = 0; i < 5; i++) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(loop.native(operand, cw));
        auto t1 = std::chrono::steady_clock::now();
        native_best = std::min(native_best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    const double native_ns = native_best / (double(ITERATIONS) * LOOP_INSNS);
    auto t0 = std::chrono::steady_clock::now();
    start_loop(m, loop.single);
    m.run(1000000, 60000);
    auto t1 = std::chrono::steady_clock::now();
    const double emu_ns =
        std::chrono::duration<double, std::nano>(t1 - t0).count() / (double(ITERATIONS) * LOOP_INSNS);
    state.counters["native_ns_per_insn"] = native_ns;
    state.counters["native_speed_ratio"] = native_ns / emu_ns;

    // The loop's block starts after the three set-up instructions.
    start_loop(m, loop.single);
    uint32_t pc, cs_base, flags;
    cpu_get_tb_cpu_state(m.cs(), &pc, &cs_base, &flags);
    if (TranslationBlock *tb =
            tb_htable_lookup(m.cs(), pc + 6, cs_base, flags, curr_cflags())) {
        const auto *host = static_cast<const uint8_t *>(tb->tc.ptr);
        state.counters["host_insns_per_guest_insn"] =
            double(host_block_path::loop_path_insns(host, tb->tc.size)) / LOOP_INSNS;
    }
}

const FpuLoop kAddSingle = {{0xd8, 0x06}, true, native_fadds};
const FpuLoop kAddDouble = {{0xdc, 0x06}, false, native_faddl};
const FpuLoop kMulSingle = {{0xd8, 0x0e}, true, native_fmuls};
const FpuLoop kMulDouble = {{0xdc, 0x0e}, false, native_fmull};
const FpuLoop kDivSingle = {{0xd8, 0x36}, true, native_fdivs};
const FpuLoop kDivDouble = {{0xdc, 0x36}, false, native_fdivl};
const FpuLoop kSqrtSingle = {{0xd9, 0xfa}, true, native_fsqrt};
const FpuLoop kSqrtDouble = {{0xd9, 0xfa}, false, native_fsqrt};

void BM_X87AddSingle(benchmark::State &s) { run_fpu_loop(s, kAddSingle); }
void BM_X87AddDouble(benchmark::State &s) { run_fpu_loop(s, kAddDouble); }
void BM_X87MulSingle(benchmark::State &s) { run_fpu_loop(s, kMulSingle); }
void BM_X87MulDouble(benchmark::State &s) { run_fpu_loop(s, kMulDouble); }
void BM_X87DivSingle(benchmark::State &s) { run_fpu_loop(s, kDivSingle); }
void BM_X87DivDouble(benchmark::State &s) { run_fpu_loop(s, kDivDouble); }
void BM_X87SqrtSingle(benchmark::State &s) { run_fpu_loop(s, kSqrtSingle); }
void BM_X87SqrtDouble(benchmark::State &s) { run_fpu_loop(s, kSqrtDouble); }
BENCHMARK(BM_X87AddSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X87AddDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X87MulSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X87MulDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X87DivSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X87DivDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X87SqrtSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X87SqrtDouble)->Unit(benchmark::kMillisecond);

} // namespace
