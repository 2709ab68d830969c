// A small x86 machine for tests: RAM at physical 0, one x86 CPU, and two
// I/O ports through which a guest talks to its test:
//   - X86_EXIT_PORT: a byte written there ends the run with that status
//     (follow the OUT with HLT, or at CPL 3 with a jump to itself: the
//     instructions up to the end of the translated block may still run);
//   - X86_REPORT_PORT: every 8-, 16- or 32-bit value written there is
//     appended to reports(), for tests that check what a guest saw (a fault
//     frame, an error code, a register).
// A run ends at the exit port, at HLT, at a caught exception (with
// trap_exceptions on), at a triple fault, when the CPU stops itself, or
// after a bound on the returns of the execution loop.
//
// One machine exists at a time in a program: the RAM and the ports are
// placed in the global memory and I/O spaces.  The calling thread runs the
// CPU itself.
#pragma once

#include "util/osdep.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "target/i386/cpu.h"

inline constexpr uint16_t X86_EXIT_PORT = 0xf4;
inline constexpr uint16_t X86_REPORT_PORT = 0xf0;

// Where enter_protected() puts its descriptor tables (physical = linear).
// GDT selectors, laid out like the host kernel's so that code run natively
// in its 32-bit user segment sees the same selector values:
//   0x08 32-bit code DPL 0, 0x10 32-bit data DPL 0, 0x18 16-bit code DPL 0
//   (limit 0xffff), 0x23 32-bit code DPL 3 (index 4), 0x2b 32-bit data DPL 3
//   (index 5), 0x30 the TSS (DPL 0, ESP0 = X86_FIXTURE_STACK0, SS0 = 0x10,
//   an I/O bitmap allowing every port), 0x38 16-bit data DPL 0 (limit
//   0xffff).  All others flat 4 GiB.  The TSS with its bitmap takes
//   0x900-0x2968; code is best placed at 0x10000 or above.
inline constexpr uint32_t X86_FIXTURE_GDT = 0x800;
inline constexpr uint32_t X86_FIXTURE_TSS = 0x900;
inline constexpr uint32_t X86_FIXTURE_STACK0 = 0x7000;
inline constexpr uint16_t X86_SEL_CODE32 = 0x08;
inline constexpr uint16_t X86_SEL_DATA32 = 0x10;
inline constexpr uint16_t X86_SEL_CODE16 = 0x18;
inline constexpr uint16_t X86_SEL_USER_CODE32 = 0x23;
inline constexpr uint16_t X86_SEL_USER_DATA32 = 0x2b;
inline constexpr uint16_t X86_SEL_TSS = 0x30;
inline constexpr uint16_t X86_SEL_DATA16 = 0x38;

// Why a run ended.
enum class X86Stop {
    Exit,      // a byte was written to X86_EXIT_PORT: status
    Halt,      // HLT (with interrupts off nothing wakes the CPU)
    Exception, // trap_exceptions: an exception or software interrupt was raised
    Shutdown,  // triple fault: the machine asked for a reset
    Debug,     // the debugger stopped the CPU (breakpoint, single step)
    Stopped,   // the CPU stopped itself (code fetched from outside RAM)
    Bound,     // the bound of run() (loop returns or host time) was reached
};

const char *x86_stop_name(X86Stop stop);

struct X86RunResult {
    X86Stop stop = X86Stop::Bound;
    int status = -1;        // Exit: the byte written
    int vector = -1;        // Exception: the vector
    int32_t error_code = 0; // Exception: the error code (0 when the vector has none)
    bool is_int = false;    // Exception: a software interrupt (INT n, INT3, INTO)
    uint32_t eip = 0;       // EIP when the run ended (Exception: of the instruction
                            // that raised it, INT n included)
    uint32_t next_eip = 0;  // Exception with is_int: EIP after the INT instruction
};

class X86Machine {
  public:
    // ram_size bytes of RAM at physical 0 (zeroed), one CPU of the model
    // (a model name of the CPU models' table), reset: real mode at
    // f000:fff0, which lies outside RAM, so every test places the CPU with
    // one of the enter_* calls first.  Needs the big lock not held.
    explicit X86Machine(uint32_t ram_size = 16 << 20, const char *model = "pentium3");
    ~X86Machine();
    X86Machine(const X86Machine &) = delete;
    X86Machine &operator=(const X86Machine &) = delete;

    // Guest memory (physical addresses; stores invalidate translated code).
    void load(uint32_t addr, std::span<const uint8_t> bytes);
    // Loads a guest assembled at build time (tests/target/i386/guests/
    // NAME.asm) at addr; false (with a message) when it is missing.
    bool load_guest(const std::string &name, uint32_t addr);
    void write8(uint32_t addr, uint8_t v);
    void write16(uint32_t addr, uint16_t v);
    void write32(uint32_t addr, uint32_t v);
    uint8_t read8(uint32_t addr) const;
    uint16_t read16(uint32_t addr) const;
    uint32_t read32(uint32_t addr) const;
    uint8_t *ram() { return ram_; }
    uint32_t ram_size() const { return ram_size_; }

    // Placing the CPU.  Each sets the segment caches, CR0, EFLAGS (bit 1
    // only, plus VM for enter_vm86) and EIP and leaves the general
    // registers as they are.
    // Real mode at cs:ip; the other segments 0; SS:SP = 0:sp.
    void enter_real(uint16_t cs, uint16_t ip, uint16_t sp = 0x7000);
    // Protected mode, flat 32-bit segments of the fixture's GDT at CPL 0 or
    // 3 (cs 0x08/0x23, data 0x10/0x2b), paging off, ESP = esp.  Writes the
    // GDT and the TSS into RAM and loads GDTR and TR; no IDT (IDTR limit 0),
    // so with trap_exceptions off any exception ends in a triple fault.
    void enter_protected(uint32_t eip, int cpl = 0, uint32_t esp = 0x6000);
    // Virtual-8086 mode at cs:ip (CPL 3, IOPL 0 unless set after), on the
    // fixture's GDT and TSS like enter_protected.
    void enter_vm86(uint16_t cs, uint16_t ip, uint16_t ss = 0, uint16_t sp = 0x7000);

    // With trap on, an exception or software interrupt is not delivered: it
    // ends the run (X86Stop::Exception) with the CPU state of the faulting
    // instruction.  Off by default: the CPU delivers events itself.
    void trap_exceptions(bool trap) { trap_ = trap; }
    bool trapping() const { return trap_; }

    // Runs from the current state until one of the stops above.  The bound:
    // max_runs returns of the execution loop (it returns for I/O exits,
    // exceptions and interrupt requests; chained blocks never return), or
    // timeout_ms of host time, after which the CPU is asked to leave its
    // loop (a guest spinning in a chained loop): X86Stop::Bound.
    X86RunResult run(int max_runs = 100000, int timeout_ms = 10000);

    X86CPU *cpu() { return cpu_; }
    CPUState *cs();
    CPUX86State *env() { return &cpu_->env; }
    // EAX ... EDI by register number.
    uint32_t &reg(int r) { return cpu_->env.regs[r]; }
    // The complete EFLAGS (outside a run the state holds it whole).
    uint32_t eflags() const { return cpu_->env.eflags; }
    void set_eflags(uint32_t v);
    // Loads a segment cache as a descriptor of these fields would
    // (selector, base, byte limit, the descriptor's second dword).
    void load_seg(int seg, uint16_t selector, uint32_t base, uint32_t limit, uint32_t flags);

    // Values written to X86_REPORT_PORT since the machine was made (or
    // since clear_reports).
    const std::vector<uint32_t> &reports() const;
    void clear_reports();

  private:
    X86CPU *cpu_ = nullptr;
    uint8_t *ram_ = nullptr;
    uint32_t ram_size_ = 0;
    bool trap_ = false;
    void write_fixture_tables();
};

// The directory of the assembled guests (for tests that list them).
std::string x86_guest_dir();
