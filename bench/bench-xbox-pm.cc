// Reads of the Xbox power-management timer from guest code, as a console
// firmware's delay loops make them (in eax, dx at port 0x8008 behind the
// LPC bridge's BAR 0), beside the same loop reading port 0x61 of the
// board's speaker and timer gate, measured in the same run.  The guest
// runs in 32-bit protected mode on the x86 tests' machine, with the
// board's PCI side, its 8254 and its speaker port in the I/O space.
//
// Counters:
//   ns_per_read          emulated time per guest read (one pass of the loop:
//                        the read, dec ecx, jnz)
//   port61_ns_per_read   (the PM timer's run) the same for the port-0x61
//                        loop, timed right after
//   ratio_to_port61      ns_per_read / port61_ns_per_read
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "exec/address-spaces.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/audio/pcspk.h"
#include "hw/pci/pci_regs.h"
#include "hw/timer/i8254.h"
#include "hw/xbox/xbox-pci.h"
#include "target/i386/x86-fixture.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "x86-guest-loop.h"
#include "xbox-pci-side.h"

namespace {

constexpr uint32_t CODE = 0x10000;
constexpr int ITERATIONS = 1 << 18;
constexpr uint16_t PM_BASE = 0x8000;
constexpr uint32_t LPC_CONFIG = 0x80000000u | uint32_t(XBOX_DEVFN_LPC) << 8;

// mov edx, PM_BASE + timer; loop: in eax, dx; dec ecx; jnz loop.
const std::vector<uint8_t> pm_timer_loop = x86_guest_loop::loop_code(
    {0xba, uint8_t(PM_BASE + XBOX_PM_TMR), uint8_t((PM_BASE + XBOX_PM_TMR) >> 8), 0x00, 0x00},
    {0xed}, x86_guest_loop::EXIT);
// loop: in al, 0x61; dec ecx; jnz loop.
const std::vector<uint8_t> port61_loop = x86_guest_loop::loop_code({}, {0xe4, 0x61},
                                                                   x86_guest_loop::EXIT);
constexpr int LOOP_INSNS = 3;

void config_write(uint8_t offset, uint32_t value)
{
    cpu_outl(0xcf8, LPC_CONFIG | offset);
    cpu_outl(0xcfc, value);
}

// The machine with the board's PCI side and its legacy timer ports; the
// PM block at PM_BASE as a firmware places it.
X86Machine &machine()
{
    static X86Machine *m = [] {
        auto *mach = new X86Machine(4 << 20, "pentium3");
        zyva_mutex_lock_iothread();
        XboxPciBoard board = xbox_pci_side_init();
        pcspk_init(board.isa_bus, pit_init(board.isa_bus, 0x40, 0, nullptr));
        config_write(PCI_BASE_ADDRESS_0, PM_BASE | PCI_BASE_ADDRESS_SPACE_IO);
        config_write(PCI_COMMAND, PCI_COMMAND_IO);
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

// Runs code's loop on every iteration of state; its time per read.
bool run_reads(benchmark::State &state, const std::vector<uint8_t> &code)
{
    X86Machine &m = machine();
    m.load(CODE, code);
    if (!x86_guest_loop::run_each_iteration(state, m, start_loop)) {
        return false;
    }
    x86_guest_loop::count_guest_insns(state, double(ITERATIONS) * LOOP_INSNS);
    state.counters["ns_per_read"] = benchmark::Counter(
        double(state.iterations()) * ITERATIONS,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    return true;
}

void BM_XboxPmTimerRead(benchmark::State &state)
{
    if (!run_reads(state, pm_timer_loop)) {
        return;
    }
    X86Machine &m = machine();
    const double pm_ns = x86_guest_loop::guest_run_ns(m, start_loop) / ITERATIONS;
    m.load(CODE, port61_loop);
    x86_guest_loop::guest_run_ns(m, start_loop); // translate first
    const double port61_ns = x86_guest_loop::guest_run_ns(m, start_loop) / ITERATIONS;
    state.counters["port61_ns_per_read"] = port61_ns;
    state.counters["ratio_to_port61"] = pm_ns / port61_ns;
}
BENCHMARK(BM_XboxPmTimerRead)->Unit(benchmark::kMillisecond);

void BM_XboxPort61Read(benchmark::State &state)
{
    run_reads(state, port61_loop);
}
BENCHMARK(BM_XboxPort61Read)->Unit(benchmark::kMillisecond);

} // namespace
