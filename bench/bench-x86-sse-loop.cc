// SSE guest loops through the translator against the same loops run
// natively, in the same run: scalar add, multiply, divide and square root in
// single precision (ADDSS, MULSS, DIVSS, SQRTSS) and double precision (ADDSD,
// MULSD, DIVSD, SQRTSD), and packed add and multiply (ADDPS, MULPS, ADDPD,
// MULPD), in 32-bit protected mode with CR4.OSFXSR set, on the x86 tests'
// machine.  One pass is the operation on XMM0 and XMM1, DEC ECX and JNZ.
// The SubCounter rows count with SUB ECX, 1 instead: DEC keeps the carry,
// which the loop's block (it branches to itself) works out at its entry,
// and SUB leaves nothing to keep, so those rows show the operation's own
// cost.  Their native loop is the DEC one (the two cost the same natively).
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
constexpr int ITERATIONS = 1 << 18;
constexpr int LOOP_INSNS = 3;
// movups xmm0, [esi]; movups xmm1, [esi]
constexpr uint32_t PROLOGUE = 6;

// prologue; loop: <op> xmm0, xmm1; dec ecx (or sub ecx, 1); jnz loop; exit.
std::vector<uint8_t> guest_loop(const std::vector<uint8_t> &op, bool sub_counter)
{
    const std::vector<uint8_t> prologue = {0x0f, 0x10, 0x06, 0x0f, 0x10, 0x0e};
    if (!sub_counter) {
        return x86_guest_loop::loop_code(prologue, op, x86_guest_loop::EXIT);
    }
    std::vector<uint8_t> code = prologue;
    code.insert(code.end(), op.begin(), op.end());
    code.insert(code.end(), {0x83, 0xe9, 0x01, 0x75, uint8_t(-int(op.size() + 5))});
    code.insert(code.end(), x86_guest_loop::EXIT.begin(), x86_guest_loop::EXIT.end());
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
    const uint64_t *operand; // 16 bytes
    bool sub_counter = false;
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
NATIVE_LOOP(native_addps, "addps")
NATIVE_LOOP(native_mulps, "mulps")
NATIVE_LOOP(native_addpd, "addpd")
NATIVE_LOOP(native_mulpd, "mulpd")
#undef NATIVE_LOOP

// Near 1 in both formats, so that no loop overflows or underflows: the low
// single and the low double (which holds it) alike.
alignas(16) const uint64_t kOperand[2] = {0x3ff000003f800001, 0x3f8000013f800001};
// Every lane near 1, as singles and as doubles.
alignas(16) const uint64_t kSinglesNearOne[2] = {0x3f8000013f800001, 0x3f8000013f800001};
alignas(16) const uint64_t kDoublesNearOne[2] = {0x3ff0000000000001, 0x3ff0000000000001};

void start_loop_with(X86Machine &m, const uint64_t *operand)
{
    m.enter_protected(CODE, 0);
    cpu_x86_update_cr4(m.env(), m.env()->cr[4] | X86_CR4_OSFXSR);
    m.reg(R_ECX) = ITERATIONS;
    m.reg(R_ESI) = OPERAND;
    uint8_t op[16];
    memcpy(op, operand, sizeof(op));
    m.load(OPERAND, op);
}

void run_sse_loop(benchmark::State &state, const SseLoop &loop)
{
    X86Machine &m = machine();
    m.load(CODE, guest_loop(loop.op, loop.sub_counter));
    auto start_loop = [&](X86Machine &mm) { start_loop_with(mm, loop.operand); };
    if (!x86_guest_loop::run_each_iteration(state, m, start_loop)) {
        return;
    }
    x86_guest_loop::count_guest_insns(state, double(ITERATIONS) * LOOP_INSNS);

    const double native_ns =
        x86_guest_loop::native_best_ns([&] { return loop.native(loop.operand); }) /
        (double(ITERATIONS) * LOOP_INSNS);
    const double emu_ns =
        x86_guest_loop::guest_best_ns(m, start_loop) / (double(ITERATIONS) * LOOP_INSNS);
    x86_guest_loop::count_native_speed(state, native_ns, emu_ns);

    // The loop's block starts after the two set-up loads.
    if (TranslationBlock *tb = x86_guest_loop::loop_block(m, start_loop, PROLOGUE)) {
        x86_guest_loop::count_loop_path(state, tb, LOOP_INSNS);
    }
}

// The scalar operations, F3 (single) or F2 (double) 0F op /r with xmm0,
// xmm1.
const SseLoop kAddSingle = {{0xf3, 0x0f, 0x58, 0xc1}, native_addss, kOperand};
const SseLoop kAddDouble = {{0xf2, 0x0f, 0x58, 0xc1}, native_addsd, kOperand};
const SseLoop kMulSingle = {{0xf3, 0x0f, 0x59, 0xc1}, native_mulss, kOperand};
const SseLoop kMulDouble = {{0xf2, 0x0f, 0x59, 0xc1}, native_mulsd, kOperand};
const SseLoop kDivSingle = {{0xf3, 0x0f, 0x5e, 0xc1}, native_divss, kOperand};
const SseLoop kDivDouble = {{0xf2, 0x0f, 0x5e, 0xc1}, native_divsd, kOperand};
const SseLoop kSqrtSingle = {{0xf3, 0x0f, 0x51, 0xc1}, native_sqrtss, kOperand};
const SseLoop kSqrtDouble = {{0xf2, 0x0f, 0x51, 0xc1}, native_sqrtsd, kOperand};
// 0F op /r (single) or 66 0F op /r (double).
const SseLoop kAddPackedSingle = {{0x0f, 0x58, 0xc1}, native_addps, kSinglesNearOne};
const SseLoop kMulPackedSingle = {{0x0f, 0x59, 0xc1}, native_mulps, kSinglesNearOne};
const SseLoop kAddPackedDouble = {{0x66, 0x0f, 0x58, 0xc1}, native_addpd, kDoublesNearOne};
const SseLoop kMulPackedDouble = {{0x66, 0x0f, 0x59, 0xc1}, native_mulpd, kDoublesNearOne};

SseLoop with_sub_counter(SseLoop loop)
{
    loop.sub_counter = true;
    return loop;
}

void BM_SseAddSingle(benchmark::State &s) { run_sse_loop(s, kAddSingle); }
void BM_SseAddDouble(benchmark::State &s) { run_sse_loop(s, kAddDouble); }
void BM_SseMulSingle(benchmark::State &s) { run_sse_loop(s, kMulSingle); }
void BM_SseMulDouble(benchmark::State &s) { run_sse_loop(s, kMulDouble); }
void BM_SseDivSingle(benchmark::State &s) { run_sse_loop(s, kDivSingle); }
void BM_SseDivDouble(benchmark::State &s) { run_sse_loop(s, kDivDouble); }
void BM_SseSqrtSingle(benchmark::State &s) { run_sse_loop(s, kSqrtSingle); }
void BM_SseSqrtDouble(benchmark::State &s) { run_sse_loop(s, kSqrtDouble); }
void BM_SseAddPackedSingle(benchmark::State &s) { run_sse_loop(s, kAddPackedSingle); }
void BM_SseMulPackedSingle(benchmark::State &s) { run_sse_loop(s, kMulPackedSingle); }
void BM_SseAddPackedDouble(benchmark::State &s) { run_sse_loop(s, kAddPackedDouble); }
void BM_SseMulPackedDouble(benchmark::State &s) { run_sse_loop(s, kMulPackedDouble); }
void BM_SseAddSingleSubCounter(benchmark::State &s)
{
    run_sse_loop(s, with_sub_counter(kAddSingle));
}
void BM_SseAddDoubleSubCounter(benchmark::State &s)
{
    run_sse_loop(s, with_sub_counter(kAddDouble));
}
void BM_SseMulSingleSubCounter(benchmark::State &s)
{
    run_sse_loop(s, with_sub_counter(kMulSingle));
}
void BM_SseMulDoubleSubCounter(benchmark::State &s)
{
    run_sse_loop(s, with_sub_counter(kMulDouble));
}
BENCHMARK(BM_SseAddSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseAddDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseMulSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseMulDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseDivSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseDivDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseSqrtSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseSqrtDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseAddPackedSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseMulPackedSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseAddPackedDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseMulPackedDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseAddSingleSubCounter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseAddDoubleSubCounter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseMulSingleSubCounter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseMulDoubleSubCounter)->Unit(benchmark::kMillisecond);

} // namespace
