// The host CPU as an oracle for guest instructions: runs a snippet of code
// natively, with the eight registers and EFLAGS taken from a state record
// and saved after it: as 64-bit code (32-bit operands; no stack, no RSP),
// through a far return as 32-bit code in the kernel's 32-bit user code
// segment, or from there through a far call as 16-bit code in a code
// segment of the process's local descriptor table.  The snippet, its stack and a data area lie in one region
// below 4 GiB, so that the addresses the snippet computes fit in 32 bits;
// tests mirror the region's layout in the guest.
#pragma once

#include "util/osdep.h"

#include <cstdint>
#include <span>

// The region's layout (offsets from region(), which is aligned to the
// region's size).
inline constexpr uint32_t ORACLE_REGION_SIZE = 0x10000;
inline constexpr uint32_t ORACLE_SNIPPET = 0x2000;
inline constexpr uint32_t ORACLE_SNIPPET_MAX = 0x1000;
inline constexpr uint32_t ORACLE_STACK = 0x3000;     // the 32-bit runs' stack ...
inline constexpr uint32_t ORACLE_STACK_TOP = 0x7000; // ... up to here
inline constexpr uint32_t ORACLE_DATA = 0x8000;
inline constexpr uint32_t ORACLE_DATA_SIZE = 0x2000;
// ESP when a 32-bit snippet starts: its return address lies there.
inline constexpr uint32_t ORACLE_ESP32 = ORACLE_STACK_TOP - 8;
// ESP when a 16-bit snippet starts: its far return address lies there.
inline constexpr uint32_t ORACLE_ESP16 = ORACLE_STACK_TOP - 20;
// The stack below this is the snippets' own (the switches between modes
// use the bytes above it before a snippet runs).
inline constexpr uint32_t ORACLE_STACK_FREE_END = ORACLE_STACK_TOP - 24;

enum class OracleMode {
    Long64,   // 64-bit code, 32-bit operands
    Compat32, // 32-bit code at CPL 3 (selector 0x23)
    Code16,   // 16-bit code at CPL 3 (an LDT code segment whose base is
              // the region: IP = offset in the region)
};

struct OracleRegs {
    uint32_t r[8]; // EAX ECX EDX EBX ESP EBP ESI EDI
    uint32_t eflags;
};

struct OracleOutcome {
    // -1 when the snippet ran to its end; else the vector of the fault
    // that stopped it (the host's trap number).
    int vector = -1;
    OracleRegs regs{};
};

// The host runner; one per program (it owns signal handlers while it runs
// a snippet).
class OracleNative {
  public:
    OracleNative();
    ~OracleNative();
    OracleNative(const OracleNative &) = delete;
    OracleNative &operator=(const OracleNative &) = delete;

    // False when the region could not be mapped below 4 GiB.
    bool usable() const { return region_ != nullptr; }
    // Whether 32-bit code can run (a kernel without 32-bit user support
    // faults on the far call); probed once.
    bool compat32_available();

    // Installs a 32-bit data segment of byte-granular limit over the data
    // area in the process's local descriptor table (entry 0, selector 7),
    // for code that addresses memory with 16-bit addresses; false when the
    // kernel refuses.
    bool install_ldt_data_segment(uint32_t limit);
    // Installs a 16-bit data segment (B clear) over the region, limit
    // 0xffff, in the process's local descriptor table (entry 2, selector
    // 0x17), for code that runs on a 16-bit stack; false when the kernel
    // refuses.
    bool install_ldt_stack16_segment();
    // Whether 16-bit code can run: installs the LDT code segment (entry 1,
    // selector 0x0f) over the region and runs a NOP through it; once.
    bool code16_available();

    uint8_t *region() { return region_; }
    uint32_t region_addr() const { return uint32_t(uintptr_t(region_)); }
    uint8_t *data() { return region_ + ORACLE_DATA; }
    uint8_t *stack() { return region_ + ORACLE_STACK; }

    // Runs code (followed by a RET, or in 16-bit mode a 32-bit far return,
    // that the runner adds).  In 64-bit mode ESP is not loaded and comes
    // back as in; in 32-bit mode it is region_addr() + ORACLE_ESP32 at the
    // start whatever in holds, in 16-bit mode region_addr() + ORACLE_ESP16.
    // Only the arithmetic flags and DF of in.eflags are loaded.
    OracleOutcome run(OracleMode mode, std::span<const uint8_t> code, const OracleRegs &in);

  private:
    uint8_t *region_ = nullptr;
    int compat_ = -1;
    int code16_ = -1;
};
