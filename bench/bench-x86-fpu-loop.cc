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

#include <cstring>
#include <vector>

#include "target/i386/x86-fixture.h"
#include "x86-guest-loop.h"

namespace {

constexpr uint32_t CODE = 0x10000;
constexpr uint32_t OPERAND = 0x100000;
constexpr uint32_t CONTROL = 0x100100;
constexpr int ITERATIONS = 1 << 18;
constexpr int LOOP_INSNS = 3;

// fninit; fldcw [edi]; fld1; loop: <op>; dec ecx; jnz loop; fninit; exit.
constexpr uint32_t PROLOGUE = 6;
std::vector<uint8_t> guest_loop(const std::vector<uint8_t> &op)
{
    std::vector<uint8_t> epilogue = {0xdb, 0xe3};
    epilogue.insert(epilogue.end(), x86_guest_loop::EXIT.begin(), x86_guest_loop::EXIT.end());
    return x86_guest_loop::loop_code({0xdb, 0xe3, 0xd9, 0x2f, 0xd9, 0xe8}, op, epilogue);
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
    m.load(CODE, guest_loop(loop.op));
    auto start = [&loop](X86Machine &mm) { start_loop(mm, loop.single); };
    if (!x86_guest_loop::run_each_iteration(state, m, start)) {
        return;
    }
    x86_guest_loop::count_guest_insns(state, double(ITERATIONS) * LOOP_INSNS);

    const void *operand = loop.single ? static_cast<const void *>(&kOperand32) : &kOperand64;
    const uint16_t cw = loop.single ? 0x007f : 0x027f;
    const double native_ns =
        x86_guest_loop::native_best_ns([&] { return loop.native(operand, cw); }) /
        (double(ITERATIONS) * LOOP_INSNS);
    const double emu_ns = x86_guest_loop::guest_run_ns(m, start) / (double(ITERATIONS) * LOOP_INSNS);
    x86_guest_loop::count_native_speed(state, native_ns, emu_ns);

    // The loop's block starts after the three set-up instructions.
    if (TranslationBlock *tb = x86_guest_loop::loop_block(m, start, PROLOGUE)) {
        x86_guest_loop::count_loop_path(state, tb, LOOP_INSNS);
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
