// x87 guest loops through the translator against the same loops run
// natively, in the same run: add, multiply, divide and square root, each in
// single precision (binary32 operands, precision control single) and double
// precision (binary64 operands, precision control double), in 32-bit
// protected mode on the x86 tests' machine; add and multiply also on ST(1)
// holding the operand, and add on a 32-bit integer operand.  One pass is
// the operation, DEC ECX and JNZ.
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

// Guest memory layout: all three addresses lie inside the machine's 4 MB (0x400000 bytes), and the
// code, the operand and the control word must not overlap.
constexpr uint32_t CODE = 0x10000;
constexpr uint32_t OPERAND = 0x100000;
// It lies 0x100 bytes past OPERAND, so even the 8-byte operand cannot reach it.
constexpr uint32_t CONTROL = 0x100100;
// The count must not be zero: both loops decrement before they test, so a zero would wrap and run
// 2^32 passes.
constexpr int ITERATIONS = 1 << 18;
// Every per-instruction figure divides by this, so an op has to stay a single instruction.
constexpr int LOOP_INSNS = 3;

// fninit; fldcw [edi]; (fld [esi];) fld1; loop: <op>; dec ecx; jnz loop;
// fninit; exit.
std::vector<uint8_t> prologue(bool load_operand, bool single)
{
    // Six bytes. FLD1 leaves 1.0 in ST0 as the running value that the loop's operation updates.
    if (!load_operand) {
        return {0xdb, 0xe3, 0xd9, 0x2f, 0xd9, 0xe8};
    }
    // Eight bytes. D9 06 loads a 32-bit operand and DD 06 a 64-bit one; the FLD1 that follows
    // pushes that value down into ST1.
    return {0xdb, 0xe3, 0xd9, 0x2f, uint8_t(single ? 0xd9 : 0xdd), 0x06, 0xd9, 0xe8};
}
// The flags must match those given to prologue() when the loop's offset is worked out in
// run_fpu_loop, or the block lookup would aim at the wrong address.
std::vector<uint8_t> guest_loop(const std::vector<uint8_t> &op, bool load_operand, bool single)
{
    // FNINIT empties the x87 stack, on which the loop leaves one value, or two when the operand
    // was loaded first.
    std::vector<uint8_t> epilogue = {0xdb, 0xe3};
    epilogue.insert(epilogue.end(), x86_guest_loop::EXIT.begin(), x86_guest_loop::EXIT.end());
    return x86_guest_loop::loop_code(prologue(load_operand, single), op, epilogue);
}

X86Machine &machine()
{
    // Built on the first call and never deleted, then shared by all the benchmarks here. Guest
    // memory and CPU state therefore carry over from one benchmark to the next, which is why each
    // one loads its own code and each start sets the registers again.
    static X86Machine *m = new X86Machine(4 << 20, "pentium3");
    return *m;
}

// One benchmark case. The bytes in op and the native function must perform the same operation, or
// the speed ratio compares different work.
struct FpuLoop {
    std::vector<uint8_t> op;
    // Selects the precision control and, for floating-point operands, the operand width. An
    // integer operand stays 4 bytes either way.
    bool single;
    double (*native)(const void *operand, uint16_t cw);
    bool load_operand = false; // into ST1 first, for the register forms
    bool integer = false;      // the operand is a 32-bit integer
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
// In these AT&T forms the s suffix reads 32 bits and the l suffix 64, except that fiaddl reads a
// 32-bit integer. The closing FNINIT matters to the host too: it puts back the default
// extended-precision control word, which later long double code would otherwise find narrowed.
NATIVE_LOOP(native_fadds, "fadds (%[op])")
NATIVE_LOOP(native_faddl, "faddl (%[op])")
NATIVE_LOOP(native_fmuls, "fmuls (%[op])")
NATIVE_LOOP(native_fmull, "fmull (%[op])")
NATIVE_LOOP(native_fdivs, "fdivs (%[op])")
NATIVE_LOOP(native_fdivl, "fdivl (%[op])")
NATIVE_LOOP(native_fsqrt, "fsqrt")
NATIVE_LOOP(native_fiaddl, "fiaddl (%[op])")
#undef NATIVE_LOOP

// The same with the operand loaded into ST1 first.
#define NATIVE_REGISTER_LOOP(name, load, insn)                                      \
    double name(const void *operand, uint16_t cw)                                    \
    {                                                                                \
        double out;                                                                  \
        uint32_t n = ITERATIONS;                                                     \
        asm volatile("fninit\n\tfldcw %[cw]\n\t" load " (%[op])\n\tfld1\n\t"      \
                     "1: " insn "\n\t"                                               \
                     "decl %[n]\n\t"                                                 \
                     "jnz 1b\n\t"                                                    \
                     "fstpl %[out]\n\tfninit"                                        \
                     : [out] "=m"(out), [n] "+r"(n)                                  \
                     : [op] "r"(operand), [cw] "m"(cw)                               \
                     : "cc", "memory");                                              \
        return out;                                                                  \
    }
NATIVE_REGISTER_LOOP(native_fadd_st1_single, "flds", "fadd %%st(1), %%st")
NATIVE_REGISTER_LOOP(native_fadd_st1_double, "fldl", "fadd %%st(1), %%st")
NATIVE_REGISTER_LOOP(native_fmul_st1_single, "flds", "fmul %%st(1), %%st")
NATIVE_REGISTER_LOOP(native_fmul_st1_double, "fldl", "fmul %%st(1), %%st")
#undef NATIVE_REGISTER_LOOP

const float kOperand32 = 1.0000001f;
// Close to 1, so 2^18 passes stay far from overflow and denormals: adding ends near 262145, while
// multiplying or dividing stays near 1.
const double kOperand64 = 1.0000000001;
// The sum ends at 1 + 3 * 262144 = 786433, below 2^24 and so exact even in single precision.
const int32_t kOperandInteger = 3;

// The guest gets a copy of these bytes and the native loop reads them in place, so both work on
// the same value.
const void *operand_of(const FpuLoop &loop)
{
    // Tested first because integer loops set single as well, where it means only the precision
    // control.
    if (loop.integer) {
        return &kOperandInteger;
    }
    // The cast gives both arms a common type; a float pointer and a double pointer have none.
    return loop.single ? static_cast<const void *>(&kOperand32) : &kOperand64;
}

// Handed to the helpers as the start of a guest run. A run counts ECX down to zero, so the
// registers have to be set before each one. The code itself is not reloaded here.
void start_loop(X86Machine &m, const FpuLoop &loop)
{
    const bool single = loop.single;
    m.enter_protected(CODE, 0);
    m.reg(R_ECX) = ITERATIONS;
    m.reg(R_ESI) = OPERAND;
    m.reg(R_EDI) = CONTROL;
    // The integer test covers kAddIntegerDouble, where single is false but the operand is 4 bytes;
    // copying 8 would read past the integer.
    std::vector<uint8_t> op(loop.integer || single ? 4 : 8);
    memcpy(op.data(), operand_of(loop), op.size());
    m.load(OPERAND, op);
    // Bits 8 and 9 are the precision control: 00 rounds to a 24-bit significand, 10 to 53 bits.
    // The low six bits mask all x87 exceptions, so inexact results raise no fault.
    const uint16_t cw = single ? 0x007f : 0x027f;
    m.write16(CONTROL, cw);
}

void run_fpu_loop(benchmark::State &state, const FpuLoop &loop)
{
    X86Machine &m = machine();
    // Loaded once, ahead of all the runs, since the start function only points the CPU at CODE.
    m.load(CODE, guest_loop(loop.op, loop.load_operand, loop.single));
    auto start = [&loop](X86Machine &mm) { start_loop(mm, loop); };
    // On a false return no counters are set.
    if (!x86_guest_loop::run_each_iteration(state, m, start)) {
        return;
    }
    // 262144 * 3 = 786432 instructions per run; the few set-up and exit instructions are left out.
    x86_guest_loop::count_guest_insns(state, double(ITERATIONS) * LOOP_INSNS);

    const void *operand = operand_of(loop);
    const uint16_t cw = loop.single ? 0x007f : 0x027f;
    // Native and emulated times share one divisor, so their ratio equals that of the whole runs.
    const double native_ns =
        x86_guest_loop::native_best_ns([&] { return loop.native(operand, cw); }) /
        (double(ITERATIONS) * LOOP_INSNS);
    const double emu_ns = x86_guest_loop::guest_best_ns(m, start) / (double(ITERATIONS) * LOOP_INSNS);
    x86_guest_loop::count_native_speed(state, native_ns, emu_ns);

    // The loop's block starts after the set-up instructions.
    const uint32_t at = uint32_t(prologue(loop.load_operand, loop.single).size());
    // The offset is 6 or 8 bytes, following the prologue's length. With no block found, only the
    // path counters are missing.
    if (TranslationBlock *tb = x86_guest_loop::loop_block(m, start, at)) {
        x86_guest_loop::count_loop_path(state, tb, LOOP_INSNS);
    }
}

// The second byte is ModRM with [esi] as operand: 06 selects add, 0E multiply and 36 divide. D8
// takes a 32-bit operand, DC a 64-bit one.
const FpuLoop kAddSingle = {{0xd8, 0x06}, true, native_fadds};
const FpuLoop kAddDouble = {{0xdc, 0x06}, false, native_faddl};
const FpuLoop kMulSingle = {{0xd8, 0x0e}, true, native_fmuls};
const FpuLoop kMulDouble = {{0xdc, 0x0e}, false, native_fmull};
const FpuLoop kDivSingle = {{0xd8, 0x36}, true, native_fdivs};
const FpuLoop kDivDouble = {{0xdc, 0x36}, false, native_fdivl};
// FSQRT works on ST0 alone, so the operand goes unread and the value stays exactly 1. The two
// square root cases differ only in the control word.
const FpuLoop kSqrtSingle = {{0xd9, 0xfa}, true, native_fsqrt};
const FpuLoop kSqrtDouble = {{0xd9, 0xfa}, false, native_fsqrt};
// Register forms have no operand width, so both precisions share the same bytes; the load in the
// prologue and the control word make the difference.
const FpuLoop kAddRegisterSingle = {{0xd8, 0xc1}, true, native_fadd_st1_single, true};
const FpuLoop kAddRegisterDouble = {{0xd8, 0xc1}, false, native_fadd_st1_double, true};
const FpuLoop kMulRegisterSingle = {{0xd8, 0xc9}, true, native_fmul_st1_single, true};
const FpuLoop kMulRegisterDouble = {{0xd8, 0xc9}, false, native_fmul_st1_double, true};
// The last two values skip the load into ST1 and mark the operand as an integer, which DA 06 reads
// from [esi].
const FpuLoop kAddIntegerSingle = {{0xda, 0x06}, true, native_fiaddl, false, true};
const FpuLoop kAddIntegerDouble = {{0xda, 0x06}, false, native_fiaddl, false, true};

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

void BM_X87AddRegisterSingle(benchmark::State &s) { run_fpu_loop(s, kAddRegisterSingle); }
void BM_X87AddRegisterDouble(benchmark::State &s) { run_fpu_loop(s, kAddRegisterDouble); }
void BM_X87MulRegisterSingle(benchmark::State &s) { run_fpu_loop(s, kMulRegisterSingle); }
void BM_X87MulRegisterDouble(benchmark::State &s) { run_fpu_loop(s, kMulRegisterDouble); }
void BM_X87AddIntegerSingle(benchmark::State &s) { run_fpu_loop(s, kAddIntegerSingle); }
void BM_X87AddIntegerDouble(benchmark::State &s) { run_fpu_loop(s, kAddIntegerDouble); }
BENCHMARK(BM_X87AddRegisterSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X87AddRegisterDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X87MulRegisterSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X87MulRegisterDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X87AddIntegerSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X87AddIntegerDouble)->Unit(benchmark::kMillisecond);

} // namespace
