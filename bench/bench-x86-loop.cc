// x86 guest code through the translator against the same code run natively,
// in the same run: a register loop (add, xor, add, dec, jnz) and a
// memory-heavy loop (load, read-modify-write, index update, dec, jnz), each
// in 32-bit protected mode on the x86 tests' machine.
//
// Counters:
//   ns_per_guest_insn     emulated time per guest instruction
//   ns_per_insn           (native runs) time per host instruction of the loop
//   native_speed_ratio    native time / emulated time for the same loop,
//                         both measured in this run (1 = native speed; the
//                         register loop aims at 0.2 or more)
//   host_insns_per_guest_insn
//                         host instructions one pass of the loop runs, per
//                         guest instruction.  The host has no usable
//                         instruction counter here, so this is counted on
//                         the loop's translated block: the shortest path of
//                         host instructions from the block's start back to
//                         it (the chained jump of the taken branch),
//                         following the block's own branches, found with the
//                         disassembler.  That is the path a pass runs while
//                         the soft TLB hits: out-of-line slow paths and the
//                         exits lie off it.  The native loops run one host
//                         instruction per guest instruction (the same
//                         instructions).
//   host_insns_in_block   all host instructions of the block (with its
//                         exits and slow paths)
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "exec/exec-all.h"
#include "target/i386/x86-fixture.h"
#include "x86-guest-loop.h"

namespace {

constexpr uint32_t CODE = 0x10000;
constexpr uint32_t SRC = 0x100000;
constexpr uint32_t DST = 0x102000;
constexpr int ITERATIONS = 1 << 20;

// loop: add eax,ebx; xor ecx,eax; add edx,ecx; dec esi; jnz loop; then the
// exit port.
const std::vector<uint8_t> register_loop = {
    0x01, 0xd8, 0x31, 0xc1, 0x01, 0xca, 0x4e, 0x75, 0xf7, // the loop
    0xb0, 0x00, 0xe6, 0xf4, 0xf4,                         // mov al,0; out 0xf4,al; hlt
};
constexpr int REGISTER_LOOP_INSNS = 5;

// loop: mov eax,[esi+ecx*4]; add [edi+ecx*4],eax; inc ecx; and ecx,1023;
// dec edx; jnz loop.
const std::vector<uint8_t> memory_loop = {
    0x8b, 0x04, 0x8e, 0x01, 0x04, 0x8f, 0x41, 0x81, 0xe1, 0xff, 0x03, 0x00, 0x00, 0x4a,
    0x75, 0xf0, 0xb0, 0x00, 0xe6, 0xf4, 0xf4,
};
constexpr int MEMORY_LOOP_INSNS = 6;

X86Machine &machine()
{
    static X86Machine *m = new X86Machine(4 << 20, "pentium3");
    return *m;
}

void start_register_loop(X86Machine &m)
{
    m.enter_protected(CODE, 0);
    m.reg(0) = 1;
    m.reg(1) = 2;
    m.reg(2) = 3;
    m.reg(3) = 0x9e3779b9;
    m.reg(6) = ITERATIONS;
}

void start_memory_loop(X86Machine &m)
{
    m.enter_protected(CODE, 0);
    m.reg(1) = 0;
    m.reg(2) = ITERATIONS;
    m.reg(6) = SRC;
    m.reg(7) = DST;
}

// The same loops on the host.
uint32_t native_register_loop()
{
    uint32_t a = 1, b = 0x9e3779b9, c = 2, d = 3, n = ITERATIONS;
    asm volatile("1: addl %%ebx, %%eax\n\t"
                 "xorl %%eax, %%ecx\n\t"
                 "addl %%ecx, %%edx\n\t"
                 "decl %%esi\n\t"
                 "jnz 1b"
                 : "+a"(a), "+b"(b), "+c"(c), "+d"(d), "+S"(n)
                 :
                 : "cc");
    return d;
}

uint32_t native_src[1024], native_dst[1024];

uint32_t native_memory_loop()
{
    uint64_t i = 0;
    uint32_t n = ITERATIONS, t;
    asm volatile("1: movl (%[src],%%rcx,4), %%eax\n\t"
                 "addl %%eax, (%[dst],%%rcx,4)\n\t"
                 "incl %%ecx\n\t"
                 "andl $1023, %%ecx\n\t"
                 "decl %%edx\n\t"
                 "jnz 1b"
                 : "+c"(i), "+d"(n), "=&a"(t)
                 : [src] "r"(native_src), [dst] "r"(native_dst)
                 : "cc", "memory");
    return native_dst[0];
}

void run_guest_loop(benchmark::State &state, const std::vector<uint8_t> &code, int insns,
                    void (*start)(X86Machine &), uint32_t (*native)())
{
    X86Machine &m = machine();
    m.load(CODE, code);
    x86_guest_loop::run_each_iteration(state, m, start);
    x86_guest_loop::count_guest_insns(state, double(ITERATIONS) * insns);
    // The same loop natively, now, for the ratio.
    const double native_ns = x86_guest_loop::native_best_ns(native) / (double(ITERATIONS) * insns);
    const double emu_ns = x86_guest_loop::guest_best_ns(m, start) / (double(ITERATIONS) * insns);
    x86_guest_loop::count_native_speed(state, native_ns, emu_ns);
    if (TranslationBlock *tb = x86_guest_loop::loop_block(m, start)) {
        x86_guest_loop::count_loop_path(state, tb, insns);
        state.counters["host_insns_in_block"] = host_block_path::count_host_insns(
            static_cast<const uint8_t *>(tb->tc.ptr), tb->tc.size);
    }
}

void BM_X86RegisterLoop(benchmark::State &state)
{
    run_guest_loop(state, register_loop, REGISTER_LOOP_INSNS, start_register_loop,
                   native_register_loop);
}
BENCHMARK(BM_X86RegisterLoop)->Unit(benchmark::kMillisecond);

void BM_X86MemoryLoop(benchmark::State &state)
{
    run_guest_loop(state, memory_loop, MEMORY_LOOP_INSNS, start_memory_loop, native_memory_loop);
}
BENCHMARK(BM_X86MemoryLoop)->Unit(benchmark::kMillisecond);

void run_native_loop(benchmark::State &state, uint32_t (*loop)(), int insns)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(loop());
    }
    const double n = double(state.iterations()) * ITERATIONS * insns;
    state.SetItemsProcessed(int64_t(n));
    state.counters["ns_per_insn"] =
        benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["host_insns_per_guest_insn"] = 1;
}

void BM_NativeRegisterLoop(benchmark::State &state)
{
    run_native_loop(state, native_register_loop, REGISTER_LOOP_INSNS);
}
BENCHMARK(BM_NativeRegisterLoop)->Unit(benchmark::kMillisecond);

void BM_NativeMemoryLoop(benchmark::State &state)
{
    run_native_loop(state, native_memory_loop, MEMORY_LOOP_INSNS);
}
BENCHMARK(BM_NativeMemoryLoop)->Unit(benchmark::kMillisecond);

} // namespace
