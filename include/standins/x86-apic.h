// The local-APIC calls of the x86 CPU and its helpers until the PC
// periphery lands.
//
// Stand-in: a CPU with "apic" (or on an -smp machine) gets a minimal local
// APIC device, "apic" under the abstract "apic-common", that keeps only its
// "id" property, its CPU and its base register (0xfee00800 after creation,
// with the bootstrap flag when its CPU is the bootstrap processor).  It
// delivers nothing: no interrupt pending, task priority 0; its register
// region, one per process, reads 0 and ignores writes.  The calls on a CPU
// without one (null device) answer with base register 0x100 (the
// bootstrap flag alone).
#pragma once

#include "util/osdep.h"

#include "hw/zdev-core.h"
#include "target/i386/cpu.h"

struct MemoryRegion;

#define TYPE_APIC_COMMON "apic-common"
#define TYPE_APIC "apic"

struct APICCommonState {
    Device parent_obj;
    uint32_t id;
    X86CPU *cpu;
    uint64_t apicbase;
};

// The class of the local APICs that CPUs create: "apic".
ObjectClass *apic_get_class();
// The APICs' register region, mapped once into system memory by the
// first CPU that realizes one.
MemoryRegion *apic_register_region();

// The APIC base register's bootstrap-processor flag.
inline constexpr uint64_t MSR_IA32_APICBASE_BSP = 1u << 8;
inline constexpr uint64_t MSR_IA32_APICBASE_ENABLE = 1u << 11;
inline constexpr uint64_t MSR_IA32_APICBASE_BASE = 0xfffff000u;
inline constexpr uint64_t APIC_DEFAULT_ADDRESS = 0xfee00000u;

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
