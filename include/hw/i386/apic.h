// The local APIC as the CPU, the board and other devices see it.
//
// Each x86 vCPU whose model has the APIC feature (or that runs on a
// machine with several CPUs) owns a local APIC, its child "lapic".  Every
// call here takes the APIC device; a null device stands for a CPU without
// APIC and gets the answer the comment gives.  All calls run under the big
// lock.
#pragma once

#include "util/osdep.h"

#include "hw/zdev-core.h"
#include "target/i386/cpu.h"

struct Error;
struct MemoryRegion;

// The APIC base register's bits.
inline constexpr uint64_t MSR_IA32_APICBASE_BSP = 1u << 8;
inline constexpr uint64_t MSR_IA32_APICBASE_EXTD = 1u << 10;
inline constexpr uint64_t MSR_IA32_APICBASE_ENABLE = 1u << 11;
inline constexpr uint64_t MSR_IA32_APICBASE_BASE = 0xfffff000u;
inline constexpr uint64_t APIC_DEFAULT_ADDRESS = 0xfee00000u;

// CR8 (the task priority's high nibble); 0 without APIC.
uint8_t cpu_get_apic_tpr(DeviceState *dev);
void cpu_set_apic_tpr(DeviceState *dev, uint8_t val);
// The APIC base register; 0x100 (the bootstrap flag alone) without APIC.
uint64_t cpu_get_apic_base(DeviceState *dev);
void cpu_set_apic_base(DeviceState *dev, uint64_t val);

// Re-evaluates the APIC's request on its own vCPU (CPU_INTERRUPT_POLL).
void apic_poll_irq(DeviceState *dev);
// The poll of a halted vCPU's local APIC, for the execution loop: the
// x86 target answers it; a target without APIC does nothing.
void apic_poll_irq(CPUState *cpu);

// Acknowledges the APIC's interrupt: its vector, the spurious vector
// when priority holds the request back, or -1 (none, or the 8259's
// request was taken: acknowledge the 8259 pair then).
int apic_get_interrupt(DeviceState *dev);
// Whether the APIC passes the 8259's interrupt through; -1 without one.
int apic_accept_pic_intr(DeviceState *dev);
// The 8259 pair's output changed: LINT0.
void apic_deliver_pic_intr(DeviceState *dev, int level);
// An external NMI: LINT1.
void apic_deliver_nmi(DeviceState *dev);
void apic_sipi(DeviceState *dev);
void apic_init_reset(DeviceState *dev);
void apic_designate_bsp(DeviceState *dev, bool bsp);
void apic_enable_tpr_access_reporting(DeviceState *dev, bool enable);
void apic_enable_vapic(DeviceState *dev, uint64_t paddr);
void apic_handle_tpr_access_report(DeviceState *dev, uint32_t ip, int access);

// The count of vectors that APICs accepted into their request register
// since the last reset; the real-time clock's "slew" policy asks whether
// its periodic interrupt reached a CPU.
void apic_reset_irq_delivered();
int apic_get_irq_delivered();
// Adds delivered to the count (an APIC that accepted a new request).
void apic_report_irq_delivered(int delivered);

// The local APIC of the CPU that runs the calling thread; null outside a
// vCPU or for a CPU without one.
DeviceState *cpu_get_current_apic();

// The class of the local APICs that CPUs create: "apic".
ObjectClass *apic_get_class();

// The CPU side (the x86 target): creating and realizing the CPU's APIC,
// clearing the APIC feature flag when the guest disables it for good, and
// whether the CPU is the bootstrap processor.
void x86_cpu_apic_create(X86CPU *cpu, Error **errp);
void x86_cpu_apic_realize(X86CPU *cpu, Error **errp);
void x86_cpu_clear_apic_feature(CPUX86State *env);
bool x86_cpu_is_bsp(X86CPU *cpu);
// The register window of the CPU's APIC (1 MiB, "apic-msi"), which the
// first CPU maps at the APIC base; null without APIC.
MemoryRegion *x86_cpu_apic_window(X86CPU *cpu);
