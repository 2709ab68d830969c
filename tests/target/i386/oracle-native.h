// The host CPU as an oracle for guest instructions: runs a snippet of code
// natively, with the eight registers and EFLAGS taken from a state record
// and saved after it, either as 64-bit code (32-bit operands; no stack, no
// RSP) or through a far call as 32-bit code in the kernel's 32-bit user
// code segment.  The snippet, its stack and a data area lie in one region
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
// The stack below that is the snippet's, except the 8 bytes right under
// its ESP, which the switch to 32-bit code uses before the snippet runs.
inline constexpr uint32_t ORACLE_STACK_FREE_END = ORACLE_ESP32 - 8;

enum class OracleMode {
    Long64,   // 64-bit code, 32-bit operands
    Compat32, // 32-bit code at CPL 3 (selector 0x23)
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

    uint8_t *region() { return region_; }
    uint32_t region_addr() const { return uint32_t(uintptr_t(region_)); }
    uint8_t *data() { return region_ + ORACLE_DATA; }
    uint8_t *stack() { return region_ + ORACLE_STACK; }

    // Runs code (followed by a RET the runner adds).  In 64-bit mode ESP
    // is not loaded and comes back as in; in 32-bit mode it is
    // region_addr() + ORACLE_ESP32 at the start whatever in holds.
    // Only the arithmetic flags and DF of in.eflags are loaded.
    OracleOutcome run(OracleMode mode, std::span<const uint8_t> code, const OracleRegs &in);

  private:
    uint8_t *region_ = nullptr;
    int compat_ = -1;
};
