// The PC machine base: what every x86 board of this system shares.
//
// "generic-pc-machine" is the abstract machine type of the x86 boards (the
// ISA-only PC, the Xbox and the Chihiro derive from it).  It implements the
// "nmi" interface (a monitor NMI request goes to the CPUs) and the
// "hotplug-handler" interface (CPUs plug into the machine).  The base also
// owns the glue between the CPU and the board:
//
//   - the CPU interrupt line, which the master 8259's output drives
//     (pc_allocate_cpu_irq); the CPU acknowledges through
//     pc_cpu_get_pic_interrupt, which asks the local APIC first and the
//     8259 pair after;
//   - the time-stamp counter (pc_cpu_get_tsc);
//   - the x87 error line (cpu_set_ferr), which the board wires to ISA IRQ 13;
//   - the A20 gate line (pc_allocate_a20_line).
//
// Boards build themselves from pc_cpus_init, pc_memory_init_ram and the
// helpers below.  Everything here runs on the main thread or under the big
// lock.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "hw/boards.h"
#include "hw/irq.h"
#include "target/i386/cpu.h"

struct AddressSpace;
struct FWCfgState;
struct ISABus;
struct MemoryRegion;
struct PCIBus;

#define TYPE_PC_MACHINE "generic-pc-machine"
#define PC_MACHINE(obj) OBJECT_CHECK(PCMachine, (obj), TYPE_PC_MACHINE)
#define PC_MACHINE_CLASS(klass) OBJECT_CLASS_CHECK(PCMachineClass, (klass), TYPE_PC_MACHINE)
#define PC_MACHINE_GET_CLASS(obj) OBJECT_GET_CLASS(PCMachineClass, (obj), TYPE_PC_MACHINE)

// The default CPU model of the ISA-only PC, the Xbox and the Chihiro: a
// 486 without local APIC, so a single CPU takes interrupts from the 8259
// pair alone.
#define PC_DEFAULT_CPU_TYPE "486-i386-cpu"

struct PCMachine {
    Machine parent_obj;

    // Set by the board as it builds them; null until then.
    ISABus *isa_bus;
    FWCfgState *fw_cfg;
    // The 16 ISA interrupt lines the board handed to the ISA bus.
    IrqLine **isa_irqs;
    // The CPU interrupt line that the master 8259 drives.
    IrqLine *cpu_irq;
    // System RAM (below 4 GiB on these boards).
    MemoryRegion *ram;
    uint64_t below_4g_mem_size;
    // Where the I/O APIC writes its interrupt messages; null: system
    // memory.
    AddressSpace *ioapic_as;

    // The root PCI bus; null on boards without PCI.
    PCIBus *bus;
    // The power-management device the ACPI tables describe; null: none.
    Object *acpi_dev;
    // Whether the machine publishes ACPI tables (on unless turned off).
    bool acpi_build_enabled;
    // One more than the highest APIC id of the possible CPUs.
    uint32_t apic_id_limit;
    // The -numa nodes and their RAM sizes (node_mem has numa_nodes
    // entries, null with none).
    int numa_nodes;
    uint64_t *node_mem;
};

struct PCMachineClass {
    MachineClass parent_class;

    // The TSC frequency is part of each CPU's saved state ("cpu/tsc_khz").
    bool save_tsc_khz;
    // The ACPI tables' settings: the RSDP lives in guest RAM, no fixed
    // legacy table size (0), no legacy CPU hot-plug block.
    bool rsdp_in_ram;
    size_t legacy_acpi_table_size;
    bool legacy_cpu_hotplug;
};

static_assert(std::is_standard_layout_v<PCMachine> && offsetof(PCMachine, parent_obj) == 0);
static_assert(std::is_standard_layout_v<PCMachineClass> &&
              offsetof(PCMachineClass, parent_class) == 0);

// Creates and realizes the machine's smp_cpus CPUs of machine->cpu_type
// (PC_DEFAULT_CPU_TYPE when it names none): each gets its APIC id and its
// socket, core and thread ids from the -smp topology.  A CPU that fails
// to realize prints the error and ends the program with status 1.
void pc_cpus_init(PCMachine *pcms);

// The APIC id of the CPU with this index under the -smp topology
// (cores × threads per socket).
uint32_t pc_apic_id_from_cpu_index(unsigned cpu_index);

// Allocates system RAM of machine->ram_size at guest address 0 and keeps
// it in pcms->ram.
void pc_memory_init_ram(PCMachine *pcms);

// The line that the master 8259's output drives: on a CPU without local
// APIC a raised level requests a hard interrupt of the first CPU and a
// lowered one withdraws it; with local APICs the level goes to LINT0 of
// each APIC that passes the 8259's interrupt through.  Kept in
// pcms->cpu_irq as well.
IrqLine *pc_allocate_cpu_irq(PCMachine *pcms);

// The vector to service for a CPU's hard-interrupt request: the local
// APIC's pending interrupt when it has one; else, when the APIC passes the
// 8259's interrupt through (or the CPU has no APIC), the 8259 pair's
// vector, read with acknowledge; else -1.  Without an 8259 pair, -1.
int pc_cpu_get_pic_interrupt(CPUX86State *env);

// The time-stamp counter: the virtual clock in nanoseconds scaled to
// 733,333,333 Hz.
uint64_t pc_cpu_get_tsc(CPUX86State *env);
// The counter value of a virtual-clock time in nanoseconds; the product is
// taken in 128 bits, so it does not wrap (a 64-bit one would after 25 s).
// Negative times count as 0.
uint64_t pc_tsc_of_ns(int64_t ns);
inline constexpr uint64_t PC_TSC_HZ = 733333333;

// The x87 error (FERR) line: FWAIT raises it for a pending unmasked
// exception while CR0.NE is clear.  The board registers the line it wires
// to ISA IRQ 13; with none registered cpu_set_ferr does nothing.
// cpu_set_ferr runs on the vCPU thread and takes the big lock for the
// line unless its caller holds it.
void pc_register_ferr_irq(IrqLine *irq);
void cpu_set_ferr(CPUX86State *env);
// Registers ISA IRQ 13 of the board's ISA interrupt lines as the FERR line.
void pc_register_ferr_isa_irq(IrqLine **isa_irqs);

// Maps the PCI memory space into system memory at 0 with priority -1,
// below RAM and ROM.
void pc_map_pci_memory(Object *owner, MemoryRegion *system_memory, MemoryRegion *pci_memory);
// Where the machine's 64-bit PCI hole starts: above the RAM mapped above
// 4 GiB (4 GiB when there is none), aligned to 1 GiB.
uint64_t pc_pci_hole64_start();

// The machine-done step of the PC boards with a PCI bus: an APIC-id limit
// above 255 needs x2APIC destinations, which only an "intel-iommu" with
// "intremap" and "eim" on offers (else a message and exit status 1); then
// publishes "etc/extra-pci-roots" (the count of expander buses, 0) and
// the ACPI tables (acpi_setup).
void pc_machine_done(Notifier *notifier, void *data);

// A line whose level opens (non-zero) or closes (zero) the A20 gate of the
// first CPU, through cpu_set_a20_state.
IrqLine *pc_allocate_a20_line();

// The class of "generic-pc-machine" sets what its subclasses inherit:
// default CPU PC_DEFAULT_CPU_TYPE, save_tsc_khz, the CPU slots
// (possible_cpu_arch_ids) and the machine as hot-plug handler of CPUs.
