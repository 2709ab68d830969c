// The register dumps of an x86 CPU beyond the class's dump_state
// (declared with the CPU object): the local APIC dump of the monitor, and
// the register record it formats.
#pragma once

#include "util/osdep.h"

#include "hw/core/cpu.h"
#include "util/fprintf-fn.h"

#include "target/i386/cpu.h"

// The dump's code-bytes flag (with CPU_DUMP_FPU and CPU_DUMP_CCOP).
inline constexpr int CPU_DUMP_CODE = 0x10000;

// What the local APIC dump prints, as the APIC holds it.
struct X86LapicDumpRegs {
    uint32_t lvt[6]; // LINT0, LINT1, performance counter, error, thermal, timer
    uint32_t divide_conf;
    uint32_t initial_count;
    uint32_t spurious_vec;
    uint32_t icr[2]; // low, high
    uint32_t esr;
    uint32_t isr[8]; // 256 vector bits each, vector 0 in bit 0 of word 0
    uint32_t irr[8];
    uint32_t tmr[8];
    uint8_t arb_id;
    uint8_t tpr;
    uint8_t dest_mode; // destination-format model: 0xf flat, 0 cluster
    uint8_t log_dest;
    uint8_t ppr;
};

// The local APIC's registers for the dump; false when the device keeps
// none.  Provided by the local APIC.
bool apic_get_dump_regs(DeviceState *dev, X86LapicDumpRegs *regs);

// "info lapic": the CPU's local APIC, or "local apic state not
// available\n" without one.
void x86_cpu_dump_local_apic_state(CPUState *cs, void *opaque, fprintf_function cpu_fprintf,
                                   int flags);
// The dump's text of one APIC's registers; x2apic is the CPU's CPUID flag,
// with which ICR high is read as a 32-bit destination.
void x86_dump_lapic_regs(const X86LapicDumpRegs &regs, int cpu_index, bool x2apic, void *opaque,
                         fprintf_function cpu_fprintf);
