// The local-APIC calls of the x86 CPU and its helpers until the PC
// periphery lands.
//
// Stand-in: no CPU gets a local APIC (X86CPU::lapic stays null), so every
// call answers as for a CPU without one: no interrupt pending, task
// priority 0, base register 0x100 (the bootstrap flag alone).
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

// The APIC base register's bootstrap-processor flag.
inline constexpr uint64_t MSR_IA32_APICBASE_BSP = 1u << 8;

uint8_t cpu_get_apic_tpr(DeviceState *dev);
void cpu_set_apic_tpr(DeviceState *dev, uint8_t val);
uint64_t cpu_get_apic_base(DeviceState *dev);
void cpu_set_apic_base(DeviceState *dev, uint64_t val);
// Re-evaluates the APIC's pending interrupt (CPU_INTERRUPT_POLL).
void apic_poll_irq(DeviceState *dev);
// Acknowledges the APIC's interrupt: the vector, or -1 when none.
int apic_get_interrupt(DeviceState *dev);
// Whether the APIC passes the 8259's interrupt through; -1 without one.
int apic_accept_pic_intr(DeviceState *dev);
void apic_sipi(DeviceState *dev);
void apic_init_reset(DeviceState *dev);
void apic_designate_bsp(DeviceState *dev, bool bsp);
void apic_handle_tpr_access_report(DeviceState *dev, uint32_t ip, int access);

// The CPU side.
void x86_cpu_apic_create(X86CPU *cpu, Error **errp);
void x86_cpu_apic_realize(X86CPU *cpu, Error **errp);
void x86_cpu_clear_apic_feature(CPUX86State *env);
bool x86_cpu_is_bsp(X86CPU *cpu);
// A CR8 or TPR access reported to the APIC: 0 read, 1 write.
void x86_report_tpr_access(CPUX86State *env, int access);
