// Guest loads from CFI flash in read-array mode beside the same loads from
// RAM, in the same run: a 32-bit loop (load, add, index update, dec, jnz)
// over 4 KiB of a flash mapped below 4 GiB, then of RAM, on the x86 tests'
// machine.  In read-array mode the flash's region reads straight from its
// contents, so "flash_over_ram" (flash time per load / RAM time per load,
// both in this run) should stay near 1.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "hw/block/pflash-cfi01.h"
#include "target/i386/x86-fixture.h"
#include "util/main-loop.h"
#include "x86-guest-loop.h"

namespace {

constexpr uint32_t CODE = 0x10000;
constexpr uint32_t RAM_SRC = 0x100000;
constexpr uint32_t FLASH_BASE = 0xfff00000;
constexpr uint32_t FLASH_BLOCKS = 256;
constexpr int ITERATIONS = 1 << 20;
constexpr int LOOP_INSNS = 5;

// loop: mov eax,[esi+ecx*4]; add ebx,eax; inc ecx; and ecx,1023; dec edx;
// jnz loop; then the exit port.
const std::vector<uint8_t> load_loop = {
    0x8b, 0x04, 0x8e, 0x01, 0xc3, 0x41, 0x81, 0xe1, 0xff, 0x03,
    0x00, 0x00, 0x4a, 0x75, 0xf1, 0xb0, 0x00, 0xe6, 0xf4, 0xf4,
};

X86Machine &machine()
{
    static X86Machine *m = [] {
        auto *machine = new X86Machine(4 << 20, "pentium3");
        zyva_mutex_lock_iothread();
        pflash_cfi01_register(FLASH_BASE, nullptr, "bench.flash", 0, nullptr, 4096, FLASH_BLOCKS, 1,
                              0, 0, 0, 0, PFlashEndian::Little);
        zyva_mutex_unlock_iothread();
        machine->load(CODE, load_loop);
        return machine;
    }();
    return *m;
}

template <uint32_t Source> void start_loop(X86Machine &m)
{
    m.enter_protected(CODE, 0);
    m.reg(1) = 0;
    m.reg(2) = ITERATIONS;
    m.reg(3) = 0;
    m.reg(6) = Source;
}

double ns_per_load(X86Machine &m, void (*start)(X86Machine &))
{
    double best = 1e300;
    for (int i = 0; i < 3; i++) {
        best = std::min(best, x86_guest_loop::guest_run_ns(m, start));
    }
    return best / ITERATIONS;
}

void run(benchmark::State &state, void (*start)(X86Machine &))
{
    X86Machine &m = machine();
    x86_guest_loop::run_each_iteration(state, m, start);
    x86_guest_loop::count_guest_insns(state, double(ITERATIONS) * LOOP_INSNS);
    // Both sources now, for the ratio.
    const double flash = ns_per_load(m, start_loop<FLASH_BASE>);
    const double ram = ns_per_load(m, start_loop<RAM_SRC>);
    state.counters["flash_over_ram"] = flash / ram;
}

void BM_GuestLoadsFromFlash(benchmark::State &state)
{
    run(state, start_loop<FLASH_BASE>);
}
BENCHMARK(BM_GuestLoadsFromFlash)->Unit(benchmark::kMillisecond);

void BM_GuestLoadsFromRam(benchmark::State &state)
{
    run(state, start_loop<RAM_SRC>);
}
BENCHMARK(BM_GuestLoadsFromRam)->Unit(benchmark::kMillisecond);

} // namespace
